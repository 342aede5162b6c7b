// The test helpers fail fast and say why: a gate nobody opens, a worker that never arrives,
// a thread that does not end and a script the client does not follow each fail their test
// within seconds with what was awaited or expected, and the program goes on.

#include <QProcess>
#include <QTest>

class FailFastTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void broken_cases_fail_with_what_they_awaited() {
        QProcess cases;
        cases.setProcessChannelMode(QProcess::MergedChannels);
        cases.start(QStringLiteral(ENVELORIX_FAIL_FAST_CASES), {});
        QVERIFY(cases.waitForStarted());
        // Far below the five minutes a hang would last until the watchdog.
        QVERIFY2(cases.waitForFinished(60000), "the broken cases did not end");
        const QString output = QString::fromUtf8(cases.readAll());
        QVERIFY2(cases.exitCode() == 5, qPrintable(output));  // five failed test functions
        const QStringList expected = {
            QStringLiteral("FAIL!  : FailFastCases::gate_never_opened() The test gate \"first item mailed\" was not "
                           "opened within 1 s"),
            QStringLiteral("FAIL!  : FailFastCases::gate_never_reached() 'gate.reached()' returned FALSE. (Nothing "
                           "arrived at the test gate \"run started\" within 1 s.)"),
            QStringLiteral("FAIL!  : FailFastCases::thread_never_ends() 'ended' returned FALSE. (The thread "
                           "\"run that ignores the stop\" did not end within 1 s.)"),
            QStringLiteral("FAIL!  : FailFastCases::scripted_line_differs() Scripted server: expected the client to "
                           "send \"A0001 LOGIN \\\"u\\\" \\\"p\\\"\\r\\n\" but received \"A0001 LOGIN \\\"u\\\" "
                           "\\\"wrong\\\"\\r\\n\""),
            QStringLiteral("FAIL!  : FailFastCases::scripted_line_differs_on_a_worker() Scripted server: expected the client to send "
                           "\"A0001 SELECT \\\"INBOX\\\"\\r\\n\" but received \"A0001 SELECT \\\"Archive\\\"\\r\\n\""),
            QStringLiteral("PASS   : FailFastCases::runs_after_the_broken_ones()"),
        };
        for (const QString &line : expected) QVERIFY2(output.contains(line), qPrintable(line + "\n\n" + output));
    }
};

QTEST_GUILESS_MAIN(FailFastTest)
#include "tst_fail_fast.moc"
