#pragma once

// A message as it goes onto the wire: pieces already written, and files whose bytes are read
// from their descriptor and base64 encoded while the message is sent, so what sending costs
// in memory does not grow with the files.

#include "envelorix/core/opened_file.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace envelorix {

class OutgoingMessage {
public:
    OutgoingMessage() = default;
    // A message held whole.
    explicit OutgoingMessage(QByteArray text);

    void add_text(QByteArray text);
    // Keeps `owner` alive as long as the message: what holds the bytes of texts added as views.
    void keep(std::shared_ptr<void> owner) { _owners.push_back(std::move(owner)); }
    void add_file(std::shared_ptr<const OpenedFile> file);
    // Text written only while the message is sent, so a large text is never held written out
    // whole: `produce` hands `size` octets over (the same each time it is called) in pieces of
    // whole lines with CRLF line ends, the last piece's end being the segment's end.
    using Producer = std::function<void(const std::function<void(const QByteArray &)> &)>;
    void add_produced(qint64 size, Producer produce);

    // The message's size in octets as written, before dot-stuffing; its files as opened.
    qint64 size() const;
    // The largest of its files; null when it has none.
    const OpenedFile *largest_file() const;
    // Octets of `raw` bytes as base64 lines of 76 characters, each ended by CRLF.
    static qint64 base64_lines_size(qint64 raw);

    // Hands the message over in pieces of bounded size, dot-stuffed with CRLF line ends, without
    // its end marker. A file is read from its descriptor up to the size it had when opened; one
    // that changed meanwhile (its size or modification time, checked once it is read) raises
    // MailFileChangedError, a failure to read it an I/O error.
    void write_dot_stuffed(const std::function<void(const QByteArray &)> &write) const;

    // Raw bytes of a file read for one write: whole base64 lines.
    static constexpr qint64 FILE_CHUNK_BYTES = 57 * 16 * 1024;

private:
    // A piece of written text (CRLF line ends; it starts at a line start and, unless it is the
    // last, ends with a line end), text of that kind produced as it is sent, or a file encoded
    // as base64 lines of 76 characters.
    struct Segment {
        QByteArray text;
        std::shared_ptr<const OpenedFile> file;
        Producer produce;
        qint64 produced_size = 0;
    };

    std::vector<Segment> _segments;
    std::vector<std::shared_ptr<void>> _owners;
};

// CRLF line ends, a leading dot doubled, and a final CRLF.
QByteArray dot_stuffed(const QByteArray &message);

}  // namespace envelorix
