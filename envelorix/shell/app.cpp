#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/address_books_controller.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/controllers/profiles_controller.h"
#include "envelorix/shell/controllers/settings_controller.h"
#include "envelorix/shell/controllers/templates_controller.h"
#include "envelorix/shell/controllers/workflows_controller.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/tray_icon.h"
#include "envelorix/shell/quit_signals.h"
#include "envelorix/shell/startup_warm_up.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/screen_fit.h"
#include "envelorix/widgets/ui_style.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLockFile>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <tuple>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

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

// The navigation buttons: page key, icon and icon role.
constexpr std::tuple<const char *, const char *, const char *> kNavigation[] = {
    {"start", "home", "nav_home"},
    {"profiles", "mail", "nav_mail"},
    {"workflows", "workflow", "nav_workflow"},
    {"mail_templates", "template", "nav_template"},
    {"address_books", "address-book", "nav_address_book"},
    {"history", "history", "nav_history"},
    {"settings", "settings", "nav_settings"},
    {"about", "about", "nav_settings"},
};
constexpr int kNavigationIconSize = 28;

// The icons the window's frame shows first, drawn while the store opens.
std::vector<UiIconKey> first_frame_icon_keys() {
    std::vector<UiIconKey> keys;
    for (const auto &[key, icon, role] : kNavigation)
        keys.emplace_back(QLatin1String(icon), kNavigationIconSize, QLatin1String(role));
    return keys;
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

namespace {

// Why nothing can be written into `folder` (a file created there, written and synced), or
// nothing when it can.
QString write_failure_reason(const QString &folder) {
    QByteArray path = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".envelorix-write-check-XXXXXX")));
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return qt_error_string(errno);
    const char probe[512] = {};
    int error = 0;
    const ssize_t written = ::write(fd, probe, sizeof probe);
    if (written < 0) error = errno;
    else if (written != ssize_t(sizeof probe)) error = ENOSPC;
    else if (::fsync(fd) != 0) error = errno;
    ::close(fd);
    ::unlink(path.constData());
    return error ? qt_error_string(error) : QString();
}

}  // namespace

std::unique_ptr<QLockFile> acquire_instance_lock(const QString &data_dir, const FormatTranslationFn &format) {
    const QString path = QDir(data_dir).filePath(QStringLiteral("envelorix-instance.lock"));
    auto lock = std::make_unique<QLockFile>(path);
    // A lock whose process still runs on this machine is never taken over, however old; one
    // of an ended process is taken over at once, one of another machine after 30 s.
    lock->setStaleLockTime(30000);
    if (lock->tryLock(100)) return lock;
    // A lock that is there means "already running" only where this start could have written
    // its own: in a read-only or full folder a stale lock cannot be replaced either.
    QString reason = write_failure_reason(data_dir);
    if (reason.isEmpty()) {
        if (lock->error() == QLockFile::LockFailedError) return nullptr;
        reason = qt_error_string(lock->error() == QLockFile::PermissionError ? EACCES : EIO);
    }
    const QString key = QStringLiteral("app.data_folder_not_writable");
    const QString fallback = QStringLiteral(
        "Envelorix cannot write to its data folder {folder}: {reason}.\n\n"
        "Make the folder writable, or free space on its drive, and start Envelorix again.");
    const FormatArgs values = {{QStringLiteral("folder"), QDir::toNativeSeparators(data_dir)},
                               {QStringLiteral("reason"), reason}};
    throw io_error(format ? format(key, fallback, values) : format_text(fallback, values));
}

int run_envelorix(QApplication &app, const QString &reader_program) {
    // Declared first, so it runs last, after the window has gone, on every way out.
    const WorkerJobs::QuitWait wait_for_jobs;
    std::unique_ptr<EnvelorixApp> window;
    bool quit_requested = false;
    bool start_failed = false;
    // Taken over before anything else: a signal that comes during the start waits for the
    // first event loop, and quits the window as soon as there is one.
    const QuitSignals quit_signals([&window, &quit_requested, &start_failed](int) {
        if (window) return window->quit_application();
        quit_requested = true;
        if (start_failed) QCoreApplication::exit(1);  // the message of a failed start is open
    });
    // What the window needs first is made ready as worker jobs meanwhile: the fonts, its icons
    // and the translation table (of the language the settings name now; the services check it
    // again once the lock is held). The lock's disk sync and the store's opening do not wait.
    start_font_database_fill();
    start_first_frame_icons(first_frame_icon_keys());
    std::optional<TranslationsWarmUp> translations;
    std::unique_ptr<QLockFile> lock;
    // The table is read only for the message of a start that ends here; settings that cannot
    // be read give English.
    const FormatTranslationFn in_settings_language = [](const QString &key, const QString &fallback,
                                                        const FormatArgs &values) {
        return format_map_translation(get_translations(load_settings(settings_path()).ui_language), key, fallback,
                                      values);
    };
    try {
        translations.emplace(settings_path());
        lock = acquire_instance_lock(app_data_dir(), in_settings_language);
    } catch (const std::exception &error) {
        start_failed = true;
        if (!quit_requested) dialog_service().message(nullptr, QMessageBox::Critical, APP_NAME, error_text(error));
        return 1;
    }
    if (!lock) {
        start_failed = true;
        if (!quit_requested)
            dialog_service().message(nullptr, QMessageBox::Warning, APP_NAME,
                                     in_settings_language(QStringLiteral("app.already_running"),
                                                          QStringLiteral("Envelorix is already running.\n\n"
                                                                         "Close the existing instance before starting "
                                                                         "another one."),
                                                          {}));
        return 1;
    }
    std::shared_ptr<AppServices> services;
    try {
        services = AppServices::open(&*translations, reader_program);
        window = std::make_unique<EnvelorixApp>(services, nullptr, BackgroundStart::once_shown);
    } catch (const std::exception &error) {
        start_failed = true;
        if (!quit_requested) dialog_service().message(nullptr, QMessageBox::Critical, APP_NAME, error_text(error));
        return 1;
    }
    if (quit_requested) window->quit_application();
    else if (!services->app_settings().start_in_background) window->show();
    const int status = app.exec();
    window->wait_for_background_runs();
    window.reset();
    return status;
}

// --- Window ---------------------------------------------------------------------------------

EnvelorixApp::EnvelorixApp(std::shared_ptr<AppServices> services, EditorFactory *editor_factory,
                           BackgroundStart start)
    : _services(std::move(services)), _editor_factory(editor_factory) {
    if (!_editor_factory) {
        _own_editor_factory = std::make_unique<EditorFactory>();
        _editor_factory = _own_editor_factory.get();
    }
    AppServices &s = *_services;
    EditorFactory &editors = *_editor_factory;
    _controllers.import_export = new ImportExportController(*this, s, editors, _controllers);
    _controllers.dashboard = new DashboardController(*this, s, editors, _controllers);
    _controllers.profiles = new ProfilesController(*this, s, editors, _controllers);
    _controllers.workflows = new WorkflowsController(*this, s, editors, _controllers);
    _controllers.templates = new TemplatesController(*this, s, editors, _controllers);
    _controllers.address_books = new AddressBooksController(*this, s, editors, _controllers);
    _controllers.history = new HistoryController(*this, s, editors, _controllers);
    _controllers.settings = new SettingsController(*this, s, editors, _controllers);

    _build_ui();
    // Emitted on the automation thread and on Run-now threads; handled here on the GUI thread.
    AutomationService *automation = s.automation_service.get();
    connect(automation, &AutomationService::workflow_started, this, &EnvelorixApp::_on_workflow_started,
            Qt::QueuedConnection);
    connect(automation, &AutomationService::workflow_finished, this, &EnvelorixApp::_on_workflow_finished,
            Qt::QueuedConnection);
    connect(automation, &AutomationService::workflow_run_refused, this, &EnvelorixApp::_on_workflow_run_refused,
            Qt::QueuedConnection);
    const bool in_background = s.app_settings().start_in_background;
    if (start == BackgroundStart::once_shown && !in_background)
        QTimer::singleShot(BACKGROUND_START_LIMIT_MS, this, &EnvelorixApp::_start_background_work);
    else
        _start_background_work();
    if (in_background) _send_window_to_background();
}

EnvelorixApp::~EnvelorixApp() {
    // An import still running is cancelled and waited for while the services it uses live.
    delete _controllers.import_export;
    _controllers.import_export = nullptr;
    _services->automation_service->stop();
    if (_tray_icon) _tray_icon->stop();
    // The controllers go while the services they use live; the pages only lose their wiring.
    for (QObject *controller : std::initializer_list<QObject *>{
             _controllers.dashboard, _controllers.profiles, _controllers.workflows, _controllers.templates,
             _controllers.address_books, _controllers.history, _controllers.settings})
        delete controller;
    _controllers = PageControllers();
}

QString EnvelorixApp::td(const QString &key, const QString &fallback) const { return _services->td(key, fallback); }

QString EnvelorixApp::_format_translation(const QString &key, const QString &fallback,
                                          const FormatArgs &values) const {
    return _services->format(key, fallback, values);
}

QString EnvelorixApp::_window_title_text() const {
    return _format_translation(QStringLiteral("app.window_title"), QStringLiteral("{app_name}"),
                               {{QStringLiteral("app_name"), APP_NAME}});
}

void EnvelorixApp::_build_ui() {
    setWindowTitle(_window_title_text());
    resize_within_screen(this, QSize(1380, 920));
    _apply_theme_overrides();
    // X11 takes a window icon in one request of at most 65,535 words: the 256 px image alone
    // needs 65,538 and was dropped, leaving the window without an icon. The usual sizes up to
    // 128 px fit together (24,086 words).
    const AppIconImages app_icon = app_icon_images();
    if (!app_icon.window_sizes.empty()) {
        QIcon icon;
        for (const QImage &image : app_icon.window_sizes) icon.addPixmap(QPixmap::fromImage(image));
        setWindowIcon(icon);
        // Dialogs take the application's icon. Set once this window has its native
        // window: set before, the window system would be handed the icon twice.
        QTimer::singleShot(0, this, [icon] { QApplication::setWindowIcon(icon); });
    }

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    auto *brand_row = new QHBoxLayout();
    brand_row->setSpacing(14);
    auto *app_icon_label = new QLabel(central);
    app_icon_label->setFixedSize(64, 64);
    if (!app_icon.picture.isNull()) app_icon_label->setPixmap(QPixmap::fromImage(app_icon.picture));
    brand_row->addWidget(app_icon_label);
    auto *title_column = new QVBoxLayout();
    title_column->setSpacing(2);
    auto *title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(8);
    _brand_title_label = new QLabel(central);
    _brand_title_label->setTextFormat(Qt::RichText);
    _brand_title_label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    _brand_title_label->setStyleSheet(
        QStringLiteral("font-size: 32px; font-weight: 700; font-family: 'Roboto', Arial, sans-serif;"));
    title_row->addWidget(_brand_title_label);
    title_row->addStretch();
    title_column->addLayout(title_row);
    _brand_subtitle_label = new QLabel(central);
    _brand_subtitle_label->setTextFormat(Qt::PlainText);
    title_column->addWidget(_brand_subtitle_label);
    brand_row->addLayout(title_column);
    brand_row->addStretch();

    for (const auto &[key, icon, role] : kNavigation)
        brand_row->addWidget(_nav_button(QLatin1String(key), QLatin1String(icon), QLatin1String(role)));
    layout->addLayout(brand_row);
    layout->addSpacing(18);

    auto *header_row = new QHBoxLayout();
    _page_title = new QLabel(central);
    _page_title->setObjectName(QStringLiteral("page_title"));
    _page_title->setTextFormat(Qt::PlainText);
    _page_title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header_row->addWidget(_page_title);
    _page_help_button = new HelpIconButton(QString(), td(QStringLiteral("page.help_button"), QStringLiteral("Page Help")),
                                           this);
    _page_help_button->setObjectName(QStringLiteral("page_help_button"));
    _page_help_button->hide();
    header_row->addWidget(_page_help_button);
    header_row->addStretch();
    layout->addLayout(header_row);

    // The other pages are built when first opened: the window shows sooner and holds less.
    _stack = new QStackedWidget(central);
    _stack->setObjectName(QStringLiteral("page_stack"));
    page(QStringLiteral("start"));
    layout->addWidget(_stack, 1);
    setCentralWidget(central);
    // Messages name workflows and files, whose names may be longer than the bar is wide.
    setStatusBar(new ElidingStatusBar(this));

    // The start page is filled when the background work starts.
    _retranslate_frame();
    show_page(QStringLiteral("start"));
    _build_tray_icon();
    _frame_built = true;
}

PageController *EnvelorixApp::_controller(const QString &key) const {
    if (key == QLatin1String("start")) return _controllers.dashboard;
    if (key == QLatin1String("profiles")) return _controllers.profiles;
    if (key == QLatin1String("workflows")) return _controllers.workflows;
    if (key == QLatin1String("mail_templates")) return _controllers.templates;
    if (key == QLatin1String("address_books")) return _controllers.address_books;
    if (key == QLatin1String("history")) return _controllers.history;
    if (key == QLatin1String("settings")) return _controllers.settings;
    return nullptr;
}

QWidget *EnvelorixApp::page(const QString &key) {
    if (const auto it = _pages.find(key); it != _pages.end()) return it->second;
    PageController *controller = _controller(key);
    if (!controller) return nullptr;
    QWidget *built = controller->build_page();
    built->setObjectName(key);
    // The stack keeps the order of the page keys, whatever order the pages are opened in.
    int index = 0;
    for (const QString &other : PAGE_KEYS) {
        if (other == key) break;
        if (_pages.count(other)) ++index;
    }
    _pages[key] = built;
    _stack->insertWidget(index, built);
    controller->retranslate_page();
    // A store error leaves the new page empty and says so; the next refresh fills it.
    if (_frame_built) {
        try {
            controller->refresh();
        } catch (const std::exception &error) {
            dialog_service().message(this, QMessageBox::Critical, APP_NAME, error_text(error));
        }
    }
    return built;
}

void EnvelorixApp::show_page(const QString &key) {
    const PageTexts *texts = find_page_texts(key);
    if (!texts) return;
    const QString title = td(QLatin1String(texts->title_key), QLatin1String(texts->title));
    const QString help = td(QLatin1String(texts->help_key), join_help(texts->help));
    _page_title->setText(title);
    _page_help_button->set_title(title);
    _page_help_button->_help_text = help;
    _page_help_button->setToolTip(help);
    _page_help_button->setVisible(!help.isEmpty());
    _current_page_key = key;
    _stack->setCurrentWidget(page(key));
}

void EnvelorixApp::refresh_all() {
    // The current rows are found again by name; the other selected rows and the scroll
    // positions are put back after the refill.
    std::map<QString, std::optional<QString>> names;
    std::vector<std::pair<RecordBrowser *, RecordBrowser::SelectionMemory>> selections;
    for (const QString &key : PAGE_KEYS) {
        PageController *controller = _controller(key);
        names[key] = controller->selected_name();
        if (RecordBrowser *browser = controller->browser())
            selections.emplace_back(browser, browser->remember_selection());
    }
    for (const QString &key : PAGE_KEYS) _controller(key)->refresh(names[key]);
    for (const auto &[browser, memory] : selections) browser->restore_selection(memory);
}

void EnvelorixApp::refresh_pages(const QString &key, const std::optional<QString> &selected) {
    for (const QString &other : PAGE_KEYS) _controller(other)->refresh(other == key ? selected : std::nullopt);
}

void EnvelorixApp::_schedule_refresh_all() {
    if (_refresh_pending) return;
    _refresh_pending = true;
    QTimer::singleShot(0, this, [this] {
        _refresh_pending = false;
        try {
            refresh_all();
        } catch (const std::exception &error) {
            dialog_service().message(this, QMessageBox::Critical, APP_NAME, error_text(error));
        }
    });
}

void EnvelorixApp::_retranslate_nav_buttons() {
    const std::pair<const char *, std::pair<const char *, const char *>> labels[] = {
        {"start", {"nav.dashboard", "Dashboard"}},
        {"profiles", {"nav.email_profiles", "Email Profiles"}},
        {"workflows", {"nav.workflows", "Workflows"}},
        {"mail_templates", {"nav.mail_templates", "Mail Templates"}},
        {"address_books", {"nav.address_books", "Address Books"}},
        {"history", {"nav.history", "History"}},
        {"settings", {"nav.settings", "Settings"}},
        {"about", {"nav.about", "About"}},
    };
    for (const auto &[key, text] : labels) {
        QToolButton *button = _nav_buttons.at(QLatin1String(key));
        const QString label = td(QLatin1String(text.first), QLatin1String(text.second));
        button->setText(label);
        button->setToolTip(label);
    }
}

void EnvelorixApp::retranslate_ui() {
    _retranslate_frame();
    refresh_pages(QStringLiteral("workflows"), _controllers.workflows->selected_name());
}

void EnvelorixApp::_retranslate_frame() {
    setWindowTitle(_window_title_text());
    _apply_brand_palette();
    _brand_subtitle_label->setText(td(QStringLiteral("app.subtitle"), QStringLiteral("Automate. Personalize. Deliver.")));
    _retranslate_nav_buttons();
    for (const QString &key : PAGE_KEYS) _controller(key)->retranslate_page();
    show_page(_current_page_key.isEmpty() ? QStringLiteral("start") : _current_page_key);
}

void EnvelorixApp::_start_background_work() {
    if (!_background_pending) return;
    _background_pending = false;
    // Only the start page stands before this; a page opened since was filled as it was built.
    _controllers.dashboard->refresh();
    // An import stops the loop while it replaces the records and starts it when it ends.
    if (!_controllers.import_export->import_in_flight()) _services->automation_service->start();
}

void EnvelorixApp::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // The native window exists now; its first exposure starts the background work.
    if (_background_pending && windowHandle()) windowHandle()->installEventFilter(this);
}

bool EnvelorixApp::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        // Queued, so the frame this exposure asks for is painted first.
        if (_background_pending) QTimer::singleShot(0, this, &EnvelorixApp::_start_background_work);
    }
    return QMainWindow::eventFilter(watched, event);
}

QToolButton *EnvelorixApp::_nav_button(const QString &key, const QString &icon_name, const QString &role) {
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("nav_") + key);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(ui_icon(icon_name, kNavigationIconSize, role));
    button->setIconSize(QSize(kNavigationIconSize, kNavigationIconSize));
    button->setFixedSize(44, 44);
    button->setAutoRaise(true);
    _nav_buttons[key] = button;
    if (key == QLatin1String("about"))
        connect(button, &QToolButton::clicked, this, &EnvelorixApp::_show_about_dialog);
    else
        connect(button, &QToolButton::clicked, this, [this, key] { show_page(key); });
    return button;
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

void EnvelorixApp::_apply_brand_palette() {
    const QString text_color = palette().color(QPalette::WindowText).name(QColor::HexRgb);
    _brand_title_label->setText(QStringLiteral("<span style=\"color:%1;\">Enve</span><span style=\"color:#ff0000;\">"
                                               "lorix</span>")
                                    .arg(text_color));
    _brand_subtitle_label->setStyleSheet(
        QStringLiteral("font-size: 16px; font-weight: 600; font-family: 'Roboto', Arial, sans-serif; color: %1;")
            .arg(secondary_text_color(palette())));
}

void EnvelorixApp::_show_about_dialog() {
    AboutEnvelorixDialog dialog(this);
    dialog_service().exec(dialog);
}

// --- Automation -----------------------------------------------------------------------------

void EnvelorixApp::_on_workflow_started(const QString &name) {
    if (_finishing_runs) return;  // the status bar says why the window waits
    statusBar()->showMessage(_format_translation(QStringLiteral("status.running_workflow"),
                                                 QStringLiteral("Running {name}"), {{QStringLiteral("name"), name}}));
}

void EnvelorixApp::_on_workflow_finished(const QString &name, const QString &status, const QString &summary) {
    _controllers.workflows->note_run_finished(name, summary);
    if (_finishing_runs) return;
    QString message = _format_translation(
        QStringLiteral("status.workflow_finished"), QStringLiteral("{name}: {status}"),
        {{QStringLiteral("name"), name}, {QStringLiteral("status"), translated_status_label(status, _services->translate_fn())}});
    // What the run found, so a run that sent nothing still says why.
    if (!summary.trimmed().isEmpty()) message += QStringLiteral(" - ") + summary.trimmed();
    statusBar()->showMessage(message, 5000);
    // Several runs ending together refresh the pages once.
    _schedule_refresh_all();
}

void EnvelorixApp::_on_workflow_run_refused(const QString &name, const QString &message) {
    _controllers.workflows->note_run_refused(name);
    dialog_service().message(this, QMessageBox::Information, APP_NAME, message);
}

}  // namespace envelorix
