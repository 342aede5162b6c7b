#include "envelorix/engine/respond/follow_ups_due.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/shared/message_rules.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/lang/translation.h"

#include <QRegularExpression>
#include <algorithm>

namespace envelorix {

namespace {

// Whether an error text is one the mail service gives once a message's copy is in the target
// and its delete or expunge failed, in any of the interface languages.
bool copy_made_by_earlier_release(const QString &error) {
    static const std::vector<QRegularExpression> texts = [] {
        static const QRegularExpression placeholder(QStringLiteral("\\{[A-Za-z0-9_]+\\}"));
        std::vector<QRegularExpression> patterns;
        for (const auto &[code, label] : LANGUAGE_LABELS()) {
            const TranslationTable table = get_translations(code);
            for (const char *key : {"mail_service.message_remove_after_copy_failed", "mail_service.message_expunge_failed"}) {
                QStringList pieces = td_map(table, QLatin1String(key), QString()).split(placeholder);
                if (pieces.size() < 2) continue;
                for (QString &piece : pieces) piece = QRegularExpression::escape(piece);
                patterns.emplace_back(QRegularExpression::anchoredPattern(pieces.join(QStringLiteral(".*"))),
                                      QRegularExpression::DotMatchesEverythingOption);
            }
        }
        return patterns;
    }();
    const QString text = error.trimmed();
    if (text.isEmpty()) return false;
    return std::any_of(texts.begin(), texts.end(),
                       [&](const QRegularExpression &pattern) { return pattern.match(text).hasMatch(); });
}

}  // namespace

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
    const QString uid = message.message_id.trimmed();
    if (uid.isEmpty()) return false;
    Json &map = _map();
    // A follow-up belongs to the message it was made for, its UID under its folder's
    // UIDVALIDITY; a Message-ID carries it over only when that changed, and only to the one
    // message that then bears it. The retry of the folder's follow-ups, before its messages
    // are read, carries over or drops those noted before a renumbering; one it did not reach
    // yet holds back the message in its place and those bearing its fingerprint.
    if (auto own = map.find(key_of(message).toStdString()); own != map.end()) {
        if (own->is_object()) return true;
        map.erase(own);
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->is_object() || json_text(*it, "fingerprint") != fingerprint) continue;
        const QString folder = json_text(*it, "folder");
        if (folder == message.folder && json_unsigned(*it, "uidvalidity") != uid_validity) return true;
        if (folder.isEmpty()) {
            _rekey(it.key(), message.folder, uid, uid_validity);
            return true;
        }
    }
    return false;
}

QString FollowUpsDue::_rekey(std::string key, const QString &folder, const QString &uid,
                             std::optional<quint64> uid_validity) {
    Json &map = _map();
    auto it = map.find(key);
    if (it == map.end() || !it->is_object()) return QString::fromStdString(key);
    Json entry = *it;
    map.erase(it);
    entry["folder"] = folder.toStdString();
    entry["uid"] = uid.toStdString();
    if (uid_validity) entry["uidvalidity"] = *uid_validity;
    else entry.erase("uidvalidity");
    const std::string moved = (folder + QLatin1Char('\n') + uid).toStdString();
    if (!map.contains(moved)) map[moved] = std::move(entry);
    return QString::fromStdString(moved);
}

QString FollowUpsDue::carry_over(const QString &key, const QString &uid, std::optional<quint64> uid_validity) {
    Json &map = _map();
    auto it = map.find(key.toStdString());
    if (it == map.end() || !it->is_object()) return key;
    const QString folder = json_text(*it, "folder");
    copied(key, TargetCopy{});
    return _rekey(key.toStdString(), folder, uid, uid_validity);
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

void FollowUpsDue::copied(const QString &key, const TargetCopy &copy) {
    Json &map = _map();
    auto it = map.find(key.toStdString());
    if (it == map.end() || !it->is_object()) return;
    Json &entry = *it;
    entry["copied"] = copy.made;
    if (copy.made && copy.uid && copy.uidvalidity) {
        entry["copy_uid"] = *copy.uid;
        entry["copy_uidvalidity"] = *copy.uidvalidity;
    } else {
        entry.erase("copy_uid");
        entry.erase("copy_uidvalidity");
    }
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

std::vector<FollowUpsDue::Entry> FollowUpsDue::of_folder(const QString &folder, int limit) const {
    std::vector<Entry> entries;
    const Json &map = _map();
    for (auto it = map.begin(); it != map.end() && int(entries.size()) < limit; ++it) {
        if (!it->is_object() || json_text(*it, "folder") != folder) continue;
        TargetCopy copy;
        // The previous release kept no "copied": an entry whose delete or expunge failed (the
        // error it stored, in the interface language of the time) had its copy made.
        copy.made = it->contains("copied") ? json_truthy((*it)["copied"])
                                           : copy_made_by_earlier_release(json_text(*it, "error"));
        if (copy.made) {
            copy.uid = json_unsigned(*it, "copy_uid");
            copy.uidvalidity = json_unsigned(*it, "copy_uidvalidity");
        }
        entries.push_back(Entry{QString::fromStdString(it.key()), folder, json_text(*it, "uid"),
                                json_unsigned(*it, "uidvalidity"), json_text(*it, "reference"),
                                json_text(*it, "identity"), json_text(*it, "fingerprint"), copy});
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
