// TLS refusals against real servers: an untrusted certificate, a certificate for another
// host name and a STARTTLS server that does not offer STARTTLS are refused for SMTP and
// IMAP, and the servers never see a credential. Also the trust of SSL_CERT_FILE, read at
// the first connection.

#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"
#include "envelorix/mail/tls_trust.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/mail_test_servers.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QtTest>

using namespace envelorix;
using namespace envelorix::test;

// Fixture whose slots share one SMTP test server, one IMAP test server and one MailService.
// initTestCase starts both servers before any test slot runs and cleanupTestCase stops them after
// the last one.
class TestMailServiceTls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void ca_from_environment_is_trusted();
    void refused_connections_data();
    void refused_connections();

private:
    SmtpTestServer _smtp;
    ImapTestServer _imap;
    MailService _service{english_translate(), english_format_translation()};
};

void TestMailServiceTls::initTestCase() {
    // The test certificates are checked before either server starts, so a certificate problem is
    // reported with its own message rather than showing up later as failed connections.
    QVERIFY2(TestCertificates::get().error.isEmpty(), qPrintable(TestCertificates::get().error));
    QString error = _smtp.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = _imap.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestMailServiceTls::cleanupTestCase() {
    _smtp.stop();
    _imap.stop();
}

// Qt Test runs slots in declaration order, so this slot runs before refused_connections and its
// connections are the first of the process. Moving it after that slot would break the premise of
// the comment below.
void TestMailServiceTls::ca_from_environment_is_trusted() {
    // Set after the process started and before its first connection: the first connection
    // reads it, with nothing else asked of the program.
    qputenv("SSL_CERT_FILE", TestCertificates::get().ca.toLocal8Bit());
    // Cleared so that only SSL_CERT_FILE names an extra authority, which keeps the set comparison
    // below limited to the system authorities plus this one CA.
    qunsetenv("SSL_CERT_DIR");
    QCOMPARE(_service.test_smtp(_smtp.account(QStringLiteral("starttls"))), QStringLiteral("SMTP connection successful"));
    QVERIFY(_service.test_imap(_imap.account(_imap.add_user())).startsWith(QStringLiteral("IMAP login successful")));
    // fromPath can return several certificates; the test's CA is taken as the first one in the
    // file.
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(TestCertificates::get().ca);
    const QList<QSslCertificate> trusted = mail_tls_configuration().caCertificates();
    QVERIFY(trusted.contains(ca.front()));
    // The system's authorities stay trusted too, all of them, each once.
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    const QSet<QSslCertificate> system_set(system.cbegin(), system.cend());
    QSet<QSslCertificate> trusted_set(trusted.cbegin(), trusted.cend());
    // A set drops repeats, so equal sizes show that the trusted list holds no duplicate. For
    // example, a system authority listed twice would give a list of 101 but a set of 100.
    QCOMPARE(qsizetype(trusted_set.size()), trusted.size());
    trusted_set.remove(ca.front());
    // Once the test CA is removed, equality shows that no system authority was dropped and nothing
    // else was added.
    QCOMPARE(trusted_set, system_set);
    QCOMPARE(mail_tls_configuration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

void TestMailServiceTls::refused_connections_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");  // SMTP listener, or IMAP "starttls"/"implicit"
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("error");
    // These are substrings. Each failure message only has to contain the one for its row.
    const QString untrusted = QStringLiteral("self-signed");
    const QString wrong_host = QStringLiteral("host name did not match");
    const QString no_starttls = QStringLiteral("does not offer STARTTLS");
    const QString localhost = QStringLiteral("localhost");
    const QString loopback = QStringLiteral("127.0.0.1");
    QTest::newRow("SMTP untrusted, STARTTLS") << "smtp" << localhost << "untrusted_starttls" << "starttls" << untrusted;
    QTest::newRow("SMTP untrusted, implicit") << "smtp" << localhost << "untrusted_implicit" << "ssl_tls" << untrusted;
    QTest::newRow("SMTP other host, STARTTLS") << "smtp" << loopback << "starttls" << "starttls" << wrong_host;
    QTest::newRow("SMTP other host, implicit") << "smtp" << loopback << "implicit" << "ssl_tls" << wrong_host;
    QTest::newRow("SMTP without STARTTLS") << "smtp" << localhost << "plain" << "starttls" << no_starttls;
    QTest::newRow("IMAP untrusted, STARTTLS") << "imap" << "127.0.0.2" << "starttls" << "starttls" << untrusted;
    QTest::newRow("IMAP untrusted, implicit") << "imap" << "127.0.0.2" << "implicit" << "ssl_tls" << untrusted;
    QTest::newRow("IMAP other host, STARTTLS") << "imap" << loopback << "starttls" << "starttls" << wrong_host;
    QTest::newRow("IMAP other host, implicit") << "imap" << loopback << "implicit" << "ssl_tls" << wrong_host;
    QTest::newRow("IMAP without STARTTLS") << "imap" << "127.0.0.3" << "starttls" << "starttls" << no_starttls;
}

// Every way of opening a connection must throw AppError. Afterwards the server's records must show
// that no credential and no message ever arrived.
void TestMailServiceTls::refused_connections() {
    QFETCH(QString, protocol);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, security);
    QFETCH(QString, error);
    QStringList failures;
    if (protocol == QStringLiteral("smtp")) {
        // Cleared so that auth_log and received reflect only this row's attempts.
        _smtp.clear();
        SMTPAccount account = _smtp.account(port);
        // The host is replaced after account(port) has chosen the listener, so the same port can
        // be reached by a name its certificate does not carry.
        account.host = host;
        account.encryption_mode = security;
        OutgoingEmail email;
        email.to_addresses = {QStringLiteral("ann@example.test")};
        email.text_body = QStringLiteral("x");
        const std::function<void()> attempts[] = {[&] { _service.test_smtp(account); },
                                                  [&] { _service.send_email(account, email); }};
        for (const auto &attempt : attempts) {
            try {
                attempt();
                // Reaching this line means the connection went through. The marker never contains
                // an expected error, so the final loop fails the row.
                failures << QStringLiteral("connected");
            } catch (const AppError &caught) {
                failures << caught.message();
            }
        }
        // An empty AUTH log and no received mail show that the refusal happened before any
        // credential or message was sent.
        QCOMPARE(_smtp.auth_log(), QStringList());
        QVERIFY(_smtp.received().empty());
    } else {
        // A fresh user for each row means the log search below only matches this row's attempts.
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user, security);
        account.host = host;
        // The port column picks one of the IMAP server's two ports.
        account.port = port == QStringLiteral("implicit") ? _imap.implicit_port() : _imap.starttls_port();
        const std::function<void()> attempts[] = {[&] { _service.test_imap(account); },
                                                  [&] { _service.list_imap_folders(account); },
                                                  [&] { _service.fetch_messages(account); }};
        for (const auto &attempt : attempts) {
            try {
                attempt();
                failures << QStringLiteral("connected");
            } catch (const AppError &caught) {
                failures << caught.message();
            }
        }
        // The user's login name must be absent from the server log. That shows no login command
        // reached the server.
        QVERIFY2(!_imap.log().contains(QStringLiteral("user=<%1>").arg(user)), qPrintable(_imap.log()));
    }
    for (const QString &failure : failures) {
        QVERIFY2(failure.contains(error), qPrintable(failure));
        // An authentication failure would mean the credential had been sent, even though the
        // message might still contain the expected text.
        QVERIFY(!failure.contains(QStringLiteral("authentication failed")));
    }
}

QTEST_GUILESS_MAIN(TestMailServiceTls)
#include "tst_mail_service_tls.moc"
