// The respond runner when an answer goes wrong, against real servers (Dovecot for the
// incoming mail, the SMTP test server for the answers): a message that cannot be answered
// is set aside on its own, an answer whose follow-up fails still counts, a very long
// Message-ID does not stop the reply, and a small run limit still reaches older mail.

#include "envelorix/mail/mime_limits.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/engine/rule_test_texts.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/scripted_transport.h"

#include <QDir>
#include <QTest>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <thread>

using namespace envelorix;
using namespace envelorix::test;

namespace {

std::vector<EventRecord> events_of_type(const Storage &storage, const QString &type) {
    std::vector<EventRecord> found;
    for (const EventRecord &event : storage.list_events(1000))
        if (event.event_type == type) found.push_back(event);
    return found;
}

std::vector<ReceivedMail> mails_to(const std::vector<ReceivedMail> &mails, const QString &address) {
    std::vector<ReceivedMail> found;
    for (const ReceivedMail &mail : mails)
        if (mail.rcpt_tos.contains(address)) found.push_back(mail);
    return found;
}

// Lowers the soft limit of open files for its lifetime, as a desktop session sets it.
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &_saved);
        struct rlimit lowered = _saved;
        lowered.rlim_cur = soft;
        _ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }
    bool ok() const { return _ok; }

private:
    struct rlimit _saved {};
    bool _ok = false;
};

int open_descriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).count()) - 2; }

QStringList subjects(const std::vector<ReceivedMail> &mails) {
    QStringList list;
    for (const ReceivedMail &mail : mails) list << top_header(mail.data, "Subject");
    return list;
}


}  // namespace

class RespondFailuresTest : public QObject {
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
    void init() { _smtp.clear(); }

    // The newer of two invoices cannot be answered for a reason of its own. The older one is
    // still answered in the same run; the newer is tried again by the next run, then given up
    // for good at the retry limit and reported once, and every event names it.
    // A message whose parts do not fit in memory cannot even be tested against the rules: it
    // is set aside the same way, named by its headers.
    // A message over the reader's limits (here: a small one of more parts than any mail has) is
    // set aside unread before GMime could run out of memory on it.
    void unanswerable_message_is_set_aside_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("unreadable");  // "memory", "parts" or empty
        QTest::newRow("no sender address") << "Accounts Department"
                                           << "The matching email has no sender address to reply to." << QString();
        QTest::newRow("refused at the end of the data")
            << "Accounts <" + SmtpTestServer::REJECTED_RECIPIENT + ">"
            << "The SMTP server rejected the message: 554 5.7.1 Message refused by the content filter" << QString();
        QTest::newRow("address a mail cannot carry")
            << QString::fromUtf8("Accounts <j\xc3\xbcrgen@example.test>") << "is not a plain e-mail address." << QString();
        QTest::newRow("message that cannot be read")
            << "Accounts <accounts@example.test>" << "The message could not be read: not enough memory" << "memory";
        QTest::newRow("message over the reader's limits")
            << "Accounts <accounts@example.test>"
            << QStringLiteral("The message could not be read: It holds more than %1 parts").arg(MimeLimits::MAX_PARTS)
            << "parts";
    }
    void unanswerable_message_is_set_aside() {
        QFETCH(QString, from);
        QFETCH(QString, reason);
        QFETCH(QString, unreadable);
        const bool readable = unreadable.isEmpty();
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice"},
            "actions": {"action_mode": "reply", "error_retry_limit": 2, "send_error_report": true,
                        "error_report_to": "admin@example.test"}})"),
                           QStringLiteral("Re: {subject}"));
        setup.workflow.config["actions"]["error_report_smtp_account_id"] = *setup.workflow.smtp_account_id;
        setup.storage->save_workflow(setup.workflow);
        if (unreadable == QLatin1String("memory"))
            setup.reading = [](const QByteArray &message) {
                if (message.contains("Invoice A overdue")) throw std::bad_alloc();
            };
        QByteArray newer = incoming_mail(from, QStringLiteral("Invoice A overdue"), QStringLiteral("x"),
                                         QStringLiteral("<a@x.test>"), {{QStringLiteral("a.txt"), "a"}});
        if (unreadable == QLatin1String("parts"))
            newer.replace("--b1--\r\n", QByteArray("--b1\r\n\r\n").repeated(MimeLimits::MAX_PARTS) + "--b1--\r\n");
        // A message that cannot be read was never tested against the rules.
        const QString matched = readable ? QStringLiteral("Matched 2 emails") : QStringLiteral("Matched 1 email");
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("dave@example.test"), QStringLiteral("Invoice B"),
                                    QStringLiteral("x"), QStringLiteral("<b@x.test>")));
        _imap.deliver(setup.user, QStringLiteral("INBOX"), newer);
        const auto events = [&] { return events_of_type(*setup.storage, QStringLiteral("workflow_message_error")); };

        const WorkflowExecutionResult first = setup.run();
        QVERIFY2(first.status == QLatin1String("warning"), qPrintable(first.status + ": " + first.detail));
        QCOMPARE(first.summary, matched + QStringLiteral(", 1 message could not be answered"));
        QCOMPARE(first.stats.value("replied", -1), 1);
        QCOMPARE(first.stats.value("error_messages", -1), 1);
        QVERIFY2(first.detail.contains(QStringLiteral(" Not answered: Invoice A overdue | ")), qPrintable(first.detail));
        QVERIFY2(first.detail.contains(reason), qPrintable(first.detail));
        QCOMPARE(mails_to(_smtp.received(), QStringLiteral("dave@example.test")).size(), std::size_t(1));
        QCOMPARE(events().size(), std::size_t(1));
        const EventRecord event = events().front();
        for (const QString &part : {QStringLiteral("INBOX, UID 2"), QStringLiteral("Subject: Invoice A overdue"),
                                    QStringLiteral("From: Accounts"), reason, QStringLiteral("Attempt 1 of 2")})
            QVERIFY2(event.details.contains(part), qPrintable(event.details));
        const auto runs = setup.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].summary,
                 QStringLiteral("Matched %1 emails, 1 message could not be answered").arg(readable ? 2 : 1));
        QVERIFY2(runs[0].detail.contains(reason), qPrintable(runs[0].detail));

        // Tried again, and given up at the limit: reported once, with where it is and why.
        const WorkflowExecutionResult second = setup.run();
        QCOMPARE(second.status, QStringLiteral("error"));
        QCOMPARE(second.summary, QStringLiteral("Checked mailbox, no response sent, 1 message could not be answered"));
        QCOMPARE(second.stats.value("parked_errors", -1), 1);
        QVERIFY2(events().size() == 2 && events().front().details.contains(QStringLiteral("Attempt 2 of 2")),
                 qPrintable(events().front().details));
        const auto reports = mails_to(_smtp.received(), QStringLiteral("admin@example.test"));
        QCOMPARE(reports.size(), std::size_t(1));
        const QString report = QString::fromUtf8(mime_leaves(reports[0].data).front().decoded);
        for (const QString &part : {QStringLiteral("Message: INBOX, UID 2, From: Accounts"),
                                    QStringLiteral("Subject: Invoice A overdue"), QStringLiteral("Attempts: 2"),
                                    reason})
            QVERIFY2(report.contains(part), qPrintable(report));

        // Passed over for good: no answer, no event, no report.
        const WorkflowExecutionResult third = setup.run();
        QCOMPARE(third.status, QStringLiteral("idle"));
        QCOMPARE(events().size(), std::size_t(2));
        QCOMPARE(_smtp.received().size(), std::size_t(2));
        QVERIFY(setup.processed_messages().contains("message-id:<b@x.test>"));
        QVERIFY(!setup.processed_messages().contains("message-id:<a@x.test>"));
    }

    // A mail of 1,100 attachments is forwarded under an open-files limit far below that number:
    // building and sending it holds a few descriptors whatever it carries, and the other
    // message of the run is forwarded too.
    void forward_of_more_attachments_than_open_files_allowed() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice"},
            "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "forward"}})"));
        std::vector<Attachment> many;
        for (int i = 0; i < 1100; ++i)
            many.push_back({QStringLiteral("page-%1.txt").arg(i, 4, 10, QLatin1Char('0')), "page " + QByteArray::number(i)});
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Invoice pages"), QStringLiteral("x"),
                                    QStringLiteral("<many@x.test>"), many));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("bob@example.test"), QStringLiteral("Invoice 2"), QStringLiteral("y"),
                                    QStringLiteral("<two@x.test>"), {{QStringLiteral("two.txt"), "two"}}));
        WorkflowExecutionResult result;
        {
            const OpenFilesLimit limit(rlim_t(open_descriptors() + 200));
            QVERIFY(limit.ok());
            result = setup.run();
        }
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.status + ": " + result.detail));
        QCOMPARE(result.stats.value("sent", -1), 2);
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(2));
        const auto &big = mime_leaves(mails[0].data).size() > 1000 ? mails[0] : mails[1];
        int pages = 0;
        for (const MimePartInfo &part : mime_leaves(big.data))
            if (part.filename.startsWith(QLatin1String("page-"))) {
                QCOMPARE(part.decoded, "page " + QByteArray::number(part.filename.mid(5, 4).toInt()));
                ++pages;
            }
        QCOMPARE(pages, 1100);
    }

    // Two messages whose 100,000-character subjects differ only at their ends are set aside.
    // The history keeps 500 characters of each subject, sender and reference, marked as cut, in
    // the events, the run and its statistics; each message still has a fingerprint of its own.
    void set_aside_message_is_named_in_500_characters() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "^Invoice"},
            "actions": {"action_mode": "reply", "error_retry_limit": 3}})"));
        const QString long_subject = QStringLiteral("Invoice ") + QString(100000, QLatin1Char('x'));
        const QString long_sender = QString(50000, QLatin1Char('s'));  // a name, no address to reply to
        for (const QString &end : {QStringLiteral("A"), QStringLiteral("B")})
            _imap.deliver(setup.user, QStringLiteral("INBOX"), incoming_mail(long_sender, long_subject + end, QStringLiteral("x")));
        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.stats.value("error_messages", -1), 2);
        const QChar cut(0x2026);
        const auto events = events_of_type(*setup.storage, QStringLiteral("workflow_message_error"));
        QCOMPARE(events.size(), std::size_t(2));
        for (const EventRecord &event : events) {
            QCOMPARE(event.reference.size(), 500);
            QVERIFY(event.reference.startsWith(QStringLiteral("Invoice xxx")) && event.reference.endsWith(cut));
            QVERIFY2(event.details.size() < 1300, qPrintable(event.details.left(2000)));
            QVERIFY(event.details.contains(QStringLiteral("Subject: Invoice xxx")));
            QCOMPARE(event.details.count(cut), 2);  // subject and sender
        }
        for (const Json &entry : result.stats["delivery_details"]) {
            const QString reference = QString::fromStdString(entry["reference"].get<std::string>());
            QVERIFY(reference.size() == 500 && reference.endsWith(cut));
        }
        const auto runs = setup.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY2(runs[0].detail.size() < 2000, qPrintable(runs[0].detail.left(3000)));
        QVERIFY2(runs[0].stats_json.size() < 3000, qPrintable(runs[0].stats_json.left(3000)));
        // Told apart by what differs past the cut.
        const Json failed =
            setup.storage->get_workflow(*setup.workflow.id)->config["runtime"].value("failed_messages", Json::object());
        QCOMPARE(failed.size(), std::size_t(2));
        QVERIFY(setup.storage->get_workflow(*setup.workflow.id)->config.dump().size() < 5000);
    }

    // A message that could not be answered once is answered when a later run can: it is not
    // held back by its earlier attempt.
    void set_aside_message_is_answered_once_it_can_be() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "."},
            "recipients": {"to": "{company}"}, "actions": {"action_mode": "send", "error_retry_limit": 3}})"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Question"), QStringLiteral("x"),
                                    QStringLiteral("<q@x.test>")));
        QCOMPARE(setup.run().stats.value("error_messages", -1), 1);
        setup.workflow.config["recipients"]["to"] = "team@example.test";
        setup.storage->save_workflow(setup.workflow);
        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(_smtp.received().size(), std::size_t(1));
        const Json runtime = setup.storage->get_workflow(*setup.workflow.id)->config["runtime"];
        QVERIFY2(runtime.value("failed_messages", Json::object()).empty(), runtime.dump().c_str());
    }

    // The answers went out; the move after them fails. Both count as answered, the failed
    // move is named in the run and in an event, and neither message is answered again.
    void failed_follow_up_still_counts_the_answer() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": ".", "unread_only": false},
            "recipients": {"to": "team@example.test"},
            "actions": {"action_mode": "send", "move_mail_to_folder": "Nowhere"}})"),
                           QStringLiteral("Answer {subject}"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Older"), QStringLiteral("x"),
                                    QStringLiteral("<old@x.test>")));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Newer"), QStringLiteral("x"),
                                    QStringLiteral("<new@x.test>")));
        const WorkflowExecutionResult result = setup.run();
        QVERIFY2(result.status == QLatin1String("warning"), qPrintable(result.status + ": " + result.detail));
        QCOMPARE(result.summary, QStringLiteral("Matched 2 emails"));
        QCOMPARE(result.stats.value("sent", -1), 2);
        const QString failure = QStringLiteral("Mailbox folder not found or not writable: Nowhere");
        QVERIFY2(result.detail.contains(QStringLiteral(" Answered, but the follow-up failed: Newer | ")),
                 qPrintable(result.detail));
        QCOMPARE(result.detail.count(failure), 2);
        const auto runs = setup.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].status, QStringLiteral("warning"));
        QCOMPARE(runs[0].summary, QStringLiteral("Matched 2 emails"));
        QVERIFY2(runs[0].detail.contains(failure), qPrintable(runs[0].detail));
        const auto events = events_of_type(*setup.storage, QStringLiteral("workflow_message_follow_up_failed"));
        QCOMPARE(events.size(), std::size_t(2));
        QVERIFY2(events.front().details.contains(failure), qPrintable(events.front().details));
        QCOMPARE(subjects(_smtp.received()), (QStringList{"Answer Newer", "Answer Older"}));
        QVERIFY(setup.storage->list_error_incidents().empty());

        _smtp.clear();
        QCOMPARE(setup.run().status, QStringLiteral("idle"));
        QVERIFY(_smtp.received().empty());
        QCOMPARE(_imap.message_files(setup.user, QStringLiteral("INBOX")).size(), 2);
    }

    // A Message-ID may be longer than a header line can be (1,518 characters here). The reply
    // still goes out, without a header line over 998 octets: the id is left out.
    void reply_to_a_very_long_message_id() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "."}, "actions": {"action_mode": "reply"}})"));
        const QString id = QStringLiteral("<") + QString(1503, QLatin1Char('m')) + QStringLiteral("@example.test>");
        QCOMPARE(id.size(), 1518);
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Question"), QStringLiteral("x"), id));
        const WorkflowExecutionResult result = setup.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.status + ": " + result.detail));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        const QByteArray head = mails[0].data.left(mails[0].data.indexOf("\r\n\r\n"));
        for (const QByteArray &line : head.split('\n')) QVERIFY2(line.size() <= 999, line.left(40).constData());
        QCOMPARE(top_header(mails[0].data, "In-Reply-To"), QStringLiteral("<absent>"));
        QVERIFY(setup.processed_messages().contains(("message-id:" + id.toLower()).toStdString()));
    }

    // With a run limit under ten and new matching mail before every run, the older mail a run
    // read is answered too, not only the newest: the older share holds for the answers.
    void small_run_limit_still_answers_older_mail() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "^Order", "unread_only": false},
            "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "send", "max_emails_per_run": 2}})"),
                           QStringLiteral("Answer {subject}"));
        int number = 0;
        const auto arrive = [&](int count) {
            QList<QByteArray> mails;
            for (int i = 0; i < count; ++i, ++number)
                mails << incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order %1").arg(number),
                                       QStringLiteral("x"), QStringLiteral("<order%1@x.test>").arg(number));
            return _imap.append(setup.user, QStringLiteral("INBOX"), mails);
        };
        const QString first = arrive(13);  // Order 0 is the oldest
        QVERIFY2(first.isEmpty(), qPrintable(first));
        int answered_in = 0;
        for (int run = 1; run <= 3 && !answered_in; ++run) {
            if (run > 1) {
                const QString error = arrive(3);
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
            const WorkflowExecutionResult result = setup.run();
            QVERIFY2(result.stats.value("sent", -1) == 2, qPrintable(result.summary));
            if (subjects(_smtp.received()).contains(QStringLiteral("Answer Order 0"))) answered_in = run;
        }
        // The first run finds nothing left behind; the second reaches the oldest.
        QVERIFY2(answered_in == 2, qPrintable(QStringLiteral("answered in run %1 (0: never); answers: %2")
                                                   .arg(answered_in)
                                                   .arg(subjects(_smtp.received()).join(", "))));
    }

    // A rule the regular-expression engine needs much memory for still decides (the large
    // invoices are answered); one it cannot check within its budget sets the message aside
    // and names it: once when first seen, once more when it is passed over for good. Where
    // another rule already fails, the unchecked rule decides nothing and no one is told.
    void rule_that_cannot_be_checked_is_named() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"sender_regex": "example\\.test",
            "body_regex": "invoice(.|\\n)*total, (\\w+\\s?)*$", "unread_only": false},
            "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "send", "error_retry_limit": 3}})"),
                           QStringLiteral("Answer {subject}"));
        QList<QByteArray> mails;
        for (const auto &[subject, size] : {std::pair{"Invoice 10 KB", 10'000}, {"Invoice 200 KB", 200'000},
                                            {"Invoice 2 MB", 2'000'000}})
            mails << incoming_mail(QStringLiteral("ann@example.test"), QString::fromLatin1(subject), invoice_body(size),
                                   QStringLiteral("<%1@x.test>").arg(size));
        mails << incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Question"), UNCHECKABLE_SENTENCE,
                               QStringLiteral("<question@x.test>"));
        mails << incoming_mail(QStringLiteral("eve@other.test"), QStringLiteral("Other sender"), UNCHECKABLE_SENTENCE,
                               QStringLiteral("<other@x.test>"));
        const QString appended = _imap.append(setup.user, QStringLiteral("INBOX"), mails);
        QVERIFY2(appended.isEmpty(), qPrintable(appended));
        const auto events = [&] { return events_of_type(*setup.storage, QStringLiteral("workflow_rule_not_checked")); };

        const WorkflowExecutionResult first = setup.run();
        QCOMPARE(subjects(_smtp.received()),
                 (QStringList{"Answer Invoice 2 MB", "Answer Invoice 200 KB", "Answer Invoice 10 KB"}));
        QVERIFY2(first.status == QLatin1String("warning"), qPrintable(first.status + ": " + first.summary));
        QCOMPARE(first.summary, QStringLiteral("Matched 3 emails, 1 message could not be answered"));
        QCOMPARE(events().size(), std::size_t(1));
        const EventRecord named = events().front();
        QCOMPARE(named.status, QStringLiteral("warning"));
        for (const QString &part : {QStringLiteral("Subject: Question"), QStringLiteral("INBOX, UID 4"),
                                    QStringLiteral("The rule '(\\w+\\s?)*$' could not be checked against the body"),
                                    QStringLiteral("tried again by the next run")})
            QVERIFY2(named.details.contains(part), qPrintable(named.details));

        // Tried again in silence, then passed over for good and named once more.
        _smtp.clear();
        QCOMPARE(setup.run().stats.value("error_messages", -1), 1);
        QCOMPARE(events().size(), std::size_t(1));
        const WorkflowExecutionResult last = setup.run();
        QCOMPARE(last.stats.value("parked_errors", -1), 1);
        QCOMPARE(events().size(), std::size_t(2));
        QVERIFY2(events().front().details.contains(QStringLiteral("passed over for good")),
                 qPrintable(events().front().details));
        QCOMPARE(setup.run().status, QStringLiteral("idle"));
        QCOMPARE(events().size(), std::size_t(2));
        QVERIFY(_smtp.received().empty());
    }

    // "Send only once per matching mail" off answers a message at every run, but not while
    // its move keeps failing: one answer and one event, whose text says what happens next;
    // once the folder exists the move goes through and nothing more is sent.
    void failing_follow_up_holds_back_the_answer_data() {
        QTest::addColumn<bool>("once");
        QTest::newRow("send only once off") << false;
        QTest::newRow("send only once on") << true;
    }
    void failing_follow_up_holds_back_the_answer() {
        QFETCH(bool, once);
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": ".", "unread_only": false},
            "recipients": {"to": "team@example.test"},
            "actions": {"action_mode": "send", "mark_mail_as_read": false, "move_mail_to_folder": "Done"}})"),
                           QStringLiteral("Answer {subject}"));
        setup.workflow.config["filters"]["duplicate_prevention"] = once;
        setup.storage->save_workflow(setup.workflow);
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order"), QStringLiteral("x"),
                                    QStringLiteral("<order@x.test>")));
        const auto events = [&] {
            return events_of_type(*setup.storage, QStringLiteral("workflow_message_follow_up_failed"));
        };
        for (int run = 0; run < 3; ++run) setup.run();
        QCOMPARE(subjects(_smtp.received()), QStringList{"Answer Order"});
        QCOMPARE(events().size(), std::size_t(1));
        const QString next = once ? QStringLiteral("is not answered again; marking or moving it is tried again at "
                                                   "each run.")
                                  : QStringLiteral("is not answered again until it is marked or moved, tried again at "
                                                   "each run, or until it leaves the folder.");
        QVERIFY2(events().front().details.endsWith(next), qPrintable(events().front().details));

        _imap.create_folder(setup.user, QStringLiteral("Done"));
        setup.run();
        QCOMPARE(_imap.message_files(setup.user, QStringLiteral("INBOX")).size(), 0);
        QCOMPARE(_imap.message_files(setup.user, QStringLiteral("Done")).size(), 1);
        setup.run();
        QCOMPARE(_smtp.received().size(), std::size_t(1));
        QCOMPARE(events().size(), std::size_t(1));
        const Json runtime = setup.storage->get_workflow(*setup.workflow.id)->config["runtime"];
        QVERIFY2(runtime.value("follow_ups_due", Json::object()).empty(), runtime.dump().c_str());
    }

    // A subject whose encoded words decode to text broken over lines is read as one line,
    // as the user sees it.
    void encoded_subject_with_line_breaks_data() {
        QTest::addColumn<QString>("subject");
        QTest::newRow("quoted-printable") << "=?UTF-8?Q?Invoice=0D=0A4711?=";
        QTest::newRow("base64") << "=?UTF-8?B?SW52b2ljZQ0KNDcxMQ==?=";
        QTest::newRow("line feed only") << "=?UTF-8?Q?Invoice=0A4711?=";
    }
    void encoded_subject_with_line_breaks() {
        QFETCH(QString, subject);
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "^invoice 4711$"},
            "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "send"}})"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), subject, QStringLiteral("x"),
                                    QStringLiteral("<inv@x.test>")));
        const WorkflowExecutionResult result = setup.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.status + ": " + result.summary));
        QCOMPARE(_smtp.received().size(), std::size_t(1));
    }

    // A quit while the server is silent after the second answer: the run is recorded as
    // stopped, with the answer that went out and the one that may have.
    void quit_during_a_run_is_recorded_with_what_it_did() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "."},
            "actions": {"action_mode": "reply"}})"), QStringLiteral("Re: {subject}"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(SmtpTestServer::UNANSWERED_RECIPIENT, QStringLiteral("Older"), QStringLiteral("x"),
                                    QStringLiteral("<older@x.test>")));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Newer"), QStringLiteral("x"),
                                    QStringLiteral("<newer@x.test>")));
        // The first answer goes through; the quit comes while the second one's end waits.
        setup.hook = [&] { setup.hook = [&] { setup.engine->request_quit(); }; };
        const WorkflowExecutionResult stopped = setup.run();
        setup.engine->clear_stop_request();
        const auto runs = setup.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY2(runs[0].summary.startsWith(QStringLiteral("Matched 2 emails")) &&
                     runs[0].summary.endsWith(QStringLiteral("(stopped before it finished)")),
                 qPrintable(runs[0].summary));
        QCOMPARE(runs[0].status, QStringLiteral("warning"));
        const Json details = parse_json_text(runs[0].stats_json, Json::object())["delivery_details"];
        QCOMPARE(details.size(), std::size_t(2));
        QCOMPARE(json_text(details[0], "status"), QStringLiteral("replied"));
        QVERIFY2(json_text(details[0], "reference").startsWith(QStringLiteral("Newer")), details.dump().c_str());
        QCOMPARE(json_text(details[1], "status"), QStringLiteral("skipped"));
        QVERIFY2(json_text(details[1], "detail").contains(QStringLiteral("It was not sent again")), details.dump().c_str());
        QVERIFY(stopped.interrupted);
        // Neither is answered again.
        _smtp.clear();
        setup.run();
        QVERIFY(_smtp.received().empty());
    }

    // A quit while a message is read (GMime parsing it) ends the run at once as stopped: the
    // message is neither set aside nor passed over, and the next run answers it.
    void quit_while_a_message_is_read() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice"},
            "actions": {"action_mode": "reply"}})"), QStringLiteral("Re: {subject}"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Invoice"), QStringLiteral("x"),
                                    QStringLiteral("<i@x.test>"), {{QStringLiteral("scan.txt"), QByteArray(2 << 20, 'x')}}));
        setup.reading = [&](const QByteArray &) { setup.engine->request_quit(); };
        const WorkflowExecutionResult stopped = setup.run();
        setup.engine->clear_stop_request();
        setup.reading = {};
        QVERIFY2(stopped.interrupted, qPrintable(stopped.status + ": " + stopped.summary));
        QVERIFY2(stopped.status != QLatin1String("error"), qPrintable(stopped.detail));
        QVERIFY(events_of_type(*setup.storage, QStringLiteral("workflow_message_error")).empty());
        QVERIFY(_smtp.received().empty());
        const WorkflowExecutionResult next = setup.run();
        QCOMPARE(next.stats.value("replied", -1), 1);
        QCOMPARE(mails_to(_smtp.received(), QStringLiteral("ann@example.test")).size(), std::size_t(1));
    }

    void quit_at_any_moment_of_a_heavy_message_data() {
        QTest::addColumn<int>("delay_ms");
        // Wherever each lands on this machine (reading, decoding, the context, the search, the
        // fingerprint, or after the answer), it lands somewhere in the run.
        for (const int delay : {0, 100, 600, 2500}) QTest::addRow("quit after %d ms", delay) << delay;
    }

    // A quit at any moment while a large message without Message-ID (its fingerprint reads
    // the body) is read and checked ends the run as a stop: nothing is named unreadable or
    // unchecked, and the message is answered once, by that run or by the next.
    void quit_at_any_moment_of_a_heavy_message() {
        QFETCH(int, delay_ms);
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice", "body_regex": "invoice"},
            "actions": {"action_mode": "reply"}})"), QStringLiteral("Re: {subject}"));
        _smtp.clear();
        QString body;
        body.reserve(16 << 20);
        while (body.size() < (16 << 20)) body += QStringLiteral("the amount due is stated below ");
        _imap.deliver(setup.user, QStringLiteral("INBOX"),
                      incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Invoice"), body + QStringLiteral("invoice")));
        std::atomic<bool> ended = false;
        std::thread quit([&] {
            for (int waited = 0; waited < delay_ms && !ended; waited += 5) QThread::msleep(5);
            if (!ended) setup.engine->request_quit();
        });
        const WorkflowExecutionResult first = setup.run();
        ended = true;
        quit.join();
        setup.engine->clear_stop_request();
        QVERIFY2(first.status != QLatin1String("error"), qPrintable(first.summary + ": " + first.detail));
        for (const char *type : {"workflow_message_error", "workflow_rule_not_checked"})
            QVERIFY2(events_of_type(*setup.storage, QString::fromLatin1(type)).empty(), type);
        setup.run();
        QCOMPARE(mails_to(_smtp.received(), QStringLiteral("ann@example.test")).size(), std::size_t(1));
    }

    // A message the search listed and the FETCH answer left out, still in the folder: named
    // as the backup names such messages, and the run is not a plain success.
    void listed_message_the_server_did_not_send_is_named() {
        auto server = ScriptedServer::create();
        server->send("* OK ready\r\n")
            .expect("A0001 LOGIN \"ann\" \"secret\"\r\n")
            .send("A0001 OK logged in\r\n")
            .expect("A0002 SELECT \"INBOX\"\r\n")
            .send("* OK [UIDVALIDITY 7] ok\r\nA0002 OK [READ-WRITE] selected\r\n")
            .expect("A0003 UID SEARCH ALL\r\n")
            .send("* SEARCH 5\r\nA0003 OK done\r\n")
            .expect("A0004 UID FETCH 5 (BODY.PEEK[])\r\n")
            .send("A0004 OK done\r\n")
            .expect("A0005 UID SEARCH UID 5\r\n")
            .send("* SEARCH 5\r\nA0005 OK done\r\n")
            .expect("A0006 LOGOUT\r\n")
            .send("* BYE\r\nA0006 OK bye\r\n");
        TempDataDir folder;
        const std::shared_ptr<Storage> storage = folder.open_storage();
        WorkflowServiceOptions options = test::engine_options();
        options.mail.transport_factory = server->factory();
        TestWorkflowService engine(storage, std::make_shared<LoggingService>(*storage), UiLanguageProvider(),
                                   std::move(options));
        IMAPAccount account;
        account.name = QStringLiteral("Scripted");
        account.host = QStringLiteral("imap.example.test");
        account.username = QStringLiteral("ann");
        account.password = QStringLiteral("secret");
        Workflow workflow;
        workflow.name = QStringLiteral("Responder");
        workflow.category = CATEGORY_RESPOND_EMAIL;
        workflow.imap_account_id = storage->save_imap_account(account);
        workflow.config = default_workflow_config(workflow.category);
        workflow.config["mailbox"]["source_paths"] = Json::array({"INBOX"});
        workflow.config["mailbox"]["subject_regex"] = ".";
        workflow.config["mailbox"]["unread_only"] = false;
        workflow.id = storage->save_workflow(workflow);

        const WorkflowExecutionResult result = engine.run_workflow(*storage->get_workflow(*workflow.id));
        QCOMPARE(server->failures(), QStringList());
        QVERIFY2(result.status == QLatin1String("warning"), qPrintable(result.status + ": " + result.summary));
        QVERIFY(result.record_history);
        const auto events = events_of_type(*storage, QStringLiteral("backup_messages_not_delivered"));
        QCOMPARE(events.size(), std::size_t(1));
        QCOMPARE(events.front().message,
                 QStringLiteral("Responder: the server did not send these listed messages; the next run asks for "
                                "them again: INBOX UID 5"));
        QCOMPARE(storage->list_workflow_runs().size(), std::size_t(1));
    }

    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
};

QTEST_GUILESS_MAIN(RespondFailuresTest)
#include "tst_respond_failures.moc"
