#pragma once

// The mail rows of bench/scale/run: runs of the program's engine against the test suite's own
// loopback servers (the SMTP test server, Dovecot), in a fresh data folder each.

#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace envelorix::bench {

// A store, its log and an engine in a data folder, with one SMTP account on the test server
// and one template. Every connection the engine opens is counted and its commands kept.
struct MailBench {
    explicit MailBench(const QString &dir, const SMTPAccount &smtp);
    std::shared_ptr<Storage> storage;
    std::shared_ptr<LoggingService> logger;
    std::shared_ptr<WorkflowService> engine;
    qint64 smtp_account_id = 0;
    qint64 template_id = 0;
    std::shared_ptr<QByteArray> written = std::make_shared<QByteArray>();  // by the client

    // A book of `rows` rows: customer_id C00001.., email, name and company.
    qint64 add_book(int rows);

    // One run of the stored workflow, which must count `expected` under the statistics key.
    struct Timed {
        double seconds = 0;
        double cpu_seconds = 0;
        qint64 bytes_written = 0;
        bool ok = true;
    };
    Timed run(const Workflow &workflow, const char *count_key, qint64 expected);
};

// Processor time of the whole process (every thread), in seconds.
double cpu_seconds();
// Bytes this process has written to storage so far (what reached the block layer).
qint64 bytes_written();

int measure_schedule(const QString &dir, int rows);
int measure_books(const QString &dir, int rows, int files);
int measure_respond(const QString &dir, int messages, int folders);

}  // namespace envelorix::bench
