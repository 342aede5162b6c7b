/*
 * Carries out BackupArchiveService's shared work: run() reads the source folders from the "backup"
 * section and hands them to the local backup or the archive move, turning a RunStopped thrown
 * anywhere below into a stopped result. Messages pass _matches_filters, which applies the arrival
 * cut-off and then the sender, subject and body rules under one time budget, and sets aside a
 * message whose rules could not be checked. Saved messages get names built from their Date,
 * Subject, From and UID, are created exclusively and written with system calls, and their folders
 * are synced to disk or packed into a ZIP through libzip. The service keeps only what its
 * constructor is given, and the backup_run helpers read and extend the workflow's run memory.
 */
#include "envelorix/engine/backup/service.h"
#include "envelorix/engine/backup/local_names.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/durable_files.h"
#include "envelorix/core/errors.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mailbox_names.h"
#include "envelorix/mail/message_parts.h"
#include "envelorix/mail/message_readers.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/engine/backup/files.h"
#include "envelorix/engine/backup/run_state.h"
#include "envelorix/engine/shared/file_moves.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/engine/shared/message_rules.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/core/utils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace envelorix {

namespace {

namespace fs = std::filesystem;

// Seconds, because _arrival_cutoff passes them to addSecs: 7 × 86400 = 604800 here, and 30 × 86400
// = 2592000 on the next line.
constexpr qint64 SEVEN_DAYS = 604800;
constexpr qint64 THIRTY_DAYS = 2592000;

// Thrown between messages when the engine asks the run to stop.
struct RunStopped {};

// Reads the header through ascii_with_replacement and trims it; an absent header gives an empty
// string, so the rules and the date prefix see no text rather than failing.
QString header_text(const QByteArray &message, const char *name) {
    const auto value = raw_message_header(message, name);
    return value ? ascii_with_replacement(*value).trimmed() : QString();
}

// A header as text for a file name: raw UTF-8 read as such, so its letters are kept.
QString header_name_text(const QByteArray &message, const char *name) {
    const auto value = raw_message_header(message, name);
    return value ? header_text_from_bytes(*value).trimmed() : QString();
}

// The display name of the first address of a From header, else its address.
QString sender_name_or_address(const QString &from) {
    // Takes only the first address's form. For "Team A" <a@b> the part before the angle bracket is
    // unquoted to Team A; for <a@b> alone that part is empty and the address between the brackets
    // comes back; with no closing bracket, everything after the opening one is taken.
    const QString text = from.trimmed();
    const qsizetype open = text.indexOf(QLatin1Char('<'));
    if (open >= 0) {
        const qsizetype close = text.indexOf(QLatin1Char('>'), open);
        QString name = text.left(open).trimmed();
        // A quoted name loses its outer quotes, and each escaped quote inside becomes a plain
        // quote.
        if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
            name = name.mid(1, name.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\"")).trimmed();
        if (!name.isEmpty()) return name;
        return text.mid(open + 1, close < 0 ? -1 : close - open - 1).trimmed();
    }
    // "address (Name)"
    static const QRegularExpression commented(QStringLiteral("^(\\S+)\\s*\\((.*)\\)$"));
    // For a@b (Desk) the comment Desk is returned; for a@b () the empty comment gives the address
    // a@b; text matching neither form is returned whole.
    const auto match = commented.match(text);
    if (match.hasMatch() && !match.captured(2).trimmed().isEmpty()) return match.captured(2).trimmed();
    return match.hasMatch() ? match.captured(1) : text;
}

}  // namespace

namespace backup_run {

// Returns a copy of the marks object, and an empty object whenever the config, its runtime or the
// marks are absent or not objects, so a caller can iterate the result without checking it.
Json stored_folder_marks(const Workflow &workflow) {
    const Json &config = workflow.config;
    if (config.is_object() && config.contains("runtime") && config["runtime"].is_object())
        if (auto it = config["runtime"].find(BackupArchiveService::FOLDER_MARKS_KEY);
            it != config["runtime"].end() && it->is_object())
            return *it;
    return Json::object();
}

// A null rule_tries, from a caller that carries no tries, gives null. Anything not an object is
// replaced by an empty object, and a folder seen for the first time gets a new null entry. The
// pointer leads into rule_tries itself, so what is written through it is what keep_rule_tries in
// the runner later saves, keeping only entries with a non-empty "uids" object.
Json *folder_tries(Json *rule_tries, const QString &folder) {
    if (!rule_tries) return nullptr;
    if (!rule_tries->is_object()) *rule_tries = Json::object();
    return &(*rule_tries)[folder.toStdString()];
}

// Appends one {folder, uid} object per UID in the order given; an empty uids list leaves the list
// as it was, and nothing is deduplicated.
void note_not_delivered(Json &list, const QString &folder, const QList<quint64> &uids) {
    for (const quint64 uid : uids) list.push_back(Json{{"folder", folder}, {"uid", uid}});
}

}  // namespace backup_run

using namespace backup_run;

// Stores only what it is given; _td, _format_translation and _stop_requested may be empty, since
// _text, _format and _check_stop each fall back when theirs is.
BackupArchiveService::BackupArchiveService(const MailService &mail_service, BraceRenderer render_brace_template,
                                           ContextProvider base_context, DeliveryEntryBuilder delivery_entry,
                                           TranslateFn td, FormatTranslationFn format_translation,
                                           StopCheck stop_requested, Clock clock, file_moves::Drive drive)
    : _mail_service(mail_service),
      _render_brace_template(std::move(render_brace_template)),
      _base_context(std::move(base_context)),
      _delivery_entry(std::move(delivery_entry)),
      _td(std::move(td)),
      _format_translation(std::move(format_translation)),
      _stop_requested(std::move(stop_requested)),
      _clock(std::move(clock)),
      _drive(std::move(drive)) {}

// With no translator, the English fallback is shown as it stands.
QString BackupArchiveService::_text(const char *key, const QString &fallback) const {
    return _td ? _td(QString::fromLatin1(key), fallback) : fallback;
}

// With no format translator, format_text fills the {name} placeholders of the English fallback
// from values.
QString BackupArchiveService::_format(const char *key, const QString &fallback, const FormatArgs &values) const {
    return _format_translation ? _format_translation(QString::fromLatin1(key), fallback, values)
                               : format_text(fallback, values);
}

// RunStopped unwinds to run(), which turns it into _stopped_result, so a stop check at any depth
// of a run ends in one place.
void BackupArchiveService::_check_stop() const {
    if (_stop_requested && _stop_requested()) throw RunStopped{};
}

// Status keeps its default; record_history is false, so a stopped run adds no history entry, and
// interrupted is true. The runner still keeps folder marks and rule tries, but with a stop
// requested it does not move the cut-off.
BackupArchiveExecutionResult BackupArchiveService::_stopped_result() const {
    BackupArchiveExecutionResult result;
    result.summary = _text("backup_workflow.run_stopped", QStringLiteral("Run stopped before it finished"));
    result.record_history = false;
    result.interrupted = true;
    return result;
}

// A run from which the server withheld listed messages, or that set some aside, did not save
// or move all it was to.
void BackupArchiveService::_warn_not_delivered(BackupArchiveExecutionResult &result, const Json &not_delivered) {
    // An empty category changes nothing; any entry raises the result to warning and makes it
    // recorded in the history.
    if (not_delivered.empty()) return;
    result.status = QStringLiteral("warning");
    result.record_history = true;
}

// Each non-empty category raises the result to warning, and only the folders not opened also add
// text, appended after any detail already there.
void BackupArchiveService::_warn_left_behind(BackupArchiveExecutionResult &result, const LeftBehind &left) const {
    _warn_not_delivered(result, left.not_opened);
    result.detail += _folders_not_opened_text(left.not_opened);
    _warn_not_delivered(result, left.not_delivered);
    _warn_not_delivered(result, left.unchecked);  // set aside by a rule that could not be checked
    _warn_not_delivered(result, left.decided);
    _warn_not_delivered(result, left.lost_to_renumbering);
}

// Empty categories add no key, so a run that left nothing behind carries none of these keys, and
// the runner's warnings then read an empty array by default.
void BackupArchiveService::_count_left_behind(Json &stats, const LeftBehind &left) {
    if (!left.not_delivered.empty()) stats[NOT_DELIVERED_KEY] = left.not_delivered;
    if (!left.not_opened.empty()) stats["folders_not_opened"] = left.not_opened;
    if (!left.unchecked.empty()) stats[UNCHECKED_KEY] = left.unchecked;
    if (!left.decided.empty()) stats[UNCHECKED_DECIDED_KEY] = left.decided;
    if (!left.lost_to_renumbering.empty()) stats[NOT_CARRIED_KEY] = left.lost_to_renumbering;
}

// --- Run ---------------------------------------------------------------------------------------

QStringList BackupArchiveService::_backup_source_folders(const Workflow &workflow) {
    // A missing or null "source_paths" gives no folders, which run() reports as "No source folders
    // selected".
    const Json backup = config_section(workflow.config, "backup");
    auto it = backup.find("source_paths");
    if (it == backup.end() || it->is_null()) return {};
    // A single value counts as a one-item list, and a null item is passed on as an empty name.
    const Json items = it->is_array() ? *it : Json::array({*it});
    QStringList folders;
    for (const Json &item : items) folders << (item.is_null() ? QString() : py_str(item));
    // One folder under two spellings (typed and listed, "inbox" and "INBOX") is backed up once.
    return distinct_mailbox_names(folders);
}

// Any operation other than "archive_move", including an absent one, runs the local backup. Only
// RunStopped is caught here; every other error reaches run_backup_archive, which reads done to
// tell whether any messages were saved or moved before it.
BackupArchiveExecutionResult BackupArchiveService::run(const Workflow &workflow, const IMAPAccount &account,
                                                       Json *folder_marks, Json *done, OwnedPaths *owned,
                                                       Json *rule_tries) const {
    const QStringList folders = _backup_source_folders(workflow);
    // Status keeps its default, stats report zero folders, and no history entry is recorded.
    if (folders.isEmpty()) {
        BackupArchiveExecutionResult result;
        result.summary = _text("backup_workflow.no_source_folders_selected", QStringLiteral("No source folders selected"));
        result.detail = _text("backup_workflow.no_source_folders_detail",
                              QStringLiteral("The workflow has no mailbox source folders to process."));
        result.stats = Json{{"folders", 0}};
        result.record_history = false;
        return result;
    }
    try {
        if (setting_word(config_section(workflow.config, "backup"), "operation", QStringLiteral("backup_local")) ==
            QLatin1String("archive_move"))
            return _run_imap_archive_move(workflow, account, folders, folder_marks, done, rule_tries);
        return _run_imap_backup_local(workflow, account, folders, folder_marks, done, owned, rule_tries);
    } catch (const RunStopped &) {
        return _stopped_result();
    }
}

// The local backup runs in local_run.cpp, the archive move in archive_move_run.cpp.

// --- Filters ------------------------------------------------------------------------------------

bool BackupArchiveService::_matches_regex_rules(const QString &text, const QString &rule) {
    // An unchecked rule becomes a Check error rather than a plain false, so no caller can take it
    // for a message that failed the rule.
    const RuleCheck check = check_regex_rules(rule, text);
    if (check.outcome == MatchOutcome::Unchecked) throw AppError(check.unchecked_text(), ErrorKind::Check);
    return check.holds();
}

// "Since the last run" selects by UID: a message moved into the folder after the last run
// keeps the date it arrived with elsewhere, but gets a UID above everything seen so far.
bool BackupArchiveService::_uses_folder_marks(const Workflow &workflow) {
    // The incremental mode or the "since_last_run" strategy hands selection to the folder marks,
    // and _arrival_cutoff then sets no date limit.
    const Json backup = config_section(workflow.config, "backup");
    return incremental_mode(backup) ||
           setting_word(backup, "selection_strategy", QStringLiteral("all_messages")) == QLatin1String("since_last_run");
}

// Absent or non-object runtime gives nullopt; otherwise the trimmed text stored under CUTOFF_KEY
// goes through parse_timestamp.
std::optional<QDateTime> BackupArchiveService::_last_run_cutoff(const Workflow &workflow) {
    const Json &config = workflow.config;
    if (!config.is_object() || !config.contains("runtime") || !config["runtime"].is_object()) return std::nullopt;
    return parse_timestamp(config_text(config["runtime"], CUTOFF_KEY).trimmed());
}

// With "last_7_days" a run at now gets now minus 604800 s, so a message that arrived eight days
// ago is left out; "all_messages", an unknown word or UID selection sets no cut-off.
std::optional<QDateTime> BackupArchiveService::_arrival_cutoff(const Workflow &workflow, const QDateTime &now) {
    if (_uses_folder_marks(workflow)) return std::nullopt;  // the UIDs select
    const QString strategy =
        setting_word(config_section(workflow.config, "backup"), "selection_strategy", QStringLiteral("all_messages"));
    if (strategy == QLatin1String("last_7_days")) return now.addSecs(-SEVEN_DAYS);
    if (strategy == QLatin1String("last_30_days")) return now.addSecs(-THIRTY_DAYS);
    return std::nullopt;
}

// Only the cut-off is set and the message is empty: no rules apply, so only the arrival time
// decides, and no reader is needed because there is no body rule.
bool BackupArchiveService::_strategy_matches(const Workflow &workflow, const std::optional<QDateTime> &arrived,
                                             const QDateTime &now) {
    Filters strategy_only;
    strategy_only.cutoff = _arrival_cutoff(workflow, now);
    return _matches_filters(strategy_only, QByteArray(), arrived);
}

// No out-parameter for unchecked rules is passed, so a rule that cannot be checked throws a Check
// error from here instead of setting the message aside.
bool BackupArchiveService::_message_matches_backup_filters(const Workflow &workflow, const QByteArray &message,
                                                           const std::optional<QDateTime> &arrived) const {
    Filters filters = _backup_filters(workflow, QDateTime::currentDateTime());
    filters.readers = &_mail_service.message_readers();
    return _matches_filters(filters, message, arrived);
}

// The rules are trimmed, and an empty rule means that field is not checked.
BackupArchiveService::Filters BackupArchiveService::_backup_filters(const Workflow &workflow, const QDateTime &now) {
    const Json backup = config_section(workflow.config, "backup");
    Filters filters;
    filters.cutoff = _arrival_cutoff(workflow, now);
    filters.sender_rule = config_text(backup, "sender_regex").trimmed();
    filters.subject_rule = config_text(backup, "subject_regex").trimmed();
    filters.body_rule = config_text(backup, "body_regex").trimmed();
    return filters;
}

// Example: cut-off now minus 7 days and arrival 8 days ago gives false before any rule runs. With
// rules, a sender rule that matches nothing returns false at once; an unchecked sender rule
// followed by a subject rule that fails also returns false; an unchecked sender rule followed by a
// matching subject leaves the outcome unchecked at the end.
bool BackupArchiveService::_matches_filters(const Filters &filters, const QByteArray &message,
                                            const std::optional<QDateTime> &arrived, QString *unchecked) {
    // A message whose arrival the server did not tell is kept rather than lost.
    if (filters.cutoff && arrived && *arrived < *filters.cutoff) return false;
    // The rules of one message share one budget, which only their searches use up. A rule the
    // engine could not check decides nothing where another rule fails; otherwise the message is
    // neither taken nor passed over.
    MatchBudget budget(BoundedRegex::TIME_LIMIT_MS, filters.stop);
    RuleCheck all;
    const auto holds = [&](const QString &rule, const QString &text, const char *field) {
        if (rule.isEmpty()) return true;
        RuleCheck one = check_regex_rules(rule, text, Json::object(), budget);
        // An unchecked rule whose budget reports stopped is a stop of the run, not a rule that
        // could not be checked.
        if (one.outcome == MatchOutcome::Unchecked && budget.stopped()) throw RunStopped{};
        one.field = QLatin1String(field);
        all = both_hold(all, one);
        return all.outcome != MatchOutcome::NoMatch;
    };
    if (!holds(filters.sender_rule, header_text(message, "From"), "sender")) return false;
    if (!holds(filters.subject_rule, header_text(message, "Subject"), "subject")) return false;
    // The body is decoded only for a body rule: decoding never fails, so skipping it changes
    // no result and spares a MIME parse per message.
    if (!filters.body_rule.isEmpty()) {
        QString body;
        try {
            if (!filters.readers) throw io_error(QStringLiteral("No message reader reads the body for the body rule."));
            body = _extract_body_text(*filters.readers, message, filters.stop).trimmed();
        } catch (const MailStoppedError &) {
            throw RunStopped{};
        } catch (const MailError &error) {
            // Too large a structure to read: set aside and named like a rule that could not be checked.
            // Stored in English like every reason of a rule check; the history shows it translated.
            const QString reason = english_format(QStringLiteral("The message could not be read: {error}"),
                                                  {{QStringLiteral("error"), error_text(error)}});
            // Without an out-parameter the reason is thrown as a Check error; with one, the
            // message is set aside with that reason and false.
            if (!unchecked) throw AppError(reason, ErrorKind::Check);
            *unchecked = reason;
            return false;
        }
        if (!holds(filters.body_rule, body, "body")) return false;
    }
    // A match, or no rules at all, takes the message; only a combined unchecked outcome reaches
    // the lines below.
    if (all.outcome != MatchOutcome::Unchecked) return true;
    if (!unchecked) throw AppError(all.unchecked_text(), ErrorKind::Check);
    *unchecked = all.unchecked_text();
    return false;
}

// Asks only for the plain body leaf. If the callback runs more than once the last decoded part
// wins; if it never runs, the body stays empty and the body rule is matched against empty text.
QString BackupArchiveService::_extract_body_text(const MessageReaders &readers, const QByteArray &message,
                                                 const StopCheck &stop) {
    // Only the body's own part comes back: the other parts of a large message cost nothing here.
    QString body;
    LeafReading what;
    what.payloads = reader_protocol::LeafPayloads::PlainBody;
    readers.visit_leaves(message, what, [&](const MimeLeaf &leaf, const MimePayload &payload) {
        body = decode_message_text_part(leaf, payload);
    }, stop);
    return body;
}

// --- Message files ------------------------------------------------------------------------------

std::optional<QDateTime> BackupArchiveService::_parse_message_date(const QString &text) {
    // Only the first three letters of the month name count, so "Sept" reads as sep; seconds,
    // fractions and the zone are optional, and text after the zone is ignored.
    static const QRegularExpression pattern(QStringLiteral(
        "^\\s*(?:[A-Za-z]+\\s*,?\\s*)?([0-9]{1,2})\\s+([A-Za-z]{3})[A-Za-z]*\\.?\\s+([0-9]{2,4})\\s+"
        "([0-9]{1,2}):([0-9]{1,2})(?::([0-9]{1,2}))?(?:\\.[0-9]+)?\\s*([+-][0-9]{4}|[A-Za-z]+)?"));
    static const QStringList months = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    static const std::map<QString, int> zones = {
        {"UT", 0},       {"UTC", 0},      {"GMT", 0},      {"Z", 0},        {"EST", -5 * 3600}, {"EDT", -4 * 3600},
        {"CST", -6 * 3600}, {"CDT", -5 * 3600}, {"MST", -7 * 3600}, {"MDT", -6 * 3600}, {"PST", -8 * 3600},
        {"PDT", -7 * 3600}};
    const auto match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const int month = int(months.indexOf(match.captured(2).toLower())) + 1;
    if (month == 0) return std::nullopt;
    int year = match.captured(3).toInt();
    // Two digits above 68 go to the 1900s and the rest to the 2000s, so 69 gives 1969 and 68 gives
    // 2068; three digits add 1900, so 104 gives 2004.
    if (match.captured(3).size() == 2) year += year > 68 ? 1900 : 2000;
    else if (match.captured(3).size() == 3) year += 1900;
    const QDate date(year, month, match.captured(1).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).isEmpty() ? 0 : match.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;

    // "-0000" and unknown zone names say nothing about the zone: local time.
    const QString zone = match.captured(7);
    std::optional<int> offset;
    if (zone.startsWith(QLatin1Char('+')) || zone.startsWith(QLatin1Char('-'))) {
        // For +0130: 1 × 60 + 30 = 90 minutes, and the line below gives an offset of 5400 seconds;
        // -0000 has zero minutes and no plus sign, so no offset is set and the time stays local,
        // while +0000 gives UTC.
        const int minutes = zone.mid(1, 2).toInt() * 60 + zone.mid(3, 2).toInt();
        if (minutes != 0 || zone.startsWith(QLatin1Char('+')))
            offset = (zone.startsWith(QLatin1Char('-')) ? -60 : 60) * minutes;
    } else if (auto it = zones.find(zone.toUpper()); it != zones.end()) {
        offset = it->second;
    }
    // With no offset, from a missing, unknown or -0000 zone, the moment is taken in local time.
    const QDateTime moment = offset ? QDateTime(date, time, Qt::OffsetFromUTC, *offset)
                                    : QDateTime(date, time);
    if (!moment.isValid()) return std::nullopt;
    return moment;
}

// Dates are shown as the local calendar day in yyyy-MM-dd; an unparsable Date header gives an
// empty prefix, and the name then has no date part.
QString BackupArchiveService::_backup_message_date_prefix(const QString &date_header) {
    const auto date = _parse_message_date(date_header.trimmed());
    return date ? local_date(*date).toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

// Parts go date (when there is one), subject or "message", sender or "unknown", then UID;
// backup_message_base_name joins them within MAX_BASE_NAME_LENGTH.
QString BackupArchiveService::_backup_message_base_name(const QByteArray &message, const QString &uid) {
    QStringList parts;
    const QString date = _backup_message_date_prefix(header_text(message, "Date"));
    if (!date.isEmpty()) parts << date;
    parts << backup_name_part(header_name_text(message, "Subject"), QStringLiteral("message"));
    parts << backup_name_part(sender_name_or_address(header_name_text(message, "From")), QStringLiteral("unknown"));
    parts << backup_name_part(uid, QStringLiteral("message"));
    return backup_message_base_name(parts, MAX_BASE_NAME_LENGTH);
}

QString BackupArchiveService::_save_backup_message(const QString &folder, const QByteArray &message,
                                                   const QString &uid, const QString &target) const {
    const QString base = _backup_message_base_name(message, uid);
    const QDir dir(folder);
    // An empty target names the folder itself in the error text.
    const auto failure = [&](int code) {
        return _target_failure("backup_workflow.message_file_failed",
                               QStringLiteral("Could not write a message file of the backup in {target}: {error}"),
                               target.isEmpty() ? folder : target,
                               file_moves::system_error_text(std::error_code(code, std::generic_category())));
    };
    // Tries base.eml, then base_1.eml, base_2.eml and so on until a name is free; the path
    // returned is the one actually written.
    for (int counter = 0;; ++counter) {
        const QString path = dir.filePath(counter == 0 ? base + QStringLiteral(".eml")
                                                       : QStringLiteral("%1_%2.eml").arg(base).arg(counter));
        const QByteArray name = QFile::encodeName(path);
        // Created exclusively: an existing file, or a link planted under the name, is never
        // written through.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int code = errno;
            // Only an existing name moves on to the next counter; any other failure to create ends
            // the save with an error.
            if (code == EEXIST) continue;
            throw failure(code);
        }
        // Written with the system's own calls, so a full drive says so: its reason may come
        // with any write, or only when the file is closed.
        qint64 written = 0;
        int code = 0;
        // A partial write continues from where it stopped, an interrupted one is retried, and a
        // write of zero bytes is reported as a full drive.
        while (written < message.size()) {
            const ssize_t count = ::write(fd, message.constData() + written, size_t(message.size() - written));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                code = count < 0 ? errno : ENOSPC;
                break;
            }
            written += count;
        }
        // A close error counts only when no write error came before it, so the first reason is the
        // one reported.
        if (::close(fd) != 0 && code == 0) code = errno;
        if (code != 0) {
            ::unlink(name.constData());
            throw failure(code);
        }
        return path;
    }
}

// The error text names the target in the platform's separators and counts as an Io error.
AppError BackupArchiveService::_target_failure(const char *key, const QString &english, const QString &target,
                                               const QString &reason) const {
    return AppError(_format(key, english,
                            {{QStringLiteral("target"), QDir::toNativeSeparators(target)},
                             {QStringLiteral("error"), reason}}),
                    ErrorKind::Io);
}

AppError BackupArchiveService::_sync_failure(const QString &target, const QString &error) const {
    return _target_failure("backup_workflow.sync_target_failed",
                           QStringLiteral("Could not save the backup in {target} safely to disk: {error}"), target, error);
}

void BackupArchiveService::_sync_entries(const QString &folder, const QString &target) const {
    if (const QString error = sync_folder_entries(folder); !error.isEmpty()) throw _sync_failure(target, error);
}

// For a folder run/INBOX: the contents of INBOX are synced, then the entries of run and of run's
// parent, so the new folder names reach the disk too.
void BackupArchiveService::_sync_backup_folder(const QString &folder, const QString &target) const {
    if (const QString error = sync_folder_contents(folder); !error.isEmpty()) throw _sync_failure(target, error);
    // The folder's name and the run folder's, both made by this run.
    const QString run_folder = QFileInfo(folder).absolutePath();
    _sync_entries(run_folder, target);
    _sync_entries(QFileInfo(run_folder).absolutePath(), target);
}

// --- ZIP ----------------------------------------------------------------------------------------

void BackupArchiveService::_write_zip(const QString &folder, const QString &zip_path, bool exclusive,
                                      const QString &target) const {
    // Regular files, hidden ones included, from all subfolders; symbolic links are skipped, and
    // sorting gives the same entry order for the same files.
    QStringList files;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) files << walk.next();
    files.sort();

    // Only once this call may have made the archive does a failure remove it, so an existing file
    // that made an exclusive open fail is never deleted.
    bool created = false;
    auto failure = [&](const QString &reason) {
        if (created) QFile::remove(zip_path);
        return _target_failure("backup_workflow.zip_failed",
                               QStringLiteral("Could not write the ZIP archive of the backup in {target}: {error}"),
                               target.isEmpty() ? QFileInfo(zip_path).absolutePath() : target, reason);
    };

    if (files.isEmpty()) {
        // libzip writes no file at all for an archive without entries; an empty archive is
        // just its end-of-central-directory record.
        const QByteArray empty_archive = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
        QFile file(zip_path);
        // Exclusive opening fails if the file already exists; otherwise an existing file is
        // truncated and replaced.
        if (!file.open(QIODevice::WriteOnly | (exclusive ? QIODevice::NewOnly : QIODevice::Truncate)))
            throw failure(file.errorString());
        created = true;
        if (file.write(empty_archive) != empty_archive.size() || !file.flush()) {
            const QString reason = file.errorString();
            file.close();
            throw failure(reason);
        }
        file.close();
        if (const QString reason = sync_file(zip_path); !reason.isEmpty()) throw failure(reason);
        return;
    }

    int open_error = 0;
    zip_t *archive = zip_open(QFile::encodeName(zip_path).constData(),
                              ZIP_CREATE | ZIP_TRUNCATE | (exclusive ? ZIP_EXCL : 0), &open_error);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        const QString reason = QString::fromLocal8Bit(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw failure(reason);
    }
    // libzip writes to a temporary file and renames it at zip_close; from here on a failure
    // must not leave anything under the archive's name.
    created = true;
    const QDir root(folder);
    // The error text is read before zip_discard frees the archive, which then writes nothing under
    // its name.
    auto abandon = [&]() {
        const QString reason = QString::fromLocal8Bit(zip_strerror(archive));
        zip_discard(archive);
        return failure(reason);
    };
    for (const QString &path : files) {
        // The source is read only at zip_close; a file that vanishes by then fails the close.
        zip_source_t *source = zip_source_file(archive, QFile::encodeName(path).constData(), 0, 0);
        if (!source) throw abandon();
        const zip_int64_t index =
            zip_file_add(archive, root.relativeFilePath(path).toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        // A source the archive did not take is still owned here and is freed before giving up.
        if (index < 0) {
            zip_source_free(source);
            throw abandon();
        }
        // Each entry keeps its file's modification time, and the next call stores it deflated.
        const time_t modified = time_t(QFileInfo(path).lastModified().toSecsSinceEpoch());
        if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) < 0 ||
            zip_file_set_mtime(archive, zip_uint64_t(index), modified, 0) < 0)
            throw abandon();
    }
    // A test acts while the archive is half written.
    struct Halfway {
        const file_moves::Drive &drive;
        const QString &path;
        bool reached = false;
    } halfway{_drive, zip_path};
    // Only with a test point registered; the callback fires once, at the first progress strictly
    // between 0 and 1.
    if (_drive.test_point)
        zip_register_progress_callback_with_state(
            archive, 0.01,
            [](zip_t *, double done, void *state) {
                auto &at = *static_cast<Halfway *>(state);
                if (at.reached || done <= 0 || done >= 1) return;
                at.reached = true;
                at.drive.reached("writing the archive", at.path);
            },
            nullptr, &halfway);
    // Every entry's file is read here, so a file removed since the walk fails the archive as a
    // whole.
    if (zip_close(archive) < 0) throw abandon();
    // The archive counts as written only once it is synced; a sync failure removes it through
    // failure.
    if (const QString reason = sync_file(zip_path); !reason.isEmpty()) throw failure(reason);
}

}  // namespace envelorix
