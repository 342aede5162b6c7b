#include "envelorix/store/storage_history_totals.h"

#include "envelorix/store/storage_rows.h"

#include <algorithm>
#include <limits>

namespace envelorix {

using namespace store_detail;

HistoryTotals::HistoryTotals(std::shared_ptr<ConnectionPool> connections, std::shared_ptr<RunTotalsCache> cache)
    : _connections(std::move(connections)), _cache(std::move(cache)) {}

namespace {

// One statistics count of a run's `s` (its statistics when they are a JSON object, else NULL).
QString stat_count_sql(const char *key) {
    const QString path = QStringLiteral("'$.%1'").arg(QLatin1String(key));
    const QString text = QStringLiteral("trim(json_extract(s, %1), ' ' || char(9, 10, 11, 12, 13))").arg(path);
    return QStringLiteral(
               "CASE json_type(s, %1)"
               " WHEN 'integer' THEN json_extract(s, %1)"
               " WHEN 'real' THEN CAST(json_extract(s, %1) AS INTEGER)"
               " WHEN 'true' THEN 1"
               " WHEN 'text' THEN CASE"
               "  WHEN %2 GLOB '[0-9]*' AND %2 NOT GLOB '*[^0-9]*' THEN CAST(%2 AS INTEGER)"
               "  WHEN %2 GLOB '[+-][0-9]*' AND substr(%2, 2) NOT GLOB '*[^0-9]*' THEN CAST(%2 AS INTEGER)"
               "  ELSE 0 END"
               " ELSE 0 END")
        .arg(path, text);
}

// Mails a run sent: replies and forwards count as sent mail.
QString sent_mail_count_sql() { return QStringLiteral("(%1) + (%2)").arg(stat_count_sql("sent"), stat_count_sql("replied")); }

// The totals of one workflow's runs newer than `after_id`, and the newest id among them.
std::pair<WorkflowRunTotals, qint64> sum_runs_after(SQLite::Database &db, qint64 workflow_id, qint64 after_id) {
    static const QString sql =
        QStringLiteral("SELECT COUNT(*), COALESCE(SUM(%1), 0), COALESCE(SUM(%2), 0), COALESCE(SUM(%3), 0),"
                       " COALESCE(SUM(%4), 0), COALESCE(SUM(lower(status) = 'success'), 0),"
                       " COALESCE(SUM(lower(status) = 'warning'), 0), COALESCE(SUM(lower(status) = 'error'), 0),"
                       " COALESCE(MAX(id), 0)"
                       " FROM (SELECT id, status, CASE WHEN json_valid(stats_json) AND json_type(stats_json) = 'object'"
                       " THEN stats_json END AS s FROM workflow_runs WHERE workflow_id = ? AND id > ?)")
            .arg(sent_mail_count_sql(), stat_count_sql("skipped"), stat_count_sql("already_processed"),
                 stat_count_sql("deferred"));
    SQLite::Statement statement = prepare(db, sql, {workflow_id, after_id});
    statement.executeStep();
    const auto number = [&](int column) { return qint64(statement.getColumn(column).getInt64()); };
    WorkflowRunTotals totals;
    totals.runs = number(0);
    totals.sent = number(1);
    totals.skipped = number(2);
    totals.already_processed = number(3);
    totals.deferred = number(4);
    totals.success_runs = number(5);
    totals.warning_runs = number(6);
    totals.error_runs = number(7);
    return {totals, number(8)};
}

qint64 count_runs(SQLite::Database &db, qint64 workflow_id, const char *id_condition, qint64 id) {
    SQLite::Statement statement = prepare(
        db, QStringLiteral("SELECT COUNT(*) FROM workflow_runs WHERE workflow_id = ? AND id %1 ?").arg(QLatin1String(id_condition)),
        {workflow_id, id});
    statement.executeStep();
    return statement.getColumn(0).getInt64();
}

void add_totals(WorkflowRunTotals &sum, const WorkflowRunTotals &more) {
    sum.runs += more.runs;
    sum.sent += more.sent;
    sum.skipped += more.skipped;
    sum.already_processed += more.already_processed;
    sum.deferred += more.deferred;
    sum.success_runs += more.success_runs;
    sum.warning_runs += more.warning_runs;
    sum.error_runs += more.error_runs;
}

// Runs of the workflow newer than the totals cover, counted; a deletion among the covered ones
// drops the entry (then everything is new).
qint64 runs_to_sum(SQLite::Database &db, qint64 workflow_id, std::optional<RunTotalsCache::Entry> &cached) {
    if (cached && count_runs(db, workflow_id, "<=", cached->through_id) != cached->totals.runs) cached.reset();
    return count_runs(db, workflow_id, ">", cached ? cached->through_id : 0);
}

}  // namespace

std::optional<WorkflowRunTotals> HistoryTotals::workflow_run_totals_within(qint64 workflow_id, qint64 most_runs) const {
    return guarded([&]() -> std::optional<WorkflowRunTotals> {
        std::optional<RunTotalsCache::Entry> cached;
        {
            std::lock_guard lock(_cache->mutex);
            if (auto it = _cache->by_workflow.find(workflow_id); it != _cache->by_workflow.end())
                cached = it->second;
        }
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        // One read transaction, so that the counts and the sums see the same runs.
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        if (runs_to_sum(db, workflow_id, cached) > most_runs) return std::nullopt;
        RunTotalsCache::Entry entry = cached.value_or(RunTotalsCache::Entry{});
        const auto [added, newest_id] = sum_runs_after(db, workflow_id, entry.through_id);
        add_totals(entry.totals, added);
        entry.through_id = std::max(entry.through_id, newest_id);
        entry.totals.newest_run_id = entry.through_id;
        snapshot.commit();
        std::lock_guard lock(_cache->mutex);
        _cache->by_workflow[workflow_id] = entry;
        return entry.totals;
    });
}

WorkflowRunTotals HistoryTotals::workflow_run_totals(qint64 workflow_id) const {
    return *workflow_run_totals_within(workflow_id, std::numeric_limits<qint64>::max());
}

RecentHistoryTotals HistoryTotals::recent_history_totals(int window) const {
    static const QString sql =
        QStringLiteral("SELECT (SELECT COUNT(*) FROM workflow_runs),"
                       " (SELECT COALESCE(SUM(%1), 0) FROM (SELECT CASE WHEN json_valid(stats_json) AND"
                       " json_type(stats_json) = 'object' THEN stats_json END AS s FROM workflow_runs"
                       " ORDER BY id DESC LIMIT ?1)),"
                       " (SELECT COUNT(*) FROM (SELECT resolved_at FROM error_incidents ORDER BY CASE WHEN"
                       " resolved_at = '' THEN last_seen_at ELSE resolved_at END DESC, id DESC LIMIT ?1)"
                       " WHERE trim(resolved_at, ' ' || char(9, 10, 11, 12, 13)) = ''),"
                       " (SELECT COUNT(*) FROM (SELECT status, event_type FROM events ORDER BY id DESC LIMIT ?1)"
                       " WHERE status = 'error' AND event_type <> 'workflow')")
            .arg(sent_mail_count_sql());
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Statement statement = prepare(lease.db(), sql, {qint64(window)});
        statement.executeStep();
        RecentHistoryTotals totals;
        totals.runs_total = statement.getColumn(0).getInt64();
        totals.mails_sent = statement.getColumn(1).getInt64();
        totals.errors = statement.getColumn(2).getInt64() + statement.getColumn(3).getInt64();
        return totals;
    });
}

}  // namespace envelorix
