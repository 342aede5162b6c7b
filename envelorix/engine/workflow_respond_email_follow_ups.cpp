// What follows an answer: the message marked as read or moved, tried again by later runs
// while it fails (see responder_follow_ups.h).

#include "envelorix/engine/workflow_respond_email_run.h"

#include "envelorix/mail/mailbox_names.h"

namespace envelorix::respond_detail {

void RespondRun::post_actions(const IMAPAccount &account, const FetchedMessage &message, const QString &copied_as,
                              bool copy_known) {
    if (message.message_id.trimmed().isEmpty()) return;
    bool copy_made = false;
    try {
        _engine.mail_service().process_message(
            account, message.message_id, section_flag(_actions, "mark_mail_as_read", true),
            configured_mailbox_name(section_text(_actions, "move_mail_to_folder").trimmed()),
            message.folder.isEmpty() ? account.folder : message.folder, &*_imap, copied_as, copy_known, &copy_made);
    } catch (...) {
        // The copy is in the target and the delete failed: the copy is remembered before any
        // other try, so no retry makes another one, even of a message no search can find.
        if (copy_made) {
            _due.copied(FollowUpsDue::key_of(message));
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

// The due follow-ups of the folder, at most a run's budget of them, the ones tried longest
// ago first. One that names a message no longer in the folder is done: the message left. In
// a folder renumbered since, the message is looked for by its Message-ID.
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
            if (entry.uid_validity == validity) {
                mailbox = &_imap->select(folder);
                for (const quint64 uid : mailbox->uid_search("UID " + entry.uid.toLatin1()))
                    present = present || QString::number(uid) == entry.uid;
            } else if (!entry.message_id().isEmpty()) {
                // Renumbered since: the message is found again by its Message-ID, as long as
                // it is in the folder.
                mailbox = &_imap->select(folder);
                const std::vector<quint64> found = mailbox->uid_search(
                    "HEADER Message-ID " + ImapClient::string_argument(entry.message_id().toUtf8()).bytes);
                if (!found.empty()) {
                    entry.uid = QString::number(found.front());
                    entry.key = _due.move(entry.key, entry.uid, validity);
                    present = true;
                }
            } else {
                // Without a Message-ID it cannot be found under its new UID: it waits, named,
                // and is known again by its content when a run reads it.
                const QString reason = QStringLiteral(
                    "The folder was renumbered, and the message has no Message-ID to find it by: it is not "
                    "answered again, and its follow-up waits until a run reads it.");
                if (_due.lost(entry.key, reason)) name_follow_up_failure(entry.reference, entry.identity, reason);
                continue;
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
            // A copy an earlier try made is not made again.
            post_actions(account, message, entry.message_id(), entry.copied);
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
