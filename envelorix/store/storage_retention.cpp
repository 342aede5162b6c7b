#include "envelorix/store/storage_retention.h"

#include "envelorix/store/storage_rows.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace envelorix {

using namespace store_detail;

HistoryRetention::HistoryRetention(std::shared_ptr<ConnectionPool> connections) : _connections(std::move(connections)) {}

void HistoryRetention::delete_workflow_history(qint64 workflow_id) const {
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOW_RUNS, TABLE_EVENTS, TABLE_ERROR_INCIDENTS})
            execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ?").arg(table), {workflow_id});
        transaction.commit();
    });
}

void HistoryRetention::purge_old_logs(int retention_days) const {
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

void HistoryRetention::delete_history() const {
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
