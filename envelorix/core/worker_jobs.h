#pragma once

// Work leaves the window thread one way: a job runs on a worker thread of its own, and what
// it hands back runs on the thread of a context object (the window or a dialog), in order
// with that thread's other events. A context gone by then drops the result, so a late answer
// never reaches a closed dialog. One owner keeps count of the jobs in flight, so the program
// can ask them to end and wait for them when it quits, instead of any caller waiting.
//
// A job is a read or a write. A quit cancels the reads and leaves those that do not end in
// time, but waits for every write however long it takes: a write cut off by the end of the
// process rolls back and loses what the user saved.

#include <QObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace envelorix {

// What a job hands back; runs on the context's thread.
using JobContinuation = std::function<void()>;

class WorkerJobs {
public:
    // Process-wide and never destroyed: a job may outlive every window.
    static WorkerJobs &instance();

    // Called on the context's thread. `work` runs on a new thread and may return an empty
    // continuation; an exception leaving it is caught and the job hands back nothing.
    // `cancel`, when given, asks the work to end early and is called from wait_for_all.
    // Returns the job's id, or 0 when no thread could be started: nothing runs then.
    quint64 start(QObject *context, std::function<JobContinuation()> work, std::function<void()> cancel = {});
    // The same for a job that writes: `what` names it to the user while a quit waits for it.
    // Its cancel, when given, must end it only before it writes anything.
    quint64 start_write(QObject *context, const QString &what, std::function<JobContinuation()> work,
                        std::function<void()> cancel = {});

    int running_count() const;
    bool running(quint64 job) const;
    // Waits for one job; for an owner that must outlive what the job uses. At quit only:
    // anywhere else the answer arrives on the context instead.
    void wait_for(quint64 job);
    // Asks every running job to cancel and waits at most timeout_ms in all for them to end;
    // true when none is left. A job still running afterwards is left to end on its own.
    bool wait_for_all(int timeout_ms);
    // What the writes still running do (their `what`), in the order they started.
    QStringList writes_running() const;
    // Asks every job to cancel (a write only ends early when it has not written yet).
    void cancel_all();
    // At quit: asks every job to cancel, waits for every write to end, then for the reads
    // still running at most QUIT_WAIT_MS more.
    void wait_at_quit();

    // A write the user has asked for (a dialog's Finish) that has not reached its worker yet:
    // it counts as a write running, named `what`, until the hold goes. A close handled in the
    // same turn as the Finish, or during the steps that prepare the save, would let the
    // window go otherwise. Taken and released on the window thread, released only once the
    // write itself has started.
    class WriteHold {
    public:
        WriteHold() = default;
        WriteHold(WriteHold &&other) noexcept : _id(std::exchange(other._id, 0)) {}
        WriteHold &operator=(WriteHold &&other) noexcept {
            if (this != &other) {
                release();
                _id = std::exchange(other._id, 0);
            }
            return *this;
        }
        ~WriteHold() { release(); }
        void release() {
            if (_id) instance()._finished(std::exchange(_id, 0));
        }

    private:
        friend class WorkerJobs;
        explicit WriteHold(quint64 id) : _id(id) {}
        quint64 _id = 0;
    };
    WriteHold hold_write(const QString &what);

    // How long quitting the program waits for the reads still running.
    static constexpr int QUIT_WAIT_MS = 3000;

    // Waits for the jobs when it goes: the program's entry holds one for its whole run.
    struct QuitWait {
        QuitWait() = default;
        QuitWait(const QuitWait &) = delete;
        QuitWait &operator=(const QuitWait &) = delete;
        ~QuitWait() { instance().wait_at_quit(); }
    };

private:
    struct Job {
        std::function<void()> cancel;
        bool write = false;
        QString what;
    };
    WorkerJobs() = default;
    quint64 _start(QObject *context, Job job, std::function<JobContinuation()> work);
    void _finished(quint64 id);
    bool _writes_left() const;  // with _mutex held

    mutable std::mutex _mutex;
    std::condition_variable _ended;
    quint64 _next_id = 0;
    std::map<quint64, Job> _running;  // by id, so in the order they started
};

namespace detail {
// The job of run_job: the work's result handed to `deliver` on the context's thread.
template <typename Work, typename Deliver>
std::function<JobContinuation()> delivering(Work work, Deliver deliver) {
    return [work = std::move(work), deliver = std::move(deliver)]() -> JobContinuation {
        auto result = work();
        // Handed over, not copied: a result can hold a large book.
        return [deliver, result = std::move(result)]() mutable { deliver(std::move(result)); };
    };
}
}  // namespace detail

// Runs `work()` on a worker and `deliver(result)` on the context's thread, unless the context
// is gone by then. `work` must catch what it can fail with and put it in its result.
template <typename Work, typename Deliver>
quint64 run_job(QObject *context, Work work, Deliver deliver, std::function<void()> cancel = {}) {
    return WorkerJobs::instance().start(context, detail::delivering(std::move(work), std::move(deliver)),
                                        std::move(cancel));
}

// run_job for a job that writes (see WorkerJobs::start_write).
template <typename Work, typename Deliver>
quint64 run_write_job(QObject *context, const QString &what, Work work, Deliver deliver,
                      std::function<void()> cancel = {}) {
    return WorkerJobs::instance().start_write(context, what, detail::delivering(std::move(work), std::move(deliver)),
                                              std::move(cancel));
}

}  // namespace envelorix
