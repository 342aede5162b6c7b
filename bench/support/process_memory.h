#pragma once

// Memory figures of this process from /proc/self/status, in kB: "VmRSS:" now, "VmHWM:" its
// peak so far, which a reset brings down to what is resident now. Header-only and Qt Core
// alone, so the bare Qt window and the tests can use it as well.

#include <QByteArray>
#include <QFile>

namespace envelorix::bench {

// The same of another process (`pid`) of this user, the readers among them.
inline qint64 process_status_kb(const QByteArray &field, qint64 pid = 0) {
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

inline qint64 resident_kb() { return process_status_kb("VmRSS:"); }
inline qint64 peak_resident_kb() { return process_status_kb("VmHWM:"); }

// Makes the peak start again from what is resident now (Linux 4.0 and later); false when the
// system does not allow it.
inline bool reset_peak_resident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1 && clear.flush();
}

}  // namespace envelorix::bench
