// Mailbox backups against a scripted IMAP server, for what Dovecot will not do: a connection
// lost inside a batch, a batch refused as a whole, messages a search listed and the FETCH
// answer left out, and arrival times told apart from the messages.

#include "tests/support/mail_service_options.h"
#include "tests/engine/backup/backup_test_scene.h"
#include "tests/support/scripted_transport.h"

#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The answer of a scripted server to a FETCH of the message with this UID ("s" + UID).
QByteArray scripted_fetch_answer(int uid) {
    const QByteArray bytes = message("s" + QByteArray::number(uid));
    return "* " + QByteArray::number(uid) + " FETCH (UID " + QByteArray::number(uid) +
           " INTERNALDATE \"14-Dec-2026 10:00:00 +0000\" BODY[] {" + QByteArray::number(bytes.size()) + "}\r\n" +
           bytes + ")\r\n";
}

// A scripted IMAP session up to the first UID FETCH of a backup of INBOX, as user "ann".
std::shared_ptr<ScriptedServer> scripted_backup_session(const QByteArray &search, const QByteArray &found,
                                                        const QByteArray &set) {
    auto server = ScriptedServer::create();
    server->send("* OK ready\r\n")
        .expect("A0001 LOGIN \"ann\" \"secret\"\r\n")
        .send("A0001 OK logged in\r\n")
        .expect("A0002 SELECT \"INBOX\"\r\nA0003 UID SEARCH " + search + "\r\n")
        .send("* OK [UIDVALIDITY 7] ok\r\nA0002 OK [READ-WRITE] selected\r\n")
        .send("* SEARCH " + found + "\r\nA0003 OK done\r\n")
        .expect("A0004 UID FETCH " + set + " (UID INTERNALDATE BODY.PEEK[])\r\n");
    return server;
}

IMAPAccount scripted_account() {
    IMAPAccount account;
    account.name = QStringLiteral("Scripted");
    account.host = QStringLiteral("imap.example.test");
    account.username = QStringLiteral("ann");
    account.password = QStringLiteral("secret");
    return account;
}

struct ScriptedRun {
    BackupArchiveExecutionResult result;
    QStringList files;  // below the run folder
    std::map<QString, QByteArray> saved;  // each file's bytes
    Json marks = Json::object();
};

// One backup of INBOX into a fresh run folder "run" against a scripted server.
ScriptedRun run_scripted_backup(const std::shared_ptr<ScriptedServer> &server, const QString &backup_json) {
    MailServiceOptions options = test::reader_options();
    options.transport_factory = server->factory();
    const MailService mail({}, {}, options);
    QTemporaryDir target;
    Workflow workflow = backup_workflow(backup_json);
    workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
    workflow.config["backup"]["archive_name_template"] = "run";
    workflow.config["backup"]["target_path"] = target.path();
    ScriptedRun run;
    run.result = plain_service(mail).run(workflow, scripted_account(), &run.marks);
    run.files = files_below(QDir(target.path()).filePath("run"));
    for (const QString &file : run.files) run.saved[file] = read_file(QDir(target.path()).filePath("run/" + file));
    return run;
}

// An engine whose IMAP connections go to the scripted server of the moment, with an
// incremental backup of INBOX into a temporary folder ("run" as its run name).
struct ScriptedEngine {
    std::shared_ptr<std::shared_ptr<ScriptedServer>> current = std::make_shared<std::shared_ptr<ScriptedServer>>();
    TempDataDir folder;
    std::shared_ptr<Storage> storage = folder.open_storage();
    std::unique_ptr<TestWorkflowService> engine;
    QTemporaryDir target;
    qint64 id = 0;

    ScriptedEngine() {
        WorkflowServiceOptions options = test::engine_options();
        options.mail.transport_factory = [server = current] { return (*server)->factory()(); };
        engine = std::make_unique<TestWorkflowService>(storage, std::make_shared<LoggingService>(*storage),
                                                       UiLanguageProvider(), std::move(options));
        Workflow workflow;
        workflow.name = QStringLiteral("Mailbox backup");
        workflow.category = CATEGORY_BACKUP_ARCHIVE;
        workflow.imap_account_id = storage->save_imap_account(scripted_account());
        workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
        workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
        workflow.config["backup"]["target_path"] = target.path();
        workflow.config["backup"]["archive_name_template"] = "run";
        workflow.config["backup"]["local_backup_mode"] = "incremental";
        id = storage->save_workflow(workflow);
    }
    WorkflowExecutionResult run() const { return engine->run_workflow(*storage->get_workflow(id)); }
    void configure(const std::function<void(Json &backup)> &change) const {
        Workflow workflow = *storage->get_workflow(id);
        change(workflow.config["backup"]);
        storage->save_workflow(workflow);
    }
    Json mark() const { return storage->get_workflow(id)->config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY]["INBOX"]; }
};

}  // namespace

class BackupArchiveScriptedTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A connection lost in the middle of a batch: the messages written before it count, the
    // mark stays at the last of them, and the next run fetches the rest and nothing twice.
    void connection_lost_inside_a_batch() {
        const ScriptedEngine scene;
        *scene.current = scripted_backup_session("ALL", "1 2 3 4", "1:4");
        (*scene.current)->send(scripted_fetch_answer(1) + scripted_fetch_answer(2)).send(scripted_fetch_answer(3).left(60)).disconnect();
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(to_compact_json(scene.mark()), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 2}}));
        QCOMPARE(files_below(QDir(scene.target.path()).filePath("run")), (QStringList{"INBOX/s1_Ann_1.eml", "INBOX/s2_Ann_2.eml"}));
        QCOMPARE(read_file(QDir(scene.target.path()).filePath("run/INBOX/s2_Ann_2.eml")), message("s2"));

        *scene.current = scripted_backup_session("UID 3:*", "3 4", "3:4");
        (*scene.current)->send(scripted_fetch_answer(3) + scripted_fetch_answer(4) + "A0004 OK fetched\r\n")
            .expect("A0005 LOGOUT\r\n")
            .send("* BYE\r\nA0005 OK bye\r\n");
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(files_below(json_text(second.stats, "path")), (QStringList{"INBOX/s3_Ann_3.eml", "INBOX/s4_Ann_4.eml"}));
        QCOMPARE(scene.mark()["uid"].get<int>(), 4);
    }

    // A batch the server refuses as a whole is asked for message by message; one it still
    // will not give, and that is still in the folder, is named and kept for the next run.
    void refused_batch_is_fetched_message_by_message() {
        auto server = scripted_backup_session("ALL", "1 2 3", "1:3");
        server->send(scripted_fetch_answer(1) + "A0004 NO [SERVERBUG] Some messages could not be read\r\n")
            .expect("A0005 UID FETCH 2 (UID INTERNALDATE BODY.PEEK[])\r\n")
            .send("A0005 NO [SERVERBUG] Message 2 could not be read\r\n")
            .expect("A0006 UID FETCH 3 (UID INTERNALDATE BODY.PEEK[])\r\n")
            .send(scripted_fetch_answer(3) + "A0006 OK fetched\r\n")
            .expect("A0007 UID SEARCH UID 2\r\n")
            .send("* SEARCH 2\r\nA0007 OK done\r\n")
            .expect("A0008 LOGOUT\r\n")
            .send("* BYE\r\nA0008 OK bye\r\n");
        const ScriptedRun run = run_scripted_backup(server, R"({"local_backup_mode": "incremental"})");
        QCOMPARE(server->failures(), QStringList());
        QCOMPARE(run.result.stats["saved_messages"].get<int>(), 2);
        QCOMPARE(run.files, (QStringList{"INBOX/s1_Ann_1.eml", "INBOX/s3_Ann_3.eml"}));
        QCOMPARE(to_compact_json(run.marks["INBOX"]), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 3}, {"retry", {2}}}));
        QCOMPARE(run.result.status, QStringLiteral("warning"));
    }

    // A message the search listed and the FETCH answer left out is not counted as saved: the
    // run warns, and an incremental run keeps it to fetch again unless it left the folder.
    void listed_message_left_out_of_the_answer_data() {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<bool>("still_there");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("mark");  // empty: no mark kept
        QTest::newRow("full backup") << R"({})" << true << "warning" << "";
        QTest::newRow("incremental, still in the folder")
            << R"({"local_backup_mode": "incremental"})" << true << "warning"
            << R"({"uidvalidity": 7, "uid": 3, "retry": [2]})";
        QTest::newRow("incremental, gone from the folder")
            << R"({"local_backup_mode": "incremental"})" << false << "success" << R"({"uidvalidity": 7, "uid": 3})";
    }
    void listed_message_left_out_of_the_answer() {
        QFETCH(QString, backup);
        QFETCH(bool, still_there);
        QFETCH(QString, status);
        QFETCH(QString, mark);
        auto server = scripted_backup_session("ALL", "1 2 3", "1:3");
        server->send(scripted_fetch_answer(1) + scripted_fetch_answer(3) + "A0004 OK fetched\r\n")
            .expect("A0005 UID SEARCH UID 2\r\n")
            .send(QByteArray(still_there ? "* SEARCH 2\r\n" : "* SEARCH\r\n") + "A0005 OK done\r\n")
            .expect("A0006 LOGOUT\r\n")
            .send("* BYE\r\nA0006 OK bye\r\n");
        const ScriptedRun run = run_scripted_backup(server, backup);
        QCOMPARE(server->failures(), QStringList());
        QCOMPARE(run.result.status, status);
        QCOMPARE(run.files, (QStringList{"INBOX/s1_Ann_1.eml", "INBOX/s3_Ann_3.eml"}));
        QCOMPARE(run.result.stats["saved_messages"].get<int>(), 2);
        QCOMPARE(to_compact_json(run.result.stats.value(BackupArchiveService::NOT_DELIVERED_KEY, Json::array())),
                 to_compact_json(still_there ? Json::array({Json{{"folder", "INBOX"}, {"uid", 2}}}) : Json::array()));
        QCOMPARE(run.marks.contains("INBOX") ? to_compact_json(run.marks["INBOX"]) : QString(),
                 mark.isEmpty() ? QString() : to_compact_json(parsed(mark)));
    }

    // A message the server leaves out of the answer, sends as NIL or sends without a byte of
    // it is not saved: it is named in a warning event, the mark keeps it to fetch again, and the
    // next incremental run fetches it together with what arrived since, and nothing twice.
    void left_out_message_is_fetched_by_the_next_run_data() {
        QTest::addColumn<QByteArray>("second");  // the answer line of message 2, if any
        QTest::newRow("left out of the answer") << QByteArray();
        QTest::newRow("sent as NIL") << QByteArray("* 2 FETCH (UID 2 BODY[] NIL)\r\n");
        QTest::newRow("sent empty")
            << QByteArray("* 2 FETCH (UID 2 INTERNALDATE \"14-Dec-2026 10:00:00 +0000\" BODY[] {0}\r\n)\r\n");
    }
    void left_out_message_is_fetched_by_the_next_run() {
        QFETCH(QByteArray, second);
        const ScriptedEngine scene;
        *scene.current = scripted_backup_session("ALL", "1 2 3", "1:3");
        (*scene.current)->send(scripted_fetch_answer(1) + second + scripted_fetch_answer(3) + "A0004 OK fetched\r\n")
            .expect("A0005 UID SEARCH UID 2\r\n")
            .send("* SEARCH 2\r\nA0005 OK done\r\n")
            .expect("A0006 LOGOUT\r\n")
            .send("* BYE\r\nA0006 OK bye\r\n");
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(first.status, QStringLiteral("warning"));
        QCOMPARE(files_below(json_text(first.stats, "path")), (QStringList{"INBOX/s1_Ann_1.eml", "INBOX/s3_Ann_3.eml"}));
        QStringList warnings;
        for (const EventRecord &event : scene.storage->list_events())
            if (event.status == QLatin1String("warning")) warnings << event.message;
        QCOMPARE(warnings, QStringList{"Mailbox backup: the server did not send these listed messages; the next run "
                                       "asks for them again: INBOX UID 2"});
        QCOMPARE(to_compact_json(scene.mark()), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 3}, {"retry", {2}}}));

        *scene.current = scripted_backup_session("UID 2,4:*", "2 4", "2,4");
        (*scene.current)->send(scripted_fetch_answer(2) + scripted_fetch_answer(4) + "A0004 OK fetched\r\n")
            .expect("A0005 LOGOUT\r\n")
            .send("* BYE\r\nA0005 OK bye\r\n");
        const WorkflowExecutionResult second_run = scene.run();
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(second_run.status, QStringLiteral("success"));
        QCOMPARE(files_below(json_text(second_run.stats, "path")), (QStringList{"INBOX/s2_Ann_2.eml", "INBOX/s4_Ann_4.eml"}));
        QCOMPARE(to_compact_json(scene.mark()), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 4}}));
    }

    // A server may put items of its own before the message, literals among them: the message
    // saved is the literal BODY[] names.
    void message_is_the_literal_of_its_item_data() {
        QTest::addColumn<QByteArray>("before");  // items before BODY[]
        QTest::addColumn<QByteArray>("after");   // items after it
        QTest::newRow("a literal item before") << QByteArray("X-SERVER-NOTE {5}\r\nhello ") << QByteArray();
        QTest::newRow("a list with a literal before") << QByteArray("X-LABELS (\"a\" {5}\r\nhello) ") << QByteArray();
        QTest::newRow("a literal item after") << QByteArray() << QByteArray(" X-SERVER-NOTE {5}\r\nhello");
    }
    void message_is_the_literal_of_its_item() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        const QByteArray bytes = message("s1");
        auto server = scripted_backup_session("ALL", "1", "1");
        server->send("* 1 FETCH (UID 1 INTERNALDATE \"14-Dec-2026 10:00:00 +0000\" " + before + "BODY[] {" +
                     QByteArray::number(bytes.size()) + "}\r\n" + bytes + after + ")\r\nA0004 OK fetched\r\n")
            .expect("A0005 LOGOUT\r\n")
            .send("* BYE\r\nA0005 OK bye\r\n");
        const ScriptedRun run = run_scripted_backup(server, R"({})");
        QCOMPARE(server->failures(), QStringList());
        QCOMPARE(run.result.status, QStringLiteral("success"));
        QCOMPARE(run.files, QStringList{"INBOX/s1_Ann_1.eml"});
        QCOMPARE(run.saved.at("INBOX/s1_Ann_1.eml"), bytes);
    }

    // Rule of a failure after answers taken out of order (several UID FETCH commands in flight):
    // the mark covers every message written, those asked for before the last of them and not
    // written are kept to fetch again, and the next run saves each message once.
    void failure_after_answers_out_of_order() {
        const ScriptedEngine scene;
        *scene.current = scripted_backup_session("ALL", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
                                                 "1:8 (UID INTERNALDATE BODY.PEEK[])\r\nA0005 UID FETCH 9:16 (UID "
                                                 "INTERNALDATE BODY.PEEK[])\r\nA0006 UID FETCH 17:20");
        QByteArray second_batch;
        for (int uid = 9; uid <= 16; ++uid) second_batch += scripted_fetch_answer(uid);
        // The second command answered first, then two messages of the first; then the link is cut.
        (*scene.current)->send(second_batch + "A0005 OK fetched\r\n" + scripted_fetch_answer(1) + scripted_fetch_answer(2))
            .disconnect();
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(to_compact_json(scene.mark()),
                 to_compact_json(Json{{"uidvalidity", 7}, {"uid", 16}, {"retry", {3, 4, 5, 6, 7, 8}}}));
        QStringList saved = files_below(QDir(scene.target.path()).filePath("run"));

        *scene.current = scripted_backup_session("UID 3:8,17:*", "3 4 5 6 7 8 17 18 19 20",
                                                 "3:8,17:18 (UID INTERNALDATE BODY.PEEK[])\r\nA0005 UID FETCH 19:20");
        QByteArray rest;
        for (const int uid : {3, 4, 5, 6, 7, 8, 17, 18}) rest += scripted_fetch_answer(uid);
        (*scene.current)->send(rest + "A0004 OK fetched\r\n" + scripted_fetch_answer(19) + scripted_fetch_answer(20) +
                               "A0005 OK fetched\r\n")
            .expect("A0006 LOGOUT\r\n")
            .send("* BYE\r\nA0006 OK bye\r\n");
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(second.status, QStringLiteral("success"));
        saved += files_below(json_text(second.stats, "path"));
        saved.sort();
        QStringList each_once;
        for (int uid = 1; uid <= 20; ++uid) each_once << QStringLiteral("INBOX/s%1_Ann_%1.eml").arg(uid);
        each_once.sort();
        QCOMPARE(saved, each_once);
        QCOMPARE(to_compact_json(scene.mark()), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 20}}));
    }

    // A failed run's stored detail says what kind of run it was and how far it got, whether it
    // failed before it began or part-way.
    void failed_run_says_what_it_was_data() {
        QTest::addColumn<QString>("backup");  // the backup settings
        QTest::addColumn<bool>("part_way");   // two messages saved before the link is cut
        QTest::addColumn<QString>("detail");
        QTest::newRow("incremental, the server away")
            << R"({"local_backup_mode": "incremental"})" << false
            << "Incremental local backup failed before it finished: it processed 0 source folders, matched 0 messages "
               "and saved 0 messages. Max messages per run was 100.";
        QTest::newRow("incremental, part-way")
            << R"({"local_backup_mode": "incremental", "max_messages_per_run": 50})" << true
            << "Incremental local backup failed before it finished: it processed 1 source folder, matched 2 messages "
               "and saved 2 messages. Max messages per run was 50.";
        QTest::newRow("full, the server away")
            << R"({"local_backup_mode": "full"})" << false
            << "Full local backup failed before it finished: it processed 0 source folders, matched 0 messages and "
               "saved 0 messages.";
        QTest::newRow("archive move, the server away")
            << R"({"operation": "archive_move", "archive_target_folder": " Archive "})" << false
            << "Archive move failed before it finished: it matched 0 messages and moved 0 messages into Archive. Max "
               "messages per run was 100.";
    }
    void failed_run_says_what_it_was() {
        QFETCH(QString, backup);
        QFETCH(bool, part_way);
        QFETCH(QString, detail);
        const ScriptedEngine scene;
        const Json settings = parsed(backup);
        scene.configure([&](Json &section) {
            for (const auto &[key, value] : settings.items()) section[key] = value;
        });
        if (part_way) {
            *scene.current = scripted_backup_session("ALL", "1 2 3", "1:3");
            (*scene.current)->send(scripted_fetch_answer(1) + scripted_fetch_answer(2)).disconnect();
        } else {
            *scene.current = ScriptedServer::create();
            (*scene.current)->refuse_connection(QStringLiteral("Connection refused"));
        }
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        const std::vector<WorkflowRun> runs = scene.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs.front().status, QStringLiteral("error"));
        QCOMPARE(runs.front().detail, detail);
        QVERIFY2(runs.front().summary.contains(QStringLiteral("Workflow failed")), qPrintable(runs.front().summary));
    }

    // A number outside what IMAP allows ends the folder's run with an error naming the answer:
    // nothing is saved under another number, and the next run takes the folder up where it was.
    void hostile_numbers_leave_the_folder_to_the_next_run_data() {
        QTest::addColumn<QByteArray>("found");    // the SEARCH answer's UIDs
        QTest::addColumn<QByteArray>("fetched");  // the FETCH answer; empty: no FETCH is sent
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("next_search");  // how the next run searches
        QTest::newRow("UID above 2^64 in the search")
            << QByteArray("1 18446744073709551617") << QByteArray() << "UID 18446744073709551617" << QByteArray("ALL");
        QTest::newRow("negative literal")
            << QByteArray("1 2") << QByteArray("* 1 FETCH (UID 1 BODY[] {-5}\r\nhello)\r\n") << "a literal of -5 bytes"
            << QByteArray("UID 1:*");
        QTest::newRow("message number 0")
            << QByteArray("1 2") << QByteArray("* 0 FETCH (UID 1 BODY[] {5}\r\nhello)\r\n") << "message number 0"
            << QByteArray("UID 1:*");
    }
    void hostile_numbers_leave_the_folder_to_the_next_run() {
        QFETCH(QByteArray, found);
        QFETCH(QByteArray, fetched);
        QFETCH(QString, error);
        QFETCH(QByteArray, next_search);
        const ScriptedEngine scene;
        if (fetched.isEmpty()) {
            *scene.current = ScriptedServer::create();
            (*scene.current)->send("* OK ready\r\n")
                .expect("A0001 LOGIN \"ann\" \"secret\"\r\n").send("A0001 OK logged in\r\n")
                .expect("A0002 SELECT \"INBOX\"\r\nA0003 UID SEARCH ALL\r\n")
                .send("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0002 OK selected\r\n")
                .send("* SEARCH " + found + "\r\nA0003 OK done\r\n")
                .expect("A0004 LOGOUT\r\n").send("* BYE\r\nA0004 OK bye\r\n");
        } else {
            *scene.current = scripted_backup_session("ALL", found, "1:2");
            (*scene.current)->send(fetched);
        }
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(first.status, QStringLiteral("error"));
        QVERIFY2(first.detail.contains(error) && first.detail.contains(QStringLiteral("imap.example.test:")),
                 qPrintable(first.detail));
        QVERIFY(!(*scene.current)->written().contains("UID FETCH 0"));
        QCOMPARE(files_below(QDir(scene.target.path()).filePath("run")), QStringList());

        *scene.current = scripted_backup_session(next_search, "1 2", "1:2");
        (*scene.current)->send(scripted_fetch_answer(1) + scripted_fetch_answer(2) + "A0004 OK fetched\r\n")
            .expect("A0005 LOGOUT\r\n")
            .send("* BYE\r\nA0005 OK bye\r\n");
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE(files_below(json_text(second.stats, "path")), (QStringList{"INBOX/s1_Ann_1.eml", "INBOX/s2_Ann_2.eml"}));
    }

    // The server renumbered the folder since the last run: it is read by arrival since the last
    // complete run, and a message the old mark still had to fetch whose Message-ID was never read
    // cannot be found again; it is named in a warning, also when the run then fails.
    void renumbered_folder_names_what_it_cannot_find_again_data() {
        QTest::addColumn<bool>("connection_lost");
        QTest::newRow("the run goes through") << false;
        QTest::newRow("the connection is lost in the fetch") << true;
    }
    void renumbered_folder_names_what_it_cannot_find_again() {
        QFETCH(bool, connection_lost);
        const ScriptedEngine scene;
        const QDateTime cutoff(QDate(2020, 1, 2), QTime(8, 0));  // before the scripted messages arrived
        Workflow workflow = *scene.storage->get_workflow(scene.id);
        workflow.config["runtime"][BackupArchiveService::CUTOFF_KEY] = timestamp_string(cutoff);
        workflow.config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY]["INBOX"] =
            Json{{"uidvalidity", 6}, {"uid", 5}, {"retry", {4}}};
        scene.storage->save_workflow(workflow);
        const QByteArray since = QLocale::c().toString(cutoff.date().addDays(-1), "d-MMM-yyyy").toLatin1();
        *scene.current = ScriptedServer::create();
        (*scene.current)->send("* OK ready\r\n")
            .expect("A0001 LOGIN \"ann\" \"secret\"\r\n").send("A0001 OK logged in\r\n")
            // The search the old mark asks for goes with the SELECT; the new numbering makes it moot.
            .expect("A0002 SELECT \"INBOX\"\r\nA0003 UID SEARCH UID 4,6:*\r\n")
            .send("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0002 OK selected\r\n* SEARCH 2\r\nA0003 OK done\r\n")
            .expect("A0004 UID SEARCH UID *\r\n").send("* SEARCH 2\r\nA0004 OK done\r\n")
            .expect("A0005 UID SEARCH SINCE " + since + "\r\n").send("* SEARCH 2\r\nA0005 OK done\r\n")
            .expect("A0006 UID FETCH 2 (UID INTERNALDATE BODY.PEEK[])\r\n");
        if (connection_lost) {
            (*scene.current)->send(scripted_fetch_answer(2).left(60)).disconnect();
        } else {
            (*scene.current)->send(scripted_fetch_answer(2) + "A0006 OK fetched\r\n")
                .expect("A0007 LOGOUT\r\n").send("* BYE\r\nA0007 OK bye\r\n");
        }
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE((*scene.current)->failures(), QStringList());
        QCOMPARE(result.status, connection_lost ? QStringLiteral("error") : QStringLiteral("warning"));
        QStringList warnings;
        for (const EventRecord &event : scene.storage->list_events())
            if (event.status == QLatin1String("warning")) warnings << event.event_type + ": " + event.message;
        QCOMPARE(warnings, QStringList{"backup_messages_renumbered: Mailbox backup: the server renumbered the folder; "
                                       "these messages an earlier run was still to fetch cannot be found again and are "
                                       "not selected (UIDs before the renumbering): INBOX UID 4"});
        if (connection_lost) {
            // The new numbering's mark still has the message to fetch, and nothing more.
            QCOMPARE(to_compact_json(scene.mark()), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 2}, {"retry", {2}}}));
            return;
        }
        QCOMPARE(files_below(json_text(result.stats, "path")), QStringList{"INBOX/s2_Ann_2.eml"});
        QCOMPARE(to_compact_json(scene.mark()), to_compact_json(Json{{"uidvalidity", 7}, {"uid", 2}}));
    }

    // A server may tell a message's arrival in an answer line of its own, before the message.
    void arrival_told_apart_from_the_message() {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDate cutoff_day = now.toLocalTime().addSecs(-7 * 86400).date();
        const QByteArray since = QLocale::c().toString(cutoff_day.addDays(-1), "d-MMM-yyyy").toLatin1();
        const auto arrival = [&](int uid, int days_ago) {
            return "* " + QByteArray::number(uid) + " FETCH (UID " + QByteArray::number(uid) + " INTERNALDATE \"" +
                   QLocale::c().toString(now.addDays(-days_ago), "dd-MMM-yyyy hh:mm:ss").toLatin1() + " +0000\")\r\n";
        };
        const auto body_only = [](int uid) {
            QByteArray answer = scripted_fetch_answer(uid);
            const qsizetype start = answer.indexOf(" INTERNALDATE");
            return answer.remove(start, answer.indexOf(" BODY[]") - start);
        };
        auto server = scripted_backup_session("SINCE " + since, "1 2", "1:2");
        server->send(arrival(1, 30) + body_only(1) + arrival(2, 0) + body_only(2) + "A0004 OK fetched\r\n")
            .expect("A0005 LOGOUT\r\n")
            .send("* BYE\r\nA0005 OK bye\r\n");
        const ScriptedRun run = run_scripted_backup(server, R"({"selection_strategy": "last_7_days"})");
        QCOMPARE(server->failures(), QStringList());
        QCOMPARE(run.files, QStringList{"INBOX/s2_Ann_2.eml"});
    }
};

QTEST_GUILESS_MAIN(BackupArchiveScriptedTest)
#include "tst_backup_archive_scripted.moc"
