#pragma once

// Removing history: the retention purge, a workflow's history, all of it.

#include "envelorix/core/constants.h"

#include <QtGlobal>
#include <memory>

namespace envelorix {

namespace store_detail {
class ConnectionPool;
}

// Obtained from Storage::retention().
class HistoryRetention {
public:
    explicit HistoryRetention(std::shared_ptr<store_detail::ConnectionPool> connections);

    // Deletes history older than the retention; empty or malformed stamps are never purged.
    // Works in short transactions, so a save waits at most one of them.
    void purge_old_logs(int retention_days = LOG_RETENTION_DAYS) const;
    void delete_workflow_history(qint64 workflow_id) const;
    // Every run, event and incident; the workflows read as never run.
    void delete_history() const;

private:
    std::shared_ptr<store_detail::ConnectionPool> _connections;
};

}  // namespace envelorix
