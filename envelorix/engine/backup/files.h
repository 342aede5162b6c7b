#pragma once

// What a local backup makes in its target folder besides the message files, and removes or
// replaces again: its work folder (a replacing run's new backup while it is built, an archive
// while it is written, the output it replaced), a run folder once it is packed into its ZIP,
// and the earlier output a replacing backup replaces. Each is written down in the workflow's
// run memory before it is made and removed only while it still is what was recorded (see
// is_recorded_entry): a work folder by the name drawn for it, an output and a packed run folder
// by their content, so a drive mounted again, which numbers its files anew, changes nothing;
// nothing else in the target folder is ever touched.

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/owned_files.h"

#include <QString>
#include <functional>
#include <optional>

namespace envelorix {

// The run-memory section of these records.
inline constexpr char BACKUP_FILES_KEY[] = "backup_files";

// The run-memory member that notes, for each target folder a backup wrote to, the root of the
// drive it was on.
inline constexpr char BACKUP_TARGETS_KEY[] = "backup_targets";

// Where a backup's target folder stands (see make_used_folder): a backup made under a pulled
// drive's empty mount point would land on the local disk, unseen. With `owned` (the backup's
// records), the folder's drive is noted with its records, and the targets an earlier release
// wrote to count as used: those its records show, and `target` when a run of the workflow went
// through (`completed`).
using TargetFolder = UsedFolder;
TargetFolder make_target_folder(const file_moves::Drive &drive, const QString &target, OwnedPaths *owned,
                                bool completed, QString &reason);

// What failed in the target folder.
enum class BackupStep {
    MakeFolder,  // a folder of the backup (its work folder, its run folder)
    Replace,     // the earlier output giving way to the new one
    Place,       // the new output taking its name, with no earlier one to replace
    Sync,        // the new names made durable
};

class BackupFiles {
public:
    // The error of a step, with the system's reason.
    using Failure = std::function<AppError(BackupStep step, const QString &reason)>;

    // Without records (`owned` null) nothing is recorded, and nothing is taken for a leftover.
    // The drive's test point is reached at "reading the earlier output", "before the output is
    // named" and "earlier output set aside", with the output's path.
    BackupFiles(const file_moves::Drive &drive, OwnedPaths *owned, QString target, Failure failure);
    // The work folder goes with everything in it, also when the run fails.
    ~BackupFiles();
    BackupFiles(const BackupFiles &) = delete;
    BackupFiles &operator=(const BackupFiles &) = delete;

    // Removes what killed runs of the workflow left: work folders, run folders whose archive
    // is complete, outputs replaced by a newer one. A run folder whose archive is not complete
    // is a backup of its own and stays.
    void remove_leftovers() const;

    // A folder of this run's own inside the target folder, made on first use.
    QString work_folder();

    // --- Replacing backups ---
    // The earlier output (folder or ZIP) a backup of that run name made, while it is still
    // there as made; none else. Fails where its drive could not be asked.
    std::optional<QString> earlier_output(const QString &run_name) const;
    // Puts `made` (a folder or ZIP in the work folder) in place as `output`, the output of
    // `run_name`: it replaces `output` only when that is the earlier output, else the name must
    // be free; where it is taken, `next_free` (when given) names the next one to try. An
    // earlier output under another name goes once the new one is in place. Gives where the
    // output now lies. `made_digest`, when given, is the content digest of `made` as it was
    // written (see WrittenFolderDigest); without it `made` is read back for it.
    QString place_output(const QString &run_name, const QString &made, QString output,
                         const std::function<QString()> &next_free = {},
                         const std::optional<QString> &made_digest = std::nullopt);

    // --- Backups that keep every run ---
    // Makes the run folder under a name no other entry holds, exclusively; with `packed_into`
    // the ZIP's name must be free as well, and the folder is recorded to go once the ZIP
    // holds it. False when either name is taken: the run tries another name.
    bool claim_run_folder(const QString &path, const std::optional<QString> &packed_into);
    // Records what the run folder holds, just before it is packed: from then on it is known by
    // that after a remount too. `digest` as for place_output.
    void packing(const QString &path, const std::optional<QString> &digest = std::nullopt);
    // Puts the ZIP `written` (in the work folder) in place as `zip_path`, the archive of the run
    // folder `packed`; where another run or the user took the name meanwhile, `next_free` names
    // the next one to try. Gives where the ZIP now lies.
    QString place_archive(const QString &packed, const QString &written, QString zip_path,
                          const std::function<QString()> &next_free);
    // Removes the run folder once its ZIP is in place, while it is the one made.
    void remove_packed(const QString &path);

private:
    const file_moves::Drive &_drive;
    OwnedPaths *_owned;
    QString _target;
    Failure _failure;
    QString _work;
    FileIdentity _work_identity;
};

}  // namespace envelorix
