// History rows, their filters, ordering and details texts, and the dashboard counters.

#include "envelorix/shell/app_history.h"
#include "tests/support/temp_data_dir.h"

#include <QTest>

using namespace envelorix;
using envelorix::test::TempDataDir;

namespace {

Workflow workflow_of(qint64 id, const QString &name, OptionalId smtp, OptionalId imap, bool enabled = true) {
    Workflow workflow;
    workflow.id = id;
    workflow.name = name;
    workflow.smtp_account_id = smtp;
    workflow.imap_account_id = imap;
    workflow.enabled = enabled;
    return workflow;
}

MailProfileRecord profile_of(const QString &name, OptionalId smtp, OptionalId imap) {
    MailProfileRecord profile;
    profile.profile_name = name;
    if (smtp) {
        profile.smtp_account = SMTPAccount();
        profile.smtp_account->id = smtp;
    }
    if (imap) {
        profile.imap_account = IMAPAccount();
        profile.imap_account->id = imap;
    }
    return profile;
}

// Workflow 1 "Invoices" sends with SMTP 4 only; workflow 2 "Inbox" reads IMAP 7 and sends with SMTP 5.
// Profile "Office" holds SMTP 4 and IMAP 7; "Outbox" holds SMTP 5 alone.
HistoryContext context(const TranslateFn &translate = {}, const FormatTranslationFn &format = {}) {
    HistoryContext context;
    context.workflows = workflows_by_id({workflow_of(1, "Invoices", 4, std::nullopt), workflow_of(2, "Inbox", 5, 7)});
    context.profile_labels =
        history_profile_label_map({profile_of("Office", 4, 7), profile_of("Outbox", 5, std::nullopt)});
    context.translate = translate;
    context.format_translation = format;
    return context;
}

WorkflowRun run_of(OptionalId workflow_id, const QString &name, const QString &finished, const QString &status,
                   const QString &stats = QStringLiteral("{}")) {
    WorkflowRun run;
    run.workflow_id = workflow_id;
    run.workflow_name = name;
    run.category = QStringLiteral("send_folder");
    run.started_at = finished;
    run.finished_at = finished;
    run.status = status;
    run.summary = QStringLiteral("Sent 2 emails");
    run.stats_json = stats;
    return run;
}

EventRecord event_of(OptionalId workflow_id, OptionalId smtp_id, const QString &created, const QString &status,
                     const QString &type = QStringLiteral("email_send")) {
    EventRecord event;
    event.workflow_id = workflow_id;
    event.smtp_account_id = smtp_id;
    event.created_at = created;
    event.status = status;
    event.event_type = type;
    event.message = QStringLiteral("Sent email for workflow Old name");
    return event;
}

ErrorIncident incident_of(OptionalId workflow_id, const QString &last_seen, const QString &resolved) {
    ErrorIncident incident;
    incident.workflow_id = workflow_id;
    incident.category = QStringLiteral("send_folder");
    incident.summary = QStringLiteral("  SMTP refused  ");
    incident.first_seen_at = QStringLiteral("2024-05-01 08:00:00");
    incident.last_seen_at = last_seen;
    incident.resolved_at = resolved;
    return incident;
}

}  // namespace

class AppHistoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void row_fields_by_kind() {
        const HistoryContext ctx = context();
        const HistoryRow incident = incident_history_row(incident_of(2, "2024-05-02 09:00:00", ""), ctx);
        QCOMPARE(incident.timestamp, QStringLiteral("2024-05-02 09:00:00"));
        QCOMPARE(incident.source, QStringLiteral("Incident"));
        QCOMPARE(incident.type, QStringLiteral("Incident"));
        QCOMPARE(incident.status, QStringLiteral("Active"));
        QCOMPARE(incident.workflow, QStringLiteral("Inbox"));  // no stored name: the current one
        QCOMPARE(incident.profile, QStringLiteral("-"));      // key 5:7 names no profile
        QCOMPARE(incident.summary, QStringLiteral("SMTP refused"));
        QCOMPARE(incident_history_row(incident_of(2, "2024-05-02 09:00:00", "2024-05-03 10:00:00"), ctx).timestamp,
                 QStringLiteral("2024-05-03 10:00:00"));

        const HistoryRow run = run_history_row(run_of(1, "Invoices then", "2024-05-02 10:00:00", "success"), ctx);
        QCOMPARE(run.source, QStringLiteral("Workflow run"));
        QCOMPARE(run.type, QStringLiteral("Send from Folder"));
        QCOMPARE(run.status, QStringLiteral("Success"));
        QCOMPARE(run.workflow, QStringLiteral("Invoices then"));  // the name at run time
        QCOMPARE(run.profile, QStringLiteral("Office"));          // 4:- through the SMTP account alone
        QCOMPARE(run.summary, QStringLiteral("Sent 2 emails"));

        // A run whose workflow was deleted keeps its stored name and has no profile.
        const HistoryRow orphan = run_history_row(run_of(99, "Gone", "2024-05-02 10:00:00", "error"), ctx);
        QCOMPARE(orphan.workflow, QStringLiteral("Gone"));
        QCOMPARE(orphan.profile, QStringLiteral("-"));

        const HistoryRow event = event_history_row(event_of(1, std::nullopt, "2024-05-02 11:00:00", "info"), ctx);
        QCOMPARE(event.source, QStringLiteral("Event"));
        QCOMPARE(event.type, QStringLiteral("Email send"));
        QCOMPARE(event.status, QStringLiteral("Info"));
        QCOMPARE(event.workflow, QStringLiteral("Invoices"));
        QCOMPARE(event.summary, QStringLiteral("Sent email for workflow Invoices"));
        // Of a deleted workflow: the name from the stored message; the event's own SMTP account.
        const HistoryRow gone = event_history_row(event_of(99, 5, "2024-05-02 11:00:00", "info"), ctx);
        QCOMPARE(gone.workflow, QStringLiteral("-"));
        QCOMPARE(gone.summary, QStringLiteral("Sent email for workflow Old name"));
        QCOMPARE(gone.profile, QStringLiteral("Outbox"));
        QCOMPARE(event_history_row(event_of(std::nullopt, std::nullopt, "", "info", ""), ctx).type, QStringLiteral("-"));
    }

    // A profile's full key names it even where an earlier profile's single account gave a name.
    void profile_labels() {
        const auto labels = history_profile_label_map(
            {profile_of("Both", 1, 2), profile_of("Send", 1, std::nullopt), profile_of("Read", std::nullopt, 3)});
        const std::map<QString, QString> expected = {
            {"1:2", "Both"}, {"1:-", "Send"}, {"-:2", "Both"}, {"-:3", "Read"}};
        QCOMPARE(labels, expected);
    }

    void filters_data() {
        QTest::addColumn<QString>("day_mode");
        QTest::addColumn<QString>("status_mode");
        QTest::addColumn<qint64>("workflow_id");
        QTest::addColumn<qint64>("profile_smtp");
        QTest::addColumn<qint64>("profile_imap");
        QTest::addColumn<QStringList>("shown");
        // Today is 2024-05-20. Entries (labelled by summary / message):
        //   incident I (workflow 1, resolved), run R-old (2024-05-13), run R-week (2024-05-14, warning),
        //   run R-tomorrow (2024-05-21), event E-smtp5 (no workflow, SMTP 5, error),
        //   event E-wf1 (workflow 1, no account, info), event E-undated (workflow 2, error).
        const QStringList all = {"R-tomorrow", "I", "E-smtp5", "E-wf1", "R-week", "R-old", "E-undated"};
        QTest::newRow("everything") << "all" << "all" << 0LL << 0LL << 0LL << all;
        QTest::newRow("last 7 days: today and six before, the future, no stamp")
            << "last_7" << "all" << 0LL << 0LL << 0LL
            << QStringList{"R-tomorrow", "I", "E-smtp5", "E-wf1", "R-week", "E-undated"};
        QTest::newRow("last 30 days") << "last_30" << "all" << 0LL << 0LL << 0LL << all;
        QTest::newRow("selected day") << "selected" << "all" << 0LL << 0LL << 0LL
                                      << QStringList{"R-week", "E-undated"};
        QTest::newRow("errors only keeps the resolved incident")
            << "all" << "errors" << 0LL << 0LL << 0LL << QStringList{"R-tomorrow", "I", "E-smtp5", "E-undated"};
        QTest::newRow("warnings and errors")
            << "all" << "warn_error" << 0LL << 0LL << 0LL
            << QStringList{"R-tomorrow", "I", "E-smtp5", "R-week", "E-undated"};
        QTest::newRow("workflow 1") << "all" << "all" << 1LL << 0LL << 0LL << QStringList{"I", "E-wf1", "R-week", "R-old"};
        // SMTP 4 is workflow 1's account: runs and incidents pass through the workflow, the
        // event of workflow 1 does not (it carries no SMTP account of its own).
        QTest::newRow("profile SMTP 4") << "all" << "all" << 0LL << 4LL << 0LL << QStringList{"I", "R-week", "R-old"};
        // SMTP 5: the event without workflow carries it; workflow 2's undated event does not.
        QTest::newRow("profile SMTP 5") << "all" << "all" << 0LL << 5LL << 0LL << QStringList{"E-smtp5"};
        // IMAP 7 is workflow 2's: its event passes through the workflow.
        QTest::newRow("profile IMAP 7") << "all" << "all" << 0LL << 0LL << 7LL << QStringList{"E-undated"};
    }
    void filters() {
        QFETCH(QString, day_mode);
        QFETCH(QString, status_mode);
        QFETCH(qint64, workflow_id);
        QFETCH(qint64, profile_smtp);
        QFETCH(qint64, profile_imap);
        QFETCH(QStringList, shown);
        HistoryContext ctx = context();
        ctx.workflows.emplace(3, workflow_of(3, "Tomorrow", 9, std::nullopt));
        ErrorIncident incident = incident_of(1, "2024-05-19 08:00:00", "2024-05-19 09:00:00");
        incident.summary = QStringLiteral("I");
        auto run = [](qint64 id, const char *name, const char *stamp, const char *status) {
            WorkflowRun r = run_of(id, "x", stamp, status);
            r.category = QStringLiteral("other");
            r.summary = QLatin1String(name);
            return r;
        };
        auto event = [](OptionalId wf, OptionalId smtp, const char *name, const char *stamp, const char *status) {
            EventRecord e = event_of(wf, smtp, stamp, status, QStringLiteral("workflow_file_error"));
            e.message = QLatin1String(name);
            return e;
        };
        HistoryFilter filter;
        filter.day_mode = day_mode;
        filter.today = QDate(2024, 5, 20);
        filter.selected_day = QDate(2024, 5, 14);
        filter.status_mode = status_mode;
        if (workflow_id) filter.workflow_id = workflow_id;
        if (profile_smtp || profile_imap)
            filter.profile = std::pair{profile_smtp ? OptionalId(profile_smtp) : std::nullopt,
                                       profile_imap ? OptionalId(profile_imap) : std::nullopt};
        // Oldest first, as they would have been stored.
        const std::vector<WorkflowRun> runs = {run(3, "R-tomorrow", "2024-05-21 00:00:01", "ERROR"),
                                               run(1, "R-old", "2024-05-13 23:59:59", "success"),
                                               run(1, "R-week", "2024-05-14 10:00:00", "warning")};
        const std::vector<EventRecord> events = {event(2, std::nullopt, "E-undated", "", "error"),
                                                 event(1, std::nullopt, "E-wf1", "2024-05-17 10:00:00", "info"),
                                                 event(std::nullopt, 5, "E-smtp5", "2024-05-18 10:00:00", "error")};
        const auto summaries_of = [](const std::vector<HistoryRow> &rows) {
            QStringList summaries;
            for (const HistoryRow &row : rows) summaries << row.summary;
            return summaries;
        };
        // The selected day also keeps the undated event: an empty stamp passes every day filter.
        QCOMPARE(summaries_of(build_history_rows({incident}, {runs.rbegin(), runs.rend()},
                                                 {events.rbegin(), events.rend()}, ctx, filter)),
                 shown);

        // The store, asked the filter's query, finds the same rows.
        TempDataDir data;
        auto storage = data.open_storage();
        storage->add_or_update_error_incident(incident);
        for (const WorkflowRun &stored : runs) storage->add_workflow_run(stored);
        for (const EventRecord &stored : events) storage->add_event(stored);
        std::vector<Workflow> workflows;
        for (const auto &[id, workflow] : ctx.workflows) workflows.push_back(workflow);
        const HistoryQuery query = history_query(filter, workflows);
        QCOMPARE(summaries_of(build_history_rows(storage->history_search().find_error_incidents(query, 150),
                                                 storage->history_search().find_workflow_runs(query, 100),
                                                 storage->history_search().find_events(query, 150), ctx, std::nullopt)),
                 shown);

        // A page at a time, each starting where the last ended: the same rows in the same order,
        // and the count of matches and of those before a page agrees.
        for (const int size : {1, 2}) {
            QStringList paged;
            std::optional<HistoryCursor> start;
            for (int pages = 0; pages <= shown.size(); ++pages) {
                QCOMPARE(storage->history_search().count_history(query, start).before, qint64(paged.size()));
                const HistoryPage page = storage->history_search().find_history_page(query, start, size);
                const QStringList rows = summaries_of(build_history_rows(page.incidents, page.runs, page.events, ctx));
                QVERIFY(rows.size() <= size);
                paged << rows;
                if (!page.next) break;
                start = page.next;
            }
            QCOMPARE(paged, shown);
            QCOMPARE(storage->history_search().count_history(query, std::nullopt).total, qint64(shown.size()));
        }
    }

    // A filter shows the newest entries that match however many newer ones do not.
    void filters_reach_past_newer_entries() {
        TempDataDir data;
        auto storage = data.open_storage();
        WorkflowRun failed = run_of(1, "x", "2024-05-01 10:00:00", "error");
        failed.summary = QStringLiteral("the error");
        storage->add_workflow_run(failed);
        for (int i = 0; i < 160; ++i) {
            if (i < 120) storage->add_workflow_run(run_of(1, "x", "2024-05-02 10:00:00", "success"));
            storage->add_event(event_of(1, std::nullopt, "2024-05-02 10:00:00", "info"));
        }
        HistoryFilter filter;
        filter.status_mode = QStringLiteral("errors");
        const HistoryQuery query = history_query(filter, {});
        const std::vector<WorkflowRun> found = storage->history_search().find_workflow_runs(query, 100);
        QCOMPARE(found.size(), size_t(1));
        QCOMPARE(found[0].summary, QStringLiteral("the error"));
        QVERIFY(storage->history_search().find_events(query, 150).empty());
    }

    void equal_stamps_keep_kind_order() {
        const QString stamp = QStringLiteral("2024-05-02 10:00:00");
        const auto rows = build_history_rows({incident_of(1, stamp, "")}, {run_of(1, "Invoices", stamp, "success")},
                                             {event_of(1, std::nullopt, stamp, "info"),
                                              event_of(1, std::nullopt, "2024-05-02 10:00:01", "info")},
                                             context());
        QStringList sources;
        for (const HistoryRow &row : rows) sources << row.source;
        QCOMPARE(sources, QStringList({"Event", "Incident", "Workflow run", "Event"}));
        QCOMPARE(rows[0].timestamp, QStringLiteral("2024-05-02 10:00:01"));

        // Pages of one entry cut through equal stamps in that order, each kind newest first.
        TempDataDir data;
        auto storage = data.open_storage();
        for (int i = 0; i < 2; ++i) {
            ErrorIncident incident = incident_of(1, stamp, "");
            incident.incident_key = QStringLiteral("key %1").arg(i);
            storage->add_or_update_error_incident(incident);
            storage->add_workflow_run(run_of(1, "Invoices", stamp, "success"));
            storage->add_event(event_of(1, std::nullopt, stamp, "info"));
        }
        QStringList keys;
        std::optional<HistoryCursor> start;
        do {
            const HistoryPage page = storage->history_search().find_history_page(HistoryQuery(), start, 1);
            for (const HistoryRow &row : build_history_rows(page.incidents, page.runs, page.events, context()))
                keys << row.record_key;
            start = page.next;
        } while (start && keys.size() < 10);
        QCOMPARE(keys, QStringList({"incident:2", "incident:1", "run:2", "run:1", "event:2", "event:1"}));
    }

    void run_details_text() {
        const QString stats = QStringLiteral(
            R"({"matched": 2, "sent": 1, "error_files": 1, "delivery_details": [)"
            R"({"timestamp": " 2024-05-02 10:00:00 ", "status": "sent", "reference": "a.pdf",)"
            R"( "to": ["x@example.test", " ", "y@example.test"], "cc": ["hidden@example.test"],)"
            R"( "attachments": ["/in/a.pdf", "/in/sub/b.txt"], "detail": "EMAIL SENT SUCCESSFULLY."},)"
            R"("not an object", {"status": "", "to": [], "attachments": [], "detail": ""}]})");
        WorkflowRun run = run_of(1, "Invoices", "2024-05-02 10:00:05", "warning", stats);
        run.started_at = QStringLiteral("2024-05-02 10:00:00");
        run.summary = QStringLiteral("Sent 1 emails, 1 file errors");
        const QString expected = QStringLiteral(
            "Workflow: Invoices\nCategory: Send from Folder\nStatus: Warning\nStarted: 2024-05-02 10:00:00\n"
            "Finished: 2024-05-02 10:00:05\nSummary: Sent 1 emails, 1 file errors\n\nOverview\n"
            "Matched 2 files. Sent 1 emails. 0 were skipped without sending. 0 were already sent before. 0 are "
            "still changing. 1 hit processing errors. 0 reached the retry limit and were moved to the error folder. "
            "0 were skipped after earlier failures. Max emails per run was 100.\n\nResolved Details\n"
            "[2024-05-02 10:00:00] sent\nTrigger: a.pdf\nRecipients: x@example.test, y@example.test\n"
            "Attachments: a.pdf, b.txt\nDetail: Email sent successfully.\n\n"
            "[-] -\nTrigger: -\nRecipients: -\nAttachments: -\nDetail: -");
        QCOMPARE(workflow_run_details_text(run, context()), expected);
        // Without deliveries the text ends with the overview.
        run.stats_json = QStringLiteral("{\"delivery_details\": []}");
        QVERIFY(workflow_run_details_text(run, context()).endsWith(QStringLiteral("Max emails per run was 100.")));
    }

    void event_and_incident_details_text() {
        EventRecord event = event_of(1, std::nullopt, "2024-05-02 11:00:00", "warning", "workflow_error_report");
        event.message = QStringLiteral("Error report");
        event.details = QStringLiteral("2024-05-02 11:00:00 | Workflow error reports are disabled for this workflow.");
        QCOMPARE(event_details_text(event, context()),
                 QStringLiteral("Workflow: Invoices\nType: Workflow error report\nStatus: Warning\n"
                                "Timestamp: 2024-05-02 11:00:00\nReference: -\n\nError report\n\n"
                                "2024-05-02 11:00:00 | Workflow error reports are disabled for this workflow."));

        ErrorIncident incident = incident_of(99, "2024-05-02 09:00:00", "");
        incident.workflow_name = QStringLiteral("Stored");
        incident.repeat_count = 3;
        incident.error_report_status = QStringLiteral("sent");
        incident.error_report_detail = QStringLiteral("2024-05-02 09:00:01 | Sent workflow error report to ops@x.test.");
        QCOMPARE(incident_details_text(incident, context()),
                 QStringLiteral("Workflow: Stored\nCategory: Send from Folder\nStatus: Active\n"
                                "First seen: 2024-05-01 08:00:00\nLast seen: 2024-05-02 09:00:00\nResolved at: -\n"
                                "Repeat count: 3\nError report: Sent\n\n  SMTP refused  \n\n-\n\n"
                                "2024-05-02 09:00:01 | Sent workflow error report to ops@x.test."));
    }

    void details_in_another_language() {
        const auto table = std::make_shared<const TranslationTable>(TranslationTable{
            {"history.workflow", "Ablauf"}, {"history.status_active", "Aktiv"}, {"history.source_incident", "Vorfall"},
            {"report.workflow_error_sent", "Bericht an {recipient}."}});
        const HistoryContext ctx = context(make_translate(table), make_format_translation(table));
        ErrorIncident incident = incident_of(1, "2024-05-02 09:00:00", "");
        incident.error_report_detail = QStringLiteral("Sent workflow error report to ops@x.test.");
        const HistoryRow row = incident_history_row(incident, ctx);
        QCOMPARE(row.source, QStringLiteral("Vorfall"));
        QCOMPARE(row.status, QStringLiteral("Aktiv"));
        QVERIFY(row.details_text.startsWith(QStringLiteral("Ablauf: Invoices\n")));
        QVERIFY(row.details_text.endsWith(QStringLiteral("\n\nBericht an ops@x.test.")));

        // The engine's English texts and stored words, in the full German table.
        const auto german = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
        const HistoryContext de = context(make_translate(german), make_format_translation(german));
        incident.summary = QStringLiteral("Workflow failed | Folder not found: /in");
        incident.details = QStringLiteral("Folder not found: /in");
        incident.error_report_status = QStringLiteral("not_attempted");
        const HistoryRow german_row = incident_history_row(incident, de);
        QCOMPARE(german_row.summary, QStringLiteral("Workflow fehlgeschlagen | Ordner nicht gefunden: /in"));
        QVERIFY2(german_row.details_text.contains(QStringLiteral("Fehlerbericht: Nicht versucht\n\n"
                                                                 "Workflow fehlgeschlagen | Ordner nicht gefunden: /in\n\n"
                                                                 "Ordner nicht gefunden: /in")),
                 qPrintable(german_row.details_text));
    }

    // What the engine stores for a mail the server took for some recipients and refused for
    // others, shown in German.
    void refused_recipients_in_german() {
        const auto german = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
        const HistoryContext de = context(make_translate(german), make_format_translation(german));
        const QString refusal = QStringLiteral("refused@example.test (550 5.1.1 No such user here)");
        WorkflowRun run = run_of(
            1, "Invoices", "2024-05-02 10:00:05", "warning",
            QStringLiteral(R"({"matched": 1, "sent": 1, "refused_recipients": 1, "limit_reached": true,)"
                           R"( "delivery_details": [{"timestamp": "2024-05-02 10:00:01", "status": "sent",)"
                           R"( "reference": "/in/a.pdf", "to": ["dest@example.test", "refused@example.test"],)"
                           R"( "attachments": [], "detail": "Sent to the other recipients. Refused by the server: )") +
                refusal + QStringLiteral(R"("}]})"));
        run.summary = QStringLiteral("Sent 1 emails, 1 recipient refused by the server (run limit reached)");
        const QString summary = QStringLiteral(
            "1 E-Mail gesendet, 1 Empfänger vom Server abgelehnt (Limit pro Lauf erreicht)");
        const HistoryRow row = run_history_row(run, de);
        QCOMPARE(row.summary, summary);
        QVERIFY2(row.details_text.contains(QStringLiteral("An die übrigen Empfänger gesendet. Vom Server abgelehnt: ") +
                                           refusal),
                 qPrintable(row.details_text));
        // A summary stored in words the window does not know is rebuilt with the count.
        run.summary = QStringLiteral("1 E-Mail gesendet");
        QCOMPARE(run_history_row(run, de).summary, summary);

        EventRecord event = event_of(1, 4, "2024-05-02 10:00:02", "warning", "workflow_recipients_refused");
        event.message = QStringLiteral("Recipients refused by the server for Invoices");
        event.reference = QStringLiteral("/in/a.pdf");
        event.details = refusal;
        const HistoryRow event_row = event_history_row(event, de);
        QCOMPARE(event_row.type, QStringLiteral("Abgelehnte Empfänger"));
        QCOMPARE(event_row.status, QStringLiteral("Warnung"));
        QCOMPARE(event_row.summary, QStringLiteral("Vom Server abgelehnte Empfänger für Invoices"));
        QVERIFY2(event_row.details_text.endsWith(refusal), qPrintable(event_row.details_text));
    }

    // A respond run that could not answer one message and answered another whose move failed,
    // as the engine stores it, shown in German: the summary counts the unanswered message and
    // the overview names both.
    void unanswered_messages_in_german() {
        const auto german = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
        const HistoryContext de = context(make_translate(german), make_format_translation(german));
        WorkflowRun run = run_of(
            1, "Responder", "2024-05-02 10:00:05", "warning",
            QStringLiteral(R"({"matched": 2, "replied": 1, "sent": 0, "already_processed": 0, "limit_reached": false,)"
                           R"( "error_messages": 1, "follow_up_failures": ["Invoice B: Mailbox folder not found or not)"
                           R"( writable: Nowhere"], "delivery_details": [{"timestamp": "2024-05-02 10:00:01",)"
                           R"( "status": "failed", "reference": "Invoice A", "detail": "INBOX, UID 2: No address."}]})"));
        run.category = QStringLiteral("respond_email");
        run.summary = QStringLiteral("Matched 2 emails, 1 message could not be answered");
        const QString summary = QStringLiteral("2 E-Mails gefunden, 1 Nachricht konnte nicht beantwortet werden");
        const HistoryRow row = run_history_row(run, de);
        QCOMPARE(row.summary, summary);
        // Each reason in German where it is a stored text, its full stop ending the sentence.
        for (const QString &part : {QStringLiteral("Nicht beantwortet: Invoice A: INBOX, UID 2: No address."),
                                    QStringLiteral("Beantwortet, aber der Folgeschritt ist fehlgeschlagen: Invoice B: "
                                                   "Postfachordner nicht gefunden oder nicht beschreibbar: Nowhere.")})
            QVERIFY2(row.details_text.contains(part), qPrintable(row.details_text));
        // A summary stored in words the window does not know is rebuilt with the counts.
        run.summary = QStringLiteral("2 E-Mails gefunden");
        QCOMPARE(run_history_row(run, de).summary, summary);

        EventRecord event = event_of(1, std::nullopt, "2024-05-02 10:00:02", "error", "workflow_message_error");
        event.message = QStringLiteral("Responder could not answer a message");
        const HistoryRow event_row = event_history_row(event, de);
        QCOMPARE(event_row.type, QStringLiteral("Nachricht nicht beantwortet"));
        QCOMPARE(event_row.summary, QStringLiteral("Responder konnte eine Nachricht nicht beantworten"));
        event.event_type = QStringLiteral("workflow_message_follow_up_failed");
        event.message = QStringLiteral("Responder answered a message but could not mark or move it");
        QCOMPARE(event_history_row(event, de).summary,
                 QStringLiteral("Responder hat eine Nachricht beantwortet, konnte sie aber nicht markieren oder verschieben"));
        QCOMPARE(event_history_row(event, de).type, QStringLiteral("Folgeschritt fehlgeschlagen"));
    }

    void dashboard_counters() {
        MailTemplate en;
        en.name = QStringLiteral("Invoice");
        MailTemplate de = en;
        de.name = QStringLiteral(" invoice ");
        MailTemplate fr = en;
        MailTemplate other;
        other.name = QStringLiteral("Reminder");
        std::vector<ErrorIncident> incidents = {incident_of(1, "2024-05-02", ""), incident_of(1, "2024-05-02", " "),
                                                incident_of(1, "2024-05-02", "2024-05-03 10:00:00")};
        std::vector<EventRecord> events = {event_of(1, std::nullopt, "", "error", "email_send"),
                                           event_of(1, std::nullopt, "", "error", "workflow"),
                                           event_of(1, std::nullopt, "", "warning", "email_send"),
                                           event_of(1, std::nullopt, "", "ERROR", "email_send")};
        const std::vector<WorkflowRun> runs = {run_of(1, "a", "", "success", R"({"sent": 3, "replied": 4})"),
                                               run_of(1, "a", "", "success", "not json"),
                                               run_of(1, "a", "", "success", R"({"sent": "2"})")};
        const auto snapshot = dashboard_snapshot(
            {profile_of("Read only", std::nullopt, 3), profile_of("Both", 1, 2)},
            {workflow_of(1, "On", 1, std::nullopt, true), workflow_of(2, "Off", 1, std::nullopt, false)},
            {en, de, fr, other}, {AddressBook()}, runs, events, incidents, 1234);
        const std::map<QString, QString> expected = {
            {"mail_profiles", "2"},  {"workflows", "2"},   {"mail_templates", "2"}, {"address_books", "1"},
            {"active_workflows", "1"}, {"runs_total", "1234"}, {"mails_sent_total", "9"}, {"errors", "3"}};
        QCOMPARE(snapshot, expected);
        QCOMPARE(dashboard_snapshot({}, {}, {}, {}, runs, {}, {}).at("runs_total"), QStringLiteral("3"));
    }
};

QTEST_MAIN(AppHistoryTest)
#include "tst_app_history.moc"
