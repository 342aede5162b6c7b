#pragma once

// The Backup & Archive editor: mailbox folders of one IMAP account, narrowed by age and regular
// expressions, saved as local files or moved into another mailbox folder on a schedule.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace envelorix {

class BackupArchiveWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    static inline const QString DEFAULT_TIME_OF_DAY = QStringLiteral("02:00");
    static inline const QString DEFAULT_OUTPUT_NAME = QStringLiteral("archive_{yyyy}_{mm}_{dd}");

    BackupArchiveWorkflowDialog(const std::optional<Workflow> &workflow, const WorkflowEditorInputs &inputs,
                                QWidget *parent = nullptr);

    // Hands `then` the folder names of the chosen account once scanned; empty, without a word,
    // when there is no account, no scanner or the scan fails: the checks then ask for a scan.
    void _scan_imap_folders_for_current_account(std::function<void(const QStringList &)> then);
    void _scan_source_folders();
    void _scan_archive_target_folders();
    void _add_selected_source_folder();
    void _reset_scanned_folder_lists();
    void _update_backup_operation_ui();

    CheckResult _validate_source() const;
    CheckResult _validate_actions() const;
    QString _summary_text() const override;
    Workflow value() const override;

    QComboBox *source_folder_combo = nullptr;
    StringListField *source_folders_field = nullptr;
    QComboBox *selection_strategy_combo = nullptr;
    QLineEdit *sender_regex_edit = nullptr;
    QLineEdit *subject_regex_edit = nullptr;
    QLineEdit *body_regex_edit = nullptr;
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
    QStringList _scanned_source_folders;
    QStringList _scanned_archive_folders;

protected:
    void _build_pages() override;

private:
    void _build_source_page();
    void _build_actions_page();
    QPushButton *_button_widget(const QString &text, const std::function<void()> &handler);
    // (label, field) of the rows that belong to one operation or to the message limit.
    std::vector<std::pair<QWidget *, QWidget *>> _local_rows;
    std::pair<QWidget *, QWidget *> _archive_row;
    std::pair<QWidget *, QWidget *> _max_messages_row;
};

}  // namespace envelorix
