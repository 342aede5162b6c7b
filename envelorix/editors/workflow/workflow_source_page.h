#pragma once

// What the source page of every workflow editor starts with: the "Manual run only" switch,
// which hides the rows that only matter for automatic runs. It owns the trigger's mode.

#include "envelorix/editors/workflow/workflow_page.h"

#include <functional>
#include <utility>

class QCheckBox;
class QComboBox;
class QFormLayout;

namespace envelorix {

class BaseWorkflowWizardDialog;
class StringListField;

class WorkflowSourcePage : public WorkflowWizardPage {
    Q_OBJECT
public:
    WorkflowSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent);

    // Ticks the switch for a stored "manual" trigger mode (also when the mode is absent).
    void load(const Workflow &workflow) override;
    bool manual_run_only() const;

    QCheckBox *manual_run_only_check = nullptr;

protected:
    void build_manual_run_toggle(QFormLayout *form, const QString &help_text);
    // The container, or the row, is shown and enabled only while the switch is off.
    void bind_manual_run_container(QWidget *widget);
    void bind_manual_run_row(QWidget *label, QWidget *field);

    BaseWorkflowWizardDialog &_frame;
};

// The mailbox editors' folder rows: the scanned folders in a combo with a scan button, and the
// chosen folders in a list below it whose add button takes the scanned one.
std::pair<QComboBox *, StringListField *> build_mailbox_folder_section(
    BaseWorkflowWizardDialog &frame, QFormLayout *form, const QStringList &selected_values, const QString &scanned_label,
    const QString &scanned_help, const QString &selected_label, const QString &selected_help,
    const QString &add_button_text, const QString &scan_button_text, const std::function<void()> &scan_handler,
    const std::function<void()> &add_handler);

}  // namespace envelorix
