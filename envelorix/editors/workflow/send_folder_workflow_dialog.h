#pragma once

// The Send from Folder editor: a watched local folder, the files that trigger a mail, whom to
// mail them to, and what happens to each triggering file afterwards.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

class QCheckBox;
class QSpinBox;

namespace envelorix {

class ExtensionSelector;

class SendFolderWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    SendFolderWorkflowDialog(const std::optional<Workflow> &workflow, const WorkflowEditorInputs &inputs,
                             QWidget *parent = nullptr);

    CheckResult _validate_source() const;
    CheckResult _validate_mail() override;
    // The first "{identifier}" of the pattern, the way the engine picks the lookup column.
    static QString _infer_filename_lookup_key(const QString &pattern);
    QString _summary_text() const override;
    Workflow value() const override;

    QSpinBox *scan_interval_spin = nullptr;
    QCheckBox *recursive_scan_check = nullptr;
    ExtensionSelector *extensions_field = nullptr;
    QSpinBox *stable_seconds_spin = nullptr;
    QCheckBox *duplicate_prevention_check = nullptr;
    DirectoryPickerField *copy_file_to_field = nullptr;
    QCheckBox *delete_after_success_check = nullptr;

protected:
    void _build_pages() override;

private:
    void _build_source_page();
    void _build_results_page();
    QString _filename_pattern() const;
};

}  // namespace envelorix
