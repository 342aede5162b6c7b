#include "envelorix/editors/workflow/backup_pages.h"

#include "envelorix/mail/mailbox_names.h"
#include "envelorix/editors/workflow/schedule_section.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>

#include <algorithm>
#include <tuple>

namespace envelorix {

namespace {

void fill_folder_combo(QComboBox *combo, const QStringList &folders) {
    combo->clear();
    for (const QString &folder : folders) combo->addItem(folder, folder);
}

}  // namespace

void scan_backup_folders(BaseWorkflowWizardDialog &frame, std::function<void(const QStringList &)> then) {
    const auto account = combo_id(frame.basics->imap_combo);
    if (!account || !frame.imap_folder_scanner) return then({});
    frame.imap_folder_scanner(*account, &frame, [&frame, account, then = std::move(then)](const FolderScan &scan) {
        // A list of another account than the one now chosen is not this account's.
        if (combo_id(frame.basics->imap_combo) != account) return;
        // A refused login or an unreachable server leaves the list empty; the checks ask for a scan.
        then(scan.error ? QStringList() : scan.folders);
    });
}

// --- Source ----------------------------------------------------------------------------------------------------

BackupSourcePage::BackupSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent) : WorkflowSourcePage(frame, parent) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    build_manual_run_toggle(form, td(QStringLiteral("backup_workflow.manual_run_help"), QStringLiteral("When switched on, the workflow runs only when you start it, and scheduled runs stop.")));
    std::tie(source_folder_combo, source_folders_field) = build_mailbox_folder_section(
        frame, form, {}, td(QStringLiteral("backup_workflow.scanned_source_folder"), QStringLiteral("Scanned source folder")),
        td(QStringLiteral("backup_workflow.scanned_source_folder_help"), QStringLiteral("Scan folders for the selected IMAP account, then add one or more source folders to the list below. Backup and archive workflows only use folders from this scanned list.")),
        td(QStringLiteral("backup_workflow.selected_source_folders"), QStringLiteral("Selected source folders")),
        td(QStringLiteral("backup_workflow.selected_source_folders_help"), QStringLiteral("The mailbox folders this workflow backs up or archives. Add them from the scanned folder list above.")),
        td(QStringLiteral("backup_workflow.add_scanned_folder"), QStringLiteral("Add scanned folder")),
        td(QStringLiteral("common.scan_folders"), QStringLiteral("Scan folders")), [this] { scan_folders(); },
        [this] { add_selected_source_folder(); });

    selection_strategy_combo = new QComboBox(this);
    selection_strategy_combo->addItem(td(QStringLiteral("backup.selection_all_messages"), QStringLiteral("All messages")), QStringLiteral("all_messages"));
    selection_strategy_combo->addItem(td(QStringLiteral("backup.selection_last_7_days"), QStringLiteral("Last 7 days")), QStringLiteral("last_7_days"));
    selection_strategy_combo->addItem(td(QStringLiteral("backup.selection_last_30_days"), QStringLiteral("Last 30 days")), QStringLiteral("last_30_days"));
    selection_strategy_combo->addItem(td(QStringLiteral("backup.selection_since_last_run"), QStringLiteral("Since last run")), QStringLiteral("since_last_run"));
    frame._add_row(form, td(QStringLiteral("backup_workflow.filter_mode"), QStringLiteral("Filter mode")), selection_strategy_combo,
                   td(QStringLiteral("backup_workflow.filter_mode_help"), QStringLiteral("Narrows the messages before the regular expressions apply: all messages, the last 7 or 30 days by the time the mail server received each message, or messages newer than the last completed run.")));

    auto regex_row = [&](QLineEdit *&edit, const QString &label, const QString &help) {
        edit = new QLineEdit(this);
        frame._add_row(form, label, edit, help);
    };
    regex_row(sender_regex_edit, td(QStringLiteral("backup_workflow.sender_regex"), QStringLiteral("Sender regex")),
              td(QStringLiteral("backup_workflow.sender_regex_help"), QStringLiteral("Comma-separated regular expressions matched against the From header. Leave empty to allow any sender. Examples: @example\\.com$, anna@example\\.com, Jane Doe <jane@example\\.org>")));
    regex_row(subject_regex_edit, td(QStringLiteral("backup_workflow.subject_regex"), QStringLiteral("Subject regex")),
              td(QStringLiteral("backup_workflow.subject_regex_help"), QStringLiteral("Comma-separated regular expressions matched against the Subject header. Leave empty to allow any subject. Example: ^Invoice [0-9]+")));
    regex_row(body_regex_edit, td(QStringLiteral("backup_workflow.body_regex"), QStringLiteral("Body regex")),
              td(QStringLiteral("backup_workflow.body_regex_help"), QStringLiteral("Comma-separated regular expressions matched against the plain-text body. Leave empty to allow any body.")));

    schedule = new ScheduleSection(frame, form, DEFAULT_TIME_OF_DAY);
    bind_manual_run_container(schedule);
    frame._register_field(QStringLiteral("source_time"), schedule->time_of_day_edit);
    frame._register_field(QStringLiteral("source_folders"), source_folders_field);
}

void BackupSourcePage::load(const Workflow &workflow) {
    WorkflowSourcePage::load(workflow);
    const Json backup = config_section(workflow.config, "backup");
    // Shown as the server names them (earlier lists kept IMAP escapes), each folder once.
    source_folders_field->set_values(distinct_mailbox_names(stored_list(backup, "source_paths")));
    if (!select_combo_value(selection_strategy_combo, json_text(backup, "selection_strategy"))) selection_strategy_combo->setCurrentIndex(0);
    sender_regex_edit->setText(json_text(backup, "sender_regex"));
    subject_regex_edit->setText(json_text(backup, "subject_regex"));
    body_regex_edit->setText(json_text(backup, "body_regex"));
    schedule->load(config_section(workflow.config, "schedule"));
    reset_scanned_folders();
    scanned_source_folders = source_folders_field->values();
}

CheckResult BackupSourcePage::check() const {
    CheckResult result;
    // Checked while the schedule is hidden too: the time is kept for when scheduling resumes.
    if (!is_hhmm_time(schedule->time_of_day_edit->text().trimmed()))
        result.field_errors.set(QStringLiteral("source_time"),
                                _frame.td(QStringLiteral("backup_workflow.time_required_hhmm"),
                                          QStringLiteral("Scheduled time must use 24-hour HH:MM format, for example 02:00.")));
    const QStringList selected = source_folders_field->values();
    const QString key = QStringLiteral("source_folders");
    if (selected.isEmpty())
        result.field_errors.set(key, _frame.td(QStringLiteral("backup_workflow.source_folders_required"),
                                               QStringLiteral("Scan mailbox folders and add at least one scanned source folder.")));
    else if (scanned_source_folders.isEmpty())
        result.field_errors.set(key, _frame.td(QStringLiteral("backup_workflow.source_folders_must_be_scanned"),
                                               QStringLiteral("Scan mailbox folders before saving source folders.")));
    else if (std::any_of(selected.begin(), selected.end(),
                         [this](const QString &folder) { return !scanned_source_folders.contains(folder); }))
        result.field_errors.set(key, _frame.td(QStringLiteral("backup_workflow.source_folders_must_be_from_scan"),
                                               QStringLiteral("Selected source folders must come from the scanned mailbox folder list.")));
    return result;
}

void BackupSourcePage::apply(Workflow &workflow) const {
    Json &config = workflow.config;
    schedule->apply(config);
    // The schedule decides when a run is due; the trigger only wakes the check every minute.
    config["trigger"] = Json{{"mode", manual_run_only() ? "manual" : "schedule"}, {"interval_seconds", 60}};
    Json backup = Json::object();
    Json sources = Json::array();
    // The list holds the server's names; each is kept so that a run reads it back as that name.
    for (const QString &folder : stored_mailbox_names(source_folders_field->values())) sources.push_back(folder.toStdString());
    backup["source_paths"] = sources;
    backup["selection_strategy"] = combo_value(selection_strategy_combo).toStdString();
    backup["sender_regex"] = sender_regex_edit->text().trimmed().toStdString();
    backup["subject_regex"] = subject_regex_edit->text().trimmed().toStdString();
    backup["body_regex"] = body_regex_edit->text().trimmed().toStdString();
    write_section(config, "backup", backup);
}

void BackupSourcePage::scan_folders() {
    scan_backup_folders(_frame, [this](const QStringList &folders) {
        scanned_source_folders = folders;
        fill_folder_combo(source_folder_combo, scanned_source_folders);
        if (source_folder_combo->count() > 0) source_folder_combo->setCurrentIndex(0);
    });
}

void BackupSourcePage::add_selected_source_folder() { source_folders_field->append_value(combo_value(source_folder_combo)); }

void BackupSourcePage::reset_scanned_folders() {
    scanned_source_folders.clear();
    source_folder_combo->clear();
}

// --- Actions ----------------------------------------------------------------------------------------------------

BackupActionsPage::BackupActionsPage(BaseWorkflowWizardDialog &frame, const BackupSourcePage &source, QWidget *parent)
    : WorkflowWizardPage(parent), _frame(frame), _source(source) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    operation_combo = new QComboBox(this);
    operation_combo->addItem(td(QStringLiteral("backup.operation_local"), QStringLiteral("Backup messages locally")), QStringLiteral("backup_local"));
    operation_combo->addItem(td(QStringLiteral("backup.operation_archive_move"), QStringLiteral("Archive by moving messages")), QStringLiteral("archive_move"));
    backup_target_field = new DirectoryPickerField(QString(), td(QStringLiteral("backup_workflow.choose_local_target"), QStringLiteral("Choose Local Backup Target")), this);
    local_backup_mode_combo = new QComboBox(this);
    local_backup_mode_combo->addItem(td(QStringLiteral("backup.mode_full"), QStringLiteral("Full backup")), QStringLiteral("full"));
    local_backup_mode_combo->addItem(td(QStringLiteral("backup.mode_incremental"), QStringLiteral("Incremental backup")), QStringLiteral("incremental"));
    max_messages_spin = new QSpinBox(this);
    max_messages_spin->setRange(1, 100000);

    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    output_name_template_edit = new LineEditWithButton(QString(), insert_text, this);
    output_name_template_combo = new QComboBox(this);
    output_name_template_combo->setAccessibleName(insert_text);
    frame._populate_variable_combo(output_name_template_combo, false, true, true, QStringLiteral("yyyy"));
    connect(output_name_template_edit->button, &QPushButton::clicked, this,
            [this] { insert_placeholder(output_name_template_edit, output_name_template_combo); });
    replace_existing_check = new WrappingCheckBox(td(QStringLiteral("backup.replace_existing"), QStringLiteral("Replace existing output with the same name")), this);
    compress_backup_check = new WrappingCheckBox(td(QStringLiteral("backup.compress_output"), QStringLiteral("Compress local backup output")), this);
    archive_target_folder_combo = new ElidingComboBox(this);  // folder names may be long
    archive_target_folder_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    archive_target_scan_button = new QPushButton(td(QStringLiteral("common.scan_folders"), QStringLiteral("Scan folders")), this);
    connect(archive_target_scan_button, &QPushButton::clicked, this, [this] { scan_archive_target_folders(); });

    auto row = [&](const QString &label, QWidget *field, const QString &help) {
        return std::pair<QWidget *, QWidget *>(frame._add_row(form, label, field, help), field);
    };
    row(td(QStringLiteral("backup_workflow.operation"), QStringLiteral("Operation")), operation_combo,
        td(QStringLiteral("backup_workflow.operation_help"), QStringLiteral("A local backup saves mailbox messages as local files. An archive run copies them into the target mailbox folder and removes them from the source folder.")));
    const QString target_label = td(QStringLiteral("backup_workflow.local_backup_target"), QStringLiteral("Local backup target"));
    _local_rows.push_back(row(target_label, backup_target_field,
                              td(QStringLiteral("backup_workflow.local_backup_target_help"), QStringLiteral("The local folder where Envelorix writes the backup files."))));
    backup_target_field->edit->setAccessibleName(target_label);
    _local_rows.push_back(row(td(QStringLiteral("backup_workflow.local_backup_mode"), QStringLiteral("Local backup mode")), local_backup_mode_combo,
                              td(QStringLiteral("backup_workflow.local_backup_mode_help"), QStringLiteral("A full backup saves every message that passes the filters. An incremental backup saves only messages newer than the last completed run."))));
    _max_messages_row = row(td(QStringLiteral("backup_workflow.max_messages_per_run"), QStringLiteral("Max messages per run")), max_messages_spin,
                            td(QStringLiteral("backup_workflow.max_messages_per_run_help"), QStringLiteral("Limits the messages of one archive move or incremental backup. Full local backups do not use it.")));
    const QString output_label = td(QStringLiteral("backup_workflow.output_name_pattern"), QStringLiteral("Output name pattern"));
    _local_rows.push_back(row(output_label, field_row(this, output_name_template_edit, output_name_template_combo),
                              td(QStringLiteral("backup_workflow.output_name_pattern_help"), QStringLiteral("Naming pattern for each backup run. Use workflow date variables like {yyyy}, {mm}, and {dd}, for example archive_{yyyy}_{mm}_{dd}."))));
    output_name_template_edit->edit->setAccessibleName(output_label);
    _local_rows.push_back(row(td(QStringLiteral("backup_workflow.replace_existing_output"), QStringLiteral("Replace existing output")), replace_existing_check,
                              td(QStringLiteral("backup_workflow.replace_existing_output_help"), QStringLiteral("Removes an existing folder or ZIP archive with the same rendered output name before the run writes. Use it with a fixed output name, without {yyyy}, {mm}, or {dd}."))));
    _local_rows.push_back(row(td(QStringLiteral("backup_workflow.compress_backup_output"), QStringLiteral("Compress backup output")), compress_backup_check,
                              td(QStringLiteral("backup_workflow.compress_backup_output_help"), QStringLiteral("Makes one ZIP archive of the run's folder after its .eml files are written. Local backups are not compressed by default."))));
    const QString archive_label = td(QStringLiteral("backup_workflow.archive_target_folder"), QStringLiteral("Archive target folder"));
    _archive_row = row(archive_label, field_row(this, archive_target_folder_combo, archive_target_scan_button),
                       td(QStringLiteral("backup_workflow.archive_target_folder_help"), QStringLiteral("Mailbox folder that receives archived messages from the selected source folders.")));
    archive_target_folder_combo->setAccessibleName(archive_label);

    frame._register_field(QStringLiteral("backup_target_path"), backup_target_field);
    frame._register_field(QStringLiteral("local_backup_mode"), local_backup_mode_combo);
    frame._register_field(QStringLiteral("backup_max_messages_per_run"), max_messages_spin);
    frame._register_field(QStringLiteral("archive_name_template"), output_name_template_edit);
    frame._register_field(QStringLiteral("replace_existing"), replace_existing_check);
    frame._register_field(QStringLiteral("archive_target_folder"), archive_target_folder_combo);
    connect(operation_combo, &QComboBox::currentIndexChanged, this, [this] { update_operation_ui(); });
    connect(local_backup_mode_combo, &QComboBox::currentIndexChanged, this, [this] { update_operation_ui(); });
    connect(replace_existing_check, &QCheckBox::toggled, this, [this] { update_operation_ui(); });
}

void BackupActionsPage::load(const Workflow &workflow) {
    const Json backup = config_section(workflow.config, "backup");
    if (!select_combo_value(operation_combo, json_text(backup, "operation").trimmed().toLower())) operation_combo->setCurrentIndex(0);
    backup_target_field->set_text(json_text(backup, "target_path"));
    if (!select_combo_value(local_backup_mode_combo, json_text(backup, "local_backup_mode"))) local_backup_mode_combo->setCurrentIndex(0);
    max_messages_spin->setValue(stored_int(backup, "max_messages_per_run", 100, true));
    const bool has_name = backup.find("archive_name_template") != backup.end();
    output_name_template_edit->setText(has_name ? json_text(backup, "archive_name_template") : DEFAULT_OUTPUT_NAME);
    replace_existing_check->setChecked(stored_flag(backup, "replace_existing", false));
    compress_backup_check->setChecked(stored_flag(backup, "compress", false));
    update_operation_ui();
    reset_scanned_folders();
    // A stored target was chosen from a scan of the stored account once; it counts as scanned.
    const QString stored_target = configured_mailbox_name(json_text(backup, "archive_target_folder").trimmed());
    if (!stored_target.isEmpty()) {
        scanned_archive_folders = {stored_target};
        fill_folder_combo(archive_target_folder_combo, scanned_archive_folders);
        archive_target_folder_combo->setCurrentIndex(0);
    }
}

void BackupActionsPage::update_operation_ui() {
    const bool archive = combo_value(operation_combo) == QLatin1String("archive_move");
    for (const auto &[label, field] : _local_rows) {
        label->setVisible(!archive);
        field->setVisible(!archive);
    }
    _archive_row.first->setVisible(archive);
    _archive_row.second->setVisible(archive);
    // A full local backup saves everything that passes the filters, and so does one that
    // replaces its output (the replaced copy holds the earlier mail); the limit serves the others.
    const bool limited = archive || (combo_value(local_backup_mode_combo) != QLatin1String("full") &&
                                     !replace_existing_check->isChecked());
    _max_messages_row.first->setVisible(limited);
    _max_messages_row.second->setVisible(limited);
    max_messages_spin->setEnabled(limited);
}

void BackupActionsPage::scan_archive_target_folders() {
    scan_backup_folders(_frame, [this](const QStringList &folders) {
        scanned_archive_folders = folders;
        const QString remembered = combo_value(archive_target_folder_combo).trimmed();
        fill_folder_combo(archive_target_folder_combo, scanned_archive_folders);
        if (remembered.isEmpty()) {
            if (archive_target_folder_combo->count() > 0) archive_target_folder_combo->setCurrentIndex(0);
        } else {
            archive_target_folder_combo->setCurrentIndex(archive_target_folder_combo->findData(remembered));
        }
    });
}

void BackupActionsPage::reset_scanned_folders() {
    scanned_archive_folders.clear();
    archive_target_folder_combo->clear();
}

CheckResult BackupActionsPage::check() const {
    CheckResult result;
    if (combo_value(operation_combo) == QLatin1String("archive_move")) {
        const QString target = combo_value(archive_target_folder_combo).trimmed();
        if (target.isEmpty())
            result.field_errors.set(QStringLiteral("archive_target_folder"),
                                    _frame.td(QStringLiteral("backup_workflow.archive_target_required"),
                                              QStringLiteral("Scan mailbox folders and choose an archive target folder.")));
        else if (_source.source_folders_field->values().contains(target))
            result.field_errors.set(QStringLiteral("archive_target_folder"),
                                    _frame.td(QStringLiteral("backup_workflow.archive_target_must_differ"),
                                              QStringLiteral("Archive target folder must be different from the selected source folders.")));
        return result;
    }
    if (backup_target_field->text().trimmed().isEmpty())
        result.field_errors.set(QStringLiteral("backup_target_path"),
                                _frame.td(QStringLiteral("backup_workflow.backup_target_required"), QStringLiteral("Choose a local backup target directory.")));
    const QString name = output_name_template_edit->text().trimmed();
    static const QRegularExpression placeholder(QStringLiteral("\\{[^{}]+\\}"));
    if (name.isEmpty()) {
        result.field_errors.set(QStringLiteral("archive_name_template"),
                                _frame.td(QStringLiteral("backup_workflow.output_name_pattern_required"),
                                          QStringLiteral("Enter an output name pattern for local backups.")));
    } else if (replace_existing_check->isChecked() && placeholder.match(name).hasMatch()) {
        // A dated name never meets an earlier run's output, so replacing could only ever delete
        // something the user did not mean.
        result.field_errors.set(QStringLiteral("archive_name_template"),
                                _frame.td(QStringLiteral("backup_workflow.replace_existing_requires_fixed_name"),
                                          QStringLiteral("Replace existing requires a fixed output name without placeholders.")));
        result.field_errors.set(QStringLiteral("replace_existing"),
                                _frame.td(QStringLiteral("backup_workflow.turn_off_replace_or_use_fixed_name"),
                                          QStringLiteral("Turn off Replace existing or use a fixed output name without Insert field placeholders.")));
    }
    return result;
}

void BackupActionsPage::apply(Workflow &workflow) const {
    Json backup = Json::object();
    backup["operation"] = combo_value(operation_combo).toStdString();
    backup["max_messages_per_run"] = max_messages_spin->value();
    backup["target_path"] = backup_target_field->text().trimmed().toStdString();
    backup["archive_target_folder"] = stored_mailbox_name(combo_value(archive_target_folder_combo).trimmed()).toStdString();
    backup["compress"] = compress_backup_check->isChecked();
    backup["replace_existing"] = replace_existing_check->isChecked();
    backup["local_backup_mode"] = combo_value(local_backup_mode_combo).toStdString();
    QString name = output_name_template_edit->text().trimmed();
    if (name.isEmpty()) name = DEFAULT_OUTPUT_NAME;
    backup["archive_name_template"] = name.toStdString();
    write_section(workflow.config, "backup", backup);
}

}  // namespace envelorix
