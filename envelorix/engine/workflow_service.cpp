#include "envelorix/engine/workflow_service.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace envelorix {

namespace {

QString stat_text(const Json &stats, const char *key) { return config_text(stats, key).trimmed(); }

QString num(qint64 value) { return QString::number(value); }

const QString LIMIT_SUFFIX = QStringLiteral(" (run limit reached)");

}  // namespace

WorkflowService::WorkflowService(std::shared_ptr<Storage> storage, std::shared_ptr<LoggingService> logger,
                                 UiLanguageProvider ui_language_provider, WorkflowServiceOptions options)
    : _storage(std::move(storage)),
      _logger(std::move(logger)),
      _ui_language_provider(std::move(ui_language_provider)),
      _translations_loader(options.translations ? std::move(options.translations) : TranslationsLoader(get_translations)),
      _send_record(*_storage, *_logger) {
    // A stop request ends any wait on a mail server at once, not after its time-out.
    if (!options.mail.interrupt) options.mail.interrupt = [this] { return stop_requested(); };
    _mail_service = std::make_unique<MailService>(translate_fn(), format_translation_fn(), std::move(options.mail));
    _mail_template_service = std::make_unique<MailTemplateService>();
    _address_book_service = std::make_unique<AddressBookService>();
    _mail_profile_repository = std::make_unique<MailProfileRepository>(*_storage, translate_fn());
}

WorkflowService::~WorkflowService() = default;

// --- Texts -------------------------------------------------------------------------------

std::shared_ptr<const TranslationTable> WorkflowService::_current_table() const {
    QString code = _ui_language_provider ? _ui_language_provider().trimmed() : QString();
    if (code.isEmpty()) code = QStringLiteral("en");
    std::lock_guard lock(_tables_mutex);
    auto it = _tables.find(code);
    if (it != _tables.end()) return it->second;
    auto table = std::make_shared<const TranslationTable>(_translations_loader(code));
    _tables.emplace(code, table);
    return table;
}

QString WorkflowService::td(const QString &key, const QString &fallback) const {
    return td_map(*_current_table(), key, fallback);
}

QString WorkflowService::_format_translation(const QString &key, const QString &fallback,
                                             const FormatArgs &values) const {
    return format_map_translation(*_current_table(), key, fallback, values);
}

TranslateFn WorkflowService::translate_fn() const {
    return [this](const QString &key, const QString &fallback) { return td(key, fallback); };
}

FormatTranslationFn WorkflowService::format_translation_fn() const {
    return [this](const QString &key, const QString &fallback, const FormatArgs &values) {
        return _format_translation(key, fallback, values);
    };
}

// --- Run ---------------------------------------------------------------------------------

WorkflowExecutionResult WorkflowService::_dispatch_category(Workflow &workflow) {
    if (workflow.category == CATEGORY_SEND_FOLDER) return _run_send_from_folder(workflow);
    if (workflow.category == CATEGORY_RESPOND_EMAIL) return _run_respond_email(workflow);
    if (workflow.category == CATEGORY_SCHEDULE) return _run_scheduled_send(workflow);
    if (workflow.category == CATEGORY_BACKUP_ARCHIVE) return _run_backup_archive(workflow);
    throw AppError(english_format(QStringLiteral("Unsupported workflow category: {category}"),
                                   {{QStringLiteral("category"), workflow.category}}),
                   ErrorKind::Check);
}

WorkflowExecutionResult WorkflowService::run_workflow(Workflow workflow, bool manual) {
    // The runner changes its run memory in place.
    const QString started_at = timestamp_string();
    WorkflowExecutionResult result;
    std::optional<QString> failure;
    bool store_failure = false;
    try {
        result = _dispatch_category(workflow);
        // Only a run that went through shows the workflow works again; a stopped one may
        // have stopped before the failing step.
        if (result.status != QLatin1String("error") && !result.interrupted && workflow.id)
            _storage->resolve_error_incidents(*workflow.id, timestamp_string(), result.summary);
    } catch (const MailStoppedError &) {
        // A stop request cut a wait on a mail server short: the run was stopped, it did not fail.
        result = WorkflowExecutionResult{QStringLiteral("idle"),
                                         td(QStringLiteral("backup_workflow.run_stopped"),
                                            QStringLiteral("Run stopped before it finished")),
                                         QString(), Json{{"manual", manual}}, false, true};
    } catch (const std::exception &error) {
        failure = error_text(error);
        store_failure = is_store_failure(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (failure) {
        ErrorIncident incident;
        try {
            incident = _reports.open_or_update_incident(workflow, *failure);
            if (incident.error_report_status == QLatin1String("not_attempted"))
                _reports.send_failure_report(workflow, *failure, incident);
        } catch (const std::exception &) {
            // The store that failed the run refuses its incident too: the run's own error,
            // which says what was sent and names the store, is the one to leave here.
            if (store_failure) throw AppError(*failure, ErrorKind::Storage);
            throw;
        }
        // The summary names the error, so the history, the dashboard and the summary mail never
        // show a failed run under a text of success.
        result = WorkflowExecutionResult{QStringLiteral("error"), _reports.incident_summary_text(workflow, *failure), *failure,
                                         Json{{"manual", manual}}, incident.repeat_count <= 1};
    }

    if (result.status != QLatin1String("idle") && _reports.summary_report_enabled(workflow)) {
        try {
            _reports.send_summary_report(workflow, result);
        } catch (const std::exception &error) {
            _logger->log_event(QStringLiteral("error"), QStringLiteral("workflow_summary_report"),
                               english_format(QStringLiteral("Failed to send summary report for {workflow_name}"),
                                               {{QStringLiteral("workflow_name"), workflow.name}}),
                               workflow.id, std::nullopt, QString(), error_text(error));
        }
    }

    const QString finished_at = timestamp_string();
    if (result.record_history) {
        auto [summary, detail] = _canonical_run_text(workflow, result);
        if (failure)
            summary = english_format(QStringLiteral("Workflow failed | {detail}"),
                                      {{QStringLiteral("detail"), WorkflowReports::failure_headline(*failure)}});
        _logger->log_run(workflow.id, workflow.name, workflow.category, started_at, finished_at, result.status,
                         summary, detail, result.stats.is_object() ? result.stats : Json::object());
    }
    _save_last_run(workflow, finished_at, result.status, result.interrupted);
    return result;
}

// Only the fields the run owns are written, onto the row as stored now: an edit, a reset
// or a deletion made while the run was going is kept.
void WorkflowService::_save_last_run(const Workflow &workflow, const QString &finished_at, const QString &status,
                                     bool interrupted) const {
    if (!workflow.id) return;
    auto stored = _storage->get_workflow(*workflow.id, false);
    if (!stored) return;
    if (!interrupted) stored->last_run_at = finished_at;
    stored->last_status = status;
    _storage->save_workflow(*stored);  // without `runtime`: the stored memory stays
    _persist_run_memory(workflow);
}

// Writes only what changed in the memory since it was last read or written.
void WorkflowService::_persist_run_memory(const Workflow &workflow) const {
    if (!workflow.id || !workflow.config.is_object() || !workflow.config.contains("runtime")) return;
    _storage->save_run_memory(*workflow.id, workflow.config.at("runtime"));
}

void WorkflowService::_persist_run_memory(const Workflow &workflow,
                                          const std::vector<RunMemoryChange> &changed) const {
    if (!workflow.id || !workflow.config.is_object() || !workflow.config.contains("runtime")) return;
    _storage->save_run_memory_members(*workflow.id, workflow.config.at("runtime"), changed);
}






// --- Stored run texts ----------------------------------------------------------------------

std::pair<QString, QString> WorkflowService::_canonical_run_text(const Workflow &workflow,
                                                                 const WorkflowExecutionResult &result) const {
    const Json stats = result.stats.is_object() ? result.stats : Json::object();
    const bool limit = config_flag(stats, "limit_reached");
    const QString limit_text = limit ? QStringLiteral(" and the limit was reached.") : QStringLiteral(".");
    const QString &category = workflow.category;

    if (category == CATEGORY_SEND_FOLDER) {
        const qint64 sent = stat_count(stats, "sent", 0), skipped = stat_count(stats, "skipped", 0),
                     already = stat_count(stats, "already_processed", 0),
                     waiting = stat_count(stats, "waiting_for_stability", 0),
                     errors = stat_count(stats, "error_files", 0), parked = stat_count(stats, "parked_errors", 0),
                     retry_skipped = stat_count(stats, "retry_skipped", 0), matched = stat_count(stats, "matched", 0),
                     max_emails = stat_count(stats, "max_emails_per_run", 100);
        QString summary;
        if (errors || parked)
            summary = english_format(QStringLiteral("Sent {sent} emails, {errors} file errors"),
                                      {{QStringLiteral("sent"), num(sent)}, {QStringLiteral("errors"), num(errors)}});
        else if (sent)
            summary = english_format(QStringLiteral("Sent {sent} emails"), {{QStringLiteral("sent"), num(sent)}});
        else if (already)
            summary = QStringLiteral("Checked, nothing new to send");
        else if (waiting)
            summary = QStringLiteral("Checked, waiting for files to finish copying");
        else if (skipped)
            summary = QStringLiteral("Checked, no email was sent");
        else
            summary = QStringLiteral("Checked, no matching files found");
        if (limit && sent) summary += LIMIT_SUFFIX;
        const QString detail = english_format(
            QStringLiteral("Matched {matched} files. Sent {sent} emails. {skipped} were skipped without sending. "
                           "{already_processed} were already sent before. {waiting_for_stability} are still "
                           "changing. {error_files} hit processing errors. {parked_errors} reached the retry "
                           "limit and were moved to the error folder. {retry_skipped} were skipped after earlier "
                           "failures. Max emails per run was {max_emails_per_run}{limit_text}"),
            {{QStringLiteral("matched"), num(matched)},
             {QStringLiteral("sent"), num(sent)},
             {QStringLiteral("skipped"), num(skipped)},
             {QStringLiteral("already_processed"), num(already)},
             {QStringLiteral("waiting_for_stability"), num(waiting)},
             {QStringLiteral("error_files"), num(errors)},
             {QStringLiteral("parked_errors"), num(parked)},
             {QStringLiteral("retry_skipped"), num(retry_skipped)},
             {QStringLiteral("max_emails_per_run"), num(max_emails)},
             {QStringLiteral("limit_text"), limit_text}});
        return {summary, detail};
    }

    if (category == CATEGORY_RESPOND_EMAIL) {
        const qint64 matched = stat_count(stats, "matched", 0), replied = stat_count(stats, "replied", 0),
                     sent = stat_count(stats, "sent", 0), already = stat_count(stats, "already_processed", 0),
                     max_emails = stat_count(stats, "max_emails_per_run", 100);
        QString summary;
        if (replied || sent) {
            summary = english_format(QStringLiteral("Matched {matched} emails"),
                                      {{QStringLiteral("matched"), num(matched)}});
            if (limit) summary += LIMIT_SUFFIX;
        } else if (already) {
            summary = QStringLiteral("Checked mailbox, matching mail was already handled");
        } else {
            summary = QStringLiteral("Checked mailbox, no response sent");
        }
        const QString detail = english_format(
            QStringLiteral("Matched {matched} emails. Sent {replied} replies and {sent} separate outgoing emails. "
                           "Skipped {already_processed} messages that were already handled earlier. Max emails "
                           "per run was {max_emails_per_run}{limit_text}"),
            {{QStringLiteral("matched"), num(matched)},
             {QStringLiteral("replied"), num(replied)},
             {QStringLiteral("sent"), num(sent)},
             {QStringLiteral("already_processed"), num(already)},
             {QStringLiteral("max_emails_per_run"), num(max_emails)},
             {QStringLiteral("limit_text"), limit_text}});
        return {summary, detail};
    }

    if (category == CATEGORY_SCHEDULE) {
        const qint64 sent = stat_count(stats, "sent", 0), failed = stat_count(stats, "failed", 0),
                     skipped = stat_count(stats, "skipped", 0), total = stat_count(stats, "recipients_total", 0),
                     max_emails = stat_count(stats, "max_emails_per_run", 100);
        QString summary;
        if (failed)
            summary = english_format(QStringLiteral("Sent {sent} scheduled emails, {failed} failed"),
                                      {{QStringLiteral("sent"), num(sent)}, {QStringLiteral("failed"), num(failed)}});
        else if (sent)
            summary = english_format(QStringLiteral("Sent {sent} scheduled emails"),
                                      {{QStringLiteral("sent"), num(sent)}});
        else if (skipped)
            summary = QStringLiteral("Scheduled run skipped all recipients");
        else
            summary = QStringLiteral("Scheduled run found no recipients to send");
        if (limit) summary += LIMIT_SUFFIX;

        auto count_sentence = [](const QString &text, qint64 count) {
            return english_format(text, {{QStringLiteral("count"), num(count)}});
        };
        QStringList parts = {
            count_sentence(QStringLiteral("Prepared {count} scheduled recipient deliveries."), total),
            count_sentence(QStringLiteral("Sent {count} emails."), sent),
            count_sentence(QStringLiteral("Skipped {count} recipients."), skipped),
            count_sentence(QStringLiteral("Failed {count} recipients."), failed),
            english_format(QStringLiteral("Max emails per run was {count}{limit_text}"),
                            {{QStringLiteral("count"), num(max_emails)}, {QStringLiteral("limit_text"), limit_text}})};
        QStringList skipped_items, failed_items;
        auto details = stats.find("delivery_details");
        if (details != stats.end() && details->is_array()) {
            for (const Json &entry : *details) {
                if (!entry.is_object()) continue;
                const QString status = stat_text(entry, "status").toLower();
                if (status == QLatin1String("skipped")) {
                    skipped_items << stat_text(entry, "reference");
                } else if (status == QLatin1String("failed")) {
                    static const QRegularExpression ends(QStringLiteral("^[: ]+|[: ]+$"));
                    QString item = stat_text(entry, "reference") + QStringLiteral(": ") + stat_text(entry, "detail");
                    failed_items << item.remove(ends);
                }
            }
        }
        if (!skipped_items.isEmpty())
            parts << english_format(QStringLiteral("Skipped: {value}"),
                                     {{QStringLiteral("value"), skipped_items.join(QStringLiteral(" | "))}});
        if (!failed_items.isEmpty())
            parts << english_format(QStringLiteral("Failed: {value}"),
                                     {{QStringLiteral("value"), failed_items.join(QStringLiteral(" | "))}});
        return {summary, parts.join(QLatin1Char(' '))};
    }

    if (category == CATEGORY_BACKUP_ARCHIVE) {
        const QString operation =
            json_text(config_section(workflow.config, "backup"), "operation").trimmed().toLower();
        if (operation == QLatin1String("archive_move")) {
            const qint64 matched = stat_count(stats, "matched_messages", 0),
                         moved = stat_count(stats, "moved_messages", 0),
                         skipped_folders = stat_count(stats, "skipped_folders", 0),
                         max_messages = stat_count(stats, "max_messages_per_run", 100);
            QString summary = moved ? QStringLiteral("Mailbox archive finished")
                                    : QStringLiteral("Checked mailbox archive sources, nothing moved");
            if (limit && moved) summary += LIMIT_SUFFIX;
            QString detail = english_format(
                QStringLiteral("Matched {matched} messages and moved {moved} messages into {target}. Max messages "
                               "per run was {max_messages}{limit_text}"),
                {{QStringLiteral("matched"), num(matched)},
                 {QStringLiteral("moved"), num(moved)},
                 {QStringLiteral("target"), stat_text(stats, "target_folder")},
                 {QStringLiteral("max_messages"), num(max_messages)},
                 {QStringLiteral("limit_text"), limit_text}});
            if (skipped_folders)
                detail += english_format(
                    QStringLiteral(" Skipped {count} source folders because they already matched the archive target."),
                    {{QStringLiteral("count"), num(skipped_folders)}});
            return {summary, detail};
        }
        const qint64 folders = stat_count(stats, "folders", 0), matched = stat_count(stats, "matched_messages", 0),
                     saved = stat_count(stats, "saved_messages", 0),
                     max_messages = stat_count(stats, "max_messages_per_run", 0);
        QString mode = stat_text(stats, "local_backup_mode").toLower();
        if (mode.isEmpty()) mode = QStringLiteral("full");
        QString summary = saved ? QStringLiteral("Mailbox backup finished")
                                : QStringLiteral("Checked mailbox backup sources, nothing copied");
        if (limit && saved) summary += LIMIT_SUFFIX;
        const FormatArgs counts = {{QStringLiteral("folders"), num(folders)},
                                   {QStringLiteral("matched"), num(matched)},
                                   {QStringLiteral("saved"), num(saved)},
                                   {QStringLiteral("max_messages"), num(max_messages)},
                                   {QStringLiteral("limit_text"), limit_text}};
        QString detail =
            (mode == QLatin1String("full") || max_messages == 0)
                ? english_format(QStringLiteral("Processed {folders} source folders, matched {matched} messages, "
                                                 "and saved {saved} messages. Full local backup processed all "
                                                 "matching messages."),
                                  counts)
                : english_format(QStringLiteral("Processed {folders} source folders, matched {matched} messages, "
                                                 "and saved {saved} messages. Max messages per run was "
                                                 "{max_messages}{limit_text}"),
                                  counts);
        const QString archive = stat_text(stats, "archive"), path = stat_text(stats, "path");
        if (!archive.isEmpty())
            detail += english_format(QStringLiteral(" Compressed backup created at {path}."),
                                      {{QStringLiteral("path"), archive}});
        else if (!path.isEmpty())
            detail += english_format(QStringLiteral(" Backup written to {path}."), {{QStringLiteral("path"), path}});
        return {summary, detail};
    }

    if (result.status == QLatin1String("error")) return {QStringLiteral("Workflow failed"), result.detail};
    return {result.summary, result.detail};
}

bool WorkflowService::_first_notice(const QString &key) const {
    std::lock_guard lock(_notices_mutex);
    return _notices.insert(key).second;
}

// --- Run record helpers ----------------------------------------------------------------------



// --- Run memory --------------------------------------------------------------------------------




// --- Shared helpers --------------------------------------------------------------------------------





}  // namespace envelorix
