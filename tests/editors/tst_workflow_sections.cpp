// The shared pages, checks and report settings as the Send on Schedule editor assembles
// them, the Send from Folder result paths, and the field widgets.

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>

#include <tuple>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Builds a Send on Schedule workflow with the category defaults and template 10, then merges the
// overrides one level deep. Each top-level key names a config section, and each key inside it
// replaces only that key. For example, {"recipients": {"to": ""}} changes
// config["recipients"]["to"] and leaves every other recipients key at its default. An object given
// as a value replaces the stored value whole rather than being merged further.
Workflow scheduled(const Json &overrides = Json::object()) {
    Workflow workflow;
    workflow.name = QStringLiteral("Monthly letters");
    workflow.category = CATEGORY_SCHEDULE;
    workflow.smtp_account_id = 1;
    workflow.config = default_workflow_config(CATEGORY_SCHEDULE);
    workflow.config["template"]["template_id"] = 10;
    for (auto section = overrides.begin(); section != overrides.end(); ++section)
        for (auto key = section->begin(); key != section->end(); ++key) workflow.config[section.key()][key.key()] = *key;
    return workflow;
}

// Collects the display texts in combo order, including disabled headers, indented entries and
// blank rows, so tests compare exactly what the user sees.
QStringList combo_items(const QComboBox *combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// Selects the item whose data equals the given value. If no item holds it, findData gives -1 and
// setCurrentIndex(-1) leaves the combo with no selection instead of failing, so a wrong value
// shows up as a failed comparison later.
void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

// The basics page with its IMAP row and the mailbox folder section, as the mailbox editors use them.
class MailboxEditor : public BaseWorkflowWizardDialog {
public:
    // Opens a Respond to Email editor with no stored workflow. _build_frame is called in the
    // derived constructor body, where virtual calls reach this class's overrides rather than the
    // base's.
    MailboxEditor() : BaseWorkflowWizardDialog(CATEGORY_RESPOND_EMAIL, std::nullopt, sample_inputs()) { _build_frame(); }
    // Nothing beyond the base value is collected; the test reads the folder widgets directly.
    Workflow value() const override { return _base_value(); }

    // Both pointers are filled by _build_pages. scans counts calls of the scan callback so the
    // test can see that the Scan button reached it.
    QComboBox *folders = nullptr;
    StringListField *selected = nullptr;
    int scans = 0;

protected:
    // Builds the basics page with the IMAP row shown, a source page holding the folder section,
    // and the summary page, in that order. The folder section starts its selected list with INBOX.
    void _build_pages() override {
        WorkflowBasicsPage::Setup basics_setup;
        basics_setup.show_imap = true;
        _add_basics_page(QStringLiteral("help"), basics_setup);
        WorkflowWizardPage *page = _add_page(QStringLiteral("source"), QStringLiteral("Source"), QString());
        // std::tie unpacks the returned pair into the two members. The lambdas capture this and
        // read folders and selected only when called, which is after the tie has set them.
        std::tie(folders, selected) = build_mailbox_folder_section(
            *this, page->add_form(), {QStringLiteral("INBOX")}, QStringLiteral("Scanned"), QString(), QStringLiteral("Selected"),
            QString(), QStringLiteral("Add scanned folder"), QStringLiteral("Scan"),
            [this] {
                // Each scan adds "Archive" and "INBOX" to the combo, so after one scan index 0 is
                // Archive and index 1 is INBOX.
                ++scans;
                folders->addItems({QStringLiteral("Archive"), QStringLiteral("INBOX")});
            },
            [this] { selected->append_value(folders->currentText()); });
        _build_summary_page();
    }
};

}  // namespace

// Each private slot is one test. A slot ending in _data supplies the rows for the slot of the same
// name without that suffix, and QFETCH reads one row's columns.
class WorkflowSectionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Stored language "de" and body format "rich" are expected to open as "de" and "multipart".
    // Address book 404 is not among the sample inputs, so it opens as None. The schedule editor
    // keeps the IMAP row hidden.
    void basics_page_and_template_languages() {
        ScheduleWorkflowDialog editor(scheduled({{"template", {{"language_mode", "de"}, {"body_format", "rich"}}},
                                                 {"recipients", {{"address_book_id", 404}}}}),
                                      sample_inputs());
        QCOMPARE(editor.basics->template_combo->currentText(), QStringLiteral("Invoice"));
        QCOMPARE(combo_value(editor.basics->template_language_combo), QStringLiteral("de"));
        QCOMPARE(combo_value(editor.basics->body_format_combo), QStringLiteral("multipart"));
        QCOMPARE(editor.basics->address_book_combo->currentText(), QStringLiteral("None"));  // a deleted book
        QVERIFY(editor.basics->imap_combo->isHidden());

        // Language choices are rebuilt for each template. A value the new template lacks falls
        // back to the first entry, while a value it has stays selected. The empty template at
        // index 0 offers only the address-book language.
        choose(editor.basics->template_combo, 11);  // no German variant: the first choice
        QCOMPARE(combo_value(editor.basics->template_language_combo), QStringLiteral("address_book_lang"));
        choose(editor.basics->template_language_combo, QStringLiteral("en"));
        choose(editor.basics->template_combo, 10);  // English stays where the new template has it
        QCOMPARE(combo_value(editor.basics->template_language_combo), QStringLiteral("en"));
        editor.basics->template_combo->setCurrentIndex(0);
        QCOMPARE(combo_items(editor.basics->template_language_combo), QStringList({"Address book language"}));

        // Blank name, no SMTP account, and the empty template chosen just above each give an
        // error. The expected key order is name, account, template.
        editor.basics->name_edit->clear();
        editor.basics->smtp_combo->setCurrentIndex(0);
        const CheckResult basics = editor.basics->check();
        QCOMPARE(basics.field_errors.keys(), QStringList({"workflow_name", "smtp_account_id", "template_id"}));
        QCOMPARE(basics.field_errors.value("template_id"), QStringLiteral("Choose a mail template before continuing."));
    }

    void recipient_modes_follow_the_address_book() {
        ScheduleWorkflowDialog editor(scheduled({{"recipients", {{"mode", "address_book"}, {"to", ""}}}}), sample_inputs());
        // Stored in address-book mode without a book: opens static, no insert controls.
        // Shown as words, stored as the mode keys.
        QCOMPARE(combo_items(editor.mail_page->recipient_mode_combo), QStringList({"Static"}));
        QVERIFY(editor.mail_page->to_edit->button->isHidden() && editor.mail_page->to_variable_combo->isHidden());

        // Choosing book 20 offers the Address book mode but leaves the mode on static and To
        // empty. Switching the mode to address_book fills To with {email} and shows the CC insert
        // controls.
        choose(editor.basics->address_book_combo, 20);
        QCOMPARE(combo_items(editor.mail_page->recipient_mode_combo), QStringList({"Static", "Address book"}));
        QCOMPARE(combo_value(editor.mail_page->recipient_mode_combo), QStringLiteral("static"));
        QVERIFY(editor.mail_page->to_edit->text().isEmpty());
        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
        QCOMPARE(editor.mail_page->to_edit->text(), QStringLiteral("{email}"));
        QVERIFY(!editor.mail_page->cc_edit->button->isHidden() && editor.mail_page->cc_variable_combo->isEnabled());
        // The {email} placeholder passes validation here because a book is selected.
        QVERIFY(editor._validate_mail().passed());

        // Back to no book: static again, insert controls gone, and the kept placeholder refused.
        editor.basics->address_book_combo->setCurrentIndex(0);
        // Removing the book forces static mode and hides or disables the insert controls. To keeps
        // its {email} text, which validation then refuses with the message below.
        QCOMPARE(combo_value(editor.mail_page->recipient_mode_combo), QStringLiteral("static"));
        QVERIFY(editor.mail_page->cc_edit->button->isHidden() && !editor.mail_page->cc_variable_combo->isEnabled());
        QCOMPARE(editor.mail_page->to_edit->text(), QStringLiteral("{email}"));
        QCOMPARE(editor._validate_mail().field_errors.value("recipient_to"),
                 QStringLiteral("This field uses an address-book placeholder, but no address book is selected."));

        // A stored workflow in address-book mode with an empty To opens with "{email}".
        ScheduleWorkflowDialog stored(
            scheduled({{"recipients", {{"mode", "address_book"}, {"address_book_id", 20}, {"to", ""}}}}), sample_inputs());
        QCOMPARE(stored.mail_page->to_edit->text(), QStringLiteral("{email}"));
    }

    // The mail page takes the address lists the engine sends to: a quoted name may hold a comma
    // or a semicolon, and the stored To keeps each address as typed.
    void quoted_names_with_commas() {
        // Sets all four address fields to names that hold commas or semicolons inside quotes or
        // parentheses. Each must pass, and the failing keys are joined into the failure message.
        ScheduleWorkflowDialog editor(scheduled(), sample_inputs());
        editor.mail_page->to_edit->setText(QStringLiteral("\"Doe,John\" <john@example.test>,ann@example.test"));
        editor.mail_page->cc_edit->setText(QStringLiteral("\"Roe; Rita\" <rita@example.test>"));
        editor.mail_page->bcc_edit->setText(QStringLiteral("boss@example.test (Boss, The)"));
        editor.mail_page->reply_to_edit->setText(QStringLiteral("\"Desk, Help\" <help@example.test>"));
        const CheckResult mail = editor._validate_mail();
        QVERIFY2(mail.passed(), qPrintable(mail.field_errors.keys().join(QLatin1Char('|'))));
        const Json recipients = editor.value().config["recipients"];
        QCOMPARE(json_text(recipients, "to"), QStringLiteral("\"Doe,John\" <john@example.test>, ann@example.test"));
        QCOMPARE(json_text(recipients, "cc"), QStringLiteral("\"Roe; Rita\" <rita@example.test>"));

        // Two addresses inside one pair of brackets are still refused.
        editor.mail_page->to_edit->setText(QStringLiteral("Ann <ann@example.test, bo@example.test>"));
        QCOMPARE(editor._validate_mail().field_errors.value("recipient_to"), QStringLiteral("Use a valid email address."));
    }

    // With book 20 the To combo lists the book's columns, each indented two spaces, under a
    // header, and starts on "email".
    void insert_field_combos() {
        ScheduleWorkflowDialog editor(scheduled({{"recipients", {{"address_book_id", 20}, {"mode", "address_book"}}}}),
                                      sample_inputs());
        QCOMPARE(combo_items(editor.mail_page->to_variable_combo),
                 QStringList({"Address book variables", "  customer_id", "  email", "  FirstName", "  cc"}));
        QCOMPARE(combo_value(editor.mail_page->to_variable_combo), QStringLiteral("email"));
        auto *model = qobject_cast<QStandardItemModel *>(editor.mail_page->to_variable_combo->model());
        // The header row is disabled in the combo's model so it cannot be chosen. qobject_cast
        // returns null if the model is not a QStandardItemModel.
        QVERIFY(!model->item(0)->isEnabled());
        // The pattern combo: the book's columns first, then the date variables.
        QCOMPARE(combo_items(editor.mail_page->related_pattern_variable_combo).mid(5),
                 QStringList({"", "Workflow variables", "  DD", "  MM", "  YYYY"}));

        // Inserting replaces the selection with the placeholder.
        editor.mail_page->cc_edit->setText(QStringLiteral("boss@x.io, OLD"));
        editor.mail_page->cc_edit->edit->setSelection(11, 3);
        choose(editor.mail_page->cc_variable_combo, QStringLiteral("FirstName"));
        editor.mail_page->cc_edit->button->click();
        QCOMPARE(editor.mail_page->cc_edit->text(), QStringLiteral("boss@x.io, {FirstName}"));

        // Another book keeps the chosen column where it has it, else its first column.
        choose(editor.mail_page->to_variable_combo, QStringLiteral("customer_id"));
        choose(editor.basics->address_book_combo, 21);
        QCOMPARE(combo_value(editor.mail_page->to_variable_combo), QStringLiteral("email"));
        QCOMPARE(combo_value(editor.mail_page->cc_variable_combo), QStringLiteral("email"));
        choose(editor.basics->address_book_combo, 22);
        QCOMPARE(combo_value(editor.mail_page->to_variable_combo), QStringLiteral("name"));
        QCOMPARE(combo_items(editor.mail_page->related_pattern_variable_combo).first(), QStringLiteral("Address book variables"));

        // Without a book the recipient combos are empty and Insert does nothing; dates remain.
        editor.basics->address_book_combo->setCurrentIndex(0);
        QCOMPARE(editor.mail_page->to_variable_combo->count(), 0);
        const QString before = editor.mail_page->to_edit->edit->text();
        insert_placeholder(editor.mail_page->to_edit, editor.mail_page->to_variable_combo);
        QCOMPARE(editor.mail_page->to_edit->edit->text(), before);
        QCOMPARE(combo_items(editor.mail_page->related_pattern_variable_combo).first(), QStringLiteral("Workflow variables"));
    }

    // Each row gives a config section, a key, the stored value as JSON text, and the text the
    // matching widget must show.
    void stored_values_shown_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");  // JSON; "<absent>" removes the key
        QTest::addColumn<QString>("shown");
        // Worked rows: a delay of 900000 is held to 600000; a max of 0 becomes 100, while a delay
        // of 0 stays 0; "25" as a string shows as 25; " Weekly " is trimmed and lowercased;
        // "interval" and "Friday" are not accepted and fall back to daily and monday; day 0 and
        // day 45 are held to 1 and 31; a stored time is shown unchanged.
        QTest::newRow("delay 0 stays 0") << "actions" << "send_delay_ms" << "0" << "0";
        QTest::newRow("delay absent") << "actions" << "send_delay_ms" << "<absent>" << "1000";
        QTest::newRow("delay not a number") << "actions" << "send_delay_ms" << "\"soon\"" << "1000";
        QTest::newRow("delay above range") << "actions" << "send_delay_ms" << "900000" << "600000";
        QTest::newRow("max 0") << "actions" << "max_emails_per_run" << "0" << "100";
        QTest::newRow("max as text") << "actions" << "max_emails_per_run" << "\"25\"" << "25";
        QTest::newRow("type with capitals and blanks") << "schedule" << "schedule_type" << "\" Weekly \"" << "weekly";
        QTest::newRow("interval type") << "schedule" << "schedule_type" << "\"interval\"" << "daily";
        QTest::newRow("weekday") << "schedule" << "weekday" << "\"friday\"" << "friday";
        QTest::newRow("weekday with capital") << "schedule" << "weekday" << "\"Friday\"" << "monday";
        QTest::newRow("day 0") << "schedule" << "day_of_month" << "0" << "1";
        QTest::newRow("day 45") << "schedule" << "day_of_month" << "45" << "31";
        QTest::newRow("time absent") << "schedule" << "time_of_day" << "<absent>" << "09:00";
        QTest::newRow("time as stored") << "schedule" << "time_of_day" << "\"9:00\"" << "9:00";
    }
    // Applies one stored value to a fresh workflow, or removes the key, and opens the editor. It
    // then reads all six widgets into a map and compares only the one named by the row's key.
    void stored_values_shown() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        Workflow workflow = scheduled();
        Json &target = workflow.config[section.toStdString()];
        if (stored == QLatin1String("<absent>")) target.erase(key.toStdString());
        else target[key.toStdString()] = Json::parse(stored.toStdString());
        ScheduleWorkflowDialog editor(workflow, sample_inputs());
        // values.at throws for a key that is not one of these six, so every data row must use one
        // of them.
        const std::map<QString, QString> values = {
            {"send_delay_ms", QString::number(editor.mail_page->send_delay_spin->value())},
            {"max_emails_per_run", QString::number(editor.mail_page->max_emails_per_run_spin->value())},
            {"schedule_type", combo_value(editor.source_page->schedule->schedule_type_combo)},
            {"weekday", combo_value(editor.source_page->schedule->weekday_combo)},
            {"day_of_month", QString::number(editor.source_page->schedule->day_of_month_spin->value())},
            {"time_of_day", editor.source_page->schedule->time_of_day_edit->text()}};
        QCOMPARE(values.at(key), shown);
    }

    // The weekday and day-of-month rows both start hidden. Weekly shows and enables the weekday
    // combo and its label, and keeps the day spin hidden and disabled. Monthly swaps them.
    void schedule_rows_follow_the_type() {
        ScheduleWorkflowDialog editor(scheduled(), sample_inputs());
        QVERIFY(editor.source_page->schedule->weekday_combo->isHidden() && editor.source_page->schedule->day_of_month_spin->isHidden());
        choose(editor.source_page->schedule->schedule_type_combo, QStringLiteral("weekly"));
        QVERIFY(!editor.source_page->schedule->weekday_combo->isHidden() && editor.source_page->schedule->weekday_combo->isEnabled() && !editor.source_page->schedule->weekday_label->isHidden());
        QVERIFY(editor.source_page->schedule->day_of_month_spin->isHidden() && !editor.source_page->schedule->day_of_month_spin->isEnabled());
        choose(editor.source_page->schedule->schedule_type_combo, QStringLiteral("monthly"));
        QVERIFY(editor.source_page->schedule->weekday_combo->isHidden() && !editor.source_page->schedule->day_of_month_spin->isHidden());
    }

    // The schedule rows sit in their own row widget (the manual-run switch hides them together);
    // their fields still start where the run mode's check does.
    void schedule_fields_line_up_with_the_run_mode() {
        // The window is resized, switched to page 1 and shown, then the test waits until it is
        // exposed, so that layouts have placed the widgets before positions are read. mapTo takes
        // each widget's origin into the page's coordinates, so different row widgets can be
        // compared.
        ScheduleWorkflowDialog editor(scheduled(), sample_inputs());
        editor.resize(900, 700);
        editor.page_stack->setCurrentIndex(1);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QWidget *page = editor.page_stack->currentWidget();
        const int check_x = editor.source_page->manual_run_only_check->mapTo(page, QPoint()).x();
        QCOMPARE(editor.source_page->schedule->schedule_type_combo->mapTo(page, QPoint()).x(), check_x);
        QCOMPARE(editor.source_page->schedule->run_missed_schedule_check->mapTo(page, QPoint()).x(), check_x);
    }

    // Stored fixed files include a blank " " entry, which is dropped. Unticking the box hides the
    // files row, the pattern row and its label, and reports no files. Ticking it again shows the
    // pattern text, which was kept.
    void fixed_files_rows() {
        ScheduleWorkflowDialog editor(
            scheduled({{"attachments", {{"fixed_files", {"/srv/terms.pdf", " "}}, {"related_pattern", "*{customer_id}*"}}}}),
            sample_inputs());
        QVERIFY(editor.mail_page->fixed_files_check->isChecked());
        QCOMPARE(editor.mail_page->selected_fixed_files(), QStringList({"/srv/terms.pdf"}));
        editor.mail_page->fixed_files_check->setChecked(false);
        QVERIFY(editor.mail_page->fixed_files_row->isHidden() && editor.mail_page->related_pattern_row->isHidden() &&
                editor.mail_page->related_pattern_label->isHidden());
        QVERIFY(editor.mail_page->selected_fixed_files().isEmpty());
        editor.mail_page->fixed_files_check->setChecked(true);
        QVERIFY(!editor.mail_page->fixed_files_row->isHidden() && !editor.mail_page->related_pattern_row->isHidden());
        QCOMPARE(editor.mail_page->related_pattern_edit->text(), QStringLiteral("*{customer_id}*"));
    }

    void report_settings() {
        WorkflowEditorInputs inputs = sample_inputs();
        // A new workflow: no SMTP account chosen when the page was built, so nothing to prefill.
        ScheduleWorkflowDialog fresh(std::nullopt, inputs);
        // A new workflow starts with the summary report off and its recipient field hidden.
        // Ticking the box shows and enables the field.
        QVERIFY(!fresh.report_page->send_summary_check->isChecked());
        QVERIFY(fresh.report_page->summary_to_edit->isHidden());
        fresh.report_page->send_summary_check->setChecked(true);
        QVERIFY(!fresh.report_page->summary_to_edit->isHidden() && fresh.report_page->summary_to_edit->isEnabled());
        choose(fresh.basics->smtp_combo, 1);  // the basics account alone fills nothing
        QVERIFY(fresh.report_page->summary_to_edit->text().isEmpty());
        QCOMPARE(fresh.report_page->check().field_errors.value("summary_to"),
                 QStringLiteral("Enter at least one recipient for the summary report."));
        // Choosing sender 2 prefills its address. Going back to "default" refills the field from
        // the basics account chosen above.
        choose(fresh.report_page->summary_sender_combo, QStringLiteral("2"));
        QCOMPARE(fresh.report_page->summary_to_edit->text(), QStringLiteral("support@example.test"));
        choose(fresh.report_page->summary_sender_combo, QStringLiteral("default"));  // follows: now the basics account
        QCOMPARE(fresh.report_page->summary_to_edit->text(), QStringLiteral("sales@example.test"));
        // Once the user has typed their own recipient, a later change of sender leaves it alone.
        fresh.report_page->summary_to_edit->setText(QStringLiteral("team@example.test"));
        choose(fresh.report_page->summary_sender_combo, QStringLiteral("2"));  // the user's own text stays
        QCOMPARE(fresh.report_page->summary_to_edit->text(), QStringLiteral("team@example.test"));

        // A stored sender that no longer exists shows the default; without a default profile both
        // ticked reports are refused on their recipient fields.
        inputs.has_default_mail_profile_smtp = false;
        // Stored summary sender 77 does not exist in the inputs, so it opens as "default" while
        // the stored summary recipient is kept. The empty error-report recipient is prefilled with
        // the basics account's address.
        ScheduleWorkflowDialog stored(scheduled({{"actions", {{"send_summary_report", true}, {"summary_smtp_account_id", 77},
                                                              {"summary_to", "boss@example.test"}, {"send_error_report", true}}}}),
                                      inputs);
        QCOMPARE(combo_value(stored.report_page->summary_sender_combo), QStringLiteral("default"));
        QCOMPARE(stored.report_page->summary_to_edit->text(), QStringLiteral("boss@example.test"));
        QCOMPARE(stored.report_page->error_report_to_edit->text(), QStringLiteral("sales@example.test"));  // forced prefill
        // With no default profile, both ticked reports are refused on their recipient fields,
        // summary first.
        const FieldErrors refused = stored.report_page->check().field_errors;
        QCOMPARE(refused.keys(), QStringList({"summary_to", "error_report_to"}));
        QCOMPARE(refused.value("error_report_to"),
                 QStringLiteral("Report sender is set to Default, but no default mail profile is configured."));
        // Summary sender 1 and error sender 2, with the error field cleared before the sender
        // change so that sender 2 prefills it, pass the check.
        choose(stored.report_page->summary_sender_combo, QStringLiteral("1"));
        stored.report_page->error_report_to_edit->clear();
        choose(stored.report_page->error_report_sender_combo, QStringLiteral("2"));
        QVERIFY(stored.report_page->check().passed());
        // With the error recipient cleared again, the summary still lists the sender's address.
        // apply, however, stores an empty error_report_to.
        stored.report_page->error_report_to_edit->clear();
        QCOMPARE(stored.report_page->summary_lines().mid(5),
                 QStringList({"Send error report: Yes", "Error report sender: Support", "Error report to: support@example.test"}));
        Workflow applied;
        applied.config = Json::object();
        // apply writes the actions section into an empty config. The whole object is compared, so
        // exactly these six keys must appear.
        stored.report_page->apply(applied);
        QCOMPARE_JSON(applied.config["actions"],
                 Json::parse(R"({"send_summary_report": true, "summary_smtp_account_id": 1, "summary_to": "boss@example.test",
                                 "send_error_report": true, "error_report_smtp_account_id": 2, "error_report_to": ""})"));
        stored.report_page->send_summary_check->setChecked(false);
        QCOMPARE(stored.report_page->summary_lines().mid(2, 3),
                 QStringList({"Send summary report: No", "Summary sender: -", "Summary to: -"}));
    }

    // The mailbox editor shows the IMAP row and adds an "IMAP account: None" summary line. The
    // schedule editor's summary has no IMAP line at all.
    void mailbox_folder_section() {
        MailboxEditor editor;
        QVERIFY(!editor.basics->imap_combo->isHidden());
        QVERIFY(editor.basics->summary_lines().contains(QStringLiteral("IMAP account: None")));
        QVERIFY(!ScheduleWorkflowDialog(std::nullopt, sample_inputs()).basics->summary_lines().join('\n').contains(QStringLiteral("IMAP")));
        QCOMPARE(editor.selected->add_button->text(), QStringLiteral("Add scanned folder"));
        // findChildren searches all descendants. Exactly one button under the combo's parent means
        // that container holds the Scan button and not the list's Add button.
        const auto buttons = editor.folders->parentWidget()->findChildren<QPushButton *>();
        QCOMPARE(buttons.size(), 1);
        buttons.first()->click();
        QCOMPARE(editor.scans, 1);
        // Each Add appends the combo's current text. Index 1 is INBOX, which is already selected
        // and so is not added twice.
        editor.selected->add_button->click();  // "Archive", the first scanned folder
        editor.folders->setCurrentIndex(1);
        editor.selected->add_button->click();  // INBOX is listed already
        QCOMPARE(editor.selected->values(), QStringList({"INBOX", "Archive"}));
    }

    // Starts from the send-folder defaults with a stored error path. Result paths not yet set
    // follow the source folder as folder + separator + "sent".
    void send_folder_result_paths() {
        Workflow workflow;
        workflow.category = CATEGORY_SEND_FOLDER;
        workflow.config = default_workflow_config(CATEGORY_SEND_FOLDER);
        workflow.config["actions"]["error_move_file_to"] = "/kept/errors";
        SendFolderWorkflowDialog editor(workflow, sample_inputs());
        QVERIFY(editor.results_page->move_file_to_field->text().isEmpty());  // a blank folder leaves them empty
        editor.source_page->folder_path_field->set_text(QStringLiteral("/srv/in"));
        const QString sep = QDir::separator();
        QCOMPARE(editor.results_page->move_file_to_field->text(), QStringLiteral("/srv/in") + sep + QStringLiteral("sent"));
        QCOMPARE(editor.results_page->error_move_file_to_field->text(), QStringLiteral("/kept/errors"));  // stored value stays
        // A trailing slash is not doubled: "/srv/out/" gives "/srv/out/sent". A blank folder
        // clears the defaults again.
        editor.source_page->folder_path_field->set_text(QStringLiteral("/srv/out/"));
        QCOMPARE(editor.results_page->move_file_to_field->text(), QStringLiteral("/srv/out/sent"));
        editor.source_page->folder_path_field->set_text(QStringLiteral("  "));  // defaults follow the folder away
        QVERIFY(editor.results_page->move_file_to_field->text().isEmpty());
        editor.source_page->folder_path_field->set_text(QStringLiteral("/srv/x"));
        // A path the user set stays when the folder changes. "~" expands to the home directory, as
        // default_result_path("error") shows.
        editor.results_page->move_file_to_field->set_text(QStringLiteral("/mine"));
        editor.source_page->folder_path_field->set_text(QStringLiteral("~"));
        QCOMPARE(editor.results_page->move_file_to_field->text(), QStringLiteral("/mine"));  // the user's own path stays
        QCOMPARE(editor.results_page->default_result_path(QStringLiteral("error")), QDir::homePath() + sep + QStringLiteral("error"));
    }

    // Each row gives the stored text, the common types expected ticked, the text expected in the
    // Other box, and the resulting value.
    void extension_selector_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("value");
        // Stored types are lowercased and stripped of dots and blanks, and repeats are merged. For
        // "PDF, .pdf , .Docx", pdf is ticked once and docx goes to Other. The value lists ticked
        // types first, then the others sorted, as in "csv,7z,zip".
        QTest::newRow("capitals, dots, blanks, repeats") << "PDF, .pdf , .Docx" << QStringList{"pdf"} << "docx" << "pdf,docx";
        QTest::newRow("others sorted") << "zip,7z, csv" << QStringList{"csv"} << "7z, zip" << "csv,7z,zip";
        QTest::newRow("empty") << " , " << QStringList{} << "" << "";
    }
    // Collects the ticked boxes in COMMON_EXTENSIONS order. checks.at throws if a common type has
    // no box. Other is ticked, and its edit shown, exactly when there is other text.
    void extension_selector() {
        QFETCH(QString, stored);
        QFETCH(QStringList, ticked);
        QFETCH(QString, other);
        QFETCH(QString, value);
        ExtensionSelector selector(stored);
        QStringList checked;
        for (const QString &type : ExtensionSelector::COMMON_EXTENSIONS())
            if (selector.checks.at(type)->isChecked()) checked << type;
        QCOMPARE(checked, ticked);
        QCOMPARE(selector.custom_edit->text(), other);
        QCOMPARE(selector.other_check->isChecked(), !other.isEmpty());
        QCOMPARE(selector.custom_edit->isHidden(), other.isEmpty());
        QCOMPARE(selector.value(), value);
    }

    // Typing "ZIP, .csv, zip" adds zip once, and csv stays in its ticked place. Unticking Other
    // hides the edit and drops its types from the value, but the typed text is kept.
    void extension_selector_other_box() {
        ExtensionSelector selector(QStringLiteral("csv"));
        selector.other_check->setChecked(true);
        selector.custom_edit->setText(QStringLiteral("ZIP, .csv, zip"));
        QCOMPARE(selector.value(), QStringLiteral("csv,zip"));  // a ticked type typed again stays at its place
        selector.other_check->setChecked(false);
        QVERIFY(selector.custom_edit->isHidden());
        QCOMPARE(selector.value(), QStringLiteral("csv"));
        QCOMPARE(selector.custom_edit->text(), QStringLiteral("ZIP, .csv, zip"));
    }

    void list_fields_and_buttons() {
        // The field is built without a parent, so its texts are the English defaults. It is given
        // "/a", an empty entry and " /b ".
        PathListField paths({QStringLiteral("/a"), QString(), QStringLiteral(" /b ")});
        QCOMPARE(paths.add_folder_button->text(), QStringLiteral("Add Folder"));  // no parent: English
        QString answer = QStringLiteral("/a");
        // Replaces the directory dialog with a lambda that returns answer by reference, so each
        // later assignment to answer changes what the next click picks.
        path_pickers().choose_directory = [&](QWidget *, const QString &, const QString &) { return answer; };
        paths.editor->setPlainText(QStringLiteral("/a\n\n /b "));
        // A pick that is already listed leaves the box untouched, blank line and padding included.
        // A new pick rewrites the box trimmed, without blanks, and with "/c" appended.
        paths.add_folder_button->click();  // already listed: the box stays exactly as it was
        QCOMPARE(paths.editor->toPlainText(), QStringLiteral("/a\n\n /b "));
        answer = QStringLiteral("/c");
        paths.add_folder_button->click();
        QCOMPARE(paths.editor->toPlainText(), QStringLiteral("/a\n/b\n/c"));
        // An empty answer counts as a cancelled dialog and adds nothing.
        answer.clear();  // cancelled
        paths.add_folder_button->click();
        QCOMPARE(paths.values(), QStringList({"/a", "/b", "/c"}));
        paths.clear_button->click();
        QVERIFY(paths.values().isEmpty());

        // Blank initial text is trimmed to empty. The button uses the same hook and sets the
        // picked folder.
        DirectoryPickerField folder(QStringLiteral("  "));
        QVERIFY(folder.text().isEmpty());
        answer = QStringLiteral("/picked");
        folder.button->click();
        QCOMPARE(folder.text(), QStringLiteral("/picked"));
        // Clearing the hook before the function returns keeps the lambda from outliving the answer
        // it refers to.
        path_pickers().choose_directory = {};

        StringListField values({QStringLiteral("INBOX")});
        QCOMPARE(values.add_button->text(), QStringLiteral("Add"));
        // append_value trims its input, and ignores it if it is blank or already listed.
        values.append_value(QStringLiteral("  "));
        values.append_value(QStringLiteral(" INBOX "));
        QCOMPARE(values.editor->toPlainText(), QStringLiteral("INBOX"));
        values.append_value(QStringLiteral("Archive"));
        QCOMPARE(values.values(), QStringList({"INBOX", "Archive"}));

        // The initial text is trimmed. Enabling or disabling the composite reaches both the edit
        // and the button.
        LineEditWithButton line(QStringLiteral(" x "), QStringLiteral("Insert"));
        QCOMPARE(line.text(), QStringLiteral("x"));
        line.setEnabled(false);
        QVERIFY(!line.button->isEnabled() && !line.edit->isEnabled());
        line.setEnabled(true);
        QVERIFY(line.button->isEnabled() && line.edit->isEnabled());
    }

    void texts_come_from_the_window() {
        // With a German window as parent, the editor takes its title and button texts from
        // window.td, not from the English defaults.
        TranslatedWindow window(QStringLiteral("de"));
        ScheduleWorkflowDialog editor(std::nullopt, sample_inputs(), &window);
        QCOMPARE(editor.windowTitle(), window.td(QStringLiteral("schedule_workflow.window_title"), {}));
        QCOMPARE(editor.mail_page->fixed_files_field->add_folder_button->text(), window.td(QStringLiteral("common.add_folder"), {}));
        QVERIFY(editor.windowTitle() != QStringLiteral("Send on Schedule Wizard"));
    }

    // "None" agrees with the noun of what is not chosen, in the choice and in the summary.
    void none_agrees_with_its_noun_data() {
        // Each row gives a language and the word for "none" that agrees with account, template and
        // address book. The SMTP and IMAP combos share the account form.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("no_account");
        QTest::addColumn<QString>("no_template");
        QTest::addColumn<QString>("no_address_book");
        QTest::newRow("es") << "es" << "Ninguna" << "Ninguna" << "Ninguna";
        QTest::newRow("it") << "it" << "Nessuno" << "Nessuno" << "Nessuna";
        QTest::newRow("pt") << "pt" << "Nenhuma" << "Nenhum" << "Nenhum";
    }
    // Checks the first entry of each combo, then chooses the empty template and book and expects
    // each word in the summary. filter matches substrings, so in Portuguese "Nenhum" would also
    // match a line containing "Nenhuma".
    void none_agrees_with_its_noun() {
        QFETCH(QString, language);
        QFETCH(QString, no_account);
        QFETCH(QString, no_template);
        QFETCH(QString, no_address_book);
        TranslatedWindow window(language);
        ScheduleWorkflowDialog editor(std::nullopt, sample_inputs(), &window);
        WorkflowBasicsPage *basics = editor.basics;
        QCOMPARE(basics->smtp_combo->itemText(0), no_account);
        QCOMPARE(basics->imap_combo->itemText(0), no_account);
        QCOMPARE(basics->template_combo->itemText(0), no_template);
        QCOMPARE(basics->address_book_combo->itemText(0), no_address_book);
        basics->template_combo->setCurrentIndex(0);
        basics->address_book_combo->setCurrentIndex(0);
        const QStringList summary = basics->summary_lines();
        QVERIFY2(summary.filter(no_template).size() >= 1 && summary.filter(no_address_book).size() >= 1,
                 qPrintable(summary.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(WorkflowSectionsTest)
#include "tst_workflow_sections.moc"
