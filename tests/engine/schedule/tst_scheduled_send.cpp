// Send on schedule end to end: a real SMTP server on loopback, the run through run_workflow
// as the automation thread calls it.

#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/record_transfer_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"
#include "tests/support/test_thread.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <thread>

using namespace envelorix;
using namespace envelorix::test;

namespace {

Json parsed(const QString &text) { return parse_json_text(text, Json::object()); }

// A scheduled workflow with a stored SMTP account, an English/German template and an
// address book whose rows a test gives.
struct Scene {
    EngineFixture fixture;
    std::function<void()> hook;  // runs once, right after a message went over the wire
    qint64 workflow_id = 0;
    qint64 book_id = 0;

    Scene(SmtpTestServer &server, const Json &overrides, const QString &rows_json = QStringLiteral("[]"),
          TranslationsLoader translations = {})
        : fixture(translations) {
        WorkflowServiceOptions options = test::engine_options();
        options.translations = std::move(translations);
        options.mail.transport_factory = [this] { return std::make_unique<HookTransport>(&hook); };
        fixture.engine = std::make_shared<TestWorkflowService>(
            fixture.storage, fixture.logger, [this] { return fixture.language; }, std::move(options));
        const qint64 account_id = fixture.storage->save_smtp_account(server.account(QStringLiteral("plain")));
        const qint64 template_id = save_template(QStringLiteral("en"), true, QStringLiteral("Hello {name|there}"));
        save_template(QStringLiteral("de"), false, QStringLiteral("Hallo {name|du}"));
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "lang_code", "name", "customer_id"])");
        book.entries_json = rows_json;
        book_id = fixture.storage->save_address_book(book);

        Workflow workflow;
        workflow.name = QStringLiteral("Monthly letter");
        workflow.category = CATEGORY_SCHEDULE;
        workflow.smtp_account_id = account_id;
        workflow.config = default_workflow_config(CATEGORY_SCHEDULE);
        merge_sections(workflow.config, {{"recipients", {{"to", "team@example.test"}, {"address_book_id", book_id}}},
                                         {"template", {{"template_id", template_id},
                                                       {"language_mode", "address_book_lang"}}},
                                         {"actions", {{"send_delay_ms", 0}}}});
        merge_sections(workflow.config, overrides);
        workflow_id = fixture.storage->save_workflow(workflow);
    }

    static void merge_sections(Json &config, const Json &sections) {
        for (const auto &[section, values] : sections.items())
            for (const auto &[key, value] : values.items()) config[section][key] = value;
    }

    qint64 save_template(const QString &language, bool is_default, const QString &subject) {
        MailTemplate model;
        model.name = QStringLiteral("Letter");
        model.lang_code = language;
        model.is_default_language = is_default;
        model.subject_template = subject;
        model.plain_text_template = QStringLiteral("Text for {email|nobody}");
        return fixture.storage->save_mail_template(model);
    }

    Workflow stored() const { return *fixture.storage->get_workflow(workflow_id); }
    WorkflowExecutionResult run() const { return fixture.engine->run_workflow(stored()); }

    // Status and reference of each delivery entry, "status:reference".
    static QStringList entries(const WorkflowExecutionResult &result) {
        QStringList out;
        for (const Json &entry : result.stats["delivery_details"])
            out << json_text(entry, "status") + QLatin1Char(':') + json_text(entry, "reference");
        return out;
    }
};

// "to -> subject" of each received mail, in arrival order.
QStringList received(const SmtpTestServer &server) {
    QStringList out;
    for (const ReceivedMail &mail : server.received())
        out << mail.rcpt_tos.join(QLatin1Char(',')) + QStringLiteral(" -> ") + top_header(mail.data, "Subject");
    return out;
}

// The envelope recipients of each received mail, in arrival order.
QStringList recipients_received(const SmtpTestServer &server) {
    QStringList out;
    for (const ReceivedMail &mail : server.received()) out << mail.rcpt_tos.join(QLatin1Char(','));
    return out;
}

// Applies edits to the stored book as the address-book editor saves them: {"set": row,
// "column", "value"}, {"insert": at, "row"}, {"delete": row}, {"reverse": true}, {"copy":
// row, "at", "column", "value"} (the copy with one cell changed), {"add_column": name} (an
// empty cell in every row), {"remove_column": name} (from every row), {"set_where": column,
// "equals", "column", "value"} (every row holding that value); or as an import stores it: {"import": true}, the same book imported
// again as a record, matched by its name, with each row's columns in reverse order.
void edit_book(const Scene &scene, const Json &edits) {
    AddressBook book = scene.fixture.storage->list_address_books().front();
    Json rows = parse_json_text(book.entries_json, Json::array());
    auto &list = rows.get_ref<Json::array_t &>();
    bool import = false;
    for (const Json &edit : edits) {
        if (edit.contains("set")) rows[edit["set"].get<std::size_t>()][edit["column"].get<std::string>()] = edit["value"];
        if (edit.contains("insert")) list.insert(list.begin() + edit["insert"].get<std::ptrdiff_t>(), edit["row"]);
        if (edit.contains("delete")) list.erase(list.begin() + edit["delete"].get<std::ptrdiff_t>());
        if (edit.contains("reverse")) std::reverse(list.begin(), list.end());
        if (edit.contains("copy")) {
            Json copy = rows[edit["copy"].get<std::size_t>()];
            copy[edit["column"].get<std::string>()] = edit["value"];
            list.insert(list.begin() + edit["at"].get<std::ptrdiff_t>(), copy);
        }
        if (edit.contains("add_column"))
            for (Json &row : list) row[edit["add_column"].get<std::string>()] = "";
        if (edit.contains("remove_column"))
            for (Json &row : list) row.erase(edit["remove_column"].get<std::string>());
        if (edit.contains("set_where"))
            for (Json &row : list)
                if (row.value(edit["set_where"].get<std::string>(), Json("")) == edit["equals"])
                    row[edit["column"].get<std::string>()] = edit["value"];
        import |= edit.contains("import");
    }
    if (!import) {
        book.entries_json = to_compact_json(rows);
        scene.fixture.storage->save_address_book(book);
        return;
    }
    Json reordered = Json::array();
    for (const Json &row : list) {
        Json backwards = Json::object();
        const Json::object_t &members = row.get_ref<const Json::object_t &>();
        for (auto it = members.rbegin(); it != members.rend(); ++it) backwards[it->first] = it->second;
        reordered.push_back(backwards);
    }
    Json columns = parse_json_text(book.columns_json, Json::array());
    std::reverse(columns.begin(), columns.end());
    MailProfileRepository profiles(*scene.fixture.storage);
    const RecordTransferService transfer(*scene.fixture.storage, profiles);
    ImportReport report;
    transfer.import_address_books({Json{{"name", book.name.toStdString()}, {"columns_json", to_compact_json(columns)},
                                        {"entries_json", to_compact_json(reordered)}}},
                                  report);
    QCOMPARE(report.updated, 1);
}

const QString THREE_ROWS = QStringLiteral(R"([
    {"email": "ann@example.test", "lang_code": "de", "name": "Ann", "customer_id": "C1"},
    {"email": "", "lang_code": "en", "name": "Bob", "customer_id": "C2"},
    {"email": "cy@example.test", "lang_code": "", "name": "", "customer_id": "C3"}])");

QString rows_json(int count) {
    Json rows = Json::array();
    for (int i = 1; i <= count; ++i)
        rows.push_back({{"email", QStringLiteral("r%1@example.test").arg(i)}, {"lang_code", "en"}, {"name", ""}});
    return to_compact_json(rows);
}

}  // namespace

class ScheduledSendTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() {
        _server.clear();
        _fault.set_failing(false);
    }

    void static_recipients_data() {
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("mails");
        QTest::addColumn<QString>("stored_summary");
        QTest::addColumn<QString>("stored_detail");
        QTest::newRow("one mail to the typed addresses")
            << R"({"mode": "static", "to": "a@example.test; b@example.test", "cc": "c@example.test"})" << "success"
            << QStringList{"sent:a@example.test, b@example.test"}
            << QStringList{"a@example.test,b@example.test,c@example.test -> Hello there"}
            << "Sent 1 scheduled emails"
            << "Prepared 1 scheduled recipient deliveries. Sent 1 emails. Skipped 0 recipients. Failed 0 recipients. "
               "Max emails per run was 100.";
        // Idle, yet written to the history.
        QTest::newRow("empty To is one skipped delivery")
            << R"({"mode": "static", "to": "", "cc": "c@example.test"})" << "idle"
            << QStringList{"skipped:Static recipients"} << QStringList{} << "Scheduled run skipped all recipients"
            << "Prepared 1 scheduled recipient deliveries. Sent 0 emails. Skipped 1 recipients. Failed 0 recipients. "
               "Max emails per run was 100. Skipped: Static recipients";
    }
    void static_recipients() {
        QFETCH(QString, recipients);
        QFETCH(QString, status);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, mails);
        QFETCH(QString, stored_summary);
        QFETCH(QString, stored_detail);
        Scene scene(_server, {{"recipients", parsed(recipients)}});
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, status);
        QCOMPARE(Scene::entries(result), entries);
        QCOMPARE(received(_server), mails);
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].summary, stored_summary);
        QCOMPARE(runs[0].detail, stored_detail);
    }

    // One mail per row in row order, each in the row's language; a row without an address is
    // skipped and named by its label.
    void address_book_rows() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", ""}}}}, THREE_ROWS);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(Scene::entries(result), (QStringList{"sent:Row 1 (ann@example.test)", "skipped:Row 2 (Bob)",
                                                      "sent:Row 3 (cy@example.test)"}));
        QCOMPARE(received(_server), (QStringList{"ann@example.test -> Hallo Ann", "cy@example.test -> Hello there"}));
        QCOMPARE(result.summary, QStringLiteral("Sent 2 scheduled emails"));
        QVERIFY2(result.detail.endsWith(QStringLiteral("Skipped: Row 2 (Bob): no recipient email resolved")),
                 qPrintable(result.detail));
        const Json skipped = result.stats["delivery_details"][1];
        QCOMPARE(json_text(skipped, "detail"), QStringLiteral("No recipient email resolved."));
        QCOMPARE(result.stats["recipients_total"].get<int>(), 3);
        QCOMPARE(result.stats["skipped"].get<int>(), 1);
        // Both mails went over one session.
        QCOMPARE(_server.connections(), 1);

        // A run reads the book once; the next run sees what was changed in between.
        AddressBook book = scene.fixture.storage->list_address_books().front();
        book.entries_json = QStringLiteral(R"([{"email": "dee@example.test", "name": "Dee"}])");
        scene.fixture.storage->save_address_book(book);
        _server.clear();
        QCOMPARE(Scene::entries(scene.run()), QStringList{"sent:Row 1 (dee@example.test)"});
        QCOMPARE(received(_server), QStringList{"dee@example.test -> Hello Dee"});
    }

    void row_labels_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("label");
        QTest::newRow("email first") << R"({"email": "x@example.test", "name": "X"})" << "Row 1 (x@example.test)";
        QTest::newRow("to column in another case") << R"({"email": " ", "TO": "t@example.test"})"
                                                   << "Row 1 (t@example.test)";
        QTest::newRow("then the id") << R"({"email": "", "id": "42"})" << "Row 1 (42)";
        QTest::newRow("nothing to show") << R"({"email": "", "city": "Oslo"})" << "Row 1";
    }
    void row_labels() {
        QFETCH(QString, row);
        QFETCH(QString, label);
        // The To field names no column, so the row's own values decide.
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", ""}}}}, "[" + row + "]");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(json_text(result.stats["delivery_details"][0], "reference"), label);
    }

    // A To placeholder names a column; an empty cell fails the whole run before any mail.
    void empty_address_column_fails_before_any_mail() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}}, THREE_ROWS);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.detail, QStringLiteral("The address-book field 'email' must contain an email address in every "
                                               "address-book entry. Row 2 is empty."));
        QVERIFY(_server.received().empty());
        QCOMPARE(scene.fixture.storage->list_error_incidents(10, scene.workflow_id).size(), std::size_t(1));
    }

    // A cell holding addresses as mail programs export them: a comma or semicolon inside a
    // quoted name does not end the address. Each row is mailed, the name in the header and the
    // address in the envelope; a cell that is really two addresses mails both.
    void quoted_names_with_commas_in_cells() {
        const Json rows = Json::array(
            {{{"email", "\"Doe, John\" <john@example.test>"}, {"name", ""}},
             {{"email", "ann@example.test, \"Roe; Rita\" <rita@example.test>"}, {"name", "\"Boss, The\" <boss@example.test>"}}});
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}, {"cc", "{name}"}}}},
                    to_compact_json(rows));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mails[0].rcpt_tos, QStringList{"john@example.test"});
        QCOMPARE(top_header(mails[0].data, "To"), QStringLiteral("\"Doe, John\" <john@example.test>"));
        QCOMPARE(mails[1].rcpt_tos, (QStringList{"ann@example.test", "rita@example.test", "boss@example.test"}));
        QCOMPARE(top_header(mails[1].data, "To"), QStringLiteral("ann@example.test, \"Roe; Rita\" <rita@example.test>"));
        QCOMPARE(top_header(mails[1].data, "Cc"), QStringLiteral("\"Boss, The\" <boss@example.test>"));
    }

    void no_deliveries_fail_the_run_data() {
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<QString>("rows");
        QTest::newRow("book without rows") << R"({"mode": "address_book"})" << "[]";
        QTest::newRow("book that no longer exists") << R"({"mode": "address_book", "address_book_id": 9999})"
                                                    << "[]";
    }
    void no_deliveries_fail_the_run() {
        QFETCH(QString, recipients);
        QFETCH(QString, rows);
        Scene scene(_server, {{"recipients", parsed(recipients)}}, rows);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.detail, QStringLiteral("Scheduled workflow has no recipients"));
    }

    void run_limit_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("mails");
        QTest::addColumn<bool>("limit_reached");
        QTest::addColumn<QString>("summary");
        QTest::newRow("five rows, two allowed") << 5 << 2 << true << "Sent 2 scheduled emails (run limit reached)";
        QTest::newRow("two rows, two allowed") << 2 << 2 << false << "Sent 2 scheduled emails";
    }
    void run_limit() {
        QFETCH(int, rows);
        QFETCH(int, mails);
        QFETCH(bool, limit_reached);
        QFETCH(QString, summary);
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"actions", {{"max_emails_per_run", 2}}}},
                    rows_json(rows));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(int(_server.received().size()), mails);
        QCOMPARE(int(result.stats["delivery_details"].size()), mails);  // rows after the limit leave no entry
        QCOMPARE(result.stats["limit_reached"].get<bool>(), limit_reached);
        QCOMPARE(result.summary, summary);
        QCOMPARE(scene.fixture.storage->list_workflow_runs(1, scene.workflow_id)[0].summary, summary);
    }

    // Every delivery failing is an error result of its own, not a failed run: no incident.
    void every_delivery_failing() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"template", {{"template_id", nullptr}}}},
                    rows_json(2));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.summary, QStringLiteral("Sent 0 scheduled emails, 2 failed"));
        QCOMPARE(Scene::entries(result),
                 (QStringList{"failed:Row 1 (r1@example.test)", "failed:Row 2 (r2@example.test)"}));
        QVERIFY(result.detail.contains(QStringLiteral(
            "Failed: Row 1 (r1@example.test): Respond to Emails workflow action 'Send mail' requires a selected mail "
            "template.")));
        QVERIFY(scene.fixture.storage->list_error_incidents(10, scene.workflow_id).empty());
        QCOMPARE(scene.fixture.storage->list_workflow_runs(1, scene.workflow_id)[0].summary,
                 QStringLiteral("Sent 0 scheduled emails, 2 failed"));
    }

    void interface_language() {
        Scene scene(
            _server, {{"recipients", {{"mode", "static"}, {"to", "a@example.test"}}}}, QStringLiteral("[]"),
            [](const QString &code) {
                TranslationTable table;
                if (code == QLatin1String("de"))
                    table[QStringLiteral("schedule_workflow.summary_sent")] = QStringLiteral("{sent} geplante Mails");
                return table;
            });
        scene.fixture.language = QStringLiteral("de");
        QCOMPARE(scene.run().summary, QStringLiteral("1 geplante Mails"));
        QCOMPARE(scene.fixture.storage->list_workflow_runs(1, scene.workflow_id)[0].summary,
                 QStringLiteral("Sent 1 scheduled emails"));
    }

    // Without send_delay_ms a second passes between two mails.
    void default_pause_between_mails() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}}, rows_json(2));
        Workflow workflow = scene.stored();
        workflow.config["actions"].erase("send_delay_ms");
        scene.fixture.storage->save_workflow(workflow);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QVERIFY2(timer.elapsed() >= 1000, qPrintable(QString::number(timer.elapsed())));
    }

    // A run stopped after its first mail keeps its progress for this occurrence: the next
    // run mails only the rest; a run that went through starts over.
    void interrupted_run_resumes_without_repeating() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"actions", {{"send_delay_ms", 600000}}}},
                    rows_json(3));
        const QString last_run_before = scene.stored().last_run_at;
        TestThread first(QStringLiteral("scheduled run"), [&] { scene.run(); });
        QDeadlineTimer deadline(30000);
        while (_server.received().empty() && !deadline.hasExpired()) QThread::msleep(20);
        scene.fixture.engine->request_stop();  // ends the long pause after the first mail
        QVERIFY2(first.join(), qPrintable(first.failure()));
        QCOMPARE(received(_server), QStringList{"r1@example.test -> Hello there"});
        QVERIFY(scene.stored().config["runtime"].contains("schedule_progress"));
        QCOMPARE(_server.connections(), 1);
        // Its occurrence is not done: the last run time stays, so the schedule still finds it due.
        QCOMPARE(scene.stored().last_run_at, last_run_before);

        scene.fixture.engine->clear_stop_request();
        Workflow workflow = scene.stored();
        workflow.config["actions"]["send_delay_ms"] = 0;
        scene.fixture.storage->save_workflow(workflow);
        _server.clear();
        const WorkflowExecutionResult resumed = scene.run();
        QCOMPARE(received(_server),
                 (QStringList{"r2@example.test -> Hello there", "r3@example.test -> Hello there"}));
        QCOMPARE(resumed.stats["recipients_total"].get<int>(), 3);
        QVERIFY(!scene.stored().config["runtime"].contains("schedule_progress"));

        _server.clear();
        scene.run();
        QCOMPARE(int(_server.received().size()), 3);
    }

    // The run limit pauses an occurrence: the automation loop goes on with it at its next pass,
    // long after the grace period, until every row got its one mail.
    void run_limit_pauses_the_occurrence_data() {
        QTest::addColumn<QString>("schedule");
        QTest::newRow("daily") << R"({"schedule_type": "daily", "time_of_day": "00:00"})";
        QTest::newRow("interval") << R"({"schedule_type": "interval", "interval_minutes": 60})";
    }
    void run_limit_pauses_the_occurrence() {
        QFETCH(QString, schedule);
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"actions", {{"max_emails_per_run", 2}}}, {"schedule", parsed(schedule)}},
                    rows_json(5));
        AutomationService automation(scene.fixture.storage, scene.fixture.engine);
        QList<int> mails_per_run;
        for (int run = 0; run < 3; ++run) {
            const std::size_t before = _server.received().size();
            scene.run();
            mails_per_run << int(_server.received().size() - before);
            QCOMPARE(automation._should_run(scene.stored()), run < 2);
        }
        QCOMPARE(mails_per_run, (QList<int>{2, 2, 1}));
        QStringList expected;
        for (int i = 1; i <= 5; ++i) expected << QStringLiteral("r%1@example.test -> Hello there").arg(i);
        QCOMPARE(received(_server), expected);
        QVERIFY(!scene.stored().config["runtime"].contains("schedule_progress"));
    }

    // An occurrence that spans several runs (one mail a run) while the user edits the book
    // between them: no row is mailed twice and every row gets its one mail; a row whose To is
    // that of a handled row no longer in the book as it was may be that row edited: it is held
    // back and named in a warning instead. Every other kind of edit, with restarts and kills,
    // is in tst_scheduled_send_sequences.
    void book_edits_between_runs_data() {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("edits");
        QTest::addColumn<QStringList>("mails");
        QTest::addColumn<QStringList>("left_out");
        QTest::addColumn<QString>("to");  // the workflow's To; empty: each row's own address
        QTest::addColumn<int>("runs_before_edit");
        const QString ann_bo_cy = QStringLiteral(R"([{"email": "ann@example.test", "name": "Invoice 1"},
                                                     {"email": "bo@example.test", "name": "Letter B"},
                                                     {"email": "cy@example.test", "name": "Letter C"}])");
        const QStringList each_once = {"ann@example.test -> Hello Invoice 1", "bo@example.test -> Hello Letter B",
                                       "cy@example.test -> Hello Letter C"};
        // The book had no Cc column: a column added, the cells both books have unchanged.
        QTest::newRow("a Cc added to a mailed row")
            << ann_bo_cy << R"([{"set": 0, "column": "cc", "value": "dee@example.test"}])" << each_once
            << QStringList() << QString() << 1;
        QTest::newRow("a row for a mailed address added on top")
            << ann_bo_cy << R"([{"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 0"}}])"
            << QStringList{"ann@example.test -> Hello Invoice 1", "ann@example.test -> Hello Invoice 0",
                           "bo@example.test -> Hello Letter B", "cy@example.test -> Hello Letter C"}
            << QStringList() << QString() << 1;
        QTest::newRow("a mailed row deleted that shares its address with a row not yet mailed")
            << R"([{"email": "ann@example.test", "name": "Invoice 1"}, {"email": "ann@example.test", "name": "Invoice 2"},
                   {"email": "bo@example.test", "name": "Letter B"}])"
            << R"([{"delete": 0}])"
            << QStringList{"ann@example.test -> Hello Invoice 1", "ann@example.test -> Hello Invoice 2",
                           "bo@example.test -> Hello Letter B"}
            << QStringList() << QString() << 1;
        QTest::newRow("the To of a mailed row changed")
            << ann_bo_cy << R"([{"set": 0, "column": "email", "value": "ann2@example.test"}])"
            << QStringList{"ann@example.test -> Hello Invoice 1", "ann2@example.test -> Hello Invoice 1",
                           "bo@example.test -> Hello Letter B", "cy@example.test -> Hello Letter C"}
            << QStringList() << QString() << 1;
        // Edits in two steps, with a run between them.
        QTest::newRow("the To of a mailed row changed, and back once mailed there")
            << ann_bo_cy
            << R"([[{"set": 0, "column": "email", "value": "ann2@example.test"}],
                   [{"set": 0, "column": "email", "value": "ann@example.test"}]])"
            << QStringList{"ann@example.test -> Hello Invoice 1", "ann2@example.test -> Hello Invoice 1",
                           "bo@example.test -> Hello Letter B", "cy@example.test -> Hello Letter C"}
            << QStringList() << QString() << 1;
        // Either new row may be the mailed one edited: neither is mailed, both are named.
        QTest::newRow("a mailed row edited and a row for its address added above it")
            << ann_bo_cy
            << R"([{"set": 0, "column": "name", "value": "Invoice 1b"},
                   {"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 0"}}])"
            << QStringList{"ann@example.test -> Hello Invoice 1", "bo@example.test -> Hello Letter B",
                           "cy@example.test -> Hello Letter C"}
            << QStringList{"Row 1 (ann@example.test)", "Row 2 (ann@example.test)"} << QString() << 1;

        // A row that takes the place of a handled row at its address, its other cells unlike
        // that row's, may be that row edited: it is not mailed and is named. A row that moves to
        // an address with no row handled there gets its mail.
        QTest::newRow("the To of a mailed and a waiting row swapped")
            << ann_bo_cy
            << R"([{"set": 0, "column": "email", "value": "bo@example.test"},
                   {"set": 1, "column": "email", "value": "ann@example.test"}])"
            << QStringList{"ann@example.test -> Hello Invoice 1", "bo@example.test -> Hello Invoice 1",
                           "cy@example.test -> Hello Letter C"}
            << QStringList{"Row 2 (ann@example.test)"} << QString() << 1;
        QTest::newRow("the To of two mailed rows swapped")
            << ann_bo_cy
            << R"([{"set": 0, "column": "email", "value": "bo@example.test"},
                   {"set": 1, "column": "email", "value": "ann@example.test"}])"
            << each_once << QStringList{"Row 1 (bo@example.test)", "Row 2 (ann@example.test)"} << QString() << 2;
        QTest::newRow("a mailed row deleted and a row for its address added")
            << ann_bo_cy << R"([{"delete": 0}, {"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 9"}}])"
            << each_once << QStringList{"Row 1 (ann@example.test)"} << QString() << 1;

        // Ann has three rows, Cy two; one row a run, the book edited after the first run
        // (after the second with one fixed To for every row: a book mailed to one office).
        const QString six_rows = QStringLiteral(R"([
            {"email": "ann@example.test", "name": "Invoice 1", "person": "Ann"},
            {"email": "ann@example.test", "name": "Invoice 2", "person": "Ann"},
            {"email": "ann@example.test", "name": "Invoice 3", "person": "Ann"},
            {"email": "bo@example.test", "name": "Letter B", "person": "Bo"},
            {"email": "cy@example.test", "name": "Letter C1", "person": "Cy"},
            {"email": "cy@example.test", "name": "Letter C2", "person": "Cy"}])");
        const auto once = [](const QString &office, const QStringList &names) {
            QStringList mails;
            for (const QString &name : names) {
                const QString to = !office.isEmpty()       ? office
                                   : name.startsWith("In") ? QStringLiteral("ann@example.test")
                                   : name == "Letter B"    ? QStringLiteral("bo@example.test")
                                                           : QStringLiteral("cy@example.test");
                mails << to + QStringLiteral(" -> Hello ") + name;
            }
            return mails;
        };
        const QStringList in_order = {"Invoice 1", "Invoice 2", "Invoice 3", "Letter B", "Letter C1", "Letter C2"};
        const QString office = QStringLiteral("office@example.test");
        QTest::newRow("an empty column added")
            << six_rows << R"([{"add_column": "note"}])" << once({}, in_order) << QStringList() << QString() << 1;
        // Her waiting rows are mailed with the name fixed; the mailed one is held back.
        QTest::newRow("ann's name fixed in all her rows")
            << six_rows << R"([{"set_where": "person", "equals": "Ann", "column": "person", "value": "Anne"}])"
            << once({}, in_order) << QStringList{"Row 1 (ann@example.test)"} << QString() << 1;
        QTest::newRow("the book imported again with its columns in another order")
            << six_rows << R"([{"import": true}])" << once({}, in_order) << QStringList() << QString() << 1;
        QTest::newRow("one fixed To: a column added after two mails")
            << six_rows << R"([{"add_column": "note"}])" << once(office, in_order) << QStringList() << office << 2;
        QTest::newRow("one fixed To: a cell fixed in a mailed and in a waiting row")
            << six_rows
            << R"([{"set": 0, "column": "person", "value": "Anne"}, {"set": 3, "column": "person", "value": "Bob"}])"
            << once(office, in_order) << QStringList{"Row 1 (ann@example.test)"} << office << 1;
        QTest::newRow("one fixed To: a cell fixed in two waiting rows")
            << six_rows
            << R"([{"set": 2, "column": "person", "value": "Anne"}, {"set": 3, "column": "person", "value": "Bob"}])"
            << once(office, in_order) << QStringList() << office << 1;
        QTest::newRow("one fixed To: the book imported again with its columns in another order")
            << six_rows << R"([{"import": true}])" << once(office, in_order) << QStringList() << office << 2;
        QTest::newRow("a cell of a mailed row fixed")
            << six_rows << R"([{"set": 0, "column": "person", "value": "Anne"}])" << once({}, in_order)
            << QStringList{"Row 1 (ann@example.test)"} << QString() << 1;
        QTest::newRow("a filled column removed")
            << six_rows << R"([{"remove_column": "person"}])" << once({}, in_order) << QStringList() << QString()
            << 2;
        QTest::newRow("a column added, filled in a mailed row")
            << six_rows << R"([{"add_column": "note"}, {"set": 0, "column": "note", "value": "paid"}])"
            << once({}, in_order) << QStringList() << QString() << 1;
        QTest::newRow("a waiting row fixed")
            << six_rows << R"([{"set": 1, "column": "person", "value": "Anne"}])" << once({}, in_order)
            << QStringList() << QString() << 1;
        QTest::newRow("the book sorted")
            << six_rows << R"([{"reverse": true}])"
            << once({}, {"Invoice 1", "Letter C2", "Letter C1", "Letter B", "Invoice 3", "Invoice 2"}) << QStringList()
            << QString() << 1;
        // Invoices alike in most cells: each row that may be a mailed one edited is held back
        // and named, never taken for it in silence nor mailed again.
        const QString invoices = QStringLiteral(R"([
            {"email": "ann@example.test", "name": "Invoice 1", "person": "Ann", "amount": "10"},
            {"email": "ann@example.test", "name": "Invoice 2", "person": "Ann", "amount": "20"},
            {"email": "bo@example.test", "name": "Letter B", "person": "Bo", "amount": "10"}])");
        const QStringList invoices_once = {"ann@example.test -> Hello Invoice 1", "ann@example.test -> Hello Invoice 2",
                                           "bo@example.test -> Hello Letter B"};
        QTest::newRow("a mailed invoice replaced by a new one for its address")
            << invoices
            << R"([{"delete": 0}, {"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 4",
                                                         "person": "Ann", "amount": "10"}}])"
            << invoices_once << QStringList{"Row 1 (ann@example.test)"} << QString() << 1;
        QTest::newRow("a mailed invoice deleted, then put back with a cell fixed")
            << invoices
            << R"([[{"delete": 0}],
                   [{"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 1", "person": "Ann",
                                          "amount": "15"}}]])"
            << invoices_once << QStringList{"Row 1 (ann@example.test)"} << QString() << 1;
        QTest::newRow("a mailed invoice fixed in two cells, a new one a cell from it added")
            << invoices
            << R"([{"set": 0, "column": "amount", "value": "12"}, {"set": 0, "column": "person", "value": "Anne"},
                   {"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 4", "person": "Ann",
                                         "amount": "10"}}])"
            << invoices_once << QStringList{"Row 1 (ann@example.test)", "Row 2 (ann@example.test)"} << QString() << 1;
        QTest::newRow("a mailed row copied below itself with one cell changed")
            << six_rows << R"([{"copy": 0, "at": 1, "column": "name", "value": "Invoice 1b"}])"
            << once({}, {"Invoice 1", "Invoice 1b", "Invoice 2", "Invoice 3", "Letter B", "Letter C1", "Letter C2"})
            << QStringList() << QString() << 1;
    }
    void book_edits_between_runs() {
        QFETCH(QString, rows);
        QFETCH(QString, edits);
        QFETCH(QStringList, mails);
        QFETCH(QStringList, left_out);
        QFETCH(QString, to);
        QFETCH(int, runs_before_edit);
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", to}}},
                              {"actions", {{"max_emails_per_run", 1}}},
                              {"schedule", {{"schedule_type", "daily"}, {"time_of_day", "00:00"}}}},
                    rows);
        for (int run = 0; run < runs_before_edit; ++run) scene.run();
        const Json steps = parsed(edits);
        if (!steps.empty() && steps.front().is_array()) {
            for (std::size_t step = 0; step < steps.size(); ++step) {
                if (step) scene.run();
                edit_book(scene, steps[step]);
            }
        } else {
            edit_book(scene, steps);
        }
        for (int run = 0; run < 9 && scene.stored().config["runtime"].contains("schedule_progress"); ++run) scene.run();
        QVERIFY(!scene.stored().config["runtime"].contains("schedule_progress"));
        QCOMPARE(received(_server), mails);
        QStringList named;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            if (event.event_type == QLatin1String("workflow_row_left_out")) named.prepend(event.reference);
        QCOMPARE(named, left_out);
    }

    // An occurrence left open by an earlier version goes on after the upgrade: the row it
    // mailed and the row it had with the server are not mailed again. One earlier version
    // named a row by all its cells and its recipients, the next by its addresses alone, the
    // one after kept a list of rows, each by a digest of its cells in their order and one of
    // its To addresses (there a fourth row, for the address of the first, waits for its mail).
    void progress_of_an_earlier_version_is_kept_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("book");
        QTest::addColumn<QStringList>("mails");
        const QStringList third = {"r3@example.test"};
        Json four = parsed(QStringLiteral(R"({"rows": %1})").arg(rows_json(3)))["rows"];
        four.push_back({{"email", "r1@example.test"}, {"lang_code", "en"}, {"name", "again"}});
        QTest::newRow("rows named by their cells") << QString() << rows_json(3) << third;
        QTest::newRow("rows named by their addresses") << QStringLiteral("recipients") << rows_json(3) << third;
        QTest::newRow("a list of rows") << QStringLiteral("rows") << to_compact_json(four)
                                        << QStringList{"r3@example.test", "r1@example.test"};
    }
    void progress_of_an_earlier_version_is_kept() {
        QFETCH(QString, keys);
        QFETCH(QString, book);
        QFETCH(QStringList, mails);
        const Json schedule = {{"schedule_type", "daily"}, {"time_of_day", "00:00"}};
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}, {"schedule", schedule}},
                    book);
        const std::vector<AddressBookRow> rows =
            AddressBookService::_read_rows(scene.fixture.storage->list_address_books().front());
        const auto sha1 = [](const QString &text) {
            return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex())
                .toStdString();
        };
        const auto earlier_key = [&](std::size_t index) {
            const QString address = QStringLiteral("r%1@example.test").arg(index + 1);
            Json identity = Json::object();
            identity["row"] = rows[index];
            identity["to"] = Json::array({address});
            identity["cc"] = Json::array();
            identity["bcc"] = Json::array();
            return sha1(keys == QLatin1String("recipients") ? address : to_compact_json(identity)) + "#0";
        };
        Workflow workflow = scene.stored();
        Json progress = {{"occurrence", schedule_occurrence_key(schedule, naive_now())}};
        if (keys == QLatin1String("rows")) {
            progress["keys"] = "rows";
            progress["rows"] = Json::object();
            for (std::size_t index = 0; index < rows.size(); ++index)
                progress["rows"][std::to_string(index)] =
                    sha1(to_compact_json(AddressBookService::normalize_row(rows[index]))).substr(0, 16) + ' ' +
                    sha1(json_text(rows[index], "email")).substr(0, 16);
            progress["handled"] = {{"0", "sent"}, {"1", "sending Row 2 (r2@example.test)"}};
        } else {
            if (!keys.isEmpty()) progress["keys"] = keys;
            progress["sent"] = {{earlier_key(0), "2026-12-14 00:00:05"}};
            progress["passed"] = Json::object();
            progress["sending"] = {{earlier_key(1), "2026-12-14 00:00:06"}};
        }
        workflow.config["runtime"][SCHEDULE_PROGRESS_KEY] = progress;
        scene.fixture.storage->save_workflow(workflow);

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(recipients_received(_server), mails);
        QCOMPARE(Scene::entries(result).mid(0, 2),
                 (QStringList{"skipped:Row 2 (r2@example.test)", "sent:Row 3 (r3@example.test)"}));
    }

    // The earlier version named a row by its addresses and its place among the rows of those
    // addresses, as the occurrence's progress stored it (sha1 of the addresses, "#", the place).
    // Edits made after its last run leave that open for an address with rows mailed and rows
    // waiting: those rows are held back and named, never mailed twice.
    void progress_of_the_earlier_version_after_edits_data() {
        QTest::addColumn<QString>("rows");        // the book as the earlier version mailed it
        QTest::addColumn<QString>("edits");       // made before this version's first run
        QTest::addColumn<QStringList>("mailed");  // what the earlier version mailed
        QTest::addColumn<QStringList>("mails");
        QTest::addColumn<QStringList>("left_out");
        const QString ann_bo_cy = QStringLiteral(R"([{"email": "ann@example.test", "name": "Invoice 1"},
                                                     {"email": "bo@example.test", "name": "Letter B"},
                                                     {"email": "cy@example.test", "name": "Letter C"}])");
        QTest::newRow("a row for a mailed address added on top")
            << ann_bo_cy << R"([{"insert": 0, "row": {"email": "ann@example.test", "name": "Invoice 0"}}])"
            << QStringList{"ann@example.test"}
            << QStringList{"bo@example.test -> Hello Letter B", "cy@example.test -> Hello Letter C"}
            << QStringList{"Row 1 (ann@example.test)", "Row 2 (ann@example.test)"};
        QTest::newRow("a mailed row fixed, a row for another address added on top")
            << ann_bo_cy
            << R"([{"set": 0, "column": "name", "value": "Invoice 1b"},
                   {"insert": 0, "row": {"email": "dee@example.test", "name": "Letter D"}}])"
            << QStringList{"ann@example.test"}
            << QStringList{"dee@example.test -> Hello Letter D", "bo@example.test -> Hello Letter B",
                           "cy@example.test -> Hello Letter C"}
            << QStringList();
    }
    void progress_of_the_earlier_version_after_edits() {
        QFETCH(QString, rows);
        QFETCH(QString, edits);
        QFETCH(QStringList, mailed);
        QFETCH(QStringList, mails);
        QFETCH(QStringList, left_out);
        const Json schedule = {{"schedule_type", "daily"}, {"time_of_day", "00:00"}};
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", ""}}}, {"schedule", schedule}}, rows);
        Json sent = Json::object();
        std::map<QString, int> places;
        for (const QString &address : mailed) {
            const std::string digest =
                QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha1).toHex().toStdString();
            sent[digest + '#' + std::to_string(places[address]++)] = "2026-12-14 00:00:05";
        }
        Workflow workflow = scene.stored();
        workflow.config["runtime"][SCHEDULE_PROGRESS_KEY] = {
            {"occurrence", schedule_occurrence_key(schedule, naive_now())}, {"keys", "recipients"},
            {"sent", sent}, {"passed", Json::object()}, {"sending", Json::object()}};
        scene.fixture.storage->save_workflow(workflow);
        edit_book(scene, parsed(edits));

        scene.run();
        QCOMPARE(received(_server), mails);
        QVERIFY(!scene.stored().config["runtime"].contains("schedule_progress"));
        QStringList named;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            if (event.event_type == QLatin1String("workflow_row_left_out")) named.prepend(event.reference);
        QCOMPARE(named, left_out);
    }

    // A last run stored 20 days ahead (written while the clock ran fast) counts as the moment
    // the automation thread first saw it: the workflow runs at its next time after that, and
    // one warning says that the stored time lay in the future.
    void last_run_in_the_future_counts_as_now() {
        Scene scene(_server, {{"recipients", {{"mode", "static"}, {"to", "ops@example.test"}}},
                              {"schedule", {{"schedule_type", "daily"}, {"time_of_day", "09:00"}}}});
        const QDate today = QDate::currentDate();
        Workflow workflow = scene.stored();
        workflow.last_run_at = QDateTime(today.addDays(20), QTime(9, 0, 5)).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        workflow.last_status = QStringLiteral("success");
        scene.fixture.storage->save_workflow(workflow);
        QDateTime now(today, QTime(8, 59, 0));
        AutomationService automation(scene.fixture.storage, scene.fixture.engine, [] { return 30; }, [&now] { return now; });
        const auto warnings = [&] {
            int count = 0;
            for (const EventRecord &event : scene.fixture.storage->list_events(100))
                count += event.status == QLatin1String("warning") &&
                         event.message.contains(QLatin1String("in the future")) &&
                         event.workflow_id == scene.workflow_id;
            return count;
        };
        for (int pass = 0; pass < 3; ++pass, now = now.addSecs(20)) automation._run_pass();
        QCOMPARE(int(_server.received().size()), 0);  // not before its time
        QCOMPARE(warnings(), 1);
        now = QDateTime(today, QTime(9, 0, 10));
        automation._run_pass();
        QCOMPARE(recipients_received(_server), QStringList{"ops@example.test"});
        QCOMPARE(scene.fixture.storage->list_workflow_runs(10, scene.workflow_id).size(), std::size_t(1));
        QCOMPARE(warnings(), 1);
    }

    // When the following occurrence is due first, the history names the rows the open one
    // never mailed, and the new occurrence starts from the first row.
    void following_occurrence_closes_the_open_one() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"actions", {{"max_emails_per_run", 2}}},
                              {"schedule", {{"schedule_type", "daily"}, {"time_of_day", "00:00"}}}},
                    rows_json(4));
        scene.run();
        // The open occurrence becomes yesterday's, so today's is the following one.
        Workflow workflow = scene.stored();
        Json &progress = workflow.config["runtime"][SCHEDULE_PROGRESS_KEY];
        const QDateTime opened = *parse_workflow_timestamp(json_text(progress, "occurrence"));
        progress["occurrence"] = opened.addDays(-1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
        scene.fixture.storage->save_workflow(workflow);
        _server.clear();

        scene.run();
        QCOMPARE(received(_server),
                 (QStringList{"r1@example.test -> Hello there", "r2@example.test -> Hello there"}));
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(int(runs.size()), 3);
        const WorkflowRun &missed = runs[1];  // newest first: the new occurrence's run, then this
        QCOMPARE(missed.status, QStringLiteral("warning"));
        QVERIFY2(missed.detail.endsWith(QStringLiteral("Skipped: Row 3 (r3@example.test) | Row 4 (r4@example.test)")),
                 qPrintable(missed.detail));
    }

    // A run stopped at close did not show that the workflow works again: its incidents stay
    // open until a run goes through.
    void stopped_run_leaves_incidents_open() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}},
                    QStringLiteral(R"([{"email": "not an address"}])"));
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        AddressBook book = scene.fixture.storage->list_address_books().front();
        book.entries_json = rows_json(2);
        scene.fixture.storage->save_address_book(book);

        scene.fixture.engine->request_stop();
        scene.run();
        scene.fixture.engine->clear_stop_request();
        QVERIFY(scene.fixture.storage->list_error_incidents(10, scene.workflow_id).front().resolved_at.isEmpty());
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QVERIFY(!scene.fixture.storage->list_error_incidents(10, scene.workflow_id).front().resolved_at.isEmpty());
    }

    // A row whose mail went over but was never confirmed (the server answers too late, drops
    // the connection or never answers) may have been delivered: like a row in flight at a
    // crash it is passed over with the possibly-sent warning, never mailed again, and the run
    // goes on with the next rows.
    void unconfirmed_row_is_possibly_sent_data() {
        QTest::addColumn<QString>("recipient");
        QTest::newRow("answered too late") << SmtpTestServer::SLOW_RECIPIENT;
        QTest::newRow("dropped after the message") << SmtpTestServer::DROPPED_RECIPIENT;
        QTest::newRow("never answered") << SmtpTestServer::UNANSWERED_RECIPIENT;
    }
    void unconfirmed_row_is_possibly_sent() {
        QFETCH(QString, recipient);
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}},
                    QStringLiteral(R"([{"email": "%1", "lang_code": "en", "name": ""},
                                       {"email": "r2@example.test", "lang_code": "en", "name": ""}])")
                        .arg(recipient));
        WorkflowServiceOptions options = test::engine_options();
        options.mail.smtp_timeouts = SmtpTimeouts::uniform(10000);
        options.mail.smtp_timeouts.data_end_ms = 300;
        scene.fixture.engine = std::make_shared<TestWorkflowService>(
            scene.fixture.storage, scene.fixture.logger, [] { return QStringLiteral("en"); }, std::move(options));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("warning"));
        QCOMPARE(result.summary, QStringLiteral("Sent 1 scheduled email"));
        QCOMPARE(Scene::entries(result), (QStringList{"skipped:Row 1 (" + recipient + ")", "sent:Row 2 (r2@example.test)"}));
        int warnings = 0;
        for (const EventRecord &event : scene.fixture.storage->list_events(100))
            warnings += event.event_type == QLatin1String("workflow_row_possibly_sent");
        QCOMPARE(warnings, 1);
        QVERIFY(scene.fixture.storage->list_error_incidents(10, scene.workflow_id).empty());
        QCOMPARE(int(_server.received().size()), 2);
    }

    // Rows passed over as possibly sent are named in one error report for the run when the
    // workflow asks for error reports; a later run of the occurrence does not name them again.
    void possibly_sent_rows_are_reported() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"actions", {{"send_error_report", true}, {"error_report_to", "admin@example.test"},
                                           {"max_emails_per_run", 1}}}},
                    QStringLiteral(R"([{"email": "%1", "lang_code": "en", "name": ""},
                                       {"email": "%1", "lang_code": "en", "name": "again"},
                                       {"email": "r3@example.test", "lang_code": "en", "name": ""},
                                       {"email": "r4@example.test", "lang_code": "en", "name": ""}])")
                        .arg(SmtpTestServer::DROPPED_RECIPIENT));
        Workflow workflow = scene.stored();
        workflow.config["actions"]["error_report_smtp_account_id"] = *workflow.smtp_account_id;
        scene.fixture.storage->save_workflow(workflow);
        WorkflowServiceOptions options = test::engine_options();
        options.mail.smtp_timeouts = SmtpTimeouts::uniform(10000);
        options.mail.smtp_timeouts.data_end_ms = 300;
        scene.fixture.engine = std::make_shared<TestWorkflowService>(
            scene.fixture.storage, scene.fixture.logger, [] { return QStringLiteral("en"); }, std::move(options));
        scene.run();
        scene.run();
        QCOMPARE(recipients_received(_server),
                 (QStringList{SmtpTestServer::DROPPED_RECIPIENT, SmtpTestServer::DROPPED_RECIPIENT, "r3@example.test",
                              "admin@example.test", "r4@example.test"}));
        const ReceivedMail report = _server.received()[3];
        QCOMPARE(top_header(report.data, "Subject"), QStringLiteral("Envelorix error report: Monthly letter"));
        const QString body = QString::fromUtf8(mime_leaves(report.data).front().decoded).replace("\r\n", "\n");
        const QString row = QStringLiteral("Error: Row %1 (") + SmtpTestServer::DROPPED_RECIPIENT + QStringLiteral("): ");
        QVERIFY2(body.contains(row.arg(1)) && body.contains(row.arg(2)), qPrintable(body));
        QVERIFY2(body.trimmed().endsWith(QStringLiteral("Status: These mails may already have gone out; they are not "
                                                        "sent again before the next scheduled run. Check the sent mail "
                                                        "of the account.")),
                 qPrintable(body));
    }

    // The report of rows passed over as possibly sent goes through a second, sound server. A
    // quit that cuts it before its data keeps it, and the next automation pass sends it, once;
    // one the report server took but never confirmed may have gone out and is not sent again.
    void report_cut_by_a_quit_data() {
        QTest::addColumn<QString>("report_to");
        QTest::addColumn<int>("reports_after_restart");
        QTest::addColumn<QString>("event");
        QTest::newRow("cut before its data") << "admin@example.test" << 1
                                             << "Sent error report for Monthly letter";
        QTest::newRow("never confirmed") << SmtpTestServer::UNANSWERED_RECIPIENT << 0
                                         << "The error report for Monthly letter may already have gone out; it is "
                                            "not sent again";
    }
    void report_cut_by_a_quit() {
        QFETCH(QString, report_to);
        QFETCH(int, reports_after_restart);
        QFETCH(QString, event);
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                              {"actions", {{"send_error_report", true}, {"error_report_to", report_to.toStdString()}}}},
                    QStringLiteral(R"([{"email": "%1", "lang_code": "en", "name": ""},
                                       {"email": "r2@example.test", "lang_code": "en", "name": ""}])")
                        .arg(SmtpTestServer::UNANSWERED_RECIPIENT));
        QVERIFY(trust_test_ca().isEmpty());
        SMTPAccount reports = _server.account(QStringLiteral("starttls"));
        reports.name = QStringLiteral("Reports");
        Workflow workflow = scene.stored();
        workflow.config["actions"]["error_report_smtp_account_id"] = scene.fixture.storage->save_smtp_account(reports);
        scene.fixture.storage->save_workflow(workflow);
        const auto restarted_engine = [&scene](int data_end_ms) {
            WorkflowServiceOptions options = test::engine_options();
            options.mail.smtp_timeouts.data_end_ms = data_end_ms;
            options.mail.transport_factory = [&scene] { return std::make_unique<HookTransport>(&scene.hook); };
            scene.fixture.use_options(std::move(options));
        };
        restarted_engine(300);
        // The user quits while the server digests the row's mail.
        scene.hook = [&scene] { scene.fixture.engine->request_quit(); };
        scene.run();
        QCOMPARE(recipients_received(_server), QStringList{SmtpTestServer::UNANSWERED_RECIPIENT});

        restarted_engine(300);
        AutomationService automation(scene.fixture.storage, scene.fixture.engine, [] { return 30; });
        automation._run_pass();
        automation._run_pass();
        QStringList reports_received;
        for (const ReceivedMail &mail : _server.received())
            if (mail.rcpt_tos.contains(QStringLiteral("admin@example.test"))) reports_received << QString::fromUtf8(mail.data);
        QCOMPARE(int(reports_received.size()), reports_after_restart);
        if (reports_after_restart)
            QVERIFY2(reports_received[0].contains(QStringLiteral("Row 1 (") + SmtpTestServer::UNANSWERED_RECIPIENT),
                     qPrintable(reports_received[0]));
        int told = 0;
        for (const EventRecord &record : scene.fixture.storage->list_events(100)) told += record.message == event;
        QCOMPARE(told, 1);
    }

    // A server that shuts down at the third row ends the run with its error, and the run tells
    // the two rows it mailed before: in its statistics, summary and stored texts.
    void run_failing_part_way_counts_what_it_did() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}},
                    QStringLiteral(R"([{"email": "r1@example.test", "lang_code": "en", "name": ""},
                                       {"email": "r2@example.test", "lang_code": "en", "name": ""},
                                       {"email": "%1", "lang_code": "en", "name": ""},
                                       {"email": "r4@example.test", "lang_code": "en", "name": ""}])")
                        .arg(SmtpTestServer::CLOSING_RECIPIENT));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.stats.value("sent", -1), 2);
        QVERIFY2(result.summary.startsWith(QStringLiteral("Sent 2 scheduled emails | Workflow failed | ")),
                 qPrintable(result.summary));
        const WorkflowRun run = scene.fixture.storage->list_workflow_runs(1, scene.workflow_id).front();
        QVERIFY2(run.summary.startsWith(QStringLiteral("Sent 2 scheduled emails | Workflow failed | ")),
                 qPrintable(run.summary));
        QVERIFY2(run.detail.contains(QStringLiteral("Sent 2 emails.")), qPrintable(run.detail));
        QCOMPARE(int(_server.received().size()), 2);
    }

    // A refused login ends the run with one error; the rows not mailed wait for the next run.
    void refused_login_ends_the_run() {
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}}, rows_json(3));
        SMTPAccount broken = _server.account(QStringLiteral("plain"), SmtpTestServer::USER, QStringLiteral("wrong"));
        broken.name = QStringLiteral("Broken");
        Workflow workflow = scene.stored();
        const auto working = workflow.smtp_account_id;
        workflow.smtp_account_id = scene.fixture.storage->save_smtp_account(broken);
        scene.fixture.storage->save_workflow(workflow);
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QVERIFY(_server.auth_log().size() <= 3);  // one login, not one per row
        QCOMPARE(scene.fixture.storage->list_error_incidents(10, scene.workflow_id).size(), std::size_t(1));

        workflow = scene.stored();
        workflow.smtp_account_id = working;
        scene.fixture.storage->save_workflow(workflow);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 3);
    }

    // A store that takes no writes, from before the first row's mail or from right after the
    // server has it, for three passes: before, nothing is sent and the run names the store;
    // after, the row is not mailed again. Once the store takes writes, the rows go out, but a
    // row that may have gone out is skipped with a warning instead of mailed again.
    void full_store_never_repeats_a_row_data() {
        QTest::addColumn<bool>("after_send");
        QTest::newRow("before the send") << false;
        QTest::newRow("after the send") << true;
    }
    void full_store_never_repeats_a_row() {
        QFETCH(bool, after_send);
        Scene scene(_server, {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}}}}, rows_json(2));
        if (after_send) scene.hook = [this] { _fault.set_failing(true); };
        else _fault.set_failing(true);
        const QString error = first_run_error(3, [&] { scene.run(); });
        QCOMPARE(received(_server), after_send ? QStringList{"r1@example.test -> Hello there"} : QStringList());
        QVERIFY2(reports_refused_record(error, scene.fixture.storage->db_path(), after_send), qPrintable(error));

        _fault.set_failing(false);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(received(_server),
                 (QStringList{"r1@example.test -> Hello there", "r2@example.test -> Hello there"}));
        const QStringList expected =
            after_send ? QStringList{"skipped:Row 1 (r1@example.test)", "sent:Row 2 (r2@example.test)"}
                       : QStringList{"sent:Row 1 (r1@example.test)", "sent:Row 2 (r2@example.test)"};
        QCOMPARE(Scene::entries(result), expected);
        int warnings = 0;
        for (const EventRecord &event : scene.fixture.storage->list_events())
            warnings += event.event_type == QLatin1String("workflow_row_possibly_sent");
        QCOMPARE(warnings, after_send ? 1 : 0);
        QVERIFY(!scene.stored().config["runtime"].contains("schedule_progress"));
    }

private:
    SmtpTestServer _server;
    StoreWriteFault _fault;
};

QTEST_GUILESS_MAIN(ScheduledSendTest)
#include "tst_scheduled_send.moc"
