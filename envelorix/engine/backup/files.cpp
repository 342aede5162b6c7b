#include "envelorix/engine/backup/files.h"

#include "envelorix/core/durable_files.h"
#include "envelorix/engine/shared/file_moves.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace envelorix {

namespace {

// The end of a work folder's name.
const QString WORK_SUFFIX = QStringLiteral(".envelorix-backup");
// Where a replaced folder waits inside the work folder while the new one takes its name.
const QString REPLACED = QStringLiteral("replaced");

QString role_of(const Json &record) { return json_text(record, "role"); }

// Whether `path` lies directly in `folder`.
bool lies_in(const QString &path, const QString &folder) {
    return QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

bool is_link(const QFileInfo &info) { return info.isSymLink() || info.isJunction(); }

bool entry_exists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Whether every file below `folder` is in the ZIP at `zip_path` under its relative path, with
// the same bytes; anything that is not a plain file or a folder makes it false.
bool folder_is_in_archive(const QString &folder, const QString &zip_path) {
    int open_error = 0;
    zip_t *archive = zip_open(QFile::encodeName(zip_path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &open_error);
    if (!archive) return false;
    const std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, &zip_discard);
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (is_link(entry)) return false;
        if (entry.isDir()) continue;
        if (!entry.isFile()) return false;
        const QByteArray name = root.relativeFilePath(entry.absoluteFilePath()).toUtf8();
        zip_stat_t stat;
        if (zip_stat(archive, name.constData(), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
            qint64(stat.size) != entry.size())
            return false;
        QFile file(entry.absoluteFilePath());
        zip_file_t *stored = zip_fopen(archive, name.constData(), 0);
        if (!stored) return false;
        const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> stored_closer(stored, &zip_fclose);
        if (!file.open(QIODevice::ReadOnly)) return false;
        QByteArray expected(64 * 1024, Qt::Uninitialized);
        for (;;) {
            const zip_int64_t count = zip_fread(stored, expected.data(), zip_uint64_t(expected.size()));
            if (count < 0) return false;
            if (count == 0) break;
            if (file.read(qint64(count)) != QByteArrayView(expected.constData(), qsizetype(count))) return false;
        }
        if (!file.atEnd()) return false;
    }
    return true;
}

// Swaps the entries of two names in one step; false where the system cannot.
bool exchange_entries(const QString &a, const QString &b) {
    const QByteArray first = QFile::encodeName(a), second = QFile::encodeName(b);
#if defined(Q_OS_LINUX)
    return ::renameat2(AT_FDCWD, first.constData(), AT_FDCWD, second.constData(), RENAME_EXCHANGE) == 0;
#elif defined(Q_OS_DARWIN)
    return ::renamex_np(first.constData(), second.constData(), RENAME_SWAP) == 0;
#else
    return false;
#endif
}

std::error_code rename_entry(const file_moves::Drive &drive, const QString &from, const QString &to) {
    return file_moves::rename_replacing(drive, from, to);
}

QString reason_of(const std::error_code &code) { return file_moves::system_error_text(code); }
QString last_reason() { return reason_of(std::error_code(errno, std::generic_category())); }

// The system's reason why an entry in `folder` could not be asked about.
QString unanswered_reason(const QString &folder) {
    const int opened = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return last_reason();
    ::close(opened);
    return reason_of(std::make_error_code(std::errc::io_error));
}

// Whether the record of an output is one whose content the program knows: only such an output
// is ever replaced, so one the user has added to keeps its name and the new one takes another.
RecordedEntry known_output(const file_moves::Drive &drive, const QString &path, const Json &record) {
    const auto digests = record.find(DIGESTS_FIELD);
    if (digests == record.end() || !digests->is_array() || digests->empty()) return RecordedEntry::Other;
    return recorded_entry(drive, path, record);
}
bool is_known_output(const file_moves::Drive &drive, const QString &path, const Json &record) {
    return known_output(drive, path, record) == RecordedEntry::Own;
}

// The record of an output without the placeholder it took its name through: the output's own.
Json without_placeholder(const Json &record) {
    Json output = record;
    output.erase(PLACEHOLDER_FOR_FIELD);
    const std::string empty = empty_entry_digest(OwnedPaths::kind(record)).toStdString();
    Json digests = Json::array();
    if (const auto it = record.find(DIGESTS_FIELD); it != record.end() && it->is_array())
        for (const Json &digest : *it)
            if (digest != empty) digests.push_back(digest);
    output[DIGESTS_FIELD] = digests;
    return output;
}

// The output holds its name now: its record goes back to its own (with the next write).
void settle_placeholder(OwnedPaths &owned, const QString &path, const Json &record) {
    owned.unset(path, PLACEHOLDER_FOR_FIELD);
    owned.set(path, DIGESTS_FIELD, without_placeholder(record)[DIGESTS_FIELD]);
}

// On a drive that can neither rename without replacing nor make a hard link, an output takes
// its name through an empty placeholder (see file_moves::rename_without_replacing). The
// placeholder is noted in the output's record before it is made, so that a run cut short
// between the two steps leaves an empty entry the next run knows by the placeholder rule of
// is_recorded_entry, and removes; nothing else would ever remove it, and a replacing backup
// would write beside it from then on.
class OutputPlaceholder : public file_moves::TemporaryFileRecord {
public:
    explicit OutputPlaceholder(OwnedPaths &owned) : _owned(owned) {}
    void making(const QString &) override {}
    void made(const QString &, const FileIdentity &) override {}
    void making_placeholder(const QString &path, const QString &source, bool folder) override {
        _owned.set(path, PLACEHOLDER_FOR_FIELD, source.toStdString());
        _owned.add_digest(path, empty_entry_digest(folder ? EntryKind::Folder : EntryKind::File));
        _owned.write();
    }
    void gone(const QString &path) override {
        if (const auto record = _owned.record(path)) settle_placeholder(_owned, path, *record);
    }

private:
    OwnedPaths &_owned;
};

// Puts the earlier output `replaced`, held in a work folder, back beside `restore`, its name,
// which something else holds now: under the first free name "name (2)", "name (3)", ...,
// recorded as the output of `run_name` with the content it has. False where it cannot.
bool put_back_beside(const file_moves::Drive &drive, OwnedPaths &owned, const QString &replaced,
                     const QString &restore, const QString &run_name) {
    const auto made = entry_identity(replaced, EntryKind::Folder);
    const auto digest = content_digest(replaced, EntryKind::Folder);
    if (!made || !digest) return false;
    for (int number = 2; number < 1000; ++number) {
        const QString beside = QStringLiteral("%1 (%2)").arg(restore).arg(number);
        if (entry_exists(beside)) continue;
        owned.making(beside, EntryKind::Folder, Json{{"role", "output"}, {"run_name", run_name.toStdString()}});
        owned.made(beside, *made);
        owned.add_digest(beside, *digest);
        owned.write();
        OutputPlaceholder placeholder(owned);
        const std::error_code code = file_moves::rename_without_replacing(drive, replaced, beside, &placeholder);
        if (!code) {
            owned.write();
            return true;
        }
        if (const auto record = owned.record(beside); !record || !record->contains(PLACEHOLDER_FOR_FIELD))
            owned.forget(beside);
        owned.write();
        if (code != std::errc::file_exists) return false;
    }
    return false;
}

}  // namespace

TargetFolder make_target_folder(const file_moves::Drive &drive, const QString &target, OwnedPaths *owned,
                                bool completed, QString &reason) {
    return make_used_folder(drive, target, owned, BACKUP_TARGETS_KEY, reason,
                            owned ? earlier_backup_targets(*owned, target, completed) : std::vector<EarlierUsedFolder>());
}

BackupFiles::BackupFiles(const file_moves::Drive &drive, OwnedPaths *owned, QString target, Failure failure)
    : _drive(drive), _owned(owned), _target(std::move(target)), _failure(std::move(failure)) {}

BackupFiles::~BackupFiles() {
    if (_work.isEmpty()) return;
    try {
        remove_if_identical(_work, EntryKind::Folder, {_work_identity});
        if (_owned) {
            // A work folder not there because its drive is away (pulled, its daemon gone) is
            // still on the drive: its record stays for the next run after the drive is back.
            if (const auto record = _owned->record(_work);
                record && recorded_entry(_drive, _work, *record, WORK_SUFFIX) == RecordedEntry::Other)
                _owned->forget(_work);
            _owned->write();
        }
    } catch (...) {
        // The record stays: the next run removes the folder.
    }
}

// The run that made a work folder was killed; what the folder holds is the program's, with one
// exception: a replaced backup caught between its name and the work folder goes back first.
// Each is known by the one rule of is_recorded_entry, so a remount in between changes nothing.
void BackupFiles::remove_leftovers() const {
    if (!_owned) return;
    OwnedPaths &owned = *_owned;
    const file_moves::Drive &drive = _drive;
    // Records of an earlier version name no drive: an entry in the target folder lies on the
    // drive the target folder is on, as noted once it was found there.
    if (const auto target = owned.note(BACKUP_TARGETS_KEY, _target); target && target->is_object())
        if (const QString root = json_text(*target, "drive_root"); !root.isEmpty())
            for (const auto &[path, record] : owned.records())
                if (!record.contains(DRIVE_ROOT_FIELD) && lies_in(path, _target))
                    owned.set(path, DRIVE_ROOT_FIELD, root.toStdString());
    remove_owned_leftovers(drive, *_owned, WORK_SUFFIX, [&owned, &drive](const QString &path, const Json &record) {
        const QString role = role_of(record);
        if (role == QLatin1String("output")) {
            if (!record.contains(PLACEHOLDER_FOR_FIELD)) return LeftoverAction::Keep;
            // Cut short between its placeholder and its name: the placeholder goes while it is
            // still empty and the output it was made for still waits in the work folder
            // (placeholders are decided before work folders); an output that took its name
            // stays the program's output.
            if (is_recorded_entry(drive, path, record)) return LeftoverAction::Remove;
            if (!entry_exists(json_text(record, PLACEHOLDER_FOR_FIELD)) &&
                is_recorded_entry(drive, path, without_placeholder(record)))
                settle_placeholder(owned, path, record);
            return LeftoverAction::Keep;
        }
        if (role == QLatin1String("packed")) {
            const QString archive = json_text(record, "archive");
            if (QFileInfo(archive).isFile() && !is_link(QFileInfo(archive)) && folder_is_in_archive(path, archive))
                return LeftoverAction::Remove;
            // Not known complete: a backup of its own, unless its drive could not be asked.
            return recorded_holder_answers(path, record) ? LeftoverAction::Release : LeftoverAction::Keep;
        }
        if (role != QLatin1String("work")) return LeftoverAction::Remove;
        const QString restore = json_text(record, "restore");
        const QString replaced = QDir(path).filePath(REPLACED);
        if (restore.isEmpty() || !QFileInfo(replaced).isDir() || is_link(QFileInfo(replaced)) ||
            !is_recorded_entry(drive, path, record, WORK_SUFFIX))
            return LeftoverAction::Remove;
        // The earlier output held here goes back under its name while that is free. Where the
        // new output took it, the earlier one was replaced and goes with the folder. Where
        // anything else holds it (the user's, or an output whose content no record tells, as
        // an earlier release wrote them), it comes back beside it, and the folder goes; while
        // the drive cannot be asked, the folder stays as it is.
        if (!entry_exists(restore))
            return rename_entry(drive, replaced, restore) ? LeftoverAction::Keep : LeftoverAction::Remove;
        const auto output = owned.record(restore);
        const RecordedEntry holder = output ? known_output(drive, restore, *output) : RecordedEntry::Other;
        if (holder == RecordedEntry::Own) return LeftoverAction::Remove;
        if (holder == RecordedEntry::Unknown) return LeftoverAction::Keep;
        const QString run_name = output ? json_text(*output, "run_name") : QFileInfo(restore).fileName();
        return put_back_beside(drive, owned, replaced, restore, run_name) ? LeftoverAction::Remove : LeftoverAction::Keep;
    });
}

QString BackupFiles::work_folder() {
    if (!_work.isEmpty()) return _work;
    const QString path = QDir(_target).filePath(unique_hidden_name(WORK_SUFFIX));
    if (_owned) _owned->making(path, EntryKind::Folder, Json{{"role", "work"}, {DRAWN_NAME_FIELD, true}});
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        const QString reason = last_reason();
        if (_owned) {
            _owned->forget(path);
            _owned->write();
        }
        throw _failure(BackupStep::MakeFolder, reason);
    }
    const auto identity = entry_identity(path, EntryKind::Folder);
    if (!identity) throw _failure(BackupStep::MakeFolder, last_reason());
    _work = path;
    _work_identity = *identity;
    if (_owned) _owned->made(path, *identity, true);
    return _work;
}

std::optional<QString> BackupFiles::earlier_output(const QString &run_name) const {
    if (!_owned) return std::nullopt;
    std::optional<QString> found;
    // The last recorded output of the name is the one in use.
    for (const auto &[path, record] : _owned->records()) {
        // An output in another folder (the target was changed since) is left where it is.
        if (role_of(record) != QLatin1String("output") || json_text(record, "run_name") != run_name ||
            !lies_in(path, _target))
            continue;
        _drive.reached("reading the earlier output", path);
        const RecordedEntry standing = known_output(_drive, path, record);
        // Unasked, it might be the earlier output: neither replaced nor written beside.
        if (standing == RecordedEntry::Unknown) throw _failure(BackupStep::Replace, unanswered_reason(_target));
        if (standing == RecordedEntry::Own) found = path;
    }
    return found;
}

// A replacing backup replaces an entry of the target folder only when it is the earlier output
// the records name for this run name, with the content it was made with; any other entry keeps
// its name, and the new output takes the next free one.
QString BackupFiles::place_output(const QString &run_name, const QString &made, QString output,
                                  const std::function<QString()> &next_free,
                                  const std::optional<QString> &made_digest) {
    const EntryKind kind = QFileInfo(made).isDir() ? EntryKind::Folder : EntryKind::File;
    const auto made_id = entry_identity(made, kind);
    if (!made_id) throw _failure(BackupStep::Place, last_reason());
    const auto digest = made_digest ? made_digest : content_digest(made, kind);
    if (!digest) throw _failure(BackupStep::Place, last_reason());
    const std::optional<QString> earlier = earlier_output(run_name);
    const bool replacing = earlier && *earlier == output;
    // Recorded before it takes the name: a kill in between leaves both the earlier and the new
    // output known as the program's own.
    if (_owned && replacing) {
        _owned->made(output, *made_id);
        _owned->add_digest(output, *digest);
        _owned->write();
    }
    _drive.reached("before the output is named", output);
    if (!replacing) {
        for (;;) {
            if (_owned) {
                _owned->making(output, kind, Json{{"role", "output"}, {"run_name", run_name}});
                _owned->made(output, *made_id);
                _owned->add_digest(output, *digest);
                _owned->write();
            }
            std::optional<OutputPlaceholder> placeholder;
            if (_owned) placeholder.emplace(*_owned);
            const std::error_code code =
                file_moves::rename_without_replacing(_drive, made, output, placeholder ? &*placeholder : nullptr);
            if (!code) break;
            if (_owned) {
                // A placeholder still noted is one its drive could not be asked about (pulled):
                // its record stays for the next run.
                const auto record = _owned->record(output);
                if (!record || !record->contains(PLACEHOLDER_FOR_FIELD)) _owned->forget(output);
                _owned->write();
            }
            // Taken meanwhile (another run, or the user): the next free name.
            if (code != std::errc::file_exists || !next_free) throw _failure(BackupStep::Place, reason_of(code));
            output = next_free();
        }
    } else if (kind == EntryKind::File) {
        // One step, and only over the earlier output itself.
        if (const std::error_code code = rename_entry(_drive, made, output))
            throw _failure(BackupStep::Replace, reason_of(code));
    } else if (!exchange_entries(made, output)) {
        // Without an exchange in one step: the earlier folder waits in the work folder, and
        // goes back should the run end between the two steps.
        const QString replaced = QDir(work_folder()).filePath(REPLACED);
        if (_owned) {
            _owned->set(_work, "restore", output);
            _owned->write();
        }
        if (const std::error_code code = rename_entry(_drive, output, replaced))
            throw _failure(BackupStep::Replace, reason_of(code));
        _drive.reached("earlier output set aside", output);
        if (const std::error_code code = rename_entry(_drive, made, output)) {
            rename_entry(_drive, replaced, output);
            throw _failure(BackupStep::Replace, reason_of(code));
        }
    }
    // The new name on disk before an earlier output goes.
    if (const QString error = sync_folder_entries(_target); !error.isEmpty()) throw _failure(BackupStep::Sync, error);
    if (!_owned) return output;
    // The new output is in place: only its own identity and content count now, and the earlier
    // outputs of the name under other names go.
    _owned->set(output, "ids", Json::array({Json::array({made_id->device, made_id->inode})}));
    _owned->add_digest(output, *digest, true);
    if (_owned->record(_work)) _owned->set(_work, "restore", "");
    std::vector<std::pair<QString, Json>> superseded;
    for (const auto &[path, record] : _owned->records())
        if (path != output && role_of(record) == QLatin1String("output") && json_text(record, "run_name") == run_name &&
            lies_in(path, _target)) {
            _owned->set(path, "role", "superseded");
            superseded.emplace_back(path, record);
        }
    _owned->write();
    for (const auto &[path, record] : superseded) {
        // One the user has added to since, or one of an earlier version without its content
        // recorded, stays where it is: no longer the program's. One whose drive could not be
        // asked keeps its record, and the next run removes it.
        if (is_known_output(_drive, path, record)) remove_recorded_entry(_drive, path, record);
        if (known_output(_drive, path, record) != RecordedEntry::Unknown) _owned->forget(path);
    }
    _owned->write();
    return output;
}

// Two runs at once, of two workflows or beside a user: mkdir makes the name this run's own or
// tells that it is taken. A run folder to be packed claims its ZIP's name with it: another run
// places a ZIP of that name only while it holds the folder of the name, and removes that
// folder only once its ZIP is in place, so a ZIP there after the claim was made before it.
bool BackupFiles::claim_run_folder(const QString &path, const std::optional<QString> &packed_into) {
    const bool recorded = _owned && packed_into;
    if (recorded) _owned->making(path, EntryKind::Folder, Json{{"role", "packed"}, {"archive", *packed_into}});
    const auto release = [&] {
        if (!recorded) return;
        _owned->forget(path);
        _owned->write();
    };
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0) {
        const int code = errno;
        release();
        if (code == EEXIST) return false;
        throw _failure(BackupStep::MakeFolder, reason_of(std::error_code(code, std::generic_category())));
    }
    const auto identity = entry_identity(path, EntryKind::Folder);
    if (packed_into && entry_exists(*packed_into)) {
        ::rmdir(QFile::encodeName(path).constData());  // empty, and ours
        release();
        return false;
    }
    if (recorded && identity) _owned->made(path, *identity, true);
    return true;
}

void BackupFiles::packing(const QString &path, const std::optional<QString> &written_digest) {
    if (!_owned || !_owned->record(path)) return;
    if (const auto digest = written_digest ? written_digest : content_digest(path, EntryKind::Folder)) {
        _owned->add_digest(path, *digest, true);
        _owned->write();
    }
}

// A ZIP of the name may have come meanwhile, from a replacing backup that does not wait for the
// folder of the name; it keeps its name, and this one takes the next free one.
QString BackupFiles::place_archive(const QString &packed, const QString &written, QString zip_path,
                                   const std::function<QString()> &next_free) {
    for (;;) {
        if (_owned && _owned->record(packed)) {
            _owned->set(packed, "archive", zip_path);
            _owned->write();
        }
        _drive.reached("before the output is named", zip_path);
        // The ZIP's placeholder, where the drive needs one, is a record of its own.
        std::optional<OwnedTemporaryFiles> placeholder;
        if (_owned) placeholder.emplace(*_owned);
        const std::error_code code =
            file_moves::rename_without_replacing(_drive, written, zip_path, placeholder ? &*placeholder : nullptr);
        if (!code) return zip_path;
        if (code != std::errc::file_exists) throw _failure(BackupStep::Place, reason_of(code));
        zip_path = next_free();
    }
}

void BackupFiles::remove_packed(const QString &path) {
    if (!_owned) return;
    const auto record = _owned->record(path);
    if (!record) return;
    remove_recorded_entry(_drive, path, *record);
    // Kept while the folder made is still there, or its drive cannot be asked: the next run
    // tries again.
    if (recorded_entry(_drive, path, *record) == RecordedEntry::Other) _owned->forget(path);
    _owned->write();
}

}  // namespace envelorix
