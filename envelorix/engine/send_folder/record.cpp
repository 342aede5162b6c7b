// The records of the versions of watched files a send-from-folder workflow takes up, and the
// one function that moves a record from state to state.

#include "envelorix/engine/send_folder/record.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/shared/owned_files.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/store/storage_run_memory.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace envelorix::send_folder_detail {

namespace {

constexpr char RECORDS[] = "file_records";
constexpr char PROCESSED[] = "processed_files";
constexpr char FAILED[] = "failed_files";
constexpr std::size_t BURY_BATCH = 256;

const char *const STATE_NAMES[] = {"waiting", "claimed", "mailing", "failed", "set_aside", "mailed", "done"};
const char *const PLACE_NAMES[] = {"path", "held", "moved", "gone"};

template <typename Enum, std::size_t N>
Enum named(const Json &value, const char *const (&names)[N], Enum fallback) {
    if (!value.is_string()) return fallback;
    const std::string &text = value.get_ref<const std::string &>();
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) return Enum(i);
    return fallback;
}

const Json *member_of(const Json &object, const char *name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

qint64 number_of(const Json &object, const char *name, qint64 fallback) {
    const Json *value = member_of(object, name);
    return value && value->is_number_integer() ? value->get<qint64>() : fallback;
}

std::string text_of(const Json &object, const char *name) {
    const Json *value = member_of(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

QString qtext_of(const Json &object, const char *name) { return QString::fromStdString(text_of(object, name)); }

bool flag_of(const Json &object, const char *name) {
    const Json *value = member_of(object, name);
    return value && value->is_boolean() && value->get<bool>();
}

// What the questions asked of every record (which are unsettled, which the cap may drop, which
// hold waiting notes, whether a listed file is the version mailed) read of its stored form, found
// in one walk over its fields.
struct Glance {
    std::string_view state;  // empty when there is none, or it is no text
    std::string_view place;
    const Json *key = nullptr;
    FileStamp stamp{-1, -1, -1, 0};  // as mailed; -1 (an inode 0) where a field is missing
    bool has_place = false, nsecs = false, digest = false, placeholder = false, temporaries = false, entry = false,
         actions = false, waiting = false;
};

Glance glance(const Json &stored) {
    Glance seen;
    if (!stored.is_object()) return seen;
    const auto text = [](const Json &value) {
        return value.is_string() ? std::string_view(value.get_ref<const std::string &>()) : std::string_view();
    };
    const auto whole = [](const Json &value, qint64 fallback) {
        return value.is_number_integer() ? value.get<qint64>() : fallback;
    };
    using namespace std::string_view_literals;
    const auto &fields = static_cast<const Json::object_t::Container &>(stored.get_ref<const Json::object_t &>());
    for (const auto &[field, value] : fields) {
        const std::string_view name = field;
        // Told apart by their lengths first: this runs for every record of the memory.
        switch (name.size()) {
        case 3:
            if (name == "key"sv) seen.key = &value;
            break;
        case 4:
            if (name == "size"sv) seen.stamp.size = whole(value, -1);
            break;
        case 5:
            if (name == "state"sv) seen.state = text(value);
            else if (name == "place"sv) {
                seen.has_place = true;
                seen.place = text(value);
            } else if (name == "nsecs"sv) {
                seen.nsecs = true;
                seen.stamp.modified_nsecs = whole(value, -1);
            } else if (name == "entry"sv) seen.entry = true;
            else if (name == "inode"sv) seen.stamp.inode = quint64(whole(value, 0));
            break;
        case 6:
            if (name == "digest"sv) seen.digest = true;
            break;
        case 7:
            if (name == "actions"sv) seen.actions = true;
            break;
        case 8:
            if (name == "modified"sv) seen.stamp.modified_secs = whole(value, -1);
            break;
        case 11:
            if (name == "placeholder"sv) seen.placeholder = true;
            else if (name == "temporaries"sv) seen.temporaries = true;
            break;
        case 19:
            if (name == "waiting_fingerprint"sv) seen.waiting = true;
            break;
        default:
            break;
        }
    }
    return seen;
}

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>()(text); }

using Members = Json::object_t::Container;

Members &members(Json &map) { return static_cast<Members &>(map.get_ref<Json::object_t &>()); }
const Members &members(const Json &map) { return static_cast<const Members &>(map.get_ref<const Json::object_t &>()); }

// Finds a member of an ordered map by its name without reading them all: (hash, position)
// pairs, sorted, made again once members moved (one was taken out).
class MemberIndex {
public:
    std::optional<std::size_t> find(const Json &map, const std::string &name) {
        const Members &all = members(map);
        for (bool fresh = false;; fresh = true) {
            if (!_made || _size != all.size()) {
                _rebuild(all);
                fresh = true;
            }
            const std::size_t hash = hash_of(name);
            bool met = false;
            for (auto it = std::lower_bound(_pairs.begin(), _pairs.end(), std::make_pair(hash, std::size_t(0)));
                 it != _pairs.end() && it->first == hash; ++it) {
                if (it->second < all.size() && all[it->second].first == name) return it->second;
                met = true;
            }
            if (!met || fresh) return std::nullopt;
            _made = false;
        }
    }
    // A member appended at the end.
    void appended(const Members &all) {
        if (!_made || _size + 1 != all.size()) {
            _made = false;
            return;
        }
        const auto pair = std::make_pair(hash_of(all.back().first), all.size() - 1);
        _pairs.insert(std::upper_bound(_pairs.begin(), _pairs.end(), pair), pair);
        _size = all.size();
    }
    void invalidate() { _made = false; }

private:
    void _rebuild(const Members &all) {
        _pairs.clear();
        _pairs.reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) _pairs.emplace_back(hash_of(all[i].first), i);
        std::sort(_pairs.begin(), _pairs.end());
        _size = all.size();
        _made = true;
    }

    std::vector<std::pair<std::size_t, std::size_t>> _pairs;
    std::size_t _size = 0;
    bool _made = false;
};

// The transitions a record may make; any other is a fault of the runner.
bool allowed(FileState from, FileState to) {
    switch (from) {
    case FileState::Waiting:
        return to == FileState::Claimed;
    case FileState::Claimed:
        return to == FileState::Mailing || to == FileState::Failed || to == FileState::SetAside;
    case FileState::Mailing:
        return to == FileState::Mailed || to == FileState::Done || to == FileState::SetAside || to == FileState::Claimed;
    case FileState::Failed:
        return to == FileState::Claimed || to == FileState::SetAside;
    case FileState::SetAside:
        return to == FileState::Claimed;
    case FileState::Mailed:
        return to == FileState::Done;
    case FileState::Done:
        return false;
    }
    return false;
}

}  // namespace

struct FileRecords::Slots {
    MemberIndex records, processed, failed;
    // Members the cap noted to drop, by map.
    std::unordered_set<std::string> forgotten;
    std::size_t cap_next = 0;  // where the cap's last look stopped
};

const char *state_name(FileState state) { return STATE_NAMES[int(state)]; }

std::string FileRecord::fingerprint() const { return file_fingerprint(key.toStdString(), stamp); }

bool same_version(const FileStamp &a, const FileStamp &b) {
    // A number of 0 is unknown: a drive that numbers its files anew keeps none to compare.
    return a.size == b.size && a.modified_secs == b.modified_secs &&
           (a.modified_nsecs == b.modified_nsecs || a.modified_nsecs < 0 || b.modified_nsecs < 0) &&
           (a.inode == b.inode || a.inode == 0 || b.inode == 0);
}

std::string file_fingerprint(const std::string &key, const FileStamp &stamp) {
    const std::string size = std::to_string(stamp.size);
    const std::string modified = std::to_string(stamp.modified_secs);
    std::string text;
    text.reserve(key.size() + size.size() + modified.size() + 2);
    text.append(key).append(1, '|').append(size).append(1, '|').append(modified);
    return text;
}

QString file_fingerprint(const QString &key, const FileStamp &stamp) {
    return QString::fromStdString(file_fingerprint(key.toStdString(), stamp));
}

FileRecord record_from_json(const std::string &member, const Json &stored) {
    FileRecord record;
    record.member = member;
    const std::string key = text_of(stored, "key");
    record.key = QString::fromStdString(key.empty() ? member : key);
    record.path = member_of(stored, "path") ? qtext_of(stored, "path") : record.key;
    record.entry = qtext_of(stored, "entry");
    record.state = named(member_of(stored, "state") ? *member_of(stored, "state") : Json(), STATE_NAMES, FileState::Done);
    record.place = named(member_of(stored, "place") ? *member_of(stored, "place") : Json(), PLACE_NAMES, FilePlace::Path);
    record.target = qtext_of(stored, "target");
    record.stamp = FileStamp{number_of(stored, "size", 0), number_of(stored, "modified", 0), number_of(stored, "nsecs", -1),
                             quint64(number_of(stored, "inode", 0))};
    record.digest = text_of(stored, "digest");
    if (const Json *actions = member_of(stored, "actions"); actions && actions->is_array())
        for (const Json &action : *actions)
            if (action.is_string()) record.actions << QString::fromStdString(action.get<std::string>());
    record.attempts = int(number_of(stored, "attempts", 0));
    record.error_report_sent = flag_of(stored, "error_report_sent");
    record.possibly_sent = flag_of(stored, "possibly_sent");
    record.witness = text_of(stored, "witness");
    record.drive_root = qtext_of(stored, "drive_root");
    record.placeholder = qtext_of(stored, "placeholder");
    record.placeholder_for = qtext_of(stored, "placeholder_for");
    if (const Json *temporaries = member_of(stored, "temporaries"); temporaries && temporaries->is_object())
        record.temporaries = *temporaries;
    record.waiting_fingerprint = text_of(stored, "waiting_fingerprint");
    record.seen_at = number_of(stored, "seen_at", -1);
    record.unchecked_filter = text_of(stored, "unchecked_filter");
    return record;
}

Json record_to_json(const FileRecord &record) {
    Json out = Json::object();
    out["state"] = state_name(record.state);
    if (record.place != FilePlace::Path) out["place"] = PLACE_NAMES[int(record.place)];
    if (record.member != record.key.toStdString()) out["key"] = record.key.toStdString();
    if (record.path != record.key) out["path"] = record.path.toStdString();
    if (!record.entry.isEmpty()) out["entry"] = record.entry.toStdString();
    if (!record.target.isEmpty()) out["target"] = record.target.toStdString();
    out["size"] = record.stamp.size;
    out["modified"] = record.stamp.modified_secs;
    if (record.stamp.modified_nsecs >= 0) out["nsecs"] = record.stamp.modified_nsecs;
    if (record.stamp.inode) out["inode"] = record.stamp.inode;
    if (!record.digest.empty()) out["digest"] = record.digest;
    if (!record.actions.isEmpty()) {
        Json actions = Json::array();
        for (const QString &action : record.actions) actions.push_back(action.toStdString());
        out["actions"] = std::move(actions);
    }
    if (record.attempts) out["attempts"] = record.attempts;
    if (record.error_report_sent) out["error_report_sent"] = true;
    if (record.possibly_sent) out["possibly_sent"] = true;
    if (!record.witness.empty()) out["witness"] = record.witness;
    if (!record.drive_root.isEmpty()) out["drive_root"] = record.drive_root.toStdString();
    if (!record.placeholder.isEmpty()) {
        out["placeholder"] = record.placeholder.toStdString();
        out["placeholder_for"] = record.placeholder_for.toStdString();
    }
    if (!record.temporaries.empty()) out["temporaries"] = record.temporaries;
    if (!record.waiting_fingerprint.empty()) {
        out["waiting_fingerprint"] = record.waiting_fingerprint;
        if (record.seen_at >= 0) out["seen_at"] = record.seen_at;
        if (!record.unchecked_filter.empty()) out["unchecked_filter"] = record.unchecked_filter;
    }
    return out;
}

// --- The records ----------------------------------------------------------------------------------

FileRecords::FileRecords(Workflow &workflow, Persist persist)
    : _workflow(workflow), _persist(std::move(persist)), _slots(std::make_unique<Slots>()) {
    const auto write = [this](const std::vector<RunMemoryChange> &changes) {
        _changed.insert(_changed.end(), changes.begin(), changes.end());
        flush(true);
    };
    _used_folders = std::make_unique<OwnedPaths>(_workflow, RESULT_FOLDERS_KEY, write);
}

FileRecords::~FileRecords() = default;

Json &FileRecords::_map(const char *name) { return runtime_map(_workflow, name); }

void FileRecords::_touch(const char *section, const std::string &member, bool removed) {
    _changed.emplace_back(section, member, removed);
}

void FileRecords::open(const Upgrade &upgrade) {
    const Json &runtime = runtime_state(_workflow);
    const auto records = runtime.find(RECORDS);
    if (records == runtime.end() || !records->is_object()) _upgrade(upgrade);
    if (runtime.contains("partial_files"))
        _earlier_temporaries = std::make_unique<OwnedPaths>(_workflow, "partial_files",
                                                            [this](const std::vector<RunMemoryChange> &changes) {
                                                                _changed.insert(_changed.end(), changes.begin(), changes.end());
                                                                flush(true);
                                                            });
}

FileRecords::EarlierUse FileRecords::earlier_use(const Workflow &workflow) {
    EarlierUse use;
    const Json *runtime = member_of(workflow.config, "runtime");
    if (!runtime) return use;
    if (const Json *processed = member_of(*runtime, PROCESSED); processed && processed->is_object())
        use.mailed = !processed->empty();
    if (const Json *failed = member_of(*runtime, FAILED); failed && failed->is_object())
        for (const Json &entry : *failed) use.parked_moved = use.parked_moved || flag_of(entry, "moved_to_error_folder");
    if (const Json *records = member_of(*runtime, RECORDS); records && records->is_object())
        for (const Json &record : *records) {
            const Glance seen = glance(record);
            use.mailed = use.mailed || seen.state == "mailed" || seen.state == "done";
            use.parked_moved = use.parked_moved || (seen.state == "set_aside" && seen.place == "moved");
        }
    return use;
}

void FileRecords::drop_earlier_temporaries_when_done() {
    if (!_earlier_temporaries || !_earlier_temporaries->records().empty()) return;
    _earlier_temporaries.reset();
    runtime_state(_workflow).erase("partial_files");
    _touch("partial_files", std::string(), true);
    flush(true);
}

FileRecord *FileRecords::_materialize(const std::string &member) {
    if (auto it = _open.find(member); it != _open.end()) return it->second.get();
    Json &map = _map(RECORDS);
    const std::optional<std::size_t> at = _slots->records.find(map, member);
    if (!at) return nullptr;
    auto record = std::make_unique<FileRecord>(record_from_json(member, members(map)[*at].second));
    return _open.emplace(member, std::move(record)).first->second.get();
}

FileRecord *FileRecords::at(const QString &key) { return _materialize(key.toStdString()); }

std::optional<bool> FileRecords::quick_processed(const std::string &key, const FileStamp &stamp) const {
    Json &map = const_cast<FileRecords *>(this)->_map(RECORDS);
    if (_open.count(key)) return std::nullopt;
    const std::optional<std::size_t> at = _slots->records.find(map, key);
    if (!at) return false;
    const Json &stored = members(map)[*at].second;
    // A version mailed and done, where it was listed: its stamp says whether it is still there.
    const Glance seen = glance(stored);
    if (seen.state != "done" || seen.has_place || seen.waiting) return std::nullopt;
    return same_version(seen.stamp, stamp);
}

std::vector<FileRecord *> FileRecords::unsettled() {
    // Found once a run: records a run adds are its own and settled by it.
    if (!_unsettled) {
        _unsettled.emplace();
        for (const auto &[member, stored] : members(_map(RECORDS))) {
            const Glance seen = glance(stored);
            const std::string_view state = seen.state;
            const bool left = seen.has_place && seen.place != "held";
            if (state == "mailed" || state == "mailing" || state == "claimed" || seen.placeholder || seen.temporaries ||
                seen.entry || (state == "set_aside" && seen.actions) || (state == "done" && left && (seen.nsecs || seen.digest)))
                _unsettled->push_back(member);
        }
    }
    std::vector<FileRecord *> out;
    for (const std::string &name : *_unsettled)
        if (FileRecord *record = _materialize(name)) out.push_back(record);
    return out;
}

FileRecord &FileRecords::take_up(const QString &path, const QString &key, const FileStamp &stamp) {
    const std::string member = key.toStdString();
    if (FileRecord *there = _materialize(member)) {
        // A version that failed before and is tried again keeps its attempts.
        const bool same = there->fingerprint() == file_fingerprint(member, stamp);
        if (same && (there->state == FileState::Failed || there->state == FileState::SetAside)) {
            there->path = path;
            there->stamp = stamp;
            there->waiting_fingerprint.clear();
            there->seen_at = -1;
            there->unchecked_filter.clear();
            if (_waiting_keys) _waiting_keys->erase(member);
            move(*there, FileState::Claimed, Write::Later);
            return *there;
        }
        // Held aside with its actions left: it keeps them, under its entry.
        if (there->place == FilePlace::Held && !there->entry.isEmpty() && there->state == FileState::Mailed) {
            FileRecord moved = *there;
            forget(*there);
            moved.member = moved.entry.toStdString();
            auto kept = std::make_unique<FileRecord>(std::move(moved));
            FileRecord &placed = *_open.emplace(kept->member, std::move(kept)).first->second;
            _put(placed);
        } else {
            forget(*there);
        }
    }
    if (_waiting_keys) _waiting_keys->erase(member);
    auto record = std::make_unique<FileRecord>();
    record->member = member;
    record->key = key;
    record->path = path;
    record->stamp = stamp;
    record->state = FileState::Claimed;
    FileRecord &placed = *_open.emplace(member, std::move(record)).first->second;
    return placed;
}

FileRecord &FileRecords::waiting(const QString &path, const QString &key) {
    if (_waiting_keys) _waiting_keys->insert(key.toStdString());
    if (FileRecord *there = _materialize(key.toStdString())) return *there;
    auto record = std::make_unique<FileRecord>();
    record->member = key.toStdString();
    record->key = key;
    record->path = path;
    record->state = FileState::Waiting;
    return *_open.emplace(record->member, std::move(record)).first->second;
}

bool FileRecords::has_waiting_note(const QString &key) {
    if (!_waiting_keys) {
        _waiting_keys.emplace();
        for (const auto &[member, stored] : members(_map(RECORDS)))
            if (glance(stored).waiting) _waiting_keys->insert(member);
        for (const auto &[member, record] : _open)
            if (!record->waiting_fingerprint.empty()) _waiting_keys->insert(member);
    }
    return !_waiting_keys->empty() && _waiting_keys->count(key.toStdString()) > 0;
}

void FileRecords::drop_waiting_note(const QString &key, WaitingNote note) {
    if (!has_waiting_note(key)) return;
    FileRecord *record = _materialize(key.toStdString());
    if (!record) return;
    if (note == WaitingNote::SeenAhead) record->seen_at = -1;
    else record->unchecked_filter.clear();
    if (record->seen_at >= 0 || !record->unchecked_filter.empty()) return save(*record);
    record->waiting_fingerprint.clear();
    _waiting_keys->erase(key.toStdString());
    if (record->state == FileState::Waiting) return forget(*record);
    save(*record);
}

bool FileRecords::any_waiting_notes() {
    has_waiting_note(QString());
    return !_waiting_keys->empty();
}

void FileRecords::drop_waiting_notes_except(const std::set<std::string> &present) {
    has_waiting_note(QString());
    const std::set<std::string> keys = *_waiting_keys;
    for (const std::string &key : keys) {
        if (present.count(key)) continue;
        drop_waiting_note(QString::fromStdString(key), WaitingNote::SeenAhead);
        drop_waiting_note(QString::fromStdString(key), WaitingNote::Unchecked);
    }
}

// The one place a record changes state: the step is checked against the transitions a record
// may make, the record and the documented members written from it, and the write made as durable
// as the step after it needs.
void FileRecords::move(FileRecord &record, FileState to, Write write) {
    if (!allowed(record.state, to))
        throw std::logic_error(std::string("a file record cannot go from ") + state_name(record.state) + " to " +
                               state_name(to));
    record.state = to;
    save(record, write);
}

void FileRecords::save(FileRecord &record, Write write) {
    _put(record);
    _write_views(record);
    if (write != Write::Later) flush(write == Write::Synced);
}

void FileRecords::_put(const FileRecord &record) {
    Json &map = _map(RECORDS);
    Json value = record_to_json(record);
    if (const std::optional<std::size_t> at = _slots->records.find(map, record.member)) {
        members(map)[*at].second = std::move(value);
    } else {
        members(map).emplace_back(record.member, std::move(value));
        _slots->records.appended(members(map));
        _grew = true;
    }
    _slots->forgotten.erase(record.member);
    _touch(RECORDS, record.member);
}

void FileRecords::forget(FileRecord &record, Write write) {
    const std::string member = record.member;
    Json &map = _map(RECORDS);
    if (const std::optional<std::size_t> at = _slots->records.find(map, member)) {
        auto &object = map.get_ref<Json::object_t &>();
        object.erase(object.begin() + std::ptrdiff_t(*at));
        _slots->records.invalidate();
        _touch(RECORDS, member, true);
    }
    _open.erase(member);  // `record` is gone with it
    if (write != Write::Later) flush(write == Write::Synced);
}

void FileRecords::_write_views(const FileRecord &record) {
    const std::string key = record.key.toStdString();
    switch (record.state) {
    case FileState::Mailed:
    case FileState::Done:
        // A version kept under its entry is older than the one its path took since.
        if (record.member != key) break;
        _view_set(PROCESSED, key, record.fingerprint());
        _view_erase(FAILED, key);
        break;
    case FileState::Failed:
    case FileState::SetAside:
        if (record.member != key) break;
        _view_set(FAILED, key,
                  Json{{"fingerprint", record.fingerprint()},
                       {"attempts", record.attempts},
                       {"error_report_sent", record.error_report_sent}});
        break;
    default:
        break;
    }
}

// The documented members keep at most RUN_MEMORY_LIMIT members, the oldest dropped first: at
// the end of each run (see bury), and within a run once BURY_BATCH are over, so that a mail does
// not move all the others each time.
void FileRecords::_view_set(const char *view, const std::string &key, Json value) {
    Json &map = _map(view);
    MemberIndex &index = view == PROCESSED ? _slots->processed : _slots->failed;
    Members &all = members(map);
    if (const std::optional<std::size_t> at = index.find(map, key)) {
        if (all[*at].second == value) return;
        all[*at].second = std::move(value);
    } else {
        all.emplace_back(key, std::move(value));
        index.appended(all);
        if (all.size() >= RUN_MEMORY_LIMIT + BURY_BATCH) _trim_view(view);
    }
    _touch(view, key);
}

void FileRecords::_trim_view(const char *view) {
    Json &runtime = runtime_state(_workflow);
    auto map = runtime.find(view);
    if (map == runtime.end() || !map->is_object() || map->size() <= RUN_MEMORY_LIMIT) return;
    const Members &all = members(*map);
    const std::size_t excess = all.size() - RUN_MEMORY_LIMIT;
    for (std::size_t i = 0; i < excess; ++i) _touch(view, all[i].first, true);
    auto &object = map->get_ref<Json::object_t &>();
    object.erase(object.begin(), object.begin() + std::ptrdiff_t(excess));
    (view == PROCESSED ? _slots->processed : _slots->failed).invalidate();
}

void FileRecords::_view_erase(const char *view, const std::string &key) {
    Json &runtime = runtime_state(_workflow);
    auto map = runtime.find(view);
    if (map == runtime.end() || !map->is_object()) return;
    MemberIndex &index = view == PROCESSED ? _slots->processed : _slots->failed;
    const std::optional<std::size_t> at = index.find(*map, key);
    if (!at) return;
    auto &object = map->get_ref<Json::object_t &>();
    object.erase(object.begin() + std::ptrdiff_t(*at));
    index.invalidate();
    _touch(view, key, true);
}

void FileRecords::flush(bool synced) {
    if (_changed.empty()) return;
    std::vector<RunMemoryChange> changes;
    changes.swap(_changed);
    try {
        _persist(changes, synced);
    } catch (...) {
        // Written with the next write, or with the memory at the end of the run.
        _changed.insert(_changed.begin(), changes.begin(), changes.end());
        throw;
    }
}

// A record the cap may drop has nothing left to do and no version in the folder: a version
// still there that the memory forgot would be mailed again.
void FileRecords::cap(const std::set<std::string> &present) {
    Json &map = _map(RECORDS);
    const Members &all = members(map);
    if (all.size() <= RUN_MEMORY_LIMIT + _slots->forgotten.size()) return;
    std::size_t excess = all.size() - _slots->forgotten.size() - RUN_MEMORY_LIMIT;
    std::size_t at = std::min(_slots->cap_next, all.size());
    if (at > 0 && _slots->forgotten.empty()) at = 0;
    for (; at < all.size() && excess > 0; ++at) {
        const auto &[member, stored] = all[at];
        if (_slots->forgotten.count(member) || _open.count(member)) continue;
        const Glance seen = glance(stored);
        const std::string key = !seen.key ? member : seen.key->is_string() ? seen.key->get<std::string>() : std::string();
        if (present.count(key)) continue;
        const std::string_view state = seen.state;
        const bool settled =
            state == "done" || state == "failed" || state == "waiting" || (state == "set_aside" && !seen.actions);
        if (!settled || seen.entry || seen.placeholder || seen.temporaries) continue;
        _slots->forgotten.insert(member);
        --excess;
    }
    _slots->cap_next = at;
    if (_slots->forgotten.size() >= BURY_BATCH) bury();
}

void FileRecords::bury() {
    _trim_view(PROCESSED);
    _trim_view(FAILED);
    if (_slots->forgotten.empty()) return;
    Json &map = _map(RECORDS);
    Members &all = members(map);
    Json::object_t kept;
    kept.reserve(all.size() - std::min(_slots->forgotten.size(), all.size()) + BURY_BATCH);
    for (auto &member : all)
        if (!_slots->forgotten.count(member.first))
            static_cast<Members &>(kept).emplace_back(member.first, std::move(member.second));
    map.get_ref<Json::object_t &>() = std::move(kept);
    for (const std::string &member : _slots->forgotten) _touch(RECORDS, member, true);
    _slots->forgotten.clear();
    _slots->cap_next = 0;
    _slots->records.invalidate();
}

// --- Notes of copies and moves --------------------------------------------------------------------

namespace {

// The temporaries and placeholders of one record's copies and moves, written into the record
// before each is made.
class RecordNotes : public file_moves::TemporaryFileRecord {
public:
    RecordNotes(FileRecords &records, FileRecord &record) : _records(records), _record(record) {}

    void making(const QString &path) override {
        _record.temporaries[path.toStdString()] = Json{{"kind", "file"}, {"ids", Json::array()}, {DRAWN_NAME_FIELD, true}};
        _records.save(_record, FileRecords::Write::Synced);
    }
    void made(const QString &path, const FileIdentity &identity) override {
        auto it = _record.temporaries.find(path.toStdString());
        if (it == _record.temporaries.end()) return;
        (*it)["ids"].push_back(Json::array({identity.device, identity.inode}));
        _records.save(_record, FileRecords::Write::Synced);
    }
    void gone(const QString &path) override {
        if (_record.placeholder == path) {
            _record.placeholder.clear();
            _record.placeholder_for.clear();
        }
        _record.temporaries.erase(path.toStdString());
        _records.save(_record);
    }
    void making_placeholder(const QString &path, const QString &source, bool) override {
        _record.placeholder = path;
        _record.placeholder_for = source;
        _records.save(_record, FileRecords::Write::Synced);
    }

private:
    FileRecords &_records;
    FileRecord &_record;
};

}  // namespace

std::unique_ptr<file_moves::TemporaryFileRecord> FileRecords::notes_of(FileRecord &record) {
    return std::make_unique<RecordNotes>(*this, record);
}

void report_file_once(Workflow &workflow, const QString &key, const std::function<bool()> &send) {
    const Json &runtime = runtime_state(workflow);
    if (const auto records = runtime.find(RECORDS); records != runtime.end() && records->is_object()) {
        FileRecords held(workflow, [](const std::vector<RunMemoryChange> &, bool) {});
        if (FileRecord *record = held.at(key)) {
            if (record->error_report_sent || (record->state != FileState::Failed && record->state != FileState::SetAside))
                return;
            if (!send()) return;
            record->error_report_sent = true;
            held.save(*record);
            return;
        }
    }
    // No record of the file (an earlier version's memory, read into records by the next run):
    // the documented member says.
    const auto entry = [&]() -> Json * {
        Json &failed = runtime_map(workflow, FAILED);
        const auto it = failed.find(key.toStdString());
        return it == failed.end() || !it->is_object() ? nullptr : &*it;
    };
    if (!entry() || json_truthy(entry()->value("error_report_sent", Json(false)))) return;
    // The report may keep itself in the memory, which moves what it holds.
    if (send())
        if (Json *reported = entry()) (*reported)["error_report_sent"] = true;
}

}  // namespace envelorix::send_folder_detail

namespace envelorix {

void send_error_report_once(const WorkflowReports &reports, Workflow &workflow, const QString &path,
                            const QString &error_text, int attempts, bool parked_in_place) {
    if (!WorkflowReports::error_reports_enabled(workflow)) return;
    send_folder_detail::report_file_once(workflow, resolved_path(path), [&] {
        return reports.send_file_error_report(workflow, path, error_text, attempts, parked_in_place);
    });
}

}  // namespace envelorix
