#include "envelorix/reader/reader_service.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/reader/first_mailbox.h"
#include "envelorix/reader/mime_walk.h"

#include <optional>

namespace envelorix {

namespace {

using namespace reader_protocol;

class AnswerWriter {
public:
    explicit AnswerWriter(const RecordWrite &write) : _write(write) {}

    void record(Tag tag, QByteArrayView data) {
        const QByteArray head = record_head(tag, quint32(data.size()));
        _write(head.constData(), head.size());
        if (!data.isEmpty()) _write(data.data(), data.size());
    }

    // The leaf, then its payload in pieces as it is decoded when `send` says so.
    void leaf(const MimeLeaf &leaf, const PartPayload &payload, bool send) {
        const bool present = payload.present();
        send = send && present;
        record(Leaf, encode_leaf(leaf, present, send));
        if (!send) return;
        payload.write_to([this](const char *data, qsizetype size) {
            record(Chunk, QByteArrayView(data, size));
            return true;
        });
        record(ChunkEnd, {});
    }

    // A leaf whose payload was read already.
    void leaf(const MimeLeaf &leaf, const QByteArray &payload) {
        record(Leaf, encode_leaf(leaf, true, true));
        for (qsizetype at = 0; at < payload.size(); at += CHUNK_BYTES)
            record(Chunk, QByteArrayView(payload).sliced(at, std::min<qsizetype>(CHUNK_BYTES, payload.size() - at)));
        record(ChunkEnd, {});
    }

private:
    const RecordWrite &_write;
};

bool is_body_leaf(const MimeLeaf &leaf) {
    return leaf.filename.isEmpty() && leaf.disposition != "attachment" && !leaf.attached_message;
}

void serve_leaves(const Request &request, const QByteArray &message, AnswerWriter &answer) {
    if (request.sender) {
        const auto from = raw_message_header(message, "From");
        answer.record(Sender, first_mailbox_address(from.value_or(QByteArray())).toUtf8());
    }
    bool have_plain = false;
    bool have_html = false;
    // The backup's body: the first plain text in walk order, else a single leaf's payload.
    std::optional<std::pair<MimeLeaf, QByteArray>> first_leaf;
    int leaves = 0;
    bool body_sent = false;
    visit_mime_leaves(message, [&](const MimeLeaf &leaf, const PartPayload &payload) {
        if (request.top_level_only && leaf.inside_attached_message) return;
        ++leaves;
        switch (request.payloads) {
        case LeafPayloads::None:
            return answer.leaf(leaf, payload, false);
        case LeafPayloads::All:
            return answer.leaf(leaf, payload, true);
        case LeafPayloads::Bodies: {
            bool send = false;
            if (is_body_leaf(leaf) && leaf.content_type == "text/plain" && !have_plain) send = have_plain = true;
            if (is_body_leaf(leaf) && leaf.content_type == "text/html" && !have_html) send = have_html = true;
            return answer.leaf(leaf, payload, send);
        }
        case LeafPayloads::PlainBody:
            if (body_sent) return;
            if (leaf.content_type == "text/plain" && leaf.disposition != "attachment") {
                answer.leaf(leaf, payload, true);
                body_sent = true;
            } else if (leaf.number == 1) {
                first_leaf.emplace(leaf, payload.present() ? payload.bytes() : QByteArray());
            }
            return;
        }
    });
    // A message that is not multipart is its own single leaf.
    if (request.payloads == LeafPayloads::PlainBody && !body_sent && leaves == 1 && first_leaf)
        answer.leaf(first_leaf->first, first_leaf->second);
}

void serve_check(const QByteArray &message, AnswerWriter &answer) {
    if (const auto reason = mime_limits_exceeded(message)) {
        answer.record(Refused, reason->toUtf8());
        return;
    }
    // Read whole, as a receiver reads it: what does not fit in the limits ends the reader here.
    visit_mime_leaves(message, [](const MimeLeaf &, const PartPayload &) {});
    answer.record(Counts, encode_counts(count_mime_structure(message)));
}

}  // namespace

void serve_reading(const Request &request, const QByteArray &message, const RecordWrite &write) {
    AnswerWriter answer(write);
    try {
        if (request.reading == Reading::Check) return serve_check(message, answer);
        serve_leaves(request, message, answer);
    } catch (const MailError &error) {
        // Over a count no mail reaches: named by it, read no further.
        answer.record(Refused, error.message().toUtf8());
    }
}

}  // namespace envelorix
