// The Send from Folder editor to the engine: a workflow made in the real dialog, corrected in a
// second opening, stored and run against the SMTP test server with files that match its pattern.

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Drives a Send from Folder workflow through its real editor dialog twice, stores it, runs it with
// the test engine against the SMTP test server, and then checks the mail and the files left on
// disk. The first dialog builds the workflow from nothing with a mistyped watched folder. The
// second opens on the stored record and retypes the folder, which also moves the derived result
// folders. Storage and engine come from the same fixture, so the run reads back exactly what the
// editor saved. The server is started once for the class and emptied before each data row, and
// combo choices are made by item data, never by position.
void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

// Missing parent folders are made first, so a file can be written into a folder that does not
// exist yet; a failed open ends only this helper, not the calling test.
void write_file(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Only files are listed, hidden ones included, sorted by name. Subfolders such as "sent" never
// appear, so a folder that gained a "sent" folder still compares as just its files.
QStringList entries(const QString &folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

// Presses Next until the summary page and finishes, as a user would.
void finish(BaseWorkflowWizardDialog &editor) {
    next_to_summary(editor);
    editor.finish_button->click();
    // Accepted means every page passed its checks, so value() read afterwards is the workflow as
    // the dialog hands it over.
    QCOMPARE(editor.result(), int(QDialog::Accepted));
}

}  // namespace

class SendFolderEditorEngineTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;

private Q_SLOTS:
    // Both helpers report failure as error text, empty on success, which QVERIFY2 prints. The test
    // CA is trusted before the server starts.
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Drops mail from the previous data row, so received() counts only the current run.
    void init() { _smtp.clear(); }

    // A user types a wrong watched folder, saves, opens the workflow again and corrects it; the
    // result folders follow. The run mails the file to the row its name points to, copies it, and
    // moves it to the corrected folder's "sent" or, with delete ticked, deletes it.
    void made_in_the_editor_runs_as_shown_data() {
        // One row keeps the file by moving it to "sent"; the other ticks delete, which also
        // exercises the rerun check at the end.
        QTest::addColumn<bool>("delete_after_success");
        QTest::newRow("move to sent") << false;
        QTest::newRow("delete after success") << true;
    }
    void made_in_the_editor_runs_as_shown() {
        QFETCH(bool, delete_after_success);
        ScriptedDialogs dialogs;
        EngineFixture fixture;
        QTemporaryDir place;
        // The wrong folder is typed into the first dialog but never created, and the end of the
        // test expects it still absent, so the retyped path must replace it everywhere.
        const QString wrong = place.filePath(QStringLiteral("wrong"));
        const QString watched = place.filePath(QStringLiteral("outbox"));
        const QString copies = place.filePath(QStringLiteral("copies"));
        // Only the corrected folder exists up front; "copies" and "sent" must be created by the
        // run itself.
        QDir().mkpath(watched);

        SMTPAccount smtp = _smtp.account(QStringLiteral("starttls"));
        // The id storage returns is the key that the editor's combo data and the stored workflow
        // both refer to.
        smtp.id = fixture.storage->save_smtp_account(smtp);
        MailTemplate invoice;
        invoice.name = QStringLiteral("Invoice");
        invoice.lang_code = QStringLiteral("en");
        invoice.is_default_language = true;
        invoice.subject_template = QStringLiteral("Invoice for {company}");
        invoice.plain_text_template = QStringLiteral("Dear {company}, your invoice {filename} is attached.");
        invoice.id = fixture.storage->save_mail_template(invoice);
        AddressBook book;
        book.name = QStringLiteral("Customers");
        // The customer_id column is what the filename pattern matches against, and lang_code
        // matches the template's only language, "en".
        book.columns_json = QStringLiteral(R"(["customer_id", "email", "company", "lang_code"])");
        book.entries_json = QStringLiteral(R"([{"customer_id": "C1", "email": "ann@example.test", "company": "Acme", "lang_code": "en"},
                                               {"customer_id": "C2", "email": "bo@example.test", "company": "Bolt", "lang_code": "en"}])");
        const qint64 book_id = fixture.storage->save_address_book(book);

        // The editor takes its choices from these inputs, not from storage, so every map is keyed
        // by the ids storage just returned.
        WorkflowEditorInputs inputs = sample_inputs();
        inputs.smtp_choices = {{*smtp.id, QStringLiteral("Billing")}};
        inputs.smtp_sender_emails = {{*smtp.id, smtp.sender_email}};
        inputs.mail_template_choices = {{*invoice.id, invoice.name}};
        inputs.mail_template_language_choices = {
            {*invoice.id, {{QStringLiteral("address_book_lang"), QStringLiteral("Address book language")},
                           {QStringLiteral("en"), QStringLiteral("English (en)")}}}};
        inputs.address_book_choices = {{book_id, book.name}};
        inputs.address_book_columns = {{book_id, {"customer_id", "email", "company", "lang_code"}}};
        std::vector<Json> rows;
        // The rows are parsed from the same JSON the book stores, so the editor sees the same rows
        // the engine looks up later.
        for (const Json &row : Json::parse(book.entries_json.toStdString())) rows.push_back(row);
        inputs.address_book_rows = {{book_id, rows}};

        Workflow saved;
        {
            // std::nullopt opens the editor on a new workflow.
            SendFolderWorkflowDialog editor(std::nullopt, inputs);
            editor.basics->name_edit->setText(QStringLiteral("Invoices out"));
            choose(editor.basics->smtp_combo, *smtp.id);
            choose(editor.basics->template_combo, *invoice.id);
            choose(editor.basics->address_book_combo, book_id);
            editor.next_button->click();
            // The path is typed key by key, so the field's edit signals fire as they would for a
            // user; the results page derives its default move folder from this text.
            QTest::keyClicks(editor.source_page->folder_path_field->edit, wrong);
            editor.source_page->filename_pattern_edit->setText(QStringLiteral("invoice_{customer_id}.pdf"));
            // A zero stability wait, together with the zero send delay below, lets the run mail a
            // file written moments before.
            editor.source_page->stable_seconds_spin->setValue(0);
            editor.next_button->click();
            choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
            editor.mail_page->send_delay_spin->setValue(0);
            editor.next_button->click();
            // The move folder defaults to <watched folder>/sent, here still under the mistyped
            // path.
            QCOMPARE(editor.results_page->move_file_to_field->text(), QDir(wrong).filePath(QStringLiteral("sent")));
            editor.results_page->copy_file_to_field->set_text(copies);
            editor.results_page->delete_after_success_check->setChecked(delete_after_success);
            finish(editor);
            // value() is read while the dialog still exists, inside its scope.
            saved = editor.value();
        }
        // The returned id is kept so the same workflow can be reopened and run again.
        saved.id = fixture.storage->save_workflow(saved);

        {
            // The editor is reopened on the stored record with the same inputs; one Next reaches
            // the source page.
            SendFolderWorkflowDialog editor(fixture.storage->get_workflow(*saved.id), inputs);
            editor.next_button->click();
            // selectAll makes the typing replace the wrong path instead of appending to it.
            editor.source_page->folder_path_field->edit->selectAll();
            QTest::keyClicks(editor.source_page->folder_path_field->edit, watched);
            // Both derived folders follow the retyped path: "sent" for success and "error" for
            // failure.
            QCOMPARE(editor.results_page->move_file_to_field->text(), QDir(watched).filePath(QStringLiteral("sent")));
            QCOMPARE(editor.results_page->error_move_file_to_field->text(), QDir(watched).filePath(QStringLiteral("error")));
            finish(editor);
            // The edited value carries the stored id, and the run below reads it back by saved.id,
            // so this save must replace the first version.
            fixture.storage->save_workflow(editor.value());
        }

        const QString invoice_file = QDir(watched).filePath(QStringLiteral("invoice_C2.pdf"));
        write_file(invoice_file, "%PDF C2");
        struct stat written {};  // to the nanosecond, as a copy that keeps the file's time gives it back
        // stat captures the exact access and modification times of this first write; the delete
        // row restores them later so the returning file looks unchanged.
        QCOMPARE(::stat(QFile::encodeName(invoice_file).constData(), &written), 0);
        // notes.txt does not fit invoice_{customer_id}.pdf, so the run must leave it in place.
        write_file(QDir(watched).filePath(QStringLiteral("notes.txt")), "not an invoice");
        Workflow stored = *fixture.storage->get_workflow(*saved.id);
        const WorkflowExecutionResult result = fixture.engine->run_workflow(stored, true);
        QCOMPARE(result.summary, QStringLiteral("Sent 1 email"));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        // Only row C2's address receives the mail, and its company fills {company} in the subject.
        QCOMPARE(mails[0].rcpt_tos, QStringList{QStringLiteral("bo@example.test")});
        QVERIFY(mails[0].data.contains("Subject: Invoice for Bolt"));

        QVERIFY2(!QFileInfo::exists(wrong), "the folder typed first and corrected is not made");
        QCOMPARE(entries(copies), QStringList{QStringLiteral("invoice_C2.pdf")});
        // After the run, only the non-matching file is left in the watched folder.
        QCOMPARE(entries(watched), QStringList{QStringLiteral("notes.txt")});
        const QStringList sent = entries(QDir(watched).filePath(QStringLiteral("sent")));
        // With delete ticked nothing is moved, so "sent" is empty; "copies" holds the file in both
        // rows.
        QCOMPARE(sent, delete_after_success ? QStringList() : QStringList{QStringLiteral("invoice_C2.pdf")});

        // A deleted file is still remembered: the same file coming back unchanged is not mailed again.
        if (delete_after_success) {
            // The content is the same as the first write, and the timestamps are set back below,
            // so the file is identical in every checked respect.
            write_file(invoice_file, "%PDF C2");
            // utimensat takes the access time first, then the modification time.
            const struct timespec times[2] = {written.st_atim, written.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(invoice_file).constData(), times, 0), 0);
            // Clearing the server first means an empty received() can only be the rerun's result.
            _smtp.clear();
            const WorkflowExecutionResult again = fixture.engine->run_workflow(*fixture.storage->get_workflow(*saved.id), true);
            QCOMPARE(again.summary, QStringLiteral("Checked, nothing new to send"));
            QVERIFY(_smtp.received().empty());
        }
    }
};

QTEST_MAIN(SendFolderEditorEngineTest)
#include "tst_send_folder_editor_engine.moc"
