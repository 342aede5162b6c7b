/*
 * Turns shell-style patterns into anchored regular expressions and splits patterns at typed
 * separators, working on pieces that keep typed text apart from filled-in values. append_wildcards
 * translates only typed pieces, while wildcard_expression escapes each value whole, so a "*"
 * inside a value matches only a star. split_pattern cuts typed text at the separator, and
 * trimmed_typed then strips the typed blanks at each part's ends. The string overloads wrap their
 * text as one typed piece and build a fresh expression on each call.
 */
#include "envelorix/engine/shared/file_patterns.h"

#include <QStringList>
#include <algorithm>

namespace envelorix {

namespace {

// The typed text's wildcards as expression syntax; an unclosed set is a literal bracket.
void append_wildcards(QString &expression, const QString &typed) {
    const qsizetype length = typed.size();
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = typed.at(i);
        if (c == QLatin1Char('*')) {
            expression += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            expression += QLatin1Char('.');
        } else if (c == QLatin1Char('[')) {
            // Looks for the set's closing bracket; a ']' right after '[' or '[!' is a member, not
            // the close, so "[]a]" is the set of ']' and 'a'.
            qsizetype j = i + 1;
            if (j < length && typed.at(j) == QLatin1Char('!')) ++j;
            if (j < length && typed.at(j) == QLatin1Char(']')) ++j;
            while (j < length && typed.at(j) != QLatin1Char(']')) ++j;
            // With no closing bracket, the '[' becomes a literal and the rest is read on as
            // ordinary text, so "a[b" matches only "a[b".
            if (j >= length) {
                expression += QStringLiteral("\\[");
                continue;
            }
            QString set = typed.mid(i + 1, j - i - 1);
            QString body;
            if (set.startsWith(QLatin1Char('!'))) {
                body = QStringLiteral("^");
                set = set.mid(1);
            }
            for (const QChar member : set) {
                // Escapes the characters that would end or negate the class; '-' is left alone, so
                // "[a-c]" keeps its range. Example: "[!]x]" gives "[^\]x]".
                if (member == QLatin1Char('\\') || member == QLatin1Char('^') || member == QLatin1Char('[') ||
                    member == QLatin1Char(']'))
                    body += QLatin1Char('\\');
                body += member;
            }
            expression += QLatin1Char('[') + body + QLatin1Char(']');
            // Resumes after the closing bracket, which the loop's increment skips.
            i = j;
        } else {
            expression += QRegularExpression::escape(QString(c));
        }
    }
}

bool is_blank(QChar c) { return c.isSpace(); }

// The pattern without the blanks the user typed at its ends; values keep theirs.
PatternText trimmed_typed(PatternText pattern) {
    // Stops at the first value from either end, so the value's own blanks, and typed blanks beyond
    // it, are kept.
    while (!pattern.empty() && !pattern.front().value) {
        QString &text = pattern.front().text;
        qsizetype cut = 0;
        while (cut < text.size() && is_blank(text.at(cut))) ++cut;
        text.remove(0, cut);
        if (!text.isEmpty()) break;
        pattern.erase(pattern.begin());
    }
    while (!pattern.empty() && !pattern.back().value) {
        QString &text = pattern.back().text;
        qsizetype keep = text.size();
        while (keep > 0 && is_blank(text.at(keep - 1))) --keep;
        text.truncate(keep);
        if (!text.isEmpty()) break;
        pattern.pop_back();
    }
    return pattern;
}

}  // namespace

bool typed_in(const PatternText &pattern, QChar c) {
    return std::any_of(pattern.begin(), pattern.end(),
                       [c](const PatternPiece &piece) { return !piece.value && piece.text.contains(c); });
}

std::vector<PatternText> split_pattern(const PatternText &pattern, QChar separator) {
    // Starts with one open part. Each typed separator opens the next part, and a value always
    // joins the current one. Example: "a, b" with ',' gives "a" and "b" after trimming; ",," gives
    // three empty parts, all dropped.
    std::vector<PatternText> parts(1);
    for (const PatternPiece &piece : pattern) {
        if (piece.value) {
            parts.back().push_back(piece);
            continue;
        }
        const QStringList typed = piece.text.split(separator);
        for (qsizetype i = 0; i < typed.size(); ++i) {
            if (i > 0) parts.emplace_back();
            if (!typed.at(i).isEmpty()) parts.back().push_back(PatternPiece{typed.at(i), false});
        }
    }
    std::vector<PatternText> kept;
    for (PatternText &part : parts) {
        PatternText trimmed = trimmed_typed(std::move(part));
        if (!trimmed.empty()) kept.push_back(std::move(trimmed));
    }
    return kept;
}

QRegularExpression wildcard_expression(const PatternText &pattern, Qt::CaseSensitivity sensitivity) {
    QString expression;
    for (const PatternPiece &piece : pattern) {
        if (piece.value)
            expression += QRegularExpression::escape(piece.text);
        else
            append_wildcards(expression, piece.text);
    }
    // DotMatchesEverything lets "*" and "?" match line breaks too, and anchoring makes the whole
    // text have to match.
    QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    if (sensitivity == Qt::CaseInsensitive) options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QRegularExpression::anchoredPattern(expression), options);
}

QRegularExpression wildcard_expression(const QString &pattern, Qt::CaseSensitivity sensitivity) {
    return wildcard_expression(PatternText{PatternPiece{pattern, false}}, sensitivity);
}

bool wildcard_match(const QString &text, const QString &pattern, Qt::CaseSensitivity sensitivity) {
    return wildcard_expression(pattern, sensitivity).match(text).hasMatch();
}

}  // namespace envelorix
