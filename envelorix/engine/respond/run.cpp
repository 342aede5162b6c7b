// Runner of the category "respond_email": reads up to ten messages that earlier runs did not
// examine from the workflow's IMAP folders (the newest, and the oldest left behind), tests
// each against the sender, subject and body rules (optionally tied to one address-book row)
// and replies, sends or forwards as template mail, then remembers the message and marks or
// moves it on the server. Before an answer goes to the server the message is noted as being
// answered; a note left standing (a crash, a store that refused the record) means the answer
// may have gone out, and the message is remembered with a warning rather than answered again.
// A message that cannot be answered for a reason of its own, or that a rule could not be
// checked against, is set aside and retried up to the workflow's retry limit; the run goes on
// with the others. A message whose follow-up failed is not answered again until the follow-up
// is done (see follow_ups_due.h).

#include "envelorix/engine/respond/run.h"
#include "envelorix/engine/respond/runner.h"

#include "envelorix/mail/mailbox_names.h"

namespace envelorix {

namespace respond_detail {

// --- Fetch ------------------------------------------------------------------------------------

QStringList RespondRun::source_folders(const IMAPAccount &account) const {
    QStringList folders;
    auto paths = _mailbox.find("source_paths");
    if (paths != _mailbox.end()) {
        const Json items = paths->is_array() ? *paths : Json::array({*paths});
        for (const Json &item : items) folders << value_text(item);
        // One folder under two spellings is read once: its messages are answered once.
        folders = distinct_mailbox_names(folders);
    }
    if (folders.isEmpty())
        folders << (account.folder.trimmed().isEmpty() ? QStringLiteral("INBOX") : account.folder.trimmed());
    return folders;
}

std::vector<FetchedMessage> RespondRun::fetch(const IMAPAccount &account, const QString &folder, int budget) {
    const bool unread_only = section_flag(_mailbox, "unread_only", account.unread_only);
    retry_follow_ups(account, folder);
    // Messages examined by earlier runs are passed over, and part of the budget goes to the
    // oldest ones left behind, so an older message is reached however much arrives after it.
    // Without that memory every run reads the newest messages.
    const auto remembered = ExaminedFolder::from_json(_remembered_examined.value(folder.toStdString(), Json()));
    // Nothing is known under a new UIDVALIDITY (the folder was renumbered) or without one.
    const auto known = [&](std::optional<quint64> uid_validity) {
        if (uid_validity && remembered && *uid_validity == remembered->uid_validity) return *remembered;
        return ExaminedFolder{uid_validity.value_or(0), UidSet(), 0};
    };
    std::vector<quint64> wanted;
    FolderReading reading = _engine.mail_service().fetch_chosen_messages(
        account, unread_only, folder,
        [&](std::optional<quint64> uid_validity, const std::vector<quint64> &found) {
            if (_duplicate_prevention) {
                const ExaminedFolder examined = known(uid_validity);
                wanted = choose_unexamined(found, examined.uids, examined.found_up_to, budget);
            } else {
                wanted.assign(found.rbegin(), found.rbegin() + std::min<std::ptrdiff_t>(budget, found.size()));
            }
            return wanted;
        },
        &*_imap);
    _uid_validity[folder] = reading.uid_validity;
    if (_duplicate_prevention) {
        if (reading.uid_validity) _examined[folder] = known(reading.uid_validity).found_now(reading.found);
        store_examined();
    }
    note_not_delivered(folder, wanted, reading.messages);
    std::vector<FetchedMessage> fetched = std::move(reading.messages);
    std::vector<FetchedMessage> kept;
    for (FetchedMessage &message : fetched) {
        const QString key = message.message_id.trimmed().isEmpty()
                                ? QStringLiteral("content\n") + message_fingerprint(message, stop())
                                : QStringLiteral("uid\n") + message.folder + QLatin1Char('\n') + message.message_id;
        if (_taken.insert(key).second) kept.push_back(std::move(message));
    }
    // Only a forward reads the message as received again, to save its parts; the others let
    // it go at once, so ten large messages are not held twice over while they are answered.
    if (_action_mode != QLatin1String("forward"))
        for (FetchedMessage &message : kept) message.raw_message = QByteArray();
    return kept;
}

// A listed message the server did not send is named, as the backup names one, unless it left
// the folder meanwhile; it is unexamined still, so the next run asks for it again.
void RespondRun::note_not_delivered(const QString &folder, const std::vector<quint64> &wanted,
                                    const std::vector<FetchedMessage> &fetched) {
    std::set<quint64> missing(wanted.begin(), wanted.end());
    for (const FetchedMessage &message : fetched) missing.erase(message.message_id.toULongLong());
    if (missing.empty()) return;
    ImapClient &mailbox = _imap->select(folder);
    try {
        for (const quint64 uid : mailbox.uid_search("UID " + UidSet(std::vector<quint64>(missing.begin(), missing.end())).text()))
            if (missing.count(uid)) _not_delivered.push_back({{"folder", folder.toStdString()}, {"uid", uid}});
    } catch (...) {
        _imap->close();
        throw;
    }
}

// Folders no longer among the sources are forgotten; those this run did not reach stay.
void RespondRun::store_examined() {
    Json memory = Json::object();
    for (const QString &folder : _folders) {
        const std::string key = folder.toStdString();
        if (auto it = _examined.find(folder); it != _examined.end())
            memory[key] = it->second.to_json();
        else if (_remembered_examined.contains(key))
            memory[key] = _remembered_examined[key];
    }
    runtime_map(_workflow, EXAMINED_KEY) = std::move(memory);
}

// Stored with the next write of the run memory (an answer's, or the run's end).
void RespondRun::note_examined(const FetchedMessage &message) {
    auto it = _examined.find(message.folder);
    if (it == _examined.end()) return;
    bool ok = false;
    const quint64 uid = message.message_id.trimmed().toULongLong(&ok);
    if (!ok) return;
    // Capped when the next run finds the folder: a run adds at most its budget of ranges.
    it->second.uids.insert(uid);
    runtime_map(_workflow, EXAMINED_KEY)[message.folder.toStdString()] = it->second.to_json();
}


// --- Answers ------------------------------------------------------------------------------------

bool RespondRun::already_answered(const FetchedMessage &message) {
    const Json &memory = runtime_map(_workflow, "processed_messages");
    return memory.contains(fingerprint(message).toStdString());
}

// Messages whose answer is with the server and not yet recorded: {fingerprint: time}.
bool RespondRun::possibly_answered(const FetchedMessage &message) {
    const Json &sending = runtime_map(_workflow, "sending_messages");
    return sending.contains(fingerprint(message).toStdString());
}

// Stored at once, so a crash or a failing post-action never answers the message again.
void RespondRun::remember(const FetchedMessage &message, bool just_sent) {
    note_examined(message);
    const std::string key = fingerprint(message).toStdString();
    Json &memory = runtime_map(_workflow, "processed_messages");
    memory[key] = timestamp_string();
    cap_run_memory_map(memory);
    runtime_map(_workflow, "sending_messages").erase(key);
    runtime_map(_workflow, "failed_messages").erase(key);
    if (follow_up_configured()) {
        const auto validity = _uid_validity.find(message.folder);
        _due.note(message, fingerprint(message), validity == _uid_validity.end() ? std::nullopt : validity->second,
                  message_delivery_reference(message), message_identity(message));
    }
    if (!just_sent) return _engine._persist_run_memory(_workflow);
    _engine._record_send(RunnerServices::SendRecord::AfterSend, [this] { _engine._persist_run_memory(_workflow); });
}

QString RespondRun::send_answer(const FetchedMessage &message, const Json &context, const Recipients &recipients,
                                const QStringList &attachments, FetchedMessage &original,
                                const QString &delivered) {
    const std::string key = fingerprint(message).toStdString();
    std::vector<SmtpRefusedRecipient> refused;
    _engine._send_noted(
        _mailer,
        [&] {
            Json &sending = runtime_map(_workflow, "sending_messages");
            sending[key] = timestamp_string();
            cap_run_memory_map(sending);
            _engine._persist_run_memory(_workflow);
        },
        [&] {
            refused = _engine._send_template_email(_workflow, context, recipients, attachments, &original,
                                                   _action_mode, &_mailer);
        },
        [&] {
            runtime_map(_workflow, "sending_messages").erase(key);
            _engine._persist_run_memory(_workflow);
        });
    return _refused.delivery_detail(message_delivery_reference(message), refused, delivered);
}


const QString &RespondRun::fingerprint(const FetchedMessage &message) const {
    const auto validity = _uid_validity.find(message.folder);
    const std::optional<quint64> uid_validity =
        validity == _uid_validity.end() ? std::nullopt : validity->second;
    const QString uid = message.message_id.trimmed();
    const bool known = _fingerprint && !uid.isEmpty() && _fingerprint->uid == uid &&
                       _fingerprint->folder == message.folder && _fingerprint->uid_validity == uid_validity;
    if (!known) _fingerprint = KnownFingerprint{message.folder, uid, uid_validity, message_fingerprint(message, stop())};
    return _fingerprint->fingerprint;
}


namespace {

// Once the answer's context holds a message's texts, a reply or a mail of the template reads
// them no more: they are let go, so a large body is not held once more while the mail is
// built. Not for a message without Message-ID: its fingerprint, asked again after the answer,
// is taken from its body.
void release_answered_texts(FetchedMessage &message) {
    if (message.internet_message_id.trimmed().isEmpty()) return;
    message.body = QString();
    message.html_body = QString();
    message.raw_message = QByteArray();
}

}  // namespace

void RespondRun::answer(FetchedMessage &message, Match match, const IMAPAccount &account) {
    Json &answer_context = match.context;  // taken over, not copied: it holds the body twice
    const Json &context = answer_context;
    const Json *row = match.row ? &*match.row : nullptr;
    if (_action_mode != QLatin1String("forward")) release_answered_texts(message);
    if (_action_mode == QLatin1String("reply")) {
        const QString sender = section_text(context, "sender_email");
        if (!is_single_address(sender))
            throw check_error(_engine.td(QStringLiteral("respond.reply_sender_missing"),
                                         QStringLiteral("The matching email has no sender address to reply to.")));
        Recipients recipients = _engine._resolve_recipients(_workflow, answer_context, row, &_books);
        recipients.to = QStringList{sender};
        const QStringList attachments = _engine._selected_attachment_files(_workflow.config, answer_context);
        const QString detail =
            send_answer(message, answer_context, recipients, attachments, message,
                        _engine.td(QStringLiteral("respond.reply_sent_successfully"), QStringLiteral("Reply sent successfully.")));
        _engine._note_delivery(_workflow, delivery_entry(QStringLiteral("replied"), message_delivery_reference(message),
                                                         recipients, attachments, detail));
        remember(message);
        ++_replied;
        std::exception_ptr fatal;
        _deliveries.push_back(delivery_entry(QStringLiteral("replied"), message_delivery_reference(message), recipients,
                                             attachments, follow_up(account, message, detail, fatal)));
        if (fatal) std::rethrow_exception(fatal);
        return;
    }

    const Recipients recipients = _engine._resolve_recipients(_workflow, answer_context, row, &_books);
    if (recipients.to.isEmpty())
        throw check_error(_engine.td(QStringLiteral("respond.no_recipient_resolved"),
                                     QStringLiteral("No recipient could be resolved for this matching email. Check the "
                                                    "address-book lookup and To field.")));
    QStringList attachments;
    FetchedMessage forwarded = message;
    if (_action_mode == QLatin1String("forward")) {
        // A forward is written from the message itself, never from the template, whose
        // rendering it discards: the context's two copies of the body are let go before the
        // message is read again for its parts.
        for (const char *key : {"body", "original_body"})
            if (answer_context.contains(key)) answer_context[key] = std::string();
        // The HTML is read again with the parts, naming the saved images: the one read at the
        // fetch is let go first rather than held beside it.
        message.html_body = QString();
        if (!forwarded.raw_message.isEmpty() && forwarded.attachment_paths.isEmpty() &&
            forwarded.inline_image_paths.isEmpty())
            forwarded.html_body = QString();
        // Only a forward needs the parts on disk, and only for the message in hand.
        if (!_parts_folder) _parts_folder = _engine.mail_service().new_run_parts_folder();
        _engine.mail_service().save_message_parts(forwarded, account, _parts_folder->path());
        // The message as received is read no more, and the forward takes the body over: it is
        // held here only where the message's fingerprint is taken from it (no Message-ID).
        forwarded.raw_message = QByteArray();
        message.raw_message = QByteArray();
        if (!message.internet_message_id.trimmed().isEmpty()) message.body = QString();
        QStringList saved;
        for (const QString &path : forwarded.attachment_paths) saved << expand_user(path);
        attachments = dedupe_attachment_paths(saved);
    } else {
        attachments = _engine._selected_attachment_files(_workflow.config, answer_context);
    }
    const QString detail = send_answer(message, answer_context, recipients, attachments, forwarded,
                                       _engine._format_translation(QStringLiteral("respond.action_completed"),
                                                                   QStringLiteral("{action} completed successfully."),
                                                                   {{QStringLiteral("action"), _action_mode}}));
    ++_sent;
    _engine._note_delivery(_workflow, delivery_entry(QStringLiteral("sent"), message_delivery_reference(message),
                                                     recipients, attachments, detail));
    remember(message);
    std::exception_ptr fatal;
    _deliveries.push_back(delivery_entry(QStringLiteral("sent"), message_delivery_reference(message), recipients,
                                         attachments, follow_up(account, message, detail, fatal)));
    if (fatal) std::rethrow_exception(fatal);
}


void RespondRun::require_answer_setup() {
    if (_answer_setup_checked) return;
    _engine._template_mail_account(_workflow, _mailer);
    _engine._template_mail_template(_workflow, _action_mode, _mailer);
    _answer_setup_checked = true;
}

bool RespondRun::given_up(const FetchedMessage &message) {
    const Json &failed = runtime_map(_workflow, "failed_messages");
    auto entry = failed.find(fingerprint(message).toStdString());
    return entry != failed.end() && entry->is_object() && json_truthy(entry->value("parked", Json(false)));
}

void RespondRun::set_aside(const FetchedMessage &message, const QString &reason, Naming naming) {
    const std::string key = fingerprint(message).toStdString();
    Json &failed = runtime_map(_workflow, "failed_messages");
    Json entry = failed.contains(key) && failed[key].is_object() ? failed[key] : Json::object();
    const qint64 attempts = json_whole_number(entry.value("attempts", Json(0)), 0, QStringLiteral("attempts")) + 1;
    const bool give_up = attempts >= _retry_limit;
    entry["attempts"] = attempts;
    entry["last_error"] = reason.toStdString();
    entry["last_failed_at"] = timestamp_string().toStdString();
    if (give_up) entry["parked"] = true;
    failed[key] = std::move(entry);
    cap_run_memory_map(failed);
    ++_error_messages;
    const QString identity = message_identity(message);
    _deliveries.push_back(_engine._note_delivery(
        _workflow, delivery_entry(QStringLiteral("failed"), message_delivery_reference(message), std::nullopt, {},
                                  QStringLiteral("%1, UID %2: %3").arg(message.folder, message.message_id, reason))));
    const QString details =
        identity + QLatin1Char('\n') + reason + QLatin1Char('\n') +
        english_format(give_up ? QStringLiteral("Attempt {attempts} of {limit}: the message is passed over for good.")
                               : QStringLiteral("Attempt {attempts} of {limit}: the message is tried again by the next run."),
                       {{QStringLiteral("attempts"), QString::number(attempts)},
                        {QStringLiteral("limit"), QString::number(_retry_limit)}});
    if (naming == Naming::EveryTry)
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_message_error"),
                                   english_format(QStringLiteral("{workflow_name} could not answer a message"),
                                                  {{QStringLiteral("workflow_name"), _workflow.name}}),
                                   _workflow.id, std::nullopt, message_delivery_reference(message), details);
    else if (attempts == 1 || give_up)
        _engine.logger().log_event(QStringLiteral("warning"), QStringLiteral("workflow_rule_not_checked"),
                                   english_format(QStringLiteral("{workflow_name} could not check a rule against a message"),
                                                  {{QStringLiteral("workflow_name"), _workflow.name}}),
                                   _workflow.id, std::nullopt, message_delivery_reference(message), details);
    if (give_up) {
        ++_parked;
        note_examined(message);
        _engine.reports().send_message_error_report_once(_workflow, key, identity, reason, int(attempts));
    }
    _engine._persist_run_memory(_workflow);
}

void RespondRun::list_possibly_answered(const FetchedMessage &message) {
    ++_possibly_answered;
    _deliveries.push_back(delivery_entry(QStringLiteral("skipped"), message_delivery_reference(message), std::nullopt,
                                         {}, possibly_sent_detail()));
}

// Sleeps in short steps so that a stop request ends the run without waiting out the pause.
void RespondRun::pause(qint64 milliseconds) const {
    constexpr qint64 step = 100;
    for (qint64 left = milliseconds; left > 0 && !_engine.stop_requested(); left -= step)
        QThread::msleep(static_cast<unsigned long>(std::min(left, step)));
}

// --- Run --------------------------------------------------------------------------------------

void RespondRun::settle_actions() {
    _action_mode = section_text(_actions, "action_mode").trimmed().toLower();
    if (_action_mode.isEmpty()) _action_mode = QStringLiteral("forward");
    _answers = _action_mode == QLatin1String("reply") || _action_mode == QLatin1String("send") ||
               _action_mode == QLatin1String("forward");
    _delay_ms = 1000;
    if (auto it = _actions.find("send_delay_ms"); it != _actions.end())
        _delay_ms = std::max<qint64>(0, json_whole_number(*it, 0, QStringLiteral("send_delay_ms")));
    if (auto it = _actions.find("error_retry_limit"); it != _actions.end())
        _retry_limit = std::max<qint64>(1, json_whole_number(*it, 3, QStringLiteral("error_retry_limit")));
    _max_emails = 100;
    if (auto it = _actions.find("max_emails_per_run"); it != _actions.end())
        _max_emails = std::max<qint64>(1, json_whole_number(*it, 100, QStringLiteral("max_emails_per_run")));
}

RespondRun::Next RespondRun::handle(FetchedMessage &message, const IMAPAccount &account) {
    if (_engine.stop_requested()) return Next::Stop;
    if (_replied + _sent >= _max_emails) {
        _limit_reached = true;
        return Next::Limit;
    }
    if (_duplicate_prevention && already_answered(message)) {
        ++_already_processed;
        note_examined(message);
        return Next::Message;
    }
    // A message whose follow-up is due is not answered again until that follow-up has been
    // done or the message has left its folder, nor in the run that tried the follow-up.
    if (_follow_up_tried.count(FollowUpsDue::key_of(message)) || follow_up_due(message)) {
        ++_already_processed;
        return Next::Message;
    }
    if (possibly_answered(message)) {
        warn_possibly_answered(message);
        remember(message, false);
        ++_already_processed;
        std::exception_ptr fatal;
        follow_up(account, message, QString(), fatal);
        if (fatal) std::rethrow_exception(fatal);
        return Next::Message;
    }
    if (given_up(message)) {  // set aside until its retries ran out: passed over for good
        note_examined(message);
        return Next::Message;
    }
    if (!message.read_error.isEmpty()) {  // its texts and parts could not be read: no rule can be tested
        set_aside(message, message.read_error);
        return Next::Message;
    }
    if (is_automatic_message(message)) {  // counts as not matching
        note_examined(message);
        return Next::Message;
    }
    RuleCheck check;
    auto match = match_context(message, check);
    if (check.outcome == MatchOutcome::Unchecked) {
        // A stop cut the rules short: the message is left as it was, for the next run.
        if (_engine.stop_requested()) return Next::Stop;
        // Never read as "no match": the message waits, named, for a run that can tell.
        set_aside(message, check.unchecked_text(), Naming::FirstAndLast);
        return Next::Message;
    }
    if (!match) {
        note_examined(message);
        return Next::Message;
    }
    ++_matched;
    if (!_answers) {
        note_examined(message);
        return Next::Message;
    }
    require_answer_setup();
    try {
        answer(message, std::move(*match), account);
    } catch (const SmtpUnconfirmedError &) {
        // The answer may have been delivered: never answered again by itself, and the user is
        // told so as after a crash. The run ends on the error, which its report names; a quit
        // that cut the wait for the server's answer ends it as stopped, with what it did.
        warn_possibly_answered(message);
        remember(message);
        list_possibly_answered(message);
        if (_engine.quit_requested()) return Next::Stop;
        throw;
    } catch (const std::exception &error) {
        if (!is_message_failure(error)) throw;
        set_aside(message, error_text(error));
        return Next::Message;
    }
    _pause_pending = _delay_ms > 0 && _replied + _sent < _max_emails;
    return Next::Message;
}

// Each folder is read and its messages answered, marked and moved before the next folder is
// read, so that the run's connection selects every folder once. The answers keep the order
// of a reading of all folders first: folder by folder, each in the order its reading chose.
WorkflowExecutionResult RespondRun::run() {
    validate_responder_rules();
    _engine._validate_runtime_address_book_recipient_fields(_workflow, false, &_books);
    const IMAPAccount account = imap_account();
    _imap.emplace(_engine.mail_service(), account);
    _folders = source_folders(account);
    _duplicate_prevention = section_flag(config_section(_workflow.config, "filters"), "duplicate_prevention", true);
    if (_duplicate_prevention) _remembered_examined = runtime_map(_workflow, EXAMINED_KEY);
    settle_actions();
    // Memory of a version that kept no follow-ups (see FollowUpsDue::from_earlier_answers).
    if (!_duplicate_prevention && follow_up_configured() &&
        _due.from_earlier_answers(runtime_map(_workflow, "processed_messages")))
        _engine._persist_run_memory(_workflow);
    _due.keep_only_folders(_folders);

    Next next = Next::Message;
    try {
        for (const QString &folder : _folders) {
            const int budget = RESPOND_MESSAGE_BUDGET - _kept;
            if (budget <= 0) break;
            if (_engine.stop_requested()) {
                next = Next::Stop;
                break;
            }
            std::vector<FetchedMessage> messages = fetch(account, folder, budget);
            _kept += static_cast<int>(messages.size());
            if (_pause_pending && _matched < _kept) {
                _pause_pending = false;
                pause(_delay_ms);
            }
            for (FetchedMessage &message : messages) {
                next = handle(message, account);
                if (next != Next::Message) break;
                if (_pause_pending && _matched < _kept) {
                    _pause_pending = false;
                    pause(_delay_ms);
                }
            }
            if (next != Next::Message) break;
        }
    } catch (const MailStoppedError &) {
        // A stop cut a wait on a server short: a run that did something ends as stopped with
        // what it did, as one stopped between messages does.
        if (result().status == QLatin1String("idle")) throw;
        next = Next::Stop;
    }
    WorkflowExecutionResult outcome = result();
    warn_not_delivered(_engine.logger(), _workflow, outcome.stats);
    outcome.interrupted = next == Next::Stop || (_kept == 0 && _engine.stop_requested());
    return outcome;
}

WorkflowExecutionResult RespondRun::result() const {
    WorkflowExecutionResult result;
    result.stats = Json::object();
    result.stats["matched"] = _matched;
    result.stats["replied"] = _replied;
    result.stats["sent"] = _sent;
    result.stats["already_processed"] = _already_processed;
    result.stats["max_emails_per_run"] = _max_emails;
    result.stats["limit_reached"] = _limit_reached;
    // Only where there is something to count, so runs without trouble read as they always did.
    if (_error_messages) result.stats[UNANSWERED_MESSAGES_KEY] = _error_messages;
    if (_parked) result.stats[PARKED_MESSAGES_KEY] = _parked;
    if (!_not_delivered.empty()) result.stats[NOT_DELIVERED_MESSAGES_KEY] = _not_delivered;
    if (!_follow_up_failures.isEmpty()) {
        Json failures = Json::array();
        for (const QString &failure : _follow_up_failures) failures.push_back(failure.toStdString());
        result.stats[FOLLOW_UP_FAILURES_KEY] = std::move(failures);
    }
    result.stats["delivery_details"] = _deliveries;

    const auto count = [](qint64 value) { return QString::number(value); };
    const QString unanswered = unanswered_ending(_error_messages, _engine.format_translation_fn());
    if (_replied + _sent > 0) {
        result.status = _error_messages || !_follow_up_failures.isEmpty() || _possibly_answered ||
                                !_not_delivered.empty()
                            ? QStringLiteral("warning")
                            : QStringLiteral("success");
        result.summary = _engine._format_translation(QStringLiteral("respond.summary_matched"),
                                                     QStringLiteral("Matched {matched} emails"),
                                                     {{QStringLiteral("matched"), count(_matched)}});
        result.summary += _refused.summary_ending() + unanswered;
        if (_limit_reached)
            result.summary +=
                _engine.td(QStringLiteral("common.limit_reached_suffix"), QStringLiteral(" (run limit reached)"));
        result.record_history = true;
    } else if (_error_messages) {
        result.status = QStringLiteral("error");
        result.summary = _engine.td(QStringLiteral("respond.summary_no_response_sent"),
                                    QStringLiteral("Checked mailbox, no response sent")) +
                         unanswered;
        result.record_history = true;
    } else if (_possibly_answered || !_not_delivered.empty()) {
        // Nothing confirmed sent, but something the user must hear of.
        result.status = QStringLiteral("warning");
        result.summary = _engine.td(QStringLiteral("respond.summary_no_response_sent"),
                                    QStringLiteral("Checked mailbox, no response sent"));
        result.record_history = true;
    } else {
        result.status = QStringLiteral("idle");
        result.summary = _already_processed > 0
                             ? _engine.td(QStringLiteral("respond.summary_already_handled"),
                                          QStringLiteral("Checked mailbox, matching mail was already handled"))
                             : _engine.td(QStringLiteral("respond.summary_no_response_sent"),
                                          QStringLiteral("Checked mailbox, no response sent"));
        result.record_history = false;
    }
    _refused.count_into(result);
    const QString limit_text =
        _limit_reached ? _engine.td(QStringLiteral("common.limit_reached_sentence"), QStringLiteral(" and the limit was reached."))
                       : QStringLiteral(".");
    result.detail = _engine._format_translation(
        QStringLiteral("respond.detail_summary"),
        QStringLiteral("Matched {matched} emails. Sent {replied} replies and {sent} separate outgoing emails. Skipped "
                       "{already_processed} messages that were already handled earlier. Max emails per run was "
                       "{max_emails_per_run}{limit_text}"),
        {{QStringLiteral("matched"), count(_matched)},
         {QStringLiteral("replied"), count(_replied)},
         {QStringLiteral("sent"), count(_sent)},
         {QStringLiteral("already_processed"), count(_already_processed)},
         {QStringLiteral("max_emails_per_run"), count(_max_emails)},
         {QStringLiteral("limit_text"), limit_text}});
    result.detail += respond_detail_endings(result.stats, _engine.format_translation_fn());
    return result;
}


}  // namespace respond_detail

WorkflowExecutionResult run_respond_email(RunnerServices &engine, Workflow &workflow) {
    respond_detail::RespondRun run(engine, workflow);
    // A run that fails after it answered a message fails with what it did so far.
    return keeping_done_work([&] { return run.run(); },
                             [&] {
                                 WorkflowExecutionResult done = run.result();
                                 if (done.status == QLatin1String("idle")) return std::pair<Json, QString>();
                                 return std::pair(std::move(done.stats), std::move(done.summary));
                             });
}

}  // namespace envelorix
