#pragma once

#include <QString>

namespace envelorix::bench {

int prepare_history(const QString &dir, qint64 runs, int oldest_days, int newest_days);
int measure_window(const QString &dir);
int measure_purge(const QString &dir);
int measure_scan(const QString &dir, int files, bool handled, int rounds);
qint64 peak_rss_kb();

}  // namespace envelorix::bench
