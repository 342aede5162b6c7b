// Probe for bench/scale/run: one figure of the scale table per call.
//   scale_probe history DIR RUNS OLDEST NEWEST  RUNS runs and as many events, OLDEST to NEWEST days ago
//   scale_probe window DIR                    the window over that store: longest event-loop stall per action
//   scale_probe purge DIR                     the retention purge beside saves of another connection
//   scale_probe scan DIR FILES unmatched|handled ROUNDS   due scan passes over FILES files

#include "scale_probe.h"

#include "envelorix/shell/app.h"

#include <QApplication>
#include <cstdio>

using namespace envelorix;

int main(int argc, char *argv[]) {
    const QByteArray mode = argc >= 2 ? QByteArray(argv[1]) : QByteArray();
    const auto arg = [&](int i) { return QString::fromLocal8Bit(argv[i]); };
    if (mode == "history" && argc == 6) {
        QCoreApplication app(argc, argv);
        return bench::prepare_history(arg(2), arg(3).toLongLong(), arg(4).toInt(), arg(5).toInt());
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
    if (mode == "scan" && argc == 6) {
        QCoreApplication app(argc, argv);
        return bench::measure_scan(arg(2), arg(3).toInt(), arg(4) == QLatin1String("handled"), arg(5).toInt());
    }
    std::fprintf(stderr, "usage: scale_probe history DIR RUNS OLDEST NEWEST | window DIR | purge DIR | scan DIR FILES unmatched|handled ROUNDS\n");
    return 2;
}
