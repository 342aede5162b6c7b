// MailService's outgoing half against a real SMTP server (aiosmtpd) over STARTTLS,
// implicit TLS and plain connections: the MIME tree of each body format, inline images,
// headers and envelope, AUTH fallback and the wording of a refused login.

#include "bench/support/process_memory.h"
#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mime_limits.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>
#include <functional>

#include <atomic>
#include <thread>

using namespace envelorix;
using namespace envelorix::test;

class TestMailServiceSmtp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void body_format_builds_tree_data();
    void body_format_builds_tree();
    void inline_images_get_content_ids_and_sources();
    void attachments_carry_their_type_data();
    void attachments_carry_their_type();
    void attached_messages_keep_the_mail_within_the_limits_data();
    void attached_messages_keep_the_mail_within_the_limits();
    void headers_and_envelope();
    void long_header_lines_are_folded_data();
    void long_header_lines_are_folded();
    void long_plain_subject_is_folded_whole();
    void display_names_stay_in_headers_data();
    void display_names_stay_in_headers();
    void hostile_file_names_cannot_add_headers();
    void refused_recipient_is_named_in_result();
    void each_connection_security_sends_data();
    void each_connection_security_sends();
    void auth_falls_back_to_next_mechanism();
    void empty_user_name_sends_no_auth();
    void refused_login_wording();
    void missing_password_is_named_before_login();
    void test_smtp_reports_success();
    void one_service_sends_from_several_threads();
    void session_carries_mails_until_a_failure();
    void recipient_limit_takes_further_transactions_data();
    void recipient_limit_takes_further_transactions();
    void large_attachment_is_streamed_not_held();
    void message_streaming_longer_than_idle_time_out();

private:
    void add_recipient_limit_rows(const QString &listener);
    QString write_file(const QString &relative, const QByteArray &bytes);
    ReceivedMail only_message();

    SmtpTestServer _server;
    QTemporaryDir _files;
    MailService _service{english_translate(), english_format_translation(), test::reader_options()};
};

void TestMailServiceSmtp::initTestCase() {
    const QString trust = trust_test_ca();
    QVERIFY2(trust.isEmpty(), qPrintable(trust));
    // Room for the large attachment below.
    const QString error = _server.start(256 * 1024 * 1024);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestMailServiceSmtp::cleanupTestCase() { _server.stop(); }

void TestMailServiceSmtp::init() { _server.clear(); }

// Every mail built here passes the limits its readers hold to, this program's own reading
// among them.
void TestMailServiceSmtp::cleanup() {
    for (const ReceivedMail &mail : _server.received()) {
        const std::optional<QString> over = mime_limits_exceeded(mail.data);
        QVERIFY2(!over, qPrintable(over.value_or(QString())));
    }
}

QString TestMailServiceSmtp::write_file(const QString &relative, const QByteArray &bytes) {
    const QString path = _files.filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(bytes);
    return path;
}

ReceivedMail TestMailServiceSmtp::only_message() {
    const auto mails = _server.received();
    if (mails.size() != 1) return {};
    return mails.front();
}

void TestMailServiceSmtp::body_format_builds_tree_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("attachment");
    QTest::addColumn<QString>("tree");
    const QString html = QStringLiteral("<p>Hello <img src=\"logo.png\"></p>");
    QTest::newRow("text only ignores html and images") << "text_only" << html << true << false << "text/plain";
    QTest::newRow("html only") << " HTML_ONLY " << html << false << false << "text/html";
    QTest::newRow("html only with image") << "html_only" << html << true << false
                                          << "multipart/related[text/html,image/png]";
    QTest::newRow("multipart without html ignores images") << "multipart" << QString() << true << false << "text/plain";
    QTest::newRow("multipart") << "" << html << false << false << "multipart/alternative[text/plain,text/html]";
    QTest::newRow("multipart with image") << "other" << html << true << false
                                          << "multipart/alternative[text/plain,multipart/related[text/html,image/png]]";
    QTest::newRow("attachment under mixed") << "multipart" << html << true << true
                                            << "multipart/mixed[multipart/alternative[text/plain,multipart/related["
                                               "text/html,image/png]],application/pdf]";
    QTest::newRow("text with attachment") << "text_only" << QString() << false << true
                                          << "multipart/mixed[text/plain,application/pdf]";
}

void TestMailServiceSmtp::body_format_builds_tree() {
    QFETCH(QString, format);
    QFETCH(QString, html);
    QFETCH(bool, image);
    QFETCH(bool, attachment);
    QFETCH(QString, tree);
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.subject = QStringLiteral("Tree");
    email.html_body = html;
    email.body_format = format;
    if (image) email.inline_image_paths = {write_file(QStringLiteral("logo.png"), "\x89PNG fake")};
    if (attachment) {
        email.attachment_paths = {write_file(QStringLiteral("report.pdf"), "%PDF"), _files.filePath(QStringLiteral("missing.pdf"))};
    }
    _service.send_email(_server.account(QStringLiteral("starttls")), email);
    const ReceivedMail mail = only_message();
    QCOMPARE(mime_structure(mail.data), tree);
    const auto leaves = mime_leaves(mail.data);
    for (const MimePartInfo &leaf : leaves) {
        if (leaf.content_type.startsWith(QStringLiteral("text/"))) QCOMPARE(leaf.charset.toLower(), QStringLiteral("utf-8"));
    }
    if (format == QStringLiteral("text_only") && !html.isEmpty()) {
        // No text body given: the HTML turned into text.
        QCOMPARE(leaves.front().decoded.trimmed(), QByteArray("Hello"));
    }
    if (attachment) {
        QCOMPARE(leaves.back().filename, QStringLiteral("report.pdf"));
        QCOMPARE(leaves.back().decoded, QByteArray("%PDF"));
        QVERIFY(leaves.back().disposition.startsWith(QStringLiteral("attachment")));
    }
}

// The type is taken from the file's name and content, so the receiver opens the file with
// the right program.
void TestMailServiceSmtp::attachments_carry_their_type_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("type");
    const QByteArray pdf("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n");
    QTest::newRow("pdf") << "invoice.pdf" << pdf << "application/pdf";
    QTest::newRow("pdf in capitals") << "SCAN.PDF" << pdf << "application/pdf";
    QTest::newRow("pdf without suffix, by content") << "scan" << pdf << "application/pdf";
    QTest::newRow("png") << "logo.png" << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << "image/png";
    QTest::newRow("jpeg") << "photo.jpg" << QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) << "image/jpeg";
    QTest::newRow("text") << "notes.txt" << QByteArray("Hello\n") << "text/plain";
    QTest::newRow("csv") << "customers.csv" << QByteArray("email,name\na@b.test,A\n") << "text/csv";
    QTest::newRow("zip") << "bundle.zip" << QByteArray("PK\x03\x04\x14\0\0\0", 8) << "application/zip";
    QTest::newRow("word document") << "letter.docx" << QByteArray("PK\x03\x04\x14\0\0\0", 8)
                                   << "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    QTest::newRow("spreadsheet") << "figures.xlsx" << QByteArray("PK\x03\x04\x14\0\0\0", 8)
                                 << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    QTest::newRow("unknown binary") << "data.zzq9" << QByteArray("\0\x01\x02\x03\xfe\xff", 6)
                                    << "application/octet-stream";
    // A mail message goes as a message, which may not be base64 encoded; one with UTF-8
    // headers as message/global, which may.
    QTest::newRow("mail message") << "note.eml" << QByteArray("From: a@example.test\nSubject: Hi\n\nHello\n")
                                  << "message/rfc822";
    QTest::newRow("mail message with UTF-8 headers")
        << "note.eml" << QByteArray("From: a@example.test\nSubject: Gr\xc3\xbc\xc3\x9f" "e\n\nHallo\n") << "message/global";
}

void TestMailServiceSmtp::attachments_carry_their_type() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, type);
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("See attached.");
    email.attachment_paths = {write_file(name, bytes)};
    _service.send_email(_server.account(QStringLiteral("starttls")), email);
    const auto leaves = mime_leaves(only_message().data);
    QCOMPARE(leaves.size(), std::size_t(2));
    QCOMPARE(leaves.back().content_type, type);
    QCOMPARE(leaves.back().filename, name);
    QCOMPARE(leaves.back().decoded, bytes);
    // RFC 2046 allows a message/rfc822 part no base64 (the text part here needs none either).
    if (type == QLatin1String("message/rfc822")) QVERIFY(!only_message().data.contains("base64"));
}

void TestMailServiceSmtp::attached_messages_keep_the_mail_within_the_limits_data() {
    QTest::addColumn<QList<int>>("parts");  // of each attached message
    QTest::addColumn<QStringList>("types");
    const int limit = MimeLimits::MAX_PARTS;
    QTest::newRow("a message of a few parts goes as it stands") << QList<int>{3} << QStringList{"message/rfc822"};
    QTest::newRow("a message past the limits goes encoded") << QList<int>{limit * 2} << QStringList{"message/global"};
    QTest::newRow("messages past the limits together go encoded")
        << QList<int>{limit * 2 / 3, limit * 2 / 3} << QStringList{"message/global", "message/global"};
}

// A .eml file is attached as a message when a reader can parse it, alone and together with the
// rest of the mail; else encoded, a body to every reader, and never parsed while the mail is
// built. The mail that goes out passes the limits (cleanup), and GMime builds of it no more.
void TestMailServiceSmtp::attached_messages_keep_the_mail_within_the_limits() {
    QFETCH(QList<int>, parts);
    QFETCH(QStringList, types);
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("Forwarded.");
    std::vector<QByteArray> files;
    for (int i = 0; i < parts.size(); ++i) {
        files.push_back("From: a@example.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
                        QByteArray("--b\r\n\r\n").repeated(parts[i]) + "--b--\r\n");
        email.attachment_paths << write_file(QStringLiteral("message%1.eml").arg(i), files.back());
    }
    _service.send_email(_server.account(QStringLiteral("starttls")), email);
    const QByteArray sent = only_message().data;
    QVERIFY(!sent.isEmpty());
    const GMimeBuilt built = gmime_built(sent);
    QVERIFY2(built.parts <= MimeLimits::MAX_PARTS, qPrintable(QString::number(built.parts)));
    const auto leaves = mime_leaves(sent);
    QCOMPARE(leaves.size(), std::size_t(1 + parts.size()));
    for (int i = 0; i < parts.size(); ++i) {
        const MimePartInfo &leaf = leaves[std::size_t(1 + i)];
        QCOMPARE(leaf.content_type, types[i]);
        QCOMPARE(leaf.filename, QStringLiteral("message%1.eml").arg(i));
        if (types[i] == QLatin1String("message/global")) QCOMPARE(leaf.decoded, files[std::size_t(i)]);
    }
}

void TestMailServiceSmtp::inline_images_get_content_ids_and_sources() {
    const QString logo = write_file(QStringLiteral("data/resources/template-images/logo.png"), "logo-bytes");
    const QString photo = write_file(QStringLiteral("photo"), "photo-bytes");
    const QString missing = _files.filePath(QStringLiteral("missing.gif"));
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.html_body = QStringLiteral("<img src=\"resources/template-images/logo.png\"> see logo.png "
                                     "<img src=\"%1\"><img src=\"missing.gif\">")
                          .arg(photo);
    email.text_body = QStringLiteral("plain");
    // A missing image would reach the recipient as a broken reference: the mail is refused.
    email.inline_image_paths = {logo, photo, logo, missing};
    QString refusal;
    try {
        _service.send_email(_server.account(QStringLiteral("implicit")), email);
    } catch (const AppError &error) {
        refusal = error.message();
    }
    QCOMPARE(refusal, QStringLiteral("The inline image 'missing.gif' is missing."));
    QVERIFY(_server.received().empty());
    email.html_body.replace(QStringLiteral("<img src=\"missing.gif\">"), QString());
    email.inline_image_paths = {logo, photo, logo};
    _service.send_email(_server.account(QStringLiteral("implicit")), email);
    const ReceivedMail mail = only_message();
    QCOMPARE(mime_structure(mail.data),
             QStringLiteral("multipart/alternative[text/plain,multipart/related[text/html,image/png,image/png]]"));
    const auto leaves = mime_leaves(mail.data);
    const QString html = QString::fromUtf8(leaves[1].decoded);
    const QString logo_id = leaves[2].content_id.mid(1, leaves[2].content_id.size() - 2);
    const QString photo_id = leaves[3].content_id.mid(1, leaves[3].content_id.size() - 2);
    QVERIFY(logo_id.contains(QLatin1Char('@')));
    QVERIFY(logo_id != photo_id);
    QCOMPARE(leaves[2].decoded, QByteArray("logo-bytes"));
    QCOMPARE(leaves[3].decoded, QByteArray("photo-bytes"));
    QCOMPARE(leaves[2].disposition, QStringLiteral("inline"));
    // Every source form is rewritten, even in visible text.
    QCOMPARE(html.count(QStringLiteral("cid:") + logo_id), 2);
    QCOMPARE(html.count(QStringLiteral("cid:") + photo_id), 1);
    QVERIFY(!html.contains(QStringLiteral("logo.png")));
    QCOMPARE(html.count(QStringLiteral("cid:")), 3);
}

void TestMailServiceSmtp::headers_and_envelope() {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("a@example.test")};
    email.cc_addresses = {QStringLiteral("a@example.test"), QStringLiteral("C@example.test")};
    email.bcc_addresses = {QStringLiteral("b@example.test"), QStringLiteral("c@example.test")};
    email.reply_to = QStringLiteral("replies@example.test");
    email.subject = QStringLiteral("Grüße from the shop");
    email.text_body = QStringLiteral("Hi");
    email.extra_headers = {{QStringLiteral(" In-Reply-To "), QStringLiteral(" <orig@example.test> ")},
                           {QStringLiteral("X-Empty"), QStringLiteral("  ")},
                           {QStringLiteral("References"), QStringLiteral("<orig@example.test>")}};
    SMTPAccount account = _server.account(QStringLiteral("starttls"));
    account.sender_display_name = QStringLiteral("Doe, John");
    const QString result = _service.send_email(account, email);
    QCOMPARE(result, QStringLiteral("Sent to a@example.test, C@example.test, b@example.test, c@example.test"));
    const ReceivedMail mail = only_message();
    QCOMPARE(mail.rcpt_tos, (QStringList{QStringLiteral("a@example.test"), QStringLiteral("C@example.test"),
                                         QStringLiteral("b@example.test"), QStringLiteral("c@example.test")}));
    QCOMPARE(mail.mail_from, QStringLiteral("shop@example.test"));
    QCOMPARE(top_header(mail.data, "From"), QStringLiteral("\"Doe, John\" <shop@example.test>"));
    QCOMPARE(top_header(mail.data, "To"), QStringLiteral("a@example.test"));
    QCOMPARE(top_header(mail.data, "Cc"), QStringLiteral("a@example.test, C@example.test"));
    QCOMPARE(top_header(mail.data, "Bcc"), QStringLiteral("<absent>"));
    QCOMPARE(top_header(mail.data, "Reply-To"), QStringLiteral("replies@example.test"));
    QVERIFY(top_header(mail.data, "Subject").startsWith(QStringLiteral("=?UTF-8?")));
    QCOMPARE(top_header(mail.data, "In-Reply-To"), QStringLiteral("<orig@example.test>"));
    QCOMPARE(top_header(mail.data, "References"), QStringLiteral("<orig@example.test>"));
    QCOMPARE(top_header(mail.data, "X-Empty"), QStringLiteral("<absent>"));
    // An origination date and a message id on the sender's domain, as RFC 5322 asks.
    QVERIFY(QDateTime::fromString(top_header(mail.data, "Date"), Qt::RFC2822Date).isValid());
    QVERIFY2(QRegularExpression(QStringLiteral("^<[^<>@\\s]+@example\\.test>$"))
                 .match(top_header(mail.data, "Message-ID")).hasMatch(),
             qPrintable(top_header(mail.data, "Message-ID")));
    // Header order: From, To, Cc, Reply-To, Subject, then the extra headers.
    const QByteArray head = mail.data.left(mail.data.indexOf("\r\n\r\n"));
    QVERIFY(head.indexOf("From:") < head.indexOf("To:"));
    QVERIFY(head.indexOf("Cc:") < head.indexOf("Reply-To:"));
    QVERIFY(head.indexOf("Subject:") < head.indexOf("In-Reply-To:"));
}

// No header line of a built mail is longer than 998 octets, or a strict server refuses the
// whole mail ("500 Line too long"): lists of message ids are folded between the ids, and an
// id too long for a line of its own is left out while the mail still goes out.
void TestMailServiceSmtp::long_header_lines_are_folded_data() {
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("kept");
    const auto id = [](QChar fill, int length) {  // an id of that many characters, brackets included
        return QStringLiteral("<") + QString(length - 15, fill) + QStringLiteral("@example.test>");
    };
    const QString huge = id(QLatin1Char('h'), 1518), longest = id(QLatin1Char('l'), 997);
    const QString a = id(QLatin1Char('a'), 400), b = id(QLatin1Char('b'), 400), c = id(QLatin1Char('c'), 400);
    QTest::newRow("references folded between ids") << "References" << QStringList{a, b, c} << QStringList{a, b, c};
    QTest::newRow("an id that fits a line of its own") << "References" << QStringList{longest} << QStringList{longest};
    QTest::newRow("an id too long is left out") << "References" << QStringList{a, huge, b} << QStringList{a, b};
    QTest::newRow("in-reply-to of one id too long") << "In-Reply-To" << QStringList{huge} << QStringList{};
}

void TestMailServiceSmtp::long_header_lines_are_folded() {
    QFETCH(QString, header);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, kept);
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.subject = QStringLiteral("Re: Invoice");
    email.text_body = QStringLiteral("x");
    email.extra_headers = {{header, ids.join(QLatin1Char(' '))}};
    try {
        _service.send_email(_server.account(QStringLiteral("starttls")), email);
    } catch (const std::exception &error) {
        QFAIL(qPrintable(QStringLiteral("the mail was not sent: ") + error_text(error)));
    }
    const ReceivedMail mail = only_message();
    QVERIFY2(!mail.data.isEmpty(), "the mail did not arrive");
    const QByteArray head = mail.data.left(mail.data.indexOf("\r\n\r\n"));
    QCOMPARE(head.count('\n'), head.count("\r\n"));
    for (const QByteArray &line : head.split('\n'))
        QVERIFY2(line.chopped(line.endsWith('\r') ? 1 : 0).size() <= 998,
                 qPrintable(QStringLiteral("a header line of %1 octets").arg(line.size())));
    const QString value = top_header(mail.data, header.toLatin1());
    QCOMPARE(value.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts),
             kept.isEmpty() ? QStringList{QStringLiteral("<absent>")} : kept);
}

// A subject of 100,000 words (a reply to a subject folded over as many lines) goes out whole,
// folded between its words into lines a server takes.
void TestMailServiceSmtp::long_plain_subject_is_folded_whole() {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.subject = QStringLiteral("Re: invoice") + QStringLiteral(" x").repeated(100000) + QLatin1Char(' ') +
                    QString(900, QLatin1Char('w')) + QStringLiteral(" end");
    email.text_body = QStringLiteral("x");
    _service.send_email(_server.account(QStringLiteral("starttls")), email);
    const ReceivedMail mail = only_message();
    const QByteArray head = mail.data.left(mail.data.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n'))
        QVERIFY2(line.chopped(line.endsWith('\r') ? 1 : 0).size() <= 998,
                 qPrintable(QStringLiteral("a header line of %1 octets").arg(line.size())));
    QVERIFY(head.count('\n') > 2000);
    QCOMPARE(top_header(mail.data, "Subject"), email.subject);
}

// Recipients as people write them: the envelope gets the bare address, To and Cc keep the
// name, and nothing of a Bcc recipient appears in the message.
void TestMailServiceSmtp::display_names_stay_in_headers_data() {
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("header");  // the To header as sent
    QTest::newRow("bare") << "ann@example.test" << "ann@example.test" << "ann@example.test";
    QTest::newRow("name") << "Ann Example <ann@example.test>" << "ann@example.test" << "Ann Example <ann@example.test>";
    QTest::newRow("quoted with a comma") << "\"Doe, Ann\" <ann@example.test>" << "ann@example.test"
                                         << "\"Doe, Ann\" <ann@example.test>";
    QTest::newRow("not ASCII") << "Jörg Müller <jm@example.test>" << "jm@example.test"
                               << "=?UTF-8?b?SsO2cmcgTcO8bGxlcg==?= <jm@example.test>";
}

void TestMailServiceSmtp::display_names_stay_in_headers() {
    QFETCH(QString, written);
    QFETCH(QString, address);
    QFETCH(QString, header);
    OutgoingEmail email;
    email.to_addresses = {written};
    email.cc_addresses = {QStringLiteral("Carl Copy <carl@example.test>")};
    email.bcc_addresses = {QStringLiteral("Secret Boss <boss@example.test>")};
    email.text_body = QStringLiteral("Hi");
    const QString result = _service.send_email(_server.account(QStringLiteral("starttls")), email);
    QCOMPARE(result, QStringLiteral("Sent to %1, carl@example.test, boss@example.test").arg(address));
    const ReceivedMail mail = only_message();
    QCOMPARE(mail.rcpt_tos, (QStringList{address, QStringLiteral("carl@example.test"), QStringLiteral("boss@example.test")}));
    QCOMPARE(top_header(mail.data, "To"), header);
    QCOMPARE(top_header(mail.data, "Cc"), QStringLiteral("Carl Copy <carl@example.test>"));
    QVERIFY(!mail.data.contains("Secret Boss"));
    QVERIFY(!mail.data.contains("boss@example.test"));
}

// A file name is data: whatever it holds, it ends up as the part's file name and nowhere else.
void TestMailServiceSmtp::hostile_file_names_cannot_add_headers() {
    const QString name = QStringLiteral("a\"b\r\nBcc: x@y.test\r\n.pdf");
    const QString image = write_file(QStringLiteral("logo.p\"ng\r\nX-Evil: 1"), "img");
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.html_body = QStringLiteral("<img src=\"%1\">").arg(image);
    email.inline_image_paths = {image};
    email.attachment_paths = {write_file(name, "%PDF")};
    _service.send_email(_server.account(QStringLiteral("starttls")), email);
    const ReceivedMail mail = only_message();
    QCOMPARE(mail.rcpt_tos, QStringList{QStringLiteral("ann@example.test")});
    QCOMPARE(top_header(mail.data, "Bcc"), QStringLiteral("<absent>"));
    const auto leaves = mime_leaves(mail.data);
    QCOMPARE(leaves.size(), std::size_t(4));
    const MimePartInfo &picture = leaves[2];
    QCOMPARE(picture.content_type, QStringLiteral("application/octet-stream"));
    QCOMPARE(picture.decoded, QByteArray("img"));
    const MimePartInfo &attachment = leaves[3];
    QCOMPARE(attachment.filename, name);
    QCOMPARE(attachment.decoded, QByteArray("%PDF"));
    for (const MimePartInfo &leaf : leaves)
        for (const QString &header : leaf.header_names)
            QVERIFY2(header.startsWith(QStringLiteral("Content-"), Qt::CaseInsensitive), qPrintable(header));
}

// Mails follow one another on one session; a refused mail ends it (the next mail opens a new
// one), and so does a mail of another account.
void TestMailServiceSmtp::session_carries_mails_until_a_failure() {
    const SMTPAccount account = _server.account(QStringLiteral("starttls"));
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("x");
    OutgoingEmail refused = email;
    refused.to_addresses = {SmtpTestServer::REFUSED_RECIPIENT};
    {
        SmtpSession session(_service);
        QCOMPARE(session.send_email(account, email), QStringLiteral("Sent to ann@example.test"));
        QCOMPARE(session.send_email(account, email), QStringLiteral("Sent to ann@example.test"));
        QCOMPARE(session.sessions_opened(), 1);
        QVERIFY_THROWS_EXCEPTION(AppError, session.send_email(account, refused));
        QCOMPARE(session.send_email(account, email), QStringLiteral("Sent to ann@example.test"));
        QCOMPARE(session.sessions_opened(), 2);
        QCOMPARE(session.send_email(_server.account(QStringLiteral("implicit")), email),
                 QStringLiteral("Sent to ann@example.test"));
        QCOMPARE(session.sessions_opened(), 3);
    }
    QCOMPARE(_server.connections(), 3);
    QCOMPARE(_server.received().size(), size_t(4));
    const auto mails = _server.received();
    QCOMPARE(mails[0].peer_port, mails[1].peer_port);
    QVERIFY(mails[2].peer_port != mails[1].peer_port);
}

// A server that takes one recipient per transaction answers 452 to the others: they get the
// same message in further transactions on the session, each once. Only a recipient still
// refused then is named. Once one transaction went through, a later one that fails before its
// message went over leaves its recipients refused, never an error that would have the mail
// sent to everyone again; one whose message went over unconfirmed is left possibly sent.
void TestMailServiceSmtp::recipient_limit_takes_further_transactions_data() {
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QString>("result");    // empty: the send raises SmtpUnconfirmedError
    QTest::addColumn<QStringList>("mails");  // the envelope of each message received
    QTest::addColumn<int>("sessions");       // opened once a further mail went out
    QTest::addColumn<QString>("listener");
    for (const QString &listener : {QStringLiteral("starttls"), QStringLiteral("pipelining_starttls")})
        add_recipient_limit_rows(listener);
}

// The rows of recipient_limit_takes_further_transactions for one listener of the server.
void TestMailServiceSmtp::add_recipient_limit_rows(const QString &listener) {
    const QByteArray suffix = (QStringLiteral(", ") + listener).toUtf8();
    const auto row = [&](const char *name) { return &QTest::newRow(QByteArray(name + suffix).constData()); };
    const QString a = QStringLiteral("a@example.test");
    const QString b = QStringLiteral("b@example.test");
    *row("every recipient taken, one per transaction")
        << QStringList{a, b, QStringLiteral("c@example.test")}
        << "Sent to a@example.test, b@example.test, c@example.test"
        << QStringList{a, b, QStringLiteral("c@example.test")} << 1 << listener;
    *row("a refusal in a further transaction")
        << QStringList{a, SmtpTestServer::REFUSED_RECIPIENT, b}
        << "Sent to a@example.test, refused@example.test, b@example.test; refused by the server: "
           "refused@example.test (550 5.1.1 No such user here)"
        << QStringList{a, b} << 1 << listener;
    *row("no one taken in a further transaction")
        << QStringList{a, SmtpTestServer::REFUSED_RECIPIENT}
        << "Sent to a@example.test, refused@example.test; refused by the server: "
           "refused@example.test (550 5.1.1 No such user here)"
        << QStringList{a} << 2 << listener;
    *row("a 452 that is no limit ends as a refusal")
        << QStringList{a, SmtpTestServer::FULL_RECIPIENT}
        << "Sent to a@example.test, full@example.test; refused by the server: "
           "full@example.test (452 4.2.2 Mailbox full)"
        << QStringList{a} << 2 << listener;
    *row("the server ends the session in a further transaction")
        << QStringList{a, SmtpTestServer::CLOSING_RECIPIENT}
        << "Sent to a@example.test, closing@example.test; refused by the server: "
           "closing@example.test (421 4.3.2 Service shutting down)"
        << QStringList{a} << 2 << listener;
    *row("a further transaction never confirmed")
        << QStringList{a, SmtpTestServer::UNANSWERED_RECIPIENT} << QString()
        << QStringList{a, SmtpTestServer::UNANSWERED_RECIPIENT} << 2 << listener;
}

void TestMailServiceSmtp::recipient_limit_takes_further_transactions() {
    QFETCH(QStringList, to);
    QFETCH(QString, result);
    QFETCH(QStringList, mails);
    QFETCH(int, sessions);
    QFETCH(QString, listener);
    MailServiceOptions options = test::reader_options();
    options.smtp_timeouts = SmtpTimeouts::uniform(2000);
    const MailService service(english_translate(), english_format_translation(), options);
    const SMTPAccount account = _server.account(listener, SmtpTestServer::RECIPIENT_LIMITED_USER);
    OutgoingEmail email;
    email.to_addresses = to;
    email.text_body = QStringLiteral("x");
    SmtpSession session(service);
    if (result.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(SmtpUnconfirmedError, session.send_email(account, email));
    } else {
        QCOMPARE(session.send_email(account, email), result);
    }
    const auto received = _server.received();
    QStringList envelopes;
    for (const ReceivedMail &mail : received) {
        envelopes << mail.rcpt_tos.join(QLatin1Char(','));
        // The same message each time, naming every recipient.
        QCOMPARE(mail.data, received.front().data);
    }
    QCOMPARE(envelopes, mails);
    QCOMPARE(top_header(received.front().data, "To"), to.join(QStringLiteral(", ")));

    // The session takes the next mail, on a new connection when the last one failed.
    email.to_addresses = {QStringLiteral("next@example.test")};
    QCOMPARE(session.send_email(account, email), QStringLiteral("Sent to next@example.test"));
    QCOMPARE(session.sessions_opened(), sessions);
}

void TestMailServiceSmtp::refused_recipient_is_named_in_result() {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ok@example.test"), SmtpTestServer::REFUSED_RECIPIENT};
    email.text_body = QStringLiteral("x");
    const QString result = _service.send_email(_server.account(QStringLiteral("starttls")), email);
    QCOMPARE(result, QStringLiteral("Sent to ok@example.test, refused@example.test; refused by the server: "
                                    "refused@example.test (550 5.1.1 No such user here)"));
    QCOMPARE(only_message().rcpt_tos, QStringList{QStringLiteral("ok@example.test")});

    email.to_addresses = {SmtpTestServer::REFUSED_RECIPIENT};
    try {
        _service.send_email(_server.account(QStringLiteral("starttls")), email);
        QFAIL("every recipient was refused");
    } catch (const AppError &error) {
        QVERIFY2(error.message().contains(QStringLiteral("550 5.1.1 No such user here")), qPrintable(error.message()));
    }
    QCOMPARE(_server.received().size(), size_t(1));
}

void TestMailServiceSmtp::each_connection_security_sends_data() {
    QTest::addColumn<QString>("listener");
    QTest::newRow("starttls") << "starttls";
    QTest::newRow("implicit TLS") << "implicit";
    QTest::newRow("plain") << "plain";
    QTest::newRow("STARTTLS, pipelined") << "pipelining_starttls";
}

void TestMailServiceSmtp::each_connection_security_sends() {
    QFETCH(QString, listener);
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.subject = QStringLiteral("Test");
    email.html_body = QStringLiteral("<p>Line one<br>. line two</p>");
    email.text_body = QStringLiteral("Line one\n.\n. line two");
    QCOMPARE(_service.send_email(_server.account(listener), email), QStringLiteral("Sent to ann@example.test"));
    const ReceivedMail mail = only_message();
    QCOMPARE(mail.login, SmtpTestServer::USER);
    // Dot-stuffing is undone by the server: the text arrives unchanged.
    QCOMPARE(mime_leaves(mail.data).front().decoded.replace("\r\n", "\n"), QByteArray("Line one\n.\n. line two"));
}

void TestMailServiceSmtp::auth_falls_back_to_next_mechanism() {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("x");
    _service.send_email(_server.account(QStringLiteral("starttls"), SmtpTestServer::NO_CRAM_USER), email);
    QCOMPARE(_server.auth_log(), (QStringList{QStringLiteral("CRAM-MD5 nocram fail"), QStringLiteral("PLAIN nocram ok")}));
    QCOMPARE(only_message().login, SmtpTestServer::NO_CRAM_USER);
}

void TestMailServiceSmtp::empty_user_name_sends_no_auth() {
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("x");
    _service.send_email(_server.account(QStringLiteral("implicit"), QString(), QStringLiteral("ignored")), email);
    QCOMPARE(_server.auth_log(), QStringList());
    QCOMPARE(only_message().login, QString());
    QCOMPARE(_service.test_smtp(_server.account(QStringLiteral("starttls"), QString())),
             QStringLiteral("SMTP connection successful"));
    QCOMPARE(_server.auth_log(), QStringList());
}

void TestMailServiceSmtp::refused_login_wording() {
    const auto german = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
    const MailService service(make_translate(german), make_format_translation(german));
    SMTPAccount account = _server.account(QStringLiteral("starttls"), SmtpTestServer::USER, QStringLiteral("wrong"));
    const QString server_reply = QStringLiteral("5.7.8 Authentication credentials invalid");
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    try {
        service.send_email(account, email);
        QFAIL("the login was refused");
    } catch (const AppError &error) {
        QCOMPARE(error.message(), QStringLiteral("Authentifizierung für das SMTP-Konto 'Shop' fehlgeschlagen. "
                                                 "Prüfen Sie Benutzername und Passwort.\n") +
                                      server_reply);
    }
    try {
        service.test_smtp(account);
        QFAIL("the login was refused");
    } catch (const AppError &error) {
        QCOMPARE(error.message(), QStringLiteral("SMTP account 'Shop' authentication failed. Check username and "
                                                 "password.\n") +
                                      server_reply);
    }
    account.name = QStringLiteral("  ");
    try {
        service.test_smtp(account);
        QFAIL("the login was refused");
    } catch (const AppError &error) {
        QVERIFY(error.message().startsWith(QStringLiteral("SMTP authentication failed. Check")));
        QVERIFY(!error.message().contains(QStringLiteral("wrong")));
    }
    QVERIFY(_server.received().empty());
}

// A profile imported without its password fails with a text that says so, in the
// interface language, before any login is tried.
void TestMailServiceSmtp::missing_password_is_named_before_login() {
    const auto german = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
    const MailService service(make_translate(german), make_format_translation(german));
    const SMTPAccount account = _server.account(QStringLiteral("starttls"), SmtpTestServer::USER, QString());
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("x");
    const QString expected = QStringLiteral("Für 'Shop' ist kein Passwort gespeichert; geben Sie es im Profil ein.");
    for (const auto &attempt : std::vector<std::function<void()>>{[&] { service.send_email(account, email); },
                                                                 [&] { service.test_smtp(account); }}) {
        try {
            attempt();
            QFAIL("an account without password logged in");
        } catch (const AppError &error) {
            QCOMPARE(error.message(), expected);
        }
    }
    QCOMPARE(_server.auth_log(), QStringList());
    QVERIFY(_server.received().empty());
}

void TestMailServiceSmtp::test_smtp_reports_success() {
    for (const QString &listener : {QStringLiteral("starttls"), QStringLiteral("implicit")}) {
        QCOMPARE(_service.test_smtp(_server.account(listener)), QStringLiteral("SMTP connection successful"));
    }
    QVERIFY(_server.received().empty());
}

void TestMailServiceSmtp::one_service_sends_from_several_threads() {
    const QString image = write_file(QStringLiteral("thread.png"), "img");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                OutgoingEmail email;
                email.to_addresses = {QStringLiteral("t%1@example.test").arg(t)};
                email.html_body = QStringLiteral("<img src=\"thread.png\">");
                email.inline_image_paths = {image};
                try {
                    _service.send_email(_server.account(t % 2 ? QStringLiteral("implicit") : QStringLiteral("starttls")), email);
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(_server.received().size(), size_t(12));
}

// A large attachment goes out from its file while the mail is written: what mailing it costs
// in memory does not grow with the file. The bound is far below a single copy of the file.
void TestMailServiceSmtp::large_attachment_is_streamed_not_held() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("The address sanitizer keeps freed memory in quarantine: resident memory says nothing here.");
#endif
    constexpr qint64 size = 64 * 1024 * 1024;
    const QString path = _files.filePath(QStringLiteral("large.bin"));
    QCryptographicHash digest(QCryptographicHash::Sha256);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QRandomGenerator random(54);
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (qint64 written = 0; written < size; written += block.size()) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            digest.addData(block);
            QCOMPARE(file.write(block), block.size());
        }
    }
    const SMTPAccount account = _server.account(QStringLiteral("starttls"));
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("The scan.");
    // What the first mail sets up once (TLS, the table of file types) is not the file's cost.
    email.attachment_paths = {write_file(QStringLiteral("small.bin"), "small")};
    _service.send_email(account, email);

    email.attachment_paths = {path};
    if (!bench::reset_peak_resident()) QSKIP("This system cannot reset the peak of resident memory (Linux 4.0 and later can).");
    const qint64 idle_kb = bench::resident_kb();
    _service.send_email(account, email);
    const qint64 growth = (bench::peak_resident_kb() - idle_kb) * 1024;
    QVERIFY2(growth < size / 4, qPrintable(QStringLiteral("mailing a %1-byte file took %2 bytes more at its peak")
                                               .arg(size)
                                               .arg(growth)));

    const auto mails = _server.received();
    QCOMPARE(int(mails.size()), 2);
    const auto leaves = mime_leaves(mails[1].data);
    QCOMPARE(leaves.back().decoded.size(), size);
    QCOMPARE(QCryptographicHash::hash(leaves.back().decoded, QCryptographicHash::Sha256), digest.result());
}

namespace {

// Writes the message's data in small pieces with a pause before each, as a slow link does.
class TricklingTransport : public HookTransport {
public:
    TricklingTransport() : HookTransport(&_no_hook) {}
    void write_all(const QByteArray &data, int timeout_ms) override {
        if (!_in_data) {
            HookTransport::write_all(data, timeout_ms);
            _in_data = data.endsWith("DATA\r\n");
            return;
        }
        constexpr qsizetype PIECE = 32 * 1024;
        for (qsizetype at = 0; at < data.size(); at += PIECE) {
            QThread::msleep(SmtpTestServer::IDLE_MS / 6);
            HookTransport::write_all(data.mid(at, PIECE), timeout_ms);
        }
    }

private:
    static inline std::function<void()> _no_hook;
    bool _in_data = false;
};

}  // namespace

// A message whose data streams in for longer than the server's idle time-out, never pausing
// as long as that: the server counts the bytes as activity and takes it. (The test server
// once restarted its time-out at commands only and cut such a message off.)
void TestMailServiceSmtp::message_streaming_longer_than_idle_time_out() {
    MailServiceOptions options = test::reader_options();
    options.transport_factory = [] { return std::make_unique<TricklingTransport>(); };
    const MailService service(english_translate(), english_format_translation(), options);
    // About 22 pieces of 32 KB, a quarter of a second apart: over 5 seconds of data against an
    // idle time-out of 1.5.
    QByteArray content(512 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    OutgoingEmail email;
    email.to_addresses = {QStringLiteral("ann@example.test")};
    email.text_body = QStringLiteral("x");
    email.attachment_paths = {write_file(QStringLiteral("slow.bin"), content)};
    QCOMPARE(service.send_email(_server.account(QStringLiteral("idle_starttls")), email),
             QStringLiteral("Sent to ann@example.test"));
    QCOMPARE(_server.received().size(), size_t(1));
}

QTEST_GUILESS_MAIN(TestMailServiceSmtp)
#include "tst_mail_service_smtp.moc"
