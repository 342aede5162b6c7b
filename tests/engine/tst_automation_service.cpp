// The automation thread and Run now: trigger decisions, a pass that survives a broken
// workflow, one run of a workflow at a time, and shutdown while a run is still going.

#include "envelorix/core/errors.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/core/utils.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/time_zone_for_test.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTest>
#include <thread>
#include <mutex>

using namespace envelorix;
using namespace envelorix::test;

namespace {

struct FakeClock {
    std::mutex mutex;
    QDateTime now = QDateTime::currentDateTime();

    AutomationService::Clock callable() {
        return [this] {
            std::lock_guard lock(mutex);
            return now;
        };
    }
    void advance(qint64 seconds) {
        std::lock_guard lock(mutex);
        now = now.addSecs(seconds);
    }
};

// Signals arrive on the thread that emits them; this keeps them under a lock.
struct SignalLog {
    std::mutex mutex;
    QStringList lines;

    void attach(AutomationService &service) {
        QObject::connect(&service, &AutomationService::workflow_started, &service,
                         [this](const QString &name) { add(QStringLiteral("started ") + name); }, Qt::DirectConnection);
        QObject::connect(&service, &AutomationService::workflow_finished, &service,
                         [this](const QString &name, const QString &status) {
                             add(QStringLiteral("finished %1 %2").arg(name, status));
                         },
                         Qt::DirectConnection);
        QObject::connect(&service, &AutomationService::workflow_run_refused, &service,
                         [this](const QString &name, const QString &message) {
                             add(QStringLiteral("refused %1: %2").arg(name, message));
                         },
                         Qt::DirectConnection);
    }
    void add(const QString &line) {
        std::lock_guard lock(mutex);
        lines << line;
    }
    QStringList snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool has(const QString &line) { return snapshot().contains(line); }
};

WorkflowExecutionResult done(const QString &status = QStringLiteral("success")) {
    return WorkflowExecutionResult{status, QStringLiteral("done"), QString(), Json::object(), false};
}

}  // namespace

class AutomationServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void trigger_decision_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<bool>("due");
        const QString daily_now = QStringLiteral(R"({"schedule_type": "daily", "run_missed_schedule": true})");
        QTest::newRow("manual") << "send_folder" << R"({"mode": "manual", "interval_seconds": 5})" << "{}" << false;
        QTest::newRow("empty mode") << "schedule" << R"({"mode": ""})" << daily_now << false;
        QTest::newRow("scan, first pass") << "send_folder" << R"({"mode": "scan", "interval_seconds": 900})" << "{}" << true;
        QTest::newRow("poll, first pass") << "respond_email" << R"({"mode": "poll"})" << "{}" << true;
        QTest::newRow("no mode outside schedule") << "send_folder" << "{}" << "{}" << false;
        QTest::newRow("schedule category without mode") << "schedule" << "{}" << daily_now << true;
        QTest::newRow("schedule category, odd mode") << "schedule" << R"({"mode": "Schedule"})" << daily_now << true;
        QTest::newRow("backup, odd mode") << "backup_archive" << R"({"mode": "Schedule"})" << daily_now << false;
        QTest::newRow("backup, schedule mode") << "backup_archive" << R"({"mode": "schedule"})" << daily_now << true;
        QTest::newRow("unknown schedule type") << "schedule" << R"({"mode": "schedule"})"
                                               << R"({"schedule_type": "hourly"})" << false;
    }
    void trigger_decision() {
        QFETCH(QString, category);
        QFETCH(QString, trigger);
        QFETCH(QString, schedule);
        QFETCH(bool, due);
        EngineFixture fixture;
        AutomationService automation(fixture.storage, fixture.engine);
        Workflow workflow;
        workflow.category = category;
        workflow.config = Json{{"trigger", parse_json_text(trigger, Json::object())},
                               {"schedule", parse_json_text(schedule, Json::object())}};
        QCOMPARE(automation._should_run(workflow), due);
    }

    // The day the clock skips 02:00 still runs a daily 02:00 schedule, once, just after the gap.
    void spring_forward_day_is_due() {
        const TimeZoneForTest berlin("Europe/Berlin");
        EngineFixture fixture;
        FakeClock clock;
        clock.now = QDateTime(QDate(2025, 3, 30), QTime(1, 0, 10), Qt::UTC).toLocalTime();  // 03:00:10 there
        AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock.callable());
        Workflow workflow;
        workflow.category = CATEGORY_SCHEDULE;
        workflow.config = Json{{"schedule", {{"schedule_type", "daily"}, {"time_of_day", "02:00"}}}};
        workflow.last_run_at = QStringLiteral("2025-03-29 02:00:05");
        QVERIFY(automation._should_run(workflow));
        workflow.last_run_at = QStringLiteral("2025-03-30 03:00:05");
        QVERIFY(!automation._should_run(workflow));
    }

    void malformed_trigger_raises() {
        EngineFixture fixture;
        AutomationService automation(fixture.storage, fixture.engine);
        Workflow workflow;
        workflow.config = Json{{"trigger", {{"mode", "scan"}, {"interval_seconds", "soon"}}}};
        QVERIFY_THROWS_EXCEPTION(AppError, automation._should_run(workflow));
        workflow.config["trigger"]["mode"] = "manual";
        QVERIFY(!automation._should_run(workflow));
    }

    void pass_runs_due_workflows_and_survives_a_broken_one() {
        EngineFixture fixture;
        FakeClock clock;
        std::mutex ran_mutex;
        QStringList ran;
        fixture.engine->runner = [&](TestWorkflowService &, Workflow &workflow) {
            std::lock_guard lock(ran_mutex);
            ran << workflow.name;
            return done();
        };
        fixture.stored_workflow(QStringLiteral("A broken"), CATEGORY_SEND_FOLDER,
                                Json{{"trigger", {{"mode", "scan"}, {"interval_seconds", "soon"}}}});
        const Workflow scan = fixture.stored_workflow(QStringLiteral("B scan"), CATEGORY_SEND_FOLDER,
                                                      Json{{"trigger", {{"mode", "scan"}, {"interval_seconds", 900}}}});
        Workflow disabled = fixture.stored_workflow(QStringLiteral("C disabled"), CATEGORY_SEND_FOLDER,
                                                    Json{{"trigger", {{"mode", "scan"}}}});
        disabled.enabled = false;
        fixture.storage->save_workflow(disabled);
        Workflow scheduled = fixture.stored_workflow(QStringLiteral("D scheduled"), CATEGORY_SCHEDULE,
                                                     Json{{"schedule", {{"run_missed_schedule", true}}}});

        AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock.callable());
        SignalLog log;
        log.attach(automation);
        automation.start();
        QTRY_VERIFY(log.has(QStringLiteral("finished D scheduled success")));
        automation.stop();
        QVERIFY(!automation.is_alive());
        QCOMPARE(log.snapshot(), QStringList({QStringLiteral("started B scan"), QStringLiteral("finished B scan success"),
                                             QStringLiteral("started D scheduled"),
                                             QStringLiteral("finished D scheduled success")}));
        const auto events = fixture.storage->list_events();
        QCOMPARE(events.size(), std::size_t(1));
        QCOMPARE(events[0].message, QStringLiteral("Automation could not check workflow A broken"));
        QVERIFY(events[0].details.contains(QLatin1String("interval_seconds")));

        // The interval counts from the end of the last automatic run.
        QVERIFY(!automation._should_run(scan));
        clock.advance(899);
        QVERIFY(!automation._should_run(scan));
        clock.advance(1);
        QVERIFY(automation._should_run(scan));

        // A schedule that ran automatically less than a minute ago waits, even when its rule is due.
        clock.advance(-900 + 40);
        scheduled = *fixture.storage->get_workflow(*scheduled.id);
        scheduled.last_run_at.clear();
        QVERIFY(!automation._should_run(scheduled));
        clock.advance(21);
        QVERIFY(automation._should_run(scheduled));
    }

    // A clock set back by 20 days (it ran fast) does not hold an interval workflow back for
    // those 20 days: its last automatic run counts as having ended now.
    void clock_set_back_keeps_interval_workflows_running() {
        EngineFixture fixture;
        FakeClock clock;
        int runs = 0;
        fixture.engine->runner = [&runs](TestWorkflowService &, Workflow &) {
            ++runs;
            return done();
        };
        fixture.stored_workflow(QStringLiteral("Scan"), CATEGORY_SEND_FOLDER,
                                Json{{"trigger", {{"mode", "scan"}, {"interval_seconds", 900}}}});
        AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock.callable());
        automation._run_pass();
        QCOMPARE(runs, 1);
        clock.advance(-20 * 86400);
        automation._run_pass();
        QCOMPARE(runs, 1);
        clock.advance(900);
        automation._run_pass();
        QCOMPARE(runs, 2);
    }

    void run_now_during_an_automatic_run_sends_nothing_twice() {
        SmtpTestServer server;
        QVERIFY(trust_test_ca().isEmpty());
        const QString started = server.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        EngineFixture fixture;
        ItemRunnerGates gates;
        gates.enabled = true;
        fixture.engine->runner = [&](TestWorkflowService &engine, Workflow &workflow) {
            return mail_items_runner(engine, workflow, &gates);
        };
        const qint64 account_id = fixture.storage->save_smtp_account(server.account(QStringLiteral("starttls")));
        MailTemplate note;
        note.name = QStringLiteral("Note");
        note.subject_template = QStringLiteral("Item {item}");
        const qint64 template_id = fixture.storage->save_mail_template(note);
        Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Items"), CATEGORY_SEND_FOLDER,
            Json{{"trigger", {{"mode", "scan"}}},
                 {"recipients", {{"to", "ops@example.test"}}},
                 {"template", {{"template_id", template_id}}},
                 {"test_items", Json::array({"a", "b", "c"})}});
        workflow.smtp_account_id = account_id;
        fixture.storage->save_workflow(workflow);

        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        automation.start();
        // the automatic run has mailed item a
        QVERIFY2(gates.first_item_mailed.reached(), qPrintable(gates.first_item_mailed.failure()));

        automation.run_now(*fixture.storage->get_workflow(*workflow.id));
        QVERIFY(log.has(QStringLiteral("refused Items: Items is already running.")));
        QCOMPARE(server.received().size(), std::size_t(1));

        gates.enabled = false;
        gates.first_item_mailed.open();
        QTRY_VERIFY(log.has(QStringLiteral("finished Items success")));
        automation.stop();

        automation.run_now(*fixture.storage->get_workflow(*workflow.id));
        QVERIFY(log.has(QStringLiteral("finished Items idle")));
        QStringList subjects;
        for (const ReceivedMail &mail : server.received()) subjects << top_header(mail.data, "Subject");
        QCOMPARE(subjects, QStringList({QStringLiteral("Item a"), QStringLiteral("Item b"), QStringLiteral("Item c")}));
        QCOMPARE(to_compact_json(fixture.storage->get_workflow(*workflow.id)->config["runtime"]),
                 QStringLiteral(R"({"processed_items": {"a": "sent", "b": "sent", "c": "sent"}})"));
    }

    // Runs see the workflow as stored when they start, not as listed at the start of the pass
    // or read before a Run now: an earlier run of it may have finished in between.
    void runs_use_the_workflow_as_stored_when_they_start() {
        EngineFixture fixture;
        const TestGate slow(QStringLiteral("A slow running"));
        std::mutex handled_mutex;
        QStringList handled;
        fixture.engine->runner = [&, slow](TestWorkflowService &engine, Workflow &workflow) {
            if (workflow.name == QLatin1String("A slow")) {
                slow.arrive_and_wait();
                return done();
            }
            if (workflow.category == CATEGORY_SCHEDULE) {
                std::lock_guard lock(handled_mutex);
                handled << workflow.name;
                return done();
            }
            // Handles each item once, by its run memory, stored after each item.
            Json &memory = runtime_map(workflow, "processed_items");
            int count = 0;
            for (const Json &item : workflow.config.value("test_items", Json::array())) {
                const std::string key = item.get<std::string>();
                if (memory.contains(key)) continue;
                memory[key] = "sent";
                engine._persist_run_memory(workflow);
                std::lock_guard lock(handled_mutex);
                handled << workflow.name + QLatin1Char(' ') + QString::fromStdString(key);
                ++count;
            }
            return done(count ? QStringLiteral("success") : QStringLiteral("idle"));
        };
        fixture.stored_workflow(QStringLiteral("A slow"), CATEGORY_SEND_FOLDER, Json{{"trigger", {{"mode", "scan"}}}});
        const Workflow items = fixture.stored_workflow(
            QStringLiteral("B items"), CATEGORY_SEND_FOLDER,
            Json{{"trigger", {{"mode", "scan"}}}, {"test_items", Json::array({"a", "b"})}});
        const Workflow daily = fixture.stored_workflow(
            QStringLiteral("C daily"), CATEGORY_SCHEDULE,
            Json{{"schedule", {{"schedule_type", "daily"}, {"run_missed_schedule", true}}}});
        fixture.stored_workflow(QStringLiteral("D last"), CATEGORY_SEND_FOLDER, Json{{"trigger", {{"mode", "scan"}}}});

        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        automation.start();
        // the pass has listed every workflow and holds at A
        QVERIFY2(slow.reached(), qPrintable(slow.failure()));
        automation.run_now(*fixture.storage->get_workflow(*items.id));
        automation.run_now(*fixture.storage->get_workflow(*daily.id));
        slow.open();
        QTRY_VERIFY2(log.has(QStringLiteral("finished D last idle")), qPrintable(log.snapshot().join(" / ")));

        // A Run now given the workflow as it was read before any run of it.
        automation.run_now(items);
        automation.stop();

        std::lock_guard lock(handled_mutex);
        QCOMPARE(handled, QStringList({QStringLiteral("B items a"), QStringLiteral("B items b"), QStringLiteral("C daily")}));
        QCOMPARE(to_compact_json(fixture.storage->get_workflow(*items.id)->config["runtime"]),
                 QStringLiteral(R"({"processed_items": {"a": "sent", "b": "sent"}})"));
    }

    void run_now_reports_a_run_that_breaks_the_store() {
        EngineFixture fixture;
        const QString database = database_path();
        fixture.engine->runner = [&](TestWorkflowService &, Workflow &) -> WorkflowExecutionResult {
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(database + suffix);
            QDir().mkdir(database);  // every later connection fails
            throw AppError(QStringLiteral("broken"));
        };
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Fragile"), CATEGORY_SEND_FOLDER);
        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Automation: Run now failed for Fragile")));
        automation.run_now(workflow);
        QCOMPARE(log.snapshot(), QStringList({QStringLiteral("started Fragile"), QStringLiteral("finished Fragile error")}));
        QDir(database).removeRecursively();
    }

    // A close or an import that waits for the runs goes on when the last one ends: the wait
    // wakes then, and the window hears of it after the run's own finish.
    void the_end_of_the_last_run_is_told() {
        EngineFixture fixture;
        QSemaphore entered, proceed;
        fixture.engine->runner = [&](TestWorkflowService &, Workflow &) {
            entered.release();
            proceed.tryAcquire(1, 20000);  // a broken test ends the run instead of hanging
            return done();
        };
        const Workflow slow =
            fixture.stored_workflow(QStringLiteral("Slow"), CATEGORY_SEND_FOLDER, Json{{"trigger", {{"mode", "scan"}}}});
        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        connect(&automation, &AutomationService::runs_ended, &automation, [&] { log.add(QStringLiteral("runs ended")); },
                Qt::DirectConnection);
        QVERIFY(automation.wait_until_idle(0));  // nothing started yet
        automation.start();
        QVERIFY(entered.tryAcquire(1, 20000));
        automation.stop(0);
        QVERIFY(automation.runs_in_flight());
        QVERIFY(!automation.wait_until_idle(50));  // the run is held
        QVERIFY(!log.has(QStringLiteral("runs ended")));

        std::thread release([&] { proceed.release(); });
        QVERIFY(automation.wait_until_idle(20000));
        release.join();
        QVERIFY(!automation.runs_in_flight());
        QTRY_VERIFY(log.has(QStringLiteral("runs ended")));
        QCOMPARE(log.snapshot(), QStringList({QStringLiteral("started Slow"), QStringLiteral("finished Slow success"),
                                              QStringLiteral("runs ended")}));

        // A Run now on its own is told the same way.
        automation.start_run_now(*fixture.storage->get_workflow(*slow.id));
        QVERIFY(entered.tryAcquire(1, 20000));
        QVERIFY(automation.runs_in_flight());
        proceed.release();
        QVERIFY(automation.wait_until_idle(20000));
        QTRY_COMPARE(log.snapshot().count(QStringLiteral("runs ended")), 2);
        QCOMPARE(log.snapshot().mid(3), QStringList({QStringLiteral("started Slow"), QStringLiteral("finished Slow success"),
                                                     QStringLiteral("runs ended")}));
    }

    void stop_does_not_wait_for_a_run_and_destroys_nothing_under_it() {
        EngineFixture fixture;
        const TestGate slow(QStringLiteral("Slow running"));
        fixture.engine->runner = [slow](TestWorkflowService &, Workflow &) {
            slow.arrive_and_wait();  // a run that does not look at the stop request
            return done();
        };
        fixture.stored_workflow(QStringLiteral("Slow"), CATEGORY_SEND_FOLDER, Json{{"trigger", {{"mode", "scan"}}}});
        auto automation = std::make_unique<AutomationService>(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(*automation);
        automation->start();
        QVERIFY2(slow.reached(), qPrintable(slow.failure()));
        automation->stop();
        QVERIFY(automation->is_alive());
        QVERIFY(fixture.engine->stop_requested());
        automation->start();  // still finishing: no second thread
        automation.reset();

        slow.open();
        // The thread held the engine; it lets go once the run is saved and the loop has ended.
        QTRY_COMPARE(fixture.engine.use_count(), 1L);
        QCOMPARE(log.snapshot(), QStringList({QStringLiteral("started Slow")}));
        QCOMPARE(fixture.storage->list_workflows()[0].last_status, QStringLiteral("success"));
    }
};

QTEST_GUILESS_MAIN(AutomationServiceTest)
#include "tst_automation_service.moc"
