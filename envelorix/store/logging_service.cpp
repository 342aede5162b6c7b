#include "envelorix/store/logging_service.h"

#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

namespace envelorix {

void LoggingService::log_event(const QString &status, const QString &event_type, const QString &message,
                               OptionalId workflow_id, OptionalId smtp_account_id, const QString &reference,
                               const QString &details) const {
    EventRecord event;
    event.created_at = timestamp_string();
    event.workflow_id = workflow_id;
    event.smtp_account_id = smtp_account_id;
    event.status = status;
    event.event_type = event_type;
    event.reference = reference;
    event.message = message;
    event.details = details;
    _storage.add_event(event);
}

void LoggingService::log_run(OptionalId workflow_id, const QString &workflow_name, const QString &category,
                             const QString &started_at, const QString &finished_at, const QString &status,
                             const QString &summary, const QString &detail, const Json &stats,
                             const QString &journal_key) const {
    WorkflowRun run;
    run.workflow_id = workflow_id;
    run.workflow_name = workflow_name;
    run.category = category;
    run.started_at = started_at;
    run.finished_at = finished_at;
    run.status = status;
    run.summary = summary;
    run.detail = detail;
    run.stats_json = to_compact_json(stats);
    if (journal_key.isEmpty())
        _storage.add_workflow_run(run);
    else
        _storage.run_journal().record(run, journal_key);
}

}  // namespace envelorix
