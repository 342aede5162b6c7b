#include "envelorix/store/storage.h"

#include "envelorix/store/storage_rows.h"

#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>

namespace envelorix {

using namespace store_detail;

namespace store_detail {

// --- Connections -------------------------------------------------------------------------------

namespace {

// Which file the path names now: a kept connection would go on writing to a database file
// that was deleted or replaced, unnoticed.
std::optional<std::pair<quint64, quint64>> file_identity(const QString &path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return std::pair<quint64, quint64>(quint64(info.st_dev), quint64(info.st_ino));
#else
    if (!QFile::exists(path)) return std::nullopt;
    return std::pair<quint64, quint64>(0, 0);
#endif
}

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
    pooled->file_id = file_identity(_path);
    pooled->db = std::make_unique<SQLite::Database>(connect(_path, false));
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
}

namespace {

// A member's value as stored. Most are texts of printable ASCII without escapes (paths and
// fingerprints), which read the same without the parser, at a fraction of its cost.
Json stored_value(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        std::all_of(text.begin() + 1, text.end() - 1, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
        return Json(std::string(text.substr(1, text.size() - 2)));
    return parse_json_text(QString::fromUtf8(text.data(), qsizetype(text.size())), Json());
}

// A text column as it lies in the row, valid until the statement moves on.
std::string_view column_text(const SQLite::Statement &statement, int column) {
    const SQLite::Column value = statement.getColumn(column);
    const char *text = value.getText();
    return std::string_view(text, std::size_t(value.getBytes()));
}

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
        std::vector<std::pair<std::string, Json>> items;
    };
    std::vector<Entries> nested;
    std::map<std::pair<std::string, std::string>, std::size_t> nested_at;
    // Members per section, so that each section's members are placed once: its members cannot
    // be moved when the object grows, only copied.
    std::unordered_map<std::string, std::size_t> member_counts;
    SQLite::Statement counts = prepare(db,
                                       QStringLiteral("SELECT section, count(*) FROM %1 WHERE workflow_id = ? AND "
                                                      "is_member = 1 GROUP BY section")
                                           .arg(TABLE_RUN_MEMORY),
                                       {workflow_id});
    while (counts.executeStep()) member_counts[counts.getColumn(0).getString()] = std::size_t(counts.getColumn(1).getInt64());
    SQLite::Statement statement = prepare(db,
                                          QStringLiteral("SELECT section, is_member, member, value_json FROM %1 "
                                                         "WHERE workflow_id = ? ORDER BY id")
                                              .arg(TABLE_RUN_MEMORY),
                                          {workflow_id});
    // Rows of one section mostly follow each other: its name and places are kept between them.
    std::string section;
    Json *section_slot = nullptr;
    StoredSection *section_base = nullptr;
    while (statement.executeStep()) {
        if (const std::string_view name = column_text(statement, 0); !section_slot || name != section) {
            section.assign(name);
            section_slot = nullptr;
            section_base = nullptr;
        }
        const qint64 kind = statement.getColumn(1).getInt64();
        Json value = stored_value(column_text(statement, 3));
        if (kind == ENTRY_ROW) {
            const std::string_view text = column_text(statement, 2);
            const Json path = parse_json_text(QString::fromUtf8(text.data(), qsizetype(text.size())), Json());
            if (!path.is_array() || path.size() != 2 || !path[0].is_string() || !path[1].is_string()) continue;
            const auto key = std::make_pair(section, path[0].get<std::string>());
            auto at = nested_at.find(key);
            if (at == nested_at.end()) {
                at = nested_at.emplace(key, nested.size()).first;
                nested.push_back(Entries{key.first, key.second, {}});
            }
            nested[at->second].items.emplace_back(path[1].get<std::string>(), std::move(value));
            continue;
        }
        // A section met for the first time may move the others: places are taken afresh then.
        if (!section_slot) section_slot = &runtime[section];
        Json &slot = *section_slot;
        if (base && !section_base) section_base = &(*base)[section];
        if (kind == SECTION_ROW) {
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
        if (auto &members = slot.get_ref<Json::object_t &>(); members.empty()) {
            const std::size_t count = member_counts[section];
            members.reserve(count);
            if (base) section_base->members.reserve(count);
        }
        std::string member(column_text(statement, 2));
        if (base) {
            StoredSection &stored = *section_base;
            stored.is_object = true;
            stored.members.insert_or_assign(member, value);
        }
        // Members are unique in the table: appended without the search for an equal key that
        // an insertion into an ordered object makes, which would cost the square of their number.
        slot.get_ref<Json::object_t &>().emplace_back(std::move(member), std::move(value));
    }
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
        std::unordered_map<std::string, Json> *stored_entries = nullptr;
        if (base) {
            StoredSection &stored = (*base)[group.section];
            stored.is_object = true;
            stored.members[group.member] = Json::object();
            stored_entries = &stored.expanded[group.member];
        }
        for (auto &[key, value] : group.items) {
            if (stored_entries) stored_entries->emplace(key, value);
            entries.emplace_back(std::move(key), std::move(value));
        }
    }
    return runtime;
}

namespace {

const QString &upsert_sql() {
    static const QString sql =
        QStringLiteral("INSERT INTO %1 (workflow_id, section, is_member, member, value_json) VALUES (?, ?, ?, ?, ?) "
                       "ON CONFLICT (workflow_id, section, is_member, member) DO UPDATE SET value_json = "
                       "excluded.value_json")
            .arg(TABLE_RUN_MEMORY);
    return sql;
}

void upsert_row(SQLite::Database &db, qint64 workflow_id, const std::string &section, qint64 kind,
                const QString &member, const Json &value) {
    execute(db, upsert_sql(), {workflow_id, QString::fromStdString(section), kind, member, to_compact_json(value)});
}

void upsert(SQLite::Database &db, qint64 workflow_id, const std::string &section, bool is_member,
            const std::string &member, const Json &value) {
    upsert_row(db, workflow_id, section, is_member ? MEMBER_ROW : SECTION_ROW, QString::fromStdString(member), value);
}

void upsert_entry(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member,
                  const std::string &entry, const Json &value) {
    upsert_row(db, workflow_id, section, ENTRY_ROW, entry_path(member, entry), value);
}

void delete_entry(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member,
                  const std::string &entry) {
    execute(db,
            QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member = 2 AND member = ?")
                .arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section), entry_path(member, entry)});
}

// An entry that goes over to another map of the section in one save (a row noted as being
// sent, then recorded as sent) keeps its row while that row is the workflow's newest: read
// back in the order of row ids it then stands last in its new map, as a new row would, and
// the write leaves the order index and the table's last page alone, where a delete and an
// insert would free a page and take another. False when the row is not the newest one.
bool move_newest_entry(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &from,
                       const std::string &to, const std::string &entry, const Json &value) {
    return execute(db,
                   QStringLiteral("UPDATE OR IGNORE %1 SET member = ?, value_json = ? WHERE workflow_id = ? AND "
                                  "section = ? AND is_member = 2 AND member = ? AND "
                                  "id = (SELECT max(id) FROM %1 WHERE workflow_id = ?)")
                       .arg(TABLE_RUN_MEMORY),
                   {entry_path(to, entry), to_compact_json(value), workflow_id, QString::fromStdString(section),
                    entry_path(from, entry), workflow_id}) == 1;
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

// The member goes over to one row per entry; its own row keeps its place.
void write_expanded(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member,
                    const Json &value, std::unordered_map<std::string, Json> &entries) {
    upsert(db, workflow_id, section, true, member, Json::object());
    delete_entries(db, workflow_id, section, member);
    for (auto item = value.begin(); item != value.end(); ++item) {
        upsert_entry(db, workflow_id, section, member, item.key(), item.value());
        entries[item.key()] = item.value();
    }
}

void delete_section(SQLite::Database &db, qint64 workflow_id, const std::string &section) {
    execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ?").arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section)});
}

void delete_members(SQLite::Database &db, qint64 workflow_id, const std::string &section) {
    execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member <> 0").arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section)});
}

void delete_member(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member) {
    execute(db,
            QStringLiteral("DELETE FROM %1 WHERE workflow_id = ? AND section = ? AND is_member = 1 AND member = ?")
                .arg(TABLE_RUN_MEMORY),
            {workflow_id, QString::fromStdString(section), QString::fromStdString(member)});
    delete_entries(db, workflow_id, section, member);
}

// (member, entry, value or none for removed) of members kept one row per entry
using EntryEdits = std::vector<std::tuple<std::string, std::string, std::optional<Json>>>;

// Writes what differs between the stored entries and the object `value`.
void write_entry_changes(SQLite::Database &db, qint64 workflow_id, const std::string &section, const std::string &member,
                         const Json &value, const std::unordered_map<std::string, Json> &stored, EntryEdits &edits) {
    std::size_t matched = 0;
    for (auto item = value.begin(); item != value.end(); ++item) {
        auto known = stored.find(item.key());
        if (known != stored.end()) {
            ++matched;
            if (known->second == item.value()) continue;
        }
        upsert_entry(db, workflow_id, section, member, item.key(), item.value());
        edits.emplace_back(member, item.key(), item.value());
    }
    if (matched == stored.size()) return;
    std::unordered_set<std::string_view> present;
    present.reserve(value.size());
    for (auto item = value.begin(); item != value.end(); ++item) present.insert(item.key());
    for (const auto &[key, _] : stored) {
        if (present.count(key)) continue;
        delete_entry(db, workflow_id, section, member, key);
        edits.emplace_back(member, key, std::nullopt);
    }
}

void apply_entry_edits(StoredSection &target, const EntryEdits &edits) {
    for (const auto &[member, entry, value] : edits) {
        auto &entries = target.expanded[member];
        if (value) entries[entry] = *value;
        else entries.erase(entry);
    }
}

}  // namespace

void write_run_memory(SQLite::Database &db, qint64 workflow_id, const Json &runtime_in, StoredMemory &base) {
    static const Json empty = Json::object();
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
            for (auto member = value.begin(); member != value.end(); ++member) {
                upsert(db, workflow_id, section, true, member.key(), member.value());
                fresh.members.emplace(member.key(), member.value());
            }
            updated_sections[section] = std::move(fresh);
            continue;
        }
        const auto &members = stored->second.members;
        const auto &expanded = stored->second.expanded;
        std::size_t matched = 0;
        std::vector<std::pair<std::string, Json>> changed;
        std::vector<std::string> collapsed;  // members no longer kept one row per entry
        EntryEdits entry_edits;
        for (auto member = value.begin(); member != value.end(); ++member) {
            auto known_member = members.find(member.key());
            if (known_member != members.end()) ++matched;
            if (auto entries = expanded.find(member.key()); entries != expanded.end()) {
                if (member.value().is_object()) {
                    write_entry_changes(db, workflow_id, section, member.key(), member.value(), entries->second,
                                        entry_edits);
                    continue;
                }
                delete_entries(db, workflow_id, section, member.key());
                collapsed.push_back(member.key());
            } else if (known_member != members.end() && known_member->second == member.value()) {
                continue;
            }
            upsert(db, workflow_id, section, true, member.key(), member.value());
            changed.emplace_back(member.key(), member.value());
        }
        std::vector<std::string> removed;
        if (matched != members.size()) {
            std::unordered_set<std::string_view> present;
            present.reserve(value.size());
            for (auto member = value.begin(); member != value.end(); ++member) present.insert(member.key());
            for (const auto &[key, _] : members)
                if (!present.count(key)) removed.push_back(key);
            for (const std::string &key : removed) delete_member(db, workflow_id, section, key);
        }
        if (changed.empty() && removed.empty() && entry_edits.empty()) continue;
        edits.emplace_back(section, [changed = std::move(changed), removed = std::move(removed),
                                     collapsed = std::move(collapsed),
                                     entry_edits = std::move(entry_edits)](StoredSection &target) {
            for (const auto &[key, member_value] : changed) target.members[key] = member_value;
            for (const std::string &key : collapsed) target.expanded.erase(key);
            for (const std::string &key : removed) {
                target.members.erase(key);
                target.expanded.erase(key);
            }
            apply_entry_edits(target, entry_edits);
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
        if (entries == stored->second.expanded.end() || entries->second.count(*change.entry)) return std::nullopt;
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
    // (section, member, value or none for removed), applied to base after the statements
    std::vector<std::tuple<std::string, std::string, std::optional<Json>>> written;
    std::vector<std::pair<std::string, EntryEdits>> entries_written;
    std::vector<std::tuple<std::string, std::string, std::unordered_map<std::string, Json>>> expanded_now;
    std::vector<bool> moved_here(members.size(), false);  // the entry came over from another map
    for (std::size_t at = 0; at < members.size(); ++at) {
        if (moved_here[at]) continue;
        const RunMemoryChange &change = members[at];
        const std::string &section = change.section;
        const std::string &member = change.member;
        auto stored = base.find(section);
        if (stored == base.end() || !stored->second.is_object) continue;
        const Json *value = change.removed && !change.entry ? nullptr : newest_member(runtime.at(section), member);
        auto known = stored->second.members.find(member);
        auto expanded = stored->second.expanded.find(member);
        const bool expanded_in_batch =
            std::any_of(expanded_now.begin(), expanded_now.end(),
                        [&](const auto &item) { return std::get<0>(item) == section && std::get<1>(item) == member; });
        if (change.entry && value && value->is_object()) {
            if (expanded_in_batch) continue;  // written whole a moment ago
            if (expanded == stored->second.expanded.end()) {
                std::unordered_map<std::string, Json> entries;
                write_expanded(db, workflow_id, section, member, *value, entries);
                expanded_now.emplace_back(section, member, std::move(entries));
                continue;
            }
            const Json *entry_value = change.removed ? nullptr : newest_member(*value, *change.entry);
            auto known_entry = expanded->second.find(*change.entry);
            EntryEdits edits;
            if (!entry_value) {
                if (known_entry == expanded->second.end()) continue;
                if (const auto move = entry_moving_to(runtime, base, members, at); move &&
                    move_newest_entry(db, workflow_id, section, member, members[move->index].member,
                                      *change.entry, *move->value)) {
                    edits.emplace_back(members[move->index].member, *change.entry, *move->value);
                    moved_here[move->index] = true;
                } else {
                    delete_entry(db, workflow_id, section, member, *change.entry);
                }
                edits.emplace_back(member, *change.entry, std::nullopt);
            } else {
                if (known_entry != expanded->second.end() && known_entry->second == *entry_value) continue;
                upsert_entry(db, workflow_id, section, member, *change.entry, *entry_value);
                edits.emplace_back(member, *change.entry, *entry_value);
            }
            entries_written.emplace_back(section, std::move(edits));
            continue;
        }
        // The member as a whole: a plain value, gone, or a map named without an entry.
        const bool was_expanded = expanded != stored->second.expanded.end() || expanded_in_batch;
        if (!value) {
            if (known == stored->second.members.end()) continue;
            delete_member(db, workflow_id, section, member);
            written.emplace_back(section, member, std::nullopt);
        } else {
            if (!was_expanded && known != stored->second.members.end() && known->second == *value) continue;
            if (was_expanded) delete_entries(db, workflow_id, section, member);
            upsert(db, workflow_id, section, true, member, *value);
            written.emplace_back(section, member, *value);
        }
    }
    for (auto &[section, member, entries] : expanded_now) {
        StoredSection &target = base[section];
        target.members[member] = Json::object();
        target.expanded[member] = std::move(entries);
    }
    for (auto &[section, edits] : entries_written) apply_entry_edits(base[section], edits);
    for (auto &[section, member, value] : written) {
        StoredSection &target = base[section];
        target.expanded.erase(member);
        if (value) target.members[member] = std::move(*value);
        else target.members.erase(member);
    }
}

namespace {

StoredMemory &cached_base(SQLite::Database &db, RunMemoryCache &cache, qint64 workflow_id) {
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
    return prepare(db, QStringLiteral("SELECT 1 FROM workflows WHERE id = ?"), {workflow_id}).executeStep();
}

void delete_run_memory(SQLite::Database &db, std::optional<qint64> workflow_id) {
    if (workflow_id)
        execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ?").arg(TABLE_RUN_MEMORY), {*workflow_id});
    else
        execute(db, QStringLiteral("DELETE FROM %1").arg(TABLE_RUN_MEMORY));
}

Json config_without_run_memory(const Json &config) {
    if (!config.is_object() || !config.contains("runtime")) return config;
    Json stripped = Json::object();
    for (auto item = config.begin(); item != config.end(); ++item)
        if (item.key() != "runtime") stripped[item.key()] = item.value();
    return stripped;
}

}  // namespace store_detail

// --- Run memory operations --------------------------------------------------------------

RunMemoryStore::RunMemoryStore(std::shared_ptr<ConnectionPool> connections, std::shared_ptr<RunMemoryCache> cache)
    : _connections(std::move(connections)), _cache(std::move(cache)) {}

Json RunMemoryStore::load(qint64 workflow_id) const {
    std::lock_guard lock(_cache->mutex);
    return guarded([&] {
        auto lease = _connections->acquire();
        // The base read last time goes before this one is read: never two of them at once.
        _cache->by_workflow.erase(workflow_id);
        StoredMemory base;
        Json runtime = read_run_memory(lease.db(), workflow_id, &base);
        _cache->by_workflow[workflow_id] = std::move(base);
        return runtime;
    });
}

void RunMemoryStore::save(qint64 workflow_id, const Json &runtime) const {
    _save(workflow_id, runtime, nullptr);
}

void RunMemoryStore::save_members(qint64 workflow_id, const Json &runtime,
                                  const std::vector<RunMemoryChange> &members) const {
    _save(workflow_id, runtime, &members);
}

void RunMemoryStore::_save(qint64 workflow_id, const Json &runtime,
                           const std::vector<RunMemoryChange> *members) const {
    std::lock_guard lock(_cache->mutex);
    auto &cache = _cache->by_workflow;
    try {
        guarded([&] {
            auto lease = _connections->acquire();
            SQLite::Database &db = lease.db();
            auto transaction = write_transaction(db);
            // A workflow deleted meanwhile gets no memory back.
            if (!workflow_exists(db, workflow_id)) {
                delete_run_memory(db, workflow_id);
                transaction.commit();
                cache.erase(workflow_id);
                return;
            }
            StoredMemory &base = cached_base(db, *_cache, workflow_id);
            if (members) write_run_memory_members(db, workflow_id, runtime, base, *members);
            else write_run_memory(db, workflow_id, runtime, base);
            transaction.commit();
        });
    } catch (...) {
        cache.erase(workflow_id);  // the base may no longer match the table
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
    _cache->by_workflow.erase(workflow_id);
    guarded([&] {
        auto lease = _connections->acquire();
        auto transaction = write_transaction(lease.db());
        delete_run_memory(lease.db(), workflow_id);
        transaction.commit();
    });
}

}  // namespace envelorix
