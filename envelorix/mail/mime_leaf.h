#pragma once

// One leaf part of a received message as the reader hands it over: what it is, its names, and
// whether it has a body. The reader (envelorix-reader) builds these; the program reads them.

#include <QByteArray>
#include <QString>
#include <optional>

namespace envelorix {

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

}  // namespace envelorix
