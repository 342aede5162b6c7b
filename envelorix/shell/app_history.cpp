#include "envelorix/shell/app_history.h"

#include "envelorix/shell/app_presenters.h"
#include "envelorix/core/json.h"

#include <QFileInfo>
#include <algorithm>
#include <set>

namespace envelorix {

namespace {

// "run:12": which stored record a row shows, empty for a record without id.
QString record_key(const char *kind, const OptionalId &id) {
    return id ? QLatin1String(kind) + QLatin1Char(':') + QString::number(*id) : QString();
}

QString dash_if_blank(const QString &text) {
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("-") : trimmed;
}

QString dash_if_empty(const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; }

QString label(const HistoryContext &context, const char *key, const char *english) {
    return context.translate ? context.translate(QLatin1String(key), QLatin1String(english)) : QLatin1String(english);
}

QString line(const HistoryContext &context, const char *key, const char *english, const QString &value) {
    return label(context, key, english) + QStringLiteral(": ") + value;
}

QString id_text(const OptionalId &id) {
    return id && *id != 0 ? QString::number(*id) : QStringLiteral("-");
}

bool has_id(const OptionalId &id) { return id && *id != 0; }

QString profile_key(const OptionalId &smtp_id, const OptionalId &imap_id) {
    return id_text(smtp_id) + QLatin1Char(':') + id_text(imap_id);
}

QString profile_label(const HistoryContext &context, const std::optional<QString> &key) {
    if (!key) return QStringLiteral("-");
    const auto it = context.profile_labels.find(*key);
    return it == context.profile_labels.end() || it->second.isEmpty() ? QStringLiteral("-") : it->second;
}

// The stored name of a run or incident, else the workflow's name now.
QString stored_or_current_name(const QString &stored, const HistoryContext &context, const OptionalId &workflow_id) {
    return stored.isEmpty() ? history_workflow_name(context, workflow_id) : stored;
}

// The current name of the event's workflow, or nothing when it is gone or unnamed.
QString event_message_name(const EventRecord &event, const HistoryContext &context) {
    const Workflow *workflow = context.workflow(event.workflow_id);
    return workflow ? workflow->name : QString();
}

QString event_summary(const EventRecord &event, const HistoryContext &context) {
    return translate_event_message(event.event_type, event.message, event_message_name(event, context),
                                   context.translate, context.format_translation);
}

QString incident_status_label(const ErrorIncident &incident, const HistoryContext &context) {
    return incident.resolved_at.trimmed().isEmpty() ? label(context, "history.status_active", "Active")
                                                    : label(context, "history.status_resolved", "Resolved");
}

// The stored error-report status word as a label; an unknown word as stored.
QString error_report_status_label(const QString &status, const HistoryContext &context) {
    const QString word = status.trimmed().toLower();
    if (word == QLatin1String("not_attempted")) return label(context, "history.error_report_not_attempted", "Not attempted");
    if (word == QLatin1String("disabled")) return label(context, "history.error_report_disabled", "Disabled");
    if (word == QLatin1String("failed")) return label(context, "history.error_report_failed", "Failed");
    if (word == QLatin1String("sent")) return label(context, "history.error_report_sent", "Sent");
    return dash_if_empty(status);
}

QString stored_text(const QString &text, const HistoryContext &context) {
    return translate_stored_text(text, context.translate, context.format_translation);
}

QString incident_workflow_name(const ErrorIncident &incident, const HistoryContext &context) {
    return stored_or_current_name(incident.workflow_name, context, incident.workflow_id);
}

// Non-blank texts of a JSON list (or of a single text), trimmed.
QStringList json_texts(const Json &value) {
    QStringList texts;
    auto add = [&texts](const Json &item) {
        if (!item.is_string()) return;
        const QString text = item.get<QString>().trimmed();
        if (!text.isEmpty()) texts << text;
    };
    if (value.is_array())
        for (const Json &item : value) add(item);
    else
        add(value);
    return texts;
}

QString member_text(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return QString();
    return it->is_string() ? it->get<QString>() : py_str(*it);
}

// A workflow that the profile uses through its SMTP or its IMAP account.
bool workflow_uses_profile(const Workflow *workflow, const std::pair<OptionalId, OptionalId> &profile) {
    if (!workflow) return false;
    const auto &[smtp_id, imap_id] = profile;
    return (smtp_id && workflow->smtp_account_id == smtp_id) || (imap_id && workflow->imap_account_id == imap_id);
}

}  // namespace

const Workflow *HistoryContext::workflow(const OptionalId &workflow_id) const {
    if (!workflow_id) return nullptr;
    const auto it = workflows.find(*workflow_id);
    return it == workflows.end() ? nullptr : &it->second;
}

std::map<qint64, Workflow> workflows_by_id(const std::vector<Workflow> &workflows) {
    std::map<qint64, Workflow> result;
    for (const Workflow &workflow : workflows)
        if (workflow.id) result.emplace(*workflow.id, workflow);
    return result;
}

std::map<QString, QString> history_profile_label_map(const std::vector<MailProfileRecord> &profiles) {
    std::map<QString, QString> labels;
    for (const MailProfileRecord &profile : profiles) {
        const OptionalId smtp_id = profile.smtp_account ? profile.smtp_account->id : std::nullopt;
        const OptionalId imap_id = profile.imap_account ? profile.imap_account->id : std::nullopt;
        labels[profile_key(smtp_id, imap_id)] = profile.profile_name;
        if (profile.smtp_account) labels.emplace(profile_key(smtp_id, std::nullopt), profile.profile_name);
        if (profile.imap_account) labels.emplace(profile_key(std::nullopt, imap_id), profile.profile_name);
    }
    return labels;
}

QString history_workflow_name(const HistoryContext &context, const OptionalId &workflow_id) {
    const Workflow *workflow = context.workflow(workflow_id);
    return workflow ? dash_if_empty(workflow->name) : QStringLiteral("-");
}

std::optional<QString> workflow_profile_key(const HistoryContext &context, const OptionalId &workflow_id) {
    const Workflow *workflow = context.workflow(workflow_id);
    if (!workflow) return std::nullopt;
    return profile_key(workflow->smtp_account_id, workflow->imap_account_id);
}

std::optional<QString> event_profile_key(const HistoryContext &context, const EventRecord &event) {
    if (context.workflow(event.workflow_id)) return workflow_profile_key(context, event.workflow_id);
    if (has_id(event.smtp_account_id)) return profile_key(event.smtp_account_id, std::nullopt);
    return std::nullopt;
}

QString incident_timestamp(const ErrorIncident &incident) {
    for (const QString *stamp : {&incident.resolved_at, &incident.last_seen_at, &incident.first_seen_at})
        if (!stamp->isEmpty()) return *stamp;
    return QString();
}

QString run_timestamp(const WorkflowRun &run) { return run.finished_at.isEmpty() ? run.started_at : run.finished_at; }

HistoryRow incident_history_row(const ErrorIncident &incident, const HistoryContext &context) {
    HistoryRow row;
    row.timestamp = incident_timestamp(incident);
    row.source = label(context, "history.source_incident", "Incident");
    row.type = row.source;
    row.status = incident_status_label(incident, context);
    row.workflow = incident_workflow_name(incident, context);
    row.profile = profile_label(context, workflow_profile_key(context, incident.workflow_id));
    row.summary = dash_if_blank(stored_text(incident.summary, context));
    row.details_text = incident_details_text(incident, context);
    row.record_key = record_key("incident", incident.id);
    return row;
}

HistoryRow run_history_row(const WorkflowRun &run, const HistoryContext &context) {
    HistoryRow row;
    row.timestamp = run_timestamp(run);
    row.source = label(context, "history.source_workflow_run", "Workflow run");
    row.type = translated_category_label_or_dash(run.category, context.translate);
    row.status = translated_status_label(run.status, context.translate);
    row.workflow = dash_if_empty(run.workflow_name);
    row.profile = profile_label(context, workflow_profile_key(context, run.workflow_id));
    row.summary = translate_workflow_run_summary(run, workflow_run_stats(run), context.translate,
                                                 context.format_translation);
    row.details_text = workflow_run_details_text(run, context);
    row.record_key = record_key("run", run.id);
    return row;
}

HistoryRow event_history_row(const EventRecord &event, const HistoryContext &context) {
    HistoryRow row;
    row.timestamp = event.created_at;
    row.source = label(context, "history.source_event", "Event");
    row.type = translated_event_type_label(event.event_type, context.translate);
    row.status = translated_status_label(event.status, context.translate);
    row.workflow = history_workflow_name(context, event.workflow_id);
    row.profile = profile_label(context, event_profile_key(context, event));
    row.summary = event_summary(event, context);
    row.details_text = event_details_text(event, context);
    row.record_key = record_key("event", event.id);
    return row;
}

QString workflow_run_details_text(const WorkflowRun &run, const HistoryContext &context) {
    const Json stats = workflow_run_stats(run);
    QStringList lines = {
        line(context, "history.workflow", "Workflow", dash_if_empty(run.workflow_name)),
        line(context, "history.category", "Category", translated_category_label_or_dash(run.category, context.translate)),
        line(context, "history.status", "Status", translated_status_label(run.status, context.translate)),
        line(context, "history.started", "Started", dash_if_empty(run.started_at)),
        line(context, "history.finished", "Finished", dash_if_empty(run.finished_at)),
        line(context, "history.summary", "Summary",
             translate_workflow_run_summary(run, stats, context.translate, context.format_translation)),
        QString(),
        label(context, "history.overview", "Overview"),
        translate_workflow_run_overview(run, stats, context.translate, context.format_translation),
    };
    const auto deliveries = stats.find("delivery_details");
    if (deliveries != stats.end() && deliveries->is_array() && !deliveries->empty()) {
        lines << QString() << label(context, "history.resolved_details", "Resolved Details");
        lines << delivery_details_lines(*deliveries, context);
    }
    return lines.join(QLatin1Char('\n'));
}

QStringList delivery_details_lines(const Json &delivery_details, const HistoryContext &context) {
    QStringList lines;
    if (!delivery_details.is_array()) return lines;
    for (const Json &entry : delivery_details) {
        if (!entry.is_object()) continue;
        if (!lines.isEmpty()) lines << QString();
        const QString status = translate_delivery_status(dash_if_blank(member_text(entry, "status")), context.translate);
        lines << QStringLiteral("[") + dash_if_blank(member_text(entry, "timestamp")) + QStringLiteral("] ") + status;
        lines << line(context, "history.trigger", "Trigger", dash_if_blank(member_text(entry, "reference")));
        const auto to = entry.find("to");
        const QStringList recipients = to == entry.end() ? QStringList() : json_texts(*to);
        lines << line(context, "history.recipients", "Recipients", dash_if_empty(recipients.join(QStringLiteral(", "))));
        QStringList names;
        const auto attachments = entry.find("attachments");
        if (attachments != entry.end())
            for (const QString &path : json_texts(*attachments)) names << QFileInfo(path).fileName();
        lines << line(context, "history.attachments", "Attachments", dash_if_empty(names.join(QStringLiteral(", "))));
        lines << line(context, "history.detail", "Detail",
                      translate_delivery_detail(member_text(entry, "detail"), context.translate,
                                                context.format_translation));
    }
    return lines;
}

QString event_details_text(const EventRecord &event, const HistoryContext &context) {
    const QStringList lines = {
        line(context, "history.workflow", "Workflow", history_workflow_name(context, event.workflow_id)),
        line(context, "history.type", "Type", translated_event_type_label(event.event_type, context.translate)),
        line(context, "history.status", "Status", translated_status_label(event.status, context.translate)),
        line(context, "history.timestamp", "Timestamp", dash_if_empty(event.created_at)),
        // A message's reference names it with words of its own ("From", "Subject").
        line(context, "history.reference", "Reference", dash_if_empty(stored_text(event.reference, context))),
        QString(),
        event_summary(event, context),
        QString(),
        translate_event_details(event.event_type, event.details, context.translate, context.format_translation),
    };
    return lines.join(QLatin1Char('\n'));
}

QString incident_details_text(const ErrorIncident &incident, const HistoryContext &context) {
    const QStringList lines = {
        line(context, "history.workflow", "Workflow", incident_workflow_name(incident, context)),
        line(context, "history.category", "Category",
             translated_category_label_or_dash(incident.category, context.translate)),
        line(context, "history.status", "Status", incident_status_label(incident, context)),
        line(context, "history.first_seen", "First seen", dash_if_empty(incident.first_seen_at)),
        line(context, "history.last_seen", "Last seen", dash_if_empty(incident.last_seen_at)),
        line(context, "history.resolved_at", "Resolved at", dash_if_empty(incident.resolved_at)),
        line(context, "history.repeat_count", "Repeat count", QString::number(incident.repeat_count)),
        line(context, "history.error_report", "Error report", error_report_status_label(incident.error_report_status, context)),
        QString(),
        dash_if_empty(stored_text(incident.summary, context)),
        QString(),
        dash_if_empty(stored_text(incident.details, context)),
        QString(),
        translate_incident_report_detail(incident.error_report_detail, context.translate, context.format_translation),
    };
    return lines.join(QLatin1Char('\n'));
}

HistoryQuery history_query(const HistoryFilter &filter, const std::vector<Workflow> &workflows) {
    HistoryQuery query;
    const QString day_form = QStringLiteral("yyyy-MM-dd");
    if (filter.day_mode == QLatin1String("selected")) query.on_day = filter.selected_day.toString(day_form);
    if (filter.day_mode == QLatin1String("last_7")) query.from_day = filter.today.addDays(-6).toString(day_form);
    if (filter.day_mode == QLatin1String("last_30")) query.from_day = filter.today.addDays(-29).toString(day_form);
    if (filter.status_mode == QLatin1String("errors")) query.statuses = {QStringLiteral("error")};
    if (filter.status_mode == QLatin1String("warn_error"))
        query.statuses = {QStringLiteral("error"), QStringLiteral("warning")};
    query.workflow_id = filter.workflow_id;
    if (filter.profile) {
        query.by_profile = true;
        const auto &[smtp_id, imap_id] = *filter.profile;
        query.profile_smtp_account_id = smtp_id;
        for (const Workflow &workflow : workflows) {
            if (!workflow.id) continue;
            if (workflow_uses_profile(&workflow, *filter.profile)) query.profile_workflows.push_back(*workflow.id);
            if (imap_id && workflow.imap_account_id == imap_id) query.profile_imap_workflows.push_back(*workflow.id);
        }
    }
    return query;
}

bool history_datetime_matches(const QString &timestamp, const HistoryFilter &filter) {
    if (timestamp.isEmpty()) return true;
    const QString day = timestamp.left(10);
    if (filter.day_mode == QLatin1String("selected"))
        return day == filter.selected_day.toString(QStringLiteral("yyyy-MM-dd"));
    // Text comparison, so a stamp later than today passes too.
    if (filter.day_mode == QLatin1String("last_7"))
        return day >= filter.today.addDays(-6).toString(QStringLiteral("yyyy-MM-dd"));
    if (filter.day_mode == QLatin1String("last_30"))
        return day >= filter.today.addDays(-29).toString(QStringLiteral("yyyy-MM-dd"));
    return true;
}

bool history_status_matches(const QString &status, const QString &status_mode) {
    const QString value = status.toLower();
    if (status_mode == QLatin1String("errors")) return value == QLatin1String("error");
    if (status_mode == QLatin1String("warn_error"))
        return value == QLatin1String("error") || value == QLatin1String("warning");
    return true;
}

namespace {

bool workflow_filter_matches(const OptionalId &workflow_id, const HistoryFilter &filter) {
    return !filter.workflow_id || workflow_id == filter.workflow_id;
}

}  // namespace

bool history_matches_run(const WorkflowRun &run, const HistoryFilter &filter, const HistoryContext &context) {
    if (!history_datetime_matches(run_timestamp(run), filter)) return false;
    if (!history_status_matches(run.status, filter.status_mode)) return false;
    if (!workflow_filter_matches(run.workflow_id, filter)) return false;
    return !filter.profile || workflow_uses_profile(context.workflow(run.workflow_id), *filter.profile);
}

bool history_matches_incident(const ErrorIncident &incident, const HistoryFilter &filter,
                              const HistoryContext &context) {
    if (!history_datetime_matches(incident_timestamp(incident), filter)) return false;
    if (!history_status_matches(incident.status, filter.status_mode)) return false;
    if (!workflow_filter_matches(incident.workflow_id, filter)) return false;
    return !filter.profile || workflow_uses_profile(context.workflow(incident.workflow_id), *filter.profile);
}

bool history_matches_event(const EventRecord &event, const HistoryFilter &filter, const HistoryContext &context) {
    if (!history_datetime_matches(event.created_at, filter)) return false;
    if (!history_status_matches(event.status, filter.status_mode)) return false;
    if (!workflow_filter_matches(event.workflow_id, filter)) return false;
    if (!filter.profile) return true;
    // The SMTP side of an event is its own account, never its workflow's.
    const auto &[smtp_id, imap_id] = *filter.profile;
    if (smtp_id && event.smtp_account_id == smtp_id) return true;
    if (imap_id && event.workflow_id) {
        const Workflow *workflow = context.workflow(event.workflow_id);
        return workflow && workflow->imap_account_id == imap_id;
    }
    return false;
}

std::vector<HistoryRow> build_history_rows(const std::vector<ErrorIncident> &incidents,
                                           const std::vector<WorkflowRun> &runs,
                                           const std::vector<EventRecord> &events, const HistoryContext &context,
                                           const std::optional<HistoryFilter> &filter) {
    std::vector<HistoryRow> rows;
    for (const ErrorIncident &incident : incidents)
        if (!filter || history_matches_incident(incident, *filter, context))
            rows.push_back(incident_history_row(incident, context));
    for (const WorkflowRun &run : runs)
        if (!filter || history_matches_run(run, *filter, context)) rows.push_back(run_history_row(run, context));
    for (const EventRecord &event : events)
        if (!filter || history_matches_event(event, *filter, context)) rows.push_back(event_history_row(event, context));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const HistoryRow &a, const HistoryRow &b) { return a.timestamp > b.timestamp; });
    return rows;
}

std::map<QString, QString> dashboard_snapshot(const std::vector<MailProfileRecord> &profiles,
                                              const std::vector<Workflow> &workflows,
                                              const std::vector<MailTemplate> &templates,
                                              const std::vector<AddressBook> &address_books,
                                              const std::vector<WorkflowRun> &runs,
                                              const std::vector<EventRecord> &events,
                                              const std::vector<ErrorIncident> &incidents,
                                              std::optional<qint64> total_run_count) {
    RecentHistoryTotals history;
    history.runs_total = total_run_count.value_or(qint64(runs.size()));
    for (const WorkflowRun &run : runs) history.mails_sent += sent_mail_count(workflow_run_stats(run));
    history.errors = std::count_if(incidents.begin(), incidents.end(), [](const ErrorIncident &incident) {
        return incident.resolved_at.trimmed().isEmpty();
    });
    history.errors += std::count_if(events.begin(), events.end(), [](const EventRecord &event) {
        return event.status == QLatin1String("error") && event.event_type != QLatin1String("workflow");
    });
    return dashboard_snapshot(profiles, workflows, templates, address_books, history);
}

std::map<QString, QString> dashboard_snapshot(const std::vector<MailProfileRecord> &profiles,
                                              const std::vector<Workflow> &workflows,
                                              const std::vector<MailTemplate> &templates,
                                              const std::vector<AddressBook> &address_books,
                                              const RecentHistoryTotals &history) {
    std::set<QString> template_sets;
    for (const MailTemplate &mail_template : templates) template_sets.insert(mail_template.name.trimmed().toLower());
    const auto active = std::count_if(workflows.begin(), workflows.end(), [](const Workflow &w) { return w.enabled; });
    return {
        {QStringLiteral("mail_profiles"), QString::number(profiles.size())},
        {QStringLiteral("workflows"), QString::number(workflows.size())},
        {QStringLiteral("mail_templates"), QString::number(template_sets.size())},
        {QStringLiteral("address_books"), QString::number(address_books.size())},
        {QStringLiteral("active_workflows"), QString::number(active)},
        {QStringLiteral("runs_total"), QString::number(history.runs_total)},
        {QStringLiteral("mails_sent_total"), QString::number(history.mails_sent)},
        {QStringLiteral("errors"), QString::number(history.errors)},
    };
}

DashboardContent read_dashboard(Storage &storage, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation) {
    constexpr int kKindRows = 10;
    constexpr int kHistoryWindow = 1000;
    const std::vector<MailProfileRecord> profiles = MailProfileRepository(storage, translate).list_profiles();
    const std::vector<Workflow> workflows = storage.list_workflows();
    HistoryContext context;
    context.workflows = workflows_by_id(workflows);
    context.profile_labels = history_profile_label_map(profiles);
    context.translate = translate;
    context.format_translation = format_translation;
    DashboardContent content;
    // The counters look at the newest 1000 entries of each kind, counted by the store; only
    // the ten newest of each kind are loaded, for the table.
    content.metrics = dashboard_snapshot(profiles, workflows, storage.list_mail_templates(), storage.list_address_book_summaries(),
                                         storage.history_totals().recent_history_totals(kHistoryWindow));
    content.rows = build_history_rows(storage.list_error_incidents(kKindRows),
                                      storage.list_workflow_run_summaries(kKindRows), storage.list_events(kKindRows),
                                      context);
    if (content.rows.size() > size_t(kKindRows)) content.rows.resize(kKindRows);
    return content;
}

}  // namespace envelorix
