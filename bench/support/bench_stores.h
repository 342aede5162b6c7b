#pragma once

// Stores prepared for the benches, each in a data folder of its own (the data folder of the
// process is set to it).

#include "envelorix/core/json.h"
#include "envelorix/store/storage.h"

#include <QString>
#include <memory>

namespace envelorix::bench {

std::shared_ptr<Storage> open_bench_store(const QString &dir);

// A send-from-folder workflow named NAME that runs only by hand, not stored yet.
Workflow manual_send_folder_workflow(const QString &name);

// RUNS runs and as many events spread over ten manual workflows and evenly over the days
// from OLDEST_DAYS to NEWEST_DAYS ago, each run with the statistics of a send-from-folder run
// of up to three mails. Runs and events fail now and then, except those of "Workflow 9".
void prepare_history(const QString &dir, qint64 runs, int oldest_days, int newest_days);

// Statistics as the engine's runners write them, one delivery entry per mail made by the
// engine's own writer: a send-from-folder run that mailed MAILS files (named with `tag`), and
// a scheduled send to ROWS address-book rows.
Json send_folder_run_stats(int mails, const QString &tag = QString());
Json schedule_run_stats(int rows);
// A run of WORKFLOW with these statistics, stored as the engine stores one: its fixed English
// texts built from the statistics, written through the log; it finished now.
void log_engine_run(Storage &storage, const Workflow &workflow, const Json &stats);
// The runs that make a history heavy, newest of all: a send-from-folder run of 20,000 mails
// by "Workflow 3" and a scheduled send to 10,000 rows by a workflow "Newsletter" (made here).
void add_large_runs(const QString &dir);

// A send-from-folder workflow "Invoices" scanning DIR/outgoing, which holds FILES files. When
// HANDLED, every file is remembered as mailed and its result folder is the source folder
// itself (the files are kept in place); otherwise no file matches the workflow's filter.
void prepare_watched_folder(const QString &dir, int files, bool handled);

// The id of the workflow prepare_watched_folder made.
qint64 watched_folder_workflow_id(const Storage &storage);

}  // namespace envelorix::bench
