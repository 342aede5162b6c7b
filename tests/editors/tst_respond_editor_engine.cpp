// Whatever the Respond to Emails editor accepts, a run against a real mailbox (Dovecot on
// loopback) does not refuse: the engine's checks before and during the fetch agree with the
// editor's source and mail checks.

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/respond_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Takes the list by value, so sorting leaves the caller's copy alone; the sort makes the
// comparison independent of recipient order.
QString addresses(QStringList list) {
    list.sort();
    return list.join(QLatin1Char(','));
}

}  // namespace

// One IMAP server and one SMTP server, started once and shared by every test; each row isolates
// its data by creating its own mailbox user.
class RespondEditorEngineTest : public QObject {
    Q_OBJECT

    ImapTestServer _imap;
    SmtpTestServer _smtp;

private Q_SLOTS:
    // Each helper returns an empty string on success or an error text, which QVERIFY2 prints; the
    // CA is trusted before either server starts.
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Runs before every test function and data row, so received mail from earlier rows never
    // counts.
    void init() { _smtp.clear(); }

    // "accepted" is whether the editor's source and mail checks both pass; accepted rows must then
    // run without the engine refusing.
    void accepted_configurations_run_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("static forward") << "static" << "@example\\.test$" << "" << "desk@example.test" << true;
        QTest::newRow("book by sender") << "address_book" << "{email}" << "" << "{email}" << true;
        QTest::newRow("book by subject") << "address_book" << "" << "order {customer_id}" << "desk@example.test" << true;
        // A book with no placeholder in any rule is rejected.
        QTest::newRow("book without placeholder") << "address_book" << "@example\\.test$" << "" << "desk@example.test" << false;
        // customer_id values are not addresses, so they cannot serve as the sender rule's field.
        QTest::newRow("sender column not addresses") << "address_book" << "{customer_id}" << "" << "desk@example.test" << false;
        // A placeholder under static mode is rejected.
        QTest::newRow("static with placeholder") << "static" << "{email}" << "" << "desk@example.test" << false;
    }
    void accepted_configurations_run() {
        QFETCH(QString, mode);
        QFETCH(QString, sender);
        QFETCH(QString, subject);
        QFETCH(QString, to);
        QFETCH(bool, accepted);
        EngineFixture fixture;
        // A fresh user per row keeps each row's INBOX separate.
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user);
        // The stored id must be in place before it is offered as an IMAP choice.
        account.id = fixture.storage->save_imap_account(account);
        // A mail from nobody in the book, so a passing run answers nothing and sends nothing.
        _imap.deliver(user, QStringLiteral("INBOX"),
                      "From: Stranger <stranger@elsewhere.test>\r\nTo: desk@example.test\r\nSubject: order C9\r\n"
                      "Message-ID: <one@elsewhere.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello\r\n");
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "customer_id"])");
        book.entries_json = QStringLiteral(R"([{"email": "ann@example.test", "customer_id": "C1"},
                                               {"email": "bo@example.test", "customer_id": "C2"}])");
        const qint64 book_id = fixture.storage->save_address_book(book);

        WorkflowEditorInputs inputs = sample_inputs();
        // The editor inputs mirror what storage holds: the same account id, book id, columns and
        // rows.
        inputs.imap_choices = {{*account.id, QStringLiteral("Desk")}};
        // The scanner answers from a fixed list and never contacts the server.
        inputs.imap_folder_scanner = answering_scanner([](qint64) { return QStringList({QStringLiteral("INBOX")}); });
        inputs.address_book_choices = {{book_id, book.name}};
        inputs.address_book_columns = {{book_id, {"email", "customer_id"}}};
        std::vector<Json> rows;
        for (const Json &row : Json::parse(book.entries_json.toStdString())) rows.push_back(row);
        inputs.address_book_rows = {{book_id, rows}};

        RespondEmailWorkflowDialog editor(std::nullopt, inputs);
        editor.basics->name_edit->setText(QStringLiteral("Desk answers"));
        editor.basics->imap_combo->setCurrentIndex(editor.basics->imap_combo->findData(*account.id));
        editor.source_page->scan_folders();
        // Adds the folder the scan selected, INBOX.
        editor.source_page->add_selected_source_folder();
        editor.basics->address_book_combo->setCurrentIndex(editor.basics->address_book_combo->findData(book_id));
        editor.mail_page->recipient_mode_combo->setCurrentIndex(editor.mail_page->recipient_mode_combo->findData(mode));
        editor.source_page->sender_rule_edit->setText(sender);
        editor.source_page->subject_rule_edit->setText(subject);
        editor.mail_page->to_edit->setText(to);
        // Runs both page checks directly, without walking the wizard.
        const bool passed = editor._validate_source_step().passed() && editor._validate_mail().passed();
        QCOMPARE(passed, accepted);
        // Rejected rows end here; only accepted ones reach the engine.
        if (!accepted) return;

        Workflow saved = editor.value();
        saved.id = fixture.storage->save_workflow(saved);
        // Runs the workflow reloaded from storage, so the check covers the stored form rather than
        // the in-memory value.
        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*saved.id), true);
        // The stranger matches no rule, so the run reports no response and ends idle instead of
        // failing.
        QCOMPARE(result.summary, QStringLiteral("Checked mailbox, no response sent"));
        QCOMPARE(result.status, QStringLiteral("idle"));
    }

    // The rules pick one row of the book; the answer goes to that row, whatever other columns
    // the rows share, and a fixed rule beside the placeholder rule only filters the mail.
    void address_book_answers_go_to_the_rule_row_data() {
        QTest::addColumn<QString>("bo_customer");  // Bo's customer_id; Ann's is C1, Cy's C3
        QTest::addColumn<QString>("sender_rule");
        QTest::addColumn<QString>("subject_rule");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("answered");  // recipients of the one answer; empty: none
        // Bo shares C1 with Ann, and the {email} sender rule still picks Bo's row alone.
        QTest::newRow("sender field, shared customer_id")
            << "C1" << "{email}" << "" << "Bo <bo@example.test>" << "hello" << "bo@example.test";
        QTest::newRow("fixed sender, subject field")
            << "C2" << "@example\\.test" << "order {customer_id}" << "Desk <someone@example.test>" << "order C3" << "cy@example.test";
        // The sender fails the fixed rule, so the subject match on C3 never leads to an answer.
        QTest::newRow("fixed sender filters the mail")
            << "C2" << "@example\\.test" << "order {customer_id}" << "Stranger <x@elsewhere.test>" << "order C3" << "";
    }
    // Builds the workflow through the wizard's own buttons, runs it against the servers, and
    // checks who received the one answer.
    void address_book_answers_go_to_the_rule_row() {
        QFETCH(QString, bo_customer);
        QFETCH(QString, sender_rule);
        QFETCH(QString, subject_rule);
        QFETCH(QString, from);
        QFETCH(QString, subject);
        QFETCH(QString, answered);
        ScriptedDialogs dialogs;
        EngineFixture fixture;
        const QString user = _imap.add_user();
        IMAPAccount imap = _imap.account(user);
        imap.id = fixture.storage->save_imap_account(imap);
        // A starttls SMTP account on the test server, so sent answers can be read back with
        // received().
        SMTPAccount smtp = _smtp.account(QStringLiteral("starttls"));
        smtp.id = fixture.storage->save_smtp_account(smtp);
        // The From and Subject headers come from the row; the Message-ID is fixed.
        _imap.deliver(user, QStringLiteral("INBOX"),
                      QStringLiteral("From: %1\r\nTo: desk@example.test\r\nSubject: %2\r\nMessage-ID: <m1@example.test>\r\n"
                                     "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello\r\n")
                          .arg(from, subject)
                          .toUtf8());
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "customer_id", "lang_code"])");
        // With Bo in C1, Ann and Bo are one customer; the sender rule tells them apart.
        book.entries_json = QStringLiteral(R"([{"email": "ann@example.test", "customer_id": "C1", "lang_code": "en"},
                                               {"email": "bo@example.test", "customer_id": "%1", "lang_code": "en"},
                                               {"email": "cy@example.test", "customer_id": "C3", "lang_code": "en"}])")
                                .arg(bo_customer);
        const qint64 book_id = fixture.storage->save_address_book(book);

        WorkflowEditorInputs inputs = sample_inputs();
        inputs.smtp_choices = {{*smtp.id, QStringLiteral("Desk mail")}};
        inputs.smtp_sender_emails = {{*smtp.id, smtp.sender_email}};
        inputs.imap_choices = {{*imap.id, QStringLiteral("Desk")}};
        inputs.imap_folder_scanner = answering_scanner([](qint64) { return QStringList({QStringLiteral("INBOX")}); });
        inputs.address_book_choices = {{book_id, book.name}};
        inputs.address_book_columns = {{book_id, {"email", "customer_id", "lang_code"}}};
        std::vector<Json> rows;
        for (const Json &row : Json::parse(book.entries_json.toStdString())) rows.push_back(row);
        inputs.address_book_rows = {{book_id, rows}};

        RespondEmailWorkflowDialog editor(std::nullopt, inputs);
        editor.basics->name_edit->setText(QStringLiteral("Desk answers"));
        editor.basics->smtp_combo->setCurrentIndex(editor.basics->smtp_combo->findData(*smtp.id));
        editor.basics->imap_combo->setCurrentIndex(editor.basics->imap_combo->findData(*imap.id));
        editor.basics->address_book_combo->setCurrentIndex(editor.basics->address_book_combo->findData(book_id));
        // The Next button moves to the source page, as a user would.
        editor.next_button->click();
        editor.source_page->scan_folders();
        // The add button takes the combo's current folder, INBOX.
        editor.source_page->source_folders_field->add_button->click();
        editor.source_page->sender_rule_edit->setText(sender_rule);
        editor.source_page->subject_rule_edit->setText(subject_rule);
        editor.next_button->click();  // the recipient mode waits on the next page
        editor.mail_page->recipient_mode_combo->setCurrentIndex(editor.mail_page->recipient_mode_combo->findData(QStringLiteral("address_book")));
        // To is resolved from the book row the rules matched.
        editor.mail_page->to_edit->setText(QStringLiteral("{email}"));
        editor.report_page->send_summary_check->setChecked(false);
        next_to_summary(editor);
        // Finish accepts the dialog only after the earlier steps passed.
        editor.finish_button->click();
        QCOMPARE(editor.result(), int(QDialog::Accepted));

        Workflow saved = editor.value();
        saved.id = fixture.storage->save_workflow(saved);
        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*saved.id), true);
        const auto mails = _smtp.received();
        // Rows with no expected recipient require an idle run with no mail sent.
        if (answered.isEmpty()) {
            QCOMPARE(result.status, QStringLiteral("idle"));
            QVERIFY(mails.empty());
            return;
        }
        // The detail text begins with the count of matched mails.
        QCOMPARE(result.detail.left(16), QStringLiteral("Matched 1 email."));
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(mails.size(), std::size_t(1));
        // Compares the recipients as a sorted list.
        QCOMPARE(addresses(mails[0].rcpt_tos), answered);
    }
};

// Supplies main() for this second test binary.
QTEST_MAIN(RespondEditorEngineTest)
#include "tst_respond_editor_engine.moc"
