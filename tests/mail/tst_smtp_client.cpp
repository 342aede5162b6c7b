// The SMTP client against a scripted server: the exact bytes of each command, replies
// split across reads, AUTH fallback, refusals that must stop before any credential is
// sent, time-outs, and the end of a message's data: its marker written alone, and a server
// gone before it.

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/smtp_client.h"
#include "tests/support/scripted_transport.h"

#include <QtTest>

#include <random>

using namespace envelorix;
using envelorix::test::ScriptedServer;

namespace {

const int TIMEOUT_MS = 7000;

QByteArray ehlo() { return "EHLO " + local_dns_host_name().toLatin1() + "\r\n"; }

std::unique_ptr<SmtpClient> client_for(const std::shared_ptr<ScriptedServer> &server) {
    return std::make_unique<SmtpClient>(server->factory()(), TIMEOUT_MS);
}

// The scripted server's transport, keeping every write of the client as it was made: where a
// write ends is where the client gave its bytes to the system. The n-th write of an end marker
// alone can be made to fail, as a connection reset under it would.
class WriteLog : public MailTransport {
public:
    WriteLog(std::unique_ptr<MailTransport> inner, std::shared_ptr<QList<QByteArray>> writes, int fail_marker_at)
        : _inner(std::move(inner)), _writes(std::move(writes)), _fail_marker_at(fail_marker_at) {}
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override { return _inner->read_some(timeout_ms); }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        *_writes << data;
        if (data == ".\r\n" && ++_markers == _fail_marker_at)
            throw MailConnectionError(QStringLiteral("The connection was reset."));
        _inner->write_all(data, timeout_ms);
    }
    bool peer_gone() override { return _inner->peer_gone(); }
    void close() noexcept override { _inner->close(); }

private:
    std::unique_ptr<MailTransport> _inner;
    std::shared_ptr<QList<QByteArray>> _writes;
    int _fail_marker_at;
    int _markers = 0;
};

std::unique_ptr<SmtpClient> logged_client_for(const std::shared_ptr<ScriptedServer> &server,
                                              const std::shared_ptr<QList<QByteArray>> &writes,
                                              int fail_marker_at = 0) {
    return std::make_unique<SmtpClient>(std::make_unique<WriteLog>(server->factory()(), writes, fail_marker_at),
                                        TIMEOUT_MS);
}

// The seed of the generated sessions: ENVELORIX_TEST_SEED replays another.
unsigned sequence_seed(unsigned fixed) {
    const QByteArray given = qgetenv("ENVELORIX_TEST_SEED");
    return given.isEmpty() ? fixed : given.toUInt();
}

// The greeting and, one by one or pipelined, the envelope of a@x.test to the recipients, each
// taken or answered 452 (those in `deferred`), and DATA answered 354.
void script_envelope(ScriptedServer &server, bool pipelining, const QStringList &recipients,
                     const QStringList &deferred = {}) {
    if (pipelining) {
        QByteArray group = "MAIL FROM:<a@x.test>\r\n", answers = "250 ok\r\n";
        for (const QString &recipient : recipients) {
            group += "RCPT TO:<" + recipient.toLatin1() + ">\r\n";
            answers += deferred.contains(recipient) ? "452 4.5.3 Too many recipients\r\n" : "250 ok\r\n";
        }
        server.expect(group + "DATA\r\n").send(answers + "354 go\r\n");
        return;
    }
    server.expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n");
    for (const QString &recipient : recipients)
        server.expect("RCPT TO:<" + recipient.toLatin1() + ">\r\n")
            .send(deferred.contains(recipient) ? "452 4.5.3 Too many recipients\r\n" : "250 ok\r\n");
    server.expect("DATA\r\n").send("354 go\r\n");
}

}  // namespace

class TestSmtpClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void full_session_is_byte_exact();
    void reply_split_across_reads_and_multiline();
    void cram_md5_answers_the_challenge();
    void auth_falls_back_in_order_and_reports_last_refusal();
    void auth_failure_text_never_holds_credentials();
    void starttls_refusals_send_no_credential_data();
    void starttls_refusals_send_no_credential();
    void refused_recipients();
    void recipient_limit_takes_further_transactions();
    void pipelined_envelope_data();
    void pipelined_envelope();
    void pipelined_recipient_limit();
    void work_before_the_end_marker_data();
    void work_before_the_end_marker();
    void dot_stuffing_data();
    void dot_stuffing();
    void silence_and_disconnect_end_with_errors_data();
    void silence_and_disconnect_end_with_errors();
    void trickled_reply_ends_at_its_deadline();
    void each_wait_has_its_own_time_out();
    void unanswered_end_of_message_is_unconfirmed_data();
    void unanswered_end_of_message_is_unconfirmed();
    void garbage_reply_is_an_error();
    void endless_reply_is_an_error_data();
    void endless_reply_is_an_error();
    void end_marker_goes_alone_after_the_content_data();
    void end_marker_goes_alone_after_the_content();
    void server_gone_before_the_end_marker_fails_the_message_data();
    void server_gone_before_the_end_marker_fails_the_message();
    void end_marker_write_that_fails_is_unconfirmed();
    void generated_drops_are_failed_or_unconfirmed_by_the_marker();
};

void TestSmtpClient::full_session_is_byte_exact() {
    auto server = ScriptedServer::create();
    server->send("220 mx.example.test ESMTP\r\n")
        .expect(ehlo())
        .send("250-mx.example.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n")
        .expect("STARTTLS\r\n")
        .send("220 Go ahead\r\n")
        .expect(ehlo())
        .send("250-mx.example.test\r\n250 AUTH PLAIN LOGIN\r\n")
        .expect("AUTH PLAIN " + QByteArray("\0user\0pw", 8).toBase64() + "\r\n")
        .send("235 2.7.0 Authentication successful\r\n")
        .expect("MAIL FROM:<a@example.test>\r\n")
        .send("250 OK\r\n")
        .expect("RCPT TO:<b@example.test>\r\n")
        .send("250 OK\r\n")
        .expect("DATA\r\n")
        .send("354 End data with <CR><LF>.<CR><LF>\r\n")
        .expect("Subject: x\r\n\r\n..dot\r\nline\r\n.\r\n")
        .send("250 Queued\r\n")
        .expect("QUIT\r\n")
        .send("221 Bye\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("mx.example.test"), 587, false);
    client->ehlo();
    client->starttls(QStringLiteral("mx.example.test"));
    client->ehlo();
    client->login(QStringLiteral("user"), QStringLiteral("pw"));
    const auto refused = client->send_mail(QStringLiteral("a@example.test"), {QStringLiteral("b@example.test")},
                                           "Subject: x\n\n.dot\nline");
    client->quit();
    QVERIFY(refused.empty());
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
    QVERIFY(server->tls_started());
    // Nothing but the greeting exchange went over the connection before TLS.
    QCOMPARE(server->written_in_clear(), ehlo() + "STARTTLS\r\n");
    QVERIFY(server->wait_timeouts().count(TIMEOUT_MS) == server->wait_timeouts().size());
}

void TestSmtpClient::reply_split_across_reads_and_multiline() {
    auto server = ScriptedServer::create();
    server->send("22").send("0-first line\r").send("\n220 second\r\n").expect(ehlo())
        .send("250-host\r\n250-AUTH=LOGIN\r\n250-8BITMIME\r\n25").send("0 AUTH CRAM-MD5 PLAIN\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    QCOMPARE(client->auth_mechanisms(), (QStringList{QStringLiteral("LOGIN"), QStringLiteral("CRAM-MD5"),
                                                     QStringLiteral("PLAIN")}));
    QVERIFY(client->has_extension(QStringLiteral("8bitmime")));
    QCOMPARE(server->failures(), QStringList());
}

void TestSmtpClient::cram_md5_answers_the_challenge() {
    // The example exchange of RFC 2195.
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250-h\r\n250 AUTH CRAM-MD5\r\n")
        .expect("AUTH CRAM-MD5\r\n")
        .send("334 " + QByteArray("<1896.697170952@postoffice.reston.mci.net>").toBase64() + "\r\n")
        .expect("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n")
        .send("235 ok\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    client->login(QStringLiteral("tim"), QStringLiteral("tanstaaftanstaaf"));
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
}

void TestSmtpClient::auth_falls_back_in_order_and_reports_last_refusal() {
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250-h\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n")
        .expect("AUTH CRAM-MD5\r\n").send("334 PDEyMz4=\r\n").expect_until("\r\n").send("535 5.7.8 cram no\r\n")
        .expect("AUTH PLAIN " + QByteArray("\0u\0p", 4).toBase64() + "\r\n").send("535 5.7.8 plain no\r\n")
        .expect("AUTH LOGIN\r\n").send("334 VXNlcm5hbWU6\r\n").expect("dQ==\r\n").send("334 UGFzc3dvcmQ6\r\n")
        .expect("cA==\r\n").send("535-5.7.8 login no\r\n535 second line\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    try {
        client->login(QStringLiteral("u"), QStringLiteral("p"));
        QFAIL("the login was refused");
    } catch (const SmtpAuthenticationError &error) {
        QCOMPARE(error.code(), 535);
        QCOMPARE(error.reply_text(), QByteArray("5.7.8 login no\nsecond line"));
    }
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
}

void TestSmtpClient::auth_failure_text_never_holds_credentials() {
    const QByteArray plain = QByteArray("\0user\0hunter2", 13).toBase64();
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250-h\r\n250 AUTH PLAIN\r\n")
        .expect("AUTH PLAIN " + plain + "\r\n")
        .send("535 bad credentials " + plain + " hunter2\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    try {
        client->login(QStringLiteral("user"), QStringLiteral("hunter2"));
        QFAIL("the login was refused");
    } catch (const SmtpAuthenticationError &error) {
        QVERIFY(!error.message().contains(QString::fromLatin1(plain)));
        QVERIFY(!error.message().contains(QStringLiteral("hunter2")));
        QVERIFY(!error.reply_text().contains("hunter2"));
        QVERIFY(!error.message().contains(QStringLiteral("AUTH")));
    }
}

void TestSmtpClient::starttls_refusals_send_no_credential_data() {
    QTest::addColumn<QByteArray>("after_ehlo");
    QTest::newRow("not offered") << QByteArray();
    QTest::newRow("refused") << QByteArray("STARTTLS\r\n|454 4.7.0 TLS not available\r\n");
    QTest::newRow("bytes before the handshake") << QByteArray("STARTTLS\r\n|220 go\r\n250 injected\r\n");
    QTest::newRow("bytes in a later read") << QByteArray("STARTTLS\r\n|220 go\r\n|250 injected\r\n");
    QTest::newRow("handshake fails") << QByteArray("STARTTLS\r\n|220 go\r\n|!certificate not trusted");
}

void TestSmtpClient::starttls_refusals_send_no_credential() {
    QFETCH(QByteArray, after_ehlo);
    auto server = ScriptedServer::create();
    const QByteArray offers = after_ehlo.isEmpty() ? "250-h\r\n250 AUTH PLAIN\r\n" : "250-h\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n";
    server->send("220 ready\r\n").expect(ehlo()).send(offers);
    const QList<QByteArray> steps = after_ehlo.split('|');
    if (!after_ehlo.isEmpty()) {
        server->expect(steps[0]);
        for (qsizetype i = 1; i < steps.size(); ++i) {
            if (steps[i].startsWith('!')) server->fail_tls(QString::fromLatin1(steps[i].mid(1)));
            else server->send(steps[i]);
        }
    }
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 587, false);
    client->ehlo();
    QVERIFY_THROWS_EXCEPTION(MailError, client->starttls(QStringLiteral("h")));
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(!server->written().contains("AUTH"));
    QVERIFY(!server->written().contains("MAIL"));
}

void TestSmtpClient::refused_recipients() {
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250 h\r\n")
        .expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n")
        .expect("RCPT TO:<b@x.test>\r\n").send("550 5.1.1 No such user\r\n")
        .expect("RCPT TO:<c@x.test>\r\n").send("250 ok\r\n")
        .expect("DATA\r\n").send("354 go\r\n").expect_until("\r\n.\r\n").send("250 ok\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    const auto refused = client->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test"), QStringLiteral("c@x.test")}, "x");
    QCOMPARE(refused.size(), size_t(1));
    QCOMPARE(refused[0].address, QStringLiteral("b@x.test"));
    QCOMPARE(refused[0].code, 550);
    QCOMPARE(refused[0].text, QStringLiteral("5.1.1 No such user"));

    auto all_refused = ScriptedServer::create();
    all_refused->send("220 ready\r\n").expect(ehlo()).send("250 h\r\n")
        .expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n")
        .expect("RCPT TO:<b@x.test>\r\n").send("550 5.1.1 No such user\r\n");
    auto second = client_for(all_refused);
    second->open(QStringLiteral("h"), 25, false);
    second->ehlo();
    try {
        second->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test")}, "x");
        QFAIL("all recipients were refused");
    } catch (const SmtpCommandError &error) {
        QVERIFY(error.message().contains(QStringLiteral("b@x.test (550 5.1.1 No such user)")));
    }
    QVERIFY(!all_refused->written().contains("DATA"));
}

// 452 to a RCPT: no room for that recipient in this transaction. The same message goes to
// the rest in the next one, each recipient once. A server gone in a later transaction leaves
// its recipients refused: the mail went to the others, and failing it would offer it again.
void TestSmtpClient::recipient_limit_takes_further_transactions() {
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250 h\r\n")
        .expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n")
        .expect("RCPT TO:<b@x.test>\r\n").send("250 ok\r\n")
        .expect("RCPT TO:<c@x.test>\r\n").send("452 4.5.3 Too many recipients\r\n")
        .expect("RCPT TO:<d@x.test>\r\n").send("452 4.5.3 Too many recipients\r\n")
        .expect("DATA\r\n").send("354 go\r\n").expect("x\r\n.\r\n").send("250 ok\r\n")
        .expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n")
        .expect("RCPT TO:<c@x.test>\r\n").send("250 ok\r\n")
        .expect("RCPT TO:<d@x.test>\r\n").send("452 4.5.3 Too many recipients\r\n")
        .expect("DATA\r\n").send("354 go\r\n").expect("x\r\n.\r\n").send("250 ok\r\n")
        .expect("MAIL FROM:<a@x.test>\r\n").disconnect();
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    const auto refused = client->send_mail(
        QStringLiteral("a@x.test"), {QStringLiteral("b@x.test"), QStringLiteral("c@x.test"), QStringLiteral("d@x.test")},
        "x");
    QVERIFY(server->finished());
    QCOMPARE(refused.size(), size_t(1));
    QCOMPARE(refused[0].address, QStringLiteral("d@x.test"));
    QCOMPARE(refused[0].code, 0);
    QVERIFY2(refused_recipient_text(refused[0]).startsWith(QStringLiteral("d@x.test (")),
             qPrintable(refused_recipient_text(refused[0])));
    QVERIFY(client->sender_accepted());
    QVERIFY(!client->is_open());
}

// A server offering PIPELINING gets MAIL, every RCPT and DATA in one write, before any of
// their answers; the work before the message runs once that write went over, and the message
// itself only after the 354. The answers then decide as they would one by one: a refused
// recipient is named, a refused sender or all recipients refused fail the mail without a byte
// of it, and a DATA taken although the mail cannot go on is left without its end.
void TestSmtpClient::pipelined_envelope_data() {
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QByteArray>("then");  // what the client must write next, before QUIT
    QTest::addColumn<QString>("error");    // part of the error's text; empty: sent
    QTest::addColumn<int>("code");         // the error's code
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<bool>("open");        // the session still open afterwards
    const QByteArray message = "x\r\n.\r\n";
    QTest::newRow("both taken") << QByteArray("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n") << message << QString() << 0
                                << QStringList() << true;
    QTest::newRow("one refused") << QByteArray("250 ok\r\n550 5.1.1 No such user\r\n250 ok\r\n354 go\r\n") << message
                                 << QString() << 0 << QStringList{"b@x.test"} << true;
    QTest::newRow("sender refused")
        << QByteArray("553 5.7.1 Sender refused\r\n503 need MAIL\r\n503 need MAIL\r\n503 need RCPT\r\n") << QByteArray()
        << QStringLiteral("refused the sender a@x.test: 553") << 553 << QStringList() << true;
    QTest::newRow("all refused, DATA refused")
        << QByteArray("250 ok\r\n550 5.1.1 No such user\r\n550 5.1.1 No such user\r\n503 need RCPT\r\n")
        << QByteArray("RSET\r\n") << QStringLiteral("refused all recipients: b@x.test (550 5.1.1 No such user)") << 550
        << QStringList() << true;
    QTest::newRow("all refused, DATA taken all the same")
        << QByteArray("250 ok\r\n550 5.1.1 No such user\r\n550 5.1.1 No such user\r\n354 go\r\n") << QByteArray()
        << QStringLiteral("refused all recipients") << 550 << QStringList() << false;
    QTest::newRow("DATA refused") << QByteArray("250 ok\r\n250 ok\r\n250 ok\r\n451 4.3.0 Try later\r\n") << QByteArray()
                                  << QStringLiteral("refused DATA: 451") << 451 << QStringList() << true;
    QTest::newRow("server closing") << QByteArray("250 ok\r\n421 4.3.2 Shutting down\r\n") << QByteArray()
                                    << QStringLiteral("closed the session: 421") << 421 << QStringList() << true;
}

void TestSmtpClient::pipelined_envelope() {
    QFETCH(QByteArray, answers);
    QFETCH(QByteArray, then);
    QFETCH(QString, error);
    QFETCH(int, code);
    QFETCH(QStringList, refused);
    QFETCH(bool, open);
    const QByteArray group = "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nRCPT TO:<c@x.test>\r\nDATA\r\n";
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250-h\r\n250 PIPELINING\r\n");
    server->expect(group).send(answers);
    if (!then.isEmpty()) server->expect(then).send("250 ok\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    QByteArray written_before_message;
    int ran = 0;
    try {
        const auto not_taken = client->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test"), QStringLiteral("c@x.test")},
                                                 "x", [&] {
                                                     ++ran;
                                                     written_before_message = server->written();
                                                 });
        QVERIFY2(error.isEmpty(), "the mail went out");
        QStringList named;
        for (const auto &item : not_taken) named << item.address;
        QCOMPARE(named, refused);
    } catch (const SmtpCommandError &failure) {
        QVERIFY2(!error.isEmpty(), qPrintable(failure.message()));
        QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
        QCOMPARE(failure.code(), code);
        QVERIFY(!server->written().contains("x\r\n.\r\n"));
    }
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
    // The work before the end runs only for a message whose content went over, right before
    // its end marker.
    QCOMPARE(ran, error.isEmpty() ? 1 : 0);
    if (error.isEmpty()) QCOMPARE(written_before_message, ehlo() + group + "x\r\n");
    QCOMPARE(client->sender_accepted(), code != 553);
    QCOMPARE(client->is_open(), open);
}

// A 452 in a pipelined group sends the same message to the recipient left over in a further
// group; the work before the end runs once.
void TestSmtpClient::pipelined_recipient_limit() {
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250-h\r\n250 PIPELINING\r\n")
        .expect("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nRCPT TO:<c@x.test>\r\nDATA\r\n")
        .send("250 ok\r\n250 ok\r\n452 4.5.3 Too many recipients\r\n354 go\r\n")
        .expect("x\r\n.\r\n").send("250 ok\r\n")
        .expect("MAIL FROM:<a@x.test>\r\nRCPT TO:<c@x.test>\r\nDATA\r\n")
        .send("250 ok\r\n250 ok\r\n354 go\r\n")
        .expect("x\r\n.\r\n").send("250 ok\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    int ran = 0;
    const auto refused = client->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test"), QStringLiteral("c@x.test")},
                                           "x", [&] { ++ran; });
    QVERIFY(refused.empty());
    QCOMPARE(ran, 1);
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
    QVERIFY(client->is_open());
}

void TestSmtpClient::work_before_the_end_marker_data() {
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("fails");
    QTest::newRow("one command at a time") << false << false;
    QTest::newRow("pipelined") << true << false;
    QTest::newRow("work that fails") << false << true;
}

// The work that makes a message possibly sent runs once its 354 came and all of its content
// went over, and right before its end marker; when it fails, the marker never goes and the
// connection closes, so the server keeps nothing.
void TestSmtpClient::work_before_the_end_marker() {
    QFETCH(bool, pipelining);
    QFETCH(bool, fails);
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send(pipelining ? "250-h\r\n250 PIPELINING\r\n" : "250 h\r\n");
    if (pipelining) {
        server->expect("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA\r\n").send("250 ok\r\n250 ok\r\n354 go\r\n");
    } else {
        server->expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n").expect("RCPT TO:<b@x.test>\r\n").send("250 ok\r\n");
        server->expect("DATA\r\n").send("354 go\r\n");
    }
    server->expect("Subject: x\r\n\r\nbody\r\n");
    if (!fails) server->expect(".\r\n").send("250 ok\r\n");
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    QByteArray written_at_work;
    const auto work = [&] {
        written_at_work = server->written();
        if (fails) throw AppError(QStringLiteral("the store refused the note"));
    };
    try {
        client->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test")}, "Subject: x\n\nbody", work);
        QVERIFY(!fails);
    } catch (const AppError &error) {
        QVERIFY(fails);
        QCOMPARE(error.message(), QStringLiteral("the store refused the note"));
    }
    QVERIFY2(written_at_work.endsWith("DATA\r\nSubject: x\r\n\r\nbody\r\n"), written_at_work.constData());
    QCOMPARE(server->written().endsWith(".\r\n"), !fails);
    QCOMPARE(client->is_open(), !fails);
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
}

void TestSmtpClient::dot_stuffing_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("LF to CRLF") << QByteArray("a\nb") << QByteArray("a\r\nb\r\n");
    QTest::newRow("CRLF kept") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("leading dots doubled") << QByteArray(".\n..x\n.y\r\nz.") << QByteArray("..\r\n...x\r\n..y\r\nz.\r\n");
    QTest::newRow("empty lines kept") << QByteArray("a\n\n\nb\n") << QByteArray("a\r\n\r\n\r\nb\r\n");
}

void TestSmtpClient::dot_stuffing() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, wire);
    QCOMPARE(SmtpClient::dot_stuffed(message), wire);
}

void TestSmtpClient::silence_and_disconnect_end_with_errors_data() {
    QTest::addColumn<int>("stage");
    QTest::addColumn<bool>("silent");
    for (int stage = 0; stage < 3; ++stage) {
        QTest::addRow("silent at %d", stage) << stage << true;
        QTest::addRow("disconnect at %d", stage) << stage << false;
    }
}

void TestSmtpClient::silence_and_disconnect_end_with_errors() {
    QFETCH(int, stage);
    QFETCH(bool, silent);
    auto server = ScriptedServer::create();
    const auto stop = [&] { silent ? server->silence() : server->disconnect(); };
    if (stage == 0) stop();
    else server->send("220 ready\r\n").expect(ehlo());
    if (stage == 1) stop();
    else if (stage == 2) server->send("250 h\r\n").expect("MAIL FROM:<a@x.test>\r\n").send("250 ok\r\n").expect("RCPT TO:<b@x.test>\r\n").send("250-partial\r\n");
    if (stage == 2) stop();
    auto client = client_for(server);
    try {
        client->open(QStringLiteral("h"), 25, false);
        client->ehlo();
        client->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test")}, "x");
        QFAIL("the server stopped answering");
    } catch (const MailConnectionError &error) {
        QVERIFY2(error.message().contains(silent ? QStringLiteral("Timed out") : QStringLiteral("closed")),
                 qPrintable(error.message()));
    }
    QCOMPARE(server->wait_timeouts().count(TIMEOUT_MS), server->wait_timeouts().size());
}

// One byte well within each read's time-out still cannot stretch a reply beyond its deadline.
void TestSmtpClient::trickled_reply_ends_at_its_deadline() {
    auto server = ScriptedServer::create();
    server->send("220-");
    for (int i = 0; i < 40; ++i) server->send_after(150, "x");
    server->send("\r\n220 ready\r\n");
    SmtpClient client(server->factory()(), 1000);
    try {
        client.open(QStringLiteral("h"), 25, false);
        QFAIL("the trickled greeting was accepted");
    } catch (const MailConnectionError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("did not finish its answer in time")),
                 qPrintable(error.message()));
    }
    QVERIFY(!server->finished());
}

// A session with the standard waits: minutes for every answer, ten for the one to the end of
// the message; connecting and QUIT keep a short one.
void TestSmtpClient::each_wait_has_its_own_time_out() {
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250 h\r\n")
        .expect("MAIL FROM:<a@example.test>\r\n").send("250 OK\r\n")
        .expect("RCPT TO:<b@example.test>\r\n").send("250 OK\r\n")
        .expect("DATA\r\n").send("354 Go ahead\r\n")
        .expect("Subject: x\r\n\r\nbody\r\n.\r\n").send("250 Queued\r\n")
        .expect("QUIT\r\n").send("221 Bye\r\n");
    SmtpClient client(server->factory()(), SmtpTimeouts{});
    client.open(QStringLiteral("h"), 25, false);
    client.ehlo();
    client.send_mail(QStringLiteral("a@example.test"), {QStringLiteral("b@example.test")}, "Subject: x\n\nbody");
    client.quit();
    QCOMPARE(server->failures(), QStringList());
    // Connecting, then each write and read in turn: greeting, EHLO, MAIL, RCPT, DATA, the
    // message, its end marker and their answer, QUIT.
    const int minute = 60 * 1000;
    QCOMPARE(server->wait_timeouts(),
             (QList<int>{30000, 5 * minute, 5 * minute, 5 * minute, 5 * minute, 5 * minute, 5 * minute, 5 * minute,
                         2 * minute, 2 * minute, 3 * minute, 3 * minute, 10 * minute, 30000, 30000}));
}

void TestSmtpClient::unanswered_end_of_message_is_unconfirmed_data() {
    QTest::addColumn<int>("answer_after_ms");  // -1: never, -2: the connection closes
    QTest::newRow("answer after the time-out") << 1500;
    QTest::newRow("no answer") << -1;
    QTest::newRow("connection closed") << -2;
}

// Once the whole message went over, a missing answer is not a broken connection of the account
// but an unknown outcome of this message.
void TestSmtpClient::unanswered_end_of_message_is_unconfirmed() {
    QFETCH(int, answer_after_ms);
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250 h\r\n")
        .expect_until("\r\n").send("250 OK\r\n")
        .expect_until("\r\n").send("250 OK\r\n")
        .expect("DATA\r\n").send("354 Go ahead\r\n")
        .expect_until("\r\n.\r\n");
    if (answer_after_ms >= 0) server->send_after(answer_after_ms, "250 Queued\r\n");
    else if (answer_after_ms == -1) server->silence();
    else server->disconnect();
    SmtpTimeouts timeouts = SmtpTimeouts::uniform(TIMEOUT_MS);
    timeouts.data_end_ms = 300;
    SmtpClient client(server->factory()(), timeouts);
    client.open(QStringLiteral("h"), 25, false);
    client.ehlo();
    try {
        client.send_mail(QStringLiteral("a@example.test"), {QStringLiteral("b@example.test")}, "Subject: x\n\nbody");
        QFAIL("the message was taken as confirmed");
    } catch (const SmtpUnconfirmedError &error) {
        QVERIFY2(error.message().startsWith(QStringLiteral("The message was sent, but the SMTP server did not "
                                                           "confirm it: ")),
                 qPrintable(error.message()));
    }
    QVERIFY(!client.is_open());
    QCOMPARE(server->failures(), QStringList());
}

void TestSmtpClient::garbage_reply_is_an_error() {
    auto server = ScriptedServer::create();
    server->send("HTTP/1.1 400 Bad Request\r\n");
    auto client = client_for(server);
    QVERIFY_THROWS_EXCEPTION(MailConnectionError, client->open(QStringLiteral("h"), 25, false));
}

void TestSmtpClient::endless_reply_is_an_error_data() {
    QTest::addColumn<QByteArray>("chunk");  // sent again and again after the first EHLO line
    QTest::newRow("endless multi-line reply") << QByteArray("250-x\r\n").repeated(1000);
    QTest::newRow("endless line") << QByteArray(64 * 1024, 'x');
}

void TestSmtpClient::endless_reply_is_an_error() {
    QFETCH(QByteArray, chunk);
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250-h\r\n");
    for (int i = 0; i < 200; ++i) server->send(chunk);  // far more than any reply
    auto client = client_for(server);
    client->open(QStringLiteral("h"), 25, false);
    try {
        client->ehlo();
        QFAIL("the reply never ended");
    } catch (const MailConnectionError &caught) {
        QVERIFY2(caught.message().contains(QStringLiteral("too large")), qPrintable(caught.message()));
    }
    QVERIFY(!server->finished());
}

void TestSmtpClient::end_marker_goes_alone_after_the_content_data() {
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("work");  // work runs before the end marker
    QTest::addColumn<bool>("limited");  // the second recipient waits for a second transaction (452)
    QTest::newRow("one command at a time") << false << false << false;
    QTest::newRow("pipelined") << true << false << false;
    QTest::newRow("work before the end") << false << true << false;
    QTest::newRow("transaction after a 452") << false << true << true;
    QTest::newRow("pipelined transaction after a 452") << true << false << true;
}

// Every message's end marker is a write of its own, after the last of its content went over:
// nothing is written with it or after it before the server's answer, in every transaction.
void TestSmtpClient::end_marker_goes_alone_after_the_content() {
    QFETCH(bool, pipelining);
    QFETCH(bool, work);
    QFETCH(bool, limited);
    const QStringList recipients{QStringLiteral("b@x.test"), QStringLiteral("c@x.test")};
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send(pipelining ? "250-h\r\n250 PIPELINING\r\n" : "250 h\r\n");
    script_envelope(*server, pipelining, recipients, limited ? QStringList{recipients[1]} : QStringList{});
    server->expect("Subject: x\r\n\r\nbody\r\n.\r\n").send("250 ok\r\n");
    if (limited) {
        script_envelope(*server, pipelining, {recipients[1]});
        server->expect("Subject: x\r\n\r\nbody\r\n.\r\n").send("250 ok\r\n");
    }
    auto writes = std::make_shared<QList<QByteArray>>();
    auto client = logged_client_for(server, writes);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    int ran = 0;
    const auto refused = client->send_mail(QStringLiteral("a@x.test"), recipients, "Subject: x\n\nbody",
                                           work ? std::function<void()>([&] { ++ran; }) : std::function<void()>());
    QVERIFY(refused.empty());
    QCOMPARE(ran, work ? 1 : 0);
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
    QCOMPARE(int(writes->count(".\r\n")), limited ? 2 : 1);
    for (qsizetype at = 0; at < writes->size(); ++at) {
        if (writes->at(at) != ".\r\n") continue;
        QCOMPARE(writes->value(at - 1), QByteArray("Subject: x\r\n\r\nbody\r\n"));
        // The answer is read before anything else is written.
        QVERIFY(at + 1 == writes->size() || writes->at(at + 1).startsWith("MAIL FROM:"));
    }
}

void TestSmtpClient::server_gone_before_the_end_marker_fails_the_message_data() {
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QString>("when");
    QTest::newRow("content went over, one command at a time") << false << "content";
    QTest::newRow("content went over, pipelined") << true << "content";
    QTest::newRow("while the work before the end ran") << false << "work";
    QTest::newRow("transaction after a 452") << false << "second transaction";
    QTest::newRow("pipelined transaction after a 452") << true << "second transaction";
}

// A server that closed the connection while the message's content went over (the system took
// the content in, so only a look at the connection tells) has nothing of it: the end marker is
// never written and the message fails as not sent, never as unconfirmed. A later transaction of
// the same message names its recipients refused, the first one having gone out.
void TestSmtpClient::server_gone_before_the_end_marker_fails_the_message() {
    QFETCH(bool, pipelining);
    QFETCH(QString, when);
    const bool second = when == QLatin1String("second transaction");
    const QStringList recipients{QStringLiteral("b@x.test"), QStringLiteral("c@x.test")};
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send(pipelining ? "250-h\r\n250 PIPELINING\r\n" : "250 h\r\n");
    script_envelope(*server, pipelining, recipients, second ? QStringList{recipients[1]} : QStringList{});
    if (second) {
        server->expect("Subject: x\r\n\r\nbody\r\n.\r\n").send("250 ok\r\n");
        script_envelope(*server, pipelining, {recipients[1]});
    }
    server->expect("Subject: x\r\n\r\nbody\r\n");
    if (when != QLatin1String("work")) server->disconnect();
    auto writes = std::make_shared<QList<QByteArray>>();
    auto client = logged_client_for(server, writes);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    int ran = 0;
    const auto work = [&] {
        if (++ran == 1 && when == QLatin1String("work")) server->disconnect();
    };
    try {
        const auto refused = client->send_mail(QStringLiteral("a@x.test"), recipients, "Subject: x\n\nbody", work);
        QVERIFY2(second, "the message was taken as sent");
        QCOMPARE(int(refused.size()), 1);
        QCOMPARE(refused[0].address, recipients[1]);
        QVERIFY2(refused[0].text.contains(QStringLiteral("closed the connection before the end of the message")),
                 qPrintable(refused[0].text));
    } catch (const SmtpUnconfirmedError &error) {
        QFAIL(qPrintable(QStringLiteral("taken as possibly sent: ") + error.message()));
    } catch (const MailConnectionError &error) {
        QVERIFY2(!second, qPrintable(error.message()));
        QVERIFY2(error.message().contains(QStringLiteral("closed the connection before the end of the message")),
                 qPrintable(error.message()));
    }
    // The work before the end is done once the content went over and the server is still
    // there, for the first transaction only; the marker of the cut message never went.
    QCOMPARE(ran, when == QLatin1String("content") ? 0 : 1);
    QCOMPARE(int(writes->count(".\r\n")), second ? 1 : 0);
    QVERIFY(!client->is_open());
    QCOMPARE(server->failures(), QStringList());
}

// Once the end marker's write has begun, whatever ends it leaves the message unconfirmed:
// the server may have it.
void TestSmtpClient::end_marker_write_that_fails_is_unconfirmed() {
    auto server = ScriptedServer::create();
    server->send("220 ready\r\n").expect(ehlo()).send("250 h\r\n");
    script_envelope(*server, false, {QStringLiteral("b@x.test")});
    server->expect("Subject: x\r\n\r\nbody\r\n");
    auto writes = std::make_shared<QList<QByteArray>>();
    auto client = logged_client_for(server, writes, 1);
    client->open(QStringLiteral("h"), 25, false);
    client->ehlo();
    try {
        client->send_mail(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test")}, "Subject: x\n\nbody");
        QFAIL("the message was taken as sent");
    } catch (const SmtpUnconfirmedError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("The connection was reset.")), qPrintable(error.message()));
    }
    QCOMPARE(writes->constLast(), QByteArray(".\r\n"));
    QVERIFY(!client->is_open());
    QCOMPARE(server->failures(), QStringList());
}

// Sessions of one to three messages, some to two recipients of whom the server takes one per
// transaction (452), on servers taking commands one by one or pipelined, with and without work
// before the end, each message dropped at a point of its transaction or not at all. The model
// says what each message is: sent, sent with the later recipient refused, failed (the drop came
// before its end marker was handed to the system: it goes out again) or possibly sent (the
// marker's write had begun). The seed is printed; ENVELORIX_TEST_SEED replays another.
void TestSmtpClient::generated_drops_are_failed_or_unconfirmed_by_the_marker() {
    enum Drop { None, BeforeContent, AfterContent, DuringWork, MarkerWrite, AwaitingAnswer, DROPS };
    static const char *const drop_names[] = {"none", "before the content", "after the content", "during the work",
                                             "in the marker's write", "awaiting the answer"};
    const unsigned seed = sequence_seed(75031);
    std::mt19937 random(seed);
    qInfo("seed %u", seed);
    for (int round = 0; round < 400; ++round) {
        const bool pipelining = random() % 2, with_work = random() % 2;
        auto server = ScriptedServer::create();
        server->send("220 ready\r\n").expect(ehlo()).send(pipelining ? "250-h\r\n250 PIPELINING\r\n" : "250 h\r\n");
        QStringList expected, described;
        int markers = 0, fail_marker_at = 0, work_drop_message = -1;
        struct Message {
            QStringList recipients;
            QByteArray content;
        };
        std::vector<Message> messages;
        const int count = 1 + int(random() % 3);
        for (int index = 0; index < count; ++index) {
            const bool two = random() % 2;
            Message message{{QStringLiteral("b%1@x.test").arg(index)}, "Subject: m" + QByteArray::number(index) + "\r\n\r\nbody\r\n"};
            if (two) message.recipients << QStringLiteral("c%1@x.test").arg(index);
            messages.push_back(message);
            // Mostly no drop; a drop ends the session.
            Drop drop = random() % 3 ? None : Drop(1 + random() % (DROPS - 1));
            if (drop == DuringWork && !with_work) drop = AfterContent;
            const int in_transaction = two && drop != None && random() % 2 ? 2 : 1;
            // The work runs once per message, before the first transaction's marker.
            if (drop == DuringWork && in_transaction == 2) drop = AfterContent;
            described << QStringLiteral("message %1 to %2, drop %3 in transaction %4")
                             .arg(index).arg(message.recipients.join(QLatin1Char(','))).arg(QLatin1String(drop_names[drop]))
                             .arg(in_transaction);
            const auto script_transaction = [&](const QStringList &to, const QStringList &deferred, Drop at) {
                script_envelope(*server, pipelining, to, deferred);
                if (at == BeforeContent) return void(server->disconnect());
                server->expect(message.content);
                if (at == AfterContent) return void(server->disconnect());
                if (at == DuringWork) return void(work_drop_message = index);
                ++markers;
                if (at == MarkerWrite) return void(fail_marker_at = markers);
                server->expect(".\r\n");
                if (at == AwaitingAnswer) return void(server->disconnect());
                server->send("250 ok\r\n");
            };
            const QStringList deferred = two ? QStringList{message.recipients[1]} : QStringList{};
            script_transaction(message.recipients, deferred, in_transaction == 1 ? drop : None);
            if (two && (in_transaction == 2 || drop == None))
                script_transaction({message.recipients[1]}, {}, in_transaction == 2 ? drop : None);
            const bool before_marker = drop == BeforeContent || drop == AfterContent || drop == DuringWork;
            if (drop == None) expected << QStringLiteral("sent");
            else if (before_marker && in_transaction == 2) expected << QStringLiteral("sent, refused ") + message.recipients[1];
            else if (before_marker) expected << QStringLiteral("failed");
            else expected << QStringLiteral("possibly sent");
            if (drop != None) break;
        }
        auto writes = std::make_shared<QList<QByteArray>>();
        auto client = logged_client_for(server, writes, fail_marker_at);
        client->open(QStringLiteral("h"), 25, false);
        client->ehlo();
        QStringList outcomes;
        for (int index = 0; index < int(messages.size()) && client->is_open(); ++index) {
            int ran = 0;
            const auto work = [&] {
                if (++ran == 1 && index == work_drop_message) server->disconnect();
            };
            try {
                const auto refused = client->send_mail(QStringLiteral("a@x.test"), messages[size_t(index)].recipients,
                                                       messages[size_t(index)].content,
                                                       with_work ? std::function<void()>(work) : std::function<void()>());
                QStringList named;
                for (const auto &item : refused) named << item.address;
                outcomes << (named.isEmpty() ? QStringLiteral("sent") : QStringLiteral("sent, refused ") + named.join(u','));
            } catch (const SmtpUnconfirmedError &) {
                outcomes << QStringLiteral("possibly sent");
            } catch (const MailConnectionError &) {
                outcomes << QStringLiteral("failed");
            }
        }
        const QString where = QStringLiteral("seed %1, round %2, %3 %4: %5")
                                  .arg(seed).arg(round)
                                  .arg(pipelining ? QStringLiteral("pipelined") : QStringLiteral("one by one"))
                                  .arg(with_work ? QStringLiteral("with work") : QStringLiteral("without work"))
                                  .arg(described.join(QStringLiteral("; ")));
        QVERIFY2(outcomes == expected, qPrintable(where + QStringLiteral("\n  got ") + outcomes.join(u'|') +
                                                  QStringLiteral("\n  expected ") + expected.join(u'|')));
        // The marker goes only where the model has it go, always on its own.
        QVERIFY2(writes->count(".\r\n") == markers, qPrintable(where));
        for (const QByteArray &write : *writes) QVERIFY2(write == ".\r\n" || !write.endsWith("\r\n.\r\n"), qPrintable(where));
        QVERIFY2(server->failures().isEmpty(), qPrintable(where + QStringLiteral("\n  ") + server->failures().join(u'\n')));
    }
}

QTEST_GUILESS_MAIN(TestSmtpClient)
#include "tst_smtp_client.moc"
