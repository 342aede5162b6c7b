#pragma once

// The fixed English summary and detail the history stores for a run, rebuilt from its
// statistics; the window translates them when it shows them.

#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"

#include <QString>
#include <utility>

namespace envelorix {

struct WorkflowExecutionResult;

// A run stopped before its work was done (at a close, by a signal to end) has this flag set in
// its statistics; its texts end with these.
inline constexpr const char *RUN_STOPPED_KEY = "stopped";
inline const QString RUN_STOPPED_SUFFIX = QStringLiteral(" (stopped before it finished)");
inline const QString RUN_STOPPED_SENTENCE =
    QStringLiteral(" The run was stopped before it finished; what it did not reach is left for the next run.");

// A run the program did not live to record (killed, or the power went), recorded at the next
// start from the deliveries it noted, has this flag set in its statistics; its texts end with
// these.
inline constexpr const char *RUN_CUT_SHORT_KEY = "cut_short";
inline const QString RUN_CUT_SHORT_SUFFIX = QStringLiteral(" (cut short)");
inline const QString RUN_CUT_SHORT_SENTENCE =
    QStringLiteral(" The program ended during the run; it is recorded from the mails it noted as it went.");

std::pair<QString, QString> canonical_run_text(const Workflow &workflow, const WorkflowExecutionResult &result);
// The texts from the counts alone.
std::pair<QString, QString> _counts_run_text(const Workflow &workflow, const WorkflowExecutionResult &result);

// The statistics key of the recipients that servers refused while they took the run's mails
// for the others.
inline constexpr const char *REFUSED_RECIPIENTS_KEY = "refused_recipients";
// What a run summary ends with when `count` recipients were refused, before the run-limit
// ending: the English text, or the interface's through `format`; empty for none.
QString refused_recipients_ending(qint64 count, const FormatTranslationFn &format = {});

// The statistics of a respond run's messages it could not answer (set aside to be tried again),
// of those among them given up for good, and of the answers whose follow-up (mark, move)
// failed: "reference: error" texts.
inline constexpr const char *UNANSWERED_MESSAGES_KEY = "error_messages";
inline constexpr const char *PARKED_MESSAGES_KEY = "parked_errors";
inline constexpr const char *FOLLOW_UP_FAILURES_KEY = "follow_up_failures";
// What a respond run summary ends with when `count` messages could not be answered, before the
// run-limit ending; empty for none. English, or the interface's through `format`.
QString unanswered_ending(qint64 count, const FormatTranslationFn &format = {});
// The sentences a respond run's detail ends with, naming the messages it could not answer and
// the answers whose follow-up failed; empty when there are none.
QString respond_detail_endings(const Json &stats, const FormatTranslationFn &format = {});

}  // namespace envelorix
