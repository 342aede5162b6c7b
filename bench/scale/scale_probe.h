/*
 * Entry points of the measuring scale_probe modes; each returns the process exit status.
 */
#pragma once

#include <QString>

namespace envelorix::bench {

int measure_window(const QString &dir);
int measure_purge(const QString &dir);
int measure_scan(const QString &dir, int rounds);

}  // namespace envelorix::bench
