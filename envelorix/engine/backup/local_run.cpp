// The local backup of BackupArchiveService, as the steps of one run: the target folder, the
// run's output folder, each source folder's messages fetched, decided and written, the output
// packed or put in place, and the result.

#include "envelorix/engine/backup/service.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/backup/files.h"
#include "envelorix/engine/backup/local_names.h"
#include "envelorix/engine/backup/run_state.h"
#include "envelorix/engine/backup/source_folders_run.h"
#include "envelorix/engine/shared/file_moves.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/mail/mail_errors.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include <cerrno>
#include <sys/stat.h>

namespace envelorix {

using namespace backup_run;

namespace {

const QString DEFAULT_NAME_TEMPLATE = QStringLiteral("archive_{yyyy}_{mm}_{dd}");
// Enough names for many runs within one second; beyond it the target folder wants tidying.
constexpr int MOST_OUTPUT_NAMES = 10000;

QString expand_home(const QString &path) {
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

bool entry_exists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool is_link(const QFileInfo &info) { return info.isSymLink() || info.isJunction(); }

// Makes the folder `path` inside a folder of the run's, which must be there: made with its
// parents, a folder whose drive was pulled meanwhile would land under the empty mount point.
// The system's reason when it cannot, else empty.
QString make_folder_in(const QString &path) {
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0) return {};
    const int code = errno;
    if (code == EEXIST && QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) return {};
    return file_moves::system_error_text(std::error_code(code == EEXIST ? ENOTDIR : code, std::generic_category()));
}

// Whether a run of the workflow went through before: its cut-off is noted.
bool completed_before(const Workflow &workflow) {
    const Json &config = workflow.config;
    if (!config.is_object()) return false;
    const auto runtime = config.find("runtime");
    return runtime != config.end() && runtime->is_object() && runtime->contains(BackupArchiveService::CUTOFF_KEY);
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
};

// Runs `report` when the run fails or stops part-way.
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
};

}  // namespace

class BackupArchiveService::LocalBackupRun : SourceFoldersRun {
public:
    LocalBackupRun(const BackupArchiveService &service, const Workflow &workflow, const IMAPAccount &account,
                   const QStringList &source_folders, Json *folder_marks, Json *done, OwnedPaths *owned,
                   Json *rule_tries)
        : SourceFoldersRun(service, workflow, account, source_folders, folder_marks, done, rule_tries),
          _owned(owned) {}

    BackupArchiveExecutionResult execute() {
        try {
            _open_target();
            _claim_output();
            _save_folders();
            _pack();
            return _result();
        } catch (const FolderGoneError &) {
            throw;
        } catch (const MailStoppedError &) {
            throw;
        } catch (const std::exception &error) {
            // A run cut short by its target folder going away (its drive pulled) fails as the
            // folder not being there, whatever the system answered where the run was.
            if (!_target.isEmpty() && used_folder_gone(_service._drive, _target, _owned, BACKUP_TARGETS_KEY))
                throw _target_gone(error_text(error));
            throw;
        }
    }

private:
    // The target folder is not there: one text for the folder, whatever the system answered.
    FolderGoneError _target_gone(const QString &reason) const {
        return FolderGoneError(_service._format("backup_workflow.target_folder_gone",
                                                QStringLiteral("The backup folder {target} is not there. Connect the "
                                                               "drive that holds it, or choose another folder."),
                                                {{QStringLiteral("target"), QDir::toNativeSeparators(_target)}}),
                               reason, ErrorKind::Io);
    }

    // Every failure in the target folder names the folder the user chose and the system's
    // reason, never a name the run drew or stamped: the same failure reads the same every run.
    AppError _target_failure(const char *key, const QString &english, const QString &reason) const {
        return _service._target_failure(key, english, _target, reason);
    }
    AppError _folder_failure(const QString &reason) const {
        return _target_failure("backup_workflow.backup_folder_failed",
                               QStringLiteral("Could not create a folder of the backup in {target}: {error}"), reason);
    }

    // The target folder, made when missing, with what killed runs left there removed first, and
    // only what the records name as the program's own.
    void _open_target() {
        const QString target_text = config_text(_backup, "target_path").trimmed();
        if (target_text.isEmpty())
            throw AppError(_service._text("backup_workflow.target_path_required_runtime",
                                          QStringLiteral("Local backup target path is required")),
                           ErrorKind::Check);
        _target = QDir::cleanPath(expand_home(target_text));
        QString why_not;
        const TargetFolder standing =
            make_target_folder(_service._drive, _target, _owned, completed_before(_workflow), why_not);
        if (standing == TargetFolder::Gone) throw _target_gone(why_not);
        if (standing == TargetFolder::Failed)
            throw _target_failure("backup_workflow.target_folder_failed",
                                  QStringLiteral("Could not create the backup folder {target}: {error}"), why_not);
        _files.emplace(_service._drive, _owned, _target, [this](BackupStep step, const QString &reason) {
            switch (step) {
            case BackupStep::MakeFolder:
                return _folder_failure(reason);
            case BackupStep::Replace:
                return _target_failure("backup_workflow.replace_earlier_failed",
                                       QStringLiteral("Could not replace the earlier backup in {target}: {error}"),
                                       reason);
            case BackupStep::Place:
                return _target_failure("backup_workflow.place_failed",
                                       QStringLiteral("Could not give the finished backup its name in {target}: {error}"),
                                       reason);
            case BackupStep::Sync:
                break;
            }
            return _service._sync_failure(_target, reason);
        });
        _files->remove_leftovers();

        QString name_template = config_text(_backup, "archive_name_template").trimmed();
        if (name_template.isEmpty()) name_template = DEFAULT_NAME_TEMPLATE;
        _run_name = backup_run_name(_service._render_brace_template(name_template, _service._base_context()));

        _mode = incremental_mode(_backup) ? QStringLiteral("incremental") : QStringLiteral("full");
        if (incremental_mode(_backup)) _cap = std::max<qint64>(1, config_number(_backup, "max_messages_per_run", 100));
        _replace = config_flag(_backup, "replace_existing");
        _compress = config_flag(_backup, "compress");
    }

    bool _taken(const QString &folder) const {
        return entry_exists(folder) || entry_exists(folder + QStringLiteral(".zip"));
    }

    // The names this run's output may take, in order (see backup_output_name); a name is free
    // while neither a folder nor a ZIP holds it.
    QString _next_free_name() {
        for (; _attempt < MOST_OUTPUT_NAMES; ++_attempt) {
            const QString name = backup_output_name(_run_name, _time, _attempt);
            if (!_taken(_target_dir.filePath(name))) return name;
        }
        throw _folder_failure(file_moves::system_error_text(std::make_error_code(std::errc::file_exists)));
    }

    void _make_folder(const QString &path) {
        const bool existed = entry_exists(path);
        if (const QString reason = make_folder_in(path); !reason.isEmpty()) throw _folder_failure(reason);
        if (!existed) _made_folders.made << path;
    }

    // The folder the run writes into, made its own before anything is written there.
    void _claim_output() {
        _target_dir = QDir(_target);
        _run_folder = _target_dir.filePath(_run_name);
        _zip_path = _run_folder + QStringLiteral(".zip");
        // The time is the run's, read once; so is the zone the messages' dates are told in.
        refresh_local_zone();
        _time = (_service._clock ? _service._clock() : QDateTime::currentDateTime()).toString(QStringLiteral("HHmmss"));
        // With replace the new backup is built in the run's work folder and takes its place only
        // when complete, so a failing run never leaves the user without a backup. It replaces only
        // the earlier output the records know as this backup's own; a name that anything else holds
        // gets a free name beside it, as a backup that keeps every run does.
        _build_folder = _run_folder;
        if (_replace) {
            QString name = _run_name;
            const std::optional<QString> earlier = _files->earlier_output(_run_name);
            if (earlier) {
                name = QFileInfo(*earlier).fileName();
                if (QFileInfo(*earlier).isFile() && name.endsWith(QStringLiteral(".zip"))) name.chop(4);
            }
            // A name is free for it while nothing but its own earlier output holds its output's name;
            // a ZIP's name also while no folder holds the name: a backup that packs its run folder
            // claims the ZIP's name by the folder's.
            const auto holds_other = [&](const QString &base) {
                const QString folder = _target_dir.filePath(base), zip = folder + QStringLiteral(".zip");
                const bool folder_taken = entry_exists(folder) && folder != earlier;
                return _compress ? folder_taken || (entry_exists(zip) && zip != earlier) : folder_taken;
            };
            if (holds_other(name)) name = _next_free_name();
            _run_folder = _target_dir.filePath(name);
            _zip_path = _run_folder + QStringLiteral(".zip");
            _build_folder = QDir(_files->work_folder()).filePath(QStringLiteral("build"));
            // Where a replacing run's output goes when its name is taken.
            _next_output = [this] {
                ++_attempt;
                _run_folder = _target_dir.filePath(_next_free_name());
                _zip_path = _run_folder + QStringLiteral(".zip");
                return _compress ? _zip_path : _run_folder;
            };
            _make_folder(_build_folder);
        } else {
            // The run folder is made this run's own before anything is written into it: a name
            // that another run or the user took meanwhile is passed over for the next free one.
            // One to be packed is recorded before it is made: it goes once its ZIP holds it.
            for (;; ++_attempt) {
                _run_folder = _target_dir.filePath(_next_free_name());
                _zip_path = _run_folder + QStringLiteral(".zip");
                if (_files->claim_run_folder(_run_folder, _compress ? std::optional<QString>(_zip_path) : std::nullopt))
                    break;
            }
            _build_folder = _run_folder;
            _made_folders.made << _build_folder;
        }
        if (is_link(QFileInfo(_build_folder)) || !QFileInfo(_build_folder).isDir())
            throw _folder_failure(file_moves::system_error_text(std::make_error_code(std::errc::not_a_directory)));
        _written.emplace(_build_folder);
    }

    void _report_marks() {
        if (!_folder_marks) return;
        for (auto it = _synced_marks.begin(); it != _synced_marks.end(); ++it) (*_folder_marks)[it.key()] = it.value();
    }

    Json _done_stats() const {
        return _with_not_carried(Json{{"folders", _folders},           {"matched_messages", _matched},
                                      {"saved_messages", _saved},      {"max_messages_per_run", _cap.value_or(0)},
                                      {"limit_reached", _limit_reached}, {"local_backup_mode", _mode},
                                      {"path", _run_folder},           {"delivery_details", _details}});
    }

    // Each source folder in turn, until the cap is reached.
    void _save_folders() {
        _read_marks();
        // A run that fails or stops part-way leaves its files in the run folder; their marks still
        // count. Not so for a replacing run: the next run discards the folder it was building.
        _report_on_failure.emplace(
            ReportOnFailure{_replace ? std::function<void()>() : std::function<void()>([this] { _report_marks(); })});
        // The messages a failing run wrote stay in its folder, and count; not so for a replacing
        // run, whose folder the next run discards.
        _report_done.emplace(_replace ? nullptr : _done, [this] { return _done_stats(); });
        const std::vector<QString> local_folders = backup_folder_names(_source_folders);
        _each_source([this] { return _cap && _saved >= *_cap; },
                     [&](qsizetype index) { return _save_folder(_source_folders[index], local_folders[size_t(index)]); });
    }

    // Fetches the folder's messages, decides each by the filters and writes those that pass;
    // false when the cap ended it.
    bool _save_folder(const QString &source, const QString &local_folder) {
        const QString folder_dir = QDir(_build_folder).filePath(local_folder);
        _make_folder(folder_dir);
        _written->folder_made(folder_dir);
        ++_folders;
        qint64 saved_here = 0;
        FolderPass pass;
        bool opened = false;
        try {
            opened = _fetch(
                source, [&] { return _cap ? *_cap - _saved : std::numeric_limits<qint64>::max(); },
                [&](const QString &uid, const QByteArray &bytes) {
                    ++_matched;
                    _written->file_written(_service._save_backup_message(folder_dir, bytes, uid, _target), bytes);
                    ++_saved;
                    ++saved_here;
                },
                false, true, pass);
        } catch (...) {
            // The messages written before the failure count once they are synced.
            if (_marks && pass.mark.is_object()) {
                try {
                    if (saved_here > 0) _service._sync_backup_folder(folder_dir, _target);
                    _synced_marks[source.toStdString()] = pass.mark;
                } catch (const std::exception &) {
                }
            }
            throw;
        }
        if (!opened) {
            // Named, and the other folders are still backed up.
            QDir().rmdir(folder_dir);  // only when empty
            _written->removed(folder_dir);
            --_folders;
            return true;
        }
        // One sync for the whole folder, before the run can say it is saved.
        if (saved_here > 0) _service._sync_backup_folder(folder_dir, _target);
        if (_marks && pass.mark.is_object()) _synced_marks[source.toStdString()] = pass.mark;
        note_not_delivered(_not_delivered, source, pass.missing);
        note_not_delivered(_lost_to_renumbering, source, pass.not_carried);
        _limit_reached = _limit_reached || pass.capped;
        // The entry names where the files lie once the run is complete.
        const QString final_dir = QDir(_run_folder).filePath(QFileInfo(folder_dir).fileName());
        if (saved_here > 0)
            _details.push_back(_service._delivery_entry(
                QStringLiteral("saved"), source, {final_dir},
                _service._format("backup_workflow.saved_folder_messages",
                                 QStringLiteral("Saved {count} matching messages from {folder}."),
                                 {{QStringLiteral("count"), QString::number(saved_here)},
                                  {QStringLiteral("folder"), source}})));
        else
            _details.push_back(_service._delivery_entry(
                QStringLiteral("skipped"), source, {},
                _service._text("backup_workflow.no_matching_messages_folder",
                               QStringLiteral("No matching messages found in this folder."))));
        return !pass.capped;
    }

    // The ZIP written, or a replacing run's folder put in place; the entries then name where
    // the files lie.
    void _pack() {
        const QString planned_folder = _run_folder;
        if (_compress && QFileInfo(_build_folder).isDir()) {
            // Written in the work folder and put in place whole: a name in the target folder never
            // holds half an archive.
            const QString written = QDir(_files->work_folder()).filePath(QFileInfo(_zip_path).fileName());
            if (!_replace) _files->packing(_build_folder, _written->digest());
            _service._write_zip(_build_folder, written, true, _target);
            if (_replace) {
                _zip_path = _files->place_output(_run_name, written, _zip_path, _next_output);
            } else {
                // A replacing backup may have taken the name meanwhile: the next free one.
                _zip_path = _files->place_archive(_build_folder, written, _zip_path, [&] {
                    ++_attempt;
                    return _target_dir.filePath(_next_free_name()) + QStringLiteral(".zip");
                });
            }
            _archive = _zip_path;
            _service._sync_entries(_target, _target);  // the archive's name, before the files it holds go
            if (!_replace) _files->remove_packed(_build_folder);
        } else if (_replace) {
            _run_folder = _files->place_output(_run_name, _build_folder, _run_folder, _next_output, _written->digest());
        }

        if (_run_folder != planned_folder)
            for (Json &entry : _details)
                for (Json &place : entry["attachments"])
                    if (place.is_string())
                        place = QDir(_run_folder)
                                    .filePath(QDir(planned_folder).relativeFilePath(py_str(place)))
                                    .toStdString();
    }

    BackupArchiveExecutionResult _result() {
        const bool run_folder_exists = QFileInfo(_run_folder).isDir();
        const QString limit_text =
            _limit_reached ? _service._text("common.limit_reached_sentence", QStringLiteral(" and the limit was reached."))
                           : QStringLiteral(".");
        BackupArchiveExecutionResult result;
        result.summary =
            _saved ? _service._text("backup_workflow.summary_backup_finished", QStringLiteral("Mailbox backup finished"))
                   : _service._text("backup_workflow.summary_nothing_copied",
                                    QStringLiteral("Checked mailbox backup sources, nothing copied"));
        if (_limit_reached && _saved)
            result.summary += _service._text("common.limit_reached_suffix", QStringLiteral(" (run limit reached)"));
        const FormatArgs counts = {{QStringLiteral("folders"), QString::number(_folders)},
                                   {QStringLiteral("matched"), QString::number(_matched)},
                                   {QStringLiteral("saved"), QString::number(_saved)},
                                   {QStringLiteral("max_messages"), QString::number(_cap.value_or(0))},
                                   {QStringLiteral("limit_text"), limit_text}};
        result.detail = _cap ? _service._format("backup_workflow.detail_incremental_backup",
                                                QStringLiteral("Processed {folders} source folders, matched {matched} "
                                                               "messages, and saved {saved} messages. Max messages "
                                                               "per run was {max_messages}{limit_text}"),
                                                counts)
                             : _service._format("backup_workflow.detail_full_backup",
                                                QStringLiteral("Processed {folders} source folders, matched {matched} "
                                                               "messages, and saved {saved} messages. Full local "
                                                               "backup processed all matching messages."),
                                                counts);
        if (!_archive.isEmpty())
            result.detail += _service._format("backup_workflow.detail_compressed_path",
                                              QStringLiteral(" Compressed backup created at {path}."),
                                              {{QStringLiteral("path"), _archive}});
        else if (run_folder_exists)
            result.detail += _service._format("backup_workflow.detail_backup_path",
                                              QStringLiteral(" Backup written to {path}."),
                                              {{QStringLiteral("path"), _run_folder}});

        const bool done_something = _saved > 0 || !_archive.isEmpty();
        result.status = done_something ? QStringLiteral("success") : QStringLiteral("idle");
        result.record_history = done_something;
        result.stats = Json::object();
        result.stats["folders"] = _folders;
        result.stats["matched_messages"] = _matched;
        result.stats["saved_messages"] = _saved;
        result.stats["max_messages_per_run"] = _cap.value_or(0);
        result.stats["limit_reached"] = _limit_reached;
        result.stats["local_backup_mode"] = _mode;
        result.stats["archive"] = _archive;
        result.stats["path"] = done_something ? (_archive.isEmpty() ? _run_folder : _archive) : QString();
        result.stats["delivery_details"] = _details;
        _report_left_behind(result);
        _report_marks();
        return result;
    }

    OwnedPaths *const _owned;

    // The target folder and the output of the run.
    QString _target;
    QString _run_name, _mode;
    std::optional<qint64> _cap;
    bool _replace = false, _compress = false;
    QDir _target_dir;
    QString _run_folder, _zip_path, _build_folder, _time, _archive;
    // What the run writes into its build folder, for the output's content digest.
    std::optional<WrittenFolderDigest> _written;
    int _attempt = 0;
    std::function<QString()> _next_output;  // where a replacing run's output goes when its name is taken

    // What the run did, beside what every run over its source folders counts.
    qint64 _folders = 0, _saved = 0;
    Json _synced_marks = Json::object();   // the marks of the folders whose messages are on disk, synced

    // What a failing or stopped run leaves, in this order when it unwinds: the work it did, the
    // marks of what it synced, no empty folder it made; then the records of its files.
    std::optional<BackupFiles> _files;
    RemoveEmptyOnFailure _made_folders;
    std::optional<ReportOnFailure> _report_on_failure;
    std::optional<DoneWorkOnFailure> _report_done;
};

BackupArchiveExecutionResult BackupArchiveService::_run_imap_backup_local(const Workflow &workflow,
                                                                         const IMAPAccount &account,
                                                                         const QStringList &source_folders,
                                                                         Json *folder_marks, Json *done,
                                                                         OwnedPaths *owned, Json *rule_tries) const {
    LocalBackupRun run(*this, workflow, account, source_folders, folder_marks, done, owned, rule_tries);
    return run.execute();
}

}  // namespace envelorix
