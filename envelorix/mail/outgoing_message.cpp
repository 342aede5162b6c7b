#include "envelorix/mail/outgoing_message.h"

#include "envelorix/mail/mail_errors.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace envelorix {

namespace {

constexpr qsizetype LINE_CHARACTERS = 76;
// Written text handed over at a time.
constexpr qsizetype TEXT_PIECE_BYTES = 1024 * 1024;

// Base64 of `raw`, in lines of 76 characters each ended by CRLF.
void append_base64_lines(QByteArray &out, QByteArrayView raw) {
    const QByteArray encoded = QByteArray::fromRawData(raw.data(), raw.size()).toBase64();
    for (qsizetype start = 0; start < encoded.size(); start += LINE_CHARACTERS) {
        out += QByteArrayView(encoded).sliced(start, std::min(LINE_CHARACTERS, encoded.size() - start));
        out += "\r\n";
    }
}

// Reads the file from its descriptor in chunks of whole base64 lines, hands each over encoded
// and checks, once it is read, that the file is the one that was opened. A released file is
// opened again for its turn only, and released after it.
void write_file(const OpenedFile &file, const std::function<void(const QByteArray &)> &write) {
    if (!file.reopen()) throw MailFileChangedError(file.path());
    struct Release {
        const OpenedFile &file;
        ~Release() { file.release(); }
    } release{file};
    QByteArray raw(qsizetype(std::min(file.size(), OutgoingMessage::FILE_CHUNK_BYTES)), Qt::Uninitialized);
    QByteArray lines;
    for (qint64 offset = 0; offset < file.size();) {
        const qint64 wanted = std::min<qint64>(raw.size(), file.size() - offset);
        const qint64 read = file.read_at(offset, raw.data(), wanted);
        // Shorter than when it was opened: cut while it was read.
        if (read < wanted) throw MailFileChangedError(file.path());
        lines.clear();
        append_base64_lines(lines, QByteArrayView(raw.constData(), qsizetype(read)));
        write(lines);
        offset += read;
    }
    if (!file.unchanged_since_opened()) throw MailFileChangedError(file.path());
}

}  // namespace

namespace {

// Hands `message` over dot-stuffed in pieces of about `piece_bytes` (whole lines each, a longer
// line alone), so a large text is never held twice.
void write_stuffed_pieces(const QByteArray &message, qsizetype piece_bytes,
                          const std::function<void(const QByteArray &)> &write) {
    QByteArray out;
    out.reserve(std::min(message.size() + message.size() / 40 + 8, piece_bytes + piece_bytes / 40 + 8));
    qsizetype start = 0;
    while (start < message.size()) {
        qsizetype end = message.indexOf('\n', start);
        if (end < 0) end = message.size();
        qsizetype content_end = end;
        if (content_end > start && message[content_end - 1] == '\r') --content_end;
        if (!out.isEmpty() && out.size() + (content_end - start) > piece_bytes) {
            write(out);
            out.clear();
        }
        if (content_end > start && message[start] == '.') out += '.';
        out += QByteArrayView(message).sliced(start, content_end - start);
        out += "\r\n";
        start = end + 1;
    }
    if (!out.isEmpty()) write(out);
}

}  // namespace

QByteArray dot_stuffed(const QByteArray &message) {
    QByteArray whole;
    write_stuffed_pieces(message, std::numeric_limits<qsizetype>::max() / 2,
                         [&whole](const QByteArray &piece) { whole = piece; });
    return whole;
}

OutgoingMessage::OutgoingMessage(QByteArray text) { add_text(std::move(text)); }

void OutgoingMessage::add_text(QByteArray text) {
    if (!text.isEmpty()) _segments.push_back({std::move(text), nullptr, {}, 0});
}

void OutgoingMessage::add_file(std::shared_ptr<const OpenedFile> file) {
    _segments.push_back({QByteArray(), std::move(file), {}, 0});
}

void OutgoingMessage::add_produced(qint64 size, Producer produce) {
    if (size > 0) _segments.push_back({QByteArray(), nullptr, std::move(produce), size});
}

qint64 OutgoingMessage::base64_lines_size(qint64 raw) {
    const qint64 characters = (raw + 2) / 3 * 4;
    return characters + 2 * ((characters + LINE_CHARACTERS - 1) / LINE_CHARACTERS);
}

qint64 OutgoingMessage::size() const {
    qint64 total = 0;
    for (const Segment &segment : _segments)
        total += segment.file ? base64_lines_size(segment.file->size())
                              : segment.produce ? segment.produced_size : segment.text.size();
    return total;
}

const OpenedFile *OutgoingMessage::largest_file() const {
    const OpenedFile *largest = nullptr;
    for (const Segment &segment : _segments)
        if (segment.file && (!largest || segment.file->size() > largest->size())) largest = segment.file.get();
    return largest;
}

void OutgoingMessage::write_dot_stuffed(const std::function<void(const QByteArray &)> &write) const {
    for (const Segment &segment : _segments) {
        // Base64 lines never start with a dot: a file needs no stuffing.
        if (segment.file) write_file(*segment.file, write);
        else if (segment.produce)
            segment.produce([&write](const QByteArray &piece) { write_stuffed_pieces(piece, TEXT_PIECE_BYTES, write); });
        else write_stuffed_pieces(segment.text, TEXT_PIECE_BYTES, write);
    }
}

}  // namespace envelorix
