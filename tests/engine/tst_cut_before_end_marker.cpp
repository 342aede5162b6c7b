// A server that drops the connection in the middle of a message's content (the SMTP test
// server's cut@example.test, once) has nothing of that message; the system took the content
// in before the server read it, so the drop shows only once the content went over. Each
// runner's mail and each report mail is then failed, never possibly sent, and goes out at its
// next try; a later transaction of a mail whose first one went through names its recipient
// refused.

#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/engine/send_folder/record.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mail_service_options.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QString CUT = SmtpTestServer::CUT_RECIPIENT;
const QString OPS = QStringLiteral("ops@example.test");

// Events that name an item, or a report, as possibly sent.
QStringList possibly_sent(const Storage &storage) {
    QStringList named;
    for (const EventRecord &event : storage.list_events(1000))
        if (event.event_type.endsWith(QLatin1String("_possibly_sent")) ||
            event.event_type == QLatin1String("workflow_message_possibly_answered") ||
            event.message.contains(QLatin1String("may already have")))
            named << event.message;
    return named;
}

// The mails the server took for `address` (the error reports of a failed run go elsewhere).
int mails_to(const SmtpTestServer &smtp, const QString &address) {
    int count = 0;
    for (const ReceivedMail &mail : smtp.received()) count += mail.rcpt_tos.contains(address);
    return count;
}

// A workflow of the category that mails `to` through the account of `user` on `listener`, with
// error reports: a watched file, an incoming message (answered as `action`) or a scheduled run.
struct MailerScene {
    QTemporaryDir files;
    QTemporaryDir incoming;
    EngineFixture fixture;
    QDateTime now = QDateTime::currentDateTime();
    Workflow workflow;
    std::function<void()> no_hook;
    // Right after a message's content went over: when the server is cutting it (as it said
    // before its 354), waits until it has shut the connection, so the drop is on its way
    // before the program goes on to the message's end, as when a server drops it while the
    // system still takes the content in.
    std::function<void()> content_hook;
    std::function<void()> wait_for_cut;

    MailerScene(SmtpTestServer &smtp, ImapTestServer &imap, const QString &category, const QString &to,
                const QString &listener, const QString &action = QStringLiteral("send"),
                const QString &user = SmtpTestServer::USER) {
        WorkflowServiceOptions options = test::engine_options();
        options.mail.incoming_temp_dir = incoming.path();
        wait_for_cut = [this, &smtp] {
            const QDeadlineTimer deadline(60000);
            while (smtp.cut_begun() && !smtp.cut_done() && !deadline.hasExpired()) QThread::msleep(5);
            content_hook = wait_for_cut;  // for every message
        };
        content_hook = wait_for_cut;
        options.mail.transport_factory = [this] { return std::make_unique<HookTransport>(&no_hook, &content_hook); };
        options.clock = [this] { return now; };
        fixture.use_options(std::move(options));
        SMTPAccount account = smtp.account(listener, user);
        account.is_default = true;
        account.id = fixture.storage->save_smtp_account(account);
        MailTemplate mail;
        mail.name = QStringLiteral("Note");
        mail.is_default_language = true;
        mail.subject_template = QStringLiteral("Note");
        mail.plain_text_template = QStringLiteral("Hello");
        const qint64 template_id = fixture.storage->save_mail_template(mail);
        Json config = {{"recipients", {{"mode", "static"}, {"to", to}}},
                       {"template", {{"template_id", template_id}, {"language_mode", ""}}},
                       {"actions", {{"send_delay_ms", 0}, {"send_error_report", true}, {"error_report_to", OPS}}}};
        std::optional<qint64> imap_id;
        if (category == CATEGORY_SEND_FOLDER) {
            config["trigger"] = {{"mode", "scan"}, {"folder_path", files.path()}};
            config["filters"] = {{"stable_seconds", 0}};
            write(QStringLiteral("a.pdf"), "pdf");
        } else if (category == CATEGORY_RESPOND_EMAIL) {
            const QString imap_user = imap.add_user();
            imap_id = fixture.storage->save_imap_account(imap.account(imap_user));
            config["mailbox"] = {{"source_paths", Json::array({"INBOX"})}, {"subject_regex", "Order"}};
            config["actions"]["action_mode"] = action;
            const QString from = action == QLatin1String("reply") ? to : QStringLiteral("ann@example.test");
            imap.deliver(imap_user, QStringLiteral("INBOX"),
                         incoming_mail(from, QStringLiteral("Order"), QStringLiteral("Please confirm."),
                                       QStringLiteral("<order-1@example.test>")));
        } else {
            config["schedule"] = {{"schedule_type", "daily"}, {"time_of_day", "00:00"}};
        }
        workflow = fixture.stored_workflow(QStringLiteral("Mailer"), category, config);
        workflow.smtp_account_id = account.id;
        workflow.imap_account_id = imap_id;
        fixture.storage->save_workflow(workflow);
    }

    std::string write(const QString &name, const QByteArray &content) const {
        const QString path = QDir(files.path()).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) qFatal("cannot write a file");
        return path.toStdString();
    }
    Workflow stored() const { return *fixture.storage->get_workflow(*workflow.id); }
    WorkflowExecutionResult run() const { return fixture.engine->run_workflow(stored()); }
    // A later automation pass, once the wait of a report the server failed is over.
    void send_kept_reports_later() {
        now = now.addSecs(2 * 3600);
        Workflow later = stored();
        fixture.engine->send_kept_reports(later);
    }
};

}  // namespace

class CutBeforeEndMarkerTest : public QObject {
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

    // Plain, TLS and a server taking the envelope pipelined.
    void runner_mail_goes_out_again_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("listener");
        for (const char *listener : {"plain", "starttls", "pipelining"}) {
            QTest::addRow("scheduled send, %s", listener) << CATEGORY_SCHEDULE << "" << listener;
            QTest::addRow("send from folder, %s", listener) << CATEGORY_SEND_FOLDER << "" << listener;
            for (const char *action : {"reply", "forward", "send"})
                QTest::addRow("respond %s, %s", action, listener) << CATEGORY_RESPOND_EMAIL << action << listener;
        }
    }
    void runner_mail_goes_out_again() {
        QFETCH(QString, category);
        QFETCH(QString, action);
        QFETCH(QString, listener);
        MailerScene scene(_smtp, _imap, category, CUT, listener, action);
        scene.run();
        QCOMPARE(mails_to(_smtp, CUT), 0);
        QCOMPARE(possibly_sent(*scene.fixture.storage), QStringList());
        scene.run();
        QCOMPARE(mails_to(_smtp, CUT), 1);
        QCOMPARE(possibly_sent(*scene.fixture.storage), QStringList());
    }

    void report_goes_out_again_data() {
        QTest::addColumn<QString>("report");
        for (const char *report : {"failure", "file error", "message error", "refused recipients", "possibly sent rows"})
            QTest::newRow(report) << report;
    }
    // Kept for the next pass, as any report the server failed, and sent then.
    void report_goes_out_again() {
        QFETCH(QString, report);
        MailerScene scene(_smtp, _imap, CATEGORY_SEND_FOLDER, QStringLiteral("dest@example.test"),
                          QStringLiteral("plain"));
        scene.fixture.engine->runner = [](TestWorkflowService &, Workflow &) -> WorkflowExecutionResult {
            throw AppError(QStringLiteral("broken"));
        };
        Workflow workflow = scene.stored();
        workflow.config["actions"]["error_report_to"] = CUT.toStdString();
        scene.fixture.storage->save_workflow(workflow);
        const WorkflowReports &reports = scene.fixture.engine->reports();
        if (report == QLatin1String("failure")) {
            scene.fixture.engine->run_workflow(workflow);
        } else if (report == QLatin1String("file error")) {
            runtime_map(workflow, "failed_files")[resolved_path(QStringLiteral("/in/a.pdf")).toStdString()] =
                Json{{"fingerprint", "f"}, {"attempts", 3}, {"error_report_sent", false}};
            send_error_report_once(reports, workflow, QStringLiteral("/in/a.pdf"), QStringLiteral("no"), 3);
        } else if (report == QLatin1String("message error")) {
            runtime_map(workflow, "failed_messages")["m1"] = Json{{"attempts", 3}};
            reports.send_message_error_report_once(workflow, "m1", QStringLiteral("INBOX, UID 7"), QStringLiteral("no"), 3);
        } else if (report == QLatin1String("refused recipients")) {
            reports.send_refused_recipients_report(workflow, {{QStringLiteral("a.pdf"), QStringLiteral("x (550 no)")}});
        } else {
            reports.send_possibly_sent_rows_report(workflow, {{QStringLiteral("Row 1"), QStringLiteral("unknown")}});
        }
        if (report != QLatin1String("failure")) scene.fixture.engine->_persist_run_memory(workflow);
        QCOMPARE(mails_to(_smtp, CUT), 0);
        QCOMPARE(possibly_sent(*scene.fixture.storage), QStringList());
        scene.send_kept_reports_later();
        QCOMPARE(mails_to(_smtp, CUT), 1);
        QCOMPARE(possibly_sent(*scene.fixture.storage), QStringList());
        if (report == QLatin1String("failure"))
            QCOMPARE(scene.fixture.storage->list_error_incidents()[0].error_report_status, QStringLiteral("sent"));
    }

    // The summary report is not kept for later: its failure is logged, and names the drop, not
    // a mail that may be out.
    void summary_report_fails_as_not_sent() {
        MailerScene scene(_smtp, _imap, CATEGORY_SEND_FOLDER, QStringLiteral("dest@example.test"),
                          QStringLiteral("plain"));
        Workflow workflow = scene.stored();
        workflow.config["actions"]["send_summary_report"] = true;
        workflow.config["actions"]["summary_to"] = CUT.toStdString();
        scene.fixture.storage->save_workflow(workflow);
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QCOMPARE(mails_to(_smtp, QStringLiteral("dest@example.test")), 1);
        QCOMPARE(mails_to(_smtp, CUT), 0);
        QStringList failures;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            if (event.event_type == QLatin1String("workflow_summary_report")) failures << event.details;
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains(QLatin1String("closed")) && !failures[0].contains(QLatin1String("did not confirm")),
                 qPrintable(failures[0]));
        QCOMPARE(possibly_sent(*scene.fixture.storage), QStringList());
    }

    // A recipient limit of one: the mail goes to the first recipient, and the transaction that
    // takes it to the second is cut. That recipient is named refused; the mail is sent, not
    // possibly sent, and not mailed again.
    void later_transaction_cut_names_its_recipient_refused_data() {
        QTest::addColumn<QString>("listener");
        QTest::newRow("plain") << "plain";
        QTest::newRow("pipelining") << "pipelining";
    }
    void later_transaction_cut_names_its_recipient_refused() {
        QFETCH(QString, listener);
        MailerScene scene(_smtp, _imap, CATEGORY_SCHEDULE, QStringLiteral("dest@example.test, ") + CUT, listener,
                          QStringLiteral("send"), SmtpTestServer::RECIPIENT_LIMITED_USER);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(mails_to(_smtp, QStringLiteral("dest@example.test")), 1);
        QCOMPARE(mails_to(_smtp, CUT), 0);
        QCOMPARE(possibly_sent(*scene.fixture.storage), QStringList());
        QCOMPARE(json_text(result.stats["delivery_details"][0], "status"), QStringLiteral("sent"));
        QStringList refusals;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            if (event.event_type == QLatin1String("workflow_recipients_refused")) refusals << event.details;
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals[0].startsWith(CUT + QStringLiteral(" (")) && refusals[0].contains(QLatin1String("closed")) &&
                     !refusals[0].contains(QLatin1String("did not confirm")),
                 qPrintable(refusals[0]));
    }
};

QTEST_GUILESS_MAIN(CutBeforeEndMarkerTest)

#include "tst_cut_before_end_marker.moc"
