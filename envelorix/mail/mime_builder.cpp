#include "envelorix/mail/mime_builder.h"

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_limits.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringEncoder>

#include <algorithm>
#include <optional>


namespace envelorix {

MimeNode MimeNode::text_part(const QString &subtype, const QString &text) {
    MimeNode node;
    node.kind = Kind::Text;
    node.subtype = subtype;
    node.text = text;
    return node;
}

MimeNode MimeNode::inline_image(const QString &subtype, const QByteArray &data, const QString &content_id) {
    MimeNode node;
    node.kind = Kind::InlineImage;
    node.subtype = subtype;
    node.data = data;
    node.content_id = content_id;
    return node;
}

MimeNode MimeNode::attachment(const QByteArray &data, const QString &filename, const QString &content_type) {
    MimeNode node;
    node.kind = Kind::Attachment;
    node.data = data;
    node.filename = filename;
    node.content_type = content_type;
    return node;
}

MimeNode MimeNode::streamed_attachment(std::shared_ptr<const OpenedFile> file, const QString &filename,
                                       const QString &content_type) {
    MimeNode node = attachment(QByteArray(), filename, content_type);
    node.file = std::move(file);
    return node;
}

MimeNode MimeNode::multipart(const QString &subtype, std::vector<MimeNode> children) {
    MimeNode node;
    node.kind = Kind::Multipart;
    node.subtype = subtype;
    node.children = std::move(children);
    return node;
}

namespace {

// The text's UTF-8 handed over in pieces of a few megabytes, converted as they are needed.
template <typename Take>
void utf8_pieces(const QString &text, Take take) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    constexpr qsizetype PIECE = 1024 * 1024;
    for (qsizetype at = 0; at < text.size(); at += PIECE)
        take(encoder.encode(QStringView(text).sliced(at, std::min(PIECE, text.size() - at))));
}

// Bytes through a chain of GMime filters as a filtering stream passes them: each filter's
// output is the next one's input, and completing the chain flushes it in the same order.
class FilterChain {
public:
    void add(GMimeFilter *filter) { _filters.emplace_back(filter); }
    template <typename Take>
    void filter(QByteArray bytes, Take take) { pass(bytes, false, take); }
    template <typename Take>
    void complete(Take take) {
        QByteArray none;
        pass(none, true, take);
    }

private:
    template <typename Take>
    void pass(QByteArray &bytes, bool complete, Take take) {
        char *data = bytes.data();
        size_t length = size_t(bytes.size()), prespace = 0;
        for (const GObjectPtr<GMimeFilter> &filter : _filters) {
            if (complete) g_mime_filter_complete(filter.get(), data, length, prespace, &data, &length, &prespace);
            else g_mime_filter_filter(filter.get(), data, length, prespace, &data, &length, &prespace);
        }
        if (length > 0) take(QByteArrayView(data, qsizetype(length)));
    }

    std::vector<GObjectPtr<GMimeFilter>> _filters;
};

// The encoding GMime gives a text part that must travel as 7-bit text (quoted-printable or
// base64 where plain lines will not do), worked out from the UTF-8 piece by piece.
GMimeContentEncoding best_text_encoding(const QString &text) {
    GMimeFilter *best = g_mime_filter_best_new(GMIME_FILTER_BEST_ENCODING);
    FilterChain chain;
    chain.add(best);
    const auto ignore = [](QByteArrayView) {};
    utf8_pieces(text, [&](QByteArray bytes) { chain.filter(std::move(bytes), ignore); });
    chain.complete(ignore);
    return g_mime_filter_best_encoding(GMIME_FILTER_BEST(best), GMIME_ENCODING_CONSTRAINT_7BIT);
}

// The text's content as GMime writes a part holding its UTF-8 in that encoding, with CRLF
// line ends, handed over piece by piece as it is encoded: the text is never held encoded
// whole, nor as UTF-8.
void encode_text(const QString &text, GMimeContentEncoding encoding, const std::function<void(QByteArrayView)> &take) {
    FilterChain chain;
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
        chain.add(g_mime_filter_basic_new(encoding, TRUE));
    GMimeFormatOptions *options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    chain.add(g_mime_format_options_create_newline_filter(options, FALSE));
    g_mime_format_options_free(options);
    utf8_pieces(text, [&](QByteArray bytes) { chain.filter(std::move(bytes), take); });
    chain.complete(take);
}

void set_content(GMimePart *part, const QByteArray &data) {
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.constData(), data.size()));
    GObjectPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

// A parameter in RFC 2231 form (UTF-8, every byte outside the attribute characters
// percent-encoded, long values split into numbered sections on folded lines): a quote, a
// line break or any other byte of a file name can never end the parameter or start a
// header line, and non-ASCII stays UTF-8.
QByteArray rfc2231_parameter(const char *name, const QString &value) {
    static const QByteArray plain = "!#$&+-.^_`{|}~";
    QByteArray encoded;
    for (const char c : value.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            plain.contains(c)) {
            encoded += c;
        } else {
            encoded += '%' + QByteArray::number(byte, 16).toUpper().rightJustified(2, '0');
        }
    }
    constexpr qsizetype section = 60;
    if (encoded.size() <= section) return QByteArray(name) + "*=UTF-8''" + encoded;
    QByteArray out;
    qsizetype start = 0;
    for (int index = 0; start < encoded.size(); ++index) {
        qsizetype length = std::min(section, encoded.size() - start);
        // Never split a %XX triple.
        if (start + length < encoded.size()) {
            if (encoded.at(start + length - 1) == '%') length -= 1;
            else if (encoded.at(start + length - 2) == '%') length -= 2;
        }
        if (index > 0) out += ";\r\n ";
        out += QByteArray(name) + '*' + QByteArray::number(index) + "*=" + (index == 0 ? "UTF-8''" : "") +
               encoded.mid(start, length);
        start += length;
    }
    return out;
}

// A media subtype of token characters only; anything else is not written into a header.
bool is_subtype_token(const QString &subtype) {
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}$"));
    return token.match(subtype).hasMatch();
}

// The attachment's media type when it is two tokens, else application/octet-stream.
QByteArray attachment_content_type(const QString &content_type) {
    const qsizetype slash = content_type.indexOf(QLatin1Char('/'));
    if (slash > 0 && is_subtype_token(content_type.left(slash)) && is_subtype_token(content_type.mid(slash + 1)))
        return content_type.toLatin1();
    return QByteArrayLiteral("application/octet-stream");
}

// The message with CRLF line ends when it can travel as 7-bit text: ASCII without NUL or a
// lone CR, no line over 998 octets; none otherwise.
std::optional<QByteArray> as_7bit_message(const QByteArray &data) {
    QByteArray out;
    out.reserve(data.size() + data.size() / 40 + 2);
    qsizetype line = 0;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == 0 || byte >= 0x80) return std::nullopt;
        if (byte == '\r') {
            if (i + 1 >= data.size() || data[i + 1] != '\n') return std::nullopt;
            continue;
        }
        if (byte == '\n') {
            out += "\r\n";
            line = 0;
            continue;
        }
        if (++line > 998) return std::nullopt;
        out += char(byte);
    }
    if (!out.endsWith("\r\n")) out += "\r\n";
    return out;
}

// The files of streamed attachments, each standing in the written message as one line of its
// own: a token of base64 characters no other part can hold, and the file's number. The texts
// of text parts stand in it as a token too, their content written in that encoding only while
// the message is sent; so do the bodies of the other attachments, written as they stand.
struct StreamedFiles {
    struct Text {
        QString text;
        GMimeContentEncoding encoding;
        qint64 encoded_size;  // its content as written, in octets
        bool ends_line;       // the content's last octet is a line feed
    };
    QByteArray token;
    std::vector<std::shared_ptr<const OpenedFile>> files;
    std::vector<Text> texts;
    // Attachment bodies as written (CRLF line ends, a line end last).
    std::vector<QByteArray> bodies;
    // What the attached messages written as they stand hold, added up; the most nesting of one.
    MimeCounts attached;

    StreamedFiles() {
        QRandomGenerator *random = QRandomGenerator::system();
        for (int i = 0; i < 4; ++i) token += QByteArray::number(random->generate(), 16).rightJustified(8, '0');
        token = "Streamed" + token + "Part";
    }
    QByteArray line(size_t index) const { return token + QByteArray::number(qulonglong(index)) + "\r\n"; }
    // Never the start of a file's line: those go on with a digit.
    QByteArray text_token(size_t index) const { return token + "Text" + QByteArray::number(qulonglong(index)) + "."; }
    QByteArray body_line(size_t index) const { return token + "Body" + QByteArray::number(qulonglong(index)) + "\r\n"; }
    // The token ended by a line feed when the content is, so that GMime writes what follows it
    // as it would after the content.
    QByteArray text_stand_in(size_t index) const { return text_token(index) + (texts[index].ends_line ? "\n" : ""); }
    void clear() {
        files.clear();
        texts.clear();
        bodies.clear();
        attached = {};
    }
};

// What two parts of a mail hold together; nesting is the most of either (an upper bound where
// one stands inside the other is added by the caller).
MimeCounts added(const MimeCounts &a, const MimeCounts &b) {
    return {a.parts + b.parts,         std::max(a.nesting, b.nesting), a.attached_messages + b.attached_messages,
            a.header_fields + b.header_fields, a.encoded_words + b.encoded_words, a.parameters + b.parameters};
}

bool within(const MimeCounts &counts, const MimeLimits &limits = {}) {
    return counts.parts <= limits.parts && counts.nesting <= limits.nesting &&
           counts.attached_messages <= limits.attached_messages && counts.header_fields <= limits.header_fields &&
           counts.encoded_words <= limits.encoded_words && counts.parameters <= limits.parameters;
}

// The part's content: a stand-in line the written message replaces (or nothing), in the
// encoding the part declares, which GMime then writes as it stands.
void set_stand_in_content(GMimePart *part, const QByteArray &stand_in, GMimeContentEncoding encoding) {
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(stand_in.constData(), stand_in.size()));
    GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
    g_mime_part_set_content(part, wrapper.get());
}

// A header whose text after the colon is written here, byte for byte.
void append_raw_header(GMimeObject *object, const char *name, const char *value, const QByteArray &raw) {
    g_mime_object_append_header(object, name, value, nullptr);
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    g_mime_header_set_raw_value(g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1),
                                raw.constData());
}

// An attachment part whose headers are written here, byte for byte, and whose content is
// never handed to a parser: outside bytes (an attached message as it came) go into the mail
// as they stand.
GMimeObject *attachment_part(const MimeNode &node, StreamedFiles &streamed, bool encode_messages) {
    QByteArray type = attachment_content_type(node.content_type);
    QByteArray body;
    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_BASE64;
    const auto content_type = [&] {
        return ' ' + type + ";\n " + rfc2231_parameter("name", node.filename).replace("\r\n", "\n") + '\n';
    };
    const QByteArray disposition =
        " attachment;\n " + rfc2231_parameter("filename", node.filename).replace("\r\n", "\n") + '\n';
    // A message attached whole may not be base64 encoded (RFC 2046): one of 7-bit lines that a
    // reader read within the limits goes as it stands; any other (8-bit text, UTF-8 headers, a
    // structure no reader takes) goes as message/global, which may be (RFC 6532), so every
    // server takes it, the receiver still sees a message, and it is a body to every reader.
    if (type.compare("message/rfc822", Qt::CaseInsensitive) == 0) {
        // The part as it stands: the message, and this part's own three fields around it.
        const MimeCounts part{0, 0, 1, 3, 0, int(content_type().count(';') + disposition.count(';'))};
        std::optional<QByteArray> plain;
        if (!encode_messages && node.message_counts && within(added(*node.message_counts, part)))
            plain = as_7bit_message(node.data);
        if (plain) {
            body = std::move(*plain);
            encoding = GMIME_CONTENT_ENCODING_7BIT;
            streamed.attached = added(streamed.attached, *node.message_counts);
        } else {
            type = "message/global";
        }
    }
    auto *part = static_cast<GMimePart *>(g_object_new(GMIME_TYPE_PART, nullptr));
    GMimeObject *object = GMIME_OBJECT(part);
    append_raw_header(object, "Content-Type", type.constData(), content_type());
    append_raw_header(object, "Content-Disposition", "attachment", disposition);
    const QByteArray encoding_name = encoding == GMIME_CONTENT_ENCODING_7BIT ? "7bit" : "base64";
    append_raw_header(object, "Content-Transfer-Encoding", encoding_name.constData(), ' ' + encoding_name + '\n');
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
        if (node.file && node.file->size() > 0) {  // an empty file has no line to stand in for
            set_stand_in_content(part, streamed.line(streamed.files.size()), encoding);
            streamed.files.push_back(node.file);
            return object;
        }
        const QByteArray base64 = node.data.toBase64();
        body.reserve(base64.size() + base64.size() / 38 + 4);
        for (qsizetype start = 0; start < base64.size(); start += 76) body += base64.mid(start, 76) + "\r\n";
    }
    if (body.isEmpty()) {
        set_stand_in_content(part, QByteArray(), encoding);
        return object;
    }
    set_stand_in_content(part, streamed.body_line(streamed.bodies.size()), encoding);
    streamed.bodies.push_back(std::move(body));
    return object;
}

GMimeObject *build_node(const MimeNode &node, StreamedFiles &streamed, bool encode_messages) {
    switch (node.kind) {
    case MimeNode::Kind::Text: {
        GMimePart *part = g_mime_part_new_with_type("text", node.subtype.toUtf8().constData());
        // 7-bit safe (quoted-printable or base64), so any server takes it. GMime writes the
        // stand-in as it stands, being in that encoding already.
        const GMimeContentEncoding encoding = best_text_encoding(node.text);
        qint64 size = 0;
        char last = 0;
        encode_text(node.text, encoding, [&](QByteArrayView bytes) {
            size += bytes.size();
            last = bytes.back();
        });
        // An empty content stays as it is: GMime ends a message's last line after a stand-in.
        if (size > 0) streamed.texts.push_back({node.text, encoding, size, last == '\n'});
        const QByteArray stand_in = size > 0 ? streamed.text_stand_in(streamed.texts.size() - 1) : QByteArray();
        GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(stand_in.constData(), stand_in.size()));
        GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
        g_mime_part_set_content(part, wrapper.get());
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
        g_mime_part_set_content_encoding(part, encoding);
        return GMIME_OBJECT(part);
    }
    case MimeNode::Kind::InlineImage: {
        GMimePart *part = is_subtype_token(node.subtype)
                              ? g_mime_part_new_with_type("image", node.subtype.toUtf8().constData())
                              : g_mime_part_new_with_type("application", "octet-stream");
        set_content(part, node.data);
        g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
        g_mime_object_set_content_id(GMIME_OBJECT(part), node.content_id.toUtf8().constData());
        g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_INLINE);
        return GMIME_OBJECT(part);
    }
    case MimeNode::Kind::Attachment:
        return attachment_part(node, streamed, encode_messages);
    case MimeNode::Kind::Multipart: {
        GMimeMultipart *multipart = g_mime_multipart_new_with_subtype(node.subtype.toUtf8().constData());
        for (const MimeNode &child : node.children) {
            GObjectPtr<GMimeObject> built(build_node(child, streamed, encode_messages));
            g_mime_multipart_add(multipart, built.get());
        }
        return GMIME_OBJECT(multipart);
    }
    }
    return nullptr;
}

void add_mailbox(GMimeMessage *message, GMimeAddressType type, const QString &name, const QString &address) {
    const QByteArray name_bytes = name.toUtf8();
    InternetAddress *mailbox = internet_address_mailbox_new(name.isEmpty() ? nullptr : name_bytes.constData(),
                                                            address.toUtf8().constData());
    internet_address_set_charset(mailbox, "UTF-8");
    internet_address_list_add(g_mime_message_get_addresses(message, type), mailbox);
    g_object_unref(mailbox);
}

// Encoded text handed over at a time while a message is sent.
constexpr qsizetype PRODUCED_PIECE_BYTES = 1024 * 1024;

// RFC 5322 caps a line at 998 octets; a strict server refuses a mail with a longer one.
constexpr qsizetype MAX_LINE_OCTETS = 998;
// Where headers fold when they can.
constexpr qsizetype FOLD_AT_OCTETS = 78;

bool holds_message_ids(const QString &name) {
    return name.compare(QLatin1String("References"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("In-Reply-To"), Qt::CaseInsensitive) == 0;
}

// The value of a header that lists message ids, as written after its colon: folded between
// the ids, never inside one. An id too long for a line of its own is left out, so the mail
// can still go; empty when no id is left.
QByteArray folded_message_ids(const QByteArray &name, const QString &value) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QByteArray raw;
    qsizetype line = name.size() + 1;
    bool any = false;
    for (const QString &id : value.split(blanks, Qt::SkipEmptyParts)) {
        const QByteArray bytes = id.toUtf8();
        if (1 + bytes.size() > MAX_LINE_OCTETS) continue;
        const qsizetype limit = any ? FOLD_AT_OCTETS : MAX_LINE_OCTETS;
        if (line + 1 + bytes.size() > limit) {
            raw += '\n';
            line = 0;
        }
        raw += ' ' + bytes;
        line += 1 + bytes.size();
        any = true;
    }
    return any ? raw + '\n' : QByteArray();
}

// A long Subject of plain ASCII as written after its colon, folded before blanks into lines of
// FOLD_AT_OCTETS where it can be: GMime's own folding of a subject of a million words costs
// over a hundred megabytes. Empty when a word is too long for a line, or when the text is not
// plain ASCII or holds what would read as an encoded word: GMime writes those.
QByteArray folded_plain_subject(const QString &subject) {
    static const QByteArray name = "Subject:";
    if (subject.size() <= MAX_LINE_OCTETS || subject.contains(QLatin1String("=?"))) return {};
    for (const QChar c : subject)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return {};
    const QByteArray text = subject.toLatin1();
    QByteArray raw;
    raw.reserve(text.size() + text.size() / 60 + 4);
    raw += ' ';
    qsizetype line = name.size() + 1;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf(' ', start + 1);
        if (end < 0) end = text.size();
        const qsizetype length = end - start;
        if (start > 0 && line + length > FOLD_AT_OCTETS) {
            raw += '\n';
            line = 0;
        }
        if (line + length > MAX_LINE_OCTETS) return {};
        raw += QByteArrayView(text).sliced(start, length);
        line += length;
        start = end;
    }
    return raw + '\n';
}

// The last header's value as written, folded already.
void set_last_raw_value(GMimeObject *object, const QByteArray &raw) {
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    g_mime_header_set_raw_value(g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1),
                                raw.constData());
}

// The first top-level header line longer than a line may be; empty when there is none.
QByteArray overlong_header_line(const QByteArray &message) {
    const qsizetype end = message.indexOf("\r\n\r\n");
    for (const QByteArray &line : message.left(end < 0 ? message.size() : end).split('\n'))
        if (line.size() - (line.endsWith('\r') ? 1 : 0) > MAX_LINE_OCTETS) return line;
    return {};
}

void add_addresses(GMimeMessage *message, const MimeHeaders &headers) {
    add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, headers.from_name, headers.from_address);
    for (const MimeMailbox &mailbox : headers.to)
        add_mailbox(message, GMIME_ADDRESS_TYPE_TO, mailbox.name, mailbox.address);
    for (const MimeMailbox &mailbox : headers.cc)
        add_mailbox(message, GMIME_ADDRESS_TYPE_CC, mailbox.name, mailbox.address);
    GMimeObject *object = GMIME_OBJECT(message);
    if (!headers.reply_to.isEmpty()) {
        g_mime_object_append_header(object, "Reply-To", headers.reply_to.toUtf8().constData(), "UTF-8");
    }
}

// Adds the Subject header and returns the folded line ("Subject:" to CRLF) that is to replace
// `stand_in` once GMime wrote the message, or nothing when GMime writes the subject itself.
// A long plain subject is written in place of a stand-in after GMime wrote the message: GMime
// decodes a message's Subject whenever it is set, at a cost of over a hundred megabytes for
// one of a million words.
QByteArray add_subject(GMimeObject *object, const QString &subject, const QByteArray &stand_in) {
    QByteArray folded_subject = folded_plain_subject(subject);
    if (!folded_subject.isEmpty()) {
        g_mime_object_append_header(object, "Subject", stand_in.constData(), "UTF-8");
        folded_subject.replace('\n', "\r\n");
        folded_subject.prepend("Subject:");
    } else {
        g_mime_object_append_header(object, "Subject", subject.toUtf8().constData(), "UTF-8");
    }
    return folded_subject;
}

void add_extra_headers(GMimeObject *object, const std::vector<std::pair<QString, QString>> &extra) {
    for (const auto &[name, value] : extra) {
        if (!holds_message_ids(name)) {
            g_mime_object_append_header(object, name.toUtf8().constData(), value.toUtf8().constData(), "UTF-8");
            continue;
        }
        const QByteArray folded = folded_message_ids(name.toUtf8(), value);
        if (folded.isEmpty()) continue;
        g_mime_object_append_header(object, name.toUtf8().constData(), "", "UTF-8");
        set_last_raw_value(object, folded);
    }
}

// Every message needs an origination date, and a message id lets replies to it thread;
// some receiving servers refuse or downgrade mail without them.
void add_date_and_message_id(GMimeMessage *message, const QString &from_address) {
    GDateTime *now = g_date_time_new_now_local();
    g_mime_message_set_date(message, now);
    g_date_time_unref(now);
    const QString domain = from_address.section(QLatin1Char('@'), -1).trimmed();
    const bool usable_domain = from_address.contains(QLatin1Char('@')) && !domain.isEmpty() &&
                               domain.contains(QLatin1Char('.')) &&
                               std::all_of(domain.begin(), domain.end(), [](QChar c) {
                                   return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-');
                               });
    char *id = g_mime_utils_generate_message_id(
        (usable_domain ? domain : local_dns_host_name()).toUtf8().constData());
    g_mime_message_set_message_id(message, id);
    g_free(id);
}

// The message with its body as GMime writes it into `stream`. The message stays where GMime
// wrote it: the bytes returned are a view into that stream, which the outgoing message keeps,
// so a large text is not copied out once more.
QByteArray write_message(GMimeMessage *message, const MimeNode &body, StreamedFiles &streamed, bool encode_messages,
                         GObjectPtr<GMimeStream> &stream) {
    streamed.clear();
    GObjectPtr<GMimeObject> root(build_node(body, streamed, encode_messages));
    g_mime_message_set_mime_part(message, root.get());
    GMimeFormatOptions *options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    stream = GObjectPtr<GMimeStream>(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options, stream.get());
    g_mime_format_options_free(options);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
}

// Whether the mail as written is within the limits a reader holds to, this program's own among
// them: its own structure (a streamed file, a text and an attached message's body each stand as
// one line) with what its attached messages hold added.
bool within_reader_limits(const QByteArray &rendered, const StreamedFiles &streamed) {
    const MimeCounts own = count_mime_structure(rendered);
    MimeCounts all = added(own, streamed.attached);
    all.nesting = own.nesting + streamed.attached.nesting;  // an attached message stands inside the mail's multiparts
    return within(all);
}

// Every mail sent here passes the limits a reader holds to: attached messages that together go
// past them are sent encoded, as bodies.
QByteArray write_message_within_limits(GMimeMessage *message, const MimeNode &body, StreamedFiles &streamed,
                                       GObjectPtr<GMimeStream> &stream) {
    QByteArray rendered = write_message(message, body, streamed, false, stream);
    if (!within_reader_limits(rendered, streamed)) {
        rendered = write_message(message, body, streamed, true, stream);
        if (!within_reader_limits(rendered, streamed))
            throw MailError(QStringLiteral("The message cannot be sent: it holds more parts, nesting or header fields "
                                           "than mail readers take."));
    }
    return rendered;
}

// Refused here, with the header named, rather than by the server with the whole mail.
void refuse_overlong_header(const QByteArray &rendered) {
    if (const QByteArray line = overlong_header_line(rendered); !line.isEmpty())
        throw MailError(QStringLiteral("The header %1 of the message is longer than %2 characters and cannot be sent.")
                            .arg(QString::fromUtf8(line.left(line.indexOf(':'))).trimmed())
                            .arg(MAX_LINE_OCTETS));
}

QByteArray piece_of(const QByteArray &rendered, qsizetype from, qsizetype length) {
    return QByteArray::fromRawData(rendered.constData() + from, length);
}

// What stands in for a streamed file, a text or an attachment's body, and where it starts.
struct StandIn {
    qsizetype at = 0;
    enum class Kind { File, Text, Body } kind = Kind::File;
    size_t index = 0;
    bool operator<(const StandIn &other) const { return at < other.at; }
};

// Where each stand-in starts in the written message, in the order they stand in it.
std::vector<StandIn> stand_in_places(const QByteArray &rendered, const StreamedFiles &streamed, qsizetype start) {
    std::vector<StandIn> places;
    for (size_t index = 0; index < streamed.files.size(); ++index) {
        const qsizetype at = rendered.indexOf("\n" + streamed.line(index), start);
        if (at < 0)
            throw MailError(QStringLiteral("Could not build the attachment part for %1.")
                                .arg(streamed.files[index]->file_name()));
        places.push_back({at + 1, StandIn::Kind::File, index});
    }
    for (size_t index = 0; index < streamed.texts.size(); ++index) {
        const qsizetype at = rendered.indexOf(streamed.text_token(index), start);
        if (at < 0) throw MailError(QStringLiteral("Could not write a text of the message."));
        places.push_back({at, StandIn::Kind::Text, index});
    }
    for (size_t index = 0; index < streamed.bodies.size(); ++index) {
        const qsizetype at = rendered.indexOf("\n" + streamed.body_line(index), start);
        if (at < 0) throw MailError(QStringLiteral("Could not write an attachment of the message."));
        places.push_back({at + 1, StandIn::Kind::Body, index});
    }
    std::sort(places.begin(), places.end());
    return places;
}

// Adds the text whose stand-in starts at `at` and returns where the written message goes on.
// The text goes with what follows it up to its line's end, so each produced piece ends a line
// as the pieces of written text do. GMime wrote its stand-in's line feed as CRLF, as it writes
// the content's.
qsizetype add_streamed_text(OutgoingMessage &outgoing, const QByteArray &rendered, const StreamedFiles &streamed,
                            size_t text_index, qsizetype at) {
    const StreamedFiles::Text &text = streamed.texts[text_index];
    const qsizetype after = at + streamed.text_token(text_index).size() + (text.ends_line ? 2 : 0);
    const qsizetype line_end = text.ends_line ? after - 1 : rendered.indexOf('\n', after);
    const qsizetype start = line_end < 0 ? rendered.size() : line_end + 1;
    const QByteArray tail = piece_of(rendered, after, start - after);
    outgoing.add_produced(text.encoded_size + tail.size(), [text, tail](const std::function<void(const QByteArray &)> &write) {
        QByteArray lines;  // whole lines, handed over a few megabytes at a time
        encode_text(text.text, text.encoding, [&](QByteArrayView bytes) {
            lines += bytes;
            if (lines.size() < PRODUCED_PIECE_BYTES) return;
            const qsizetype end = lines.lastIndexOf('\n') + 1;
            if (end <= 0) return;
            write(lines.left(end));
            lines.remove(0, end);
        });
        lines += tail;
        write(lines);
    });
    return start;
}

// The written message from `start` on, each streamed file, text and body in the place of its
// stand-in.
void add_with_streamed_parts(OutgoingMessage &outgoing, const QByteArray &rendered, const StreamedFiles &streamed,
                             qsizetype start) {
    for (const StandIn &place : stand_in_places(rendered, streamed, start)) {
        outgoing.add_text(piece_of(rendered, start, place.at - start));
        switch (place.kind) {
        case StandIn::Kind::File:
            outgoing.add_file(streamed.files[place.index]);
            start = place.at + streamed.line(place.index).size();
            break;
        case StandIn::Kind::Body:
            outgoing.add_text(streamed.bodies[place.index]);
            start = place.at + streamed.body_line(place.index).size();
            break;
        case StandIn::Kind::Text:
            start = add_streamed_text(outgoing, rendered, streamed, place.index, place.at);
            break;
        }
    }
    outgoing.add_text(piece_of(rendered, start, rendered.size() - start));
}

}  // namespace

OutgoingMessage render_mime_message(const MimeHeaders &headers, const MimeNode &body) {
    ensure_gmime_initialized();
    GObjectPtr<GMimeMessage> message(g_mime_message_new(FALSE));
    add_addresses(message.get(), headers);
    StreamedFiles streamed;
    const QByteArray subject_stand_in = streamed.token + "Subject";
    const QByteArray folded_subject = add_subject(GMIME_OBJECT(message.get()), headers.subject, subject_stand_in);
    add_extra_headers(GMIME_OBJECT(message.get()), headers.extra);
    add_date_and_message_id(message.get(), headers.from_address);
    GObjectPtr<GMimeStream> stream;
    const QByteArray rendered = write_message_within_limits(message.get(), body, streamed, stream);
    refuse_overlong_header(rendered);
    OutgoingMessage outgoing;
    outgoing.keep(std::shared_ptr<void>(stream.release(), g_object_unref));
    qsizetype start = 0;
    if (!folded_subject.isEmpty()) {
        const QByteArray line = "Subject: " + subject_stand_in + "\r\n";
        const qsizetype at = rendered.indexOf(line);
        if (at < 0) throw MailError(QStringLiteral("Could not write the subject of the message."));
        outgoing.add_text(piece_of(rendered, 0, at));
        outgoing.add_text(folded_subject);
        start = at + line.size();
    }
    add_with_streamed_parts(outgoing, rendered, streamed, start);
    return outgoing;
}

QString generate_content_id() {
    ensure_gmime_initialized();
    char *id = g_mime_utils_generate_message_id(local_dns_host_name().toUtf8().constData());
    QString result = QString::fromUtf8(id);
    g_free(id);
    return result;
}

}  // namespace envelorix
