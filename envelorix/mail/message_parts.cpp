#include "envelorix/mail/message_parts.h"

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_text.h"

#include <QDir>
#include <cerrno>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>

namespace envelorix {

QString file_name_suffix(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot);
}

namespace {

// Saved names stay well below the usual 255-byte limit, keeping their suffix.
QString shortened_name(const QString &name) {
    constexpr int limit = 200;
    if (name.toUtf8().size() <= limit) return name;
    const QString suffix = file_name_suffix(name).left(20);
    QString stem = name.left(name.size() - file_name_suffix(name).size());
    while (!stem.isEmpty() && (stem + suffix).toUtf8().size() > limit) stem.chop(1);
    return stem + suffix;
}

}  // namespace

QString guess_part_suffix(const QString &content_type) {
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForName(content_type);
    if (!type.isValid() || type.preferredSuffix().isEmpty()) return {};
    return QLatin1Char('.') + type.preferredSuffix();
}

QString decode_message_text_part(const MimeLeaf &part) {
    if (!part.payload) return {};
    return decode_charset_dropping_invalid(*part.payload, part.charset);
}

QString decode_message_text_part(const MimeLeaf &part, const MimePayload &payload) {
    if (!payload.present()) return {};
    return decode_charset_dropping_invalid(payload.bytes(), part.charset, [&payload] { return payload.stopping(); });
}

QString message_part_file_name(const MimeLeaf &part, const QString &default_name) {
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|]+"));
    static const QRegularExpression control(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}-\\x{9f}]"));
    QString name = part.filename.isEmpty() ? default_name : part.filename;
    name.replace(unsafe, QStringLiteral("_"));
    name.remove(control);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) name = default_name;
    return shortened_name(name);
}

QString free_part_file_name(const QString &name, const std::function<bool(const QString &)> &taken) {
    const QString suffix = file_name_suffix(name);
    const QString stem = name.left(name.size() - suffix.size());
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const QString candidate = attempt == 0 ? name : QStringLiteral("%1_%2%3").arg(stem).arg(attempt).arg(suffix);
        if (!taken(candidate)) return candidate;
    }
    throw io_error(QStringLiteral("Could not find a free name for %1").arg(name));
}

QString write_message_part_file(const MimeLeaf &part, const MimePayload &payload, const QString &target_folder,
                                const QString &default_name) {
    if (!payload.present()) return {};
    const QString name = message_part_file_name(part, default_name);
    if (!QDir().mkpath(target_folder)) {
        throw io_error(QStringLiteral("Could not create the folder %1").arg(target_folder));
    }
    const QDir folder(target_folder);
    for (;;) {
        QFile file(folder.filePath(
            free_part_file_name(name, [&folder](const QString &candidate) { return folder.exists(candidate); })));
        // NewOnly: never write through a name that appeared meanwhile.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.exists()) continue;
            throw io_error(QStringLiteral("Could not save %1: %2").arg(file.fileName(), file.errorString()));
        }
        if (!payload.write_to(file)) {
            // A write through GMime's own stream leaves the reason in errno, not in the file.
            const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : qt_error_string(errno);
            throw io_error(QStringLiteral("Could not save %1: %2").arg(file.fileName(), reason));
        }
        file.close();
        return QFileInfo(file).absoluteFilePath();
    }
}

}  // namespace envelorix
