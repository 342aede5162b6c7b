#include "envelorix/editors/workflow/schedule_section.h"

#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/wrapping_check_box.h"
#include "envelorix/widgets/field_room.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>

#include <algorithm>
#include <iterator>

namespace envelorix {

namespace {

// Stored values; each is also the last part of its label's text key.
const char *const WEEKDAYS[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
const char *const WEEKDAY_LABELS[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

}  // namespace

bool is_hhmm_time(const QString &text) {
    static const QRegularExpression time(QStringLiteral("^(?:[01][0-9]|2[0-3]):[0-5][0-9]$"));
    return time.match(text).hasMatch();
}

ScheduleSection::ScheduleSection(BaseWorkflowWizardDialog &frame, QFormLayout *form, const QString &default_time_of_day)
    : QWidget(form->parentWidget()), _frame(frame), _default_time_of_day(default_time_of_day) {
    auto *inner = new QFormLayout(this);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setVerticalSpacing(12);
    inner->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto text = [&frame](const char *key, const char *fallback) {
        return frame.td(QString::fromLatin1(key), QString::fromUtf8(fallback));
    };

    schedule_type_combo = new QComboBox(this);
    schedule_type_combo->addItem(text("schedule.daily", "Daily"), QStringLiteral("daily"));
    schedule_type_combo->addItem(text("schedule.weekly", "Weekly"), QStringLiteral("weekly"));
    schedule_type_combo->addItem(text("schedule.monthly", "Monthly"), QStringLiteral("monthly"));
    time_of_day_edit = new QLineEdit(this);
    weekday_combo = new QComboBox(this);
    for (std::size_t index = 0; index < std::size(WEEKDAYS); ++index)
        weekday_combo->addItem(text((QByteArray("schedule.") + WEEKDAYS[index]).constData(), WEEKDAY_LABELS[index]),
                               QString::fromLatin1(WEEKDAYS[index]));
    day_of_month_spin = new QSpinBox(this);
    keep_spin_box_whole(day_of_month_spin);
    day_of_month_spin->setRange(1, 31);
    run_missed_schedule_check = new WrappingCheckBox(text("schedule.run_missed_schedule", "Run missed schedule after app downtime"), this);

    schedule_type_label = frame._add_row(inner, text("schedule.type", "Schedule type"), schedule_type_combo,
                                         frame.td(QStringLiteral("schedule.type_help"), QStringLiteral("How often the workflow runs: daily, weekly, or monthly.")));
    time_of_day_label = frame._add_row(inner, text("schedule.time", "Scheduled time"), time_of_day_edit,
                                       frame.td(QStringLiteral("schedule.time_help"), QStringLiteral("A fixed 24-hour time such as 09:00 or 17:30. The run starts shortly after that minute while Envelorix is running.")));
    weekday_label = frame._add_row(inner, text("schedule.weekday", "Weekday"), weekday_combo,
                                   frame.td(QStringLiteral("schedule.weekday_help"), QStringLiteral("The day of the week for weekly runs.")));
    day_of_month_label = frame._add_row(inner, text("schedule.day_of_month", "Day of month"), day_of_month_spin,
                                        frame.td(QStringLiteral("schedule.day_of_month_help"), QStringLiteral("The day of the month for monthly runs.")));
    run_missed_schedule_label = frame._add_row(inner, text("schedule.missed", "Missed schedule"), run_missed_schedule_check,
                                               frame.td(QStringLiteral("schedule.missed_help"), QStringLiteral("When ticked, a run missed while Envelorix was closed happens once after it starts again. When not ticked, the workflow waits for the next regular time. Example: with a daily run at 17:00 and Envelorix started at 17:07, the run starts at once when ticked and waits until 17:00 the next day when not.")));

    connect(schedule_type_combo, &QComboBox::currentIndexChanged, this, [this] { _update_type_ui(); });
    _update_type_ui();
    form->addRow(this);
}

void ScheduleSection::load(const Json &schedule) {
    const QString type = json_text(schedule, "schedule_type").trimmed().toLower();
    if (!select_combo_value(schedule_type_combo, type)) schedule_type_combo->setCurrentIndex(0);
    QString time = json_text(schedule, "time_of_day");
    if (time.isEmpty()) time = _default_time_of_day;
    time_of_day_edit->setText(time);
    QString weekday = json_text(schedule, "weekday");
    if (weekday.isEmpty()) weekday = QStringLiteral("monday");
    if (!select_combo_value(weekday_combo, weekday)) weekday_combo->setCurrentIndex(0);
    // Absent, empty or 0 shows the first day; other values outside the month are clamped into it.
    day_of_month_spin->setValue(std::clamp(stored_int(schedule, "day_of_month", 1, true), 1, 31));
    auto missed = schedule.find("run_missed_schedule");
    run_missed_schedule_check->setChecked(missed != schedule.end() && json_truthy(*missed));
    _update_type_ui();
}

void ScheduleSection::_update_type_ui() {
    const QString type = combo_value(schedule_type_combo);
    const bool weekly = type == QLatin1String("weekly");
    const bool monthly = type == QLatin1String("monthly");
    weekday_label->setVisible(weekly);
    weekday_combo->setVisible(weekly);
    weekday_combo->setEnabled(weekly);
    day_of_month_label->setVisible(monthly);
    day_of_month_spin->setVisible(monthly);
    day_of_month_spin->setEnabled(monthly);
}

QStringList ScheduleSection::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    const QString type = combo_value(schedule_type_combo);
    QStringList lines;
    lines << line("schedule_workflow.summary_type", "Schedule type: {value}", schedule_type_combo->currentText());
    lines << line("schedule_workflow.summary_time", "Scheduled time: {value}", time_of_day_edit->text().trimmed());
    lines << line("schedule_workflow.summary_missed", "Run missed schedule: {value}",
                  _frame._yes_no(run_missed_schedule_check->isChecked()));
    if (type == QLatin1String("weekly"))
        lines << line("schedule_workflow.summary_weekday", "Weekday: {value}", weekday_combo->currentText());
    if (type == QLatin1String("monthly"))
        lines << line("schedule_workflow.summary_day_of_month", "Day of month: {value}",
                      QString::number(day_of_month_spin->value()));
    return lines;
}

void ScheduleSection::apply(Json &config) const {
    QString time = time_of_day_edit->text().trimmed();
    if (time.isEmpty()) time = _default_time_of_day;
    Json keys = Json::object();
    keys["schedule_type"] = combo_value(schedule_type_combo).toStdString();
    keys["time_of_day"] = time.toStdString();
    keys["weekday"] = combo_value(weekday_combo).toStdString();
    keys["day_of_month"] = day_of_month_spin->value();
    keys["run_missed_schedule"] = run_missed_schedule_check->isChecked();
    write_section(config, "schedule", keys);
}

}  // namespace envelorix
