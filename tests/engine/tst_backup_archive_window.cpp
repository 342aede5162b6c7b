// The backup's window of UID FETCH commands against Dovecot through a slow link: several
// commands are in flight while the messages are written, and Dovecot answers them with mailbox
// news between. Whatever happens part-way, each message is saved once over the run and the next.

#include "envelorix/mail/mail_errors.h"
#include "tests/engine/backup_test_scene.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/slow_link.h"

#include <QDirIterator>
#include <QTest>

#include <map>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The names of the message files below folder, in any run folder, each as often as it is there.
QStringList saved_messages(const QString &folder) {
    QStringList names;
    QDirIterator it(folder, {QStringLiteral("*.eml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) names << QFileInfo(it.next()).fileName();
    return names;
}

// About 5 KB of plain text.
QByteArray long_body(int number) {
    QByteArray body;
    for (int line = 0; line < 70; ++line)
        body += "Message " + QByteArray::number(number) + ", line " + QByteArray::number(line) +
                ": the quick brown fox jumps over the lazy dog.\r\n";
    return body;
}

}  // namespace

class BackupWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // Part-way through the first run (once some messages are written, with more asked for):
    // another client flags some messages and expunges others, written already, in flight and
    // not yet asked for; or the run is stopped; or the link is cut. The run and the next one then hold every
    // message still in the folder exactly once, and no expunged one twice.
    void each_message_saved_once_data() {
        QTest::addColumn<QString>("event");
        QTest::newRow("flagged and expunged meanwhile") << QStringLiteral("expunge");
        QTest::newRow("stopped part-way") << QStringLiteral("stop");
        QTest::newRow("link cut part-way") << QStringLiteral("cut");
    }
    void each_message_saved_once() {
        QFETCH(QString, event);
        constexpr int count = 400;
        constexpr int written_before = 40;
        BackupScene scene(_server, R"({"local_backup_mode": "incremental", "max_messages_per_run": 1000})");
        for (int i = 1; i <= count; ++i)
            _server.deliver(scene.user, "INBOX",
                            message("m" + QByteArray::number(i), {}, "Ann <ann@example.test>", long_body(i)));
        const QString target = scene.target.path();

        IMAPAccount account = scene.account();
        const quint16 server_port = quint16(account.port);
        SlowLink::Options options;
        options.target_port = server_port;
        options.delay_ms = 20;
        auto link = std::make_unique<SlowLink>(options);
        QCOMPARE(link->start(), QString());
        account.port = link->port();

        bool acted = false;
        QString other_client;  // what the other client's session answered, when not OK
        const auto part_way = [&]() -> bool {
            if (acted) return event == QLatin1String("stop");
            if (saved_messages(target).size() < written_before) return false;
            acted = true;
            if (event == QLatin1String("stop")) return true;
            if (event == QLatin1String("cut")) {
                link->stop();
                return false;
            }
            other_client = _server.run_commands(scene.user, {"SELECT INBOX", "UID STORE 60:70 +FLAGS (\\Flagged)",
                                                             "UID STORE 55:58,150:160,350:360 +FLAGS (\\Deleted)", "EXPUNGE"});
            return false;
        };
        const MailService mail;
        Json marks = Json::object();
        try {
            const BackupArchiveExecutionResult first =
                plain_service(mail, part_way).run(scene.stored(), account, &marks);
            if (event == QLatin1String("expunge")) QCOMPARE(first.status, QStringLiteral("success"));
            if (event == QLatin1String("stop")) QVERIFY(first.interrupted);
            QVERIFY(event != QLatin1String("cut"));
        } catch (const MailConnectionError &error) {
            QVERIFY2(event == QLatin1String("cut"), error.what());
        }
        QVERIFY(acted);
        QCOMPARE(other_client, QString());

        link = std::make_unique<SlowLink>(options);
        QCOMPARE(link->start(), QString());
        account.port = link->port();
        Workflow next = scene.stored();
        next.config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY] = marks;
        const BackupArchiveExecutionResult second = plain_service(mail).run(next, account, &marks);
        QVERIFY2(second.status != QLatin1String("error"), qPrintable(second.summary));

        std::map<QString, int> times;
        for (const QString &name : saved_messages(target)) ++times[name];
        for (int i = 1; i <= count; ++i) {
            const QString name = QStringLiteral("m%1_Ann_%1.eml").arg(i);
            const bool expunged = event == QLatin1String("expunge") && ((i >= 55 && i <= 58) || (i >= 150 && i <= 160) || (i >= 350 && i <= 360));
            const int saved = times.count(name) ? times[name] : 0;
            if (expunged) QVERIFY2(saved <= 1, qPrintable(name));
            else QVERIFY2(saved == 1, qPrintable(QStringLiteral("%1 saved %2 times").arg(name).arg(saved)));
            times.erase(name);
        }
        QVERIFY2(times.empty(), qPrintable(times.begin()->first));
        QCOMPARE(marks["INBOX"]["uid"].get<int>(), count);
        QVERIFY(!marks["INBOX"].contains("retry"));
    }

private:
    ImapTestServer _server;
};

QTEST_GUILESS_MAIN(BackupWindowTest)
#include "tst_backup_archive_window.moc"
