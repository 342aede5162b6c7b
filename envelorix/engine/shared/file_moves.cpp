#include "envelorix/engine/shared/file_moves.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/file_descriptor.h"
#include "envelorix/engine/shared/owned_files.h"
#include "envelorix/engine/shared/run_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(Q_OS_LINUX)
#include <sys/vfs.h>
#elif defined(Q_OS_DARWIN)
#include <sys/mount.h>
#include <sys/param.h>
#endif

namespace envelorix::file_moves {

namespace fs = std::filesystem;

#ifdef Q_OS_WIN
fs::path to_fs(const QString &path) { return fs::path(path.toStdWString()); }
QString from_fs(const fs::path &path) { return QDir::fromNativeSeparators(QString::fromStdWString(path.native())); }
#else
fs::path to_fs(const QString &path) { return fs::path(QFile::encodeName(path).toStdString()); }
QString from_fs(const fs::path &path) { return QFile::decodeName(QByteArray::fromStdString(path.native())); }
#endif

QString system_error_text(const std::error_code &code) { return QString::fromLocal8Bit(code.message()); }

QStringList platform_removable_roots() {
#if defined(Q_OS_DARWIN)
    return {QStringLiteral("/Volumes")};
#elif defined(Q_OS_UNIX)
    static const QStringList roots = [] {
        QStringList found;
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd *user = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user) == 0 && user && user->pw_name &&
            *user->pw_name) {
            const QString name = QFile::decodeName(user->pw_name);
            found << QStringLiteral("/media/") + name << QStringLiteral("/run/media/") + name;
        }
        found << QStringLiteral("/media");
        return found;
    }();
    return roots;
#else
    return {};
#endif
}

bool keeps_file_numbers(const Drive &drive, const QString &path) {
    if (drive.answers.renumbers) return false;
#if defined(Q_OS_LINUX)
    struct statfs volume {};
    if (::statfs(QFile::encodeName(path).constData(), &volume) != 0) return false;
    switch (static_cast<unsigned long>(volume.f_type)) {
    case 0x65735546UL:  // FUSE (exFAT, NTFS, bindfs, sshfs, ...)
    case 0x4d44UL:      // FAT
    case 0x2011bab0UL:  // exFAT
    case 0x6969UL:      // NFS
    case 0x517bUL:      // SMB
    case 0xff534d42UL:  // CIFS
    case 0xfe534d42UL:  // SMB2
    case 0x01021997UL:  // 9p
        return false;
    default:
        return true;
    }
#elif defined(Q_OS_DARWIN)
    struct statfs volume {};
    if (::statfs(QFile::encodeName(path).constData(), &volume) != 0) return false;
    const QByteArray type(volume.f_fstypename);
    for (const char *renumbering : {"msdos", "exfat", "smbfs", "nfs", "afpfs", "webdav", "macfuse", "osxfuse"})
        if (type == renumbering) return false;
    return true;
#else
    Q_UNUSED(path);
    return true;
#endif
}

bool same_file(const QString &a, const QString &b) {
    // While either exists, the files' identities decide (a stat each); resolving both paths reads
    // every link on the way and tells no more: a path that resolves to an existing file exists.
    std::error_code code;
    const bool equivalent = fs::equivalent(to_fs(a), to_fs(b), code);
    if (!code) return equivalent;
    return resolved_path(a) == resolved_path(b);
}

QString numbered_file_name(const QString &name, int number) {
    if (number < 2) return name;
    // The last extension stays last; a name of leading dots only has none.
    qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    bool dots_only = true;
    for (qsizetype i = 0; i < dot && dots_only; ++i) dots_only = name.at(i) == QLatin1Char('.');
    if (dot <= 0 || dots_only) dot = name.size();
    return name.left(dot) + QStringLiteral(" (%1)").arg(number) + name.mid(dot);
}

namespace {

// Enough for a file mailed every minute for a long while; beyond it the folder wants tidying.
constexpr int kMostNumbers = 100000;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool is_folder(int folder, const QByteArray &name) {
    struct stat info {};
    return ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Answers a drive may give, as a test sets them; none otherwise.
std::error_code seam_answer(const Drive &drive, int DriveAnswers::*answer) {
    const int code = drive.answers.*answer;
    return code ? std::error_code(code, std::generic_category()) : std::error_code();
}

int rename_entry_at(const Drive &drive, int from_folder, const QByteArray &from, int to_folder, const QByteArray &to) {
    if (const std::error_code code = seam_answer(drive, &DriveAnswers::rename)) {
        errno = code.value();
        return -1;
    }
    return ::renameat(from_folder, from.constData(), to_folder, to.constData());
}

// Where a rename over a placeholder notes it, as the paths of the entry and of its new name.
struct PlaceholderNote {
    TemporaryFileRecord *record = nullptr;
    QString from, to;
};

// For a drive that can neither rename without replacing nor make a hard link (exFAT, FUSE
// and network drives, and any folder): the name is first made ours, exclusively (an empty
// folder, or an empty file), and the entry then renamed over that claim of our own. A name
// taken is refused, as by a rename in one step; what anyone else made is never replaced.
// The placeholder is noted before it is made: a run cut short before the rename (killed, or
// its drive pulled) leaves it for the next run to remove.
std::error_code rename_over_claim(const Drive &drive, int from_folder, const QByteArray &from, int to_folder,
                                  const QByteArray &to, const PlaceholderNote &note) {
    const bool folder = is_folder(from_folder, from);
    if (note.record) note.record->making_placeholder(note.to, note.from, folder);
    const auto unnote = [&] {
        if (note.record) note.record->gone(note.to);
    };
    struct stat claimed {};
    if (folder) {
        if (::mkdirat(to_folder, to.constData(), 0700) != 0) {
            const std::error_code code = last_error();
            unnote();
            return code;
        }
        if (::fstatat(to_folder, to.constData(), &claimed, AT_SYMLINK_NOFOLLOW) != 0) claimed = {};
    } else {
        const int made = ::openat(to_folder, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made < 0) {
            const std::error_code code = last_error();
            unnote();
            return code;
        }
        if (::fstat(made, &claimed) != 0) claimed = {};
        ::close(made);
    }
    // Still our claim, right before it is renamed over.
    const auto still_claimed = [&] {
        struct stat there {};
        return claimed.st_ino != 0 && ::fstatat(to_folder, to.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
               there.st_dev == claimed.st_dev && there.st_ino == claimed.st_ino;
    };
    // The note goes once the placeholder is gone or another entry holds the name; while the
    // drive cannot be asked, or a pulled drive leaves its empty mount point in its place, it stays.
    const auto release = [&] {
        struct stat there {};
        if (::fstatat(to_folder, to.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            const qsizetype slash = to.lastIndexOf('/');
            const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : to.left(slash);
            struct stat holder {};
            if (errno == ENOENT && ::fstatat(to_folder, parent.constData(), &holder, 0) == 0 &&
                holder.st_dev == claimed.st_dev)
                unnote();
            return;
        }
        if (claimed.st_ino == 0 || there.st_dev != claimed.st_dev || there.st_ino != claimed.st_ino ||
            ::unlinkat(to_folder, to.constData(), folder ? AT_REMOVEDIR : 0) == 0)
            unnote();
    };
    if (!still_claimed()) {
        release();
        return std::make_error_code(std::errc::file_exists);
    }
    drive.reached("placeholder", note.to.isEmpty() ? QFile::decodeName(to) : note.to);
    if (rename_entry_at(drive, from_folder, from, to_folder, to) != 0) {
        const std::error_code code = last_error();
        release();
        return code;
    }
    unnote();
    return {};
}

// Renames `from` to `to`, both names in their folders, unless `to` exists, in one step where the
// system offers one: a name taken meanwhile is refused, never replaced. A link under either
// name is renamed as the link it is, never followed.
std::error_code rename_no_replace(const Drive &drive, int from_folder, const QByteArray &from, int to_folder,
                                  const QByteArray &to, const PlaceholderNote &note = {}) {
    const std::error_code refused = seam_answer(drive, &DriveAnswers::rename_noreplace);
    if (refused && refused != std::errc::invalid_argument && refused != std::errc::function_not_supported &&
        refused != std::errc::not_supported)
        return refused;
#if defined(Q_OS_LINUX)
    if (!refused) {
        if (::renameat2(from_folder, from.constData(), to_folder, to.constData(), RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS) return last_error();
    }
#elif defined(Q_OS_DARWIN)
    if (!refused) {
        if (::renameatx_np(from_folder, from.constData(), to_folder, to.constData(), RENAME_EXCL) == 0) return {};
        if (errno != ENOTSUP) return last_error();
    }
#endif
    // A file system that cannot rename without replacing: a new link refuses a taken name.
    // A folder has no second link, nor has a file on some drives: those take the name through
    // a claim of their own.
    if (is_folder(from_folder, from)) return rename_over_claim(drive, from_folder, from, to_folder, to, note);
    std::error_code linked = seam_answer(drive, &DriveAnswers::link);
    if (!linked && ::linkat(from_folder, from.constData(), to_folder, to.constData(), 0) != 0) linked = last_error();
    if (linked == std::errc::operation_not_permitted || linked == std::errc::operation_not_supported ||
        linked == std::errc::not_supported || linked == std::errc::function_not_supported ||
        linked == std::errc::too_many_links)
        return rename_over_claim(drive, from_folder, from, to_folder, to, note);
    if (linked) return linked;
    if (::unlinkat(from_folder, from.constData(), 0) != 0) {
        const std::error_code code = last_error();
        ::unlinkat(to_folder, to.constData(), 0);
        return code;
    }
    return {};
}

bool name_taken(int folder, const QByteArray &name) {
    struct stat info {};
    return ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Whether `copy` keeps the time `a` as its drive can: to the millisecond, or, where the drive
// keeps coarser times (exFAT and FAT: whole seconds, or two, or hundredths), within them. The
// content is compared too, so a coarse look never takes another file for the copy.
bool same_moment(const FileTime &a, const struct timespec &copy) {
    if (a.seconds == qint64(copy.tv_sec) && a.nanoseconds / 1000000 == qint64(copy.tv_nsec) / 1000000) return true;
    if (copy.tv_nsec % 10000000 != 0) return false;
    const qint64 apart_ns = (a.seconds - qint64(copy.tv_sec)) * 1000000000 + (a.nanoseconds - qint64(copy.tv_nsec));
    return apart_ns > -2000000000 && apart_ns < 2000000000;
}

// Whether the file `name` in `folder` (itself, not a link) already is a copy of `file`: same
// size, modification time and content.
bool is_copy_of(const OpenedFile &file, int folder, const QByteArray &name) {
    const FileDescriptor other(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (other.get() < 0 || ::fstat(other.get(), &info) != 0 || !S_ISREG(info.st_mode) || qint64(info.st_size) != file.size())
        return false;
#ifdef Q_OS_DARWIN
    if (!same_moment(file.modification_time(), info.st_mtimespec)) return false;
#else
    if (!same_moment(file.modification_time(), info.st_mtim)) return false;
#endif
    constexpr qint64 chunk = 1 << 20;
    QByteArray left(chunk, Qt::Uninitialized), right(chunk, Qt::Uninitialized);
    for (qint64 offset = 0;; offset += chunk) {
        const qint64 count = file.read_at(offset, left.data(), chunk);
        const ssize_t other_count = ::pread(other.get(), right.data(), size_t(chunk), off_t(offset));
        if (other_count != count || std::memcmp(left.constData(), right.constData(), size_t(count)) != 0) return false;
        if (count < chunk) return true;
    }
}

AppError copy_failure(const QString &source, const QString &target, const QString &reason) {
    return io_error(QStringLiteral("Could not copy %1 to %2: %3").arg(source, target, reason));
}

OpenedFile open_source(const QString &source, const QString &folder) {
    OpenedFile file = OpenedFile::open(source);
    if (!file.is_open())
        throw copy_failure(source, folder,
                           file.refusal() == FileRefusal::Missing ? system_error_text(std::make_error_code(
                                                                        std::errc::no_such_file_or_directory))
                                                                  : file_refusal_reason(file.refusal()));
    return file;
}

// The copy under its temporary name in the folder, removed again unless it was handed over.
class TemporaryCopy {
public:
    TemporaryCopy(int folder, const QString &folder_path, TemporaryFileRecord *record)
        : _folder(folder), _folder_path(folder_path), _record(record) {}
    ~TemporaryCopy() { drop(); }
    TemporaryCopy(const TemporaryCopy &) = delete;
    TemporaryCopy &operator=(const TemporaryCopy &) = delete;

    bool exists() const { return !_name.isEmpty(); }
    const QByteArray &name() const { return _name; }

    // Creates a file of a new name that nobody else uses, exclusively: nothing that was there
    // is ever written, and a link under the name is refused, not followed. Its content,
    // permissions and times come from `source` and are set on its own descriptor.
    void write(const OpenedFile &source, bool durable) {
        FileDescriptor file;
        for (int attempt = 0; file.get() < 0; ++attempt) {
            const QString name = unique_hidden_name(QString::fromLatin1(TEMPORARY_SUFFIX));
            const QString path = QDir(_folder_path).filePath(name);
            if (_record) _record->making(path);
            const QByteArray encoded = QFile::encodeName(name);
            file.reset(::openat(_folder, encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.get() < 0) {
                const int code = errno;
                if (_record) _record->gone(path);
                if (code == EEXIST && attempt < 16) continue;
                throw copy_failure(source.path(), _folder_path, QString::fromLocal8Bit(std::strerror(code)));
            }
            _name = encoded;
            struct stat info {};
            if (::fstat(file.get(), &info) == 0) {
                _identity = FileIdentity{quint64(info.st_dev), quint64(info.st_ino)};
                if (_record) _record->made(path, *_identity);
            }
        }
        const auto fail = [&](int code) {
            return copy_failure(source.path(), _folder_path, QString::fromLocal8Bit(std::strerror(code)));
        };
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (qint64 offset = 0;;) {
            const qint64 count = source.read_at(offset, buffer.data(), buffer.size());
            for (qint64 written = 0; written < count;) {
                const ssize_t done = ::write(file.get(), buffer.constData() + written, size_t(count - written));
                if (done < 0) {
                    if (errno == EINTR) continue;
                    throw fail(errno);
                }
                written += done;
            }
            offset += count;
            if (count < buffer.size()) break;
        }
        const FileTime accessed = source.access_time(), modified = source.modification_time();
        const struct timespec times[2] = {{time_t(accessed.seconds), long(accessed.nanoseconds)},
                                          {time_t(modified.seconds), long(modified.nanoseconds)}};
        // The read, write and execute bits only: a set-user-ID or set-group-ID program another
        // user dropped into the folder must not become one that runs as this user.
        if (::fchmod(file.get(), mode_t(source.permissions() & 0777)) != 0 || ::futimens(file.get(), times) != 0)
            throw fail(errno);
        if (durable && ::fsync(file.get()) != 0) throw fail(errno);
        if (::close(file.release()) != 0) throw fail(errno);
    }

    // The copy now lies under its own name.
    void handed_over() {
        if (_record && exists()) _record->gone(path());
        _name.clear();
    }

    // Removes the temporary file, while it is the one made here.
    void drop() noexcept {
        if (!exists()) return;
        try {
            struct stat info {};
            // Where the drive cannot be asked (pulled), the file may still be there when it is
            // back: its record stays, for the next run to remove it.
            bool gone = true;
            if (::fstatat(_folder, _name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                gone = errno == ENOENT;
            else if (_identity && FileIdentity{quint64(info.st_dev), quint64(info.st_ino)} == *_identity)
                gone = ::unlinkat(_folder, _name.constData(), 0) == 0 || errno == ENOENT;
            if (_record && gone) _record->gone(path());
        } catch (...) {
        }
        _name.clear();
    }

private:
    QString path() const { return QDir(_folder_path).filePath(QFile::decodeName(_name)); }

    int _folder;
    QString _folder_path;
    TemporaryFileRecord *_record;
    QByteArray _name;
    std::optional<FileIdentity> _identity;
};

AppError no_free_name(const QString &source, const QString &folder) {
    return io_error(QStringLiteral("Could not find a free name for %1 in %2").arg(source, folder));
}

}  // namespace

std::error_code rename_replacing(const Drive &drive, const QString &from, const QString &to) {
    if (rename_entry_at(drive, AT_FDCWD, QFile::encodeName(from), AT_FDCWD, QFile::encodeName(to)) != 0)
        return last_error();
    return {};
}

std::error_code rename_without_replacing(const Drive &drive, const QString &from, const QString &to,
                                         TemporaryFileRecord *record) {
    return rename_no_replace(drive, AT_FDCWD, QFile::encodeName(from), AT_FDCWD, QFile::encodeName(to),
                             {record, from, to});
}

QString copy_into(const Drive &drive, const QString &source, const QString &folder, TemporaryFileRecord *record,
                  bool durable, const CopyCheck &check) {
    const OpenedFile file = open_source(source, folder);
    if (check) file.digest_reads();
    return copy_opened_into(drive, file, QFileInfo(source).fileName(), folder, record, durable, check);
}

QString copy_opened_into(const Drive &drive, const OpenedFile &file, const QString &name, const QString &folder,
                         TemporaryFileRecord *record, bool durable, const CopyCheck &check) {
    const QString source = file.path();
    const FileDescriptor target_folder(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target_folder.get() < 0) throw copy_failure(source, folder, QString::fromLocal8Bit(std::strerror(errno)));
    TemporaryCopy copy(target_folder.get(), folder, record);
    for (int number = 1; number <= kMostNumbers; ++number) {
        const QString target_name = numbered_file_name(name, number);
        const QByteArray target = QFile::encodeName(target_name);
        const QString target_path = QDir(folder).filePath(target_name);
        if (name_taken(target_folder.get(), target)) {
            if (!is_copy_of(file, target_folder.get(), target)) continue;
            // A copy there already (an earlier attempt's), read whole to tell it: checked too.
            return check && !check(file) ? QString() : target_path;
        }
        if (!copy.exists()) {
            copy.write(file, durable);
            drive.reached("copying", target_path);
            if (check && !check(file)) return QString();  // the copy goes with `copy`
        }
        const std::error_code code =
            rename_no_replace(drive, target_folder.get(), copy.name(), target_folder.get(), target,
                              {record, QDir(folder).filePath(QFile::decodeName(copy.name())), target_path});
        if (!code) {
            copy.handed_over();
            return target_path;
        }
        if (code == std::errc::file_exists) continue;  // taken meanwhile
        throw copy_failure(source, target_path, system_error_text(code));
    }
    throw no_free_name(source, folder);
}

QString move_into(const Drive &drive, const QString &source, const QString &folder, TemporaryFileRecord *record,
                  const CopyCheck &check) {
    const QString name = QFileInfo(source).fileName();
    // The file has a whole copy at `target`: the source goes.
    const auto source_copied_to = [&source](const QString &target) {
        std::error_code code;
        fs::remove(to_fs(source), code);
        if (code)
            throw io_error(QStringLiteral("Copied %1 to %2 but could not remove it: %3")
                               .arg(source, target, system_error_text(code)));
        return target;
    };
    const FileDescriptor target_folder(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int number = 1; number <= kMostNumbers; ++number) {
        const QString target = QDir(folder).filePath(numbered_file_name(name, number));
        if (target_folder.get() >= 0 && name_taken(target_folder.get(), QFile::encodeName(QFileInfo(target).fileName()))) {
            // The file itself, when the folder is its own; another name of the file there (a hard
            // link, a link back to it) only holds that name. Else perhaps its copy left by an
            // interrupted move.
            if (same_file(source, target)) {
                if (number == 1 && same_file(QFileInfo(source).absolutePath(), folder)) return target;
                continue;
            }
            const OpenedFile file = OpenedFile::open(source);
            if (check) file.digest_reads();
            if (file.is_open() && is_copy_of(file, target_folder.get(), QFile::encodeName(QFileInfo(target).fileName())))
                return check && !check(file) ? QString() : source_copied_to(target);
            continue;
        }
        drive.reached("moving", source);
        const std::error_code code = rename_without_replacing(drive, source, target, record);
        if (!code) return target;
        if (code == std::errc::file_exists) continue;
        if (code != std::errc::cross_device_link)
            throw io_error(QStringLiteral("Could not move %1 to %2: %3").arg(source, target, system_error_text(code)));
        const QString copied = copy_into(drive, source, folder, record, true, check);
        if (copied.isEmpty()) return copied;
        // The copy's name is on disk before the source goes.
        if (target_folder.get() >= 0) ::fsync(target_folder.get());
        return source_copied_to(copied);
    }
    throw no_free_name(source, folder);
}

bool create_folder(const Drive &drive, const QString &folder, std::error_code &code) {
    code.clear();
    if (const int answer = drive.answers.make_folder) {
        code = std::error_code(answer, std::generic_category());
        return false;
    }
    return fs::create_directory(to_fs(folder), code);
}

}  // namespace envelorix::file_moves
