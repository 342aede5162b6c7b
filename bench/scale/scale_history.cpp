// The history rows of bench/scale/run: a store with a large history, the window over it, and
// the retention purge beside saves from another connection.

#include "scale_probe.h"

#include "envelorix/shell/app.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTableWidget>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <thread>

namespace envelorix::bench {

namespace {

std::shared_ptr<Storage> open_store(const QString &dir) {
    set_data_dir_override(dir);
    return std::make_shared<Storage>(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
}

}  // namespace

// RUNS runs and as many events spread over the ten workflows and evenly over the days from
// OLDEST_DAYS to NEWEST_DAYS ago, in one transaction of the probe's own (the program's saves
// sync each).
int prepare_history(const QString &dir, qint64 runs, int oldest_days, int newest_days) {
    auto storage = open_store(dir);
    std::vector<qint64> workflow_ids;
    for (int i = 0; i < 10; ++i) {
        Workflow workflow;
        workflow.name = QStringLiteral("Workflow %1").arg(i);
        workflow.category = CATEGORY_SEND_FOLDER;
        workflow.config = default_workflow_config(workflow.category);
        workflow.config["trigger"]["mode"] = "manual";
        workflow_ids.push_back(storage->save_workflow(workflow));
    }
    SQLite::Database db(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous=OFF");
    SQLite::Transaction transaction(db);
    SQLite::Statement run(db,
                          "INSERT INTO workflow_runs (workflow_id, workflow_name, category, started_at, finished_at,"
                          " status, summary, detail, stats_json) VALUES (?, ?, 'send_folder', ?, ?, ?, ?, '', ?)");
    SQLite::Statement event(db,
                            "INSERT INTO events (created_at, workflow_id, smtp_account_id, status, event_type,"
                            " reference, message, details) VALUES (?, ?, NULL, ?, 'email_send', ?, ?, '')");
    const QDateTime newest = QDateTime::currentDateTime().addDays(-newest_days);
    const qint64 span_ms = qint64(oldest_days - newest_days) * 86400 * 1000;
    for (qint64 i = 0; i < runs; ++i) {
        const qint64 workflow = workflow_ids[size_t(i % 10)];
        const QDateTime at = newest.addMSecs(-span_ms * i / std::max<qint64>(1, runs));
        const std::string finished = timestamp_string(at).toStdString();
        const std::string started = timestamp_string(at.addSecs(-2)).toStdString();
        const char *status = i % 17 == 0 ? "error" : i % 13 == 0 ? "warning" : "success";
        run.bind(1, static_cast<int64_t>(workflow));
        run.bind(2, "Workflow " + std::to_string(i % 10));
        run.bind(3, started);
        run.bind(4, finished);
        run.bind(5, status);
        run.bind(6, "Sent " + std::to_string(i % 4) + " emails");
        run.bind(7, R"({"matched": )" + std::to_string(i % 4) + R"(, "sent": )" + std::to_string(i % 4) +
                        R"(, "skipped": 0})");
        run.exec();
        run.reset();
        event.bind(1, finished);
        event.bind(2, static_cast<int64_t>(workflow));
        event.bind(3, i % 31 == 0 ? "error" : "success");
        event.bind(4, "invoice-" + std::to_string(i) + ".pdf");
        event.bind(5, "Sent email for workflow Workflow " + std::to_string(i % 10));
        event.exec();
        event.reset();
    }
    transaction.commit();
    return 0;
}

namespace {

// The longest stretch between two turns of the event loop while `action` and whatever it
// started run, until `settle_ms` pass without work.
class LoopWatch : public QObject {
public:
    double measure(const std::function<void()> &action, int settle_ms = 1500) {
        QTimer tick;
        tick.setInterval(2);
        _longest = 0;
        _since.start();
        connect(&tick, &QTimer::timeout, this, [this] {
            _longest = std::max(_longest, double(_since.nsecsElapsed()) / 1e6);
            _since.start();
        });
        tick.start();
        QTimer::singleShot(0, this, [&] {
            _since.start();
            action();
        });
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < settle_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        tick.stop();
        return _longest;
    }

private:
    QElapsedTimer _since;
    double _longest = 0;
};

}  // namespace

int measure_window(const QString &dir) {
    set_data_dir_override(dir);
    EnvelorixApp window(AppServices::open());
    window.resize(1380, 920);
    window.show();
    LoopWatch watch;
    const auto line = [](const char *what, double ms) {
        std::printf("window_block_ms %s=%.1f\n", what, ms);
        std::fflush(stdout);
    };
    watch.measure([] {});  // the window's first layout and paint
    line("start_page", watch.measure([&] { window.findChild<DashboardController *>()->refresh(); }));
    line("workflows_page", watch.measure([&] { window.show_page(QStringLiteral("workflows")); }));
    line("workflow_detail", watch.measure([&] { qobject_cast<WorkflowsManagerWidget *>(window.page(QStringLiteral("workflows")))->browser->list_widget->setCurrentRow(3); }));
    line("refresh_after_run",
         watch.measure([&] {
             Q_EMIT window.services().automation_service->workflow_finished(QStringLiteral("Workflow 3"),
                                                                            QStringLiteral("success"), QString());
         }));
    line("history_page", watch.measure([&] { window.show_page(QStringLiteral("history")); }));
    auto *history = qobject_cast<HistoryPageWidget *>(window.page(QStringLiteral("history")));
    QComboBox *status = history->status_combo;
    line("history_filter_warn_error", watch.measure([&] {
             status->setCurrentIndex(status->findData(QStringLiteral("warn_error")));
         }));
    std::printf("history_rows_shown warn_error=%d\n", history->history_table->rowCount());
    SQLite::Database db(window.services().storage->db_path().toStdString(), SQLite::OPEN_READONLY);
    const qint64 matching =
        db.execAndGet("SELECT (SELECT COUNT(*) FROM workflow_runs WHERE lower(status) IN ('error', 'warning'))"
                      " + (SELECT COUNT(*) FROM events WHERE lower(status) IN ('error', 'warning'))"
                      " + (SELECT COUNT(*) FROM error_incidents WHERE lower(status) IN ('error', 'warning'))")
            .getInt64();
    std::printf("history_rows_matching warn_error=%lld\n", static_cast<long long>(matching));
    return 0;
}

// An idle purge pass (nothing expired), then the purge of what PREPARE left expired while
// another connection saves a record every 20 ms: the longest save and whether one failed.
int measure_purge(const QString &dir) {
    auto storage = open_store(dir);
    QElapsedTimer timer;
    std::atomic<bool> purging{true};
    std::atomic<qint64> longest_save_us{0};
    std::atomic<int> failed_saves{0}, saves{0};
    Storage other(storage->db_path(), CredentialCrypto::for_installation(cipher_key_path()));
    std::thread saver([&] {
        int n = 0;
        while (purging) {
            Workflow workflow;
            workflow.name = QStringLiteral("Saved while purging %1").arg(n++);
            workflow.config["trigger"]["mode"] = "manual";
            QElapsedTimer save;
            save.start();
            try {
                other.save_workflow(workflow);
                ++saves;
            } catch (const std::exception &error) {
                ++failed_saves;
                std::fprintf(stderr, "save failed: %s\n", error.what());
            }
            longest_save_us = std::max<qint64>(longest_save_us, save.nsecsElapsed() / 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // How long a writer waits for the write lock, apart from the disk syncs of its commit.
    std::atomic<qint64> longest_lock_wait_us{0};
    std::thread lock_prober([&] {
        SQLite::Database db(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(20000);
        while (purging) {
            QElapsedTimer wait;
            wait.start();
            db.exec("BEGIN IMMEDIATE");
            longest_lock_wait_us = std::max<qint64>(longest_lock_wait_us, wait.nsecsElapsed() / 1000);
            db.exec("ROLLBACK");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    timer.start();
    storage->purge_old_logs(30);
    const double purge_ms = double(timer.nsecsElapsed()) / 1e6;
    purging = false;
    saver.join();
    lock_prober.join();
    timer.start();
    storage->purge_old_logs(30);
    const double idle_ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("purge_ms=%.1f idle_purge_ms=%.1f longest_lock_wait_ms=%.1f longest_save_ms=%.1f saves=%d"
                " failed_saves=%d runs_left=%lld\n",
                purge_ms, idle_ms, double(longest_lock_wait_us) / 1e3, double(longest_save_us) / 1e3, int(saves),
                int(failed_saves),
                static_cast<long long>(storage->count_workflow_runs()));
    return 0;
}

}  // namespace envelorix::bench
