// Probe for bench/scale/run: one figure of the scale table per call.
//   scale_probe history DIR RUNS OLDEST NEWEST  RUNS runs and as many events, OLDEST to NEWEST days ago
//   scale_probe large_runs DIR                a run of 20,000 mails and a scheduled send to 10,000 rows, newest
//   scale_probe window DIR                    the window over that store: longest event-loop stall per action
//   scale_probe purge DIR                     the retention purge beside saves of another connection
//   scale_probe folder DIR FILES unmatched|handled   a watched folder of FILES files and its workflow
//   scale_probe scan DIR ROUNDS               due scan passes of that workflow

#include "scale_probe.h"

#include "bench/support/bench_stores.h"
#include "envelorix/shell/app.h"

#include <QApplication>
#include <cstdio>

using namespace envelorix;

int main(int argc, char *argv[]) {
    const QByteArray mode = argc >= 2 ? QByteArray(argv[1]) : QByteArray();
    const auto arg = [&](int i) { return QString::fromLocal8Bit(argv[i]); };
    if (mode == "history" && argc == 6) {
        QCoreApplication app(argc, argv);
        bench::prepare_history(arg(2), arg(3).toLongLong(), arg(4).toInt(), arg(5).toInt());
        return 0;
    }
    if (mode == "large_runs" && argc == 3) {
        QCoreApplication app(argc, argv);
        bench::add_large_runs(arg(2));
        return 0;
    }
    if (mode == "window" && argc == 3) {
        set_default_qt_logging_rules();
        QApplication app(argc, argv);
        return bench::measure_window(arg(2));
    }
    if (mode == "purge" && argc == 3) {
        QCoreApplication app(argc, argv);
        return bench::measure_purge(arg(2));
    }
    if (mode == "folder" && argc == 5) {
        QCoreApplication app(argc, argv);
        bench::prepare_watched_folder(arg(2), arg(3).toInt(), arg(4) == QLatin1String("handled"));
        return 0;
    }
    if (mode == "scan" && argc == 4) {
        QCoreApplication app(argc, argv);
        return bench::measure_scan(arg(2), arg(3).toInt());
    }
    std::fprintf(stderr, "usage: scale_probe history DIR RUNS OLDEST NEWEST | large_runs DIR | window DIR | purge DIR"
                         " | folder DIR FILES unmatched|handled | scan DIR ROUNDS\n");
    return 2;
}
