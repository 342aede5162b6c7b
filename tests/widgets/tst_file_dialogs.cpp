#include "envelorix/core/utils.h"
#include "envelorix/editors/rich_text/template_image_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/widgets/dialog_service.h"

#include "tests/support/temp_data_dir.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <functional>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QStringList STORE_FILES = {QStringLiteral("envelorix.db"), QStringLiteral("envelorix.db-wal"),
                                 QStringLiteral("envelorix.db-shm"), QStringLiteral("envelorix.key")};

// Shows each file dialog on the data folder until the toolkit has listed the store's files
// with their icons and types, as a user looking at them would, then cancels it.
class BrowsingDialogs : public DialogService {
public:
    int exec(QDialog &dialog) override {
        auto *files = qobject_cast<QFileDialog *>(&dialog);
        if (!files) return QDialog::Rejected;
        ++file_dialogs;
        start_folders << files->directory().absolutePath();
        native_dialogs += files->testOption(QFileDialog::DontUseNativeDialog) ? 0 : 1;
        files->setDirectory(data_folder);
        files->show();
        auto *model = files->findChild<QFileSystemModel *>();
        if (!model) return QDialog::Rejected;
        const auto listed = [&] {
            const QModelIndex folder = model->index(data_folder);
            for (const QString &name : STORE_FILES) {
                const QModelIndex file = model->index(QDir(data_folder).filePath(name));
                if (!file.isValid() || file.parent() != folder) return false;
                if (model->data(file, Qt::DecorationRole).isNull() || model->type(file).isEmpty()) return false;
            }
            return true;
        };
        listed_store_files = QTest::qWaitFor(listed, 20000);
        files->reject();
        return QDialog::Rejected;
    }
    void message(QWidget *, QMessageBox::Icon, const QString &, const QString &text) override { messages << text; }

    QString data_folder;
    int file_dialogs = 0;
    int native_dialogs = 0;
    bool listed_store_files = false;
    QStringList start_folders;
    QStringList messages;
};

// Another program reading the store, as a backup tool or the sqlite3 shell would.
QString read_by_other_process(const QString &database, const QString &sql) {
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"),
                   QStringLiteral("import sqlite3, sys\n"
                                  "c = sqlite3.connect(sys.argv[1])\n"
                                  "print('|'.join(str(r[0]) for r in c.execute(sys.argv[2])))\n"
                                  "c.close()\n"),
                   database, sql});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromUtf8(process.readAllStandardError());
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace

class FileDialogsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A file dialog that lists the data folder, then another program reading the store, then
    // a save: the save must reach the database file that other programs and the next start
    // read. A toolkit that opens and closes the database to tell its type drops the store's
    // locks, and the reader then deletes the journal the save goes to.
    void listing_the_data_folder_keeps_the_store_intact_data() {
        QTest::addColumn<QString>("entry");
        QTest::newRow("template image browse") << QStringLiteral("image");
        QTest::newRow("save dialog (export)") << QStringLiteral("save");
        QTest::newRow("open dialog (import)") << QStringLiteral("open");
        QTest::newRow("folder picker") << QStringLiteral("folder");
        QTest::newRow("file picker") << QStringLiteral("file");
    }
    void listing_the_data_folder_keeps_the_store_intact() {
        QFETCH(QString, entry);
        TempDataDir data;
        BrowsingDialogs dialogs;
        dialogs.data_folder = QDir(data.path()).canonicalPath();
        set_dialog_service(&dialogs);
        const auto restore = qScopeGuard([] { set_dialog_service(nullptr); });
        std::shared_ptr<Storage> storage = data.open_storage();
        AddressBook first;
        first.name = QStringLiteral("Before");
        storage->save_address_book(first);
        for (const QString &name : STORE_FILES) QVERIFY2(QFile::exists(data.file_path(name)), qPrintable(name));

        // Started from the data folder, no dialog opens there.
        const QString previous_folder = QDir::currentPath();
        QDir::setCurrent(data.path());
        const auto back = qScopeGuard([&] { QDir::setCurrent(previous_folder); });
        QWidget window;
        if (entry == QLatin1String("image")) {
            TemplateImageDialog dialog(&window, QDir(data.path()).filePath(QStringLiteral("logo.png")), 200);
            dialog.browse_button->click();
        } else if (entry == QLatin1String("save")) {
            dialog_service().save_file_name(&window, QStringLiteral("Export"), QStringLiteral("envelorix-config.json"),
                                            QStringLiteral("JSON Files (*.json)"));
        } else if (entry == QLatin1String("open")) {
            dialog_service().open_file_name(&window, QStringLiteral("Import"), QStringLiteral("JSON Files (*.json)"));
        } else if (entry == QLatin1String("folder")) {
            path_pickers().choose_directory(&window, QStringLiteral("Folder"), data.path());
        } else {
            path_pickers().choose_file(&window, QStringLiteral("File"));
        }
        QCOMPARE(dialogs.file_dialogs, 1);
        QVERIFY(dialogs.listed_store_files);
        QVERIFY(!dialogs.start_folders.isEmpty());
        QVERIFY2(dialogs.start_folders.first() != dialogs.data_folder, qPrintable(dialogs.start_folders.first()));

        QCOMPARE(read_by_other_process(database_path(), QStringLiteral("SELECT name FROM address_books")),
                 QStringLiteral("Before"));
        AddressBook second;
        second.name = QStringLiteral("After");
        storage->save_address_book(second);
        QCOMPARE(read_by_other_process(database_path(), QStringLiteral("SELECT name FROM address_books ORDER BY id")),
                 QStringLiteral("Before|After"));
        storage.reset();
        storage = data.open_storage();
        QCOMPARE(storage->list_address_books().size(), std::size_t(2));
        // A platform dialog may run in this process and read files to tell their types.
        QCOMPARE(dialogs.native_dialogs, 0);
    }

    // A store file chosen in a dialog would be read (an import) or replaced (an export) by
    // other code than the store: it is refused with a message, and nothing opens it.
    void choosing_a_store_file_is_refused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused");
        QTest::newRow("database") << QStringLiteral("envelorix.db") << true;
        QTest::newRow("write-ahead log") << QStringLiteral("envelorix.db-wal") << true;
        QTest::newRow("shared memory") << QStringLiteral("envelorix.db-shm") << true;
        QTest::newRow("key file") << QStringLiteral("envelorix.key") << true;
        QTest::newRow("through a link") << QStringLiteral("link/envelorix.db") << true;
        QTest::newRow("other file") << QStringLiteral("envelorix-config.json") << false;
    }
    void choosing_a_store_file_is_refused() {
        QFETCH(QString, name);
        QFETCH(bool, refused);
        TempDataDir data;
        QVERIFY(QFile::link(data.path(), data.file_path(QStringLiteral("link"))));
        class ChoosingDialogs : public BrowsingDialogs {
        public:
            int exec(QDialog &dialog) override {
                static_cast<QFileDialog &>(dialog).selectFile(chosen);
                return QDialog::Accepted;
            }
            QString chosen;
        } dialogs;
        dialogs.chosen = data.file_path(name);
        set_dialog_service(&dialogs);
        const auto restore = qScopeGuard([] { set_dialog_service(nullptr); });
        const QString path = dialog_service().save_file_name(nullptr, QStringLiteral("Export"), QString(),
                                                             QStringLiteral("All (*)"));
        QCOMPARE(path.isEmpty(), refused);
        QCOMPARE(dialogs.messages.size(), refused ? 1 : 0);
        // The message names the file that was refused.
        if (refused) QVERIFY2(dialogs.messages.constFirst().endsWith(QDir::toNativeSeparators(dialogs.chosen)),
                              qPrintable(dialogs.messages.constFirst()));
    }

    // A store file typed as an image path is not taken: inserting it would read it.
    void typed_store_file_is_no_image() {
        TempDataDir data;
        const std::shared_ptr<Storage> storage = data.open_storage();
        BrowsingDialogs dialogs;
        set_dialog_service(&dialogs);
        const auto restore = qScopeGuard([] { set_dialog_service(nullptr); });
        TemplateImageDialog dialog(nullptr, database_path(), 200);
        dialog.ok_button->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialogs.messages, QStringList{QStringLiteral("Choose an existing image file.")});
    }
};

QTEST_MAIN(FileDialogsTest)
#include "tst_file_dialogs.moc"
