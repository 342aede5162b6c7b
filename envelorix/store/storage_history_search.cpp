#include "envelorix/store/storage_history_search.h"

#include "envelorix/store/storage_rows.h"

#include <QDate>

#include <algorithm>
#include <iterator>

namespace envelorix {

using namespace store_detail;

HistorySearch::HistorySearch(std::shared_ptr<ConnectionPool> connections) : _connections(std::move(connections)) {}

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

std::vector<WorkflowRun> HistorySearch::find_workflow_runs(const HistoryQuery &query, int limit) const {
    return find_history<WorkflowRun>(*_connections, TABLE_WORKFLOW_RUNS,
                                     QStringLiteral("(CASE WHEN finished_at = '' THEN started_at ELSE finished_at END)"),
                                     QStringLiteral("id DESC"), query, limit);
}

std::vector<EventRecord> HistorySearch::find_events(const HistoryQuery &query, int limit) const {
    return find_history<EventRecord>(*_connections, TABLE_EVENTS, QStringLiteral("created_at"),
                                     QStringLiteral("id DESC"), query, limit, true);
}

std::vector<ErrorIncident> HistorySearch::find_error_incidents(const HistoryQuery &query, int limit) const {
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
        // A page of runs shows their counts and summaries: their delivery lists stay behind.
        const QString columns = kind == HistoryKind::run ? RUN_COLUMNS_WITHOUT_DELIVERIES_SQL : QStringLiteral("*");
        SQLite::Statement statement =
            prepare(db,
                    QStringLiteral("SELECT %1 FROM %2%3 ORDER BY (%4) DESC, id DESC LIMIT %5")
                        .arg(columns, table.table, where, table.stamp)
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

HistoryPage HistorySearch::find_history_page(const HistoryQuery &query, const std::optional<HistoryCursor> &after,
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

HistoryCount HistorySearch::count_history(const HistoryQuery &query, const std::optional<HistoryCursor> &start) const {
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

}  // namespace envelorix
