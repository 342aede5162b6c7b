#pragma once

// The automation: a thread "envelorix-automation" that every 30 seconds purges old history and
// hands the due workflows to their lanes (see automation_lanes.h), the lanes' threads that run
// them, and Run now for a single workflow.
//
// One workflow never runs twice at once, and workflows that share a folder never run at the
// same time: every run, automatic or Run now, first claims the workflow, then the folders of
// the record it runs. An automatic run whose folder is busy waits in its lane for it.
// Everything the threads use is held by shared ownership, so the service can be destroyed
// while a run is still finishing; such a run ends at its next item (the engine's stop request)
// and its signals are then dropped.

#include "envelorix/core/models.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace envelorix {

class Storage;
class WorkflowService;

// The next due run of a scheduled workflow as the automation counts it: from the stored last
// run, or, for one stored clearly ahead of the clock, from the moment the automation noted it
// (now when it has not yet). The note is read from the workflow when it holds its run memory,
// else from `storage` when given. `now` is a naive local time (schedule_helper.h); nothing when
// the schedule names no time.
std::optional<QDateTime> scheduled_next_run_at(const Workflow &workflow, const QDateTime &now, qint64 grace_seconds,
                                               const Storage *storage = nullptr);

// When the automation runs the workflow next by itself, by the rule its passes decide by: a
// naive local time (schedule_helper.h), now when it is due at the next pass, nothing when it
// never runs by itself (manual, disabled, a schedule without times, settings it cannot read).
// `now` is the automation's local clock; `last_finish`: when it last finished running the
// workflow in this process (seconds since the epoch), none before that.
std::optional<QDateTime> automation_next_run_at(const Workflow &workflow, const QDateTime &now,
                                                std::optional<qint64> last_finish, const Storage *storage = nullptr);

class AutomationService : public QObject {
    Q_OBJECT

public:
    using RetentionDaysProvider = std::function<int()>;
    // Local wall-clock now; tests pass their own.
    using Clock = std::function<QDateTime()>;

    AutomationService(std::shared_ptr<Storage> storage, std::shared_ptr<WorkflowService> workflow_service,
                      RetentionDaysProvider retention_days_provider = {}, Clock clock = {},
                      QObject *parent = nullptr);
    ~AutomationService() override;

    // Starts the thread unless one is alive. A stopped thread that still waits for its last
    // runs goes on after them instead of ending.
    void start();
    // Sets the stop flag, asks the runs in progress to end at their next item and waits at
    // most wait_ms for the thread, which ends after the lanes' runs.
    void stop(int wait_ms = 1500);
    // stop for a quit: a run in progress also stops waiting for any mail server at once,
    // even for the answer to a message it has sent (that item is then left possibly sent).
    void stop_for_quit(int wait_ms);
    bool is_alive() const;
    // True while the thread or a lane lives or a run (automatic or Run now) has not yet ended.
    bool runs_in_flight() const;
    // Waits at most timeout_ms until no run is in flight (see runs_in_flight); true when none is.
    // Does not stop anything itself.
    bool wait_until_idle(int timeout_ms);
    // True while a run of the workflow, automatic or Run now, is in progress.
    bool is_running(qint64 workflow_id) const;

    // Runs the workflow once on the caller's thread. Refused (workflow_run_refused) while the
    // same workflow, or one that shares a folder with it, is running; otherwise always ends
    // with workflow_finished.
    void run_now(const Workflow &workflow);
    // run_now on a new background thread that does not keep the process alive; returns at once.
    void start_run_now(const Workflow &workflow);

    // automation_next_run_at with this automation's clock and its own note of the last finish.
    std::optional<QDateTime> next_run_at(const Workflow &workflow) const;

    bool _should_run(const Workflow &workflow) const;
    // One pass on the caller's thread; returns when the work it handed to the lanes has ended.
    void _run_pass();
    // The workflows a pass handed to their lanes that wait there for a folder to come free.
    QStringList _jobs_waiting_for_folders() const;

    struct Shared;

Q_SIGNALS:
    void workflow_started(const QString &name);
    // `summary`: the run's own summary in the interface language (empty when the run threw).
    void workflow_finished(const QString &name, const QString &status, const QString &summary = QString());
    void workflow_run_refused(const QString &name, const QString &message);
    // No run is in flight any more (the loop and its lanes have ended, and the last run with
    // them); sent after that run's workflow_finished. A receiver checks runs_in_flight(): a new
    // run may have begun.
    void runs_ended();

private:
    std::shared_ptr<Shared> _shared;
};

}  // namespace envelorix
