#include "envelorix/engine/file_moves.h"

#include "envelorix/core/errors.h"
#include "envelorix/engine/workflow_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Renames unless `to` exists, in one step where the system offers one: a name taken meanwhile
// is refused, never replaced.
std::error_code rename_no_replace(const QString &from, const QString &to) {
#ifdef Q_OS_WIN
    std::error_code code;
    if (fs::exists(fs::symlink_status(to_fs(to), code))) return std::make_error_code(std::errc::file_exists);
    fs::rename(to_fs(from), to_fs(to), code);
    return code;
#else
    const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
#if defined(Q_OS_LINUX)
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
#elif defined(Q_OS_DARWIN)
    if (::renamex_np(source.constData(), target.constData(), RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP) return last_error();
#endif
    // A file system that cannot rename without replacing: a new link refuses a taken name.
    if (::link(source.constData(), target.constData()) != 0) return last_error();
    if (::unlink(source.constData()) != 0) {
        const std::error_code code = last_error();
        ::unlink(target.constData());
        return code;
    }
    return {};
#endif
}

bool name_taken(const QString &path) {
    std::error_code code;
    return fs::exists(fs::symlink_status(to_fs(path), code));
}

// Whether `other` already is a copy of `file`: same size, modification time and content.
bool identical_files(const QString &file, const QString &other) {
    const QFileInfo a(file), b(other);
    if (!a.isFile() || !b.isFile() || b.isSymLink() || a.size() != b.size() ||
        a.lastModified() != b.lastModified())
        return false;
    QFile first(file), second(other);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)) return false;
    constexpr qint64 chunk = 1 << 20;
    while (!first.atEnd()) {
        const QByteArray left = first.read(chunk);
        if (left.isEmpty() || left != second.read(chunk)) return false;
    }
    return second.atEnd();
}

// A whole copy of `source` (content, permissions, times) under a hidden name in `folder`.
QString partial_copy(const QString &source, const QString &folder) {
    const QString partial =
        QDir(folder).filePath(QStringLiteral(".") + QFileInfo(source).fileName() + QStringLiteral(".envelorix-partial"));
    std::error_code code;
    fs::copy_file(to_fs(source), to_fs(partial), fs::copy_options::overwrite_existing, code);
    if (!code) {
        const fs::file_status status = fs::status(to_fs(source), code);
        if (!code) fs::permissions(to_fs(partial), status.permissions(), code);
        if (!code) copy_file_times(source, partial);
    }
    if (code) {
        std::error_code ignored;
        fs::remove(to_fs(partial), ignored);
        throw io_error(QStringLiteral("Could not copy %1 to %2: %3").arg(source, folder, system_error_text(code)));
    }
    return partial;
}

AppError no_free_name(const QString &source, const QString &folder) {
    return io_error(QStringLiteral("Could not find a free name for %1 in %2").arg(source, folder));
}

}  // namespace

QString copy_into(const QString &source, const QString &folder) {
    const QString name = QFileInfo(source).fileName();
    QString partial;
    const auto drop_partial = [&partial] {
        std::error_code ignored;
        if (!partial.isEmpty()) fs::remove(to_fs(partial), ignored);
    };
    for (int number = 1; number <= kMostNumbers; ++number) {
        const QString target = QDir(folder).filePath(numbered_file_name(name, number));
        if (name_taken(target)) {
            if (!identical_files(source, target)) continue;
            drop_partial();
            return target;
        }
        if (partial.isEmpty()) partial = partial_copy(source, folder);
        const std::error_code code = rename_no_replace(partial, target);
        if (!code) return target;
        if (code == std::errc::file_exists) continue;  // taken meanwhile
        drop_partial();
        throw io_error(QStringLiteral("Could not copy %1 to %2: %3").arg(source, target, system_error_text(code)));
    }
    drop_partial();
    throw no_free_name(source, folder);
}

QString move_into(const QString &source, const QString &folder) {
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
    for (int number = 1; number <= kMostNumbers; ++number) {
        const QString target = QDir(folder).filePath(numbered_file_name(name, number));
        if (name_taken(target)) {
            // The file itself (the folder is its own), or its copy left by an interrupted move.
            if (same_file(source, target)) return target;
            if (identical_files(source, target)) return source_copied_to(target);
            continue;
        }
        const std::error_code code = rename_no_replace(source, target);
        if (!code) return target;
        if (code == std::errc::file_exists) continue;
        if (code != std::errc::cross_device_link)
            throw io_error(QStringLiteral("Could not move %1 to %2: %3").arg(source, target, system_error_text(code)));
        return source_copied_to(copy_into(source, folder));
    }
    throw no_free_name(source, folder);
}

void make_folder(const QString &folder) {
    std::error_code code;
    fs::create_directories(to_fs(folder), code);
    if (code || !QFileInfo(folder).isDir())
        throw io_error(QStringLiteral("Could not create folder %1: %2")
                           .arg(folder, code ? system_error_text(code) : QStringLiteral("not a folder")));
}

}  // namespace envelorix::file_moves
