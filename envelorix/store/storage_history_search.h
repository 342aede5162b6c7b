#pragma once

// The history's filters and pages, answered by the database along the time indexes.

#include "envelorix/core/models.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace envelorix {

namespace store_detail {
class ConnectionPool;
}

// What the history's filters ask of the stored rows, in the store's terms. A stamp matches
// when it is empty or its first ten characters (the day) are `on_day`, or at least
// `from_day`; the status compared in lower case. Runs and incidents of a profile are those of
// `profile_workflows`; its events those of its SMTP account or of `profile_imap_workflows`.
struct HistoryQuery {
    QString on_day;
    QString from_day;
    QStringList statuses;  // lower case; empty: any
    OptionalId workflow_id;
    bool by_profile = false;
    std::vector<qint64> profile_workflows;
    OptionalId profile_smtp_account_id;
    std::vector<qint64> profile_imap_workflows;
};

// A place in the history's order: time stamp descending (an empty stamp last), at equal stamps
// incidents, then runs, then events, each kind by id descending. A page starts after it.
enum class HistoryKind { incident = 0, run = 1, event = 2 };
struct HistoryCursor {
    QString stamp;
    HistoryKind kind = HistoryKind::incident;
    qint64 id = 0;
    bool operator==(const HistoryCursor &) const = default;
};

// One page of matches in that order, each kind newest first; `next` is where the following
// page starts, none when this page holds the last match. Runs come without the delivery list
// of their statistics (as Storage::list_workflow_run_summaries gives them).
struct HistoryPage {
    std::vector<ErrorIncident> incidents;
    std::vector<WorkflowRun> runs;
    std::vector<EventRecord> events;
    std::optional<HistoryCursor> next;
};

// How many entries match, and how many of them lie before a page's start.
struct HistoryCount {
    qint64 total = 0;
    qint64 before = 0;
};

// Obtained from Storage::history_search().
class HistorySearch {
public:
    explicit HistorySearch(std::shared_ptr<store_detail::ConnectionPool> connections);

    // The newest `limit` rows of a kind that match, in the orders of the store's lists.
    std::vector<WorkflowRun> find_workflow_runs(const HistoryQuery &query, int limit) const;
    std::vector<EventRecord> find_events(const HistoryQuery &query, int limit) const;
    std::vector<ErrorIncident> find_error_incidents(const HistoryQuery &query, int limit) const;
    // The first `limit` matches after `after` (from the newest without it). Each kind is read
    // along its time index from the cursor on, so a page costs the same however deep it lies.
    HistoryPage find_history_page(const HistoryQuery &query, const std::optional<HistoryCursor> &after,
                                  int limit) const;
    // Counts every match: it reads all rows that the filters leave, so callers on the
    // window thread ask it on a thread of their own.
    HistoryCount count_history(const HistoryQuery &query, const std::optional<HistoryCursor> &start) const;

private:
    std::shared_ptr<store_detail::ConnectionPool> _connections;
};

}  // namespace envelorix
