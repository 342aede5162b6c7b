#pragma once

// Line-oriented reading and writing over a MailTransport, shared by the SMTP and IMAP
// clients. Every wait on the peer lasts at most the socket's time-out, and every answer
// has an overall deadline.

#include "envelorix/mail/mail_transport.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace envelorix {

// What keeping a byte array costs in memory: its allocation with the allocator's own header
// and rounding, not only its bytes. Nothing for a null one.
qint64 held_bytes(const QByteArray &bytes);

class LineSocket {
public:
    // A line longer than this is a broken or hostile peer, not mail.
    static constexpr qint64 MAX_LINE_BYTES = 64 * 1024 * 1024;
    // What holding one more line costs beyond its bytes, for lines the socket counts itself
    // (Holding::Counted), so that endless short lines exhaust an answer's budget as surely as
    // one long one.
    static constexpr qint64 LINE_COST_BYTES = 64;
    // A server gets the time its answer's bytes need at this rate on top of the time-out.
    static constexpr qint64 MIN_READ_BYTES_PER_SECOND = 4096;

    LineSocket(std::unique_ptr<MailTransport> transport, int timeout_ms);
    ~LineSocket();

    void open(const QString &host, quint16 port, bool implicit_tls);
    // Refuses, and closes, when the server already sent bytes that would be read as if they
    // came through the encrypted channel.
    void start_tls(const QString &host);

    // Starts reading one answer of the server: what the client holds of it may be at most
    // budget bytes, so a hostile peer cannot make the client hold more in memory. The whole
    // answer must arrive within the time-out, extended by the time the bytes that earn it
    // need at MIN_READ_BYTES_PER_SECOND (every byte earns unless the reader says otherwise,
    // see read_line and forfeit_item). timeout_ms replaces the socket's time-out for this
    // answer (a negative value keeps it).
    void begin_answer(qint64 budget, int timeout_ms = -1);
    // A new budget for what is held, within the same answer and its deadline: for a reader
    // that hands each part of a long answer on and keeps none.
    void renew_budget(qint64 budget);
    // Starts one command of the client: however its answers are read, and whatever they
    // announce, they all end within ceiling_ms (none when ceiling_ms is not positive).
    void begin_command(int ceiling_ms);

    // Counted: a line read counts against the answer's budget with LINE_COST_BYTES. ByCaller:
    // the line must fit in what is left of the budget while it is read, and the caller says
    // with hold() what it keeps.
    enum class Holding { Counted, ByCaller };
    // One line without its CRLF (or bare LF). At most `earning` of its bytes earn the answer
    // time (negative: all of them).
    QByteArray read_line(Holding holding = Holding::Counted, qint64 earning = -1);
    // Refuses before reading when size exceeds what is left of the answer's budget. The bytes
    // earn the answer time when `earns`.
    QByteArray read_exact(qint64 size, Holding holding = Holding::Counted, bool earns = true);
    // What the caller keeps of the answer: past the budget the connection is closed and the
    // answer refused as too large.
    void hold(qint64 bytes);
    // Gives back what was held of bytes the caller let go of.
    void release(qint64 bytes) { _answer_budget += bytes; }
    // Marks the start of one item of the answer (a line with its literals). What the item's
    // bytes earned is taken back by forfeit_item when the item proves not to be part of what
    // was asked for: such bytes never make the server's answer longer to wait for.
    void begin_item();
    void forfeit_item();

    // Each step of progress may take timeout_ms (a negative value: the socket's time-out).
    void write(const QByteArray &data, int timeout_ms = -1);
    // Whether the peer is known to have closed or reset the connection, or it failed; asks
    // without waiting (see MailTransport::peer_gone).
    bool peer_gone() const { return _broken || _transport->peer_gone(); }
    void close() noexcept;
    // Closes the connection and raises MailConnectionError with message: an answer that must
    // not be read any further.
    [[noreturn]] void fail(const QString &message);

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

    // While an object of this class lives, the time passes on the client's account, not the
    // server's: what the client does with a part of an answer it was handed (a rule checked
    // against a message, the message written to disk) moves the answer's and the command's
    // deadlines on by as long as it took. The server's bytes wait in the connection meanwhile.
    class ClientTime {
    public:
        explicit ClientTime(LineSocket &socket) : _socket(socket), _started_ms(socket.clock_ms()) {}
        ~ClientTime() { _socket._defer_deadlines(_socket.clock_ms() - _started_ms); }
        ClientTime(const ClientTime &) = delete;
        ClientTime &operator=(const ClientTime &) = delete;

    private:
        LineSocket &_socket;
        const qint64 _started_ms;
    };

    int timeout_ms() const { return _timeout_ms; }
    // True after a failure of the connection itself; nothing more should be sent.
    bool broken() const { return _broken; }
    // "host:port" of the peer, once opened.
    const QString &peer() const { return _peer; }
    // The transport's clock (see MailTransport::clock_ms).
    qint64 clock_ms() const { return _transport->clock_ms(); }

private:
    // One chunk from the peer within the answer's deadlines; a stop asked ends the read first.
    QByteArray _receive();
    void _fill();
    qsizetype _unread() const { return _buffer.size() - _read_from; }
    QByteArray _take(qsizetype size, qsizetype skip);
    void _earn(qint64 bytes);
    void _defer_deadlines(qint64 ms);
    qint64 _answer_deadline_ms() const;
    qint64 _answer_allowed_ms() const;
    QString _server() const;
    [[noreturn]] void _fail_too_slow();

    std::unique_ptr<MailTransport> _transport;
    int _timeout_ms;
    QString _peer;
    // Bytes received and not yet read start at _read_from: a long answer read line by line is
    // not moved in memory once per line.
    QByteArray _buffer;
    qsizetype _read_from = 0;
    bool _broken = false;
    qint64 _answer_budget = MAX_LINE_BYTES;
    bool _answer_open = false;  // begin_answer was called
    int _answer_timeout_ms = 0;
    qint64 _answer_started_ms = 0;
    qint64 _earned_bytes = 0;       // of this answer: what extends its deadline
    qint64 _item_earned_bytes = 0;  // of that, by the current item
    qint64 _command_deadline_ms = -1;  // none when negative
};

}  // namespace envelorix
