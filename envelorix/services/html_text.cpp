#include "envelorix/services/html_text.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/mail_template_service.h"

#include <QRegularExpression>

#include <cstring>
#include <optional>
#include <utility>

namespace envelorix {

namespace {

bool is_word(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
}

bool is_space(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\r' || u == u'\f' || u == u'\v';
}

bool is_letter(QChar c, char lower) { return c.unicode() == char16_t(lower) || c.unicode() == char16_t(lower - 32); }

// A link of the HTML: `<a ... href="URL" ...>label</a>`, by position.
struct Link {
    qsizetype start = 0, end = 0;                // the whole element
    qsizetype label_start = 0, label_end = 0;
    qsizetype url_start = 0, url_end = 0;
};

// Finds the links from the first to the last in one pass. A regular expression reading the
// same (`<a\b[^>]*?\bhref\s*=\s*("…"|'…')[^>]*>(.*?)</a\s*>`) tries every `<a` against the
// rest of the text when no `</a>` follows: a few MB of unclosed links took minutes. Here
// every stretch of the text is read a bounded number of times, and the links found are those
// the expression finds:
// - the attributes of an `<a` are read up to its first `>`; when none of them is an href whose
//   value closes, with a `>` and then a `</a>` after it, no `<a` before that `>` has one either;
// - a quoted value ends at the next quote of its kind, so values of one kind never overlap;
// - once no `</a>` starts after a place, no later search for one looks past it.
class LinkScanner {
public:
    LinkScanner(const QString &html, const std::function<bool()> &stop)
        : _text(html), _n(html.size()), _stop(stop), _last_gt(html.lastIndexOf(QLatin1Char('>'))), _no_close_from(_n) {}

    std::optional<Link> next() {
        while (_at < _n) {
            const qsizetype open = _next_open(_at);
            // A link needs a `>` and then a `</a>` after its start.
            if (open < 0 || open >= _no_close_from) return std::nullopt;
            const qsizetype gt = _next_gt(open + 2);
            if (gt < 0) return std::nullopt;
            if (std::optional<Link> link = _link_at(open, gt)) {
                _at = link->end;
                return link;
            }
            _at = gt + 1;
        }
        return std::nullopt;
    }

private:
    void _progress(qsizetype to) {
        if (to - _checked_at < (qsizetype(1) << 20)) return;
        _checked_at = to;
        check_reading_stopped(_stop);
    }

    // The first `>` at `from` or after it (-1 when none). The values of an `<a`'s attributes
    // may each end before a `>` far away: the stretch known to hold none is not read again.
    qsizetype _next_gt(qsizetype from) {
        if (from >= _gt_from && from <= _gt_at) return _gt_at < _n ? _gt_at : -1;
        if (from < _gt_from && _gt_from <= _gt_at) {
            const qsizetype found = QStringView(_text).sliced(from, _gt_from - from).indexOf(QLatin1Char('>'));
            if (found >= 0) _gt_at = from + found;
        } else {
            const qsizetype found = _text.indexOf(QLatin1Char('>'), from);
            _gt_at = found < 0 ? _n : found;
        }
        _gt_from = from;
        return _gt_at < _n ? _gt_at : -1;
    }

    qsizetype _next_open(qsizetype from) {
        for (qsizetype i = from; i + 1 < _n; ++i) {
            _progress(i);
            if (_text[i] != QLatin1Char('<') || !is_letter(_text[i + 1], 'a')) continue;
            if (i + 2 < _n && is_word(_text[i + 2])) continue;
            return i;
        }
        _progress(_n);
        return -1;
    }

    // The quote that opens an href value at `h` (`href`, blanks, `=`, blanks), or -1.
    qsizetype _href_value_quote(qsizetype h) const {
        if (h + 4 > _n || (h > 0 && is_word(_text[h - 1]))) return -1;
        if (!is_letter(_text[h], 'h') || !is_letter(_text[h + 1], 'r') || !is_letter(_text[h + 2], 'e') ||
            !is_letter(_text[h + 3], 'f'))
            return -1;
        qsizetype i = h + 4;
        while (i < _n && is_space(_text[i])) ++i;
        if (i >= _n || _text[i] != QLatin1Char('=')) return -1;
        ++i;
        while (i < _n && is_space(_text[i])) ++i;
        if (i >= _n || (_text[i] != QLatin1Char('"') && _text[i] != QLatin1Char('\''))) return -1;
        return i;
    }

    // The first `</a>` that starts at `from` or after it, as start and end; none when none
    // starts before the place past which none starts (which then moves to `from`).
    std::optional<std::pair<qsizetype, qsizetype>> _close(qsizetype from) {
        for (qsizetype i = _text.indexOf(QLatin1Char('<'), from); i >= 0 && i < _no_close_from;
             i = _text.indexOf(QLatin1Char('<'), i + 1)) {
            _progress(i);
            if (i + 2 >= _n || _text[i + 1] != QLatin1Char('/') || !is_letter(_text[i + 2], 'a')) continue;
            qsizetype j = i + 3;
            while (j < _n && is_space(_text[j])) ++j;
            if (j < _n && _text[j] == QLatin1Char('>')) return std::pair(i, j + 1);
            i = j - 1;
        }
        _no_close_from = std::min(_no_close_from, from);
        return std::nullopt;
    }

    std::optional<Link> _link_at(qsizetype open, qsizetype gt) {
        for (qsizetype h = open + 2; h < gt; ++h) {
            _progress(h);
            const qsizetype quote = _href_value_quote(h);
            if (quote < 0) continue;
            const qsizetype value_end = _text.indexOf(_text[quote], quote + 1);
            if (value_end < 0 || value_end >= _last_gt) continue;  // unclosed, or no `>` after it
            const qsizetype tag_end = _next_gt(value_end + 1);
            if (const auto close = _close(tag_end + 1))
                return Link{open, close->second, tag_end + 1, close->first, quote + 1, value_end};
        }
        return std::nullopt;
    }

    const QString &_text;
    const qsizetype _n;
    const std::function<bool()> &_stop;
    const qsizetype _last_gt;
    qsizetype _at = 0;
    qsizetype _checked_at = 0;
    qsizetype _no_close_from;  // no `</a>` starts here or after
    // No `>` stands from _gt_from up to _gt_at, where one stands (_n: none after _gt_from).
    qsizetype _gt_from = 1;
    qsizetype _gt_at = 0;
};

// The passes that turn the HTML left after the links into lines, each one reading the text
// once and looking at the stop every MB. None makes the text longer, so each writes what it
// keeps over what it has read, in place. A regular expression per pass made a body of 100 MB
// of tags take most of a minute.
class TextPass {
public:
    TextPass(QString &text, const std::function<bool()> &stop)
        : _text(text), _data(text.data()), _n(text.size()), _stop(stop) {}
    ~TextPass() { _text.truncate(_written); }
    qsizetype size() const { return _n; }
    QChar at(qsizetype i) const { return _data[i]; }
    // Where the next `c` stands at `from` or after it; -1 when none.
    qsizetype find(QChar c, qsizetype from) const {
        if (from >= _n) return -1;
        const qsizetype at = QStringView(_data + from, _n - from).indexOf(c);
        return at < 0 ? -1 : from + at;
    }
    void keep(qsizetype from, qsizetype to) {
        if (_written != from) std::memmove(_data + _written, _data + from, std::size_t(to - from) * sizeof(QChar));
        _written += to - from;
    }
    void write(QStringView text) {
        std::memcpy(_data + _written, text.data(), std::size_t(text.size()) * sizeof(QChar));
        _written += text.size();
    }
    void progress(qsizetype at) {
        if (at - _checked_at < (qsizetype(1) << 20)) return;
        _checked_at = at;
        check_reading_stopped(_stop);
    }

private:
    QString &_text;
    QChar *_data;
    const qsizetype _n;
    const std::function<bool()> &_stop;
    qsizetype _written = 0;
    qsizetype _checked_at = 0;
};

// Each run of `is_run` characters, at least `least` long, becomes `with`.
void replace_runs(QString &text, bool (*is_run)(QChar), qsizetype least, QStringView with,
                  const std::function<bool()> &stop) {
    TextPass pass(text, stop);
    qsizetype kept = 0;
    for (qsizetype i = 0; i < pass.size();) {
        pass.progress(i);
        if (!is_run(pass.at(i))) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < pass.size() && is_run(pass.at(end))) ++end;
        if (end - i >= least) {
            pass.keep(kept, i);
            pass.write(with);
            kept = end;
        }
        i = end;
    }
    pass.keep(kept, pass.size());
}

bool is_line_end(QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n'); }
bool is_blank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }
bool is_new_line(QChar c) { return c == QLatin1Char('\n'); }

// Each tag `<NAME\s*/?>` (NAME in any case; `slash`: the `/` may stand before the `>`) becomes
// `with`; `closing`: the tag is `</NAME\s*>`.
void replace_tags(QString &text, const char *name, bool closing, bool slash, QStringView with,
                  const std::function<bool()> &stop) {
    TextPass pass(text, stop);
    qsizetype kept = 0;
    const qsizetype n = pass.size();
    for (qsizetype i = pass.find(QLatin1Char('<'), 0); i >= 0; i = pass.find(QLatin1Char('<'), i + 1)) {
        pass.progress(i);
        qsizetype j = i + 1;
        if (closing) {
            if (j >= n || pass.at(j) != QLatin1Char('/')) continue;
            ++j;
        }
        bool named = true;
        for (const char *letter = name; *letter && named; ++letter, ++j) named = j < n && is_letter(pass.at(j), *letter);
        if (!named) continue;
        while (j < n && is_space(pass.at(j))) ++j;
        if (slash && j < n && pass.at(j) == QLatin1Char('/')) ++j;
        if (j >= n || pass.at(j) != QLatin1Char('>')) continue;
        pass.keep(kept, i);
        pass.write(with);
        kept = j + 1;
        i = j;
    }
    pass.keep(kept, n);
}

// Every `<…>` with something between the brackets goes.
void drop_tags(QString &text, const std::function<bool()> &stop) {
    TextPass pass(text, stop);
    qsizetype kept = 0;
    for (qsizetype i = pass.find(QLatin1Char('<'), 0); i >= 0;) {
        pass.progress(i);
        const qsizetype end = pass.find(QLatin1Char('>'), i + 1);
        if (end < 0) break;  // no tag closes any more
        if (end == i + 1) {
            i = pass.find(QLatin1Char('<'), i + 1);
            continue;
        }
        pass.keep(kept, i);
        kept = end + 1;
        i = pass.find(QLatin1Char('<'), end + 1);
    }
    pass.keep(kept, pass.size());
}

// Blanks around each line end go: ` *\n *` becomes one line end.
void drop_blanks_at_line_ends(QString &text, const std::function<bool()> &stop) {
    TextPass pass(text, stop);
    qsizetype kept = 0;
    const qsizetype n = pass.size();
    for (qsizetype i = 0; i < n;) {
        pass.progress(i);
        const QChar c = pass.at(i);
        if (c != QLatin1Char(' ') && c != QLatin1Char('\n')) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < n && pass.at(end) == QLatin1Char(' ')) ++end;
        if (end >= n || pass.at(end) != QLatin1Char('\n')) {
            i = end;
            continue;
        }
        ++end;
        while (end < n && pass.at(end) == QLatin1Char(' ')) ++end;
        pass.keep(kept, i);
        pass.write(u"\n");
        kept = end;
        i = end;
    }
    pass.keep(kept, n);
}

}  // namespace

QString html_to_text(const QString &html, const std::function<bool()> &stop) {
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    // A link keeps its address: "text (URL)", or the text alone when it is the address.
    QString text;
    qsizetype last = 0;
    LinkScanner links(html, stop);
    while (const std::optional<Link> link = links.next()) {
        text += QStringView(html).mid(last, link->start - last);
        last = link->end;
        const QString url = decode_html_references(html.mid(link->url_start, link->url_end - link->url_start)).trimmed();
        const QString label = html.mid(link->label_start, link->label_end - link->label_start);
        // Most labels hold no tag: the expression is spared for them.
        const QString shown =
            (label.contains(QLatin1Char('<')) ? QString(label).replace(tag, QString()) : label).simplified();
        const bool same = shown == url || QStringLiteral("mailto:") + shown == url;
        if (url.isEmpty() || url.startsWith(QLatin1Char('#')) || same) text += label;
        else if (shown.isEmpty()) text += label + url;
        else text += label + QStringLiteral(" (") + url + QLatin1Char(')');
    }
    text += QStringView(html).mid(last);
    // Line ends in the source are white space in HTML; the tags make the lines.
    replace_runs(text, is_line_end, 1, u" ", stop);
    replace_tags(text, "br", false, true, u"\n", stop);
    replace_tags(text, "p", true, false, u"\n\n", stop);
    drop_tags(text, stop);
    replace_runs(text, is_blank, 1, u" ", stop);
    drop_blanks_at_line_ends(text, stop);
    // One blank line between paragraphs, also where the HTML holds empty ones.
    replace_runs(text, is_new_line, 3, u"\n\n", stop);
    check_reading_stopped(stop);
    return text.trimmed();
}

}  // namespace envelorix
