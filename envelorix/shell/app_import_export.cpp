// The window's import and export: one JSON collection file per record kind, the
// full-configuration backup that replaces every definition and the settings, and the CSV
// files of an address book and of a profile's sender variables.

#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/services/csv_files.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/record_transfer_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QApplication>
#include <QFileInfo>

namespace envelorix {

namespace {

const QString JSON_FILTER = QStringLiteral("JSON Files (*.json)");
const QString CSV_FILTER = QStringLiteral("CSV Files (*.csv)");

// Resumes the automation loop however the import ends.
struct AutomationResume {
    AutomationService &automation;
    ~AutomationResume() { automation.start(); }
};

}  // namespace

void EnvelorixApp::_export_collection(const char *title_key, const char *title, const QString &file_name,
                                      const char *collection_type, const Json &items) {
    const QString path = dialog_service().save_file_name(this, td(QLatin1String(title_key), QLatin1String(title)),
                                                         file_name, JSON_FILTER);
    if (path.isEmpty()) return;
    _guarded([&] { manager_transfer_service->export_collection(path, QLatin1String(collection_type), items); });
}

template <typename ImportItems>
void EnvelorixApp::_import_collection(const char *title_key, const char *title, const char *collection_type,
                                      const char *report_key, const char *report_title, ImportItems &&import_items) {
    const QString path =
        dialog_service().open_file_name(this, td(QLatin1String(title_key), QLatin1String(title)), JSON_FILTER);
    if (path.isEmpty()) return;
    std::vector<Json> items;
    try {
        items = manager_transfer_service->import_collection(path, QLatin1String(collection_type));
    } catch (const std::exception &error) {
        return _show_error(error_text(error));
    }
    _guarded([&] {
        ImportReport report;
        const RecordTransferService transfer(*storage, *mail_profile_repository, _translate_fn(),
                                             _format_translation_fn());
        import_items(transfer, items, report);
        refresh_all();
        _show_information(report.summary_text(td(QLatin1String(report_key), QLatin1String(report_title)),
                                               _translate_fn(), _format_translation_fn()));
    });
}

// --- Collections ----------------------------------------------------------------------------------

void EnvelorixApp::_export_selected_mail_profiles() {
    const auto selected = _selected_profiles();
    if (selected.empty())
        return _need_selection("message.select_email_profiles_first", "Select one or more email profiles first.");
    _export_collection("dialog.export_email_profiles", "Export email profiles", QStringLiteral("mail-profiles.json"),
                       "mail_profiles", RecordTransferService::profile_export_items(selected));
}

void EnvelorixApp::_import_mail_profiles() {
    _import_collection("dialog.import_email_profiles", "Import email profiles", "mail_profiles",
                       "message.email_profile_import_finished", "Email profile import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_mail_profiles(items, report);
                       });
}

void EnvelorixApp::_export_selected_mail_templates() {
    const auto selected = _selected_mail_templates();
    if (selected.empty())
        return _need_selection("message.select_templates_first", "Select one or more templates first.");
    Json items;
    try {
        items = RecordTransferService::template_export_items(selected, storage->list_mail_templates());
    } catch (const std::exception &error) {
        return _show_error(error_text(error));
    }
    _export_collection("dialog.export_templates", "Export templates", QStringLiteral("mail-templates.json"),
                       "mail_templates", items);
}

void EnvelorixApp::_import_mail_templates() {
    _import_collection("dialog.import_templates", "Import templates", "mail_templates",
                       "message.template_import_finished", "Template import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_mail_templates(items, report);
                       });
}

void EnvelorixApp::_export_selected_address_books_json() {
    const auto selected = _selected_address_books();
    if (selected.empty())
        return _need_selection("message.select_address_books_first", "Select one or more address books first.");
    _export_collection("dialog.export_address_books", "Export address books", QStringLiteral("address-books.json"),
                       "address_books", RecordTransferService::address_book_export_items(selected));
}

void EnvelorixApp::_import_address_books_json() {
    _import_collection("dialog.import_address_books", "Import address books", "address_books",
                       "message.address_book_import_finished", "Address book import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_address_books(items, report);
                       });
}

void EnvelorixApp::_export_workflow() {
    const auto selected = _selected_workflows();
    if (selected.empty())
        return _need_selection("message.select_workflows_first", "Select one or more workflows first.");
    Json items;
    try {
        items = RecordTransferService(*storage, *mail_profile_repository, _translate_fn(), _format_translation_fn())
                    .workflow_export_items(selected);
    } catch (const std::exception &error) {
        return _show_error(error_text(error));
    }
    _export_collection("dialog.export_workflows", "Export workflows", QStringLiteral("workflows.json"), "workflows",
                       items);
}

void EnvelorixApp::_import_workflow() {
    _import_collection("dialog.import_workflow", "Import workflow", "workflows", "message.workflow_import_finished",
                       "Workflow import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_workflows(items, report);
                       });
}

// --- Full configuration -------------------------------------------------------------------------------

void EnvelorixApp::_export_full_config() {
    const QString path = dialog_service().save_file_name(
        this, td(QStringLiteral("dialog.export_full_app_config"), QStringLiteral("Export full app config")),
        QStringLiteral("envelorix-config.json"), JSON_FILTER);
    if (path.isEmpty()) return;
    _guarded([&] {
        const RecordTransferService transfer(*storage, *mail_profile_repository, _translate_fn(),
                                             _format_translation_fn());
        save_json(path, transfer.full_config(app_settings()));
    });
}

void EnvelorixApp::_import_full_config() {
    const QString path = dialog_service().open_file_name(
        this, td(QStringLiteral("dialog.import_full_app_config"), QStringLiteral("Import full app config")),
        JSON_FILTER);
    if (path.isEmpty()) return;
    const RecordTransferService transfer(*storage, *mail_profile_repository, _translate_fn(), _format_translation_fn());
    FullConfig config;
    try {
        config = transfer.parse_full_config(ManagerTransferService::read_json_file(path));
        // No run may save a workflow between the replace and its end: the loop pauses and
        // the runs in flight end first.
        AutomationResume resume{*automation_service};
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool idle = automation_service->pause(_import_wait_for_runs_ms);
        QApplication::restoreOverrideCursor();
        if (!idle)
            throw AppError(td(QStringLiteral("message.config_import_runs_busy"),
                              QStringLiteral("Workflows are still running. Import the configuration again when they "
                                             "have finished.")));
        transfer.replace_full_config(config);
    } catch (const std::exception &error) {
        return _show_error(error_text(error));
    }
    _running_workflow_names.clear();

    const AppSettings previous = app_settings();
    set_app_settings(config.settings);
    try {
        _sync_auto_start_setting();
        save_settings(settings_path(), config.settings);
    } catch (const std::exception &error) {
        set_app_settings(previous);
        try {
            _sync_auto_start_setting();
        } catch (const std::exception &) {
            // The first failure is the one reported.
        }
        _show_error(_format_translation(QStringLiteral("error.config_settings_not_saved"),
                                        QStringLiteral("The records were imported, but the settings were not "
                                                       "saved:\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
        _guarded([this] { refresh_all(); });
        return;
    }
    load_translations(config.settings.ui_language);
    _guarded([this] {
        _retranslate_ui();
        refresh_all();
    });
    _show_information(td(QStringLiteral("message.config_import_finished"),
                         QStringLiteral("Config import finished.\n\nSMTP and IMAP passwords are not restored from "
                                        "backups. Re-enter them in Email Profiles before using mail features.")));
}

// --- CSV -----------------------------------------------------------------------------------------------

void EnvelorixApp::_import_address_book_csv() {
    const QString path = dialog_service().open_file_name(
        this, td(QStringLiteral("dialog.import_address_book_csv"), QStringLiteral("Import address book CSV")),
        CSV_FILTER);
    if (path.isEmpty()) return;
    CsvTable table;
    try {
        table = read_csv_rows(path);
        validate_csv_headers(table.headers, {}, _format_translation_fn(), _translate_fn());
    } catch (const std::exception &error) {
        return _show_error(_format_translation(QStringLiteral("error.import_csv_failed"),
                                               QStringLiteral("Could not import CSV.\n\n{error}"),
                                               {{QStringLiteral("error"), error_text(error)}}));
    }
    if (table.rows.empty()) {
        dialog_service().message(this, QMessageBox::Warning, APP_NAME,
                                 td(QStringLiteral("error.csv_requires_one_data_row"),
                                    QStringLiteral("The CSV file must contain at least 1 data row to import.")));
        return;
    }
    Json columns = Json::array();
    for (const QString &header : table.headers) columns.push_back(header);
    Json entries = Json::array();
    for (const auto &row : table.rows) {
        Json entry = Json::object();
        for (const QString &header : table.headers) entry[header.toStdString()] = row.at(header);
        entries.push_back(std::move(entry));
    }
    AddressBook book;
    book.name = QFileInfo(path).completeBaseName();
    book.columns_json = to_pretty_json(columns);
    book.entries_json = to_pretty_json(entries);
    // Stored only when the user saves it in the editor.
    _edit_address_book(book);
}

void EnvelorixApp::_export_selected_address_book_csv() {
    const auto book = _selected_address_book();
    if (!book) return _need_selection("message.select_address_book_first", "Select an address book first.");
    const Json columns = address_book_columns(*book);
    if (!columns.is_array() || columns.empty()) {
        dialog_service().message(this, QMessageBox::Warning, APP_NAME,
                                 td(QStringLiteral("error.address_book_no_headers_export"),
                                    QStringLiteral("This address book has no header fields to export.")));
        return;
    }
    const QString path = dialog_service().save_file_name(
        this, td(QStringLiteral("dialog.export_address_book_csv"), QStringLiteral("Export address book CSV")),
        book->name + QStringLiteral(".csv"), CSV_FILTER);
    if (path.isEmpty()) return;
    const auto as_text = [](const Json &value) { return value.is_string() ? value.get<QString>() : py_str(value); };
    QStringList header;
    for (const Json &column : columns) header << as_text(column);
    std::vector<QStringList> records = {header};
    for (const Json &entry : address_book_entries(*book)) {
        if (!entry.is_object()) continue;
        QStringList record;
        for (const QString &column : header) {
            const auto it = entry.find(column.toStdString());
            record << (it == entry.end() || it->is_null() ? QString() : as_text(*it));
        }
        records.push_back(record);
    }
    try {
        write_csv_file(path, records);
    } catch (const std::exception &error) {
        _show_error(_format_translation(QStringLiteral("error.export_csv_failed"),
                                        QStringLiteral("Could not export CSV.\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
    }
}

void EnvelorixApp::_import_selected_profile_sender_vars_csv() {
    auto profile = _selected_profile();
    if (!profile) return _need_selection("message.select_email_profile_first", "Select an email profile first.");
    const QString path = dialog_service().open_file_name(
        this, td(QStringLiteral("dialog.import_sender_variables_csv"), QStringLiteral("Import sender variables CSV")),
        CSV_FILTER);
    if (path.isEmpty()) return;
    QStringList builtin;
    for (const auto &[name, description] : DEFAULT_SENDER_TEMPLATE_FIELDS) builtin << name;
    CsvTable table;
    try {
        table = read_csv_rows(path);
        validate_csv_headers(table.headers, builtin, _format_translation_fn(), _translate_fn());
    } catch (const std::exception &error) {
        return _show_error(_format_translation(QStringLiteral("error.import_csv_failed"),
                                               QStringLiteral("Could not import CSV.\n\n{error}"),
                                               {{QStringLiteral("error"), error_text(error)}}));
    }
    if (table.rows.size() != 1) {
        const QString text =
            table.rows.empty()
                ? td(QStringLiteral("error.sender_variables_requires_one_row"),
                     QStringLiteral("The CSV file must contain one sender variables row."))
                : _format_translation(QStringLiteral("error.sender_variables_multiple_rows"),
                                      QStringLiteral("The CSV file contains {count} rows. Sender variables import "
                                                     "supports exactly 1 row."),
                                      {{QStringLiteral("count"), QString::number(table.rows.size())}});
        dialog_service().message(this, QMessageBox::Warning, APP_NAME, text);
        return;
    }
    Json sender = Json::object();
    for (const QString &header : table.headers) {
        // The built-in names keep the spelling templates use, whatever the file's case.
        QString name = header;
        for (const QString &known : builtin)
            if (unicode_lower(known) == unicode_lower(header)) name = known;
        sender[(QStringLiteral("sender.") + name).toStdString()] = table.rows.front().at(header);
    }
    const QString sender_json = to_pretty_json(sender);
    if (profile->smtp_account) profile->smtp_account->sender_fields_json = sender_json;
    if (profile->imap_account) profile->imap_account->sender_fields_json = sender_json;
    try {
        mail_profile_repository->save_profile(profile->smtp_account, profile->imap_account);
    } catch (const std::exception &error) {
        return _show_error(error_text(error));
    }
    _guarded([this] { refresh_all(); });
    _show_information(_format_translation(
        QStringLiteral("message.sender_variables_import_finished"),
        QStringLiteral("Sender variables import finished.\n\nImported rows: {rows}\nColumns: {columns}"),
        {{QStringLiteral("rows"), QStringLiteral("1")}, {QStringLiteral("columns"), QString::number(table.headers.size())}}));
}

void EnvelorixApp::_export_selected_profile_sender_vars_csv() {
    const auto profile = _selected_profile();
    if (!profile) return _need_selection("message.select_email_profile_first", "Select an email profile first.");
    const QString source = profile->smtp_account   ? profile->smtp_account->sender_fields_json
                           : profile->imap_account ? profile->imap_account->sender_fields_json
                                                   : QString();
    const Json fields = normalize_sender_template_fields(source);
    const QString slug = profile->profile_name.isEmpty()
                             ? td(QStringLiteral("message.email_profile_slug"), QStringLiteral("email-profile"))
                             : profile->profile_name;
    const QString path = dialog_service().save_file_name(
        this, td(QStringLiteral("dialog.export_sender_variables_csv"), QStringLiteral("Export sender variables CSV")),
        slug + QStringLiteral("-sender-vars.csv"), CSV_FILTER);
    if (path.isEmpty()) return;
    QStringList header;
    QStringList values;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        header << QString::fromStdString(it.key());
        values << (it->is_string() ? it->get<QString>() : py_str(*it));
    }
    try {
        write_csv_file(path, {header, values});
    } catch (const std::exception &error) {
        _show_error(_format_translation(QStringLiteral("error.export_csv_failed"),
                                        QStringLiteral("Could not export CSV.\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
    }
}

}  // namespace envelorix
