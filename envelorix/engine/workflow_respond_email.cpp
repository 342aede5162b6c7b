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
// is done (see responder_follow_ups.h).

#include "envelorix/core/errors.h"
#include "envelorix/engine/responder_follow_ups.h"
#include "envelorix/engine/responder_rules.h"
#include "envelorix/engine/responder_selection.h"
#include "envelorix/engine/recipient_fields.h"
#include "envelorix/engine/refused_recipients.h"
#include "envelorix/engine/run_address_books.h"
#include "envelorix/engine/run_failure.h"
#include "envelorix/engine/run_texts.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <map>
#include <set>

namespace envelorix {

namespace {

// Run memory of the messages examined per folder: {"folder": ExaminedFolder as JSON}.
// Only messages still found by the search are kept, in capped ranges.
constexpr const char *EXAMINED_KEY = "respond_examined_uids";

struct RuleField {
    const char *config_key;
    const char *label;  // English in every language: it names a column of the check texts
    QString FetchedMessage::*field;
    const char *field_name;  // what the rule reads, in the stored English texts
};

const RuleField RULE_FIELDS[] = {
    {"sender_regex", "Sender rule", &FetchedMessage::from, "sender"},
    {"subject_regex", "Subject rule", &FetchedMessage::subject, "subject"},
    {"body_regex", "Body rule", &FetchedMessage::body, "body"},
};

AppError check_error(const QString &message) { return AppError(message, ErrorKind::Check); }

QString section_text(const Json &section, const char *key) {
    auto it = section.find(key);
    return it == section.end() ? QString() : value_text(*it);
}

QString rule_text(const Json &mailbox, const RuleField &rule) { return section_text(mailbox, rule.config_key).trimmed(); }

bool section_flag(const Json &section, const char *key, bool fallback) {
    auto it = section.find(key);
    return it == section.end() ? fallback : json_truthy(*it);
}

QStringList placeholder_names(const QString &rule) { return workflow_rules::placeholder_columns_in_value(rule); }

std::optional<qint64> book_id(const Json &recipients) {
    auto it = recipients.find("address_book_id");
    if (it == recipients.end()) return std::nullopt;
    const qint64 id = json_whole_number(*it, 0, QStringLiteral("address_book_id"));
    return id == 0 ? std::nullopt : std::optional<qint64>(id);
}

bool address_book_mode(const Json &recipients) {
    return section_text(recipients, "mode").trimmed().toLower() == QLatin1String("address_book");
}

// One sender address a reply can go to; a text that could name several recipients is none.
bool is_single_address(const QString &address) {
    return workflow_rules::is_valid_email_token(address) && !address.contains(QLatin1Char(',')) &&
           !address.contains(QLatin1Char(';'));
}

// Whether an answer failed for a reason of its own message (no usable sender, no recipient,
// a header or template that cannot be built from it, the server refusing this mail), so the
// run sets the message aside and goes on with the others. Failures of the connection, the
// login, the server or the store end the run instead: every other answer would fail alike.
bool is_message_failure(const std::exception &error) {
    if (dynamic_cast<const SmtpMessageRefusedError *>(&error)) return true;
    const auto *app = dynamic_cast<const AppError *>(&error);
    if (!app || is_account_failure(error) || is_unconfirmed_send(error)) return false;
    if (dynamic_cast<const SmtpCommandError *>(&error) || dynamic_cast<const ImapProtocolError *>(&error)) return false;
    return app->kind() == ErrorKind::Check || app->kind() == ErrorKind::Mail;
}

// Where a message is and who wrote what, for the events and report that name it.
QString message_identity(const FetchedMessage &message) {
    const auto or_dash = [](const QString &text) {
        const QString line = text.simplified();
        return line.isEmpty() ? QStringLiteral("-") : line;
    };
    return QStringLiteral("%1, UID %2, From: %3, Subject: %4")
        .arg(or_dash(message.folder), or_dash(message.message_id), or_dash(message.from), or_dash(message.subject));
}

class RespondRun {
public:
    RespondRun(RunnerServices &engine, Workflow &workflow)
        : _engine(engine),
          _workflow(workflow),
          _mailbox(config_section(workflow.config, "mailbox")),
          _recipients(config_section(workflow.config, "recipients")),
          _actions(config_section(workflow.config, "actions")),
          _mailer(engine.mail_service(), engine.storage()),
          _books(engine.storage()) {}

    WorkflowExecutionResult run();
    // What the run did so far.
    WorkflowExecutionResult result() const;

private:
    void validate_responder_rules() const;
    void require_unique_values(const std::vector<AddressBookRow> &rows, const QString &column,
                               const QString &label) const;
    IMAPAccount imap_account() const;
    QStringList source_folders(const IMAPAccount &account) const;
    // The folder's messages within the budget (see choose_unexamined) that no earlier folder
    // of the run gave.
    std::vector<FetchedMessage> fetch(const IMAPAccount &account, const QString &folder, int budget);
    void store_examined();
    void note_examined(const FetchedMessage &message);
    enum class Next { Message, Limit, Stop };
    Next handle(const FetchedMessage &message, const IMAPAccount &account);
    // The context a matching message is answered with, and the address-book row the rules chose.
    struct Match {
        Json context;
        std::optional<Json> row;
    };
    // The match of a message whose rules all hold; else none, and `check` says whether a rule
    // failed or could not be checked.
    std::optional<Match> match_context(const FetchedMessage &message, RuleCheck &check) const;
    RuleCheck rule_check(const FetchedMessage &message, const RuleField &rule, const Json &context) const;
    const AddressBook *rule_address_book() const;
    void answer(const FetchedMessage &message, Match match, const IMAPAccount &account);
    // The account and template every answer needs: their absence fails the run, not a message.
    void require_answer_setup();
    // Notes a message whose answer failed for a reason of its own: tried again by later runs
    // up to the retry limit, then passed over for good and reported. A rule that could not
    // be checked is named at the first try and when the message is passed over, not between.
    enum class Naming { EveryTry, FirstAndLast };
    void set_aside(const FetchedMessage &message, const QString &reason, Naming naming = Naming::EveryTry);
    bool given_up(const FetchedMessage &message);
    // The post-actions of an answered message, whose failure is named once and does not undo
    // the answer: gives the delivery detail. A failure that ends the run is left in `fatal`.
    QString follow_up(const IMAPAccount &account, const FetchedMessage &message, const QString &detail,
                      std::exception_ptr &fatal);
    // Tries the due follow-ups of the folder, a run's budget of them; a message whose follow-up
    // is tried is not answered in this run.
    void retry_follow_ups(const IMAPAccount &account, const QString &folder);
    void name_follow_up_failure(const QString &reference, const QString &identity, const QString &reason) const;
    bool follow_up_configured() const;
    // The messages the fetch wanted and the server did not send, still in the folder.
    void note_not_delivered(const QString &folder, const std::vector<quint64> &wanted,
                            const std::vector<FetchedMessage> &fetched);
    // The delivery detail: `delivered`, or the recipients the server refused.
    QString send_answer(const FetchedMessage &message, const Json &context, const Recipients &recipients,
                        const QStringList &attachments, const FetchedMessage &original, const QString &delivered);
    // just_sent: the answer went out this moment; else an earlier one may have. Either way
    // the message's follow-up is noted due.
    void remember(const FetchedMessage &message, bool just_sent = true);
    // An answer that may have gone out (its server never confirmed it): listed with the run.
    void list_possibly_answered(const FetchedMessage &message);
    bool already_answered(const FetchedMessage &message);
    bool possibly_answered(const FetchedMessage &message);
    // Tells the user that the answer to the message may have gone out and is not sent again.
    void warn_possibly_answered(const FetchedMessage &message) const {
        _engine._warn_possibly_sent(_workflow, QStringLiteral("workflow_message_possibly_answered"),
                                    message_delivery_reference(message));
    }

    // `copied_as`: the message's Message-ID when an earlier try may have copied it to the
    // target already (see MailService::process_message).
    void post_actions(const IMAPAccount &account, const FetchedMessage &message, const QString &copied_as = {});
    // The fingerprint of the message in hand, worked out once: each check of it asks, and
    // one of a message without Message-ID reads the whole body.
    const QString &fingerprint(const FetchedMessage &message) const;
    std::function<bool()> stop() const {
        return [this] { return _engine.stop_requested(); };
    }
    bool follow_up_due(const FetchedMessage &message);
    void pause(qint64 milliseconds) const;
    void settle_actions();

    RunnerServices &_engine;
    Workflow &_workflow;
    const Json _mailbox;
    const Json _recipients;
    const Json _actions;
    QString _action_mode;
    bool _answers = false;  // the action mode is one that answers
    bool _duplicate_prevention = true;
    qint64 _delay_ms = 1000;
    // The pause after an answer waits for the next folder's messages when the run has none
    // left in hand: it is due only while more messages were kept than have matched.
    bool _pause_pending = false;
    int _kept = 0;
    int _matched = 0;
    int _replied = 0;
    int _sent = 0;
    int _already_processed = 0;
    qint64 _max_emails = 100;
    qint64 _retry_limit = 3;
    bool _answer_setup_checked = false;
    int _error_messages = 0;  // set aside in this run
    int _parked = 0;          // of them, given up for good
    int _possibly_answered = 0;  // answers cut before their server confirmed them
    QStringList _follow_up_failures;
    bool _limit_reached = false;
    Json _deliveries = Json::array();
    RefusedRecipients _refused{_engine, _workflow};
    QStringList _folders;
    // The examined messages stored by earlier runs, per folder.
    Json _remembered_examined = Json::object();
    // What this run knows examined per folder; empty without duplicate prevention, where every
    // run reads the newest messages again.
    std::map<QString, ExaminedFolder> _examined;
    std::set<QString> _taken;  // keys of the messages kept so far
    // The UIDVALIDITY of each folder read, as its SELECT named it.
    std::map<QString, std::optional<quint64>> _uid_validity;
    FollowUpsDue _due{_workflow};
    std::set<QString> _follow_up_tried;  // keys of messages whose due follow-up this run tried
    Json _not_delivered = Json::array();
    // Shared by all the rule checks of the message in hand; a stop ends them.
    mutable MatchBudget _rules_budget{0};
    mutable std::optional<std::pair<const FetchedMessage *, QString>> _fingerprint;  // of the message in hand
    // The run's saved message parts; removed with the run, however it ends.
    std::unique_ptr<QTemporaryDir> _parts_folder;
    RunMailer _mailer;  // one SMTP session for the run's answers
    mutable RunAddressBooks _books;  // read once per run
    // One IMAP connection for the run's reading, marking and moving.
    std::optional<ImapSession> _imap;
};

// --- Checks before the fetch ------------------------------------------------------------------

void RespondRun::require_unique_values(const std::vector<AddressBookRow> &rows, const QString &column,
                                       const QString &label) const {
    if (const auto failure = workflow_rules::check_column_uniqueness(rows, column, label))
        throw check_error(failure->text(_engine.format_translation_fn()));
}

// A placeholder of the sender rule selects the row by the sender's address, so its column
// must hold addresses; every rule placeholder must select at most one row. The editor's source
// check applies the same rules before the workflow is saved.
void RespondRun::validate_responder_rules() const {
    if (!address_book_mode(_recipients)) return;
    const auto id = book_id(_recipients);
    if (!id)
        throw check_error(_engine.td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                                     QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")));
    const std::vector<AddressBookRow> &rows = _books.rows(*id);
    if (rows.empty()) return;

    for (const RuleField &rule : RULE_FIELDS) {
        const bool sender = rule.field == &FetchedMessage::from;
        for (const QString &column : placeholder_names(rule_text(_mailbox, rule))) {
            const QString label = QStringLiteral("%1 field '%2'").arg(QLatin1String(rule.label), column);
            if (sender) {
                if (const auto failure = workflow_rules::check_email_column_values(rows, column, label, true))
                    throw check_error(failure->text(_engine.format_translation_fn()));
            }
            require_unique_values(rows, column, label);
        }
    }
}

IMAPAccount RespondRun::imap_account() const {
    if (_workflow.imap_account_id)
        for (const IMAPAccount &account : _engine.storage().list_imap_accounts())
            if (account.id == _workflow.imap_account_id) return account;
    throw check_error(_engine.td(QStringLiteral("workflow.imap_required_runtime"),
                                 QStringLiteral("Workflow requires an IMAP account")));
}

// --- Fetch ------------------------------------------------------------------------------------

QStringList RespondRun::source_folders(const IMAPAccount &account) const {
    QStringList folders;
    auto paths = _mailbox.find("source_paths");
    if (paths != _mailbox.end()) {
        const Json items = paths->is_array() ? *paths : Json::array({*paths});
        for (const Json &item : items) {
            const QString folder = value_text(item).trimmed();
            if (!folder.isEmpty()) folders << folder;
        }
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

// --- Rules ------------------------------------------------------------------------------------

RuleCheck RespondRun::rule_check(const FetchedMessage &message, const RuleField &rule, const Json &context) const {
    const QString text = rule_text(_mailbox, rule);
    if (render_regex_rule_template(text, context).trimmed().isEmpty()) return {MatchOutcome::NoMatch, {}, {}};
    // The subject as the user reads it, whatever its encoded words hold.
    // Searched where it stands: a copy of a large body would cost its size again.
    QStringView value = QStringView(message.*rule.field).trimmed();
    QString subject;
    if (rule.field == &FetchedMessage::subject) {
        subject = rule_header_text(value.toString()).trimmed();
        value = subject;
    }
    RuleCheck check = check_regex_rules(text, value, context, _rules_budget);
    check.field = QLatin1String(rule.field_name);
    return check;
}

const AddressBook *RespondRun::rule_address_book() const {
    const auto id = book_id(_recipients);
    return id ? _books.book(*id) : nullptr;
}

// Rules without placeholders only filter messages; the rules that name address-book fields
// pick the one row whose values make every one of them hold. No rule at all answers every
// message a person wrote (machine-sent mail was left out before). A rule that could not be
// checked leaves the message unchecked unless the outcome is known without it: another rule
// fails, or no row can be chosen whatever it gives.
std::optional<RespondRun::Match> RespondRun::match_context(const FetchedMessage &message, RuleCheck &check) const {
    _rules_budget = MatchBudget(BoundedRegex::TIME_LIMIT_MS, [this] { return _engine.stop_requested(); });
    check = RuleCheck{};
    Json base = build_email_context(message, stop());
    const bool has_placeholders = !responder_rule_placeholder_names(_mailbox).isEmpty();
    if (address_book_mode(_recipients)) {
        if (!book_id(_recipients))
            throw check_error(_engine.td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                                         QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")));
        if (!has_placeholders)
            throw check_error(_engine.td(
                QStringLiteral("workflow.runtime.respond_rule_placeholder_required"),
                QStringLiteral("Respond to Emails in address-book recipient mode requires at least one address-book "
                               "placeholder in sender, subject, or body rule.")));
    }
    std::vector<const RuleField *> selecting;
    for (const RuleField &rule : RULE_FIELDS) {
        const QString text = rule_text(_mailbox, rule);
        if (text.isEmpty()) continue;
        if (!placeholder_names(text).isEmpty()) {
            selecting.push_back(&rule);
        } else {
            check = both_hold(check, rule_check(message, rule, base));
            if (check.outcome == MatchOutcome::NoMatch) return std::nullopt;
        }
    }
    if (selecting.empty()) {
        if (!check.holds()) return std::nullopt;
        return Match{base, std::nullopt};
    }
    const RuleCheck fixed = check;
    check = RuleCheck{MatchOutcome::NoMatch, {}, {}};

    const auto book = rule_address_book();
    if (!book) return std::nullopt;
    // A row's values go into the message's context for its checks and come out after, so the
    // body, which may be large, is never copied per row.
    const auto put_row = [&](const AddressBookRow &row, std::vector<std::pair<std::string, std::optional<Json>>> *was) {
        const auto put = [&](const std::string &key, Json value) {
            if (was) {
                auto it = base.find(key);
                was->emplace_back(key, it == base.end() ? std::nullopt : std::optional<Json>(std::move(*it)));
            }
            base[key] = std::move(value);
        };
        for (auto it = row.begin(); it != row.end(); ++it) put(it.key(), it.value());
        put("Addressbook", Json{{book->name.toStdString(), row}});
    };
    std::optional<Json> chosen;  // the row of the first candidate
    std::size_t candidates = 0;
    std::optional<RuleCheck> row_unchecked;  // a row the rules could not be checked with
    for (const AddressBookRow &row : _books.rows(*book->id)) {
        if (_rules_budget.stopped()) {  // the run ends on the stop before this message is decided
            check = {MatchOutcome::Unchecked, {}, {}};
            return std::nullopt;
        }
        std::vector<std::pair<std::string, std::optional<Json>>> was;
        put_row(row, &was);
        RuleCheck row_check;
        for (const RuleField *rule : selecting) {
            row_check = both_hold(row_check, rule_check(message, *rule, base));
            if (row_check.outcome == MatchOutcome::NoMatch) break;
        }
        for (auto it = was.rbegin(); it != was.rend(); ++it) {
            if (it->second) base[it->first] = std::move(*it->second);
            else base.erase(it->first);
        }
        if (row_check.holds()) {
            if (++candidates == 1) chosen = row;
        } else if (row_check.outcome == MatchOutcome::Unchecked && !row_unchecked) {
            row_unchecked = row_check;
        }
    }
    if (candidates == 0 && !row_unchecked) return std::nullopt;
    if (!fixed.holds()) {
        check = fixed;
        return std::nullopt;
    }
    if (candidates > 1)
        throw check_error(_engine._format_translation(
            QStringLiteral("respond.address_book_lookup_ambiguous"),
            QStringLiteral("Responder address-book lookup is ambiguous for workflow '{workflow_name}'. The configured "
                           "sender/subject/body trigger matched {count} rows."),
            {{QStringLiteral("workflow_name"), _workflow.name},
             {QStringLiteral("count"), QString::number(candidates)}}));
    if (row_unchecked) {
        check = *row_unchecked;
        return std::nullopt;
    }
    check = RuleCheck{};
    put_row(*chosen, nullptr);
    return Match{std::move(base), std::move(chosen)};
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
                                const QStringList &attachments, const FetchedMessage &original,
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

void RespondRun::post_actions(const IMAPAccount &account, const FetchedMessage &message, const QString &copied_as) {
    if (message.message_id.trimmed().isEmpty()) return;
    _engine.mail_service().process_message(account, message.message_id, section_flag(_actions, "mark_mail_as_read", true),
                                           section_text(_actions, "move_mail_to_folder").trimmed(),
                                           message.folder.isEmpty() ? account.folder : message.folder, &*_imap,
                                           copied_as);
}

const QString &RespondRun::fingerprint(const FetchedMessage &message) const {
    if (!_fingerprint || _fingerprint->first != &message) _fingerprint.emplace(&message, message_fingerprint(message, stop()));
    return _fingerprint->second;
}

bool RespondRun::follow_up_due(const FetchedMessage &message) {
    const auto validity = _uid_validity.find(message.folder);
    return _due.is_due(message, fingerprint(message), validity == _uid_validity.end() ? std::nullopt : validity->second);
}

void RespondRun::answer(const FetchedMessage &message, Match match, const IMAPAccount &account) {
    Json &answer_context = match.context;  // taken over, not copied: it holds the body twice
    const Json &context = answer_context;
    const Json *row = match.row ? &*match.row : nullptr;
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
        // Only a forward needs the parts on disk, and only for the message in hand.
        if (!_parts_folder) _parts_folder = _engine.mail_service().new_run_parts_folder();
        _engine.mail_service().save_message_parts(forwarded, account, _parts_folder->path());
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
    remember(message);
    std::exception_ptr fatal;
    _deliveries.push_back(delivery_entry(QStringLiteral("sent"), message_delivery_reference(message), recipients,
                                         attachments, follow_up(account, message, detail, fatal)));
    if (fatal) std::rethrow_exception(fatal);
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
            post_actions(account, message, entry.message_id());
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
    _deliveries.push_back(delivery_entry(QStringLiteral("failed"), message_delivery_reference(message), std::nullopt,
                                         {}, QStringLiteral("%1, UID %2: %3").arg(message.folder, message.message_id, reason)));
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

RespondRun::Next RespondRun::handle(const FetchedMessage &message, const IMAPAccount &account) {
    _fingerprint.reset();  // another message may stand where the last one stood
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
            const std::vector<FetchedMessage> messages = fetch(account, folder, budget);
            _kept += static_cast<int>(messages.size());
            if (_pause_pending && _matched < _kept) {
                _pause_pending = false;
                pause(_delay_ms);
            }
            for (const FetchedMessage &message : messages) {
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

}  // namespace

WorkflowExecutionResult WorkflowService::_run_respond_email(Workflow &workflow) {
    RespondRun run(*this, workflow);
    // A run that fails after it answered a message fails with what it did so far.
    return keeping_done_work([&] { return run.run(); },
                             [&] {
                                 WorkflowExecutionResult done = run.result();
                                 if (done.status == QLatin1String("idle")) return std::pair<Json, QString>();
                                 return std::pair(std::move(done.stats), std::move(done.summary));
                             });
}

}  // namespace envelorix
