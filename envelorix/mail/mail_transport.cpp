#include "envelorix/mail/mail_transport.h"

#include "envelorix/mail/mail_deadline.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/tls_trust.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QSslSocket>
#include <QStringList>

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace envelorix {

namespace {

// A sending peer that reads slowly still gets this many bytes per second on top of the
// time-out; a peer that stops reading does not hold the client beyond that.
constexpr qint64 MIN_WRITE_BYTES_PER_SECOND = 4096;

// What the socket takes in ahead of the reader. Unbounded, a server sending a large message
// fills the socket's buffers with all of it before the reader gets a chunk to look at a stop
// between, and freeing the TLS buffers that held it, which are wiped first, holds up a quit.
constexpr qint64 READ_AHEAD_BYTES = 1024 * 1024;

}  // namespace

qint64 MailTransport::clock_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SslTransport::_wait(const QDeadlineTimer &deadline, const std::function<bool(int)> &wait) {
    for (;;) {
        if (interrupted()) {
            _socket->abort();
            throw MailStoppedError(QStringLiteral("Stopped while waiting for %1.").arg(_peer));
        }
        const int slice = stop_slice_ms(deadline);
        if (wait(slice)) return true;
        // A real failure (closed, refused, a failed handshake) ends the wait; a slice that
        // merely ran out goes on until the deadline.
        const auto error = _socket->error();
        const bool slice_ran_out =
            error == QAbstractSocket::SocketTimeoutError || error == QAbstractSocket::UnknownSocketError;
        if (!slice_ran_out || _socket->state() == QAbstractSocket::UnconnectedState) return false;
        if (deadline.hasExpired()) return false;
    }
}

SslTransport::SslTransport(NameLookups lookups) : _lookups(std::move(lookups)) {}

SslTransport::SslTransport(NameResolver resolver) : _lookups(std::move(resolver)) {}

SslTransport::~SslTransport() { close(); }

void SslTransport::open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) {
    close();
    _peer = QStringLiteral("%1:%2").arg(host).arg(port);
    _socket = std::make_unique<QSslSocket>();
    _socket->setSslConfiguration(mail_tls_configuration());
    _socket->setReadBufferSize(READ_AHEAD_BYTES);
    _socket->setPeerVerifyName(host);
    _socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QDeadlineTimer deadline(timeout_ms);
    // The wait for the connection is cut into short slices that look at a stop request; a
    // slice that runs out must not give the attempt up, so the connection is made here
    // rather than by the socket's own wait.
    const qintptr descriptor = connect_tcp({host, port, _peer, _lookups, timeout_ms, [this] { return interrupted(); }},
                                           deadline);
    if (!_socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState)) {
        ::close(static_cast<int>(descriptor));
        throw MailConnectionError(
            QStringLiteral("Could not connect to %1: %2").arg(_peer, _socket->errorString()));
    }
    // Small TLS records would otherwise wait on delayed acknowledgements.
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (implicit_tls) _socket->startClientEncryption();
    if (implicit_tls && !_wait(deadline, [this](int ms) { return _socket->waitForEncrypted(ms); })) {
        _fail_tls(QStringLiteral("TLS handshake with %1 failed").arg(_peer));
    }
}

void SslTransport::start_tls(const QString &host, int timeout_ms) {
    if (!_socket) throw MailConnectionError(QStringLiteral("The connection is not open."));
    _socket->setPeerVerifyName(host);
    _socket->startClientEncryption();
    const QDeadlineTimer deadline(timeout_ms);
    if (!_wait(deadline, [this](int ms) { return _socket->waitForEncrypted(ms); })) {
        _fail_tls(QStringLiteral("STARTTLS handshake with %1 failed").arg(_peer));
    }
}

void SslTransport::_fail_tls(const QString &what) {
    QStringList reasons;
    for (const QSslError &error : _socket->sslHandshakeErrors()) reasons << error.errorString();
    if (reasons.isEmpty()) reasons << _socket->errorString();
    QString text = QStringLiteral("%1: %2").arg(what, reasons.join(QStringLiteral("; ")));
    _socket->abort();
    throw MailConnectionError(text);
}

void SslTransport::_fail_wait(const QString &what, int timeout_ms) {
    const bool timed_out = _socket->error() == QAbstractSocket::SocketTimeoutError &&
                           _socket->state() == QAbstractSocket::ConnectedState;
    if (timed_out) {
        throw MailConnectionError(QStringLiteral("Timed out after %1 seconds %2 %3.")
                                      .arg(seconds_text(timeout_ms))
                                      .arg(what, _peer));
    }
    throw MailConnectionError(QStringLiteral("The connection to %1 was closed.").arg(_peer));
}

QByteArray SslTransport::read_some(int timeout_ms) {
    if (!_socket) throw MailConnectionError(QStringLiteral("The connection is not open."));
    QDeadlineTimer deadline(timeout_ms);
    while (_socket->bytesAvailable() == 0) {
        if (deadline.hasExpired() || !_wait(deadline, [this](int ms) { return _socket->waitForReadyRead(ms); })) {
            const bool timed_out =
                deadline.hasExpired() || _socket->error() == QAbstractSocket::SocketTimeoutError;
            if (timed_out && _socket->state() == QAbstractSocket::ConnectedState)
                throw MailTimeoutError(timeout_ms, _peer);
            _fail_wait(QStringLiteral("waiting for"), timeout_ms);
        }
    }
    QByteArray chunk = _socket->readAll();
    // With its read-ahead full, the socket takes in and decrypts more only through a call it
    // queues as it is read; nothing here runs an event loop to deliver it, so it is delivered
    // now. Left queued, the rest of the answer stays unread in the system's buffers and the
    // next wait sees nothing until its time-out.
    QCoreApplication::sendPostedEvents(_socket.get(), QEvent::MetaCall);
    return chunk;
}

qint64 SslTransport::bytes_pending() { return _socket ? _socket->bytesAvailable() : 0; }

void SslTransport::write_all(const QByteArray &data, int timeout_ms) {
    if (!_socket) throw MailConnectionError(QStringLiteral("The connection is not open."));
    if (_socket->write(data) != data.size()) {
        throw MailConnectionError(
            QStringLiteral("Could not send to %1: %2").arg(_peer, _socket->errorString()));
    }
    // The whole write has one deadline: the time-out plus what the slowest acceptable peer
    // needs for the bytes, so a peer that takes bytes one by one cannot hold the run.
    const qint64 allowance = timeout_ms + data.size() * 1000 / MIN_WRITE_BYTES_PER_SECOND;
    const QDeadlineTimer deadline(allowance);
    while (_socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0) {
        if (_wait(deadline, [this](int ms) { return _socket->waitForBytesWritten(ms); })) continue;
        const qint64 seconds = seconds_text(allowance);
        if (deadline.hasExpired() && _socket->state() == QAbstractSocket::ConnectedState)
            throw MailConnectionError(QStringLiteral("Timed out after %1 seconds sending to %2.").arg(seconds).arg(_peer));
        _fail_wait(QStringLiteral("sending to"), timeout_ms);
    }
}

bool SslTransport::peer_gone() {
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) return true;
    if (_socket->error() == QAbstractSocket::RemoteHostClosedError) return true;
    const int descriptor = int(_socket->socketDescriptor());
    if (descriptor < 0) return true;
    // Asked of the system's socket, not of what the socket object has read so far: the close
    // may have come behind bytes nobody read yet.
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure != 0) return true;
    pollfd look{descriptor, POLLIN, 0};
#ifdef POLLRDHUP
    look.events |= POLLRDHUP;  // the peer's close, even behind unread bytes
#endif
    if (::poll(&look, 1, 0) <= 0) return false;
    if (look.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
#ifdef POLLRDHUP
    if (look.revents & POLLRDHUP) return true;
#endif
    if (look.revents & POLLIN) {
        char byte = 0;
        const ssize_t got = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
}

void SslTransport::close() noexcept {
    if (_socket) {
        _socket->abort();
        _socket.reset();
    }
}

MailTransportFactory default_mail_transport_factory() {
    return [] { return std::make_unique<SslTransport>(); };
}

}  // namespace envelorix
