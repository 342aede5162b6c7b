// Send from folder end to end, what a run remembers: files mailed, failed or being sent,
// retries and parking, the memory cap, and a store or process that fails mid-run; with a real
// SMTP server on loopback and temporary folders.

#include "tests/engine/send_folder_scene.h"

#include <sys/stat.h>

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
        // c.txt was noted while b.txt was with the server; the run ended before mailing it,
        // so the note went with it and the next run mails c.txt as a new file.
        QVERIFY(scene.runtime()["sending_files"].empty());
    }

    // A crash can leave the note of the next file, written while the file before it was with
    // the server. That file went out only after the earlier file's note had left the store:
    // behind a note that still stands it is mailed as new; otherwise it may have gone out.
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

    // Files handled in place stay in the folder for ever; however many there are, the memory
    // cap forgets files that are gone, never one still there.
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

        QCOMPARE(delivered_names(scene.run()), QStringList{"new1.txt"});
        QVERIFY(!scene.runtime()["processed_files"].contains("/gone/old.txt"));
        QCOMPARE(scene.run().stats["sent"].get<int>(), 0);

        // Beyond the cap with every file present, the memory grows instead of forgetting.
        scene.write(QStringLiteral("new2.txt"));
        QCOMPARE(delivered_names(scene.run()), QStringList{"new2.txt"});
        QCOMPARE(scene.runtime()["processed_files"].size(), RUN_MEMORY_LIMIT + 1);
        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.stats["sent"].get<int>(), 0);
        QCOMPARE(again.stats["already_processed"].get<int>(), remembered + 2);
        QCOMPARE(int(_server.received().size()), 2);
    }

    // More files than the cap forgets in one batch: the memory ends at the cap exactly, the
    // oldest entries of gone files forgotten in order, a file still there kept, the new ones in.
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
        auto it = memory.begin();
        QCOMPARE(it.key(), kept_key);
        QCOMPARE((++it).key(), gone(kNew));  // gone 0 .. kNew - 1 forgotten, the oldest first
        QVERIFY(!memory.contains(gone(kNew - 1)));
        int new_entries = 0;
        for (auto entry = memory.begin(); entry != memory.end(); ++entry)
            new_entries += QFileInfo(QString::fromStdString(entry.key())).fileName().startsWith(QLatin1Char('n'));
        QCOMPARE(new_entries, kNew);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 0);
    }

    // A file mailed but not moved (a crash or a failing move in between) is moved by the next
    // run without being mailed again; the copy the first run made is not made twice.
    void move_left_undone_is_finished_without_mailing() {
        Scene scene(_server, Json{{"filters", {{"filename_pattern", "*.txt"}}}});
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["copy_file_to"] = copies; });
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("sent"), "a file where the success folder belongs");

        WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(delivered_names(result, QStringLiteral("failed")), QStringList{"a.txt"});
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

    // SIGKILL in the middle of a run of 200 files, then a fresh process finishes the job.
    void crash_mid_run_loses_nothing() {
        Scene scene(_server, Json{{"actions", {{"max_emails_per_run", 1000}}}});
        QStringList names;
        for (int i = 0; i < 200; ++i) {
            names << QStringLiteral("file%1.txt").arg(i, 3, 10, QLatin1Char('0'));
            scene.write(names.last(), "payload " + names.last().toLatin1());
        }
        const auto start_child = [&](QProcess &child) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ENVELORIX_SEND_FOLDER_CHILD"), scene.fixture.folder.path());
            environment.insert(QStringLiteral("ENVELORIX_SEND_FOLDER_WORKFLOW"), QString::number(scene.workflow_id));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {});
            return child.waitForStarted(10000);
        };

        QProcess first;
        QVERIFY(start_child(first));
        QDeadlineTimer deadline(60000);
        while (_server.received().size() < 60 && !deadline.hasExpired() && first.state() == QProcess::Running)
            QThread::msleep(5);
        QVERIFY2(first.state() == QProcess::Running, "the run ended before it could be interrupted");
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(10000));

        QProcess second;
        QVERIFY(start_child(second));
        QVERIFY(second.waitForFinished(120000));
        QCOMPARE(second.exitCode(), 0);

        // A file killed between the record that it is about to go out and the record that it
        // went out may or may not have reached the server: it is parked in the error folder
        // with a warning instead of mailed again. One such file or one duplicate per kill.
        const QStringList parked = scene.names_in(QStringLiteral("error"));
        QVERIFY(parked.size() <= 1);
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), int(parked.size()));
        std::map<QString, int> mailed;
        for (const ReceivedMail &mail : _server.received()) ++mailed[top_header(mail.data, "Subject").mid(5)];
        int twice = 0;
        for (const QString &name : names) {
            QVERIFY2(mailed[name] >= (parked.contains(name) ? 0 : 1), qPrintable(name));
            QVERIFY2(mailed[name] <= (parked.contains(name) ? 1 : 2), qPrintable(name));
            twice += mailed[name] == 2;
        }
        QVERIFY(twice + parked.size() <= 1);
        QStringList everywhere = scene.names_in(QString()) + scene.names_in(QStringLiteral("sent")) +
                                 scene.names_in(QStringLiteral("error"));
        everywhere.sort();
        QCOMPARE(everywhere, names);
        // Nothing stays behind: a file killed between being remembered and being moved is
        // moved by the second run.
        QCOMPARE(scene.names_in(QString()), QStringList());
    }

private:
    SmtpTestServer _server;
    StoreWriteFault _fault;
};

namespace {

// The child of the crash test: one run of the stored workflow in the given data folder.
int run_child(const QString &data_folder, qint64 workflow_id) {
    set_data_dir_override(data_folder);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::from_key_file(cipher_key_path()));
    auto logger = std::make_shared<LoggingService>(*storage);
    WorkflowService engine(storage, logger);
    const auto workflow = storage->get_workflow(workflow_id);
    if (!workflow) return 2;
    const WorkflowExecutionResult result = engine.run_workflow(*workflow);
    return result.status == QLatin1String("error") ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString child_folder = qEnvironmentVariable("ENVELORIX_SEND_FOLDER_CHILD");
    if (!child_folder.isEmpty())
        return run_child(child_folder, qEnvironmentVariable("ENVELORIX_SEND_FOLDER_WORKFLOW").toLongLong());
    SendFolderMemoryTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_send_folder_memory.moc"
