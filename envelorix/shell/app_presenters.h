#pragma once

// What the pages show, built from stored records without touching a widget: the view
// models of the record pages, and the stored English run and event texts put into the
// interface language.

#include "envelorix/core/config_values.h"
#include "envelorix/core/json.h"
#include "envelorix/lang/stored_texts.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/store/storage.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace envelorix {
class AutomationService;
}

namespace envelorix {

// --- View models of the record pages ---------------------------------------------------

inline const QString DEFAULT_ENTRY_COLOR = QStringLiteral("#222222");

// The record a list row stands for.
using BrowserRecord = std::variant<std::monostate, MailProfileRecord, Workflow, MailTemplate, AddressBook>;

struct BrowserEntry {
    QString title;
    QString subtitle;
    BrowserRecord record;
    QString color = DEFAULT_ENTRY_COLOR;
};

struct DetailBadge {
    QString text;
    QString tone = QStringLiteral("neutral");
    QString tooltip;
    QString icon;
    QString action;
    QString action_value;
};

struct DetailView {
    QString title;
    QString hint;
    QString body;
    QString status_text;
    QString status_tone = QStringLiteral("neutral");
    std::vector<DetailBadge> badges;
};

using RunningNames = std::set<QString>;

QString workflow_status_key(const Workflow &workflow, const RunningNames &running_workflow_names);
QString workflow_status_label(const Workflow &workflow, const RunningNames &running_workflow_names,
                              const TranslateFn &translate = {});
QString workflow_status_tone(const Workflow &workflow, const RunningNames &running_workflow_names);
QString workflow_status_color(const Workflow &workflow, const RunningNames &running_workflow_names);

bool profile_is_default(const MailProfileRecord &profile);
BrowserEntry profile_browser_entry(const MailProfileRecord &profile, const TranslateFn &translate = {});
DetailView profile_detail_view(const MailProfileRecord &profile, const TranslateFn &translate = {});

BrowserEntry workflow_browser_entry(const Workflow &workflow, const RunningNames &running_workflow_names,
                                    const TranslateFn &translate = {});
// `workflow_runs` newest first; `profile_labels` maps "smtp" and "imap" to account labels.
DetailView workflow_detail_view(const Workflow &workflow, const std::vector<WorkflowRun> &workflow_runs,
                                const RunningNames &running_workflow_names, const TranslateFn &translate = {},
                                const FormatTranslationFn &format_translation = {},
                                const std::map<QString, QString> &profile_labels = {},
                                std::optional<qint64> total_run_count = std::nullopt,
                                const AutomationService *automation = nullptr);
// The same pane from totals over all runs and the newest run alone, so the window need not
// load every run of a workflow (`HistoryTotals::workflow_run_totals`).
// `last_summary`: the summary of a run newer than `newest_run` (an idle run leaves no record).
DetailView workflow_detail_view(const Workflow &workflow, const WorkflowRunTotals &totals,
                                const std::optional<WorkflowRun> &newest_run,
                                const RunningNames &running_workflow_names, const TranslateFn &translate,
                                const FormatTranslationFn &format_translation,
                                const std::map<QString, QString> &profile_labels,
                                const std::optional<QString> &last_summary = std::nullopt,
                                const AutomationService *automation = nullptr);
// The totals of the given runs, read as the detail reads them.
WorkflowRunTotals workflow_run_totals(const std::vector<WorkflowRun> &workflow_runs);
// The next run the automation makes of the workflow (automation_next_run_at), or "-": from the
// automation itself, which knows when it last ran it; without one as the automation would count
// it at its start, at `now` (a naive local time, schedule_helper.h; the current one when not
// given), reading its notes from the workflow's run memory, or from `storage` when the workflow
// comes without it.
QString workflow_next_run_text(const Workflow &workflow, const AutomationService &automation);
QString workflow_next_run_text(const Workflow &workflow, const std::optional<QDateTime> &now = std::nullopt,
                               const Storage *storage = nullptr);

// Set key -> variants in input order, keys in order of first appearance.
std::vector<std::pair<QString, std::vector<MailTemplate>>>
grouped_template_variants(const std::vector<MailTemplate> &templates);
QString template_set_key(const MailTemplate &mail_template);
std::vector<MailTemplate> ordered_template_variants(const std::vector<MailTemplate> &variants);
bool html_has_visible_text(const QString &html);
bool template_variant_has_content(const MailTemplate &mail_template);
std::vector<MailTemplate> nonempty_template_variants(const std::vector<MailTemplate> &variants);
std::vector<BrowserEntry> template_browser_entries(const std::vector<MailTemplate> &templates,
                                                  const TranslateFn &translate = {});
DetailView template_detail_view(const MailTemplate &mail_template, const std::vector<MailTemplate> &variants,
                                const QStringList &dependencies, const TranslateFn &translate = {});

// Column names and rows of a book; unreadable or non-list JSON counts as an empty list.
Json address_book_columns(const AddressBook &address_book);
Json address_book_entries(const AddressBook &address_book);
qsizetype address_book_entry_count(const AddressBook &address_book);
BrowserEntry address_book_browser_entry(const AddressBook &address_book, const TranslateFn &translate = {});
// `bound_templates`: the template sets bound to the book, listed for information only.
DetailView address_book_detail_view(const AddressBook &address_book, const QStringList &dependencies,
                                    const QStringList &bound_templates, const TranslateFn &translate = {});

// --- Dependency lookups and the template preview context --------------------------------

// Stored variants of the template's set in store order; the template alone when none.
std::vector<MailTemplate> template_set_variants(const MailTemplate &mail_template,
                                                const std::vector<MailTemplate> &stored_templates);
// Names of the workflows (store order) that use any variant, the address book or the
// profile's accounts; "Untitled workflow" for an unnamed one.
QStringList template_set_dependencies(const std::vector<MailTemplate> &variants,
                                      const std::vector<Workflow> &workflows, const TranslateFn &translate = {});
QStringList address_book_dependencies(qint64 address_book_id, const std::vector<Workflow> &workflows,
                                      const TranslateFn &translate = {});
// Names of the template sets (store order, each once) with a variant bound to the book;
// "Untitled template" for an unnamed one. A binding is no dependency: the book may go.
QStringList address_book_bound_templates(qint64 address_book_id, const std::vector<MailTemplate> &templates,
                                         const TranslateFn &translate = {});
QStringList profile_dependencies(const MailProfileRecord &profile, const std::vector<Workflow> &workflows,
                                 const TranslateFn &translate = {});
// Date variables of `now`, then the columns of the first row of the template's address book.
Json template_preview_context(const std::optional<MailTemplate> &mail_template,
                              const std::vector<AddressBook> &address_books,
                              const std::optional<QDateTime> &now = std::nullopt);

// --- Stored run and event texts in the interface language -------------------------------

Json workflow_run_stats(const WorkflowRun &run);
// Mails a run sent: "sent" plus a responder's "replied" (forwards already count as "sent").
qint64 sent_mail_count(const Json &stats);

QString category_label(const QString &category);
QString translated_category_label(const QString &category, const TranslateFn &translate = {});
// The label tables of the window: trimmed and lower-cased lookup; unlisted values come back
// as passed, "-" when empty.
QString translated_status_label(const QString &status, const TranslateFn &translate = {});
QString translated_event_type_label(const QString &event_type, const TranslateFn &translate = {});
QString translated_category_label_or_dash(const QString &category, const TranslateFn &translate = {});

// "Deutsch (de)": an interface language named in the current language, with its code; any
// other code as given.
QString language_label(const QString &code, const TranslateFn &translate = {});
// A workflow's stored template language mode as its editor names it.
QString template_language_mode_label(const QString &mode, const TranslateFn &translate = {});
QString translate_delivery_status(const QString &status, const TranslateFn &translate = {});
QString translate_delivery_detail(const QString &detail, const TranslateFn &translate = {},
                                  const FormatTranslationFn &format_translation = {});
QString translate_event_message(const QString &event_type, const QString &message,
                                const QString &workflow_name = QString(), const TranslateFn &translate = {},
                                const FormatTranslationFn &format_translation = {});
QString translate_event_details(const QString &event_type, const QString &details,
                                const TranslateFn &translate = {},
                                const FormatTranslationFn &format_translation = {});
QString translate_incident_report_detail(const QString &note, const TranslateFn &translate = {},
                                         const FormatTranslationFn &format_translation = {});
QString translate_workflow_run_summary(const WorkflowRun &run, const Json &stats,
                                       const TranslateFn &translate = {},
                                       const FormatTranslationFn &format_translation = {});
std::optional<QString> _translate_canonical_workflow_run_summary(const QString &summary, const QString &category,
                                                                 const TranslateFn &translate,
                                                                 const FormatTranslationFn &format_translation);
QString translate_workflow_run_overview(const WorkflowRun &run, const Json &stats,
                                        const TranslateFn &translate = {},
                                        const FormatTranslationFn &format_translation = {});

}  // namespace envelorix
