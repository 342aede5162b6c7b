// The history page and the dashboard of the main window, filled from a real store.

#include "envelorix/shell/app.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/history_table.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "tests/support/mail_service_options.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QGroupBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace envelorix;

namespace {

// What one recorded dialog looked like when exec was called: its window title, its size at that
// moment, and its text, which is filled only for history details dialogs and is otherwise empty.
struct Shown {
    QString title;
    QString text;
    QSize size;
};

// Records dialogs, messages and questions in place of showing them, so no call blocks the test.
// initTestCase installs one instance for the whole run. init resets it by assignment before each
// test, so every list starts empty while the installed object stays the same.
class RecordingDialogs : public DialogService {
public:
    // on_exec runs first, so a test can act on the live dialog (show it, scroll it, copy from it)
    // before the record is taken. The title, size and text are therefore read as that code left
    // them.
    int exec(QDialog &dialog) override {
        if (on_exec) on_exec(dialog);
        Shown shown{dialog.windowTitle(), QString(), dialog.size()};
        // qobject_cast yields null for any other dialog class, so only a HistoryDetailsDialog
        // contributes text. Its text is taken from the plain text view, the same text a user would
        // copy.
        if (auto *details = qobject_cast<HistoryDetailsDialog *>(&dialog)) shown.text = details->text_edit->toPlainText();
        dialogs.push_back(shown);
        // Every dialog counts as accepted, so the code under test carries on as if the user had
        // closed or confirmed it.
        return QDialog::Accepted;
    }
    // Only the icon and text are kept; the parent and title are dropped. delete_history checks the
    // icon, Critical, of the failure it reports.
    void message(QWidget *, QMessageBox::Icon icon, const QString &, const QString &text) override {
        messages.push_back({icon, text});
    }
    // Title and text are joined with " | " into one string, so a test compares both in one
    // QCOMPARE. The reply is the `answer` field, which is false by default: a question is declined
    // unless a test sets it to true.
    bool question(QWidget *, const QString &title, const QString &text, const QString &, const QString &) override {
        questions << title + QStringLiteral(" | ") + text;
        return answer;
    }
    // What a test does in a dialog while it is open.
    std::function<void(QDialog &)> on_exec;
    // Each exec call appends once, in call order, so an index picks the n-th dialog opened in the
    // test.
    std::vector<Shown> dialogs;
    // Icon and text of each message, in the order they were shown.
    std::vector<std::pair<QMessageBox::Icon, QString>> messages;
    // One "title | text" entry per question asked.
    QStringList questions;
    // What every question returns; delete_history flips it to test both refusing and confirming.
    bool answer = false;
};

// Builds a workflow that is not yet saved. Without an SMTP account id it belongs to no profile, so
// the profile filter leaves it out; Scene gives the account only to Invoices.
Workflow workflow_named(const QString &name, OptionalId smtp = std::nullopt) {
    Workflow workflow;
    workflow.name = name;
    workflow.smtp_account_id = smtp;
    workflow.config["trigger"]["mode"] = "manual";  // the automation thread leaves it alone
    return workflow;
}

// A run row with the name "Invoices" and the category "send_folder", whatever workflow id it is
// given. Start and finish share one stamp. stats_json holds only the sent count, e.g. sent = 3
// gives {"sent": 3}, and that count is what the dashboard's mails-sent metric adds up.
WorkflowRun run_of(qint64 workflow_id, const QString &stamp, const QString &status, const QString &summary,
                   int sent = 0) {
    WorkflowRun run;
    run.workflow_id = workflow_id;
    run.workflow_name = QStringLiteral("Invoices");
    run.category = QStringLiteral("send_folder");
    run.started_at = stamp;
    run.finished_at = stamp;
    run.status = status;
    run.summary = summary;
    // With the default of 0 a run counts no mails, so only runs built with an explicit count add
    // to the dashboard's total.
    run.stats_json = QStringLiteral("{\"sent\": %1}").arg(sent);
    return run;
}

// An event whose type is always workflow_file_error, which is why a details dialog for such an
// event begins with "Type: Workflow file error". The workflow id may be empty.
EventRecord event_of(OptionalId workflow_id, const QString &stamp, const QString &status, const QString &message) {
    EventRecord event;
    event.workflow_id = workflow_id;
    event.created_at = stamp;
    event.status = status;
    event.event_type = QStringLiteral("workflow_file_error");
    event.message = message;
    return event;
}

// An incident whose summary is its key and whose first and last sighting share one stamp. The
// tests give each incident its own key, and each then shows as its own row, as the total of 403 in
// loads_are_bounded_and_filtered counts.
ErrorIncident incident_of(qint64 workflow_id, const QString &key, const QString &stamp) {
    ErrorIncident incident;
    incident.workflow_id = workflow_id;
    incident.incident_key = key;
    incident.summary = key;
    incident.first_seen_at = stamp;
    incident.last_seen_at = stamp;
    return incident;
}

// Texts of one column, top row first. A row with no item in that column yields an empty string, so
// the list always has one entry per row.
QStringList column(const QTableWidget *table, int index) {
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, index) ? table->item(row, index)->text() : QString());
    return texts;
}

// Clicks the centre of the cell's visual rectangle in the viewport, so the table's own mouse
// handling runs as it would for a user. It sets the current cell and emits the click that opens
// details. The cell should be scrolled into view first, since visualRect is given in viewport
// coordinates.
void click_cell(QTableWidget *table, int row, int column) {
    const QRect rect = table->visualRect(table->model()->index(row, column));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
}

// A send-from-folder run of `mails` mails of /outgoing/invoice_NNNNN.pdf, logged as the engine
// logs it: one delivery entry a mail in its statistics.
void log_mailed_run(Storage &store, qint64 workflow, int mails, const QString &summary) {
    // One entry per mail, built in the same order as the mails, so the last entry is for invoice
    // number mails - 1.
    Json deliveries = Json::array();
    for (int i = 0; i < mails; ++i) {
        // The number is padded to five digits: i = 7 gives /outgoing/invoice_00007.pdf and i =
        // 19999 gives invoice_19999.pdf, so the largest test still fits the width.
        const QString path = QStringLiteral("/outgoing/invoice_%1.pdf").arg(i, 5, 10, QChar('0'));
        deliveries.push_back(delivery_entry(QStringLiteral("sent"), path,
                                            Recipients{{QStringLiteral("buyer%1@example.test").arg(i)}, {}, {}, {}},
                                            {path}, QStringLiteral("Email sent successfully.")));
    }
    // Matched and sent both equal mails, and the per-run limit equals mails, so limit_reached is
    // false. The delivery list travels inside the statistics, which is what the details dialog
    // later reads.
    const Json stats = {{"matched", mails}, {"sent", mails}, {"skipped", 0}, {"max_emails_per_run", mails},
                        {"limit_reached", false}, {"delivery_details", deliveries}};
    // Every run logged here starts at 10:00 and ends at 10:05 on the same day with status success.
    // The summary is stored as given, even in a wording the pages do not know.
    LoggingService(store).log_run(workflow, QStringLiteral("Invoices"), QStringLiteral("send_folder"),
                                  "2024-02-01 10:00:00", "2024-02-01 10:05:00", "success", summary, QString(), stats);
}

// The lines of a text view that show in its viewport, top to bottom.
QStringList lines_in_view(const QPlainTextEdit *view) {
    // Blocks seen in the viewport, each one recorded once even when it wraps across several screen
    // lines.
    QStringList lines;
    // Sampling at half a line height means no line is stepped over. The max keeps the loop moving
    // when the font height is below 2.
    const int step = std::max(1, view->fontMetrics().height() / 2);
    int last_block = -1;
    // Samples x = 4 down the viewport from y = 1, just inside its top-left corner.
    for (int y = 1; y < view->viewport()->height(); y += step) {
        // cursorForPosition maps any point to the nearest text position, so points below the last
        // line still give a cursor, on the last block.
        const QTextCursor at = view->cursorForPosition(QPoint(4, y));
        // Skips a repeat of the block just recorded and any cursor whose rectangle lies outside
        // the viewport. This way a partly hidden or clamped last block is not listed as visible.
        if (at.blockNumber() == last_block || !view->viewport()->rect().contains(view->cursorRect(at))) continue;
        last_block = at.blockNumber();
        lines << at.block().text();
    }
    return lines;
}

// Runs, events and incidents of one fixture, stamped on fixed days.
struct Scene {
    // Declared before window so the directory exists when the window opens its store there;
    // delete_history removes the envelorix.db files from it. Members are destroyed in reverse
    // order, so the directory also outlives the window.
    test::TempDataDir data;
    // The test's recorder; the Scene never installs it, initTestCase does.
    RecordingDialogs &dialogs;
    // Opens the application services and builds the main window around them.
    EnvelorixApp window{AppServices::open(nullptr, test::reader_program())};
    // Ids of the two saved workflows; they stay 0 until the constructor saves them.
    qint64 invoices = 0;
    qint64 inbox = 0;

    // Builds every page, saves an SMTP account "Office" and two manual workflows, of which only
    // Invoices uses the account. It then stops automation, refreshes, and shows the window. A test
    // adds its own records afterwards and calls refresh_all again.
    explicit Scene(RecordingDialogs &recording) : dialogs(recording) {
        test::build_every_page(window);
        SMTPAccount account;
        account.name = QStringLiteral("Office");
        account.host = QStringLiteral("smtp.example.test");
        account.sender_email = QStringLiteral("office@example.test");
        const qint64 smtp = window.services().storage->save_smtp_account(account);
        invoices = window.services().storage->save_workflow(workflow_named(QStringLiteral("Invoices"), smtp));
        inbox = window.services().storage->save_workflow(workflow_named(QStringLiteral("Inbox")));
        // Its retention purge would remove the old stamps of these tests.
        window.services().automation_service->stop();
        window.refresh_all();
        // A fixed size keeps row positions and column widths the same on every run, which the
        // scroll offsets and width checks below depend on.
        window.resize(1380, 920);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // history_shown waits until the history page shows its loaded rows. Loads run off the
        // window thread, so tests call it again after each change before reading the table.
        QVERIFY(test::history_shown(window));
    }
};

}  // namespace

class HistoryDashboardTest : public QObject {
    Q_OBJECT

    RecordingDialogs dialogs;

private Q_SLOTS:
    // The dialog service is process-wide, so it is set once for all tests and cleared at the end.
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    // Runs before each test: a fresh recorder with no dialogs, messages or questions, no on_exec
    // and answer false.
    void init() { dialogs = RecordingDialogs(); }

    // Entries are stamped so that incidents (April) are newer than events (March), which are newer
    // than runs (February, and one in January). The page therefore fills from the newest kind
    // down. The total is 101 runs + 151 events + 151 incidents = 403.
    void loads_are_bounded_and_filtered() {
        Scene scene(dialogs);
        Storage &store = *scene.window.services().storage;
        // The oldest run is the only error run: beyond the newest 100, a filter still finds it.
        store.add_workflow_run(run_of(scene.invoices, "2024-01-01 00:00:00", "error", "Checked, no email was sent"));
        // The seconds repeat every 60 runs, e.g. i = 5 and i = 65 both stamp 00:00:05, so several
        // success runs share a time stamp.
        for (int i = 0; i < 100; ++i)
            store.add_workflow_run(run_of(scene.invoices, QStringLiteral("2024-02-01 00:00:%1").arg(i % 60, 2, 10, QChar('0')),
                                          "success", "Sent 1 emails", 1));
        for (int i = 0; i < 151; ++i)
            store.add_event(event_of(scene.inbox, QStringLiteral("2024-03-01 00:00:00"), "warning", "event"));
        for (int i = 0; i < 151; ++i)
            store.add_or_update_error_incident(incident_of(scene.inbox, QStringLiteral("key %1").arg(i),
                                                           QStringLiteral("2024-04-01 00:00:00")));
        scene.window.refresh_all();
        QVERIFY(test::history_shown(scene.window));
        HistoryPageWidget *page = test::history_page(scene.window);
        QTableWidget *table = page->history_table;
        // A page holds the newest 100 of all kinds together.
        QCOMPARE(column(table, 1), QStringList(100, QStringLiteral("Incident")));
        // QTRY because the label may update after the rows; the range uses an en dash.
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("1\u2013100 of 403"));
        // The first cell is current after a load.
        QCOMPARE(table->currentRow(), 0);
        QCOMPARE(table->currentColumn(), 0);
        // Column 6 is the summary column that opens details.
        QCOMPARE(table->horizontalHeaderItem(6)->text(), QStringLiteral("Summary"));
        // The set-up widths (155 for the time stamp, 180 for the profile) are each column's
        // share: a column keeps no more of it than its texts need, and never cuts them.
        QVERIFY(table->columnWidth(0) <= 155);
        // Each column is at least as wide as the text it shows: the time stamp of row 0 and the
        // profile name.
        QVERIFY(table->columnWidth(0) >= QFontMetrics(table->font()).horizontalAdvance(table->item(0, 0)->text()));
        QVERIFY(table->columnWidth(5) <= 180);
        QVERIFY(table->columnWidth(5) >= QFontMetrics(table->font()).horizontalAdvance(QStringLiteral("Office")));

        // Errors are the 151 incidents plus the single error run, 152 in all: the first page holds
        // 100 incidents. The events are warnings and the other runs are successes, so they drop
        // out.
        page->status_combo->setCurrentIndex(page->status_combo->findData(QStringLiteral("errors")));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 1), QStringList(100, QStringLiteral("Incident")));
        page->next_page_button->click();
        QVERIFY(test::history_shown(scene.window));
        // The second page holds the remaining 51 incidents, then the January error run at row 51.
        QCOMPARE(column(table, 1), QStringList(51, QStringLiteral("Incident")) << QStringLiteral("Workflow run"));
        QCOMPARE(table->item(51, 0)->text(), QStringLiteral("2024-01-01 00:00:00"));
        // Warnings as well add the 151 warning events: 151 + 151 + 1 = 303.
        page->status_combo->setCurrentIndex(page->status_combo->findData(QStringLiteral("warn_error")));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(table->rowCount(), 100);
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("1\u2013100 of 303"));

        // The workflow filter lists the store's workflows by name; "Inbox" has no runs.
        QCOMPARE(page->workflow_combo->count(), 3);
        QCOMPARE(page->workflow_combo->itemText(0), QStringLiteral("All workflows"));
        QCOMPARE(page->workflow_combo->itemText(1), QStringLiteral("Inbox"));
        // Index 0 is the unfiltered status, so only the workflow filter applies next.
        page->status_combo->setCurrentIndex(0);
        // Entries carry the workflow id as qlonglong data, so findData must look for that type.
        // All 101 runs belong to Invoices, so the first page is runs only.
        page->workflow_combo->setCurrentIndex(page->workflow_combo->findData(QVariant(qlonglong(scene.invoices))));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 1), QStringList(100, QStringLiteral("Workflow run")));
        // The profile column shows the name of the workflow's SMTP account.
        QCOMPARE(table->item(0, 5)->text(), QStringLiteral("Office"));

        // The profile filter: Office's SMTP account is only the Invoices workflow's.
        page->workflow_combo->setCurrentIndex(0);
        // Index 0 of the profile combo is the unfiltered choice; Office follows it.
        QCOMPARE(page->profile_combo->itemText(1), QStringLiteral("Office"));
        page->profile_combo->setCurrentIndex(1);
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 1), QStringList(100, QStringLiteral("Workflow run")));
        // Only Invoices uses Office, so the filter leaves its 101 runs: 100 on this page and 1 on
        // the next.
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("1\u2013100 of 101"));

        // Days: the selected day enables the date field.
        QVERIFY(!page->day_edit->isEnabled());
        page->profile_combo->setCurrentIndex(0);
        page->day_mode_combo->setCurrentIndex(page->day_mode_combo->findData(QStringLiteral("selected")));
        QVERIFY(page->day_edit->isEnabled());
        // The 151 events all fall on 2024-03-01, so that day's first page is 100 events.
        page->day_edit->setDate(QDate(2024, 3, 1));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 1), QStringList(100, QStringLiteral("Event")));
        // A day with no entries leaves one placeholder row, and current_row then holds nothing,
        // since the placeholder is no entry.
        page->day_edit->setDate(QDate(2023, 3, 1));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 0), QStringList{QStringLiteral("No history yet.")});
        QVERIFY(!page->current_row());
    }

    // Runs that end every few seconds refresh the page: the row being read stays selected
    // and where it was on screen; only a filter the user changes starts again at the top.
    void automatic_refresh_keeps_the_place() {
        // 60 runs, one a minute from 10:00 to 10:59, enough rows to scroll.
        Scene scene(dialogs);
        Storage &store = *scene.window.services().storage;
        for (int i = 0; i < 60; ++i)
            store.add_workflow_run(run_of(scene.invoices, QStringLiteral("2024-02-01 10:%1:00").arg(i, 2, 10, QChar('0')),
                                          "success", "Sent 1 emails", 1));
        scene.window.refresh_all();
        scene.window.show_page(QStringLiteral("history"));
        QVERIFY(test::history_shown(scene.window));
        HistoryPageWidget *page = test::history_page(scene.window);
        QTableWidget *table = page->history_table;
        // Scrolls well below the top to an offset the refresh must keep exactly.
        table->verticalScrollBar()->setValue(24 * 20 + 7);
        // The row under y = 60 of the viewport, so the clicked row is one already on screen.
        const int clicked = table->rowAt(60);
        // Column 2 rather than 6, so the click selects without opening a details dialog, and the
        // column can be checked as kept.
        click_cell(table, clicked, 2);
        QCOMPARE(table->currentRow(), clicked);
        const QString selected = table->item(clicked, 0)->text();
        const QString top = table->item(table->rowAt(0), 0)->text();
        // Viewport y of the top row; it is negative when that row is partly scrolled off, and the
        // refresh must give back the same value.
        const int top_position = table->rowViewportPosition(table->rowAt(0));

        // One run and one event newer than all shown rows, so the table grows from 60 to 62 rows.
        store.add_workflow_run(run_of(scene.invoices, "2024-02-02 08:00:00", "success", "Sent 1 emails", 1));
        store.add_event(event_of(scene.invoices, "2024-02-02 08:00:01", "info", "newer"));
        AutomationService *automation = scene.window.services().automation_service.get();
        // Emits the finished signal from a thread other than the window's, as a run ending on a
        // worker would. The page is then refreshed through that signal, not through a direct
        // refresh_all call. join only waits for the emit to return.
        std::thread([automation] { Q_EMIT automation->workflow_finished(QStringLiteral("Invoices"), QStringLiteral("success")); })
            .join();
        // QTRY: the refresh is delivered and loaded after the emit returns.
        QTRY_COMPARE(table->rowCount(), 62);
        QCOMPARE(table->item(table->currentRow(), 0)->text(), selected);
        QCOMPARE(table->currentColumn(), 2);
        QCOMPARE(page->current_row()->timestamp, selected);
        // Two rows arrived above, yet the same entry stays at the top at the same offset, so the
        // visible part of the list does not jump.
        QCOMPARE(table->item(table->rowAt(0), 0)->text(), top);
        QCOMPARE(table->rowViewportPosition(table->rowAt(0)), top_position);

        // Scrolled to the top, the newest rows come into view.
        table->verticalScrollBar()->setValue(0);
        store.add_workflow_run(run_of(scene.invoices, "2024-02-03 08:00:00", "success", "Sent 1 emails", 1));
        scene.window.refresh_all();
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(table->verticalScrollBar()->value(), 0);
        // At the top the newest run shows as row 0, while the selection stays on the row the user
        // had chosen.
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("2024-02-03 08:00:00"));
        QCOMPARE(table->item(table->currentRow(), 0)->text(), selected);

        // The user narrows the list: it starts again at its first row.
        table->verticalScrollBar()->setValue(24 * 20);
        page->workflow_combo->setCurrentIndex(page->workflow_combo->findData(QVariant(qlonglong(scene.invoices))));
        QVERIFY(test::history_shown(scene.window));
        // A filter the user changes selects the first row and scrolls to the top.
        QCOMPARE(table->currentRow(), 0);
        QCOMPARE(table->verticalScrollBar()->value(), 0);
    }

    // Matches beyond the first page are reached a page at a time, however many newer entries
    // do not match; a refresh after a run stays on the page; a change of filter starts again.
    void pages_through_matches() {
        Scene scene(dialogs);
        Storage &store = *scene.window.services().storage;
        HistoryPageWidget *page = test::history_page(scene.window);
        // Page size 40 makes the counts below easy to trace: 250 errors make pages 1–40 to
        // 241–250.
        page->set_page_size(40);
        // 250 failed runs, each behind four newer events that are no errors.
        const auto failed_at = [](int i) {
            // Failure i is at 2024-01-01 00:00 plus i minutes. Its four events follow at +1 to +4
            // seconds, so each failure has four newer non-error events before the next failure.
            return QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(60 * i);
        };
        for (int i = 0; i < 250; ++i) {
            const QDateTime at = failed_at(i);
            store.add_workflow_run(run_of(scene.invoices, timestamp_string(at), "error", "Workflow failed"));
            for (int j = 1; j <= 4; ++j)
                store.add_event(event_of(scene.inbox, timestamp_string(at.addSecs(j)), "info", "noise"));
        }
        scene.window.refresh_all();
        scene.window.show_page(QStringLiteral("history"));
        QVERIFY(test::history_shown(scene.window));
        QTableWidget *table = page->history_table;
        QCOMPARE(table->rowCount(), 40);
        // 250 runs + 1000 events = 1,250, shown with a group separator.
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("1\u201340 of 1,250"));
        QVERIFY(!page->previous_page_button->isEnabled());
        QCOMPARE(page->next_page_button->accessibleName(), QStringLiteral("Next page"));
        QCOMPARE(page->previous_page_button->accessibleName(), QStringLiteral("Previous page"));

        page->status_combo->setCurrentIndex(page->status_combo->findData(QStringLiteral("errors")));
        QVERIFY(test::history_shown(scene.window));
        // The time stamps of the failed runs from the newest to the oldest given.
        const auto failures = [&failed_at](int newest, int oldest) {
            QStringList expected;
            for (int i = newest; i >= oldest; --i) expected << timestamp_string(failed_at(i));
            return expected;
        };
        QCOMPARE(column(table, 0), failures(249, 210));
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("1\u201340 of 250"));
        QVERIFY(!page->previous_page_button->isEnabled());
        // Six clicks go from page 1 to page 7. Each click puts the current row back on the first
        // row.
        for (int step = 0; step < 6; ++step) {
            QVERIFY(page->next_page_button->isEnabled());
            page->next_page_button->click();
            QVERIFY(test::history_shown(scene.window));
            QCOMPARE(table->currentRow(), 0);
        }
        // The oldest failure, behind a thousand newer events.
        QCOMPARE(column(table, 0), failures(9, 0));
        QVERIFY(!page->next_page_button->isEnabled());
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("241\u2013250 of 250"));
        page->previous_page_button->click();
        QVERIFY(test::history_shown(scene.window));
        // One page back: failures 49 to 10, entries 201–240.
        QCOMPARE(column(table, 0), failures(49, 10));
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("201\u2013240 of 250"));

        // A run ends: the page keeps its rows and counts the newer entry before it.
        store.add_workflow_run(run_of(scene.invoices, timestamp_string(failed_at(250)), "error", "Workflow failed"));
        scene.window.refresh_all();
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 0), failures(49, 10));
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("202\u2013241 of 251"));

        // Back on the first page, the newest comes first; Next goes on from what it shows.
        for (int step = 0; step < 5; ++step) page->previous_page_button->click();
        QVERIFY(test::history_shown(scene.window));
        QVERIFY(!page->previous_page_button->isEnabled());
        QCOMPARE(column(table, 0), failures(250, 211));
        page->next_page_button->click();
        QVERIFY(test::history_shown(scene.window));
        // Next goes on from the last row shown (failure 211), so it gives 210 to 171 as entries
        // 41–80.
        QCOMPARE(column(table, 0), failures(210, 171));
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("41\u201380 of 251"));

        // Another filter starts on its first page.
        page->workflow_combo->setCurrentIndex(page->workflow_combo->findData(QVariant(qlonglong(scene.invoices))));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 0), failures(250, 211));
        QTRY_COMPARE(page->page_label->text(), QString::fromUtf8("1\u201340 of 251"));
        QVERIFY(!page->previous_page_button->isEnabled());

        // Nothing matches: no range, no paging.
        page->day_mode_combo->setCurrentIndex(page->day_mode_combo->findData(QStringLiteral("selected")));
        page->day_edit->setDate(QDate(2023, 3, 1));
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(column(table, 0), QStringList{QStringLiteral("No history yet.")});
        QVERIFY(!page->next_page_button->isEnabled() && !page->previous_page_button->isEnabled());
        QTRY_COMPARE(page->page_label->text(), QString());
    }

    // A slow read leaves the window free; what the user asked for meanwhile is what shows,
    // never the answer to a filter already left.
    void page_reads_off_the_window_thread() {
        // A standalone page with no window or store; reads and counts are passed in as functions.
        HistoryPageWidget page;
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> read_on_window{false};
        // Builds a read that returns one row with the given summary. It notes whether it ever ran
        // on the main thread. A gated read waits for `open` before returning, so it is still in
        // flight when the next request is made.
        const auto read_as = [&](const QString &summary, bool gated) -> HistoryPageWidget::ReadPage {
            return [&, summary, gated](const std::optional<HistoryCursor> &, int) {
                if (QThread::currentThread() == QCoreApplication::instance()->thread()) read_on_window = true;
                if (gated) {
                    std::unique_lock lock(mutex);
                    // Waits until open is true, or at most 5 seconds, so a stuck gate cannot hang
                    // the test.
                    opened.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
                }
                HistoryRow row;
                row.summary = summary;
                return HistoryPageWidget::PageRows{{row}, std::nullopt};
            };
        };
        // The count always reports 1, so a finished load shows "1–1 of 1".
        const auto count = [](const std::optional<HistoryCursor> &) { return HistoryCount{1, 0}; };
        QStringList failures;
        const auto failed = [&failures](const QString &message) { failures << message; };
        // The gated read is still blocked here, so reading() stays true.
        page.show_page(read_as(QStringLiteral("all statuses"), true), count, failed);
        QVERIFY(page.reading());
        page.status_combo->setCurrentIndex(page.status_combo->findData(QStringLiteral("errors")));
        // A second request while the first is blocked. Once the gate opens, the first read's "all
        // statuses" row must not replace this one.
        page.show_page(read_as(QStringLiteral("errors only"), false), count, failed);
        {
            // open is set under the mutex and then notified, so the waiting read cannot check the
            // flag and miss the change before it sleeps.
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
        QTRY_VERIFY(!page.reading());
        QCOMPARE(column(page.history_table, 6), QStringList{QStringLiteral("errors only")});
        QTRY_COMPARE(page.page_label->text(), QString::fromUtf8("1\u20131 of 1"));

        // A store that fails is reported, and the rows shown stay.
        page.show_page([](const std::optional<HistoryCursor> &, int) -> HistoryPageWidget::PageRows {
            throw storage_error(QStringLiteral("The database is locked."));
        }, count, failed);
        QTRY_VERIFY(!page.reading());
        QCOMPARE(failures, QStringList{QStringLiteral("The database is locked.")});
        QCOMPARE(column(page.history_table, 6), QStringList{QStringLiteral("errors only")});
        // No read ran on the main thread at any point in this test.
        QVERIFY(!read_on_window);
    }

    void choices_survive_refresh_and_language() {
        Scene scene(dialogs);
        HistoryPageWidget *page = test::history_page(scene.window);
        page->workflow_combo->setCurrentIndex(page->workflow_combo->findData(QVariant(qlonglong(scene.inbox))));
        // Profile index 1 is Office.
        page->profile_combo->setCurrentIndex(1);
        page->day_mode_combo->setCurrentIndex(page->day_mode_combo->findData(QStringLiteral("last_7")));
        page->status_combo->setCurrentIndex(page->status_combo->findData(QStringLiteral("warn_error")));
        // A refresh rebuilds the combos from the store and keeps each choice that still exists.
        scene.window.refresh_all();
        QCOMPARE(page->workflow_combo->currentText(), QStringLiteral("Inbox"));
        QCOMPARE(page->profile_combo->currentText(), QStringLiteral("Office"));

        // The chosen workflow is deleted: the next refresh falls back to all workflows.
        scene.window.services().storage->delete_record(QStringLiteral("workflows"), scene.inbox);
        scene.window.refresh_all();
        QCOMPARE(page->workflow_combo->currentIndex(), 0);
        QCOMPARE(page->profile_combo->currentText(), QStringLiteral("Office"));

        QComboBox *language = test::settings_page(scene.window)->language_combo;
        const int german = language->findData(QStringLiteral("de"));
        // Only runs when the language combo offers "de".
        if (german < 0) QSKIP("the German table is not available");
        // Changing the language retranslates the combos but keeps each one's data: the day and
        // status choices stay the same.
        language->setCurrentIndex(german);
        QCOMPARE(page->day_mode_combo->currentData().toString(), QStringLiteral("last_7"));
        QCOMPARE(page->status_combo->currentData().toString(), QStringLiteral("warn_error"));
        const TranslationTable german_table = load_language_table(QStringLiteral("de"));
        QCOMPARE(page->status_combo->currentText(), german_table.at("history.status_warn_error"));
        QCOMPARE(page->workflow_combo->itemText(0), german_table.at("history.all_workflows"));
    }

    void details_dialogs() {
        Scene scene(dialogs);
        // Without history the single placeholder row opens nothing.
        click_cell(test::history_page(scene.window)->history_table, 0, 6);
        QVERIFY(dialogs.dialogs.empty());

        // The run at 10:00 is newer than the event at 09:00, so row 0 is the run and row 1 the
        // event.
        WorkflowRun run = run_of(scene.invoices, "2024-02-01 10:00:00", "success", "Sent 3 emails", 3);
        scene.window.services().storage->add_workflow_run(run);
        scene.window.services().storage->add_event(event_of(scene.invoices, "2024-02-01 09:00:00", "info", "Earlier"));
        scene.window.refresh_all();
        QVERIFY(test::history_shown(scene.window));
        QTableWidget *table = test::history_page(scene.window)->history_table;
        QCOMPARE(table->item(0, 6)->text(), QStringLiteral("Sent 3 emails"));
        // The summary cell looks like a link: underlined, in a fixed colour, with a tooltip.
        QVERIFY(table->item(0, 6)->font().underline());
        QCOMPARE(table->item(0, 6)->foreground().color(), QColor(QStringLiteral("#0d6b65")));
        QCOMPARE(table->item(0, 6)->toolTip(), QStringLiteral("Click to open details."));

        click_cell(table, 1, 2);  // not the summary column
        QVERIFY(dialogs.dialogs.empty());
        // Only the summary column opens details. The event row's text starts with its workflow
        // name and its type in readable form.
        click_cell(table, 1, 6);
        QCOMPARE(dialogs.dialogs.size(), size_t(1));
        QCOMPARE(dialogs.dialogs[0].title, QStringLiteral("History Details"));
        // The dialog opens at 820 × 620.
        QCOMPARE(dialogs.dialogs[0].size, QSize(820, 620));
        QVERIFY(dialogs.dialogs[0].text.startsWith(QStringLiteral("Workflow: Invoices\nType: Workflow file error\n")));

        // The dashboard's summary column is the sixth.
        scene.window.show_page(QStringLiteral("start"));
        QVERIFY(test::dashboard_shown(scene.window));
        QTableWidget *latest = test::start_page(scene.window)->history_table;
        QCOMPARE(latest->columnCount(), 6);
        // Column 4 of the dashboard opens nothing; the count stays at the one earlier dialog.
        click_cell(latest, 0, 4);
        QCOMPARE(dialogs.dialogs.size(), size_t(1));
        click_cell(latest, 0, 5);
        // QTRY: the dialog appears after the click returns. Row 0 is the run, whose details start
        // with the workflow and category lines.
        QTRY_COMPARE(dialogs.dialogs.size(), size_t(2));
        QVERIFY(dialogs.dialogs[1].text.startsWith(QStringLiteral("Workflow: Invoices\nCategory: Send from Folder\n")));
    }

    // A run that mailed many files keeps one delivery entry per mail in its statistics. The
    // pages show its counts, status and summary without reading that list; only its details
    // dialog lists the deliveries, read when the user opens it.
    void run_deliveries_are_read_for_its_details_only() {
        Scene scene(dialogs);
        Storage &store = *scene.window.services().storage;
        constexpr int mails = 3000;
        // A summary stored in no known wording is rebuilt from the counts.
        log_mailed_run(store, scene.invoices, mails, QStringLiteral("3000 Mails gesendet"));
        // Only the full delivery list holds this line, so finding it in a row's details_text would
        // show the row was built from the list.
        const QString last_delivery = QStringLiteral("Trigger: /outgoing/invoice_02999.pdf");

        scene.window.refresh_all();
        DashboardPageWidget *start = test::start_page(scene.window);
        // The total comes from the run's sent count, 3000.
        QTRY_COMPARE(start->metric_labels.at("mails_sent_total")->text(), QStringLiteral("3000"));
        QTRY_COMPARE(start->history_table->item(0, 5)->text(), QStringLiteral("Sent 3000 emails"));
        // Column 0 makes the row current without opening a dialog.
        click_cell(start->history_table, 0, 0);
        QVERIFY(start->current_row());
        QVERIFY2(!start->current_row()->details_text.contains(last_delivery), "the dashboard read the delivery list");
        QVERIFY(test::history_shown(scene.window));
        HistoryPageWidget *history = test::history_page(scene.window);
        QCOMPARE(history->history_table->item(0, 6)->text(), QStringLiteral("Sent 3000 emails"));
        QVERIFY(history->current_row());
        QVERIFY2(!history->current_row()->details_text.contains(last_delivery), "the history page read the delivery list");
        // The row's own details give the counts as a sentence rebuilt from matched and sent.
        QVERIFY(history->current_row()->details_text.contains(QStringLiteral("Matched 3000 files. Sent 3000 emails.")));

        scene.window.show_page(QStringLiteral("workflows"));
        // The workflow detail panel shows the total and the last summary, both rebuilt from
        // counts.
        test::controller<WorkflowsController>(scene.window).refresh(QStringLiteral("Invoices"));
        QPlainTextEdit *detail = test::workflows_page(scene.window)->browser->detail_text;
        QTRY_VERIFY(detail->toPlainText().contains(QStringLiteral("Mails sent total: 3000")));
        QVERIFY(detail->toPlainText().contains(QStringLiteral("Last run summary: Sent 3000 emails")));

        // The details: read on a worker, so the click returns at once and the dialog follows.
        click_cell(history->history_table, 0, 6);
        QVERIFY2(dialogs.dialogs.empty(), "the deliveries were read on the window thread");
        QTRY_COMPARE(dialogs.dialogs.size(), size_t(1));
        const QString text = dialogs.dialogs[0].text;
        QVERIFY(text.contains(QStringLiteral("Resolved Details")));
        // Every delivery is listed, one Trigger line per mail.
        QCOMPARE(text.count(QStringLiteral("Trigger: /outgoing/invoice_")), mails);
        // Each delivery lists its trigger path, its recipients, its attachment by file name only,
        // and the send result, one per line.
        QVERIFY(text.contains(last_delivery + QStringLiteral("\nRecipients: buyer2999@example.test\n"
                                                             "Attachments: invoice_02999.pdf\nDetail: Email sent successfully.")));
        scene.window.show_page(QStringLiteral("start"));
        // The dashboard opens the same run with identical text.
        click_cell(start->history_table, 0, 5);
        QTRY_COMPARE(dialogs.dialogs.size(), size_t(2));
        QCOMPARE(dialogs.dialogs[1].text, text);

        // A run deleted before its details are read shows what its row knew.
        const std::optional<HistoryRow> row = history->current_row();
        store.retention().delete_history();
        test::controller<HistoryController>(scene.window).show_details(row);
        QTRY_COMPARE(dialogs.dialogs.size(), size_t(3));
        QCOMPARE(dialogs.dialogs[2].text, row->details_text);
    }

    // The details of a run of 20,000 mails, 120,000 lines, read as a user does: the first
    // lines on top, the last ones there once scrolled to the end (End), Ctrl+A, Ctrl+C copy
    // every line and a selection made with the mouse copies what it holds.
    void large_run_details_are_read_and_copied_whole() {
        Scene scene(dialogs);
        constexpr int mails = 20000;
        // 20,000 deliveries, which the header below puts at 120,010 lines.
        log_mailed_run(*scene.window.services().storage, scene.invoices, mails, QStringLiteral("Sent 20000 emails"));
        scene.window.refresh_all();
        QVERIFY(test::history_shown(scene.window));
        // Gathers what on_exec sees, since the dialog lives only while exec runs.
        struct Read {
            int lines = 0;
            QStringList top, bottom;
            QString all, copied, selection_copied;
            QString close_name;
            // QPointer becomes null once the document is destroyed, which is checked after exec
            // has returned.
            QPointer<QTextDocument> document;
        } read;
        dialogs.on_exec = [&read](QDialog &dialog) {
            auto *details = qobject_cast<HistoryDetailsDialog *>(&dialog);
            // The recorder does not show dialogs, so it is shown here and waited on until exposed;
            // viewport geometry and mouse positions need this.
            dialog.show();
            if (!details || !QTest::qWaitForWindowExposed(&dialog)) return;
            QPlainTextEdit *view = details->text_edit;
            read.document = view->document();
            read.lines = view->blockCount();
            read.all = view->toPlainText();
            read.top = lines_in_view(view);
            // End moves the cursor to the end of the text and scrolls it into view.
            QTest::keyClick(view, Qt::Key_End);
            read.bottom = lines_in_view(view);
            // The whole text goes to the system clipboard and is read back.
            QTest::keySequence(view, QKeySequence::SelectAll);
            QTest::keySequence(view, QKeySequence::Copy);
            read.copied = QGuiApplication::clipboard()->text();
            // The last mail's trigger and recipients, selected with the mouse.
            const QTextBlock trigger = view->document()->lastBlock().previous().previous().previous();
            // The selection runs from the start of the Trigger line to the end of the Recipients
            // line, a click and then a shift-click.
            QTextCursor from(trigger), to(trigger.next());
            to.movePosition(QTextCursor::EndOfBlock);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(from).center());
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, view->cursorRect(to).center());
            QTest::keySequence(view, QKeySequence::Copy);
            read.selection_copied = QGuiApplication::clipboard()->text();
            // The first push button found is taken as the close button.
            if (auto *close = dialog.findChild<QPushButton *>()) read.close_name = close->text();
        };
        click_cell(test::history_page(scene.window)->history_table, 0, 6);
        // The large run is read off the window thread: on a loaded machine (or under the
        // sanitizers) that takes longer than the default wait.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.dialogs.size(), size_t(1), 120000);
        QCOMPARE(dialogs.dialogs[0].title, QStringLiteral("History Details"));
        QCOMPARE(read.close_name, QStringLiteral("Close"));
        // Its text goes with the dialog.
        QTRY_VERIFY(!read.document);

        // Each mail's lines after a blank one: its time stamp and status, then these.
        const QString last_mail = QStringLiteral("Trigger: /outgoing/invoice_19999.pdf\n"
                                                 "Recipients: buyer19999@example.test\nAttachments: invoice_19999.pdf\n"
                                                 "Detail: Email sent successfully.");
        // A mail's stamp line: the time stamp in brackets, then "sent".
        const QRegularExpression stamp_line(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] sent$"));
        // 11 header lines (index 10 is "Resolved Details"), then 6 lines per mail: blank, stamp,
        // Trigger, Recipients, Attachments, Detail. The first mail follows the header with no
        // blank, so 11 + 120,000 - 1 = 120,010.
        QCOMPARE(read.lines, 11 + mails * 6 - 1);
        QCOMPARE(read.all.count(QStringLiteral("Trigger: /outgoing/invoice_")), mails);
        QVERIFY(read.all.endsWith(QStringLiteral("\n") + last_mail));
        // More than 13 visible lines, so indices 10 to 12 exist.
        QVERIFY2(read.top.size() > 13, qPrintable(read.top.join(QLatin1Char('|'))));
        QCOMPARE(read.top.first(), QStringLiteral("Workflow: Invoices"));
        QCOMPARE(read.top.at(10), QStringLiteral("Resolved Details"));
        QVERIFY2(stamp_line.match(read.top.at(11)).hasMatch(), qPrintable(read.top.at(11)));
        QCOMPARE(read.top.at(12), QStringLiteral("Trigger: /outgoing/invoice_00000.pdf"));
        QVERIFY2(read.bottom.size() > 5, qPrintable(read.bottom.join(QLatin1Char('|'))));
        QCOMPARE(read.bottom.mid(read.bottom.size() - 4).join(QLatin1Char('\n')), last_mail);
        // The line just above the last mail's four lines is its stamp.
        QVERIFY2(stamp_line.match(read.bottom.at(read.bottom.size() - 5)).hasMatch(),
                 qPrintable(read.bottom.join(QLatin1Char('|'))));
        // Sizes are compared first, so a mismatch reports two lengths; comparing the 120,000-line
        // strings directly would print them.
        QCOMPARE(read.copied.size(), read.all.size());
        QVERIFY(read.copied == read.all);
        // The mouse selection copies exactly the two lines, joined by one newline.
        QCOMPARE(read.selection_copied, QStringLiteral("Trigger: /outgoing/invoice_19999.pdf\n"
                                                       "Recipients: buyer19999@example.test"));
    }

    void badge_opens_the_workflow_errors() {
        Scene scene(dialogs);
        // A last status of error is what makes the workflow panel show an error badge.
        Workflow failed = *scene.window.services().storage->get_workflow(scene.invoices);
        failed.last_status = QStringLiteral("error");
        scene.window.services().storage->save_workflow(failed);
        scene.window.services().storage->add_workflow_run(run_of(scene.invoices, "2024-02-01 10:00:00", "error", "Checked, no email was sent"));
        scene.window.services().storage->add_workflow_run(run_of(scene.invoices, "2024-02-02 10:00:00", "success", "Sent 1 emails", 1));
        // An error on Inbox, which the badge's workflow filter must leave out.
        scene.window.services().storage->add_event(event_of(scene.inbox, "2024-02-03 10:00:00", "error", "Other workflow"));
        scene.window.refresh_all();
        HistoryPageWidget *page = test::history_page(scene.window);
        // Filters set before the badge click, to check which ones the badge resets and which it
        // keeps.
        page->profile_combo->setCurrentIndex(1);
        page->day_mode_combo->setCurrentIndex(page->day_mode_combo->findData(QStringLiteral("selected")));

        // The error badge of the workflow's detail panel.
        scene.window.show_page(QStringLiteral("workflows"));
        test::controller<WorkflowsController>(scene.window).refresh(QStringLiteral("Invoices"));
        QTRY_VERIFY(test::workflows_page(scene.window)->browser->detail_badges->count() > 0);
        QLayoutItem *badge = test::workflows_page(scene.window)->browser->detail_badges->itemAt(0);
        QVERIFY(badge && qobject_cast<QPushButton *>(badge->widget()));
        qobject_cast<QPushButton *>(badge->widget())->click();
        // The badge switches to history and sets all days, errors only and the Invoices workflow.
        // The profile stays Office, so one row remains: the error run.
        QVERIFY(test::history_shown(scene.window));
        QCOMPARE(scene.window.current_page_key(), QStringLiteral("history"));
        QCOMPARE(page->day_mode_combo->currentData().toString(), QStringLiteral("all"));
        QVERIFY(!page->day_edit->isEnabled());
        QCOMPARE(page->status_combo->currentData().toString(), QStringLiteral("errors"));
        QCOMPARE(page->workflow_combo->currentText(), QStringLiteral("Invoices"));
        QCOMPARE(page->profile_combo->currentText(), QStringLiteral("Office"));
        QCOMPARE(column(page->history_table, 6), QStringList{QStringLiteral("Checked, no email was sent")});

        // With "x1" as the id, the workflow filter falls back to all workflows.
        test::controller<HistoryController>(scene.window).handle_workflow_badge_action(QStringLiteral("open_workflow_error_history"), QStringLiteral("x1"));
        QCOMPARE(page->workflow_combo->currentIndex(), 0);
        // An unknown action with a valid id leaves the workflow filter at all workflows.
        test::controller<HistoryController>(scene.window).handle_workflow_badge_action(QStringLiteral("something_else"), QString::number(scene.invoices));
        QCOMPARE(page->workflow_combo->currentIndex(), 0);
    }

    void delete_history() {
        Scene scene(dialogs);
        Storage &store = *scene.window.services().storage;
        Workflow ran = *store.get_workflow(scene.invoices);
        ran.last_status = QStringLiteral("error");
        ran.last_run_at = QStringLiteral("2024-02-01 10:00:00");
        store.save_workflow(ran);
        store.add_workflow_run(run_of(scene.invoices, "2024-02-01 10:00:00", "error", "Workflow failed", 4));
        store.add_event(event_of(scene.invoices, "2024-02-01 10:00:00", "error", "failed"));
        store.add_or_update_error_incident(incident_of(scene.invoices, "smtp", "2024-02-01 10:00:00"));
        scene.window.refresh_all();
        DashboardPageWidget *start = test::start_page(scene.window);
        QVERIFY(test::dashboard_shown(scene.window));
        // The errors metric counts the error event and the incident. The error run adds nothing,
        // consistent with 3 events + 12 incidents = 15 in the dashboard test.
        QCOMPARE(start->metric_labels.at("errors")->text(), QStringLiteral("2"));

        // Declined: exactly one question is asked and the run is still stored.
        dialogs.answer = false;
        test::history_page(scene.window)->delete_button->click();
        QCOMPARE(dialogs.questions.size(), 1);
        QCOMPARE(dialogs.questions[0],
                 QStringLiteral("Envelorix | Delete all history?\n\nThis deletes workflow run history, event logs, "
                                "mails-sent totals, error counts, and last-run status data."));
        QCOMPARE(store.count_workflow_runs(), qint64(1));

        dialogs.answer = true;
        // Marks Invoices as running so the test can check that deletion clears the running set.
        test::controller<WorkflowsController>(scene.window).running_names().insert(QStringLiteral("Invoices"));
        test::history_page(scene.window)->delete_button->click();
        // It deletes on a worker; the button waits for it.
        QVERIFY(!test::history_page(scene.window)->delete_button->isEnabled());
        QTRY_VERIFY(test::history_page(scene.window)->delete_button->isEnabled());
        QVERIFY(test::history_shown(scene.window));
        QVERIFY(test::dashboard_shown(scene.window));
        QCOMPARE(store.count_workflow_runs(), qint64(0));
        QVERIFY(store.list_events(10).empty());
        QVERIFY(store.list_error_incidents(10).empty());
        // A deleted history resets the workflow's last status to idle.
        QCOMPARE(store.get_workflow(scene.invoices)->last_status, QStringLiteral("idle"));
        QVERIFY(test::controller<WorkflowsController>(scene.window).running_names().empty());
        for (const char *metric : {"runs_total", "mails_sent_total", "errors"})
            QCOMPARE(start->metric_labels.at(metric)->text(), QStringLiteral("0"));
        QCOMPARE(start->history_table->item(0, 0)->text(), QStringLiteral("No history yet."));
        QCOMPARE(column(test::history_page(scene.window)->history_table, 0), QStringList{QStringLiteral("No history yet.")});
        // The placeholder spans its row, so a longer translation is read whole; rows do not.
        for (QTableWidget *table : {start->history_table, test::history_page(scene.window)->history_table})
            QCOMPARE(table->columnSpan(0, 0), table->columnCount());

        // A store that fails reports it and leaves the pages as they were.
        store.add_workflow_run(run_of(scene.invoices, "2024-02-01 10:00:00", "success", "Sent 1 emails", 1));
        scene.window.refresh_all();
        QVERIFY(test::history_shown(scene.window));
        QVERIFY(test::dashboard_shown(scene.window));
        for (QTableWidget *table : {start->history_table, test::history_page(scene.window)->history_table})
            QCOMPARE(table->columnSpan(0, 0), 1);
        // Removes the database files and puts a directory of the same name in their place. The
        // next delete fails, and the failure is reported as a Critical message.
        for (const QString &name : QDir(scene.data.path()).entryList({QStringLiteral("envelorix.db*")}))
            QVERIFY(QFile::remove(scene.data.file_path(name)));
        QVERIFY(QDir(scene.data.path()).mkdir(QStringLiteral("envelorix.db")));
        test::history_page(scene.window)->delete_button->click();
        QTRY_COMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages[0].first, QMessageBox::Critical);
        // The dashboard keeps its shown total of 1 run.
        QCOMPARE(start->metric_labels.at("runs_total")->text(), QStringLiteral("1"));
    }

    void dashboard_metrics_and_latest_events() {
        Scene scene(dialogs);
        Storage &store = *scene.window.services().storage;
        // The oldest run's 500 sent mails lie beyond the newest 1000 runs.
        store.add_workflow_run(run_of(scene.invoices, "2024-01-01 00:00:00", "success", "Sent 500 emails", 500));
        for (int i = 0; i < 1000; ++i)
            store.add_workflow_run(run_of(scene.invoices, "2024-02-01 00:00:00", "success", "Sent 2 emails", 2));
        for (int i = 0; i < 3; ++i) store.add_event(event_of(scene.inbox, "2024-02-02 00:00:00", "error", "e"));
        for (int i = 0; i < 12; ++i)
            store.add_or_update_error_incident(incident_of(scene.inbox, QStringLiteral("k%1").arg(i),
                                                           QStringLiteral("2024-03-01 00:00:%1").arg(i, 2, 10, QChar('0'))));
        // A disabled third workflow: it counts as a workflow but not as an active one (3 and 2
        // below).
        Workflow off = workflow_named(QStringLiteral("Off"));
        off.enabled = false;
        store.save_workflow(off);
        MailTemplate variant;
        variant.name = QStringLiteral("Invoice");
        // Three language variants of one template name count as one template.
        for (const char *language : {"en", "de", "fr"}) {
            variant.lang_code = QLatin1String(language);
            variant.is_default_language = variant.lang_code == QLatin1String("en");
            store.save_mail_template(variant);
        }
        scene.window.refresh_all();
        DashboardPageWidget *start = test::start_page(scene.window);
        QVERIFY(test::dashboard_shown(scene.window));
        const std::map<QString, QString> expected = {
            {"mail_profiles", "1"}, {"workflows", "3"},   {"mail_templates", "1"},      {"address_books", "0"},
            {"active_workflows", "2"}, {"runs_total", "1001"}, {"mails_sent_total", "2000"}, {"errors", "15"}};
        for (const auto &[metric, value] : expected) QCOMPARE(start->metric_labels.at(metric)->text(), value);
        QCOMPARE(start->metric_boxes.at("mails_sent_total")->title(), QStringLiteral("Mails sent total"));
        // The ten newest incidents are newer than every run and event.
        QCOMPARE(column(start->history_table, 1), QStringList(10, QStringLiteral("Incident")));
        // The newest incident, k11, comes first.
        QCOMPARE(start->history_table->item(0, 0)->text(), QStringLiteral("2024-03-01 00:00:11"));
        QCOMPARE(start->history_table->horizontalHeaderItem(5)->text(), QStringLiteral("Summary"));
    }
};

// Creates the application and runs the private slots in order, with init before each test.
QTEST_MAIN(HistoryDashboardTest)
#include "tst_history_dashboard.moc"
