#pragma once

// A thread a test waits for with a deadline. A plain join waits for ever when the code under
// test hangs (a stop request it ignores, a wait without an end); this one gives up, fails the
// test naming the thread, and leaves the thread behind.

#include <QString>

#include <functional>
#include <memory>
#include <thread>

namespace envelorix::test {

class TestThread {
public:
    static constexpr int DEFAULT_DEADLINE_MS = 30000;

    TestThread(const QString &name, std::function<void()> body);
    ~TestThread();
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    // Joins the thread when it ends within the deadline; else false, with failure() saying so.
    [[nodiscard]] bool join(int deadline_ms = DEFAULT_DEADLINE_MS);
    QString failure() const { return _failure; }

private:
    struct State;
    QString _name;
    std::shared_ptr<State> _state;
    std::thread _thread;
    QString _failure;
};

}  // namespace envelorix::test
