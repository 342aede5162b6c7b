#pragma once

// What a run in progress noted of its deliveries, kept until the run is recorded: a run cut
// short (the program killed, the power gone) is recorded from it at the next start, so the
// mails it sent are in the history.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>
#include <memory>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace envelorix {

namespace store_detail {
class ConnectionPool;
}  // namespace store_detail

// The run a journal belongs to, as its run record will name it.
struct JournalRun {
    QString key;  // unique per run: what its journal is found and removed by
    OptionalId workflow_id;
    QString workflow_name;
    QString category;
    QString started_at;
};

// Deliveries to add to a run's journal, written in the transaction of the write they go with.
struct JournalEntries {
    JournalRun run;
    std::vector<std::string> entries;  // delivery entries as compact JSON, in the run's order
};

// A run whose journal was left behind: its deliveries in the order noted.
struct CutRun {
    JournalRun run;
    std::vector<Json> entries;
};

// Obtained from Storage::run_journal().
class RunJournalStore {
public:
    explicit RunJournalStore(std::shared_ptr<store_detail::ConnectionPool> connections);

    // The journals whose key does not begin with `live_prefix` (the runs of this program that
    // may still be going), oldest run first.
    std::vector<CutRun> left_behind(const QString &live_prefix) const;
    // Stores the run record and removes the journal of `key` in one transaction: the run is
    // in the history once, from its journal or from its own record, never both.
    qint64 record(const WorkflowRun &run, const QString &key) const;
    void discard(const QString &key) const;

private:
    std::shared_ptr<store_detail::ConnectionPool> _connections;
};

namespace store_detail {
void create_run_journal_table(SQLite::Database &db);
// Adds the entries, inside the caller's transaction.
void append_run_journal(SQLite::Database &db, const JournalEntries &noted);
}  // namespace store_detail

}  // namespace envelorix
