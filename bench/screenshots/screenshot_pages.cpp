// Opens the main window on a data folder (filled with a small sample when it has no
// database yet) and saves one PNG per page, plus the about dialog, into OUT_DIR.
//   screenshot_pages DATA_DIR OUT_DIR

#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_browser.h"
#include "shot_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <cstdio>

using namespace envelorix;

void shoot_record_actions(EnvelorixApp &window, const QString &out_dir, int &index);
void save_rich_text_shots(const QString &out_dir, int &index);
namespace envelorix {
void save_workflow_editor_shots(QWidget &window, const QString &out_dir, int &index);
void save_workflow_category_editor_shots(QWidget &window, const QString &out_dir, int &index);
}
void shoot_window_faults(EnvelorixApp &window, const QString &out_dir);
void fill_long_named_sample(const QString &dir);
void shoot_long_names(EnvelorixApp &window, const QString &out_dir, int &index);

namespace {

// Writes a small sample into a new data folder: accounts, a two-language invoice template on a
// two-row book, three workflows, their runs, a warning event and an error incident.
void fill_sample(const QString &dir) {
    // The override comes before the store is opened so the database and key paths point into dir.
    set_data_dir_override(dir);
    Storage storage(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    SMTPAccount smtp;
    smtp.name = QStringLiteral("Sales Office");
    smtp.profile_description = QStringLiteral("Outgoing mail of the sales team");
    smtp.sender_display_name = QStringLiteral("Sales Team");
    smtp.sender_email = QStringLiteral("sales@example.test");
    smtp.host = QStringLiteral("smtp.example.test");
    smtp.is_default = true;
    const qint64 smtp_id = storage.save_smtp_account(smtp);
    IMAPAccount imap;
    imap.name = QStringLiteral("Sales Office");
    imap.host = QStringLiteral("imap.example.test");
    const qint64 imap_id = storage.save_imap_account(imap);
    IMAPAccount archive;
    archive.name = QStringLiteral("Archive Box");
    archive.host = QStringLiteral("imap.archive.test");
    // Disabled, so the sample holds one enabled and one disabled IMAP account.
    archive.enabled = false;
    storage.save_imap_account(archive);

    AddressBook book;
    book.name = QStringLiteral("Customers");
    // The lang_code column gives Ann en and Bernd de, the two languages the invoice template is
    // saved in below.
    book.columns_json = QStringLiteral(R"(["customer_id", "email", "FirstName", "lang_code"])");
    book.entries_json = QStringLiteral(R"([{"customer_id": "C-100", "email": "ann@example.test", "FirstName": "Ann", "lang_code": "en"},
 {"customer_id": "C-101", "email": "bernd@example.test", "FirstName": "Bernd", "lang_code": "de"}])");
    const qint64 book_id = storage.save_address_book(book);

    MailTemplate invoice;
    invoice.name = QStringLiteral("Invoice");
    invoice.lang_code = QStringLiteral("en");
    invoice.is_default_language = true;
    invoice.subject_template = QStringLiteral("Your invoice {customer_id}");
    invoice.body_html = QStringLiteral("<p>Dear {FirstName},</p><p>please find your invoice attached.</p>");
    invoice.address_book_id = book_id;
    const qint64 template_id = storage.save_mail_template(invoice);
    // The id is cleared so the next save is of a record without one, giving the German variant
    // beside the English default under the same name.
    invoice.id.reset();
    invoice.lang_code = QStringLiteral("de");
    invoice.is_default_language = false;
    invoice.subject_template = QStringLiteral("Ihre Rechnung {customer_id}");
    storage.save_mail_template(invoice);

    Workflow send;
    send.name = QStringLiteral("Send invoices");
    send.smtp_account_id = smtp_id;
    // The folder-send defaults are taken, then the trigger points at a folder with a 900 s, that
    // is 15-minute, interval.
    send.config = default_workflow_config(QStringLiteral("send_folder"));
    send.config["trigger"]["folder_path"] = "/srv/invoices/outgoing";
    send.config["trigger"]["interval_seconds"] = 900;
    // Manual triggers: the automation thread leaves the sample alone.
    send.config["trigger"]["mode"] = "manual";
    send.config["template"]["template_id"] = template_id;
    send.config["recipients"]["mode"] = "address_book";
    send.config["recipients"]["address_book_id"] = book_id;
    send.last_run_at = timestamp_string();
    send.last_status = QStringLiteral("success");
    const qint64 send_id = storage.save_workflow(send);
    Workflow respond;
    respond.name = QStringLiteral("Answer support mail");
    respond.category = QStringLiteral("respond_email");
    respond.smtp_account_id = smtp_id;
    respond.imap_account_id = imap_id;
    respond.config = default_workflow_config(QStringLiteral("respond_email"));
    respond.config["trigger"]["mode"] = "manual";
    // Left as error with no runs of its own; the incident below belongs to this workflow.
    respond.last_status = QStringLiteral("error");
    const qint64 respond_id = storage.save_workflow(respond);
    Workflow backup;
    backup.name = QStringLiteral("Nightly backup");
    backup.category = QStringLiteral("backup_archive");
    backup.enabled = false;
    backup.config = default_workflow_config(QStringLiteral("backup_archive"));
    backup.config["trigger"]["mode"] = "manual";
    storage.save_workflow(backup);

    const QDateTime now = QDateTime::currentDateTime();
    // Six runs an hour apart, from 1 h to 6 h ago, each finished 4 s after starting; odd i (1, 3,
    // 5) sent three mails, even i found nothing new.
    for (int i = 0; i < 6; ++i) {
        WorkflowRun run;
        run.workflow_id = send_id;
        run.workflow_name = send.name;
        run.category = send.category;
        run.started_at = timestamp_string(now.addSecs(-3600 * (i + 1)));
        run.finished_at = timestamp_string(now.addSecs(-3600 * (i + 1) + 4));
        run.status = QStringLiteral("success");
        run.summary = i % 2 ? QStringLiteral("Sent 3 emails") : QStringLiteral("Checked, nothing new to send");
        run.stats_json = i % 2 ? QStringLiteral(R"({"matched": 3, "sent": 3})")
                               : QStringLiteral(R"({"already_processed": 2})");
        storage.add_workflow_run(run);
    }
    // Texts the engine stores in English, so the history shows them in the shot's language.
    WorkflowRun one;
    one.workflow_id = send_id;
    one.workflow_name = send.name;
    one.category = send.category;
    one.started_at = timestamp_string(now.addSecs(-300));
    one.finished_at = timestamp_string(now.addSecs(-296));
    one.status = QStringLiteral("success");
    one.summary = QStringLiteral("Sent 1 emails");
    one.stats_json = QStringLiteral(R"({"matched": 1, "sent": 1})");
    storage.add_workflow_run(one);
    // A copy of the run above, so only the fields set next differ from it.
    WorkflowRun failed = one;
    failed.started_at = timestamp_string(now.addSecs(-240));
    failed.finished_at = timestamp_string(now.addSecs(-239));
    failed.status = QStringLiteral("error");
    failed.summary = QStringLiteral("Workflow failed | Folder not found: /srv/invoices/outgoing");
    failed.detail = QStringLiteral("Folder not found: /srv/invoices/outgoing");
    failed.stats_json = QStringLiteral(R"({"manual": true})");
    storage.add_workflow_run(failed);
    // A summary longer than the room the other columns leave on a small screen.
    WorkflowRun long_summary = failed;
    long_summary.started_at = timestamp_string(now.addSecs(-200));
    long_summary.finished_at = timestamp_string(now.addSecs(-199));
    long_summary.summary =
        QStringLiteral("Workflow failed | Folder not found: /srv/invoices/outgoing/customers/2026/december/ready-to-send");
    long_summary.detail = QStringLiteral("Folder not found: /srv/invoices/outgoing/customers/2026/december/ready-to-send");
    storage.add_workflow_run(long_summary);
    EventRecord report;
    // 238 s ago: just after the failed run ended at 239 s ago, as a report of that failure.
    report.created_at = timestamp_string(now.addSecs(-238));
    report.workflow_id = send_id;
    report.smtp_account_id = smtp_id;
    report.status = QStringLiteral("warning");
    report.event_type = QStringLiteral("workflow_error_report");
    report.message = QStringLiteral("Sent error report for Send invoices");
    report.details = QStringLiteral("Folder not found: /srv/invoices/outgoing");
    storage.add_event(report);

    ErrorIncident incident;
    incident.workflow_id = respond_id;
    incident.workflow_name = respond.name;
    incident.category = respond.category;
    incident.incident_key = QStringLiteral("login");
    incident.summary = QStringLiteral("IMAP login failed");
    // First and last seen share one time, ten minutes ago.
    incident.first_seen_at = incident.last_seen_at = timestamp_string(now.addSecs(-600));
    storage.add_or_update_error_incident(incident);
}

void save(QWidget &widget, const QString &path) {
    // A failed write is reported on stderr and shooting goes on; each saved path is printed on
    // stdout.
    if (!widget.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

}  // namespace

void save_template_shots(QWidget &window, const QString &out_dir, int &index);
void save_address_book_shots(QWidget &window, const QString &out_dir, int &index);
// Takes the index by value and returns the next free one, which main stores back.
int shoot_profile_wizard(EnvelorixApp &window, const QString &out_dir, int index);

int main(int argc, char *argv[]) {
    // Both folders are required; extra arguments are ignored.
    if (argc < 3) {
        std::fprintf(stderr, "usage: screenshot_pages DATA_DIR OUT_DIR\n");
        return 2;
    }
    set_default_qt_logging_rules();
    QApplication app(argc, argv);
    // Both paths are made absolute and their folders created, so a missing folder is accepted.
    const QString data_dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const QString out_dir = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    QDir().mkpath(data_dir);
    QDir().mkpath(out_dir);
    // ENVELORIX_SHOT_LONG_NAMES=1 fills a new data folder with names of 100 characters instead.
    const bool long_names = qEnvironmentVariableIntValue("ENVELORIX_SHOT_LONG_NAMES");
    // An existing envelorix.db is used as it stands: neither sample is written, so a folder is
    // filled only on its first shoot.
    if (!QFile::exists(QDir(data_dir).filePath(QStringLiteral("envelorix.db")))) {
        if (long_names)
            fill_long_named_sample(data_dir);
        else
            fill_sample(data_dir);
    }
    // Set here on every run, since the fill step, which also sets it, is skipped when the database
    // already exists.
    set_data_dir_override(data_dir);
    // ENVELORIX_SHOT_LANGUAGE=de (or another interface language) takes the pictures in it.
    if (const QString language = qEnvironmentVariable("ENVELORIX_SHOT_LANGUAGE"); !language.isEmpty()) {
        // The language is written into the stored settings before the window is created, and
        // remains in the settings file afterwards.
        AppSettings settings = load_settings(settings_path());
        settings.ui_language = language;
        save_settings(settings_path(), settings);
    }

    // ENVELORIX_SHOT_FONT_SCALE=1.25 takes them with a font a quarter larger, as a desktop
    // with large text gives it.
    if (const double scale = qEnvironmentVariable("ENVELORIX_SHOT_FONT_SCALE").toDouble(); scale > 0) {
        QFont font = QApplication::font();
        // A 10-point font with scale 1.25 becomes 12.5 points.
        font.setPointSizeF(font.pointSizeF() * scale);
        QApplication::setFont(font);
    }
    // ENVELORIX_SHOT_FONT_POINTS=11 takes them with the interface font at that size, as a
    // desktop set to it gives it.
    if (const double points = qEnvironmentVariable("ENVELORIX_SHOT_FONT_POINTS").toDouble(); points > 0) {
        QFont font = QApplication::font();
        // Applied after the scale, so when both variables are set the point size wins.
        font.setPointSizeF(points);
        QApplication::setFont(font);
    }

    EnvelorixApp window(AppServices::open());
    window.show();
    // Only reported: the pictures are still taken, whatever they then show.
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was not exposed\n");
    // Numbers every file name in order: index 1 becomes the prefix "01".
    int index = 1;
    // ENVELORIX_SHOT_EDITORS_ONLY=1: every page of the window and every editor page, nothing else.
    if (qEnvironmentVariableIntValue("ENVELORIX_SHOT_EDITORS_ONLY")) {
        // Every page as the user first sees it: the start page once its counters and latest
        // events are read, the history once its rows are.
        const DashboardController &dashboard = *window.findChild<DashboardController *>();
        // Waits at most 10000 ms; on timeout the shots go ahead with a note on stderr.
        if (!QTest::qWaitFor([&dashboard] { return !dashboard.reading(); }, 10000))
            std::fprintf(stderr, "the start page was not filled within 10 s\n");
        // Every page key in order, with the history page also waited on until its rows are read.
        for (const QString &key : EnvelorixApp::PAGE_KEYS) {
            window.show_page(key);
            if (key == QLatin1String("history")) {
                auto *history = qobject_cast<HistoryPageWidget *>(window.page(key));
                if (!QTest::qWaitFor([history] { return !history->reading(); }, 10000))
                    std::fprintf(stderr, "the history rows did not come within 10 s\n");
            }
            // The callback increments index itself, so each picture it saves gets its own number:
            // at index 3, page key history and suffix S, the file is 03-historyS.png.
            in_light_and_dark([&](const QString &suffix) {
                QTest::qWait(150);
                save(window, QDir(out_dir).filePath(
                                 QStringLiteral("%1-%2%3.png").arg(index++, 2, 10, QLatin1Char('0')).arg(key, suffix)));
            });
        }
        // Taken whenever ENVELORIX_SHOT_LONG_NAMES is set, even on a folder filled earlier without
        // it.
        if (long_names) shoot_long_names(window, out_dir, index);
        save_template_shots(window, out_dir, index);
        save_address_book_shots(window, out_dir, index);
        index = shoot_profile_wizard(window, out_dir, index);
        save_workflow_editor_shots(window, out_dir, index);
        save_workflow_category_editor_shots(window, out_dir, index);
        window.close();
        return 0;
    }
    // Without the editors-only switch, templates and address books come first, then one picture
    // per page with no theme suffix.
    save_template_shots(window, out_dir, index);
    save_address_book_shots(window, out_dir, index);
    for (const QString &key : EnvelorixApp::PAGE_KEYS) {
        window.show_page(key);
        QTest::qWait(150);
        save(window, QDir(out_dir).filePath(QStringLiteral("%1-%2.png").arg(index++, 2, 10, QLatin1Char('0')).arg(key)));
    }
    // The history a page of four rows at a time, on its second page.
    window.show_page(QStringLiteral("history"));
    auto *history = qobject_cast<HistoryPageWidget *>(window.page(QStringLiteral("history")));
    HistoryController &history_controller = *window.findChild<HistoryController *>();
    // Four rows a page, re-read by the refresh below, before the second page is asked for.
    history->set_page_size(4);
    // Waits up to 10 s for the page to finish reading; a timeout is ignored here.
    const auto rows_shown = [history] { return QTest::qWaitFor([history] { return !history->reading(); }, 10000); };
    history_controller.refresh();
    rows_shown();
    // Waited on again after paging, before the shot.
    history->next_page_button->click();
    rows_shown();
    QTest::qWait(300);  // the count arrives from its thread
    save(window, QDir(out_dir).filePath(QStringLiteral("%1-history-paged.png").arg(index++, 2, 10, QLatin1Char('0'))));
    // The page size is set back to 100 and re-read so later pictures see the full list.
    history->set_page_size(100);
    history_controller.refresh();
    window.show_page(QStringLiteral("workflows"));
    qobject_cast<WorkflowsManagerWidget *>(window.page(QStringLiteral("workflows")))->browser->list_widget->setCurrentRow(0);  // the workflow whose last run failed
    QTest::qWait(150);
    save(window, QDir(out_dir).filePath(QStringLiteral("%1-workflow-with-error.png").arg(index++, 2, 10, QLatin1Char('0'))));
    // Parented to the window but grabbed on its own, not together with the window.
    AboutEnvelorixDialog about(&window);
    about.show();
    if (!QTest::qWaitForWindowExposed(&about)) std::fprintf(stderr, "the about dialog was not exposed\n");
    QTest::qWait(150);
    // The about picture takes the next number; the dialog is closed before the record actions are
    // shot.
    save(about, QDir(out_dir).filePath(QStringLiteral("%1-about.png").arg(index++, 2, 10, QLatin1Char('0'))));
    about.close();
    shoot_record_actions(window, out_dir, index);
    // Takes no index, and the running number is not advanced by it.
    shoot_window_faults(window, out_dir);
    index = shoot_profile_wizard(window, out_dir, index);
    // Needs no window, only the output folder and the running number.
    save_rich_text_shots(out_dir, index);
    save_workflow_editor_shots(window, out_dir, index);
    save_workflow_category_editor_shots(window, out_dir, index);
    // Closing the window ends the run in both branches with status 0, even after failed saves.
    window.close();
    return 0;
}
