#include "envelorix/engine/automation_service.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_shared.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"

#include <QThread>
#include <QtGlobal>
#include <chrono>
#include <thread>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace envelorix {

namespace {

void name_thread(const QString &name, const char *system_name) {
    QThread::currentThread()->setObjectName(name);
#ifdef Q_OS_LINUX
    pthread_setname_np(pthread_self(), system_name);  // the system allows 15 characters
#else
    Q_UNUSED(system_name);
#endif
}

}  // namespace

// --- Work in flight ---------------------------------------------------------------------------

void AutomationService::Shared::work_begins() {
    std::lock_guard lock(work_mutex);
    ++work;
}

// The end of the last piece of work is told once: to those waiting for it, and to the window
// after the run's own signals.
void AutomationService::Shared::work_ends() {
    bool now_idle = false;
    {
        std::lock_guard lock(work_mutex);
        now_idle = --work == 0;
    }
    if (!now_idle) return;
    work_cv.notify_all();
    signal([](AutomationService *service) { Q_EMIT service->runs_ended(); });
}

bool AutomationService::Shared::idle() const {
    std::lock_guard lock(work_mutex);
    return work == 0;
}

// --- Claims -------------------------------------------------------------------------------------

std::optional<qint64> AutomationService::Shared::claim(const Workflow &workflow) {
    std::lock_guard lock(claims_mutex);
    if (workflow.id)
        for (const auto &[number, held] : claims)
            if (held.workflow_id == workflow.id) return std::nullopt;
    const qint64 number = next_claim++;
    claims.emplace(number, Claim{workflow.id, workflow.name, {}});
    return number;
}

bool AutomationService::Shared::folders_wait(const Workflow &workflow, const std::vector<WorkedFolder> &folders,
                                             const QString &lane, bool automatic, QString *busy_with) const {
    for (const auto &[number, held] : claims) {
        if ((workflow.id && held.workflow_id == workflow.id) || !folders_overlap(held.folders, folders)) continue;
        if (busy_with) *busy_with = held.name;
        return true;
    }
    if (!automatic) return false;
    // Of due workflows that share a folder, the one whose last run took its folders longest
    // ago goes first (those not run in this process before the others, by their stored last
    // run, then by id), and the others wait in their lanes for the folder rather than give up
    // their turn, so none is passed over while it stays due. Only those able to go now count:
    // the jobs of this lane and of lanes not busy with a run, and a job a lane has just taken.
    const auto turn = [this](const Workflow &ranked) {
        const auto found = ranked.id ? turns.find(*ranked.id) : turns.end();
        return std::make_tuple(found == turns.end() ? qint64(0) : found->second, ranked.last_run_at,
                               ranked.id.value_or(0));
    };
    const auto mine = turn(workflow);
    const auto goes_first = [&](const Job &other) {
        return !(workflow.id && other.listed.id == workflow.id) && folders_overlap(other.folders, folders) &&
               turn(other.listed) < mine;
    };
    for (const auto &[key, held] : lanes) {
        if (key == lane) {
            for (const Job &other : held.jobs)
                if (goes_first(other)) return true;
            continue;
        }
        if (held.taken && goes_first(*held.taken)) return true;
        if (held.running) continue;
        for (const Job &other : held.jobs)
            if (goes_first(other)) return true;
    }
    return false;
}

bool AutomationService::Shared::take_folders(qint64 claim_id, const Workflow &workflow,
                                             const std::vector<WorkedFolder> &folders,
                                             const std::optional<QString> &lane, QString *busy_with) {
    std::lock_guard lanes_lock(lanes_mutex);
    std::lock_guard lock(claims_mutex);
    if (folders_wait(workflow, folders, lane.value_or(QString()), lane.has_value(), busy_with)) return false;
    claims[claim_id].folders = folders;
    if (workflow.id) turns[*workflow.id] = next_turn++;
    return true;
}

void AutomationService::Shared::release(qint64 claim_id) {
    {
        std::lock_guard lock(claims_mutex);
        claims.erase(claim_id);
    }
    wake_lanes();
}

void AutomationService::Shared::wake_lanes() {
    // Under the lanes' lock, so that a lane that has just found nothing to take waits already.
    { std::lock_guard lock(lanes_mutex); }
    lanes_cv.notify_all();
}

bool AutomationService::Shared::is_running(qint64 workflow_id) const {
    std::lock_guard lock(claims_mutex);
    for (const auto &[number, held] : claims)
        if (held.workflow_id == workflow_id) return true;
    return false;
}

// --- Events ---------------------------------------------------------------------------------------

void AutomationService::Shared::log_error(const QString &message, OptionalId workflow_id, const QString &details,
                                          const QString &status) {
    try {
        LoggingService(*storage).log_event(status, QStringLiteral("automation"), message, workflow_id, std::nullopt,
                                           QString(), details);
    } catch (const std::exception &error) {
        qWarning("Automation: %s (%s); the event could not be stored: %s", qPrintable(message), qPrintable(details),
                 error.what());
    }
}

void AutomationService::Shared::log_check_error(const Workflow &workflow, const QString &message,
                                                const QString &details, std::map<qint64, QString> &reported) {
    const qint64 key = workflow.id.value_or(0);
    {
        std::lock_guard lock(memory_mutex);
        auto previous = reported.find(key);
        if (previous != reported.end() && previous->second == details) return;
        reported[key] = details;
    }
    log_error(english_format(message, {{QStringLiteral("workflow_name"), workflow.name}}), workflow.id, details);
}

// --- Runs -------------------------------------------------------------------------------------------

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

// --- Passes and lanes --------------------------------------------------------------------------

// Hands each workflow that is due, or whose error reports wait to go out, to its lane. The pass
// itself runs nothing, so it keeps its 30 seconds whatever a server does to a run.
void AutomationService::Shared::pass(const std::shared_ptr<PassWork> &pass_work) {
    std::lock_guard pass_lock(pass_mutex);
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
    if (workflows.empty()) return;

    {
        // A clock set back (it ran fast) must not hold interval workflows back by as much.
        const qint64 epoch = now().toSecsSinceEpoch();
        std::lock_guard lock(memory_mutex);
        for (auto &[id, finished] : last_run_cache) finished = std::min(finished, epoch);
    }

    std::optional<WorkflowPlacer> placer;  // read when a workflow is due: an idle pass reads no account
    // Handed to the lanes together, so the order among workflows that share a folder does not
    // depend on which lane starts first.
    std::vector<std::pair<Workflow, WorkflowPlacement>> due_jobs;
    for (const Workflow &listed : workflows) {
        if (stopping()) return;
        try {
            // Reports kept from an earlier run go out at the next pass, also of a workflow
            // disabled since: they tell of what happened then.
            const bool reports = has_kept_reports(listed);
            const bool due = listed.enabled && (should_run(listed) || last_run_wants_note(listed));
            if (due || reports) {
                // A store that cannot be read places nothing: the workflow waits for a later pass.
                if (!placer) placer.emplace(*storage);
                due_jobs.emplace_back(listed, placer->place(listed));
            }
            std::lock_guard lock(memory_mutex);
            reported_check_errors.erase(listed.id.value_or(0));
        } catch (const std::exception &error) {
            log_check_error(listed, QStringLiteral("Automation could not check workflow {workflow_name}"),
                            error_text(error), reported_check_errors);
        }
    }
    enqueue(std::move(due_jobs), pass_work);
}

void AutomationService::Shared::enqueue(std::vector<std::pair<Workflow, WorkflowPlacement>> due_jobs,
                                        const std::shared_ptr<PassWork> &pass_work) {
    std::vector<QString> new_lanes;
    {
        std::lock_guard lock(lanes_mutex);
        for (auto &[listed, placement] : due_jobs) {
            // Queued already, or running: a pass after its end looks at it again.
            if (listed.id && (queued.count(*listed.id) || is_running(*listed.id))) continue;
            if (listed.id) queued.insert(*listed.id);
            auto lane = lanes.find(placement.lane);
            if (lane == lanes.end()) {
                lane = lanes.emplace(placement.lane, Lane()).first;
                new_lanes.push_back(placement.lane);
                // Counted before the lane can take the job, so its end cannot be told too early.
                work_begins();
            }
            lane->second.jobs.push_back(Job{std::move(listed), std::move(placement.folders), pass_work});
            if (pass_work) pass_work->add();
        }
    }
    lanes_cv.notify_all();
    for (const QString &key : new_lanes)
        std::thread([shared = shared_from_this(), key] { shared->lane(key); }).detach();
}

// A lane's thread: takes its jobs one after another, the first whose folders may be used, and
// waits while none may; ends when none is left. A stop drops the jobs not yet taken.
void AutomationService::Shared::lane(const QString &key) {
    name_thread(QStringLiteral("envelorix-lane"), "envelorix-lane");
    for (;;) {
        std::optional<Job> job;
        std::vector<Job> dropped;
        {
            std::unique_lock lock(lanes_mutex);
            Lane &lane = lanes[key];
            lane.running = false;
            for (;;) {
                if (stopping()) {
                    for (Job &item : lane.jobs) {
                        if (item.listed.id) queued.erase(*item.listed.id);
                        dropped.push_back(std::move(item));
                    }
                    lane.jobs.clear();
                }
                if (lane.jobs.empty()) break;
                {
                    std::lock_guard claims_lock(claims_mutex);
                    for (auto item = lane.jobs.begin(); item != lane.jobs.end(); ++item) {
                        if (folders_wait(item->listed, item->folders, key, true, nullptr)) continue;
                        job = std::move(*item);
                        lane.jobs.erase(item);
                        break;
                    }
                }
                if (job) break;
                lane.waiting = true;
                lanes_cv.wait(lock);
                lane.waiting = false;
            }
            if (job) {
                lane.taken = *job;
                lane.running = true;
            } else {
                lanes.erase(key);
            }
        }
        for (const Job &item : dropped)
            if (item.pass) item.pass->done();
        if (!job) break;
        const bool ended = run_job(*job, key);
        {
            std::lock_guard lock(lanes_mutex);
            Lane &lane = lanes[key];
            // Its run is over: the jobs left in it may go first again, also one a new pass adds.
            lane.taken.reset();
            lane.running = false;
            if (ended && job->listed.id) queued.erase(*job->listed.id);
            if (!ended) lane.jobs.push_front(*job);
        }
        if (ended && job->pass) job->pass->done();
        lanes_cv.notify_all();  // a job ended or waits again: another may go now
    }
    lanes_cv.notify_all();
    work_ends();
}

// The workflow as stored now: a Run now may have run it since the pass, and a run must start
// from the stored run memory, or it would mail the same again. Its folders are those of that
// record too: it may have been edited while it waited.
bool AutomationService::Shared::run_job(Job &job, const QString &lane) {
    const std::optional<qint64> claimed = claim(job.listed);
    if (!claimed) return true;  // running: a later pass looks again
    std::optional<std::pair<QString, QString>> finished;  // status, summary
    bool waits = false;
    QString name = job.listed.name;
    try {
        std::optional<Workflow> stored = job.listed.id ? storage->get_workflow(*job.listed.id) : job.listed;
        if (stored) {
            name = stored->name;
            std::vector<WorkedFolder> folders = WorkflowPlacer(*storage).place(*stored).folders;
            if (!take_folders(*claimed, job.listed, folders, lane)) {
                job.folders = std::move(folders);
                waits = true;
            } else {
                note_last_run_ahead(*stored);
                workflow_service->send_kept_reports(*stored);
                // A workflow disabled while it waited in its lane does not run.
                if (stored->enabled && !stopping() && should_run(*stored)) {
                    finished = run_guarded(std::move(*stored), false,
                                           QStringLiteral("Automatic run failed for {workflow_name}"));
                    std::lock_guard lock(memory_mutex);
                    last_run_cache[job.listed.id.value_or(0)] = now().toSecsSinceEpoch();
                }
            }
        }
        std::lock_guard lock(memory_mutex);
        reported_job_errors.erase(job.listed.id.value_or(0));
    } catch (const std::exception &error) {
        log_check_error(job.listed, QStringLiteral("Automation could not check workflow {workflow_name}"),
                        error_text(error), reported_job_errors);
    }
    release(*claimed);
    if (finished)
        signal([&](AutomationService *service) {
            Q_EMIT service->workflow_finished(name, finished->first, finished->second);
        });
    return !waits;
}

void AutomationService::Shared::loop(const std::shared_ptr<LoopState> &state) {
    name_thread(QStringLiteral("envelorix-automation"), "envelorix-autom");
    try {
        workflow_service->settle_cut_runs();
        workflow_service->settle_cut_failure_reports();
    } catch (const std::exception &error) {
        log_error(QStringLiteral("Automation pass failed"), std::nullopt, error_text(error));
    }
    for (;;) {
        while (!stopping()) {
            try {
                pass(nullptr);
            } catch (const std::exception &error) {
                log_error(QStringLiteral("Automation pass failed"), std::nullopt, error_text(error));
            } catch (...) {
                log_error(QStringLiteral("Automation pass failed"), std::nullopt, QStringLiteral("Unknown error"));
            }
            std::unique_lock lock(stop_mutex);
            stop_cv.wait_for(lock, std::chrono::seconds(SCHEDULE_POLL_SECONDS), [this] { return stop_flag; });
        }
        {
            // The thread lives until its lanes have ended their runs.
            std::unique_lock lock(lanes_mutex);
            lanes_cv.wait(lock, [this] { return lanes.empty(); });
        }
        std::lock_guard lock(stop_mutex);
        if (resume_requested) {
            resume_requested = false;
            stop_flag = false;
            workflow_service->clear_stop_request();
            continue;
        }
        std::lock_guard state_lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
        break;
    }
    work_ends();
}

// --- The service ------------------------------------------------------------------------------------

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
    std::shared_ptr<Shared::LoopState> state;
    {
        std::lock_guard lock(_shared->stop_mutex);
        state = _shared->loop_state;
    }
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return !state->ended;
}

bool AutomationService::runs_in_flight() const { return !_shared->idle(); }

void AutomationService::start() {
    auto state = std::make_shared<Shared::LoopState>();
    {
        std::lock_guard lock(_shared->stop_mutex);
        if (const std::shared_ptr<Shared::LoopState> &alive = _shared->loop_state) {
            std::lock_guard state_lock(alive->mutex);
            if (!alive->ended) {
                // A stopped loop that still waits for its last runs goes on after them.
                if (_shared->stop_flag) _shared->resume_requested = true;
                return;
            }
        }
        _shared->stop_flag = false;
        _shared->loop_state = state;
    }
    _shared->workflow_service->clear_stop_request();
    _shared->work_begins();
    std::thread([shared = _shared, state] { shared->loop(state); }).detach();
}

void AutomationService::stop_for_quit(int wait_ms) {
    _shared->workflow_service->request_quit();
    stop(wait_ms);
}

void AutomationService::stop(int wait_ms) {
    std::shared_ptr<Shared::LoopState> state;
    {
        std::lock_guard lock(_shared->stop_mutex);
        _shared->stop_flag = true;
        _shared->resume_requested = false;
        state = _shared->loop_state;
    }
    _shared->stop_cv.notify_all();
    _shared->wake_lanes();  // lanes waiting for a folder drop their jobs
    _shared->workflow_service->request_stop();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->ended_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&state] { return state->ended; });
}

bool AutomationService::wait_until_idle(int timeout_ms) {
    std::unique_lock lock(_shared->work_mutex);
    return _shared->work_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _shared->work == 0; });
}

bool AutomationService::is_running(qint64 workflow_id) const { return _shared->is_running(workflow_id); }

namespace {
// Uses only the shared state, so the service may go away during the run.
void run_now_on(const std::shared_ptr<AutomationService::Shared> &shared, const Workflow &workflow) {
    shared->work_begins();
    const auto refuse = [&](const QString &busy_with) {
        const QString message =
            busy_with.isEmpty()
                ? shared->workflow_service->_format_translation(QStringLiteral("workflow.run_now_already_running"),
                                                                QStringLiteral("{workflow_name} is already running."),
                                                                {{QStringLiteral("workflow_name"), workflow.name}})
                : shared->workflow_service->_format_translation(
                      QStringLiteral("workflow.run_now_folder_busy"),
                      QStringLiteral("{workflow_name} was not started: it shares a folder with {other_name}, which "
                                     "is running."),
                      {{QStringLiteral("workflow_name"), workflow.name}, {QStringLiteral("other_name"), busy_with}});
        shared->signal([&](AutomationService *service) { Q_EMIT service->workflow_run_refused(workflow.name, message); });
        shared->work_ends();
    };
    const std::optional<qint64> claimed = shared->claim(workflow);
    if (!claimed) return refuse(QString());
    // The caller read the workflow before the click reached here; an automatic run of it may
    // have stored newer run memory since, which this run must not repeat or overwrite. Its
    // claim keeps any other run of it from storing more meanwhile, and the folders claimed
    // are those of the record that runs.
    std::optional<Workflow> stored;
    std::vector<WorkedFolder> folders;
    try {
        if (workflow.id) stored = shared->storage->get_workflow(*workflow.id);
        folders = WorkflowPlacer(*shared->storage).place(stored ? *stored : workflow).folders;
    } catch (const std::exception &error) {
        // Without all of its folders the run could work beside another on one: it does not start.
        shared->release(*claimed);
        shared->log_error(english_format(QStringLiteral("Run now failed for {workflow_name}"),
                                         {{QStringLiteral("workflow_name"), workflow.name}}),
                          workflow.id, error_text(error));
        shared->signal([&](AutomationService *service) {
            Q_EMIT service->workflow_finished(workflow.name, QStringLiteral("error"), QString());
        });
        shared->work_ends();
        return;
    }
    QString busy_with;
    if (!shared->take_folders(*claimed, stored ? *stored : workflow, folders, std::nullopt, &busy_with)) {
        shared->release(*claimed);
        return refuse(busy_with);
    }
    const QString name = stored ? stored->name : workflow.name;
    const auto [status, summary] = shared->run_guarded(stored ? std::move(*stored) : workflow, true,
                                                       QStringLiteral("Run now failed for {workflow_name}"));
    shared->release(*claimed);
    shared->signal([&](AutomationService *service) { Q_EMIT service->workflow_finished(name, status, summary); });
    shared->work_ends();
}
}  // namespace

void AutomationService::run_now(const Workflow &workflow) { run_now_on(_shared, workflow); }

void AutomationService::start_run_now(const Workflow &workflow) {
    std::thread([shared = _shared, workflow] { run_now_on(shared, workflow); }).detach();
}

bool AutomationService::_should_run(const Workflow &workflow) const { return _shared->should_run(workflow); }

void AutomationService::_run_pass() {
    auto work = std::make_shared<PassWork>();
    _shared->pass(work);
    work->wait();
}

QStringList AutomationService::_jobs_waiting_for_folders() const {
    QStringList names;
    std::lock_guard lock(_shared->lanes_mutex);
    for (const auto &[key, lane] : _shared->lanes)
        if (lane.waiting)
            for (const Shared::Job &job : lane.jobs) names << job.listed.name;
    return names;
}

}  // namespace envelorix
