#include "envelorix/editors/workflow/schedule_section.h"

#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/help_widgets.h"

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

QWidget *build_schedule_section(BaseWorkflowWizardDialog *dialog, QFormLayout *form, const Json &schedule,
                                const QString &default_time_of_day) {
    auto *container = new QWidget(form->parentWidget());
    auto *inner = new QFormLayout(container);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setVerticalSpacing(12);
    inner->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto text = [dialog](const char *key, const char *fallback) {
        return dialog->td(QString::fromLatin1(key), QString::fromUtf8(fallback));
    };

    dialog->schedule_type_combo = new QComboBox(container);
    dialog->schedule_type_combo->addItem(text("schedule.daily", "Daily"), QStringLiteral("daily"));
    dialog->schedule_type_combo->addItem(text("schedule.weekly", "Weekly"), QStringLiteral("weekly"));
    dialog->schedule_type_combo->addItem(text("schedule.monthly", "Monthly"), QStringLiteral("monthly"));
    const QString type = json_text(schedule, "schedule_type").trimmed().toLower();
    if (!select_combo_value(dialog->schedule_type_combo, type))
        dialog->schedule_type_combo->setCurrentIndex(0);

    QString time = json_text(schedule, "time_of_day");
    if (time.isEmpty()) time = default_time_of_day;
    dialog->time_of_day_edit = new QLineEdit(time, container);

    dialog->weekday_combo = new QComboBox(container);
    for (std::size_t index = 0; index < std::size(WEEKDAYS); ++index)
        dialog->weekday_combo->addItem(text((QByteArray("schedule.") + WEEKDAYS[index]).constData(), WEEKDAY_LABELS[index]),
                                       QString::fromLatin1(WEEKDAYS[index]));
    QString weekday = json_text(schedule, "weekday");
    if (weekday.isEmpty()) weekday = QStringLiteral("monday");
    if (!select_combo_value(dialog->weekday_combo, weekday)) dialog->weekday_combo->setCurrentIndex(0);

    dialog->day_of_month_spin = new QSpinBox(container);
    dialog->day_of_month_spin->setRange(1, 31);
    // Absent, empty or 0 shows the first day; other values outside the month are clamped into it.
    dialog->day_of_month_spin->setValue(std::clamp(stored_int(schedule, "day_of_month", 1, true), 1, 31));

    dialog->run_missed_schedule_check = new QCheckBox(
        text("schedule.run_missed_schedule", "Run missed schedule after app downtime"), container);
    auto missed = schedule.find("run_missed_schedule");
    dialog->run_missed_schedule_check->setChecked(missed != schedule.end() && json_truthy(*missed));

    dialog->schedule_type_label = dialog->_add_row(inner, text("schedule.type", "Schedule type"), dialog->schedule_type_combo,
                                                   dialog->td(QStringLiteral("schedule.type_help"), QStringLiteral("How often the workflow runs: daily, weekly, or monthly.")));
    dialog->time_of_day_label = dialog->_add_row(inner, text("schedule.time", "Scheduled time"), dialog->time_of_day_edit,
                                                 dialog->td(QStringLiteral("schedule.time_help"), QStringLiteral("A fixed 24-hour time such as 09:00 or 17:30. The run starts shortly after that minute while Envelorix is running.")));
    dialog->weekday_label = dialog->_add_row(inner, text("schedule.weekday", "Weekday"), dialog->weekday_combo,
                                             dialog->td(QStringLiteral("schedule.weekday_help"), QStringLiteral("The day of the week for weekly runs.")));
    dialog->day_of_month_label = dialog->_add_row(inner, text("schedule.day_of_month", "Day of month"),
                                                  dialog->day_of_month_spin, dialog->td(QStringLiteral("schedule.day_of_month_help"), QStringLiteral("The day of the month for monthly runs.")));
    dialog->run_missed_schedule_label = dialog->_add_row(inner, text("schedule.missed", "Missed schedule"),
                                                         dialog->run_missed_schedule_check, dialog->td(QStringLiteral("schedule.missed_help"), QStringLiteral("When ticked, a run missed while Envelorix was closed happens once after it starts again. When not ticked, the workflow waits for the next regular time. Example: with a daily run at 17:00 and Envelorix started at 17:07, the run starts at once when ticked and waits until 17:00 the next day when not.")));

    QObject::connect(dialog->schedule_type_combo, &QComboBox::currentIndexChanged, dialog,
                     [dialog] { update_schedule_type_ui(dialog); });
    update_schedule_type_ui(dialog);
    form->addRow(container);
    return container;
}

void update_schedule_type_ui(BaseWorkflowWizardDialog *dialog) {
    const QString type = combo_value(dialog->schedule_type_combo);
    const bool weekly = type == QLatin1String("weekly");
    const bool monthly = type == QLatin1String("monthly");
    dialog->weekday_label->setVisible(weekly);
    dialog->weekday_combo->setVisible(weekly);
    dialog->weekday_combo->setEnabled(weekly);
    dialog->day_of_month_label->setVisible(monthly);
    dialog->day_of_month_spin->setVisible(monthly);
    dialog->day_of_month_spin->setEnabled(monthly);
}

QStringList schedule_summary_lines(const BaseWorkflowWizardDialog *dialog) {
    auto line = [dialog](const char *key, const char *fallback, const QString &value) {
        return dialog->ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                          {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    const QString type = combo_value(dialog->schedule_type_combo);
    QStringList lines;
    lines << line("schedule_workflow.summary_type", "Schedule type: {value}", dialog->schedule_type_combo->currentText());
    lines << line("schedule_workflow.summary_time", "Scheduled time: {value}", dialog->time_of_day_edit->text().trimmed());
    lines << line("schedule_workflow.summary_missed", "Run missed schedule: {value}",
                  dialog->_yes_no(dialog->run_missed_schedule_check->isChecked()));
    if (type == QLatin1String("weekly"))
        lines << line("schedule_workflow.summary_weekday", "Weekday: {value}", dialog->weekday_combo->currentText());
    if (type == QLatin1String("monthly"))
        lines << line("schedule_workflow.summary_day_of_month", "Day of month: {value}",
                      QString::number(dialog->day_of_month_spin->value()));
    return lines;
}

void write_schedule_section(const BaseWorkflowWizardDialog *dialog, Json &config, const QString &default_time_of_day) {
    QString time = dialog->time_of_day_edit->text().trimmed();
    if (time.isEmpty()) time = default_time_of_day;
    Json keys = Json::object();
    keys["schedule_type"] = combo_value(dialog->schedule_type_combo).toStdString();
    keys["time_of_day"] = time.toStdString();
    keys["weekday"] = combo_value(dialog->weekday_combo).toStdString();
    keys["day_of_month"] = dialog->day_of_month_spin->value();
    keys["run_missed_schedule"] = dialog->run_missed_schedule_check->isChecked();
    write_section(config, "schedule", keys);
}

}  // namespace envelorix
