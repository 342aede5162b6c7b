#pragma once

// The two pages of the Respond to Emails editor that are its own: the mailbox source (folders,
// interval, unread filter and the three matching rules: the `trigger`, `mailbox` and resend
// keys) and the reply setup (the action, the recipients and attachments of the shared mail
// setup, and what happens to the handled mail). The rules that span both pages stay with the
// editor.

#include "envelorix/editors/workflow/workflow_mail_setup_page.h"
#include "envelorix/editors/workflow/workflow_source_page.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QPushButton;
class QSpinBox;

namespace envelorix {

class LineEditWithButton;
class StringListField;

class RespondSourcePage : public WorkflowSourcePage {
    Q_OBJECT
public:
    struct RuleHelp {
        QString sender, subject, body;
    };
    RespondSourcePage(BaseWorkflowWizardDialog &frame, const RuleHelp &rule_help, QWidget *parent);

    void load(const Workflow &workflow) override;
    void apply(Workflow &workflow) const override;
    QStringList summary_lines() const;
    void scan_folders();
    void add_selected_source_folder();
    // Folders scanned for one account say nothing about another.
    void reset_scanned_source_folders();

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
    QStringList scanned_source_folders;
};

class RespondReplyPage : public MailSetupPage {
    Q_OBJECT
public:
    RespondReplyPage(BaseWorkflowWizardDialog &frame, QWidget *parent);

    void load(const Workflow &workflow) override;
    // The shared mail setup keys with trimmed texts, then the response keys of `actions`.
    void apply(Workflow &workflow) const override;
    QStringList summary_lines() const;
    void scan_move_mail_folders();
    // Keeps only the chosen folder, as if it were all a scan found.
    void reset_move_mail_folder_scan();
    void set_scanned_imap_folders(const QStringList &folders, const QString &preferred = QString());
    void update_move_mail_to_folder_ui();

    QComboBox *response_mode_combo = nullptr;
    QCheckBox *mark_read_check = nullptr;
    QCheckBox *move_mail_to_folder_check = nullptr;
    QWidget *move_mail_to_folder_label = nullptr;
    QComboBox *move_mail_to_folder_combo = nullptr;
    QPushButton *move_mail_to_folder_scan_button = nullptr;
    QStringList scanned_imap_folders;
};

// Runs the scanner for the chosen IMAP account and `then` with what it found; a message box
// and nothing when it cannot.
void scan_respond_folders(BaseWorkflowWizardDialog &frame, std::function<void(const QStringList &)> then);

}  // namespace envelorix
