// Every page again under a dark palette, as the KDE, GNOME and Windows dark modes hand one
// to Qt, and a second window closed while a run is in flight, caught while it finishes.

#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/store/storage.h"
#include "tests/shell/screen_samples.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace envelorix;

namespace {

// Neither shows the widget nor waits, since the callers show the window and wait beforehand. A
// failed write only prints to stderr.
void save_shot(QWidget &widget, const QString &path) {
    if (!widget.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

// A workflow whose SMTP server accepts and never answers: its run stays in flight until the
// client's time-out, long enough to close the window during it.
void close_during_run(const QString &out_dir) {
    // Listens on a port the system picks. Nothing here reads from or writes to any connection, so
    // the workflow's SMTP client gets no reply. If listening fails, the whole check is skipped.
    QTcpServer silent;
    if (!silent.listen(QHostAddress::LocalHost)) return;
    // A second window, built here from freshly opened services, separate from the window the
    // caller passes in.
    EnvelorixApp window(AppServices::open());
    QTemporaryDir files;
    // One file in a temporary folder gives the send_folder workflow something to pick up. The
    // folder and the file are removed when `files` goes out of scope.
    QFile file(files.filePath(QStringLiteral("invoice-C-100.pdf")));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write("%PDF-1.4");
    file.close();
    SMTPAccount account;
    account.name = QStringLiteral("Silent Server");
    account.host = QStringLiteral("127.0.0.1");
    account.port = silent.serverPort();
    account.encryption_mode = QStringLiteral("none");
    account.sender_email = QStringLiteral("sales@example.test");
    MailTemplate mail;
    mail.name = QStringLiteral("Silent server mail");
    mail.is_default_language = true;
    mail.subject_template = QStringLiteral("File {filename}");
    mail.plain_text_template = QStringLiteral("Here it is.");
    Workflow workflow;
    workflow.name = QStringLiteral("Send to the silent server");
    // The account, template and workflow are saved first so that their ids can be written into the
    // workflow. The same ids are used to delete the three records at the end.
    workflow.smtp_account_id = window.services().storage->save_smtp_account(account);
    workflow.config = default_workflow_config(QStringLiteral("send_folder"));
    workflow.config["template"]["template_id"] = window.services().storage->save_mail_template(mail);
    workflow.config["trigger"]["mode"] = "manual";
    workflow.config["trigger"]["folder_path"] = files.path();
    workflow.config["filters"]["stable_seconds"] = 0;
    workflow.config["recipients"]["to"] = "client@example.test";
    workflow.id = window.services().storage->save_workflow(workflow);
    window.refresh_all();
    window.show_page(QStringLiteral("workflows"));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return;

    AutomationService *automation = window.services().automation_service.get();
    std::atomic<qint64> run_ended_at{-1};
    QElapsedTimer clock;
    clock.start();
    // run_now is called on a separate thread, and the moment it returns is stored in run_ended_at.
    // Meanwhile the GUI thread keeps processing events, closes the window after one second and
    // watches for it to disappear.
    std::thread run([automation, workflow, &run_ended_at, &clock] {
        automation->run_now(workflow);
        run_ended_at = clock.elapsed();
    });
    QTest::qWait(1000);
    window.close();
    QTest::qWait(300);
    // Whether the window is still visible 300 ms after close() is both printed and captured in
    // close-during-run.png.
    std::printf("after the close, during the run: the window is %s\n", window.isVisible() ? "shown" : "gone");
    save_shot(window, QDir(out_dir).filePath(QStringLiteral("close-during-run.png")));
    while (window.isVisible() && clock.elapsed() < 60000) QTest::qWait(100);
    // The wait loop above stops once the window is hidden or after 60 s. So closed_at is at most
    // about 60000 ms plus one last 100 ms wait.
    const qint64 closed_at = clock.elapsed();
    // join waits for run_now to return, however long after the window went away. Only then are
    // run_ended_at read and the sample records deleted.
    run.join();
    std::printf("the run ended after %lld ms, the window went away after %lld ms\n", qint64(run_ended_at),
                closed_at);
    window.services().storage->delete_record(QStringLiteral("workflows"), *workflow.id);
    window.services().storage->delete_record(QStringLiteral("mail_templates"), workflow.config["template"]["template_id"].get<qint64>());
    window.services().storage->delete_record(QStringLiteral("smtp_accounts"), *workflow.smtp_account_id);
}

}  // namespace

void shoot_window_faults(EnvelorixApp &window, const QString &out_dir) {
    // Numbering restarts at 1 for each call, so the pages are named <prefix>-01-<key>.png onward
    // in the order of PAGE_KEYS.
    auto shoot_pages = [&out_dir](EnvelorixApp &shown, const QString &prefix) {
        int index = 1;
        for (const QString &key : EnvelorixApp::PAGE_KEYS) {
            shown.show_page(key);
            QTest::qWait(150);
            save_shot(shown, QDir(out_dir).filePath(
                                 QStringLiteral("%1-%2-%3.png").arg(prefix).arg(index++, 2, 10, QLatin1Char('0')).arg(key)));
        }
    };
    // The current palette is kept as `light` and restored only after the switched shot. That way
    // the passed-in window is captured under the dark palette it received while open.
    const QPalette light = QApplication::palette();
    QApplication::setPalette(test::dark_desktop_palette());
    {
        // Started under a dark system theme.
        EnvelorixApp dark(AppServices::open());
        // built before its first visit, to pick a row
        qobject_cast<WorkflowsManagerWidget *>(dark.page(QStringLiteral("workflows")))->browser->list_widget->setCurrentRow(2);
        // The history in pages of four, so that its paging shows enabled.
        qobject_cast<HistoryPageWidget *>(dark.page(QStringLiteral("history")))->set_page_size(4);
        // Refreshed after the page size was set to four, so the history is read again in pages of
        // that size before the window is shown.
        dark.findChild<HistoryController *>()->refresh();
        dark.show();
        if (QTest::qWaitForWindowExposed(&dark)) shoot_pages(dark, QStringLiteral("dark"));
        dark.close();
    }
    // Switched to the dark theme while the window is open.
    QTest::qWait(150);
    window.show_page(QStringLiteral("workflows"));
    QTest::qWait(150);
    // Only the workflows page of the already open window is shot, after a 150 ms wait for the
    // palette change to reach it.
    save_shot(window, QDir(out_dir).filePath(QStringLiteral("dark-switched-03-workflows.png")));
    QApplication::setPalette(light);
    QTest::qWait(150);
    // Runs after the light palette is back, so the close-during-run window is built and captured
    // under the normal palette.
    close_during_run(out_dir);
}
