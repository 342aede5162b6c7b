#pragma once

// The schedule rows of the Send on Schedule and Backup & Archive editors: type, time, weekday,
// day of month and missed-run catch-up, in one container that the manual-run switch can hide.

#include "envelorix/core/json.h"

#include <QString>

class QFormLayout;
class QWidget;

namespace envelorix {

class BaseWorkflowWizardDialog;

// Builds the rows from the stored `schedule` section (`default_time_of_day` when it has no time),
// adds the container to `form` as one spanning row and gives it back.
QWidget *build_schedule_section(BaseWorkflowWizardDialog *dialog, QFormLayout *form, const Json &schedule,
                                const QString &default_time_of_day);
// Weekday only for weekly, day of month only for monthly.
void update_schedule_type_ui(BaseWorkflowWizardDialog *dialog);
// Schedule summary lines: the type, time and missed-run line, and the weekday or day line
// where the type uses it.
QStringList schedule_summary_lines(const BaseWorkflowWizardDialog *dialog);
// Writes the five schedule keys the section shows into `config`.
void write_schedule_section(const BaseWorkflowWizardDialog *dialog, Json &config, const QString &default_time_of_day);
// A 24-hour time of exactly "HH:MM".
bool is_hhmm_time(const QString &text);

}  // namespace envelorix
