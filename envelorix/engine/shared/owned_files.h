#pragma once

// What a workflow makes in folders the user chose and may have to remove again (a temporary
// copy, a backup's work folder, a run folder packed into its archive, a backup's output), written
// down in the workflow's run memory before it is made: its path, its device and inode once made,
// and for what lies under a name the user might choose too, its content. The program removes a
// leftover only while it still is what the record names (see is_recorded_entry); anything else
// under that name (the user's own file or folder, a link planted there) is never touched, and a
// leftover of an earlier version, which wrote no record, is left alone.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/core/opened_file.h"
#include "envelorix/engine/shared/file_moves.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace envelorix {

struct RunMemoryChange;

enum class EntryKind { File, Folder };

// The identity of what `path` itself is (a link is not followed), when it is of that kind.
std::optional<FileIdentity> entry_identity(const QString &path, EntryKind kind);
// Removes `path` when it still is a `kind` whose identity is one of `identities`; a folder with
// everything in it, links inside removed as links. False when nothing was removed.
bool remove_if_identical(const QString &path, EntryKind kind, const std::vector<FileIdentity> &identities);
// A name for something the program makes and nobody else would choose: a dot, 16 random
// hexadecimal digits and `suffix`.
QString unique_hidden_name(const QString &suffix);
// Whether a name is one unique_hidden_name gives with that suffix.
bool is_unique_hidden_name(const QString &name, const QString &suffix);
// What `path` holds, as evidence that outlasts a remount: a SHA-256 digest over every folder and
// file below it (relative path, size and bytes), in the order of their names; none when it is
// not of that kind or holds anything but folders and plain files (a link, a device), or where
// the drive did not answer: then `failure`, when given, holds the system's reason (else 0).
std::optional<QString> content_digest(const QString &path, EntryKind kind, int *failure = nullptr);

// The content digest (see content_digest) of a folder a run fills, taken from the bytes as the
// run writes them rather than by reading every file back. It is given only while the folder
// lists exactly what was noted, each file at its noted size; a folder someone else put an entry
// into, or one whose noted bytes passed the memory bound, has none, and its caller reads the
// folder back instead.
class WrittenFolderDigest {
public:
    static constexpr qint64 DEFAULT_MEMORY_BOUND = 64 * 1024 * 1024;
    explicit WrittenFolderDigest(QString root, qint64 memory_bound = DEFAULT_MEMORY_BOUND);
    ~WrittenFolderDigest();
    WrittenFolderDigest(const WrittenFolderDigest &) = delete;
    WrittenFolderDigest &operator=(const WrittenFolderDigest &) = delete;

    // A folder made at `path` below the root (with the folders between).
    void folder_made(const QString &path);
    // A file written whole at `path` below the root, holding `bytes`.
    void file_written(const QString &path, const QByteArray &bytes);
    // An entry noted before and removed since.
    void removed(const QString &path);
    // What content_digest(root, EntryKind::Folder) gives, while the folder holds what was noted.
    std::optional<QString> digest() const;

    struct Node;  // a noted entry

private:
    Node *_node(const QString &path, bool make);

    QString _root;
    qint64 _bound, _held = 0;
    bool _usable = true;
    std::unique_ptr<Node> _tree;
};

// Record fields of that evidence: content digests (hexadecimal text), and a flag that the name
// was drawn at random for the entry (see unique_hidden_name).
inline constexpr char DIGESTS_FIELD[] = "digests";
inline constexpr char DRAWN_NAME_FIELD[] = "drawn_name";
// Record field of the root of the drive the entry was made on (its folder's), where it is
// known gone when it is not there while that drive is.
inline constexpr char DRIVE_ROOT_FIELD[] = "drive_root";
// Record field of an empty placeholder that an entry is renamed over (see
// file_moves::rename_without_replacing): the path of that entry.
inline constexpr char PLACEHOLDER_FOR_FIELD[] = "placeholder_for";
// The content digest of an empty file or folder (see content_digest).
QString empty_entry_digest(EntryKind kind);

// Rule: what lies under a recorded path is still the entry the program made (its own, to
// remove or replace) when it is of the recorded kind, no link, and
//  - for a placeholder (the record names the entry it was made for): that entry is still where
//    it was, as nothing else renames over the placeholder; and its content is a recorded one;
//  - the record holds content digests: its content has one of them, whatever the drive did
//    (an entry under a name a user might give, an output a user might add to);
//  - otherwise, where its device and inode are recorded and the drive keeps file numbers
//    across mounts: they are the recorded ones (a file put under the name since is not it);
//  - otherwise (no number recorded yet, or exFAT, FAT, FUSE and network drives, which number
//    their files anew at each mount) the name was drawn at random for it (recorded so, or of
//    unique_hidden_name's form with `unique_suffix`): nobody else gives such a name.
// Every runner asks this rule, and nothing else, before it removes or replaces what it recorded.
bool is_recorded_entry(const file_moves::Drive &drive, const QString &path, const Json &record,
                       const QString &unique_suffix = {});

// What lies under a recorded path, by the rule of is_recorded_entry.
enum class RecordedEntry {
    Own,      // the entry the program made
    Other,    // known not to be: not there while its folder is, on the drive it was made on, or
              // another entry there
    Unknown,  // its drive could not be asked (pulled, its daemon gone, a read that failed)
};
// What lies under `path` now. Records are dropped by this answer alone: only when it is Other.
RecordedEntry recorded_entry(const file_moves::Drive &drive, const QString &path, const Json &record,
                             const QString &unique_suffix = {});
// Whether the folder that holds a recorded entry opens on the drive the record names: what is
// found there, or not found, is an answer of that drive.
bool recorded_holder_answers(const QString &path, const Json &record);
// Removes `path` when is_recorded_entry holds for it: the entry examined, and no other put in
// its place meanwhile. False when nothing was removed.
bool remove_recorded_entry(const file_moves::Drive &drive, const QString &path, const Json &record,
                           const QString &unique_suffix = {});

// The records of one section of a workflow's run memory: path -> {"kind", "ids": [[device,
// inode], ...], and what the caller adds}. Paths recorded through one object count, while it
// lives, as in use by a run of this process: no other run takes them for leftovers.
class OwnedPaths {
public:
    using Write = std::function<void(const std::vector<RunMemoryChange> &changes)>;

    // `write` makes the named members of the run memory durable.
    OwnedPaths(Workflow &workflow, const char *section, Write write);
    ~OwnedPaths();
    OwnedPaths(const OwnedPaths &) = delete;
    OwnedPaths &operator=(const OwnedPaths &) = delete;

    // Writes down, durably, that `path` is about to be made; `fields` go with the record.
    void making(const QString &path, EntryKind kind, const Json &fields = Json::object());
    // Adds the identity of what was made under `path`; durable at once or with the next write.
    void made(const QString &path, const FileIdentity &identity, bool write_now = false);
    // Adds a content digest of what was made under `path` (see content_digest); with
    // `only`, it replaces those recorded. Durable with the next write.
    void add_digest(const QString &path, const QString &digest, bool only = false);
    // Sets a field of the record (with the next write).
    void set(const QString &path, const char *field, const Json &value);
    // Takes a field out of the record (with the next write).
    void unset(const QString &path, const char *field);
    // The record is dropped (with the next write): `path` is gone, or no longer the program's
    // to remove.
    void forget(const QString &path);
    // Writes what changed since the last write.
    void write();
    // A note that goes with these records in another member of the run memory (a map of
    // `key` -> value): read, or set with the next write.
    std::optional<Json> note(const char *member, const QString &key) const;
    // Whether that member holds any note.
    bool has_notes(const char *member) const;
    void set_note(const char *member, const QString &key, const Json &value);

    std::optional<Json> record(const QString &path) const;
    // Every record, oldest first.
    std::vector<std::pair<QString, Json>> records() const;
    // The recorded paths that no run of this process is working on, oldest first.
    std::vector<std::pair<QString, Json>> leftovers() const;
    static std::vector<FileIdentity> identities(const Json &record);
    static EntryKind kind(const Json &record);

private:
    Json &_section() const;
    const Json &_stored() const;
    void _touch(const QString &path, bool removed = false);

    Workflow &_workflow;
    const char *_name;
    Write _write;
    std::vector<RunMemoryChange> _changes;
    std::set<QString> _claimed;
};

// The temporary files of copies, recorded as the program's own.
class OwnedTemporaryFiles : public file_moves::TemporaryFileRecord {
public:
    explicit OwnedTemporaryFiles(OwnedPaths &paths) : _paths(paths) {}
    void making(const QString &path) override { _paths.making(path, EntryKind::File); }
    // Written at once: until then only the name tells the file for the program's own.
    void made(const QString &path, const FileIdentity &identity) override { _paths.made(path, identity, true); }
    void gone(const QString &path) override { _paths.forget(path); }
    // Known by its content (empty) while the entry it was made for is still where it was.
    void making_placeholder(const QString &path, const QString &source, bool folder) override {
        const EntryKind kind = folder ? EntryKind::Folder : EntryKind::File;
        _paths.making(path, kind,
                      Json{{PLACEHOLDER_FOR_FIELD, source.toStdString()},
                           {DIGESTS_FIELD, Json::array({empty_entry_digest(kind).toStdString()})}});
    }

private:
    OwnedPaths &_paths;
};

// Where a folder the program writes into (a backup's target, a result folder of mailed files)
// stands once it is asked for.
enum class UsedFolder {
    Ready,   // there, or made
    Failed,  // could not be made
    Gone,    // its drive is away: a run wrote to it before, or it lies on a removable drive
};

// A folder that a release before the notes of make_used_folder wrote to. That release noted
// nothing of the drive it was on; a record of an entry it made there may tell the device.
struct EarlierUsedFolder {
    QString folder;
    std::optional<quint64> device;
};
// The result folders of a send-from-folder workflow (its section `actions`) that an earlier
// release wrote to: those its settings name for mailed files (`archive_to`, `copy_file_to`,
// `move_file_to` unless mailed files are deleted) once its run memory shows a file `mailed`, and
// its error folder (`error_move_file_to`) once a file was moved there (`parked_moved`).
std::vector<EarlierUsedFolder> earlier_result_folders(const Json &actions, bool mailed, bool parked_moved);
// The backup targets an earlier release wrote to: the folders holding an entry that the
// backup's records (the section `backup_files`) name, with the device of that entry; and
// `target` (the target folder as set) once a run went through (`completed`), as a run makes
// its target before anything else.
std::vector<EarlierUsedFolder> earlier_backup_targets(const OwnedPaths &backup_files, const QString &target,
                                                      bool completed);

// Makes `folder` with its parents unless its drive is away: what would be made in its place
// (under a pulled drive's empty mount point) lands on the disk beneath, where the user never
// looks, and keeps the drive from being mounted there again. A folder on a removable drive
// (see file_moves::Drive::removable_roots) is made only while its drive is mounted; one a run
// wrote to before, only while the drive it was on is there. The root of the drive each folder
// was on is noted in the run-memory member `member` of `owned` (with its next write); the
// folders of `earlier` are noted as used when the member holds no note yet, the first time a
// release with these notes asks. `reason`: the system's reason where not Ready.
UsedFolder make_used_folder(const file_moves::Drive &drive, const QString &folder, OwnedPaths *owned,
                            const char *member, QString &reason, const std::vector<EarlierUsedFolder> &earlier = {});

// The root of the drive that holds `path`: the last folder up from it on its device ("/" for
// the system's own disk); empty when it cannot be looked at.
QString drive_root_of(const QString &path);
// Why the drive once mounted at `root` is away (an error number), or 0 while it is there.
int drive_away(const QString &root);

// Why a folder that make_used_folder found Ready is not there now: its drive went away (see
// make_used_folder), or the folder no longer opens; 0 while it opens on its drive.
int used_folder_gone(const file_moves::Drive &drive, const QString &folder, const OwnedPaths *owned,
                     const char *member);

// What becomes of a recorded leftover.
enum class LeftoverAction {
    Remove,   // removed while it is what was recorded; the record goes
    Keep,     // left as it is, record and all
    Release,  // left where it is, no longer the program's to remove: the record goes
};

// Goes through the leftovers of killed runs that `owned` records: each is removed only while
// is_recorded_entry holds for it, placeholders before the entries they were made for, and its record goes once it is removed or no longer there as
// recorded. `decide`, when given, tells what becomes of each.
void remove_owned_leftovers(const file_moves::Drive &drive, OwnedPaths &owned, const QString &unique_suffix,
                            const std::function<LeftoverAction(const QString &path, const Json &record)> &decide = {});

}  // namespace envelorix
