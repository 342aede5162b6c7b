/*
 * Runs a test body on its own thread and lets the test wait for its end with a deadline. The
 * object and the thread share one State through shared_ptr; the thread sets ended under the mutex
 * once the body returns, and join and the destructor read that flag to choose between joining and
 * giving up.
 */
#include "tests/support/test_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace envelorix::test {

struct TestThread::State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
};

TestThread::TestThread(const QString &name, std::function<void()> body)
    : _name(name), _state(std::make_shared<State>()) {
    // The lambda holds its own copy of _state, so a detached thread still has a live mutex and
    // flag after this object is gone.
    _thread = std::thread([state = _state, body = std::move(body)] {
        body();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
    });
}

TestThread::~TestThread() {
    if (!_thread.joinable()) return;
    bool ended = false;
    {
        std::lock_guard lock(_state->mutex);
        ended = _state->ended;
    }
    // A thread that hangs is left behind rather than holding the test program until the watchdog.
    if (ended) _thread.join();
    else _thread.detach();
}

bool TestThread::join(int deadline_ms) {
    if (!_thread.joinable()) return true;
    std::unique_lock lock(_state->mutex);
    if (!_state->ended_cv.wait_for(lock, std::chrono::milliseconds(deadline_ms), [this] { return _state->ended; })) {
        // The deadline is shown in seconds, so 15000 ms reads as "15 s".
        _failure = QStringLiteral("The thread \"%1\" did not end within %2 s.").arg(_name).arg(deadline_ms / 1000.0);
        return false;
    }
    lock.unlock();
    _thread.join();
    return true;
}

}  // namespace envelorix::test
