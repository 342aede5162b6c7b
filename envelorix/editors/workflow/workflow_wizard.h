#pragma once

// The one way the main window opens a workflow editor: the factory picks the editor of the
// workflow's category (after the category picker for a workflow without one) and gives an
// object to run. The window uses exactly two operations of it: exec() and value().

#include "envelorix/core/models.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWidget;

namespace envelorix {

class BaseWorkflowWizardDialog;

class WorkflowEditorRun {
public:
    virtual ~WorkflowEditorRun() = default;
    // Runs the editor modally (through the dialog service): non-zero when the user finished.
    virtual int exec() = 0;
    // The edited record; call after an accepted exec().
    virtual Workflow value() const = 0;
    // The editor dialog, for tests and screenshots; none when the picker was cancelled.
    virtual BaseWorkflowWizardDialog *editor() const = 0;
};

// What the factory yields when the picker was cancelled: exec() gives 0 and value() throws.
class _CancelledWorkflowDialog : public WorkflowEditorRun {
public:
    int exec() override { return 0; }
    Workflow value() const override;
    BaseWorkflowWizardDialog *editor() const override { return nullptr; }
};

using WorkflowEditorBuilder = std::function<std::unique_ptr<BaseWorkflowWizardDialog>(
    const std::optional<Workflow> &workflow, WorkflowEditorInputs inputs, QWidget *parent)>;

// Category value -> editor builder.
const std::map<QString, WorkflowEditorBuilder> &DIALOGS();

// Opens the picker first when the workflow is absent or has an empty category. Throws AppError
// for a category that has no editor.
std::unique_ptr<WorkflowEditorRun> WorkflowWizardDialog(
    const std::optional<Workflow> &workflow, const IdChoices &smtp_choices,
    const std::map<qint64, QString> &smtp_sender_emails, bool has_default_mail_profile_smtp,
    const IdChoices &imap_choices, const IdChoices &mail_template_choices,
    const std::map<qint64, ValueChoices> &mail_template_language_choices, const IdChoices &address_book_choices,
    const std::map<qint64, QStringList> &address_book_columns,
    const std::map<qint64, std::vector<Json>> &address_book_rows, ImapFolderScanner imap_folder_scanner = {},
    QWidget *parent = nullptr);

// The same with the inputs already gathered.
std::unique_ptr<WorkflowEditorRun> open_workflow_editor(const std::optional<Workflow> &workflow,
                                                        WorkflowEditorInputs inputs, QWidget *parent = nullptr);

}  // namespace envelorix
