// Mailbox backup and archive: file names, dates and filters on crafted messages, and whole
// runs through run_workflow against Dovecot with temporary target folders.

#include "envelorix/core/errors.h"
#include "envelorix/engine/backup/files.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/mail/mime_limits.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/backup/backup_test_scene.h"
#include "tests/engine/rule_test_texts.h"
#include "tests/support/mail_test_servers.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <zip.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

QByteArray date_days_ago(double days) {
    return QDateTime::currentDateTime().addSecs(qint64(-days * 86400)).toString(Qt::RFC2822Date).toLatin1();
}

struct ZipEntry {
    QString name;
    int method = -1;
    qint64 mtime = 0;
};

// The entries of a ZIP as libzip reads it; no value when it cannot be opened.
std::optional<std::vector<ZipEntry>> zip_entries(const QString &path) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive) return std::nullopt;
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        entries.push_back({QString::fromUtf8(stat.name), int(stat.comp_method), qint64(stat.mtime)});
    }
    zip_discard(archive);
    return entries;
}

// One file of a ZIP as it was stored.
QByteArray zip_file_bytes(const QString &path, const char *name) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive) return {};
    QByteArray bytes;
    zip_stat_t stat;
    if (zip_stat(archive, name, 0, &stat) == 0) {
        if (zip_file_t *file = zip_fopen(archive, name, 0)) {
            bytes.resize(qsizetype(stat.size));
            if (zip_fread(file, bytes.data(), stat.size) != zip_int64_t(stat.size)) bytes.clear();
            zip_fclose(file);
        }
    }
    zip_discard(archive);
    return bytes;
}

// The warnings naming messages a rule could not be checked against, newest first.
std::vector<EventRecord> rule_events(const BackupScene &scene) {
    std::vector<EventRecord> named;
    for (const EventRecord &event : scene.fixture.storage->list_events(100))
        if (event.event_type == QLatin1String("workflow_rule_not_checked")) named.push_back(event);
    return named;
}

}  // namespace


class BackupArchiveTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // --- Names, dates and filters on crafted messages ------------------------------------

    void message_base_names_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("base");
        QTest::newRow("date, subject, display name, UID")
            << message("Invoice 4711", "Thu, 13 Mar 2025 10:00:00", "\"Support Desk\" <support@example.test>")
            << "512" << "2025-03-13_Invoice_4711_Support_Desk_512";
        QTest::newRow("no date, punctuation subject, address only")
            << message("?!...", QByteArray(), "<ops@example.test>") << "7" << "message_ops_example.test_7";
        QTest::newRow("nothing usable in From or UID") << message("Hi", QByteArray(), "<>") << "" << "Hi_unknown_message";
        QTest::newRow("letters of every script are kept") << message("B\xc3\xbc" "cher", QByteArray(), "x@example.test")
                                                           << "1" << QStringLiteral("B\u00fccher_x_example.test_1");
        QTest::newRow("encoded words stay as written") << message("=?utf-8?q?Gr=C3=BC=C3=9Fe?=") << "2"
                                                       << "utf-8_q_Gr_C3_BC_C3_9Fe_Ann_2";
        QTest::newRow("unreadable date gives no date part") << message("S", "sometime soon") << "3" << "S_Ann_3";
        QTest::newRow("cut to 180 characters") << message(QByteArray(300, 'a')) << "9" << QString(180, QLatin1Char('a'));
    }
    void message_base_names() {
        QFETCH(QByteArray, message);
        QFETCH(QString, uid);
        QFETCH(QString, base);
        QCOMPARE(BackupArchiveService::_backup_message_base_name(message, uid), base);
    }

    void message_dates_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc");  // empty: unreadable
        const QDateTime local(QDate(2025, 3, 13), QTime(10, 0));
        const QString local_utc = local.toUTC().toString(Qt::ISODate);
        QTest::newRow("with zone") << "Thu, 13 Mar 2025 10:00:00 +0100" << "2025-03-13T09:00:00Z";
        QTest::newRow("named zone, no weekday") << "13 Mar 2025 10:00 EST" << "2025-03-13T15:00:00Z";
        QTest::newRow("without zone is local") << "Thu, 13 Mar 2025 10:00:00" << local_utc;
        QTest::newRow("-0000 is local") << "13 Mar 2025 10:00:00 -0000" << local_utc;
        QTest::newRow("two-digit year") << "13 Mar 25 10:00:00 +0000" << "2025-03-13T10:00:00Z";
        QTest::newRow("no such day") << "31 Feb 2025 10:00:00 +0000" << "";
        QTest::newRow("not a date") << "yesterday" << "";
    }
    void message_dates() {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        const auto parsed_date = BackupArchiveService::_parse_message_date(text);
        QCOMPARE(parsed_date ? parsed_date->toUTC().toString(Qt::ISODate) : QString(), utc);
    }

    // The strategies look at when the server received a message ("date": its arrival).
    void strategies_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<bool>("selected");
        const QString cutoff = QStringLiteral(R"({"%1": "%2"})")
                                   .arg(QLatin1String(BackupArchiveService::CUTOFF_KEY),
                                        timestamp_string(QDateTime::currentDateTime().addDays(-2)));
        QTest::newRow("all messages, no date") << R"({"selection_strategy": "all_messages"})" << "{}" << QByteArray()
                                               << true;
        QTest::newRow("unknown strategy selects all") << R"({"selection_strategy": "hourly"})" << "{}"
                                                      << QByteArray() << true;
        QTest::newRow("7 days, 6 days old") << R"({"selection_strategy": " Last_7_Days "})" << "{}"
                                            << date_days_ago(6) << true;
        QTest::newRow("7 days, 8 days old") << R"({"selection_strategy": "last_7_days"})" << "{}"
                                            << date_days_ago(8) << false;
        QTest::newRow("7 days, arrival unknown is kept") << R"({"selection_strategy": "last_7_days"})" << "{}"
                                                         << QByteArray() << true;
        QTest::newRow("30 days, in the future") << R"({"selection_strategy": "last_30_days"})" << "{}"
                                                << date_days_ago(-3) << true;
        QTest::newRow("since last run, never completed") << R"({"selection_strategy": "since_last_run"})" << "{}"
                                                         << date_days_ago(9) << true;
        QTest::newRow("since last run selects by UID, not by date")
            << R"({"selection_strategy": "since_last_run"})" << cutoff << date_days_ago(3) << true;
        QTest::newRow("since last run, newer") << R"({"selection_strategy": "since_last_run"})" << cutoff
                                               << date_days_ago(1) << true;
        QTest::newRow("incremental archive move selects by UID, not by date")
            << R"({"selection_strategy": "all_messages", "local_backup_mode": "Incremental",
                   "operation": "archive_move"})"
            << cutoff << date_days_ago(30) << true;
        QTest::newRow("incremental backup selects by UID, not by date")
            << R"({"selection_strategy": "last_7_days", "local_backup_mode": "incremental"})" << cutoff
            << date_days_ago(30) << true;
    }
    void strategies() {
        QFETCH(QString, backup);
        QFETCH(QString, runtime);
        QFETCH(QByteArray, date);
        QFETCH(bool, selected);
        const std::optional<QDateTime> arrived =
            date.isEmpty() ? std::nullopt
                           : std::optional<QDateTime>(QDateTime::fromString(QString::fromLatin1(date), Qt::RFC2822Date));
        QCOMPARE(BackupArchiveService::_strategy_matches(backup_workflow(backup, runtime), arrived,
                                                         QDateTime::currentDateTime()),
                 selected);
    }

    void rules_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("selected");
        const QByteArray multipart =
            "From: Ann <ann@example.test>\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nsecret\r\n"
            "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "Gr=FC=DFe from the body\r\n--b--\r\n";
        QTest::newRow("sender alternatives, any case") << R"({"sender_regex": "bob@, ANN@example"})"
                                                       << message("S") << true;
        QTest::newRow("sender does not match") << R"({"sender_regex": "bob@"})" << message("S") << false;
        QTest::newRow("every set rule must hold") << R"({"sender_regex": "ann", "subject_regex": "^invoice"})"
                                                  << message("Report") << false;
        QTest::newRow("body from the first text part that is no attachment")
            << R"({"body_regex": "grüße from"})" << multipart << true;
        QTest::newRow("attachment text is not the body") << R"({"body_regex": "secret"})" << multipart << false;
        QTest::newRow("single html part is its own body") << R"({"body_regex": "<b>hi"})"
                                                          << QByteArray("Subject: H\r\nContent-Type: text/html\r\n\r\n<b>hi</b>\r\n")
                                                          << true;
    }
    void rules() {
        QFETCH(QString, backup);
        QFETCH(QByteArray, message);
        QFETCH(bool, selected);
        MailService mail({}, {}, test::reader_options());
        QCOMPARE(plain_service(mail)._message_matches_backup_filters(backup_workflow(backup), message), selected);
    }

    void invalid_rule_raises() {
        MailService mail({}, {}, test::reader_options());
        const Workflow workflow = backup_workflow(QStringLiteral("{\"subject_regex\": \"(unclosed\"}"));
        QVERIFY_THROWS_EXCEPTION(AppError, plain_service(mail)._message_matches_backup_filters(workflow, message("S")));
    }

    // Message files are created exclusively: a taken name gets "_1" after the (cut) base name.
    void colliding_names_get_a_counter() {
        QTemporaryDir folder;
        MailService mail({}, {}, test::reader_options());
        const BackupArchiveService service = plain_service(mail);
        const QByteArray long_subject = message(QByteArray(200, 's'));
        QCOMPARE(QFileInfo(service._save_backup_message(folder.path(), long_subject, "5")).fileName(),
                 QString(180, QLatin1Char('s')) + ".eml");
        const QString second = service._save_backup_message(folder.path(), long_subject, "6");
        QCOMPARE(QFileInfo(second).fileName(), QString(180, QLatin1Char('s')) + "_1.eml");
        QCOMPARE(read_file(second), long_subject);
    }

    void zip_of_an_empty_folder_is_valid() {
        QTemporaryDir folder;
        QDir(folder.path()).mkpath("run/INBOX");
        MailService mail({}, {}, test::reader_options());
        const QString zip_path = folder.filePath("run.zip");
        plain_service(mail)._write_zip(folder.filePath("run"), zip_path, true);
        const auto entries = zip_entries(zip_path);
        QVERIFY(entries);
        QCOMPARE(entries->size(), std::size_t(0));
    }

    // libzip reads the files only when it closes the archive; a failure there raises and
    // leaves no archive behind.
    void failed_zip_close_raises_and_leaves_nothing() {
        QTemporaryDir folder;
        QDir(folder.path()).mkpath("run/INBOX");
        QFile file(folder.filePath("run/INBOX/a.eml"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        MailService mail({}, {}, test::reader_options());
        const QString zip_path = folder.filePath("missing/run.zip");
        QVERIFY_THROWS_EXCEPTION(AppError, plain_service(mail)._write_zip(folder.filePath("run"), zip_path, true));
        QVERIFY(!QFileInfo::exists(zip_path));
        QVERIFY(QFileInfo::exists(file.fileName()));
    }

    // --- Whole runs against Dovecot ------------------------------------------------------

    void no_source_folders_is_idle() {
        Scene scene(_server, R"({"source_paths": [" ", ""]})");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("No source folders selected"));
        QCOMPARE(to_compact_json(result.stats), QStringLiteral(R"({"folders": 0})"));
        QCOMPARE(scene.fixture.storage->count_workflow_runs(scene.workflow_id), 0);
    }

    void missing_settings_fail_the_run_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<bool>("with_account");
        QTest::addColumn<QString>("error");
        QTest::newRow("no account") << R"({})" << false << "Backup & Archive workflow requires an IMAP account";
        QTest::newRow("no target path") << R"({"target_path": " "})" << true << "Local backup target path is required";
        QTest::newRow("no archive folder") << R"({"operation": "archive_move", "archive_target_folder": ""})" << true
                                           << "Archive target folder is required";
    }
    void missing_settings_fail_the_run() {
        QFETCH(QString, backup);
        QFETCH(bool, with_account);
        QFETCH(QString, error);
        Scene scene(_server, backup);
        if (!with_account) scene.update([](Workflow &workflow) { workflow.imap_account_id = 999; });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.detail, error);
    }

    // A full backup saves every message of every folder, newest first, leaves every flag as
    // it was, and a second run the same day gets the time appended to its name.
    void full_backup() {
        Scene scene(_server, R"({"source_paths": ["INBOX", "Projects.2024", "Empty"]})");
        _server.create_folder(scene.user, "Projects.2024");
        _server.create_folder(scene.user, "Empty");
        _server.deliver(scene.user, "INBOX", message("Invoice 4711", "Thu, 13 Mar 2025 10:00:00",
                                                     "\"Support Desk\" <support@example.test>"));
        _server.deliver(scene.user, "INBOX", message("Undated"), true);
        _server.deliver(scene.user, "Projects.2024", message("Plan"));

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        const QString run_folder = scene.target_path(scene.run_name());
        QCOMPARE(files_below(run_folder),
                 (QStringList{"INBOX/2025-03-13_Invoice_4711_Support_Desk_1.eml", "INBOX/Undated_Ann_2.eml",
                              "Projects.2024/Plan_Ann_1.eml"}));
        QCOMPARE(read_file(run_folder + "/INBOX/Undated_Ann_2.eml"), message("Undated"));
        QCOMPARE(to_compact_json(result.stats["delivery_details"][0]["attachments"]),
                 to_compact_json(Json::array({run_folder + "/INBOX"})));
        QStringList statuses;
        for (const Json &entry : result.stats["delivery_details"]) statuses << json_text(entry, "status");
        QCOMPARE(statuses, (QStringList{"saved", "saved", "skipped"}));
        QCOMPARE(result.stats["max_messages_per_run"].get<int>(), 0);
        QCOMPARE(result.detail, "Processed 3 source folders, matched 3 messages, and saved 3 messages. Full local "
                                "backup processed all matching messages. Backup written to " + run_folder + ".");
        // Read with BODY.PEEK[]: nothing became seen, and the seen message stayed seen.
        QCOMPARE(_server.message_files(scene.user, "INBOX").filter(QStringLiteral(":2,S")).size(), 1);
        QVERIFY(_server.message_files(scene.user, "Projects.2024").filter(QStringLiteral("S")).isEmpty());
        QCOMPARE(scene.fixture.storage->list_workflow_runs(1, scene.workflow_id)[0].summary,
                 QStringLiteral("Mailbox backup finished"));

        const WorkflowExecutionResult second = scene.run();
        const QString second_path = QString::fromStdString(second.stats["path"].get<std::string>());
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(run_folder) + "_[0-9]{6}$")
                     .match(second_path)
                     .hasMatch(),
                 qPrintable(second_path));
        QCOMPARE(files_below(run_folder).size(), 3);
    }

    void name_template_placeholders() {
        Scene scene(_server, R"({"archive_name_template": "backup_{customer}_{yyyy}"})");
        scene.run();
        QVERIFY(QFileInfo(scene.target_path("backup__customer__" + QString::number(QDate::currentDate().year())))
                    .isDir());
    }

    // Compressed: the run folder becomes a ZIP of "folder/file" entries, deflated, with the
    // files' times; an empty selection still gives a valid, empty ZIP and a successful run.
    void compressed_backup() {
        Scene scene(_server, R"({"compress": true, "subject_regex": "keep"})");
        _server.deliver(scene.user, "INBOX", message("keep me"));
        _server.deliver(scene.user, "INBOX", message("drop me"));
        const WorkflowExecutionResult result = scene.run();
        const QString zip_path = scene.target_path(scene.run_name() + ".zip");
        QCOMPARE(json_text(result.stats, "archive"), zip_path);
        QVERIFY(!QFileInfo::exists(scene.target_path(scene.run_name())));
        const auto entries = zip_entries(zip_path);
        QVERIFY(entries);
        QCOMPARE(entries->size(), std::size_t(1));
        QCOMPARE(entries->front().name, QStringLiteral("INBOX/keep_me_Ann_1.eml"));
        QCOMPARE(entries->front().method, ZIP_CM_DEFLATE);
        QVERIFY(qAbs(entries->front().mtime - QDateTime::currentSecsSinceEpoch()) < 300);
        QVERIFY(result.detail.endsWith(" Compressed backup created at " + zip_path + "."));

        Scene empty(_server, R"({"compress": true, "subject_regex": "nothing matches this"})");
        _server.deliver(empty.user, "INBOX", message("keep me"));
        const WorkflowExecutionResult nothing = empty.run();
        QCOMPARE(nothing.status, QStringLiteral("success"));
        QCOMPARE(nothing.summary, QStringLiteral("Checked mailbox backup sources, nothing copied"));
        const auto no_entries = zip_entries(empty.target_path(empty.run_name() + ".zip"));
        QVERIFY(no_entries);
        QVERIFY(no_entries->empty());
        QCOMPARE(empty.fixture.storage->count_workflow_runs(empty.workflow_id), 1);
    }

    // A run killed while it removed its run folder after the ZIP was complete left part of the
    // folder beside the archive: the next run removes it, as the run's record names it. A
    // folder that holds anything the archive beside it lacks stays, and so does one that no
    // record names (an earlier version's, or the user's own).
    void leftover_folder_beside_complete_archive_data() {
        QTest::addColumn<QString>("extra");  // besides one message file of the archive
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("removed");
        QTest::newRow("part of the run folder") << QString() << true << true;
        QTest::newRow("part of the run folder, not recorded") << QString() << false << false;
        QTest::newRow("a file the archive lacks") << QStringLiteral("INBOX/notes.txt") << true << false;
        QTest::newRow("a message file that differs") << QStringLiteral("INBOX/one_Ann_1.eml") << true << false;
    }
    void leftover_folder_beside_complete_archive() {
        QFETCH(QString, extra);
        QFETCH(bool, recorded);
        QFETCH(bool, removed);
        Scene scene(_server, R"({"compress": true})");
        _server.deliver(scene.user, "INBOX", message("one"));
        _server.deliver(scene.user, "INBOX", message("two"));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        const QString zip_path = scene.target_path(scene.run_name() + ".zip");
        const QString leftover = scene.target_path(scene.run_name());
        QVERIFY(QDir().mkpath(leftover + "/INBOX"));
        QFile kept(leftover + "/INBOX/two_Ann_2.eml");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write(zip_file_bytes(zip_path, "INBOX/two_Ann_2.eml"));
        kept.close();
        if (!extra.isEmpty()) {
            QFile other(leftover + "/" + extra);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("not in the archive");
        }
        if (recorded) {
            const FileIdentity made = *entry_identity(leftover, EntryKind::Folder);
            scene.update([&](Workflow &workflow) {
                runtime_map(workflow, BACKUP_FILES_KEY)[leftover.toStdString()] =
                    Json{{"role", "packed"}, {"archive", zip_path}, {"kind", "folder"},
                         {"ids", Json::array({Json::array({made.device, made.inode})})}};
            });
        }
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QCOMPARE(QFileInfo::exists(leftover), !removed);
        QCOMPARE(zip_entries(zip_path)->size(), std::size_t(2));
        QVERIFY(scene.stored().config["runtime"].value(BACKUP_FILES_KEY, Json::object()).empty());
    }

    // Replace builds the new backup apart and swaps it in when complete, in place of the
    // output it made before; a run that fails leaves the old backup as it was. What it did not
    // make (a ZIP the user put beside it, names older versions used for their leftovers) stays.
    void replace_existing() {
        Scene scene(_server, R"({"archive_name_template": "nightly", "replace_existing": true})");
        _server.deliver(scene.user, "INBOX", message("one"));
        scene.run();
        QFile stale_zip(scene.target_path("nightly.zip"));
        QVERIFY(stale_zip.open(QIODevice::WriteOnly));
        stale_zip.close();
        _server.deliver(scene.user, "INBOX", message("two"));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QCOMPARE(files_below(scene.target_path("nightly")),
                 (QStringList{"INBOX/one_Ann_1.eml", "INBOX/two_Ann_2.eml"}));
        QCOMPARE(QDir(scene.target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (QStringList{"nightly", "nightly.zip"}));

        // Compressed from now on: the ZIP's name is the user's, so the archive takes a free name
        // beside it, and the folder the backup made before goes.
        for (const char *name : {"nightly.zip.partial", "nightly.zip.partial.Ab12Cd"}) {
            QFile leftover(scene.target_path(name));
            QVERIFY(leftover.open(QIODevice::WriteOnly));
        }
        scene.update([](Workflow &workflow) { workflow.config["backup"]["compress"] = true; });
        const WorkflowExecutionResult compressed = scene.run();
        const QString archive = json_text(compressed.stats, "archive");
        QVERIFY2(QRegularExpression("/nightly_[0-9]{6}\\.zip$").match(archive).hasMatch(), qPrintable(archive));
        QStringList expected = {QFileInfo(archive).fileName(), "nightly.zip", "nightly.zip.partial",
                                "nightly.zip.partial.Ab12Cd"};
        expected.sort();
        QCOMPARE(QDir(scene.target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                 expected);
        QCOMPARE(zip_entries(archive)->size(), std::size_t(2));
        QCOMPARE(QFileInfo(scene.target_path("nightly.zip")).size(), 0);
        _server.deliver(scene.user, "INBOX", message("three"));
        QCOMPARE(json_text(scene.run().stats, "archive"), archive);
        QCOMPARE(zip_entries(archive)->size(), std::size_t(3));

        // A refused login fails the run; the ZIP of the run before stays whole.
        IMAPAccount account = scene.account();
        account.password = QStringLiteral("wrong");
        scene.fixture.storage->save_imap_account(account);
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE(zip_entries(archive)->size(), std::size_t(3));
    }

    // A link under the run folder's name is never removed or written through: the backup takes
    // a free name beside it.
    void replace_leaves_a_linked_run_folder() {
        Scene scene(_server, R"({"archive_name_template": "nightly", "replace_existing": true})");
        QTemporaryDir elsewhere;
        QFile keep(elsewhere.filePath("keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        QVERIFY(QFile::link(elsewhere.path(), scene.target_path("nightly")));
        _server.deliver(scene.user, "INBOX", message("one"));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QVERIFY(QFileInfo(scene.target_path("nightly")).isSymLink());
        QVERIFY(json_text(result.stats, "path").startsWith(scene.target_path("nightly_")));
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    }

    // Incremental: at most the cap, oldest first; the next run goes on above the highest UID
    // the last complete run handled, and a failed run does not move that mark.
    void incremental_backup() {
        Scene scene(_server, R"({"local_backup_mode": "incremental", "max_messages_per_run": 2})");
        const QByteArray hour_ago = date_days_ago(1.0 / 24);
        const QString day = BackupArchiveService::_backup_message_date_prefix(QString::fromLatin1(hour_ago));
        for (const char *subject : {"old1", "old2", "old3"})
            _server.deliver(scene.user, "INBOX", message(subject, hour_ago));
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE(first.summary, QStringLiteral("Mailbox backup finished (run limit reached)"));
        QCOMPARE(files_below(scene.target_path(scene.run_name())),
                 (QStringList{"INBOX/" + day + "_old1_Ann_1.eml", "INBOX/" + day + "_old2_Ann_2.eml"}));
        const Json marks = scene.stored().config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY];
        QCOMPARE(marks["INBOX"]["uid"].get<int>(), 2);

        scene.update([](Workflow &workflow) { workflow.config["backup"]["target_path"] = "/dev/null/not-a-folder"; });
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QVERIFY(scene.stored().config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY] == marks);

        const QString target = scene.target.path();
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
        _server.deliver(scene.user, "INBOX", message("new", date_days_ago(-1.0 / 24)));
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(second.stats["saved_messages"].get<int>(), 2);
        const QStringList saved = files_below(json_text(second.stats, "path"));
        QCOMPARE(saved.filter("_old3_Ann_3.eml").size(), 1);
        QCOMPARE(saved.filter("_new_Ann_4.eml").size(), 1);
        QCOMPARE(second.summary, QStringLiteral("Mailbox backup finished"));
    }

    // A message a filter rule could not be checked against within the engine's budget is
    // neither saved nor passed over: it is named and kept for the next run, which checks it
    // again (here under a rule that can be checked).
    void message_a_rule_could_not_check_is_set_aside() {
        Scene scene(_server, R"({"local_backup_mode": "incremental", "body_regex": "(\\w+\\s?)*$"})");
        _server.deliver(scene.user, "INBOX",
                        message("long", QByteArray(), "Ann <ann@example.test>", UNCHECKABLE_SENTENCE.toUtf8()));
        _server.deliver(scene.user, "INBOX", message("short"));
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE(first.status, QStringLiteral("warning"));
        QCOMPARE(first.stats["saved_messages"].get<int>(), 1);
        QCOMPARE(files_below(json_text(first.stats, "path")), QStringList{"INBOX/short_Ann_2.eml"});
        const std::vector<EventRecord> named = rule_events(scene);
        QCOMPARE(named.size(), std::size_t(1));
        QCOMPARE(named[0].message, QStringLiteral("Mailbox backup: a rule could not be checked against these messages; "
                                                  "the next run checks them again: INBOX UID 1"));
        QVERIFY2(named[0].details.contains(QStringLiteral("The rule '(\\w+\\s?)*$' could not be checked against the body")),
                 qPrintable(named[0].details));

        scene.update([](Workflow &workflow) { workflow.config["backup"]["body_regex"] = "find attached"; });
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE(files_below(json_text(second.stats, "path")), QStringList{"INBOX/long_Ann_1.eml"});
        QVERIFY(!scene.stored().config["runtime"].contains(BackupArchiveService::RULE_TRIES_KEY));
    }

    // A message the rule can never be checked against holds up nothing: each run takes the
    // rest of the folder, mail that arrived since included; the third run that cannot check it
    // decides without the rule (a backup saves it, an archive leaves it in its folder) and
    // names it, and later runs neither check nor name it again.
    void message_a_rule_never_checks_is_decided_at_the_third_run_data() {
        QTest::addColumn<QString>("backup");
        const QString rule = QStringLiteral(R"("body_regex": "(\\w+\\s?)*$")");
        QTest::newRow("incremental backup") << R"({"local_backup_mode": "incremental", )" + rule + "}";
        QTest::newRow("full backup") << "{" + rule + "}";
        QTest::newRow("incremental archive")
            << R"({"operation": "archive_move", "archive_target_folder": "Archive", "local_backup_mode": "incremental", )" +
                   rule + "}";
        QTest::newRow("archive of all messages")
            << R"({"operation": "archive_move", "archive_target_folder": "Archive", )" + rule + "}";
    }
    void message_a_rule_never_checks_is_decided_at_the_third_run() {
        QFETCH(QString, backup);
        Scene scene(_server, backup);
        const bool archive = backup.contains(QStringLiteral("archive_move"));
        const bool full_backup = !archive && !backup.contains(QStringLiteral("incremental"));
        if (archive) _server.create_folder(scene.user, "Archive");
        _server.deliver(scene.user, "INBOX",
                        message("long", QByteArray(), "Ann <ann@example.test>", UNCHECKABLE_SENTENCE.toUtf8()));
        // Messages this run moved or saved.
        const auto taken = [&](const WorkflowExecutionResult &result) {
            if (archive) return qsizetype(result.stats["moved_messages"].get<int>());
            return qsizetype(files_below(json_text(result.stats, "path")).size());
        };
        for (int run = 1; run <= 4; ++run) {
            // Each run's backup in a folder of its own, so its files are told apart.
            const QString target = scene.target_path(QString::number(run));
            QVERIFY(QDir().mkpath(target));
            scene.update([&](Workflow &workflow) { workflow.config["backup"]["target_path"] = target; });
            _server.deliver(scene.user, "INBOX", message("new " + QByteArray::number(run)));
            const WorkflowExecutionResult result = scene.run();
            QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.detail));
            const std::vector<EventRecord> named = rule_events(scene);
            if (run < 3) {
                // Set aside and named; the new mail is taken.
                QCOMPARE(result.status, QStringLiteral("warning"));
                QCOMPARE(taken(result), full_backup ? qsizetype(run) : qsizetype(1));
                QCOMPARE(named.size(), std::size_t(run));
                QVERIFY2(named.front().message.endsWith(QStringLiteral("the next run checks them again: INBOX UID 1")),
                         qPrintable(named.front().message));
            } else if (run == 3) {
                QCOMPARE(result.status, QStringLiteral("warning"));
                QCOMPARE(named.size(), std::size_t(3));
                QCOMPARE(named.front().message,
                         archive ? QStringLiteral("Mailbox backup: a rule could not be checked against these messages in "
                                                  "three runs; they are left in their folder: INBOX UID 1")
                                 : QStringLiteral("Mailbox backup: a rule could not be checked against these messages in "
                                                  "three runs; they are saved with the backup: INBOX UID 1"));
                if (archive) {
                    QCOMPARE(taken(result), qsizetype(1));
                } else {
                    const QStringList files = files_below(json_text(result.stats, "path"));
                    QVERIFY2(files.contains(QStringLiteral("INBOX/long_Ann_1.eml")), qPrintable(files.join(' ')));
                    QCOMPARE(files.size(), full_backup ? qsizetype(4) : qsizetype(2));
                }
            } else {
                // Decided: not named again; a full backup goes on saving it with the rest.
                QCOMPARE(result.status, QStringLiteral("success"));
                QCOMPARE(named.size(), std::size_t(3));
                QCOMPARE(taken(result), full_backup ? qsizetype(5) : qsizetype(1));
            }
        }
        if (archive) {
            QCOMPARE(_server.message_files(scene.user, "Archive").size(), 4);
            QCOMPARE(_server.message_files(scene.user, "INBOX").size(), 1);
        }
    }

    // A message over the reader's limits cannot be read for a body rule: it is set aside and
    // named like a message a rule could not be checked against, and the run goes on. Without a
    // body rule it is saved as it stands, never parsed.
    void message_over_the_reader_limits_is_set_aside() {
        Scene scene(_server, R"({"local_backup_mode": "incremental", "body_regex": "attached"})");
        const QByteArray parts = message("many", {}, "Ann <ann@example.test>", "x")
                                     .replace("\r\n\r\n", "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                                             "boundary=b\r\n\r\n--b\r\n\r\nsee attached\r\n") +
                                 QByteArray("--b\r\n\r\n").repeated(MimeLimits::MAX_PARTS) + "--b--\r\n";
        _server.deliver(scene.user, "INBOX", parts);
        _server.deliver(scene.user, "INBOX", message("short", {}, "Ann <ann@example.test>", "attached"));
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE(first.status, QStringLiteral("warning"));
        QCOMPARE(files_below(json_text(first.stats, "path")), QStringList{"INBOX/short_Ann_2.eml"});
        std::vector<EventRecord> named;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            if (event.event_type == QLatin1String("workflow_rule_not_checked")) named.push_back(event);
        QCOMPARE(named.size(), std::size_t(1));
        QVERIFY2(named[0].message.endsWith(QStringLiteral("INBOX UID 1")), qPrintable(named[0].message));
        QVERIFY2(named[0].details.contains(QStringLiteral("The message could not be read: It holds more than %1 parts")
                                               .arg(MimeLimits::MAX_PARTS)),
                 qPrintable(named[0].details));

        scene.update([](Workflow &workflow) { workflow.config["backup"]["body_regex"] = ""; });
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE(files_below(json_text(second.stats, "path")), QStringList{"INBOX/many_Ann_1.eml"});
    }

    // A source folder the server will not open (gone, after INBOX was saved) is named, and the
    // messages of the others are saved and counted: the run warns instead of failing.
    void a_folder_gone_is_named_and_the_others_are_saved() {
        Scene scene(_server, R"({"source_paths": ["INBOX", "Gone"]})");
        for (const char *subject : {"one", "two", "three"}) _server.deliver(scene.user, "INBOX", message(subject));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("warning"));
        QCOMPARE(result.stats.value("saved_messages", -1), 3);
        QCOMPARE(files_below(scene.target_path(scene.run_name())).size(), 3);
        const WorkflowRun run = scene.fixture.storage->list_workflow_runs(1, scene.workflow_id).front();
        QVERIFY2(run.detail.startsWith(QStringLiteral("Processed 1 source folders, matched 3 messages, and saved 3 "
                                                      "messages.")),
                 qPrintable(run.detail));
        QVERIFY2(run.detail.contains(" Backup written to " + scene.target_path(scene.run_name()) + "."),
                 qPrintable(run.detail));
        QVERIFY2(result.detail.contains(QStringLiteral("Folders that could not be opened: Gone.")), qPrintable(result.detail));
        // The History tells what the run told: the stored detail names the folder too.
        QVERIFY2(run.detail.endsWith(QStringLiteral(" Folders that could not be opened: Gone.")), qPrintable(run.detail));
    }

    // More messages than one UID FETCH asks for: each is saved once with its own bytes, and an
    // incremental run whose cap ends inside a batch is taken up there by the next run.
    void batches_save_every_message_once() {
        const int batch = BackupArchiveService::FETCH_BATCH_MESSAGES;
        const int count = batch * 2 + 3;
        Scene full(_server, R"({})");
        Scene capped(_server, R"({"local_backup_mode": "incremental"})");
        capped.update([&](Workflow &workflow) { workflow.config["backup"]["max_messages_per_run"] = batch + 7; });
        QStringList expected;
        for (int i = 1; i <= count; ++i) {
            const QByteArray subject = "m" + QByteArray::number(i);
            for (const Scene *scene : {&full, &capped})
                _server.deliver(scene->user, "INBOX", message(subject, {}, "Ann <ann@example.test>", "Body " + subject));
            expected << QStringLiteral("INBOX/m%1_Ann_%1.eml").arg(i);
        }
        expected.sort();

        QCOMPARE(full.run().stats["saved_messages"].get<int>(), count);
        QStringList saved = files_below(full.target_path(full.run_name()));
        saved.sort();
        QCOMPARE(saved, expected);
        for (int i = 1; i <= count; ++i) {
            const QByteArray subject = "m" + QByteArray::number(i);
            QCOMPARE(read_file(full.target_path(full.run_name() + QStringLiteral("/INBOX/m%1_Ann_%1.eml").arg(i))),
                     message(subject, {}, "Ann <ann@example.test>", "Body " + subject));
        }

        QStringList incremental;
        for (int run = 0; run < 3; ++run) {
            const WorkflowExecutionResult result = capped.run();
            if (run == 0) QCOMPARE(result.stats["saved_messages"].get<int>(), batch + 7);
            if (result.status == QLatin1String("success")) incremental << files_below(json_text(result.stats, "path"));
        }
        incremental.sort();
        QCOMPARE(incremental, expected);
    }

    // A backup that replaces its output saves every message each time, also when set to
    // incremental: only the new ones would leave the replaced output without the earlier mail.
    void replacing_incremental_backup_keeps_every_message() {
        Scene scene(_server, R"({"local_backup_mode": "incremental", "replace_existing": true,
                                 "archive_name_template": "run", "max_messages_per_run": 2})");
        for (const char *subject : {"one", "two"}) _server.deliver(scene.user, "INBOX", message(subject));
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        _server.deliver(scene.user, "INBOX", message("three"));
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(second.summary, QStringLiteral("Mailbox backup finished"));
        QCOMPARE(files_below(scene.target_path("run")),
                 (QStringList{"INBOX/one_Ann_1.eml", "INBOX/three_Ann_3.eml", "INBOX/two_Ann_2.eml"}));
    }

    // A run stopped part-way keeps the files it wrote, and reports the mark of the last one.
    void stopped_run_reports_the_mark_of_what_it_wrote() {
        Scene scene(_server, R"({"local_backup_mode": "incremental", "archive_name_template": "run"})");
        for (const char *subject : {"one", "two", "three", "four"}) _server.deliver(scene.user, "INBOX", message(subject));
        const QString folder = scene.target_path("run");
        const MailService mail({}, {}, test::reader_options());
        const BackupArchiveService service = plain_service(mail, [&] { return files_below(folder).size() >= 2; });
        Json marks = Json::object();
        const BackupArchiveExecutionResult result = service.run(scene.stored(), scene.account(), &marks);
        QVERIFY(result.interrupted);
        QCOMPARE(files_below(folder), (QStringList{"INBOX/one_Ann_1.eml", "INBOX/two_Ann_2.eml"}));
        QCOMPARE(marks["INBOX"]["uid"].get<int>(), 2);
    }

    // Messages are chosen by when the server received them: a misleading or missing Date
    // header never keeps one out of the backup.
    void selection_by_arrival_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QByteArray>("date");  // the Date header; empty: none
        QTest::addColumn<double>("arrived_days_ago");
        QTest::addColumn<bool>("after_a_run");  // delivered after a complete run
        QTest::addColumn<bool>("saved");
        const QString week = QStringLiteral(R"({"selection_strategy": "last_7_days"})");
        QTest::newRow("7 days: dated a year ago, arrived now") << week << date_days_ago(365) << 0.0 << false << true;
        QTest::newRow("7 days: no Date header, arrived now") << week << QByteArray() << 0.0 << false << true;
        QTest::newRow("7 days: dated now, arrived 8 days ago") << week << date_days_ago(0) << 8.0 << false << false;
        QTest::newRow("since last run: dated before it, arrived after")
            << R"({"selection_strategy": "since_last_run"})" << date_days_ago(3) << 0.0 << true << true;
        QTest::newRow("incremental: dated before the last run")
            << R"({"local_backup_mode": "incremental"})" << date_days_ago(3) << 0.0 << true << true;
        QTest::newRow("incremental: no Date header")
            << R"({"local_backup_mode": "incremental"})" << QByteArray() << 0.0 << true << true;
    }
    void selection_by_arrival() {
        QFETCH(QString, backup);
        QFETCH(QByteArray, date);
        QFETCH(double, arrived_days_ago);
        QFETCH(bool, after_a_run);
        QFETCH(bool, saved);
        Scene scene(_server, backup);
        if (after_a_run) QCOMPARE(scene.run().status, QStringLiteral("idle"));
        _server.deliver(scene.user, "INBOX", message("late", date), false,
                        QDateTime::currentDateTime().addSecs(qint64(-arrived_days_ago * 86400)));
        QCOMPARE(scene.run().stats["saved_messages"].get<int>(), saved ? 1 : 0);
    }

    // "Since the last run" goes by UID: a message another client moved into the folder after
    // the last run is taken by the next one, although it arrived on the server a week ago.
    void message_moved_in_after_the_last_run_data() {
        QTest::addColumn<QString>("backup");
        QTest::newRow("incremental archive move")
            << R"({"operation": "archive_move", "archive_target_folder": "Archive", "local_backup_mode": "incremental"})";
        QTest::newRow("archive move since the last run")
            << R"({"operation": "archive_move", "archive_target_folder": "Archive", "selection_strategy": "since_last_run"})";
        QTest::newRow("local backup since the last run") << R"({"selection_strategy": "since_last_run"})";
        QTest::newRow("incremental local backup") << R"({"local_backup_mode": "incremental"})";
    }
    void message_moved_in_after_the_last_run() {
        QFETCH(QString, backup);
        Scene scene(_server, backup);
        const bool archive = backup.contains(QStringLiteral("archive_move"));
        const char *count_key = archive ? "moved_messages" : "saved_messages";
        _server.create_folder(scene.user, "Archive");
        _server.create_folder(scene.user, "Other");
        _server.deliver(scene.user, "INBOX", message("first"));
        QCOMPARE(scene.run().stats[count_key].get<int>(), 1);

        _server.deliver(scene.user, "Other", message("moved in"), false, QDateTime::currentDateTime().addDays(-7));
        QCOMPARE(_server.run_commands(scene.user, {"SELECT \"Other\"", "UID MOVE 1 \"INBOX\""}), QString());
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(second.stats[count_key].get<int>(), 1);
        if (archive) QCOMPARE(_server.message_files(scene.user, "Archive").size(), 2);
        else QCOMPARE(files_below(json_text(second.stats, "path")), QStringList{"INBOX/moved_in_Ann_2.eml"});
        QCOMPARE(scene.run().stats[count_key].get<int>(), 0);
    }

    // A move that fails leaves its message to the next run: the mark never passes a message
    // that is still in its folder.
    void failed_archive_move_is_taken_up_by_the_next_run() {
        Scene scene(_server, R"({"operation": "archive_move", "archive_target_folder": "Archive",
                                 "local_backup_mode": "incremental"})");
        for (const char *subject : {"one", "two"}) _server.deliver(scene.user, "INBOX", message(subject));
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        _server.create_folder(scene.user, "Archive");
        QCOMPARE(scene.run().stats["moved_messages"].get<int>(), 2);
        QCOMPARE(_server.message_files(scene.user, "INBOX"), QStringList());
    }

    // A folder whose UIDVALIDITY changed was renumbered: the stored UIDs name nothing any more,
    // and the next incremental run goes by arrival since the last complete run.
    void incremental_after_renumbering() {
        Scene scene(_server, R"({"local_backup_mode": "incremental"})");
        for (const char *subject : {"one", "two"})
            _server.deliver(scene.user, "INBOX", message(subject), false, QDateTime::currentDateTime().addSecs(-3600));
        QCOMPARE(scene.run().stats["saved_messages"].get<int>(), 2);
        QCOMPARE(scene.run().stats["saved_messages"].get<int>(), 0);
        scene.update([](Workflow &workflow) {
            Json &mark = workflow.config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY]["INBOX"];
            mark["uidvalidity"] = mark["uidvalidity"].get<quint64>() + 1;
        });
        _server.deliver(scene.user, "INBOX", message("three"), false, QDateTime::currentDateTime().addSecs(60));
        const WorkflowExecutionResult renumbered = scene.run();
        QCOMPARE(renumbered.stats["saved_messages"].get<int>(), 1);
        QCOMPARE(files_below(json_text(renumbered.stats, "path")), QStringList{"INBOX/three_Ann_3.eml"});
        QCOMPARE(scene.run().stats["saved_messages"].get<int>(), 0);
    }

    // The server renumbered the folder (it was made anew, its messages in another order): the
    // archive moves what arrived since the last complete run and the message an earlier run was
    // still to move, found again by its Message-ID; the user's older mail stays where it is, also
    // on the runs after.
    void archive_after_the_folder_was_renumbered() {
        Scene scene(_server, R"({"operation": "archive_move", "archive_target_folder": "Archive",
                                 "selection_strategy": "since_last_run", "source_paths": ["Work"]})");
        const QDateTime now = QDateTime::currentDateTime();
        const auto with_id = [](const QByteArray &subject) {
            return "Message-ID: <" + subject + "@example.test>\r\n" + message(subject);
        };
        const QByteArray kept_a = with_id("kept-a"), kept_b = with_id("kept-b"), late = with_id("late"),
                         fresh = with_id("fresh");
        _server.create_folder(scene.user, "Work");
        _server.deliver(scene.user, "Work", kept_a, false, now.addDays(-10));
        _server.deliver(scene.user, "Work", kept_b, false, now.addDays(-10));
        scene.update([&](Workflow &workflow) {  // as an earlier complete run left it
            workflow.config["runtime"][BackupArchiveService::CUTOFF_KEY] = timestamp_string(now.addDays(-1));
        });
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        // Moved in by another client after that run; its move fails (no archive folder yet).
        _server.deliver(scene.user, "Work", late, false, now.addDays(-3));
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        const auto validity = [&] {
            return scene.stored().config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY]["Work"]["uidvalidity"];
        };
        const Json before = validity();

        QCOMPARE(_server.run_commands(scene.user, {"DELETE \"Work\"", "CREATE \"Work\"", "CREATE \"Archive\""}), QString());
        // Its date after the runs above began, whatever the machine's load made of their start.
        _server.deliver(scene.user, "Work", fresh, false, now.addSecs(60));
        _server.deliver(scene.user, "Work", late, false, now.addDays(-3));
        _server.deliver(scene.user, "Work", kept_b, false, now.addDays(-10));
        _server.deliver(scene.user, "Work", kept_a, false, now.addDays(-10));
        const WorkflowExecutionResult renumbered = scene.run();
        QCOMPARE(renumbered.status, QStringLiteral("success"));
        QVERIFY(validity() != before);
        QCOMPARE(renumbered.stats["moved_messages"].get<int>(), 2);
        QCOMPARE(_server.message_files(scene.user, "Archive").size(), 2);
        QCOMPARE(_server.message_files(scene.user, "Work").size(), 2);
        QCOMPARE(scene.run().stats["moved_messages"].get<int>(), 0);
        QStringList subjects;
        MailService mail({}, {}, test::reader_options());
        for (const QString &uid : mail.search_message_ids(scene.account(), "Work", false, std::nullopt))
            subjects << QString::fromLatin1(mail.peek_message_bytes(scene.account(), uid, "Work")).section("Subject: ", 1).section("\r\n", 0, 0);
        subjects.sort();
        QCOMPARE(subjects, (QStringList{"kept-a", "kept-b"}));
    }

    // Which messages an archive moves, over generated sequences of deliveries, runs that go
    // through, runs whose moves fail and renumberings of the folder, against a model of the rule:
    // a message is moved by the next complete run when it came into the folder since the last
    // run; once the folder was renumbered, only when it arrived since the last complete run or a
    // run already tried to move it. Nothing else moves, nothing moves twice.
    void archive_selection_over_generated_sequences() {
        const quint32 seed = 20251216;
        QRandomGenerator random(seed);
        Scene scene(_server, R"({"operation": "archive_move", "archive_target_folder": "Archive",
                                 "selection_strategy": "since_last_run", "source_paths": ["Work"],
                                 "max_messages_per_run": 1000})");
        _server.create_folder(scene.user, "Work");
        _server.create_folder(scene.user, "Archive");
        struct Model {
            QByteArray subject;
            QDateTime arrived;
            bool fresh;  // arrived when it came into the folder, not long before
            bool due = true;
            bool tried = false;  // a run matched it and could not move it
        };
        std::vector<Model> work;  // in the order they came into the folder
        QStringList archived, steps;
        bool renumbered = false;
        const auto bytes = [](const Model &m) { return "Message-ID: <" + m.subject + "@example.test>\r\n" + message(m.subject); };
        const auto subjects = [&](const QString &folder) {
            QStringList found;
            for (const FetchedMessage &m : MailService({}, {}, test::reader_options()).fetch_messages(scene.account(), 1000, false, folder))
                found << m.subject;
            found.sort();
            return found;
        };
        const auto check = [&](const WorkflowExecutionResult &result, qint64 moved) {
            const QString context = QStringLiteral("seed %1, steps: %2").arg(seed).arg(steps.join(QStringLiteral(", ")));
            QStringList expected_work;
            for (const Model &m : work) expected_work << QString::fromLatin1(m.subject);
            expected_work.sort();
            archived.sort();
            QVERIFY2(result.stats.value("moved_messages", 0) == moved, qPrintable(context + " | " + result.detail));
            QVERIFY2(subjects("Work") == expected_work, qPrintable(context + " | work: " + subjects("Work").join(' ')));
            QVERIFY2(subjects("Archive") == archived, qPrintable(context + " | archive: " + subjects("Archive").join(' ')));
        };
        scene.update([](Workflow &workflow) {  // as an earlier complete run left it
            workflow.config["runtime"][BackupArchiveService::CUTOFF_KEY] =
                timestamp_string(QDateTime::currentDateTime().addDays(-1));
        });
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        for (int step = 0; step < 30; ++step) {
            const int choice = int(random.bounded(100));
            if (choice < 45) {
                Model m{"m" + QByteArray::number(step), QDateTime::currentDateTime(), random.bounded(100) < 60};
                if (!m.fresh) m.arrived = m.arrived.addDays(-10);
                m.due = !renumbered || m.fresh;
                _server.deliver(scene.user, "Work", bytes(m), false, m.arrived);
                work.push_back(m);
                steps << QStringLiteral("deliver %1%2").arg(QString::fromLatin1(m.subject), m.fresh ? "" : " (old)");
            } else if (choice < 85) {
                const bool failing = choice >= 70;
                steps << (failing ? QStringLiteral("run, moves fail") : QStringLiteral("run"));
                if (failing) scene.update([](Workflow &w) { w.config["backup"]["archive_target_folder"] = "Missing"; });
                const WorkflowExecutionResult result = scene.run();
                if (failing) scene.update([](Workflow &w) { w.config["backup"]["archive_target_folder"] = "Archive"; });
                qint64 moved = 0;
                std::vector<Model> left;
                for (Model &m : work) {
                    if (m.due && !failing) {
                        archived << QString::fromLatin1(m.subject);
                        ++moved;
                        continue;
                    }
                    if (m.due) m.tried = true;
                    left.push_back(m);
                }
                work = left;
                renumbered = false;
                check(result, moved);
                if (QTest::currentTestFailed()) return;
            } else {
                steps << QStringLiteral("renumber");
                QCOMPARE(_server.run_commands(scene.user, {"DELETE \"Work\"", "CREATE \"Work\""}), QString());
                std::shuffle(work.begin(), work.end(), random);
                for (Model &m : work) {
                    _server.deliver(scene.user, "Work", bytes(m), false, m.arrived);
                    m.due = m.tried || m.fresh;
                }
                renumbered = true;
            }
        }
    }

    // Folders made by another client under names with letters outside ASCII: a backup from
    // them and an archive move into them work by the typed name and by the listed one.
    void folders_named_in_any_language_data() {
        QTest::addColumn<QString>("name");    // as the workflow names it
        QTest::addColumn<QByteArray>("wire");  // as the server lists it
        const QString german = QStringLiteral("Entw\u00fcrfe");
        const QString russian =
            QStringLiteral("\u041e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043d\u044b\u0435");
        QTest::newRow("German, typed") << german << QByteArray("Entw&APw-rfe");
        QTest::newRow("German, as listed") << QStringLiteral("Entw&APw-rfe") << QByteArray("Entw&APw-rfe");
        QTest::newRow("Russian, typed") << russian << QByteArray("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-");
    }
    void folders_named_in_any_language() {
        QFETCH(QString, name);
        QFETCH(QByteArray, wire);
        Scene scene(_server, R"({})");
        scene.update([&](Workflow &workflow) { workflow.config["backup"]["source_paths"] = Json::array({name}); });
        QCOMPARE(_server.run_commands(scene.user, {"CREATE \"" + wire + '"'}), QString());
        QCOMPARE(_server.append(scene.user, QString::fromLatin1(wire), {message("one"), message("two")}), QString());
        const WorkflowExecutionResult backup = scene.run();
        QCOMPARE(backup.status, QStringLiteral("success"));
        QCOMPARE(files_below(json_text(backup.stats, "path")).size(), 2);

        _server.deliver(scene.user, "INBOX", message("three"));
        scene.update([&](Workflow &workflow) {
            workflow.config["backup"]["operation"] = "archive_move";
            workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
            workflow.config["backup"]["archive_target_folder"] = name;
        });
        const WorkflowExecutionResult archive = scene.run();
        QCOMPARE(archive.status, QStringLiteral("success"));
        QCOMPARE(archive.stats["moved_messages"].get<int>(), 1);
        QCOMPARE(_server.message_files(scene.user, "INBOX"), QStringList());
    }

    // A backup that fails before it saved anything leaves no empty folder behind.
    void failed_backup_leaves_no_empty_folder() {
        Scene scene(_server, R"({"source_paths": ["Gone"]})");
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE(QDir(scene.target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A run stopped before it finished is not the run of its occurrence: the last run time
    // stays, so a scheduled backup is still due.
    void stopped_run_keeps_the_last_run_time() {
        Scene scene(_server, R"({})");
        scene.update([](Workflow &workflow) { workflow.last_run_at = QStringLiteral("2025-01-01 02:00:00"); });
        scene.fixture.engine->request_stop();
        const WorkflowExecutionResult result = scene.run();
        scene.fixture.engine->clear_stop_request();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(scene.stored().last_run_at, QStringLiteral("2025-01-01 02:00:00"));
        QCOMPARE(scene.stored().last_status, QStringLiteral("idle"));
    }

    // The archive folder among the sources is skipped; the cap stops at the two newest of
    // the first folder; moved messages keep their flags.
    void archive_move() {
        Scene scene(_server, R"({"operation": "archive_move", "archive_target_folder": " Archive ",
                                 "source_paths": ["archive", "INBOX", "Other"], "max_messages_per_run": 2})");
        _server.create_folder(scene.user, "Archive");
        _server.create_folder(scene.user, "Other");
        for (const char *subject : {"a1", "a2", "a3"}) _server.deliver(scene.user, "INBOX", message(subject));
        for (const char *subject : {"b1", "b2", "b3"}) _server.deliver(scene.user, "Other", message(subject));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(result.summary, QStringLiteral("Mailbox archive finished (run limit reached)"));
        QCOMPARE(result.detail, QStringLiteral("Matched 2 messages and moved 2 messages into Archive. Max messages per "
                                               "run was 2 and the limit was reached. Skipped 1 source folder because "
                                               "it already matched the archive target."));
        QStringList entries;
        for (const Json &entry : result.stats["delivery_details"])
            entries << json_text(entry, "status") + ":" + json_text(entry, "reference") + ":" + json_text(entry, "detail");
        QCOMPARE(entries, (QStringList{"skipped:archive:Skipped because source already matches archive target Archive.",
                                       "moved:INBOX:Moved 2 matching messages to Archive."}));

        const QStringList archived = _server.message_files(scene.user, "Archive");
        QCOMPARE(archived.size(), 2);
        QVERIFY(archived.filter(QStringLiteral(",S")).isEmpty());
        QCOMPARE(_server.message_files(scene.user, "INBOX").size(), 1);
        QCOMPARE(_server.message_files(scene.user, "Other").size(), 3);
        MailService mail({}, {}, test::reader_options());
        QStringList subjects;
        for (const QString &uid : mail.search_message_ids(scene.account(), "Archive", false, std::nullopt))
            subjects << QString::fromLatin1(mail.peek_message_bytes(scene.account(), uid, "Archive"))
                            .section("Subject: ", 1)
                            .section("\r\n", 0, 0);
        subjects.sort();
        QCOMPARE(subjects, (QStringList{"a2", "a3"}));
    }

    // A message the user flagged \Deleted is neither archived nor expunged by the move of the
    // others.
    void archive_move_spares_mail_flagged_deleted() {
        Scene scene(_server, R"({"operation": "archive_move", "archive_target_folder": "Archive"})");
        _server.create_folder(scene.user, "Archive");
        _server.deliver_flagged(scene.user, "INBOX", message("flagged"), "T");
        _server.deliver(scene.user, "INBOX", message("kept"));
        QCOMPARE(scene.run().stats["moved_messages"].get<int>(), 1);
        const QStringList inbox = _server.message_files(scene.user, "INBOX");
        QCOMPARE(inbox.size(), 1);
        QVERIFY2(inbox.front().endsWith(":2,T"), qPrintable(inbox.front()));
        QCOMPARE(_server.message_files(scene.user, "Archive").size(), 1);
        QCOMPARE(scene.run().stats["moved_messages"].get<int>(), 0);
    }

private:
    using Scene = BackupScene;

    ImapTestServer _server;
};

QTEST_GUILESS_MAIN(BackupArchiveTest)
#include "tst_backup_archive.moc"
