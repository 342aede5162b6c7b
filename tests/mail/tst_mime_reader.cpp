// The reader's part walker over received messages (in this process): how far it walks into
// attached messages, how it numbers the parts around them, what reading a deeply nested message
// costs the program, which messages are set aside before they are parsed, and how a stop ends a
// reading.

#include "bench/support/process_memory.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_limits.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/reader/mime_walk.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/nested_mail.h"

#include <QtTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

QByteArray innermost_text() { return "Subject: innermost\r\nContent-Type: text/plain\r\n\r\nthe innermost text\r\n"; }

const QByteArray TOP = "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

// A subject of `count` encoded words.
QByteArray encoded_subject(int count) {
    return "From: a@example.test\r\nSubject:" + QByteArray(" =?UTF-8?B?SW52b2ljZQ==?=\r\n").repeated(count) +
           "Content-Type: text/plain\r\n\r\nbody\r\n";
}

// `count` header fields above a text body.
QByteArray many_fields(int count) {
    return TOP + QByteArray("X-Note: n\r\n").repeated(count) + "Content-Type: text/plain\r\n\r\nbody\r\n";
}

// `count` attached messages side by side.
QByteArray attached_messages(int count) {
    return TOP + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
           QByteArray("--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: x\r\n\r\nx\r\n").repeated(count) +
           "--b--\r\n";
}

}  // namespace

class TestMimeReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void attached_messages_are_walked_to_a_bound_data();
    void attached_messages_are_walked_to_a_bound();
    void nested_message_costs_its_size_not_its_depth_data();
    void nested_message_costs_its_size_not_its_depth();
    void message_over_the_limits_is_not_parsed_data();
    void message_over_the_limits_is_not_parsed();
    void stop_ends_the_reading_data();
    void stop_ends_the_reading();
    void large_text_is_decoded_in_pieces_data();
    void large_text_is_decoded_in_pieces();
};

// Above the innermost, each level counts three parts: the attached message, its multipart and
// its text. Walking stops at the 33rd attached message inside another: that one is a part of
// its own, and the parts after it are numbered without its contents.
void TestMimeReader::attached_messages_are_walked_to_a_bound_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("tail_number");
    QTest::addColumn<bool>("innermost_walked");
    // top multipart 1, its text 2, attached message n at 3n, the innermost text 3n + 1
    QTest::newRow("one level") << 1 << 3 * 1 + 2 << true;
    QTest::newRow("32 levels, all walked") << 32 << 3 * 32 + 2 << true;
    QTest::newRow("33 levels, the 33rd kept whole") << 33 << 3 * 33 + 1 << false;
    QTest::newRow("1000 levels, the 33rd kept whole") << 1000 << 3 * 33 + 1 << false;
}

void TestMimeReader::attached_messages_are_walked_to_a_bound() {
    QFETCH(int, depth);
    QFETCH(int, tail_number);
    QFETCH(bool, innermost_walked);
    const std::vector<MimeLeaf> leaves = read_mime_leaves(nested_mail(depth, innermost_text()));
    QVERIFY(!leaves.empty());
    const MimeLeaf &tail = leaves.back();
    QCOMPARE(tail.filename, QStringLiteral("tail.zip"));
    QCOMPARE(tail.number, tail_number);
    QVERIFY(!tail.inside_attached_message);
    // The top message's own parts are numbered as always: its text 2, the attached message 3.
    QCOMPARE(leaves[0].number, 2);
    QCOMPARE(leaves[1].number, 3);
    QVERIFY(leaves[1].attached_message && !leaves[1].inside_attached_message);
    QVERIFY(leaves[1].payload && leaves[1].payload->contains("the innermost text"));
    const bool walked = std::any_of(leaves.begin(), leaves.end(), [](const MimeLeaf &leaf) {
        return leaf.payload && *leaf.payload == "the innermost text\r\n" && leaf.inside_attached_message;
    });
    QCOMPARE(walked, innermost_walked);
    const qsizetype attached = std::count_if(leaves.begin(), leaves.end(), [](const MimeLeaf &leaf) { return leaf.attached_message; });
    QCOMPARE(attached, std::min(depth, 33));
}

void TestMimeReader::nested_message_costs_its_size_not_its_depth_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("the part walker") << "reader";
    QTest::newRow("extraction, names only") << "planned";
    QTest::newRow("extraction, parts saved") << "saved";
}

// A 1.5 MB mail forwarding a message nested 1,000 deep, a 1 MB attachment innermost: reading
// it takes a few times its size, however deep it is nested. The bound is far above what the
// reader needs and far below a copy of the message per level.
void TestMimeReader::nested_message_costs_its_size_not_its_depth() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("The address sanitizer keeps freed memory in quarantine: resident memory says nothing here.");
#endif
    QFETCH(QString, path);
    const QByteArray message = nested_mail(1000, mail_with_attachment(1024 * 1024));
    QVERIFY(message.size() > 1400 * 1024 && message.size() < 1700 * 1024);
    QTemporaryDir folder;
    const MailService service({}, {}, reader_options());
    qint64 held = 0;  // bytes the part walker hands back
    if (!bench::reset_peak_resident()) QSKIP("This system cannot reset the peak of resident memory (Linux 4.0 and later can).");
    const qint64 idle_kb = bench::resident_kb();
    if (path == QLatin1String("reader")) {
        for (const MimeLeaf &leaf : read_mime_leaves(message)) held += leaf.payload ? leaf.payload->size() : 0;
    } else {
        service._extract_message_content(message, path == QLatin1String("saved") ? folder.path() : QString());
    }
    const qint64 growth = (bench::peak_resident_kb() - idle_kb) * 1024;
    const qint64 bound = 16 * message.size();
    QVERIFY2(growth < bound, qPrintable(QStringLiteral("reading a %1-byte message took %2 bytes more at its peak (bound %3)")
                                            .arg(message.size())
                                            .arg(growth)
                                            .arg(bound)));
    QVERIFY2(held < 4 * message.size(), qPrintable(QStringLiteral("the reading holds %1 bytes").arg(held)));
}

// Each limit decides at its own count: a message at the limit is read as always, one past it
// is refused before GMime builds anything, with the reason. Lines that only look like
// delimiters (a boundary no multipart declared, "--" in a text) are not parts.
void TestMimeReader::message_over_the_limits_is_not_parsed_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("leaves");  // -1: set aside; -2: read, however many
    QTest::addColumn<QString>("reason");
    const QString parts = QStringLiteral("more than %1 parts").arg(MimeLimits::MAX_PARTS);
    QTest::newRow("parts at the limit") << empty_parts(MimeLimits::MAX_PARTS) << MimeLimits::MAX_PARTS << QString();
    QTest::newRow("one part more") << empty_parts(MimeLimits::MAX_PARTS + 1) << -1 << parts;
    QTest::newRow("a million empty parts") << empty_parts(1'000'000) << -1 << parts;
    QTest::newRow("delimiters of no declared boundary")
        << TOP + "Content-Type: text/plain\r\n\r\n" + QByteArray("--b\r\n-- \r\n").repeated(20'000) << 1 << QString();
    // GMime reads this far into it as it sees fit: not refused is what counts.
    QTest::newRow("nesting at the limit") << nested_multiparts(MimeLimits::MAX_NESTING) << -2 << QString();
    QTest::newRow("nesting of a few levels") << nested_multiparts(5) << 1 << QString();
    QTest::newRow("one level more") << nested_multiparts(MimeLimits::MAX_NESTING + 1) << -1
                                    << QStringLiteral("more than %1 multiparts nested").arg(MimeLimits::MAX_NESTING);
    QTest::newRow("one boundary opened again and again")
        << QByteArray("Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n").repeated(MimeLimits::MAX_NESTING + 1)
        << -1 << QStringLiteral("multiparts nested");
    QTest::newRow("encoded words at the limit") << encoded_subject(MimeLimits::MAX_ENCODED_WORDS) << 1 << QString();
    QTest::newRow("one encoded word more") << encoded_subject(MimeLimits::MAX_ENCODED_WORDS + 1) << -1
                                           << QStringLiteral("more than %1 encoded words").arg(MimeLimits::MAX_ENCODED_WORDS);
    QTest::newRow("encoded words in the body do not count")
        << TOP + "Content-Type: text/plain\r\n\r\n" + QByteArray("=?UTF-8?Q?x?= ").repeated(20'000) << 1 << QString();
    QTest::newRow("header fields past the limit") << many_fields(MimeLimits::MAX_HEADER_FIELDS) << -1
                                                  << QStringLiteral("more than %1 header fields").arg(MimeLimits::MAX_HEADER_FIELDS);
    QTest::newRow("attached messages at the limit")
        << attached_messages(MimeLimits::MAX_ATTACHED_MESSAGES) << 2 * MimeLimits::MAX_ATTACHED_MESSAGES << QString();
    QTest::newRow("one attached message more") << attached_messages(MimeLimits::MAX_ATTACHED_MESSAGES + 1) << -1
                                               << QStringLiteral("more than %1 attached messages").arg(MimeLimits::MAX_ATTACHED_MESSAGES);
}

void TestMimeReader::message_over_the_limits_is_not_parsed() {
    QFETCH(QByteArray, message);
    QFETCH(int, leaves);
    QFETCH(QString, reason);
    const std::optional<QString> over = mime_limits_exceeded(message);
    if (leaves != -1) {
        QVERIFY2(!over, qPrintable(over.value_or(QString())));
        const int read = int(read_mime_leaves(message).size());
        if (leaves >= 0) QCOMPARE(read, leaves);
        return;
    }
    QVERIFY(over);
    QVERIFY2(over->contains(reason), qPrintable(*over));
    try {
        read_mime_leaves(message);
        QFAIL("a message over the limits must not be read");
    } catch (const MailStoppedError &) {
        QFAIL("set aside, not stopped");
    } catch (const MailError &error) {
        QCOMPARE(error.message(), *over);
    }
}

void TestMimeReader::stop_ends_the_reading_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("before the first read") << "start";
    QTest::newRow("while GMime parses") << "parse";
    QTest::newRow("while the attachment is decoded") << "payload";
}

// A stop asked for while a large message is read ends the reading with MailStoppedError,
// whether GMime is still parsing or a payload is being decoded, and nothing is read after it;
// without it the same message reads whole.
void TestMimeReader::stop_ends_the_reading() {
    QFETCH(QString, when);
    const QByteArray message = mail_with_attachment(4 * 1024 * 1024);
    int asked = 0;
    bool stop = false;
    const auto count_asks = [&] {
        ++asked;
        return stop;
    };
    // A whole reading: the parse reads the message once, the attachment's decoding again.
    QCOMPARE(int(read_mime_leaves(message, count_asks).size()), 2);
    const int whole = asked;
    QVERIFY2(whole > 100, qPrintable(QString::number(whole)));
    asked = 0;
    const int stop_at = when == QLatin1String("start") ? 0 : whole / 4;
    const auto stop_at_read = [&] {
        if (asked++ == stop_at) stop = true;
        return stop;
    };
    bool decoded = false;
    const auto visit = [&](const MimeLeaf &leaf, const PartPayload &payload) {
        if (leaf.filename != QLatin1String("scan.pdf")) return;
        if (when == QLatin1String("payload")) stop = true;
        payload.bytes();
        decoded = true;
    };
    QVERIFY_THROWS_EXCEPTION(MailStoppedError,
                             visit_mime_leaves(message, visit,
                                               when == QLatin1String("payload") ? std::function<bool()>(count_asks)
                                                                                : std::function<bool()>(stop_at_read)));
    QVERIFY(stop);
    QVERIFY(!decoded);
    if (when != QLatin1String("payload")) QCOMPARE(asked, stop_at + 1);
}

void TestMimeReader::large_text_is_decoded_in_pieces_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("text");
    const QByteArray run((1 << 22) - 1, 'a');  // a piece less one byte
    const QString runs = QString::fromLatin1(run);
    const QString e_acute = QString::fromUtf8("\xc3\xa9");
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("two bytes across each meeting of pieces")
        << (run + "\xc3\xa9" + run + "\xc3\xa9" + run) << QByteArray("utf-8") << (runs + e_acute + runs + e_acute + runs);
    QTest::newRow("four bytes across a meeting of pieces")
        << (run + "\xf0\x9f\x98\x80" + run) << QByteArray("UTF8") << (runs + emoji + runs);
    // The mark stays, as the whole text's decoding kept it.
    QTest::newRow("byte order mark, no charset")
        << ("\xef\xbb\xbf" + run + run + "b") << QByteArray() << (QChar(0xFEFF) + runs + runs + "b");
    QTest::newRow("invalid byte past the first piece is dropped")
        << (run + run + "\xff" + run) << QByteArray("utf-8") << (runs + runs + runs);
    QTest::newRow("cut sequence at the end is dropped") << (run + run + "\xe2\x82") << QByteArray("utf-8") << (runs + runs);
    QTest::newRow("another charset") << (run + "\xe9" + run) << QByteArray("iso-8859-1") << (runs + e_acute + runs);
}

// A large text part decodes the same in pieces as whole, and a stop asked for while it is
// decoded ends the decoding with MailStoppedError before the end.
void TestMimeReader::large_text_is_decoded_in_pieces() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, charset);
    QFETCH(QString, text);
    int asked = 0;
    QCOMPARE(decode_charset_dropping_invalid(bytes, charset, [&asked] { return ++asked < 0; }), text);
    const int whole = asked;
    QVERIFY2(whole >= 2, qPrintable(QString::number(whole)));
    asked = 0;
    QVERIFY_THROWS_EXCEPTION(MailStoppedError,
                             decode_charset_dropping_invalid(bytes, charset, [&asked] { return ++asked == 2; }));
    QCOMPARE(asked, 2);
}

QTEST_GUILESS_MAIN(TestMimeReader)
#include "tst_mime_reader.moc"
