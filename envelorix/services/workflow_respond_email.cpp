// Runner of the category "respond_email". Not built yet: a run of such a workflow fails clearly
// (and opens an incident) until it is.

#include "envelorix/errors.h"
#include "envelorix/services/workflow_service.h"

namespace envelorix {

WorkflowExecutionResult WorkflowService::_run_respond_email(Workflow &workflow) {
    throw AppError(_english_format(QStringLiteral("Workflow category {category} cannot run yet."),
                                   {{QStringLiteral("category"), workflow.category}}),
                   ErrorKind::Check);
}

}  // namespace envelorix
