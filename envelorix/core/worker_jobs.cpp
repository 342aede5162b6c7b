/*
 * Runs each job on a detached thread of its own and keeps the jobs in flight in one map guarded by
 * one mutex. When a job ends, its entry is erased and the condition variable is woken; every wait
 * sleeps on that variable. A job's answer is posted to a relay object created on the calling
 * thread, and it runs there only if the context still exists. A write hold takes an id from the
 * same counter and sits in the same map, so the quit waits treat it as a running write.
 */
#include "envelorix/core/worker_jobs.h"

#include <QMetaObject>
#include <QPointer>
#include <QtDebug>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace envelorix {

WorkerJobs &WorkerJobs::instance() {
    // Never deleted, so a detached thread that ends after the program's entry returns still finds
    // the mutex and map in place.
    static auto *owner = new WorkerJobs;
    return *owner;
}

quint64 WorkerJobs::start(QObject *context, std::function<JobContinuation()> work, std::function<void()> cancel) {
    return _start(context, Job{std::move(cancel), false, QString()}, std::move(work));
}

quint64 WorkerJobs::start_write(QObject *context, const QString &what, std::function<JobContinuation()> work,
                                std::function<void()> cancel) {
    return _start(context, Job{std::move(cancel), true, what}, std::move(work));
}

WorkerJobs::WriteHold WorkerJobs::hold_write(const QString &what) {
    std::lock_guard lock(_mutex);
    // Ids start at 1, so 0 stays free to mean "no job" for start and for an empty WriteHold.
    const quint64 id = ++_next_id;
    _running.emplace(id, Job{{}, true, what});
    return WriteHold(id);
}

quint64 WorkerJobs::_start(QObject *context, Job job, std::function<JobContinuation()> work) {
    // The relay lives on the context's thread until the job's answer has been handled there;
    // the worker posts to it, never to the context, which may be deleted at any moment.
    auto *relay = new QObject;
    const QPointer<QObject> guard(context);
    quint64 id = 0;
    {
        std::lock_guard lock(_mutex);
        id = ++_next_id;
        _running.emplace(id, std::move(job));
    }
    try {
        std::thread([this, id, relay, guard, work = std::move(work)]() mutable {
            JobContinuation next;
            try {
                next = work();
            } catch (const std::exception &error) {
                qWarning("A background job failed: %s", error.what());
            } catch (...) {
                qWarning("A background job failed.");
            }
            work = nullptr;  // what the work holds is released before the job counts as ended
            // The answer is posted before the job leaves the map, so a job counts as running until
            // its continuation is queued.
            QMetaObject::invokeMethod(
                relay,
                [relay, guard, next = std::move(next)] {
                    relay->deleteLater();
                    // The guard is read on the relay's thread, where the context is deleted. A
                    // gone context drops the continuation, but the relay is still deleted.
                    if (guard && next) next();
                },
                Qt::QueuedConnection);
            _finished(id);
        }).detach();
    } catch (const std::system_error &) {
        delete relay;
        _finished(id);
        return 0;
    }
    return id;
}

void WorkerJobs::_finished(quint64 id) {
    {
        std::lock_guard lock(_mutex);
        _running.erase(id);
    }
    // Notifies every waiter, because each one waits on a different condition: one id, an empty
    // map, or no writes.
    _ended.notify_all();
}

int WorkerJobs::running_count() const {
    std::lock_guard lock(_mutex);
    return int(_running.size());
}

bool WorkerJobs::running(quint64 job) const {
    std::lock_guard lock(_mutex);
    return _running.count(job) > 0;
}

void WorkerJobs::wait_for(quint64 job) {
    std::unique_lock lock(_mutex);
    // An id never issued, or one already ended, returns at once.
    _ended.wait(lock, [this, job] { return _running.count(job) == 0; });
}

bool WorkerJobs::wait_for_all(int timeout_ms) {
    cancel_all();
    std::unique_lock lock(_mutex);
    return _ended.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _running.empty(); });
}

void WorkerJobs::cancel_all() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(_mutex);
        for (const auto &[id, job] : _running)
            if (job.cancel) cancels.push_back(job.cancel);
    }
    // The cancels are copied and called with the mutex released. A cancel that calls back into
    // WorkerJobs would otherwise deadlock on the non-recursive mutex.
    for (const auto &cancel : cancels) cancel();
}

bool WorkerJobs::_writes_left() const {
    for (const auto &[id, job] : _running)
        if (job.write) return true;
    return false;
}

QStringList WorkerJobs::writes_running() const {
    QStringList what;
    std::lock_guard lock(_mutex);
    for (const auto &[id, job] : _running)
        if (job.write) what << job.what;
    return what;
}

void WorkerJobs::wait_at_quit() {
    cancel_all();
    {
        std::unique_lock lock(_mutex);
        // No timeout here: every write, including each held one, must leave the map first.
        _ended.wait(lock, [this] { return !_writes_left(); });
    }
    // Cancels again and gives the reads still running at most QUIT_WAIT_MS more.
    wait_for_all(QUIT_WAIT_MS);
}

}  // namespace envelorix
