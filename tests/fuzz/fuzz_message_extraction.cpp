// Takes a received message apart the way the reader does for the responder and the backup
// (every reading it answers, in its own process here, with its answer read back record by
// record), and names its parts as they would be saved: each name must stay inside the folder.

#include "envelorix/core/errors.h"
#include "envelorix/mail/message_parts.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/mail/reader_protocol.h"
#include "envelorix/reader/mime_walk.h"
#include "envelorix/reader/reader_service.h"

#include <QDir>
#include <QtEndian>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace envelorix;
using namespace envelorix::reader_protocol;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The answer as the program reads it: whole records, each one it knows, within its bounds.
void read_back(const QByteArray &answer, qint64 message_bytes) {
    if (answer.size() > answer_bytes_allowance(message_bytes)) fail("The answer is past its allowance.");
    qsizetype at = 0;
    bool in_payload = false;
    while (at < answer.size()) {
        if (answer.size() - at < RECORD_HEAD_BYTES) fail("A record is cut.");
        const Tag tag = Tag(answer[at]);
        const quint32 length = qFromLittleEndian<quint32>(answer.constData() + at + 1);
        at += RECORD_HEAD_BYTES;
        if (quint64(answer.size() - at) < length) fail("A record is cut.");
        const QByteArrayView data(answer.constData() + at, length);
        at += length;
        MimeLeaf leaf;
        bool present = false;
        bool follows = false;
        switch (tag) {
        case Leaf:
            if (in_payload || !decode_leaf(data, leaf, present, follows)) fail("A leaf does not read back.");
            in_payload = follows;
            break;
        case Chunk:
            if (!in_payload || length > quint32(CHUNK_BYTES)) fail("A payload piece out of place.");
            break;
        case ChunkEnd:
            if (!in_payload) fail("A payload end out of place.");
            in_payload = false;
            break;
        case Counts:
            if (!decode_counts(data)) fail("Counts do not read back.");
            break;
        case Sender:
        case Refused:
            break;
        default:
            fail("A record the program does not know.");
        }
    }
    if (in_payload) fail("A payload without its end.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const char *name : {"Subject", "From", "Message-ID", "Content-Type"}) raw_message_header(message, name);
    for (const Request &request : {Request{Reading::Leaves, LeafPayloads::All, true, true, 0},
                                   Request{Reading::Leaves, LeafPayloads::Bodies, true, false, 0},
                                   Request{Reading::Leaves, LeafPayloads::PlainBody, false, false, 0},
                                   Request{Reading::Check, LeafPayloads::None, false, false, 0}}) {
        QByteArray answer;
        serve_reading(request, message, [&answer](const char *bytes, qsizetype count) { answer.append(bytes, count); });
        read_back(answer, message.size());
    }
    // The names the parts are saved under stay inside their folder.
    const QString target = QStringLiteral("/nonexistent/parts");
    const QString inside = target + QLatin1Char('/');
    try {
        for (const MimeLeaf &leaf : read_mime_leaves(message)) {
            const QString name = message_part_file_name(leaf, QStringLiteral("attachment_%1").arg(leaf.number));
            if (!QDir::cleanPath(QDir(target).filePath(name)).startsWith(inside))
                fail(qPrintable(QStringLiteral("A saved part would leave its folder: ") + name));
        }
    } catch (const AppError &) {
        // A clear error is a fine outcome for a broken message.
    }
    return 0;
}
