#include "envelorix/lang/stored_texts.h"

#include <QRegularExpression>
#include <QStringList>

#include <optional>
#include <vector>

namespace envelorix {

namespace {

QString tr_text(const TranslateFn &translate, const QString &key, const QString &fallback) {
    return translate ? translate(key, fallback) : fallback;
}

QString fmt_text(const FormatTranslationFn &format_translation, const QString &key, const QString &fallback,
                 const FormatArgs &values) {
    return format_translation ? format_translation(key, fallback, values) : format_text(fallback, values);
}

}  // namespace

namespace {

// Keys whose English texts the engine and the mail service store as they are (event
// messages and details, incident summaries and errors, failed deliveries). A stored text
// that reads as one of them, its placeholders standing for any text, shows in the current
// language; the first key that matches wins, so more specific texts come first.
constexpr const char *kStoredTextKeys[] = {
    "backup_workflow.detail_incremental_backup_failed",
    "backup_workflow.detail_full_backup_failed",
    "backup_workflow.detail_archive_move_failed",
    "send_folder.files_cannot_be_moved",
    "send_folder.files_cannot_be_moved_only",
    "report.workflow_failed_with_detail",
    "report.workflow_failed",
    "engine.workflow_error_report_sent",
    "engine.workflow_error_report_not_sent",
    "engine.workflow_error_report_failed",
    "engine.error_report_sent",
    "engine.error_report_not_sent",
    "engine.error_report_failed",
    "engine.error_report_kept",
    "engine.error_report_possibly_sent",
    "engine.error_report_dropped",
    "engine.summary_report_failed",
    "engine.recipients_refused",
    "engine.message_not_answered",
    "engine.message_follow_up_failed",
    "engine.rule_not_checked",
    "engine.automation_check_failed",
    "engine.automatic_run_failed",
    "engine.run_now_failed",
    "engine.automation_pass_failed",
    "engine.last_run_in_future",
    "engine.folder_not_found",
    "engine.file_not_found",
    "engine.folder_cannot_be_read",
    "engine.invalid_regular_expression",
    "engine.pattern_not_checked",
    "engine.unsupported_category",
    "engine.copy_failed",
    "engine.move_failed",
    "engine.remove_after_copy_failed",
    "engine.folder_not_readable",
    "engine.folder_not_readable_detail",
    "engine.file_dated_ahead",
    "engine.file_dated_ahead_detail",
    "engine.file_filter_not_checked",
    "engine.file_filter_not_checked_detail",
    "engine.folder_create_failed",
    "engine.not_a_folder",
    "engine.rule_not_regular_expression",
    "engine.setting_not_whole_number",
    "engine.unknown_error",
    "engine.connect_failed",
    "engine.connect_timed_out",
    "engine.tls_handshake_failed",
    "engine.starttls_handshake_failed",
    "engine.backup_messages_not_delivered",
    "engine.rules_not_checked",
    "engine.rules_never_checked_saved",
    "engine.rules_never_checked_left",
    "engine.backup_messages_renumbered",
    "engine.follow_up_dropped",
    "engine.connection_closed_by_server",
    "engine.connection_closed",
    "engine.mailbox_folder_not_found",
    "engine.message_has_no_recipient",
    "engine.recipient_not_plain_address",
    "engine.could_not_read",
    "report.error_report_smtp_missing",
    "report.workflow_error_reports_disabled",
    "report.workflow_error_sent",
    "report.summary_smtp_missing",
    "report.summary_recipients_missing",
    "workflow.default_sender_required_runtime",
    "workflow.imap_required_runtime",
    "workflow.smtp_required_runtime",
    "workflow.run_now_already_running",
    "workflow.address_book_lookup_ambiguous",
    "workflow.runtime.address_book_required_for_mode",
    "workflow.runtime.invalid_recipient_address",
    "workflow.runtime.recipients_refused",
    "workflow.runtime.respond_rule_placeholder_required",
    "workflow.runtime.send_folder_filename_lookup_required",
    "workflow.runtime.send_folder_lookup_no_match",
    "workflow.runtime.send_folder_lookup_selector_missing",
    "backup_workflow.archive_target_required_runtime",
    "backup_workflow.imap_required_runtime",
    "backup_workflow.target_path_required_runtime",
    "backup_workflow.target_folder_failed",
    "backup_workflow.backup_folder_failed",
    "backup_workflow.message_file_failed",
    "backup_workflow.zip_failed",
    "backup_workflow.sync_target_failed",
    "backup_workflow.replace_earlier_failed",
    "backup_workflow.place_failed",
    "backup_workflow.folder_create_failed",
    "backup_workflow.message_write_failed",
    "backup_workflow.replace_failed",
    "backup_workflow.run_folder_is_link",
    "backup_workflow.run_stopped",
    "backup_workflow.sync_failed",
    "backup_workflow.zip_write_failed",
    "backup_workflow.no_source_folders_selected",
    "respond.address_book_lookup_ambiguous",
    "respond.no_recipient_resolved",
    "respond.reply_sender_missing",
    "respond.template_required_for_action",
    "schedule_workflow.no_recipients",
    "send_folder.no_recipient_resolved",
    "mail_service.smtp_auth_failed_account",
    "mail_service.imap_auth_failed_account",
    "mail_service.smtp_auth_failed",
    "mail_service.imap_auth_failed",
    "mail_service.folder_not_found_or_writable",
    "mail_service.message_mark_read_failed",
    "mail_service.message_expunge_failed",
    "mail_service.message_remove_after_copy_failed",
    "mail_service.message_unreadable",
    "mail_service.limit_parts",
    "mail_service.limit_nesting",
    "mail_service.limit_attached_messages",
    "mail_service.limit_header_fields",
    "mail_service.limit_encoded_words",
    "mail_service.limit_parameters",
    "mail_service.limit_reader",
    "mail_service.not_enough_memory",
    "backup_workflow.folder_not_selected",
    "engine.file_failed",
    "engine.file_name_not_utf8",
    "engine.mail_possibly_sent",
    "engine.possibly_sent_detail",
    "engine.possibly_sent_file_unchanged",
    "engine.possibly_sent_file_moved",
    "engine.rule_over_budget_sender",
    "engine.rule_over_budget_subject",
    "engine.rule_over_budget_body",
    "mail_service.sent_unconfirmed",
    "mail_service.folder_not_selected",
    "mail_service.limit_delimiter_line",
    "mail_service.limit_delimiter_in_header",
    "mail_service.limit_header_line",
    "respond.attempt_tried_again",
    "respond.attempt_passed_over",
    "respond.follow_up_tried_again",
    "respond.follow_up_waits",
    "respond.follow_up_renumbered",
    "settings.auto_start_folder_failed",
    "settings.auto_start_write_failed",
    "settings.auto_start_remove_failed",
    "settings.auto_start_control_characters",
    // Texts that start with a name match almost any line: last.
    "respond.message_identity",
    "respond.message_not_answered_detail",
};

struct StoredTextPattern {
    QString key;
    QString english;
    QRegularExpression expression;
    QStringList names;  // the placeholder of each captured group
};

// The English text as a whole-text pattern: a placeholder stands for any text, a plural
// choice for any of its forms, so texts stored before the choice was there still match.
StoredTextPattern stored_text_pattern(const QString &key, const QString &english) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z0-9_]+)((?:\\|[^{}|]*)*)\\}"));
    QString pattern;
    QStringList names;
    qsizetype at = 0;
    for (auto it = placeholder.globalMatch(english); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        pattern += QRegularExpression::escape(english.mid(at, match.capturedStart() - at));
        if (match.captured(2).isEmpty()) {
            pattern += QStringLiteral("(.*?)");
            names << match.captured(1);
        } else {
            QStringList forms = match.captured(2).mid(1).split(QLatin1Char('|'));
            for (QString &form : forms) form = QRegularExpression::escape(form);
            pattern += QStringLiteral("(?:") + forms.join(QLatin1Char('|')) + QLatin1Char(')');
        }
        at = match.capturedEnd();
    }
    pattern += QRegularExpression::escape(english.mid(at));
    return {key, english,
            QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                               QRegularExpression::DotMatchesEverythingOption),
            names};
}

const std::vector<StoredTextPattern> &stored_text_patterns() {
    static const std::vector<StoredTextPattern> patterns = [] {
        const TranslateFn english = english_translate();
        std::vector<StoredTextPattern> result;
        for (const char *key : kStoredTextKeys) {
            const QString text = english(QLatin1String(key), QString());
            if (!text.isEmpty()) result.push_back(stored_text_pattern(QLatin1String(key), text));
        }
        return result;
    }();
    return patterns;
}

// The text in the current language when it is a stored text, else nothing. With `split`, also
// when it is several stored texts one after the other.
std::optional<QString> stored_text_at(const QString &text, const TranslateFn &translate,
                                      const FormatTranslationFn &format_translation, int depth, bool split = true) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    for (const StoredTextPattern &row : stored_text_patterns()) {
        const QRegularExpressionMatch match = row.expression.match(trimmed);
        if (!match.hasMatch()) continue;
        if (row.names.isEmpty()) return tr_text(translate, row.key, row.english);
        FormatArgs values;
        for (qsizetype i = 0; i < row.names.size(); ++i) {
            QString value = match.captured(int(i) + 1);
            // An error or detail inside a stored text is itself often a stored text.
            const QString &name = row.names.at(i);
            if (depth < 2 && (name == QLatin1String("error") || name == QLatin1String("detail")))
                value = stored_text_at(value, translate, format_translation, depth + 1).value_or(value);
            values[name] = value;
        }
        return fmt_text(format_translation, row.key, row.english, values);
    }
    // Stored texts one after the other, each a sentence or more (an error, then what became of
    // the item): each in the current language, when every one of them is known. The first is
    // one stored text, the rest is looked at the same way, so the cost grows with the sentences.
    if (split && depth < 4) {
        static const QString end = QStringLiteral(". ");
        for (qsizetype at = trimmed.indexOf(end); at > 0; at = trimmed.indexOf(end, at + 1)) {
            const auto head = stored_text_at(trimmed.left(at + 1), translate, format_translation, depth + 1, false);
            if (!head) continue;
            if (const auto tail = stored_text_at(trimmed.mid(at + 2), translate, format_translation, depth + 1))
                return *head + QLatin1Char(' ') + *tail;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> translate_stored_text_of(const QString &text, const QStringList &keys,
                                                const FormatTranslationFn &format_translation) {
    const QString trimmed = text.trimmed();
    for (const StoredTextPattern &row : stored_text_patterns()) {
        if (!keys.contains(row.key)) continue;
        const QRegularExpressionMatch match = row.expression.match(trimmed);
        if (!match.hasMatch()) continue;
        FormatArgs values;
        for (qsizetype i = 0; i < row.names.size(); ++i) values[row.names.at(i)] = match.captured(int(i) + 1);
        return fmt_text(format_translation, row.key, row.english, values);
    }
    return std::nullopt;
}

QString translate_stored_text(const QString &text, const TranslateFn &translate,
                              const FormatTranslationFn &format_translation) {
    if (!translate && !format_translation) return text;
    return stored_text_at(text, translate, format_translation, 0).value_or(text);
}

QString translate_stored_line(const QString &line, const TranslateFn &translate,
                              const FormatTranslationFn &format_translation) {
    if (!translate && !format_translation) return line;
    if (const auto whole = stored_text_at(line, translate, format_translation, 0)) return *whole;
    static const QString separator = QStringLiteral(": ");
    for (qsizetype at = line.indexOf(separator); at >= 0; at = line.indexOf(separator, at + 1))
        if (const auto rest = stored_text_at(line.mid(at + separator.size()), translate, format_translation, 0))
            return line.left(at + separator.size()) + *rest;
    return line;
}

}  // namespace envelorix
