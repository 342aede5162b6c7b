// The window's import and export: one JSON collection file per record kind, the
// full-configuration backup that replaces every definition and the settings, and the CSV
// files of an address book and of a profile's sender variables.

#include "envelorix/shell/controllers/import_export_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/services/csv_files.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/record_transfer_service.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/address_books_controller.h"
#include "envelorix/shell/controllers/profiles_controller.h"
#include "envelorix/shell/controllers/settings_controller.h"
#include "envelorix/shell/controllers/templates_controller.h"
#include "envelorix/shell/controllers/workflows_controller.h"
#include "envelorix/shell/import_job.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QFileInfo>
#include <chrono>

namespace envelorix {

namespace {

// File dialog filter shared by the collection files and the full-configuration backup.
const QString JSON_FILTER = QStringLiteral("JSON Files (*.json)");
const QString CSV_FILTER = QStringLiteral("CSV Files (*.csv)");

// Resumes the automation loop however the import ends.
struct AutomationResume {
    AutomationService &automation;
    // The destructor runs on every way out of the worker lambda once the object exists, including
    // the timeout AppError and any exception from a progress check, so the loop always starts
    // again.
    ~AutomationResume() { automation.start(); }
};

// The phases handed to WorkProgress::set_phase and turned into dialog text by phase_label; any
// value other than waiting or saving shows the reading text.
enum ImportPhase { PHASE_READING, PHASE_WAITING_FOR_RUNS, PHASE_SAVING };

// How soon a Cancel is heard while the import waits for runs to end.
constexpr int CANCEL_SLICE_MS = 100;

}  // namespace

// The QPointer reads null once the job has deleted itself after ended, so this deletes only a job
// that still exists.
ImportExportController::~ImportExportController() { delete _import_job.data(); }

// In flight means a job object is still alive and has not finished. After ended it is only queued
// for deleteLater, so for that short time a finished job can still be pointed to.
bool ImportExportController::import_in_flight() const { return _import_job && !_import_job->finished(); }

bool ImportExportController::_start_import(const QString &path, std::function<void(WorkProgress &)> work,
                                 std::function<void(const std::optional<QString> &)> done) {
    // One import at a time. A cancelled one ends within moments and this one follows it; any
    // other still running is named to the user.
    if (import_in_flight()) {
        // A cancelled job is about to end. This request is tied to its ended signal through a
        // queued connection, so the retry runs later from the event loop and goes through this
        // same check again. It returns true because the import is accepted, not refused.
        if (_import_job->progress().cancelled()) {
            connect(
                _import_job, &ImportJob::ended, this,
                [this, path, work = std::move(work), done = std::move(done)]() mutable {
                    _start_import(path, std::move(work), std::move(done));
                },
                Qt::QueuedConnection);
            return true;
        }
        // A job still running and not cancelled refuses the new import: the user is told and the
        // caller gets false.
        show_information(td(QStringLiteral("import.already_running"),
                            QStringLiteral("Another import is still running. Start this one when it has finished.")));
        return false;
    }
    // Only the bare file name appears in the reading label, e.g. "/home/u/books.json" shows as
    // "books.json".
    const QString file_name = QFileInfo(path).fileName();
    // The job calls this with the current phase to relabel its progress dialog. The captured file
    // name is a copy, so it does not depend on this call's locals.
    const auto phase_label = [this, file_name](int phase) {
        if (phase == PHASE_WAITING_FOR_RUNS)
            return td(QStringLiteral("import.progress_waiting_for_runs"),
                      QStringLiteral("Waiting for running workflows to finish..."));
        if (phase == PHASE_SAVING)
            return td(QStringLiteral("import.progress_saving"), QStringLiteral("Saving the imported records..."));
        return format(QStringLiteral("import.progress_reading"), QStringLiteral("Reading {file}..."),
                                   {{QStringLiteral("file"), file_name}});
    };
    // The job is parented to the window. It gets the label function, the Cancel text and, on its
    // own, the saving label, besides the work and the done callback.
    _import_job = new ImportJob(&_window, phase_label, td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")),
                                phase_label(PHASE_SAVING), std::move(work), std::move(done));
    // The job frees itself after ended; the QPointer then clears, and import_in_flight turns
    // false.
    connect(_import_job, &ImportJob::ended, _import_job, &QObject::deleteLater);
    return true;
}

void ImportExportController::_export_collection(const char *title_key, const char *title, const QString &file_name,
                                      const char *collection_type, const Json &items) {
    const QString path = dialog_service().save_file_name(&_window, td(QLatin1String(title_key), QLatin1String(title)),
                                                         file_name, JSON_FILTER);
    // An empty path means the user closed the save dialog; nothing is written.
    if (path.isEmpty()) return;
    // The export runs on the window thread inside guarded, so a failure to write the file is
    // handled there instead of escaping to the caller.
    guarded([&] { _services.manager_transfer_service->export_collection(path, QLatin1String(collection_type), items); });
}

// import_items gets a RecordTransferService built on the worker, the items read from the file and
// the shared report. Each collection import passes a lambda that picks its own import call.
template <typename ImportItems>
void ImportExportController::_import_collection(const char *title_key, const char *title, const char *collection_type,
                                      const char *report_key, const char *report_title, ImportItems &&import_items) {
    const QString path =
        dialog_service().open_file_name(&_window, td(QLatin1String(title_key), QLatin1String(title)), JSON_FILTER);
    if (path.isEmpty()) return;
    // The report is shared by the worker lambda and the done lambda: the worker fills it and done
    // reads its summary, whichever of them is released last.
    auto report = std::make_shared<ImportReport>();
    const QString type = QLatin1String(collection_type);
    // The file is read, checked and stored on the worker; the window only shows the outcome.
    _start_import(
        path,
        [path, type, report, storage = _services.storage, profiles = _services.mail_profile_repository.get(), translate = _services.translate_fn(),
         format = _services.format_translation_fn(), import_items](WorkProgress &progress) {
            // Reading and checking the collection envelope gets the progress object, so a large
            // file reports how far it is and can hear Cancel.
            const std::vector<Json> items = ManagerTransferService(translate, format).import_collection(path, type, &progress);
            // The phase moves to saving and start_writing is called before anything is stored. The
            // dialog then shows the saving text while import_items writes the records.
            progress.set_phase(PHASE_SAVING);
            progress.start_writing();
            import_items(RecordTransferService(*storage, *profiles, translate, format), items, *report);
        },
        [this, report, report_key, report_title](const std::optional<QString> &error) {
            if (error) return show_error(*error);
            guarded([&] {
                _window.refresh_all();
                show_information(report->summary_text(td(QLatin1String(report_key), QLatin1String(report_title)),
                                                       _services.translate_fn(), _services.format_translation_fn()));
            });
        });
}

// --- Collections ----------------------------------------------------------------------------------

void ImportExportController::export_selected_mail_profiles() {
    const auto selected = _controllers.profiles->selected_all();
    // need_selection returns void, so returning its result simply ends the export when nothing is
    // selected.
    if (selected.empty())
        return need_selection("message.select_email_profiles_first", "Select one or more email profiles first.");
    _export_collection("dialog.export_email_profiles", "Export email profiles", QStringLiteral("mail-profiles.json"),
                       "mail_profiles", RecordTransferService::profile_export_items(selected));
}

void ImportExportController::import_mail_profiles() {
    _import_collection("dialog.import_email_profiles", "Import email profiles", "mail_profiles",
                       "message.email_profile_import_finished", "Email profile import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_mail_profiles(items, report);
                       });
}

void ImportExportController::export_selected_mail_templates() {
    const auto selected = _controllers.templates->selected_all();
    if (selected.empty())
        return need_selection("message.select_templates_first", "Select one or more templates first.");
    Json items;
    try {
        // Builds the items before the save dialog opens, from the selection and every stored
        // template. If the storage read throws, the user sees the error and is never asked for a
        // path.
        items = RecordTransferService::template_export_items(selected, _services.storage->list_mail_templates());
    } catch (const std::exception &error) {
        return show_error(error_text(error));
    }
    _export_collection("dialog.export_templates", "Export templates", QStringLiteral("mail-templates.json"),
                       "mail_templates", items);
}

void ImportExportController::import_mail_templates() {
    _import_collection("dialog.import_templates", "Import templates", "mail_templates",
                       "message.template_import_finished", "Template import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_mail_templates(items, report);
                       });
}

void ImportExportController::export_selected_address_books_json() {
    const auto selected = _controllers.address_books->selected_all();
    if (selected.empty())
        return need_selection("message.select_address_books_first", "Select one or more address books first.");
    _export_collection("dialog.export_address_books", "Export address books", QStringLiteral("address-books.json"),
                       "address_books", RecordTransferService::address_book_export_items(selected));
}

void ImportExportController::import_address_books_json() {
    _import_collection("dialog.import_address_books", "Import address books", "address_books",
                       "message.address_book_import_finished", "Address book import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_address_books(items, report);
                       });
}

void ImportExportController::export_selected_workflows() {
    const auto selected = _controllers.workflows->selected_all();
    if (selected.empty())
        return need_selection("message.select_workflows_first", "Select one or more workflows first.");
    Json items;
    try {
        // A transfer service is built on the window thread for this call only; the workflow items
        // are built before the save dialog, so a failure ends the export early.
        items = RecordTransferService(*_services.storage, *_services.mail_profile_repository, _services.translate_fn(), _services.format_translation_fn())
                    .workflow_export_items(selected);
    } catch (const std::exception &error) {
        return show_error(error_text(error));
    }
    _export_collection("dialog.export_workflows", "Export workflows", QStringLiteral("workflows.json"), "workflows",
                       items);
}

void ImportExportController::import_workflows() {
    _import_collection("dialog.import_workflow", "Import workflow", "workflows", "message.workflow_import_finished",
                       "Workflow import finished",
                       [](const RecordTransferService &transfer, const std::vector<Json> &items, ImportReport &report) {
                           transfer.import_workflows(items, report);
                       });
}

// --- Full configuration -------------------------------------------------------------------------------

void ImportExportController::export_full_config() {
    // Unlike the imports, this export runs entirely on the window thread.
    const QString path = dialog_service().save_file_name(
        &_window, td(QStringLiteral("dialog.export_full_app_config"), QStringLiteral("Export full app config")),
        QStringLiteral("envelorix-config.json"), JSON_FILTER);
    if (path.isEmpty()) return;
    guarded([&] {
        const RecordTransferService transfer(*_services.storage, *_services.mail_profile_repository, _services.translate_fn(),
                                             _services.format_translation_fn());
        // The backup bundles the stored records with the settings currently held by the services.
        save_json(path, transfer.full_config(_services.app_settings()));
    });
}

void ImportExportController::import_full_config() {
    const QString path = dialog_service().open_file_name(
        &_window, td(QStringLiteral("dialog.import_full_app_config"), QStringLiteral("Import full app config")),
        JSON_FILTER);
    if (path.isEmpty()) return;
    // Shared so the done lambda can apply the settings the worker parsed.
    auto config = std::make_shared<FullConfig>();
    _start_import(
        path,
        [path, config, storage = _services.storage, profiles = _services.mail_profile_repository.get(), automation = _services.automation_service.get(),
         wait_ms = _services.import_wait_for_runs_ms, translate = _services.translate_fn(),
         format = _services.format_translation_fn()](WorkProgress &progress) {
            const RecordTransferService transfer(*storage, *profiles, translate, format);
            *config = transfer.parse_full_config(ManagerTransferService::read_json_file(path, &progress));
            // Last chance to cancel before the loop is stopped.
            progress.check();
            // No run may save a workflow between the replace and its end: the loop stops and
            // the runs in flight end first. The wait is here, on the worker; it goes on the
            // moment the engine reports the last run ended, and hears Cancel between slices.
            progress.set_phase(PHASE_WAITING_FOR_RUNS);
            // Declared before stop, so from here on every exit, normal or by exception, starts the
            // loop again.
            AutomationResume resume{*automation};
            automation->stop();
            // The wait is bounded by import_wait_for_runs_ms; with, say, 5000 ms and 100 ms
            // slices, the loop polls about 50 times before giving up.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
            // wait_until_idle returns true once no run is left within one slice. Otherwise a
            // Cancel is checked, then the deadline.
            while (!automation->wait_until_idle(CANCEL_SLICE_MS)) {
                progress.check();
                // The timeout becomes an AppError with a translated message, so the import ends
                // with an error and nothing is replaced.
                if (std::chrono::steady_clock::now() >= deadline)
                    throw AppError(translate(QStringLiteral("message.config_import_runs_busy"),
                                             QStringLiteral("Workflows are still running. Import the configuration "
                                                            "again when they have finished.")));
            }
            // A Cancel that came during the final slice is still heard before the replace, which
            // cannot be taken back.
            progress.check();
            progress.set_phase(PHASE_SAVING);
            progress.start_writing();
            // Replaces every stored definition while the loop is stopped and no run is in flight;
            // the loop resumes once the lambda returns.
            transfer.replace_full_config(*config);
        },
        [this, config](const std::optional<QString> &error) {
            if (error) return show_error(*error);
            // Reached only after a successful replace; the settings and the notes from the parsed
            // file are applied on the window thread.
            _apply_imported_settings(config->settings, config->notes);
        });
}

void ImportExportController::_apply_imported_settings(const AppSettings &imported, const QStringList &notes) {
    // The worker waited until no run was left in flight before replacing the workflows, so the
    // recorded running names are cleared.
    _controllers.workflows->running_names().clear();
    // Kept so the old settings can be put back if they cannot be brought in line or saved.
    const AppSettings previous = _services.app_settings();
    // Set before sync_auto_start, which takes no arguments and so works from the settings just
    // installed.
    _services.set_app_settings(imported);
    try {
        _controllers.settings->sync_auto_start();
        save_settings(settings_path(), imported);
    } catch (const std::exception &error) {
        // Rolls back the settings and syncs auto-start again. A second failure is ignored so the
        // message shows the first one.
        _services.set_app_settings(previous);
        try {
            _controllers.settings->sync_auto_start();
        } catch (const std::exception &) {
            // The first failure is the one reported.
        }
        show_error(format(QStringLiteral("error.config_settings_not_saved"),
                                        QStringLiteral("The records were imported, but the settings were not "
                                                       "saved:\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
        // The records were already replaced, so the pages still refresh even though the settings
        // failed.
        guarded([this] { _window.refresh_all(); });
        return;
    }
    // Translations are reloaded only once the settings are saved, in the imported interface
    // language, before the window is retranslated.
    _services.load_translations(imported.ui_language);
    guarded([this] {
        _window.retranslate_ui();
        _window.refresh_all();
    });
    QStringList message{td(QStringLiteral("message.config_import_finished"),
                           QStringLiteral("Config import finished.\n\nSMTP and IMAP passwords are not restored from "
                                          "backups. Re-enter them in Email Profiles before using mail features."))};
    // The notes from parsing are joined line by line and added as a separate paragraph under the
    // finished message.
    if (!notes.isEmpty()) message << notes.join(QLatin1Char('\n'));
    show_information(message.join(QStringLiteral("\n\n")));
}

// --- CSV -----------------------------------------------------------------------------------------------

void ImportExportController::import_address_book_csv() {
    const QString path = dialog_service().open_file_name(
        &_window, td(QStringLiteral("dialog.import_address_book_csv"), QStringLiteral("Import address book CSV")),
        CSV_FILTER);
    if (path.isEmpty()) return;
    // Shared so the worker can fill the book and the done lambda can hand its rows to the editor.
    auto book = std::make_shared<CsvAddressBook>();
    _start_import(
        path,
        [path, book, translate = _services.translate_fn(), format = _services.format_translation_fn()](WorkProgress &progress) {
            *book = read_csv_address_book(path, format, translate, &progress);
        },
        [this, path, book](const std::optional<QString> &error) {
            // A read error is wrapped in the CSV import message instead of being shown bare.
            if (error)
                return show_error(format(QStringLiteral("error.import_csv_failed"),
                                                       QStringLiteral("Could not import CSV.\n\n{error}"),
                                                       {{QStringLiteral("error"), *error}}));
            // A header-only file is refused with a warning and no editor opens.
            if (book->rows.row_count() == 0) {
                dialog_service().message(&_window, QMessageBox::Warning, APP_NAME,
                                         td(QStringLiteral("error.csv_requires_one_data_row"),
                                            QStringLiteral("The CSV file must contain at least 1 data row to import.")));
                return;
            }
            AddressBook imported;
            // The book is named after the file, e.g. "clients.csv" gives "clients" and
            // "clients.v2.csv" gives "clients.v2".
            imported.name = QFileInfo(path).completeBaseName();
            // The CSV headers become the book's columns as a pretty-printed JSON array of strings.
            Json columns = Json::array();
            for (const QString &header : book->headers) columns.push_back(header);
            imported.columns_json = to_pretty_json(columns);
            // Moved, so the rows are not held twice while the editor is open; stored only when
            // the user saves the book in the editor.
            auto rows = std::make_unique<AddressBookTable>(std::move(book->rows));
            // The editor gets the unsaved book and owns its rows; the book is stored only if the
            // user saves it there.
            _controllers.address_books->edit(imported, std::move(rows));
        });
}

void ImportExportController::export_selected_address_book_csv() {
    const auto book = _controllers.address_books->selected();
    if (!book) return need_selection("message.select_address_book_first", "Select an address book first.");
    // The columns must be a non-empty JSON array, or there is no header row to write.
    const Json columns = address_book_columns(*book);
    if (!columns.is_array() || columns.empty()) {
        dialog_service().message(&_window, QMessageBox::Warning, APP_NAME,
                                 td(QStringLiteral("error.address_book_no_headers_export"),
                                    QStringLiteral("This address book has no header fields to export.")));
        return;
    }
    const QString path = dialog_service().save_file_name(
        &_window, td(QStringLiteral("dialog.export_address_book_csv"), QStringLiteral("Export address book CSV")),
        book->name + QStringLiteral(".csv"), CSV_FILTER);
    if (path.isEmpty()) return;
    // Strings are written as they are; any other JSON value goes through py_str.
    const auto as_text = [](const Json &value) { return value.is_string() ? value.get<QString>() : py_str(value); };
    QStringList header;
    for (const Json &column : columns) header << as_text(column);
    std::vector<QStringList> records = {header};
    // One record per object entry, in header order; entries that are not objects are skipped. With
    // columns ["email","name"], the entry {"email":"a@x","age":3} gives "a@x" and an empty name,
    // and age is dropped.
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
        // Runs on the window thread; a write failure is wrapped in the CSV export message.
        write_csv_file(path, records);
    } catch (const std::exception &error) {
        show_error(format(QStringLiteral("error.export_csv_failed"),
                                        QStringLiteral("Could not export CSV.\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
    }
}

void ImportExportController::import_selected_profile_sender_vars_csv() {
    auto profile = _controllers.profiles->selected();
    if (!profile) return need_selection("message.select_email_profile_first", "Select an email profile first.");
    const QString path = dialog_service().open_file_name(
        &_window, td(QStringLiteral("dialog.import_sender_variables_csv"), QStringLiteral("Import sender variables CSV")),
        CSV_FILTER);
    if (path.isEmpty()) return;
    QStringList builtin;
    // The built-in sender field names are used on the worker to check the headers and later to
    // restore their spelling.
    for (const auto &[name, description] : DEFAULT_SENDER_TEMPLATE_FIELDS) builtin << name;
    // Read on the worker, keeping only the first row: a file of many rows is refused anyway.
    auto table = std::make_shared<CsvTable>();
    // Counts every data row in the file, while only the first is kept, so the row-count check can
    // name the real total.
    auto rows = std::make_shared<qint64>(0);
    _start_import(
        path,
        [path, table, rows, builtin, translate = _services.translate_fn(), format = _services.format_translation_fn()](WorkProgress &progress) {
            CsvReader reader(path, format, &progress);
            table->headers = read_csv_header(reader, format);
            // A header that fails the check throws, so the import ends with the CSV error message
            // before any row is read.
            validate_csv_headers(table->headers, builtin, format, translate);
            QStringList record;
            while (reader.next(record)) {
                // Only the first row is mapped from header to value; a record shorter than the
                // headers gets empty values for the missing columns.
                if (++*rows == 1) {
                    std::map<QString, QString> row;
                    for (qsizetype column = 0; column < table->headers.size(); ++column)
                        row[table->headers[column]] = column < record.size() ? record[column] : QString();
                    table->rows.push_back(std::move(row));
                }
            }
        },
        [this, profile, table, rows, builtin](const std::optional<QString> &error) mutable {
            if (error)
                return show_error(format(QStringLiteral("error.import_csv_failed"),
                                                       QStringLiteral("Could not import CSV.\n\n{error}"),
                                                       {{QStringLiteral("error"), *error}}));
            // On success the count and the first row are checked and stored on the window thread.
            _store_sender_variables(*profile, *table, *rows, builtin);
        });
}

// The profile comes by value, so its accounts are changed on a copy that is then saved.
void ImportExportController::_store_sender_variables(MailProfileRecord profile, const CsvTable &table, qint64 rows,
                                           const QStringList &builtin) {
    // Exactly one data row is accepted; e.g. a file with 3 rows gets the message naming 3 rows,
    // and one with none gets the one-row message.
    if (rows != 1) {
        const QString text =
            rows == 0 ? td(QStringLiteral("error.sender_variables_requires_one_row"),
                           QStringLiteral("The CSV file must contain one sender variables row."))
                      : format(QStringLiteral("error.sender_variables_multiple_rows"),
                                            QStringLiteral("The CSV file contains {count} rows. Sender variables import "
                                                           "supports exactly 1 row."),
                                            {{QStringLiteral("count"), QString::number(rows)}});
        dialog_service().message(&_window, QMessageBox::Warning, APP_NAME, text);
        return;
    }
    Json sender = Json::object();
    for (const QString &header : table.headers) {
        // The built-in names keep the spelling templates use, whatever the file's case.
        QString name = header;
        for (const QString &known : builtin)
            if (unicode_lower(known) == unicode_lower(header)) name = known;
        // The first row holds a value for every header, since it was built from the same headers,
        // so the lookup finds each one.
        sender[(QStringLiteral("sender.") + name).toStdString()] = table.rows.front().at(header);
    }
    const QString sender_json = to_pretty_json(sender);
    // The same JSON goes into each account the profile has, SMTP and IMAP alike.
    if (profile.smtp_account) profile.smtp_account->sender_fields_json = sender_json;
    if (profile.imap_account) profile.imap_account->sender_fields_json = sender_json;
    try {
        // A save failure is shown and the pages are not refreshed.
        _services.mail_profile_repository->save_profile(profile.smtp_account, profile.imap_account);
    } catch (const std::exception &error) {
        return show_error(error_text(error));
    }
    guarded([this] { _window.refresh_all(); });
    show_information(format(
        QStringLiteral("message.sender_variables_import_finished"),
        QStringLiteral("Sender variables import finished.\n\nImported rows: {rows}\nColumns: {columns}"),
        {{QStringLiteral("rows"), QStringLiteral("1")}, {QStringLiteral("columns"), QString::number(table.headers.size())}}));
}

void ImportExportController::export_selected_profile_sender_vars_csv() {
    const auto profile = _controllers.profiles->selected();
    if (!profile) return need_selection("message.select_email_profile_first", "Select an email profile first.");
    // The SMTP account's sender fields are preferred; the IMAP account's are used only without
    // SMTP, and an empty string without either.
    const QString source = profile->smtp_account   ? profile->smtp_account->sender_fields_json
                           : profile->imap_account ? profile->imap_account->sender_fields_json
                                                   : QString();
    const Json fields = normalize_sender_template_fields(source);
    // A profile without a name gets the translated fallback slug for the suggested file name.
    const QString slug = profile->profile_name.isEmpty()
                             ? td(QStringLiteral("message.email_profile_slug"), QStringLiteral("email-profile"))
                             : profile->profile_name;
    const QString path = dialog_service().save_file_name(
        &_window, td(QStringLiteral("dialog.export_sender_variables_csv"), QStringLiteral("Export sender variables CSV")),
        slug + QStringLiteral("-sender-vars.csv"), CSV_FILTER);
    if (path.isEmpty()) return;
    QStringList header;
    QStringList values;
    // One header row and one value row, in the order the normalized fields iterate; non-string
    // values go through py_str.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        header << QString::fromStdString(it.key());
        values << (it->is_string() ? it->get<QString>() : py_str(*it));
    }
    try {
        write_csv_file(path, {header, values});
    } catch (const std::exception &error) {
        show_error(format(QStringLiteral("error.export_csv_failed"),
                                        QStringLiteral("Could not export CSV.\n\n{error}"),
                                        {{QStringLiteral("error"), error_text(error)}}));
    }
}

}  // namespace envelorix
