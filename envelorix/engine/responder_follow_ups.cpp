#include "envelorix/engine/responder_follow_ups.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/responder_rules.h"
#include "envelorix/engine/run_records.h"

namespace envelorix {

Json &FollowUpsDue::_map() const { return runtime_map(_workflow, KEY); }

QString FollowUpsDue::key_of(const FetchedMessage &message) {
    return message.folder + QLatin1Char('\n') + message.message_id.trimmed();
}

void FollowUpsDue::note(const FetchedMessage &message, std::optional<quint64> uid_validity,
                        const QString &reference, const QString &identity) {
    if (message.message_id.trimmed().isEmpty()) return;
    Json entry = {{"folder", message.folder.toStdString()},
                  {"uid", message.message_id.trimmed().toStdString()},
                  {"fingerprint", message_fingerprint(message).toStdString()},
                  {"reference", reference.toStdString()},
                  {"identity", identity.toStdString()},
                  {"named", false}};
    if (uid_validity) entry["uidvalidity"] = *uid_validity;
    Json &map = _map();
    map[key_of(message).toStdString()] = std::move(entry);
    cap_run_memory_map(map);
}

bool FollowUpsDue::is_due(const FetchedMessage &message) {
    Json &map = _map();
    const std::string key = key_of(message).toStdString();
    auto it = map.find(key);
    if (it == map.end()) return false;
    if (it->is_object() && json_text(*it, "fingerprint") == message_fingerprint(message)) return true;
    map.erase(key);
    return false;
}

void FollowUpsDue::done(const QString &key) { _map().erase(key.toStdString()); }

bool FollowUpsDue::failed(const QString &key, const QString &error) {
    Json &map = _map();
    auto it = map.find(key.toStdString());
    if (it == map.end() || !it->is_object()) return false;
    Json entry = *it;
    const bool first = !json_truthy(entry.value("named", Json(false)));
    entry["named"] = true;
    entry["error"] = error.toStdString();
    // Last in line, so that a run's share of tries reaches every entry in turn.
    map.erase(key.toStdString());
    map[key.toStdString()] = std::move(entry);
    return first;
}

std::vector<FollowUpsDue::Entry> FollowUpsDue::of_folder(const QString &folder, int limit) const {
    std::vector<Entry> entries;
    const Json &map = _map();
    for (auto it = map.begin(); it != map.end() && int(entries.size()) < limit; ++it) {
        if (!it->is_object() || json_text(*it, "folder") != folder) continue;
        entries.push_back(Entry{QString::fromStdString(it.key()), folder, json_text(*it, "uid"),
                                json_unsigned(*it, "uidvalidity"), json_text(*it, "reference"),
                                json_text(*it, "identity")});
    }
    return entries;
}

void FollowUpsDue::keep_only_folders(const QStringList &folders) {
    Json &map = _map();
    for (auto it = map.begin(); it != map.end();)
        it = it->is_object() && folders.contains(json_text(*it, "folder")) ? std::next(it) : map.erase(it);
}

}  // namespace envelorix
