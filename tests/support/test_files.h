#pragma once

// Whole files read and written by tests.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace envelorix::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether the file now holds exactly the bytes.
inline bool write_file_bytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace envelorix::test
