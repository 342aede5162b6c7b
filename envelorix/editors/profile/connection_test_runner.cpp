#include "envelorix/editors/profile/connection_test_runner.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/lang/translation.h"

#include <atomic>
#include <memory>


namespace envelorix {

namespace {

struct TestOutcome {
    QString status;
    QString detail;
};

// Runs on a worker: nothing may leave it, every failure becomes the reported detail.
TestOutcome run_test_action(const TestAction &action, const std::function<bool()> &quitting) {
    TestOutcome outcome{QStringLiteral("success"), QString()};
    try {
        outcome.detail = action.run(quitting);
    } catch (const std::exception &error) {
        outcome = {QStringLiteral("failure"), error_text(error)};
    } catch (...) {
        outcome = {QStringLiteral("failure"), QStringLiteral("Unknown error")};
    }
    outcome.detail = masked_secrets(outcome.detail, {action.secret});
    return outcome;
}

}  // namespace

// --- Runner ---------------------------------------------------------------------------------

ConnectionTestRunner::ConnectionTestRunner(int test_timeout_seconds, QObject *parent)
    : QObject(parent), _test_timeout_seconds(test_timeout_seconds) {
    _watchdog.setSingleShot(true);
    _watchdog.setInterval((test_timeout_seconds + 2) * 1000);
    connect(&_watchdog, &QTimer::timeout, this, &ConnectionTestRunner::_handle_timeout);
}

std::optional<TestResult> ConnectionTestRunner::result(const QString &key) const {
    const auto it = _results.find(key);
    if (it == _results.end()) return std::nullopt;
    return it->second;
}

void ConnectionTestRunner::start(std::deque<TestAction> actions) {
    if (_busy || actions.empty()) return;
    TestAction first = std::move(actions.front());
    actions.pop_front();
    _pending = std::move(actions);
    _start_action(std::move(first));
}

void ConnectionTestRunner::_start_action(TestAction action) {
    if (_busy) return;
    const int request_id = ++_request_counter;
    _active_request = request_id;
    _active_key = action.key;
    const QString message = action.progress_message;

    // The job outlives a closed dialog and ends at the mail service's own time-out; its answer
    // then goes nowhere. A quit asks it to end (the job's cancel) and does not wait for it.
    const QString key = action.key;
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    run_job(
        this,
        [action = std::move(action), quitting] {
            return run_test_action(action, [quitting] { return quitting->load(); });
        },
        [this, request_id, key](const TestOutcome &outcome) {
            _handle_result(request_id, key, outcome.status, outcome.detail);
        },
        [quitting] { quitting->store(true); });
    _set_busy(true, message);
    _watchdog.start();
}

void ConnectionTestRunner::_handle_result(int request_id, const QString &key, const QString &status,
                                          const QString &detail) {
    if (_closing || !_active_request || *_active_request != request_id) return;
    _watchdog.stop();
    _active_request.reset();
    _record(key, status, detail);
    if (!_pending.empty()) {
        TestAction next = std::move(_pending.front());
        _pending.pop_front();
        _set_busy(false);
        _start_action(std::move(next));
        return;
    }
    _set_busy(false);
}

void ConnectionTestRunner::_handle_timeout() {
    if (_closing || !_active_request) return;
    _active_request.reset();
    _pending.clear();
    // The worker goes on until its own time-outs end it; its result is then stale.
    _record(_active_key, QStringLiteral("failure"),
            parent_format_translation(this, QStringLiteral("mail_profile.test_timed_out"),
                                      QStringLiteral("{service} test timed out in the wizard after {seconds} seconds."),
                                      {{QStringLiteral("service"), _active_key.toUpper()},
                                       {QStringLiteral("seconds"), QString::number(_test_timeout_seconds)}}));
    _set_busy(false);
}

void ConnectionTestRunner::_record(const QString &key, const QString &status, const QString &detail) {
    _results[key] = TestResult{status, detail};
    Q_EMIT result_recorded(key);
}

void ConnectionTestRunner::clear_results(const QStringList &keys) {
    for (const QString &key : keys) _results.erase(key);
    Q_EMIT results_cleared(keys);
}

QString ConnectionTestRunner::detail_text(const std::function<QString(const QString &status)> &status_label) const {
    QStringList blocks;
    for (const QString &key : {QStringLiteral("smtp"), QStringLiteral("imap")}) {
        const auto it = _results.find(key);
        if (it == _results.end()) continue;
        blocks << key.toUpper() + QStringLiteral(" [") + status_label(it->second.status) + QStringLiteral("]\n") + it->second.detail;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

void ConnectionTestRunner::stop() {
    _closing = true;
    _watchdog.stop();
}

void ConnectionTestRunner::_set_busy(bool busy, const QString &message) {
    _busy = busy;
    Q_EMIT busy_changed(busy, busy ? message : QString());
}

}  // namespace envelorix
