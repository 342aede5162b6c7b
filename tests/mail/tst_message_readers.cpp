// The program's readers of received mail (envelorix-reader, as built): what comes back is what
// the reader's walk reads, one reader reads message after message with only its pipes open,
// a stop, the deadline and the memory watch each kill the reader and leave it reaped, a reader
// that ends on a message leaves that message unreadable and the next one read by a new reader,
// and an answer past its bounds or out of order is unreadable too (a scripted reader).

#include "bench/support/process_memory.h"
#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/message_readers.h"
#include "envelorix/reader/mime_walk.h"
#include "tests/support/hostile_mail.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/nested_mail.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

using namespace envelorix;
using namespace envelorix::test;
using reader_protocol::LeafPayloads;

namespace {

const QByteArray TOP = "From: Ann <ann@example.test>\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

QByteArray mixed_mail() {
    return TOP + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: multipart/alternative; "
                 "boundary=a\r\n\r\n--a\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9\r\n--a\r\nContent-Type: text/html\r\n\r\n"
                 "<p>Caf&eacute;</p>\r\n--a--\r\n--b\r\nContent-Type: image/png\r\nContent-ID: <logo1>\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b\r\nContent-Type: text/plain; name=\"a.txt\"\r\n"
                 "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n\r\nattached text\r\n"
                 "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
                 "--b--\r\n";
}

struct Read {
    MimeLeaf leaf;
    bool present = false;
};

std::vector<Read> read_through(const MessageReaders &readers, const QByteArray &message, const LeafReading &what,
                               QString *sender = nullptr) {
    std::vector<Read> out;
    const MessageReading reading = readers.visit_leaves(message, what, [&out](const MimeLeaf &leaf, const MimePayload &payload) {
        out.push_back({leaf, payload.present()});
        const QByteArray bytes = payload.bytes();
        if (!bytes.isEmpty()) out.back().leaf.payload = bytes;
    });
    if (sender) *sender = reading.sender;
    return out;
}


bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A reader that speaks the protocol as a script tells it to: first its hello, then for each
// request `answer(n, message)` in Python, where n counts the requests from 0.
QString scripted_reader(const QTemporaryDir &folder, const QByteArray &answer) {
    const QString path = QDir(folder.path()).filePath(QStringLiteral("scripted-reader"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write("#!/usr/bin/python3\nimport struct, sys\n"
               "out = sys.stdout.buffer\ninp = sys.stdin.buffer\n"
               "def record(tag, data=b''):\n    out.write(tag + struct.pack('<I', len(data)) + data); out.flush()\n"
               "def sizes(a, r): return struct.pack('<QQ', a, r)\n"
               "def done(): record(b'D', sizes(1000, 1000))\n"
               "record(b'H', sizes(1000, 1000))\nn = 0\n"
               "while True:\n    head = inp.read(16)\n    if len(head) < 16: sys.exit(0)\n"
               "    message = inp.read(struct.unpack('<Q', head[8:])[0])\n" +
               answer + "\n    n += 1\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

}  // namespace

class TestMessageReaders : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void leaves_come_back_as_the_walk_reads_them_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("text, HTML, image, named attachment, attached message") << mixed_mail();
        QTest::newRow("nested 40 deep") << nested_mail(40, "Subject: in\r\nContent-Type: text/plain\r\n\r\ninnermost\r\n");
        QTest::newRow("a large attachment") << mail_with_attachment(3 * 1024 * 1024);
        QTest::newRow("single HTML part") << TOP + "Content-Type: text/html\r\n\r\n<b>hi</b>\r\n";
    }

    // Every leaf with its payload, as the walk in this process reads it; the readings that ask
    // for fewer payloads get those they ask for.
    void leaves_come_back_as_the_walk_reads_them() {
        QFETCH(QByteArray, message);
        const MessageReaders readers(reader_program());
        const std::vector<MimeLeaf> expected = read_mime_leaves(message);
        LeafReading all;
        all.payloads = LeafPayloads::All;
        const std::vector<Read> got = read_through(readers, message, all);
        QCOMPARE(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const MimeLeaf &a = got[i].leaf;
            const MimeLeaf &b = expected[i];
            QCOMPARE(a.number, b.number);
            QCOMPARE(a.content_type, b.content_type);
            QCOMPARE(a.disposition, b.disposition);
            QCOMPARE(a.filename, b.filename);
            QCOMPARE(a.content_id, b.content_id);
            QCOMPARE(a.charset, b.charset);
            QCOMPARE(a.attached_message, b.attached_message);
            QCOMPARE(a.inside_attached_message, b.inside_attached_message);
            QCOMPARE(got[i].present, b.payload.has_value());
            QCOMPARE(a.payload.value_or(QByteArray()), b.payload.value_or(QByteArray()));
        }
        LeafReading top;
        top.top_level_only = true;
        top.payloads = LeafPayloads::Bodies;
        const std::vector<Read> bodies = read_through(readers, message, top);
        for (const Read &read : bodies) {
            QVERIFY(!read.leaf.inside_attached_message);
            const bool body = read.leaf.filename.isEmpty() && read.leaf.disposition != "attachment" &&
                              !read.leaf.attached_message &&
                              (read.leaf.content_type == "text/plain" || read.leaf.content_type == "text/html");
            if (!body) QVERIFY2(!read.leaf.payload, qPrintable(QString::fromLatin1(read.leaf.content_type)));
        }
        QCOMPARE(readers.started(), 1);
    }

    void sender_is_the_first_mailbox_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QString>("sender");
        QTest::newRow("name and address") << QByteArray("Ann Smith <ann@example.test>") << "ann@example.test";
        QTest::newRow("comment form") << QByteArray("barry@example.org (Barry A. Warsaw)") << "barry@example.org";
        QTest::newRow("quoted local part") << QByteArray("\"john doe\"@example.org") << "\"john doe\"@example.org";
        QTest::newRow("quoted local part and name") << QByteArray("John <\"john doe\"@example.org>")
                                                     << "\"john doe\"@example.org";
        QTest::newRow("brackets inside the quoted name") << QByteArray("\"Foo <bar@x.test>\" <real@example.test>")
                                                          << "real@example.test";
        QTest::newRow("group first") << QByteArray("Team: a@example.test, b@example.test;") << "a@example.test";
        QTest::newRow("folded") << QByteArray("Ann\r\n <ann@example.test>") << "ann@example.test";
        QTest::newRow("no mailbox") << QByteArray("Accounts Department") << QString();
        QTest::newRow("a list inside one pair of brackets") << QByteArray("<a@example.test, b@example.test>") << QString();
        QTest::newRow("a stray closing bracket") << QByteArray("ann@example.test>") << QString();
        QTest::newRow("two mailboxes") << QByteArray("a@example.test, b@example.test") << "a@example.test";
    }

    void sender_is_the_first_mailbox() {
        QFETCH(QByteArray, from);
        QFETCH(QString, sender);
        const MessageReaders readers(reader_program());
        LeafReading what;
        what.sender = true;
        QString got;
        read_through(readers, invoice_from(from), what, &got);
        QCOMPARE(got, sender);
    }

    // Thirty messages, one reader; it has its two pipes and /dev/null for errors, nothing of the
    // program (not its lock file, not a descriptor opened without close-on-exec).
    void one_reader_reads_message_after_message() {
        QTemporaryDir folder;
        QLockFile lock(QDir(folder.path()).filePath(QStringLiteral("lock")));
        QVERIFY(lock.tryLock());
        const int stray = ::open("/dev/null", O_RDONLY);  // inheritable
        QVERIFY(stray >= 0);
        const MessageReaders readers(reader_program());
        for (int i = 0; i < 30; ++i) read_through(readers, invoice_from("ann@example.test"), LeafReading());
        ::close(stray);
        QCOMPARE(readers.started(), 1);
        const std::vector<qint64> waiting = readers.waiting_pids();
        QCOMPARE(waiting.size(), std::size_t(1));
        const QString fds = QStringLiteral("/proc/%1/fd").arg(waiting[0]);
        QStringList open = QDir(fds).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        open.sort();
        QCOMPARE(open, QStringList({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(QFileInfo(fds + QStringLiteral("/2")).symLinkTarget(), QStringLiteral("/dev/null"));
    }

    // A reader that ends on a message (here: killed from outside while it reads) leaves that
    // message unreadable and is reaped; the next message is read by a new reader.
    void reader_that_ends_leaves_the_message_unreadable() {
        const MessageReaders readers(reader_program());
        read_through(readers, invoice_from("ann@example.test"), LeafReading());
        const pid_t first = pid_t(readers.waiting_pids().at(0));
        std::atomic<bool> killed = false;
        std::thread killer([&] {
            QThread::msleep(300);
            ::kill(first, SIGKILL);
            killed = true;
        });
        QString reason;
        try {
            read_through(readers, attached_long_cc(100'000, "a"), LeafReading());
        } catch (const MailError &error) {
            reason = error.message();
        }
        killer.join();
        QVERIFY(killed);
        QCOMPARE(reason, MessageReaders::unreadable_reason());
        QVERIFY(!process_exists(first));
        QCOMPARE(read_through(readers, invoice_from("bob@example.test"), LeafReading()).size(), std::size_t(1));
        QCOMPARE(readers.started(), 2);
    }

    // Over its limits the reader ends (GLib aborts where the address space runs out; the system
    // ends it at its CPU time); the program names the message unreadable.
    void reader_over_its_limits_ends_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("a million parts GMime reads in a digest") << hostile_message(QStringLiteral("digest-text"), 1'000'000);
        QTest::newRow("Cc of 100,000 addresses without a domain") << attached_long_cc(100'000, "a");
    }

    void reader_over_its_limits_ends() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("The address sanitizer's reader is held by its CPU time alone.");
#endif
        QFETCH(QByteArray, message);
        const MessageReaders readers(reader_program());
        QVERIFY_THROWS_EXCEPTION(MailError, read_through(readers, message, LeafReading()));
        QVERIFY(!readers.readable(message));
        QVERIFY(readers.readable(invoice_from("ann@example.test")));
        QCOMPARE(bench::child_pids().size(), 1);  // the one that read the last, waiting for work
    }

    void stop_and_deadline_kill_the_reader_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("a stop") << "stop";
        QTest::newRow("the deadline") << "deadline";
        QTest::newRow("the memory watch") << "memory";
    }

    // Each ends the reading of a message that would take long (or much) and leaves no reader
    // behind: it is killed and reaped.
    void stop_and_deadline_kill_the_reader() {
        QFETCH(QString, what);
        ReaderWatch watch;
        if (what == QLatin1String("deadline")) watch.wall_ms = 500;
        if (what == QLatin1String("memory")) watch.resident_allowance = 4 * 1024 * 1024;
        const MessageReaders readers(reader_program(), watch);
        std::atomic<bool> stop = false;
        const QByteArray message = what == QLatin1String("memory") ? mail_with_attachment(40 * 1024 * 1024)
                                                                    : attached_long_cc(100'000, "a");
        std::thread stopper([&] {
            if (what != QLatin1String("stop")) return;
            QThread::msleep(500);
            stop = true;
        });
        LeafReading all;
        all.payloads = LeafPayloads::All;
        QString outcome = QStringLiteral("read");
        try {
            readers.visit_leaves(message, all, [](const MimeLeaf &, const MimePayload &payload) { payload.bytes(); },
                                 [&stop] { return stop.load(); });
        } catch (const MailStoppedError &) {
            outcome = QStringLiteral("stopped");
        } catch (const MailError &error) {
            outcome = error.message();
        }
        stopper.join();
        QCOMPARE(outcome, what == QLatin1String("stop") ? QStringLiteral("stopped") : MessageReaders::unreadable_reason());
        QVERIFY(bench::child_pids().empty());
        QVERIFY(readers.waiting_pids().empty());
    }

    void scripted_answer_is_held_to_its_bounds_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("readable");
        QTest::newRow("a payload past four times the message")
            << QByteArray("    record(b'L', struct.pack('<IB', 1, 3) + struct.pack('<I', 10) + b'text/plain' + struct.pack('<IIII', 0, 0, 0, 0))\n"
                          "    for i in range(100): record(b'P', b'x' * 60000)\n    record(b'Q'); done()")
            << false;
        QTest::newRow("a payload piece without its leaf") << QByteArray("    record(b'P', b'x'); done()") << false;
        QTest::newRow("a record the program does not know") << QByteArray("    record(b'Z', b'x'); done()") << false;
        QTest::newRow("a leaf that does not read") << QByteArray("    record(b'L', b'\\x01'); done()") << false;
        QTest::newRow("ends without a word") << QByteArray("    sys.exit(0)") << false;
        QTest::newRow("a well-formed answer") << QByteArray("    record(b'S', b'a@example.test'); done()") << true;
    }

    void scripted_answer_is_held_to_its_bounds() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, readable);
        QTemporaryDir folder;
        const MessageReaders readers(scripted_reader(folder, answer));
        LeafReading what;
        what.sender = true;
        QString sender;
        try {
            read_through(readers, invoice_from("ann@example.test"), what, &sender);
            QVERIFY(readable);
            QCOMPARE(sender, QStringLiteral("a@example.test"));
        } catch (const MailError &error) {
            QVERIFY2(!readable, qPrintable(error.message()));
            QCOMPARE(error.message(), MessageReaders::unreadable_reason());
        }
    }

    // A reader that ended by itself while it waited for work (its idle time, say) is replaced:
    // the message goes to a new one. One that ends on a fresh message leaves it unreadable.
    void reader_that_ended_while_waiting_is_replaced() {
        QTemporaryDir folder;
        const MessageReaders readers(
            scripted_reader(folder, "    if n == 1: sys.exit(0)\n    record(b'S', b'a@example.test'); done()"));
        LeafReading what;
        what.sender = true;
        QString sender;
        read_through(readers, invoice_from("ann@example.test"), what, &sender);
        QCOMPARE(sender, QStringLiteral("a@example.test"));
        read_through(readers, invoice_from("ann@example.test"), what, &sender);
        QCOMPARE(sender, QStringLiteral("a@example.test"));
        QCOMPARE(readers.started(), 2);
    }

    // A reader that cannot be started is the installation's failure, not the message's.
    void missing_reader_is_no_fault_of_the_message() {
        const MessageReaders readers(QStringLiteral("/nonexistent/envelorix-reader"));
        try {
            read_through(readers, invoice_from("ann@example.test"), LeafReading());
            QFAIL("read without a reader");
        } catch (const AppError &error) {
            QCOMPARE(error.kind(), ErrorKind::Io);
            QVERIFY2(error.message().contains(QLatin1String("/nonexistent/envelorix-reader")), qPrintable(error.message()));
        }
    }
};

QTEST_GUILESS_MAIN(TestMessageReaders)
#include "tst_message_readers.moc"
