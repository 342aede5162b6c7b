#pragma once

// Runs a backup or archive workflow once, on the workflow's IMAP account.
// The workflow engine calls it for a workflow of the category "backup_archive"; nothing else does.

#include "envelorix/core/models.h"
#include "envelorix/engine/shared/runner_services.h"

namespace envelorix {

WorkflowExecutionResult run_backup_archive(RunnerServices &engine, Workflow &workflow);

}  // namespace envelorix
