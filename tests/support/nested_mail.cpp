#include "tests/support/nested_mail.h"

#include <QList>

namespace envelorix::test {

QByteArray nested_mail(int depth, const QByteArray &innermost) {
    // Each level opens before the innermost and closes after it: the heads in order, then
    // the innermost, then the tails in reverse, in one pass.
    QByteArray heads = "Subject: top\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"top\"\r\n\r\n"
                       "--top\r\nContent-Type: text/plain\r\n\r\nSee below\r\n"
                       "--top\r\nContent-Type: message/rfc822\r\n\r\n";
    QList<QByteArray> tails;
    for (int level = 1; level < depth; ++level) {
        const QByteArray boundary = "level" + QByteArray::number(level);
        heads += "Subject: level " + QByteArray::number(level) +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" +
                 boundary + "\r\nContent-Type: text/plain\r\n\r\nForwarded at level " + QByteArray::number(level) +
                 "\r\n--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
        tails.prepend("\r\n--" + boundary + "--\r\n");
    }
    QByteArray mail = heads + innermost;
    for (const QByteArray &tail : tails) mail += tail;
    return mail +
           "\r\n--top\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=\"tail.zip\"\r\n"
           "\r\nzz\r\n--top--\r\n";
}

QByteArray mail_with_attachment(qsizetype bytes) {
    const QByteArray head = "Subject: scan\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
                            "--in\r\nContent-Type: text/plain\r\n\r\nthe innermost text\r\n"
                            "--in\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
                            "filename=\"scan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const QByteArray tail = "--in--\r\n";
    // Encoded in blocks of 57 bytes, one line of 76 characters each, without a copy of the data.
    constexpr qsizetype block = 57;
    QByteArray mail;
    mail.reserve(head.size() + (bytes + block - 1) / block * 78 + tail.size());
    mail += head;
    QByteArray data(block, Qt::Uninitialized);
    for (qsizetype at = 0; at < bytes; at += block) {
        const qsizetype length = std::min(block, bytes - at);
        data.resize(length);
        for (qsizetype i = 0; i < length; ++i) data[i] = char(((at + i) * 7919) % 251);
        mail += data.toBase64() + "\r\n";
    }
    return mail + tail;
}

namespace {

const QByteArray TOP = "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nMIME-Version: 1.0\r\n";

}  // namespace

QByteArray nested_multiparts(qsizetype depth) {
    QByteArray mail = TOP + "Subject: nested\r\n";
    mail.reserve(depth * 72);
    for (qsizetype level = 0; level < depth; ++level) {
        if (level > 0) mail += "--n" + QByteArray::number(level - 1) + "\r\n";
        mail += "Content-Type: multipart/mixed; boundary=n" + QByteArray::number(level) + "\r\n\r\n";
    }
    mail += "--n" + QByteArray::number(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ninvoice\r\n";
    for (qsizetype level = depth - 1; level >= 0; --level) mail += "--n" + QByteArray::number(level) + "--\r\n";
    return mail;
}

QByteArray empty_parts(qsizetype count) {
    return TOP + "Subject: parts\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
           QByteArray("--b\r\n\r\n").repeated(count) + "--b--\r\n";
}

}  // namespace envelorix::test
