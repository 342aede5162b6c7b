#pragma once

// Stores prepared for the benches, each in a data folder of its own (the data folder of the
// process is set to it).

#include "envelorix/store/storage.h"

#include <QString>
#include <memory>

namespace envelorix::bench {

std::shared_ptr<Storage> open_bench_store(const QString &dir);

// RUNS runs and as many events spread over ten manual workflows and evenly over the days
// from OLDEST_DAYS to NEWEST_DAYS ago. Runs and events fail now and then, except those of
// "Workflow 9".
void prepare_history(const QString &dir, qint64 runs, int oldest_days, int newest_days);

// A send-from-folder workflow "Invoices" scanning DIR/outgoing, which holds FILES files. When
// HANDLED, every file is remembered as mailed and its result folder is the source folder
// itself (the files are kept in place); otherwise no file matches the workflow's filter.
void prepare_watched_folder(const QString &dir, int files, bool handled);

// The id of the workflow prepare_watched_folder made.
qint64 watched_folder_workflow_id(const Storage &storage);

}  // namespace envelorix::bench
