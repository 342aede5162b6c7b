#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/services/workflow_config_rules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>


namespace envelorix {

namespace {

const QStringList DATE_VARIABLES = {QStringLiteral("dd"), QStringLiteral("mm"), QStringLiteral("yyyy")};

}  // namespace

SendFolderWorkflowDialog::SendFolderWorkflowDialog(const std::optional<Workflow> &given,
                                                   const WorkflowEditorInputs &given_inputs, QWidget *parent)
    : BaseWorkflowWizardDialog(CATEGORY_SEND_FOLDER, given, given_inputs, parent) {
    _build_frame();
}

void SendFolderWorkflowDialog::_build_pages() {
    WorkflowBasicsPage::Setup basics_setup;
    basics_setup.smtp_help = td(QStringLiteral("send_folder.smtp_help"), QStringLiteral("The account Envelorix uses to send the mails of this workflow."));
    basics_setup.address_book_help = td(QStringLiteral("send_folder.address_book_help"), QStringLiteral("Optional. With an address book, a field in the filename pattern finds the recipient's entry, whose values fill the recipients and the template."));
    _add_basics_page(td(QStringLiteral("send_folder.basics_help"), QStringLiteral("Name the workflow and choose the SMTP account, the mail template, and an optional address book for recipient lookups.")),
                     basics_setup);
    _build_source_page();

    MailSetupHelp help;
    help.recipient_mode = td(QStringLiteral("send_folder.recipient_mode_help"), QStringLiteral("Static mode uses typed email addresses. Address-book mode is available only after selecting an address book and requires one address-book field in the filename pattern."));
    help.to = td(QStringLiteral("send_folder.to_help"), QStringLiteral("Comma-separated recipients. In address-book mode, use the fields of the matching entry, such as its email column."));
    help.cc = td(QStringLiteral("send_folder.cc_help"), QStringLiteral("Optional comma-separated copies. In address-book mode, fields of the matching entry can be used."));
    help.bcc = td(QStringLiteral("send_folder.bcc_help"), QStringLiteral("Optional comma-separated blind copies. In address-book mode, fields of the matching entry can be used."));
    help.reply_to = td(QStringLiteral("send_folder.reply_to_help"), QStringLiteral("Optional reply-to address for the generated mail."));
    help.related_pattern = td(QStringLiteral("send_folder.related_pattern_help"), QStringLiteral("Optional comma-separated wildcard patterns that filter the fixed attachments, for example contract_{customer_id}.pdf or report_{dd}_{mm}_{yyyy}.pdf. Address-book fields and date variables are filled in first."));
    _build_mail_setup_page(td(QStringLiteral("send_folder.mail_setup_title"), QStringLiteral("Mail Setup")),
                           td(QStringLiteral("send_folder.mail_setup_help"), QStringLiteral("Choose the recipients, the reply-to address, and the attachments of each mail.")),
                           true, help);

    _build_results_page();
    _add_report_settings_page(
        QStringLiteral("reports"),
        {QString(), td(QStringLiteral("send_folder.summary_help"), QStringLiteral("Sends one summary mail after runs that sent or failed files. Idle checks are not reported.")),
         td(QStringLiteral("send_folder.error_report_help"), QStringLiteral("Sends one error report when a file reaches the retry limit and is moved to the error folder, once per unchanged file."))});
    _update_send_folder_default_paths();
    _build_summary_page();
}

void SendFolderWorkflowDialog::_build_source_page() {
    WorkflowWizardPage *page = _add_page(QStringLiteral("source"),
                                         td(QStringLiteral("send_folder.source_title"), QStringLiteral("Folder Source")),
                                         td(QStringLiteral("send_folder.source_help"), QStringLiteral("Choose the folder Envelorix watches and which files trigger a mail.")));
    QFormLayout *form = page->add_form();
    const Json trigger = config_section(_config, "trigger");
    const Json filters = config_section(_config, "filters");

    _build_manual_run_toggle(form, td(QStringLiteral("send_folder.manual_run_help"), QStringLiteral("When switched on, the workflow runs only when you start it, and Envelorix stops checking the folder automatically.")));

    scan_interval_spin = new QSpinBox(page);
    scan_interval_spin->setRange(5, 86400);
    scan_interval_spin->setValue(stored_int(trigger, "interval_seconds", 900, true));
    QWidget *interval_label = _add_row(form, td(QStringLiteral("send_folder.check_every_seconds"), QStringLiteral("Check every (seconds)")),
                                       scan_interval_spin, td(QStringLiteral("send_folder.check_every_seconds_help"), QStringLiteral("Number of seconds between two checks of the folder.")));
    _bind_manual_run_row(interval_label, scan_interval_spin);

    folder_path_field = new DirectoryPickerField(json_text(trigger, "folder_path"),
                                                 td(QStringLiteral("send_folder.choose_watched_folder"), QStringLiteral("Choose Watched Folder")), page);
    const QString folder_label = td(QStringLiteral("send_folder.folder_path"), QStringLiteral("Folder path"));
    _add_row(form, folder_label, folder_path_field, td(QStringLiteral("send_folder.folder_path_help"), QStringLiteral("The folder Envelorix watches for matching files. Choose it with the folder picker.")));
    folder_path_field->edit->setAccessibleName(folder_label);

    recursive_scan_check = new QCheckBox(td(QStringLiteral("send_folder.scan_subfolders"), QStringLiteral("Scan subfolders too")), page);
    recursive_scan_check->setChecked(stored_flag(filters, "recursive_scan", false));
    _add_row(form, td(QStringLiteral("send_folder.recursive_scan"), QStringLiteral("Recursive scan")), recursive_scan_check,
             td(QStringLiteral("send_folder.recursive_scan_help"), QStringLiteral("Also scans the subfolders of the watched folder. Result folders inside the watched folder are skipped.")));

    auto pattern = filters.find("filename_pattern");
    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    filename_pattern_edit = new LineEditWithButton(pattern == filters.end() ? QStringLiteral("*") : json_text(filters, "filename_pattern"), insert_text, page);
    filename_variable_combo = new QComboBox(page);
    filename_variable_combo->setAccessibleName(insert_text);
    const QString pattern_label = td(QStringLiteral("send_folder.filename_pattern"), QStringLiteral("Filename pattern"));
    _add_row(form, pattern_label, field_row(page, filename_pattern_edit, filename_variable_combo),
             td(QStringLiteral("send_folder.filename_pattern_help"), QStringLiteral("Use one or more comma-separated wildcard rules such as *.pdf, invoice_*, invoice_{customer_id}_*, or report_{dd}_{mm}_{yyyy}. Each rule is checked against the full filename. You may include the file ending in the pattern or leave it out and filter endings below. Placeholders like {customer_id} are extracted from the filename and used as the address-book lookup key. Workflow variables like {dd}, {mm}, and {yyyy} are also available here. Allowed file types are an extra filter and do not replace the filename pattern.")));
    filename_pattern_edit->edit->setAccessibleName(pattern_label);
    connect(filename_pattern_edit->button, &QPushButton::clicked, this, [this] { _insert_filename_variable(); });
    _update_filename_variable_ui();

    extensions_field = new ExtensionSelector(json_text(filters, "extensions"), page);
    _add_row(form, td(QStringLiteral("send_folder.allowed_file_types"), QStringLiteral("Allowed file types")), extensions_field,
             td(QStringLiteral("send_folder.allowed_file_types_help"), QStringLiteral("Optional extra file-ending filter. Pick common file types here. For other types, enable Other and enter values like zip, rar, 7z, or xml without * or dots. Leave empty to allow any file type.")));

    stable_seconds_spin = new QSpinBox(page);
    stable_seconds_spin->setRange(0, 3600);
    stable_seconds_spin->setValue(stored_int(filters, "stable_seconds", 5, false));
    _add_row(form, td(QStringLiteral("send_folder.wait_until_stable"), QStringLiteral("Wait until file is stable (seconds)")), stable_seconds_spin,
             td(QStringLiteral("send_folder.wait_until_stable_help"), QStringLiteral("A file is sent only after its size and modification time stayed unchanged for this many seconds, so files that are still being copied are not sent too early.")));

    duplicate_prevention_check = new QCheckBox(td(QStringLiteral("send_folder.send_once_per_unchanged_file"), QStringLiteral("Send only once per unchanged file")), page);
    duplicate_prevention_check->setChecked(stored_flag(filters, "duplicate_prevention", true));
    _add_row(form, td(QStringLiteral("send_folder.resend_control"), QStringLiteral("Resend control")), duplicate_prevention_check,
             td(QStringLiteral("send_folder.resend_control_help"), QStringLiteral("Envelorix remembers every file it sent and sends it again only when it changes. Turn this off to let already processed files be sent again.")));

    _register_field(QStringLiteral("folder_path"), folder_path_field);
    _register_field(QStringLiteral("filename_pattern"), filename_pattern_edit);
    _validators[QStringLiteral("source")] = [this] { return _validate_source(); };
}

void SendFolderWorkflowDialog::_build_results_page() {
    const Json actions = config_section(_config, "actions");
    WorkflowWizardPage *page = _add_page(QStringLiteral("results"),
                                         td(QStringLiteral("send_folder.results_title"), QStringLiteral("File Action Results")),
                                         td(QStringLiteral("send_folder.results_help"), QStringLiteral("These actions apply only to the triggering file, never to fixed or additional attachments.")));
    move_file_to_field = new DirectoryPickerField(json_text(actions, "move_file_to"),
                                                  td(QStringLiteral("send_folder.choose_success_destination"), QStringLiteral("Choose Success Destination")), page);
    copy_file_to_field = new DirectoryPickerField(json_text(actions, "copy_file_to"),
                                                  td(QStringLiteral("send_folder.choose_copy_destination"), QStringLiteral("Choose Copy Destination")), page);
    error_move_file_to_field = new DirectoryPickerField(json_text(actions, "error_move_file_to"),
                                                        td(QStringLiteral("send_folder.choose_error_destination"), QStringLiteral("Choose Error Destination")), page);
    delete_after_success_check = new QCheckBox(td(QStringLiteral("send_folder.delete_after_success"), QStringLiteral("Delete triggering file after success")), page);
    delete_after_success_check->setChecked(stored_flag(actions, "delete_after_success", false));

    // Empty result folders are seeded with the watched folder's defaults, which keep following it;
    // so do stored ones that still hold the default of the stored watched folder.
    _move_file_to_default = _default_result_path(QStringLiteral("sent"));
    _error_move_file_to_default = _default_result_path(QStringLiteral("error"));
    _update_send_folder_default_paths();
    connect(folder_path_field->edit, &QLineEdit::textChanged, this, [this] { _update_send_folder_default_paths(); });
    _on_address_book_changed();

    QFormLayout *form = page->add_form();
    const std::vector<std::tuple<QString, DirectoryPickerField *, QString>> folders = {
        {td(QStringLiteral("send_folder.move_on_success"), QStringLiteral("On success move file to")), move_file_to_field,
         td(QStringLiteral("send_folder.move_on_success_help"), QStringLiteral("Folder that receives the triggering file after a successful send. Default is sourceFolder/sent."))},
        {td(QStringLiteral("send_folder.copy_on_success"), QStringLiteral("On success copy file to")), copy_file_to_field,
         td(QStringLiteral("send_folder.copy_on_success_help"), QStringLiteral("Optional folder that receives a copy of the triggering file after a successful send."))},
        {td(QStringLiteral("send_folder.move_on_error"), QStringLiteral("On error move file to")), error_move_file_to_field,
         td(QStringLiteral("send_folder.move_on_error_help"), QStringLiteral("Default is sourceFolder/error. Envelorix retries a failed file up to 3 times. After the third failed try, the triggering file is moved here and skipped from future runs to avoid loops."))}};
    for (const auto &[label, field, help] : folders) {
        _add_row(form, label, field, help);
        field->edit->setAccessibleName(label);
    }
    _add_row(form, td(QStringLiteral("send_folder.delete_triggering_file"), QStringLiteral("Delete triggering file")), delete_after_success_check,
             td(QStringLiteral("send_folder.delete_triggering_file_help"), QStringLiteral("Deletes the triggering file after a successful send, once its copies are made, instead of moving it to the success folder. Envelorix still remembers it, so the same file is never sent again.")));
}

QString SendFolderWorkflowDialog::_filename_pattern() const {
    const QString pattern = filename_pattern_edit->text().trimmed();
    return pattern.isEmpty() ? QStringLiteral("*") : pattern;
}

QString SendFolderWorkflowDialog::_infer_filename_lookup_key(const QString &pattern) {
    // The engine's own rule, so the editor demands exactly the placeholder a run will look up.
    const QStringList keys = workflow_rules::filename_lookup_keys(pattern);
    return keys.isEmpty() ? QString() : keys.first();
}

CheckResult SendFolderWorkflowDialog::_validate_source() const {
    CheckResult result;
    // Whether the folder exists is left to the run: it may be a share that is offline right now.
    if (folder_path_field->text().trimmed().isEmpty())
        result.field_errors.set(QStringLiteral("folder_path"),
                                td(QStringLiteral("send_folder.folder_path_required"),
                                   QStringLiteral("Folder path is required for Send from Folder workflows.")));
    result.field_errors.merge(basics->check_placeholder_usage(
        filename_pattern_edit->text().trimmed(), QStringLiteral("filename_pattern"), combo_id(basics->address_book_combo).has_value(),
        DATE_VARIABLES,
        td(QStringLiteral("send_folder.filename_pattern_no_address_book"),
           QStringLiteral("Filename pattern uses an address-book field, but no address book is selected.")),
        td(QStringLiteral("send_folder.filename_pattern_unknown_field"), QStringLiteral("Filename pattern uses unknown field '{field}'."))));
    return result;
}

CheckResult SendFolderWorkflowDialog::_validate_mail() {
    CheckResult result = BaseWorkflowWizardDialog::_validate_mail();
    const auto book_id = combo_id(basics->address_book_combo);
    if (combo_value(recipient_mode_combo) != QLatin1String("address_book") || !book_id) return result;

    const QString key = _infer_filename_lookup_key(_filename_pattern());
    const QString field_key = QStringLiteral("filename_pattern");
    if (key.isEmpty()) {
        result.field_errors.set(field_key, td(QStringLiteral("send_folder.filename_pattern_lookup_required"),
                                              QStringLiteral("Filename pattern must contain one address-book lookup field like {customer_id} when recipient mode uses address-book lookup.")));
        return result;
    }
    QStringList columns;
    if (auto it = address_book_columns.find(*book_id); it != address_book_columns.end())
        for (const QString &column : it->second) columns << column.trimmed().toLower();
    if (!columns.contains(key.trimmed().toLower())) {
        result.field_errors.set(field_key, ft(QStringLiteral("send_folder.address_book_missing_lookup_column"),
                                              QStringLiteral("Address book has no column named '{field}' for the filename lookup."),
                                              {{QStringLiteral("field"), key}}));
        return result;
    }
    result.field_errors.merge(basics->check_column_uniqueness(
        key, field_key,
        ft(QStringLiteral("send_folder.filename_lookup_column_label"), QStringLiteral("Filename lookup column '{field}'"),
           {{QStringLiteral("field"), key}})));
    return result;
}

QString SendFolderWorkflowDialog::_summary_text() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    auto result_path = [this](const DirectoryPickerField *field, const QString &suffix) {
        const QString text = field->text();
        return text.isEmpty() ? _default_result_path(suffix) : text;
    };
    QStringList lines = basics->summary_lines();
    lines << QString() << td(QStringLiteral("send_folder.source_title"), QStringLiteral("Folder Source"));
    lines << line("send_folder.summary_folder_path", "Folder path: {value}", folder_path_field->text());
    lines << line("send_folder.summary_manual_run", "Manual run only: {value}", _yes_no(_manual_run_only_enabled()));
    lines << line("send_folder.summary_filename_pattern", "Filename pattern: {value}", _filename_pattern());
    lines << line("send_folder.summary_allowed_file_types", "Allowed file types: {value}", extensions_field->value());
    lines << line("send_folder.summary_stable_seconds", "Stable seconds: {value}", QString::number(stable_seconds_spin->value()));
    lines << line("send_folder.summary_recursive_scan", "Recursive scan: {value}", _yes_no(recursive_scan_check->isChecked()));
    lines << line("send_folder.summary_send_once", "Send only once per unchanged file: {value}",
                  _yes_no(duplicate_prevention_check->isChecked()));
    if (!_manual_run_only_enabled())
        lines << line("send_folder.summary_check_every", "Check every (seconds): {value}", QString::number(scan_interval_spin->value()));
    lines << _recipient_summary_lines();
    lines << QString() << td(QStringLiteral("send_folder.mail_setup_title"), QStringLiteral("Mail Setup"));
    lines << line("send_folder.summary_related_pattern", "Additional attachments pattern: {value}", related_pattern_edit->text().trimmed());
    lines << line("send_folder.summary_send_delay", "Send delay (ms): {value}", QString::number(send_delay_spin->value()));
    lines << line("send_folder.summary_max_emails", "Max emails per run: {value}", QString::number(max_emails_per_run_spin->value()));
    // Each file adds its name parts and the fields its name fills through the pattern.
    QStringList file_keys = {QStringLiteral("filename"),  QStringLiteral("basename"),         QStringLiteral("extension"),
                             QStringLiteral("file_size"), QStringLiteral("file_created_at"), QStringLiteral("file_modified_at"),
                             QStringLiteral("folder")};
    file_keys << workflow_rules::filename_lookup_keys(_filename_pattern());
    lines << summary_page->unfilled_template_summary_lines(file_keys);
    lines << QString() << td(QStringLiteral("send_folder.results_title"), QStringLiteral("File Action Results"));
    lines << line("send_folder.summary_move_on_success", "On success move file to: {value}", result_path(move_file_to_field, QStringLiteral("sent")));
    lines << line("send_folder.summary_copy_on_success", "On success copy file to: {value}", copy_file_to_field->text());
    lines << line("send_folder.summary_move_on_error", "On error move file to: {value}", result_path(error_move_file_to_field, QStringLiteral("error")));
    lines << line("send_folder.summary_delete_triggering_file", "Delete triggering file: {value}",
                  _yes_no(delete_after_success_check->isChecked()));
    lines << report_page->summary_lines();
    return lines.join(QLatin1Char('\n'));
}

Workflow SendFolderWorkflowDialog::value() const {
    Workflow out = _base_value();
    Json &config = out.config;

    Json trigger = Json::object();
    trigger["mode"] = _manual_run_only_enabled() ? "manual" : "scan";
    trigger["folder_path"] = folder_path_field->text().trimmed().toStdString();
    trigger["interval_seconds"] = scan_interval_spin->value();
    write_section(config, "trigger", trigger);

    Json filters = Json::object();
    filters["filename_pattern"] = _filename_pattern().toStdString();
    filters["extensions"] = extensions_field->value().toStdString();
    filters["stable_seconds"] = stable_seconds_spin->value();
    filters["duplicate_prevention"] = duplicate_prevention_check->isChecked();
    filters["recursive_scan"] = recursive_scan_check->isChecked();
    write_section(config, "filters", filters);

    // The engine takes the address-book lookup from the filename pattern, not from the
    // recipients' lookup keys, which the shared writer leaves empty.
    _write_mail_setup_sections(config, attach_original_check->isChecked());
    config["recipients"]["reply_to"] = reply_to_edit->text().trimmed().toStdString();
    config["attachments"]["related_pattern"] = related_pattern_edit->text().trimmed().toStdString();

    report_page->apply(out);
    Json actions = Json::object();
    actions["send_email"] = true;
    actions["move_file_to"] = move_file_to_field->text().trimmed().toStdString();
    actions["copy_file_to"] = copy_file_to_field->text().trimmed().toStdString();
    actions["error_move_file_to"] = error_move_file_to_field->text().trimmed().toStdString();
    actions["archive_to"] = "";
    actions["delete_after_success"] = delete_after_success_check->isChecked();
    actions["error_retry_limit"] = 3;
    write_section(config, "actions", actions);
    return out;
}

}  // namespace envelorix
