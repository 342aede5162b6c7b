#pragma once

// Writes an outgoing message with GMime from a small tree of parts. The caller decides the
// tree; this file only knows how each kind of part is written.

#include "envelorix/mail/mime_limits.h"
#include "envelorix/mail/outgoing_message.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

struct MimeNode {
    enum class Kind { Text, InlineImage, Attachment, Multipart };
    Kind kind = Kind::Text;
    QString subtype;       // text: "plain"/"html"; image: the file suffix; multipart: "mixed", ...
    QString text;          // Text: written as UTF-8
    QByteArray data;       // InlineImage, Attachment: written in base64
    // Attachment: read from this file while the message is sent, in place of data.
    std::shared_ptr<const OpenedFile> file;
    QString content_id;    // InlineImage, without angle brackets
    QString filename;      // Attachment
    QString content_type;  // Attachment: "type/subtype"; application/octet-stream when empty or malformed
    // Attachment of a message (message/rfc822): what a reader found it holds, when it read it
    // within the limits; none sends it encoded, a body to every reader. The builder never
    // parses it: it goes into the mail as it stands.
    std::optional<MimeCounts> message_counts;
    std::vector<MimeNode> children;

    static MimeNode text_part(const QString &subtype, const QString &text);
    static MimeNode inline_image(const QString &subtype, const QByteArray &data, const QString &content_id);
    static MimeNode attachment(const QByteArray &data, const QString &filename,
                               const QString &content_type = QString());
    // Written in base64 as data would be, its bytes read only when the message is sent.
    static MimeNode streamed_attachment(std::shared_ptr<const OpenedFile> file, const QString &filename,
                                        const QString &content_type = QString());
    static MimeNode multipart(const QString &subtype, std::vector<MimeNode> children);
};

struct MimeMailbox {
    QString name;  // written as an RFC 2047 encoded word when not ASCII
    QString address;
};

struct MimeHeaders {
    QString from_name;
    QString from_address;
    std::vector<MimeMailbox> to;
    std::vector<MimeMailbox> cc;
    QString reply_to;
    QString subject;
    std::vector<std::pair<QString, QString>> extra;  // written after Subject, in order
};

// The whole message with CRLF line ends, streamed attachments left to be read while it is
// sent. Non-ASCII header text becomes RFC 2047 encoded words in UTF-8. The caller has refused
// CR, LF and NUL in every header value.
OutgoingMessage render_mime_message(const MimeHeaders &headers, const MimeNode &body);

// A fresh unique id in the form of a message id: unique local part, "@", host name.
QString generate_content_id();

}  // namespace envelorix
