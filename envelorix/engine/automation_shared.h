#pragma once

// What the automation's threads share (the service's own object, its loop, its lanes and the
// Run-now threads). Internal to automation_service.cpp and automation_checks.cpp.

#include "envelorix/engine/automation_lanes.h"
#include "envelorix/engine/automation_service.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace envelorix {

// Told when the work that one pass handed to the lanes has ended (see _run_pass).
struct PassWork {
    std::mutex mutex;
    std::condition_variable done_cv;
    int outstanding = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++outstanding;
    }
    void done() {
        {
            std::lock_guard lock(mutex);
            --outstanding;
        }
        done_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        done_cv.wait(lock, [this] { return outstanding == 0; });
    }
};

struct AutomationService::Shared : std::enable_shared_from_this<AutomationService::Shared> {
    struct LoopState {
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
    };
    // A workflow a pass handed to its lane, with the folders it was last placed on.
    struct Job {
        Workflow listed;
        std::vector<WorkedFolder> folders;
        std::shared_ptr<PassWork> pass;
    };
    // A lane's jobs not yet taken, and the one it has taken until that one runs or waits again.
    struct Lane {
        std::deque<Job> jobs;
        std::optional<Job> taken;
        bool running = false;  // busy with a job: its other jobs cannot go now
        bool waiting = false;  // none of its jobs may use its folders now
    };
    // A run in progress: its workflow and the folders it works on.
    struct Claim {
        OptionalId workflow_id;
        QString name;
        std::vector<WorkedFolder> folders;
    };

    std::shared_ptr<Storage> storage;
    std::shared_ptr<WorkflowService> workflow_service;
    RetentionDaysProvider retention_days_provider;
    Clock clock;

    std::recursive_mutex owner_mutex;
    AutomationService *owner = nullptr;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_flag = false;
    std::shared_ptr<LoopState> loop_state;
    // A start while the stopped loop still waits for its lanes: the loop goes on after them.
    bool resume_requested = false;

    // The lanes that have a thread, each with the jobs it has yet to take; the workflows in them.
    // Taken before claims_mutex where both are held.
    mutable std::mutex lanes_mutex;
    std::condition_variable lanes_cv;  // a lane ended, a folder came free, or a stop
    std::map<QString, Lane> lanes;
    std::set<qint64> queued;

    // The claims of the runs in progress, by a number of their own; the turn each workflow's
    // last run took its folders, counted up from 1 in this process.
    mutable std::mutex claims_mutex;
    std::map<qint64, Claim> claims;
    qint64 next_claim = 1;
    std::map<qint64, qint64> turns;
    qint64 next_turn = 1;

    // The loop, the lanes and the Run-now runs alive; the one that ends the last tells of it.
    mutable std::mutex work_mutex;
    std::condition_variable work_cv;
    int work = 0;

    // One pass at a time, the loop's or a test's.
    std::mutex pass_mutex;
    // Read and written by passes and lanes.
    mutable std::mutex memory_mutex;
    std::map<qint64, qint64> last_run_cache;
    std::map<qint64, QString> reported_check_errors;  // of the passes' checks
    std::map<qint64, QString> reported_job_errors;    // of the lanes' jobs around a run
    QString reported_pass_error;

    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTime(); }

    bool stopping() {
        std::lock_guard lock(stop_mutex);
        return stop_flag;
    }

    template <typename Emit>
    void signal(Emit emit_on) {
        std::lock_guard lock(owner_mutex);
        if (owner) emit_on(owner);
    }

    void work_begins();
    void work_ends();
    bool idle() const;

    // Claims the workflow alone for a run, so that its stored run memory can be read; nothing
    // while a run of it is in progress.
    std::optional<qint64> claim(const Workflow &workflow);
    // Adds the folders of the record about to run to its claim; false, and `busy_with` naming
    // the run that holds one of them, while another run has one or (an automatic run taken by
    // `lane`, ranked by `workflow` as listed) a workflow that goes first waits for one.
    bool take_folders(qint64 claim_id, const Workflow &workflow, const std::vector<WorkedFolder> &folders,
                      const std::optional<QString> &lane, QString *busy_with = nullptr);
    void release(qint64 claim_id);
    bool is_running(qint64 workflow_id) const;
    // Whether a run of the workflow (of `lane`, when automatic) on these folders must wait;
    // lanes_mutex and claims_mutex held. An automatic run is ranked by the workflow as listed.
    bool folders_wait(const Workflow &workflow, const std::vector<WorkedFolder> &folders, const QString &lane,
                      bool automatic, QString *busy_with) const;
    // Tells the lanes that jobs may go now.
    void wake_lanes();

    // Events about the automation itself; a store that cannot take them is left to the log.
    void log_error(const QString &message, OptionalId workflow_id, const QString &details,
                   const QString &status = QStringLiteral("error"));
    // The same, once while the same failure of the same workflow repeats (as `reported` tells).
    void log_check_error(const Workflow &workflow, const QString &message, const QString &details,
                         std::map<qint64, QString> &reported);

    // --- Decisions (automation_checks.cpp) ----------------------------------------------------
    bool should_run(const Workflow &workflow) const;
    // When the automation last finished running the workflow in this process (seconds since
    // the epoch), 0 before that.
    qint64 last_finish(const Workflow &workflow) const;
    // The stored last run ahead of the clock that has no note yet (see note_last_run_ahead).
    bool last_run_wants_note(const Workflow &workflow) const;
    // Writes the note of a last run clearly ahead of the clock into the run memory (once per
    // stored value, with a warning), or drops a note that no longer applies. The workflow holds
    // its run memory and is claimed.
    void note_last_run_ahead(Workflow &workflow);
    bool has_kept_reports(const Workflow &workflow) const;

    // --- Passes and lanes ---------------------------------------------------------------------
    void pass(const std::shared_ptr<PassWork> &pass_work);
    void enqueue(std::vector<std::pair<Workflow, WorkflowPlacement>> due_jobs, const std::shared_ptr<PassWork> &pass_work);
    void lane(const QString &key);
    // False when the job waits for its folders again (its folders then those it runs on now).
    bool run_job(Job &job, const QString &lane);
    // The run's status and summary. The workflow is handed over: its run memory may be large.
    std::pair<QString, QString> run_guarded(Workflow workflow, bool manual, const QString &failure_message);
    void loop(const std::shared_ptr<LoopState> &state);
};

}  // namespace envelorix
