// What follows an answer: the message marked as read or moved, tried again by later runs
// while it fails (see follow_ups_due.h).

#include "envelorix/engine/respond/run.h"

#include "envelorix/mail/mailbox_names.h"

namespace envelorix::respond_detail {

void RespondRun::post_actions(const IMAPAccount &account, const FetchedMessage &message, TargetCopy copy) {
    if (message.message_id.trimmed().isEmpty()) return;
    const TargetCopy known = copy;
    try {
        _engine.mail_service().process_message(
            account, message.message_id, section_flag(_actions, "mark_mail_as_read", true),
            configured_mailbox_name(section_text(_actions, "move_mail_to_folder").trimmed()),
            message.folder.isEmpty() ? account.folder : message.folder, &*_imap, &copy);
    } catch (...) {
        // What the try left in the target is remembered before any other try: a copy made
        // there is not made again, even of a message no search can find; one found gone is.
        if (copy != known) {
            _due.copied(FollowUpsDue::key_of(message), copy);
            try {
                _engine._persist_run_memory(_workflow);
            } catch (...) {
                // Kept in memory and saved with the run's own failure.
            }
        }
        throw;
    }
}


bool RespondRun::follow_up_due(const FetchedMessage &message) {
    const auto validity = _uid_validity.find(message.folder);
    return _due.is_due(message, fingerprint(message), validity == _uid_validity.end() ? std::nullopt : validity->second);
}


QString RespondRun::follow_up(const IMAPAccount &account, const FetchedMessage &message, const QString &detail,
                              std::exception_ptr &fatal) {
    try {
        post_actions(account, message);
        if (follow_up_due(message)) {
            _due.done(message);
            _engine._persist_run_memory(_workflow);
        }
        return detail;
    } catch (const std::exception &error) {
        const QString reason = error_text(error);
        const QString reference = message_delivery_reference(message);
        _follow_up_failures << reference + QStringLiteral(": ") + reason;
        // A lost connection or a store that refuses writes fails every later message too.
        if (is_account_failure(error) || is_store_failure(error)) fatal = std::current_exception();
        if (_due.failed(message, reason)) {
            name_follow_up_failure(reference, message_identity(message), reason);
            if (!fatal) _engine._persist_run_memory(_workflow);
        }
        return detail + QLatin1Char(' ') +
               _engine._format_translation(QStringLiteral("respond.follow_up_failed"),
                                           QStringLiteral("The follow-up failed: {error}"),
                                           {{QStringLiteral("error"), reason}});
    }
}

// Named once per message, not at every run that tries it again.
void RespondRun::name_follow_up_failure(const QString &reference, const QString &identity,
                                        const QString &reason) const {
    _engine.logger().log_event(
        QStringLiteral("warning"), QStringLiteral("workflow_message_follow_up_failed"),
        english_format(QStringLiteral("{workflow_name} answered a message but could not mark or move it"),
                       {{QStringLiteral("workflow_name"), _workflow.name}}),
        _workflow.id, std::nullopt, reference,
        identity + QLatin1Char('\n') + reason + QLatin1Char('\n') +
            (_duplicate_prevention
                 ? QStringLiteral("The answer went out and the message is not answered again; marking or moving it "
                                  "is tried again at each run.")
                 : QStringLiteral("The answer went out. The message is not answered again until it is marked or "
                                  "moved, tried again at each run, or until it leaves the folder.")));
}

bool RespondRun::follow_up_configured() const {
    return section_flag(_actions, "mark_mail_as_read", true) ||
           !section_text(_actions, "move_mail_to_folder").trimmed().isEmpty();
}

// Named once, when the follow-up is dropped.
void RespondRun::name_dropped_follow_up(const FollowUpsDue::Entry &entry, std::size_t bearers) const {
    _engine.logger().log_event(
        QStringLiteral("warning"), QStringLiteral("workflow_message_follow_up_failed"),
        english_format(QStringLiteral("{workflow_name} answered a message but could not mark or move it"),
                       {{QStringLiteral("workflow_name"), _workflow.name}}),
        _workflow.id, std::nullopt, entry.reference,
        entry.identity + QLatin1Char('\n') +
            english_format(QStringLiteral("The server renumbered the folder {folder}, and {count} {count|message there "
                                          "now bears|messages there now bear} this message's Message-ID: a follow-up "
                                          "is carried over only to the one message that bears it. This follow-up "
                                          "(mark as read, move) is dropped; with \"Send only once per matching mail\" "
                                          "off the message may be answered again."),
                           {{QStringLiteral("folder"), entry.folder}, {QStringLiteral("count"), QString::number(bearers)}}));
}

// The due follow-ups of the folder, at most a run's budget of them, the ones tried longest
// ago first. One that names a message no longer in the folder is done: the message left.
void RespondRun::retry_follow_ups(const IMAPAccount &account, const QString &folder) {
    const std::vector<FollowUpsDue::Entry> entries = _due.of_folder(folder, RESPOND_MESSAGE_BUDGET);
    if (entries.empty()) return;
    ImapResponse selected;
    ImapClient *mailbox = &_imap->select(folder, &selected);
    // The fetch names a folder that cannot be selected.
    if (!selected.ok()) return;
    const std::optional<quint64> validity = uid_validity(selected);
    bool changed = false;
    for (FollowUpsDue::Entry entry : entries) {
        if (_engine.stop_requested()) break;
        changed = true;
        bool present = false;
        try {
            mailbox = &_imap->select(folder);
            if (entry.uid_validity == validity) {
                for (const quint64 uid : mailbox->uid_search("UID " + entry.uid.toLatin1()))
                    present = present || QString::number(uid) == entry.uid;
            } else {
                // Noted before the folder was renumbered: its Message-ID carries it over to the
                // one message that bears it now; none or several, and it is dropped and named.
                std::vector<quint64> bearers;
                if (!entry.message_id().isEmpty())
                    bearers = mailbox->uid_search("HEADER Message-ID " +
                                                  ImapClient::string_argument(entry.message_id().toUtf8()).bytes);
                if (bearers.size() != 1) {
                    _due.done(entry.key);
                    name_dropped_follow_up(entry, bearers.size());
                    continue;
                }
                entry.uid = QString::number(bearers.front());
                entry.key = _due.carry_over(entry.key, entry.uid, validity);
                entry.copy = TargetCopy{};
                present = true;
            }
        } catch (...) {
            _imap->close();
            _engine._persist_run_memory(_workflow);
            throw;
        }
        if (!present) {
            _due.done(entry.key);
            continue;
        }
        _follow_up_tried.insert(entry.key);
        FetchedMessage message;
        message.folder = folder;
        message.message_id = entry.uid;
        try {
            post_actions(account, message, entry.copy);
            _due.done(entry.key);
        } catch (const std::exception &error) {
            if (_due.failed(entry.key, error_text(error)))
                name_follow_up_failure(entry.reference, entry.identity, error_text(error));
            if (is_account_failure(error) || is_store_failure(error)) {
                _engine._persist_run_memory(_workflow);
                throw;
            }
        }
    }
    if (changed) _engine._persist_run_memory(_workflow);
}


}  // namespace envelorix::respond_detail
