// Runner of the category "schedule": mails the workflow's template once to the static
// recipients, or once per address-book row, top to bottom.
//
// Progress is kept per schedule occurrence in the run memory and written to the store after
// every row: a run stopped at close or by its run limit leaves the occurrence open, and the
// next run goes on with the rows not yet handled, never mailing a row twice. A run that
// handled every row closes it, so the next occurrence, or a later Run now, mails everyone
// again. When the following occurrence comes first, the history names the rows the open one
// never mailed. A row is noted as being sent before its mail goes to the server; a note
// left standing (a crash, a store that refused the record) means the mail may have gone
// out, and the row is passed over with a warning rather than mailed again. A row is known
// by the addresses it is mailed to, so editing its other cells mid-occurrence mails no one twice.

#include "envelorix/core/errors.h"
#include "envelorix/engine/run_texts.h"
#include "envelorix/engine/recipient_fields.h"
#include "envelorix/engine/refused_recipients.h"
#include "envelorix/engine/run_address_books.h"
#include "envelorix/engine/run_failure.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/engine/workflow_reports.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace envelorix {

namespace {

const char *const PROGRESS_KEY = SCHEDULE_PROGRESS_KEY;

// How the progress of an occurrence names its rows (see assign_progress_keys). Progress
// without this mark was written by an earlier version, which named a row by all its cells.
const char *const RECIPIENT_KEYS = "recipients";

struct Delivery {
    Json context;
    Recipients recipients;
    QString label;
    std::string progress_key;  // names the mail within its occurrence
    const AddressBookRow *row = nullptr;  // the book's row, kept by the run's address books
};

QString field_text(const Json &section, const char *key) {
    auto it = section.find(key);
    return it == section.end() ? QString() : value_text(*it);
}

QString recipient_label_from_addresses(const QStringList &addresses, const QString &fallback) {
    return addresses.isEmpty() ? fallback : addresses.join(QStringLiteral(", "));
}

std::string sha1_hex(const QString &text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().toStdString();
}

// Names a mail by whom it goes to: the addresses of To, Cc and Bcc without display names or
// letter case. A row the user edits during its occurrence keeps its key unless an address
// changes, so a corrected name is not mailed again. Rows mailed to the same addresses are
// told apart by their order.
void assign_progress_keys(std::vector<Delivery> &deliveries) {
    std::map<std::string, int> seen;
    for (Delivery &delivery : deliveries) {
        QStringList addresses;
        for (const QStringList *field : {&delivery.recipients.to, &delivery.recipients.cc, &delivery.recipients.bcc})
            for (const QString &address : *field) addresses << extract_email_address(address).toLower();
        addresses.sort();
        addresses.removeDuplicates();
        const std::string digest = sha1_hex(addresses.join(QLatin1Char('\n')));
        delivery.progress_key = digest + '#' + std::to_string(seen[digest]++);
    }
}

// The keys an earlier version gave the same deliveries: the whole row and its recipients.
std::vector<std::string> earlier_progress_keys(const std::vector<Delivery> &deliveries) {
    std::vector<std::string> keys;
    std::map<std::string, int> seen;
    for (const Delivery &delivery : deliveries) {
        Json identity = Json::object();
        identity["row"] = delivery.row ? *delivery.row : Json();
        identity["to"] = delivery.recipients.to;
        identity["cc"] = delivery.recipients.cc;
        identity["bcc"] = delivery.recipients.bcc;
        const std::string digest = sha1_hex(to_compact_json(identity));
        keys.push_back(digest + '#' + std::to_string(seen[digest]++));
    }
    return keys;
}

class ScheduledSendRun {
public:
    ScheduledSendRun(RunnerServices &engine, Workflow &workflow)
        : _engine(engine), _workflow(workflow), _mailer(engine.mail_service(), engine.storage()),
          _books(engine.storage()) {}

    // Also when the run ends by an error: the rows it passed over are named all the same.
    ~ScheduledSendRun() {
        if (_possibly_sent_rows.empty()) return;
        try {
            _engine.reports().send_possibly_sent_rows_report(_workflow, _possibly_sent_rows);
        } catch (...) {
            // Only the store can fail here; each row's warning event is already written.
        }
    }
    ScheduledSendRun(const ScheduledSendRun &) = delete;
    ScheduledSendRun &operator=(const ScheduledSendRun &) = delete;

    WorkflowExecutionResult run();

private:
    std::vector<Delivery> _scheduled_recipient_deliveries(const Json &base_context);
    QString _address_book_row_label(const Json &row, std::size_t index) const;
    QStringList _scheduled_attachments(const Json &context) const;
    QString _scheduled_run_detail(std::size_t deliveries, qint64 sent, const QStringList &skipped,
                                  const QStringList &failures, qint64 max_emails, bool limit_reached) const;
    Json &_progress();
    bool _handled(const Delivery &delivery);
    // outcome: "sent", "skipped", "failed" or "possibly_sent"; stored at once.
    void _mark_handled(const Delivery &delivery, const QString &outcome);
    bool _possibly_sent(const Delivery &delivery) { return _progress()["sending"].contains(delivery.progress_key); }
    // Renames the entries of progress written by an earlier version to the keys used now.
    void _read_earlier_progress(const std::vector<Delivery> &deliveries);
    // Notes the row as being with the server (or takes the note back) and stores that.
    void _note_sending(const std::string &key, bool sending);
    // Stores the named entries of the progress maps, and nothing else.
    void _persist_progress(std::initializer_list<std::pair<const char *, std::string>> entries);
    // A warning event now, a line of the run's error report at its end.
    void _warn_possibly_sent(const Delivery &delivery) {
        _engine._warn_possibly_sent(_workflow, QStringLiteral("workflow_row_possibly_sent"), delivery.label);
        _possibly_sent_rows.emplace_back(delivery.label, possibly_sent_detail());
    }
    void _record_rows_not_mailed(const std::vector<Delivery> &deliveries, qint64 max_emails);
    void _pause(qint64 milliseconds) const;

    RunnerServices &_engine;
    Workflow &_workflow;
    // Fixed at the start, so a run that lasts past the next scheduled time keeps its progress.
    QString _occurrence;
    // The progress keys of "sent" and "passed": a run over many rows looks each up at once.
    std::optional<std::unordered_set<std::string>> _done;
    RefusedRecipients _refused{_engine, _workflow};
    std::vector<std::pair<QString, QString>> _possibly_sent_rows;  // label, reason
    RunMailer _mailer;  // one SMTP session for the run's mails
    RunAddressBooks _books;  // read once, for the checks and the deliveries alike
};

QString ScheduledSendRun::_address_book_row_label(const Json &row, std::size_t index) const {
    const QString number = QString::number(index);
    for (const char *column : {"email", "to", "name", "customer_id", "id"}) {
        const QString value = recipient_field_value(row, QString::fromLatin1(column)).trimmed();
        if (!value.isEmpty())
            return _engine._format_translation(QStringLiteral("schedule_workflow.row_with_value"),
                                               QStringLiteral("Row {index} ({value})"),
                                               {{QStringLiteral("index"), number}, {QStringLiteral("value"), value}});
    }
    return _engine._format_translation(QStringLiteral("schedule_workflow.row"), QStringLiteral("Row {index}"),
                                       {{QStringLiteral("index"), number}});
}

std::vector<Delivery> ScheduledSendRun::_scheduled_recipient_deliveries(const Json &base_context) {
    const Json recipients_config = config_section(_workflow.config, "recipients");
    std::vector<Delivery> deliveries;
    if (field_text(recipients_config, "mode").trimmed().toLower() != QLatin1String("address_book")) {
        Delivery delivery;
        delivery.context = base_context;
        delivery.recipients = render_recipient_config(recipients_config, base_context);
        delivery.label = recipient_label_from_addresses(delivery.recipients.to, QStringLiteral("Static recipients"));
        deliveries.push_back(std::move(delivery));
    } else {
        const qint64 book_id = json_whole_number(recipients_config.value("address_book_id", Json()), 0,
                                                 QStringLiteral("address_book_id"));
        const AddressBook *book = book_id ? _books.book(book_id) : nullptr;
        if (!book) return {};
        for (const AddressBookRow &row : _books.rows(book_id)) {
            Delivery delivery;
            delivery.context = base_context;
            for (auto it = row.begin(); it != row.end(); ++it) delivery.context[it.key()] = it.value();
            delivery.context["Addressbook"] = Json{{book->name.toStdString(), row}};
            delivery.recipients = recipients_from_row(recipients_config, delivery.context, row);
            delivery.label = _address_book_row_label(row, deliveries.size() + 1);
            delivery.row = &row;
            deliveries.push_back(std::move(delivery));
        }
    }
    assign_progress_keys(deliveries);
    return deliveries;
}

QStringList ScheduledSendRun::_scheduled_attachments(const Json &context) const {
    return _engine._selected_attachment_files(_workflow.config, context);
}

QString ScheduledSendRun::_scheduled_run_detail(std::size_t deliveries, qint64 sent, const QStringList &skipped,
                                                const QStringList &failures, qint64 max_emails,
                                                bool limit_reached) const {
    auto count = [this](const char *key, const QString &fallback, qint64 value) {
        return _engine._format_translation(QString::fromLatin1(key), fallback,
                                           {{QStringLiteral("count"), QString::number(value)}});
    };
    const QString limit_text = limit_reached ? _engine.td(QStringLiteral("common.limit_reached_sentence"),
                                                          QStringLiteral(" and the limit was reached."))
                                             : QStringLiteral(".");
    QStringList parts = {
        count("schedule_workflow.detail_prepared_deliveries", QStringLiteral("Prepared {count} scheduled recipient deliveries."),
              qint64(deliveries)),
        count("schedule_workflow.detail_sent_emails", QStringLiteral("Sent {count} emails."), sent),
        count("schedule_workflow.detail_skipped_recipients", QStringLiteral("Skipped {count} recipients."), skipped.size()),
        count("schedule_workflow.detail_failed_recipients", QStringLiteral("Failed {count} recipients."), failures.size()),
        _engine._format_translation(QStringLiteral("schedule_workflow.detail_max_emails"),
                                    QStringLiteral("Max emails per run was {count}{limit_text}"),
                                    {{QStringLiteral("count"), QString::number(max_emails)},
                                     {QStringLiteral("limit_text"), limit_text}})};
    if (!skipped.isEmpty())
        parts << _engine._format_translation(QStringLiteral("schedule_workflow.detail_skipped_list"),
                                             QStringLiteral("Skipped: {value}"),
                                             {{QStringLiteral("value"), skipped.join(QStringLiteral(" | "))}});
    if (!failures.isEmpty())
        parts << _engine._format_translation(QStringLiteral("schedule_workflow.detail_failed_list"),
                                             QStringLiteral("Failed: {value}"),
                                             {{QStringLiteral("value"), failures.join(QStringLiteral(" | "))}});
    return parts.join(QLatin1Char(' '));
}

// {"occurrence": key, "sent": {progress key: time}, "passed": {progress key: "skipped",
// "failed" or "possibly_sent"}, "sending": {progress key: time}} for the occurrence this run
// serves; "sending" holds the row whose mail is with the server and not yet recorded.
Json &ScheduledSendRun::_progress() {
    Json &progress = runtime_state(_workflow)[PROGRESS_KEY];
    if (!progress.is_object() || field_text(progress, "occurrence") != _occurrence) {
        progress = Json{{"occurrence", _occurrence}, {"keys", RECIPIENT_KEYS}};
        _done.reset();
    }
    for (const char *map : {"sent", "passed", "sending"}) {
        // Looked at in place: a copy of the map would cost its size on every call.
        auto it = progress.find(map);
        if (it == progress.end() || !it->is_object()) progress[map] = Json::object();
    }
    return progress;
}

void ScheduledSendRun::_read_earlier_progress(const std::vector<Delivery> &deliveries) {
    Json &progress = _progress();
    if (field_text(progress, "keys") == QLatin1String(RECIPIENT_KEYS)) return;
    const std::vector<std::string> earlier = earlier_progress_keys(deliveries);
    std::unordered_map<std::string, std::string> renamed;
    for (std::size_t index = 0; index < deliveries.size(); ++index)
        renamed.emplace(earlier[index], deliveries[index].progress_key);
    for (const char *map : {"sent", "passed", "sending"}) {
        // Rebuilt in one sweep: erasing from an ordered object one entry at a time costs its size.
        Json::object_t kept;
        std::unordered_set<std::string> names;
        for (auto &[key, value] : progress[map].get_ref<Json::object_t &>()) {
            auto it = renamed.find(key);
            const std::string &name = it == renamed.end() ? key : it->second;
            if (names.insert(name).second) kept.emplace_back(name, std::move(value));
        }
        progress[map] = std::move(kept);
    }
    progress["keys"] = RECIPIENT_KEYS;
    _done.reset();
    _engine._persist_run_memory(_workflow);
}

bool ScheduledSendRun::_handled(const Delivery &delivery) {
    Json &progress = _progress();
    if (!_done) {
        _done.emplace();
        for (const char *map : {"sent", "passed"})
            for (auto it = progress[map].begin(); it != progress[map].end(); ++it) _done->insert(it.key());
    }
    return _done->count(delivery.progress_key) != 0;
}

void ScheduledSendRun::_persist_progress(std::initializer_list<std::pair<const char *, std::string>> entries) {
    std::vector<RunMemoryChange> changes;
    for (const auto &[map, key] : entries) changes.push_back({PROGRESS_KEY, map, false, key});
    _engine._persist_run_memory(_workflow, changes);
}

void ScheduledSendRun::_note_sending(const std::string &key, bool sending) {
    Json &noted = _progress()["sending"];
    if (sending) noted[key] = timestamp_string();
    else noted.erase(key);
    _persist_progress({{"sending", key}});
}

void ScheduledSendRun::_mark_handled(const Delivery &delivery, const QString &outcome) {
    const std::string &key = delivery.progress_key;
    const bool handled = _handled(delivery);
    _progress()["sending"].erase(key);
    const char *map = outcome == QLatin1String("sent") ? "sent" : "passed";
    const Json value = outcome == QLatin1String("sent") ? Json(timestamp_string()) : Json(outcome);
    Json &entries = _progress()[map];
    // A row not yet handled is new to both maps: appended without the search through every
    // entry that an insertion into an ordered object makes.
    if (handled) entries[key] = value;
    else entries.get_ref<Json::object_t &>().emplace_back(key, value);
    _done->insert(key);
    const auto persist = [&] { _persist_progress({{"sending", key}, {map, key}}); };
    if (outcome == QLatin1String("sent")) _engine._record_send(RunnerServices::SendRecord::AfterSend, persist);
    else persist();
}

// The open occurrence ends unfinished: one history record names the rows it never mailed.
void ScheduledSendRun::_record_rows_not_mailed(const std::vector<Delivery> &deliveries, qint64 max_emails) {
    Json details = Json::array();
    for (const Delivery &delivery : deliveries) {
        if (_handled(delivery)) continue;
        if (_possibly_sent(delivery)) _warn_possibly_sent(delivery);
        details.push_back(delivery_entry(
            QStringLiteral("skipped"), delivery.label, delivery.recipients, {},
            _possibly_sent(delivery) ? possibly_sent_detail()
                                     : _engine.td(QStringLiteral("schedule_workflow.not_mailed_before_next_run"),
                                                  QStringLiteral("Not mailed before the next scheduled run began."))));
    }
    if (details.empty()) return;
    WorkflowExecutionResult missed;
    missed.status = QStringLiteral("warning");
    missed.stats = Json{{"recipients_total", details.size()}, {"sent", 0}, {"skipped", details.size()},
                        {"failed", 0}, {"max_emails_per_run", max_emails}, {"limit_reached", false},
                        {"delivery_details", details}};
    const auto [summary, detail] = canonical_run_text(_workflow, missed);
    const QString now = timestamp_string();
    _engine.logger().log_run(_workflow.id, _workflow.name, _workflow.category, now, now, missed.status, summary,
                             detail, missed.stats);
}

// A stop request ends the pause, so shutdown never waits for it.
void ScheduledSendRun::_pause(qint64 milliseconds) const {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired() && !_engine.stop_requested())
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, deadline.remainingTime())));
}

WorkflowExecutionResult ScheduledSendRun::run() {
    const QDateTime now = naive_now();
    const Json schedule = config_section(_workflow.config, "schedule");
    const auto open = open_schedule_occurrence(_workflow.config);
    _engine._validate_runtime_address_book_recipient_fields(_workflow, true, &_books);
    const std::vector<Delivery> deliveries = _scheduled_recipient_deliveries(base_context());
    if (deliveries.empty())
        throw AppError(_engine.td(QStringLiteral("schedule_workflow.no_recipients"),
                                  QStringLiteral("Scheduled workflow has no recipients")),
                       ErrorKind::Check);

    const Json actions = config_section(_workflow.config, "actions");
    const auto delay = actions.find("send_delay_ms");
    const qint64 pause = delay == actions.end()
                             ? 1000
                             : std::max<qint64>(0, json_whole_number(*delay, 0, QStringLiteral("send_delay_ms")));
    const qint64 max_emails = std::max<qint64>(
        1, json_whole_number(actions.value("max_emails_per_run", Json()), 100, QStringLiteral("max_emails_per_run")));

    if (open) {
        _occurrence = *open;
        _read_earlier_progress(deliveries);
    }
    if (open && !schedule_occurrence_superseded(schedule, *open, now)) {
        // paused by the run limit or a stop: go on with it
    } else {
        if (open) _record_rows_not_mailed(deliveries, max_emails);
        runtime_state(_workflow).erase(PROGRESS_KEY);
        _occurrence = schedule_occurrence_key(schedule, now);
        _progress();
        if (open) _engine._persist_run_memory(_workflow);
    }

    qint64 sent = 0, possibly_sent = 0;
    bool limit_reached = false, stopped = false;
    QStringList skipped_messages, failures;
    Json details = Json::array();
    // A row whose mail may have gone out (noted before a crash, or never confirmed by the
    // server) is passed over with a warning, never mailed again.
    const auto pass_possibly_sent = [&](const Delivery &delivery, const QStringList &attachments = {}) {
        _warn_possibly_sent(delivery);
        skipped_messages << delivery.label + QStringLiteral(": ") + possibly_sent_detail();
        details.push_back(delivery_entry(QStringLiteral("skipped"), delivery.label, delivery.recipients, attachments,
                                         possibly_sent_detail()));
        _mark_handled(delivery, QStringLiteral("possibly_sent"));
        ++possibly_sent;
    };
    // What the run did, also when it fails part-way.
    const auto make_result = [&] {
        const qint64 failed = failures.size(), skipped = skipped_messages.size();
        WorkflowExecutionResult result;
        const FormatArgs counts = {{QStringLiteral("sent"), QString::number(sent)},
                                   {QStringLiteral("failed"), QString::number(failed)}};
        if (failed) {
            result.status = sent ? QStringLiteral("warning") : QStringLiteral("error");
            result.summary = _engine._format_translation(QStringLiteral("schedule_workflow.summary_sent_failed"),
                                                         QStringLiteral("Sent {sent} scheduled emails, {failed} failed"),
                                                         counts);
        } else if (sent) {
            result.status = QStringLiteral("success");
            result.summary = _engine._format_translation(QStringLiteral("schedule_workflow.summary_sent"),
                                                         QStringLiteral("Sent {sent} scheduled emails"), counts);
        } else if (skipped) {
            result.status = QStringLiteral("idle");
            result.summary = _engine.td(QStringLiteral("schedule_workflow.summary_skipped_all"),
                                        QStringLiteral("Scheduled run skipped all recipients"));
        } else {
            // Every delivery was mailed by an earlier, interrupted run of this occurrence.
            result.status = QStringLiteral("idle");
            result.summary = _engine.td(QStringLiteral("schedule_workflow.summary_found_none"),
                                        QStringLiteral("Scheduled run found no recipients to send"));
        }
        // A row that may not have gone out wants the user's eye.
        if (possibly_sent && result.status != QLatin1String("error")) result.status = QStringLiteral("warning");
        result.summary += _refused.summary_ending();
        if (limit_reached)
            result.summary += _engine.td(QStringLiteral("common.limit_reached_suffix"), QStringLiteral(" (run limit reached)"));
        result.detail = _scheduled_run_detail(deliveries.size(), sent, skipped_messages, failures, max_emails, limit_reached);
        result.record_history = sent || failed || skipped;
        result.interrupted = stopped;
        result.stats = Json::object();
        result.stats["recipients_total"] = deliveries.size();
        result.stats["sent"] = sent;
        result.stats["skipped"] = skipped;
        result.stats["failed"] = failed;
        result.stats["max_emails_per_run"] = max_emails;
        result.stats["limit_reached"] = limit_reached;
        result.stats["delivery_details"] = details;
        _refused.count_into(result);
        return result;
    };
    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        const Delivery &delivery = deliveries[index];
        if (_handled(delivery)) continue;  // by an earlier run of this occurrence
        if (_possibly_sent(delivery)) {
            pass_possibly_sent(delivery);
            continue;
        }
        if (sent >= max_emails) {
            limit_reached = true;
            break;
        }
        if (_engine.stop_requested()) {
            stopped = true;
            break;
        }
        if (delivery.recipients.to.isEmpty()) {
            skipped_messages << _engine._format_translation(QStringLiteral("schedule_workflow.skipped_no_recipient"),
                                                            QStringLiteral("{label}: no recipient email resolved"),
                                                            {{QStringLiteral("label"), delivery.label}});
            details.push_back(delivery_entry(
                QStringLiteral("skipped"), delivery.label, delivery.recipients, {},
                _engine.td(QStringLiteral("schedule_workflow.no_recipient_email_resolved"),
                           QStringLiteral("No recipient email resolved."))));
            _mark_handled(delivery, QStringLiteral("skipped"));
            continue;
        }
        QStringList attachments;
        try {
            attachments = _scheduled_attachments(delivery.context);
            const std::string &key = delivery.progress_key;
            std::vector<SmtpRefusedRecipient> refused;
            _engine._send_noted(
                [&] { _note_sending(key, true); },
                [&] {
                    refused = _engine._send_template_email(_workflow, delivery.context, delivery.recipients,
                                                           attachments, nullptr, QStringLiteral("send"), &_mailer);
                },
                [&] { _note_sending(key, false); });
            const QString detail = _refused.delivery_detail(
                delivery.label, refused,
                _engine.td(QStringLiteral("schedule_workflow.sent_successfully"),
                           QStringLiteral("Scheduled email sent successfully.")));
            ++sent;
            _mark_handled(delivery, QStringLiteral("sent"));
            details.push_back(
                delivery_entry(QStringLiteral("sent"), delivery.label, delivery.recipients, attachments, detail));
        } catch (const std::exception &error) {
            // A failing account or server fails every row alike: the run ends with one error
            // and the rows not yet mailed are left for the next run of this occurrence.
            if (is_account_failure(error) || is_store_failure(error)) {
                // With the rows handled before it.
                if (!sent && failures.isEmpty() && !possibly_sent) throw;
                WorkflowExecutionResult done = make_result();
                throw RunFailedPartway(std::current_exception(), std::move(done.stats), std::move(done.summary));
            }
            if (is_unconfirmed_send(error)) {
                pass_possibly_sent(delivery, attachments);
            } else {
                failures << delivery.label + QStringLiteral(": ") + error_text(error);
                details.push_back(delivery_entry(QStringLiteral("failed"), delivery.label, delivery.recipients,
                                                 attachments, error_text(error)));
                _mark_handled(delivery, QStringLiteral("failed"));
            }
        }
        if (pause > 0 && index + 1 < deliveries.size() && sent < max_emails) _pause(pause);
    }
    // Every row handled closes the occurrence; the run limit and a stop only pause it.
    if (!stopped && !limit_reached) runtime_state(_workflow).erase(PROGRESS_KEY);

    return make_result();
}

}  // namespace

WorkflowExecutionResult WorkflowService::_run_scheduled_send(Workflow &workflow) {
    return ScheduledSendRun(*this, workflow).run();
}

}  // namespace envelorix
