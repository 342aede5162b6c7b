#pragma once

// Removing history: the retention purge, a workflow's history, all of it.

#include "envelorix/core/constants.h"

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <memory>

namespace envelorix {

namespace store_detail {
class ConnectionPool;
}

// Obtained from Storage::retention(). Every removal works in short transactions, so that a
// save meanwhile waits for one of them at most, never for the whole removal.
class HistoryRetention {
public:
    // Told on the removing thread after each of those transactions has committed, with how long
    // it kept the write lock.
    using BatchObserver = std::function<void(std::chrono::microseconds held)>;

    explicit HistoryRetention(std::shared_ptr<store_detail::ConnectionPool> connections);

    // Deletes history older than the retention; empty or malformed stamps are never purged.
    void purge_old_logs(int retention_days = LOG_RETENTION_DAYS) const;
    // The two below delete the rows there were when they started: what a running workflow
    // adds meanwhile stays.
    void delete_workflow_history(qint64 workflow_id) const;
    // Every run, event and incident; the workflows read as never run.
    void delete_history() const;

    // For tests and benchmarks, set before any removal starts.
    void set_batch_observer(BatchObserver observer) { _observer = std::move(observer); }

private:
    std::shared_ptr<store_detail::ConnectionPool> _connections;
    BatchObserver _observer;
};

}  // namespace envelorix
