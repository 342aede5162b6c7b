#pragma once

// Runs a send-from-folder workflow once: mails the watched folder's new files and acts on them.
// The workflow engine calls it for a workflow of the category "send_folder"; nothing else does.

#include "envelorix/core/models.h"
#include "envelorix/engine/shared/runner_services.h"

namespace envelorix {

WorkflowExecutionResult run_send_from_folder(RunnerServices &engine, Workflow &workflow);

}  // namespace envelorix
