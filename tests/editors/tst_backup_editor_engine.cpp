// Whatever the Backup & Archive editor accepts, a run against a real mailbox (Dovecot on
// loopback) carries out: the engine's checks agree with the editor's, and the run saves or
// moves the mail the configuration names.

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/backup_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

QByteArray message(const QString &sender, const QString &subject) {
    return QStringLiteral("From: %1\r\nTo: desk@example.test\r\nSubject: %2\r\nMessage-ID: <%2@example.test>\r\n"
                          "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello\r\n")
        .arg(sender, QString(subject).replace(QLatin1Char(' '), QLatin1Char('-')))
        .toUtf8();
}

QStringList files_below(const QString &folder, const QStringList &filters) {
    QStringList found;
    QDirIterator it(folder, filters, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) found << QFileInfo(it.next()).fileName();
    found.sort();
    return found;
}

}  // namespace

class BackupEditorEngineTest : public QObject {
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
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("compress");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<QString>("sender_regex");
        QTest::addColumn<QString>("archive_target");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("handled");  // messages saved or moved
        QTest::newRow("full backup") << "backup_local" << "full" << "copy_{yyyy}" << false << false << "" << "" << true << 3;
        QTest::newRow("incremental, zipped") << "backup_local" << "incremental" << "copy" << true << false << "" << "" << true << 3;
        QTest::newRow("replace a fixed name") << "backup_local" << "full" << "copy" << true << true << "" << "" << true << 3;
        QTest::newRow("by sender") << "backup_local" << "full" << "copy" << false << false << "@partner\\.test$" << "" << true << 1;
        QTest::newRow("replace a dated name") << "backup_local" << "full" << "copy_{dd}" << false << true << "" << "" << false << 0;
        QTest::newRow("archive") << "archive_move" << "full" << "" << false << false << "" << "Archive" << true << 3;
        QTest::newRow("archive by sender") << "archive_move" << "full" << "" << false << false << "@partner\\.test$" << "Archive" << true << 1;
        QTest::newRow("archive into the source") << "archive_move" << "full" << "" << false << false << "" << "INBOX" << false << 0;
    }
    void accepted_configurations_run() {
        QFETCH(QString, operation);
        QFETCH(QString, mode);
        QFETCH(QString, name);
        QFETCH(bool, compress);
        QFETCH(bool, replace);
        QFETCH(QString, sender_regex);
        QFETCH(QString, archive_target);
        QFETCH(bool, accepted);
        QFETCH(int, handled);
        EngineFixture fixture;
        QTemporaryDir target;
        const QString user = _imap.add_user();
        _imap.create_folder(user, QStringLiteral("Archive"));
        IMAPAccount account = _imap.account(user);
        account.id = fixture.storage->save_imap_account(account);
        _imap.deliver(user, QStringLiteral("INBOX"), message(QStringLiteral("ann@partner.test"), QStringLiteral("order one")));
        _imap.deliver(user, QStringLiteral("INBOX"), message(QStringLiteral("bo@elsewhere.test"), QStringLiteral("order two")));
        _imap.deliver(user, QStringLiteral("INBOX"), message(QStringLiteral("cy@elsewhere.test"), QStringLiteral("order three")), true);

        WorkflowEditorInputs inputs = sample_inputs();
        inputs.imap_choices = {{*account.id, QStringLiteral("Desk")}};
        inputs.imap_folder_scanner = answering_scanner([](qint64) { return QStringList({QStringLiteral("Archive"), QStringLiteral("INBOX")}); });
        BackupArchiveWorkflowDialog editor(std::nullopt, inputs);
        editor.basics->name_edit->setText(QStringLiteral("Mailbox copy"));
        choose(editor.basics->imap_combo, *account.id);
        editor.source_page->scan_folders();
        choose(editor.source_page->source_folder_combo, QStringLiteral("INBOX"));
        editor.source_page->add_selected_source_folder();
        editor.source_page->sender_regex_edit->setText(sender_regex);
        choose(editor.actions_page->operation_combo, operation);
        if (operation == QStringLiteral("archive_move")) {
            editor.actions_page->scan_archive_target_folders();
            choose(editor.actions_page->archive_target_folder_combo, archive_target);
        } else {
            editor.actions_page->backup_target_field->set_text(target.path());
            choose(editor.actions_page->local_backup_mode_combo, mode);
            editor.actions_page->output_name_template_edit->setText(name);
            editor.actions_page->compress_backup_check->setChecked(compress);
            editor.actions_page->replace_existing_check->setChecked(replace);
        }
        editor.report_page->send_summary_check->setChecked(false);  // no report: the run touches IMAP only
        const bool passed = editor.basics->check().passed() && editor.source_page->check().passed() &&
                            editor.actions_page->check().passed();
        QCOMPARE(passed, accepted);
        if (!accepted) return;

        Workflow saved = editor.value();
        saved.id = fixture.storage->save_workflow(saved);
        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*saved.id), true);
        QVERIFY2(result.status == QStringLiteral("success"), qPrintable(result.summary + QLatin1Char(' ') + result.detail));
        if (operation == QStringLiteral("archive_move")) {
            QCOMPARE(result.summary, QStringLiteral("Mailbox archive finished"));
            QCOMPARE(_imap.message_files(user, QStringLiteral("Archive")).size(), handled);
            QCOMPARE(_imap.message_files(user, QStringLiteral("INBOX")).size(), 3 - handled);
        } else {
            QCOMPARE(result.summary, QStringLiteral("Mailbox backup finished"));
            if (compress)
                QCOMPARE(files_below(target.path(), {QStringLiteral("*.zip")}).size(), 1);
            else
                QCOMPARE(files_below(target.path(), {QStringLiteral("*.eml")}).size(), handled);
            // A backup reads without marking: the two unread messages stay unread.
            int unread = 0;
            for (const QString &file : _imap.message_files(user, QStringLiteral("INBOX")))
                unread += file.section(QStringLiteral(":2,"), 1).contains(QLatin1Char('S')) ? 0 : 1;
            QCOMPARE(unread, 2);
        }
    }

    // A folder picked from the folder list is kept so that a run opens the folder the server
    // listed, however its name reads: two backslashes are not taken for an escaped one.
    void picked_folder_names_reach_their_folders_data() {
        QTest::addColumn<QByteArray>("wire");  // the name as a quoted string on the wire
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operation");
        QTest::newRow("two backslashes, backed up") << QByteArray("\"Two\\\\\\\\slashes\"")
                                                    << QStringLiteral("Two\\\\slashes") << QStringLiteral("backup_local");
        QTest::newRow("backslash and quote, backed up") << QByteArray("\"Quo\\\\\\\"ted\"")
                                                        << QStringLiteral("Quo\\\"ted") << QStringLiteral("backup_local");
        QTest::newRow("a quote, backed up") << QByteArray("\"Quo\\\"ted\"") << QStringLiteral("Quo\"ted")
                                            << QStringLiteral("backup_local");
        QTest::newRow("two backslashes, the archive target") << QByteArray("\"Two\\\\\\\\slashes\"")
                                                             << QStringLiteral("Two\\\\slashes") << QStringLiteral("archive_move");
    }
    void picked_folder_names_reach_their_folders() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, name);
        QFETCH(QString, operation);
        const bool archive = operation == QLatin1String("archive_move");
        EngineFixture fixture;
        QTemporaryDir target;
        const QString user = _imap.add_user();
        QCOMPARE(_imap.run_commands(user, {"CREATE " + wire}), QString());
        const QByteArray mail = message(QStringLiteral("ann@partner.test"), QStringLiteral("picked folder"));
        if (archive) _imap.deliver(user, QStringLiteral("INBOX"), mail);
        else QCOMPARE(_imap.run_commands(user, {"APPEND " + wire + " {" + QByteArray::number(mail.size()) + "+}\r\n" + mail}), QString());
        IMAPAccount account = _imap.account(user);
        account.id = fixture.storage->save_imap_account(account);
        const MailService mail_service;
        QVERIFY(mail_service.list_imap_folders(account).contains(name));

        WorkflowEditorInputs inputs = sample_inputs();
        inputs.imap_choices = {{*account.id, QStringLiteral("Desk")}};
        inputs.imap_folder_scanner = answering_scanner([&](qint64) { return mail_service.list_imap_folders(account); });
        BackupArchiveWorkflowDialog editor(std::nullopt, inputs);
        editor.basics->name_edit->setText(QStringLiteral("Odd folder"));
        choose(editor.basics->imap_combo, *account.id);
        editor.source_page->scan_folders();
        choose(editor.source_page->source_folder_combo, archive ? QStringLiteral("INBOX") : name);
        editor.source_page->add_selected_source_folder();
        choose(editor.actions_page->operation_combo, operation);
        if (archive) {
            editor.actions_page->scan_archive_target_folders();
            choose(editor.actions_page->archive_target_folder_combo, name);
        } else {
            editor.actions_page->backup_target_field->set_text(target.path());
        }
        editor.report_page->send_summary_check->setChecked(false);
        QVERIFY(editor.basics->check().passed() && editor.source_page->check().passed() &&
                editor.actions_page->check().passed());

        Workflow saved = editor.value();
        saved.id = fixture.storage->save_workflow(saved);
        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*saved.id), true);
        QVERIFY2(result.status == QStringLiteral("success"), qPrintable(result.summary + QLatin1Char(' ') + result.detail));
        if (archive) QCOMPARE(result.stats["moved_messages"].get<int>(), 1);
        else QCOMPARE(files_below(target.path(), {QStringLiteral("*.eml")}).size(), 1);

        // Opened again, the editor shows the folder as the server lists it.
        BackupArchiveWorkflowDialog again(*fixture.storage->get_workflow(*saved.id), inputs);
        if (archive) QCOMPARE(combo_value(again.actions_page->archive_target_folder_combo), name);
        else QCOMPARE(again.source_page->source_folders_field->values(), QStringList{name});
    }
};

QTEST_MAIN(BackupEditorEngineTest)
#include "tst_backup_editor_engine.moc"
