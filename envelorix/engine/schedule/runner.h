#pragma once

// Runs a scheduled send once: mails the template to its recipients or to the rows of its book.
// The workflow engine calls it for a workflow of the category "schedule"; nothing else does.

#include "envelorix/core/models.h"
#include "envelorix/engine/shared/runner_services.h"

namespace envelorix {

WorkflowExecutionResult run_scheduled_send(RunnerServices &engine, Workflow &workflow);

}  // namespace envelorix
