#pragma once

// Runs of a workflow (send from folder, and the others) in a child process that is killed with SIGKILL at a
// chosen point, as a crash or a power cut would end the program: before or after any store
// write (a transaction going into the store's write-ahead log, and its commit synced),
// before or after anything written to the SMTP server, and while the program waits for an
// answer the server holds back. The child notes every point it passes,
// so the test knows where the kill fell and what went over the wire before it. At another
// chosen point the child can write a file of the folder again, as a writer working beside the
// program would, between any two steps of a run.

#include "envelorix/mail/tls_trust.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/send_folder/send_folder_scene.h"

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // look finer than whole seconds can tell; a new file when it is gone. Notes in the log which
    // of the two it was.
    void _rewrite() {
        const QByteArray base = _in_flight.left(_in_flight.indexOf('@'));
        if (base.isEmpty()) return;
        const QByteArray path = QFile::encodeName(folder) + '/' + base + ".txt";
        struct stat before {};
        const bool existed = ::stat(path.constData(), &before) == 0;
        const QByteArray note = "# rewrote " + base + (existed ? " over\n" : " anew\n");
        if (log >= 0 && ::write(log, note.constData(), size_t(note.size())) < 0) ::_exit(3);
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
    // "after connect": the connection stands and its greeting is not read yet.
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        HookTransport::open(host, port, implicit_tls, timeout_ms);
        KillPoints::instance().pass("after connect");
        _awaiting = "greeting";
    }
    // "awaiting reply to X": X went over and the program waits for its answer, which the
    // server may hold back; the first read after each write is counted, so that a kill there
    // falls while the server holds that reply.
    QByteArray read_some(int timeout_ms) override {
        if (!_awaiting.isEmpty()) KillPoints::instance().pass("awaiting reply to " + std::exchange(_awaiting, {}));
        return HookTransport::read_some(timeout_ms);
    }
    void write_all(const QByteArray &data, int timeout_ms) override {
        // Commands written together (pipelined) all went over once the write did.
        QList<QByteArray> labels;
        if (data.startsWith("MAIL FROM:<") && data.count("\r\n") > 1) {
            for (const QByteArray &line : data.split('\n'))
                if (!line.isEmpty()) labels << _label(line + '\n');
        } else {
            labels << _label(data);
        }
        KillPoints::instance().pass("before " + labels.front());
        HookTransport::write_all(data, timeout_ms);
        for (const QByteArray &label : labels) KillPoints::instance().pass("after " + label);
        // Of a group, the first answer is awaited first: a server holding it holds them all.
        _awaiting = labels.front().startsWith("message ") ? QByteArray("message") : labels.front();
        if (_awaiting.startsWith("RCPT ")) _awaiting = "RCPT";
    }

private:
    static inline std::function<void()> _no_hook;
    QByteArray _subject;  // of the message being written, which may take several writes
    bool _in_message = false;  // between the DATA and the end marker of a message
    QByteArray _awaiting;      // what was written last, until the first read after it
    // A message goes over as "message content" writes (several for a large one) and its end
    // marker, alone or behind the last content, as "message SUBJECT".
    QByteArray _label(const QByteArray &data) {
        if (const qsizetype at = data.indexOf("\r\nSubject: "); at >= 0)
            _subject = data.mid(at + 11, data.indexOf('\r', at + 11) - at - 11);
        if (data == ".\r\n" || data.endsWith("\r\n.\r\n")) {
            _in_message = false;
            return "message " + std::exchange(_subject, {});
        }
        if (_in_message) return "message content";
        if (data == "DATA\r\n") _in_message = true;
        if (data.startsWith("RCPT TO:<")) return "RCPT " + data.mid(9, data.indexOf('>') - 9);
        const QByteArray word = data.left(data.indexOf(' ') < 0 ? data.indexOf('\r') : data.indexOf(' '));
        for (const char *known : {"EHLO", "STARTTLS", "AUTH", "MAIL", "DATA", "QUIT"})
            if (word == known) return word;
        return "line";  // a login's answers
    }
};

// What one child is to do: send the workflow's kept error reports and run it once, as an
// automation job does (with the task "kept", only send the reports), killed at the
// `kill_at`th point (0: never), writing the file of the mail in flight again with
// `rewrite` at the `rewrite_at`th (0: never); every point it passes goes to the log.
struct ChildOrder {
    QString data_folder;
    qint64 workflow_id = 0;
    int kill_at = 0;
    int rewrite_at = 0;
    QByteArray rewrite;
    QString log;
    QString task;

    QByteArray line() const {
        return QStringList{data_folder, QString::number(workflow_id), QString::number(kill_at),
                           QString::number(rewrite_at), QString::fromLatin1(rewrite.toHex()), log, task}
                   .join(QLatin1Char('\t'))
                   .toUtf8() +
               '\n';
    }
    static ChildOrder from_line(const QByteArray &line) {
        // Not trimmed: the last field may be empty.
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        if (fields.size() != 7) return {};
        return {fields[0], fields[1].toLongLong(), fields[2].toInt(), fields[3].toInt(),
                QByteArray::fromHex(fields[4].toLatin1()), fields[5], fields[6]};
    }
};

// The child: one run of the workflow, its points counted. 0 when it ran.
inline int run_kill_child(const ChildOrder &order) {
    KillPoints &points = KillPoints::instance();
    points.kill_at = order.kill_at;
    points.rewrite_at = order.rewrite_at;
    points.rewrite_content = order.rewrite;
    points.log = ::open(QFile::encodeName(order.log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    StoreWriteFault store;  // every connection opened from here on goes through it
    StoreWriteFault::observer().store(store_write_point);
    set_data_dir_override(order.data_folder);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::from_key_file(cipher_key_path()));
    auto logger = std::make_shared<LoggingService>(*storage);
    WorkflowServiceOptions options = test::engine_options();
    options.mail.transport_factory = [] { return std::make_unique<KillTransport>(); };
    WorkflowService engine(storage, logger, [] { return QStringLiteral("en"); }, std::move(options));
    auto workflow = storage->get_workflow(order.workflow_id);
    if (!workflow) return 2;
    points.folder = expand_user(QString::fromStdString(
        workflow->config.value("trigger", Json::object()).value("folder_path", std::string())));
    try {
        // As the program at its start: the runs an earlier child left cut short are recorded.
        engine.settle_cut_runs();
        // As an automation job: the reports kept from before first, then the run.
        engine.send_kept_reports(*workflow);
        if (order.task != QLatin1String("kept")) engine.run_workflow(*workflow);
    } catch (const std::exception &) {
        return 1;  // a store that failed; the next run finds what it left
    }
    return 0;
}

// The process the test starts once: it reads orders, one a line, and runs each in a child of
// its own, forked from it with the program loaded, so that a run starts at once. It answers
// each order with a line: "killed" or the child's exit code.
inline int serve_kill_children() {
    // What every child would load on its first connection is loaded once, here.
    mail_tls_configuration();
    QByteArray pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) return 0;  // the test has ended
        pending.append(buffer, qsizetype(got));
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const ChildOrder order = ChildOrder::from_line(pending.left(end));
            pending.remove(0, end + 1);
            const pid_t child = ::fork();
            if (child == 0) ::_exit(run_kill_child(order));
            int status = 0;
            while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            const QByteArray answer =
                child < 0 ? QByteArray("failed\n")
                          : WIFSIGNALED(status) ? QByteArray("killed\n") : QByteArray::number(WEXITSTATUS(status)) + '\n';
            if (::write(1, answer.constData(), size_t(answer.size())) < 0) return 1;
        }
    }
}

// --- In the test -------------------------------------------------------------------------------

// The seed of every generated sequence: ENVELORIX_TEST_SEED replays another.
inline unsigned sequence_seed(unsigned fixed) {
    const QByteArray given = qgetenv("ENVELORIX_TEST_SEED");
    return given.isEmpty() ? fixed : given.toUInt();
}

// What one child run did: every point it passed, the last one where it was killed when `killed`,
// and its notes ("# rewrote NAME over" when the file was there, "anew" when it was not).
struct ChildRun {
    bool killed = false;
    QList<QByteArray> points;
    QList<QByteArray> notes;

    // The item whose mail may have been with the server when it was killed: the recipient's
    // local part of the last RCPT that went over, when the mail's end marker had begun to go
    // over, or when all of its content had and a store write (its note) was done after it;
    // empty otherwise. A kill before that, while the server held back its answer to the
    // greeting, the envelope or DATA, or while the content streamed, leaves the item unsent.
    QString in_flight() const {
        bool ended = false, stored = false, content_before = false;
        for (auto it = points.crbegin(); it != points.crend(); ++it) {
            const bool content = *it == "after message content" || *it == "before message content";
            if (it->startsWith("after RCPT "))
                return ended ? QString::fromLatin1(it->mid(11, it->indexOf('@') - 11)) : QString();
            if (ended) continue;
            if (*it == "after store" && !content_before) stored = true;
            if (content) {
                // The last content that went over before the kill: noted after it, or not.
                content_before = true;
                ended = stored && *it == "after message content";
                if (!ended) return {};
            } else if (it->startsWith("before message ") || it->startsWith("after message ")) {
                ended = true;
            }
        }
        return {};
    }
};

// Runs the workflow of the data folder once in a child (see ChildOrder).
inline ChildRun run_child(const QString &data_folder, qint64 workflow_id, int kill_at, const QString &task = {},
                          int rewrite_at = 0, const QByteArray &rewrite = {}) {
    // Forks the children; it ends when this program does, and its end of the pipe with it.
    static QProcess &server = *new QProcess;
    if (server.state() != QProcess::Running) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ENVELORIX_KILL_SERVER"), QStringLiteral("1"));
        // Every symbol bound at its start, not again in each child.
        environment.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
        server.setProcessEnvironment(environment);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(QCoreApplication::applicationFilePath(), {});
        if (!server.waitForStarted(30000)) qFatal("the process of the child runs did not start");
    }
    QTemporaryDir logs;
    const ChildOrder order{data_folder, workflow_id, kill_at, rewrite_at, rewrite,
                           logs.filePath(QStringLiteral("points")), task};
    server.write(order.line());
    while (!server.canReadLine())
        if (!server.waitForReadyRead(120000)) qFatal("a child run did not finish");
    ChildRun run;
    run.killed = server.readLine().trimmed() == "killed";
    QFile points(order.log);
    if (points.open(QIODevice::ReadOnly))
        for (const QByteArray &line : points.readAll().split('\n')) {
            if (line.startsWith("# "))
                run.notes << line.mid(2);
            else if (!line.isEmpty())
                run.points << line;
        }
    return run;
}

// Runs the scene's workflow once in a child, killed at the `kill_at`th point (0: never) and
// writing the mail's file in flight again with `rewrite` at the `rewrite_at`th (0: never).
inline ChildRun run_child(const Scene &scene, int kill_at, int rewrite_at = 0, const QByteArray &rewrite = {}) {
    return run_child(scene.fixture.folder.path(), scene.workflow_id, kill_at, {}, rewrite_at, rewrite);
}

// The test program's main: the process of the child runs when the environment says so, else
// the tests.
// Its temporary folders are on a memory file system where there is one: a kill ends the
// process, not the system, so what the store wrote survives it without waiting for the disk,
// which would make each of the many runs cost a disk's wait per write.
#define ENVELORIX_KILL_TEST_MAIN(TestClass)                                                            \
    int main(int argc, char **argv) {                                                                 \
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) qputenv("TMPDIR", "/dev/shm");        \
        QCoreApplication app(argc, argv);                                                             \
        if (qEnvironmentVariableIsSet("ENVELORIX_KILL_SERVER")) return envelorix::test::serve_kill_children(); \
        TestClass test;                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                    \
        return QTest::qExec(&test, argc, argv);                                                       \
    }

}  // namespace envelorix::test
