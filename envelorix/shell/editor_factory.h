#pragma once

// The one seam through which the main window opens the record editors. Each call runs the
// editor modally and gives what it returned when accepted, nothing when cancelled; tests
// install a factory that answers without a dialog. The window builds every input from the
// store; an editor never reads the store itself.

#include "envelorix/core/address_book_table.h"
#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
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

// (language mode, label); the first is "address_book_lang" with its fallback label.
using LanguageChoices = ValueChoices;

// The workflow editors' choice lists and the folder scanner are declared with the editors
// (`WorkflowEditorInputs`, `ImapFolderScanner`); the scanner the window hands over lists as a
// worker job and lets the user cancel.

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

    // No workflow, or one without a category, opens the category picker first. The inputs are
    // handed over: they hold every row of every address book.
    virtual std::optional<Workflow> edit_workflow(QWidget *parent, const std::optional<Workflow> &workflow,
                                                  WorkflowEditorInputs inputs,
                                                  const ImapFolderScanner &imap_folder_scanner);

    // The whole set of `mail_template` (a new set when none); gives one template per kept
    // language variant, all named alike.
    virtual std::optional<std::vector<MailTemplate>> edit_mail_template(
        QWidget *parent, const std::optional<MailTemplate> &mail_template,
        const std::vector<AddressBook> &address_books, const std::vector<MailTemplate> &mail_templates,
        const std::vector<SMTPAccount> &smtp_accounts);

    // A book without id is accepted (an unsaved book from a CSV file, whose entries come
    // already read as `rows`). The names of the stored books let the editor refuse a taken
    // name before the user's edits are gone. The entries come back as a table when the
    // editor had them so (see EditedAddressBook).
    virtual std::optional<EditedAddressBook> edit_address_book(QWidget *parent,
                                                               const std::optional<AddressBook> &address_book,
                                                               const QStringList &other_book_names,
                                                               std::unique_ptr<AddressBookTable> rows = nullptr);
};

}  // namespace envelorix
