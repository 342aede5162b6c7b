#include "envelorix/editors/workflow/schedule_workflow_dialog.h"

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/schedule_section.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>

namespace envelorix {

ScheduleWorkflowDialog::ScheduleWorkflowDialog(const std::optional<Workflow> &given, WorkflowEditorInputs given_inputs,
                                               QWidget *parent)
    : BaseWorkflowWizardDialog(CATEGORY_SCHEDULE, given, std::move(given_inputs), parent) {
    _build_frame();
}

void ScheduleWorkflowDialog::_build_pages() {
    WorkflowBasicsPage::Setup basics_setup;
    basics_setup.address_book_help = td(QStringLiteral("schedule_workflow.address_book_help"), QStringLiteral("Optional address book for scheduled bulk sends. In address-book mode, Envelorix sends one mail per entry, from top to bottom."));
    _add_basics_page(td(QStringLiteral("schedule_workflow.basics_help"), QStringLiteral("Name the workflow, choose the sending account and the template, and optionally an address book to send one mail per entry.")),
                     basics_setup);

    source_page = new ScheduleSourcePage(*this, page_stack);
    _add_page(source_page, QStringLiteral("source"), td(QStringLiteral("schedule_workflow.source_title"), QStringLiteral("Schedule Source")),
              td(QStringLiteral("schedule_workflow.source_help"), QStringLiteral("Choose when the workflow should run. Scheduled sends use one fixed send time for daily, weekly, or monthly delivery.")));

    MailSetupPage::Help help;
    help.recipient_mode = td(QStringLiteral("schedule_workflow.recipient_mode_help"), QStringLiteral("Static mode sends to the typed recipients. Address-book mode is offered once an address book is chosen and sends one mail per entry."));
    help.to = td(QStringLiteral("schedule_workflow.to_help"), QStringLiteral("In static mode, one mail goes to these recipients. In address-book mode, one mail goes to each entry, and this field usually holds {email}."));
    help.cc = td(QStringLiteral("schedule_workflow.cc_help"), QStringLiteral("Optional copies. In address-book mode, use placeholders such as {cc} or other columns."));
    help.bcc = td(QStringLiteral("schedule_workflow.bcc_help"), QStringLiteral("Optional blind copies. In address-book mode, use placeholders such as {bcc} or other columns."));
    help.reply_to = td(QStringLiteral("schedule_workflow.reply_to_help"), QStringLiteral("Optional reply-to address. In address-book mode, the fields of the chosen address book can be used."));
    help.related_pattern = td(QStringLiteral("schedule_workflow.related_pattern_help"), QStringLiteral("Optional wildcard pattern that filters the fixed attachments. Envelorix fills it per address-book entry with its fields and the date variables first."));
    _add_mail_setup_page(new MailSetupPage(*this, help, false, page_stack),
                         td(QStringLiteral("schedule_workflow.mail_setup_title"), QStringLiteral("Mail Setup")),
                         td(QStringLiteral("schedule_workflow.mail_setup_help"), QStringLiteral("Choose the recipients, the reply-to address, and the attachments. In address-book mode, one mail goes to each entry from top to bottom.")));
    _validators[QStringLiteral("mail")] = [this] { return _validate_mail(); };

    _add_report_settings_page(
        QStringLiteral("results"),
        {QString(), td(QStringLiteral("schedule_workflow.summary_help"), QStringLiteral("Sends one summary mail after scheduled runs that actually send, skip, or fail recipients. Idle runs are not reported.")),
         td(QStringLiteral("schedule_workflow.error_report_help"), QStringLiteral("Sends one error report mail when the workflow fails, from the chosen sender or the default SMTP account."))});
    _build_summary_page();
}

// --- Schedule source ----------------------------------------------------------------------------------------

ScheduleSourcePage::ScheduleSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent) : WorkflowSourcePage(frame, parent) {
    QFormLayout *form = add_form();
    build_manual_run_toggle(form, frame.td(QStringLiteral("schedule_workflow.manual_run_help"), QStringLiteral("When switched on, the workflow runs only when you start it, and scheduled runs stop.")));
    schedule = new ScheduleSection(frame, form, DEFAULT_TIME_OF_DAY);
    bind_manual_run_container(schedule);
    frame._register_field(QStringLiteral("source_time"), schedule->time_of_day_edit);
}

void ScheduleSourcePage::load(const Workflow &workflow) {
    WorkflowSourcePage::load(workflow);
    schedule->load(config_section(workflow.config, "schedule"));
}

CheckResult ScheduleSourcePage::check() const {
    CheckResult result;
    if (!is_hhmm_time(schedule->time_of_day_edit->text().trimmed()))
        result.field_errors.set(QStringLiteral("source_time"),
                                _frame.td(QStringLiteral("schedule_workflow.time_required_hhmm"),
                                          QStringLiteral("Scheduled time must use 24-hour HH:MM format, for example 09:00.")));
    return result;
}

void ScheduleSourcePage::apply(Workflow &workflow) const {
    Json trigger = Json::object();
    trigger["mode"] = manual_run_only() ? "manual" : "schedule";
    trigger["interval_seconds"] = 60;
    write_section(workflow.config, "trigger", trigger);
    schedule->apply(workflow.config);
}

// --- Checks, summary and value ---------------------------------------------------------------------------------

CheckResult ScheduleWorkflowDialog::_validate_mail() const {
    CheckResult result = mail_page->check();
    if (combo_value(mail_page->recipient_mode_combo) == QLatin1String("address_book") && basics->selected_address_book_rows().empty())
        result.field_errors.set(QStringLiteral("address_book_id"),
                                td(QStringLiteral("schedule_workflow.address_book_has_no_entries"),
                                   QStringLiteral("The selected address book has no entries to send.")));
    return result;
}

QString ScheduleWorkflowDialog::_summary_text() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    QStringList lines = basics->summary_lines();
    lines << QString() << td(QStringLiteral("schedule_workflow.summary_section"), QStringLiteral("Schedule"));
    lines << line("schedule_workflow.summary_manual_run", "Manual run only: {value}", _yes_no(source_page->manual_run_only()));
    if (!source_page->manual_run_only()) lines << source_page->schedule->summary_lines();
    lines << mail_page->recipient_summary_lines();
    lines << QString() << td(QStringLiteral("schedule_workflow.mail_setup_title"), QStringLiteral("Mail Setup"));
    lines << line("schedule_workflow.summary_related_pattern", "Additional attachments pattern: {value}",
                  mail_page->related_pattern_edit->text());
    lines << line("schedule_workflow.summary_send_delay", "Send delay (ms): {value}", QString::number(mail_page->send_delay_spin->value()));
    lines << line("schedule_workflow.summary_max_emails", "Max emails per run: {value}",
                  QString::number(mail_page->max_emails_per_run_spin->value()));
    lines << summary_page->unfilled_template_summary_lines({});
    lines << report_page->summary_lines();
    return lines.join(QLatin1Char('\n'));
}

Workflow ScheduleWorkflowDialog::value() const {
    // The IMAP account of a scheduled send is never used, so one the record held is dropped.
    Workflow out = _base_value();
    Json &config = out.config;

    source_page->apply(out);
    mail_page->apply(out);

    report_page->apply(out);
    Json actions = Json::object();
    actions["send_email"] = true;
    write_section(config, "actions", actions);
    return out;
}

}  // namespace envelorix
