#include "tests/support/test_gate.h"

#include "tests/support/test_failure.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace envelorix::test {

struct TestGate::State {
    QString name;
    std::chrono::milliseconds deadline;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Counts the openings: an arrival waiting when the gate opens goes through, also when the
    // gate is closed again before its thread wakes.
    quint64 openings = 0;
    int arrivals = 0;  // not yet seen by reached()
    QString failure;
};

namespace {

QString seconds(std::chrono::milliseconds deadline) {
    return QString::number(double(deadline.count()) / 1000.0, 'g', 3);
}

}  // namespace

TestGate::TestGate(const QString &name, int deadline_ms) : _state(std::make_shared<State>()) {
    _state->name = name;
    _state->deadline = std::chrono::milliseconds(deadline_ms);
}

void TestGate::arrive_and_wait() const {
    const std::shared_ptr<State> state = _state;  // the waiting thread keeps the gate alive
    std::unique_lock lock(state->mutex);
    ++state->arrivals;
    state->changed.notify_all();
    const quint64 openings = state->openings;
    if (state->changed.wait_for(lock, state->deadline, [&] { return state->open || state->openings != openings; }))
        return;
    const QString message = QStringLiteral("The test gate \"%1\" was not opened within %2 s: the test did not let "
                                           "the code under test go on.")
                                .arg(state->name, seconds(state->deadline));
    if (state->failure.isEmpty()) state->failure = message;
    lock.unlock();
    // On the test's own thread the current test fails here; a worker's wait shows in the log
    // and ends the run under test with an error.
    if (!fail_running_test(message, __FILE__, __LINE__)) qWarning("%s", qPrintable(message));
    throw TestGateTimeout(message.toStdString());
}

bool TestGate::reached() const {
    std::unique_lock lock(_state->mutex);
    if (!_state->changed.wait_for(lock, _state->deadline, [this] { return _state->arrivals > 0; })) {
        if (_state->failure.isEmpty())
            _state->failure = QStringLiteral("Nothing arrived at the test gate \"%1\" within %2 s.")
                                  .arg(_state->name, seconds(_state->deadline));
        return false;
    }
    --_state->arrivals;
    return true;
}

void TestGate::open() const {
    std::lock_guard lock(_state->mutex);
    _state->open = true;
    ++_state->openings;
    _state->changed.notify_all();
}

void TestGate::close() const {
    std::lock_guard lock(_state->mutex);
    _state->open = false;
}

QString TestGate::name() const { return _state->name; }

QString TestGate::failure() const {
    std::lock_guard lock(_state->mutex);
    return _state->failure;
}

}  // namespace envelorix::test
