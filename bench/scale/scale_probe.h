#pragma once

#include <QString>

namespace envelorix::bench {

int prepare_history(const QString &dir, qint64 runs, int oldest_days, int newest_days);
int measure_window(const QString &dir);
int measure_purge(const QString &dir);

}  // namespace envelorix::bench
