// The window's tray, its trip to the background and back, and the close that waits for a
// run and the writes in flight.

#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/pages/tray_icon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

namespace envelorix {

namespace {

// How long a close may wait on the window thread for a run to end by itself.
constexpr int CLOSE_STOP_WAIT_MS = 100;
// How often a waiting close looks at the writes still running.
constexpr int CLOSE_POLL_MS = 100;

}  // namespace

// --- Background, tray and close ----------------------------------------------------------

void EnvelorixApp::_send_window_to_background() {
    if (_tray_icon) {
        hide();
        statusBar()->showMessage(
            td(QStringLiteral("tray.running_in_tray"), QStringLiteral("Envelorix is running in the Windows tray.")), 4000);
        return;
    }
    // Without a tray the window keeps a taskbar or dock entry.
    showMinimized();
    statusBar()->showMessage(
        td(QStringLiteral("tray.minimized_to_taskbar"), QStringLiteral("Envelorix minimized to the taskbar or dock.")), 4000);
}

void EnvelorixApp::_build_tray_icon() {
    if (_tray_icon || !tray_facility().available()) return;
    TrayMenu menu;
    menu.name = QStringLiteral("envelorix");
    menu.tooltip = APP_NAME;
    // Labelled once, in the language of the moment.
    menu.show_label = td(QStringLiteral("tray.show"), QStringLiteral("Show"));
    menu.exit_label = td(QStringLiteral("tray.exit"), QStringLiteral("Exit"));
    menu.on_show = [this] { _show_from_background(); };
    menu.on_exit = [this] { quit_application(); };
    _tray_icon = tray_facility().create(tray_icon_image(resolve_app_icon_png()), menu, this);
}

void EnvelorixApp::_show_from_background() {
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    showNormal();
    raise();
    activateWindow();
}

void EnvelorixApp::quit_application() {
    _closing_explicitly = true;
    // A hidden window's close ends no event loop by itself, so the application quits too;
    // a close that waits for a run in flight quits once the run has ended.
    QTimer::singleShot(0, this, [this] {
        _end_open_dialogs();
        if (close()) QCoreApplication::quit();
    });
}

void EnvelorixApp::_end_open_dialogs() {
    // A quit is no Cancel: each dialog still open ends as cancelled, whatever it answers the
    // user's Cancel (the profile wizard refuses one while its connection test runs), so none
    // keeps the program from ending. What it was doing is dropped as on a Cancel.
    QList<QPointer<QDialog>> open;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible()) open << dialog;
    for (const QPointer<QDialog> &dialog : open)
        if (dialog) dialog->done(QDialog::Rejected);
}

void EnvelorixApp::closeEvent(QCloseEvent *event) {
    if (_finishing_runs && !_runs_finished) {
        event->ignore();
        return;
    }
    if (_services->app_settings().minimize_to_tray && !_closing_explicitly) {
        if (!_tray_icon && isMinimized()) {
            _closing_explicitly = true;
        } else {
            _send_window_to_background();
            event->ignore();
            return;
        }
    }
    // Sets the stop request for a quit: a run in flight ends at its next item, and a wait on a
    // mail server, even for the answer to a message sent, ends at once. A run that ends at once
    // lets the window go now; the window thread waits no longer than that. A loop that has
    // not started yet no longer starts. The wait is for what is asked below, no run in flight:
    // the automation's thread tells it has ended a moment before it stops counting as one.
    _background_pending = false;
    _services->automation_service->stop_for_quit(0);
    _services->automation_service->wait_until_idle(CLOSE_STOP_WAIT_MS);
    // Reads are not worth waiting for; a write's cancel ends it only before it has written.
    WorkerJobs::instance().cancel_all();
    if (_work_in_flight()) {
        // Ending the process now would cut the run or the save off, and a hidden process
        // holding the instance lock would refuse the next start without anything on screen.
        _finish_work_then_close();
        event->ignore();
        return;
    }
    if (_tray_icon) _tray_icon->stop();
    event->accept();
}

bool EnvelorixApp::_work_in_flight() {
    QStringList waits;
    if (_services->automation_service->runs_in_flight())
        waits << td(QStringLiteral("status.finishing_run"),
                    QStringLiteral("Finishing the current run. Envelorix closes when it has ended."));
    const QStringList writes = WorkerJobs::instance().writes_running();
    if (!writes.isEmpty())
        waits << _format_translation(QStringLiteral("status.finishing_saves"),
                                     QStringLiteral("Envelorix closes when this has been stored: {work}"),
                                     {{QStringLiteral("work"), writes.join(QStringLiteral("; "))}});
    if (waits.isEmpty()) return false;
    const QString message = waits.join(QLatin1Char(' '));
    if (_finishing_runs && statusBar()->currentMessage() != message) statusBar()->showMessage(message);
    return true;
}

void EnvelorixApp::_finish_work_then_close() {
    if (_finishing_runs) return;
    _finishing_runs = true;
    _closing_explicitly = true;
    if (isHidden() || isMinimized()) _show_from_background();
    centralWidget()->setEnabled(false);
    _work_in_flight();
    // The close goes on when the engine says the last run has ended and no write is left; the
    // writes are looked at in short steps, which also keeps the status line current.
    const auto close_when_idle = [this] {
        if (_runs_finished || _work_in_flight()) return;
        _runs_finished = true;
        if (close()) QCoreApplication::quit();
    };
    connect(_services->automation_service.get(), &AutomationService::runs_ended, this, close_when_idle, Qt::QueuedConnection);
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, close_when_idle);
    poll->start(CLOSE_POLL_MS);
    QTimer::singleShot(0, this, close_when_idle);
}

void EnvelorixApp::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::PaletteChange || !_brand_title_label || _restyling) return;
    // A switch between light and dark mode while the program runs: style sheets took the
    // palette's colours when they were applied, so they are applied again.
    _restyling = true;
    _apply_theme_overrides();
    _apply_brand_palette();
    _restyling = false;
}

void EnvelorixApp::wait_for_background_runs() {
    _services->automation_service->stop_for_quit(CLOSE_STOP_WAIT_MS);
    // A quit cuts every wait on a server short, so a run ends well within this.
    _services->automation_service->wait_until_idle(120000);
}

}  // namespace envelorix
