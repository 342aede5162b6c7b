#pragma once

// A drive that is not the local disk, mounted through FUSE for one test in a temporary folder
// and unmounted when it goes: an exFAT file system on an image file (no hard links, no rename
// without replacing, files numbered anew at each mount), or a bindfs view of a folder (with
// options such as "--rename-deny"). Where the machine has no /dev/fuse or lacks a tool, the
// drive is not mounted and says why, for the test to skip.

#include "envelorix/engine/file_moves.h"

#include <QString>
#include <QStringList>
#include <QDir>
#include <QTemporaryDir>

#include <optional>

namespace envelorix::test {

class FuseDrive {
public:
    enum class Kind { ExFat, BindFs };

    explicit FuseDrive(Kind kind, const QStringList &options = {});
    ~FuseDrive();
    FuseDrive(const FuseDrive &) = delete;
    FuseDrive &operator=(const FuseDrive &) = delete;

    bool mounted() const { return _mounted; }
    // Why the drive is not mounted; empty when it is.
    const QString &skip_reason() const { return _reason; }
    // Where the drive is mounted.
    QString path() const { return _dir.filePath(QStringLiteral("drive")); }
    // Unmounts the drive and mounts it again, as a user who plugs a USB drive in anew.
    bool remount();
    static QString kind_name(Kind kind) { return kind == Kind::ExFat ? QStringLiteral("exFAT") : QStringLiteral("bindfs"); }

private:
    bool _mount();
    void _unmount();

    Kind _kind;
    QStringList _options;
    QTemporaryDir _dir;
    QString _device;  // the loop device an exFAT image is attached to, when one is
    bool _mounted = false;
    QString _reason;
};

// What a drive answers in place of the system while it lives (see file_moves::DriveAnswers).
struct DriveAnswersFor {
    explicit DriveAnswersFor(const file_moves::DriveAnswers &answers) { file_moves::drive_answers() = answers; }
    ~DriveAnswersFor() { file_moves::drive_answers() = {}; }
    DriveAnswersFor(const DriveAnswersFor &) = delete;
    DriveAnswersFor &operator=(const DriveAnswersFor &) = delete;
};

// The drive of a test row: a FUSE drive mounted for it (`mounted`, or why not in
// `skip_reason`), or, for "seam", the local disk answering as `answers` say.
struct RowDrive {
    std::optional<FuseDrive> mounted;
    std::optional<DriveAnswersFor> answering;

    RowDrive(const QString &drive, const file_moves::DriveAnswers &answers, const QStringList &options = {}) {
        if (drive == QLatin1String("seam")) answering.emplace(answers);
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

}  // namespace envelorix::test
