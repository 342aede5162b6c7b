#include "envelorix/editors/profile/connection_test_runner.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace envelorix {

// --- Worker ---------------------------------------------------------------------------------

TestWorker::TestWorker(int request_id, TestAction action) : _request_id(request_id), _action(std::move(action)) {}

void TestWorker::run() {
    QString status = QStringLiteral("success");
    QString detail;
    // Nothing may leave the thread body; every failure becomes the reported detail.
    try {
        detail = _action.run();
    } catch (const std::exception &error) {
        status = QStringLiteral("failure");
        detail = error_text(error);
    } catch (...) {
        status = QStringLiteral("failure");
        detail = QStringLiteral("Unknown error");
    }
    detail = masked_secrets(detail, {_action.secret});
    Q_EMIT finished(_request_id, _action.key, status, detail);
}

// --- Thread owner ---------------------------------------------------------------------------

TestThreadOwner &TestThreadOwner::instance() {
    // Never destroyed: a thread still running at exit must not be deleted with its owner.
    static auto *owner = new TestThreadOwner;
    return *owner;
}

void TestThreadOwner::adopt(QThread *thread) {
    _threads.insert(thread);
    // Delivered on the GUI thread, where the thread object lives.
    QObject::connect(thread, &QThread::finished, thread, [thread] {
        instance()._threads.erase(thread);
        thread->deleteLater();
    });
    if (!_quit_hook_installed && QCoreApplication::instance()) {
        _quit_hook_installed = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         QCoreApplication::instance(), [] { instance().wait_for_all(QUIT_WAIT_MS); });
    }
}

bool TestThreadOwner::wait_for_all(int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    bool all_finished = true;
    for (QThread *thread : _threads)
        if (!thread->wait(deadline)) all_finished = false;
    return all_finished;
}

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

    // The thread has no parent: closing the dialog must never destroy a running thread.
    auto *thread = new QThread;
    auto *worker = new TestWorker(request_id, std::move(action));
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TestWorker::run);
    connect(worker, &TestWorker::finished, this, &ConnectionTestRunner::_handle_result, Qt::QueuedConnection);
    // Ends the thread's loop from the worker's side, even while the GUI thread is busy.
    connect(worker, &TestWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    TestThreadOwner::instance().adopt(thread);

    _set_busy(true, message);
    _watchdog.start();
    thread->start();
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
            _active_key.toUpper() + QStringLiteral(" test timed out in the wizard after ") +
                QString::number(_test_timeout_seconds) + QStringLiteral(" seconds."));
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
