// Extraction of received messages without a server: which part becomes which body,
// how saved parts are named and where they live, header texts, charsets, and malformed
// input that must give a clear result instead of a crash.

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_limits.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "tests/support/mail_service_options.h"

#include <QtTest>

#include <sys/stat.h>

using namespace envelorix;
using envelorix::test::incoming_folder_options;

namespace {

QByteArray part(const QByteArray &headers, const QByteArray &body) { return headers + "\r\n\r\n" + body + "\r\n"; }

QByteArray multipart(const QList<QByteArray> &parts, const QByteArray &subtype = "mixed") {
    QByteArray message = "Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: multipart/" + subtype + "; boundary=\"b\"\r\n\r\n";
    for (const QByteArray &item : parts) message += "--b\r\n" + item;
    return message + "--b--\r\n";
}

QStringList names(const QStringList &paths) {
    QStringList result;
    for (const QString &path : paths) result << QFileInfo(path).fileName();
    return result;
}

}  // namespace

class TestMailServiceExtraction : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();

    void bodies_and_parts_data();
    void bodies_and_parts();
    void saved_names_data();
    void saved_names();
    void content_ids_are_replaced_whole();
    void content_ids_as_replaced_one_after_another();
    void many_images_cost_one_pass_over_the_html();
    void malformed_messages_data();
    void malformed_messages();
    void header_texts_data();
    void header_texts();
    void parameters_data();
    void parameters();
    void html_to_text_data();
    void html_to_text();
    void html_links_read_as_the_expression_reads_them();
    void html_costs_its_length_whatever_it_holds_data();
    void html_costs_its_length_whatever_it_holds();
    void body_fragment_data();
    void body_fragment();
    void parts_folder_is_confined_and_private();
    void stop_ends_the_reading_of_a_message();

private:
    std::unique_ptr<QTemporaryDir> _temp;
    MailService _service{{}, {}, test::reader_options()};
};

void TestMailServiceExtraction::init() { _temp = std::make_unique<QTemporaryDir>(); }

void TestMailServiceExtraction::bodies_and_parts_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("attachments");
    QTest::addColumn<QStringList>("images");
    QTest::newRow("single text part") << QByteArray("Subject: x\r\n\r\nHello\r\n") << "Hello\r\n" << "" << QStringList() << QStringList();
    QTest::newRow("html only gives text")
        << QByteArray("Content-Type: text/html\r\n\r\n<p>Hi<br>there</p>") << "Hi\nthere" << "<p>Hi<br>there</p>"
        << QStringList() << QStringList();
    // An empty text part says nothing: rules read the HTML's text.
    QTest::newRow("empty text part beside html")
        << multipart({part("Content-Type: text/plain", ""), part("Content-Type: text/html", "<p>Pay now</p>")}, "alternative")
        << "Pay now" << "<p>Pay now</p>" << QStringList() << QStringList();
    QTest::newRow("blank text part beside html")
        << multipart({part("Content-Type: text/plain", " \r\n "), part("Content-Type: text/html", "<p>Pay</p>")}, "alternative")
        << "Pay" << "<p>Pay</p>" << QStringList() << QStringList();
    QTest::newRow("same names twice")
        << multipart({part("Content-Type: text/plain; name=\"a.txt\"", "1"), part("Content-Type: text/plain; name=\"a.txt\"", "2")})
        << "" << "" << QStringList{"a.txt", "a_1.txt"} << QStringList();
    QTest::newRow("neither text nor html")
        << multipart({part("Content-Type: application/zip\r\nContent-Disposition: attachment", "zz")}) << "" << ""
        << QStringList{"attachment_2.zip"} << QStringList();
    QTest::newRow("leaf without name or disposition is dropped")
        << multipart({part("Content-Type: application/zip", "zz")}) << "" << "" << QStringList() << QStringList();
    QTest::newRow("first text part wins, later ones dropped")
        << multipart({part("Content-Type: text/plain", "one"), part("Content-Type: text/plain", "two")}) << "one"
        << "" << QStringList() << QStringList();
    QTest::newRow("text with file name is an attachment")
        << multipart({part("Content-Type: text/plain; name=\"notes.txt\"", "n"), part("Content-Type: text/plain", "body")})
        << "body" << "" << QStringList{"notes.txt"} << QStringList();
    QTest::newRow("html attachment is not the body")
        << multipart({part("Content-Type: text/html\r\nContent-Disposition: attachment", "<b>x</b>")}) << "" << ""
        << QStringList{"attachment_2.html"} << QStringList();
    QTest::newRow("image with content id marked attachment")
        << multipart({part("Content-Type: image/png\r\nContent-ID: <a>\r\nContent-Disposition: attachment", "p")}) << ""
        << "" << QStringList{"attachment_2.png"} << QStringList();
    QTest::newRow("inline image without content id is dropped")
        << multipart({part("Content-Type: image/png\r\nContent-Disposition: inline", "p")}) << "" << "" << QStringList()
        << QStringList();
    QTest::newRow("image with content id")
        << multipart({part("Content-Type: text/plain", "t"), part("Content-Type: image/gif\r\nContent-ID: <g>", "g")}) << "t"
        << "" << QStringList() << QStringList{"inline_3.gif"};
    QTest::newRow("UTF-8, bad bytes dropped")
        << QByteArray("Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\ncaf\xc3\xa9 \xff!\xc3") << "café !" << ""
        << QStringList() << QStringList();
    QTest::newRow("unknown charset read as UTF-8, bad bytes dropped")
        << QByteArray("Content-Type: text/plain; charset=x-nobody-knows\r\n\r\ncaf\xc3\xa9 \xff!") << "café !" << ""
        << QStringList() << QStringList();
    QTest::newRow("legacy charset and quoted-printable")
        << QByteArray("Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                      "=80 5 f=FCr =\r\ndich")
        << "€ 5 für dich" << "" << QStringList() << QStringList();
    // An attached message is kept whole, its own parts inside it.
    QTest::newRow("attached message is one .eml")
        << multipart({part("Content-Type: text/plain", "outer"),
                      part("Content-Type: message/rfc822", "Subject: inner\r\nContent-Type: application/pdf\r\n"
                                                           "Content-Disposition: attachment\r\n\r\n%PDF"),
                      part("Content-Type: application/zip\r\nContent-Disposition: attachment", "zz")})
        << "outer" << "" << QStringList{"attachment_3.eml", "attachment_5.zip"} << QStringList();
    QTest::newRow("attached message keeps its name, as .eml")
        << multipart({part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"Minutes\"",
                           "Subject: inner\r\n\r\ntext")})
        << "" << "" << QStringList{"Minutes.eml"} << QStringList();
}

void TestMailServiceExtraction::bodies_and_parts() {
    QFETCH(QByteArray, message);
    QFETCH(QString, body);
    QFETCH(QString, html);
    QFETCH(QStringList, attachments);
    QFETCH(QStringList, images);
    const QString target = _temp->filePath(QStringLiteral("parts"));
    const ExtractedContent content = _service._extract_message_content(message, target);
    QCOMPARE(content.body, body);
    QCOMPARE(content.html_body, html);
    QCOMPARE(names(content.attachment_paths), attachments);
    QCOMPARE(names(content.inline_image_paths), images);
    // The folder is made only when a part is saved.
    QCOMPARE(QFileInfo::exists(target), !(attachments.isEmpty() && images.isEmpty()));
    // Without a folder nothing is written, and the names are those the parts get when saved.
    const ExtractedContent planned = _service._extract_message_content(message, QString());
    QCOMPARE(planned.attachment_names, attachments);
    QVERIFY(planned.attachment_paths.isEmpty() && planned.inline_image_paths.isEmpty());
    QCOMPARE(planned.body, body);
}

void TestMailServiceExtraction::saved_names_data() {
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<QString>("saved");
    QTest::newRow("plain") << QByteArray("attachment; filename=\"report.pdf\"") << "report.pdf";
    QTest::newRow("path characters") << QByteArray("attachment; filename=\"a/b:c.txt\"") << "a_b_c.txt";
    QTest::newRow("runs become one") << QByteArray("attachment; filename=\"x<>|*?y\"") << "x_y";
    QTest::newRow("climbing out") << QByteArray("attachment; filename=\"../../etc/passwd\"") << ".._.._etc_passwd";
    QTest::newRow("backslashes") << QByteArray("attachment; filename=\"..\\\\..\\\\win.ini\"") << ".._.._win.ini";
    QTest::newRow("dot dot") << QByteArray("attachment; filename=\"..\"") << "attachment_2";
    QTest::newRow("dot") << QByteArray("attachment; filename=\" . \"") << "attachment_2";
    QTest::newRow("control characters") << QByteArray("attachment; filename=\"a\tb\x01.txt\"") << "ab.txt";
    QTest::newRow("RFC 2231") << QByteArray("attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf") << "résumé.pdf";
    QTest::newRow("RFC 2231 continuation") << QByteArray("attachment; filename*0*=utf-8''%C3%A9t; filename*1=\"e.txt\"") << "éte.txt";
    QTest::newRow("encoded word")
        << QByteArray("attachment; filename=\"=?UTF-8?B?w5xiZXJzaWNodC5wZGY=?=\"") << "Übersicht.pdf";
    QTest::newRow("encoded words around text")
        << QByteArray("attachment; filename=\"=?iso-8859-1?q?f=FCr?= Anna.txt\"") << "für Anna.txt";
    QTest::newRow("raw UTF-8") << QByteArray("attachment; filename=\"Gr\xc3\xbc\xc3\x9f" "e.txt\"") << "Grüße.txt";
    QTest::newRow("raw Latin-1") << QByteArray("attachment; filename=\"Gr\xfc\xdf" "e.txt\"") << "Grüße.txt";
    QTest::newRow("very long name keeps suffix") << QByteArray("attachment; filename=\"" + QByteArray(400, 'a') + ".pdf\"")
                                                 << QString(196, QLatin1Char('a')) + ".pdf";
}

void TestMailServiceExtraction::saved_names() {
    QFETCH(QByteArray, disposition);
    QFETCH(QString, saved);
    const QByteArray message = multipart({part("Content-Type: application/octet-stream\r\nContent-Disposition: " + disposition, "x")});
    const QString target = _temp->filePath(QStringLiteral("parts"));
    const ExtractedContent content = _service._extract_message_content(message, target);
    QCOMPARE(names(content.attachment_paths), QStringList{saved});
    QCOMPARE(QFileInfo(content.attachment_paths.front()).absolutePath(), target);
}

void TestMailServiceExtraction::content_ids_are_replaced_whole() {
    const QByteArray message = multipart(
        {part("Content-Type: text/html", "<img src=\"cid:logo1\"><img src='cid:logo10'><img src=\"cid:<logo1>\">cid:logo1.x"),
         part("Content-Type: image/png\r\nContent-ID: <logo1>", "1"), part("Content-Type: image/png\r\nContent-ID: logo10", "2"),
         part("Content-Type: image/png\r\nContent-ID: <logo1>", "3")},
        "related");
    const ExtractedContent content = _service._extract_message_content(message, _temp->filePath(QStringLiteral("p")));
    QCOMPARE(content.inline_image_paths.size(), 3);
    // A later part with the same id takes over the reference.
    const QString logo1 = content.inline_image_paths[2];
    const QString logo10 = content.inline_image_paths[1];
    QCOMPARE(content.html_body.trimmed(),
             QStringLiteral("<img src=\"%1\"><img src='%2'><img src=\"%1\">cid:logo1.x").arg(logo1, logo10));
    QCOMPARE(content.body, _service._html_to_text(content.html_body));
}

// Generated HTML naming generated ids, whole, in angle brackets, as the start of a longer one
// or with characters ids rarely hold: each reference goes where replacing the images' ids one
// after another, in the order the parts first name them, sent it.
void TestMailServiceExtraction::content_ids_as_replaced_one_after_another() {
    const QStringList ids = {"logo1", "logo10", "a.b", "x@y", "logo1.x", "odd id", "q'r", "<br", "c"};
    const QStringList ends = {"\"", "'", ">", ".", "x", "", " ", "<"};
    const quint32 seed = quint32(qEnvironmentVariableIntValue("ENVELORIX_TEST_SEED")) ?: 61005;
    QRandomGenerator random(seed);
    const auto pick = [&random](const QStringList &list) { return list[int(random.bounded(qsizetype(list.size())))]; };
    for (int round = 0; round < 150; ++round) {
        QString html;
        for (int i = int(random.bounded(1, 8)); i > 0; --i) {
            const int form = int(random.bounded(3));
            html += form == 0 ? QStringLiteral("cid:") + pick(ids) + pick(ends)
                    : form == 1 ? QStringLiteral("cid:<") + pick(ids) + QStringLiteral(">") + pick(ends)
                                : QStringLiteral("<img src=\"") + pick(ends);
        }
        QList<QByteArray> parts = {part("Content-Type: text/html; charset=utf-8", html.toUtf8())};
        QStringList part_ids;
        for (int i = int(random.bounded(1, 5)); i > 0; --i) {
            part_ids << pick(ids);
            parts << part("Content-Type: image/png\r\nContent-ID: <" + part_ids.last().toUtf8() + ">", "1");
        }
        const QString folder = _temp->filePath(QStringLiteral("r%1").arg(round));
        const ExtractedContent content = _service._extract_message_content(multipart(parts, "related"), folder);
        QCOMPARE(content.inline_image_paths.size(), part_ids.size());
        // The reference: each id in the order first named, with the path of its last part.
        QString expected = html;
        QStringList order;
        for (const QString &id : part_ids)
            if (!order.contains(id)) order << id;
        for (const QString &id : order) {
            const QString path = content.inline_image_paths[part_ids.lastIndexOf(id)];
            expected.replace(QStringLiteral("cid:<") + id + QLatin1Char('>'), path);
            expected.replace(QRegularExpression(QRegularExpression::escape(QStringLiteral("cid:") + id) +
                                                QStringLiteral("(?![A-Za-z0-9!#$%&*+/=?^_`{|}~.@-])")),
                             QString(path).replace(QLatin1Char('\\'), QStringLiteral("\\\\")));
        }
        QVERIFY2(content.html_body.trimmed() == expected.trimmed(),
                 qPrintable(QStringLiteral("seed %1, round %2, ids %3: %4\nprogram:   %5\nreference: %6")
                                .arg(seed).arg(round).arg(part_ids.join(QLatin1Char(',')), html, content.html_body, expected)));
    }
}

// Thousands of images beside a large HTML part: the references are replaced in one pass over
// the HTML (a pass per image took minutes), and a stop ends the replacing too.
void TestMailServiceExtraction::many_images_cost_one_pass_over_the_html() {
    QByteArray html;
    QList<QByteArray> parts;
    for (int i = 0; i < 4000; ++i) {
        html += "<p>Item <img src=\"cid:item" + QByteArray::number(i) + "@shop\"> for sale</p>\r\n";
        parts << part("Content-Type: image/png\r\nContent-ID: <item" + QByteArray::number(i) + "@shop>", "1");
    }
    html += QByteArray("<p>The terms of sale.</p>\r\n").repeated(150000);
    parts.prepend(part("Content-Type: text/html", html));
    const QByteArray message = multipart(parts, "related");
    const ExtractedContent content = _service._extract_message_content(message, _temp->filePath(QStringLiteral("p")));
    QCOMPARE(content.inline_image_paths.size(), 4000);
    QVERIFY(!content.html_body.contains(QStringLiteral("cid:")));
    QVERIFY(content.html_body.contains(QStringLiteral("<img src=\"%1\">").arg(content.inline_image_paths[3999])));
}

void TestMailServiceExtraction::malformed_messages_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\xfe\r\n\r\n\x01\x02", 8);
    QTest::newRow("no end boundary") << QByteArray("Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: "
                                                   "text/plain\r\n\r\ncut off");
    QTest::newRow("boundary never used") << QByteArray("Content-Type: multipart/mixed; boundary=x\r\n\r\nno parts");
    QTest::newRow("bad base64") << QByteArray("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!@@@");
    QTest::newRow("broken parameters") << QByteArray("Content-Type: application/pdf; name=\"unterminated\r\n"
                                                     "Content-Disposition: attachment; filename*0*=; filename*99999=x;;=\r\n\r\nx");
    QTest::newRow("deep nesting") << QByteArray("Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n").repeated(20000);
    // The fuzz target's corpus: broken messages, and every one that ever broke the extraction.
    const QDir corpus(QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/fuzz/message"));
    for (const QFileInfo &file : corpus.entryInfoList(QDir::Files, QDir::Name)) {
        QFile source(file.filePath());
        QVERIFY2(source.open(QIODevice::ReadOnly), qPrintable(file.filePath()));
        QTest::newRow(qPrintable(QStringLiteral("corpus ") + file.fileName())) << source.readAll();
    }
    QVERIFY2(!corpus.isEmpty(), qPrintable(corpus.path()));
}

void TestMailServiceExtraction::malformed_messages() {
    QFETCH(QByteArray, message);
    // Refused with the reason before it is parsed; the reader names such a message unread.
    if (const auto over = mime_limits_exceeded(message)) {
        QVERIFY_THROWS_EXCEPTION(MailError, _service._extract_message_content(message, _temp->filePath(QStringLiteral("p"))));
        QVERIFY(!QFileInfo::exists(_temp->filePath(QStringLiteral("p"))));
        return;
    }
    const ExtractedContent content = _service._extract_message_content(message, _temp->filePath(QStringLiteral("p")));
    for (const QString &path : content.attachment_paths + content.inline_image_paths) {
        QVERIFY(path.startsWith(_temp->filePath(QStringLiteral("p")) + QLatin1Char('/')));
    }
}

void TestMailServiceExtraction::header_texts_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("folded") << QByteArray("Subject: Re: one\r\n\ttwo\r\n three\r\n\r\nbody") << QByteArray("subject")
                            << "Re: one\ttwo three";
    QTest::newRow("first of two") << QByteArray("To: a\r\nTo: b\r\n\r\n") << QByteArray("To") << "a";
    QTest::newRow("encoded word kept") << QByteArray("From: =?utf-8?q?J=C3=BCrgen?= <j@x>\n\n") << QByteArray("From")
                                       << "=?utf-8?q?J=C3=BCrgen?= <j@x>";
    QTest::newRow("raw UTF-8") << QByteArray("Subject: Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\n\r\n")
                               << QByteArray("Subject") << QStringLiteral("Grüße aus Köln");
    QTest::newRow("raw Latin-1 when not UTF-8") << QByteArray("Subject: Gr\xfc\xdf" "e\r\n\r\n") << QByteArray("Subject")
                                                << QStringLiteral("Grüße");
    QTest::newRow("missing") << QByteArray("Subject: x\r\n\r\nDate: in the body\r\n") << QByteArray("Date") << "";
}

void TestMailServiceExtraction::header_texts() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, name);
    QFETCH(QString, value);
    const auto raw = raw_message_header(message, name);
    QCOMPARE(raw ? header_text_from_bytes(*raw) : QString(), value);
}

void TestMailServiceExtraction::parameters_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("value");
    QTest::newRow("quoted with escapes") << QByteArray("attachment; filename=\"a \\\"b\\\" c\"") << "a \"b\" c";
    QTest::newRow("token") << QByteArray("inline;filename=x.png ; size=3") << "x.png";
    QTest::newRow("letter case of the name") << QByteArray("attachment; FileName=\"y\"") << "y";
    QTest::newRow("extended wins") << QByteArray("attachment; filename=\"plain\"; filename*=utf-8''ext") << "ext";
    QTest::newRow("latin-1 extended") << QByteArray("attachment; filename*=iso-8859-1'de'f%FCr") << "für";
    QTest::newRow("absent") << QByteArray("attachment") << "<none>";
}

void TestMailServiceExtraction::parameters() {
    QFETCH(QByteArray, header);
    QFETCH(QString, value);
    QCOMPARE(mime_header_parameter(header, "filename").value_or(QStringLiteral("<none>")), value);
}

void TestMailServiceExtraction::html_to_text_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::newRow("paragraphs, entities kept") << "<p>Hello&nbsp;<b>you</b></p><p>x</p>" << "Hello&nbsp;you\n\nx";
    QTest::newRow("breaks") << "a<br>b<BR/>c<br  />d" << "a\nb\nc\nd";
    QTest::newRow("tags across lines") << " <a\nhref='x'>link</a> " << "link (x)";
    // A plain-text reader still reaches the link.
    QTest::newRow("link keeps its address")
        << "<p>See <a href=\"https://example.test/?a=1&amp;b=2\"><span style=\"color:#1a73e8;\">our page</span></a>.</p>"
        << "See our page (https://example.test/?a=1&b=2).";
    QTest::newRow("link whose text is its address") << "<A HREF=\"https://example.test\">https://example.test</A>"
                                                    << "https://example.test";
    QTest::newRow("mail link") << "<a href=\"mailto:ann@example.test\">ann@example.test</a>" << "ann@example.test";
    QTest::newRow("linked image") << "<a href=\"https://example.test\"><img src=\"logo.png\" /></a>"
                                  << "https://example.test";
    // One blank line between paragraphs, however the editor wrote them.
    QTest::newRow("paragraphs on their own lines") << "<p>A</p>\n<p>B</p>\n" << "A\n\nB";
    QTest::newRow("typed blank line between paragraphs")
        << "<p style=\"margin-top:0px;\">A</p>\n<p style=\"-qt-paragraph-type:empty; margin-top:0px;\"><br /></p>\n"
           "<p style=\"margin-top:0px;\">B</p>"
        << "A\n\nB";
    QTest::newRow("source line breaks are spaces") << "<p>one\ntwo  three</p>" << "one two three";
    QTest::newRow("style text stays") << "<style>p{}</style>x" << "p{}x";
}

void TestMailServiceExtraction::html_to_text() {
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(MailService::_html_to_text(html), text);
}

namespace {

// How HTML was read before: links found by one regular expression, whose cost grows with the
// square of the text when links are not closed. The reference for texts small enough for it.
QString html_to_text_by_expression(const QString &html) {
    static const QRegularExpression anchor(
        QStringLiteral("<a\\b[^>]*?\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')[^>]*>(.*?)</a\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString text;
    qsizetype last = 0;
    for (auto it = anchor.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        text += QStringView(html).mid(last, match.capturedStart(0) - last);
        last = match.capturedEnd(0);
        const QString url = decode_html_references(match.capturedLength(1) ? match.captured(1) : match.captured(2)).trimmed();
        const QString label = match.captured(3);
        const QString shown = QString(label).replace(tag, QString()).simplified();
        const bool same = shown == url || QStringLiteral("mailto:") + shown == url;
        if (url.isEmpty() || url.startsWith(QLatin1Char('#')) || same) text += label;
        else if (shown.isEmpty()) text += label + url;
        else text += label + QStringLiteral(" (") + url + QLatin1Char(')');
    }
    text += QStringView(html).mid(last);
    text.replace(QRegularExpression(QStringLiteral("[\\r\\n]+")), QStringLiteral(" "));
    text.replace(QRegularExpression(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption),
                 QStringLiteral("\n"));
    text.replace(QRegularExpression(QStringLiteral("</p\\s*>"), QRegularExpression::CaseInsensitiveOption),
                 QStringLiteral("\n\n"));
    text.replace(tag, QString());
    text.replace(QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" "));
    text.replace(QRegularExpression(QStringLiteral(" *\\n *")), QStringLiteral("\n"));
    text.replace(QRegularExpression(QStringLiteral("\\n{3,}")), QStringLiteral("\n\n"));
    return text.trimmed();
}

}  // namespace

// Generated pieces of HTML, links closed and not, quotes, brackets, line breaks and blanks
// out of place, read as the regular expressions read them.
void TestMailServiceExtraction::html_links_read_as_the_expression_reads_them() {
    const QStringList tokens = {"<a href=\"u\">", "<A HREF='v'>", "<a title=x href=\"w\" id=y>", "<a name=z>",
                                "<a href=\"", "<a href='", "</a>", "</A >", "</a", "<abbr href=\"q\">", ">",
                                "\"", "'", "<", "text", " ", "\n", "href=\"h\"", "<a", "<b>", "ahref=\"k\">",
                                "<a\thref = 'mailto:m'>", "m", "<a href=\"#top\">", "<br>", "<BR />", "<br/ >",
                                "<br\n>", "</p>", "</P  >", "<p>", "\r\n", "\t", "  ", "\n\n\n", "<>", "< >",
                                "&amp;", "<a href=\"x&amp;y\">"};
    const quint32 seed = quint32(qEnvironmentVariableIntValue("ENVELORIX_TEST_SEED")) ?: 61004;
    QRandomGenerator random(seed);
    for (int round = 0; round < 5000; ++round) {
        QString html;
        const int length = int(random.bounded(1, 14));
        for (int i = 0; i < length; ++i) html += tokens[int(random.bounded(qsizetype(tokens.size())))];
        const QString found = MailService::_html_to_text(html);
        const QString expected = html_to_text_by_expression(html);
        QVERIFY2(found == expected, qPrintable(QStringLiteral("seed %1, round %2: %3\nprogram:    %4\nexpression: %5")
                                                   .arg(seed).arg(round).arg(html, found, expected)));
    }
}

void TestMailServiceExtraction::html_costs_its_length_whatever_it_holds_data() {
    QTest::addColumn<QString>("piece");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("text");
    QTest::newRow("links never closed") << "<a href=\"x\">y " << "" << "y";
    QTest::newRow("values never closed") << "<a href=\"" << "\">" << "";
    QTest::newRow("links without a closing bracket") << "<a href='x' " << "" << "<a href='x'";
    QTest::newRow("closing tags without a bracket") << "<a href='x'>y</a " << "" << "yy";
}

// Half a million pieces of HTML that made the regular expression try every link against the
// rest of the text (a few MB took hours) read in one pass; a stop ends the reading.
void TestMailServiceExtraction::html_costs_its_length_whatever_it_holds() {
    QFETCH(QString, piece);
    QFETCH(QString, tail);
    QFETCH(QString, text);
    const QString html = piece.repeated(500000) + tail;
    const QString read = MailService::_html_to_text(html);
    QVERIFY2(read.startsWith(text), qPrintable(read.left(200)));
    int asked = 0;
    QVERIFY_THROWS_EXCEPTION(MailStoppedError, MailService::_html_to_text(html, [&asked] { return ++asked == 2; }));
}

void TestMailServiceExtraction::body_fragment_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("fragment");
    QTest::newRow("body with attributes") << "<html><BODY class=a>\n <p>x</p> </body></html>" << "<p>x</p>";
    QTest::newRow("last closing tag") << "<body>a</body>b</body>" << "a</body>b";
    QTest::newRow("no body") << "  <p>y</p> " << "<p>y</p>";
    QTest::newRow("empty") << "   " << "";
}

void TestMailServiceExtraction::body_fragment() {
    QFETCH(QString, html);
    QFETCH(QString, fragment);
    QCOMPARE(MailService::_extract_html_body_fragment(html), fragment);
}

void TestMailServiceExtraction::parts_folder_is_confined_and_private() {
    const MailService service({}, {}, incoming_folder_options(_temp->path()));
    IMAPAccount account;
    account.name = QStringLiteral("Büro Mail");
    const QString root = _temp->filePath(QStringLiteral("run"));
    QString folder = service._message_parts_folder(root, account, QStringLiteral("INBOX"), QStringLiteral("7"),
                                                   QStringLiteral("c1"));
    QVERIFY2(folder.startsWith(root + QStringLiteral("/B_ro_Mail/INBOX-")), qPrintable(folder));
    QVERIFY(folder.endsWith(QStringLiteral("/7/c1")));

    account.name = QStringLiteral("..");
    QVERIFY(service._message_parts_folder(root, account, QStringLiteral("../.."), QStringLiteral("7"), QStringLiteral("c"))
                .startsWith(root + QStringLiteral("/_../.._..-")));
    account.name.clear();
    QVERIFY(service._message_parts_folder(root, account, QStringLiteral("A/B"), QStringLiteral("1"), QStringLiteral("c")) !=
            service._message_parts_folder(root, account, QStringLiteral("A_B"), QStringLiteral("1"), QStringLiteral("c")));
    QVERIFY(service._message_parts_folder(root, account, QStringLiteral("x"), QStringLiteral("1"), QStringLiteral("c"))
                .startsWith(root + QStringLiteral("/imap/")));
    QVERIFY_THROWS_EXCEPTION(AppError, service._message_parts_folder(root, account, QStringLiteral("x"),
                                                                     QStringLiteral("../1"), QStringLiteral("c")));

    // Each run's folder is new, owner-only, and goes with the run.
    QString made;
    {
        const std::unique_ptr<QTemporaryDir> run = service.new_run_parts_folder();
        made = run->path();
        QCOMPARE(QFileInfo(made).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup |
                                                  QFileDevice::WriteOther | QFileDevice::WriteGroup),
                 QFileDevice::Permissions());
    }
    QVERIFY(!QFileInfo::exists(made));
}

// A stop request ends the reading of a message, at the fetch and when its parts are saved, as
// a stop: the message is not named unreadable, and it reads whole once the stop is over.
void TestMailServiceExtraction::stop_ends_the_reading_of_a_message() {
    bool stop = false;
    MailServiceOptions options = incoming_folder_options(_temp->path());
    options.interrupt = [&stop] { return stop; };
    const MailService service({}, {}, options);
    QByteArray message = multipart({part("Content-Type: text/plain", "hello"),
                                    part("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                                         "filename=\"scan.pdf\"\r\nContent-Transfer-Encoding: base64",
                                         QByteArray(3 * 1024 * 1024, 'x').toBase64())});
    QCOMPARE(service._extract_message_content(message, QString()).body, QStringLiteral("hello"));
    FetchedMessage fetched;
    fetched.message_id = QStringLiteral("7");
    fetched.folder = QStringLiteral("INBOX");
    fetched.fetch_id = QStringLiteral("c1");
    fetched.raw_message = message;
    IMAPAccount account;
    account.name = QStringLiteral("Shop");
    const std::unique_ptr<QTemporaryDir> run = service.new_run_parts_folder();
    stop = true;
    QVERIFY_THROWS_EXCEPTION(MailStoppedError, service._extract_message_content(message, QString()));
    QVERIFY_THROWS_EXCEPTION(MailStoppedError, service.save_message_parts(fetched, account, run->path()));
    QVERIFY(fetched.attachment_paths.isEmpty());
    stop = false;
    service.save_message_parts(fetched, account, run->path());
    QCOMPARE(names(fetched.attachment_paths), QStringList{QStringLiteral("scan.pdf")});
}

QTEST_GUILESS_MAIN(TestMailServiceExtraction)
#include "tst_mail_service_extraction.moc"
