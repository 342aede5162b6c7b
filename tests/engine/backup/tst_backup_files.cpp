// What a local backup removes or replaces in its target folder: only what it made itself and
// recorded as its own. The user's folders and files beside the backups (a folder with a ZIP
// of it, names a backup would choose, names of leftovers of older versions) stay as they
// were, through runs that complete and runs killed at any commit to the store.

#include "tests/engine/backup/backup_drive_scene.h"
#include "tests/support/mail_service_options.h"
#include "envelorix/engine/backup/files.h"
#include "envelorix/engine/shared/file_moves.h"
#include "tests/support/fuse_drive.h"
#include "tests/support/store_write_fault.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <thread>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/statvfs.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

void write_at(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(content);
}

// A ZIP holding `files` (name -> content), as the user's own snapshot of a folder.
void write_zip(const QString &path, const std::map<QString, QByteArray> &files) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    std::vector<QByteArray> kept;
    for (const auto &[name, content] : files) {
        kept.push_back(content);
        zip_source_t *source = zip_source_buffer(archive, kept.back().constData(), zip_uint64_t(kept.back().size()), 0);
        zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    }
    zip_close(archive);
}

// The user's own entries: a folder and the ZIP the user made of it, and names that backups
// of the names "thesis" and "nightly" would choose or that older versions left behind.
std::map<QString, QByteArray> plant_users_entries(const QString &target) {
    write_at(target + "/thesis/chapter1.txt", "chapter one");
    write_at(target + "/thesis/notes/a.txt", "a note");
    write_zip(target + "/thesis.zip", {{"chapter1.txt", "chapter one"}, {"notes/a.txt", "a note"}});
    write_at(target + "/nightly.partial/keep.txt", "mine");
    write_at(target + "/nightly.replaced/keep.txt", "mine too");
    write_at(target + "/nightly.zip.partial", "a file of mine");
    write_at(target + "/nightly.zip.partial.Ab12Cd", "another file of mine");
    return snapshot(target);
}

// Adds an entry to a ZIP, as a user who puts a file of their own into an archive.
void write_zip_entry(const QString &path, const QString &name, const QByteArray &content) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), 0, &error);
    if (!archive) return;
    zip_source_t *source = zip_source_buffer(archive, content.constData(), zip_uint64_t(content.size()), 0);
    zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    zip_close(archive);
}

// Fills the drive of `folder` until about `room` bytes are left.
void fill_drive(const QString &folder, qint64 room) {
    QFile filler(QDir(folder).filePath(QStringLiteral("filler.bin")));
    if (!filler.open(QIODevice::WriteOnly)) return;
    const QByteArray chunk(64 * 1024, 'f');
    for (;;) {
        struct statvfs drive {};
        if (::statvfs(QFile::encodeName(folder).constData(), &drive) != 0) break;
        const qint64 left = qint64(drive.f_bavail) * qint64(drive.f_frsize);
        if (left <= room) break;
        if (filler.write(chunk.left(int(std::min<qint64>(chunk.size(), left - room)))) <= 0 || !filler.flush()) break;
    }
    filler.close();
}

// What is left of the user's entries that differs from `before`.
QStringList changed_entries(const QString &target, const std::map<QString, QByteArray> &before) {
    const std::map<QString, QByteArray> now = snapshot(target);
    QStringList changed;
    for (const auto &[name, content] : before) {
        const auto it = now.find(name);
        if (it == now.end()) changed << name + QStringLiteral(" is gone");
        else if (it->second != content) changed << name + QStringLiteral(" changed");
    }
    return changed;
}

// The engine of the scene reads the time from a clock that stands at `at`.
void stop_the_clock(BackupScene &scene, const QDateTime &at) {
    WorkflowServiceOptions options = test::engine_options();
    options.clock = [at] { return at; };
    scene.fixture.use_options(std::move(options));
}

}  // namespace

class BackupFilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // The output's content digest taken from the bytes as they are written is the one read back
    // from the folder, so records made either way match each other; where the folder holds
    // something not written through it, or its bytes passed the bound, none is given.
    void digest_while_writing_data() {
        QTest::addColumn<QVariantMap>("entries");  // relative path -> bytes; a path ending in '/' a folder
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("planted");
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<bool>("given");
        const qint64 plenty = WrittenFolderDigest::DEFAULT_MEMORY_BOUND;
        QTest::newRow("empty folder") << QVariantMap{} << QStringList{} << QString() << plenty << true;
        QTest::newRow("nested folders")
            << QVariantMap{{"INBOX/", {}},           {"INBOX/a.eml", QByteArray("Subject: a\r\n\r\nA")},
                           {"Sent/Old/", {}},        {"Sent/Old/x.eml", QByteArray("x")},
                           {"Sent/b.eml", QByteArray("b")}, {"Empty/", {}}}
            << QStringList{} << QString() << plenty << true;
        QTest::newRow("names in byte order")
            << QVariantMap{{"B.eml", QByteArray("1")},       {"a.eml", QByteArray("2")},
                           {"a.eml_1.eml", QByteArray("3")}, {"a-b/", {}},
                           {"a-b/c.eml", QByteArray("4")},   {QString::fromUtf8("\xc3\xa9t\xc3\xa9.eml"), QByteArray("5")},
                           {".hidden", QByteArray("6")},     {"empty.eml", QByteArray()}}
            << QStringList{} << QString() << plenty << true;
        QByteArray zip_sized(300 * 1024, '\0');
        for (qsizetype i = 0; i < zip_sized.size(); ++i) zip_sized[i] = char((i * 7919) % 251);
        QTest::newRow("a ZIP larger than one read") << QVariantMap{{"backup.zip", zip_sized}} << QStringList{}
                                                     << QString() << plenty << true;
        QTest::newRow("a folder removed again")
            << QVariantMap{{"INBOX/", {}}, {"INBOX/a.eml", QByteArray("a")}, {"Skipped/", {}}}
            << QStringList{"Skipped"} << QString() << plenty << true;
        QTest::newRow("an entry not written through it")
            << QVariantMap{{"INBOX/", {}}, {"INBOX/a.eml", QByteArray("a")}} << QStringList{}
            << QStringLiteral("INBOX/user.txt") << plenty << false;
        QTest::newRow("past the memory bound")
            << QVariantMap{{"INBOX/", {}}, {"INBOX/a.eml", QByteArray("0123456789")}} << QStringList{} << QString()
            << qint64(9) << false;
    }
    void digest_while_writing() {
        QFETCH(QVariantMap, entries);
        QFETCH(QStringList, removed);
        QFETCH(QString, planted);
        QFETCH(qint64, bound);
        QFETCH(bool, given);
        QTemporaryDir temp;
        const QString root = QDir(temp.path()).filePath(QStringLiteral("build"));
        QVERIFY(QDir().mkpath(root));
        WrittenFolderDigest written(root, bound);
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const QString path = QDir(root).filePath(it.key());
            if (it.key().endsWith(QLatin1Char('/'))) {
                QVERIFY(QDir().mkpath(path));
                written.folder_made(path);
            } else {
                write_at(path, it.value().toByteArray());
                written.file_written(path, it.value().toByteArray());
            }
        }
        for (const QString &name : removed) {
            QVERIFY(QDir(root).rmdir(name));
            written.removed(QDir(root).filePath(name));
        }
        if (!planted.isEmpty()) write_at(QDir(root).filePath(planted), "the user's");
        const std::optional<QString> digest = written.digest();
        QCOMPARE(digest.has_value(), given);
        if (given) QCOMPARE(*digest, content_digest(root, EntryKind::Folder).value_or(QString()));
    }

    // A backup beside the user's own entries, some named as the backup would name its output:
    // every entry of the user's stays as it was. A replacing backup replaces only the output
    // it made itself, and takes a free name beside a name the user's entry holds.
    void the_users_entries_stay_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<bool>("replacing");
        QTest::newRow("compressed backup beside a folder and its ZIP") << R"({"compress": true})" << false;
        QTest::newRow("backup under a name the user's folder holds") << R"({"archive_name_template": "thesis"})"
                                                                       << false;
        QTest::newRow("replacing a folder, name held by the user's")
            << R"({"archive_name_template": "thesis", "replace_existing": true})" << true;
        QTest::newRow("replacing a ZIP, name held by the user's")
            << R"({"archive_name_template": "thesis", "replace_existing": true, "compress": true})" << true;
        QTest::newRow("replacing a ZIP beside names older versions left")
            << R"({"archive_name_template": "nightly", "replace_existing": true, "compress": true})" << true;
        QTest::newRow("replacing a folder beside names older versions left")
            << R"({"archive_name_template": "nightly", "replace_existing": true})" << true;
    }
    void the_users_entries_stay() {
        QFETCH(QString, backup);
        QFETCH(bool, replacing);
        BackupScene scene(_server, backup);
        const QString target = scene.target.path();
        const std::map<QString, QByteArray> users = plant_users_entries(target);
        // A backup that keeps every run names the next by the time: one run is enough here.
        const QStringList subjects = replacing ? QStringList{"one", "two"} : QStringList{"one"};
        for (const QString &subject : subjects) {
            _server.deliver(scene.user, "INBOX", message(subject.toLatin1()));
            QCOMPARE(scene.run().status, QStringLiteral("success"));
        }
        const QStringList changed = changed_entries(target, users);
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QStringLiteral(", "))));
        const QStringList made = backup_entries(target, users);
        QCOMPARE(made.size(), 1);
        QCOMPARE(saved_subjects(QDir(target).filePath(made.front())), subjects);
    }

    // Two backup workflows of two accounts, one target folder and one name template, run at
    // the same moment by a clock that stands still, three rounds: every run succeeds with a
    // whole backup of its own account under a name of its own. Keeping every run, each round
    // adds one output of each; replacing, each keeps one output of its own.
    void two_backups_at_once_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("other");  // the second's, when it differs
        QTest::newRow("folders") << R"({})" << QString();
        QTest::newRow("ZIPs") << R"({"compress": true})" << QString();
        QTest::newRow("replacing folders") << R"({"replace_existing": true})" << QString();
        QTest::newRow("replacing ZIPs") << R"({"replace_existing": true, "compress": true})" << QString();
        QTest::newRow("replacing ZIP beside a ZIP of every run")
            << R"({"replace_existing": true, "compress": true})" << R"({"compress": true})";
        QTest::newRow("ZIP of every run beside a replacing ZIP")
            << R"({"compress": true})" << R"({"replace_existing": true, "compress": true})";
        QTest::newRow("replacing folder beside a ZIP of every run")
            << R"({"replace_existing": true})" << R"({"compress": true})";
    }
    void two_backups_at_once() {
        QFETCH(QString, backup);
        QFETCH(QString, other);
        if (other.isEmpty()) other = backup;
        const bool replacing[2] = {backup.contains("replace"), other.contains("replace")};
        BackupScene first(_server, backup), second(_server, other);
        const QString target = first.target.path();
        second.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        const QDateTime at(QDate::currentDate(), QTime(10, 11, 12));
        stop_the_clock(first, at);
        stop_the_clock(second, at);
        QStringList delivered[2];
        for (int round = 1; round <= 3; ++round) {
            const QString at_round = QStringLiteral("round %1").arg(round);
            int index = 0;
            for (BackupScene *scene : {&first, &second}) {
                delivered[index] << QStringLiteral("%1 of account %2").arg(round).arg(index + 1);
                _server.deliver(scene->user, "INBOX", message(delivered[index].last().toLatin1()));
                ++index;
            }
            const QStringList before = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            WorkflowExecutionResult results[2];
            std::thread one([&] { results[0] = first.run(); });
            std::thread two([&] { results[1] = second.run(); });
            one.join();
            two.join();
            for (const WorkflowExecutionResult &result : results)
                QVERIFY2(result.status == QLatin1String("success"), qPrintable(at_round + ": " + result.detail));
            // Each run's own output, by the path its statistics or detail name.
            QStringList outputs;
            for (int run = 0; run < 2; ++run) {
                const QString output = json_text(results[run].stats, "path");
                QVERIFY2(QFileInfo::exists(output), qPrintable(at_round + ": " + output));
                QStringList subjects = delivered[run];
                subjects.sort();
                QCOMPARE(saved_subjects(output), subjects);
                outputs << QFileInfo(output).fileName();
            }
            QVERIFY2(outputs[0] != outputs[1], qPrintable(at_round + ": " + outputs.join(", ")));
            // A backup that keeps every run adds one output a round, a replacing one keeps one.
            const QStringList now = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            const qsizetype added = (replacing[0] ? round == 1 : 1) + (replacing[1] ? round == 1 : 1);
            QVERIFY2(now.size() == before.size() + added, qPrintable(at_round + ": " + now.join(", ")));
            if (!replacing[0] && !replacing[1])
                for (const QString &name : before) QVERIFY2(now.contains(name), qPrintable(at_round + ": " + name));
        }
    }

    // A user's folder or file already holds the time-stamped name a second run of the day
    // takes: the run takes another free name, and nothing of the user's is written into,
    // packed or removed.
    void stamped_name_held_by_the_user_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("users");  // the user's entry under the stamped name
        QTest::newRow("folder") << R"({})" << "thesis_101112/notes.txt";
        QTest::newRow("ZIP beside the user's folder") << R"({"compress": true})" << "thesis_101112/notes.txt";
        QTest::newRow("folder beside the user's file") << R"({})" << "thesis_101112.zip";
        QTest::newRow("ZIP beside the user's file") << R"({"compress": true})" << "thesis_101112.zip";
        QTest::newRow("replacing beside the user's folder")
            << R"({"replace_existing": true})" << "thesis_101112/notes.txt";
        QTest::newRow("next numbered name held as well") << R"({"compress": true})" << "thesis_101112 (2)/notes.txt";
    }
    void stamped_name_held_by_the_user() {
        QFETCH(QString, backup);
        QFETCH(QString, users);
        Json settings = parsed(backup);
        settings["archive_name_template"] = "thesis";
        BackupScene scene(_server, QString::fromStdString(settings.dump()));
        stop_the_clock(scene, QDateTime(QDate::currentDate(), QTime(10, 11, 12)));
        const QString target = scene.target.path();
        write_at(target + "/thesis/chapter1.txt", "chapter one");  // the name itself is the user's
        write_at(target + "/" + users, "my notes");
        if (users.contains(" (2)")) write_at(target + "/thesis_101112/notes.txt", "more notes");
        const std::map<QString, QByteArray> before = snapshot(target);
        _server.deliver(scene.user, "INBOX", message("one"));
        const WorkflowExecutionResult result = scene.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
        const QStringList changed = changed_entries(target, before);
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QStringLiteral(", "))));
        const QStringList made = backup_entries(target, before);
        QCOMPARE(made.size(), 1);
        QVERIFY2(made.front().startsWith(QStringLiteral("thesis_101112 (")), qPrintable(made.front()));
        QCOMPARE(saved_subjects(QDir(target).filePath(made.front())), QStringList{"one"});
    }

    // A backup onto a drive that is not the local disk, folder or ZIP, replacing or not, two
    // runs: each succeeds, and a replacing one replaces its own earlier output only. Measured on
    // exFAT and bindfs mounts where the machine has FUSE, and through the seam for the answers
    // such drives give: no rename without replacing (EINVAL), no hard links (EPERM).
    void backups_on_other_drives_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QString>("backup");
        for (const QString drive : {"exFAT", "bindfs", "seam"})
            for (const QString backup :
                 {R"({})", R"({"compress": true})", R"({"replace_existing": true})",
                  R"({"replace_existing": true, "compress": true})"})
                QTest::addRow("%s, %s", qPrintable(drive), qPrintable(backup)) << drive << backup;
    }
    void backups_on_other_drives() {
        QFETCH(QString, drive);
        QFETCH(QString, backup);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EINVAL;
        answers.link = EPERM;
        const RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        BackupScene scene(_server, backup);
        use_drive(scene, {on.answers, {}});
        const QString target = on.folder(QStringLiteral("backups"), scene.target.path());
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        write_at(target + "/thesis.txt", "mine");
        const std::map<QString, QByteArray> users = snapshot(target);
        const bool replacing = backup.contains("replace");
        QStringList subjects;
        for (const QString subject : {"one", "two"}) {
            subjects << subject;
            _server.deliver(scene.user, "INBOX", message(subject.toLatin1()));
            const WorkflowExecutionResult result = scene.run();
            QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
        }
        QVERIFY(changed_entries(target, users).isEmpty());
        const QStringList made = backup_entries(target, users);
        QCOMPARE(made.size(), replacing ? 1 : 2);
        for (const QString &name : made) QVERIFY2(!is_work_folder(name), qPrintable(name));
        QCOMPARE(saved_subjects(QDir(target).filePath(made.back())), subjects);
    }

    // A replacing backup replaces what it made itself, the kind switched (folder, then ZIP,
    // then folder again) as the setting is: its earlier output goes, nothing else.
    void replacing_follows_the_kind_of_output() {
        BackupScene scene(_server, R"({"archive_name_template": "weekly", "replace_existing": true})");
        const QString target = scene.target.path();
        const std::map<QString, QByteArray> users = plant_users_entries(target);
        _server.deliver(scene.user, "INBOX", message("one"));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QCOMPARE(backup_entries(target, users), QStringList{"weekly"});
        for (const bool compress : {true, false}) {
            scene.update([&](Workflow &workflow) { workflow.config["backup"]["compress"] = compress; });
            QCOMPARE(scene.run().status, QStringLiteral("success"));
            QCOMPARE(backup_entries(target, users), QStringList{compress ? "weekly.zip" : "weekly"});
        }
        QVERIFY(changed_entries(target, users).isEmpty());
    }

    // A replacing backup onto a drive mounted again between its runs (exFAT numbers its files
    // anew at each mount): it knows its own earlier output by its content and replaces it, run
    // after run. An output the user has added to (a file in the folder, an entry in the ZIP) is
    // no longer the program's: it stays as the user left it and the new one takes a name beside.
    // A backup whose target folder is on a drive that is pulled (or is the drive's root): the run
    // fails naming the folder and the system's reason, and nothing is written under the empty
    // mount point on the local disk. Once the drive is back, the next run writes there again. A target folder
    // that no run used yet is still made, as is one the user removed from a drive that is there.
    void target_on_a_pulled_drive_is_not_made_again_data() {
        QTest::addColumn<QString>("under");  // where on the drive the target is ("" for its root)
        QTest::newRow("a folder on the drive") << "backups/mail";
        QTest::newRow("the drive's root") << "";
    }
    void target_on_a_pulled_drive_is_not_made_again() {
        QFETCH(QString, under);
        FuseDrive drive(FuseDrive::Kind::BindFs);
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        BackupScene scene(_server, QStringLiteral(R"({"archive_name_template": "nightly"})"));
        const QString target = under.isEmpty() ? drive.path() : drive.path() + QLatin1Char('/') + under;
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        _server.deliver(scene.user, "INBOX", message("one"));
        const WorkflowExecutionResult first = scene.run();
        QVERIFY2(first.status == QLatin1String("success"), qPrintable(first.detail));
        QVERIFY(drive.pull(FuseDrive::Pull::Lazy));
        const WorkflowExecutionResult away = scene.run();
        QCOMPARE(away.status, QStringLiteral("error"));
        const QString told = QStringLiteral("The backup folder %1 is not there. Connect the drive").arg(target);
        QVERIFY2(away.detail.contains(told), qPrintable(away.detail));
        QVERIFY2(QDir(drive.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 "the backup was written on the local disk");
        QVERIFY(drive.plug_in());
        _server.deliver(scene.user, "INBOX", message("two"));
        const WorkflowExecutionResult back = scene.run();
        QVERIFY2(back.status == QLatin1String("success"), qPrintable(back.detail));
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
        if (under.isEmpty()) return;
        // Removed by the user, on a drive that is there: made again.
        QVERIFY(QDir(drive.path() + QStringLiteral("/backups")).removeRecursively());
        const WorkflowExecutionResult removed = scene.run();
        QVERIFY2(removed.status == QLatin1String("success"), qPrintable(removed.detail));
        QVERIFY(QFileInfo(target).isDir());
    }

    void replacing_after_a_remount_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<bool>("compress");
        QTest::addColumn<bool>("users_addition");
        for (const QString drive : {"exFAT", "bindfs", "local"})
            for (const bool compress : {false, true})
                for (const bool addition : {false, true})
                    QTest::addRow("%s, %s%s", qPrintable(drive), compress ? "ZIP" : "folder",
                                  addition ? ", the user added to it" : "")
                        << drive << compress << addition;
    }
    void replacing_after_a_remount() {
        QFETCH(QString, drive);
        QFETCH(bool, compress);
        QFETCH(bool, users_addition);
        std::optional<FuseDrive> mounted;
        if (drive != QLatin1String("local")) {
            mounted.emplace(drive == QLatin1String("exFAT") ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs);
            if (!mounted->mounted()) QSKIP(qPrintable(mounted->skip_reason()));
        }
        Json settings{{"archive_name_template", "weekly"}, {"replace_existing", true}, {"compress", compress}};
        BackupScene scene(_server, QString::fromStdString(settings.dump()));
        const QString target = mounted ? mounted->path() + QStringLiteral("/backups") : scene.target.path();
        QDir().mkpath(target);
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        const QString output = target + (compress ? "/weekly.zip" : "/weekly");
        QStringList subjects;
        const auto run = [&](const QString &subject) {
            subjects << subject;
            _server.deliver(scene.user, "INBOX", message(subject.toLatin1()));
            const WorkflowExecutionResult result = scene.run();
            QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
        };
        const auto remount = [&] {
            if (mounted) QVERIFY2(mounted->remount(), qPrintable(mounted->skip_reason()));
        };
        run("one");
        QCOMPARE(backup_entries(target, {}), QStringList{QFileInfo(output).fileName()});
        remount();
        if (!users_addition) {
            for (const QString subject : {"two", "three"}) {
                run(subject);
                QCOMPARE(backup_entries(target, {}), QStringList{QFileInfo(output).fileName()});
                QStringList all = subjects;
                all.sort();
                QCOMPARE(saved_subjects(output), all);
                remount();
            }
            return;
        }
        if (compress) write_zip_entry(output, "my notes.txt", "mine");
        else write_at(output + "/INBOX/my notes.txt", "mine");
        remount();
        const std::map<QString, QByteArray> users = snapshot(target);
        run("two");
        const QStringList changed = changed_entries(target, users);
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QStringLiteral(", "))));
        const QStringList made = backup_entries(target, users);
        QCOMPARE(made.size(), 1);
        QCOMPARE(saved_subjects(QDir(target).filePath(made.front())), (QStringList{"one", "two"}));
    }

    // A replacing backup's run ends between setting its earlier output aside and giving the new
    // one its name, or just before that name: killed (then the drive mounted again), or the
    // drive pulled while the run goes on (lazily unmounted, or its FUSE daemon killed) and
    // plugged in again. The next run, even one that then fails at the server, first puts the
    // earlier output back under its name and leaves no work folder; the next run that
    // completes replaces it.
    void stopped_at_a_named_point_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QString>("point");
        QTest::addColumn<int>("how");  // a FuseDrive::Pull, or -1: the run's process killed
        for (const int how : {-1, int(FuseDrive::Pull::Lazy), int(FuseDrive::Pull::KillDaemon)}) {
            const QString stop = how < 0 ? QStringLiteral("killed") : FuseDrive::pull_name(FuseDrive::Pull(how));
            // exFAT cannot swap two names in one step: the earlier folder is set aside first.
            QTest::addRow("exFAT, folder set aside, %s", qPrintable(stop))
                << "exFAT" << false << "earlier output set aside" << how;
            for (const QString drive : {"exFAT", "bindfs"})
                for (const bool compress : {false, true})
                    QTest::addRow("%s, %s before its name, %s", qPrintable(drive), compress ? "ZIP" : "folder",
                                  qPrintable(stop))
                        << drive << compress << "before the output is named" << how;
        }
    }
    void stopped_at_a_named_point() {
        QFETCH(QString, drive);
        QFETCH(bool, compress);
        QFETCH(QString, point);
        QFETCH(int, how);
        FuseDrive mounted(drive == QLatin1String("exFAT") ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs);
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        Json settings{{"archive_name_template", "weekly"}, {"replace_existing", true}, {"compress", compress}};
        BackupScene scene(_server, QString::fromStdString(settings.dump()));
        plain_account(_server, scene);
        const QString target = mounted.path() + QStringLiteral("/backups");
        QDir().mkpath(target);
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        const QString output = target + (compress ? "/weekly.zip" : "/weekly");
        bool armed = false, pulled = false;
        use_drive(scene, {{}, [&](const char *at, const QString &) {
                              if (armed && point == QLatin1String(at) && !pulled)
                                  pulled = mounted.pull(FuseDrive::Pull(how));
                          }});
        _server.deliver(scene.user, "INBOX", message("one"));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        _server.deliver(scene.user, "INBOX", message("two"));
        if (how < 0) {
            QCOMPARE(run_killed(scene, -1, point), 3);
            const QStringList left = backup_entries(target, {});
            QVERIFY2(std::any_of(left.begin(), left.end(), is_work_folder), qPrintable(left.join(", ")));
            QVERIFY(mounted.remount());
        } else {
            armed = true;
            const WorkflowExecutionResult failed = scene.run();
            armed = false;
            QVERIFY(pulled);
            QCOMPARE(failed.status, QStringLiteral("error"));
            QVERIFY(mounted.plug_in());
        }

        const IMAPAccount account = scene.account();
        IMAPAccount wrong = account;
        wrong.password = QStringLiteral("not the password");
        scene.fixture.storage->save_imap_account(wrong);
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE(backup_entries(target, {}), QStringList{QFileInfo(output).fileName()});
        QCOMPARE(saved_subjects(output), QStringList{"one"});

        scene.fixture.storage->save_imap_account(account);
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QCOMPARE(backup_entries(target, {}), QStringList{QFileInfo(output).fileName()});
        QCOMPARE(saved_subjects(output), (QStringList{"one", "two"}));
    }

    // A drive that can neither rename without replacing nor make a hard link (exFAT): a
    // backup's output takes its name through an empty placeholder of the program's own, and the
    // run ends between making it and renaming over it, killed (the drive then mounted again)
    // or its drive pulled and plugged in again. The next run removes the placeholder, still
    // empty, and a replacing backup writes its output under the chosen name again; no empty
    // entry is left, and every message is in a backup.
    void placeholder_of_an_output_is_removed_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QString>("backup");
        QTest::addColumn<int>("how");  // a FuseDrive::Pull, or -1: the run's process killed
        const QString replacing_folder = R"({"replace_existing": true})";
        const QString replacing_zip = R"({"replace_existing": true, "compress": true})";
        const QString every_zip = R"({"compress": true})";
        const int killed = -1, lazy = int(FuseDrive::Pull::Lazy), daemon = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("exFAT, replacing folder, killed") << "exFAT" << replacing_folder << killed;
        QTest::newRow("exFAT, replacing ZIP, killed") << "exFAT" << replacing_zip << killed;
        QTest::newRow("exFAT, ZIP of every run, killed") << "exFAT" << every_zip << killed;
        QTest::newRow("exFAT, replacing folder, lazy unmount") << "exFAT" << replacing_folder << lazy;
        QTest::newRow("bindfs, replacing folder, lazy unmount") << "bindfs" << replacing_folder << lazy;
        QTest::newRow("bindfs, replacing ZIP, daemon killed") << "bindfs" << replacing_zip << daemon;
        QTest::newRow("bindfs, ZIP of every run, lazy unmount") << "bindfs" << every_zip << lazy;
    }
    void placeholder_of_an_output_is_removed() {
        QFETCH(QString, drive);
        QFETCH(QString, backup);
        QFETCH(int, how);
        // bindfs links files and renames without replacing where its folder does: as exFAT, it
        // is made to answer as a drive that does neither.
        file_moves::DriveAnswers answers;
        if (drive == QLatin1String("bindfs")) {
            answers.rename_noreplace = EINVAL;
            answers.link = EPERM;
        }
        FuseDrive mounted(drive == QLatin1String("exFAT") ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs);
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        Json settings = parsed(backup);
        settings["archive_name_template"] = "weekly";
        BackupScene scene(_server, QString::fromStdString(settings.dump()));
        plain_account(_server, scene);
        const QString target = mounted.path() + QStringLiteral("/backups");
        QDir().mkpath(target);
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        bool armed = false, pulled = false;
        use_drive(scene, {answers, [&](const char *at, const QString &) {
                              if (armed && !pulled && QLatin1String(at) == QLatin1String("placeholder"))
                                  pulled = mounted.pull(FuseDrive::Pull(how));
                          }});
        _server.deliver(scene.user, "INBOX", message("one"));
        if (how < 0) {
            QCOMPARE(run_killed(scene, -1, QStringLiteral("placeholder")), 3);
            QVERIFY(mounted.remount());
        } else {
            armed = true;
            const WorkflowExecutionResult failed = scene.run();
            armed = false;
            QVERIFY2(pulled, qPrintable(failed.status + ": " + failed.detail));
            QCOMPARE(failed.status, QStringLiteral("error"));
            QVERIFY(mounted.plug_in());
        }
        const WorkflowExecutionResult next = scene.run();
        QVERIFY2(next.status == QLatin1String("success"), qPrintable(next.detail));
        const QStringList made = backup_entries(target, {});
        const QString state = made.join(QStringLiteral(", "));
        QStringList saved;
        for (const QString &name : made) {
            const QFileInfo entry(QDir(target).filePath(name));
            QVERIFY2(!is_work_folder(name), qPrintable(state));
            // No empty entry of the program's own is left under an output's name.
            QVERIFY2(entry.isDir() ? !QDir(entry.filePath()).isEmpty() : entry.size() > 0, qPrintable(state));
            saved << saved_subjects(entry.filePath());
        }
        QVERIFY2(saved.contains(QStringLiteral("one")), qPrintable(state));
        if (settings.value("replace_existing", false))
            QCOMPARE(made, QStringList{settings.value("compress", false) ? "weekly.zip" : "weekly"});
    }

    // A backup that fails the same way at every run fails with the same text: one incident,
    // its repeats counted, and the text names the target folder the user chose and the
    // system's reason, not a name the run drew or stamped. A read-only share, a full exFAT
    // drive (a replacing backup's earlier output stays whole there), and a share that refuses
    // renames, where the text says what failed rather than a replacement that never was.
    void the_same_failure_reads_the_same_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("reason");
        const char *backups[] = {R"({})", R"({"compress": true})", R"({"replace_existing": true})",
                                 R"({"replace_existing": true, "compress": true})"};
        for (const char *backup : backups)
            QTest::addRow("read-only share, %s", backup) << "read-only" << backup << "Read-only file system";
        for (const char *backup : backups)
            QTest::addRow("full exFAT drive, %s", backup) << "full" << backup << "No space left on device";
        QTest::addRow("renames refused, replacing folder")
            << "rename-deny" << R"({"replace_existing": true})" << "Operation not permitted";
    }
    void the_same_failure_reads_the_same() {
        QFETCH(QString, drive);
        QFETCH(QString, backup);
        QFETCH(QString, reason);
        const bool full = drive == QLatin1String("full");
        FuseDrive mounted(full ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs,
                          drive == QLatin1String("read-only") ? QStringList{"-r"}
                          : full                               ? QStringList{}
                                                               : QStringList{"--rename-deny"});
        if (!mounted.mounted()) QSKIP(qPrintable(mounted.skip_reason()));
        BackupScene scene(_server, backup);
        const QString target = mounted.path();
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        const bool replacing = backup.contains("replace");
        QString earlier;
        if (full) {
            if (replacing) {
                _server.deliver(scene.user, "INBOX", message("one"));
                const WorkflowExecutionResult result = scene.run();
                QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
                earlier = json_text(result.stats, "path");
            }
            // The drive is left with less room than the next message takes.
            fill_drive(target, 96 * 1024);
            _server.deliver(scene.user, "INBOX", message("large", {}, "Ann <ann@example.test>", QByteArray(1024 * 1024, 'x')));
        } else {
            _server.deliver(scene.user, "INBOX", message("one"));
        }
        for (int run = 1; run <= 3; ++run) {
            if (!full) QVERIFY(mounted.remount());  // a share mounted anew reads the same
            QCOMPARE(scene.run().status, QStringLiteral("error"));
        }
        const std::vector<ErrorIncident> incidents = scene.fixture.storage->list_error_incidents(std::nullopt, scene.workflow_id);
        QVERIFY(!incidents.empty());
        const QString text = incidents.front().details;
        QVERIFY2(incidents.size() == 1, qPrintable(QString::number(incidents.size()) + " incidents, last: " + text));
        QCOMPARE(incidents.front().repeat_count, 3);
        QVERIFY2(text.contains(QDir::toNativeSeparators(target)) && text.endsWith(reason), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("envelorix-")) && !text.contains(QStringLiteral("archive_")), qPrintable(text));
        if (drive == QLatin1String("rename-deny")) QVERIFY2(!text.contains(QStringLiteral("replace")), qPrintable(text));
        if (!earlier.isEmpty()) QCOMPARE(saved_subjects(earlier), QStringList{"one"});
    }

    // A sequence over one target folder: a run killed at its first commit to the store, a run
    // of a program started anew, a run killed at its second commit, one started anew, and so on
    // until a run is not killed any more. After each: the user's entries are as they were,
    // nothing of a killed run's work is left, and the backups hold every message; a replacing
    // backup's one output holds them all. A backup that keeps every run takes a new name for
    // each run (its second one of a name would be named by the time).
    void killed_runs_leave_the_users_entries_data() {
        QTest::addColumn<QString>("drive");  // "local", or a FUSE drive mounted again after each kill
        QTest::addColumn<QString>("backup");
        QTest::addColumn<bool>("replacing");
        for (const QString drive : {"local", "exFAT"}) {
            QTest::addRow("%s, replacing a ZIP", qPrintable(drive))
                << drive << R"({"archive_name_template": "thesis", "replace_existing": true, "compress": true})" << true;
            QTest::addRow("%s, replacing a folder", qPrintable(drive))
                << drive << R"({"archive_name_template": "nightly", "replace_existing": true})" << true;
            QTest::addRow("%s, compressed, every run kept", qPrintable(drive))
                << drive << R"({"archive_name_template": "thesis", "compress": true})" << false;
        }
    }
    void killed_runs_leave_the_users_entries() {
        QFETCH(QString, drive);
        QFETCH(QString, backup);
        QFETCH(bool, replacing);
        std::optional<FuseDrive> mounted;
        if (drive != QLatin1String("local")) {
            mounted.emplace(FuseDrive::Kind::ExFat);
            if (!mounted->mounted()) QSKIP(qPrintable(mounted->skip_reason()));
        }
        BackupScene scene(_server, backup);
        plain_account(_server, scene);
        const QString target = mounted ? mounted->path() : scene.target.path();
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        const std::map<QString, QByteArray> users = plant_users_entries(target);
        QStringList delivered = {"message 0"};
        _server.deliver(scene.user, "INBOX", message("message 0"));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        bool completed = false;
        for (int kill_after = 0; !completed && kill_after < 80; ++kill_after) {
            const QString at = QStringLiteral("killed after %1 commits").arg(kill_after);
            const auto next_run = [&](const QString &name) {
                delivered << QStringLiteral("message %1 %2").arg(kill_after).arg(name);
                _server.deliver(scene.user, "INBOX", message(delivered.last().toLatin1()));
                if (!replacing)
                    scene.update([&](Workflow &workflow) { workflow.config["backup"]["archive_name_template"] = name; });
            };
            next_run(QStringLiteral("killed_%1").arg(kill_after));
            const int exit = run_killed(scene, kill_after);
            QVERIFY2(exit == 0 || exit == 3, qPrintable(at));
            completed = exit == 0;
            QVERIFY2(changed_entries(target, users).isEmpty(), qPrintable(at));
            // The drive unplugged and plugged in again: its files numbered anew.
            if (mounted) QVERIFY2(mounted->remount(), qPrintable(at));

            next_run(QStringLiteral("restarted_%1").arg(kill_after));
            const auto storage = scene.fixture.folder.open_storage();
            WorkflowService engine(storage, std::make_shared<LoggingService>(*storage));
            const WorkflowExecutionResult result = engine.run_workflow(*storage->get_workflow(scene.workflow_id));
            QVERIFY2(result.status == QLatin1String("success"), qPrintable(at + QLatin1Char(' ') + result.detail));

            const QStringList changed = changed_entries(target, users);
            QVERIFY2(changed.isEmpty(), qPrintable(at + QStringLiteral(": ") + changed.join(QStringLiteral(", "))));
            const QStringList made = backup_entries(target, users);
            QStringList saved;
            for (const QString &name : made) {
                QVERIFY2(!is_work_folder(name), qPrintable(at + QStringLiteral(": ") + name));
                saved << saved_subjects(QDir(target).filePath(name));
            }
            for (const QString &subject : delivered)
                QVERIFY2(saved.contains(subject), qPrintable(at + QStringLiteral(": ") + subject));
            if (replacing) {
                QVERIFY2(made.size() == 1, qPrintable(at + QStringLiteral(": ") + made.join(QStringLiteral(", "))));
                QStringList all = delivered;
                all.sort();
                QCOMPARE(saved_subjects(QDir(target).filePath(made.front())), all);
            }
        }
        QVERIFY(completed);
    }

private:
    ImapTestServer _server;
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (const int child = run_killed_child(); child >= 0) return child;
    BackupFilesTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_backup_files.moc"
