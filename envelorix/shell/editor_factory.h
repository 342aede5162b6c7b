#pragma once

// The one seam through which the main window opens the record editors. Each call runs the
// editor modally and gives what it returned when accepted, nothing when cancelled; tests
// install a factory that answers without a dialog. The window builds every input from the
// store; an editor never reads the store itself.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace envelorix {

class MailProfileRepository;
class MailService;

struct ProfileEditorResult {
    QString scope;
    std::optional<SMTPAccount> smtp;
    std::optional<IMAPAccount> imap;
};

// (record id, label) in the order the editor offers them.
using IdChoices = std::vector<std::pair<qint64, QString>>;
// (language mode, label); the first is "address_book_lang" with its fallback label.
using LanguageChoices = std::vector<std::pair<QString, QString>>;

// What the workflow editors choose from, in the order the editors take them.
struct WorkflowEditorInputs {
    IdChoices smtp_choices;
    std::map<qint64, QString> smtp_sender_emails;  // trimmed
    bool has_default_mail_profile_smtp = false;
    IdChoices imap_choices;
    IdChoices mail_template_choices;  // id of each set's default-language variant
    std::map<qint64, LanguageChoices> mail_template_language_choices;
    IdChoices address_book_choices;
    std::map<qint64, QStringList> address_book_columns;
    std::map<qint64, std::vector<Json>> address_book_rows;  // each row an object
};

// Called by the workflow editors on the GUI thread with the chosen IMAP account's id. Gives
// the account's folder names (trimmed, unique, sorted without regard to case) or throws an
// error whose text is meant for the user. The window's scanner keeps the window responsive
// while it waits and lets the user cancel.
using ImapFolderScanner = std::function<QStringList(qint64 imap_account_id)>;

class EditorFactory {
public:
    virtual ~EditorFactory() = default;

    // `profile_type` is "both", "smtp" or "imap" (the services turned on at the start);
    // `mode` is "edit" when an account is given, else "create".
    virtual std::optional<ProfileEditorResult> edit_mail_profile(QWidget *parent, MailProfileRepository &repository,
                                                                 MailService &mail_service,
                                                                 const QString &profile_type,
                                                                 const std::optional<SMTPAccount> &smtp_account,
                                                                 const std::optional<IMAPAccount> &imap_account,
                                                                 const QString &mode);

    // No workflow, or one without a category, opens the category picker first.
    virtual std::optional<Workflow> edit_workflow(QWidget *parent, const std::optional<Workflow> &workflow,
                                                  const WorkflowEditorInputs &inputs,
                                                  const ImapFolderScanner &imap_folder_scanner);

    // The whole set of `mail_template` (a new set when none); gives one template per kept
    // language variant, all named alike.
    virtual std::optional<std::vector<MailTemplate>> edit_mail_template(
        QWidget *parent, const std::optional<MailTemplate> &mail_template,
        const std::vector<AddressBook> &address_books, const std::vector<MailTemplate> &mail_templates,
        const std::vector<SMTPAccount> &smtp_accounts);

    // A book without id is accepted (an unsaved book from a CSV file).
    virtual std::optional<AddressBook> edit_address_book(QWidget *parent,
                                                         const std::optional<AddressBook> &address_book);
};

}  // namespace envelorix
