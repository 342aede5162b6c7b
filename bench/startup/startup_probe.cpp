// Start-up probe for bench/startup/run.
//   startup_probe prepare DIR RUNS   fills DIR's database with RUNS history runs (and events),
//                                    then the newest: a run of 20,000 mails and a scheduled
//                                    send to 10,000 rows
//   startup_probe measure DIR        runs the program's entry on DIR and prints what
//                                    shown_watcher.h prints, then quits.
// The floor, a bare Qt window in a program linked to Qt alone, is bare_qt_window.

#include "shown_watcher.h"

#include "bench/support/bench_stores.h"

#include "envelorix/shell/app.h"
#include "envelorix/shell/startup_warm_up.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

#include <QApplication>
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
        run.stats_json = to_compact_json(bench::send_folder_run_stats(i % 4, QString::number(i)));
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
    if (runs > 0) bench::add_large_runs(dir);
    return 0;
}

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
    start_font_configuration_read();
    QApplication app(argc, argv);
    set_data_dir_override(QString::fromLocal8Bit(argv[2]));
    bench::ShownWatcher watcher;
    app.installEventFilter(&watcher);
    return run_envelorix(app);
}
