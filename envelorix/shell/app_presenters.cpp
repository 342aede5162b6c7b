/*
 * Turns stored workflows, mail profiles, template sets and address books into the browser rows
 * (BrowserEntry) and detail panels (DetailView) the shell shows, with every label passed through
 * the caller's translate function. Workflow display starts from a single status key, which is then
 * mapped through a fixed table to a label, a tone and a color. Templates are grouped into sets by
 * their trimmed, lower-cased name; variants with no content are dropped unless every variant is
 * empty, and the default language is ordered first. Dependency lookups scan each workflow's config
 * sections for matching ids. The preview context adds the bound address book's first row to the
 * date and time values.
 */
#include "envelorix/shell/app_presenters.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/json_stream.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/core/utils.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include "envelorix/shell/presenter_helpers.h"

namespace envelorix {

using namespace presenter_detail;

// --- Workflow status ----------------------------------------------------------------------

QString workflow_status_key(const Workflow &workflow, const RunningNames &running_workflow_names) {
    // Checks run in priority order: running, then deactivated, then the last stored status, then
    // idle. A running workflow shows as running even when it is disabled. A workflow with an empty
    // name is never treated as running, because running workflows are matched by name.
    if (!workflow.name.isEmpty() && running_workflow_names.contains(workflow.name)) return QStringLiteral("running");
    if (!workflow.enabled) return QStringLiteral("deactivated");
    // Trimming and lower-casing let " Error" count as an error. Any other stored value, such as an
    // empty string or an unknown word, falls through to "idle".
    const QString last = workflow.last_status.trimmed().toLower();
    if (last == QLatin1String("error") || last == QLatin1String("success") || last == QLatin1String("warning"))
        return last;
    return QStringLiteral("idle");
}

namespace {

// One display row per status key: the English fallback label, a tone name and a hex text color,
// all kept as static C strings.
struct StatusLook {
    const char *key;
    const char *label;
    const char *tone;
    const char *color;
};

// The order matters: status_look falls back to index 5, so the idle row must stay last.
constexpr StatusLook kStatusLooks[] = {
    {"running", "Running", "info", "#165996"},       {"deactivated", "Deactivated", "neutral", "#444444"},
    {"error", "Error", "error", "#a12622"},           {"success", "Success", "success", "#1f7a1f"},
    {"warning", "Warning", "warning", "#946200"},     {"idle", "Idle", "neutral", "#444444"},
};

// Linear search on the key. Any key not in the table gets the idle look instead of failing.
const StatusLook &status_look(const QString &key) {
    for (const StatusLook &look : kStatusLooks)
        if (key == QLatin1String(look.key)) return look;
    return kStatusLooks[5];
}

}  // namespace

QString workflow_status_label(const Workflow &workflow, const RunningNames &running_workflow_names,
                              const TranslateFn &translate) {
    const QString key = workflow_status_key(workflow, running_workflow_names);
    // The translation key is built from the status key, for example "status.warning" with
    // "Warning" as the fallback text.
    return tr_text(translate, QStringLiteral("status.") + key, QLatin1String(status_look(key).label));
}

QString workflow_status_tone(const Workflow &workflow, const RunningNames &running_workflow_names) {
    return QLatin1String(status_look(workflow_status_key(workflow, running_workflow_names)).tone);
}

QString workflow_status_color(const Workflow &workflow, const RunningNames &running_workflow_names) {
    return QLatin1String(status_look(workflow_status_key(workflow, running_workflow_names)).color);
}

// --- Mail profiles -----------------------------------------------------------------------

bool profile_is_default(const MailProfileRecord &profile) {
    // A profile counts as default when either of its accounts is flagged as default. A profile
    // with neither account is never default.
    return (profile.smtp_account && profile.smtp_account->is_default) ||
           (profile.imap_account && profile.imap_account->is_default);
}

namespace {

// Active means at least one of the present accounts is enabled.
bool profile_is_active(const MailProfileRecord &profile) {
    return (profile.smtp_account && profile.smtp_account->enabled) ||
           (profile.imap_account && profile.imap_account->enabled);
}

QString active_mark(bool active, const TranslateFn &translate) {
    // A filled circle marks an active record and a hollow circle an inactive one, followed by the
    // translated word.
    return active ? QStringLiteral("● ") + tr_text(translate, QStringLiteral("common.active"), QStringLiteral("Active"))
                  : QStringLiteral("○ ") +
                        tr_text(translate, QStringLiteral("common.inactive"), QStringLiteral("Inactive"));
}

QString yes_no(bool value, const TranslateFn &translate) {
    return value ? tr_text(translate, QStringLiteral("common.yes"), QStringLiteral("Yes"))
                 : tr_text(translate, QStringLiteral("common.no"), QStringLiteral("No"));
}

// The mode follows from which optional accounts are present. Every profile without an SMTP account
// reaches the last branch.
QString profile_mode_text(const MailProfileRecord &profile, const TranslateFn &translate) {
    if (profile.smtp_account && profile.imap_account)
        return tr_text(translate, QStringLiteral("mail_profile.mode_outgoing_incoming"),
                       QStringLiteral("Outgoing + Incoming"));
    if (profile.smtp_account)
        return tr_text(translate, QStringLiteral("mail_profile.mode_outgoing_only"), QStringLiteral("Outgoing only"));
    return tr_text(translate, QStringLiteral("mail_profile.mode_incoming_only"), QStringLiteral("Incoming only"));
}

// The stored connection security as the profile wizard names it.
QString encryption_label(const QString &mode, const TranslateFn &translate) {
    // "none" is handled before the table so that it gets a translated label. Other modes are
    // matched trimmed and lower-cased against ENCRYPTION_MODES, and the table's label is returned
    // without translation. An unknown mode is shown as stored, through dash_if_empty.
    if (mode.trimmed().toLower() == QLatin1String("none"))
        return tr_text(translate, QStringLiteral("mail_profile.encryption_none"), QStringLiteral("None"));
    for (const auto &[value, label] : ENCRYPTION_MODES)
        if (value == mode.trimmed().toLower()) return label;
    return dash_if_empty(mode);
}

}  // namespace

// A known code is shown as its translated name followed by the normalized code in parentheses. For
// example, " DE" is looked up as "de" and rendered as "<name> (de)". Unknown codes are returned
// exactly as given, without trimming.
QString language_label(const QString &code, const TranslateFn &translate) {
    const QString normalized = code.trimmed().toLower();
    for (const auto &[known, english] : LANGUAGE_LABELS())
        if (known == normalized)
            return tr_text(translate, QStringLiteral("language.") + known, english) + QStringLiteral(" (") + known +
                   QLatin1Char(')');
    return code;
}

QString template_language_mode_label(const QString &mode, const TranslateFn &translate) {
    // Both an empty mode and "address_book_lang" mean the language comes from the address book.
    // Any other value is treated as a language code.
    if (mode.trimmed().isEmpty() || mode.trimmed() == QLatin1String("address_book_lang"))
        return tr_text(translate, QStringLiteral("workflow.address_book_language"), QStringLiteral("Address book language"));
    return language_label(mode, translate);
}

BrowserEntry profile_browser_entry(const MailProfileRecord &profile, const TranslateFn &translate) {
    QStringList parts;
    // The subtitle reads mode, then active mark, then an optional default star, joined by " | ",
    // e.g. "Outgoing + Incoming | ● Active | ★ Default".
    parts << profile_mode_text(profile, translate) << active_mark(profile_is_active(profile), translate);
    if (profile_is_default(profile))
        parts << QStringLiteral("★ ") + tr_text(translate, QStringLiteral("common.default"), QStringLiteral("Default"));
    // The profile record itself is carried as the entry's payload, and the entry always uses the
    // default color.
    return BrowserEntry{profile.profile_name, parts.join(QStringLiteral(" | ")), profile, DEFAULT_ENTRY_COLOR};
}

// Builds the body as labelled lines. A general block comes first, then an SMTP section and an IMAP
// section, each added only when that account exists. Blank strings in the list become empty lines
// between blocks.
DetailView profile_detail_view(const MailProfileRecord &profile, const TranslateFn &translate) {
    const bool active = profile_is_active(profile);
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    const QString server_label = text("mail_profile.detail_server", "Server");
    const QString encryption_title = text("mail_profile.detail_encryption", "Encryption");
    QStringList lines;
    lines << labelled(text("mail_profile.detail_default_profile", "Default profile"),
                      yes_no(profile_is_default(profile), translate))
          << labelled(text("mail_profile.description", "Description"), dash_if_empty(profile.profile_description))
          << labelled(text("mail_profile.detail_outgoing_configured", "Outgoing mail configured"),
                      yes_no(profile.smtp_account.has_value(), translate))
          << labelled(text("mail_profile.detail_incoming_configured", "Incoming mail configured"),
                      yes_no(profile.imap_account.has_value(), translate))
          << QString();
    // Server lines combine host and port as "host:port". The port is printed as a number even when
    // the host is empty.
    if (const auto &smtp = profile.smtp_account) {
        lines << text("mail_profile.detail_outgoing_section", "Outgoing mail (SMTP)")
              << labelled(text("mail_profile.detail_from_name", "From name"), dash_if_empty(smtp->sender_display_name))
              << labelled(text("mail_profile.detail_from_email", "From email"), dash_if_empty(smtp->sender_email))
              << labelled(server_label, dash_if_empty(smtp->host) + QLatin1Char(':') + QString::number(smtp->port))
              << labelled(encryption_title, encryption_label(smtp->encryption_mode, translate)) << QString();
    }
    if (const auto &imap = profile.imap_account) {
        lines << text("mail_profile.detail_incoming_section", "Incoming mail (IMAP)")
              << labelled(server_label, dash_if_empty(imap->host) + QLatin1Char(':') + QString::number(imap->port))
              << labelled(encryption_title, encryption_label(imap->encryption_mode, translate));
    }
    DetailView view;
    // An unnamed profile gets a generic title instead of an empty header.
    view.title = profile.profile_name.isEmpty() ? text("mail_profile.untitled", "Email profile") : profile.profile_name;
    view.body = lines.join(QLatin1Char('\n'));
    view.status_text = labelled(text("common.status", "Status"),
                                active ? text("common.active", "Active") : text("common.inactive", "Inactive"));
    // The tone follows the same active rule as the status text: success when at least one account
    // is enabled, otherwise neutral.
    view.status_tone = active ? QStringLiteral("success") : QStringLiteral("neutral");
    return view;
}

// --- Workflows ---------------------------------------------------------------------------

BrowserEntry workflow_browser_entry(const Workflow &workflow, const RunningNames &running_workflow_names,
                                    const TranslateFn &translate) {
    const QString title = workflow.name.isEmpty()
                              ? tr_text(translate, QStringLiteral("history.untitled_workflow"),
                                        QStringLiteral("Untitled workflow"))
                              : workflow.name;
    QStringList parts;
    // The category label and the enabled mark always come first. A status part is appended only
    // for running, error, success and warning. Idle adds nothing, and deactivated is already
    // conveyed by the inactive mark.
    parts << translated_category_label(workflow.category, translate) << active_mark(workflow.enabled, translate);
    const QString key = workflow_status_key(workflow, running_workflow_names);
    if (key != QLatin1String("idle") && key != QLatin1String("deactivated")) {
        // Running gets a play arrow and every other shown status a dot, e.g. "▶ Running" or "●
        // Error".
        const QString mark = key == QLatin1String("running") ? QStringLiteral("▶") : QStringLiteral("●");
        parts << mark + QLatin1Char(' ') + workflow_status_label(workflow, running_workflow_names, translate);
    }
    // The row color comes from the status table, so a deactivated or idle workflow uses the
    // neutral grey.
    return BrowserEntry{title, parts.join(QStringLiteral(" | ")), workflow,
                        workflow_status_color(workflow, running_workflow_names)};
}

// Sums per-run statistics from each run's stats JSON. runs is the number of records passed in.
// Only success, error and warning statuses (lower-cased, not trimmed) are counted separately, so
// other statuses add only to runs.
WorkflowRunTotals workflow_run_totals(const std::vector<WorkflowRun> &workflow_runs) {
    WorkflowRunTotals totals;
    totals.runs = qint64(workflow_runs.size());
    for (const WorkflowRun &run : workflow_runs) {
        const Json stats = workflow_run_stats(run);
        totals.sent += sent_mail_count(stats);
        totals.skipped += stat_count(stats, "skipped");
        totals.already_processed += stat_count(stats, "already_processed");
        totals.deferred += stat_count(stats, "deferred");
        const QString status = run.status.toLower();
        if (status == QLatin1String("success")) ++totals.success_runs;
        else if (status == QLatin1String("error")) ++totals.error_runs;
        else if (status == QLatin1String("warning")) ++totals.warning_runs;
    }
    return totals;
}

// Convenience overload. It totals the given runs and lets total_run_count replace the run count,
// for a caller that passes only part of the history. The first element is taken as the newest run,
// so callers pass runs newest first. No precomputed summary is passed, so the summary is derived
// from that newest run.
DetailView workflow_detail_view(const Workflow &workflow, const std::vector<WorkflowRun> &workflow_runs,
                                const RunningNames &running_workflow_names, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation,
                                const std::map<QString, QString> &profile_labels,
                                std::optional<qint64> total_run_count, const AutomationService *automation) {
    WorkflowRunTotals totals = workflow_run_totals(workflow_runs);
    // Only runs is replaced. Sent, skipped and the other sums still cover just the runs passed in.
    if (total_run_count) totals.runs = *total_run_count;
    const std::optional<WorkflowRun> newest =
        workflow_runs.empty() ? std::nullopt : std::optional<WorkflowRun>(workflow_runs.front());
    return workflow_detail_view(workflow, totals, newest, running_workflow_names, translate, format_translation,
                                profile_labels, std::nullopt, automation);
}

// Builds the full workflow panel. The title, category hint and status come first, then an error
// badge, then body lines covering configuration, last and next run, and the metrics block.
DetailView workflow_detail_view(const Workflow &workflow, const WorkflowRunTotals &totals,
                                const std::optional<WorkflowRun> &newest_run,
                                const RunningNames &running_workflow_names, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation,
                                const std::map<QString, QString> &profile_labels,
                                const std::optional<QString> &last_run_summary,
                                const AutomationService *automation) {
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    const QString category_text = translated_category_label(workflow.category, translate);

    DetailView view;
    view.title = workflow.name.isEmpty() ? text("workflow.window_title", "Workflow") : workflow.name;
    view.hint = category_text;
    view.status_text =
        labelled(text("common.status", "Status"), workflow_status_label(workflow, running_workflow_names, translate));
    view.status_tone = workflow_status_tone(workflow, running_workflow_names);
    // The badge follows the stored last status, not the computed key. A running workflow whose
    // previous run failed therefore shows both Running and the error badge. The badge's argument
    // is the workflow id as text, or empty when the workflow has no id.
    if (workflow.last_status.trimmed().toLower() == QLatin1String("error")) {
        view.badges.push_back(DetailBadge{
            text("status.error", "Error"), QStringLiteral("error"),
            text("workflow.open_latest_error_history", "Open the latest error history entries for this workflow."),
            QStringLiteral("!"), QStringLiteral("open_workflow_error_history"),
            workflow.id ? QString::number(*workflow.id) : QString()});
    }

    const Json &config = workflow.config;
    const Json &template_section = config_section(config, "template");
    // A missing language_mode means the address-book language. A present but empty value is mapped
    // the same way by template_language_mode_label.
    const QString language_mode = template_section.contains("language_mode")
                                      ? json_member_text(template_section, "language_mode")
                                      : QStringLiteral("address_book_lang");
    // profile_labels is keyed by "smtp" and "imap". A missing key or an empty label both show "-".
    auto label_of = [&](const char *key) {
        const auto it = profile_labels.find(QLatin1String(key));
        return it == profile_labels.end() ? QStringLiteral("-") : dash_if_empty(it->second);
    };
    QString line5;
    // The fifth line depends on the category. Respond workflows show their response action; all
    // others show the trigger's source folder.
    if (workflow.category == CATEGORY_RESPOND_EMAIL) {
        // Any action mode other than forward, send or reply, including an empty one, is shown as
        // "-".
        const QString mode = json_member_text(config_section(config, "actions"), "action_mode").trimmed().toLower();
        QString action = QStringLiteral("-");
        if (mode == QLatin1String("forward")) action = text("respond.action_forward", "Forward mail");
        else if (mode == QLatin1String("send")) action = text("respond.action_send", "Send mail");
        else if (mode == QLatin1String("reply")) action = text("respond.action_reply", "Reply to sender");
        line5 = labelled(text("respond.response_action", "Response action"), action);
    } else {
        line5 = labelled(text("workflow.source_folder", "Source folder"),
                         dash_if_empty(json_member_text(config_section(config, "trigger"), "folder_path")));
    }
    // A run stopped before its work was done leaves the stored last run time as it was, so
    // that its schedule still finds it due; the panel names it all the same, as the history does.
    QString last_run = workflow.last_run_at;
    // Timestamps are compared as strings, so the newer one wins only if both use the same sortable
    // format.
    if (newest_run && newest_run->finished_at > last_run) last_run = newest_run->finished_at;
    QString last_summary = QStringLiteral("-");
    // Priority: a summary supplied by the caller, then one translated from the newest run, then
    // "-".
    if (last_run_summary)
        last_summary = *last_run_summary;
    else if (newest_run)
        last_summary =
            translate_workflow_run_summary(*newest_run, workflow_run_stats(*newest_run), translate, format_translation);
    QStringList lines;
    // The next run time comes from the live automation service when one is given. Otherwise it is
    // computed from the workflow alone.
    lines << labelled(text("history.type", "Type"), category_text)
          << labelled(text("workflow.smtp_account", "SMTP account"), label_of("smtp"))
          << labelled(text("workflow.imap_account", "IMAP account"), label_of("imap"))
          << labelled(text("workflow.template_language_mode", "Template language mode"),
                      template_language_mode_label(language_mode, translate))
          << line5
          << labelled(text("report.to", "To"),
                      dash_if_empty(json_member_text(config_section(config, "recipients"), "to")))
          << labelled(text("workflow.last_run", "Last run"), dash_if_empty(last_run))
          << labelled(text("workflow.next_run", "Next run"), automation ? workflow_next_run_text(workflow, *automation) : workflow_next_run_text(workflow))
          << QString()
          << text("workflow.metrics", "Metrics")
          << labelled(text("dashboard.metric_runs_total", "Runs total"), QString::number(totals.runs))
          << labelled(text("dashboard.metric_mails_sent_total", "Mails sent total"), QString::number(totals.sent))
          << labelled(text("workflow.skipped_total", "Skipped total"), QString::number(totals.skipped))
          << labelled(text("workflow.already_processed_total", "Already processed total"),
                      QString::number(totals.already_processed))
          << labelled(text("workflow.deferred_total", "Deferred total"), QString::number(totals.deferred))
          << labelled(text("workflow.success_runs", "Success runs"), QString::number(totals.success_runs))
          << labelled(text("workflow.warning_runs", "Warning runs"), QString::number(totals.warning_runs))
          << labelled(text("workflow.error_runs", "Error runs"), QString::number(totals.error_runs))
          << labelled(text("workflow.last_run_summary", "Last run summary"), last_summary);
    view.body = lines.join(QLatin1Char('\n'));
    return view;
}

QString workflow_next_run_text(const Workflow &workflow, const std::optional<QDateTime> &now_given,
                               const Storage *storage) {
    // As the automation would count it at its start: it has finished no run of it yet.
    const QDateTime now = now_given ? QDateTime(now_given->date(), now_given->time(), Qt::LocalTime)
                                    : QDateTime::currentDateTime();
    const auto next = automation_next_run_at(workflow, now, std::nullopt, storage);
    // "-" is shown when the workflow has no upcoming run.
    return next ? timestamp_string(*next) : QStringLiteral("-");
}

QString workflow_next_run_text(const Workflow &workflow, const AutomationService &automation) {
    // Asks the running service, which knows its own state, instead of recomputing the time here.
    const auto next = automation.next_run_at(workflow);
    return next ? timestamp_string(*next) : QStringLiteral("-");
}

// --- Templates ---------------------------------------------------------------------------

QString template_set_key(const MailTemplate &mail_template) { return mail_template.name.trimmed().toLower(); }

std::vector<std::pair<QString, std::vector<MailTemplate>>>
grouped_template_variants(const std::vector<MailTemplate> &templates) {
    // Groups keep the order in which each set first appears. index maps a set key to its position
    // in groups. For example, "Welcome", "Invoice", "welcome " give two groups: "welcome" with two
    // variants, then "invoice".
    std::vector<std::pair<QString, std::vector<MailTemplate>>> groups;
    std::map<QString, size_t> index;
    for (const MailTemplate &variant : templates) {
        const QString key = template_set_key(variant);
        // try_emplace inserts only for a new key, recording groups.size(), which is the slot the
        // new group is about to take.
        auto [it, inserted] = index.try_emplace(key, groups.size());
        if (inserted) groups.push_back({key, {}});
        groups[it->second].second.push_back(variant);
    }
    return groups;
}

std::vector<MailTemplate> ordered_template_variants(const std::vector<MailTemplate> &variants) {
    std::vector<MailTemplate> ordered = variants;
    // The stable sort puts default-language variants first, then orders by lower-cased code. Equal
    // codes keep their input order. For example, fr, de (default), en becomes de, en, fr.
    std::stable_sort(ordered.begin(), ordered.end(), [](const MailTemplate &a, const MailTemplate &b) {
        if (a.is_default_language != b.is_default_language) return a.is_default_language;
        return a.lang_code.toLower() < b.lang_code.toLower();
    });
    return ordered;
}

// Decides whether HTML would show any text. It removes style and script blocks with their
// contents, turns tags into whitespace, decodes a few entities, and checks what remains. For
// example, "<p>&nbsp;</p>" gives false. The regexes are static, so they are compiled once.
bool html_has_visible_text(const QString &html) {
    static const auto opts = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;
    // The lazy match together with DotMatchesEverything removes multi-line blocks and stops at the
    // first closing tag. It must run before tag_re, or the CSS and script text would remain and
    // count as visible.
    static const QRegularExpression style_re(QStringLiteral("<style\\b[^>]*>.*?</style\\s*>"), opts);
    static const QRegularExpression script_re(QStringLiteral("<script\\b[^>]*>.*?</script\\s*>"), opts);
    static const QRegularExpression br_re(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression block_re(
        QStringLiteral("</?(?:div|p|span|table|tbody|thead|tfoot|tr|td|th|ul|ol|li|section|article|header|footer)"
                       "\\b[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag_re(QStringLiteral("<[^>]+>"));
    QString text = html.trimmed();
    if (text.isEmpty()) return false;
    text.replace(style_re, QStringLiteral(" "));
    text.replace(script_re, QStringLiteral(" "));
    text.replace(br_re, QStringLiteral("\n"));
    text.replace(block_re, QStringLiteral(" "));
    text.replace(tag_re, QStringLiteral(" "));
    // Only these entities are decoded. Any other entity, such as a numeric one, stays as text and
    // counts as visible.
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&#160;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    return !text.trimmed().isEmpty();
}

// A variant has content when any one of its five parts is non-empty. Subject and plain text are
// only trimmed, while the HTML parts go through html_has_visible_text.
bool template_variant_has_content(const MailTemplate &t) {
    return !t.subject_template.trimmed().isEmpty() || html_has_visible_text(t.heading_html) ||
           html_has_visible_text(t.body_html) || html_has_visible_text(t.signature_html) ||
           !t.plain_text_template.trimmed().isEmpty();
}

std::vector<MailTemplate> nonempty_template_variants(const std::vector<MailTemplate> &variants) {
    std::vector<MailTemplate> kept;
    std::copy_if(variants.begin(), variants.end(), std::back_inserter(kept), template_variant_has_content);
    // When every variant is empty, all of them are returned, so a set of empty drafts still
    // appears instead of vanishing.
    return kept.empty() ? variants : kept;
}

namespace {

QString normalized_language(const QString &code) {
    const QString value = code.trimmed().toLower();
    // An empty code is shown as "en".
    return value.isEmpty() ? QStringLiteral("en") : value;
}

}  // namespace

std::vector<BrowserEntry> template_browser_entries(const std::vector<MailTemplate> &templates,
                                                  const TranslateFn &translate) {
    std::vector<BrowserEntry> entries;
    for (const auto &[key, variants] : grouped_template_variants(templates)) {
        (void)key;
        // A group always has at least one variant and nonempty_template_variants never returns an
        // empty list for it, so the skip only guards an empty group.
        const std::vector<MailTemplate> shown = ordered_template_variants(nonempty_template_variants(variants));
        if (shown.empty()) continue;
        // After ordering, the first variant is a default-language one whenever the set has one.
        // Its name and record stand for the whole set.
        const MailTemplate &representative = shown.front();
        // The default language is the first variant flagged as default, or the representative's
        // code when none is flagged.
        QString default_language = normalized_language(representative.lang_code);
        for (const MailTemplate &variant : shown) {
            if (variant.is_default_language) {
                default_language = normalized_language(variant.lang_code);
                break;
            }
        }
        const QString title = representative.name.isEmpty()
                                  ? tr_text(translate, QStringLiteral("template.untitled"),
                                            QStringLiteral("Untitled template"))
                                  : representative.name;
        // The subtitle counts only the variants that are shown, so empty drafts are not counted
        // unless the whole set is empty.
        const QString subtitle = format_with(
            translate, QStringLiteral("template.detail_subtitle"),
            QStringLiteral("{count} {count|language|languages} | default: {language}"),
            {{QStringLiteral("count"), QString::number(shown.size())}, {QStringLiteral("language"), default_language}});
        // The representative variant is the payload the browser hands back when the row is chosen.
        entries.push_back(BrowserEntry{title, subtitle, representative, DEFAULT_ENTRY_COLOR});
    }
    return entries;
}

namespace {

// `key` names the text for the kind of record, whose noun the words agree with in some languages.
QString used_by_text(const char *key, qsizetype count, const TranslateFn &translate) {
    // The fallback text is shared, but the key differs per record type, so each type can have its
    // own wording.
    return format_with(translate, QLatin1String(key),
                       QStringLiteral("Used by {count} {count|workflow|workflows}"),
                       {{QStringLiteral("count"), QString::number(count)}});
}

// Adds a heading, then either one line per dependent workflow name or a single placeholder line.
void append_dependencies(QStringList &lines, const QStringList &dependencies, const TranslateFn &translate) {
    lines << tr_text(translate, QStringLiteral("common.dependencies"), QStringLiteral("Dependencies"));
    if (dependencies.isEmpty())
        lines << tr_text(translate, QStringLiteral("common.no_workflow_dependencies"),
                         QStringLiteral("No workflow dependencies"));
    else
        lines << dependencies;
}

}  // namespace

// The default variant is searched among the non-empty variants. When none is flagged, the template
// passed in is used, so default_variant is never null.
DetailView template_detail_view(const MailTemplate &mail_template, const std::vector<MailTemplate> &variants,
                                const QStringList &dependencies, const TranslateFn &translate) {
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    const std::vector<MailTemplate> shown = nonempty_template_variants(variants);
    // The pointer may point into shown, which lives until the function returns, so it stays valid
    // for the code below.
    const MailTemplate *default_variant = &mail_template;
    for (const MailTemplate &variant : shown) {
        if (variant.is_default_language) {
            default_variant = &variant;
            break;
        }
    }
    const QString default_code = default_variant->lang_code.isEmpty() ? QStringLiteral("en") : default_variant->lang_code;

    DetailView view;
    view.title = mail_template.name.isEmpty() ? text("mail_template.window_title", "Mail Template Wizard")
                                              : mail_template.name;
    // The status names how many workflows use the set, and the tone becomes info once at least one
    // does.
    view.status_text = used_by_text("browser.template_used_by_workflows", dependencies.size(), translate);
    view.status_tone = dependencies.isEmpty() ? QStringLiteral("neutral") : QStringLiteral("info");
    DetailBadge languages_badge;
    languages_badge.text = format_with(translate, QStringLiteral("template.languages_badge"),
                                       QStringLiteral("{count} {count|language|languages}"),
                                       {{QStringLiteral("count"), QString::number(shown.size())}});
    languages_badge.tone = QStringLiteral("info");
    view.badges.push_back(languages_badge);
    DetailBadge default_badge;
    // The translated pattern is filled in with the default code, e.g. "Default: de".
    default_badge.text =
        format_text(text("template.default_badge", "Default: {language}"), {{QStringLiteral("language"), default_code}});
    default_badge.tone = QStringLiteral("neutral");
    view.badges.push_back(default_badge);

    QStringList lines;
    lines << text("template.details_heading", "Template Details")
          << labelled(text("template.template_set", "Template set"), dash_if_empty(mail_template.name))
          << labelled(text("template.default_language", "Default language"), default_code) << QString()
          << text("common.languages", "Languages");
    // Languages are listed in the order given, not re-sorted. Each blank code is shown as "en",
    // and default variants get a suffix.
    for (const MailTemplate &variant : shown) {
        const QString code = variant.lang_code.trimmed();
        QString line = QStringLiteral("- ") + (code.isEmpty() ? QStringLiteral("en") : code);
        if (variant.is_default_language) line += text("template.language_default_suffix", " (default)");
        lines << line;
    }
    lines << QString();
    append_dependencies(lines, dependencies, translate);
    view.body = lines.join(QLatin1Char('\n'));
    return view;
}

// --- Address books -----------------------------------------------------------------------

Json address_book_columns(const AddressBook &address_book) {
    // Unparsable text falls back to an empty array. A value that parses but is not an array, such
    // as an object, is also replaced, so callers can always iterate an array.
    const Json value = parse_json_text(address_book.columns_json, Json::array());
    return value.is_array() ? value : Json::array();
}

Json address_book_entries(const AddressBook &address_book) {
    const Json value = parse_json_text(address_book.entries_json, Json::array());
    return value.is_array() ? value : Json::array();
}

qsizetype address_book_entry_count(const AddressBook &address_book) {
    // A stored entry count is used when present. Only otherwise is entries_json parsed to count
    // its items.
    return address_book.entry_count ? *address_book.entry_count : json_list_size(address_book.entries_json);
}

BrowserEntry address_book_browser_entry(const AddressBook &address_book, const TranslateFn &translate) {
    const QString title = address_book.name.isEmpty()
                              ? tr_text(translate, QStringLiteral("address_book.untitled"),
                                        QStringLiteral("Untitled address book"))
                              : address_book.name;
    QString subtitle = format_with(translate, QStringLiteral("address_book.detail_subtitle"),
                                   QStringLiteral("{fields} {fields|field|fields} | {entries} {entries|entry|entries}"),
                                   {{QStringLiteral("fields"), QString::number(address_book_columns(address_book).size())},
                                    {QStringLiteral("entries"),
                                     QString::number(address_book_entry_count(address_book))}});
    // The subtitle is flattened to one line and cut to 120 characters, so a long translation
    // cannot stretch the row.
    subtitle = subtitle.trimmed().replace(QLatin1Char('\n'), QLatin1Char(' ')).left(120);
    return BrowserEntry{title, subtitle, address_book, DEFAULT_ENTRY_COLOR};
}

DetailView address_book_detail_view(const AddressBook &address_book, const QStringList &dependencies,
                                    const QStringList &bound_templates, const TranslateFn &translate) {
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    QStringList columns;
    // Columns stored as non-strings, such as numbers, are converted to text with py_str instead of
    // being dropped.
    for (const Json &column : address_book_columns(address_book))
        columns << (column.is_string() ? column.get<QString>() : py_str(column));
    DetailView view;
    view.title = address_book.name.isEmpty() ? text("address_book.window_title", "Address Book Wizard")
                                             : address_book.name;
    view.status_text = used_by_text("browser.address_book_used_by_workflows", dependencies.size(), translate);
    view.status_tone = dependencies.isEmpty() ? QStringLiteral("neutral") : QStringLiteral("info");
    QStringList lines;
    lines << text("address_book.details_heading", "Address book details")
          << labelled(text("address_book.header_fields", "Header fields"),
                      dash_if_empty(columns.join(QStringLiteral(", "))))
          << labelled(text("address_book.entries", "Entries"),
                      QString::number(address_book_entry_count(address_book)))
          << QString();
    // Dependencies come first, then bound templates, which gets its own placeholder when the list
    // is empty.
    append_dependencies(lines, dependencies, translate);
    lines << QString() << text("address_book.bound_templates", "Bound mail templates");
    if (bound_templates.isEmpty())
        lines << text("address_book.no_bound_templates", "No mail templates are bound to this address book.");
    else
        lines << bound_templates;
    view.body = lines.join(QLatin1Char('\n'));
    return view;
}

// --- Dependency lookups and the template preview context --------------------------------

std::vector<MailTemplate> template_set_variants(const MailTemplate &mail_template,
                                                const std::vector<MailTemplate> &stored_templates) {
    // Collects every stored variant whose set key matches. When none match, as with an unsaved
    // template, the template itself is returned, so the result always has at least one element.
    const QString key = template_set_key(mail_template);
    std::vector<MailTemplate> variants;
    std::copy_if(stored_templates.begin(), stored_templates.end(), std::back_inserter(variants),
                 [&](const MailTemplate &variant) { return template_set_key(variant) == key; });
    if (variants.empty()) variants.push_back(mail_template);
    return variants;
}

namespace {

QString workflow_display_name(const Workflow &workflow, const TranslateFn &translate) {
    return workflow.name.isEmpty()
               ? tr_text(translate, QStringLiteral("history.untitled_workflow"), QStringLiteral("Untitled workflow"))
               : workflow.name;
}

// Keeps the workflows' order and does not remove duplicates, so two workflows with the same name
// are both listed.
template <typename Predicate>
QStringList matching_workflow_names(const std::vector<Workflow> &workflows, const TranslateFn &translate,
                                    Predicate uses) {
    QStringList names;
    for (const Workflow &workflow : workflows)
        if (uses(workflow)) names << workflow_display_name(workflow, translate);
    return names;
}

}  // namespace

QStringList template_set_dependencies(const std::vector<MailTemplate> &variants,
                                      const std::vector<Workflow> &workflows, const TranslateFn &translate) {
    // Only saved variants have ids. If none are saved, no workflow can reference the set, so the
    // scan is skipped.
    std::set<qint64> ids;
    for (const MailTemplate &variant : variants)
        if (variant.id) ids.insert(*variant.id);
    if (ids.empty()) return {};
    return matching_workflow_names(workflows, translate, [&](const Workflow &workflow) {
        // A workflow depends on the set when its template section's template_id equals any
        // variant's id.
        const auto id = config_id(config_section(workflow.config, "template"), "template_id");
        return id && ids.contains(*id);
    });
}

QStringList address_book_dependencies(qint64 address_book_id, const std::vector<Workflow> &workflows,
                                      const TranslateFn &translate) {
    return matching_workflow_names(workflows, translate, [&](const Workflow &workflow) {
        // The match is on the recipients section's address_book_id.
        const auto id = config_id(config_section(workflow.config, "recipients"), "address_book_id");
        return id && *id == address_book_id;
    });
}

QStringList address_book_bound_templates(qint64 address_book_id, const std::vector<MailTemplate> &templates,
                                         const TranslateFn &translate) {
    QStringList names;
    std::set<QString> sets;
    for (const MailTemplate &variant : templates) {
        // Each set is listed once, under the first matching variant's trimmed name. A variant with
        // no address book id never equals the given id and is skipped.
        if (variant.address_book_id != address_book_id || !sets.insert(template_set_key(variant)).second) continue;
        names << (variant.name.trimmed().isEmpty()
                      ? tr_text(translate, QStringLiteral("template.untitled"), QStringLiteral("Untitled template"))
                      : variant.name.trimmed());
    }
    return names;
}

QStringList profile_dependencies(const MailProfileRecord &profile, const std::vector<Workflow> &workflows,
                                 const TranslateFn &translate) {
    // These ids stay empty when the profile lacks that account.
    OptionalId smtp_id;
    OptionalId imap_id;
    if (profile.smtp_account) smtp_id = profile.smtp_account->id;
    if (profile.imap_account) imap_id = profile.imap_account->id;
    return matching_workflow_names(workflows, translate, [&](const Workflow &workflow) {
        // Checking each id before comparing stops a profile with no IMAP account from matching
        // every workflow that also has none, since two empty optionals compare equal.
        return (smtp_id && workflow.smtp_account_id == smtp_id) || (imap_id && workflow.imap_account_id == imap_id);
    });
}

Json template_preview_context(const std::optional<MailTemplate> &mail_template,
                              const std::vector<AddressBook> &address_books, const std::optional<QDateTime> &now) {
    // Starts from the date and time values. This base is returned unchanged when there is no
    // template, the template has no book or has book id 0, the book is not in the list, or the
    // book has no usable first row.
    Json context = build_datetime_template_context(now);
    if (!mail_template || !mail_template->address_book_id || *mail_template->address_book_id == 0) return context;
    const auto book = std::find_if(address_books.begin(), address_books.end(), [&](const AddressBook &candidate) {
        return candidate.id == mail_template->address_book_id;
    });
    if (book == address_books.end()) return context;
    // Only the first row is requested, because the preview needs one sample recipient.
    const std::vector<AddressBookRow> rows = AddressBookService().preview_address_book(*book, 1);
    if (rows.empty() || !rows.front().is_object() || rows.front().empty()) return context;
    for (auto it = rows.front().begin(); it != rows.front().end(); ++it) {
        const QString column = QString::fromStdString(it.key()).trimmed();
        if (column.isEmpty()) continue;
        // Null values become empty text, strings are used as they are, and other JSON values are
        // converted with py_str.
        const QString value = it->is_null() ? QString() : (it->is_string() ? it->get<QString>() : py_str(*it));
        // The trimmed column name is always written. It can therefore replace a date or time value
        // that uses the same key.
        context[column.toStdString()] = value;
        const QString normalized = AddressBookService::_normalized_field_name(column);
        // The normalized alias is added only when that key is still free, so it never overwrites
        // an existing value. For example, a column " First Name " is stored as "First Name" and,
        // if free, also under its normalized name.
        if (!normalized.isEmpty() && !context.contains(normalized.toStdString()))
            context[normalized.toStdString()] = value;
    }
    return context;
}

}  // namespace envelorix
