#pragma once

// Failing the running test from helper code that may run on any thread.

#include <QString>

namespace envelorix::test {

// Fails the running test function with the message when called on the test's own thread
// during a test function; returns whether it did. Elsewhere it does nothing: the test
// framework is not thread-safe, so a worker's failure waits until the test thread sees it.
bool fail_running_test(const QString &message, const char *file, int line);
// Whether this is the thread the test functions run on.
bool on_test_thread();

// Escapes CR, LF and other control bytes so a protocol line reads as one line in a message.
QString shown_bytes(const QByteArray &bytes);

}  // namespace envelorix::test
