#pragma once

// A server whose answer is made as it is read: a fixed beginning, then as many generated
// lines as asked for, then a fixed end, handed out in chunks of 64 KB. For answers too long
// to script step by step (millions of lines). It ignores what the client writes, and notes
// the most heap memory in use it saw at any read, so a test can tell what the client held.

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_transport.h"

#include <QByteArray>
#include <functional>
#include <malloc.h>
#include <memory>

namespace envelorix::test {

struct GeneratedAnswer {
    QByteArray beginning;
    std::function<QByteArray(qint64 index)> line;
    qint64 lines = 0;
    QByteArray end;  // then the connection closes

    qint64 lines_read = 0;     // generated lines handed out so far
    qint64 most_heap_bytes = 0;  // the most heap in use seen at a read

    // Allocated from the heap and in blocks of their own (large allocations).
    static qint64 heap_in_use() {
        const struct mallinfo2 info = mallinfo2();
        return qint64(info.uordblks + info.hblkhd);
    }
};

class GeneratedTransport : public MailTransport {
public:
    explicit GeneratedTransport(std::shared_ptr<GeneratedAnswer> answer) : _answer(std::move(answer)) {}
    void open(const QString &, quint16, bool, int) override {}
    void start_tls(const QString &, int) override {}
    QByteArray read_some(int) override {
        _answer->most_heap_bytes = std::max(_answer->most_heap_bytes, GeneratedAnswer::heap_in_use());
        constexpr qsizetype CHUNK = 64 * 1024;
        QByteArray chunk;
        if (!_begun) {
            chunk = _answer->beginning;
            _begun = true;
        }
        while (chunk.size() < CHUNK && _answer->lines_read < _answer->lines) chunk += _answer->line(_answer->lines_read++);
        if (chunk.isEmpty() && !_ended) {
            chunk = _answer->end;
            _ended = true;
        }
        if (chunk.isEmpty()) throw MailConnectionError(QStringLiteral("The generated server closed the connection."));
        return chunk;
    }
    qint64 bytes_pending() override { return 0; }
    void write_all(const QByteArray &, int) override {}
    void close() noexcept override {}

private:
    std::shared_ptr<GeneratedAnswer> _answer;
    bool _begun = false;
    bool _ended = false;
};

inline MailTransportFactory generated_factory(const std::shared_ptr<GeneratedAnswer> &answer) {
    return [answer] { return std::make_unique<GeneratedTransport>(answer); };
}

}  // namespace envelorix::test
