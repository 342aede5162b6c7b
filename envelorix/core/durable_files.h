#pragma once

// Making written files survive a power cut. Each function gives an empty text on success,
// else the system's reason.

#include <QString>

namespace envelorix {

// The data and size of one file.
QString sync_file(const QString &path);
// The names made, renamed or removed in a folder (not the files' contents).
QString sync_folder_entries(const QString &folder);
// Every file and folder written below folder, and folder's own names. On Linux this is one
// syncfs of the file system that holds it: one journal commit for all of it rather than one
// per file. Elsewhere each file below it, then each folder, is synced on its own.
QString sync_folder_contents(const QString &folder);

}  // namespace envelorix
