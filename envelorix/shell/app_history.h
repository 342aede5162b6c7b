#pragma once

// The rows of the history page and of the dashboard's latest events, their filters and
// details texts, and the dashboard counters; built from stored records without a widget.

#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/store/storage.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

struct HistoryRow {
    QString timestamp;
    QString source;
    QString type;
    QString status;
    QString workflow;
    QString profile;
    QString summary;
    QString details_text;
    // The stored record the row shows ("run:12"), so a refill can find it again.
    QString record_key;
};

// What a refresh reads once: the current workflows by id, the profile labels and the
// window's translation callables.
struct HistoryContext {
    std::map<qint64, Workflow> workflows;
    std::map<QString, QString> profile_labels;
    TranslateFn translate;
    FormatTranslationFn format_translation;

    const Workflow *workflow(const OptionalId &workflow_id) const;
};

std::map<qint64, Workflow> workflows_by_id(const std::vector<Workflow> &workflows);

// Full key "smtp:imap" of each profile with its name, then the keys of its accounts alone
// where they have no name yet.
std::map<QString, QString> history_profile_label_map(const std::vector<MailProfileRecord> &profiles);
// "-" without a workflow id or for a workflow that is gone or unnamed.
QString history_workflow_name(const HistoryContext &context, const OptionalId &workflow_id);
std::optional<QString> workflow_profile_key(const HistoryContext &context, const OptionalId &workflow_id);
std::optional<QString> event_profile_key(const HistoryContext &context, const EventRecord &event);

HistoryRow incident_history_row(const ErrorIncident &incident, const HistoryContext &context);
HistoryRow run_history_row(const WorkflowRun &run, const HistoryContext &context);
HistoryRow event_history_row(const EventRecord &event, const HistoryContext &context);

QString workflow_run_details_text(const WorkflowRun &run, const HistoryContext &context);
QStringList delivery_details_lines(const Json &delivery_details, const HistoryContext &context);
QString event_details_text(const EventRecord &event, const HistoryContext &context);
QString incident_details_text(const ErrorIncident &incident, const HistoryContext &context);

// The history page's filters; a profile is the pair (SMTP id, IMAP id) of a mail profile.
struct HistoryFilter {
    QString day_mode = QStringLiteral("all");  // all, selected, last_7, last_30
    QDate selected_day;
    QDate today;
    QString status_mode = QStringLiteral("all");  // all, errors, warn_error
    OptionalId workflow_id;
    std::optional<std::pair<OptionalId, OptionalId>> profile;
};

// The filter as the store's query: the same rows match both.
HistoryQuery history_query(const HistoryFilter &filter, const std::vector<Workflow> &workflows);
bool history_datetime_matches(const QString &timestamp, const HistoryFilter &filter);
bool history_status_matches(const QString &status, const QString &status_mode);
bool history_matches_run(const WorkflowRun &run, const HistoryFilter &filter, const HistoryContext &context);
bool history_matches_incident(const ErrorIncident &incident, const HistoryFilter &filter,
                              const HistoryContext &context);
bool history_matches_event(const EventRecord &event, const HistoryFilter &filter, const HistoryContext &context);

QString incident_timestamp(const ErrorIncident &incident);
QString run_timestamp(const WorkflowRun &run);

// Incidents, then runs, then events as given (each newest first), kept when they pass the
// filter (all pass without one), sorted by time stamp text descending; equal stamps keep
// that order.
std::vector<HistoryRow> build_history_rows(const std::vector<ErrorIncident> &incidents,
                                           const std::vector<WorkflowRun> &runs,
                                           const std::vector<EventRecord> &events, const HistoryContext &context,
                                           const std::optional<HistoryFilter> &filter = std::nullopt);

// Metric key -> value as decimal text, for the eight dashboard counters. Without a total,
// runs_total counts the runs given.
std::map<QString, QString> dashboard_snapshot(const std::vector<MailProfileRecord> &profiles,
                                              const std::vector<Workflow> &workflows,
                                              const std::vector<MailTemplate> &templates,
                                              const std::vector<AddressBook> &address_books,
                                              const std::vector<WorkflowRun> &runs,
                                              const std::vector<EventRecord> &events,
                                              const std::vector<ErrorIncident> &incidents,
                                              std::optional<qint64> total_run_count = std::nullopt);
// The same from the history counters that the store counted (`HistoryTotals::recent_history_totals`).
std::map<QString, QString> dashboard_snapshot(const std::vector<MailProfileRecord> &profiles,
                                              const std::vector<Workflow> &workflows,
                                              const std::vector<MailTemplate> &templates,
                                              const std::vector<AddressBook> &address_books,
                                              const RecentHistoryTotals &history);

// What the dashboard shows, read from the store in one go: its counters and its latest rows
// (incidents, runs and events, the ten newest of each kind, then the ten newest of those).
// Reads statistics without their delivery lists, so its cost does not grow with the mails of
// a run; it still reads every record list, so the window asks it on a worker.
struct DashboardContent {
    std::map<QString, QString> metrics;
    std::vector<HistoryRow> rows;
};
DashboardContent read_dashboard(Storage &storage, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation);

}  // namespace envelorix
