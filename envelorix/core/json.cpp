/*
 * Reads, checks and writes JSON on top of nlohmann's Json. Every parse goes through the SAX
 * handler OrderedBuilder, which keeps members in file order, inserts in linear time and caps
 * nesting; ListMemberReader drives the same builder once per member to stream a list, ListScanner
 * checks the grammar and counts members without building anything, and json_list_first_object
 * finds the first object in a list whose text may not yet be complete. Output comes from the two
 * writers with ", " and ": " spacing, and scalars are rendered as text by py_str and py_float.
 */
#include "envelorix/core/json.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/json_stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QLocale>

#include <cctype>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

namespace envelorix {

namespace {

// Every leaf and every object key is printed through here, so bad UTF-8 anywhere in a document
// cannot make printing throw.
std::string scalar_dump(const Json &value) {
    // ensure_ascii=false keeps non-ASCII text as itself; invalid bytes are replaced.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Unlike dump(), this puts a space after each comma and colon: {"a":[1,2]} is written as {"a": [1,
// 2]}, with members in the document's own order.
void write_compact(const Json &value, std::string &out) {
    if (value.is_object()) {
        // Empty containers print as {} and [] with nothing inside, in both writers.
        if (value.empty()) { out += "{}"; return; }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += scalar_dump(Json(it.key()));
            out += ": ";
            write_compact(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) { out += "[]"; return; }
        out += '[';
        bool first = true;
        for (const auto &item : value) {
            if (!first) out += ", ";
            first = false;
            write_compact(item, out);
        }
        out += ']';
    } else {
        out += scalar_dump(value);
    }
}

// Two spaces per level; depth sets the indent of the closing bracket, and a nested value starts on
// its key's line. {"a": [1]} at depth 0 gives {, then   "a": [, then     1, then   ], then } on
// five lines.
void write_pretty(const Json &value, std::string &out, int depth) {
    const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
    const std::string outer(static_cast<size_t>(depth) * 2, ' ');
    if (value.is_object()) {
        if (value.empty()) { out += "{}"; return; }
        out += "{\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            out += scalar_dump(Json(it.key()));
            out += ": ";
            write_pretty(it.value(), out, depth + 1);
        }
        out += '\n';
        out += outer;
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) { out += "[]"; return; }
        out += "[\n";
        bool first = true;
        for (const auto &item : value) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            write_pretty(item, out, depth + 1);
        }
        out += '\n';
        out += outer;
        out += ']';
    } else {
        out += scalar_dump(value);
    }
}

// Gives "nan", "inf" and "-inf" for the special values, and otherwise lays out the shortest
// round-tripping digits itself, so the output does not depend on the locale's number format.
QString py_float(double number) {
    if (std::isnan(number)) return QStringLiteral("nan");
    if (std::isinf(number)) return number > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The shortest digits that read back as the same number, laid out as a person writes
    // them: positional from 1e-4 up to 1e16, an exponent only outside that range.
    const QString scientific = QString::number(number, 'e', QLocale::FloatingPointShortest);
    const qsizetype e = scientific.indexOf(QLatin1Char('e'));
    QString mantissa = scientific.left(e);
    // The exponent text carries its sign, as in "+16" or "-05", which toInt reads as 16 and -5.
    const int exponent = scientific.mid(e + 1).toInt();
    const bool negative = mantissa.startsWith(QLatin1Char('-'));
    if (negative) mantissa.remove(0, 1);
    const QString digits = QString(mantissa).remove(QLatin1Char('.'));
    QString text;
    // 1e16 gives "1e+16" and 0.00001 gives "1e-05"; the exponent always has at least two digits.
    if (exponent < -4 || exponent >= 16) {
        text = digits.left(1);
        if (digits.size() > 1) text += QLatin1Char('.') + digits.mid(1);
        text += QStringLiteral("e") + QLatin1Char(exponent < 0 ? '-' : '+') +
                QString::number(std::abs(exponent)).rightJustified(2, QLatin1Char('0'));
    } else if (exponent < 0) {
        // Exponent -4 with digits "1" gives "0." + "000" + "1" = "0.0001".
        text = QStringLiteral("0.") + QString(-exponent - 1, QLatin1Char('0')) + digits;
    } else if (digits.size() <= exponent + 1) {
        // All digits lie before the point: 123.0 has digits "123" and exponent 2, giving "123.0";
        // 0.0 gives "0.0".
        text = digits + QString(exponent + 1 - digits.size(), QLatin1Char('0')) + QStringLiteral(".0");
    } else {
        // The point falls inside the digits: 1.5 has digits "15" and exponent 0, giving "1.5".
        text = digits.left(exponent + 1) + QLatin1Char('.') + digits.mid(exponent + 1);
    }
    return negative ? QLatin1Char('-') + text : text;
}

}  // namespace

namespace {

// Builds an ordered document by appending members. The library's own ordered parse looks
// every key up linearly while inserting, which makes a 5,000-member run memory cost
// quadratic time on every load. Duplicate keys keep the first position and the last value.
class OrderedBuilder : public nlohmann::json_sax<Json> {
public:
    // Whole only after sax_parse has returned true; when a parse stops early it may hold part of a
    // document.
    Json root;

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t &) override { return add(Json(value)); }
    bool string(string_t &value) override { return add(Json(std::move(value))); }
    bool binary(binary_t &value) override { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t &value) override {
        _pending_key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    // Returning false ends the parse, and sax_parse then returns false to the caller.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

private:
    // keys mirrors the object's member names so a duplicate is found without scanning the members;
    // for a list it stays empty.
    struct Frame {
        Json *container;
        std::unordered_set<std::string> keys;
    };
    // Counted in open containers: the 512th nested bracket is accepted and the 513th ends the
    // parse.
    static constexpr std::size_t MAX_DEPTH = 512;
    std::vector<Frame> _stack;
    // Set by key() just before the member's value arrives; insert reads it only when the open
    // container is an object.
    std::string _pending_key;

    // The pointer returned is kept in a Frame while the new container fills; it stays valid
    // because nothing more is added to the parent until that container closes, so the parent's
    // storage does not move.
    Json *insert(Json &&value) {
        if (_stack.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame &frame = _stack.back();
        if (frame.container->is_array()) {
            auto &array = frame.container->get_ref<Json::array_t &>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto &object = frame.container->get_ref<Json::object_t &>();
        // Only a repeated key pays for a scan: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        if (!frame.keys.insert(_pending_key).second) {
            for (auto &member : object) {
                if (member.first == _pending_key) {
                    member.second = std::move(value);
                    return &member.second;
                }
            }
        }
        // Appends straight to the underlying vector without the ordered map's own key search; the
        // keys set has already ruled out a duplicate.
        object.Json::object_t::Container::emplace_back(_pending_key, std::move(value));
        return &object.back().second;
    }
    bool add(Json &&value) {
        insert(std::move(value));
        return true;
    }
    bool open(Json &&container) {
        // Copying and printing a document recurse once per level; a hostile file must not
        // overflow the stack.
        if (_stack.size() >= MAX_DEPTH) return false;
        Json *inserted = insert(std::move(container));
        _stack.push_back(Frame{inserted, {}});
        return true;
    }
    // The closed container stays in its parent; only the parser's grammar check ensures that an
    // end event matches its start.
    bool close() {
        _stack.pop_back();
        return true;
    }
};

// Hands each member of the outermost list to `each` as soon as it is built, so that a list
// of 100,000 objects never stands whole in memory. Members are built as the document builder
// builds them.
class ListMemberReader : public nlohmann::json_sax<Json> {
public:
    explicit ListMemberReader(const std::function<void(Json &&)> &each) : _each(each) {}

    bool null() override { return scalar([](OrderedBuilder &b) { return b.null(); }); }
    bool boolean(bool value) override { return scalar([&](OrderedBuilder &b) { return b.boolean(value); }); }
    bool number_integer(number_integer_t value) override {
        return scalar([&](OrderedBuilder &b) { return b.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar([&](OrderedBuilder &b) { return b.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t &text) override {
        return scalar([&](OrderedBuilder &b) { return b.number_float(value, text); });
    }
    bool string(string_t &value) override { return scalar([&](OrderedBuilder &b) { return b.string(value); }); }
    bool binary(binary_t &value) override { return scalar([&](OrderedBuilder &b) { return b.binary(value); }); }
    // Keys only arrive inside objects, and an object is only accepted from depth 2 on.
    bool key(string_t &value) override { return _depth >= 2 && _member.key(value); }
    // An object as the whole document is no list and is refused; at depth 1 a new member begins
    // with a fresh builder.
    bool start_object(std::size_t size) override {
        if (_depth == 0) return false;
        if (_depth == 1) _member = OrderedBuilder();
        ++_depth;
        return _member.start_object(size);
    }
    bool end_object() override { return close(_member.end_object()); }
    bool start_array(std::size_t size) override {
        // The outermost list itself is never built, so its members are never gathered in one
        // document.
        if (_depth == 0) {
            _depth = 1;
            return true;
        }
        if (_depth == 1) _member = OrderedBuilder();
        ++_depth;
        return _member.start_array(size);
    }
    bool end_array() override {
        if (_depth == 1) {
            _depth = 0;
            return true;
        }
        return close(_member.end_array());
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    template <typename Event>
    bool scalar(Event event) {
        // A lone scalar as the whole document is no list and is refused; at depth 1 a scalar is a
        // whole member and is handed on at once.
        if (_depth < 1) return false;
        if (_depth >= 2) return event(_member);
        OrderedBuilder member;
        event(member);
        _each(std::move(member.root));
        return true;
    }
    // Depth back at 1 means a member's last bracket has just closed. For [{"a":[1]}, 2] depth runs
    // 1, 2, 3, 2, 1, handing on the object there and then the 2 by itself.
    bool close(bool closed) {
        if (!closed) return false;
        if (--_depth == 1) _each(std::move(_member.root));
        return true;
    }

    // A reference: the callback must outlive the reader, as it does within
    // for_each_json_list_member.
    const std::function<void(Json &&)> &_each;
    OrderedBuilder _member;
    int _depth = 0;  // 1 between the list's members
};

}  // namespace

// Blank text counts as an empty list and returns true. Members are handed on as they are read, so
// a false result can come after some members have already reached `each`.
bool for_each_json_list_member(const QString &text, const std::function<void(Json &&)> &each) {
    const QByteArray bytes = text.trimmed().toUtf8();
    if (bytes.isEmpty()) return true;
    // A UTF-8 byte-order mark is refused here as parse_json_bytes refuses it.
    if (bytes.startsWith("\xEF\xBB\xBF")) return false;
    ListMemberReader reader(each);
    try {
        return Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &reader);
    } catch (const nlohmann::json::exception &) {
        return false;
    }
}

// Every failure, an empty input included, comes back as nullopt; nothing from the parser is thrown
// on.
std::optional<Json> parse_json_bytes(const QByteArray &bytes) {
    // The parser itself rejects ill-formed UTF-8 inside strings and any non-ASCII byte
    // outside them; a byte-order mark is refused too.
    if (bytes.startsWith("\xEF\xBB\xBF")) return std::nullopt;
    OrderedBuilder builder;
    try {
        if (!Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &builder)) return std::nullopt;
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
    return std::move(builder.root);
}

Json parse_json_text(const QString &text, const Json &fallback) {
    const QString trimmed = text.trimmed();
    // Blank text gives the fallback without a parse.
    if (trimmed.isEmpty()) return fallback;
    auto parsed = parse_json_bytes(trimmed.toUtf8());
    return parsed ? *parsed : fallback;
}

namespace {

// A check of the JSON grammar over the text as it is (UTF-16 or UTF-8), counting the members
// of the outermost list: an order of magnitude quicker than a parser that builds every string.
inline char16_t code_of(QChar c) { return c.unicode(); }
// UTF-8 bytes map to 0 to 255: bytes of a multi-byte character pass through strings, and outside a
// string they fail as a number.
inline char16_t code_of(char c) { return static_cast<unsigned char>(c); }

template <typename Char>
class ListScanner {
public:
    // Keeps where the first `objects` members that are objects begin and end.
    ListScanner(const Char *begin, const Char *end, qsizetype objects = 0)
        : _p(begin), _end(end), _objects_to_keep(objects) {}

    // Pairs of pointers into the scanned text, valid only while that text lives.
    std::vector<std::pair<const Char *, const Char *>> kept_objects;

    // The number of members, or -1 when the text is not one JSON list.
    qsizetype count() {
        // The text must begin with [ and nothing but blanks may follow the list, so "[1] x" counts
        // as -1.
        _skip_blank();
        if (_p == _end || code_of(*_p) != u'[') return -1;
        if (!_value(0)) return -1;
        _skip_blank();
        return _p == _end ? _members : -1;
    }

private:
    void _skip_blank() {
        for (; _p != _end; ++_p) {
            const char16_t c = code_of(*_p);
            if (c != u' ' && c != u'\n' && c != u'\r' && c != u'\t') break;
        }
    }
    // Fails at the first differing character or at the end of text: "tru" is no literal.
    bool _literal(const char *word) {
        for (; *word; ++word, ++_p)
            if (_p == _end || code_of(*_p) != char16_t(*word)) return false;
        return true;
    }
    bool _string() {
        ++_p;  // the opening quote
        while (_p != _end) {
            const char16_t c = code_of(*_p);
            ++_p;
            if (c == u'"') return true;
            if (c < 0x20) return false;
            if (c != u'\\') continue;
            if (_p == _end) return false;
            const char16_t escaped = code_of(*_p);
            ++_p;
            if (escaped == u'u') {
                for (int i = 0; i < 4; ++i, ++_p)
                    if (_p == _end || !isxdigit(code_of(*_p) < 0x80 ? int(code_of(*_p)) : 0)) return false;
            } else if (!QStringView(u"\"\\/bfnrt").contains(QChar(escaped))) {
                return false;
            }
        }
        return false;
    }
    // Only called with a character at the pointer. "-" alone and ".5" fail for want of a digit;
    // after "0" the number ends, so in "[01]" the 1 is then refused by the list loop.
    bool _number() {
        const auto digits = [this] {
            const Char *first = _p;
            while (_p != _end && code_of(*_p) >= u'0' && code_of(*_p) <= u'9') ++_p;
            return _p != first;
        };
        if (code_of(*_p) == u'-') ++_p;
        if (_p != _end && code_of(*_p) == u'0') ++_p;
        else if (!digits()) return false;
        if (_p != _end && code_of(*_p) == u'.') {
            ++_p;
            if (!digits()) return false;
        }
        if (_p != _end && (code_of(*_p) == u'e' || code_of(*_p) == u'E')) {
            ++_p;
            if (_p != _end && (code_of(*_p) == u'+' || code_of(*_p) == u'-')) ++_p;
            if (!digits()) return false;
        }
        return true;
    }
    bool _value(int depth) {
        // Every value at depth 1 is a member of the outermost list, which itself sits at depth 0;
        // the count is only used when the whole text proves valid.
        if (depth == 1) ++_members;
        // Printing and copying a document recurse per level; deeper text is not ours.
        if (depth > 512) return false;
        _skip_blank();
        if (_p == _end) return false;
        // With objects set to 2, [1, {"a":1}, {"b":2}, {"c":3}] keeps the second and third
        // members; members that are not objects are counted but never kept.
        if (depth == 1 && code_of(*_p) == u'{' && qsizetype(kept_objects.size()) < _objects_to_keep) {
            const Char *begin = _p;
            if (!_value_here(depth)) return false;
            kept_objects.emplace_back(begin, _p);
            return true;
        }
        return _value_here(depth);
    }
    bool _value_here(int depth) {
        switch (code_of(*_p)) {
        case u'"':
            return _string();
        case u't':
            return _literal("true");
        case u'f':
            return _literal("false");
        case u'n':
            return _literal("null");
        case u'[':
        case u'{': {
            const bool object = code_of(*_p) == u'{';
            const char16_t close = object ? u'}' : u']';
            ++_p;
            _skip_blank();
            if (_p != _end && *_p == close) {
                ++_p;
                return true;
            }
            // An object's members need a string key and a colon before the value. A trailing comma
            // fails: in [1,] the ] reaches _number and is refused.
            for (;;) {
                if (object) {
                    _skip_blank();
                    if (_p == _end || code_of(*_p) != u'"' || !_string()) return false;
                    _skip_blank();
                    if (_p == _end || code_of(*_p) != u':') return false;
                    ++_p;
                }
                if (!_value(depth + 1)) return false;
                _skip_blank();
                if (_p == _end) return false;
                if (*_p == close) {
                    ++_p;
                    return true;
                }
                if (code_of(*_p) != u',') return false;
                ++_p;
            }
        }
        // Also any character that starts no value, which _number refuses because it finds no
        // digit.
        default:
            return _number();
        }
    }

    const Char *_p;
    const Char *_end;
    qsizetype _objects_to_keep = 0;
    qsizetype _members = 0;
};

}  // namespace

// Rebuilds a smaller list text from the kept objects copied as written, inner blanks included,
// joined by commas; with objects at 0 a valid list gives "[]", and invalid text gives nullopt.
std::optional<QString> json_list_head(const QString &text, qsizetype objects) {
    const QString trimmed = text.trimmed();
    ListScanner<QChar> scanner(trimmed.constData(), trimmed.constData() + trimmed.size(), objects);
    if (scanner.count() < 0) return std::nullopt;
    QString head = QStringLiteral("[");
    for (const auto &[begin, end] : scanner.kept_objects) {
        if (head.size() > 1) head += QLatin1Char(',');
        head += QStringView(begin, end);
    }
    return head + QLatin1Char(']');
}

// Steps over leading members without checking them and stops at the first member that begins with
// {, which Json::accept must then pass. Running out of text gives `more` when whole is false and
// `none` when true; an empty list, text that is not a list, or bad separators give the default
// result.
JsonListStart json_list_first_object(std::string_view utf8, bool whole) {
    using State = JsonListStart::State;
    const std::size_t n = utf8.size();
    std::size_t p = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto skip_blank = [&] {
        while (p < n && blank(utf8[p])) ++p;
    };
    // Past the end of a string that starts at p; false when the text ends first.
    const auto skip_string = [&] {
        for (++p; p < n; ++p) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string.
            if (utf8[p] == '\\') ++p;
            else if (utf8[p] == '"') return ++p, true;
        }
        return false;
    };
    // Past the end of the value that starts at p; false when the text ends first.
    const auto skip_value = [&] {
        if (utf8[p] == '"') return skip_string();
        if (utf8[p] != '{' && utf8[p] != '[') {
            while (p < n && utf8[p] != ',' && utf8[p] != ']' && !blank(utf8[p])) ++p;
            // A scalar counts as complete only once a delimiter follows it: "[12" with whole false
            // gives `more`.
            return p < n;
        }
        int depth = 0;
        while (p < n) {
            const char c = utf8[p];
            // Brackets inside strings are stepped over, so in [1, {"a": "}"}] the object found is
            // {"a": "}"}.
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++p;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    };
    const JsonListStart ended{whole ? State::none : State::more, {}};
    skip_blank();
    if (p == n) return ended;
    if (utf8[p] != '[') return {};
    ++p;
    for (;;) {
        skip_blank();
        if (p == n) return ended;
        if (utf8[p] == ']') return {};
        const std::size_t begin = p;
        if (!skip_value()) return ended;
        if (utf8[begin] == '{') {
            const std::string_view object = utf8.substr(begin, p - begin);
            if (!Json::accept(object.begin(), object.end())) return {};
            return {State::found, std::string(object)};
        }
        skip_blank();
        if (p == n) return ended;
        if (utf8[p] != ',') return {};
        ++p;
    }
}

// Gives 0 both for an empty list and for text that is not a valid list.
qsizetype json_list_size(const QString &text) {
    const QString trimmed = text.trimmed();
    const qsizetype members = ListScanner<QChar>(trimmed.constData(), trimmed.constData() + trimmed.size()).count();
    return members < 0 ? 0 : members;
}

qsizetype json_list_size(std::string_view utf8) {
    const qsizetype members = ListScanner<char>(utf8.data(), utf8.data() + utf8.size()).count();
    return members < 0 ? 0 : members;
}

QString to_compact_json(const Json &value) {
    std::string out;
    write_compact(value, out);
    return QString::fromStdString(out);
}

// Appends without clearing out; the value's first line gets no indent, so the caller writes the
// indentation before it.
void append_pretty_json(const Json &value, std::string &out, int depth) { write_pretty(value, out, depth); }

void append_json_string(std::string_view text, std::string &out) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

QString to_pretty_json(const Json &value) {
    std::string out;
    write_pretty(value, out, 0);
    return QString::fromStdString(out);
}

// A missing or unreadable file and one that is not valid JSON alike give the fallback.
Json load_json(const QString &path, const Json &fallback) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fallback;
    auto parsed = parse_json_bytes(file.readAll());
    return parsed ? *parsed : fallback;
}

// QSaveFile writes a temporary file and renames it over path on commit, so readers see either the
// old file or the whole new one; a write error is remembered and makes commit() fail.
void save_file_atomically(const QString &path, const QByteArray &bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw io_error(QStringLiteral("Could not create the folder %1.").arg(info.absolutePath()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw io_error(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    file.write(bytes);
    if (!file.commit())
        throw io_error(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

void save_json(const QString &path, const Json &data) { save_file_atomically(path, to_pretty_json(data).toUtf8()); }

// null gives "None", booleans "True" and "False", strings their text without quotes, floats
// py_float's form, and lists and objects compact JSON such as [1, "a"].
QString py_str(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return QStringLiteral("None");
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::number_float:
        return py_float(value.get<double>());
    default:
        return to_compact_json(value);
    }
}

// A null member counts as absent.
QString json_text(const Json &object, const char *key, const QString &fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    return py_str(*it);
}

// "0" is truthy because it is a non-empty string, while 0, 0.0 and -0.0 are falsy; types not
// listed, binary among them, count as false.
bool json_truthy(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::string: return !value.get_ref<const std::string &>().empty();
    case Json::value_t::number_integer: return value.get<qint64>() != 0;
    case Json::value_t::number_unsigned: return value.get<quint64>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
    }
}

bool json_is_integer(const Json &value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

// Negative integers, floats (3.0 included) and strings give nullopt.
std::optional<quint64> json_unsigned(const Json &object, const char *key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<quint64>();
    if (it->is_number_integer() && it->get<qint64>() >= 0) return quint64(it->get<qint64>());
    return std::nullopt;
}

std::optional<qint64> json_optional_id(const Json &value) {
    if (json_is_integer(value)) return value.get<qint64>();
    if (value.is_string()) {
        bool ok = false;
        // Strings are trimmed first, so " 7 " gives 7; a float gives nullopt.
        const qint64 id = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return id;
    }
    return std::nullopt;
}

}  // namespace envelorix
