// Every page of the Send from Folder, Backup & Archive and Respond to Emails editors, each
// opened on a filled-in workflow, and one failed check per editor.

#include "bench/screenshots/shot_support.h"
#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/backup_workflow_dialog.h"
#include "envelorix/editors/workflow/respond_workflow_dialog.h"
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <cstdio>
#include <functional>

namespace envelorix {

namespace {

// Builds a send-from-folder workflow on the category defaults; the trigger object is replaced
// whole rather than key by key, so it holds only the three keys parsed here.
Workflow send_folder_workflow() {
    Workflow workflow;
    workflow.name = QStringLiteral("Invoices to customers");
    workflow.category = CATEGORY_SEND_FOLDER;
    workflow.smtp_account_id = 1;
    workflow.config = default_workflow_config(CATEGORY_SEND_FOLDER);
    workflow.config["trigger"] = Json::parse(R"({"mode": "scan", "folder_path": "/srv/invoices/out", "interval_seconds": 300})");
    // The pattern combines a placeholder and a wildcard; the failed check later replaces it on
    // page 2.
    workflow.config["filters"]["filename_pattern"] = "invoice_{customer_id}_*";
    workflow.config["filters"]["extensions"] = "pdf";
    workflow.config["template"]["template_id"] = 1;
    workflow.config["recipients"]["mode"] = "address_book";
    workflow.config["recipients"]["address_book_id"] = 1;
    workflow.config["recipients"]["to"] = "{email}";
    workflow.config["attachments"]["fixed_files"] = Json::array({"/srv/invoices/terms.pdf"});
    workflow.config["actions"]["send_error_report"] = true;
    return workflow;
}

// Sets only an IMAP account and no SMTP account, since this workflow is a mailbox backup.
Workflow backup_workflow() {
    Workflow workflow;
    workflow.name = QStringLiteral("Nightly mailbox backup");
    workflow.category = CATEGORY_BACKUP_ARCHIVE;
    workflow.imap_account_id = 1;
    workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
    // Source paths are mailbox folder names; the folder lists they are picked from are filled by
    // scan_folders before the shots.
    workflow.config["backup"]["source_paths"] = Json::array({"INBOX", "INBOX/Invoices"});
    workflow.config["backup"]["target_path"] = "/srv/backups/mail";
    workflow.config["backup"]["sender_regex"] = "@example\\.test$";
    workflow.config["actions"]["summary_to"] = "it@example.test";
    return workflow;
}

// Sets both an SMTP and an IMAP account id, plus a BCC address on top of the address book
// recipients.
Workflow respond_workflow() {
    Workflow workflow;
    workflow.name = QStringLiteral("Order confirmations");
    workflow.category = CATEGORY_RESPOND_EMAIL;
    workflow.smtp_account_id = 1;
    workflow.imap_account_id = 1;
    workflow.config = default_workflow_config(CATEGORY_RESPOND_EMAIL);
    workflow.config["mailbox"]["source_paths"] = Json::array({"INBOX"});
    workflow.config["mailbox"]["sender_regex"] = "{email}";
    // The C++ escapes store the regex as order\s+#?\d+.
    workflow.config["mailbox"]["subject_regex"] = "order\\s+#?\\d+";
    workflow.config["template"]["template_id"] = 1;
    workflow.config["recipients"]["mode"] = "address_book";
    workflow.config["recipients"]["address_book_id"] = 1;
    workflow.config["recipients"]["bcc"] = "sales@example.test";
    workflow.config["actions"]["action_mode"] = "reply";
    workflow.config["actions"]["move_mail_to_folder"] = "INBOX/Invoices";
    workflow.config["attachments"]["fixed_files"] = Json::array({"/srv/orders/terms.pdf"});
    return workflow;
}

// Every page in turn, then the editor's own failed check on `error_page` after `break_it`.
void save_pages(BaseWorkflowWizardDialog &editor, const QString &prefix, const QString &out_dir, int &index,
                int error_page, const QString &suffix, const std::function<void()> &break_it) {
    // Each call takes the next index, because `index` is captured by reference. For example, index
    // 12, prefix "backup", key "source" and an empty suffix give 12-backup-source.png.
    auto path = [&](const QString &key) {
        return QDir(out_dir).filePath(
            QStringLiteral("%1-%2-%3%4.png").arg(index++, 2, 10, QLatin1Char('0')).arg(prefix, key, suffix));
    };
    // Pages are visited by stack index, so no page's check runs while the plain shots are taken.
    for (int page = 0; page < editor.page_stack->count(); ++page) {
        editor.page_stack->setCurrentIndex(page);
        save_shot(editor, path(editor._current_page_key()));
    }
    // The error page is selected before break_it runs, so the broken field is on the shown page
    // when _go_next runs that page's check.
    editor.page_stack->setCurrentIndex(error_page);
    break_it();
    editor._go_next();
    save_shot(editor, path(QStringLiteral("error")));
    // The dialog is closed after its last shot, so it does not stay open under the next editor.
    editor.close();
}

// The three category editors, every page and one failed check each; `suffix` ends each name.
void save_category_editors(QWidget &window, const QString &out_dir, int &index, const QString &suffix) {
    {
        // Send-from-folder fails on page 2, where a different filename pattern is typed in.
        SendFolderWorkflowDialog editor(send_folder_workflow(), sample_workflow_editor_inputs(), &window);
        save_pages(editor, QStringLiteral("send-folder"), out_dir, index, 2, suffix,
                   [&] { editor.source_page->filename_pattern_edit->setText(QStringLiteral("report_{dd}_{customer_id}.pdf")); });
    }
    {
        // Each editor lives in its own block, so it is destroyed before the next one is built.
        BackupArchiveWorkflowDialog editor(backup_workflow(), sample_workflow_editor_inputs(), &window);
        // The folder and archive-target lists are scanned before any shot, so the pages show
        // filled lists rather than empty ones.
        editor.source_page->scan_folders();
        editor.actions_page->scan_archive_target_folders();
        // Backup also fails on page 2, by ticking replace-existing.
        save_pages(editor, QStringLiteral("backup"), out_dir, index, 2, suffix,
                   [&] { editor.actions_page->replace_existing_check->setChecked(true); });
    }
    {
        // Respond fails on page 1, by adding a Drafts source folder after the folder scan.
        RespondEmailWorkflowDialog editor(respond_workflow(), sample_workflow_editor_inputs(), &window);
        editor.source_page->scan_folders();
        save_pages(editor, QStringLiteral("respond"), out_dir, index, 1, suffix,
                   [&] { editor.source_page->source_folders_field->append_value(QStringLiteral("Drafts")); });
    }
}

}  // namespace

// The three editors run once under each palette, and the index is shared across both passes.
void save_workflow_category_editor_shots(QWidget &window, const QString &out_dir, int &index) {
    in_light_and_dark([&](const QString &suffix) { save_category_editors(window, out_dir, index, suffix); });
}

}  // namespace envelorix
