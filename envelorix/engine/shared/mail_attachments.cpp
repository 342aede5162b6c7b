/*
 * Lists every attachment's path and builds the check error raised when a file a mail needs may not
 * be read.
 */
#include "envelorix/engine/shared/mail_attachments.h"

#include <QDir>

namespace envelorix {

QStringList MailAttachments::paths() const {
    QStringList out;
    for (const AttachedFile &file : _files) out << file->path();
    // Paths of opened files come first, then the unopened ones, each group kept in the order it
    // was added.
    return out << _paths;
}

FileRefusedError::FileRefusedError(const QString &path, FileRefusal refusal)
    : AppError(QStringLiteral("The file %1 is not read: %2.")
                   .arg(QDir::toNativeSeparators(path), file_refusal_reason(refusal)),
               ErrorKind::Check),
      _path(path),
      _refusal(refusal) {}

}  // namespace envelorix
