// Send from folder end to end, what a run remembers: files mailed, failed or being sent,
// retries and parking, the memory cap, and a store or process that fails mid-run; with a real
// SMTP server on loopback and temporary folders.

#include "tests/engine/send_folder/send_folder_scene.h"
#include "tests/support/fuse_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace envelorix;
using namespace envelorix::test;

class SendFolderMemoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() {
        _server.clear();
        _fault.set_failing(false);
    }

    // Once the message went over, a lost connection leaves its outcome unknown: the file is
    // parked as possibly sent, not mailed again on a new session; the next file finds the
    // server gone, which ends the run with the mail sent before counted.
    void connection_lost_after_message_is_not_retried() {
        Scene scene(_server);
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) scene.write(QString::fromLatin1(name));
        const auto server = ScriptedServer::create();
        server->send("220 scripted ESMTP\r\n")
            .expect_until("\r\n")
            .send("250-scripted\r\n250 AUTH PLAIN\r\n")
            .expect_until("\r\n")
            .send("235 2.7.0 Authentication successful\r\n");
        for (int mail = 0; mail < 2; ++mail) {
            server->expect_until("\r\n").send("250 OK\r\n")
                .expect_until("\r\n").send("250 OK\r\n")
                .expect_until("\r\n").send("354 Go ahead\r\n")
                .expect_until("\r\n.\r\n");
            if (mail == 0) server->send("250 Message accepted\r\n");
        }
        server->disconnect();
        scene.scripted = server->factory();
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(server->written().count("MAIL FROM:"), 2);
        QCOMPARE(server->written().count("EHLO"), 1);
        QCOMPARE(result.stats.value("sent", -1), 1);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"b.txt"});
        QCOMPARE(scene.names_in(QString()), QStringList{"c.txt"});
        QCOMPARE(scene.runtime()["processed_files"].size(), std::size_t(1));
        QCOMPARE(scene.runtime()["failed_files"].size(), std::size_t(1));
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), 1);
        // c.txt's mail never began, so no note stands for it: the next run mails it as new.
        QVERIFY(scene.runtime()["sending_files"].empty());
    }

    // An earlier version wrote the next file's note while the file before it was with the
    // server, and a crash can have left it. That file went out only after the earlier file's
    // note had left the store: behind a note that still stands it is mailed as new; otherwise
    // it may have gone out.
    void note_written_ahead_is_settled_after_a_crash_data() {
        QTest::addColumn<bool>("earlier_note_stands");
        QTest::newRow("the earlier mail unconfirmed") << true;
        QTest::newRow("the earlier mail recorded") << false;
    }
    void note_written_ahead_is_settled_after_a_crash() {
        QFETCH(bool, earlier_note_stands);
        Scene scene(_server);
        const QString earlier = QFileInfo(scene.write(QStringLiteral("a.txt"))).canonicalFilePath();
        if (!earlier_note_stands) QFile::remove(earlier);
        const QString next = scene.write(QStringLiteral("b.txt"));
        const QString key = QFileInfo(next).canonicalFilePath();
        scene.update([&](Workflow &workflow) {
            Json &sending = workflow.config["runtime"]["sending_files"];
            if (earlier_note_stands) sending[earlier.toStdString()] = remembered_as(QFileInfo(earlier));
            sending[key.toStdString()] = Json{{"fingerprint", remembered_as(QFileInfo(next))},
                                              {"behind", earlier.toStdString()}};
        });
        scene.run();
        QCOMPARE(subjects(_server.received()), earlier_note_stands ? QStringList{"File b.txt"} : QStringList());
        QCOMPARE(scene.names_in(QStringLiteral("sent")), earlier_note_stands ? QStringList{"b.txt"} : QStringList());
        QCOMPARE(scene.names_in(QStringLiteral("error")),
                 earlier_note_stands ? QStringList{"a.txt"} : QStringList{"b.txt"});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), 1);
        QVERIFY(scene.runtime()["sending_files"].empty());
    }

    // A message the server took but never confirmed (the connection dropped before the answer
    // to the final ".", or no answer at all), like one in flight when the program was killed,
    // may have been delivered: the file is parked in the error folder at once with the
    // possibly-sent warning, its error report goes out, and no later pass mails it again.
    void possibly_sent_file_is_parked_and_reported_data() {
        QTest::addColumn<QString>("cause");
        QTest::newRow("dropped after the message") << QStringLiteral("dropped");
        QTest::newRow("never answered") << QStringLiteral("unanswered");
        QTest::newRow("in flight at a crash") << QStringLiteral("crash");
    }
    void possibly_sent_file_is_parked_and_reported() {
        QFETCH(QString, cause);
        SmtpTimeouts timeouts = SmtpTimeouts::uniform(5000);
        timeouts.data_end_ms = 500;
        const QString to = cause == QLatin1String("dropped")      ? SmtpTestServer::DROPPED_RECIPIENT
                           : cause == QLatin1String("unanswered") ? SmtpTestServer::UNANSWERED_RECIPIENT
                                                                  : QStringLiteral("client@example.test");
        Scene scene(_server, Json{{"recipients", {{"to", to.toStdString()}}}}, timeouts);
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["send_error_report"] = true;
            workflow.config["actions"]["error_report_smtp_account_id"] = scene.account_id;
            workflow.config["actions"]["error_report_to"] = "admin@example.test";
        });
        const QString path = scene.write(QStringLiteral("a.txt"));
        const QString key = QFileInfo(path).canonicalFilePath();
        if (cause == QLatin1String("crash"))
            scene.update([&](Workflow &workflow) {
                workflow.config["runtime"]["sending_files"][key.toStdString()] = remembered_as(QFileInfo(path));
            });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.stats["parked_errors"].get<int>(), 1);
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.txt"});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), 1);
        QStringList expected = {QStringLiteral("Envelorix error report: Invoices")};
        if (cause != QLatin1String("crash")) expected.prepend(QStringLiteral("File a.txt"));
        QCOMPARE(subjects(_server.received()), expected);
        QCOMPARE(_server.received().back().rcpt_tos, QStringList{"admin@example.test"});

        for (int pass = 0; pass < 2; ++pass) QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), expected.size());
        QVERIFY(scene.runtime()["sending_files"].empty());
    }

    // Parked in its own folder (the error folder is the watched one), a possibly-sent file
    // stays where it is and is passed over while unchanged; its warning says that changing it
    // sends it again, and a change does.
    void possibly_sent_file_parked_in_place_waits_for_a_change() {
        SmtpTimeouts timeouts = SmtpTimeouts::uniform(5000);
        timeouts.data_end_ms = 500;
        Scene scene(_server, Json{{"recipients", {{"to", SmtpTestServer::DROPPED_RECIPIENT.toStdString()}}}}, timeouts);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["error_move_file_to"] = scene.source.toStdString(); });
        scene.write(QStringLiteral("a.txt"));
        QCOMPARE(scene.run().stats["parked_errors"].get<int>(), 1);
        QCOMPARE(scene.names_in(QString()), QStringList{"a.txt"});
        QString warning;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            if (event.event_type == QLatin1String("workflow_file_possibly_sent")) warning = event.details;
        QVERIFY2(warning.contains(QStringLiteral("Change the file to send it again.")), qPrintable(warning));
        QVERIFY2(!warning.contains(QStringLiteral("Move the file back")), qPrintable(warning));

        scene.update([](Workflow &workflow) { workflow.config["recipients"]["to"] = "client@example.test"; });
        for (int pass = 0; pass < 2; ++pass) {
            const WorkflowExecutionResult later = scene.run();
            QCOMPARE(later.status, QStringLiteral("idle"));
            QCOMPARE(later.stats["retry_skipped"].get<int>(), 1);
        }
        QCOMPARE(int(_server.received().size()), 1);

        scene.write(QStringLiteral("a.txt"), "changed content", 30);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 1);
        QCOMPARE(int(_server.received().size()), 2);
    }

    // The memory knows a file by its path with every link resolved, as earlier versions stored
    // it, however the source folder is written and whether the file itself is a link; later
    // runs find every file kept in place remembered.
    void memory_keys_are_resolved_paths_data() {
        QTest::addColumn<QString>("source_form");
        QTest::newRow("as it is") << QStringLiteral("plain");
        QTest::newRow("trailing slash") << QStringLiteral("slash");
        QTest::newRow("through a link") << QStringLiteral("link");
        QTest::newRow("with a dot-dot") << QStringLiteral("dotdot");
    }
    void memory_keys_are_resolved_paths() {
        QFETCH(QString, source_form);
        Scene scene(_server, Json{{"filters", {{"recursive_scan", true}}}});
        scene.write(QStringLiteral("b.txt"));
        scene.write(QStringLiteral("sub/deeper/a.txt"));
        const QString target = Scene::write_at(scene.files.filePath(QStringLiteral("elsewhere/c.txt")), "linked");
        QVERIFY(QFile::link(target, scene.source + QStringLiteral("/c-link.txt")));
        QString configured = scene.source;
        if (source_form == QLatin1String("slash")) configured += QLatin1Char('/');
        if (source_form == QLatin1String("dotdot")) configured = scene.source + QStringLiteral("/sub/..");
        if (source_form == QLatin1String("link")) {
            configured = scene.files.filePath(QStringLiteral("in-link"));
            QVERIFY(QFile::link(scene.source, configured));
        }
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = configured;
            workflow.config["actions"]["move_file_to"] = configured;  // kept in place
        });
        std::set<std::string> expected;
        for (const QString &name : {QStringLiteral("b.txt"), QStringLiteral("sub/deeper/a.txt"), QStringLiteral("c-link.txt")})
            expected.insert(remembered_as(QFileInfo(QDir(scene.source).filePath(name))));
        QCOMPARE(delivered_names(scene.run()).size(), qsizetype(3));
        std::set<std::string> remembered;
        const Json memory = scene.runtime()["processed_files"];
        for (auto it = memory.begin(); it != memory.end(); ++it) {
            remembered.insert(it.value().get<std::string>());
            QVERIFY(it.value().get<std::string>().rfind(it.key() + "|", 0) == 0);
        }
        QCOMPARE(remembered, expected);
        // The file from the subfolder was moved up beside the others: under its new path it is new.
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.summary, QStringLiteral("Checked, nothing new to send"));
        QCOMPARE(int(_server.received().size()), 4);
    }

    void unstable_file_waits() {
        Scene scene(_server, Json{{"filters", {{"stable_seconds", 5}}}});
        const QString path = scene.write(QStringLiteral("a.txt"), "writing", 2);
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked, waiting for files to finish copying"));
        QCOMPARE(result.stats["waiting_for_stability"].get<int>(), 1);
        QCOMPARE(scene.run_records(), 0);

        Scene::write_at(path, "written", 6);
        result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
    }

    // A copier that keeps the old time: the file grows while its mail goes out. It is not
    // recorded and not moved, and the next run mails its final form.
    void file_changed_while_sent_is_sent_again() {
        Scene scene(_server);
        const QString path = scene.write(QStringLiteral("a.txt"), "first half", 600);
        const QDateTime kept_time = QFileInfo(path).lastModified();
        scene.hook = [&] {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write(" and second half");
            file.setFileTime(kept_time, QFileDevice::FileModificationTime);
        };
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), 1);
        QVERIFY(QFile::exists(path));
        QVERIFY(!scene.runtime().value("processed_files", Json::object()).contains(path.toStdString()));

        result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QVERIFY(!QFile::exists(path));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("first half and second half"));
    }

    // A file that changes while its mail is being written (grown, rewritten, or only its time
    // moved by a nanosecond) is not delivered: the mail ends before its final ".", the server
    // has nothing, no attempt counts against the file, and the next pass mails what it is now.
    void file_changed_while_streamed_is_not_delivered_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("grown") << "grow";
        QTest::newRow("rewritten in place, same size") << "rewrite";
        QTest::newRow("only the nanoseconds of its time") << "touch";
    }
    void file_changed_while_streamed_is_not_delivered() {
        QFETCH(QString, change);
        Scene scene(_server);
        // Larger than what goes to the server in one write, so the change falls inside the mail.
        QByteArray content(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i) content[i] = char('a' + i % 23);
        const QString path = scene.write(QStringLiteral("scan.bin"), content, 600);
        scene.content_hook = [&] {
            if (change == QLatin1String("touch")) {
                struct stat info {};
                QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
                struct timespec times[2] = {info.st_atim, info.st_mtim};
                times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
                QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
                return;
            }
            QFile file(path);
            QVERIFY(file.open(change == QLatin1String("grow") ? QIODevice::Append : QIODevice::ReadWrite));
            file.write("changed");
        };
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(int(_server.received().size()), 0);
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked, waiting for files to finish copying"));
        QCOMPARE(result.stats["waiting_for_stability"].get<int>(), 1);
        QVERIFY(QFile::exists(path));
        const Json memory = scene.runtime();
        for (const char *section : {"processed_files", "failed_files", "sending_files"})
            QVERIFY2(memory.value(section, Json::object()).empty(), section);
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), 0);
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 0);

        const QByteArray now = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"scan.bin"});
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 1);
        QVERIFY(mime_leaves(mails[0].data).back().decoded == now);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"scan.bin"});
    }

    // A writer writes the file again right after its message went over: the same size, the
    // same second, only the nanoseconds of its time moved on. The mail carried the version
    // before; the new version is neither moved nor deleted with it, and a later pass mails it.
    void file_written_again_after_its_mail_stays_data() {
        QTest::addColumn<bool>("delete_after_success");
        QTest::newRow("moved to the success folder") << false;
        QTest::newRow("deleted") << true;
    }
    void file_written_again_after_its_mail_stays() {
        QFETCH(bool, delete_after_success);
        Scene scene(_server);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["delete_after_success"] = delete_after_success; });
        const QString path = scene.write(QStringLiteral("a.txt"), "version 1", 600);
        scene.hook = [&] { QVERIFY(write_again_within_the_second(path, "version 2")); };
        QCOMPARE(scene.run().stats["sent"].get<int>(), 1);
        QCOMPARE(scene.names_in(QString()), QStringList{"a.txt"});
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList());

        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(scene.names_in(QString()), QStringList());
        QCOMPARE(scene.names_in(QStringLiteral("sent")), delete_after_success ? QStringList() : QStringList{"a.txt"});
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[0].data).back().decoded, QByteArray("version 1"));
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("version 2"));
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
    }

    // A writer puts a new file under the name right after the mailed version was moved or
    // deleted, within the same second and of the same size: the next pass mails it, though its
    // fingerprint is the one remembered. The version moved back as it was is passed over.
    void file_written_anew_after_its_move_goes_out_data() { file_written_again_after_its_mail_stays_data(); }
    void file_written_anew_after_its_move_goes_out() {
        QFETCH(bool, delete_after_success);
        Scene scene(_server);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["delete_after_success"] = delete_after_success; });
        const QString path = scene.write(QStringLiteral("a.txt"), "version 1", 600);
        struct stat mailed {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &mailed), 0);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 1);
        QVERIFY(!QFile::exists(path));

        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        QVERIFY(file >= 0);
        QCOMPARE(::write(file, "version 2", 9), ssize_t(9));
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {mailed.st_mtim.tv_sec, (mailed.st_mtim.tv_nsec + 1000) % 1000000000}};
        QCOMPARE(::futimens(file, times), 0);
        ::close(file);
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("version 2"));
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        if (delete_after_success) return;

        // The first version, moved back from the success folder as it was, is no new file.
        QVERIFY(QFile::rename(QDir(scene.source).filePath(QStringLiteral("sent/a.txt")), path));
        const WorkflowExecutionResult back = scene.run();
        QCOMPARE(back.status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), 2);
    }

    // A run killed while it held a mailed file aside for its move leaves it in a folder of its
    // own beside the file's, recorded as such: the next run finishes the move from there,
    // not mailing it again. An earlier version recorded no claim folder: when the memory it
    // left holds the actions of the very version held there as pending, they are finished the
    // same way, once. Any other folder of that name is never the program's: one of the form an
    // earlier version left is left alone and named once, with advice true to what a run does
    // with a file moved back, and the user's own folder is untouched; neither one's file is mailed.
    void file_held_aside_by_a_killed_run_is_moved_on_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QString>("pending");  // what the memory holds as the version whose actions are left
        QTest::newRow("recorded") << ".envelorix-claim-00000000000c5f3a" << true << false << "fingerprint";
        QTest::newRow("recorded, recursive scan") << ".envelorix-claim-00000000000c5f3a" << true << true << "fingerprint";
        QTest::newRow("earlier version's, that very version pending")
            << ".envelorix-claim-5f3a" << false << false << "exact";
        QTest::newRow("earlier version's, that very version pending, recursive scan")
            << ".envelorix-claim-5f3a" << false << true << "exact";
        QTest::newRow("earlier version's, another version pending") << ".envelorix-claim-5f3a" << false << false << "other";
        QTest::newRow("earlier version's, nothing pending") << ".envelorix-claim-5f3a" << false << true << "";
        QTest::newRow("the user's own") << ".envelorix-claim-notes" << false << false << "";
    }
    void file_held_aside_by_a_killed_run_is_moved_on() {
        QFETCH(QString, folder);
        QFETCH(bool, recorded);
        QFETCH(bool, recursive);
        QFETCH(QString, pending);
        Scene scene(_server);
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        const QString held = scene.write(folder + QStringLiteral("/a.txt"), "mailed");
        const QString path = QDir(scene.source).filePath(QStringLiteral("a.txt"));
        const QString key = QFileInfo(scene.source).canonicalFilePath() + QStringLiteral("/a.txt");
        const std::string fingerprint = QStringLiteral("%1|%2|%3")
                                            .arg(key)
                                            .arg(QFileInfo(held).size())
                                            .arg(QFileInfo(held).lastModified().toSecsSinceEpoch())
                                            .toStdString();
        const bool earlier_form = folder != QLatin1String(".envelorix-claim-notes");
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(held).constData(), &info), 0);
        // As the earlier version noted a mailed version: the fingerprint, its nanoseconds and its number.
        const std::string exact = fingerprint + '|' + std::to_string(info.st_mtim.tv_nsec) + '|' + std::to_string(info.st_ino);
        const std::string other = fingerprint + '|' + std::to_string((info.st_mtim.tv_nsec + 1) % 1000000000) + '|' +
                                  std::to_string(info.st_ino);
        scene.update([&](Workflow &workflow) {
            workflow.config["filters"]["recursive_scan"] = recursive;
            workflow.config["actions"]["copy_file_to"] = copies;
            if (!earlier_form) return;  // the user's folder, and nothing mailed
            workflow.config["runtime"]["processed_files"][key.toStdString()] = fingerprint;
            if (!pending.isEmpty())
                workflow.config["runtime"]["pending_file_actions"][key.toStdString()] =
                    pending == QLatin1String("exact") ? exact : pending == QLatin1String("other") ? other : fingerprint;
            if (recorded) record_claim_folder(workflow, QFileInfo(held).absolutePath());
        });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(int(_server.received().size()), 0);
        if (recorded || pending == QLatin1String("exact")) {
            QCOMPARE(result.stats["already_processed"].get<int>(), 1);
            QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
            QCOMPARE(QDir(copies).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
            QVERIFY(!QFile::exists(path));
            QCOMPARE(QDir(scene.source).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"sent"});
            QVERIFY(!scene.runtime()["claim_folders"].contains(QFileInfo(held).absolutePath().toStdString()));
            QVERIFY(!scene.runtime()["pending_file_actions"].contains(key.toStdString()));
            QCOMPARE(scene.events_of_type(QStringLiteral("workflow_folder_skipped")), 0);
            // Once: the next runs find nothing to do and the copy stays the only one.
            QCOMPARE(scene.run().status, QStringLiteral("idle"));
            QCOMPARE(QDir(copies).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
            QCOMPARE(int(_server.received().size()), 0);
            return;
        }
        QCOMPARE(result.stats["matched"].get<int>(), 0);
        QCOMPARE(scene.run().stats["matched"].get<int>(), 0);
        QFile file(held);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("mailed"));
        QCOMPARE(QDir(scene.source).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{folder});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_folder_skipped")), earlier_form ? 1 : 0);
        QVERIFY(!QFileInfo::exists(copies + QStringLiteral("/a.txt")));
        if (!earlier_form) return;
        // The advice holds: moved back, a file is sent unless the workflow remembers sending
        // that very version (here: the one whose actions were left is another).
        for (const EventRecord &event : scene.fixture.storage->list_events(1000))
            if (event.event_type == QLatin1String("workflow_folder_skipped"))
                QVERIFY2(event.details.contains(QStringLiteral("sent unless this workflow remembers sending that very file")),
                         qPrintable(event.details));
        QVERIFY(QFile::rename(held, path));
        scene.run();
        QCOMPARE(int(_server.received().size()), pending == QLatin1String("other") ? 1 : 0);
    }

    // Killed while the mailed report.pdf was held aside for its copy to an archive folder,
    // after which the exporter wrote the next report.pdf: the held version's copy and move are
    // finished where it is held, it is neither mailed again nor put back as a new file, and
    // the next version goes out once.
    void file_held_aside_beside_its_next_version_data() {
        QTest::addColumn<bool>("delete_it");
        QTest::newRow("moved to the success folder") << false;
        QTest::newRow("deleted") << true;
    }
    void file_held_aside_beside_its_next_version() {
        QFETCH(bool, delete_it);
        Scene scene(_server);
        const QString archive = scene.files.filePath(QStringLiteral("archive"));
        const QString held = scene.write(QStringLiteral(".envelorix-claim-5f3a/report.pdf"), "first version");
        const QString key = QFileInfo(scene.source).canonicalFilePath() + QStringLiteral("/report.pdf");
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(held).constData(), &info), 0);
        const std::string fingerprint = QStringLiteral("%1|%2|%3").arg(key).arg(info.st_size).arg(qint64(info.st_mtim.tv_sec)).toStdString();
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["archive_to"] = archive.toStdString();
            if (delete_it) workflow.config["actions"]["delete_after_success"] = true;
            record_claim_folder(workflow, QFileInfo(held).absolutePath());
            workflow.config["runtime"]["processed_files"][key.toStdString()] = fingerprint;
            workflow.config["runtime"]["pending_file_actions"][key.toStdString()] =
                fingerprint + "|" + std::to_string(info.st_mtim.tv_nsec) + "|" + std::to_string(info.st_ino);
        });
        scene.write(QStringLiteral("report.pdf"), "second version", 30);

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"report.pdf"});
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(mime_leaves(_server.received().front().data).back().decoded, QByteArray("second version"));
        QCOMPARE(QDir(archive).entryList(QDir::Files), (QStringList{"report (2).pdf", "report.pdf"}));
        const auto content = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QCOMPARE(content(QDir(archive).filePath(QStringLiteral("report.pdf"))), QByteArray("first version"));
        QCOMPARE(scene.names_in(QStringLiteral("sent")), delete_it ? QStringList() : (QStringList{"report (2).pdf", "report.pdf"}));
        QCOMPARE(QDir(scene.source).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 delete_it ? QStringList() : QStringList{"sent"});
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), 1);
    }

    // A file the earlier version parked (its mail possibly sent, or its attempts used) and that
    // the user moved back from the error folder, as that version's warning advised, is mailed
    // once, as this version's own parks are. That version did not record whether the park
    // moved the file: parked where it stood (the error folder is the watched one), it waits.
    void park_of_the_earlier_version_moved_back_goes_out_once_data() {
        QTest::addColumn<bool>("error_folder_is_source");
        QTest::addColumn<bool>("reported");
        QTest::newRow("moved back, possibly sent") << false << false;
        QTest::newRow("moved back, reported") << false << true;
        QTest::newRow("parked where it stood") << true << false;
    }
    void park_of_the_earlier_version_moved_back_goes_out_once() {
        QFETCH(bool, error_folder_is_source);
        QFETCH(bool, reported);
        Scene scene(_server);
        const QString path = scene.write(QStringLiteral("a.pdf"));
        // As the earlier version left it: the failed-files entry at the retry limit, its note
        // of the mail in flight gone with the park.
        scene.update([&](Workflow &workflow) {
            if (error_folder_is_source) workflow.config["actions"]["error_move_file_to"] = scene.source.toStdString();
            Json entry = Json::object();
            entry["fingerprint"] = remembered_as(QFileInfo(path));
            entry["attempts"] = 3;
            entry["error_report_sent"] = reported;
            workflow.config["runtime"]["failed_files"][QFileInfo(path).canonicalFilePath().toStdString()] = entry;
        });
        const WorkflowExecutionResult result = scene.run();
        if (error_folder_is_source) {
            QCOMPARE(result.stats["retry_skipped"].get<int>(), 1);
            QCOMPARE(int(_server.received().size()), 0);
            return;
        }
        QCOMPARE(delivered_names(result), QStringList{"a.pdf"});
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.pdf"});
        QVERIFY(!scene.runtime().value("failed_files", Json::object()).contains(QFileInfo(path).canonicalFilePath().toStdString()));
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), 1);
    }

    // A parked file that the user puts back into the watched folder unchanged, as the warning
    // advises, is a request to send it: it goes out once, and its failures count from 0 again.
    void parked_file_put_back_goes_out_once_data() {
        QTest::addColumn<QString>("parked_by");
        QTest::addColumn<bool>("copied_back");
        QTest::newRow("possibly sent, moved back") << SmtpTestServer::DROPPED_RECIPIENT << false;
        QTest::newRow("possibly sent, copied back with its times") << SmtpTestServer::DROPPED_RECIPIENT << true;
        QTest::newRow("retry limit, moved back") << SmtpTestServer::REFUSED_RECIPIENT << false;
    }
    void parked_file_put_back_goes_out_once() {
        QFETCH(QString, parked_by);
        QFETCH(bool, copied_back);
        SmtpTimeouts timeouts = SmtpTimeouts::uniform(5000);
        timeouts.data_end_ms = 500;
        Scene scene(_server, Json{{"recipients", {{"to", parked_by.toStdString()}}}}, timeouts);
        const QString path = scene.write(QStringLiteral("a.pdf"));
        const bool possibly_sent = parked_by == SmtpTestServer::DROPPED_RECIPIENT;
        for (int run = 0; run < (possibly_sent ? 1 : 3); ++run) scene.run();
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.pdf"});
        if (possibly_sent) {
            QString advice;
            for (const EventRecord &event : scene.fixture.storage->list_events(100))
                if (event.event_type == QLatin1String("workflow_file_possibly_sent")) advice = event.details;
            QVERIFY2(advice.contains(QStringLiteral("Move the file back from the error folder to send it again.")),
                     qPrintable(advice));
        }
        const QString parked = QDir(scene.source).filePath(QStringLiteral("error/a.pdf"));
        if (copied_back) {
            QVERIFY(QFile::copy(parked, path));
            QFile copy(path);
            QVERIFY(copy.open(QIODevice::ReadWrite) &&
                    copy.setFileTime(QFileInfo(parked).lastModified(), QFileDevice::FileModificationTime));
        } else {
            QVERIFY(QFile::rename(parked, path));
        }
        const int mails_before = int(_server.received().size());

        if (!possibly_sent) {
            // Still refused: one failed attempt, counted from 0, and the file stays for the next.
            const WorkflowExecutionResult failed = scene.run();
            QCOMPARE(failed.stats["error_files"].get<int>(), 1);
            QCOMPARE(failed.stats["parked_errors"].get<int>(), 0);
            QCOMPARE(scene.names_in(QString()), QStringList{"a.pdf"});
            QCOMPARE(scene.runtime()["failed_files"][QFileInfo(path).canonicalFilePath().toStdString()]["attempts"].get<int>(), 1);
        }
        scene.update([](Workflow &workflow) { workflow.config["recipients"]["to"] = "client@example.test"; });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.pdf"});
        QCOMPARE(int(_server.received().size()), mails_before + 1);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.pdf"});
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), mails_before + 1);
    }

    // A file dated ahead of the clock (a clock set back) waits its stable time from when a
    // pass first saw it as it is, not until the clock reaches its date; one warning names a
    // file dated more than a minute ahead.
    void file_dated_ahead_waits_its_stable_time_from_first_sight_data() {
        QTest::addColumn<int>("ahead_seconds");
        QTest::addColumn<int>("warnings");
        QTest::newRow("a day ahead") << 86400 << 1;
        QTest::newRow("half a minute ahead") << 30 << 0;
    }
    void file_dated_ahead_waits_its_stable_time_from_first_sight() {
        QFETCH(int, ahead_seconds);
        QFETCH(int, warnings);
        Scene scene(_server, Json{{"filters", {{"stable_seconds", 5}}}});
        const QString path = scene.write(QStringLiteral("a.txt"), "dated ahead", -ahead_seconds);
        for (int pass = 0; pass < 2; ++pass) {
            const WorkflowExecutionResult waiting = scene.run();
            QCOMPARE(waiting.stats["waiting_for_stability"].get<int>(), 1);
            QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_dated_ahead")), warnings);
        }
        if (warnings) {
            const EventRecord warning = scene.fixture.storage->list_events(1).front();
            QCOMPARE(warning.reference, path);
            QVERIFY2(warning.message.contains(path), qPrintable(warning.message));
        }
        // As if ten seconds had passed since the first pass saw the file.
        const std::string key = QFileInfo(path).canonicalFilePath().toStdString();
        QVERIFY(scene.record(key).contains("seen_at"));
        scene.update([&](Workflow &workflow) {
            Json &seen = workflow.config["runtime"]["file_records"][key];
            seen["seen_at"] = seen["seen_at"].get<qint64>() - 10;
        });
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_dated_ahead")), warnings);
    }

    void file_vanishing_while_sent_is_no_error() {
        Scene scene(_server);
        const QString path = scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        scene.hook = [&] { QFile::remove(path); };
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(result), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"b.txt"});
    }

    // Files deleted from the watched folder while a run mails the others are passed over, and
    // the run goes on with the rest.
    void files_deleted_during_the_run_are_passed_over_data() {
        QTest::addColumn<QByteArray>("filters");
        QTest::newRow("no wait") << QByteArray(R"({"stable_seconds": 0})");
        QTest::newRow("a wait") << QByteArray(R"({"stable_seconds": 5})");
        QTest::newRow("a placeholder pattern") << QByteArray(R"({"stable_seconds": 0, "filename_pattern": "{name}.txt"})");
    }
    void files_deleted_during_the_run_are_passed_over() {
        QFETCH(QByteArray, filters);
        Scene scene(_server, Json{{"filters", parsed(filters.constData())}});
        QStringList names;
        for (int i = 0; i < 6; ++i) names << scene.write(QStringLiteral("f%1.txt").arg(i));
        // While the first file's mail is with the server, the user deletes two later ones.
        scene.hook = [&] {
            QFile::remove(names[2]);
            QFile::remove(names[4]);
        };
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(result), (QStringList{"f0.txt", "f1.txt", "f3.txt", "f5.txt"}));
        QCOMPARE(result.stats["error_files"].get<int>(), 0);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"f0.txt", "f1.txt", "f3.txt", "f5.txt"}));
    }

    void retries_then_parking_data() {
        QTest::addColumn<bool>("error_folder_is_source");
        QTest::addColumn<QString>("status");  // the report's last line
        QTest::newRow("error folder")
            << false << "Status: File moved to the error folder and will not be retried again unless it changes.";
        QTest::newRow("error folder is the source folder")
            << true << "Status: File left in the watched folder and will not be retried again unless it changes.";
    }
    void retries_then_parking() {
        QFETCH(bool, error_folder_is_source);
        QFETCH(QString, status);
        Scene scene(_server);
        // A refused recipient fails this file's mail alone, so it counts against the file.
        scene.update([&](Workflow &workflow) {
            workflow.config["recipients"]["to"] = SmtpTestServer::REFUSED_RECIPIENT;
            workflow.config["actions"]["send_error_report"] = true;
            workflow.config["actions"]["error_report_smtp_account_id"] = scene.account_id;
            workflow.config["actions"]["error_report_to"] = "ops@example.test";
            if (error_folder_is_source) workflow.config["actions"]["error_move_file_to"] = scene.source;
        });
        const QString path = scene.write(QStringLiteral("a.txt"));
        const QString key = QFileInfo(path).canonicalFilePath();

        for (int attempt = 1; attempt <= 2; ++attempt) {
            const WorkflowExecutionResult result = scene.run();
            QCOMPARE(result.status, QStringLiteral("error"));
            QCOMPARE(result.summary, QStringLiteral("Sent 0 emails, 1 file error"));
            QCOMPARE(scene.runtime()["failed_files"][key.toStdString()]["attempts"].get<int>(), attempt);
            QVERIFY(QFile::exists(path));
        }
        QCOMPARE(int(_server.received().size()), 0);

        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["parked_errors"].get<int>(), 1);
        QCOMPARE(QFile::exists(path), error_folder_is_source);
        if (!error_folder_is_source) QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.txt"});
        QVERIFY(scene.runtime()["failed_files"][key.toStdString()]["error_report_sent"].get<bool>());

        result = scene.run();
        QCOMPARE(result.stats["retry_skipped"].get<int>(), error_folder_is_source ? 1 : 0);
        QCOMPARE(result.status, QStringLiteral("idle"));

        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 1);
        QCOMPARE(mails[0].rcpt_tos, QStringList{"ops@example.test"});
        QCOMPARE(top_header(mails[0].data, "Subject"), QStringLiteral("Envelorix error report: Invoices"));
        const QByteArray body = mime_leaves(mails[0].data).front().decoded;
        QVERIFY(body.contains("Attempts: 3"));
        QVERIFY(body.contains(("File: " + path).toUtf8()));
        QCOMPARE(QString::fromUtf8(body).trimmed().section(QLatin1Char('\n'), -1).trimmed(), status);
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 3);
        QCOMPARE(scene.run_records(), 3);  // the fourth run was idle
    }

    // A failure of the account or the server says nothing about the files: the run ends at
    // the first one with one error, and once the account works every file goes out.
    void account_failure_ends_the_run_data() {
        QTest::addColumn<QString>("problem");
        QTest::newRow("login refused") << "password";
        QTest::newRow("server not reachable") << "port";
        QTest::newRow("certificate not trusted") << "certificate";
        QTest::newRow("login refused for now (454)") << "temporary";
    }
    void account_failure_ends_the_run() {
        QFETCH(QString, problem);
        Scene scene(_server);
        SMTPAccount broken = problem == QLatin1String("certificate")
                                 ? _server.account(QStringLiteral("untrusted_starttls"))
                                 : _server.account(QStringLiteral("plain"));
        broken.name = QStringLiteral("Broken");
        if (problem == QLatin1String("password")) broken.password = QStringLiteral("wrong");
        if (problem == QLatin1String("port")) broken.port = closed_port();
        const qint64 broken_id = scene.fixture.storage->save_smtp_account(broken);
        scene.update([&](Workflow &workflow) { workflow.smtp_account_id = broken_id; });
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) scene.write(QString::fromLatin1(name));
        const auto server = ScriptedServer::create();
        if (problem == QLatin1String("temporary")) {
            for (int connection = 0; connection < 2; ++connection)  // one per run
                server->send("220 scripted ESMTP\r\n")
                    .expect_until("\r\n")
                    .send("250-scripted\r\n250 AUTH PLAIN\r\n")
                    .expect_until("\r\n")
                    .send("454 4.7.0 Temporary authentication failure\r\n");
            scene.scripted = server->factory();
        }

        for (int run = 0; run < 2; ++run) {
            const WorkflowExecutionResult result = scene.run();
            QCOMPARE(result.status, QStringLiteral("error"));
        }
        QCOMPARE(scene.names_in(QString()), (QStringList{"a.txt", "b.txt", "c.txt"}));
        QVERIFY(scene.runtime().value("failed_files", Json::object()).empty());
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 0);
        const auto incidents = scene.fixture.storage->list_error_incidents(10, scene.workflow_id);
        QCOMPARE(int(incidents.size()), 1);
        QCOMPARE(incidents.front().repeat_count, 2);
        // One login per run, not one per file: each mechanism the server offers, tried once.
        if (problem == QLatin1String("password")) QVERIFY(_server.auth_log().size() <= 2 * 3);

        QVERIFY2(server->failures().isEmpty(), qPrintable(server->failures().join(QLatin1Char('\n'))));
        QVERIFY(server->finished());
        scene.scripted = {};
        scene.update([&](Workflow &workflow) { workflow.smtp_account_id = scene.account_id; });
        QCOMPARE(scene.run().stats["sent"].get<int>(), 3);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt", "c.txt"}));
    }

    // Files handled in place stay in the folder for ever; however many there are, the records
    // forget versions that are gone, never one still there, while the documented member keeps its
    // cap, the oldest first.
    void memory_cap_keeps_files_still_in_the_folder() {
        Scene scene(_server);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["move_file_to"] = scene.source; });
        Json processed = Json::object();
        const int remembered = int(RUN_MEMORY_LIMIT) - 1;
        for (int i = 0; i < remembered; ++i) {
            const QFileInfo info(scene.write(QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'))));
            processed[info.canonicalFilePath().toStdString()] = remembered_as(info);
        }
        processed["/gone/old.txt"] = "/gone/old.txt|1|1";  // the newest entry, of a file gone
        scene.update([&](Workflow &workflow) { workflow.config["runtime"]["processed_files"] = processed; });
        scene.write(QStringLiteral("new1.txt"));
        const auto records = [&] { return scene.runtime()["file_records"]; };

        QCOMPARE(delivered_names(scene.run()), QStringList{"new1.txt"});
        QVERIFY(!records().contains("/gone/old.txt"));
        QCOMPARE(scene.runtime()["processed_files"].size(), RUN_MEMORY_LIMIT);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 0);

        // Beyond the cap with every file present, the records grow instead of forgetting.
        scene.write(QStringLiteral("new2.txt"));
        QCOMPARE(delivered_names(scene.run()), QStringList{"new2.txt"});
        QCOMPARE(records().size(), RUN_MEMORY_LIMIT + 1);
        QCOMPARE(scene.runtime()["processed_files"].size(), RUN_MEMORY_LIMIT);
        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.stats["sent"].get<int>(), 0);
        QCOMPARE(again.stats["already_processed"].get<int>(), remembered + 2);
        QCOMPARE(int(_server.received().size()), 2);
    }

    // More files than the cap forgets in one batch: the documented member ends at the cap exactly,
    // its oldest entries forgotten in order; the records too, of gone files only, a file still
    // there kept, the new ones in.
    void memory_cap_forgets_in_order_across_batches() {
        Scene scene(_server, Json{{"actions", {{"max_emails_per_run", 1000}}}});
        const QFileInfo kept(scene.write(QStringLiteral("kept.txt")));
        const std::string kept_key = kept.canonicalFilePath().toStdString();
        Json processed = Json::object();
        processed[kept_key] = remembered_as(kept);
        const auto gone = [](int i) { return QStringLiteral("/gone/f%1.txt").arg(i, 4, 10, QLatin1Char('0')).toStdString(); };
        for (int i = 0; i + 1 < int(RUN_MEMORY_LIMIT); ++i) processed[gone(i)] = gone(i) + "|1|1";
        scene.update([&](Workflow &workflow) { workflow.config["runtime"]["processed_files"] = processed; });
        constexpr int kNew = 300;
        for (int i = 0; i < kNew; ++i) scene.write(QStringLiteral("n%1.txt").arg(i, 3, 10, QLatin1Char('0')));

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), kNew);
        const Json memory = scene.runtime()["processed_files"];
        QCOMPARE(memory.size(), RUN_MEMORY_LIMIT);
        QCOMPARE(memory.begin().key(), gone(kNew - 1));  // kept and gone 0 .. kNew - 2 forgotten, the oldest first
        const Json records = scene.runtime()["file_records"];
        QCOMPARE(records.size(), RUN_MEMORY_LIMIT);
        auto it = records.begin();
        QCOMPARE(it.key(), kept_key);
        QCOMPARE((++it).key(), gone(kNew));  // gone 0 .. kNew - 1 forgotten, the oldest first
        QVERIFY(!records.contains(gone(kNew - 1)));
        int new_entries = 0;
        for (auto entry = records.begin(); entry != records.end(); ++entry)
            new_entries += QFileInfo(QString::fromStdString(entry.key())).fileName().startsWith(QLatin1Char('n'));
        QCOMPARE(new_entries, kNew);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 0);
    }

    // A file mailed but not moved (a crash or a failing move in between) is moved by the next
    // run without being mailed again; the copy the first run made is not made twice. The failing
    // move is told in the mail's entry, never as a failed file.
    void move_left_undone_is_finished_without_mailing() {
        Scene scene(_server, Json{{"filters", {{"filename_pattern", "*.txt"}}}});
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["copy_file_to"] = copies; });
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("sent"), "a file where the success folder belongs");

        WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(delivered_names(result, QStringLiteral("failed")), QStringList());
        const QString detail = QString::fromStdString(result.stats["delivery_details"][0]["detail"].get<std::string>());
        QVERIFY2(detail.contains(QStringLiteral("stays where it is")), qPrintable(detail));
        QVERIFY(scene.names_in(QString()).contains(QStringLiteral("a.txt")));

        QFile::remove(QDir(scene.source).filePath(QStringLiteral("sent")));
        result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), 0);
        QCOMPARE(result.stats["error_files"].get<int>(), 0);
        QCOMPARE(scene.names_in(QString()), QStringList());
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
        QCOMPARE(QDir(copies).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 1);
        QVERIFY(scene.runtime()["failed_files"].empty());
    }

    void final_errors_park_at_once_data() {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("error");
        QTest::newRow("no template") << "template"
                                     << "Respond to Emails workflow action 'Send mail' requires a selected mail "
                                        "template.";
        QTest::newRow("SMTP account gone") << "account" << "Workflow requires an SMTP account";
        QTest::newRow("no recipient") << "recipient"
                                      << "No recipient could be resolved for this file. Check the address-book "
                                         "lookup and static To field.";
        // Named before anything of it is read or sent: the server announces what it takes.
        QTest::newRow("larger than the server takes")
            << "size"
            << "The file a.txt cannot be sent: with it the mail would be 54.7 MB, and the mail server takes at "
               "most 32.0 MB.";
    }
    void final_errors_park_at_once() {
        QFETCH(QString, problem);
        QFETCH(QString, error);
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            if (problem == QLatin1String("template")) workflow.config["template"]["template_id"] = nullptr;
            if (problem == QLatin1String("account")) workflow.smtp_account_id = scene.account_id + 100;
            if (problem == QLatin1String("recipient")) workflow.config["recipients"]["to"] = "{nobody}";
            workflow.config["actions"]["send_error_report"] = true;
            workflow.config["actions"]["error_report_smtp_account_id"] = scene.account_id;
        });
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
            const QString path = scene.write(name);
            // 40 MB, with nothing written to the disk.
            if (problem == QLatin1String("size")) QVERIFY(QFile::resize(path, 40 * 1024 * 1024));
        }
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.stats["parked_errors"].get<int>(), 2);
        QCOMPARE(py_str(result.stats["delivery_details"][0]["detail"]), error);
        QCOMPARE(scene.names_in(QStringLiteral("error")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(subjects(_server.received()), (QStringList{"Envelorix error report: Invoices",
                                                            "Envelorix error report: Invoices"}));
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(runs.front().summary, QStringLiteral("Sent 0 emails, 2 file errors"));
    }

    // A store that takes no writes, from before the mail goes out or from right after the
    // server has it, for three passes: before, nothing is sent and the run names the store;
    // after, the mail is not sent again. Once the store takes writes, a file not sent goes
    // out; one that may have gone out is parked with a warning instead of sent again.
    void full_store_never_repeats_a_mail_data() {
        QTest::addColumn<bool>("after_send");
        QTest::newRow("before the send") << false;
        QTest::newRow("after the send") << true;
    }
    void full_store_never_repeats_a_mail() {
        QFETCH(bool, after_send);
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        if (after_send) scene.hook = [this] { _fault.set_failing(true); };
        else _fault.set_failing(true);
        const QString error = first_run_error(3, [&] { scene.run(); });
        QCOMPARE(int(_server.received().size()), after_send ? 1 : 0);
        QVERIFY2(reports_refused_record(error, scene.fixture.storage->db_path(), after_send), qPrintable(error));

        _fault.set_failing(false);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(scene.names_in(QString()), QStringList());
        QCOMPARE(scene.names_in(after_send ? QStringLiteral("error") : QStringLiteral("sent")), QStringList{"a.txt"});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), after_send ? 1 : 0);
        QCOMPARE(delivered_names(result, after_send ? QStringLiteral("failed") : QStringLiteral("sent")),
                 QStringList{"a.txt"});
        QVERIFY(!scene.runtime().value("sending_files", Json::object()).contains(
            resolved_path(scene.source + QStringLiteral("/a.txt")).toStdString()));
    }

    // The store refuses the note of the mail once and then takes writes again: nothing is
    // sent, and the note does not reach the store with the end of the run, so the next run
    // mails the file rather than taking it for possibly sent.
    void note_refused_once_is_not_stored_later() {
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        _fault.fail_next_writes(1);
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE(int(_server.received().size()), 0);
        scene.run();
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
    }


    // A move that takes its name through an empty placeholder (a drive that can neither rename
    // without replacing nor make a hard link, a folder that takes no folder of the program's),
    // cut short after the rename as a kill would (every store write after the placeholder
    // fails); then the exporter writes the next file under the old name. The empty mailed file
    // under the placeholder's name is known by its record as the version mailed, not taken for a
    // leftover placeholder for being empty: it stays, and the next file goes out beside it.
    void empty_mailed_file_is_no_placeholder_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("local disk") << "local";
        QTest::newRow("exFAT") << "exFAT";
    }
    void empty_mailed_file_is_no_placeholder() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.make_folder = EACCES;
        answers.rename_noreplace = EINVAL;
        answers.link = EPERM;
        RowDrive on(drive == QLatin1String("local") ? QStringLiteral("seam") : drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        if (on.mounted) on.answers = answers;
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        QVERIFY(QDir().mkpath(source + QStringLiteral("/sent")));
        scene.update([&](Workflow &workflow) { workflow.config["trigger"]["folder_path"] = source; });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), QByteArray());
        scene.at_point = [&](const char *at, const QString &) {
            if (QLatin1String(at) == QLatin1String("placeholder")) _fault.set_failing(true);
        };
        first_run_error(1, [&] { scene.run(); });
        scene.at_point = {};
        QVERIFY(_fault.failing());
        _fault.set_failing(false);
        QVERIFY(QFileInfo::exists(source + QStringLiteral("/sent/a.txt")));
        QVERIFY(!Scene::write_at(path, "the next invoice", 30).isEmpty());
        for (int run = 0; run < 2; ++run) scene.run();
        QCOMPARE(subjects(_server.received()), (QStringList{"File a.txt", "File a.txt"}));
        QDir sent(source + QStringLiteral("/sent"));
        QCOMPARE(sent.entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"a (2).txt", "a.txt"}));
        QCOMPARE(QFileInfo(sent.filePath(QStringLiteral("a.txt"))).size(), qint64(0));
        QCOMPARE(QDir(source).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

private:
    SmtpTestServer _server;
    StoreWriteFault _fault;
};

QTEST_MAIN(SendFolderMemoryTest)

#include "tst_send_folder_memory.moc"
