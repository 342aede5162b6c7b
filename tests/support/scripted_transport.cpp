#include "tests/support/scripted_transport.h"

#include "envelorix/mail/mail_errors.h"
#include "tests/support/test_failure.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

namespace envelorix::test {

class ScriptedTransport : public MailTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<ScriptedServer> server) : _server(std::move(server)) {}

    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _server->_host = host;
        _server->_port = port;
        _server->_implicit_tls = implicit_tls;
        _server->_tls = implicit_tls;
        _server->_timeouts << timeout_ms;
        auto &steps = _server->_steps;
        if (!steps.empty() && steps.front().kind == ScriptedServer::Kind::RefuseConnection) {
            const QString reason = QString::fromUtf8(steps.front().bytes);
            steps.pop_front();
            throw MailConnectionError(reason);
        }
        if (implicit_tls && !steps.empty() && steps.front().kind == ScriptedServer::Kind::FailTls) {
            const QString reason = QString::fromUtf8(steps.front().bytes);
            steps.pop_front();
            throw MailConnectionError(reason);
        }
    }

    void start_tls(const QString &, int timeout_ms) override {
        _server->_timeouts << timeout_ms;
        _server->_match_client_bytes();
        auto &steps = _server->_steps;
        if (!steps.empty() && steps.front().kind == ScriptedServer::Kind::FailTls) {
            const QString reason = QString::fromUtf8(steps.front().bytes);
            steps.pop_front();
            throw MailConnectionError(reason);
        }
        _server->_tls = true;
    }

    QByteArray read_some(int timeout_ms) override {
        _server->_timeouts << timeout_ms;
        _server->_match_client_bytes();
        auto &steps = _server->_steps;
        if (steps.empty()) throw MailConnectionError(QStringLiteral("The scripted server closed the connection."));
        const ScriptedServer::Step step = steps.front();
        switch (step.kind) {
        case ScriptedServer::Kind::Send:
            if (step.delay_ms > timeout_ms) {
                _sleep(timeout_ms);
                steps.front().delay_ms -= timeout_ms;
                throw MailTimeoutError(timeout_ms, QStringLiteral("the scripted server"));
            }
            // Bytes that are there already are handed over as a real socket does, without a
            // wait and so without a look at a stop.
            if (step.delay_ms > 0) _sleep(step.delay_ms);
            steps.pop_front();
            return step.bytes;
        case ScriptedServer::Kind::Drip:
            if (step.until()) {
                steps.pop_front();
                return read_some(timeout_ms);
            }
            _sleep(std::min(step.delay_ms, timeout_ms));
            return step.bytes;
        case ScriptedServer::Kind::Silence:
            steps.pop_front();
            // A real silence is not waited out here; on the server's own clock it takes its time.
            if (_server->_own_clock) _server->_clock_ms += timeout_ms;
            throw MailTimeoutError(timeout_ms, QStringLiteral("the scripted server"));
        case ScriptedServer::Kind::Disconnect:
            steps.pop_front();
            throw MailConnectionError(QStringLiteral("The scripted server closed the connection."));
        default:
            _server->_skip_unsent_expectations();
            return read_some(timeout_ms);
        }
    }

    // Waits as a real socket does: a stop request ends the wait at once. On the server's own
    // clock the time passes without waiting.
    void _sleep(int milliseconds) {
        if (_server->_own_clock) {
            if (interrupted()) throw MailStoppedError(QStringLiteral("Stopped while waiting for the scripted server."));
            _server->_clock_ms += std::max(0, milliseconds);
            return;
        }
        QDeadlineTimer deadline(std::max(0, milliseconds));
        for (;;) {
            if (interrupted()) throw MailStoppedError(QStringLiteral("Stopped while waiting for the scripted server."));
            const qint64 left = deadline.remainingTime();
            if (left <= 0) return;
            QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, 10)));
        }
    }

    qint64 bytes_pending() override {
        _server->_match_client_bytes();
        const auto &steps = _server->_steps;
        return !steps.empty() && steps.front().kind == ScriptedServer::Kind::Send ? steps.front().bytes.size() : 0;
    }

    void write_all(const QByteArray &data, int timeout_ms) override {
        _server->_timeouts << timeout_ms;
        (_server->_tls ? _server->_written_tls : _server->_written_plain) += data;
        _server->_unmatched += data;
        _server->_match_client_bytes();
    }

    // A server whose next step is to be gone has closed the connection: a look between two
    // writes of the client finds it so, as a real socket finds a close that arrived.
    bool peer_gone() override {
        _server->_match_client_bytes();
        const auto &steps = _server->_steps;
        return !steps.empty() && steps.front().kind == ScriptedServer::Kind::Disconnect;
    }

    void close() noexcept override {}

    qint64 clock_ms() const override {
        return _server->_own_clock ? _server->_clock_ms : MailTransport::clock_ms();
    }

private:
    std::shared_ptr<ScriptedServer> _server;
};

ScriptedServer::~ScriptedServer() {
    std::lock_guard lock(_failures_mutex);
    if (_reported < _failures.size())
        fail_running_test(QStringLiteral("Scripted server: ") + _failures[_reported], __FILE__, __LINE__);
}

QStringList ScriptedServer::failures() const {
    std::lock_guard lock(_failures_mutex);
    if (on_test_thread()) _reported = int(_failures.size());  // the test checks them itself
    return _failures;
}

void ScriptedServer::_fail(const QString &failure) {
    std::lock_guard lock(_failures_mutex);
    _failures << failure;
    if (fail_running_test(QStringLiteral("Scripted server: ") + failure, __FILE__, __LINE__))
        _reported = int(_failures.size());
}

ScriptedServer &ScriptedServer::_add(Kind kind, const QByteArray &bytes) {
    _steps.push_back({kind, bytes});
    if (kind == Kind::Expect) _steps.back().expected = bytes;
    return *this;
}

ScriptedServer &ScriptedServer::send(const QByteArray &bytes) { return _add(Kind::Send, bytes); }
ScriptedServer &ScriptedServer::expect(const QByteArray &bytes) { return _add(Kind::Expect, bytes); }
ScriptedServer &ScriptedServer::expect_until(const QByteArray &terminator) { return _add(Kind::ExpectUntil, terminator); }
ScriptedServer &ScriptedServer::send_after(int delay_ms, const QByteArray &bytes) {
    _add(Kind::Send, bytes);
    _steps.back().delay_ms = delay_ms;
    return *this;
}
ScriptedServer &ScriptedServer::drip(const QByteArray &bytes, int interval_ms, std::function<bool()> until) {
    _add(Kind::Drip, bytes);
    _steps.back().delay_ms = interval_ms;
    _steps.back().until = std::move(until);
    return *this;
}
ScriptedServer &ScriptedServer::silence() { return _add(Kind::Silence); }
ScriptedServer &ScriptedServer::use_own_clock() {
    _own_clock = true;
    return *this;
}
ScriptedServer &ScriptedServer::disconnect() { return _add(Kind::Disconnect); }
ScriptedServer &ScriptedServer::refuse_connection(const QString &reason) {
    return _add(Kind::RefuseConnection, reason.toUtf8());
}
ScriptedServer &ScriptedServer::fail_tls(const QString &reason) { return _add(Kind::FailTls, reason.toUtf8()); }

namespace {
// The client's bytes up to and including the end of their first line.
qsizetype first_line_length(const QByteArray &bytes) {
    const qsizetype end = bytes.indexOf('\n');
    return end < 0 ? bytes.size() : end + 1;
}
}  // namespace

void ScriptedServer::_match_client_bytes() {
    while (!_steps.empty() && !_unmatched.isEmpty()) {
        Step &step = _steps.front();
        if (step.kind == Kind::Expect) {
            const qsizetype compared = std::min(step.bytes.size(), _unmatched.size());
            if (_unmatched.left(compared) != step.bytes.left(compared)) {
                // The script plays on as if the expected line had come, so the test goes on
                // to its own checks and the client to its next command.
                const qsizetype line = first_line_length(_unmatched);
                _fail(QStringLiteral("expected the client to send %1 but received %2")
                          .arg(shown_bytes(step.expected), shown_bytes(_step_received + _unmatched.left(line))));
                _unmatched.remove(0, line);
                _step_received.clear();
                _steps.pop_front();
                continue;
            }
            _step_received += _unmatched.left(compared);
            _unmatched.remove(0, compared);
            step.bytes.remove(0, compared);
            if (step.bytes.isEmpty()) {
                _step_received.clear();
                _steps.pop_front();
            }
        } else if (step.kind == Kind::ExpectUntil) {
            const qsizetype end = _unmatched.indexOf(step.bytes);
            if (end < 0) return;  // more to come
            _unmatched.remove(0, end + step.bytes.size());
            _steps.pop_front();
        } else if (step.kind == Kind::Silence || step.kind == Kind::Disconnect) {
            _unmatched.clear();  // a silent or gone server ignores what it is sent
            return;
        } else {
            const QString next = step.kind == Kind::Send ? QStringLiteral("the server's answer %1").arg(shown_bytes(step.bytes))
                                                         : QStringLiteral("the server's next step");
            _fail(QStringLiteral("expected the client to wait for %1 but received %2")
                      .arg(next, shown_bytes(_unmatched.left(first_line_length(_unmatched)))));
            _unmatched.clear();
            return;
        }
    }
}

void ScriptedServer::_skip_unsent_expectations() {
    if (_steps.empty() || (_steps.front().kind != Kind::Expect && _steps.front().kind != Kind::ExpectUntil)) return;
    const Step &step = _steps.front();
    const QByteArray expected = step.kind == Kind::Expect ? step.expected : "… up to " + step.bytes;
    const QByteArray received = _step_received + _unmatched;
    _fail(QStringLiteral("expected the client to send %1 but received %2 and it waits for an answer")
              .arg(shown_bytes(expected), received.isEmpty() ? QStringLiteral("nothing") : shown_bytes(received)));
    // The answers that follow are played as if the expected lines had come.
    while (!_steps.empty() && (_steps.front().kind == Kind::Expect || _steps.front().kind == Kind::ExpectUntil))
        _steps.pop_front();
    _unmatched.clear();
    _step_received.clear();
}

MailTransportFactory ScriptedServer::factory() {
    std::shared_ptr<ScriptedServer> self = shared_from_this();
    return [self] { return std::make_unique<ScriptedTransport>(self); };
}

}  // namespace envelorix::test
