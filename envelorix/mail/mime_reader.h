#pragma once

// Reads a received message: raw header texts and the leaf parts in walk order. GMime
// parses the structure and undoes transfer encodings; header and parameter texts are
// taken raw, since they must be given as they stand in the message. What reading costs
// grows with the message's size, not with how deeply its parts are nested.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QFile;
struct _GMimeObject;

namespace envelorix {

struct ByteSource;

// The first header of that name (any letter case) in the message's header block,
// unfolded, leading blanks removed; no value when absent.
std::optional<QByteArray> raw_message_header(const QByteArray &message, const QByteArray &name);

// Attached messages nested deeper than this are not walked into: the one at this depth plus
// one is a leaf of its own, kept whole inside the attached message that holds it.
constexpr int MAX_ATTACHED_MESSAGE_DEPTH = 32;

struct MimeLeaf {
    int number = 0;            // depth-first, containers counted, the message itself is 1
    QByteArray content_type;   // "type/subtype", lower case
    QByteArray disposition;    // lower case, empty when none
    QString filename;          // RFC 2231 values and encoded words decoded, trimmed
    QString content_id;        // trimmed, without the angle brackets at its ends
    QByteArray charset;        // the charset parameter as written, empty when none
    std::optional<QByteArray> payload;  // transfer encoding undone; none when the part has no body
    // An attached message is a leaf of its own, its payload the message as it stands; the
    // leaves of its own parts follow it, marked as inside it (up to MAX_ATTACHED_MESSAGE_DEPTH).
    // An attached message inside another has no payload of its own: it stands whole in the
    // payload of the outermost one, and a copy per level would cost the message's size again
    // at every level.
    bool attached_message = false;
    bool inside_attached_message = false;
};

// The payload of a leaf that visit_mime_leaves hands over, read only when asked and only
// while the visit of that leaf lasts: a part nobody reads costs nothing.
class MimePayload {
public:
    // Whether the part has a body (as MimeLeaf::payload tells it).
    bool present() const;
    // The payload as MimeLeaf::payload holds it.
    QByteArray bytes() const;
    // Writes the same bytes into the open file without holding them in memory; false when the
    // file refuses a write.
    bool write_to(QFile &file) const;
    // Whether the reading is to stop (the visit's `stop` says so): work on the payload that
    // takes long asks it as it goes.
    bool stopping() const;

private:
    friend struct MimeWalk;
    MimePayload(_GMimeObject *object, bool whole_message, const ByteSource *source)
        : _object(object), _whole_message(whole_message), _source(source) {}
    // Raises MailStoppedError when the reading was cut short by a stop.
    void _check_stopped() const;
    _GMimeObject *_object;  // a part, or the attached message's own
    bool _whole_message;
    const ByteSource *_source;
};

using MimeLeafVisitor = std::function<void(const MimeLeaf &leaf, const MimePayload &payload)>;

// Each leaf in walk order with its payload left to the visitor: MimeLeaf::payload stays empty.
// A message over MimeLimits is not parsed: MailError names the limit. `stop`, asked as the
// bytes are read (while GMime parses, and while a payload is read), ends the reading with
// MailStoppedError when it says so.
void visit_mime_leaves(const QByteArray &message, const MimeLeafVisitor &visit,
                       const std::function<bool()> &stop = {});
// Each leaf with its payload read.
std::vector<MimeLeaf> read_mime_leaves(const QByteArray &message, const std::function<bool()> &stop = {});

// Parameter of a Content-Type or Content-Disposition value, RFC 2231 values (with
// continuations and charsets) decoded, and the encoded words that many mail programs write
// into plain values; no value when absent.
std::optional<QString> mime_header_parameter(const QByteArray &header_value, const QByteArray &name);

}  // namespace envelorix
