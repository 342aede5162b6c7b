// What a send-from-folder run knows of its files between runs, as their records say: whether a
// listed file is the version mailed before, what a run cut short left, and parked files.

#include "envelorix/engine/send_folder/run.h"

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace envelorix::send_folder_detail {

using namespace file_moves;

#ifdef Q_OS_UNIX
namespace {

FileStamp stamp_of(const struct stat &info) {
#ifdef Q_OS_DARWIN
    const struct timespec &modified = info.st_mtimespec;
#else
    const struct timespec &modified = info.st_mtim;
#endif
    // Whole seconds as the fingerprint has always counted them: milliseconds, cut toward zero.
    const qint64 msecs = qint64(modified.tv_sec) * 1000 + qint64(modified.tv_nsec) / 1000000;
    return FileStamp{qint64(info.st_size), msecs / 1000, qint64(modified.tv_nsec), quint64(info.st_ino)};
}

}  // namespace

std::optional<FileStamp> file_stamp_at(int folder, const char *name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, 0) != 0) return std::nullopt;
    return stamp_of(info);
}
#endif

std::optional<FileStamp> file_stamp(const QString &path, int folder, qsizetype name_at) {
#ifdef Q_OS_UNIX
    // One call for every value, read without a local-time conversion.
    struct stat info {};
    const int failed = folder >= 0 ? ::fstatat(folder, QFile::encodeName(path.mid(name_at)).constData(), &info, 0)
                                   : ::stat(QFile::encodeName(path).constData(), &info);
    if (failed != 0) return std::nullopt;
    return stamp_of(info);
#else
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    const qint64 msecs = info.lastModified().toMSecsSinceEpoch();
    return FileStamp{info.size(), msecs / 1000, (msecs % 1000) * 1000000, 0};
#endif
}

std::string entry_witness(const Drive &drive, const QString &path) {
#ifdef Q_OS_UNIX
    if (!watched_file_numbers_last(drive, path)) return {};
    struct stat info {};
    // The entry itself, as the move takes it: a link is moved as the link it is.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_nlink > 1) return {};
#ifdef Q_OS_DARWIN
    const struct timespec &changed = info.st_ctimespec;
#else
    const struct timespec &changed = info.st_ctim;
#endif
    return std::to_string(info.st_ino) + '|' + std::to_string(changed.tv_sec) + '|' + std::to_string(changed.tv_nsec);
#else
    Q_UNUSED(path);
    return {};
#endif
}

const std::set<std::string> &SendFolderRun::_present_keys() {
    if (!_present) {
        _present.emplace();
        for (const ListedFile &file : _listed) _present->insert(file.key.toStdString());
    }
    return *_present;
}

bool SendFolderRun::_duplicate_prevention() const {
    if (!_duplicate_prevention_flag) _duplicate_prevention_flag = config_flag(_filters, "duplicate_prevention", true);
    return *_duplicate_prevention_flag;
}

FileRecords::Upgrade SendFolderRun::_upgrade_context() {
    FileRecords::Upgrade upgrade;
    upgrade.list_claim = [](const QString &folder) -> std::optional<QStringList> {
        QStringList names;
        std::error_code code;
        for (fs::directory_iterator it(to_fs(folder), code); !code && it != fs::directory_iterator(); it.increment(code))
            names << from_fs(it->path().filename());
        if (code) return std::nullopt;
        return names;
    };
    upgrade.stamp_of = [](const QString &path) { return file_stamp(path); };
    upgrade.actions_for = [this](const QString &path) { return _folders.actions_for(path); };
    upgrade.parks_in_place = [this](const QString &path) { return same_file(_folders.error_target(path), path); };
    upgrade.retry_limit = _folders.error_retry_limit();
    return upgrade;
}

// Rule: a listed file is the version mailed before, and passed over, when its record is of a
// mailed version at its path with the same stamp, or of one that left its path and came back as
// it was (the same size and times, and the same bytes where the record holds their digest).
// With duplicate prevention off, only a mailed version that never left its path and whose
// actions are left to do is passed over. A mailed version at its path whose actions are left
// has them done now, without a second mail.
bool SendFolderRun::_handled_before(const ListedFile &file) {
    // The key in the records' own encoding, made in one buffer for every file of the pass.
    thread_local std::string key;
    const QChar *units = file.key.constData();
    const std::size_t size = std::size_t(file.key.size());
    key.resize(size);
    bool ascii = true;
    for (std::size_t i = 0; i < size; ++i) {
        ascii = ascii && units[i].unicode() < 0x80;
        key[i] = char(units[i].unicode());
    }
    if (!ascii) key = file.key.toStdString();
    if (const std::optional<bool> quick = _records.quick_processed(key, *file.stamp))
        return *quick && _duplicate_prevention();
    FileRecord *record = _records.at(file.key);
    if (!record || !record->mailed()) return false;
    switch (record->place) {
    case FilePlace::Path:
        if (!same_version(record->stamp, *file.stamp)) {
            // Written again before its actions were done: that version is gone, this one is new.
            if (record->state == FileState::Mailed) _records.forget(*record);
            return false;
        }
        if (record->state == FileState::Done) return _duplicate_prevention();
        try {
            return _act(*record);
        } catch (const std::exception &error) {
            if (is_account_failure(error) || is_store_failure(error)) throw;
            // The drive went away: the run ends, and the actions wait for it.
            fail_if_folder_gone(_source);
            return true;
        }
    case FilePlace::Held:
        return false;  // the file at its path is another version
    case FilePlace::Moved:
    case FilePlace::Gone: {
        if (!_duplicate_prevention()) return false;
        FileStamp mailed = record->stamp;
        mailed.inode = 0;  // come back as it was, perhaps under another number
        if (!same_version(mailed, *file.stamp)) return false;
        return record->digest.empty() || content_digest(file.path) == record->digest;
    }
    }
    return false;
}

bool SendFolderRun::_at_limit(const FileRecord &record, const std::string &fingerprint) const {
    const bool parked = record.state == FileState::SetAside ||
                        (record.state == FileState::Failed && record.attempts >= _folders.error_retry_limit());
    return parked && record.fingerprint() == fingerprint;
}

// A park whose move was under way when a run ended is finished only while the file in the
// watched folder is still the entry that move began with, same number and same status-change
// moment; any other (renamed out and back, or a copy) went to the error folder and was put back
// by the user, and goes out once more.
SendFolderRun::Parked SendFolderRun::_parked(const FileRecord &record, const QString &path) const {
    if (record.state != FileState::SetAside) return Parked::InPlace;
    if (record.place == FilePlace::Moved) return Parked::Moved;
    if (!record.actions.contains(QLatin1String(ACTION_PARK))) return Parked::InPlace;
    if (record.witness.empty()) return Parked::MoveUnderWay;
    const std::string now = entry_witness(_engine.drive(), path);
    return !now.empty() && now != record.witness ? Parked::Moved : Parked::MoveUnderWay;
}

// Whether the server took the mail is not known: the user is told, and the file is parked
// as one that used its attempts, so no pass mails it again while it stays unchanged. In the
// error folder, moving it back sends it again; parked where it is, changing it does.
void SendFolderRun::_park_possibly_sent(FileRecord &record, const QString &path, const QString &cause,
                                        const std::optional<Recipients> &recipients, const QStringList &attachments) {
    const QString hint = same_file(_folders.error_target(path), path)
                             ? QStringLiteral("The file stays in the watched folder and is passed over while it is "
                                              "unchanged. Change the file to send it again.")
                             : QStringLiteral("Move the file back from the error folder to send it again.");
    const QString detail = possibly_sent_detail(hint);
    const QString message = cause.isEmpty() ? detail : cause + QLatin1Char(' ') + detail;
    _engine.send_record().warn_possibly_sent(_workflow, QStringLiteral("workflow_file_possibly_sent"), path, hint);
    ++_count.error_files;
    _deliveries.push_back(
        _engine._note_delivery(_workflow, delivery_entry(QStringLiteral("failed"), path, recipients, attachments, message)));
    _restamp(record, path);
    record.possibly_sent = true;
    record.path = path;
    _park(record, path, message, record.attempts + 1);
}

// --- What runs cut short left -------------------------------------------------------------------

void SendFolderRun::_settle_held() {
    for (FileRecord *record : _records.unsettled()) {
        try {
            // A placeholder first: whether it was made for a copy's temporary file is read from
            // the record's temporaries.
            if (!record->placeholder.isEmpty() && !_settle_placeholder(*record)) continue;  // its record went
            // The copies' temporary files a run cut short left go, while they are what it made.
            if (!record->temporaries.empty()) {
                Json kept = Json::object();
                for (auto it = record->temporaries.begin(); it != record->temporaries.end(); ++it) {
                    const QString temporary = QString::fromStdString(it.key());
                    if (!QFileInfo(QFileInfo(temporary).absolutePath()).isDir()) {
                        kept[it.key()] = *it;  // its drive cannot be asked now
                        continue;
                    }
                    remove_recorded_entry(_engine.drive(), temporary, *it, QString::fromLatin1(TEMPORARY_SUFFIX));
                    if (is_recorded_entry(_engine.drive(), temporary, *it, QString::fromLatin1(TEMPORARY_SUFFIX)))
                        kept[it.key()] = *it;
                }
                if (kept != record->temporaries) {
                    record->temporaries = kept;
                    _records.save(*record);
                }
            }
            // Held aside by a run cut short before its record said so: held (only a mailed
            // version is held aside, so one whose record still says Mailing was mailed).
            struct stat info {};
            if (record->place == FilePlace::Path && !record->entry.isEmpty() &&
                (record->state == FileState::Mailed || record->state == FileState::Mailing) &&
                ::lstat(QFile::encodeName(record->entry).constData(), &info) == 0) {
                if (record->state == FileState::Mailing) {
                    record->actions = _folders.actions_for(record->path);
                    _records.move(*record, FileState::Mailed, FileRecords::Write::Later);
                }
                record->place = FilePlace::Held;
                _records.save(*record);
            }
            switch (record->state) {
            case FileState::Claimed:
                // A version taken up whose mail never reached its end: as it stood before.
                if (record->place == FilePlace::Held) _put_back(*record);
                else if (record->attempts > 0) _records.move(*record, FileState::Failed, FileRecords::Write::Later);
                else _records.forget(*record);
                break;
            case FileState::Mailed:
                if (record->place == FilePlace::Held && _finish_held(*record)) ++_finished_held_aside;
                break;
            case FileState::Done:
                if (!record->entry.isEmpty()) _release_claim_folder(*record);
                break;
            default:
                break;
            }
        } catch (const std::exception &error) {
            if (is_account_failure(error) || is_store_failure(error)) throw;
            // Left as it is: the next run looks again. A drive pulled meanwhile ends the run.
            fail_if_folder_gone(_source);
        }
    }
    _records.flush();
    fail_if_folder_gone(_source);
}

void SendFolderRun::_settle_absent() {
    const std::vector<FileRecord *> unsettled = _records.unsettled();
    if (unsettled.empty()) return;
    const std::set<std::string> &present = _present_keys();
    for (FileRecord *record : unsettled) {
        if (record->member != record->key.toStdString() || present.count(record->member)) continue;
        // Rule: the finer look at a mailed version that left its path (its nanoseconds and
        // digest) tells a new version written there in the same second from it only until a
        // pass finds the path empty; after that the fingerprint alone decides, as for any file
        // that comes back.
        if (record->state == FileState::Done && record->place != FilePlace::Path) {
            record->stamp.modified_nsecs = -1;
            record->stamp.inode = 0;
            record->digest.clear();
            _records.save(*record);
            continue;
        }
        if (record->place != FilePlace::Path) continue;
        try {
            switch (record->state) {
            case FileState::Mailing:
                // Taken away after its mail may have gone: nothing is left to park.
                _records.forget(*record);
                break;
            case FileState::Mailed:
                // Taken away before its actions: they wait for that version, should it come back.
                break;
            case FileState::Done:
                break;
            case FileState::SetAside:
                // A park's move under way when a run ended, done: the file left the folder.
                if (record->actions.contains(QLatin1String(ACTION_PARK))) {
                    record->actions.clear();
                    record->witness.clear();
                    record->place = FilePlace::Moved;
                    _records.save(*record);
                }
                break;
            default:
                break;
            }
        } catch (const std::exception &error) {
            if (is_account_failure(error) || is_store_failure(error)) throw;
        }
    }
    _records.flush();
}

// Rule: a placeholder is known by its record, never by being empty. One made for a copy's
// temporary file is the program's while that file still lies under its temporary name (it
// never took the placeholder's name). One made for a move of the version itself: where the
// version is, by its stamp and, where that cannot tell, its digest, decides: at the
// placeholder's name, the move was made; still where it came from, the placeholder is the
// program's and goes; at neither, nothing is decided while either cannot be looked at.
bool SendFolderRun::_settle_placeholder(FileRecord &record) {
    const QString placeholder = record.placeholder, source = record.placeholder_for;
    struct stat info {};
    const bool placeholder_there = ::lstat(QFile::encodeName(placeholder).constData(), &info) == 0;
    if (!placeholder_there && errno != ENOENT) return true;  // its drive cannot be asked now
    const bool folder = placeholder_there && S_ISDIR(info.st_mode);
    const auto remove_placeholder = [&] {
        if (placeholder_there && ::unlinkat(AT_FDCWD, QFile::encodeName(placeholder).constData(),
                                            folder ? AT_REMOVEDIR : 0) != 0)
            return false;
        record.placeholder.clear();
        record.placeholder_for.clear();
        _records.save(record);
        return true;
    };
    // Made for an entry of the program's own (a copy's temporary file, the claimed entry):
    // while that entry is there, it never took the placeholder's name.
    if (record.temporaries.contains(source.toStdString()) || source == record.entry) {
        struct stat entry {};
        const bool still_there = ::lstat(QFile::encodeName(source).constData(), &entry) == 0;
        if (!still_there && errno != ENOENT) return true;
        if (still_there || !placeholder_there) {
            remove_placeholder();
            return true;
        }
        record.placeholder.clear();
        record.placeholder_for.clear();
        if (source != record.entry) {
            _records.save(record);
            return true;
        }
        return _moved_to(record, placeholder);
    }
    // Made for the version at its path, which a newer version may hold by now.
    if (placeholder_there && !folder && _version_at(record, placeholder) == true) {
        record.placeholder.clear();
        record.placeholder_for.clear();
        return _moved_to(record, placeholder);
    }
    if (_version_at(record, source) == true) remove_placeholder();
    return true;
}

// The version the record holds went to `place` by a move a run cut short: back beside its path
// (an unmailed version put back, a file like any other now), or into a result folder.
bool SendFolderRun::_moved_to(FileRecord &record, const QString &place) {
    if (QFileInfo(place).absolutePath() == QFileInfo(record.path).absolutePath()) {
        _release_claim_folder(record);
        _records.forget(record);
        return false;
    }
    record.place = FilePlace::Moved;
    record.target = place;
    record.actions.removeAll(QLatin1String(record.state == FileState::SetAside ? ACTION_PARK : ACTION_MOVE));
    record.witness.clear();
    _release_claim_folder(record);
    if (record.state == FileState::Mailed && record.actions.isEmpty())
        _records.move(record, FileState::Done, FileRecords::Write::Later);
    else
        _records.save(record);
    return true;
}

bool SendFolderRun::_finish_held(FileRecord &record) {
    struct stat info {};
    if (::lstat(QFile::encodeName(record.entry).constData(), &info) != 0) {
        if (!_known_gone(record, record.entry)) return false;
        // Gone from its entry (done by a run cut short, or taken by someone): nothing is left.
        record.actions.clear();
        record.place = FilePlace::Gone;
        _release_claim_folder(record);
        _records.move(record, FileState::Done, FileRecords::Write::Later);
        return true;
    }
    try {
        if (!_act(record)) return false;
    } catch (const std::exception &error) {
        if (is_account_failure(error) || is_store_failure(error)) throw;
        // Stays held aside, out of the way of a newer version, and the next run tries again;
        // the user hears of it once.
        const QString path = record.path;
        if (_engine._first_notice(QStringLiteral("held aside\n%1\n%2").arg(_workflow.id.value_or(0)).arg(path)))
            _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_file_error"),
                                       english_format(QStringLiteral("{workflow_name} failed for {file_name}"),
                                                      {{QStringLiteral("workflow_name"), _workflow.name},
                                                       {QStringLiteral("file_name"), QFileInfo(path).fileName()}}),
                                       _workflow.id, std::nullopt, path, error_text(error));
        return false;
    }
    return true;
}

// Rule: an entry the program holds is known gone only when the drive it lies on can be asked
// and the folder above its claim folder is there; a pulled drive, a daemon gone or a folder not
// there (an empty mount point) decide nothing, and the action waits for them.
bool SendFolderRun::_known_gone(const FileRecord &record, const QString &path) const {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0) return false;
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const QString root = record.drive_root.isEmpty() ? drive_root_of(_source) : record.drive_root;
    if (root.isEmpty() || drive_away(root)) return false;
    QString above = QFileInfo(path).absolutePath();
    if (QFileInfo(above).fileName().startsWith(CLAIM_FOLDER_PREFIX)) above = QFileInfo(above).absolutePath();
    return ::stat(QFile::encodeName(above).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace envelorix::send_folder_detail
