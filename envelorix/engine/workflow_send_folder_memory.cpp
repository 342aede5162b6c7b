// What a send-from-folder run remembers between runs: files mailed, failed or noted as
// being sent, capped without forgetting a file still in the folder.

#include "envelorix/engine/workflow_send_folder_run.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace envelorix::send_folder_detail {

using namespace file_moves;

// --- Run memory ---------------------------------------------------------------------------------

Json *SendFolderRun::_runtime_section(const char *section) {
    auto runtime = _workflow.config.find("runtime");
    if (runtime == _workflow.config.end() || !runtime->is_object()) return nullptr;
    auto map = runtime->find(section);
    return map == runtime->end() || !map->is_object() ? nullptr : &*map;
}

void SendFolderRun::_drop_absent_files(const char *section) {
    Json *map = _runtime_section(section);
    if (!map || map->empty()) return;
    std::vector<std::string> absent;
    for (auto it = map->begin(); it != map->end(); ++it)
        if (!_present_keys().count(it.key())) absent.push_back(it.key());
    for (const std::string &key : absent) {
        map->erase(key);
        _touch(section, QString::fromStdString(key), true);
    }
}


QString current_file_fingerprint(const QString &path) {
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) throw file_not_found(path);
    return file_fingerprint(resolved_path(path), *stamp);
}

std::optional<FileStamp> file_stamp(const QString &path, int folder, qsizetype name_at) {
#ifdef Q_OS_UNIX
    // One call for every value, read without a local-time conversion.
    struct stat info {};
    const int failed = folder >= 0 ? ::fstatat(folder, QFile::encodeName(path.mid(name_at)).constData(), &info, 0)
                                   : ::stat(QFile::encodeName(path).constData(), &info);
    if (failed != 0) return std::nullopt;
#ifdef Q_OS_DARWIN
    const struct timespec &modified = info.st_mtimespec;
#else
    const struct timespec &modified = info.st_mtim;
#endif
    // Whole seconds as the fingerprint has always counted them: milliseconds, cut toward zero.
    const qint64 msecs = qint64(modified.tv_sec) * 1000 + qint64(modified.tv_nsec) / 1000000;
    return FileStamp{qint64(info.st_size), msecs / 1000, qint64(modified.tv_nsec), quint64(info.st_ino)};
#else
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    const qint64 msecs = info.lastModified().toMSecsSinceEpoch();
    return FileStamp{info.size(), msecs / 1000, (msecs % 1000) * 1000000, 0};
#endif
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

namespace {

constexpr std::size_t kForgottenBatch = 256;

const Json *member_of(const Json &object, const char *name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

std::optional<std::size_t> SendFolderRun::_processed_position(const std::string &key) const {
    const Json &processed = runtime_map(_workflow, "processed_files");
    const auto &members = static_cast<const Json::object_t::Container &>(processed.get_ref<const Json::object_t &>());
    for (bool fresh = false;; fresh = true) {
        if (!_processed_index) {
            // Hashes and positions only: the keys stay where they are, in the memory itself.
            _processed_index.emplace();
            _processed_index->reserve(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) _processed_index->emplace_back(key_hash(members[i].first), i);
            std::sort(_processed_index->begin(), _processed_index->end());
            fresh = true;
        }
        const std::size_t hash = key_hash(key);
        bool met = false;
        for (auto it = std::lower_bound(_processed_index->begin(), _processed_index->end(), std::make_pair(hash, std::size_t(0)));
             it != _processed_index->end() && it->first == hash; ++it) {
            if (it->second < members.size() && members[it->second].first == key) return it->second;
            met = true;
        }
        // Members moved since the index was made, or two keys share a hash: made afresh once.
        if (!met || fresh) return std::nullopt;
        _processed_index.reset();
    }
}

bool SendFolderRun::_was_file_already_processed(const std::string &key, const std::string &fingerprint) const {
    if (!_duplicate_prevention) _duplicate_prevention = config_flag(_filters, "duplicate_prevention", true);
    const std::optional<std::size_t> at = _processed_position(key);
    if (!at) return false;
    const Json &processed = runtime_map(_workflow, "processed_files");
    const Json &entry = static_cast<const Json::object_t::Container &>(processed.get_ref<const Json::object_t &>())[*at].second;
    if (!entry.is_string() || entry.get_ref<const std::string &>() != fingerprint) return false;
    if (*_duplicate_prevention) return true;
    // Without duplicate prevention a file that comes back is mailed again; one the program
    // mailed and could not move or delete yet never left, so its version still waiting for
    // its actions is not mailed again.
    const Json *pending = pending_actions_note(_workflow, key);
    return pending && pending->is_string() && pending->get_ref<const std::string &>().rfind(fingerprint, 0) == 0;
}

void SendFolderRun::_remember_processed_file(const QString &key, const QString &fingerprint) {
    Json &processed = runtime_map(_workflow, "processed_files");
    const std::string member = key.toStdString();
    auto &members = static_cast<Json::object_t::Container &>(processed.get_ref<Json::object_t &>());
    if (const std::optional<std::size_t> at = _processed_position(member)) {
        members[*at].second = fingerprint;
    } else {
        // A new member goes to the end of the map, without the map's own search for it.
        members.emplace_back(member, fingerprint);
        const auto position = std::make_pair(key_hash(member), members.size() - 1);
        _processed_index->insert(std::upper_bound(_processed_index->begin(), _processed_index->end(), position), position);
    }
    _touch("processed_files", key);
    _cap_file_memory("processed_files");
    if (Json *gone = _runtime_section("mailed_versions_gone"); gone && gone->erase(member))
        _touch("mailed_versions_gone", key, true);
}

std::string entry_witness(const Drive &drive, const QString &path) {
#ifdef Q_OS_UNIX
    if (!watched_file_numbers_last(drive, path)) return {};
    struct stat info {};
    // The entry itself, as the move takes it: a link is moved as the link it is.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_nlink > 1) return {};
#ifdef Q_OS_DARWIN
    const struct timespec &changed = info.st_ctimespec;
#else
    const struct timespec &changed = info.st_ctim;
#endif
    return std::to_string(info.st_ino) + '|' + std::to_string(changed.tv_sec) + '|' + std::to_string(changed.tv_nsec);
#else
    Q_UNUSED(path);
    return {};
#endif
}

void SendFolderRun::_cap_file_memory(const char *section) {
    Json &map = runtime_map(_workflow, section);
    std::unordered_set<std::string> &forgotten = _forgotten[section];
    const std::size_t remembered = map.size() - std::min(forgotten.size(), map.size());
    if (remembered <= RUN_MEMORY_LIMIT) return;
    const std::set<std::string> &present = _present_keys();
    // The oldest entries of files no longer in the folder go first.
    std::size_t excess = remembered - RUN_MEMORY_LIMIT;
    const auto &members = static_cast<const Json::object_t::Container &>(map.get_ref<const Json::object_t &>());
    CapLook &look = _cap_looks[section];
    std::size_t at = look.next;
    if (at == 0 || at > members.size() || members[at - 1].first != look.key_before) at = 0;
    for (; at < members.size() && excess > 0; ++at) {
        const std::string &key = members[at].first;
        if (present.count(key) || forgotten.count(key)) continue;
        forgotten.insert(key);
        --excess;
    }
    look = at > 0 ? CapLook{at, members[at - 1].first} : CapLook{};
    if (forgotten.size() >= kForgottenBatch) _bury_forgotten();
}

const std::set<std::string> &SendFolderRun::_present_keys() {
    if (!_present) {
        _present.emplace();
        for (const ListedFile &file : _listed) _present->insert(file.key.toStdString());
    }
    return *_present;
}

bool SendFolderRun::_may_have_been_sent(const QString &key, const QString &fingerprint) {
    const Json &sending = _sending_files();
    auto it = sending.find(key.toStdString());
    if (it == sending.end()) return false;
    const Json *noted = it->is_object() ? member_of(*it, "fingerprint") : &*it;
    // A file that changed since is another file: it is mailed like any new one.
    return noted && noted->is_string() && QString::fromStdString(noted->get<std::string>()) == fingerprint;
}

// A note written ahead by an earlier version, while the file before it was with the server,
// that a crash left behind. The file went out only after that earlier file's note had left the
// store: while that note stands, the file was never mailed and its note goes; otherwise it is a
// note like any other.
void SendFolderRun::_settle_notes_written_ahead() {
    Json &sending = _sending_files();
    std::vector<std::pair<std::string, std::optional<std::string>>> settled;  // key, note kept
    for (auto it = sending.begin(); it != sending.end(); ++it) {
        if (!it->is_object()) continue;
        const Json *behind = member_of(*it, "behind");
        const Json *fingerprint = member_of(*it, "fingerprint");
        const bool unsent = behind && behind->is_string() && sending.contains(behind->get<std::string>());
        if (unsent || !fingerprint || !fingerprint->is_string()) settled.emplace_back(it.key(), std::nullopt);
        else settled.emplace_back(it.key(), fingerprint->get<std::string>());
    }
    if (settled.empty()) return;
    for (const auto &[key, kept] : settled) {
        if (kept) {
            sending[key] = *kept;
            _touch("sending_files", QString::fromStdString(key));
        } else {
            _forget_sending(QString::fromStdString(key));
        }
    }
    _persist();
}

void SendFolderRun::_forget_sending(const QString &key) {
    _sending_files().erase(key.toStdString());
    _touch("sending_files", key, true);
}

void SendFolderRun::_drop_notes_of_absent_files() {
    Json &sending = _sending_files();
    if (sending.empty()) return;
    const std::set<std::string> &present = _present_keys();
    std::vector<std::string> absent;
    for (auto it = sending.begin(); it != sending.end(); ++it)
        if (!present.count(it.key())) absent.push_back(it.key());
    for (const std::string &key : absent) _forget_sending(QString::fromStdString(key));
}

// Whether the server took the mail is not known: the user is told, and the file is parked
// as one that used its attempts, so no pass mails it again while it stays unchanged. In the
// error folder, moving it back sends it again; parked where it is, changing it does.
void SendFolderRun::_park_possibly_sent(const QString &path, const QString &key, const QString &cause,
                                        const std::optional<Recipients> &recipients, const QStringList &attachments) {
    const QString hint = same_file(_folders.error_target(path), path)
                             ? QStringLiteral("The file stays in the watched folder and is passed over while it is "
                                              "unchanged. Change the file to send it again.")
                             : QStringLiteral("Move the file back from the error folder to send it again.");
    const QString detail = possibly_sent_detail(hint);
    const QString message = cause.isEmpty() ? detail : cause + QLatin1Char(' ') + detail;
    _engine.send_record().warn_possibly_sent(_workflow, QStringLiteral("workflow_file_possibly_sent"), path, hint);
    ++_count.error_files;
    _deliveries.push_back(
        _engine._note_delivery(_workflow, delivery_entry(QStringLiteral("failed"), path, recipients, attachments, message)));
    const int attempts = _failed.remember_attempt(key, current_file_fingerprint(path), false);
    // The note goes with the first write that parks the file.
    _forget_sending(key);
    _park(path, key, message, attempts);
}

void SendFolderRun::_bury_forgotten() {
    for (auto &[section, forgotten] : _forgotten) {
        if (forgotten.empty()) continue;
        auto &members = runtime_map(_workflow, section.c_str()).get_ref<Json::object_t &>();
        Json::object_t kept;
        // With room for the entries the next batch adds: a map that grows past its room is
        // copied whole, its keys being constant.
        kept.reserve(members.size() - std::min(forgotten.size(), members.size()) + 2 * kForgottenBatch);
        // Appended as they come: the map's own insert would search it for each key.
        for (auto &member : members)
            if (!forgotten.count(member.first))
                static_cast<Json::object_t::Container &>(kept).emplace_back(member.first, std::move(member.second));
        members = std::move(kept);
        // Deleted from the store with the next write, together: one at a time, each would cost
        // its own pages in its file's write, at the oldest end of the table, far from the new rows.
        for (const std::string &key : forgotten) _changed.push_back({section, key, true});
        forgotten.clear();
        if (section == "processed_files") _processed_index.reset();
    }
}

void SendFolderRun::_persist(bool synced) {
    _engine._persist_run_memory(_workflow, _changed, synced);
    _changed.clear();
}

// Files mailed whose result-folder actions are not known to be done: a crash, or a failing
// move, between remembering the file and moving it would otherwise leave it in the source
// folder for ever, remembered and so never handled again.
Json &SendFolderRun::_pending_file_actions() {
    return runtime_map(_workflow, "pending_file_actions");
}

const Json *pending_actions_note(const Workflow &workflow, const std::string &key) {
    const auto runtime = workflow.config.find("runtime");
    if (runtime == workflow.config.end() || !runtime->is_object()) return nullptr;
    const auto pending = runtime->find("pending_file_actions");
    if (pending == runtime->end() || !pending->is_object()) return nullptr;
    const auto note = pending->find(key);
    return note == pending->end() ? nullptr : &*note;
}

}  // namespace envelorix::send_folder_detail
