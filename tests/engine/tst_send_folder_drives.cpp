// A watched folder on a drive that is not the local disk (a USB drive in exFAT, a network
// share, a FUSE mount): each mailed file is mailed once and moved or deleted as the user chose,
// or stays visible where it was with one clear message; never hidden, failed or parked. On
// FUSE mounts where the machine has them, and through the seam for each answer such a drive
// gives (no rename without replacing, no hard links, renames refused, files numbered anew).

#include "envelorix/engine/file_moves.h"
#include "tests/engine/send_folder_scene.h"
#include "tests/support/fuse_drive.h"

#include <cerrno>
#include <optional>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Every entry in the folder, hidden ones too.
QStringList all_entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

quint64 file_number(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Gives the file a new number as a drive mounted again may: a copy with the same content and
// times takes its name.
bool renumber(const QString &path) {
    const QString copy = path + QStringLiteral(".renumbered");
    struct stat before {};
    if (::stat(QFile::encodeName(path).constData(), &before) != 0 || !QFile::copy(path, copy)) return false;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0) == 0 &&
           ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0;
}

}  // namespace

class SendFolderDrivesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() { _server.clear(); }

    // A watched folder on exFAT, or on a drive that answers as exFAT does (no rename without
    // replacing, no hard links): the mailed file is moved, or deleted, and nothing is left
    // hidden in the folder; a second run mails nothing.
    void mailed_files_are_moved_on_other_drives_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<bool>("delete_it");
        for (const QString drive : {"exFAT", "seam"}) {
            QTest::addRow("%s, moved", qPrintable(drive)) << drive << false;
            QTest::addRow("%s, deleted", qPrintable(drive)) << drive << true;
        }
    }
    void mailed_files_are_moved_on_other_drives() {
        QFETCH(QString, drive);
        QFETCH(bool, delete_it);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EINVAL;
        answers.link = EPERM;
        const RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = delete_it;
        });
        Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        Scene::write_at(source + QStringLiteral("/sent/a.txt"), "the user's own a.txt");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QVERIFY2(all_entries(source) == QStringList{"sent"},
                 qPrintable(all_entries(source).join(", ") + " / " + result.detail + " / " +
                            QString::fromStdString(result.stats["delivery_details"].dump())));
        QCOMPARE(all_entries(source + QStringLiteral("/sent")),
                 delete_it ? QStringList{"a.txt"} : (QStringList{"a (2).txt", "a.txt"}));
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), 1);
    }

    // A watched folder whose drive refuses every rename: each mailed file goes out once, is
    // never failed nor parked, and stays where it was, visible, with one clear message in the
    // entry of its mail. Later runs try again without a word and mail nothing.
    void refused_renames_leave_mailed_files_in_place_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("bindfs --rename-deny") << "bindfs";
        QTest::newRow("seam") << "seam";
    }
    void refused_renames_leave_mailed_files_in_place() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EPERM;
        answers.rename = EPERM;
        const RowDrive on(drive, answers, {"--rename-deny"});
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        scene.update([&](Workflow &workflow) { workflow.config["trigger"]["folder_path"] = source; });
        Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE(first.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(first), QStringList{"a.txt"});
        const QString detail = QString::fromStdString(first.stats["delivery_details"][0]["detail"].get<std::string>());
        QVERIFY2(detail.contains(QStringLiteral("stays where it is")), qPrintable(detail));
        for (int run = 0; run < 4; ++run) {
            const WorkflowExecutionResult later = scene.run();
            QVERIFY2(later.status == QLatin1String("idle"), qPrintable(later.status + ": " + later.detail));
            QCOMPARE(delivered_names(later, QStringLiteral("failed")), QStringList());
        }
        QCOMPARE(int(_server.received().size()), 1);
        QVERIFY(all_entries(source).contains(QStringLiteral("a.txt")));
        for (const QString &name : all_entries(source)) QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable(name));
        QVERIFY(!QFileInfo::exists(source + QStringLiteral("/error")));
        QVERIFY(scene.runtime().value("failed_files", Json::object()).empty());
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 0);
    }

    // The move after a mail fails once; then the drive is mounted again and numbers its files
    // anew: the file is known as the one mailed, moved, and not mailed again.
    void renumbered_drive_mails_once_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("exFAT mounted again") << "exFAT";
        QTest::newRow("seam") << "seam";
    }
    void renumbered_drive_mails_once() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.renumbers = true;
        RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        std::optional<FuseDrive> &mounted = on.mounted;
        Scene scene(_server);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        // The success folder's name is held by a file: the move fails.
        const QString done = (mounted ? mounted->path() : scene.files.path()) + QStringLiteral("/done");
        Scene::write_at(done, "in the way");
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["move_file_to"] = done;
        });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QVERIFY(QFile::exists(path));
        QVERIFY(QFile::remove(done));
        const quint64 before = file_number(path);
        if (mounted) {
            // Other files looked at first take the numbers the drive hands out anew.
            for (int i = 0; i < 3; ++i) Scene::write_at(mounted->path() + QStringLiteral("/other%1.txt").arg(i), "x");
            QVERIFY(mounted->remount());
            for (int i = 0; i < 3; ++i) file_number(mounted->path() + QStringLiteral("/other%1.txt").arg(i));
        } else {
            QVERIFY(renumber(path));
        }
        QVERIFY2(file_number(path) != before, "the file keeps its number");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList());
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(all_entries(source), QStringList());
        QCOMPARE(all_entries(done), QStringList{"a.txt"});
    }

private:
    SmtpTestServer _server;
};

QTEST_GUILESS_MAIN(SendFolderDrivesTest)
#include "tst_send_folder_drives.moc"
