#pragma once

// Folder names on the IMAP wire are modified UTF-7 (RFC 3501, 5.1.3): printable ASCII stands
// for itself, "&" is written "&-", and every other run of characters goes as "&", its UTF-16
// in base64 with "," for "/" and without padding, and "-".

#include <QByteArray>
#include <QString>
#include <optional>

namespace envelorix {

QByteArray encode_modified_utf7(const QString &name);
// Nothing for a text that is not modified UTF-7 as a server writes it.
std::optional<QString> decode_modified_utf7(const QByteArray &text);
// How a folder name the user typed or the server listed goes on the wire: a name already in
// the server's form (as LIST gives it) as it stands, any other name encoded.
QByteArray imap_mailbox_name(const QString &name);

}  // namespace envelorix
