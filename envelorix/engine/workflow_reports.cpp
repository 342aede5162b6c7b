// Error incidents and the three report mails: the failure report of a run, the error
// report of a file given up after its retries, and the run summary.

#include "envelorix/core/errors.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_reports.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace envelorix {

namespace {

const QString NO_ERROR_REPORT_ACCOUNT =
    QStringLiteral("No usable SMTP account is configured for workflow error reports.");

bool names_default_account(const Json &actions, const char *key) {
    auto it = actions.find(key);
    if (it == actions.end() || it->is_null()) return true;
    const QString text = value_text(*it).trimmed();
    return text.isEmpty() || text.toLower() == QLatin1String("default");
}

bool usable(const std::optional<SMTPAccount> &account) {
    return account && !account->sender_email.trimmed().isEmpty();
}

QString labelled(const QString &label, const QString &value) { return label + QStringLiteral(": ") + value; }

QString or_dash(const QString &value) { return value.trimmed().isEmpty() ? QStringLiteral("-") : value; }

}  // namespace

// --- Incident key ---------------------------------------------------------------------------

QString WorkflowReports::normalize_error_text(const QString &error_text) {
    QString text = error_text.trimmed();
    // Some server replies reach the engine wrapped like a byte-string literal: b'...'.
    if (text.size() >= 3 && text.at(0) == QLatin1Char('b') &&
        (text.at(1) == QLatin1Char('\'') || text.at(1) == QLatin1Char('"')) && text.endsWith(text.at(1)))
        text = text.mid(2, text.size() - 3);
    if (text.startsWith(QLatin1Char('[')) && text.contains(QLatin1String("AUTHENTICATIONFAILED"), Qt::CaseInsensitive))
        text.prepend(QStringLiteral("IMAP authentication failed. "));
    return text;
}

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
    const QString normalized = normalize_error_text(error_text);
    const QString material = workflow.category + QLatin1Char('|') + error_type(normalized) +
                             QLatin1Char('|') + unicode_lower(normalized).simplified();
    return QString::fromLatin1(QCryptographicHash::hash(material.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString WorkflowReports::failure_headline(const QString &error_text) {
    QString detail = error_text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (detail.endsWith(QLatin1Char('\r'))) detail.chop(1);
    return detail.isEmpty() ? QStringLiteral("Workflow failed") : detail;
}

QString WorkflowReports::incident_summary_text(const Workflow &workflow, const QString &error_text) const {
    Q_UNUSED(workflow);
    QString detail = failure_headline(error_text);
    if (detail == QLatin1String("Workflow failed"))
        detail = _engine.td(QStringLiteral("report.workflow_failed"), QStringLiteral("Workflow failed"));
    return _engine._format_translation(QStringLiteral("report.workflow_failed_with_detail"),
                               QStringLiteral("Workflow failed | {detail}"), {{QStringLiteral("detail"), detail}});
}

ErrorIncident WorkflowReports::open_or_update_incident(const Workflow &workflow,
                                                              const QString &error_text) const {
    const QString normalized = normalize_error_text(error_text);
    const QString key = incident_key(workflow, error_text);
    const QString now = timestamp_string();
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
    incident.summary = incident_summary_text(workflow, normalized);
    incident.details = normalized;
    incident.first_seen_at = now;
    incident.last_seen_at = now;
    incident.repeat_count = 1;
    incident.error_report_status = QStringLiteral("not_attempted");
    incident.id = _engine.storage().add_or_update_error_incident(incident);
    return incident;
}

void WorkflowReports::_update_incident_error_report_status(ErrorIncident &incident, const QString &status,
                                                           const QString &detail) const {
    if (!incident.id) return;
    QString text = detail.trimmed();
    if (!text.isEmpty()) text = timestamp_string() + QStringLiteral(" | ") + text;
    incident.error_report_status = status;
    incident.error_report_detail = text;
    _engine.storage().add_or_update_error_incident(incident);
}

// --- Report accounts and recipients ------------------------------------------------------------

std::optional<SMTPAccount> WorkflowReports::_find_smtp_account(const Json &id_value, const QString &key) const {
    const qint64 id = json_whole_number(id_value, 0, key);
    for (const SMTPAccount &account : _engine.storage().list_smtp_accounts())
        if (account.id == id) return account;
    return std::nullopt;
}

std::optional<SMTPAccount> WorkflowReports::_resolve_error_report_account(const Workflow &workflow) const {
    const Json actions = config_section(workflow.config, "actions");
    if (names_default_account(actions, "error_report_smtp_account_id"))
        return _engine.mail_profile_repository().default_profile_smtp_account();
    return _find_smtp_account(actions["error_report_smtp_account_id"], QStringLiteral("error_report_smtp_account_id"));
}

// Configured recipients split at "," and ";", else the account's own address.
QStringList WorkflowReports::_report_recipients(const QString &configured, const SMTPAccount &account) const {
    QStringList recipients = split_addresses(configured.trimmed());
    if (recipients.isEmpty()) recipients = split_addresses(account.sender_email.trimmed());
    return recipients;
}

// An account that cannot be found counts as none, like one without a sender address.
std::optional<SMTPAccount> WorkflowReports::_usable_error_report_account(const Workflow &workflow) const {
    try {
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

// A plain-text report mail; the error text when it could not be sent.
std::optional<QString> WorkflowReports::_send_text_report(const Workflow &workflow, const QString &event_type,
                                                          const QString &reference, const SMTPAccount &account,
                                                          const QStringList &recipients, const QString &reply_to,
                                                          const QString &subject, const QStringList &lines) const {
    OutgoingEmail email;
    email.to_addresses = recipients;
    email.reply_to = reply_to;
    email.subject = subject;
    email.body_format = QStringLiteral("text_only");
    email.text_body = lines.join(QLatin1Char('\n'));
    std::vector<SmtpRefusedRecipient> refused;
    try {
        _engine._check_envelope(Recipients{email.to_addresses, {}, {}, email.reply_to});
        SmtpSession(_engine.mail_service()).send_email(account, email, &refused);
    } catch (const std::exception &error) {
        return envelorix::error_text(error);
    }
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

void WorkflowReports::send_failure_report(const Workflow &workflow, const QString &error_text,
                                                    ErrorIncident &incident) const {
    const Json actions = config_section(workflow.config, "actions");
    if (!config_flag(actions, "send_error_report")) {
        _update_incident_error_report_status(incident, QStringLiteral("disabled"),
                                             QStringLiteral("Workflow error reports are disabled for this workflow."));
        return;
    }
    const FormatArgs name = {{QStringLiteral("workflow_name"), workflow.name}};
    const std::optional<SMTPAccount> account = _usable_error_report_account(workflow);
    if (!account) {
        _update_incident_error_report_status(incident, QStringLiteral("failed"), NO_ERROR_REPORT_ACCOUNT);
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_error_report"),
                           english_format(QStringLiteral("Could not send workflow error report for {workflow_name}"), name),
                           workflow.id, std::nullopt, QString(), NO_ERROR_REPORT_ACCOUNT);
        return;
    }

    const QStringList recipients = _report_recipients(config_text(actions, "error_report_to"), *account);
    const QString subject = _engine._format_translation(QStringLiteral("report.workflow_error_subject"),
                                                QStringLiteral("Envelorix workflow error: {workflow_name}"), name);
    const QStringList lines{labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
                    labelled(_engine.td(QStringLiteral("report.category"), QStringLiteral("Category")), _category_label(workflow.category)),
                    labelled(_engine.td(QStringLiteral("report.error"), QStringLiteral("Error")), error_text),
                    labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")),
                             _engine.td(QStringLiteral("report.workflow_failed_status"), QStringLiteral("The workflow run failed.")))};
    // Marked before it goes out: should the store refuse the mark that it went out, the next
    // failure of the incident must not send it again.
    _update_incident_error_report_status(incident, QStringLiteral("sending"), QString());
    if (const auto failure = _send_text_report(workflow, QStringLiteral("workflow_error_report"), QString(), *account,
                                               recipients, account->reply_to, subject, lines)) {
        _update_incident_error_report_status(incident, QStringLiteral("failed"), *failure);
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_error_report"),
                           english_format(QStringLiteral("Failed to send workflow error report for {workflow_name}"), name),
                           workflow.id, account->id, QString(), *failure);
        return;
    }
    _update_incident_error_report_status(
        incident, QStringLiteral("sent"),
        english_format(QStringLiteral("Sent workflow error report to {recipient}."),
                        {{QStringLiteral("recipient"), recipients.join(QStringLiteral(", "))}}));
    _engine.logger().log_event(QStringLiteral("warning"), QStringLiteral("workflow_error_report"),
                       english_format(QStringLiteral("Sent workflow error report for {workflow_name}"), name),
                       workflow.id, account->id, QString(), error_text);
}

// --- Per-file error report --------------------------------------------------------------------------

void WorkflowReports::send_error_report_once(Workflow &workflow, const QString &path, const QString &error_text,
                                              int attempts, bool parked_in_place) const {
    Json &failed_files = runtime_map(workflow, "failed_files");
    auto entry = failed_files.find(resolved_path(path).toStdString());
    if (entry == failed_files.end()) return;
    _send_item_error_report_once(
        workflow, *entry, {_engine.td(QStringLiteral("report.file"), QStringLiteral("File")), path}, attempts, error_text,
        parked_in_place
            ? _engine.td(QStringLiteral("report.error_status_file_parked"),
                         QStringLiteral("File left in the watched folder and will not be retried again unless it changes."))
            : _engine.td(QStringLiteral("report.error_status_file_moved"),
                         QStringLiteral("File moved to the error folder and will not be retried again unless it changes.")));
}

void WorkflowReports::send_message_error_report_once(Workflow &workflow, const std::string &fingerprint,
                                                     const QString &message, const QString &error_text,
                                                     int attempts) const {
    Json &failed_messages = runtime_map(workflow, "failed_messages");
    auto entry = failed_messages.find(fingerprint);
    if (entry == failed_messages.end()) return;
    _send_item_error_report_once(
        workflow, *entry, {_engine.td(QStringLiteral("report.message"), QStringLiteral("Message")), message}, attempts,
        error_text,
        _engine.td(QStringLiteral("report.error_status_message_passed_over"),
                   QStringLiteral("The message was not answered and will not be tried again.")));
}

void WorkflowReports::_send_item_error_report_once(const Workflow &workflow, Json &entry,
                                                   const std::pair<QString, QString> &item, int attempts,
                                                   const QString &error_text, const QString &status_text) const {
    if (!config_flag(config_section(workflow.config, "actions"), "send_error_report") || !entry.is_object()) return;
    if (auto sent = entry.find("error_report_sent"); sent != entry.end() && json_truthy(*sent)) return;
    const QStringList lines{labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
                    labelled(item.first, item.second),
                    labelled(_engine.td(QStringLiteral("report.attempts"), QStringLiteral("Attempts")), QString::number(attempts)),
                    labelled(_engine.td(QStringLiteral("report.error"), QStringLiteral("Error")), error_text),
                    labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")), status_text)};
    if (_send_error_report(workflow, item.second, lines, error_text)) entry["error_report_sent"] = true;
}

void WorkflowReports::send_refused_recipients_report(const Workflow &workflow,
                                                     const std::vector<std::pair<QString, QString>> &refusals) const {
    _send_items_report(workflow, refusals,
                       _engine.td(QStringLiteral("report.recipients_refused_status"),
                                  QStringLiteral("The other recipients got the mail; it is not sent again.")));
}

void WorkflowReports::send_possibly_sent_rows_report(const Workflow &workflow,
                                                     const std::vector<std::pair<QString, QString>> &rows) const {
    _send_items_report(workflow, rows,
                       _engine.td(QStringLiteral("report.rows_possibly_sent_status"),
                                  QStringLiteral("These mails may already have gone out; they are not sent again "
                                                 "before the next scheduled run. Check the sent mail of the account.")));
}

void WorkflowReports::_send_items_report(const Workflow &workflow,
                                         const std::vector<std::pair<QString, QString>> &items,
                                         const QString &status) const {
    if (items.empty() || !config_flag(config_section(workflow.config, "actions"), "send_error_report")) return;
    const QString error_label = _engine.td(QStringLiteral("report.error"), QStringLiteral("Error"));
    QStringList lines{labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
                      labelled(_engine.td(QStringLiteral("report.category"), QStringLiteral("Category")),
                               _category_label(workflow.category))};
    QStringList details;
    for (const auto &[reference, text] : items) {
        lines << labelled(error_label, reference + QStringLiteral(": ") + text);
        details << reference + QStringLiteral(": ") + text;
    }
    lines << labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")), status);
    _send_error_report(workflow, QString(), lines, details.join(QLatin1Char('\n')));
}

bool WorkflowReports::_send_error_report(const Workflow &workflow, const QString &reference, const QStringList &lines,
                                         const QString &event_details) const {
    const Json actions = config_section(workflow.config, "actions");
    const FormatArgs name = {{QStringLiteral("workflow_name"), workflow.name}};
    const std::optional<SMTPAccount> account = _usable_error_report_account(workflow);
    if (!account) {
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_error_report"),
                           english_format(QStringLiteral("Could not send error report for {workflow_name}"), name),
                           workflow.id, std::nullopt, reference, NO_ERROR_REPORT_ACCOUNT);
        return false;
    }
    const QString subject = _engine._format_translation(QStringLiteral("report.error_subject"),
                                                QStringLiteral("Envelorix error report: {workflow_name}"), name);
    const QStringList recipients = _report_recipients(config_text(actions, "error_report_to"), *account);
    if (const auto failure = _send_text_report(workflow, QStringLiteral("workflow_error_report"), reference, *account,
                                               recipients, account->reply_to, subject, lines)) {
        _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_error_report"),
                           english_format(QStringLiteral("Failed to send error report for {workflow_name}"), name),
                           workflow.id, account->id, reference, *failure);
        return false;
    }
    _engine.logger().log_event(QStringLiteral("warning"), QStringLiteral("workflow_error_report"),
                       english_format(QStringLiteral("Sent error report for {workflow_name}"), name), workflow.id,
                       account->id, reference, event_details);
    return true;
}

// --- Summary report ---------------------------------------------------------------------------------

bool WorkflowReports::summary_report_enabled(const Workflow &workflow) const {
    const Json &actions = config_section(workflow.config, "actions");
    if (actions.contains("send_summary_report")) return config_flag(actions, "send_summary_report");
    return workflow.category == CATEGORY_BACKUP_ARCHIVE && config_flag(actions, "send_email");
}

void WorkflowReports::send_summary_report(const Workflow &workflow,
                                                    const WorkflowExecutionResult &result) const {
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
    if (!usable(account))
        throw AppError(_engine.td(QStringLiteral("report.summary_smtp_missing"),
                          QStringLiteral("No usable SMTP account is configured for workflow summary reports.")),
                       ErrorKind::Check);

    QString configured = config_text(actions, "summary_to").trimmed();
    if (configured.isEmpty()) configured = account->sender_email.trimmed();
    const QStringList recipients = split_addresses(configured);
    if (recipients.isEmpty())
        throw AppError(_engine.td(QStringLiteral("report.summary_recipients_missing"),
                          QStringLiteral("Workflow summary report has no recipients.")),
                       ErrorKind::Check);

    const QString subject = _engine._format_translation(QStringLiteral("report.summary_subject"),
                                                QStringLiteral("Envelorix summary: {workflow_name}"),
                                                {{QStringLiteral("workflow_name"), workflow.name}});
    if (const auto failure = _send_text_report(workflow, QStringLiteral("workflow_summary_report"), QString(), *account,
                                               recipients, QString(), subject,
                                               {_format_summary_report_text(workflow, result)}))
        throw AppError(*failure, ErrorKind::Mail);
}

QString WorkflowReports::_format_summary_report_text(const Workflow &workflow,
                                                     const WorkflowExecutionResult &result) const {
    QStringList lines = {
        labelled(_engine.td(QStringLiteral("report.workflow"), QStringLiteral("Workflow")), workflow.name),
        labelled(_engine.td(QStringLiteral("report.category"), QStringLiteral("Category")), _category_label(workflow.category)),
        labelled(_engine.td(QStringLiteral("report.status"), QStringLiteral("Status")), _translated_status_label(result.status)),
        labelled(_engine.td(QStringLiteral("report.summary"), QStringLiteral("Summary")), result.summary)};
    if (!result.detail.isEmpty())
        lines << QString() << _engine.td(QStringLiteral("report.overview"), QStringLiteral("Overview")) << result.detail;

    const Json details = result.stats.is_object() && result.stats.contains("delivery_details")
                             ? result.stats["delivery_details"]
                             : Json();
    if (details.is_array() && !details.empty()) {
        lines << QString() << _engine.td(QStringLiteral("report.details"), QStringLiteral("Details"));
        const QString to_label = _engine.td(QStringLiteral("report.to"), QStringLiteral("To"));
        const QString attachments_label = _engine.td(QStringLiteral("report.attachments"), QStringLiteral("Attachments"));
        const QString detail_label = _engine.td(QStringLiteral("report.detail"), QStringLiteral("Detail"));
        for (const Json &entry : details) {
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
                    if (!piece.isEmpty()) out << (names_only ? QFileInfo(piece).fileName() : piece);
                }
                return out;
            };
            lines << QStringLiteral("[%1] %2: %3")
                         .arg(or_dash(text("timestamp")), _translated_status_label(text("status")),
                              or_dash(text("reference")));
            lines << QStringLiteral("  ") + labelled(to_label, or_dash(list("to", false).join(QStringLiteral(", "))));
            lines << QStringLiteral("  ") +
                         labelled(attachments_label, or_dash(list("attachments", true).join(QStringLiteral(", "))));
            lines << QStringLiteral("  ") + labelled(detail_label, or_dash(text("detail")));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString WorkflowReports::_category_label(const QString &category) const {
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == category) return _engine.td(QStringLiteral("workflow.category_") + value, label);
    return category;
}

QString WorkflowReports::_translated_status_label(const QString &raw_status) const {
    const QString status = raw_status.trimmed().toLower();
    if (status.isEmpty()) return QStringLiteral("-");
    static const std::vector<std::pair<QString, QString>> labels = {
        {QStringLiteral("success"), QStringLiteral("Success")}, {QStringLiteral("error"), QStringLiteral("Error")},
        {QStringLiteral("warning"), QStringLiteral("Warning")}, {QStringLiteral("idle"), QStringLiteral("Idle")},
        {QStringLiteral("sent"), QStringLiteral("Sent")},       {QStringLiteral("failed"), QStringLiteral("Failed")},
        {QStringLiteral("skipped"), QStringLiteral("Skipped")}, {QStringLiteral("replied"), QStringLiteral("Replied")}};
    for (const auto &[key, english] : labels)
        if (key == status) return _engine.td(QStringLiteral("status.") + key, english);
    return raw_status;
}

}  // namespace envelorix
