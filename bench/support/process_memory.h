#pragma once

// Memory figures of this process from /proc/self/status, in kB: "VmRSS:" now, "VmHWM:" its
// peak so far. Header-only and Qt Core alone, so the bare Qt window can use it as well.

#include <QByteArray>
#include <QFile>

namespace envelorix::bench {

inline qint64 process_status_kb(const QByteArray &field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

inline qint64 resident_kb() { return process_status_kb("VmRSS:"); }
inline qint64 peak_resident_kb() { return process_status_kb("VmHWM:"); }

}  // namespace envelorix::bench
