#include "envelorix/store/storage.h"

#include "envelorix/store/storage_rows.h"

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

WorkflowRunTotals Storage::workflow_run_totals(qint64 workflow_id) const {
    static const QString sql =
        QStringLiteral("SELECT COUNT(*), COALESCE(SUM(%1), 0), COALESCE(SUM(%2), 0), COALESCE(SUM(%3), 0),"
                       " COALESCE(SUM(%4), 0), COALESCE(SUM(lower(status) = 'success'), 0),"
                       " COALESCE(SUM(lower(status) = 'warning'), 0), COALESCE(SUM(lower(status) = 'error'), 0)"
                       " FROM (SELECT status, CASE WHEN json_valid(stats_json) AND json_type(stats_json) = 'object'"
                       " THEN stats_json END AS s FROM workflow_runs WHERE workflow_id = ?)")
            .arg(sent_mail_count_sql(), stat_count_sql("skipped"), stat_count_sql("already_processed"),
                 stat_count_sql("deferred"));
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Statement statement = prepare(lease.db(), sql, {workflow_id});
        statement.executeStep();
        const auto number = [&](int column) { return qint64(statement.getColumn(column).getInt64()); };
        WorkflowRunTotals totals;
        totals.runs = statement.getColumn(0).getInt64();
        totals.sent = number(1);
        totals.skipped = number(2);
        totals.already_processed = number(3);
        totals.deferred = number(4);
        totals.success_runs = number(5);
        totals.warning_runs = number(6);
        totals.error_runs = number(7);
        return totals;
    });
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
    // The stamp form sorts as text, so the text comparison finds the candidates and the parse
    // keeps text that reads as no date and time from being purged.
    const std::pair<const QString &, const char *> stamps[] = {
        {TABLE_EVENTS, "created_at"},
        {TABLE_WORKFLOW_RUNS, "finished_at"},
        {TABLE_ERROR_INCIDENTS, "CASE WHEN resolved_at = '' THEN last_seen_at ELSE resolved_at END"},
    };
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        for (const auto &[table, stamp] : stamps) {
            std::vector<qint64> expired;
            {
                SQLite::Statement statement =
                    prepare(db, QStringLiteral("SELECT id, %1 FROM %2 WHERE %1 < ?").arg(QLatin1String(stamp), table),
                            {cutoff_text});
                while (statement.executeStep())
                    if (parse_wall_clock(QString::fromStdString(statement.getColumn(1).getString())))
                        expired.push_back(statement.getColumn(0).getInt64());
            }
            for (qint64 id : expired) execute(db, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), {id});
        }
        transaction.commit();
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
