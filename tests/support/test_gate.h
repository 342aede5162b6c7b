#pragma once

// A gate where code under test holds until the test lets it through, so a test can act while
// a run is in a known place. Both sides wait with a deadline: a broken check (a run that
// takes the wrong path, a test that returns before opening) ends in seconds with a failure
// naming the gate, instead of a thread that waits until the watchdog ends the program.

#include <QString>

#include <memory>
#include <stdexcept>

namespace envelorix::test {

// Thrown in the code under test when nobody opened the gate in time; the run under test
// unwinds as it would on any error.
class TestGateTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TestGate {
public:
    static constexpr int DEFAULT_DEADLINE_MS = 15000;

    // Copies share one gate, so a worker may hold its own copy.
    explicit TestGate(const QString &name, int deadline_ms = DEFAULT_DEADLINE_MS);

    // Code under test: tells the test it arrived, then holds until the gate is open. Past the
    // deadline it records a failure naming the gate and throws TestGateTimeout.
    void arrive_and_wait() const;
    // Test: waits until code arrived at the gate (once per arrival). False past the deadline,
    // with the failure recorded; use as QVERIFY(gate.reached()).
    [[nodiscard]] bool reached() const;
    // Lets every waiting and later arrival through.
    void open() const;
    // Closes the gate again for later arrivals; one waiting when it was opened still goes through.
    void close() const;

    QString name() const;
    // What went wrong at this gate, empty while nothing did.
    QString failure() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace envelorix::test
