/*
 * Turns stored workflows, mail profiles, templates, address books, runs and history events into
 * display text for browser lists and detail panes. Public functions take a record plus optional
 * translate and format callables and return a BrowserEntry, a DetailView or a string. When a
 * callable is absent, the English fallback text is used. JSON configuration and run statistics are
 * read through small helpers that treat missing, null or wrongly typed members as empty, so
 * malformed data shows as dashes or zeros. Run summaries are first matched against known English
 * sentences and otherwise rebuilt from the run's statistics by category.
 */
#include "envelorix/app_presenters.h"

#include "envelorix/constants.h"
#include "envelorix/schedule_helper.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/utils.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace envelorix {

namespace {

// Without a callable the English default is the text; without a format callable the
// default is filled directly.
QString tr_text(const TranslateFn &translate, const QString &key, const QString &fallback) {
    return translate ? translate(key, fallback) : fallback;
}

QString fmt_text(const FormatTranslationFn &format_translation, const QString &key, const QString &fallback,
                 const FormatArgs &values) {
    return format_translation ? format_translation(key, fallback, values) : format_text(fallback, values);
}

// Blank fields shown through this read as a single dash rather than as nothing.
QString dash_if_empty(const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; }

// Builds a detail line as label, colon, space, value; for example "Server" and "smtp:25" give
// "Server: smtp:25".
QString labelled(const QString &label, const QString &value) { return label + QStringLiteral(": ") + value; }

// Text of a JSON member as the history shows it; missing and null are empty.
QString json_member_text(const Json &object, const char *key) {
    // Non-objects, missing keys and null give an empty string. Strings come back as stored, and
    // numbers, booleans, arrays or objects are rendered by py_str.
    if (!object.is_object()) return QString();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return QString();
    if (it->is_string()) return it->get<QString>();
    return py_str(*it);
}

const Json &empty_object() {
    // One shared empty object, so the helpers can return a reference that stays valid for the
    // caller even when no section exists.
    static const Json value = Json::object();
    return value;
}

// A configuration section; one that is absent or not an object counts as empty.
const Json &config_section(const Json &config, const char *name) {
    if (!config.is_object()) return empty_object();
    const auto it = config.find(name);
    // A section stored as an array, string or number is treated like a missing one.
    if (it == config.end() || !it->is_object()) return empty_object();
    return *it;
}

// Whole-number id stored in a configuration; anything else is no id.
std::optional<qint64> config_id(const Json &section, const char *key) {
    // Integers come back as they are. A float counts only when it is finite and whole, so 7.0
    // gives 7, while 7.5, NaN, the string "7" and booleans give no id.
    const auto it = section.find(key);
    if (it == section.end()) return std::nullopt;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (std::isfinite(value) && std::floor(value) == value) return static_cast<qint64>(value);
    }
    return std::nullopt;
}

// Strips leading zeros but keeps the last character, so "007" gives "7" and "000" gives "0". An
// empty string stays empty.
QString digits_without_leading_zeros(const QString &digits) {
    int start = 0;
    while (start < digits.size() - 1 && digits.at(start) == QLatin1Char('0')) ++start;
    return digits.mid(start);
}

}  // namespace

// --- Workflow status ----------------------------------------------------------------------

QString workflow_status_key(const Workflow &workflow, const RunningNames &running_workflow_names) {
    // Precedence is running, then deactivated, then the stored last status. A disabled workflow in
    // the running set still reports running, and an unnamed workflow is never treated as running.
    if (!workflow.name.isEmpty() && running_workflow_names.contains(workflow.name)) return QStringLiteral("running");
    if (!workflow.enabled) return QStringLiteral("deactivated");
    // Only error, success and warning are taken from the stored status, after trimming and
    // lowercasing. Anything else, including blank, falls back to idle.
    const QString last = workflow.last_status.trimmed().toLower();
    if (last == QLatin1String("error") || last == QLatin1String("success") || last == QLatin1String("warning"))
        return last;
    return QStringLiteral("idle");
}

namespace {

// Display attributes for one status key: the English label used as translation fallback, a tone
// name and a color string.
struct StatusLook {
    const char *key;
    const char *label;
    const char *tone;
    const char *color;
};

constexpr StatusLook kStatusLooks[] = {
    {"running", "Running", "info", "#165996"},       {"deactivated", "Deactivated", "neutral", "#444444"},
    {"error", "Error", "error", "#a12622"},           {"success", "Success", "success", "#1f7a1f"},
    {"warning", "Warning", "warning", "#946200"},     {"idle", "Idle", "neutral", "#444444"},
};

// Linear lookup by key. An unknown key returns the row at index 5, which is idle, so idle must
// stay in that position of the table.
const StatusLook &status_look(const QString &key) {
    for (const StatusLook &look : kStatusLooks)
        if (key == QLatin1String(look.key)) return look;
    return kStatusLooks[5];
}

}  // namespace

QString workflow_status_label(const Workflow &workflow, const RunningNames &running_workflow_names,
                              const TranslateFn &translate) {
    const QString key = workflow_status_key(workflow, running_workflow_names);
    // The translation key is "status." plus the status key, for example "status.running", with the
    // table's English label as fallback.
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
    // A profile is default when either its outgoing or its incoming account carries the default
    // flag. A missing account contributes nothing.
    return (profile.smtp_account && profile.smtp_account->is_default) ||
           (profile.imap_account && profile.imap_account->is_default);
}

namespace {

// Active when at least one present account is enabled; a profile with no accounts is inactive.
bool profile_is_active(const MailProfileRecord &profile) {
    return (profile.smtp_account && profile.smtp_account->enabled) ||
           (profile.imap_account && profile.imap_account->enabled);
}

// Filled circle with the active word, or empty circle with the inactive word; used as the activity
// part of browser subtitles.
QString active_mark(bool active, const TranslateFn &translate) {
    return active ? QStringLiteral("● ") + tr_text(translate, QStringLiteral("common.active"), QStringLiteral("Active"))
                  : QStringLiteral("○ ") +
                        tr_text(translate, QStringLiteral("common.inactive"), QStringLiteral("Inactive"));
}

QString yes_no(bool value, const TranslateFn &translate) {
    return value ? tr_text(translate, QStringLiteral("common.yes"), QStringLiteral("Yes"))
                 : tr_text(translate, QStringLiteral("common.no"), QStringLiteral("No"));
}

// A profile with neither account also reports incoming only, because that is the final fallback.
QString profile_mode_text(const MailProfileRecord &profile, const TranslateFn &translate) {
    if (profile.smtp_account && profile.imap_account)
        return tr_text(translate, QStringLiteral("mail_profile.mode_outgoing_incoming"),
                       QStringLiteral("Outgoing + Incoming"));
    if (profile.smtp_account)
        return tr_text(translate, QStringLiteral("mail_profile.mode_outgoing_only"), QStringLiteral("Outgoing only"));
    return tr_text(translate, QStringLiteral("mail_profile.mode_incoming_only"), QStringLiteral("Incoming only"));
}

}  // namespace

BrowserEntry profile_browser_entry(const MailProfileRecord &profile, const TranslateFn &translate) {
    QStringList parts;
    // Subtitle parts are joined by " | ", for example "Outgoing only | ● Active | ★ Default". The
    // default marker is appended only for default profiles.
    parts << profile_mode_text(profile, translate) << active_mark(profile_is_active(profile), translate);
    if (profile_is_default(profile))
        parts << QStringLiteral("★ ") + tr_text(translate, QStringLiteral("common.default"), QStringLiteral("Default"));
    // The entry carries the profile record alongside its title and subtitle and uses the shared
    // default color.
    return BrowserEntry{profile.profile_name, parts.join(QStringLiteral(" | ")), profile, DEFAULT_ENTRY_COLOR};
}

DetailView profile_detail_view(const MailProfileRecord &profile, const TranslateFn &translate) {
    // Computed once because it drives both the status text and its tone.
    const bool active = profile_is_active(profile);
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    // The server and encryption labels are reused by both account sections.
    const QString server_label = text("mail_profile.detail_server", "Server");
    const QString encryption_label = text("mail_profile.detail_encryption", "Encryption");
    QStringList lines;
    // The summary block comes first and ends with an empty string, which becomes a blank line when
    // the lines are joined.
    lines << labelled(text("mail_profile.detail_default_profile", "Default profile"),
                      yes_no(profile_is_default(profile), translate))
          << labelled(text("mail_profile.description", "Description"), dash_if_empty(profile.profile_description))
          << labelled(text("mail_profile.detail_outgoing_configured", "Outgoing mail configured"),
                      yes_no(profile.smtp_account.has_value(), translate))
          << labelled(text("mail_profile.detail_incoming_configured", "Incoming mail configured"),
                      yes_no(profile.imap_account.has_value(), translate))
          << QString();
    // The outgoing section appears only when an SMTP account exists. A blank host shows as a dash,
    // but the port is always printed, for example "-:25".
    if (const auto &smtp = profile.smtp_account) {
        lines << text("mail_profile.detail_outgoing_section", "Outgoing mail (SMTP)")
              << labelled(text("mail_profile.detail_from_name", "From name"), dash_if_empty(smtp->sender_display_name))
              << labelled(text("mail_profile.detail_from_email", "From email"), dash_if_empty(smtp->sender_email))
              << labelled(server_label, dash_if_empty(smtp->host) + QLatin1Char(':') + QString::number(smtp->port))
              << labelled(encryption_label, smtp->encryption_mode) << QString();
    }
    // The incoming section has no trailing blank line, so with an IMAP account the body ends on
    // its encryption line.
    if (const auto &imap = profile.imap_account) {
        lines << text("mail_profile.detail_incoming_section", "Incoming mail (IMAP)")
              << labelled(server_label, dash_if_empty(imap->host) + QLatin1Char(':') + QString::number(imap->port))
              << labelled(encryption_label, imap->encryption_mode);
    }
    DetailView view;
    // Falls back to the translated generic title when the profile has no name.
    view.title = profile.profile_name.isEmpty() ? text("mail_profile.untitled", "Email profile") : profile.profile_name;
    view.body = lines.join(QLatin1Char('\n'));
    view.status_text = labelled(text("common.status", "Status"),
                                active ? text("common.active", "Active") : text("common.inactive", "Inactive"));
    // Tone is success for active profiles and neutral otherwise.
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
    // Category label comes first, then the activity mark from the enabled flag, whether or not the
    // workflow is running.
    parts << translated_category_label(workflow.category, translate) << active_mark(workflow.enabled, translate);
    const QString key = workflow_status_key(workflow, running_workflow_names);
    // A status part is added only for running, error, success and warning. Idle and deactivated
    // add nothing, since the activity mark already covers a disabled workflow.
    if (key != QLatin1String("idle") && key != QLatin1String("deactivated")) {
        // Running gets a play mark and the others a bullet, giving for example "<category> | ●
        // Active | ▶ Running".
        const QString mark = key == QLatin1String("running") ? QStringLiteral("▶") : QStringLiteral("●");
        parts << mark + QLatin1Char(' ') + workflow_status_label(workflow, running_workflow_names, translate);
    }
    // The entry color comes from the status table, so the row color matches the status key.
    return BrowserEntry{title, parts.join(QStringLiteral(" | ")), workflow,
                        workflow_status_color(workflow, running_workflow_names)};
}

DetailView workflow_detail_view(const Workflow &workflow, const std::vector<WorkflowRun> &workflow_runs,
                                const RunningNames &running_workflow_names, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation,
                                const std::map<QString, QString> &profile_labels,
                                std::optional<qint64> total_run_count) {
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    // Totals are summed over the supplied runs only. Per-status run counts compare lowercased but
    // untrimmed status text.
    qint64 sent = 0, skipped = 0, already = 0, deferred = 0;
    int success_runs = 0, error_runs = 0, warning_runs = 0;
    for (const WorkflowRun &run : workflow_runs) {
        // Each run's stats are parsed once per iteration; missing or oddly typed counts add zero
        // through stat_count.
        const Json stats = workflow_run_stats(run);
        sent += stat_count(stats, "sent");
        skipped += stat_count(stats, "skipped");
        already += stat_count(stats, "already_processed");
        deferred += stat_count(stats, "deferred");
        const QString status = run.status.toLower();
        if (status == QLatin1String("success")) ++success_runs;
        else if (status == QLatin1String("error")) ++error_runs;
        else if (status == QLatin1String("warning")) ++warning_runs;
    }
    // The caller's total, when given, replaces the number of supplied runs. The run list can then
    // be a subset while the total covers every run.
    const qint64 runs_total = total_run_count.value_or(static_cast<qint64>(workflow_runs.size()));
    const QString category_text = translated_category_label(workflow.category, translate);

    DetailView view;
    view.title = workflow.name.isEmpty() ? text("workflow.window_title", "Workflow") : workflow.name;
    view.hint = category_text;
    view.status_text =
        labelled(text("common.status", "Status"), workflow_status_label(workflow, running_workflow_names, translate));
    view.status_tone = workflow_status_tone(workflow, running_workflow_names);
    // The error badge depends only on the stored last status, so it still shows while the workflow
    // is running. It carries an action name and the workflow id as text, which is empty when the
    // workflow has no id.
    if (workflow.last_status.trimmed().toLower() == QLatin1String("error")) {
        view.badges.push_back(DetailBadge{
            text("status.error", "Error"), QStringLiteral("error"),
            text("workflow.open_latest_error_history", "Open the latest error history entries for this workflow."),
            QStringLiteral("!"), QStringLiteral("open_workflow_error_history"),
            workflow.id ? QString::number(*workflow.id) : QString()});
    }

    const Json &config = workflow.config;
    const Json &template_section = config_section(config, "template");
    // An absent key means the default mode "address_book_lang". A present but null value shows as
    // an empty string, not a dash.
    const QString language_mode = template_section.contains("language_mode")
                                      ? json_member_text(template_section, "language_mode")
                                      : QStringLiteral("address_book_lang");
    // Looks up the display label for "smtp" or "imap"; a missing or empty label shows a dash.
    auto label_of = [&](const char *key) {
        const auto it = profile_labels.find(QLatin1String(key));
        return it == profile_labels.end() ? QStringLiteral("-") : dash_if_empty(it->second);
    };
    QString line5;
    // The fifth line depends on the category: respond workflows show their configured action, and
    // others show their trigger folder.
    if (workflow.category == CATEGORY_RESPOND_EMAIL) {
        // Unknown or missing action modes leave the dash in place.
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
    QString last_summary = QStringLiteral("-");
    if (!workflow_runs.empty()) {
        // The front run is taken as the newest, so runs are expected newest first. With no runs,
        // the summary is a dash.
        const WorkflowRun &newest = workflow_runs.front();
        last_summary =
            translate_workflow_run_summary(newest, workflow_run_stats(newest), translate, format_translation);
    }
    QStringList lines;
    // Configuration lines come first, then a blank line, the metrics heading and the totals; this
    // order is the order shown.
    lines << labelled(text("history.type", "Type"), category_text)
          << labelled(text("workflow.smtp_account", "SMTP account"), label_of("smtp"))
          << labelled(text("workflow.imap_account", "IMAP account"), label_of("imap"))
          << labelled(text("workflow.template_language_mode", "Template language mode"), language_mode) << line5
          << labelled(text("report.to", "To"),
                      dash_if_empty(json_member_text(config_section(config, "recipients"), "to")))
          << labelled(text("workflow.last_run", "Last run"), dash_if_empty(workflow.last_run_at))
          << labelled(text("workflow.next_run", "Next run"), workflow_next_run_text(workflow)) << QString()
          << text("workflow.metrics", "Metrics")
          << labelled(text("dashboard.metric_runs_total", "Runs total"), QString::number(runs_total))
          << labelled(text("dashboard.metric_mails_sent_total", "Mails sent total"), QString::number(sent))
          << labelled(text("workflow.skipped_total", "Skipped total"), QString::number(skipped))
          << labelled(text("workflow.already_processed_total", "Already processed total"), QString::number(already))
          << labelled(text("workflow.deferred_total", "Deferred total"), QString::number(deferred))
          << labelled(text("workflow.success_runs", "Success runs"), QString::number(success_runs))
          << labelled(text("workflow.warning_runs", "Warning runs"), QString::number(warning_runs))
          << labelled(text("workflow.error_runs", "Error runs"), QString::number(error_runs))
          << labelled(text("workflow.last_run_summary", "Last run summary"), last_summary);
    view.body = lines.join(QLatin1Char('\n'));
    return view;
}

// Returns a dash for manual, blank or unknown trigger modes, and for timed modes when no next time
// can be found.
QString workflow_next_run_text(const Workflow &workflow, const std::optional<QDateTime> &now_given) {
    const Json &trigger = config_section(workflow.config, "trigger");
    const QString mode = json_member_text(trigger, "mode").trimmed().toLower();
    if (mode.isEmpty() || mode == QLatin1String("manual")) return QStringLiteral("-");
    // The interval defaults to 60 seconds. An integer, a finite float (truncated), a numeric
    // string or a boolean replaces it unless the result is zero. So 0, "abc" and false keep 60,
    // while 2.9 gives 2 and true gives 1.
    qint64 interval = 60;
    if (const auto it = trigger.find("interval_seconds"); it != trigger.end()) {
        std::optional<qint64> value;
        if (it->is_number_integer() || it->is_number_unsigned()) value = it->get<qint64>();
        else if (it->is_number_float() && std::isfinite(it->get<double>()))
            value = static_cast<qint64>(it->get<double>());
        else if (it->is_string()) {
            bool ok = false;
            const qint64 parsed = it->get<QString>().trimmed().toLongLong(&ok);
            if (ok) value = parsed;
        } else if (it->is_boolean()) value = it->get<bool>() ? 1 : 0;
        if (value && *value != 0) interval = *value;
    }
    // Negative intervals are raised to one second; for example -30 becomes 1.
    interval = std::max<qint64>(interval, 1);
    // The current time comes from the caller when given, otherwise from naive_now, so a fixed time
    // gives repeatable results.
    const QDateTime now = now_given.value_or(naive_now());
    std::optional<QDateTime> next;
    if (mode == QLatin1String("poll") || mode == QLatin1String("scan")) {
        const auto last = parse_workflow_timestamp(workflow.last_run_at);
        // Poll and scan run the interval after the last run. With no parsable last run, the next
        // run is now.
        next = last ? last->addSecs(interval) : now;
    } else if (mode == QLatin1String("schedule")) {
        const Json &schedule = config_section(workflow.config, "schedule");
        // Catching up missed schedules is on only when the key exists and its value is truthy.
        const bool run_missed = schedule.contains("run_missed_schedule") && json_truthy(schedule["run_missed_schedule"]);
        // Schedule mode leaves the decision to next_scheduled_run_at, with the interval raised to
        // at least 60; an interval of 10 is passed as 60.
        next = next_scheduled_run_at(schedule, workflow.last_run_at, now, run_missed, std::max<qint64>(interval, 60));
    } else {
        return QStringLiteral("-");
    }
    return next ? timestamp_string(*next) : QStringLiteral("-");
}

// --- Templates ---------------------------------------------------------------------------

QString template_set_key(const MailTemplate &mail_template) { return mail_template.name.trimmed().toLower(); }

// Groups templates by trimmed, lowercased name, keeping groups in first-seen order and variants in
// input order. For example "Invoice", "invoice " and "Receipt" give two groups, and the first
// holds two variants.
std::vector<std::pair<QString, std::vector<MailTemplate>>>
grouped_template_variants(const std::vector<MailTemplate> &templates) {
    std::vector<std::pair<QString, std::vector<MailTemplate>>> groups;
    std::map<QString, size_t> index;
    for (const MailTemplate &variant : templates) {
        const QString key = template_set_key(variant);
        // The map holds each key's position in groups. try_emplace inserts only for a new key, and
        // then a fresh group is appended at that position.
        auto [it, inserted] = index.try_emplace(key, groups.size());
        if (inserted) groups.push_back({key, {}});
        groups[it->second].second.push_back(variant);
    }
    return groups;
}

// Sorts a copy: default-language variants come first, then the rest by lowercased language code.
// stable_sort keeps input order among equal entries.
std::vector<MailTemplate> ordered_template_variants(const std::vector<MailTemplate> &variants) {
    std::vector<MailTemplate> ordered = variants;
    std::stable_sort(ordered.begin(), ordered.end(), [](const MailTemplate &a, const MailTemplate &b) {
        if (a.is_default_language != b.is_default_language) return a.is_default_language;
        return a.lang_code.toLower() < b.lang_code.toLower();
    });
    return ordered;
}

bool html_has_visible_text(const QString &html) {
    // The patterns are compiled once and shared by all calls.
    static const auto opts = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;
    static const QRegularExpression style_re(QStringLiteral("<style\\b[^>]*>.*?</style\\s*>"), opts);
    static const QRegularExpression script_re(QStringLiteral("<script\\b[^>]*>.*?</script\\s*>"), opts);
    static const QRegularExpression br_re(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression block_re(
        QStringLiteral("</?(?:div|p|span|table|tbody|thead|tfoot|tr|td|th|ul|ol|li|section|article|header|footer)"
                       "\\b[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag_re(QStringLiteral("<[^>]+>"));
    QString text = html.trimmed();
    // Blank or whitespace-only input has no visible text, and no pattern is run on it.
    if (text.isEmpty()) return false;
    // Style and script blocks are removed with their content before tags are stripped; otherwise
    // CSS or script text would count as visible.
    text.replace(style_re, QStringLiteral(" "));
    text.replace(script_re, QStringLiteral(" "));
    // Line breaks, block tags and then any other tag become whitespace, so text in adjacent
    // elements stays apart, while whitespace alone never counts as visible.
    text.replace(br_re, QStringLiteral("\n"));
    text.replace(block_re, QStringLiteral(" "));
    text.replace(tag_re, QStringLiteral(" "));
    // Only these few entities are decoded. A non-breaking space becomes a plain space, so
    // "<p>&nbsp;</p>" has no visible text.
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&#160;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    return !text.trimmed().isEmpty();
}

// A variant has content when its subject or plain text is non-blank, or when its heading, body or
// signature HTML has visible text.
bool template_variant_has_content(const MailTemplate &t) {
    return !t.subject_template.trimmed().isEmpty() || html_has_visible_text(t.heading_html) ||
           html_has_visible_text(t.body_html) || html_has_visible_text(t.signature_html) ||
           !t.plain_text_template.trimmed().isEmpty();
}

std::vector<MailTemplate> nonempty_template_variants(const std::vector<MailTemplate> &variants) {
    std::vector<MailTemplate> kept;
    std::copy_if(variants.begin(), variants.end(), std::back_inserter(kept), template_variant_has_content);
    // If no variant has content, the input is returned unchanged, so a set made only of blank
    // variants is still listed instead of vanishing.
    return kept.empty() ? variants : kept;
}

namespace {

// Trimmed, lowercased code, with blank meaning "en".
QString normalized_language(const QString &code) {
    const QString value = code.trimmed().toLower();
    return value.isEmpty() ? QStringLiteral("en") : value;
}

}  // namespace

std::vector<BrowserEntry> template_browser_entries(const std::vector<MailTemplate> &templates,
                                                  const TranslateFn &translate) {
    std::vector<BrowserEntry> entries;
    for (const auto &[key, variants] : grouped_template_variants(templates)) {
        (void)key;
        // Blank variants are dropped and the rest ordered, so the front is a default-language
        // variant whenever one has content.
        const std::vector<MailTemplate> shown = ordered_template_variants(nonempty_template_variants(variants));
        // Skips a group only when nothing is left to show.
        if (shown.empty()) continue;
        const MailTemplate &representative = shown.front();
        // The default language is the first default variant's code, else the representative's;
        // because of the ordering, these agree when a default exists.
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
        // The count is the number of shown variants; for example three variants with an "en"
        // default read "3 language(s) | default: en".
        const QString subtitle = format_text(
            tr_text(translate, QStringLiteral("template.detail_subtitle"),
                    QStringLiteral("{count} language(s) | default: {language}")),
            {{QStringLiteral("count"), QString::number(shown.size())}, {QStringLiteral("language"), default_language}});
        // The representative variant is the record carried by the entry.
        entries.push_back(BrowserEntry{title, subtitle, representative, DEFAULT_ENTRY_COLOR});
    }
    return entries;
}

namespace {

// Status line for templates and address books, for example "Used by 2 workflow(s)".
QString used_by_text(qsizetype count, const TranslateFn &translate) {
    return format_text(tr_text(translate, QStringLiteral("browser.used_by_workflows"),
                               QStringLiteral("Used by {count} workflow(s)")),
                       {{QStringLiteral("count"), QString::number(count)}});
}

// Appends a heading, then either each dependency line or a single no-dependencies line.
void append_dependencies(QStringList &lines, const QStringList &dependencies, const TranslateFn &translate) {
    lines << tr_text(translate, QStringLiteral("common.dependencies"), QStringLiteral("Dependencies"));
    if (dependencies.isEmpty())
        lines << tr_text(translate, QStringLiteral("common.no_workflow_dependencies"),
                         QStringLiteral("No workflow dependencies"));
    else
        lines << dependencies;
}

}  // namespace

DetailView template_detail_view(const MailTemplate &mail_template, const std::vector<MailTemplate> &variants,
                                const QStringList &dependencies, const TranslateFn &translate) {
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    // The shown variants are the non-blank ones, or all of them when none has content.
    const std::vector<MailTemplate> shown = nonempty_template_variants(variants);
    // Starts with the selected template and switches to the first default-language variant among
    // those shown. The pointer may point into shown, which lives until the function returns.
    const MailTemplate *default_variant = &mail_template;
    for (const MailTemplate &variant : shown) {
        if (variant.is_default_language) {
            default_variant = &variant;
            break;
        }
    }
    // An empty code is shown as "en".
    const QString default_code = default_variant->lang_code.isEmpty() ? QStringLiteral("en") : default_variant->lang_code;

    DetailView view;
    view.title = mail_template.name.isEmpty() ? text("mail_template.window_title", "Mail Template Wizard")
                                              : mail_template.name;
    view.status_text = used_by_text(dependencies.size(), translate);
    // Tone is info when any workflow depends on the template and neutral otherwise.
    view.status_tone = dependencies.isEmpty() ? QStringLiteral("neutral") : QStringLiteral("info");
    // Two badges: the number of shown languages, and the default language code.
    view.badges.push_back(DetailBadge{
        format_text(text("template.languages_badge", "{count} language(s)"),
                    {{QStringLiteral("count"), QString::number(shown.size())}}),
        QStringLiteral("info")});
    view.badges.push_back(DetailBadge{
        format_text(text("template.default_badge", "Default: {language}"), {{QStringLiteral("language"), default_code}}),
        QStringLiteral("neutral")});

    QStringList lines;
    lines << text("template.details_heading", "Template Details")
          << labelled(text("template.template_set", "Template set"), dash_if_empty(mail_template.name))
          << labelled(text("template.default_language", "Default language"), default_code) << QString()
          << text("common.languages", "Languages");
    // One line per shown variant in input order, for example "- en (default)". The suffix text
    // carries its own leading space.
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
    // Stored column JSON is parsed with an empty-array fallback, and any result that is not an
    // array also becomes empty, so the field count is zero.
    const Json value = parse_json_text(address_book.columns_json, Json::array());
    return value.is_array() ? value : Json::array();
}

Json address_book_entries(const AddressBook &address_book) {
    const Json value = parse_json_text(address_book.entries_json, Json::array());
    return value.is_array() ? value : Json::array();
}

BrowserEntry address_book_browser_entry(const AddressBook &address_book, const TranslateFn &translate) {
    const QString title = address_book.name.isEmpty()
                              ? tr_text(translate, QStringLiteral("address_book.untitled"),
                                        QStringLiteral("Untitled address book"))
                              : address_book.name;
    // The counts are the sizes of the column and entry arrays.
    QString subtitle = format_text(tr_text(translate, QStringLiteral("address_book.detail_subtitle"),
                                           QStringLiteral("{fields} fields | {entries} entries")),
                                   {{QStringLiteral("fields"), QString::number(address_book_columns(address_book).size())},
                                    {QStringLiteral("entries"),
                                     QString::number(address_book_entries(address_book).size())}});
    // The subtitle is trimmed, newlines become spaces, and the text is cut to at most 120
    // characters, keeping long translations on one row.
    subtitle = subtitle.trimmed().replace(QLatin1Char('\n'), QLatin1Char(' ')).left(120);
    return BrowserEntry{title, subtitle, address_book, DEFAULT_ENTRY_COLOR};
}

DetailView address_book_detail_view(const AddressBook &address_book, const QStringList &dependencies,
                                    const TranslateFn &translate) {
    auto text = [&](const char *key, const char *fallback) {
        return tr_text(translate, QLatin1String(key), QLatin1String(fallback));
    };
    QStringList columns;
    // Columns that are not strings are rendered by py_str. An empty column list shows as a dash.
    for (const Json &column : address_book_columns(address_book))
        columns << (column.is_string() ? column.get<QString>() : py_str(column));
    DetailView view;
    view.title = address_book.name.isEmpty() ? text("address_book.window_title", "Address Book Wizard")
                                             : address_book.name;
    view.status_text = used_by_text(dependencies.size(), translate);
    view.status_tone = dependencies.isEmpty() ? QStringLiteral("neutral") : QStringLiteral("info");
    QStringList lines;
    lines << text("address_book.details_heading", "Address book details")
          << labelled(text("address_book.header_fields", "Header fields"),
                      dash_if_empty(columns.join(QStringLiteral(", "))))
          << labelled(text("address_book.entries", "Entries"),
                      QString::number(address_book_entries(address_book).size()))
          << QString();
    append_dependencies(lines, dependencies, translate);
    view.body = lines.join(QLatin1Char('\n'));
    return view;
}

// --- Dependency lookups and the template preview context --------------------------------

std::vector<MailTemplate> template_set_variants(const MailTemplate &mail_template,
                                                const std::vector<MailTemplate> &stored_templates) {
    // Collects stored templates that share the set key. If none match, the given template forms
    // the set on its own.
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

// Collects display names, in workflow order, of each workflow the predicate accepts.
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
    // Collects the ids of the set's variants; variants without an id are skipped. A set with no
    // ids has no dependencies, and workflows are not scanned.
    std::set<qint64> ids;
    for (const MailTemplate &variant : variants)
        if (variant.id) ids.insert(*variant.id);
    if (ids.empty()) return {};
    return matching_workflow_names(workflows, translate, [&](const Workflow &workflow) {
        // A workflow depends on the set when its template section's template_id is a whole number
        // equal to one of those ids.
        const auto id = config_id(config_section(workflow.config, "template"), "template_id");
        return id && ids.contains(*id);
    });
}

QStringList address_book_dependencies(qint64 address_book_id, const std::vector<Workflow> &workflows,
                                      const TranslateFn &translate) {
    return matching_workflow_names(workflows, translate, [&](const Workflow &workflow) {
        // Matches on recipients.address_book_id as read by config_id, so a stored 3.0 matches id
        // 3.
        const auto id = config_id(config_section(workflow.config, "recipients"), "address_book_id");
        return id && *id == address_book_id;
    });
}

QStringList profile_dependencies(const MailProfileRecord &profile, const std::vector<Workflow> &workflows,
                                 const TranslateFn &translate) {
    // Each account id takes part only when that account exists; a workflow matches through either
    // account.
    OptionalId smtp_id;
    OptionalId imap_id;
    if (profile.smtp_account) smtp_id = profile.smtp_account->id;
    if (profile.imap_account) imap_id = profile.imap_account->id;
    return matching_workflow_names(workflows, translate, [&](const Workflow &workflow) {
        // The ids compare as optionals and each side must first be set, so a profile account
        // without an id never matches.
        return (smtp_id && workflow.smtp_account_id == smtp_id) || (imap_id && workflow.imap_account_id == imap_id);
    });
}

Json template_preview_context(const std::optional<MailTemplate> &mail_template,
                              const std::vector<AddressBook> &address_books, const std::optional<QDateTime> &now) {
    // Starts from the date and time placeholders, and each early return yields only these.
    Json context = build_datetime_template_context(now);
    // No template, no address book id, or an id of 0 means no row data is added.
    if (!mail_template || !mail_template->address_book_id || *mail_template->address_book_id == 0) return context;
    const auto book = std::find_if(address_books.begin(), address_books.end(), [&](const AddressBook &candidate) {
        return candidate.id == mail_template->address_book_id;
    });
    if (book == address_books.end()) return context;
    // Only the first preview row is used; an empty row list, a non-object row or an empty object
    // adds nothing.
    const std::vector<AddressBookRow> rows = AddressBookService().preview_address_book(*book, 1);
    if (rows.empty() || !rows.front().is_object() || rows.front().empty()) return context;
    for (auto it = rows.front().begin(); it != rows.front().end(); ++it) {
        // Column names are trimmed, and blank names are skipped.
        const QString column = QString::fromStdString(it.key()).trimmed();
        if (column.isEmpty()) continue;
        // Null becomes an empty string and non-strings go through py_str, so each placeholder
        // value is text.
        const QString value = it->is_null() ? QString() : (it->is_string() ? it->get<QString>() : py_str(*it));
        // The column name is always set, and it replaces a date or time entry of the same name.
        context[column.toStdString()] = value;
        const QString normalized = AddressBookService::_normalized_field_name(column);
        // The normalized name is added only when no entry has it yet, so it never overwrites a
        // real column or a date or time placeholder.
        if (!normalized.isEmpty() && !context.contains(normalized.toStdString()))
            context[normalized.toStdString()] = value;
    }
    return context;
}

// --- Stored run and event texts ------------------------------------------------------------

Json workflow_run_stats(const WorkflowRun &run) {
    // Blank stats text is not parsed. Anything parsed that is not an object also gives an empty
    // object.
    if (run.stats_json.trimmed().isEmpty()) return Json::object();
    const Json value = parse_json_text(run.stats_json, Json::object());
    return value.is_object() ? value : Json::object();
}

// Reads counts leniently. Missing keys and other types give 0, integers come as stored, and finite
// floats are truncated (3.9 gives 3). Booleans give 1 or 0, and strings go through toLongLong,
// where " 12 " gives 12 and "abc" gives 0.
qint64 stat_count(const Json &stats, const char *key) {
    if (!stats.is_object()) return 0;
    const auto it = stats.find(key);
    if (it == stats.end()) return 0;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_unsigned()) return static_cast<qint64>(it->get<quint64>());
    if (it->is_number_float()) {
        const double value = it->get<double>();
        return std::isfinite(value) ? static_cast<qint64>(value) : 0;
    }
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) return it->get<QString>().trimmed().toLongLong();
    return 0;
}

namespace {

// Only a JSON true counts; 1 or "true" do not.
bool stat_flag(const Json &stats, const char *key) {
    const auto it = stats.find(key);
    return it != stats.end() && it->is_boolean() && it->get<bool>();
}

QString stat_text(const Json &stats, const char *key) { return json_member_text(stats, key).trimmed(); }

QString count_text(qint64 value) { return QString::number(value); }

}  // namespace

// Untranslated label for a stored category, or the category text itself when it is unknown.
QString category_label(const QString &category) {
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == category) return label;
    return category;
}

// Exact match against stored category values, keyed "workflow.category_" plus the value. Unknown
// categories fall back to the untranslated lookup.
QString translated_category_label(const QString &category, const TranslateFn &translate) {
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == category) return tr_text(translate, QStringLiteral("workflow.category_") + value, label);
    return category_label(category);
}

// Case-insensitive form that returns a dash for an empty unknown category. A non-blank unknown
// value comes back as given.
QString translated_category_label_or_dash(const QString &category, const TranslateFn &translate) {
    const QString key = category.trimmed().toLower();
    for (const auto &[value, label] : WORKFLOW_CATEGORIES)
        if (value == key) return tr_text(translate, QStringLiteral("workflow.category_") + value, label);
    return dash_if_empty(category);
}

namespace {

// One translatable value: the lowercase stored text it matches, the translation key and the
// English fallback.
struct LabelRow {
    const char *value;
    const char *key;
    const char *english;
};

// Matches trimmed, lowercased input against each row. Unknown input comes back as given, or a dash
// when empty; for example " Sent " gives the sent label and "bounced" stays "bounced".
QString table_label(const LabelRow *rows, size_t count, const QString &value, const TranslateFn &translate) {
    const QString probe = value.trimmed().toLower();
    for (size_t i = 0; i < count; ++i)
        if (probe == QLatin1String(rows[i].value))
            return tr_text(translate, QLatin1String(rows[i].key), QLatin1String(rows[i].english));
    return dash_if_empty(value);
}

constexpr LabelRow kStatusLabels[] = {
    {"active", "history.status_active", "Active"},       {"resolved", "history.status_resolved", "Resolved"},
    {"success", "status.success", "Success"},            {"warning", "status.warning", "Warning"},
    {"error", "status.error", "Error"},                  {"idle", "status.idle", "Idle"},
    {"running", "status.running", "Running"},            {"deactivated", "status.deactivated", "Deactivated"},
    {"info", "status.info", "Info"},
};

constexpr LabelRow kEventTypeLabels[] = {
    {"email_send", "history.type_email_send", "Email send"},
    {"workflow_summary_report", "history.type_workflow_summary_report", "Workflow summary report"},
    {"workflow_error_report", "history.type_workflow_error_report", "Workflow error report"},
    {"workflow_file_error", "history.type_workflow_file_error", "Workflow file error"},
};

constexpr LabelRow kDeliveryStatusLabels[] = {
    {"sent", "history.delivery_status_sent", "sent"},       {"replied", "history.delivery_status_replied", "replied"},
    {"saved", "history.delivery_status_saved", "saved"},    {"moved", "history.delivery_status_moved", "moved"},
    {"skipped", "history.delivery_status_skipped", "skipped"}, {"failed", "history.delivery_status_failed", "failed"},
};

}  // namespace

QString translated_status_label(const QString &status, const TranslateFn &translate) {
    return table_label(kStatusLabels, std::size(kStatusLabels), status, translate);
}

QString translated_event_type_label(const QString &event_type, const TranslateFn &translate) {
    return table_label(kEventTypeLabels, std::size(kEventTypeLabels), event_type, translate);
}

QString translate_delivery_status(const QString &status, const TranslateFn &translate) {
    return table_label(kDeliveryStatusLabels, std::size(kDeliveryStatusLabels), status, translate);
}

QString translate_delivery_detail(const QString &detail, const TranslateFn &translate,
                                  const FormatTranslationFn &format_translation) {
    // Comparison is case-insensitive on the trimmed note. Unmatched notes come back trimmed, or a
    // dash when empty.
    const QString note = detail.trimmed();
    const QString probe = note.toLower();
    static const LabelRow plain[] = {
        {"email sent successfully.", "send_folder.email_sent_successfully", "Email sent successfully."},
        {"reply sent successfully.", "respond.reply_sent_successfully", "Reply sent successfully."},
        {"scheduled email sent successfully.", "schedule_workflow.sent_successfully",
         "Scheduled email sent successfully."},
        {"no recipient email resolved.", "schedule_workflow.no_recipient_email_resolved",
         "No recipient email resolved."},
    };
    for (const LabelRow &row : plain)
        if (probe == QLatin1String(row.value)) return tr_text(translate, QLatin1String(row.key), QLatin1String(row.english));
    // For action completions, the action word is translated and placed into one shared sentence
    // pattern.
    static const LabelRow actions[] = {
        {"forward completed successfully.", "respond.action_forward", "Forward"},
        {"send completed successfully.", "respond.action_send", "Send"},
        {"reply completed successfully.", "respond.action_reply", "Reply"},
    };
    for (const LabelRow &row : actions) {
        if (probe == QLatin1String(row.value)) {
            const QString action = tr_text(translate, QLatin1String(row.key), QLatin1String(row.english));
            return fmt_text(format_translation, QStringLiteral("respond.action_completed"),
                            QStringLiteral("{action} completed successfully."), {{QStringLiteral("action"), action}});
        }
    }
    return dash_if_empty(note);
}

QString translate_event_message(const QString &event_type, const QString &message, const QString &workflow_name,
                                const TranslateFn &, const FormatTranslationFn &format_translation) {
    // Only email_send messages are rebuilt; other messages come back trimmed, or a dash.
    if (event_type.trimmed().toLower() == QLatin1String("email_send")) {
        static const QString prefix = QStringLiteral("Sent email for workflow ");
        QString name = workflow_name.trimmed();
        // The workflow name comes from the argument, else from the text after the English prefix;
        // for example "Sent email for workflow Invoices" yields "Invoices". With neither, the name
        // is a dash.
        if (name.isEmpty() && message.startsWith(prefix)) name = message.mid(prefix.size()).trimmed();
        return fmt_text(format_translation, QStringLiteral("history.event_email_send"),
                        QStringLiteral("Sent email for workflow {workflow_name}"),
                        {{QStringLiteral("workflow_name"), dash_if_empty(name)}});
    }
    return dash_if_empty(message.trimmed());
}

QString translate_event_details(const QString &, const QString &details, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation) {
    const QString text = details.trimmed();
    // Blank details give a dash; the rest is handled as an incident report note, whatever the
    // event type.
    if (text.isEmpty()) return QStringLiteral("-");
    return translate_incident_report_detail(text, translate, format_translation);
}

QString translate_incident_report_detail(const QString &note, const TranslateFn &translate,
                                         const FormatTranslationFn &format_translation) {
    const QString text = note.trimmed();
    if (text.isEmpty()) return QStringLiteral("-");
    // Shape of an optional leading timestamp: a four-digit year, month and day, then hours,
    // minutes and seconds.
    static const QRegularExpression stamp(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));
    static const QString separator = QStringLiteral(" | ");
    QString prefix;
    QString rest = text;
    // A leading timestamp and " | " are kept untranslated as a prefix, and only the text after
    // them is translated. If the part before the first separator is not a timestamp, the whole
    // note is treated as text.
    if (const qsizetype at = text.indexOf(separator); at >= 0) {
        const QString before = text.left(at).trimmed();
        if (stamp.match(before).hasMatch()) {
            prefix = before + separator;
            rest = text.mid(at + separator.size()).trimmed();
        }
    }
    static const QString sent_prefix = QStringLiteral("Sent workflow error report to ");
    QString result = rest;
    if (rest == QLatin1String("No usable SMTP account is configured for workflow error reports.")) {
        result = tr_text(translate, QStringLiteral("report.error_report_smtp_missing"), rest);
    } else if (rest == QLatin1String("Workflow error reports are disabled for this workflow.")) {
        result = tr_text(translate, QStringLiteral("report.workflow_error_reports_disabled"), rest);
    } else if (rest.startsWith(sent_prefix) && rest.endsWith(QLatin1Char('.')) &&
               rest.size() > sent_prefix.size()) {
        const QString recipient = rest.mid(sent_prefix.size(), rest.size() - sent_prefix.size() - 1).trimmed();
        result = fmt_text(format_translation, QStringLiteral("report.workflow_error_sent"),
                          QStringLiteral("Sent workflow error report to {recipient}."),
                          {{QStringLiteral("recipient"), recipient}});
    }
    // Unmatched text passes through unchanged, after any kept timestamp prefix.
    return prefix + result;
}

namespace {

struct SummaryRow {
    const char *pattern;  // anchored regular expression
    const char *key;
    const char *english;
    std::vector<const char *> names;  // placeholder of each captured group
};

// Built once, on first use. Each pattern is an English sentence with the counts as digit groups,
// and names[i] is the placeholder for capture group i+1.
const std::vector<SummaryRow> &summary_rows() {
    static const std::vector<SummaryRow> rows = {
        {"Sent ([0-9]+) scheduled emails, ([0-9]+) failed", "schedule_workflow.summary_sent_failed",
         "Sent {sent} scheduled emails, {failed} failed", {"sent", "failed"}},
        {"Sent ([0-9]+) scheduled emails", "schedule_workflow.summary_sent", "Sent {sent} scheduled emails", {"sent"}},
        {"Scheduled run skipped all recipients", "schedule_workflow.summary_skipped_all",
         "Scheduled run skipped all recipients", {}},
        {"Scheduled run found no recipients to send", "schedule_workflow.summary_found_none",
         "Scheduled run found no recipients to send", {}},
        {"Matched ([0-9]+) emails", "respond.summary_matched", "Matched {matched} emails", {"matched"}},
        {"Checked mailbox, matching mail was already handled", "respond.summary_already_handled",
         "Checked mailbox, matching mail was already handled", {}},
        {"Checked mailbox, no response sent", "respond.summary_no_response_sent", "Checked mailbox, no response sent",
         {}},
        {"Sent ([0-9]+) emails, ([0-9]+) file errors", "send_folder.summary_sent_with_errors",
         "Sent {sent} emails, {errors} file errors", {"sent", "errors"}},
        {"Sent ([0-9]+) emails", "send_folder.summary_sent", "Sent {sent} emails", {"sent"}},
        {"Checked, nothing new to send", "send_folder.summary_nothing_new", "Checked, nothing new to send", {}},
        {"Checked, waiting for files to finish copying", "send_folder.summary_waiting_for_stability",
         "Checked, waiting for files to finish copying", {}},
        {"Checked, no email was sent", "send_folder.summary_no_email_sent", "Checked, no email was sent", {}},
        {"Checked, no matching files found", "send_folder.summary_no_matching_files",
         "Checked, no matching files found", {}},
        {"Mailbox archive finished", "backup_workflow.summary_archive_finished", "Mailbox archive finished", {}},
        {"Checked mailbox archive sources, nothing moved", "backup_workflow.summary_nothing_moved",
         "Checked mailbox archive sources, nothing moved", {}},
        {"Mailbox backup finished", "backup_workflow.summary_backup_finished", "Mailbox backup finished", {}},
        {"Checked mailbox backup sources, nothing copied", "backup_workflow.summary_nothing_copied",
         "Checked mailbox backup sources, nothing copied", {}},
    };
    return rows;
}

// The English suffix is both the marker stripped from stored summaries and the fallback for the
// translated suffix.
const QString &limit_ending() {
    static const QString ending = QStringLiteral(" (run limit reached)");
    return ending;
}

QString limit_suffix(const TranslateFn &translate) {
    return tr_text(translate, QStringLiteral("common.limit_reached_suffix"), limit_ending());
}

QString summary_text(const FormatTranslationFn &format_translation, const char *key, const char *english,
                     const FormatArgs &values = {}) {
    return fmt_text(format_translation, QLatin1String(key), QLatin1String(english), values);
}

}  // namespace

// Recognizes summaries stored as canonical English and translates them. Returns nothing for blank
// or unrecognized text, so the caller can rebuild the summary from stats.
std::optional<QString> _translate_canonical_workflow_run_summary(const QString &summary, const QString &,
                                                                 const TranslateFn &translate,
                                                                 const FormatTranslationFn &format_translation) {
    QString text = summary.trimmed();
    if (text.isEmpty()) return std::nullopt;
    bool limited = false;
    // A trailing run-limit marker is removed, with the whitespace before it, and added back in
    // translated form after matching.
    if (text.endsWith(limit_ending())) {
        text.chop(limit_ending().size());
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        limited = true;
    }
    for (const SummaryRow &row : summary_rows()) {
        // Each pattern is anchored, so the whole remaining text must match. Rows are tried in
        // order, the first match wins, and the patterns are compiled on each call.
        const QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1String(row.pattern)));
        const QRegularExpressionMatch match = re.match(text);
        if (!match.hasMatch()) continue;
        FormatArgs values;
        for (size_t i = 0; i < row.names.size(); ++i)
            values[QLatin1String(row.names[i])] = digits_without_leading_zeros(match.captured(int(i) + 1));
        // Rows without placeholders use the plain translator, and rows with captures use the
        // format translator.
        QString result = values.empty() ? tr_text(translate, QLatin1String(row.key), QLatin1String(row.english))
                                        : fmt_text(format_translation, QLatin1String(row.key),
                                                   QLatin1String(row.english), values);
        if (limited) result += limit_suffix(translate);
        return result;
    }
    return std::nullopt;
}

// A recognized stored English summary is translated; otherwise a short summary is rebuilt from the
// stats for known categories. For other categories, the stored text or a dash is returned.
QString translate_workflow_run_summary(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                                       const FormatTranslationFn &format_translation) {
    const QString category = run.category.trimmed().toLower();
    const QString status = run.status.trimmed().toLower();
    const QString stored = run.summary.trimmed();
    if (auto canonical = _translate_canonical_workflow_run_summary(stored, category, translate, format_translation))
        return *canonical;
    // Stats that are not an object are read as empty, so every count is zero.
    const Json &s = stats.is_object() ? stats : empty_object();
    const bool limit = stat_flag(s, "limit_reached");
    const QString suffix = limit_suffix(translate);
    auto n = [&](const char *key) { return stat_count(s, key); };
    // For send-folder runs the first matching case wins: errors, then sent, already processed,
    // waiting and skipped. The error count shown is error_files, even when only parked_errors
    // chose this case.
    if (category == CATEGORY_SEND_FOLDER) {
        QString text;
        if (n("error_files") > 0 || n("parked_errors") > 0)
            text = summary_text(format_translation, "send_folder.summary_sent_with_errors",
                                "Sent {sent} emails, {errors} file errors",
                                {{QStringLiteral("sent"), count_text(n("sent"))},
                                 {QStringLiteral("errors"), count_text(n("error_files"))}});
        else if (n("sent") > 0)
            text = summary_text(format_translation, "send_folder.summary_sent", "Sent {sent} emails",
                                {{QStringLiteral("sent"), count_text(n("sent"))}});
        else if (n("already_processed") > 0)
            text = tr_text(translate, QStringLiteral("send_folder.summary_nothing_new"),
                           QStringLiteral("Checked, nothing new to send"));
        else if (n("waiting_for_stability") > 0)
            text = tr_text(translate, QStringLiteral("send_folder.summary_waiting_for_stability"),
                           QStringLiteral("Checked, waiting for files to finish copying"));
        else if (n("skipped") > 0)
            text = tr_text(translate, QStringLiteral("send_folder.summary_no_email_sent"),
                           QStringLiteral("Checked, no email was sent"));
        else
            text = tr_text(translate, QStringLiteral("send_folder.summary_no_matching_files"),
                           QStringLiteral("Checked, no matching files found"));
        // The limit suffix is added only when something was sent.
        if (limit && n("sent") > 0) text += suffix;
        return text;
    }
    if (category == CATEGORY_RESPOND_EMAIL) {
        // Replies count as responses, falling back to separate sends when there are none; the text
        // then reports the matched count.
        const qint64 responded = n("replied") != 0 ? n("replied") : n("sent");
        QString text;
        if (responded > 0)
            text = summary_text(format_translation, "respond.summary_matched", "Matched {matched} emails",
                                {{QStringLiteral("matched"), count_text(n("matched"))}});
        else if (n("already_processed") > 0)
            text = tr_text(translate, QStringLiteral("respond.summary_already_handled"),
                           QStringLiteral("Checked mailbox, matching mail was already handled"));
        else
            text = tr_text(translate, QStringLiteral("respond.summary_no_response_sent"),
                           QStringLiteral("Checked mailbox, no response sent"));
        if (limit && responded > 0) text += suffix;
        return text;
    }
    if (category == CATEGORY_SCHEDULE) {
        QString text;
        if (n("failed") > 0)
            text = summary_text(format_translation, "schedule_workflow.summary_sent_failed",
                                "Sent {sent} scheduled emails, {failed} failed",
                                {{QStringLiteral("sent"), count_text(n("sent"))},
                                 {QStringLiteral("failed"), count_text(n("failed"))}});
        else if (n("sent") > 0)
            text = summary_text(format_translation, "schedule_workflow.summary_sent", "Sent {sent} scheduled emails",
                                {{QStringLiteral("sent"), count_text(n("sent"))}});
        else if (n("skipped") > 0)
            text = tr_text(translate, QStringLiteral("schedule_workflow.summary_skipped_all"),
                           QStringLiteral("Scheduled run skipped all recipients"));
        else
            text = tr_text(translate, QStringLiteral("schedule_workflow.summary_found_none"),
                           QStringLiteral("Scheduled run found no recipients to send"));
        // Schedule summaries get the limit suffix whenever the flag is set, even when nothing was
        // sent.
        if (limit) text += suffix;
        return text;
    }
    if (category == CATEGORY_BACKUP_ARCHIVE) {
        QString text;
        // A target_folder key in the stats marks an archive run, which reports moved messages;
        // otherwise it is a backup run, which reports saved messages.
        if (s.contains("target_folder")) {
            text = n("moved_messages") > 0
                       ? tr_text(translate, QStringLiteral("backup_workflow.summary_archive_finished"),
                                 QStringLiteral("Mailbox archive finished"))
                       : tr_text(translate, QStringLiteral("backup_workflow.summary_nothing_moved"),
                                 QStringLiteral("Checked mailbox archive sources, nothing moved"));
        } else {
            text = n("saved_messages") > 0
                       ? tr_text(translate, QStringLiteral("backup_workflow.summary_backup_finished"),
                                 QStringLiteral("Mailbox backup finished"))
                       : tr_text(translate, QStringLiteral("backup_workflow.summary_nothing_copied"),
                                 QStringLiteral("Checked mailbox backup sources, nothing copied"));
        }
        // Backup and archive summaries add the limit suffix only for successful runs.
        if (limit && status == QLatin1String("success")) text += suffix;
        return text;
    }
    return dash_if_empty(stored);
}

// Builds a longer, sentence-style description of a run from its stats, per category. Unknown
// categories show the run's stored detail, or a dash.
QString translate_workflow_run_overview(const WorkflowRun &run, const Json &stats, const TranslateFn &translate,
                                        const FormatTranslationFn &format_translation) {
    const QString category = run.category.trimmed().toLower();
    const Json &s = stats.is_object() ? stats : empty_object();
    auto n = [&](const char *key) { return stat_count(s, key); };
    auto c = [&](const char *key) { return count_text(n(key)); };
    // A run cap that is zero or missing is shown as 100.
    auto cap = [&](const char *key) { return count_text(n(key) != 0 ? n(key) : 100); };
    // limit_text ends the cap sentence, as either the translated limit clause or a plain period.
    const QString limit_text = stat_flag(s, "limit_reached")
                                   ? tr_text(translate, QStringLiteral("common.limit_reached_sentence"),
                                             QStringLiteral(" and the limit was reached."))
                                   : QStringLiteral(".");
    const QString limit_key = QStringLiteral("limit_text");
    if (category == CATEGORY_SEND_FOLDER) {
        return summary_text(
            format_translation, "send_folder.detail_summary",
            "Matched {matched} files. Sent {sent} emails. {skipped} were skipped without sending. "
            "{already_processed} were already sent before. {waiting_for_stability} are still changing. "
            "{error_files} hit processing errors. {parked_errors} reached the retry limit and were moved to the "
            "error folder. {retry_skipped} were skipped after earlier failures. Max emails per run was "
            "{max_emails_per_run}{limit_text}",
            {{QStringLiteral("matched"), c("matched")},
             {QStringLiteral("sent"), c("sent")},
             {QStringLiteral("skipped"), c("skipped")},
             {QStringLiteral("already_processed"), c("already_processed")},
             {QStringLiteral("waiting_for_stability"), c("waiting_for_stability")},
             {QStringLiteral("error_files"), c("error_files")},
             {QStringLiteral("parked_errors"), c("parked_errors")},
             {QStringLiteral("retry_skipped"), c("retry_skipped")},
             {QStringLiteral("max_emails_per_run"), cap("max_emails_per_run")},
             {limit_key, limit_text}});
    }
    if (category == CATEGORY_RESPOND_EMAIL) {
        return summary_text(format_translation, "respond.detail_summary",
                            "Matched {matched} emails. Sent {replied} replies and {sent} separate outgoing emails. "
                            "Skipped {already_processed} messages that were already handled earlier. Max emails per "
                            "run was {max_emails_per_run}{limit_text}",
                            {{QStringLiteral("matched"), c("matched")},
                             {QStringLiteral("replied"), c("replied")},
                             {QStringLiteral("sent"), c("sent")},
                             {QStringLiteral("already_processed"), c("already_processed")},
                             {QStringLiteral("max_emails_per_run"), cap("max_emails_per_run")},
                             {limit_key, limit_text}});
    }
    if (category == CATEGORY_SCHEDULE) {
        QStringList skipped_refs;
        QStringList failures;
        // The delivery details list outcomes per recipient. Non-object entries and statuses other
        // than skipped or failed are ignored.
        const auto it = s.find("delivery_details");
        if (it != s.end() && it->is_array()) {
            for (const Json &entry : *it) {
                if (!entry.is_object()) continue;
                const QString entry_status = json_member_text(entry, "status").trimmed().toLower();
                const QString reference = json_member_text(entry, "reference").trimmed();
                if (entry_status == QLatin1String("skipped")) {
                    skipped_refs << reference;
                } else if (entry_status == QLatin1String("failed")) {
                    // Failure text is reference, colon, detail, with colons and spaces stripped at
                    // both ends. A missing reference leaves just the detail; for example "" and
                    // "timeout" give "timeout".
                    QString failure = reference + QStringLiteral(": ") + json_member_text(entry, "detail").trimmed();
                    auto strippable = [](QChar ch) { return ch == QLatin1Char(':') || ch == QLatin1Char(' '); };
                    while (!failure.isEmpty() && strippable(failure.front())) failure.remove(0, 1);
                    while (!failure.isEmpty() && strippable(failure.back())) failure.chop(1);
                    failures << failure;
                }
            }
        }
        // Helper for the count sentences; extra carries further placeholders such as limit_text.
        auto count_sentence = [&](const char *key, const char *english, const QString &count,
                                  const FormatArgs &extra = {}) {
            FormatArgs values = extra;
            values[QStringLiteral("count")] = count;
            return summary_text(format_translation, key, english, values);
        };
        QStringList sentences;
        sentences << count_sentence("schedule_workflow.detail_prepared_deliveries",
                                    "Prepared {count} scheduled recipient deliveries.", c("recipients_total"))
                  << count_sentence("schedule_workflow.detail_sent_emails", "Sent {count} emails.", c("sent"))
                  << count_sentence("schedule_workflow.detail_skipped_recipients", "Skipped {count} recipients.",
                                    c("skipped"))
                  << count_sentence("schedule_workflow.detail_failed_recipients", "Failed {count} recipients.",
                                    c("failed"))
                  << count_sentence("schedule_workflow.detail_max_emails", "Max emails per run was {count}{limit_text}",
                                    cap("max_emails_per_run"), {{limit_key, limit_text}});
        // The skipped and failed lists appear only when non-empty, joined with " | "; skipped
        // references may be blank.
        if (!skipped_refs.isEmpty())
            sentences << summary_text(format_translation, "schedule_workflow.detail_skipped_list", "Skipped: {value}",
                                      {{QStringLiteral("value"), skipped_refs.join(QStringLiteral(" | "))}});
        if (!failures.isEmpty())
            sentences << summary_text(format_translation, "schedule_workflow.detail_failed_list", "Failed: {value}",
                                      {{QStringLiteral("value"), failures.join(QStringLiteral(" | "))}});
        // Sentences are joined with single spaces.
        return sentences.join(QLatin1Char(' '));
    }
    if (category == CATEGORY_BACKUP_ARCHIVE) {
        if (s.contains("target_folder")) {
            // Archive runs report the matched and moved counts, the target folder and the cap.
            QString text = summary_text(
                format_translation, "backup_workflow.detail_archive_move",
                "Matched {matched} messages and moved {moved} messages into {target}. Max messages per run was "
                "{max_messages}{limit_text}",
                {{QStringLiteral("matched"), c("matched_messages")},
                 {QStringLiteral("moved"), c("moved_messages")},
                 {QStringLiteral("target"), stat_text(s, "target_folder")},
                 {QStringLiteral("max_messages"), cap("max_messages_per_run")},
                 {limit_key, limit_text}});
            // The skipped-source sentence starts with a space, so it is appended directly.
            if (n("skipped_folders") > 0)
                text += summary_text(format_translation, "backup_workflow.detail_skipped_source_folders",
                                     " Skipped {count} source folders because they already matched the archive "
                                     "target.",
                                     {{QStringLiteral("count"), c("skipped_folders")}});
            return text;
        }
        // Here the cap is read without the 100 default. A blank backup mode means full, and full
        // mode or a zero cap uses the sentence without a cap.
        const qint64 max_messages = n("max_messages_per_run");
        QString mode = stat_text(s, "local_backup_mode").toLower();
        if (mode.isEmpty()) mode = QStringLiteral("full");
        const FormatArgs counts = {{QStringLiteral("folders"), c("folders")},
                                   {QStringLiteral("matched"), c("matched_messages")},
                                   {QStringLiteral("saved"), c("saved_messages")}};
        QString text;
        if (mode == QLatin1String("full") || max_messages == 0) {
            text = summary_text(format_translation, "backup_workflow.detail_full_backup",
                                "Processed {folders} source folders, matched {matched} messages, and saved {saved} "
                                "messages. Full local backup processed all matching messages.",
                                counts);
        } else {
            FormatArgs values = counts;
            values[QStringLiteral("max_messages")] = count_text(max_messages);
            values[limit_key] = limit_text;
            text = summary_text(format_translation, "backup_workflow.detail_incremental_backup",
                                "Processed {folders} source folders, matched {matched} messages, and saved {saved} "
                                "messages. Max messages per run was {max_messages}{limit_text}",
                                values);
        }
        // A compressed archive path takes precedence over a plain backup path; with neither, no
        // location sentence is added.
        if (const QString archive = stat_text(s, "archive"); !archive.isEmpty())
            text += summary_text(format_translation, "backup_workflow.detail_compressed_path",
                                 " Compressed backup created at {path}.", {{QStringLiteral("path"), archive}});
        else if (const QString path = stat_text(s, "path"); !path.isEmpty())
            text += summary_text(format_translation, "backup_workflow.detail_backup_path", " Backup written to {path}.",
                                 {{QStringLiteral("path"), path}});
        return text;
    }
    return dash_if_empty(run.detail.trimmed());
}

}  // namespace envelorix
