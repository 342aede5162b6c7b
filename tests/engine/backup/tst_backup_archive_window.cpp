// The backup's window of UID FETCH commands against Dovecot through a slow link: several
// commands are in flight while the messages are written, and Dovecot answers them with mailbox
// news between. Whatever happens part-way, each message is saved once over the run and the next.

#include "envelorix/mail/mail_errors.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/backup/backup_test_scene.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/slow_link.h"

#include <QDirIterator>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

#include <map>
#include <mutex>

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

// What the program wrote on each connection, one entry per write, in the clear: the real TLS
// transport beneath does the work.
struct Wire {
    std::mutex lock;
    std::vector<QList<QByteArray>> connections;
    QList<QByteArray> writes(std::size_t connection) {
        const std::lock_guard<std::mutex> held(lock);
        return connection < connections.size() ? connections[connection] : QList<QByteArray>();
    }
};

class RecordingTransport : public MailTransport {
public:
    RecordingTransport(std::shared_ptr<Wire> wire) : _wire(std::move(wire)) {
        const std::lock_guard<std::mutex> held(_wire->lock);
        _index = _wire->connections.size();
        _wire->connections.emplace_back();
    }
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner.open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner.start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override { return _inner.read_some(timeout_ms); }
    qint64 bytes_pending() override { return _inner.bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        {
            const std::lock_guard<std::mutex> held(_wire->lock);
            _wire->connections[_index] << data;
        }
        _inner.write_all(data, timeout_ms);
    }
    void close() noexcept override { _inner.close(); }

private:
    std::shared_ptr<Wire> _wire;
    std::size_t _index = 0;
    SslTransport _inner;
};

// The write that holds the command, or nothing.
std::optional<QByteArray> write_with(const QList<QByteArray> &writes, const QByteArray &command) {
    for (const QByteArray &write : writes)
        if (write.contains(' ' + command + ' ')) return write;
    return std::nullopt;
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
        const MailService mail({}, {}, test::reader_options());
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
        QVERIFY2(times.empty(), qPrintable(times.empty() ? QString() : times.begin()->first));
        QCOMPARE(marks["INBOX"]["uid"].get<int>(), count);
        QVERIFY(!marks["INBOX"].contains("retry"));
    }

    // Another mail program marks 600 messages read and unread, over and over, while a whole
    // backup runs through a slow link: its flag changes come into the answers of every command,
    // and the backup saves each message once and succeeds.
    void flag_loop_through_a_whole_backup() {
        constexpr int count = 1500;
        BackupScene scene(_server, R"({"local_backup_mode": "incremental", "max_messages_per_run": 5000})");
        for (int i = 1; i <= count; ++i)
            _server.deliver(scene.user, "INBOX", message("m" + QByteArray::number(i), {}, "Ann <ann@example.test>", long_body(i)));
        IMAPAccount account = scene.account();
        SlowLink::Options options;
        options.target_port = quint16(account.port);
        options.delay_ms = 20;
        SlowLink link(options);
        QCOMPARE(link.start(), QString());
        account.port = link.port();

        std::atomic<bool> backup_done{false}, loop_failed{false};
        std::atomic<int> rounds{0};
        QString loop_error;  // read once the loop ended
        std::thread other_client([&] {
            while (!backup_done) {
                loop_error = _server.run_commands(scene.user, {"SELECT INBOX", "UID STORE 1:600 +FLAGS.SILENT (\\Seen)",
                                                               "UID STORE 1:600 -FLAGS.SILENT (\\Seen)"});
                if (!loop_error.isEmpty()) {
                    loop_failed = true;
                    return;
                }
                ++rounds;
            }
        });
        while (rounds == 0 && !loop_failed) QThread::msleep(10);
        const int rounds_before = rounds;
        const MailService mail({}, {}, test::reader_options());
        Json marks = Json::object();
        BackupArchiveExecutionResult result;
        try {
            result = plain_service(mail).run(scene.stored(), account, &marks);
        } catch (const std::exception &error) {
            result.status = QStringLiteral("error");
            result.summary = QString::fromUtf8(error.what());
        }
        const int rounds_during = rounds - rounds_before;
        backup_done = true;
        other_client.join();
        QCOMPARE(loop_error, QString());
        QVERIFY2(rounds_during > 0, "the other client was not at work during the backup");
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.summary + ' ' + result.detail));
        QCOMPARE(result.stats["saved_messages"].get<int>(), count);
        QStringList names = saved_messages(scene.target.path());
        QCOMPARE(names.size(), count);
        names.removeDuplicates();
        QCOMPARE(names.size(), count);
        QCOMPARE(marks["INBOX"]["uid"].get<int>(), count);
    }

    // The search the folder mark asks for goes out with the SELECT. A run that finds nothing
    // new asks for no message (an empty UID FETCH is no command); a mark of another numbering
    // of the folder does not let the search sent with the SELECT decide what is fetched.
    void search_goes_out_with_the_select_data() {
        QTest::addColumn<QString>("mark");  // "none", "kept" (nothing new since) or "renumbered"
        QTest::addColumn<QByteArray>("search");  // the search sent with the SELECT
        QTest::addColumn<QStringList>("saved");
        const QStringList all = {"m1_Ann_1.eml", "m2_Ann_2.eml", "m3_Ann_3.eml"};
        QTest::newRow("first run") << "none" << QByteArray("UID SEARCH ALL") << all;
        QTest::newRow("nothing new") << "kept" << QByteArray("UID SEARCH UID 4:*") << QStringList();
        QTest::newRow("renumbered") << "renumbered" << QByteArray("UID SEARCH UID 3:*") << all;
    }
    void search_goes_out_with_the_select() {
        QFETCH(QString, mark);
        QFETCH(QByteArray, search);
        QFETCH(QStringList, saved);
        BackupScene scene(_server, R"({"local_backup_mode": "incremental"})");
        for (int i = 1; i <= 3; ++i)
            _server.deliver(scene.user, "INBOX", message("m" + QByteArray::number(i), {}, "Ann <ann@example.test>"));
        Json marks = Json::object();
        if (mark == QLatin1String("kept")) {
            const MailService plain;
            QCOMPARE(plain_service(plain).run(scene.stored(), scene.account(), &marks).status, QStringLiteral("success"));
            QCOMPARE(saved_messages(scene.target.path()).size(), 3);
            QDir(scene.target.path()).removeRecursively();
            QVERIFY(QDir().mkpath(scene.target.path()));
        } else if (mark == QLatin1String("renumbered")) {
            marks["INBOX"] = Json{{"uidvalidity", 1}, {"uid", 2}};  // Dovecot's UIDVALIDITY is a time, never 1
        }
        Workflow workflow = scene.stored();
        workflow.config["runtime"][BackupArchiveService::FOLDER_MARKS_KEY] = marks;

        const auto wire = std::make_shared<Wire>();
        MailServiceOptions options = test::reader_options();
        options.transport_factory = [wire] { return std::make_unique<RecordingTransport>(wire); };
        const MailService mail({}, {}, options);
        const BackupArchiveExecutionResult result = plain_service(mail).run(workflow, scene.account(), &marks);
        QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.summary));
        QStringList names = saved_messages(scene.target.path());
        names.sort();
        QCOMPARE(names, saved);
        QCOMPARE(marks["INBOX"]["uid"].get<int>(), 3);

        const QList<QByteArray> writes = wire->writes(0);
        const auto select = write_with(writes, "SELECT");
        QVERIFY(select);
        QVERIFY2(select->contains(search + "\r\n"), select->constData());
        const auto fetch = write_with(writes, "UID FETCH");
        QCOMPARE(fetch.has_value(), !saved.isEmpty());
        for (const QByteArray &write : writes) QVERIFY2(!write.contains("UID FETCH  "), write.constData());
    }

private:
    ImapTestServer _server;
};

QTEST_GUILESS_MAIN(BackupWindowTest)
#include "tst_backup_archive_window.moc"
