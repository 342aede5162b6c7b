// The IMAP client against a scripted server: tags, quoting and literals both ways,
// answers split across reads, truncated literals, refusals before any credential is sent,
// and time-outs.

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mailbox_names.h"
#include "envelorix/mail/uid_set.h"
#include "tests/support/generated_transport.h"
#include "tests/support/scripted_transport.h"

#include <QThread>
#include <map>
#include <set>
#include <QtTest>

using namespace envelorix;
using envelorix::test::GeneratedAnswer;
using envelorix::test::generated_factory;
using envelorix::test::ScriptedServer;

namespace {

const int TIMEOUT_MS = 9000;
const QByteArray GREETING = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n";

std::unique_ptr<ImapClient> open_client(const std::shared_ptr<ScriptedServer> &server) {
    auto client = std::make_unique<ImapClient>(server->factory()(), TIMEOUT_MS);
    client->open(QStringLiteral("imap.example.test"), 143, false);
    return client;
}

}  // namespace

class TestImapClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void login_arguments_data();
    void login_arguments();
    void refused_login_carries_server_text();
    void echoed_password_is_masked_data();
    void echoed_password_is_masked();
    void fetch_reads_literal_split_across_reads();
    void search_answer_and_refusal();
    void commands_after_failed_select_are_refused();
    void starttls_refusals_send_no_login_data();
    void starttls_refusals_send_no_login();
    void capabilities_after_starttls_are_asked_again();
    void broken_answers_end_with_errors_data();
    void broken_answers_end_with_errors();
    void time_out_names_the_whole_wait_data();
    void time_out_names_the_whole_wait();
    void logout_skipped_after_broken_connection();
    void each_answer_is_bounded();
    void trickled_answer_ends_at_ceiling_or_stop_data();
    void trickled_answer_ends_at_ceiling_or_stop();
    void stop_ends_a_flowing_literal_between_chunks();
    void fetch_each_streams_messages_and_gives_up_on_failure();
    void pipelined_fetches_take_every_answer_line_data();
    void pipelined_fetches_take_every_answer_line();
    void time_the_caller_takes_is_not_the_servers();
    void dripping_server_ends_within_its_bound_data();
    void dripping_server_ends_within_its_bound();
    void held_bytes_bound_an_answer_data();
    void held_bytes_bound_an_answer();
    void uid_sets_data();
    void uid_sets();
    void folder_names_in_modified_utf7_data();
    void folder_names_in_modified_utf7();
    void server_farewell_names_the_reason_data();
    void server_farewell_names_the_reason();
    void list_answer_names_data();
    void list_answer_names();
    void configured_folder_names_data();
    void configured_folder_names();
    void stored_folder_names_read_back_data();
    void stored_folder_names_read_back();
};

void TestImapClient::login_arguments_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("script");  // client|server|client... after the greeting
    QTest::newRow("quoted") << QStringLiteral("ann") << QStringLiteral("a\"b\\c")
                            << QByteArray("A0001 LOGIN \"ann\" \"a\\\"b\\\\c\"\r\n|A0001 OK done\r\n");
    QTest::newRow("empty user") << QString() << QStringLiteral("pw") << QByteArray("A0001 LOGIN \"\" \"pw\"\r\n|A0001 OK done\r\n");
    QTest::newRow("literal for non-ASCII") << QStringLiteral("ann") << QStringLiteral("pä")
                                           << QByteArray("A0001 LOGIN \"ann\" {3}\r\n|+ go\r\n|p\xc3\xa4\r\n|A0001 OK done\r\n");
}

void TestImapClient::login_arguments() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, script);
    auto server = ScriptedServer::create();
    server->send(GREETING);
    const QList<QByteArray> steps = script.split('|');
    for (qsizetype i = 0; i < steps.size(); ++i) (i % 2 == 0) ? server->expect(steps[i]) : server->send(steps[i]);
    auto client = open_client(server);
    client->login(user, password);
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
}

void TestImapClient::refused_login_carries_server_text() {
    auto server = ScriptedServer::create();
    server->send(GREETING).expect_until("\r\n").send("A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
        .expect_until("\r\n").send("A0002 NO [AUTHENTICATIONFAILED] Wrong password hunter2\r\n");
    auto client = open_client(server);
    try {
        client->login(QStringLiteral("u"), QStringLiteral("p"));
        QFAIL("the login was refused");
    } catch (const ImapProtocolError &error) {
        QCOMPARE(error.server_text(), QByteArray("[AUTHENTICATIONFAILED] Authentication failed."));
        QCOMPARE(error.message(), QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
    }
    try {
        client->login(QStringLiteral("u"), QStringLiteral("hunter2"));
        QFAIL("the login was refused");
    } catch (const ImapProtocolError &error) {
        QCOMPARE(error.server_text(), QByteArray("[AUTHENTICATIONFAILED] Wrong password ***"));
        QVERIFY(!error.message().contains(QStringLiteral("hunter2")));
    }
}

// A server may echo the LOGIN arguments in any form the client sent them.
void TestImapClient::echoed_password_is_masked_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("sent");   // the password as it goes on the wire
    QTest::addColumn<QByteArray>("echo");   // the refusal, with the echo in it
    QTest::newRow("raw") << QStringLiteral("hunter2") << QByteArray("\"hunter2\"")
                         << QByteArray("NO bad password hunter2");
    QTest::newRow("quoted with escapes") << QStringLiteral("Pa\"ss\\w0rd") << QByteArray("\"Pa\\\"ss\\\\w0rd\"")
                                         << QByteArray("NO LOGIN \"u\" \"Pa\\\"ss\\\\w0rd\" refused");
    QTest::newRow("escaped without its quotes") << QStringLiteral("Pa\"ss") << QByteArray("\"Pa\\\"ss\"")
                                                << QByteArray("NO password Pa\\\"ss refused");
    QTest::newRow("literal") << QStringLiteral("p\u00e4ss") << QByteArray("{5}")
                             << QByteArray("NO password p\xc3\xa4ss refused");
}

void TestImapClient::echoed_password_is_masked() {
    QFETCH(QString, password);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, echo);
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 LOGIN \"u\" " + sent + "\r\n");
    if (sent.startsWith('{')) server->send("+ go\r\n").expect_until("\r\n");
    server->send("A0001 " + echo + "\r\n");
    auto client = open_client(server);
    try {
        client->login(QStringLiteral("u"), password);
        QFAIL("the login was refused");
    } catch (const ImapProtocolError &error) {
        QVERIFY2(error.server_text().contains("***"), error.server_text().constData());
        for (const QByteArray &form : {password.toUtf8(), sent.mid(1, sent.size() - 2)}) {
            if (!sent.startsWith('{')) QVERIFY2(!error.server_text().contains(form), error.server_text().constData());
        }
        QVERIFY(!error.server_text().contains(password.toUtf8()));
        QVERIFY(!error.message().contains(password));
    }
    QCOMPARE(server->failures(), QStringList());
}

void TestImapClient::fetch_reads_literal_split_across_reads() {
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"Sent Items\"\r\n")
        .send("* 3 EXISTS\r\nA0001 OK [READ-WRITE] done\r\n")
        .expect("A0002 UID FETCH 12 (RFC822)\r\n")
        .send("* 2 FETCH (UID 12 RFC822 {15}\r\nSubj")
        .send("ect: a\r\n\r\n")
        .send("x)\r\n* 2 FETCH (FLAGS (\\Seen))\r\nA0002 OK done\r\n");
    auto client = open_client(server);
    QVERIFY(client->select(QStringLiteral("Sent Items")).ok());
    const ImapResponse response = client->uid_fetch(12, "(RFC822)");
    QVERIFY(response.ok());
    // The flag change that names no UID is not part of the result.
    QCOMPARE(response.untagged.size(), size_t(1));
    QCOMPARE(response.untagged[0].literals, QList<QByteArray>{QByteArray("Subject: a\r\n\r\nx")});
    QCOMPARE(response.untagged[0].text, QByteArray("* 2 FETCH (UID 12 RFC822 {15})"));
    QCOMPARE(server->failures(), QStringList());
}

void TestImapClient::search_answer_and_refusal() {
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID SEARCH UNSEEN\r\n").send("* SEARCH 3 7\r\n* SEARCH 9 12\r\nA0002 OK done\r\n")
        .expect("A0003 UID SEARCH ALL\r\n").send("A0003 NO [SERVERBUG] Search backend down\r\n")
        .expect("A0004 UID SEARCH ALL\r\n").send("* SEARCH 3 x7\r\nA0004 OK done\r\n");
    auto client = open_client(server);
    client->select(QStringLiteral("INBOX"));
    QCOMPARE(client->uid_search("UNSEEN"), (std::vector<quint64>{3, 7, 9, 12}));
    try {
        client->uid_search("ALL");
        QFAIL("a refused search must not read as no messages");
    } catch (const ImapProtocolError &error) {
        QVERIFY(error.message().contains(QStringLiteral("Search backend down")));
    }
    QVERIFY_THROWS_EXCEPTION(ImapProtocolError, client->uid_search("ALL"));
}

void TestImapClient::commands_after_failed_select_are_refused() {
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 SELECT \"Nope\"\r\n").send("A0001 NO Mailbox doesn't exist: Nope\r\n");
    auto client = open_client(server);
    QVERIFY(!client->select(QStringLiteral("Nope")).ok());
    try {
        client->uid_store("5", "+FLAGS", "(\\Seen)");
        QFAIL("nothing is selected");
    } catch (const ImapProtocolError &error) {
        QVERIFY(error.message().contains(QStringLiteral("Mailbox doesn't exist: Nope")));
    }
    QVERIFY(!server->written().contains("STORE"));
}

void TestImapClient::starttls_refusals_send_no_login_data() {
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("after");  // server answers to STARTTLS; "!" fails the handshake
    QTest::newRow("not offered") << QByteArray("* OK [CAPABILITY IMAP4rev1] ready\r\n") << QByteArray();
    QTest::newRow("not offered when asked")
        << QByteArray("* OK ready\r\n") << QByteArray("CAPABILITY|* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA0001 OK done\r\n");
    QTest::newRow("refused") << GREETING << QByteArray("STARTTLS|A0001 BAD not now\r\n");
    QTest::newRow("bytes before the handshake") << GREETING << QByteArray("STARTTLS|A0001 OK go\r\n* OK injected\r\n");
    QTest::newRow("bytes in a later read") << GREETING << QByteArray("STARTTLS|A0001 OK go\r\n|* OK injected\r\n");
    QTest::newRow("handshake fails") << GREETING << QByteArray("STARTTLS|A0001 OK go\r\n|!wrong host name");
}

void TestImapClient::starttls_refusals_send_no_login() {
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, after);
    auto server = ScriptedServer::create();
    server->send(greeting);
    const QList<QByteArray> steps = after.split('|');
    if (!after.isEmpty()) {
        server->expect("A0001 " + steps[0] + "\r\n");
        for (qsizetype i = 1; i < steps.size(); ++i) {
            if (steps[i].startsWith('!')) server->fail_tls(QString::fromLatin1(steps[i].mid(1)));
            else server->send(steps[i]);
        }
    }
    auto client = open_client(server);
    QVERIFY_THROWS_EXCEPTION(MailError, client->starttls(QStringLiteral("imap.example.test")));
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(!server->written().contains("LOGIN"));
}

void TestImapClient::capabilities_after_starttls_are_asked_again() {
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 STARTTLS\r\n").send("A0001 OK go\r\n")
        .expect("A0002 LOGIN \"u\" \"p\"\r\n").send("A0002 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n");
    auto client = open_client(server);
    client->starttls(QStringLiteral("imap.example.test"));
    QVERIFY(server->tls_started());
    QCOMPARE(server->written_in_clear(), QByteArray("A0001 STARTTLS\r\n"));
    client->login(QStringLiteral("u"), QStringLiteral("p"));
    QCOMPARE(client->capabilities(), (QList<QByteArray>{"IMAP4REV1", "MOVE"}));
    QCOMPARE(server->failures(), QStringList());
}

void TestImapClient::broken_answers_end_with_errors_data() {
    QTest::addColumn<QByteArray>("answer");  // after "A0001 SELECT ..." is sent; "~" is silence, "#" a disconnect
    QTest::addColumn<QString>("error");
    QTest::newRow("silence") << QByteArray("~") << QStringLiteral("Timed out");
    QTest::newRow("disconnect mid-command") << QByteArray("* 3 EXISTS\r\n#") << QStringLiteral("closed");
    QTest::newRow("truncated literal") << QByteArray("* 1 FETCH (RFC822 {100}\r\nonly this#") << QStringLiteral("closed");
    QTest::newRow("truncated line") << QByteArray("* 3 EXI#") << QStringLiteral("closed");
    QTest::newRow("BAD answer") << QByteArray("A0001 BAD [PARSE] no\r\n") << QStringLiteral("[PARSE] no");
    // Refused on the announcement, before a byte of it is waited for or held.
    QTest::newRow("literal larger than an answer may hold")
        << QByteArray("* 1 FETCH (RFC822 {999999999999}\r\nFrom: x~") << QStringLiteral("more than an answer may hold");
}

void TestImapClient::broken_answers_end_with_errors() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 SELECT \"INBOX\"\r\n");
    QByteArray rest = answer;
    while (!rest.isEmpty()) {
        const qsizetype mark = rest.indexOf('#') >= 0 ? rest.indexOf('#') : rest.indexOf('~');
        if (mark < 0) {
            server->send(rest);
            break;
        }
        if (mark > 0) server->send(rest.left(mark));
        rest[mark] == '#' ? server->disconnect() : server->silence();
        rest = rest.mid(mark + 1);
    }
    auto client = open_client(server);
    try {
        // A refused SELECT shows at the next command that needs the folder.
        if (!client->select(QStringLiteral("INBOX")).ok()) client->uid_fetch(1, "(RFC822)");
        QFAIL("the answer was broken");
    } catch (const MailError &failure) {
        QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
    }
    QCOMPARE(server->wait_timeouts().count(TIMEOUT_MS), server->wait_timeouts().size());
}

void TestImapClient::time_out_names_the_whole_wait_data() {
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<int>("first_line_after_ms");  // 0: nothing comes at all
    QTest::addColumn<QString>("error");
    QTest::newRow("silence") << 30000 << 0 << QStringLiteral("Timed out after 30 seconds waiting for the scripted server.");
    // The last read waits for the second left: the answer was waited for three.
    QTest::newRow("a late line, then silence")
        << 3000 << 2000 << QStringLiteral("Timed out after 3 seconds waiting for the scripted server.");
}

void TestImapClient::time_out_names_the_whole_wait() {
    QFETCH(int, timeout_ms);
    QFETCH(int, first_line_after_ms);
    QFETCH(QString, error);
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 SELECT \"INBOX\"\r\n");
    if (first_line_after_ms) server->send_after(first_line_after_ms, "* 3 EXISTS\r\n");
    server->silence();
    ImapClient client(server->factory()(), timeout_ms);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    try {
        client.select(QStringLiteral("INBOX"));
        QFAIL("the server never finished its answer");
    } catch (const MailConnectionError &failure) {
        QCOMPARE(failure.message(), error);
    }
}

void TestImapClient::logout_skipped_after_broken_connection() {
    auto server = ScriptedServer::create();
    server->send(GREETING).expect_until("\r\n").silence();
    auto client = open_client(server);
    QVERIFY_THROWS_EXCEPTION(MailConnectionError, client->select(QStringLiteral("INBOX")));
    const int waits = static_cast<int>(server->wait_timeouts().size());
    client->logout();  // must not wait another time-out on a silent server
    QCOMPARE(server->wait_timeouts().size(), waits);
    QVERIFY(!server->written().contains("LOGOUT"));
}

void TestImapClient::each_answer_is_bounded() {
    // A line a SELECT answer keeps: some 220 bytes held with its cost.
    const QByteArray line = "* OK [ALERT] " + QByteArray(87, 'x') + "\r\n";
    const QByteArray near_budget = line.repeated(15);
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send(near_budget).send("A0001 OK done\r\n")
        .expect("A0002 SELECT \"INBOX\"\r\n").send(near_budget).send("A0002 OK done\r\n")
        .expect("A0003 SELECT \"INBOX\"\r\n");
    for (int i = 0; i < 1000; ++i) server->send(line);  // a server that never ends its answer
    auto client = std::make_unique<ImapClient>(server->factory()(), TIMEOUT_MS, 4096);
    client->open(QStringLiteral("imap.example.test"), 143, false);
    // The budget holds per answer, not per connection.
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    try {
        client->select(QStringLiteral("INBOX"));
        QFAIL("the answer never ended");
    } catch (const MailConnectionError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("too large")), qPrintable(error.message()));
    }
    QVERIFY(client->broken());
    QVERIFY(!server->finished());
}

void TestImapClient::trickled_answer_ends_at_ceiling_or_stop_data() {
    QTest::addColumn<int>("ceiling_ms");
    QTest::addColumn<int>("stop_after_ms");  // 0: no stop request
    QTest::addColumn<QString>("error");
    QTest::newRow("command ceiling") << 600 << 0 << QStringLiteral("did not finish its answer in time");
    QTest::newRow("stop request") << ImapClient::COMMAND_CEILING_MS << 300 << QStringLiteral("Stopped");
}

// A server that sends a huge announced literal just fast enough to keep each answer's deadline
// moving: the command still ends at its ceiling, and a stop request still ends the wait.
void TestImapClient::trickled_answer_ends_at_ceiling_or_stop() {
    QFETCH(int, ceiling_ms);
    QFETCH(int, stop_after_ms);
    QFETCH(QString, error);
    constexpr int chunks = 150;
    const QByteArray chunk(4096, 'm');
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID FETCH 1 (BODY.PEEK[])\r\n")
        .send("* 1 FETCH (UID 1 BODY[] {" + QByteArray::number(chunks * chunk.size()) + "}\r\n");
    for (int i = 0; i < chunks; ++i) server->send_after(20, chunk);
    server->send(")\r\nA0002 OK done\r\n");
    auto transport = server->factory()();
    QElapsedTimer clock;
    clock.start();
    if (stop_after_ms > 0) transport->set_interrupt([&] { return clock.elapsed() > stop_after_ms; });
    ImapClient client(std::move(transport), TIMEOUT_MS, ImapClient::MAX_ANSWER_BYTES, ceiling_ms);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    QVERIFY(client.select(QStringLiteral("INBOX")).ok());
    try {
        client.uid_fetch(1, "(BODY.PEEK[])");
        QFAIL("the trickled answer was read to its end");
    } catch (const MailConnectionError &caught) {
        QVERIFY2(caught.message().contains(error), qPrintable(caught.message()));
    }
    QVERIFY(!server->finished());
}

// A large literal whose chunks arrive without a pause never makes the client wait, yet a stop
// asked meanwhile ends the read at the next chunk, not at the end of the message.
void TestImapClient::stop_ends_a_flowing_literal_between_chunks() {
    constexpr int chunks = 200;
    const QByteArray chunk(64 * 1024, 'm');
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID FETCH 1 (BODY.PEEK[])\r\n")
        .send("* 1 FETCH (UID 1 BODY[] {" + QByteArray::number(chunks * chunk.size()) + "}\r\n");
    for (int i = 0; i < chunks; ++i) server->send(chunk);
    server->send(")\r\nA0002 OK done\r\n");
    auto transport = server->factory()();
    // Asked once per chunk read, and before: the stop comes some 30 chunks in.
    int asked = 0;
    transport->set_interrupt([&] { return ++asked > 30; });
    ImapClient client(std::move(transport), TIMEOUT_MS);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    QVERIFY(client.select(QStringLiteral("INBOX")).ok());
    int handed = 0;
    try {
        client.uid_fetch_each({1}, "(BODY.PEEK[])", [&](const ImapLine &) { ++handed; });
        QFAIL("the literal was read to its end");
    } catch (const MailStoppedError &) {
    }
    QCOMPARE(handed, 0);
    QVERIFY2(server->steps_left() > chunks / 2, qPrintable(QString::number(server->steps_left())));
}

// A batch is read message by message: each FETCH answer is handed on as it comes (the budget
// holds per message, not for the batch), other lines are dropped, and a failure while one is
// handled leaves the rest unread and the connection given up.
void TestImapClient::fetch_each_streams_messages_and_gives_up_on_failure() {
    const auto fetched = [](int sequence, int uid, const QByteArray &body) {
        return "* " + QByteArray::number(sequence) + " FETCH (UID " + QByteArray::number(uid) + " BODY[] {" +
               QByteArray::number(body.size()) + "}\r\n" + body + ")\r\n";
    };
    const QByteArray body(200, 'b');
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID FETCH 3:5 (BODY.PEEK[])\r\n")
        .send(fetched(1, 3, body) + "* 9 EXISTS\r\n" + fetched(2, 4, body))
        .send(fetched(3, 5, body) + "A0002 OK done\r\n")
        .expect("A0003 UID FETCH 7 (BODY.PEEK[])\r\n")
        .send(fetched(4, 7, body) + fetched(5, 7, body));
    auto client = std::make_unique<ImapClient>(server->factory()(), TIMEOUT_MS, 1024);
    client->open(QStringLiteral("imap.example.test"), 143, false);
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    QList<QByteArray> lines;
    const ImapResponse response = client->uid_fetch_each({3, 4, 5}, "(BODY.PEEK[])", [&](const ImapLine &line) {
        QCOMPARE(line.literals, QList<QByteArray>{body});
        lines << line.text;
    });
    QVERIFY(response.ok());
    QVERIFY(response.untagged.empty());
    QCOMPARE(lines, (QList<QByteArray>{"* 1 FETCH (UID 3 BODY[] {200})", "* 2 FETCH (UID 4 BODY[] {200})",
                                       "* 3 FETCH (UID 5 BODY[] {200})"}));

    QVERIFY_THROWS_EXCEPTION(MailError, client->uid_fetch_each({7}, "(BODY.PEEK[])", [](const ImapLine &) {
        throw MailError(QStringLiteral("disk full"));
    }));
    QVERIFY(client->broken());
    client->logout();
    QVERIFY(!server->written().contains("LOGOUT"));
    QCOMPARE(server->failures(), QStringList());
}

// Two UID FETCH commands in flight: the server may answer the second before it ends the first,
// put news between (an expunge, a flag change, a new count), and end them in any order. Every
// message asked for by either is handed on once, news is not, and each command ends at its own
// tagged answer, oldest first.
void TestImapClient::pipelined_fetches_take_every_answer_line_data() {
    QTest::addColumn<QByteArray>("answers");
    const auto fetched = [](int sequence, int uid) {
        const QByteArray body = "message " + QByteArray::number(uid);
        return "* " + QByteArray::number(sequence) + " FETCH (UID " + QByteArray::number(uid) + " BODY[] {" +
               QByteArray::number(body.size()) + "}\r\n" + body + ")\r\n";
    };
    QTest::newRow("in order") << fetched(1, 1) + fetched(2, 2) + "A0002 OK done\r\n" + fetched(3, 3) + fetched(4, 4) +
                                     "A0003 OK done\r\n";
    QTest::newRow("second answered before the first ends")
        << fetched(1, 1) + fetched(3, 3) + fetched(2, 2) + fetched(4, 4) + "A0002 OK done\r\nA0003 OK done\r\n";
    QTest::newRow("news between")
        << fetched(1, 1) + "* 9 EXISTS\r\n* 3 FETCH (UID 3 FLAGS (\\Seen))\r\n" + fetched(3, 3) +
               "* 7 EXPUNGE\r\n* 8 FETCH (UID 8 FLAGS (\\Flagged))\r\n" + fetched(2, 2) + "A0002 OK done\r\n" +
               "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n" + fetched(4, 4) + "A0003 OK done\r\n";
    QTest::newRow("tagged answers in reverse")
        << fetched(3, 3) + fetched(4, 4) + "A0003 OK done\r\n" + fetched(1, 1) + fetched(2, 2) + "A0002 OK done\r\n";
    QTest::newRow("one refused, the other answered")
        << fetched(3, 3) + "A0002 NO [EXPUNGEISSUED] some messages were expunged\r\n" + fetched(4, 4) +
               fetched(1, 1) + "A0003 OK done\r\n";
}

void TestImapClient::pipelined_fetches_take_every_answer_line() {
    QFETCH(QByteArray, answers);
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID FETCH 1:2 (BODY.PEEK[])\r\n")
        .expect("A0003 UID FETCH 3:4 (BODY.PEEK[])\r\n")
        .send(answers);
    auto client = open_client(server);
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    client->uid_fetch_send({2, 1}, "(BODY.PEEK[])");
    client->uid_fetch_send({3, 4}, "(BODY.PEEK[])");
    QCOMPARE(client->fetches_in_flight(), std::size_t(2));
    // No other command goes out while answers are awaited: its answer could not be told apart.
    QVERIFY_THROWS_EXCEPTION(MailError, client->uid_fetch_each({5}, "(BODY.PEEK[])", [](const ImapLine &) {}));
    QVERIFY(!client->broken());

    std::map<quint64, QList<QByteArray>> handed;
    const auto handle = [&](const ImapLine &line) {
        if (!line.literals.isEmpty()) handed[fetch_answer_uid(line).value_or(0)] << line.literals.first();
    };
    const ImapClient::FetchAnswer first = client->uid_fetch_next(handle);
    QCOMPARE(first.uids, (std::vector<quint64>{1, 2}));
    const ImapClient::FetchAnswer second = client->uid_fetch_next(handle);
    QCOMPARE(second.uids, (std::vector<quint64>{3, 4}));
    QVERIFY(second.response.ok());
    QCOMPARE(client->fetches_in_flight(), std::size_t(0));
    std::set<quint64> expected_uids{3, 4};
    // A line of a message whose command already ended is news, however it looks.
    if (first.response.ok()) expected_uids.insert({1, 2});
    QCOMPARE(handed.size(), expected_uids.size());
    for (const auto &[uid, bodies] : handed) {
        QVERIFY2(expected_uids.count(uid), qPrintable(QString::number(uid)));
        QCOMPARE(bodies, QList<QByteArray>{"message " + QByteArray::number(uid)});
    }
    QVERIFY(!client->broken());
    QCOMPARE(server->failures(), QStringList());
}

// What the caller does with each message (a rule checked, the file written) may take longer
// than the server is given for its whole answer: that time is the client's, and the answer is
// read to its end.
void TestImapClient::time_the_caller_takes_is_not_the_servers() {
    const QByteArray body(200, 'b');
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID FETCH 1:3 (BODY.PEEK[])\r\n");
    for (int uid = 1; uid <= 3; ++uid)
        server->send("* " + QByteArray::number(uid) + " FETCH (UID " + QByteArray::number(uid) + " BODY[] {200}\r\n" +
                     body + ")\r\n");
    server->send("A0002 OK done\r\n");
    constexpr int timeout_ms = 1000;
    ImapClient client(server->factory()(), timeout_ms, ImapClient::MAX_ANSWER_BYTES, 2 * timeout_ms);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    QVERIFY(client.select(QStringLiteral("INBOX")).ok());
    int handled = 0;
    // Each message takes the caller longer than the answer's time-out and, all three together,
    // longer than the command's ceiling.
    const ImapResponse response = client.uid_fetch_each({1, 2, 3}, "(BODY.PEEK[])", [&](const ImapLine &) {
        QThread::msleep(timeout_ms + 200);
        ++handled;
    });
    QVERIFY(response.ok());
    QCOMPARE(handled, 3);
    QVERIFY(!client.broken());
}

// What a server may take for an answer: the time-out, plus the time the bytes of what was asked
// for need at the slowest rate still taken for a working server. Lines that are not part of the
// result earn nothing however fast they come, so a server dripping them is held to the
// time-out (one line still coming earns at most its share); a long folder list that keeps
// coming is read whole. Measured on the server's own clock.
void TestImapClient::dripping_server_ends_within_its_bound_data() {
    QTest::addColumn<QByteArray>("command");       // as sent, tag A0001
    QTest::addColumn<QList<QByteArray>>("drip");   // each sent `every_ms` after the one before
    QTest::addColumn<int>("every_ms");
    QTest::addColumn<bool>("complete");            // the answer is read to its end
    QTest::addColumn<int>("at_most_ms");           // from the command to its end or failure
    const QByteArray select = "SELECT \"INBOX\"";
    const QByteArray harmless = "* OK " + QByteArray(793, 'x') + "\r\n";  // 800 bytes with CRLF
    QTest::newRow("harmless lines at 8 KB a second")
        << select << QList<QByteArray>(6000, harmless) << 100 << false << 31000;
    QTest::newRow("one endless harmless line at 8 KB a second")
        << select << (QList<QByteArray>{"* OK "} + QList<QByteArray>(6000, QByteArray(800, 'x'))) << 100 << false
        << 30000 + int(ImapClient::MAX_LINE_EARNING_BYTES * 1000 / LineSocket::MIN_READ_BYTES_PER_SECOND) + 1000;
    QList<QByteArray> bytes_of_a_line;
    for (const char c : QByteArray("* 3 EXISTS\r\n* 1 RECENT\r\n* 2 EXISTS\r\n* 4 EXISTS\r\n")) bytes_of_a_line << QByteArray(1, c);
    QTest::newRow("a byte a second") << select << bytes_of_a_line << 1000 << false << 31000;
    // 480 KB of folder names at 8 KB a second: a minute, which the names earn.
    QList<QByteArray> folders;
    for (int chunk = 0; chunk < 600; ++chunk) {
        QByteArray lines;
        for (int i = 0; i < 25; ++i) lines += "* LIST () \"/\" \"folder-" + QByteArray::number(chunk * 25 + i).rightJustified(6, '0') + "\"\r\n";
        folders << lines;
    }
    QTest::newRow("a long folder list at 8 KB a second") << QByteArray("LIST \"\" \"*\"") << folders << 100 << true << 61000;
}

void TestImapClient::dripping_server_ends_within_its_bound() {
    QFETCH(QByteArray, command);
    QFETCH(QList<QByteArray>, drip);
    QFETCH(int, every_ms);
    QFETCH(bool, complete);
    QFETCH(int, at_most_ms);
    auto server = ScriptedServer::create();
    server->use_own_clock();
    server->send(GREETING).expect("A0001 " + command + "\r\n");
    for (const QByteArray &bytes : drip) server->send_after(every_ms, bytes);
    server->send("A0001 OK done\r\n");
    ImapClient client(server->factory()(), 30000);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    const qint64 started = server->clock_ms();
    try {
        const bool ok = command.startsWith("LIST") ? client.list(QString(), QStringLiteral("*")).ok()
                                                   : client.select(QStringLiteral("INBOX")).ok();
        QVERIFY(ok);
        QVERIFY2(complete, "the answer was waited for to its end");
    } catch (const MailConnectionError &error) {
        QVERIFY2(!complete, qPrintable(error.message()));
        QVERIFY2(error.message().contains(QStringLiteral("imap.example.test:143")), qPrintable(error.message()));
    }
    const qint64 took = server->clock_ms() - started;
    QVERIFY2(took <= at_most_ms, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QCOMPARE(server->failures(), QStringList());
}

// What an answer keeps counts with the memory it takes: endless folder names end the answer
// once what is kept reaches its bound (for an answer without message text, the smaller bound),
// and the heap never grows much beyond that bound.
void TestImapClient::held_bytes_bound_an_answer_data() {
    QTest::addColumn<qint64>("budget");  // the client's bound for answers with message text
    QTest::addColumn<qint64>("bound");   // what this answer may hold
    QTest::newRow("a small bound") << qint64(4 * 1024 * 1024) << qint64(4 * 1024 * 1024);
    QTest::newRow("no message text") << ImapClient::MAX_ANSWER_BYTES << ImapClient::MAX_LISTING_BYTES;
}

void TestImapClient::held_bytes_bound_an_answer() {
    QFETCH(qint64, budget);
    QFETCH(qint64, bound);
    auto answer = std::make_shared<GeneratedAnswer>();
    answer->beginning = GREETING;
    answer->line = [](qint64 index) { return "* LIST () \"/\" f" + QByteArray::number(index) + "\r\n"; };
    // Far more than the bound holds, even at as few bytes a line as their text takes.
    answer->lines = bound / 40;
    answer->end = "A0001 OK done\r\n";
    ImapClient client(generated_factory(answer)(), TIMEOUT_MS, budget);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    const qint64 heap_before = GeneratedAnswer::heap_in_use();
    try {
        client.list(QString(), QStringLiteral("*"));
        QFAIL("an answer beyond its bound was taken");
    } catch (const MailConnectionError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("too large")), qPrintable(error.message()));
    }
    const qint64 grown = answer->most_heap_bytes - heap_before;
    QVERIFY2(grown <= bound + bound / 8 + 256 * 1024,
             qPrintable(QStringLiteral("the heap grew by %1 bytes for a bound of %2").arg(grown).arg(bound)));
}

// UID sets as kept in the run memory: read back, grown one UID at a time, and cut down to the
// UIDs a search still finds. A stored text that is not a set is refused whole.
void TestImapClient::uid_sets_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QList<quint64>>("inserted");
    QTest::addColumn<QByteArray>("grown");
    QTest::addColumn<QList<quint64>>("present");
    QTest::addColumn<QByteArray>("kept");
    QTest::newRow("empty") << QByteArray() << QList<quint64>{4, 2, 3, 3} << QByteArray("2:4") << QList<quint64>{1, 2, 4}
                           << QByteArray("2:4");
    QTest::newRow("joins both sides") << QByteArray("1:3,5:9") << QList<quint64>{4} << QByteArray("1:9")
                                      << QList<quint64>{} << QByteArray();
    QTest::newRow("unordered and overlapping") << QByteArray("9,1:3,2:4") << QList<quint64>{6} << QByteArray("1:4,6,9")
                                               << QList<quint64>{2, 5, 6, 9, 12} << QByteArray("2,6:9");
    QTest::newRow("not a set") << QByteArray("1:x") << QList<quint64>{} << QByteArray("refused") << QList<quint64>{}
                               << QByteArray();
    QTest::newRow("zero") << QByteArray("0:3") << QList<quint64>{} << QByteArray("refused") << QList<quint64>{}
                          << QByteArray();
    QTest::newRow("backwards") << QByteArray("5:3") << QList<quint64>{} << QByteArray("refused") << QList<quint64>{}
                               << QByteArray();
    QTest::newRow("too long a number") << QByteArray("123456789012345678901") << QList<quint64>{}
                                       << QByteArray("refused") << QList<quint64>{} << QByteArray();
}

void TestImapClient::uid_sets() {
    QFETCH(QByteArray, stored);
    QFETCH(QList<quint64>, inserted);
    QFETCH(QByteArray, grown);
    QFETCH(QList<quint64>, present);
    QFETCH(QByteArray, kept);
    std::optional<UidSet> set = UidSet::parse(stored);
    if (grown == "refused") {
        QVERIFY(!set);
        return;
    }
    QVERIFY(set);
    for (const quint64 uid : inserted) set->insert(uid);
    QCOMPARE(set->text(), grown);
    QCOMPARE(set->within(std::vector<quint64>(present.begin(), present.end())).text(), kept);
    UidSet capped = *set;
    capped.keep_lowest_and_highest_ranges(2);
    QCOMPARE(capped.range_count(), std::min<std::size_t>(2, set->range_count()));
    const QList<QByteArray> ranges = set->text().split(','), kept_ranges = capped.text().split(',');
    QCOMPARE(kept_ranges.first(), ranges.first());
    QCOMPARE(kept_ranges.last(), ranges.last());
}


// Every command that names a folder sends it as the server must read it: a typed name with
// letters outside ASCII in modified UTF-7, a name as the folder list gave it unchanged.
void TestImapClient::folder_names_in_modified_utf7_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("German, typed") << QStringLiteral("Entw\u00fcrfe") << QByteArray("Entw&APw-rfe");
    QTest::newRow("Russian, typed") << QStringLiteral("\u041e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043d\u044b\u0435")
                                    << QByteArray("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-");
    QTest::newRow("below a parent, typed") << QStringLiteral("INBOX/\u00c4rger & Co") << QByteArray("INBOX/&AMQ-rger &- Co");
    QTest::newRow("as listed") << QStringLiteral("Entw&APw-rfe") << QByteArray("Entw&APw-rfe");
    QTest::newRow("ampersand, as listed") << QStringLiteral("R&-D") << QByteArray("R&-D");
    QTest::newRow("ampersand, typed") << QStringLiteral("R&D") << QByteArray("R&-D");
    QTest::newRow("ASCII") << QStringLiteral("Sent Items") << QByteArray("Sent Items");
    QTest::newRow("emoji, a surrogate pair") << QStringLiteral("Mail \U0001F4EC") << QByteArray("Mail &2D3c7A-");
}

void TestImapClient::folder_names_in_modified_utf7() {
    QFETCH(QString, name);
    QFETCH(QByteArray, wire);
    const QByteArray quoted = '"' + wire + '"';
    auto server = ScriptedServer::create();
    server->send("* OK [CAPABILITY IMAP4rev1 MOVE] ready\r\n")
        .expect("A0001 SELECT " + quoted + "\r\n").send("A0001 OK [READ-WRITE] done\r\n")
        .expect("A0002 UID COPY 4 " + quoted + "\r\n").send("A0002 OK done\r\n")
        .expect("A0003 UID MOVE 4 " + quoted + "\r\n").send("A0003 OK done\r\n")
        .expect("A0004 LIST \"\" " + quoted + "\r\n").send("A0004 OK done\r\n");
    auto client = open_client(server);
    QVERIFY(client->select(name).ok());
    QVERIFY(client->uid_copy("4", name).ok());
    QVERIFY(client->uid_move("4", name).ok());
    QVERIFY(client->list(QString(), name).ok());
    QCOMPARE(server->failures(), QStringList());
}

// The server says why it ends the session; that reason reaches the user, whatever the
// command was waiting for.
void TestImapClient::server_farewell_names_the_reason_data() {
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("during a fetch") << QByteArray("A0002 UID FETCH 3 (BODY.PEEK[])\r\n")
                                    << QByteArray("* 1 FETCH (UID 1 BODY[] {3}\r\nabc)\r\n");
    QTest::newRow("before any answer") << QByteArray("A0002 UID FETCH 3 (BODY.PEEK[])\r\n") << QByteArray();
}

void TestImapClient::server_farewell_names_the_reason() {
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, answer);
    auto server = ScriptedServer::create();
    server->send(GREETING).expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n").expect(command);
    if (!answer.isEmpty()) server->send(answer);
    server->send("* BYE Server shutting down for maintenance\r\n").disconnect();
    auto client = open_client(server);
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    try {
        client->uid_fetch(3, "(BODY.PEEK[])");
        QFAIL("the server closed the connection");
    } catch (const MailConnectionError &error) {
        QCOMPARE(error.message(), QStringLiteral("The connection to imap.example.test:143 was closed by the server: "
                                                 "Server shutting down for maintenance"));
    }
    QCOMPARE(server->failures(), QStringList());
}

// The name a LIST line gives is the folder the server means: a quoted string's escapes are
// undone, so the name goes back on the wire as the server sent it.
void TestImapClient::list_answer_names_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QList<QByteArray>>("literals");
    QTest::addColumn<QByteArray>("name");  // "<none>" for a line of another shape
    const QList<QByteArray> none;
    QTest::newRow("quoted quote") << QByteArray("* LIST (\\HasNoChildren) \".\" \"Quo\\\"ted\"") << none << QByteArray("Quo\"ted");
    QTest::newRow("quoted backslash") << QByteArray("* LIST () \"/\" \"Back\\\\slash\"") << none << QByteArray("Back\\slash");
    QTest::newRow("escaped delimiter") << QByteArray("* LIST () \"\\\\\" \"a\\\\b\"") << none << QByteArray("a\\b");
    QTest::newRow("NIL delimiter, atom") << QByteArray("* list (\\Noinferiors) NIL INBOX") << none << QByteArray("INBOX");
    QTest::newRow("modified UTF-7 kept") << QByteArray("* LIST () \"/\" \"Entw&APw-rfe\"  ") << none << QByteArray("Entw&APw-rfe");
    QTest::newRow("literal") << QByteArray("* LIST () \"/\" {8}") << QList<QByteArray>{"Ab \"c\" d"} << QByteArray("Ab \"c\" d");
    QTest::newRow("unterminated quote") << QByteArray("* LIST () \"/\" \"Quo\\\"") << none << QByteArray("<none>");
    QTest::newRow("no flags") << QByteArray("* LIST \"/\" Box") << none << QByteArray("<none>");
    QTest::newRow("other answer") << QByteArray("* LSUB () \"/\" Box") << none << QByteArray("<none>");
}

void TestImapClient::list_answer_names() {
    QFETCH(QByteArray, line);
    QFETCH(QList<QByteArray>, literals);
    QFETCH(QByteArray, name);
    QCOMPARE(list_answer_name(ImapLine{line, literals}).value_or("<none>"), name);
}

// Configured folder lists: names stored from an earlier list with the quoted string's escapes
// kept are read as the server's names, and one folder under two spellings counts once.
void TestImapClient::configured_folder_names_data() {
    QTest::addColumn<QStringList>("configured");
    QTest::addColumn<QStringList>("folders");
    QTest::newRow("escaped forms")
        << QStringList{"Quo\\\"ted", "Back\\\\slash"} << QStringList{"Quo\"ted", "Back\\slash"};
    QTest::newRow("typed backslash and quote stay")
        << QStringList{"Back\\slash", "Quo\"ted", "end\\"} << QStringList{"Back\\slash", "Quo\"ted", "end\\"};
    QTest::newRow("escaped and unescaped are one")
        << QStringList{"Quo\"ted", "Quo\\\"ted"} << QStringList{"Quo\"ted"};
    QTest::newRow("modified UTF-7 and decoded are one")
        << QStringList{"Entw&APw-rfe", " Entw\u00fcrfe "} << QStringList{"Entw&APw-rfe"};
    QTest::newRow("INBOX in any case") << QStringList{"inbox", "INBOX", "Inbox"} << QStringList{"inbox"};
    QTest::newRow("other names keep their case") << QStringList{"Sent", "sent", ""} << QStringList{"Sent", "sent"};
}

void TestImapClient::configured_folder_names() {
    QFETCH(QStringList, configured);
    QFETCH(QStringList, folders);
    QCOMPARE(distinct_mailbox_names(configured), folders);
}

// A folder picked from the server's list is kept so that it reads back as the name listed:
// as it stands, unless the reading of earlier escaped spellings would take it for another name.
void TestImapClient::stored_folder_names_read_back_data() {
    QTest::addColumn<QString>("listed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("two backslashes") << QStringLiteral("Two\\\\slashes") << QStringLiteral("Two\\\\\\\\slashes");
    QTest::newRow("backslash and quote") << QStringLiteral("Quo\\\"ted") << QStringLiteral("Quo\\\\\\\"ted");
    QTest::newRow("one backslash") << QStringLiteral("Back\\slash") << QStringLiteral("Back\\slash");
    QTest::newRow("quote") << QStringLiteral("Quo\"ted") << QStringLiteral("Quo\"ted");
    QTest::newRow("backslash pair beside a bare quote") << QStringLiteral("a\\\\\"b") << QStringLiteral("a\\\\\"b");
    QTest::newRow("plain") << QStringLiteral("Archive/2024") << QStringLiteral("Archive/2024");
    QTest::newRow("modified UTF-7") << QStringLiteral("Entw&APw-rfe") << QStringLiteral("Entw&APw-rfe");
}

void TestImapClient::stored_folder_names_read_back() {
    QFETCH(QString, listed);
    QFETCH(QString, stored);
    QCOMPARE(stored_mailbox_name(listed), stored);
    QCOMPARE(configured_mailbox_name(stored), listed);
    QCOMPARE(stored_mailbox_names({listed, QStringLiteral(" INBOX "), listed, QString()}),
             (QStringList{stored, QStringLiteral("INBOX")}));
    QCOMPARE(distinct_mailbox_names(stored_mailbox_names({listed})), QStringList{listed});
}

QTEST_GUILESS_MAIN(TestImapClient)
#include "tst_imap_client.moc"
