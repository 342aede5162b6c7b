// Data folders of the previous release, opened by this one, with the folders that release
// wrote to on a drive (bindfs, exFAT): the backups and mailed files it left, and the records it
// kept of them. A folder it wrote to counts as used (its drive away, nothing is made under the
// empty mount point), and what a run of it left half done is finished or removed as this
// release's own leftovers are.
//
// How the data was made: the previous release (edff435) built in a worktree of its own ran a
// scratch test there, never committed: a backup workflow that saved one message into
// <drive>/backups (backup_target), a replacing backup that saved one into a ZIP there
// (replacing_zip), a send-from-folder workflow that mailed a.txt with its
// archive and success folders on the drive (result_folders), and a replacing folder backup on
// exFAT whose second run was ended by _exit right after it gave its new output the name
// (replacing_killed). Each data folder's database is the `sqlite3 .dump` of envelorix.db with
// the drive's mount point and the watched folder written as @DRIVE@ and @WATCHED@; drive/ is
// what the drive held.

#include "tests/engine/backup/backup_drive_scene.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/fuse_drive.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mail_service_options.h"

#include <QDirIterator>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <memory>

using namespace envelorix;
using namespace envelorix::test;

namespace {

QString scenario_folder(const QString &scenario) {
    return QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/upgrade_edff435/") + scenario;
}

// Copies what the drive held onto `drive`.
bool copy_drive(const QString &scenario, const QString &drive) {
    const QString from = scenario_folder(scenario) + QStringLiteral("/drive");
    for (const QString &relative : entries_below(from)) {
        const QString source = QDir(from).filePath(relative), target = QDir(drive).filePath(relative);
        if (QFileInfo(source).isDir() ? !QDir().mkpath(target) : !QFile::copy(source, target)) return false;
    }
    return true;
}

// Whether every file the drive of `scenario` held is on `drive` as it was.
bool drive_as_left(const QString &scenario, const QString &drive) {
    const QString from = scenario_folder(scenario) + QStringLiteral("/drive");
    for (const QString &relative : entries_below(from))
        if (QFileInfo(QDir(from).filePath(relative)).isFile() &&
            read_file(QDir(from).filePath(relative)) != read_file(QDir(drive).filePath(relative)))
            return false;
    return true;
}

// The subjects of the message files below `folder`.
QStringList subjects_below(const QString &folder) {
    QStringList subjects;
    QDirIterator it(folder, {"*.eml"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        subjects << QString::fromLatin1(read_file(it.next())).section(QStringLiteral("Subject: "), 1).section(QStringLiteral("\r\n"), 0, 0);
    subjects.sort();
    return subjects;
}

// A data folder of the previous release, opened by this one.
struct UpgradedFolder {
    TempDataDir folder;
    std::shared_ptr<Storage> storage;
    std::shared_ptr<LoggingService> logger;
    std::shared_ptr<TestWorkflowService> engine;
    QString error;

    // The database of `scenario`, with its folders where the test has them.
    UpgradedFolder(const QString &scenario, const std::map<QString, QString> &places) {
        QFile dump(scenario_folder(scenario) + QStringLiteral("/envelorix.sql"));
        if (!dump.open(QIODevice::ReadOnly)) {
            error = dump.fileName() + QStringLiteral(" cannot be read");
            return;
        }
        QString sql = QString::fromUtf8(dump.readAll());
        for (const auto &[placeholder, path] : places) sql.replace(placeholder, path);
        try {
            SQLite::Database db(QFile::encodeName(folder.file_path(QStringLiteral("envelorix.db"))).toStdString(),
                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec(sql.toStdString());
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
            return;
        }
        storage = folder.open_storage();
        logger = std::make_shared<LoggingService>(*storage);
        // Drives elsewhere than where removable ones are mounted: the folders count as used
        // by what the previous release left, not by where they are.
        WorkflowServiceOptions options = test::engine_options();
        options.drive.removable_roots = {};
        engine = std::make_shared<TestWorkflowService>(storage, logger, [] { return QStringLiteral("en"); },
                                                       std::move(options));
    }

    Workflow workflow() const { return *storage->get_workflow(*storage->list_workflows().front().id); }
    WorkflowExecutionResult run() const { return engine->run_workflow(workflow()); }
};

}  // namespace

class UpgradedDrivesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        QString error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() {
        _imap.stop();
        _smtp.stop();
    }

    // The backup target the previous release wrote to (a backup of every run, or a replacing
    // ZIP it recorded), its drive pulled at the first start of this one (its empty mount point
    // left, or its daemon killed): the run fails naming the folder, and nothing is made under
    // the mount point; plugged in, the next run writes its backup beside the one the previous
    // release left, which stays as it was.
    void backup_target_of_the_previous_release_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("how");
        const int lazy = int(FuseDrive::Pull::Lazy), killed = int(FuseDrive::Pull::KillDaemon);
        const int bindfs = int(FuseDrive::Kind::BindFs), exfat = int(FuseDrive::Kind::ExFat);
        QTest::newRow("every run kept, bindfs, lazy unmount") << "backup_target" << bindfs << lazy;
        QTest::newRow("every run kept, bindfs, daemon killed") << "backup_target" << bindfs << killed;
        QTest::newRow("every run kept, exFAT, lazy unmount") << "backup_target" << exfat << lazy;
        QTest::newRow("replacing ZIP, bindfs, lazy unmount") << "replacing_zip" << bindfs << lazy;
        QTest::newRow("replacing ZIP, exFAT, daemon killed") << "replacing_zip" << exfat << killed;
    }
    void backup_target_of_the_previous_release() {
        QFETCH(QString, scenario);
        QFETCH(int, kind);
        QFETCH(int, how);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        QVERIFY(copy_drive(scenario, drive.path()));
        UpgradedFolder upgraded(scenario, {{QStringLiteral("@DRIVE@"), drive.path()}});
        QVERIFY2(upgraded.error.isEmpty(), qPrintable(upgraded.error));
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user);
        account.id = upgraded.storage->list_imap_accounts().front().id;
        upgraded.storage->save_imap_account(account);
        _imap.deliver(user, "INBOX", message("two"));
        const QString target = drive.path() + QStringLiteral("/backups");

        QVERIFY(drive.pull(FuseDrive::Pull(how)));
        const WorkflowExecutionResult away = upgraded.run();
        QCOMPARE(away.status, QStringLiteral("error"));
        QVERIFY2(away.detail.startsWith(QStringLiteral("The backup folder %1 is not there").arg(target)), qPrintable(away.detail));
        if (FuseDrive::Pull(how) == FuseDrive::Pull::Lazy) QCOMPARE(entries_below(drive.path()), QStringList());

        QVERIFY(drive.plug_in());
        const WorkflowExecutionResult back = upgraded.run();
        QVERIFY2(back.status == QLatin1String("success"), qPrintable(back.detail));
        QVERIFY(drive_as_left(scenario, drive.path()));
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).filter(QStringLiteral("nightly_")).size(), 1);
    }

    // The archive and success folders the previous release moved a mailed file into, their
    // drive pulled at the first start of this one: a new file is mailed and stays in the
    // watched folder, the user reads which folder is not there, and nothing is made under the
    // mount point; plugged in, the next run moves it there, mailed once.
    void result_folders_of_the_previous_release_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("how");
        const int lazy = int(FuseDrive::Pull::Lazy), killed = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("bindfs, lazy unmount") << int(FuseDrive::Kind::BindFs) << lazy;
        QTest::newRow("bindfs, daemon killed") << int(FuseDrive::Kind::BindFs) << killed;
        QTest::newRow("exFAT, lazy unmount") << int(FuseDrive::Kind::ExFat) << lazy;
    }
    void result_folders_of_the_previous_release() {
        QFETCH(int, kind);
        QFETCH(int, how);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        QVERIFY(copy_drive(QStringLiteral("result_folders"), drive.path()));
        QTemporaryDir files;
        const QString watched = QFileInfo(files.path()).canonicalFilePath() + QStringLiteral("/in");
        QVERIFY(QDir().mkpath(watched));
        UpgradedFolder upgraded(QStringLiteral("result_folders"),
                                {{QStringLiteral("@DRIVE@"), drive.path()}, {QStringLiteral("@WATCHED@"), watched}});
        QVERIFY2(upgraded.error.isEmpty(), qPrintable(upgraded.error));
        SMTPAccount account = _smtp.account(QStringLiteral("plain"));
        account.id = upgraded.storage->list_smtp_accounts().front().id;
        upgraded.storage->save_smtp_account(account);
        _smtp.clear();
        QFile file(watched + QStringLiteral("/b.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("invoice b") == 9 && file.flush());
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        file.close();

        QVERIFY(drive.pull(FuseDrive::Pull(how)));
        const WorkflowExecutionResult away = upgraded.run();
        const QString told = away.detail + QLatin1Char(' ') + QString::fromStdString(away.stats.dump());
        QCOMPARE(int(_smtp.received().size()), 1);
        QCOMPARE(QDir(watched).entryList(QDir::Files), QStringList{"b.txt"});
        QVERIFY2(told.contains(QStringLiteral("The folder %1/archive is not there").arg(drive.path())), qPrintable(told));
        if (FuseDrive::Pull(how) == FuseDrive::Pull::Lazy) QCOMPARE(entries_below(drive.path()), QStringList());

        QVERIFY(drive.plug_in());
        for (int run = 0; run < 2; ++run) upgraded.run();
        QCOMPARE(int(_smtp.received().size()), 1);
        QCOMPARE(QDir(watched).entryList(QDir::Files), QStringList());
        QCOMPARE(entries_below(drive.path()),
                 (QStringList{"archive", "archive/a.txt", "archive/b.txt", "sent", "sent/a.txt", "sent/b.txt"}));
    }

    // A replacing folder backup of the previous release on exFAT, its run ended right after it
    // gave its new output the name: its work folder holds the earlier backup, and its records
    // know neither output by its content. The first run of this release takes the folder as
    // the program's own leftover: the earlier backup comes back beside the name, the work
    // folder goes, and from then on that backup is the one replaced, run after run; the output
    // the previous release was naming stays as it was. No hidden folder is left.
    void replacing_backup_of_the_previous_release_cut_short() {
        FuseDrive drive(FuseDrive::Kind::ExFat);
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        QVERIFY(copy_drive(QStringLiteral("replacing_killed"), drive.path()));
        UpgradedFolder upgraded(QStringLiteral("replacing_killed"), {{QStringLiteral("@DRIVE@"), drive.path()}});
        QVERIFY2(upgraded.error.isEmpty(), qPrintable(upgraded.error));
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user);
        account.id = upgraded.storage->list_imap_accounts().front().id;
        upgraded.storage->save_imap_account(account);
        const QString target = drive.path() + QStringLiteral("/backups");
        QStringList delivered;
        for (const QString subject : {"three", "four"}) {
            delivered << subject;
            delivered.sort();
            _imap.deliver(user, "INBOX", message(subject.toLatin1()));
            const WorkflowExecutionResult result = upgraded.run();
            QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
            const QStringList entries = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            QCOMPARE(entries, (QStringList{"weekly", "weekly (2)"}));
            QCOMPARE(subjects_below(target + QStringLiteral("/weekly (2)")), delivered);
        }
        QCOMPARE(subjects_below(target + QStringLiteral("/weekly")), (QStringList{"one", "two"}));
        const Json records = upgraded.workflow().config["runtime"]["backup_files"];
        QVERIFY2(records.size() == 1 && records.contains((target + QStringLiteral("/weekly (2)")).toStdString()),
                 records.dump().c_str());
    }

private:
    ImapTestServer _imap;
    SmtpTestServer _smtp;
};

QTEST_GUILESS_MAIN(UpgradedDrivesTest)
#include "tst_upgraded_drives.moc"
