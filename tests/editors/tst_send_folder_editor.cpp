// The Send from Folder editor end to end: pages, the source and mail checks with the filename
// lookup rules, summary and value(), and that what it accepts the engine runs without refusing.

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/engine/workflow_test_engine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// findData returns -1 for a value that no item carries, and setCurrentIndex(-1) clears the
// selection instead of failing, so a wrong id surfaces later as a failed check rather than here.
void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

// Builds a saved scan-mode workflow that differs from the defaults in nearly every section,
// including keys without an editor control and a runtime section, so the round trip can show which
// values value() keeps and which fall back to the defaults.
Workflow stored_send_folder() {
    Workflow stored;
    stored.id = 7;
    stored.name = QStringLiteral("Invoices");
    // Disabled on purpose: the round trip expects value() to keep enabled as false, because no
    // page changes it.
    stored.enabled = false;
    stored.category = CATEGORY_SEND_FOLDER;
    stored.smtp_account_id = 2;
    // An IMAP account is set although the round trip expects value() to return no IMAP account for
    // this category.
    stored.imap_account_id = 5;
    stored.last_run_at = QStringLiteral("2026-12-01 08:00:00");
    stored.last_status = QStringLiteral("success");
    stored.config = default_workflow_config(CATEGORY_SEND_FOLDER);
    // An interval of 2 lies below the scan spin box range; the round trip expects 5 both on screen
    // and in the saved trigger.
    stored.config["trigger"] = Json::parse(R"({"mode": "scan", "folder_path": "/srv/out", "interval_seconds": 2})");
    // The extensions mix case, blanks and a leading dot, and come back as "pdf,xml"; min_size_kb
    // and path_contains have no control and are expected back at their defaults.
    stored.config["filters"] = Json::parse(R"({"filename_pattern": "invoice_{customer_id}_*", "extensions": "PDF, .xml",
                                               "stable_seconds": 0, "duplicate_prevention": false, "recursive_scan": true,
                                               "min_size_kb": 10, "path_contains": "2026"})");
    // The extraction section has no page in this editor, so this regex must not survive value().
    stored.config["extraction"]["regex"] = "INV-(\\d+)";
    // reply_to carries surrounding blanks, which the editor trims; lookup_variable is expected to
    // be saved empty even though it is stored here.
    stored.config["recipients"] = Json::parse(R"({"mode": "address_book", "address_book_id": 20, "to": "{email}",
                                                  "cc": "", "bcc": "audit@example.test", "reply_to": " office@example.test ",
                                                  "lookup_variable": "customer_id", "address_book_column": "customer_id"})");
    // A fixed language and a single body format, unlike the new-workflow defaults checked further
    // down.
    stored.config["template"] = Json::parse(R"({"template_id": 10, "language_mode": "de", "body_format": "html_only"})");
    // The related pattern carries blanks on both sides and is saved trimmed.
    stored.config["attachments"] = Json::parse(R"({"attach_original": false, "fixed_files": ["/srv/terms.pdf"],
                                                   "related_pattern": " terms*.pdf "})");
    // move_file_to is empty, so the editor seeds it as "/srv/out/sent" from the folder path;
    // archive_to has no control and is saved empty, while summary_smtp_account_id 1 is kept.
    stored.config["actions"] = Json::parse(R"({"move_file_to": "", "copy_file_to": "/srv/copies", "error_move_file_to": "/srv/failed",
                                               "delete_after_success": true, "send_delay_ms": 0, "max_emails_per_run": 20,
                                               "send_summary_report": true, "summary_smtp_account_id": 1,
                                               "summary_to": "me@example.test", "archive_to": "/old"})");
    // Run memory that the editor must leave out of value(), since the store keeps it.
    stored.config["runtime"] = Json::parse(R"({"processed_files": {"/srv/out/a.pdf": "1:2"}, "failed_files": {}})");
    return stored;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the table rows for
// the slot of the same name without that suffix.
class SendFolderEditorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A file fills its name parts and the fields its name carries through the pattern.
    void summary_names_unfilled_template_fields() {
        // Template 10 lists four fields: the file fills {filename}, and the pattern carries
        // {order_no}, so only {customer_id} and {company} remain, named in the template's order.
        WorkflowEditorInputs inputs = sample_inputs();
        inputs.mail_template_placeholders = {{10, {"filename", "order_no", "customer_id", "company"}}};
        // std::nullopt opens the editor for a new workflow, with the defaults of the category.
        SendFolderWorkflowDialog editor(std::nullopt, inputs);
        choose(editor.basics->template_combo, 10);
        editor.source_page->filename_pattern_edit->setText(QStringLiteral("order_{order_no}.pdf"));
        // QVERIFY2 prints the whole summary on failure, so a wording change is easy to see.
        QVERIFY2(editor._summary_text().contains(QStringLiteral("\nTemplate fields left empty: {customer_id}, {company}\n")),
                 qPrintable(editor._summary_text()));
    }

    // An imported configuration may hold null: it reads as empty, never as the word "None".
    void null_pattern_reads_as_empty() {
        Workflow stored = stored_send_folder();
        // nullptr writes a JSON null into the stored filter, as an imported file may.
        stored.config["filters"]["filename_pattern"] = nullptr;
        SendFolderWorkflowDialog editor(stored, sample_inputs());
        QCOMPARE(editor.source_page->filename_pattern_edit->text(), QString());
        // The edit shows nothing, but value() saves an empty pattern as "*", the same rule the
        // end-to-end test relies on.
        QCOMPARE_JSON(editor.value().config["filters"]["filename_pattern"], Json("*"));
    }

    // Walks the wizard page by page as a user would, through open_workflow_editor, then compares
    // the summary and the saved configuration key by key.
    void new_workflow_end_to_end() {
        TranslatedWindow window;
        ScriptedDialogs dialogs;
        // The scripted chooser answers the category question, so open_workflow_editor builds the
        // Send from Folder editor; the qobject_cast yields null for any other editor type, which
        // the next check catches.
        dialogs.pick = CATEGORY_SEND_FOLDER;
        const auto run = open_workflow_editor(std::nullopt, sample_inputs(), &window);
        auto *editor = qobject_cast<SendFolderWorkflowDialog *>(run->editor());
        QVERIFY(editor);
        QCOMPARE(editor->windowTitle(), QStringLiteral("Send from Folder Wizard"));
        QStringList titles;
        // Pairs each page key with its title so that order, keys and wording are checked in one
        // comparison.
        for (const auto &page : editor->_pages) titles << page.key + QLatin1Char('=') + page.title;
        QCOMPARE(titles, QStringList({"basics=Workflow Basics", "source=Folder Source", "mail=Mail Setup",
                                      "results=File Action Results", "reports=Report Settings", "summary=Summary"}));
        // This category reads no mailbox, so the IMAP choice is hidden.
        QVERIFY(editor->basics->imap_combo->isHidden());
        QVERIFY(editor->source_page->manual_run_only_check->isChecked());
        // The interval spin box is hidden while manual run is on, yet it already holds 900, which
        // is saved in the trigger.
        QVERIFY(editor->source_page->scan_interval_spin->isHidden());
        QCOMPARE(editor->source_page->scan_interval_spin->value(), 900);
        QCOMPARE(editor->source_page->filename_pattern_edit->text(), QStringLiteral("*"));
        QCOMPARE(editor->source_page->stable_seconds_spin->value(), 5);
        QVERIFY(editor->source_page->duplicate_prevention_check->isChecked());
        QVERIFY(editor->mail_page->attach_original_check->isChecked());
        // Without a book the pattern offers the date variables only.
        QCOMPARE(editor->source_page->filename_variable_combo->itemData(editor->source_page->filename_variable_combo->currentIndex()).toString(),
                 QStringLiteral("dd"));

        // Surrounding blanks in the name are trimmed, so the summary and the saved name read
        // "Invoices".
        editor->basics->name_edit->setText(QStringLiteral(" Invoices "));
        choose(editor->basics->smtp_combo, 1);
        choose(editor->basics->template_combo, 10);
        // Name, SMTP account and template are enough to leave the basics page.
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("source"));
        // An empty folder keeps the wizard on the source page, shows the message in the banner,
        // outlines the field and moves focus to it.
        editor->_go_next();
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Folder path is required for Send from Folder workflows."));
        QCOMPARE(editor->source_page->folder_path_field->edit->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        QCOMPARE(editor->focusWidget(), editor->source_page->folder_path_field->edit);
        // keyClicks types one character at a time, so the result folders are rederived on every
        // keystroke and end as the folder plus "/sent" and "/error".
        QTest::keyClicks(editor->source_page->folder_path_field->edit, QStringLiteral("/data/out"));
        QCOMPARE(editor->results_page->move_file_to_field->text(), QStringLiteral("/data/out/sent"));  // the defaults follow each keystroke
        QCOMPARE(editor->results_page->error_move_file_to_field->text(), QStringLiteral("/data/out/error"));
        // An empty pattern passes the source check; the summary shows "*" and the saved filter
        // holds "*".
        editor->source_page->filename_pattern_edit->setText(QString());
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("mail"));
        // Two addresses separated by a semicolon and a trailing comma are accepted and come back
        // joined by "; " with the trailing separator dropped.
        editor->mail_page->to_edit->setText(QStringLiteral("a@example.test; b@example.test,"));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("results"));
        // Clearing the success folder does not block the results page; the saved move_file_to
        // below is empty, while the error folder keeps its derived value.
        editor->results_page->move_file_to_field->set_text(QString());
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("reports"));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("summary"));
        // Comparing lists of lines makes QCOMPARE name the first differing line instead of two
        // long texts; the delay of 1000 ms and the limit of 100 mails are the untouched defaults.
        QCOMPARE(editor->summary_page->summary_text->toPlainText().split(QLatin1Char('\n')), QStringLiteral(
            "Workflow name: Invoices\nStatus: Active\nSMTP account: Sales\nMessage template: Invoice\n"
            "Template language: Address book language (fallback: English (en))\nBody format: HTML + plain text fallback\n"
            "Address book: None\n"
            "\nFolder Source\nFolder path: /data/out\nManual run only: Yes\nFilename pattern: *\nAllowed file types: -\n"
            "Stable seconds: 5\nRecursive scan: No\nSend only once per unchanged file: Yes\n"
            "\nRecipients\nMode: Static\nTo: a@example.test; b@example.test\nCC: -\nBCC: -\nReply-To: -\n"
            "\nMail Setup\nAdditional attachments pattern: -\nSend delay (ms): 1000\nMax emails per run: 100\n"
            "\nFile Action Results\nOn success move file to: /data/out/sent\nOn success copy file to: -\n"
            "On error move file to: /data/out/error\nDelete triggering file: No\n"
            "\nReport Settings\nSend summary report: No\nSummary sender: -\nSummary to: -\nSend error report: No\n"
            "Error report sender: -\nError report to: -").split(QLatin1Char('\n')));
        // accept() closes the dialog with the Accepted result that run->value() builds on.
        editor->accept();
        QCOMPARE(editor->result(), int(QDialog::Accepted));

        const Workflow out = run->value();
        // A new workflow has no id until the store assigns one.
        QCOMPARE(out.id, std::nullopt);
        QCOMPARE(out.name, QStringLiteral("Invoices"));
        QCOMPARE(out.category, CATEGORY_SEND_FOLDER);
        QCOMPARE(out.smtp_account_id, std::optional<qint64>(1));
        QCOMPARE(out.imap_account_id, std::nullopt);
        // The expected configuration starts from the defaults and overwrites only the listed keys
        // through update(), so every other default key must reach out.config unchanged.
        Json expected = default_workflow_config(CATEGORY_SEND_FOLDER);
        for (auto [section, keys] : {std::pair{"trigger", R"({"mode": "manual", "folder_path": "/data/out", "interval_seconds": 900})"},
                                     std::pair{"filters", R"({"filename_pattern": "*", "extensions": "", "stable_seconds": 5,
                                                              "duplicate_prevention": true, "recursive_scan": false})"},
                                     std::pair{"recipients", R"({"mode": "static", "to": "a@example.test; b@example.test", "cc": "",
                                                                 "bcc": "", "reply_to": "", "address_book_id": null,
                                                                 "lookup_variable": "", "address_book_column": ""})"},
                                     std::pair{"template", R"({"template_id": 10, "language_mode": "address_book_lang",
                                                               "body_format": "multipart"})"},
                                     std::pair{"attachments", R"({"attach_original": true, "fixed_files": [], "related_pattern": ""})"},
                                     std::pair{"actions", R"({"send_email": true, "move_file_to": "", "copy_file_to": "",
                                                              "error_move_file_to": "/data/out/error", "archive_to": "",
                                                              "delete_after_success": false, "error_retry_limit": 3,
                                                              "send_delay_ms": 1000, "max_emails_per_run": 100,
                                                              "send_summary_report": false, "summary_smtp_account_id": "default",
                                                              "summary_to": "", "send_error_report": false,
                                                              "error_report_smtp_account_id": "default", "error_report_to": ""})"}})
            expected[section].update(Json::parse(keys));
        // A single comparison over the whole configuration also fails on any extra or missing key.
        QCOMPARE_JSON(out.config, expected);
    }

    // Loads a stored workflow, checks what the pages show, saves it, then loads the saved result
    // again; the second value() must equal the first, so one pass through the editor is stable.
    void stored_workflow_round_trip() {
        const Workflow stored = stored_send_folder();
        SendFolderWorkflowDialog first(stored, sample_inputs());
        QVERIFY(!first.source_page->manual_run_only_check->isChecked());
        // The clamped value is also what gets saved, as the trigger comparison below shows.
        QCOMPARE(first.source_page->scan_interval_spin->value(), 5);  // below the range: shown at its bound
        QCOMPARE(first.source_page->stable_seconds_spin->value(), 0);
        QCOMPARE(first.results_page->move_file_to_field->text(), QStringLiteral("/srv/out/sent"));  // an empty stored folder is seeded
        // The interval appears in the summary only because this workflow scans instead of running
        // manually.
        QVERIFY(first._summary_text().contains(QStringLiteral("\nCheck every (seconds): 5\n")));

        const Workflow saved = first.value();
        QCOMPARE(saved.id, std::optional<qint64>(7));
        // Fields without a control, such as enabled and last_status, pass through value() from the
        // stored workflow.
        QCOMPARE(saved.enabled, false);
        // The stored IMAP account is dropped for this category.
        QCOMPARE(saved.imap_account_id, std::nullopt);
        QCOMPARE(saved.last_status, QStringLiteral("success"));
        QVERIFY(!saved.config.contains("runtime"));  // the store keeps the run memory
        QCOMPARE_JSON(saved.config["trigger"], Json::parse(R"({"mode": "scan", "interval_seconds": 5, "folder_path": "/srv/out"})"));
        // "PDF, .xml" becomes "pdf,xml": lower case, the dot and the blanks removed, and the parts
        // joined by commas.
        QCOMPARE_JSON(saved.config["filters"]["extensions"], Json("pdf,xml"));
        QCOMPARE_JSON(saved.config["filters"]["stable_seconds"], Json(0));
        // Size, path and extraction rules have no control here and go back to the defaults.
        const Json defaults = default_workflow_config(CATEGORY_SEND_FOLDER);
        QCOMPARE_JSON(saved.config["filters"]["min_size_kb"], defaults["filters"]["min_size_kb"]);
        QCOMPARE_JSON(saved.config["filters"]["path_contains"], defaults["filters"]["path_contains"]);
        QCOMPARE_JSON(saved.config["extraction"], defaults["extraction"]);
        // The stored lookup_variable is not carried over; the saved value is empty.
        QCOMPARE_JSON(saved.config["recipients"]["lookup_variable"], Json(""));
        QCOMPARE_JSON(saved.config["recipients"]["reply_to"], Json("office@example.test"));
        QCOMPARE_JSON(saved.config["attachments"]["attach_original"], Json(false));
        QCOMPARE_JSON(saved.config["attachments"]["fixed_files"], Json::parse(R"(["/srv/terms.pdf"])"));
        QCOMPARE_JSON(saved.config["attachments"]["related_pattern"], Json("terms*.pdf"));
        // The seeded success folder is saved, so an empty stored value turns into "/srv/out/sent".
        QCOMPARE_JSON(saved.config["actions"]["move_file_to"], Json("/srv/out/sent"));
        // archive_to has no control and comes back empty instead of "/old".
        QCOMPARE_JSON(saved.config["actions"]["archive_to"], Json(""));
        // The summary sender keeps the stored account id 1 and does not fall back to "default".
        QCOMPARE_JSON(saved.config["actions"]["summary_smtp_account_id"], Json(1));

        // A second editor over the saved result checks that nothing drifts on reload.
        SendFolderWorkflowDialog second(saved, sample_inputs());
        const Workflow again = second.value();
        QCOMPARE_JSON(again.config, saved.config);
        // to_record() also covers the fields outside config, such as id, name and status.
        QCOMPARE_JSON(again.to_record(), saved.to_record());
    }

    // The expected key is the first brace group that holds an ASCII identifier, that is a letter
    // or underscore followed by letters, digits or underscores; groups with blanks, a '|', a
    // leading digit or non-ASCII letters are skipped, and the result is empty when no group
    // qualifies. For example, in "{ customer_id }_{id}" the first group has blanks, so "id" is
    // returned.
    void lookup_key_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("key");
        QTest::newRow("first identifier") << "report_{dd}_{customer_id}.pdf" << "dd";
        QTest::newRow("underscore start") << "x_{_id2}*" << "_id2";
        QTest::newRow("blank inside skipped") << "{ customer_id }_{id}" << "id";
        QTest::newRow("fallback skipped") << "{id|x}_{no}" << "no";
        QTest::newRow("digit first skipped") << "{1st}_{b}" << "b";
        QTest::newRow("non-ASCII skipped") << "{kundennr_ä}" << "";
        QTest::newRow("none") << "*.pdf" << "";
    }
    void lookup_key() {
        QFETCH(QString, pattern);
        QFETCH(QString, key);
        // The lookup is a static member, so it is called without building an editor.
        QCOMPARE(SendFolderWorkflowDialog::_infer_filename_lookup_key(pattern), key);
    }

    void source_check_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("book");
        // Each row lists the field errors that check() returns, in the order they come.
        QTest::addColumn<QStringList>("errors");  // "key=message" in order
        const QString no_book = QStringLiteral("filename_pattern=Filename pattern uses an address-book field, but no address book is selected.");
        // A folder of blanks counts as empty, and the source check matches book columns exactly,
        // so "Customer_ID" is unknown although book 20 has "customer_id".
        QTest::newRow("blank folder and unknown field")
            << "  " << "{Customer_ID}_*" << 20
            << QStringList({"folder_path=Folder path is required for Send from Folder workflows.",
                            "filename_pattern=Filename pattern uses unknown field 'Customer_ID'."});
        // dd, mm and yyyy are date variables and need no address book.
        QTest::newRow("date variables without a book") << "/in" << "r_{dd}_{mm}_{yyyy}" << 0 << QStringList();
        // Date variables are lower case only; "DD" is taken as a book field and so asks for a
        // book.
        QTest::newRow("upper-case date variable") << "/in" << "r_{DD}" << 0 << QStringList({no_book});
        QTest::newRow("book field without a book") << "/in" << "i_{customer_id}" << 0 << QStringList({no_book});
        // Blanks around the pattern are trimmed before it is checked, and the field exists in book
        // 20.
        QTest::newRow("book field with its book") << "/in" << " i_{customer_id}_* " << 20 << QStringList();
        // A group holding '|' is not a placeholder, so it needs neither a known field nor a book.
        QTest::newRow("fallback is no placeholder") << "/in" << "i_{x|y}" << 0 << QStringList();
    }
    void source_check() {
        QFETCH(QString, folder);
        QFETCH(QString, pattern);
        QFETCH(int, book);
        QFETCH(QStringList, errors);
        SendFolderWorkflowDialog editor(std::nullopt, sample_inputs());
        // Zero leaves the address book choice untouched.
        if (book) choose(editor.basics->address_book_combo, book);
        editor.source_page->folder_path_field->set_text(folder);
        editor.source_page->filename_pattern_edit->setText(pattern);
        QStringList found;
        for (const auto &[key, message] : editor.source_page->check().field_errors) found << key + QLatin1Char('=') + message;
        QCOMPARE(found, errors);
    }

    // In address-book mode the first lookup key of the pattern must name a column of book 20,
    // matched regardless of case, and that column's values must stay unique after trimming and
    // case folding.
    void mail_lookup_check_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("message");
        // Two rows with distinct keys, the case in which the lookup passes.
        const QString unique = R"([{"customer_id": "C1", "email": "a@x.io"}, {"customer_id": "C2", "email": "b@x.io"}])";
        QTest::newRow("unique lookup column") << "invoice_{customer_id}_*" << unique << "";
        QTest::newRow("column found without regard to case") << "invoice_{CUSTOMER_ID}" << unique << "";
        QTest::newRow("no placeholder") << "*.pdf" << unique
            << "Filename pattern must contain one address-book lookup field like {customer_id} when recipient mode uses address-book lookup.";
        // An empty pattern is read as "*", which holds no lookup field.
        QTest::newRow("empty pattern counts as *") << "" << unique
            << "Filename pattern must contain one address-book lookup field like {customer_id} when recipient mode uses address-book lookup.";
        // Only the first placeholder is used, so "dd" becomes the lookup key and fails, although
        // "customer_id" would have matched.
        QTest::newRow("first placeholder decides") << "report_{dd}_{customer_id}.pdf" << unique
            << "Address book has no column named 'dd' for the filename lookup.";
        // "c1" and " C1 " collide once blanks and case are ignored, and the message names the
        // duplicate as C1.
        QTest::newRow("values repeated in case and blanks")
            << "invoice_{customer_id}"
            << R"([{"customer_id": "c1", "email": "a@x.io"}, {"customer_id": " C1 ", "email": "b@x.io"}])"
            << "Filename lookup column 'customer_id' must be unique across address-book entries. Duplicate values: C1.";
    }
    void mail_lookup_check() {
        QFETCH(QString, pattern);
        QFETCH(QString, rows);
        QFETCH(QString, message);
        WorkflowEditorInputs inputs = sample_inputs();
        // The rows of book 20 are replaced by the row's JSON, so each case controls the column
        // values exactly.
        inputs.address_book_rows[20].clear();
        for (const Json &row : Json::parse(rows.toStdString())) inputs.address_book_rows[20].push_back(row);
        SendFolderWorkflowDialog editor(std::nullopt, inputs);
        choose(editor.basics->address_book_combo, 20);
        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
        editor.source_page->filename_pattern_edit->setText(pattern);
        // The mail check reports the lookup problem under the source page's filename_pattern key.
        const CheckResult check = editor._validate_mail();
        QCOMPARE(check.field_errors.value(QStringLiteral("filename_pattern")), message);
        // At most one error is expected, and none when the message is empty.
        QCOMPARE(check.field_errors.size(), std::size_t(message.isEmpty() ? 0 : 1));
        if (message.isEmpty()) return;
        // The banner of the mail page shows it; the outline goes to the pattern on the source page.
        editor._show_errors(check.messages, check.field_errors);
        // The field key finds the pattern edit even though it lives on another page.
        QCOMPARE(editor.source_page->filename_pattern_edit->edit->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
    }

    // In static mode the lookup rules do not apply, even with a book chosen and a pattern without
    // any field.
    void static_mode_ignores_the_lookup() {
        SendFolderWorkflowDialog editor(std::nullopt, sample_inputs());
        choose(editor.basics->address_book_combo, 20);
        editor.source_page->filename_pattern_edit->setText(QStringLiteral("*.pdf"));
        editor.mail_page->to_edit->setText(QStringLiteral("a@x.io"));
        QVERIFY(editor._validate_mail().passed());
        // Choosing the book fills the pattern's insert list with its columns before the dates.
        QCOMPARE(editor.source_page->filename_variable_combo->itemData(1).toString(), QStringLiteral("customer_id"));
        // Index 1 holds the first book column; with the cursor at the start, the insert button
        // writes "{customer_id}" before "*.pdf".
        editor.source_page->filename_variable_combo->setCurrentIndex(1);
        editor.source_page->filename_pattern_edit->edit->setCursorPosition(0);
        editor.source_page->filename_pattern_edit->button->click();
        QCOMPARE(editor.source_page->filename_pattern_edit->text(), QStringLiteral("{customer_id}*.pdf"));
    }

    // Whatever the editor accepts, the engine runs: it refuses none of these configurations
    // before looking at the folder (an empty folder gives an idle run).
    void accepted_configurations_run_in_the_engine_data() {
        // Each row sets the recipient mode, pattern and To line, and says whether the source and
        // mail checks accept them.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("static") << "static" << "*.pdf" << "a@x.io; b@x.io" << true;
        QTest::newRow("book lookup") << "address_book" << "inv_{customer_id}_*" << "{email}" << true;
        QTest::newRow("book lookup, dates after") << "address_book" << "{customer_id}_{dd}{mm}" << "{email}, boss@x.io" << true;
        // Address-book mode without a lookup field in the pattern is refused, as in the mail check
        // above.
        QTest::newRow("no lookup placeholder") << "address_book" << "inv_*" << "{email}" << false;
        // The first placeholder "dd" is taken as the lookup column, which the book lacks.
        QTest::newRow("lookup column missing") << "address_book" << "{dd}_{customer_id}" << "{email}" << false;
        // "{cc}" names a column whose cell is empty for C1, so the To line would be empty for that
        // entry, and the editor refuses it.
        QTest::newRow("To column with an empty cell") << "address_book" << "{customer_id}" << "{cc}" << false;
    }
    void accepted_configurations_run_in_the_engine() {
        QFETCH(QString, mode);
        QFETCH(QString, pattern);
        QFETCH(QString, to);
        QFETCH(bool, accepted);
        // EngineFixture supplies the store and the engine, and QTemporaryDir gives an empty
        // watched folder that is removed when the test ends.
        EngineFixture fixture;
        QTemporaryDir watched;
        AddressBook book;
        book.name = QStringLiteral("Customers");
        const QStringList columns = {"customer_id", "email", "cc"};
        book.columns_json = QStringLiteral(R"(["customer_id", "email", "cc"])");
        book.entries_json = QStringLiteral(R"([{"customer_id": "C1", "email": "a@x.io", "cc": ""},
                                               {"customer_id": "C2", "email": "b@x.io", "cc": "c@x.io"}])");
        // The editor inputs are built from the same book that is stored, so the editor and the
        // engine see the same columns and rows.
        const qint64 book_id = fixture.storage->save_address_book(book);
        WorkflowEditorInputs inputs = sample_inputs();
        inputs.address_book_choices = {{book_id, book.name}};
        inputs.address_book_columns = {{book_id, columns}};
        std::vector<Json> rows;
        for (const Json &row : Json::parse(book.entries_json.toStdString())) rows.push_back(row);
        inputs.address_book_rows = {{book_id, rows}};

        SendFolderWorkflowDialog editor(std::nullopt, inputs);
        editor.basics->name_edit->setText(QStringLiteral("Engine check"));
        choose(editor.basics->address_book_combo, book_id);
        choose(editor.mail_page->recipient_mode_combo, mode);
        editor.source_page->folder_path_field->set_text(watched.path());
        editor.source_page->filename_pattern_edit->setText(pattern);
        editor.mail_page->to_edit->setText(to);
        // The two page checks stand in for accepting the dialog.
        const bool passed = editor.source_page->check().passed() && editor._validate_mail().passed();
        QCOMPARE(passed, accepted);
        // Refused rows end here; only accepted configurations reach the engine.
        if (!accepted) return;
        Workflow saved = editor.value();
        // The engine runs a stored workflow, so the id returned by the store is written back
        // before the run.
        saved.id = fixture.storage->save_workflow(saved);
        const WorkflowExecutionResult result = fixture.engine->run_workflow(saved, true);
        // An empty folder yields an idle run with this summary; a refusal of the configuration
        // would give a different status.
        QCOMPARE(result.summary, QStringLiteral("Checked, no matching files found"));
        QCOMPARE(result.status, QStringLiteral("idle"));
    }
};

// QTEST_MAIN provides main() for this test class, and the .moc include adds the Q_OBJECT meta code
// for a class declared in a .cpp file.
QTEST_MAIN(SendFolderEditorTest)
#include "tst_send_folder_editor.moc"
