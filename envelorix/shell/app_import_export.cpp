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
#include "envelorix/shell/import_job.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QFileInfo>
#include <chrono>

namespace envelorix {

namespace {

// Filter strings for the open and save dialogs. The JSON filter serves every collection and the
// full configuration. The CSV filter serves the address book and sender variable files.
const QString JSON_FILTER = QStringLiteral("JSON Files (*.json)");
const QString CSV_FILTER = QStringLiteral("CSV Files (*.csv)");

// Resumes the automation loop however the import ends.
struct AutomationResume {
    AutomationService &automation;
    // The destructor also runs while an exception leaves the worker's lambda, so a timeout
    // AppError or a failing replace still calls start after the stop.
    ~AutomationResume() { automation.start(); }
};

// Values handed to WorkProgress::set_phase. The label callback in _start_import turns them into
// text, and any value other than the two later phases shows the reading text.
enum ImportPhase { PHASE_READING, PHASE_WAITING_FOR_RUNS, PHASE_SAVING };

// How soon a Cancel is heard while the import waits for runs to end.
constexpr int CANCEL_SLICE_MS = 100;

}  // namespace

// A job that has reported finished counts as idle even before its deferred deletion has run.
bool EnvelorixApp::import_in_flight() const { return _import_job && !_import_job->finished(); }

// Builds the job from a worker callable and a completion callable. It returns false, starting
// nothing, while another job is still unfinished.
bool EnvelorixApp::_start_import(const QString &path, std::function<void(WorkProgress &)> work,
                                 std::function<void(const std::optional<QString> &)> done) {
    // One import at a time; the progress dialog keeps the window from starting another.
    if (import_in_flight()) return false;
    // The bare file name is captured by value, so the label callback does not depend on path after
    // this call returns. For example, "/home/x/books.json" becomes "books.json".
    const QString file_name = QFileInfo(path).fileName();
    // The waiting and saving phases get fixed texts. Every other phase gives the reading text with
    // the file name filled in, e.g. "Reading books.json...".
    const auto phase_label = [this, file_name](int phase) {
        if (phase == PHASE_WAITING_FOR_RUNS)
            return td(QStringLiteral("import.progress_waiting_for_runs"),
                      QStringLiteral("Waiting for running workflows to finish..."));
        if (phase == PHASE_SAVING)
            return td(QStringLiteral("import.progress_saving"), QStringLiteral("Saving the imported records..."));
        return _format_translation(QStringLiteral("import.progress_reading"), QStringLiteral("Reading {file}..."),
                                   {{QStringLiteral("file"), file_name}});
    };
    // The window is the job's parent. The pointer stays in _import_job so import_in_flight can ask
    // whether the job has finished.
    _import_job = new ImportJob(this, phase_label, td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")),
                                std::move(work), std::move(done));
    // Deletion is queued on ended, so the job is freed from the event loop after its signal has
    // been delivered rather than inside its own emission.
    connect(_import_job, &ImportJob::ended, _import_job, &QObject::deleteLater);
    return true;
}

// Asks for a target path with a suggested file name and writes the items tagged with
// collection_type. A cancelled dialog gives an empty path and writes nothing.
void EnvelorixApp::_export_collection(const char *title_key, const char *title, const QString &file_name,
                                      const char *collection_type, const Json &items) {
    // The title key and fallback are wrapped as QLatin1String, so callers pass plain Latin-1
    // literals.
    const QString path = dialog_service().save_file_name(this, td(QLatin1String(title_key), QLatin1String(title)),
                                                         file_name, JSON_FILTER);
    if (path.isEmpty()) return;
    // The write runs on the window thread inside _guarded, not on an import worker.
    _guarded([&] { manager_transfer_service->export_collection(path, QLatin1String(collection_type), items); });
}

// Shared driver for the four collection imports. The worker reads, parses and stores, then fills a
// report that the completion callable shows after a refresh.
template <typename ImportItems>
void EnvelorixApp::_import_collection(const char *title_key, const char *title, const char *collection_type,
                                      const char *report_key, const char *report_title, ImportItems &&import_items) {
    const QString path =
        dialog_service().open_file_name(this, td(QLatin1String(title_key), QLatin1String(title)), JSON_FILTER);
    if (path.isEmpty()) return;
    // Shared because the worker fills the report and the completion callable reads it, and both
    // callables outlive this call.
    auto report = std::make_shared<ImportReport>();
    const QString type = QLatin1String(collection_type);
    // The file is read, checked and stored on the worker; the window only shows the outcome.
    _start_import(
        path,
        [path, type, report, storage = storage, profiles = mail_profile_repository.get(), translate = _translate_fn(),
         format = _format_translation_fn(), import_items](WorkProgress &progress) {
            // Parsing finishes before any record is stored. If the file fails to read or check,
            // the exception ends the work before import_items runs, so nothing is written.
            const std::vector<Json> items = ManagerTransferService(translate, format).import_collection(path, type, &progress);
            // The phase changes only after the whole file has been parsed, so the saving label
            // appears only once writing is about to begin.
            progress.set_phase(PHASE_SAVING);
            progress.start_writing();
            // The transfer service is built on the worker from the captured storage and profile
            // repository. The callable passed in picks which kind of records it stores and adds
            // the outcome to the report.
            import_items(RecordTransferService(*storage, *profiles, translate, format), items, *report);
        },
        [this, report, report_key, report_title](const std::optional<QString> &error) {
            // On an error no refresh happens and no summary is shown; only the error text reaches
            // the user.
            if (error) return _show_error(*error);
            _guarded([&] {
                // The lists are refreshed before the summary, so they already show the imported
                // records while the summary dialog is open.
                refresh_all();
                _show_information(report->summary_text(td(QLatin1String(report_key), QLatin1String(report_title)),
                                                       _translate_fn(), _format_translation_fn()));
            });
        });
}

// --- Collections ----------------------------------------------------------------------------------

void EnvelorixApp::_export_selected_mail_profiles() {
    // An empty selection shows a hint and opens no file dialog.
    const auto selected = _selected_profiles();
    if (selected.empty())
        return _need_selection("message.select_email_profiles_first", "Select one or more email profiles first.");
    // Profiles need only the selection itself, so the static item builder suffices.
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
    // Template export also reads every stored template, and that read can throw. It happens before
    // the save dialog, so a failed read shows an error and no dialog.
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
        // Workflow items are built by a full service with storage and the profile repository. Any
        // exception is reported before the save dialog is opened.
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
    // The full configuration is exported on the window thread, unlike its import, which runs on a
    // worker.
    const QString path = dialog_service().save_file_name(
        this, td(QStringLiteral("dialog.export_full_app_config"), QStringLiteral("Export full app config")),
        QStringLiteral("envelorix-config.json"), JSON_FILTER);
    if (path.isEmpty()) return;
    _guarded([&] {
        const RecordTransferService transfer(*storage, *mail_profile_repository, _translate_fn(),
                                             _format_translation_fn());
        // The current in-memory settings go into the backup together with the stored definitions.
        // Any exception from building or saving it is handled by _guarded.
        save_json(path, transfer.full_config(app_settings()));
    });
}

void EnvelorixApp::_import_full_config() {
    const QString path = dialog_service().open_file_name(
        this, td(QStringLiteral("dialog.import_full_app_config"), QStringLiteral("Import full app config")),
        JSON_FILTER);
    if (path.isEmpty()) return;
    // The worker parses the backup into this shared object. The completion callable later reads
    // its settings part on the window thread.
    auto config = std::make_shared<FullConfig>();
    _start_import(
        path,
        [path, config, storage = storage, profiles = mail_profile_repository.get(), automation = automation_service.get(),
         wait_ms = _import_wait_for_runs_ms, translate = _translate_fn(),
         format = _format_translation_fn()](WorkProgress &progress) {
            // One service both parses the backup and replaces the stored configuration.
            const RecordTransferService transfer(*storage, *profiles, translate, format);
            *config = transfer.parse_full_config(ManagerTransferService::read_json_file(path, &progress));
            // A Cancel raised while reading stops the work here, before the automation loop is
            // touched.
            progress.check();
            // No run may save a workflow between the replace and its end: the loop stops and
            // the runs in flight end first. The wait is here, on the worker; it goes on the
            // moment the engine reports the last run ended, and hears Cancel between slices.
            progress.set_phase(PHASE_WAITING_FOR_RUNS);
            // The guard is constructed before stop, so every way out of the work from here on
            // restarts the loop, including stop itself throwing.
            AutomationResume resume{*automation};
            automation->stop();
            // The whole wait is bounded by wait_ms. With 5000, for example, there are about fifty
            // 100 ms slices before the timeout error.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
            // Each false return costs at most one slice. The loop ends when the engine reports
            // idle, when check throws on Cancel, or when the deadline passes.
            while (!automation->wait_until_idle(CANCEL_SLICE_MS)) {
                progress.check();
                // The deadline is tested after check, so a Cancel in the same slice wins over the
                // timeout message.
                if (std::chrono::steady_clock::now() >= deadline)
                    throw AppError(translate(QStringLiteral("message.config_import_runs_busy"),
                                             QStringLiteral("Workflows are still running. Import the configuration "
                                                            "again when they have finished.")));
            }
            // A Cancel that arrives during the final slice still stops the import before anything
            // is replaced.
            progress.check();
            progress.set_phase(PHASE_SAVING);
            progress.start_writing();
            // The replace runs while the loop is still stopped. The guard restarts the loop only
            // when this lambda exits.
            transfer.replace_full_config(*config);
        },
        [this, config](const std::optional<QString> &error) {
            // On an error the window keeps its settings; the imported settings are applied only
            // after a successful worker run.
            if (error) return _show_error(*error);
            // Settings are applied here on the window thread, after the stored records have
            // already been replaced.
            _apply_imported_settings(config->settings);
        });
}

// Applies the imported settings in memory, syncs auto-start and saves them to the settings file.
// If either step throws, the previous settings and auto-start state are restored, the error is
// reported and the lists are refreshed. The language and texts change only on success.
void EnvelorixApp::_apply_imported_settings(const AppSettings &imported) {
    // Emptied before the settings change, whether or not the save below succeeds.
    _running_workflow_names.clear();
    // A copy is kept so a failed sync or save can put the earlier settings back.
    const AppSettings previous = app_settings();
    set_app_settings(imported);
    try {
        _sync_auto_start_setting();
        save_settings(settings_path(), imported);
    } catch (const std::exception &error) {
        // Rolls back the in-memory settings and tries to resync auto-start. An exception from that
        // second sync is swallowed.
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
        // The lists are refreshed even on this path, because the records were already replaced on
        // the worker.
        _guarded([this] { refresh_all(); });
        return;
    }
    // Translations load before _retranslate_ui, so the widgets pick up the imported interface
    // language.
    load_translations(imported.ui_language);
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
    // The worker parses the CSV into this shared object, and the completion callable moves its
    // contents into a new address book.
    auto book = std::make_shared<CsvAddressBook>();
    _start_import(
        path,
        [path, book, translate = _translate_fn(), format = _format_translation_fn()](WorkProgress &progress) {
            *book = read_csv_address_book(path, format, translate, &progress);
        },
        [this, path, book](const std::optional<QString> &error) {
            if (error)
                return _show_error(_format_translation(QStringLiteral("error.import_csv_failed"),
                                                       QStringLiteral("Could not import CSV.\n\n{error}"),
                                                       {{QStringLiteral("error"), *error}}));
            // A file with headers but no data rows is refused with a warning, and no editor opens.
            if (book->rows == 0) {
                dialog_service().message(this, QMessageBox::Warning, APP_NAME,
                                         td(QStringLiteral("error.csv_requires_one_data_row"),
                                            QStringLiteral("The CSV file must contain at least 1 data row to import.")));
                return;
            }
            AddressBook imported;
            // The book is named after the file without its last extension, e.g. "team.list.csv"
            // gives "team.list".
            imported.name = QFileInfo(path).completeBaseName();
            // Moved, so the entries are not held twice while the editor is open.
            imported.columns_json = std::move(book->columns_json);
            imported.entries_json = std::move(book->entries_json);
            // Stored only when the user saves it in the editor.
            _edit_address_book(imported);
        });
}

void EnvelorixApp::_export_selected_address_book_csv() {
    const auto book = _selected_address_book();
    if (!book) return _need_selection("message.select_address_book_first", "Select an address book first.");
    const Json columns = address_book_columns(*book);
    // A book whose columns are not a non-empty array is refused before the save dialog appears.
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
    // String values are written as they are. Other JSON values, such as numbers, are converted to
    // text through py_str.
    const auto as_text = [](const Json &value) { return value.is_string() ? value.get<QString>() : py_str(value); };
    QStringList header;
    for (const Json &column : columns) header << as_text(column);
    // The header row is the first record, and every later record follows its column order.
    std::vector<QStringList> records = {header};
    for (const Json &entry : address_book_entries(*book)) {
        // Entries that are not JSON objects are skipped without a record.
        if (!entry.is_object()) continue;
        QStringList record;
        for (const QString &column : header) {
            // Each cell is looked up by its header text. A missing or null key gives an empty
            // cell, and keys not named in the header are left out of the file.
            const auto it = entry.find(column.toStdString());
            record << (it == entry.end() || it->is_null() ? QString() : as_text(*it));
        }
        records.push_back(record);
    }
    try {
        // Any exception from writing is shown with the CSV export message. A partly written file
        // is not removed here.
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
    // The built-in sender field names are collected once. They go to header validation on the
    // worker and are later used to restore the built-in spelling of headers.
    QStringList builtin;
    for (const auto &[name, description] : DEFAULT_SENDER_TEMPLATE_FIELDS) builtin << name;
    // Read on the worker, keeping only the first row: a file of many rows is refused anyway.
    auto table = std::make_shared<CsvTable>();
    // Counts every data row in the file, not only the one kept, so the store step can refuse a
    // file with zero rows or several rows.
    auto rows = std::make_shared<qint64>(0);
    _start_import(
        path,
        [path, table, rows, builtin, translate = _translate_fn(), format = _format_translation_fn()](WorkProgress &progress) {
            CsvReader reader(path, format);
            // Progress is measured in bytes. The total is the file size and the done value is
            // bytes_read.
            progress.set_total(reader.size());
            QStringList record;
            if (reader.next(record) && reader.record_line() == 1)
                for (const QString &name : record) table->headers << name.trimmed();
            // A header set that validation rejects throws here, before any data row is read.
            validate_csv_headers(table->headers, builtin, format, translate);
            while (reader.next(record)) {
                // Only the first data row is stored, and later rows are only counted. For a file
                // with three data rows, rows ends at 3 and table holds one row.
                if (++*rows == 1) {
                    std::map<QString, QString> row;
                    // A record shorter than the headers gets empty strings for the missing cells,
                    // and cells past the last header are dropped. If two headers are equal, the
                    // later column's value is kept.
                    for (qsizetype column = 0; column < table->headers.size(); ++column)
                        row[table->headers[column]] = column < record.size() ? record[column] : QString();
                    table->rows.push_back(std::move(row));
                }
                // Progress and Cancel are checked every 1000 rows, so a small file never checks
                // inside this loop.
                if (*rows % 1000 == 0) {
                    progress.set_done(reader.bytes_read());
                    progress.check();
                }
            }
        },
        [this, profile, table, rows, builtin](const std::optional<QString> &error) mutable {
            if (error)
                return _show_error(_format_translation(QStringLiteral("error.import_csv_failed"),
                                                       QStringLiteral("Could not import CSV.\n\n{error}"),
                                                       {{QStringLiteral("error"), *error}}));
            // The row count goes along with the table, because the table alone holds at most one
            // row.
            _store_sender_variables(*profile, *table, *rows, builtin);
        });
}

void EnvelorixApp::_store_sender_variables(MailProfileRecord profile, const CsvTable &table, qint64 rows,
                                           const QStringList &builtin) {
    // Only a file with exactly one data row is stored. For example, 0 rows gives the missing-row
    // text, and 3 rows gives the text saying the file contains 3 rows.
    if (rows != 1) {
        const QString text =
            rows == 0 ? td(QStringLiteral("error.sender_variables_requires_one_row"),
                           QStringLiteral("The CSV file must contain one sender variables row."))
                      : _format_translation(QStringLiteral("error.sender_variables_multiple_rows"),
                                            QStringLiteral("The CSV file contains {count} rows. Sender variables import "
                                                           "supports exactly 1 row."),
                                            {{QStringLiteral("count"), QString::number(rows)}});
        dialog_service().message(this, QMessageBox::Warning, APP_NAME, text);
        return;
    }
    Json sender = Json::object();
    // Every header becomes a "sender.<name>" key. Its value comes from the single stored row,
    // which has an entry for each header.
    for (const QString &header : table.headers) {
        // The built-in names keep the spelling templates use, whatever the file's case.
        QString name = header;
        for (const QString &known : builtin)
            if (unicode_lower(known) == unicode_lower(header)) name = known;
        sender[(QStringLiteral("sender.") + name).toStdString()] = table.rows.front().at(header);
    }
    // The same JSON text goes into whichever accounts the profile has, so the SMTP and IMAP sides
    // end up with identical sender fields.
    const QString sender_json = to_pretty_json(sender);
    if (profile.smtp_account) profile.smtp_account->sender_fields_json = sender_json;
    if (profile.imap_account) profile.imap_account->sender_fields_json = sender_json;
    try {
        // If the save throws, the error is shown, and neither a refresh nor the summary follows.
        mail_profile_repository->save_profile(profile.smtp_account, profile.imap_account);
    } catch (const std::exception &error) {
        return _show_error(error_text(error));
    }
    _guarded([this] { refresh_all(); });
    // The row count is always shown as 1, because only a one-row file reaches this point.
    _show_information(_format_translation(
        QStringLiteral("message.sender_variables_import_finished"),
        QStringLiteral("Sender variables import finished.\n\nImported rows: {rows}\nColumns: {columns}"),
        {{QStringLiteral("rows"), QStringLiteral("1")}, {QStringLiteral("columns"), QString::number(table.headers.size())}}));
}

void EnvelorixApp::_export_selected_profile_sender_vars_csv() {
    const auto profile = _selected_profile();
    if (!profile) return _need_selection("message.select_email_profile_first", "Select an email profile first.");
    // The SMTP account's fields are preferred. With neither account present, an empty text is
    // passed to normalize_sender_template_fields.
    const QString source = profile->smtp_account   ? profile->smtp_account->sender_fields_json
                           : profile->imap_account ? profile->imap_account->sender_fields_json
                                                   : QString();
    const Json fields = normalize_sender_template_fields(source);
    // A profile without a name falls back to a translated slug, e.g.
    // "email-profile-sender-vars.csv".
    const QString slug = profile->profile_name.isEmpty()
                             ? td(QStringLiteral("message.email_profile_slug"), QStringLiteral("email-profile"))
                             : profile->profile_name;
    const QString path = dialog_service().save_file_name(
        this, td(QStringLiteral("dialog.export_sender_variables_csv"), QStringLiteral("Export sender variables CSV")),
        slug + QStringLiteral("-sender-vars.csv"), CSV_FILTER);
    if (path.isEmpty()) return;
    QStringList header;
    QStringList values;
    // The file has one header line and one value line, matching the single row that the sender
    // variables import accepts.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        header << QString::fromStdString(it.key());
        values << (it->is_string() ? it->get<QString>() : py_str(*it));
    }
    try {
        // Any exception from writing is reported with the CSV export message.
        write_csv_file(path, {header, values});
    } catch (const std::exception &error) {
        _show_error(_format_translation(QStringLiteral("error.export_csv_failed"),
                                        QStringLiteral("Could not export CSV.\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
    }
}

}  // namespace envelorix
