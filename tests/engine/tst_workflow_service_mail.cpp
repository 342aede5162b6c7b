// The engine against a real SMTP server: the life of an incident with its failure and
// summary reports, template mail to address-book rows in the row's language, answers in
// a thread, and addresses that must not reach the envelope.

#include "envelorix/core/errors.h"
#include "envelorix/engine/send_folder/record.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Starts from the English table and overrides only the keys these reports use, so any label not
// listed here stays English. The expected bodies below rely on this: "Workflow:", "Category:" and
// "Summary:" stay English while "Fehler" and "Zustand" turn German.
TranslationTable german_table() {
    TranslationTable table = get_translations(QStringLiteral("en"));
    table[QStringLiteral("report.workflow_failed")] = QStringLiteral("Workflow fehlgeschlagen");
    table[QStringLiteral("report.workflow_failed_with_detail")] = QStringLiteral("Workflow fehlgeschlagen | {detail}");
    table[QStringLiteral("report.workflow_error_subject")] = QStringLiteral("Workflowfehler: {workflow_name}");
    table[QStringLiteral("report.summary_subject")] = QStringLiteral("Zusammenfassung: {workflow_name}");
    table[QStringLiteral("report.error")] = QStringLiteral("Fehler");
    table[QStringLiteral("report.status")] = QStringLiteral("Zustand");
    table[QStringLiteral("report.workflow_failed_status")] = QStringLiteral("Der Lauf ist fehlgeschlagen.");
    table[QStringLiteral("report.details")] = QStringLiteral("Einzelheiten");
    table[QStringLiteral("report.to")] = QStringLiteral("An");
    table[QStringLiteral("status.error")] = QStringLiteral("Fehler");
    table[QStringLiteral("status.success")] = QStringLiteral("Erfolg");
    table[QStringLiteral("status.sent")] = QStringLiteral("Gesendet");
    table[QStringLiteral("send_folder.summary_sent")] = QStringLiteral("{sent} E-Mails gesendet");
    table[QStringLiteral("workflow.category_send_folder")] = QStringLiteral("Aus Ordner senden");
    return table;
}

// Returns the first MIME leaf's decoded bytes as UTF-8, with CRLF turned into LF so expected
// bodies can be written with plain \n. A mail with no leaves yields an empty string, so a
// comparison fails cleanly instead of indexing past the end.
QString text_body(const ReceivedMail &mail) {
    const auto leaves = mime_leaves(mail.data);
    return leaves.empty() ? QString() : QString::fromUtf8(leaves.front().decoded).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Collects each received mail's top-level Subject in receive order, so one comparison checks both
// which reports went out and in what order.
QStringList subjects(const std::vector<ReceivedMail> &mails) {
    QStringList out;
    for (const ReceivedMail &mail : mails) out << top_header(mail.data, "Subject");
    return out;
}

}  // namespace

// Every slot runs against one SmtpTestServer that is started once in initTestCase. init empties
// the server's received mails and switches the store write fault off before each slot, so mail and
// event counts in one slot never include another slot's traffic.
class WorkflowServiceMailTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The test CA must be trusted before any TLS account connects; both helpers report a
        // problem as a non-empty message, which QVERIFY2 prints.
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() {
        // Drops the mails of the previous slot; every received() count in a slot assumes it starts
        // empty.
        _server.clear();
        // A slot that leaves the store refusing writes would otherwise break every later slot.
        _fault.set_failing(false);
    }

    void incident_lifecycle_and_reports() {
        // The fixture's translation loader gives the German overrides only for "de" and the stock
        // table for any other code; setting the fixture language to "de" then makes the reports
        // and run summaries German.
        EngineFixture fixture([](const QString &code) {
            return code == QLatin1String("de") ? german_table() : get_translations(code);
        });
        fixture.language = QStringLiteral("de");
        save_default_account(fixture);

        // Captured by reference, so flipping it later changes what the next run does without
        // building a new runner.
        bool fail = true;
        // While fail is true the runner throws the folder error. Otherwise it returns a success
        // with one sent delivery entry for /in/invoice.pdf to ann, and its summary goes through
        // _format_translation: the English fallback "Sent {sent} emails" with sent=1 becomes "1
        // E-Mails gesendet" under the German table.
        fixture.engine->runner = [&](TestWorkflowService &engine, Workflow &) -> WorkflowExecutionResult {
            if (fail) throw AppError(QStringLiteral("Mailbox folder not found: Archive"));
            Json stats = {{"sent", 1}, {"delivery_details", Json::array()}};
            Recipients recipients;
            recipients.to = {QStringLiteral("ann@example.test")};
            stats["delivery_details"].push_back(delivery_entry(
                QStringLiteral("sent"), QStringLiteral("/in/invoice.pdf"), recipients, {QStringLiteral("/in/invoice.pdf")}));
            return {QStringLiteral("success"),
                    engine._format_translation(QStringLiteral("send_folder.summary_sent"), QStringLiteral("Sent {sent} emails"),
                                               {{QStringLiteral("sent"), QStringLiteral("1")}}),
                    QString(), stats, true};
        };
        // Failure reports go to two addresses separated by "; ". Summaries go to boss plus
        // "{manager}", a placeholder that nothing in this run fills; the expected envelope holds
        // only boss, so the unresolved placeholder adds no recipient.
        const Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Invoices"), CATEGORY_SEND_FOLDER,
            Json{{"actions",
                  {{"send_error_report", true},
                   {"error_report_to", "ops@example.test; dev@example.test"},
                   {"send_summary_report", true},
                   {"summary_to", "boss@example.test; {manager}"}}}});

        // First failure: a new incident, one failure report and one summary.
        const auto first = fixture.engine->run_workflow(workflow);
        // The returned summary fills the German "Workflow fehlgeschlagen | {detail}" with the
        // exception text, which itself stays untranslated.
        QCOMPARE(first.summary, QStringLiteral("Workflow fehlgeschlagen | Mailbox folder not found: Archive"));
        auto mails = _server.received();
        // The failure report is expected before the summary, and both subjects come from the
        // German templates with the workflow name filled in.
        QCOMPARE(subjects(mails), QStringList({QStringLiteral("Workflowfehler: Invoices"),
                                               QStringLiteral("Zusammenfassung: Invoices")}));
        // rcpt_tos is the SMTP envelope, so the two semicolon-separated addresses must arrive as
        // two separate recipients, in the order configured.
        QCOMPARE(mails[0].rcpt_tos, QStringList({QStringLiteral("ops@example.test"), QStringLiteral("dev@example.test")}));
        // The category name comes from the overridden workflow.category_send_folder key, while the
        // "Category:" label itself has no override and stays English.
        QCOMPARE(text_body(mails[0]).trimmed(),
                 QStringLiteral("Workflow: Invoices\nCategory: Aus Ordner senden\nFehler: Mailbox folder not found: Archive\n"
                                "Zustand: Der Lauf ist fehlgeschlagen."));
        QCOMPARE(mails[1].rcpt_tos, QStringList({QStringLiteral("boss@example.test")}));
        // In the summary, a failed run shows the German status.error word under "Zustand" and
        // repeats the run summary. Only the start of the body is checked.
        QVERIFY(text_body(mails[1]).startsWith(QStringLiteral("Workflow: Invoices\nCategory: Aus Ordner senden\nZustand: Fehler\n"
                                                              "Summary: Workflow fehlgeschlagen | Mailbox folder not found: Archive\n")));
        // The first failure opens exactly one incident. Its report status "sent" and its detail
        // ending in the English sentence show that the incident record is written in English,
        // whatever the mail language.
        auto incidents = fixture.storage->list_error_incidents();
        QCOMPARE(incidents.size(), std::size_t(1));
        QCOMPARE(incidents[0].error_report_status, QStringLiteral("sent"));
        QVERIFY(incidents[0].error_report_detail.endsWith(
            QLatin1String(" | Sent workflow error report to ops@example.test, dev@example.test.")));
        // The stored run keeps the English "Workflow failed | ..." while the caller received the
        // German text.
        QCOMPARE(fixture.storage->list_workflow_runs()[0].summary,
                 QStringLiteral("Workflow failed | Mailbox folder not found: Archive"));

        // The same failure again: counted, no second failure report, no second run record.
        _server.clear();
        // The second, identical failure sends only the summary, because the failure report goes
        // out once per incident.
        fixture.engine->run_workflow(workflow);
        QCOMPARE(subjects(_server.received()), QStringList({QStringLiteral("Zusammenfassung: Invoices")}));
        incidents = fixture.storage->list_error_incidents();
        // The repeat raises the same incident's count from 1 to 2 instead of adding a second
        // incident.
        QCOMPARE(incidents[0].repeat_count, 2);
        // The repeated failure is not stored as a new run, so the list still holds only the first
        // failure.
        QCOMPARE(fixture.storage->list_workflow_runs().size(), std::size_t(1));

        // A good run resolves it; the history keeps the English text, the mail is German.
        _server.clear();
        fail = false;
        // With fail now false the runner succeeds, which is what resolves the open incident.
        const auto good = fixture.engine->run_workflow(workflow);
        QCOMPARE(good.summary, QStringLiteral("1 E-Mails gesendet"));
        incidents = fixture.storage->list_error_incidents();
        QVERIFY(!incidents[0].resolved_at.isEmpty());
        // Recovery appends a "Recovered:" line carrying the German summary returned by the good
        // run.
        QVERIFY(incidents[0].details.endsWith(QLatin1String("\nRecovered: 1 E-Mails gesendet")));
        const auto runs = fixture.storage->list_workflow_runs();
        // The recovery adds a run where the repeat did not. runs[0] is the success, so the list is
        // expected newest first.
        QCOMPARE(runs.size(), std::size_t(2));
        QCOMPARE(runs[0].summary, QStringLiteral("Sent 1 emails"));
        mails = _server.received();
        // A good run sends only the summary; no failure report follows a success.
        QCOMPARE(mails.size(), std::size_t(1));
        const QString summary = text_body(mails[0]);
        // The detail section opens with the translated "Einzelheiten" heading and an entry that
        // starts with "["; the text inside the brackets is not checked.
        QVERIFY2(summary.contains(QStringLiteral("Zustand: Erfolg\nSummary: 1 E-Mails gesendet\n\nEinzelheiten\n[")), qPrintable(summary));
        // Each delivery entry shows its translated status word and the source path, the recipients
        // under the German "An" label, the attachments reduced to file names, and "-" for an empty
        // detail.
        QVERIFY2(summary.contains(QStringLiteral("] Gesendet: /in/invoice.pdf\n  An: ann@example.test\n"
                                                 "  Attachments: invoice.pdf\n  Detail: -")),
                 qPrintable(summary));
    }

    // The store refuses the record that the failure report went out: the next failure of the
    // same incident does not send it again, and the next pass names it possibly sent, once,
    // with its incident's status. The failed run was recorded before its report.
    void failure_report_is_not_repeated_when_its_record_fails() {
        EngineFixture fixture;
        std::function<void()> hook;
        WorkflowServiceOptions options = test::engine_options();
        // The factory hands each new HookTransport a pointer to hook, so assigning hook later
        // changes what every transport made afterwards sees.
        options.mail.transport_factory = [&hook] { return std::make_unique<HookTransport>(&hook); };
        // Replaces the fixture's engine with one built from these options, keeping the fixture's
        // storage and logger.
        fixture.engine = std::make_shared<TestWorkflowService>(fixture.storage, fixture.logger, UiLanguageProvider(),
                                                               std::move(options));
        save_default_account(fixture);
        fixture.engine->runner = [](TestWorkflowService &, Workflow &) -> WorkflowExecutionResult {
            throw AppError(QStringLiteral("broken"));
        };
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Reports"), CATEGORY_SEND_FOLDER,
                                                          Json{{"actions", {{"send_error_report", true}}}});
        // Turning the write fault on from inside the transport makes the store writes that follow
        // the send fail, including the note that the report went out.
        hook = [this] { _fault.set_failing(true); };
        // Once the store refuses writes the run may throw, so any AppError is swallowed; the
        // counts after it are what the test checks.
        try {
            fixture.engine->run_workflow(workflow);
        } catch (const AppError &) {
        }
        // The report was delivered, and the run was stored before the store began refusing writes.
        QCOMPARE(_server.received().size(), std::size_t(1));
        QCOMPARE(fixture.storage->list_workflow_runs().size(), std::size_t(1));
        _fault.set_failing(false);
        // The workflow is reread from storage so that it holds what the first run saved. This
        // second failure of the same incident must return "error" without sending its report
        // again.
        QCOMPARE(fixture.engine->run_workflow(*fixture.storage->get_workflow(*workflow.id)).status,
                 QStringLiteral("error"));
        QCOMPARE(_server.received().size(), std::size_t(1));
        // Counts events, among the latest 100, that name a report as possibly sent.
        const auto possibly_sent = [&] {
            int named = 0;
            for (const EventRecord &event : fixture.storage->list_events(100))
                named += event.message.contains(QLatin1String("may already have gone out"));
            return named;
        };
        // Nothing is named possibly sent until a pass handles the kept reports.
        QCOMPARE(possibly_sent(), 0);
        // Two passes check that the possibly-sent note is made once and not once per pass; each
        // pass rereads the workflow so it sees what the previous one stored.
        for (int pass = 0; pass < 2; ++pass) {
            Workflow stored = *fixture.storage->get_workflow(*workflow.id);
            fixture.engine->send_kept_reports(stored);
        }
        QCOMPARE(_server.received().size(), std::size_t(1));
        QCOMPARE(possibly_sent(), 1);
        const ErrorIncident incident = fixture.storage->list_error_incidents()[0];
        // Although the mail did reach the server, the incident ends as failed because the engine
        // cannot know that it went out.
        QCOMPARE(incident.error_report_status, QStringLiteral("failed"));
        QVERIFY2(incident.error_report_detail.contains(QLatin1String("may already have gone out")),
                 qPrintable(incident.error_report_detail));
    }

    // An earlier version noted a failure report being sent on its incident: found so at
    // start, it is named possibly sent once, and the incident ends as failed with the reason.
    void failure_report_noted_by_an_earlier_version_is_settled_once() {
        EngineFixture fixture;
        ErrorIncident incident;
        incident.workflow_name = QStringLiteral("Files");
        incident.category = CATEGORY_SEND_FOLDER;
        incident.incident_key = QString(40, QLatin1Char('a'));
        incident.status = QStringLiteral("error");
        incident.first_seen_at = incident.last_seen_at = QStringLiteral("2026-12-01 10:00:00");
        incident.repeat_count = 1;
        // "sending" is the state of a report that has been handed to the server without its
        // outcome being recorded.
        incident.error_report_status = QStringLiteral("sending");
        fixture.storage->add_or_update_error_incident(incident);
        // Called twice: the single expected event and the final status show that the second call
        // settles nothing again.
        fixture.engine->settle_cut_failure_reports();
        fixture.engine->settle_cut_failure_reports();
        const ErrorIncident settled = fixture.storage->list_error_incidents()[0];
        QCOMPARE(settled.error_report_status, QStringLiteral("failed"));
        QVERIFY(settled.error_report_detail.contains(QLatin1String("may already have gone out")));
        const auto events = fixture.storage->list_events(100);
        QCOMPARE(int(events.size()), 1);
        // The event names the workflow and says the report will not be retried.
        QCOMPARE(events[0].message, QStringLiteral("The error report for Files may already have gone out; it is not sent again"));
    }

    // A report server that refuses the login keeps the report for the next automation pass.
    void failure_report_that_cannot_be_sent() {
        EngineFixture fixture;
        // The right user with the wrong password, so the server rejects the login.
        SMTPAccount account = _server.account(QStringLiteral("starttls"), SmtpTestServer::USER, QStringLiteral("wrong"));
        // This account is not the default; the workflow selects it through
        // error_report_smtp_account_id, given as a string.
        const qint64 account_id = fixture.storage->save_smtp_account(account);
        fixture.engine->runner = [](TestWorkflowService &, Workflow &) -> WorkflowExecutionResult {
            throw AppError(QStringLiteral("broken"));
        };
        const Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Reports"), CATEGORY_SEND_FOLDER,
            Json{{"actions", {{"send_error_report", true}, {"error_report_smtp_account_id", QString::number(account_id)}}}});
        // The run still returns "error" rather than throwing when its report cannot be sent.
        QCOMPARE(fixture.engine->run_workflow(workflow).status, QStringLiteral("error"));
        QVERIFY(_server.received().empty());
        const auto incident = fixture.storage->list_error_incidents()[0];
        QCOMPARE(incident.error_report_status, QStringLiteral("failed"));
        // The incident's detail carries the login failure reason.
        QVERIFY(incident.error_report_detail.contains(QLatin1String("authentication failed")));
        const auto event = fixture.storage->list_events()[0];
        QCOMPARE(event.message, QStringLiteral("Kept the error report for Reports to send it at the next automation pass"));
        // The kept event is linked to the account that failed.
        QCOMPARE(event.smtp_account_id, OptionalId(account_id));
        // The password text must not leak into the event's details.
        QVERIFY(!event.details.contains(QLatin1String("wrong")));
    }

    void error_report_once_per_parked_file() {
        EngineFixture fixture;
        save_default_account(fixture);
        // Gives a real directory path; invoice.pdf is never created, and its path only serves as a
        // failed_files key.
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("invoice.pdf"));
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Files"), CATEGORY_SEND_FOLDER,
                                                    Json{{"actions", {{"send_error_report", true}}}});
        const QString unknown = folder.filePath(QStringLiteral("other.pdf"));
        // other.pdf has no failed_files entry, so send_error_report_once finds nothing to report
        // and sends no mail.
        send_error_report_once(fixture.engine->reports(), workflow, unknown, QStringLiteral("broken"), 3);
        QVERIFY(_server.received().empty());  // no failed-files entry: nothing to report

        // failed_files is keyed by resolved_path of the file, so the key must be built the same
        // way the lookup builds it. error_report_sent false marks a report that is still due.
        runtime_map(workflow, "failed_files")[resolved_path(path).toStdString()] =
            Json{{"fingerprint", "f"}, {"attempts", 3}, {"error_report_sent", false}};
        send_error_report_once(fixture.engine->reports(), workflow, path, QStringLiteral("SMTP said no"), 3);
        // The second call with the same path finds error_report_sent already set by the first and
        // sends nothing.
        send_error_report_once(fixture.engine->reports(), workflow, path, QStringLiteral("SMTP said no"), 3);
        const auto mails = _server.received();
        QCOMPARE(mails.size(), std::size_t(1));
        QCOMPARE(mails[0].rcpt_tos, QStringList({QStringLiteral("shop@example.test")}));
        QCOMPARE(top_header(mails[0].data, "Subject"), QStringLiteral("Envelorix error report: Files"));
        // The fixture has no German language set, so the parked-file report is English and names
        // the path, attempts, error and the file's status.
        QCOMPARE(text_body(mails[0]).trimmed(),
                 QStringLiteral("Workflow: Files\nFile: %1\nAttempts: 3\nError: SMTP said no\nStatus: File moved to the "
                                "error folder and will not be retried again unless it changes.")
                     .arg(path));
        // The sent flag is written back into the workflow object passed in; begin() is its only
        // failed_files entry.
        QVERIFY(json_truthy(workflow.config["runtime"]["failed_files"].begin().value()["error_report_sent"]));
        const auto event = fixture.storage->list_events()[0];
        QCOMPARE(event.message, QStringLiteral("Sent error report for Files"));
        // For a file report, the event's reference is the file's path.
        QCOMPARE(event.reference, path);
    }

    // Reports the server could not take wait in the run memory, at most ten (the oldest is
    // dropped and named), and go out in their order once it takes them.
    void kept_reports_go_out_in_order_and_at_most_ten_wait() {
        EngineFixture fixture;
        SMTPAccount account = _server.account(QStringLiteral("starttls"));
        account.is_default = true;
        // Keeps the working port so the account can be repaired later.
        const int port = account.port;
        // Listening on an ephemeral port and then closing it yields a port number with no listener
        // behind it.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        account.port = closed.serverPort();
        closed.close();  // nothing listens there now: every connection is refused
        account.id = fixture.storage->save_smtp_account(account);
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Files"), CATEGORY_SEND_FOLDER,
                                                    Json{{"actions", {{"send_error_report", true}}}});
        // Eleven parked files each get a report attempt; every connection is refused, so each
        // report is kept.
        for (int item = 1; item <= 11; ++item) {
            const QString path = QStringLiteral("/in/file%1.pdf").arg(item);
            runtime_map(workflow, "failed_files")[resolved_path(path).toStdString()] =
                Json{{"fingerprint", "f"}, {"attempts", 3}, {"error_report_sent", false}};
            send_error_report_once(fixture.engine->reports(), workflow, path, QStringLiteral("SMTP said no"), 3);
        }
        // Writes the workflow's run memory to the store, so the kept list is there when the later
        // pass and the final check read it.
        fixture.engine->_persist_run_memory(workflow);
        QVERIFY(_server.received().empty());
        int kept = 0;
        QStringList dropped;
        for (const EventRecord &event : fixture.storage->list_events(100)) {
            kept += event.message == QLatin1String("Kept the error report for Files to send it at the next automation pass");
            if (event.message == QLatin1String("Dropped a kept error report for Files: at most 10 are kept"))
                dropped << event.reference;
        }
        // Every one of the eleven gets a kept event, including the one that is dropped afterwards.
        QCOMPARE(kept, 11);
        // With ten already kept, the eleventh drops the oldest, file1, leaving file2 to file11.
        QCOMPARE(dropped, QStringList{QStringLiteral("/in/file1.pdf")});

        account.port = port;
        // Saving the restored port lets the next pass connect.
        fixture.storage->save_smtp_account(account);
        Workflow stored = *fixture.storage->get_workflow(*workflow.id);
        // The pass sends the ten kept reports in the order they were kept.
        fixture.engine->send_kept_reports(stored);
        QStringList files;
        for (const ReceivedMail &mail : _server.received())
            files << text_body(mail).section(QLatin1Char('\n'), 1, 1);
        QStringList expected;
        for (int item = 2; item <= 11; ++item) expected << QStringLiteral("File: /in/file%1.pdf").arg(item);
        QCOMPARE(files, expected);
        // Once all of them are out, the kept list is emptied, but the key stays in the run memory.
        QCOMPARE(to_compact_json(fixture.storage->run_memory().load(*workflow.id).value("error_reports", Json::object())),
                 QStringLiteral(R"({"kept": []})"));
    }

    // What a pass does with a kept report that cannot simply go out.
    void kept_report_outcomes_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<int>("left");
        QTest::addColumn<QString>("event");
        // The program ended while the report was with the server: it may have gone out.
        QTest::newRow("found still with the server")
            << "sending" << 0 << "The error report for Files may already have gone out; it is not sent again";
        // Reports switched off drop the kept report silently: no event and nothing left waiting.
        QTest::newRow("reports switched off since") << "off" << 0 << "";
        // The server refuses it again: it waits, longer than one pass, so no connection follows at once.
        QTest::newRow("refused again") << "refused" << 1
                                       << "Kept the error report for Files to send it at the next automation pass";
    }
    void kept_report_outcomes() {
        QFETCH(QString, case_name);
        QFETCH(int, left);
        QFETCH(QString, event);
        EngineFixture fixture;
        save_default_account(fixture);
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Files"), CATEGORY_SEND_FOLDER,
                                                    Json{{"actions", {{"send_error_report", true}}}});
        runtime_map(workflow, "failed_files")[resolved_path(QStringLiteral("/in/a.pdf")).toStdString()] =
            Json{{"fingerprint", "f"}, {"attempts", 3}, {"error_report_sent", false}};
        // With a stop requested, the report is kept instead of sent; clearing the stop afterwards
        // lets the passes below run normally.
        fixture.engine->request_stop();  // a report begun at a stop waits for the next pass
        send_error_report_once(fixture.engine->reports(), workflow, QStringLiteral("/in/a.pdf"), QStringLiteral("no"), 3);
        fixture.engine->clear_stop_request();
        // The single kept report, edited per case before the workflow is saved.
        Json &report = workflow.config["runtime"]["error_reports"]["kept"][0];
        // A "sending" timestamp marks the report as already handed to the server.
        if (case_name == QLatin1String("sending")) report["sending"] = "2030-01-01 10:00:00";
        if (case_name == QLatin1String("off")) workflow.config["actions"]["send_error_report"] = false;
        if (case_name == QLatin1String("refused"))
            workflow.config["actions"]["error_report_to"] = SmtpTestServer::REFUSED_RECIPIENT.toStdString();
        // Saved so that the workflow reread below carries the case's edits.
        fixture.storage->save_workflow(workflow);
        // Only events added by the passes are compared, so the count before them is taken here.
        const qint64 events_before = qint64(fixture.storage->list_events(100).size());

        Workflow stored = *fixture.storage->get_workflow(*workflow.id);
        fixture.engine->send_kept_reports(stored);
        const int connections = _server.connections();
        // The second pass must open no connection: a refused report waits longer than one pass,
        // and the other cases leave nothing to send.
        fixture.engine->send_kept_reports(stored);
        QCOMPARE(_server.connections(), connections);
        QVERIFY(_server.received().empty());
        const Json memory = fixture.storage->run_memory().load(*workflow.id);
        // left counts kept reports in the stored run memory: 0 when settled or dropped, 1 when
        // refused again.
        QCOMPARE(int(memory.value("error_reports", Json::object()).value("kept", Json::array()).size()), left);
        const auto events = fixture.storage->list_events(100);
        // Exactly one new event when a message is expected and none otherwise; events[0] is the
        // newest.
        QCOMPARE(qint64(events.size()) - events_before, qint64(event.isEmpty() ? 0 : 1));
        if (!event.isEmpty()) QCOMPARE(events[0].message, event);
    }

    // A report mail whose server refuses one of its recipients goes to the others, and an
    // event names the refusal, as for the runners' own mails.
    void report_with_a_refused_recipient_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("event_type");
        QTest::newRow("failure report") << "failure" << "workflow_error_report";
        QTest::newRow("file error report") << "file" << "workflow_error_report";
        QTest::newRow("summary report") << "summary" << "workflow_summary_report";
    }
    void report_with_a_refused_recipient() {
        QFETCH(QString, report);
        QFETCH(QString, event_type);
        EngineFixture fixture;
        save_default_account(fixture);
        // One accepted and one refused address, used for both the failure and the summary
        // recipients.
        const QString recipients = QStringLiteral("ops@example.test; ") + SmtpTestServer::REFUSED_RECIPIENT;
        fixture.engine->runner = [&](TestWorkflowService &, Workflow &) -> WorkflowExecutionResult {
            // Only the failure case throws; the others succeed, so that a summary can be sent
            // where one is switched on.
            if (report == QLatin1String("failure")) throw AppError(QStringLiteral("broken"));
            return {QStringLiteral("success"), QStringLiteral("done"), QString(), Json::object(), true};
        };
        Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Reports"), CATEGORY_SEND_FOLDER,
            Json{{"actions", {{"send_error_report", true}, {"error_report_to", recipients},
                              {"send_summary_report", report == QLatin1String("summary")},
                              {"summary_to", recipients}}}});
        // The file case calls send_error_report_once directly with a parked-file entry instead of
        // running the workflow.
        if (report == QLatin1String("file")) {
            QTemporaryDir folder;
            const QString path = folder.filePath(QStringLiteral("invoice.pdf"));
            runtime_map(workflow, "failed_files")[resolved_path(path).toStdString()] =
                Json{{"fingerprint", "f"}, {"attempts", 3}, {"error_report_sent", false}};
            send_error_report_once(fixture.engine->reports(), workflow, path, QStringLiteral("SMTP said no"), 3);
        } else {
            fixture.engine->run_workflow(workflow);
        }
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 1);
        // Only the accepted address reaches the envelope; the refusal does not stop the mail going
        // to the others.
        QCOMPARE(mails[0].rcpt_tos, QStringList{"ops@example.test"});
        QStringList refusals;
        for (const EventRecord &event : fixture.storage->list_events(100))
            if (event.message == QLatin1String("Recipients refused by the server for Reports"))
                refusals << event.status + QLatin1Char(' ') + event.event_type + QLatin1Char(' ') + event.details;
        QCOMPARE(refusals.size(), 1);
        // A refusal is a warning typed by report kind, with failure and file reports sharing
        // workflow_error_report, and its details start with the refused address and the server's
        // 550 reply.
        QVERIFY2(refusals[0].startsWith(QStringLiteral("warning ") + event_type + QLatin1Char(' ') +
                                        SmtpTestServer::REFUSED_RECIPIENT + QStringLiteral(" (550")),
                 qPrintable(refusals[0]));
    }

    void template_mail_to_address_book_rows_data() {
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        // The row's lang_code "DE " has upper case and a trailing space, yet the German subject is
        // expected, so the code is matched regardless of both.
        QTest::newRow("German row") << "C1" << "ann@example.test" << "Rechnung an Ann";
        // The row has no lang_code, so the default-language English template is used and FirstName
        // fills in Bob.
        QTest::newRow("row without language") << "C2" << "bob@example.test" << "Invoice for Bob";
        QTest::newRow("no row: static address") << "C9" << "desk@example.test" << "Invoice for Customer";
    }
    void template_mail_to_address_book_rows() {
        QFETCH(QString, customer);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        EngineFixture fixture;
        SMTPAccount sender = _server.account(QStringLiteral("starttls"));
        sender.sender_email = QStringLiteral("office@example.test");
        // sender_fields_json supplies the account's own sender.* variables, while sender.email
        // comes from sender_email.
        sender.sender_fields_json = QStringLiteral(R"({"sender.FirstName": "Walter", "sender.company": "Walk & Co"})");
        const qint64 account_id = fixture.storage->save_smtp_account(sender);
        AddressBook book;
        book.name = QStringLiteral("Customers");
        // Rows are matched through lookup_variable and address_book_column, both customer_id,
        // against the context's customer_id.
        book.entries_json = QStringLiteral(R"([{"customer_id": "C1", "email": "ann@example.test", "lang_code": "DE ", "FirstName": "Ann"},
                                               {"customer_id": "C2", "email": "bob@example.test", "FirstName": "Bob"}])");
        const qint64 book_id = fixture.storage->save_address_book(book);
        MailTemplate english;
        english.name = QStringLiteral("Invoice");
        english.is_default_language = true;
        english.subject_template = QStringLiteral("Invoice for {FirstName|Customer}");
        english.plain_text_template =
            QStringLiteral("Dear {FirstName|Customer}\n{sender.FirstName} of {sender.company} <{sender.email}>");
        const qint64 template_id = fixture.storage->save_mail_template(english);
        MailTemplate german = english;
        german.lang_code = QStringLiteral("de");
        german.is_default_language = false;
        // The German subject has no fallback, because every German case has a row with a
        // FirstName.
        german.subject_template = QStringLiteral("Rechnung an {FirstName}");
        fixture.storage->save_mail_template(german);

        Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Billing"), CATEGORY_SCHEDULE,
            Json{{"recipients", {{"mode", "address_book"}, {"address_book_id", book_id}, {"to", ""},
                                 {"cc", "{email|desk@example.test}"}, {"lookup_variable", "customer_id"},
                                 {"address_book_column", "customer_id"}}},
                 {"template", {{"template_id", template_id}, {"language_mode", "address_book_lang"}, {"body_format", "text_only"}}}});
        workflow.smtp_account_id = account_id;
        Json context = base_context();
        context["customer_id"] = customer;
        // Recipients are resolved first, and the event reference is their To list joined with ",
        // ".
        const Recipients recipients = fixture.engine->_resolve_recipients(workflow, context);
        fixture.engine->_send_template_email(workflow, context, recipients, {});

        const auto mails = _server.received();
        QCOMPARE(mails.size(), std::size_t(1));
        QCOMPARE(mails[0].rcpt_tos.first(), to);
        QCOMPARE(top_header(mails[0].data, "Subject"), subject);
        // The sending account's own variables sign the mail.
        QVERIFY2(text_body(mails[0]).contains(QStringLiteral("\nWalter of Walk & Co <office@example.test>\n")),
                 qPrintable(text_body(mails[0])));
        const auto event = fixture.storage->list_events()[0];
        QCOMPARE(event.event_type, QStringLiteral("email_send"));
        QCOMPARE(event.message, QStringLiteral("Sent email for workflow Billing"));
        QCOMPARE(event.reference, recipients.to.join(QStringLiteral(", ")));
    }

    void answers_carry_thread_headers() {
        EngineFixture fixture;
        // This account uses implicit TLS instead of STARTTLS.
        const qint64 account_id = fixture.storage->save_smtp_account(_server.account(QStringLiteral("implicit")));
        MailTemplate reply;
        reply.name = QStringLiteral("Reply");
        reply.plain_text_template = QStringLiteral("Thanks");
        const qint64 template_id = fixture.storage->save_mail_template(reply);
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Helpdesk"), CATEGORY_RESPOND_EMAIL,
                                                    Json{{"template", {{"template_id", template_id}}}});
        workflow.smtp_account_id = account_id;
        FetchedMessage message;
        message.internet_message_id = QStringLiteral("<q1@example.test>");
        // A subject that already starts with "RE: " is kept as it is for the reply, while the
        // forward puts "Fwd: " in front of it.
        message.subject = QStringLiteral("RE: Question");
        message.from = QStringLiteral("Ann <ann@example.test>");
        message.body = QStringLiteral("Hello?");
        Recipients recipients;
        recipients.to = {QStringLiteral("ann@example.test")};

        fixture.engine->_send_template_email(workflow, Json::object(), recipients, {}, &message, QStringLiteral("reply"));
        fixture.engine->_send_template_email(workflow, Json::object(), recipients, {}, &message, QStringLiteral("forward"));
        const auto mails = _server.received();
        QCOMPARE(mails.size(), std::size_t(2));
        QCOMPARE(top_header(mails[0].data, "Subject"), QStringLiteral("RE: Question"));
        QCOMPARE(top_header(mails[1].data, "Subject"), QStringLiteral("Fwd: RE: Question"));
        for (const ReceivedMail &mail : mails) {
            // Both modes thread on the original message id through In-Reply-To and References.
            QCOMPARE(top_header(mail.data, "In-Reply-To"), QStringLiteral("<q1@example.test>"));
            QCOMPARE(top_header(mail.data, "References"), QStringLiteral("<q1@example.test>"));
        }
        // The forwarded body quotes the original's From line.
        QVERIFY(text_body(mails[1]).contains(QStringLiteral("From: Ann <ann@example.test>")));

        // Send and reply need a template; forward does not.
        workflow.config["template"]["template_id"] = nullptr;
        try {
            fixture.engine->_send_template_email(workflow, Json::object(), recipients, {}, &message, QStringLiteral("reply"));
            QFAIL("a reply without template was sent");
        } catch (const AppError &error) {
            // The error names the action by its label, "Reply to sender".
            QCOMPARE(error.message(), QStringLiteral("Respond to Emails workflow action 'Reply to sender' requires a "
                                                     "selected mail template."));
        }
    }

    void row_values_cannot_add_recipients() {
        EngineFixture fixture;
        const qint64 account_id = fixture.storage->save_smtp_account(_server.account(QStringLiteral("starttls")));
        AddressBook book;
        book.name = QStringLiteral("Tricky");
        // C1's email carries a CRLF and a Bcc header line; C2's carries two addresses in one
        // value.
        book.entries_json = QStringLiteral(R"([{"customer_id": "C1", "email": "ann@example.test\r\nBcc: evil@example.test"},
                                               {"customer_id": "C2", "email": "ann@example.test evil@example.test"}])");
        const qint64 book_id = fixture.storage->save_address_book(book);
        Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Tricky"), CATEGORY_SCHEDULE,
            Json{{"recipients", {{"mode", "address_book"}, {"address_book_id", book_id}, {"to", ""}}}});
        workflow.smtp_account_id = account_id;
        for (const char *customer : {"C1", "C2"}) {
            Json context = Json{{"customer_id", customer}};
            const Recipients recipients = fixture.engine->_resolve_recipients(workflow, context);
            // Resolving the row is allowed, but the send must throw AppError for each row.
            QVERIFY_THROWS_EXCEPTION(AppError, fixture.engine->_send_template_email(workflow, context, recipients, {}));
        }
        // Neither row leads to a delivered mail.
        QVERIFY(_server.received().empty());
    }

private:
    // The test server's STARTTLS account as the default profile's, which reports use.
    void save_default_account(EngineFixture &fixture) const {
        // Reports with no account of their own rely on the default account, so the STARTTLS
        // account is saved as the default.
        SMTPAccount account = _server.account(QStringLiteral("starttls"));
        account.is_default = true;
        fixture.storage->save_smtp_account(account);
    }

    // One server for all slots; init clears what it received between them.
    SmtpTestServer _server;
    // Toggled by set_failing; init switches it off before every slot.
    StoreWriteFault _fault;
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(WorkflowServiceMailTest)
#include "tst_workflow_service_mail.moc"
