#pragma once

// The Send from Folder editor: a watched local folder, the files that trigger a mail, whom to
// mail them to, and what happens to each triggering file afterwards. Its own pages are in
// send_folder_pages.h.

#include "envelorix/editors/workflow/send_folder_pages.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"

namespace envelorix {

class SendFolderWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    SendFolderWorkflowDialog(const std::optional<Workflow> &workflow, WorkflowEditorInputs inputs,
                             QWidget *parent = nullptr);

    // The shared mail setup check; in address-book mode the filename pattern must name one
    // column of the book whose values tell its rows apart.
    CheckResult _validate_mail() const;
    // The first "{identifier}" of the pattern, the way the engine picks the lookup column.
    static QString _infer_filename_lookup_key(const QString &pattern);
    QString _summary_text() const override;
    Workflow value() const override;

    SendFolderSourcePage *source_page = nullptr;
    SendFolderResultsPage *results_page = nullptr;

protected:
    void _build_pages() override;
};

}  // namespace envelorix
