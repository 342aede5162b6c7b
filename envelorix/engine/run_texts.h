#pragma once

// The fixed English summary and detail the history stores for a run, rebuilt from its
// statistics; the window translates them when it shows them.

#include "envelorix/core/models.h"

#include <QString>
#include <utility>

namespace envelorix {

struct WorkflowExecutionResult;

std::pair<QString, QString> canonical_run_text(const Workflow &workflow, const WorkflowExecutionResult &result);

}  // namespace envelorix
