#pragma once

// The report settings page every workflow editor ends with: whether a summary and an error
// report are mailed, by which sender and to whom, with recipients that follow the sender until
// the user types their own. It owns the six report keys of the `actions` section.

#include "envelorix/editors/workflow/workflow_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace envelorix {

class BaseWorkflowWizardDialog;

class ReportSettingsPage : public WorkflowWizardPage {
    Q_OBJECT
public:
    struct Help {
        QString page, summary, error_report;
    };
    // `smtp_combo` is the workflow's own SMTP account, which the "Default SMTP account" sender
    // stands for when the recipients are prefilled; none for an editor without one.
    ReportSettingsPage(BaseWorkflowWizardDialog &frame, const QComboBox *smtp_combo, const Help &help, QWidget *parent);

    void load(const Workflow &workflow) override;
    CheckResult check() const override;
    // Writes the six report keys over `actions`; the editor adds its own keys after them.
    void apply(Workflow &workflow) const override;
    QStringList summary_lines() const;

    QCheckBox *send_summary_check = nullptr;
    QWidget *summary_sender_label = nullptr;
    QComboBox *summary_sender_combo = nullptr;
    QWidget *summary_to_label = nullptr;
    QLineEdit *summary_to_edit = nullptr;
    QCheckBox *send_error_report_check = nullptr;
    QWidget *error_report_sender_label = nullptr;
    QComboBox *error_report_sender_combo = nullptr;
    QWidget *error_report_to_label = nullptr;
    QLineEdit *error_report_to_edit = nullptr;

private:
    void _update_summary_report_ui();
    void _update_error_report_ui();
    void _prefill_summary_to(bool force);
    void _prefill_error_report_to(bool force);
    QString _sender_email(const QComboBox *sender_combo) const;

    BaseWorkflowWizardDialog &_frame;
    const QComboBox *_smtp_combo = nullptr;
    QString _last_summary_autofill;
    QString _last_error_report_autofill;
};

}  // namespace envelorix
