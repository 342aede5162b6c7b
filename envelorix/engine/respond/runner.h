#pragma once

// Runs a responder workflow once: reads its IMAP folders and replies to, mails or forwards the
// messages its rules select.
// The workflow engine calls it for a workflow of the category "respond_email"; nothing else does.

#include "envelorix/core/models.h"
#include "envelorix/engine/shared/runner_services.h"

namespace envelorix {

WorkflowExecutionResult run_respond_email(RunnerServices &engine, Workflow &workflow);

}  // namespace envelorix
