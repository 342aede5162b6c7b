#pragma once

// The byte stream under the protocol clients. The real one is a QSslSocket on a non-blocking
// descriptor, waited on with its waitFor* calls in short slices that look at a stop request, so
// it works on any thread without an event loop; a test replaces it through MailTransportFactory
// to script a server byte by byte.

#include "envelorix/mail/tcp_connect.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

class QDeadlineTimer;
class QSslSocket;

namespace envelorix {

class MailTransport {
public:
    virtual ~MailTransport() = default;
    // Connects, and for implicit TLS completes the verified handshake. Throws
    // MailConnectionError; every wait ends after timeout_ms.
    virtual void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) = 0;
    // Upgrades the open connection with a verified handshake for host.
    virtual void start_tls(const QString &host, int timeout_ms) = 0;
    // At least one byte; throws MailConnectionError on time-out or a closed connection.
    virtual QByteArray read_some(int timeout_ms) = 0;
    // Bytes already received and not yet read.
    virtual qint64 bytes_pending() = 0;
    // All of data, waiting at most timeout_ms for each step of progress.
    virtual void write_all(const QByteArray &data, int timeout_ms) = 0;
    // Whether the connection is known to be over without waiting for anything: the peer's
    // close or reset has arrived (also behind bytes not read yet), or the connection failed.
    // False when nothing says so, and for a transport that cannot tell.
    virtual bool peer_gone() { return false; }
    virtual void close() noexcept = 0;
    // Milliseconds on a steady clock: what the deadlines of answers are measured by. A test
    // transport may run a clock of its own, so that a slow server costs the test no real time.
    virtual qint64 clock_ms() const;

    // Polled during every wait on the network; when it answers true the wait ends at once
    // with MailStoppedError, so a stop request never waits out a time-out.
    void set_interrupt(std::function<bool()> interrupt) { _interrupt = std::move(interrupt); }
    // Off while an answer tells whether the server already made a change (a message taken
    // for delivery, copied or deleted): cutting that wait short would leave the outcome
    // unknown and the work repeated. Such waits still end at their deadline.
    void set_interruptible(bool interruptible) { _interruptible = interruptible; }
    // Polled during every wait, those above included: the program is quitting and waits for
    // no server. What such a cut wait leaves unknown is the caller's to treat as possibly done.
    void set_abort(std::function<bool()> abort) { _abort = std::move(abort); }

    // Whether a wait would end now (a stop or a quit, as above): a reader of a long answer asks
    // between chunks that arrive without a wait, so a stop never waits for the rest of it.
    bool stop_asked() const { return interrupted(); }

protected:
    bool interrupted() const { return (_abort && _abort()) || (_interruptible && _interrupt && _interrupt()); }

private:
    std::function<bool()> _interrupt;
    std::function<bool()> _abort;
    bool _interruptible = true;
};

using MailTransportFactory = std::function<std::unique_ptr<MailTransport>()>;

// A transport over QSslSocket: certificate and host-name verification always on, with the
// CA certificates of mail_tls_configuration (see tls_trust.h). The connection itself is made
// by connect_tcp with the name lookups given (a test slows them or names the addresses);
// transports made with the same lookups share them.
class SslTransport : public MailTransport {
public:
    explicit SslTransport(NameLookups lookups = system_name_lookups());
    // Lookups of this transport's own through the resolver.
    explicit SslTransport(NameResolver resolver);
    ~SslTransport() override;
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override;
    void start_tls(const QString &host, int timeout_ms) override;
    QByteArray read_some(int timeout_ms) override;
    qint64 bytes_pending() override;
    void write_all(const QByteArray &data, int timeout_ms) override;
    bool peer_gone() override;
    void close() noexcept override;

private:
    [[noreturn]] void _fail_tls(const QString &what);
    [[noreturn]] void _fail_wait(const QString &what, int timeout_ms);
    // Runs wait(slice) in short slices until it succeeds, the deadline passes (false) or the
    // interrupt asks to stop (MailStoppedError).
    bool _wait(const QDeadlineTimer &deadline, const std::function<bool(int)> &wait);

    NameLookups _lookups;
    std::unique_ptr<QSslSocket> _socket;
    QString _peer;
};

MailTransportFactory default_mail_transport_factory();

}  // namespace envelorix
