#pragma once

// Folder names on the IMAP wire are modified UTF-7 (RFC 3501, 5.1.3): printable ASCII stands
// for itself, "&" is written "&-", and every other run of characters goes as "&", its UTF-16
// in base64 with "," for "/" and without padding, and "-".

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace envelorix {

QByteArray encode_modified_utf7(const QString &name);
// Nothing for a text that is not modified UTF-7 as a server writes it.
std::optional<QString> decode_modified_utf7(const QByteArray &text);
// How a folder name the user typed or the server listed goes on the wire: a name already in
// the server's form (as LIST gives it) as it stands, any other name encoded.
QByteArray imap_mailbox_name(const QString &name);
// Which server folder a name stands for: its wire form, with INBOX in any letter case as
// "INBOX" (the one name servers read without regard to case). Two names with one key are one
// folder: "Entwürfe" typed and "Entw&APw-rfe" listed, "inbox" and "INBOX".
QString mailbox_key(const QString &name);
// A folder name as configured, read as the server's name. Earlier folder lists kept the
// escapes of IMAP quoted strings, so a picked "Quo\"ted" was stored with its backslash: a name
// that is a quoted string's content with at least one escape, and nothing else a quoted string
// cannot hold as it stands, is read unescaped. Other names stand as they are.
QString configured_mailbox_name(const QString &name);
// The folders of a configured list in order, trimmed and read as the server's names, blank
// items dropped and each folder once however it is spelled (the first spelling kept).
QStringList distinct_mailbox_names(const QStringList &names);
// How a folder name as the server lists it is kept in a configuration, so that
// configured_mailbox_name reads it back as that very name: as it stands, unless it would read
// as the escaped spelling of another name ("Two\\slashes" would read as "Two\slashes"); then
// escaped, as earlier lists kept such names.
QString stored_mailbox_name(const QString &listed);
// A list of folders picked from the server's list, as it is kept: in order, trimmed, blank
// items dropped and each folder once however it is spelled.
QStringList stored_mailbox_names(const QStringList &listed);

}  // namespace envelorix
