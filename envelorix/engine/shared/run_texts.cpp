/*
 * Builds the English summary and detail that a run record keeps from a run's statistics, plus the
 * endings that the interface translates through a FormatTranslationFn. _counts_run_text picks a
 * builder by workflow category (send folder, respond, schedule, backup or archive). Each builder
 * reads its counts with 0 as the default (or a default cap for the run limit), so missing
 * statistics still give whole sentences. canonical_run_text then appends the stopped and cut-short
 * marks. With a format function, a text goes through its key; without one, the English fallback is
 * filled in directly.
 */
#include "envelorix/engine/shared/run_texts.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/constants.h"
#include "envelorix/engine/shared/backup_settings.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/lang/stored_texts.h"

#include <QRegularExpression>

namespace envelorix {

namespace {

// Missing keys read as an empty text; surrounding blanks are cut so that comparisons and joins see
// the bare value.
QString stat_text(const Json &stats, const char *key) { return config_text(stats, key).trimmed(); }

QString num(qint64 value) { return QString::number(value); }

// Added to a summary only when the run put something out; the detail carries the limit through
// limit_text either way.
const QString LIMIT_SUFFIX = QStringLiteral(" (run limit reached)");

}  // namespace

QString refused_recipients_ending(qint64 count, const FormatTranslationFn &format) {
    // A count of zero or below gives an empty ending, so callers can append it without a check.
    if (count <= 0) return {};
    static const QString english = QStringLiteral(", {count} {count|recipient|recipients} refused by the server");
    const FormatArgs values = {{QStringLiteral("count"), QString::number(count)}};
    // With a format function the key lets the interface translate the text; otherwise the English
    // is filled in.
    return format ? format(QStringLiteral("common.recipients_refused_suffix"), english, values)
                  : english_format(english, values);
}

namespace {

QString english_or_translated(const FormatTranslationFn &format, const char *key, const QString &english,
                              const FormatArgs &values) {
    return format ? format(QLatin1String(key), english, values) : english_format(english, values);
}

}  // namespace

QString unanswered_ending(qint64 count, const FormatTranslationFn &format) {
    if (count <= 0) return {};
    return english_or_translated(format, "respond.unanswered_suffix",
                                 QStringLiteral(", {count} {count|message|messages} could not be answered"),
                                 {{QStringLiteral("count"), QString::number(count)}});
}

QString respond_detail_endings(const Json &stats, const FormatTranslationFn &format) {
    // Each reason as the interface shows a stored text, its full stop left to the sentence.
    const TranslateFn translate = [&format](const QString &key, const QString &english) {
        return format ? format(key, english, {}) : english;
    };
    const auto reason = [&](const QString &stored) {
        QString shown = format ? translate_stored_line(stored, translate, format) : stored;
        // A trailing full stop is dropped because each reason sits inside a sentence that ends
        // with its own.
        if (shown.endsWith(QLatin1Char('.'))) shown.chop(1);
        return shown;
    };
    QString text;
    QStringList unanswered;
    // Only failed deliveries are listed, each as "reference: reason". Each sentence is added only
    // when it has something to say, so an empty result means no failure, no parked message and no
    // failed follow-up.
    if (auto details = stats.find("delivery_details"); details != stats.end() && details->is_array())
        for (const Json &entry : *details)
            if (entry.is_object() && stat_text(entry, "status").toLower() == QLatin1String("failed"))
                unanswered << stat_text(entry, "reference") + QStringLiteral(": ") + reason(stat_text(entry, "detail"));
    if (!unanswered.isEmpty())
        text += english_or_translated(format, "respond.detail_not_answered", QStringLiteral(" Not answered: {value}."),
                                      {{QStringLiteral("value"), unanswered.join(QStringLiteral(" | "))}});
    // The parked sentence appears for any nonzero count under PARKED_MESSAGES_KEY; a missing key
    // reads as 0.
    if (const qint64 parked = stat_count(stats, PARKED_MESSAGES_KEY, 0))
        text += english_or_translated(
            format, "respond.detail_parked",
            QStringLiteral(" {count} {count|message|messages} reached the retry limit and will not be tried again."),
            {{QStringLiteral("count"), QString::number(parked)}});
    QStringList follow_ups;
    if (auto failures = stats.find(FOLLOW_UP_FAILURES_KEY); failures != stats.end() && failures->is_array())
        for (const Json &failure : *failures) follow_ups << reason(value_text(failure).trimmed());
    if (!follow_ups.isEmpty())
        text += english_or_translated(format, "respond.detail_follow_up_failed",
                                      QStringLiteral(" Answered, but the follow-up failed: {value}."),
                                      {{QStringLiteral("value"), follow_ups.join(QStringLiteral(" | "))}});
    return text;
}

std::pair<QString, QString> canonical_run_text(const Workflow &workflow, const WorkflowExecutionResult &result) {
    auto [summary, detail] = _counts_run_text(workflow, result);
    // With both flags set, the stopped mark comes before the cut-short one. Statistics that are
    // not an object add neither.
    if (result.stats.is_object() && config_flag(result.stats, RUN_STOPPED_KEY)) {
        summary += RUN_STOPPED_SUFFIX;
        detail += RUN_STOPPED_SENTENCE;
    }
    if (result.stats.is_object() && config_flag(result.stats, RUN_CUT_SHORT_KEY)) {
        summary += RUN_CUT_SHORT_SUFFIX;
        detail += RUN_CUT_SHORT_SENTENCE;
    }
    return {summary, detail};
}

namespace {

// The English run text of each kind of workflow, from the statistics of its run.
std::pair<QString, QString> send_folder_run_text(const Json &stats, bool limit, const QString &limit_text) {
    const qint64 sent = stat_count(stats, "sent", 0), skipped = stat_count(stats, "skipped", 0),
                 already = stat_count(stats, "already_processed", 0),
                 waiting = stat_count(stats, "waiting_for_stability", 0),
                 errors = stat_count(stats, "error_files", 0), parked = stat_count(stats, "parked_errors", 0),
                 retry_skipped = stat_count(stats, "retry_skipped", 0), matched = stat_count(stats, "matched", 0),
                 max_emails = stat_count(stats, "max_emails_per_run", 100);
    QString summary;
    // The summary takes the first case that holds, in this order: errors or parked files, then
    // sent, already sent, still changing, skipped, and nothing found. For example, sent 3 with
    // errors 1 reads "Sent 3 emails, 1 file errors".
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
    summary += refused_recipients_ending(stat_count(stats, REFUSED_RECIPIENTS_KEY, 0));
    // The limit suffix goes on only when something was sent, so an idle run never reads as stopped
    // by its limit.
    if (limit && sent) summary += LIMIT_SUFFIX;
    // The detail names every count, zeros included, and limit_text supplies its closing full stop
    // or the limit clause.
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

std::pair<QString, QString> respond_run_text(const Json &stats, bool limit, const QString &limit_text) {
    const qint64 matched = stat_count(stats, "matched", 0), replied = stat_count(stats, "replied", 0),
                 sent = stat_count(stats, "sent", 0), already = stat_count(stats, "already_processed", 0),
                 max_emails = stat_count(stats, "max_emails_per_run", 100);
    QString summary;
    const qint64 unanswered = stat_count(stats, UNANSWERED_MESSAGES_KEY, 0);
    // Any reply or separate mail gives the matched count with the refused and unanswered endings.
    // "Already handled" appears only when nothing went out and nothing failed, so unanswered
    // messages are never hidden behind it.
    if (replied || sent) {
        summary = english_format(QStringLiteral("Matched {matched} emails"),
                                  {{QStringLiteral("matched"), num(matched)}});
        summary += refused_recipients_ending(stat_count(stats, REFUSED_RECIPIENTS_KEY, 0));
        summary += unanswered_ending(unanswered);
        if (limit) summary += LIMIT_SUFFIX;
    } else if (already && !unanswered) {
        summary = QStringLiteral("Checked mailbox, matching mail was already handled");
    } else {
        summary = QStringLiteral("Checked mailbox, no response sent") + unanswered_ending(unanswered);
    }
    // Called without a format function, so the endings are in English; prepend puts the count
    // sentence before them.
    const QString detail = respond_detail_endings(stats).prepend(english_format(
        QStringLiteral("Matched {matched} emails. Sent {replied} replies and {sent} separate outgoing emails. "
                       "Skipped {already_processed} messages that were already handled earlier. Max emails "
                       "per run was {max_emails_per_run}{limit_text}"),
        {{QStringLiteral("matched"), num(matched)},
         {QStringLiteral("replied"), num(replied)},
         {QStringLiteral("sent"), num(sent)},
         {QStringLiteral("already_processed"), num(already)},
         {QStringLiteral("max_emails_per_run"), num(max_emails)},
         {QStringLiteral("limit_text"), limit_text}}));
    return {summary, detail};
}

std::pair<QString, QString> schedule_run_text(const Json &stats, bool limit, const QString &limit_text) {
    const qint64 sent = stat_count(stats, "sent", 0), failed = stat_count(stats, "failed", 0),
                 skipped = stat_count(stats, "skipped", 0), total = stat_count(stats, "recipients_total", 0),
                 max_emails = stat_count(stats, "max_emails_per_run", 100);
    QString summary;
    // Failures outrank sent, which outranks skipped; for example, sent 4 with failed 1 reads "Sent
    // 4 scheduled emails, 1 failed".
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
    summary += refused_recipients_ending(stat_count(stats, REFUSED_RECIPIENTS_KEY, 0));
    // Unlike the other categories, the schedule summary takes the limit suffix even when nothing
    // was sent.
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
                // Cuts colons and spaces from both ends: reference "Ann" with an empty detail
                // gives "Ann: ", which becomes "Ann", and an empty reference does not leave the
                // item starting with ": ".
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
    // The count sentences come first, then the skipped and failed lists, all on one line joined by
    // spaces.
    return {summary, parts.join(QLatin1Char(' '))};
}

// A backup that failed says what kind of run it was and how far it got. Its statistics count what
// it did before the error, or nothing when it failed before it began: the kind then comes from
// the workflow's settings as the run read them.
QString failed_backup_detail(const Json &backup, const Json &stats) {
    // Prefers the cap the run recorded. Without one it falls back to the setting under backup, 100
    // when absent and never below 1, as the run would have read it.
    const auto cap = [&] {
        return num(stats.contains("max_messages_per_run")
                       ? stat_count(stats, "max_messages_per_run", 0)
                       : std::max<qint64>(1, config_number(backup, "max_messages_per_run", 100)));
    };
    FormatArgs counts = {{QStringLiteral("folders"), num(stat_count(stats, "folders", 0))},
                         {QStringLiteral("matched"), num(stat_count(stats, "matched_messages", 0))},
                         {QStringLiteral("saved"), num(stat_count(stats, "saved_messages", 0))},
                         {QStringLiteral("moved"), num(stat_count(stats, "moved_messages", 0))}};
    // Whether the run was an archive is decided from the settings, because a run that failed
    // before it began recorded nothing.
    if (backup_run::setting_word(backup, "operation", QString()) == QLatin1String("archive_move")) {
        QString target = stat_text(stats, "target_folder");
        // The recorded target folder comes first; a run with no statistics falls back to the
        // configured one.
        if (target.isEmpty()) target = config_text(backup, "archive_target_folder").trimmed();
        counts[QStringLiteral("target")] = target;
        counts[QStringLiteral("max_messages")] = cap();
        return english_format(QStringLiteral("Archive move failed before it finished: it matched {matched} "
                                             "{matched|message|messages} and moved {moved} {moved|message|messages} "
                                             "into {target}. Max messages per run was {max_messages}."),
                              counts);
    }
    // A recorded mode wins; without one, the settings decide between incremental and full.
    const QString mode = stats.contains("local_backup_mode") ? stat_text(stats, "local_backup_mode").toLower()
                         : backup_run::incremental_mode(backup) ? QStringLiteral("incremental")
                                                                : QStringLiteral("full");
    // Any mode other than incremental, including one the run recorded that is neither, reads as
    // full, and that sentence carries no cap.
    if (mode != QLatin1String("incremental"))
        return english_format(QStringLiteral("Full local backup failed before it finished: it processed {folders} "
                                             "source {folders|folder|folders}, matched {matched} "
                                             "{matched|message|messages} and saved {saved} {saved|message|messages}."),
                              counts);
    counts[QStringLiteral("max_messages")] = cap();
    return english_format(QStringLiteral("Incremental local backup failed before it finished: it processed {folders} "
                                         "source {folders|folder|folders}, matched {matched} {matched|message|messages} "
                                         "and saved {saved} {saved|message|messages}. Max messages per run was "
                                         "{max_messages}."),
                          counts);
}

std::pair<QString, QString> backup_run_text(const Workflow &workflow, const Json &stats, bool limit,
                                            const QString &limit_text, bool failed) {
    // Folders the server would not open are named after what the run did, as its result names them.
    QString not_opened;
    if (const auto it = stats.find("folders_not_opened"); it != stats.end() && it->is_array() && !it->empty()) {
        QStringList folders;
        // Entries that are not objects are skipped; the list is appended after the rest of the
        // detail in both branches below.
        for (const Json &entry : *it)
            if (entry.is_object()) folders << stat_text(entry, "folder");
        not_opened = english_format(QStringLiteral(" Folders that could not be opened: {folders}."),
                                    {{QStringLiteral("folders"), folders.join(QStringLiteral(", "))}});
    }
    const Json backup = config_section(workflow.config, "backup");
    const QString operation = json_text(backup, "operation").trimmed().toLower();
    // A failed run's error is its incident's; the detail says what the run was and how far it got.
    if (failed) return {backup_run_text(workflow, stats, limit, limit_text, false).first, failed_backup_detail(backup, stats)};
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
        return {summary, detail + not_opened};
    }
    const qint64 folders = stat_count(stats, "folders", 0), matched = stat_count(stats, "matched_messages", 0),
                 saved = stat_count(stats, "saved_messages", 0),
                 max_messages = stat_count(stats, "max_messages_per_run", 0);
    QString mode = stat_text(stats, "local_backup_mode").toLower();
    // Statistics that do not record a mode read as a full backup.
    if (mode.isEmpty()) mode = QStringLiteral("full");
    QString summary = saved ? QStringLiteral("Mailbox backup finished")
                            : QStringLiteral("Checked mailbox backup sources, nothing copied");
    if (limit && saved) summary += LIMIT_SUFFIX;
    const FormatArgs counts = {{QStringLiteral("folders"), num(folders)},
                               {QStringLiteral("matched"), num(matched)},
                               {QStringLiteral("saved"), num(saved)},
                               {QStringLiteral("max_messages"), num(max_messages)},
                               {QStringLiteral("limit_text"), limit_text}};
    // A full mode, or a recorded cap of 0 (also the default when the key is missing here), gives
    // the sentence that every matching message was processed. Otherwise the cap and limit_text
    // close the sentence.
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
    // A compressed archive's path is named in preference to the plain backup path; with neither,
    // no location is given.
    if (!archive.isEmpty())
        detail += english_format(QStringLiteral(" Compressed backup created at {path}."),
                                  {{QStringLiteral("path"), archive}});
    else if (!path.isEmpty())
        detail += english_format(QStringLiteral(" Backup written to {path}."), {{QStringLiteral("path"), path}});
    return {summary, detail + not_opened};
}

}  // namespace

std::pair<QString, QString> _counts_run_text(const Workflow &workflow, const WorkflowExecutionResult &result) {
    // Statistics that are not an object read as empty, so every count falls back to its default.
    const Json stats = result.stats.is_object() ? result.stats : Json::object();
    const bool limit = config_flag(stats, "limit_reached");
    // limit_text ends the last sentence of a detail, either as a bare full stop or as the limit
    // clause.
    const QString limit_text = limit ? QStringLiteral(" and the limit was reached.") : QStringLiteral(".");
    const QString &category = workflow.category;

    if (category == CATEGORY_SEND_FOLDER) return send_folder_run_text(stats, limit, limit_text);
    if (category == CATEGORY_RESPOND_EMAIL) return respond_run_text(stats, limit, limit_text);
    if (category == CATEGORY_SCHEDULE) return schedule_run_text(stats, limit, limit_text);
    if (category == CATEGORY_BACKUP_ARCHIVE)
        return backup_run_text(workflow, stats, limit, limit_text, result.status == QLatin1String("error"));
    // A category without a builder keeps the result's own texts, or "Workflow failed" with its
    // detail when the run ended in error.
    if (result.status == QLatin1String("error")) return {QStringLiteral("Workflow failed"), result.detail};
    return {result.summary, result.detail};
}

}  // namespace envelorix
