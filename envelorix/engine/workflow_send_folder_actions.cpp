// What a send-from-folder run does with a file after its mail: copies, then the move to the
// success folder or the delete, only ever of the version that was mailed; and the move of a
// parked file into the error folder.

#include "envelorix/engine/workflow_send_folder_run.h"

#include <QRandomGenerator>

namespace envelorix::send_folder_detail {

using namespace file_moves;

bool same_version(const FileStamp &a, const FileStamp &b) {
    // A number of 0 is unknown: a drive that numbers its files anew keeps none to compare.
    return a.size == b.size && a.modified_secs == b.modified_secs && a.modified_nsecs == b.modified_nsecs &&
           (a.inode == b.inode || a.inode == 0 || b.inode == 0);
}

std::string mailed_version_text(const std::string &fingerprint, const FileStamp &stamp) {
    return fingerprint + '|' + std::to_string(stamp.modified_nsecs) + '|' + std::to_string(stamp.inode);
}

std::optional<FileStamp> mailed_version(const Json &stored, const std::string &fingerprint, const FileStamp &listed) {
    if (!stored.is_string()) return std::nullopt;
    const std::string &text = stored.get_ref<const std::string &>();
    // Stored before the finer look: the whole fingerprint is all there is to compare.
    if (text == fingerprint) return listed;
    if (text.size() <= fingerprint.size() || text.compare(0, fingerprint.size(), fingerprint) != 0 ||
        text[fingerprint.size()] != '|')
        return std::nullopt;
    const QList<QByteArray> finer = QByteArray::fromStdString(text.substr(fingerprint.size() + 1)).split('|');
    bool nsecs_ok = false, inode_ok = false;
    FileStamp mailed = listed;
    if (finer.size() != 2) return std::nullopt;
    mailed.modified_nsecs = finer[0].toLongLong(&nsecs_ok);
    mailed.inode = finer[1].toULongLong(&inode_ok);
    if (!nsecs_ok || !inode_ok) return std::nullopt;
    return mailed;
}

namespace {

AppError move_error(const QString &source, const QString &target, const std::error_code &code) {
    return io_error(QStringLiteral("Could not move %1 to %2: %3").arg(source, target, system_error_text(code)));
}

}  // namespace

// A file taken out of the way of anyone writing to its path before it is moved or deleted:
// renamed, under its own name, into a folder of the program's own beside it. What is found
// there is compared with the version that was mailed before anything is done with it, and put
// back when it differs or when the move or delete fails. A run killed meanwhile leaves the
// folder, and the next listing puts the file back.
class ClaimedFile {
public:
    // None when the file is gone.
    static std::optional<ClaimedFile> take(const QString &path) {
        const QString folder_of_file = QFileInfo(path).absolutePath();
        const QString name = QFileInfo(path).fileName();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString folder = QDir(folder_of_file).filePath(
                CLAIM_FOLDER_PREFIX + QString::number(QRandomGenerator::global()->generate64(), 16));
            std::error_code code;
            if (!fs::create_directory(to_fs(folder), code)) {
                if (!code) continue;  // taken: another name
                throw move_error(path, folder, code);
            }
            const QString claimed = QDir(folder).filePath(name);
            code = rename_replacing(path, claimed);
            if (code) {
                std::error_code ignored;
                fs::remove(to_fs(folder), ignored);
                if (code == std::errc::no_such_file_or_directory) return std::nullopt;
                throw move_error(path, claimed, code);
            }
            return ClaimedFile(path, claimed);
        }
        throw move_error(path, folder_of_file, std::make_error_code(std::errc::file_exists));
    }

    ClaimedFile(ClaimedFile &&other) noexcept
        : _path(std::move(other._path)), _claimed(std::exchange(other._claimed, QString())) {}
    ClaimedFile(const ClaimedFile &) = delete;
    ClaimedFile &operator=(const ClaimedFile &) = delete;
    ~ClaimedFile() {
        try {
            put_back();
        } catch (...) {
            // Left in the claim folder, the next listing puts it back.
        }
    }

    const QString &path() const { return _claimed; }

    // Back beside where it was: under its own name, or a free one when a new file took it.
    void put_back() {
        if (_claimed.isEmpty()) return;
        move_into(_claimed, QFileInfo(_path).absolutePath());
        done();
    }

    // The file left the claim folder (moved on or deleted); the folder goes.
    void done() {
        if (_claimed.isEmpty()) return;
        std::error_code ignored;
        fs::remove(to_fs(QFileInfo(std::exchange(_claimed, QString())).absolutePath()), ignored);
    }

private:
    ClaimedFile(QString path, QString claimed) : _path(std::move(path)), _claimed(std::move(claimed)) {}

    QString _path;
    QString _claimed;  // empty once put back or done
};

QString restore_claimed_file(const QString &claim_folder) {
    QString restored;
    std::error_code code;
    for (fs::directory_iterator it(to_fs(claim_folder), code); !code && it != fs::directory_iterator(); it.increment(code))
        restored = move_into(from_fs(it->path()), QFileInfo(claim_folder).absolutePath());
    std::error_code ignored;
    fs::remove(to_fs(claim_folder), ignored);
    return restored;
}

// The move or delete after a mail takes the version that was mailed, or none: a file whose
// size, time or identity changed since it was read for its mail stays as a new file.
// Copies first; then the file is deleted when the workflow asks for it, else moved to the
// success folder. A deleted file stays in the run memory, so it is never mailed again. Gives
// the places where the file, or a copy, took another name than its own; none when the file
// is no longer the version `mailed`, and then nothing was done with it.
std::optional<QStringList> SendFolderRun::_apply_file_actions(const QString &path, const FileStamp &mailed) {
    const QString name = QFileInfo(path).fileName();
    QStringList renamed;
    const auto note = [&](const QString &placed) {
        if (QFileInfo(placed).fileName() != name) renamed << placed;
    };
    // A result folder that is the file's own folder is skipped: the file is its own copy.
    QStringList copy_folders;
    bool copy_is_the_file = false;
    for (const char *key : {"archive_to", "copy_file_to"}) {
        const QString folder = _resolve_action_dir(key, QString());
        if (folder.isEmpty()) continue;
        make_folder(folder);
        if (same_file(QDir(folder).filePath(name), path))
            copy_is_the_file = true;
        else
            copy_folders << folder;
    }
    const bool delete_it = config_flag(_actions, "delete_after_success", false);
    QString success;
    if (!delete_it) {
        success = _resolve_action_dir("move_file_to", QStringLiteral("sent"));
        make_folder(success);
    }
    // A copy folder that is the file's own folder keeps the file as its copy.
    const bool moves = delete_it ? !copy_is_the_file : !same_file(QDir(success).filePath(name), path);
    std::optional<ClaimedFile> claimed = moves ? ClaimedFile::take(path) : std::nullopt;
    if (moves && !claimed) return renamed;  // gone: nothing left to move or delete
    const QString &source = claimed ? claimed->path() : path;
    const std::optional<FileStamp> now = file_stamp(source);
    if (!now || !same_version(*now, mailed)) return std::nullopt;  // the claim puts it back
    for (const QString &folder : copy_folders) note(copy_into(source, folder, &_temporary));
    if (!claimed) return renamed;
    if (delete_it) {
        std::error_code code;
        fs::remove(to_fs(source), code);
        if (code)
            throw io_error(QStringLiteral("Could not delete %1: %2").arg(path, system_error_text(code)));
    } else {
        note(move_into(source, success, &_temporary));
    }
    claimed->done();
    return renamed;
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

bool SendFolderRun::_file_actions_change_something(const QString &path) const {
    const QString name = QFileInfo(path).fileName();
    if (config_flag(_actions, "delete_after_success", false)) return true;
    for (const char *key : {"archive_to", "copy_file_to"})
        if (!_resolve_action_dir(key, QString()).isEmpty()) return true;
    return !same_file(QDir(_resolve_action_dir("move_file_to", QStringLiteral("sent"))).filePath(name), path);
}

// Tells in a mailed file's delivery entry that it could not be moved or deleted afterwards.
void SendFolderRun::_note_not_moved(const QString &path, const std::exception &error) {
    if (_deliveries.empty() || py_str(_deliveries.back()["reference"]) != path) return;
    const QString note = _engine._format_translation(
        QStringLiteral("send_folder.file_not_moved"),
        QStringLiteral("The file was sent but stays where it is, and is not sent again: {error}"),
        {{QStringLiteral("error"), error_text(error)}});
    _deliveries.back()["detail"] = (py_str(_deliveries.back()["detail"]) + QLatin1Char(' ') + note).trimmed();
}

// Completes the actions of a file mailed by an earlier run, without mailing it again. A file
// mailed is never failed nor parked for its move: one that still cannot be moved stays where
// it is, and the next run tries again.
void SendFolderRun::_finish_file_actions(const QString &path, const QString &key, const FileStamp &mailed) {
    try {
        if (!_apply_file_actions(path, mailed)) return _forget_mailed_version(key);
        _pending_file_actions().erase(key.toStdString());
        _touch("pending_file_actions", key, true);
        _clear_failed_file_state(key);
    } catch (const std::exception &error) {
        if (is_account_failure(error) || is_store_failure(error)) throw;
    }
}

// The file in the folder is not the version that was mailed: it is a new file, which the
// memory must not take for the mailed one (their whole seconds can be the same).
void SendFolderRun::_forget_mailed_version(const QString &key) {
    const std::string member = key.toStdString();
    runtime_map(_workflow, "processed_files").erase(member);
    _processed_index.reset();
    _touch("processed_files", key, true);
    _pending_file_actions().erase(member);
    _touch("pending_file_actions", key, true);
    _persist();
}

// Where a parked file goes; its own path when the error folder is the file's folder.
QString SendFolderRun::_error_target(const QString &path) const {
    const QString folder = _resolve_action_dir("error_move_file_to", QStringLiteral("error"));
    return QDir(folder).filePath(QFileInfo(path).fileName());
}

QString SendFolderRun::_move_file_to_error(const QString &path) {
    const QString target = _error_target(path);
    make_folder(QFileInfo(target).path());
    return same_file(target, path) ? path : move_into(path, QFileInfo(target).path(), &_temporary);
}

}  // namespace envelorix::send_folder_detail
