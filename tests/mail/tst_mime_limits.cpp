// The count that stands before GMime, tested against GMime itself: for generated messages in
// every spelling of a boundary, line end, folding, message type and header block GMime reads,
// the count is never below what GMime builds; and ordinary mail stays far inside the limits.

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mime_builder.h"
#include "envelorix/mail/mime_limits.h"
#include "envelorix/reader/mime_walk.h"
#include "tests/support/mime_structure.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Random messages built from the forms GMime reads one way and a simple reading another.
class MessageMaker {
public:
    explicit MessageMaker(quint32 seed) : _random(seed) {}

    QByteArray message() {
        _budget = 60;
        return "From: a@example.test\r\nSubject: s\r\n" + entity(0, false);
    }

private:
    QRandomGenerator _random;
    int _budget = 0;

    int pick(int count) { return int(_random.bounded(count)); }
    bool chance(int percent) { return pick(100) < percent; }
    template <typename T, std::size_t N>
    const T &one_of(const T (&items)[N]) {
        return items[pick(int(N))];
    }

    QByteArray eol() {
        static const char *const ends[] = {"\r\n", "\r\n", "\r\n", "\n", "\r\r\n"};
        return one_of(ends);
    }

    QByteArray boundary() {
        static const char *const boundaries[] = {"P", "P", "Q", "P Q", "P-", "P--", "a", "=_x"};
        return one_of(boundaries);
    }

    // The Content-Type value of a multipart with this boundary, in one of many spellings; the
    // boundary as a delimiter line spells it.
    QByteArray multipart_type(const QByteArray &subtype, QByteArray &spelled) {
        const QByteArray b = boundary();
        spelled = b;
        const QByteArray head = "multipart/" + subtype;
        switch (pick(13)) {
        case 0: return head + "; xboundary=Z; boundary=\"" + b + "\"";
        case 1: return head + "; name=\"boundary=Z\"; boundary=\"" + b + "\"";
        case 2: return head + "; boundary*0=\"" + b.left(1) + "\"; boundary*1=\"" + b.mid(1) + "\"";
        case 3: return head + "; boundary*=us-ascii''" + QByteArray(b).replace(' ', "%20");
        case 4:
            spelled = b + ' ';
            return head + "; boundary=\"" + b + " \"";
        case 5: return head + "; boundary=\"=?us-ascii?Q?" + QByteArray(b).replace(' ', "_") + "?=\"";
        case 6:
            spelled = "x y" + b;
            return head + "; boundary=\"x" + eol() + " y" + b + "\"";
        case 7: return head + ";" + eol() + "\tboundary=\"" + b + "\"";
        case 8: return head + "; boundary=" + b + "; boundary=Z";
        case 9: return head + "; charset=\"a;boundary=Z\"; boundary=\"" + b + "\"";
        case 10: return head + "; x=\"" + QByteArray(pick(6000), 'y') + "\"; boundary=\"" + b + "\"";  // past GMime's buffer
        default: return head + "; boundary=\"" + b + "\"";
        }
    }

    QByteArray delimiter(const QByteArray &b, bool closing) {
        static const char *const tails[] = {"", "", "", " ", "\t", "  \t", "\r", "x", "-"};
        QByteArray text = "--" + (chance(90) ? b : boundary()) + (closing ? "--" : "") + one_of(tails);
        if (chance(3)) text += QByteArray(pick(6000), ' ');
        return text + eol();
    }

    QByteArray filler() {
        static const char *const lines[] = {"text", "--P", "--Q--", "--Z", "-- P", "Content-Type: multipart/mixed; boundary=P",
                                            "Content-Type: message/rfc822", "Subject: =?utf-8?q?x?=", "", "From x",
                                            "boundary=P", "--P\x0b", "--P\x0c"};
        QByteArray text;
        for (int i = pick(3); i > 0; --i) text += QByteArray(one_of(lines)) + eol();
        if (chance(3)) text += QByteArray(pick(9000), 'x') + (chance(50) ? "--P" : "") + eol();  // past GMime's buffer
        // Within a buffer, but cut by its edge where one falls: GMime reads the piece after it
        // as a line of its own.
        if (chance(5)) text += QByteArray(pick(600), 'y') + (chance(50) ? "--P" : "--P--") + eol();
        return text;
    }

    // A header block: the fields, then how it ends. Extra fields, lines that are no fields,
    // and decoy Content-Type fields before or after the one that counts.
    QByteArray header_block(const QByteArray &content_type, const QByteArray &encoding) {
        static const char *const names[] = {"Content-Type: ", "Content-type:", "content-TYPE : ", "Content-Type\t: "};
        static const char *const others[] = {"X-Note: n", "not a header", "Content-Description: boundary=Z",
                                             "Content-Type x: multipart/mixed; boundary=Z", " folded stray",
                                             "Content-Disposition: attachment; filename=\"message/rfc822\""};
        QByteArray block;
        if (chance(20)) block += QByteArray(one_of(others)) + eol();
        if (chance(10)) block += "X-Long: " + QByteArray(pick(600), 'z') + eol();
        const bool decoy = chance(15);
        if (decoy && chance(50)) block += "Content-Type: multipart/mixed; boundary=Z" + eol();
        if (!content_type.isNull()) block += QByteArray(one_of(names)) + content_type + eol();
        if (decoy && chance(30)) block += "Content-Type: text/plain" + eol();
        if (!encoding.isNull()) block += "Content-Transfer-Encoding: " + encoding + eol();
        if (chance(20)) block += QByteArray(one_of(others)) + eol();
        // Mostly a blank line; else straight into what follows.
        if (chance(85)) block += eol();
        return block;
    }

    QByteArray entity(int depth, bool in_digest) {
        --_budget;
        const int kind = depth > 6 || _budget <= 0 ? 0 : pick(10);
        if (kind <= 3) {  // a body
            QByteArray type = in_digest && chance(50) ? QByteArray() : QByteArray("text/plain");
            if (chance(10)) type = "text/csv; name=\"message/rfc822\"";
            return header_block(type, QByteArray()) + filler() + "body" + eol();
        }
        if (kind <= 6) {  // a multipart
            static const char *const subtypes[] = {"mixed", "digest", "alternative", "Digest"};
            const QByteArray subtype = one_of(subtypes);
            QByteArray b;
            const QByteArray type = multipart_type(subtype, b);
            QByteArray text = header_block(type, QByteArray()) + filler();
            const bool digest = subtype.toLower() == "digest";
            for (int i = pick(4); i >= 0; --i) text += delimiter(b, false) + entity(depth + 1, digest);
            if (chance(80)) text += delimiter(b, true);
            return text + filler();
        }
        // An attached message, in one of GMime's message types and maybe an encoding.
        static const char *const types[] = {"message/rfc822", "message/news",   "message/rfc2822", "message/global",
                                            "Message/RFC822", "message/partial", "message/rfc822; name=x"};
        static const char *const encodings[] = {"7bit", "8bit", "base64", "quoted-printable", "BASE64 ", "x-uuencode",
                                                "binary", "base64;"};
        const QByteArray type = in_digest && chance(50) ? QByteArray() : QByteArray(one_of(types));
        const QByteArray encoding = chance(50) ? QByteArray() : QByteArray(one_of(encodings));
        const QByteArray inner = "Subject: inner" + eol() + entity(depth + 1, false);
        const QByteArray lower = encoding.trimmed().toLower();
        if (lower == "base64") return header_block(type, encoding) + inner.toBase64() + eol();
        return header_block(type, encoding) + inner;
    }
};

// The message as a failure shows it: every line end spelled out.
QString shown(const QByteArray &message) {
    return QString::fromLatin1(QByteArray(message).replace("\r", "\\r").replace("\n", "\\n\n"));
}

QString counts_text(int parts, int nesting, int attached) {
    return QStringLiteral("%1 parts, nesting %2, %3 attached messages").arg(parts).arg(nesting).arg(attached);
}

// The message as GMime builds it when the reader hands it over: through the program's own
// stream, read as a part from the top.
GObjectPtr<GMimeObject> parsed_as_read(const QByteArray &message) {
    GObjectPtr<GMimeStream> stream = byte_source_stream(std::make_shared<ByteSource>(ByteSource{message, {}, false}));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GObjectPtr<GMimeObject>(g_mime_parser_construct_part(parser.get(), nullptr));
}

GMimeBuilt built_as_read(const QByteArray &message) {
    const GObjectPtr<GMimeObject> top = parsed_as_read(message);
    GMimeBuilt built;
    const std::function<void(GMimeObject *, int)> count = [&](GMimeObject *object, int multiparts) {
        if (GMIME_IS_MULTIPART(object)) {
            built.nesting = std::max(built.nesting, multiparts + 1);
            const int parts = g_mime_multipart_get_count(GMIME_MULTIPART(object));
            built.parts += parts;
            for (int i = 0; i < parts; ++i) count(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), multiparts + 1);
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
                ++built.attached_messages;
                count(g_mime_message_get_mime_part(inner), multiparts);
            }
        }
    };
    if (top) count(top.get(), 0);
    return built;
}

// n bytes of preamble: short lines, then single line ends, so that what follows moves by one
// byte for each n.
QByteArray padding(int n) {
    return QByteArray(QByteArray(58, 'x') + "\r\n").repeated(n / 60) + QByteArray(n % 60, '\n');
}

// The parameters GMime keeps of the Content-Type and Content-Disposition fields of every part
// and attached message.
int gmime_parameters(const QByteArray &message) {
    const GObjectPtr<GMimeObject> top = parsed_as_read(message);
    int parameters = 0;
    const std::function<void(GMimeObject *)> count = [&](GMimeObject *object) {
        parameters += g_mime_param_list_length(g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)));
        if (GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object))
            parameters += g_mime_param_list_length(g_mime_content_disposition_get_parameters(disposition));
        if (GMIME_IS_MULTIPART(object)) {
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
                count(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
                count(g_mime_message_get_mime_part(inner));
        }
    };
    if (top) count(top.get());
    return parameters;
}

// The piece `times` times over, each "#" in it replaced by the piece's number.
QByteArray numbered(const QByteArray &piece, int times) {
    QByteArray text;
    text.reserve(qsizetype(times) * (piece.size() + 6));
    for (int i = 0; i < times; ++i) text += QByteArray(piece).replace('#', QByteArray::number(i));
    return text;
}

}  // namespace

class TestMimeLimits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gate_counts_what_gmime_builds_data();
    void gate_counts_what_gmime_builds();
    void generated_messages_never_build_more_than_counted();
    void read_buffer_edges_hide_nothing_data();
    void read_buffer_edges_hide_nothing();
    void limits_hold_whatever_the_spelling_data();
    void limits_hold_whatever_the_spelling();
    void parameters_are_bounded_data();
    void parameters_are_bounded();
    void attached_message_passes_the_limits_as_parsed();
    void ordinary_mail_is_far_inside_data();
    void ordinary_mail_is_far_inside();
};

void TestMimeLimits::gate_counts_what_gmime_builds_data() {
    QTest::addColumn<QByteArray>("message");
    const QByteArray top = "Subject: s\r\n";
    const QByteArray parts = "\r\n--P\r\n\r\na\r\n--P\r\n\r\nb\r\n--P--\r\n";
    QTest::newRow("xboundary before boundary") << top + "Content-Type: multipart/mixed; xboundary=Z; boundary=P\r\n" + parts;
    QTest::newRow("boundary inside a quoted parameter")
        << top + "Content-Type: multipart/mixed; name=\"boundary=Z\"; boundary=P\r\n" + parts;
    QTest::newRow("RFC 2231 sections")
        << top + "Content-Type: multipart/mixed; boundary*0=P; boundary*1=Q\r\n" + QByteArray(parts).replace("--P", "--PQ");
    QTest::newRow("RFC 2231 charset") << top + "Content-Type: multipart/mixed; boundary*=us-ascii''P\r\n" + parts;
    QTest::newRow("quoted value ending in a blank")
        << top + "Content-Type: multipart/mixed; boundary=\"P \"\r\n" + QByteArray(parts).replace("--P", "--P ");
    QTest::newRow("delimiter ending in CR CR LF")
        << top + "Content-Type: multipart/mixed; boundary=P\r\n" + QByteArray(parts).replace("--P\r\n", "--P\r\r\n");
    QTest::newRow("encoded word") << top + "Content-Type: multipart/mixed; boundary=\"=?us-ascii?Q?P?=\"\r\n" + parts;
    QTest::newRow("quoted value folded")
        << top + "Content-Type: multipart/mixed; boundary=\"P\r\n Q\"\r\n" + QByteArray(parts).replace("--P", "--P Q");
    QTest::newRow("last Content-Type counts")
        << top + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=P\r\n" + parts;
    QTest::newRow("parts inside message/news")
        << top + "Content-Type: message/news\r\n\r\nSubject: in\r\nContent-Type: multipart/mixed; boundary=P\r\n" + parts;
    QTest::newRow("parts inside message/rfc2822")
        << top + "Content-Type: message/rfc2822\r\n\r\nSubject: in\r\nContent-Type: multipart/mixed; boundary=P\r\n" + parts;
    QTest::newRow("digest parts are messages")
        << top + "Content-Type: multipart/digest; boundary=D\r\n\r\n--D\r\n\r\nSubject: in\r\n"
                 "Content-Type: multipart/mixed; boundary=P\r\n" + parts + "--D--\r\n";
    QTest::newRow("header block ended by a delimiter")
        << top + "Content-Type: multipart/mixed; boundary=P\r\n\r\n" + QByteArray("--P\r\nX: y\r\n").repeated(5) + "--P--\r\n";
    QTest::newRow("line that is no field inside a header block")
        << top + "not a field\r\nContent-Type: multipart/mixed; boundary=P\r\n" + parts;
}

// Each form GMime reads otherwise than a plain search for "boundary=" would: the count is
// what GMime builds, part for part.
void TestMimeLimits::gate_counts_what_gmime_builds() {
    QFETCH(QByteArray, message);
    const GMimeBuilt built = gmime_built(message);
    const MimeCounts counted = count_mime_structure(message);
    QVERIFY2(built.parts >= 2, qPrintable(QString::number(built.parts)));
    QVERIFY2(counted.parts >= built.parts && counted.nesting >= built.nesting &&
                 counted.attached_messages >= built.attached_messages,
             qPrintable(QStringLiteral("GMime built %1; counted %2")
                            .arg(counts_text(built.parts, built.nesting, built.attached_messages),
                                 counts_text(counted.parts, counted.nesting, counted.attached_messages))));
}

// Generated messages in every spelling at once, each read by GMime and counted: GMime never
// builds more parts, deeper nesting or more attached messages than the count says, so with
// any limits the count refuses what GMime would build past them.
void TestMimeLimits::generated_messages_never_build_more_than_counted() {
    // Another seed from the environment explores further; a failure names the one it used.
    const QByteArray other = qgetenv("ENVELORIX_TEST_SEED");
    const quint32 seed = other.isEmpty() ? 20'261'217 : other.toUInt();
    MessageMaker maker(seed);
    MimeLimits small;
    small.parts = 4;
    small.nesting = 2;
    small.attached_messages = 1;
    int refused = 0;
    for (int round = 0; round < 4000; ++round) {
        const QByteArray message = maker.message();
        const GMimeBuilt built = built_as_read(message);
        const MimeCounts counted = count_mime_structure(message);
        // A message refused outright never reaches GMime.
        const bool below = mime_limits_exceeded(message) ||
                           (counted.parts >= built.parts && counted.nesting >= built.nesting &&
                            counted.attached_messages >= built.attached_messages);
        const bool over = built.parts > small.parts || built.nesting > small.nesting ||
                          built.attached_messages > small.attached_messages;
        const bool gate_refuses = mime_limits_exceeded(message, small).has_value();
        refused += gate_refuses;
        if (below && (!over || gate_refuses)) continue;
        QFAIL(qPrintable(QStringLiteral("seed %1, message %2: GMime built %3; counted %4%5\n%6")
                             .arg(seed)
                             .arg(round)
                             .arg(counts_text(built.parts, built.nesting, built.attached_messages),
                                  counts_text(counted.parts, counted.nesting, counted.attached_messages),
                                  over && !gate_refuses ? QStringLiteral("; not refused with small limits") : QString(),
                                  shown(message))));
    }
    // The generator reaches past the small limits often, and stays inside them often.
    QVERIFY2(refused > 400 && refused < 3600, qPrintable(QString::number(refused)));
}

void TestMimeLimits::read_buffer_edges_hide_nothing_data() {
    QTest::addColumn<QByteArray>("line");  // moved over every offset around GMime's buffer edges
    QTest::addColumn<QByteArray>("rest");
    const QByteArray three = QByteArray("--P\r\n\r\na\r\n").repeated(3);
    const QByteArray inner = "Content-Type: multipart/mixed; boundary=Q\r\n";
    const QByteArray q_parts = "--Q\r\n\r\n--Q\r\n\r\n--Q--\r\n";
    // GMime tops its buffer up before a header block: one is cut by an edge only past its
    // first 128 bytes.
    const QByteArray field = "X: " + QByteArray(200, 'y') + "\r\n";
    QTest::newRow("closing delimiter among header fields") << "--P\r\n" + field + "--P--\r\n" << "\r\n" + three;
    QTest::newRow("closing delimiter in CR CR LF among header fields")
        << "--P\r\n" + field + "--P--\r\r\n" << "\r\n" + three;
    QTest::newRow("closing delimiter after a line that is no field")
        << "--P\r\nno field " + QByteArray(200, 'y') + "\r\n--P--\r\n" << "\r\n" + three;
    QTest::newRow("delimiter among header fields hides a multipart")
        << "--P\r\n" + inner + field + "--P\r\n" << "\r\n" + q_parts + "--P--\r\n";
    QTest::newRow("delimiter at the end of a header line")
        << QByteArray("--P\r\nX: y") << QByteArray("--P\r\n") + inner + "\r\n" + q_parts + "--P--\r\n";
    QTest::newRow("delimiter at the end of a folded line")
        << "--P\r\n" + field + " z" << QByteArray("--P\r\n") + inner + "\r\n" + q_parts + "--P--\r\n";
    QTest::newRow("delimiter at the end of a body line")
        << "--P\r\n\r\n" + QByteArray(300, 'y') << "--P\r\n" + inner + "\r\n" + q_parts + "--P--\r\n";
    QTest::newRow("delimiter and blanks at the start of a body line")
        << "--P\r\n\r\n--P" + QByteArray(300, ' ') << "y\r\n" + inner + "\r\n" + q_parts + "--P--\r\n";
    QTest::newRow("long header line before a delimiter")
        << "--P\r\nX: " + QByteArray(2990, 'y') + "\r\n--P--\r\n" << "\r\n" + three;
    // GMime keeps as much of a line as its longest open boundary before it reads on.
    const QByteArray long_boundary = "Content-Type: multipart/mixed; boundary=" + QByteArray(3000, 'B') + "\r\n\r\n";
    QTest::newRow("long boundary open")
        << "--P\r\n" + long_boundary + QByteArray(900, 'y') << "--P\r\n" + inner + "\r\n" + q_parts + "--P--\r\n";
    QTest::newRow("long boundary and a long header line")
        << "--P\r\n" + long_boundary + "z\r\n--P\r\nX: " + QByteArray(2990, 'y') + "\r\n--P--\r\n" << "\r\n" + three;
}

// GMime reads in buffers of 4 kB and reads a line that an edge cuts otherwise than a whole
// one. Each case is moved byte by byte over three buffers' length, so that every line of it
// meets an edge at every position; the count is never below what GMime builds, wherever the
// edges fall.
void TestMimeLimits::read_buffer_edges_hide_nothing() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, rest);
    const QByteArray head = "From: a@example.test\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=P\r\n\r\n";
    for (int offset = 0; offset < 3 * 4096 + 200; ++offset) {
        const QByteArray message = head + padding(offset) + line + rest;
        if (mime_limits_exceeded(message)) continue;
        const GMimeBuilt built = built_as_read(message);
        const MimeCounts counted = count_mime_structure(message);
        if (counted.parts >= built.parts && counted.nesting >= built.nesting &&
            counted.attached_messages >= built.attached_messages)
            continue;
        QFAIL(qPrintable(QStringLiteral("at offset %1 (the line at byte %2): GMime built %3; counted %4")
                             .arg(offset)
                             .arg(head.size() + offset)
                             .arg(counts_text(built.parts, built.nesting, built.attached_messages),
                                  counts_text(counted.parts, counted.nesting, counted.attached_messages))));
    }
}

void TestMimeLimits::limits_hold_whatever_the_spelling_data() {
    QTest::addColumn<QByteArray>("head");       // the top-level Content-Type field and what follows
    QTest::addColumn<QByteArray>("delimiter");  // one part
    const QByteArray multipart = "Content-Type: multipart/mixed; ";
    QTest::newRow("plain") << multipart + "boundary=P\r\n\r\n" << QByteArray("--P\r\n\r\n");
    QTest::newRow("xboundary") << multipart + "xboundary=Z; boundary=P\r\n\r\n" << QByteArray("--P\r\n\r\n");
    QTest::newRow("decoy in a name") << multipart + "name=\"boundary=Z\"; boundary=P\r\n\r\n" << QByteArray("--P\r\n\r\n");
    QTest::newRow("RFC 2231 sections") << multipart + "boundary*0=P; boundary*1=Q\r\n\r\n" << QByteArray("--PQ\r\n\r\n");
    QTest::newRow("RFC 2231 charset") << multipart + "boundary*=us-ascii''P\r\n\r\n" << QByteArray("--P\r\n\r\n");
    QTest::newRow("blank at the end") << multipart + "boundary=\"P \"\r\n\r\n" << QByteArray("--P \r\n\r\n");
    QTest::newRow("CR CR LF") << multipart + "boundary=P\r\n\r\n" << QByteArray("--P\r\r\n\r\n");
    QTest::newRow("encoded word") << multipart + "boundary=\"=?us-ascii?Q?P?=\"\r\n\r\n" << QByteArray("--P\r\n\r\n");
    QTest::newRow("folded quoted value") << multipart + "boundary=\"P\r\n Q\"\r\n\r\n" << QByteArray("--P Q\r\n\r\n");
    QTest::newRow("no blank line after a part's header")
        << multipart + "boundary=P\r\n\r\n" << QByteArray("--P\r\nX: y\r\n");
    QTest::newRow("inside message/news")
        << "Content-Type: message/news\r\n\r\nSubject: x\r\n" + multipart + "boundary=P\r\n\r\n" << QByteArray("--P\r\n\r\n");
    QTest::newRow("inside message/rfc2822")
        << "Content-Type: message/rfc2822\r\n\r\nSubject: x\r\n" + multipart + "boundary=P\r\n\r\n"
        << QByteArray("--P\r\n\r\n");
    QTest::newRow("digest parts")
        << QByteArray("Content-Type: multipart/digest; boundary=P\r\n\r\n") << QByteArray("--P\r\n\r\nSubject: x\r\n\r\n");
}

// A million parts in each form: refused, with the parts named, before GMime builds anything.
void TestMimeLimits::limits_hold_whatever_the_spelling() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, delimiter);
    // A few, as GMime reads them: as many parts as delimiters.
    const QByteArray few = "Subject: s\r\n" + head + delimiter.repeated(3);
    QVERIFY2(gmime_built(few).parts >= 3, qPrintable(QString::number(gmime_built(few).parts)));
    const QByteArray message = "Subject: s\r\n" + head + delimiter.repeated(1'000'000);
    const std::optional<QString> over = mime_limits_exceeded(message);
    QVERIFY(over);
    QVERIFY2(over->contains(QStringLiteral("parts")) || over->contains(QStringLiteral("attached messages")),
             qPrintable(*over));
}

void TestMimeLimits::parameters_are_bounded_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("piece");  // one parameter or more, "#" its number
    QTest::addColumn<int>("per_piece");
    QTest::addColumn<QByteArray>("tail");
    const QByteArray multipart = "Content-Type: multipart/mixed; boundary=P\r\n\r\n--P\r\n";
    QTest::newRow("Content-Type") << QByteArray("Content-Type: text/plain") << QByteArray(";\r\n p#=v") << 1
                                  << QByteArray("\r\n\r\nbody\r\n");
    QTest::newRow("Content-Disposition on lines of many")
        << QByteArray("Content-Disposition: attachment") << QByteArray(";\r\n a#=v; b#=v; c#=v; d#=v") << 4
        << QByteArray("\r\n\r\nbody\r\n");
    QTest::newRow("RFC 2231 sections of one parameter")
        << QByteArray("Content-Type: text/plain") << QByteArray(";\r\n name*#=v") << 1 << QByteArray("\r\n\r\nbody\r\n");
    QTest::newRow("Content-Type fields each replacing the one before")
        << QByteArray() << QByteArray("Content-Type: text/plain; a=#; b=#; c=#; d=#; e=#; f=#; g=#; h=#; i=#; j=#\r\n") << 10
        << QByteArray("\r\nbody\r\n");
    QTest::newRow("in a part") << multipart + "Content-Disposition: attachment" << QByteArray(";\r\n p#=v") << 1
                               << QByteArray("\r\n\r\nbody\r\n--P--\r\n");
    QTest::newRow("in an attached message")
        << multipart + "Content-Type: message/rfc822\r\n\r\nSubject: in\r\nContent-Type: text/plain" << QByteArray(";\r\n p#=v")
        << 1 << QByteArray("\r\n\r\nbody\r\n--P--\r\n");
}

// GMime builds a few hundred bytes for each parameter: a field of a million of them takes it
// seconds and gigabytes. A few are counted as GMime reads them (never fewer), and a message
// of a million is set aside, the parameters named, before GMime or the count parses a field.
void TestMimeLimits::parameters_are_bounded() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, piece);
    QFETCH(int, per_piece);
    QFETCH(QByteArray, tail);
    const QByteArray top = "From: a@example.test\r\nSubject: s\r\n";
    const QByteArray few = top + head + numbered(piece, 30) + tail;
    QVERIFY(!mime_limits_exceeded(few));
    const int counted = count_mime_structure(few).parameters;
    QVERIFY2(counted >= gmime_parameters(few) && counted >= 30 * per_piece, qPrintable(QString::number(counted)));
    MimeLimits small;
    small.parameters = 30 * per_piece - 1;
    QVERIFY(mime_limits_exceeded(few, small));

    const QByteArray many = top + head + numbered(piece, 1'000'000 / per_piece) + tail;
    const std::optional<QString> over = mime_limits_exceeded(many);
    QVERIFY(over);
    QVERIFY2(over->contains(QStringLiteral("more than 50000 parameters in its Content-Type and Content-Disposition fields")),
             qPrintable(*over));
}

// Building a mail, an attached message goes in as it stands only when what a reader found it
// holds, with its own part, passes the limits. A message at the limit of attached messages is
// one past it in its part, so it goes encoded, a body; an ordinary one beside it still goes as
// it stands.
void TestMimeLimits::attached_message_passes_the_limits_as_parsed() {
    const QByteArray at_limit =
        "From: a@example.test\r\nSubject: many\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
        QByteArray("--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nx\r\n").repeated(MimeLimits::MAX_ATTACHED_MESSAGES) +
        "--b--\r\n";
    QVERIFY(!mime_limits_exceeded(at_limit));
    const QByteArray ordinary = "From: b@example.test\r\nSubject: note\r\n\r\nHello\r\n";
    MimeHeaders headers;
    headers.from_address = QStringLiteral("me@example.test");
    headers.to = {{QString(), QStringLiteral("ann@example.test")}};
    headers.subject = QStringLiteral("Forwarded");
    // What a reader found each holds; the builder never parses them itself.
    MimeNode many = MimeNode::attachment(at_limit, QStringLiteral("many.eml"), QStringLiteral("message/rfc822"));
    many.message_counts = count_mime_structure(at_limit);
    MimeNode note = MimeNode::attachment(ordinary, QStringLiteral("note.eml"), QStringLiteral("message/rfc822"));
    note.message_counts = count_mime_structure(ordinary);
    const MimeNode body = MimeNode::multipart(
        QStringLiteral("mixed"), {MimeNode::text_part(QStringLiteral("plain"), QStringLiteral("See attached.")), many, note});
    QByteArray sent;
    render_mime_message(headers, body).write_dot_stuffed([&sent](const QByteArray &piece) { sent += piece; });
    QVERIFY(!mime_limits_exceeded(sent));
    const auto leaves = mime_leaves(sent);
    QCOMPARE(leaves.size(), std::size_t(3));
    QCOMPARE(leaves[1].content_type, QStringLiteral("message/global"));
    QCOMPARE(leaves[1].decoded, at_limit);
    QCOMPARE(leaves[2].content_type, QStringLiteral("message/rfc822"));
    QCOMPARE(gmime_built(sent).attached_messages, 1);
}

void TestMimeLimits::ordinary_mail_is_far_inside_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("parts");
    // A forwarded message in base64 holding a 3 MB PDF: a body, as GMime reads it.
    QByteArray pdf(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < pdf.size(); ++i) pdf[i] = char((i * 7919) % 251);
    QByteArray pdf_lines;
    const QByteArray encoded_pdf = pdf.toBase64();
    for (qsizetype at = 0; at < encoded_pdf.size(); at += 76) pdf_lines += encoded_pdf.mid(at, 76) + "\r\n";
    const QByteArray inner = "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.test>\r\nSubject: Rechnung\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\n"
                             "Anbei\r\n--in\r\nContent-Type: application/pdf; name=r.pdf\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n" + pdf_lines + "--in--\r\n";
    QByteArray inner_lines;
    const QByteArray encoded_inner = inner.toBase64();
    for (qsizetype at = 0; at < encoded_inner.size(); at += 76) inner_lines += encoded_inner.mid(at, 76) + "\r\n";
    const QByteArray head = "From: b@example.test\r\nSubject: Fwd\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\nContent-Type: text/plain\r\n\r\nsee\r\n";
    for (const char *type : {"message/global", "message/rfc822"}) {
        QTest::newRow(qPrintable(QStringLiteral("5.6 MB forward, %1 in base64").arg(QLatin1String(type))))
            << head + "--out\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + inner_lines +
                   "--out--\r\n"
            << 2;
    }
    QTest::newRow("attached message in quoted-printable")
        << head + "--out\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
               QByteArray("X-Line: =3D\r\n").repeated(60'000) + "\r\nbody\r\n--out--\r\n"
        << 2;
    QTest::newRow("CSV whose name is a message type")
        << head + "--out\r\nContent-Type: text/csv; name=\"message/rfc822\"\r\n\r\n" +
               QByteArray("a: b,c\r\n").repeated(60'000) + "--out--\r\n"
        << 2;
}

// Mail as mail programs write it stays far inside the limits: an attached message in base64
// or quoted-printable is a body, and a parameter is not a type.
void TestMimeLimits::ordinary_mail_is_far_inside() {
    QFETCH(QByteArray, message);
    QFETCH(int, parts);
    const std::optional<QString> over = mime_limits_exceeded(message);
    QVERIFY2(!over, qPrintable(over.value_or(QString())));
    const MimeCounts counted = count_mime_structure(message);
    QCOMPARE(counted.parts, parts);
    QCOMPARE(counted.attached_messages, 0);
    QVERIFY2(counted.header_fields < 20, qPrintable(QString::number(counted.header_fields)));
    QCOMPARE(gmime_built(message).parts, parts);
}

QTEST_GUILESS_MAIN(TestMimeLimits)
#include "tst_mime_limits.moc"
