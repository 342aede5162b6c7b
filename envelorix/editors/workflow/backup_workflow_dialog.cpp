/*
 * Builds the Backup & Archive workflow editor as a stack of wizard pages: a basics page with mail
 * turned off, the source page, an actions page that reads the source page, report settings and a
 * summary. The source and actions pages keep folder lists scanned from the chosen IMAP account,
 * and both lists are dropped whenever the account choice changes. The summary text reads the live
 * widgets of every page. value() starts from the base workflow, lets the source, actions and
 * report pages write their parts in that order, then adds the send_email key.
 */
#include "envelorix/editors/workflow/backup_workflow_dialog.h"

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/schedule_section.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>

namespace envelorix {

// The category constant passed to the base tells it which kind of workflow this dialog edits; the
// frame is built in the constructor body, after the base is fully set up.
BackupArchiveWorkflowDialog::BackupArchiveWorkflowDialog(const std::optional<Workflow> &given,
                                                         WorkflowEditorInputs given_inputs, QWidget *parent)
    : BaseWorkflowWizardDialog(CATEGORY_BACKUP_ARCHIVE, given, std::move(given_inputs), parent) {
    _build_frame();
}

void BackupArchiveWorkflowDialog::_build_pages() {
    WorkflowBasicsPage::Setup basics_setup;
    // With mail off, the basics page leaves out recipients, templates and the SMTP account; report
    // mails are set on the later report page instead.
    basics_setup.mail = false;
    basics_setup.imap_help = td(QStringLiteral("backup_workflow.imap_help"), QStringLiteral("Mailbox account used for scanning source folders and moving messages during archive runs."));
    basics_setup.imap_required = td(QStringLiteral("backup_workflow.imap_required"), QStringLiteral("Choose an IMAP account before continuing."));
    _add_basics_page(td(QStringLiteral("backup_workflow.basics_help"), QStringLiteral("Name the workflow and choose the IMAP account. Backup and archive jobs need no recipients, templates, or SMTP account unless report mails are turned on.")),
                     basics_setup);
    source_page = new BackupSourcePage(*this, page_stack);
    _add_page(source_page, QStringLiteral("source"), td(QStringLiteral("backup_workflow.source_title"), QStringLiteral("Source")),
              td(QStringLiteral("backup_workflow.source_help"), QStringLiteral("Choose the mailbox folders, filter the messages, and set when Envelorix runs the job.")));
    // The actions page holds a reference to the source page, so the source page must be created
    // first; both are parented to page_stack.
    actions_page = new BackupActionsPage(*this, *source_page, page_stack);
    _add_page(actions_page, QStringLiteral("actions"), td(QStringLiteral("common.actions"), QStringLiteral("Actions")),
              td(QStringLiteral("backup_workflow.actions_help"), QStringLiteral("Choose whether Envelorix saves the messages as local files or moves them into an archive folder of the mailbox.")));
    // Folders scanned for one account say nothing about another.
    connect(basics->imap_combo, &QComboBox::currentIndexChanged, this, [this] {
        // Both resets run on every index change of the account combo, so after switching accounts
        // the checks on both pages ask for a new scan.
        source_page->reset_scanned_folders();
        actions_page->reset_scanned_folders();
    });
    _add_report_settings_page(
        QStringLiteral("notifications"),
        {td(QStringLiteral("backup_workflow.notifications_help"), QStringLiteral("Choose whether Envelorix should send summary or error reports for this backup or archive workflow.")),
         td(QStringLiteral("backup_workflow.summary_help"), QStringLiteral("Sends one summary mail after runs that copy, move, skip, or fail items. Idle runs are not reported.")),
         td(QStringLiteral("backup_workflow.error_report_help"), QStringLiteral("Sends one error report when the workflow fails, from the chosen sender or the default SMTP account."))});
    _build_summary_page();
}

QString BackupArchiveWorkflowDialog::_summary_text() const {
    // Each summary line fills {value} in a translated pattern; an empty value is shown as "-", so
    // an unset regex reads "Sender regex: -".
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    QStringList lines;
    lines << line("workflow.summary_name", "Workflow name: {value}", basics->name_edit->text().trimmed());
    lines << line("workflow.summary_status", "Status: {value}",
                  basics->enabled_check->isChecked() ? td(QStringLiteral("common.active"), QStringLiteral("Active"))
                                             : td(QStringLiteral("common.inactive"), QStringLiteral("Inactive")));
    lines << line("backup_workflow.summary_imap", "IMAP account: {value}", basics->imap_combo->currentText());
    lines << QString() << td(QStringLiteral("backup_workflow.source_title"), QStringLiteral("Source"));
    lines << line("backup_workflow.summary_source_folders", "Selected source folders: {value}",
                  source_page->source_folders_field->values().join(QStringLiteral(", ")));
    lines << line("backup_workflow.summary_filter_mode", "Filter mode: {value}", source_page->selection_strategy_combo->currentText());
    lines << line("backup_workflow.summary_sender_regex", "Sender regex: {value}", source_page->sender_regex_edit->text().trimmed());
    lines << line("backup_workflow.summary_subject_regex", "Subject regex: {value}", source_page->subject_regex_edit->text().trimmed());
    lines << line("backup_workflow.summary_body_regex", "Body regex: {value}", source_page->body_regex_edit->text().trimmed());
    // The spin box is enabled only where the operation uses a message limit, so a disabled box
    // reports all matching messages instead of whatever number it still holds, such as 500.
    lines << line("backup_workflow.summary_max_messages", "Max messages per run: {value}",
                  actions_page->max_messages_spin->isEnabled() ? QString::number(actions_page->max_messages_spin->value())
                                                 : td(QStringLiteral("backup_workflow.all_matching_messages"), QStringLiteral("All matching messages")));
    lines << line("backup_workflow.summary_manual_run", "Manual run only: {value}", _yes_no(source_page->manual_run_only()));
    // A manual-only job has no schedule to describe, so its schedule lines are left out.
    if (!source_page->manual_run_only()) lines << source_page->schedule->summary_lines();
    lines << QString() << td(QStringLiteral("common.actions"), QStringLiteral("Actions"));
    lines << line("backup_workflow.summary_operation", "Operation: {value}", actions_page->operation_combo->currentText());
    // Local and archive fields are listed whatever operation is chosen, so the summary also shows
    // the rows of the operation not in use.
    lines << line("backup_workflow.summary_local_target", "Local backup target: {value}", actions_page->backup_target_field->text());
    lines << line("backup_workflow.summary_local_mode", "Local backup mode: {value}", actions_page->local_backup_mode_combo->currentText());
    lines << line("backup_workflow.summary_archive_target", "Archive target folder: {value}", combo_value(actions_page->archive_target_folder_combo));
    lines << line("backup_workflow.summary_output_name", "Output name pattern: {value}", actions_page->output_name_template_edit->text().trimmed());
    lines << line("backup_workflow.summary_compressed", "Compressed output: {value}", _yes_no(actions_page->compress_backup_check->isChecked()));
    lines << line("backup_workflow.summary_replace_existing", "Replace existing output: {value}", _yes_no(actions_page->replace_existing_check->isChecked()));
    lines << report_page->summary_lines();
    return lines.join(QLatin1Char('\n'));
}

Workflow BackupArchiveWorkflowDialog::value() const {
    Workflow out = _base_value();
    source_page->apply(out);
    actions_page->apply(out);
    report_page->apply(out);
    // This section is built with only send_email, read from the report page's summary check after
    // report_page->apply has run.
    Json actions_keys = Json::object();
    // Older runs read send_email for the summary report; both always say the same.
    actions_keys["send_email"] = report_page->send_summary_check->isChecked();
    write_section(out.config, "actions", actions_keys);
    return out;
}

}  // namespace envelorix
