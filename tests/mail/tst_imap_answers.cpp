// What an IMAP server says beside what a command asked for, against a scripted server: the news
// another mail program's work brings into answers, what news changes of what the client knows,
// the failures that end a command and what their texts say, and the FETCH items literals belong to.

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "tests/support/scripted_transport.h"

#include <map>
#include <QtTest>

using namespace envelorix;
using envelorix::test::ScriptedServer;

namespace {

const int TIMEOUT_MS = 9000;
const QByteArray GREETING = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n";

QByteArray num(qint64 value) { return QByteArray::number(value); }

// What another mail program's work brings into an answer: a flag change for each of 5,000
// messages (with their UIDs, and without, as servers send them), 600 expunges, new counts, a
// vanished range and alerts. None of it names the messages 10001 to 10003.
QByteArray news_of_another_client() {
    QByteArray news;
    for (int i = 1; i <= 5000; ++i)
        news += i % 2 ? "* " + num(i) + " FETCH (UID " + num(i) + " FLAGS (\\Seen))\r\n"
                      : "* " + num(i) + " FETCH (FLAGS (\\Seen \\Flagged))\r\n";
    for (int i = 0; i < 600; ++i) news += "* 5001 EXPUNGE\r\n";
    return news + "* 9500 EXISTS\r\n* 4 RECENT\r\n* VANISHED 7001:7010\r\n* OK [ALERT] Mailbox is being compacted\r\n"
                  "* NO Disk quota nearly reached\r\n";
}

// A flag change of an asked-for message, as a server sends one when another program marks it.
QByteArray flag_change_of(qint64 uid) { return "* 9000 FETCH (UID " + num(uid) + " FLAGS (\\Seen))\r\n"; }
// The same with the server's own items beside the flags (labels, a modification sequence).
QByteArray labels_change_of(qint64 uid) {
    return "* 9000 FETCH (X-GM-LABELS (\\Inbox \"Paid\") UID " + num(uid) + " MODSEQ (12) FLAGS ())\r\n";
}

QByteArray message_answer(qint64 sequence, qint64 uid) {
    const QByteArray body = "Subject: message " + num(uid) + "\r\n\r\nbody\r\n";
    return "* " + num(sequence) + " FETCH (UID " + num(uid) + " BODY[] {" + num(body.size()) + "}\r\n" + body + ")\r\n";
}

std::unique_ptr<ImapClient> open_client(const std::shared_ptr<ScriptedServer> &server) {
    auto client = std::make_unique<ImapClient>(server->factory()(), TIMEOUT_MS);
    client->open(QStringLiteral("imap.example.test"), 143, false);
    return client;
}

}  // namespace

class TestImapAnswers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void news_never_ends_a_command_data();
    void news_never_ends_a_command();
    void news_is_applied();
    void failures_say_which_data();
    void failures_say_which();
    void kinds_of_items_asked_data();
    void kinds_of_items_asked();
    void each_literal_is_taken_for_its_item_data();
    void each_literal_is_taken_for_its_item();
};

// Another mail program at work (a phone marking a folder read, a client emptying it) brings
// thousands of flag changes and expunges into whatever answer is under way. They are news:
// dropped as they come, whatever the count, and the command gives exactly its own result. A
// flag change of a message asked for is news too, before its text and after it.
void TestImapAnswers::news_never_ends_a_command_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("sent");    // what the client writes after its SELECT
    QTest::addColumn<QByteArray>("answer");  // the server's answer to it
    const QByteArray news = news_of_another_client();
    QTest::newRow("UID SEARCH") << QStringLiteral("search") << QByteArray("A0002 UID SEARCH ALL\r\n")
                                << news + "* SEARCH 10001 10002 10003\r\n" + news + "A0002 OK done\r\n";
    QTest::newRow("UID FETCH kept")
        << QStringLiteral("fetch") << QByteArray("A0002 UID FETCH 10001 (BODY.PEEK[])\r\n")
        << news + flag_change_of(10001) + message_answer(9001, 10001) + flag_change_of(10001).repeated(8) +
               labels_change_of(10001).repeated(8) + news +
               "A0002 OK done\r\n";
    QTest::newRow("UID FETCH streamed")
        << QStringLiteral("fetch each") << QByteArray("A0002 UID FETCH 10001:10003 (BODY.PEEK[])\r\n")
        << flag_change_of(10002).repeated(6) + labels_change_of(10002).repeated(6) + message_answer(9001, 10001) +
               news + message_answer(9002, 10002) +
               flag_change_of(10001).repeated(6) + news + message_answer(9003, 10003) + "A0002 OK done\r\n";
    QTest::newRow("UID FETCH pipelined")
        << QStringLiteral("pipelined") << QByteArray("A0002 UID FETCH 10001 (BODY.PEEK[])\r\nA0003 UID FETCH 10002:10003 (BODY.PEEK[])\r\n")
        << news + message_answer(9002, 10002) + news + message_answer(9001, 10001) + flag_change_of(10003).repeated(6) +
               "A0002 OK done\r\n" + news + message_answer(9003, 10003) + "A0003 OK done\r\n";
}

void TestImapAnswers::news_never_ends_a_command() {
    QFETCH(QString, command);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answer);
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n")
        .send("* 10003 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0001 OK done\r\n")
        .expect(sent)
        .send(answer);
    auto client = open_client(server);
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    // Each message asked for is handed on once, with its text, and nothing else is.
    std::map<quint64, QList<QByteArray>> handed;
    const auto handle = [&](const ImapLine &line) {
        QCOMPARE(line.literals.size(), 1);
        handed[fetch_answer_uid(line).value_or(0)] << line.literals.first();
    };
    std::map<quint64, QList<QByteArray>> expected;
    for (const quint64 uid : {10001, 10002, 10003})
        expected[uid] = {"Subject: message " + num(qint64(uid)) + "\r\n\r\nbody\r\n"};
    try {
        if (command == QLatin1String("search")) {
            QCOMPARE(client->uid_search("ALL"), (std::vector<quint64>{10001, 10002, 10003}));
            expected.clear();
        } else if (command == QLatin1String("fetch")) {
            const ImapResponse response = client->uid_fetch(10001, "(BODY.PEEK[])");
            QVERIFY(response.ok());
            for (const ImapLine &line : response.untagged) handle(line);
            expected.erase(10002);
            expected.erase(10003);
        } else if (command == QLatin1String("fetch each")) {
            QVERIFY(client->uid_fetch_each({10001, 10002, 10003}, "(BODY.PEEK[])", handle).ok());
        } else {
            client->uid_fetch_send({10001}, "(BODY.PEEK[])");
            client->uid_fetch_send({10002, 10003}, "(BODY.PEEK[])");
            QVERIFY(client->uid_fetch_next(handle).response.ok());
            QVERIFY(client->uid_fetch_next(handle).response.ok());
        }
    } catch (const MailError &error) {
        QFAIL(qPrintable(error.message()));
    }
    QCOMPARE(handed, expected);
    QVERIFY(!client->broken());
    QVERIFY(server->finished());
    QCOMPARE(server->failures(), QStringList());
}

// News changes what the client knows of the folder: a new count, each expunge, and a
// numbering the folder no longer has, which ends the command: its UIDs now name other messages.
void TestImapAnswers::news_is_applied() {
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n")
        .send("* 10 EXISTS\r\n* 2 RECENT\r\n* OK [UIDVALIDITY 7] ok\r\nA0001 OK done\r\n")
        .expect("A0002 UID SEARCH ALL\r\n")
        .send("* 3 EXPUNGE\r\n* 3 EXPUNGE\r\n* 12 EXISTS\r\n* 1 EXPUNGE\r\n* OK [UIDVALIDITY 7] same\r\n"
              "* SEARCH 4 9\r\nA0002 OK done\r\n")
        .expect("A0003 UID FETCH 9 (BODY.PEEK[])\r\n")
        .send("* 2 EXPUNGE\r\n* OK [UIDVALIDITY 8] renumbered\r\n" + message_answer(1, 9) + "A0003 OK done\r\n");
    auto client = open_client(server);
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    QCOMPARE(client->message_count(), std::optional<quint64>(10));
    QCOMPARE(client->uid_search("ALL"), (std::vector<quint64>{4, 9}));
    QCOMPARE(client->message_count(), std::optional<quint64>(11));
    int handed = 0;
    try {
        client->uid_fetch_each({9}, "(BODY.PEEK[])", [&](const ImapLine &) { ++handed; });
        QFAIL("a renumbered folder was read on");
    } catch (const ImapProtocolError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("renumbered the folder while it was read (UIDVALIDITY 7, now 8)")),
                 qPrintable(error.message()));
    }
    QCOMPARE(handed, 0);
    QVERIFY(client->broken());
    QCOMPARE(server->failures(), QStringList());
}

// A command fails on its own time-out, which news never extends; on a line or literal beyond
// what an answer may hold; or on an answer no working server sends. The text says which.
// Measured on the server's own clock.
void TestImapAnswers::failures_say_which_data() {
    QTest::addColumn<QByteArray>("sent");            // after the SELECT
    QTest::addColumn<QList<QByteArray>>("answer");   // each part 10 ms after the one before
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("at_most_ms");             // from the command to its failure
    const QByteArray fetch = "A0002 UID FETCH 7 (BODY.PEEK[])\r\n";
    QTest::newRow("news dripping past the time-out")
        << fetch << QList<QByteArray>(6000, "* 3 FETCH (UID 3 FLAGS (\\Seen))\r\n")
        << QStringLiteral("did not finish its answer in time") << 30000 + 1000;
    QTest::newRow("a news line larger than an answer may hold")
        << fetch << QList<QByteArray>{"* OK " + QByteArray(70000, 'x') + "\r\n"} << QStringLiteral("sent an answer that is too large") << 1000;
    QTest::newRow("a literal larger than an answer may hold")
        << fetch << QList<QByteArray>{"* 1 FETCH (UID 7 BODY[] {70000}\r\n"} << QStringLiteral("announced 70000 bytes") << 1000;
    QTest::newRow("more answer lines for a message than a server sends")
        << fetch << QList<QByteArray>(5, "* 1 FETCH (UID 7 BODY[] \"x\")\r\n")
        << QStringLiteral("more than 4 answer lines for the message with UID 7 in its answer to UID FETCH, which no working server does")
        << 1000;
    QTest::newRow("a SELECT answer of more lines of its own than a server sends")
        << QByteArray("A0002 SELECT \"INBOX\"\r\n") << QList<QByteArray>(200, "* OK [ALERT] x\r\n")
        << QStringLiteral("more than 100 lines of its own in its answer to SELECT, which no working server does") << 3000;
    QTest::newRow("a folder renumbered while it is read")
        << QByteArray("A0002 UID SEARCH ALL\r\n") << QList<QByteArray>{"* OK [UIDVALIDITY 8] new numbers\r\n"}
        << QStringLiteral("renumbered the folder while it was read (UIDVALIDITY 7, now 8) in its answer to UID SEARCH") << 1000;
}

void TestImapAnswers::failures_say_which() {
    QFETCH(QByteArray, sent);
    QFETCH(QList<QByteArray>, answer);
    QFETCH(QString, error);
    QFETCH(int, at_most_ms);
    auto server = ScriptedServer::create();
    server->use_own_clock();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n")
        .send("* 9 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0001 OK done\r\n")
        .expect(sent);
    for (const QByteArray &part : answer) server->send_after(10, part);
    server->send(sent.left(6) + "OK done\r\n").silence();
    ImapClient client(server->factory()(), 30000, 64 * 1024);
    client.open(QStringLiteral("imap.example.test"), 143, false);
    QVERIFY(client.select(QStringLiteral("INBOX")).ok());
    const qint64 started = server->clock_ms();
    try {
        if (sent.contains("SELECT")) client.select(QStringLiteral("INBOX"));
        else if (sent.contains("SEARCH")) client.uid_search("ALL");
        else client.uid_fetch_each({7}, "(BODY.PEEK[])", [](const ImapLine &) {});
        QFAIL("the answer was taken");
    } catch (const MailError &failure) {
        QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
        QVERIFY2(failure.message().contains(QStringLiteral("imap.example.test:143")), qPrintable(failure.message()));
    }
    QVERIFY2(server->clock_ms() - started <= at_most_ms, qPrintable(QString::number(server->clock_ms() - started)));
    QVERIFY(client.broken());
    QCOMPARE(server->failures(), QStringList());
}

// What a FETCH asks for is told by the kind of each item, as the answer names it: its news of
// other kinds (flag changes, labels) is told apart from it.
void TestImapAnswers::kinds_of_items_asked_data() {
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QList<QByteArray>>("kinds");
    QTest::newRow("the backup's") << QByteArray("(UID INTERNALDATE BODY.PEEK[])")
                                  << QList<QByteArray>{"UID", "INTERNALDATE", "BODY"};
    QTest::newRow("a section with words of its own")
        << QByteArray("(body.peek[HEADER.FIELDS (SUBJECT FROM)]<0.100> RFC822.SIZE)")
        << QList<QByteArray>{"BODY", "RFC822.SIZE"};
    QTest::newRow("flags") << QByteArray("(UID FLAGS)") << QList<QByteArray>{"UID", "FLAGS"};
    QTest::newRow("one item bare") << QByteArray("RFC822") << QList<QByteArray>{"RFC822"};
}

void TestImapAnswers::kinds_of_items_asked() {
    QFETCH(QByteArray, items);
    QFETCH(QList<QByteArray>, kinds);
    const std::vector<QByteArray> found = fetch_item_kinds(items);
    QCOMPARE(QList<QByteArray>(found.begin(), found.end()), kinds);
    QCOMPARE(fetch_item_kind("BODY[HEADER.FIELDS (SUBJECT)]<0>"), QByteArray("BODY"));
}

// A server may order a FETCH answer's items as it likes and add its own, literals among them:
// each literal is the value of the item whose name stands before its "{n}", and what only
// looks like one inside a quoted string is none.
void TestImapAnswers::each_literal_is_taken_for_its_item_data() {
    QTest::addColumn<QByteArray>("line");   // the answer line with its literals
    QTest::addColumn<QByteArray>("body");   // BODY[]'s value; "<none>" for none
    const QByteArray message = "Subject: s\r\n\r\ntext\r\n";
    const QByteArray sized = "{" + num(message.size()) + "}\r\n" + message;
    QTest::newRow("another literal first") << "* 1 FETCH (UID 7 X-SERVER-NOTE {5}\r\nhello BODY[] " + sized + ")" << message;
    QTest::newRow("another literal after") << "* 1 FETCH (UID 7 BODY[] " + sized + " X-SERVER-NOTE {5}\r\nhello)" << message;
    QTest::newRow("a list holding a literal first")
        << "* 1 FETCH (X-LABELS (\"a\" {3}\r\nb c) UID 7 BODY[] " + sized + ")" << message;
    QTest::newRow("a quoted string that looks like a literal")
        << "* 1 FETCH (X-NOTE \"UID 9 {5}\" UID 7 BODY[] " + sized + ")" << message;
    QTest::newRow("UID after the message") << "* 1 FETCH (BODY[] " + sized + " UID 7)" << message;
    QTest::newRow("quoted") << QByteArray("* 1 FETCH (UID 7 BODY[] \"short \\\"one\\\"\")") << QByteArray("short \"one\"");
    QTest::newRow("empty") << QByteArray("* 1 FETCH (UID 7 BODY[] {0}\r\n)") << QByteArray();
    QTest::newRow("NIL") << QByteArray("* 1 FETCH (UID 7 BODY[] NIL)") << QByteArray("<none>");
    QTest::newRow("another section only") << "* 1 FETCH (UID 7 BODY[HEADER] " + sized + ")" << QByteArray("<none>");
}

void TestImapAnswers::each_literal_is_taken_for_its_item() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, body);
    auto server = ScriptedServer::create();
    server->send(GREETING)
        .expect("A0001 SELECT \"INBOX\"\r\n").send("A0001 OK done\r\n")
        .expect("A0002 UID FETCH 7 (BODY.PEEK[])\r\n")
        .send(line + "\r\nA0002 OK done\r\n");
    auto client = open_client(server);
    QVERIFY(client->select(QStringLiteral("INBOX")).ok());
    QList<ImapLine> handed;
    QVERIFY(client->uid_fetch_each({7}, "(BODY.PEEK[])", [&](const ImapLine &each) { handed << each; }).ok());
    QCOMPARE(handed.size(), 1);
    QCOMPARE(fetch_answer_uid(handed.first()), std::optional<quint64>(7));
    QCOMPARE(fetch_item(handed.first(), "body[]").value_or("<none>"), body);
    QVERIFY(fetch_items(handed.first()).whole);
    QCOMPARE(server->failures(), QStringList());
}

QTEST_GUILESS_MAIN(TestImapAnswers)
#include "tst_imap_answers.moc"
