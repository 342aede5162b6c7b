#include "envelorix/store/storage.h"

#include "envelorix/store/storage_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_set>

namespace envelorix {

using namespace store_detail;

namespace store_detail {

// --- Connections -------------------------------------------------------------------------------

namespace {

// Closes a thread's connections when the thread ends, so run-now threads leave none behind.
struct ThreadConnections {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    ~ThreadConnections() {
        const std::thread::id self = std::this_thread::get_id();
        for (const auto &weak : pools)
            if (auto pool = weak.lock()) pool->forget(self);
    }
};

thread_local ThreadConnections thread_connections;

}  // namespace

std::shared_ptr<ConnectionPool::Pooled> ConnectionPool::_open() const {
    auto pooled = std::make_shared<Pooled>();
    // A kept connection would go on writing to a database file deleted or replaced, unnoticed.
    pooled->file_id = file_identity(_path);
    pooled->db = std::make_unique<PooledDatabase>(connect(_path, false));
    return pooled;
}

ConnectionPool::Lease ConnectionPool::acquire() {
    const std::thread::id self = std::this_thread::get_id();
    std::shared_ptr<Pooled> pooled;
    {
        std::lock_guard lock(_mutex);
        if (auto it = _by_thread.find(self); it != _by_thread.end()) pooled = it->second;
    }
    if (pooled && pooled->busy) return Lease(_open());
    if (pooled && (pooled->discarded || !pooled->file_id || file_identity(_path) != pooled->file_id)) pooled = nullptr;
    if (pooled) {
        // A transaction left open by a failed rollback would make every later write of this
        // thread fail; start again from a clean connection.
        if (!sqlite3_get_autocommit(pooled->db->getHandle())) {
            try {
                pooled->db->exec("ROLLBACK");
            } catch (const SQLite::Exception &) {
                pooled = nullptr;
            }
        }
        if (pooled) return Lease(pooled);
    }
    pooled = _open();
    bool known = false;
    {
        std::lock_guard lock(_mutex);
        known = _by_thread.count(self) != 0;
        _by_thread[self] = pooled;
    }
    if (!known) thread_connections.pools.push_back(weak_from_this());
    return Lease(pooled);
}

void ConnectionPool::forget(std::thread::id thread) {
    std::shared_ptr<Pooled> closing;  // closed outside the lock
    std::lock_guard lock(_mutex);
    if (auto it = _by_thread.find(thread); it != _by_thread.end()) {
        closing = std::move(it->second);
        _by_thread.erase(it);
    }
}

// --- Run memory rows ---------------------------------------------------------------------------

void create_run_memory_table(SQLite::Database &db) {
    // `is_member` 0 is the section's own row: its value, or "{}" when the section is an object
    // whose members follow in rows of their own. `is_member` 2 is one entry of an object member
    // kept in rows of its own: `member` is then the JSON array [member, entry] and the member's
    // row holds "{}". Row ids keep the order of first insertion.
    execute(db, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "workflow_id INTEGER NOT NULL, section TEXT NOT NULL, is_member INTEGER NOT NULL, "
                               "member TEXT NOT NULL, value_json TEXT NOT NULL)")
                    .arg(TABLE_RUN_MEMORY));
    execute(db, QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS workflow_run_memory_entry ON %1 "
                               "(workflow_id, section, is_member, member)")
                    .arg(TABLE_RUN_MEMORY));
    // A workflow's rows in the order they were first written, without sorting them all per read.
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS workflow_run_memory_order ON %1 (workflow_id, id)")
                    .arg(TABLE_RUN_MEMORY));
    // A count of the writes of each workflow's memory, which tells a memory kept since its last
    // write from the table. Every write of the table is in this file and counts itself, in
    // its own transaction: one row per save, where a trigger would cost one per row written.
    execute(db, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (workflow_id INTEGER PRIMARY KEY, serial INTEGER NOT NULL)")
                    .arg(TABLE_RUN_MEMORY_WRITES));
}

namespace {

void count_memory_write(SQLite::Database &db, qint64 workflow_id) {
    with_kept_statement(db,
                        QStringLiteral("INSERT INTO %1 (workflow_id, serial) VALUES (?, 1) "
                                       "ON CONFLICT (workflow_id) DO UPDATE SET serial = serial + 1")
                            .arg(TABLE_RUN_MEMORY_WRITES),
                        {workflow_id}, [](SQLite::Statement &statement) { return statement.exec(); });
}

qint64 run_memory_serial(SQLite::Database &db, qint64 workflow_id) {
    return with_kept_statement(db, QStringLiteral("SELECT serial FROM %1 WHERE workflow_id = ?").arg(TABLE_RUN_MEMORY_WRITES),
                               {workflow_id}, [](SQLite::Statement &statement) -> qint64 {
                                   return statement.executeStep() ? statement.getColumn(0).getInt64() : 0;
                               });
}

}  // namespace

namespace {

bool plain_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// A flat object of plain texts, whole numbers and flags, as a record of one file is stored
// (most members of a large memory are such records): read without the parser, which costs
// many times more. None for anything else.
std::optional<Json> flat_object(std::string_view text) {
    std::size_t at = 0;
    const auto skip = [&] {
        while (at < text.size() && text[at] == ' ') ++at;
    };
    const auto take = [&](char c) {
        skip();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    const auto plain_string = [&]() -> std::optional<std::string_view> {
        if (!take('"')) return std::nullopt;
        const std::size_t end = text.find('"', at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view value = text.substr(at, end - at);
        if (!plain_text(value)) return std::nullopt;
        at = end + 1;
        return value;
    };
    if (!take('{')) return std::nullopt;
    Json out = Json::object();
    if (take('}')) return at == text.size() ? std::optional<Json>(std::move(out)) : std::nullopt;
    // Room for as many members as the text has colons, which no member lacks: a growing
    // object would take its members' room several times over, and keep more than they need.
    auto &members = static_cast<Json::object_t::Container &>(out.get_ref<Json::object_t &>());
    members.reserve(std::size_t(std::count(text.begin() + std::ptrdiff_t(at), text.end(), ':')));
    do {
        const std::optional<std::string_view> key = plain_string();
        if (!key || !take(':')) return std::nullopt;
        skip();
        if (at >= text.size()) return std::nullopt;
        Json value;
        if (text[at] == '"') {
            const std::optional<std::string_view> string = plain_string();
            if (!string) return std::nullopt;
            value = std::string(*string);
        } else if (text.compare(at, 4, "true") == 0 || text.compare(at, 5, "false") == 0) {
            value = text[at] == 't';
            at += text[at] == 't' ? 4 : 5;
        } else {
            const std::size_t start = at;
            if (text[at] == '-') ++at;
            const std::size_t digits = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == digits || at - digits > 18) return std::nullopt;
            // As the parser reads them: a number without a sign as unsigned.
            if (digits == start) {
                std::uint64_t number = 0;
                std::from_chars(text.data() + start, text.data() + at, number);
                value = number;
            } else {
                std::int64_t number = 0;
                std::from_chars(text.data() + start, text.data() + at, number);
                value = number;
            }
        }
        for (const auto &member : members)
            if (member.first == *key) return std::nullopt;  // the parser decides what a repeat means
        members.emplace_back(std::string(*key), std::move(value));
    } while (take(','));
    if (!take('}')) return std::nullopt;
    skip();
    if (at != text.size()) return std::nullopt;
    return std::optional<Json>(std::move(out));
}

// A member's value as stored. Most are texts of printable ASCII without escapes (paths and
// fingerprints), or flat objects of such texts and numbers (records of files), which read the
// same without the parser, at a fraction of its cost.
Json stored_value(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && plain_text(text.substr(1, text.size() - 2)))
        return Json(std::string(text.substr(1, text.size() - 2)));
    if (!text.empty() && text.front() == '{')
        if (std::optional<Json> object = flat_object(text)) return std::move(*object);
    return parse_json_text(QString::fromUtf8(text.data(), qsizetype(text.size())), Json());
}

// A statement read row by row through SQLite's own calls: over a memory of many rows, a column
// object per value costs more than the value.
class RowReader {
public:
    RowReader(SQLite::Database &db, const QString &sql, qint64 bound) : _db(db.getHandle()) {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt *prepared = nullptr;
        check(sqlite3_prepare_v2(_db, text.constData(), int(text.size()), &prepared, nullptr));
        _statement.reset(prepared);
        check(sqlite3_bind_int64(prepared, 1, bound));
    }

    bool next() {
        const int result = sqlite3_step(_statement.get());
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_DONE) check(result);
        return false;
    }
    qint64 number(int column) const { return sqlite3_column_int64(_statement.get(), column); }
    // A text column as it lies in the row, valid until the statement moves on.
    std::string_view text(int column) const {
        const unsigned char *value = sqlite3_column_text(_statement.get(), column);
        if (!value) return std::string_view();
        const auto size = std::size_t(sqlite3_column_bytes(_statement.get(), column));
        return std::string_view(reinterpret_cast<const char *>(value), size);
    }

private:
    void check(int result) const {
        if (result != SQLITE_OK) throw SQLite::Exception(_db, result);
    }

    struct Finalize {
        void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
    };
    sqlite3 *_db;
    std::unique_ptr<sqlite3_stmt, Finalize> _statement;
};

constexpr qint64 SECTION_ROW = 0;
constexpr qint64 MEMBER_ROW = 1;
constexpr qint64 ENTRY_ROW = 2;

QString entry_path(const std::string &member, const std::string &entry) {
    return to_compact_json(Json::array({member, entry}));
}

// What every entry path of the member starts with: its array up to the entry's text.
QString entry_path_prefix(const std::string &member) {
    QString prefix = entry_path(member, std::string());
    prefix.chop(3);  // the empty entry's quotes and the closing bracket
    return prefix;
}

}  // namespace

Json read_run_memory(SQLite::Database &db, qint64 workflow_id, StoredMemory *base) {
    Json runtime = Json::object();
    if (base) base->clear();
    // Entries of members kept one row per entry, joined to their member once all rows are read.
    struct Entries {
        std::string section;
        std::string member;
        std::vector<std::tuple<std::string, Json, qint64>> items;  // entry, value, row id
    };
    std::vector<Entries> nested;
    std::map<std::pair<std::string, std::string>, std::size_t> nested_at;
    // The members of each section are gathered first and placed once their number is known:
    // the members of an object cannot be moved when it grows, only copied, and a section may
    // hold thousands. The sections themselves are few, and empty while they move.
    using Gathered = std::vector<std::pair<std::string, Json>>;
    std::unordered_map<std::string, Gathered> gathered;
    const auto place = [&](const std::string &name) {
        auto found = gathered.find(name);
        if (found == gathered.end() || found->second.empty()) return;
        Json &slot = runtime[name];
        if (!slot.is_object()) slot = Json::object();
        auto &members = slot.get_ref<Json::object_t &>();
        const std::size_t count = found->second.size();
        // With room for the members a run adds, which would otherwise copy them all.
        members.reserve(members.size() + count + count / 16 + 16);
        for (auto &[member, value] : found->second) members.emplace_back(std::move(member), std::move(value));
        Gathered().swap(found->second);
    };
    runtime.get_ref<Json::object_t &>().reserve(16);
    RowReader statement(db,
                        QStringLiteral("SELECT id, section, is_member, member, value_json FROM %1 "
                                       "WHERE workflow_id = ? ORDER BY id")
                            .arg(TABLE_RUN_MEMORY),
                        workflow_id);
    // Rows of one section mostly follow each other: its name and places are kept between them.
    std::string section;
    Json *section_slot = nullptr;
    StoredSection *section_base = nullptr;
    Gathered *section_members = nullptr;
    while (statement.next()) {
        if (const std::string_view name = statement.text(1); !section_slot || name != section) {
            section.assign(name);
            section_slot = nullptr;
            section_base = nullptr;
            section_members = nullptr;
        }
        const qint64 row_id = statement.number(0);
        const qint64 kind = statement.number(2);
        Json value = stored_value(statement.text(4));
        if (kind == ENTRY_ROW) {
            const std::string_view text = statement.text(3);
            const Json path = parse_json_text(QString::fromUtf8(text.data(), qsizetype(text.size())), Json());
            if (!path.is_array() || path.size() != 2 || !path[0].is_string() || !path[1].is_string()) continue;
            const auto key = std::make_pair(section, path[0].get<std::string>());
            auto at = nested_at.find(key);
            if (at == nested_at.end()) {
                at = nested_at.emplace(key, nested.size()).first;
                nested.push_back(Entries{key.first, key.second, {}});
            }
            nested[at->second].items.emplace_back(path[1].get<std::string>(), std::move(value), row_id);
            continue;
        }
        // A section met for the first time may move the others: places are taken afresh then.
        if (!section_slot) section_slot = &runtime[section];
        Json &slot = *section_slot;
        if (base && !section_base) section_base = &(*base)[section];
        if (kind == SECTION_ROW) {
            place(section);  // members read before it are the section's as they were
            if (!value.is_object()) slot = value;
            else if (!slot.is_object()) slot = Json::object();
            if (base) {
                StoredSection &stored = *section_base;
                stored.is_object = slot.is_object();
                if (!stored.is_object) stored.value = slot;
            }
            continue;
        }
        if (!slot.is_object()) slot = Json::object();
        std::string member(statement.text(3));
        if (base) {
            StoredSection &stored = *section_base;
            stored.is_object = true;
            stored.members.add(member, StoredRows::content_of(member, value), row_id);
        }
        // Members are unique in the table: appended without the search for an equal key that
        // an insertion into an ordered object makes, which would cost the square of their number.
        if (!section_members) section_members = &gathered[section];
        section_members->emplace_back(std::move(member), std::move(value));
    }
    for (auto &[name, members] : gathered) place(name);
    for (Entries &group : nested) {
        Json &slot = runtime[group.section];
        if (!slot.is_object()) slot = Json::object();
        auto &members = slot.get_ref<Json::object_t &>();
        auto member = std::find_if(members.begin(), members.end(),
                                   [&](const auto &item) { return item.first == group.member; });
        if (member == members.end()) {
            members.emplace_back(group.member, Json::object());
            member = std::prev(members.end());
        }
        if (!member->second.is_object()) member->second = Json::object();
        auto &entries = member->second.get_ref<Json::object_t &>();
        entries.reserve(entries.size() + group.items.size());
        StoredRows *stored_entries = nullptr;
        if (base) {
            StoredSection &stored = (*base)[group.section];
            stored.is_object = true;
            stored_entries = &stored.expanded[group.member];
            stored_entries->reserve(group.items.size());
        }
        for (auto &[key, value, row_id] : group.items) {
            if (stored_entries) stored_entries->add(key, StoredRows::content_of(key, value), row_id);
            entries.emplace_back(std::move(key), std::move(value));
        }
    }
    return runtime;
}

// --- Stored rows -------------------------------------------------------------------------------

namespace {

std::uint64_t standard_name_hash(std::string_view name) { return std::hash<std::string_view>()(name); }

}  // namespace

std::uint64_t (*stored_name_hash)(std::string_view name) = standard_name_hash;

namespace {

// The hash of contents: it lives only as long as the process, and is taken of every member as
// the memory is read and of every member a whole save compares, so it takes eight bytes a step.
std::uint64_t content_step(std::uint64_t hash, std::uint64_t value) {
    hash ^= value;
    hash *= 0x9fb21c651e98df25ull;
    return hash ^ (hash >> 29);
}

std::uint64_t content_bytes(std::uint64_t hash, std::string_view bytes) {
    hash = content_step(hash, bytes.size());
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        hash = content_step(hash, word);
    }
    if (at < bytes.size()) {
        std::uint64_t tail = 0;
        std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
        hash = content_step(hash, tail);
    }
    return hash;
}

// Equal values of the same kinds hash alike; a number goes in with its kind, as the parser's
// own hash takes it.
std::uint64_t content_value(std::uint64_t hash, const Json &value) {
    hash = content_step(hash, std::uint64_t(value.type()) + 1);
    switch (value.type()) {
    case Json::value_t::object:
        hash = content_step(hash, value.size());
        for (const auto &[key, item] : value.get_ref<const Json::object_t &>()) {
            hash = content_bytes(hash, key);
            hash = content_value(hash, item);
        }
        return hash;
    case Json::value_t::array:
        hash = content_step(hash, value.size());
        for (const Json &item : value.get_ref<const Json::array_t &>()) hash = content_value(hash, item);
        return hash;
    case Json::value_t::string:
        return content_bytes(hash, value.get_ref<const std::string &>());
    case Json::value_t::boolean:
        return content_step(hash, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
        return content_step(hash, std::uint64_t(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
        return content_step(hash, value.get<std::uint64_t>());
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        return content_step(hash, bits);
    }
    case Json::value_t::binary: {
        const auto &binary = value.get_binary();
        hash = content_step(hash, binary.has_subtype() ? binary.subtype() + 1 : 0);
        return content_bytes(hash, std::string_view(reinterpret_cast<const char *>(binary.data()), binary.size()));
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
        return hash;
    }
    return hash;
}

}  // namespace

std::uint64_t StoredRows::content_of(std::string_view name, const Json &value) {
    // The name goes in by another hash than the one rows are filed under, so that two names
    // filed together still differ here.
    return content_value(content_bytes(0x243f6a8885a308d3ull, name), value);
}

std::size_t StoredRows::_home(std::uint64_t name) const {
    // Mixed first: a weak hash of names (or all names under one) still spreads over the slots.
    name ^= name >> 33;
    name *= 0xff51afd7ed558ccdull;
    name ^= name >> 33;
    return std::size_t(name) & (_slots.size() - 1);
}

template <typename Visit>
bool StoredRows::_each_of(std::uint64_t name, Visit visit) const {
    if (_slots.empty()) return false;
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t at = _home(name); _slots[at].id != EMPTY; at = (at + 1) & mask)
        if (_slots[at].name == name && visit(_slots[at], at)) return true;
    return false;
}

void StoredRows::_resize(std::size_t slots) {
    std::vector<Row> old = std::move(_slots);
    _slots.assign(slots, Row{0, 0, EMPTY});
    for (const Row &row : old)
        if (row.id != EMPTY) _place(row);
}

void StoredRows::reserve(std::size_t count) {
    std::size_t slots = 16;
    while (slots * 7 < count * 10) slots *= 2;  // at most seven slots in ten taken
    if (slots > _slots.size()) _resize(slots);
}

void StoredRows::_place(const Row &row) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t at = _home(row.name);
    while (_slots[at].id != EMPTY) at = (at + 1) & mask;
    _slots[at] = row;
}

// Each row after the gap that may stand nearer its place moves into it, so that every row
// stays reachable from its place without passing an empty slot.
void StoredRows::_remove(std::size_t slot) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t gap = slot;
    for (std::size_t at = (gap + 1) & mask; _slots[at].id != EMPTY; at = (at + 1) & mask) {
        const std::size_t home = _home(_slots[at].name);
        const bool stays = gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
        if (stays) continue;
        _slots[gap] = _slots[at];
        gap = at;
    }
    _slots[gap].id = EMPTY;
    --_count;
}

void StoredRows::add(std::string_view name, std::uint64_t content, qint64 id) {
    if ((_count + 1) * 10 > _slots.size() * 7) reserve(_count + 1);
    _place(Row{stored_name_hash(name), content, id});
    ++_count;
}

bool StoredRows::may_hold(std::string_view name) const {
    return _each_of(stored_name_hash(name), [](const Row &, std::size_t) { return true; });
}

std::optional<qint64> StoredRows::unchanged(std::string_view name, std::uint64_t content) const {
    std::optional<qint64> id;
    _each_of(stored_name_hash(name), [&](const Row &row, std::size_t) {
        if (row.content == content) id = row.id;
        return bool(id);
    });
    return id;
}

bool StoredRows::holds_id(std::string_view name, qint64 id) const {
    return _each_of(stored_name_hash(name), [&](const Row &row, std::size_t) { return row.id == id; });
}

void StoredRows::apply(const Edit &edit) {
    std::optional<std::size_t> slot;
    _each_of(edit.name, [&](const Row &row, std::size_t at) {
        if (row.id == edit.id) slot = at;
        return bool(slot);
    });
    if (slot) {
        if (edit.erased) _remove(*slot);
        else _slots[*slot].content = edit.content;
        return;
    }
    if (edit.erased) return;
    if ((_count + 1) * 10 > _slots.size() * 7) reserve(_count + 1);
    _place(Row{edit.name, edit.content, edit.id});
    ++_count;
}

std::vector<std::pair<std::uint64_t, qint64>> StoredRows::others(const std::vector<qint64> &kept) const {
    std::vector<std::pair<std::uint64_t, qint64>> result;
    for (const Row &row : _slots)
        if (row.id != EMPTY && !std::binary_search(kept.begin(), kept.end(), row.id)) result.emplace_back(row.name, row.id);
    return result;
}

// --- Writing -----------------------------------------------------------------------------------

namespace {

const QString &upsert_sql() {
    static const QString sql =
        QStringLiteral("INSERT INTO %1 (workflow_id, section, is_member, member, value_json) VALUES (?, ?, ?, ?, ?) "
                       "ON CONFLICT (workflow_id, section, is_member, member) DO UPDATE SET value_json = "
                       "excluded.value_json RETURNING id")
            .arg(TABLE_RUN_MEMORY);
    return sql;
}

// The first column of the row the statement returns, if it returns one.
std::optional<qint64> returned_id(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values) {
    return with_kept_statement(db, sql, values, [](SQLite::Statement &statement) -> std::optional<qint64> {
        if (!statement.executeStep()) return std::nullopt;
        return statement.getColumn(0).getInt64();
    });
}

// The id of the row written.
qint64 upsert_row(SQLite::Database &db, qint64 workflow_id, const std::string &section, qint64 kind,
                  const QString &member, const Json &value) {
    return returned_id(db, upsert_sql(),
                       {workflow_id, QString::fromStdString(section), kind, member, to_compact_json(value)})
        .value_or(0);
}

qint64 upsert(SQLite::Database &db, qint64 workflow_id, const std::string &section, bool is_member,
              const std::string &member, const Json &value) {
    return upsert_row(db, workflow_id, section, is_member ? MEMBER_ROW : SECTION_ROW, QString::fromStdString(member),
                      value);
}

qint64 upsert_entry(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member,
                    const std::string &entry, const Json &value) {
    return upsert_row(db, workflow_id, section, ENTRY_ROW, entry_path(member, entry), value);
}

// The id of the row deleted, if there was one.
std::optional<qint64> delete_entry(SQLite::Database &db, qint64 workflow_id, const std::string &section,
                                   const std::string &member, const std::string &entry) {
    return returned_id(db,
                       QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member = 2 "
                                      "AND member = ? RETURNING id")
                           .arg(TABLE_RUN_MEMORY),
                       {workflow_id, QString::fromStdString(section), entry_path(member, entry)});
}

// An entry that goes over to another map of the section in one save (a row noted as being
// sent, then recorded as sent) keeps its row while that row is the workflow's newest: read
// back in the order of row ids it then stands last in its new map, as a new row would, and
// the write leaves the order index and the table's last page alone, where a delete and an
// insert would free a page and take another. The id of the row, none when it is not the newest.
std::optional<qint64> move_newest_entry(SQLite::Database &db, qint64 workflow_id, const std::string &section,
                                        const std::string &from, const std::string &to, const std::string &entry,
                                        const Json &value) {
    return returned_id(db,
                       QStringLiteral("UPDATE OR IGNORE %1 SET member = ?, value_json = ? WHERE workflow_id = ? "
                                      "AND section = ? AND is_member = 2 AND member = ? AND "
                                      "id = (SELECT max(id) FROM %1 WHERE workflow_id = ?) RETURNING id")
                           .arg(TABLE_RUN_MEMORY),
                       {entry_path(to, entry), to_compact_json(value), workflow_id,
                        QString::fromStdString(section), entry_path(from, entry), workflow_id});
}

// Every entry row of the member.
void delete_entries(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member) {
    const QString prefix = entry_path_prefix(member);
    execute(db,
            QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member = 2 AND "
                           "substr(member, 1, length(?)) = ?")
                .arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section), prefix, prefix});
}

// The member goes over to one row per entry; its own row keeps its place. The id of its row.
qint64 write_expanded(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member,
                      const Json &value, StoredRows &entries) {
    const qint64 id = upsert(db, workflow_id, section, true, member, Json::object());
    delete_entries(db, workflow_id, section, member);
    for (auto item = value.begin(); item != value.end(); ++item)
        entries.add(item.key(), StoredRows::content_of(item.key(), item.value()),
                    upsert_entry(db, workflow_id, section, member, item.key(), item.value()));
    return id;
}

void delete_section(SQLite::Database &db, qint64 workflow_id, const std::string &section) {
    execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ?").arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section)});
}

void delete_members(SQLite::Database &db, qint64 workflow_id, const std::string &section) {
    execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member <> 0").arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section)});
}

// Deletes a member's row, and its entry rows when it is kept one row per entry; the id of the
// member's row, if there was one.
std::optional<qint64> delete_member(SQLite::Database &db, qint64 workflow_id, const std::string &section,
                                    const std::string &member, bool expanded) {
    const std::optional<qint64> id = with_kept_statement(
        db,
        QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member = 1 AND member = ? "
                       "RETURNING id")
            .arg(TABLE_RUN_MEMORY),
        {workflow_id, Utf8Text{&section}, Utf8Text{&member}}, [](SQLite::Statement &statement) {
            std::optional<qint64> deleted;
            // Run to its end, so that no statement is left going when the transaction commits.
            for (bool row = statement.executeStep(); row; row = statement.executeStep())
                deleted = statement.getColumn(0).getInt64();
            return deleted;
        });
    if (expanded) delete_entries(db, workflow_id, section, member);
    return id;
}

// The row of the id, by which a member is known that the memory no longer names; its name.
std::optional<std::string> delete_row(SQLite::Database &db, qint64 id) {
    SQLite::Statement statement =
        prepare(db, QStringLiteral("DELETE FROM %1 WHERE id = ? RETURNING member").arg(TABLE_RUN_MEMORY), {id});
    if (!statement.executeStep()) return std::nullopt;
    return statement.getColumn(0).getString();
}

// (member, edit) of members kept one row per entry
using EntryEdits = std::vector<std::pair<std::string, StoredRows::Edit>>;

// Writes what differs between the stored rows and the object `value`: rows written or gone,
// by `write` (name, value) -> id and `remove` id, where `compared` (name, value) is what the
// row holds. Returns the edits that bring the rows up to date once every statement ran.
template <typename Compared, typename Write, typename Remove>
std::vector<StoredRows::Edit> write_row_changes(const StoredRows &stored, const Json &value, Compared compared,
                                                Write write, Remove remove) {
    std::vector<StoredRows::Edit> edits;
    std::vector<qint64> kept;  // ids of the stored rows the value still holds
    kept.reserve(value.size());
    for (auto item = value.begin(); item != value.end(); ++item) {
        const std::uint64_t content = StoredRows::content_of(item.key(), compared(item.key(), item.value()));
        if (const std::optional<qint64> id = stored.unchanged(item.key(), content)) {
            kept.push_back(*id);
            continue;
        }
        const qint64 id = write(item.key(), item.value());
        if (stored.holds_id(item.key(), id)) kept.push_back(id);
        edits.push_back(StoredRows::written(item.key(), content, id));
    }
    if (kept.size() == stored.size()) return edits;
    std::sort(kept.begin(), kept.end());
    for (const auto &[name, id] : stored.others(kept)) {
        remove(id);
        edits.push_back(StoredRows::erased(name, id));
    }
    return edits;
}

const Json &as_it_is(const std::string &, const Json &value) { return value; }

}  // namespace

void write_run_memory(SQLite::Database &db, qint64 workflow_id, const Json &runtime_in, StoredMemory &base) {
    count_memory_write(db, workflow_id);
    static const Json empty = Json::object();
    static const Json empty_object = Json::object();
    const Json &runtime = runtime_in.is_object() ? runtime_in : empty;
    StoredMemory updated_sections;  // sections rewritten whole, installed after the statements
    std::vector<std::pair<std::string, std::function<void(StoredSection &)>>> edits;

    for (auto item = runtime.begin(); item != runtime.end(); ++item) {
        const std::string &section = item.key();
        const Json &value = item.value();
        auto stored = base.find(section);
        const bool known = stored != base.end();
        // A section that changes kind keeps its row, and so its place.
        if (!value.is_object()) {
            if (known && !stored->second.is_object && stored->second.value == value) continue;
            if (known && stored->second.is_object) delete_members(db, workflow_id, section);
            upsert(db, workflow_id, section, false, std::string(), value);
            updated_sections[section] = StoredSection{false, value, {}, {}};
            continue;
        }
        if (!known || !stored->second.is_object) {
            upsert(db, workflow_id, section, false, std::string(), Json::object());
            StoredSection fresh{true, Json(), {}, {}};
            fresh.members.reserve(value.size());
            for (auto member = value.begin(); member != value.end(); ++member)
                fresh.members.add(member.key(), StoredRows::content_of(member.key(), member.value()),
                                  upsert(db, workflow_id, section, true, member.key(), member.value()));
            updated_sections[section] = std::move(fresh);
            continue;
        }
        const auto &expanded = stored->second.expanded;
        std::vector<std::string> collapsed;  // members no longer kept one row per entry
        std::vector<std::string> removed_names;  // members gone, by the name their row held
        EntryEdits entry_edits;
        // A member kept one row per entry that is still a map: its entries are compared, its
        // own row holds "{}".
        const auto kept_expanded = [&](const std::string &member, const Json &member_value) {
            return member_value.is_object() && expanded.count(member) != 0;
        };
        if (!expanded.empty())
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!kept_expanded(member.key(), member.value())) continue;
                for (const StoredRows::Edit &edit : write_row_changes(
                         expanded.at(member.key()), member.value(), as_it_is,
                         [&](const std::string &entry, const Json &entry_value) {
                             return upsert_entry(db, workflow_id, section, member.key(), entry, entry_value);
                         },
                         [&](qint64 id) { delete_row(db, id); }))
                    entry_edits.emplace_back(member.key(), edit);
            }
        std::vector<StoredRows::Edit> member_edits = write_row_changes(
            stored->second.members, value,
            [&](const std::string &member, const Json &member_value) -> const Json & {
                return kept_expanded(member, member_value) ? empty_object : member_value;
            },
            [&](const std::string &member, const Json &member_value) {
                if (kept_expanded(member, member_value))
                    return upsert(db, workflow_id, section, true, member, Json::object());
                if (expanded.count(member)) {
                    delete_entries(db, workflow_id, section, member);
                    collapsed.push_back(member);
                }
                return upsert(db, workflow_id, section, true, member, member_value);
            },
            [&](qint64 id) {
                if (std::optional<std::string> name = delete_row(db, id)) {
                    if (expanded.count(*name)) delete_entries(db, workflow_id, section, *name);
                    removed_names.push_back(std::move(*name));
                }
            });
        if (member_edits.empty() && entry_edits.empty()) continue;
        edits.emplace_back(section, [member_edits = std::move(member_edits), collapsed = std::move(collapsed),
                                     removed_names = std::move(removed_names),
                                     entry_edits = std::move(entry_edits)](StoredSection &target) {
            for (const StoredRows::Edit &edit : member_edits) target.members.apply(edit);
            for (const std::string &name : collapsed) target.expanded.erase(name);
            for (const std::string &name : removed_names) target.expanded.erase(name);
            for (const auto &[member, edit] : entry_edits) target.expanded[member].apply(edit);
        });
    }
    std::vector<std::string> dropped;
    for (const auto &[section, _] : base)
        if (!runtime.contains(section)) dropped.push_back(section);
    for (const std::string &section : dropped) delete_section(db, workflow_id, section);

    // Every statement ran: the base follows.
    for (auto &[section, edit] : edits) edit(base[section]);
    for (auto &[section, stored] : updated_sections) base[section] = std::move(stored);
    for (const std::string &section : dropped) base.erase(section);
}
namespace {

// A member looked up from the newest end: members a run adds or changes are mostly the
// newest ones, where a search from the oldest would pass the whole memory first.
const Json *newest_member(const Json &values, const std::string &member) {
    if (!values.is_object()) return nullptr;
    const auto &object = values.get_ref<const Json::object_t &>();
    for (auto it = object.rbegin(); it != object.rend(); ++it)
        if (it->first == member) return &it->second;
    return nullptr;
}

struct EntryMove {
    std::size_t index;  // of the change that adds the entry to its new map
    const Json *value;
};

// A later change of the batch that adds the entry removed by change `at` to another map of
// the same section, one kept one row per entry that does not hold the entry yet, with no
// change of either map in between.
std::optional<EntryMove> entry_moving_to(const Json &runtime, const StoredMemory &base,
                                         const std::vector<RunMemoryChange> &changes, std::size_t at) {
    const RunMemoryChange &removal = changes[at];
    const auto stored = base.find(removal.section);
    for (std::size_t index = at + 1; index < changes.size(); ++index) {
        const RunMemoryChange &change = changes[index];
        if (change.section != removal.section) continue;
        if (change.member == removal.member) return std::nullopt;
        if (change.removed || !change.entry || *change.entry != *removal.entry) continue;
        for (std::size_t between = at + 1; between < index; ++between)
            if (changes[between].section == change.section && changes[between].member == change.member)
                return std::nullopt;
        const auto entries = stored->second.expanded.find(change.member);
        if (entries == stored->second.expanded.end() || entries->second.may_hold(*change.entry)) return std::nullopt;
        const Json *map = newest_member(runtime.at(change.section), change.member);
        const Json *value = map && map->is_object() ? newest_member(*map, *change.entry) : nullptr;
        if (!value) return std::nullopt;
        return EntryMove{index, value};
    }
    return std::nullopt;
}

}  // namespace

void write_run_memory_members(SQLite::Database &db, qint64 workflow_id, const Json &runtime_in, StoredMemory &base,
                              const std::vector<RunMemoryChange> &members) {
    count_memory_write(db, workflow_id);
    static const Json empty = Json::object();
    const Json &runtime = runtime_in.is_object() ? runtime_in : empty;
    // The sections themselves are few: any change among them goes the whole way.
    bool same_sections = runtime.size() == base.size();
    for (auto item = runtime.begin(); same_sections && item != runtime.end(); ++item) {
        auto stored = base.find(item.key());
        same_sections = stored != base.end() && stored->second.is_object == item->is_object() &&
                        (item->is_object() || stored->second.value == *item);
    }
    if (!same_sections) {
        write_run_memory(db, workflow_id, runtime, base);
        return;
    }
    // Applied to the base after the statements: (section, edit) of members, (section, member,
    // edit) of entries, members now kept one row per entry and members no longer so.
    std::vector<std::pair<std::string, StoredRows::Edit>> written;
    std::vector<std::tuple<std::string, std::string, StoredRows::Edit>> entries_written;
    std::vector<std::tuple<std::string, std::string, StoredRows>> expanded_now;
    std::vector<std::pair<std::string, std::string>> collapsed;
    static const Json empty_object = Json::object();
    std::vector<bool> moved_here(members.size(), false);  // the entry came over from another map
    for (std::size_t at = 0; at < members.size(); ++at) {
        if (moved_here[at]) continue;
        const RunMemoryChange &change = members[at];
        const std::string &section = change.section;
        const std::string &member = change.member;
        auto stored = base.find(section);
        if (stored == base.end() || !stored->second.is_object) continue;
        const StoredRows &stored_members = stored->second.members;
        const Json *value = change.removed && !change.entry ? nullptr : newest_member(runtime.at(section), member);
        auto expanded = stored->second.expanded.find(member);
        const bool expanded_in_batch =
            std::any_of(expanded_now.begin(), expanded_now.end(),
                        [&](const auto &item) { return std::get<0>(item) == section && std::get<1>(item) == member; });
        if (change.entry && value && value->is_object()) {
            if (expanded_in_batch) continue;  // written whole a moment ago
            if (expanded == stored->second.expanded.end()) {
                StoredRows entries;
                const qint64 id = write_expanded(db, workflow_id, section, member, *value, entries);
                written.emplace_back(section, StoredRows::written(member, StoredRows::content_of(member, empty_object), id));
                expanded_now.emplace_back(section, member, std::move(entries));
                continue;
            }
            const std::string &entry = *change.entry;
            const Json *entry_value = change.removed ? nullptr : newest_member(*value, entry);
            if (!entry_value) {
                if (!expanded->second.may_hold(entry)) continue;
                if (const auto move = entry_moving_to(runtime, base, members, at)) {
                    const std::string &to = members[move->index].member;
                    if (const std::optional<qint64> id =
                            move_newest_entry(db, workflow_id, section, member, to, entry, *move->value)) {
                        entries_written.emplace_back(section, member, StoredRows::erased(stored_name_hash(entry), *id));
                        entries_written.emplace_back(
                            section, to, StoredRows::written(entry, StoredRows::content_of(entry, *move->value), *id));
                        moved_here[move->index] = true;
                        continue;
                    }
                }
                if (const std::optional<qint64> id = delete_entry(db, workflow_id, section, member, entry))
                    entries_written.emplace_back(section, member, StoredRows::erased(stored_name_hash(entry), *id));
            } else {
                const std::uint64_t content = StoredRows::content_of(entry, *entry_value);
                if (expanded->second.unchanged(entry, content)) continue;
                const qint64 id = upsert_entry(db, workflow_id, section, member, entry, *entry_value);
                entries_written.emplace_back(section, member, StoredRows::written(entry, content, id));
            }
            continue;
        }
        // The member as a whole: a plain value, gone, or a map named without an entry.
        const bool was_expanded = expanded != stored->second.expanded.end() || expanded_in_batch;
        if (!value) {
            if (!stored_members.may_hold(member)) continue;
            if (const std::optional<qint64> id = delete_member(db, workflow_id, section, member, was_expanded))
                written.emplace_back(section, StoredRows::erased(stored_name_hash(member), *id));
        } else {
            const std::uint64_t content = StoredRows::content_of(member, *value);
            if (!was_expanded && stored_members.unchanged(member, content)) continue;
            if (was_expanded) delete_entries(db, workflow_id, section, member);
            const qint64 id = upsert(db, workflow_id, section, true, member, *value);
            written.emplace_back(section, StoredRows::written(member, content, id));
        }
        collapsed.emplace_back(section, member);
    }
    for (auto &[section, member, entries] : expanded_now) base[section].expanded[member] = std::move(entries);
    for (auto &[section, member, edit] : entries_written) base[section].expanded[member].apply(edit);
    for (auto &[section, edit] : written) base[section].members.apply(edit);
    for (auto &[section, member] : collapsed) base[section].expanded.erase(member);
}

namespace {

StoredMemory &cached_base(SQLite::Database &db, RunMemoryCache &cache, qint64 workflow_id) {
    cache.drop_kept(workflow_id);  // whatever writes next makes it differ from the table
    auto cached = cache.by_workflow.find(workflow_id);
    if (cached == cache.by_workflow.end()) {
        cached = cache.by_workflow.emplace(workflow_id, StoredMemory()).first;
        read_run_memory(db, workflow_id, &cached->second);
    }
    return cached->second;
}

}  // namespace

void write_cached_run_memory(SQLite::Database &db, RunMemoryCache &cache, qint64 workflow_id, const Json &runtime) {
    write_run_memory(db, workflow_id, runtime, cached_base(db, cache, workflow_id));
}

bool workflow_exists(SQLite::Database &db, qint64 workflow_id) {
    return with_kept_statement(db, QStringLiteral("SELECT 1 FROM workflows WHERE id = ?"), {workflow_id},
                               [](SQLite::Statement &statement) { return statement.executeStep(); });
}

void delete_run_memory(SQLite::Database &db, std::optional<qint64> workflow_id) {
    if (workflow_id) {
        count_memory_write(db, *workflow_id);
        execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ?").arg(TABLE_RUN_MEMORY), {*workflow_id});
    } else {
        execute(db, QStringLiteral("UPDATE %1 SET serial = serial + 1").arg(TABLE_RUN_MEMORY_WRITES));
        execute(db, QStringLiteral("DELETE FROM %1").arg(TABLE_RUN_MEMORY));
    }
}

Json config_without_run_memory(const Json &config) {
    if (!config.is_object() || !config.contains("runtime")) return config;
    Json stripped = Json::object();
    for (auto item = config.begin(); item != config.end(); ++item)
        if (item.key() != "runtime") stripped[item.key()] = item.value();
    return stripped;
}

namespace {

// Rows of the table: enough for the memory of a watched folder of about 200,000 files, or of
// many smaller ones, while what is kept stays in the order of 100 MB.
constexpr std::size_t KEPT_MEMORY_LIMIT = 250000;

// The rows the table holds of a memory, as its base counts them.
std::size_t memory_rows(const StoredMemory &base) {
    std::size_t rows = 0;
    for (const auto &[name, section] : base) {
        rows += 1 + section.members.size();
        for (const auto &[member, entries] : section.expanded) rows += entries.size();
    }
    return rows;
}

// Where two memories first differ; none when they hold the same. The order of members may
// differ: a memory read from the table is in the order its rows were first written, one kept
// in the order the run left it, and the engine gives the same answers over either.
std::optional<std::string> first_difference(const Json &stored, const Json &kept) {
    const auto same = [](const Json &a, const Json &b) { return nlohmann::json(a) == nlohmann::json(b); };
    if (same(stored, kept)) return std::nullopt;
    if (!stored.is_object() || !kept.is_object()) return std::string("the whole memory");
    const auto shown = [](const Json &object, const std::string &key) {
        return object.contains(key) ? object.at(key).dump() : std::string("none");
    };
    for (const auto &[name, section] : stored.items()) {
        if (!kept.contains(name)) return "section " + name + " (stored only)";
        const Json &other = kept.at(name);
        if (same(section, other)) continue;
        if (!section.is_object() || !other.is_object()) return "section " + name;
        for (const auto &[member, value] : section.items())
            if (!other.contains(member) || !same(value, other.at(member)))
                return "section " + name + ", member " + member + " (stored " + value.dump() + ", kept " + shown(other, member) + ")";
        for (const auto &[member, value] : other.items())
            if (!section.contains(member)) return "section " + name + ", member " + member + " (kept only: " + value.dump() + ")";
    }
    for (const auto &[name, section] : kept.items())
        if (!stored.contains(name)) return "section " + name + " (kept only)";
    return std::string("the whole memory");
}

}  // namespace

bool checks_kept_memory() {
    static const bool checks = !qEnvironmentVariableIsEmpty("ENVELORIX_CHECK_KEPT_MEMORY");
    return checks;
}

}  // namespace store_detail

// --- Run memory operations --------------------------------------------------------------

RunMemoryStore::RunMemoryStore(std::shared_ptr<ConnectionPool> connections, std::shared_ptr<RunMemoryCache> cache)
    : _connections(std::move(connections)), _cache(std::move(cache)) {}

Json RunMemoryStore::load(qint64 workflow_id) const {
    std::lock_guard lock(_cache->mutex);
    return guarded([&] {
        auto lease = _connections->acquire();
        if (auto kept = _cache->kept.find(workflow_id); kept != _cache->kept.end()) {
            if (run_memory_serial(lease.db(), workflow_id) == kept->second.serial) {
                // Handed over, not copied: the caller changes it, and hands it back after its
                // next whole save. Its base stays, as the table is unchanged.
                Json runtime = std::move(kept->second.runtime);
                _cache->drop_kept(workflow_id);
                if (checks_kept_memory()) _check_kept(lease.db(), workflow_id, runtime);
                return runtime;
            }
        }
        // The base read last time goes before this one is read: never two of them at once.
        _cache->forget(workflow_id);
        StoredMemory base;
        Json runtime = read_run_memory(lease.db(), workflow_id, &base);
        _cache->by_workflow[workflow_id] = std::move(base);
        return runtime;
    });
}

void RunMemoryStore::save_and_keep(qint64 workflow_id, Json &&runtime, const JournalEntries *noted) const {
    std::lock_guard lock(_cache->mutex);
    qint64 serial = 0;
    if (!_save_locked(workflow_id, runtime, nullptr, true, noted, &serial)) return;
    const auto base = _cache->by_workflow.find(workflow_id);
    if (base == _cache->by_workflow.end()) return;
    const std::size_t size = memory_rows(base->second);
    if (size > KEPT_MEMORY_LIMIT) return;
    while (_cache->kept_size + size > KEPT_MEMORY_LIMIT && !_cache->kept.empty()) {
        const auto oldest = std::min_element(_cache->kept.begin(), _cache->kept.end(), [](const auto &a, const auto &b) {
            return a.second.order < b.second.order;
        });
        _cache->drop_kept(oldest->first);
    }
    _cache->kept[workflow_id] = RunMemoryCache::Kept{std::move(runtime), serial, size, ++_cache->kept_order};
    _cache->kept_size += size;
}

void RunMemoryStore::_check_kept(SQLite::Database &db, qint64 workflow_id, const Json &kept) const {
    const Json stored = read_run_memory(db, workflow_id, nullptr);
    if (const std::optional<std::string> differs = first_difference(stored, kept))
        qFatal("The kept run memory of workflow %lld differs from the stored one at %s", static_cast<long long>(workflow_id),
               differs->c_str());
}

void RunMemoryStore::save(qint64 workflow_id, const Json &runtime, const JournalEntries *noted) const {
    _save(workflow_id, runtime, nullptr, true, noted);
}

void RunMemoryStore::save_members(qint64 workflow_id, const Json &runtime,
                                  const std::vector<RunMemoryChange> &members, const JournalEntries *noted) const {
    _save(workflow_id, runtime, &members, true, noted);
}

void RunMemoryStore::save_members_unsynced(qint64 workflow_id, const Json &runtime,
                                           const std::vector<RunMemoryChange> &members,
                                           const JournalEntries *noted) const {
    _save(workflow_id, runtime, &members, false, noted);
}

void RunMemoryStore::_save(qint64 workflow_id, const Json &runtime, const std::vector<RunMemoryChange> *members,
                           bool synced, const JournalEntries *noted) const {
    std::lock_guard lock(_cache->mutex);
    _save_locked(workflow_id, runtime, members, synced, noted);
}

bool RunMemoryStore::_save_locked(qint64 workflow_id, const Json &runtime, const std::vector<RunMemoryChange> *members,
                                  bool synced, const JournalEntries *noted, qint64 *serial) const {
    try {
        return guarded([&] {
            auto lease = _connections->acquire();
            SQLite::Database &db = lease.db();
            std::optional<UnsyncedCommits> unsynced;
            if (!synced) unsynced.emplace(lease);
            auto transaction = write_transaction(db);
            if (noted) append_run_journal(db, *noted);
            // A workflow deleted meanwhile gets no memory back.
            if (!workflow_exists(db, workflow_id)) {
                delete_run_memory(db, workflow_id);
                transaction.commit();
                _cache->forget(workflow_id);
                return false;
            }
            StoredMemory &base = cached_base(db, *_cache, workflow_id);
            if (members) write_run_memory_members(db, workflow_id, runtime, base, *members);
            else write_run_memory(db, workflow_id, runtime, base);
            if (serial) *serial = run_memory_serial(db, workflow_id);  // this write's, as no other can come between
            transaction.commit();
            return true;
        });
    } catch (...) {
        _cache->forget(workflow_id);  // the base may no longer match the table
        throw;
    }
}

std::optional<Json> RunMemoryStore::member(qint64 workflow_id, const QString &section, const QString &member) const {
    return guarded([&]() -> std::optional<Json> {
        auto lease = _connections->acquire();
        SQLite::Statement statement = prepare(lease.db(),
                                              QStringLiteral("SELECT value_json FROM %1 WHERE workflow_id = ? AND "
                                                             "section = ? AND is_member = 1 AND member = ?")
                                                  .arg(TABLE_RUN_MEMORY),
                                              {workflow_id, section, member});
        if (!statement.executeStep()) return std::nullopt;
        return parse_json_text(QString::fromStdString(statement.getColumn(0).getString()), Json());
    });
}

void RunMemoryStore::clear(qint64 workflow_id) const {
    std::lock_guard lock(_cache->mutex);
    _cache->forget(workflow_id);
    guarded([&] {
        auto lease = _connections->acquire();
        auto transaction = write_transaction(lease.db());
        delete_run_memory(lease.db(), workflow_id);
        transaction.commit();
    });
}

}  // namespace envelorix
