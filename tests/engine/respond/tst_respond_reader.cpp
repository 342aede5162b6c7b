// The respond runner reading through its readers, against real servers (Dovecot for the
// incoming mail, the SMTP test server for the answers): a sender in any form RFC 5322 allows
// is answered (the comment form, a quoted local part, which goes to RCPT TO quoted), a message
// whose reader is killed while it reads is set aside and the next one answered, and a quit
// while a reader spends its time on GMime's address parser ends the run at once.

#include "bench/support/process_memory.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/support/hostile_mail.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/test_thread.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <signal.h>
#include <thread>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The invoice with an attached message whose Cc GMime's address parser takes seconds over.
QByteArray slow_invoice(int addresses) {
    QByteArray message = attached_long_cc(addresses, "a");
    message.replace("Subject: Invoice 7\r\n", "Subject: Invoice slow\r\nMessage-ID: <slow@example.test>\r\n");
    return message;
}

}  // namespace

class RespondReaderTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void init() { _smtp.clear(); }

    void sender_in_any_form_is_answered_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QString>("envelope");  // the RCPT TO of the reply
        QTest::newRow("name and address") << QByteArray("Ann <ann@example.test>") << "ann@example.test";
        QTest::newRow("comment form") << QByteArray("barry@example.org (Barry A. Warsaw)") << "barry@example.org";
        QTest::newRow("quoted local part") << QByteArray("\"john doe\"@example.org") << "\"john doe\"@example.org";
        QTest::newRow("quoted local part with a name")
            << QByteArray("John Doe <\"john doe\"@example.org>") << "\"john doe\"@example.org";
        QTest::newRow("brackets in the quoted name") << QByteArray("\"Sales <sales@x.test>\" <ann@example.test>")
                                                      << "ann@example.test";
    }

    // The first mailbox of From as RFC 5322 reads it is the one answered.
    void sender_in_any_form_is_answered() {
        QFETCH(QByteArray, from);
        QFETCH(QString, envelope);
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice"},
            "actions": {"action_mode": "reply"}})"),
                           QStringLiteral("Re: {subject}"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"), invoice_from(from));
        const WorkflowExecutionResult result = setup.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.status + ": " + result.detail));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        QCOMPARE(mails[0].rcpt_tos, QStringList{envelope});
        QVERIFY2(mails[0].data.contains("To: " + envelope.toUtf8()), mails[0].data.left(600).constData());
    }

    // Killed while it reads a message (as the system's out-of-memory killer would): that message
    // is set aside as unreadable, named, and tried again by the next run; the other message of
    // the run is answered.
    void reader_killed_mid_message_sets_it_aside() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice"},
            "actions": {"action_mode": "reply"}})"),
                           QStringLiteral("Re: {subject}"));
        std::atomic<bool> killed = false;
        std::thread killer;
        setup.reading = [&](const QByteArray &message) {
            if (!message.contains("Invoice slow") || killer.joinable()) return;
            killer = std::thread([&] {
                // The reader that takes this message, once it is there.
                for (int tries = 0; tries < 400 && !killed; ++tries) {
                    QThread::msleep(25);
                    for (const qint64 pid : bench::reader_pids()) {
                        QThread::msleep(100);
                        killed = ::kill(pid_t(pid), SIGKILL) == 0;
                    }
                }
            });
        };
        _imap.deliver(setup.user, QStringLiteral("INBOX"), invoice_from("Bob <bob@example.test>", "Invoice 8"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"), slow_invoice(20'000));
        const WorkflowExecutionResult result = setup.run();
        if (killer.joinable()) killer.join();
        QVERIFY(killed);
        QVERIFY2(result.status == QLatin1String("warning"), qPrintable(result.status + ": " + result.detail));
        QCOMPARE(result.stats.value("replied", -1), 1);
        QCOMPARE(result.stats.value("error_messages", -1), 1);
        QVERIFY2(result.detail.contains(QStringLiteral("The message could not be read: ") +
                                        MessageReaders::unreadable_reason()),
                 qPrintable(result.detail));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        QCOMPARE(mails[0].rcpt_tos, QStringList{QStringLiteral("bob@example.test")});
        QCOMPARE(setup.processed_messages().size(), std::size_t(1));
        QVERIFY(!setup.processed_messages().contains("message-id:<slow@example.test>"));
    }

    // A quit while the reader spends its time in GMime's address parser (100,000 addresses
    // without a domain in an attached message's Cc take it about a minute) ends the run within
    // the 3 s the program promises, the reader killed and reaped.
    void quit_during_a_slow_parse_ends_the_run() {
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice"},
            "actions": {"action_mode": "reply"}})"),
                           QStringLiteral("Re: {subject}"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"), slow_invoice(100'000));
        std::atomic<bool> reading = false;
        setup.reading = [&](const QByteArray &) { reading = true; };
        WorkflowExecutionResult result;
        TestThread run(QStringLiteral("responder run"), [&] { result = setup.run(); });
        QTRY_VERIFY_WITH_TIMEOUT(reading, 60'000);
        QThread::msleep(500);  // well into the parse
        setup.engine->request_quit();
        QVERIFY2(run.join(3000), qPrintable(run.failure()));
        QVERIFY(result.interrupted);
        QVERIFY(bench::reader_pids().empty());
        QVERIFY(_smtp.received().empty());
    }

    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
};

QTEST_GUILESS_MAIN(RespondReaderTest)
#include "tst_respond_reader.moc"
