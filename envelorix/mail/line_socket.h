#pragma once

// Line-oriented reading and writing over a MailTransport, shared by the SMTP and IMAP
// clients. Every wait on the peer lasts at most the socket's time-out, and every answer
// has an overall deadline.

#include "envelorix/mail/mail_transport.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <memory>

namespace envelorix {

class LineSocket {
public:
    // A line longer than this is a broken or hostile peer, not mail.
    static constexpr qint64 MAX_LINE_BYTES = 64 * 1024 * 1024;
    // What holding one more line costs beyond its bytes, so that endless short lines
    // exhaust an answer's budget as surely as one long one.
    static constexpr qint64 LINE_COST_BYTES = 64;

    LineSocket(std::unique_ptr<MailTransport> transport, int timeout_ms);
    ~LineSocket();

    void open(const QString &host, quint16 port, bool implicit_tls);
    // Refuses, and closes, when the server already sent bytes that would be read as if they
    // came through the encrypted channel.
    void start_tls(const QString &host);
    // A server gets this many bytes per second on top of the time-out to finish an answer.
    static constexpr qint64 MIN_READ_BYTES_PER_SECOND = 4096;

    // Starts reading one answer of the server: its lines and literals together may hold at
    // most budget bytes, so a hostile peer cannot make the client hold more in memory. The
    // whole answer must arrive within the time-out, extended by the time the bytes received
    // need at MIN_READ_BYTES_PER_SECOND: a server that trickles bytes cannot hold the client.
    // timeout_ms replaces the socket's time-out for this answer (a negative value keeps it).
    void begin_answer(qint64 budget, int timeout_ms = -1);
    // Starts one command of the client: however its answers are read, and whatever they
    // announce, they all end within ceiling_ms (none when ceiling_ms is not positive). A
    // server that trickles bytes fast enough to keep each answer's deadline moving cannot
    // hold the client for longer than that.
    void begin_command(int ceiling_ms);
    // One line without its CRLF (or bare LF).
    QByteArray read_line();
    // Refuses before reading when size exceeds what is left of the answer's budget.
    QByteArray read_exact(qint64 size);
    // Each step of progress may take timeout_ms (a negative value: the socket's time-out).
    void write(const QByteArray &data, int timeout_ms = -1);
    void close() noexcept;

    // While an object of this class lives, a stop request does not cut the socket's waits
    // short (see MailTransport::set_interruptible).
    class OutcomeWait {
    public:
        explicit OutcomeWait(LineSocket &socket) : _socket(socket) { _socket._transport->set_interruptible(false); }
        ~OutcomeWait() { _socket._transport->set_interruptible(true); }
        OutcomeWait(const OutcomeWait &) = delete;
        OutcomeWait &operator=(const OutcomeWait &) = delete;

    private:
        LineSocket &_socket;
    };

    int timeout_ms() const { return _timeout_ms; }
    // True after a failure of the connection itself; nothing more should be sent.
    bool broken() const { return _broken; }

private:
    void _fill();
    qsizetype _unread() const { return _buffer.size() - _read_from; }
    QByteArray _take(qsizetype size, qsizetype skip);
    [[noreturn]] void _fail_too_large(const QString &message);
    [[noreturn]] void _fail_too_slow();

    std::unique_ptr<MailTransport> _transport;
    int _timeout_ms;
    // Bytes received and not yet read start at _read_from: a long answer read line by line is
    // not moved in memory once per line.
    QByteArray _buffer;
    qsizetype _read_from = 0;
    bool _broken = false;
    qint64 _answer_budget = MAX_LINE_BYTES;
    int _answer_timeout_ms = 0;
    qint64 _answer_allowed_ms = 0;  // the answer's time-out and the allowance its bytes earned
    QDeadlineTimer _answer_deadline{QDeadlineTimer::Forever};
    QDeadlineTimer _command_deadline{QDeadlineTimer::Forever};
};

}  // namespace envelorix
