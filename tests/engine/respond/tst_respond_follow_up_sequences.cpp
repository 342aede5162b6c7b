// Which message a responder's follow-up (the move to Done) belongs to, over generated
// sequences against Dovecot as a server without MOVE (with and without UIDPLUS) and the SMTP
// test server: mail arriving with a Message-ID of its own, one another message bears too, or
// none; a COPY or a delete refused once; the folder renumbered by the server; runs and
// restarts. The reference model is small. A message is answered once, and once more each time
// its follow-up was dropped and named ("Send only once" off); with it on, one message of each
// fingerprint is answered. A message leaves the folder only with its own copy in Done, and is
// copied once, once more for each renumbering that found its copy made and the message still
// there. A message the user flagged \Deleted stays as it is. A failure prints the seed and the
// steps; ENVELORIX_TEST_SEED replays another sequence.

#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "tests/engine/limited_imap_server.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/mail_service_options.h"

#include <QRandomGenerator>
#include <QTest>

#include <map>
#include <set>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QString ORDERS = QStringLiteral("Orders");
const QString DONE = QStringLiteral("Done");

struct Message {
    QString subject;     // "Order n", which names it everywhere
    QString message_id;  // empty: none
    QByteArray bytes;
};

class Sequence {
public:
    // `script`: steps taken first, by name ("shared", "own", "none" (a message arriving with a
    // Message-ID another bears, one of its own, none), "copy", "delete" (refused next),
    // "renumber", "restart", "run"); then the generated ones.
    Sequence(SmtpTestServer &smtp, ImapTestServer &imap, quint32 seed, bool once, bool uidplus,
             QStringList script = {})
        : _smtp(smtp),
          _imap(imap),
          _random(seed),
          _once(once),
          _responder(moving_responder(smtp, imap, once, _faults, ORDERS)),
          _trail(QStringLiteral("seed %1").arg(seed)),
          _script(std::move(script)) {
        _faults->uidplus = uidplus;
    }

    // Empty, or what failed with the seed and the steps before it.
    QString run(int steps) {
        _imap.create_folder(_scene.user, ORDERS);
        _imap.create_folder(_scene.user, DONE);
        if (const QString error = add_note(); !error.isEmpty()) return fail(error);
        for (int step = 0; step < steps + _script.size(); ++step) {
            const QString next = step < _script.size() ? _script[step] : generated();
            QString failure;
            if (next == QLatin1String("shared") || next == QLatin1String("own") || next == QLatin1String("none")) {
                failure = arrive(next);
            } else if (next == QLatin1String("copy") || next == QLatin1String("delete")) {
                refuse(next);
            } else if (next == QLatin1String("renumber")) {
                failure = renumber();
            } else if (next == QLatin1String("restart")) {
                _trail << QStringLiteral("restart");
                restart();
            } else {
                failure = run_once();
            }
            if (!failure.isEmpty()) return failure;
        }
        // Without faults every answered message leaves, each with its copy.
        _faults->refuse_copies = 0;
        _faults->refuse_deletes = 0;
        for (int run = 0; run < 2; ++run)
            if (const QString failure = run_once(); !failure.isEmpty()) return failure;
        const std::map<QString, int> answers = answered();
        const std::map<QString, int> dropped = drops();
        for (const QString &subject : subjects_in(ORDERS)) {
            if (subject == QLatin1String("Note")) continue;
            // With "Send only once" on, a message bearing an answered one's fingerprint is not
            // answered, and one whose follow-up was dropped is not answered again: both stay.
            if (!_once || (answers.count(subject) && !dropped.count(subject)))
                return fail(subject + QStringLiteral(" stays in the folder"));
        }
        return {};
    }

private:
    QString fail(const QString &what) const { return what + QStringLiteral("; ") + _trail.join(QStringLiteral(" | ")); }

    void restart() {
        _scene.storage = _scene.folder.open_storage();
        _scene.logger = std::make_shared<LoggingService>(*_scene.storage);
        limit_server(_scene, _faults);
    }

    // A message of the user, flagged \Deleted in the folder, that no rule matches.
    QString add_note() {
        const QString error = _imap.append(
            _scene.user, ORDERS, {incoming_mail(QStringLiteral("me@example.test"), QStringLiteral("Note"), QStringLiteral("n"))});
        if (!error.isEmpty()) return error;
        return _imap.run_commands(_scene.user, {"SELECT Orders", "STORE 1 +FLAGS (\\Deleted)"});
    }

    QString generated() {
        const quint32 choice = _random.bounded(100u);
        if (choice < 30) {
            const quint32 kind = _random.bounded(100u);
            return kind < 35 ? QStringLiteral("shared") : kind < 75 ? QStringLiteral("own") : QStringLiteral("none");
        }
        if (choice < 45) return _random.bounded(2u) == 0 ? QStringLiteral("copy") : QStringLiteral("delete");
        if (choice < 55) return QStringLiteral("renumber");
        if (choice < 60) return QStringLiteral("restart");
        return QStringLiteral("run");
    }

    QString arrive(const QString &kind) {
        if (subjects_in(ORDERS).size() > 7) return {};
        Message message;
        message.subject = QStringLiteral("Order %1").arg(_messages.size());
        if (kind == QLatin1String("shared") && !_messages.empty()) {
            // Mailers and lists reuse Message-IDs: one of an earlier message that has one.
            QStringList ids;
            for (const Message &earlier : _messages)
                if (!earlier.message_id.isEmpty()) ids << earlier.message_id;
            if (!ids.isEmpty()) message.message_id = ids[_random.bounded(int(ids.size()))];
        }
        if (message.message_id.isEmpty() && kind != QLatin1String("none"))
            message.message_id = QStringLiteral("<m%1@x.test>").arg(_messages.size());
        message.bytes = incoming_mail(QStringLiteral("ann@example.test"), message.subject,
                                      QStringLiteral("Body of ") + message.subject, message.message_id);
        _trail << QStringLiteral("%1 arrives with Message-ID %2")
                      .arg(message.subject, message.message_id.isEmpty() ? QStringLiteral("none") : message.message_id);
        _messages.push_back(message);
        return _imap.append(_scene.user, ORDERS, {message.bytes});
    }

    void refuse(const QString &command) {
        if (command == QLatin1String("copy")) {
            _trail << QStringLiteral("the next COPY is refused");
            _faults->refuse_copies = 1;
        } else {
            _trail << QStringLiteral("the next delete is refused");
            _faults->refuse_deletes = 1;
        }
    }

    // The server renumbers the folder: its messages come back under new UIDs and a new
    // UIDVALIDITY, the user's note first and flagged as it was.
    QString renumber() {
        _trail << QStringLiteral("the folder is renumbered");
        const QStringList present = subjects_in(ORDERS);
        const QStringList done = subjects_in(DONE);
        QList<QByteArray> mails;
        for (const Message &message : _messages) {
            if (!present.contains(message.subject)) continue;
            mails << message.bytes;
            // A message whose copy is made and which is still here is copied again once its
            // follow-up is carried over (or dropped and answered again).
            if (done.contains(message.subject)) ++_copies_allowed[message.subject];
        }
        QString error = _imap.run_commands(_scene.user, {"DELETE Orders", "CREATE Orders"});
        if (error.isEmpty()) error = add_note();
        if (error.isEmpty() && !mails.isEmpty()) error = _imap.append(_scene.user, ORDERS, mails);
        return error.isEmpty() ? QString() : fail(error);
    }

    QString run_once() {
        _trail << QStringLiteral("run");
        const QStringList before = subjects_in(ORDERS);
        const WorkflowExecutionResult result = _scene.engine->run_workflow(*_scene.storage->get_workflow(*_scene.workflow.id));
        if (result.status == QLatin1String("error")) return fail(QStringLiteral("the run failed: ") + result.detail);
        return check(before);
    }

    QString check(const QStringList &before) {
        const QStringList after = subjects_in(ORDERS);
        const QStringList done = subjects_in(DONE);
        const std::map<QString, int> answers = answered();
        const std::map<QString, int> dropped = drops();
        std::map<QString, int> answered_per_fingerprint;
        for (const Message &message : _messages) {
            const QString fingerprint = message.message_id.isEmpty() ? message.subject : message.message_id;
            const int sent = answers.count(message.subject) ? answers.at(message.subject) : 0;
            answered_per_fingerprint[fingerprint] += sent;
            const int drops_of = dropped.count(message.subject) ? dropped.at(message.subject) : 0;
            if (!_once && before.contains(message.subject) && sent != 1 + drops_of)
                return fail(QStringLiteral("%1 answered %2 times, its follow-up dropped %3 times")
                                .arg(message.subject).arg(sent).arg(drops_of));
            const int copies = int(done.count(message.subject));
            const int allowed = 1 + (_copies_allowed.count(message.subject) ? _copies_allowed.at(message.subject) : 0);
            if (copies > allowed)
                return fail(QStringLiteral("%1 copied %2 times, at most %3").arg(message.subject).arg(copies).arg(allowed));
            if (before.contains(message.subject) && !after.contains(message.subject) && copies == 0)
                return fail(message.subject + QStringLiteral(" left the folder without its copy in Done"));
            if (!after.contains(message.subject) && sent == 0)
                return fail(message.subject + QStringLiteral(" left the folder unanswered"));
        }
        if (_once)
            for (const auto &[fingerprint, sent] : answered_per_fingerprint)
                if (sent > 1) return fail(QStringLiteral("%1 answered %2 times").arg(fingerprint).arg(sent));
        if (!after.contains(QStringLiteral("Note"))) return fail(QStringLiteral("the user's note left the folder"));
        int flagged = 0;
        for (const QString &name : _imap.message_files(_scene.user, ORDERS))
            flagged += name.section(QStringLiteral(":2,"), 1).contains(QLatin1Char('T'));
        if (flagged != 1) return fail(QStringLiteral("%1 messages flagged \\Deleted in the folder").arg(flagged));
        return {};
    }

    QStringList subjects_in(const QString &folder) const {
        QStringList subjects;
        for (const FetchedMessage &message : MailService({}, {}, test::reader_options()).fetch_messages(_scene.imap_account, 100, false, folder))
            subjects << message.subject;
        return subjects;
    }

    // Answers by the subject of the message answered.
    std::map<QString, int> answered() const {
        std::map<QString, int> count;
        for (const ReceivedMail &mail : _smtp.received())
            ++count[top_header(mail.data, "Subject").mid(QStringLiteral("Answer ").size())];
        return count;
    }

    // Follow-ups dropped and named, by the subject of their message.
    std::map<QString, int> drops() const {
        std::map<QString, int> count;
        for (const EventRecord &event : _scene.storage->list_events(10000))
            if (event.details.contains(QLatin1String("this message's Message-ID: a follow-up is carried over")))
                ++count[event.reference.section(QStringLiteral(" | "), 0, 0)];
        return count;
    }

    SmtpTestServer &_smtp;
    ImapTestServer &_imap;
    QRandomGenerator _random;
    const bool _once;
    std::shared_ptr<LimitedImapFaults> _faults = std::make_shared<LimitedImapFaults>();
    std::unique_ptr<RespondScene> _responder;
    RespondScene &_scene = *_responder;
    QStringList _trail;
    std::vector<Message> _messages;
    std::map<QString, int> _copies_allowed;  // further copies, by subject
    const QStringList _script;
};

}  // namespace

class RespondFollowUpSequencesTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Fixed cases first: two messages sharing a Message-ID whose first move is refused once
    // after its COPY (the delete) or at its COPY, and the folder renumbered with a follow-up
    // due for one of two such messages; then generated sequences.
    void arrivals_refusals_renumberings_and_restarts_data() {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<bool>("once");
        QTest::addColumn<bool>("uidplus");
        QTest::addColumn<QStringList>("script");
        const QStringList shared_delete{"own", "shared", "delete", "run", "run"};
        const QStringList shared_copy{"own", "shared", "copy", "run", "run"};
        const QStringList renumbered{"own", "delete", "run", "shared", "renumber", "run", "run"};
        for (const bool uidplus : {true, false}) {
            const QString server = uidplus ? QStringLiteral("UIDPLUS") : QStringLiteral("no UIDPLUS");
            QTest::newRow(qPrintable(QStringLiteral("shared Message-ID, delete refused, ") + server))
                << 1u << false << uidplus << shared_delete;
            QTest::newRow(qPrintable(QStringLiteral("shared Message-ID, COPY refused, ") + server))
                << 1u << false << uidplus << shared_copy;
            QTest::newRow(qPrintable(QStringLiteral("shared Message-ID, renumbered, ") + server))
                << 1u << false << uidplus << renumbered;
        }
        QTest::newRow("shared Message-ID, delete refused, send only once on") << 1u << true << true << shared_delete;
        QList<quint32> seeds{7501, 7502, 7503};
        if (const QByteArray given = qgetenv("ENVELORIX_TEST_SEED"); !given.isEmpty()) seeds = {given.toUInt()};
        for (const quint32 seed : seeds) {
            QTest::newRow(qPrintable(QStringLiteral("%1, send only once off, UIDPLUS").arg(seed)))
                << seed << false << true << QStringList();
            QTest::newRow(qPrintable(QStringLiteral("%1, send only once off, no UIDPLUS").arg(seed)))
                << seed << false << false << QStringList();
            QTest::newRow(qPrintable(QStringLiteral("%1, send only once on").arg(seed))) << seed << true << true << QStringList();
        }
    }
    void arrivals_refusals_renumberings_and_restarts() {
        QFETCH(quint32, seed);
        QFETCH(bool, once);
        QFETCH(bool, uidplus);
        QFETCH(QStringList, script);
        _smtp.clear();
        Sequence sequence(_smtp, _imap, seed, once, uidplus, script);
        const QString failure = sequence.run(script.isEmpty() ? 40 : 0);
        if (!failure.isEmpty()) {
            qWarning().noquote() << failure;
            QFAIL("a sequence failed: its seed and its steps are above");
        }
    }

    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
};

QTEST_GUILESS_MAIN(RespondFollowUpSequencesTest)
#include "tst_respond_follow_up_sequences.moc"
