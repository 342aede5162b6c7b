#include "envelorix/shell/app.h"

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
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/pages/tray_icon.h"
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
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace envelorix {

namespace {
// How long a close waits for a run to end at the stop request before it waits on a signal.
constexpr int CLOSE_STOP_WAIT_MS = 100;
}  // namespace

// --- Background, tray and close ----------------------------------------------------------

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
    // A hidden window's close ends no event loop by itself, so the application quits too;
    // a close that waits for a run in flight quits once the run has ended.
    QTimer::singleShot(0, this, [this] {
        if (close()) QCoreApplication::quit();
    });
}

void EnvelorixApp::closeEvent(QCloseEvent *event) {
    if (_finishing_runs && !_runs_finished) {
        event->ignore();
        return;
    }
    if (app_settings().minimize_to_tray && !_closing_explicitly) {
        if (!_tray_icon && isMinimized()) {
            _closing_explicitly = true;
        } else {
            _send_window_to_background();
            event->ignore();
            return;
        }
    }
    // Sets the stop request: a run in flight ends at its next item. A run that ends at once
    // lets the window go now; the window thread waits no longer than that.
    automation_service->stop(CLOSE_STOP_WAIT_MS);
    if (automation_service->runs_in_flight()) {
        // Ending the process now would cut the run off, and a hidden process holding the
        // instance lock would refuse the next start without anything on screen.
        _finish_runs_then_close();
        event->ignore();
        return;
    }
    if (_tray_icon) _tray_icon->stop();
    event->accept();
}

void EnvelorixApp::_finish_runs_then_close() {
    if (_finishing_runs) return;
    _finishing_runs = true;
    _closing_explicitly = true;
    if (isHidden() || isMinimized()) _show_from_background();
    centralWidget()->setEnabled(false);
    status_bar->showMessage(td(QStringLiteral("status.finishing_run"),
                               QStringLiteral("Finishing the current run. Envelorix closes when it has ended.")));
    // The close goes on when the engine says the last run has ended, checked once more here
    // for a run that ended before the connection was made.
    const auto close_when_idle = [this] {
        if (_runs_finished || automation_service->runs_in_flight()) return;
        _runs_finished = true;
        if (close()) QCoreApplication::quit();
    };
    connect(automation_service.get(), &AutomationService::runs_ended, this, close_when_idle, Qt::QueuedConnection);
    QTimer::singleShot(0, this, close_when_idle);
}

void EnvelorixApp::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    static bool restyling = false;
    if (event->type() != QEvent::PaletteChange || !brand_title_label || restyling) return;
    // A switch between light and dark mode while the program runs: style sheets took the
    // palette's colours when they were applied, so they are applied again.
    restyling = true;
    _apply_theme_overrides();
    _apply_brand_palette();
    restyling = false;
}

void EnvelorixApp::_wait_for_background_runs() {
    automation_service->stop();
    // Every network call has a time-out, so a run ends at its next item well within this.
    automation_service->wait_until_idle(120000);
}

// --- Settings and auto-start -------------------------------------------------------------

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

}  // namespace envelorix
