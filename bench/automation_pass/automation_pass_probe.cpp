// Probe for bench/automation_pass/run.
//   automation_pass_probe idle DIR ENTRIES ROUNDS
//       fills DIR's database with 100 enabled workflows (half send-from-folder, half respond)
//       whose run memory holds ENTRIES members each, lets the first pass run them all (their
//       runners do nothing), then times ROUNDS idle passes and prints pass_ms=... per pass.
//   automation_pass_probe history DIR RUNS     RUNS runs and as many events in the last 25 days
//   automation_pass_probe folder DIR FILES unmatched|handled
//       a watched folder of FILES files and its scanning workflow; handled, the files are
//       remembered as the release before the file records kept them
//   automation_pass_probe upgrade DIR
//       the one pass that reads what that release remembered into records, so that the passes
//       measured find the memory as this release keeps it; prints upgrade_pass_ms=..., its
//       processor time and peak memory
//   automation_pass_probe due DIR ROUNDS
//       ROUNDS passes of the automation thread over that store, each with the scanning
//       workflow due (the clock moves on past its interval between passes); prints
//       pass_ms=... and pass_cpu_ms=... (the processor time of the process) per pass, then the
//       peak resident memory of the passes.

#include "bench/support/bench_stores.h"
#include "bench/support/process_memory.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <ctime>

using namespace envelorix;

namespace {

// An engine whose runners find nothing to do, so only the pass itself is measured.
class IdleWorkflowService : public WorkflowService {
public:
    using WorkflowService::WorkflowService;

protected:
    WorkflowExecutionResult _dispatch_category(Workflow &) override {
        return WorkflowExecutionResult{QStringLiteral("idle"), QStringLiteral("Nothing"), QString(), Json::object(), false};
    }
};

void prepare_idle(Storage &storage, int entries) {
    for (int i = 0; i < 100; ++i) {
        const bool folder = i % 2 == 0;
        Workflow workflow;
        workflow.name = QStringLiteral("Workflow %1").arg(i, 3, 10, QLatin1Char('0'));
        workflow.category = folder ? CATEGORY_SEND_FOLDER : CATEGORY_RESPOND_EMAIL;
        workflow.config = default_workflow_config(workflow.category);
        workflow.config["trigger"]["mode"] = folder ? "scan" : "poll";
        workflow.config["trigger"]["interval_seconds"] = 900;
        Json &memory = runtime_map(workflow, folder ? "processed_files" : "processed_messages");
        for (int n = 0; n < entries; ++n) {
            if (folder) {
                const std::string path = "/srv/outgoing/invoices/2024/invoice_" + std::to_string(n) + ".pdf";
                memory[path] = path + "|" + std::to_string(20000 + n) + "|" + std::to_string(1700000000 + n);
            } else {
                memory["message-id:<" + std::to_string(n) + ".1700000000@mail.example.org>"] = "2024-01-01 10:00:00";
            }
        }
        storage.save_workflow(workflow);
    }
}

void print_pass(const QElapsedTimer &timer) {
    std::printf("pass_ms=%.2f\n", double(timer.nsecsElapsed()) / 1e6);
    std::fflush(stdout);
}

// The processor time the process has used, in milliseconds.
double process_cpu_ms() {
    struct timespec used {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) * 1e3 + double(used.tv_nsec) / 1e6;
}

int idle_passes(const QString &dir, int entries, int rounds) {
    auto storage = bench::open_bench_store(dir);
    prepare_idle(*storage, entries);
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<IdleWorkflowService>(storage, logger);
    AutomationService automation(storage, engine, [] { return 30; });
    automation._run_pass();  // every workflow is due once after start; afterwards none is
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        automation._run_pass();
        print_pass(timer);
    }
    return 0;
}

int due_passes(const QString &dir, int rounds) {
    auto storage = bench::open_bench_store(dir);
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger);
    QDateTime now = QDateTime::currentDateTime();
    AutomationService automation(storage, engine, [] { return 30; }, [&now] { return now; });
    for (int i = 0; i < rounds; ++i) {
        now = now.addSecs(24 * 3600);  // past any scan interval
        QElapsedTimer timer;
        const double cpu_before = process_cpu_ms();
        timer.start();
        automation._run_pass();
        print_pass(timer);
        std::printf("pass_cpu_ms=%.2f\n", process_cpu_ms() - cpu_before);
        std::fflush(stdout);
    }
    std::printf("peak_rss_kb=%lld runs_stored=%lld\n", static_cast<long long>(bench::peak_resident_kb()),
                static_cast<long long>(storage->count_workflow_runs()));
    return 0;
}

// One pass that reads what the earlier release remembered into records: its time and the
// peak resident memory of the process.
int upgrade_pass(const QString &dir) {
    auto storage = bench::open_bench_store(dir);
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger);
    QDateTime now = QDateTime::currentDateTime().addSecs(24 * 3600);
    AutomationService automation(storage, engine, [] { return 30; }, [&now] { return now; });
    QElapsedTimer timer;
    const double cpu_before = process_cpu_ms();
    timer.start();
    automation._run_pass();
    std::printf("upgrade_pass_ms=%.2f upgrade_pass_cpu_ms=%.2f upgrade_peak_rss_kb=%lld\n",
                double(timer.nsecsElapsed()) / 1e6, process_cpu_ms() - cpu_before,
                static_cast<long long>(bench::peak_resident_kb()));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc >= 2 ? QByteArray(argv[1]) : QByteArray();
    const auto arg = [&](int i) { return QString::fromLocal8Bit(argv[i]); };
    if (mode == "idle" && argc == 5) return idle_passes(arg(2), arg(3).toInt(), arg(4).toInt());
    if (mode == "history" && argc == 4) {
        bench::prepare_history(arg(2), arg(3).toLongLong(), 25, 0);
        return 0;
    }
    if (mode == "folder" && argc == 5) {
        bench::prepare_watched_folder(arg(2), arg(3).toInt(), arg(4) == QLatin1String("handled"));
        return 0;
    }
    if (mode == "upgrade" && argc == 3) return upgrade_pass(arg(2));
    if (mode == "due" && argc == 4) return due_passes(arg(2), arg(3).toInt());
    std::fprintf(stderr, "usage: automation_pass_probe idle DIR ENTRIES ROUNDS | history DIR RUNS"
                         " | folder DIR FILES unmatched|handled | due DIR ROUNDS\n");
    return 2;
}
