#pragma once

// A regular expression the user wrote, searched in text that comes from outside (a mail's
// sender, subject or body) within a fixed budget. Qt's QRegularExpression cannot be given
// one: it leaves PCRE2 its small JIT stack, and a search that runs out of it reads exactly as
// "no match". Here the engine is called directly, and a search that runs out of its budget
// says so: the caller can tell "the text does not match" from "could not be checked".
//
// The budget of one search, the same for every rule and text:
// - a JIT stack of up to JIT_STACK_BYTES (allocated as it grows, released after the search),
//   within which a rule like invoice(.|\n)*total runs over a body of 2 MB;
// - at most MATCH_LIMIT backtracking steps from any one starting point, PCRE2's own default
//   and so what every rule had before: a rule that matched before still does;
// - HEAP_LIMIT_KIB of heap, where a pattern cannot be compiled to machine code and runs in
//   PCRE2's interpreter instead;
// - a deadline for the whole search, checked at each starting point: a rule that backtracks
//   a little at each of millions of places ((\w+\s?)*$ over a large body) ends there instead
//   of holding its run for minutes.
//
// Patterns are compiled as Qt compiles them (UTF, with the same option flags), so a rule
// finds what it found before.

#include <QDeadlineTimer>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace envelorix {

// What a search, or a rule made of several, found out about a text.
enum class MatchOutcome { NoMatch, Match, Unchecked };

// The time the searches of one item (all the rules of a message) may take together. Only the
// searches use it up: building what they search (decoding a large body, filling in a rule)
// takes what it takes and leaves the rules their whole budget. `stop`, asked as a search goes,
// ends it at once as Unchecked, and every later one before it starts.
class MatchBudget {
public:
    explicit MatchBudget(qint64 milliseconds, std::function<bool()> stop = {})
        : _left_ns(milliseconds * 1'000'000), _stop(std::move(stop)) {}

    bool stopped() const { return _stop && _stop(); }
    const std::function<bool()> &stop() const { return _stop; }
    qint64 left_ns() const { return _left_ns; }
    void spend(qint64 nanoseconds) { _left_ns = std::max<qint64>(0, _left_ns - nanoseconds); }

private:
    qint64 _left_ns;
    std::function<bool()> _stop;
};

class BoundedRegex {
public:
    static constexpr std::size_t JIT_STACK_BYTES = std::size_t(128) * 1024 * 1024;
    static constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
    static constexpr std::uint32_t HEAP_LIMIT_KIB = 128 * 1024;
    // For all the rules of one item (a message): a deadline made from it is shared by each
    // of its searches.
    static constexpr int TIME_LIMIT_MS = 20'000;

    enum Option : unsigned {
        NoOption = 0,
        CaseInsensitive = 1,
        UnicodeProperties = 2,  // \w, \s, \b and [[:alpha:]] by Unicode properties
    };

    BoundedRegex(const QString &pattern, unsigned options);

    bool is_valid() const { return _code != nullptr; }
    // The engine's own words for a pattern that is not valid; empty for a valid one.
    const QString &error_string() const { return _error; }
    // Whether the expression is found anywhere in text. Unchecked when the budget ran out
    // (deadline included) before the answer was known; NoMatch for an invalid pattern.
    MatchOutcome search(QStringView text, const QDeadlineTimer &deadline = QDeadlineTimer(TIME_LIMIT_MS)) const;
    // The same within what is left of the budget, which the search's own time is taken from.
    MatchOutcome search(QStringView text, MatchBudget &budget) const;

private:
    MatchOutcome _search(QStringView text, const QDeadlineTimer &deadline, const std::function<bool()> *stop) const;

    struct Code;
    std::shared_ptr<const Code> _code;
    QString _error;
};

}  // namespace envelorix
