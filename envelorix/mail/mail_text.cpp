#include "envelorix/mail/mail_text.h"

#include "envelorix/core/utils.h"
#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mail_errors.h"

#include <gmime/gmime.h>

#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>

#include <cerrno>
#include <iconv.h>

namespace envelorix {

namespace {

// A text is decoded in pieces of this size, and a stop is looked at between them: a large
// body takes seconds to decode on a busy machine, longer than a quit may wait.
constexpr qsizetype DECODE_PIECE = qsizetype(1) << 22;

// Converts with iconv, skipping each input byte that does not convert. Gives false when
// the charset cannot be opened.
bool convert_to_utf8(const QByteArray &bytes, const char *charset, QByteArray &out,
                     const std::function<bool()> &stop) {
    ensure_gmime_initialized();
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    out.reserve(bytes.size() + 16);
    char buffer[4096];
    char *in = const_cast<char *>(bytes.constData());
    size_t in_left = static_cast<size_t>(bytes.size());
    qsizetype checked_at = 0;
    while (in_left > 0) {
        if (out.size() - checked_at >= DECODE_PIECE) {
            checked_at = out.size();
            try {
                check_reading_stopped(stop);
            } catch (...) {
                g_mime_iconv_close(cd);
                throw;
            }
        }
        char *dst = buffer;
        size_t dst_left = sizeof(buffer);
        const size_t result = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<qsizetype>(dst - buffer));
        if (result != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EINVAL) break;  // an incomplete sequence at the end
        // EILSEQ: drop the byte and go on.
        ++in;
        --in_left;
    }
    char *dst = buffer;
    size_t dst_left = sizeof(buffer);
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<qsizetype>(dst - buffer));
    g_mime_iconv_close(cd);
    return true;
}

}  // namespace

QString decode_utf8_dropping_invalid(const QByteArray &bytes) {
    return decode_charset_dropping_invalid(bytes, "utf-8");
}

QString decode_charset_dropping_invalid(const QByteArray &bytes, const QByteArray &charset,
                                        const std::function<bool()> &stop) {
    if (bytes.isEmpty()) return {};
    const QByteArray name = charset.trimmed().isEmpty() ? QByteArrayLiteral("utf-8") : charset.trimmed();
    // Valid UTF-8, most mail, is decoded straight into the text: no converted copy of a large
    // body in between. UTF-8 never takes more UTF-16 units than it has bytes.
    if (name.compare("utf-8", Qt::CaseInsensitive) == 0 || name.compare("utf8", Qt::CaseInsensitive) == 0) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        QString text(bytes.size(), Qt::Uninitialized);
        QChar *out = text.data();
        for (qsizetype at = 0; at < bytes.size() && !decoder.hasError(); at += DECODE_PIECE) {
            check_reading_stopped(stop);
            out = decoder.appendToBuffer(out, QByteArrayView(bytes).sliced(at, std::min(DECODE_PIECE, bytes.size() - at)));
        }
        if (!decoder.hasError()) {  // an incomplete sequence at the end is left out, as a whole decode leaves it
            text.truncate(out - text.constData());
            return text;
        }
    }
    QByteArray utf8;
    if (!convert_to_utf8(bytes, name.constData(), utf8, stop)) convert_to_utf8(bytes, "UTF-8", utf8, stop);
    check_reading_stopped(stop);
    return QString::fromUtf8(utf8);
}

QString ascii_with_replacement(const QByteArray &bytes) {
    QString text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += value < 0x80 ? QChar(value) : QChar(0xFFFD);
    }
    return text;
}

QString header_text_from_bytes(const QByteArray &bytes) {
    if (std::optional<QString> text = decode_utf8_strict(bytes)) return *text;
    return QString::fromLatin1(bytes);
}

QString decoded_header_text(const QByteArray &bytes) {
    const QByteArray text = header_text_from_bytes(bytes).toUtf8();
    if (!text.contains("=?")) return QString::fromUtf8(text);
    ensure_gmime_initialized();
    char *decoded = g_mime_utils_header_decode_text(nullptr, text.constData());
    QString result = decoded ? header_text_from_bytes(QByteArray(decoded)) : QString();
    g_free(decoded);
    return result;
}

QByteArray unfold_header(const QByteArray &value) {
    // Inside one header value a line break only ever stands before a folded line.
    QByteArray out = value;
    out.replace("\r", "");
    out.replace("\n", "");
    return out;
}

QString local_dns_host_name() {
    static const QRegularExpression dns_name(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.-]{0,252}$"));
    const QString name = QSysInfo::machineHostName();
    return dns_name.match(name).hasMatch() ? name : QStringLiteral("localhost");
}

QStringView html_body_fragment(QStringView html) {
    const QStringView trimmed = html.trimmed();
    if (trimmed.isEmpty()) return {};
    static const QRegularExpression body(QStringLiteral("<body[^>]*>(.*)</body\\s*>"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = body.match(trimmed);
    return match.hasMatch() ? match.capturedView(1).trimmed() : trimmed;
}

bool has_line_break_or_nul(const QString &text) {
    for (const QChar c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0)) return true;
    }
    return false;
}

namespace {

// Walks an address text as RFC 5322 reads it, telling for each character whether it stands
// outside every quoted string, comment and angle bracket.
class AddressScanner {
public:
    // Call with each character in order; true when it is structure (not inside a quote or a
    // comment, and not a quote, parenthesis or backslash escape itself).
    bool step(QChar c) {
        if (_escaped) {
            _escaped = false;
            return false;
        }
        if ((_quoted || _comment_depth > 0) && c == QLatin1Char('\\')) {
            _escaped = true;
            return false;
        }
        if (_quoted) {
            if (c == QLatin1Char('"')) _quoted = false;
            return false;
        }
        if (c == QLatin1Char('(')) {
            ++_comment_depth;
            return false;
        }
        if (_comment_depth > 0) {
            if (c == QLatin1Char(')')) --_comment_depth;
            return false;
        }
        if (c == QLatin1Char('"')) {
            _quoted = true;
            return false;
        }
        if (c == QLatin1Char('<')) _angle = true;
        else if (c == QLatin1Char('>')) _angle = false;
        return true;
    }
    bool in_angle() const { return _angle; }
    bool closed() const { return !_quoted && _comment_depth == 0 && !_escaped; }
    bool in_comment() const { return _comment_depth > 0; }

private:
    bool _quoted = false;
    bool _escaped = false;
    bool _angle = false;
    int _comment_depth = 0;
};

}  // namespace

QStringList split_address_list(const QString &text, QStringView separators) {
    QStringList pieces;
    AddressScanner scanner;
    qsizetype start = 0;
    const auto take = [&](qsizetype end) {
        const QString piece = text.mid(start, end - start).trimmed();
        if (!piece.isEmpty()) pieces << piece;
        start = end + 1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (scanner.step(c) && !scanner.in_angle() && separators.contains(c)) take(i);
    }
    take(text.size());
    return pieces;
}

std::optional<MailboxText> split_mailbox(const QString &text) {
    // Comments say nothing about where the mail goes.
    QString uncommented;
    AddressScanner scanner;
    for (const QChar c : text) {
        const bool was_comment = scanner.in_comment();
        scanner.step(c);
        if (!was_comment && !scanner.in_comment()) uncommented += c;
    }
    if (!scanner.closed()) return std::nullopt;
    const QString trimmed = uncommented.trimmed();
    if (!trimmed.endsWith(QLatin1Char('>'))) {
        // A bare address whose local part is a quoted string: "john doe"@example.org.
        static const QRegularExpression quoted_local(QStringLiteral("^\"(?:[^\"\\\\]|\\\\.)*\"@[^\"<>@\\s]+$"));
        if (quoted_local.match(trimmed).hasMatch()) return MailboxText{QString(), trimmed};
        if (trimmed.contains(QLatin1Char('<')) || trimmed.contains(QLatin1Char('"'))) return std::nullopt;
        return MailboxText{QString(), trimmed};
    }
    static const QRegularExpression named(
        QStringLiteral("^(?:\"((?:[^\"\\\\]|\\\\.)*)\"|([^\"<>@]*?))\\s*<([^<>]*)>$"));
    const auto match = named.match(trimmed);
    if (!match.hasMatch()) return std::nullopt;
    QString name;
    if (match.capturedStart(1) >= 0) {
        const QString quoted = match.captured(1);
        for (qsizetype i = 0; i < quoted.size(); ++i) {
            if (quoted.at(i) == QLatin1Char('\\') && i + 1 < quoted.size()) ++i;
            name += quoted.at(i);
        }
    } else {
        name = match.captured(2).trimmed();
    }
    return MailboxText{name, match.captured(3).trimmed()};
}

}  // namespace envelorix
