// Scheduled rows, responder answers, watched files, kept error reports and the failure report
// of a failed run, their run killed with SIGKILL while the server holds back its answer to the
// greeting, the envelope or DATA, while the message's content streams, and once its end marker
// went over, on a server taking commands one by one and on one offering PIPELINING. An item is
// possibly sent only once its note was written right before the end marker: killed before
// that, it goes out once after the restart. A killed run's mails are in the history once the
// program starts again. Runs are child processes of this program; the servers are the real
// ones on loopback.

#include "envelorix/core/config_values.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/engine/send_folder/record.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/engine/send_folder/send_folder_kills.h"

#include <random>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The item a mail or an event is for: the local part of the first address of example.test
// it names ("r3" for a row mailed to r3@example.test, "p2" for the message p2 wrote).
QString item_of(const QString &text) {
    static const QRegularExpression address(QStringLiteral("([A-Za-z0-9]+)@example\\.test"));
    return address.match(text).captured(1).toLower();
}

// The warnings that name an item as possibly sent, of every runner.
bool names_possibly_sent(const EventRecord &event) {
    return event.event_type == QLatin1String("workflow_row_possibly_sent") ||
           event.event_type == QLatin1String("workflow_message_possibly_answered") ||
           event.event_type == QLatin1String("workflow_file_possibly_sent") ||
           event.message.contains(QLatin1String("may already have gone out"));
}

// One workflow of a runner and its items, in a data folder a child can run.
struct KillScene {
    std::unique_ptr<EngineFixture> fixture;  // schedule and report
    std::unique_ptr<RespondScene> respond;
    std::unique_ptr<Scene> folder;  // send from folder
    qint64 workflow_id = 0;
    QString task;  // "kept" for the report
    bool failure_report = false;  // the run fails; its incident's report is the item
    QStringList items;

    // Whether the items were all dealt with: a scheduled occurrence closed (a later run
    // opens the next one and mails every row again). A response is never done.
    bool occurrence_closed() const {
        if (!fixture || task == QLatin1String("kept") || failure_report) return false;
        const auto workflow = storage().get_workflow(workflow_id);
        return workflow && !open_schedule_occurrence(workflow->config);
    }

    QString data_folder() const {
        return fixture ? fixture->folder.path() : respond ? respond->folder.path() : folder->fixture.folder.path();
    }
    Storage &storage() const {
        return fixture ? *fixture->storage : respond ? *respond->storage : *folder->fixture.storage;
    }
    ChildRun run(int kill_at) const { return run_child(data_folder(), workflow_id, kill_at, task); }
    // The items a warning named as possibly sent.
    std::map<QString, int> warned() const {
        std::map<QString, int> named;
        for (const EventRecord &event : storage().list_events(1000))
            if (names_possibly_sent(event))
                ++named[event.event_type == QLatin1String("workflow_error_report") ? QStringLiteral("report")
                        : event.event_type == QLatin1String("workflow_file_possibly_sent")
                            ? QFileInfo(event.reference).completeBaseName()
                            : item_of(event.reference)];
        return named;
    }
    // Every SMTP account of the scene, now for the listener of the same security that offers
    // PIPELINING.
    void use_pipelining(const SmtpTestServer &server) const {
        for (SMTPAccount account : storage().list_smtp_accounts()) {
            const bool tls = account.port == server.port(QStringLiteral("starttls"));
            const SMTPAccount pipelining = server.account(tls ? QStringLiteral("pipelining_starttls")
                                                              : QStringLiteral("pipelining"));
            account.port = pipelining.port;
            storage().save_smtp_account(account);
        }
    }
};

// Content large enough that a mail with it goes over in several writes.
QByteArray large_content() {
    QByteArray block(5 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = char((qint64(i) * 7919) % 251);
    return block;
}

KillScene schedule_scene(SmtpTestServer &server, int rows, bool large = false) {
    KillScene scene;
    scene.fixture = std::make_unique<EngineFixture>();
    Storage &storage = *scene.fixture->storage;
    const qint64 account_id = storage.save_smtp_account(server.account(QStringLiteral("plain")));
    MailTemplate letter;
    letter.name = QStringLiteral("Letter");
    letter.is_default_language = true;
    letter.subject_template = QStringLiteral("Letter {ref}");
    letter.plain_text_template = QStringLiteral("For {email}");
    const qint64 template_id = storage.save_mail_template(letter);
    Json entries = Json::array();
    for (int row = 0; row < rows; ++row) {
        scene.items << QStringLiteral("r%1").arg(row);
        entries.push_back({{"ref", scene.items.back().toStdString()},
                           {"email", (scene.items.back() + QStringLiteral("@example.test")).toStdString()}});
    }
    AddressBook book;
    book.name = QStringLiteral("Customers");
    book.columns_json = QStringLiteral(R"(["ref", "email"])");
    book.entries_json = to_compact_json(entries);
    const qint64 book_id = storage.save_address_book(book);
    Workflow workflow;
    workflow.name = QStringLiteral("Monthly letter");
    workflow.category = CATEGORY_SCHEDULE;
    workflow.smtp_account_id = account_id;
    workflow.config = default_workflow_config(CATEGORY_SCHEDULE);
    workflow.config["recipients"]["mode"] = "address_book";
    workflow.config["recipients"]["to"] = "";
    workflow.config["recipients"]["address_book_id"] = book_id;
    workflow.config["template"]["template_id"] = template_id;
    workflow.config["template"]["language_mode"] = "";
    workflow.config["template"]["body_format"] = "text_only";
    workflow.config["actions"]["send_delay_ms"] = 0;
    workflow.config["actions"]["max_emails_per_run"] = 1000;
    workflow.config["schedule"] = {{"schedule_type", "monthly"}, {"day_of_month", 1}, {"time_of_day", "00:00"}};
    if (large)
        workflow.config["attachments"]["fixed_files"] =
            Scene::write_at(scene.fixture->folder.path() + QStringLiteral("/large.bin"), large_content()).toStdString();
    scene.workflow_id = storage.save_workflow(workflow);
    return scene;
}

// A watched folder with one large file, mailed to s0@example.test.
KillScene folder_scene(SmtpTestServer &server) {
    KillScene scene;
    scene.folder = std::make_unique<Scene>(
        server, Json{{"recipients", {{"to", "{basename}@example.test"}}}, {"actions", {{"max_emails_per_run", 1000}}}});
    scene.items << QStringLiteral("s0");
    scene.folder->write(QStringLiteral("s0.bin"), large_content());
    scene.workflow_id = scene.folder->workflow_id;
    return scene;
}

KillScene respond_scene(SmtpTestServer &smtp, ImapTestServer &imap, int messages) {
    KillScene scene;
    scene.respond = std::make_unique<RespondScene>(
        smtp, imap, parsed(QStringLiteral(R"({"mailbox": {"unread_only": true}, "actions": {"action_mode": "reply"}})")));
    for (int message = 0; message < messages; ++message) {
        scene.items << QStringLiteral("p%1").arg(message);
        imap.deliver(scene.respond->user, QStringLiteral("INBOX"),
                     incoming_mail(scene.items.back() + QStringLiteral("@example.test"),
                                   QStringLiteral("Question %1").arg(message), QStringLiteral("Hello"),
                                   QStringLiteral("<q%1@example.test>").arg(message)));
    }
    scene.workflow_id = *scene.respond->workflow.id;
    return scene;
}

// A watched folder with one small file per item, each mailed to its name at example.test.
KillScene files_scene(SmtpTestServer &server, int files) {
    KillScene scene;
    scene.folder = std::make_unique<Scene>(
        server, Json{{"recipients", {{"to", "{basename}@example.test"}}}, {"actions", {{"max_emails_per_run", 1000}}}});
    for (int file = 0; file < files; ++file) {
        scene.items << QStringLiteral("s%1").arg(file);
        scene.folder->write(scene.items.back() + QStringLiteral(".txt"), "content");
    }
    scene.workflow_id = scene.folder->workflow_id;
    return scene;
}

// A report the server could not take at a failure, kept to go out at the next pass.
KillScene report_scene(SmtpTestServer &server) {
    KillScene scene;
    scene.fixture = std::make_unique<EngineFixture>();
    scene.task = QStringLiteral("kept");
    scene.items << QStringLiteral("report");
    SMTPAccount account = server.account(QStringLiteral("plain"));
    account.is_default = true;
    scene.fixture->storage->save_smtp_account(account);
    Workflow workflow = scene.fixture->stored_workflow(
        QStringLiteral("Files"), CATEGORY_SEND_FOLDER,
        Json{{"actions", {{"send_error_report", true}, {"error_report_to", "boss@example.test"}}}});
    runtime_map(workflow, "failed_files")[resolved_path(QStringLiteral("/in/a.pdf")).toStdString()] =
        Json{{"fingerprint", "f"}, {"attempts", 3}, {"error_report_sent", false}};
    scene.fixture->engine->request_stop();  // a report begun at a stop is kept for the next pass
    send_error_report_once(scene.fixture->engine->reports(), workflow, QStringLiteral("/in/a.pdf"), QStringLiteral("no"), 3);
    scene.fixture->engine->clear_stop_request();
    scene.fixture->storage->save_workflow(workflow);
    scene.workflow_id = *workflow.id;
    return scene;
}

// A run that fails each time with the same error before it mails anything: its incident's
// failure report goes out at the first failure, and at a later one only if it never began.
KillScene failure_scene(SmtpTestServer &server) {
    KillScene scene;
    scene.fixture = std::make_unique<EngineFixture>();
    scene.failure_report = true;
    scene.items << QStringLiteral("report");
    SMTPAccount account = server.account(QStringLiteral("plain"));
    account.is_default = true;
    const qint64 account_id = scene.fixture->storage->save_smtp_account(account);
    Workflow workflow = scene.fixture->stored_workflow(
        QStringLiteral("Files"), CATEGORY_SEND_FOLDER,
        Json{{"trigger", {{"folder_path", (scene.fixture->folder.path() + QStringLiteral("/missing")).toStdString()}}},
             {"actions",
              {{"send_error_report", true}, {"error_report_to", "boss@example.test"}, {"send_summary_report", false}}}});
    workflow.smtp_account_id = account_id;
    scene.fixture->storage->save_workflow(workflow);
    scene.workflow_id = *workflow.id;
    return scene;
}

}  // namespace

class SendNoteKillsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The children trust the test CA the conventional way.
        qputenv("SSL_CERT_FILE", QFile::encodeName(TestCertificates::get().ca));
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
    void init() { _smtp.clear(); }

    // Killed while the server holds back its answer at a step of the one item's mail, or while
    // the mail's content streams: the server keeps nothing of a message whose end marker never
    // came, so the item is not possibly sent and goes out once after the restart, without a
    // warning. Killed once its note was written right before the end marker, or once the
    // marker went over, it is named once and never sent again. With PIPELINING the sender,
    // the recipients and DATA go over together and their answers are held together.
    void a_mail_held_back_goes_out_once_data() {
        QTest::addColumn<QString>("runner");
        QTest::addColumn<QString>("listener");
        QTest::addColumn<QByteArray>("held");
        for (const char *runner : {"schedule", "schedule, large", "respond", "send folder, large", "report", "failure report"}) {
            for (const char *listener : {"plain", "pipelining"}) {
                for (const char *held : {"awaiting reply to greeting", "awaiting reply to MAIL", "awaiting reply to RCPT",
                                         "awaiting reply to DATA", "after message content", "note",
                                         "awaiting reply to message"}) {
                    const bool grouped = QByteArray(held) == "awaiting reply to RCPT" || QByteArray(held) == "awaiting reply to DATA";
                    if (QLatin1String(listener) == QLatin1String("pipelining") && grouped) continue;
                    const QString name = QStringLiteral("%1, %2, %3").arg(QLatin1String(runner), QLatin1String(listener),
                                                                          QLatin1String(held));
                    QTest::newRow(qPrintable(name)) << QString::fromLatin1(runner) << QString::fromLatin1(listener)
                                                    << QByteArray(held);
                }
            }
        }
    }
    void a_mail_held_back_goes_out_once() {
        QFETCH(QString, runner);
        QFETCH(QString, listener);
        QFETCH(QByteArray, held);
        const auto make = [&] {
            KillScene scene = runner == QLatin1String("schedule")          ? schedule_scene(_smtp, 1)
                              : runner == QLatin1String("schedule, large") ? schedule_scene(_smtp, 1, true)
                              : runner == QLatin1String("respond")         ? respond_scene(_smtp, _imap, 1)
                              : runner == QLatin1String("send folder, large") ? folder_scene(_smtp)
                              : runner == QLatin1String("failure report")  ? failure_scene(_smtp)
                                                                           : report_scene(_smtp);
            if (listener == QLatin1String("pipelining")) scene.use_pipelining(_smtp);
            return scene;
        };
        // A run left alone shows where the step falls.
        const ChildRun whole = make().run(0);
        QCOMPARE(int(_smtp.received().size()), 1);
        _smtp.clear();
        const qsizetype mail = whole.points.indexOf("before MAIL");
        QVERIFY(mail > 0);
        qsizetype at = -1;
        if (held == "awaiting reply to greeting") {
            at = whole.points.lastIndexOf(held, mail);
        } else if (held == "note") {
            // Right after the last store write before the end marker goes over.
            for (qsizetype index = mail; index < whole.points.size() && at < 0; ++index)
                if (whole.points[index].startsWith("before message ") && whole.points[index] != "before message content")
                    at = index - 1;
            QVERIFY(at > 0);
            QCOMPARE(whole.points[at], QByteArray("after store"));
        } else {
            at = whole.points.indexOf(held, mail);
        }
        QVERIFY2(at >= 0, held.constData());
        if (runner.endsWith(QLatin1String("large")) && held == "after message content")
            QVERIFY2(whole.points.indexOf("after message content", at + 1) > at, "the content went over in one write");

        const KillScene scene = make();
        QVERIFY(scene.run(int(at) + 1).killed);
        // One run after the restart: the scheduled occurrence it closes would open again at
        // the next, and mail its row anew.
        scene.run(0);
        const bool noted = held == "note" || held == "awaiting reply to message";
        const bool gone = held == "awaiting reply to message";
        // A server may still be reading a large message whose end went over when the program
        // was killed; it takes it all the same.
        QTRY_COMPARE_WITH_TIMEOUT(int(_smtp.received().size()), noted && !gone ? 0 : 1, 60000);
        const std::map<QString, int> named = noted ? std::map<QString, int>{{scene.items.front(), 1}} : std::map<QString, int>{};
        QVERIFY(scene.warned() == named);
        if (!scene.failure_report) return;
        // The failed run is in the history, its incident's report status ends as one of the
        // three with its reason, whether the report was cut or not.
        const std::vector<WorkflowRun> runs = scene.storage().list_workflow_runs();
        QCOMPARE(int(runs.size()), 1);
        QCOMPARE(runs.front().status, QStringLiteral("error"));
        const std::vector<ErrorIncident> incidents = scene.storage().list_error_incidents();
        QCOMPARE(int(incidents.size()), 1);
        QCOMPARE(incidents.front().error_report_status, noted ? QStringLiteral("failed") : QStringLiteral("sent"));
        QVERIFY2(incidents.front().error_report_detail.contains(
                     noted ? QStringLiteral("may already have gone out") : QStringLiteral("Sent workflow error report to")),
                 qPrintable(incidents.front().error_report_detail));
    }

    // Items wait for a run; each run may be killed at any store write, any step of the SMTP
    // and IMAP exchanges and any wait for an answer. A model says what must hold: no item goes
    // out twice, an item named as possibly sent is one whose note was written before its end
    // marker at a kill, and every other item goes out once. Also on a server offering PIPELINING.
    void kills_mail_each_item_once_data() {
        QTest::addColumn<QString>("runner");
        QTest::addColumn<bool>("pipelining");
        QTest::newRow("schedule") << "schedule" << false;
        QTest::newRow("respond") << "respond" << false;
        QTest::newRow("schedule, pipelined") << "schedule" << true;
        QTest::newRow("respond, pipelined") << "respond" << true;
    }
    void kills_mail_each_item_once() {
        QFETCH(QString, runner);
        QFETCH(bool, pipelining);
        const unsigned seed = sequence_seed((runner == QLatin1String("schedule") ? 6016 : 7027) + (pipelining ? 1 : 0));
        std::mt19937 random(seed);
        constexpr int ITEMS = 4;
        const auto make = [&] {
            KillScene scene =
                runner == QLatin1String("schedule") ? schedule_scene(_smtp, ITEMS) : respond_scene(_smtp, _imap, ITEMS);
            if (pipelining) scene.use_pipelining(_smtp);
            return scene;
        };
        const int points = int(make().run(0).points.size());
        // A scheduled occurrence closes after a run that is not killed, often within a few
        // runs: rounds go on past the fourteenth until more than 30 runs were killed.
        int kills = 0;
        for (int round = 0; round < 40 && (round < 14 || kills <= 30); ++round) {
            _smtp.clear();
            const KillScene scene = make();
            std::set<QString> in_flight_at_a_kill;
            const auto mailed = [&] {
                std::map<QString, int> count;
                for (const ReceivedMail &mail : _smtp.received()) ++count[item_of(mail.rcpt_tos.value(0))];
                return count;
            };
            const auto check = [&](int step) {
                const QString where = QStringLiteral("seed %1, round %2, step %3: ").arg(seed).arg(round).arg(step);
                for (const auto &[item, count] : mailed())
                    QVERIFY2(count <= 1, qPrintable(where + item + QStringLiteral(" went out twice")));
                for (const auto &[item, count] : scene.warned())
                    QVERIFY2(in_flight_at_a_kill.count(item),
                             qPrintable(where + item + QStringLiteral(" named possibly sent, but its note before "
                                                                      "its end was not written at a kill")));
            };
            bool opened = false, closed = false;
            for (int step = 0; step < 12 && !closed; ++step) {
                // Drawn over about the points of a run for the items still waiting.
                const std::map<QString, int> sent = mailed(), warned = scene.warned();
                int waiting = 0;
                for (const QString &item : scene.items) waiting += !sent.count(item) && !warned.count(item);
                const int range = std::max(12, points * (waiting + 1) / (ITEMS + 1));
                const int kill_at = random() % 6 == 0 ? 0 : 1 + int(random() % range);
                const ChildRun run = scene.run(kill_at);
                if (run.killed) {
                    ++kills;
                    in_flight_at_a_kill.insert(run.in_flight());
                }
                check(step);
                if (QTest::currentTestFailed()) return;
                // A killed run may not have opened the occurrence yet.
                const bool open = !scene.occurrence_closed();
                closed = !open && (opened || !run.killed || !_smtp.received().empty() || !scene.warned().empty());
                opened = opened || open;
            }
            if (!closed) scene.run(0);
            check(-1);
            if (QTest::currentTestFailed()) return;
            const std::map<QString, int> sent = mailed(), warned = scene.warned();
            for (const QString &item : scene.items)
                QVERIFY2(sent.count(item) || warned.count(item),
                         qPrintable(QStringLiteral("seed %1, round %2: %3 was never mailed").arg(seed).arg(round).arg(item)));
        }
        qInfo("%d runs killed", kills);
        QVERIFY2(kills > 30, "runs were killed");
    }

    // A run killed part-way, at each point of its run in turn: at the next start it is recorded
    // from what it noted, marked as cut short, with the delivery entry of every mail it sent,
    // and the run after the restart records only its own mails. Every mail the server has is
    // in the history once (the one in flight at the kill aside: it is named possibly sent, as
    // the runners name it), and the counts of the runs count each mail once.
    void a_cut_run_is_in_the_history_data() {
        QTest::addColumn<QString>("runner");
        QTest::addColumn<int>("stride");  // killed at every how many points
        QTest::newRow("schedule") << "schedule" << 1;
        QTest::newRow("send folder") << "send folder" << 1;
        QTest::newRow("respond") << "respond" << 3;
    }
    void a_cut_run_is_in_the_history() {
        QFETCH(QString, runner);
        QFETCH(int, stride);
        constexpr int ITEMS = 3;
        const auto make = [&] {
            return runner == QLatin1String("schedule") ? schedule_scene(_smtp, ITEMS)
                   : runner == QLatin1String("respond") ? respond_scene(_smtp, _imap, ITEMS)
                                                        : files_scene(_smtp, ITEMS);
        };
        const int points = int(make().run(0).points.size());
        int cut_runs = 0;
        for (int kill_at = 1; kill_at <= points; kill_at += stride) {
            _smtp.clear();
            const KillScene scene = make();
            const ChildRun killed = scene.run(kill_at);
            const QString where = QStringLiteral("killed at point %1 of %2 (%3): ")
                                      .arg(kill_at)
                                      .arg(points)
                                      .arg(QString::fromLatin1(killed.points.value(kill_at - 1)));
            // What the killed run mailed, or had with the server at its kill; whether it lived to
            // record itself.
            std::set<QString> before;
            for (const ReceivedMail &mail : _smtp.received()) before.insert(item_of(mail.rcpt_tos.value(0)));
            const bool recorded_itself = !scene.storage().list_workflow_runs(std::nullopt, scene.workflow_id).empty();
            // The program starts again: the run after it goes on with what the killed one left.
            // A scheduled time the killed run closed (or never opened) has nothing left: a run
            // now would open the next and mail every row again.
            run_child(scene.data_folder(), scene.workflow_id, 0,
                      scene.occurrence_closed() ? QStringLiteral("kept") : scene.task);

            std::map<QString, int> entries;  // each item's sent entries over all runs
            std::map<QString, bool> in_cut_run;
            qint64 counted = 0;
            int cut_here = 0;
            for (const WorkflowRun &run : scene.storage().list_workflow_runs(std::nullopt, scene.workflow_id)) {
                const Json stats = parse_json_text(run.stats_json, Json::object());
                const bool cut = config_flag(stats, RUN_CUT_SHORT_KEY);
                if (cut) {
                    ++cut_here;
                    QVERIFY2(run.summary.endsWith(RUN_CUT_SHORT_SUFFIX) && run.detail.endsWith(RUN_CUT_SHORT_SENTENCE),
                             qPrintable(where + run.summary));
                    QCOMPARE(run.status, QStringLiteral("warning"));
                }
                counted += stat_count(stats, "sent") + stat_count(stats, "replied");
                for (const Json &entry : stats.value("delivery_details", Json::array())) {
                    const QString status = json_text(entry, "status");
                    if (status != QLatin1String("sent") && status != QLatin1String("replied")) continue;
                    const Json to = entry.value("to", Json::array());
                    const QString item = item_of(to.is_array() && !to.empty() ? value_text(to[0]) : QString());
                    ++entries[item];
                    in_cut_run[item] = cut;
                }
            }
            const std::map<QString, int> warned = scene.warned();
            qint64 entered = 0;
            for (const auto &[item, count] : entries) {
                entered += count;
                QVERIFY2(count == 1, qPrintable(where + item + QStringLiteral(" is in the history more than once")));
                // The killed run's mails are in its own record, or in the one made of its journal.
                QVERIFY2(in_cut_run[item] == (before.count(item) && !recorded_itself),
                         qPrintable(where + item + (in_cut_run[item] ? QStringLiteral(" is in a run cut short")
                                                                     : QStringLiteral(" is not in the run cut short"))));
            }
            for (const ReceivedMail &mail : _smtp.received()) {
                const QString item = item_of(mail.rcpt_tos.value(0));
                QVERIFY2(entries.count(item) || warned.count(item),
                         qPrintable(where + item + QStringLiteral(" went out and is in no run")));
            }
            QVERIFY2(counted == entered, qPrintable(where + QStringLiteral("the runs count %1 mails, their entries %2")
                                                                .arg(counted)
                                                                .arg(entered)));
            QVERIFY2(cut_here <= 1, qPrintable(where + QStringLiteral("more than one run cut short")));
            cut_runs += cut_here;
            if (QTest::currentTestFailed()) return;
        }
        qInfo("%d runs recorded as cut short", cut_runs);
        QVERIFY(cut_runs > 0);
    }

private:
    SmtpTestServer _smtp;
    ImapTestServer _imap;
};

ENVELORIX_KILL_TEST_MAIN(SendNoteKillsTest)

#include "tst_send_note_kills.moc"
