// What a send-from-folder run does with a file after its mail: copies, then the move to the
// success folder or the delete, only ever of the version that was mailed, from where the file
// is held aside; and the move of a parked file into the error folder.

#include "envelorix/engine/send_folder/run.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace envelorix::send_folder_detail {

using namespace file_moves;

bool watched_file_numbers_last(const Drive &drive, const QString &path) { return keeps_file_numbers(drive, path); }

bool coarse_version(const Drive &drive, const QString &path, const FileStamp &stamp) {
    return stamp.modified_nsecs % 1000000 == 0 && !watched_file_numbers_last(drive, path);
}

namespace {

// Reads the open file through, for the digest its reads take.
std::string read_through(const OpenedFile &file) {
    file.digest_reads();
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 offset = 0;;) {
        const qint64 count = file.read_at(offset, buffer.data(), buffer.size());
        offset += count;
        if (count < buffer.size()) break;
    }
    return file.read_digest();
}

}  // namespace

std::string content_digest(const QString &path) {
    const OpenedFile file = OpenedFile::open(path);
    return file.is_open() ? read_through(file) : std::string();
}

QString draw_claimed_entry(const QString &path) {
    const QString folder = CLAIM_FOLDER_PREFIX + QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                                                          QLatin1Char('0'));
    return QDir(QDir(QFileInfo(path).absolutePath()).filePath(folder)).filePath(QFileInfo(path).fileName());
}

namespace {

AppError move_error(const QString &source, const QString &target, const std::error_code &code) {
    return io_error(QStringLiteral("Could not move %1 to %2: %3").arg(source, target, system_error_text(code)));
}

// The folder does not let the program change what is in it.
bool is_refusal(const std::error_code &code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
           code == std::errc::read_only_file_system;
}

}  // namespace

void make_result_folder(const QString &folder, OwnedPaths &owned, const RunnerServices &engine,
                        const std::vector<EarlierUsedFolder> &earlier) {
    QString reason;
    const UsedFolder standing = make_used_folder(engine.drive(), folder, &owned, RESULT_FOLDERS_KEY, reason, earlier);
    // The device noted, for the next run to tell a pulled drive from a folder the user removed.
    owned.write();
    if (standing == UsedFolder::Gone)
        throw io_error(engine._format_translation(
            QStringLiteral("send_folder.result_folder_gone"),
            QStringLiteral("The folder {folder} is not there: {error}. Connect the drive that holds it, or choose "
                           "another folder."),
            {{QStringLiteral("folder"), QDir::toNativeSeparators(folder)}, {QStringLiteral("error"), reason}}));
    if (standing == UsedFolder::Failed)
        throw io_error(QStringLiteral("Could not create folder %1: %2").arg(folder, reason));
}

bool has_claim_folder_form(const QString &name) {
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(CLAIM_FOLDER_PREFIX) + QStringLiteral("[0-9a-f]{1,16}")));
    return form.match(name).hasMatch();
}

// Rule: the actions after a mail are done on the version that was mailed, or on none: what
// lies where the version should be is compared with it (stamp, and where the stamp cannot tell,
// digest) before anything is done, each copy is checked against the digest of the bytes mailed
// as it is written, and the delete against that digest on the descriptor it unlinks. A version
// that is not the mailed one is left as a new file (put back beside its path when it was held
// aside). The version is taken out of the way of writers (held aside) before it is moved or
// deleted, and a mailed version held aside never goes back into the watched folder: while an
// action fails it waits where it is held, and a later run finishes it once.
bool SendFolderRun::_act(FileRecord &record) {
    const QString path = record.path;
    const QString name = QFileInfo(path).fileName();
    QStringList renamed;
    const auto note = [&](const QString &placed) {
        if (QFileInfo(placed).fileName() != name) renamed << placed;
    };
    const auto success = _folders.resolve(ACTION_MOVE, QStringLiteral("sent"));
    // The result folders first: one that cannot be made leaves the version where it is.
    for (const QString &action : record.actions)
        if (action != QLatin1String(ACTION_DELETE))
            make_result_folder(action == QLatin1String(ACTION_MOVE) ? success : _folders.resolve(qPrintable(action), QString()),
                               _records.used_folders(), _engine, _earlier_folders);
    const bool deletes = record.actions.contains(QLatin1String(ACTION_DELETE));
    const bool leaves = deletes || record.actions.contains(QLatin1String(ACTION_MOVE));
    // Where no folder may be made beside the file, it is acted on where it lies, so a writer can
    // meet it from the look below until the move or the delete, the archive and copy copies in
    // between. The copies and the delete are checked against the digest of the bytes mailed; a
    // move within the drive is a rename, which carries along whatever was written meanwhile.
    std::error_code no_claim;
    if (leaves && record.place == FilePlace::Path) {
        const std::optional<bool> there = _version_at(record, path);
        if (!there) {
            // Not to be looked at: its drive pulled (the run ends), or taken away meanwhile.
            fail_if_folder_gone(_source);
            return true;
        }
        if (!*there) {
            _records.forget(record);  // written again since: a new file, which a later pass mails
            return false;
        }
        // The entry is recorded before anything is renamed into it (a record an earlier
        // version's memory gave has none yet).
        if (record.entry.isEmpty()) {
            record.entry = draw_claimed_entry(path);
            _records.save(record, FileRecords::Write::Synced);
        }
        if (!_hold_aside(record, no_claim)) return true;  // gone from its path: nothing left to do
    }
    const bool held = record.place == FilePlace::Held;
    const QString source = held ? record.entry : path;
    if (held) _engine.drive().reached("held", source);
    const auto not_mailed = [&] {
        if (held) _put_back(record);
        else _records.forget(record);
        return false;
    };
    const std::optional<bool> mailed = _version_at(record, source);
    if (!mailed) {
        // What cannot be looked at now is no other version: the actions wait for it.
        fail_if_folder_gone(_source);
        if (held) throw io_error(QStringLiteral("Could not read %1: %2").arg(source, QStringLiteral("it is not there")));
        return true;
    }
    if (!*mailed) return not_mailed();
    const auto notes = _records.notes_of(record);
    for (const char *action : {ACTION_ARCHIVE, ACTION_COPY}) {
        if (!record.actions.contains(QLatin1String(action))) continue;
        const QString copied =
            copy_into(_engine.drive(), source, _folders.resolve(action, QString()), notes.get(), false, _copy_check(record));
        if (copied.isEmpty()) return not_mailed();
        note(copied);
        record.actions.removeAll(QLatin1String(action));
        _records.save(record);
    }
    if (deletes) {
        if (!_delete_checked(record, source)) return not_mailed();
        record.place = FilePlace::Gone;
    } else if (leaves) {
        QString moved;
        try {
            moved = move_into(_engine.drive(), source, success, notes.get(), _copy_check(record));
        } catch (const AppError &) {
            // The folder refused a folder of the program's own and then the file's move too.
            if (!held) _files_stay_in(QFileInfo(path).absolutePath(), no_claim, false);
            throw;
        }
        if (moved.isEmpty()) return not_mailed();
        note(moved);
        record.place = FilePlace::Moved;
        record.target = moved;
    }
    record.actions.clear();
    _note_free_names(path, renamed);
    if (held) _release_claim_folder(record);
    _records.move(record, FileState::Done, FileRecords::Write::Later);
    return true;
}

// Into the claimed entry: a folder of the program's own beside the file, made exclusively (the
// one of that name the record names is the program's), then the file renamed into it. False when
// the file is gone from its path (its record then says so); `refused` says why the folder takes
// no folder of the program's, and the file is then acted on where it is.
bool SendFolderRun::_hold_aside(FileRecord &record, std::error_code &refused) {
    const QString path = record.path;
    const QString folder = QFileInfo(record.entry).absolutePath();
    const bool deletes = record.actions.contains(QLatin1String(ACTION_DELETE));
    std::error_code code;
    if (!create_folder(_engine.drive(), folder, code)) {
        if (is_refusal(code)) {
            refused = code;
            return true;
        }
        // Not made now: made by this record's run cut short, or a name of 64 random bits
        // someone else took, which is not the program's.
        struct stat info {};
        if (code || ::lstat(QFile::encodeName(record.entry).constData(), &info) == 0 ||
            ::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw move_error(path, folder, code ? code : std::make_error_code(std::errc::file_exists));
    }
    record.drive_root = drive_root_of(folder);
    code = rename_replacing(_engine.drive(), path, record.entry);
    if (code) {
        ::rmdir(QFile::encodeName(folder).constData());
        if (code == std::errc::no_such_file_or_directory) {
            fail_if_folder_gone(_source);
            record.actions.clear();
            record.entry.clear();
            record.place = FilePlace::Gone;
            _records.move(record, FileState::Done, FileRecords::Write::Later);
            return false;
        }
        if (is_refusal(code) && deletes) {
            refused = code;
            return true;
        }
        if (is_refusal(code)) _files_stay_in(QFileInfo(path).absolutePath(), code, false);
        throw move_error(path, record.entry, code);
    }
    record.place = FilePlace::Held;
    _records.save(record);
    return true;
}

std::optional<bool> SendFolderRun::_version_at(const FileRecord &record, const QString &source) const {
    const std::optional<FileStamp> now = file_stamp(source);
    if (!now) return std::nullopt;
    // Held aside or moved by a rename, a file keeps its number; a drive that numbers its files
    // anew keeps none in the record.
    if (!same_version(record.stamp, *now)) return false;
    // Where the stamp cannot tell versions apart, the bytes do.
    if (record.digest.empty() || !coarse_version(_engine.drive(), source, *now)) return true;
    std::string digest;
    try {
        digest = content_digest(source);
    } catch (const std::exception &) {
        return std::nullopt;  // its drive stopped answering
    }
    if (digest.empty()) return std::nullopt;
    return digest == record.digest;
}

CopyCheck SendFolderRun::_copy_check(const FileRecord &record) const {
    if (record.digest.empty()) return {};
    return [digest = record.digest](const OpenedFile &source) { return source.read_digest() == digest; };
}

// The mailed version at `source` is read through once on the descriptor it is unlinked by, its
// digest compared with the bytes mailed; after the unlink the descriptor says whether anyone
// wrote to it meanwhile, and such bytes are written back beside it under a free name, a new
// file. A name that does not resolve, or a drive that does not answer, is no delete: it waits.
bool SendFolderRun::_delete_checked(FileRecord &record, const QString &source) {
    const OpenedFile file = OpenedFile::open(source);
    const auto not_deleted = [&](const QString &reason) {
        return io_error(QStringLiteral("Could not delete %1: %2").arg(record.path, reason));
    };
    if (!file.is_open()) {
        if (file.refusal() == FileRefusal::Missing && _known_gone(record, source)) return true;
        throw not_deleted(file.refusal() == FileRefusal::Missing
                              ? system_error_text(std::make_error_code(std::errc::no_such_file_or_directory))
                              : file_refusal_reason(file.refusal()));
    }
    if (const std::string digest = read_through(file); !record.digest.empty() && digest != record.digest) return false;
    _engine.drive().reached("deleting", source);
    const FileTime mailed = file.modification_time();
    const auto unchanged = [&](const struct stat &now) {
        return qint64(now.st_size) == file.size() && qint64(now.st_mtim.tv_sec) == mailed.seconds &&
               qint64(now.st_mtim.tv_nsec) == mailed.nanoseconds;
    };
    if (::unlink(QFile::encodeName(source).constData()) != 0) {
        std::error_code code(errno, std::generic_category());
        // A FUSE drive hides a file that is still open instead of unlinking it, which one that
        // refuses renames cannot do: the file is closed first, after a last look on its
        // descriptor that nothing was written since the check.
        struct stat now {};
        if (code == std::errc::operation_not_permitted || code == std::errc::device_or_resource_busy) {
            if (::fstat(file.descriptor(), &now) == 0 && !unchanged(now)) return false;
            file.release();
            code = ::unlink(QFile::encodeName(source).constData()) == 0 ? std::error_code()
                                                                         : std::error_code(errno, std::generic_category());
            if (!code) return true;
        }
        if (is_refusal(code) && record.place == FilePlace::Path)
            _files_stay_in(QFileInfo(record.path).absolutePath(), code, true);
        throw not_deleted(system_error_text(code));
    }
    struct stat after {};
    if (::fstat(file.descriptor(), &after) != 0 || unchanged(after)) return true;
    // Written to between the check and the unlink: those bytes are a new version.
    const auto notes = _records.notes_of(record);
    const QString back = copy_opened_into(_engine.drive(), file, QFileInfo(record.path).fileName(),
                                          QFileInfo(record.path).absolutePath(), notes.get(), true);
    const struct timespec times[2] = {{0, UTIME_OMIT}, after.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(back).constData(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

// Back beside its path under its own name, or a free one when a newer version took it.
void SendFolderRun::_put_back(FileRecord &record) {
    const auto notes = _records.notes_of(record);
    move_into(_engine.drive(), record.entry, QFileInfo(record.path).absolutePath(), notes.get());
    _release_claim_folder(record);
    _records.forget(record);
}

void SendFolderRun::_release_claim_folder(FileRecord &record) {
    if (record.entry.isEmpty()) return;
    const QString folder = QFileInfo(record.entry).absolutePath();
    // Kept, named in the record, while it cannot go or its drive cannot be asked: looked at again.
    if (::rmdir(QFile::encodeName(folder).constData()) != 0 && (errno != ENOENT || !_known_gone(record, folder))) return;
    record.entry.clear();
    record.drive_root.clear();
    _records.save(record);
}

void SendFolderRun::_files_stay_in(const QString &folder, const std::error_code &code, bool deletes) {
    // The text names what was asked of the folder: a move, or a delete (which a refused
    // rename did not stop, and was refused itself).
    const QString key = deletes ? QStringLiteral("send_folder.files_cannot_be_moved")
                                : QStringLiteral("send_folder.files_cannot_be_moved_only");
    const QString english = deletes ? QStringLiteral("Files in {folder} cannot be moved or deleted: {reason}. Allow "
                                                     "changes there, or set the success folder to the watched folder.")
                                    : QStringLiteral("Files in {folder} cannot be moved: {reason}. Allow changes there, "
                                                     "or set the success folder to the watched folder.");
    const FormatArgs values = {{QStringLiteral("folder"), folder}, {QStringLiteral("reason"), system_error_text(code)}};
    if (_engine._first_notice(QString::number(_workflow.id.value_or(0)) + QStringLiteral("\nstay\n") + folder))
        _engine.logger().log_event(QStringLiteral("warning"), QStringLiteral("workflow_files_not_moved"),
                                   english_format(english, values), _workflow.id, std::nullopt, folder, QString());
    throw FilesStayError(_engine._format_translation(key, english, values));
}

// Tells in a file's delivery entry each place where it took a free name beside a file of its
// own name, which stays as it was.
void SendFolderRun::_note_free_names(const QString &path, const QStringList &renamed) {
    if (renamed.isEmpty() || _deliveries.empty() || py_str(_deliveries.back()["reference"]) != path) return;
    QStringList notes = {py_str(_deliveries.back()["detail"])};
    for (const QString &placed : renamed)
        notes << _engine._format_translation(
            QStringLiteral("send_folder.kept_under_free_name"),
            QStringLiteral("Stored as {path}: a file named {name} was already there."),
            {{QStringLiteral("path"), placed}, {QStringLiteral("name"), QFileInfo(path).fileName()}});
    _deliveries.back()["detail"] = notes.join(QLatin1Char(' ')).trimmed();
}

QStringList ResultFolders::actions_for(const QString &path) const {
    QStringList out;
    bool copy_is_the_file = false;
    for (const char *key : {ACTION_ARCHIVE, ACTION_COPY}) {
        const QString folder = resolve(key, QString());
        if (folder.isEmpty()) continue;
        if (same_file(QDir(folder).filePath(QFileInfo(path).fileName()), path)) copy_is_the_file = true;
        else out << QString::fromLatin1(key);
    }
    if (config_flag(actions, "delete_after_success", false)) {
        if (!copy_is_the_file) out << QString::fromLatin1(ACTION_DELETE);
    } else if (!same_file(resolve(ACTION_MOVE, QStringLiteral("sent")), QFileInfo(path).absolutePath())) {
        out << QString::fromLatin1(ACTION_MOVE);
    }
    return out;
}

// Tells in a mailed file's delivery entry that it could not be moved or deleted afterwards, and
// where it waits: where it was, or `held_in`, the folder of the program's own it is held aside in.
void SendFolderRun::_note_not_moved(const QString &path, const std::exception &error, const QString &held_in) {
    if (_deliveries.empty() || py_str(_deliveries.back()["reference"]) != path) return;
    const QString note =
        !held_in.isEmpty()
            ? _engine._format_translation(
                  QStringLiteral("send_folder.file_held_aside"),
                  QStringLiteral("The file was sent and waits in {folder}, a folder of the program's own, until this "
                                 "can be done; it is not sent again: {error}"),
                  {{QStringLiteral("folder"), held_in}, {QStringLiteral("error"), error_text(error)}})
            : _engine._format_translation(
                   QStringLiteral("send_folder.file_not_moved"),
                   QStringLiteral("The file was sent but stays where it is, and is not sent again: {error}"),
                   {{QStringLiteral("error"), error_text(error)}});
    _deliveries.back()["detail"] = (py_str(_deliveries.back()["detail"]) + QLatin1Char(' ') + note).trimmed();
}

// Where a parked file goes; its own path when the error folder is the file's folder.
QString ResultFolders::error_target(const QString &path) const {
    const QString folder = resolve("error_move_file_to", QStringLiteral("error"));
    return QDir(folder).filePath(QFileInfo(path).fileName());
}

QString SendFolderRun::_move_file_to_error(FileRecord &record) {
    const QString &path = record.path;
    const QString target = _folders.error_target(path);
    make_result_folder(QFileInfo(target).path(), _records.used_folders(), _engine, _earlier_folders);
    if (same_file(target, path)) return path;
    const auto notes = _records.notes_of(record);
    return move_into(_engine.drive(), path, QFileInfo(target).path(), notes.get());
}

}  // namespace envelorix::send_folder_detail
