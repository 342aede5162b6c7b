// The IMAP client's commands sent without waiting, against Dovecot: a UID SEARCH sent behind
// its SELECT, and UID FETCH sets. Whatever the server makes of the first command, the
// connection stays in step: the next command's answer is never taken for another's.

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_transport.h"
#include "tests/support/mail_test_servers.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

QByteArray numbered_message(int number) {
    return "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: Message " + QByteArray::number(number) +
           "\r\n\r\nBody " + QByteArray::number(number) + "\r\n";
}

// Another client's commands that change the messages first to last, 1,000 at a time (each
// answered well within the fixture's wait, also on a loaded machine): `change` is the STORE
// action, as "+FLAGS.SILENT (\Seen)"; with expunge, each batch is flagged deleted and expunged.
QList<QByteArray> other_client_changes(int first, int last, const QByteArray &change, bool expunge = false) {
    QList<QByteArray> commands{"SELECT INBOX"};
    for (int from = first; from <= last; from += 1000) {
        const QByteArray set = QByteArray::number(from) + ':' + QByteArray::number(std::min(last, from + 999));
        commands << "UID STORE " + set + ' ' + (expunge ? QByteArray("+FLAGS.SILENT (\\Deleted)") : change);
        if (expunge) commands << "UID EXPUNGE " + set;
    }
    return commands;
}

// The subject of each message the answer lines carry, in the order they came.
QStringList subjects_of(ImapClient &client, const std::vector<quint64> &uids) {
    QStringList subjects;
    const ImapResponse done = client.uid_fetch_each(uids, "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])",
                                                    [&](const ImapLine &line) {
                                                        if (!line.literals.isEmpty())
                                                            subjects << QString::fromLatin1(line.literals.first().trimmed());
                                                    });
    if (!done.ok()) subjects << QStringLiteral("refused: ") + QString::fromLatin1(done.text);
    return subjects;
}

}  // namespace

class ImapClientPipelinedTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        _user = _server.add_user();
        for (int i = 1; i <= 3; ++i) _server.deliver(_user, QStringLiteral("INBOX"), numbered_message(i));
        _server.create_folder(_user, QStringLiteral("Empty"));
    }
    void cleanupTestCase() { _server.stop(); }

    // SELECT with the search behind it gives what a SELECT and then a search give; a folder
    // the server will not open gives its refusal and no UIDs; a search the server refuses
    // raises. Each time INBOX is then selected and read on the same connection.
    void search_sent_behind_the_select_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("criterion");
        QTest::addColumn<QString>("outcome");  // "selected", "not selected" or "refused search"
        QTest::addColumn<QList<quint64>>("uids");
        QTest::newRow("messages") << "INBOX" << QByteArray("ALL") << "selected" << QList<quint64>{1, 2, 3};
        QTest::newRow("from a UID on") << "INBOX" << QByteArray("UID 3:*") << "selected" << QList<quint64>{3};
        QTest::newRow("beyond the last UID") << "INBOX" << QByteArray("UID 9:*") << "selected" << QList<quint64>{3};
        QTest::newRow("empty folder") << "Empty" << QByteArray("ALL") << "selected" << QList<quint64>{};
        QTest::newRow("missing folder") << "Missing" << QByteArray("ALL") << "not selected" << QList<quint64>{};
        QTest::newRow("refused search") << "INBOX" << QByteArray("NONSENSE 1") << "refused search" << QList<quint64>{};
    }
    void search_sent_behind_the_select() {
        QFETCH(QString, folder);
        QFETCH(QByteArray, criterion);
        QFETCH(QString, outcome);
        QFETCH(QList<quint64>, uids);
        const std::unique_ptr<ImapClient> client = logged_in();
        if (outcome == QLatin1String("refused search")) {
            QVERIFY_THROWS_EXCEPTION(ImapProtocolError, client->select_and_search(folder, criterion));
        } else {
            const ImapClient::SelectedSearch opened = client->select_and_search(folder, criterion);
            QCOMPARE(opened.selected.ok(), outcome == QLatin1String("selected"));
            QCOMPARE(opened.uids.has_value(), outcome == QLatin1String("selected"));
            if (opened.uids) QCOMPARE(QList<quint64>(opened.uids->begin(), opened.uids->end()), uids);
            if (!opened.selected.ok()) {
                // The server's own reason, and nothing may be asked of the folder.
                QVERIFY2(opened.selected.text.contains("Missing") || opened.selected.text.contains("exist"),
                         opened.selected.text.constData());
                QVERIFY_THROWS_EXCEPTION(ImapProtocolError, client->uid_search("ALL"));
            }
        }
        const ImapClient::SelectedSearch inbox = client->select_and_search(QStringLiteral("INBOX"), "ALL");
        QVERIFY(inbox.selected.ok());
        QVERIFY(inbox.uids);
        QCOMPARE(inbox.uids->size(), std::size_t(3));
        QCOMPARE(subjects_of(*client, {2}), QStringList{QStringLiteral("Subject: Message 2")});
    }

    // A UID FETCH of no message is never sent (a server refuses the empty set); asking for
    // one leaves the connection as it was.
    void empty_fetch_is_not_sent() {
        const std::unique_ptr<ImapClient> client = logged_in();
        QVERIFY(client->select(QStringLiteral("INBOX")).ok());
        QCOMPARE(subjects_of(*client, {}), QStringList());
        QVERIFY_THROWS_EXCEPTION(MailError, client->uid_fetch_send({}, "(BODY.PEEK[])"));
        QCOMPARE(client->fetches_in_flight(), std::size_t(0));
        QVERIFY(!client->broken());
        QCOMPARE(subjects_of(*client, {3, 1}),
                 (QStringList{QStringLiteral("Subject: Message 1"), QStringLiteral("Subject: Message 3")}));
    }

    // Another mail program at work while a folder is read: 5,000 flag changes and 5,000
    // expunges come into one UID FETCH answer, as many again into one UID SEARCH answer. Each
    // command gives exactly its own result, the expunges are counted, and the connection stays
    // in step.
    void news_of_another_session_during_fetch_and_search() {
        const QString user = _server.add_user();
        for (int i = 1; i <= 15003; ++i) _server.deliver(user, QStringLiteral("INBOX"), numbered_message(i));
        const std::unique_ptr<ImapClient> client = logged_in(user);
        try {
            QVERIFY(client->select(QStringLiteral("INBOX")).ok());
            QCOMPARE(client->message_count(), std::optional<quint64>(15003));

            QCOMPARE(_server.run_commands(user, other_client_changes(1, 5000, "+FLAGS.SILENT (\\Seen)")), QString());
            QCOMPARE(_server.run_commands(user, other_client_changes(5001, 10000, {}, true)), QString());
            QCOMPARE(subjects_of(*client, {15001, 15002, 15003}),
                     (QStringList{"Subject: Message 15001", "Subject: Message 15002", "Subject: Message 15003"}));
            QCOMPARE(client->message_count(), std::optional<quint64>(10003));

            QCOMPARE(_server.run_commands(user, other_client_changes(1, 5000, "-FLAGS.SILENT (\\Seen)")), QString());
            QCOMPARE(_server.run_commands(user, other_client_changes(10001, 15000, {}, true)), QString());
            // The search answers for the folder as it stood when it ran; the expunges come with it.
            std::vector<quint64> found;
            for (quint64 uid = 1; uid <= 15003; ++uid)
                if (uid <= 5000 || uid > 10000) found.push_back(uid);
            QCOMPARE(client->uid_search("ALL"), found);
            QCOMPARE(client->message_count(), std::optional<quint64>(5003));
            QCOMPARE(subjects_of(*client, {2}), QStringList{QStringLiteral("Subject: Message 2")});
        } catch (const MailError &error) {
            QFAIL(qPrintable(error.message()));
        }
        QVERIFY(!client->broken());
    }

private:
    std::unique_ptr<ImapClient> logged_in(const QString &user = {}) {
        const IMAPAccount account = _server.account(user.isEmpty() ? _user : user);
        auto client = std::make_unique<ImapClient>(std::make_unique<SslTransport>(), 15000);
        client->open(account.host, quint16(account.port), true);
        client->login(account.username, account.password);
        return client;
    }

    ImapTestServer _server;
    QString _user;
};

QTEST_GUILESS_MAIN(ImapClientPipelinedTest)
#include "tst_imap_client_pipelined.moc"
