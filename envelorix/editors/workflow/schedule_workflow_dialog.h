#pragma once

// The Send on Schedule editor: a template mailed daily, weekly or monthly at one fixed time,
// once to typed recipients or once per address-book entry.

#include "envelorix/editors/workflow/schedule_section.h"
#include "envelorix/editors/workflow/workflow_source_page.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"

namespace envelorix {

// When the workflow runs: the manual-run switch over the schedule rows. It owns the `trigger`
// and `schedule` sections.
class ScheduleSourcePage : public WorkflowSourcePage {
    Q_OBJECT
public:
    static inline const QString DEFAULT_TIME_OF_DAY = QStringLiteral("09:00");

    ScheduleSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent);
    void load(const Workflow &workflow) override;
    // A time of HH:MM, whatever the run mode: a manual-only workflow keeps its schedule for later.
    CheckResult check() const override;
    void apply(Workflow &workflow) const override;

    ScheduleSection *schedule = nullptr;
};

class ScheduleWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    ScheduleWorkflowDialog(const std::optional<Workflow> &workflow, WorkflowEditorInputs inputs,
                           QWidget *parent = nullptr);

    // The shared mail setup check; in address-book mode the book must have entries.
    CheckResult _validate_mail() const;
    QString _summary_text() const override;
    Workflow value() const override;

    ScheduleSourcePage *source_page = nullptr;

protected:
    void _build_pages() override;
};

}  // namespace envelorix
