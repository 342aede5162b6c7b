// Whatever the Respond to Emails editor accepts, a run against a real mailbox (Dovecot on
// loopback) does not refuse: the engine's checks before and during the fetch agree with the
// editor's source and mail checks.

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/respond_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

class RespondEditorEngineTest : public QObject {
    Q_OBJECT

    ImapTestServer _imap;

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void accepted_configurations_run_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("static forward") << "static" << "@example\\.test$" << "" << "desk@example.test" << true;
        QTest::newRow("book by sender") << "address_book" << "{email}" << "" << "{email}" << true;
        QTest::newRow("book by subject") << "address_book" << "" << "order {customer_id}" << "desk@example.test" << true;
        QTest::newRow("book without placeholder") << "address_book" << "@example\\.test$" << "" << "desk@example.test" << false;
        QTest::newRow("sender column not addresses") << "address_book" << "{customer_id}" << "" << "desk@example.test" << false;
        QTest::newRow("static with placeholder") << "static" << "{email}" << "" << "desk@example.test" << false;
    }
    void accepted_configurations_run() {
        QFETCH(QString, mode);
        QFETCH(QString, sender);
        QFETCH(QString, subject);
        QFETCH(QString, to);
        QFETCH(bool, accepted);
        EngineFixture fixture;
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user);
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
        inputs.imap_choices = {{*account.id, QStringLiteral("Desk")}};
        inputs.imap_folder_scanner = [](qint64) { return QStringList({QStringLiteral("INBOX")}); };
        inputs.address_book_choices = {{book_id, book.name}};
        inputs.address_book_columns = {{book_id, {"email", "customer_id"}}};
        std::vector<Json> rows;
        for (const Json &row : Json::parse(book.entries_json.toStdString())) rows.push_back(row);
        inputs.address_book_rows = {{book_id, rows}};

        RespondEmailWorkflowDialog editor(std::nullopt, inputs);
        editor.name_edit->setText(QStringLiteral("Desk answers"));
        editor.imap_combo->setCurrentIndex(editor.imap_combo->findData(*account.id));
        editor._scan_source_folders();
        editor._add_selected_source_folder();
        editor.address_book_combo->setCurrentIndex(editor.address_book_combo->findData(book_id));
        editor.recipient_mode_combo->setCurrentIndex(editor.recipient_mode_combo->findData(mode));
        editor.sender_rule_edit->setText(sender);
        editor.subject_rule_edit->setText(subject);
        editor.to_edit->setText(to);
        const bool passed = editor._validate_source_step().passed() && editor._validate_mail().passed();
        QCOMPARE(passed, accepted);
        if (!accepted) return;

        Workflow saved = editor.value();
        saved.id = fixture.storage->save_workflow(saved);
        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*saved.id), true);
        QCOMPARE(result.summary, QStringLiteral("Checked mailbox, no response sent"));
        QCOMPARE(result.status, QStringLiteral("idle"));
    }
};

QTEST_MAIN(RespondEditorEngineTest)
#include "tst_respond_editor_engine.moc"
