#pragma once

// Shell-style file-name patterns as the runners match them: "*", "?" and "[set]" in the text
// the user typed, with the values that filled its placeholders kept apart as literal text.

#include <QRegularExpression>
#include <QString>
#include <vector>

namespace envelorix {

// A pattern as the user typed it with its placeholders filled in. Only what the user typed is
// pattern syntax (wildcards, sets, separators); a value from outside (a file name, a mail's
// subject, a book cell, the date) is literal text and matches only itself, whatever it holds.
struct PatternPiece {
    QString text;
    bool value = false;  // filled in from a context, not typed
};
using PatternText = std::vector<PatternPiece>;

// Whether the character stands in the typed text, outside every value.
bool typed_in(const PatternText &pattern, QChar c);
// The parts between the separators the user typed, each without the blanks the user typed
// around it; a separator inside a value separates nothing. Parts of typed blanks alone are
// dropped; a part that holds a value is kept, even a blank one.
std::vector<PatternText> split_pattern(const PatternText &pattern, QChar separator);

// The shell-style pattern as an anchored expression: "*", "?", "[set]" and "[!set]" of the
// typed text (a set never reaches into a value); "*" also crosses "/".
QRegularExpression wildcard_expression(const PatternText &pattern, Qt::CaseSensitivity sensitivity);
QRegularExpression wildcard_expression(const QString &pattern, Qt::CaseSensitivity sensitivity);
bool wildcard_match(const QString &text, const QString &pattern, Qt::CaseSensitivity sensitivity = Qt::CaseSensitive);

}  // namespace envelorix
