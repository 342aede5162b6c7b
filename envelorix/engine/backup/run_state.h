#pragma once

// What the local backup and the archive move of BackupArchiveService both read of a workflow's
// run memory, and how both name the messages they left behind; the settings both read are in
// shared/backup_settings.h. Internal to service.cpp, local_run.cpp, archive_move_run.cpp and
// source_folders_run.cpp.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/engine/shared/backup_settings.h"

#include <QList>
#include <QString>

namespace envelorix::backup_run {

// The folder marks the earlier runs left in the run memory.
Json stored_folder_marks(const Workflow &workflow);
// The entry of one folder in the rule tries the runs carry (none without them).
Json *folder_tries(Json *rule_tries, const QString &folder);
// One entry per message a folder's search listed and its fetch did not bring.
void note_not_delivered(Json &list, const QString &folder, const QList<quint64> &uids);

}  // namespace envelorix::backup_run
