#pragma once

// The two pages of the Send from Folder editor that are its own: the watched folder with the
// files that trigger a mail (the `trigger` and `filters` sections), and what happens to each
// triggering file afterwards (the file keys of `actions`).

#include "envelorix/editors/workflow/workflow_source_page.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace envelorix {

class DirectoryPickerField;
class ExtensionSelector;
class LineEditWithButton;

class SendFolderSourcePage : public WorkflowSourcePage {
    Q_OBJECT
public:
    SendFolderSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent);

    void load(const Workflow &workflow) override;
    // A folder, and a filename pattern whose fields the chosen address book has.
    CheckResult check() const override;
    void apply(Workflow &workflow) const override;
    QStringList summary_lines() const;
    // The typed pattern, "*" when empty.
    QString filename_pattern() const;
    // The insert-field combo offers the chosen address book's columns and the date variables.
    void refresh_filename_variables();

    QSpinBox *scan_interval_spin = nullptr;
    DirectoryPickerField *folder_path_field = nullptr;
    QCheckBox *recursive_scan_check = nullptr;
    LineEditWithButton *filename_pattern_edit = nullptr;
    QComboBox *filename_variable_combo = nullptr;
    ExtensionSelector *extensions_field = nullptr;
    QSpinBox *stable_seconds_spin = nullptr;
    QCheckBox *duplicate_prevention_check = nullptr;
};

class SendFolderResultsPage : public WorkflowWizardPage {
    Q_OBJECT
public:
    SendFolderResultsPage(BaseWorkflowWizardDialog &frame, const SendFolderSourcePage &source, QWidget *parent);

    // Empty result folders are seeded with the watched folder's defaults, which keep following
    // it; so do stored ones that still hold the default of the stored watched folder.
    void load(const Workflow &workflow) override;
    void apply(Workflow &workflow) const override;
    QStringList summary_lines() const;
    // `suffix` inside the watched folder ("~" is the home folder); empty without a folder.
    QString default_result_path(const QString &suffix) const;
    void update_default_paths();

    DirectoryPickerField *move_file_to_field = nullptr;
    DirectoryPickerField *copy_file_to_field = nullptr;
    DirectoryPickerField *error_move_file_to_field = nullptr;
    QCheckBox *delete_after_success_check = nullptr;

private:
    BaseWorkflowWizardDialog &_frame;
    const SendFolderSourcePage &_source;
    QString _move_file_to_default;
    QString _error_move_file_to_default;
};

}  // namespace envelorix
