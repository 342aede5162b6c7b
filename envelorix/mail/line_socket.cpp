#include "envelorix/mail/line_socket.h"

#include "envelorix/mail/mail_errors.h"

#include <algorithm>
#include <utility>

namespace envelorix {

qint64 held_bytes(const QByteArray &bytes) {
    if (bytes.isNull()) return 0;
    // The array's header (reference count, flags, capacity), its bytes and the terminating NUL,
    // in an allocation that carries a header of its own and is rounded up to 16 bytes.
    constexpr qint64 ARRAY_HEADER = 16, ALLOCATION_HEADER = 8, ALIGNMENT = 16, SMALLEST = 32;
    const qint64 requested = ARRAY_HEADER + bytes.capacity() + 1 + ALLOCATION_HEADER;
    return std::max(SMALLEST, (requested + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
}

LineSocket::LineSocket(std::unique_ptr<MailTransport> transport, int timeout_ms)
    : _transport(std::move(transport)), _timeout_ms(timeout_ms) {}

LineSocket::~LineSocket() { close(); }

void LineSocket::open(const QString &host, quint16 port, bool implicit_tls) {
    _peer = QStringLiteral("%1:%2").arg(host).arg(port);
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
    _answer_open = true;
    _answer_timeout_ms = timeout_ms < 0 ? _timeout_ms : timeout_ms;
    _answer_started_ms = clock_ms();
    _earned_bytes = 0;
    _item_earned_bytes = 0;
}

void LineSocket::renew_budget(qint64 budget) { _answer_budget = budget; }

void LineSocket::begin_command(int ceiling_ms) {
    _command_deadline_ms = ceiling_ms > 0 ? clock_ms() + ceiling_ms : -1;
}

// An answer may take the time-out, plus the time its earning bytes need at the slowest rate
// still taken for a working server; so a server that keeps sending what was not asked for is
// held to the time-out, however fast it sends.
qint64 LineSocket::_answer_allowed_ms() const {
    return _answer_timeout_ms + _earned_bytes * 1000 / MIN_READ_BYTES_PER_SECOND;
}

qint64 LineSocket::_answer_deadline_ms() const { return _answer_started_ms + _answer_allowed_ms(); }

void LineSocket::_earn(qint64 bytes) {
    if (bytes <= 0) return;
    _earned_bytes += bytes;
    _item_earned_bytes += bytes;
}

void LineSocket::_defer_deadlines(qint64 ms) {
    if (ms <= 0) return;
    if (_answer_open) _answer_started_ms += ms;
    if (_command_deadline_ms >= 0) _command_deadline_ms += ms;
}

void LineSocket::begin_item() { _item_earned_bytes = 0; }

void LineSocket::forfeit_item() {
    _earned_bytes -= _item_earned_bytes;
    _item_earned_bytes = 0;
}

QByteArray LineSocket::_receive() {
    // A large answer whose bytes keep coming never waits, so the transport never gets to look at
    // a stop: it is looked at here, before each chunk.
    if (_transport->stop_asked()) {
        _broken = true;
        close();
        throw MailStoppedError(QStringLiteral("Stopped while reading from %1.").arg(_server()));
    }
    // Reads before any begin_answer keep the plain time-out per read.
    const qint64 now = clock_ms();
    const int wait_limit = _answer_open ? _answer_timeout_ms : _timeout_ms;
    qint64 left = _answer_open ? _answer_deadline_ms() - now : _timeout_ms;
    const bool command_ends_first = _command_deadline_ms >= 0 && _command_deadline_ms - now < left;
    if (command_ends_first) left = _command_deadline_ms - now;
    if (left <= 0) _fail_too_slow();
    try {
        // Whole seconds, so a silent server gets the time-out as set; the deadline is checked
        // again before the next read.
        const qint64 wait = std::min<qint64>(wait_limit, (left + 999) / 1000 * 1000);
        return _transport->read_some(static_cast<int>(wait));
    } catch (const MailTimeoutError &timeout) {
        _broken = true;
        if (command_ends_first) _fail_too_slow();
        // This read waited only for what was left: the text names the answer's whole wait.
        throw MailTimeoutError(_answer_open ? _answer_allowed_ms() : _timeout_ms, timeout.peer());
    } catch (...) {
        _broken = true;
        throw;
    }
}

void LineSocket::_fill() {
    const QByteArray chunk = _receive();
    if (_read_from > 0) {
        _buffer.remove(0, _read_from);
        _read_from = 0;
    }
    _buffer += chunk;
}

// The next size bytes, then skip more bytes passed over.
QByteArray LineSocket::_take(qsizetype size, qsizetype skip) {
    // The whole buffer is handed over as it is, not copied.
    if (_read_from == 0 && size == _buffer.size()) return std::exchange(_buffer, {});
    QByteArray data = _buffer.mid(_read_from, size);
    _read_from += size + skip;
    if (_read_from >= _buffer.size()) {
        _buffer.clear();
        _read_from = 0;
    }
    return data;
}

QString LineSocket::_server() const {
    return _peer.isEmpty() ? QStringLiteral("The server") : QStringLiteral("The server %1").arg(_peer);
}

void LineSocket::_fail_too_slow() {
    fail(QStringLiteral("%1 did not finish its answer in time; the connection was closed.").arg(_server()));
}

void LineSocket::fail(const QString &message) {
    _broken = true;
    close();
    throw MailConnectionError(message);
}

void LineSocket::hold(qint64 bytes) {
    if (bytes > _answer_budget)
        fail(QStringLiteral("%1 sent an answer that is too large.").arg(_server()));
    _answer_budget -= bytes;
}

QByteArray LineSocket::read_line(Holding holding, qint64 earning) {
    const qint64 cost = holding == Holding::Counted ? LINE_COST_BYTES : 0;
    // The bytes of this line already looked at for earning: those that arrived while it was
    // still coming earn before the next wait, as they arrive.
    qint64 considered = 0;
    const auto earn_up_to = [&](qint64 length) {
        const qint64 limit = earning < 0 ? length : std::min(length, earning);
        if (limit > considered) {
            _earn(limit - considered);
            considered = limit;
        }
    };
    qint64 searched = 0;
    for (;;) {
        const qint64 found = _buffer.indexOf('\n', _read_from + searched);
        if (found >= 0) {
            const qint64 end = found - _read_from;
            if (end + cost > _answer_budget)
                fail(QStringLiteral("%1 sent an answer that is too large.").arg(_server()));
            if (holding == Holding::Counted) _answer_budget -= end + cost;
            earn_up_to(end + 1);
            QByteArray line = _take(end, 1);
            if (line.endsWith('\r')) line.chop(1);
            return line;
        }
        searched = _unread();
        if (_unread() > MAX_LINE_BYTES)
            fail(QStringLiteral("%1 sent a line that is too long.").arg(_server()));
        if (_unread() + cost > _answer_budget)
            fail(QStringLiteral("%1 sent an answer that is too large.").arg(_server()));
        earn_up_to(_unread());
        _fill();
    }
}

QByteArray LineSocket::read_exact(qint64 size, Holding holding, bool earns) {
    if (size > _answer_budget) {
        fail(
            QStringLiteral("%1 announced %2 bytes, more than an answer may hold.").arg(_server()).arg(size));
    }
    if (holding == Holding::Counted) _answer_budget -= size;
    if (_unread() >= size) {
        if (earns) _earn(size);
        return _take(size, 0);
    }
    // Read into an array of its own size: a buffer that grew chunk by chunk and was then copied
    // out would hold the bytes up to three times over.
    QByteArray data;
    data.reserve(qsizetype(size));
    data.append(QByteArrayView(_buffer).sliced(_read_from));
    if (earns) _earn(data.size());
    _buffer.clear();
    _read_from = 0;
    while (data.size() < size) {
        QByteArray chunk = _receive();
        const qsizetype wanted = qsizetype(size) - data.size();
        const qsizetype used = std::min(wanted, chunk.size());
        data.append(QByteArrayView(chunk).first(used));
        if (earns) _earn(used);
        if (used < chunk.size()) _buffer = chunk.sliced(used);
    }
    return data;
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
