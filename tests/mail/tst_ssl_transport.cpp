// The real socket under the protocol clients, against loopback listeners that stay
// silent, close, or send too early: every wait ends, and every failure is reported.

#include "envelorix/mail/line_socket.h"
#include "envelorix/mail/mail_errors.h"
#include "tests/support/slow_link.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace envelorix;

namespace {

const int SHORT_MS = 300;

QString failure_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const MailConnectionError &error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}

}  // namespace

class TestSslTransport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void silent_server_times_out_data();
    void silent_server_times_out();
    void stop_request_ends_any_wait_data();
    void stop_request_ends_any_wait();
    void refused_connection();
    void later_address_answers_when_earlier_does_not_data();
    void later_address_answers_when_earlier_does_not();
    void closed_connection();
    void lines_across_reads();
    void bytes_before_tls_handshake_are_refused();
};

void TestSslTransport::silent_server_times_out_data() {
    QTest::addColumn<bool>("implicit_tls");
    QTest::newRow("waiting for the greeting") << false;
    QTest::newRow("waiting for the TLS handshake") << true;
}

void TestSslTransport::silent_server_times_out() {
    QFETCH(bool, implicit_tls);
    // Never accepted: the kernel completes the connection, nobody ever answers.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    LineSocket socket(std::make_unique<SslTransport>(), SHORT_MS);
    QElapsedTimer clock;
    clock.start();
    const QString failure = failure_of([&] {
        socket.open(QStringLiteral("localhost"), server.serverPort(), implicit_tls);
        socket.read_line();
    });
    QVERIFY2(failure.contains(QStringLiteral("timed out"), Qt::CaseInsensitive) ||
                 failure.contains(QStringLiteral("handshake")),
             qPrintable(failure));
    QVERIFY(socket.broken());
    QVERIFY2(clock.elapsed() < 10000, "the wait must end near its time-out");
}

void TestSslTransport::stop_request_ends_any_wait_data() {
    QTest::addColumn<bool>("implicit_tls");
    QTest::newRow("waiting for the greeting") << false;
    QTest::newRow("waiting for the TLS handshake") << true;
}

// A silent server and a time-out of minutes: the stop request, not the time-out, ends the wait.
void TestSslTransport::stop_request_ends_any_wait() {
    QFETCH(bool, implicit_tls);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QElapsedTimer clock;
    clock.start();
    auto transport = std::make_unique<SslTransport>();
    transport->set_interrupt([&clock] { return clock.elapsed() > 300; });
    LineSocket socket(std::move(transport), 10 * 60 * 1000);
    try {
        socket.open(QStringLiteral("localhost"), server.serverPort(), implicit_tls);
        socket.begin_answer(1024);
        socket.read_line();
        QFAIL("the silent server was answered");
    } catch (const MailStoppedError &error) {
        QVERIFY2(error.message().startsWith(QStringLiteral("Stopped while waiting for localhost:")),
                 qPrintable(error.message()));
    }
    QVERIFY(socket.broken());
}

void TestSslTransport::refused_connection() {
    quint16 port = 0;
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
    }
    SslTransport transport;
    const QString failure = failure_of([&] { transport.open(QStringLiteral("127.0.0.1"), port, false, SHORT_MS); });
    QVERIFY2(failure.startsWith(QStringLiteral("Could not connect to 127.0.0.1:")), qPrintable(failure));
}

void TestSslTransport::later_address_answers_when_earlier_does_not_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("first_answers_never");
    QTest::newRow("first never answers (a full queue)") << "127.0.0.2" << true;
    QTest::newRow("first refuses") << "127.0.0.2" << false;
    QTest::newRow("first is IPv6 and not listening") << "::1" << false;
}

// A name with a broken first address (an IPv6 route that swallows packets, a dead host):
// the next address is tried after a short delay, while the first keeps its chance.
void TestSslTransport::later_address_answers_when_earlier_does_not() {
    QFETCH(QString, first);
    QFETCH(bool, first_answers_never);
    test::SlowLink::Options options;
    options.address = first;
    options.never_answers = true;
    test::SlowLink dead(options);
    QTcpServer server;
    if (first_answers_never) {
        const QString error = dead.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(server.listen(QHostAddress::LocalHost, dead.port()));
    } else {
        QVERIFY(server.listen(QHostAddress::LocalHost));
    }
    const QList<QHostAddress> addresses{QHostAddress(first), QHostAddress::LocalHost};
    SslTransport transport([addresses](const QString &) { return NameLookup{addresses, {}}; });
    QElapsedTimer clock;
    clock.start();
    transport.open(QStringLiteral("mail.example.test"), server.serverPort(), false, 30000);
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(server.waitForNewConnection(5000));
    transport.write_all("HELLO\r\n", 5000);
    QTcpSocket *peer = server.nextPendingConnection();
    QVERIFY(peer->waitForReadyRead(5000));
    QCOMPARE(peer->readAll(), QByteArray("HELLO\r\n"));
}

void TestSslTransport::closed_connection() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    LineSocket socket(std::make_unique<SslTransport>(), 5000);
    socket.open(QStringLiteral("127.0.0.1"), server.serverPort(), false);
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *peer = server.nextPendingConnection();
    peer->write("partial line");
    peer->waitForBytesWritten(1000);
    peer->close();
    const QString failure = failure_of([&] { socket.read_line(); });
    QVERIFY2(failure.contains(QStringLiteral("was closed")), qPrintable(failure));
}

void TestSslTransport::lines_across_reads() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    LineSocket socket(std::make_unique<SslTransport>(), 5000);
    socket.open(QStringLiteral("127.0.0.1"), server.serverPort(), false);
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *peer = server.nextPendingConnection();
    peer->write("one\r\ntw");
    peer->waitForBytesWritten(1000);
    QCOMPARE(socket.read_line(), QByteArray("one"));
    peer->write("o\nthree{5}\r\n12345");
    peer->waitForBytesWritten(1000);
    QCOMPARE(socket.read_line(), QByteArray("two"));
    QCOMPARE(socket.read_line(), QByteArray("three{5}"));
    QCOMPARE(socket.read_exact(5), QByteArray("12345"));
    socket.write("reply\r\n");
    QVERIFY(peer->waitForReadyRead(5000));
    QCOMPARE(peer->readAll(), QByteArray("reply\r\n"));
}

void TestSslTransport::bytes_before_tls_handshake_are_refused() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    LineSocket socket(std::make_unique<SslTransport>(), 5000);
    socket.open(QStringLiteral("localhost"), server.serverPort(), false);
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *peer = server.nextPendingConnection();
    peer->write("220 Ready to start TLS\r\n250 injected\r\n");
    peer->waitForBytesWritten(1000);
    QCOMPARE(socket.read_line(), QByteArray("220 Ready to start TLS"));
    const QString failure = failure_of([&] { socket.start_tls(QStringLiteral("localhost")); });
    QVERIFY2(failure.contains(QStringLiteral("before the TLS handshake")), qPrintable(failure));
    QVERIFY(socket.broken());
}

QTEST_GUILESS_MAIN(TestSslTransport)
#include "tst_ssl_transport.moc"
