// The part walker over received messages: how far it walks into attached messages, how it
// numbers the parts around them, and what reading a deeply nested message costs.

#include "bench/support/process_memory.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/nested_mail.h"

#include <QtTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

QByteArray innermost_text() { return "Subject: innermost\r\nContent-Type: text/plain\r\n\r\nthe innermost text\r\n"; }

}  // namespace

class TestMimeReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void attached_messages_are_walked_to_a_bound_data();
    void attached_messages_are_walked_to_a_bound();
    void nested_message_costs_its_size_not_its_depth_data();
    void nested_message_costs_its_size_not_its_depth();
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
    const MailService service;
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

QTEST_GUILESS_MAIN(TestMimeReader)
#include "tst_mime_reader.moc"
