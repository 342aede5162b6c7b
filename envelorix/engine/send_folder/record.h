#pragma once

// What a send-from-folder workflow holds of each version of a watched file it takes up, from its
// claim to its last action: one record per version, with named fields and named states, kept in
// the run-memory member "file_records" and read and written here alone. The documented members,
// "processed_files" and "failed_files", are written from the records and never read
// back; what earlier versions kept in other members is read into records once (see
// FileRecords::open).

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/engine/shared/file_moves.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace envelorix {
struct RunMemoryChange;
class OwnedPaths;
}  // namespace envelorix

namespace envelorix::send_folder_detail {

// The run-memory member that notes, for each result folder a run used, the drive it was on.
inline constexpr char RESULT_FOLDERS_KEY[] = "result_folders";

// What the listing saw of a file: its size, its modification time (whole seconds since the
// epoch, and the nanoseconds within that second; -1 where not known) and its identity on the
// disk (0 where it does not last from one mount to the next).
struct FileStamp {
    qint64 size = 0;
    qint64 modified_secs = 0;
    qint64 modified_nsecs = 0;
    quint64 inode = 0;
};

enum class FileState {
    Waiting,   // seen, not taken up yet: dated ahead of the clock, or its name filter unchecked
    Claimed,   // taken up for its mail: the version and its claimed entry are fixed
    Mailing,   // its message's end marker may leave: on disk before it does
    Failed,    // its mail failed; tried again while its attempts last
    SetAside,  // parked at its retry limit, or possibly sent: not mailed again while unchanged
    Mailed,    // the server took it; actions left to do
    Done,      // mailed, and every action done
};

// Where the version is now.
enum class FilePlace {
    Path,   // where it was listed
    Held,   // at its claimed entry, out of the way of anyone writing to its path
    Moved,  // in a result folder (`target`)
    Gone,   // deleted, or no longer anywhere the program knows
};

// The actions after a mail, each done once; and the move of a parked file.
inline constexpr char ACTION_ARCHIVE[] = "archive_to";
inline constexpr char ACTION_COPY[] = "copy_file_to";
inline constexpr char ACTION_MOVE[] = "move_file_to";
inline constexpr char ACTION_DELETE[] = "delete";
inline constexpr char ACTION_PARK[] = "error_move_file_to";

struct FileRecord {
    std::string member;  // its name in "file_records": its key, or its entry once a newer version took the key
    QString key;         // the watched file's path with every link resolved
    QString path;        // the path it was listed under when taken up
    // The claimed entry: the name the program gave the file in a folder of its own beside it
    // (".envelorix-claim-" and 16 random hexadecimal digits), made exclusively and recorded
    // before anything is renamed there. Empty once the version left it for good.
    QString entry;
    FileState state = FileState::Claimed;
    FilePlace place = FilePlace::Path;
    QString target;  // where it went, once Moved
    FileStamp stamp;
    std::string digest;   // SHA-256 of the bytes mailed, taken while they were written
    QStringList actions;  // left to do, in order
    int attempts = 0;
    bool error_report_sent = false;
    bool possibly_sent = false;
    // A park's move to the error folder began with this entry in the watched folder (see
    // entry_witness); empty where the drive tells nothing from one mount to the next.
    std::string witness;
    // The drive root of the claimed entry's folder, when held (see drive_away).
    QString drive_root;
    // A placeholder a move of this version made (file_moves::rename_without_replacing), and
    // the entry it was made for, until that move is known done or undone.
    QString placeholder;
    QString placeholder_for;
    // Temporary files of copies under way: path -> the owned-path record (see OwnedPaths).
    Json temporaries = Json::object();
    // Of a version at the path that is not taken up yet (this record's own, while Waiting):
    // its fingerprint, when a pass first saw it dated ahead, and a name filter that could not
    // be checked against it.
    std::string waiting_fingerprint;
    qint64 seen_at = -1;
    std::string unchecked_filter;

    // The documented fingerprint: the key, the size and the whole second of its modification time.
    std::string fingerprint() const;
    bool mailed() const { return state == FileState::Mailed || state == FileState::Done; }
};

const char *state_name(FileState state);

// Whether two looks at a file saw the same version of it: the fingerprint keeps whole seconds,
// a file written again within the second differs only in its nanoseconds, and a number of 0
// (or nanoseconds of -1) is not known and decides nothing.
bool same_version(const FileStamp &a, const FileStamp &b);
std::string file_fingerprint(const std::string &key, const FileStamp &stamp);
QString file_fingerprint(const QString &key, const FileStamp &stamp);

// The records of one workflow, moved from state to state by one function (move). Each write
// names the members it changed, so its cost does not grow with the memory.
class FileRecords {
public:
    enum class Write {
        Later,     // with the next write
        Unsynced,  // now, lasting with the next synced write of the store
        Synced,    // now, on disk when this returns
    };
    // Writes the named members of the run memory: synced, or without a disk sync of its own.
    using Persist = std::function<void(const std::vector<RunMemoryChange> &changes, bool synced)>;

    FileRecords(Workflow &workflow, Persist persist);
    ~FileRecords();
    FileRecords(const FileRecords &) = delete;
    FileRecords &operator=(const FileRecords &) = delete;

    // What the reading of an earlier version's members needs to know of the files and the
    // workflow's settings.
    struct Upgrade {
        // The entries of a claim folder an earlier version recorded; none when it is gone.
        std::function<std::optional<QStringList>(const QString &folder)> list_claim;
        // What a look at a file sees; none when it is not there.
        std::function<std::optional<FileStamp>(const QString &path)> stamp_of;
        // The actions the workflow takes after a mail of the file at `path`.
        std::function<QStringList(const QString &path)> actions_for;
        // Whether the file's error folder is its own folder.
        std::function<bool(const QString &path)> parks_in_place;
        qint64 retry_limit = 3;
    };
    // What an earlier version kept is read into records once, at the first run that finds
    // the watched folder.
    void open(const Upgrade &upgrade);

    // The record of the newest version taken up at `key`; none when there is none. Valid until
    // the record is forgotten.
    FileRecord *at(const QString &key);
    // Whether the record at `key` is a version mailed before whose stamp is `stamp` (the idle
    // pass's question, answered without reading the whole record); none when the record must
    // be looked at whole.
    std::optional<bool> quick_processed(const std::string &key, const FileStamp &stamp) const;
    // Every record whose version the program holds somewhere other than its path (held aside,
    // a placeholder or copy under way, a park's move under way), every Mailing or Mailed record,
    // and every record of a version that left with its finer look, as the run found them.
    std::vector<FileRecord *> unsettled();

    // A record for the version of `path` (`key`) as `stamp` says, Claimed, in the key's slot: a
    // record there before goes, unless its version is held aside with actions left, and then
    // it is kept under its entry.
    FileRecord &take_up(const QString &path, const QString &key, const FileStamp &stamp);
    // A Waiting record, or the record at `key` for the waiting notes of another version.
    FileRecord &waiting(const QString &path, const QString &key);
    enum class WaitingNote { SeenAhead, Unchecked };
    // Whether a record holds notes of a version at `key` not taken up yet (cheap when none does).
    bool has_waiting_note(const QString &key);
    void drop_waiting_note(const QString &key, WaitingNote note);
    // Whether any record holds waiting notes.
    bool any_waiting_notes();
    // Drops the waiting notes of files no longer in the folder.
    void drop_waiting_notes_except(const std::set<std::string> &present);

    // The one way a record changes state; the rule of each step is at its place in the runner.
    void move(FileRecord &record, FileState to, Write write);
    // A record whose fields changed within its state.
    void save(FileRecord &record, Write write = Write::Later);
    // The record goes: its version is no longer the program's concern.
    void forget(FileRecord &record, Write write = Write::Later);
    // Writes what changed since the last write.
    void flush(bool synced = true);

    // Drops the records no longer needed: at most RUN_MEMORY_LIMIT of files not in the folder
    // (`present`) and without anything left to do, the oldest first; the documented members at
    // RUN_MEMORY_LIMIT each.
    void cap(const std::set<std::string> &present);
    // Records the cap noted to drop, taken out together (see cap), and the documented members'
    // oldest over RUN_MEMORY_LIMIT.
    void bury();
    // Whether this run added a record, which the cap may have to make room for.
    bool grew() const { return _grew; }

    // What the memory shows of the result folders a release before the used-folder rule's notes
    // wrote to (see earlier_result_folders): a file mailed, a file parked into the error folder.
    struct EarlierUse {
        bool mailed = false;
        bool parked_moved = false;
    };
    static EarlierUse earlier_use(const Workflow &workflow);

    // The notes of the result folders a run used, for the used-folder rule.
    OwnedPaths &used_folders() { return *_used_folders; }
    // What earlier versions recorded of their temporary copies, until each is decided.
    OwnedPaths *earlier_temporaries() { return _earlier_temporaries.get(); }
    // Those records go once none is left.
    void drop_earlier_temporaries_when_done();

    // Tells the drive code where the temporaries and placeholders of a record's copies and
    // moves are noted: in the record, on disk before each is made.
    std::unique_ptr<file_moves::TemporaryFileRecord> notes_of(FileRecord &record);

private:
    struct Slots;
    FileRecord *_materialize(const std::string &member);
    Json &_map(const char *name);
    void _write_views(const FileRecord &record);
    void _view_set(const char *view, const std::string &key, Json value);
    void _view_erase(const char *view, const std::string &key);
    void _trim_view(const char *view);
    void _touch(const char *section, const std::string &member, bool removed = false);
    void _put(const FileRecord &record);
    void _upgrade(const Upgrade &upgrade);

    Workflow &_workflow;
    Persist _persist;
    std::unique_ptr<Slots> _slots;
    std::map<std::string, std::unique_ptr<FileRecord>> _open;  // records read whole, by member
    std::vector<RunMemoryChange> _changed;
    std::optional<std::set<std::string>> _waiting_keys;  // keys whose records hold waiting notes
    std::optional<std::vector<std::string>> _unsettled;   // members unsettled() found
    bool _grew = false;
    std::unique_ptr<OwnedPaths> _used_folders;
    std::unique_ptr<OwnedPaths> _earlier_temporaries;
};

// The error report of a file given up, once: sent by `send` only while the record of the file
// at `key` (the file's path with links resolved) says it was not, or, for a file without a
// record, its entry in the documented "failed_files"; that then says it was when `send` gives true.
// Written with the workflow, whose memory holds it.
void report_file_once(Workflow &workflow, const QString &key, const std::function<bool()> &send);

// Reads a record from its stored form; `member` is its name in "file_records".
FileRecord record_from_json(const std::string &member, const Json &stored);
Json record_to_json(const FileRecord &record);

}  // namespace envelorix::send_folder_detail

namespace envelorix {

class WorkflowReports;

// The error report of a file given up after its retries (WorkflowReports::send_file_error_report),
// once: only while the file's record says it was not reported, which it then says.
void send_error_report_once(const WorkflowReports &reports, Workflow &workflow, const QString &path,
                            const QString &error_text, int attempts, bool parked_in_place = false);

}  // namespace envelorix
