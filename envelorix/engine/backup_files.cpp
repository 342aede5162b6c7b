#include "envelorix/engine/backup_files.h"

#include "envelorix/core/durable_files.h"
#include "envelorix/engine/file_moves.h"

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

bool rename_entry(const QString &from, const QString &to) { return !file_moves::rename_replacing(from, to); }

}  // namespace

BackupFiles::BackupFiles(OwnedPaths *owned, QString target, Failure failure)
    : _owned(owned), _target(std::move(target)), _failure(std::move(failure)) {}

BackupFiles::~BackupFiles() {
    if (_work.isEmpty()) return;
    try {
        remove_if_identical(_work, EntryKind::Folder, {_work_identity});
        if (_owned) {
            if (!entry_exists(_work)) _owned->forget(_work);
            _owned->write();
        }
    } catch (...) {
        // The record stays: the next run removes the folder.
    }
}

// The run that made a work folder was killed; what the folder holds is the program's, with one
// exception: a replaced backup caught between its name and the work folder goes back first.
void BackupFiles::remove_leftovers() const {
    if (!_owned) return;
    remove_owned_leftovers(*_owned, WORK_SUFFIX, [](const QString &path, const Json &record) {
        const QString role = role_of(record);
        if (role == QLatin1String("output")) return LeftoverAction::Keep;
        if (role == QLatin1String("packed")) {
            const QString archive = json_text(record, "archive");
            return QFileInfo(archive).isFile() && !is_link(QFileInfo(archive)) && folder_is_in_archive(path, archive)
                       ? LeftoverAction::Remove
                       : LeftoverAction::Release;
        }
        if (role == QLatin1String("work")) {
            const QString restore = json_text(record, "restore");
            const QString replaced = QDir(path).filePath(REPLACED);
            if (!restore.isEmpty() && !entry_exists(restore) && QFileInfo(replaced).isDir() &&
                !is_link(QFileInfo(replaced)) && OwnedPaths::identities(record).size() &&
                entry_identity(path, EntryKind::Folder) == OwnedPaths::identities(record).front())
                rename_entry(replaced, restore);
        }
        return LeftoverAction::Remove;
    });
}

QString BackupFiles::work_folder() {
    if (!_work.isEmpty()) return _work;
    const QString path = QDir(_target).filePath(unique_hidden_name(WORK_SUFFIX));
    if (_owned) _owned->making(path, EntryKind::Folder, Json{{"role", "work"}});
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        if (_owned) {
            _owned->forget(path);
            _owned->write();
        }
        throw _failure(path, false);
    }
    const auto identity = entry_identity(path, EntryKind::Folder);
    if (!identity) throw _failure(path, false);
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
        const auto there = entry_identity(path, OwnedPaths::kind(record));
        const auto ids = OwnedPaths::identities(record);
        if (there && std::find(ids.begin(), ids.end(), *there) != ids.end()) found = path;
    }
    return found;
}

// A replacing backup replaces an entry of the target folder only when it is the earlier output
// the records name for this run name, as it was made; any other entry keeps its name, and the
// new output takes the next free one.
QString BackupFiles::place_output(const QString &run_name, const QString &made, QString output,
                                  const std::function<QString()> &next_free) {
    const EntryKind kind = QFileInfo(made).isDir() ? EntryKind::Folder : EntryKind::File;
    const auto made_id = entry_identity(made, kind);
    if (!made_id) throw _failure(output, true);
    const std::optional<QString> earlier = earlier_output(run_name);
    const bool replacing = earlier && *earlier == output;
    // Recorded before it takes the name: a kill in between leaves both the earlier and the new
    // output known as the program's own.
    if (_owned && replacing) _owned->made(output, *made_id, true);
    if (!replacing) {
        for (;;) {
            if (_owned) {
                _owned->making(output, kind, Json{{"role", "output"}, {"run_name", run_name}});
                _owned->made(output, *made_id, true);
            }
            const std::error_code code = file_moves::rename_without_replacing(made, output);
            if (!code) break;
            if (_owned) {
                _owned->forget(output);
                _owned->write();
            }
            // Taken meanwhile (another run, or the user): the next free name.
            if (code != std::errc::file_exists || !next_free) throw _failure(output, true);
            output = next_free();
        }
    } else if (kind == EntryKind::File) {
        // One step, and only over the earlier output itself.
        if (!rename_entry(made, output)) throw _failure(output, true);
    } else if (!exchange_entries(made, output)) {
        // Without an exchange in one step: the earlier folder waits in the work folder, and
        // goes back should the run end between the two steps.
        const QString replaced = QDir(work_folder()).filePath(REPLACED);
        if (_owned) {
            _owned->set(_work, "restore", output);
            _owned->write();
        }
        if (!rename_entry(output, replaced)) throw _failure(output, true);
        if (!rename_entry(made, output)) {
            rename_entry(replaced, output);
            throw _failure(output, true);
        }
    }
    // The new name on disk before an earlier output goes.
    if (const QString error = sync_folder_entries(_target); !error.isEmpty()) throw _failure(output, true);
    if (!_owned) return output;
    // The new output is in place: only its own identity counts now, and the earlier outputs of
    // the name under other names go.
    _owned->set(output, "ids", Json::array({Json::array({made_id->device, made_id->inode})}));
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
        remove_if_identical(path, OwnedPaths::kind(record), OwnedPaths::identities(record));
        _owned->forget(path);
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
        throw _failure(path, false);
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

void BackupFiles::remove_packed(const QString &path) {
    if (!_owned) return;
    const auto record = _owned->record(path);
    if (!record) return;
    const auto ids = OwnedPaths::identities(*record);
    remove_if_identical(path, EntryKind::Folder, ids);
    // Kept only while the folder made is still there: the next run tries again.
    const auto there = entry_identity(path, EntryKind::Folder);
    if (!there || std::find(ids.begin(), ids.end(), *there) == ids.end()) _owned->forget(path);
    _owned->write();
}

}  // namespace envelorix
