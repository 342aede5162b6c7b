// Send from folder killed at every store write and every step of the SMTP exchange, beside a
// writer that writes files again and a user who moves parked files back: generated sequences
// of files, runs, kills and moves with a fixed seed, each checked against a small model of what
// must have gone out. Runs are child processes of this program, killed with SIGKILL; the SMTP
// server is the real one on loopback.

#include "tests/engine/send_folder/send_folder_kills.h"

#include "envelorix/engine/shared/file_moves.h"

#include <random>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The points of a run that mails `files` files, a little more: a kill drawn up to this falls
// anywhere in a run, or after its end (no kill).
int points_of_a_run(int files) { return 24 + 14 * files; }

// The recipient of each file is named after it, so each RCPT on the wire names its file.
Json per_file_recipient(const Json &actions = Json::object()) {
    Json overrides = {{"recipients", {{"to", "{basename}@example.test"}}},
                      {"actions", {{"max_emails_per_run", 1000}}}};
    for (auto it = actions.begin(); it != actions.end(); ++it) overrides["actions"][it.key()] = it.value();
    return overrides;
}

// The file a name in a result folder stands for: "a (2).txt" is a.txt, stored beside another.
QString base_of(const QString &stored) {
    static const QRegularExpression numbered(QStringLiteral(" \\([0-9]+\\)$"));
    return QFileInfo(stored).completeBaseName().remove(numbered);
}

}  // namespace

class SendFolderKillsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() { _server.clear(); }

    // A big file copied after its mail, and a small one after it; the program is killed right
    // after the big file's mail is recorded, so during its copy. The small file was never
    // offered to the server: the next run mails it rather than parking it as possibly sent.
    void kill_before_the_next_mail_leaves_it_unsent() {
        const auto prepare = [](Scene &scene) {
            scene.update([&](Workflow &workflow) {
                workflow.config["actions"]["copy_file_to"] = scene.files.filePath(QStringLiteral("copies")).toStdString();
            });
            scene.write(QStringLiteral("a.txt"), QByteArray(2 * 1024 * 1024, 'a'));
            scene.write(QStringLiteral("b.txt"), "small");
        };
        // A run left alone shows where to kill the same run: at the last store write before
        // b.txt's mail begins, which is the record of a.txt's mail, right before its copy.
        Scene dry(_server, per_file_recipient());
        prepare(dry);
        const ChildRun whole = child_run(dry, 0);
        QCOMPARE(subjects(_server.received()), (QStringList{"File a.txt", "File b.txt"}));
        const qsizetype b_begins = whole.points.indexOf("before MAIL", whole.points.indexOf("after message File a.txt"));
        QVERIFY(b_begins > 0);
        const int kill_at = int(whole.points.lastIndexOf("after store", b_begins)) + 1;
        QVERIFY(kill_at > whole.points.indexOf("after message File a.txt"));

        Scene scene(_server, per_file_recipient());
        prepare(scene);
        _server.clear();
        QVERIFY(child_run(scene, kill_at).killed);
        QCOMPARE(subjects(_server.received()), QStringList{"File a.txt"});
        child_run(scene, 0);
        QCOMPARE(subjects(_server.received()), (QStringList{"File a.txt", "File b.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList());
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), 0);
    }

    // New files arrive between runs; each run may be killed at any store write or SMTP step.
    // Whatever the kill, no file goes out twice, and a file parked as possibly sent is one
    // whose mail may have been with the server at the kill: its note, written right before
    // its end marker, stood. Every other file goes out once. Also with a server that offers
    // PIPELINING, where the sender, the recipient and DATA go over in one write.
    void kills_park_only_the_mail_in_flight_data() {
        QTest::addColumn<QString>("listener");
        QTest::newRow("command by command") << "plain";
        QTest::newRow("pipelined") << "pipelining";
    }
    void kills_park_only_the_mail_in_flight() {
        QFETCH(QString, listener);
        const unsigned seed = sequence_seed(4104);
        std::mt19937 random(seed);
        Scene scene(_server, per_file_recipient());
        scene.use_listener(_server, listener);
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["copy_file_to"] = scene.files.filePath(QStringLiteral("copies")).toStdString();
        });
        QStringList names;
        std::set<QString> in_flight_at_a_kill;
        int kills = 0;
        const auto check = [&](int step) {
            const QString where = QStringLiteral("seed %1, step %2: ").arg(seed).arg(step);
            std::map<QString, int> mailed;
            for (const ReceivedMail &mail : _server.received()) ++mailed[top_header(mail.data, "Subject").mid(5)];
            for (const QString &name : names)
                QVERIFY2(mailed[name] <= 1, qPrintable(where + name + QStringLiteral(" went out twice")));
            for (const QString &name : scene.names_in(QStringLiteral("error")))
                QVERIFY2(in_flight_at_a_kill.count(base_of(name)),
                         qPrintable(where + name + QStringLiteral(" was parked, but its mail had not begun at a kill")));
        };
        for (int step = 0; step < 200; ++step) {
            const int waiting = int(scene.names_in(QString()).size());
            if (waiting == 0 || random() % 3 == 0) {
                for (int i = 0, count = 1 + int(random() % 3); i < count; ++i) {
                    names << QStringLiteral("f%1.txt").arg(names.size(), 3, 10, QLatin1Char('0'));
                    scene.write(names.back(), names.back().toLatin1() + " content");
                }
                continue;
            }
            const int kill_at = random() % 4 == 0 ? 0 : 1 + int(random() % points_of_a_run(waiting));
            const ChildRun run = child_run(scene, kill_at);
            if (run.killed) {
                ++kills;
                in_flight_at_a_kill.insert(run.in_flight());
            }
            check(step);
            if (QTest::currentTestFailed()) return;
        }
        child_run(scene, 0);
        check(-1);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(kills > 40, qPrintable(QStringLiteral("seed %1: %2 runs were killed").arg(seed).arg(kills)));
        std::map<QString, int> mailed;
        for (const ReceivedMail &mail : _server.received()) ++mailed[top_header(mail.data, "Subject").mid(5)];
        const QStringList parked = scene.names_in(QStringLiteral("error"));
        for (const QString &name : names)
            QVERIFY2(parked.contains(name) || mailed[name] == 1,
                     qPrintable(QStringLiteral("seed %1: %2 was never mailed").arg(seed).arg(name)));
        QCOMPARE(scene.names_in(QString()), QStringList());
        // Each parked file is named by a warning (twice, when a kill fell between the warning
        // and the park), and no other.
        std::set<QString> warned, in_error;
        for (const EventRecord &event : scene.fixture.storage->list_events(1000))
            if (event.event_type == QLatin1String("workflow_file_possibly_sent")) warned.insert(QFileInfo(event.reference).fileName());
        for (const QString &name : parked) in_error.insert(name);
        QCOMPARE(warned, in_error);
    }

    // A writer writes files again at any moment, also while their mail is with the server and
    // between the mail and the move; some runs are killed. Each version has its own content
    // of one size, and one written within the second of the version before differs from it
    // only in the nanoseconds of its time. No version goes out twice; whatever the program
    // moves or copies away was mailed; and the last version of every file goes out.
    void files_written_again_are_never_lost_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("copied, then moved to the success folder") << "copy";
        QTest::newRow("copied to an archive folder, then moved") << "archive";
        QTest::newRow("deleted") << "delete";
    }
    void files_written_again_are_never_lost() {
        QFETCH(QString, action);
        const unsigned seed = sequence_seed(5205);
        std::mt19937 random(seed);
        Scene scene(_server, per_file_recipient());
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        scene.update([&](Workflow &workflow) {
            if (action == QLatin1String("delete")) workflow.config["actions"]["delete_after_success"] = true;
            if (action == QLatin1String("copy")) workflow.config["actions"]["copy_file_to"] = copies.toStdString();
            if (action == QLatin1String("archive")) workflow.config["actions"]["archive_to"] = copies.toStdString();
        });
        std::map<QString, QByteArray> latest;  // file name: its content as last written
        // Versions that left the folder by the program's hand (they were not written over).
        std::vector<std::pair<QString, QByteArray>> gone;
        std::set<QString> in_flight_at_a_kill;
        int version = 0;
        const auto next_content = [&] { return QStringLiteral("version %1").arg(++version, 6, 10, QLatin1Char('0')).toLatin1(); };
        const auto mailed = [&] {
            std::map<QByteArray, int> contents;
            for (const ReceivedMail &mail : _server.received()) ++contents[mime_leaves(mail.data).back().decoded];
            return contents;
        };
        // A run killed while it copied leaves its temporary file, which the next run removes.
        const auto check = [&](int step, bool killed) {
            const QString where = QStringLiteral("seed %1, step %2: ").arg(seed).arg(step);
            const auto contents = mailed();
            for (const auto &[content, count] : contents)
                QVERIFY2(count == 1, qPrintable(where + QString::fromLatin1(content) + QStringLiteral(" went out twice")));
            for (const QString &folder : {scene.files.filePath(QStringLiteral("in/sent")), copies}) {
                for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
                    if (killed && name.endsWith(QLatin1String(file_moves::TEMPORARY_SUFFIX))) continue;
                    QFile file(QDir(folder).filePath(name));
                    QVERIFY(file.open(QIODevice::ReadOnly));
                    const QByteArray content = file.readAll();
                    QVERIFY2(contents.count(content),
                             qPrintable(where + name + QStringLiteral(" in ") + folder + QStringLiteral(" was never mailed: ") +
                                        QString::fromLatin1(content)));
                }
            }
            // A version the program held aside never comes back beside a newer one.
            for (const QString &name : scene.names_in(QString()))
                QVERIFY2(base_of(name) + QStringLiteral(".txt") == name,
                         qPrintable(where + name + QStringLiteral(" appeared in the watched folder")));
            QStringList parked;
            for (const QString &name : scene.names_in(QStringLiteral("error"))) {
                QVERIFY2(in_flight_at_a_kill.count(base_of(name)),
                         qPrintable(where + name + QStringLiteral(" was parked, but its mail had not begun at a kill")));
                parked << base_of(name) + QStringLiteral(".txt");
            }
            for (const auto &[name, content] : gone)
                QVERIFY2(contents.count(content) || parked.contains(name),
                         qPrintable(where + name + QStringLiteral(" left the folder unmailed: ") + QString::fromLatin1(content)));
        };
        // Each version the test writes takes a second of its own, some days back.
        const QDateTime past = QDateTime::currentDateTime().addDays(-3);
        for (int step = 0; step < 120; ++step) {
            const int waiting = int(scene.names_in(QString()).size());
            if (waiting == 0 || random() % 3 == 0) {
                const QString name = QStringLiteral("f%1.txt").arg(random() % 6);
                if (latest.count(name) && !QFile::exists(QDir(scene.source).filePath(name))) gone.emplace_back(name, latest[name]);
                latest[name] = next_content();
                const QString path = scene.write(name, latest[name]);
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite) &&
                        file.setFileTime(past.addSecs(version), QFileDevice::FileModificationTime));
                continue;
            }
            const int points = points_of_a_run(waiting);
            const int rewrite_at = 1 + int(random() % points);
            // Some kills fall right after the writer's: while the version it wrote beside is
            // held aside for its copies and move, say.
            const int kill_at = random() % 3 == 0   ? rewrite_at + 1 + int(random() % points)
                                : random() % 2 == 0 ? rewrite_at + 1 + int(random() % 4)
                                                    : 0;
            const QByteArray rewrite = next_content();
            const ChildRun run = child_run(scene, kill_at, rewrite_at, rewrite);
            for (const QByteArray &note : run.notes) {  // at most one: "rewrote NAME over" or "anew"
                const QString name = QString::fromLatin1(note.split(' ').value(1)) + QStringLiteral(".txt");
                if (note.endsWith(" anew") && latest.count(name)) gone.emplace_back(name, latest[name]);
                latest[name] = rewrite;
            }
            if (run.killed) in_flight_at_a_kill.insert(run.in_flight());
            check(step, run.killed);
            if (QTest::currentTestFailed()) return;
        }
        for (int pass = 0; pass < 2; ++pass) child_run(scene, 0);
        check(-1, false);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(scene.names_in(QString()), QStringList());
        const auto contents = mailed();
        const QStringList parked = scene.names_in(QStringLiteral("error"));
        for (const auto &[name, content] : latest)
            QVERIFY2(parked.contains(name) || contents.count(content),
                     qPrintable(QStringLiteral("seed %1: the last version of %2 was never mailed: %3")
                                    .arg(seed)
                                    .arg(name, QString::fromLatin1(content))));
    }

    // A file whose mail the server took without confirming it is parked; the run is killed at
    // each point from that mail to the run's end, so also after the park moved the file into
    // the error folder and before the record that the move was done. The user then puts the
    // file back from the error folder, as the warning advises: the next run mails it once
    // more and parks it again. A file the kill left in the watched folder is parked by the
    // next run without a mail.
    void park_cut_short_then_put_back_goes_out_once_data() {
        QTest::addColumn<bool>("copied_back");
        QTest::newRow("moved back") << false;
        QTest::newRow("copied back with its times") << true;
    }
    void park_cut_short_then_put_back_goes_out_once() {
        QFETCH(bool, copied_back);
        SmtpTimeouts timeouts = SmtpTimeouts::uniform(10000);
        timeouts.data_end_ms = 5000;  // above any delay of a loaded machine: only the drop parks the file
        const QString name = QStringLiteral("dropped.txt");
        // A run left alone shows the points from the mail to the run's end.
        Scene dry(_server, per_file_recipient(), timeouts);
        dry.write(name);
        const ChildRun whole = child_run(dry, 0);
        QCOMPARE(dry.names_in(QStringLiteral("error")), QStringList{name});
        const qsizetype mailed = whole.points.indexOf("after message File dropped.txt");
        QVERIFY(mailed > 0);
        int put_back = 0;
        for (qsizetype at = mailed + 1; at < whole.points.size(); ++at) {
            const QString where = QStringLiteral("killed at %1 (%2): ").arg(at + 1).arg(QString::fromLatin1(whole.points[at]));
            _server.clear();
            Scene scene(_server, per_file_recipient(), timeouts);
            const QString path = scene.write(name);
            QVERIFY2(child_run(scene, int(at) + 1).killed, qPrintable(where + QStringLiteral("not killed")));
            QCOMPARE(int(_server.received().size()), 1);
            const QString parked = QDir(scene.source).filePath(QStringLiteral("error/") + name);
            const bool back = QFile::exists(parked);
            if (back) {
                ++put_back;
                if (copied_back) {
                    QVERIFY(QFile::copy(parked, path));
                    QFile copy(path);
                    QVERIFY(copy.open(QIODevice::ReadWrite) &&
                            copy.setFileTime(QFileInfo(parked).lastModified(), QFileDevice::FileModificationTime));
                    QVERIFY(QFile::remove(parked));
                } else {
                    QVERIFY(QFile::rename(parked, path));
                }
            }
            QVERIFY(!child_run(scene, 0).killed);
            QVERIFY2(int(_server.received().size()) == (back ? 2 : 1),
                     qPrintable(where + QStringLiteral("mails: %1").arg(_server.received().size())));
            QVERIFY2(scene.names_in(QString()).isEmpty(), qPrintable(where + scene.names_in(QString()).join(QLatin1Char(','))));
            QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{name});
        }
        QVERIFY(put_back > 0);
    }

    // A user moves or copies (with its times) every parked file back into the watched folder
    // now and then: each time, the file goes out once more. Files are parked by kills while
    // their mail is with the server, by a server that takes a mail and drops the line before
    // answering ("dropped"), and by a recipient the server always refuses ("refused"), which
    // is parked after three failed runs, counted again from each time it is moved back.
    void files_moved_back_go_out_once() {
        const unsigned seed = sequence_seed(6306);
        std::mt19937 random(seed);
        SmtpTimeouts timeouts = SmtpTimeouts::uniform(10000);
        timeouts.data_end_ms = 5000;  // above any delay of a loaded machine: only the drop parks a file
        Scene scene(_server, per_file_recipient(), timeouts);
        QStringList names;
        std::map<QString, int> mails_before_request;    // mails of the file when it was last put in the folder
        std::map<QString, bool> may_be_parked;          // in flight at a kill since then
        std::map<QString, int> clean_runs_since_request;
        std::map<QString, bool> killed_since_request;
        const auto mails = [&] {
            std::map<QString, int> count;
            for (const ReceivedMail &mail : _server.received()) ++count[top_header(mail.data, "Subject").mid(5)];
            return count;
        };
        const auto requested = [&](const QString &name) {
            mails_before_request[name] = mails()[name];
            may_be_parked[name] = false;
            clean_runs_since_request[name] = 0;
            killed_since_request[name] = false;
        };
        const QString error = QDir(scene.source).filePath(QStringLiteral("error"));
        int moved_back = 0;
        // A sequence that has moved few files back by its end goes on until it has (a seed
        // decides how many files get parked, and when).
        for (int step = 0; step < 200 || (moved_back <= 20 && step < 600); ++step) {
            const QString where = QStringLiteral("seed %1, step %2: ").arg(seed).arg(step);
            const int choice = int(random() % 6);
            if (choice == 0 || names.isEmpty()) {
                QString name = QStringLiteral("f%1.txt").arg(names.size(), 2, 10, QLatin1Char('0'));
                for (const QString &special : {QStringLiteral("dropped.txt"), QStringLiteral("refused.txt")})
                    if (!names.contains(special) && random() % 4 == 0) name = special;
                names << name;
                scene.write(name, name.toLatin1() + " content");
                requested(name);
                continue;
            }
            if (choice == 1) {
                for (const QString &name : QDir(error).entryList(QDir::Files)) {
                    const QString from = QDir(error).filePath(name), to = QDir(scene.source).filePath(name);
                    if (random() % 2) {
                        QVERIFY(QFile::rename(from, to));
                    } else {
                        QVERIFY(QFile::copy(from, to));
                        QFile copy(to);
                        QVERIFY(copy.open(QIODevice::ReadWrite) &&
                                copy.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime));
                        QVERIFY(QFile::remove(from));  // a copy would stand in the way of the next park
                    }
                    requested(name);
                    ++moved_back;
                }
                continue;
            }
            const int waiting = int(scene.names_in(QString()).size());
            const int kill_at = random() % 3 == 0 ? 1 + int(random() % points_of_a_run(waiting)) : 0;
            const ChildRun run = child_run(scene, kill_at);
            if (run.killed) {
                may_be_parked[run.in_flight() + QStringLiteral(".txt")] = true;
                for (const QString &name : names) killed_since_request[name] = true;
            }
            const auto count = mails();
            const QStringList parked = scene.names_in(QStringLiteral("error"));
            for (const QString &name : names) {
                const int since = (count.count(name) ? count.at(name) : 0) - mails_before_request[name];
                if (!run.killed) ++clean_runs_since_request[name];
                QVERIFY2(since <= 1, qPrintable(where + name + QStringLiteral(" went out twice for one request")));
                if (name == QLatin1String("refused.txt")) {
                    QCOMPARE(since, 0);
                    // Parked at its third failed run since it was put in the folder, not before.
                    if (clean_runs_since_request[name] >= 3)
                        QVERIFY2(parked.contains(name), qPrintable(where + QStringLiteral("refused.txt not parked")));
                    else if (!killed_since_request[name])
                        QVERIFY2(!parked.contains(name), qPrintable(where + QStringLiteral("refused.txt parked too soon")));
                } else if (name == QLatin1String("dropped.txt")) {
                    // Taken by the server and parked; or parked by a kill once its note before the end stood.
                    if (!run.killed)
                        QVERIFY2(parked.contains(name) && (since == 1 || may_be_parked[name]), qPrintable(where + name));
                } else {
                    if (parked.contains(name) && since == 0)
                        QVERIFY2(may_be_parked[name], qPrintable(where + name + QStringLiteral(" parked, not in flight at a kill")));
                    if (!run.killed && !parked.contains(name))
                        QVERIFY2(since == 1, qPrintable(where + name + QStringLiteral(" did not go out")));
                }
            }
            if (QTest::currentTestFailed()) return;
        }
        QVERIFY2(moved_back > 20, qPrintable(QStringLiteral("seed %1: %2 files were moved back").arg(seed).arg(moved_back)));
    }

    // The memory a run leaves is kept by the store for the next run of the workflow in this
    // process. Between runs here and runs of another process (one started after a kill, whose
    // writes this process never saw), the window resets the memory, edits the workflow or
    // saves it whole, an import brings an earlier memory or none, and files are written,
    // written again and removed. The model: a version goes out at a run exactly when the
    // memory as stored does not hold it, so a stale kept memory shows as a mail too many or
    // one missing (and the tests' comparison of each kept memory with the table ends the run).
    void kept_memory_follows_every_writer() {
        const unsigned seed = sequence_seed(1217);
        qInfo("kept memory: seed %u", seed);
        std::mt19937 random(seed);
        Scene scene(_server, per_file_recipient({{"send_delay_ms", 0}}));
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["move_file_to"] = scene.source.toStdString(); });
        std::map<QString, int> versions;    // of the files in the folder
        std::map<QString, int> written;     // the last version written of each name, also of one removed since
        std::map<QString, int> remembered;  // the version the stored memory holds of each name
        std::vector<std::pair<Workflow, std::map<QString, int>>> exports;  // memories an import may bring back
        const auto mailed_since = [&](std::size_t before) {
            QStringList names;
            const std::vector<ReceivedMail> mails = _server.received();
            for (std::size_t i = std::size_t(before); i < mails.size(); ++i) names << top_header(mails[i].data, "Subject").mid(5);
            names.sort();
            return names;
        };
        int runs = 0, runs_mailing = 0;
        for (int step = 0; step < 160; ++step) {
            const QString where = QStringLiteral("seed %1, step %2: ").arg(seed).arg(step);
            const int choice = int(random() % 10);
            if (choice <= 1 || versions.empty()) {  // a new file, or a new version of one
                const QString name = choice == 0 || versions.empty()
                                         ? QStringLiteral("f%1.txt").arg(step, 3, 10, QLatin1Char('0'))
                                         : std::next(versions.begin(), std::ptrdiff_t(random() % versions.size()))->first;
                const int version = versions[name] = ++written[name];
                // Each version of its own size: a version tells from the next by its stamp.
                QVERIFY(!scene.write(name, name.toLatin1() + QByteArray(version, '+')).isEmpty());
            } else if (choice == 2) {
                const QString name = std::next(versions.begin(), std::ptrdiff_t(random() % versions.size()))->first;
                QVERIFY(QFile::remove(QDir(scene.source).filePath(name)));
                versions.erase(name);
            } else if (choice <= 5) {  // a run here, or in a program started anew
                QStringList expected;
                for (const auto &[name, version] : versions)
                    if (remembered[name] != version) expected << name;
                const std::size_t before = _server.received().size();
                if (choice == 5) {
                    QVERIFY2(!child_run(scene, 0).killed, qPrintable(where + QStringLiteral("the child run was killed")));
                } else {
                    QVERIFY2(scene.run().status != QLatin1String("error"), qPrintable(where + QStringLiteral("the run failed")));
                    QVERIFY(_server.wait_for_connections_ended());
                }
                const QStringList mailed = mailed_since(before);
                QVERIFY2(mailed == expected, qPrintable(where + QStringLiteral("mailed [%1], expected [%2]")
                                                                    .arg(mailed.join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")))));
                for (const auto &[name, version] : versions) remembered[name] = version;
                ++runs;
                runs_mailing += !expected.isEmpty();
            } else if (choice == 6) {  // the window's reset: an empty memory replaces the stored one
                scene.update([](Workflow &workflow) { workflow.config["runtime"] = Json::object(); });
                remembered.clear();
            } else if (choice == 7) {  // edited in the window, which reads and saves no memory; or saved whole
                const bool whole = random() % 2;
                Workflow workflow = *scene.fixture.storage->get_workflow(scene.workflow_id, whole);
                workflow.config["trigger"]["interval_seconds"] = 60 + int(random() % 900);
                scene.fixture.storage->save_workflow(workflow);
            } else if (choice == 8) {  // exported, to be imported later
                exports.emplace_back(scene.stored(), remembered);
            } else if (!exports.empty()) {  // an import: an earlier memory replaces the stored one, or none comes
                const auto &[exported, memory] = exports[std::size_t(random()) % exports.size()];
                Workflow workflow = exported;
                const bool brings_memory = random() % 3 != 0;
                if (!brings_memory) workflow.config.erase("runtime");
                scene.fixture.storage->save_workflow(workflow, true);
                if (brings_memory) remembered = memory;
            }
        }
        QVERIFY2(runs > 40 && runs_mailing > 20, qPrintable(QStringLiteral("seed %1: %2 runs, %3 mailed").arg(seed).arg(runs).arg(runs_mailing)));
    }

private:
    // A run in a child, and what the server keeps of it: a run killed right after a message's
    // end went over leaves the server to read that end in its own time.
    ChildRun child_run(const Scene &scene, int kill_at, int rewrite_at = 0, const QByteArray &rewrite = {}) const {
        const ChildRun run = run_child(scene, kill_at, rewrite_at, rewrite);
        if (!_server.wait_for_connections_ended())
            QTest::qFail("the server still holds a connection of a child run", __FILE__, __LINE__);
        return run;
    }

    SmtpTestServer _server;
};

ENVELORIX_KILL_TEST_MAIN(SendFolderKillsTest)

#include "tst_send_folder_kills.moc"
