#include "envelorix/core/opened_file.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <openssl/evp.h>

#ifndef Q_OS_UNIX
#error "Opening files for reading is written for POSIX systems (Linux and macOS)."
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(Q_OS_LINUX)
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

namespace envelorix {

namespace {

AppError read_failure(const QString &path, const QString &reason) {
    return io_error(QStringLiteral("Could not read %1: %2").arg(path, reason));
}

QString errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

FileIdentity identity_of(const struct stat &info) { return {quint64(info.st_dev), quint64(info.st_ino)}; }

FileTime time_of(const struct timespec &moment) { return {qint64(moment.tv_sec), qint64(moment.tv_nsec)}; }

bool is_program_file(const FileIdentity &identity) {
    const std::vector<FileIdentity> own = program_file_identities();
    return std::find(own.begin(), own.end(), identity) != own.end();
}

#if defined(Q_OS_LINUX)
// Pseudo file systems whose "files" are the kernel's and the processes' state: the
// environment and memory of this process among them.
bool is_system_file_system(const struct statfs &info) {
    static constexpr unsigned long kinds[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0x62656570,  // configfs
        0xde5e81e4,  // efivarfs
        0x6165676c,  // pstore
        0xcafe4a11,  // bpf
    };
    const auto kind = static_cast<unsigned long>(info.f_type) & 0xffffffffUL;
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}
#else
bool is_system_file_system(const struct statfs &info) {
    return std::strcmp(info.f_fstypename, "devfs") == 0 || std::strcmp(info.f_fstypename, "fdesc") == 0;
}
#endif

// Opens for reading without waiting (a name turned into a pipe meanwhile would wait for a
// writer). On Linux no "magic" link of /proc is followed (/proc/self/fd/N, /proc/N/root and the
// like): through one, a name leads to whatever the process has open, such as its own output
// files; such a name fails with ELOOP.
int open_for_reading(const QByteArray &name) {
    int descriptor = -1;
#if defined(Q_OS_LINUX) && defined(SYS_openat2)
    struct open_how how {};
    how.flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    do {
        descriptor = int(::syscall(SYS_openat2, AT_FDCWD, name.constData(), &how, sizeof how));
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0 || (errno != ENOSYS && errno != EPERM)) return descriptor;
#endif
    do {
        descriptor = ::open(name.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Where the opened file lies, links resolved; empty where the system cannot tell.
QString descriptor_path(int descriptor) {
#if defined(Q_OS_LINUX)
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(descriptor);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(link.constData(), target.data(), size_t(target.size()));
    if (length <= 0 || length >= target.size()) return QString();
    target.truncate(length);
    return QFile::decodeName(target);
#elif defined(F_GETPATH)
    QByteArray target(MAXPATHLEN, Qt::Uninitialized);
    if (::fcntl(descriptor, F_GETPATH, target.data()) != 0) return QString();
    return QFile::decodeName(target.constData());
#else
    Q_UNUSED(descriptor);
    return QString();
#endif
}

// Whether a path passes through a place where the program keeps files of its own while it works:
// a watched file held aside, a copy being written, a backup being built, the parts of received
// mail.
bool in_program_place(const QString &path) {
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1String(".envelorix-claim-")) || part.startsWith(QLatin1String(".envelorix-write-check-")) ||
            part.endsWith(QLatin1String(".envelorix-partial")) || part.endsWith(QLatin1String(".envelorix-backup")) ||
            part == QLatin1String("envelorix-incoming"))
            return true;
    }
    return false;
}

// Descriptors refused as one of the program's own files after opening (the name was changed
// between the look and the open). Closing one would drop the store's locks on its file: every
// POSIX lock a process holds on a file goes with the close of any of its descriptors of it. So
// they stay open; there is at most one per such race.
void keep_open(int descriptor) {
    static std::mutex mutex;
    static std::vector<int> kept;
    std::lock_guard lock(mutex);
    kept.push_back(descriptor);
}

}  // namespace

OpenedFile OpenedFile::open(const QString &path) {
    OpenedFile file;
    file._path = path;
    const QByteArray name = QFile::encodeName(path);
    // A first look through the name, so that no pipe, device, system file or file of the
    // program's is opened at all; the descriptor then decides.
    struct stat before {};
    if (::stat(name.constData(), &before) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return file;
        if (errno == ELOOP) {
            file._refusal = FileRefusal::NotRegular;
            return file;
        }
        throw read_failure(path, errno_text(errno));
    }
    if (!S_ISREG(before.st_mode)) {
        file._refusal = FileRefusal::NotRegular;
        return file;
    }
    if (is_program_file(identity_of(before))) {
        file._refusal = FileRefusal::ProgramFile;
        return file;
    }
    struct statfs system {};
    if (::statfs(name.constData(), &system) == 0 && is_system_file_system(system)) {
        file._refusal = FileRefusal::SystemFile;
        return file;
    }

    const int descriptor = open_for_reading(name);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return file;
        if (errno == ELOOP) {  // through a magic link of /proc, or a loop
            file._refusal = FileRefusal::SystemFile;
            return file;
        }
        throw read_failure(path, errno_text(errno));
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        const int code = errno;
        ::close(descriptor);
        throw read_failure(path, errno_text(code));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        file._refusal = FileRefusal::NotRegular;
        return file;
    }
    if (is_program_file(identity_of(info))) {
        keep_open(descriptor);
        file._refusal = FileRefusal::ProgramFile;
        return file;
    }
    if (::fstatfs(descriptor, &system) != 0 || is_system_file_system(system)) {
        ::close(descriptor);
        file._refusal = FileRefusal::SystemFile;
        return file;
    }
    // A link into a place of the program's own (a name that does not itself pass through one)
    // leads to a file the program is working on, not to one of the user's.
    if (const QString resolved = descriptor_path(descriptor);
        in_program_place(resolved) && !in_program_place(QDir::cleanPath(QFileInfo(path).absoluteFilePath()))) {
        ::close(descriptor);
        file._refusal = FileRefusal::ProgramFile;
        return file;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    file._descriptor = descriptor;
    file._refusal = FileRefusal::None;
    file._size = qint64(info.st_size);
    file._identity = identity_of(info);
    file._permissions = uint(info.st_mode & 07777);
#ifdef Q_OS_DARWIN
    file._accessed = time_of(info.st_atimespec);
    file._modified = time_of(info.st_mtimespec);
#else
    file._accessed = time_of(info.st_atim);
    file._modified = time_of(info.st_mtim);
#endif
    return file;
}

OpenedFile::~OpenedFile() {
    if (_descriptor >= 0) ::close(_descriptor);
}

OpenedFile::OpenedFile(OpenedFile &&other) noexcept
    : _descriptor(std::exchange(other._descriptor, -1)),
      _refusal(std::exchange(other._refusal, FileRefusal::Missing)),
      _path(std::move(other._path)),
      _size(other._size),
      _identity(other._identity),
      _permissions(other._permissions),
      _accessed(other._accessed),
      _modified(other._modified),
      _read_digest(std::move(other._read_digest)) {}

OpenedFile &OpenedFile::operator=(OpenedFile &&other) noexcept {
    if (this != &other) {
        OpenedFile gone(std::move(*this));
        _descriptor = std::exchange(other._descriptor, -1);
        _refusal = std::exchange(other._refusal, FileRefusal::Missing);
        _path = std::move(other._path);
        _size = other._size;
        _identity = other._identity;
        _permissions = other._permissions;
        _accessed = other._accessed;
        _modified = other._modified;
        _read_digest = std::move(other._read_digest);
    }
    return *this;
}

QString OpenedFile::file_name() const { return QFileInfo(_path).fileName(); }

void OpenedFile::release() const {
    if (_descriptor < 0) return;
    ::close(_descriptor);
    _descriptor = -1;
}

bool OpenedFile::reopen() const {
    if (_descriptor >= 0) return true;
    if (_refusal != FileRefusal::None) throw read_failure(_path, QStringLiteral("the file is not open"));
    OpenedFile again = open(_path);
    if (!again.is_open() || again._identity != _identity || again._size != _size ||
        again._modified.seconds != _modified.seconds || again._modified.nanoseconds != _modified.nanoseconds)
        return false;
    _descriptor = std::exchange(again._descriptor, -1);
    return true;
}

// The descriptor of the version decided on, opened again where it was released.
const OpenedFile &OpenedFile::_opened() const {
    if (!reopen()) throw read_failure(_path, QStringLiteral("it changed after it was checked"));
    return *this;
}

struct OpenedFile::ReadDigest {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    qint64 next = -1;  // where the pass goes on; -1 while none does
    std::string done;  // the digest of a pass that reached the end
};

void OpenedFile::digest_reads() const {
    if (!_read_digest) _read_digest = std::make_shared<ReadDigest>();
}

std::string OpenedFile::read_digest() const {
    if (!_read_digest) return {};
    // An empty file is read whole without a read.
    if (_size == 0) return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    return _read_digest->done;
}

void OpenedFile::_digest_read(qint64 offset, const char *bytes, qint64 count) const {
    ReadDigest &digest = *_read_digest;
    if (offset == 0) {
        digest.done.clear();
        digest.next = EVP_DigestInit_ex(digest.context.get(), EVP_sha256(), nullptr) == 1 ? 0 : -1;
    }
    // A pass that reached the end stays whole through a read that finds nothing more.
    if (!digest.done.empty() && offset == digest.next && count == 0) return;
    if (digest.next < 0 || offset != digest.next || !digest.done.empty() ||
        (count > 0 && EVP_DigestUpdate(digest.context.get(), bytes, size_t(count)) != 1)) {
        digest.next = -1;
        digest.done.clear();
        return;
    }
    digest.next += count;
    if (digest.next != _size) return;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.context.get(), out, &length) == 1)
        digest.done = QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex().toStdString();
}

qint64 OpenedFile::read_at(qint64 offset, char *buffer, qint64 length) const {
    if (_refusal != FileRefusal::None) throw read_failure(_path, QStringLiteral("the file is not open"));
    _opened();
    qint64 done = 0;
    while (done < length) {
        const ssize_t count = ::pread(_descriptor, buffer + done, size_t(length - done), off_t(offset + done));
        if (count < 0) {
            if (errno == EINTR) continue;
            throw read_failure(_path, errno_text(errno));
        }
        if (count == 0) break;
        done += count;
    }
    if (_read_digest) _digest_read(offset, buffer, done);
    return done;
}

bool OpenedFile::unchanged_since_opened() const {
    if (_refusal != FileRefusal::None) throw read_failure(_path, QStringLiteral("the file is not open"));
    if (!reopen()) return false;
    struct stat info {};
    if (::fstat(_descriptor, &info) != 0) throw read_failure(_path, errno_text(errno));
#ifdef Q_OS_DARWIN
    const FileTime modified = time_of(info.st_mtimespec);
#else
    const FileTime modified = time_of(info.st_mtim);
#endif
    return qint64(info.st_size) == _size && modified.seconds == _modified.seconds &&
           modified.nanoseconds == _modified.nanoseconds;
}

QByteArray OpenedFile::read_all() const {
    // The size told at opening is where to start; a file that grew since is read to its end.
    QByteArray bytes(qsizetype(std::max<qint64>(_size, 0)) + 1, Qt::Uninitialized);
    qint64 filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + std::max<qsizetype>(bytes.size(), 64 * 1024));
        const qint64 count = read_at(filled, bytes.data() + filled, bytes.size() - filled);
        filled += count;
        if (filled < bytes.size()) break;
    }
    bytes.truncate(qsizetype(filled));
    return bytes;
}

QString file_refusal_reason(FileRefusal refusal) {
    switch (refusal) {
    case FileRefusal::None:
        return QString();
    case FileRefusal::Missing:
        return QStringLiteral("it is not there");
    case FileRefusal::NotRegular:
        return QStringLiteral("it is not an ordinary file");
    case FileRefusal::SystemFile:
        return QStringLiteral("it leads to a file of the system, not an ordinary file");
    case FileRefusal::ProgramFile:
        return QStringLiteral("it is one of the program's own files (its database, key, settings or lock, or a file "
                              "it is working on)");
    }
    return QString();
}

std::vector<FileIdentity> program_file_identities() {
    std::vector<FileIdentity> identities;
    for (const QString &path : program_files()) {
        if (const auto identity = file_identity(path)) identities.push_back({identity->first, identity->second});
    }
    return identities;
}

}  // namespace envelorix
