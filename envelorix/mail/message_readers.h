#pragma once

// The program's door to envelorix-reader: every message from outside is read there, in a
// process of its own that the system bounds, and comes back as data. One reader reads message
// after message (a start costs milliseconds); it is started again after it ended on a message
// and after a message that grew it well above its idle size. The thread that waits for an
// answer holds the deadline and the stop: at either it kills the reader and reaps it. What
// comes back is outside data too, bounded in bytes and in records.
//
// A message whose reader ended (a limit, a crash, the deadline) or whose answer went past its
// bounds is unreadable: MailError with a reason that says so. One over a count no mail reaches
// is refused with the count's reason (mime_limits.h). A stop ends the reading with
// MailStoppedError; a reader that cannot be started at all is the installation's failure, not
// the message's: AppError of kind Io.

#include "envelorix/mail/mime_limits.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/mail/reader_protocol.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace envelorix {

struct LeafReading {
    reader_protocol::LeafPayloads payloads = reader_protocol::LeafPayloads::None;
    bool top_level_only = false;  // the leaves inside attached messages are passed over
    bool sender = false;          // MessageReading::sender is read too
};

struct MessageReading {
    // The address of the first mailbox of From as RFC 5322 reads it; empty when none.
    QString sender;
};

// Seams for tests; the program uses the defaults.
struct ReaderWatch {
    // When above 0: the reader is killed once its resident memory grew this far above its idle
    // size, watched from here. Where the system does not hold it to its address-space limit
    // (macOS), this watch bounds it anyway, with the message's own allowance.
    qint64 resident_allowance = 0;
    // When above 0: how long an answer is waited for, in place of the message's allowance.
    qint64 wall_ms = 0;
};

class MessageReaders {
public:
    // program: the envelorix-reader executable. Nothing is started until a message is read.
    explicit MessageReaders(QString program, ReaderWatch watch = {});
    ~MessageReaders();  // ends the readers that wait for work
    MessageReaders(const MessageReaders &) = delete;
    MessageReaders &operator=(const MessageReaders &) = delete;

    const QString &program() const { return _program; }

    // Each leaf in walk order as `what` asks, its payload with it where asked (MimePayload).
    MessageReading visit_leaves(const QByteArray &message, const LeafReading &what, const MimeLeafVisitor &visit,
                                const std::function<bool()> &stop = {}) const;
    // What the message holds, when a reader reads it whole within the limits and within every
    // count of MimeLimits; none when it does not.
    std::optional<MimeCounts> readable(const QByteArray &message, const std::function<bool()> &stop = {}) const;

    // Readers started so far, and the process ids of those waiting for work (for tests).
    int started() const;
    std::vector<qint64> waiting_pids() const;

    // The reason of an unreadable message (English; the history shows it translated).
    static QString unreadable_reason();

private:
    struct Pool;
    QString _program;
    ReaderWatch _watch;
    std::shared_ptr<Pool> _pool;
};

}  // namespace envelorix
