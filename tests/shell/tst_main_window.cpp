#include "envelorix/shell/app.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/shell/app_history.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "tests/shell/window_pages.h"
#include "envelorix/shell/startup_warm_up.h"
#include "envelorix/shell/window_icons.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/temp_data_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QLockFile>
#include <QProcess>
#include <QThread>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <thread>

#include <csignal>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace envelorix;

namespace {

struct Message {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

class RecordingDialogs : public DialogService {
public:
    int exec(QDialog &dialog) override {
        titles << dialog.windowTitle();
        return QDialog::Rejected;
    }
    void message(QWidget *, QMessageBox::Icon icon, const QString &title, const QString &text) override {
        messages.push_back({icon, title, text});
    }
    QStringList titles;
    std::vector<Message> messages;
};

// Remembers which editor was asked for, and with what.
class RecordingEditors : public EditorFactory {
public:
    std::optional<ProfileEditorResult> edit_mail_profile(QWidget *, MailProfileRepository &, MailService &,
                                                         const QString &scope, const std::optional<SMTPAccount> &,
                                                         const std::optional<IMAPAccount> &, const QString &) override {
        requests << QStringLiteral("profile:") + scope;
        return std::nullopt;
    }
    std::optional<Workflow> edit_workflow(QWidget *, const std::optional<Workflow> &workflow,
                                          WorkflowEditorInputs , const ImapFolderScanner &) override {
        requests << QStringLiteral("workflow:") + (workflow ? workflow->name : QStringLiteral("new"));
        return std::nullopt;
    }
    std::optional<std::vector<MailTemplate>> edit_mail_template(QWidget *, const std::optional<MailTemplate> &,
                                                                const std::vector<AddressBook> &,
                                                                const std::vector<MailTemplate> &,
                                                                const std::vector<SMTPAccount> &) override {
        requests << QStringLiteral("template");
        return std::nullopt;
    }
    std::optional<EditedAddressBook> edit_address_book(QWidget *, const std::optional<AddressBook> &,
                                                 const QStringList &, std::unique_ptr<AddressBookTable>) override {
        requests << QStringLiteral("address_book");
        return std::nullopt;
    }
    QStringList requests;
};

Workflow manual_workflow(const QString &name) {
    Workflow workflow;
    workflow.name = name;
    workflow.config["trigger"]["mode"] = "manual";
    return workflow;
}

QString built_executable() {
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../envelorix"));
    return QFileInfo(path).isExecutable() ? QFileInfo(path).canonicalFilePath() : QString();
}

// The program copied into `data`, started there offscreen; nothing when it is not built.
bool start_copied_program(QProcess &program, const test::TempDataDir &data) {
    const QString executable = built_executable();
    const QString copy = data.file_path(QStringLiteral("envelorix"));
    if (executable.isEmpty() || !QFile::copy(executable, copy)) return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("ENVELORIX_CIPHER_KEY"));
    program.setProcessEnvironment(environment);
    program.start(copy, {});
    return program.waitForStarted();
}

// A lock file as an ended process of this machine leaves it: pid, program, host, machine id,
// boot id.
bool write_lock_of_ended_process(const QString &path, const QByteArray &host = QSysInfo::machineHostName().toUtf8(),
                                 const QByteArray &machine = QSysInfo::machineUniqueId()) {
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    if (!ended.waitForStarted()) return false;
    const qint64 pid = ended.processId();
    if (!ended.waitForFinished()) return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(QByteArray::number(pid) + "\nenvelorix\n" + host + "\n" + machine + "\n" +
                      QSysInfo::bootUniqueId() + "\n") > 0;
}

// The folder refuses writes on this thread while the object lives: by its mode, and for root,
// which passes over modes, by a file-system user that has no rights on it.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString &path) : _path(QFile::encodeName(path)) {
        ::chmod(_path.constData(), 0555);
        if (::geteuid() == 0) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
    }
    ~ReadOnlyFolder() {
        if (::geteuid() == 0) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
        ::chmod(_path.constData(), 0700);
    }

private:
    QByteArray _path;
};

qint64 lock_owner(const QString &folder) {
    QFile file(QDir(folder).filePath(QStringLiteral("envelorix-instance.lock")));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    return file.readLine().trimmed().toLongLong();
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    RecordingDialogs dialogs;

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() {
        dialogs.titles.clear();
        dialogs.messages.clear();
    }

    void frame_pages_and_help() {
        test::TempDataDir data;
        RecordingEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        QVERIFY(QFile::exists(data.file_path(QStringLiteral("envelorix.db"))));
        QVERIFY(QFile::exists(data.file_path(QStringLiteral("envelorix.key"))));
        QVERIFY(QFile::exists(data.file_path(QStringLiteral("resources/template-images/brand_company_logo.png"))));
        QCOMPARE(window.windowTitle(), QStringLiteral("Envelorix"));
        // The window icon fits the one request in which X11 takes it (65,535 words: each
        // image its pixels and two for its size).
        qint64 icon_words = 0;
        for (const QSize &size : window.windowIcon().availableSizes()) icon_words += qint64(size.width()) * size.height() + 2;
        QVERIFY(icon_words > 0);
        QVERIFY2(icon_words <= 65535, qPrintable(QString::number(icon_words)));
        // Only the start page is built with the window; the others when first opened.
        QCOMPARE(test::page_stack(window)->count(), 1);
        QCOMPARE(test::page_stack(window)->currentWidget(), window.page(QStringLiteral("start")));

        const QList<QToolButton *> nav = {test::nav_button(window, "start"),      test::nav_button(window, "profiles"),
                                          test::nav_button(window, "workflows"), test::nav_button(window, "mail_templates"),
                                          test::nav_button(window, "address_books"), test::nav_button(window, "history"),
                                          test::nav_button(window, "settings"),  test::nav_button(window, "about")};
        const QStringList tips = {"Dashboard", "Email Profiles", "Workflows", "Mail Templates",
                                  "Address book", "History", "Settings", "About"};
        for (int i = 0; i < nav.size(); ++i) {
            QCOMPARE(nav[i]->toolTip(), tips[i]);
            QCOMPARE(nav[i]->size(), QSize(44, 44));
        }

        const std::pair<QToolButton *, QString> titles[] = {
            {test::nav_button(window, "profiles"), "Email Profiles"}, {test::nav_button(window, "workflows"), "Workflows"},
            {test::nav_button(window, "mail_templates"), "Mail Templates"}, {test::nav_button(window, "address_books"), "Address Books"},
            {test::nav_button(window, "history"), "History"}, {test::nav_button(window, "settings"), "Settings"},
            {test::nav_button(window, "start"), "Dashboard"}};
        for (const auto &[button, title] : titles) {
            button->click();
            QCOMPARE(test::page_title(window)->text(), title);
            QCOMPARE(test::page_help_button(window)->_title, title);
            QVERIFY(!test::page_help_button(window)->isHidden());
            QCOMPARE(test::page_help_button(window)->toolTip(), test::page_help_button(window)->_help_text);
        }
        QCOMPARE(test::page_stack(window)->count(), 7);
        for (int i = 0; i < 7; ++i) QCOMPARE(test::page_stack(window)->widget(i), window.page(EnvelorixApp::PAGE_KEYS[size_t(i)]));
        QVERIFY(test::page_help_button(window)->_help_text.startsWith(
            QStringLiteral("Use this page as the main overview for Envelorix.\n\nThe quick actions")));

        test::nav_button(window, "about")->click();
        QCOMPARE(dialogs.titles, QStringList{QStringLiteral("About Envelorix")});

        // Every editor opens through the factory; the workflow and template editors once their
        // address books are read.
        test::start_page(window)->start_profiles_button->click();
        test::start_page(window)->start_workflows_button->click();
        QVERIFY(test::editor_data_read<WorkflowsController>(window));
        test::start_page(window)->start_mail_templates_button->click();
        QVERIFY(test::editor_data_read<TemplatesController>(window));
        test::start_page(window)->start_address_books_button->click();
        test::profiles_page(window)->browser->add_button->click();
        QCOMPARE(editors.requests, QStringList({"profile:both", "workflow:new", "template", "address_book",
                                                "profile:both"}));
        test::workflows_page(window)->browser->edit_button->click();
        QCOMPARE(dialogs.messages.back().text, QStringLiteral("Select a workflow first."));
        QCOMPARE(dialogs.messages.back().title, QStringLiteral("Envelorix"));
    }

    void translation_helpers() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        QCOMPARE(window._format_translation(QStringLiteral("x.none"), QStringLiteral("Hi {name}"), {}),
                 QStringLiteral("Hi {name}"));
        QCOMPARE(window._format_translation(QStringLiteral("x.none"), QStringLiteral("Hi {name} {other}"),
                                            {{QStringLiteral("name"), QStringLiteral("Ann")}}),
                 QStringLiteral("Hi {name} {other}"));
        QCOMPARE(icon_palette(QStringLiteral("no_such_role")),
                 std::make_pair(QStringLiteral("#8a1f18"), QStringLiteral("#fdeceb")));
        const QImage icon = ui_icon(QStringLiteral("no-such-icon"), 20, QStringLiteral("run"))
                                .pixmap(28, 28).toImage();
        QCOMPARE(icon.size(), QSize(28, 28));
        QCOMPARE(icon.pixelColor(14, 14), QColor(QStringLiteral("#e9f7ec")));
        QCOMPARE(test::workflows_page(window)->browser->add_button->iconSize(), QSize(18, 18));
    }

    // The table read ahead while the lock is taken is the one of the language the settings
    // name once it is held: changed meanwhile, that language's table is read instead.
    void translations_read_ahead_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("then");
        QTest::newRow("same language") << QStringLiteral("de") << QStringLiteral("de");
        QTest::newRow("changed meanwhile") << QStringLiteral("de") << QStringLiteral("fr");
        QTest::newRow("English") << QStringLiteral("de") << QStringLiteral("en");
        QTest::newRow("unknown") << QStringLiteral("xx") << QStringLiteral("xx");
    }
    void translations_read_ahead() {
        QFETCH(QString, stored);
        QFETCH(QString, then);
        test::TempDataDir data;
        AppSettings settings;
        settings.ui_language = stored;
        save_settings(settings_path(), settings);
        TranslationsWarmUp read_ahead(settings_path());
        QVERIFY(read_ahead.take(then) == get_translations(then));
    }

    // Drawn ahead on a worker or on the spot, the frame's icons are the same pixels, and the
    // window's application icon is the icon file scaled as a pixmap of it is.
    void first_frame_icons_drawn_ahead() {
        test::TempDataDir data;
        const auto services = AppServices::open(nullptr, test::reader_program());
        const auto image_of = [](const QIcon &icon) { return icon.pixmap(36, 36).toImage(); };
        start_first_frame_icons({{QStringLiteral("home"), 28, QStringLiteral("nav_home")}});
        const AppIconImages ahead = app_icon_images();
        const QImage home = image_of(ui_icon(QStringLiteral("home"), 28, QStringLiteral("nav_home")));
        QCOMPARE(home, image_of(ui_icon(QStringLiteral("home"), 28, QStringLiteral("nav_home"))));
        QVERIFY(home != image_of(ui_icon(QStringLiteral("mail"), 28, QStringLiteral("nav_home"))));

        const std::optional<QString> path = resolve_app_icon_png();
        QVERIFY(path);
        const QPixmap file = QPixmap::fromImage(read_png_image(*path));
        const QList<int> sides = {16, 24, 32, 48, 64, 128};
        for (const AppIconImages &icon : {ahead, app_icon_images()}) {
            QCOMPARE(icon.window_sizes.size(), size_t(sides.size()));
            for (qsizetype i = 0; i < sides.size(); ++i)
                QCOMPARE(QPixmap::fromImage(icon.window_sizes[size_t(i)]).toImage(),
                         file.scaled(sides[i], sides[i], Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage());
            QCOMPARE(icon.picture, icon.window_sizes[4]);
        }
    }

    void refresh_keeps_selection() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        for (const char *name : {"Alpha", "Beta", "Gamma"}) window.services().storage->save_workflow(manual_workflow(name));
        AddressBook book;
        book.name = QStringLiteral("Zoo");
        window.services().storage->save_address_book(book);
        book.name = QStringLiteral("Acme");
        window.services().storage->save_address_book(book);
        window.refresh_all();
        QListWidget *workflows = test::workflows_page(window)->browser->list_widget;
        QCOMPARE(workflows->count(), 3);
        workflows->setCurrentRow(1);
        test::address_books_page(window)->browser->list_widget->setCurrentRow(1);
        window.refresh_all();
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Beta"));
        QCOMPARE(test::controller<AddressBooksController>(window).selected()->name, QStringLiteral("Zoo"));
        QCOMPARE(test::workflows_page(window)->browser->detail_title->full_text(), QStringLiteral("Beta"));

        // Without a name the workflow page keeps its row; the others fall back to row 0.
        test::controller<WorkflowsController>(window).refresh();
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Beta"));
        test::controller<AddressBooksController>(window).refresh();
        QCOMPARE(test::controller<AddressBooksController>(window).selected()->name, QStringLiteral("Acme"));
        test::controller<AddressBooksController>(window).refresh(QStringLiteral("  zOO "));
        QCOMPARE(test::controller<AddressBooksController>(window).selected()->name, QStringLiteral("Zoo"));
        test::controller<AddressBooksController>(window).refresh(QStringLiteral("gone"));
        QCOMPARE(test::controller<AddressBooksController>(window).selected()->name, QStringLiteral("Acme"));
    }

    // A run that ends refreshes every page: rows the user selected stay selected, found by
    // their titles, even when a record saved meanwhile moves them down.
    void refresh_keeps_multi_selection() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        for (const char *name : {"Alpha", "Beta", "Delta", "Gamma"}) window.services().storage->save_workflow(manual_workflow(name));
        AddressBook book;
        for (const char *name : {"Acme", "Globex", "Zoo"}) {
            book.name = QLatin1String(name);
            window.services().storage->save_address_book(book);
        }
        window.refresh_all();
        QListWidget *workflows = test::workflows_page(window)->browser->list_widget;
        workflows->setCurrentRow(1);  // Beta
        workflows->item(3)->setSelected(true);  // Gamma
        QListWidget *books = test::address_books_page(window)->browser->list_widget;
        books->setCurrentRow(2);  // Zoo
        books->item(0)->setSelected(true);  // Acme

        window.services().storage->save_workflow(manual_workflow(QStringLiteral("Charlie")));
        book.name = QStringLiteral("Initech");
        window.services().storage->save_address_book(book);
        AutomationService *automation = window.services().automation_service.get();
        std::thread([automation] { Q_EMIT automation->workflow_finished(QStringLiteral("Alpha"), QStringLiteral("idle")); })
            .join();
        QTRY_COMPARE(workflows->count(), 5);
        QStringList names;
        for (const Workflow &workflow : test::controller<WorkflowsController>(window).selected_all()) names << workflow.name;
        QCOMPARE(names, QStringList({"Beta", "Gamma"}));
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Beta"));
        names.clear();
        for (const AddressBook &selected : test::controller<AddressBooksController>(window).selected_all()) names << selected.name;
        QCOMPARE(names, QStringList({"Acme", "Zoo"}));
        QCOMPARE(test::controller<AddressBooksController>(window).selected()->name, QStringLiteral("Zoo"));
    }

    // A message longer than the status bar ends in "…" and is whole in the bar's tooltip; a
    // short one shows whole.
    void status_bar_cuts_long_messages_with_an_ellipsis() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *bar = qobject_cast<ElidingStatusBar *>(window.statusBar());
        QVERIFY(bar);
        const QString name = QStringLiteral("Quarterly statements for every customer of the northern region ").repeated(3);
        AutomationService *automation = window.services().automation_service.get();
        std::thread([automation, name] { Q_EMIT automation->workflow_started(name); }).join();
        QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Running ") + name);
        const QString shown = bar->shown_message();
        QVERIFY2(shown.endsWith(QChar(0x2026)) && shown.size() < bar->currentMessage().size(), qPrintable(shown));
        QVERIFY(bar->fontMetrics().horizontalAdvance(shown) < bar->width());
        QCOMPARE(bar->toolTip(), bar->currentMessage());
        bar->showMessage(QStringLiteral("Alpha: Success"));
        QCOMPARE(bar->shown_message(), QStringLiteral("Alpha: Success"));
        bar->clearMessage();
        QCOMPARE(bar->toolTip(), QString());
    }

    void automation_signals() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        window.services().storage->save_workflow(manual_workflow(QStringLiteral("Alpha")));
        window.refresh_all();
        test::controller<WorkflowsController>(window).running_names().insert(QStringLiteral("Alpha"));
        test::controller<WorkflowsController>(window).refresh();
        QVERIFY(test::workflows_page(window)->browser->list_widget->item(0)->text().contains(QStringLiteral("▶ Running")));

        AutomationService *automation = window.services().automation_service.get();
        std::thread([automation] { Q_EMIT automation->workflow_started(QStringLiteral("Alpha")); }).join();
        QTRY_COMPARE(window.statusBar()->currentMessage(), QStringLiteral("Running Alpha"));

        // A workflow saved meanwhile shows after the finished run, with the selection kept.
        window.services().storage->save_workflow(manual_workflow(QStringLiteral("Aardvark")));
        std::thread([automation] {
            Q_EMIT automation->workflow_finished(QStringLiteral("Alpha"), QStringLiteral("idle"),
                                                 QStringLiteral("Checked, no matching files found"));
            Q_EMIT automation->workflow_finished(QStringLiteral("Never marked"), QStringLiteral("error"));
        }).join();
        QTRY_COMPARE(test::workflows_page(window)->browser->list_widget->count(), 2);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Never marked: Error"));
        QVERIFY(test::controller<WorkflowsController>(window).running_names().empty());
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Alpha"));
        QVERIFY(!test::workflows_page(window)->browser->list_widget->currentItem()->text().contains(QStringLiteral("Running")));
        // An idle run leaves no history entry; the status bar and the detail still tell what it found.
        std::thread([automation] {
            Q_EMIT automation->workflow_finished(QStringLiteral("Alpha"), QStringLiteral("idle"),
                                                 QStringLiteral("Checked, nothing new to send"));
        }).join();
        QTRY_COMPARE(window.statusBar()->currentMessage(), QStringLiteral("Alpha: Idle - Checked, nothing new to send"));
        window.show_page(QStringLiteral("workflows"));
        QTRY_VERIFY(test::workflows_page(window)->browser->detail_text->toPlainText().contains(
            QStringLiteral("Last run summary: Checked, nothing new to send")));
    }

    void language_switch_keeps_page_and_workflow() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        for (const char *name : {"One", "Two"}) window.services().storage->save_workflow(manual_workflow(name));
        window.refresh_all();
        test::workflows_page(window)->browser->list_widget->setCurrentRow(1);
        window.show_page(QStringLiteral("workflows"));
        QComboBox *combo = test::settings_page(window)->language_combo;
        const int german = combo->findData(QStringLiteral("de"));
        if (german < 0) QSKIP("the German table is not available");
        combo->setCurrentIndex(german);
        QCOMPARE(window.services().app_settings().ui_language, QStringLiteral("de"));
        QCOMPARE(load_settings(settings_path()).ui_language, QStringLiteral("de"));
        QCOMPARE(window.current_page_key(), QStringLiteral("workflows"));
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Two"));
        QCOMPARE(test::page_title(window)->text(), load_language_table(QStringLiteral("de")).at("page.workflows.title"));
        QCOMPARE(test::profiles_page(window)->browser->add_button->text().trimmed(),
                 load_language_table(QStringLiteral("de")).at("profiles.add"));
        QCOMPARE(combo->currentData().toString(), QStringLiteral("de"));
    }

    void background_start_and_unknown_language() {
        test::TempDataDir data;
        AppSettings settings;
        settings.start_in_background = true;
        Json stored = settings.to_dict();
        stored["ui_language"] = "xx";
        save_json(settings_path(), stored);
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        QVERIFY(window.isMinimized());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Envelorix minimized to the taskbar or dock."));
        QCOMPARE(test::nav_button(window, "start")->toolTip(), QStringLiteral("Dashboard"));
        QCOMPARE(test::settings_page(window)->language_combo->currentData().toString(), QStringLiteral("en"));
    }

    // The program's own window leaves the automation loop and the start page's read until it
    // is on screen, so that its first frame does not share the machine with them; then both
    // run as for a window that starts them at once. A window never exposed (mapped on another
    // desktop) starts them all the same; one closed before that never does.
    void background_work_once_shown_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("exposed") << QStringLiteral("exposed");
        QTest::newRow("never exposed") << QStringLiteral("never exposed");
        QTest::newRow("closed first") << QStringLiteral("closed first");
    }
    void background_work_once_shown() {
        QFETCH(QString, way);
        test::TempDataDir data;
        auto services = AppServices::open(nullptr, test::reader_program());
        services->storage->save_workflow(manual_workflow(QStringLiteral("Alpha")));
        EnvelorixApp window(services, nullptr, BackgroundStart::once_shown);
        AutomationService &automation = *window.services().automation_service;
        QLabel *workflows = test::start_page(window)->metric_labels.at(QStringLiteral("workflows"));
        QVERIFY(!automation.is_alive());
        QVERIFY(!test::controller<DashboardController>(window).reading());

        if (way == QLatin1String("closed first")) {
            QVERIFY(window.close());
            QTest::qWait(EnvelorixApp::BACKGROUND_START_LIMIT_MS + 500);
            QVERIFY(!automation.is_alive());
            QVERIFY(!test::controller<DashboardController>(window).reading());
            QCOMPARE(workflows->text(), QStringLiteral("0"));
            return;
        }
        if (way == QLatin1String("exposed")) {
            window.show();
            QVERIFY(!automation.is_alive());
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Started by the exposure itself, right after its frame.
            QCoreApplication::processEvents();
            QVERIFY(automation.is_alive());
        }
        QTRY_VERIFY_WITH_TIMEOUT(automation.is_alive(), 30000);
        QVERIFY(test::dashboard_shown(window));
        QCOMPARE(workflows->text(), QStringLiteral("1"));
        automation.stop();
    }

    void store_failure_while_browsing() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        for (const char *name : {"One", "Two"}) window.services().storage->save_workflow(manual_workflow(name));
        window.refresh_all();
        const QString shown = test::workflows_page(window)->browser->detail_text->toPlainText();
        // The database vanishes under the running program: the row change reports it and the
        // pane keeps what it showed.
        for (const QString &name : QDir(data.path()).entryList({QStringLiteral("envelorix.db*")}))
            QVERIFY(QFile::remove(data.file_path(name)));
        QVERIFY(QDir(data.path()).mkdir(QStringLiteral("envelorix.db")));
        test::workflows_page(window)->browser->list_widget->setCurrentRow(1);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].icon, QMessageBox::Critical);
        QCOMPARE(test::workflows_page(window)->browser->detail_text->toPlainText(), shown);
    }

    // Pages not opened yet are passed over by every refresh; opened later, a page shows what
    // is stored then, in the language of the moment, and the stack keeps the page order.
    void pages_built_when_first_opened() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        window.services().automation_service->stop();
        QCOMPARE(size_t(test::page_stack(window)->count()), size_t(1));
        QVERIFY(!window.findChild<WorkflowsManagerWidget *>() && !window.findChild<HistoryPageWidget *>() &&
                !window.findChild<SettingsPageWidget *>());
        QVERIFY(!test::controller<WorkflowsController>(window).selected());

        // A run ending in the background, a palette change and a refresh of every page.
        window.services().storage->save_workflow(manual_workflow(QStringLiteral("Alpha")));
        AutomationService *automation = window.services().automation_service.get();
        std::thread([automation] { Q_EMIT automation->workflow_finished(QStringLiteral("Alpha"), QStringLiteral("success")); })
            .join();
        QTRY_COMPARE(window.statusBar()->currentMessage(), QStringLiteral("Alpha: Success"));
        QTRY_COMPARE(test::start_page(window)->metric_labels.at(QStringLiteral("workflows"))->text(), QStringLiteral("1"));
        QPalette dark = window.palette();
        dark.setColor(QPalette::Window, QColor(QStringLiteral("#202020")));
        dark.setColor(QPalette::WindowText, QColor(QStringLiteral("#f0f0f0")));
        window.setPalette(dark);
        window.refresh_all();
        QCOMPARE(size_t(test::page_stack(window)->count()), size_t(1));

        // A language change made on the settings page reaches pages opened afterwards.
        window.show_page(QStringLiteral("settings"));
        QComboBox *combo = test::settings_page(window)->language_combo;
        const int german = combo->findData(QStringLiteral("de"));
        if (german < 0) QSKIP("the German table is not available");
        combo->setCurrentIndex(german);
        QCOMPARE(size_t(test::page_stack(window)->count()), size_t(2));

        window.services().storage->save_workflow(manual_workflow(QStringLiteral("Beta")));
        window.show_page(QStringLiteral("workflows"));
        QCOMPARE(test::workflows_page(window)->browser->list_widget->count(), 2);
        QCOMPARE(test::controller<WorkflowsController>(window).selected()->name, QStringLiteral("Alpha"));
        QCOMPARE(test::workflows_page(window)->browser->detail_title->full_text(), QStringLiteral("Alpha"));
        QCOMPARE(test::workflows_page(window)->browser->add_button->text().trimmed(),
                 load_language_table(QStringLiteral("de")).at("workflows.add"));
        QCOMPARE(test::page_title(window)->text(), load_language_table(QStringLiteral("de")).at("page.workflows.title"));

        // The error badge opens the history page, built on the way, on that workflow's errors.
        const qint64 alpha = *test::controller<WorkflowsController>(window).selected()->id;
        test::controller<HistoryController>(window).handle_workflow_badge_action(QStringLiteral("open_workflow_error_history"), QString::number(alpha));
        QCOMPARE(window.current_page_key(), QStringLiteral("history"));
        QCOMPARE(test::history_page(window)->status_combo->currentData().toString(), QStringLiteral("errors"));
        QCOMPARE(test::history_page(window)->workflow_combo->currentData().toLongLong(), alpha);

        window.show_page(QStringLiteral("profiles"));
        QCOMPARE(test::page_stack(window)->count(), 5);
        std::vector<QString> order;
        // Each page is named by its key.
        for (int i = 0; i < test::page_stack(window)->count(); ++i)
            order.push_back(test::page_stack(window)->widget(i)->objectName());
        QCOMPARE(order, std::vector<QString>({"start", "profiles", "workflows", "history", "settings"}));
        QVERIFY(dialogs.messages.empty());
    }

    // The detail pane counts every run of the workflow in the store; it shows what summing the
    // loaded runs shows, whatever the statistics hold.
    void store_counts_match_loaded_history() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        window.services().automation_service->stop();
        Workflow workflow = manual_workflow(QStringLiteral("Counted"));
        workflow.id = window.services().storage->save_workflow(workflow);
        const qint64 other = window.services().storage->save_workflow(manual_workflow(QStringLiteral("Other")));
        const std::vector<std::pair<const char *, const char *>> runs = {
            {"success", R"({"sent": 3, "skipped": 1})"},
            {"SUCCESS", R"({"sent": 2.9, "already_processed": true, "deferred": "4"})"},
            {" success", R"({"sent": " 7 ", "skipped": "x", "deferred": "1.5"})"},
            {"Warning", R"({"sent": "-2", "skipped": "+5", "deferred": false, "already_processed": 1e3})"},
            {"error", "not json"},
            {"error", "[1, 2]"},
            {"idle", ""},
            {"", R"({"sent": null, "skipped": [1], "already_processed": {"a": 1}, "deferred": -1.5})"},
            {"warning", R"( {"nested": {"sent": 9}, "sent": 12} )"},
        };
        auto add_run = [&](qint64 workflow_id, const QString &status, const QString &stats, const QString &summary) {
            WorkflowRun run;
            run.workflow_id = workflow_id;
            run.workflow_name = QStringLiteral("Counted");
            run.category = QStringLiteral("send_folder");
            run.status = status;
            run.stats_json = stats;
            run.summary = summary;
            window.services().storage->add_workflow_run(run);
        };
        // More runs than any history list loads.
        for (int i = 0; i < 240; ++i)
            add_run(*workflow.id, QStringLiteral("success"), QStringLiteral(R"({"sent": 1})"), QString());
        for (const auto &[status, stats] : runs)
            add_run(*workflow.id, QLatin1String(status), QString::fromUtf8(stats), QString());
        // A responder's replies are sent mail too.
        add_run(*workflow.id, QStringLiteral("success"), QStringLiteral(R"({"replied": 3, "sent": 1})"), QString());
        add_run(*workflow.id, QStringLiteral("success"), QStringLiteral(R"({"sent": 4})"), QStringLiteral("Sent 4 emails"));
        add_run(other, QStringLiteral("error"), QStringLiteral(R"({"sent": 100})"), QString());

        const std::vector<WorkflowRun> all = window.services().storage->list_workflow_runs(std::nullopt, workflow.id);
        QCOMPARE(all.size(), size_t(240) + runs.size() + 2);
        const WorkflowRunTotals loaded = workflow_run_totals(all);
        const WorkflowRunTotals counted = window.services().storage->history_totals().workflow_run_totals(*workflow.id);
        QCOMPARE(counted.runs, loaded.runs);
        QCOMPARE(counted.sent, loaded.sent);
        QCOMPARE(counted.skipped, loaded.skipped);
        QCOMPARE(counted.already_processed, loaded.already_processed);
        QCOMPARE(counted.deferred, loaded.deferred);
        QCOMPARE(counted.success_runs, loaded.success_runs);
        QCOMPARE(counted.warning_runs, loaded.warning_runs);
        QCOMPARE(counted.error_runs, loaded.error_runs);
        QCOMPARE(counted.sent, qint64(240 + 3 + 2 + 7 - 2 + 12 + 3 + 1 + 4));

        window.show_page(QStringLiteral("workflows"));
        // The runs are read on a thread; the detail shows once they are in.
        QTRY_VERIFY(test::workflows_page(window)->browser->detail_text->toPlainText().contains(QStringLiteral("Runs total")));
        const QString shown = test::workflows_page(window)->browser->detail_text->toPlainText();
        const std::optional<Workflow> stored = window.services().storage->get_workflow(*workflow.id);
        QVERIFY(stored);
        std::map<QString, QString> labels = {{QStringLiteral("smtp"), QStringLiteral("-")},
                                             {QStringLiteral("imap"), QStringLiteral("-")}};
        const DetailView expected = workflow_detail_view(*stored, all, test::controller<WorkflowsController>(window).running_names(),
                                                         [&](const QString &key, const QString &fallback) {
                                                             return window.td(key, fallback);
                                                         },
                                                         [&](const QString &key, const QString &fallback,
                                                             const FormatArgs &values) {
                                                             return window._format_translation(key, fallback, values);
                                                         },
                                                         labels, qint64(all.size()));
        QCOMPARE(shown, expected.body);
        QVERIFY(shown.contains(QStringLiteral("Last run summary: Sent 4 emails")));

        // The dashboard's counters over the newest entries of each kind, as counting the
        // loaded lists gives them, at windows that cut through each kind.
        const std::vector<std::tuple<const char *, const char *, const char *>> events = {
            {"error", "email_send", "2024-01-01 10:00:00"}, {"error", "workflow", "2024-01-01 10:01:00"},
            {"warning", "email_send", "2024-01-01 10:02:00"}, {"ERROR", "imap", "2024-01-01 10:03:00"},
            {"error", "", "2024-01-01 10:04:00"}};
        for (const auto &[status, type, stamp] : events) {
            EventRecord event;
            event.status = QLatin1String(status);
            event.event_type = QLatin1String(type);
            event.created_at = QLatin1String(stamp);
            window.services().storage->add_event(event);
        }
        const std::vector<std::pair<const char *, const char *>> incidents = {
            {"2024-01-02 10:00:00", ""}, {"2024-01-02 11:00:00", "2024-01-03 09:00:00"},
            {"2024-01-02 12:00:00", " "}, {"2024-01-01 09:00:00", ""}, {"2024-01-04 08:00:00", "2024-01-02 08:00:00"}};
        int key = 0;
        for (const auto &[seen, resolved] : incidents) {
            ErrorIncident incident;
            incident.workflow_id = workflow.id;
            incident.incident_key = QStringLiteral("k%1").arg(key++);
            incident.last_seen_at = QLatin1String(seen);
            incident.resolved_at = QLatin1String(resolved);
            window.services().storage->add_or_update_error_incident(incident);
        }
        for (int limit : {3, 4, 1000}) {
            const std::map<QString, QString> from_lists = dashboard_snapshot(
                {}, {}, {}, {}, window.services().storage->list_workflow_runs(limit), window.services().storage->list_events(limit),
                window.services().storage->list_error_incidents(limit), window.services().storage->count_workflow_runs());
            const std::map<QString, QString> from_totals =
                dashboard_snapshot({}, {}, {}, {}, window.services().storage->history_totals().recent_history_totals(limit));
            QCOMPARE(from_totals, from_lists);
        }
        QCOMPARE(dashboard_snapshot({}, {}, {}, {}, window.services().storage->history_totals().recent_history_totals(3)).at("mails_sent_total"),
                 QStringLiteral("%1").arg(4 + 3 + 1 + 100));
        QCOMPARE(dashboard_snapshot({}, {}, {}, {}, window.services().storage->history_totals().recent_history_totals(1000)).at("errors"),
                 QStringLiteral("5"));
    }

    void logging_rules_kept_when_set() {
        const QByteArray before = qgetenv("QT_LOGGING_RULES");
        const bool was_set = qEnvironmentVariableIsSet("QT_LOGGING_RULES");
        qputenv("QT_LOGGING_RULES", "");
        set_default_qt_logging_rules();
        QVERIFY(qEnvironmentVariableIsSet("QT_LOGGING_RULES"));
        QCOMPARE(qgetenv("QT_LOGGING_RULES"), QByteArray());
        qunsetenv("QT_LOGGING_RULES");
        set_default_qt_logging_rules();
        QCOMPARE(qgetenv("QT_LOGGING_RULES"),
                 QByteArray("qt.qpa.wayland.textinput.warning=false;qt.qpa.wayland.warning=false"));
        if (was_set) qputenv("QT_LOGGING_RULES", before);
        else qunsetenv("QT_LOGGING_RULES");
    }

    void instance_lock_takeover_data() {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("age_seconds");
        QTest::addColumn<bool>("taken");
        QTest::newRow("running instance, old lock") << "self" << 120 << false;
        QTest::newRow("ended process") << "ended" << 0 << true;
        QTest::newRow("other machine, young lock") << "remote" << 5 << false;
        QTest::newRow("other machine, old lock") << "remote" << 120 << true;
    }
    void instance_lock_takeover() {
        QFETCH(QString, owner);
        QFETCH(int, age_seconds);
        QFETCH(bool, taken);
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath(QStringLiteral("envelorix-instance.lock"));
        std::unique_ptr<QLockFile> held;
        if (owner == QLatin1String("self")) {
            held = acquire_instance_lock(folder.path());
            QVERIFY(held);
        } else if (owner == QLatin1String("remote")) {
            QVERIFY(write_lock_of_ended_process(path, "another-machine", "0123456789abcdef"));
        } else {
            QVERIFY(write_lock_of_ended_process(path));
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-age_seconds), QFileDevice::FileModificationTime));
        file.close();
        QCOMPARE(acquire_instance_lock(folder.path()) != nullptr, taken);
    }

    // A lock file that cannot be written is a failure of its own, never "already running".
    void instance_lock_not_writable() {
        QTemporaryDir folder;
        const QString not_a_folder = QDir(folder.path()).filePath(QStringLiteral("plain-file"));
        QFile file(not_a_folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        try {
            acquire_instance_lock(not_a_folder);
            QFAIL("no error");
        } catch (const AppError &error) {
            QVERIFY2(error.message().contains(not_a_folder), qPrintable(error.message()));
        }
    }

    // A data folder that refuses writes is not another running instance: the start says what
    // it cannot do, why, and where.
    void read_only_data_folder_data() {
        QTest::addColumn<bool>("left_lock");
        QTest::newRow("no lock file") << false;
        QTest::newRow("lock left by an ended process") << true;
    }
    void read_only_data_folder() {
        QFETCH(bool, left_lock);
        test::TempDataDir data;
        if (left_lock) QVERIFY(write_lock_of_ended_process(data.file_path(QStringLiteral("envelorix-instance.lock"))));
        int status = 0;
        {
            const ReadOnlyFolder read_only(data.path());
            status = run_envelorix(*qApp, test::reader_program());
        }
        QCOMPARE(status, 1);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        const QString &text = dialogs.messages[0].text;
        QCOMPARE(dialogs.messages[0].icon, QMessageBox::Critical);
        QVERIFY2(!text.contains(QStringLiteral("already running")), qPrintable(text));
        QVERIFY2(text.contains(QDir::toNativeSeparators(data.path())), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Permission denied")), qPrintable(text));
        QVERIFY(!QFile::exists(data.file_path(QStringLiteral("envelorix.db"))));
    }

    // A second start is told so in the interface language; settings it cannot read give English.
    void already_running_in_the_interface_language_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("language");
        QTest::newRow("Russian") << QByteArray(R"({"ui_language": "ru"})") << "ru";
        QTest::newRow("German") << QByteArray(R"({"ui_language": "de"})") << "de";
        QTest::newRow("unreadable settings") << QByteArray("{not json") << "en";
        QTest::newRow("no settings file") << QByteArray() << "en";
    }
    void already_running_in_the_interface_language() {
        QFETCH(QByteArray, settings);
        QFETCH(QString, language);
        test::TempDataDir data;
        if (!settings.isEmpty()) {
            QFile file(settings_path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(settings);
        }
        const std::unique_ptr<QLockFile> running = acquire_instance_lock(data.path());
        QVERIFY(running);
        QCOMPARE(run_envelorix(*qApp, test::reader_program()), 1);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].icon, QMessageBox::Warning);
        const QString expected = td_map(get_translations(language), QStringLiteral("app.already_running"), QString());
        QVERIFY(!expected.isEmpty());
        QCOMPARE(dialogs.messages[0].text, expected);
        if (language == QLatin1String("en"))
            QCOMPARE(expected, QStringLiteral("Envelorix is already running.\n\n"
                                              "Close the existing instance before starting another one."));
        QVERIFY(!QFile::exists(data.file_path(QStringLiteral("envelorix.db"))));
    }

    void unusable_data_folder_data() {
        QTest::addColumn<QString>("blocker");
        QTest::newRow("database is a folder") << "envelorix.db";
        QTest::newRow("key file is a folder") << "envelorix.key";
    }
    void unusable_data_folder() {
        QFETCH(QString, blocker);
        test::TempDataDir data;
        QVERIFY(QDir(data.path()).mkdir(blocker));
        QCOMPARE(run_envelorix(*qApp, test::reader_program()), 1);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].icon, QMessageBox::Critical);
        QCOMPARE(dialogs.messages[0].title, QStringLiteral("Envelorix"));
        QVERIFY(!dialogs.messages[0].text.isEmpty());
    }

    // Stored passwords without their key: the start stops and says so; no new key is written.
    void missing_key_with_stored_passwords_stops_the_start() {
        test::TempDataDir data;
        {
            auto storage = data.open_storage();
            IMAPAccount account;
            account.name = QStringLiteral("Inbox");
            account.password = QStringLiteral("secret");
            storage->save_imap_account(account);
        }
        const QString key = data.file_path(QStringLiteral("envelorix.key"));
        QVERIFY(QFile::remove(key));
        QCOMPARE(run_envelorix(*qApp, test::reader_program()), 1);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].icon, QMessageBox::Critical);
        QVERIFY2(dialogs.messages[0].text.contains(key), qPrintable(dialogs.messages[0].text));
        QVERIFY(!QFile::exists(key));
    }

    // The real program, copied into a fresh folder, as a user would start it.
    void single_instance_from_copied_folder() {
        if (built_executable().isEmpty()) QSKIP("the program is not built beside the tests");
        test::TempDataDir data;
        QProcess first;
        QVERIFY(start_copied_program(first, data));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data.file_path(QStringLiteral("resources/template-images/"
                                                                             "brand_company_logo.png"))),
                                 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data.file_path(QStringLiteral("envelorix.db"))), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data.file_path(QStringLiteral("envelorix.key"))), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(lock_owner(data.path()), first.processId(), 30000);

        // A second start from the same folder warns and ends with status 1.
        QCOMPARE(run_envelorix(*qApp, test::reader_program()), 1);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].icon, QMessageBox::Warning);
        QCOMPARE(dialogs.messages[0].title, QStringLiteral("Envelorix"));
        QCOMPARE(dialogs.messages[0].text, QStringLiteral("Envelorix is already running.\n\nClose the existing "
                                                          "instance before starting another one."));
        QCOMPARE(first.state(), QProcess::Running);

        // Killed without releasing its lock, the first does not block the next start.
        first.kill();
        QVERIFY(first.waitForFinished());
        QVERIFY(QFile::exists(data.file_path(QStringLiteral("envelorix-instance.lock"))));
        QProcess next;
        next.setProgram(first.program());
        next.setProcessEnvironment(first.processEnvironment());
        next.start();
        QVERIFY(next.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(lock_owner(data.path()), next.processId(), 30000);
        QCOMPARE(next.state(), QProcess::Running);
        next.kill();
        QVERIFY(next.waitForFinished());
    }

    // A signal to end (log-out, a service manager's stop, kill, Ctrl+C) ends the real program
    // by its own Quit: status 0 and the lock released.
    void signal_quits_the_program_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signal_quits_the_program() {
        QFETCH(int, signal);
        if (built_executable().isEmpty()) QSKIP("the program is not built beside the tests");
        test::TempDataDir data;
        QProcess program;
        QVERIFY(start_copied_program(program, data));
        // The store is opened after the signals are taken over.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data.file_path(QStringLiteral("envelorix.db"))), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(lock_owner(data.path()), program.processId(), 30000);
        QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
        QVERIFY2(program.waitForFinished(60000), "the program did not end within 60 s of the signal");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(!QFile::exists(data.file_path(QStringLiteral("envelorix-instance.lock"))), "the lock was left behind");
    }

    // The same signal at any moment of the start, from the program's first steps (its entry
    // has started a thread) through the warm-up, the instance lock and the building of the
    // window: it quits the program as well, never ends it by the signal.
    void signal_during_start_quits_the_program_data() {
        QTest::addColumn<int>("after_ms");
        QTest::newRow("at once") << 0;
        QTest::newRow("after 100 ms") << 100;
        QTest::newRow("after 400 ms") << 400;
        QTest::newRow("after 1.2 s") << 1200;
    }
    void signal_during_start_quits_the_program() {
        QFETCH(int, after_ms);
        if (built_executable().isEmpty()) QSKIP("the program is not built beside the tests");
        test::TempDataDir data;
        QProcess program;
        QVERIFY(start_copied_program(program, data));
        // The entry has begun once the program has a second thread or catches the signal.
        const QString status_path = QStringLiteral("/proc/%1/status").arg(program.processId());
        const auto entry_begun = [&] {
            QFile status(status_path);
            if (!status.open(QIODevice::ReadOnly)) return false;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("Threads:") && line.mid(8).trimmed().toInt() >= 2) return true;
                if (line.startsWith("SigCgt:") && (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1)
                    return true;
            }
            return false;
        };
        QElapsedTimer clock;
        clock.start();
        while (!entry_begun() && program.state() == QProcess::Running && clock.elapsed() < 30000) QThread::usleep(200);
        QVERIFY2(entry_begun(), "the program's entry did not begin within 30 s");
        if (after_ms) QThread::msleep(after_ms);
        QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
        QVERIFY2(program.waitForFinished(60000), "the program did not end within 60 s of the signal");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(!QFile::exists(data.file_path(QStringLiteral("envelorix-instance.lock"))), "the lock was left behind");
    }
};

QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
