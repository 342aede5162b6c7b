#include "tests/support/mime_structure.h"

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mime_reader.h"

#include <QStringList>
#include <algorithm>

namespace envelorix::test {

namespace {

GMimeMessage *parse(const QByteArray &message) {
    ensure_gmime_initialized();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.constData(), message.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return g_mime_parser_construct_message(parser.get(), nullptr);
}

QString type_of(GMimeObject *object) {
    gchar *type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
    const QString text = QString::fromUtf8(type).toLower();
    g_free(type);
    return text;
}

QString describe(GMimeObject *object) {
    QString text = type_of(object);
    if (GMIME_IS_MULTIPART(object)) {
        QStringList children;
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i) {
            children << describe(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
        }
        text += QLatin1Char('[') + children.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    return text;
}

void collect(GMimeObject *object, std::vector<MimePartInfo> &leaves) {
    if (GMIME_IS_MULTIPART(object)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i) {
            collect(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), leaves);
        }
        return;
    }
    MimePartInfo info;
    info.content_type = type_of(object);
    info.charset = QString::fromUtf8(g_mime_object_get_content_type_parameter(object, "charset"));
    info.content_id = QString::fromUtf8(g_mime_object_get_header(object, "Content-ID"));
    info.disposition = QString::fromUtf8(g_mime_object_get_header(object, "Content-Disposition"));
    GMimeHeaderList *headers = g_mime_object_get_header_list(object);
    for (int i = 0; headers && i < g_mime_header_list_get_count(headers); ++i)
        info.header_names << QString::fromUtf8(g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)));
    if (GMIME_IS_PART(object)) {
        info.filename = QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(object)));
        if (GMimeDataWrapper *wrapper = g_mime_part_get_content(GMIME_PART(object))) {
            GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
            g_mime_data_wrapper_write_to_stream(wrapper, out.get());
            GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
            info.decoded = QByteArray(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
        }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message: its name, and the message itself as its content.
        info.filename = QString::fromUtf8(g_mime_object_get_content_disposition_parameter(object, "filename"));
        if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
            GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
            GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
            info.decoded = QByteArray(reinterpret_cast<const char *>(bytes->data), static_cast<qsizetype>(bytes->len));
        }
    }
    leaves.push_back(std::move(info));
}

void count_built(GMimeObject *object, int multiparts, GMimeBuilt &built) {
    if (!object) return;
    if (GMIME_IS_MULTIPART(object)) {
        built.nesting = std::max(built.nesting, multiparts + 1);
        const int count = g_mime_multipart_get_count(GMIME_MULTIPART(object));
        built.parts += count;
        for (int i = 0; i < count; ++i) count_built(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), multiparts + 1, built);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
            ++built.attached_messages;
            count_built(g_mime_message_get_mime_part(inner), multiparts, built);
        }
    }
}

}  // namespace

GMimeBuilt gmime_built(const QByteArray &message) {
    GMimeBuilt built;
    GObjectPtr<GMimeMessage> parsed(parse(message));
    if (parsed) count_built(g_mime_message_get_mime_part(parsed.get()), 0, built);
    return built;
}

QString mime_structure(const QByteArray &message) {
    GObjectPtr<GMimeMessage> parsed(parse(message));
    if (!parsed) return QStringLiteral("<unparsable>");
    return describe(g_mime_message_get_mime_part(parsed.get()));
}

std::vector<MimePartInfo> mime_leaves(const QByteArray &message) {
    std::vector<MimePartInfo> leaves;
    GObjectPtr<GMimeMessage> parsed(parse(message));
    if (parsed) collect(g_mime_message_get_mime_part(parsed.get()), leaves);
    return leaves;
}

QString top_header(const QByteArray &message, const QByteArray &name) {
    const auto value = raw_message_header(message, name);
    return value ? QString::fromUtf8(*value) : QStringLiteral("<absent>");
}

}  // namespace envelorix::test
