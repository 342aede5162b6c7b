// Takes a received message apart the way the responder and the backup do: headers, bodies,
// and the parts saved to disk, which must all land inside the folder they were saved to.

#include "envelorix/core/errors.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/services/mail_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace envelorix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const MailService service;
    static QTemporaryDir scratch;
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const char *name : {"Subject", "From", "Message-ID", "Content-Type"}) raw_message_header(message, name);
    const QString target = QDir(scratch.path()).filePath(QStringLiteral("parts"));
    try {
        service._extract_message_content(message, QString());
        const ExtractedContent saved = service._extract_message_content(message, target);
        const QString inside = QDir::cleanPath(target) + QLatin1Char('/');
        for (const QStringList &paths : {saved.attachment_paths, saved.inline_image_paths}) {
            for (const QString &path : paths) {
                if (!QFileInfo(path).canonicalFilePath().startsWith(inside)) {
                    std::fprintf(stderr, "A saved part left its folder: %s\n", qPrintable(path));
                    std::abort();
                }
            }
        }
    } catch (const AppError &) {
        // A clear error is a fine outcome for a broken message.
    }
    // Nothing may be written beside the parts folder.
    QDirIterator written(scratch.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    while (written.hasNext()) {
        const QString path = written.next();
        if (QFileInfo(path).fileName() != QLatin1String("parts")) {
            std::fprintf(stderr, "A saved part left its folder: %s\n", qPrintable(path));
            std::abort();
        }
    }
    QDir(target).removeRecursively();
    return 0;
}
