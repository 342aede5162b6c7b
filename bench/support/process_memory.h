#pragma once

// Memory figures of this process from /proc/self/status, in kB: "VmRSS:" now, "VmHWM:" its
// peak so far, which a reset brings down to what is resident now. Header-only and Qt Core
// alone, so the bare Qt window and the tests can use it as well.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>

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

// The running children of this process (those started by any of its threads), or only those
// whose name starts with `name` (the system keeps 15 bytes of a name).
inline QList<qint64> child_pids(const QByteArray &name = {}) {
    QList<qint64> pids;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            const qint64 child = pid.trimmed().toLongLong();
            if (child <= 0) continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
            if (name.isEmpty() || (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(name))) pids.push_back(child);
        }
    }
    return pids;
}

// The readers this process reads mail with.
inline QList<qint64> reader_pids() { return child_pids("envelorix-read"); }

// The resident memory of the program's process tree: this process and the readers it reads mail
// with (a test server it started is no part of it), in kB, now.
inline qint64 tree_resident_kb() {
    qint64 total = resident_kb();
    for (const qint64 reader : reader_pids()) total += std::max<qint64>(0, process_status_kb("VmRSS:", reader));
    return total;
}

// The peak of tree_resident_kb() while it lives, looked at every millisecond: the memory of the
// process tree at one moment, where the peaks of its processes may fall at different moments.
class TreePeak {
public:
    TreePeak() : _thread([this] {
        while (!_done) {
            const qint64 now = tree_resident_kb();
            if (now > _peak) _peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    ~TreePeak() {
        _done = true;
        _thread.join();
    }
    qint64 peak_kb() const { return _peak; }

private:
    std::atomic<bool> _done{false};
    std::atomic<qint64> _peak{0};
    std::thread _thread;
};

}  // namespace envelorix::bench
