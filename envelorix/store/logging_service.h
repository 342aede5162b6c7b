#pragma once

// The event and run log: stamps events with the local time and stores run statistics as
// one-line JSON, in front of the store.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>

namespace envelorix {

class Storage;

class LoggingService {
public:
    explicit LoggingService(Storage &storage) : _storage(storage) {}

    void log_event(const QString &status, const QString &event_type, const QString &message,
                   OptionalId workflow_id = std::nullopt, OptionalId smtp_account_id = std::nullopt,
                   const QString &reference = QString(), const QString &details = QString()) const;

    // With `journal_key`, the run's journal goes in the same transaction (see RunJournalStore).
    void log_run(OptionalId workflow_id, const QString &workflow_name, const QString &category,
                 const QString &started_at, const QString &finished_at, const QString &status,
                 const QString &summary, const QString &detail, const Json &stats,
                 const QString &journal_key = QString()) const;

private:
    Storage &_storage;
};

}  // namespace envelorix
