#pragma once

// The waits of the mail connections: one deadline for a whole step, cut into short slices
// between which a stop request is looked at, so that a quit never waits for a server.

#include <QDeadlineTimer>
#include <QtGlobal>

#include <algorithm>
#include <climits>

namespace envelorix {

// How long one wait lasts at most before a stop request is looked at again: short enough that
// a quit ends every connection well within its few seconds.
inline constexpr int STOP_SLICE_MS = 100;

// The milliseconds left before `deadline` as a wait takes them: 0 once it has passed, and at
// most INT_MAX, also for a deadline that never comes (a wait is then cut into slices as well).
inline int remaining_ms(const QDeadlineTimer &deadline) {
    if (deadline.isForever()) return INT_MAX;
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX));
}

// The next wait slice: the stop slice, or less when the deadline comes sooner.
inline int stop_slice_ms(const QDeadlineTimer &deadline) { return std::min(STOP_SLICE_MS, remaining_ms(deadline)); }

// A time-out as the texts name it: in whole seconds, rounded up.
inline qint64 seconds_text(qint64 timeout_ms) { return (timeout_ms + 999) / 1000; }

}  // namespace envelorix
