// Whether the responder answers a message again while its follow-up (the move to a folder)
// fails, over generated sequences against Dovecot and the SMTP test server: mail arriving,
// the target folder deleted and made again, messages the user moves away, runs, restarts,
// and kills at any store write or any command to a server. The reference model is small: a
// message is answered once (or named as possibly answered), is never answered again while
// it stays in the folder, and leaves it with the first run that can move it. Then the cases
// of which message a follow-up belongs to and when a message may leave its folder, on Dovecot
// as a server without MOVE (tst_respond_follow_up_sequences runs them over generated
// sequences), and the follow-ups the previous release left behind.

#include "envelorix/core/utils.h"
#include "envelorix/engine/respond/follow_ups_due.h"
#include "envelorix/lang/translation.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "tests/engine/limited_imap_server.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"
#include "tests/support/temp_data_dir.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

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

    // The subjects of a folder's messages, one for each message.
    static QStringList subjects_in(const RespondScene &scene, const QString &folder) {
        QStringList subjects;
        for (const FetchedMessage &message :
             MailService({}, {}, test::reader_options()).fetch_messages(scene.imap_account, 100, false, folder))
            subjects << message.subject;
        subjects.sort();
        return subjects;
    }

    QStringList answered_subjects() const {
        QStringList subjects;
        for (const ReceivedMail &mail : _smtp.received()) subjects << top_header(mail.data, "Subject");
        subjects.sort();
        return subjects;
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
        const auto responder = moving_responder(_smtp, _imap, once);
        RespondScene &scene = *responder;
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
        auto faults = std::make_shared<LimitedImapFaults>();
        faults->deletes_refused = true;
        const auto responder = moving_responder(_smtp, _imap, once, faults);
        RespondScene &scene = *responder;
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        _imap.deliver(scene.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"), QStringLiteral("x"),
                                    message_id));
        for (int run = 0; run < 4; ++run) scene.run();
        QCOMPARE(int(_smtp.received().size()), 1);
        QCOMPARE(int(_imap.message_files(scene.user, QStringLiteral("Done")).size()), 1);
        QCOMPARE(int(_imap.message_files(scene.user, QStringLiteral("INBOX")).size()), 1);  // never deleted
    }

    // Two different messages that share one Message-ID, on a server without MOVE whose COPY or
    // delete of the first message moved is refused once. Each follow-up stays with its own
    // message: with "Send only once" off each message is answered once and copied once, and
    // leaves the folder only once its own copy is in Done; with it on, the second counts as
    // the first (one fingerprint) and stays. A message the user flagged \Deleted stays too.
    void messages_sharing_a_message_id_keep_their_own_follow_ups_data() {
        QTest::addColumn<bool>("once");
        QTest::addColumn<bool>("uidplus");
        QTest::addColumn<QString>("refused");
        for (const bool once : {false, true})
            for (const bool uidplus : {true, false})
                for (const QString &refused : {QStringLiteral("copy"), QStringLiteral("delete")})
                    QTest::newRow(qPrintable(QStringLiteral("send only once %1, %2UIDPLUS, %3 refused once")
                                                 .arg(once ? "on" : "off", uidplus ? "" : "no ", refused)))
                        << once << uidplus << refused;
    }
    void messages_sharing_a_message_id_keep_their_own_follow_ups() {
        QFETCH(bool, once);
        QFETCH(bool, uidplus);
        QFETCH(QString, refused);
        auto faults = std::make_shared<LimitedImapFaults>();
        faults->uidplus = uidplus;
        const auto responder = moving_responder(_smtp, _imap, once, faults);
        RespondScene &scene = *responder;
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        _imap.deliver_flagged(scene.user, QStringLiteral("INBOX"),
                              incoming_mail(QStringLiteral("me@example.test"), QStringLiteral("Note"), QStringLiteral("x")),
                              QStringLiteral("T"));
        const QString shared = QStringLiteral("<reused@lists.example.test>");
        QCOMPARE(_imap.append(scene.user, QStringLiteral("INBOX"),
                              {incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"), QStringLiteral("x"), shared),
                               incoming_mail(QStringLiteral("bo@example.test"), QStringLiteral("Order 2"), QStringLiteral("y"), shared)}),
                 QString());
        (refused == QLatin1String("copy") ? faults->refuse_copies : faults->refuse_deletes) = 1;
        for (int run = 0; run < 3; ++run) {
            const WorkflowExecutionResult result = scene.run();
            QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.detail));
        }
        const QStringList answered = answered_subjects();
        const QStringList done = subjects_in(scene, QStringLiteral("Done"));
        const QStringList inbox = subjects_in(scene, QStringLiteral("INBOX"));
        if (once) {
            // The newest is read first; the other bears the same fingerprint.
            QCOMPARE(answered, QStringList{QStringLiteral("Answer Order 2")});
            QCOMPARE(done, QStringList{QStringLiteral("Order 2")});
            QCOMPARE(inbox, (QStringList{QStringLiteral("Note"), QStringLiteral("Order 1")}));
        } else {
            QCOMPARE(answered, (QStringList{QStringLiteral("Answer Order 1"), QStringLiteral("Answer Order 2")}));
            QCOMPARE(done, (QStringList{QStringLiteral("Order 1"), QStringLiteral("Order 2")}));
            QCOMPARE(inbox, QStringList{QStringLiteral("Note")});
        }
        int flagged = 0;
        for (const QString &name : _imap.message_files(scene.user, QStringLiteral("INBOX")))
            flagged += name.section(QStringLiteral(":2,"), 1).contains(QLatin1Char('T'));
        QCOMPARE(flagged, 1);  // the user's note, still flagged as the user left it
    }

    // The copy a failed try left in Done is gone when the follow-up is tried again (the user
    // deleted it, or the folder was made anew): the message is copied again before it leaves,
    // never removed without its copy.
    void a_copy_gone_from_the_target_is_made_again_data() {
        QTest::addColumn<QList<QByteArray>>("commands");
        QTest::newRow("the copy deleted") << QList<QByteArray>{"SELECT Done", "STORE 1 +FLAGS (\\Deleted)", "EXPUNGE"};
        QTest::newRow("the folder made anew") << QList<QByteArray>{"DELETE Done", "CREATE Done"};
    }
    void a_copy_gone_from_the_target_is_made_again() {
        QFETCH(QList<QByteArray>, commands);
        auto faults = std::make_shared<LimitedImapFaults>();
        faults->refuse_deletes = 1;
        const auto responder = moving_responder(_smtp, _imap, false, faults);
        RespondScene &scene = *responder;
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        _imap.deliver(scene.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"), QStringLiteral("x"),
                                    QStringLiteral("<order1@x.test>")));
        scene.run();
        QCOMPARE(subjects_in(scene, QStringLiteral("Done")), QStringList{QStringLiteral("Order 1")});
        QCOMPARE(_imap.run_commands(scene.user, commands), QString());
        scene.run();
        QCOMPARE(answered_subjects(), QStringList{QStringLiteral("Answer Order 1")});
        QCOMPARE(subjects_in(scene, QStringLiteral("Done")), QStringList{QStringLiteral("Order 1")});
        QCOMPARE(subjects_in(scene, QStringLiteral("INBOX")), QStringList());
    }

    // A follow-up that fails (no folder Done), then the folder is made anew (new UIDVALIDITY,
    // new UIDs), "Send only once" off. The Message-ID carries the follow-up over to the one
    // message that bears it now: that message is not answered again, and is moved once Done
    // exists. Where none or several bear it, or the message has none, the follow-up is dropped
    // and named: those messages are new to the responder.
    void a_renumbering_carries_a_follow_up_over_to_one_message_only_data() {
        QTest::addColumn<QString>("message_id");
        QTest::addColumn<QStringList>("appended");  // the folder's messages after the renumbering
        QTest::addColumn<int>("bearers");           // -1: carried over
        QTest::addColumn<QStringList>("answered");  // in the end, each answer once
        const QString id = QStringLiteral("<order1@x.test>");
        const QStringList once{QStringLiteral("Order 1"), QStringLiteral("Order 2")};
        QTest::newRow("one message bears it") << id << QStringList{"Order 2", "Order 1"} << -1 << once;
        QTest::newRow("none bears it") << id << QStringList{"Order 2"} << 0 << once;
        QTest::newRow("two bear it") << id << QStringList{"Order 2", "Order 1", "Order 1 again"} << 2
                                     << QStringList{"Order 1", "Order 1", "Order 1 again", "Order 2"};
        QTest::newRow("it has none") << QString() << QStringList{"Order 2", "Order 1"} << 0
                                     << QStringList{"Order 1", "Order 1", "Order 2"};
    }
    void a_renumbering_carries_a_follow_up_over_to_one_message_only() {
        QFETCH(QString, message_id);
        QFETCH(QStringList, appended);
        QFETCH(int, bearers);
        QFETCH(QStringList, answered);
        const auto responder = moving_responder(_smtp, _imap, false, {}, QStringLiteral("Orders"));
        RespondScene &scene = *responder;
        const auto mail = [&](const QString &subject) {
            // "Order 1 again" is another message bearing the same Message-ID.
            const bool shared = subject.startsWith(QLatin1String("Order 1"));
            return incoming_mail(QStringLiteral("ann@example.test"), subject, subject,
                                 shared ? message_id : QStringLiteral("<%1@x.test>").arg(subject.size()));
        };
        _imap.create_folder(scene.user, QStringLiteral("Orders"));
        QCOMPARE(_imap.append(scene.user, QStringLiteral("Orders"), {mail(QStringLiteral("Order 1"))}), QString());
        scene.run();
        QCOMPARE(answered_subjects(), QStringList{QStringLiteral("Answer Order 1")});
        QCOMPARE(_imap.run_commands(scene.user, {"DELETE Orders", "CREATE Orders"}), QString());
        QList<QByteArray> mails;
        for (const QString &subject : appended) mails << mail(subject);
        QCOMPARE(_imap.append(scene.user, QStringLiteral("Orders"), mails), QString());
        for (int run = 0; run < 3; ++run) scene.run();
        _imap.create_folder(scene.user, QStringLiteral("Done"));
        scene.run();
        scene.run();
        QStringList expected;
        for (const QString &subject : answered) expected << QStringLiteral("Answer ") + subject;
        QCOMPARE(answered_subjects(), expected);
        QStringList moved = appended;
        moved.sort();
        QCOMPARE(subjects_in(scene, QStringLiteral("Done")), moved);
        QCOMPARE(subjects_in(scene, QStringLiteral("Orders")), QStringList());
        QStringList dropped;
        for (const EventRecord &event : scene.storage->list_events(100))
            if (event.details.contains(QLatin1String("this message's Message-ID: a follow-up is carried over")))
                dropped << event.details.section(QLatin1Char('\n'), 1);
        if (bearers < 0) {
            QCOMPARE(dropped, QStringList());
        } else {
            QCOMPARE(dropped.size(), 1);
            QVERIFY2(dropped.front().contains(QStringLiteral("folder Orders, and %1 messages there now bear").arg(bearers)),
                     qPrintable(dropped.front()));
        }
    }

    // A responder with "Send only once" off whose follow-up failed under the earlier version,
    // which kept no follow-ups: its run memory as that version wrote it. The message still in
    // the folder is not answered again at the upgrade; its follow-up is done once it can be.
    void a_follow_up_failed_before_the_upgrade_answers_nothing_again() {
        const auto responder = moving_responder(_smtp, _imap, false);
        RespondScene &scene = *responder;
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

    // The data folder of the previous release (edff435) as it was left by two responders whose
    // move to Done failed after the COPY, on a server without MOVE that refused the delete:
    // "Orders responder" ("Send only once" off, run under a German interface) and "Invoices
    // responder" (on, under a French one), each with one message without Message-ID. That
    // release kept no "copied", only the error in the language of the time: no run copies the
    // message again, none answers it again, and each leaves its folder with the one copy.
    // Made by a scratch test on a worktree of edff435 with its own test servers: a transport
    // that left MOVE out and answered NO to the \Deleted flag, one run of each workflow, then
    // `sqlite3 envelorix.db .dump` and the key file. The test's server is a new one: its
    // accounts, and the UIDVALIDITY the follow-ups noted, are set to this server's.
    void the_previous_release_s_copy_is_not_made_again() {
        const QString fixture = QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/upgrade_edff435/responder_copy_made/");
        TempDataDir folder;
        {
            QFile key(cipher_key_path());
            QVERIFY(QFile::copy(fixture + QStringLiteral("envelorix.key"), key.fileName()));
            QVERIFY(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            QFile dump(fixture + QStringLiteral("envelorix.sql"));
            QVERIFY(dump.open(QIODevice::ReadOnly));
            SQLite::Database(database_path().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
                .exec(dump.readAll().toStdString());
        }
        std::shared_ptr<Storage> storage = folder.open_storage();
        auto logger = std::make_shared<LoggingService>(*storage);
        const QString user = _imap.add_user();
        IMAPAccount imap = _imap.account(user);
        QCOMPARE(int(storage->list_imap_accounts().size()), 1);
        imap.id = storage->list_imap_accounts().front().id;
        storage->save_imap_account(imap);
        SMTPAccount smtp = _smtp.account(QStringLiteral("starttls"));
        QCOMPARE(int(storage->list_smtp_accounts().size()), 1);
        smtp.id = storage->list_smtp_accounts().front().id;
        storage->save_smtp_account(smtp);
        // The server as that release left it: each message in its folder, its copy in Done.
        const QByteArray order = incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"),
                                               QStringLiteral("Two boxes, please."));
        const QByteArray invoice = incoming_mail(QStringLiteral("bo@example.test"), QStringLiteral("Invoice 1"),
                                                 QStringLiteral("Invoice attached."));
        for (const QString name : {"Orders", "Invoices", "Done"}) _imap.create_folder(user, name);
        QCOMPARE(_imap.append(user, QStringLiteral("Orders"), {order}), QString());
        QCOMPARE(_imap.append(user, QStringLiteral("Invoices"), {invoice}), QString());
        QCOMPARE(_imap.append(user, QStringLiteral("Done"), {order, invoice}), QString());
        const MailService mail;
        ImapSession session(mail, imap);
        std::vector<qint64> workflows;
        for (const Workflow &listed : storage->list_workflows()) workflows.push_back(*listed.id);
        QCOMPARE(int(workflows.size()), 2);
        for (const qint64 id : workflows) {
            Workflow workflow = *storage->get_workflow(id);
            Json &due = workflow.config["runtime"]["follow_ups_due"];
            QCOMPARE(int(due.size()), 1);
            Json &entry = due.begin().value();
            QVERIFY(!entry.contains("copied"));
            QVERIFY2(!json_text(entry, "error").startsWith(QLatin1String("Could not")), qPrintable(json_text(entry, "error")));
            ImapResponse selected;
            session.select(json_text(entry, "folder"), &selected);
            entry["uidvalidity"] = *uid_validity(selected);
            storage->save_workflow(workflow);
        }
        session.close();
        auto faults = std::make_shared<LimitedImapFaults>();
        WorkflowServiceOptions options = test::engine_options();
        options.mail.transport_factory = LimitedImapTransport::factory(faults);
        TestWorkflowService engine(storage, logger, [] { return QStringLiteral("en"); }, std::move(options));
        for (int run = 0; run < 2; ++run)
            for (const qint64 id : workflows) {
                const WorkflowExecutionResult result = engine.run_workflow(*storage->get_workflow(id));
                QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.detail));
            }
        QCOMPARE(int(_smtp.received().size()), 0);
        QCOMPARE(faults->copies.load(), 0);
        const IMAPAccount reader = imap;
        const auto subjects = [&](const QString &name) {
            QStringList found;
            for (const FetchedMessage &message : MailService({}, {}, test::reader_options()).fetch_messages(reader, 100, false, name))
                found << message.subject;
            found.sort();
            return found;
        };
        QCOMPARE(subjects(QStringLiteral("Done")), (QStringList{QStringLiteral("Invoice 1"), QStringLiteral("Order 1")}));
        QCOMPARE(subjects(QStringLiteral("Orders")), QStringList());
        QCOMPARE(subjects(QStringLiteral("Invoices")), QStringList());
        for (const qint64 id : workflows) {
            const Json due = storage->get_workflow(id)->config["runtime"].value("follow_ups_due", Json::object());
            QVERIFY2(due.empty(), due.dump().c_str());
        }
    }

    // The previous release kept no "copied" on a follow-up: the error it stored when the copy
    // was made and the delete or expunge after it failed, in the interface language of the
    // time, counts as the copy made. No other error does, and a "copied" stored says itself.
    void an_earlier_release_s_error_tells_a_copy_made_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("copied");  // the "copied" stored: -1 none, 0 false, 1 true
        QTest::addColumn<bool>("made");
        for (const auto &[code, label] : LANGUAGE_LABELS()) {
            QTest::newRow(qPrintable(code + QStringLiteral(", delete failed")))
                << code << "mail_service.message_remove_after_copy_failed" << -1 << true;
            QTest::newRow(qPrintable(code + QStringLiteral(", expunge failed")))
                << code << "mail_service.message_expunge_failed" << -1 << true;
            QTest::newRow(qPrintable(code + QStringLiteral(", copy refused")))
                << code << "mail_service.folder_not_found_or_writable" << -1 << false;
            QTest::newRow(qPrintable(code + QStringLiteral(", mark failed")))
                << code << "mail_service.message_mark_read_failed" << -1 << false;
        }
        QTest::newRow("delete failed, copy found gone since")
            << "en" << "mail_service.message_remove_after_copy_failed" << 0 << false;
    }
    void an_earlier_release_s_error_tells_a_copy_made() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(int, copied);
        QFETCH(bool, made);
        const QString error = format_map_translation(get_translations(language), key, QString(),
                                                     {{QStringLiteral("message_id"), QStringLiteral("7")},
                                                      {QStringLiteral("folder"), QStringLiteral("Erledigt")}});
        QVERIFY(!error.isEmpty());
        Json entry = {{"folder", "INBOX"}, {"uid", "7"}, {"uidvalidity", 1700000000}, {"fingerprint", "content:ab"},
                      {"reference", "Order 7"}, {"identity", "INBOX, UID 7"}, {"named", true},
                      {"error", error.toStdString()}};
        if (copied >= 0) entry["copied"] = copied == 1;
        Workflow workflow;
        workflow.config = {{"runtime", {{FollowUpsDue::KEY, {{"INBOX\n7", entry}}}}}};
        const std::vector<FollowUpsDue::Entry> entries = FollowUpsDue(workflow).of_folder(QStringLiteral("INBOX"), 10);
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries.front().copy.made, made);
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
