// MailService against a scripted server, for what real servers will not do: silence at
// any point, exact command sequences of the post-actions, hostile LIST answers, and input
// that must be refused before any connection is made.

#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/generated_transport.h"
#include "tests/support/scripted_transport.h"

#include <QtTest>
#include <functional>

using namespace envelorix;
using envelorix::test::ScriptedServer;
using envelorix::test::transport_options;

namespace {

const QByteArray IMAP_GREETING = "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n";

SMTPAccount smtp_account() {
    SMTPAccount account;
    account.name = QStringLiteral("Shop");
    account.host = QStringLiteral("smtp.example.test");
    account.encryption_mode = QStringLiteral("starttls");
    account.username = QStringLiteral("shop");
    account.password = QStringLiteral("pa55word");
    account.sender_email = QStringLiteral("shop@example.test");
    return account;
}

IMAPAccount imap_account() {
    IMAPAccount account;
    account.name = QStringLiteral("Shop");
    account.host = QStringLiteral("imap.example.test");
    account.username = QStringLiteral("shop");
    account.password = QStringLiteral("pa55word");
    return account;
}

OutgoingEmail simple_email() {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("x");
    return email;
}

// Greeting and login; the next tag is A0002.
ScriptedServer &logged_in(ScriptedServer &server) {
    return server.send(IMAP_GREETING).expect("A0001 LOGIN \"shop\" \"pa55word\"\r\n").send("A0001 OK in\r\n");
}

using Operation = std::function<void(const MailService &)>;

}  // namespace

Q_DECLARE_METATYPE(Operation)

class TestMailServiceScripted : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void silent_server_ends_each_operation_data();
    void silent_server_ends_each_operation();
    void starttls_missing_sends_no_credential();
    void refused_before_connecting_data();
    void refused_before_connecting();
    void stored_account_faults_data();
    void stored_account_faults();
    void search_reverses_and_limits();
    void folder_list_lines_data();
    void folder_list_lines();
    void process_message_command_sequence_data();
    void process_message_command_sequence();
    void refused_select_data();
    void refused_select();
    void session_reads_marks_and_moves_on_one_connection();
    void hostile_numbers_end_the_folder_data();
    void hostile_numbers_end_the_folder();
    void dripping_fetch_ends_within_its_bound_data();
    void dripping_fetch_ends_within_its_bound();
    void unasked_lines_are_dropped_as_they_come();
    void message_is_the_literal_of_its_item_data();
    void message_is_the_literal_of_its_item();
};

void TestMailServiceScripted::silent_server_ends_each_operation_data() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<int>("timeout_ms");  // every wait but connecting
    QTest::addColumn<bool>("imap");
    QTest::addColumn<int>("connect_ms");  // 0: the same as every other wait
    const SMTPAccount smtp = smtp_account();
    const IMAPAccount imap = imap_account();
    // Sending gives the server the standard minutes for each answer, connecting far less.
    QTest::newRow("send_email") << Operation([=](const MailService &s) { s.send_email(smtp, simple_email()); })
                                << 5 * 60 * 1000 << false << 30000;
    QTest::newRow("test_smtp") << Operation([=](const MailService &s) { s.test_smtp(smtp); }) << 10000 << false << 0;
    QTest::newRow("test_imap") << Operation([=](const MailService &s) { s.test_imap(imap); }) << 10000 << true << 0;
    QTest::newRow("fetch_messages") << Operation([=](const MailService &s) { s.fetch_messages(imap); }) << 30000 << true << 0;
    QTest::newRow("search_message_ids") << Operation([=](const MailService &s) { s.search_message_ids(imap); }) << 30000 << true << 0;
    QTest::newRow("download_message_bytes")
        << Operation([=](const MailService &s) { s.download_message_bytes(imap, QStringLiteral("4")); }) << 30000 << true << 0;
    QTest::newRow("list_imap_folders") << Operation([=](const MailService &s) { s.list_imap_folders(imap); }) << 30000 << true << 0;
    QTest::newRow("process_message")
        << Operation([=](const MailService &s) { s.process_message(imap, QStringLiteral("4"), true, {}); }) << 30000 << true << 0;
}

void TestMailServiceScripted::silent_server_ends_each_operation() {
    QFETCH(Operation, operation);
    QFETCH(int, timeout_ms);
    QFETCH(bool, imap);
    QFETCH(int, connect_ms);
    // Silent before the greeting, and silent after the login.
    for (int stage = 0; stage < 2; ++stage) {
        auto server = ScriptedServer::create();
        if (stage == 1) {
            if (imap) logged_in(*server).expect_until("\r\n");
            else server->send("220 hi\r\n").expect_until("\r\n");
        }
        server->silence();
        const MailService service(english_translate(), english_format_translation(), transport_options(server->factory()));
        try {
            operation(service);
            QFAIL("the server never answered");
        } catch (const AppError &error) {
            QVERIFY2(error.message().startsWith(QStringLiteral("Timed out")), qPrintable(error.message()));
        }
        QList<int> waits = server->wait_timeouts();
        QVERIFY(!waits.isEmpty());
        if (connect_ms) QCOMPARE(waits.takeFirst(), connect_ms);
        QCOMPARE(waits.count(timeout_ms), waits.size());
        // Nothing more is sent to a server that stopped answering (no LOGOUT, no QUIT).
        QVERIFY(!server->written().contains("LOGOUT") && !server->written().contains("QUIT"));
    }
}

void TestMailServiceScripted::starttls_missing_sends_no_credential() {
    auto smtp = ScriptedServer::create();
    smtp->send("220 hi\r\n").expect_until("\r\n").send("250-h\r\n250 AUTH PLAIN LOGIN\r\n");
    const MailService smtp_service({}, {}, transport_options(smtp->factory()));
    QVERIFY_THROWS_EXCEPTION(AppError, smtp_service.send_email(smtp_account(), simple_email()));
    QVERIFY(!smtp->written().contains("AUTH"));
    QVERIFY(!smtp->written().contains(QByteArray("pa55word").toBase64()));

    auto imap = ScriptedServer::create();
    imap->send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    IMAPAccount account = imap_account();
    account.encryption_mode = QStringLiteral("starttls");
    const MailService imap_service({}, {}, transport_options(imap->factory()));
    QVERIFY_THROWS_EXCEPTION(AppError, imap_service.list_imap_folders(account));
    QVERIFY(!imap->written().contains("pa55word"));
    QVERIFY(!imap->implicit_tls());
}

void TestMailServiceScripted::refused_before_connecting_data() {
    QTest::addColumn<Operation>("operation");
    const SMTPAccount smtp = smtp_account();
    const auto with = [smtp](const std::function<void(SMTPAccount &, OutgoingEmail &)> &change) {
        return Operation([smtp, change](const MailService &s) {
            SMTPAccount account = smtp;
            OutgoingEmail email = simple_email();
            change(account, email);
            s.send_email(account, email);
        });
    };
    QTest::newRow("subject with line feed") << with([](SMTPAccount &, OutgoingEmail &e) { e.subject = "a\nBcc: x@y.test"; });
    QTest::newRow("display name with CR") << with([](SMTPAccount &a, OutgoingEmail &) { a.sender_display_name = "a\rb"; });
    QTest::newRow("reply-to with NUL") << with([](SMTPAccount &, OutgoingEmail &e) { e.reply_to = QString("a@x.test") + QChar(0); });
    QTest::newRow("extra header value") << with([](SMTPAccount &, OutgoingEmail &e) { e.extra_headers = {{"References", "<a>\r\nX: y"}}; });
    QTest::newRow("extra header name") << with([](SMTPAccount &, OutgoingEmail &e) { e.extra_headers = {{"To: b@x.test, X-A", "v"}}; });
    QTest::newRow("two recipients in one") << with([](SMTPAccount &, OutgoingEmail &e) { e.cc_addresses = {"Ann <a@x.test>, Bob <b@x.test>"}; });
    QTest::newRow("display name but no address") << with([](SMTPAccount &, OutgoingEmail &e) { e.to_addresses = {"Ann <>"}; });
    QTest::newRow("recipient with line feed") << with([](SMTPAccount &, OutgoingEmail &e) { e.bcc_addresses = {"a@x.test>\r\nRCPT TO:<b@x.test"}; });
    QTest::newRow("no recipient") << with([](SMTPAccount &, OutgoingEmail &e) { e.to_addresses.clear(); });
    QTest::newRow("no sender address") << with([](SMTPAccount &a, OutgoingEmail &) { a.sender_email.clear(); });
    QTest::newRow("unknown security") << with([](SMTPAccount &a, OutgoingEmail &) { a.encryption_mode = "tls"; });
    QTest::newRow("unknown security in test") << Operation([smtp](const MailService &s) {
        SMTPAccount account = smtp;
        account.encryption_mode = QString();
        s.test_smtp(account);
    });
    QTest::newRow("unreadable attachment") << with([](SMTPAccount &, OutgoingEmail &e) {
        e.attachment_paths = {QStringLiteral("/proc/self/mem")};
    });
    const IMAPAccount imap = imap_account();
    QTest::newRow("UID range") << Operation([imap](const MailService &s) { s.download_message_bytes(imap, "1:*"); });
    QTest::newRow("UID with command") << Operation([imap](const MailService &s) {
        s.process_message(imap, "1 +FLAGS (\\Deleted)\r\nA9 EXPUNGE", true, {});
    });
    QTest::newRow("empty UID") << Operation([imap](const MailService &s) { s.process_message(imap, {}, true, {}); });
    QTest::newRow("UID 0") << Operation([imap](const MailService &s) { s.process_message(imap, "0", true, {}); });
    QTest::newRow("UID beyond 32 bits") << Operation([imap](const MailService &s) {
        s.download_message_bytes(imap, "4294967296");
    });
}

void TestMailServiceScripted::refused_before_connecting() {
    QFETCH(Operation, operation);
    auto server = ScriptedServer::create();
    const MailService service({}, {}, transport_options(server->factory()));
    QVERIFY_THROWS_EXCEPTION(AppError, operation(service));
    QCOMPARE(server->host(), QString());
}

// A port out of range or a password that could not be deciphered: said plainly, and no
// connection is made (never a login with an empty password, never another port).
void TestMailServiceScripted::stored_account_faults_data() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("message");
    const QString port = QStringLiteral("a port must be between 1 and 65535");
    const QString unreadable = QStringLiteral("cannot be deciphered");
    for (const int bad_port : {0, 70000, -25}) {
        SMTPAccount smtp = smtp_account();
        smtp.port = bad_port;
        IMAPAccount imap = imap_account();
        imap.port = bad_port;
        QTest::addRow("send, port %d", bad_port) << Operation([=](const MailService &s) { s.send_email(smtp, simple_email()); })
                                               << port;
        QTest::addRow("test SMTP, port %d", bad_port) << Operation([=](const MailService &s) { s.test_smtp(smtp); }) << port;
        QTest::addRow("test IMAP, port %d", bad_port) << Operation([=](const MailService &s) { s.test_imap(imap); }) << port;
        QTest::addRow("fetch, port %d", bad_port) << Operation([=](const MailService &s) { s.fetch_messages(imap); }) << port;
    }
    SMTPAccount smtp = smtp_account();
    smtp.password.clear();
    smtp.password_unreadable = true;
    IMAPAccount imap = imap_account();
    imap.password.clear();
    imap.password_unreadable = true;
    QTest::newRow("send, unreadable password") << Operation([=](const MailService &s) { s.send_email(smtp, simple_email()); })
                                               << unreadable;
    QTest::newRow("test IMAP, unreadable password") << Operation([=](const MailService &s) { s.test_imap(imap); })
                                                    << unreadable;
    QTest::newRow("fetch, unreadable password") << Operation([=](const MailService &s) { s.fetch_messages(imap); })
                                                << unreadable;
}

void TestMailServiceScripted::stored_account_faults() {
    QFETCH(Operation, operation);
    QFETCH(QString, message);
    auto server = ScriptedServer::create();
    const MailService service({}, {}, transport_options(server->factory()));
    try {
        operation(service);
        QFAIL("the account was used");
    } catch (const AppError &error) {
        QVERIFY2(error.message().contains(message) && error.message().contains(QStringLiteral("'Shop'")),
                 qPrintable(error.message()));
    }
    QCOMPARE(server->host(), QString());
}

void TestMailServiceScripted::search_reverses_and_limits() {
    for (const std::optional<int> limit : {std::optional<int>(2), std::optional<int>()}) {
        auto server = ScriptedServer::create();
        logged_in(*server)
            .expect("A0002 SELECT \"INBOX\"\r\n").send("A0002 OK done\r\n")
            .expect("A0003 UID SEARCH ALL\r\n").send("* SEARCH 3 7 9 12\r\nA0003 OK done\r\n")
            .expect("A0004 LOGOUT\r\n").send("* BYE\r\nA0004 OK bye\r\n");
        const MailService service({}, {}, transport_options(server->factory()));
        const QStringList expected = limit ? QStringList{"12", "9"} : QStringList{"12", "9", "7", "3"};
        QCOMPARE(service.search_message_ids(imap_account(), {}, false, limit), expected);
        QCOMPARE(server->failures(), QStringList());
        QVERIFY(server->finished());
    }
}

void TestMailServiceScripted::folder_list_lines_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("folders");
    QTest::newRow("quoted and plain names")
        << QByteArray("* LIST (\\HasNoChildren) \".\" \"Sent Items\"\r\n* LIST (\\HasNoChildren) \".\" INBOX\r\n"
                      "* LIST (\\Noselect) \"/\" \"&AMQ-rger/Sub\"  \r\nA0002 OK done\r\n")
        << QStringList{"Sent Items", "INBOX", "&AMQ-rger/Sub"};
    QTest::newRow("literal name") << QByteArray("* LIST () \"/\" {8}\r\nAb \"c\" d\r\nA0002 OK done\r\n")
                                  << QStringList{"Ab \"c\" d"};
    QTest::newRow("escapes of quoted names undone")
        << QByteArray("* LIST () \"/\" \"Quo\\\"ted\"\r\n* LIST () \"/\" \"Back\\\\slash\"\r\nA0002 OK done\r\n")
        << QStringList{"Quo\"ted", "Back\\slash"};
    QTest::newRow("line without blank") << QByteArray("* LIST (\\Noselect)\r\nA0002 OK done\r\n") << QStringList();
    QTest::newRow("other answers ignored") << QByteArray("* OK still here\r\n* LIST () \"/\" Box\r\nA0002 OK done\r\n")
                                           << QStringList{"Box"};
    QTest::newRow("refused LIST") << QByteArray("* LIST () \"/\" Box\r\nA0002 NO not now\r\n") << QStringList();
}

void TestMailServiceScripted::folder_list_lines() {
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, folders);
    auto server = ScriptedServer::create();
    logged_in(*server).expect("A0002 LIST \"\" \"*\"\r\n").send(answer).expect("A0003 LOGOUT\r\n").send("A0003 OK bye\r\n");
    const MailService service({}, {}, transport_options(server->factory()));
    QCOMPARE(service.list_imap_folders(imap_account()), folders);
    QCOMPARE(server->failures(), QStringList());
}

void TestMailServiceScripted::process_message_command_sequence_data() {
    QTest::addColumn<QByteArray>("capabilities");  // what the login answer names; "" names none
    QTest::addColumn<bool>("mark");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("script");  // client|server pairs after SELECT; "" ends before LOGOUT
    QTest::addColumn<QString>("error");
    const QByteArray both = "IMAP4rev1 MOVE UIDPLUS";
    const QByteArray uidplus = "IMAP4rev1 UIDPLUS";
    const QByteArray neither = "IMAP4rev1";
    const QByteArray copy_flag = "A0003 UID COPY 42 \"Archive\"\r\n|A0003 OK done\r\n"
                                 "|A0004 UID STORE 42 +FLAGS (\\Deleted)\r\n|* 1 FETCH (FLAGS (\\Deleted))\r\nA0004 OK done\r\n";
    QTest::newRow("nothing to do") << both << false << "  " << QByteArray() << QString();
    QTest::newRow("mark only") << both << true << "" << QByteArray("A0003 UID STORE 42 +FLAGS (\\Seen)\r\n|A0003 OK done\r\n") << QString();
    QTest::newRow("mark refused") << both << true << "Archive" << QByteArray("A0003 UID STORE 42 +FLAGS (\\Seen)\r\n|A0003 NO read-only\r\n")
                                  << "Could not mark mailbox message UID 42 as read.";
    // Only the message itself leaves the folder, whatever else is flagged \Deleted there.
    QTest::newRow("move") << both << false << " Archive "
                          << QByteArray("A0003 UID MOVE 42 \"Archive\"\r\n|* OK [COPYUID 7 42 3] moved\r\n* 1 EXPUNGE\r\nA0003 OK done\r\n")
                          << QString();
    QTest::newRow("mark and move") << both << true << "Archive"
                                   << QByteArray("A0003 UID STORE 42 +FLAGS (\\Seen)\r\n|A0003 OK done\r\n"
                                                 "|A0004 UID MOVE 42 \"Archive\"\r\n|A0004 OK done\r\n")
                                   << QString();
    QTest::newRow("move refused") << both << false << "Archive" << QByteArray("A0003 UID MOVE 42 \"Archive\"\r\n|A0003 NO [TRYCREATE] no\r\n")
                                  << "Mailbox folder not found or not writable: Archive";
    QTest::newRow("capabilities asked after login")
        << QByteArray() << false << "Archive"
        << QByteArray("A0003 CAPABILITY\r\n|* CAPABILITY IMAP4rev1 MOVE\r\nA0003 OK done\r\n"
                      "|A0004 UID MOVE 42 \"Archive\"\r\n|A0004 OK done\r\n")
        << QString();
    QTest::newRow("move by copy, UIDPLUS") << uidplus << false << "Archive"
                                           << copy_flag + "|A0005 UID EXPUNGE 42\r\n|* 1 EXPUNGE\r\nA0005 OK done\r\n" << QString();
    // Without UIDPLUS the EXPUNGE takes no other message along: the others flagged \Deleted
    // lose the flag for it and get it back.
    const QByteArray search_flagged = "|A0005 UID SEARCH DELETED\r\n|* SEARCH 7 42 50\r\nA0005 OK done\r\n";
    const QByteArray unflag = "|A0006 UID STORE 7,50 -FLAGS.SILENT (\\Deleted)\r\n|A0006 OK done\r\n";
    const QByteArray flag_again = "|A0008 UID STORE 7,50 +FLAGS.SILENT (\\Deleted)\r\n|A0008 OK done\r\n";
    QTest::newRow("move by copy, no UIDPLUS")
        << neither << false << "Archive"
        << copy_flag + "|A0005 UID SEARCH DELETED\r\n|* SEARCH 42\r\nA0005 OK done\r\n|A0006 EXPUNGE\r\n|* 1 EXPUNGE\r\nA0006 OK done\r\n"
        << QString();
    QTest::newRow("move by copy, no UIDPLUS, others flagged")
        << neither << false << "Archive"
        << copy_flag + search_flagged + unflag + "|A0007 EXPUNGE\r\n|* 2 EXPUNGE\r\nA0007 OK done\r\n" + flag_again << QString();
    QTest::newRow("expunge refused, no UIDPLUS")
        << neither << false << "Archive" << copy_flag + search_flagged + unflag + "|A0007 EXPUNGE\r\n|A0007 NO no\r\n" + flag_again
        << "Could not expunge mailbox after moving message UID 42.";
    QTest::newRow("others' flags kept, no UIDPLUS")
        << neither << false << "Archive"
        << copy_flag + search_flagged + "|A0006 UID STORE 7,50 -FLAGS.SILENT (\\Deleted)\r\n|A0006 NO no\r\n"
        << "Could not expunge mailbox after moving message UID 42.";
    QTest::newRow("copy refused") << uidplus << false << "Archive" << QByteArray("A0003 UID COPY 42 \"Archive\"\r\n|A0003 NO [TRYCREATE] no\r\n")
                                  << "Mailbox folder not found or not writable: Archive";
    QTest::newRow("delete refused") << uidplus << false << "Archive"
                                    << QByteArray("A0003 UID COPY 42 \"Archive\"\r\n|A0003 OK done\r\n"
                                                  "|A0004 UID STORE 42 +FLAGS (\\Deleted)\r\n|A0004 NO no\r\n")
                                    << "Could not remove mailbox message UID 42 after copying it to Archive.";
    QTest::newRow("expunge refused") << uidplus << false << "Archive"
                                     << copy_flag + "|A0005 UID EXPUNGE 42\r\n|A0005 NO no\r\n"
                                     << "Could not expunge mailbox after moving message UID 42.";
}

void TestMailServiceScripted::process_message_command_sequence() {
    QFETCH(QByteArray, capabilities);
    QFETCH(bool, mark);
    QFETCH(QString, target);
    QFETCH(QByteArray, script);
    QFETCH(QString, error);
    auto server = ScriptedServer::create();
    const QByteArray named = capabilities.isEmpty() ? QByteArray() : "[CAPABILITY " + capabilities + "] ";
    server->send(IMAP_GREETING).expect("A0001 LOGIN \"shop\" \"pa55word\"\r\n").send("A0001 OK " + named + "in\r\n");
    server->expect("A0002 SELECT \"Sent\"\r\n").send("A0002 OK done\r\n");
    const QList<QByteArray> steps = script.isEmpty() ? QList<QByteArray>() : script.split('|');
    for (qsizetype i = 0; i < steps.size(); ++i) (i % 2 == 0) ? server->expect(steps[i]) : server->send(steps[i]);
    const int logout_tag = 3 + static_cast<int>(steps.size() / 2);
    const QByteArray tag = "A" + QByteArray::number(logout_tag).rightJustified(4, '0');
    server->expect(tag + " LOGOUT\r\n").send(tag + " OK bye\r\n");
    const MailService service(english_translate(), english_format_translation(), transport_options(server->factory()));
    try {
        service.process_message(imap_account(), QStringLiteral("42"), mark, target, QStringLiteral("Sent"));
        QVERIFY(error.isEmpty());
    } catch (const AppError &caught) {
        QCOMPARE(caught.message(), error);
    }
    QCOMPARE(server->failures(), QStringList());
    QVERIFY(server->finished());
}

void TestMailServiceScripted::refused_select_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("NO") << QByteArray("A0002 NO Mailbox doesn't exist: Nope\r\n");
    QTest::newRow("BAD") << QByteArray("A0002 BAD Invalid mailbox name\r\n");
}

void TestMailServiceScripted::refused_select() {
    QFETCH(QByteArray, answer);
    IMAPAccount account = imap_account();
    account.folder = QStringLiteral("Nope");
    // The test names the folder, whatever the refusal.
    auto tested = ScriptedServer::create();
    logged_in(*tested).expect("A0002 SELECT \"Nope\"\r\n").send(answer);
    const MailService test_service(english_translate(), english_format_translation(), transport_options(tested->factory()));
    try {
        test_service.test_imap(account);
        QFAIL("the folder was refused");
    } catch (const AppError &error) {
        QCOMPARE(error.message(), QStringLiteral("Mailbox folder not found: Nope"));
    }
    // The operations fail at the first command that needs the folder, before sending it.
    auto searched = ScriptedServer::create();
    logged_in(*searched).expect("A0002 SELECT \"Nope\"\r\n").send(answer).expect("A0003 LOGOUT\r\n").send("A0003 OK bye\r\n");
    const MailService service(english_translate(), english_format_translation(), transport_options(searched->factory()));
    try {
        service.search_message_ids(account);
        QFAIL("the folder was refused");
    } catch (const AppError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("could not be selected")), qPrintable(error.message()));
    }
    QVERIFY(!searched->written().contains("SEARCH"));
    QCOMPARE(searched->failures(), QStringList());
}

// A run's reading, marking and moving go over one login, and a folder is selected once for
// all of them; a failure closes the connection and the next operation logs in again.
void TestMailServiceScripted::session_reads_marks_and_moves_on_one_connection() {
    const QByteArray mail = "Subject: Hi\r\nMessage-ID: <m@x>\r\n\r\nHello\r\n";
    const auto fetched = [&](const QByteArray &tag, int uid) {
        return "* 1 FETCH (UID " + QByteArray::number(uid) + " BODY[] {" + QByteArray::number(mail.size()) + "}\r\n" +
               mail + ")\r\n" + tag + " OK done\r\n";
    };
    auto server = ScriptedServer::create();
    server->send(IMAP_GREETING)
        .expect("A0001 LOGIN \"shop\" \"pa55word\"\r\n").send("A0001 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n")
        .expect("A0002 SELECT \"INBOX\"\r\n").send("* OK [UIDVALIDITY 7] ids\r\nA0002 OK [READ-WRITE] done\r\n")
        .expect("A0003 UID SEARCH UNSEEN\r\n").send("* SEARCH 41 42\r\nA0003 OK done\r\n")
        .expect("A0004 UID FETCH 42 (BODY.PEEK[])\r\n").send(fetched("A0004", 42))
        .expect("A0005 UID FETCH 41 (BODY.PEEK[])\r\n").send(fetched("A0005", 41))
        .expect("A0006 UID STORE 42 +FLAGS (\\Seen)\r\n").send("A0006 OK done\r\n")
        .expect("A0007 UID MOVE 42 \"Archive\"\r\n").send("A0007 OK done\r\n")
        .expect("A0008 UID STORE 41 +FLAGS (\\Seen)\r\n").send("A0008 NO read-only\r\n")
        .expect("A0009 LOGOUT\r\n").send("A0009 OK bye\r\n");
    auto second = ScriptedServer::create();
    second->send(IMAP_GREETING)
        .expect("A0001 LOGIN \"shop\" \"pa55word\"\r\n").send("A0001 OK in\r\n")
        .expect("A0002 SELECT \"INBOX\"\r\n").send("A0002 OK done\r\n")
        .expect("A0003 UID STORE 41 +FLAGS (\\Seen)\r\n").send("A0003 OK done\r\n")
        .expect("A0004 LOGOUT\r\n").send("A0004 OK bye\r\n");
    std::vector<std::shared_ptr<ScriptedServer>> servers{server, second};
    std::size_t next = 0;
    MailServiceOptions options = test::reader_options();
    options.transport_factory = [&] { return servers.at(next++)->factory()(); };
    const MailService service(english_translate(), english_format_translation(), options);
    {
        ImapSession session(service, imap_account());
        const FolderReading reading =
            service.fetch_chosen_messages(imap_account(), true, QStringLiteral("INBOX"),
                                          [](std::optional<quint64>, const std::vector<quint64> &found) {
                                              return std::vector<quint64>(found.rbegin(), found.rend());
                                          },
                                          &session);
        QCOMPARE(reading.uid_validity, std::optional<quint64>(7));
        QCOMPARE(reading.messages.size(), std::size_t(2));
        service.process_message(imap_account(), QStringLiteral("42"), true, QStringLiteral("Archive"),
                                QStringLiteral("INBOX"), &session);
        QVERIFY_THROWS_EXCEPTION(AppError, service.process_message(imap_account(), QStringLiteral("41"), true, {},
                                                                   QStringLiteral("INBOX"), &session));
        service.process_message(imap_account(), QStringLiteral("41"), true, {}, QStringLiteral("INBOX"), &session);
        QCOMPARE(session.connections_opened(), 2);
    }
    for (const auto &used : servers) {
        QCOMPARE(used->failures(), QStringList());
        QVERIFY(used->finished());
    }
}

// A number outside what IMAP allows ends the folder's command with an error that names the
// server's answer: no message is read, stored or marked under a number the server did not
// mean, and none is passed over in silence.
void TestMailServiceScripted::hostile_numbers_end_the_folder_data() {
    QTest::addColumn<QByteArray>("selected");  // the SELECT answer's untagged lines
    QTest::addColumn<QByteArray>("command");   // what the client asks next (tag A0003)
    QTest::addColumn<QByteArray>("answer");    // the server's answer to it, without its tagged end
    QTest::addColumn<QString>("error");        // in the error text; empty: no error, and the message below
    QTest::addColumn<QByteArray>("taken");     // what the fetch gives without an error
    const QByteArray selected = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n";
    const QByteArray search = "UID SEARCH ALL";
    const QByteArray fetch = "UID FETCH 7 (BODY.PEEK[])";
    QTest::newRow("UID above 2^64 in a search")
        << selected << search << QByteArray("* SEARCH 3 18446744073709551617\r\n") << "UID 18446744073709551617" << QByteArray();
    QTest::newRow("UID 2^32 in a search") << selected << search << QByteArray("* SEARCH 4294967296\r\n")
                                          << "UID 4294967296" << QByteArray();
    QTest::newRow("UID 0 in a search") << selected << search << QByteArray("* SEARCH 0 3\r\n") << "UID 0" << QByteArray();
    QTest::newRow("more UIDs than messages") << QByteArray("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n") << search
                                             << QByteArray("* SEARCH 1 2 3\r\n") << "more than the 2 messages" << QByteArray();
    QTest::newRow("negative literal") << selected << fetch << QByteArray("* 1 FETCH (UID 7 BODY[] {-5}\r\nhello)\r\n")
                                      << "a literal of -5 bytes" << QByteArray();
    QTest::newRow("literal over the bound") << selected << fetch
                                            << QByteArray("* 1 FETCH (UID 7 BODY[] {4294967296}\r\nhello)\r\n")
                                            << "more than an answer may hold" << QByteArray();
    QTest::newRow("message number 0") << selected << fetch << QByteArray("* 0 FETCH (UID 7 BODY[] {5}\r\nhello)\r\n")
                                      << "message number 0" << QByteArray();
    QTest::newRow("UID above 2^64 in a fetch")
        << selected << fetch << QByteArray("* 1 FETCH (UID 18446744073709551623 BODY[] {5}\r\nhello)\r\n")
        << "UID 18446744073709551623" << QByteArray();
    QTest::newRow("message count beyond 32 bits")
        << QByteArray("* 4294967296 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n") << QByteArray() << QByteArray()
        << "message count of 4294967296" << QByteArray();
    QTest::newRow("UIDVALIDITY 0") << QByteArray("* 3 EXISTS\r\n* OK [UIDVALIDITY 0] ok\r\n") << QByteArray()
                                   << QByteArray() << "UIDVALIDITY 0" << QByteArray();
    QTest::newRow("another message's text") << selected << fetch
                                            << QByteArray("* 1 FETCH (UID 8 BODY[] {5}\r\nhello)\r\n") << QString()
                                            << QByteArray();
    // Without its UID, the text of the one message asked for is still that message.
    QTest::newRow("the text without its UID") << selected << fetch << QByteArray("* 1 FETCH (BODY[] {5}\r\nhello)\r\n")
                                              << QString() << QByteArray("hello");
}

void TestMailServiceScripted::hostile_numbers_end_the_folder() {
    QFETCH(QByteArray, selected);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    QFETCH(QByteArray, taken);
    auto server = ScriptedServer::create();
    logged_in(*server).expect("A0002 SELECT \"INBOX\"\r\n").send(selected + "A0002 OK [READ-WRITE] done\r\n");
    if (!command.isEmpty()) server->expect("A0003 " + command + "\r\n").send(answer + "A0003 OK done\r\n");
    const MailService service({}, {}, transport_options(server->factory()));
    QByteArray message = "<none>";
    try {
        if (command.startsWith("UID FETCH")) {
            message = service.peek_message_bytes(imap_account(), QStringLiteral("7"), QStringLiteral("INBOX"));
        } else {
            // The responder's read: every UID the search found is read.
            service.fetch_chosen_messages(imap_account(), false, QStringLiteral("INBOX"),
                                          [](std::optional<quint64>, const std::vector<quint64> &found) { return found; });
        }
        QVERIFY2(error.isEmpty(), "the hostile answer was taken");
        QCOMPARE(message, taken);
    } catch (const AppError &failure) {
        QVERIFY2(!error.isEmpty(), qPrintable(failure.message()));
        QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
        QVERIFY2(failure.message().contains(QStringLiteral("imap.example.test:")), qPrintable(failure.message()));
    }
    QCOMPARE(server->failures(), QStringList());
    const QByteArray written = server->written();
    QVERIFY2(!written.contains("STORE") && !written.contains("UID FETCH 0") && written.count("UID FETCH") <= 1,
             written.constData());
}

// A FETCH ends within the time-out plus what the bytes it announced need at the slowest rate
// still taken for a working server: a message that keeps coming slowly is read whole, one
// whose bytes stop coming ends at the time-out. On the server's own clock.
void TestMailServiceScripted::dripping_fetch_ends_within_its_bound_data() {
    QTest::addColumn<QByteArray>("announced");  // the FETCH line up to its literal
    QTest::addColumn<QList<QByteArray>>("drip");  // each sent 100 ms after the one before
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("at_most_ms");
    const int timeout_ms = MailService::IMAP_TIMEOUT_SECONDS * 1000;
    QTest::newRow("a literal of 10 of which 5 come")
        << QByteArray("* 1 FETCH (UID 7 BODY[] {10}\r\n") << QList<QByteArray>{"hello"} << false << timeout_ms + 1000;
    // A megabyte at 8 KB a second: more than two minutes, which its bytes earn.
    QTest::newRow("a large message at 8 KB a second")
        << QByteArray("* 1 FETCH (UID 7 BODY[] {1048000}\r\n") << QList<QByteArray>(1310, QByteArray(800, 'm'))
        << true << 132000;
}

void TestMailServiceScripted::dripping_fetch_ends_within_its_bound() {
    QFETCH(QByteArray, announced);
    QFETCH(QList<QByteArray>, drip);
    QFETCH(bool, complete);
    QFETCH(int, at_most_ms);
    auto server = ScriptedServer::create();
    server->use_own_clock();
    logged_in(*server).expect("A0002 SELECT \"INBOX\"\r\n").send("* 3 EXISTS\r\nA0002 OK done\r\n")
        .expect("A0003 UID FETCH 7 (BODY.PEEK[])\r\n").send(announced);
    QByteArray sent;
    for (const QByteArray &bytes : drip) {
        server->send_after(100, bytes);
        sent += bytes;
    }
    if (complete) server->send(")\r\nA0003 OK done\r\n");
    else server->silence();
    const MailService service({}, {}, transport_options(server->factory()));
    const qint64 started = server->clock_ms();
    try {
        const QByteArray message = service.peek_message_bytes(imap_account(), QStringLiteral("7"), QStringLiteral("INBOX"));
        QVERIFY2(complete, "an unfinished literal was taken");
        QCOMPARE(message, sent);
    } catch (const AppError &failure) {
        QVERIFY2(!complete, qPrintable(failure.message()));
    }
    QVERIFY2(server->clock_ms() - started <= at_most_ms, qPrintable(QString::number(server->clock_ms() - started)));
}

// Another mail program marking a folder read while the responder reads it: the FETCH answer
// comes with endless flag changes of other messages. They are dropped as they come, none of
// them kept, and the message asked for is read.
void TestMailServiceScripted::unasked_lines_are_dropped_as_they_come() {
    auto answer = std::make_shared<test::GeneratedAnswer>();
    answer->beginning = IMAP_GREETING + "A0001 OK in\r\n* 3 EXISTS\r\nA0002 OK done\r\n";
    answer->line = [](qint64 index) { return "* " + QByteArray::number(index % 3 + 1) + " FETCH (FLAGS ())\r\n"; };
    answer->lines = 200000;
    answer->end = "* 1 FETCH (UID 7 BODY[] {5}\r\nhello)\r\nA0003 OK done\r\n";
    const MailService service({}, {}, transport_options(test::generated_factory(answer)));
    const qint64 heap_before = test::GeneratedAnswer::heap_in_use();
    try {
        QCOMPARE(service.peek_message_bytes(imap_account(), QStringLiteral("7"), QStringLiteral("INBOX")), QByteArray("hello"));
    } catch (const AppError &failure) {
        QFAIL(qPrintable(failure.message()));
    }
    QCOMPARE(answer->lines_read, answer->lines);
    QVERIFY2(answer->most_heap_bytes - heap_before < 4 * 1024 * 1024,
             qPrintable(QString::number(answer->most_heap_bytes - heap_before)));
}

// A server may put an item of its own with a literal before the message: the message is the
// literal that BODY[] (or RFC822) names, never the first one.
void TestMailServiceScripted::message_is_the_literal_of_its_item_data() {
    QTest::addColumn<bool>("peek");  // read as the responder does, or downloaded
    QTest::newRow("peek") << true;
    QTest::newRow("download") << false;
}

void TestMailServiceScripted::message_is_the_literal_of_its_item() {
    QFETCH(bool, peek);
    const QByteArray message = "Subject: the message\r\n\r\nbody\r\n";
    const QByteArray item = peek ? "BODY[]" : "RFC822";
    auto server = ScriptedServer::create();
    logged_in(*server).expect("A0002 SELECT \"INBOX\"\r\n").send("* 3 EXISTS\r\nA0002 OK done\r\n")
        .expect(peek ? "A0003 UID FETCH 7 (BODY.PEEK[])\r\n" : "A0003 UID FETCH 7 (RFC822)\r\n")
        .send("* 1 FETCH (UID 7 X-SERVER-NOTE {5}\r\nhello " + item + " {" + QByteArray::number(message.size()) +
              "}\r\n" + message + " FLAGS (\\Seen))\r\nA0003 OK done\r\n")
        .expect("A0004 LOGOUT\r\n").send("* BYE\r\nA0004 OK bye\r\n");
    const MailService service({}, {}, transport_options(server->factory()));
    const QByteArray read = peek ? service.peek_message_bytes(imap_account(), QStringLiteral("7"), QStringLiteral("INBOX"))
                                 : service.download_message_bytes(imap_account(), QStringLiteral("7"), QStringLiteral("INBOX"));
    QCOMPARE(read, message);
    QCOMPARE(server->failures(), QStringList());
}

QTEST_GUILESS_MAIN(TestMailServiceScripted)
#include "tst_mail_service_scripted.moc"
