#pragma once

// The Respond to Emails editor: the folders of one mailbox that are read, three matching rules on
// incoming mail, one response per matching mail and what happens to the handled mail. Its pages
// are built in respond_workflow_dialog.cpp; checks, summary and value() in respond_workflow_checks.cpp.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class QSpinBox;

namespace envelorix {

class RespondEmailWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    RespondEmailWorkflowDialog(const std::optional<Workflow> &workflow, const WorkflowEditorInputs &inputs,
                               QWidget *parent = nullptr);

    QString _sender_rule_help() const;
    QString _subject_rule_help() const;
    QString _body_rule_help() const;
    void _populate_mailbox_address_book_columns();
    void _on_respond_address_book_changed();
    void _update_mailbox_insert_ui();
    void _update_respond_recipient_ui();
    void _set_scanned_imap_folders(const QStringList &folders, const QString &preferred = QString());
    void _add_selected_source_folder();
    void _reset_scanned_source_folders();
    void _scan_source_folders();
    void _scan_move_mail_folders();
    void _reset_move_mail_folder_scan();
    void _update_move_mail_to_folder_ui();

    CheckResult _validate_source_step() const;
    FieldErrors _validate_rule_columns() const;
    CheckResult _validate_mail() override;
    QString _summary_text() const override;
    Workflow value() const override;

    QComboBox *source_folder_combo = nullptr;
    StringListField *source_folders_field = nullptr;
    QSpinBox *poll_interval_spin = nullptr;
    QCheckBox *unread_only_check = nullptr;
    QCheckBox *duplicate_prevention_check = nullptr;
    LineEditWithButton *sender_rule_edit = nullptr;
    LineEditWithButton *subject_rule_edit = nullptr;
    LineEditWithButton *body_rule_edit = nullptr;
    QComboBox *sender_rule_variable_combo = nullptr;
    QComboBox *subject_rule_variable_combo = nullptr;
    QComboBox *body_rule_variable_combo = nullptr;
    QComboBox *response_mode_combo = nullptr;
    QCheckBox *mark_read_check = nullptr;
    QCheckBox *move_mail_to_folder_check = nullptr;
    QWidget *move_mail_to_folder_label = nullptr;
    QComboBox *move_mail_to_folder_combo = nullptr;
    QPushButton *move_mail_to_folder_scan_button = nullptr;
    QStringList _scanned_source_folders;
    QStringList _scanned_imap_folders;

protected:
    void _build_pages() override;

private:
    void _build_source_page();
    void _build_reply_page();
    // Runs the scanner for the chosen account and `then` with what it found; a message box
    // and nothing when it cannot.
    void _scan_folders(std::function<void(const QStringList &)> then);
    bool _address_book_mode() const;
    QString _rule_label(const LineEditWithButton *rule) const;
};

}  // namespace envelorix
