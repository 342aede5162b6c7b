// Whether the responder answers a message again while its follow-up (the move to a folder)
// fails, over generated sequences against Dovecot and the SMTP test server: mail arriving,
// the target folder deleted and made again, messages the user moves away, runs, restarts,
// and kills at any store write or any command to a server. The reference model is small: a
// message is answered once (or named as possibly answered), is never answered again while
// it stays in the folder, and leaves it with the first run that can move it.

#include "envelorix/mail/mail_errors.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/respond_scene.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <map>
#include <set>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// A kill at a chosen step: from it on, nothing more reaches the store or a server.
struct Kill {
    static std::atomic<int> &countdown() {
        static std::atomic<int> steps{-1};
        return steps;
    }
    static std::atomic<bool> &dead() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    // One store write or one command to a server.
    static void step() {
        if (dead().load() || countdown().load() < 0) return;
        if (countdown().fetch_sub(1) == 1) {
            dead().store(true);
            StoreWriteFault::failing_flag().store(true);
        }
    }
    static void arm(int steps) {
        dead().store(false);
        countdown().store(steps);
    }
    static void revive() {
        countdown().store(-1);
        dead().store(false);
        StoreWriteFault::failing_flag().store(false);
    }
};

// The real transport, counting each write as a step of the kill. The command written at the
// kill is left to the server to finish (it may have taken a message or moved one) before
// the client dies, so the test sees the server as it stays.
class KillTransport : public MailTransport {
public:
    KillTransport() : _inner(default_mail_transport_factory()()) {}
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        alive();
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override {
        alive();
        _inner->start_tls(host, timeout_ms);
    }
    QByteArray read_some(int timeout_ms) override {
        alive();
        return _inner->read_some(timeout_ms);
    }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        alive();
        _inner->write_all(data, timeout_ms);
        Kill::step();
        if (!Kill::dead().load()) return;
        settle(data, timeout_ms);
        alive();
    }
    void close() noexcept override { _inner->close(); }

private:
    static void alive() {
        if (Kill::dead().load()) throw MailConnectionError(QStringLiteral("The program was killed."));
    }
    void settle(const QByteArray &data, int timeout_ms) {
        static const QRegularExpression tagged(QStringLiteral("^([A-Z][0-9]+) [^\\r\\n]*\\r\\n$"));
        QByteArray until;
        if (data == ".\r\n" || data.endsWith("\r\n.\r\n")) {
            until = "\r\n";
        } else if (const auto match = tagged.match(QString::fromLatin1(data)); match.hasMatch() && !data.endsWith("}\r\n")) {
            until = match.captured(1).toLatin1() + ' ';
        } else {
            return;
        }
        QByteArray answer = "\r\n";
        try {
            while (!answer.contains(until == "\r\n" ? until : "\r\n" + until)) answer += _inner->read_some(timeout_ms);
            if (until != "\r\n") answer += "\r\n";  // the tagged line has begun: the command is done
        } catch (const std::exception &) {
        }
    }

    std::unique_ptr<MailTransport> _inner;
};

void count_store_write() { Kill::step(); }

// Dovecot as a server without MOVE that refuses to delete a message: MOVE is left out of
// every capability it names, and a \Deleted flag asked for goes to it as a command it does
// not know, which it refuses.
class NoMoveNoDeleteTransport : public MailTransport {
public:
    NoMoveNoDeleteTransport() : _inner(default_mail_transport_factory()()) {}
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override { return _inner->read_some(timeout_ms).replace(" MOVE", ""); }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        if (data.contains(" STORE ") && data.contains("\\Deleted"))
            return _inner->write_all(data.left(data.indexOf(' ')) + " REFUSEDSTORE\r\n", timeout_ms);
        _inner->write_all(data, timeout_ms);
    }
    void close() noexcept override { _inner->close(); }

private:
    std::unique_ptr<MailTransport> _inner;
};

// What the generated sequence did, printed when a check fails.
struct Trail {
    quint32 seed;
    QStringList steps;
    QString text() const {
        return QStringLiteral("seed %1; steps: %2").arg(seed).arg(steps.join(QStringLiteral(" | ")));
    }
};

}  // namespace

class RespondFollowUpTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;
    std::unique_ptr<StoreWriteFault> _fault;

    // A new process: store, log and engine opened again; the run memory is what was stored.
    static void restart(RespondScene &scene) {
        scene.storage = scene.folder.open_storage();
        scene.logger = std::make_shared<LoggingService>(*scene.storage);
        WorkflowServiceOptions options = test::engine_options();
        options.mail.incoming_temp_dir = scene.incoming.path();
        options.mail.transport_factory = [] { return std::make_unique<KillTransport>(); };
        scene.engine = std::make_shared<TestWorkflowService>(scene.storage, scene.logger,
                                                             [] { return QStringLiteral("en"); }, std::move(options));
    }

    // The Message-IDs in a folder of the user, with their UIDs.
    std::map<QString, QString> folder_messages(const RespondScene &scene, const QString &folder) const {
        const MailService mail({}, {}, test::reader_options());
        std::map<QString, QString> found;
        for (const FetchedMessage &message : mail.fetch_messages(scene.imap_account, 100, false, folder))
            found[message.internet_message_id] = message.message_id;
        return found;
    }

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        _fault = std::make_unique<StoreWriteFault>();
        StoreWriteFault::before_write() = &count_store_write;
    }
    void init() {
        _smtp.clear();
        Kill::revive();
    }

    // The rule over generated sequences. Checked after every step: no message is answered
    // twice. After every run that was not killed: each message that was in the folder is
    // answered once or named as possibly answered; with the target folder there it has left
    // the folder, without it it is still there with its follow-up due; and a message's failing
    // follow-up is named once (once more for each kill that may have cut the naming short).
    void follow_up_over_generated_sequences_data() {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<bool>("once");
        QTest::newRow("send only once off, seed 11") << quint32(11) << false;
        QTest::newRow("send only once off, seed 23") << quint32(23) << false;
        QTest::newRow("send only once on, seed 37") << quint32(37) << true;
    }
    void follow_up_over_generated_sequences() {
        QFETCH(quint32, seed);
        QFETCH(bool, once);
        QRandomGenerator random(seed);
        RespondScene scene(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "^Order", "unread_only": false},
            "recipients": {"to": "team@example.test"},
            "actions": {"action_mode": "send", "mark_mail_as_read": false, "move_mail_to_folder": "Done"}})"),
                           QStringLiteral("Answer {subject}"));
        scene.workflow.config["filters"]["duplicate_prevention"] = once;
        scene.storage->save_workflow(scene.workflow);
        restart(scene);
        _imap.create_folder(scene.user, QStringLiteral("Elsewhere"));
        bool done_exists = false;
        int next_message = 0;
        int kills = 0;
        Trail trail{seed, {}};
        const auto id_of = [](int number) { return QStringLiteral("<order%1@x.test>").arg(number); };
        const auto answers = [&] {
            std::map<QString, int> count;
            for (const ReceivedMail &mail : _smtp.received()) ++count[top_header(mail.data, "Subject")];
            return count;
        };
        const auto events_naming = [&](const QString &type, int number) {
            int count = 0;
            for (const EventRecord &event : scene.storage->list_events(10000))
                if (event.event_type == type && event.reference.startsWith(QStringLiteral("Order %1 |").arg(number)))
                    ++count;
            return count;
        };
        const auto due = [&] {
            const Json runtime = scene.storage->get_workflow(*scene.workflow.id)->config.value("runtime", Json::object());
            return runtime.value("follow_ups_due", Json::object());
        };

        std::size_t in_inbox = 0;  // known without asking the server: it changes only where asked below
        for (int step = 0; step < 25; ++step) {
            const quint32 choice = random.bounded(100u);
            if (choice < 25 && in_inbox < 4) {
                const int number = next_message++;
                ++in_inbox;
                trail.steps << QStringLiteral("mail %1").arg(number);
                const QString error = _imap.append(
                    scene.user, QStringLiteral("INBOX"),
                    {incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order %1").arg(number),
                                   QStringLiteral("x"), id_of(number))});
                QVERIFY2(error.isEmpty(), qPrintable(error));
            } else if (choice < 40) {
                trail.steps << (done_exists ? QStringLiteral("delete Done") : QStringLiteral("create Done"));
                const QString error = _imap.run_commands(
                    scene.user, {(done_exists ? QByteArray("DELETE Done") : QByteArray("CREATE Done"))});
                QVERIFY2(error.isEmpty(), qPrintable(error + "; " + trail.text()));
                done_exists = !done_exists;
            } else if (choice < 47 && in_inbox > 0) {
                const std::map<QString, QString> inbox = folder_messages(scene, QStringLiteral("INBOX"));
                in_inbox = inbox.size() - 1;
                auto it = inbox.begin();
                std::advance(it, random.bounded(int(inbox.size())));
                trail.steps << QStringLiteral("user moves %1 away").arg(it->first);
                MailService().process_message(scene.imap_account, it->second, false, QStringLiteral("Elsewhere"),
                                              QStringLiteral("INBOX"));
            } else if (choice < 52) {
                trail.steps << QStringLiteral("restart");
                restart(scene);
            } else if (choice < 72) {
                const int at = 1 + int(random.bounded(60u));
                trail.steps << QStringLiteral("run killed at step %1").arg(at);
                Kill::arm(at);
                try {
                    scene.engine->run_workflow(*scene.storage->get_workflow(*scene.workflow.id));
                } catch (const std::exception &) {
                }
                if (Kill::dead().load()) ++kills;
                Kill::revive();
                restart(scene);
                in_inbox = folder_messages(scene, QStringLiteral("INBOX")).size();
            } else {
                trail.steps << QStringLiteral("run");
                const std::map<QString, QString> inbox = folder_messages(scene, QStringLiteral("INBOX"));
                const WorkflowExecutionResult result =
                    scene.engine->run_workflow(*scene.storage->get_workflow(*scene.workflow.id));
                QVERIFY2(result.status != QLatin1String("error"),
                         qPrintable(result.summary + ": " + result.detail + "; " + trail.text()));
                const std::map<QString, QString> after = folder_messages(scene, QStringLiteral("INBOX"));
                in_inbox = after.size();
                const Json now_due = due();
                for (const auto &[id, uid] : inbox) {
                    const int number = QRegularExpression(QStringLiteral("[0-9]+")).match(id).captured(0).toInt();
                    const int sent = answers()[QStringLiteral("Answer Order %1").arg(number)];
                    const bool named =
                        events_naming(QStringLiteral("workflow_message_possibly_answered"), number) > 0;
                    QVERIFY2(sent == 1 || (sent == 0 && named),
                             qPrintable(QStringLiteral("%1 answered %2 times; %3").arg(id).arg(sent).arg(trail.text())));
                    const bool still_here = after.count(id) > 0;
                    QVERIFY2(still_here != done_exists,
                             qPrintable(QStringLiteral("%1 %2 the folder; %3")
                                            .arg(id, still_here ? "stayed in" : "left", trail.text())));
                    if (still_here) {
                        QVERIFY2(now_due.contains(("INBOX\n" + uid).toStdString()),
                                 qPrintable(id + " has no follow-up due; " + trail.text()));
                        const int named_failures =
                            events_naming(QStringLiteral("workflow_message_follow_up_failed"), number);
                        QVERIFY2(named_failures >= 1 && named_failures <= 1 + kills,
                                 qPrintable(QStringLiteral("%1 follow-up failure named %2 times; %3")
                                                .arg(id).arg(named_failures).arg(trail.text())));
                    }
                }
                for (auto it = now_due.begin(); it != now_due.end(); ++it) {
                    const QString uid = QString::fromStdString(it.key()).section(QLatin1Char('\n'), 1);
                    bool present = false;
                    for (const auto &[id, here] : after) present = present || here == uid;
                    QVERIFY2(present, qPrintable("a follow-up is due for UID " + uid + ", gone; " + trail.text()));
                }
            }
            for (const auto &[subject, count] : answers())
                QVERIFY2(count <= 1, qPrintable(QStringLiteral("%1 sent %2 times; %3").arg(subject).arg(count).arg(trail.text())));
        }
    }

    // A server without MOVE that refuses the delete after the copy: each run tries the
    // follow-up again and copies the message no more: the copy the first try left in Done is
    // remembered, and found by its Message-ID where it has one. The message is answered once.
    void a_retried_follow_up_copies_once_data() {
        QTest::addColumn<bool>("once");
        QTest::addColumn<QString>("message_id");
        QTest::newRow("send only once on") << true << "<order1@x.test>";
        QTest::newRow("send only once off") << false << "<order1@x.test>";
        QTest::newRow("without a Message-ID, send only once on") << true << "";
        QTest::newRow("without a Message-ID, send only once off") << false << "";
    }
    void a_retried_follow_up_copies_once() {
        QFETCH(bool, once);
        QFETCH(QString, message_id);
        RespondScene scene(_smtp, _imap, parsed(R"({"mailbox": {"unread_only": false},
            "recipients": {"to": "team@example.test"},
            "actions": {"action_mode": "send", "mark_mail_as_read": false, "move_mail_to_folder": "Done"}})"),
                           QStringLiteral("Answer {subject}"));
        scene.workflow.config["filters"]["duplicate_prevention"] = once;
        scene.storage->save_workflow(scene.workflow);
        WorkflowServiceOptions options = test::engine_options();
        options.mail.incoming_temp_dir = scene.incoming.path();
        options.mail.transport_factory = [] { return std::make_unique<NoMoveNoDeleteTransport>(); };
        scene.engine = std::make_shared<TestWorkflowService>(scene.storage, scene.logger,
                                                             [] { return QStringLiteral("en"); }, std::move(options));
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        _imap.deliver(scene.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"), QStringLiteral("x"),
                                    message_id));
        for (int run = 0; run < 4; ++run) scene.run();
        QCOMPARE(int(_smtp.received().size()), 1);
        QCOMPARE(int(_imap.message_files(scene.user, QStringLiteral("Done")).size()), 1);
        QCOMPARE(int(_imap.message_files(scene.user, QStringLiteral("INBOX")).size()), 1);  // never deleted
    }

    // A follow-up that fails (no folder Done), then the folder is made anew with the same
    // message in it (new UIDVALIDITY, new UIDs), "Send only once" off: the message is not
    // answered again while it is in the folder. Found by its Message-ID; one without is named
    // and known again by its content. Once Done exists, it is moved there.
    void a_renumbered_folder_answers_no_message_again_data() {
        QTest::addColumn<QString>("message_id");
        QTest::newRow("with a Message-ID") << "<order1@x.test>";
        QTest::newRow("without a Message-ID") << "";
    }
    void a_renumbered_folder_answers_no_message_again() {
        QFETCH(QString, message_id);
        RespondScene scene(_smtp, _imap, parsed(R"({"mailbox": {"unread_only": false, "source_paths": ["Orders"]},
            "recipients": {"to": "team@example.test"}, "filters": {"duplicate_prevention": false},
            "actions": {"action_mode": "send", "mark_mail_as_read": false, "move_mail_to_folder": "Done"}})"),
                           QStringLiteral("Answer {subject}"));
        const QByteArray mail = incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"),
                                              QStringLiteral("x"), message_id);
        _imap.create_folder(scene.user, QStringLiteral("Orders"));
        QCOMPARE(_imap.append(scene.user, QStringLiteral("Orders"), {mail}), QString());
        scene.run();
        QCOMPARE(int(_smtp.received().size()), 1);
        QCOMPARE(_imap.run_commands(scene.user, {"DELETE Orders", "CREATE Orders"}), QString());
        QCOMPARE(_imap.append(scene.user, QStringLiteral("Orders"),
                              {incoming_mail(QStringLiteral("bo@example.test"), QStringLiteral("Order 2"),
                                             QStringLiteral("y"), message_id.isEmpty() ? QString() : "<order2@x.test>"),
                               mail}),
                 QString());
        for (int run = 0; run < 3; ++run) scene.run();
        QStringList answered;
        for (const ReceivedMail &received : _smtp.received()) answered << top_header(received.data, "Subject");
        // Order 2 is new, and answered at each run while its follow-up fails too.
        QCOMPARE(answered.count(QStringLiteral("Answer Order 1")), 1);
        if (message_id.isEmpty()) {
            int named = 0;
            for (const EventRecord &event : scene.storage->list_events(100))
                named += event.details.contains(QLatin1String("no Message-ID to find it by"));
            QCOMPARE(named, 1);
        }
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        scene.run();
        scene.run();
        answered.clear();
        for (const ReceivedMail &received : _smtp.received()) answered << top_header(received.data, "Subject");
        QCOMPARE(answered.count(QStringLiteral("Answer Order 1")), 1);
        QStringList in_done;
        for (const FetchedMessage &message : MailService({}, {}, test::reader_options()).fetch_messages(scene.imap_account, 10, false, QStringLiteral("Done")))
            in_done << message.subject;
        QVERIFY2(in_done.contains(QStringLiteral("Order 1")), qPrintable(in_done.join(QLatin1Char(','))));
    }

    // A responder with "Send only once" off whose follow-up failed under the earlier version,
    // which kept no follow-ups: its run memory as that version wrote it. The message still in
    // the folder is not answered again at the upgrade; its follow-up is done once it can be.
    void a_follow_up_failed_before_the_upgrade_answers_nothing_again() {
        RespondScene scene(_smtp, _imap, parsed(R"({"mailbox": {"unread_only": false},
            "recipients": {"to": "team@example.test"}, "filters": {"duplicate_prevention": false},
            "actions": {"action_mode": "send", "mark_mail_as_read": false, "move_mail_to_folder": "Done"}})"),
                           QStringLiteral("Answer {subject}"));
        _imap.deliver(scene.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"), QStringLiteral("x"),
                                    QStringLiteral("<Order1@X.test>")));
        // The earlier version noted the answer, recorded it and took the note back; it kept
        // nothing of the follow-up but a warning.
        scene.storage->run_memory().save(*scene.workflow.id,
                                         parsed(QStringLiteral(R"({"sending_messages": {},
            "processed_messages": {"message-id:<order1@x.test>": "2026-12-15 10:00:00"}, "failed_messages": {}})")));
        scene.run();
        QCOMPARE(int(_smtp.received().size()), 0);
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        scene.run();
        scene.run();
        QCOMPARE(int(_smtp.received().size()), 0);
        QCOMPARE(int(_imap.message_files(scene.user, QStringLiteral("Done")).size()), 1);
        QCOMPARE(int(_imap.message_files(scene.user, QStringLiteral("INBOX")).size()), 0);
    }

    void cleanupTestCase() {
        StoreWriteFault::before_write() = nullptr;
        _fault.reset();
        _smtp.stop();
        _imap.stop();
    }
};

QTEST_GUILESS_MAIN(RespondFollowUpTest)
#include "tst_respond_follow_up.moc"
