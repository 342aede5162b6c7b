#include "envelorix/mail/mime_reader.h"

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mail_text.h"

#include <map>

namespace envelorix {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct RawParam {
    QByteArray name;  // lower case, as written (with any "*N" or "*")
    QByteArray value;
};

std::vector<RawParam> split_parameters(const QByteArray &value) {
    std::vector<RawParam> params;
    qsizetype i = value.indexOf(';');
    if (i < 0) return params;
    const qsizetype n = value.size();
    while (i < n) {
        while (i < n && (value[i] == ';' || is_blank(value[i]))) ++i;
        const qsizetype name_start = i;
        while (i < n && value[i] != '=' && value[i] != ';') ++i;
        RawParam param{value.mid(name_start, i - name_start).trimmed().toLower(), {}};
        if (i < n && value[i] == '=') {
            ++i;
            while (i < n && is_blank(value[i])) ++i;
            if (i < n && value[i] == '"') {
                ++i;
                while (i < n && value[i] != '"') {
                    if (value[i] == '\\' && i + 1 < n) ++i;
                    param.value += value[i++];
                }
                ++i;  // closing quote
                while (i < n && value[i] != ';') ++i;
            } else {
                const qsizetype start = i;
                while (i < n && value[i] != ';') ++i;
                param.value = value.mid(start, i - start).trimmed();
            }
        }
        if (!param.name.isEmpty()) params.push_back(std::move(param));
    }
    return params;
}

QByteArray percent_decoded(const QByteArray &text) { return QByteArray::fromPercentEncoding(text); }

}  // namespace

std::optional<QString> mime_header_parameter(const QByteArray &header_value, const QByteArray &name) {
    const QByteArray key = name.toLower();
    const std::vector<RawParam> params = split_parameters(header_value);
    // RFC 2231: name* (one encoded value) or name*0, name*1*, ... (continuations).
    std::map<int, std::pair<QByteArray, bool>> sections;
    std::optional<QByteArray> plain;
    for (const RawParam &param : params) {
        if (param.name == key) {
            if (!plain) plain = param.value;
        } else if (param.name == key + '*') {
            sections.emplace(0, std::make_pair(param.value, true));
        } else if (param.name.startsWith(key + '*')) {
            QByteArray rest = param.name.mid(key.size() + 1);
            const bool encoded = rest.endsWith('*');
            if (encoded) rest.chop(1);
            bool ok = false;
            const int index = rest.toInt(&ok);
            if (ok && index >= 0 && index < 1000) sections.emplace(index, std::make_pair(param.value, encoded));
        }
    }
    if (!sections.empty()) {
        QByteArray charset;
        QByteArray bytes;
        bool first = true;
        for (const auto &[index, section] : sections) {
            QByteArray value = section.first;
            if (section.second) {
                if (first) {
                    const qsizetype a = value.indexOf('\'');
                    const qsizetype b = a >= 0 ? value.indexOf('\'', a + 1) : -1;
                    if (b >= 0) {
                        charset = value.left(a);
                        value = value.mid(b + 1);
                    }
                }
                bytes += percent_decoded(value);
            } else {
                bytes += value;
            }
            first = false;
        }
        return decode_charset_dropping_invalid(bytes, charset.isEmpty() ? QByteArrayLiteral("us-ascii") : charset);
    }
    if (plain) return decoded_header_text(*plain);
    return std::nullopt;
}

std::optional<QByteArray> raw_message_header(const QByteArray &message, const QByteArray &name) {
    const QByteArray wanted = name.toLower();
    qsizetype pos = 0;
    const qsizetype n = message.size();
    while (pos < n) {
        qsizetype end = message.indexOf('\n', pos);
        if (end < 0) end = n;
        QByteArray line = message.mid(pos, end - pos);
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) break;  // end of the header block
        // Gather the folded continuation lines of this header.
        qsizetype next = end + 1;
        while (next < n && (message[next] == ' ' || message[next] == '\t')) {
            qsizetype more = message.indexOf('\n', next);
            if (more < 0) more = n;
            line += message.mid(end, more - end);
            end = more;
            next = end + 1;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == wanted) {
            QByteArray value = unfold_header(line.mid(colon + 1));
            qsizetype start = 0;
            while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
            value = value.mid(start);
            while (value.endsWith(' ') || value.endsWith('\t')) value.chop(1);
            return value;
        }
        pos = next;
    }
    return std::nullopt;
}

namespace {

QByteArray raw_object_header(GMimeObject *object, const char *name) {
    GMimeHeaderList *headers = g_mime_object_get_header_list(object);
    if (!headers) return {};
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0) continue;
        const char *raw = g_mime_header_get_raw_value(header);
        return raw ? unfold_header(QByteArray(raw)).trimmed() : QByteArray();
    }
    return {};
}

std::optional<QByteArray> part_payload(GMimePart *part) {
    GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
    if (!wrapper) return std::nullopt;
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
}

// The attached message as it stands in the part, with CRLF line ends.
QByteArray message_bytes(GMimeMessage *message) {
    GMimeFormatOptions *options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options, stream.get());
    g_mime_format_options_free(options);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
}

void walk(GMimeObject *object, int &counter, std::vector<MimeLeaf> &leaves, bool inside_message) {
    if (!object) return;
    const int number = ++counter;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), counter, leaves, inside_message);
        return;
    }
    MimeLeaf leaf;
    leaf.inside_attached_message = inside_message;
    GMimeMessage *inner = GMIME_IS_MESSAGE_PART(object) ? g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))
                                                        : nullptr;
    leaf.attached_message = inner != nullptr;
    leaf.number = number;
    GMimeContentType *type = g_mime_object_get_content_type(object);
    if (type) {
        gchar *mime_type = g_mime_content_type_get_mime_type(type);
        leaf.content_type = QByteArray(mime_type).toLower();
        g_free(mime_type);
        const char *charset = g_mime_content_type_get_parameter(type, "charset");
        if (charset) leaf.charset = QByteArray(charset).trimmed();
    }
    if (leaf.content_type.isEmpty()) leaf.content_type = "text/plain";
    // A message with UTF-8 headers may come encoded (RFC 6532); the parser leaves it a plain part.
    if (leaf.content_type == "message/global") leaf.attached_message = true;
    const QByteArray disposition = raw_object_header(object, "Content-Disposition");
    leaf.disposition = disposition.left(disposition.indexOf(';') < 0 ? disposition.size() : disposition.indexOf(';'))
                           .trimmed()
                           .toLower();
    std::optional<QString> filename = mime_header_parameter(disposition, "filename");
    if (!filename) filename = mime_header_parameter(raw_object_header(object, "Content-Type"), "name");
    leaf.filename = filename.value_or(QString()).trimmed();
    QString content_id = decode_utf8_dropping_invalid(raw_object_header(object, "Content-ID")).trimmed();
    if (content_id.startsWith(QLatin1Char('<'))) content_id.remove(0, 1);
    if (content_id.endsWith(QLatin1Char('>'))) content_id.chop(1);
    leaf.content_id = content_id;
    if (GMIME_IS_PART(object)) leaf.payload = part_payload(GMIME_PART(object));
    if (inner) leaf.payload = message_bytes(inner);
    leaves.push_back(std::move(leaf));
    // The attached message's own top part follows it, numbered after it.
    if (inner) walk(g_mime_message_get_mime_part(inner), counter, leaves, true);
}

}  // namespace

std::vector<MimeLeaf> read_mime_leaves(const QByteArray &message) {
    ensure_gmime_initialized();
    std::vector<MimeLeaf> leaves;
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.constData(), message.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!parsed) return leaves;
    int counter = 0;
    walk(g_mime_message_get_mime_part(parsed.get()), counter, leaves, false);
    return leaves;
}

}  // namespace envelorix
