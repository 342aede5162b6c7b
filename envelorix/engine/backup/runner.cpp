// Runner of the category "backup_archive": finds the workflow's IMAP account and hands the
// run to BackupArchiveService.

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/backup/service.h"
#include "envelorix/engine/backup/files.h"
#include "envelorix/engine/backup/runner.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

namespace envelorix {

namespace {

// The messages a search listed and the server did not send are named, so that a backup that
// left some behind never reads as complete; the next run fetches them again. So are those
// still to fetch from a folder the server renumbered since, which nothing can find again.
void warn_left_behind(const LoggingService &logger, const Workflow &workflow, const Json &stats) {
    warn_not_delivered(logger, workflow, stats);
    warn_renumbered_not_selected(logger, workflow,
                                 stats.value(BackupArchiveService::NOT_CARRIED_KEY, Json::array()));
}

}  // namespace

WorkflowExecutionResult run_backup_archive(RunnerServices &engine, Workflow &workflow) {
    std::optional<IMAPAccount> account;
    for (const IMAPAccount &candidate : engine.storage().list_imap_accounts())
        if (workflow.imap_account_id && candidate.id == workflow.imap_account_id) account = candidate;
    if (!account)
        throw AppError(engine.td(QStringLiteral("backup_workflow.imap_required_runtime"),
                                 QStringLiteral("Backup & Archive workflow requires an IMAP account")),
                       ErrorKind::Check);

    // The service holds nothing but these callables, so one per run costs nothing.
    const BackupArchiveService service(
        engine.mail_service(), &render_brace_template,
        [&engine] { return build_datetime_template_context(engine.now()); },
        [](const QString &status, const QString &reference, const QStringList &attachments, const QString &detail) {
            return delivery_entry(status, reference, std::nullopt, attachments, detail);
        },
        engine.translate_fn(), engine.format_translation_fn(), [&engine] { return engine.stop_requested(); },
        [&engine] { return engine.now(); }, engine.drive());

    const QString started_at = timestamp_string();
    // The folder marks say how far each folder is saved on disk; they are kept also from a
    // run that failed or stopped part-way, so the next run neither loses nor repeats those.
    Json folder_marks = Json::object();
    const auto keep_folder_marks = [&] {
        if (folder_marks.empty()) return;
        Json &marks = runtime_state(workflow)[BackupArchiveService::FOLDER_MARKS_KEY];
        if (!marks.is_object()) marks = Json::object();
        for (auto it = folder_marks.begin(); it != folder_marks.end(); ++it) marks[it.key()] = it.value();
    };
    // What the backup makes in its target folder and may remove again, recorded before it is made.
    OwnedPaths owned(workflow, BACKUP_FILES_KEY,
                     [&](const std::vector<RunMemoryChange> &changes) {
                         engine._persist_run_memory(workflow, changes);
                     });
    // How often the rules could not be checked against a message, carried from run to run.
    Json rule_tries = runtime_state(workflow).value(BackupArchiveService::RULE_TRIES_KEY, Json::object());
    const auto keep_rule_tries = [&] {
        Json &runtime = runtime_state(workflow);
        Json kept = Json::object();
        if (rule_tries.is_object())
            for (auto it = rule_tries.begin(); it != rule_tries.end(); ++it)
                if (it->is_object() && !it->value("uids", Json::object()).empty()) kept[it.key()] = *it;
        if (kept.empty()) runtime.erase(BackupArchiveService::RULE_TRIES_KEY);
        else runtime[BackupArchiveService::RULE_TRIES_KEY] = std::move(kept);
    };
    BackupArchiveExecutionResult outcome;
    Json done;
    try {
        outcome = service.run(workflow, *account, &folder_marks, &done, &owned, &rule_tries);
    } catch (...) {
        keep_folder_marks();
        keep_rule_tries();
        // What the folder's new mark no longer knows is named also when the run fails.
        if (done.is_object()) warn_left_behind(engine.logger(), workflow, done);
        // Messages saved or moved before the error count with the failed run.
        if (done.is_object() && (done.value("saved_messages", 0) > 0 || done.value("moved_messages", 0) > 0))
            throw RunFailedPartway(std::current_exception(), std::move(done), QString());
        throw;
    }
    keep_folder_marks();
    keep_rule_tries();
    warn_left_behind(engine.logger(), workflow, outcome.stats);
    warn_rules_not_checked(engine.logger(), workflow,
                           outcome.stats.value(BackupArchiveService::UNCHECKED_KEY, Json::array()));
    warn_rules_never_checked(engine.logger(), workflow,
                             outcome.stats.value(BackupArchiveService::UNCHECKED_DECIDED_KEY, Json::array()),
                             outcome.stats.contains("moved_messages"));
    // Only a run that went through moves the cut-off of "since last run": after a failed or
    // stopped run the next one still looks back to the last complete one.
    if (!engine.stop_requested()) runtime_state(workflow)[BackupArchiveService::CUTOFF_KEY] = started_at;

    WorkflowExecutionResult result;
    result.status = outcome.status;
    result.summary = outcome.summary;
    result.detail = outcome.detail;
    result.stats = outcome.stats;
    result.record_history = outcome.record_history;
    result.interrupted = outcome.interrupted;
    return result;
}

}  // namespace envelorix
