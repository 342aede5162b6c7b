#include "envelorix/app.h"

#include "envelorix/constants.h"
#include "envelorix/errors.h"
#include "envelorix/mail/tls_trust.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/services/automation_service.h"
#include "envelorix/services/credential_cipher.h"
#include "envelorix/services/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/storage.h"
#include "envelorix/services/workflow_service.h"
#include "envelorix/utils.h"
#include "envelorix/widgets/about_dialog.h"
#include "envelorix/widgets/dashboard_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/editor_factory.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/history_page.h"
#include "envelorix/widgets/record_pages.h"
#include "envelorix/widgets/settings_page.h"
#include "envelorix/widgets/tray_icon.h"
#include "envelorix/widgets/ui_style.h"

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

// Scroll positions of a list survive its refill.
struct ScrollMemory {
    QListWidget *list;
    int value;
};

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
    // Before any socket exists: CAs named by SSL_CERT_FILE / SSL_CERT_DIR join Qt's defaults.
    trust_ca_certificates_from_environment();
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
    storage = std::make_shared<Storage>(database_path(), CredentialCrypto::for_installation(cipher_key_path()),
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
    refresh_all();
    automation_service->start();
    if (app_settings().start_in_background) _send_window_to_background();
}

EnvelorixApp::~EnvelorixApp() {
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
    return values.empty() ? text : format_text(text, values);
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

template <typename Action>
void EnvelorixApp::_guarded(Action &&action) {
    try {
        action();
    } catch (const std::exception &error) {
        _show_error(error_text(error));
    }
}

void EnvelorixApp::_build_ui() {
    setWindowTitle(_window_title_text());
    resize(1380, 920);
    _apply_theme_overrides();
    QPixmap icon_pixmap;
    if (const auto icon_path = resolve_app_icon_png()) {
        if (icon_pixmap.load(*icon_path)) {
            const QIcon icon(icon_pixmap);
            QApplication::setWindowIcon(icon);
            setWindowIcon(icon);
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

    stack = new QStackedWidget(central);
    const std::map<QString, QWidget *(EnvelorixApp::*)()> builders = {
        {QStringLiteral("start"), &EnvelorixApp::_build_start_page},
        {QStringLiteral("profiles"), &EnvelorixApp::_build_profiles_page},
        {QStringLiteral("workflows"), &EnvelorixApp::_build_workflows_page},
        {QStringLiteral("mail_templates"), &EnvelorixApp::_build_mail_templates_page},
        {QStringLiteral("address_books"), &EnvelorixApp::_build_address_books_page},
        {QStringLiteral("history"), &EnvelorixApp::_build_history_page},
        {QStringLiteral("settings"), &EnvelorixApp::_build_settings_page},
    };
    for (const QString &key : PAGE_KEYS) {
        QWidget *page = (this->*builders.at(key))();
        pages[key] = page;
        stack->addWidget(page);
    }
    layout->addWidget(stack, 1);
    setCentralWidget(central);
    status_bar = new QStatusBar(this);
    setStatusBar(status_bar);

    _retranslate_ui();
    _show_page(QStringLiteral("start"));
    _build_tray_icon();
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

    connect(start_page->start_profiles_button, &QPushButton::clicked, this,
            [this] { _open_mail_profile_wizard(QStringLiteral("both")); });
    connect(start_page->start_workflows_button, &QPushButton::clicked, this, [this] { _edit_workflow(std::nullopt); });
    connect(start_page->start_mail_templates_button, &QPushButton::clicked, this,
            [this] { _edit_mail_template(std::nullopt); });
    connect(start_page->start_address_books_button, &QPushButton::clicked, this,
            [this] { _edit_address_book(std::nullopt); });

    connect(profiles_browser->add_button, &QPushButton::clicked, this,
            [this] { _open_mail_profile_wizard(QStringLiteral("both")); });
    connect(profiles_browser->edit_button, &QPushButton::clicked, this, &EnvelorixApp::_edit_selected_profile);
    connect(profiles_browser->list_widget, &QListWidget::itemDoubleClicked, this,
            [this] { _edit_selected_profile(); });
    connect(profiles_browser->list_widget, &QListWidget::currentRowChanged, this,
            [this] { _guarded([this] { refresh_profiles_detail(); }); });

    connect(workflows_browser->add_button, &QPushButton::clicked, this, [this] { _edit_workflow(std::nullopt); });
    connect(workflows_browser->edit_button, &QPushButton::clicked, this, &EnvelorixApp::_edit_selected_workflow);
    connect(workflows_browser->list_widget, &QListWidget::itemDoubleClicked, this,
            [this] { _edit_selected_workflow(); });
    connect(workflows_browser->list_widget, &QListWidget::currentRowChanged, this,
            [this] { _guarded([this] { refresh_workflows_detail(); }); });

    connect(mail_templates_browser->add_button, &QPushButton::clicked, this,
            [this] { _edit_mail_template(std::nullopt); });
    connect(mail_templates_browser->edit_button, &QPushButton::clicked, this,
            &EnvelorixApp::_edit_selected_mail_template);
    connect(mail_templates_browser->list_widget, &QListWidget::itemDoubleClicked, this,
            [this] { _edit_selected_mail_template(); });
    connect(mail_templates_browser->list_widget, &QListWidget::currentRowChanged, this,
            [this] { _guarded([this] { refresh_mail_templates_detail(); }); });

    connect(address_books_browser->add_button, &QPushButton::clicked, this,
            [this] { _edit_address_book(std::nullopt); });
    connect(address_books_browser->edit_button, &QPushButton::clicked, this,
            &EnvelorixApp::_edit_selected_address_book);
    connect(address_books_browser->list_widget, &QListWidget::itemDoubleClicked, this,
            [this] { _edit_selected_address_book(); });
    connect(address_books_browser->list_widget, &QListWidget::currentRowChanged, this,
            [this] { _guarded([this] { refresh_address_books_detail(); }); });

    connect(history_page->day_mode_combo, &QComboBox::currentIndexChanged, this,
            [this] { _guarded([this] { _on_history_filter_changed(); }); });
    connect(history_page->day_edit, &QDateEdit::dateChanged, this, [this] { _guarded([this] { refresh_history(); }); });
    for (QComboBox *combo : {history_page->workflow_combo, history_page->profile_combo, history_page->status_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { _guarded([this] { refresh_history(); }); });
    connect(history_page->delete_button, &QPushButton::clicked, this, &EnvelorixApp::_reset_workflow_counters);
    connect(history_page->history_table, &QTableWidget::cellClicked, this,
            [this](int row, int column) { _open_history_details_from_cell(false, row, column); });
    connect(start_page->history_table, &QTableWidget::cellClicked, this,
            [this](int row, int column) { _open_history_details_from_cell(true, row, column); });

    connect(settings_page->language_combo, &QComboBox::currentIndexChanged, this,
            &EnvelorixApp::_save_settings_from_page);
    for (QCheckBox *check : {settings_page->minimize_to_tray_check, settings_page->start_in_background_check,
                             settings_page->auto_start_check})
        connect(check, &QCheckBox::toggled, this, &EnvelorixApp::_save_settings_from_page);
    connect(settings_page->log_retention_spin, &QSpinBox::valueChanged, this, &EnvelorixApp::_save_settings_from_page);

    // Emitted on the automation thread and on Run-now threads; handled here on the GUI thread.
    connect(automation_service.get(), &AutomationService::workflow_started, this,
            &EnvelorixApp::_on_workflow_started, Qt::QueuedConnection);
    connect(automation_service.get(), &AutomationService::workflow_finished, this,
            &EnvelorixApp::_on_workflow_finished, Qt::QueuedConnection);
    connect(automation_service.get(), &AutomationService::workflow_run_refused, this,
            &EnvelorixApp::_on_workflow_run_refused, Qt::QueuedConnection);
}

void EnvelorixApp::_show_page(const QString &key) {
    const PageTexts *texts = find_page_texts(key);
    if (!texts) return;
    const QString title = td(QLatin1String(texts->title_key), QLatin1String(texts->title));
    const QString help = td(QLatin1String(texts->help_key), join_help(texts->help));
    page_title->setText(title);
    page_help_button->_title = title;
    page_help_button->_help_text = help;
    page_help_button->setToolTip(help);
    page_help_button->setVisible(!help.isEmpty());
    _current_page_key = key;
    stack->setCurrentWidget(pages.at(key));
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
    start_page->retranslate_ui();
    mail_profiles_manager->retranslate_ui();
    workflows_manager->retranslate_ui();
    mail_templates_manager->retranslate_ui();
    address_books_manager->retranslate_ui();
    history_page->retranslate_ui();
    settings_page->retranslate_ui();
    _show_page(_current_page_key.isEmpty() ? QStringLiteral("start") : _current_page_key);
    const auto workflow = _selected_workflow();
    _refresh_pages(std::nullopt, workflow ? std::optional<QString>(workflow->name) : std::nullopt, std::nullopt,
                   std::nullopt);
}

void EnvelorixApp::refresh_all() {
    const auto profile = _selected_profile();
    const auto workflow = _selected_workflow();
    const auto mail_template = _selected_mail_template();
    const auto address_book = _selected_address_book();
    std::vector<ScrollMemory> scrolls;
    for (RecordBrowser *browser : {profiles_browser, workflows_browser, mail_templates_browser, address_books_browser})
        scrolls.push_back({browser->list_widget, browser->list_widget->verticalScrollBar()->value()});
    _refresh_pages(profile ? std::optional<QString>(profile->profile_name) : std::nullopt,
                   workflow ? std::optional<QString>(workflow->name) : std::nullopt,
                   mail_template ? std::optional<QString>(mail_template->name) : std::nullopt,
                   address_book ? std::optional<QString>(address_book->name) : std::nullopt);
    for (const ScrollMemory &memory : scrolls) memory.list->verticalScrollBar()->setValue(memory.value);
}

void EnvelorixApp::_refresh_pages(const std::optional<QString> &profile, const std::optional<QString> &workflow,
                                  const std::optional<QString> &mail_template,
                                  const std::optional<QString> &address_book) {
    refresh_start();
    refresh_profiles(profile);
    refresh_workflows(workflow);
    refresh_mail_templates(mail_template);
    refresh_address_books(address_book);
    refresh_history();
    refresh_settings_page();
}

void EnvelorixApp::_schedule_refresh_all() {
    if (_refresh_pending) return;
    _refresh_pending = true;
    QTimer::singleShot(0, this, [this] {
        _refresh_pending = false;
        _guarded([this] { refresh_all(); });
    });
}

bool EnvelorixApp::_select_browser_entry_by_title(QListWidget *list_widget, const std::vector<BrowserEntry> &entries,
                                                  const std::optional<QString> &remembered_title) {
    if (!remembered_title) return false;
    const QString probe = remembered_title->trimmed().toLower();
    if (probe.isEmpty()) return false;
    for (size_t row = 0; row < entries.size(); ++row) {
        if (entries[row].title.trimmed().toLower() == probe) {
            list_widget->setCurrentRow(int(row));
            return true;
        }
    }
    return false;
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

void EnvelorixApp::_send_window_to_background() {
    if (_tray_icon) {
        hide();
        status_bar->showMessage(QStringLiteral("Envelorix is running in the Windows tray."), 4000);
        return;
    }
    // Without a tray the window keeps a taskbar or dock entry.
    showMinimized();
    status_bar->showMessage(QStringLiteral("Envelorix minimized to the taskbar or dock."), 4000);
}

bool EnvelorixApp::_tray_supported() const { return tray_facility().available(); }

void EnvelorixApp::_build_tray_icon() {
    if (_tray_icon || !_tray_supported()) return;
    TrayMenu menu;
    menu.name = QStringLiteral("envelorix");
    menu.tooltip = APP_NAME;
    // Labelled once, in the language of the moment.
    menu.show_label = td(QStringLiteral("tray.show"), QStringLiteral("Show"));
    menu.exit_label = td(QStringLiteral("tray.exit"), QStringLiteral("Exit"));
    menu.on_show = [this] { _show_from_background(); };
    menu.on_exit = [this] { _exit_from_background(); };
    _tray_icon = tray_facility().create(tray_icon_image(resolve_app_icon_png()), menu, this);
}

void EnvelorixApp::_show_from_background() {
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    showNormal();
    raise();
    activateWindow();
}

void EnvelorixApp::_exit_from_background() {
    _closing_explicitly = true;
    // A hidden window's close ends no event loop by itself, so the application quits too.
    QTimer::singleShot(0, this, [this] {
        close();
        QCoreApplication::quit();
    });
}

void EnvelorixApp::closeEvent(QCloseEvent *event) {
    if (app_settings().minimize_to_tray && !_closing_explicitly) {
        if (!_tray_icon && isMinimized()) {
            _closing_explicitly = true;
        } else {
            _send_window_to_background();
            event->ignore();
            return;
        }
    }
    // Sets the stop request: a run in flight ends at its next item.
    automation_service->stop();
    if (_tray_icon) _tray_icon->stop();
    event->accept();
}

void EnvelorixApp::_wait_for_background_runs() {
    automation_service->stop();
    // Every network call has a time-out, so a run ends at its next item well within this.
    QDeadlineTimer deadline(120000);
    while (automation_service->is_alive() && !deadline.hasExpired()) QThread::msleep(20);
}

// --- Record pages ---------------------------------------------------------------------------

void EnvelorixApp::refresh_profiles(const std::optional<QString> &selected_profile_name) {
    std::vector<BrowserEntry> entries;
    for (const MailProfileRecord &profile : mail_profile_repository->list_profiles())
        entries.push_back(profile_browser_entry(profile, _translate_fn()));
    mail_profiles_manager->set_profiles(entries);
    _select_browser_entry_by_title(profiles_browser->list_widget, entries, selected_profile_name);
    refresh_profiles_detail();
}

void EnvelorixApp::refresh_workflows(const std::optional<QString> &selected_workflow_name) {
    std::optional<QString> name = selected_workflow_name;
    if (!name)
        if (const auto current = _selected_workflow()) name = current->name;
    std::vector<BrowserEntry> entries;
    for (const Workflow &workflow : storage->list_workflows())
        entries.push_back(workflow_browser_entry(workflow, _running_workflow_names, _translate_fn()));
    workflows_manager->set_workflows(entries);
    _select_browser_entry_by_title(workflows_browser->list_widget, entries, name);
    refresh_workflows_detail();
}

void EnvelorixApp::refresh_mail_templates(const std::optional<QString> &selected_template_name) {
    const std::vector<BrowserEntry> entries = template_browser_entries(storage->list_mail_templates(), _translate_fn());
    mail_templates_manager->set_templates(entries);
    _select_browser_entry_by_title(mail_templates_browser->list_widget, entries, selected_template_name);
    refresh_mail_templates_detail();
}

void EnvelorixApp::refresh_address_books(const std::optional<QString> &selected_address_book_name) {
    std::vector<BrowserEntry> entries;
    for (const AddressBook &book : storage->list_address_books())
        entries.push_back(address_book_browser_entry(book, _translate_fn()));
    address_books_manager->set_address_books(entries);
    _select_browser_entry_by_title(address_books_browser->list_widget, entries, selected_address_book_name);
    refresh_address_books_detail();
}

void EnvelorixApp::refresh_profiles_detail() {
    const auto profile = _selected_profile();
    if (!profile) return mail_profiles_manager->clear_profile_detail();
    mail_profiles_manager->show_profile_detail(profile_detail_view(*profile, _translate_fn()));
}

void EnvelorixApp::refresh_workflows_detail() {
    const auto workflow = _selected_workflow();
    if (!workflow) return workflows_manager->clear_workflow_detail();
    std::map<QString, QString> labels = {{QStringLiteral("smtp"), QStringLiteral("-")},
                                         {QStringLiteral("imap"), QStringLiteral("-")}};
    for (const MailProfileRecord &profile : mail_profile_repository->list_profiles()) {
        if (profile.smtp_account && profile.smtp_account->id && profile.smtp_account->id == workflow->smtp_account_id)
            labels[QStringLiteral("smtp")] =
                profile.profile_name.isEmpty()
                    ? _format_translation(QStringLiteral("profile.smtp_account_fallback"),
                                          QStringLiteral("SMTP account {id}"),
                                          {{QStringLiteral("id"), QString::number(*profile.smtp_account->id)}})
                    : profile.profile_name;
        if (profile.imap_account && profile.imap_account->id && profile.imap_account->id == workflow->imap_account_id)
            labels[QStringLiteral("imap")] =
                profile.profile_name.isEmpty()
                    ? _format_translation(QStringLiteral("profile.imap_account_fallback"),
                                          QStringLiteral("IMAP account {id}"),
                                          {{QStringLiteral("id"), QString::number(*profile.imap_account->id)}})
                    : profile.profile_name;
    }
    std::vector<WorkflowRun> runs;
    qint64 run_count = 0;
    if (workflow->id) {
        runs = storage->list_workflow_runs(std::nullopt, workflow->id);
        run_count = storage->count_workflow_runs(workflow->id);
    }
    workflows_manager->show_workflow_detail(workflow_detail_view(*workflow, runs, _running_workflow_names,
                                                                 _translate_fn(), _format_translation_fn(), labels,
                                                                 run_count));
}

void EnvelorixApp::refresh_mail_templates_detail() {
    const auto mail_template = _selected_mail_template();
    if (!mail_template) return mail_templates_manager->clear_template_detail();
    const std::vector<MailTemplate> variants = _mail_template_variants(mail_template);
    const QStringList dependencies =
        template_set_dependencies(variants, storage->list_workflows(), _translate_fn());
    mail_templates_manager->show_template_detail(
        template_detail_view(*mail_template, variants, dependencies, _translate_fn()));
}

void EnvelorixApp::refresh_address_books_detail() {
    const auto book = _selected_address_book();
    if (!book) return address_books_manager->clear_address_book_detail();
    const QStringList dependencies = book->id ? _workflow_dependencies_for_address_book(*book->id) : QStringList();
    address_books_manager->show_address_book_detail(address_book_detail_view(*book, dependencies, _translate_fn()));
}

namespace {

constexpr int kDashboardKindRows = 10;

template <typename Record>
std::vector<Record> first_rows(const std::vector<Record> &records, size_t count) {
    return std::vector<Record>(records.begin(), records.begin() + qsizetype(std::min(count, records.size())));
}

QVariant optional_id_value(const OptionalId &id) { return id ? QVariant(qlonglong(*id)) : QVariant(); }

OptionalId optional_id_of(const QVariant &value) {
    return value.isValid() ? OptionalId(value.toLongLong()) : std::nullopt;
}

}  // namespace

void EnvelorixApp::refresh_start() {
    const std::vector<MailProfileRecord> profiles = mail_profile_repository->list_profiles();
    const std::vector<Workflow> workflows = storage->list_workflows();
    const std::vector<WorkflowRun> runs = storage->list_workflow_runs(1000);
    const std::vector<EventRecord> events = storage->list_events(1000);
    const std::vector<ErrorIncident> incidents = storage->list_error_incidents(1000);
    start_page->set_metrics(dashboard_snapshot(profiles, workflows, storage->list_mail_templates(),
                                               storage->list_address_books(), runs, events, incidents,
                                               storage->count_workflow_runs()));
    std::vector<HistoryRow> rows = build_history_rows(
        first_rows(incidents, kDashboardKindRows), first_rows(runs, kDashboardKindRows),
        first_rows(events, kDashboardKindRows), _history_context(workflows, profiles));
    if (rows.size() > size_t(kDashboardKindRows)) rows.resize(kDashboardKindRows);
    start_page->set_history_rows(rows);
}

void EnvelorixApp::refresh_history() {
    const std::vector<Workflow> workflows = storage->list_workflows();
    const std::vector<MailProfileRecord> profiles = mail_profile_repository->list_profiles();
    _update_history_filter_choices(workflows, profiles);
    // Bounded loads: the filters narrow these entries only, never older ones.
    const std::vector<WorkflowRun> runs = storage->list_workflow_runs(100);
    const std::vector<EventRecord> events = storage->list_events(150);
    const std::vector<ErrorIncident> incidents = storage->list_error_incidents(150);
    const std::vector<HistoryRow> rows =
        build_history_rows(incidents, runs, events, _history_context(workflows, profiles), _history_filter());
    history_page->set_rows(rows);
    if (!rows.empty()) history_page->history_table->setCurrentCell(0, 0);
}

HistoryContext EnvelorixApp::_history_context(const std::vector<Workflow> &workflows,
                                              const std::vector<MailProfileRecord> &profiles) const {
    HistoryContext context;
    context.workflows = workflows_by_id(workflows);
    context.profile_labels = history_profile_label_map(profiles);
    context.translate = _translate_fn();
    context.format_translation = _format_translation_fn();
    return context;
}

HistoryFilter EnvelorixApp::_history_filter() const {
    HistoryFilter filter;
    filter.day_mode = history_page->day_mode_combo->currentData().toString();
    filter.selected_day = history_page->day_edit->date();
    filter.today = QDate::currentDate();
    filter.status_mode = history_page->status_combo->currentData().toString();
    filter.workflow_id = optional_id_of(history_page->workflow_combo->currentData());
    const QVariantList profile = history_page->profile_combo->currentData().toList();
    if (profile.size() == 2) filter.profile = std::pair{optional_id_of(profile[0]), optional_id_of(profile[1])};
    return filter;
}

void EnvelorixApp::_update_history_filter_choices(const std::vector<Workflow> &workflows,
                                                  const std::vector<MailProfileRecord> &profiles) {
    QComboBox *workflow_combo = history_page->workflow_combo;
    QComboBox *profile_combo = history_page->profile_combo;
    const QVariant workflow_value = workflow_combo->currentData();
    const QVariant profile_value = profile_combo->currentData();
    const QSignalBlocker workflow_blocker(workflow_combo);
    const QSignalBlocker profile_blocker(profile_combo);
    workflow_combo->clear();
    workflow_combo->addItem(td(QStringLiteral("history.all_workflows"), QStringLiteral("All workflows")));
    for (const Workflow &workflow : workflows)
        workflow_combo->addItem(workflow.name.trimmed().isEmpty()
                                    ? td(QStringLiteral("history.untitled_workflow"), QStringLiteral("Untitled workflow"))
                                    : workflow.name,
                                optional_id_value(workflow.id));
    profile_combo->clear();
    profile_combo->addItem(td(QStringLiteral("history.all_profiles"), QStringLiteral("All profiles")));
    for (const MailProfileRecord &profile : profiles)
        profile_combo->addItem(
            profile.profile_name,
            QVariantList{optional_id_value(profile.smtp_account ? profile.smtp_account->id : std::nullopt),
                         optional_id_value(profile.imap_account ? profile.imap_account->id : std::nullopt)});
    // A workflow or profile that is gone falls back to the first entry.
    const int workflow_index = workflow_value.isValid() ? workflow_combo->findData(workflow_value) : 0;
    workflow_combo->setCurrentIndex(std::max(workflow_index, 0));
    int profile_index = 0;
    if (profile_value.isValid())
        for (int i = 1; i < profile_combo->count() && profile_index == 0; ++i)
            if (profile_combo->itemData(i) == profile_value) profile_index = i;
    profile_combo->setCurrentIndex(profile_index);
}

void EnvelorixApp::_on_history_filter_changed() {
    history_page->day_edit->setEnabled(history_page->day_mode_combo->currentData().toString() ==
                                       QLatin1String("selected"));
    refresh_history();
}

void EnvelorixApp::_configure_history_table(QTableWidget *table, const std::vector<int> &widths) {
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideNone);
    table->horizontalHeader()->setTextElideMode(Qt::ElideNone);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(24);
    table->horizontalHeader()->setMinimumSectionSize(90);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // The last column, the summary, takes the remaining width.
    for (int column = 0; column + 1 < table->columnCount() && column < int(widths.size()); ++column)
        if (widths[size_t(column)] >= 0) table->setColumnWidth(column, widths[size_t(column)]);
    table->horizontalHeader()->setStretchLastSection(true);
}

void EnvelorixApp::_open_history_details_from_cell(bool from_dashboard, int, int column) {
    if (column != (from_dashboard ? 5 : 6)) return;
    _open_history_details(from_dashboard);
}

void EnvelorixApp::_open_history_details(bool from_dashboard) {
    const std::optional<HistoryRow> row = from_dashboard ? start_page->current_row() : history_page->current_row();
    if (!row || row->details_text.trimmed().isEmpty()) return;
    HistoryDetailsDialog dialog(row->details_text, this);
    dialog_service().exec(dialog);
}

void EnvelorixApp::refresh_settings_page() {
    _updating_settings_page = true;
    settings_page->apply_settings(app_settings());
    _updating_settings_page = false;
}

std::vector<MailTemplate> EnvelorixApp::_mail_template_variants(const std::optional<MailTemplate> &mail_template) const {
    if (!mail_template) return {};
    return template_set_variants(*mail_template, storage->list_mail_templates());
}

QStringList EnvelorixApp::_mail_template_set_dependencies(const std::optional<MailTemplate> &mail_template) const {
    return template_set_dependencies(_mail_template_variants(mail_template), storage->list_workflows(),
                                     _translate_fn());
}

QStringList EnvelorixApp::_workflow_dependencies_for_address_book(qint64 address_book_id) const {
    return address_book_dependencies(address_book_id, storage->list_workflows(), _translate_fn());
}

QStringList EnvelorixApp::_workflow_dependencies_for_profile(const MailProfileRecord &profile) const {
    return profile_dependencies(profile, storage->list_workflows(), _translate_fn());
}

Json EnvelorixApp::_mail_template_preview_context(const std::optional<MailTemplate> &mail_template) const {
    return template_preview_context(mail_template, storage->list_address_books());
}

std::optional<MailProfileRecord> EnvelorixApp::_selected_profile() const {
    return mail_profiles_manager->selected_profile();
}
std::vector<MailProfileRecord> EnvelorixApp::_selected_profiles() const {
    return mail_profiles_manager->selected_profiles();
}
std::optional<Workflow> EnvelorixApp::_selected_workflow() const { return workflows_manager->selected_workflow(); }
std::vector<Workflow> EnvelorixApp::_selected_workflows() const { return workflows_manager->selected_workflows(); }
std::optional<MailTemplate> EnvelorixApp::_selected_mail_template() const {
    return mail_templates_manager->selected_template();
}
std::vector<MailTemplate> EnvelorixApp::_selected_mail_templates() const {
    return mail_templates_manager->selected_templates();
}
std::optional<AddressBook> EnvelorixApp::_selected_address_book() const {
    return address_books_manager->selected_address_book();
}
std::vector<AddressBook> EnvelorixApp::_selected_address_books() const {
    return address_books_manager->selected_address_books();
}

QString EnvelorixApp::_translated_status_label(const QString &status) const {
    return translated_status_label(status, _translate_fn());
}
QString EnvelorixApp::_translated_category_label(const QString &category) const {
    return translated_category_label_or_dash(category, _translate_fn());
}
QString EnvelorixApp::_translated_event_type_label(const QString &event_type) const {
    return translated_event_type_label(event_type, _translate_fn());
}

// --- Actions --------------------------------------------------------------------------------

void EnvelorixApp::_open_mail_profile_wizard(const QString &scope, const std::optional<SMTPAccount> &smtp,
                                             const std::optional<IMAPAccount> &imap) {
    _editor_factory->edit_mail_profile(this, *mail_profile_repository, *mail_service, scope, smtp, imap);
}

void EnvelorixApp::_edit_selected_profile() {
    const auto profile = _selected_profile();
    if (!profile) {
        dialog_service().message(this, QMessageBox::Information, APP_NAME,
                                 td(QStringLiteral("message.select_email_profile_first"),
                                    QStringLiteral("Select an email profile first.")));
        return;
    }
    if (profile->smtp_account && profile->imap_account)
        _open_mail_profile_wizard(QStringLiteral("both"), profile->smtp_account, profile->imap_account);
    else if (profile->smtp_account)
        _open_mail_profile_wizard(QStringLiteral("smtp"), profile->smtp_account, std::nullopt);
    else if (profile->imap_account)
        _open_mail_profile_wizard(QStringLiteral("imap"), std::nullopt, profile->imap_account);
}

void EnvelorixApp::_edit_workflow(const std::optional<Workflow> &workflow) {
    _editor_factory->edit_workflow(this, workflow);
}

void EnvelorixApp::_edit_selected_workflow() {
    const auto workflow = _selected_workflow();
    if (!workflow) {
        dialog_service().message(this, QMessageBox::Information, APP_NAME,
                                 td(QStringLiteral("message.select_workflow_first"),
                                    QStringLiteral("Select a workflow first.")));
        return;
    }
    _edit_workflow(workflow);
}

void EnvelorixApp::_edit_mail_template(const std::optional<MailTemplate> &mail_template) {
    _editor_factory->edit_mail_template(this, mail_template);
}

void EnvelorixApp::_edit_selected_mail_template() {
    if (const auto mail_template = _selected_mail_template()) _edit_mail_template(mail_template);
}

void EnvelorixApp::_edit_address_book(const std::optional<AddressBook> &address_book) {
    _editor_factory->edit_address_book(this, address_book);
}

void EnvelorixApp::_edit_selected_address_book() {
    if (const auto book = _selected_address_book()) _edit_address_book(book);
}

// Opens the history on the workflow's errors of all days; the profile choice stays.
void EnvelorixApp::_handle_workflow_badge_action(const QString &action, const QString &value) {
    if (action != QLatin1String("open_workflow_error_history")) return;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString text = value.trimmed();
    const QVariant workflow_id = digits.match(text).hasMatch() ? QVariant(text.toLongLong()) : QVariant();
    _show_page(QStringLiteral("history"));
    {
        const QSignalBlocker day_blocker(history_page->day_mode_combo);
        const QSignalBlocker status_blocker(history_page->status_combo);
        const QSignalBlocker workflow_blocker(history_page->workflow_combo);
        history_page->day_mode_combo->setCurrentIndex(
            std::max(history_page->day_mode_combo->findData(QStringLiteral("all")), 0));
        history_page->day_edit->setEnabled(false);
        history_page->status_combo->setCurrentIndex(
            std::max(history_page->status_combo->findData(QStringLiteral("errors")), 0));
        const int index = workflow_id.isValid() ? history_page->workflow_combo->findData(workflow_id) : 0;
        history_page->workflow_combo->setCurrentIndex(std::max(index, 0));
    }
    _guarded([this] { refresh_history(); });
}

void EnvelorixApp::_reset_workflow_counters() {
    if (!_ask_yes_no(APP_NAME,
                     td(QStringLiteral("question.delete_all_history"),
                        QStringLiteral("Delete all history?\n\nThis deletes workflow run history, event logs, mails-sent "
                                       "totals, error counts, and last-run status data."))))
        return;
    try {
        storage->delete_history();
    } catch (const std::exception &error) {
        _show_error(error_text(error));
        return;
    }
    _running_workflow_names.clear();
    _guarded([this] { refresh_all(); });
}

void EnvelorixApp::_save_settings_from_page() {
    if (_updating_settings_page) return;
    const AppSettings previous = app_settings();
    AppSettings settings;
    const QString code = settings_page->language_combo->currentData().toString();
    settings.ui_language = code.isEmpty() ? QStringLiteral("en") : code;
    settings.minimize_to_tray = settings_page->minimize_to_tray_check->isChecked();
    settings.start_in_background = settings_page->start_in_background_check->isChecked();
    settings.auto_start = settings_page->auto_start_check->isChecked();
    settings.default_log_retention_days = settings_page->log_retention_spin->value();
    set_app_settings(settings);
    try {
        _sync_auto_start_setting();
        save_settings(settings_path(), settings);
    } catch (const std::exception &error) {
        set_app_settings(previous);
        refresh_settings_page();
        _show_error(error_text(error));
        return;
    }
    load_translations(settings.ui_language);
    _guarded([this] {
        _retranslate_ui();
        refresh_all();
    });
}

void EnvelorixApp::_sync_auto_start_setting() {
    if (app_settings().auto_start)
        _install_auto_start();
    else
        _remove_auto_start();
}

void EnvelorixApp::_install_auto_start() {
    install_auto_start(_auto_start_platform, _auto_start_paths(), _startup_command(), app_data_dir());
}

void EnvelorixApp::_remove_auto_start() { remove_auto_start(_auto_start_paths()); }

QStringList EnvelorixApp::_startup_command() const {
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    const QString resolved = executable.canonicalFilePath();
    return {resolved.isEmpty() ? executable.absoluteFilePath() : resolved};
}

AutoStartPaths EnvelorixApp::_auto_start_paths() const {
    return auto_start_paths(_auto_start_home, _auto_start_environment);
}

// --- Automation -----------------------------------------------------------------------------

void EnvelorixApp::_on_workflow_started(const QString &name) {
    status_bar->showMessage(_format_translation(QStringLiteral("status.running_workflow"),
                                                QStringLiteral("Running {name}"), {{QStringLiteral("name"), name}}));
}

void EnvelorixApp::_on_workflow_finished(const QString &name, const QString &status) {
    _running_workflow_names.erase(name);
    status_bar->showMessage(_format_translation(QStringLiteral("status.workflow_finished"),
                                                QStringLiteral("{name}: {status}"),
                                                {{QStringLiteral("name"), name},
                                                 {QStringLiteral("status"), _translated_status_label(status)}}),
                            5000);
    // Several runs ending together refresh the pages once.
    _schedule_refresh_all();
}

void EnvelorixApp::_on_workflow_run_refused(const QString &, const QString &message) {
    dialog_service().message(this, QMessageBox::Information, APP_NAME, message);
}

}  // namespace envelorix
