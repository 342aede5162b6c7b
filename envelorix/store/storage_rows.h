#pragma once

// Statement, row and connection helpers shared by the store's source files; not for use
// outside envelorix/store.

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/core/record_fields.h"
#include "envelorix/core/utils.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTime>
#include <QTimeZone>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace envelorix::store_detail {

inline constexpr int kBusyTimeoutMs = 5000;

// --- Values and statements ---------------------------------------------------------------

// A UTF-8 text bound without a copy: it must outlive the statement's execution.
struct Utf8Text {
    const std::string *text = nullptr;
};

using SqlValue = std::variant<std::monostate, qint64, QString, Utf8Text>;

struct Field {
    const char *column;
    SqlValue value;
};
using Fields = std::vector<Field>;

inline SqlValue id_value(OptionalId id) { return id ? SqlValue(*id) : SqlValue(); }
inline SqlValue flag(bool value) { return qint64(value ? 1 : 0); }

inline void bind_value(SQLite::Statement &statement, int index, const SqlValue &value) {
    if (std::holds_alternative<qint64>(value))
        statement.bind(index, static_cast<int64_t>(std::get<qint64>(value)));
    else if (std::holds_alternative<QString>(value))
        statement.bind(index, std::get<QString>(value).toStdString());
    else if (std::holds_alternative<Utf8Text>(value))
        statement.bindNoCopy(index, *std::get<Utf8Text>(value).text);
    else
        statement.bind(index);
}

inline SQLite::Statement prepare(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values = {}) {
    SQLite::Statement statement(db, sql.toStdString());
    for (size_t i = 0; i < values.size(); ++i) bind_value(statement, int(i + 1), values[i]);
    return statement;
}

inline int execute(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values = {}) {
    SQLite::Statement statement = prepare(db, sql, values);
    return statement.exec();
}

// A connection of the pool. It keeps the statements that every mail handled runs again
// prepared: parsing one costs about as much as running it.
class PooledDatabase : public SQLite::Database {
public:
    struct Kept {
        std::unique_ptr<SQLite::Statement> statement;
        bool in_use = false;
    };

    explicit PooledDatabase(SQLite::Database &&db) : SQLite::Database(std::move(db)) {
        std::lock_guard lock(_registry_mutex());
        _registry().insert(this);
    }
    ~PooledDatabase() {
        {
            std::lock_guard lock(_registry_mutex());
            _registry().erase(this);
        }
        _kept.clear();  // finalized while the connection is still open
    }
    PooledDatabase(const PooledDatabase &) = delete;
    PooledDatabase &operator=(const PooledDatabase &) = delete;

    // The pooled connection `db` is, if it is one.
    static PooledDatabase *of(SQLite::Database &db) {
        std::lock_guard lock(_registry_mutex());
        return _registry().count(&db) ? static_cast<PooledDatabase *>(&db) : nullptr;
    }

    // The place of `sql` among the kept statements; none when the connection keeps enough.
    Kept *kept(const std::string &sql) {
        if (auto it = _kept.find(sql); it != _kept.end()) return &it->second;
        if (_kept.size() >= kKeptStatements) return nullptr;
        return &_kept[sql];  // nodes stay where they are when the map grows
    }

private:
    static constexpr std::size_t kKeptStatements = 32;
    static std::mutex &_registry_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::unordered_set<const SQLite::Database *> &_registry() {
        static std::unordered_set<const SQLite::Database *> connections;
        return connections;
    }
    std::unordered_map<std::string, Kept> _kept;
};

// Runs `use` on `sql` with `values` bound. On a pooled connection the statement stays prepared
// for the next call with the same text; a nested call with that text gets one of its own.
template <typename F>
auto with_kept_statement(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values, F &&use)
    -> decltype(use(std::declval<SQLite::Statement &>())) {
    PooledDatabase *pooled = PooledDatabase::of(db);
    const std::string text = sql.toStdString();
    PooledDatabase::Kept *kept = pooled ? pooled->kept(text) : nullptr;
    if (!kept || kept->in_use) {
        SQLite::Statement statement = prepare(db, sql, values);
        return use(statement);
    }
    if (!kept->statement) kept->statement = std::make_unique<SQLite::Statement>(db, text);
    struct Release {
        PooledDatabase::Kept &kept;
        // A statement left unreset would keep its read of the database open.
        ~Release() {
            kept.statement->tryReset();
            try {
                kept.statement->clearBindings();
            } catch (const SQLite::Exception &) {
                kept.statement.reset();  // prepared again by the next call
            }
            kept.in_use = false;
        }
    } release{*kept};
    kept->in_use = true;
    for (size_t i = 0; i < values.size(); ++i) bind_value(*kept->statement, int(i + 1), values[i]);
    return use(*kept->statement);
}

// execute(), from a statement kept prepared: for statements of fixed text run per item handled.
inline int execute_kept(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values = {}) {
    return with_kept_statement(db, sql, values, [](SQLite::Statement &statement) { return statement.exec(); });
}

inline bool is_known_table(const QString &table) { return storage_tables().contains(table); }

inline qint64 insert_row(SQLite::Database &db, const QString &table, OptionalId id, const Fields &fields) {
    Q_ASSERT(is_known_table(table));
    QStringList columns;
    QStringList marks;
    std::vector<SqlValue> values;
    if (id) {
        columns << QStringLiteral("id");
        marks << QStringLiteral("?");
        values.emplace_back(*id);
    }
    for (const Field &field : fields) {
        columns << QLatin1String(field.column);
        marks << QStringLiteral("?");
        values.push_back(field.value);
    }
    execute_kept(db, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, columns.join(u", "), marks.join(u", ")),
                 values);
    return db.getLastInsertRowid();
}

// A non-zero id overwrites that row (and writes nothing when it is gone); otherwise a new row.
inline qint64 insert_or_update(SQLite::Database &db, const QString &table, OptionalId id, const Fields &fields) {
    Q_ASSERT(is_known_table(table));
    if (!id || *id == 0) return insert_row(db, table, std::nullopt, fields);
    QStringList assignments;
    std::vector<SqlValue> values;
    for (const Field &field : fields) {
        assignments << QStringLiteral("%1 = ?").arg(QLatin1String(field.column));
        values.push_back(field.value);
    }
    values.emplace_back(*id);
    execute_kept(db, QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table, assignments.join(u", ")), values);
    return *id;
}

// Reads columns of the current row by name.
class Row {
public:
    explicit Row(const SQLite::Statement &statement) : _statement(statement) {}
    bool has(const char *column) const {
        for (int i = 0; i < _statement.getColumnCount(); ++i)
            if (qstrcmp(_statement.getColumnName(i), column) == 0) return true;
        return false;
    }
    QString text(const char *column) const {
        return QString::fromStdString(_statement.getColumn(column).getString());
    }
    qint64 integer(const char *column) const { return _statement.getColumn(column).getInt64(); }
    bool boolean(const char *column) const { return integer(column) != 0; }
    OptionalId optional_id(const char *column) const {
        const SQLite::Column value = _statement.getColumn(column);
        if (value.isNull()) return std::nullopt;
        return value.getInt64();
    }

private:
    const SQLite::Statement &_statement;
};

template <typename Record, typename Reader>
std::vector<Record> read_all(SQLite::Statement &statement, Reader reader) {
    std::vector<Record> records;
    while (statement.executeStep()) records.push_back(reader(Row(statement)));
    return records;
}

// Stored time stamps read as wall-clock time without zone, so both sides of a comparison
// share one frame whatever the daylight-saving rules did in between.
inline std::optional<QDateTime> parse_wall_clock(const QString &text) {
    static const QString form = QStringLiteral("dddd-dd-dd dd:dd:dd");
    if (text.size() != form.size()) return std::nullopt;
    for (qsizetype i = 0; i < form.size(); ++i) {
        const QChar c = text.at(i);
        const bool ok = form.at(i) == QLatin1Char('d') ? (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                                                       : c == form.at(i);
        if (!ok) return std::nullopt;
    }
    const QDate date(text.mid(0, 4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt());
    const QTime time(text.mid(11, 2).toInt(), text.mid(14, 2).toInt(), text.mid(17, 2).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}

// --- Records and their columns ------------------------------------------------------------
// A record's field table gives its table's columns in order with their declarations; the
// schema, every write and every read follow from it.

// Every field but the id, as the row stores it.
template <typename R>
Fields fields_of(const R &record, const CredentialCrypto *crypto = nullptr) {
    Fields fields;
    for (const RecordField<R> &column : record_fields<R>()) {
        SqlValue value;
        visit_field(record, column, [&](const auto &field) {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, QString>)
                // A record's name is kept on one line, whoever hands it over.
                value = column.secret && crypto ? crypto->encrypt(field)
                        : std::strcmp(column.column_name(), "name") == 0 ? single_line_name(field)
                                                                         : field;
            else if constexpr (std::is_same_v<T, bool>)
                value = flag(field);
            else if constexpr (std::is_same_v<T, int>)
                value = qint64(field);
            else if constexpr (std::is_same_v<T, OptionalId>)
                value = id_value(field);
            else
                value = to_compact_json(field.is_object() ? field : Json::object());
        });
        fields.push_back({column.column_name(), std::move(value)});
    }
    return fields;
}

// A column missing from an old table leaves the record's default.
template <typename R>
R record_from_row(const Row &row, const CredentialCrypto *crypto = nullptr) {
    R record;
    record.id = row.optional_id("id");
    for (const RecordField<R> &column : record_fields<R>()) {
        const char *name = column.column_name();
        if (!row.has(name)) continue;
        visit_field(record, column, [&](auto &field) {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, QString>) {
                if (column.secret && crypto) {
                    // A token that does not decipher is told apart from an empty password.
                    const std::optional<QString> plain = crypto->try_decrypt(row.text(name));
                    field = plain.value_or(QString());
                    if constexpr (requires { record.password_unreadable; })
                        record.password_unreadable = !plain.has_value();
                } else {
                    field = row.text(name);
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                field = row.boolean(name);
            } else if constexpr (std::is_same_v<T, int>) {
                field = int(row.integer(name));
            } else if constexpr (std::is_same_v<T, OptionalId>) {
                field = row.optional_id(name);
            } else {
                const QString text = row.text(name);
                field = text.isEmpty() ? Json::object() : parse_json_text(text, Json());
            }
        });
    }
    return record;
}

template <typename R>
std::vector<R> read_records(SQLite::Statement &statement, const CredentialCrypto *crypto = nullptr) {
    return read_all<R>(statement, [&](const Row &row) { return record_from_row<R>(row, crypto); });
}


// --- Connections -------------------------------------------------------------------------

// A connection that finds the database locked looks again every millisecond, for up to
// kBusyTimeoutMs in all. SQLite's own handler sleeps ever longer between looks (up to 100 ms
// each), so a writer behind a series of short transactions, such as the retention purge's,
// kept missing the pauses between them and waited many of them.
inline int wait_for_lock(void *, int attempt) {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point since;  // a thread waits for one lock at a time
    const Clock::time_point now = Clock::now();
    if (attempt == 0) since = now;
    if (now - since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

inline SQLite::Database connect(const QString &path, bool create) {
    const int flags = SQLite::OPEN_READWRITE | (create ? SQLite::OPEN_CREATE : 0);
    SQLite::Database db(QFile::encodeName(path).toStdString(), flags);
    sqlite3_busy_handler(db.getHandle(), wait_for_lock, nullptr);
    // FULL: a commit is on disk when it returns, so a power cut never drops the run memory
    // of mail already sent (NORMAL may lose the last commits of the write-ahead log).
    db.exec("PRAGMA synchronous=FULL");
    return db;
}

// Every writing operation takes the write lock at its start, so two writers wait for each
// other (busy timeout) instead of one failing on a lock upgrade.
inline SQLite::Transaction write_transaction(SQLite::Database &db) {
    return SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
}

// Database errors reach callers as the program's own error type with SQLite's text.
template <typename F>
auto guarded(F &&body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception &error) {
        throw storage_error(QString::fromUtf8(error.what()));
    }
}

inline bool has_column(SQLite::Database &db, const QString &table, const char *column) {
    SQLite::Statement statement = prepare(db, QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"),
                                          {table, QString::fromLatin1(column)});
    return statement.executeStep();
}

inline std::optional<qint64> sequence_of(SQLite::Database &db, const QString &table) {
    SQLite::Statement statement =
        prepare(db, QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"), {table});
    if (!statement.executeStep()) return std::nullopt;
    return statement.getColumn(0).getInt64();
}

inline QString limit_clause(std::optional<int> limit) {
    // A negative limit is no limit in SQLite.
    return QStringLiteral(" LIMIT %1").arg(limit ? *limit : -1);
}

// One connection per thread, opened by the thread's first operation and kept until the thread
// ends or the store goes away: opening a connection for every operation re-reads the schema
// each time. A connection is only ever used by its own thread; an operation that starts while
// its thread's connection is in use (a nested call) gets a connection of its own.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    struct Pooled {
        std::unique_ptr<PooledDatabase> db;
        std::optional<std::pair<quint64, quint64>> file_id;  // device and inode when opened
        bool busy = false;  // touched by the owning thread only
        bool discarded = false;  // not to be handed out again
    };

    class Lease {
    public:
        explicit Lease(std::shared_ptr<Pooled> pooled) : _pooled(std::move(pooled)) { _pooled->busy = true; }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease() { _pooled->busy = false; }
        SQLite::Database &db() { return *_pooled->db; }
        // The connection is in a state no later operation may inherit: the next one gets a fresh one.
        void discard() { _pooled->discarded = true; }

    private:
        std::shared_ptr<Pooled> _pooled;
    };

    explicit ConnectionPool(QString path) : _path(std::move(path)) {}
    Lease acquire();
    void forget(std::thread::id thread);

private:
    std::shared_ptr<Pooled> _open() const;

    QString _path;
    std::mutex _mutex;
    std::unordered_map<std::thread::id, std::shared_ptr<Pooled>> _by_thread;
};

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


// --- Run memory ------------------------------------------------------------------------------
// The engine's memory of a workflow lives in its own table, one row per section and one per
// member of a section that is an object, so one handled item is one small write.

inline const QString TABLE_RUN_MEMORY = QStringLiteral("workflow_run_memory");
inline const QString TABLE_RUN_MEMORY_WRITES = QStringLiteral("workflow_run_memory_writes");

// The hash rows of the memory are filed under by name. A test replaces it with one under which
// every name collides.
extern std::uint64_t (*stored_name_hash)(std::string_view name);

// The rows of one object of the memory as last read or written (the members of a section, or
// the entries of a member kept one row per entry). The run that saves holds the memory itself,
// so a second copy of it is not kept: per row only the hash of its name, a hash of its name and
// value, and its id. Names that share a hash are told apart by their row ids.
class StoredRows {
public:
    struct Edit {
        std::uint64_t name = 0;  // the name's hash
        std::uint64_t content = 0;
        qint64 id = 0;
        bool erased = false;
    };

    // What tells one name and value from another.
    static std::uint64_t content_of(std::string_view name, const Json &value);

    void reserve(std::size_t count);
    std::size_t size() const { return _count; }
    void add(std::string_view name, std::uint64_t content, qint64 id);
    // False when no row of the name is held; true may be another name's.
    bool may_hold(std::string_view name) const;
    // The id of the row that holds `name` with `content`, when one does.
    std::optional<qint64> unchanged(std::string_view name, std::uint64_t content) const;
    bool holds_id(std::string_view name, qint64 id) const;
    // The row `id` of the name now holds `content`, or is gone.
    static Edit written(std::string_view name, std::uint64_t content, qint64 id) {
        return Edit{stored_name_hash(name), content, id, false};
    }
    static Edit erased(std::uint64_t name, qint64 id) { return Edit{name, 0, id, true}; }
    void apply(const Edit &edit);
    // The (name hash, id) of every row whose id is not among `kept`, which is sorted.
    std::vector<std::pair<std::uint64_t, qint64>> others(const std::vector<qint64> &kept) const;

private:
    // One table of slots, each a row or empty, a row placed at the first empty slot from its
    // name's place on: no allocation per row, and the rows of a name lie side by side.
    struct Row {
        std::uint64_t name;
        std::uint64_t content;
        qint64 id;
    };
    static constexpr qint64 EMPTY = std::numeric_limits<qint64>::min();
    std::size_t _home(std::uint64_t name) const;
    // Calls `visit` on each row of the name, with its slot, until it returns true.
    template <typename Visit>
    bool _each_of(std::uint64_t name, Visit visit) const;
    void _place(const Row &row);
    void _remove(std::size_t slot);
    void _resize(std::size_t slots);

    std::vector<Row> _slots;  // a power of two of them, or none
    std::size_t _count = 0;
};

// What the table holds for one workflow, as last read or written by this store: the base that
// a save compares against, so that it writes only what changed.
struct StoredSection {
    bool is_object = false;
    Json value;  // when not an object
    StoredRows members;
    // Members stored one row per entry, by name: their entries (their own row holds "{}").
    std::unordered_map<std::string, StoredRows> expanded;
};
using StoredMemory = std::unordered_map<std::string, StoredSection>;

// The stamp by which incidents are listed, indexed and purged.
inline const QString INCIDENT_STAMP_SQL = QStringLiteral("CASE WHEN resolved_at = '' THEN last_seen_at ELSE resolved_at END");
// The stamp by which the history shows, filters and pages runs: when a run finished, else
// when it started.
inline const QString RUN_STAMP_SQL = QStringLiteral("CASE WHEN finished_at = '' THEN started_at ELSE finished_at END");
// A run's statistics without their delivery list, which grows with every mail the run
// handled, are kept beside the run in a table of their own, so that what lists and totals read
// of a run (counts, status, summary) costs the same for a run of 20,000 mails as for one of
// none: the database never parses, nor walks, the statistics text for them. Statistics that
// are no JSON object are kept as stored.
inline const QString TABLE_RUN_COUNTS = QStringLiteral("workflow_run_counts");
inline QString run_counts_of_sql(const QString &stats) {
    return QStringLiteral("CASE WHEN json_valid(%1) AND json_type(%1) = 'object'"
                          " THEN json_remove(%1, '$.delivery_details') ELSE %1 END")
        .arg(stats);
}
// The kept counts of the run of the row, given as `kept`; a run without them (none should be)
// has them made from its statistics.
inline QString run_counts_sql(const QString &kept) {
    return QStringLiteral("COALESCE(%1, %2)").arg(kept, run_counts_of_sql(QStringLiteral("workflow_runs.stats_json")));
}
// The columns of a run with its kept counts as its statistics: what a list of runs shows.
inline const QString RUN_COLUMNS_WITHOUT_DELIVERIES_SQL =
    QStringLiteral("id, workflow_id, workflow_name, category, started_at, finished_at, status, summary, detail, ") +
    run_counts_sql(QStringLiteral("(SELECT counts_json FROM workflow_run_counts WHERE run_id = workflow_runs.id)")) +
    QStringLiteral(" AS stats_json");
// The runs joined with their kept counts, which read as `run_counts_sql(RUN_COUNTS_COLUMN)`.
inline const QString RUNS_WITH_COUNTS_SQL =
    QStringLiteral("workflow_runs LEFT JOIN workflow_run_counts ON workflow_run_counts.run_id = workflow_runs.id");
inline const QString RUN_COUNTS_COLUMN = QStringLiteral("workflow_run_counts.counts_json");

// Creates the table of kept counts with the triggers that keep it in step with every write of
// a run, by this program or any other; when the table is new, it is filled for the runs
// already stored, once.
void keep_run_counts(SQLite::Database &db);

struct RunTotalsCache {
    struct Entry {
        qint64 through_id = 0;  // the newest run summed
        WorkflowRunTotals totals;
    };
    std::mutex mutex;
    std::unordered_map<qint64, Entry> by_workflow;
};

struct RunMemoryCache {
    // Taken before any write transaction that touches the memory, never inside one.
    std::mutex mutex;
    std::unordered_map<qint64, StoredMemory> by_workflow;
    // A memory handed back after a run wrote it whole, given to the next load of it rather
    // than read from the table again, which for a memory of many files costs more than the
    // pass that needs it. It is given only while the count of the memory's writes, which every
    // write of the table adds to in whichever process, is the one it was kept at; whatever
    // drops a base, or writes through it, drops this too.
    struct Kept {
        Json runtime;
        qint64 serial = 0;  // the count of the memory's writes when it was kept
        std::size_t size = 0;  // its rows in the table, which bound what is kept
        std::uint64_t order = 0;  // when it was handed back; the oldest goes first
    };
    std::unordered_map<qint64, Kept> kept;
    std::size_t kept_size = 0;
    std::uint64_t kept_order = 0;

    void forget(qint64 workflow_id) {
        by_workflow.erase(workflow_id);
        drop_kept(workflow_id);
    }
    void forget_all() {
        by_workflow.clear();
        kept.clear();
        kept_size = 0;
    }
    void drop_kept(qint64 workflow_id) {
        const auto found = kept.find(workflow_id);
        if (found == kept.end()) return;
        kept_size -= found->second.size;
        kept.erase(found);
    }
};

// Whether a memory handed back is compared with the table at each load (with
// ENVELORIX_CHECK_KEPT_MEMORY set, as the tests run): a difference ends the process.
bool checks_kept_memory();

void create_run_memory_table(SQLite::Database &db);
// Reads the stored memory of a workflow: the `runtime` object (empty when none) and its base.
Json read_run_memory(SQLite::Database &db, qint64 workflow_id, StoredMemory *base);
// Writes what differs between `base` and `runtime` and brings `base` up to date once the
// statements ran; the caller commits (and drops the base when the commit fails).
void write_run_memory(SQLite::Database &db, qint64 workflow_id, const Json &runtime, StoredMemory &base);
// The same against the base the cache holds, read first when it has none; the caller holds
// the cache's mutex and drops the workflow's base when the transaction does not commit.
void write_cached_run_memory(SQLite::Database &db, RunMemoryCache &cache, qint64 workflow_id, const Json &runtime);
// Writes the named members only, as RunMemoryStore::save_members describes.
void write_run_memory_members(SQLite::Database &db, qint64 workflow_id, const Json &runtime, StoredMemory &base,
                              const std::vector<RunMemoryChange> &members);
void delete_run_memory(SQLite::Database &db, std::optional<qint64> workflow_id);
bool workflow_exists(SQLite::Database &db, qint64 workflow_id);
// The configuration as the workflows table keeps it: everything but the run memory.
Json config_without_run_memory(const Json &config);

}  // namespace envelorix::store_detail
