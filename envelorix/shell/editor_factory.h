#pragma once

// The one seam through which the main window opens the record editors. Each call runs the
// editor modally and gives what it returned when accepted, nothing when cancelled; tests
// install a factory that answers without a dialog.

#include "envelorix/core/models.h"

#include <QString>
#include <optional>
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

class EditorFactory {
public:
    virtual ~EditorFactory() = default;
    // `scope` is "both", "smtp" or "imap"; given accounts mean editing.
    virtual std::optional<ProfileEditorResult> edit_mail_profile(QWidget *parent, MailProfileRepository &repository,
                                                                 MailService &mail_service, const QString &scope,
                                                                 const std::optional<SMTPAccount> &smtp,
                                                                 const std::optional<IMAPAccount> &imap);
    virtual std::optional<Workflow> edit_workflow(QWidget *parent, const std::optional<Workflow> &workflow);
    // One template per kept language variant.
    virtual std::optional<std::vector<MailTemplate>> edit_mail_template(QWidget *parent,
                                                                        const std::optional<MailTemplate> &mail_template);
    virtual std::optional<AddressBook> edit_address_book(QWidget *parent,
                                                         const std::optional<AddressBook> &address_book);
};

}  // namespace envelorix
