/*
 * Holds the "Manual run only" switch of a workflow's source page, ties the rows that matter only
 * for automatic runs to it, and offers a helper that builds the mailbox folder rows.
 * build_manual_run_toggle creates the switch in a row added through the frame. It must run before
 * load or either bind method, since they use the switch. load sets the switch from the trigger
 * mode in the workflow config, and each bind call applies the current state once and then follows
 * every toggle.
 */
#include "envelorix/editors/workflow/workflow_source_page.h"

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QPushButton>

namespace envelorix {

WorkflowSourcePage::WorkflowSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent)
    : WorkflowWizardPage(parent), _frame(frame) {}

void WorkflowSourcePage::build_manual_run_toggle(QFormLayout *form, const QString &help_text) {
    manual_run_only_check =
        new WrappingCheckBox(_frame.td(QStringLiteral("workflow.manual_run_only"), QStringLiteral("Manual run only")), this);
    _frame._add_row(form, _frame.td(QStringLiteral("workflow.run_mode"), QStringLiteral("Run mode")), manual_run_only_check,
                    help_text);
}

void WorkflowSourcePage::load(const Workflow &workflow) {
    const Json trigger = config_section(workflow.config, "trigger");
    QString mode = json_text(trigger, "mode");
    if (mode.isEmpty()) mode = QStringLiteral("manual");
    // The comparison ignores case, so "Manual" also ticks the switch; any other mode, such as
    // "schedule", clears it.
    manual_run_only_check->setChecked(mode.compare(QLatin1String("manual"), Qt::CaseInsensitive) == 0);
}

// Returns false when the switch was never built.
bool WorkflowSourcePage::manual_run_only() const { return manual_run_only_check && manual_run_only_check->isChecked(); }

void WorkflowSourcePage::bind_manual_run_container(QWidget *widget) {
    auto apply = [this, widget]() {
        const bool manual = manual_run_only_check->isChecked();
        widget->setVisible(!manual);
        widget->setEnabled(!manual);
    };
    apply();
    // The widget is the connection's context, so the connection ends when the widget is destroyed.
    connect(manual_run_only_check, &QCheckBox::toggled, widget, apply);
}

void WorkflowSourcePage::bind_manual_run_row(QWidget *label, QWidget *field) {
    // Unlike the container variant, the label is only hidden and never disabled.
    auto apply = [this, label, field]() {
        const bool manual = manual_run_only_check->isChecked();
        label->setVisible(!manual);
        field->setVisible(!manual);
        field->setEnabled(!manual);
    };
    apply();
    connect(manual_run_only_check, &QCheckBox::toggled, field, apply);
}

std::pair<QComboBox *, StringListField *> build_mailbox_folder_section(
    BaseWorkflowWizardDialog &frame, QFormLayout *form, const QStringList &selected_values, const QString &scanned_label,
    const QString &scanned_help, const QString &selected_label, const QString &selected_help,
    const QString &add_button_text, const QString &scan_button_text, const std::function<void()> &scan_handler,
    const std::function<void()> &add_handler) {
    // The new widgets are parented to the widget that owns the form.
    QWidget *owner = form->parentWidget();
    // As wide as its longest folder where there is room; a long one is cut, not the dialog widened.
    auto *combo = new ElidingComboBox(owner);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto *scan_button = new QPushButton(scan_button_text, owner);
    frame._add_row(form, scanned_label, field_row(owner, combo, scan_button), scanned_help);
    combo->setAccessibleName(scanned_label);
    auto *list = new StringListField(selected_values, add_button_text, owner);
    frame._add_row(form, selected_label, list, selected_help);
    // An empty handler leaves its button unconnected; the frame is the context of both
    // connections.
    if (scan_handler) QObject::connect(scan_button, &QPushButton::clicked, &frame, scan_handler);
    if (add_handler) QObject::connect(list->add_button, &QPushButton::clicked, &frame, add_handler);
    // The caller fills the combo with scanned folders and reads the chosen folders from the list.
    return {combo, list};
}

}  // namespace envelorix
