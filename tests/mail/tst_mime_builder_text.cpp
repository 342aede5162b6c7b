// The texts of an outgoing message are encoded only while it is sent, piece by piece. What goes
// out is checked against GMime itself: the same message built the way GMime builds it whole
// (its UTF-8 content in a part, the best 7-bit encoding GMime picks for it, the whole message
// written) must come out byte for byte, for chosen texts and for generated ones.

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mime_builder.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

using namespace envelorix;

namespace {

// The message as GMime writes it whole: every text part's UTF-8 held by GMime.
GMimeObject *reference_node(const MimeNode &node) {
    if (node.kind == MimeNode::Kind::Multipart) {
        GMimeMultipart *multipart = g_mime_multipart_new_with_subtype(node.subtype.toUtf8().constData());
        for (const MimeNode &child : node.children) {
            GMimeObject *built = reference_node(child);
            g_mime_multipart_add(multipart, built);
            g_object_unref(built);
        }
        return GMIME_OBJECT(multipart);
    }
    GMimePart *part = g_mime_part_new_with_type("text", node.subtype.toUtf8().constData());
    const QByteArray utf8 = node.text.toUtf8();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(utf8.constData(), utf8.size()));
    GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    g_mime_part_set_content_encoding(part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

QByteArray reference_message(const MimeHeaders &headers, const MimeNode &body) {
    ensure_gmime_initialized();
    GObjectPtr<GMimeMessage> message(g_mime_message_new(FALSE));
    const auto add = [&](GMimeAddressType type, const MimeMailbox &mailbox) {
        InternetAddress *address = internet_address_mailbox_new(
            mailbox.name.isEmpty() ? nullptr : mailbox.name.toUtf8().constData(), mailbox.address.toUtf8().constData());
        internet_address_set_charset(address, "UTF-8");
        internet_address_list_add(g_mime_message_get_addresses(message.get(), type), address);
        g_object_unref(address);
    };
    add(GMIME_ADDRESS_TYPE_FROM, {headers.from_name, headers.from_address});
    for (const MimeMailbox &mailbox : headers.to) add(GMIME_ADDRESS_TYPE_TO, mailbox);
    g_mime_object_append_header(GMIME_OBJECT(message.get()), "Subject", headers.subject.toUtf8().constData(), "UTF-8");
    GDateTime *now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    g_mime_message_set_message_id(message.get(), "reference@example.test");
    GObjectPtr<GMimeObject> root(reference_node(body));
    g_mime_message_set_mime_part(message.get(), root.get());
    GMimeFormatOptions *options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, stream.get());
    g_mime_format_options_free(options);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
}

// What a message says whatever the moment and the random boundaries: its Date and Message-ID
// lines left out, each boundary named by its place.
QByteArray normalized(QByteArray message) {
    static const QRegularExpression varying(QStringLiteral("^(Date|Message-Id|Message-ID):[^\\r\\n]*\\r\\n"),
                                            QRegularExpression::MultilineOption);
    QString text = QString::fromLatin1(message);
    text.remove(varying);
    static const QRegularExpression boundary(QStringLiteral("boundary=\"([^\"]+)\""));
    QStringList found;
    for (auto it = boundary.globalMatch(text); it.hasNext();) found << it.next().captured(1);
    for (int i = 0; i < found.size(); ++i) text.replace(found[i], QStringLiteral("BOUNDARY%1").arg(i));
    return text.toLatin1();
}

// The message as it goes onto the wire, and its size as it claims it before dot-stuffing.
QByteArray sent(const OutgoingMessage &message) {
    QByteArray out;
    message.write_dot_stuffed([&out](const QByteArray &piece) { out += piece; });
    return out;
}

MimeHeaders headers() {
    MimeHeaders result;
    result.from_name = QStringLiteral("Shop");
    result.from_address = QStringLiteral("shop@example.test");
    result.to.push_back({QStringLiteral("Ann"), QStringLiteral("ann@example.test")});
    result.subject = QStringLiteral("Fwd: invoice");
    return result;
}

// Text built of the pieces that decide an encoding and its lines: blanks before a line end,
// lone CR and LF, dots and "From " at a line's start, "=", non-ASCII, emoji, NUL, long runs.
QString generated_text(QRandomGenerator &random) {
    static const QStringList pieces = {
        QStringLiteral("a"),  QStringLiteral(" "),     QStringLiteral("\t"), QStringLiteral("\n"),
        QStringLiteral("\r\n"), QStringLiteral("\r"),  QStringLiteral("."),  QStringLiteral("From "),
        QStringLiteral("="),  QStringLiteral("ü"),     QStringLiteral("\U0001F600"), QStringLiteral("日本"),
        QStringLiteral("word "), QString(QChar(0)),    QString(90, QLatin1Char('x')), QString(1200, QLatin1Char('y'))};
    QString text;
    const int count = int(random.bounded(1, 200));
    for (int i = 0; i < count; ++i) {
        // Mostly plain words, so all three encodings come up.
        text += pieces[random.bounded(4) ? int(random.bounded(pieces.size())) : 12];
    }
    return text;
}

void check_against_gmime(const MimeNode &body, const QByteArray &what) {
    const OutgoingMessage message = render_mime_message(headers(), body);
    const QByteArray wire = sent(message);
    const QByteArray expected = dot_stuffed(reference_message(headers(), body));
    QCOMPARE(normalized(wire), normalized(expected));
    // The size it claims is what it writes before dot-stuffing.
    QByteArray unstuffed = wire;
    unstuffed.replace("\r\n..", "\r\n.");
    if (unstuffed.startsWith("..")) unstuffed.remove(0, 1);
    if (message.size() != unstuffed.size())
        QFAIL(qPrintable(QStringLiteral("%1: size %2, written %3").arg(QString::fromLatin1(what)).arg(message.size()).arg(unstuffed.size())));
}

}  // namespace

class MimeBuilderTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void written_as_gmime_writes_it_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("short ASCII lines") << QStringLiteral("Hello\nthe amount is due\n");
        QTest::newRow("no final line end") << QStringLiteral("abc");
        QTest::newRow("blanks before line ends") << QStringLiteral("a  \nb\t\nc ");
        QTest::newRow("line of 3000 characters") << QString(3000, QLatin1Char('x'));
        QTest::newRow("dots and From") << QStringLiteral(".start\n.\n..\nFrom me\n.");
        QTest::newRow("CR and LF mixed") << QStringLiteral("a\r\nb\rc\nd\r\r\n\n");
        QTest::newRow("Latin text") << QStringLiteral("Grüße aus Köln\n= Summe\n");
        QTest::newRow("CJK text") << QStringLiteral("日本語のテキストです。\n").repeated(40);
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b\n");
        // Past the pieces it is converted in, a surrogate pair split between two of them.
        QString large = QStringLiteral("the amount due is stated below ").repeated(34000);
        large.truncate(1024 * 1024 - 1);
        large += QStringLiteral("\U0001F600 Grüße\n") + QStringLiteral("line\n").repeated(300000);
        QTest::newRow("over a piece, pair across its end") << large;
        QTest::newRow("over a piece, one line") << QString(3 * 1024 * 1024 + 7, QLatin1Char('z'));
    }

    // As the one text of a message, and as both texts of an alternative next to a short one.
    void written_as_gmime_writes_it() {
        QFETCH(QString, text);
        check_against_gmime(MimeNode::text_part(QStringLiteral("plain"), text), "alone");
        std::vector<MimeNode> both;
        both.push_back(MimeNode::text_part(QStringLiteral("plain"), text));
        both.push_back(MimeNode::text_part(QStringLiteral("html"), QStringLiteral("<p>") + text + QStringLiteral("</p>")));
        check_against_gmime(MimeNode::multipart(QStringLiteral("alternative"), std::move(both)), "alternative");
    }

    void generated_texts_written_as_gmime_writes_them() {
        const quint32 seed = 6601;
        QRandomGenerator random(seed);
        for (int round = 0; round < 300; ++round) {
            const QString first = generated_text(random), second = generated_text(random);
            std::vector<MimeNode> parts;
            parts.push_back(MimeNode::text_part(QStringLiteral("plain"), first));
            parts.push_back(MimeNode::text_part(QStringLiteral("html"), second));
            const MimeNode body = MimeNode::multipart(QStringLiteral("alternative"), std::move(parts));
            const OutgoingMessage message = render_mime_message(headers(), body);
            const QByteArray expected = normalized(dot_stuffed(reference_message(headers(), body)));
            if (normalized(sent(message)) != expected)
                QFAIL(qPrintable(QStringLiteral("seed %1, round %2: the texts %3 and %4 are written otherwise than GMime "
                                                "writes them")
                                     .arg(seed)
                                     .arg(round)
                                     .arg(QString::fromLatin1(first.toUtf8().toPercentEncoding().left(300)),
                                          QString::fromLatin1(second.toUtf8().toPercentEncoding().left(300)))));
        }
    }
};

QTEST_GUILESS_MAIN(MimeBuilderTextTest)
#include "tst_mime_builder_text.moc"
