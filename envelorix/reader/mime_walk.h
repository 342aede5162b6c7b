#pragma once

// The reader's walk over a received message: GMime parses the structure and undoes transfer
// encodings; header and parameter texts are taken raw, since they must be given as they stand
// in the message. What reading costs grows with the message's size, not with how deeply its
// parts are nested. Only envelorix-reader runs this, under the limits it sets on itself; the
// program gets what it found through the reader's answer (mail/message_readers.h).

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mime_leaf.h"

#include <QByteArray>
#include <functional>
#include <memory>
#include <vector>

namespace envelorix {

// Bytes GMime reads through byte_source_stream, and what may cut the reading short.
struct ByteSource {
    QByteArray bytes;
    // Asked at every read; true makes that read and every later one fail.
    std::function<bool()> stop;
    bool stopped = false;
};

// A seekable GMime stream over the source's bytes that copies none of them (GMime's memory
// stream copies the whole message first); its substreams share them. GMime has no way to
// cancel a parse: a read that fails ends it as at the end of the bytes, and the caller
// tells that from the end by ByteSource::stopped. A read ends after the last line end it
// holds, so GMime's parser reads lines whole, as the count of mime_limits.h does.
GObjectPtr<GMimeStream> byte_source_stream(std::shared_ptr<ByteSource> source);

// The payload of a leaf that visit_mime_leaves hands over, read only when asked and only
// while the visit of that leaf lasts: a part nobody reads costs nothing.
class PartPayload {
public:
    // Whether the part has a body (as MimeLeaf::payload tells it).
    bool present() const;
    // The payload as MimeLeaf::payload holds it.
    QByteArray bytes() const;
    // The same bytes handed over in pieces as they are decoded, never whole in memory; false
    // when `take` refuses a piece.
    bool write_to(const std::function<bool(const char *data, qsizetype size)> &take) const;

private:
    friend struct MimeWalk;
    PartPayload(GMimeObject *object, bool whole_message, const ByteSource *source)
        : _object(object), _whole_message(whole_message), _source(source) {}
    // Raises MailStoppedError when the reading was cut short by a stop.
    void _check_stopped() const;
    GMimeObject *_object;  // a part, or the attached message's own
    bool _whole_message;
    const ByteSource *_source;
};

using PartVisitor = std::function<void(const MimeLeaf &leaf, const PartPayload &payload)>;

// Each leaf in walk order with its payload left to the visitor: MimeLeaf::payload stays empty.
// A message over MimeLimits is not parsed: MailError names the limit. `stop`, asked as the
// bytes are read (while GMime parses, and while a payload is read), ends the reading with
// MailStoppedError when it says so.
void visit_mime_leaves(const QByteArray &message, const PartVisitor &visit, const std::function<bool()> &stop = {});
// Each leaf with its payload read.
std::vector<MimeLeaf> read_mime_leaves(const QByteArray &message, const std::function<bool()> &stop = {});

}  // namespace envelorix
