#include "envelorix/reader/mime_walk.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_limits.h"
#include "envelorix/mail/mime_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace envelorix {

namespace {

struct SourceStream {
    GMimeStream parent;
    std::shared_ptr<ByteSource> *source;
};

struct SourceStreamClass {
    GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(SourceStream, source_stream, GMIME_TYPE_STREAM)

ByteSource &source_of(GMimeStream *stream) { return **reinterpret_cast<SourceStream *>(stream)->source; }

gint64 bound_end(GMimeStream *stream) {
    return stream->bound_end != -1 ? stream->bound_end : gint64(source_of(stream).bytes.size());
}

ssize_t source_read(GMimeStream *stream, char *buffer, size_t length) {
    ByteSource &source = source_of(stream);
    if (source.stopped || (source.stop && source.stop())) {
        source.stopped = true;
        errno = ECANCELED;
        return -1;
    }
    const gint64 left = bound_end(stream) - stream->position;
    gint64 count = std::min<gint64>(left, gint64(length));
    if (count <= 0) return 0;
    // A read ends after the last line end it holds, so that no line a buffer can hold is cut
    // by the end of GMime's: GMime reads a cut line otherwise than a whole one (it misses a
    // delimiter cut between its CR and LF, and takes the piece after a cut for a line of its
    // own), and the count before it reads whole lines.
    if (count < left) {
        const char *from = source.bytes.constData() + stream->position;
        if (const void *newline = memrchr(from, '\n', std::size_t(count)))
            count = static_cast<const char *>(newline) - from + 1;
    }
    std::memcpy(buffer, source.bytes.constData() + stream->position, std::size_t(count));
    stream->position += count;
    return ssize_t(count);
}

ssize_t source_write(GMimeStream *, const char *, size_t) {
    errno = EBADF;
    return -1;
}

int source_flush(GMimeStream *) { return 0; }
int source_close(GMimeStream *) { return 0; }
gboolean source_eos(GMimeStream *stream) { return stream->position >= bound_end(stream); }
int source_reset(GMimeStream *) { return 0; }

gint64 source_seek(GMimeStream *stream, gint64 offset, GMimeSeekWhence whence) {
    gint64 target = offset;
    if (whence == GMIME_STREAM_SEEK_CUR) target = stream->position + offset;
    else if (whence == GMIME_STREAM_SEEK_END) target = bound_end(stream) + offset;
    if (target < stream->bound_start || target > bound_end(stream)) {
        errno = EINVAL;
        return -1;
    }
    stream->position = target;
    return target;
}

gint64 source_tell(GMimeStream *stream) { return stream->position; }
gint64 source_length(GMimeStream *stream) { return bound_end(stream) - stream->bound_start; }

GMimeStream *source_substream(GMimeStream *stream, gint64 start, gint64 end) {
    auto *sub = static_cast<SourceStream *>(g_object_new(source_stream_get_type(), nullptr));
    *sub->source = *reinterpret_cast<SourceStream *>(stream)->source;
    g_mime_stream_construct(GMIME_STREAM(sub), start, end);
    return GMIME_STREAM(sub);
}

void source_finalize(GObject *object) {
    delete reinterpret_cast<SourceStream *>(object)->source;
    G_OBJECT_CLASS(source_stream_parent_class)->finalize(object);
}

void source_stream_init(SourceStream *stream) { stream->source = new std::shared_ptr<ByteSource>(); }

void source_stream_class_init(SourceStreamClass *klass) {
    G_OBJECT_CLASS(klass)->finalize = source_finalize;
    GMimeStreamClass *stream = GMIME_STREAM_CLASS(klass);
    stream->read = source_read;
    stream->write = source_write;
    stream->flush = source_flush;
    stream->close = source_close;
    stream->eos = source_eos;
    stream->reset = source_reset;
    stream->seek = source_seek;
    stream->tell = source_tell;
    stream->length = source_length;
    stream->substream = source_substream;
}

}  // namespace

GObjectPtr<GMimeStream> byte_source_stream(std::shared_ptr<ByteSource> source) {
    ensure_gmime_initialized();
    auto *stream = static_cast<SourceStream *>(g_object_new(source_stream_get_type(), nullptr));
    *stream->source = std::move(source);
    g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
    return GObjectPtr<GMimeStream>(GMIME_STREAM(stream));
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

void PartPayload::_check_stopped() const {
    if (_source && _source->stopped) reading_stopped();
}

bool PartPayload::present() const {
    if (_whole_message) return true;
    return _object && GMIME_IS_PART(_object) && g_mime_part_get_content(GMIME_PART(_object)) != nullptr;
}

QByteArray PartPayload::bytes() const {
    if (_whole_message) {
        GMimeFormatOptions *options = crlf_format();
        GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(_object, options, stream.get());
        g_mime_format_options_free(options);
        _check_stopped();
        GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
        return QByteArray(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
    }
    QByteArray out;
    if (!present()) return out;
    // Decoding never makes the content longer: read straight into its final place.
    const gint64 length = g_mime_stream_length(g_mime_data_wrapper_get_stream(g_mime_part_get_content(GMIME_PART(_object))));
    if (length > 0) out.reserve(qsizetype(length));
    write_to([&out](const char *data, qsizetype size) {
        out.append(data, size);
        return true;
    });
    out.squeeze();
    return out;
}

bool PartPayload::write_to(const std::function<bool(const char *, qsizetype)> &take) const {
    constexpr qsizetype PIECE = 64 * 1024;
    if (_whole_message) {
        const QByteArray whole = bytes();
        for (qsizetype at = 0; at < whole.size(); at += PIECE)
            if (!take(whole.constData() + at, std::min(PIECE, whole.size() - at))) return false;
        return true;
    }
    if (!present()) return true;
    const GObjectPtr<GMimeStream> content = decoded_content(g_mime_part_get_content(GMIME_PART(_object)));
    if (!content) return true;
    char chunk[PIECE];
    ssize_t read = 0;
    while ((read = g_mime_stream_read(content.get(), chunk, sizeof chunk)) > 0)
        if (!take(chunk, qsizetype(read))) return false;
    _check_stopped();
    return true;
}

// --- The walk -----------------------------------------------------------------------------------

struct MimeWalk {
    const PartVisitor &visit;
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
            visit(leaf, depth == 0 ? PartPayload(GMIME_OBJECT(inner), true, &source)
                                   : PartPayload(nullptr, false, &source));
        } else {
            visit(leaf, PartPayload(object, false, &source));
        }
        // The attached message's own top part follows it, numbered after it.
        if (inner && depth < MAX_ATTACHED_MESSAGE_DEPTH) walk(g_mime_message_get_mime_part(inner), depth + 1);
    }
};

void visit_mime_leaves(const QByteArray &message, const PartVisitor &visit, const std::function<bool()> &stop) {
    // A fast filter: a structure no mail has is named by what it holds before GMime builds any
    // of it. What passes is bounded by the limits the reader sets on itself, not by this count.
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
        [&leaves](const MimeLeaf &leaf, const PartPayload &payload) {
            leaves.push_back(leaf);
            if (payload.present()) leaves.back().payload = payload.bytes();
        },
        stop);
    return leaves;
}

}  // namespace envelorix
