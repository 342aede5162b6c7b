// Deliberately broken tests, run by tst_fail_fast as a separate program: each must fail
// within seconds and say why, and the program must go on to the next test.

#include "envelorix/mail/imap_client.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/test_gate.h"
#include "tests/support/test_thread.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

class FailFastCases : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A run on the test's own thread holds at a gate nobody opens (a Run now that a broken
    // claim let through while an automatic run holds the gate).
    void gate_never_opened() {
        const TestGate gate(QStringLiteral("first item mailed"), 1000);
        try {
            gate.arrive_and_wait();
        } catch (const TestGateTimeout &) {
            // The engine ends such a run with an error; the test goes on.
        }
    }

    // A worker never arrives where the test waits for it.
    void gate_never_reached() {
        const TestGate gate(QStringLiteral("run started"), 1000);
        QVERIFY2(gate.reached(), qPrintable(gate.failure()));
    }

    // A thread that does not end when the test expects it to.
    void thread_never_ends() {
        const TestGate gate(QStringLiteral("stop honoured"));
        TestThread run(QStringLiteral("run that ignores the stop"), [gate] { gate.arrive_and_wait(); });
        const bool ended = run.join(1000);
        gate.open();  // lets it end, so it does not outlive the program
        QVERIFY2(ended, qPrintable(run.failure()));
    }

    // The client sends another command than the script expects; the script plays on.
    void scripted_line_differs() {
        auto server = ScriptedServer::create();
        server->send("* OK ready\r\n").expect("A0001 LOGIN \"u\" \"p\"\r\n").send("A0001 OK in\r\n");
        ImapClient client(server->factory()(), 5000);
        client.open(QStringLiteral("imap.example.test"), 143, false);
        client.login(QStringLiteral("u"), QStringLiteral("wrong"));
    }

    // The same on a worker: the failure reaches the test when the script is let go.
    void scripted_line_differs_on_a_worker() {
        auto server = ScriptedServer::create();
        server->send("* OK ready\r\n").expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n");
        TestThread run(QStringLiteral("client"), [factory = server->factory()] {
            ImapClient client(factory(), 5000);
            client.open(QStringLiteral("imap.example.test"), 143, false);
            client.select(QStringLiteral("Archive"));
        });
        QVERIFY2(run.join(), qPrintable(run.failure()));
    }

    void runs_after_the_broken_ones() { QVERIFY(true); }
};

QTEST_GUILESS_MAIN(FailFastCases)
#include "fail_fast_cases.moc"
