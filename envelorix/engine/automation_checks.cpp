// The automation's decisions about one workflow: whether it is due, what a stored last run
// ahead of the clock counts as, and whether error reports wait to go out.

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_shared.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/store/storage.h"

#include <limits>

namespace envelorix {

namespace {

enum class TriggerRule { Never, Interval, Schedule };

TriggerRule trigger_rule(const Workflow &workflow) {
    const Json &trigger = config_section(workflow.config, "trigger");
    auto it = trigger.find("mode");
    const bool present = it != trigger.end() && !it->is_null();
    const QString mode = present ? py_str(*it) : QString();
    if (present && (mode.isEmpty() || mode == QLatin1String("manual"))) return TriggerRule::Never;
    if (present && (mode == QLatin1String("scan") || mode == QLatin1String("poll"))) return TriggerRule::Interval;
    if ((present && mode == QLatin1String("schedule")) || workflow.category == CATEGORY_SCHEDULE)
        return TriggerRule::Schedule;
    return TriggerRule::Never;
}

// A member of an object section of the run memory: from the workflow when it holds its memory,
// else read alone from the store (listed workflows come without it).
std::optional<Json> memory_member(const Storage *storage, const Workflow &workflow, const char *section,
                                  const char *member) {
    if (workflow.config.is_object()) {
        if (auto runtime = workflow.config.find("runtime"); runtime != workflow.config.end()) {
            if (!runtime->is_object()) return std::nullopt;
            auto found = runtime->find(section);
            if (found == runtime->end() || !found->is_object()) return std::nullopt;
            auto value = found->find(member);
            return value == found->end() ? std::nullopt : std::optional<Json>(*value);
        }
    }
    if (!workflow.id || !storage) return std::nullopt;
    return storage->run_memory().member(*workflow.id, QString::fromLatin1(section), QString::fromLatin1(member));
}

std::optional<QString> open_occurrence(const Storage *storage, const Workflow &workflow) {
    const auto occurrence = memory_member(storage, workflow, SCHEDULE_PROGRESS_KEY, "occurrence");
    if (!occurrence) return std::nullopt;
    return occurrence->is_string() ? py_str(*occurrence) : QString();
}

// The last run the schedule counts from, and whether that asks for a new note: see
// note_last_run_ahead.
struct CountedLastRun {
    QString text;
    bool wants_note = false;  // the stored value, or its note, lies clearly ahead of the clock
    bool noted = false;       // a note of the stored value stands
};

CountedLastRun counted_last_run(const Storage *storage, const Workflow &workflow, const QDateTime &now) {
    CountedLastRun counted{workflow.last_run_at};
    auto last_run = parse_workflow_timestamp(workflow.last_run_at);
    if (!last_run) return counted;
    const auto note = memory_member(storage, workflow, SCHEDULE_CLOCK_KEY, LAST_RUN_AHEAD_KEY);
    if (note && note->is_object() && json_text(*note, "stored") == workflow.last_run_at) {
        if (const auto seen = parse_workflow_timestamp(json_text(*note, "seen_at"))) {
            counted.noted = true;
            counted.text = json_text(*note, "seen_at");
            last_run = seen;
        }
    }
    if (last_run_clearly_ahead(config_section(workflow.config, "schedule"), *last_run, now)) {
        counted.wants_note = true;
        counted.text = timestamp_string(naive_datetime(now));
    }
    return counted;
}

// When a workflow is next due, in the two clocks the automation decides by: not before
// `earliest` (seconds since the epoch, against the automation's last finish of it in this
// process) and, for a schedule, not before `scheduled` (a naive time); `never` when it does not
// run by itself.
struct DueTime {
    bool never = false;
    qint64 earliest = std::numeric_limits<qint64>::min();
    std::optional<QDateTime> scheduled;
};

qint64 saturating_sum(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

// The one rule of when the automation runs a workflow, read by its passes and by the window.
// An interval workflow runs once its interval has passed since the automation last finished
// it in this process (at once after a start). A scheduled send paused by its run limit or a
// stop goes on at the next pass, whatever the grace period, until the following occurrence
// takes over; after a failed run it waits like any retry, so a refused login is not tried at
// every pass. Otherwise a schedule runs at its next occurrence, and never within the grace
// period after its last automatic run.
DueTime due_time(const Workflow &workflow, const QDateTime &local_now, qint64 last_finish, const Storage *storage) {
    DueTime due;
    const Json &trigger = config_section(workflow.config, "trigger");
    const TriggerRule rule = trigger_rule(workflow);
    if (rule == TriggerRule::Never) {
        due.never = true;
        return due;
    }
    auto interval = [&trigger] {
        auto it = trigger.find("interval_seconds");
        return it == trigger.end() ? qint64(60) : json_whole_number(*it, 60, QStringLiteral("interval_seconds"));
    };
    if (rule == TriggerRule::Interval) {
        due.earliest = saturating_sum(last_finish, interval());
        return due;
    }
    const Json &schedule = config_section(workflow.config, "schedule");
    const auto open = open_occurrence(storage, workflow);
    const bool paused = open && !schedule_occurrence_superseded(schedule, *open, local_now);
    if (paused && workflow.last_status != QLatin1String("error")) return due;
    const qint64 grace = std::max<qint64>(interval(), 60);
    due.earliest = saturating_sum(last_finish, grace);
    if (paused) return due;
    due.scheduled = scheduled_next_run_at(workflow, local_now, grace, storage);
    due.never = !due.scheduled;
    return due;
}

bool due_now(const DueTime &due, const QDateTime &local_now) {
    return !due.never && local_now.toSecsSinceEpoch() >= due.earliest &&
           (!due.scheduled || *due.scheduled <= naive_datetime(local_now));
}

}  // namespace

std::optional<QDateTime> automation_next_run_at(const Workflow &workflow, const QDateTime &local_now,
                                                std::optional<qint64> last_finish, const Storage *storage) {
    if (!workflow.enabled) return std::nullopt;
    DueTime due;
    try {
        due = due_time(workflow, local_now, last_finish.value_or(0), storage);
    } catch (const std::exception &) {
        return std::nullopt;  // the automation cannot check it either, and names why in its events
    }
    if (due.never) return std::nullopt;
    std::optional<QDateTime> at = due.scheduled;
    if (due.earliest > local_now.toSecsSinceEpoch()) {
        const QDateTime earliest = QDateTime::fromSecsSinceEpoch(due.earliest);
        if (!earliest.isValid()) return std::nullopt;
        if (!at || naive_datetime(earliest) > *at) at = naive_datetime(earliest);
    }
    // Due already: the next pass runs it.
    return at ? at : std::optional<QDateTime>(naive_datetime(local_now));
}

std::optional<QDateTime> scheduled_next_run_at(const Workflow &workflow, const QDateTime &now, qint64 grace_seconds,
                                               const Storage *storage) {
    const Json &schedule = config_section(workflow.config, "schedule");
    const auto missed = schedule.find("run_missed_schedule");
    return next_scheduled_run_at(schedule, counted_last_run(storage, workflow, now).text, now,
                                 missed != schedule.end() && json_truthy(*missed), grace_seconds);
}

qint64 AutomationService::Shared::last_finish(const Workflow &workflow) const {
    std::lock_guard lock(memory_mutex);
    auto cached = last_run_cache.find(workflow.id.value_or(0));
    return cached == last_run_cache.end() ? 0 : cached->second;
}

bool AutomationService::Shared::should_run(const Workflow &workflow) const {
    const QDateTime local_now = now();
    return due_now(due_time(workflow, local_now, last_finish(workflow), storage.get()), local_now);
}

std::optional<QDateTime> AutomationService::next_run_at(const Workflow &workflow) const {
    const qint64 finished = _shared->last_finish(workflow);
    return automation_next_run_at(workflow, _shared->now(), finished ? std::optional<qint64>(finished) : std::nullopt,
                                  _shared->storage.get());
}

bool AutomationService::Shared::last_run_wants_note(const Workflow &workflow) const {
    return trigger_rule(workflow) == TriggerRule::Schedule && counted_last_run(storage.get(), workflow, now()).wants_note;
}

// An occurrence that ran, by the clock of that moment, never runs again: a stored last run at
// most one period ahead of now is taken as it stands. One further ahead is clearly wrong (the
// clock ran that far fast when it was written): the moment the automation first saw it is
// noted in the run memory, never as the last run, and the schedule counts from that moment,
// also after a restart, until a run stores a new last run. A note whose moment is itself
// clearly ahead (the clock went back again) moves to now.
void AutomationService::Shared::note_last_run_ahead(Workflow &workflow) {
    if (!workflow.id) return;
    const QDateTime local_now = now();
    const bool scheduled = trigger_rule(workflow) == TriggerRule::Schedule;
    const CountedLastRun counted = counted_last_run(storage.get(), workflow, local_now);
    Json &runtime = runtime_state(workflow);
    auto section = runtime.find(SCHEDULE_CLOCK_KEY);
    const bool has_note = section != runtime.end() && section->is_object() && section->contains(LAST_RUN_AHEAD_KEY);
    if (scheduled && counted.wants_note) {
        Json &clock_notes = runtime[SCHEDULE_CLOCK_KEY];
        if (!clock_notes.is_object()) clock_notes = Json::object();
        clock_notes[LAST_RUN_AHEAD_KEY] = Json{{"stored", workflow.last_run_at.toStdString()},
                                               {"seen_at", counted.text.toStdString()}};
        storage->run_memory().save(*workflow.id, runtime);
        if (!counted.noted)
            log_error(english_format(QStringLiteral("The stored last run of {workflow_name} ({last_run_at}) lies in "
                                                    "the future; the schedule counts it as now."),
                                     {{QStringLiteral("workflow_name"), workflow.name},
                                      {QStringLiteral("last_run_at"), workflow.last_run_at}}),
                      workflow.id, QString(), QStringLiteral("warning"));
        return;
    }
    if (has_note && (!scheduled || !counted.noted)) {
        section->erase(LAST_RUN_AHEAD_KEY);
        if (section->empty()) runtime.erase(SCHEDULE_CLOCK_KEY);
        storage->run_memory().save(*workflow.id, runtime);
    }
}

bool AutomationService::Shared::has_kept_reports(const Workflow &workflow) const {
    const auto kept = memory_member(storage.get(), workflow, KEPT_REPORTS_KEY, KEPT_REPORTS_MEMBER);
    return kept && kept->is_array() && !kept->empty() && WorkflowReports::kept_report_due(kept->front(), now());
}

}  // namespace envelorix
