// The workflow category picker and every page of the Send on Schedule editor, under the
// window's palette and again under a dark one.

#include "bench/screenshots/shot_support.h"
#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_type_picker.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPalette>
#include <QStackedWidget>
#include <QStyleFactory>
#include <QTest>
#include <cstdio>

namespace envelorix {

namespace {

// Builds a monthly scheduled workflow from the category defaults and then overrides only the keys
// the editor pages show, so every page opens filled in; the account, template and address book are
// all referred to by id 1.
Workflow sample_scheduled_workflow() {
    Workflow workflow;
    workflow.name = QStringLiteral("Monthly statements");
    workflow.category = CATEGORY_SCHEDULE;
    workflow.smtp_account_id = 1;
    workflow.config = default_workflow_config(CATEGORY_SCHEDULE);
    workflow.config["template"]["template_id"] = 1;
    workflow.config["schedule"]["schedule_type"] = "monthly";
    workflow.config["schedule"]["day_of_month"] = 1;
    workflow.config["recipients"]["mode"] = "address_book";
    workflow.config["recipients"]["address_book_id"] = 1;
    workflow.config["recipients"]["to"] = "{email}";
    workflow.config["attachments"]["fixed_files"] = Json::array({"/srv/statements/terms.pdf"});
    workflow.config["actions"]["send_summary_report"] = true;
    return workflow;
}

// Saves the picker, then every editor page, then one failed check; `index` belongs to the caller
// and rises once per shot, so the numbering carries on across calls.
void save_editor_pages(QWidget &window, const QString &out_dir, int &index, const QString &suffix) {
    const QString name = QStringLiteral("%1-workflow-%2%3.png");
    WorkflowTypePickerDialog picker(&window);
    // The index is padded to two digits: with index 7 and an empty suffix the file is
    // 07-workflow-picker.png.
    save_shot(picker, QDir(out_dir).filePath(name.arg(index++, 2, 10, QLatin1Char('0')).arg(QStringLiteral("picker"), suffix)));
    // The picker is closed before the editor is built, so only one dialog is open at a time.
    picker.close();

    ScheduleWorkflowDialog editor(sample_scheduled_workflow(), sample_workflow_editor_inputs(), &window);
    // Pages are picked by stack index rather than through _go_next, so each one is captured
    // without its check running; the name comes from the page that is shown.
    for (int page = 0; page < editor.page_stack->count(); ++page) {
        editor.page_stack->setCurrentIndex(page);
        const QString key = QStringLiteral("schedule-%1").arg(editor._current_page_key());
        save_shot(editor, QDir(out_dir).filePath(name.arg(index++, 2, 10, QLatin1Char('0')).arg(key, suffix)));
    }
    // A failed check: the banner and the outlined field.
    editor.page_stack->setCurrentIndex(1);
    // Page 1 gets a time the check refuses, so _go_next stays on that page and shows the error
    // state the next shot captures.
    editor.source_page->schedule->time_of_day_edit->setText(QStringLiteral("9:00"));
    editor._go_next();
    save_shot(editor, QDir(out_dir).filePath(name.arg(index++, 2, 10, QLatin1Char('0')).arg(QStringLiteral("schedule-error"), suffix)));
    editor.close();
}

}  // namespace

// in_light_and_dark calls the lambda once per palette, and `index` is captured by reference, so
// the second pass keeps numbering where the first stopped.
void save_workflow_editor_shots(QWidget &window, const QString &out_dir, int &index) {
    in_light_and_dark([&](const QString &suffix) { save_editor_pages(window, out_dir, index, suffix); });
}

}  // namespace envelorix
