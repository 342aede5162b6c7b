// The Backup & Archive editor end to end: its own basics page, silent folder scans, the local
// backup and archive fields with their checks, summary and value().

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/editors/workflow/backup_workflow_dialog.h"
#include "envelorix/editors/workflow/schedule_section.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard.h"
#include "tests/editors/workflow_editor_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Selects the item holding data; when no item holds it, findData gives -1 and the combo ends with
// no current item.
void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

// Display texts of all items, in order.
QStringList items(const QComboBox *combo) {
    QStringList out;
    for (int index = 0; index < combo->count(); ++index) out << combo->itemText(index);
    return out;
}

// Two IMAP accounts; account 5 lists `folders`, account 6 refuses the login.
struct Mailboxes {
    // The folder list answered for account 5; tests change it between scans to model a mailbox
    // that changed.
    QStringList folders = {"Archive", "INBOX", "Sent"};
    // Each account id the scanner was called with, so tests can prove when a connection happens
    // and when it never does.
    QList<qint64> calls;
    // Sample inputs plus two IMAP choices and a scanner; the scanner's lambda keeps a pointer to
    // this Mailboxes, so each test declares it before any editor built from these inputs.
    WorkflowEditorInputs inputs() {
        WorkflowEditorInputs in = sample_inputs();
        in.imap_choices = {{5, QStringLiteral("Office")}, {6, QStringLiteral("Old server")}};
        in.imap_folder_scanner = answering_scanner([this](qint64 account) {
            calls << account;
            // Account 6 throws AppError, the failure path of a scan.
            if (account == 6) throw AppError(QStringLiteral("Login refused."));
            return folders;
        });
        return in;
    }
};

// A stored workflow with values off the normal form: an upper-case trigger mode, a padded
// mixed-case operation, a padded sender regex, a limit of 0, an empty name pattern, extra action
// keys and a runtime section; the round-trip test checks how each is read and written back.
Workflow stored_backup() {
    Workflow stored;
    stored.id = 9;
    stored.name = QStringLiteral("Mail archive");
    stored.category = CATEGORY_BACKUP_ARCHIVE;
    stored.smtp_account_id = 1;
    stored.imap_account_id = 5;
    stored.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
    // The upper-case MANUAL mode reads as manual-run-only, and is saved as "manual" with interval
    // 60.
    stored.config["trigger"] = Json::parse(R"({"mode": "MANUAL", "interval_seconds": 3600})");
    // day_of_month 0 and interval_minutes 5 come back as 1 and 1440.
    stored.config["schedule"] = Json::parse(R"({"schedule_type": "weekly", "time_of_day": "23:15", "weekday": "sunday",
                                                "day_of_month": 0, "run_missed_schedule": true, "interval_minutes": 5})");
    // The stored limit 0 is shown as 100.
    stored.config["backup"] = Json::parse(R"({"operation": " Archive_Move ", "source_paths": ["INBOX", "Sent"],
                                              "selection_strategy": "last_30_days", "sender_regex": " @example\\.com$ ",
                                              "subject_regex": "", "body_regex": "invoice", "max_messages_per_run": 0,
                                              "target_path": "/backup", "archive_target_folder": "Archive",
                                              "compress": true, "replace_existing": false, "local_backup_mode": "incremental",
                                              "archive_name_template": ""})");
    stored.config["actions"] = Json::parse(R"({"send_email": true, "summary_smtp_account_id": 2, "summary_to": "ops@example.test",
                                               "reply_to_email": true, "move_file_to": "/x"})");
    // runtime is left out of value(), as the round-trip test asserts.
    stored.config["runtime"] = Json::parse(R"({"backup_last_cutoff": "2026-12-01 02:00:00"})");
    return stored;
}

}  // namespace

class BackupEditorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An imported configuration may hold null: it reads as empty, never as the word "None".
    void null_output_name_reads_as_empty() {
        // A null pattern shows an empty edit, yet value() writes the default pattern.
        Workflow stored = stored_backup();
        stored.config["backup"]["archive_name_template"] = nullptr;
        Mailboxes mailboxes;
        BackupArchiveWorkflowDialog editor(stored, mailboxes.inputs());
        QCOMPARE(editor.actions_page->output_name_template_edit->text(), QString());
        QCOMPARE_JSON(editor.value().config["backup"]["archive_name_template"], Json("archive_{yyyy}_{mm}_{dd}"));
    }

    // A new workflow through open_workflow_editor: the scripted pick chooses the Backup & Archive
    // category, and each page's check is walked in order until the summary and accept.
    void new_workflow_end_to_end() {
        TranslatedWindow window;
        ScriptedDialogs dialogs;
        dialogs.pick = CATEGORY_BACKUP_ARCHIVE;
        Mailboxes mailboxes;
        const auto run = open_workflow_editor(std::nullopt, mailboxes.inputs(), &window);
        // The cast confirms the category opened its own dialog type.
        auto *editor = qobject_cast<BackupArchiveWorkflowDialog *>(run->editor());
        QVERIFY(editor);
        QCOMPARE(editor->windowTitle(), QStringLiteral("Backup & Archive Wizard"));
        QStringList titles;
        for (const auto &page : editor->_pages) titles << page.key + QLatin1Char('=') + page.title;
        QCOMPARE(titles, QStringList({"basics=Workflow Basics", "source=Source", "actions=Actions",
                                      "notifications=Report Settings", "summary=Summary"}));
        // This category's basics page has no SMTP, template or address-book combo.
        QVERIFY(!editor->basics->smtp_combo && !editor->basics->template_combo && !editor->basics->address_book_combo);
        QVERIFY(!editor->source_page->manual_run_only_check->isChecked());
        QCOMPARE(editor->source_page->schedule->time_of_day_edit->text(), QStringLiteral("02:00"));
        QCOMPARE(editor->actions_page->output_name_template_edit->text(), QStringLiteral("archive_{yyyy}_{mm}_{dd}"));
        QCOMPARE(editor->actions_page->max_messages_spin->value(), 100);
        // A full local backup starts with the limit hidden, and the archive folder row is hidden
        // until archiving is chosen.
        QVERIFY(editor->actions_page->max_messages_spin->isHidden());  // a full local backup has no limit
        QVERIFY(editor->actions_page->archive_target_folder_combo->parentWidget()->isHidden());
        QVERIFY(editor->report_page->send_summary_check->isChecked());
        QCOMPARE(combo_value(editor->actions_page->output_name_template_combo), QStringLiteral("yyyy"));

        // Both basics errors appear together in the banner, one per line.
        editor->_go_next();
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Workflow name is required.\nChoose an IMAP account before continuing."));
        editor->basics->name_edit->setText(QStringLiteral("Nightly backup"));
        choose(editor->basics->imap_combo, 5);
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("source"));
        editor->_go_next();
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Scan mailbox folders and add at least one scanned source folder."));
        // A failed source check moves focus to the folder editor.
        QCOMPARE(editor->focusWidget(), editor->source_page->source_folders_field->editor);
        // With nothing scanned, add puts nothing into the list.
        QTest::mouseClick(editor->source_page->source_folders_field->add_button, Qt::LeftButton);  // nothing scanned: nothing added
        QVERIFY(editor->source_page->source_folders_field->values().isEmpty());
        // The scan button is the first push button under the folder combo's parent widget.
        editor->source_page->source_folder_combo->parentWidget()->findChild<QPushButton *>()->click();
        QCOMPARE(items(editor->source_page->source_folder_combo), mailboxes.folders);
        choose(editor->source_page->source_folder_combo, QStringLiteral("INBOX"));
        editor->source_page->source_folders_field->add_button->click();
        // Adding the same folder twice lists it once.
        editor->source_page->source_folders_field->add_button->click();  // listed once
        QCOMPARE(editor->source_page->source_folders_field->values(), QStringList({"INBOX"}));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("actions"));

        editor->_go_next();
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Choose a local backup target directory."));
        // The padded path is saved trimmed as "/backups".
        editor->actions_page->backup_target_field->set_text(QStringLiteral(" /backups "));
        // Replace existing with the default pattern, which holds placeholders, is refused and the
        // tick gets ERROR_STYLE.
        editor->actions_page->replace_existing_check->setChecked(true);
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("actions"));
        QCOMPARE(editor->error_banner->text(), QStringLiteral(
            "Replace existing requires a fixed output name without placeholders.\n"
            "Turn off Replace existing or use a fixed output name without Insert field placeholders."));
        QCOMPARE(editor->actions_page->replace_existing_check->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        // A fixed name without placeholders lets the actions page pass.
        editor->actions_page->output_name_template_edit->setText(QStringLiteral("mailbox_copy"));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("notifications"));
        editor->_go_next();  // the summary report is on and has no recipient
        QCOMPARE(editor->_current_page_key(), QStringLiteral("notifications"));
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Enter at least one recipient for the summary report."));
        editor->report_page->summary_to_edit->setText(QStringLiteral("ops@example.test"));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("summary"));
        // Compared line by line so a failure names the differing line.
        QCOMPARE(editor->summary_page->summary_text->toPlainText().split(QLatin1Char('\n')), QStringLiteral(
            "Workflow name: Nightly backup\nStatus: Active\nIMAP account: Office\n"
            "\nSource\nSelected source folders: INBOX\nFilter mode: All messages\nSender regex: -\nSubject regex: -\n"
            "Body regex: -\nMax messages per run: All matching messages\nManual run only: No\nSchedule type: Daily\n"
            "Scheduled time: 02:00\nRun missed schedule: No\n"
            "\nActions\nOperation: Backup messages locally\nLocal backup target: /backups\nLocal backup mode: Full backup\n"
            "Archive target folder: -\nOutput name pattern: mailbox_copy\nCompressed output: No\nReplace existing output: Yes\n"
            "\nReport Settings\nSend summary report: Yes\nSummary sender: Default SMTP account\nSummary to: ops@example.test\n"
            "Send error report: No\nError report sender: -\nError report to: -").split(QLatin1Char('\n')));
        // accept() closes with Accepted; run->value() then reads the result.
        editor->accept();
        QCOMPARE(editor->result(), int(QDialog::Accepted));

        const Workflow out = run->value();
        // No SMTP account is saved for this category; the report senders are saved as "default".
        QCOMPARE(out.smtp_account_id, std::nullopt);
        QCOMPARE(out.imap_account_id, std::optional<qint64>(5));
        Json expected = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
        // Without manual-run-only the trigger mode is saved as "schedule".
        expected["trigger"] = Json::parse(R"({"mode": "schedule", "interval_seconds": 60})");
        expected["schedule"].update(Json::parse(R"({"schedule_type": "daily", "time_of_day": "02:00", "weekday": "monday",
                                                    "day_of_month": 1, "run_missed_schedule": false})"));
        expected["backup"].update(Json::parse(R"({"operation": "backup_local", "source_paths": ["INBOX"],
                "selection_strategy": "all_messages", "sender_regex": "", "subject_regex": "", "body_regex": "",
                "max_messages_per_run": 100, "target_path": "/backups", "archive_target_folder": "", "compress": false,
                "replace_existing": true, "local_backup_mode": "full", "archive_name_template": "mailbox_copy"})"));
        // send_email mirrors send_summary_report.
        expected["actions"].update(Json::parse(R"({"send_email": true, "send_summary_report": true,
                "summary_smtp_account_id": "default", "summary_to": "ops@example.test", "send_error_report": false,
                "error_report_smtp_account_id": "default", "error_report_to": ""})"));
        QCOMPARE_JSON(out.config, expected);
    }

    // A stored workflow is read, normalised, saved, read again and saved again with the same
    // result.
    void stored_workflow_round_trip() {
        Mailboxes mailboxes;
        const Workflow stored = stored_backup();
        BackupArchiveWorkflowDialog first(stored, mailboxes.inputs());
        // The stored MANUAL mode ticks manual-run-only.
        QVERIFY(first.source_page->manual_run_only_check->isChecked());
        // The padded mixed-case operation is read as archive_move.
        QCOMPARE(combo_value(first.actions_page->operation_combo), QStringLiteral("archive_move"));
        // A stored limit of 0 shows as 100, and the spin is enabled while archiving.
        QCOMPARE(first.actions_page->max_messages_spin->value(), 100);
        QVERIFY(first.actions_page->max_messages_spin->isEnabled());
        QCOMPARE(first.actions_page->output_name_template_edit->text(), QString());  // stored empty, not absent
        // The stored archive target counts as scanned, so the combo holds just that folder.
        QCOMPARE(first.actions_page->archive_target_folder_combo->count(), 1);       // the stored target counts as scanned
        QCOMPARE(first.actions_page->archive_target_folder_combo->currentText(), QStringLiteral("Archive"));
        QVERIFY(first.report_page->send_summary_check->isChecked());                // from send_email
        // Opening a stored workflow calls no scanner.
        QVERIFY(mailboxes.calls.isEmpty());                            // opening never connects

        const Workflow saved = first.value();
        QCOMPARE(saved.id, std::optional<qint64>(9));
        QCOMPARE(saved.smtp_account_id, std::nullopt);
        QVERIFY(!saved.config.contains("runtime"));  // the store keeps the run memory
        QCOMPARE_JSON(saved.config["trigger"], Json::parse(R"({"mode": "manual", "interval_seconds": 60})"));
        QCOMPARE_JSON(saved.config["schedule"]["interval_minutes"], Json(1440));
        QCOMPARE_JSON(saved.config["schedule"]["day_of_month"], Json(1));
        QCOMPARE_JSON(saved.config["backup"]["archive_target_folder"], Json("Archive"));  // kept without a new scan
        QCOMPARE_JSON(saved.config["backup"]["archive_name_template"], Json("archive_{yyyy}_{mm}_{dd}"));
        QCOMPARE_JSON(saved.config["backup"]["sender_regex"], Json("@example\\.com$"));
        QCOMPARE_JSON(saved.config["backup"]["target_path"], Json("/backup"));  // kept while archiving
        // reply_to_email comes back as the category default, not the stored true.
        QCOMPARE_JSON(saved.config["actions"]["reply_to_email"], default_workflow_config(CATEGORY_BACKUP_ARCHIVE)["actions"]["reply_to_email"]);
        QCOMPARE_JSON(saved.config["actions"]["send_email"], saved.config["actions"]["send_summary_report"]);

        // A second editor built from the saved workflow gives the same config and record, so
        // normalising twice changes nothing.
        BackupArchiveWorkflowDialog second(saved, mailboxes.inputs());
        const Workflow again = second.value();
        QCOMPARE_JSON(again.config, saved.config);
        QCOMPARE_JSON(again.to_record(), saved.to_record());

        // The stored folders and archive target pass as they are: an edit needs no new scan.
        second._go_next();
        // The stored folders and target pass every page's check without a scan.
        QCOMPARE(second._current_page_key(), QStringLiteral("source"));
        second._go_next();
        QCOMPARE(second._current_page_key(), QStringLiteral("actions"));
        second._go_next();
        QCOMPARE(second._current_page_key(), QStringLiteral("notifications"));
        QCOMPARE_JSON(second.value().config, saved.config);
        // After an account change they need a scan again.
        second._go_back();
        // Back on basics, the account is cleared and set to 5 again; choosing the same account
        // anew still drops the scanned state.
        second._go_back();
        choose(second.basics->imap_combo, QVariant());
        choose(second.basics->imap_combo, 5);
        second._go_next();
        // After the account change, the stored folders need a new scan.
        QCOMPARE(second.error_banner->text(), QStringLiteral("Scan mailbox folders before saving source folders."));
    }

    // Both tick states are tried on one editor, so each value() follows the current tick.
    void send_email_follows_the_summary_tick() {
        Mailboxes mailboxes;
        BackupArchiveWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        for (bool on : {false, true}) {
            editor.report_page->send_summary_check->setChecked(on);
            const Json actions = editor.value().config["actions"];
            QCOMPARE_JSON(actions["send_email"], Json(on));
            QCOMPARE_JSON(actions["send_summary_report"], Json(on));
        }
    }

    // Scans report nothing to the user: without a scanner, without an account or with a failing
    // login, no message is shown and no dialog runs.
    void silent_scans() {
        Mailboxes mailboxes;
        ScriptedDialogs dialogs;
        WorkflowEditorInputs without_scanner = mailboxes.inputs();
        // With an empty scanner function, scan_backup_folders still calls back, with an empty
        // list.
        without_scanner.imap_folder_scanner = {};
        BackupArchiveWorkflowDialog no_scanner(std::nullopt, without_scanner);
        choose(no_scanner.basics->imap_combo, 5);
        std::optional<QStringList> listed_folders;
        scan_backup_folders(no_scanner, [&](const QStringList &folders) { listed_folders = folders; });
        QVERIFY(listed_folders && listed_folders->isEmpty());

        BackupArchiveWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        // Without a chosen account the scanner is not called.
        editor.source_page->scan_folders();  // no account chosen
        QVERIFY(mailboxes.calls.isEmpty());
        choose(editor.basics->imap_combo, 6);
        editor.source_page->scan_folders();
        editor.actions_page->scan_archive_target_folders();
        // Both pages scan account 6 and both calls fail; the combos stay empty.
        QCOMPARE(mailboxes.calls, QList<qint64>({6, 6}));
        QCOMPARE(editor.source_page->source_folder_combo->count(), 0);
        QCOMPARE(editor.actions_page->archive_target_folder_combo->count(), 0);
        QVERIFY(dialogs.messages.isEmpty());
        QCOMPARE(dialogs.executed, 0);

        choose(editor.basics->imap_combo, 5);
        editor.source_page->scan_folders();
        editor.actions_page->scan_archive_target_folders();
        QCOMPARE(editor.actions_page->archive_target_folder_combo->currentText(), QStringLiteral("Archive"));
        editor.source_page->source_folders_field->append_value(QStringLiteral("INBOX"));
        // Choosing another account clears both pages' scanned lists and combos but keeps the
        // folders already selected.
        choose(editor.basics->imap_combo, 6);  // another account: both scans are forgotten, the selection stays
        QVERIFY(editor.source_page->scanned_source_folders.isEmpty() && editor.actions_page->scanned_archive_folders.isEmpty());
        QCOMPARE(editor.source_page->source_folder_combo->count(), 0);
        QCOMPARE(editor.actions_page->archive_target_folder_combo->count(), 0);
        QCOMPARE(editor.source_page->source_folders_field->values(), QStringList({"INBOX"}));
    }

    // A rescan keeps the chosen target while it is still listed; once gone, nothing is selected
    // and the target is saved as "".
    void rescan_keeps_a_listed_target() {
        Mailboxes mailboxes;
        BackupArchiveWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        choose(editor.basics->imap_combo, 5);
        editor.actions_page->scan_archive_target_folders();
        choose(editor.actions_page->archive_target_folder_combo, QStringLiteral("Sent"));
        mailboxes.folders = {"INBOX", "Sent", "Trash"};
        editor.actions_page->scan_archive_target_folders();
        QCOMPARE(editor.actions_page->archive_target_folder_combo->currentText(), QStringLiteral("Sent"));
        mailboxes.folders = {"INBOX"};
        editor.actions_page->scan_archive_target_folders();
        QCOMPARE(editor.actions_page->archive_target_folder_combo->currentIndex(), -1);
        QCOMPARE_JSON(editor.value().config["backup"]["archive_target_folder"], Json(""));
    }

    // Each row sets the time, the manual tick, whether to scan and the selected folders, and lists
    // the source page's errors as key=message in the order check() gives them.
    void source_check_data() {
        QTest::addColumn<QString>("time");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<bool>("scan");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("errors");
        const QString bad_time = QStringLiteral("source_time=Scheduled time must use 24-hour HH:MM format, for example 02:00.");
        const QString not_scanned = QStringLiteral("source_folders=Scan mailbox folders before saving source folders.");
        const QString not_from_scan = QStringLiteral("source_folders=Selected source folders must come from the scanned mailbox folder list.");
        QTest::newRow("scanned folders") << "00:00" << false << true << "INBOX\nSent" << QStringList();
        // Spaces around a valid time are accepted.
        QTest::newRow("23:59") << " 23:59 " << false << true << "INBOX" << QStringList();
        // An hour of 24, a one-digit hour, a minute of 60 and an empty text are each refused.
        for (const char *time : {"24:00", "7:30", "07:60", ""})
            QTest::newRow(qPrintable(QStringLiteral("time '%1'").arg(time))) << time << false << true << "INBOX" << QStringList({bad_time});
        // The time is still checked while manual-run-only is ticked, and an empty selection gives
        // the add-a-folder message.
        QTest::newRow("bad time while manual, then no folder")
            << "25:00" << true << true << ""
            << QStringList({bad_time, "source_folders=Scan mailbox folders and add at least one scanned source folder."});
        // Folders typed while nothing was scanned give the not-scanned message.
        QTest::newRow("listed but never scanned") << "02:00" << false << false << "INBOX" << QStringList({not_scanned});
        QTest::newRow("typed by hand") << "02:00" << false << true << "INBOX\nDrafts" << QStringList({not_from_scan});
        // Selected folders must match scanned names exactly, including letter case.
        QTest::newRow("letter case differs") << "02:00" << false << true << "inbox" << QStringList({not_from_scan});
    }
    void source_check() {
        QFETCH(QString, time);
        QFETCH(bool, manual);
        QFETCH(bool, scan);
        QFETCH(QString, selected);
        QFETCH(QStringList, errors);
        Mailboxes mailboxes;
        BackupArchiveWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        choose(editor.basics->imap_combo, 5);
        // The scan runs before the folders are typed, as in the dialog.
        if (scan) editor.source_page->scan_folders();
        editor.source_page->schedule->time_of_day_edit->setText(time);
        editor.source_page->manual_run_only_check->setChecked(manual);
        editor.source_page->source_folders_field->editor->setPlainText(selected);
        QStringList found;
        // field_errors is read as key and message pairs.
        for (const auto &[key, message] : editor.source_page->check().field_errors) found << key + QLatin1Char('=') + message;
        QCOMPARE(found, errors);
    }

    // The archive target must be chosen from a scan and differ from the selected source folders;
    // the comparison keeps letter case, so sent differs from Sent.
    void archive_checks_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("message");
        QTest::newRow("none chosen") << "" << "Scan mailbox folders and choose an archive target folder.";
        QTest::newRow("a source folder") << "Sent" << "Archive target folder must be different from the selected source folders.";
        QTest::newRow("differs in case only") << "sent" << "";
        QTest::newRow("another folder") << "Archive" << "";
    }
    void archive_checks() {
        QFETCH(QString, target);
        QFETCH(QString, message);
        Mailboxes mailboxes;
        // Both Sent and sent are listed so the case-only row can choose sent.
        mailboxes.folders = {"Archive", "INBOX", "Sent", "sent"};
        BackupArchiveWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        choose(editor.basics->imap_combo, 5);
        choose(editor.actions_page->operation_combo, QStringLiteral("archive_move"));
        // Archiving shows the limit and the archive folder row and hides the local target field.
        QVERIFY(!editor.actions_page->max_messages_spin->isHidden() && !editor.actions_page->archive_target_folder_combo->parentWidget()->isHidden());
        QVERIFY(editor.actions_page->backup_target_field->isHidden());
        // The local fields are not judged while archiving, though empty.
        editor.actions_page->output_name_template_edit->setText(QString());
        // INBOX and Sent are typed as sources, so choosing Sent as the target clashes.
        editor.source_page->source_folders_field->editor->setPlainText(QStringLiteral("INBOX\nSent"));
        // The empty-target row skips the scan, so no target is chosen.
        if (!target.isEmpty()) {
            editor.actions_page->scan_archive_target_folders();
            choose(editor.actions_page->archive_target_folder_combo, target);
        }
        const FieldErrors errors = editor.actions_page->check().field_errors;
        QCOMPARE(errors.value(QStringLiteral("archive_target_folder")), message);
        // Only the archive target is judged: exactly one error or none.
        QCOMPARE(errors.size(), std::size_t(message.isEmpty() ? 0 : 1));
    }

    // The limit is disabled for a full local backup and for replace existing, enabled in
    // incremental mode and while archiving; the summary follows, and value() keeps 100 even while
    // disabled.
    void message_limit_row_follows_operation_and_mode() {
        Mailboxes mailboxes;
        BackupArchiveWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        QVERIFY(!editor.actions_page->max_messages_spin->isEnabled());
        QVERIFY(editor._summary_text().contains(QStringLiteral("\nMax messages per run: All matching messages\n")));
        QCOMPARE_JSON(editor.value().config["backup"]["max_messages_per_run"], Json(100));
        choose(editor.actions_page->local_backup_mode_combo, QStringLiteral("incremental"));
        QVERIFY(editor.actions_page->max_messages_spin->isEnabled() && !editor.actions_page->max_messages_spin->isHidden());
        QVERIFY(editor._summary_text().contains(QStringLiteral("\nMax messages per run: 100\n")));
        editor.actions_page->replace_existing_check->setChecked(true);  // the replaced copy must hold every message
        QVERIFY(!editor.actions_page->max_messages_spin->isEnabled() && editor.actions_page->max_messages_spin->isHidden());
        QVERIFY(editor._summary_text().contains(QStringLiteral("\nMax messages per run: All matching messages\n")));
        editor.actions_page->replace_existing_check->setChecked(false);
        QVERIFY(editor.actions_page->max_messages_spin->isEnabled());
        choose(editor.actions_page->local_backup_mode_combo, QStringLiteral("full"));
        // With archive_move the limit stays enabled although the local mode is full.
        choose(editor.actions_page->operation_combo, QStringLiteral("archive_move"));
        QVERIFY(editor.actions_page->max_messages_spin->isEnabled());
    }
};

QTEST_MAIN(BackupEditorTest)
#include "tst_backup_editor.moc"
