#pragma once

// The Send on Schedule editor: a template mailed daily, weekly or monthly at one fixed time,
// once to typed recipients or once per address-book entry.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

namespace envelorix {

class ScheduleWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    static inline const QString DEFAULT_TIME_OF_DAY = QStringLiteral("09:00");

    ScheduleWorkflowDialog(const std::optional<Workflow> &workflow, const WorkflowEditorInputs &inputs,
                           QWidget *parent = nullptr);

    CheckResult _validate_source() const;
    CheckResult _validate_mail() override;
    QString _summary_text() const override;
    Workflow value() const override;

protected:
    void _build_pages() override;
};

}  // namespace envelorix
