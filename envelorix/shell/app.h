#pragma once

// The program's one main window: it owns the settings, the translation table and every
// service for the life of the process, builds the frame and its pages, fills them from the
// store and shows what the automation thread reports.

#include "envelorix/shell/app_history.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"
#include "envelorix/core/errors.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/pages/auto_start.h"

#include <QIcon>
#include <QPointer>
#include <QMainWindow>
#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class QApplication;
class QLabel;
class QListWidget;
class QLockFile;
class QPushButton;
class QStackedWidget;
class QStatusBar;
class QTableWidget;
class QToolButton;

namespace envelorix {

class AddressBookService;
class AddressBooksManagerWidget;
class AutomationService;
class DashboardPageWidget;
class DialogService;
class EditorFactory;
class HelpIconButton;
class HistoryPageWidget;
class ImportJob;
class LoggingService;
class MailProfileRepository;
class MailProfilesManagerWidget;
class MailService;
class MailTemplateService;
class MailTemplatesManagerWidget;
class ManagerTransferService;
class RecordBrowser;
class SettingsPageWidget;
class Storage;
class TrayIcon;
class WorkflowService;
class WorkflowsManagerWidget;
class WorkProgress;
struct CsvTable;

// Sets QT_LOGGING_RULES to quiet the Wayland warnings unless the variable exists.
void set_default_qt_logging_rules();
// The single-instance lock in `data_dir`; nothing when another running instance holds it.
// A lock left by an ended process is taken over; a running instance's lock never is. A lock
// file that cannot be written raises an error.
std::unique_ptr<QLockFile> acquire_instance_lock(const QString &data_dir);
// Everything of the entry after the application object exists: lock, window, event loop.
// Returns 1 when another instance runs or the window cannot be built.
int run_envelorix(QApplication &app);

class EnvelorixApp : public QMainWindow, public TranslationOwner, public FormatTranslationOwner {
    Q_OBJECT
public:
    // `editor_factory` (not owned) opens the record editors; the plain one when nothing is given.
    explicit EnvelorixApp(EditorFactory *editor_factory = nullptr);
    ~EnvelorixApp() override;

    inline static const std::vector<QString> _preset_template_images = {QStringLiteral("brand_company_logo.png")};
    inline static const std::vector<QString> PAGE_KEYS = {
        QStringLiteral("start"),         QStringLiteral("profiles"), QStringLiteral("workflows"),
        QStringLiteral("mail_templates"), QStringLiteral("address_books"), QStringLiteral("history"),
        QStringLiteral("settings")};

    // --- Translation and settings, readable from any thread --------------------------------
    QString td(const QString &key, const QString &fallback) const override;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override;
    AppSettings app_settings() const;
    void set_app_settings(const AppSettings &settings);
    void load_translations(const QString &language_code);

    // --- Frame -----------------------------------------------------------------------------
    bool _ask_yes_no(const QString &title, const QString &message);
    QString _window_title_text() const;
    void _show_page(const QString &key);
    QString current_page_key() const;
    // The page of the key, built the first time it is asked for (wired, in the current
    // language and, once the window stands, filled from the store); nullptr for an unknown key.
    // Only the start page is built with the window; a refresh passes over pages not built yet.
    QWidget *_page(const QString &key);
    void _retranslate_ui();
    void refresh_all();
    static bool _select_browser_entry_by_title(QListWidget *list_widget, const std::vector<BrowserEntry> &entries,
                                               const std::optional<QString> &remembered_title);
    static std::pair<QString, QString> _icon_palette(const QString &role);
    QIcon _ui_icon(const QString &name, int size = 20, const QString &role = QStringLiteral("default")) const;
    QToolButton *_nav_button(const QString &label, const QString &icon_name, const QString &role);
    void _style_action_button(QPushButton *button, bool compact = false);
    static void _pad_button_text(QPushButton *button);
    void _apply_brand_palette();
    QString _secondary_text_color() const;
    void _show_about_dialog();
    void _send_window_to_background();
    // After the event loop: waits (bounded) until a run still in flight has ended at its next
    // item, so nothing runs while the process exits.
    void _wait_for_background_runs();
    // A real close while a run is in flight: the window stays on screen, disabled, saying that
    // the run is being finished, and closes once the run has ended at its next item.
    void _finish_runs_then_close();

    // --- Record pages ------------------------------------------------------------------------
    void refresh_profiles(const std::optional<QString> &selected_profile_name = std::nullopt);
    void refresh_workflows(const std::optional<QString> &selected_workflow_name = std::nullopt);
    void refresh_mail_templates(const std::optional<QString> &selected_template_name = std::nullopt);
    void refresh_address_books(const std::optional<QString> &selected_address_book_name = std::nullopt);
    void refresh_profiles_detail();
    void refresh_workflows_detail();
    void refresh_mail_templates_detail();
    void refresh_address_books_detail();
    void refresh_start();
    void refresh_history();
    void refresh_settings_page();

    std::vector<MailTemplate> _mail_template_variants(const std::optional<MailTemplate> &mail_template) const;
    QStringList _mail_template_set_dependencies(const std::optional<MailTemplate> &mail_template) const;
    QStringList _workflow_dependencies_for_address_book(qint64 address_book_id) const;
    QStringList _workflow_dependencies_for_profile(const MailProfileRecord &profile) const;
    Json _mail_template_preview_context(const std::optional<MailTemplate> &mail_template) const;

    std::optional<MailProfileRecord> _selected_profile() const;
    std::vector<MailProfileRecord> _selected_profiles() const;
    std::optional<Workflow> _selected_workflow() const;
    std::vector<Workflow> _selected_workflows() const;
    std::optional<MailTemplate> _selected_mail_template() const;
    std::vector<MailTemplate> _selected_mail_templates() const;
    std::optional<AddressBook> _selected_address_book() const;
    std::vector<AddressBook> _selected_address_books() const;

    QString _translated_status_label(const QString &status) const;
    QString _translated_category_label(const QString &category) const;
    QString _translated_event_type_label(const QString &event_type) const;

    // --- Actions (the editors and the other actions fill these in) ---------------------------
    void _open_mail_profile_wizard(const QString &scope, const std::optional<SMTPAccount> &smtp = std::nullopt,
                                   const std::optional<IMAPAccount> &imap = std::nullopt);
    void _edit_selected_profile();
    void _edit_workflow(const std::optional<Workflow> &workflow);
    void _edit_selected_workflow();
    void _edit_mail_template(const std::optional<MailTemplate> &mail_template);
    void _edit_selected_mail_template();
    void _edit_address_book(const std::optional<AddressBook> &address_book);
    void _edit_selected_address_book();
    // Profile, workflow, template and address-book actions (app_record_actions.cpp,
    // app_template_book_actions.cpp) and import/export (app_import_export.cpp).
    void _delete_selected_profiles();
    void _test_selected_profile();
    void _on_profile_test_finished(int request_id, bool ok, const QString &detail);
    void _run_selected_workflow();
    void _reset_selected_workflow();
    void _duplicate_workflow();
    void _delete_selected_workflows();
    // Builds the editor inputs from the store; brings an opened workflow's accounts and
    // template to what the editor offers (in memory only).
    WorkflowEditorInputs _workflow_editor_inputs(std::optional<Workflow> &workflow) const;
    void _delete_selected_mail_templates();
    void _delete_selected_address_books();
    void _duplicate_mail_template();
    void _preview_selected_mail_template();
    void _export_selected_mail_profiles();
    void _import_mail_profiles();
    void _export_selected_profile_sender_vars_csv();
    void _import_selected_profile_sender_vars_csv();
    void _export_selected_mail_templates();
    void _import_mail_templates();
    void _export_selected_address_books_json();
    void _import_address_books_json();
    void _export_selected_address_book_csv();
    void _import_address_book_csv();
    void _export_workflow();
    void _import_workflow();
    void _export_full_config();
    void _import_full_config();
    // True while an import reads, checks or stores its file on the worker.
    bool import_in_flight() const;
    void _handle_workflow_badge_action(const QString &action, const QString &value);
    void _reset_workflow_counters();
    void _save_settings_from_page();
    void _sync_auto_start_setting();
    void _install_auto_start();
    void _remove_auto_start();
    QStringList _startup_command() const;
    AutoStartPaths _auto_start_paths() const;

    // --- History --------------------------------------------------------------------------------
    static void _configure_history_table(QTableWidget *table, const std::vector<int> &widths);
    void _update_history_filter_choices(const std::vector<Workflow> &workflows,
                                        const std::vector<MailProfileRecord> &profiles);
    void _on_history_filter_changed();
    HistoryContext _history_context(const std::vector<Workflow> &workflows,
                                    const std::vector<MailProfileRecord> &profiles) const;
    HistoryFilter _history_filter() const;
    void _open_history_details_from_cell(bool from_dashboard, int row, int column);
    void _open_history_details(bool from_dashboard);

    // --- Tray and background --------------------------------------------------------------------
    bool _tray_supported() const;
    void _build_tray_icon();
    void _show_from_background();
    void _exit_from_background();

    // --- Automation ---------------------------------------------------------------------------
    void _on_workflow_started(const QString &name);
    void _on_workflow_finished(const QString &name, const QString &status, const QString &summary = QString());
    void _on_workflow_run_refused(const QString &name, const QString &message);

    // Services, built once in this order.
    std::shared_ptr<Storage> storage;
    std::shared_ptr<LoggingService> logger;
    std::unique_ptr<MailTemplateService> mail_template_service;
    std::unique_ptr<MailService> mail_service;
    std::unique_ptr<MailProfileRepository> mail_profile_repository;
    std::unique_ptr<AddressBookService> address_book_service;
    std::unique_ptr<ManagerTransferService> manager_transfer_service;
    std::shared_ptr<WorkflowService> workflow_service;
    std::unique_ptr<AutomationService> automation_service;

    RunningNames _running_workflow_names;
    // The summary of each workflow's last run in this session, by name: an idle run leaves no
    // history entry, yet the detail should tell what it found.
    std::map<QString, QString> _last_run_summaries;
    // Connection tests: the counter only grows; the active id is the one test in flight.
    int _profile_test_request_id = 0;
    std::optional<int> _active_profile_test_request_id;
    // How long a full-configuration import waits for runs in flight to end.
    int _import_wait_for_runs_ms = 120000;
    std::unique_ptr<TrayIcon> _tray_icon;
    bool _closing_explicitly = false;
    bool _updating_settings_page = false;
    bool _finishing_runs = false;  // a real close waits for the run in flight
    bool _runs_finished = false;   // ... and it has ended: the close goes through

    // Where the auto-start entries go; tests point them into temporary folders.
    AutoStartPlatform _auto_start_platform = current_auto_start_platform();
    QString _auto_start_home;
    QProcessEnvironment _auto_start_environment = QProcessEnvironment::systemEnvironment();

    // Frame widgets.
    QLabel *app_icon_label = nullptr;
    QLabel *brand_title_label = nullptr;
    QLabel *brand_subtitle_label = nullptr;
    QToolButton *home_button = nullptr;
    QToolButton *profiles_button = nullptr;
    QToolButton *workflows_button = nullptr;
    QToolButton *mail_templates_button = nullptr;
    QToolButton *address_books_button = nullptr;
    QToolButton *history_button = nullptr;
    QToolButton *settings_button = nullptr;
    QToolButton *about_button = nullptr;
    QLabel *page_title = nullptr;
    HelpIconButton *page_help_button = nullptr;
    QStackedWidget *stack = nullptr;
    std::map<QString, QWidget *> pages;
    QStatusBar *status_bar = nullptr;

    // Pages and the controls the window wires.
    DashboardPageWidget *start_page = nullptr;
    MailProfilesManagerWidget *mail_profiles_manager = nullptr;
    RecordBrowser *profiles_browser = nullptr;
    QPushButton *import_profile_button = nullptr;
    QPushButton *export_profile_button = nullptr;
    QPushButton *import_profile_csv_button = nullptr;
    QPushButton *export_profile_csv_button = nullptr;
    QPushButton *delete_profiles_button = nullptr;
    QPushButton *test_profile_button = nullptr;
    WorkflowsManagerWidget *workflows_manager = nullptr;
    RecordBrowser *workflows_browser = nullptr;
    QPushButton *run_workflow_button = nullptr;
    QPushButton *reset_workflow_button = nullptr;
    QPushButton *duplicate_workflow_button = nullptr;
    QPushButton *import_workflow_button = nullptr;
    QPushButton *export_workflow_button = nullptr;
    QPushButton *delete_workflows_button = nullptr;
    MailTemplatesManagerWidget *mail_templates_manager = nullptr;
    RecordBrowser *mail_templates_browser = nullptr;
    QPushButton *import_mail_template_button = nullptr;
    QPushButton *export_mail_template_button = nullptr;
    QPushButton *delete_mail_templates_button = nullptr;
    QPushButton *preview_mail_template_button = nullptr;
    QPushButton *duplicate_mail_template_button = nullptr;
    AddressBooksManagerWidget *address_books_manager = nullptr;
    RecordBrowser *address_books_browser = nullptr;
    QPushButton *import_address_book_button = nullptr;
    QPushButton *export_address_book_button = nullptr;
    QPushButton *delete_address_books_button = nullptr;
    QPushButton *import_address_book_csv_button = nullptr;
    QPushButton *export_address_book_csv_button = nullptr;
    HistoryPageWidget *history_page = nullptr;
    SettingsPageWidget *settings_page = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _build_ui();
    QWidget *_build_start_page();
    QWidget *_build_profiles_page();
    QWidget *_build_workflows_page();
    QWidget *_build_mail_templates_page();
    QWidget *_build_address_books_page();
    QWidget *_build_history_page();
    QWidget *_build_settings_page();
    void _apply_theme_overrides();
    void _connect_signals();
    void _connect_page_signals(const QString &key);
    void _retranslate_page(const QString &key);  // a page not built yet is passed over
    void _refresh_page(const QString &key);
    void _retranslate_nav_buttons();
    void _refresh_pages(const std::optional<QString> &profile, const std::optional<QString> &workflow,
                        const std::optional<QString> &mail_template, const std::optional<QString> &address_book);
    void _schedule_refresh_all();
    // Sums the workflow's run totals on a thread, then shows its detail again if still selected.
    void _sum_run_totals_in_background(qint64 workflow_id);
    // Runs a user action or a refresh; an error ends in a critical box titled with the program's name.
    template <typename Action>
    void _guarded(Action &&action) {
        try {
            action();
        } catch (const std::exception &error) {
            _show_error(error_text(error));
        }
    }
    void _show_error(const QString &text);
    void _show_information(const QString &text);
    void _connect_record_actions(const QString &key);
    // The information box of an action that needs a selection.
    void _need_selection(const char *key, const char *fallback);
    // Collection import frame: file, envelope, items, refresh, report.
    template <typename ImportItems>
    void _import_collection(const char *title_key, const char *title, const char *collection_type,
                            const char *report_key, const char *report_title, ImportItems &&import_items);
    void _export_collection(const char *title_key, const char *title, const QString &file_name,
                            const char *collection_type, const Json &items);
    // Starts `work` on the import worker with its progress dialog; `done` gets the outcome on
    // this thread (not after a cancel). False while another import runs.
    bool _start_import(const QString &path, std::function<void(WorkProgress &)> work,
                       std::function<void(const std::optional<QString> &)> done);
    // The settings of an imported full configuration: taken over, auto-start and settings file
    // brought in line, the interface retranslated.
    void _apply_imported_settings(const AppSettings &imported);
    void _store_sender_variables(MailProfileRecord profile, const CsvTable &table, qint64 rows,
                                 const QStringList &builtin);
    TranslateFn _translate_fn() const;
    FormatTranslationFn _format_translation_fn() const;

    EditorFactory *_editor_factory = nullptr;
    std::unique_ptr<EditorFactory> _own_editor_factory;
    QPointer<ImportJob> _import_job;  // the import in flight, if any
    QString _current_page_key;
    bool _refresh_pending = false;
    bool _filling_workflows = false;  // the list's own row changes show no detail meanwhile
    // Workflows whose run totals are being summed off the window thread.
    std::set<qint64> _summing_run_totals;
    bool _frame_built = false;  // pages built from now on are filled as they are built

    // The table and settings, swapped whole under the mutex. Services and their threads read
    // them through callables that share this state, so a run still ending after the window
    // is gone reads nothing freed.
    struct LiveState {
        std::mutex mutex;
        std::shared_ptr<const TranslationTable> translations;
        std::shared_ptr<const AppSettings> settings;
        QString td(const QString &key, const QString &fallback);
        // td, then the named values filled in; the unfilled text when they do not fit.
        QString format(const QString &key, const QString &fallback, const FormatArgs &values);
        AppSettings app_settings();
    };
    std::shared_ptr<LiveState> _live = std::make_shared<LiveState>();
    std::map<QString, QToolButton *> _nav_buttons;
};

}  // namespace envelorix
