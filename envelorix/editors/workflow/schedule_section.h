#pragma once

// The schedule rows of the Send on Schedule and Backup & Archive editors: type, time, weekday,
// day of month and missed-run catch-up, in one container that the manual-run switch can hide.
// It owns the five keys of the `schedule` section.

#include "envelorix/core/json.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QSpinBox;

namespace envelorix {

class BaseWorkflowWizardDialog;

class ScheduleSection : public QWidget {
    Q_OBJECT
public:
    // Adds itself to `form` as one spanning row; `default_time_of_day` stands for a missing time.
    ScheduleSection(BaseWorkflowWizardDialog &frame, QFormLayout *form, const QString &default_time_of_day);

    void load(const Json &schedule);
    // Writes the five schedule keys into `config`.
    void apply(Json &config) const;
    // The type, time and missed-run line, and the weekday or day line where the type uses it.
    QStringList summary_lines() const;

    QComboBox *schedule_type_combo = nullptr;
    QLineEdit *time_of_day_edit = nullptr;
    QComboBox *weekday_combo = nullptr;
    QSpinBox *day_of_month_spin = nullptr;
    QCheckBox *run_missed_schedule_check = nullptr;
    QWidget *schedule_type_label = nullptr;
    QWidget *time_of_day_label = nullptr;
    QWidget *weekday_label = nullptr;
    QWidget *day_of_month_label = nullptr;
    QWidget *run_missed_schedule_label = nullptr;

private:
    // Weekday only for weekly, day of month only for monthly.
    void _update_type_ui();

    BaseWorkflowWizardDialog &_frame;
    QString _default_time_of_day;
};

// A 24-hour time of exactly "HH:MM".
bool is_hhmm_time(const QString &text);

}  // namespace envelorix
