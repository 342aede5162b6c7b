#include "tests/support/fuse_drive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace envelorix::test {

namespace {

QString tool(const QString &name) {
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) : found;
}

// Runs a tool to its end; its standard output, or none when it failed.
std::optional<QString> run(const QString &program, const QStringList &arguments, QString *error = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("%1 %2: %3")
                         .arg(program, arguments.join(QLatin1Char(' ')),
                              QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
        return std::nullopt;
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QString fusermount() {
    const QString found = tool(QStringLiteral("fusermount3"));
    return found.isEmpty() ? tool(QStringLiteral("fusermount")) : found;
}

// Whether a process still runs (a zombie no longer serves a mount).
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) != "Z";
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

FuseDrive::FuseDrive(Kind kind, const QStringList &options) : _kind(kind), _options(options) {
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
        _reason = QStringLiteral("no /dev/fuse on this machine");
        return;
    }
    const QStringList needed = kind == Kind::ExFat ? QStringList{"mkfs.exfat", "mount.exfat-fuse"} : QStringList{"bindfs"};
    for (const QString &name : needed)
        if (tool(name).isEmpty()) {
            _reason = name + QStringLiteral(" is not installed (scripts/setup installs it)");
            return;
        }
    if (tool(QStringLiteral("fusermount3")).isEmpty() && tool(QStringLiteral("fusermount")).isEmpty()) {
        _reason = QStringLiteral("fusermount is not installed (scripts/setup installs fuse3)");
        return;
    }
    QDir(_dir.path()).mkpath(QStringLiteral("drive"));
    if (kind == Kind::ExFat) {
        const QString image = _dir.filePath(QStringLiteral("drive.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(64 * 1024 * 1024)) {
            _reason = QStringLiteral("could not make the image file");
            return;
        }
        file.close();
        if (!run(tool(QStringLiteral("mkfs.exfat")), {image}, &_reason)) return;
        // Run by root, mount.exfat-fuse asks for a block device: the image is attached to a
        // loop device of its own for the test.
        if (::geteuid() == 0) {
            const QString losetup = tool(QStringLiteral("losetup"));
            const auto device = losetup.isEmpty() ? std::nullopt : run(losetup, {"--find", "--show", image}, &_reason);
            if (!device) {
                _reason = QStringLiteral("no loop device for the exFAT image: ") + _reason;
                return;
            }
            _device = *device;
        }
    } else {
        QDir(_dir.path()).mkpath(QStringLiteral("folder"));
    }
    _mounted = _mount();
}

FuseDrive::~FuseDrive() {
    _unmount();
    if (!_device.isEmpty()) run(tool(QStringLiteral("losetup")), {"--detach", _device});
}

bool FuseDrive::_mount() {
    QDir().mkpath(path());
    QString error;
    const bool done =
        _kind == Kind::ExFat
            ? bool(run(tool(QStringLiteral("mount.exfat-fuse")),
                       {_device.isEmpty() ? _dir.filePath(QStringLiteral("drive.img")) : _device, path()}, &error))
            : bool(run(tool(QStringLiteral("bindfs")), _options + QStringList{_dir.filePath(QStringLiteral("folder")), path()},
                       &error));
    if (!done) _reason = QStringLiteral("could not mount the %1 drive: %2").arg(kind_name(_kind), error);
    else _daemon = _find_daemon();
    return done;
}

// The daemon is the process whose arguments end with this drive's own mount point.
pid_t FuseDrive::_find_daemon() const {
    const QByteArray mount_point = QFile::encodeName(path());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (arguments.contains(mount_point)) return pid;
    }
    return 0;
}

// Takes a dead or lazily unmounted mount off the mount point.
bool FuseDrive::_detach() {
    return bool(run(fusermount(), {"-u", "-z", path()}));
}

void FuseDrive::_unmount() {
    if (_pulled) {
        if (alive(_daemon)) ::kill(_daemon, SIGKILL);
        wait_until_gone(_daemon, std::chrono::seconds(10));
        _detach();
        _pulled = false;
        return;
    }
    if (!_mounted) return;
    // A file still open on the drive makes it busy for a moment.
    for (int attempt = 0; attempt < 50 && _mounted; ++attempt) {
        if (run(fusermount(), {"-u", path()})) _mounted = false;
        else ::usleep(100 * 1000);
    }
    // The daemon writes what it holds before it ends: the next mount reads it.
    if (!_mounted) wait_until_gone(_daemon, std::chrono::seconds(10));
}

bool FuseDrive::pull(Pull how) {
    if (!_mounted) return false;
    if (how != Pull::KillDaemon) {
        if (!_detach()) return false;
        // A daemon that still serves files open on the unplugged drive ends: the drive is gone.
        if (!wait_until_gone(_daemon, std::chrono::seconds(2))) ::kill(_daemon, SIGKILL);
    } else {
        if (_daemon <= 0 || ::kill(_daemon, SIGKILL) != 0) return false;
    }
    _mounted = false;
    _pulled = true;
    if (!wait_until_gone(_daemon, std::chrono::seconds(10))) return false;
    return how != Pull::MountPointRemoved || QDir().rmdir(path());
}

bool FuseDrive::plug_in() {
    if (_mounted) return true;
    _unmount();
    _mounted = _mount();
    return _mounted;
}

bool FuseDrive::remount() {
    _unmount();
    if (_mounted) return false;
    _mounted = _mount();
    return _mounted;
}

QStringList entries_below(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

}  // namespace envelorix::test
