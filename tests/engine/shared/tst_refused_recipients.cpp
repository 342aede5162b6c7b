// A server that takes a mail for some recipients and refuses others: each sending runner names
// every refused recipient with the server's reply, warns, reports and never mails the item
// again. A recipient limit (452 after the first RCPT) refuses no one: the others get the mail
// in further transactions.

#include "envelorix/engine/automation_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QString DEST = QStringLiteral("dest@example.test");
const QString OPS = QStringLiteral("ops@example.test");
const QString SECOND = QStringLiteral("second@example.test");
const QString THIRD = QStringLiteral("third@example.test");

QString text_body(const QByteArray &mail) {
    for (const MimePartInfo &part : mime_leaves(mail))
        if (part.content_type == QLatin1String("text/plain"))
            return QString::fromUtf8(part.decoded).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return {};
}

QByteArray incoming_mail() {
    return "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: Order\r\n"
           "Date: Mon, 6 May 2024 10:00:00 +0000\r\nMessage-ID: <order-1@example.test>\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease confirm.\r\n";
}


// A workflow of the category that mails `to` once through the SMTP account of `user`, with
// error reports to OPS: a watched file, a matching incoming message or a scheduled run.
struct MailerScene {
    QTemporaryDir files;
    QTemporaryDir incoming;
    EngineFixture fixture;
    Workflow workflow;

    MailerScene(SmtpTestServer &smtp, ImapTestServer &imap, const QString &category, const QStringList &to,
                const QString &user, const SmtpTimeouts &timeouts = {},
                const QString &listener = QStringLiteral("starttls")) {
        WorkflowServiceOptions options = test::engine_options();
        options.mail.incoming_temp_dir = incoming.path();
        options.mail.smtp_timeouts = timeouts;
        fixture.engine = std::make_shared<TestWorkflowService>(
            fixture.storage, fixture.logger, [] { return QStringLiteral("en"); }, std::move(options));
        SMTPAccount account = smtp.account(listener, user);
        account.id = fixture.storage->save_smtp_account(account);
        MailTemplate mail;
        mail.name = QStringLiteral("Note");
        mail.is_default_language = true;
        mail.subject_template = QStringLiteral("Note");
        mail.plain_text_template = QStringLiteral("Hello");
        const qint64 template_id = fixture.storage->save_mail_template(mail);

        Json config = {{"recipients", {{"to", to.join(QStringLiteral(", "))}}},
                       {"template", {{"template_id", template_id}, {"language_mode", ""}}},
                       {"actions",
                        {{"send_delay_ms", 0},
                         {"send_error_report", true},
                         {"error_report_smtp_account_id", *account.id},
                         {"error_report_to", OPS}}}};
        std::optional<qint64> imap_id;
        if (category == CATEGORY_SEND_FOLDER) {
            config["trigger"] = {{"mode", "scan"}, {"folder_path", files.path()}};
            config["filters"] = {{"stable_seconds", 0}};
            QFile file(QDir(files.path()).filePath(QStringLiteral("a.pdf")));
            if (!file.open(QIODevice::WriteOnly) || file.write("pdf") != 3) qFatal("cannot write the watched file");
        } else if (category == CATEGORY_RESPOND_EMAIL) {
            const QString imap_user = imap.add_user();
            imap_id = fixture.storage->save_imap_account(imap.account(imap_user));
            config["mailbox"] = {{"source_paths", Json::array({"INBOX"})}, {"subject_regex", "Order"}};
            config["actions"]["action_mode"] = "send";
            imap.deliver(imap_user, QStringLiteral("INBOX"), incoming_mail());
        } else {
            config["schedule"] = {{"schedule_type", "daily"}, {"time_of_day", "00:00"}};
        }
        workflow = fixture.stored_workflow(QStringLiteral("Mailer"), category, config);
        workflow.smtp_account_id = account.id;
        workflow.imap_account_id = imap_id;
        fixture.storage->save_workflow(workflow);
    }

    WorkflowExecutionResult run() const {
        return fixture.engine->run_workflow(*fixture.storage->get_workflow(*workflow.id));
    }

    // A pass of the automation, as after the run: the scheduled send is not due again; the
    // others run and must find nothing new to mail.
    void run_next_pass() const {
        AutomationService automation(fixture.storage, fixture.engine);
        automation._run_pass();
    }
};

// The envelope of each message received, in order.
QStringList envelopes(const SmtpTestServer &smtp) {
    QStringList out;
    for (const ReceivedMail &mail : smtp.received()) out << mail.rcpt_tos.join(QLatin1Char(','));
    return out;
}

// Each server: one that answers command by command, and one that offers PIPELINING, where
// the sender, the recipients and DATA go out together.
const QStringList LISTENERS{QStringLiteral("starttls"), QStringLiteral("pipelining_starttls")};

void add_category_rows(const char *what) {
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("listener");
    for (const QString &listener : LISTENERS)
        for (const QString &category : {CATEGORY_SEND_FOLDER, CATEGORY_RESPOND_EMAIL, CATEGORY_SCHEDULE})
            QTest::addRow("%s, %s, %s", qPrintable(category), what, qPrintable(listener)) << category << listener;
}

}  // namespace

class RefusedRecipientsTest : public QObject {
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

    // With a recipient limit the others go in further transactions, so only the 550 is named.
    void refused_recipients_are_named_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("limited");
        QTest::addColumn<QString>("listener");
        for (const QString &listener : LISTENERS)
            for (const QString &category : {CATEGORY_SEND_FOLDER, CATEGORY_RESPOND_EMAIL, CATEGORY_SCHEDULE}) {
                QTest::addRow("%s, one address refused, %s", qPrintable(category), qPrintable(listener))
                    << category << false << listener;
                QTest::addRow("%s, one address refused under a recipient limit, %s", qPrintable(category),
                              qPrintable(listener))
                    << category << true << listener;
            }
    }
    void refused_recipients_are_named() {
        QFETCH(QString, category);
        QFETCH(bool, limited);
        QFETCH(QString, listener);
        const QStringList refused{SmtpTestServer::REFUSED_RECIPIENT + QStringLiteral(" (550 5.1.1 No such user here)")};
        MailerScene scene(_smtp, _imap, category, {DEST, SmtpTestServer::REFUSED_RECIPIENT, SECOND},
                          limited ? SmtpTestServer::RECIPIENT_LIMITED_USER : SmtpTestServer::USER, {}, listener);
        const WorkflowExecutionResult result = scene.run();

        // Each accepted recipient got the mail once; the error report names every refusal.
        const auto mails = _smtp.received();
        QCOMPARE(envelopes(_smtp), limited ? (QStringList{DEST, SECOND, OPS}) : (QStringList{DEST + "," + SECOND, OPS}));
        QCOMPARE(top_header(mails.back().data, "Subject"), QStringLiteral("Envelorix error report: Mailer"));
        const QString report = text_body(mails.back().data);
        for (const QString &item : refused) QVERIFY2(report.contains(item), qPrintable(report));

        QCOMPARE(result.status, QStringLiteral("warning"));
        QCOMPARE(result.stats.value("refused_recipients", -1), refused.size());
        const QString counted = QStringLiteral(", 1 recipient refused by the server");
        QVERIFY2(result.summary.endsWith(counted), qPrintable(result.summary));
        const auto runs = scene.fixture.storage->list_workflow_runs(10, *scene.workflow.id);
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].status, QStringLiteral("warning"));
        QVERIFY2(runs[0].summary.endsWith(counted), qPrintable(runs[0].summary));

        const Json &entries = result.stats["delivery_details"];
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(json_text(entries[0], "status"), QStringLiteral("sent"));
        QCOMPARE(json_text(entries[0], "detail"),
                 QStringLiteral("Sent to the other recipients. Refused by the server: ") +
                     refused.join(QStringLiteral("; ")));

        std::optional<EventRecord> warning;
        for (const EventRecord &event : scene.fixture.storage->list_events())
            if (event.event_type == QLatin1String("workflow_recipients_refused")) warning = event;
        QVERIFY2(warning, "no event names the refused recipients");
        QCOMPARE(warning->status, QStringLiteral("warning"));
        QCOMPARE(warning->message, QStringLiteral("Recipients refused by the server for Mailer"));
        QCOMPARE(warning->reference, json_text(entries[0], "reference"));
        QCOMPARE(warning->details, refused.join(QLatin1Char('\n')));

        _smtp.clear();
        scene.run_next_pass();
        QVERIFY(_smtp.received().empty());
        QCOMPARE(scene.fixture.storage->get_workflow(*scene.workflow.id)->last_status,
                 category == CATEGORY_SCHEDULE ? QStringLiteral("warning") : QStringLiteral("idle"));
    }

    // A server that takes one recipient per transaction (452 to the others): every runner mails
    // each recipient once, in further transactions of the same message, and names no refusal.
    void recipient_limit_reaches_every_recipient_data() { add_category_rows("one recipient per transaction"); }
    void recipient_limit_reaches_every_recipient() {
        QFETCH(QString, category);
        QFETCH(QString, listener);
        MailerScene scene(_smtp, _imap, category, {DEST, SECOND, THIRD}, SmtpTestServer::RECIPIENT_LIMITED_USER, {},
                          listener);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(envelopes(_smtp), (QStringList{DEST, SECOND, THIRD}));
        for (const ReceivedMail &mail : _smtp.received())
            QCOMPARE(top_header(mail.data, "To"), (QStringList{DEST, SECOND, THIRD}).join(QStringLiteral(", ")));
        QCOMPARE(result.status, QStringLiteral("success"));
        QVERIFY(!result.stats.contains("refused_recipients"));
        QCOMPARE(json_text(result.stats["delivery_details"][0], "status"), QStringLiteral("sent"));

        _smtp.clear();
        scene.run_next_pass();
        QVERIFY(_smtp.received().empty());
    }

    // A further transaction whose message went over and was never confirmed: the item is left
    // possibly sent, and the recipient who got it in the first transaction never again.
    void unconfirmed_further_transaction_is_never_repeated_data() { add_category_rows("second transaction unanswered"); }
    void unconfirmed_further_transaction_is_never_repeated() {
        QFETCH(QString, category);
        QFETCH(QString, listener);
        MailerScene scene(_smtp, _imap, category, {DEST, SmtpTestServer::UNANSWERED_RECIPIENT},
                          SmtpTestServer::RECIPIENT_LIMITED_USER, SmtpTimeouts::uniform(1500), listener);
        scene.run();
        QCOMPARE(envelopes(_smtp).mid(0, 2), (QStringList{DEST, SmtpTestServer::UNANSWERED_RECIPIENT}));
        bool warned = false;
        for (const EventRecord &event : scene.fixture.storage->list_events())
            warned = warned || event.message.contains(QStringLiteral("may already have sent the mail"));
        QVERIFY2(warned, "no event says the mail may have gone out");

        _smtp.clear();
        scene.run_next_pass();
        QVERIFY2(!envelopes(_smtp).join(QLatin1Char(',')).contains(DEST), qPrintable(envelopes(_smtp).join('|')));
    }
};

QTEST_GUILESS_MAIN(RefusedRecipientsTest)
#include "tst_refused_recipients.moc"
