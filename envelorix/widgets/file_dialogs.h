#pragma once

// Every file dialog of the program is made and run here. SQLite's locks on the store belong to
// the process: when anything else in the process opens and closes envelorix.db (or its -wal or
// -shm file), the locks are gone, and another program that reads the database then deletes the
// journal the next saves go to. So the dialogs never read a file: the toolkit's own dialog
// (a platform dialog may run inside this process and read files to tell their types), an icon
// provider that decides icons and types from names only, a start folder outside the data
// folder, and a chosen path that names one of the store's files is refused.

#include <QString>

class QFileDialog;
class QWidget;

namespace envelorix {

enum class FileDialogKind { OpenFile, SaveFile, Folder };

// The dialog, ready to run; start may name a folder or a file (a save dialog's proposed name).
void prepare_file_dialog(QFileDialog &dialog, FileDialogKind kind, const QString &start);

// Runs a dialog through the dialog service; the chosen path, or an empty text when the user
// cancelled or chose one of the store's files (then told why).
QString run_file_dialog(QWidget *parent, const QString &title, const QString &start, const QString &filter,
                        FileDialogKind kind);

}  // namespace envelorix
