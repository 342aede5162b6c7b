#pragma once

// The engine's memory of each workflow (the `runtime` section of its configuration), kept in
// a table of its own so that one handled item is one small write.

#include "envelorix/core/json.h"
#include "envelorix/store/storage_run_journal.h"

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace envelorix {

namespace store_detail {
class ConnectionPool;
struct RunMemoryCache;
}  // namespace store_detail

// A member of an object section of the run memory that a caller changed: set (written as the
// runtime holds it) or removed, as the caller knows, which spares looking it up.
struct RunMemoryChange {
    RunMemoryChange(std::string section_name, std::string member_name, bool is_removed = false,
                    std::optional<std::string> entry_name = std::nullopt)
        : section(std::move(section_name)), member(std::move(member_name)), removed(is_removed),
          entry(std::move(entry_name)) {}
    std::string section;
    std::string member;
    bool removed = false;
    // Set when only this entry of the member (itself an object) changed. Such a member is then
    // stored one row per entry, so a map that grows entry by entry costs one row per write
    // rather than the whole map; it reads back the same.
    std::optional<std::string> entry;
};

// Shares the store's connections and its cache of what was last read or written, so that a
// save writes only what changed. Obtained from Storage::run_memory().
class RunMemoryStore {
public:
    RunMemoryStore(std::shared_ptr<store_detail::ConnectionPool> connections,
                   std::shared_ptr<store_detail::RunMemoryCache> cache);

    // The `runtime` object of a workflow (empty when it has none).
    Json load(qint64 workflow_id) const;
    // Makes the stored memory equal to `runtime`, writing only what changed since this store
    // last read or wrote it; a workflow that no longer exists gets none. `noted`, when given,
    // goes into its run's journal in the same transaction (also when the workflow is gone).
    void save(qint64 workflow_id, const Json &runtime, const JournalEntries *noted = nullptr) const;
    // The same for a caller that knows what it changed: only the named members are written,
    // each as `runtime` holds it (removed when it holds none, or when the change says so), so
    // the cost does not grow with the memory. Sections added, removed or changed in kind
    // since the last read or write are written whole; other members must be as last written.
    void save_members(qint64 workflow_id, const Json &runtime, const std::vector<RunMemoryChange> &members,
                      const JournalEntries *noted = nullptr) const;
    // The same without a disk sync of its own: the next synced commit of the store makes it
    // lasting (the write-ahead log is synced in order); until then a power cut may drop it.
    void save_members_unsynced(qint64 workflow_id, const Json &runtime, const std::vector<RunMemoryChange> &members,
                               const JournalEntries *noted = nullptr) const;
    // save() of a memory the caller is done with, kept to be handed to the next load() of it
    // in place of reading the table again, for as long as nothing else writes or drops it.
    void save_and_keep(qint64 workflow_id, Json &&runtime, const JournalEntries *noted = nullptr) const;
    // One member of an object section, read without loading the rest.
    std::optional<Json> member(qint64 workflow_id, const QString &section, const QString &member) const;
    void clear(qint64 workflow_id) const;

private:
    // members: null writes every change (save), else the named ones only.
    void _save(qint64 workflow_id, const Json &runtime, const std::vector<RunMemoryChange> *members,
               bool synced = true, const JournalEntries *noted = nullptr) const;
    // The same with the cache's mutex held; false when the workflow is gone.
    // `serial`, when given, receives the count of the memory's writes as this one left it.
    bool _save_locked(qint64 workflow_id, const Json &runtime, const std::vector<RunMemoryChange> *members,
                      bool synced, const JournalEntries *noted, qint64 *serial = nullptr) const;
    // Dies when the kept memory differs from the table: a check that tests switch on.
    void _check_kept(SQLite::Database &db, qint64 workflow_id, const Json &kept) const;

    std::shared_ptr<store_detail::ConnectionPool> _connections;
    std::shared_ptr<store_detail::RunMemoryCache> _cache;
};

}  // namespace envelorix
