#include "envelorix/mail/mailbox_names.h"

#include <functional>

namespace envelorix {

namespace {

bool stands_for_itself(char16_t c) { return c >= 0x20 && c <= 0x7e; }

}  // namespace

QByteArray encode_modified_utf7(const QString &name) {
    QByteArray out;
    QByteArray shifted;  // UTF-16 big-endian bytes of the run being collected
    const auto flush = [&] {
        if (shifted.isEmpty()) return;
        QByteArray base64 = shifted.toBase64(QByteArray::OmitTrailingEquals);
        base64.replace('/', ',');
        out += '&' + base64 + '-';
        shifted.clear();
    };
    for (const QChar c : name) {
        const char16_t unit = c.unicode();
        if (stands_for_itself(unit)) {
            flush();
            out += unit == u'&' ? QByteArray("&-") : QByteArray(1, char(unit));
            continue;
        }
        shifted += char(unit >> 8);
        shifted += char(unit & 0xff);
    }
    flush();
    return out;
}

std::optional<QString> decode_modified_utf7(const QByteArray &text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!stands_for_itself(char16_t(static_cast<unsigned char>(c)))) return std::nullopt;
        if (c != '&') {
            out += QLatin1Char(c);
            continue;
        }
        const qsizetype end = text.indexOf('-', i + 1);
        if (end < 0) return std::nullopt;
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end;
            continue;
        }
        QByteArray base64 = text.mid(i + 1, end - i - 1);
        for (const char b : base64)
            if (!((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' || b == ','))
                return std::nullopt;
        base64.replace(',', '/');
        const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() % 2 != 0) return std::nullopt;
        for (qsizetype k = 0; k < decoded.decoded.size(); k += 2)
            out += QChar(char16_t((static_cast<unsigned char>(decoded.decoded[k]) << 8) |
                                  static_cast<unsigned char>(decoded.decoded[k + 1])));
        i = end;
    }
    return out;
}

QByteArray imap_mailbox_name(const QString &name) {
    // In the server's form only when it reads back to a name that encodes to the very same
    // bytes: "R&D" typed by a user is not, and goes as "R&-D".
    const QByteArray as_given = name.toUtf8();
    if (const auto decoded = decode_modified_utf7(as_given); decoded && encode_modified_utf7(*decoded) == as_given)
        return as_given;
    return encode_modified_utf7(name);
}

QString mailbox_key(const QString &name) {
    const QString wire = QString::fromLatin1(imap_mailbox_name(name));
    return wire.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0 ? QStringLiteral("INBOX") : wire;
}

QString configured_mailbox_name(const QString &name) {
    if (!name.contains(QLatin1Char('\\'))) return name;
    QString unescaped;
    unescaped.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('"')) return name;  // a bare quote ends a quoted string: not its content
        if (c != QLatin1Char('\\')) {
            unescaped += c;
            continue;
        }
        if (i + 1 >= name.size()) return name;
        const QChar next = name.at(i + 1);
        if (next != QLatin1Char('\\') && next != QLatin1Char('"')) return name;  // "Back\slash" as typed
        unescaped += next;
        ++i;
    }
    return unescaped;
}

namespace {

// Each folder of the list once, in order, by its key; read turns an item into the server's name.
QStringList distinct_folders(const QStringList &names, const std::function<QString(const QString &)> &read) {
    QStringList folders;
    QStringList keys;
    for (const QString &item : names) {
        const QString folder = read(item.trimmed());
        if (folder.isEmpty()) continue;
        const QString key = mailbox_key(folder);
        if (keys.contains(key)) continue;
        keys << key;
        folders << folder;
    }
    return folders;
}

}  // namespace

QStringList distinct_mailbox_names(const QStringList &names) { return distinct_folders(names, configured_mailbox_name); }

QString stored_mailbox_name(const QString &listed) {
    if (configured_mailbox_name(listed) == listed) return listed;
    QString escaped = listed;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return escaped;
}

QStringList stored_mailbox_names(const QStringList &listed) {
    QStringList stored = distinct_folders(listed, [](const QString &name) { return name; });
    for (QString &name : stored) name = stored_mailbox_name(name);
    return stored;
}

}  // namespace envelorix
