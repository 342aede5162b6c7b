// The watched-folder rows of bench/scale/run: due scan passes of the send-from-folder workflow
// that bench_stores prepared, over a folder of many files that either match no filter or are
// all remembered as mailed and kept in place. The folder is prepared by another process, so
// the peak memory is the passes' own.

#include "scale_probe.h"

#include "bench/support/bench_stores.h"
#include "bench/support/process_memory.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/logging_service.h"

#include <QElapsedTimer>
#include <cstdio>

namespace envelorix::bench {

int measure_scan(const QString &dir, int rounds) {
    auto storage = open_bench_store(dir);
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger);
    const qint64 workflow_id = watched_folder_workflow_id(*storage);
    const qint64 before_kb = resident_kb();
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        // As the automation thread does: the workflow with its run memory read for the pass
        // and handed to the run.
        const WorkflowExecutionResult result = engine->run_workflow(*storage->get_workflow(workflow_id));
        std::printf("pass_ms=%.1f summary=%s\n", double(timer.nsecsElapsed()) / 1e6, qPrintable(result.summary));
        std::fflush(stdout);
    }
    std::printf("peak_rss_kb=%lld before_passes_kb=%lld\n", static_cast<long long>(peak_resident_kb()),
                static_cast<long long>(before_kb));
    return 0;
}

}  // namespace envelorix::bench
