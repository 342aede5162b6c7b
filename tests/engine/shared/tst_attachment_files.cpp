// The files a mail takes along, read as a run reads them: a link is followed only to an
// ordinary file, never to a file of a system pseudo file system or to one of the program's
// own files, in the watched folder, the fixed attachments folder and the files of the related
// pattern alike. A refused file is named once in a warning and nothing of it goes out.

#include "tests/engine/send_folder/send_folder_scene.h"

#include <QLockFile>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The warnings that name `path`.
QStringList skip_warnings(const Scene &scene, const QString &path) {
    QStringList messages;
    for (const EventRecord &event : scene.fixture.storage->list_events(1000))
        if (event.status == QLatin1String("warning") && event.event_type == QLatin1String("workflow_file_skipped") &&
            event.reference == path)
            messages << event.message;
    return messages;
}

QByteArray attached_bytes(const QByteArray &message, const QString &name) {
    for (const MimePartInfo &leaf : mime_leaves(message))
        if (leaf.disposition.startsWith(QLatin1String("attachment")) && leaf.filename == name) return leaf.decoded;
    return QByteArray("<not attached>");
}

}  // namespace

class AttachmentFilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() { _server.clear(); }

    // A link in the watched folder, by where it leads, or (marked "itself") the entry under the
    // file's name. "{data}/x" is a file of the program's data folder, "{dir}" a folder,
    // "{fifo}" a named pipe (opening it would wait for a writer for ever), "{socket}" a local
    // socket, "{loop}" a link to itself, "{nothing}" a name that is not there, "{own fd}" the
    // process's descriptor of a file it writes (/proc/self/fd/N, which leads to the file
    // itself), "{claim}", "{partial}" and "{incoming}" a file where the program keeps what it
    // is working on, "{file}" an ordinary file beside the source folder, "{shm}" one on the
    // tmpfs.
    void link_in_watched_folder_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("mailed");
        QTest::addColumn<bool>("warned");
        QTest::newRow("the process's environment") << "/proc/self/environ" << false << true;
        QTest::newRow("the process's status") << "/proc/self/status" << false << true;
        QTest::newRow("a file of the kernel's sysfs") << "/sys/devices/system/cpu/online" << false << true;
        QTest::newRow("the cipher key file") << "{data}/envelorix.key" << false << true;
        QTest::newRow("the settings file") << "{data}/envelorix-settings.json" << false << true;
        QTest::newRow("the database") << "{data}/envelorix.db" << false << true;
        QTest::newRow("the database's write-ahead log") << "{data}/envelorix.db-wal" << false << true;
        QTest::newRow("the instance lock") << "{data}/envelorix-instance.lock" << false << true;
        QTest::newRow("a file the process writes, by its descriptor") << "{own fd}" << false << true;
        QTest::newRow("a file held aside in a claim folder") << "{claim}" << false << true;
        QTest::newRow("a copy being written") << "{partial}" << false << true;
        QTest::newRow("a saved part of received mail") << "{incoming}" << false << true;
        QTest::newRow("a device") << "/dev/zero" << false << true;
        QTest::newRow("a named pipe") << "{fifo}" << false << true;
        QTest::newRow("a socket") << "{socket}" << false << true;
        QTest::newRow("a loop of links") << "{loop}" << false << true;
        QTest::newRow("a link to nothing") << "{nothing}" << false << true;
        QTest::newRow("a named pipe itself") << "itself {fifo}" << false << true;
        QTest::newRow("a socket itself") << "itself {socket}" << false << true;
        // A folder is no file: nothing to name.
        QTest::newRow("a folder") << "{dir}" << false << false;
        QTest::newRow("an ordinary file") << "{file}" << true << false;
        QTest::newRow("an ordinary file on tmpfs") << "{shm}" << true << false;
    }
    void link_in_watched_folder() {
        QFETCH(QString, target);
        QFETCH(bool, mailed);
        QFETCH(bool, warned);
        Scene scene(_server);
        save_settings(settings_path(), AppSettings());
        QTemporaryDir shm(QStringLiteral("/dev/shm/envelorix-XXXXXX"));
        const QString data = scene.fixture.folder.path();
        const QString link = scene.source + QStringLiteral("/scan.pdf");
        const bool itself = target.startsWith(QLatin1String("itself "));
        if (itself) target = target.mid(7);
        QLockFile lock(QDir(data).filePath(QStringLiteral("envelorix-instance.lock")));
        QFile written(scene.files.filePath(QStringLiteral("output.log")));
        QDir().mkpath(QDir::temp().filePath(QStringLiteral("envelorix-incoming")));
        QTemporaryDir incoming(QDir::temp().filePath(QStringLiteral("envelorix-incoming/test-XXXXXX")));
        int socket_fd = -1;
        if (target == QLatin1String("{data}/envelorix-instance.lock")) QVERIFY(lock.tryLock(0));
        if (target.startsWith(QLatin1String("{data}/"))) {
            target = QDir(data).filePath(target.mid(7));
        } else if (target == QLatin1String("{dir}")) {
            target = scene.files.filePath(QStringLiteral("folder"));
            QVERIFY(QDir().mkpath(target));
        } else if (target == QLatin1String("{fifo}")) {
            target = itself ? link : scene.files.filePath(QStringLiteral("pipe"));
            QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        } else if (target == QLatin1String("{socket}")) {
            target = itself ? link : scene.files.filePath(QStringLiteral("socket"));
            socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(target);
            QVERIFY(name.size() < qsizetype(sizeof address.sun_path));
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            QCOMPARE(::bind(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        } else if (target == QLatin1String("{loop}")) {
            target = link;
        } else if (target == QLatin1String("{nothing}")) {
            target = scene.files.filePath(QStringLiteral("gone.pdf"));
        } else if (target == QLatin1String("{own fd}")) {
            QVERIFY(written.open(QIODevice::WriteOnly));
            written.write("what the program writes");
            written.flush();
            target = QStringLiteral("/proc/self/fd/%1").arg(written.handle());
        } else if (target == QLatin1String("{claim}")) {
            target = Scene::write_at(scene.files.filePath(QStringLiteral(".envelorix-claim-1-2/report.pdf")), "held");
        } else if (target == QLatin1String("{partial}")) {
            target = Scene::write_at(scene.files.filePath(QStringLiteral(".report.pdf.envelorix-partial")), "half");
        } else if (target == QLatin1String("{incoming}")) {
            QVERIFY(incoming.isValid());
            target = Scene::write_at(incoming.filePath(QStringLiteral("invoice.pdf")), "a sender's part");
        } else if (target == QLatin1String("{file}")) {
            target = Scene::write_at(scene.files.filePath(QStringLiteral("scan-original.pdf")), "the scan");
        } else if (target == QLatin1String("{shm}")) {
            if (!shm.isValid()) QSKIP("no /dev/shm");
            target = Scene::write_at(shm.filePath(QStringLiteral("scan-original.pdf")), "the scan");
        }
        const bool dangling = target.endsWith(QLatin1String("gone.pdf")) || target == link;
        if (!dangling && !QFileInfo::exists(target)) QSKIP(qPrintable(target + QStringLiteral(" is not there")));
        if (!itself) QVERIFY(QFile::link(target, link));

        for (int pass = 0; pass < 2; ++pass) scene.run();
        if (socket_fd >= 0) ::close(socket_fd);
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), mailed ? 1 : 0);
        if (mailed) QCOMPARE(attached_bytes(mails[0].data, QStringLiteral("scan.pdf")), QByteArray("the scan"));
        else QVERIFY(QFileInfo(link).isSymLink() || itself);
        const QStringList warnings = skip_warnings(scene, link);
        QCOMPARE(warnings.size(), warned ? 1 : 0);
        if (warned) QVERIFY2(warnings.front().contains(link), qPrintable(warnings.front()));
    }

    // The same rule for the files the workflow adds to every mail: a fixed folder and the
    // related pattern pick files by name, links among them included; the mail goes out with
    // the ordinary ones, and each refused link is named once.
    void links_among_fixed_attachments() {
        Scene scene(_server);
        const QString extras = scene.files.filePath(QStringLiteral("extras"));
        Scene::write_at(QDir(extras).filePath(QStringLiteral("terms.txt")), "the terms");
        const QString ordinary = Scene::write_at(scene.files.filePath(QStringLiteral("prices-original.txt")), "prices");
        QVERIFY(QFile::link(ordinary, extras + QStringLiteral("/prices.txt")));
        const QString environment = extras + QStringLiteral("/environment.txt");
        QVERIFY(QFile::link(QStringLiteral("/proc/self/environ"), environment));
        const QString key = extras + QStringLiteral("/key.txt");
        QVERIFY(QFile::link(cipher_key_path(), key));
        const QString related = scene.files.filePath(QStringLiteral("related"));
        const QString database = related + QStringLiteral("/doc_data.txt");
        QVERIFY(QDir().mkpath(related));
        QVERIFY(QFile::link(database_path(), database));
        Scene::write_at(related + QStringLiteral("/doc_notes.txt"), "notes");
        scene.update([&](Workflow &workflow) {
            workflow.config["attachments"]["fixed_files"] = Json::array({extras, related});
            workflow.config["attachments"]["related_pattern"] = "*.txt";
        });
        scene.write(QStringLiteral("doc.pdf"), "the document");
        scene.write(QStringLiteral("other.pdf"), "another document");

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        for (const ReceivedMail &mail : mails) {
            QCOMPARE(attachment_names(mail.data).mid(1),
                     (QStringList{"prices.txt", "terms.txt", "doc_notes.txt"}));
            QCOMPARE(attached_bytes(mail.data, QStringLiteral("prices.txt")), QByteArray("prices"));
        }
        for (const QString &refused : {environment, key, database})
            QCOMPARE(skip_warnings(scene, refused).size(), 1);
    }

private:
    SmtpTestServer _server;
};

QTEST_GUILESS_MAIN(AttachmentFilesTest)
#include "tst_attachment_files.moc"
