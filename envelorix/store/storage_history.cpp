#include "envelorix/store/storage.h"

#include "envelorix/store/storage_rows.h"

#include <QDate>
#include <QElapsedTimer>

#include <algorithm>
#include <iterator>

#include <limits>

namespace envelorix {

using namespace store_detail;

// --- History ---------------------------------------------------------------------------------

std::vector<WorkflowRun> Storage::list_workflow_runs(std::optional<int> limit, OptionalId workflow_id) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        QString sql = QStringLiteral("SELECT * FROM workflow_runs");
        std::vector<SqlValue> values;
        if (workflow_id) {
            sql += QStringLiteral(" WHERE workflow_id = ?");
            values.emplace_back(*workflow_id);
        }
        SQLite::Statement statement = prepare(db, sql + QStringLiteral(" ORDER BY id DESC") + limit_clause(limit), values);
        return read_records<WorkflowRun>(statement);
    });
}

qint64 Storage::count_workflow_runs(OptionalId workflow_id) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement =
            workflow_id ? prepare(db, QStringLiteral("SELECT COUNT(*) FROM workflow_runs WHERE workflow_id = ?"),
                                  {*workflow_id})
                        : prepare(db, QStringLiteral("SELECT COUNT(*) FROM workflow_runs"));
        statement.executeStep();
        return qint64(statement.getColumn(0).getInt64());
    });
}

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

}  // namespace

namespace {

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

std::optional<WorkflowRunTotals> Storage::workflow_run_totals_within(qint64 workflow_id, qint64 most_runs) const {
    return guarded([&]() -> std::optional<WorkflowRunTotals> {
        std::optional<RunTotalsCache::Entry> cached;
        {
            std::lock_guard lock(_totals_cache->mutex);
            if (auto it = _totals_cache->by_workflow.find(workflow_id); it != _totals_cache->by_workflow.end())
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
        snapshot.commit();
        std::lock_guard lock(_totals_cache->mutex);
        _totals_cache->by_workflow[workflow_id] = entry;
        return entry.totals;
    });
}

WorkflowRunTotals Storage::workflow_run_totals(qint64 workflow_id) const {
    return *workflow_run_totals_within(workflow_id, std::numeric_limits<qint64>::max());
}

RecentHistoryTotals Storage::recent_history_totals(int window) const {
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

namespace {

// Commits of the connection without a sync of the write-ahead log of their own, for the
// length of the object. The log is written in order and a sync covers all of it, so the
// next commit that syncs (the run memory after a mail, a configuration change) makes these
// lasting too; until then a power cut may drop them, never a synced commit.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(ConnectionPool::Lease &lease) : _lease(lease) {
        _lease.db().exec("PRAGMA synchronous=NORMAL");
    }
    ~UnsyncedCommits() {
        try {
            _lease.db().exec("PRAGMA synchronous=FULL");
        } catch (...) {
            _lease.discard();  // a connection left without syncs must not serve the run memory
        }
    }
    UnsyncedCommits(const UnsyncedCommits &) = delete;
    UnsyncedCommits &operator=(const UnsyncedCommits &) = delete;

private:
    ConnectionPool::Lease &_lease;
};

qint64 save_history_row(ConnectionPool &connections, const QString &table, OptionalId id, const Fields &fields,
                        bool synced = true) {
    return guarded([&] {
        auto lease = connections.acquire();
        SQLite::Database &db = lease.db();
        std::optional<UnsyncedCommits> unsynced;
        if (!synced) unsynced.emplace(lease);
        auto transaction = write_transaction(db);
        const qint64 row_id = insert_or_update(db, table, id, fields);
        transaction.commit();
        return row_id;
    });
}
}  // namespace

qint64 Storage::add_workflow_run(const WorkflowRun &run) const {
    return save_history_row(*_connections, TABLE_WORKFLOW_RUNS, run.id, fields_of(run));
}

std::vector<EventRecord> Storage::list_events(std::optional<int> limit) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement =
            prepare(db, QStringLiteral("SELECT * FROM events ORDER BY id DESC") + limit_clause(limit));
        return read_records<EventRecord>(statement);
    });
}

// An event is a note about what happened, written after every mail of a run: it takes no
// disk sync of its own (see UnsyncedCommits), which halves the syncs of a run that mails many
// files, while the run memory that keeps a mail from going out twice still syncs every commit.
qint64 Storage::add_event(const EventRecord &event) const {
    return save_history_row(*_connections, TABLE_EVENTS, event.id, fields_of(event), false);
}

namespace {

// Which rows a day filter keeps: the dated ones of its days and the undated ones, or either
// part alone. Each part alone is a range of the time index; both together are not.
enum class DayPart { both, dated, undated };

// The conditions of a history query for rows whose stamp is `stamp`; values appended to `values`.
QStringList history_conditions(const HistoryQuery &query, const QString &stamp, bool event,
                               std::vector<SqlValue> &values, DayPart part = DayPart::both) {
    QStringList conditions;
    const bool by_day = !query.on_day.isEmpty() || !query.from_day.isEmpty();
    // A ten-character day compares with a stamp as with the stamp's first ten characters;
    // every stamp of the day also sorts before the next day.
    if (by_day && part == DayPart::undated) {
        conditions << QStringLiteral("%1 = ''").arg(stamp);
    } else if (!query.on_day.isEmpty()) {
        const QString dated = QStringLiteral("%1 >= ? AND %1 < ? AND substr(%1, 1, 10) = ?").arg(stamp);
        conditions << (part == DayPart::dated ? dated : QStringLiteral("(%1 = '' OR (%2))").arg(stamp, dated));
        const QDate day = QDate::fromString(query.on_day, QStringLiteral("yyyy-MM-dd"));
        values.emplace_back(query.on_day);
        values.emplace_back(day.isValid() ? day.addDays(1).toString(QStringLiteral("yyyy-MM-dd")) : QStringLiteral("~"));
        values.emplace_back(query.on_day);
    } else if (!query.from_day.isEmpty()) {
        conditions << (part == DayPart::dated ? QStringLiteral("%1 >= ?") : QStringLiteral("(%1 = '' OR %1 >= ?)")).arg(stamp);
        values.emplace_back(query.from_day);
    }
    if (!query.statuses.isEmpty()) {
        QStringList marks;
        for (const QString &status : query.statuses) {
            marks << QStringLiteral("?");
            values.emplace_back(status);
        }
        conditions << QStringLiteral("lower(status) IN (%1)").arg(marks.join(u", "));
    }
    if (query.workflow_id) {
        conditions << QStringLiteral("workflow_id = ?");
        values.emplace_back(*query.workflow_id);
    }
    const auto in_list = [&values](const std::vector<qint64> &ids) {
        QStringList marks;
        for (qint64 id : ids) {
            marks << QStringLiteral("?");
            values.emplace_back(id);
        }
        return marks.isEmpty() ? QStringLiteral("0") : QStringLiteral("workflow_id IN (%1)").arg(marks.join(u", "));
    };
    if (query.by_profile && !event) conditions << in_list(query.profile_workflows);
    if (query.by_profile && event) {
        QString own = QStringLiteral("0");
        if (query.profile_smtp_account_id) {
            own = QStringLiteral("smtp_account_id = ?");
            values.emplace_back(*query.profile_smtp_account_id);
        }
        conditions << QStringLiteral("(%1 OR %2)").arg(own, in_list(query.profile_imap_workflows));
    }
    return conditions;
}

template <typename Record>
std::vector<Record> find_history(ConnectionPool &connections, const QString &table, const QString &stamp,
                                 const QString &order, const HistoryQuery &query, int limit, bool event = false) {
    return guarded([&] {
        auto lease = connections.acquire();
        std::vector<SqlValue> values;
        const QStringList conditions = history_conditions(query, stamp, event, values);
        QString sql = QStringLiteral("SELECT * FROM %1").arg(table);
        if (!conditions.isEmpty()) sql += QStringLiteral(" WHERE ") + conditions.join(u" AND ");
        SQLite::Statement statement = prepare(lease.db(), sql + QStringLiteral(" ORDER BY ") + order + limit_clause(limit), values);
        return read_records<Record>(statement);
    });
}

}  // namespace

std::vector<WorkflowRun> Storage::find_workflow_runs(const HistoryQuery &query, int limit) const {
    return find_history<WorkflowRun>(*_connections, TABLE_WORKFLOW_RUNS,
                                     QStringLiteral("(CASE WHEN finished_at = '' THEN started_at ELSE finished_at END)"),
                                     QStringLiteral("id DESC"), query, limit);
}

std::vector<EventRecord> Storage::find_events(const HistoryQuery &query, int limit) const {
    return find_history<EventRecord>(*_connections, TABLE_EVENTS, QStringLiteral("created_at"),
                                     QStringLiteral("id DESC"), query, limit, true);
}

std::vector<ErrorIncident> Storage::find_error_incidents(const HistoryQuery &query, int limit) const {
    return find_history<ErrorIncident>(
        *_connections, TABLE_ERROR_INCIDENTS,
        QStringLiteral("(CASE WHEN resolved_at <> '' THEN resolved_at WHEN last_seen_at <> '' THEN last_seen_at"
                       " ELSE first_seen_at END)"),
        INCIDENT_STAMP_SQL + QStringLiteral(" DESC, id DESC"), query, limit);
}

namespace {

// Each kind of history entry with the stamp that the history shows and orders it by; the
// incidents fall back to their first sighting, which their index leaves out (they are few).
struct HistoryTable {
    HistoryKind kind;
    QString table;
    QString stamp;
};

const HistoryTable &history_table(HistoryKind kind) {
    static const HistoryTable tables[] = {
        {HistoryKind::incident, TABLE_ERROR_INCIDENTS,
         QStringLiteral("CASE WHEN resolved_at <> '' THEN resolved_at WHEN last_seen_at <> '' THEN last_seen_at"
                        " ELSE first_seen_at END")},
        {HistoryKind::run, TABLE_WORKFLOW_RUNS, RUN_STAMP_SQL},
        {HistoryKind::event, TABLE_EVENTS, QStringLiteral("created_at")},
    };
    return tables[int(kind)];
}

QString stamp_of(const ErrorIncident &incident) {
    if (!incident.resolved_at.isEmpty()) return incident.resolved_at;
    return incident.last_seen_at.isEmpty() ? incident.first_seen_at : incident.last_seen_at;
}
QString stamp_of(const WorkflowRun &run) { return run.finished_at.isEmpty() ? run.started_at : run.finished_at; }
QString stamp_of(const EventRecord &event) { return event.created_at; }

// The rows of a kind that lie after the cursor in the history's order, or with `before` at
// or before it. The stamp bound comes first on its own, so that the time index finds the
// place instead of reading every newer row.
QString cursor_condition(const HistoryTable &kind, const HistoryCursor &cursor, bool before,
                         std::vector<SqlValue> &values) {
    const QString &stamp = kind.stamp;
    values.emplace_back(cursor.stamp);
    if (kind.kind < cursor.kind) return (before ? QStringLiteral("(%1) >= ?") : QStringLiteral("(%1) < ?")).arg(stamp);
    if (kind.kind > cursor.kind) return (before ? QStringLiteral("(%1) > ?") : QStringLiteral("(%1) <= ?")).arg(stamp);
    values.emplace_back(cursor.stamp);
    values.emplace_back(cursor.id);
    return (before ? QStringLiteral("(%1) >= ? AND ((%1) > ? OR id >= ?)")
                   : QStringLiteral("(%1) <= ? AND ((%1) < ? OR id < ?)"))
        .arg(stamp);
}

// The query's conditions on one kind, and the cursor's when there is one.
QString history_where(const HistoryTable &kind, const HistoryQuery &query, const std::optional<HistoryCursor> &cursor,
                      bool before, std::vector<SqlValue> &values, DayPart part = DayPart::both) {
    QStringList conditions = history_conditions(query, QStringLiteral("(%1)").arg(kind.stamp),
                                                kind.kind == HistoryKind::event, values, part);
    if (cursor) conditions << cursor_condition(kind, *cursor, before, values);
    return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(u" AND ");
}

template <typename Record>
std::vector<Record> read_history_page(SQLite::Database &db, HistoryKind kind, const HistoryQuery &query,
                                      const std::optional<HistoryCursor> &after, int limit) {
    const HistoryTable &table = history_table(kind);
    const auto read = [&](DayPart part, int most) {
        std::vector<SqlValue> values;
        const QString where = history_where(table, query, after, false, values, part);
        SQLite::Statement statement =
            prepare(db,
                    QStringLiteral("SELECT * FROM %1%2 ORDER BY (%3) DESC, id DESC LIMIT %4")
                        .arg(table.table, where, table.stamp)
                        .arg(most),
                    values);
        return read_records<Record>(statement);
    };
    if (query.on_day.isEmpty() && query.from_day.isEmpty()) return read(DayPart::both, limit);
    // The undated rows sort after every dated one.
    std::vector<Record> rows = read(DayPart::dated, limit);
    if (rows.size() < size_t(limit)) {
        std::vector<Record> undated = read(DayPart::undated, limit - int(rows.size()));
        std::move(undated.begin(), undated.end(), std::back_inserter(rows));
    }
    return rows;
}

}  // namespace

HistoryPage Storage::find_history_page(const HistoryQuery &query, const std::optional<HistoryCursor> &after,
                                       int limit) const {
    limit = std::max(limit, 1);
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        // One read transaction, so that the three kinds come from the same moment.
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        // One more than a page of each kind tells whether another page follows.
        HistoryPage page;
        page.incidents = read_history_page<ErrorIncident>(db, HistoryKind::incident, query, after, limit + 1);
        page.runs = read_history_page<WorkflowRun>(db, HistoryKind::run, query, after, limit + 1);
        page.events = read_history_page<EventRecord>(db, HistoryKind::event, query, after, limit + 1);
        snapshot.commit();

        std::vector<HistoryCursor> places;
        for (const ErrorIncident &incident : page.incidents)
            places.push_back({stamp_of(incident), HistoryKind::incident, incident.id.value_or(0)});
        for (const WorkflowRun &run : page.runs) places.push_back({stamp_of(run), HistoryKind::run, run.id.value_or(0)});
        for (const EventRecord &event : page.events)
            places.push_back({stamp_of(event), HistoryKind::event, event.id.value_or(0)});
        std::sort(places.begin(), places.end(), [](const HistoryCursor &a, const HistoryCursor &b) {
            if (a.stamp != b.stamp) return a.stamp > b.stamp;
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.id > b.id;
        });
        if (places.size() <= size_t(limit)) return page;
        // Each kind's rows come in the page's order, so the page keeps a head of each.
        places.resize(size_t(limit));
        size_t kept[3] = {0, 0, 0};
        for (const HistoryCursor &place : places) ++kept[int(place.kind)];
        page.incidents.resize(kept[int(HistoryKind::incident)]);
        page.runs.resize(kept[int(HistoryKind::run)]);
        page.events.resize(kept[int(HistoryKind::event)]);
        page.next = places.back();
        return page;
    });
}

HistoryCount Storage::count_history(const HistoryQuery &query, const std::optional<HistoryCursor> &start) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        const auto count = [&](const HistoryTable &table, const std::optional<HistoryCursor> &cursor) {
            std::vector<SqlValue> values;
            const QString where = history_where(table, query, cursor, true, values);
            SQLite::Statement statement = prepare(db, QStringLiteral("SELECT COUNT(*) FROM %1%2").arg(table.table, where), values);
            statement.executeStep();
            return qint64(statement.getColumn(0).getInt64());
        };
        HistoryCount counted;
        for (const HistoryKind kind : {HistoryKind::incident, HistoryKind::run, HistoryKind::event}) {
            counted.total += count(history_table(kind), std::nullopt);
            if (start) counted.before += count(history_table(kind), start);
        }
        snapshot.commit();
        return counted;
    });
}

std::vector<ErrorIncident> Storage::list_error_incidents(std::optional<int> limit, OptionalId workflow_id,
                                                         bool include_resolved) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        QStringList conditions;
        std::vector<SqlValue> values;
        if (workflow_id) {
            conditions << QStringLiteral("workflow_id = ?");
            values.emplace_back(*workflow_id);
        }
        if (!include_resolved) conditions << QStringLiteral("resolved_at = ''");
        QString sql = QStringLiteral("SELECT * FROM error_incidents");
        if (!conditions.isEmpty()) sql += QStringLiteral(" WHERE ") + conditions.join(u" AND ");
        sql += QStringLiteral(" ORDER BY CASE WHEN resolved_at = '' THEN last_seen_at ELSE resolved_at END DESC, id DESC");
        SQLite::Statement statement = prepare(db, sql + limit_clause(limit), values);
        return read_records<ErrorIncident>(statement);
    });
}

std::optional<ErrorIncident> Storage::get_open_error_incident(OptionalId workflow_id,
                                                              const QString &incident_key) const {
    if (!workflow_id || incident_key.trimmed().isEmpty()) return std::nullopt;
    return guarded([&]() -> std::optional<ErrorIncident> {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement = prepare(db,
                                              QStringLiteral("SELECT * FROM error_incidents WHERE workflow_id = ? AND "
                                                             "incident_key = ? AND resolved_at = '' ORDER BY id DESC LIMIT 1"),
                                              {*workflow_id, incident_key});
        if (!statement.executeStep()) return std::nullopt;
        return record_from_row<ErrorIncident>(Row(statement));
    });
}

qint64 Storage::add_or_update_error_incident(const ErrorIncident &incident) const {
    return save_history_row(*_connections, TABLE_ERROR_INCIDENTS, incident.id, fields_of(incident));
}

int Storage::resolve_error_incidents(OptionalId workflow_id, const QString &resolved_at,
                                     const QString &resolution_detail) const {
    if (!workflow_id) return 0;
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        std::vector<std::pair<qint64, QString>> open;
        {
            SQLite::Statement statement = prepare(
                db, QStringLiteral("SELECT id, details FROM error_incidents WHERE workflow_id = ? AND resolved_at = ''"),
                {*workflow_id});
            while (statement.executeStep())
                open.emplace_back(statement.getColumn(0).getInt64(),
                                  QString::fromStdString(statement.getColumn(1).getString()));
        }
        for (const auto &[id, details] : open) {
            if (resolution_detail.isEmpty()) {
                execute(db, QStringLiteral("UPDATE error_incidents SET resolved_at = ? WHERE id = ?"), {resolved_at, id});
            } else {
                const QString updated = (details + QStringLiteral("\nRecovered: ") + resolution_detail).trimmed();
                execute(db, QStringLiteral("UPDATE error_incidents SET resolved_at = ?, details = ? WHERE id = ?"),
                        {resolved_at, updated, id});
            }
        }
        transaction.commit();
        return int(open.size());
    });
}

void Storage::delete_workflow_history(qint64 workflow_id) const {
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOW_RUNS, TABLE_EVENTS, TABLE_ERROR_INCIDENTS})
            execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ?").arg(table), {workflow_id});
        transaction.commit();
    });
}

void Storage::purge_old_logs(int retention_days) const {
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime cutoff = QDateTime(now.date(), now.time(), QTimeZone::utc()).addDays(-retention_days);
    const QString cutoff_text = cutoff.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The stamp form sorts as text, so the indexed comparison finds the candidates and the
    // parse keeps text that reads as no date and time from being purged.
    const std::pair<const QString &, QString> stamps[] = {
        {TABLE_EVENTS, QStringLiteral("created_at")},
        {TABLE_WORKFLOW_RUNS, QStringLiteral("finished_at")},
        {TABLE_ERROR_INCIDENTS, INCIDENT_STAMP_SQL},
    };
    // Rows go in short transactions, each taking up where the last ended in the stamp's
    // order, so that a save waits for one batch at most and a kept malformed stamp is read
    // once. A purge is no record of work done: its batches take no sync of their own.
    qint64 batch = 500;
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        UnsyncedCommits unsynced(lease);
        for (const auto &[table, stamp] : stamps) {
            const QString select =
                QStringLiteral("SELECT id, %1 FROM %2 WHERE %1 < ?1 AND (%1 > ?2 OR (%1 = ?2 AND id > ?3))"
                               " ORDER BY %1, id LIMIT ?4")
                    .arg(stamp, table);
            const QString remove = QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table);
            QString after_stamp;
            qint64 after_id = std::numeric_limits<qint64>::min();
            for (bool more = true; more;) {
                QElapsedTimer timer;
                timer.start();
                auto transaction = write_transaction(db);
                std::vector<qint64> expired;
                qint64 read = 0;
                {
                    SQLite::Statement statement = prepare(db, select, {cutoff_text, after_stamp, after_id, batch});
                    while (statement.executeStep()) {
                        ++read;
                        after_id = statement.getColumn(0).getInt64();
                        after_stamp = QString::fromStdString(statement.getColumn(1).getString());
                        if (parse_wall_clock(after_stamp)) expired.push_back(after_id);
                    }
                }
                for (qint64 id : expired) execute(db, remove, {id});
                transaction.commit();
                more = read == batch;
                // About 50 ms a batch, however fast the machine or busy the disk.
                const qint64 took = timer.elapsed();
                if (took > 50) batch = std::max<qint64>(50, batch / 2);
                else if (took < 20) batch = std::min<qint64>(5000, batch * 2);
                // A writer waiting for the lock polls it now and then: batch after batch
                // without a pause would keep it out for the whole purge.
                if (more) std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(10, took)));
            }
        }
    });
}

void Storage::delete_history() const {
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOW_RUNS, TABLE_EVENTS, TABLE_ERROR_INCIDENTS})
            execute(db, QStringLiteral("DELETE FROM %1").arg(table));
        execute(db, QStringLiteral("UPDATE workflows SET last_run_at = '', last_status = 'idle'"));
        transaction.commit();
    });
}

}  // namespace envelorix
