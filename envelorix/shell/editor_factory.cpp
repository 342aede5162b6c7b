#include "envelorix/shell/editor_factory.h"

#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/widgets/dialog_service.h"

namespace envelorix {

std::optional<ProfileEditorResult> EditorFactory::edit_mail_profile(QWidget *parent, MailProfileRepository &repository,
                                                                    MailService &mail_service,
                                                                    const QString &profile_type,
                                                                    const std::optional<SMTPAccount> &smtp_account,
                                                                    const std::optional<IMAPAccount> &imap_account,
                                                                    const QString &mode) {
    MailProfileWizardDialog dialog(repository, mail_service, profile_type, smtp_account, imap_account, mode, parent);
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    const MailProfileResult result = dialog.profile_result();
    return ProfileEditorResult{result.scope, result.smtp, result.imap};
}

// An editor that is not part of the program yet answers as if the user cancelled it.

std::optional<Workflow> EditorFactory::edit_workflow(QWidget *, const std::optional<Workflow> &,
                                                     const WorkflowEditorInputs &, const ImapFolderScanner &) {
    return std::nullopt;
}

std::optional<std::vector<MailTemplate>> EditorFactory::edit_mail_template(QWidget *,
                                                                           const std::optional<MailTemplate> &,
                                                                           const std::vector<AddressBook> &,
                                                                           const std::vector<MailTemplate> &,
                                                                           const std::vector<SMTPAccount> &) {
    return std::nullopt;
}

std::optional<AddressBook> EditorFactory::edit_address_book(QWidget *, const std::optional<AddressBook> &) {
    return std::nullopt;
}

}  // namespace envelorix
