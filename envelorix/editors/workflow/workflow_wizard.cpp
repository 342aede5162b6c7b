#include "envelorix/editors/workflow/workflow_wizard.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/editors/workflow/backup_workflow_dialog.h"
#include "envelorix/editors/workflow/respond_workflow_dialog.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_type_picker.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/dialog_service.h"

namespace envelorix {

namespace {

class EditorRun : public WorkflowEditorRun {
public:
    explicit EditorRun(std::unique_ptr<BaseWorkflowWizardDialog> dialog) : _dialog(std::move(dialog)) {}
    int exec() override { return dialog_service().exec(*_dialog); }
    Workflow value() const override { return _dialog->value(); }
    BaseWorkflowWizardDialog *editor() const override { return _dialog.get(); }

private:
    std::unique_ptr<BaseWorkflowWizardDialog> _dialog;
};

template <typename Editor>
WorkflowEditorBuilder builder() {
    return [](const std::optional<Workflow> &workflow, WorkflowEditorInputs inputs, QWidget *parent) {
        return std::unique_ptr<BaseWorkflowWizardDialog>(std::make_unique<Editor>(workflow, std::move(inputs), parent));
    };
}

}  // namespace

Workflow _CancelledWorkflowDialog::value() const { throw AppError(QStringLiteral("Workflow dialog was cancelled.")); }

const std::map<QString, WorkflowEditorBuilder> &DIALOGS() {
    static const std::map<QString, WorkflowEditorBuilder> dialogs = {
        {CATEGORY_SEND_FOLDER, builder<SendFolderWorkflowDialog>()},
        {CATEGORY_RESPOND_EMAIL, builder<RespondEmailWorkflowDialog>()},
        {CATEGORY_SCHEDULE, builder<ScheduleWorkflowDialog>()},
        {CATEGORY_BACKUP_ARCHIVE, builder<BackupArchiveWorkflowDialog>()},
    };
    return dialogs;
}

std::unique_ptr<WorkflowEditorRun> open_workflow_editor(const std::optional<Workflow> &given, WorkflowEditorInputs inputs,
                                                        QWidget *parent) {
    std::optional<Workflow> workflow = given;
    QString category = workflow ? workflow->category.trimmed() : QString();
    if (category.isEmpty()) {
        WorkflowTypePickerDialog picker(parent);
        const int result = dialog_service().exec(picker);
        if (result == 0 || !picker.selected_category) return std::make_unique<_CancelledWorkflowDialog>();
        category = *picker.selected_category;
        Workflow picked;
        if (workflow) {
            picked.id = workflow->id;
            picked.name = workflow->name;
            picked.smtp_account_id = workflow->smtp_account_id;
            picked.imap_account_id = workflow->imap_account_id;
        } else {
            picked.smtp_account_id = inputs.default_smtp_account_id;
            picked.imap_account_id = inputs.default_imap_account_id;
        }
        picked.category = category;
        picked.config = default_workflow_config(category);
        workflow = picked;
    }
    auto it = DIALOGS().find(category);
    if (it == DIALOGS().end())
        throw AppError(parent_format_translation(
                           parent, QStringLiteral("workflow.unknown_category"),
                           QStringLiteral("Unknown workflow category '{category}'; this workflow cannot be edited."),
                           {{QStringLiteral("category"), category}}),
                       ErrorKind::Check);
    return std::make_unique<EditorRun>(it->second(workflow, std::move(inputs), parent));
}

std::unique_ptr<WorkflowEditorRun> WorkflowWizardDialog(
    const std::optional<Workflow> &workflow, const IdChoices &smtp_choices,
    const std::map<qint64, QString> &smtp_sender_emails, bool has_default_mail_profile_smtp,
    const IdChoices &imap_choices, const IdChoices &mail_template_choices,
    const std::map<qint64, ValueChoices> &mail_template_language_choices, const IdChoices &address_book_choices,
    const std::map<qint64, QStringList> &address_book_columns,
    const std::map<qint64, std::vector<Json>> &address_book_rows, ImapFolderScanner imap_folder_scanner,
    QWidget *parent) {
    WorkflowEditorInputs inputs;
    inputs.smtp_choices = smtp_choices;
    inputs.smtp_sender_emails = smtp_sender_emails;
    inputs.has_default_mail_profile_smtp = has_default_mail_profile_smtp;
    inputs.imap_choices = imap_choices;
    inputs.mail_template_choices = mail_template_choices;
    inputs.mail_template_language_choices = mail_template_language_choices;
    inputs.address_book_choices = address_book_choices;
    inputs.address_book_columns = address_book_columns;
    inputs.address_book_rows = address_book_rows;
    inputs.imap_folder_scanner = std::move(imap_folder_scanner);
    return open_workflow_editor(workflow, std::move(inputs), parent);
}

}  // namespace envelorix
