#pragma once

// The real transport, with a hook that runs right after a message went over the wire and
// before the server's answer: the moment a file can change or vanish "while it is sent", or
// the store can fail after the server has the mail. A second hook runs right after the first
// write of a message's content: the moment a file can change while its mail is being written.

#include "envelorix/mail/mail_transport.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <utility>

namespace envelorix::test {

class HookTransport : public MailTransport {
public:
    explicit HookTransport(std::function<void()> *hook, std::function<void()> *content_hook = nullptr)
        : _inner(default_mail_transport_factory()()), _hook(hook), _content_hook(content_hook) {
        // The waits happen in the real transport: a stop or a quit given to this one cuts them.
        _inner->set_abort([this] { return interrupted(); });
    }
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override { return _inner->read_some(timeout_ms); }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        _inner->write_all(data, timeout_ms);
        if (_content_hook && *_content_hook && _after_data_command) std::exchange(*_content_hook, {})();
        _after_data_command = data == "DATA\r\n" || data.endsWith("\r\nDATA\r\n");  // alone or closing a pipelined group
        // The end marker goes alone.
        if (*_hook && (data == ".\r\n" || data.endsWith("\r\n.\r\n"))) {
            auto hook = std::exchange(*_hook, {});
            hook();
        }
    }
    bool peer_gone() override { return _inner->peer_gone(); }
    void close() noexcept override { _inner->close(); }

private:
    std::unique_ptr<MailTransport> _inner;
    std::function<void()> *_hook;
    std::function<void()> *_content_hook;
    bool _after_data_command = false;
};

// The real transport that also keeps what the client writes, to count the commands a run
// gives. Writes of 512 bytes or more (a mail's content) are left out.
class RecordingTransport : public HookTransport {
public:
    RecordingTransport(std::function<void()> *hook, std::shared_ptr<QByteArray> written)
        : HookTransport(hook), _written(std::move(written)) {}
    void write_all(const QByteArray &data, int timeout_ms) override {
        if (data.size() < 512) *_written += data;
        HookTransport::write_all(data, timeout_ms);
    }

private:
    std::shared_ptr<QByteArray> _written;
};

// Tagged IMAP commands of that name among the written lines.
inline int imap_commands(const QByteArray &written, const char *name) {
    int count = 0;
    for (const QByteArray &line : written.split('\n')) {
        const qsizetype blank = line.indexOf(' ');
        if (line.startsWith('A') && blank > 1 && line.mid(blank + 1).startsWith(name)) ++count;
    }
    return count;
}

}  // namespace envelorix::test
