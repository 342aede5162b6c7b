#pragma once

// Copies and moves of files that an interruption never leaves half done, on the drive as the
// runners meet it (Drive: the system's answers, or a test's, and the points where a test acts),
// with what they need of it: renames that replace nothing, whether its file numbers last,
// folders made exclusively, and the path conversions the runners share.

#include "envelorix/core/opened_file.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <system_error>

namespace envelorix::file_moves {

// A path as the file system takes it and back: names are bytes on Unix.
std::filesystem::path to_fs(const QString &path);
QString from_fs(const std::filesystem::path &path);
QString system_error_text(const std::error_code &code);

// Where a copy notes its temporary file, so that one a killed run left behind is known for the
// program's own and nothing else is: the name before the file is made, its identity after.
class TemporaryFileRecord {
public:
    virtual ~TemporaryFileRecord() = default;
    // `path` is about to be made; the note is durable when this returns.
    virtual void making(const QString &path) = 0;
    virtual void made(const QString &path, const FileIdentity &identity) = 0;
    // `path` is gone: taken over by the copy's own name, or removed.
    virtual void gone(const QString &path) = 0;
    // `path` is about to be made as an empty placeholder (an empty folder when `folder`) that
    // `source` is then renamed over; the note is durable when this returns. `gone` follows
    // once the placeholder is renamed over or removed.
    virtual void making_placeholder(const QString &path, const QString &source, bool folder) {
        Q_UNUSED(path);
        Q_UNUSED(source);
        Q_UNUSED(folder);
    }
};

// The end of every temporary file's name.
inline constexpr char TEMPORARY_SUFFIX[] = ".envelorix-partial";

// What the drive answers in place of the system, for a test of each answer a drive can give:
// an error number (EINVAL, EPERM, EXDEV, ...) for every such call, or 0 for the system's own
// answer.
struct DriveAnswers {
    int rename_noreplace = 0;  // a rename that must not replace
    int link = 0;              // a hard link
    int rename = 0;            // a plain rename
    int make_folder = 0;       // a new folder made by create_folder
    bool renumbers = false;    // the drive numbers its files anew at each mount
};

// Named points of a file's way where a test may act (pull the drive, say): "mailed" once its
// mail went out, "held" once it is held aside for its move or delete, "copying" once a copy is
// written under its temporary name, "moving" right before a move renames it, "placeholder"
// once the empty entry that a rename over a placeholder replaces is made, "leftover" before a
// leftover of a killed run is looked at, "deleting" once a file to delete was checked and right
// before it is unlinked; and a backup's points in its target folder (see BackupFiles),
// "writing the archive" once its ZIP is partly written.
using TestPoint = std::function<void(const char *point, const QString &path)>;

// The folders that removable drives are mounted in, one folder per drive directly inside:
// "/media/USER", "/run/media/USER" and "/media" (USER: who runs the program), "/Volumes" on
// macOS.
QStringList platform_removable_roots();

// The drive as the file code meets it: the system's own answers and no test point, unless a
// test builds the engine with others. Handed to the file code by the runner that moves files.
struct Drive {
    DriveAnswers answers;
    TestPoint test_point;
    // Where removable drives are mounted (see platform_removable_roots); a test points it at
    // the folder it mounts its own drives in.
    QStringList removable_roots = platform_removable_roots();

    void reached(const char *point, const QString &path) const {
        if (test_point) test_point(point, path);
    }
};

// Renames `from` to `to` unless `to` exists, in one step where the system offers one: a name
// taken meanwhile is refused (file_exists), never replaced. A link is renamed as the link it is.
// Where the drive can do neither that nor a hard link (a folder; exFAT, FUSE and network
// drives), the name is first made its own, exclusively, and then renamed over; `record`
// notes that placeholder before it is made, for a run cut short between the two steps.
std::error_code rename_without_replacing(const Drive &drive, const QString &from, const QString &to,
                                         TemporaryFileRecord *record = nullptr);

// Whether the drive that holds `path` gives a file the same number (inode) at every mount, as
// the local disk does; not so FAT and exFAT, FUSE and network drives, whose numbers can change
// when the drive is mounted again. There the number tells nothing about a file from one run
// to the next; nor where the drive cannot be asked (pulled, or its daemon gone).
bool keeps_file_numbers(const Drive &drive, const QString &path);

// A plain rename, which replaces what `to` names as the system does; as the drive answers.
std::error_code rename_replacing(const Drive &drive, const QString &from, const QString &to);

// Whether two paths name the same file: resolved alike, or the same file on disk.
bool same_file(const QString &a, const QString &b);
// Asked of a copy once its bytes are written and before it takes its name, with the source as it
// was read (OpenedFile::read_digest holds the digest of the bytes copied): false drops the copy.
using CopyCheck = std::function<bool(const OpenedFile &source)>;
// Copies `source` into `folder` under its own name or, when another file holds that name, under
// the first free one ("report (2).pdf", "report (3).pdf", ...): nothing in the folder is ever
// replaced. The copy is written under a temporary name of its own, created anew in the folder
// (never through a link or a file that was there), with its permissions and times set on its
// descriptor, and takes its name whole, so it is never seen half-written and two copies at
// once never mix. A file there that already is this copy (same size, time and content, as an
// interrupted earlier attempt leaves it) counts as the copy. The source is read as OpenedFile
// reads it. Gives the copy's path. `durable`: the copy is on disk before it takes its name.
// With `check`, a copy it refuses is removed and the path given is empty.
QString copy_into(const Drive &drive, const QString &source, const QString &folder,
                  TemporaryFileRecord *record = nullptr, bool durable = false, const CopyCheck &check = {});
// The same for a file open already, copied under `name` from its descriptor, whatever became
// of its path since (such as the bytes of a file unlinked after it was opened).
QString copy_opened_into(const Drive &drive, const OpenedFile &file, const QString &name, const QString &folder,
                         TemporaryFileRecord *record = nullptr, bool durable = false, const CopyCheck &check = {});
// Moves `source` into `folder` by the same rule and gives its new path. Across volumes the copy
// is completed, on disk, first and the source removed only afterwards, so an interruption
// leaves the file in one piece; `check` is asked of such a copy, and when it refuses, nothing
// was moved and the path given is empty.
QString move_into(const Drive &drive, const QString &source, const QString &folder,
                  TemporaryFileRecord *record = nullptr, const CopyCheck &check = {});
// The name a newcomer takes as the `number`th file of that name: the name itself for 1, else
// " (number)" before its last extension.
QString numbered_file_name(const QString &name, int number);
// Makes the one new folder `folder`, as the drive answers: true when it was made; false with no
// error when something already has that name.
bool create_folder(const Drive &drive, const QString &folder, std::error_code &code);

}  // namespace envelorix::file_moves
