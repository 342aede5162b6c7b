// The Send on Schedule editor end to end: pages, checks, summary and value(), and that every
// configuration it accepts passes the engine's checks before a run.

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/engine/workflow_test_engine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Selects the entry whose item data equals data. If no entry matches, findData gives -1 and
// setCurrentIndex(-1) leaves the combo with no current item, so a wrong id shows up as a failed
// check rather than a crash.
void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

// Fills the basics page so that its check passes and walks to the named page.
void walk_to(ScheduleWorkflowDialog &editor, const QString &page) {
    // Fills only fields that are still empty, so a stored workflow's own name, account and
    // template survive. Index 0 of each combo is treated as no choice.
    if (editor.basics->name_edit->text().trimmed().isEmpty()) editor.basics->name_edit->setText(QStringLiteral("Monthly letters"));
    if (editor.basics->smtp_combo->currentIndex() == 0) choose(editor.basics->smtp_combo, 1);
    if (editor.basics->template_combo->currentIndex() == 0) choose(editor.basics->template_combo, 10);
    // There are five pages, so five steps are enough to reach any of them. The loop also stops as
    // soon as the requested page is current.
    for (int step = 0; step < 5 && editor._current_page_key() != page; ++step) {
        const QString before = editor._current_page_key();
        editor._go_next();
        // If _go_next leaves the page unchanged, a check refused it. Stopping here leaves the
        // caller on the page that failed, so its errors can be inspected.
        if (editor._current_page_key() == before) break;
    }
}

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data supplies the rows that the slot
// of the same name reads with QFETCH.
class ScheduleWorkflowDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The summary names the template's placeholders that nothing configured fills; dates,
    // the workflow, the sender and, in address-book mode, the book's columns do.
    void summary_names_unfilled_template_fields_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("line");
        // In static mode only the date, workflow and sender placeholders are filled. The remaining
        // names are listed in template order.
        QTest::newRow("static") << "static"
                                << "Template fields left empty: {firstname}, {invoice_no}, {Addressbook.Customers.email}";
        // In address-book mode the chosen book's columns also fill {firstname} and
        // {Addressbook.Customers.email}, which leaves just {invoice_no}.
        QTest::newRow("address book") << "address_book" << "Template fields left empty: {invoice_no}";
    }
    void summary_names_unfilled_template_fields() {
        QFETCH(QString, mode);
        QFETCH(QString, line);
        WorkflowEditorInputs inputs = sample_inputs();
        // Template 10 mixes fillable and unfillable placeholders. Template 11 has none, so it
        // checks the no-leftovers case.
        inputs.mail_template_placeholders = {
            {10, {"firstname", "invoice_no", "DD", "sender.company", "workflow_name", "Addressbook.Customers.email"}},
            {11, {}}};
        ScheduleWorkflowDialog editor(std::nullopt, inputs);
        choose(editor.basics->template_combo, 10);
        choose(editor.basics->address_book_combo, 20);
        choose(editor.mail_page->recipient_mode_combo, mode);
        // Wrapping the expected line in newlines forces a match of a whole summary line, not a
        // prefix of a longer one. The failure message prints the full summary.
        QVERIFY2(editor._summary_text().contains(QStringLiteral("\n") + line + QStringLiteral("\n")),
                 qPrintable(editor._summary_text()));
        // With nothing left unfilled, the line disappears completely instead of showing an empty
        // list.
        choose(editor.basics->template_combo, 11);
        QVERIFY(!editor._summary_text().contains(QStringLiteral("Template fields left empty")));
    }

    void new_workflow_end_to_end() {
        TranslatedWindow window;
        ScheduleWorkflowDialog editor(std::nullopt, sample_inputs(), &window);
        QStringList titles;
        // The page order is fixed. walk_to and the page-key checks below rely on this order.
        QCOMPARE(editor._pages.size(), std::size_t(5));
        for (const auto &page : editor._pages) titles << page.key + QLatin1Char('=') + page.title;
        QCOMPARE(titles, QStringList({"basics=Workflow Basics", "source=Schedule Source", "mail=Mail Setup",
                                      "results=Report Settings", "summary=Summary"}));
        // Defaults of a new workflow: scheduled rather than manual, daily at 09:00, Monday, day 1,
        // missed runs skipped, static recipients.
        QVERIFY(!editor.source_page->manual_run_only_check->isChecked());
        QCOMPARE(combo_value(editor.source_page->schedule->schedule_type_combo), QStringLiteral("daily"));
        QCOMPARE(editor.source_page->schedule->time_of_day_edit->text(), QStringLiteral("09:00"));
        QCOMPARE(combo_value(editor.source_page->schedule->weekday_combo), QStringLiteral("monday"));
        QCOMPARE(editor.source_page->schedule->day_of_month_spin->value(), 1);
        QVERIFY(!editor.source_page->schedule->run_missed_schedule_check->isChecked());
        QCOMPARE(combo_value(editor.mail_page->recipient_mode_combo), QStringLiteral("static"));

        editor._go_next();  // the basics check stops an empty form
        QCOMPARE(editor._current_page_key(), QStringLiteral("basics"));
        // The surrounding spaces are trimmed: both the summary and value() show the bare name.
        editor.basics->name_edit->setText(QStringLiteral(" Monthly letters "));
        choose(editor.basics->smtp_combo, 2);
        choose(editor.basics->template_combo, 10);
        choose(editor.basics->template_language_combo, QStringLiteral("de"));
        editor._go_next();
        choose(editor.source_page->schedule->schedule_type_combo, QStringLiteral("monthly"));
        editor.source_page->schedule->day_of_month_spin->setValue(15);
        // Spaces around the time are accepted and dropped. The summary and config store 07:30.
        editor.source_page->schedule->time_of_day_edit->setText(QStringLiteral(" 07:30 "));
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("mail"));
        editor._go_next();  // To is required
        // The mail page check refuses an empty To. The message appears in the error banner while
        // the editor stays on mail.
        QCOMPARE(editor.error_banner->text(), QStringLiteral("Enter at least one recipient."));
        // The empty item between the two commas and the trailing space are dropped. The remaining
        // addresses are joined with ", ", as the summary and config show.
        editor.mail_page->to_edit->setText(QStringLiteral("a@example.test,, b@example.test "));
        editor.mail_page->reply_to_edit->setText(QStringLiteral(" office@example.test "));
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("results"));
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("summary"));
        // For a monthly schedule the summary lists Day of month and omits Weekday. Unset text
        // fields print as "-", and the language code "de" is shown as "German (de)".
        QCOMPARE(editor.summary_page->summary_text->toPlainText(), QStringLiteral(
            "Workflow name: Monthly letters\nStatus: Active\nSMTP account: Support\nMessage template: Invoice\n"
            "Template language: German (de)\nBody format: HTML + plain text fallback\nAddress book: None\n"
            "\nSchedule\nManual run only: No\nSchedule type: Monthly\nScheduled time: 07:30\nRun missed schedule: No\n"
            "Day of month: 15\n"
            "\nRecipients\nMode: Static\nTo: a@example.test, b@example.test\nCC: -\nBCC: -\nReply-To: office@example.test\n"
            "\nMail Setup\nAdditional attachments pattern: -\nSend delay (ms): 1000\nMax emails per run: 100\n"
            "\nReport Settings\nSend summary report: No\nSummary sender: -\nSummary to: -\nSend error report: No\n"
            "Error report sender: -\nError report to: -"));
        editor.accept();
        QCOMPARE(editor.result(), int(QDialog::Accepted));

        const Workflow out = editor.value();
        QCOMPARE(out.name, QStringLiteral("Monthly letters"));
        QCOMPARE(out.category, CATEGORY_SCHEDULE);
        QCOMPARE(out.smtp_account_id, std::optional<qint64>(2));
        QCOMPARE(out.imap_account_id, std::nullopt);
        // The whole config must equal the defaults plus these edits, so any extra or missing key
        // in value() fails the comparison. Fields that the monthly type hides, such as
        // interval_minutes and weekday, are still written with their values.
        Json expected = default_workflow_config(CATEGORY_SCHEDULE);
        expected["schedule"] = Json::parse(R"({"schedule_type": "monthly", "interval_minutes": 15, "time_of_day": "07:30",
                                               "weekday": "monday", "day_of_month": 15, "run_missed_schedule": false})");
        // The normalised To list is stored exactly as the summary shows it. The unused
        // address-book fields are stored as null and empty strings.
        expected["recipients"] = Json::parse(R"({"mode": "static", "to": "a@example.test, b@example.test", "cc": "", "bcc": "",
                                                 "reply_to": "office@example.test", "address_book_id": null,
                                                 "lookup_variable": "", "address_book_column": ""})");
        expected["template"]["template_id"] = 10;
        expected["template"]["language_mode"] = "de";
        expected["attachments"]["attach_original"] = false;
        for (const char *key : {"send_summary_report", "send_error_report"}) expected["actions"][key] = false;
        // With no report account chosen, the account fields hold the string "default" rather than
        // null.
        expected["actions"]["summary_smtp_account_id"] = "default";
        expected["actions"]["summary_to"] = "";
        expected["actions"]["error_report_smtp_account_id"] = "default";
        expected["actions"]["error_report_to"] = "";
        QCOMPARE_JSON(out.config, expected);
        // Pins the trigger to literal values, so a change in default_workflow_config cannot hide a
        // wrong trigger.
        QCOMPARE_JSON(out.config["trigger"], Json::parse(R"({"mode": "schedule", "interval_seconds": 60})"));
    }

    void every_input_is_named_for_assistive_tools() {
        ScheduleWorkflowDialog editor(std::nullopt, sample_inputs());
        QStringList unnamed;
        // Collects every text, combo, spin and plain-text input, then keeps those without an
        // accessible name. Each entry is recorded with its parent's class so a failure points at
        // the widget. QAbstractSpinBox also covers time and date edits.
        for (QWidget *input : editor.findChildren<QWidget *>()) {
            const bool is_input = qobject_cast<QLineEdit *>(input) || qobject_cast<QComboBox *>(input) ||
                                  qobject_cast<QAbstractSpinBox *>(input) || qobject_cast<QPlainTextEdit *>(input);
            // The line edit inside a spin box is named through the spin box.
            if (!is_input || qobject_cast<QAbstractSpinBox *>(input->parentWidget())) continue;
            if (input->accessibleName().isEmpty())
                unnamed << QString::fromLatin1(input->metaObject()->className()) + QLatin1Char(' ') + input->parentWidget()->metaObject()->className();
        }
        QCOMPARE(unnamed, QStringList());
    }

    void scheduled_time_data() {
        QTest::addColumn<QString>("time");
        QTest::addColumn<bool>("valid");
        // Only exact two-digit HH:MM from 00:00 to 23:59 passes, after trimming. The rejects cover
        // a one-digit hour, hour 24, minute 60, a one-digit minute, seconds, empty text, letters
        // and full-width digits.
        for (const char *good : {"09:00", "00:00", "23:59", " 07:30 "}) QTest::newRow(good) << good << true;
        // An empty row name would be unreadable in the test output, so that case is named "empty".
        for (const char *bad : {"9:00", "24:00", "12:60", "12:5", "12:00:00", "", "ab:cd", "１２:００"})
            QTest::newRow(bad[0] ? bad : "empty") << bad << false;
    }
    void scheduled_time() {
        QFETCH(QString, time);
        QFETCH(bool, valid);
        ScheduleWorkflowDialog editor(std::nullopt, sample_inputs());
        editor.source_page->schedule->time_of_day_edit->setText(time);
        // Runs the source page's own check directly, without navigating, so the result depends
        // only on the time text and the defaults.
        const CheckResult result = editor.source_page->check();
        QCOMPARE(result.passed(), valid);
        // Failing rows must report the error under the source_time key with this exact wording.
        if (!valid)
            QCOMPARE(result.field_errors.value("source_time"),
                     QStringLiteral("Scheduled time must use 24-hour HH:MM format, for example 09:00."));
    }

    void manual_only_still_checks_the_hidden_time() {
        Workflow stored;
        stored.category = CATEGORY_SCHEDULE;
        stored.config = default_workflow_config(CATEGORY_SCHEDULE);
        stored.config["trigger"]["mode"] = "manual";
        // "9:00" fails the HH:MM rule while the trigger is manual, so the time field is hidden
        // when its error is found.
        stored.config["schedule"]["time_of_day"] = "9:00";
        stored.config["schedule"]["schedule_type"] = "weekly";
        ScheduleWorkflowDialog editor(stored, sample_inputs());
        walk_to(editor, QStringLiteral("source"));
        // Accepts hiding either the field itself or a container above it.
        QVERIFY(editor.source_page->schedule->time_of_day_edit->isHidden() || !editor.source_page->schedule->time_of_day_edit->isVisibleTo(&editor));
        // The hidden time is still checked. The page refuses to advance and marks the invisible
        // field with the error style.
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("source"));
        QCOMPARE(editor.source_page->schedule->time_of_day_edit->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        editor.source_page->manual_run_only_check->setChecked(false);
        // Unchecking manual run only brings the time field back, so the marked error becomes
        // visible.
        QVERIFY(editor.source_page->schedule->time_of_day_edit->isVisibleTo(&editor));
        editor.source_page->manual_run_only_check->setChecked(true);
        // With manual run only, the Schedule section ends after that line, and type, time and
        // missed-run lines are left out.
        QVERIFY(editor._summary_text().contains(QStringLiteral("\nManual run only: Yes\n\nRecipients\n")));
        QCOMPARE_JSON(editor.value().config["trigger"]["mode"], Json("manual"));
        editor.source_page->manual_run_only_check->setChecked(false);
        editor.source_page->schedule->time_of_day_edit->setText(QStringLiteral("09:00"));
        const QString summary = editor._summary_text();
        // A weekly schedule shows the weekday and never the day of month.
        QVERIFY(summary.contains(QStringLiteral("\nWeekday: Monday")));
        QVERIFY(!summary.contains(QStringLiteral("Day of month")));
    }

    void address_book_without_entries() {
        ScheduleWorkflowDialog editor(std::nullopt, sample_inputs());
        choose(editor.basics->address_book_combo, 21);
        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
        // Book 21 has no rows. The mail check refuses it with a single error keyed to
        // address_book_id, not to To or CC.
        const CheckResult refused = editor._validate_mail();
        QCOMPARE(refused.field_errors.keys(), QStringList({"address_book_id"}));
        QCOMPARE(refused.field_errors.value("address_book_id"),
                 QStringLiteral("The selected address book has no entries to send."));
        editor._go_next();  // the outline goes to the book choice of the basics page
        // The address_book_id key maps to the book combo on the basics page, even though the mail
        // page's check produced it.
        editor._show_errors({}, refused.field_errors);
        QCOMPARE(editor.basics->address_book_combo->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);

        choose(editor.basics->address_book_combo, 20);
        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
        QVERIFY(editor._validate_mail().passed());
        // The column match is exact, so {FirstName} reads the names column. The message names the
        // first row whose value is not an email address and quotes that value.
        editor.mail_page->cc_edit->setText(QStringLiteral("{FirstName}"));
        QCOMPARE(editor._validate_mail().field_errors.value("recipient_cc"),
                 QStringLiteral("The address-book field used in CC 'FirstName' must contain only valid email addresses in "
                                "the address book. Row 1 has an invalid value: Ann."));
    }

    void stored_workflow_round_trip() {
        Workflow stored;
        stored.id = 42;
        stored.name = QStringLiteral("Reminders");
        stored.enabled = false;
        stored.category = CATEGORY_SCHEDULE;
        stored.smtp_account_id = 1;
        stored.imap_account_id = 5;
        stored.last_run_at = QStringLiteral("2026-12-01 09:00:12");
        stored.last_status = QStringLiteral("warning");
        stored.config = default_workflow_config(CATEGORY_SCHEDULE);
        stored.config["schedule"] = Json::parse(R"({"schedule_type": "interval", "interval_minutes": 5, "time_of_day": "17:30",
                                                    "weekday": "friday", "day_of_month": 31, "run_missed_schedule": true})");
        stored.config["recipients"] = Json::parse(R"({"mode": "address_book", "address_book_id": 20, "to": "{email}",
                                                      "cc": "{cc}", "bcc": " boss@example.test ,", "reply_to": "",
                                                      "lookup_variable": "customer_id"})");
        stored.config["template"] = Json::parse(R"({"template_id": 11, "language_mode": "en", "body_format": "text_only"})");
        stored.config["attachments"] = Json::parse(R"({"fixed_files": ["/srv/a.pdf", "/srv/docs"], "related_pattern": "*{customer_id}*"})");
        stored.config["actions"] = Json::parse(R"({"send_delay_ms": 0, "max_emails_per_run": 250, "send_summary_report": true,
                                                   "summary_smtp_account_id": 2, "summary_to": "team@example.test",
                                                   "send_error_report": true, "error_report_smtp_account_id": "default"})");
        stored.config["runtime"] = Json::parse(R"({"last_schedule_slot": "2026-12-01 09:00"})");

        // Loading then reading back normalises the stored data. The interval type the editor does
        // not keep becomes daily with 15 minutes, the IMAP account is dropped, the trailing comma
        // and spaces in BCC are removed, lookup_variable is cleared, and a zero delay stays zero.
        ScheduleWorkflowDialog first(stored, sample_inputs());
        const Workflow saved = first.value();
        QCOMPARE(saved.id, std::optional<qint64>(42));
        QCOMPARE(saved.imap_account_id, std::nullopt);
        QCOMPARE(saved.last_status, QStringLiteral("warning"));
        QCOMPARE_JSON(saved.config["schedule"]["schedule_type"], Json("daily"));
        QCOMPARE_JSON(saved.config["schedule"]["interval_minutes"], Json(15));
        QCOMPARE_JSON(saved.config["recipients"]["bcc"], Json("boss@example.test"));
        QCOMPARE_JSON(saved.config["recipients"]["lookup_variable"], Json(""));
        QCOMPARE_JSON(saved.config["actions"]["send_delay_ms"], Json(0));
        QCOMPARE_JSON(saved.config["actions"]["error_report_to"], Json("sales@example.test"));
        QVERIFY(!saved.config.contains("runtime"));  // the store keeps the run memory

        // A second load of the normalised workflow must change nothing, neither the config nor the
        // full record.
        ScheduleWorkflowDialog second(saved, sample_inputs());
        const Workflow again = second.value();
        QCOMPARE_JSON(again.config, saved.config);
        QCOMPARE_JSON(again.to_record(), saved.to_record());
    }

    // Whatever the mail page accepts, the engine's checks before a run accept too: both judge
    // through the same rules, over the same book.
    void accepted_configurations_pass_the_engine_checks_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<bool>("accepted");
        // The bare 7 is not a row object. The accepted cases show it does not fail either check.
        // The first row has an empty cc cell and two addresses in alt; the second row has a filled
        // cc.
        const QString good = QStringLiteral(R"([{"email": "a@x.io", "cc": "", "alt": "c@x.io; d@x.io"}, 7,
                                                {"email": "b@x.io", "cc": "e@x.io", "alt": "f@x.io"}])");
        QTest::newRow("static list") << "static" << good << "a@x.io; b@x.io" << "c@x.io" << true;
        QTest::newRow("book email column") << "address_book" << good << "{email}" << "{cc}" << true;
        QTest::newRow("two addresses in a cell") << "address_book" << good << "{alt}, boss@x.io" << "" << true;
        // Spaces inside the braces still name the cc column. An empty cc cell is allowed in CC.
        QTest::newRow("empty cc cells") << "address_book" << good << "{email}" << "{ cc }" << true;
        // The same empty cc cell is refused when it feeds To, because every row needs a recipient.
        QTest::newRow("empty To cell") << "address_book" << good << "{cc}" << "" << false;
        QTest::newRow("invalid cell") << "address_book"
            << R"([{"email": "a@x.io", "name": "Ann"}])" << "{email}" << "{name}" << false;
        QTest::newRow("unknown column") << "address_book" << good << "{mail}" << "" << false;
        // Braces are only placeholders in address-book mode. In static mode {email} is checked as
        // a literal address and refused.
        QTest::newRow("placeholder in static mode") << "static" << good << "{email}" << "" << false;
    }
    void accepted_configurations_pass_the_engine_checks() {
        QFETCH(QString, mode);
        QFETCH(QString, rows);
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(bool, accepted);
        EngineFixture fixture;
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "cc", "alt", "name"])");
        book.entries_json = rows;
        // The book is saved to the engine's storage, and the returned id is then used in the
        // editor's inputs. This way both checks judge the same book under the same id.
        const qint64 book_id = fixture.storage->save_address_book(book);

        WorkflowEditorInputs inputs = sample_inputs();
        inputs.address_book_choices = {{book_id, book.name}};
        inputs.address_book_columns = {{book_id, {"email", "cc", "alt", "name"}}};
        std::vector<Json> book_rows;
        // The editor gets the rows directly, while the engine reads them from storage. Both come
        // from the same JSON text, including the non-object entry.
        for (const Json &row : Json::parse(rows.toStdString())) book_rows.push_back(row);
        inputs.address_book_rows = {{book_id, book_rows}};
        ScheduleWorkflowDialog editor(std::nullopt, inputs);
        choose(editor.basics->address_book_combo, book_id);
        choose(editor.mail_page->recipient_mode_combo, mode);
        editor.mail_page->to_edit->setText(to);
        editor.mail_page->cc_edit->setText(cc);
        const CheckResult check = editor._validate_mail();
        QCOMPARE(check.passed(), accepted);
        // Refused rows end here. Only configurations the editor accepts are handed to the engine.
        if (!accepted) return;
        QString failure;
        try {
            // The engine reports a failed check by throwing AppError. The caught message is
            // compared with an empty string, so a disagreement prints the engine's reason.
            fixture.engine->_validate_runtime_address_book_recipient_fields(editor.value(), true);
        } catch (const AppError &error) {
            failure = error.message();
        }
        QCOMPARE(failure, QString());
    }
};

// QTEST_MAIN supplies main(). The .moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(ScheduleWorkflowDialogTest)
#include "tst_schedule_workflow_dialog.moc"
