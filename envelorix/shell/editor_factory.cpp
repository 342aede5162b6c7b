#include "envelorix/shell/editor_factory.h"

namespace envelorix {

// The editors come with the mail setup and workflow editor dialogs; until a factory
// builds them, every request ends as cancelled.

std::optional<ProfileEditorResult> EditorFactory::edit_mail_profile(QWidget *, MailProfileRepository &, MailService &,
                                                                    const QString &, const std::optional<SMTPAccount> &,
                                                                    const std::optional<IMAPAccount> &) {
    return std::nullopt;
}

std::optional<Workflow> EditorFactory::edit_workflow(QWidget *, const std::optional<Workflow> &) {
    return std::nullopt;
}

std::optional<std::vector<MailTemplate>> EditorFactory::edit_mail_template(QWidget *,
                                                                           const std::optional<MailTemplate> &) {
    return std::nullopt;
}

std::optional<AddressBook> EditorFactory::edit_address_book(QWidget *, const std::optional<AddressBook> &) {
    return std::nullopt;
}

}  // namespace envelorix
