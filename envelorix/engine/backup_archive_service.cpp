#include "envelorix/engine/backup_archive_service.h"
#include "envelorix/engine/backup_local_names.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/durable_files.h"
#include "envelorix/core/errors.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mailbox_names.h"
#include "envelorix/mail/message_parts.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/engine/backup_files.h"
#include "envelorix/engine/file_moves.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/engine/responder_rules.h"
#include "envelorix/engine/run_failure.h"
#include "envelorix/engine/run_helpers.h"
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

const QString DEFAULT_NAME_TEMPLATE = QStringLiteral("archive_{yyyy}_{mm}_{dd}");
// Enough names for many runs within one second; beyond it the target folder wants tidying.
constexpr int MOST_OUTPUT_NAMES = 10000;
constexpr qint64 SEVEN_DAYS = 604800;
constexpr qint64 THIRTY_DAYS = 2592000;

// Thrown between messages when the engine asks the run to stop.
struct RunStopped {};

// Trimmed and lower-cased; the fallback when that leaves nothing.
QString setting_word(const Json &section, const char *key, const QString &fallback) {
    const QString word = config_text(section, key).trimmed().toLower();
    return word.isEmpty() ? fallback : word;
}

// An incremental run saves only what came since the last one. A local backup that replaces its
// output cannot: the output it replaces holds the earlier messages, so it saves its whole
// selection every time.
bool incremental_mode(const Json &backup) {
    if (setting_word(backup, "local_backup_mode", QStringLiteral("full")) != QLatin1String("incremental")) return false;
    return setting_word(backup, "operation", QStringLiteral("backup_local")) == QLatin1String("archive_move") ||
           !config_flag(backup, "replace_existing");
}

QString expand_home(const QString &path) {
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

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
    const QString text = from.trimmed();
    const qsizetype open = text.indexOf(QLatin1Char('<'));
    if (open >= 0) {
        const qsizetype close = text.indexOf(QLatin1Char('>'), open);
        QString name = text.left(open).trimmed();
        if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
            name = name.mid(1, name.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\"")).trimmed();
        if (!name.isEmpty()) return name;
        return text.mid(open + 1, close < 0 ? -1 : close - open - 1).trimmed();
    }
    // "address (Name)"
    static const QRegularExpression commented(QStringLiteral("^(\\S+)\\s*\\((.*)\\)$"));
    const auto match = commented.match(text);
    if (match.hasMatch() && !match.captured(2).trimmed().isEmpty()) return match.captured(2).trimmed();
    return match.hasMatch() ? match.captured(1) : text;
}

bool entry_exists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool is_link(const QFileInfo &info) { return info.isSymLink() || info.isJunction(); }

// Makes `path` with its parents; the system's reason when it cannot, else empty.
QString make_folders(const QString &path) {
    std::error_code code;
    fs::create_directories(file_moves::to_fs(path), code);
    if (!code && !QFileInfo(path).isDir()) code = std::make_error_code(std::errc::not_a_directory);
    return code ? file_moves::system_error_text(code) : QString();
}

// The folder marks the earlier runs left in the run memory.
Json stored_folder_marks(const Workflow &workflow) {
    const Json &config = workflow.config;
    if (config.is_object() && config.contains("runtime") && config["runtime"].is_object())
        if (auto it = config["runtime"].find(BackupArchiveService::FOLDER_MARKS_KEY);
            it != config["runtime"].end() && it->is_object())
            return *it;
    return Json::object();
}

// The entry of one folder in the rule tries the runs carry (none without them).
Json *folder_tries(Json *rule_tries, const QString &folder) {
    if (!rule_tries) return nullptr;
    if (!rule_tries->is_object()) *rule_tries = Json::object();
    return &(*rule_tries)[folder.toStdString()];
}

// One entry per message a folder's search listed and its fetch did not bring.
void note_not_delivered(Json &list, const QString &folder, const QList<quint64> &uids) {
    for (const quint64 uid : uids) list.push_back(Json{{"folder", folder}, {"uid", uid}});
}

}  // namespace

BackupArchiveService::BackupArchiveService(const MailService &mail_service, BraceRenderer render_brace_template,
                                           ContextProvider base_context, DeliveryEntryBuilder delivery_entry,
                                           TranslateFn td, FormatTranslationFn format_translation,
                                           StopCheck stop_requested, Clock clock)
    : _mail_service(mail_service),
      _render_brace_template(std::move(render_brace_template)),
      _base_context(std::move(base_context)),
      _delivery_entry(std::move(delivery_entry)),
      _td(std::move(td)),
      _format_translation(std::move(format_translation)),
      _stop_requested(std::move(stop_requested)),
      _clock(std::move(clock)) {}

QString BackupArchiveService::_text(const char *key, const QString &fallback) const {
    return _td ? _td(QString::fromLatin1(key), fallback) : fallback;
}

QString BackupArchiveService::_format(const char *key, const QString &fallback, const FormatArgs &values) const {
    return _format_translation ? _format_translation(QString::fromLatin1(key), fallback, values)
                               : format_text(fallback, values);
}

void BackupArchiveService::_check_stop() const {
    if (_stop_requested && _stop_requested()) throw RunStopped{};
}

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
    if (not_delivered.empty()) return;
    result.status = QStringLiteral("warning");
    result.record_history = true;
}

// --- Run ---------------------------------------------------------------------------------------

QStringList BackupArchiveService::_backup_source_folders(const Workflow &workflow) {
    const Json backup = config_section(workflow.config, "backup");
    auto it = backup.find("source_paths");
    if (it == backup.end() || it->is_null()) return {};
    const Json items = it->is_array() ? *it : Json::array({*it});
    QStringList folders;
    for (const Json &item : items) folders << (item.is_null() ? QString() : py_str(item));
    // One folder under two spellings (typed and listed, "inbox" and "INBOX") is backed up once.
    return distinct_mailbox_names(folders);
}

BackupArchiveExecutionResult BackupArchiveService::run(const Workflow &workflow, const IMAPAccount &account,
                                                       Json *folder_marks, Json *done, OwnedPaths *owned,
                                                       Json *rule_tries) const {
    const QStringList folders = _backup_source_folders(workflow);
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

// --- Local backup -------------------------------------------------------------------------------

BackupArchiveExecutionResult BackupArchiveService::_run_imap_backup_local(const Workflow &workflow,
                                                                         const IMAPAccount &account,
                                                                         const QStringList &source_folders,
                                                                         Json *folder_marks, Json *done,
                                                                         OwnedPaths *owned, Json *rule_tries) const {
    const Json backup = config_section(workflow.config, "backup");
    const QString target_text = config_text(backup, "target_path").trimmed();
    if (target_text.isEmpty())
        throw AppError(_text("backup_workflow.target_path_required_runtime",
                             QStringLiteral("Local backup target path is required")),
                       ErrorKind::Check);
    const QString target = QDir::cleanPath(expand_home(target_text));
    // Every failure in the target folder names the folder the user chose and the system's
    // reason, never a name the run drew or stamped: the same failure reads the same every run.
    const auto target_failure = [this, &target](const char *key, const QString &english, const QString &reason) {
        return _target_failure(key, english, target, reason);
    };
    const auto folder_failure = [&](const QString &reason) {
        return target_failure("backup_workflow.backup_folder_failed",
                              QStringLiteral("Could not create a folder of the backup in {target}: {error}"), reason);
    };
    QString reason;
    const TargetFolder standing = make_target_folder(target, owned, reason);
    if (standing == TargetFolder::Gone)
        throw target_failure("backup_workflow.target_folder_gone",
                             QStringLiteral("The backup folder {target} is not there: {error}. Connect the drive "
                                            "that holds it, or choose another folder."),
                             reason);
    if (standing == TargetFolder::Failed)
        throw target_failure("backup_workflow.target_folder_failed",
                             QStringLiteral("Could not create the backup folder {target}: {error}"), reason);
    // What killed runs left goes first, and only what the records name as the program's own.
    BackupFiles files(owned, target, [&](BackupStep step, const QString &reason) {
        switch (step) {
        case BackupStep::MakeFolder:
            return folder_failure(reason);
        case BackupStep::Replace:
            return target_failure("backup_workflow.replace_earlier_failed",
                                  QStringLiteral("Could not replace the earlier backup in {target}: {error}"), reason);
        case BackupStep::Place:
            return target_failure("backup_workflow.place_failed",
                                  QStringLiteral("Could not give the finished backup its name in {target}: {error}"),
                                  reason);
        case BackupStep::Sync:
            break;
        }
        return _sync_failure(target, reason);
    });
    files.remove_leftovers();

    QString name_template = config_text(backup, "archive_name_template").trimmed();
    if (name_template.isEmpty()) name_template = DEFAULT_NAME_TEMPLATE;
    QString run_name = backup_run_name(_render_brace_template(name_template, _base_context()));

    const QString mode = incremental_mode(backup) ? QStringLiteral("incremental") : QStringLiteral("full");
    std::optional<qint64> cap;
    if (incremental_mode(backup)) cap = std::max<qint64>(1, config_number(backup, "max_messages_per_run", 100));
    const bool replace = config_flag(backup, "replace_existing");
    const bool compress = config_flag(backup, "compress");

    const QDir target_dir(target);
    QString run_folder = target_dir.filePath(run_name);
    QString zip_path = run_folder + QStringLiteral(".zip");
    // The names this run's output may take, in order (see backup_output_name); a name is free
    // while neither a folder nor a ZIP holds it. The time is the run's, read once.
    const QString time = (_clock ? _clock() : QDateTime::currentDateTime()).toString(QStringLiteral("HHmmss"));
    const auto taken = [&](const QString &folder) { return entry_exists(folder) || entry_exists(folder + QStringLiteral(".zip")); };
    int attempt = 0;
    const auto next_free_name = [&] {
        for (; attempt < MOST_OUTPUT_NAMES; ++attempt) {
            const QString name = backup_output_name(run_name, time, attempt);
            if (!taken(target_dir.filePath(name))) return name;
        }
        throw folder_failure(file_moves::system_error_text(std::make_error_code(std::errc::file_exists)));
    };
    // With replace the new backup is built in the run's work folder and takes its place only
    // when complete, so a failing run never leaves the user without a backup. It replaces only
    // the earlier output the records know as this backup's own; a name that anything else holds
    // gets a free name beside it, as a backup that keeps every run does.
    QString build_folder = run_folder;
    std::function<QString()> next_output;  // where a replacing run's output goes when its name is taken
    if (replace) {
        QString name = run_name;
        const std::optional<QString> earlier = files.earlier_output(run_name);
        if (earlier) {
            name = QFileInfo(*earlier).fileName();
            if (QFileInfo(*earlier).isFile() && name.endsWith(QStringLiteral(".zip"))) name.chop(4);
        }
        // A name is free for it while nothing but its own earlier output holds its output's name;
        // a ZIP's name also while no folder holds the name: a backup that packs its run folder
        // claims the ZIP's name by the folder's.
        const auto holds_other = [&](const QString &base) {
            const QString folder = target_dir.filePath(base), zip = folder + QStringLiteral(".zip");
            const bool folder_taken = entry_exists(folder) && folder != earlier;
            return compress ? folder_taken || (entry_exists(zip) && zip != earlier) : folder_taken;
        };
        if (holds_other(name)) name = next_free_name();
        run_folder = target_dir.filePath(name);
        zip_path = run_folder + QStringLiteral(".zip");
        build_folder = QDir(files.work_folder()).filePath(QStringLiteral("build"));
        next_output = [&] {
            ++attempt;
            run_folder = target_dir.filePath(next_free_name());
            zip_path = run_folder + QStringLiteral(".zip");
            return compress ? zip_path : run_folder;
        };
    }
    // A run that fails or stops leaves none of the folders it made behind empty: a backup that
    // saved nothing must not look like one that found nothing.
    struct RemoveEmptyOnFailure {
        QStringList made;
        const int exceptions = std::uncaught_exceptions();
        ~RemoveEmptyOnFailure() {
            if (std::uncaught_exceptions() <= exceptions) return;
            for (auto it = made.crbegin(); it != made.crend(); ++it) QDir().rmdir(*it);  // only when empty
        }
    } made_folders;
    const auto make_folder = [&](const QString &path) {
        const bool existed = entry_exists(path);
        if (const QString reason = make_folders(path); !reason.isEmpty()) throw folder_failure(reason);
        if (!existed) made_folders.made << path;
    };
    if (replace) {
        make_folder(build_folder);
    } else {
        // The run folder is made this run's own before anything is written into it: a name
        // that another run or the user took meanwhile is passed over for the next free one.
        // One to be packed is recorded before it is made: it goes once its ZIP holds it.
        for (;; ++attempt) {
            run_folder = target_dir.filePath(next_free_name());
            zip_path = run_folder + QStringLiteral(".zip");
            if (files.claim_run_folder(run_folder, compress ? std::optional<QString>(zip_path) : std::nullopt)) break;
        }
        build_folder = run_folder;
        made_folders.made << build_folder;
    }
    if (is_link(QFileInfo(build_folder)) || !QFileInfo(build_folder).isDir())
        throw folder_failure(file_moves::system_error_text(std::make_error_code(std::errc::not_a_directory)));

    qint64 folders = 0, matched = 0, saved = 0;
    bool limit_reached = false;
    Json details = Json::array();
    std::optional<Json> marks;  // the folder marks the earlier runs left
    if (_uses_folder_marks(workflow)) marks = stored_folder_marks(workflow);
    Json not_delivered = Json::array(), lost_to_renumbering = Json::array();
    Json unchecked = Json::array(), decided = Json::array(), not_opened = Json::array();
    std::exception_ptr first_not_opened;  // a run that could open none of its folders fails with it
    // The marks of the folders whose messages are on disk, synced.
    Json synced_marks = Json::object();
    const auto report_marks = [&] {
        if (!folder_marks) return;
        for (auto it = synced_marks.begin(); it != synced_marks.end(); ++it) (*folder_marks)[it.key()] = it.value();
    };
    // A run that fails or stops part-way leaves its files in the run folder; their marks still
    // count. Not so for a replacing run: the next run discards the folder it was building.
    struct ReportOnFailure {
        const std::function<void()> report;
        const int exceptions = std::uncaught_exceptions();
        ~ReportOnFailure() {
            if (!report || std::uncaught_exceptions() <= exceptions) return;
            try {
                report();
            } catch (...) {  // never a second exception while one is on its way
            }
        }
    } report_on_failure{replace ? std::function<void()>() : std::function<void()>(report_marks)};
    // The messages a failing run wrote stay in its folder, and count; not so for a replacing
    // run, whose folder the next run discards.
    const DoneWorkOnFailure report_done(replace ? nullptr : done, [&] {
        Json stats{{"folders", folders},           {"matched_messages", matched},
                   {"saved_messages", saved},      {"max_messages_per_run", cap.value_or(0)},
                   {"limit_reached", limit_reached}, {"local_backup_mode", mode},
                   {"path", run_folder},           {"delivery_details", details}};
        if (!lost_to_renumbering.empty()) stats[NOT_CARRIED_KEY] = lost_to_renumbering;
        return stats;
    });
    const std::vector<QString> local_folders = backup_folder_names(source_folders);
    size_t source_index = 0;
    for (const QString &source : source_folders) {
        const QString &local_folder = local_folders[source_index++];
        if (cap && saved >= *cap) {
            limit_reached = true;
            break;
        }
        _check_stop();
        const QString folder_dir = QDir(build_folder).filePath(local_folder);
        make_folder(folder_dir);
        ++folders;
        qint64 saved_here = 0;
        Json mark = marks ? marks->value(source.toStdString(), Json()) : Json();
        QList<quint64> missing, not_carried;
        bool capped = false;
        try {
            capped = _for_each_matching_message(
                workflow, account, source,
                [&] { return cap ? *cap - saved : std::numeric_limits<qint64>::max(); },
                [&](const QString &uid, const QByteArray &bytes) {
                    ++matched;
                    _save_backup_message(folder_dir, bytes, uid, target);
                    ++saved;
                    ++saved_here;
                },
                marks ? &mark : nullptr, false, &missing, &unchecked, &not_carried,
                UncheckedTries{folder_tries(rule_tries, source), true, &decided});
        } catch (const ImapFolderNotSelectedError &error) {
            // Named, and the other folders are still backed up.
            QDir().rmdir(folder_dir);  // only when empty
            --folders;
            _note_folder_failed(details, not_opened, source, error);
            if (!first_not_opened) first_not_opened = std::current_exception();
            continue;
        } catch (...) {
            note_not_delivered(lost_to_renumbering, source, not_carried);
            // The messages written before the failure count once they are synced.
            if (marks && mark.is_object()) {
                try {
                    if (saved_here > 0) _sync_backup_folder(folder_dir, target);
                    synced_marks[source.toStdString()] = mark;
                } catch (const std::exception &) {
                }
            }
            throw;
        }
        // One sync for the whole folder, before the run can say it is saved.
        if (saved_here > 0) _sync_backup_folder(folder_dir, target);
        if (marks && mark.is_object()) synced_marks[source.toStdString()] = mark;
        note_not_delivered(not_delivered, source, missing);
        note_not_delivered(lost_to_renumbering, source, not_carried);
        limit_reached = limit_reached || capped;
        // The entry names where the files lie once the run is complete.
        const QString final_dir = QDir(run_folder).filePath(QFileInfo(folder_dir).fileName());
        if (saved_here > 0)
            details.push_back(_delivery_entry(
                QStringLiteral("saved"), source, {final_dir},
                _format("backup_workflow.saved_folder_messages",
                        QStringLiteral("Saved {count} matching messages from {folder}."),
                        {{QStringLiteral("count"), QString::number(saved_here)}, {QStringLiteral("folder"), source}})));
        else
            details.push_back(_delivery_entry(QStringLiteral("skipped"), source, {},
                                              _text("backup_workflow.no_matching_messages_folder",
                                                    QStringLiteral("No matching messages found in this folder."))));
        if (capped) break;
    }
    if (folders == 0 && first_not_opened) std::rethrow_exception(first_not_opened);

    // Where the entries say the files lie, should a replacing run's output take another name.
    const QString planned_folder = run_folder;
    QString archive;
    if (compress && QFileInfo(build_folder).isDir()) {
        // Written in the work folder and put in place whole: a name in the target folder never
        // holds half an archive.
        const QString written = QDir(files.work_folder()).filePath(QFileInfo(zip_path).fileName());
        if (!replace) files.packing(build_folder);
        _write_zip(build_folder, written, true, target);
        if (replace) {
            zip_path = files.place_output(run_name, written, zip_path, next_output);
        } else {
            // A replacing backup may have taken the name meanwhile: the next free one.
            zip_path = files.place_archive(build_folder, written, zip_path, [&] {
                ++attempt;
                return target_dir.filePath(next_free_name()) + QStringLiteral(".zip");
            });
        }
        archive = zip_path;
        _sync_entries(target, target);  // the archive's name, before the files it holds go
        if (!replace) files.remove_packed(build_folder);
    } else if (replace) {
        run_folder = files.place_output(run_name, build_folder, run_folder, next_output);
    }

    if (run_folder != planned_folder)
        for (Json &entry : details)
            for (Json &place : entry["attachments"])
                if (place.is_string())
                    place = QDir(run_folder).filePath(QDir(planned_folder).relativeFilePath(py_str(place))).toStdString();
    const bool run_folder_exists = QFileInfo(run_folder).isDir();
    const QString limit_text = limit_reached ? _text("common.limit_reached_sentence", QStringLiteral(" and the limit was reached."))
                                             : QStringLiteral(".");
    BackupArchiveExecutionResult result;
    result.summary = saved ? _text("backup_workflow.summary_backup_finished", QStringLiteral("Mailbox backup finished"))
                           : _text("backup_workflow.summary_nothing_copied",
                                   QStringLiteral("Checked mailbox backup sources, nothing copied"));
    if (limit_reached && saved)
        result.summary += _text("common.limit_reached_suffix", QStringLiteral(" (run limit reached)"));
    const FormatArgs counts = {{QStringLiteral("folders"), QString::number(folders)},
                               {QStringLiteral("matched"), QString::number(matched)},
                               {QStringLiteral("saved"), QString::number(saved)},
                               {QStringLiteral("max_messages"), QString::number(cap.value_or(0))},
                               {QStringLiteral("limit_text"), limit_text}};
    result.detail = cap ? _format("backup_workflow.detail_incremental_backup",
                                  QStringLiteral("Processed {folders} source folders, matched {matched} messages, and "
                                                 "saved {saved} messages. Max messages per run was "
                                                 "{max_messages}{limit_text}"),
                                  counts)
                        : _format("backup_workflow.detail_full_backup",
                                  QStringLiteral("Processed {folders} source folders, matched {matched} messages, and "
                                                 "saved {saved} messages. Full local backup processed all matching "
                                                 "messages."),
                                  counts);
    if (!archive.isEmpty())
        result.detail += _format("backup_workflow.detail_compressed_path", QStringLiteral(" Compressed backup created at {path}."),
                                 {{QStringLiteral("path"), archive}});
    else if (run_folder_exists)
        result.detail += _format("backup_workflow.detail_backup_path", QStringLiteral(" Backup written to {path}."),
                                 {{QStringLiteral("path"), run_folder}});

    const bool done_something = saved > 0 || !archive.isEmpty();
    result.status = done_something ? QStringLiteral("success") : QStringLiteral("idle");
    result.record_history = done_something;
    _warn_not_delivered(result, not_opened);
    result.detail += _folders_not_opened_text(not_opened);
    _warn_not_delivered(result, not_delivered);
    _warn_not_delivered(result, unchecked);  // set aside by a rule that could not be checked
    _warn_not_delivered(result, decided);
    _warn_not_delivered(result, lost_to_renumbering);
    result.stats = Json::object();
    result.stats["folders"] = folders;
    result.stats["matched_messages"] = matched;
    result.stats["saved_messages"] = saved;
    result.stats["max_messages_per_run"] = cap.value_or(0);
    result.stats["limit_reached"] = limit_reached;
    result.stats["local_backup_mode"] = mode;
    result.stats["archive"] = archive;
    result.stats["path"] = done_something ? (archive.isEmpty() ? run_folder : archive) : QString();
    result.stats["delivery_details"] = details;
    if (!not_delivered.empty()) result.stats[NOT_DELIVERED_KEY] = not_delivered;
    if (!not_opened.empty()) result.stats["folders_not_opened"] = not_opened;
    if (!unchecked.empty()) result.stats[UNCHECKED_KEY] = unchecked;
    if (!decided.empty()) result.stats[UNCHECKED_DECIDED_KEY] = decided;
    if (!lost_to_renumbering.empty()) result.stats[NOT_CARRIED_KEY] = lost_to_renumbering;
    report_marks();
    return result;
}

// --- Archive move -------------------------------------------------------------------------------

BackupArchiveExecutionResult BackupArchiveService::_run_imap_archive_move(const Workflow &workflow,
                                                                         const IMAPAccount &account,
                                                                         const QStringList &source_folders,
                                                                         Json *folder_marks, Json *done,
                                                                         Json *rule_tries) const {
    const Json backup = config_section(workflow.config, "backup");
    const QString target = configured_mailbox_name(config_text(backup, "archive_target_folder").trimmed());
    if (target.isEmpty())
        throw AppError(_text("backup_workflow.archive_target_required_runtime",
                             QStringLiteral("Archive target folder is required")),
                       ErrorKind::Check);
    const qint64 cap = std::max<qint64>(1, config_number(backup, "max_messages_per_run", 100));
    const FormatArgs target_value = {{QStringLiteral("target"), target}};

    qint64 matched = 0, moved = 0, skipped_folders = 0;
    bool limit_reached = false;
    Json details = Json::array();
    Json not_delivered = Json::array(), lost_to_renumbering = Json::array();
    Json unchecked = Json::array(), decided = Json::array(), not_opened = Json::array();
    std::exception_ptr first_not_opened;  // a run that could open none of its folders fails with it
    std::optional<Json> marks;  // the folder marks the earlier runs left
    if (_uses_folder_marks(workflow)) marks = stored_folder_marks(workflow);
    const DoneWorkOnFailure report_done(done, [&] {
        Json stats{{"matched_messages", matched},       {"moved_messages", moved},
                   {"max_messages_per_run", cap},       {"limit_reached", limit_reached},
                   {"target_folder", target},           {"skipped_folders", skipped_folders},
                   {"delivery_details", details}};
        if (!lost_to_renumbering.empty()) stats[NOT_CARRIED_KEY] = lost_to_renumbering;
        return stats;
    });
    for (const QString &source : source_folders) {
        if (moved >= cap) {
            limit_reached = true;
            break;
        }
        _check_stop();
        if (source.trimmed().toLower() == target.toLower()) {
            ++skipped_folders;
            details.push_back(_delivery_entry(
                QStringLiteral("skipped"), source, {},
                _format("backup_workflow.skipped_target_same",
                        QStringLiteral("Skipped because source already matches archive target {target}."), target_value)));
            continue;
        }
        qint64 moved_here = 0;
        // Moved once the folder is read and its connection closed, so no move runs while the
        // server is still sending messages of that folder; the cap bounds the list. A message
        // flagged \Deleted is on its way out (or was copied here by an earlier run on a server
        // that can only copy and flag): archiving it would bring it back, or copy it again.
        QStringList to_move;
        QList<QByteArray> identities;  // of each in to_move
        Json mark = marks ? marks->value(source.toStdString(), Json()) : Json();
        QList<quint64> missing, not_carried;
        bool capped = false;
        try {
            capped = _for_each_matching_message(
                workflow, account, source, [&] { return cap - moved - to_move.size(); },
                [&](const QString &uid, const QByteArray &bytes) {
                    ++matched;
                    to_move << uid;
                    identities << _message_identity(bytes);
                },
                marks ? &mark : nullptr, true, &missing, &unchecked, &not_carried,
                UncheckedTries{folder_tries(rule_tries, source), false, &decided});
        } catch (const ImapFolderNotSelectedError &error) {
            _note_folder_failed(details, not_opened, source, error);  // the other folders are still archived
            if (!first_not_opened) first_not_opened = std::current_exception();
            continue;
        } catch (...) {
            note_not_delivered(lost_to_renumbering, source, not_carried);
            throw;
        }
        // Named also when a move fails: the folder's new mark no longer knows them.
        note_not_delivered(lost_to_renumbering, source, not_carried);
        // The mark counts a message as handled once it is moved: one the run did not get to
        // moving stays to be fetched again.
        qsizetype next_move = 0;
        struct KeepMarkOfMoved {
            const std::function<void()> keep;
            ~KeepMarkOfMoved() {
                try {
                    keep();
                } catch (...) {  // never a second exception while one is on its way
                }
            }
        } keep_mark{[&] {
            if (!folder_marks || !marks || !mark.is_object()) return;
            FolderMark left = FolderMark::read(mark);
            for (qsizetype i = next_move; i < to_move.size(); ++i)
                left.still_to_fetch(to_move[i].toULongLong(), identities[i]);
            if (const auto validity = json_unsigned(mark, "uidvalidity"))
                (*folder_marks)[source.toStdString()] = left.json(*validity);
        }};
        for (; next_move < to_move.size(); ++next_move) {
            _check_stop();
            _mail_service.process_message(account, to_move[next_move], false, target, source);
            ++moved;
            ++moved_here;
        }
        note_not_delivered(not_delivered, source, missing);
        limit_reached = limit_reached || capped;
        if (moved_here > 0)
            details.push_back(_delivery_entry(
                QStringLiteral("moved"), source, {},
                _format("backup_workflow.moved_messages", QStringLiteral("Moved {count} matching messages to {target}."),
                        {{QStringLiteral("count"), QString::number(moved_here)}, {QStringLiteral("target"), target}})));
        else
            details.push_back(_delivery_entry(QStringLiteral("skipped"), source, {},
                                              _format("backup_workflow.no_matching_messages_move",
                                                      QStringLiteral("No matching messages found to move into {target}."),
                                                      target_value)));
        if (capped) break;
    }
    if (first_not_opened && qsizetype(not_opened.size()) + skipped_folders == source_folders.size())
        std::rethrow_exception(first_not_opened);

    BackupArchiveExecutionResult result;
    result.summary = moved ? _text("backup_workflow.summary_archive_finished", QStringLiteral("Mailbox archive finished"))
                           : _text("backup_workflow.summary_nothing_moved",
                                   QStringLiteral("Checked mailbox archive sources, nothing moved"));
    if (limit_reached && moved)
        result.summary += _text("common.limit_reached_suffix", QStringLiteral(" (run limit reached)"));
    result.detail = _format(
        "backup_workflow.detail_archive_move",
        QStringLiteral("Matched {matched} messages and moved {moved} messages into {target}. Max messages per run was "
                       "{max_messages}{limit_text}"),
        {{QStringLiteral("matched"), QString::number(matched)},
         {QStringLiteral("moved"), QString::number(moved)},
         {QStringLiteral("target"), target},
         {QStringLiteral("max_messages"), QString::number(cap)},
         {QStringLiteral("limit_text"), limit_reached ? _text("common.limit_reached_sentence",
                                                              QStringLiteral(" and the limit was reached."))
                                                      : QStringLiteral(".")}});
    if (skipped_folders)
        result.detail += _format(
            "backup_workflow.detail_skipped_source_folders",
            QStringLiteral(" Skipped {count} source folders because they already matched the archive target."),
            {{QStringLiteral("count"), QString::number(skipped_folders)}});
    result.status = moved ? QStringLiteral("success") : QStringLiteral("idle");
    result.record_history = moved > 0;
    _warn_not_delivered(result, not_opened);
    result.detail += _folders_not_opened_text(not_opened);
    _warn_not_delivered(result, not_delivered);
    _warn_not_delivered(result, unchecked);  // set aside by a rule that could not be checked
    _warn_not_delivered(result, decided);
    _warn_not_delivered(result, lost_to_renumbering);
    result.stats = Json::object();
    result.stats["matched_messages"] = matched;
    result.stats["moved_messages"] = moved;
    result.stats["max_messages_per_run"] = cap;
    result.stats["limit_reached"] = limit_reached;
    result.stats["target_folder"] = target;
    result.stats["skipped_folders"] = skipped_folders;
    result.stats["delivery_details"] = details;
    if (!not_delivered.empty()) result.stats[NOT_DELIVERED_KEY] = not_delivered;
    if (!not_opened.empty()) result.stats["folders_not_opened"] = not_opened;
    if (!unchecked.empty()) result.stats[UNCHECKED_KEY] = unchecked;
    if (!decided.empty()) result.stats[UNCHECKED_DECIDED_KEY] = decided;
    if (!lost_to_renumbering.empty()) result.stats[NOT_CARRIED_KEY] = lost_to_renumbering;
    return result;
}

// --- Filters ------------------------------------------------------------------------------------

bool BackupArchiveService::_matches_regex_rules(const QString &text, const QString &rule) {
    const RuleCheck check = check_regex_rules(rule, text);
    if (check.outcome == MatchOutcome::Unchecked) throw AppError(check.unchecked_text(), ErrorKind::Check);
    return check.holds();
}

// "Since the last run" selects by UID: a message moved into the folder after the last run
// keeps the date it arrived with elsewhere, but gets a UID above everything seen so far.
bool BackupArchiveService::_uses_folder_marks(const Workflow &workflow) {
    const Json backup = config_section(workflow.config, "backup");
    return incremental_mode(backup) ||
           setting_word(backup, "selection_strategy", QStringLiteral("all_messages")) == QLatin1String("since_last_run");
}

std::optional<QDateTime> BackupArchiveService::_last_run_cutoff(const Workflow &workflow) {
    const Json &config = workflow.config;
    if (!config.is_object() || !config.contains("runtime") || !config["runtime"].is_object()) return std::nullopt;
    return parse_timestamp(config_text(config["runtime"], CUTOFF_KEY).trimmed());
}

std::optional<QDateTime> BackupArchiveService::_arrival_cutoff(const Workflow &workflow, const QDateTime &now) {
    if (_uses_folder_marks(workflow)) return std::nullopt;  // the UIDs select
    const QString strategy =
        setting_word(config_section(workflow.config, "backup"), "selection_strategy", QStringLiteral("all_messages"));
    if (strategy == QLatin1String("last_7_days")) return now.addSecs(-SEVEN_DAYS);
    if (strategy == QLatin1String("last_30_days")) return now.addSecs(-THIRTY_DAYS);
    return std::nullopt;
}

bool BackupArchiveService::_strategy_matches(const Workflow &workflow, const std::optional<QDateTime> &arrived,
                                             const QDateTime &now) {
    Filters strategy_only;
    strategy_only.cutoff = _arrival_cutoff(workflow, now);
    return _matches_filters(strategy_only, QByteArray(), arrived);
}

bool BackupArchiveService::_message_matches_backup_filters(const Workflow &workflow, const QByteArray &message,
                                                           const std::optional<QDateTime> &arrived) const {
    return _matches_filters(_backup_filters(workflow, QDateTime::currentDateTime()), message, arrived);
}

BackupArchiveService::Filters BackupArchiveService::_backup_filters(const Workflow &workflow, const QDateTime &now) {
    const Json backup = config_section(workflow.config, "backup");
    return {_arrival_cutoff(workflow, now), config_text(backup, "sender_regex").trimmed(),
            config_text(backup, "subject_regex").trimmed(), config_text(backup, "body_regex").trimmed()};
}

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
            body = _extract_body_text(message, filters.stop).trimmed();
        } catch (const MailStoppedError &) {
            throw RunStopped{};
        } catch (const MailError &error) {
            // Too large a structure to read: set aside and named like a rule that could not be checked.
            // Stored in English like every reason of a rule check; the history shows it translated.
            const QString reason = english_format(QStringLiteral("The message could not be read: {error}"),
                                                  {{QStringLiteral("error"), error_text(error)}});
            if (!unchecked) throw AppError(reason, ErrorKind::Check);
            *unchecked = reason;
            return false;
        }
        if (!holds(filters.body_rule, body, "body")) return false;
    }
    if (all.outcome != MatchOutcome::Unchecked) return true;
    if (!unchecked) throw AppError(all.unchecked_text(), ErrorKind::Check);
    *unchecked = all.unchecked_text();
    return false;
}

QString BackupArchiveService::_extract_body_text(const QByteArray &message, const StopCheck &stop) {
    // Only the body's own part is read: the other parts of a large message cost nothing here.
    std::optional<QString> body;
    std::optional<QString> first;  // the message's own part, when it is a leaf
    int leaves = 0;
    visit_mime_leaves(message, [&](const MimeLeaf &leaf, const MimePayload &payload) {
        ++leaves;
        if (body) return;
        if (leaf.content_type == "text/plain" && leaf.disposition != "attachment")
            body = decode_message_text_part(leaf, payload);
        else if (leaf.number == 1)
            first = decode_message_text_part(leaf, payload);
    }, stop);
    if (body) return *body;
    // A message that is not multipart is its own single leaf.
    if (leaves == 1 && first) return *first;
    return QString();
}

// --- Message files ------------------------------------------------------------------------------

std::optional<QDateTime> BackupArchiveService::_parse_message_date(const QString &text) {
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
        const int minutes = zone.mid(1, 2).toInt() * 60 + zone.mid(3, 2).toInt();
        if (minutes != 0 || zone.startsWith(QLatin1Char('+')))
            offset = (zone.startsWith(QLatin1Char('-')) ? -60 : 60) * minutes;
    } else if (auto it = zones.find(zone.toUpper()); it != zones.end()) {
        offset = it->second;
    }
    const QDateTime moment = offset ? QDateTime(date, time, Qt::OffsetFromUTC, *offset)
                                    : QDateTime(date, time);
    if (!moment.isValid()) return std::nullopt;
    return moment;
}

QString BackupArchiveService::_backup_message_date_prefix(const QString &date_header) {
    const auto date = _parse_message_date(date_header.trimmed());
    return date ? date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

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
    const auto failure = [&](int code) {
        return _target_failure("backup_workflow.message_file_failed",
                               QStringLiteral("Could not write a message file of the backup in {target}: {error}"),
                               target.isEmpty() ? folder : target,
                               file_moves::system_error_text(std::error_code(code, std::generic_category())));
    };
    for (int counter = 0;; ++counter) {
        const QString path = dir.filePath(counter == 0 ? base + QStringLiteral(".eml")
                                                       : QStringLiteral("%1_%2.eml").arg(base).arg(counter));
        const QByteArray name = QFile::encodeName(path);
        // Created exclusively: an existing file, or a link planted under the name, is never
        // written through.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int code = errno;
            if (code == EEXIST) continue;
            throw failure(code);
        }
        // Written with the system's own calls, so a full drive says so: its reason may come
        // with any write, or only when the file is closed.
        qint64 written = 0;
        int code = 0;
        while (written < message.size()) {
            const ssize_t count = ::write(fd, message.constData() + written, size_t(message.size() - written));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                code = count < 0 ? errno : ENOSPC;
                break;
            }
            written += count;
        }
        if (::close(fd) != 0 && code == 0) code = errno;
        if (code != 0) {
            ::unlink(name.constData());
            throw failure(code);
        }
        return path;
    }
}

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
    QStringList files;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) files << walk.next();
    files.sort();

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
        if (index < 0) {
            zip_source_free(source);
            throw abandon();
        }
        const time_t modified = time_t(QFileInfo(path).lastModified().toSecsSinceEpoch());
        if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) < 0 ||
            zip_file_set_mtime(archive, zip_uint64_t(index), modified, 0) < 0)
            throw abandon();
    }
    if (zip_close(archive) < 0) throw abandon();
    if (const QString reason = sync_file(zip_path); !reason.isEmpty()) throw failure(reason);
}

}  // namespace envelorix
