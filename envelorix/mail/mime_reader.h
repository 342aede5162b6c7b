#pragma once

// Reads a received message: raw header texts and the leaf parts in walk order. GMime
// parses the structure and undoes transfer encodings; header and parameter texts are
// taken raw, since they must be given as they stand in the message.

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace envelorix {

// The first header of that name (any letter case) in the message's header block,
// unfolded, leading blanks removed; no value when absent.
std::optional<QByteArray> raw_message_header(const QByteArray &message, const QByteArray &name);

struct MimeLeaf {
    int number = 0;            // depth-first, containers counted, the message itself is 1
    QByteArray content_type;   // "type/subtype", lower case
    QByteArray disposition;    // lower case, empty when none
    QString filename;          // RFC 2231 values and encoded words decoded, trimmed
    QString content_id;        // trimmed, without the angle brackets at its ends
    QByteArray charset;        // the charset parameter as written, empty when none
    std::optional<QByteArray> payload;  // transfer encoding undone; none when the part has no body
    // An attached message is a leaf of its own, its payload the message as it stands; the
    // leaves of its own parts follow it, marked as inside it.
    bool attached_message = false;
    bool inside_attached_message = false;
};

std::vector<MimeLeaf> read_mime_leaves(const QByteArray &message);

// Parameter of a Content-Type or Content-Disposition value, RFC 2231 values (with
// continuations and charsets) decoded, and the encoded words that many mail programs write
// into plain values; no value when absent.
std::optional<QString> mime_header_parameter(const QByteArray &header_value, const QByteArray &name);

}  // namespace envelorix
