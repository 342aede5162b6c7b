#include "envelorix/mail/line_socket.h"

#include "envelorix/mail/mail_errors.h"

#include <algorithm>

namespace envelorix {

LineSocket::LineSocket(std::unique_ptr<MailTransport> transport, int timeout_ms)
    : _transport(std::move(transport)), _timeout_ms(timeout_ms) {}

LineSocket::~LineSocket() { close(); }

void LineSocket::open(const QString &host, quint16 port, bool implicit_tls) {
    try {
        _transport->open(host, port, implicit_tls, _timeout_ms);
    } catch (...) {
        _broken = true;
        throw;
    }
}

void LineSocket::start_tls(const QString &host) {
    if (_unread() > 0 || _transport->bytes_pending() > 0) {
        _broken = true;
        close();
        throw MailConnectionError(QStringLiteral(
            "The server sent data before the TLS handshake; the connection was closed."));
    }
    try {
        _transport->start_tls(host, _timeout_ms);
    } catch (...) {
        _broken = true;
        throw;
    }
}

void LineSocket::begin_answer(qint64 budget, int timeout_ms) {
    _answer_budget = budget;
    _answer_timeout_ms = timeout_ms < 0 ? _timeout_ms : timeout_ms;
    _answer_deadline = QDeadlineTimer(_answer_timeout_ms);
    _answer_allowed_ms = _answer_timeout_ms;
}

void LineSocket::begin_command(int ceiling_ms) {
    _command_deadline = ceiling_ms > 0 ? QDeadlineTimer(ceiling_ms) : QDeadlineTimer(QDeadlineTimer::Forever);
}

void LineSocket::_fill() {
    // Answers read without begin_answer (none today) keep the plain time-out per read.
    const bool per_read = _answer_deadline.isForever();
    const int wait_limit = per_read ? _timeout_ms : _answer_timeout_ms;
    qint64 left = per_read ? _timeout_ms : _answer_deadline.remainingTime();
    const bool command_ends_first =
        !_command_deadline.isForever() && _command_deadline.remainingTime() < left;
    if (command_ends_first) left = _command_deadline.remainingTime();
    if (left <= 0) _fail_too_slow();
    QByteArray chunk;
    try {
        // Whole seconds, so a silent server gets the time-out as set; the deadline is checked
        // again before the next read.
        const qint64 wait = std::min<qint64>(wait_limit, (left + 999) / 1000 * 1000);
        chunk = _transport->read_some(static_cast<int>(wait));
    } catch (const MailTimeoutError &timeout) {
        _broken = true;
        if (command_ends_first) _fail_too_slow();
        // This read waited only for what was left: the text names the answer's whole wait.
        throw MailTimeoutError(per_read ? _timeout_ms : _answer_allowed_ms, timeout.peer());
    } catch (...) {
        _broken = true;
        throw;
    }
    if (!per_read) {
        const qint64 allowance = chunk.size() * 1000 / MIN_READ_BYTES_PER_SECOND;
        _answer_deadline = QDeadlineTimer(_answer_deadline.remainingTime() + allowance);
        _answer_allowed_ms += allowance;
    }
    if (_read_from > 0) {
        _buffer.remove(0, _read_from);
        _read_from = 0;
    }
    _buffer += chunk;
}

// The next size bytes, then skip more bytes passed over.
QByteArray LineSocket::_take(qsizetype size, qsizetype skip) {
    QByteArray data = _buffer.mid(_read_from, size);
    _read_from += size + skip;
    if (_read_from >= _buffer.size()) {
        _buffer.clear();
        _read_from = 0;
    }
    return data;
}

void LineSocket::_fail_too_slow() {
    _broken = true;
    close();
    throw MailConnectionError(
        QStringLiteral("The server did not finish its answer in time; the connection was closed."));
}

void LineSocket::_fail_too_large(const QString &message) {
    _broken = true;
    close();
    throw MailConnectionError(message);
}

QByteArray LineSocket::read_line() {
    qint64 searched = 0;
    for (;;) {
        const qint64 found = _buffer.indexOf('\n', _read_from + searched);
        if (found >= 0) {
            const qint64 end = found - _read_from;
            if (end + LINE_COST_BYTES > _answer_budget) {
                _fail_too_large(QStringLiteral("The server sent an answer that is too large."));
            }
            _answer_budget -= end + LINE_COST_BYTES;
            QByteArray line = _take(end, 1);
            if (line.endsWith('\r')) line.chop(1);
            return line;
        }
        searched = _unread();
        if (_unread() > MAX_LINE_BYTES) {
            _fail_too_large(QStringLiteral("The server sent a line that is too long."));
        }
        if (_unread() + LINE_COST_BYTES > _answer_budget) {
            _fail_too_large(QStringLiteral("The server sent an answer that is too large."));
        }
        _fill();
    }
}

QByteArray LineSocket::read_exact(qint64 size) {
    if (size > _answer_budget) {
        _fail_too_large(QStringLiteral("The server announced %1 bytes, more than an answer may hold.").arg(size));
    }
    _answer_budget -= size;
    while (_unread() < size) _fill();
    return _take(size, 0);
}

void LineSocket::write(const QByteArray &data, int timeout_ms) {
    try {
        _transport->write_all(data, timeout_ms < 0 ? _timeout_ms : timeout_ms);
    } catch (...) {
        _broken = true;
        throw;
    }
}

void LineSocket::close() noexcept {
    if (_transport) _transport->close();
}

}  // namespace envelorix
