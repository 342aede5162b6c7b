// Reading single answer lines of an IMAP server: the codes of a SELECT answer, the items of a
// FETCH answer and the name of a LIST answer, each as the server means it.

#include "envelorix/mail/imap_client.h"

#include "envelorix/mail/uid_set.h"

#include <QRegularExpression>

namespace envelorix {

bool written_as_number(const QByteArray &text) {
    const qsizetype from = text.startsWith('-') || text.startsWith('+') ? 1 : 0;
    if (text.size() <= from) return false;
    for (qsizetype i = from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool is_fetch_answer(const QByteArray &line) {
    if (!line.startsWith("* ")) return false;
    const qsizetype space = line.indexOf(' ', 2);
    if (space <= 2) return false;
    for (qsizetype i = 2; i < space; ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return line.mid(space + 1, 6).toUpper() == "FETCH ";
}

std::optional<quint64> uid_validity(const ImapResponse &select_answer) {
    static const QRegularExpression code(QStringLiteral("\\[UIDVALIDITY ([0-9]+)\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const ImapLine &line : select_answer.untagged) {
        const auto match = code.match(QString::fromLatin1(line.text));
        if (match.hasMatch()) return imap_number(match.captured(1).toLatin1(), 1);
    }
    return std::nullopt;
}

namespace {

// Reads the quoted string that starts at text[at] (a '"'), undoing its escapes; moves at past it.
std::optional<QByteArray> read_quoted(const QByteArray &text, qsizetype &at) {
    QByteArray value;
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return value;
        }
        if (c == '\\') {
            if (++i >= text.size()) return std::nullopt;
            if (text[i] != '\\' && text[i] != '"') return std::nullopt;
        }
        value += text[i];
    }
    return std::nullopt;
}

// Walks the items of one FETCH answer line. A "{n}" is a literal only where the reader found
// one (ImapLine::literal_at), so bytes that merely look like one never take its place.
class FetchItemWalk {
public:
    explicit FetchItemWalk(const ImapLine &line) : _line(line), _text(line.text) {}

    FetchItems walk() {
        FetchItems found;
        if (!is_fetch_answer(_text)) return found;
        _at = _text.indexOf(' ', 2) + 7;  // past "FETCH "
        _skip_blanks();
        if (!_take('(')) return found;
        for (;;) {
            _skip_blanks();
            if (_at >= _text.size()) return found;  // still being read, or cut off
            if (_take(')')) break;
            FetchItem item;
            if (!_name(item.name) || !_take(' ')) return found;
            _skip_blanks();
            const Value value = _value(item);
            if (value == Value::Pending) found.items.push_back(std::move(item));
            if (value != Value::Read) return found;
            found.items.push_back(std::move(item));
        }
        _skip_blanks();
        found.whole = _at == _text.size() && _next_literal == _line.literals.size();
        return found;
    }

private:
    enum class Value { Read, Pending, Broken };

    void _skip_blanks() {
        while (_at < _text.size() && _text[_at] == ' ') ++_at;
    }
    bool _take(char c) {
        if (_at >= _text.size() || _text[_at] != c) return false;
        ++_at;
        return true;
    }

    // "BODY[HEADER.FIELDS (SUBJECT)]<0>": an atom, then a section and an origin as written.
    bool _name(QByteArray &name) {
        const qsizetype start = _at;
        while (_at < _text.size() && !QByteArrayView(" ()[{\"").contains(_text[_at])) ++_at;
        if (_at == start) return false;
        if (_at < _text.size() && _text[_at] == '[') {
            const qsizetype close = _text.indexOf(']', _at);
            if (close < 0) return false;
            _at = close + 1;
            if (_at < _text.size() && _text[_at] == '<') {
                const qsizetype end = _text.indexOf('>', _at);
                if (end < 0) return false;
                _at = end + 1;
            }
        }
        name = _text.mid(start, _at - start);
        return true;
    }

    // The literal whose "{n}" starts at _at: its index in the line's literals.
    std::optional<qsizetype> _literal() {
        const qsizetype close = _text.indexOf('}', _at);
        if (close < 0) return std::nullopt;
        QByteArray size = _text.mid(_at + 1, close - _at - 1);
        if (size.endsWith('+')) size.chop(1);
        if (size.isEmpty() || !written_as_number(size) || size.startsWith('-') || size.startsWith('+'))
            return std::nullopt;
        const qsizetype end = close + 1;
        // Lines put together by hand name no places: each marker is taken for the next literal.
        const bool placed = !_line.literal_at.isEmpty() || _line.literals.isEmpty();
        if (placed && (_next_literal >= _line.literal_at.size() || _line.literal_at[_next_literal] != end))
            return std::nullopt;
        if (!placed && _next_literal >= _line.literals.size()) return std::nullopt;
        _at = end;
        return _next_literal++;
    }

    Value _value(FetchItem &item) {
        if (_at >= _text.size()) return Value::Broken;
        const char c = _text[_at];
        if (c == '"') {
            item.value = read_quoted(_text, _at);
            return item.value ? Value::Read : Value::Broken;
        }
        if (c == '{' || (c == '~' && _at + 1 < _text.size() && _text[_at + 1] == '{')) {  // "~{n}": binary
            if (c == '~') ++_at;
            const auto index = _literal();
            if (!index) return Value::Broken;
            item.literal = true;
            if (*index >= _line.literals.size()) return Value::Pending;
            item.value = _line.literals[*index];
            return Value::Read;
        }
        if (c == '(') return _skip_list() ? Value::Read : Value::Broken;
        const qsizetype start = _at;
        while (_at < _text.size() && _text[_at] != ' ' && _text[_at] != ')') {
            if (QByteArrayView("({\"").contains(_text[_at])) return Value::Broken;
            ++_at;
        }
        const QByteArray atom = _text.mid(start, _at - start);
        if (atom.toUpper() != "NIL") item.value = atom;
        return Value::Read;
    }

    // A parenthesized list, nested lists, quoted strings and literals inside it.
    bool _skip_list() {
        int depth = 0;
        while (_at < _text.size()) {
            const char c = _text[_at];
            if (c == '"') {
                if (!read_quoted(_text, _at)) return false;
                continue;
            }
            if (c == '{' || (c == '~' && _at + 1 < _text.size() && _text[_at + 1] == '{')) {
                if (c == '~') ++_at;
                const auto index = _literal();
                if (!index || *index >= _line.literals.size()) return false;
                continue;
            }
            ++_at;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return true;
        }
        return false;
    }

    const ImapLine &_line;
    const QByteArray &_text;
    qsizetype _at = 0;
    qsizetype _next_literal = 0;
};

}  // namespace

FetchItems fetch_items(const ImapLine &line) { return FetchItemWalk(line).walk(); }

QByteArray fetch_item_kind(const QByteArray &name) {
    qsizetype end = 0;
    while (end < name.size() && name[end] != '[' && name[end] != '<') ++end;
    QByteArray kind = name.left(end).toUpper();
    if (kind.endsWith(".PEEK")) kind.chop(5);
    return kind;
}

std::vector<QByteArray> fetch_item_kinds(const QByteArray &items) {
    // Names at the top of the list; a section's own words ("HEADER.FIELDS (SUBJECT)") are none.
    std::vector<QByteArray> kinds;
    QByteArray name;
    int sections = 0;
    const auto end_name = [&] {
        if (!name.isEmpty()) kinds.push_back(fetch_item_kind(name));
        name.clear();
    };
    for (const char c : items) {
        if (c == '[') ++sections;
        else if (c == ']') sections = std::max(0, sections - 1);
        else if (sections > 0) continue;
        else if (c == ' ' || c == '(' || c == ')') end_name();
        else name += c;
    }
    end_name();
    return kinds;
}

std::optional<QByteArray> fetch_item(const ImapLine &line, const QByteArray &name) {
    const FetchItems found = fetch_items(line);
    if (!found.whole) return std::nullopt;
    for (const FetchItem &item : found.items)
        if (item.name.compare(name, Qt::CaseInsensitive) == 0) return item.value;
    return std::nullopt;
}

std::optional<QByteArray> FetchItems::uid_text() const {
    for (const FetchItem &item : items)
        if (item.name.compare("UID", Qt::CaseInsensitive) == 0 && !item.literal && item.value &&
            written_as_number(*item.value))
            return item.value;
    return std::nullopt;
}

std::optional<quint64> fetch_answer_uid(const ImapLine &line) {
    const FetchItems found = fetch_items(line);
    const auto written = found.whole ? found.uid_text() : std::nullopt;
    return written ? parse_uid(*written) : std::nullopt;
}

std::optional<QByteArray> list_answer_name(const ImapLine &line) {
    const QByteArray &text = line.text;
    if (!text.toUpper().startsWith("* LIST ")) return std::nullopt;
    qsizetype at = 7;
    const auto skip_blanks = [&] {
        while (at < text.size() && text[at] == ' ') ++at;
    };
    skip_blanks();
    if (at >= text.size() || text[at] != '(') return std::nullopt;
    const qsizetype flags_end = text.indexOf(')', at);
    if (flags_end < 0) return std::nullopt;
    at = flags_end + 1;
    skip_blanks();
    // The hierarchy delimiter: NIL or a quoted character.
    if (text.mid(at, 3).toUpper() == "NIL") {
        at += 3;
    } else if (at < text.size() && text[at] == '"') {
        if (!read_quoted(text, at)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (at >= text.size() || text[at] != ' ') return std::nullopt;
    skip_blanks();
    const QByteArray rest = text.mid(at).trimmed();
    if (rest.isEmpty()) return std::nullopt;
    if (rest.startsWith('"')) {
        qsizetype name_at = 0;
        const auto name = read_quoted(rest, name_at);
        if (!name || name_at != rest.size()) return std::nullopt;
        return name;
    }
    if (rest.startsWith('{')) {
        if (!rest.endsWith('}') || line.literals.isEmpty()) return std::nullopt;
        return line.literals.last();
    }
    if (rest.contains(' ') || rest.contains('"')) return std::nullopt;
    return rest;
}

}  // namespace envelorix
