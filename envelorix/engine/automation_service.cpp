#include "envelorix/engine/automation_service.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"

#include <QThread>
#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace envelorix {

namespace {

struct ThreadState {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
};

QString workflow_trigger_mode(const Json &trigger, bool &present) {
    auto it = trigger.find("mode");
    present = it != trigger.end() && !it->is_null();
    return present ? py_str(*it) : QString();
}

enum class TriggerRule { Never, Interval, Schedule };

TriggerRule trigger_rule(const Workflow &workflow) {
    bool present = false;
    const QString mode = workflow_trigger_mode(config_section(workflow.config, "trigger"), present);
    if (present && (mode.isEmpty() || mode == QLatin1String("manual"))) return TriggerRule::Never;
    if (present && (mode == QLatin1String("scan") || mode == QLatin1String("poll"))) return TriggerRule::Interval;
    if ((present && mode == QLatin1String("schedule")) || workflow.category == CATEGORY_SCHEDULE)
        return TriggerRule::Schedule;
    return TriggerRule::Never;
}

// A stored last run found later than the clock, and the moment the thread first saw it.
struct FutureLastRun {
    QString stored;
    QDateTime seen_at;  // naive
};

}  // namespace

// What the threads use; held by them as well, so it outlives the service object.
struct AutomationService::Shared {
    std::shared_ptr<Storage> storage;
    std::shared_ptr<WorkflowService> workflow_service;
    RetentionDaysProvider retention_days_provider;
    Clock clock;

    std::recursive_mutex owner_mutex;
    AutomationService *owner = nullptr;

    std::mutex running_mutex;
    std::set<qint64> running_ids;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_flag = false;
    std::shared_ptr<ThreadState> thread;

    // Told when the last run has ended; taken only on its own, never while another is held.
    std::mutex idle_mutex;
    std::condition_variable idle_cv;

    // Owned by the automation thread alone.
    std::map<qint64, qint64> last_run_cache;
    std::map<qint64, QString> reported_check_errors;
    std::map<qint64, FutureLastRun> future_last_runs;
    QString reported_pass_error;

    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTime(); }

    bool stopping() {
        std::lock_guard lock(stop_mutex);
        return stop_flag;
    }

    bool claim(const OptionalId &id) {
        if (!id) return true;
        std::lock_guard lock(running_mutex);
        return running_ids.insert(*id).second;
    }

    void release(const OptionalId &id) {
        if (!id) return;
        std::lock_guard lock(running_mutex);
        running_ids.erase(*id);
    }

    template <typename Emit>
    void signal(Emit emit_on) {
        std::lock_guard lock(owner_mutex);
        if (owner) emit_on(owner);
    }

    // True when the loop thread has ended (or never ran) and no run is in progress.
    bool idle() {
        std::shared_ptr<ThreadState> state;
        {
            std::lock_guard lock(stop_mutex);
            state = thread;
        }
        if (state) {
            std::lock_guard lock(state->mutex);
            if (!state->ended) return false;
        }
        std::lock_guard lock(running_mutex);
        return running_ids.empty();
    }

    // After a run or the loop has ended: wakes those waiting for the runs to end and tells
    // the window, after the run's own signals.
    void notify_if_idle() {
        if (!idle()) return;
        {
            std::lock_guard lock(idle_mutex);
        }
        idle_cv.notify_all();
        signal([](AutomationService *service) { Q_EMIT service->runs_ended(); });
    }

    // Events about the thread itself; a store that cannot take them is left to the log.
    void log_error(const QString &message, OptionalId workflow_id, const QString &details,
                   const QString &status = QStringLiteral("error")) {
        try {
            LoggingService(*storage).log_event(status, QStringLiteral("automation"), message, workflow_id,
                                               std::nullopt, QString(), details);
        } catch (const std::exception &error) {
            qWarning("Automation: %s (%s); the event could not be stored: %s", qPrintable(message),
                     qPrintable(details), error.what());
        }
    }

    // The last run time the schedule rule reads: a stored one later than the clock counts as
    // the moment this thread first saw it, so the workflow runs at its next time after that.
    QString schedule_last_run(const Workflow &workflow) const {
        auto it = future_last_runs.find(workflow.id.value_or(0));
        if (it != future_last_runs.end() && it->second.stored == workflow.last_run_at)
            return timestamp_string(it->second.seen_at);
        return workflow.last_run_at;
    }
    void note_future_last_run(const Workflow &workflow);

    bool should_run(const Workflow &workflow) const;
    std::optional<QString> open_occurrence(const Workflow &workflow) const;
    // The run's status and summary. The workflow is handed over: its run memory may be large.
    std::pair<QString, QString> run_guarded(Workflow workflow, bool manual, const QString &failure_message);
    void pass();
    void loop(const std::shared_ptr<ThreadState> &state);
};

// Listed workflows come without their run memory; of it the check needs only the open
// occurrence of a scheduled send.
std::optional<QString> AutomationService::Shared::open_occurrence(const Workflow &workflow) const {
    if (!workflow.id || (workflow.config.is_object() && workflow.config.contains("runtime")))
        return open_schedule_occurrence(workflow.config);
    const auto occurrence = storage->run_memory().member(*workflow.id, QString::fromLatin1(SCHEDULE_PROGRESS_KEY),
                                                       QStringLiteral("occurrence"));
    if (!occurrence) return std::nullopt;
    return occurrence->is_string() ? QString::fromStdString(occurrence->get<std::string>()) : QString();
}

// Told once per stored value: the schedule goes on by itself, but the user should know why a
// run came later than its stored time suggested.
void AutomationService::Shared::note_future_last_run(const Workflow &workflow) {
    const qint64 key = workflow.id.value_or(0);
    const QDateTime local_now = naive_datetime(now());
    const auto last_run = parse_workflow_timestamp(workflow.last_run_at);
    if (trigger_rule(workflow) != TriggerRule::Schedule || !last_run || *last_run <= local_now) {
        future_last_runs.erase(key);
        return;
    }
    auto it = future_last_runs.find(key);
    if (it != future_last_runs.end() && it->second.stored == workflow.last_run_at) return;
    future_last_runs[key] = FutureLastRun{workflow.last_run_at, local_now};
    log_error(english_format(QStringLiteral("The stored last run of {workflow_name} ({last_run_at}) lies in the "
                                            "future; the schedule counts it as now."),
                             {{QStringLiteral("workflow_name"), workflow.name},
                              {QStringLiteral("last_run_at"), workflow.last_run_at}}),
              workflow.id, QString(), QStringLiteral("warning"));
}

bool AutomationService::Shared::should_run(const Workflow &workflow) const {
    const Json trigger = config_section(workflow.config, "trigger");
    const TriggerRule rule = trigger_rule(workflow);
    if (rule == TriggerRule::Never) return false;
    auto interval = [&trigger] {
        auto it = trigger.find("interval_seconds");
        return it == trigger.end() ? qint64(60) : json_whole_number(*it, 60, QStringLiteral("interval_seconds"));
    };
    const QDateTime local_now = now();
    const qint64 epoch = local_now.toSecsSinceEpoch();
    auto cached = last_run_cache.find(workflow.id.value_or(0));
    const qint64 last_finish = cached == last_run_cache.end() ? 0 : cached->second;

    if (rule == TriggerRule::Interval) return epoch - last_finish >= interval();
    const Json schedule = config_section(workflow.config, "schedule");
    // A scheduled send paused by its run limit or a stop goes on at the next pass, whatever
    // the grace period, until the following occurrence takes over; after a failed run it
    // waits like any retry, so a refused login is not tried at every pass.
    const auto open = open_occurrence(workflow);
    const bool paused = open && !schedule_occurrence_superseded(schedule, *open, local_now);
    if (paused && workflow.last_status != QLatin1String("error")) return true;
    const qint64 grace = std::max<qint64>(interval(), 60);
    if (epoch - last_finish < grace) return false;
    if (paused) return true;
    auto missed = schedule.find("run_missed_schedule");
    return schedule_should_run(schedule, schedule_last_run(workflow), local_now,
                               missed != schedule.end() && json_truthy(*missed), grace);
}

// One run with its signals; an error that leaves the engine becomes status error and an event.
std::pair<QString, QString> AutomationService::Shared::run_guarded(Workflow workflow, bool manual,
                                                                   const QString &failure_message) {
    // Kept for the report of a failure: the workflow itself goes to the run.
    const QString name = workflow.name;
    const std::optional<qint64> id = workflow.id;
    signal([&](AutomationService *service) { Q_EMIT service->workflow_started(name); });
    QString status = QStringLiteral("error");
    QString summary;
    try {
        const WorkflowExecutionResult result = workflow_service->run_workflow(std::move(workflow), manual);
        status = result.status;
        summary = result.summary;
    } catch (const std::exception &error) {
        log_error(english_format(failure_message, {{QStringLiteral("workflow_name"), name}}), id, error_text(error));
    } catch (...) {
        log_error(english_format(failure_message, {{QStringLiteral("workflow_name"), name}}), id,
                  QStringLiteral("Unknown error"));
    }
    return {status, summary};
}

void AutomationService::Shared::pass() {
    std::vector<Workflow> workflows;
    QStringList failures;
    try {
        storage->retention().purge_old_logs(retention_days_provider ? retention_days_provider() : LOG_RETENTION_DAYS);
    } catch (const std::exception &error) {
        failures << error_text(error);
    }
    try {
        workflows = storage->list_workflows();
    } catch (const std::exception &error) {
        failures << error_text(error);
    }
    // Logged once while the same failure repeats, not every 30 seconds.
    const QString failure = failures.join(QLatin1Char('\n'));
    if (!failure.isEmpty() && failure != reported_pass_error)
        log_error(QStringLiteral("Automation pass failed"), std::nullopt, failure);
    reported_pass_error = failure;

    // A clock set back (it ran fast) must not hold interval workflows back by as much.
    const qint64 epoch = now().toSecsSinceEpoch();
    for (auto &[id, finished] : last_run_cache) finished = std::min(finished, epoch);

    for (const Workflow &listed : workflows) {
        if (stopping()) return;
        if (!listed.enabled) continue;
        const qint64 key = listed.id.value_or(0);
        std::optional<Workflow> due;
        bool claimed = false;
        try {
            note_future_last_run(listed);
            if (!should_run(listed)) {
                reported_check_errors.erase(key);
                continue;
            }
            if (!claim(listed.id)) continue;  // a Run now of it is in progress
            claimed = true;
            // A Run now may have finished it since the listing: run it only when it is still
            // due as stored, and with its stored run memory, or it would mail the same again.
            due = listed.id ? storage->get_workflow(*listed.id) : listed;
            if (due && !should_run(*due)) due.reset();
            reported_check_errors.erase(key);
        } catch (const std::exception &error) {
            due.reset();
            const QString text = error_text(error);
            auto previous = reported_check_errors.find(key);
            if (previous == reported_check_errors.end() || previous->second != text)
                log_error(english_format(QStringLiteral("Automation could not check workflow "
                                                                          "{workflow_name}"),
                                                           {{QStringLiteral("workflow_name"), listed.name}}),
                          listed.id, text);
            reported_check_errors[key] = text;
        }
        if (!due) {
            if (claimed) release(listed.id);
            continue;
        }
        const QString name = due->name;
        const std::optional<qint64> id = due->id;
        const auto [status, summary] =
            run_guarded(std::move(*due), false, QStringLiteral("Automatic run failed for {workflow_name}"));
        last_run_cache[key] = now().toSecsSinceEpoch();
        release(id);
        signal([&](AutomationService *service) { Q_EMIT service->workflow_finished(name, status, summary); });
    }
}

void AutomationService::Shared::loop(const std::shared_ptr<ThreadState> &state) {
    QThread::currentThread()->setObjectName(QStringLiteral("envelorix-automation"));
#ifdef Q_OS_LINUX
    pthread_setname_np(pthread_self(), "envelorix-autom");  // the system allows 15 characters
#endif
    while (!stopping()) {
        try {
            pass();
        } catch (const std::exception &error) {
            log_error(QStringLiteral("Automation pass failed"), std::nullopt, error_text(error));
        } catch (...) {
            log_error(QStringLiteral("Automation pass failed"), std::nullopt, QStringLiteral("Unknown error"));
        }
        std::unique_lock lock(stop_mutex);
        stop_cv.wait_for(lock, std::chrono::seconds(SCHEDULE_POLL_SECONDS), [this] { return stop_flag; });
    }
    {
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
    }
    notify_if_idle();
}

AutomationService::AutomationService(std::shared_ptr<Storage> storage, std::shared_ptr<WorkflowService> workflow_service,
                                     RetentionDaysProvider retention_days_provider, Clock clock, QObject *parent)
    : QObject(parent), _shared(std::make_shared<Shared>()) {
    _shared->storage = std::move(storage);
    _shared->workflow_service = std::move(workflow_service);
    _shared->retention_days_provider = std::move(retention_days_provider);
    _shared->clock = std::move(clock);
    _shared->owner = this;
}

AutomationService::~AutomationService() {
    stop();
    std::lock_guard lock(_shared->owner_mutex);
    _shared->owner = nullptr;
}

bool AutomationService::is_alive() const {
    std::shared_ptr<ThreadState> state;
    {
        std::lock_guard lock(_shared->stop_mutex);
        state = _shared->thread;
    }
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return !state->ended;
}

bool AutomationService::runs_in_flight() const { return !_shared->idle(); }

void AutomationService::start() {
    if (is_alive()) return;
    auto state = std::make_shared<ThreadState>();
    {
        std::lock_guard lock(_shared->stop_mutex);
        _shared->stop_flag = false;
        _shared->thread = state;
    }
    _shared->workflow_service->clear_stop_request();
    std::thread([shared = _shared, state] { shared->loop(state); }).detach();
}

void AutomationService::stop_for_quit(int wait_ms) {
    _shared->workflow_service->request_quit();
    stop(wait_ms);
}

void AutomationService::stop(int wait_ms) {
    std::shared_ptr<ThreadState> state;
    {
        std::lock_guard lock(_shared->stop_mutex);
        _shared->stop_flag = true;
        state = _shared->thread;
    }
    _shared->stop_cv.notify_all();
    _shared->workflow_service->request_stop();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->ended_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&state] { return state->ended; });
}

bool AutomationService::wait_until_idle(int timeout_ms) {
    std::unique_lock lock(_shared->idle_mutex);
    return _shared->idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [this] { return _shared->idle(); });
}

bool AutomationService::is_running(qint64 workflow_id) const {
    std::lock_guard lock(_shared->running_mutex);
    return _shared->running_ids.count(workflow_id) > 0;
}

namespace {
// Uses only the shared state, so the service may go away during the run.
void run_now_on(const std::shared_ptr<AutomationService::Shared> &shared, const Workflow &workflow) {
    if (!shared->claim(workflow.id)) {
        const QString message = shared->workflow_service->_format_translation(
            QStringLiteral("workflow.run_now_already_running"), QStringLiteral("{workflow_name} is already running."),
            {{QStringLiteral("workflow_name"), workflow.name}});
        shared->signal([&](AutomationService *service) { Q_EMIT service->workflow_run_refused(workflow.name, message); });
        return;
    }
    // The caller read the workflow before the click reached here; an automatic run of it may
    // have stored newer run memory since, which this run must not repeat or overwrite.
    std::optional<Workflow> stored;
    try {
        if (workflow.id) stored = shared->storage->get_workflow(*workflow.id);
    } catch (const std::exception &) {
        // The run itself reports a store that cannot be read.
    }
    const QString name = stored ? stored->name : workflow.name;
    const auto [status, summary] = shared->run_guarded(stored ? std::move(*stored) : workflow, true,
                                                       QStringLiteral("Run now failed for {workflow_name}"));
    shared->release(workflow.id);
    shared->signal([&](AutomationService *service) { Q_EMIT service->workflow_finished(name, status, summary); });
    shared->notify_if_idle();
}
}  // namespace

void AutomationService::run_now(const Workflow &workflow) { run_now_on(_shared, workflow); }

void AutomationService::start_run_now(const Workflow &workflow) {
    std::thread([shared = _shared, workflow] { run_now_on(shared, workflow); }).detach();
}

bool AutomationService::_should_run(const Workflow &workflow) const { return _shared->should_run(workflow); }

void AutomationService::_run_pass() { _shared->pass(); }

}  // namespace envelorix
