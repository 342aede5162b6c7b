/*
 * Each method builds the matching editor from the inputs it is given, runs it modally and returns
 * std::nullopt when the editor does not end accepted. On acceptance it reads the editor's result.
 * Three methods create a wizard dialog on the stack, run it through dialog_service().exec and read
 * it before it is destroyed. The workflow method goes through open_workflow_editor and a run
 * object instead.
 */
#include "envelorix/shell/editor_factory.h"

#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/editors/workflow/workflow_wizard.h"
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
    // Only the scope and the two optional accounts of the wizard's result reach the caller.
    return ProfileEditorResult{result.scope, result.smtp, result.imap};
}

// No workflow, or one without a category, opens the category picker first; a category
// without an editor raises an error that the window's guard shows.
std::optional<Workflow> EditorFactory::edit_workflow(QWidget *parent, const std::optional<Workflow> &workflow,
                                                     WorkflowEditorInputs inputs,
                                                     const ImapFolderScanner &imap_folder_scanner) {
    // The scanner passed in replaces any scanner already in `inputs`, and is stored before the
    // inputs are moved into the editor.
    inputs.imap_folder_scanner = imap_folder_scanner;
    const std::unique_ptr<WorkflowEditorRun> run = open_workflow_editor(workflow, std::move(inputs), parent);
    // A false answer from the run is the cancel and maps to std::nullopt, the same way a
    // non-Accepted dialog does.
    if (!run->exec()) return std::nullopt;
    return run->value();
}

std::optional<std::vector<MailTemplate>> EditorFactory::edit_mail_template(
    QWidget *parent, const std::optional<MailTemplate> &mail_template, const std::vector<AddressBook> &address_books,
    const std::vector<MailTemplate> &mail_templates, const std::vector<SMTPAccount> &smtp_accounts) {
    MailTemplateWizardDialog dialog(mail_template, address_books, mail_templates, smtp_accounts, parent);
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    // The dialog is still alive here, so its values are read before it leaves scope at the end of
    // the call.
    return dialog.values();
}

std::optional<EditedAddressBook> EditorFactory::edit_address_book(QWidget *parent,
                                                                  const std::optional<AddressBook> &address_book,
                                                                  const QStringList &other_book_names,
                                                                  std::unique_ptr<AddressBookTable> rows) {
    AddressBookWizardDialog dialog(address_book, other_book_names, parent, std::move(rows));
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    // The value is taken before the dialog is destroyed at the end of the call.
    return dialog.take_value();
}

}  // namespace envelorix
