#include "envelorix/shell/app_presenters.h"

#include "envelorix/core/constants.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/core/utils.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include "envelorix/shell/presenter_helpers.h"

namespace envelorix {

using namespace presenter_detail;

// --- Stored run and event texts ------------------------------------------------------------

Json workflow_run_stats(const WorkflowRun &run) {
    if (run.stats_json.trimmed().isEmpty()) return Json::object();
    const Json value = parse_json_text(run.stats_json, Json::object());
    return value.is_object() ? value : Json::object();
}

qint64 sent_mail_count(const Json &stats) { return stat_count(stats, "sent") + stat_count(stats, "replied"); }

namespace {

bool stat_flag(const Json &stats, const char *key) {
    const auto it = stats.find(key);
    return it != stats.end() && it->is_boolean() && it->get<bool>();
}

QString stat_text(const Json &stats, const char *key) { return json_member_text(stats, key).trimmed(); }

QString count_text(qint64 value) { return QString::number(value); }

}  // namespace

QString category_label(const QString &category) {
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == category) return label;
    return category;
}

QString translated_category_label(const QString &category, const TranslateFn &translate) {
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == category) return tr_text(translate, QStringLiteral("workflow.category_") + value, label);
    return category_label(category);
}

QString translated_category_label_or_dash(const QString &category, const TranslateFn &translate) {
    const QString key = category.trimmed().toLower();
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == key) return tr_text(translate, QStringLiteral("workflow.category_") + value, label);
    return dash_if_empty(category);
}

namespace {

struct LabelRow {
    const char *value;
    const char *key;
    const char *english;
};

QString table_label(const LabelRow *rows, size_t count, const QString &value, const TranslateFn &translate) {
    const QString probe = value.trimmed().toLower();
    for (size_t i = 0; i < count; ++i)
        if (probe == QLatin1String(rows[i].value))
            return tr_text(translate, QLatin1String(rows[i].key), QLatin1String(rows[i].english));
    return dash_if_empty(value);
}

constexpr LabelRow kStatusLabels[] = {
    {"active", "history.status_active", "Active"},       {"resolved", "history.status_resolved", "Resolved"},
    {"success", "status.success", "Success"},            {"warning", "status.warning", "Warning"},
    {"error", "status.error", "Error"},                  {"idle", "status.idle", "Idle"},
    {"running", "status.running", "Running"},            {"deactivated", "status.deactivated", "Deactivated"},
    {"info", "status.info", "Info"},
};

constexpr LabelRow kEventTypeLabels[] = {
    {"email_send", "history.type_email_send", "Email send"},
    {"workflow_summary_report", "history.type_workflow_summary_report", "Workflow summary report"},
    {"workflow_error_report", "history.type_workflow_error_report", "Workflow error report"},
    {"workflow_file_error", "history.type_workflow_file_error", "Workflow file error"},
    {"workflow_recipients_refused", "history.type_workflow_recipients_refused", "Recipients refused"},
    {"workflow_message_error", "history.type_workflow_message_error", "Message not answered"},
    {"workflow_message_follow_up_failed", "history.type_workflow_message_follow_up_failed", "Follow-up failed"},
    {"workflow_file_possibly_sent", "history.type_workflow_file_possibly_sent", "File possibly sent"},
    {"workflow_message_possibly_answered", "history.type_workflow_message_possibly_answered", "Message possibly answered"},
    {"workflow_row_possibly_sent", "history.type_workflow_row_possibly_sent", "Row possibly sent"},
    {"workflow_row_left_out", "history.type_workflow_row_left_out", "Row may be left out"},
    {"workflow_file_skipped", "history.type_workflow_file_skipped", "File skipped"},
    {"workflow_folder_skipped", "history.type_workflow_folder_skipped", "Folder skipped"},
    {"workflow_files_not_moved", "history.type_workflow_files_not_moved", "Files not moved"},
    {"workflow_file_dated_ahead", "history.type_workflow_file_dated_ahead", "File dated ahead"},
    {"backup_messages_not_delivered", "history.type_backup_messages_not_delivered", "Messages not received"},
    {"workflow_rule_not_checked", "history.type_workflow_rule_not_checked", "Rule not checked"},
    {"backup_messages_renumbered", "history.type_backup_messages_renumbered", "Messages not found again"},
};

constexpr LabelRow kDeliveryStatusLabels[] = {
    {"sent", "history.delivery_status_sent", "sent"},       {"replied", "history.delivery_status_replied", "replied"},
    {"saved", "history.delivery_status_saved", "saved"},    {"moved", "history.delivery_status_moved", "moved"},
    {"skipped", "history.delivery_status_skipped", "skipped"}, {"failed", "history.delivery_status_failed", "failed"},
};

}  // namespace

QString translated_status_label(const QString &status, const TranslateFn &translate) {
    return table_label(kStatusLabels, std::size(kStatusLabels), status, translate);
}

QString translated_event_type_label(const QString &event_type, const TranslateFn &translate) {
    return table_label(kEventTypeLabels, std::size(kEventTypeLabels), event_type, translate);
}

QString translate_delivery_status(const QString &status, const TranslateFn &translate) {
    return table_label(kDeliveryStatusLabels, std::size(kDeliveryStatusLabels), status, translate);
}

QString translate_delivery_detail(const QString &detail, const TranslateFn &translate,
                                  const FormatTranslationFn &format_translation) {
    const QString note = detail.trimmed();
    const QString probe = note.toLower();
    static const LabelRow plain[] = {
        {"email sent successfully.", "send_folder.email_sent_successfully", "Email sent successfully."},
        {"reply sent successfully.", "respond.reply_sent_successfully", "Reply sent successfully."},
        {"scheduled email sent successfully.", "schedule_workflow.sent_successfully",
         "Scheduled email sent successfully."},
        {"no recipient email resolved.", "schedule_workflow.no_recipient_email_resolved",
         "No recipient email resolved."},
    };
    for (const LabelRow &row : plain)
        if (probe == QLatin1String(row.value)) return tr_text(translate, QLatin1String(row.key), QLatin1String(row.english));
    static const LabelRow actions[] = {
        {"forward completed successfully.", "respond.action_forward", "Forward"},
        {"send completed successfully.", "respond.action_send", "Send"},
        {"reply completed successfully.", "respond.action_reply", "Reply"},
    };
    for (const LabelRow &row : actions) {
        if (probe == QLatin1String(row.value)) {
            const QString action = tr_text(translate, QLatin1String(row.key), QLatin1String(row.english));
            return fmt_text(format_translation, QStringLiteral("respond.action_completed"),
                            QStringLiteral("{action} completed successfully."), {{QStringLiteral("action"), action}});
        }
    }
    return dash_if_empty(translate_stored_text(note, translate, format_translation));
}

QString translate_event_message(const QString &event_type, const QString &message, const QString &workflow_name,
                                const TranslateFn &translate, const FormatTranslationFn &format_translation) {
    if (event_type.trimmed().toLower() == QLatin1String("email_send")) {
        static const QString prefix = QStringLiteral("Sent email for workflow ");
        QString name = workflow_name.trimmed();
        if (name.isEmpty() && message.startsWith(prefix)) name = message.mid(prefix.size()).trimmed();
        return fmt_text(format_translation, QStringLiteral("history.event_email_send"),
                        QStringLiteral("Sent email for workflow {workflow_name}"),
                        {{QStringLiteral("workflow_name"), dash_if_empty(name)}});
    }
    return dash_if_empty(translate_stored_text(message.trimmed(), translate, format_translation));
}

QString translate_event_details(const QString &, const QString &details, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation) {
    const QString text = details.trimmed();
    if (text.isEmpty()) return QStringLiteral("-");
    if (!text.contains(QLatin1Char('\n'))) return translate_incident_report_detail(text, translate, format_translation);
    // Details that list messages one a line ("INBOX UID 3: <reason>"): each line's stored text
    // is shown in the interface language, whatever names the message before it.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) line = translate_stored_line(line, translate, format_translation);
    return lines.join(QLatin1Char('\n'));
}

QString translate_incident_report_detail(const QString &note, const TranslateFn &translate,
                                         const FormatTranslationFn &format_translation) {
    const QString text = note.trimmed();
    if (text.isEmpty()) return QStringLiteral("-");
    static const QRegularExpression stamp(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));
    static const QString separator = QStringLiteral(" | ");
    QString prefix;
    QString rest = text;
    if (const qsizetype at = text.indexOf(separator); at >= 0) {
        const QString before = text.left(at).trimmed();
        if (stamp.match(before).hasMatch()) {
            prefix = before + separator;
            rest = text.mid(at + separator.size()).trimmed();
        }
    }
    static const QString sent_prefix = QStringLiteral("Sent workflow error report to ");
    QString result = rest;
    if (rest == QLatin1String("No usable SMTP account is configured for workflow error reports.")) {
        result = tr_text(translate, QStringLiteral("report.error_report_smtp_missing"), rest);
    } else if (rest == QLatin1String("Workflow error reports are disabled for this workflow.")) {
        result = tr_text(translate, QStringLiteral("report.workflow_error_reports_disabled"), rest);
    } else if (rest.startsWith(sent_prefix) && rest.endsWith(QLatin1Char('.')) &&
               rest.size() > sent_prefix.size()) {
        const QString recipient = rest.mid(sent_prefix.size(), rest.size() - sent_prefix.size() - 1).trimmed();
        result = fmt_text(format_translation, QStringLiteral("report.workflow_error_sent"),
                          QStringLiteral("Sent workflow error report to {recipient}."),
                          {{QStringLiteral("recipient"), recipient}});
    } else {
        result = translate_stored_text(rest, translate, format_translation);
    }
    return prefix + result;
}

namespace {

struct SummaryRow {
    // Anchored regular expression; the singular is accepted beside the plural the engine
    // stores, so a text written in either form is recognised.
    const char *pattern;
    const char *key;
    const char *english;
    std::vector<const char *> names;  // placeholder of each captured group
};

const std::vector<SummaryRow> &summary_row_texts() {
    static const std::vector<SummaryRow> rows = {
        {"Sent ([0-9]+) scheduled emails?, ([0-9]+) failed", "schedule_workflow.summary_sent_failed",
         "Sent {sent} scheduled emails, {failed} failed", {"sent", "failed"}},
        {"Sent ([0-9]+) scheduled emails?", "schedule_workflow.summary_sent", "Sent {sent} scheduled emails", {"sent"}},
        {"Scheduled run skipped all recipients", "schedule_workflow.summary_skipped_all",
         "Scheduled run skipped all recipients", {}},
        {"Scheduled run found no recipients to send", "schedule_workflow.summary_found_none",
         "Scheduled run found no recipients to send", {}},
        {"Matched ([0-9]+) emails?", "respond.summary_matched", "Matched {matched} emails", {"matched"}},
        {"Checked mailbox, matching mail was already handled", "respond.summary_already_handled",
         "Checked mailbox, matching mail was already handled", {}},
        {"Checked mailbox, no response sent", "respond.summary_no_response_sent", "Checked mailbox, no response sent",
         {}},
        {"Sent ([0-9]+) emails?, ([0-9]+) file errors?", "send_folder.summary_sent_with_errors",
         "Sent {sent} emails, {errors} file errors", {"sent", "errors"}},
        {"Sent ([0-9]+) emails?", "send_folder.summary_sent", "Sent {sent} emails", {"sent"}},
        {"Checked, nothing new to send", "send_folder.summary_nothing_new", "Checked, nothing new to send", {}},
        {"Checked, waiting for files to finish copying", "send_folder.summary_waiting_for_stability",
         "Checked, waiting for files to finish copying", {}},
        {"Checked, no email was sent", "send_folder.summary_no_email_sent", "Checked, no email was sent", {}},
        {"Checked, no matching files found", "send_folder.summary_no_matching_files",
         "Checked, no matching files found", {}},
        {"Mailbox archive finished", "backup_workflow.summary_archive_finished", "Mailbox archive finished", {}},
        {"Checked mailbox archive sources, nothing moved", "backup_workflow.summary_nothing_moved",
         "Checked mailbox archive sources, nothing moved", {}},
        {"Mailbox backup finished", "backup_workflow.summary_backup_finished", "Mailbox backup finished", {}},
        {"Checked mailbox backup sources, nothing copied", "backup_workflow.summary_nothing_copied",
         "Checked mailbox backup sources, nothing copied", {}},
    };
    return rows;
}

struct CompiledSummaryRow {
    SummaryRow row;
    QRegularExpression expression;
};

// Each pattern is compiled once, on its first use: the history and the dashboard translate
// every row's summary on each refresh.
const std::vector<CompiledSummaryRow> &summary_rows() {
    static const std::vector<CompiledSummaryRow> compiled = [] {
        std::vector<CompiledSummaryRow> result;
        for (const SummaryRow &row : summary_row_texts()) {
            result.push_back({row, QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(row.pattern)))});
        }
        return result;
    }();
    return compiled;
}

const QString &limit_ending() {
    static const QString ending = QStringLiteral(" (run limit reached)");
    return ending;
}

QString limit_suffix(const TranslateFn &translate) {
    return tr_text(translate, QStringLiteral("common.limit_reached_suffix"), limit_ending());
}

QString stopped_suffix(const TranslateFn &translate) {
    return tr_text(translate, QStringLiteral("common.run_stopped_suffix"), RUN_STOPPED_SUFFIX);
}

QString cut_short_suffix(const TranslateFn &translate) {
    return tr_text(translate, QStringLiteral("common.run_cut_short_suffix"), RUN_CUT_SHORT_SUFFIX);
}

// Cuts an ending that counts something (refused recipients, unanswered messages) off a stored
// summary; gives the count, 0 for none.
qint64 cut_count_ending(QString &text, const QRegularExpression &ending) {
    const QRegularExpressionMatch match = ending.match(text);
    if (!match.hasMatch()) return 0;
    text.truncate(match.capturedStart());
    return match.captured(1).toLongLong();
}

QString summary_text(const FormatTranslationFn &format_translation, const char *key, const char *english,
                     const FormatArgs &values = {}) {
    return fmt_text(format_translation, QLatin1String(key), QLatin1String(english), values);
}

}  // namespace

std::optional<QString> _translate_canonical_workflow_run_summary(const QString &summary, const QString &category,
                                                                 const TranslateFn &translate,
                                                                 const FormatTranslationFn &format_translation) {
    QString text = summary.trimmed();
    if (text.isEmpty()) return std::nullopt;
    // A failed run stores its error after this prefix; the error itself stays as written.
    static const QString failed_prefix = QStringLiteral("Workflow failed | ");
    if (text.startsWith(failed_prefix))
        return translate_stored_text(text, translate, format_translation);
    // A run that failed part-way stores what it did before the error in front of it.
    if (const qsizetype at = text.indexOf(QStringLiteral(" | ") + failed_prefix); at > 0) {
        const QString done = text.left(at);
        return _translate_canonical_workflow_run_summary(done, category, translate, format_translation).value_or(done) +
               QStringLiteral(" | ") + translate_stored_text(text.mid(at + 3), translate, format_translation);
    }
    const bool cut_short = text.endsWith(RUN_CUT_SHORT_SUFFIX);
    if (cut_short) text.chop(RUN_CUT_SHORT_SUFFIX.size());
    const bool stopped = text.endsWith(RUN_STOPPED_SUFFIX);
    if (stopped) text.chop(RUN_STOPPED_SUFFIX.size());
    bool limited = false;
    if (text.endsWith(limit_ending())) {
        text.chop(limit_ending().size());
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        limited = true;
    }
    static const QRegularExpression unanswered_text(QStringLiteral(", ([0-9]+) messages? could not be answered$"));
    static const QRegularExpression refused_text(QStringLiteral(", ([0-9]+) recipients? refused by the server$"));
    const qint64 unanswered = cut_count_ending(text, unanswered_text);
    const qint64 refused = cut_count_ending(text, refused_text);
    for (const auto &[row, expression] : summary_rows()) {
        const QRegularExpressionMatch match = expression.match(text);
        if (!match.hasMatch()) continue;
        FormatArgs values;
        for (size_t i = 0; i < row.names.size(); ++i)
            values[QLatin1String(row.names[i])] = digits_without_leading_zeros(match.captured(int(i) + 1));
        QString result = values.empty() ? tr_text(translate, QLatin1String(row.key), QLatin1String(row.english))
                                        : fmt_text(format_translation, QLatin1String(row.key),
                                                   QLatin1String(row.english), values);
        result += refused_recipients_ending(refused, format_translation);
        result += unanswered_ending(unanswered, format_translation);
        if (limited) result += limit_suffix(translate);
        if (stopped) result += stopped_suffix(translate);
        if (cut_short) result += cut_short_suffix(translate);
        return result;
    }
    return std::nullopt;
}

namespace {

QString summary_of_counts(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                          const FormatTranslationFn &format_translation) {
    const QString category = run.category.trimmed().toLower();
    const QString status = run.status.trimmed().toLower();
    const QString stored = run.summary.trimmed();
    const Json &s = stats.is_object() ? stats : empty_object();
    const bool limit = stat_flag(s, "limit_reached");
    const QString suffix = limit_suffix(translate);
    auto n = [&](const char *key) { return stat_count(s, key); };
    const QString refused = refused_recipients_ending(n(REFUSED_RECIPIENTS_KEY), format_translation);
    if (category == CATEGORY_SEND_FOLDER) {
        QString text;
        if (n("error_files") > 0 || n("parked_errors") > 0)
            text = summary_text(format_translation, "send_folder.summary_sent_with_errors",
                                "Sent {sent} emails, {errors} file errors",
                                {{QStringLiteral("sent"), count_text(n("sent"))},
                                 {QStringLiteral("errors"), count_text(n("error_files"))}});
        else if (n("sent") > 0)
            text = summary_text(format_translation, "send_folder.summary_sent", "Sent {sent} emails",
                                {{QStringLiteral("sent"), count_text(n("sent"))}});
        else if (n("already_processed") > 0)
            text = tr_text(translate, QStringLiteral("send_folder.summary_nothing_new"),
                           QStringLiteral("Checked, nothing new to send"));
        else if (n("waiting_for_stability") > 0)
            text = tr_text(translate, QStringLiteral("send_folder.summary_waiting_for_stability"),
                           QStringLiteral("Checked, waiting for files to finish copying"));
        else if (n("skipped") > 0)
            text = tr_text(translate, QStringLiteral("send_folder.summary_no_email_sent"),
                           QStringLiteral("Checked, no email was sent"));
        else
            text = tr_text(translate, QStringLiteral("send_folder.summary_no_matching_files"),
                           QStringLiteral("Checked, no matching files found"));
        text += refused;
        if (limit && n("sent") > 0) text += suffix;
        return text;
    }
    if (category == CATEGORY_RESPOND_EMAIL) {
        const qint64 responded = n("replied") != 0 ? n("replied") : n("sent");
        const QString unanswered = unanswered_ending(n(UNANSWERED_MESSAGES_KEY), format_translation);
        QString text;
        if (responded > 0)
            text = summary_text(format_translation, "respond.summary_matched", "Matched {matched} emails",
                                {{QStringLiteral("matched"), count_text(n("matched"))}}) +
                   refused + unanswered;
        else if (n("already_processed") > 0 && unanswered.isEmpty())
            text = tr_text(translate, QStringLiteral("respond.summary_already_handled"),
                           QStringLiteral("Checked mailbox, matching mail was already handled"));
        else
            text = tr_text(translate, QStringLiteral("respond.summary_no_response_sent"),
                           QStringLiteral("Checked mailbox, no response sent")) +
                   unanswered;
        if (limit && responded > 0) text += suffix;
        return text;
    }
    if (category == CATEGORY_SCHEDULE) {
        QString text;
        if (n("failed") > 0)
            text = summary_text(format_translation, "schedule_workflow.summary_sent_failed",
                                "Sent {sent} scheduled emails, {failed} failed",
                                {{QStringLiteral("sent"), count_text(n("sent"))},
                                 {QStringLiteral("failed"), count_text(n("failed"))}});
        else if (n("sent") > 0)
            text = summary_text(format_translation, "schedule_workflow.summary_sent", "Sent {sent} scheduled emails",
                                {{QStringLiteral("sent"), count_text(n("sent"))}});
        else if (n("skipped") > 0)
            text = tr_text(translate, QStringLiteral("schedule_workflow.summary_skipped_all"),
                           QStringLiteral("Scheduled run skipped all recipients"));
        else
            text = tr_text(translate, QStringLiteral("schedule_workflow.summary_found_none"),
                           QStringLiteral("Scheduled run found no recipients to send"));
        text += refused;
        if (limit) text += suffix;
        return text;
    }
    if (category == CATEGORY_BACKUP_ARCHIVE) {
        QString text;
        if (s.contains("target_folder")) {
            text = n("moved_messages") > 0
                       ? tr_text(translate, QStringLiteral("backup_workflow.summary_archive_finished"),
                                 QStringLiteral("Mailbox archive finished"))
                       : tr_text(translate, QStringLiteral("backup_workflow.summary_nothing_moved"),
                                 QStringLiteral("Checked mailbox archive sources, nothing moved"));
        } else {
            text = n("saved_messages") > 0
                       ? tr_text(translate, QStringLiteral("backup_workflow.summary_backup_finished"),
                                 QStringLiteral("Mailbox backup finished"))
                       : tr_text(translate, QStringLiteral("backup_workflow.summary_nothing_copied"),
                                 QStringLiteral("Checked mailbox backup sources, nothing copied"));
        }
        if (limit && status == QLatin1String("success")) text += suffix;
        return text;
    }
    return dash_if_empty(translate_stored_text(stored, translate, format_translation));
}

bool run_was_stopped(const Json &stats) { return stats.is_object() && stat_flag(stats, RUN_STOPPED_KEY); }
bool run_was_cut_short(const Json &stats) { return stats.is_object() && stat_flag(stats, RUN_CUT_SHORT_KEY); }

// What a failed backup stores as its detail: the kind of run and how far it got, which its
// counts do not tell when it failed before it began.
const QStringList kFailedBackupDetailKeys = {
    QStringLiteral("backup_workflow.detail_incremental_backup_failed"),
    QStringLiteral("backup_workflow.detail_full_backup_failed"),
    QStringLiteral("backup_workflow.detail_archive_move_failed"),
};

QString overview_of_counts(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                           const FormatTranslationFn &format_translation);

}  // namespace

QString translate_workflow_run_summary(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                                       const FormatTranslationFn &format_translation) {
    if (auto canonical = _translate_canonical_workflow_run_summary(run.summary, run.category.trimmed().toLower(),
                                                                   translate, format_translation))
        return *canonical;
    QString text = summary_of_counts(run, stats, translate, format_translation);
    if (run_was_stopped(stats)) text += stopped_suffix(translate);
    if (run_was_cut_short(stats)) text += cut_short_suffix(translate);
    return text;
}

QString translate_workflow_run_overview(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                                        const FormatTranslationFn &format_translation) {
    QString text = overview_of_counts(run, stats, translate, format_translation);
    if (run_was_stopped(stats))
        text += tr_text(translate, QStringLiteral("common.run_stopped_sentence"), RUN_STOPPED_SENTENCE);
    if (run_was_cut_short(stats))
        text += tr_text(translate, QStringLiteral("common.run_cut_short_sentence"), RUN_CUT_SHORT_SENTENCE);
    return text;
}

namespace {

// What every overview reads from a run's counts: a count as text, a cap shown as 100 where the run stored none,
// and the ending that says whether the run stopped at its limit.
struct OverviewCounts {
    const Json &s;
    QString limit_text;
    QString limit_key = QStringLiteral("limit_text");

    qint64 n(const char *key) const { return stat_count(s, key); }
    QString c(const char *key) const { return count_text(n(key)); }
    QString cap(const char *key) const { return count_text(n(key) != 0 ? n(key) : 100); }
};

QString send_folder_overview(const OverviewCounts &k, const FormatTranslationFn &format_translation) {
    return summary_text(
        format_translation, "send_folder.detail_summary",
        "Matched {matched} files. Sent {sent} emails. {skipped} were skipped without sending. "
        "{already_processed} were already sent before. {waiting_for_stability} are still changing. "
        "{error_files} hit processing errors. {parked_errors} reached the retry limit and were moved to the "
        "error folder. {retry_skipped} were skipped after earlier failures. Max emails per run was "
        "{max_emails_per_run}{limit_text}",
        {{QStringLiteral("matched"), k.c("matched")},
         {QStringLiteral("sent"), k.c("sent")},
         {QStringLiteral("skipped"), k.c("skipped")},
         {QStringLiteral("already_processed"), k.c("already_processed")},
         {QStringLiteral("waiting_for_stability"), k.c("waiting_for_stability")},
         {QStringLiteral("error_files"), k.c("error_files")},
         {QStringLiteral("parked_errors"), k.c("parked_errors")},
         {QStringLiteral("retry_skipped"), k.c("retry_skipped")},
         {QStringLiteral("max_emails_per_run"), k.cap("max_emails_per_run")},
         {k.limit_key, k.limit_text}});
}

QString respond_overview(const OverviewCounts &k, const FormatTranslationFn &format_translation) {
    return summary_text(format_translation, "respond.detail_summary",
                        "Matched {matched} emails. Sent {replied} replies and {sent} separate outgoing emails. "
                        "Skipped {already_processed} messages that were already handled earlier. Max emails per "
                        "run was {max_emails_per_run}{limit_text}",
                        {{QStringLiteral("matched"), k.c("matched")},
                         {QStringLiteral("replied"), k.c("replied")},
                         {QStringLiteral("sent"), k.c("sent")},
                         {QStringLiteral("already_processed"), k.c("already_processed")},
                         {QStringLiteral("max_emails_per_run"), k.cap("max_emails_per_run")},
                         {k.limit_key, k.limit_text}}) +
           respond_detail_endings(k.s, format_translation);
}

// The recipients a scheduled run skipped (by reference) and those that failed ("reference: detail").
struct ScheduleDeliveryLists {
    QStringList skipped_refs;
    QStringList failures;
};

ScheduleDeliveryLists schedule_delivery_lists(const Json &s) {
    ScheduleDeliveryLists lists;
    const auto it = s.find("delivery_details");
    if (it == s.end() || !it->is_array()) return lists;
    for (const Json &entry : *it) {
        if (!entry.is_object()) continue;
        const QString entry_status = json_member_text(entry, "status").trimmed().toLower();
        const QString reference = json_member_text(entry, "reference").trimmed();
        if (entry_status == QLatin1String("skipped")) {
            lists.skipped_refs << reference;
        } else if (entry_status == QLatin1String("failed")) {
            QString failure = reference + QStringLiteral(": ") + json_member_text(entry, "detail").trimmed();
            auto strippable = [](QChar ch) { return ch == QLatin1Char(':') || ch == QLatin1Char(' '); };
            while (!failure.isEmpty() && strippable(failure.front())) failure.remove(0, 1);
            while (!failure.isEmpty() && strippable(failure.back())) failure.chop(1);
            lists.failures << failure;
        }
    }
    return lists;
}

QString schedule_overview(const OverviewCounts &k, const FormatTranslationFn &format_translation) {
    const ScheduleDeliveryLists lists = schedule_delivery_lists(k.s);
    auto count_sentence = [&](const char *key, const char *english, const QString &count,
                              const FormatArgs &extra = {}) {
        FormatArgs values = extra;
        values[QStringLiteral("count")] = count;
        return summary_text(format_translation, key, english, values);
    };
    QStringList sentences;
    sentences << count_sentence("schedule_workflow.detail_prepared_deliveries",
                                "Prepared {count} scheduled recipient deliveries.", k.c("recipients_total"))
              << count_sentence("schedule_workflow.detail_sent_emails", "Sent {count} emails.", k.c("sent"))
              << count_sentence("schedule_workflow.detail_skipped_recipients", "Skipped {count} recipients.",
                                k.c("skipped"))
              << count_sentence("schedule_workflow.detail_failed_recipients", "Failed {count} recipients.",
                                k.c("failed"))
              << count_sentence("schedule_workflow.detail_max_emails", "Max emails per run was {count}{limit_text}",
                                k.cap("max_emails_per_run"), {{k.limit_key, k.limit_text}});
    if (!lists.skipped_refs.isEmpty())
        sentences << summary_text(format_translation, "schedule_workflow.detail_skipped_list", "Skipped: {value}",
                                  {{QStringLiteral("value"), lists.skipped_refs.join(QStringLiteral(" | "))}});
    if (!lists.failures.isEmpty())
        sentences << summary_text(format_translation, "schedule_workflow.detail_failed_list", "Failed: {value}",
                                  {{QStringLiteral("value"), lists.failures.join(QStringLiteral(" | "))}});
    return sentences.join(QLatin1Char(' '));
}

// Folders the server would not open, named after what the run did.
QString folders_not_opened_ending(const Json &s, const FormatTranslationFn &format_translation) {
    const auto it = s.find("folders_not_opened");
    if (it == s.end() || !it->is_array() || it->empty()) return {};
    QStringList folders;
    for (const Json &entry : *it)
        if (entry.is_object()) folders << stat_text(entry, "folder");
    return summary_text(format_translation, "backup_workflow.detail_folders_not_opened",
                        " Folders that could not be opened: {folders}.",
                        {{QStringLiteral("folders"), folders.join(QStringLiteral(", "))}});
}

QString archive_overview(const OverviewCounts &k, const FormatTranslationFn &format_translation) {
    QString text = summary_text(
        format_translation, "backup_workflow.detail_archive_move",
        "Matched {matched} messages and moved {moved} messages into {target}. Max messages per run was "
        "{max_messages}{limit_text}",
        {{QStringLiteral("matched"), k.c("matched_messages")},
         {QStringLiteral("moved"), k.c("moved_messages")},
         {QStringLiteral("target"), stat_text(k.s, "target_folder")},
         {QStringLiteral("max_messages"), k.cap("max_messages_per_run")},
         {k.limit_key, k.limit_text}});
    if (k.n("skipped_folders") > 0)
        text += summary_text(format_translation, "backup_workflow.detail_skipped_source_folders",
                             " Skipped {count} source folders because they already matched the archive "
                             "target.",
                             {{QStringLiteral("count"), k.c("skipped_folders")}});
    return text;
}

QString local_backup_overview(const OverviewCounts &k, const FormatTranslationFn &format_translation) {
    const qint64 max_messages = k.n("max_messages_per_run");
    QString mode = stat_text(k.s, "local_backup_mode").toLower();
    if (mode.isEmpty()) mode = QStringLiteral("full");
    const FormatArgs counts = {{QStringLiteral("folders"), k.c("folders")},
                               {QStringLiteral("matched"), k.c("matched_messages")},
                               {QStringLiteral("saved"), k.c("saved_messages")}};
    QString text;
    if (mode == QLatin1String("full") || max_messages == 0) {
        text = summary_text(format_translation, "backup_workflow.detail_full_backup",
                            "Processed {folders} source folders, matched {matched} messages, and saved {saved} "
                            "messages. Full local backup processed all matching messages.",
                            counts);
    } else {
        FormatArgs values = counts;
        values[QStringLiteral("max_messages")] = count_text(max_messages);
        values[k.limit_key] = k.limit_text;
        text = summary_text(format_translation, "backup_workflow.detail_incremental_backup",
                            "Processed {folders} source folders, matched {matched} messages, and saved {saved} "
                            "messages. Max messages per run was {max_messages}{limit_text}",
                            values);
    }
    if (const QString archive = stat_text(k.s, "archive"); !archive.isEmpty())
        text += summary_text(format_translation, "backup_workflow.detail_compressed_path",
                             " Compressed backup created at {path}.", {{QStringLiteral("path"), archive}});
    else if (const QString path = stat_text(k.s, "path"); !path.isEmpty())
        text += summary_text(format_translation, "backup_workflow.detail_backup_path", " Backup written to {path}.",
                             {{QStringLiteral("path"), path}});
    return text;
}

QString overview_of_counts(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                           const FormatTranslationFn &format_translation) {
    const QString category = run.category.trimmed().toLower();
    const Json &s = stats.is_object() ? stats : empty_object();
    const OverviewCounts k{s, stat_flag(s, "limit_reached")
                                  ? tr_text(translate, QStringLiteral("common.limit_reached_sentence"),
                                            QStringLiteral(" and the limit was reached."))
                                  : QStringLiteral(".")};
    if (category == CATEGORY_SEND_FOLDER) return send_folder_overview(k, format_translation);
    if (category == CATEGORY_RESPOND_EMAIL) return respond_overview(k, format_translation);
    if (category == CATEGORY_SCHEDULE) return schedule_overview(k, format_translation);
    if (category == CATEGORY_BACKUP_ARCHIVE) {
        if (run.status.trimmed().toLower() == QLatin1String("error"))
            if (auto failed = translate_stored_text_of(run.detail, kFailedBackupDetailKeys, format_translation))
                return *failed;
        const QString not_opened = folders_not_opened_ending(s, format_translation);
        if (s.contains("target_folder")) return archive_overview(k, format_translation) + not_opened;
        return local_backup_overview(k, format_translation) + not_opened;
    }
    return dash_if_empty(translate_stored_text(run.detail.trimmed(), translate, format_translation));
}

}  // namespace

}  // namespace envelorix
