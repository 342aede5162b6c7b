#pragma once

// When scheduled workflows are due. Pure functions over a workflow's `schedule` section,
// its stored last run time and the current time.
//
// Every date-time here is a naive wall-clock value: a QDateTime whose time spec is UTC
// but whose date and time are local clock readings. Adding a day or a month then keeps
// the clock time. A scheduled time that the local clock skips on a day (the change to
// summer time) comes at the first reading after the skip; the hour that the change back
// repeats holds each reading once, so a run at the first of them is not repeated. Turn a
// local QDateTime into this form with naive_datetime(); compare results only with other
// naive values.

#include "envelorix/core/config_values.h"
#include "envelorix/core/json.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>

namespace envelorix {

QDateTime naive_datetime(const QDateTime &local);
QDateTime naive_now();


// The stored run time ("yyyy-MM-dd HH:mm:ss", optionally with fractional seconds) as a
// naive date-time; nothing for an empty or unreadable text.
std::optional<QDateTime> parse_workflow_timestamp(const QString &value);

// A last run clearly ahead of now (see last_run_clearly_ahead) counts as now: the next due
// time is then the first occurrence after now. A caller that checks again and again (the
// automation) passes the moment it first saw that last run instead, or the due time would move
// on with the clock. A last run less far ahead is taken as it stands.
std::optional<QDateTime> next_scheduled_run_at(const Json &schedule, const QString &last_run_at,
                                               const QDateTime &now, bool run_missed_schedule,
                                               qint64 grace_seconds);
bool schedule_should_run(const Json &schedule, const QString &last_run_at, const QDateTime &now,
                         bool run_missed_schedule, qint64 grace_seconds);
std::optional<QDateTime> latest_scheduled_occurrence(const Json &schedule, const QDateTime &now);
// Whether a stored last run lies more than one period of the schedule (its interval, a day, a
// week or a month) ahead of now. Less far ahead, it was written by a run that happened while the
// clock ran a little fast, and the occurrence it served must not run again; further ahead the
// clock was clearly wrong, and the value says nothing about which occurrences ran.
bool last_run_clearly_ahead(const Json &schedule, const QDateTime &last_run, const QDateTime &now);

// Where the automation keeps, in a workflow's run memory, the moment it first saw a stored last
// run clearly ahead of the clock: {"stored": the stored value, "seen_at": that moment}.
inline constexpr const char *SCHEDULE_CLOCK_KEY = "schedule_clock";
inline constexpr const char *LAST_RUN_AHEAD_KEY = "last_run_ahead";
std::optional<QDateTime> _next_scheduled_occurrence_after(const Json &schedule, const QDateTime &last_run);

// Occurrences of a scheduled send. One occurrence mails every recipient once; the run limit
// and a stop only pause it, and the next pass of the automation loop goes on with it until
// every recipient is handled or the following occurrence is due. Its progress lives in the
// run memory under SCHEDULE_PROGRESS_KEY: {"occurrence": key, ...}, present while it is open.
inline constexpr const char *SCHEDULE_PROGRESS_KEY = "schedule_progress";

// The key of the occurrence a run that starts now begins: the latest scheduled time at or
// before now, or for an interval schedule now itself. Empty for a schedule without times.
QString schedule_occurrence_key(const Json &schedule, const QDateTime &now);
// The key of the open occurrence kept in a workflow configuration's run memory.
std::optional<QString> open_schedule_occurrence(const Json &config);
// Whether the occurrence after `occurrence` is due at `now`, which ends the open one.
bool schedule_occurrence_superseded(const Json &schedule, const QString &occurrence, const QDateTime &now);

std::pair<int, int> _parse_time_of_day(const QString &value);
int _weekday_index(const QString &value);
QDateTime _monthly_occurrence(int year, int month, int day, int hour, int minute);

}  // namespace envelorix
