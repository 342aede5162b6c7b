#include "envelorix/mail/mime_reader.h"

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_limits.h"

#include <QFile>
#include <algorithm>
#include <map>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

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

GMimeFormatOptions *crlf_format() {
    GMimeFormatOptions *options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    return options;
}

// The part's content with its transfer encoding undone, as GMime's own writer decodes it.
GObjectPtr<GMimeStream> decoded_content(GMimeDataWrapper *wrapper) {
    GMimeStream *source = g_mime_data_wrapper_get_stream(wrapper);
    if (!source || g_mime_stream_reset(source) == -1) return nullptr;
    GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(source));
    switch (g_mime_data_wrapper_get_encoding(wrapper)) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: {
        GMimeFilter *decoder = g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(wrapper), FALSE);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder);
        g_object_unref(decoder);
        break;
    }
    default:
        break;
    }
    return filtered;
}

}  // namespace

// --- Payloads -----------------------------------------------------------------------------------

namespace {

[[noreturn]] void reading_stopped() { throw MailStoppedError(QStringLiteral("Stopped while reading a message.")); }

}  // namespace

void MimePayload::_check_stopped() const {
    if (_source && _source->stopped) reading_stopped();
}

bool MimePayload::stopping() const {
    return _source && (_source->stopped || (_source->stop && _source->stop()));
}

bool MimePayload::present() const {
    if (_whole_message) return true;
    return _object && GMIME_IS_PART(_object) && g_mime_part_get_content(GMIME_PART(_object)) != nullptr;
}

QByteArray MimePayload::bytes() const {
    if (_whole_message) {
        GMimeFormatOptions *options = crlf_format();
        GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(_object, options, stream.get());
        g_mime_format_options_free(options);
        _check_stopped();
        GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
        return QByteArray(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
    }
    if (!present()) return {};
    GMimeDataWrapper *wrapper = g_mime_part_get_content(GMIME_PART(_object));
    const GObjectPtr<GMimeStream> content = decoded_content(wrapper);
    if (!content) return {};
    // Decoding never makes the content longer: read straight into its final place.
    QByteArray out;
    const gint64 length = g_mime_stream_length(g_mime_data_wrapper_get_stream(wrapper));
    if (length > 0) out.reserve(qsizetype(length));
    char chunk[64 * 1024];
    for (ssize_t read = 0; (read = g_mime_stream_read(content.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, read);
    _check_stopped();
    out.squeeze();
    return out;
}

bool MimePayload::write_to(QFile &file) const {
    if (!file.flush()) return false;
    if (_whole_message) {
        // GMime writes the message to its own stream over the same open file; that stream
        // writes straight through, so nothing is left to flush (its flush would sync the disk).
#ifdef Q_OS_UNIX
        const int descriptor = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
        if (descriptor < 0) return false;
        GObjectPtr<GMimeStream> out(g_mime_stream_fs_new(descriptor));
        GMimeFormatOptions *options = crlf_format();
        const ssize_t written = g_mime_object_write_to_stream(_object, options, out.get());
        g_mime_format_options_free(options);
        _check_stopped();
        return written >= 0;
#else
        const QByteArray whole = bytes();
        return file.write(whole) == whole.size() && file.flush();
#endif
    }
    if (!present()) return true;
    const GObjectPtr<GMimeStream> content = decoded_content(g_mime_part_get_content(GMIME_PART(_object)));
    if (!content) return false;
    char chunk[64 * 1024];
    ssize_t read = 0;
    while ((read = g_mime_stream_read(content.get(), chunk, sizeof chunk)) > 0)
        if (file.write(chunk, read) != read) return false;
    _check_stopped();
    return read == 0 && file.flush();
}

// --- The walk -----------------------------------------------------------------------------------

struct MimeWalk {
    const MimeLeafVisitor &visit;
    ByteSource &source;
    int counter = 0;

    void check_stop() {
        if (source.stopped || (source.stop && source.stop())) {
            source.stopped = true;
            reading_stopped();
        }
    }

    // depth: the attached messages around the object.
    void walk(GMimeObject *object, int depth) {
        if (!object) return;
        check_stop();
        const int number = ++counter;
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart *multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), depth);
            return;
        }
        MimeLeaf leaf;
        leaf.inside_attached_message = depth > 0;
        GMimeMessage *inner = GMIME_IS_MESSAGE_PART(object)
                                  ? g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))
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
        // A message may come encoded (RFC 6532 allows it for UTF-8 headers, and mail programs do
        // it for others too); the parser leaves it a plain part, its payload the message.
        static const QByteArray message_types[] = {"message/rfc822", "message/global", "message/news",
                                                   "message/rfc2822"};
        if (std::find(std::begin(message_types), std::end(message_types), leaf.content_type) != std::end(message_types))
            leaf.attached_message = true;
        const QByteArray disposition = raw_object_header(object, "Content-Disposition");
        leaf.disposition =
            disposition.left(disposition.indexOf(';') < 0 ? disposition.size() : disposition.indexOf(';'))
                .trimmed()
                .toLower();
        std::optional<QString> filename = mime_header_parameter(disposition, "filename");
        if (!filename) filename = mime_header_parameter(raw_object_header(object, "Content-Type"), "name");
        leaf.filename = filename.value_or(QString()).trimmed();
        QString content_id = decode_utf8_dropping_invalid(raw_object_header(object, "Content-ID")).trimmed();
        if (content_id.startsWith(QLatin1Char('<'))) content_id.remove(0, 1);
        if (content_id.endsWith(QLatin1Char('>'))) content_id.chop(1);
        leaf.content_id = content_id;
        if (inner) {
            // Only the outermost attached message carries the bytes of those inside it.
            visit(leaf, depth == 0 ? MimePayload(GMIME_OBJECT(inner), true, &source)
                                   : MimePayload(nullptr, false, &source));
        } else {
            visit(leaf, MimePayload(object, false, &source));
        }
        // The attached message's own top part follows it, numbered after it.
        if (inner && depth < MAX_ATTACHED_MESSAGE_DEPTH) walk(g_mime_message_get_mime_part(inner), depth + 1);
    }
};

void visit_mime_leaves(const QByteArray &message, const MimeLeafVisitor &visit, const std::function<bool()> &stop) {
    // Decided before GMime builds anything: it cannot be stopped from running out of memory.
    if (const auto reason = mime_limits_exceeded(message)) throw MailError(*reason);
    auto source = std::make_shared<ByteSource>(ByteSource{message, stop});
    GObjectPtr<GMimeStream> stream = byte_source_stream(source);
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // The top level is read as the part it is: as a message, GMime would also decode its
    // Subject and address headers, which nothing here reads (their raw text is read apart), and
    // a Subject folded over a million lines costs it over a hundred megabytes.
    GObjectPtr<GMimeObject> top(g_mime_parser_construct_part(parser.get(), nullptr));
    if (source->stopped) reading_stopped();
    if (!top) return;
    MimeWalk{visit, *source}.walk(top.get(), 0);
}

std::vector<MimeLeaf> read_mime_leaves(const QByteArray &message, const std::function<bool()> &stop) {
    std::vector<MimeLeaf> leaves;
    visit_mime_leaves(
        message,
        [&leaves](const MimeLeaf &leaf, const MimePayload &payload) {
            leaves.push_back(leaf);
            if (payload.present()) leaves.back().payload = payload.bytes();
        },
        stop);
    return leaves;
}

}  // namespace envelorix
