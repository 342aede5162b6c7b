#pragma once

// The Backup & Archive editor: mailbox folders of one IMAP account, narrowed by age and regular
// expressions, saved as local files or moved into another mailbox folder on a schedule. Its two
// own pages are in backup_pages.h.

#include "envelorix/editors/workflow/backup_pages.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"

namespace envelorix {

class BackupArchiveWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    BackupArchiveWorkflowDialog(const std::optional<Workflow> &workflow, WorkflowEditorInputs inputs,
                                QWidget *parent = nullptr);

    QString _summary_text() const override;
    Workflow value() const override;

    BackupSourcePage *source_page = nullptr;
    BackupActionsPage *actions_page = nullptr;

protected:
    void _build_pages() override;
};

}  // namespace envelorix
