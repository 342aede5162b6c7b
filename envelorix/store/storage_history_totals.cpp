/*
 * Sums the stored runs' statistics inside the database, per workflow and for the dashboard, and
 * sets up the table of kept counts those sums read through RUNS_WITH_COUNTS_SQL, so
 * keep_run_counts must have run on the database first. Per-workflow totals are kept in the shared
 * RunTotalsCache with the newest run id they cover. Each later call counts the covered runs again
 * and sums only the runs added since. The cache's mutex guards only the copy in and out, never the
 * database work.
 */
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
    // For key "sent" this gives the JSON path '$.sent', used in every json_type and json_extract
    // below.
    const QString path = QStringLiteral("'$.%1'").arg(QLatin1String(key));
    // Strips space, tab, LF, VT, FF and CR around a text value before its digits are checked.
    const QString text = QStringLiteral("trim(json_extract(s, %1), ' ' || char(9, 10, 11, 12, 13))").arg(path);
    // A missing key, NULL `s`, false, null, arrays and objects all fall to ELSE 0; a real is cut
    // by CAST, so 2.7 gives 2 and -2.7 gives -2.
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

// A run's kept counts when they are a JSON object, else NULL; over RUNS_WITH_COUNTS_SQL.
QString counts_object_sql() {
    const QString counts = run_counts_sql(RUN_COUNTS_COLUMN);
    // Text that is not a JSON object becomes NULL, which stat_count_sql turns into 0 for every
    // key.
    return QStringLiteral("CASE WHEN json_valid(%1) AND json_type(%1) = 'object' THEN %1 END").arg(counts);
}

// Mails a run sent: replies and forwards count as sent mail.
QString sent_mail_count_sql() { return QStringLiteral("(%1) + (%2)").arg(stat_count_sql("sent"), stat_count_sql("replied")); }

// The totals of one workflow's runs newer than `after_id`, and the newest id among them.
std::pair<WorkflowRunTotals, qint64> sum_runs_after(SQLite::Database &db, qint64 workflow_id, qint64 after_id) {
    // Built once per process; the status sums add up 1 or 0 per run, and every COALESCE makes an
    // empty range read as zeros.
    static const QString sql =
        QStringLiteral("SELECT COUNT(*), COALESCE(SUM(%1), 0), COALESCE(SUM(%2), 0), COALESCE(SUM(%3), 0),"
                       " COALESCE(SUM(%4), 0), COALESCE(SUM(lower(status) = 'success'), 0),"
                       " COALESCE(SUM(lower(status) = 'warning'), 0), COALESCE(SUM(lower(status) = 'error'), 0),"
                       " COALESCE(MAX(id), 0)"
                       " FROM (SELECT id, status, %5 AS s FROM %6 WHERE workflow_id = ? AND id > ?)")
            .arg(sent_mail_count_sql(), stat_count_sql("skipped"), stat_count_sql("already_processed"),
                 stat_count_sql("deferred"), counts_object_sql(), RUNS_WITH_COUNTS_SQL);
    SQLite::Statement statement = prepare(db, sql, {workflow_id, after_id});
    // An aggregate without GROUP BY yields one row even when no run matches, so the step's result
    // is not checked.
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

// `id_condition` is pasted into the SQL text; the callers here pass only "<=" or ">".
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
    // Example: a cache entry covering through id 40 with 10 runs, where the table now holds 9 runs
    // up to id 40, differs, so the entry is dropped and the count below starts from id 0.
    if (cached && count_runs(db, workflow_id, "<=", cached->through_id) != cached->totals.runs) cached.reset();
    return count_runs(db, workflow_id, ">", cached ? cached->through_id : 0);
}

}  // namespace

void store_detail::keep_run_counts(SQLite::Database &db) {
    // Creating the table, its triggers and the first fill in one write transaction lets no run be
    // written between them unkept.
    auto transaction = write_transaction(db);
    // Checked before the CREATE, because afterwards the table always exists and the fill would
    // never run.
    const bool filled = db.tableExists(TABLE_RUN_COUNTS.toStdString());
    execute(db, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (run_id INTEGER PRIMARY KEY, counts_json TEXT NOT NULL)")
                    .arg(TABLE_RUN_COUNTS));
    const QString keep = QStringLiteral("INSERT OR REPLACE INTO %1 (run_id, counts_json) VALUES (new.id, %2);")
                             .arg(TABLE_RUN_COUNTS, run_counts_of_sql(QStringLiteral("new.stats_json")));
    const QString drop = QStringLiteral("DELETE FROM %1 WHERE run_id = old.id;").arg(TABLE_RUN_COUNTS);
    execute(db, QStringLiteral("CREATE TRIGGER IF NOT EXISTS workflow_run_counts_insert AFTER INSERT ON %1 BEGIN %2 END")
                    .arg(TABLE_WORKFLOW_RUNS, keep));
    // The drop uses old.id, so a run whose id changes loses its old row; INSERT OR REPLACE then
    // writes the new id's row.
    execute(db, QStringLiteral("CREATE TRIGGER IF NOT EXISTS workflow_run_counts_update AFTER UPDATE OF id, stats_json "
                               "ON %1 BEGIN %2 %3 END")
                    .arg(TABLE_WORKFLOW_RUNS, drop, keep));
    execute(db, QStringLiteral("CREATE TRIGGER IF NOT EXISTS workflow_run_counts_delete AFTER DELETE ON %1 BEGIN %2 END")
                    .arg(TABLE_WORKFLOW_RUNS, drop));
    // Every later write keeps the table in step, so the runs stored before it are read once.
    if (!filled)
        execute(db, QStringLiteral("INSERT INTO %1 (run_id, counts_json) SELECT id, %2 FROM %3")
                        .arg(TABLE_RUN_COUNTS, run_counts_of_sql(QStringLiteral("stats_json")), TABLE_WORKFLOW_RUNS));
    transaction.commit();
}

std::optional<WorkflowRunTotals> HistoryTotals::workflow_run_totals_within(qint64 workflow_id, qint64 most_runs) const {
    return guarded([&]() -> std::optional<WorkflowRunTotals> {
        std::optional<RunTotalsCache::Entry> cached;
        {
            // Only the copy happens under the lock; two concurrent calls for one workflow each sum
            // and store their own entry.
            std::lock_guard lock(_cache->mutex);
            if (auto it = _cache->by_workflow.find(workflow_id); it != _cache->by_workflow.end())
                cached = it->second;
        }
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        // One read transaction, so that the counts and the sums see the same runs.
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        // Returning here leaves the cache as it was. With most_runs 0, totals come back only when
        // no run is new and no covered run was deleted.
        if (runs_to_sum(db, workflow_id, cached) > most_runs) return std::nullopt;
        // Without a cache entry through_id is 0, so every run of the workflow is summed.
        RunTotalsCache::Entry entry = cached.value_or(RunTotalsCache::Entry{});
        const auto [added, newest_id] = sum_runs_after(db, workflow_id, entry.through_id);
        add_totals(entry.totals, added);
        // When nothing new was summed, newest_id is 0 and the max keeps the old through_id.
        entry.through_id = std::max(entry.through_id, newest_id);
        entry.totals.newest_run_id = entry.through_id;
        snapshot.commit();
        // The cache is written only after the read transaction committed, so it never holds totals
        // from a failed read.
        std::lock_guard lock(_cache->mutex);
        _cache->by_workflow[workflow_id] = entry;
        return entry.totals;
    });
}

WorkflowRunTotals HistoryTotals::workflow_run_totals(qint64 workflow_id) const {
    // With the largest qint64 as the bound, the count can never exceed it, so the optional is
    // never empty here.
    return *workflow_run_totals_within(workflow_id, std::numeric_limits<qint64>::max());
}

RecentHistoryTotals HistoryTotals::recent_history_totals(int window) const {
    // ?1 is bound once and limits all three windowed subqueries; the run count ignores it. An
    // incident counts as unresolved when resolved_at is blank after trimming, and an event's
    // status must be exactly 'error', without lower-casing.
    static const QString sql =
        QStringLiteral("SELECT (SELECT COUNT(*) FROM workflow_runs),"
                       " (SELECT COALESCE(SUM(%1), 0) FROM (SELECT %2 AS s FROM %3"
                       " ORDER BY workflow_runs.id DESC LIMIT ?1)),"
                       " (SELECT COUNT(*) FROM (SELECT resolved_at FROM error_incidents ORDER BY CASE WHEN"
                       " resolved_at = '' THEN last_seen_at ELSE resolved_at END DESC, id DESC LIMIT ?1)"
                       " WHERE trim(resolved_at, ' ' || char(9, 10, 11, 12, 13)) = ''),"
                       " (SELECT COUNT(*) FROM (SELECT status, event_type FROM events ORDER BY id DESC LIMIT ?1)"
                       " WHERE status = 'error' AND event_type <> 'workflow')")
            .arg(sent_mail_count_sql(), counts_object_sql(), RUNS_WITH_COUNTS_SQL);
    return guarded([&] {
        auto lease = _connections->acquire();
        // A negative `window` becomes a negative LIMIT, which SQLite treats as no limit.
        SQLite::Statement statement = prepare(lease.db(), sql, {qint64(window)});
        statement.executeStep();
        RecentHistoryTotals totals;
        totals.runs_total = statement.getColumn(0).getInt64();
        totals.mails_sent = statement.getColumn(1).getInt64();
        // The dashboard's errors are the unresolved incidents plus the error events, added
        // together.
        totals.errors = statement.getColumn(2).getInt64() + statement.getColumn(3).getInt64();
        return totals;
    });
}

}  // namespace envelorix
