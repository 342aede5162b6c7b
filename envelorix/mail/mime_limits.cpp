#include "envelorix/mail/mime_limits.h"

#include "envelorix/mail/gmime_support.h"

#include <QHash>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace envelorix {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What GMime allows after the boundary on a delimiter line.
bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equals_lower(const char *begin, const char *end, const char *word) {
    const std::size_t length = std::strlen(word);
    if (std::size_t(end - begin) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (lower(begin[i]) != word[i]) return false;
    return true;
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

QByteArray without_trailing_lwsp(const char *begin, const char *end) {
    while (end > begin && is_lwsp(end[-1])) --end;
    return QByteArray::fromRawData(begin, end - begin);
}

// The English texts of the translation keys mail_service.limit_parts and its siblings: the
// history shows a stored reason in the interface language by them.
QString over(int limit, const char *what) {
    return QStringLiteral("It holds more than %1 %2, far more than any mail does, and was set aside unread.")
        .arg(limit)
        .arg(QLatin1String(what));
}

// GMime reads a line that the end of its 4 kB buffer cuts otherwise than a whole one: the
// piece after the cut counts as a line of its own, a delimiter cut between its CR and LF goes
// unseen. byte_source_stream ends every read after a line end, so only a line longer than
// GMime's buffer is ever cut. Mail keeps its lines within 998 characters; a line of a header
// block may be longer here, up to well below that buffer, but no line that holds a delimiter.
constexpr qsizetype LONG_HEADER_LINE = 3000;
constexpr qsizetype LONG_DELIMITER_LINE = 998;
// Among header fields (a part without a blank line after them, which mail programs do not
// write), GMime may miss a delimiter line that ends past its buffer, the more often the
// longer the line.
constexpr qsizetype LONG_DELIMITER_IN_HEADER = 60;

// A header field that decides what GMime builds of the block's part, or whose parameters it
// parses.
enum class Field { Other, ContentType, Encoding, Disposition };

struct HeaderBlock {
    bool in_digest = false;  // a part of a multipart/digest: a message when it declares no type
    Field current = Field::Other;
    std::optional<QByteArray> content_type;  // raw value of the last Content-Type field (GMime keeps the last)
    std::optional<QByteArray> encoding;      // raw value of the first Content-Transfer-Encoding
};

struct ContentTypeOwner {
    void operator()(GMimeContentType *type) const {
        if (type) g_object_unref(type);
    }
};

// GMime's reading of a raw header value: unfolded, then its own parser.
std::unique_ptr<GMimeContentType, ContentTypeOwner> parsed_content_type(const HeaderBlock &block) {
    if (!block.content_type)
        return std::unique_ptr<GMimeContentType, ContentTypeOwner>(
            block.in_digest ? g_mime_content_type_new("message", "rfc822") : g_mime_content_type_new("text", "plain"));
    char *unfolded = g_mime_utils_header_unfold(block.content_type->constData());
    GMimeContentType *type = g_mime_content_type_parse(nullptr, unfolded);
    g_free(unfolded);
    return std::unique_ptr<GMimeContentType, ContentTypeOwner>(type);
}

// An attached message GMime parses: one of its message types, not in an encoding it leaves
// to be decoded (it reads such a part as a body, as it reads any other).
bool parsed_as_message(GMimeContentType *type, const HeaderBlock &block) {
    if (!type) return false;
    static const char *const subtypes[] = {"rfc822", "news", "rfc2822", "global"};
    if (std::none_of(std::begin(subtypes), std::end(subtypes),
                     [type](const char *subtype) { return g_mime_content_type_is_type(type, "message", subtype); }))
        return false;
    if (!block.encoding) return true;
    char *unfolded = g_mime_utils_header_unfold(block.encoding->constData());
    const GMimeContentEncoding encoding = g_mime_content_encoding_from_string(unfolded);
    g_free(unfolded);
    return encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
           encoding != GMIME_CONTENT_ENCODING_UUENCODE;
}

// One pass over the lines of a message, in the states GMime's parser goes through: a header
// block (of the message, a part or an attached message) or content, and the multiparts open.
class StructureCount {
public:
    explicit StructureCount(const MimeLimits &limits) : _limits(limits) {}

    MimeCounts counts;
    std::optional<QString> over_limit;

    void run(const QByteArray &message) {
        ensure_gmime_initialized();
        const char *const data = message.constData();
        const char *const stop = data + message.size();
        for (const char *line = data; line < stop;) {
            const char *newline = static_cast<const char *>(std::memchr(line, '\n', std::size_t(stop - line)));
            const char *next = newline ? newline + 1 : stop;
            if (!_line(line, newline ? newline : stop)) return;
            line = next;
        }
        // A header block cut off by the end still declares its part.
        if (_in_header) _end_block();
    }

private:
    struct Open {
        QByteArray boundary;
        bool digest = false;
    };

    const MimeLimits &_limits;
    std::vector<Open> _open;  // innermost last
    // Where each boundary is open on _open, as written and without its trailing blanks.
    QHash<QByteArray, std::vector<int>> _exact;
    QHash<QByteArray, std::vector<int>> _stripped;
    std::map<qsizetype, int> _lengths;  // how many open boundaries have each length
    bool _in_header = true;
    HeaderBlock _block;

    bool _fail(int limit, const char *what) { return _refuse(over(limit, what)); }

    bool _refuse(const QString &reason) {
        over_limit = reason;
        return false;
    }

    // Whether a delimiter of an open multipart stands anywhere in the line: in a long line
    // GMime may see it or not, wherever it stands.
    bool _holds_delimiter(const char *line, const char *end) const {
        if (_open.empty()) return false;
        for (const char *at = line; at + 2 <= end;) {
            at = static_cast<const char *>(std::memchr(at, '-', std::size_t(end - at)));
            if (!at || at + 2 > end) return false;
            if (at[1] == '-') {
                for (const auto &entry : _lengths) {
                    const qsizetype length = entry.first;
                    if (end - (at + 2) < length) break;
                    if (_exact.contains(QByteArray::fromRawData(at + 2, length))) return true;
                }
            }
            ++at;
        }
        return false;
    }

    void _push(const QByteArray &boundary, bool digest) {
        const int index = int(_open.size());
        _open.push_back({boundary, digest});
        ++_lengths[boundary.size()];
        _exact[boundary].push_back(index);
        const QByteArray bare = without_trailing_lwsp(boundary.constData(), boundary.constData() + boundary.size());
        _stripped[QByteArray(bare.constData(), bare.size())].push_back(index);  // a key of its own bytes
    }

    void _pop() {
        const QByteArray boundary = _open.back().boundary;
        _open.pop_back();
        if (--_lengths[boundary.size()] == 0) _lengths.erase(boundary.size());
        const auto forget = [](QHash<QByteArray, std::vector<int>> &where, const QByteArray &key) {
            const auto at = where.find(key);
            at->pop_back();
            if (at->empty()) where.erase(at);
        };
        forget(_exact, boundary);
        forget(_stripped, without_trailing_lwsp(boundary.constData(), boundary.constData() + boundary.size()));
    }

    // The open multipart a delimiter line belongs to, as GMime tells it: from the innermost
    // outwards, the closing delimiter of each before its delimiter, a boundary followed only by
    // white space. -1 when the line delimits none.
    int _delimited(const char *line, const char *end, bool &closing) const {
        if (end - line < 2 || line[0] != '-' || line[1] != '-') return -1;
        const char *rest = line + 2;
        const QByteArray bare = without_trailing_lwsp(rest, end);
        int found = -1;
        closing = false;
        if (bare.endsWith("--")) {
            const auto at = _exact.find(QByteArray::fromRawData(bare.constData(), bare.size() - 2));
            if (at != _exact.end()) {
                found = at->back();
                closing = true;
            }
        }
        const auto at = _stripped.find(bare);
        if (at == _stripped.end()) return found;
        for (auto index = at->rbegin(); index != at->rend() && *index > found; ++index) {
            const QByteArray &boundary = _open[std::size_t(*index)].boundary;
            if (end - rest >= boundary.size() && std::memcmp(rest, boundary.constData(), std::size_t(boundary.size())) == 0) {
                closing = false;
                return *index;
            }
        }
        return found;
    }

    bool _line(const char *line, const char *end) {
        if (end - line > LONG_DELIMITER_LINE && _holds_delimiter(line, end))
            return _refuse(QStringLiteral("It holds a line of more than %1 characters with a part delimiter in it, "
                                          "which no mail does, and was set aside unread.")
                               .arg(LONG_DELIMITER_LINE));
        for (;;) {
            bool closing = false;
            const int delimited = _open.empty() ? -1 : _delimited(line, end, closing);
            if (!_in_header) return delimited < 0 || _delimit(delimited, closing);
            // A delimiter ends the header block as a blank line does; then it is read again
            // in what the block declared.
            if (delimited >= 0) {
                if (end - line > LONG_DELIMITER_IN_HEADER)
                    return _refuse(QStringLiteral("It holds a part delimiter of more than %1 characters among header "
                                                  "fields, which no mail does, and was set aside unread.")
                                       .arg(LONG_DELIMITER_IN_HEADER));
                if (!_end_block()) return false;
                continue;
            }
            if (end == line || (end - line == 1 && *line == '\r')) return _end_block();
            return _header_line(line, end);
        }
    }

    bool _header_line(const char *line, const char *end) {
        if (end - line > LONG_HEADER_LINE)
            return _refuse(QStringLiteral("It holds a header line of more than %1 characters, which no mail does (a line "
                                          "ends within 998), and was set aside unread.")
                               .arg(LONG_HEADER_LINE));
        counts.encoded_words += encoded_words(line, end);
        if (counts.encoded_words > _limits.encoded_words)
            return _fail(_limits.encoded_words, "encoded words in its header fields");
        if (is_blank(*line)) {  // a folded line of the field above
            if (!_parameters(line, end)) return false;
            if (_block.current == Field::ContentType) _block.content_type->append('\n').append(line, end - line);
            else if (_block.current == Field::Encoding) _block.encoding->append('\n').append(line, end - line);
            return true;
        }
        if (++counts.header_fields > _limits.header_fields) return _fail(_limits.header_fields, "header fields");
        _block.current = Field::Other;
        const char *colon = static_cast<const char *>(std::memchr(line, ':', std::size_t(end - line)));
        if (!colon) return true;
        const char *name_end = colon;
        while (name_end > line && is_blank(name_end[-1])) --name_end;
        if (equals_lower(line, name_end, "content-type")) {
            _block.current = Field::ContentType;
            _block.content_type = QByteArray(colon + 1, end - colon - 1);
        } else if (equals_lower(line, name_end, "content-transfer-encoding") && !_block.encoding) {
            _block.current = Field::Encoding;
            _block.encoding = QByteArray(colon + 1, end - colon - 1);
        } else if (equals_lower(line, name_end, "content-disposition")) {
            _block.current = Field::Disposition;
        }
        return _parameters(colon + 1, end);
    }

    // The parameters a line of a Content-Type or Content-Disposition field may hold, counted
    // before any of GMime's parsers reads the field (this count's own among them). GMime parses
    // every such field, the ones a later field replaces too.
    bool _parameters(const char *begin, const char *end) {
        if (_block.current != Field::ContentType && _block.current != Field::Disposition) return true;
        counts.parameters += int(std::count(begin, end, ';'));
        if (counts.parameters > _limits.parameters)
            return _fail(_limits.parameters, "parameters in its Content-Type and Content-Disposition fields");
        return true;
    }

    // What follows the header block: a multipart's content, an attached message's header
    // block, or a body.
    bool _end_block() {
        const HeaderBlock block = std::move(_block);
        _block = HeaderBlock();
        _in_header = false;
        const auto type = parsed_content_type(block);
        if (type && g_mime_content_type_is_type(type.get(), "multipart", "*")) {
            // A multipart without a boundary holds no parts, but is one more level all the same.
            counts.nesting = std::max(counts.nesting, int(_open.size()) + 1);
            if (counts.nesting > _limits.nesting) return _fail(_limits.nesting, "multiparts nested inside each other");
            if (const char *boundary = g_mime_content_type_get_parameter(type.get(), "boundary"))
                _push(QByteArray(boundary), g_mime_content_type_is_type(type.get(), "multipart", "digest"));
        } else if (parsed_as_message(type.get(), block)) {
            if (++counts.attached_messages > _limits.attached_messages)
                return _fail(_limits.attached_messages, "attached messages");
            _in_header = true;
        }
        return true;
    }

    // A delimiter line of the open multipart at `index`: every multipart opened inside it and
    // never closed ends here; then it ends too, or a part of it begins.
    bool _delimit(int index, bool closing) {
        while (int(_open.size()) - 1 > index) _pop();
        if (closing) {
            _pop();
            return true;
        }
        if (++counts.parts > _limits.parts) return _fail(_limits.parts, "parts");
        _in_header = true;
        _block.in_digest = _open.back().digest;
        return true;
    }
};

}  // namespace

MimeCounts count_mime_structure(const QByteArray &message, const MimeLimits &limits) {
    StructureCount count(limits);
    count.run(message);
    return count.counts;
}

std::optional<QString> mime_limits_exceeded(const QByteArray &message, const MimeLimits &limits) {
    StructureCount count(limits);
    count.run(message);
    return count.over_limit;
}

}  // namespace envelorix
