// Send on schedule over a data folder of the previous release: an occurrence it left open goes
// on, as the rows its list holds were stored then.

#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"

#include <QFile>
#include <QTest>

#include <SQLiteCpp/Database.h>

using namespace envelorix;
using namespace envelorix::test;

class ScheduledSendUpgradeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // An occurrence the previous release left open goes on: Invoice 1 and Letter C were mailed
    // (Letter C then deleted from the book), Letter B was with the server when the store
    // refused its record, Letter D and Invoice 2 wait. Letter C put back as it was is not mailed
    // again; Invoice 1 with its amount fixed may be that row edited, and is held back; Letter B
    // is named as possibly sent; the rows waiting and a new one are mailed.
    // tests/data/upgrade_edff435/schedule_open_occurrence/envelorix.sql is `sqlite3 .dump` of the
    // data folder a scratch test of that release left after three runs of one mail each (the
    // third with the store failing right after the message), on that release's own fixtures.
    void occurrence_of_the_previous_release_goes_on() {
        TempDataDir folder;
        {
            QFile dump(QStringLiteral(ENVELORIX_SOURCE_DIR
                                      "/tests/data/upgrade_edff435/schedule_open_occurrence/envelorix.sql"));
            QVERIFY(dump.open(QIODevice::ReadOnly));
            SQLite::Database db(folder.file_path(QStringLiteral("envelorix.db")).toStdString(),
                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec(dump.readAll().toStdString());
        }
        const std::shared_ptr<Storage> storage = folder.open_storage();
        const auto logger = std::make_shared<LoggingService>(*storage);
        const auto engine = std::make_shared<TestWorkflowService>(storage, logger, [] { return QStringLiteral("en"); });
        Workflow workflow = *storage->get_workflow(*storage->list_workflows().front().id);
        SMTPAccount account = _server.account(QStringLiteral("plain"));  // this server, in place of that one
        account.id = workflow.smtp_account_id;
        storage->save_smtp_account(account);
        workflow.config["actions"]["max_emails_per_run"] = 100;
        // Its scheduled time, moved to today's.
        Json &progress = workflow.config["runtime"][SCHEDULE_PROGRESS_KEY];
        QCOMPARE(json_text(progress, "keys"), QStringLiteral("rows"));
        progress["occurrence"] = schedule_occurrence_key(workflow.config["schedule"], naive_now());
        storage->save_workflow(workflow);
        AddressBook book = storage->list_address_books().front();
        book.entries_json = QStringLiteral(R"([
            {"email": "ann@example.test", "name": "Invoice 1", "person": "Ann", "amount": "12"},
            {"email": "cy@example.test", "name": "Letter C", "person": "Cy", "amount": "10"},
            {"email": "bo@example.test", "name": "Letter B", "person": "Bo", "amount": "10"},
            {"email": "dee@example.test", "name": "Letter D", "person": "Dee", "amount": "10"},
            {"email": "ann@example.test", "name": "Invoice 2", "person": "Ann", "amount": "20"},
            {"email": "eve@example.test", "name": "Letter E", "person": "Eve", "amount": "10"}])");
        storage->save_address_book(book);

        const WorkflowExecutionResult result = engine->run_workflow(*storage->get_workflow(*workflow.id));
        QCOMPARE(received(), (QStringList{"dee@example.test -> Hello Letter D",
                                                 "ann@example.test -> Hello Invoice 2",
                                                 "eve@example.test -> Hello Letter E"}));
        QCOMPARE(entries(result),
                 (QStringList{"skipped:Row 1 (ann@example.test)", "skipped:Row 3 (bo@example.test)",
                              "sent:Row 4 (dee@example.test)", "sent:Row 5 (ann@example.test)",
                              "sent:Row 6 (eve@example.test)"}));
        QVERIFY2(result.detail.contains(QStringLiteral("Skipped: Row 1 (ann@example.test): Held back until the next "
                                                       "scheduled time")),
                 qPrintable(result.detail));
        QStringList named;
        for (const EventRecord &event : storage->list_events(100))
            if (event.event_type.startsWith(QLatin1String("workflow_row_")))
                named.prepend(event.event_type + QLatin1Char(' ') + event.reference);
        QCOMPARE(named, (QStringList{"workflow_row_left_out Row 1 (ann@example.test)",
                                     "workflow_row_possibly_sent Row 3 (bo@example.test)"}));
        QVERIFY(!storage->get_workflow(*workflow.id)->config["runtime"].contains(SCHEDULE_PROGRESS_KEY));
    }

private:
    // "to -> subject" of each received mail, in arrival order.
    QStringList received() const {
        QStringList out;
        for (const ReceivedMail &mail : _server.received())
            out << mail.rcpt_tos.join(QLatin1Char(',')) + QStringLiteral(" -> ") + top_header(mail.data, "Subject");
        return out;
    }
    // Status and reference of each delivery entry, "status:reference".
    static QStringList entries(const WorkflowExecutionResult &result) {
        QStringList out;
        for (const Json &entry : result.stats["delivery_details"])
            out << json_text(entry, "status") + QLatin1Char(':') + json_text(entry, "reference");
        return out;
    }

    SmtpTestServer _server;
};

QTEST_GUILESS_MAIN(ScheduledSendUpgradeTest)
#include "tst_scheduled_send_upgrade.moc"
