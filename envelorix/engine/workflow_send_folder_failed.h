#pragma once

// What a send-from-folder run remembers of files whose mail failed: the attempts at each
// version of a file, and how a file at its retry limit was parked (where it stood, or moved to
// the error folder, and whether that move was done). One member of the run memory,
// "failed_files", read and changed only here.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>

#include <functional>
#include <set>
#include <string>

namespace envelorix::send_folder_detail {

class FailedFiles {
public:
    // How a file at its retry limit was parked: where it stood, or moved to the error folder
    // (that move under way, or known done).
    enum class Parked { InPlace, MoveUnderWay, Moved };

    struct Hooks {
        std::function<qint64()> retry_limit;
        // A member of the map changed (or went, `removed`): written with the run's next write.
        std::function<void(const QString &key, bool removed)> touch;
        // Caps the map without forgetting a file still in the folder.
        std::function<void()> cap;
        // Where a file parked into the error folder goes; its own path when that is its folder.
        std::function<QString(const QString &path)> error_target;
        // What a move of the entry at `path` changes of it (see entry_witness).
        std::function<std::string(const QString &path)> witness;
    };

    FailedFiles(Workflow &workflow, Hooks hooks) : _workflow(workflow), _hooks(std::move(hooks)) {}

    // Whether this version of the file (`fingerprint`) used all its attempts.
    bool at_limit(const QString &key, const QString &fingerprint) const;
    // Counts a failed attempt at this version, or, for a `final_error`, all of them; gives the count.
    int remember_attempt(const QString &key, const QString &fingerprint, bool final_error);
    // Notes this version as parked: it has used its attempts.
    void mark_parked(const QString &key, const QString &fingerprint);
    // An entry that does not say (an earlier version wrote it) tells by where the file is:
    // given its `path`, it was moved unless its error folder is the file's own folder. Given
    // its `path`, a move under way whose file there is not the one it began with was done.
    Parked parked(const QString &key, const QString &path = QString()) const;
    void note_parked_in_place(const QString &key);
    // A move under way notes what it begins with of the file at `path` (see entry_witness).
    void note_parked_move(const QString &key, bool done, const QString &path = QString());
    // A park whose move to the error folder was under way when a run ended is done when the
    // file is no longer in the watched folder (its key not among `present`).
    void confirm_parks_of_absent_files(const std::set<std::string> &present);
    void clear(const QString &key);

private:
    Workflow &_workflow;
    Hooks _hooks;
};

}  // namespace envelorix::send_folder_detail
