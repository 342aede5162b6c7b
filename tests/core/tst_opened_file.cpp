// Opening a file to read it on the user's behalf: links are followed to ordinary files only,
// never to a file of the system's pseudo file systems or one of the program's own, and what is
// read comes from the descriptor the decision was made on.

#include "envelorix/core/opened_file.h"
#include "envelorix/core/utils.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace envelorix;
using namespace envelorix::test;

Q_DECLARE_METATYPE(envelorix::FileRefusal)

namespace {

QString write_file(const QString &path, const QByteArray &content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    file.write(content);
    return path;
}

}  // namespace

class OpenedFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A link, by where it leads. "{data}/x" is a file of the program's data folder (the store
    // open, so its write-ahead log is there), "{dir}" a folder, "{fifo}" a named pipe, which
    // an open would wait on for a writer, "{file}" an ordinary file, "{shm}" one on the tmpfs
    // of /dev/shm.
    void link_targets_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<FileRefusal>("refusal");
        QTest::newRow("the process's environment") << "/proc/self/environ" << FileRefusal::SystemFile;
        QTest::newRow("the process's memory map") << "/proc/self/maps" << FileRefusal::SystemFile;
        QTest::newRow("a file of the kernel's sysfs") << "/sys/devices/system/cpu/online" << FileRefusal::SystemFile;
        QTest::newRow("the cipher key file") << "{data}/envelorix.key" << FileRefusal::ProgramFile;
        QTest::newRow("the settings file") << "{data}/envelorix-settings.json" << FileRefusal::ProgramFile;
        QTest::newRow("the database") << "{data}/envelorix.db" << FileRefusal::ProgramFile;
        QTest::newRow("the database's write-ahead log") << "{data}/envelorix.db-wal" << FileRefusal::ProgramFile;
        QTest::newRow("a folder") << "{dir}" << FileRefusal::NotRegular;
        QTest::newRow("a named pipe") << "{fifo}" << FileRefusal::NotRegular;
        QTest::newRow("a device") << "/dev/null" << FileRefusal::NotRegular;
        QTest::newRow("nothing") << "{missing}" << FileRefusal::Missing;
        QTest::newRow("an ordinary file") << "{file}" << FileRefusal::None;
        QTest::newRow("an ordinary file on tmpfs") << "{shm}" << FileRefusal::None;
    }
    void link_targets() {
        QFETCH(QString, target);
        QFETCH(FileRefusal, refusal);
        TempDataDir data;
        const auto storage = data.open_storage();
        save_settings(settings_path(), AppSettings());
        QTemporaryDir files;
        QTemporaryDir shm(QStringLiteral("/dev/shm/envelorix-XXXXXX"));
        if (target.startsWith(QLatin1String("{data}/"))) {
            target = data.file_path(target.mid(7));
        } else if (target == QLatin1String("{dir}")) {
            target = files.path();
        } else if (target == QLatin1String("{fifo}")) {
            target = files.filePath(QStringLiteral("pipe"));
            QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        } else if (target == QLatin1String("{missing}")) {
            target = files.filePath(QStringLiteral("gone"));
        } else if (target == QLatin1String("{file}")) {
            target = write_file(files.filePath(QStringLiteral("scan.pdf")), "the scan");
        } else if (target == QLatin1String("{shm}")) {
            if (!shm.isValid()) QSKIP("no /dev/shm");
            target = write_file(shm.filePath(QStringLiteral("scan.pdf")), "the scan");
        }
        if (refusal != FileRefusal::Missing && !QFileInfo::exists(target))
            QSKIP(qPrintable(target + QStringLiteral(" is not there")));
        const QString link = files.filePath(QStringLiteral("link.pdf"));
        QVERIFY(QFile::link(target, link));

        const OpenedFile file = OpenedFile::open(link);
        QCOMPARE(file.refusal(), refusal);
        QCOMPARE(file.is_open(), refusal == FileRefusal::None);
        if (file.is_open()) {
            QCOMPARE(file.read_all(), QByteArray("the scan"));
            QCOMPARE(file.size(), 8);
            QCOMPARE(file.file_name(), QStringLiteral("link.pdf"));
        } else {
            QVERIFY_THROWS_EXCEPTION(std::exception, file.read_all());
        }
    }

    // What is read comes from the file that was checked, whatever the name leads to since.
    void reads_the_file_it_opened() {
        QTemporaryDir files;
        const QString path = write_file(files.filePath(QStringLiteral("a.txt")), QByteArray(200000, 'a') + "end");
        const OpenedFile file = OpenedFile::open(path);
        QVERIFY(file.is_open());
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(QStringLiteral("/proc/self/environ"), path));
        QCOMPARE(file.read_all(), QByteArray(200000, 'a') + "end");
        char tail[8] = {};
        QCOMPARE(file.read_at(200000, tail, sizeof tail), 3);
        QCOMPARE(QByteArray(tail, 3), QByteArray("end"));
    }
};

QTEST_GUILESS_MAIN(OpenedFileTest)
#include "tst_opened_file.moc"
