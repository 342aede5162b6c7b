#include "envelorix/engine/workflow_service.h"

#include "envelorix/core/errors.h"
#include "envelorix/engine/backup/runner.h"
#include "envelorix/engine/respond/runner.h"
#include "envelorix/engine/schedule/runner.h"
#include "envelorix/engine/send_folder/runner.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/config_values.h"

#include <QScopeGuard>

namespace envelorix {

WorkflowService::WorkflowService(std::shared_ptr<Storage> storage, std::shared_ptr<LoggingService> logger,
                                 UiLanguageProvider ui_language_provider, WorkflowServiceOptions options)
    : RunnerServices(std::move(storage), std::move(logger), std::move(ui_language_provider), std::move(options)) {}

WorkflowService::~WorkflowService() = default;

WorkflowExecutionResult WorkflowService::_dispatch_category(Workflow &workflow) {
    if (workflow.category == CATEGORY_SEND_FOLDER) return run_send_from_folder(*this, workflow);
    if (workflow.category == CATEGORY_RESPOND_EMAIL) return run_respond_email(*this, workflow);
    if (workflow.category == CATEGORY_SCHEDULE) return run_scheduled_send(*this, workflow);
    if (workflow.category == CATEGORY_BACKUP_ARCHIVE) return run_backup_archive(*this, workflow);
    throw AppError(english_format(QStringLiteral("Unsupported workflow category: {category}"),
                                   {{QStringLiteral("category"), workflow.category}}),
                   ErrorKind::Check);
}

WorkflowExecutionResult WorkflowService::run_workflow(Workflow workflow, bool manual) {
    // The runner changes its run memory in place.
    const QString started_at = timestamp_string(now());
    // What the run notes of its deliveries as it goes: kept in the store until the run is
    // recorded, so a run the program does not live to record is recorded at the next start.
    const std::shared_ptr<RunJournal> journal = _begin_run_journal(workflow, started_at);
    const auto end_journal = qScopeGuard([&] { _end_run_journal(workflow); });
    WorkflowExecutionResult result;
    std::optional<QString> failure;
    QString failure_reason;  // what the system answered, where the error text leaves it out
    bool store_failure = false;
    std::exception_ptr raised;
    // What a run that failed part-way did before its error.
    bool done_work = false;
    Json done = Json::object();
    QString done_summary;
    try {
        result = _dispatch_category(workflow);
        // Only a run that went through shows the workflow works again; a stopped one may
        // have stopped before the failing step.
        if (result.status != QLatin1String("error") && !result.interrupted && workflow.id)
            storage().resolve_error_incidents(*workflow.id, timestamp_string(), result.summary);
    } catch (const RunFailedPartway &partway) {
        raised = partway.cause();
        done_work = true;
        if (partway.stats().is_object()) done = partway.stats();
        done_summary = partway.summary();
    } catch (...) {
        raised = std::current_exception();
    }
    if (raised) {
      try {
        std::rethrow_exception(raised);
      } catch (const std::exception &error) {
        // A stop request cut a wait on a mail server short: the run was stopped, it did not
        // fail. A quit also cuts the wait for a sent message's answer; the runner has left
        // that item possibly sent before the error reached here.
        const bool cut = dynamic_cast<const MailStoppedError *>(&error) ||
                         (quit_requested() && dynamic_cast<const SmtpUnconfirmedError *>(&error));
        if (!cut) {
            failure = error_text(error);
            if (const auto *gone = dynamic_cast<const FolderGoneError *>(&error)) failure_reason = gone->reason();
            store_failure = is_store_failure(error);
        } else {
            result = WorkflowExecutionResult{QStringLiteral("idle"),
                                             td(QStringLiteral("backup_workflow.run_stopped"),
                                                QStringLiteral("Run stopped before it finished")),
                                             QString(), Json{{"manual", manual}}, false, true};
        }
      } catch (...) {
        failure = QStringLiteral("Unknown error");
      }
    }
    // A quit during the run cut it short, whether at a wait or at its next item.
    if (quit_requested() && !failure) result.interrupted = true;
    if (result.interrupted && result.record_history && !failure) {
        // A run stopped before its work was done says so, in the history too.
        if (result.stats.is_object()) result.stats[RUN_STOPPED_KEY] = true;
        result.summary += td(QStringLiteral("common.run_stopped_suffix"), RUN_STOPPED_SUFFIX);
        result.detail += td(QStringLiteral("common.run_stopped_sentence"), RUN_STOPPED_SENTENCE);
    }
    QString finished_at;
    const auto record_run = [&] {
        finished_at = timestamp_string(now());
        // The run's own record replaces its journal, in the same transaction.
        const QString noted = journal->close();
        if (!result.record_history) {
            if (!noted.isEmpty()) storage().run_journal().discard(noted);
            return;
        }
        auto [summary, detail] = canonical_run_text(workflow, result);
        if (failure) {
            const QString failed = WorkflowReports::failure_summary(*failure);
            summary = done_summary.isEmpty() ? failed : summary + QStringLiteral(" | ") + failed;
        }
        logger().log_run(workflow.id, workflow.name, workflow.category, started_at, finished_at, result.status,
                         summary, detail, result.stats.is_object() ? result.stats : Json::object(), noted);
    };
    if (failure) {
        ErrorIncident incident;
        try {
            incident = reports().open_or_update_incident(workflow, *failure, failure_reason);
        } catch (const std::exception &) {
            // The store that failed the run refuses its incident too: the run's own error,
            // which says what was sent and names the store, is the one to leave here.
            if (store_failure) throw AppError(*failure, ErrorKind::Storage);
            throw;
        }
        // The summary names the error, so the history, the dashboard and the summary mail never
        // show a failed run under a text of success; what was done before it comes first.
        QString summary = reports().incident_summary_text(workflow, *failure);
        if (!done_summary.isEmpty()) summary = done_summary + QStringLiteral(" | ") + summary;
        done["manual"] = manual;
        // A repeat of the open incident adds nothing to the history, unless the run did work
        // before its error: that work belongs in the history and its totals.
        result = WorkflowExecutionResult{QStringLiteral("error"), summary, *failure, std::move(done),
                                         incident.repeat_count <= 1 || done_work};
        // A failed run is in the history before its report mails begin: a report cut off by
        // the end of the program goes out or is named later, and the run it tells of stands.
        record_run();
        try {
            if (incident.error_report_status == QLatin1String("not_attempted"))
                reports().send_failure_report(workflow, *failure, incident, failure_reason);
        } catch (const std::exception &) {
            if (store_failure) throw AppError(*failure, ErrorKind::Storage);
            throw;
        }
    }

    if (result.status != QLatin1String("idle") && reports().summary_report_enabled(workflow)) {
        try {
            reports().send_summary_report(workflow, result);
        } catch (const std::exception &error) {
            logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_summary_report"),
                               english_format(QStringLiteral("Failed to send summary report for {workflow_name}"),
                                               {{QStringLiteral("workflow_name"), workflow.name}}),
                               workflow.id, std::nullopt, QString(), error_text(error));
        }
    }

    if (!failure) record_run();
    _save_last_run(workflow, finished_at, result.status, result.interrupted);
    return result;
}

void WorkflowService::send_kept_reports(Workflow &workflow) { reports().send_kept_reports(workflow); }

void WorkflowService::settle_cut_failure_reports() { reports().settle_cut_failure_reports(); }

void WorkflowService::settle_cut_runs() {
    for (const CutRun &cut : storage().run_journal().left_behind(_journal_prefix())) {
        Workflow workflow;
        if (cut.run.workflow_id)
            if (auto stored = storage().get_workflow(*cut.run.workflow_id, false)) workflow = std::move(*stored);
        workflow.id = cut.run.workflow_id;
        workflow.name = cut.run.workflow_name;
        workflow.category = cut.run.category;
        WorkflowExecutionResult result;
        result.stats = cut_run_stats(workflow.category, workflow.config, cut.entries);
        const bool mailed = stat_count(result.stats, "sent") > 0 || stat_count(result.stats, "replied") > 0;
        const bool failed = stat_count(result.stats, "failed") > 0 || stat_count(result.stats, "error_files") > 0 ||
                            stat_count(result.stats, UNANSWERED_MESSAGES_KEY) > 0;
        // Never a success: the run did not get to the end of its work.
        result.status = failed && !mailed ? QStringLiteral("error") : QStringLiteral("warning");
        const auto [summary, detail] = canonical_run_text(workflow, result);
        // The last the run was known to be at work.
        QString finished_at = cut.run.started_at;
        for (const Json &entry : cut.entries)
            if (const QString at = json_text(entry, "timestamp"); at > finished_at) finished_at = at;
        logger().log_run(cut.run.workflow_id, cut.run.workflow_name, cut.run.category, cut.run.started_at, finished_at,
                         result.status, summary, detail, result.stats, cut.run.key);
    }
}

// Only the fields the run owns are written, onto the row as stored now: an edit, a reset
// or a deletion made while the run was going is kept.
void WorkflowService::_save_last_run(Workflow &workflow, const QString &finished_at, const QString &status,
                                     bool interrupted) const {
    if (!workflow.id) return;
    auto stored = storage().get_workflow(*workflow.id, false);
    if (!stored) return;
    if (!interrupted) {
        stored->last_run_at = finished_at;
        // The note of a last run that lay ahead of the clock no longer applies.
        if (workflow.config.is_object() && workflow.config.contains("runtime")) {
            Json &runtime = workflow.config["runtime"];
            if (runtime.is_object()) runtime.erase(SCHEDULE_CLOCK_KEY);
        }
    }
    stored->last_status = status;
    try {
        storage().save_workflow(*stored);  // without `runtime`: the stored memory stays
    } catch (const RecordGoneError &) {
        return;  // deleted since it was read: the deletion stands
    }
    _persist_final_run_memory(workflow);
}

}  // namespace envelorix
