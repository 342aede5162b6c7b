// A server that takes a mail for some recipients and refuses others, by a 550 for one address
// or by a recipient limit (452 after the first RCPT): each sending runner names every refused
// recipient with the server's reply, warns, reports and never mails the item again.

#include "envelorix/engine/automation_service.h"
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

    void refused_recipients_are_named_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("limited");
        for (const QString &category : {CATEGORY_SEND_FOLDER, CATEGORY_RESPOND_EMAIL, CATEGORY_SCHEDULE}) {
            QTest::addRow("%s, one address refused", qPrintable(category)) << category << false;
            QTest::addRow("%s, recipient limit", qPrintable(category)) << category << true;
        }
    }
    void refused_recipients_are_named() {
        QFETCH(QString, category);
        QFETCH(bool, limited);
        const QStringList to = limited ? QStringList{DEST, QStringLiteral("second@example.test"),
                                                     QStringLiteral("third@example.test")}
                                       : QStringList{DEST, SmtpTestServer::REFUSED_RECIPIENT};
        const QStringList refused =
            limited ? QStringList{QStringLiteral("second@example.test (452 4.5.3 Too many recipients)"),
                                  QStringLiteral("third@example.test (452 4.5.3 Too many recipients)")}
                    : QStringList{SmtpTestServer::REFUSED_RECIPIENT + QStringLiteral(" (550 5.1.1 No such user here)")};

        QTemporaryDir files;
        QTemporaryDir incoming;
        EngineFixture fixture;
        WorkflowServiceOptions options;
        options.mail.incoming_temp_dir = incoming.path();
        fixture.engine = std::make_shared<TestWorkflowService>(
            fixture.storage, fixture.logger, [] { return QStringLiteral("en"); }, std::move(options));
        SMTPAccount account = _smtp.account(QStringLiteral("starttls"),
                                            limited ? SmtpTestServer::RECIPIENT_LIMITED_USER : SmtpTestServer::USER);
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
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("pdf") == 3);
        } else if (category == CATEGORY_RESPOND_EMAIL) {
            const QString user = _imap.add_user();
            imap_id = fixture.storage->save_imap_account(_imap.account(user));
            config["mailbox"] = {{"source_paths", Json::array({"INBOX"})}, {"subject_regex", "Order"}};
            config["actions"]["action_mode"] = "send";
            _imap.deliver(user, QStringLiteral("INBOX"), incoming_mail());
        } else {
            config["schedule"] = {{"schedule_type", "daily"}, {"time_of_day", "00:00"}};
        }
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Mailer"), category, config);
        workflow.smtp_account_id = account.id;
        workflow.imap_account_id = imap_id;
        fixture.storage->save_workflow(workflow);

        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*workflow.id));

        // The accepted recipient got the mail once; the error report names every refusal.
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(2));
        QCOMPARE(mails[0].rcpt_tos, QStringList{DEST});
        QCOMPARE(mails[1].rcpt_tos, QStringList{OPS});
        QCOMPARE(top_header(mails[1].data, "Subject"), QStringLiteral("Envelorix error report: Mailer"));
        const QString report = text_body(mails[1].data);
        for (const QString &item : refused) QVERIFY2(report.contains(item), qPrintable(report));

        QCOMPARE(result.status, QStringLiteral("warning"));
        QCOMPARE(result.stats.value("refused_recipients", -1), refused.size());
        const QString counted = limited ? QStringLiteral(", 2 recipients refused by the server")
                                        : QStringLiteral(", 1 recipient refused by the server");
        QVERIFY2(result.summary.endsWith(counted), qPrintable(result.summary));
        const auto runs = fixture.storage->list_workflow_runs(10, *workflow.id);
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
        for (const EventRecord &event : fixture.storage->list_events())
            if (event.event_type == QLatin1String("workflow_recipients_refused")) warning = event;
        QVERIFY2(warning, "no event names the refused recipients");
        QCOMPARE(warning->status, QStringLiteral("warning"));
        QCOMPARE(warning->message, QStringLiteral("Recipients refused by the server for Mailer"));
        QCOMPARE(warning->reference, json_text(entries[0], "reference"));
        QCOMPARE(warning->details, refused.join(QLatin1Char('\n')));

        // The next pass of the automation mails nothing again. The scheduled send is not due;
        // the others run and find nothing new.
        _smtp.clear();
        AutomationService automation(fixture.storage, fixture.engine);
        automation._run_pass();
        QVERIFY(_smtp.received().empty());
        QCOMPARE(fixture.storage->get_workflow(*workflow.id)->last_status,
                 category == CATEGORY_SCHEDULE ? QStringLiteral("warning") : QStringLiteral("idle"));
    }
};

QTEST_GUILESS_MAIN(RefusedRecipientsTest)
#include "tst_refused_recipients.moc"
