#include "envelorix/mail/mime_reader.h"

#include "envelorix/mail/mail_text.h"

#include <map>

namespace envelorix {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct RawParam {
    QByteArray name;  // lower case, as written (with any "*N" or "*")
    QByteArray value;
};

std::vector<RawParam> split_parameters(const QByteArray &value) {
    std::vector<RawParam> params;
    qsizetype i = value.indexOf(';');
    if (i < 0) return params;
    const qsizetype n = value.size();
    while (i < n) {
        while (i < n && (value[i] == ';' || is_blank(value[i]))) ++i;
        const qsizetype name_start = i;
        while (i < n && value[i] != '=' && value[i] != ';') ++i;
        RawParam param{value.mid(name_start, i - name_start).trimmed().toLower(), {}};
        if (i < n && value[i] == '=') {
            ++i;
            while (i < n && is_blank(value[i])) ++i;
            if (i < n && value[i] == '"') {
                ++i;
                while (i < n && value[i] != '"') {
                    if (value[i] == '\\' && i + 1 < n) ++i;
                    param.value += value[i++];
                }
                ++i;  // closing quote
                while (i < n && value[i] != ';') ++i;
            } else {
                const qsizetype start = i;
                while (i < n && value[i] != ';') ++i;
                param.value = value.mid(start, i - start).trimmed();
            }
        }
        if (!param.name.isEmpty()) params.push_back(std::move(param));
    }
    return params;
}

QByteArray percent_decoded(const QByteArray &text) { return QByteArray::fromPercentEncoding(text); }

}  // namespace

std::optional<QString> mime_header_parameter(const QByteArray &header_value, const QByteArray &name) {
    const QByteArray key = name.toLower();
    const std::vector<RawParam> params = split_parameters(header_value);
    // RFC 2231: name* (one encoded value) or name*0, name*1*, ... (continuations).
    std::map<int, std::pair<QByteArray, bool>> sections;
    std::optional<QByteArray> plain;
    for (const RawParam &param : params) {
        if (param.name == key) {
            if (!plain) plain = param.value;
        } else if (param.name == key + '*') {
            sections.emplace(0, std::make_pair(param.value, true));
        } else if (param.name.startsWith(key + '*')) {
            QByteArray rest = param.name.mid(key.size() + 1);
            const bool encoded = rest.endsWith('*');
            if (encoded) rest.chop(1);
            bool ok = false;
            const int index = rest.toInt(&ok);
            if (ok && index >= 0 && index < 1000) sections.emplace(index, std::make_pair(param.value, encoded));
        }
    }
    if (!sections.empty()) {
        QByteArray charset;
        QByteArray bytes;
        bool first = true;
        for (const auto &[index, section] : sections) {
            QByteArray value = section.first;
            if (section.second) {
                if (first) {
                    const qsizetype a = value.indexOf('\'');
                    const qsizetype b = a >= 0 ? value.indexOf('\'', a + 1) : -1;
                    if (b >= 0) {
                        charset = value.left(a);
                        value = value.mid(b + 1);
                    }
                }
                bytes += percent_decoded(value);
            } else {
                bytes += value;
            }
            first = false;
        }
        return decode_charset_dropping_invalid(bytes, charset.isEmpty() ? QByteArrayLiteral("us-ascii") : charset);
    }
    if (plain) return decoded_header_text(*plain);
    return std::nullopt;
}

std::optional<QByteArray> raw_message_header(const QByteArray &message, const QByteArray &name) {
    const QByteArray wanted = name.toLower();
    qsizetype pos = 0;
    const qsizetype n = message.size();
    while (pos < n) {
        qsizetype end = message.indexOf('\n', pos);
        if (end < 0) end = n;
        QByteArray line = message.mid(pos, end - pos);
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) break;  // end of the header block
        // Gather the folded continuation lines of this header.
        qsizetype next = end + 1;
        while (next < n && (message[next] == ' ' || message[next] == '\t')) {
            qsizetype more = message.indexOf('\n', next);
            if (more < 0) more = n;
            line += message.mid(end, more - end);
            end = more;
            next = end + 1;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == wanted) {
            QByteArray value = unfold_header(line.mid(colon + 1));
            qsizetype start = 0;
            while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
            value = value.mid(start);
            while (value.endsWith(' ') || value.endsWith('\t')) value.chop(1);
            return value;
        }
        pos = next;
    }
    return std::nullopt;
}

}  // namespace envelorix
