#pragma once

// A drive that is not the local disk, mounted through FUSE for one test in a temporary folder
// and unmounted when it goes: an exFAT file system on an image file (no hard links, no rename
// without replacing, files numbered anew at each mount), or a bindfs view of a folder (with
// options such as "--rename-deny" or "-r"). A test may pull the drive as a user unplugs it
// (lazily unmounted, or its FUSE daemon killed) and plug it in again. Where the machine has no
// /dev/fuse or lacks a tool, the drive is not mounted and says why, for the test to skip.

#include "envelorix/engine/shared/file_moves.h"

#include <QString>
#include <QStringList>
#include <QDir>
#include <QTemporaryDir>

#include <optional>

#include <sys/types.h>

namespace envelorix::test {

class FuseDrive {
public:
    enum class Kind { ExFat, BindFs };
    // How a drive goes away: unmounted lazily (files open on it answer no more, its daemon ends
    // once it lets go, killed if it lingers), or its FUSE daemon killed (the mount stays, and
    // every use of it fails with "Transport endpoint is not connected" until it is plugged in).
    // A killed exFAT daemon loses what it had not written to the image. Or unmounted lazily
    // and its mount point removed, as the system does with a removable drive's.
    enum class Pull { Lazy, KillDaemon, MountPointRemoved };

    explicit FuseDrive(Kind kind, const QStringList &options = {});
    ~FuseDrive();
    FuseDrive(const FuseDrive &) = delete;
    FuseDrive &operator=(const FuseDrive &) = delete;

    bool mounted() const { return _mounted; }
    // Why the drive is not mounted; empty when it is.
    const QString &skip_reason() const { return _reason; }
    // Where the drive is mounted.
    QString path() const { return _dir.filePath(QStringLiteral("drive")); }
    // The folder the mount point is in, for a test that takes it for a removable-drive root.
    QString mount_root() const { return _dir.path(); }
    // Unmounts the drive and mounts it again, as a user who plugs a USB drive in anew.
    bool remount();
    // Pulls the drive; true once it is gone (its daemon ended).
    bool pull(Pull how);
    // Mounts a pulled drive again; true once it is mounted.
    bool plug_in();
    // The folder a bindfs drive shows (what stays of it while it is pulled); empty for exFAT.
    QString backing_folder() const {
        return _kind == Kind::BindFs ? _dir.filePath(QStringLiteral("folder")) : QString();
    }
    static QString pull_name(Pull how) {
        return how == Pull::Lazy         ? QStringLiteral("lazy unmount")
               : how == Pull::KillDaemon ? QStringLiteral("daemon killed")
                                         : QStringLiteral("mount point removed");
    }
    static QString kind_name(Kind kind) { return kind == Kind::ExFat ? QStringLiteral("exFAT") : QStringLiteral("bindfs"); }

private:
    bool _mount();
    void _unmount();
    bool _detach();
    pid_t _find_daemon() const;

    Kind _kind;
    QStringList _options;
    QTemporaryDir _dir;
    QString _device;  // the loop device an exFAT image is attached to, when one is
    bool _mounted = false;
    bool _pulled = false;  // pulled, and the mount point may still hold a dead mount
    pid_t _daemon = 0;     // the FUSE daemon serving the mount
    QString _reason;
};

// The drive of a test row: a FUSE drive mounted for it (`mounted`, or why not in
// `skip_reason`), or, for "seam", the local disk answering as `answers` say (the engine is
// built with them; a mounted drive answers as the system).
struct RowDrive {
    std::optional<FuseDrive> mounted;
    file_moves::DriveAnswers answers;

    RowDrive(const QString &drive, const file_moves::DriveAnswers &seam, const QStringList &options = {}) {
        if (drive == QLatin1String("seam")) answers = seam;
        else mounted.emplace(drive == QLatin1String("exFAT") ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs, options);
    }
    QString skip_reason() const { return mounted && !mounted->mounted() ? mounted->skip_reason() : QString(); }
    // A folder of that name on the drive, made; on the local disk, `local`.
    QString folder(const QString &name, const QString &local) const {
        const QString path = mounted ? mounted->path() + QLatin1Char('/') + name : local;
        QDir().mkpath(path);
        return path;
    }
};

// Every entry below `folder`, hidden ones too, as paths relative to it, sorted: what a drive
// holds, or what was written beneath its empty mount point.
QStringList entries_below(const QString &folder);

}  // namespace envelorix::test
