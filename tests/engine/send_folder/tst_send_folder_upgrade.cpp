// A data folder of the previous release, opened by this one: what that release kept of a
// send-from-folder workflow's files in the members of its run memory (notes of mails with the
// server, versions mailed with their actions left or moved on, failed and parked files, files
// dated ahead of the clock or whose name filter could not be checked, claim folders and their
// records) is read into one record per version, once, at the first run, and every case goes on
// as that release left it: nothing is mailed twice, nothing is lost, and the members it no
// longer keeps are gone from the store.
//
// How the data was made: the previous release (edff435) built in a worktree of its own ran a
// scratch test there, never committed: a workflow "Invoices" whose runs parked parked.pdf after
// three refusals and failed failed.pdf once, mailed kept.pdf while a file held its success
// folder's name, noted ahead.pdf (dated a day ahead, a wait of 5 seconds) and a name its filter
// cannot be checked against, then mailed and moved done.pdf and was ended by _exit while the end
// of sending.pdf's mail was with the server; and a workflow "Archive" ended by _exit at its
// first store write after it held held.pdf aside in its claim folder for its copy. The database
// is the `sqlite3 .dump` of envelorix.db with the folder of the files written as @FILES@, and
// ahead.pdf's time and the moment it was first seen as @AHEAD@ and @SEEN@; files/ is what the
// folders held, and mtimes.txt their modification times.

#include "tests/engine/send_folder/send_folder_scene.h"

#include <SQLiteCpp/SQLiteCpp.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QString SCENARIO = QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/upgrade_edff435/send_folder_members");

// The members the previous release kept of the files.
const char *const EARLIER_MEMBERS[] = {"sending_files",   "pending_file_actions", "mailed_versions_gone",
                                       "unchecked_files", "files_dated_ahead",    "claim_folders"};

QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The data folder of the scenario with its files in `files`, ahead.pdf dated a day ahead of now
// and first seen an hour ago.
struct UpgradedScene {
    TempDataDir folder;
    QTemporaryDir files;
    std::shared_ptr<Storage> storage;
    std::shared_ptr<LoggingService> logger;
    std::shared_ptr<TestWorkflowService> engine;
    QString error;
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    explicit UpgradedScene(SmtpTestServer &server) {
        const std::map<QString, QString> places = {{QStringLiteral("@FILES@"), files.path()},
                                                   {QStringLiteral("@AHEAD@"), QString::number(now + 86400)},
                                                   {QStringLiteral("@SEEN@"), QString::number(now - 3600)}};
        QString sql = QString::fromUtf8(read_all(SCENARIO + QStringLiteral("/envelorix.sql")));
        for (const auto &[placeholder, value] : places) sql.replace(placeholder, value);
        try {
            SQLite::Database db(QFile::encodeName(folder.file_path(QStringLiteral("envelorix.db"))).toStdString(),
                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec(sql.toStdString());
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
            return;
        }
        for (const QString &line : QString::fromUtf8(read_all(SCENARIO + QStringLiteral("/mtimes.txt"))).split(QLatin1Char('\n'))) {
            if (line.trimmed().isEmpty()) continue;
            const QString relative = line.section(QLatin1Char(' '), 0, 0);
            QString seconds = line.section(QLatin1Char(' '), 1, 1);
            for (const auto &[placeholder, value] : places) seconds.replace(placeholder, value);
            const QString target = files.filePath(relative);
            QDir().mkpath(QFileInfo(target).absolutePath());
            if (!QFile::copy(SCENARIO + QStringLiteral("/files/") + relative, target)) {
                error = relative + QStringLiteral(" could not be copied");
                return;
            }
            const struct timespec times[2] = {{seconds.toLongLong(), 0}, {seconds.toLongLong(), 0}};
            ::utimensat(AT_FDCWD, QFile::encodeName(target).constData(), times, 0);
        }
        storage = folder.open_storage();
        logger = std::make_shared<LoggingService>(*storage);
        engine = std::make_shared<TestWorkflowService>(storage, logger, [] { return QStringLiteral("en"); });
        // The account of that data folder, now for this test's server.
        SMTPAccount account = server.account(QStringLiteral("plain"));
        account.id = 1;
        storage->save_smtp_account(account);
    }

    Workflow workflow(qint64 id) const { return *storage->get_workflow(id); }
    WorkflowExecutionResult run(qint64 id) const { return engine->run_workflow(workflow(id)); }
    Json runtime(qint64 id) const { return workflow(id).config.value("runtime", Json::object()); }
    QString file(const QString &relative) const { return files.filePath(relative); }
};

QStringList attachments_of(const std::vector<ReceivedMail> &mails) {
    QStringList out;
    for (const ReceivedMail &mail : mails) out << QString::fromLatin1(mime_leaves(mail.data).back().decoded);
    return out;
}

}  // namespace

class SendFolderUpgradeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() { _server.clear(); }

    // Each case as the previous release left it: the mail whose end was with the server is
    // parked as possibly sent; the file whose move was left is moved without a second mail;
    // the file failed once goes out now the recipient takes it; the parked file stays parked;
    // the file dated ahead goes out by when it was first seen; the name its filter could not be
    // checked against stays passed over; a file written under the name of the version mailed
    // and moved, of its size and second, goes out (that version's finer look was read); and the
    // version held aside in the other workflow's claim folder has its copy and move finished.
    void earlier_members_are_read_into_records_once() {
        UpgradedScene scene(_server);
        QVERIFY2(scene.error.isEmpty(), qPrintable(scene.error));
        const Json before = scene.runtime(1);
        for (const char *member : EARLIER_MEMBERS) QVERIFY2(before.contains(member), member);
        // A version of done.pdf's size and second, another nanosecond: told from the one mailed.
        const QString done = scene.file(QStringLiteral("in/done.pdf"));
        QVERIFY(!Scene::write_at(done, "DONE CONTENT").isEmpty());
        struct stat mailed {};
        QCOMPARE(::stat(QFile::encodeName(scene.file(QStringLiteral("in/sent/done.pdf"))).constData(), &mailed), 0);
        const struct timespec times[2] = {{mailed.st_mtim.tv_sec, 500000000}, {mailed.st_mtim.tv_sec, 500000000}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(done).constData(), times, 0), 0);

        const WorkflowExecutionResult first = scene.run(1);
        QCOMPARE(delivered_names(first), (QStringList{"ahead.pdf", "done.pdf", "failed.pdf"}));
        QCOMPARE(delivered_names(first, QStringLiteral("failed")), QStringList{"sending.pdf"});
        QCOMPARE(attachments_of(_server.received()),
                 (QStringList{"ahead content", "DONE CONTENT", "failed content"}));
        QCOMPARE(QDir(scene.file(QStringLiteral("in/sent"))).entryList(QDir::Files, QDir::Name),
                 (QStringList{"ahead.pdf", "done (2).pdf", "done.pdf", "failed.pdf", "kept.pdf"}));
        QCOMPARE(QDir(scene.file(QStringLiteral("in/error"))).entryList(QDir::Files, QDir::Name),
                 (QStringList{"parked.pdf", "sending.pdf"}));
        QCOMPARE(QDir(scene.file(QStringLiteral("in"))).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 QStringList{"Rechnung_2024_10_Mustermann_Schulz_GmbH_Kopie.pdf.bak"});
        int possibly_sent = 0;
        for (const EventRecord &event : scene.storage->list_events(100))
            possibly_sent += event.event_type == QLatin1String("workflow_file_possibly_sent");
        QCOMPARE(possibly_sent, 1);

        const WorkflowExecutionResult archive = scene.run(2);
        QCOMPARE(delivered_names(archive), QStringList());
        QCOMPARE(QDir(scene.file(QStringLiteral("copies2"))).entryList(QDir::Files), QStringList{"held.pdf"});
        QCOMPARE(QDir(scene.file(QStringLiteral("in2/sent"))).entryList(QDir::Files), QStringList{"held.pdf"});
        QCOMPARE(QDir(scene.file(QStringLiteral("in2"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"sent"});

        // Once: the next runs find nothing to do, and the store keeps the records alone, with the
        // documented members in their shape.
        for (const qint64 id : {1, 2}) {
            QCOMPARE(scene.run(id).status, QStringLiteral("idle"));
            const Json runtime = scene.runtime(id);
            for (const char *member : EARLIER_MEMBERS) QVERIFY2(!runtime.contains(member), member);
            QVERIFY(runtime.contains("file_records"));
            for (const Json &entry : runtime.value("failed_files", Json::object())) {
                QCOMPARE(entry.size(), std::size_t(3));
                QVERIFY(entry.contains("fingerprint") && entry.contains("attempts") && entry.contains("error_report_sent"));
            }
            for (const Json &fingerprint : runtime.value("processed_files", Json::object())) QVERIFY(fingerprint.is_string());
        }
        QCOMPARE(int(_server.received().size()), 3);
        const std::string parked = scene.file(QStringLiteral("in/parked.pdf")).toStdString();
        QCOMPARE(scene.runtime(1)["file_records"][parked]["state"].get<std::string>(), std::string("set_aside"));
    }

private:
    SmtpTestServer _server;
};

QTEST_GUILESS_MAIN(SendFolderUpgradeTest)

#include "tst_send_folder_upgrade.moc"
