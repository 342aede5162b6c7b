#include "envelorix/core/bounded_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <QElapsedTimer>
#include <QRegularExpression>

namespace envelorix {

namespace {

// The callout that checks the deadline; the number is the highest a callout can carry, and
// a pattern of the user's own callouts would have no callout function to call anyway.
constexpr auto DEADLINE_CALLOUT = u"(?C255)";

struct CodeFree {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
struct ContextFree {
    void operator()(pcre2_match_context *context) const { pcre2_match_context_free(context); }
};
struct StackFree {
    void operator()(pcre2_jit_stack *stack) const { pcre2_jit_stack_free(stack); }
};
struct DataFree {
    void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};

// Settings a pattern may open with; they must stay first, so the callout goes after them.
qsizetype leading_settings_length(const QString &pattern) {
    static const QRegularExpression settings(QStringLiteral(
        "^(?:\\(\\*(?:LIMIT_(?:DEPTH|HEAP|MATCH|RECURSION)=[0-9]+|NOTEMPTY_ATSTART|NOTEMPTY|NO_AUTO_POSSESS|"
        "NO_DOTSTAR_ANCHOR|NO_JIT|NO_START_OPT|UTF16|UTF|UCP|CRLF|CR|LF|ANYCRLF|ANY|NUL|BSR_ANYCRLF|"
        "BSR_UNICODE)\\))*"));
    return settings.match(pattern).capturedLength(0);
}

std::unique_ptr<pcre2_code, CodeFree> compile(const QString &pattern, std::uint32_t options, int *error,
                                             PCRE2_SIZE *offset) {
    return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()),
                                                               PCRE2_SIZE(pattern.size()), options, error, offset,
                                                               nullptr));
}

struct CalloutState {
    const QDeadlineTimer *deadline;
    const std::function<bool()> *stop;
    unsigned calls = 0;
};

// Called each time a search starts at a new place in the text.
int check_deadline(pcre2_callout_block *, void *data) {
    auto *state = static_cast<CalloutState *>(data);
    // The clock costs little, but a scan of a large text starts at millions of places.
    if ((++state->calls & 63u) != 0) return 0;
    if (state->deadline->hasExpired() || (state->stop && *state->stop && (*state->stop)())) return PCRE2_ERROR_CALLOUT;
    return 0;
}

bool invalid_utf16(int code) {
    return code == PCRE2_ERROR_UTF16_ERR1 || code == PCRE2_ERROR_UTF16_ERR2 || code == PCRE2_ERROR_UTF16_ERR3;
}

}  // namespace

struct BoundedRegex::Code {
    std::unique_ptr<pcre2_code, CodeFree> code;
    bool jit = false;
};

BoundedRegex::BoundedRegex(const QString &pattern, unsigned options) {
    std::uint32_t flags = PCRE2_UTF;
    if (options & CaseInsensitive) flags |= PCRE2_CASELESS;
    if (options & UnicodeProperties) flags |= PCRE2_UCP;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The pattern as written decides whether it is valid, and the message for one that is not.
    auto plain = compile(pattern, flags, &error, &offset);
    if (!plain) {
        PCRE2_UCHAR buffer[256];
        const int length = pcre2_get_error_message(error, buffer, sizeof buffer / sizeof buffer[0]);
        _error = length > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer), length)
                            : QStringLiteral("invalid regular expression");
        return;
    }
    auto code = std::make_shared<Code>();
    const qsizetype settings = leading_settings_length(pattern);
    QString timed = pattern;
    timed.insert(settings, QString::fromUtf16(DEADLINE_CALLOUT));
    code->code = compile(timed, flags, &error, &offset);
    // A pattern the callout does not fit in is searched as written, bounded by its steps.
    if (!code->code) code->code = std::move(plain);
    code->jit = pcre2_jit_compile(code->code.get(), PCRE2_JIT_COMPLETE) == 0;
    _code = std::move(code);
}

MatchOutcome BoundedRegex::search(QStringView text, const QDeadlineTimer &deadline) const {
    return _search(text, deadline, nullptr);
}

MatchOutcome BoundedRegex::search(QStringView text, MatchBudget &budget) const {
    if (!_code) return MatchOutcome::NoMatch;
    if (budget.stopped()) return MatchOutcome::Unchecked;
    QElapsedTimer clock;
    clock.start();
    const MatchOutcome outcome =
        _search(text, QDeadlineTimer(std::chrono::nanoseconds(budget.left_ns())), &budget.stop());
    budget.spend(clock.nsecsElapsed());
    return outcome;
}

MatchOutcome BoundedRegex::_search(QStringView text, const QDeadlineTimer &deadline,
                                   const std::function<bool()> *stop) const {
    if (!_code) return MatchOutcome::NoMatch;
    if (deadline.hasExpired()) return MatchOutcome::Unchecked;
    const std::unique_ptr<pcre2_match_context, ContextFree> context(pcre2_match_context_create(nullptr));
    const std::unique_ptr<pcre2_match_data, DataFree> data(
        pcre2_match_data_create_from_pattern(_code->code.get(), nullptr));
    if (!context || !data) return MatchOutcome::Unchecked;
    pcre2_set_match_limit(context.get(), MATCH_LIMIT);
    pcre2_set_heap_limit(context.get(), HEAP_LIMIT_KIB);
    CalloutState state{&deadline, stop};
    pcre2_set_callout(context.get(), check_deadline, &state);

    std::unique_ptr<pcre2_jit_stack, StackFree> stack;
    const auto run = [&](QStringView subject) {
        int found = pcre2_match(_code->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.utf16()),
                                PCRE2_SIZE(subject.size()), 0, 0, data.get(), context.get());
        // Most searches fit in the 32 KB PCRE2 takes on the thread's stack; the large stack is
        // made only for one that does not (making and releasing it costs more than most
        // searches), reserved rather than taken: its pages are used as deep as the search goes.
        if (found == PCRE2_ERROR_JIT_STACKLIMIT && _code->jit && !stack) {
            stack.reset(pcre2_jit_stack_create(32 * 1024, JIT_STACK_BYTES, nullptr));
            if (!stack) return found;
            pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
            found = pcre2_match(_code->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.utf16()),
                                PCRE2_SIZE(subject.size()), 0, 0, data.get(), context.get());
        }
        return found;
    };
    int result = run(text);
    // A lone surrogate cannot come from decoded mail; should one come, it reads as U+FFFD.
    if (invalid_utf16(result)) result = run(QString::fromUtf8(text.toUtf8()));
    if (result >= 0) return MatchOutcome::Match;
    if (result == PCRE2_ERROR_NOMATCH) return MatchOutcome::NoMatch;
    return MatchOutcome::Unchecked;
}

}  // namespace envelorix
