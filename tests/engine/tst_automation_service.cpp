// The automation thread and Run now: trigger decisions, a pass that survives a broken
// workflow, one run of a workflow at a time, and shutdown while a run is still going.

#include "envelorix/core/errors.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/folder_workflow.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/time_zone_for_test.h"

#include <QDeadlineTimer>
#include <SQLiteCpp/Database.h>
#include <QDir>
#include <QRandomGenerator>
#include <QSet>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <utility>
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
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
};

WorkflowExecutionResult done(const QString &status = QStringLiteral("success")) {
    return WorkflowExecutionResult{status, QStringLiteral("done"), QString(), Json::object(), false};
}

// Connections to DRIP_HOST go to a scripted server, every other one to the real server it names.
const QString DRIP_HOST = QStringLiteral("drip.invalid");

class RoutingTransport : public MailTransport {
public:
    explicit RoutingTransport(MailTransportFactory scripted) : _scripted(std::move(scripted)) {}
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner = host == DRIP_HOST ? _scripted() : default_mail_transport_factory()();
        // This transport's stop and quit requests reach the one that waits.
        _inner->set_abort([this] { return interrupted(); });
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override { return _inner->read_some(timeout_ms); }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override { _inner->write_all(data, timeout_ms); }
    void close() noexcept override {
        if (_inner) _inner->close();
    }

private:
    MailTransportFactory _scripted;
    std::unique_ptr<MailTransport> _inner;
};

// A send-from-folder workflow over `folder` through the stored account, scanned every 900 s.
Workflow folder_workflow(EngineFixture &fixture, const QString &name, const SMTPAccount &account, const QString &folder,
                         qint64 template_id) {
    Workflow workflow = fixture.stored_workflow(
        name, CATEGORY_SEND_FOLDER,
        Json{{"trigger", {{"mode", "scan"}, {"interval_seconds", 900}, {"folder_path", folder.toStdString()}}},
             {"filters", {{"stable_seconds", 0}}},
             {"recipients", {{"to", "client@example.test"}}},
             {"template", {{"template_id", template_id}}}});
    workflow.smtp_account_id = fixture.storage->save_smtp_account(account);
    fixture.storage->save_workflow(workflow);
    return workflow;
}


// The folders of the runs inside the runner, and the runs that entered one already in use.
class FolderUse {
public:
    struct Entered {
        Entered(FolderUse &use, const Workflow &workflow)
            : _use(use), _folder(config_text(config_section(workflow.config, "trigger"), "folder_path")) {
            std::lock_guard lock(_use._mutex);
            if (_use._active.contains(_folder)) _use._overlaps << workflow.name;
            _use._active << _folder;
        }
        ~Entered() {
            std::lock_guard lock(_use._mutex);
            _use._active.removeOne(_folder);
        }
        FolderUse &_use;
        QString _folder;
    };
    QStringList overlaps() {
        std::lock_guard lock(_mutex);
        return _overlaps;
    }

private:
    std::mutex _mutex;
    QStringList _active, _overlaps;
};

// A send-from-folder workflow on `folder`, mailing through a server of its own name (its lane).
Workflow lane_workflow(EngineFixture &fixture, const QString &name, const QString &server, const QString &folder) {
    SMTPAccount account;
    account.name = name;
    account.host = server + QStringLiteral(".invalid");
    account.sender_email = QStringLiteral("shop@example.test");
    return folder_workflow(fixture, name, account, folder, 0);
}


// When a schedule must run, written from its rules alone: the reference the automation is held
// to over generated sequences of clock values, restarts and passes.
struct ScheduleModel {
    Json schedule;
    bool run_missed = false;
    std::optional<QDateTime> stored;  // the last run as stored
    std::optional<std::pair<QDateTime, QDateTime>> note;  // a stored value clearly ahead, and when it was first seen
    std::optional<QDateTime> last_automatic;  // in memory: gone at a restart
    int warnings = 0;
    QSet<QString> ran;  // occurrences that ran since the clock was last found clearly wrong

    bool interval() const { return json_text(schedule, "schedule_type") == QLatin1String("interval"); }

    QDateTime one_period_after(const QDateTime &now) const {
        const QString type = json_text(schedule, "schedule_type");
        if (type == QLatin1String("weekly")) return now.addDays(7);
        if (type == QLatin1String("monthly")) return now.addMonths(1);
        if (interval()) return now.addSecs(60 * schedule.value("interval_minutes", 60));
        return now.addDays(1);
    }

    // One pass at `now`: whether the workflow runs. An occurrence that ran never runs again; a
    // last run more than one period ahead counts from the moment it was first seen.
    bool pass(const QDateTime &now) {
        if (last_automatic && *last_automatic > now) last_automatic = now;
        std::optional<QDateTime> last = stored;
        if (stored && note && note->first == *stored) last = note->second;
        if (last && *last > one_period_after(now)) {
            if (!note || note->first != *stored) ++warnings;
            note = std::make_pair(*stored, now);
            last = now;
            ran.clear();
        }
        if (last_automatic && last_automatic->secsTo(now) < 60) return false;
        const QDateTime due = *latest_scheduled_occurrence(schedule, now);
        bool runs = false;
        if (!last) {
            // An interval has no fixed times to miss: one that never ran is due at once.
            runs = run_missed || interval() || due.secsTo(now) <= 60;
        } else {
            const QDateTime next = *_next_scheduled_occurrence_after(schedule, *last);
            if (next <= now)
                runs = run_missed || next.secsTo(now) <= 60 || *_next_scheduled_occurrence_after(schedule, next) <= now;
        }
        if (!runs) return false;
        stored = now;
        last_automatic = now;
        return true;
    }
};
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

    // Workflows that work on one watched folder or one IMAP folder never run at the same time,
    // whatever their servers: the automation has the second wait in its lane until the first
    // has ended, and Run now refuses it with the name of the one running.
    void workflows_sharing_a_folder_never_run_at_once_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("first");   // folder, or IMAP folder
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<bool>("shared");
        QTest::newRow("one watched folder, reached through a link") << "send_folder" << "x" << "link" << false << true;
        QTest::newRow("a folder inside a recursive scan") << "send_folder" << "x" << "x/sub" << true << true;
        QTest::newRow("a folder beside a scan of its parent") << "send_folder" << "x" << "x/sub" << false << false;
        QTest::newRow("other watched folders") << "send_folder" << "x" << "y" << false << false;
        QTest::newRow("one IMAP folder through two accounts") << "respond_email" << "INBOX" << "inbox" << false << true;
        QTest::newRow("other IMAP folders") << "respond_email" << "INBOX" << "Archive" << false << false;
    }
    void workflows_sharing_a_folder_never_run_at_once() {
        QFETCH(QString, category);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, recursive);
        QFETCH(bool, shared);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("x/sub")) && QDir(root.path()).mkpath(QStringLiteral("y")));
        QVERIFY(QFile::link(root.filePath(QStringLiteral("x")), root.filePath(QStringLiteral("link"))));
        EngineFixture fixture;
        const TestGate holding(QStringLiteral("A holding its folder"));
        std::atomic<int> second_runs = 0;
        fixture.engine->runner = [&, holding](TestWorkflowService &, Workflow &workflow) {
            if (workflow.name == QLatin1String("A")) holding.arrive_and_wait();
            else ++second_runs;
            return done();
        };
        const auto stored = [&](const QString &name, const QString &folder) {
            SMTPAccount smtp;
            smtp.name = name;
            smtp.host = name.toLower() + QStringLiteral(".invalid");  // each its own server
            smtp.sender_email = QStringLiteral("shop@example.test");
            IMAPAccount imap;
            imap.name = name;
            imap.host = QStringLiteral("imap.example.test");
            imap.username = QStringLiteral("ann");
            Json config{{"trigger", {{"mode", category == CATEGORY_SEND_FOLDER ? "scan" : "poll"}}}};
            if (category == CATEGORY_SEND_FOLDER) {
                config["trigger"]["folder_path"] = root.filePath(folder).toStdString();
                config["filters"] = {{"recursive_scan", recursive}};
            } else {
                config["mailbox"] = {{"source_paths", Json::array({folder.toStdString()})}};
            }
            Workflow workflow = fixture.stored_workflow(name, category, config);
            workflow.smtp_account_id = fixture.storage->save_smtp_account(smtp);
            workflow.imap_account_id = fixture.storage->save_imap_account(imap);
            fixture.storage->save_workflow(workflow);
            return workflow;
        };
        const Workflow a = stored(QStringLiteral("A"), first);
        const Workflow b = stored(QStringLiteral("B"), second);
        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        automation.start_run_now(a);
        QVERIFY2(holding.reached(), qPrintable(holding.failure()));

        std::thread pass([&automation] { automation._run_pass(); });  // A runs already: only B is looked at
        const bool placed = QTest::qWaitFor(
            [&] {
                return shared ? automation._jobs_waiting_for_folders() == QStringList{QStringLiteral("B")}
                              : second_runs.load() == 1 && !automation.is_running(*b.id);
            },
            20000);
        automation.run_now(*fixture.storage->get_workflow(*b.id));
        const bool refused =
            log.has(QStringLiteral("refused B: B was not started: it shares a folder with A, which is running."));
        const int runs_meanwhile = second_runs.load();
        holding.open();
        pass.join();  // B, waiting in its lane for A's folder, runs once A has ended
        QVERIFY(placed);
        QCOMPARE(refused, shared);
        QCOMPARE(runs_meanwhile, shared ? 0 : 2);
        QCOMPARE(second_runs.load(), shared ? 1 : 2);

        QVERIFY(automation.wait_until_idle(20000));
        automation.run_now(*fixture.storage->get_workflow(*b.id));
        QCOMPARE(second_runs.load(), shared ? 2 : 3);
    }

    // A workflow edited while it waits in its lane is placed again as it is about to run:
    // pointed at the folder another lane works on, it waits for that run, then runs.
    void a_workflow_edited_in_its_lane_waits_for_the_folder_it_now_uses() {
        QTemporaryDir root;
        for (const char *folder : {"x", "y", "z"}) QVERIFY(QDir(root.path()).mkpath(QString::fromLatin1(folder)));
        EngineFixture fixture;
        const TestGate holding(QStringLiteral("A holding x")), busy(QStringLiteral("B holding its lane"));
        FolderUse use;
        fixture.engine->runner = [&, holding, busy](TestWorkflowService &, Workflow &workflow) {
            const FolderUse::Entered entered(use, workflow);
            if (workflow.name == QLatin1String("A holds x")) holding.arrive_and_wait();
            if (workflow.name == QLatin1String("B busy")) busy.arrive_and_wait();
            return done();
        };
        lane_workflow(fixture, QStringLiteral("A holds x"), QStringLiteral("a"), root.filePath(QStringLiteral("x")));
        lane_workflow(fixture, QStringLiteral("B busy"), QStringLiteral("b"), root.filePath(QStringLiteral("z")));
        const Workflow listed =
            lane_workflow(fixture, QStringLiteral("C edited"), QStringLiteral("b"), root.filePath(QStringLiteral("y")));
        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        automation.start();
        QVERIFY2(holding.reached(), qPrintable(holding.failure()));
        QVERIFY2(busy.reached(), qPrintable(busy.failure()));

        // C waits behind B in their lane; meanwhile it is pointed at A's folder.
        Workflow edited = *fixture.storage->get_workflow(*listed.id);
        edited.config["trigger"]["folder_path"] = root.filePath(QStringLiteral("x"));
        fixture.storage->save_workflow(edited);
        busy.open();
        QTRY_VERIFY(automation._jobs_waiting_for_folders().contains(QStringLiteral("C edited")) ||
                    !use.overlaps().isEmpty());
        QCOMPARE(use.overlaps(), QStringList());
        QVERIFY(!log.has(QStringLiteral("started C edited")));

        holding.open();
        QTRY_VERIFY2(log.has(QStringLiteral("finished C edited success")), qPrintable(log.snapshot().join(" / ")));
        automation.stop();
        QCOMPARE(use.overlaps(), QStringList());
    }

    // Over generated sequences of passes, edits, runs held in flight and Run now presses, with
    // workflows on two folders, each in a lane of its own: no two runs ever work on one folder,
    // every due workflow runs at every pass (none is passed over), of those sharing a folder the
    // one whose last run began longest ago goes first, and a Run now is refused exactly while
    // its folder or the workflow itself is busy. ENVELORIX_TEST_SEED replays another sequence.
    void workflows_sharing_a_folder_take_turns() {
        const quint32 seed = qEnvironmentVariableIsSet("ENVELORIX_TEST_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("ENVELORIX_TEST_SEED"))
                                 : 20261216u;
        QRandomGenerator random(seed);
        for (int trial = 0; trial < 3; ++trial) {
            QTemporaryDir root;
            const QStringList folders = {QStringLiteral("x"), QStringLiteral("y")};
            for (const QString &folder : folders) QVERIFY(QDir(root.path()).mkpath(folder));
            EngineFixture fixture;
            FakeClock clock;
            const TestGate hold(QStringLiteral("a Run now held in flight"));
            FolderUse use;
            std::mutex mutex;
            QStringList started;  // the runs in the order they began
            QString held;         // whose next run holds at the gate
            fixture.engine->runner = [&, hold](TestWorkflowService &, Workflow &workflow) {
                const FolderUse::Entered entered(use, workflow);
                bool holds = false;
                {
                    std::lock_guard lock(mutex);
                    started << workflow.name;
                    holds = held == workflow.name;
                    if (holds) held.clear();
                }
                if (holds) hold.arrive_and_wait();
                return done();
            };
            const auto take_started = [&] {
                std::lock_guard lock(mutex);
                return std::exchange(started, QStringList());
            };

            // The reference: each workflow's folder, whether it is enabled, and when its last run
            // began: the event, its place among that event's runs on its folder, and that folder.
            struct Model {
                qint64 id = 0;
                QString folder;
                bool enabled = true;
                int last_event = -1;
                int last_place = 0;
                QString last_folder;
            };
            std::map<QString, Model> model;
            for (const QString &name : {QStringLiteral("W0"), QStringLiteral("W1"), QStringLiteral("W2"), QStringLiteral("W3")}) {
                Model &entry = model[name];
                entry.folder = folders[random.bounded(2)];
                entry.id = *lane_workflow(fixture, name, name.toLower(), root.filePath(entry.folder)).id;
            }
            int event = 0;
            const auto note_runs = [&](const QStringList &runs) {
                ++event;
                std::map<QString, int> places;
                for (const QString &name : runs) {
                    Model &entry = model[name];
                    entry.last_event = event;
                    entry.last_folder = entry.folder;
                    entry.last_place = places[entry.folder]++;
                }
            };
            // Whether `first` must begin before `second` on a folder they share now; runs of one
            // event on other folders began in no set order.
            const auto goes_first = [&](const QString &first, const QString &second) {
                const Model &a = model[first], &b = model[second];
                if (a.last_event != b.last_event) return a.last_event < b.last_event;
                return a.last_event >= 0 && a.last_folder == b.last_folder && a.last_place < b.last_place;
            };
            const auto out_of_turn = [&](const QStringList &runs) {
                for (int i = 0; i < runs.size(); ++i)
                    for (int k = i + 1; k < runs.size(); ++k)
                        if (model[runs[i]].folder == model[runs[k]].folder && goes_first(runs[k], runs[i]))
                            return runs[k] + QStringLiteral(" should have gone before ") + runs[i];
                return QString();
            };
            const auto sorted = [](QStringList names) {
                names.sort();
                return names;
            };
            const auto stored = [&](const QString &name) { return *fixture.storage->get_workflow(model[name].id); };

            AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock.callable());
            SignalLog log;
            log.attach(automation);
            QStringList trail;
            const auto where = [&] {
                QStringList state;
                for (const auto &[name, entry] : model)
                    state << QStringLiteral("%1:%2%3").arg(name, entry.folder, entry.enabled ? "" : " off");
                return QStringLiteral("seed %1, trial %2 [%3]: %4")
                    .arg(seed)
                    .arg(trial)
                    .arg(state.join(QLatin1Char(' ')), trail.mid(std::max<qsizetype>(0, trail.size() - 10)).join(" | "));
            };
            for (int step = 0; step < 30; ++step) {
                const int kind = int(random.bounded(100));
                const QString name = QStringLiteral("W%1").arg(random.bounded(4));
                if (kind < 40) {
                    clock.advance(900);
                    automation._run_pass();
                    const QStringList runs = take_started();
                    trail << QStringLiteral("pass: ") + runs.join(QLatin1Char(','));
                    QStringList due;
                    for (const auto &[candidate, entry] : model)
                        if (entry.enabled) due << candidate;
                    QVERIFY2(sorted(runs) == due, qPrintable(where()));
                    QVERIFY2(out_of_turn(runs).isEmpty(), qPrintable(out_of_turn(runs) + QStringLiteral(": ") + where()));
                    note_runs(runs);
                } else if (kind < 60) {
                    Workflow workflow = stored(name);
                    if (random.bounded(3) == 0) {
                        workflow.enabled = model[name].enabled = !model[name].enabled;
                    } else {
                        model[name].folder = folders[random.bounded(2)];
                        workflow.config["trigger"]["folder_path"] = root.filePath(model[name].folder);
                    }
                    fixture.storage->save_workflow(workflow);
                    trail << QStringLiteral("edit %1 to %2%3").arg(name, model[name].folder, model[name].enabled ? "" : " off");
                } else if (kind < 75) {
                    automation.run_now(stored(name));
                    const QStringList runs = take_started();
                    trail << QStringLiteral("Run now ") + name;
                    QVERIFY2(runs == QStringList{name}, qPrintable(where()));
                    note_runs(runs);
                } else {
                    // A Run now held in flight, another press meanwhile, and a pass.
                    {
                        std::lock_guard lock(mutex);
                        held = name;
                    }
                    automation.start_run_now(stored(name));
                    QVERIFY2(hold.reached(), qPrintable(hold.failure() + QStringLiteral(": ") + where()));
                    note_runs(take_started());
                    const QString pressed = QStringLiteral("W%1").arg(random.bounded(4));
                    const bool busy = pressed == name || model[pressed].folder == model[name].folder;
                    automation.run_now(stored(pressed));
                    trail << QStringLiteral("%1 held, Run now %2").arg(name, pressed);
                    const QString refusal =
                        pressed == name ? QStringLiteral("refused %1: %1 is already running.").arg(name)
                                        : QStringLiteral("refused %1: %1 was not started: it shares a folder with %2, "
                                                         "which is running.")
                                              .arg(pressed, name);
                    QVERIFY2(log.has(refusal) == busy, qPrintable(where()));
                    const QStringList pressed_runs = take_started();
                    QVERIFY2(pressed_runs == (busy ? QStringList() : QStringList{pressed}), qPrintable(where()));
                    if (!busy) note_runs(pressed_runs);
                    log.clear();

                    QStringList free, waiting;
                    for (const auto &[candidate, entry] : model)
                        if (entry.enabled && candidate != name)
                            (entry.folder == model[name].folder ? waiting : free) << candidate;
                    clock.advance(900);
                    std::atomic<bool> pass_ended = false;
                    std::thread pass([&automation, &pass_ended] {
                        automation._run_pass();
                        pass_ended = true;
                    });
                    // The others run; those on the held folder wait in their lanes for it. The gate
                    // opens only once the pass has looked at every workflow (its waiting jobs are
                    // handed over together, else it has ended): a pass that came to the held one
                    // after its end would rightly run it.
                    const bool settled = QTest::qWaitFor(
                        [&] {
                            std::lock_guard lock(mutex);
                            return sorted(started) == free && sorted(automation._jobs_waiting_for_folders()) == waiting &&
                                   (!waiting.isEmpty() || pass_ended);
                        },
                        20000);
                    hold.open();
                    pass.join();
                    hold.close();
                    QVERIFY(automation.wait_until_idle(20000));  // the held Run now has ended too
                    // The held run went on when the gate opened: it did not end at the gate's deadline.
                    QVERIFY2(hold.failure().isEmpty(), qPrintable(hold.failure() + QStringLiteral(": ") + where()));
                    const QStringList runs = take_started();
                    trail << QStringLiteral("pass: ") + runs.join(QLatin1Char(','));
                    QVERIFY2(settled, qPrintable(QStringLiteral("waiting: ") + automation._jobs_waiting_for_folders().join(",") +
                                                 QStringLiteral(": ") + where()));
                    QVERIFY2(sorted(runs) == sorted(free + waiting), qPrintable(where()));
                    QVERIFY2(sorted(runs.mid(free.size())) == waiting, qPrintable(where()));
                    QVERIFY2(out_of_turn(runs).isEmpty(), qPrintable(out_of_turn(runs) + QStringLiteral(": ") + where()));
                    note_runs(runs);
                }
                QVERIFY2(use.overlaps().isEmpty(), qPrintable(QStringLiteral("side by side: ") + use.overlaps().join(",") +
                                                              QStringLiteral(": ") + where()));
            }
            QVERIFY(automation.wait_until_idle(20000));
        }
    }

    // A store that cannot be read while the automation places a workflow leaves out no folder
    // of its claim: the workflow is not run beside another on its IMAP folder but waits for a
    // later pass, and a Run now of it ends with an error.
    void a_store_read_error_while_placing_holds_the_workflow_back() {
        EngineFixture fixture;
        const TestGate holding(QStringLiteral("A holding INBOX"));
        std::atomic<int> second_runs = 0;
        fixture.engine->runner = [&, holding](TestWorkflowService &, Workflow &workflow) {
            if (workflow.name == QLatin1String("A")) holding.arrive_and_wait();
            else ++second_runs;
            return done();
        };
        IMAPAccount imap;
        imap.name = QStringLiteral("Mailbox");
        imap.host = QStringLiteral("imap.example.test");
        imap.username = QStringLiteral("ann");
        const qint64 imap_id = fixture.storage->save_imap_account(imap);
        const auto stored = [&](const QString &name) {
            SMTPAccount smtp;
            smtp.name = name;
            smtp.host = name.toLower() + QStringLiteral(".invalid");  // each its own lane
            smtp.sender_email = QStringLiteral("shop@example.test");
            Workflow workflow = fixture.stored_workflow(
                name, CATEGORY_RESPOND_EMAIL,
                Json{{"trigger", {{"mode", "poll"}, {"interval_seconds", 900}}},
                     {"mailbox", {{"source_paths", Json::array({"INBOX"})}}}});
            workflow.smtp_account_id = fixture.storage->save_smtp_account(smtp);
            workflow.imap_account_id = imap_id;
            fixture.storage->save_workflow(workflow);
            return workflow;
        };
        const Workflow a = stored(QStringLiteral("A"));
        const Workflow b = stored(QStringLiteral("B"));
        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        automation.start_run_now(a);
        QVERIFY2(holding.reached(), qPrintable(holding.failure()));

        const auto rename_accounts = [](const char *from, const char *to) {
            SQLite::Database db(database_path().toStdString(), SQLite::OPEN_READWRITE);
            db.exec(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
        };
        rename_accounts("imap_accounts", "imap_accounts_away");  // every read of the accounts fails
        automation._run_pass();
        automation._run_pass();
        QCOMPARE(second_runs.load(), 0);
        int reported = 0;
        for (const EventRecord &event : fixture.storage->list_events(100))
            reported += event.message == QLatin1String("Automation could not check workflow B");
        QCOMPARE(reported, 1);  // once while the same failure repeats
        automation.run_now(*fixture.storage->get_workflow(*b.id));
        QCOMPARE(second_runs.load(), 0);
        QVERIFY2(log.has(QStringLiteral("finished B error")), qPrintable(log.snapshot().join(" / ")));

        rename_accounts("imap_accounts_away", "imap_accounts");
        holding.open();
        QVERIFY(automation.wait_until_idle(20000));
        automation._run_pass();
        QCOMPARE(second_runs.load(), 1);
    }

    // A start while the last runs of a stopped automation still end (an import that gave up
    // waiting for them, or was cancelled) brings the automation back once they have ended.
    void a_start_while_runs_end_resumes_the_automation_after_them() {
        EngineFixture fixture;
        const TestGate slow(QStringLiteral("Slow running"));
        fixture.engine->runner = [slow](TestWorkflowService &, Workflow &workflow) {
            if (workflow.name == QLatin1String("Slow")) slow.arrive_and_wait();
            return done();
        };
        fixture.stored_workflow(QStringLiteral("Slow"), CATEGORY_SEND_FOLDER, Json{{"trigger", {{"mode", "scan"}}}});
        Workflow later = fixture.stored_workflow(QStringLiteral("Later"), CATEGORY_SEND_FOLDER,
                                                 Json{{"trigger", {{"mode", "scan"}}}});
        later.enabled = false;
        fixture.storage->save_workflow(later);
        AutomationService automation(fixture.storage, fixture.engine);
        SignalLog log;
        log.attach(automation);
        automation.start();
        QVERIFY2(slow.reached(), qPrintable(slow.failure()));
        automation.stop(0);
        automation.start();
        later.enabled = true;
        fixture.storage->save_workflow(later);
        slow.open();
        QTRY_VERIFY2(log.has(QStringLiteral("finished Later success")), qPrintable(log.snapshot().join(" / ")));
        QVERIFY(automation.is_alive());
        automation.stop();
        QVERIFY(automation.wait_until_idle(20000));
    }

    // A stored last run ahead of the clock. One at most a period ahead (the clock ran fast, the
    // run of 09:00 stored 09:10, then the clock was put right at 08:50) is taken as it stands:
    // that occurrence ran and does not run again. One further ahead is clearly wrong: the
    // schedule counts from the moment the program first saw it, across restarts.
    void last_run_ahead_of_the_clock_data() {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QTime>("start");
        QTest::addColumn<qint64>("stored_ahead");  // seconds from the start
        QTest::addColumn<QList<QList<int>>>("starts");  // pass times (seconds from the start) per start
        QTest::addColumn<QList<int>>("runs");
        QTest::addColumn<int>("warnings");
        QTest::newRow("a year ahead, started three times for 100 s")
            << R"({"schedule_type": "interval", "interval_minutes": 2})" << QTime(10, 0) << qint64(365) * 86400
            << QList<QList<int>>{{0, 30, 60, 90}, {100, 130, 160, 190}, {200, 230, 260, 290}} << QList<int>{130, 260}
            << 1;
        QList<int> every_half_minute;
        for (int second = 0; second <= 1200; second += 30) every_half_minute << second;
        QTest::newRow("09:10 stored, clock put right at 08:50")
            << R"({"schedule_type": "daily", "time_of_day": "09:00"})" << QTime(8, 50) << qint64(20 * 60)
            << QList<QList<int>>{every_half_minute} << QList<int>{} << 0;
    }
    void last_run_ahead_of_the_clock() {
        QFETCH(QString, schedule);
        QFETCH(QTime, start);
        QFETCH(qint64, stored_ahead);
        QFETCH(QList<QList<int>>, starts);
        QFETCH(QList<int>, runs);
        QFETCH(int, warnings);
        EngineFixture fixture;
        FakeClock clock;
        WorkflowServiceOptions options = test::engine_options();
        options.clock = clock.callable();  // the runs store their times by it
        fixture.use_options(std::move(options));
        const QDateTime begin(QDate::currentDate(), start);
        QList<int> ran;
        fixture.engine->runner = [&](TestWorkflowService &, Workflow &) {
            ran << int(begin.secsTo(clock.callable()()));
            return done();
        };
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Letters"), CATEGORY_SCHEDULE,
                                                    Json{{"schedule", parse_json_text(schedule, Json::object())}});
        workflow.last_run_at = timestamp_string(begin.addSecs(stored_ahead));
        fixture.storage->save_workflow(workflow);
        for (const QList<int> &passes : starts) {
            AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock.callable());
            for (int second : passes) {
                clock.now = begin.addSecs(second);
                automation._run_pass();
            }
        }
        QCOMPARE(ran, runs);
        int warned = 0;
        for (const EventRecord &event : fixture.storage->list_events(100))
            warned += event.status == QLatin1String("warning") && event.message.contains(QLatin1String("in the future"));
        QCOMPARE(warned, warnings);
    }

    // Over generated clock values (steps forward, clocks put back by minutes or by years, jumps
    // ahead), restarts and passes, the automation runs a schedule exactly when the model does,
    // warns as often, and never runs an occurrence twice unless the clock was clearly wrong in
    // between. ENVELORIX_TEST_SEED replays another sequence.
    void schedule_over_clock_changes_and_restarts() {
        const TimeZoneForTest utc("UTC");
        const quint32 seed = qEnvironmentVariableIsSet("ENVELORIX_TEST_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("ENVELORIX_TEST_SEED"))
                                 : 20261216u;
        QRandomGenerator random(seed);
        const QStringList schedules = {
            R"({"schedule_type": "daily", "time_of_day": "09:00"})",
            R"({"schedule_type": "weekly", "weekday": "friday", "time_of_day": "14:30"})",
            R"({"schedule_type": "monthly", "day_of_month": 31, "time_of_day": "08:15"})",
            R"({"schedule_type": "interval", "interval_minutes": 7})",
            R"({"schedule_type": "interval", "interval_minutes": 90})"};
        for (int trial = 0; trial < 10; ++trial) {
            ScheduleModel model;
            model.schedule = parse_json_text(schedules[trial % schedules.size()], Json::object());
            model.run_missed = random.bounded(2) == 1;
            model.schedule["run_missed_schedule"] = model.run_missed;
            FakeClock clock;
            clock.now = QDateTime(QDate(2030, 1, 10), QTime(8, 0)).addSecs(random.bounded(30 * 86400));
            EngineFixture fixture;
            WorkflowServiceOptions options = test::engine_options();
            options.clock = clock.callable();
            fixture.use_options(std::move(options));
            bool ran = false;
            fixture.engine->runner = [&ran](TestWorkflowService &, Workflow &) {
                ran = true;
                return done();
            };
            Workflow workflow = fixture.stored_workflow(QStringLiteral("Letters"), CATEGORY_SCHEDULE,
                                                        Json{{"schedule", model.schedule}});
            // A last run stored earlier: none, behind the clock, a little ahead or far ahead.
            const qint64 offsets[] = {0, -3 * 3600, 600, 40 * 86400, 400 * 86400};
            if (const qint64 offset = offsets[random.bounded(5)]) {
                model.stored = clock.now.addSecs(offset);
                workflow.last_run_at = timestamp_string(*model.stored);
                fixture.storage->save_workflow(workflow);
            }
            auto automation = std::make_unique<AutomationService>(fixture.storage, fixture.engine, [] { return 30; },
                                                                  clock.callable());
            QStringList trail;
            for (int step = 0; step < 40; ++step) {
                const int kind = int(random.bounded(100));
                qint64 change = 0;
                if (kind < 45) change = 10 + random.bounded(590);
                else if (kind < 65) change = 600 + random.bounded(3 * 3600);
                else if (kind < 70) change = 86400 * (1 + qint64(random.bounded(40)));
                else if (kind < 80) change = -60 * (1 + qint64(random.bounded(40)));
                else if (kind < 86) change = -3600 * (1 + qint64(random.bounded(24 * 400)));
                if (kind >= 92) {
                    automation = std::make_unique<AutomationService>(fixture.storage, fixture.engine,
                                                                     [] { return 30; }, clock.callable());
                    model.last_automatic.reset();
                    trail << QStringLiteral("restart");
                }
                clock.advance(change);
                ran = false;
                automation->_run_pass();
                const bool expected = model.pass(clock.now);
                int warnings = 0;
                for (const EventRecord &event : fixture.storage->list_events(1000))
                    warnings += event.status == QLatin1String("warning");
                trail << QStringLiteral("%1s -> %2%3").arg(change).arg(timestamp_string(clock.now), ran ? " ran" : "");
                const QString where = QStringLiteral("seed %1, trial %2 (%3), step %4: %5")
                                          .arg(seed)
                                          .arg(trial)
                                          .arg(to_compact_json(model.schedule))
                                          .arg(step)
                                          .arg(trail.mid(std::max<qsizetype>(0, trail.size() - 8)).join(QStringLiteral(" | ")));
                QVERIFY2(ran == expected, qPrintable(where));
                QVERIFY2(warnings == model.warnings, qPrintable(where));
                if (ran && !model.interval()) {
                    const QString occurrence = timestamp_string(*latest_scheduled_occurrence(model.schedule, clock.now));
                    QVERIFY2(!model.ran.contains(occurrence), qPrintable(QStringLiteral("ran twice: ") + where));
                    model.ran.insert(occurrence);
                }
            }
        }
    }

    // A server that trickles its greeting holds the workflow that uses it; a workflow on another
    // server goes out at its times meanwhile, and a quit ends the wait.
    void a_stuck_server_holds_up_only_its_own_workflows() {
        SmtpTestServer server;
        QVERIFY(trust_test_ca().isEmpty());
        const QString started = server.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        std::atomic<bool> released = false;
        const QDeadlineTimer give_up(40000);  // a broken check ends the drip instead of hanging
        auto drip = ScriptedServer::create();
        drip->drip("220-still starting\r\n", 100, [&] { return released.load() || give_up.hasExpired(); })
            .send("421 giving up\r\n");
        EngineFixture fixture;
        WorkflowServiceOptions options = test::engine_options();
        options.mail.transport_factory = [factory = drip->factory()] { return std::make_unique<RoutingTransport>(factory); };
        fixture.use_options(std::move(options));
        const qint64 template_id = save_file_mail_template(*fixture.storage);
        QTemporaryDir stuck_folder, punctual_folder;
        QVERIFY(write_settled_files(stuck_folder.path(), {QStringLiteral("a1.txt")}));
        QVERIFY(write_settled_files(punctual_folder.path(), {QStringLiteral("b1.txt")}));
        SMTPAccount dripping = server.account(QStringLiteral("plain"));
        dripping.name = QStringLiteral("Dripping");
        dripping.host = DRIP_HOST;
        SMTPAccount sound = server.account(QStringLiteral("plain"));
        sound.name = QStringLiteral("Sound");
        const Workflow stuck = folder_workflow(fixture, QStringLiteral("A stuck"), dripping, stuck_folder.path(), template_id);
        folder_workflow(fixture, QStringLiteral("B punctual"), sound, punctual_folder.path(), template_id);
        const auto subjects = [&server] {
            QStringList out;
            for (const ReceivedMail &received : server.received()) out << top_header(received.data, "Subject");
            return out;
        };

        FakeClock clock;
        AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock.callable());
        SignalLog log;
        log.attach(automation);
        automation.start();
        QTRY_VERIFY2_WITH_TIMEOUT(log.has(QStringLiteral("finished B punctual success")), qPrintable(log.snapshot().join(" / ")),
                                  20000);
        QVERIFY(automation.is_running(*stuck.id));
        QCOMPARE(subjects(), QStringList{QStringLiteral("File b1.txt")});

        // B's next time comes while A still waits.
        clock.advance(900);
        QVERIFY(write_settled_files(punctual_folder.path(), {QStringLiteral("b2.txt")}));
        automation._run_pass();
        QCOMPARE(subjects(), (QStringList{QStringLiteral("File b1.txt"), QStringLiteral("File b2.txt")}));
        QVERIFY(automation.is_running(*stuck.id));
        QCOMPARE(log.snapshot().count(QStringLiteral("started A stuck")), 1);

        // A quit cuts the wait; nothing went to the stuck server.
        automation.stop_for_quit(1500);
        QVERIFY(automation.wait_until_idle(20000));
        released = true;
        QVERIFY2(log.has(QStringLiteral("finished A stuck idle")), qPrintable(log.snapshot().join(" / ")));
        QVERIFY(!drip->written().contains("MAIL FROM"));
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
