#include "envelorix/store/storage_run_journal.h"

#include "envelorix/store/storage_rows.h"

#include <algorithm>

namespace envelorix {

using namespace store_detail;

namespace {

const QString TABLE_RUN_JOURNAL = QStringLiteral("workflow_run_journal");

}  // namespace

void store_detail::create_run_journal_table(SQLite::Database &db) {
    // One row per delivery noted; the run's names repeat in each, so that a row alone says
    // whose it is. Row ids keep the order the run noted them in.
    execute(db, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "run_key TEXT NOT NULL, workflow_id INTEGER, workflow_name TEXT NOT NULL, "
                               "category TEXT NOT NULL, started_at TEXT NOT NULL, entry_json TEXT NOT NULL)")
                    .arg(TABLE_RUN_JOURNAL));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS workflow_run_journal_by_run ON %1 (run_key)")
                    .arg(TABLE_RUN_JOURNAL));
}

void store_detail::append_run_journal(SQLite::Database &db, const JournalEntries &noted) {
    const QString sql = QStringLiteral("INSERT INTO %1 (run_key, workflow_id, workflow_name, category, started_at, "
                                       "entry_json) VALUES (?, ?, ?, ?, ?, ?)")
                            .arg(TABLE_RUN_JOURNAL);
    for (const std::string &entry : noted.entries)
        execute_kept(db, sql,
                     {noted.run.key, id_value(noted.run.workflow_id), noted.run.workflow_name, noted.run.category,
                      noted.run.started_at, Utf8Text{&entry}});
}

RunJournalStore::RunJournalStore(std::shared_ptr<ConnectionPool> connections) : _connections(std::move(connections)) {}

std::vector<CutRun> RunJournalStore::left_behind(const QString &live_prefix) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Statement statement =
            prepare(lease.db(),
                    QStringLiteral("SELECT run_key, workflow_id, workflow_name, category, started_at, entry_json FROM %1 "
                                   "WHERE substr(run_key, 1, length(?)) <> ? ORDER BY id")
                        .arg(TABLE_RUN_JOURNAL),
                    {live_prefix, live_prefix});
        std::vector<CutRun> runs;
        while (statement.executeStep()) {
            const QString key = QString::fromStdString(statement.getColumn(0).getString());
            auto run = std::find_if(runs.begin(), runs.end(), [&](const CutRun &cut) { return cut.run.key == key; });
            if (run == runs.end()) {
                JournalRun named;
                named.key = key;
                if (!statement.getColumn(1).isNull()) named.workflow_id = statement.getColumn(1).getInt64();
                named.workflow_name = QString::fromStdString(statement.getColumn(2).getString());
                named.category = QString::fromStdString(statement.getColumn(3).getString());
                named.started_at = QString::fromStdString(statement.getColumn(4).getString());
                runs.push_back({std::move(named), {}});
                run = runs.end() - 1;
            }
            run->entries.push_back(parse_json_text(QString::fromStdString(statement.getColumn(5).getString()), Json()));
        }
        return runs;
    });
}

qint64 RunJournalStore::record(const WorkflowRun &run, const QString &key) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        const qint64 id = insert_or_update(db, TABLE_WORKFLOW_RUNS, run.id, fields_of(run));
        execute(db, QStringLiteral("DELETE FROM %1 WHERE run_key = ?").arg(TABLE_RUN_JOURNAL), {key});
        transaction.commit();
        return id;
    });
}

void RunJournalStore::discard(const QString &key) const {
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        execute(db, QStringLiteral("DELETE FROM %1 WHERE run_key = ?").arg(TABLE_RUN_JOURNAL), {key});
        transaction.commit();
    });
}

}  // namespace envelorix
