// Error incidents and the report mails (see workflow_reports.h).

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/lang/stored_texts.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/core/utils.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>

namespace envelorix {

namespace {

const QString NO_ERROR_REPORT_ACCOUNT =
    QStringLiteral("No usable SMTP account is configured for workflow error reports.");

// True when the key is absent, null, or its text, once trimmed, is empty or "default" in any
// letter case; so " Default " and a missing key both select the default profile's account, while
// "7" does not.
bool names_default_account(const Json &actions, const char *key) {
    auto it = actions.find(key);
    if (it == actions.end() || it->is_null()) return true;
    const QString text = value_text(*it).trimmed();
    return text.isEmpty() || text.toLower() == QLatin1String("default");
}

// The events of the two kinds of error report: the failure report of a run ("workflow") and
// the report of items ("item").
struct ReportEventTexts {
    // The log messages of one report kind: sent after success, not_sent when no usable account
    // exists, failed when sending raised an error that does not keep the report; each carries a
    // {workflow_name} placeholder.
    QString sent, not_sent, failed;
};

// Only a report whose "kind" is exactly "workflow" gets the run-failure texts; item reports, and
// any report with a missing or other kind, get the item texts. The two sets are function-local
// statics, so the returned reference stays valid after the call.
const ReportEventTexts &event_texts(const Json &report) {
    static const ReportEventTexts workflow{QStringLiteral("Sent workflow error report for {workflow_name}"),
                                           QStringLiteral("Could not send workflow error report for {workflow_name}"),
                                           QStringLiteral("Failed to send workflow error report for {workflow_name}")};
    static const ReportEventTexts item{QStringLiteral("Sent error report for {workflow_name}"),
                                       QStringLiteral("Could not send error report for {workflow_name}"),
                                       QStringLiteral("Failed to send error report for {workflow_name}")};
    return json_text(report, "kind") == QLatin1String("workflow") ? workflow : item;
}

// Logged whenever a report is put among the kept reports or made to wait again after a server
// error.
const QString REPORT_KEPT = QStringLiteral("Kept the error report for {workflow_name} to send it at the next "
                                           "automation pass");
// Logged when a mail reached the server unconfirmed, and when a kept report is found still noted
// as being sent; such a report is removed and never sent again.
const QString REPORT_POSSIBLY_SENT = QStringLiteral("The error report for {workflow_name} may already have gone out; "
                                                    "it is not sent again");
// Logged by _keep_report for each oldest report it drops once the kept list grows beyond
// MAX_KEPT_REPORTS.
const QString REPORT_DROPPED = QStringLiteral("Dropped a kept error report for {workflow_name}: at most 10 are kept");
// The failure report's status detail when its mail may be out unconfirmed: not sent again.
const QString INCIDENT_REPORT_POSSIBLY_SENT = QStringLiteral("The workflow error report may already have gone out: "
                                                             "it was handed to the mail server, which did not "
                                                             "confirm it. It is not sent again.");
// Written as the incident detail with status "disabled", both when a failure occurs with reports
// off and when send_kept_reports clears reports left over from before they were switched off.
const QString INCIDENT_REPORTS_DISABLED = QStringLiteral("Workflow error reports are disabled for this workflow.");

// A value that is not an array gives an empty list, so a report without "lines" is mailed with an
// empty body rather than failing.
QStringList json_texts(const Json &list) {
    QStringList out;
    if (list.is_array())
        for (const Json &item : list) out << value_text(item);
    return out;
}

// The kept reports of the workflow; created only when `create`.
Json *kept_reports(Workflow &workflow, bool create) {
    // The read-only path walks config, "runtime", the kept-reports section and its member,
    // returning null at the first missing or wrongly typed step, so looking never adds anything to
    // the workflow's config.
    if (!create) {
        if (!workflow.config.is_object()) return nullptr;
        auto runtime = workflow.config.find("runtime");
        if (runtime == workflow.config.end() || !runtime->is_object()) return nullptr;
        auto section = runtime->find(KEPT_REPORTS_KEY);
        if (section == runtime->end() || !section->is_object()) return nullptr;
        auto list = section->find(KEPT_REPORTS_MEMBER);
        return list == section->end() || !list->is_array() ? nullptr : &*list;
    }
    // Creates the member when absent; a value there that is not an array is replaced by an empty
    // array, so whatever it held is lost.
    Json &list = runtime_map(workflow, KEPT_REPORTS_KEY)[KEPT_REPORTS_MEMBER];
    if (!list.is_array()) list = Json::array();
    return &list;
}

// A found account with a blank sender address is treated exactly like no account at all.
bool usable(const std::optional<SMTPAccount> &account) {
    return account && !account->sender_email.trimmed().isEmpty();
}

// Produces "Label: value", the form of every line in the report mails.
QString labelled(const QString &label, const QString &value) { return label + QStringLiteral(": ") + value; }

// Blank or whitespace-only values become "-"; any other value is returned as given, untrimmed.
QString or_dash(const QString &value) { return value.trimmed().isEmpty() ? QStringLiteral("-") : value; }

}  // namespace

// --- Incident key ---------------------------------------------------------------------------

QString WorkflowReports::normalize_error_text(const QString &error_text) {
    // Trimmed first so the wrapper test sees the real first and last characters. Example:
    // "b'[AUTHENTICATIONFAILED] Invalid'" passes the size, 'b', quote and closing-quote checks,
    // and mid(2, size-3) leaves "[AUTHENTICATIONFAILED] Invalid". Text like "b'abc" without its
    // closing quote is left alone.
    QString text = error_text.trimmed();
    // Some server replies reach the engine wrapped like a byte-string literal: b'...'.
    if (text.size() >= 3 && text.at(0) == QLatin1Char('b') &&
        (text.at(1) == QLatin1Char('\'') || text.at(1) == QLatin1Char('"')) && text.endsWith(text.at(1)))
        text = text.mid(2, text.size() - 3);
    // A bracketed server reply naming AUTHENTICATIONFAILED gains a plain prefix, so error_type
    // then classifies it as authentication_failed and users see a readable reason.
    if (text.startsWith(QLatin1Char('[')) && text.contains(QLatin1String("AUTHENTICATIONFAILED"), Qt::CaseInsensitive))
        text.prepend(QStringLiteral("IMAP authentication failed. "));
    return text;
}

// The text is lowercased and trimmed, then the phrases are tried in this order and the first match
// wins. A text holding both "authentication failed" and "folder not found" becomes
// authentication_failed; a text matching no phrase becomes workflow_error.
QString WorkflowReports::error_type(const QString &error_text) {
    const QString text = unicode_lower(error_text).trimmed();
    auto has = [&text](const char *phrase) { return text.contains(QLatin1String(phrase)); };
    if (has("authentication failed") || has("invalid credentials")) return QStringLiteral("authentication_failed");
    if (has("address-book lookup is ambiguous")) return QStringLiteral("address_book_ambiguous");
    if (has("requires an smtp account")) return QStringLiteral("missing_smtp_account");
    if (has("requires an imap account")) return QStringLiteral("missing_imap_account");
    if (has("no recipient could be resolved")) return QStringLiteral("recipient_resolution_failed");
    if (has("folder not found") || has("mailbox folder not found")) return QStringLiteral("missing_folder");
    return QStringLiteral("workflow_error");
}

// Stored keys stay valid across versions only while this formula stays exactly the same.
QString WorkflowReports::incident_key(const Workflow &workflow, const QString &error_text) {
    // incident_key normalizes by itself, so callers pass the raw error text.
    const QString normalized = normalize_error_text(error_text);
    // Example: category "backup" and "Folder  Not Found" give "backup|missing_folder|folder not
    // found". simplified() collapses the double space and the lowercasing removes case, so the
    // same error differing only in spacing, case or a b'...' wrapper maps to one key.
    const QString material = workflow.category + QLatin1Char('|') + error_type(normalized) +
                             QLatin1Char('|') + unicode_lower(normalized).simplified();
    // The SHA-1 digest becomes 40 hex characters. The workflow id is not part of the material;
    // open_or_update_incident passes it separately when looking up an open incident.
    return QString::fromLatin1(QCryptographicHash::hash(material.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString WorkflowReports::failure_headline(const QString &error_text) {
    // Only the first line is kept. Example: "Timeout\nstack trace" gives "Timeout".
    QString detail = error_text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (detail.endsWith(QLatin1Char('\r'))) detail.chop(1);
    // A blank first line, or an empty text, falls back to "Workflow failed".
    return detail.isEmpty() ? QStringLiteral("Workflow failed") : detail;
}

QString WorkflowReports::failure_summary(const QString &error_text) {
    // Stored in English, e.g. "Workflow failed | Timeout"; _shown translates it later when it is
    // displayed.
    return english_format(QStringLiteral("Workflow failed | {detail}"),
                          {{QStringLiteral("detail"), failure_headline(error_text)}});
}

QString WorkflowReports::incident_summary_text(const Workflow &workflow, const QString &error_text) const {
    // The workflow does not affect the text; only the error is summarized.
    Q_UNUSED(workflow);
    return _shown(failure_summary(error_text));
}

QString WorkflowReports::_shown(const QString &stored) const {
    // Stored texts are kept in English and translated only here, through the engine's translate
    // and format-translation functions.
    return translate_stored_text(stored, _engine.translate_fn(), _engine.format_translation_fn());
}

namespace {

// The text with the system's reason on a line of its own, when there is one.
QString with_reason(const QString &text, const QString &reason) {
    // A blank reason leaves the text unchanged; otherwise the trimmed reason is added on a line of
    // its own.
    return reason.trimmed().isEmpty() ? text : text + QLatin1Char('\n') + reason.trimmed();
}

}  // namespace

ErrorIncident WorkflowReports::open_or_update_incident(const Workflow &workflow, const QString &error_text,
                                                       const QString &reason) const {
    // The normalized text fills the summary and details of a new incident only; an existing
    // incident keeps the text of its first occurrence.
    const QString normalized = normalize_error_text(error_text);
    const QString key = incident_key(workflow, error_text);
    const QString now = timestamp_string();
    // Only an open incident with the same workflow id and key is reused. On a third identical
    // failure repeat_count reaches 3 and last_seen_at moves, while first_seen_at and the report
    // status stay as they were.
    if (auto open = _engine.storage().get_open_error_incident(workflow.id, key)) {
        open->last_seen_at = now;
        open->repeat_count += 1;
        _engine.storage().add_or_update_error_incident(*open);
        return *open;
    }
    ErrorIncident incident;
    incident.workflow_id = workflow.id;
    incident.workflow_name = workflow.name;
    incident.category = workflow.category;
    incident.incident_key = key;
    incident.status = QStringLiteral("error");
    // The summary is built from the normalized text, so a b'...' wrapper never shows in it.
    incident.summary = failure_summary(normalized);
    incident.details = with_reason(normalized, reason);
    incident.first_seen_at = now;
    incident.last_seen_at = now;
    incident.repeat_count = 1;
    // A new incident starts with no report attempt; send_failure_report later changes this status.
    incident.error_report_status = QStringLiteral("not_attempted");
    // The id returned by storage is set on the copy handed back, so later status updates can find
    // and store this incident.
    incident.id = _engine.storage().add_or_update_error_incident(incident);
    return incident;
}

void WorkflowReports::_update_incident_error_report_status(ErrorIncident &incident, const QString &status,
                                                           const QString &detail) const {
    // An incident without an id was never stored, so nothing is recorded, and the in-memory copy
    // is not changed either.
    if (!incident.id) return;
    QString text = detail.trimmed();
    // A non-blank detail gets a timestamp prefix, "<time> | <detail>"; a blank one clears the
    // stored detail.
    if (!text.isEmpty()) text = timestamp_string() + QStringLiteral(" | ") + text;
    incident.error_report_status = status;
    incident.error_report_detail = text;
    _engine.storage().add_or_update_error_incident(incident);
}

// --- Report accounts and recipients ------------------------------------------------------------

std::optional<SMTPAccount> WorkflowReports::_find_smtp_account(const Json &id_value, const QString &key) const {
    // The id is read with json_whole_number, using the key name for its error; all accounts are
    // then scanned, and a missing id match yields nullopt.
    const qint64 id = json_whole_number(id_value, 0, key);
    for (const SMTPAccount &account : _engine.storage().list_smtp_accounts())
        if (account.id == id) return account;
    return std::nullopt;
}

std::optional<qint64> WorkflowReports::report_account_id(const Json &actions, const char *key) {
    // nullopt means "use the default profile"; any other value must be a whole number.
    if (names_default_account(actions, key)) return std::nullopt;
    return json_whole_number(actions.at(key), 0, QString::fromLatin1(key));
}

std::optional<SMTPAccount> WorkflowReports::_resolve_error_report_account(const Workflow &workflow) const {
    const Json actions = config_section(workflow.config, "actions");
    // "Default" resolves to the default mail profile's SMTP account, which may itself be absent.
    if (names_default_account(actions, "error_report_smtp_account_id"))
        return _engine.mail_profile_repository().default_profile_smtp_account();
    // names_default_account has already shown the key to be present, so the lookup here finds it.
    return _find_smtp_account(actions["error_report_smtp_account_id"], QStringLiteral("error_report_smtp_account_id"));
}

// Configured recipients split at "," and ";", else the account's own address.
QStringList WorkflowReports::_report_recipients(const QString &configured, const SMTPAccount &account) const {
    // The account's own address is used only when the configured text yields no address at all.
    QStringList recipients = split_addresses(configured.trimmed());
    if (recipients.isEmpty()) recipients = split_addresses(account.sender_email.trimmed());
    return recipients;
}

// An account that cannot be found counts as none, like one without a sender address.
std::optional<SMTPAccount> WorkflowReports::_usable_error_report_account(const Workflow &workflow) const {
    try {
        // Both a failing lookup and an account without a usable sender lead to nullopt below; only
        // the lookup failure is logged.
        auto account = _resolve_error_report_account(workflow);
        if (usable(account)) return account;
    } catch (const std::exception &error) {
        // Still no account for the report, but the reason must not be lost.
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_error_report"),
                           english_format(QStringLiteral("Could not read the error report account for {workflow_name}"),
                                           {{QStringLiteral("workflow_name"), workflow.name}}),
                           workflow.id, std::nullopt, QString(), envelorix::error_text(error));
    }
    return std::nullopt;
}

// A plain-text report mail; why, when it could not be sent.
std::optional<WorkflowReports::ReportSendFailure>
WorkflowReports::_send_text_report(const Workflow &workflow, const QString &event_type, const QString &reference,
                                   const SMTPAccount &account, const QStringList &recipients, const QString &reply_to,
                                   const QString &subject, const QStringList &lines,
                                   const std::function<void()> &before_end) const {
    OutgoingEmail email;
    email.to_addresses = recipients;
    email.reply_to = reply_to;
    email.subject = subject;
    // Report mails are plain text: the lines joined with '\n' form the whole body.
    email.body_format = QStringLiteral("text_only");
    email.text_body = lines.join(QLatin1Char('\n'));
    std::vector<SmtpRefusedRecipient> refused;
    try {
        // The envelope check runs before any session opens, so its error is caught below and
        // returned like a failed send.
        _engine._check_envelope(Recipients{email.to_addresses, {}, {}, email.reply_to});
        SmtpSession session(_engine.mail_service());
        // This hook is how _send_kept notes a report as "sending" just before the mail's end
        // marker; the other callers pass an empty function.
        session.set_before_end(before_end);
        session.send_email(account, email, &refused);
    } catch (const std::exception &error) {
        // The failure carries the error text, whether the mail may have been taken by the server
        // without confirmation, and whether the error is a MailError; callers keep a report for a
        // later pass only when that last flag is set.
        return ReportSendFailure{envelorix::error_text(error), is_unconfirmed_send(error),
                                 dynamic_cast<const MailError *>(&error) != nullptr};
    }
    // Refused recipients do not fail the send: the others got the mail. The refusals are logged as
    // one warning, each on its own line, and success is returned.
    if (!refused.empty()) {
        QStringList named;
        for (const SmtpRefusedRecipient &item : refused) named << refused_recipient_text(item);
        _engine.logger().log_event(QStringLiteral("warning"), event_type,
                                   english_format(QStringLiteral("Recipients refused by the server for {workflow_name}"),
                                                  {{QStringLiteral("workflow_name"), workflow.name}}),
                                   workflow.id, account.id, reference, named.join(QLatin1Char('\n')));
    }
    return std::nullopt;
}

// --- Failure report ------------------------------------------------------------------------------

void WorkflowReports::send_failure_report(Workflow &workflow, const QString &error_text, ErrorIncident &incident,
                                          const QString &reason) const {
    // With reports off the incident records "disabled" and nothing is kept or sent.
    if (!error_reports_enabled(workflow)) {
        _update_incident_error_report_status(incident, QStringLiteral("disabled"), INCIDENT_REPORTS_DISABLED);
        return;
    }
    // The report of a run cut off while it was sent waits among the kept reports, as stored,
    // and goes out from there, once.
    if (incident.id && workflow.id) {
        // A throwaway workflow whose config holds only the stored run memory as "runtime", so
        // kept_reports reads what was persisted and not the in-memory config. If any kept entry
        // carries this incident's id the method returns and leaves the incident untouched; this
        // check needs both ids.
        Workflow stored;
        stored.config = Json{{"runtime", _engine.storage().run_memory().load(*workflow.id)}};
        if (const Json *kept = kept_reports(stored, false))
            for (const Json &waiting : *kept)
                if (waiting.is_object() && waiting.value("incident_id", Json()) == Json(*incident.id)) return;
    }
    const FormatArgs name = {{QStringLiteral("workflow_name"), workflow.name}};
    const QStringList lines{labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
                    labelled(_engine.td(QStringLiteral("report.category"), QStringLiteral("Category")), _category_label(workflow.category)),
                    labelled(_engine.td(QStringLiteral("report.error"), QStringLiteral("Error")), _shown(error_text)),
                    labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")),
                             _engine.td(QStringLiteral("report.workflow_failed_status"), QStringLiteral("The workflow run failed.")))};
    // The reference is empty and the details hold the raw error plus reason; "kind" selects the
    // workflow texts in event_texts.
    Json report{{"kind", "workflow"},
                {"subject", _engine._format_translation(QStringLiteral("report.workflow_error_subject"),
                                                        QStringLiteral("Envelorix workflow error: {workflow_name}"), name)
                                .toStdString()},
                {"lines", Json::array()},
                {"reference", ""},
                {"details", with_reason(error_text, reason).toStdString()}};
    for (const QString &line : lines) report["lines"].push_back(line.toStdString());
    // The incident id travels with the report, so _mark_incident_report can update this incident
    // once the kept report is sent, dropped or settled.
    if (incident.id) report["incident_id"] = *incident.id;
    const std::optional<SMTPAccount> account = _usable_error_report_account(workflow);
    // Without an account the failure report is logged and marked failed but not kept, so it is not
    // sent later even if an account is added.
    if (!account) {
        _log_report_event(workflow, report, QStringLiteral("error"), event_texts(report).not_sent, std::nullopt,
                          NO_ERROR_REPORT_ACCOUNT);
        _update_incident_error_report_status(incident, QStringLiteral("failed"), NO_ERROR_REPORT_ACCOUNT);
        return;
    }
    // A stop ends every wait on a server at once: the report waits for the next pass.
    if (_engine.stop_requested()) {
        const QString stopping = QStringLiteral("Not sent while the program was stopping.");
        // _keep_report does not persist; the kept entry reaches the store only when the caller
        // saves the workflow's run memory.
        _keep_report(workflow, report, stopping, account->id);
        _update_incident_error_report_status(incident, QStringLiteral("failed"), stopping);
        return;
    }
    // The report is stored among the kept reports before its mail begins and noted there as
    // being sent right before its end marker: a run cut off before the marker left sends it
    // at the next start as this incident's report, one cut after it names it possibly sent,
    // once, and never sends it again. The incident says what became of it.
    Json &kept = *kept_reports(workflow, true);
    // kept_at records when it joined the list; the entry is appended last so older kept reports
    // keep their order.
    report["kept_at"] = timestamp_string(_engine.now()).toStdString();
    kept.push_back(report);
    try {
        // Persisting before the send is what lets a run cut off mid-send find the report at the
        // next start.
        _engine._persist_run_memory(workflow);
    } catch (...) {
        // When persisting fails the entry just added is removed again, so the in-memory list
        // matches the store, and the error is rethrown.
        kept.erase(kept.end() - 1);
        throw;
    }
    // Sends the entry just appended. Only a Waits outcome is written to the incident here; every
    // other outcome is written to the stored incident by _send_kept.
    const KeptOutcome outcome = _send_kept(workflow, kept, kept.size() - 1, *account);
    if (outcome.fate == KeptFate::Waits) _update_incident_error_report_status(incident, QStringLiteral("failed"), outcome.text);
    // The others are stored on the incident by _send_kept; this copy follows.
    if (incident.id)
        for (const ErrorIncident &stored : _engine.storage().list_error_incidents(std::nullopt, workflow.id))
            if (stored.id == incident.id) incident = stored;
}

// --- Per-file error report --------------------------------------------------------------------------

bool WorkflowReports::send_file_error_report(Workflow &workflow, const QString &path, const QString &error_text,
                                             int attempts, bool parked_in_place) const {
    // The path is both the item shown in the mail and the report's reference. Returns true when
    // the report was sent, kept or possibly sent, so the caller can stop reporting this file.
    return _send_item_error_report(
        workflow, {_engine.td(QStringLiteral("report.file"), QStringLiteral("File")), path}, attempts, error_text,
        parked_in_place
            ? _engine.td(QStringLiteral("report.error_status_file_parked"),
                         QStringLiteral("File left in the watched folder and will not be retried again unless it changes."))
            : _engine.td(QStringLiteral("report.error_status_file_moved"),
                         QStringLiteral("File moved to the error folder and will not be retried again unless it changes.")));
}

void WorkflowReports::send_message_error_report_once(Workflow &workflow, const std::string &fingerprint,
                                                     const QString &message, const QString &error_text,
                                                     int attempts) const {
    // The report goes to the message's entry under "failed_messages" in the runtime; without an
    // entry for this fingerprint nothing is sent.
    Json &failed_messages = runtime_map(workflow, "failed_messages");
    auto entry = failed_messages.find(fingerprint);
    if (entry == failed_messages.end()) return;
    _send_item_error_report_once(
        workflow, *entry, {_engine.td(QStringLiteral("report.message"), QStringLiteral("Message")), message}, attempts,
        error_text,
        _engine.td(QStringLiteral("report.error_status_message_passed_over"),
                   QStringLiteral("The message was not answered and will not be tried again.")));
}

void WorkflowReports::_send_item_error_report_once(Workflow &workflow, Json &entry,
                                                   const std::pair<QString, QString> &item, int attempts,
                                                   const QString &error_text, const QString &status_text) const {
    // The entry must be an object so the flag can be written onto it.
    if (!error_reports_enabled(workflow) || !entry.is_object()) return;
    // A truthy flag means an earlier call already reported this message, so it is never reported
    // twice.
    if (auto sent = entry.find("error_report_sent"); sent != entry.end() && json_truthy(*sent)) return;
    // The flag is set in the workflow's runtime only; it is saved whenever the caller persists
    // that runtime.
    if (_send_item_error_report(workflow, item, attempts, error_text, status_text)) entry["error_report_sent"] = true;
}

bool WorkflowReports::_send_item_error_report(Workflow &workflow, const std::pair<QString, QString> &item, int attempts,
                                              const QString &error_text, const QString &status_text) const {
    // Returns false with reports off, so callers do not treat the item as reported.
    if (!error_reports_enabled(workflow)) return false;
    // The item's value is shown translated in the mail but passed raw as the report's reference
    // for the log.
    const QStringList lines{labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
                    labelled(item.first, _shown(item.second)),
                    labelled(_engine.td(QStringLiteral("report.attempts"), QStringLiteral("Attempts")), QString::number(attempts)),
                    labelled(_engine.td(QStringLiteral("report.error"), QStringLiteral("Error")), _shown(error_text)),
                    labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")), status_text)};
    // Kept for the next pass or possibly out is as good as sent here: the item is not
    // reported again.
    return _send_error_report(workflow, item.second, lines, error_text).fate != ReportFate::NotSent;
}

void WorkflowReports::send_refused_recipients_report(Workflow &workflow,
                                                     const std::vector<std::pair<QString, QString>> &refusals) const {
    _send_items_report(workflow, refusals,
                       _engine.td(QStringLiteral("report.recipients_refused_status"),
                                  QStringLiteral("The other recipients got the mail; it is not sent again.")));
}

void WorkflowReports::send_possibly_sent_rows_report(Workflow &workflow,
                                                     const std::vector<std::pair<QString, QString>> &rows) const {
    _send_items_report(workflow, rows,
                       _engine.td(QStringLiteral("report.rows_possibly_sent_status"),
                                  QStringLiteral("These mails may already have gone out; they are not sent again "
                                                 "before the next scheduled run. Check the sent mail of the account.")));
}

void WorkflowReports::_send_items_report(Workflow &workflow,
                                         const std::vector<std::pair<QString, QString>> &items,
                                         const QString &status) const {
    // No items, or reports off, means no mail at all.
    if (items.empty() || !error_reports_enabled(workflow)) return;
    const QString error_label = _engine.td(QStringLiteral("report.error"), QStringLiteral("Error"));
    QStringList lines{labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
                      labelled(_engine.td(QStringLiteral("report.category"), QStringLiteral("Category")),
                               _category_label(workflow.category))};
    QStringList details;
    // One Error line per item, e.g. ("a@x", "Refused") gives "Error: a@x: Refused"; the details
    // used for the log keep the untranslated text.
    for (const auto &[reference, text] : items) {
        lines << labelled(error_label, reference + QStringLiteral(": ") + _shown(text));
        details << reference + QStringLiteral(": ") + text;
    }
    lines << labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")), status);
    // The reference is empty and the outcome ignored: these reports are not tracked per item.
    _send_error_report(workflow, QString(), lines, details.join(QLatin1Char('\n')));
}

WorkflowReports::ReportOutcome WorkflowReports::_send_error_report(Workflow &workflow, const QString &reference,
                                                                   const QStringList &lines,
                                                                   const QString &event_details) const {
    // Item reports carry no incident_id, so kept item reports never change an incident's status.
    Json report{{"kind", "item"},
                {"subject", _engine._format_translation(QStringLiteral("report.error_subject"),
                                                        QStringLiteral("Envelorix error report: {workflow_name}"),
                                                        {{QStringLiteral("workflow_name"), workflow.name}})
                                .toStdString()},
                {"lines", Json::array()},
                {"reference", reference.toStdString()},
                {"details", event_details.toStdString()}};
    for (const QString &line : lines) report["lines"].push_back(line.toStdString());
    return _send_report(workflow, report);
}

void WorkflowReports::_log_report_event(const Workflow &workflow, const Json &report, const QString &status,
                                        const QString &message, OptionalId account_id, const QString &details) const {
    // Every report event is logged under the type "workflow_error_report", with the report's
    // reference and the message filled with the workflow's name.
    _engine.logger().log_event(status, QStringLiteral("workflow_error_report"),
                               english_format(message, {{QStringLiteral("workflow_name"), workflow.name}}),
                               workflow.id, account_id, json_text(report, "reference"), details);
}

// Outcomes: no account → NotSent; stop requested → Kept; success → Sent with the recipients;
// possibly sent → PossiblySent, never kept, so never sent again; MailError → Kept for the next
// pass; any other error, such as a failed envelope check → NotSent. Unlike _send_kept, the report
// is not among the kept reports while its mail is sent.
WorkflowReports::ReportOutcome WorkflowReports::_send_report(Workflow &workflow, const Json &report) const {
    const ReportEventTexts &texts = event_texts(report);
    const std::optional<SMTPAccount> account = _usable_error_report_account(workflow);
    if (!account) {
        _log_report_event(workflow, report, QStringLiteral("error"), texts.not_sent, std::nullopt, NO_ERROR_REPORT_ACCOUNT);
        return {ReportFate::NotSent, NO_ERROR_REPORT_ACCOUNT};
    }
    // A stop ends every wait on a server at once: a report begun now would be cut wherever
    // the server made it wait, so it waits for the next pass instead.
    if (_engine.stop_requested()) {
        const QString stopping = QStringLiteral("Not sent while the program was stopping.");
        _keep_report(workflow, report, stopping, account->id);
        return {ReportFate::Kept, stopping};
    }
    QStringList recipients;
    const auto failure = _mail_report(workflow, *account, report, recipients);
    if (!failure) {
        _log_report_event(workflow, report, QStringLiteral("warning"), texts.sent, account->id,
                          json_text(report, "details"));
        // The recipients joined by ", " become the outcome text.
        return {ReportFate::Sent, recipients.join(QStringLiteral(", "))};
    }
    if (failure->possibly_sent) {
        _log_possibly_sent(workflow, report, account->id, failure->text);
        return {ReportFate::PossiblySent, failure->text};
    }
    if (failure->server) {
        _keep_report(workflow, report, failure->text, account->id);
        return {ReportFate::Kept, failure->text};
    }
    _log_report_event(workflow, report, QStringLiteral("error"), texts.failed, account->id, failure->text);
    return {ReportFate::NotSent, failure->text};
}

std::optional<WorkflowReports::ReportSendFailure> WorkflowReports::_mail_report(const Workflow &workflow,
                                                                                const SMTPAccount &account,
                                                                                const Json &report,
                                                                                QStringList &recipients,
                                                                                const std::function<void()> &before_end) const {
    // The recipients are filled before sending, so they are known even when the send fails; the
    // reply-to is the account's own.
    recipients = _report_recipients(config_text(config_section(workflow.config, "actions"), "error_report_to"), account);
    return _send_text_report(workflow, QStringLiteral("workflow_error_report"), json_text(report, "reference"), account,
                             recipients, account.reply_to, json_text(report, "subject"),
                             json_texts(report.value("lines", Json())), before_end);
}

void WorkflowReports::_log_possibly_sent(const Workflow &workflow, const Json &report, OptionalId account_id,
                                         const QString &error) const {
    // The server's error, when there is one, comes first, then the possibly-sent explanation on
    // its own line.
    const QString detail = possibly_sent_detail();
    _log_report_event(workflow, report, QStringLiteral("warning"), REPORT_POSSIBLY_SENT, account_id,
                      error.isEmpty() ? detail : error + QLatin1Char('\n') + detail);
}

void WorkflowReports::_keep_report(Workflow &workflow, Json report, const QString &error, OptionalId account_id) const {
    // The report is taken by value, so the caller's report does not gain kept_at and error.
    report["kept_at"] = timestamp_string(_engine.now()).toStdString();
    report["error"] = error.toStdString();
    Json &kept = *kept_reports(workflow, true);
    kept.push_back(report);
    _log_report_event(workflow, report, QStringLiteral("warning"), REPORT_KEPT, account_id, error);
    // The oldest reports are dropped from the front until the count is back to MAX_KEPT_REPORTS;
    // each is logged with its subject and lines so its content is not lost, and its incident, if
    // any, is marked failed.
    while (kept.size() > MAX_KEPT_REPORTS) {
        const Json dropped = kept.front();
        kept.erase(kept.begin());
        const QString details =
            (QStringList{json_text(dropped, "subject")} + json_texts(dropped.value("lines", Json()))).join(QLatin1Char('\n'));
        _log_report_event(workflow, dropped, QStringLiteral("warning"), REPORT_DROPPED, std::nullopt, details);
        _mark_incident_report(workflow, dropped, QStringLiteral("failed"),
                              english_format(REPORT_DROPPED, {{QStringLiteral("workflow_name"), workflow.name}}));
    }
}

void WorkflowReports::_mark_incident_report(const Workflow &workflow, const Json &report, const QString &status,
                                            const QString &detail) const {
    // Only reports with an integer incident_id, that is failure reports, have an incident to
    // update.
    const auto id = report.find("incident_id");
    if (id == report.end() || !id->is_number_integer()) return;
    // The workflow's incidents are scanned; with no matching id nothing is written.
    for (ErrorIncident &incident : _engine.storage().list_error_incidents(std::nullopt, workflow.id))
        if (incident.id == id->get<qint64>()) return _update_incident_error_report_status(incident, status, detail);
}

WorkflowReports::KeptOutcome WorkflowReports::_send_kept(Workflow &workflow, Json &kept, std::size_t at,
                                                         const SMTPAccount &account) const {
    // A copy, because the entry at `at` may be erased before the report is logged or marked.
    const Json report = kept.at(at);
    const ReportEventTexts &texts = event_texts(report);
    const auto persist = [&] { _engine._persist_run_memory(workflow); };
    // Noted as being with the server right before its end marker: a report cut off before
    // that was never taken by the server and goes out at the next pass.
    std::exception_ptr note_failure;
    // Writes the "sending" timestamp and persists it right before the end marker.
    const auto note = [&] {
        kept.at(at)["sending"] = timestamp_string(_engine.now()).toStdString();
        try {
            persist();
        } catch (...) {
            // Rethrowing inside the session aborts the send, but _send_text_report turns
            // std::exception into a failure result; note_failure keeps the original error so it
            // can be rethrown after the send returns.
            kept.at(at).erase("sending");  // not sent: the note did not reach the store
            note_failure = std::current_exception();
            throw;
        }
    };
    QStringList recipients;
    const auto failure = _mail_report(workflow, account, report, recipients, note);
    if (note_failure) std::rethrow_exception(note_failure);
    // Only a server error that is not possibly sent makes the report wait; every other outcome
    // removes it below.
    if (failure && failure->server && !failure->possibly_sent) {
        // The server fails it: it waits, and those after it with it, twice as long after each
        // try (from one pass up to an hour), so that a refused login is not tried again and
        // again.
        Json &waiting = kept.at(at);
        waiting.erase("sending");
        // told is true when the same error was stored on the last try, so a repeated error is not
        // logged again.
        const bool told = json_text(report, "error") == failure->text;
        waiting["error"] = failure->text.toStdString();
        // tries is held between 1 and 30, and the shift between 0 and 12, so it cannot overflow.
        const int tries = int(std::clamp<qint64>(stat_count(waiting, "tries") + 1, 1, 30));
        waiting["tries"] = tries;
        // Try 1 waits one poll interval, try 2 two, try 3 four, doubling until the wait is capped
        // at 3600 seconds.
        const qint64 wait = std::min<qint64>(qint64(SCHEDULE_POLL_SECONDS) << std::min(tries - 1, 12), 3600);
        waiting["retry_at"] = timestamp_string(_engine.now().addSecs(wait)).toStdString();
        persist();
        if (!told) _log_report_event(workflow, report, QStringLiteral("warning"), REPORT_KEPT, account.id, failure->text);
        return {KeptFate::Waits, failure->text};
    }
    // The report leaves the list and the store before logging, so a later failure cannot send it
    // again.
    kept.erase(kept.begin() + std::ptrdiff_t(at));
    persist();
    if (!failure) {
        _log_report_event(workflow, report, QStringLiteral("warning"), texts.sent, account.id,
                          json_text(report, "details"));
        // The incident records "sent" with the recipients joined by ", ".
        _mark_incident_report(workflow, report, QStringLiteral("sent"),
                              english_format(QStringLiteral("Sent workflow error report to {recipient}."),
                                             {{QStringLiteral("recipient"), recipients.join(QStringLiteral(", "))}}));
        return {KeptFate::Done, recipients.join(QStringLiteral(", "))};
    }
    if (failure->possibly_sent) {
        _log_possibly_sent(workflow, report, account.id, failure->text);
        _mark_incident_report(workflow, report, QStringLiteral("failed"),
                              INCIDENT_REPORT_POSSIBLY_SENT + QLatin1Char(' ') + failure->text);
    } else {
        _log_report_event(workflow, report, QStringLiteral("error"), texts.failed, account.id, failure->text);
        _mark_incident_report(workflow, report, QStringLiteral("failed"), failure->text);
    }
    return {KeptFate::Done, failure->text};
}

void WorkflowReports::send_kept_reports(Workflow &workflow) const {
    // A missing or empty list returns without persisting anything.
    Json *kept = kept_reports(workflow, false);
    if (!kept || kept->empty()) return;
    const auto persist = [&] { _engine._persist_run_memory(workflow); };
    if (!error_reports_enabled(workflow)) {
        // Reports switched off since: none is sent any more.
        const Json cleared = std::exchange(*kept, Json::array());
        persist();
        for (const Json &report : cleared)
            _mark_incident_report(workflow, report, QStringLiteral("disabled"), INCIDENT_REPORTS_DISABLED);
        return;
    }
    // Only the front is handled each time; a report that is not due, waits, or lacks an account
    // holds back every report behind it.
    while (!kept->empty() && !_engine.stop_requested()) {
        const Json report = kept->front();
        if (!kept_report_due(report, _engine.now())) return;
        // A report noted as being with the server, found so again, was cut by the end of the
        // program after its end marker may have left: it is named once and never sent again.
        if (report.contains("sending")) {
            // Removed and persisted before logging, so it is never tried again even if what
            // follows fails.
            kept->erase(kept->begin());
            persist();
            _log_possibly_sent(workflow, report, std::nullopt, QString());
            _mark_incident_report(workflow, report, QStringLiteral("failed"), INCIDENT_REPORT_POSSIBLY_SENT);
            continue;
        }
        const std::optional<SMTPAccount> account = _usable_error_report_account(workflow);
        if (!account) {
            // Told once; the report waits for an account.
            if (json_text(report, "error") != NO_ERROR_REPORT_ACCOUNT) {
                kept->front()["error"] = NO_ERROR_REPORT_ACCOUNT.toStdString();
                persist();
                _log_report_event(workflow, report, QStringLiteral("error"), event_texts(report).not_sent,
                                  std::nullopt, NO_ERROR_REPORT_ACCOUNT);
                _mark_incident_report(workflow, report, QStringLiteral("failed"), NO_ERROR_REPORT_ACCOUNT);
            }
            return;
        }
        // A report that waits ends the pass; a finished one lets the loop take the next front
        // report.
        if (_send_kept(workflow, *kept, 0, *account).fate == KeptFate::Waits) return;
    }
}

void WorkflowReports::settle_cut_failure_reports() const {
    // An earlier version noted a failure report being sent on its incident ("sending"); found
    // so, the program ended while the report may have been with the server.
    for (ErrorIncident &incident : _engine.storage().list_error_incidents(std::nullopt)) {
        if (incident.error_report_status != QLatin1String("sending")) continue;
        _update_incident_error_report_status(incident, QStringLiteral("failed"), INCIDENT_REPORT_POSSIBLY_SENT);
        _engine.logger().log_event(QStringLiteral("warning"), QStringLiteral("workflow_error_report"),
                                   english_format(REPORT_POSSIBLY_SENT, {{QStringLiteral("workflow_name"), incident.workflow_name}}),
                                   incident.workflow_id, std::nullopt, QString(), possibly_sent_detail());
    }
}

// --- Summary report ---------------------------------------------------------------------------------

bool WorkflowReports::kept_report_due(const Json &report, const QDateTime &now) {
    // A missing or unreadable retry_at makes the report due at once. Example: retry_at 10:05 with
    // now 10:00 is not due, while retry_at 12:00 with now 10:00 lies more than an hour ahead and
    // is due.
    const auto retry_at = parse_timestamp(json_text(report, "retry_at"));
    // A time further ahead than the longest wait was set by a clock that has gone back.
    return !retry_at || *retry_at <= now || *retry_at > now.addSecs(3600);
}

bool WorkflowReports::error_reports_enabled(const Workflow &workflow) {
    // The flag is read from the "actions" section of the config.
    return config_flag(config_section(workflow.config, "actions"), "send_error_report");
}

bool WorkflowReports::summary_report_enabled(const Workflow &workflow) {
    const Json &actions = config_section(workflow.config, "actions");
    // An explicit setting always wins; without one, only backup-archive workflows that send email
    // get a summary.
    if (actions.contains("send_summary_report")) return config_flag(actions, "send_summary_report");
    return workflow.category == CATEGORY_BACKUP_ARCHIVE && config_flag(actions, "send_email");
}

void WorkflowReports::send_summary_report(const Workflow &workflow,
                                                    const WorkflowExecutionResult &result) const {
    // Unlike error reports, the summary throws AppError of kind Check for a missing default
    // profile, an unusable account or no recipients, and is never kept for a later pass.
    const Json actions = config_section(workflow.config, "actions");
    std::optional<SMTPAccount> account;
    if (names_default_account(actions, "summary_smtp_account_id")) {
        account = _engine.mail_profile_repository().default_profile_smtp_account();
        if (!account)
            throw AppError(_engine.td(QStringLiteral("workflow.default_sender_required_runtime"),
                              QStringLiteral("Workflow report sender is set to Default, but no default mail profile "
                                             "with SMTP is configured.")),
                           ErrorKind::Check);
    } else {
        account = _find_smtp_account(actions["summary_smtp_account_id"], QStringLiteral("summary_smtp_account_id"));
    }
    // An account id that matches no account also ends here with the "no usable account" error.
    if (!usable(account))
        throw AppError(_engine.td(QStringLiteral("report.summary_smtp_missing"),
                          QStringLiteral("No usable SMTP account is configured for workflow summary reports.")),
                       ErrorKind::Check);

    QString configured = config_text(actions, "summary_to").trimmed();
    // The account's sender address is used only when "summary_to" is blank.
    if (configured.isEmpty()) configured = account->sender_email.trimmed();
    const QStringList recipients = split_addresses(configured);
    if (recipients.isEmpty())
        throw AppError(_engine.td(QStringLiteral("report.summary_recipients_missing"),
                          QStringLiteral("Workflow summary report has no recipients.")),
                       ErrorKind::Check);

    const QString subject = _engine._format_translation(QStringLiteral("report.summary_subject"),
                                                QStringLiteral("Envelorix summary: {workflow_name}"),
                                                {{QStringLiteral("workflow_name"), workflow.name}});
    // Any failure, including a possibly-sent one, becomes an AppError of kind Mail carrying the
    // failure text.
    if (const auto failure = _send_text_report(workflow, QStringLiteral("workflow_summary_report"), QString(), *account,
                                               recipients, QString(), subject,
                                               {_format_summary_report_text(workflow, result)}))
        throw AppError(failure->text, ErrorKind::Mail);
}

QString WorkflowReports::_format_summary_report_text(const Workflow &workflow,
                                                     const WorkflowExecutionResult &result) const {
    QStringList lines = {
        labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
        labelled(_engine.td(QStringLiteral("report.category"), QStringLiteral("Category")), _category_label(workflow.category)),
        labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")), _translated_status_label(result.status)),
        labelled(_engine.td(QStringLiteral("report.summary"), QStringLiteral("Summary")), result.summary)};
    // The overview block appears only when the result has detail text, separated by an empty line.
    if (!result.detail.isEmpty())
        lines << QString() << _engine.td(QStringLiteral("report.overview"), QStringLiteral("Overview")) << _shown(result.detail);

    // Delivery details are read only when stats is an object holding them; anything else gives no
    // details block.
    const Json details = result.stats.is_object() && result.stats.contains("delivery_details")
                             ? result.stats["delivery_details"]
                             : Json();
    if (details.is_array() && !details.empty()) {
        lines << QString() << _engine.td(QStringLiteral("report.details"), QStringLiteral("Details"));
        const QString to_label = _engine.td(QStringLiteral("report.to"), QStringLiteral("To"));
        const QString attachments_label = _engine.td(QStringLiteral("report.attachments"), QStringLiteral("Attachments"));
        const QString detail_label = _engine.td(QStringLiteral("report.detail"), QStringLiteral("Detail"));
        for (const Json &entry : details) {
            // A non-object entry is treated as empty, so its lines show only dashes.
            const Json item = entry.is_object() ? entry : Json::object();
            auto text = [&item](const char *key) {
                auto it = item.find(key);
                return it == item.end() ? QString() : value_text(*it).trimmed();
            };
            auto list = [&item](const char *key, bool names_only) {
                QStringList out;
                auto it = item.find(key);
                if (it == item.end() || !it->is_array()) return out;
                for (const Json &value : *it) {
                    const QString piece = value_text(value).trimmed();
                    // Attachments are reduced to file names, e.g. "/tmp/out/r.pdf" becomes
                    // "r.pdf"; recipient addresses are kept whole, and blank values are skipped.
                    if (!piece.isEmpty()) out << (names_only ? QFileInfo(piece).fileName() : piece);
                }
                return out;
            };
            // Example: {"timestamp":"T","status":"sent","reference":"R","to":["a@x"]} gives "[T]
            // Sent: R", "  To: a@x", "  Attachments: -", "  Detail: -".
            lines << QStringLiteral("[%1] %2: %3")
                         .arg(or_dash(text("timestamp")), _translated_status_label(text("status")),
                              or_dash(text("reference")));
            lines << QStringLiteral("  ") + labelled(to_label, or_dash(list("to", false).join(QStringLiteral(", "))));
            lines << QStringLiteral("  ") +
                         labelled(attachments_label, or_dash(list("attachments", true).join(QStringLiteral(", "))));
            lines << QStringLiteral("  ") + labelled(detail_label, or_dash(_shown(text("detail"))));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString WorkflowReports::_category_label(const QString &category) const {
    // A known category is translated under "workflow.category_" plus its value, with its label as
    // fallback; an unknown category is returned unchanged.
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == category) return _engine.td(QStringLiteral("workflow.category_") + value, label);
    return category;
}

QString WorkflowReports::_translated_status_label(const QString &raw_status) const {
    // Matching ignores surrounding spaces and case; a blank status shows as "-".
    const QString status = raw_status.trimmed().toLower();
    if (status.isEmpty()) return QStringLiteral("-");
    static const std::vector<std::pair<QString, QString>> labels = {
        {QStringLiteral("success"), QStringLiteral("Success")}, {QStringLiteral("error"), QStringLiteral("Error")},
        {QStringLiteral("warning"), QStringLiteral("Warning")}, {QStringLiteral("idle"), QStringLiteral("Idle")},
        {QStringLiteral("sent"), QStringLiteral("Sent")},       {QStringLiteral("failed"), QStringLiteral("Failed")},
        {QStringLiteral("skipped"), QStringLiteral("Skipped")}, {QStringLiteral("replied"), QStringLiteral("Replied")},
        {QStringLiteral("saved"), QStringLiteral("Saved")},     {QStringLiteral("moved"), QStringLiteral("Moved")}};
    for (const auto &[key, english] : labels)
        if (key == status) return _engine.td(QStringLiteral("status.") + key, english);
    // An unknown status is returned as given, untrimmed and in its original case.
    return raw_status;
}

}  // namespace envelorix
