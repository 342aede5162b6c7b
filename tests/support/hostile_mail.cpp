#include "tests/support/hostile_mail.h"

#include <QRandomGenerator>

namespace envelorix::test {

namespace {

const QByteArray TOP = "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: Invoice 7\r\n"
                       "Date: Mon, 6 May 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";

// `parts` empty parts delimited by `boundary`, then its closing line.
QByteArray delimited(const QByteArray &boundary, int parts) {
    return QByteArray("--" + boundary + "\r\n\r\n").repeated(parts) + "--" + boundary + "--\r\n";
}

QByteArray inner_multipart(int parts) {
    return "Subject: inner\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n" + delimited("c", parts);
}

// A multipart whose second part has `head` for its header block and `inner` after it.
QByteArray one_part(const QByteArray &head, const QByteArray &inner) {
    return TOP + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                 "Please pay the invoice.\r\n--b\r\n" +
           head + "\r\n\r\n" + inner + "--b--\r\n";
}

}  // namespace

QByteArray base64_lines(const QByteArray &data) {
    const QByteArray encoded = data.toBase64();
    QByteArray lines;
    lines.reserve(encoded.size() + encoded.size() / 38 + 2);
    for (qsizetype at = 0; at < encoded.size(); at += 76) lines += encoded.mid(at, 76) + "\r\n";
    return lines;
}

QStringList hostile_spellings() {
    return {QStringLiteral("boundary-encoded-word"), QStringLiteral("boundary-encoded-whole"),
            QStringLiteral("boundary-8bit"),         QStringLiteral("lone-cr-type"),
            QStringLiteral("lone-cr-encoding"),      QStringLiteral("digest-text"),
            QStringLiteral("digest-foo"),            QStringLiteral("digest-empty")};
}

QByteArray hostile_message(const QString &spelling, int parts) {
    if (spelling == QLatin1String("boundary-encoded-word"))
        return TOP + "Content-Type: multipart/mixed; boundary==?us-ascii?q?P_?=\r\n\r\n" + delimited("P", parts);
    if (spelling == QLatin1String("boundary-encoded-whole"))
        return TOP + "Content-Type: multipart/mixed; =?us-ascii?q?boundary=3DP?=\r\n\r\n" + delimited("P", parts);
    if (spelling == QLatin1String("boundary-8bit"))
        return TOP + "Content-Type: multipart/mixed; boundary=\"\xe9\"\r\n\r\n" + delimited("\xc3\xa9", parts);
    if (spelling == QLatin1String("lone-cr-type"))
        return one_part("Content-Type: message/rfc822\rX: y", inner_multipart(parts));
    if (spelling == QLatin1String("lone-cr-encoding"))
        return one_part("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: ba\rse64", inner_multipart(parts));
    if (spelling.startsWith(QLatin1String("digest-"))) {
        QByteArray type = spelling.mid(7).toLatin1();
        if (type == "empty") type.clear();
        return TOP + "Content-Type: multipart/digest; boundary=b\r\n\r\n--b\r\nContent-Type: " + type + "\r\n\r\n" +
               inner_multipart(parts) + "--b--\r\n";
    }
    return {};
}

QByteArray forwarding_in_base64(const QByteArray &inner) {
    return one_part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml\r\n"
                    "Content-Transfer-Encoding: base64",
                    base64_lines(inner));
}

QByteArray attached_long_to(int count) {
    QByteArray to = "To: a0@example.test";
    to.reserve(qsizetype(count) * 4 + 32);
    for (int i = 1; i < count; ++i) to += ",\r\n a@b";
    return one_part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=list.eml",
                    "From: list@example.test\r\n" + to + "\r\nSubject: list\r\n\r\nbody\r\n");
}

QByteArray attached_long_cc(int count, const QByteArray &address) {
    QByteArray cc = "Cc: " + address;
    // Folded as mail programs fold: lines well within 998 characters.
    for (int i = 1; i < count; ++i) cc += (i % 100 == 0 ? ",\r\n " : ",") + address;
    return one_part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=cc.eml",
                    "From: list@example.test\r\n" + cc + "\r\nSubject: copies\r\n\r\nbody\r\n");
}

QByteArray invoice_from(const QByteArray &from, const QByteArray &subject) {
    return "From: " + from + "\r\nTo: shop@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 6 May 2024 10:00:00 +0000\r\nMessage-ID: <" + QByteArray::number(qHash(from)) +
           "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Please pay invoice 7.\r\n";
}

QByteArray generated_hostile_message(quint32 seed, int parts) {
    QRandomGenerator random(seed);
    const QStringList spellings = hostile_spellings();
    QByteArray message;
    switch (random.bounded(4)) {
    case 0:
        message = attached_long_to(parts);
        break;
    case 1: {
        static const char *const forms[] = {"a", "a.b", "\"a\""};
        message = attached_long_cc(parts / 10 + 1, forms[random.bounded(3)]);
        break;
    }
    default:
        message = hostile_message(spellings[int(random.bounded(int(spellings.size())))], parts);
    }
    // Carried on by one or two levels of forwarding, as it stands or in base64.
    for (int level = int(random.bounded(3)); level > 0; --level) {
        if (random.bounded(2)) message = forwarding_in_base64(message);
        else
            message = one_part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml",
                               message);
    }
    return message;
}

}  // namespace envelorix::test
