#pragma once

// What the program reads of a received message itself: raw header texts and parameters, taken
// line by line as they stand. Its parts are read by envelorix-reader, in a process the system
// bounds (message_readers.h); they reach the program as MimeLeaf records with their payloads.

#include "envelorix/mail/mime_leaf.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

class QFile;

namespace envelorix {

class MessageReaders;
class ReaderAnswer;

// The first header of that name (any letter case) in the message's header block,
// unfolded, leading blanks removed; no value when absent.
std::optional<QByteArray> raw_message_header(const QByteArray &message, const QByteArray &name);

// The payload of a leaf as the reader hands it over, read only while the visit of that leaf
// lasts and only when asked (the reading asked for it, see LeafPayloads).
class MimePayload {
public:
    // Whether the part has a body (as MimeLeaf::payload tells it).
    bool present() const;
    // The payload as MimeLeaf::payload holds it; empty when the reading did not ask for it.
    QByteArray bytes() const;
    // Writes the same bytes into the open file as they come, never whole in memory; false when
    // the file refuses a write.
    bool write_to(QFile &file) const;
    // Whether the reading is to stop: work on the payload that takes long asks it as it goes.
    bool stopping() const;

private:
    friend class MessageReaders;
    friend class ReaderAnswer;
    MimePayload(ReaderAnswer *answer, bool present) : _answer(answer), _present(present) {}
    ReaderAnswer *_answer;
    bool _present;
};

using MimeLeafVisitor = std::function<void(const MimeLeaf &leaf, const MimePayload &payload)>;

// Parameter of a Content-Type or Content-Disposition value, RFC 2231 values (with
// continuations and charsets) decoded, and the encoded words that many mail programs write
// into plain values; no value when absent.
std::optional<QString> mime_header_parameter(const QByteArray &header_value, const QByteArray &name);

}  // namespace envelorix
