#pragma once

// Error incidents and the report mails: the failure report of a run, the error report of an
// item given up after its retries (a file, a message), the reports that name refused recipients
// and rows passed over as possibly sent, and the run summary; and the reports kept for a later
// try when they could not go out. The texts and the collaborators are the engine's.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

class RunnerServices;
struct WorkflowExecutionResult;

// An error report cut before its message's end (a quit, a server that refused or failed) is
// kept in the workflow's run memory, {KEPT_REPORTS_KEY: {KEPT_REPORTS_MEMBER: [report, ...]}},
// and goes out at the next automation pass; at most MAX_KEPT_REPORTS wait, the oldest dropped
// first. One cut after its end marker may have left is named in an event, never sent again.
// A failure report waits there from before its mail begins until it is done with.
inline constexpr const char *KEPT_REPORTS_KEY = "error_reports";
inline constexpr const char *KEPT_REPORTS_MEMBER = "kept";
inline constexpr std::size_t MAX_KEPT_REPORTS = 10;

class WorkflowReports {
public:
    explicit WorkflowReports(const RunnerServices &engine) : _engine(engine) {}

    // `reason`: what the system answered, where the error text leaves it out (see
    // FolderGoneError); a new incident's details and the report's event hold it on a line of
    // its own, while the key and the report's text come from the error text alone.
    ErrorIncident open_or_update_incident(const Workflow &workflow, const QString &error_text,
                                          const QString &reason = {}) const;
    void send_failure_report(Workflow &workflow, const QString &error_text, ErrorIncident &incident,
                             const QString &reason = {}) const;
    // The error report of a file given up after its retries; true when it counts as sent (out,
    // kept for the next pass, or possibly out), so the file is not reported again.
    // `parked_in_place`: the error folder is the file's own folder, so the file stays where it was.
    bool send_file_error_report(Workflow &workflow, const QString &path, const QString &error_text, int attempts,
                                bool parked_in_place = false) const;
    // The same, once, for a message the responder gave up on: only while its entry among the
    // failed messages, found under its fingerprint, says it was not reported, which it then
    // says; `message` names it (folder, UID, sender, subject).
    void send_message_error_report_once(Workflow &workflow, const std::string &fingerprint, const QString &message,
                                        const QString &error_text, int attempts) const;
    // Names, per item, the recipients a server refused while it took the mail for the others;
    // one mail for the run. Never raises for a mail problem.
    void send_refused_recipients_report(Workflow &workflow,
                                        const std::vector<std::pair<QString, QString>> &refusals) const;
    // Names the scheduled rows a run passed over because their mail may already have gone out
    // (label, reason); one mail for the run. Never raises for a mail problem.
    void send_possibly_sent_rows_report(Workflow &workflow,
                                        const std::vector<std::pair<QString, QString>> &rows) const;
    // Sends the kept reports, oldest first, and stores what became of each; stops at the first
    // that the server fails again. The workflow holds its run memory. Raises only for the store.
    void send_kept_reports(Workflow &workflow) const;
    // Once at start: a failure report that an earlier version left noted on its incident as
    // being sent is named possibly sent, once, and its incident says so. Raises only for the store.
    void settle_cut_failure_reports() const;

    // Whether a kept report may be tried now: it waits longer after each try the server failed.
    static bool kept_report_due(const Json &report, const QDateTime &now);
    static bool error_reports_enabled(const Workflow &workflow);
    static bool summary_report_enabled(const Workflow &workflow);
    // The SMTP account id a report setting names; none for the default profile's account.
    // Raises a check error for a value that is no id.
    static std::optional<qint64> report_account_id(const Json &actions, const char *key);
    void send_summary_report(const Workflow &workflow, const WorkflowExecutionResult &result) const;
    // A failed run's summary in the interface language; failure_summary is the English text
    // the history stores of it.
    QString incident_summary_text(const Workflow &workflow, const QString &error_text) const;
    static QString failure_summary(const QString &error_text);

    // The key of an incident: errors that differ only in their wrapping share it.
    static QString incident_key(const Workflow &workflow, const QString &error_text);
    static QString normalize_error_text(const QString &error_text);
    static QString error_type(const QString &error_text);
    // The first line of an error text, or "Workflow failed" when that is blank.
    static QString failure_headline(const QString &error_text);

private:
    QString _format_summary_report_text(const Workflow &workflow, const WorkflowExecutionResult &result) const;
    QString _translated_status_label(const QString &raw_status) const;
    // A text the engine stores in English (an error, a delivery's note), in the interface language.
    QString _shown(const QString &stored) const;
    // The category as the editors name it, in the interface language; the stored value otherwise.
    QString _category_label(const QString &category) const;
    std::optional<SMTPAccount> _resolve_error_report_account(const Workflow &workflow) const;
    std::optional<SMTPAccount> _find_smtp_account(const Json &id_value, const QString &key) const;
    QStringList _report_recipients(const QString &configured, const SMTPAccount &account) const;
    std::optional<SMTPAccount> _usable_error_report_account(const Workflow &workflow) const;
    // The error report of an item given up after its retries, once: `entry` is its failed-item
    // entry in the run memory, marked when the mail went out; `item` its label and name.
    void _send_item_error_report_once(Workflow &workflow, Json &entry, const std::pair<QString, QString> &item,
                                      int attempts, const QString &error_text, const QString &status_text) const;
    // The mail of such a report; true when the item is not to be reported again.
    bool _send_item_error_report(Workflow &workflow, const std::pair<QString, QString> &item, int attempts,
                                 const QString &error_text, const QString &status_text) const;
    // What became of one error report mail: sent, kept for the next pass, possibly sent, or not
    // sent and not kept (no usable account, an address that is none); `text` holds the
    // recipients of a sent one, else the reason.
    enum class ReportFate { Sent, Kept, PossiblySent, NotSent };
    struct ReportOutcome {
        ReportFate fate;
        QString text;
    };
    // An item error report mail and the event of its outcome.
    ReportOutcome _send_error_report(Workflow &workflow, const QString &reference, const QStringList &lines,
                                     const QString &event_details) const;
    // The same for a report described as it is kept: {"kind": "workflow" (the failure report)
    // or "item", "subject", "lines", "reference", "details" (of the event when sent), and for
    // the failure report "incident_id"}.
    ReportOutcome _send_report(Workflow &workflow, const Json &report) const;
    void _keep_report(Workflow &workflow, Json report, const QString &error, OptionalId account_id) const;
    void _log_possibly_sent(const Workflow &workflow, const Json &report, OptionalId account_id,
                            const QString &error) const;
    // The report status of the failure report's incident, when the report is one.
    void _mark_incident_report(const Workflow &workflow, const Json &report, const QString &status,
                               const QString &detail) const;
    // Mails the kept report at `at` from the account and stores what became of it: gone
    // (sent, possibly sent or failed for good, its incident told) or waiting for the server.
    enum class KeptFate { Done, Waits };
    struct KeptOutcome {
        KeptFate fate;
        QString text;
    };
    KeptOutcome _send_kept(Workflow &workflow, Json &kept, std::size_t at, const SMTPAccount &account) const;
    void _log_report_event(const Workflow &workflow, const Json &report, const QString &status,
                           const QString &message, OptionalId account_id, const QString &details) const;
    // One error report naming items (reference, what happened to it) under a closing status.
    void _send_items_report(Workflow &workflow, const std::vector<std::pair<QString, QString>> &items,
                            const QString &status) const;
    // Why a report mail did not go out: the error's text, and whether the server may have it
    // all the same (its data went over unconfirmed) or the failure was the server's or the
    // connection's, which a later attempt may not meet.
    struct ReportSendFailure {
        QString text;
        bool possibly_sent = false;
        bool server = false;
    };
    // The report's mail from the account to the configured recipients (given back).
    // `before_end` runs once the content went over, right before its end marker (see SmtpSession).
    std::optional<ReportSendFailure> _mail_report(const Workflow &workflow, const SMTPAccount &account,
                                                  const Json &report, QStringList &recipients,
                                                  const std::function<void()> &before_end = {}) const;
    // A recipient the server refused while it took the report for the others is named in an
    // event of the report's type.
    std::optional<ReportSendFailure> _send_text_report(const Workflow &workflow, const QString &event_type,
                                                       const QString &reference, const SMTPAccount &account,
                                                       const QStringList &recipients, const QString &reply_to,
                                                       const QString &subject, const QStringList &lines,
                                                       const std::function<void()> &before_end = {}) const;
    void _update_incident_error_report_status(ErrorIncident &incident, const QString &status,
                                              const QString &detail) const;

    const RunnerServices &_engine;
};

}  // namespace envelorix
