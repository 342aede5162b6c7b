/*
 * Works out when scheduled workflows fall due, from a schedule section, a stored last-run text and
 * the current time. Each public function first turns its times into naive wall-clock values with
 * naive_datetime. read_rule and the small readers then turn the section into a type, a time of day
 * and a weekday, a day of month or an interval. at_time places a clock reading on a date and moves
 * it past a summer-time skip. latest_scheduled_occurrence steps back to the latest time at or
 * before now, _next_scheduled_occurrence_after steps forward past a given time, and
 * next_scheduled_run_at combines the two with the last run, the grace and the missed-run choice,
 * which schedule_should_run and the occurrence-key functions build on.
 */
#include "envelorix/engine/shared/schedule_helper.h"

#include "envelorix/core/errors.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <tuple>

namespace envelorix {

namespace {

// A text setting: its value, or the fallback when absent or falsy.
QString schedule_text(const Json &schedule, const char *key, const QString &fallback) {
    return config_flag(schedule, key) ? config_text(schedule, key) : fallback;
}

enum class ScheduleType { Daily, Weekly, Monthly, Interval, None };

// Case and surrounding spaces are ignored. Any unknown text gives None, and every function below
// then returns nothing, false or an empty key, as for a schedule without times.
ScheduleType schedule_type(const Json &schedule) {
    const QString type = schedule_text(schedule, "schedule_type", QStringLiteral("daily")).trimmed().toLower();
    if (type == QLatin1String("daily")) return ScheduleType::Daily;
    if (type == QLatin1String("weekly")) return ScheduleType::Weekly;
    if (type == QLatin1String("monthly")) return ScheduleType::Monthly;
    if (type == QLatin1String("interval")) return ScheduleType::Interval;
    return ScheduleType::None;
}

// The defaults are the same 09:00 that _parse_time_of_day falls back to, so a rule read from an
// empty section fires at nine.
struct Rule {
    ScheduleType type = ScheduleType::None;
    int hour = 9;
    int minute = 0;
};

Rule read_rule(const Json &schedule) {
    Rule rule;
    rule.type = schedule_type(schedule);
    std::tie(rule.hour, rule.minute) =
        _parse_time_of_day(schedule_text(schedule, "time_of_day", QStringLiteral("09:00")));
    return rule;
}

// A weekday name that is not in the list counts as Monday (index 0), because _weekday_index falls
// back to it.
int target_weekday(const Json &schedule) {
    return _weekday_index(schedule_text(schedule, "weekday", QStringLiteral("monday")));
}

int day_of_month(const Json &schedule) {
    // Clamping keeps the day between 1 and 31, so 0 becomes 1 and 40 becomes 31.
    // _monthly_occurrence later clamps it again to the actual month's length.
    return int(std::clamp<qint64>(config_number(schedule, "day_of_month", 1), 1, 31));
}

qint64 interval_minutes(const Json &schedule) {
    // A zero or negative interval becomes one minute, so stepping by the interval always moves
    // time forward and never stalls or goes back.
    return std::max<qint64>(1, config_number(schedule, "interval_minutes", 60));
}

// The clock reading at which a day's time of a schedule comes: the time itself or, on a day
// whose clock skips it (the change to summer time), the first reading after the skip.
QDateTime at_time(const QDate &date, int hour, int minute) {
    const QDateTime wanted(date, QTime(hour, minute, 0), Qt::UTC);
    const QTimeZone zone = QTimeZone::systemTimeZone();
    // Without a valid system zone, or with a zone that records no changes, no skip can be found
    // and the reading is used as it stands.
    if (!zone.isValid() || !zone.hasTransitions()) return wanted;
    // Read as UTC, two days either side hold every change that can touch this reading.
    for (const QTimeZone::OffsetData &change : zone.transitions(wanted.addDays(-2), wanted.addDays(2))) {
        const int before = zone.offsetFromUtc(change.atUtc.addSecs(-1));
        const int after = change.offsetFromUtc;
        if (after <= before) continue;  // the clock goes back: every reading exists
        // The skipped readings run from the change plus the old offset to the change plus the new
        // one. For example, a change at 01:00 UTC from +3600 to +7200 skips 02:00 to 03:00 on the
        // clock, so a wanted 02:30 comes at 03:00.
        const QDateTime skip_start = change.atUtc.addSecs(before);
        const QDateTime skip_end = change.atUtc.addSecs(after);
        if (wanted >= skip_start && wanted < skip_end) return skip_end;
    }
    return wanted;
}

// 0 for Monday to 6 for Sunday, like the weekday names.
int weekday_from_monday(const QDate &date) { return date.dayOfWeek() - 1; }

// C++'s % keeps the sign of the dividend, so the divisor is added back before taking the remainder
// again. For example, floor_mod(-2, 7) gives 5 rather than -2. The divisor must be positive.
int floor_mod(int value, int divisor) { return ((value % divisor) + divisor) % divisor; }

// Counting months from the first of the month keeps a 31st from spilling into the next month. From
// any day of a January, one month ahead starts at February 1, and the day is then clamped to
// February's length.
QDateTime monthly_in(const QDate &month_of, int months_ahead, const Rule &rule, int day) {
    const QDate first = QDate(month_of.year(), month_of.month(), 1).addMonths(months_ahead);
    return _monthly_occurrence(first.year(), first.month(), day, rule.hour, rule.minute);
}

}  // namespace

// The date and clock reading are kept, and only the spec is relabelled as UTC. Later arithmetic
// and comparisons therefore never apply the zone's offsets.
QDateTime naive_datetime(const QDateTime &local) {
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

QDateTime naive_now() { return naive_datetime(QDateTime::currentDateTime()); }

// The text must have exactly one space between the date and the time, one- or two-digit fields
// after the year, and at most six fractional digits. Surrounding spaces are trimmed.
std::optional<QDateTime> parse_workflow_timestamp(const QString &value) {
    static const QRegularExpression form(QStringLiteral(
        "^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})(?:\\.([0-9]{1,6}))?$"));
    const auto match = form.match(value.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int msec = 0;
    // The fraction is padded to six digits and cut to milliseconds without rounding. ".5" becomes
    // 500 ms and ".1234" becomes 123 ms.
    if (match.hasCaptured(7)) msec = match.captured(7).leftJustified(6, QLatin1Char('0')).left(3).toInt();
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).toInt();
    const int second = match.captured(6).toInt();
    // A month of 13 or an hour of 25 matches the pattern but gives nothing, rather than an invalid
    // QDateTime.
    if (!date.isValid() || !QTime::isValid(hour, minute, second, msec)) return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second, msec), Qt::UTC);
}

// For example, "7:5" gives (7, 5) and "25:70" is clamped to (23, 59). A text with no colon, or a
// part that parse_whole_text does not read as a whole number, gives 09:00.
std::pair<int, int> _parse_time_of_day(const QString &value) {
    const QString text = value.trimmed();
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0) return {9, 0};
    const auto hour = parse_whole_text(text.left(colon));
    const auto minute = parse_whole_text(text.mid(colon + 1));
    if (!hour || !minute) return {9, 0};
    return {int(std::clamp<qint64>(*hour, 0, 23)), int(std::clamp<qint64>(*minute, 0, 59))};
}

int _weekday_index(const QString &value) {
    static const QStringList days = {
        QStringLiteral("monday"), QStringLiteral("tuesday"),  QStringLiteral("wednesday"),
        QStringLiteral("thursday"), QStringLiteral("friday"), QStringLiteral("saturday"),
        QStringLiteral("sunday")};
    const qsizetype index = days.indexOf(value.trimmed().toLower());
    return index < 0 ? 0 : int(index);
}

QDateTime _monthly_occurrence(int year, int month, int day, int hour, int minute) {
    // Day 31 lands on the 30th of a 30-day month and on the last day of February.
    const int length = QDate(year, month, 1).daysInMonth();
    return at_time(QDate(year, month, std::clamp(day, 1, length)), hour, minute);
}

std::optional<QDateTime> latest_scheduled_occurrence(const Json &schedule, const QDateTime &now_in) {
    const QDateTime now = naive_datetime(now_in);
    const Rule rule = read_rule(schedule);
    switch (rule.type) {
    // Each day's reading is found on that day: a day's earlier or later one may lie in a skip.
    case ScheduleType::Daily: {
        // If today's time is still ahead, the occurrence is yesterday's. With 09:00, a now of
        // 08:30 gives yesterday 09:00, and a now of exactly 09:00 gives today, because only a
        // later candidate steps back.
        const QDateTime candidate = at_time(now.date(), rule.hour, rule.minute);
        return candidate > now ? at_time(now.date().addDays(-1), rule.hour, rule.minute) : candidate;
    }
    case ScheduleType::Weekly: {
        // back is the number of days since the target weekday. On a Wednesday (2) with a target of
        // Monday (0), back is 2. On Monday itself before the time, back is 0 and the candidate
        // steps a week earlier.
        const int back = floor_mod(weekday_from_monday(now.date()) - target_weekday(schedule), 7);
        const QDate day = now.date().addDays(-back);
        const QDateTime candidate = at_time(day, rule.hour, rule.minute);
        return candidate > now ? at_time(day.addDays(-7), rule.hour, rule.minute) : candidate;
    }
    case ScheduleType::Monthly: {
        const int day = day_of_month(schedule);
        const QDateTime current = monthly_in(now.date(), 0, rule, day);
        // This month's occurrence counts once it is reached; otherwise the occurrence is last
        // month's, clamped to that month's length.
        return current <= now ? current : monthly_in(now.date(), -1, rule, day);
    }
    case ScheduleType::Interval:
        // An interval has no fixed clock times, so the latest occurrence is taken as one interval
        // before now.
        return now.addSecs(-60 * interval_minutes(schedule));
    case ScheduleType::None:
        break;
    }
    return std::nullopt;
}

std::optional<QDateTime> _next_scheduled_occurrence_after(const Json &schedule, const QDateTime &last_in) {
    const QDateTime last = naive_datetime(last_in);
    const Rule rule = read_rule(schedule);
    switch (rule.type) {
    case ScheduleType::Daily: {
        // An occurrence equal to the last run counts as done, so the result is always strictly
        // after the last run.
        const QDateTime candidate = at_time(last.date(), rule.hour, rule.minute);
        return candidate <= last ? at_time(last.date().addDays(1), rule.hour, rule.minute) : candidate;
    }
    case ScheduleType::Weekly: {
        // ahead is the number of days until the target weekday. From a Friday (4) to a Monday (0),
        // floor_mod(-4, 7) gives 3.
        const int ahead = floor_mod(target_weekday(schedule) - weekday_from_monday(last.date()), 7);
        const QDate day = last.date().addDays(ahead);
        const QDateTime candidate = at_time(day, rule.hour, rule.minute);
        return candidate <= last ? at_time(day.addDays(7), rule.hour, rule.minute) : candidate;
    }
    case ScheduleType::Monthly: {
        const int day = day_of_month(schedule);
        const QDateTime current = monthly_in(last.date(), 0, rule, day);
        return current <= last ? monthly_in(last.date(), 1, rule, day) : current;
    }
    case ScheduleType::Interval:
        // The next occurrence of an interval is measured from the last run, not from a fixed clock
        // time.
        return last.addSecs(60 * interval_minutes(schedule));
    case ScheduleType::None:
        break;
    }
    return std::nullopt;
}

std::optional<QDateTime> next_scheduled_run_at(const Json &schedule, const QString &last_run_at,
                                               const QDateTime &now_in, bool run_missed_schedule,
                                               qint64 grace_seconds) {
    const QDateTime now = naive_datetime(now_in);
    const auto due = latest_scheduled_occurrence(schedule, now);
    if (!due) return std::nullopt;
    // The grace is at least one second, so zero or a negative value still lets a run that is due
    // exactly now through.
    const qint64 grace = std::max<qint64>(1, grace_seconds);
    auto last_run = parse_workflow_timestamp(last_run_at);
    // An occurrence that ran, by the clock of that moment, never runs again: a last run at most
    // one period ahead of now is taken as it stands; one further ahead is clearly wrong and
    // would hold the schedule back until that day, so it counts as now.
    if (last_run && last_run_clearly_ahead(schedule, *last_run, now)) last_run = now;
    // With no readable last run, the latest due time is at or before now, so returning it means
    // the schedule runs at once. With a grace of 300 s and a due time of 09:00, a now of 09:04
    // (240000 ms) returns 09:00, and a now of 09:06 moves on to the next occurrence.
    if (!last_run) {
        if (run_missed_schedule) return due;
        // Milliseconds, so that a fraction of a second beyond the grace counts as beyond it.
        if (due->msecsTo(now) <= grace * 1000) return due;
        return _next_scheduled_occurrence_after(schedule, *due);
    }
    // After a known last run, the following occurrence is returned if it is still ahead. If it is
    // behind by more than the grace and missed runs are off, the function moves to the occurrence
    // after it.
    const auto next = _next_scheduled_occurrence_after(schedule, *last_run);
    if (!next) return std::nullopt;
    if (*next > now) return next;
    if (!run_missed_schedule && next->msecsTo(now) > grace * 1000)
        return _next_scheduled_occurrence_after(schedule, *next);
    return next;
}

bool last_run_clearly_ahead(const Json &schedule, const QDateTime &last_run_in, const QDateTime &now_in) {
    const QDateTime last_run = naive_datetime(last_run_in);
    const QDateTime now = naive_datetime(now_in);
    // A last run at or before now is never ahead. For a daily schedule at a now of Monday 10:00, a
    // last run of Tuesday 09:00 is not clearly ahead, while Tuesday 11:00 is.
    if (last_run <= now) return false;
    QDateTime one_period_ahead;
    switch (schedule_type(schedule)) {
    case ScheduleType::Daily:
        one_period_ahead = now.addDays(1);
        break;
    case ScheduleType::Weekly:
        one_period_ahead = now.addDays(7);
        break;
    case ScheduleType::Monthly:
        one_period_ahead = now.addMonths(1);
        break;
    case ScheduleType::Interval:
        one_period_ahead = now.addSecs(60 * interval_minutes(schedule));
        break;
    case ScheduleType::None:
        return false;
    }
    return last_run > one_period_ahead;
}

QString schedule_occurrence_key(const Json &schedule, const QDateTime &now_in) {
    const QDateTime now = naive_datetime(now_in);
    // The key has no milliseconds, and parse_workflow_timestamp reads it back in
    // schedule_occurrence_superseded.
    const auto occurrence =
        schedule_type(schedule) == ScheduleType::Interval ? std::optional<QDateTime>(now)
                                                          : latest_scheduled_occurrence(schedule, now);
    return occurrence ? occurrence->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

std::optional<QString> open_schedule_occurrence(const Json &config) {
    // A missing or wrongly typed level gives nothing. A progress object whose occurrence is absent
    // or not a string gives an empty key instead, which still marks an open occurrence.
    if (!config.is_object()) return std::nullopt;
    auto runtime = config.find("runtime");
    if (runtime == config.end() || !runtime->is_object()) return std::nullopt;
    auto progress = runtime->find(SCHEDULE_PROGRESS_KEY);
    if (progress == runtime->end() || !progress->is_object()) return std::nullopt;
    auto occurrence = progress->find("occurrence");
    return occurrence != progress->end() && occurrence->is_string() ? py_str(*occurrence) : QString();
}

bool schedule_occurrence_superseded(const Json &schedule, const QString &occurrence, const QDateTime &now_in) {
    const QDateTime now = naive_datetime(now_in);
    const auto started = parse_workflow_timestamp(occurrence);
    // An interval occurrence ends one interval after the time its key names. A key that cannot be
    // read counts as ended.
    if (schedule_type(schedule) == ScheduleType::Interval)
        return !started || started->addSecs(60 * interval_minutes(schedule)) <= now;
    // A schedule without times never ends an open occurrence. Otherwise a scheduled time later
    // than the key's time ends it.
    const auto latest = latest_scheduled_occurrence(schedule, now);
    if (!latest) return false;
    return !started || *latest > *started;
}

bool schedule_should_run(const Json &schedule, const QString &last_run_at, const QDateTime &now,
                         bool run_missed_schedule, qint64 grace_seconds) {
    const auto next = next_scheduled_run_at(schedule, last_run_at, now, run_missed_schedule, grace_seconds);
    // A run is due only when a next run time exists and is at or before the naive now.
    return next && *next <= naive_datetime(now);
}

}  // namespace envelorix
