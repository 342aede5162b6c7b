#pragma once

// Sums over the stored runs for the workflow detail and the dashboard, counted by the
// database rather than loaded.

#include <QtGlobal>
#include <memory>
#include <optional>

namespace envelorix {

namespace store_detail {
class ConnectionPool;
struct RunTotalsCache;
}  // namespace store_detail

// What the workflow detail sums over all stored runs of one workflow: the run count, the
// statistics counts and the runs per status.
struct WorkflowRunTotals {
    qint64 runs = 0;
    qint64 sent = 0;
    qint64 skipped = 0;
    qint64 already_processed = 0;
    qint64 deferred = 0;
    qint64 success_runs = 0;
    qint64 warning_runs = 0;
    qint64 error_runs = 0;
    qint64 newest_run_id = 0;  // the newest run summed; 0 without runs
};

struct RecentHistoryTotals {
    qint64 runs_total = 0;
    qint64 mails_sent = 0;
    qint64 errors = 0;
};

// Obtained from Storage::history_totals().
class HistoryTotals {
public:
    HistoryTotals(std::shared_ptr<store_detail::ConnectionPool> connections,
                  std::shared_ptr<store_detail::RunTotalsCache> cache);

    // A count in the statistics reads as the detail reads it: a whole number as itself, a
    // fraction cut to its whole part, true as 1, a text of decimal digits (sign and ASCII
    // blanks around allowed) as its number, anything else, or statistics that are no JSON
    // object, as 0. The status is compared in lower case.
    // Runs are only ever added or deleted, never changed: the totals are kept per workflow with
    // the newest run they cover, so a later call sums only the runs added since (and counts
    // the covered ones again, which finds a deletion and then sums everything anew).
    WorkflowRunTotals workflow_run_totals(qint64 workflow_id) const;
    // The same when it takes summing at most `most_runs` runs, else nothing (the caller may
    // then ask the first form on a thread that can wait). With 0: the totals kept, when no
    // run was added or deleted since; a run's statistics are then not read at all.
    std::optional<WorkflowRunTotals> workflow_run_totals_within(qint64 workflow_id, qint64 most_runs) const;
    // The dashboard's history counters: every stored run; the `sent` counts (read as above)
    // of the newest `window` runs; among the newest `window` incidents those not resolved, and
    // among the newest `window` events the errors of any type but "workflow". Newest in the
    // orders of the store's lists.
    RecentHistoryTotals recent_history_totals(int window) const;

private:
    std::shared_ptr<store_detail::ConnectionPool> _connections;
    std::shared_ptr<store_detail::RunTotalsCache> _cache;
};

}  // namespace envelorix
