#pragma once

// Turning the bytes of mail and of mail servers into text.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
#include <optional>

namespace envelorix {

// UTF-8 with invalid sequences dropped.
QString decode_utf8_dropping_invalid(const QByteArray &bytes);

// Decodes with the named charset, dropping bytes that do not decode; a charset nobody
// knows (or none) decodes as UTF-8 the same way. `stop`, asked between pieces of a few MB,
// ends the decoding with MailStoppedError when it says so.
QString decode_charset_dropping_invalid(const QByteArray &bytes, const QByteArray &charset,
                                        const std::function<bool()> &stop = {});

// Header text as it stands: every byte outside ASCII becomes U+FFFD.
QString ascii_with_replacement(const QByteArray &bytes);

// Header text as it stands, its 8-bit bytes read as UTF-8 (RFC 6532), or as Latin-1 when they
// are not valid UTF-8; encoded words are left as they are.
QString header_text_from_bytes(const QByteArray &bytes);

// The same with RFC 2047 encoded words decoded: for names, which are shown and saved.
QString decoded_header_text(const QByteArray &bytes);

// Removes the line breaks of folded header lines (a CRLF or LF before a blank or tab).
QByteArray unfold_header(const QByteArray &value);

// The machine's host name when it is a plain DNS name, else "localhost".
QString local_dns_host_name();

// An address list split where RFC 5322 ends one address: at each of `separators` that stands
// outside a quoted string, a comment and angle brackets, so "\"Doe, John\" <john@x.io>" is one
// address. Each piece trimmed, empty pieces dropped; a quote, comment or bracket left open runs
// to the end of the text.
QStringList split_address_list(const QString &text, QStringView separators = u",;");

// One recipient as a person writes it: a bare address, or a display name (plain without an
// "@", or in double quotes with backslash escapes) followed by the address in angle brackets.
// Comments in parentheses are left out.
struct MailboxText {
    QString name;     // empty when none
    QString address;  // as written between the brackets, trimmed
};
// No value for text in any other form.
std::optional<MailboxText> split_mailbox(const QString &text);

// What stands between the <body> tag and the last </body> tag of an HTML text, trimmed; the
// whole text, trimmed, when it has no body tags. A view into `html`: a large HTML text is not
// copied.
QStringView html_body_fragment(QStringView html);

// True when text holds a carriage return, a line feed or a NUL.
bool has_line_break_or_nul(const QString &text);

}  // namespace envelorix
