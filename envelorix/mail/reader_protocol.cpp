#include "envelorix/mail/reader_protocol.h"

#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cstring>

namespace envelorix::reader_protocol {

namespace {

constexpr char MAGIC[4] = {'E', 'N', 'V', 'R'};
constexpr quint8 VERSION = 1;
constexpr qint64 MB = 1024 * 1024;

void put_u32(QByteArray &out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void put_u64(QByteArray &out, quint64 value) {
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

void put_text(QByteArray &out, const QByteArray &text) {
    put_u32(out, quint32(text.size()));
    out += text;
}

// Reads what a record holds in order; any read past its end makes it bad.
class Fields {
public:
    explicit Fields(QByteArrayView data) : _data(data) {}
    bool ok() const { return _ok && _at == _data.size(); }
    quint8 u8() { return _take(1) ? quint8(_data[_at - 1]) : 0; }
    quint32 u32() { return _take(4) ? qFromLittleEndian<quint32>(_data.data() + _at - 4) : 0; }
    quint64 u64() { return _take(8) ? qFromLittleEndian<quint64>(_data.data() + _at - 8) : 0; }
    QByteArray text() {
        const quint32 size = u32();
        if (!_take(size)) return {};
        return QByteArray(_data.data() + _at - size, qsizetype(size));
    }

private:
    bool _take(quint64 count) {
        if (!_ok || count > quint64(_data.size() - _at)) return _ok = false;
        _at += qsizetype(count);
        return true;
    }
    QByteArrayView _data;
    qsizetype _at = 0;
    bool _ok = true;
};

enum LeafFlag : quint8 { PRESENT = 1, FOLLOWS = 2, ATTACHED = 4, INSIDE = 8 };

}  // namespace

QByteArray encode_request(const Request &request) {
    QByteArray out(MAGIC, 4);
    out += char(VERSION);
    out += char(request.reading);
    out += char(request.payloads);
    out += char((request.top_level_only ? 1 : 0) | (request.sender ? 2 : 0));
    put_u64(out, request.length);
    return out;
}

std::optional<Request> decode_request(QByteArrayView head) {
    if (head.size() != REQUEST_HEAD_BYTES || std::memcmp(head.data(), MAGIC, 4) != 0 || quint8(head[4]) != VERSION)
        return std::nullopt;
    Request request;
    const quint8 reading = quint8(head[5]);
    const quint8 payloads = quint8(head[6]);
    const quint8 flags = quint8(head[7]);
    if (reading < 1 || reading > 2 || payloads > 3 || flags > 3) return std::nullopt;
    request.reading = Reading(reading);
    request.payloads = LeafPayloads(payloads);
    request.top_level_only = flags & 1;
    request.sender = flags & 2;
    request.length = qFromLittleEndian<quint64>(head.data() + 8);
    return request;
}

QByteArray record_head(Tag tag, quint32 length) {
    QByteArray out(1, char(tag));
    put_u32(out, length);
    return out;
}

QByteArray encode_leaf(const MimeLeaf &leaf, bool present, bool payload_follows) {
    QByteArray out;
    put_u32(out, quint32(leaf.number));
    out += char((present ? PRESENT : 0) | (payload_follows ? FOLLOWS : 0) | (leaf.attached_message ? ATTACHED : 0) |
                (leaf.inside_attached_message ? INSIDE : 0));
    put_text(out, leaf.content_type);
    put_text(out, leaf.disposition);
    put_text(out, leaf.filename.toUtf8());
    put_text(out, leaf.content_id.toUtf8());
    put_text(out, leaf.charset);
    return out;
}

bool decode_leaf(QByteArrayView data, MimeLeaf &leaf, bool &present, bool &payload_follows) {
    Fields fields(data);
    leaf = MimeLeaf();
    leaf.number = int(std::min<quint32>(fields.u32(), quint32(INT_MAX)));
    const quint8 flags = fields.u8();
    leaf.content_type = fields.text();
    leaf.disposition = fields.text();
    leaf.filename = QString::fromUtf8(fields.text());
    leaf.content_id = QString::fromUtf8(fields.text());
    leaf.charset = fields.text();
    present = flags & PRESENT;
    payload_follows = flags & FOLLOWS;
    leaf.attached_message = flags & ATTACHED;
    leaf.inside_attached_message = flags & INSIDE;
    return fields.ok() && flags < 16 && (present || !payload_follows);
}

QByteArray encode_sizes(const Sizes &sizes) {
    QByteArray out;
    put_u64(out, quint64(std::max<qint64>(0, sizes.address_space)));
    put_u64(out, quint64(std::max<qint64>(0, sizes.resident)));
    return out;
}

std::optional<Sizes> decode_sizes(QByteArrayView data) {
    Fields fields(data);
    Sizes sizes;
    sizes.address_space = qint64(std::min<quint64>(fields.u64(), quint64(LLONG_MAX)));
    sizes.resident = qint64(std::min<quint64>(fields.u64(), quint64(LLONG_MAX)));
    if (!fields.ok()) return std::nullopt;
    return sizes;
}

QByteArray encode_counts(const MimeCounts &counts) {
    QByteArray out;
    for (const int value : {counts.parts, counts.nesting, counts.attached_messages, counts.header_fields,
                            counts.encoded_words, counts.parameters})
        put_u32(out, quint32(std::max(0, value)));
    return out;
}

std::optional<MimeCounts> decode_counts(QByteArrayView data) {
    Fields fields(data);
    MimeCounts counts;
    for (int *value : {&counts.parts, &counts.nesting, &counts.attached_messages, &counts.header_fields,
                       &counts.encoded_words, &counts.parameters})
        *value = int(std::min<quint32>(fields.u32(), quint32(INT_MAX)));
    if (!fields.ok()) return std::nullopt;
    return counts;
}

qint64 memory_allowance(qint64 message_bytes) { return std::max<qint64>(8 * message_bytes, 64 * MB); }

int cpu_seconds_allowance(qint64 message_bytes) { return int(std::min<qint64>(5 + message_bytes / (8 * MB), 3600)); }

qint64 wall_ms_allowance(qint64 message_bytes) { return 4000LL * cpu_seconds_allowance(message_bytes) + 30'000; }

qint64 answer_bytes_allowance(qint64 message_bytes) { return 4 * message_bytes + MB; }

}  // namespace envelorix::reader_protocol
