#pragma once

// The two pages of the Backup & Archive editor that are its own: the source (mailbox folders,
// filters and the schedule: `trigger`, `schedule` and the selecting keys of `backup`) and the
// actions (local backup or archive move: the other keys of `backup`).

#include "envelorix/editors/workflow/schedule_section.h"
#include "envelorix/editors/workflow/workflow_source_page.h"

#include <functional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace envelorix {

class DirectoryPickerField;
class LineEditWithButton;
class StringListField;

// Hands `then` the folder names of the chosen account once scanned; empty, without a word,
// when there is no account, no scanner or the scan fails: the checks then ask for a scan.
void scan_backup_folders(BaseWorkflowWizardDialog &frame, std::function<void(const QStringList &)> then);

class BackupSourcePage : public WorkflowSourcePage {
    Q_OBJECT
public:
    static inline const QString DEFAULT_TIME_OF_DAY = QStringLiteral("02:00");

    BackupSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent);

    // The stored folders were chosen from a scan of the stored account once; they count as
    // scanned until the account changes, so an edit does not demand a new scan.
    void load(const Workflow &workflow) override;
    // A time of HH:MM and folders taken from a scan.
    CheckResult check() const override;
    void apply(Workflow &workflow) const override;
    void scan_folders();
    void add_selected_source_folder();
    void reset_scanned_folders();

    QComboBox *source_folder_combo = nullptr;
    StringListField *source_folders_field = nullptr;
    QComboBox *selection_strategy_combo = nullptr;
    QLineEdit *sender_regex_edit = nullptr;
    QLineEdit *subject_regex_edit = nullptr;
    QLineEdit *body_regex_edit = nullptr;
    ScheduleSection *schedule = nullptr;
    QStringList scanned_source_folders;
};

class BackupActionsPage : public WorkflowWizardPage {
    Q_OBJECT
public:
    static inline const QString DEFAULT_OUTPUT_NAME = QStringLiteral("archive_{yyyy}_{mm}_{dd}");

    BackupActionsPage(BaseWorkflowWizardDialog &frame, const BackupSourcePage &source, QWidget *parent);

    void load(const Workflow &workflow) override;
    // An archive target apart from the source folders, or a local target with a name pattern
    // that is fixed when existing output is replaced.
    CheckResult check() const override;
    void apply(Workflow &workflow) const override;
    void scan_archive_target_folders();
    void reset_scanned_folders();
    // Shows the rows of the chosen operation, and the message limit where it applies.
    void update_operation_ui();

    QComboBox *operation_combo = nullptr;
    DirectoryPickerField *backup_target_field = nullptr;
    QComboBox *local_backup_mode_combo = nullptr;
    QSpinBox *max_messages_spin = nullptr;
    LineEditWithButton *output_name_template_edit = nullptr;
    QComboBox *output_name_template_combo = nullptr;
    QCheckBox *replace_existing_check = nullptr;
    QCheckBox *compress_backup_check = nullptr;
    QComboBox *archive_target_folder_combo = nullptr;
    QPushButton *archive_target_scan_button = nullptr;
    QStringList scanned_archive_folders;

private:
    BaseWorkflowWizardDialog &_frame;
    const BackupSourcePage &_source;
    // (label, field) of the rows that belong to one operation or to the message limit.
    std::vector<std::pair<QWidget *, QWidget *>> _local_rows;
    std::pair<QWidget *, QWidget *> _archive_row;
    std::pair<QWidget *, QWidget *> _max_messages_row;
};

}  // namespace envelorix
