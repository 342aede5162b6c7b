#include "envelorix/engine/file_moves.h"

#include "envelorix/core/errors.h"
#include "envelorix/engine/workflow_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// Copies a file's access and modification times onto another.
void copy_file_times(const QString &from, const QString &to) {
#ifndef Q_OS_WIN
    struct stat status {};
    if (::stat(QFile::encodeName(from).constData(), &status) != 0) return;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0);
#else
    std::error_code ignored;
    fs::last_write_time(to_fs(to), fs::last_write_time(to_fs(from), ignored), ignored);
#endif
}

}  // namespace

bool same_file(const QString &a, const QString &b) {
    if (resolved_path(a) == resolved_path(b)) return true;
    std::error_code code;
    return fs::equivalent(to_fs(a), to_fs(b), code) && !code;
}

void copy_replacing(const QString &source, const QString &target) {
    const QFileInfo target_info(target);
    const QString partial = target_info.absolutePath() + QStringLiteral("/.") + target_info.fileName() +
                            QStringLiteral(".envelorix-partial");
    std::error_code code;
    fs::copy_file(to_fs(source), to_fs(partial), fs::copy_options::overwrite_existing, code);
    if (!code) {
        const fs::file_status status = fs::status(to_fs(source), code);
        if (!code) fs::permissions(to_fs(partial), status.permissions(), code);
        if (!code) copy_file_times(source, partial);
    }
    if (!code) fs::rename(to_fs(partial), to_fs(target), code);
    if (code) {
        std::error_code ignored;
        fs::remove(to_fs(partial), ignored);
        throw io_error(QStringLiteral("Could not copy %1 to %2: %3").arg(source, target, system_error_text(code)));
    }
}

void move_replacing(const QString &source, const QString &target) {
    std::error_code code;
    fs::rename(to_fs(source), to_fs(target), code);
    if (!code) return;
    if (code != std::errc::cross_device_link)
        throw io_error(QStringLiteral("Could not move %1 to %2: %3").arg(source, target, system_error_text(code)));
    copy_replacing(source, target);
    fs::remove(to_fs(source), code);
    if (code)
        throw io_error(QStringLiteral("Copied %1 to %2 but could not remove it: %3")
                           .arg(source, target, system_error_text(code)));
}

void make_folder(const QString &folder) {
    std::error_code code;
    fs::create_directories(to_fs(folder), code);
    if (code || !QFileInfo(folder).isDir())
        throw io_error(QStringLiteral("Could not create folder %1: %2")
                           .arg(folder, code ? system_error_text(code) : QStringLiteral("not a folder")));
}

}  // namespace envelorix::file_moves
