#pragma once

// What a run keeps about its items: the run memory inside the workflow's configuration (its
// `runtime` object, one map per kind of item, capped), and the delivery entries of the run's
// statistics.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage_run_journal.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace envelorix {

class LoggingService;

// The addresses one mail goes to; reply_to stays one text and is never split.
struct Recipients {
    QStringList to;
    QStringList cc;
    QStringList bcc;
    QString reply_to;
};

// Members of a run-memory map beyond this are dropped, oldest first.
inline constexpr std::size_t RUN_MEMORY_LIMIT = 5000;

// The configuration's `runtime` object, created when absent or not an object.
Json &runtime_state(Workflow &workflow);
// A map inside the run memory, created when absent or not an object.
Json &runtime_map(Workflow &workflow, const char *name);
// Drops the oldest members until at most RUN_MEMORY_LIMIT remain.
void cap_run_memory_map(Json &map);

// The journal of one run in progress: the delivery entries its runner noted, which reach the
// store with the run's writes of its run memory (see RunnerServices::_note_delivery) until the
// run is recorded. Used by the thread of its run only.
class RunJournal {
public:
    explicit RunJournal(JournalRun run) : _run(std::move(run)) {}
    void note(const Json &entry);
    // The entries not written yet, to go with a write of the run memory; none once closed.
    std::optional<JournalEntries> take();
    // After the write `taken` went with: kept in the store, or waiting again for the next write.
    void written(std::optional<JournalEntries> &taken, bool committed);
    // Nothing more goes to the store. Gives the key its rows are under, empty when none were
    // written.
    QString close();

private:
    JournalRun _run;
    std::vector<std::string> _pending;
    bool _stored = false;
    bool _closed = false;
};

// The statistics of a run cut short, from the delivery entries it noted: the counts of the
// category's run texts, the entries themselves, and the cut-short flag (see run_texts.h).
Json cut_run_stats(const QString &category, const Json &config, const std::vector<Json> &entries);

Json delivery_entry(const QString &status, const QString &reference,
                    const std::optional<Recipients> &recipients = std::nullopt, const QStringList &attachments = {},
                    const QString &detail = {});
// What the history (events, runs, statistics, run memory) keeps of a text of a message: its
// subject, sender, date or ids come from whoever wrote the message and may run to megabytes,
// which every attempt would store again. Cut to HISTORY_TEXT_CHARACTERS, the cut marked by a
// closing "…"; rules, answers and the message's fingerprint read the whole text.
inline constexpr qsizetype HISTORY_TEXT_CHARACTERS = 500;
QString history_text(const QString &text);
// How the statistics name a message: subject, sender and date, else its ids; cut as above.
QString message_delivery_reference(const FetchedMessage &message);

// Statistics of a mailbox run: the messages a search listed and the server then did not
// send, each as {"folder", "uid"}. They are unread by the run, and the next run asks for them
// again.
inline constexpr const char *NOT_DELIVERED_MESSAGES_KEY = "not_delivered_messages";
// Names those messages in one warning event, so that a run that left some behind never
// reads as complete.
void warn_not_delivered(const LoggingService &logger, const Workflow &workflow, const Json &stats);
// Names in one warning event the messages ({"folder", "uid"} each, UIDs of the old numbering)
// that an earlier run was still to fetch from a folder the server renumbered since, and that
// nothing can find again.
void warn_renumbered_not_selected(const LoggingService &logger, const Workflow &workflow, const Json &messages);
// Names in one warning event the messages of a mailbox run that a rule could not be checked
// against, each as {"folder", "uid", "reason"}; the next run checks them again.
void warn_rules_not_checked(const LoggingService &logger, const Workflow &workflow, const Json &messages);
// Names the messages the rules could not be checked against in the last run allowed: a backup
// saved them, an archive left them in their folder.
void warn_rules_never_checked(const LoggingService &logger, const Workflow &workflow, const Json &messages,
                              bool archive);

}  // namespace envelorix
