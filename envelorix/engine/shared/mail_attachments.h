#pragma once

// The files one template mail carries. Each is opened once (OpenedFile): the decision to send
// it and the bytes that go out come from the same descriptor, which stays open until the mail
// is written. Files named by path are opened when the mail is built.

#include "envelorix/core/errors.h"
#include "envelorix/core/opened_file.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace envelorix {

using AttachedFile = std::shared_ptr<const OpenedFile>;

class MailAttachments {
public:
    MailAttachments() = default;
    // Files by path, to be opened when the mail is built.
    MailAttachments(const QStringList &paths) : _paths(paths) {}  // NOLINT: implicit by intent

    void add(AttachedFile file) { _files.push_back(std::move(file)); }
    // The files opened already, in order.
    const std::vector<AttachedFile> &files() const { return _files; }
    // The paths still to open, in order; they follow the opened files.
    const QStringList &unopened() const { return _paths; }
    // Every file's path, opened ones first.
    QStringList paths() const;

private:
    std::vector<AttachedFile> _files;
    QStringList _paths;
};

// A file a mail must carry and that may not be read: a mail without it would be another mail.
class FileRefusedError : public AppError {
public:
    FileRefusedError(const QString &path, FileRefusal refusal);
    const QString &path() const { return _path; }
    FileRefusal refusal() const { return _refusal; }

private:
    QString _path;
    FileRefusal _refusal;
};

}  // namespace envelorix
