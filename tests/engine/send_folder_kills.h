#pragma once

// Runs of a send-from-folder workflow in a child process that is killed with SIGKILL at a
// chosen point, as a crash or a power cut would end the program: before or after any store
// write (a transaction going into the store's write-ahead log, and its commit synced) and
// before or after anything written to the SMTP server. The child notes every point it passes,
// so the test knows where the kill fell and what went over the wire before it. At another
// chosen point the child can write a file of the folder again, as a writer working beside the
// program would, between any two steps of a run.

#include "tests/engine/send_folder_scene.h"

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace envelorix::test {

// --- In the child ------------------------------------------------------------------------------

// The points a child passes, counted from 1; the one numbered `kill_at` ends it.
class KillPoints {
public:
    static KillPoints &instance() {
        static KillPoints points;
        return points;
    }

    int kill_at = 0;     // 0: never
    int rewrite_at = 0;  // 0: never
    QString folder;      // the watched folder, where a rewrite writes
    QByteArray rewrite_content;
    int log = -1;

    void pass(const QByteArray &label) {
        const int at = ++_passed;
        const QByteArray line = label + '\n';
        if (log >= 0 && ::write(log, line.constData(), size_t(line.size())) < 0) ::_exit(3);
        if (label.startsWith("after RCPT ")) _in_flight = label.mid(11);
        if (at == rewrite_at) _rewrite();
        if (at == kill_at) ::raise(SIGKILL);
    }

private:
    // Writes the file of the mail in flight (named by its recipient's local part) again: the same
    // size and second when it is there, only the nanoseconds of its time moved on, so that only a
    // look finer than whole seconds can tell; a new file when it is gone.
    void _rewrite() {
        const QByteArray base = _in_flight.left(_in_flight.indexOf('@'));
        if (base.isEmpty()) return;
        const QByteArray path = QFile::encodeName(folder) + '/' + base + ".txt";
        struct stat before {};
        const bool existed = ::stat(path.constData(), &before) == 0;
        const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0) return;
        if (::write(file, rewrite_content.constData(), size_t(rewrite_content.size())) < 0) ::_exit(3);
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        if (existed) times[1] = {before.st_mtim.tv_sec, (before.st_mtim.tv_nsec + 1) % 1000000000};
        ::futimens(file, times);
        ::close(file);
    }

    std::atomic<int> _passed{0};
    QByteArray _in_flight;
};

inline void store_write_point(bool committed) {
    KillPoints::instance().pass(committed ? "after store" : "before store");
}

// The real transport, counting every write as two points and naming it: the command, the
// recipient of RCPT, the subject of a message.
class KillTransport : public HookTransport {
public:
    KillTransport() : HookTransport(&_no_hook) {}
    void write_all(const QByteArray &data, int timeout_ms) override {
        const QByteArray label = _label(data);
        KillPoints::instance().pass("before " + label);
        HookTransport::write_all(data, timeout_ms);
        KillPoints::instance().pass("after " + label);
    }

private:
    static inline std::function<void()> _no_hook;
    static QByteArray _label(const QByteArray &data) {
        if (data.endsWith("\r\n.\r\n")) {
            const qsizetype at = data.indexOf("\r\nSubject: ");
            return "message " + (at < 0 ? QByteArray() : data.mid(at + 11, data.indexOf('\r', at + 11) - at - 11));
        }
        if (data.startsWith("RCPT TO:<")) return "RCPT " + data.mid(9, data.indexOf('>') - 9);
        const QByteArray word = data.left(data.indexOf(' ') < 0 ? data.indexOf('\r') : data.indexOf(' '));
        for (const char *known : {"EHLO", "STARTTLS", "AUTH", "MAIL", "DATA", "QUIT"})
            if (word == known) return word;
        return "line";  // a login's answers
    }
};

// The child: one run of the workflow in the data folder, its points counted. 0 when it ran.
inline int run_kill_child() {
    KillPoints &points = KillPoints::instance();
    points.kill_at = qEnvironmentVariableIntValue("ENVELORIX_KILL_AT");
    points.rewrite_at = qEnvironmentVariableIntValue("ENVELORIX_REWRITE_AT");
    points.rewrite_content = qgetenv("ENVELORIX_REWRITE_CONTENT");
    points.log = ::open(QFile::encodeName(qEnvironmentVariable("ENVELORIX_KILL_LOG")).constData(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    StoreWriteFault store;  // every connection opened from here on goes through it
    StoreWriteFault::observer().store(store_write_point);
    set_data_dir_override(qEnvironmentVariable("ENVELORIX_KILL_CHILD"));
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::from_key_file(cipher_key_path()));
    auto logger = std::make_shared<LoggingService>(*storage);
    WorkflowServiceOptions options;
    options.mail.transport_factory = [] { return std::make_unique<KillTransport>(); };
    WorkflowService engine(storage, logger, [] { return QStringLiteral("en"); }, std::move(options));
    const auto workflow = storage->get_workflow(qEnvironmentVariableIntValue("ENVELORIX_KILL_WORKFLOW"));
    if (!workflow) return 2;
    points.folder = expand_user(QString::fromStdString(
        workflow->config.value("trigger", Json::object()).value("folder_path", std::string())));
    try {
        engine.run_workflow(*workflow);
    } catch (const std::exception &) {
        return 1;  // a store that failed; the next run finds what it left
    }
    return 0;
}

// --- In the test -------------------------------------------------------------------------------

// What one child run did: every point it passed, the last one where it was killed when `killed`.
struct ChildRun {
    bool killed = false;
    QList<QByteArray> points;

    // The file whose mail was in flight at the kill: the recipient's local part of the last
    // RCPT that went over; empty when none did.
    QString in_flight() const {
        for (auto it = points.crbegin(); it != points.crend(); ++it)
            if (it->startsWith("after RCPT "))
                return QString::fromLatin1(it->mid(11, it->indexOf('@') - 11));
        return {};
    }
};

// Runs the scene's workflow once in a child of this test program, killed at the `kill_at`th
// point (0: never) and writing the mail's file in flight again with `rewrite` at the
// `rewrite_at`th (0: never).
inline ChildRun run_child(const Scene &scene, int kill_at, int rewrite_at = 0, const QByteArray &rewrite = {}) {
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("points"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ENVELORIX_KILL_CHILD"), scene.fixture.folder.path());
    environment.insert(QStringLiteral("ENVELORIX_KILL_WORKFLOW"), QString::number(scene.workflow_id));
    environment.insert(QStringLiteral("ENVELORIX_KILL_AT"), QString::number(kill_at));
    environment.insert(QStringLiteral("ENVELORIX_REWRITE_AT"), QString::number(rewrite_at));
    environment.insert(QStringLiteral("ENVELORIX_REWRITE_CONTENT"), QString::fromLatin1(rewrite));
    environment.insert(QStringLiteral("ENVELORIX_KILL_LOG"), log);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    ChildRun run;
    if (!child.waitForStarted(30000) || !child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        qFatal("a child run did not finish");
    }
    run.killed = child.exitStatus() == QProcess::CrashExit;
    QFile points(log);
    if (points.open(QIODevice::ReadOnly)) run.points = points.readAll().split('\n');
    if (!run.points.isEmpty() && run.points.back().isEmpty()) run.points.removeLast();
    return run;
}

// The test program's main: a child when the environment says so, else the tests.
#define ENVELORIX_KILL_TEST_MAIN(TestClass)                                 \
    int main(int argc, char **argv) {                                      \
        QCoreApplication app(argc, argv);                                  \
        if (qEnvironmentVariableIsSet("ENVELORIX_KILL_CHILD")) return envelorix::test::run_kill_child(); \
        TestClass test;                                                    \
        QTEST_SET_MAIN_SOURCE_PATH                                         \
        return QTest::qExec(&test, argc, argv);                            \
    }

}  // namespace envelorix::test
