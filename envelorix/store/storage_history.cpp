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

namespace {

std::vector<WorkflowRun> read_workflow_runs(ConnectionPool &connections, const QString &columns,
                                            std::optional<int> limit, OptionalId workflow_id) {
    return guarded([&] {
        auto lease = connections.acquire();
        SQLite::Database &db = lease.db();
        QString sql = QStringLiteral("SELECT %1 FROM workflow_runs").arg(columns);
        std::vector<SqlValue> values;
        if (workflow_id) {
            sql += QStringLiteral(" WHERE workflow_id = ?");
            values.emplace_back(*workflow_id);
        }
        SQLite::Statement statement = prepare(db, sql + QStringLiteral(" ORDER BY id DESC") + limit_clause(limit), values);
        return read_records<WorkflowRun>(statement);
    });
}

}  // namespace

std::vector<WorkflowRun> Storage::list_workflow_runs(std::optional<int> limit, OptionalId workflow_id) const {
    return read_workflow_runs(*_connections, QStringLiteral("*"), limit, workflow_id);
}

std::vector<WorkflowRun> Storage::list_workflow_run_summaries(std::optional<int> limit, OptionalId workflow_id) const {
    return read_workflow_runs(*_connections, RUN_COLUMNS_WITHOUT_DELIVERIES_SQL, limit, workflow_id);
}

std::optional<WorkflowRun> Storage::get_workflow_run(qint64 run_id) const {
    return guarded([&]() -> std::optional<WorkflowRun> {
        auto lease = _connections->acquire();
        SQLite::Statement statement =
            prepare(lease.db(), QStringLiteral("SELECT * FROM workflow_runs WHERE id = ?"), {run_id});
        if (!statement.executeStep()) return std::nullopt;
        return record_from_row<WorkflowRun>(Row(statement));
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

}  // namespace envelorix
