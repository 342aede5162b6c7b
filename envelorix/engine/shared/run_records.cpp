/*
 * Keeps a run's records of its items. These are the journal that carries noted delivery entries to
 * the store with the run-memory writes, the statistics rebuilt from those entries for a run cut
 * short, the delivery entries and shortened history texts, the `runtime` maps in the workflow
 * configuration, and the warning events that name messages left behind. A RunJournal expects note
 * as often as needed, then take before each write and written with the same optional after it, and
 * close last; once it is closed, note and take do nothing.
 */
#include "envelorix/engine/shared/run_records.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/store/logging_service.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace envelorix {

void RunJournal::note(const Json &entry) {
    // Stores the compact JSON text at once, so later changes to the caller's object never reach
    // the journal.
    if (!_closed) _pending.push_back(to_compact_json(entry).toStdString());
}

std::optional<JournalEntries> RunJournal::take() {
    // Hands over all pending entries and leaves the list empty, so a second take before written
    // returns nothing. The caller must pass the result back to written whatever the write's
    // outcome.
    if (_closed || _pending.empty()) return std::nullopt;
    return JournalEntries{_run, std::exchange(_pending, {})};
}

void RunJournal::written(std::optional<JournalEntries> &taken, bool committed) {
    if (!taken) return;
    if (committed) {
        // One committed write is enough for close to give the run's key.
        _stored = true;
    } else if (!_closed) {
        // On a failed write the taken entries go back in front of those noted since, so their
        // order holds: taken [a, b] with pending [c] becomes [a, b, c]. After close they are
        // dropped.
        taken->entries.insert(taken->entries.end(), std::make_move_iterator(_pending.begin()),
                              std::make_move_iterator(_pending.end()));
        _pending = std::move(taken->entries);
    }
    // The reset keeps a second call with the same optional from storing or requeuing its entries
    // twice.
    taken.reset();
}

QString RunJournal::close() {
    _closed = true;
    _pending.clear();
    return _stored ? _run.key : QString();
}

Json cut_run_stats(const QString &category, const Json &config, const std::vector<Json> &entries) {
    std::map<QString, qint64> counted;
    Json details = Json::array();
    // Only object entries are kept in the details and counted, each under its trimmed, lower-cased
    // status. A status the category does not use stays in the details but adds to no count.
    for (const Json &entry : entries) {
        if (!entry.is_object()) continue;
        ++counted[json_text(entry, "status").trimmed().toLower()];
        details.push_back(entry);
    }
    // The map's subscript adds a zero count for a status never seen, so a missing status reads as
    // 0.
    const auto count = [&](const char *status) { return counted[QLatin1String(status)]; };
    // The cap under actions.max_emails_per_run, with 100 passed as the default, is never below 1.
    const qint64 max_emails = std::max<qint64>(1, stat_count(config_section(config, "actions"), "max_emails_per_run", 100));
    Json stats = Json::object();
    if (category == CATEGORY_SEND_FOLDER) {
        // For send-folder entries "sent", "sent", "failed": matched 3, sent 2, error_files 1. A
        // category not listed here gets only the three keys set after the branches.
        stats["matched"] = count("sent") + count("failed");
        stats["sent"] = count("sent");
        stats["error_files"] = count("failed");
        stats["max_emails_per_run"] = max_emails;
    } else if (category == CATEGORY_RESPOND_EMAIL) {
        stats["matched"] = count("replied") + count("sent") + count("failed");
        stats["replied"] = count("replied");
        stats["sent"] = count("sent");
        stats[UNANSWERED_MESSAGES_KEY] = count("failed");
        stats["max_emails_per_run"] = max_emails;
    } else if (category == CATEGORY_SCHEDULE) {
        stats["recipients_total"] = qint64(details.size());
        stats["sent"] = count("sent");
        stats["skipped"] = count("skipped");
        stats["failed"] = count("failed");
        stats["max_emails_per_run"] = max_emails;
    }
    // A cut-short run does not report its limit as reached. Its flag is what canonical_run_text
    // turns into its own suffix and sentence.
    stats["limit_reached"] = false;
    stats["delivery_details"] = std::move(details);
    stats[RUN_CUT_SHORT_KEY] = true;
    return stats;
}

Json delivery_entry(const QString &status, const QString &reference, const std::optional<Recipients> &recipients,
                    const QStringList &attachments, const QString &detail) {
    // Without recipients, the entry still gets empty to, cc and bcc arrays and an empty reply_to,
    // so every entry carries the same keys.
    const Recipients given = recipients.value_or(Recipients{});
    Json entry = Json::object();
    entry["timestamp"] = timestamp_string();
    entry["status"] = status;
    entry["reference"] = reference;
    entry["to"] = Json::array();
    for (const QString &address : given.to) entry["to"].push_back(address);
    entry["cc"] = Json::array();
    for (const QString &address : given.cc) entry["cc"].push_back(address);
    entry["bcc"] = Json::array();
    for (const QString &address : given.bcc) entry["bcc"].push_back(address);
    entry["reply_to"] = given.reply_to.trimmed();
    entry["attachments"] = Json::array();
    for (const QString &path : attachments) entry["attachments"].push_back(path);
    entry["detail"] = detail.trimmed();
    return entry;
}

QString history_text(const QString &text) {
    // Counts UTF-16 code units, not characters. A longer text keeps 499 units plus the ellipsis,
    // 500 in all; if unit 499 would be the high half of a surrogate pair, it goes too, leaving 498
    // plus the ellipsis.
    if (text.size() <= HISTORY_TEXT_CHARACTERS) return text;
    qsizetype keep = HISTORY_TEXT_CHARACTERS - 1;
    if (text.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
    return text.left(keep) + QChar(0x2026);
}

QString message_delivery_reference(const FetchedMessage &message) {
    QStringList parts;
    for (const QString &value : {message.subject, message.from, message.date}) {
        const QString part = history_text(value).trimmed();
        // Blank parts are skipped, so no empty slot sits between separators. Each part is cut
        // before the join and the whole join is cut again, so the result never exceeds
        // HISTORY_TEXT_CHARACTERS.
        if (!part.isEmpty()) parts << part;
    }
    if (!parts.isEmpty()) return history_text(parts.join(QStringLiteral(" | ")));
    if (!message.internet_message_id.trimmed().isEmpty()) return history_text(message.internet_message_id.trimmed());
    if (!message.message_id.trimmed().isEmpty()) return history_text(message.message_id.trimmed());
    // Reached only when subject, sender, date and both ids are all blank.
    return QStringLiteral("message");
}

Json &runtime_state(Workflow &workflow) {
    if (!workflow.config.is_object()) workflow.config = Json::object();
    // A run asks for it per file: looked up from the newest end, where the store puts it,
    // without the key the subscript would make.
    auto &members = workflow.config.get_ref<Json::object_t &>();
    auto found = std::find_if(members.rbegin(), members.rend(), [](const auto &member) { return member.first == "runtime"; });
    // The subscript adds a "runtime" member only when none exists.
    Json &runtime = found != members.rend() ? found->second : workflow.config["runtime"];
    if (!runtime.is_object()) runtime = Json::object();
    return runtime;
}

Json &runtime_map(Workflow &workflow, const char *name) {
    Json &runtime = runtime_state(workflow);
    if (auto found = runtime.find(name); found != runtime.end()) {
        if (!found->is_object()) *found = Json::object();
        return *found;
    }
    // The sections' names are const, so an object that grows copies every section rather
    // than moving it, maps of many thousand files among them: it grows by hand instead.
    auto &sections = static_cast<Json::object_t::Container &>(runtime.get_ref<Json::object_t &>());
    // Doubling the capacity lets the next sections be appended without a copy; values are moved
    // into the new vector and only the names are copied. The reference returned points into this
    // vector, so it holds only until another section is added to the same runtime object.
    if (sections.size() == sections.capacity()) {
        Json::object_t::Container grown;
        grown.reserve(sections.size() * 2 + 1);
        for (auto &section : sections) grown.emplace_back(section.first, std::move(section.second));
        sections = std::move(grown);
    }
    sections.emplace_back(name, Json::object());
    return sections.back().second;
}

void cap_run_memory_map(Json &map) {
    if (!map.is_object() || map.size() <= RUN_MEMORY_LIMIT) return;
    // The oldest come first: one erase of the front moves the rest once.
    auto &members = map.get_ref<Json::object_t &>();
    // Relies on members keeping insertion order. With 5003 members and a limit of 5000, the first
    // 3 are erased in one call.
    members.erase(members.begin(), members.begin() + std::ptrdiff_t(members.size() - RUN_MEMORY_LIMIT));
}

namespace {

// One warning event naming the messages ({"folder", "uid"} each, and "reason" with `reasons`)
// in its text; the details list them one a line.
void warn_of_messages(const LoggingService &logger, const Workflow &workflow, const Json &messages,
                      const QString &type, const QString &english, bool reasons) {
    // An empty list or one that is not an array logs nothing.
    if (!messages.is_array() || messages.empty()) return;
    QStringList named, lines;
    for (const Json &entry : messages) {
        const QString message =
            QStringLiteral("%1 UID %2").arg(json_text(entry, "folder")).arg(json_unsigned(entry, "uid").value_or(0));
        named << message;
        lines << (reasons ? message + QStringLiteral(": ") + json_text(entry, "reason") : message);
    }
    // The event carries the first message's folder, even when the list spans several folders.
    logger.log_event(QStringLiteral("warning"), type,
                     english_format(english, {{QStringLiteral("workflow_name"), workflow.name},
                                              {QStringLiteral("messages"), named.join(QStringLiteral(", "))}}),
                     workflow.id, std::nullopt, json_text(messages[0], "folder"), lines.join(QLatin1Char('\n')));
}

}  // namespace

void warn_not_delivered(const LoggingService &logger, const Workflow &workflow, const Json &stats) {
    // A missing key gives an empty array, and so no event.
    warn_of_messages(logger, workflow, stats.value(NOT_DELIVERED_MESSAGES_KEY, Json::array()),
                     QStringLiteral("backup_messages_not_delivered"),
                     QStringLiteral("{workflow_name}: the server did not send these listed messages; the next run asks "
                                    "for them again: {messages}"),
                     false);
}

void warn_renumbered_not_selected(const LoggingService &logger, const Workflow &workflow, const Json &messages) {
    warn_of_messages(logger, workflow, messages, QStringLiteral("backup_messages_renumbered"),
                     QStringLiteral("{workflow_name}: the server renumbered the folder; these messages an earlier run "
                                    "was still to fetch cannot be found again and are not selected (UIDs before the "
                                    "renumbering): {messages}"),
                     false);
}

void warn_rules_not_checked(const LoggingService &logger, const Workflow &workflow, const Json &messages) {
    warn_of_messages(logger, workflow, messages, QStringLiteral("workflow_rule_not_checked"),
                     QStringLiteral("{workflow_name}: a rule could not be checked against these messages; the next "
                                    "run checks them again: {messages}"),
                     true);
}

void warn_rules_never_checked(const LoggingService &logger, const Workflow &workflow, const Json &messages,
                              bool archive) {
    // Both branches log the same event type; only the text differs, saying whether the messages
    // stayed in their folder or went into the backup.
    if (archive)
        warn_of_messages(logger, workflow, messages, QStringLiteral("workflow_rule_not_checked"),
                         QStringLiteral("{workflow_name}: a rule could not be checked against these messages in "
                                        "three runs; they are left in their folder: {messages}"),
                         true);
    else
        warn_of_messages(logger, workflow, messages, QStringLiteral("workflow_rule_not_checked"),
                         QStringLiteral("{workflow_name}: a rule could not be checked against these messages in "
                                        "three runs; they are saved with the backup: {messages}"),
                         true);
}

}  // namespace envelorix
