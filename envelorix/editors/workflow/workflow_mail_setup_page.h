#pragma once

// The mail setup page of the mail-sending workflow editors: recipient mode, the four recipient
// fields with their insert-field combos, attachments and the delivery controls, and how they
// follow the chosen address book. It owns the `recipients` and `attachments` sections and the
// two delivery keys of `actions`.

#include "envelorix/editors/workflow/workflow_page.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QSpinBox;

namespace envelorix {

class BaseWorkflowWizardDialog;
class LineEditWithButton;
class PathListField;

class MailSetupPage : public WorkflowWizardPage {
    Q_OBJECT
public:
    struct Help {
        QString recipient_mode, to, cc, bcc, reply_to, related_pattern;
    };
    // The shared layout; `include_triggering_file` adds the "Attach the triggering file" switch.
    MailSetupPage(BaseWorkflowWizardDialog &frame, const Help &help, bool include_triggering_file, QWidget *parent);

    void load(const Workflow &workflow) override;
    // The recipients: To required, address-book fields only in address-book mode, and those
    // filled in every row of the book.
    CheckResult check() const override;
    // `recipients` (book from the basics page, no lookup keys), `attachments` (the triggering
    // file only where the switch is shown) and the two delivery keys of `actions`.
    void apply(Workflow &workflow) const override;

    // The recipient mode offers the address book only when one is chosen; the insert-field
    // combos follow the chosen book's columns.
    void on_address_book_changed();
    void _apply_recipient_mode_policy();
    // The fixed files and the pattern rows only while fixed files are switched on.
    void _update_fixed_files_ui();
    bool address_book_mode() const;
    QStringList recipient_summary_lines() const;
    QStringList selected_fixed_files() const;
    FieldErrors check_recipient_inputs(bool require_to, bool allow_placeholders) const;
    FieldErrors check_recipient_placeholder_columns() const;

    QComboBox *recipient_mode_combo = nullptr;
    LineEditWithButton *to_edit = nullptr;
    LineEditWithButton *cc_edit = nullptr;
    LineEditWithButton *bcc_edit = nullptr;
    LineEditWithButton *reply_to_edit = nullptr;
    QComboBox *to_variable_combo = nullptr;
    QComboBox *cc_variable_combo = nullptr;
    QComboBox *bcc_variable_combo = nullptr;
    QComboBox *reply_to_variable_combo = nullptr;
    QCheckBox *attach_original_check = nullptr;
    QCheckBox *fixed_files_check = nullptr;
    PathListField *fixed_files_field = nullptr;
    QWidget *fixed_files_label = nullptr;
    QWidget *fixed_files_row = nullptr;
    LineEditWithButton *related_pattern_edit = nullptr;
    QComboBox *related_pattern_variable_combo = nullptr;
    QWidget *related_pattern_label = nullptr;
    QWidget *related_pattern_row = nullptr;
    QSpinBox *send_delay_spin = nullptr;
    QSpinBox *max_emails_per_run_spin = nullptr;

protected:
    // For a page that lays out the rows itself with the builders below.
    MailSetupPage(BaseWorkflowWizardDialog &frame, QWidget *parent);
    void _new_recipient_mode_combo();
    // A recipient field with its insert-field combo, in a row widget.
    QWidget *_new_recipient_row(LineEditWithButton *&field, QComboBox *&combo);
    void _new_fixed_files_widgets(const QString &check_text);
    void _build_attachment_pattern_section(QFormLayout *form, const QString &help_text);
    void _build_delivery_controls_section(QFormLayout *form);
    // The recipient insert buttons and the fixed-files switch; registers the recipient fields.
    void _connect_fields();
    // The stored recipients, attachments and delivery values, without the follow-up rules.
    void _load_mail_fields(const Workflow &workflow);
    void _update_recipient_mode_ui();
    void _populate_recipient_variable_combos();

    BaseWorkflowWizardDialog &_frame;
};

}  // namespace envelorix
