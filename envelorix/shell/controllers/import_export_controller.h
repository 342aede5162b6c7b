#pragma once

// Import and export of every record kind, of a profile's sender variables and of the full
// configuration. Files are read, checked and stored on the import worker, one import at a
// time, while the window shows their progress.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <QPointer>
#include <functional>
#include <optional>

namespace envelorix {

class ImportJob;
class WorkProgress;
struct CsvTable;

class ImportExportController : public WindowController {
    Q_OBJECT
public:
    using WindowController::WindowController;
    // An import still running is cancelled and waited for.
    ~ImportExportController() override;

    // True while an import reads, checks or stores its file on the worker.
    bool import_in_flight() const;

    void export_selected_mail_profiles();
    void import_mail_profiles();
    void export_selected_profile_sender_vars_csv();
    void import_selected_profile_sender_vars_csv();
    void export_selected_mail_templates();
    void import_mail_templates();
    void export_selected_address_books_json();
    void import_address_books_json();
    void export_selected_address_book_csv();
    void import_address_book_csv();
    void export_selected_workflows();
    void import_workflows();
    void export_full_config();
    void import_full_config();

private:
    // Starts `work` on the import worker with its progress dialog; `done` gets the outcome on
    // this thread (not after a cancel). False while another import runs.
    bool _start_import(const QString &path, std::function<void(WorkProgress &)> work,
                       std::function<void(const std::optional<QString> &)> done);
    // Collection import frame: file, envelope, items, refresh, report.
    template <typename ImportItems>
    void _import_collection(const char *title_key, const char *title, const char *collection_type,
                            const char *report_key, const char *report_title, ImportItems &&import_items);
    void _export_collection(const char *title_key, const char *title, const QString &file_name,
                            const char *collection_type, const Json &items);
    // The settings of an imported full configuration: taken over, auto-start and settings file
    // brought in line, the interface retranslated; `notes` close the message.
    void _apply_imported_settings(const AppSettings &imported, const QStringList &notes);
    void _store_sender_variables(MailProfileRecord profile, const CsvTable &table, qint64 rows,
                                 const QStringList &builtin);

    QPointer<ImportJob> _import_job;  // the import in flight, if any
};

}  // namespace envelorix
