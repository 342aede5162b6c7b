#include "envelorix/shell/app.h"
#include "envelorix/shell/import_job.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/store/installation_cipher.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/pages/tray_icon.h"
#include "envelorix/shell/startup_warm_up.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/widgets/screen_fit.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLockFile>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

// Resources of a static library are registered by name, outside any namespace.
static void init_envelorix_assets() { Q_INIT_RESOURCE(assets); }

namespace envelorix {

namespace {

const QString kPageHelpParagraphsSeparator = QStringLiteral("\n\n");

struct PageTexts {
    const char *key;
    const char *title_key;
    const char *title;
    const char *help_key;
    std::vector<const char *> help;
};

const std::vector<PageTexts> &page_texts() {
    static const std::vector<PageTexts> texts = {
        {"start",
         "page.dashboard.title",
         "Dashboard",
         "page.dashboard.help",
         {"Use this page as the main overview for Envelorix.",
          "The quick actions open the four main setup areas: email profiles, workflows, mail templates, and address "
          "books.",
          "The metric cards summarize how many profiles, workflows, template sets, and address books are currently "
          "saved.",
          "The Latest Events table shows the newest workflow runs and event log entries."}},
        {"profiles",
         "page.profiles.title",
         "Email Profiles",
         "page.profiles.help",
         {"Use profiles to store outgoing mail settings, incoming mail settings, or both in one reusable record.",
          "Add, edit, test, or delete profiles from this page.",
          "Workflows use these profiles when sending mail or monitoring incoming mailboxes."}},
        {"workflows",
         "page.workflows.title",
         "Workflows",
         "page.workflows.help",
         {"Use workflows to automate file-based sending, scheduled sending, or incoming-mail processing.",
          "Create a workflow with one of the workflow wizards, then review or run saved workflows from this page.",
          "The detail panel summarizes configuration, status, usage totals, and recent run information for the "
          "selected workflow."}},
        {"mail_templates",
         "page.templates.title",
         "Mail Templates",
         "page.templates.help",
         {"Mail templates store reusable subject, HTML, and plain-text content for your messages.",
          "Open a template in the wizard to edit content, preview rendered output, and reuse variables.",
          "Templates can be attached to workflows so the same message layout stays consistent across runs."}},
        {"address_books",
         "page.address_books.title",
         "Address Books",
         "page.address_books.help",
         {"Address books store reusable recipient data such as names, email addresses, IDs, and custom fields.",
          "Open the Address Book Wizard to add header fields, edit entries, and manage lookup data for workflows.",
          "Templates and workflows can use address-book values as variables when matching records or composing "
          "messages."}},
        {"history",
         "page.history.title",
         "History",
         "page.history.help",
         {"The table shows recent workflow runs and event log entries with their time, source, type, status, "
          "workflow, profile, and summary.",
          "Use the filters above the table to narrow the list by day, workflow, profile, or status.",
          "Delete history permanently clears workflow run history, event log entries, mails-sent totals, error "
          "counts, and each workflow's last-run status data."}},
        {"settings",
         "page.settings.title",
         "Settings",
         "page.settings.help",
         {"Change application behavior here. Changes are saved immediately.",
          "Full-config export includes settings, mail templates, address books, profiles, and workflows.",
          "SMTP and IMAP passwords are excluded from export for safety.",
          "After importing a config backup, re-enter mail account passwords before sending or reading email.",
          "Use 'Delete history' to clear workflow runs, event logs, mails-sent totals, error counts, and last-run "
          "status data."}},
    };
    return texts;
}

const PageTexts *find_page_texts(const QString &key) {
    for (const PageTexts &texts : page_texts())
        if (key == QLatin1String(texts.key)) return &texts;
    return nullptr;
}

QString join_help(const std::vector<const char *> &paragraphs) {
    QStringList parts;
    for (const char *paragraph : paragraphs) parts << QString::fromUtf8(paragraph);
    return parts.join(kPageHelpParagraphsSeparator);
}

}  // namespace

// --- Entry ----------------------------------------------------------------------------------

void set_default_qt_logging_rules() {
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "qt.qpa.wayland.textinput.warning=false;qt.qpa.wayland.warning=false");
}

std::unique_ptr<QLockFile> acquire_instance_lock(const QString &data_dir) {
    const QString path = QDir(data_dir).filePath(QStringLiteral("envelorix-instance.lock"));
    auto lock = std::make_unique<QLockFile>(path);
    // A lock whose process still runs on this machine is never taken over, however old; one
    // of an ended process is taken over at once, one of another machine after 30 s.
    lock->setStaleLockTime(30000);
    if (lock->tryLock(100)) return lock;
    // Only a lock held by another instance means "already running"; a folder that cannot be
    // written is reported as what it is.
    if (lock->error() == QLockFile::LockFailedError) return nullptr;
    throw io_error(QStringLiteral("Could not create the lock file %1. Check that the data folder is writable.")
                       .arg(path));
}

int run_envelorix(QApplication &app) {
    std::unique_ptr<QLockFile> lock;
    try {
        lock = acquire_instance_lock(app_data_dir());
    } catch (const std::exception &error) {
        dialog_service().message(nullptr, QMessageBox::Critical, APP_NAME, error_text(error));
        return 1;
    }
    if (!lock) {
        dialog_service().message(nullptr, QMessageBox::Warning, APP_NAME,
                                 QStringLiteral("Envelorix is already running.\n\n"
                                                "Close the existing instance before starting another one."));
        return 1;
    }
    // Declared first, so it runs last, after the window has gone, on every way out.
    const WorkerJobs::QuitWait wait_for_jobs;
    start_font_database_fill();
    std::unique_ptr<EnvelorixApp> window;
    try {
        window = std::make_unique<EnvelorixApp>();
    } catch (const std::exception &error) {
        dialog_service().message(nullptr, QMessageBox::Critical, APP_NAME, error_text(error));
        return 1;
    }
    if (!window->app_settings().start_in_background) window->show();
    const int status = app.exec();
    window->_wait_for_background_runs();
    window.reset();
    return status;
}

// --- Window ---------------------------------------------------------------------------------

EnvelorixApp::EnvelorixApp(EditorFactory *editor_factory)
    : _auto_start_home(QDir::homePath()), _editor_factory(editor_factory) {
    init_envelorix_assets();
    if (!_editor_factory) {
        _own_editor_factory = std::make_unique<EditorFactory>();
        _editor_factory = _own_editor_factory.get();
    }
    for (const QString &name : _preset_template_images) ensure_bundled_template_image(name);
    set_app_settings(load_settings(settings_path()));
    load_translations(app_settings().ui_language);

    const TranslateFn translate = _translate_fn();
    const FormatTranslationFn format_translation = _format_translation_fn();
    storage = std::make_shared<Storage>(database_path(), open_installation_cipher(database_path(), cipher_key_path()),
                                        translate, format_translation);
    logger = std::make_shared<LoggingService>(*storage);
    mail_template_service = std::make_unique<MailTemplateService>();
    mail_service = std::make_unique<MailService>(translate, format_translation);
    mail_profile_repository = std::make_unique<MailProfileRepository>(*storage, translate);
    address_book_service = std::make_unique<AddressBookService>();
    manager_transfer_service = std::make_unique<ManagerTransferService>(translate, format_translation);
    workflow_service = std::make_shared<WorkflowService>(storage, logger,
                                                         [live = _live] { return live->app_settings().ui_language; });
    automation_service = std::make_unique<AutomationService>(
        storage, workflow_service, [live = _live] { return live->app_settings().default_log_retention_days; });

    _build_ui();
    _connect_signals();
    automation_service->start();
    if (app_settings().start_in_background) _send_window_to_background();
}

EnvelorixApp::~EnvelorixApp() {
    // An import still running is cancelled and waited for while the services it uses live.
    delete _import_job.data();
    if (automation_service) automation_service->stop();
    if (_tray_icon) _tray_icon->stop();
}

// --- Translation and settings -----------------------------------------------------------------

QString EnvelorixApp::LiveState::td(const QString &key, const QString &fallback) {
    std::shared_ptr<const TranslationTable> table;
    {
        std::lock_guard lock(mutex);
        table = translations;
    }
    return table ? td_map(*table, key, fallback) : fallback;
}

AppSettings EnvelorixApp::LiveState::app_settings() {
    std::lock_guard lock(mutex);
    return settings ? *settings : AppSettings();
}

QString EnvelorixApp::td(const QString &key, const QString &fallback) const { return _live->td(key, fallback); }

QString EnvelorixApp::LiveState::format(const QString &key, const QString &fallback, const FormatArgs &values) {
    const QString text = td(key, fallback);
    return values.empty() ? text : format_text(text, values, td(PLURAL_RULE_KEY, QString()));
}

QString EnvelorixApp::_format_translation(const QString &key, const QString &fallback,
                                          const FormatArgs &values) const {
    return _live->format(key, fallback, values);
}

AppSettings EnvelorixApp::app_settings() const { return _live->app_settings(); }

void EnvelorixApp::set_app_settings(const AppSettings &settings) {
    auto replacement = std::make_shared<const AppSettings>(settings);
    std::lock_guard lock(_live->mutex);
    _live->settings = std::move(replacement);
}

void EnvelorixApp::load_translations(const QString &language_code) {
    auto table = std::make_shared<const TranslationTable>(get_translations(language_code));
    std::lock_guard lock(_live->mutex);
    _live->translations = std::move(table);
}

TranslateFn EnvelorixApp::_translate_fn() const {
    return [live = _live](const QString &key, const QString &fallback) { return live->td(key, fallback); };
}

FormatTranslationFn EnvelorixApp::_format_translation_fn() const {
    return [live = _live](const QString &key, const QString &fallback, const FormatArgs &values) {
        return live->format(key, fallback, values);
    };
}

// --- Frame ----------------------------------------------------------------------------------

bool EnvelorixApp::_ask_yes_no(const QString &title, const QString &message) {
    return dialog_service().question(this, title, message, td(QStringLiteral("common.yes"), QStringLiteral("Yes")),
                                     td(QStringLiteral("common.no"), QStringLiteral("No")));
}

QString EnvelorixApp::_window_title_text() const {
    return _format_translation(QStringLiteral("app.window_title"), QStringLiteral("{app_name}"),
                               {{QStringLiteral("app_name"), APP_NAME}});
}

void EnvelorixApp::_show_error(const QString &text) {
    dialog_service().message(this, QMessageBox::Critical, APP_NAME, text);
}

void EnvelorixApp::_build_ui() {
    setWindowTitle(_window_title_text());
    resize_within_screen(this, QSize(1380, 920));
    _apply_theme_overrides();
    QPixmap icon_pixmap;
    if (const auto icon_path = resolve_app_icon_png()) {
        icon_pixmap = QPixmap::fromImage(read_png_image(*icon_path));
        if (!icon_pixmap.isNull()) {
            // X11 takes a window icon in one request of at most 65,535 words: the 256 px image
            // alone needs 65,538 and was dropped, leaving the window without an icon. The
            // usual sizes up to 128 px fit together (24,086 words).
            QIcon icon;
            for (const int side : {16, 24, 32, 48, 64, 128})
                icon.addPixmap(icon_pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            setWindowIcon(icon);
            // Dialogs take the application's icon. Set once this window has its native
            // window: set before, the window system would be handed the icon twice.
            QTimer::singleShot(0, this, [icon] { QApplication::setWindowIcon(icon); });
        }
    }

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    auto *brand_row = new QHBoxLayout();
    brand_row->setSpacing(14);
    app_icon_label = new QLabel(central);
    app_icon_label->setFixedSize(64, 64);
    if (!icon_pixmap.isNull())
        app_icon_label->setPixmap(icon_pixmap.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    brand_row->addWidget(app_icon_label);
    auto *title_column = new QVBoxLayout();
    title_column->setSpacing(2);
    auto *title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(8);
    brand_title_label = new QLabel(central);
    brand_title_label->setTextFormat(Qt::RichText);
    brand_title_label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    brand_title_label->setStyleSheet(
        QStringLiteral("font-size: 32px; font-weight: 700; font-family: 'Roboto', Arial, sans-serif;"));
    title_row->addWidget(brand_title_label);
    title_row->addStretch();
    title_column->addLayout(title_row);
    brand_subtitle_label = new QLabel(central);
    brand_subtitle_label->setTextFormat(Qt::PlainText);
    title_column->addWidget(brand_subtitle_label);
    brand_row->addLayout(title_column);
    brand_row->addStretch();

    home_button = _nav_button(QString(), QStringLiteral("home"), QStringLiteral("nav_home"));
    profiles_button = _nav_button(QString(), QStringLiteral("mail"), QStringLiteral("nav_mail"));
    workflows_button = _nav_button(QString(), QStringLiteral("workflow"), QStringLiteral("nav_workflow"));
    mail_templates_button = _nav_button(QString(), QStringLiteral("template"), QStringLiteral("nav_template"));
    address_books_button = _nav_button(QString(), QStringLiteral("address-book"), QStringLiteral("nav_address_book"));
    history_button = _nav_button(QString(), QStringLiteral("history"), QStringLiteral("nav_history"));
    settings_button = _nav_button(QString(), QStringLiteral("settings"), QStringLiteral("nav_settings"));
    about_button = _nav_button(QString(), QStringLiteral("about"), QStringLiteral("nav_settings"));
    for (QToolButton *button : {home_button, profiles_button, workflows_button, mail_templates_button,
                                address_books_button, history_button, settings_button, about_button})
        brand_row->addWidget(button);
    layout->addLayout(brand_row);
    layout->addSpacing(18);

    auto *header_row = new QHBoxLayout();
    page_title = new QLabel(central);
    page_title->setTextFormat(Qt::PlainText);
    page_title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header_row->addWidget(page_title);
    page_help_button = new HelpIconButton(QString(), td(QStringLiteral("page.help_button"), QStringLiteral("Page Help")),
                                          this);
    page_help_button->hide();
    header_row->addWidget(page_help_button);
    header_row->addStretch();
    layout->addLayout(header_row);

    // The other pages are built when first opened: the window shows sooner and holds less.
    stack = new QStackedWidget(central);
    _page(QStringLiteral("start"));
    layout->addWidget(stack, 1);
    setCentralWidget(central);
    status_bar = new QStatusBar(this);
    setStatusBar(status_bar);

    // The retranslation fills the pages from the store: the one refresh before the window shows.
    _retranslate_ui();
    _show_page(QStringLiteral("start"));
    _build_tray_icon();
    _frame_built = true;
}

QWidget *EnvelorixApp::_page(const QString &key) {
    if (const auto it = pages.find(key); it != pages.end()) return it->second;
    static const std::map<QString, QWidget *(EnvelorixApp::*)()> builders = {
        {QStringLiteral("start"), &EnvelorixApp::_build_start_page},
        {QStringLiteral("profiles"), &EnvelorixApp::_build_profiles_page},
        {QStringLiteral("workflows"), &EnvelorixApp::_build_workflows_page},
        {QStringLiteral("mail_templates"), &EnvelorixApp::_build_mail_templates_page},
        {QStringLiteral("address_books"), &EnvelorixApp::_build_address_books_page},
        {QStringLiteral("history"), &EnvelorixApp::_build_history_page},
        {QStringLiteral("settings"), &EnvelorixApp::_build_settings_page},
    };
    const auto builder = builders.find(key);
    if (builder == builders.end()) return nullptr;
    QWidget *page = (this->*builder->second)();
    // The stack keeps the order of the page keys, whatever order the pages are opened in.
    int index = 0;
    for (const QString &other : PAGE_KEYS) {
        if (other == key) break;
        if (pages.count(other)) ++index;
    }
    pages[key] = page;
    stack->insertWidget(index, page);
    _connect_page_signals(key);
    _connect_record_actions(key);
    _retranslate_page(key);
    // A store error leaves the new page empty and says so; the next refresh fills it.
    if (_frame_built) _guarded([&] { _refresh_page(key); });
    return page;
}

void EnvelorixApp::_retranslate_page(const QString &key) {
    if (!pages.count(key)) return;
    if (key == QLatin1String("start")) start_page->retranslate_ui();
    else if (key == QLatin1String("profiles")) mail_profiles_manager->retranslate_ui();
    else if (key == QLatin1String("workflows")) workflows_manager->retranslate_ui();
    else if (key == QLatin1String("mail_templates")) mail_templates_manager->retranslate_ui();
    else if (key == QLatin1String("address_books")) address_books_manager->retranslate_ui();
    else if (key == QLatin1String("history")) {
        history_page->retranslate_ui();
        history_page->set_date_locale(interface_locale(app_settings().ui_language));
    } else if (key == QLatin1String("settings")) settings_page->retranslate_ui();
}

void EnvelorixApp::_refresh_page(const QString &key) {
    if (key == QLatin1String("start")) refresh_start();
    else if (key == QLatin1String("profiles")) refresh_profiles();
    else if (key == QLatin1String("workflows")) refresh_workflows();
    else if (key == QLatin1String("mail_templates")) refresh_mail_templates();
    else if (key == QLatin1String("address_books")) refresh_address_books();
    else if (key == QLatin1String("history")) refresh_history();
    else if (key == QLatin1String("settings")) refresh_settings_page();
}

// Items take the palette's text colour by default; a style-sheet colour on every item would
// hide the status colour of workflow rows, so only selected items are coloured here.
void EnvelorixApp::_apply_theme_overrides() {
    setStyleSheet(QStringLiteral(
        "QToolTip { background-color: #fff8dc; color: #202020; border: 1px solid #c9b37a; padding: 4px 6px; }"
        "QListWidget, QTableWidget, QTreeWidget, QTableView, QListView"
        " { selection-background-color: #315f7c; selection-color: #ffffff; }"
        "QListWidget::item:selected, QListWidget::item:selected:active, QListWidget::item:selected:!active,"
        " QTreeWidget::item:selected, QTreeWidget::item:selected:active, QTreeWidget::item:selected:!active,"
        " QTableWidget::item:selected, QTableWidget::item:selected:active, QTableWidget::item:selected:!active,"
        " QTableView::item:selected, QTableView::item:selected:active, QTableView::item:selected:!active,"
        " QListView::item:selected, QListView::item:selected:active, QListView::item:selected:!active"
        " { background: #315f7c; color: #ffffff; }"));
}

QWidget *EnvelorixApp::_build_start_page() {
    start_page = new DashboardPageWidget(this);
    const std::pair<const char *, const char *> icons[] = {
        {"mail", "nav_mail"}, {"workflow", "nav_workflow"}, {"template", "nav_template"},
        {"address-book", "nav_address_book"}};
    for (size_t i = 0; i < start_page->start_buttons.size(); ++i) {
        QPushButton *button = start_page->start_buttons[i];
        button->setIcon(_ui_icon(QLatin1String(icons[i].first), 24, QLatin1String(icons[i].second)));
        button->setIconSize(QSize(32, 32));
        button->setMinimumHeight(72);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 10px 14px; font-weight: 600;"));
    }
    _configure_history_table(start_page->history_table, {155, 150, 180, 80, 180, 300});
    return start_page;
}

namespace {

// Icons at 18 px; the Add button gets the normal action style, every other button the compact one.
void give_icon(EnvelorixApp &window, QPushButton *button, const char *icon, const char *role) {
    button->setIcon(window._ui_icon(QLatin1String(icon), 18, QLatin1String(role)));
    window._style_action_button(button, QLatin1String(role) != QLatin1String("add"));
}

}  // namespace

QWidget *EnvelorixApp::_build_profiles_page() {
    mail_profiles_manager = new MailProfilesManagerWidget(this);
    auto *page = mail_profiles_manager;
    profiles_browser = page->browser;
    import_profile_button = page->import_button;
    export_profile_button = page->export_button;
    import_profile_csv_button = page->import_csv_button;
    export_profile_csv_button = page->export_csv_button;
    delete_profiles_button = page->delete_selected_button;
    test_profile_button = page->test_button;
    give_icon(*this, profiles_browser->add_button, "add", "add");
    give_icon(*this, profiles_browser->edit_button, "edit", "edit");
    give_icon(*this, import_profile_button, "import", "import");
    give_icon(*this, import_profile_csv_button, "import", "import");
    give_icon(*this, export_profile_button, "export", "export");
    give_icon(*this, export_profile_csv_button, "export", "export");
    give_icon(*this, delete_profiles_button, "delete", "delete");
    give_icon(*this, test_profile_button, "test", "test");
    return page;
}

QWidget *EnvelorixApp::_build_workflows_page() {
    workflows_manager = new WorkflowsManagerWidget(this);
    auto *page = workflows_manager;
    workflows_browser = page->browser;
    run_workflow_button = page->run_button;
    reset_workflow_button = page->reset_button;
    duplicate_workflow_button = page->duplicate_button;
    import_workflow_button = page->import_button;
    export_workflow_button = page->export_button;
    delete_workflows_button = page->delete_selected_button;
    give_icon(*this, workflows_browser->add_button, "add", "add");
    give_icon(*this, workflows_browser->edit_button, "edit", "edit");
    give_icon(*this, import_workflow_button, "import", "import");
    give_icon(*this, export_workflow_button, "export", "export");
    give_icon(*this, delete_workflows_button, "delete", "delete");
    give_icon(*this, run_workflow_button, "run", "run");
    give_icon(*this, reset_workflow_button, "refresh", "refresh");
    give_icon(*this, duplicate_workflow_button, "duplicate", "duplicate");
    workflows_browser->set_badge_click_handler(
        [this](const QString &action, const QString &value) { _handle_workflow_badge_action(action, value); });
    return page;
}

QWidget *EnvelorixApp::_build_mail_templates_page() {
    mail_templates_manager = new MailTemplatesManagerWidget(this);
    auto *page = mail_templates_manager;
    mail_templates_browser = page->browser;
    import_mail_template_button = page->import_button;
    export_mail_template_button = page->export_button;
    delete_mail_templates_button = page->delete_selected_button;
    preview_mail_template_button = page->preview_button;
    duplicate_mail_template_button = page->duplicate_button;
    give_icon(*this, mail_templates_browser->add_button, "add", "add");
    give_icon(*this, mail_templates_browser->edit_button, "edit", "edit");
    give_icon(*this, import_mail_template_button, "import", "import");
    give_icon(*this, export_mail_template_button, "export", "export");
    give_icon(*this, delete_mail_templates_button, "delete", "delete");
    give_icon(*this, preview_mail_template_button, "template", "test");
    give_icon(*this, duplicate_mail_template_button, "duplicate", "duplicate");
    return page;
}

QWidget *EnvelorixApp::_build_address_books_page() {
    address_books_manager = new AddressBooksManagerWidget(this);
    auto *page = address_books_manager;
    address_books_browser = page->browser;
    import_address_book_button = page->import_button;
    export_address_book_button = page->export_button;
    delete_address_books_button = page->delete_selected_button;
    import_address_book_csv_button = page->import_csv_button;
    export_address_book_csv_button = page->export_csv_button;
    give_icon(*this, address_books_browser->add_button, "add", "add");
    give_icon(*this, address_books_browser->edit_button, "edit", "edit");
    give_icon(*this, import_address_book_button, "import", "import");
    give_icon(*this, import_address_book_csv_button, "import", "import");
    give_icon(*this, export_address_book_button, "export", "export");
    give_icon(*this, export_address_book_csv_button, "export", "export");
    give_icon(*this, delete_address_books_button, "delete", "delete");
    return page;
}

QWidget *EnvelorixApp::_build_history_page() {
    history_page = new HistoryPageWidget(this);
    history_page->delete_button->setIcon(_ui_icon(QStringLiteral("delete-history"), 18, QStringLiteral("delete")));
    _style_action_button(history_page->delete_button);
    _configure_history_table(history_page->history_table, {155, 150, 180, 80, 180, 180, 300});
    return history_page;
}

QWidget *EnvelorixApp::_build_settings_page() {
    settings_page = new SettingsPageWidget(this);
    settings_page->export_button->setIcon(_ui_icon(QStringLiteral("export"), 18, QStringLiteral("export")));
    settings_page->import_button->setIcon(_ui_icon(QStringLiteral("import"), 18, QStringLiteral("import")));
    _style_action_button(settings_page->export_button);
    _style_action_button(settings_page->import_button);
    return settings_page;
}

void EnvelorixApp::_connect_signals() {
    const std::pair<QToolButton *, QString> nav[] = {
        {home_button, QStringLiteral("start")},
        {profiles_button, QStringLiteral("profiles")},
        {workflows_button, QStringLiteral("workflows")},
        {mail_templates_button, QStringLiteral("mail_templates")},
        {address_books_button, QStringLiteral("address_books")},
        {history_button, QStringLiteral("history")},
        {settings_button, QStringLiteral("settings")},
    };
    for (const auto &[button, key] : nav)
        connect(button, &QToolButton::clicked, this, [this, key = key] { _show_page(key); });
    connect(about_button, &QToolButton::clicked, this, &EnvelorixApp::_show_about_dialog);

    // Emitted on the automation thread and on Run-now threads; handled here on the GUI thread.
    connect(automation_service.get(), &AutomationService::workflow_started, this,
            &EnvelorixApp::_on_workflow_started, Qt::QueuedConnection);
    connect(automation_service.get(), &AutomationService::workflow_finished, this,
            &EnvelorixApp::_on_workflow_finished, Qt::QueuedConnection);
    connect(automation_service.get(), &AutomationService::workflow_run_refused, this,
            &EnvelorixApp::_on_workflow_run_refused, Qt::QueuedConnection);
}

void EnvelorixApp::_connect_page_signals(const QString &key) {
    // The browser of a record page: Add, Edit, a double click and the change of the current row.
    const auto wire_browser = [this](RecordBrowser *browser, auto add, void (EnvelorixApp::*edit)(),
                                     void (EnvelorixApp::*detail)()) {
        connect(browser->add_button, &QPushButton::clicked, this, add);
        connect(browser->edit_button, &QPushButton::clicked, this, [this, edit] { (this->*edit)(); });
        connect(browser->list_widget, &QListWidget::itemDoubleClicked, this, [this, edit] { (this->*edit)(); });
        connect(browser->list_widget, &QListWidget::currentRowChanged, this,
                [this, detail] { _guarded([this, detail] { (this->*detail)(); }); });
    };
    if (key == QLatin1String("start")) {
        connect(start_page->start_profiles_button, &QPushButton::clicked, this,
                [this] { _open_mail_profile_wizard(QStringLiteral("both")); });
        connect(start_page->start_workflows_button, &QPushButton::clicked, this,
                [this] { _edit_workflow(std::nullopt); });
        connect(start_page->start_mail_templates_button, &QPushButton::clicked, this,
                [this] { _edit_mail_template(std::nullopt); });
        connect(start_page->start_address_books_button, &QPushButton::clicked, this,
                [this] { _edit_address_book(std::nullopt); });
        connect(start_page->history_table, &QTableWidget::cellClicked, this,
                [this](int row, int column) { _open_history_details_from_cell(true, row, column); });
    } else if (key == QLatin1String("profiles")) {
        wire_browser(profiles_browser, [this] { _open_mail_profile_wizard(QStringLiteral("both")); },
                     &EnvelorixApp::_edit_selected_profile, &EnvelorixApp::refresh_profiles_detail);
    } else if (key == QLatin1String("workflows")) {
        wire_browser(workflows_browser, [this] { _edit_workflow(std::nullopt); },
                     &EnvelorixApp::_edit_selected_workflow, &EnvelorixApp::refresh_workflows_detail);
    } else if (key == QLatin1String("mail_templates")) {
        wire_browser(mail_templates_browser, [this] { _edit_mail_template(std::nullopt); },
                     &EnvelorixApp::_edit_selected_mail_template, &EnvelorixApp::refresh_mail_templates_detail);
    } else if (key == QLatin1String("address_books")) {
        wire_browser(address_books_browser, [this] { _edit_address_book(std::nullopt); },
                     &EnvelorixApp::_edit_selected_address_book, &EnvelorixApp::refresh_address_books_detail);
    } else if (key == QLatin1String("history")) {
        connect(history_page->day_mode_combo, &QComboBox::currentIndexChanged, this,
                [this] { _guarded([this] { _on_history_filter_changed(); }); });
        connect(history_page->day_edit, &QDateEdit::dateChanged, this,
                [this] { _guarded([this] { refresh_history(); }); });
        for (QComboBox *combo : {history_page->workflow_combo, history_page->profile_combo, history_page->status_combo})
            connect(combo, &QComboBox::currentIndexChanged, this, [this] { _guarded([this] { refresh_history(); }); });
        connect(history_page, &HistoryPageWidget::page_changed, this, [this] { _guarded([this] { refresh_history(); }); });
        connect(history_page->delete_button, &QPushButton::clicked, this, &EnvelorixApp::_reset_workflow_counters);
        connect(history_page->history_table, &QTableWidget::cellClicked, this,
                [this](int row, int column) { _open_history_details_from_cell(false, row, column); });
    } else if (key == QLatin1String("settings")) {
        connect(settings_page->language_combo, &QComboBox::currentIndexChanged, this,
                &EnvelorixApp::_save_settings_from_page);
        for (QCheckBox *check : {settings_page->minimize_to_tray_check, settings_page->start_in_background_check,
                                 settings_page->auto_start_check})
            connect(check, &QCheckBox::toggled, this, &EnvelorixApp::_save_settings_from_page);
        connect(settings_page->log_retention_spin, &QSpinBox::valueChanged, this,
                &EnvelorixApp::_save_settings_from_page);
    }
}

void EnvelorixApp::_show_page(const QString &key) {
    const PageTexts *texts = find_page_texts(key);
    if (!texts) return;
    const QString title = td(QLatin1String(texts->title_key), QLatin1String(texts->title));
    const QString help = td(QLatin1String(texts->help_key), join_help(texts->help));
    page_title->setText(title);
    page_help_button->set_title(title);
    page_help_button->_help_text = help;
    page_help_button->setToolTip(help);
    page_help_button->setVisible(!help.isEmpty());
    _current_page_key = key;
    stack->setCurrentWidget(_page(key));
}

QString EnvelorixApp::current_page_key() const { return _current_page_key; }

void EnvelorixApp::_retranslate_nav_buttons() {
    const std::pair<QToolButton *, std::pair<const char *, const char *>> labels[] = {
        {home_button, {"nav.dashboard", "Dashboard"}},
        {profiles_button, {"nav.email_profiles", "Email Profiles"}},
        {workflows_button, {"nav.workflows", "Workflows"}},
        {mail_templates_button, {"nav.mail_templates", "Mail Templates"}},
        {address_books_button, {"nav.address_books", "Address Books"}},
        {history_button, {"nav.history", "History"}},
        {settings_button, {"nav.settings", "Settings"}},
        {about_button, {"nav.about", "About"}},
    };
    for (const auto &[button, text] : labels) {
        const QString label = td(QLatin1String(text.first), QLatin1String(text.second));
        button->setText(label);
        button->setToolTip(label);
    }
}

void EnvelorixApp::_retranslate_ui() {
    setWindowTitle(_window_title_text());
    _apply_brand_palette();
    brand_subtitle_label->setText(td(QStringLiteral("app.subtitle"), QStringLiteral("Automate. Personalize. Deliver.")));
    _retranslate_nav_buttons();
    for (const QString &key : PAGE_KEYS) _retranslate_page(key);
    _show_page(_current_page_key.isEmpty() ? QStringLiteral("start") : _current_page_key);
    const auto workflow = _selected_workflow();
    _refresh_pages(std::nullopt, workflow ? std::optional<QString>(workflow->name) : std::nullopt, std::nullopt,
                   std::nullopt);
}

std::pair<QString, QString> EnvelorixApp::_icon_palette(const QString &role) {
    static const std::map<QString, std::pair<QString, QString>> palette = {
        {QStringLiteral("nav_home"), {QStringLiteral("#165996"), QStringLiteral("#e8f2ff")}},
        {QStringLiteral("nav_mail"), {QStringLiteral("#8a1f18"), QStringLiteral("#fdeceb")}},
        {QStringLiteral("nav_workflow"), {QStringLiteral("#6f3bb3"), QStringLiteral("#f1e9ff")}},
        {QStringLiteral("nav_history"), {QStringLiteral("#0d6b65"), QStringLiteral("#e8f7f5")}},
        {QStringLiteral("nav_settings"), {QStringLiteral("#6a4f1b"), QStringLiteral("#f9f1de")}},
        {QStringLiteral("nav_template"), {QStringLiteral("#9c4f11"), QStringLiteral("#fff0e3")}},
        {QStringLiteral("nav_address_book"), {QStringLiteral("#1f6a52"), QStringLiteral("#e7f7f0")}},
        {QStringLiteral("add"), {QStringLiteral("#0f766e"), QStringLiteral("#e6f7f5")}},
        {QStringLiteral("edit"), {QStringLiteral("#9a5b00"), QStringLiteral("#fff4db")}},
        {QStringLiteral("delete"), {QStringLiteral("#a12622"), QStringLiteral("#fde7e9")}},
        {QStringLiteral("test"), {QStringLiteral("#165996"), QStringLiteral("#e8f2ff")}},
        {QStringLiteral("run"), {QStringLiteral("#1f7a1f"), QStringLiteral("#e9f7ec")}},
        {QStringLiteral("duplicate"), {QStringLiteral("#6f3bb3"), QStringLiteral("#f1e9ff")}},
        {QStringLiteral("import"), {QStringLiteral("#0d6b65"), QStringLiteral("#e8f7f5")}},
        {QStringLiteral("export"), {QStringLiteral("#9c4f11"), QStringLiteral("#fff0e3")}},
        {QStringLiteral("refresh"), {QStringLiteral("#165996"), QStringLiteral("#e8f2ff")}},
    };
    const auto it = palette.find(role);
    return it == palette.end() ? std::pair{QStringLiteral("#8a1f18"), QStringLiteral("#fdeceb")} : it->second;
}

QIcon EnvelorixApp::_ui_icon(const QString &name, int size, const QString &role) const {
    const auto [foreground, background] = _icon_palette(role);
    const int side = size + 8;
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(background));
    painter.drawRoundedRect(QRectF(0, 0, side, side), 9, 9);
    // A missing or unreadable icon file leaves the coloured square alone.
    QFile file(resolve_ui_icon_path(name));
    if (file.open(QIODevice::ReadOnly)) {
        QString svg = QString::fromUtf8(file.readAll());
        svg.replace(QStringLiteral("currentColor"), foreground);
        QSvgRenderer renderer(svg.toUtf8());
        if (renderer.isValid()) renderer.render(&painter, QRectF(4, 4, size, size));
    }
    painter.end();
    return QIcon(pixmap);
}

QToolButton *EnvelorixApp::_nav_button(const QString &label, const QString &icon_name, const QString &role) {
    auto *button = new QToolButton(this);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(_ui_icon(icon_name, 28, role));
    button->setIconSize(QSize(28, 28));
    button->setFixedSize(44, 44);
    button->setAutoRaise(true);
    button->setText(label);
    button->setToolTip(label);
    _nav_buttons[icon_name] = button;
    return button;
}

void EnvelorixApp::_style_action_button(QPushButton *button, bool compact) {
    button->setIconSize(QSize(18, 18));
    button->setStyleSheet(compact ? QStringLiteral("padding: 4px 8px;") : QStringLiteral("padding: 6px 10px;"));
    _pad_button_text(button);
}

void EnvelorixApp::_pad_button_text(QPushButton *button) {
    QString text = button->text();
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace()) ++start;
    if (start < text.size()) button->setText(QStringLiteral("  ") + text);
}

void EnvelorixApp::_apply_brand_palette() {
    const QString text_color = palette().color(QPalette::WindowText).name(QColor::HexRgb);
    brand_title_label->setText(QStringLiteral("<span style=\"color:%1;\">Enve</span><span style=\"color:#ff0000;\">"
                                              "lorix</span>")
                                   .arg(text_color));
    brand_subtitle_label->setStyleSheet(
        QStringLiteral("font-size: 16px; font-weight: 600; font-family: 'Roboto', Arial, sans-serif; color: %1;")
            .arg(_secondary_text_color()));
}

QString EnvelorixApp::_secondary_text_color() const { return secondary_text_color(palette()); }

void EnvelorixApp::_show_about_dialog() {
    AboutEnvelorixDialog dialog(this);
    dialog_service().exec(dialog);
}

}  // namespace envelorix
