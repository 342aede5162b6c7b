/*
 * Helpers for failing the running Qt test from helper code and for showing raw protocol bytes in
 * messages: a check for the test thread gates QTest::qFail, and an escaper quotes and truncates
 * bytes.
 */
#include "tests/support/test_failure.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <algorithm>

namespace envelorix::test {

// Without an application instance there is no test thread, so this returns false.
bool on_test_thread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool fail_running_test(const QString &message, const char *file, int line) {
    // Also false between test functions, when currentTestFunction() is null.
    if (!on_test_thread() || !QTest::currentTestFunction()) return false;
    QTest::qFail(qPrintable(message), file, line);
    return true;
}

// For example, the bytes A CR LF show as "A\r\n" in quotes. Bytes of 0x80 and above pass through
// as Latin-1 characters; past 300 bytes, the total count is appended.
QString shown_bytes(const QByteArray &bytes) {
    constexpr qsizetype LIMIT = 300;  // a literal may be long; its start says enough
    QString shown = QStringLiteral("\"");
    for (qsizetype i = 0; i < std::min(bytes.size(), LIMIT); ++i) {
        const char c = bytes[i];
        if (c == '\r') shown += QStringLiteral("\\r");
        else if (c == '\n') shown += QStringLiteral("\\n");
        else if (c == '"' || c == '\\') shown += QStringLiteral("\\") + QLatin1Char(c);
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            shown += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
        else shown += QLatin1Char(c);
    }
    shown += QLatin1Char('"');
    if (bytes.size() > LIMIT) shown += QStringLiteral("… (%1 bytes)").arg(bytes.size());
    return shown;
}

}  // namespace envelorix::test
