#include "envelorix/editors/workflow/send_folder_pages.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/field_room.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <tuple>

namespace envelorix {

namespace {

const QStringList DATE_VARIABLES = {QStringLiteral("dd"), QStringLiteral("mm"), QStringLiteral("yyyy")};

}  // namespace

// --- Folder source ------------------------------------------------------------------------------------------

SendFolderSourcePage::SendFolderSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent) : WorkflowSourcePage(frame, parent) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    build_manual_run_toggle(form, td(QStringLiteral("send_folder.manual_run_help"), QStringLiteral("When switched on, the workflow runs only when you start it, and Envelorix stops checking the folder automatically.")));

    scan_interval_spin = new QSpinBox(this);
    keep_spin_box_whole(scan_interval_spin);
    scan_interval_spin->setRange(5, 86400);
    QWidget *interval_label = frame._add_row(form, td(QStringLiteral("send_folder.check_every_seconds"), QStringLiteral("Check every (seconds)")),
                                             scan_interval_spin, td(QStringLiteral("send_folder.check_every_seconds_help"), QStringLiteral("Number of seconds between two checks of the folder.")));
    bind_manual_run_row(interval_label, scan_interval_spin);

    folder_path_field = new DirectoryPickerField(QString(), td(QStringLiteral("send_folder.choose_watched_folder"), QStringLiteral("Choose Watched Folder")), this);
    const QString folder_label = td(QStringLiteral("send_folder.folder_path"), QStringLiteral("Folder path"));
    frame._add_row(form, folder_label, folder_path_field, td(QStringLiteral("send_folder.folder_path_help"), QStringLiteral("The folder Envelorix watches for matching files. Choose it with the folder picker.")));
    folder_path_field->edit->setAccessibleName(folder_label);

    recursive_scan_check = new WrappingCheckBox(td(QStringLiteral("send_folder.scan_subfolders"), QStringLiteral("Scan subfolders too")), this);
    frame._add_row(form, td(QStringLiteral("send_folder.recursive_scan"), QStringLiteral("Recursive scan")), recursive_scan_check,
                   td(QStringLiteral("send_folder.recursive_scan_help"), QStringLiteral("Also scans the subfolders of the watched folder. Result folders inside the watched folder are skipped.")));

    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    filename_pattern_edit = new LineEditWithButton(QString(), insert_text, this);
    keep_room_for(filename_pattern_edit->edit, TYPICAL_FILE_PATTERN);
    filename_variable_combo = new QComboBox(this);
    filename_variable_combo->setAccessibleName(insert_text);
    const QString pattern_label = td(QStringLiteral("send_folder.filename_pattern"), QStringLiteral("Filename pattern"));
    frame._add_row(form, pattern_label, field_row(this, filename_pattern_edit, filename_variable_combo),
                   td(QStringLiteral("send_folder.filename_pattern_help"), QStringLiteral("Use one or more comma-separated wildcard rules such as *.pdf, invoice_*, invoice_{customer_id}_*, or report_{dd}_{mm}_{yyyy}. Each rule is checked against the full filename. You may include the file ending in the pattern or leave it out and filter endings below. Placeholders like {customer_id} are extracted from the filename and used as the address-book lookup key. Workflow variables like {dd}, {mm}, and {yyyy} are also available here. Allowed file types are an extra filter and do not replace the filename pattern.")));
    filename_pattern_edit->edit->setAccessibleName(pattern_label);
    connect(filename_pattern_edit->button, &QPushButton::clicked, this,
            [this] { insert_placeholder(filename_pattern_edit, filename_variable_combo); });

    extensions_field = new ExtensionSelector(QString(), this);
    frame._add_row(form, td(QStringLiteral("send_folder.allowed_file_types"), QStringLiteral("Allowed file types")), extensions_field,
                   td(QStringLiteral("send_folder.allowed_file_types_help"), QStringLiteral("Optional extra file-ending filter. Pick common file types here. For other types, enable Other and enter values like zip, rar, 7z, or xml without * or dots. Leave empty to allow any file type.")));

    stable_seconds_spin = new QSpinBox(this);
    keep_spin_box_whole(stable_seconds_spin);
    stable_seconds_spin->setRange(0, 3600);
    frame._add_row(form, td(QStringLiteral("send_folder.wait_until_stable"), QStringLiteral("Wait until file is stable (seconds)")), stable_seconds_spin,
                   td(QStringLiteral("send_folder.wait_until_stable_help"), QStringLiteral("A file is sent only after its size and modification time stayed unchanged for this many seconds, so files that are still being copied are not sent too early.")));

    duplicate_prevention_check = new WrappingCheckBox(td(QStringLiteral("send_folder.send_once_per_unchanged_file"), QStringLiteral("Send only once per unchanged file")), this);
    frame._add_row(form, td(QStringLiteral("send_folder.resend_control"), QStringLiteral("Resend control")), duplicate_prevention_check,
                   td(QStringLiteral("send_folder.resend_control_help"), QStringLiteral("Envelorix remembers every file it sent and sends it again only when it changes. Turn this off to let already processed files be sent again.")));

    frame._register_field(QStringLiteral("folder_path"), folder_path_field);
    frame._register_field(QStringLiteral("filename_pattern"), filename_pattern_edit);
}

void SendFolderSourcePage::load(const Workflow &workflow) {
    WorkflowSourcePage::load(workflow);
    const Json trigger = config_section(workflow.config, "trigger");
    const Json filters = config_section(workflow.config, "filters");
    scan_interval_spin->setValue(stored_int(trigger, "interval_seconds", 900, true));
    folder_path_field->set_text(json_text(trigger, "folder_path"));
    recursive_scan_check->setChecked(stored_flag(filters, "recursive_scan", false));
    const bool has_pattern = filters.find("filename_pattern") != filters.end();
    filename_pattern_edit->setText(has_pattern ? json_text(filters, "filename_pattern") : QStringLiteral("*"));
    extensions_field->set_value(json_text(filters, "extensions"));
    stable_seconds_spin->setValue(stored_int(filters, "stable_seconds", 5, false));
    duplicate_prevention_check->setChecked(stored_flag(filters, "duplicate_prevention", true));
    refresh_filename_variables();
}

void SendFolderSourcePage::refresh_filename_variables() {
    _frame._populate_variable_combo(filename_variable_combo);
    filename_pattern_edit->button->setVisible(true);
    filename_pattern_edit->button->setEnabled(true);
    filename_variable_combo->setVisible(true);
    filename_variable_combo->setEnabled(true);
}

QString SendFolderSourcePage::filename_pattern() const {
    const QString pattern = filename_pattern_edit->text().trimmed();
    return pattern.isEmpty() ? QStringLiteral("*") : pattern;
}

CheckResult SendFolderSourcePage::check() const {
    CheckResult result;
    // Whether the folder exists is left to the run: it may be a share that is offline right now.
    if (folder_path_field->text().trimmed().isEmpty())
        result.field_errors.set(QStringLiteral("folder_path"),
                                _frame.td(QStringLiteral("send_folder.folder_path_required"),
                                          QStringLiteral("Folder path is required for Send from Folder workflows.")));
    const WorkflowBasicsPage &basics = *_frame.basics;
    result.field_errors.merge(basics.check_placeholder_usage(
        filename_pattern_edit->text().trimmed(), QStringLiteral("filename_pattern"), combo_id(basics.address_book_combo).has_value(),
        DATE_VARIABLES,
        _frame.td(QStringLiteral("send_folder.filename_pattern_no_address_book"),
                  QStringLiteral("Filename pattern uses an address-book field, but no address book is selected.")),
        _frame.td(QStringLiteral("send_folder.filename_pattern_unknown_field"), QStringLiteral("Filename pattern uses unknown field '{field}'."))));
    return result;
}

void SendFolderSourcePage::apply(Workflow &workflow) const {
    Json trigger = Json::object();
    trigger["mode"] = manual_run_only() ? "manual" : "scan";
    trigger["folder_path"] = folder_path_field->text().trimmed().toStdString();
    trigger["interval_seconds"] = scan_interval_spin->value();
    write_section(workflow.config, "trigger", trigger);

    Json filters = Json::object();
    filters["filename_pattern"] = filename_pattern().toStdString();
    filters["extensions"] = extensions_field->value().toStdString();
    filters["stable_seconds"] = stable_seconds_spin->value();
    filters["duplicate_prevention"] = duplicate_prevention_check->isChecked();
    filters["recursive_scan"] = recursive_scan_check->isChecked();
    write_section(workflow.config, "filters", filters);
}

QStringList SendFolderSourcePage::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    QStringList lines;
    lines << QString() << _frame.td(QStringLiteral("send_folder.source_title"), QStringLiteral("Folder Source"));
    lines << line("send_folder.summary_folder_path", "Folder path: {value}", folder_path_field->text());
    lines << line("send_folder.summary_manual_run", "Manual run only: {value}", _frame._yes_no(manual_run_only()));
    lines << line("send_folder.summary_filename_pattern", "Filename pattern: {value}", filename_pattern());
    lines << line("send_folder.summary_allowed_file_types", "Allowed file types: {value}", extensions_field->value());
    lines << line("send_folder.summary_stable_seconds", "Stable seconds: {value}", QString::number(stable_seconds_spin->value()));
    lines << line("send_folder.summary_recursive_scan", "Recursive scan: {value}", _frame._yes_no(recursive_scan_check->isChecked()));
    lines << line("send_folder.summary_send_once", "Send only once per unchanged file: {value}",
                  _frame._yes_no(duplicate_prevention_check->isChecked()));
    if (!manual_run_only())
        lines << line("send_folder.summary_check_every", "Check every (seconds): {value}", QString::number(scan_interval_spin->value()));
    return lines;
}

// --- File action results ------------------------------------------------------------------------------------

SendFolderResultsPage::SendFolderResultsPage(BaseWorkflowWizardDialog &frame, const SendFolderSourcePage &source, QWidget *parent)
    : WorkflowWizardPage(parent), _frame(frame), _source(source) {
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    move_file_to_field = new DirectoryPickerField(QString(), td(QStringLiteral("send_folder.choose_success_destination"), QStringLiteral("Choose Success Destination")), this);
    copy_file_to_field = new DirectoryPickerField(QString(), td(QStringLiteral("send_folder.choose_copy_destination"), QStringLiteral("Choose Copy Destination")), this);
    error_move_file_to_field = new DirectoryPickerField(QString(), td(QStringLiteral("send_folder.choose_error_destination"), QStringLiteral("Choose Error Destination")), this);
    delete_after_success_check = new WrappingCheckBox(td(QStringLiteral("send_folder.delete_after_success"), QStringLiteral("Delete triggering file after success")), this);
    connect(source.folder_path_field->edit, &QLineEdit::textChanged, this, [this] { update_default_paths(); });

    QFormLayout *form = add_form();
    const std::vector<std::tuple<QString, DirectoryPickerField *, QString>> folders = {
        {td(QStringLiteral("send_folder.move_on_success"), QStringLiteral("On success move file to")), move_file_to_field,
         td(QStringLiteral("send_folder.move_on_success_help"), QStringLiteral("Folder that receives the triggering file after a successful send. Default is sourceFolder/sent."))},
        {td(QStringLiteral("send_folder.copy_on_success"), QStringLiteral("On success copy file to")), copy_file_to_field,
         td(QStringLiteral("send_folder.copy_on_success_help"), QStringLiteral("Optional folder that receives a copy of the triggering file after a successful send."))},
        {td(QStringLiteral("send_folder.move_on_error"), QStringLiteral("On error move file to")), error_move_file_to_field,
         td(QStringLiteral("send_folder.move_on_error_help"), QStringLiteral("Default is sourceFolder/error. Envelorix retries a failed file up to 3 times. After the third failed try, the triggering file is moved here and skipped from future runs to avoid loops."))}};
    for (const auto &[label, field, help] : folders) {
        frame._add_row(form, label, field, help);
        field->edit->setAccessibleName(label);
    }
    frame._add_row(form, td(QStringLiteral("send_folder.delete_triggering_file"), QStringLiteral("Delete triggering file")), delete_after_success_check,
                   td(QStringLiteral("send_folder.delete_triggering_file_help"), QStringLiteral("Deletes the triggering file after a successful send, once its copies are made, instead of moving it to the success folder. Envelorix still remembers it, so the same file is never sent again.")));
}

void SendFolderResultsPage::load(const Workflow &workflow) {
    const Json actions = config_section(workflow.config, "actions");
    move_file_to_field->set_text(json_text(actions, "move_file_to"));
    copy_file_to_field->set_text(json_text(actions, "copy_file_to"));
    error_move_file_to_field->set_text(json_text(actions, "error_move_file_to"));
    delete_after_success_check->setChecked(stored_flag(actions, "delete_after_success", false));
    _move_file_to_default = default_result_path(QStringLiteral("sent"));
    _error_move_file_to_default = default_result_path(QStringLiteral("error"));
    update_default_paths();
}

QString SendFolderResultsPage::default_result_path(const QString &suffix) const {
    QString folder = _source.folder_path_field->text();
    if (folder.trimmed().isEmpty()) return QString();
    if (folder == QLatin1String("~") || folder.startsWith(QLatin1String("~/")) || folder.startsWith(QLatin1String("~\\")))
        folder = QDir::homePath() + folder.mid(1);
    const QChar separator = QDir::separator();
    if (folder.endsWith(separator) || folder.endsWith(QLatin1Char('/'))) return folder + suffix;
    return folder + separator + suffix;
}

void SendFolderResultsPage::update_default_paths() {
    auto refresh = [this](DirectoryPickerField *field, QString &last_default, const QString &suffix) {
        const QString current = field->edit->text();
        if (current.trimmed().isEmpty() || (!last_default.isEmpty() && current == last_default)) {
            last_default = default_result_path(suffix);
            field->set_text(last_default);
        }
    };
    refresh(move_file_to_field, _move_file_to_default, QStringLiteral("sent"));
    refresh(error_move_file_to_field, _error_move_file_to_default, QStringLiteral("error"));
}

void SendFolderResultsPage::apply(Workflow &workflow) const {
    Json actions = Json::object();
    actions["send_email"] = true;
    actions["move_file_to"] = move_file_to_field->text().trimmed().toStdString();
    actions["copy_file_to"] = copy_file_to_field->text().trimmed().toStdString();
    actions["error_move_file_to"] = error_move_file_to_field->text().trimmed().toStdString();
    actions["archive_to"] = "";
    actions["delete_after_success"] = delete_after_success_check->isChecked();
    actions["error_retry_limit"] = 3;
    write_section(workflow.config, "actions", actions);
}

QStringList SendFolderResultsPage::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    auto result_path = [this](const DirectoryPickerField *field, const QString &suffix) {
        const QString text = field->text();
        return text.isEmpty() ? default_result_path(suffix) : text;
    };
    QStringList lines;
    lines << QString() << _frame.td(QStringLiteral("send_folder.results_title"), QStringLiteral("File Action Results"));
    lines << line("send_folder.summary_move_on_success", "On success move file to: {value}", result_path(move_file_to_field, QStringLiteral("sent")));
    lines << line("send_folder.summary_copy_on_success", "On success copy file to: {value}", copy_file_to_field->text());
    lines << line("send_folder.summary_move_on_error", "On error move file to: {value}", result_path(error_move_file_to_field, QStringLiteral("error")));
    lines << line("send_folder.summary_delete_triggering_file", "Delete triggering file: {value}",
                  _frame._yes_no(delete_after_success_check->isChecked()));
    return lines;
}

}  // namespace envelorix
