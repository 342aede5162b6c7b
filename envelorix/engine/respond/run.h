#pragma once

// The run of the category "respond_email", shared by the files of this folder: the checks
// before the fetch and the rules (rules.cpp), the follow-ups of answered messages
// (follow_ups.cpp), and the fetch, the answers and the run itself (run.cpp). Not for use
// outside this folder: the engine calls the run through runner.h.

#include "envelorix/core/errors.h"
#include "envelorix/engine/respond/follow_ups_due.h"
#include "envelorix/engine/shared/message_rules.h"
#include "envelorix/engine/respond/selection.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/shared/refused_recipients.h"
#include "envelorix/engine/shared/run_address_books.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/core/utils.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace envelorix::respond_detail {

// Run memory of the messages examined per folder: {"folder": ExaminedFolder as JSON}.
// Only messages still found by the search are kept, in capped ranges.
inline constexpr const char *EXAMINED_KEY = "respond_examined_uids";

struct RuleField {
    const char *config_key;
    const char *label;  // English in every language: it names a column of the check texts
    QString FetchedMessage::*field;
    const char *field_name;  // what the rule reads, in the stored English texts
};

inline const RuleField RULE_FIELDS[] = {
    {"sender_regex", "Sender rule", &FetchedMessage::from, "sender"},
    {"subject_regex", "Subject rule", &FetchedMessage::subject, "subject"},
    {"body_regex", "Body rule", &FetchedMessage::body, "body"},
};

inline AppError check_error(const QString &message) { return AppError(message, ErrorKind::Check); }

inline QString section_text(const Json &section, const char *key) {
    auto it = section.find(key);
    return it == section.end() ? QString() : value_text(*it);
}

inline QString rule_text(const Json &mailbox, const RuleField &rule) { return section_text(mailbox, rule.config_key).trimmed(); }

inline bool section_flag(const Json &section, const char *key, bool fallback) {
    auto it = section.find(key);
    return it == section.end() ? fallback : json_truthy(*it);
}

inline QStringList placeholder_names(const QString &rule) { return workflow_rules::placeholder_columns_in_value(rule); }

inline std::optional<qint64> book_id(const Json &recipients) {
    auto it = recipients.find("address_book_id");
    if (it == recipients.end()) return std::nullopt;
    const qint64 id = json_whole_number(*it, 0, QStringLiteral("address_book_id"));
    return id == 0 ? std::nullopt : std::optional<qint64>(id);
}

inline bool address_book_mode(const Json &recipients) {
    return section_text(recipients, "mode").trimmed().toLower() == QLatin1String("address_book");
}

// One sender address a reply can go to; a text that could name several recipients is none.
inline bool is_single_address(const QString &address) {
    return workflow_rules::is_valid_email_token(address) && !address.contains(QLatin1Char(',')) &&
           !address.contains(QLatin1Char(';'));
}

// Whether an answer failed for a reason of its own message (no usable sender, no recipient,
// a header or template that cannot be built from it, the server refusing this mail), so the
// run sets the message aside and goes on with the others. Failures of the connection, the
// login, the server or the store end the run instead: every other answer would fail alike.
inline bool is_message_failure(const std::exception &error) {
    if (dynamic_cast<const SmtpMessageRefusedError *>(&error)) return true;
    const auto *app = dynamic_cast<const AppError *>(&error);
    if (!app || is_account_failure(error) || is_unconfirmed_send(error)) return false;
    if (dynamic_cast<const SmtpCommandError *>(&error) || dynamic_cast<const ImapProtocolError *>(&error)) return false;
    return app->kind() == ErrorKind::Check || app->kind() == ErrorKind::Mail;
}

// Where a message is and who wrote what, for the events and report that name it; each of the
// message's own texts cut as the history keeps it.
inline QString message_identity(const FetchedMessage &message) {
    const auto or_dash = [](const QString &text) {
        // Simplified from a piece that holds the kept characters unless blanks fill most of it.
        QString line = history_text(text.left(4 * HISTORY_TEXT_CHARACTERS).simplified());
        if (text.size() > 4 * HISTORY_TEXT_CHARACTERS && !line.endsWith(QChar(0x2026))) line += QChar(0x2026);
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
    // Takes what the answer no longer needs out of the message (see release_answered_texts).
    Next handle(FetchedMessage &message, const IMAPAccount &account);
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
    void answer(FetchedMessage &message, Match match, const IMAPAccount &account);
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
    // A follow-up noted before its folder was renumbered, which `bearers` messages there now
    // bear the Message-ID of: not one, so it is dropped.
    void name_dropped_follow_up(const FollowUpsDue::Entry &entry, std::size_t bearers) const;
    bool follow_up_configured() const;
    // The messages the fetch wanted and the server did not send, still in the folder.
    void note_not_delivered(const QString &folder, const std::vector<quint64> &wanted,
                            const std::vector<FetchedMessage> &fetched);
    // The delivery detail: `delivered`, or the recipients the server refused.
    // A forward takes the texts of `original` (see compose_forward_email).
    QString send_answer(const FetchedMessage &message, const Json &context, const Recipients &recipients,
                        const QStringList &attachments, FetchedMessage &original, const QString &delivered);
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

    // `copy`: the message's copy an earlier try made in the target (see
    // MailService::process_message). What a try that then fails left there is noted on the
    // message's due follow-up at once.
    void post_actions(const IMAPAccount &account, const FetchedMessage &message, TargetCopy copy = {});
    // The fingerprint of the message in hand, worked out once: each check of it asks, and
    // one of a message without Message-ID reads the whole body. Kept by the message's place in
    // its folder; a message without a UID has none and is worked out at each ask.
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
    // The fingerprint last worked out, with the message it belongs to: its folder, UID and the
    // folder's UIDVALIDITY, which name one message for good (see fingerprint).
    struct KnownFingerprint {
        QString folder;
        QString uid;
        std::optional<quint64> uid_validity;
        QString fingerprint;
    };
    mutable std::optional<KnownFingerprint> _fingerprint;
    // The run's saved message parts; removed with the run, however it ends.
    std::unique_ptr<QTemporaryDir> _parts_folder;
    RunMailer _mailer;  // one SMTP session for the run's answers
    mutable RunAddressBooks _books;  // read once per run
    // One IMAP connection for the run's reading, marking and moving.
    std::optional<ImapSession> _imap;
};

}  // namespace envelorix::respond_detail
