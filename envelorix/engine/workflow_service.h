#pragma once

// The workflow engine: runs one workflow once, records the run, keeps error incidents and
// sends report mails. What its four category runners share (recipients and template mail,
// delivery entries, run memory, texts) is the runner services it is built on (shared/); each
// runner lives in the folder of its kind beside this file and is called through its runner.h.
//
// The engine is built from its collaborators and reads no global configuration. One
// instance serves the automation thread and every Run-now thread at the same time.

#include "envelorix/core/models.h"
#include "envelorix/engine/shared/runner_services.h"

#include <QString>
#include <memory>

namespace envelorix {

class LoggingService;
class Storage;

class WorkflowService : protected RunnerServices {
public:
    WorkflowService(std::shared_ptr<Storage> storage, std::shared_ptr<LoggingService> logger,
                    UiLanguageProvider ui_language_provider = {}, WorkflowServiceOptions options = {});
    ~WorkflowService() override;

    // Runs the workflow once. A failure of its runner never leaves here; it becomes a
    // result with status error, an incident and (for a new incident) a failure report.
    // Store errors while recording the run do leave here.
    // Runs a copy of the workflow, or the workflow itself when it is handed over (moved).
    WorkflowExecutionResult run_workflow(Workflow workflow, bool manual = false);
    // Sends the error reports an earlier run of the workflow kept because they could not go out
    // then (see WorkflowReports), and stores what became of them. The workflow holds its run
    // memory and no run of it is in progress. Raises only for the store.
    void send_kept_reports(Workflow &workflow);
    // Once at start, before any run: see WorkflowReports::settle_cut_failure_reports.
    void settle_cut_failure_reports();
    // Once at start: the runs that the end of the program cut short before they were recorded
    // are recorded from what they noted (see RunnerServices::_note_delivery), marked as cut
    // short. Raises only for the store.
    void settle_cut_runs();

    // Cooperative stop: runners finish the item in hand and return at the next one.
    using RunnerServices::clear_stop_request;
    using RunnerServices::request_stop;
    using RunnerServices::request_quit;
    // Texts in the interface language, for what the automation reports of a run.
    using RunnerServices::_format_translation;

protected:
    // Hands the run to its category's runner; raises for a category outside the four.
    virtual WorkflowExecutionResult _dispatch_category(Workflow &workflow);

private:
    void _save_last_run(Workflow &workflow, const QString &finished_at, const QString &status,
                        bool interrupted) const;
};

}  // namespace envelorix
