#pragma once

// A mail server played from a script, for what real servers will not do: broken answers,
// replies split across reads, silence, disconnects, bytes injected before a TLS handshake.
// It checks byte by byte what the client writes.

#include "envelorix/mail/mail_transport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>

namespace envelorix::test {

class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
public:
    static std::shared_ptr<ScriptedServer> create() { return std::shared_ptr<ScriptedServer>(new ScriptedServer); }

    // Each send is what one read of the client receives.
    ScriptedServer &send(const QByteArray &bytes);
    // The client's next bytes must be exactly these.
    ScriptedServer &expect(const QByteArray &bytes);
    // The client's next bytes, whatever they are, up to and including the terminator.
    ScriptedServer &expect_until(const QByteArray &terminator);
    // Like send, but the bytes arrive only after delay_ms of real time (a read whose time-out
    // is shorter times out instead).
    ScriptedServer &send_after(int delay_ms, const QByteArray &bytes);
    ScriptedServer &silence();     // the next read times out
    ScriptedServer &disconnect();  // the next read finds the connection closed
    ScriptedServer &refuse_connection(const QString &reason);
    ScriptedServer &fail_tls(const QString &reason);

    MailTransportFactory factory();

    QByteArray written() const { return _written_plain + _written_tls; }
    QByteArray written_in_clear() const { return _written_plain; }
    bool tls_started() const { return _tls; }
    bool implicit_tls() const { return _implicit_tls; }
    QString host() const { return _host; }
    quint16 port() const { return _port; }
    QList<int> wait_timeouts() const { return _timeouts; }
    // Mismatches between the script and what the client wrote.
    QStringList failures() const { return _failures; }
    bool finished() const { return _steps.empty(); }

private:
    friend class ScriptedTransport;
    enum class Kind { Send, Expect, ExpectUntil, Silence, Disconnect, RefuseConnection, FailTls };
    struct Step {
        Kind kind;
        QByteArray bytes;
        int delay_ms = 0;
    };
    ScriptedServer() = default;
    ScriptedServer &_add(Kind kind, const QByteArray &bytes = {});
    void _match_client_bytes();

    std::deque<Step> _steps;
    QByteArray _unmatched;  // client bytes not yet compared with the script
    QByteArray _written_plain;
    QByteArray _written_tls;
    bool _tls = false;
    bool _implicit_tls = false;
    QString _host;
    quint16 _port = 0;
    QList<int> _timeouts;
    QStringList _failures;
};

}  // namespace envelorix::test
