// The respond runner on mail that carries messages, against real servers (Dovecot for the
// incoming mail, the SMTP test server for the forwards): an attached message in base64 is a
// body like any other, a parameter is not a type, and a forwarded message a reader could not
// parse goes on encoded, never parsed on the way. Every forward passes the reader's limits.

#include "envelorix/mail/mime_limits.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/support/hostile_mail.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// A message as mail programs attach one: UTF-8 headers, a text and a PDF of `pdf_bytes`.
QByteArray message_with_pdf(qsizetype pdf_bytes) {
    QByteArray pdf(pdf_bytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < pdf.size(); ++i) pdf[i] = char((i * 7919) % 251);
    return "From: J\xc3\xbcrgen <j@example.test>\r\nSubject: Rechnung M\xc3\xa4rz\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Anbei die Rechnung.\r\n--in\r\nContent-Type: application/pdf; name=rechnung.pdf\r\n"
           "Content-Disposition: attachment; filename=rechnung.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(pdf) + "--in--\r\n";
}

// A message of `count` empty parts.
QByteArray message_of_parts(int count) {
    return "From: a@example.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
           QByteArray("--b\r\n\r\n").repeated(count) + "--b--\r\n";
}

QByteArray invoice_carrying(const QByteArray &part_head, const QByteArray &part_body) {
    return "From: Ann <ann@example.test>\r\nTo: Shop <shop@example.test>\r\nSubject: Invoice forwarded\r\n"
           "Date: Mon, 6 May 2024 10:00:00 +0000\r\nMessage-ID: <fwd@x.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\nContent-Type: text/plain\r\n\r\n"
           "See the invoice below.\r\n--out\r\n" +
           part_head + "\r\n\r\n" + part_body + "--out--\r\n";
}

}  // namespace

class RespondAttachedMessagesTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start(64 * 1024 * 1024);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void init() { _smtp.clear(); }

    void ordinary_mail_is_forwarded_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("attached");  // the message the forward carries on, as it arrived
        QTest::addColumn<QString>("type");         // of the part it goes in
        // 5.6 MB, as mail programs forward: the attached message's base64 lines are its body.
        const QByteArray figures = message_with_pdf(3 * 1024 * 1024);
        for (const char *type : {"message/global", "message/rfc822"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 in base64 holding a 3 MB PDF").arg(QLatin1String(type))))
                << invoice_carrying(QByteArray("Content-Type: ") + type +
                                        "\r\nContent-Disposition: attachment; filename=figures.eml"
                                        "\r\nContent-Transfer-Encoding: base64",
                                    base64_lines(figures))
                << figures << "message/global";
        }
        // A message no reader could parse: attached again as it came, encoded.
        const QByteArray parts = message_of_parts(MimeLimits::MAX_PARTS * 3);
        QTest::newRow("message/global in base64 holding more parts than any mail")
            << invoice_carrying("Content-Type: message/global\r\nContent-Disposition: attachment; filename=figures.eml"
                                "\r\nContent-Transfer-Encoding: base64",
                                base64_lines(parts))
            << parts << "message/global";
        QTest::newRow("CSV whose name holds a message type")
            << invoice_carrying("Content-Type: text/csv; name=\"message/rfc822\"\r\n"
                                "Content-Disposition: attachment; filename=figures.csv",
                                QByteArray("Amount: 12,50\r\n").repeated(60'000))
            << QByteArray("Amount: 12,50\r\n").repeated(60'000).chopped(2) << "text/csv";  // its last line end is the delimiter's
    }

    // Read, tested against the rules and forwarded like any mail: nothing in it is over the
    // limits, and the forward carries what it carried, the same bytes.
    void ordinary_mail_is_forwarded() {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, attached);
        QFETCH(QString, type);
        RespondScene setup(_smtp, _imap, parsed(R"({"mailbox": {"subject_regex": "invoice", "body_regex": "invoice"},
            "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "forward"}})"));
        _imap.deliver(setup.user, QStringLiteral("INBOX"), message);
        const WorkflowExecutionResult result = setup.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.status + ": " + result.detail));
        QCOMPARE(result.summary, QStringLiteral("Matched 1 email"));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        const QByteArray &forward = mails[0].data;
        const std::optional<QString> over = mime_limits_exceeded(forward);
        QVERIFY2(!over, qPrintable(over.value_or(QString())));
        QVERIFY(gmime_built(forward).parts < 10);
        std::vector<MimePartInfo> carried;
        for (const MimePartInfo &part : mime_leaves(forward))
            if (part.filename.startsWith(QLatin1String("figures"))) carried.push_back(part);
        QCOMPARE(carried.size(), std::size_t(1));
        QCOMPARE(carried[0].content_type, type);
        QCOMPARE(carried[0].decoded, attached);
    }

    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
};

QTEST_GUILESS_MAIN(RespondAttachedMessagesTest)
#include "tst_respond_attached_messages.moc"
