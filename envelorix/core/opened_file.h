#pragma once

// A file the program reads on the user's behalf (an attachment, a file to copy), opened once:
// whether it may be read is decided on that descriptor, and its bytes come from it alone, so a
// name that changes meanwhile can never make the program read something else than what it
// checked. Links are followed, but only to an ordinary file that lies on no pseudo file system
// of the system (proc, sysfs and the like, whose files hold the process's environment and
// secrets) and that is none of the program's own files (told apart by device and inode).

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

namespace envelorix {

// Which file a name stands for.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// A moment as the file system keeps it.
struct FileTime {
    qint64 seconds = 0;
    qint64 nanoseconds = 0;
};

// Why a file is not read.
enum class FileRefusal {
    None,
    Missing,      // nothing under the name (any more)
    NotRegular,   // a folder, a pipe, a socket or a device
    SystemFile,   // a file of a pseudo file system of the system
    ProgramFile,  // the program's database, one of its journals, its key or its settings file
};

class OpenedFile {
public:
    // Opens `path` for reading, links followed. A refused file is not opened at all where that
    // can be seen before opening it, and never read; refusal() says why. A file that may be
    // read but cannot be opened (no right to read it) raises an I/O error.
    static OpenedFile open(const QString &path);

    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(OpenedFile &&other) noexcept;
    OpenedFile &operator=(OpenedFile &&other) noexcept;
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;

    // Whether it was opened and may be read (its descriptor may be released meanwhile).
    bool is_open() const { return _refusal == FileRefusal::None; }
    FileRefusal refusal() const { return _refusal; }
    // The name it was opened under, and its last component.
    const QString &path() const { return _path; }
    QString file_name() const;

    // As the descriptor told when the file was opened.
    qint64 size() const { return _size; }
    FileIdentity identity() const { return _identity; }
    uint permissions() const { return _permissions; }  // the mode's permission bits
    FileTime access_time() const { return _accessed; }
    FileTime modification_time() const { return _modified; }

    // Closes the descriptor while the file waits to be read, keeping all that was decided on it:
    // a mail of a thousand attachments would otherwise hold a thousand descriptors and run into
    // the process's limit. The next read opens it again through reopen().
    void release() const;
    // Opens a released file again under its name: true when the name still leads to the version
    // decided on (the same device and inode, size and modification time, and still a file that
    // may be read), false when it changed meanwhile, and then it is not read. True at once while
    // the descriptor is held. Raises an I/O error when it cannot be opened. Neither this nor
    // release() may run on two threads at once for one file.
    bool reopen() const;
    bool holds_descriptor() const { return _descriptor >= 0; }

    // The whole file from its start, as it is now; raises an I/O error.
    QByteArray read_all() const;
    // Up to `length` bytes from `offset`, fewer only at the end (0 there); raises an I/O error,
    // also when a released file has changed since it was decided on. For a writer that streams
    // the file rather than holding it whole.
    qint64 read_at(qint64 offset, char *buffer, qint64 length) const;
    int descriptor() const { return _descriptor; }
    // Whether the file still has the size and the modification time (to the nanosecond) it had
    // when it was opened, as its descriptor tells now; raises an I/O error. A writer that
    // changed it meanwhile changed one of them.
    bool unchanged_since_opened() const;

    // From now on a digest is taken of the bytes as read_at hands them over: what a reader (a
    // mail being written, a copy) took, not a second look at the file. A read from the start
    // begins it again; one anywhere but where the last one ended spoils it until then.
    void digest_reads() const;
    // The SHA-256 digest (hexadecimal) of the bytes read in one pass from the start to the size
    // the file had when it was opened; empty when no such pass ended since the last start.
    std::string read_digest() const;

private:
    const OpenedFile &_opened() const;
    void _digest_read(qint64 offset, const char *bytes, qint64 count) const;

    struct ReadDigest;
    mutable std::shared_ptr<ReadDigest> _read_digest;

    mutable int _descriptor = -1;
    FileRefusal _refusal = FileRefusal::Missing;
    QString _path;
    qint64 _size = 0;
    FileIdentity _identity;
    uint _permissions = 0;
    FileTime _accessed;
    FileTime _modified;
};

// Why the file is not read, as a clause in English ("it is not an ordinary file").
QString file_refusal_reason(FileRefusal refusal);

// The identities of the program's own files that are there now.
std::vector<FileIdentity> program_file_identities();

}  // namespace envelorix
