#include "envelorix/engine/responder_follow_ups.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/responder_rules.h"
#include "envelorix/engine/run_records.h"

namespace envelorix {

Json &FollowUpsDue::_map() const { return runtime_map(_workflow, KEY); }

QString FollowUpsDue::key_of(const FetchedMessage &message) {
    return message.folder + QLatin1Char('\n') + message.message_id.trimmed();
}

void FollowUpsDue::note(const FetchedMessage &message, const QString &fingerprint,
                        std::optional<quint64> uid_validity, const QString &reference, const QString &identity) {
    if (message.message_id.trimmed().isEmpty()) return;
    Json entry = {{"folder", message.folder.toStdString()},
                  {"uid", message.message_id.trimmed().toStdString()},
                  {"fingerprint", fingerprint.toStdString()},
                  {"reference", reference.toStdString()},
                  {"identity", identity.toStdString()},
                  {"named", false}};
    if (uid_validity) entry["uidvalidity"] = *uid_validity;
    Json &map = _map();
    map[key_of(message).toStdString()] = std::move(entry);
    cap_run_memory_map(map);
}

QString FollowUpsDue::Entry::message_id() const {
    static const QString prefix = QStringLiteral("message-id:");
    return fingerprint.startsWith(prefix) ? fingerprint.mid(prefix.size()) : QString();
}

bool FollowUpsDue::is_due(const FetchedMessage &message, const QString &fingerprint,
                          std::optional<quint64> uid_validity) {
    Json &map = _map();
    const std::string key = key_of(message).toStdString();
    auto it = map.find(key);
    if (it != map.end()) {
        if (it->is_object() && json_text(*it, "fingerprint") == fingerprint) {
            // The same UID in a renumbered folder, or a folder that names no UIDVALIDITY now.
            if (json_unsigned(*it, "uidvalidity") != uid_validity) move(key_of(message), message.message_id.trimmed(), uid_validity);
            return true;
        }
        map.erase(key);
    }
    if (message.message_id.trimmed().isEmpty()) return false;
    for (auto other = map.begin(); other != map.end(); ++other) {
        if (!other->is_object() || json_text(*other, "fingerprint") != fingerprint) continue;
        const QString folder = json_text(*other, "folder");
        if (!folder.isEmpty() && folder != message.folder) continue;
        (*other)["folder"] = message.folder.toStdString();
        move(QString::fromStdString(other.key()), message.message_id.trimmed(), uid_validity);
        return true;
    }
    return false;
}

QString FollowUpsDue::move(const QString &key, const QString &uid, std::optional<quint64> uid_validity) {
    Json &map = _map();
    auto it = map.find(key.toStdString());
    if (it == map.end() || !it->is_object()) return key;
    Json entry = *it;
    map.erase(it);
    entry["uid"] = uid.toStdString();
    if (uid_validity) entry["uidvalidity"] = *uid_validity;
    else entry.erase("uidvalidity");
    const QString moved = json_text(entry, "folder") + QLatin1Char('\n') + uid;
    map[moved.toStdString()] = std::move(entry);
    return moved;
}

bool FollowUpsDue::from_earlier_answers(const Json &answered_in_memory) {
    if (runtime_state(_workflow).contains(KEY)) return false;
    // A copy: adding the section may move the others.
    const Json answered = answered_in_memory;
    Json &map = _map();
    if (!answered.is_object()) return true;
    for (auto it = answered.begin(); it != answered.end(); ++it)
        map["\n" + it.key()] = Json{{"folder", ""}, {"uid", ""}, {"fingerprint", it.key()}, {"reference", ""},
                                     {"identity", ""}, {"named", true}};
    cap_run_memory_map(map);
    return true;
}

void FollowUpsDue::done(const QString &key) { _map().erase(key.toStdString()); }

void FollowUpsDue::copied(const QString &key) {
    Json &map = _map();
    auto it = map.find(key.toStdString());
    if (it != map.end() && it->is_object()) (*it)["copied"] = true;
}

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

bool FollowUpsDue::lost(const QString &key, const QString &reason) {
    Json &map = _map();
    auto it = map.find(key.toStdString());
    if (it == map.end() || !it->is_object()) return false;
    const bool first = !json_truthy(it->value("lost", Json(false)));
    (*it)["lost"] = true;
    failed(key, reason);
    return first;
}

std::vector<FollowUpsDue::Entry> FollowUpsDue::of_folder(const QString &folder, int limit) const {
    std::vector<Entry> entries;
    const Json &map = _map();
    for (auto it = map.begin(); it != map.end() && int(entries.size()) < limit; ++it) {
        if (!it->is_object() || json_text(*it, "folder") != folder) continue;
        entries.push_back(Entry{QString::fromStdString(it.key()), folder, json_text(*it, "uid"),
                                json_unsigned(*it, "uidvalidity"), json_text(*it, "reference"),
                                json_text(*it, "identity"), json_text(*it, "fingerprint"),
                                json_truthy(it->value("copied", Json(false)))});
    }
    return entries;
}

void FollowUpsDue::keep_only_folders(const QStringList &folders) {
    Json &map = _map();
    for (auto it = map.begin(); it != map.end();)
        // Entries of no folder yet wait to be found in one.
        it = it->is_object() && (folders.contains(json_text(*it, "folder")) || json_text(*it, "folder").isEmpty())
                 ? std::next(it)
                 : map.erase(it);
}

}  // namespace envelorix
