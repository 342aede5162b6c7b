// One pull of a drive is one failure: a send-from-folder workflow whose watched folder, or a
// backup whose target folder, lies on a FUSE drive (bindfs) that is pulled while a run goes
// on (lazily unmounted, or its daemon killed) and stays away for the next runs. Every run fails
// with one text for the folder, whatever the system answered, so the runs make one incident and
// one failure report; the system's first answer is kept in the incident's details and in the
// event of the failure report.

#include "tests/engine/backup/backup_test_scene.h"
#include "tests/engine/send_folder/send_folder_scene.h"
#include "tests/support/fuse_drive.h"
#include "tests/support/mail_service_options.h"

#include <QTest>

#include <cerrno>
#include <cstring>

using namespace envelorix;
using namespace envelorix::test;

namespace {

constexpr char REPORTS_TO[] = "admin@example.test";

// Error reports of the workflow on, mailed from `account`.
void report_errors(Json &config, qint64 account) {
    config["actions"]["send_error_report"] = true;
    config["actions"]["error_report_smtp_account_id"] = account;
    config["actions"]["error_report_to"] = REPORTS_TO;
}

QString system_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

}  // namespace

class DriveIncidentsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        QString error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
    void init() { _smtp.clear(); }

    void one_pull_one_incident_data() {
        QTest::addColumn<bool>("backup");  // the backup's target, else the watched folder
        QTest::addColumn<int>("how");      // a FuseDrive::Pull
        const int lazy = int(FuseDrive::Pull::Lazy), killed = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("watched folder, lazy unmount") << false << lazy;
        QTest::newRow("watched folder, daemon killed") << false << killed;
        QTest::newRow("backup target, lazy unmount") << true << lazy;
        QTest::newRow("backup target, daemon killed") << true << killed;
    }
    void one_pull_one_incident() {
        QFETCH(bool, backup);
        QFETCH(int, how);
        FuseDrive drive(FuseDrive::Kind::BindFs);
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const QString folder = drive.path() + (backup ? QStringLiteral("/backups") : QStringLiteral("/in"));
        QDir().mkpath(folder);
        bool pulled = false;
        const auto pull_at = [&](const char *point) {
            return [&, point](const char *at, const QString &) {
                if (!pulled && QLatin1String(at) == QLatin1String(point)) pulled = drive.pull(FuseDrive::Pull(how));
            };
        };
        std::optional<Scene> sending;
        std::optional<BackupScene> saving;
        std::function<WorkflowExecutionResult()> run;
        std::vector<ErrorIncident> incidents;
        QString expected;
        if (backup) {
            saving.emplace(_imap, QStringLiteral(R"({"compress": true})"));
            const qint64 account = saving->fixture.storage->save_smtp_account(_smtp.account(QStringLiteral("plain")));
            saving->update([&](Workflow &workflow) {
                workflow.config["backup"]["target_path"] = folder;
                report_errors(workflow.config, account);
            });
            WorkflowServiceOptions options = test::engine_options();
            options.drive.test_point = pull_at("writing the archive");
            saving->fixture.use_options(std::move(options));
            for (int i = 1; i <= 3; ++i) _imap.deliver(saving->user, "INBOX", message(QByteArray("message ") + char('0' + i)));
            run = [&] { return saving->run(); };
            expected = QStringLiteral("The backup folder %1 is not there. Connect the drive that holds it, or choose "
                                      "another folder.").arg(folder);
        } else {
            sending.emplace(_smtp);
            sending->update([&](Workflow &workflow) {
                workflow.config["trigger"]["folder_path"] = folder;
                report_errors(workflow.config, sending->account_id);
            });
            for (const QString name : {"a.txt", "b.txt"}) Scene::write_at(QDir(folder).filePath(name), name.toUtf8());
            sending->at_point = pull_at("mailed");
            run = [&] { return sending->run(); };
            expected = QStringLiteral("Folder not found: %1").arg(folder);
        }
        // Cut short by the pull, then three runs while the drive is away.
        QStringList texts;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const WorkflowExecutionResult result = run();
            QVERIFY2(attempt > 0 || pulled, qPrintable(result.detail));
            QCOMPARE(result.status, QStringLiteral("error"));
            texts << result.detail;
        }
        for (const QString &text : texts) QCOMPARE(text, expected);
        const Storage &storage = backup ? *saving->fixture.storage : *sending->fixture.storage;
        const qint64 workflow_id = backup ? saving->workflow_id : sending->workflow_id;
        incidents = storage.list_error_incidents(std::nullopt, workflow_id);
        QCOMPARE(int(incidents.size()), 1);
        QCOMPARE(incidents.front().repeat_count, 4);
        // The first failure's reason: the watched folder's answer, or what failed in the target.
        const QStringList details = incidents.front().details.split(QLatin1Char('\n'));
        QCOMPARE(details.size(), 2);
        QCOMPARE(details.value(0), expected);
        const QString reason = details.value(1);
        QVERIFY2(!reason.isEmpty(), qPrintable(incidents.front().details));
        if (!backup) QCOMPARE(reason, system_text(FuseDrive::Pull(how) == FuseDrive::Pull::Lazy ? ENOENT : ENOTCONN));
        int reports = 0;
        for (const ReceivedMail &mail : _smtp.received()) reports += mail.rcpt_tos.contains(QLatin1String(REPORTS_TO));
        QCOMPARE(reports, 1);
        bool told = false;
        for (const EventRecord &event : storage.list_events(100))
            told = told || (event.event_type == QLatin1String("workflow_error_report") && event.details.contains(reason));
        QVERIFY2(told, "the failure report's event does not name the system's reason");
    }

private:
    SmtpTestServer _smtp;
    ImapTestServer _imap;
};

QTEST_GUILESS_MAIN(DriveIncidentsTest)
#include "tst_drive_incidents.moc"
