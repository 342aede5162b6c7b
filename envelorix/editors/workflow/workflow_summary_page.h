#pragma once

// The last page of every workflow editor: the read-only summary the frame fills from the other
// pages when it is shown, and the check of which template fields the workflow leaves empty.

#include "envelorix/editors/workflow/workflow_page.h"

class QPlainTextEdit;

namespace envelorix {

class BaseWorkflowWizardDialog;

class WorkflowSummaryPage : public WorkflowWizardPage {
    Q_OBJECT
public:
    WorkflowSummaryPage(BaseWorkflowWizardDialog &frame, QWidget *parent);

    // The chosen template's placeholders that neither the date, the workflow, the sender, the
    // address book (in address-book mode) nor `run_keys` can fill, as "{key}" texts; and the
    // summary line naming them, none when there are none.
    QStringList unfilled_template_placeholders(const QStringList &run_keys) const;
    QStringList unfilled_template_summary_lines(const QStringList &run_keys) const;

    QPlainTextEdit *summary_text = nullptr;

private:
    BaseWorkflowWizardDialog &_frame;
};

}  // namespace envelorix
