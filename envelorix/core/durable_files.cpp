#include "envelorix/core/durable_files.h"

#include <QDirIterator>
#include <QFile>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace envelorix {

#ifdef Q_OS_UNIX

namespace {

QString system_error() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Opens path (a folder when folder is set), runs sync on the descriptor and closes it.
template <typename Sync>
QString with_descriptor(const QString &path, bool folder, Sync sync) {
    int descriptor = -1;
    do {
        descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return system_error();
    const QString error = sync(descriptor) == 0 ? QString() : system_error();
    ::close(descriptor);
    return error;
}

}  // namespace

QString sync_file(const QString &path) { return with_descriptor(path, false, ::fsync); }

QString sync_folder_entries(const QString &folder) { return with_descriptor(folder, true, ::fsync); }

QString sync_folder_contents(const QString &folder) {
#ifdef Q_OS_LINUX
    // Since Linux 5.8 syncfs also reports a failed write-back of any file of the file system.
    const QString error = with_descriptor(folder, true, ::syncfs);
    return error.isEmpty() ? sync_folder_entries(folder) : error;
#else
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext())
        if (const QString error = sync_file(files.next()); !error.isEmpty()) return error;
    QDirIterator folders(folder, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (folders.hasNext())
        if (const QString error = sync_folder_entries(folders.next()); !error.isEmpty()) return error;
    return sync_folder_entries(folder);
#endif
}

#else

// No portable way to force data to the disk: the system writes it in its own time.
QString sync_file(const QString &) { return {}; }
QString sync_folder_entries(const QString &) { return {}; }
QString sync_folder_contents(const QString &) { return {}; }

#endif

}  // namespace envelorix
