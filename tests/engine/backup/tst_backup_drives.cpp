// A local backup's target folder on a drive that goes away (a USB drive pulled, its FUSE daemon
// gone, its mount point removed) and comes back: nothing is written under the empty mount
// point, what the program recorded of its own files is kept while the drive cannot be asked
// and dropped only once the drive says the entry is gone or no longer the program's, and the
// runs after the drive is back replace or remove the program's own files once. On FUSE drives
// (bindfs, exFAT) pulled at the named points of a backup's work, with several backups side by
// side and their process killed, and over generated sequences against a model; a failure of a
// sequence prints its seed and steps, ENVELORIX_TEST_SEED replays another.

#include "tests/engine/backup/backup_drive_scene.h"
#include "envelorix/engine/backup/files.h"
#include "tests/support/fuse_drive.h"

#include <QRandomGenerator>
#include <QTest>

#include <atomic>
#include <mutex>
#include <set>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The hidden entries of a target folder: work folders and what they hold.
QStringList hidden_entries(const QString &target) {
    return QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).filter(QRegularExpression(QStringLiteral("^\\.")));
}

// Whether the ZIP at `path` opens whole.
bool complete_archive(const QString &path) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) return false;
    zip_discard(archive);
    return true;
}

// Every path the stored workflow's backup records name.
QStringList recorded_paths(const Storage &storage, qint64 workflow_id) {
    QStringList paths;
    const auto workflow = storage.get_workflow(workflow_id);
    if (!workflow) return paths;
    const Json runtime = workflow->config.value("runtime", Json::object());
    const Json records = runtime.value(BACKUP_FILES_KEY, Json::object());
    for (auto it = records.begin(); it != records.end(); ++it) paths << QString::fromStdString(it.key());
    return paths;
}

// Another backup workflow in the scene's store, as the scene's but of a user of its own.
qint64 add_backup_workflow(ImapTestServer &server, BackupScene &scene, const QString &name, QString &user) {
    user = server.add_user();
    IMAPAccount plain = server.account(user, QStringLiteral("none"));
    plain.host = QStringLiteral("127.0.0.3");
    plain.id = std::nullopt;
    plain.name = name;
    const qint64 account = scene.fixture.storage->save_imap_account(plain);
    Workflow workflow = scene.stored();
    workflow.id = std::nullopt;
    workflow.name = name;
    workflow.imap_account_id = account;
    workflow.config.erase("runtime");
    return scene.fixture.storage->save_workflow(workflow);
}

// Runs the stored workflows side by side on the scene's engine.
std::vector<WorkflowExecutionResult> run_side_by_side(const BackupScene &scene, const std::vector<qint64> &workflows) {
    std::vector<WorkflowExecutionResult> results(workflows.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < workflows.size(); ++i)
        runs.emplace_back([&, i] { results[i] = scene.fixture.engine->run_workflow(*scene.fixture.storage->get_workflow(workflows[i])); });
    for (std::thread &run : runs) run.join();
    return results;
}

}  // namespace

class BackupDrivesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // A backup target on a removable drive that no run has used yet (a new workflow), its
    // drive away: pulled with its empty mount point left, its daemon killed, or its mount point
    // removed as the system does. The test takes the folder it mounts its drive in for the
    // removable-drive root. The run fails naming the folder and telling the user to connect the
    // drive; nothing is made under the mount point. Plugged in, the next run writes its backup
    // on the drive.
    void new_target_on_a_removable_drive_away_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("under");  // where on the drive the target is ("" for its root)
        QTest::addColumn<int>("how");        // a FuseDrive::Pull
        const int bindfs = int(FuseDrive::Kind::BindFs), exfat = int(FuseDrive::Kind::ExFat);
        const int lazy = int(FuseDrive::Pull::Lazy), killed = int(FuseDrive::Pull::KillDaemon),
                  removed = int(FuseDrive::Pull::MountPointRemoved);
        QTest::newRow("bindfs, the drive's root, lazy unmount") << bindfs << "" << lazy;
        QTest::newRow("bindfs, a folder on it, lazy unmount") << bindfs << "backups/mail" << lazy;
        QTest::newRow("bindfs, a folder on it, daemon killed") << bindfs << "backups" << killed;
        QTest::newRow("bindfs, the drive's root, mount point removed") << bindfs << "" << removed;
        QTest::newRow("exFAT, a folder on it, lazy unmount") << exfat << "backups" << lazy;
    }
    void new_target_on_a_removable_drive_away() {
        QFETCH(int, kind);
        QFETCH(QString, under);
        QFETCH(int, how);
        FuseDrive mounted{FuseDrive::Kind(kind)};
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        BackupScene scene(_server, QStringLiteral(R"({"archive_name_template": "nightly"})"));
        file_moves::Drive drive;
        drive.removable_roots = {mounted.mount_root()};
        use_drive(scene, drive);
        const QString target = under.isEmpty() ? mounted.path() : mounted.path() + QLatin1Char('/') + under;
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        _server.deliver(scene.user, "INBOX", message("one"));
        const FuseDrive::Pull pull = FuseDrive::Pull(how);
        QVERIFY(mounted.pull(pull));
        const WorkflowExecutionResult away = scene.run();
        QCOMPARE(away.status, QStringLiteral("error"));
        QVERIFY2(away.detail.startsWith(QStringLiteral("The backup folder %1 is not there").arg(target)) &&
                     away.detail.endsWith(QStringLiteral("Connect the drive that holds it, or choose another folder.")),
                 qPrintable(away.detail));
        if (pull == FuseDrive::Pull::Lazy)
            QVERIFY2(QDir(mounted.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     "the backup was written on the local disk");
        if (pull == FuseDrive::Pull::MountPointRemoved) QVERIFY2(!QFileInfo::exists(mounted.path()), "the mount point was made");
        QVERIFY(mounted.plug_in());
        const WorkflowExecutionResult back = scene.run();
        QVERIFY2(back.status == QLatin1String("success"), qPrintable(back.detail));
        QCOMPARE(saved_subjects(QDir(target).filePath(QStringLiteral("nightly"))), QStringList{"one"});
    }

    // A replacing backup (folder or ZIP) whose drive is pulled (its daemon killed, or lazily
    // unmounted) while the run reads its earlier output at its end, to know what it replaces:
    // the run fails, and the record of that output stays, the drive not having been asked.
    // Once the drive is back, the next run replaces that output: one output, every message.
    void pulled_while_reading_the_earlier_output_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("compress");
        QTest::addColumn<int>("how");
        const int bindfs = int(FuseDrive::Kind::BindFs), exfat = int(FuseDrive::Kind::ExFat);
        const int lazy = int(FuseDrive::Pull::Lazy), killed = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("bindfs, folder, daemon killed") << bindfs << false << killed;
        QTest::newRow("bindfs, ZIP, daemon killed") << bindfs << true << killed;
        QTest::newRow("bindfs, folder, lazy unmount") << bindfs << false << lazy;
        // A killed exFAT daemon may lose what it had not written: pulled lazily there.
        QTest::newRow("exFAT, folder, lazy unmount") << exfat << false << lazy;
        QTest::newRow("exFAT, ZIP, lazy unmount") << exfat << true << lazy;
    }
    void pulled_while_reading_the_earlier_output() {
        QFETCH(int, kind);
        QFETCH(bool, compress);
        QFETCH(int, how);
        FuseDrive mounted{FuseDrive::Kind(kind)};
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        Json settings{{"archive_name_template", "weekly"}, {"replace_existing", true}, {"compress", compress}};
        BackupScene scene(_server, QString::fromStdString(settings.dump()));
        const QString target = mounted.path() + QStringLiteral("/backups");
        QDir().mkpath(target);
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        const QString output = target + (compress ? "/weekly.zip" : "/weekly");
        // The earlier output is read when the run claims its name, and again at its end.
        int reads = 0;
        bool armed = false, pulled = false;
        use_drive(scene, {{}, [&](const char *at, const QString &) {
                              if (armed && !pulled && QLatin1String(at) == QLatin1String("reading the earlier output") &&
                                  ++reads == 2)
                                  pulled = mounted.pull(FuseDrive::Pull(how));
                          }});
        _server.deliver(scene.user, "INBOX", message("one"));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        _server.deliver(scene.user, "INBOX", message("two"));
        armed = true;
        const WorkflowExecutionResult failed = scene.run();
        armed = false;
        QVERIFY(pulled);
        QCOMPARE(failed.status, QStringLiteral("error"));
        QVERIFY(mounted.plug_in());
        QCOMPARE(saved_subjects(output), QStringList{"one"});
        for (const QString subject : {"three", "four"}) {
            _server.deliver(scene.user, "INBOX", message(subject.toLatin1()));
            const WorkflowExecutionResult next = scene.run();
            QVERIFY2(next.status == QLatin1String("success"), qPrintable(next.detail));
            QCOMPARE(backup_entries(target, {}), QStringList{QFileInfo(output).fileName()});
        }
        QCOMPARE(saved_subjects(output), (QStringList{"four", "one", "three", "two"}));
    }

    // Three ZIP backups side by side into one target folder, their process killed while one of
    // them writes its archive: every entry of the program's there (work folders, a partial
    // archive in one) is recorded as its run's own. The next runs, side by side, have the drive
    // pulled (its daemon killed) as one of them goes over its leftovers; plugged in again, the
    // runs after remove every leftover once: no hidden folder and no partial archive stays,
    // and every message is in a complete archive.
    void killed_zip_backups_side_by_side() {
        FuseDrive mounted(FuseDrive::Kind::BindFs);
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        BackupScene scene(_server, QStringLiteral(R"({"compress": true})"));
        plain_account(_server, scene);
        const QString target = mounted.path() + QStringLiteral("/backups");
        QDir().mkpath(target);
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        std::vector<qint64> workflows{scene.workflow_id};
        QStringList users{scene.user};
        for (int i = 2; i <= 3; ++i) {
            QString user;
            workflows.push_back(add_backup_workflow(_server, scene, QStringLiteral("Mailbox backup %1").arg(i), user));
            users << user;
        }
        QStringList delivered;
        // Several messages each, so that an archive is seen half written.
        for (const QString &user : users)
            for (int i = 1; i <= 3; ++i) {
                delivered << QStringLiteral("%1 of %2").arg(i).arg(user);
                _server.deliver(user, "INBOX", message(delivered.last().toLatin1()));
            }
        QCOMPARE(run_killed(scene.fixture.folder.path(), workflows, -1, QStringLiteral("writing the archive")), 3);
        QStringList recorded;
        for (const qint64 id : workflows) recorded << recorded_paths(*scene.fixture.storage, id);
        const QStringList left = hidden_entries(target);
        QVERIFY2(!left.isEmpty(), "the kill left no work folder");
        for (const QString &name : left)
            QVERIFY2(recorded.contains(QDir(target).filePath(name)), qPrintable(name + QStringLiteral(" is not recorded")));

        std::atomic<bool> pulled = false;
        std::mutex pulling;
        use_drive(scene, {{}, [&](const char *at, const QString &) {
                              if (QLatin1String(at) != QLatin1String("leftover")) return;
                              std::lock_guard lock(pulling);
                              if (!pulled) pulled = mounted.pull(FuseDrive::Pull::KillDaemon);
                          }});
        run_side_by_side(scene, workflows);
        QVERIFY(pulled);
        QVERIFY(mounted.plug_in());
        use_drive(scene, {});
        for (const WorkflowExecutionResult &result : run_side_by_side(scene, workflows))
            QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
        QCOMPARE(hidden_entries(target), QStringList());
        QStringList saved;
        for (const QString &name : QDir(target).entryList(QDir::Files)) {
            QVERIFY2(complete_archive(QDir(target).filePath(name)), qPrintable(name));
            saved << saved_subjects(QDir(target).filePath(name));
        }
        for (const QString &subject : delivered) QVERIFY2(saved.contains(subject), qPrintable(subject));
    }

    // Two backups into one folder of a drive (one replacing its folder or ZIP, one keeping a
    // ZIP of every run) over a generated sequence of messages, runs side by side, the drive
    // pulled before a run or at a named point of a run's work (lazily, or its daemon killed on
    // bindfs), plugged in, mounted again, and the runs' process killed at a commit or a named
    // point, against a model: while the drive is away nothing is made under its mount point and
    // no run succeeds; once it is back for good, the replacing backup keeps one output holding
    // every message, every archive is complete, and no hidden work folder is left.
    void backups_over_generated_sequences_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint32>("seed");
        const int bindfs = int(FuseDrive::Kind::BindFs), exfat = int(FuseDrive::Kind::ExFat);
        if (const QByteArray given = qgetenv("ENVELORIX_TEST_SEED"); !given.isEmpty()) {
            QTest::newRow("given seed, bindfs") << bindfs << given.toUInt();
            QTest::newRow("given seed, exFAT") << exfat << given.toUInt();
            return;
        }
        QTest::newRow("bindfs, replacing a folder") << bindfs << 7631u;
        QTest::newRow("bindfs, replacing a ZIP") << bindfs << 7632u;
        QTest::newRow("exFAT, replacing a folder") << exfat << 7633u;
        QTest::newRow("exFAT, replacing a ZIP") << exfat << 7634u;
    }
    void backups_over_generated_sequences() {
        QFETCH(int, kind);
        QFETCH(quint32, seed);
        FuseDrive mounted{FuseDrive::Kind(kind)};
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        QRandomGenerator random(seed);
        const bool zip = seed % 2 == 0;
        Json settings{{"archive_name_template", "weekly"}, {"replace_existing", true}, {"compress", zip}};
        BackupScene scene(_server, QString::fromStdString(settings.dump()));
        plain_account(_server, scene);
        const QString target = mounted.path() + QStringLiteral("/backups");
        QDir().mkpath(target);
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        QString other_user;
        const qint64 other = add_backup_workflow(_server, scene, QStringLiteral("Archive of every run"), other_user);
        scene.update([&](Workflow &) {});
        {
            Workflow workflow = *scene.fixture.storage->get_workflow(other);
            workflow.config["backup"]["archive_name_template"] = "archive";
            workflow.config["backup"]["replace_existing"] = false;
            workflow.config["backup"]["compress"] = true;
            scene.fixture.storage->save_workflow(workflow);
        }
        const std::vector<qint64> workflows{scene.workflow_id, other};
        const QStringList users{scene.user, other_user};
        const bool may_kill_daemon = FuseDrive::Kind(kind) == FuseDrive::Kind::BindFs;
        const QStringList points = {"reading the earlier output", "before the output is named", "earlier output set aside",
                                    "writing the archive", "leftover", "placeholder"};
        // The model: the messages of each backup, and whether the drive is there.
        QStringList delivered[2];
        bool present = true;
        FuseDrive::Pull pulled_by = FuseDrive::Pull::Lazy;
        QStringList done;
        int step = 0;
        const auto where = [&](const QString &what) {
            return QStringLiteral("seed %1, step %2: %3; steps: %4").arg(seed).arg(step).arg(what, done.join(", "));
        };
        const auto pull_how = [&] {
            return may_kill_daemon && random.bounded(2) ? FuseDrive::Pull::KillDaemon : FuseDrive::Pull::Lazy;
        };
        for (; step < 14; ++step) {
            for (int i = 0; i < 2; ++i)
                if (step == 0 || random.bounded(2)) {
                    delivered[i] << QStringLiteral("%1 at step %2").arg(i).arg(step);
                    _server.deliver(users[i], "INBOX", message(delivered[i].last().toLatin1()));
                }
            const int event = step == 0 ? 0 : int(random.bounded(5));
            if (event == 0 || (!present && event != 3)) {
                const auto results = run_side_by_side(scene, workflows);
                done << QStringLiteral("runs");
                if (!present)
                    for (const WorkflowExecutionResult &result : results)
                        QVERIFY2(result.status == QLatin1String("error"), qPrintable(where(QStringLiteral("a run succeeded with the drive away"))));
            } else if (event == 1) {
                const QString point = points[int(random.bounded(quint32(points.size())))];
                const FuseDrive::Pull how = pull_how();
                std::atomic<bool> pulled = false;
                std::mutex pulling;
                use_drive(scene, {{}, [&](const char *at, const QString &) {
                                      if (point != QLatin1String(at)) return;
                                      std::lock_guard lock(pulling);
                                      if (!pulled) pulled = mounted.pull(how);
                                  }});
                run_side_by_side(scene, workflows);
                use_drive(scene, {});
                done << QStringLiteral("runs, %1 at '%2'%3").arg(FuseDrive::pull_name(how), point, pulled ? "" : " (not reached)");
                if (pulled) {
                    present = false;
                    pulled_by = how;
                }
            } else if (event == 2) {
                const bool at_point = random.bounded(2);
                const QString point = points[int(random.bounded(quint32(points.size())))];
                const int commits = int(random.bounded(24));
                const int exit = run_killed(scene.fixture.folder.path(), workflows, at_point ? -1 : commits,
                                            at_point ? point : QString());
                QVERIFY2(exit == 0 || exit == 3, qPrintable(where(QStringLiteral("the killed runs ended with %1").arg(exit))));
                done << (at_point ? QStringLiteral("runs killed at '%1'").arg(point)
                                  : QStringLiteral("runs killed after %1 commits").arg(commits));
                // Mounted again as a user plugs the drive in anew after a crash.
                QVERIFY2(mounted.remount(), qPrintable(where(mounted.skip_reason())));
            } else if (event == 3) {
                if (present) {
                    pulled_by = pull_how();
                    QVERIFY2(mounted.pull(pulled_by), qPrintable(where(QStringLiteral("pull"))));
                    done << FuseDrive::pull_name(pulled_by);
                } else {
                    QVERIFY2(mounted.plug_in(), qPrintable(where(mounted.skip_reason())));
                    done << QStringLiteral("plug in");
                }
                present = !present;
            } else {
                QVERIFY2(mounted.remount(), qPrintable(where(mounted.skip_reason())));
                done << QStringLiteral("remount");
            }
            if (!present && pulled_by == FuseDrive::Pull::Lazy)
                QVERIFY2(QDir(mounted.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                         qPrintable(where(QStringLiteral("written beneath the mount point: ") +
                                          entries_below(mounted.path()).join(QStringLiteral(", ")))));
        }
        if (!present) QVERIFY2(mounted.plug_in(), qPrintable(where(mounted.skip_reason())));
        for (int round = 0; round < 2; ++round)
            for (const qint64 id : workflows) {
                const WorkflowExecutionResult result = scene.fixture.engine->run_workflow(*scene.fixture.storage->get_workflow(id));
                QVERIFY2(result.status == QLatin1String("success"), qPrintable(where(result.detail)));
            }
        const QStringList entries = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        const QString state = where(entries.join(QStringLiteral(", ")));
        QVERIFY2(hidden_entries(target).isEmpty(), qPrintable(state));
        QCOMPARE(entries.filter(QRegularExpression(QStringLiteral("^weekly"))), QStringList{zip ? "weekly.zip" : "weekly"});
        QStringList replaced = delivered[0];
        replaced.sort();
        QCOMPARE(saved_subjects(QDir(target).filePath(zip ? "weekly.zip" : "weekly")), replaced);
        QStringList archived;
        // A run folder that a failed run left unpacked is a backup of its own.
        for (const QString &name : entries.filter(QRegularExpression(QStringLiteral("^archive")))) {
            QVERIFY2(QFileInfo(QDir(target).filePath(name)).isDir() || complete_archive(QDir(target).filePath(name)),
                     qPrintable(name + QStringLiteral(": ") + state));
            archived << saved_subjects(QDir(target).filePath(name));
        }
        for (const QString &subject : delivered[1]) QVERIFY2(archived.contains(subject), qPrintable(subject + QStringLiteral(": ") + state));
    }

private:
    ImapTestServer _server;
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (const int child = run_killed_child(); child >= 0) return child;
    BackupDrivesTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_backup_drives.moc"
