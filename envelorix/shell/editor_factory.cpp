#include "envelorix/shell/editor_factory.h"

namespace envelorix {

// An editor that is not part of the program yet answers as if the user cancelled it.

std::optional<ProfileEditorResult> EditorFactory::edit_mail_profile(QWidget *, MailProfileRepository &, MailService &,
                                                                    const QString &, const std::optional<SMTPAccount> &,
                                                                    const std::optional<IMAPAccount> &,
                                                                    const QString &) {
    return std::nullopt;
}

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
