#include "envelorix/store/storage_retention.h"

#include "envelorix/store/storage_rows.h"

#include <QElapsedTimer>

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace envelorix {

using namespace store_detail;

namespace {

// How long one transaction of a removal may keep the write lock: a save waits about that long
// at most.
constexpr qint64 kHoldMs = 40;
// SQLite's own: a commit that leaves this many pages in the write-ahead log copies them back.
constexpr int kAutoCheckpointPages = 1000;

// Deletes rows in short write transactions, one after another on one connection. A removal is
// no record of work done: its transactions take no sync of their own.
class BatchedDelete {
public:
    BatchedDelete(ConnectionPool::Lease &lease, const HistoryRetention::BatchObserver &observer)
        : _db(lease.db()), _unsynced(lease), _observer(observer) {
        _held.start();
        sqlite3_wal_hook(_db.getHandle(), &BatchedDelete::_committed, this);
    }
    ~BatchedDelete() { sqlite3_wal_autocheckpoint(_db.getHandle(), kAutoCheckpointPages); }
    BatchedDelete(const BatchedDelete &) = delete;
    BatchedDelete &operator=(const BatchedDelete &) = delete;

    // `select` reads the next candidates in the order they go, their id first and then, when it
    // reads one, their stamp; its parameters are `bindings()` and then the most rows to read.
    // `take` is told each candidate in turn and says whether it goes; the candidates read but
    // not yet told when a transaction's time is up are read again by the next one.
    template <typename Bindings, typename Take>
    void run(const QString &table, const QString &select, Bindings bindings, Take take) {
        SQLite::Statement remove(_db, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table).toStdString());
        for (bool more = true; more;) {
            auto transaction = write_transaction(_db);
            _held.start();
            std::vector<std::pair<qint64, QString>> candidates;
            {
                std::vector<SqlValue> values = bindings();
                values.emplace_back(_batch);
                SQLite::Statement statement = prepare(_db, select, values);
                const bool stamped = statement.getColumnCount() > 1;
                while (statement.executeStep())
                    candidates.emplace_back(statement.getColumn(0).getInt64(),
                                            stamped ? QString::fromStdString(statement.getColumn(1).getString())
                                                    : QString());
            }
            // A transaction ends when its time is up, whatever its size: a slow disk or a busy
            // machine can make the same rows take many times as long as the last ones did.
            std::size_t done = 0;
            while (done < candidates.size() && (done == 0 || _held.elapsed() < kHoldMs)) {
                const auto &[id, stamp] = candidates[done++];
                if (!take(id, stamp)) continue;
                remove.bind(1, static_cast<int64_t>(id));
                remove.exec();
                remove.reset();
            }
            _held_us = -1;
            transaction.commit();
            // A transaction that deleted nothing writes no log and keeps the lock until the commit ends.
            const qint64 took_us = _held_us >= 0 ? _held_us : _held.nsecsElapsed() / 1000;
            if (_observer) _observer(std::chrono::microseconds(took_us));
            more = candidates.size() == std::size_t(_batch) || done < candidates.size();
            // Read about as many rows as the time allows.
            if (done < candidates.size()) _batch = std::max<qint64>(50, qint64(done));
            else if (took_us < kHoldMs * 1000 / 2) _batch = std::min<qint64>(5000, _batch * 2);
            // The pause lets a writer that waits for the lock have it before the next
            // transaction, and gives the removal at most about half of the time.
            if (more) std::this_thread::sleep_for(std::chrono::microseconds(std::max<qint64>(10000, took_us)));
        }
    }

    SQLite::Database &db() { return _db; }

private:
    // Called once a commit has let the write lock go: notes when, then copies the log back as
    // SQLite itself would. That copy lets writers in, so it is no part of the transaction's time.
    static int _committed(void *self, sqlite3 *db, const char *name, int pages) {
        auto *batches = static_cast<BatchedDelete *>(self);
        batches->_held_us = batches->_held.nsecsElapsed() / 1000;
        if (pages >= kAutoCheckpointPages) sqlite3_wal_checkpoint(db, name);
        return SQLITE_OK;
    }

    SQLite::Database &_db;
    UnsyncedCommits _unsynced;
    const HistoryRetention::BatchObserver &_observer;
    qint64 _batch = 500;
    QElapsedTimer _held;
    qint64 _held_us = -1;
};

const QString *const kHistoryTables[] = {&TABLE_WORKFLOW_RUNS, &TABLE_EVENTS, &TABLE_ERROR_INCIDENTS};

// The newest row of each history table, in the order of kHistoryTables.
std::vector<qint64> newest_ids(SQLite::Database &db) {
    std::vector<qint64> ids;
    for (const QString *table : kHistoryTables)
        ids.push_back(db.execAndGet(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM %1").arg(*table).toStdString())
                          .getInt64());
    return ids;
}

}  // namespace

HistoryRetention::HistoryRetention(std::shared_ptr<ConnectionPool> connections) : _connections(std::move(connections)) {}

void HistoryRetention::delete_workflow_history(qint64 workflow_id) const {
    guarded([&] {
        auto lease = _connections->acquire();
        BatchedDelete batches(lease, _observer);
        const std::vector<qint64> newest = newest_ids(batches.db());
        for (std::size_t i = 0; i < std::size(kHistoryTables); ++i) {
            const QString &table = *kHistoryTables[i];
            qint64 after_id = std::numeric_limits<qint64>::min();
            const auto take = [&](qint64 id, const QString &) {
                after_id = id;
                return true;
            };
            // Events by their workflow's index, whose order is their time: each transaction
            // takes the first that are left. Runs by theirs in id order, and incidents (which
            // have none) in id order, each from where the last transaction ended.
            if (&table == &TABLE_EVENTS)
                batches.run(table,
                            QStringLiteral("SELECT id FROM %1 WHERE workflow_id = ?1 AND id <= ?2 LIMIT ?3").arg(table),
                            [&] { return std::vector<SqlValue>{workflow_id, newest[i]}; }, take);
            else
                batches.run(table,
                            QStringLiteral("SELECT id FROM %1 WHERE workflow_id = ?1 AND id <= ?2 AND id > ?3"
                                           " ORDER BY id LIMIT ?4")
                                .arg(table),
                            [&] { return std::vector<SqlValue>{workflow_id, newest[i], after_id}; }, take);
        }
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
    guarded([&] {
        auto lease = _connections->acquire();
        BatchedDelete batches(lease, _observer);
        for (const auto &[table, stamp] : stamps) {
            // Each transaction takes up where the last ended in the stamp's order, so that a
            // kept malformed stamp is read once.
            const QString select =
                QStringLiteral("SELECT id, %1 FROM %2 WHERE %1 < ?1 AND (%1 > ?2 OR (%1 = ?2 AND id > ?3))"
                               " ORDER BY %1, id LIMIT ?4")
                    .arg(stamp, table);
            QString after_stamp;
            qint64 after_id = std::numeric_limits<qint64>::min();
            batches.run(table, select, [&] { return std::vector<SqlValue>{cutoff_text, after_stamp, after_id}; },
                        [&](qint64 id, const QString &candidate_stamp) {
                            after_id = id;
                            after_stamp = candidate_stamp;
                            return parse_wall_clock(candidate_stamp).has_value();
                        });
        }
    });
}

void HistoryRetention::delete_history() const {
    guarded([&] {
        auto lease = _connections->acquire();
        BatchedDelete batches(lease, _observer);
        SQLite::Database &db = batches.db();
        // The workflows read as never run from the start: a run that ends meanwhile keeps its
        // row and shows as their last.
        std::vector<qint64> newest;
        {
            auto transaction = write_transaction(db);
            newest = newest_ids(db);
            execute(db, QStringLiteral("UPDATE workflows SET last_run_at = '', last_status = 'idle'"));
            transaction.commit();
        }
        for (std::size_t i = 0; i < std::size(kHistoryTables); ++i) {
            const QString &table = *kHistoryTables[i];
            qint64 after_id = std::numeric_limits<qint64>::min();
            batches.run(table,
                        QStringLiteral("SELECT id FROM %1 WHERE id <= ?1 AND id > ?2 ORDER BY id LIMIT ?3").arg(table),
                        [&] { return std::vector<SqlValue>{newest[i], after_id}; },
                        [&](qint64 id, const QString &) {
                            after_id = id;
                            return true;
                        });
        }
    });
}

}  // namespace envelorix
