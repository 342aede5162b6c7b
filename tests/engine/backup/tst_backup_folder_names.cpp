// Folder names of a mailbox backup as the user picks them from the folder list, against
// Dovecot: names the list gives back as quoted strings with escapes, names stored in the
// escaped form by earlier lists, one folder under two spellings, and a folder the server will
// not open among others.

#include "tests/support/mail_service_options.h"
#include "tests/engine/backup/backup_test_scene.h"
#include "tests/support/mail_test_servers.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Folder names and how IMAP writes them inside a quoted string.
const QString QUOTED = QStringLiteral("Quo\"ted");
const QByteArray QUOTED_WIRE = "Quo\\\"ted";
const QString BACKSLASH = QStringLiteral("Back\\slash");
const QByteArray BACKSLASH_WIRE = "Back\\\\slash";

QStringList statuses(const WorkflowExecutionResult &result) {
    QStringList out;
    for (const Json &entry : result.stats["delivery_details"])
        out << json_text(entry, "reference") + ": " + json_text(entry, "status");
    return out;
}

}  // namespace

class BackupFolderNamesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // The folder list names each folder so that the name, picked and stored, reaches it; a
    // folder that is gone meanwhile is named and the folders after it are still backed up.
    void picked_folders_are_backed_up() {
        BackupScene scene(_server, R"({})");
        for (const QByteArray &wire : {QUOTED_WIRE, BACKSLASH_WIRE}) {
            QCOMPARE(_server.run_commands(scene.user, {"CREATE \"" + wire + '"'}), QString());
            QCOMPARE(_server.append(scene.user, QString::fromLatin1(wire), {message("Kept " + wire)}), QString());
        }
        const MailService mail({}, {}, test::reader_options());
        const QStringList listed = mail.list_imap_folders(scene.account());
        QVERIFY2(listed.contains(QUOTED) && listed.contains(BACKSLASH), qPrintable(listed.join(" | ")));

        scene.update([&](Workflow &workflow) {
            workflow.config["backup"]["source_paths"] = Json::array({QUOTED, "Gone", BACKSLASH});
        });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("warning"));
        QCOMPARE(statuses(result), (QStringList{QUOTED + ": saved", "Gone: failed", BACKSLASH + ": saved"}));
        QVERIFY2(json_text(result.stats["delivery_details"][1], "detail").contains("Gone"), qPrintable(result.detail));
        QVERIFY2(result.detail.endsWith(" Folders that could not be opened: Gone."), qPrintable(result.detail));
        QCOMPARE(files_below(json_text(result.stats, "path")).size(), 2);

        // The archive move goes on past the folder too.
        scene.update([&](Workflow &workflow) {
            workflow.config["backup"]["operation"] = "archive_move";
            workflow.config["backup"]["source_paths"] = Json::array({"Gone", QUOTED});
            workflow.config["backup"]["archive_target_folder"] = BACKSLASH;
        });
        const WorkflowExecutionResult archive = scene.run();
        QCOMPARE(archive.status, QStringLiteral("warning"));
        QCOMPARE(archive.stats["moved_messages"].get<int>(), 1);
        QCOMPARE(statuses(archive), (QStringList{"Gone: failed", QUOTED + ": moved"}));
    }

    // Workflows saved from the earlier folder list hold the escaped names; they are read as
    // the server's names. A run whose every folder fails still fails.
    void names_stored_escaped_reach_their_folders() {
        BackupScene scene(_server, R"({})");
        for (const QByteArray &wire : {QUOTED_WIRE, BACKSLASH_WIRE}) {
            QCOMPARE(_server.run_commands(scene.user, {"CREATE \"" + wire + '"'}), QString());
            QCOMPARE(_server.append(scene.user, QString::fromLatin1(wire), {message("One"), message("Two")}), QString());
        }
        scene.update([&](Workflow &workflow) {
            workflow.config["backup"]["source_paths"] =
                Json::array({QString::fromLatin1(QUOTED_WIRE), QString::fromLatin1(BACKSLASH_WIRE)});
        });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(files_below(json_text(result.stats, "path")).size(), 4);

        scene.update([&](Workflow &workflow) { workflow.config["backup"]["source_paths"] = Json::array({"Gone"}); });
        const WorkflowExecutionResult failed = scene.run();
        QCOMPARE(failed.status, QStringLiteral("error"));
        QVERIFY2(failed.detail.contains("Gone"), qPrintable(failed.detail));
    }

    // One folder under two spellings is backed up once.
    void one_folder_under_two_spellings_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QStringList>("spellings");
        QTest::newRow("modified UTF-7 and decoded")
            << QByteArray("Entw&APw-rfe") << QStringList{"Entw&APw-rfe", QStringLiteral("Entw\u00fcrfe")};
        QTest::newRow("INBOX in two cases") << QByteArray("INBOX") << QStringList{"INBOX", "inbox"};
        QTest::newRow("escaped and not") << QUOTED_WIRE << QStringList{QUOTED, QString::fromLatin1(QUOTED_WIRE)};
    }
    void one_folder_under_two_spellings() {
        QFETCH(QByteArray, wire);
        QFETCH(QStringList, spellings);
        BackupScene scene(_server, R"({})");
        if (wire != "INBOX") QCOMPARE(_server.run_commands(scene.user, {"CREATE \"" + wire + '"'}), QString());
        QCOMPARE(_server.append(scene.user, QString::fromLatin1(wire),
                                {message("One"), message("Two"), message("Three"), message("Four")}),
                 QString());
        scene.update([&](Workflow &workflow) {
            Json paths = Json::array();
            for (const QString &name : spellings) paths.push_back(name.toStdString());
            workflow.config["backup"]["source_paths"] = paths;
        });
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(result.stats["saved_messages"].get<int>(), 4);
        QCOMPARE(files_below(json_text(result.stats, "path")).size(), 4);
        QCOMPARE(result.stats["delivery_details"].size(), size_t(1));
    }

private:
    ImapTestServer _server;
};

QTEST_GUILESS_MAIN(BackupFolderNamesTest)
#include "tst_backup_folder_names.moc"
