// Versions of watched files, against a small model of what must become of each: generated
// sequences of new versions (some of the same size and second as the one before), runs with the
// drive pulled at a named point of a file's way or a writer acting there, runs killed at any
// store write or SMTP step (child processes of this program), engines started anew, remounts
// and plug-ins, for each set of actions after a mail, on the local disk, bindfs and exFAT. The
// model: no version goes out twice; once the drive is back and the runs are quiet, every version
// not written over before its mail went out once (or, in flight at a kill, was parked as
// possibly sent); every mailed version was archived and moved, or deleted, as the workflow says;
// and nothing is left in the watched folder, held aside or half copied. A failure prints its
// seed; ENVELORIX_TEST_SEED replays another. Fixed sequences hold the cases that were once
// lost or mailed twice; the SMTP server is the real one on loopback.

#include "envelorix/engine/shared/file_moves.h"
#include "tests/engine/send_folder/send_folder_kills.h"
#include "tests/support/fuse_drive.h"

#include <QDirIterator>

#include <map>
#include <random>
#include <set>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// One step of a sequence.
struct Step {
    enum Kind { Write, Run, Kill, Restart, Remount, PlugIn } kind = Run;
    QString name;          // Write: the file
    bool same_second = false;  // Write: of the size and second of the version before (exFAT)
    QString pull_at;       // Run: the named point where the drive is pulled (the first time it is reached)
    FuseDrive::Pull how = FuseDrive::Pull::Lazy;
    QString write_at;      // Run: the named point where a writer writes a new version of the file there
    int kill_at = 0;       // Kill: the point of the child run it ends at
};

// Every file below `folder` with its content, as paths relative to it.
std::map<QString, QByteArray> contents_below(const QString &folder) {
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        out[QDir(folder).relativeFilePath(path)] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
    }
    return out;
}

QStringList entries_below(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// The recipient of each file is named after it, so a kill's mail in flight names its file.
Json workflow_overrides(const QString &actions) {
    Json overrides = {{"recipients", {{"to", "{basename}@example.test"}}}, {"actions", {{"max_emails_per_run", 1000}}}};
    if (actions.contains(QLatin1String("delete"))) overrides["actions"]["delete_after_success"] = true;
    return overrides;
}

// A sequence and the model it is checked against.
class VersionsModel {
public:
    VersionsModel(SmtpTestServer &server, Scene &scene, std::optional<FuseDrive> &drive, const QString &root,
                  const QString &actions, const QString &label, bool coarse)
        : _server(server), _scene(scene), _drive(drive), _actions(actions), _label(label), _coarse(coarse) {
        _source = root + QStringLiteral("/in");
        _archive = root + QStringLiteral("/archive");
        QDir().mkpath(_source);
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = _source;
            if (actions.contains(QLatin1String("archive"))) workflow.config["actions"]["archive_to"] = _archive;
        });
        scene.source = _source;
    }

    QString where(int step, const QString &what) const {
        return QStringLiteral("%1, step %2 (%3): %4").arg(_label).arg(step).arg(_done.join(QStringLiteral(", ")), what);
    }

    // Plays a step; false when the model fails (the test's failure then says why).
    bool play(int step, const Step &action) {
        switch (action.kind) {
        case Step::Write:
            _write(_source + QLatin1Char('/') + action.name, action.same_second);
            _done << QStringLiteral("write %1%2").arg(action.name, action.same_second ? QStringLiteral(" (same second)") : QString());
            break;
        case Step::Run:
            _run(action);
            break;
        case Step::Kill: {
            if (_pulled) break;
            const ChildRun run = run_child(_scene, action.kill_at);
            if (run.killed) _in_flight_at_a_kill.insert(run.in_flight());
            _done << QStringLiteral("kill at %1%2").arg(action.kill_at).arg(run.killed ? QString() : QStringLiteral(" (ran out)"));
            break;
        }
        case Step::Restart:
            _scene.use_drive({});
            _done << QStringLiteral("restart");
            break;
        case Step::Remount:
            if (!_drive || _pulled) break;
            if (!_drive->remount()) return _fail(where(step, QStringLiteral("remount: ") + _drive->skip_reason()));
            _done << QStringLiteral("remount");
            break;
        case Step::PlugIn:
            if (!_pulled) break;
            if (!_drive->plug_in()) return _fail(where(step, QStringLiteral("plug in: ") + _drive->skip_reason()));
            _pulled = false;
            _done << QStringLiteral("plug in");
            break;
        }
        return _check_none_twice(step);
    }

    // Once the drive is back, runs until they are quiet; then every rule of the model.
    bool finish() {
        if (_pulled && !_drive->plug_in()) return _fail(where(-1, QStringLiteral("plug in: ") + _drive->skip_reason()));
        _pulled = false;
        for (int run = 0; run < 4; ++run) _scene.run();
        if (!_check_none_twice(-1)) return false;
        const std::map<QByteArray, int> mails = _mailed();
        const auto in = contents_below(_source);
        std::set<QByteArray> parked, given_up, sent;
        for (const auto &[path, content] : in) {
            // A version held aside unmailed goes back under a free name when a newer one took
            // its own, and its recipient, made of that name, is then no address: parked at once.
            if (path.startsWith(QLatin1String("error/")) && !path.contains(QLatin1String(" ("))) parked.insert(content);
            else if (path.startsWith(QLatin1String("error/"))) given_up.insert(content);
            else if (path.startsWith(QLatin1String("sent/"))) sent.insert(content);
            else return _fail(where(-1, QStringLiteral("%1 is left in the watched folder").arg(path)));
        }
        for (const QString &entry : entries_below(_source) + entries_below(_archive))
            if (entry.contains(QLatin1String(".envelorix-claim-")) || entry.endsWith(QLatin1String(file_moves::TEMPORARY_SUFFIX)))
                return _fail(where(-1, entry + QStringLiteral(" is left of the program's")));
        std::map<QByteArray, int> archived;
        for (const auto &[path, content] : contents_below(_archive)) ++archived[content];
        for (const auto &[content, written_over] : _versions) {
            const QString version = QString::fromLatin1(content).trimmed();
            const bool mailed = mails.count(content) > 0;
            if (given_up.count(content)) continue;
            if (parked.count(content)) {
                if (!_in_flight_at_a_kill.count(QString::fromLatin1(content.left(1))))
                    return _fail(where(-1, version + QStringLiteral(" was parked, but its mail was not in flight at a kill")));
                continue;
            }
            // A version written over while it lay in the watched folder need not have gone out,
            // and one that did has nothing left to move or archive.
            if (written_over) continue;
            if (!mailed) return _fail(where(-1, version + QStringLiteral(" was never mailed")));
            const bool moved = sent.count(content) > 0;
            if (moved == _actions.contains(QLatin1String("delete")))
                return _fail(where(-1, version + (moved ? QStringLiteral(" was not deleted") : QStringLiteral(" was not moved"))));
            const int copies = archived.count(content) ? archived.at(content) : 0;
            if (copies != (_actions.contains(QLatin1String("archive")) ? 1 : 0))
                return _fail(where(-1, version + QStringLiteral(" is archived %1 times").arg(copies)));
        }
        for (const auto &[content, count] : archived)
            if (!mails.count(content)) return _fail(where(-1, QString::fromLatin1(content) + QStringLiteral(" archived unmailed")));
        for (const QByteArray &content : sent)
            if (!mails.count(content)) return _fail(where(-1, QString::fromLatin1(content) + QStringLiteral(" moved unmailed")));
        return true;
    }

    const QString &failure() const { return _failure; }
    const QString &source() const { return _source; }

private:
    // A new version of the file at `path`, written over the one that lies there, if any: each
    // of a second of its own, some days back (its fingerprint alone tells it from any other),
    // or, `same_second`, of the same size and second as the one it writes over.
    void _write(const QString &path, bool same_second) {
        struct stat before {};
        const bool existed = ::stat(QFile::encodeName(path).constData(), &before) == 0;
        if (existed) {
            QFile old(path);
            if (old.open(QIODevice::ReadOnly)) {
                const QByteArray content = old.readAll();
                if (_versions.count(content)) _versions[content] = true;  // written over; mailed or not
            }
        }
        const QString name = QFileInfo(path).completeBaseName();
        const QByteArray content = QStringLiteral("%1 version %2").arg(name).arg(++_count).leftJustified(24, QLatin1Char('.')).toLatin1();
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) return;
        file.write(content);
        file.close();
        _versions.emplace(content, false);
        // Both times given: bindfs passes a time to leave as it is over as a call to change nothing.
        const struct timespec modified = same_second && existed ? before.st_mtim : timespec{_past + 2 * _count, 0};
        const struct timespec times[2] = {modified, modified};
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    }

    void _run(const Step &action) {
        // Right after the mail's end went over, before the server's answer: each file written
        // again, of its size and second where the drive keeps times no finer (a stamp alone
        // tells the versions apart elsewhere).
        if (action.write_at == QLatin1String("reply")) {
            _scene.hook = [this] {
                for (const QString &name : QDir(_source).entryList(QDir::Files)) _write(_source + QLatin1Char('/') + name, _coarse);
            };
        }
        bool pulled = false, written = false;
        _scene.at_point = [&](const char *at, const QString &path) {
            if (!written && action.write_at == QLatin1String(at)) {
                // Into the entry the point names, as a writer that holds it open, right after its
                // mail and while it is deleted; elsewhere the file of that name in the watched
                // folder, a version beside the one in flight.
                const bool in_place = action.write_at == QLatin1String("deleting") || action.write_at == QLatin1String("mailed");
                _write(in_place ? path : _source + QLatin1Char('/') + QFileInfo(path).fileName().left(1) + QStringLiteral(".txt"),
                       false);
                written = true;
            }
            if (!pulled && _drive && action.pull_at == QLatin1String(at)) pulled = _drive->pull(action.how);
        };
        const WorkflowExecutionResult result = _scene.run();
        _scene.at_point = {};
        _scene.hook = {};
        _pulled = _pulled || pulled;
        QString told = QStringLiteral("run");
        if (pulled) told += QStringLiteral(", pulled (%1) at %2").arg(FuseDrive::pull_name(action.how), action.pull_at);
        if (written) told += QStringLiteral(", written at ") + action.write_at;
        _done << told + QStringLiteral(": ") + result.status;
    }

    std::map<QByteArray, int> _mailed() const {
        std::map<QByteArray, int> contents;
        for (const ReceivedMail &mail : _server.received()) ++contents[mime_leaves(mail.data).back().decoded];
        return contents;
    }

    bool _check_none_twice(int step) {
        for (const auto &[content, count] : _mailed())
            if (count > 1) return _fail(where(step, QString::fromLatin1(content) + QStringLiteral(" went out %1 times").arg(count)));
        return true;
    }

    // Says why, with what the watched folder and the records hold.
    bool _fail(const QString &why) {
        _failure = why + QStringLiteral("\nwatched folder: ") + entries_below(_source).join(QStringLiteral(", ")) +
                   QStringLiteral("\nrecords: ") +
                   QString::fromStdString(_scene.runtime().value("file_records", Json::object()).dump());
        return false;
    }

    SmtpTestServer &_server;
    Scene &_scene;
    std::optional<FuseDrive> &_drive;
    QString _actions, _label, _source, _archive, _failure;
    QStringList _done;
    bool _pulled = false;
    const bool _coarse;  // the drive keeps times no finer than a second's hundredths
    int _count = 0;
    const qint64 _past = QDateTime::currentSecsSinceEpoch() - 3 * 24 * 3600;
    std::map<QByteArray, bool> _versions;  // content: written over while it lay in the watched folder
    std::set<QString> _in_flight_at_a_kill;
};

const QStringList POINTS = {"mailed", "held", "copying", "moving", "placeholder", "deleting"};

// A generated sequence for a drive (`kind`: "local", "bindfs" or "exFAT").
std::vector<Step> generated(std::mt19937 &random, const QString &kind, int steps) {
    std::vector<Step> out;
    const bool fuse = kind != QLatin1String("local");
    const QStringList names = {"a", "b", "c"};
    bool pulled = false;
    for (int i = 0; i < steps; ++i) {
        const int draw = int(random() % 10);
        Step step;
        if (i == 0 || draw < 3) {
            step.kind = Step::Write;
            step.name = names[int(random() % names.size())] + QStringLiteral(".txt");
            step.same_second = kind == QLatin1String("exFAT") && random() % 2;
        } else if (draw < 6) {
            step.kind = Step::Run;
            if (fuse && !pulled && random() % 2) {
                step.pull_at = POINTS[int(random() % POINTS.size())];
                // A killed exFAT daemon may lose what it had not written: pulled lazily there.
                step.how = kind == QLatin1String("bindfs") && random() % 2 ? FuseDrive::Pull::KillDaemon : FuseDrive::Pull::Lazy;
                pulled = true;
            } else if (random() % 3 == 0) {
                step.write_at = (QStringList{"reply"} + POINTS)[int(random() % (POINTS.size() + 1))];
            }
        } else if (draw < 8) {
            step.kind = Step::Kill;
            step.kill_at = 1 + int(random() % 80);
        } else if (draw == 8) {
            step.kind = pulled ? Step::PlugIn : fuse ? Step::Remount : Step::Restart;
            pulled = false;
        } else {
            step.kind = Step::Restart;
        }
        out.push_back(step);
    }
    return out;
}

Step write(const char *name, bool same_second = false) {
    Step step;
    step.kind = Step::Write;
    step.name = QString::fromLatin1(name);
    step.same_second = same_second;
    return step;
}
Step run(const char *pull_at = "", FuseDrive::Pull how = FuseDrive::Pull::Lazy, const char *write_at = "") {
    Step step;
    step.pull_at = QString::fromLatin1(pull_at);
    step.how = how;
    step.write_at = QString::fromLatin1(write_at);
    return step;
}
Step plug_in() {
    Step step;
    step.kind = Step::PlugIn;
    return step;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Step>)

class SendFolderVersionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() { _server.clear(); }

    void versions_over_sequences_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<std::vector<Step>>("steps");
        QTest::addColumn<unsigned>("seed");
        const auto lazy = FuseDrive::Pull::Lazy, kill = FuseDrive::Pull::KillDaemon;
        // The cases the records were built for, each as a fixed sequence.
        QTest::newRow("delete, lazy unmount while held aside (exFAT)")
            << "exFAT" << QStringList() << "delete" << std::vector<Step>{write("a.txt"), run("held", lazy), run(), plug_in(), run()} << 0u;
        QTest::newRow("delete, lazy unmount between its check and the unlink (bindfs)")
            << "bindfs" << QStringList() << "delete" << std::vector<Step>{write("a.txt"), run("deleting", lazy), run(), plug_in(), run()} << 0u;
        QTest::newRow("delete, daemon killed while held aside (bindfs)")
            << "bindfs" << QStringList() << "delete" << std::vector<Step>{write("a.txt"), run("held", kill), run(), plug_in(), run()} << 0u;
        QTest::newRow("archive, pulled while copying, the next version written meanwhile (bindfs)")
            << "bindfs" << QStringList() << "archive move"
            << std::vector<Step>{write("a.txt"), run("copying", kill, "held"), run(), plug_in(), run()} << 0u;
        QTest::newRow("same second, written before the reply (exFAT)")
            << "exFAT" << QStringList() << "move" << std::vector<Step>{write("a.txt", true), run("", lazy, "reply"), run()} << 0u;
        QTest::newRow("rename refused, written during the archive copy (bindfs --rename-deny)")
            << "bindfs" << QStringList{"--rename-deny"} << "archive delete"
            << std::vector<Step>{write("a.txt"), run("", lazy, "copying"), run()} << 0u;
        QTest::newRow("written between the check and the unlink (local disk)")
            << "local" << QStringList() << "delete" << std::vector<Step>{write("a.txt"), run("", lazy, "deleting"), run()} << 0u;
        QTest::newRow("pulled at the placeholder of a move (exFAT)")
            << "exFAT" << QStringList() << "move" << std::vector<Step>{write("a.txt"), run("placeholder", lazy), plug_in(), run()} << 0u;
        // Generated: each drive kind with each set of actions, six times (about a minute and a
        // half for all of them on a loaded machine here; the FUSE part stays well within ten).
        unsigned seed = sequence_seed(7701);
        for (const char *kind : {"local", "bindfs", "exFAT"})
            for (const char *actions : {"move", "delete", "archive move", "archive delete"})
                for (int sequence = 0; sequence < 6; ++sequence)
                    QTest::addRow("%s, %s, generated %d", kind, actions, sequence + 1)
                        << QString::fromLatin1(kind) << QStringList() << QString::fromLatin1(actions) << std::vector<Step>()
                        << seed++;
    }
    void versions_over_sequences() {
        QFETCH(QString, kind);
        QFETCH(QStringList, options);
        QFETCH(QString, actions);
        QFETCH(std::vector<Step>, steps);
        QFETCH(unsigned, seed);
        std::optional<FuseDrive> drive;
        if (kind != QLatin1String("local")) {
            drive.emplace(kind == QLatin1String("exFAT") ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs, options);
            if (!drive->mounted()) QSKIP(qPrintable(drive->skip_reason()));
        }
        Scene scene(_server, workflow_overrides(actions));
        const QString root = drive ? drive->path() : scene.files.filePath(QStringLiteral("drive"));
        QString label = QStringLiteral("%1, %2").arg(kind, actions);
        if (steps.empty()) {
            std::mt19937 random(seed);
            steps = generated(random, kind, 24);
            label += QStringLiteral(", seed %1").arg(seed);
            qInfo("%s, %s: seed %u", qPrintable(kind), qPrintable(actions), seed);
        }
        VersionsModel model(_server, scene, drive, root, actions, label, kind == QLatin1String("exFAT"));
        for (int step = 0; step < int(steps.size()); ++step)
            QVERIFY2(model.play(step, steps[std::size_t(step)]), qPrintable(model.failure()));
        QVERIFY2(model.finish(), qPrintable(model.failure()));
    }

private:
    SmtpTestServer _server;
};

ENVELORIX_KILL_TEST_MAIN(SendFolderVersionsTest)

#include "tst_send_folder_versions.moc"
