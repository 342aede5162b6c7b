// What a send-from-folder run does with a file after its mail: copies, then the move to the
// success folder or the delete, only ever of the version that was mailed; and the move of a
// parked file into the error folder.

#include "envelorix/engine/workflow_send_folder_run.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace envelorix::send_folder_detail {

using namespace file_moves;

bool same_version(const FileStamp &a, const FileStamp &b) {
    // A number of 0 is unknown: a drive that numbers its files anew keeps none to compare.
    return a.size == b.size && a.modified_secs == b.modified_secs && a.modified_nsecs == b.modified_nsecs &&
           (a.inode == b.inode || a.inode == 0 || b.inode == 0);
}

std::string mailed_version_text(const std::string &fingerprint, const FileStamp &stamp, const std::string &digest) {
    std::string text = fingerprint + '|' + std::to_string(stamp.modified_nsecs) + '|' + std::to_string(stamp.inode);
    if (!digest.empty()) text += '|' + digest;
    return text;
}

bool watched_file_numbers_last(const Drive &drive, const QString &path) { return keeps_file_numbers(drive, path); }

bool coarse_version(const Drive &drive, const QString &path, const FileStamp &stamp) {
    return stamp.modified_nsecs % 1000000 == 0 && !watched_file_numbers_last(drive, path);
}

std::string content_digest(const QString &path) {
    const OpenedFile file = OpenedFile::open(path);
    if (!file.is_open()) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 offset = 0;;) {
        const qint64 count = file.read_at(offset, buffer.data(), buffer.size());
        if (count < 0) return {};
        hash.addData(QByteArrayView(buffer.constData(), count));
        offset += count;
        if (count < buffer.size()) break;
    }
    return hash.result().toHex().toStdString();
}

std::optional<FileStamp> mailed_version(const Json &stored, const std::string &fingerprint, const FileStamp &listed,
                                        std::string *digest) {
    if (digest) digest->clear();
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
    if (finer.size() != 2 && finer.size() != 3) return std::nullopt;
    mailed.modified_nsecs = finer[0].toLongLong(&nsecs_ok);
    mailed.inode = finer[1].toULongLong(&inode_ok);
    if (!nsecs_ok || !inode_ok) return std::nullopt;
    if (digest && finer.size() == 3) *digest = finer[2].toStdString();
    return mailed;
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

// A file taken out of the way of anyone writing to its path before it is moved or deleted:
// renamed, under its own name, into a folder of the program's own beside it, recorded as such
// before it is made. What is found there is compared with the version that was mailed before
// anything is done with it, and put back when it differs or when the move or delete fails. A
// run killed meanwhile leaves the folder and its record, and the next run puts the file back.
class ClaimedFile {
public:
    // None when the file is gone.
    // None when the file is gone, or when the folder refuses a new folder (`refused` says why);
    // a folder that lets no file out raises FilesStayError through `stay`.
    // `deletes`: the file is to be deleted, which a folder that refuses renames may still allow:
    // a refused rename is then told through `refused` too.
    static std::optional<ClaimedFile> take(const Drive &drive, const QString &path, const QString &folder,
                                           OwnedPaths &claims, TemporaryFileRecord *placeholders, std::error_code &refused, const std::function<void(const std::error_code &)> &stay,
                                           bool deletes = false) {
        const auto unrecord = [&] {
            claims.forget(folder);
            claims.write();
        };
        std::error_code code;
        if (!create_folder(drive, folder, code)) {
            unrecord();
            if (is_refusal(code)) {
                refused = code;
                return std::nullopt;
            }
            // A name of 64 random bits already taken is not the program's: the record goes.
            throw move_error(path, folder, code ? code : std::make_error_code(std::errc::file_exists));
        }
        if (const auto made = entry_identity(folder, EntryKind::Folder)) claims.made(folder, *made, true);
        const QString claimed = QDir(folder).filePath(QFileInfo(path).fileName());
        code = rename_replacing(drive, path, claimed);
        if (code) {
            std::error_code ignored;
            if (fs::remove(to_fs(folder), ignored)) unrecord();
            if (code == std::errc::no_such_file_or_directory) return std::nullopt;
            if (is_refusal(code) && deletes) {
                refused = code;
                return std::nullopt;
            }
            if (is_refusal(code)) stay(code);
            throw move_error(path, claimed, code);
        }
        return ClaimedFile(drive, path, claimed, claims, placeholders);
    }

    // The file a killed run held aside at `claimed`, taken from `path`. When its actions
    // fail, it stays held aside for the next run rather than coming back as a new file.
    static ClaimedFile adopt(const Drive &drive, const QString &path, const QString &claimed, OwnedPaths &claims,
                             TemporaryFileRecord *placeholders) {
        ClaimedFile file(drive, path, claimed, claims, placeholders);
        file._adopted = true;
        return file;
    }
    bool adopted() const { return _adopted; }

    ClaimedFile(ClaimedFile &&other) noexcept
        : _drive(other._drive), _path(std::move(other._path)), _claimed(std::exchange(other._claimed, QString())), _claims(other._claims),
          _placeholders(other._placeholders), _adopted(other._adopted) {}
    ClaimedFile(const ClaimedFile &) = delete;
    ClaimedFile &operator=(const ClaimedFile &) = delete;
    ~ClaimedFile() {
        if (_adopted) return;
        try {
            put_back();
        } catch (...) {
            // Left in the claim folder, the next run puts it back.
        }
    }

    const QString &path() const { return _claimed; }

    // Back beside where it was: under its own name, or a free one when a new file took it.
    void put_back() {
        if (_claimed.isEmpty()) return;
        move_into(_drive, _claimed, QFileInfo(_path).absolutePath(), _placeholders);
        done();
    }

    // The file left the claim folder (moved on or deleted); the folder goes, and its record.
    void done() {
        if (_claimed.isEmpty()) return;
        const QString folder = QFileInfo(std::exchange(_claimed, QString())).absolutePath();
        std::error_code ignored;
        if (!fs::remove(to_fs(folder), ignored)) return;  // kept, record and all: the next run looks again
        _claims.forget(folder);
        _claims.write();
    }

private:
    ClaimedFile(const Drive &drive, QString path, QString claimed, OwnedPaths &claims,
                TemporaryFileRecord *placeholders)
        : _drive(drive), _path(std::move(path)), _claimed(std::move(claimed)), _claims(claims), _placeholders(placeholders) {}

    const Drive &_drive;
    QString _path;
    QString _claimed;  // empty once put back or done
    OwnedPaths &_claims;
    TemporaryFileRecord *_placeholders;  // notes the placeholder of a move back, where the drive needs one
    bool _adopted = false;
};

bool has_claim_folder_form(const QString &name) {
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(CLAIM_FOLDER_PREFIX) + QStringLiteral("[0-9a-f]{1,16}")));
    return form.match(name).hasMatch();
}

QString restore_claimed_file(const Drive &drive, const QString &claim_folder, TemporaryFileRecord *placeholders) {
    QString restored;
    std::error_code code;
    for (fs::directory_iterator it(to_fs(claim_folder), code); !code && it != fs::directory_iterator(); it.increment(code))
        restored = move_into(drive, from_fs(it->path()), QFileInfo(claim_folder).absolutePath(), placeholders);
    std::error_code ignored;
    fs::remove(to_fs(claim_folder), ignored);
    return restored;
}

QString SendFolderRun::_new_claim_folder(const QString &path) {
    const QString folder = QDir(QFileInfo(path).absolutePath())
                               .filePath(CLAIM_FOLDER_PREFIX + QStringLiteral("%1").arg(
                                                                   QRandomGenerator::system()->generate64(), 16, 16,
                                                                   QLatin1Char('0')));
    _claims.making(folder, EntryKind::Folder, Json{{DRAWN_NAME_FIELD, true}});
    return folder;
}

QString SendFolderRun::_recorded_claim_folder(const QString &path) {
    if (_claim_ahead && _claim_ahead->first == path) return std::exchange(_claim_ahead, std::nullopt)->second;
    const QString folder = _new_claim_folder(path);
    _persist();
    return folder;
}

// The record of a claim folder that is gone, or is another folder now, goes; that folder is
// left as it is. Those still as recorded are dealt with where the listing meets them.
// A claim folder is known by is_recorded_entry: its name is drawn at random for it (records
// an earlier version wrote do not say so, but its names were drawn too). While the folder that
// holds it cannot be looked at (its drive pulled), nothing is decided.
void SendFolderRun::_drop_stale_claim_records() {
    const Drive &drive = _engine.drive();
    remove_owned_leftovers(drive, _claims, QString(), [&drive](const QString &folder, const Json &record) {
        if (!entry_identity(folder, EntryKind::Folder))
            return QFileInfo(QFileInfo(folder).absolutePath()).isDir() ? LeftoverAction::Release : LeftoverAction::Keep;
        Json drawn = record;
        drawn[DRAWN_NAME_FIELD] = true;
        return is_recorded_entry(drive, folder, drawn) ? LeftoverAction::Keep : LeftoverAction::Release;
    });
}

// The move or delete after a mail takes the version that was mailed, or none: a file whose
// size, time or identity changed since it was read for its mail stays as a new file.
// Copies first; then the file is deleted when the workflow asks for it, else moved to the
// success folder. A deleted file stays in the run memory, so it is never mailed again. Gives
// the places where the file, or a copy, took another name than its own; none when the file
// is no longer the version `mailed`, and then nothing was done with it.
std::optional<QStringList> SendFolderRun::_apply_file_actions(const QString &path, const FileStamp &mailed,
                                                              const QString &held, const std::string &digest) {
    const QString name = QFileInfo(path).fileName();
    QStringList renamed;
    const auto note = [&](const QString &placed) {
        if (QFileInfo(placed).fileName() != name) renamed << placed;
    };
    // A result folder that is the file's own folder is skipped: the file is its own copy.
    QStringList copy_folders;
    bool copy_is_the_file = false;
    for (const char *key : {"archive_to", "copy_file_to"}) {
        const QString folder = _folders.resolve(key, QString());
        if (folder.isEmpty()) continue;
        make_result_folder(folder, _owned, _engine, _earlier_folders);
        if (same_file(QDir(folder).filePath(name), path))
            copy_is_the_file = true;
        else
            copy_folders << folder;
    }
    const bool delete_it = config_flag(_actions, "delete_after_success", false);
    QString success;
    if (!delete_it) {
        success = _folders.resolve("move_file_to", QStringLiteral("sent"));
        make_result_folder(success, _owned, _engine, _earlier_folders);
    }
    // Whether the success folder is the file's own is told by the folders: a hard link or a link
    // back to the file under its name there is another entry, and the file moves beside it. A
    // copy folder that is the file's own folder keeps the file as its copy.
    const bool moves = delete_it ? !copy_is_the_file : !same_file(success, QFileInfo(path).absolutePath());
    // Where no folder may be made beside the file, it is moved or deleted without one, which a
    // writer can only meet in the moment between the look below and the move.
    std::error_code no_claim;
    std::optional<ClaimedFile> claimed =
        !held.isEmpty() ? ClaimedFile::adopt(_engine.drive(), path, held, _claims, &_temporary)
        : moves ? ClaimedFile::take(
                      _engine.drive(), path, _recorded_claim_folder(path), _claims, &_temporary, no_claim,
                      [&](const std::error_code &code) { _files_stay_in(QFileInfo(path).absolutePath(), code, delete_it); },
                      delete_it)
                : std::nullopt;
    if (claimed) _engine.drive().reached("held", claimed->path());
    // A file that cannot be found is gone, unless its whole folder went (a drive pulled): then
    // nothing is known of it, and its actions stay pending for when the folder is back.
    if (moves && !claimed && !no_claim) {
        fail_if_folder_gone(_source);
        return renamed;  // gone: nothing left to move or delete
    }
    const QString &source = claimed ? claimed->path() : path;
    const std::optional<FileStamp> now = file_stamp(source);
    if (!now) fail_if_folder_gone(_source);
    if (!now && no_claim) return renamed;  // gone
    // Where the drive's times and numbers cannot tell, the content does.
    if (!now || !same_version(*now, mailed) || (!digest.empty() && content_digest(source) != digest)) {
        if (claimed && claimed->adopted()) claimed->put_back();
        return std::nullopt;  // the claim puts it back
    }
    for (const QString &folder : copy_folders) note(copy_into(_engine.drive(), source, folder, &_temporary));
    if (!moves) {
        // Held aside by a run whose folders allowed a move then; they keep it in place now.
        if (claimed) claimed->put_back();
        return renamed;
    }
    if (delete_it) {
        std::error_code code;
        fs::remove(to_fs(source), code);
        if (code && !claimed && is_refusal(code)) _files_stay_in(QFileInfo(path).absolutePath(), code, true);
        if (code)
            throw io_error(QStringLiteral("Could not delete %1: %2").arg(path, system_error_text(code)));
    } else {
        try {
            note(move_into(_engine.drive(), source, success, &_temporary));
        } catch (const AppError &) {
            // The folder refused a folder of the program's own and then the file's move too.
            if (!claimed) _files_stay_in(QFileInfo(path).absolutePath(), no_claim, false);
            throw;
        }
    }
    if (claimed) claimed->done();
    return renamed;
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

// The rule for a file a killed run left held aside: when the memory still holds the actions
// of that very version as pending, that version was mailed and only its copies and its move or
// delete were left, so they are finished from where it is held and it never returns to the
// watched folder (where a newer version may stand by now); anything else held aside goes back
// beside it, as a file the memory judges like any other.
bool SendFolderRun::_finish_held_aside(const QString &claim_folder) {
    QStringList held;
    std::error_code code;
    for (fs::directory_iterator it(to_fs(claim_folder), code); !code && it != fs::directory_iterator(); it.increment(code))
        held << from_fs(it->path());
    if (code || held.size() != 1) return false;
    const QString name = QFileInfo(held.front()).fileName();
    const QString folder = QFileInfo(claim_folder).absolutePath();
    const QString path = QDir(folder).filePath(name);
    const QString key = QDir::cleanPath(resolved_path(folder) + QLatin1Char('/') + name);
    const std::string member = key.toStdString();
    const Json &pending = _pending_file_actions();
    const auto entry = pending.find(member);
    const std::optional<FileStamp> stamp = file_stamp(held.front());
    if (entry == pending.end() || !stamp) return false;
    const std::string fingerprint = file_fingerprint(member, *stamp);
    std::string digest;
    const std::optional<FileStamp> mailed = mailed_version(*entry, fingerprint, *stamp, &digest);
    if (!mailed || !same_version(*mailed, *stamp)) return false;
    try {
        if (!_apply_file_actions(path, *stamp, held.front(), digest)) return false;
    } catch (const std::exception &error) {
        if (is_account_failure(error) || is_store_failure(error)) throw;
        // Stays held aside, out of the way of a newer version, and the next run tries again;
        // the user hears of it once.
        if (!_engine._first_notice(QStringLiteral("held aside\n%1\n%2").arg(_workflow.id.value_or(0)).arg(path)))
            return true;
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_file_error"),
                                   english_format(QStringLiteral("{workflow_name} failed for {file_name}"),
                                                  {{QStringLiteral("workflow_name"), _workflow.name},
                                                   {QStringLiteral("file_name"), name}}),
                                   _workflow.id, std::nullopt, path, error_text(error));
        return true;
    }
    std::error_code ignored;
    fs::remove(to_fs(claim_folder), ignored);
    _pending_file_actions().erase(member);
    _touch("pending_file_actions", key, true);
    _note_mailed_version_left(path, key, *stamp, digest);
    _persist();
    ++_finished_held_aside;
    return true;
}

// Once the mailed version has left its path, a file written there within the same second and
// of the same size has the fingerprint the memory holds for the mailed one, and would never go
// out. One standing there already is a new file: the mailed version is forgotten. Otherwise the
// mailed version's finer look is kept until the next pass, which tells such a file by it.
void SendFolderRun::_note_mailed_version_left(const QString &path, const QString &key, const FileStamp &mailed,
                                              const std::string &digest) {
    const std::optional<FileStamp> now = file_stamp(path);
    if (now && same_version(*now, mailed) && (digest.empty() || content_digest(path) == digest)) return;  // still there
    const std::string member = key.toStdString();
    const std::string fingerprint = file_fingerprint(member, mailed);
    if (now) {
        if (file_fingerprint(member, *now) == fingerprint) _forget_mailed_version(key);
        return;
    }
    runtime_map(_workflow, "mailed_versions_gone")[member] = mailed_version_text(fingerprint, mailed, digest);
    _touch("mailed_versions_gone", key);
    _cap_file_memory("mailed_versions_gone");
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

bool ResultFolders::file_leaves_its_folder(const QString &path) const {
    if (!config_flag(actions, "delete_after_success", false))
        return !same_file(resolve("move_file_to", QStringLiteral("sent")), QFileInfo(path).absolutePath());
    // A copy folder that is the file's own folder keeps the file as its copy.
    for (const char *key : {"archive_to", "copy_file_to"}) {
        const QString folder = resolve(key, QString());
        if (!folder.isEmpty() && same_file(QDir(folder).filePath(QFileInfo(path).fileName()), path)) return false;
    }
    return true;
}

bool ResultFolders::change_something(const QString &path) const {
    if (config_flag(actions, "delete_after_success", false)) return true;
    for (const char *key : {"archive_to", "copy_file_to"})
        if (!resolve(key, QString()).isEmpty()) return true;
    return !same_file(resolve("move_file_to", QStringLiteral("sent")), QFileInfo(path).absolutePath());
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
// it is, and the next run tries again. False when the file is not the version that was mailed
// (it is forgotten as mailed, and is a new file).
bool SendFolderRun::_finish_file_actions(const QString &path, const QString &key, const FileStamp &mailed,
                                         const std::string &digest) {
    try {
        if (!_apply_file_actions(path, mailed, QString(), digest)) {
            _forget_mailed_version(key);
            return false;
        }
        _pending_file_actions().erase(key.toStdString());
        _touch("pending_file_actions", key, true);
        _failed.clear(key);
        _note_mailed_version_left(path, key, mailed, digest);
    } catch (const std::exception &error) {
        if (is_account_failure(error) || is_store_failure(error)) throw;
        // The drive went away: the run ends, and the actions wait for it.
        fail_if_folder_gone(_source);
    }
    return true;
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
    if (Json *gone = _runtime_section("mailed_versions_gone"); gone && gone->erase(member))
        _touch("mailed_versions_gone", key, true);
    _persist();
}

// Where a parked file goes; its own path when the error folder is the file's folder.
QString ResultFolders::error_target(const QString &path) const {
    const QString folder = resolve("error_move_file_to", QStringLiteral("error"));
    return QDir(folder).filePath(QFileInfo(path).fileName());
}

QString SendFolderRun::_move_file_to_error(const QString &path) {
    const QString target = _folders.error_target(path);
    make_result_folder(QFileInfo(target).path(), _owned, _engine, _earlier_folders);
    return same_file(target, path) ? path : move_into(_engine.drive(), path, QFileInfo(target).path(), &_temporary);
}

}  // namespace envelorix::send_folder_detail
