#pragma once

// What the program and envelorix-reader say to each other over the reader's standard input
// and output, and the allowances a reading gets. The program writes a request (a head, then
// the message); the reader answers in records, each a tag, a length and its data, and ends the
// answer with Done, or with Refused when the message is over a count no mail reaches. Anything
// else (the reader ending, an answer past its allowance) leaves the message unread.

#include "envelorix/mail/mime_leaf.h"
#include "envelorix/mail/mime_limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <optional>

namespace envelorix::reader_protocol {

enum class Reading : quint8 {
    Leaves = 1,  // the leaves, as LeafPayloads asks
    Check = 2,   // whether it reads within the limits, and what it holds (Counts)
};

// Which leaves' payloads come with them.
enum class LeafPayloads : quint8 {
    None = 0,
    // The first text/plain and the first text/html that are no attachment and have no name.
    Bodies = 1,
    All = 2,
    // Only the body a backup's rule reads: the first text/plain in walk order that is not
    // an attachment, else a message's single leaf; no other leaf is sent.
    PlainBody = 3,
};

struct Request {
    Reading reading = Reading::Leaves;
    LeafPayloads payloads = LeafPayloads::None;
    bool top_level_only = false;  // the leaves inside attached messages are not sent
    bool sender = false;          // the first mailbox of From comes first (Sender)
    quint64 length = 0;           // of the message that follows
};

constexpr int REQUEST_HEAD_BYTES = 16;
QByteArray encode_request(const Request &request);
// None when the head is not one this reader speaks.
std::optional<Request> decode_request(QByteArrayView head);

enum Tag : char {
    Hello = 'H',     // once, when the reader is ready: its idle sizes (Sizes)
    Sender = 'S',    // UTF-8 address, empty when From names no mailbox
    Leaf = 'L',      // a leaf (encode_leaf); its payload follows in Chunks when it says so
    Chunk = 'P',     // a piece of the payload
    ChunkEnd = 'Q',  // the payload is whole
    Counts = 'C',    // what a checked message holds (encode_counts)
    Refused = 'R',   // UTF-8 reason: over a count of MimeLimits; ends the answer
    Done = 'D',      // the reader's sizes after the message (Sizes); ends the answer
};

constexpr int RECORD_HEAD_BYTES = 5;
constexpr int CHUNK_BYTES = 64 * 1024;
QByteArray record_head(Tag tag, quint32 length);

QByteArray encode_leaf(const MimeLeaf &leaf, bool present, bool payload_follows);
// False when the data is no leaf.
bool decode_leaf(QByteArrayView data, MimeLeaf &leaf, bool &present, bool &payload_follows);

// A process's address space and resident memory, in bytes.
struct Sizes {
    qint64 address_space = 0;
    qint64 resident = 0;
};
QByteArray encode_sizes(const Sizes &sizes);
std::optional<Sizes> decode_sizes(QByteArrayView data);

QByteArray encode_counts(const MimeCounts &counts);
std::optional<MimeCounts> decode_counts(QByteArrayView data);

// --- Allowances of one reading ---------------------------------------------------------------

// Memory the reader may take beyond its idle size: max(8× the message, 64 MB).
qint64 memory_allowance(qint64 message_bytes);
// CPU seconds the reader may spend beyond what it spent before: GMime reads tens of megabytes
// a second, so this is many times what a message of that size takes.
int cpu_seconds_allowance(qint64 message_bytes);
// How long the program waits for the whole answer: the CPU allowance several times over, for
// a machine whose cores are all busy.
qint64 wall_ms_allowance(qint64 message_bytes);
// Bytes of the answer: 4× the message and 1 MB (payloads come decoded, an attached message as
// GMime writes it, names as text).
qint64 answer_bytes_allowance(qint64 message_bytes);
// Records of the answer other than payload pieces.
constexpr qint64 ANSWER_ITEMS = 200'000;
// A reader whose address space grew this far above its idle size over a message is ended
// rather than given the next one.
constexpr qint64 GROWN_ABOVE_IDLE = 32 * 1024 * 1024;
// A reader that was given nothing for this long ends by itself.
constexpr int IDLE_EXIT_SECONDS = 60;

}  // namespace envelorix::reader_protocol
