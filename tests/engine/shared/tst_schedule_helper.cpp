/*
 * Tests the schedule helper without servers: reading time-of-day text, weekday names, stored run
 * timestamps and whole numbers from JSON, then finding the latest and next occurrence of daily,
 * weekly, monthly and interval schedules, deciding when a schedule is next due from its last run,
 * the current time, the missed-run flag and a grace in seconds, and how that behaves on
 * daylight-saving days in set time zones. Each data slot feeds rows to the test slot of the same
 * name, so column names and types must match the QFETCH lines. Times in rows are text; the helpers
 * below turn them into QDateTime and results back into text, with "none" for no result.
 */
#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "tests/support/time_zone_for_test.h"

#include <QTest>

using namespace envelorix;
using envelorix::test::TimeZoneForTest;

namespace {

// Reads a row's time with the same parser the code under test uses for stored runs, so row times
// must follow its form (date, a blank, time with seconds); a row that cannot be read aborts the
// whole run through qFatal rather than failing one row.
QDateTime at(const QString &text) {
    auto parsed = parse_workflow_timestamp(text);
    if (!parsed) qFatal("bad test time %s", qPrintable(text));
    return *parsed;
}

// Prints an optional time in the form the rows use and an empty result as "none", so expected
// values compare as plain text; the format has no fraction, so 09:00:07.250 shows as 09:00:07.
QString shown(const std::optional<QDateTime> &value) {
    return value ? value->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("none");
}

// Parses a literal schedule section, with an empty object as the second argument as in the other
// parse calls here.
Json schedule(const char *text) { return parse_json_text(QString::fromUtf8(text), Json::object()); }

}  // namespace

class ScheduleHelperTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Hour and minute are clamped into 0..23 and 0..59; a part that cannot be read falls back to
    // the 09:00 default for that part, so "9" gives 9:00 and "ab:10" gives 9:00, the unreadable
    // hour discarding the minute too.
    void time_of_day_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::newRow("short parts") << "9:5" << 9 << 5;
        QTest::newRow("clamped") << "24:70" << 23 << 59;
        QTest::newRow("negative clamped") << "-3:-2" << 0 << 0;
        QTest::newRow("no colon") << "9" << 9 << 0;
        // A third part makes the minute text "05:30", which is not a number, so the minute is 0
        // while the hour 9 is kept.
        QTest::newRow("seconds make the minute unreadable") << "9:05:30" << 9 << 0;
        QTest::newRow("blanks around the colon") << " 7 : 30 " << 7 << 30;
        QTest::newRow("signs") << "+8:+15" << 8 << 15;
        QTest::newRow("not a number") << "ab:10" << 9 << 0;
        QTest::newRow("empty") << "" << 9 << 0;
    }
    void time_of_day() {
        QFETCH(QString, text);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QCOMPARE(_parse_time_of_day(text), std::make_pair(hour, minute));
    }

    // Names are trimmed and read in any case; the index counts so that Friday is 4 and Sunday 6,
    // and an unknown name gives 0, the same index as the first day.
    void weekday_index() {
        QCOMPARE(_weekday_index(QStringLiteral(" Sunday ")), 6);
        QCOMPARE(_weekday_index(QStringLiteral("FRIDAY")), 4);
        QCOMPARE(_weekday_index(QStringLiteral("funday")), 0);
    }

    // Only "date time" with seconds is read: blanks around it are trimmed, fractional seconds
    // dropped and one-digit fields padded; an impossible date, the ISO "T" separator, missing
    // seconds or empty text give no time.
    void stored_run_time_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "2024-03-01 09:00:00" << "2024-03-01 09:00:00";
        QTest::newRow("trimmed, fractional seconds") << " 2024-03-01 09:00:07.250000 " << "2024-03-01 09:00:07";
        QTest::newRow("single digits") << "2024-3-1 9:0:0" << "2024-03-01 09:00:00";
        QTest::newRow("no such day") << "2024-02-30 10:00:00" << "none";
        QTest::newRow("ISO form") << "2024-03-01T09:00:00" << "none";
        QTest::newRow("no seconds") << "2024-03-01 09:00" << "none";
        QTest::newRow("empty") << "" << "none";
    }
    void stored_run_time() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(shown(parse_workflow_timestamp(text)), expected);
    }

    // "latest" is the newest occurrence at or before the moment (equal counts, see the row exactly
    // at 09:00) and "next_after" the first strictly after it; with no time_of_day the time is
    // 09:00.
    void occurrences_data() {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("moment");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("next_after");
        // 2024-04-10 is a Wednesday.
        QTest::newRow("daily before its time") << R"({"time_of_day": "09:00"})" << "2024-04-10 08:00:00"
                                               << "2024-04-09 09:00:00" << "2024-04-10 09:00:00";
        QTest::newRow("daily exactly at its time") << R"({"time_of_day": "09:00"})" << "2024-04-10 09:00:00"
                                                   << "2024-04-10 09:00:00" << "2024-04-11 09:00:00";
        QTest::newRow("weekly with a capital") << R"({"schedule_type": "Weekly", "weekday": "friday"})"
                                               << "2024-04-10 12:00:00" << "2024-04-05 09:00:00"
                                               << "2024-04-12 09:00:00";
        QTest::newRow("weekly on today, later") << R"({"schedule_type": "weekly", "weekday": "wednesday",
                                                      "time_of_day": "18:30"})"
                                                << "2024-04-10 12:00:00" << "2024-04-03 18:30:00"
                                                << "2024-04-10 18:30:00";
        // A day of month past the month's end runs on its last day: 31 becomes April 30, February
        // 29 in 2024 and February 28 in 2023; the day may also be given as text, as "31" below.
        QTest::newRow("monthly day 31 in April") << R"({"schedule_type": "monthly", "day_of_month": 31})"
                                                 << "2024-04-15 10:00:00" << "2024-03-31 09:00:00"
                                                 << "2024-04-30 09:00:00";
        QTest::newRow("monthly day 31, leap February") << R"({"schedule_type": "monthly", "day_of_month": 31})"
                                                       << "2024-03-01 10:00:00" << "2024-02-29 09:00:00"
                                                       << "2024-03-31 09:00:00";
        QTest::newRow("monthly day 31, February") << R"({"schedule_type": "monthly", "day_of_month": "31"})"
                                                  << "2023-02-10 10:00:00" << "2023-01-31 09:00:00"
                                                  << "2023-02-28 09:00:00";
        QTest::newRow("monthly day 0 is day 1") << R"({"schedule_type": "monthly", "day_of_month": 0})"
                                                << "2024-04-01 09:00:00" << "2024-04-01 09:00:00"
                                                << "2024-05-01 09:00:00";
        QTest::newRow("monthly across the year") << R"({"schedule_type": "monthly", "day_of_month": 20})"
                                                 << "2024-01-05 10:00:00" << "2023-12-20 09:00:00"
                                                 << "2024-01-20 09:00:00";
        QTest::newRow("monthly into next year") << R"({"schedule_type": "monthly", "day_of_month": 2})"
                                                << "2024-12-05 10:00:00" << "2024-12-02 09:00:00"
                                                << "2025-01-02 09:00:00";
        // Interval occurrences count from the moment itself: 0 minutes becomes 60, so 12:00:30
        // gives 11:00:30 and 13:00:30; a negative value becomes 1 minute.
        QTest::newRow("interval, 0 means 60") << R"({"schedule_type": "interval", "interval_minutes": 0})"
                                              << "2024-04-10 12:00:30" << "2024-04-10 11:00:30"
                                              << "2024-04-10 13:00:30";
        QTest::newRow("interval, negative means 1") << R"({"schedule_type": "interval", "interval_minutes": -5})"
                                                    << "2024-04-10 12:00:00" << "2024-04-10 11:59:00"
                                                    << "2024-04-10 12:01:00";
        QTest::newRow("unknown type") << R"({"schedule_type": "hourly"})" << "2024-04-10 12:00:00" << "none"
                                      << "none";
        QTest::newRow("empty section is daily at 09:00") << "{}" << "2024-04-10 12:00:00"
                                                        << "2024-04-10 09:00:00" << "2024-04-11 09:00:00";
    }
    // Both lookups get the same parsed section and moment, so one row checks the occurrence on
    // each side of it.
    void occurrences() {
        QFETCH(QString, schedule);
        QFETCH(QString, moment);
        QFETCH(QString, latest);
        QFETCH(QString, next_after);
        const Json section = parse_json_text(schedule, Json::object());
        QCOMPARE(shown(latest_scheduled_occurrence(section, at(moment))), latest);
        QCOMPARE(shown(_next_scheduled_occurrence_after(section, at(moment))), next_after);
    }

    // All rows use a grace of 60 seconds after an occurrence: a never-run daily at 09:00 is due at
    // 09:00:45 but not at 09:02:00, where it waits for the next day unless missed runs are wanted.
    void next_due_data() {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("last_run");
        QTest::addColumn<QString>("now");
        QTest::addColumn<bool>("run_missed");
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("due");
        const QString daily = QStringLiteral(R"({"schedule_type": "daily", "time_of_day": "09:00"})");
        QTest::newRow("never run, inside the grace") << daily << "" << "2024-04-10 09:00:45" << false
                                                     << "2024-04-10 09:00:00" << true;
        QTest::newRow("never run, past the grace") << daily << "" << "2024-04-10 09:02:00" << false
                                                   << "2024-04-11 09:00:00" << false;
        QTest::newRow("never run, run missed") << daily << "" << "2024-04-10 09:02:00" << true
                                               << "2024-04-10 09:00:00" << true;
        QTest::newRow("unreadable last run counts as none") << daily << "yesterday" << "2024-04-10 09:02:00"
                                                            << false << "2024-04-11 09:00:00" << false;
        // A last run shortly after yesterday's 09:00 leaves today's 09:00 open, so 09:00:20 is
        // due; a run shortly after today's 09:00, as in the later row, already served it and the
        // next is tomorrow.
        QTest::newRow("ran yesterday just after") << daily << "2024-04-09 09:00:10" << "2024-04-10 09:00:20"
                                                  << false << "2024-04-10 09:00:00" << true;
        // A last run three days back is due at once and reports 04-09 09:00, while the next row,
        // one missed day, passes 04-10 over and waits for 04-11 unless run_missed is set.
        QTest::newRow("closed for days runs at once") << daily << "2024-04-07 09:00:10" << "2024-04-10 10:00:00"
                                                      << false << "2024-04-09 09:00:00" << true;
        QTest::newRow("one missed day is passed over") << daily << "2024-04-09 09:00:10" << "2024-04-10 10:00:00"
                                                       << false << "2024-04-11 09:00:00" << false;
        QTest::newRow("one missed day, run missed") << daily << "2024-04-09 09:00:10" << "2024-04-10 10:00:00"
                                                    << true << "2024-04-10 09:00:00" << true;
        QTest::newRow("run now just before") << daily << "2024-04-10 08:59:00" << "2024-04-10 09:00:10" << false
                                             << "2024-04-10 09:00:00" << true;
        QTest::newRow("ran just after today's time") << daily << "2024-04-10 09:00:30" << "2024-04-10 09:01:00"
                                                     << false << "2024-04-11 09:00:00" << false;
        // An interval schedule never run is due at the current time; once run, the next time is
        // last run plus the interval, 11:00 plus 120 minutes giving 13:00.
        QTest::newRow("interval never run is due") << R"({"schedule_type": "interval", "interval_minutes": 120})"
                                                   << "" << "2024-04-10 12:00:00" << false
                                                   << "2024-04-10 12:00:00" << true;
        QTest::newRow("interval counts from the last run")
            << R"({"schedule_type": "interval", "interval_minutes": 120})" << "2024-04-10 11:00:00"
            << "2024-04-10 12:00:00" << false << "2024-04-10 13:00:00" << false;
        // A stored last run later than now (a clock that ran fast) counts as now: the next
        // occurrence after now, never at once, also when missed runs are wanted.
        QTest::newRow("last run ahead counts as now") << daily << "2024-04-30 09:00:10" << "2024-04-10 10:00:00"
                                                      << false << "2024-04-11 09:00:00" << false;
        QTest::newRow("last run ahead, run missed") << daily << "2024-04-30 09:00:10" << "2024-04-10 09:00:20"
                                                    << true << "2024-04-11 09:00:00" << false;
        // A last run far ahead counts as now, 12:00, so the next run is 12:00 plus 120 minutes,
        // 14:00, even with run_missed; the later row, less than one interval ahead, keeps 13:00
        // and gives 15:00.
        QTest::newRow("interval, last run ahead")
            << R"({"schedule_type": "interval", "interval_minutes": 120})" << "2024-04-30 11:00:00"
            << "2024-04-10 12:00:00" << true << "2024-04-10 14:00:00" << false;
        // One at most a period ahead was stored by a run that happened (the clock ran a little
        // fast): taken as it stands, so the occurrence it served does not run again.
        QTest::newRow("last run ahead by less than a day") << daily << "2024-04-10 09:10:00" << "2024-04-10 08:50:00"
                                                           << false << "2024-04-11 09:00:00" << false;
        QTest::newRow("last run ahead by less than a week")
            << R"({"schedule_type": "weekly", "weekday": "wednesday", "time_of_day": "09:00"})"
            << "2024-04-10 09:00:30" << "2024-04-05 12:00:00" << true << "2024-04-17 09:00:00" << false;
        QTest::newRow("interval, last run ahead by less than the interval")
            << R"({"schedule_type": "interval", "interval_minutes": 120})" << "2024-04-10 13:00:00"
            << "2024-04-10 12:00:00" << true << "2024-04-10 15:00:00" << false;
        QTest::newRow("unknown type never due") << R"({"schedule_type": "hourly"})" << "" << "2024-04-10 12:00:00"
                                                << true << "none" << false;
    }
    // The last run is passed as raw text, so parsing it, including unreadable text counting as no
    // run, is part of what both calls are checked on.
    void next_due() {
        QFETCH(QString, schedule);
        QFETCH(QString, last_run);
        QFETCH(QString, now);
        QFETCH(bool, run_missed);
        QFETCH(QString, next);
        QFETCH(bool, due);
        const Json section = parse_json_text(schedule, Json::object());
        QCOMPARE(shown(next_scheduled_run_at(section, last_run, at(now), run_missed, 60)), next);
        QCOMPARE(schedule_should_run(section, last_run, at(now), run_missed, 60), due);
    }

    // Times the clock skips on the spring-forward day run at the first moment after the gap;
    // the repeated hour of the fall-back day runs once. Clock readings as the program sees them.
    void clock_changes_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("last_run");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("due");
        // On 2025-03-30 Berlin clocks skip from 02:00 to 03:00, so a 02:00 or 02:30 occurrence is
        // reported at 03:00:00; in New York that date has no gap and 02:00 runs as written.
        const QString berlin_two = QStringLiteral(R"({"schedule_type": "daily", "time_of_day": "02:00"})");
        const QString half_past_two = QStringLiteral(R"({"schedule_type": "daily", "time_of_day": "02:30"})");
        QTest::newRow("Berlin spring day, just after the gap")
            << QByteArray("Europe/Berlin") << berlin_two << "2025-03-29 02:00:05" << "2025-03-30 03:00:10"
            << "2025-03-30 03:00:00" << true;
        QTest::newRow("Berlin spring day, before the gap")
            << QByteArray("Europe/Berlin") << berlin_two << "2025-03-29 02:00:05" << "2025-03-30 01:59:30"
            << "2025-03-30 03:00:00" << false;
        QTest::newRow("Berlin spring day, never run") << QByteArray("Europe/Berlin") << berlin_two << ""
                                                      << "2025-03-30 03:00:20" << "2025-03-30 03:00:00" << true;
        QTest::newRow("Berlin day after the spring day")
            << QByteArray("Europe/Berlin") << half_past_two << "2025-03-30 03:00:10" << "2025-03-31 02:30:05"
            << "2025-03-31 02:30:00" << true;
        QTest::newRow("New York spring day, 02:30")
            << QByteArray("America/New_York") << half_past_two << "2025-03-08 02:30:04" << "2025-03-09 03:00:30"
            << "2025-03-09 03:00:00" << true;
        QTest::newRow("New York spring day, another zone's gap")
            << QByteArray("America/New_York") << berlin_two << "2025-03-29 02:00:05" << "2025-03-30 02:00:10"
            << "2025-03-30 02:00:00" << true;
        QTest::newRow("Berlin weekly on the spring day")
            << QByteArray("Europe/Berlin")
            << R"({"schedule_type": "weekly", "weekday": "sunday", "time_of_day": "02:15"})"
            << "2025-03-23 02:15:03" << "2025-03-30 03:00:20" << "2025-03-30 03:00:00" << true;
        QTest::newRow("Berlin monthly on the spring day")
            << QByteArray("Europe/Berlin")
            << R"({"schedule_type": "monthly", "day_of_month": 30, "time_of_day": "02:00"})"
            << "2025-02-28 02:00:03" << "2025-03-30 03:00:05" << "2025-03-30 03:00:00" << true;
        // Berlin repeats 02:00-03:00 on 2025-10-26: a run at 02:00:05 that day already served the
        // occurrence, so 02:00:30 is not due; when the last run was the day before, it is.
        QTest::newRow("Berlin fall-back day, second 02:00")
            << QByteArray("Europe/Berlin") << berlin_two << "2025-10-26 02:00:05" << "2025-10-26 02:00:30"
            << "2025-10-27 02:00:00" << false;
        QTest::newRow("Berlin fall-back day, first 02:00")
            << QByteArray("Europe/Berlin") << berlin_two << "2025-10-25 02:00:05" << "2025-10-26 02:00:30"
            << "2025-10-26 02:00:00" << true;
        QTest::newRow("New York fall-back day, second 01:30")
            << QByteArray("America/New_York") << R"({"schedule_type": "daily", "time_of_day": "01:30"})"
            << "2025-11-02 01:30:05" << "2025-11-02 01:30:40" << "2025-11-03 01:30:00" << false;
    }
    void clock_changes() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, schedule);
        QFETCH(QString, last_run);
        QFETCH(QString, now);
        QFETCH(QString, next);
        QFETCH(bool, due);
        // The rows' clock readings are meant in this zone; the object is kept to the end of the
        // slot, across every call below.
        const TimeZoneForTest in_zone(zone);
        const Json section = parse_json_text(schedule, Json::object());
        QCOMPARE(shown(next_scheduled_run_at(section, last_run, at(now), false, 60)), next);
        QCOMPARE(schedule_should_run(section, last_run, at(now), false, 60), due);
        // The key of a due run equals its occurrence as text, e.g. "2025-03-30 03:00:00" on the
        // spring day, and a minute later that occurrence still counts as current.
        if (due) {
            // The run opens the occurrence it is for, and the next pass finds it not yet superseded.
            const QString key = schedule_occurrence_key(section, at(now));
            QCOMPARE(key, next);
            QVERIFY(!schedule_occurrence_superseded(section, key, at(now).addSecs(60)));
        }
    }

    // A grace of 0 acts as one second: 09:00:01 is still due, 09:00:02 is not.
    void grace_is_at_least_one_second() {
        const Json daily = schedule(R"({"time_of_day": "09:00"})");
        QVERIFY(schedule_should_run(daily, QString(), at(QStringLiteral("2024-04-10 09:00:01")), false, 0));
        QVERIFY(!schedule_should_run(daily, QString(), at(QStringLiteral("2024-04-10 09:00:02")), false, 0));
    }

    // The second argument, 60, is returned for null, empty text and zero; fractions are cut toward
    // zero, text with sign and blanks is read, true is 1, and fractional text, words or lists
    // raise an AppError naming the field.
    void whole_numbers_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("fails");
        QTest::newRow("null") << "null" << qint64(60) << false;
        QTest::newRow("empty text") << "\"\"" << qint64(60) << false;
        QTest::newRow("zero") << "0" << qint64(60) << false;
        QTest::newRow("number") << "900" << qint64(900) << false;
        QTest::newRow("fraction cut off") << "2.9" << qint64(2) << false;
        QTest::newRow("text with sign and blanks") << "\" -3 \"" << qint64(-3) << false;
        QTest::newRow("true") << "true" << qint64(1) << false;
        QTest::newRow("fraction in text") << "\"2.5\"" << qint64(0) << true;
        QTest::newRow("word") << "\"soon\"" << qint64(0) << true;
        QTest::newRow("list") << "[1]" << qint64(0) << true;
    }
    void whole_numbers() {
        QFETCH(QString, value);
        QFETCH(qint64, expected);
        QFETCH(bool, fails);
        const Json parsed = parse_json_text(value, nullptr);
        try {
            // A failing QCOMPARE returns from the slot rather than throwing, so the catch only
            // sees errors from json_whole_number, and the QVERIFY after it fails rows that should
            // have raised but returned a value.
            QCOMPARE(json_whole_number(parsed, 60, QStringLiteral("interval_seconds")), expected);
            QVERIFY(!fails);
        } catch (const AppError &error) {
            QVERIFY(fails);
            QVERIFY(error.message().contains(QLatin1String("interval_seconds")));
        }
    }

    // Unlike "31" as text, a day of month that is not a number raises instead of falling back to a
    // default.
    void malformed_number_in_schedule_raises() {
        const Json monthly = schedule(R"({"schedule_type": "monthly", "day_of_month": "last"})");
        QVERIFY_THROWS_EXCEPTION(AppError, latest_scheduled_occurrence(monthly, at(QStringLiteral("2024-04-10 09:00:00"))));
    }
};

// Runs the slots without a GUI application; the moc include below is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_GUILESS_MAIN(ScheduleHelperTest)
#include "tst_schedule_helper.moc"
