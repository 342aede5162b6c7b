// Messages that read small and cost GMime gigabytes or minutes, read along the program's paths
// (the responder's reading at the fetch and its saving of the parts, a backup's body for its
// body rule, a message attached to a mail as a watched .eml is, and a forwarded message's
// attached message attached again): the memory of the program's whole process tree (the
// program and its readers) stays within the reader's allowance (max(8× the message, 64 MB))
// and what the program itself holds of a reading above what it held before, and each message
// is read or set aside unread with a reason. Each reading runs in a child
// process of this test, so its peak is its own. Generated messages of the same kinds are read
// as GMime reads them when they are small, and within the bound when they are large.

#include "bench/support/process_memory.h"
#include "envelorix/core/errors.h"
#include "envelorix/engine/backup/service.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mime_builder.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/reader/mime_walk.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/hostile_mail.h"
#include "tests/support/mail_service_options.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <sys/resource.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

constexpr qint64 MB = 1024 * 1024;
const char *const PROBE = "ENVELORIX_BOUNDS_PROBE";

// The reader may take max(8× the message, 64 MB) above its idle size; the program holds the
// message and what comes back (at most 4× the message and 1 MB); a reader idles in some 16 MB.
qint64 bound_bytes(qint64 message_bytes) {
    return std::max<qint64>(8 * message_bytes, 64 * MB) + 5 * message_bytes + 32 * MB;
}

QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Attaches the message to a mail as the builder does, and writes the mail out piece by piece.
void attach(const MailService &service, const QByteArray &message) {
    MimeHeaders headers;
    headers.from_address = QStringLiteral("shop@example.test");
    headers.to = {{QString(), QStringLiteral("ann@example.test")}};
    headers.subject = QStringLiteral("Forwarded");
    MimeNode node = MimeNode::attachment(message, QStringLiteral("message.eml"), QStringLiteral("message/rfc822"));
    node.message_counts = service._attached_message_counts(message);
    const MimeNode body =
        MimeNode::multipart(QStringLiteral("mixed"), {MimeNode::text_part(QStringLiteral("plain"), QStringLiteral("See.")), node});
    qint64 written = 0;
    render_mime_message(headers, body).write_dot_stuffed([&written](const QByteArray &piece) { written += piece.size(); });
}

// One reading in this process: "fetch", "save", "backup", "attach" or "forward" (the parts
// saved, each saved message attached again). Prints the peak of the process tree above what
// this process held before it read the file, and what came of the message.
int probe(const QString &path, const QString &reading) {
    // Should a reading run away in this process itself, the machine is spared.
    const rlimit cap{rlim_t(3) << 30, rlim_t(3) << 30};
    setrlimit(RLIMIT_AS, &cap);
    bench::reset_peak_resident();
    const qint64 idle_kb = bench::resident_kb();
    const QByteArray message = read_file(path);
    QString outcome = QStringLiteral("read");
    {
        const MailService service({}, {}, reader_options());
        QTemporaryDir folder;
        try {
            if (reading == QLatin1String("fetch")) {
                service._extract_message_content(message, QString());
            } else if (reading == QLatin1String("save") || reading == QLatin1String("forward")) {
                const ExtractedContent saved = service._extract_message_content(message, folder.path(), false);
                if (reading == QLatin1String("forward"))
                    for (const QString &part : saved.attachment_paths)
                        if (part.endsWith(QLatin1String(".eml"))) attach(service, read_file(part));
            } else if (reading == QLatin1String("backup")) {
                BackupArchiveService::_extract_body_text(service.message_readers(), message);
            } else {
                attach(service, message);
            }
        } catch (const std::exception &error) {
            outcome = QStringLiteral("set aside: ") + error_text(error);
        }
    }  // the readers are ended and reaped here
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const qint64 tree_kb = bench::peak_resident_kb() - idle_kb + children.ru_maxrss;
    std::printf("tree_kb=%lld outcome=%s\n", static_cast<long long>(tree_kb), qPrintable(outcome));
    return 0;
}

struct ProbeResult {
    qint64 tree_bytes = -1;
    QString outcome;
    QString failure;  // the child did not report
};

ProbeResult run_probe(const QByteArray &message, const QString &reading) {
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("message.eml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size()) return {-1, {}, file.errorString()};
    file.close();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(PROBE), path + QLatin1Char('\n') + reading);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    // A reading that is set aside ends within the reader's own limits; a generous wait.
    if (!child.waitForFinished(10 * 60 * 1000)) {
        child.kill();
        child.waitForFinished();
        return {-1, {}, QStringLiteral("the reading did not end")};
    }
    const QByteArray out = child.readAllStandardOutput();
    const QRegularExpression line(QStringLiteral("tree_kb=(-?[0-9]+) outcome=(.*)"));
    const auto match = line.match(QString::fromUtf8(out).trimmed());
    if (child.exitStatus() != QProcess::NormalExit || !match.hasMatch())
        return {-1, {},
                QStringLiteral("the reading ended the program (exit %1, %2): %3")
                    .arg(child.exitCode())
                    .arg(child.exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed") : QStringLiteral("exited"),
                         QString::fromUtf8(child.readAllStandardError().right(400)))};
    return {match.captured(1).toLongLong() * 1024, match.captured(2), {}};
}

// GMime's own leaves of a small message, as the walk reads it in this process.
int gmime_leaves(const QByteArray &message) {
    try {
        return int(read_mime_leaves(message).size());
    } catch (const MailError &) {
        return -1;
    }
}

}  // namespace

class TestReaderBounds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("The address sanitizer reserves and keeps memory: resident memory says nothing here.");
#endif
        if (!bench::reset_peak_resident()) QSKIP("This system cannot reset the peak of resident memory (Linux 4.0 and later can).");
    }

    void message_is_read_within_the_bound_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("reading");
        const QStringList readings = {QStringLiteral("fetch"), QStringLiteral("save"), QStringLiteral("backup")};
        // 6–7 MB mails of a million parts, in the spellings GMime reads otherwise.
        for (const QString &spelling : hostile_spellings()) {
            const QByteArray message = hostile_message(spelling, 1'000'000);
            for (const QString &reading : readings)
                QTest::newRow(qPrintable(spelling + QLatin1String(", ") + reading)) << message << reading;
            // The same as a watched .eml attached to a mail, and inside a forwarded message.
            QTest::newRow(qPrintable(spelling + QLatin1String(", attached to a mail"))) << message << "attach";
            QTest::newRow(qPrintable(spelling + QLatin1String(", forwarded in base64, attached again")))
                << forwarding_in_base64(message) << "forward";
        }
        // Attached messages of very long address lists: 800,000 folded addresses in To, and
        // 100,000 addresses without a domain in Cc, which GMime's parser takes the square of.
        const QByteArray long_to = attached_long_to(800'000);
        for (const QString &reading : readings)
            QTest::newRow(qPrintable(QLatin1String("To of 800,000 addresses, ") + reading)) << long_to << reading;
        for (const char *address : {"a", "a.b", "\"a\""}) {
            QTest::newRow(qPrintable(QStringLiteral("Cc of 100,000 %1, fetch").arg(QLatin1String(address))))
                << attached_long_cc(100'000, address) << "fetch";
        }
        QTest::newRow("Cc of 100,000 a, attached to a mail") << attached_long_cc(100'000, "a") << "attach";
    }

    void message_is_read_within_the_bound() {
        QFETCH(QByteArray, message);
        QFETCH(QString, reading);
        const ProbeResult result = run_probe(message, reading);
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
        QVERIFY2(result.tree_bytes <= bound_bytes(message.size()),
                 qPrintable(QStringLiteral("reading %1 bytes took the process tree %2 MB above idle (bound %3 MB); %4")
                                .arg(message.size())
                                .arg(result.tree_bytes / MB)
                                .arg(bound_bytes(message.size()) / MB)
                                .arg(result.outcome)));
        // Read, or set aside unread with a reason that names why.
        QVERIFY2(result.outcome == QLatin1String("read") || result.outcome.contains(QLatin1String("set aside unread")) ||
                     result.outcome.contains(QLatin1String("far more than any mail does")),
                 qPrintable(result.outcome));
    }

    // Messages mixed from the same kinds by a seeded generator: small, the reader reads them as
    // GMime does (the same leaves); large, within the bound.
    void generated_messages_data() {
        QTest::addColumn<quint32>("seed");
        const quint32 base = qEnvironmentVariableIsSet("ENVELORIX_TEST_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("ENVELORIX_TEST_SEED"))
                                 : 780'078u;
        for (quint32 i = 0; i < 12; ++i) QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(base + i))) << base + i;
    }

    void generated_messages() {
        QFETCH(quint32, seed);
        const QByteArray small = generated_hostile_message(seed, 40);
        const MailService service({}, {}, reader_options());
        int read = 0;
        LeafReading what;
        service.message_readers().visit_leaves(small, what, [&read](const MimeLeaf &, const MimePayload &) { ++read; });
        QVERIFY2(read == gmime_leaves(small), qPrintable(QStringLiteral("seed %1: the reader read %2 leaves, GMime %3")
                                                             .arg(seed)
                                                             .arg(read)
                                                             .arg(gmime_leaves(small))));
        const QByteArray large = generated_hostile_message(seed, 1'000'000);
        for (const QString &reading : {QStringLiteral("fetch"), QStringLiteral("backup")}) {
            const ProbeResult result = run_probe(large, reading);
            QVERIFY2(result.failure.isEmpty(), qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(result.failure)));
            QVERIFY2(result.tree_bytes <= bound_bytes(large.size()),
                     qPrintable(QStringLiteral("seed %1, %2: %3 MB above idle for %4 bytes; %5")
                                    .arg(seed)
                                    .arg(reading)
                                    .arg(result.tree_bytes / MB)
                                    .arg(large.size())
                                    .arg(result.outcome)));
        }
    }
};

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsSet(PROBE)) {
        QCoreApplication app(argc, argv);
        const QStringList what = qEnvironmentVariable(PROBE).split(QLatin1Char('\n'));
        return probe(what.value(0), what.value(1));
    }
    QCoreApplication app(argc, argv);
    TestReaderBounds test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reader_bounds.moc"
