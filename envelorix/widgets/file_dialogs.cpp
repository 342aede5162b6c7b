#include "envelorix/widgets/file_dialogs.h"

#include "envelorix/core/utils.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/dialog_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QStandardPaths>

namespace envelorix {

namespace {

// Icons and type names from the name and the folder entry alone. The toolkit's own provider
// asks the MIME database, which opens a file whose name does not tell its type (the store's
// -wal and -shm files, envelorix.db) to read its first bytes. The dialog's model calls this
// on its own thread, so the icons are made once, on the window's thread.
class NameOnlyIconProvider : public QFileIconProvider {
public:
    NameOnlyIconProvider()
        : _file(QFileIconProvider::icon(File)),
          _folder(QFileIconProvider::icon(Folder)),
          _drive(QFileIconProvider::icon(Drive)) {}

    using QFileIconProvider::icon;
    QIcon icon(const QFileInfo &info) const override {
        if (info.isRoot()) return _drive;
        return info.isDir() ? _folder : _file;
    }

    QString type(const QFileInfo &info) const override {
        const char *context = "QAbstractFileIconProvider";
        if (info.isRoot()) return QCoreApplication::translate(context, "Drive");
        if (info.isDir()) return QCoreApplication::translate(context, "Folder");
        if (info.suffix().isEmpty()) return QCoreApplication::translate(context, "File");
        return QCoreApplication::translate(context, "%1 File").arg(info.suffix());
    }

private:
    QIcon _file;
    QIcon _folder;
    QIcon _drive;
};

QFileIconProvider *name_only_icon_provider() {
    // Never destroyed: a dialog's model may still hold it while the program ends.
    static auto *provider = new NameOnlyIconProvider;
    return provider;
}

// Where a dialog opens: the folder asked for, but never the data folder itself, which holds
// the store's files.
QString start_folder(const QString &folder) {
    const QString wanted = folder.isEmpty() ? QDir::currentPath() : folder;
    const QString resolved = QFileInfo(wanted).canonicalFilePath();
    if (resolved.isEmpty() || resolved != QFileInfo(executable_root_dir()).canonicalFilePath()) return wanted;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

}  // namespace

void prepare_file_dialog(QFileDialog &dialog, FileDialogKind kind, const QString &start) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setIconProvider(name_only_icon_provider());
    switch (kind) {
    case FileDialogKind::OpenFile:
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        break;
    case FileDialogKind::SaveFile:
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        break;
    case FileDialogKind::Folder:
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        break;
    }
    const QFileInfo named(start);
    const bool names_folder = start.isEmpty() || named.isDir();
    dialog.setDirectory(start_folder(names_folder ? start : named.absolutePath()));
    if (!names_folder) dialog.selectFile(named.fileName());
}

QString run_file_dialog(QWidget *parent, const QString &title, const QString &start, const QString &filter,
                        FileDialogKind kind) {
    QFileDialog dialog(parent, title);
    if (!filter.isEmpty()) dialog.setNameFilter(filter);
    prepare_file_dialog(dialog, kind, start);
    if (dialog_service().exec(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    const QString chosen = dialog.selectedFiles().constFirst();
    if (is_store_file(chosen)) {
        dialog_service().message(parent, QMessageBox::Warning, title,
                                 parent_format_translation(
                                     parent, QStringLiteral("message.store_file_not_allowed"),
                                     QStringLiteral("This file belongs to the program's own data and cannot be "
                                                    "chosen here:\n\n{path}"),
                                     {{QStringLiteral("path"), QDir::toNativeSeparators(chosen)}}));
        return {};
    }
    return chosen;
}

}  // namespace envelorix
