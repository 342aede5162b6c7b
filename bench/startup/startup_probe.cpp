// Start-up probe for bench/startup/run.
//   startup_probe prepare DIR RUNS   fills DIR's database with RUNS history runs (and events)
//   startup_probe measure DIR        runs the program's entry on DIR and prints, when the main
//                                    window is first exposed, shown_epoch_ms=..., then after
//                                    3 s of idling idle_rss_kb=..., and quits.
// The floor, a bare Qt window in a program linked to Qt alone, is bare_qt_window.

#include "envelorix/shell/app.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

#include <QApplication>
#include <QDateTime>
#include <QMainWindow>
#include <QFile>
#include <QTimer>
#include <QWindow>
#include <cstdio>

using namespace envelorix;

namespace {

int prepare(const QString &dir, int runs) {
    set_data_dir_override(dir);
    Storage storage(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    std::vector<qint64> workflow_ids;
    for (int i = 0; i < 5; ++i) {
        Workflow workflow;
        workflow.name = QStringLiteral("Workflow %1").arg(i);
        workflow.config["trigger"]["mode"] = "manual";
        workflow_ids.push_back(storage.save_workflow(workflow));
    }
    const QDateTime start = QDateTime::currentDateTime().addDays(-5);
    for (int i = 0; i < runs; ++i) {
        WorkflowRun run;
        run.workflow_id = workflow_ids[size_t(i) % workflow_ids.size()];
        run.workflow_name = QStringLiteral("Workflow %1").arg(i % 5);
        run.category = QStringLiteral("send_folder");
        run.started_at = timestamp_string(start.addSecs(i * 30));
        run.finished_at = timestamp_string(start.addSecs(i * 30 + 2));
        run.status = i % 17 == 0 ? QStringLiteral("error") : QStringLiteral("success");
        run.summary = QStringLiteral("Sent %1 emails").arg(i % 4);
        run.stats_json = QStringLiteral(R"({"matched": %1, "sent": %1, "skipped": 0})").arg(i % 4);
        storage.add_workflow_run(run);
        if (i % 10 == 0) {
            EventRecord event;
            event.created_at = run.finished_at;
            event.workflow_id = run.workflow_id;
            event.status = QStringLiteral("success");
            event.event_type = QStringLiteral("email_send");
            event.message = QStringLiteral("Sent email for workflow ") + run.workflow_name;
            storage.add_event(event);
        }
    }
    return 0;
}

qint64 resident_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Expose events reach the window handle, not the widget.
bool is_main_window(QObject *watched) {
    auto *handle = qobject_cast<QWindow *>(watched);
    if (!handle) return false;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow *>(widget) && widget->windowHandle() == handle) return true;
    return false;
}

// Reports the first expose of the main window, then the memory after idling.
class ShownWatcher : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!_reported && event->type() == QEvent::Expose && is_main_window(watched)) {
            _reported = true;
            std::printf("shown_epoch_ms=%lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
            QTimer::singleShot(3000, qApp, [] {
                std::printf("idle_rss_kb=%lld\n", static_cast<long long>(resident_kb()));
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return false;
    }

private:
    bool _reported = false;
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc >= 4 && QByteArray(argv[1]) == "prepare") {
        QCoreApplication app(argc, argv);
        return prepare(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    if (argc < 3 || QByteArray(argv[1]) != "measure") {
        std::fprintf(stderr, "usage: startup_probe prepare DIR RUNS | measure DIR\n");
        return 2;
    }
    set_default_qt_logging_rules();
    QApplication app(argc, argv);
    set_data_dir_override(QString::fromLocal8Bit(argv[2]));
    ShownWatcher watcher;
    app.installEventFilter(&watcher);
    return run_envelorix(app);
}
