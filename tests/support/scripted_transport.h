#pragma once

// A mail server played from a script, for what real servers will not do: broken answers,
// replies split across reads, silence, disconnects, bytes injected before a TLS handshake.
// It checks byte by byte what the client writes. A mismatch fails the current test with the
// expected and the received line, and the script plays on: an error thrown into the client
// instead would escape a test that does not expect one and end the whole test program.

#include "envelorix/mail/mail_transport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace envelorix::test {

class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
public:
    static std::shared_ptr<ScriptedServer> create() { return std::shared_ptr<ScriptedServer>(new ScriptedServer); }
    // Fails the running test with a mismatch nobody has reported yet (one seen on a worker).
    ~ScriptedServer();

    // Each send is what one read of the client receives.
    ScriptedServer &send(const QByteArray &bytes);
    // The client's next bytes must be exactly these.
    ScriptedServer &expect(const QByteArray &bytes);
    // The client's next bytes, whatever they are, up to and including the terminator.
    ScriptedServer &expect_until(const QByteArray &terminator);
    // Like send, but the bytes arrive only after delay_ms of real time (a read whose time-out
    // is shorter times out instead).
    ScriptedServer &send_after(int delay_ms, const QByteArray &bytes);
    // A server that trickles: each read gets `bytes` after interval_ms of real time, until
    // `until` answers true; then the script goes on.
    ScriptedServer &drip(const QByteArray &bytes, int interval_ms, std::function<bool()> until);
    ScriptedServer &silence();     // the next read times out
    // From now on time passes only on the server's own clock: a delayed send or a silence
    // advances it instead of waiting, and the client's deadlines are measured by it.
    ScriptedServer &use_own_clock();
    qint64 clock_ms() const { return _clock_ms; }
    // The next read finds the connection closed, and so does a look at the connection once
    // the client's bytes before this step came.
    ScriptedServer &disconnect();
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
    QStringList failures() const;
    bool finished() const { return _steps.empty(); }
    size_t steps_left() const { return _steps.size(); }

private:
    friend class ScriptedTransport;
    enum class Kind { Send, Expect, ExpectUntil, Drip, Silence, Disconnect, RefuseConnection, FailTls };
    struct Step {
        Kind kind;
        QByteArray bytes;
        int delay_ms = 0;
        QByteArray expected = {};  // an Expect step's bytes as scripted, for the failure text
        std::function<bool()> until = {};  // a Drip step's end
    };
    ScriptedServer() = default;
    ScriptedServer &_add(Kind kind, const QByteArray &bytes = {});
    void _match_client_bytes();
    void _fail(const QString &failure);
    // The client waits for an answer while the script still expects it to send something.
    void _skip_unsent_expectations();

    std::deque<Step> _steps;
    QByteArray _unmatched;  // client bytes not yet compared with the script
    QByteArray _step_received;  // what the client sent so far against the current Expect step
    QByteArray _written_plain;
    QByteArray _written_tls;
    bool _tls = false;
    bool _implicit_tls = false;
    QString _host;
    quint16 _port = 0;
    QList<int> _timeouts;
    bool _own_clock = false;
    qint64 _clock_ms = 0;
    mutable std::mutex _failures_mutex;  // a worker may hit a mismatch while the test reads them
    QStringList _failures;
    mutable int _reported = 0;  // failures already given to the test framework or read by the test
};

}  // namespace envelorix::test
