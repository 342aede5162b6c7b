// The settings page, the auto-start entries, the tray, sending the window to the
// background and closing it, also while a run is in flight.

#include "envelorix/shell/app.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/core/constants.h"
#include "envelorix/core/json.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "envelorix/editors/address_book/address_book_table_model.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/pages/tray_icon.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/connection_test_runner.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/lang/translation.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/quit_signals.h"
#include "tests/editors/profile_wizard_support.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/folder_workflow.h"
#include "tests/support/mail_test_servers.h"
#include "tests/shell/window_fakes.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <unistd.h>

using namespace envelorix;

namespace {

class RecordingDialogs : public DialogService {
public:
    int exec(QDialog &dialog) override { return on_exec ? on_exec(dialog) : int(QDialog::Rejected); }
    void message(QWidget *, QMessageBox::Icon icon, const QString &title, const QString &text) override {
        messages.push_back({icon, title + QStringLiteral(" | ") + text});
    }
    std::vector<std::pair<QMessageBox::Icon, QString>> messages;
    std::function<int(QDialog &)> on_exec;
};

class FakeTray : public TrayIcon {
public:
    explicit FakeTray(bool *stopped) : _stopped(stopped) {}
    void stop() override { *_stopped = true; }

private:
    bool *_stopped;
};

class FakeTrayFacility : public TrayFacility {
public:
    bool available() const override { return true; }
    std::unique_ptr<TrayIcon> create(const QImage &image, const TrayMenu &given, QObject *) override {
        menu = given;
        image_size = image.size();
        stopped = false;
        return std::make_unique<FakeTray>(&stopped);
    }
    TrayMenu menu;
    QSize image_size;
    bool stopped = false;
};

QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

AppSettings stored_settings() { return load_settings(settings_path()); }

// Every file name in a folder, without the sub-folders.
QStringList files_in(const QString &folder) { return QDir(folder).entryList(QDir::Files); }

// Opens the real profile wizard on a mail service whose name lookups never return (until the
// test releases them), starts its SMTP test and runs it as a real modal dialog.
class WizardTestingAHangingLookup : public EditorFactory {
public:
    explicit WizardTestingAHangingLookup(std::shared_ptr<std::atomic<bool>> released)
        : _service(english_translate(), english_format_translation(), hanging_options(std::move(released))) {}
    std::optional<ProfileEditorResult> edit_mail_profile(QWidget *parent, MailProfileRepository &repository,
                                                         MailService &, const QString &profile_type,
                                                         const std::optional<SMTPAccount> &smtp_account,
                                                         const std::optional<IMAPAccount> &imap_account,
                                                         const QString &mode) override {
        MailProfileWizardDialog dialog(repository, _service, profile_type, smtp_account, imap_account, mode, parent);
        test::type_into(dialog.basics_page->name_edit, QStringLiteral("Shop"));
        test::type_into(dialog.credentials_page->email_edit, QStringLiteral("shop@example.test"));
        test::type_into(dialog.credentials_page->password_edit, QStringLiteral("pw-123"));
        test::type_into(dialog.smtp_page->host_edit, QStringLiteral("mail.example.test"));
        test::type_into(dialog.imap_page->host_edit, QStringLiteral("mail.example.test"));
        dialog._show_page(QStringLiteral("tests"));
        dialog.tests_page->test_smtp_button->click();
        testing = dialog.test_runner->busy();
        if (on_testing) on_testing();
        const int result = dialog_service().exec(dialog);
        closed_by = result;
        return std::nullopt;
    }
    bool testing = false;
    int closed_by = -1;
    std::function<void()> on_testing;

private:
    static MailServiceOptions hanging_options(std::shared_ptr<std::atomic<bool>> released) {
        const NameResolver hanging = [released](const QString &) {
            while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return NameLookup{{}, QStringLiteral("Host not found")};
        };
        MailServiceOptions options = test::reader_options();
        options.transport_factory = [hanging] { return std::make_unique<SslTransport>(hanging); };
        return options;
    }
    MailService _service;
};

}  // namespace

class SettingsCloseTest : public QObject {
    Q_OBJECT

    RecordingDialogs dialogs;

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() { dialogs.messages.clear(); }

    void every_change_saves_and_retranslates() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        SettingsPageWidget *page = test::settings_page(window);
        // Filling the page from the record does not write the file.
        window.refresh_all();
        QVERIFY(!QFile::exists(settings_path()));

        page->minimize_to_tray_check->setChecked(true);
        QVERIFY(stored_settings().minimize_to_tray);
        QVERIFY(window.services().app_settings().minimize_to_tray);
        page->start_in_background_check->setChecked(true);
        QVERIFY(stored_settings().start_in_background);

        const int german = page->language_combo->findData(QStringLiteral("de"));
        if (german < 0) QSKIP("the German table is not available");
        window.show_page(QStringLiteral("settings"));
        page->language_combo->setCurrentIndex(german);
        const TranslationTable de = load_language_table(QStringLiteral("de"));
        const AppSettings saved = stored_settings();
        QCOMPARE(saved.ui_language, QStringLiteral("de"));
        QVERIFY(saved.minimize_to_tray && saved.start_in_background);
        QCOMPARE(window.current_page_key(), QStringLiteral("settings"));
        QCOMPARE(test::page_title(window)->text(), de.at("page.settings.title"));
        QCOMPARE(page->auto_start_check->text(), de.at("settings.auto_start"));
        QCOMPARE(test::history_page(window)->delete_button->text().trimmed(), de.at("history.delete_history"));
        QCOMPARE(test::nav_button(window, "history")->toolTip(), de.at("nav.history"));
        // The language names follow the new language.
        QCOMPARE(page->language_combo->itemText(page->language_combo->findData(QStringLiteral("fr"))),
                 de.at("language.fr") + QStringLiteral(" (fr)"));
        QCOMPARE(page->language_combo->currentData().toString(), QStringLiteral("de"));
    }

    void retention_saves_on_steps_and_finished_typing() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        QSpinBox *spin = test::settings_page(window)->log_retention_spin;
        QCOMPARE(spin->value(), 30);
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(stored_settings().default_log_retention_days, 31);
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(stored_settings().default_log_retention_days, 32);

        // Typing "10" passes through "1": neither is saved before editing ends.
        spin->findChild<QLineEdit *>()->selectAll();
        QTest::keyClicks(spin, QStringLiteral("1"));
        QCOMPARE(window.services().app_settings().default_log_retention_days, 32);
        QTest::keyClicks(spin, QStringLiteral("0"));
        QCOMPARE(window.services().app_settings().default_log_retention_days, 32);
        QCOMPARE(stored_settings().default_log_retention_days, 32);
        QTest::keyClick(spin, Qt::Key_Return);
        QCOMPARE(window.services().app_settings().default_log_retention_days, 10);
        QCOMPARE(stored_settings().default_log_retention_days, 10);
    }

    // Every finished run, an idle one too, refreshes every page: a retention value half typed
    // stays as typed with the caret where it was, and the language list is not refilled.
    void background_refresh_leaves_typing_alone() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        window.show_page(QStringLiteral("settings"));
        QSpinBox *spin = test::settings_page(window)->log_retention_spin;
        auto *edit = spin->findChild<QLineEdit *>();
        edit->selectAll();
        QTest::keyClicks(spin, QStringLiteral("9"));
        QCOMPARE(edit->text(), QStringLiteral("9"));
        int refills = 0;
        connect(test::settings_page(window)->language_combo->model(), &QAbstractItemModel::rowsRemoved, this,
                [&refills] { ++refills; });

        Workflow workflow;
        workflow.name = QStringLiteral("Fresh");
        workflow.config["trigger"]["mode"] = "manual";
        window.services().storage->save_workflow(workflow);
        AutomationService *automation = window.services().automation_service.get();
        std::thread([automation] { Q_EMIT automation->workflow_finished(QStringLiteral("Fresh"), QStringLiteral("idle")); })
            .join();
        QTRY_COMPARE(test::workflows_page(window)->browser->list_widget->count(), 1);
        QCOMPARE(edit->text(), QStringLiteral("9"));
        QCOMPARE(edit->cursorPosition(), 1);
        QCOMPARE(refills, 0);
        QCOMPARE(window.services().app_settings().default_log_retention_days, 30);

        QTest::keyClick(spin, Qt::Key_Return);
        QCOMPARE(stored_settings().default_log_retention_days, 9);
        QCOMPARE(edit->text(), QStringLiteral("9"));
    }

    void auto_start_entries_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<bool>("with_appdata");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("expected");
        const QString linux_entry = QStringLiteral(
            "[Desktop Entry]\nType=Application\nName=Envelorix\nExec=%1\nPath=%2\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
        QTest::newRow("linux desktop entry")
            << int(AutoStartPlatform::Linux) << false << "HOME/.config/autostart/envelorix.desktop" << linux_entry;
        QTest::newRow("windows command file under APPDATA")
            << int(AutoStartPlatform::Windows) << true
            << "APPDATA/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd"
            << QStringLiteral("@echo off\r\nstart \"\" \"%1\"\r\n");
        QTest::newRow("windows command file without APPDATA")
            << int(AutoStartPlatform::Windows) << false
            << "HOME/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Envelorix.cmd"
            << QStringLiteral("@echo off\r\nstart \"\" \"%1\"\r\n");
        QTest::newRow("macos launch agent")
            << int(AutoStartPlatform::MacOS) << false << "HOME/Library/LaunchAgents/com.envelorix.app.plist"
            << QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                              "<plist version=\"1.0\">\n<dict>\n"
                              "\t<key>Label</key>\n\t<string>com.envelorix.app</string>\n"
                              "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>%1</string>\n\t</array>\n"
                              "\t<key>RunAtLoad</key>\n\t<true/>\n"
                              "\t<key>WorkingDirectory</key>\n\t<string>%2</string>\n</dict>\n</plist>\n");
    }
    void auto_start_entries() {
        QFETCH(int, platform);
        QFETCH(bool, with_appdata);
        QFETCH(QString, entry);
        QFETCH(QString, expected);
        test::TempDataDir data;
        QTemporaryDir home;
        QTemporaryDir appdata;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        window.services().auto_start.platform = AutoStartPlatform(platform);
        window.services().auto_start.home = home.path();
        window.services().auto_start.environment = QProcessEnvironment();
        if (with_appdata) window.services().auto_start.environment.insert(QStringLiteral("APPDATA"), appdata.path());
        const QString executable = SettingsController::startup_command().value(0);
        QVERIFY(QFileInfo(executable).isAbsolute());
        QVERIFY(!executable.contains(QLatin1Char(' ')));  // so the Exec line holds it bare
        QCOMPARE(executable, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        const QString path = QString(entry).replace(QStringLiteral("APPDATA"), appdata.path())
                                 .replace(QStringLiteral("HOME"), home.path());

        test::settings_page(window)->auto_start_check->setChecked(true);
        QVERIFY(dialogs.messages.empty());
        QVERIFY(stored_settings().auto_start);
        QCOMPARE(read_file(path), QString(expected).replace("%1", executable).replace("%2", data.path()).toUtf8());

        test::settings_page(window)->auto_start_check->setChecked(false);
        QVERIFY(!QFile::exists(path));
        QVERIFY(!stored_settings().auto_start);
    }

    void failed_save_rolls_back() {
        test::TempDataDir data;
        QTemporaryDir home;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        window.services().auto_start.platform = AutoStartPlatform::Linux;
        window.services().auto_start.home = home.path();
        // ".config" is a file, so the autostart folder cannot be made.
        QFile blocker(QDir(home.path()).filePath(QStringLiteral(".config")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        test::settings_page(window)->minimize_to_tray_check->setChecked(true);

        test::settings_page(window)->auto_start_check->setChecked(true);
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].first, QMessageBox::Critical);
        QVERIFY(dialogs.messages[0].second.startsWith(QStringLiteral("Envelorix | Could not create the folder")));
        QVERIFY(!test::settings_page(window)->auto_start_check->isChecked());
        QVERIFY(test::settings_page(window)->minimize_to_tray_check->isChecked());
        QVERIFY(!window.services().app_settings().auto_start);
        QVERIFY(!stored_settings().auto_start);
        QVERIFY(stored_settings().minimize_to_tray);
    }

    void close_without_tray_minimises_first() {
        test::TempDataDir data;
        {
            EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
            test::build_every_page(window);
            test::settings_page(window)->minimize_to_tray_check->setChecked(true);
            window.show();
            QVERIFY(window.close() == false);
            QVERIFY(window.isMinimized());
            QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Envelorix minimized to the taskbar or dock."));
            QVERIFY(window.services().automation_service->is_alive());
            // Closing the minimised window is a real close.
            QVERIFY(window.close());
            QVERIFY(!window.services().automation_service->is_alive());
            // ... and every close after it too: the window no longer goes to the background.
            window.show();
            QVERIFY(window.close());
            QVERIFY(!window.isVisible());
        }
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        test::settings_page(window)->minimize_to_tray_check->setChecked(false);
        window.show();
        QVERIFY(window.close());
        QVERIFY(!window.services().automation_service->is_alive());
    }

    void tray_hides_shows_and_exits() {
        test::TempDataDir data;
        FakeTrayFacility tray;
        set_tray_facility(&tray);
        auto restore = qScopeGuard([] { set_tray_facility(nullptr); });
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        QCOMPARE(tray.menu.name, QStringLiteral("envelorix"));
        QCOMPARE(tray.menu.tooltip, QStringLiteral("Envelorix"));
        QCOMPARE(tray.menu.show_label, QStringLiteral("Show"));
        QCOMPARE(tray.menu.exit_label, QStringLiteral("Exit"));
        QVERIFY(!tray.image_size.isEmpty());
        test::settings_page(window)->minimize_to_tray_check->setChecked(true);
        window.show();

        QVERIFY(!window.close());
        QVERIFY(window.isHidden());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Envelorix is running in the Windows tray."));
        tray.menu.on_show();
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        // Even a minimised window goes to the tray, not away.
        window.showMinimized();
        QVERIFY(!window.close());
        QVERIFY(window.isHidden());

        tray.menu.on_exit();
        QTRY_VERIFY(tray.stopped);
        QVERIFY(!window.services().automation_service->is_alive());
        // The exit is a real close: a later close no longer goes to the tray either.
        window.show();
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
    }

    void drawn_tray_picture() {
        const QImage image = tray_icon_image(QStringLiteral("/no/such/icon.png"));
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.pixelColor(2, 2), QColor(245, 245, 245));
        QCOMPARE(image.pixelColor(12, 50), QColor(80, 120, 180));
        QCOMPARE(image.pixelColor(60, 60), QColor(245, 245, 245));
    }

    void refused_run_shows_an_information_box() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        AutomationService *automation = window.services().automation_service.get();
        std::thread([automation] {
            Q_EMIT automation->workflow_run_refused(QStringLiteral("Invoices"), QStringLiteral("Invoices is already running."));
        }).join();
        QTRY_COMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].first, QMessageBox::Information);
        QCOMPARE(dialogs.messages[0].second, QStringLiteral("Envelorix | Invoices is already running."));
    }

    // A quit (the window's close or a signal) while the server took the whole message and
    // stays silent instead of answering its end: the quit cuts that wait at once instead of
    // waiting out the ten minutes the server may take. The file is left possibly sent (never
    // mailed again by itself, the user told), the run is recorded as stopped, and the entry
    // returns 0 promptly.
    void quit_while_the_server_is_silent_after_the_message_data() { close_during_run_exits_with_status_0_data(); }
    void quit_while_the_server_is_silent_after_the_message() {
        QFETCH(int, signal);
        test::TempDataDir data;
        QTemporaryDir files;
        QVERIFY(test::write_settled_files(files.path(), {QStringLiteral("a.txt")}));
        std::atomic<quint16> port{0};
        std::atomic<bool> data_sent{false};
        std::atomic<bool> test_over{false};
        std::thread server([&] {
            QTcpServer listener;
            if (!listener.listen(QHostAddress::LocalHost)) return;
            port = listener.serverPort();
            if (!listener.waitForNewConnection(30000)) return;
            std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
            QByteArray received;
            const auto wait_for = [&](const QByteArray &end) {
                while (!received.contains(end) && socket->waitForReadyRead(10000)) received += socket->readAll();
                received.clear();
            };
            const auto say = [&](const QByteArray &line) {
                socket->write(line);
                socket->waitForBytesWritten(10000);
            };
            say("220 silent\r\n");
            for (const QByteArray &reply : {QByteArray("250 hello\r\n"), QByteArray("250 sender\r\n"),
                                            QByteArray("250 recipient\r\n"), QByteArray("354 go\r\n")}) {
                wait_for("\r\n");
                say(reply);
            }
            wait_for("\r\n.\r\n");
            data_sent = true;
            // No answer to the end of the message, for as long as the test runs.
            while (!test_over && socket->state() == QAbstractSocket::ConnectedState) socket->waitForReadyRead(100);
        });
        QTRY_VERIFY(port != 0);
        {
            const auto storage = data.open_storage();
            SMTPAccount account;
            account.name = QStringLiteral("Silent");
            account.host = QStringLiteral("127.0.0.1");
            account.port = port;
            account.encryption_mode = QStringLiteral("none");
            account.sender_email = QStringLiteral("shop@example.test");
            test::save_folder_workflow(*storage, account, files.path());
        }

        bool quit = false;
        QElapsedTimer since_quit;
        QElapsedTimer clock;
        clock.start();
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            // Without the message over the run never reached the wait: end the test, do not hang.
            if (quit || (!data_sent && clock.elapsed() < 30000)) return;
            // The server has the message; a quit comes a moment later, as a user's would.
            QThread::msleep(300);
            quit = true;
            since_quit.start();
            if (signal) {
                ::kill(::getpid(), signal);
                return;
            }
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *window = qobject_cast<EnvelorixApp *>(widget)) window->close();
        });
        watcher.start(20);
        const int status = run_envelorix(*qApp, test::reader_program());
        const qint64 quit_took_ms = since_quit.isValid() ? since_quit.elapsed() : -1;
        watcher.stop();
        test_over = true;
        server.join();
        QCOMPARE(status, 0);
        QVERIFY(data_sent);
        QVERIFY(quit);
        // The close's own wait, not the server's ten minutes.
        QVERIFY2(quit_took_ms >= 0 && quit_took_ms < 20000, qPrintable(QString::number(quit_took_ms)));
        QVERIFY(dialogs.messages.empty());
        const auto storage = data.open_storage();
        const auto runs = storage->list_workflow_runs(10);
        QCOMPARE(int(runs.size()), 1);
        QVERIFY2(runs[0].summary.endsWith(QStringLiteral("(stopped before it finished)")), qPrintable(runs[0].summary));
        // Its delivery list names the file as possibly sent.
        QVERIFY2(runs[0].stats_json.contains(QStringLiteral("did not confirm")), qPrintable(runs[0].stats_json));
        bool told_possibly_sent = false;
        for (const EventRecord &event : storage->list_events(50))
            told_possibly_sent |= event.event_type == QLatin1String("workflow_file_possibly_sent");
        QVERIFY(told_possibly_sent);
        // Parked as possibly sent: the next run passes it over instead of mailing it again.
        const auto workflow = storage->get_workflow(*storage->list_workflows().at(0).id);
        QVERIFY(workflow);
        QVERIFY2(QString::fromStdString(workflow->config.dump()).contains(QStringLiteral("a.txt")),
                 "the file's memory entry is missing");
    }

    // A signal to end (a log-out) while the profile wizard tests a connection whose name lookup
    // never returns. The wizard refuses Cancel while its test runs, but a quit is no Cancel: the
    // program ends, the wizard is not asked whether it may close, and the test stuck in the
    // lookup is left behind rather than waited for.
    void quit_passes_by_the_wizard_testing_a_connection() {
        test::TempDataDir data;
        auto released = std::make_shared<std::atomic<bool>>(false);
        WizardTestingAHangingLookup editors(released);
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        window.show();
        const QuitSignals quit_signals([&window](int) { window.quit_application(); });
        QElapsedTimer since_signal;
        editors.on_testing = [&] {
            QTimer::singleShot(300, [&] {
                since_signal.start();
                ::kill(::getpid(), SIGTERM);
            });
        };
        dialogs.on_exec = [](QDialog &dialog) { return dialog.exec(); };  // a real modal loop
        QTimer::singleShot(0, &window, [&window] { test::profiles_page(window)->browser->add_button->click(); });
        // Only a refused quit ever reaches this.
        QTimer refused;
        refused.setSingleShot(true);
        connect(&refused, &QTimer::timeout, this, [] { QCoreApplication::exit(2); });
        refused.start(30000);
        const int status = QApplication::exec();
        refused.stop();
        const qint64 loop_ended_ms = since_signal.isValid() ? since_signal.elapsed() : -1;
        // What the entry does last: the reads still running are asked to end and waited for a
        // while. The test in the lookup ends at that request.
        WorkerJobs::instance().wait_at_quit();
        const bool jobs_left = WorkerJobs::instance().running_count() > 0;
        const qint64 ended_ms = since_signal.isValid() ? since_signal.elapsed() : -1;
        released->store(true);
        dialogs.on_exec = nullptr;
        QVERIFY(editors.testing);
        QVERIFY(since_signal.isValid());
        QStringList shown;
        for (const auto &[icon, text] : dialogs.messages) shown << text;
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QStringLiteral(" / "))));
        QCOMPARE(status, 0);
        QCOMPARE(editors.closed_by, int(QDialog::Rejected));
        QVERIFY(!window.isVisible());
        QVERIFY2(!jobs_left, "the connection test was waited for");
        qDebug("quit: event loop ended %lld ms after the signal, the test job %lld ms after it", loop_ended_ms,
               ended_ms);
    }

    // A quit while the book the user just finished is still being stored (here another writer
    // holds the store for a moment, as a loaded machine would): the window stays, disabled, its
    // status line naming the save; a read in flight is cancelled; once the book is stored the
    // window goes, and the book is there.
    void quit_waits_for_a_save_and_cancels_reads() {
        test::TempDataDir data;
        test::FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        window.show();
        editors.address_book = [](const std::optional<AddressBook> &) {
            AddressBook book;
            book.name = QStringLiteral("Customers");
            book.columns_json = QStringLiteral("[\"email\"]");
            book.entries_json = QStringLiteral("[{\"email\": \"a@example.test\"}]");
            return std::optional(book);
        };
        SQLite::Database other_writer(database_path().toStdString(), SQLite::OPEN_READWRITE);
        other_writer.exec("BEGIN IMMEDIATE");
        test::address_books_page(window)->browser->add_button->click();
        // The save has started and waits for the store.
        QTRY_COMPARE(WorkerJobs::instance().running_count(), 1);

        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        run_job(
            &window,
            [cancelled] {
                QDeadlineTimer deadline(10000);
                while (!cancelled->load() && !deadline.hasExpired()) QThread::msleep(5);
                return 0;
            },
            [](int) {}, [cancelled] { *cancelled = true; });

        QVERIFY(!window.close());
        QVERIFY(cancelled->load());
        QVERIFY(window.isVisible());
        QVERIFY(!window.centralWidget()->isEnabled());
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Envelorix closes when this has been stored: Saving the address book Customers..."));
        other_writer.exec("ROLLBACK");
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
        QVERIFY(dialogs.messages.empty());
        const auto books = data.open_storage()->list_address_books();
        QCOMPARE(int(books.size()), 1);
        QCOMPARE(books[0].name, QStringLiteral("Customers"));
    }

    // The window's close that comes in while the wizard is still unwinding from Finish (its
    // events handled in the same turn as the click), before its save has reached a worker:
    // the window stays, disabled, its status line naming the save, and goes once the book is
    // stored.
    void close_right_after_finish_waits_for_the_save() {
        test::TempDataDir data;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()));
        test::build_every_page(window);
        window.show();
        bool closed = true;
        bool visible = false;
        QString status;
        dialogs.on_exec = [&](QDialog &dialog) {
            auto &wizard = dynamic_cast<AddressBookWizardDialog &>(dialog);
            wizard.name_edit->setText(QStringLiteral("Late"));
            wizard.model->append_row();
            wizard.model->setData(wizard.model->index(0, 2), QStringLiteral("a@example.test"), Qt::EditRole);
            wizard.accept();
            closed = window.close();
            visible = window.isVisible();
            status = window.statusBar()->currentMessage();
            return wizard.result();
        };
        test::address_books_page(window)->browser->add_button->click();
        dialogs.on_exec = nullptr;
        QVERIFY2(!closed, "the window let go while the book was not stored");
        QVERIFY(visible);
        QCOMPARE(status, QStringLiteral("Envelorix closes when this has been stored: Saving the address book Late..."));
        QVERIFY(!window.centralWidget()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
        QVERIFY(dialogs.messages.empty());
        const auto books = data.open_storage()->list_address_books();
        QCOMPARE(int(books.size()), 1);
        QCOMPARE(books[0].name, QStringLiteral("Late"));
        QVERIFY2(books[0].entries_json.contains(QStringLiteral("a@example.test")), qPrintable(books[0].entries_json));
    }

    // The entry's own path: the window is closed, or the process told to end by a signal,
    // while a run waits between two files; the run ends at its next item, the file sent is sent
    // once and moved, the other stays for the next run, and the entry returns 0.
    void close_during_run_exits_with_status_0_data() {
        QTest::addColumn<int>("signal");  // 0: the window's close
        QTest::newRow("window close") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void close_during_run_exits_with_status_0() {
        QFETCH(int, signal);
        test::SmtpTestServer server;
        const QString error = server.start();
        if (!error.isEmpty()) QSKIP(qPrintable(QStringLiteral("SMTP test server: ") + error));
        test::TempDataDir data;
        QTemporaryDir files;
        const QString source = files.filePath(QStringLiteral("in"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(test::write_settled_files(source, {QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        test::save_folder_workflow(*data.open_storage(), server.account(QStringLiteral("plain")), source,
                                   QStringLiteral("client@example.test"), 600000);

        struct sigaction before {};
        QCOMPARE(::sigaction(SIGTERM, nullptr, &before), 0);
        bool closed = false;
        QTimer watcher;
        QElapsedTimer clock;
        clock.start();
        connect(&watcher, &QTimer::timeout, this, [&] {
            // One file sent and moved, the pause before the next one running.
            if (closed || (files_in(source).size() != 1 && clock.elapsed() < 60000)) return;
            if (signal) {
                closed = true;
                ::kill(::getpid(), signal);
                return;
            }
            // The close goes straight through when the run ends within the stop wait, else by
            // way of "Finishing the current run"; on a busy machine either may happen.
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *window = qobject_cast<EnvelorixApp *>(widget)) {
                    window->close();
                    closed = true;
                }
        });
        watcher.start(20);
        clock.restart();
        const int status = run_envelorix(*qApp, test::reader_program());
        watcher.stop();
        QCOMPARE(status, 0);
        QVERIFY(closed);
        QVERIFY(dialogs.messages.empty());
        QVERIFY(clock.elapsed() < 60000);
        QCOMPARE(int(server.received().size()), 1);
        QCOMPARE(files_in(source), QStringList{QStringLiteral("b.txt")});
        QVERIFY(!QFile::exists(data.file_path(QStringLiteral("envelorix-instance.lock"))));
        // The signal goes back to its earlier handler once the entry has returned.
        struct sigaction after {};
        QCOMPARE(::sigaction(SIGTERM, nullptr, &after), 0);
        QVERIFY(after.sa_handler == before.sa_handler);
        // The run was over when the entry returned: its record is stored, and says that the
        // run was stopped before its work was done.
        const auto storage = data.open_storage();
        const auto runs = storage->list_workflow_runs(10);
        QCOMPARE(int(runs.size()), 1);
        QCOMPARE(runs[0].summary, QStringLiteral("Sent 1 emails (stopped before it finished)"));
        QVERIFY2(runs[0].detail.endsWith(QStringLiteral(" The run was stopped before it finished; what it did not "
                                                        "reach is left for the next run.")),
                 qPrintable(runs[0].detail));
        // The workflow's panel shows that run as its last, as the history does.
        const Workflow workflow = storage->list_workflows().at(0);
        const QStringList panel =
            workflow_detail_view(workflow, runs, {}, english_translate(), english_format_translation()).body.split('\n');
        QVERIFY2(panel.contains(QStringLiteral("Last run: ") + runs[0].finished_at), qPrintable(panel.join('|')));
        QVERIFY2(panel.contains(QStringLiteral("Runs total: 1")), qPrintable(panel.join('|')));
        QVERIFY2(panel.contains(QStringLiteral("Last run summary: Sent 1 email (stopped before it finished)")),
                 qPrintable(panel.join('|')));
    }
};

QTEST_MAIN(SettingsCloseTest)
#include "tst_settings_close.moc"
