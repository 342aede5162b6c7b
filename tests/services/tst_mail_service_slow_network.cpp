// MailService over slow and lossy paths to real servers (the SMTP test server, Dovecot) on
// loopback: a slow name lookup (the transport's resolver seam), a handshake whose SYN the
// kernel drops and the client sends again (a full listening queue), a name whose first
// address never answers, nothing answering at all, a lookup that never returns, and every
// step of a session 150 ms away in each direction (a delaying relay).

#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/slow_link.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Answers after delay_ms with the given addresses.
NameResolver slow_resolver(int delay_ms, const QList<QHostAddress> &addresses) {
    return [delay_ms, addresses](const QString &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        return NameLookup{addresses, {}};
    };
}

// Never answers while the flag it shares stays false (the test ends it, or leaves it behind).
NameResolver hanging_resolver(std::shared_ptr<std::atomic<bool>> released) {
    return [released](const QString &) {
        while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return NameLookup{{}, QStringLiteral("Host not found")};
    };
}

const QHostAddress FIRST(QStringLiteral("127.0.0.1"));
const QHostAddress SECOND(QStringLiteral("127.0.0.2"));
const QHostAddress THIRD(QStringLiteral("127.0.0.3"));

MailServiceOptions options_with(NameResolver resolver) {
    MailServiceOptions options = test::reader_options();
    options.transport_factory = [resolver] { return std::make_unique<SslTransport>(resolver); };
    return options;
}

OutgoingEmail mail_with_subject(const QString &subject) {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.subject = subject;
    email.html_body = QStringLiteral("<p>Hello</p>");
    email.body_format = QStringLiteral("text");
    return email;
}

QString failure_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const AppError &error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}

QByteArray simple_message(const QByteArray &subject) {
    return "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@example.test>\r\n\r\nBody text\r\n";
}

}  // namespace

class TestMailServiceSlowNetwork : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void slow_paths_still_connect_data();
    void slow_paths_still_connect();
    void nothing_answering_takes_the_whole_time_out_data();
    void nothing_answering_takes_the_whole_time_out();
    void stop_ends_a_lookup_that_never_returns_data();
    void stop_ends_a_lookup_that_never_returns();
    void smtp_steps_over_a_distant_link_data();
    void smtp_steps_over_a_distant_link();
    void imap_steps_over_a_distant_link_data();
    void imap_steps_over_a_distant_link();

private:
    SmtpTestServer _smtp;
    ImapTestServer _imap;
};

void TestMailServiceSlowNetwork::initTestCase() {
    const QString trust = trust_test_ca();
    QVERIFY2(trust.isEmpty(), qPrintable(trust));
    QString error = _smtp.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = _imap.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestMailServiceSlowNetwork::cleanupTestCase() {
    _smtp.stop();
    _imap.stop();
}

void TestMailServiceSlowNetwork::init() { _smtp.clear(); }

void TestMailServiceSlowNetwork::slow_paths_still_connect_data() {
    QTest::addColumn<int>("lookup_ms");
    QTest::addColumn<int>("queue_full_ms");  // the SYN is dropped until then, and sent again
    QTest::addColumn<bool>("first_never_answers");
    QTest::addColumn<QString>("listener");
    QTest::newRow("name lookup of 0.3 s") << 300 << 0 << false << "starttls";
    QTest::newRow("name lookup of 1.5 s") << 1500 << 0 << false << "starttls";
    QTest::newRow("name lookup of 5 s") << 5000 << 0 << false << "implicit";
    QTest::newRow("handshake of 1 s (SYN sent again)") << 0 << 500 << false << "starttls";
    QTest::newRow("handshake of 3 s (SYNs sent again)") << 0 << 2500 << false << "implicit";
    QTest::newRow("first address never answers, the second does") << 0 << 0 << true << "starttls";
    QTest::newRow("slow lookup, lost SYN and a dead first address") << 1500 << 500 << true << "implicit";
}

// Connected, and the mail goes out, where the old wait gave up after a quarter second.
void TestMailServiceSlowNetwork::slow_paths_still_connect() {
    QFETCH(int, lookup_ms);
    QFETCH(int, queue_full_ms);
    QFETCH(bool, first_never_answers);
    QFETCH(QString, listener);
    SlowLink::Options relay_options;
    relay_options.target_port = _smtp.port(listener);
    relay_options.queue_full_ms = lookup_ms + queue_full_ms;
    SlowLink relay(relay_options);
    QString error = relay.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The dead address takes the same port, as a server's two addresses do.
    SlowLink::Options dead_options;
    dead_options.address = SECOND.toString();
    dead_options.port = relay.port();
    dead_options.never_answers = true;
    SlowLink dead(dead_options);
    if (first_never_answers) {
        error = dead.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const QList<QHostAddress> addresses =
        first_never_answers ? QList<QHostAddress>{SECOND, FIRST} : QList<QHostAddress>{FIRST};
    const MailService service(english_translate(), english_format_translation(),
                              options_with(slow_resolver(lookup_ms, addresses)));
    SMTPAccount account = _smtp.account(listener);
    account.port = relay.port();
    QElapsedTimer clock;
    clock.start();
    const QString subject = QString::fromLatin1(QTest::currentDataTag());
    const QString result = service.send_email(account, mail_with_subject(subject));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(result, QStringLiteral("Sent to ann@example.test"));
    const auto received = _smtp.received();
    QCOMPARE(received.size(), size_t(1));
    QVERIFY(received.front().data.contains(subject.toUtf8()));
    QCOMPARE(relay.connections(), 1);
    // Nowhere near a time-out, nor the seconds a first address used to get for itself.
    QVERIFY2(elapsed < lookup_ms + queue_full_ms + 5000, qPrintable(QString::number(elapsed)));
}

void TestMailServiceSlowNetwork::nothing_answering_takes_the_whole_time_out_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("seconds");
    QTest::newRow("SMTP connection test") << "test_smtp" << MailService::TEST_TIMEOUT_SECONDS;
    QTest::newRow("IMAP connection test") << "test_imap" << MailService::TEST_TIMEOUT_SECONDS;
    QTest::newRow("send") << "send_email" << 30;
    QTest::newRow("mailbox work") << "search" << MailService::IMAP_TIMEOUT_SECONDS;
}

// Two addresses that never answer and a lookup that takes a while: one time-out for all of it,
// reported only once it has passed.
void TestMailServiceSlowNetwork::nothing_answering_takes_the_whole_time_out() {
    QFETCH(QString, operation);
    QFETCH(int, seconds);
    SlowLink::Options options;
    options.address = SECOND.toString();
    options.never_answers = true;
    SlowLink first(options);
    QString error = first.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    options.address = THIRD.toString();
    options.port = first.port();
    SlowLink second(options);
    error = second.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const MailService service(english_translate(), english_format_translation(),
                              options_with(slow_resolver(1000, {SECOND, THIRD})));
    SMTPAccount smtp = _smtp.account(QStringLiteral("starttls"));
    smtp.port = first.port();
    IMAPAccount imap = _imap.account(_imap.add_user());
    imap.port = first.port();
    QElapsedTimer clock;
    clock.start();
    const QString failure = failure_of([&] {
        if (operation == QStringLiteral("test_smtp")) service.test_smtp(smtp);
        if (operation == QStringLiteral("test_imap")) service.test_imap(imap);
        if (operation == QStringLiteral("send_email")) service.send_email(smtp, mail_with_subject(QStringLiteral("Late")));
        if (operation == QStringLiteral("search")) service.search_message_ids(imap);
    });
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(failure.contains(QStringLiteral("Connection to localhost:%1 timed out after %2 seconds.").arg(first.port()).arg(seconds)),
             qPrintable(failure));
    QVERIFY2(elapsed >= seconds * 1000 - 50, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < seconds * 1000 + 10000, qPrintable(QString::number(elapsed)));
    QVERIFY(_smtp.received().empty());
}

void TestMailServiceSlowNetwork::stop_ends_a_lookup_that_never_returns_data() {
    QTest::addColumn<bool>("quitting");
    QTest::addColumn<bool>("imap");
    QTest::newRow("Stop, sending") << false << false;
    QTest::newRow("Quit, sending") << true << false;
    QTest::newRow("Stop, mailbox work") << false << true;
    QTest::newRow("Quit, mailbox work") << true << true;
}

// The lookup is left behind on its thread; the wait for it ends soon after the request. The
// stop is timed from the moment it was asked for, not from the first look at it: a wait that
// looked only every 20 s would otherwise pass.
void TestMailServiceSlowNetwork::stop_ends_a_lookup_that_never_returns() {
    QFETCH(bool, quitting);
    QFETCH(bool, imap);
    auto released = std::make_shared<std::atomic<bool>>(false);
    MailServiceOptions options = options_with(hanging_resolver(released));
    constexpr qint64 STOP_AT_MS = 500;
    // Far above a slice between two looks at the stop, even on a busy machine, and far below
    // the time-outs of the operations (30 s).
    constexpr qint64 STOP_WITHIN_MS = 5000;
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> looked_after_stop{false};
    const auto request = [&] {
        if (clock.elapsed() < STOP_AT_MS) return false;
        looked_after_stop.store(true);
        return true;
    };
    (quitting ? options.abort : options.interrupt) = request;
    const MailService service(english_translate(), english_format_translation(), options);
    const QString failure = failure_of([&] {
        if (imap) service.search_message_ids(_imap.account(_imap.add_user()));
        else service.send_email(_smtp.account(QStringLiteral("starttls")), mail_with_subject(QStringLiteral("Stopped")));
    });
    const qint64 ended_at = clock.elapsed();
    released->store(true);
    QVERIFY2(failure.contains(QStringLiteral("Stopped while waiting for localhost:")), qPrintable(failure));
    QVERIFY(looked_after_stop.load());
    QVERIFY2(ended_at - STOP_AT_MS < STOP_WITHIN_MS, qPrintable(QString::number(ended_at - STOP_AT_MS)));
    QVERIFY(_smtp.received().empty());
}

void TestMailServiceSlowNetwork::smtp_steps_over_a_distant_link_data() {
    QTest::addColumn<QString>("listener");
    QTest::newRow("greeting, STARTTLS, TLS, AUTH, mail") << "starttls";
    QTest::newRow("implicit TLS, AUTH, mail") << "implicit";
}

// 150 ms each way: every answer takes at least 300 ms, longer than the old wait's slices.
void TestMailServiceSlowNetwork::smtp_steps_over_a_distant_link() {
    QFETCH(QString, listener);
    SlowLink::Options options;
    options.target_port = _smtp.port(listener);
    options.delay_ms = 150;
    SlowLink relay(options);
    const QString error = relay.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const MailService service(english_translate(), english_format_translation(), options_with(slow_resolver(0, {FIRST})));
    SMTPAccount account = _smtp.account(listener);
    account.port = relay.port();
    QCOMPARE(service.test_smtp(account), QStringLiteral("SMTP connection successful"));
    QCOMPARE(service.send_email(account, mail_with_subject(QStringLiteral("Far away"))),
             QStringLiteral("Sent to ann@example.test"));
    const auto received = _smtp.received();
    QCOMPARE(received.size(), size_t(1));
    QVERIFY(received.front().data.contains("Far away"));
    QCOMPARE(received.front().login, SmtpTestServer::USER);
}

void TestMailServiceSlowNetwork::imap_steps_over_a_distant_link_data() {
    QTest::addColumn<QString>("security");
    QTest::newRow("STARTTLS, LOGIN, SELECT, FETCH, MOVE") << "starttls";
    QTest::newRow("implicit TLS, LOGIN, SELECT, FETCH, MOVE") << "ssl_tls";
}

void TestMailServiceSlowNetwork::imap_steps_over_a_distant_link() {
    QFETCH(QString, security);
    const QString user = _imap.add_user();
    _imap.create_folder(user, QStringLiteral("Archive"));
    _imap.deliver(user, QStringLiteral("INBOX"), simple_message("first"));
    _imap.deliver(user, QStringLiteral("INBOX"), simple_message("second"));
    IMAPAccount account = _imap.account(user, security);
    SlowLink::Options options;
    options.target_port = static_cast<quint16>(account.port);
    options.delay_ms = 150;
    SlowLink relay(options);
    const QString error = relay.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    account.port = relay.port();
    const MailService service(english_translate(), english_format_translation(), options_with(slow_resolver(0, {FIRST})));
    QCOMPARE(service.test_imap(account), QStringLiteral("IMAP login successful. Folder INBOX is accessible."));
    const auto messages = service.fetch_messages(account, 10, false);
    QCOMPARE(messages.size(), size_t(2));
    QCOMPARE(messages[0].subject, QStringLiteral("second"));
    service.process_message(account, QStringLiteral("1"), true, QStringLiteral("Archive"));
    QCOMPARE(service.search_message_ids(account, {}, false, std::nullopt), QStringList{"2"});
    QCOMPARE(_imap.message_files(user, QStringLiteral("Archive")).size(), 1);
    QVERIFY(relay.connections() >= 4);
}

QTEST_GUILESS_MAIN(TestMailServiceSlowNetwork)
#include "tst_mail_service_slow_network.moc"
