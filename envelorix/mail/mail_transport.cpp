#include "envelorix/mail/mail_transport.h"

#include "envelorix/mail/mail_errors.h"

#include <QDeadlineTimer>
#include <QSslSocket>
#include <QStringList>

namespace envelorix {

namespace {

int seconds_text(int timeout_ms) { return (timeout_ms + 999) / 1000; }

int remaining_ms(const QDeadlineTimer &deadline) {
    return static_cast<int>(std::max<qint64>(0, deadline.remainingTime()));
}

}  // namespace

SslTransport::SslTransport() = default;

SslTransport::~SslTransport() { close(); }

void SslTransport::open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) {
    close();
    _peer = QStringLiteral("%1:%2").arg(host).arg(port);
    _socket = std::make_unique<QSslSocket>();
    _socket->setPeerVerifyName(host);
    _socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
    QDeadlineTimer deadline(timeout_ms);
    if (implicit_tls) {
        _socket->connectToHostEncrypted(host, port);
    } else {
        _socket->connectToHost(host, port);
    }
    if (!_socket->waitForConnected(remaining_ms(deadline))) {
        if (_socket->error() == QAbstractSocket::SocketTimeoutError || deadline.hasExpired()) {
            throw MailConnectionError(QStringLiteral("Connection to %1 timed out after %2 seconds.")
                                          .arg(_peer)
                                          .arg(seconds_text(timeout_ms)));
        }
        throw MailConnectionError(
            QStringLiteral("Could not connect to %1: %2").arg(_peer, _socket->errorString()));
    }
    // Small TLS records would otherwise wait on delayed acknowledgements.
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (implicit_tls && !_socket->waitForEncrypted(remaining_ms(deadline))) {
        _fail_tls(QStringLiteral("TLS handshake with %1 failed").arg(_peer));
    }
}

void SslTransport::start_tls(const QString &host, int timeout_ms) {
    if (!_socket) throw MailConnectionError(QStringLiteral("The connection is not open."));
    _socket->setPeerVerifyName(host);
    _socket->startClientEncryption();
    if (!_socket->waitForEncrypted(timeout_ms)) {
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
        if (deadline.hasExpired() || !_socket->waitForReadyRead(remaining_ms(deadline))) {
            if (deadline.hasExpired() && _socket->state() == QAbstractSocket::ConnectedState) {
                throw MailConnectionError(QStringLiteral("Timed out after %1 seconds waiting for %2.")
                                              .arg(seconds_text(timeout_ms))
                                              .arg(_peer));
            }
            _fail_wait(QStringLiteral("waiting for"), timeout_ms);
        }
    }
    return _socket->readAll();
}

qint64 SslTransport::bytes_pending() { return _socket ? _socket->bytesAvailable() : 0; }

void SslTransport::write_all(const QByteArray &data, int timeout_ms) {
    if (!_socket) throw MailConnectionError(QStringLiteral("The connection is not open."));
    if (_socket->write(data) != data.size()) {
        throw MailConnectionError(
            QStringLiteral("Could not send to %1: %2").arg(_peer, _socket->errorString()));
    }
    // Each wait may last timeout_ms; a slow but moving upload is not cut off.
    while (_socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0) {
        if (!_socket->waitForBytesWritten(timeout_ms)) _fail_wait(QStringLiteral("sending to"), timeout_ms);
    }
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
