// The history rows of bench/scale/run: the window over a store with a large history, and
// the retention purge beside saves from another connection.

#include "scale_probe.h"

#include "bench/support/bench_stores.h"

#include "envelorix/shell/app.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/controllers/workflows_controller.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/history_table.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "envelorix/store/storage_rows.h"
#include "envelorix/core/utils.h"
#include "envelorix/widgets/dialog_service.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <thread>
#include <time.h>

namespace envelorix::bench {

namespace {

// The longest stretch between two turns of the event loop while `action` and whatever it
// started run, until `settle_ms` pass without work and `busy` (when given) says no more;
// `settled_ms()` then tells when `busy` first said so.
class LoopWatch : public QObject {
public:
    double measure(const std::function<void()> &action, const std::function<bool()> &busy = {}, int settle_ms = 1500) {
        QTimer tick;
        tick.setInterval(2);
        _longest = 0;
        _settled_ms = -1;
        _since.start();
        _most_cpu = 0;
        _cpu_since = thread_cpu_ms();
        connect(&tick, &QTimer::timeout, this, [this] {
            _longest = std::max(_longest, double(_since.nsecsElapsed()) / 1e6);
            _since.start();
            const double cpu = thread_cpu_ms();
            _most_cpu = std::max(_most_cpu, cpu - _cpu_since);
            _cpu_since = cpu;
        });
        tick.start();
        QElapsedTimer wait;
        QTimer::singleShot(0, this, [&] {
            _since.start();
            _cpu_since = thread_cpu_ms();
            wait.start();
            action();
        });
        while (!wait.isValid()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        constexpr qint64 kGiveUpMs = 120000;
        while (wait.elapsed() < kGiveUpMs) {
            if (_settled_ms < 0 && !(busy && busy())) _settled_ms = double(wait.nsecsElapsed()) / 1e6;
            if (_settled_ms >= 0 && wait.elapsed() >= settle_ms) break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        tick.stop();
        return _longest;
    }
    double settled_ms() const { return _settled_ms; }
    // The most processor time the window thread itself spent between two turns: on a loaded
    // machine a stall can be longer, waiting for a processor.
    double most_cpu_ms() const { return _most_cpu; }

private:
    QElapsedTimer _since;
    double _longest = 0;
    double _settled_ms = -1;
    double _most_cpu = 0;
    double _cpu_since = 0;

    static double thread_cpu_ms() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }
};

class YesDialogs : public DialogService {
public:
    bool question(QWidget *, const QString &, const QString &, const QString &, const QString &) override { return true; }
};

// A details dialog shown and painted, then read as a user does: scrolled down to its end and,
// when `copy_all`, all of it selected, copied (Ctrl+A, Ctrl+C) and pasted into another program;
// then closed. When it showed, how much it held, how long the copy kept the window thread and
// how much it copied.
class ShownDialogs : public DialogService {
public:
    int exec(QDialog &dialog) override {
        dialog.show();
        QCoreApplication::processEvents();
        shown_ms = double(since.nsecsElapsed()) / 1e6;
        if (auto *details = qobject_cast<HistoryDetailsDialog *>(&dialog)) {
            QPlainTextEdit *text = details->text_edit;
            lines = text->blockCount();
            for (int step = 0; step < 3; ++step) {
                text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum() * (step + 1) / 3);
                QCoreApplication::processEvents();
            }
            if (copy_all) {
                // Until the text is on the clipboard as the other program asks for it.
                QElapsedTimer copy;
                copy.start();
                text->selectAll();
                text->copy();
                copied = int(QGuiApplication::clipboard()->text().size());
                copy_ms = double(copy.nsecsElapsed()) / 1e6;
                QCoreApplication::processEvents();
            }
        }
        dialog.close();
        return QDialog::Accepted;
    }
    QElapsedTimer since;
    bool copy_all = false;
    double shown_ms = -1;
    int lines = 0;
    double copy_ms = -1;
    int copied = 0;
};

}  // namespace

int measure_window(const QString &dir) {
    set_data_dir_override(dir);
    EnvelorixApp window(AppServices::open());
    window.resize(1380, 920);
    window.show();
    LoopWatch watch;
    const auto line = [&watch](const char *what, double ms) {
        std::printf("window_block_ms %s=%.1f\n", what, ms);
        std::printf("window_cpu_ms %s=%.1f\n", what, watch.most_cpu_ms());
        std::fflush(stdout);
    };
    DashboardController *dashboard = window.findChild<DashboardController *>();
    const auto dashboard_reading = [dashboard] { return dashboard->reading(); };
    watch.measure([] {}, dashboard_reading);  // the window's first layout and paint, and its first read
    line("start_page", watch.measure([&] { dashboard->refresh(); }, dashboard_reading));
    line("workflows_page", watch.measure([&] { window.show_page(QStringLiteral("workflows")); }));
    line("workflow_detail", watch.measure([&] { qobject_cast<WorkflowsManagerWidget *>(window.page(QStringLiteral("workflows")))->browser->list_widget->setCurrentRow(3); }));
    line("refresh_after_run",
         watch.measure(
             [&] {
                 Q_EMIT window.services().automation_service->workflow_finished(QStringLiteral("Workflow 3"),
                                                                                QStringLiteral("success"), QString());
             },
             dashboard_reading));
    HistoryPageWidget *history = nullptr;
    const auto reading = [&history] { return history && history->reading(); };
    // A history action: the window's longest stall, and how long until its rows show.
    const auto history_line = [&](const char *what, const std::function<void()> &action) {
        line(what, watch.measure(action, reading));
        std::printf("history_rows_ms %s=%.1f\n", what, watch.settled_ms());
        std::fflush(stdout);
    };
    history_line("history_page", [&] {
        window.show_page(QStringLiteral("history"));
        history = qobject_cast<HistoryPageWidget *>(window.page(QStringLiteral("history")));
    });
    QComboBox *status = history->status_combo;
    QComboBox *workflow = history->workflow_combo;
    history_line("history_filter_warn_error",
                 [&] { status->setCurrentIndex(status->findData(QStringLiteral("warn_error"))); });
    std::printf("history_rows_shown warn_error=%d\n", history->history_table->rowCount());
    history_line("history_next_page", [&] { history->next_page_button->click(); });
    // Filters that match nothing walk all that their indexes offer.
    history_line("history_filter_errors_quiet_workflow", [&] {
        status->setCurrentIndex(status->findData(QStringLiteral("errors")));
        workflow->setCurrentIndex(workflow->findText(QStringLiteral("Workflow 9")));
    });
    std::printf("history_rows_shown errors_quiet_workflow=%d\n", history->current_row() ? history->history_table->rowCount() : 0);
    history_line("history_filter_all", [&] {
        status->setCurrentIndex(0);
        workflow->setCurrentIndex(0);
    });
    // An automation pass right after a run of 20,000 mails: the engine has stored the run, and
    // the pass tells the window, which refreshes every page it has built (the start page shown,
    // the workflow of the run current on its page).
    {
        Storage &store = *window.services().storage;
        Workflow mailed;
        for (const Workflow &listed : store.list_workflows())
            if (listed.name == QLatin1String("Workflow 3")) mailed = listed;
        QListWidget *list = qobject_cast<WorkflowsManagerWidget *>(window.page(QStringLiteral("workflows")))->browser->list_widget;
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toString() == mailed.name) list->setCurrentRow(row);
        window.show_page(QStringLiteral("start"));
        const auto pages_reading = [&] { return dashboard->reading() || (history && history->reading()); };
        watch.measure([] {}, pages_reading);
        AutomationService *automation = window.services().automation_service.get();
        const auto pass = [&] {
            Q_EMIT automation->workflow_started(mailed.name);
            Q_EMIT automation->workflow_finished(mailed.name, QStringLiteral("success"), QStringLiteral("Sent 20000 emails"));
        };
        log_engine_run(store, mailed, send_folder_run_stats(20000, QStringLiteral("pass")));
        line("automation_pass_after_20000_mail_run", watch.measure(pass, pages_reading));
        line("automation_pass_next", watch.measure(pass, pages_reading));

        // The history page shown when the next pass ends: the engine has stored another run of
        // 20,000 mails and tells the window, which refreshes the pages it has built. The
        // longest stall, and when the page shows its rows again.
        window.show_page(QStringLiteral("history"));
        watch.measure([] {}, pages_reading);
        log_engine_run(store, mailed, send_folder_run_stats(20000, QStringLiteral("next")));
        history_line("history_after_pass", pass);

        // That run's details on the history page: the longest stall, and when the dialog showed.
        ShownDialogs shown;
        set_dialog_service(&shown);
        HistoryController *controller = window.findChild<HistoryController *>();
        QTableWidget *table = history->history_table;
        int run_row = -1;
        for (int row = 0; row < table->rowCount() && run_row < 0; ++row)
            if (table->item(row, 6) && table->item(row, 6)->text() == QLatin1String("Sent 20000 emails")) run_row = row;
        table->setCurrentCell(std::max(run_row, 0), 6);
        line("history_run_details",
             watch.measure(
                 [&] {
                     shown.since.start();
                     Q_EMIT table->cellClicked(table->currentRow(), 6);
                 },
                 [&] { return controller->reading_details(); }));
        std::printf("details_shown_ms run_of_20000_mails=%.1f\n", shown.shown_ms);
        std::printf("details_lines run_of_20000_mails=%d\n", shown.lines);
        // Opened again to copy all of it: the copy's own stall, on the window thread from start to end.
        shown.copy_all = true;
        watch.measure([&] { Q_EMIT table->cellClicked(table->currentRow(), 6); },
                      [&] { return controller->reading_details(); });
        std::printf("window_block_ms history_run_details_copy=%.1f\n", shown.copy_ms);
        std::printf("details_copied_chars run_of_20000_mails=%d\n", shown.copied);
        std::fflush(stdout);
        set_dialog_service(nullptr);
    }

    SQLite::Database db(window.services().storage->db_path().toStdString(), SQLite::OPEN_READONLY);
    const qint64 matching =
        db.execAndGet("SELECT (SELECT COUNT(*) FROM workflow_runs WHERE lower(status) IN ('error', 'warning'))"
                      " + (SELECT COUNT(*) FROM events WHERE lower(status) IN ('error', 'warning'))"
                      " + (SELECT COUNT(*) FROM error_incidents WHERE lower(status) IN ('error', 'warning'))")
            .getInt64();
    std::printf("history_rows_matching warn_error=%lld\n", static_cast<long long>(matching));

    // The history's own deletes, answered Yes: a workflow's reset, then all of it (last, as
    // it empties the store).
    YesDialogs yes;
    set_dialog_service(&yes);
    window.show_page(QStringLiteral("workflows"));
    QListWidget *workflows = qobject_cast<WorkflowsManagerWidget *>(window.page(QStringLiteral("workflows")))->browser->list_widget;
    workflows->setCurrentRow(3);
    // Until the reset's history is gone, and then its refresh of the page (the list keeps each
    // workflow's name as its title).
    qint64 reset_id = 0;
    for (const Workflow &listed : window.services().storage->list_workflows())
        if (listed.name == workflows->currentItem()->data(Qt::UserRole).toString() && listed.id) reset_id = *listed.id;
    SQLite::Statement left(db, "SELECT EXISTS (SELECT 1 FROM workflow_runs WHERE workflow_id = ?1)"
                               " OR EXISTS (SELECT 1 FROM events WHERE workflow_id = ?1)");
    left.bind(1, static_cast<int64_t>(reset_id));
    const auto resetting = [&left] {
        left.reset();
        return left.executeStep() && left.getColumn(0).getInt() != 0;
    };
    line("reset_workflow", watch.measure([&] { window.findChild<WorkflowsController *>()->reset_selected(); }, resetting));
    window.show_page(QStringLiteral("history"));
    line("delete_history", watch.measure([&] { history->delete_button->click(); }, reading));
    set_dialog_service(nullptr);
    return 0;
}

// An idle purge pass (nothing expired), then the purge of what PREPARE left expired while
// another connection saves a record every 20 ms: the longest save and whether one failed. The
// same writers run for a while before the purge: how long they wait for each other's commits
// (with their disk syncs) when there is no purge at all.
int measure_purge(const QString &dir) {
    auto storage = open_bench_store(dir);
    QElapsedTimer timer;
    std::atomic<bool> purging{true};
    std::atomic<qint64> longest_save_us{0};
    std::atomic<int> failed_saves{0}, saves{0};
    Storage other(storage->db_path(), CredentialCrypto::for_installation(cipher_key_path()));
    // What the saver adds is taken out again afterwards: the window bench runs its idle purge
    // on the store it then opens, and must find there only the workflows it made.
    std::vector<qint64> saved;
    std::thread saver([&] {
        int n = 0;
        while (purging) {
            Workflow workflow;
            workflow.name = QStringLiteral("Saved while purging %1").arg(n++);
            workflow.config["trigger"]["mode"] = "manual";
            QElapsedTimer save;
            save.start();
            try {
                saved.push_back(other.save_workflow(workflow));
                ++saves;
            } catch (const std::exception &error) {
                ++failed_saves;
                std::fprintf(stderr, "save failed: %s\n", error.what());
            }
            longest_save_us = std::max<qint64>(longest_save_us, save.nsecsElapsed() / 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // How long a writer waits for the write lock, apart from the disk syncs of its commit. Its
    // connection is opened as the store opens its own, so it waits for the lock as they do.
    std::atomic<qint64> longest_lock_wait_us{0}, longest_lock_wait_before_us{0};
    std::atomic<bool> before{true};
    std::thread lock_prober([&] {
        SQLite::Database db = store_detail::connect(storage->db_path(), false);
        while (purging) {
            QElapsedTimer wait;
            wait.start();
            db.exec("BEGIN IMMEDIATE");
            std::atomic<qint64> &longest = before ? longest_lock_wait_before_us : longest_lock_wait_us;
            longest = std::max<qint64>(longest, wait.nsecsElapsed() / 1000);
            db.exec("ROLLBACK");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The purge's own longest transaction: how long it kept the write lock at most.
    qint64 longest_hold_us = 0;
    storage->retention().set_batch_observer(
        [&](std::chrono::microseconds held) { longest_hold_us = std::max<qint64>(longest_hold_us, held.count()); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    before = false;
    timer.start();
    storage->retention().purge_old_logs(30);
    const double purge_ms = double(timer.nsecsElapsed()) / 1e6;
    purging = false;
    saver.join();
    lock_prober.join();
    storage->retention().set_batch_observer({});
    for (const qint64 id : saved) other.delete_record(TABLE_WORKFLOWS, id);
    timer.start();
    storage->retention().purge_old_logs(30);
    const double idle_ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("purge_ms=%.1f idle_purge_ms=%.1f longest_transaction_ms=%.1f longest_lock_wait_ms=%.1f"
                " longest_lock_wait_without_purge_ms=%.1f longest_save_ms=%.1f saves=%d failed_saves=%d"
                " runs_left=%lld\n",
                purge_ms, idle_ms, double(longest_hold_us) / 1e3, double(longest_lock_wait_us) / 1e3,
                double(longest_lock_wait_before_us) / 1e3,
                double(longest_save_us) / 1e3, int(saves),
                int(failed_saves),
                static_cast<long long>(storage->count_workflow_runs()));
    return 0;
}

}  // namespace envelorix::bench
