// What earlier versions kept of a send-from-folder workflow's files, spread over several members
// of its run memory, read into one record per version once, at the first run after the upgrade
// that finds the watched folder.

#include "envelorix/engine/send_folder/record.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/owned_files.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/store/storage_run_memory.h"

#include <QDir>
#include <QFileInfo>

namespace envelorix::send_folder_detail {

namespace {

// The members an earlier version kept, each read here once and then dropped.
constexpr const char *EARLIER_MEMBERS[] = {"sending_files",   "pending_file_actions", "mailed_versions_gone",
                                           "unchecked_files", "files_dated_ahead",    "claim_folders"};

const Json &section_of(const Json &runtime, const char *name) {
    static const Json none = Json::object();
    const auto it = runtime.find(name);
    return it != runtime.end() && it->is_object() ? *it : none;
}

// "key|size|seconds": the key is all before the last two bars (a path may hold one).
std::optional<FileStamp> stamp_of_fingerprint(const std::string &fingerprint, std::string *key = nullptr) {
    const std::size_t second = fingerprint.rfind('|');
    if (second == std::string::npos || second == 0) return std::nullopt;
    const std::size_t first = fingerprint.rfind('|', second - 1);
    if (first == std::string::npos) return std::nullopt;
    bool size_ok = false, secs_ok = false;
    FileStamp stamp;
    stamp.size = QByteArray::fromStdString(fingerprint.substr(first + 1, second - first - 1)).toLongLong(&size_ok);
    stamp.modified_secs = QByteArray::fromStdString(fingerprint.substr(second + 1)).toLongLong(&secs_ok);
    stamp.modified_nsecs = -1;
    if (!size_ok || !secs_ok) return std::nullopt;
    if (key) *key = fingerprint.substr(0, first);
    return stamp;
}

// A fingerprint and the finer look an earlier version noted after it: "|nanoseconds|number"
// and perhaps "|digest". None when the text names another fingerprint or cannot be read.
struct FinerLook {
    FileStamp stamp;
    std::string digest;
};
std::optional<FinerLook> finer_look(const Json &stored, const std::string &member) {
    if (!stored.is_string()) return std::nullopt;
    const std::string &text = stored.get_ref<const std::string &>();
    // After the fingerprint, which begins with the member itself.
    const std::string prefix = member + '|';
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    const QList<QByteArray> parts = QByteArray::fromStdString(text.substr(prefix.size())).split('|');
    if (parts.size() != 2 && parts.size() != 4 && parts.size() != 5) return std::nullopt;
    bool ok = false;
    FinerLook look;
    look.stamp.size = parts[0].toLongLong(&ok);
    if (!ok) return std::nullopt;
    look.stamp.modified_secs = parts[1].toLongLong(&ok);
    if (!ok) return std::nullopt;
    look.stamp.modified_nsecs = -1;
    // Its number on the disk is not read: a number names a file only within one mount of its
    // drive, and the data folder may have moved with its files since.
    if (parts.size() >= 4) {
        look.stamp.modified_nsecs = parts[2].toLongLong(&ok);
        if (!ok) return std::nullopt;
        parts[3].toULongLong(&ok);
        if (!ok) return std::nullopt;
    }
    if (parts.size() == 5) look.digest = parts[4].toStdString();
    return look;
}

}  // namespace

namespace {

// The records read from an earlier version's members, in age order: a record each, later
// members refining or replacing what an earlier one said.
class EarlierRecords {
public:
    EarlierRecords(const Json &runtime, const FileRecords::Upgrade &upgrade) : _runtime(runtime), _upgrade(upgrade) {}

    void read() {
        _read_mailed();
        _read_failed();
        _read_sending();
        _read_waiting();
        _read_claims();
    }

    Json records() {
        Json out = Json::object();
        auto &members = static_cast<Json::object_t::Container &>(out.get_ref<Json::object_t &>());
        for (const std::string &member : _order) members.emplace_back(member, record_to_json(_found[member]));
        return out;
    }

private:
    FileRecord &_at(const std::string &member) {
        auto it = _found.find(member);
        if (it != _found.end()) return it->second;
        _order.push_back(member);
        FileRecord &record = _found[member];
        record.member = member;
        record.key = record.path = QString::fromStdString(member);
        record.state = FileState::Done;
        return record;
    }

    // Versions mailed; those whose move or copies were left; those that left their path since
    // (the finer look tells a later version of the same second from them).
    void _read_mailed() {
        const Json &processed = section_of(_runtime, "processed_files");
        for (auto it = processed.begin(); it != processed.end(); ++it)
            if (const auto stamp = it->is_string() ? stamp_of_fingerprint(it->get<std::string>()) : std::nullopt)
                _at(it.key()).stamp = *stamp;
        const Json &pending = section_of(_runtime, "pending_file_actions");
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            const std::optional<FinerLook> look = finer_look(*it, it.key());
            if (!look) continue;
            FileRecord &record = _at(it.key());
            record.state = FileState::Mailed;
            record.stamp = look->stamp;
            record.digest = look->digest;
            record.actions = _upgrade.actions_for(record.path);
        }
        const Json &gone = section_of(_runtime, "mailed_versions_gone");
        for (auto it = gone.begin(); it != gone.end(); ++it) {
            const std::optional<FinerLook> look = finer_look(*it, it.key());
            if (!look) continue;
            FileRecord &record = _at(it.key());
            if (record.state == FileState::Mailed) continue;
            record.place = FilePlace::Gone;
            record.stamp = look->stamp;
            record.digest = look->digest;
        }
    }

    // Failed attempts, and parked files: where they stood, moved to the error folder, or with
    // that move under way.
    void _read_failed() {
        const Json &failed = section_of(_runtime, "failed_files");
        for (auto it = failed.begin(); it != failed.end(); ++it) {
            if (!it->is_object()) continue;
            const std::optional<FileStamp> stamp = stamp_of_fingerprint(json_text(*it, "fingerprint").toStdString());
            if (!stamp) continue;
            FileRecord &record = _at(it.key());
            record.stamp = *stamp;
            record.place = FilePlace::Path;
            record.actions.clear();
            record.attempts = int(config_number(*it, "attempts", 0));
            record.error_report_sent = json_truthy(it->value("error_report_sent", Json(false)));
            record.state = record.attempts >= _upgrade.retry_limit ? FileState::SetAside : FileState::Failed;
            if (record.state != FileState::SetAside || json_truthy(it->value("parked_in_place", Json(false)))) continue;
            const Json moved = it->value("moved_to_error_folder", Json());
            if (moved.is_boolean() && moved.get<bool>()) {
                record.place = FilePlace::Moved;
            } else if (moved.is_boolean()) {
                record.actions << QString::fromLatin1(ACTION_PARK);
                record.witness = json_text(*it, "move_began_with").toStdString();
            } else if (!_upgrade.parks_in_place(record.path)) {
                // Noted neither: that version moved every file it parked into an error folder
                // that was not the file's own.
                record.place = FilePlace::Moved;
            }
        }
    }

    // Notes of mails whose end may have left: a note written ahead behind another note that
    // still stands was never mailed.
    void _read_sending() {
        const Json &sending = section_of(_runtime, "sending_files");
        for (auto it = sending.begin(); it != sending.end(); ++it) {
            std::string fingerprint;
            if (it->is_string()) {
                fingerprint = it->get<std::string>();
            } else if (it->is_object()) {
                const std::string behind = json_text(*it, "behind").toStdString();
                if (!behind.empty() && sending.contains(behind)) continue;
                fingerprint = json_text(*it, "fingerprint").toStdString();
            }
            const std::optional<FileStamp> stamp = stamp_of_fingerprint(fingerprint);
            if (!stamp) continue;
            FileRecord &record = _at(it.key());
            record.state = FileState::Mailing;
            record.place = FilePlace::Path;
            record.stamp = *stamp;
            record.actions.clear();
        }
    }

    // Notes of versions not taken up yet.
    void _read_waiting() {
        for (const char *notes : {"files_dated_ahead", "unchecked_files"}) {
            const Json &section = section_of(_runtime, notes);
            for (auto it = section.begin(); it != section.end(); ++it) {
                if (!it->is_object()) continue;
                const bool known = _found.count(it.key()) > 0;
                FileRecord &record = _at(it.key());
                if (!known) record.state = FileState::Waiting;
                record.waiting_fingerprint = json_text(*it, "fingerprint").toStdString();
                if (it->contains("seen_at")) record.seen_at = config_number(*it, "seen_at", 0);
                if (it->contains("filter")) record.unchecked_filter = json_text(*it, "filter").toStdString();
            }
        }
    }

    // Claim folders it recorded: the file held there is the version whose actions were left,
    // or else one not mailed, which goes back beside it (kept under its entry when the key
    // names another version).
    void _read_claims() {
        const Json &claims = section_of(_runtime, "claim_folders");
        for (auto it = claims.begin(); it != claims.end(); ++it) {
            const QString folder = QString::fromStdString(it.key());
            const std::optional<QStringList> files = _upgrade.list_claim(folder);
            if (!files || files->size() != 1) continue;
            const QString held = QDir(folder).filePath(files->front());
            const QString parent = QFileInfo(folder).absolutePath();
            const std::string key = QDir::cleanPath(resolved_path(parent) + QLatin1Char('/') + files->front()).toStdString();
            const std::optional<FileStamp> stamp = _upgrade.stamp_of(held);
            if (!stamp) continue;
            auto at = _found.find(key);
            const bool mailed_here =
                at != _found.end() && at->second.state == FileState::Mailed && same_version(at->second.stamp, *stamp);
            FileRecord &record = _at(at == _found.end() || mailed_here ? key : held.toStdString());
            record.key = QString::fromStdString(key);
            record.path = QDir(parent).filePath(files->front());
            record.entry = held;
            record.place = FilePlace::Held;
            if (mailed_here) continue;
            record.state = FileState::Claimed;
            record.stamp = *stamp;
            record.actions.clear();
        }
    }

    const Json &_runtime;
    const FileRecords::Upgrade &_upgrade;
    std::vector<std::string> _order;
    std::map<std::string, FileRecord> _found;
};

}  // namespace

void FileRecords::_upgrade(const Upgrade &upgrade) {
    Json &runtime = runtime_state(_workflow);
    EarlierRecords earlier(runtime, upgrade);
    earlier.read();
    runtime[std::string("file_records")] = earlier.records();
    // The documented members keep their shape and their cap; the other members are read.
    for (const char *view : {"processed_files", "failed_files"}) {
        auto it = runtime.find(view);
        if (it == runtime.end() || !it->is_object()) continue;
        if (std::string(view) == "failed_files")
            for (auto entry = it->begin(); entry != it->end(); ++entry)
                if (entry->is_object())
                    *entry = Json{{"fingerprint", json_text(*entry, "fingerprint").toStdString()},
                                  {"attempts", config_number(*entry, "attempts", 0)},
                                  {"error_report_sent", json_truthy(entry->value("error_report_sent", Json(false)))}};
        cap_run_memory_map(*it);
    }
    for (const char *earlier_member : EARLIER_MEMBERS) runtime.erase(earlier_member);
    // Written whole with the run's first write (its sections differ from the stored ones): until
    // then the earlier members stand as they were, and a run cut short reads them again.
}

}  // namespace envelorix::send_folder_detail
