#include "envelorix/mail/mime_limits.h"

#include <QHash>
#include <algorithm>
#include <cstring>
#include <vector>

namespace envelorix {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Where `word` (lower case) starts in [begin, end), any letter case; end when nowhere.
const char *find_word(const char *begin, const char *end, const char *word) {
    const std::size_t length = std::strlen(word);
    for (const char *at = begin; at + length <= end; ++at) {
        std::size_t i = 0;
        while (i < length && lower(at[i]) == word[i]) ++i;
        if (i == length) return at;
    }
    return end;
}

// "=?charset?B?" or "=?charset?Q?" starting at each "=?" of the line.
int encoded_words(const char *begin, const char *end) {
    int count = 0;
    for (const char *at = begin; at + 1 < end; ++at) {
        if (at[0] != '=' || at[1] != '?') continue;
        const char *p = at + 2;
        while (p < end && *p != '?' && !is_blank(*p) && p - at < 80) ++p;
        if (p + 2 < end && p > at + 2 && *p == '?' && (lower(p[1]) == 'b' || lower(p[1]) == 'q') && p[2] == '?') {
            ++count;
            at = p + 2;
        }
    }
    return count;
}

// The boundary parameter's value in the field's text so far; none when it names none.
std::optional<QByteArray> boundary_in(const char *begin, const char *end) {
    const char *at = find_word(begin, end, "boundary");
    if (at == end) return std::nullopt;
    const char *p = at + 8;
    while (p < end && is_blank(*p)) ++p;
    if (p == end || *p != '=') return std::nullopt;
    ++p;
    while (p < end && is_blank(*p)) ++p;
    QByteArray value;
    if (p < end && *p == '"') {
        for (++p; p < end && *p != '"'; ++p) {
            if (*p == '\\' && p + 1 < end) ++p;
            value += *p;
        }
    } else {
        const char *start = p;
        while (p < end && *p != ';' && !is_blank(*p)) ++p;
        value = QByteArray(start, p - start);
    }
    if (value.isEmpty()) return std::nullopt;
    return value;
}

// The English texts of the translation keys mail_service.limit_parts and its siblings: the
// history shows a stored reason in the interface language by them.
QString over(int limit, const char *what) {
    return QStringLiteral("It holds more than %1 %2, far more than any mail does, and was set aside unread.")
        .arg(limit)
        .arg(QLatin1String(what));
}

}  // namespace

std::optional<QString> mime_limits_exceeded(const QByteArray &message) {
    // The multiparts open at this place, innermost last, and how often each boundary is open.
    std::vector<QByteArray> open;
    QHash<QByteArray, int> open_count;
    bool in_header = true;
    bool next_block_is_message = false;  // the block declares an attached message: its headers follow
    bool in_content_type = false;
    bool multipart = false;
    int parts = 0, attached = 0, fields = 0, words = 0;

    const char *const data = message.constData();
    const char *const stop = data + message.size();
    for (const char *line = data; line < stop;) {
        const char *newline = static_cast<const char *>(std::memchr(line, '\n', std::size_t(stop - line)));
        const char *next = newline ? newline + 1 : stop;
        const char *end = newline ? newline : stop;
        if (end > line && end[-1] == '\r') --end;
        if (in_header) {
            if (end == line) {
                in_header = next_block_is_message;
                next_block_is_message = false;
                in_content_type = false;
            } else {
                if (!is_blank(*line)) {
                    if (++fields > MimeLimits::MAX_HEADER_FIELDS)
                        return over(MimeLimits::MAX_HEADER_FIELDS, "header fields");
                    const char *colon = static_cast<const char *>(std::memchr(line, ':', std::size_t(end - line)));
                    in_content_type = colon && find_word(line, colon, "content-type") == line &&
                                      std::all_of(line + 12, colon, [](char c) { return is_blank(c); });
                    multipart = false;
                }
                words += encoded_words(line, end);
                if (words > MimeLimits::MAX_ENCODED_WORDS)
                    return over(MimeLimits::MAX_ENCODED_WORDS, "encoded words in its header fields");
                if (in_content_type) {
                    if (find_word(line, end, "message/rfc822") != end || find_word(line, end, "message/global") != end) {
                        next_block_is_message = true;
                        if (++attached > MimeLimits::MAX_ATTACHED_MESSAGES)
                            return over(MimeLimits::MAX_ATTACHED_MESSAGES, "attached messages");
                    }
                    multipart = multipart || find_word(line, end, "multipart/") != end;
                    if (multipart) {
                        if (const auto boundary = boundary_in(line, end)) {
                            open.push_back(*boundary);
                            ++open_count[*boundary];
                            if (int(open.size()) > MimeLimits::MAX_NESTING)
                                return over(MimeLimits::MAX_NESTING, "multiparts nested inside each other");
                            multipart = false;  // one boundary a field
                        }
                    }
                }
            }
        } else if (end - line >= 2 && line[0] == '-' && line[1] == '-' && !open.empty()) {
            const char *last = end;
            while (last > line + 2 && is_blank(last[-1])) --last;
            QByteArray candidate = QByteArray::fromRawData(line + 2, last - line - 2);
            bool closing = false;
            if (!open_count.value(candidate) && candidate.endsWith("--")) {
                candidate.chop(2);
                closing = true;
            }
            if (open_count.value(candidate)) {
                // Multiparts opened inside this one and never closed end here.
                while (open.back() != candidate) {
                    if (--open_count[open.back()] == 0) open_count.remove(open.back());
                    open.pop_back();
                }
                if (closing) {
                    if (--open_count[candidate] == 0) open_count.remove(candidate);
                    open.pop_back();
                } else {
                    if (++parts > MimeLimits::MAX_PARTS) return over(MimeLimits::MAX_PARTS, "parts");
                    in_header = true;
                    in_content_type = false;
                    next_block_is_message = false;
                }
            }
        }
        line = next;
    }
    return std::nullopt;
}

}  // namespace envelorix
