#pragma once

// The note a runner writes before it hands an item's mail to the server, and the record it
// writes after: a crash or a full disk between the two never mails the item again. An item
// whose note stands without its record may have gone out; it is reported, not resent.
//
// Every runner keeps one rule: an item is possibly sent once the end marker of its message
// (the final ".") may have left, and not before. Its note is written and synced when all of
// the message's content went over and right before the marker, so an item cut off before
// that (no greeting yet, the envelope or DATA unanswered, the content still streaming) has
// no note and goes out once after the restart. A server found to have dropped the connection
// before the marker fails the send: the note is taken back and the item goes out again. Once
// the marker was handed over, a stop, time-out or drop leaves the note standing and the item
// is possibly sent, never taken back.

#include "envelorix/core/models.h"

#include <QString>
#include <functional>

namespace envelorix {

class LoggingService;
class SmtpSession;
class Storage;

class SendRecord {
public:
    enum class Stage { BeforeSend, AfterSend };

    SendRecord(const Storage &storage, const LoggingService &logger) : _storage(storage), _logger(logger) {}

    // `store` writes the note (BeforeSend) or the record (AfterSend); when the store refuses it,
    // the error says what that means for the mail and names the store.
    void write(Stage stage, const std::function<void()> &store) const;
    // `note` changes and writes the run memory to say the item is about to be mailed, `send`
    // mails it on `session`, `unnote` takes the note back (in memory and in the store) when it
    // failed. The note is written by the session right before the message's end marker (see
    // send_noted_before_end). A mail the server never confirmed leaves the note standing, as
    // a crash would.
    void send_noted(SmtpSession &session, const std::function<void()> &note, const std::function<void()> &send,
                    const std::function<void()> &unnote) const;
    // The same with the note written as late as it can be: `send` is handed the note's writer
    // and has the mail's session run it once the message's content went over, right before
    // its end marker, so the note stands only while the server may be taking the mail. A failure
    // before the writer ran leaves no note.
    void send_noted_before_end(const std::function<void()> &note,
                                const std::function<void(const std::function<void()> &write_note)> &send,
                                const std::function<void()> &unnote) const;
    // Logs that the item may already have been mailed; `hint` says what to do about it.
    void warn_possibly_sent(const Workflow &workflow, const QString &event_type, const QString &item,
                            const QString &hint = QString()) const;

private:
    const Storage &_storage;
    const LoggingService &_logger;
};

}  // namespace envelorix
