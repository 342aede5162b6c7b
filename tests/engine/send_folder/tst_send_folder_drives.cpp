// A watched folder on a drive that is not the local disk (a USB drive in exFAT, a network
// share, a FUSE mount): each mailed file is mailed once and moved or deleted as the user chose,
// or stays visible where it was with one clear message; never hidden, failed or parked. On
// FUSE mounts where the machine has them, and through the seam for each answer such a drive
// gives (no rename without replacing, no hard links, renames refused, files numbered anew).

#include "envelorix/engine/shared/file_moves.h"
#include "tests/engine/send_folder/send_folder_scene.h"
#include "tests/support/fuse_drive.h"
#include "tests/support/mail_service_options.h"

#include <QDirIterator>
#include <QStorageInfo>

#include <QRandomGenerator>

#include <cerrno>
#include <map>
#include <optional>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Every entry in the folder, hidden ones too.
QStringList all_entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The files directly in `folder`, hidden ones too.
QStringList files_in(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

quint64 file_number(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Gives the file a new number as a drive mounted again may: a copy with the same content and
// times takes its name.
bool renumber(const QString &path) {
    const QString copy = path + QStringLiteral(".renumbered");
    struct stat before {};
    if (::stat(QFile::encodeName(path).constData(), &before) != 0 || !QFile::copy(path, copy)) return false;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0) == 0 &&
           ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0;
}

// The scene's engine anew, as after a restart, taking `roots` for the removable-drive roots.
void use_removable_roots(Scene &scene, const QStringList &roots) {
    WorkflowServiceOptions options = test::engine_options();
    options.drive.removable_roots = roots;
    scene.fixture.engine = std::make_shared<TestWorkflowService>(
        scene.fixture.storage, scene.fixture.logger, [&scene] { return scene.fixture.language; }, std::move(options));
}

// A test point of the scene's engine that pulls the drive at the `nth` time the run reaches
// `point`, while it lives.
struct PullAt {
    PullAt(Scene &scene, FuseDrive &drive, FuseDrive::Pull how, const QString &point, int nth) : _scene(scene) {
        scene.at_point = [&drive, how, point, nth, this](const char *at, const QString &) {
            if (pulled || point != QLatin1String(at) || ++seen != nth) return;
            pulled = drive.pull(how);
        };
    }
    ~PullAt() { _scene.at_point = {}; }
    PullAt(const PullAt &) = delete;
    PullAt &operator=(const PullAt &) = delete;
    int seen = 0;
    bool pulled = false;

private:
    Scene &_scene;
};

// Acts each time the scene's run reaches `point`, while it lives.
struct ActAt {
    ActAt(Scene &scene, const QString &point, const std::function<void(const QString &path)> &act) : _scene(scene) {
        scene.at_point = [point, act](const char *at, const QString &path) {
            if (point == QLatin1String(at)) act(path);
        };
    }
    ~ActAt() { _scene.at_point = {}; }
    ActAt(const ActAt &) = delete;
    ActAt &operator=(const ActAt &) = delete;

private:
    Scene &_scene;
};

}  // namespace

class SendFolderDrivesTest : public QObject {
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

    // A watched folder on exFAT, or on a drive that answers as exFAT does (no rename without
    // replacing, no hard links): the mailed file is moved, or deleted, and nothing is left
    // hidden in the folder; a second run mails nothing.
    void mailed_files_are_moved_on_other_drives_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<bool>("delete_it");
        for (const QString drive : {"exFAT", "seam"}) {
            QTest::addRow("%s, moved", qPrintable(drive)) << drive << false;
            QTest::addRow("%s, deleted", qPrintable(drive)) << drive << true;
        }
    }
    void mailed_files_are_moved_on_other_drives() {
        QFETCH(QString, drive);
        QFETCH(bool, delete_it);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EINVAL;
        answers.link = EPERM;
        const RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = delete_it;
        });
        Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        Scene::write_at(source + QStringLiteral("/sent/a.txt"), "the user's own a.txt");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QVERIFY2(all_entries(source) == QStringList{"sent"},
                 qPrintable(all_entries(source).join(", ") + " / " + result.detail + " / " +
                            QString::fromStdString(result.stats["delivery_details"].dump())));
        QCOMPARE(all_entries(source + QStringLiteral("/sent")),
                 delete_it ? QStringList{"a.txt"} : (QStringList{"a (2).txt", "a.txt"}));
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), 1);
    }

    // A watched folder whose drive refuses every rename, or every change: each mailed file
    // goes out once, is never failed nor parked, and stays where it was, visible, with one
    // clear message in the entry of its mail. Later runs try again without a word and mail
    // nothing, also without duplicate prevention: a file that never left has not come back.
    void refused_renames_leave_mailed_files_in_place_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("duplicate_prevention");
        QTest::newRow("bindfs --rename-deny") << "bindfs" << QStringList{"--rename-deny"} << true;
        QTest::newRow("bindfs --rename-deny, no duplicate prevention") << "bindfs" << QStringList{"--rename-deny"} << false;
        QTest::newRow("bindfs -r, no duplicate prevention") << "bindfs" << QStringList{"-r"} << false;
        QTest::newRow("seam") << "seam" << QStringList() << true;
        QTest::newRow("seam, no duplicate prevention") << "seam" << QStringList() << false;
    }
    void refused_renames_leave_mailed_files_in_place() {
        QFETCH(QString, drive);
        QFETCH(QStringList, options);
        QFETCH(bool, duplicate_prevention);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EPERM;
        answers.rename = EPERM;
        const bool read_only = options.contains(QStringLiteral("-r"));
        const RowDrive on(drive, answers, options);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = read_only ? on.mounted->path() + QStringLiteral("/in") : on.folder(QStringLiteral("in"), scene.source);
        if (read_only) Scene::write_at(on.mounted->backing_folder() + QStringLiteral("/in/a.txt"), "invoice");
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["filters"]["duplicate_prevention"] = duplicate_prevention;
        });
        if (!read_only) Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE(first.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(first), QStringList{"a.txt"});
        const QString detail = QString::fromStdString(first.stats["delivery_details"][0]["detail"].get<std::string>());
        QVERIFY2(detail.contains(QStringLiteral("stays where it is")), qPrintable(detail));
        for (int run = 0; run < 4; ++run) {
            const WorkflowExecutionResult later = scene.run();
            QVERIFY2(later.status == QLatin1String("idle"), qPrintable(later.status + ": " + later.detail));
            QCOMPARE(delivered_names(later, QStringLiteral("failed")), QStringList());
        }
        QCOMPARE(int(_server.received().size()), 1);
        QVERIFY(all_entries(source).contains(QStringLiteral("a.txt")));
        for (const QString &name : all_entries(source)) QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable(name));
        QVERIFY(!QFileInfo::exists(source + QStringLiteral("/error")));
        QVERIFY(scene.runtime().value("failed_files", Json::object()).empty());
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 0);
    }

    // A watched folder where the program may make no folder (the seam refuses it; as root no
    // rights refuse it): a file that may be renamed is still moved or deleted, without a folder of
    // the program's own beside it. Where files cannot be moved either, each file goes out once and
    // stays, the user is told once per workflow and folder what to change, and no file error counts.
    void folder_refusing_new_folders_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<bool>("renames");
        QTest::addColumn<bool>("delete_it");
        QTest::newRow("files movable, moved") << "seam" << true << false;
        QTest::newRow("files movable, deleted") << "seam" << true << true;
        QTest::newRow("files not movable") << "seam" << false << false;
        // Folders may be made there, renames are refused: the same message.
        QTest::newRow("files not movable, bindfs --rename-deny") << "bindfs" << false << false;
    }
    void folder_refusing_new_folders() {
        QFETCH(QString, drive);
        QFETCH(bool, renames);
        QFETCH(bool, delete_it);
        file_moves::DriveAnswers answers;
        answers.make_folder = EACCES;
        if (!renames) answers.rename = answers.rename_noreplace = EACCES;
        Scene scene(_server);
        const RowDrive on(drive, answers, {"--rename-deny"});
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        QVERIFY(QDir().mkpath(source + QStringLiteral("/sent")));
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = delete_it;
        });
        scene.source = source;
        scene.write(QStringLiteral("a.txt"), "invoice a");
        scene.write(QStringLiteral("b.txt"), "invoice b");
        const WorkflowExecutionResult first = scene.run();
        QCOMPARE(first.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(first), (QStringList{"a.txt", "b.txt"}));
        for (int run = 0; run < 2; ++run) {
            const WorkflowExecutionResult later = scene.run();
            QVERIFY2(later.status == QLatin1String("idle"), qPrintable(later.status + ": " + later.detail));
        }
        QCOMPARE(int(_server.received().size()), 2);
        for (const QString &name : all_entries(scene.source)) QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable(name));
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 0);
        if (renames) {
            QCOMPARE(all_entries(scene.source), QStringList{"sent"});
            QCOMPARE(all_entries(scene.source + QStringLiteral("/sent")),
                     delete_it ? QStringList() : (QStringList{"a.txt", "b.txt"}));
            QCOMPARE(scene.events_of_type(QStringLiteral("workflow_files_not_moved")), 0);
            return;
        }
        QCOMPARE(all_entries(scene.source), (QStringList{"a.txt", "b.txt", "sent"}));
        // A move was asked for: the text names the move only.
        const QString told = QStringLiteral("Files in %1 cannot be moved: %2. Allow changes there, or set "
                                            "the success folder to the watched folder.")
                                 .arg(QFileInfo(scene.source).absoluteFilePath(),
                                      QString::fromLocal8Bit(std::generic_category().message(on.mounted ? EPERM : EACCES)));
        for (const Json &entry : first.stats["delivery_details"]) {
            const QString detail = py_str(entry["detail"]);
            QVERIFY2(detail.contains(told), qPrintable(detail));
        }
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_files_not_moved")), 1);
        for (const EventRecord &event : scene.fixture.storage->list_events(1000))
            if (event.event_type == QLatin1String("workflow_files_not_moved")) QCOMPARE(event.message, told);
    }

    // The move after a mail fails once; then the drive is mounted again and numbers its files
    // anew: the file is known as the one mailed, moved, and not mailed again.
    void renumbered_drive_mails_once_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("exFAT mounted again") << "exFAT";
        QTest::newRow("seam") << "seam";
    }
    void renumbered_drive_mails_once() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.renumbers = true;
        RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        std::optional<FuseDrive> &mounted = on.mounted;
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        // The success folder's name is held by a file: the move fails.
        const QString done = (mounted ? mounted->path() : scene.files.path()) + QStringLiteral("/done");
        Scene::write_at(done, "in the way");
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["move_file_to"] = done;
        });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QVERIFY(QFile::exists(path));
        QVERIFY(QFile::remove(done));
        const quint64 before = file_number(path);
        if (mounted) {
            // Other files looked at first take the numbers the drive hands out anew.
            for (int i = 0; i < 3; ++i) Scene::write_at(mounted->path() + QStringLiteral("/other%1.txt").arg(i), "x");
            QVERIFY(mounted->remount());
            for (int i = 0; i < 3; ++i) file_number(mounted->path() + QStringLiteral("/other%1.txt").arg(i));
        } else {
            QVERIFY(renumber(path));
        }
        QVERIFY2(file_number(path) != before, "the file keeps its number");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList());
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(all_entries(source), QStringList());
        QCOMPARE(all_entries(done), QStringList{"a.txt"});
    }

    // A drive pulled while a run handles a mailed file (right after its mail, while the file is
    // held aside, while it is copied to the archive or moved, or takes its name through a
    // placeholder, or between the look before its delete and the unlink), by a lazy unmount or a killed
    // daemon, then plugged in again, as a generated sequence of writes and runs: every version
    // is mailed once, never twice; the run that lost its folder fails with the system's reason;
    // once the drive is back for good each mailed version is in the archive once and moved
    // (or deleted) as chosen, nothing is left held aside, and no file is left unmailed. A killed
    // exFAT daemon may lose what it had not written to the image: a version may then be gone
    // without trace, or be back where it was, but is never mailed twice.
    void pulled_drive_mails_each_version_once_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("pull");
        QTest::addColumn<bool>("delete_it");
        QTest::addColumn<quint32>("seed");
        const auto exfat = int(FuseDrive::Kind::ExFat), bindfs = int(FuseDrive::Kind::BindFs);
        const auto lazy = int(FuseDrive::Pull::Lazy), kill = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("exFAT, lazy unmount, moved") << exfat << lazy << false << 6701u;
        QTest::newRow("exFAT, lazy unmount, deleted") << exfat << lazy << true << 6702u;
        QTest::newRow("exFAT, daemon killed, moved") << exfat << kill << false << 6703u;
        QTest::newRow("exFAT, daemon killed, deleted") << exfat << kill << true << 6704u;
        QTest::newRow("bindfs, lazy unmount, moved") << bindfs << lazy << false << 6705u;
        QTest::newRow("bindfs, daemon killed, deleted") << bindfs << kill << true << 6706u;
    }
    void pulled_drive_mails_each_version_once() {
        QFETCH(int, kind);
        QFETCH(int, pull);
        QFETCH(bool, delete_it);
        QFETCH(quint32, seed);
        const auto how = FuseDrive::Pull(pull);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const bool may_lose = FuseDrive::Kind(kind) == FuseDrive::Kind::ExFat && how == FuseDrive::Pull::KillDaemon;
        const QString source = drive.path() + QStringLiteral("/in");
        const QString archive = drive.path() + QStringLiteral("/archive");
        QVERIFY(QDir().mkpath(source));
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["archive_to"] = archive;
            workflow.config["actions"]["delete_after_success"] = delete_it;
        });
        QRandomGenerator random(seed);
        const QStringList points = {"mailed", "held", "copying", "moving", "placeholder", "deleting"};
        QStringList written;
        int step = 0;
        const auto where = [&](const QString &what) {
            return QStringLiteral("seed %1, step %2: %3").arg(seed).arg(step).arg(what);
        };
        const auto mails_of = [&] {
            std::map<QString, int> mails;
            for (const QString &subject : subjects(_server.received())) ++mails[subject.mid(5)];  // "File v00.txt"
            return mails;
        };
        const auto none_twice = [&] {
            for (const auto &[name, count] : mails_of())
                if (count > 1) return where(name + QStringLiteral(" was mailed %1 times").arg(count));
            return QString();
        };
        for (; step < 6; ++step) {
            const int count = 1 + int(random.bounded(3));
            for (int i = 0; i < count; ++i) {
                const QString name = QStringLiteral("v%1.txt").arg(written.size(), 2, 10, QLatin1Char('0'));
                QVERIFY2(!Scene::write_at(source + QLatin1Char('/') + name, "version " + name.toUtf8()).isEmpty(),
                         qPrintable(where(QStringLiteral("could not write ") + name)));
                written << name;
            }
            const QString point = points[int(random.bounded(qsizetype(points.size())))];
            const int nth = 1 + int(random.bounded(count));
            const bool pulls = random.bounded(4) != 0;
            WorkflowExecutionResult result;
            bool pulled = false;
            {
                PullAt at(scene, drive, how, pulls ? point : QString(), nth);
                result = scene.run();
                pulled = at.pulled;
            }
            QVERIFY2(none_twice().isEmpty(), qPrintable(none_twice()));
            if (!pulled) continue;
            // The folder went with its drive: the run fails and says why, not "still changing".
            QVERIFY2(result.status == QLatin1String("error") && result.detail.contains(QStringLiteral("Folder not found")),
                     qPrintable(where(QStringLiteral("pulled at %1: %2 / %3 / %4")
                                          .arg(point, result.status, result.summary, result.detail))));
            // Runs made while it is away mail nothing and forget nothing.
            QCOMPARE(scene.run().status, QStringLiteral("error"));
            QVERIFY2(drive.plug_in(), qPrintable(where(drive.skip_reason())));
        }
        for (int run = 0; run < 3; ++run) scene.run();
        QVERIFY2(none_twice().isEmpty(), qPrintable(none_twice()));
        const std::map<QString, int> mails = mails_of();
        const QStringList left = entries_below(source), archived = entries_below(archive);
        const QString state = where(QStringLiteral("in: %1; archive: %2").arg(left.join(", "), archived.join(", ")));
        for (const QString &name : written) {
            const bool mailed = mails.count(name) > 0;
            const bool in_source = left.contains(name), moved = left.contains(QStringLiteral("sent/") + name);
            // Lost by a killed exFAT daemon, unmailed: gone without trace.
            if (!mailed) {
                QVERIFY2(may_lose && !in_source && !moved, qPrintable(name + QStringLiteral(" was not mailed; ") + state));
                continue;
            }
            // A move a killed exFAT daemon lost leaves the mailed version back where it was.
            QVERIFY2(!in_source || may_lose, qPrintable(name + QStringLiteral(" stays in the watched folder; ") + state));
            QVERIFY2(moved == !delete_it || (may_lose && !moved), qPrintable(name + QStringLiteral(" was not moved; ") + state));
            QVERIFY2(archived.contains(name) || may_lose, qPrintable(name + QStringLiteral(" is not archived; ") + state));
        }
        // Nothing held aside, no numbered second copy, no half-made copy of the program's.
        for (const QString &entry : left + archived) {
            QVERIFY2(!entry.contains(QStringLiteral(".envelorix-claim-")), qPrintable(state));
            QVERIFY2(!entry.contains(QStringLiteral(" (2)")), qPrintable(state));
            QVERIFY2(!entry.endsWith(QString::fromLatin1(file_moves::TEMPORARY_SUFFIX)), qPrintable(state));
        }
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_folder_skipped")), 0);
    }

    // A copy to an archive folder on exFAT, whose times keep less than the local disk's, while
    // the move after the mail keeps failing: one copy per version however often the move is
    // tried; beside a user's own file of that name, one numbered copy, which stays the only one.
    void archive_copy_once_per_version_on_coarse_drives_data() {
        QTest::addColumn<bool>("users_file");
        QTest::newRow("archive empty") << false;
        QTest::newRow("the user's a.txt in the archive") << true;
    }
    void archive_copy_once_per_version_on_coarse_drives() {
        QFETCH(bool, users_file);
        FuseDrive drive(FuseDrive::Kind::ExFat);
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        // The success folder is on a read-only share: every move fails after the copies.
        FuseDrive share(FuseDrive::Kind::BindFs, {"-r"});
        if (!share.mounted()) QSKIP(qPrintable(share.skip_reason()));
        QVERIFY(QDir().mkpath(share.backing_folder() + QStringLiteral("/done")));
        Scene scene(_server);
        const QString archive = drive.path() + QStringLiteral("/archive");
        const QString done = share.path() + QStringLiteral("/done");
        if (users_file) Scene::write_at(archive + QStringLiteral("/a.txt"), "the user's own");
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["archive_to"] = archive;
            workflow.config["actions"]["move_file_to"] = done;
        });
        // On the local disk the file's time has nanoseconds that the drive does not keep.
        const QString path = scene.write(QStringLiteral("a.txt"), "invoice");
        struct timespec times[2] = {{0, UTIME_OMIT}, {QDateTime::currentSecsSinceEpoch() - 60, 123456789}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        for (int run = 0; run < 4; ++run) scene.run();
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(all_entries(archive), users_file ? (QStringList{"a (2).txt", "a.txt"}) : QStringList{"a.txt"});
    }

    // A folder that refuses renames but allows deletes, "delete after success": the mailed
    // version is deleted, after a look that it still is that version; a version written after
    // the mail is not deleted and goes out as new. No message says the file cannot be deleted.
    void refused_renames_still_delete_the_mailed_version_data() {
        QTest::addColumn<QString>("drive");
        QTest::addColumn<bool>("written_after_mail");
        QTest::newRow("bindfs --rename-deny") << "bindfs" << false;
        QTest::newRow("bindfs --rename-deny, written again after the mail") << "bindfs" << true;
        QTest::newRow("seam") << "seam" << false;
    }
    void refused_renames_still_delete_the_mailed_version() {
        QFETCH(QString, drive);
        QFETCH(bool, written_after_mail);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EPERM;
        answers.rename = EPERM;
        const RowDrive on(drive, answers, {"--rename-deny"});
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = true;
        });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        WorkflowExecutionResult first;
        {
            ActAt after_mail(scene, QStringLiteral("mailed"), [&](const QString &) {
                if (written_after_mail) Scene::write_at(path, "invoice, corrected", 30);
            });
            first = scene.run();
        }
        QCOMPARE(delivered_names(first), QStringList{"a.txt"});
        const QString detail = py_str(first.stats["delivery_details"][0]["detail"]);
        QVERIFY2(!detail.contains(QStringLiteral("cannot be")), qPrintable(detail));
        QCOMPARE(QFileInfo::exists(path), written_after_mail);
        const WorkflowExecutionResult second = scene.run();
        QCOMPARE(delivered_names(second), written_after_mail ? QStringList{"a.txt"} : QStringList());
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(int(_server.received().size()), written_after_mail ? 2 : 1);
        QCOMPARE(all_entries(source), QStringList());
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_files_not_moved")), 0);
    }

    // A drive whose times are coarse and whose numbers do not last (exFAT): the mailed file
    // could not be moved, and a copy tool keeping times then wrote a new version of the same
    // size within the same second. The new version is not taken for the mailed one: it is
    // mailed, then moved.
    void same_second_version_on_coarse_drive_is_mailed_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("exFAT") << "exFAT";
        QTest::newRow("seam") << "seam";
    }
    void same_second_version_on_coarse_drive_is_mailed() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.renumbers = true;
        RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        const QString done = (on.mounted ? on.mounted->path() : scene.files.path()) + QStringLiteral("/done");
        Scene::write_at(done, "in the way");
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["move_file_to"] = done;
        });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), "version 1");
        // Whole seconds, as the drive keeps them.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {QDateTime::currentSecsSinceEpoch() - 60, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QVERIFY(QFile::exists(path));
        // The new version: same size, same second.
        QVERIFY(!Scene::write_at(path, "version 2").isEmpty());
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        QVERIFY(QFile::remove(done));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 2);
        QVERIFY(_server.received().back().data.contains("dmVyc2lvbiAy") || _server.received().back().data.contains("version 2"));
        QCOMPARE(all_entries(source), QStringList());
        QCOMPARE(all_entries(done), QStringList{"a.txt"});
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QCOMPARE(int(_server.received().size()), 2);
    }

    // A drive that can neither rename without replacing nor make a hard link: a move takes its
    // name through an empty placeholder of the program's own, and the drive is pulled between
    // the two steps. Once it is back, the next run removes that placeholder and finishes the
    // move, the file keeps its own name, and nothing is mailed twice; a placeholder left in the
    // watched folder (a version written after the mail, on its way back) is never mailed.
    void placeholder_left_by_a_pull_is_removed_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("pull");
        QTest::addColumn<bool>("written_after_mail");
        const auto exfat = int(FuseDrive::Kind::ExFat), bindfs = int(FuseDrive::Kind::BindFs);
        const auto lazy = int(FuseDrive::Pull::Lazy), kill = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("bindfs, lazy unmount, into the success folder") << bindfs << lazy << false;
        QTest::newRow("bindfs, daemon killed, into the success folder") << bindfs << kill << false;
        QTest::newRow("bindfs, lazy unmount, back into the watched folder") << bindfs << lazy << true;
        QTest::newRow("bindfs, daemon killed, back into the watched folder") << bindfs << kill << true;
        QTest::newRow("exFAT, lazy unmount, into the success folder") << exfat << lazy << false;
    }
    void placeholder_left_by_a_pull_is_removed() {
        QFETCH(int, kind);
        QFETCH(int, pull);
        QFETCH(bool, written_after_mail);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EINVAL;
        answers.link = EPERM;
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const QString source = drive.path() + QStringLiteral("/in");
        QVERIFY(QDir().mkpath(source + QStringLiteral("/sent")));
        Scene scene(_server);
        scene.use_drive(answers);
        scene.update([&](Workflow &workflow) { workflow.config["trigger"]["folder_path"] = source; });
        Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        bool pulled = false;
        scene.at_point = [&](const char *at, const QString &held) {
            // Written while it is held aside: the file goes back beside it.
            if (written_after_mail && QLatin1String(at) == QLatin1String("held"))
                Scene::write_at(held, "invoice, corrected", 30);
            if (!pulled && QLatin1String(at) == QLatin1String("placeholder"))
                pulled = drive.pull(FuseDrive::Pull(pull));
        };
        const WorkflowExecutionResult first = scene.run();
        scene.at_point = {};
        QVERIFY2(pulled, qPrintable(first.status + ": " + first.detail));
        QCOMPARE(delivered_names(first), QStringList{"a.txt"});
        QVERIFY(drive.plug_in());
        for (int run = 0; run < 3; ++run) scene.run();
        const QByteArray last = written_after_mail ? "invoice, corrected" : "invoice";
        QCOMPARE(int(_server.received().size()), written_after_mail ? 2 : 1);
        QCOMPARE(entries_below(source), (QStringList{"sent", "sent/a.txt"}));
        QFile moved(source + QStringLiteral("/sent/a.txt"));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), last);
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_folder_skipped")), 0);
    }

    // A drive that holds an archive folder is pulled while a copy lies there under its
    // temporary name. While the drive is out it cannot be asked (a dead mount, or the empty
    // mount point in its place, answers for it), yet it still holds the file: its record stays,
    // and once the drive is back the next run removes the file and the record goes. Nothing is
    // mailed twice.
    void partial_copy_left_by_a_pull_is_removed_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("pull");
        const auto exfat = int(FuseDrive::Kind::ExFat), bindfs = int(FuseDrive::Kind::BindFs);
        const auto lazy = int(FuseDrive::Pull::Lazy), kill = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("bindfs, lazy unmount") << bindfs << lazy;
        QTest::newRow("bindfs, daemon killed") << bindfs << kill;
        QTest::newRow("exFAT, lazy unmount") << exfat << lazy;
    }
    void partial_copy_left_by_a_pull_is_removed() {
        QFETCH(int, kind);
        QFETCH(int, pull);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const QString archive = drive.path() + QStringLiteral("/archive");
        QVERIFY(QDir().mkpath(archive));
        Scene scene(_server);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["archive_to"] = archive; });
        scene.write(QStringLiteral("a.txt"), "invoice");
        // The temporary files the records of the workflow's files note.
        const auto partial_records = [&] {
            std::size_t count = 0;
            for (const Json &record : scene.runtime().value("file_records", Json::object()))
                count += record.value("temporaries", Json::object()).size();
            return count;
        };
        {
            PullAt at(scene, drive, FuseDrive::Pull(pull), QStringLiteral("copying"), 1);
            const WorkflowExecutionResult first = scene.run();
            QVERIFY2(at.pulled, qPrintable(first.status + ": " + first.detail));
        }
        QCOMPARE(partial_records(), std::size_t(1));
        QVERIFY(drive.plug_in());
        for (int run = 0; run < 3; ++run) scene.run();
        const QString state = all_entries(archive).join(QStringLiteral(", "));
        for (const QString &entry : all_entries(archive))
            QVERIFY2(!entry.endsWith(QString::fromLatin1(file_moves::TEMPORARY_SUFFIX)), qPrintable(state));
        QCOMPARE(partial_records(), std::size_t(0));
        QCOMPARE(int(_server.received().size()), 1);
    }

    // A result folder on a drive of its own (the archive, the success folder, the error
    // folder), used by a run: the drive is pulled and its empty mount point left, or mounted
    // again after the user removed the folder. A pulled drive's folder is not made again on the
    // disk beneath: the file stays in the watched folder, the user reads why and which folder,
    // and once the drive is back the next run puts the file there, mailed once. A folder the
    // user removed from a drive that is there is made again.
    void result_folder_follows_its_drive_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("under");  // where on the drive the result folder is ("" for its root)
        QTest::addColumn<bool>("pulled");
        const auto exfat = int(FuseDrive::Kind::ExFat), bindfs = int(FuseDrive::Kind::BindFs);
        for (const char *folder : {"archive_to", "move_file_to", "error_move_file_to"})
            for (const int kind : {bindfs, exfat}) {
                const QByteArray name = FuseDrive::kind_name(FuseDrive::Kind(kind)).toUtf8();
                QTest::addRow("%s, %s, pulled", folder, name.constData()) << kind << QString(folder) << "results" << true;
                QTest::addRow("%s, %s, removed by the user, mounted again", folder, name.constData())
                    << kind << QString(folder) << "results" << false;
                // The drive's own root: its empty mount point stays when it is pulled.
                QTest::addRow("%s, %s, the drive's root, pulled", folder, name.constData())
                    << kind << QString(folder) << "" << true;
                // The user removes the result folder only, its parent stays on the drive.
                QTest::addRow("%s, %s, nested, removed by the user, mounted again", folder, name.constData())
                    << kind << QString(folder) << "customers/results" << false;
            }
    }
    void result_folder_follows_its_drive() {
        QFETCH(int, kind);
        QFETCH(QString, folder);
        QFETCH(QString, under);
        QFETCH(bool, pulled);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const bool fails = folder == QLatin1String("error_move_file_to");
        const QString results = under.isEmpty() ? drive.path() : drive.path() + QLatin1Char('/') + under;
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"][folder.toStdString()] = results;
            // No recipient: every file fails at once and is parked in the error folder.
            if (fails) workflow.config["recipients"]["to"] = "";
        });
        scene.write(QStringLiteral("a.txt"), "invoice a");
        scene.run();
        QCOMPARE(all_entries(results), QStringList{"a.txt"});
        if (pulled) {
            QVERIFY(drive.pull(FuseDrive::Pull::Lazy));
        } else {
            // Mounted again under another device number: a drive mounted meanwhile took its old one.
            QVERIFY(drive.pull(FuseDrive::Pull::Lazy));
            FuseDrive meanwhile{FuseDrive::Kind(kind)};
            QVERIFY(drive.plug_in());
            QVERIFY(QDir(results).removeRecursively());
        }
        scene.write(QStringLiteral("b.txt"), "invoice b");
        const WorkflowExecutionResult second = scene.run();
        const QString told = second.detail + QLatin1Char(' ') + QString::fromStdString(second.stats.dump());
        const QStringList mailed = fails ? QStringList() : QStringList{"b.txt"};
        QCOMPARE(delivered_names(second), mailed);
        if (!pulled) {
            QCOMPARE(all_entries(results), QStringList{"b.txt"});
            QVERIFY2(files_in(scene.source).isEmpty(), qPrintable(told));
            return;
        }
        // Nothing on the disk beneath the drive; the file stays, and the text names the folder.
        QCOMPARE(all_entries(drive.path()), QStringList());
        QCOMPARE(files_in(scene.source), QStringList{"b.txt"});
        const QString why = QStringLiteral("The folder %1 is not there: %2. Connect the drive that holds it, or choose "
                                           "another folder.")
                                .arg(results, QString::fromLocal8Bit(std::generic_category().message(ENOENT)));
        QVERIFY2(told.contains(why), qPrintable(told));
        // Runs while it is away change nothing and mail nothing.
        scene.run();
        QCOMPARE(all_entries(drive.path()), QStringList());
        QVERIFY(drive.plug_in());
        for (int run = 0; run < 2; ++run) scene.run();
        QCOMPARE(all_entries(results), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(files_in(scene.source), QStringList());
        QCOMPARE(subjects(_server.received()).count(QStringLiteral("File b.txt")), fails ? 0 : 1);
    }

    // A result folder on a removable drive that no run has used yet (a new workflow), its
    // drive away: pulled with its empty mount point left, its daemon killed, or its mount point
    // removed as the system does. The test takes the folder it mounts its drive in for the
    // removable-drive root. The mailed file stays in the watched folder, the user reads which
    // folder and to connect the drive, and nothing is made under the mount point; plugged in,
    // the next run puts the file there, mailed once.
    void new_result_folder_on_a_removable_drive_away_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("under");  // where on the drive the result folder is ("" for its root)
        QTest::addColumn<int>("how");        // a FuseDrive::Pull
        const int bindfs = int(FuseDrive::Kind::BindFs), exfat = int(FuseDrive::Kind::ExFat);
        const int lazy = int(FuseDrive::Pull::Lazy), killed = int(FuseDrive::Pull::KillDaemon),
                  removed = int(FuseDrive::Pull::MountPointRemoved);
        QTest::newRow("archive, bindfs, a folder on it, lazy unmount") << bindfs << "archive_to" << "results" << lazy;
        QTest::newRow("success folder, bindfs, the drive's root, lazy unmount") << bindfs << "move_file_to" << "" << lazy;
        QTest::newRow("success folder, bindfs, a folder on it, daemon killed")
            << bindfs << "move_file_to" << "results" << killed;
        QTest::newRow("error folder, bindfs, a folder on it, mount point removed")
            << bindfs << "error_move_file_to" << "results/error" << removed;
        QTest::newRow("archive, exFAT, the drive's root, lazy unmount") << exfat << "archive_to" << "" << lazy;
    }
    void new_result_folder_on_a_removable_drive_away() {
        QFETCH(int, kind);
        QFETCH(QString, folder);
        QFETCH(QString, under);
        QFETCH(int, how);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const bool fails = folder == QLatin1String("error_move_file_to");
        const QString results = under.isEmpty() ? drive.path() : drive.path() + QLatin1Char('/') + under;
        Scene scene(_server);
        use_removable_roots(scene, {drive.mount_root()});
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"][folder.toStdString()] = results;
            // No recipient: every file fails at once and is parked in the error folder.
            if (fails) workflow.config["recipients"]["to"] = "";
        });
        const FuseDrive::Pull pull = FuseDrive::Pull(how);
        QVERIFY(drive.pull(pull));
        scene.write(QStringLiteral("a.txt"), "invoice a");
        const WorkflowExecutionResult away = scene.run();
        const QString told = away.detail + QLatin1Char(' ') + QString::fromStdString(away.stats.dump());
        QCOMPARE(delivered_names(away), fails ? QStringList() : QStringList{"a.txt"});
        QCOMPARE(files_in(scene.source), QStringList{"a.txt"});
        QVERIFY2(told.contains(QStringLiteral("The folder %1 is not there").arg(results)) &&
                     told.contains(QStringLiteral("Connect the drive that holds it, or choose another folder.")),
                 qPrintable(told));
        if (pull == FuseDrive::Pull::Lazy) QCOMPARE(all_entries(drive.path()), QStringList());
        if (pull == FuseDrive::Pull::MountPointRemoved) QVERIFY2(!QFileInfo::exists(drive.path()), "the mount point was made");
        QVERIFY(drive.plug_in());
        for (int run = 0; run < 2; ++run) scene.run();
        QCOMPARE(all_entries(results), QStringList{"a.txt"});
        QCOMPARE(files_in(scene.source), QStringList());
        QCOMPARE(subjects(_server.received()).count(QStringLiteral("File a.txt")), fails ? 0 : 1);
    }

    // The archive and success folders on a drive of their own, over a generated sequence of
    // new files, runs, pulls (before a run, or right after a mail), plug-ins, remounts and the
    // user removing the archive folder, against a model of the drive: while the drive is away
    // nothing is made under its mount point; every file is mailed once; once the drive is
    // back for good, every file is in the success folder and every mailed one in the archive
    // (unless the user removed it with the folder), and none is left in the watched folder.
    void result_folders_over_generated_sequences_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint32>("seed");
        QTest::newRow("bindfs") << int(FuseDrive::Kind::BindFs) << 6721u;
        QTest::newRow("exFAT") << int(FuseDrive::Kind::ExFat) << 6722u;
    }
    void result_folders_over_generated_sequences() {
        QFETCH(int, kind);
        QFETCH(quint32, seed);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        // A killed exFAT daemon may lose what it had not written: pulled lazily there.
        const bool may_kill = FuseDrive::Kind(kind) == FuseDrive::Kind::BindFs;
        const QString archive = drive.path() + QStringLiteral("/archive"), sent = drive.path() + QStringLiteral("/sent");
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["archive_to"] = archive;
            workflow.config["actions"]["move_file_to"] = sent;
        });
        QRandomGenerator random(seed);
        bool present = true;
        QStringList written, removed_with_archive;
        int step = 0;
        QStringList done;  // the steps so far, told with a failure
        const auto where = [&](const QString &what) {
            return QStringLiteral("seed %1, step %2 (%3): %4").arg(seed).arg(step).arg(done.join(", "), what);
        };
        const auto mails_of = [&] {
            std::map<QString, int> mails;
            for (const QString &subject : subjects(_server.received())) ++mails[subject.mid(5)];  // "File f00.txt"
            return mails;
        };
        const auto pull_how = [&] {
            return may_kill && random.bounded(2) ? FuseDrive::Pull::KillDaemon : FuseDrive::Pull::Lazy;
        };
        std::optional<FuseDrive::Pull> pulled_by;
        for (; step < 16; ++step) {
            const int count = written.isEmpty() ? 1 : int(random.bounded(3));
            for (int i = 0; i < count; ++i) {
                written << QStringLiteral("f%1.txt").arg(written.size(), 2, 10, QLatin1Char('0'));
                scene.write(written.last(), "version " + written.last().toUtf8());
                done << QStringLiteral("write ") + written.last();
            }
            // The first run, with the drive there, uses both folders.
            const int event = step == 0 ? -1 : int(random.bounded(4));
            if (event == 0) {
                if (present) {
                    pulled_by = pull_how();
                    QVERIFY2(drive.pull(*pulled_by), qPrintable(where(QStringLiteral("pull"))));
                    done << FuseDrive::pull_name(*pulled_by);
                } else {
                    QVERIFY2(drive.plug_in(), qPrintable(where(drive.skip_reason())));
                    done << QStringLiteral("plug in");
                }
                present = !present;
            } else if (event == 1 && present) {
                QVERIFY2(drive.remount(), qPrintable(where(drive.skip_reason())));
                done << QStringLiteral("remount");
                if (random.bounded(2)) {
                    removed_with_archive << all_entries(archive);
                    QVERIFY(QDir(archive).removeRecursively());
                    done << QStringLiteral("archive removed");
                }
            }
            // A pull right after a mail, while the run goes on.
            const bool pull_in_run = present && event == 2 && count > 0;
            std::optional<FuseDrive::Pull> how;
            if (pull_in_run) how = pull_how();
            {
                std::optional<PullAt> at;
                if (pull_in_run) at.emplace(scene, drive, *how, QStringLiteral("mailed"), 1);
                scene.run();
                done << QStringLiteral("run");
                if (at && at->pulled) {
                    present = false;
                    pulled_by = how;
                    done << FuseDrive::pull_name(*how) + QStringLiteral(" after a mail");
                }
            }
            for (const auto &[name, count] : mails_of())
                QVERIFY2(count == 1, qPrintable(where(name + QStringLiteral(" was mailed %1 times").arg(count))));
            // Away, the drive leaves an empty mount point, or a dead one that shows nothing.
            if (!present && pulled_by == FuseDrive::Pull::Lazy)
                QVERIFY2(all_entries(drive.path()).isEmpty(),
                         qPrintable(where(QStringLiteral("made on the disk beneath: ") + all_entries(drive.path()).join(", "))));
        }
        if (!present) QVERIFY2(drive.plug_in(), qPrintable(where(drive.skip_reason())));
        for (int run = 0; run < 2; ++run) scene.run();
        const std::map<QString, int> mails = mails_of();
        const QStringList archived = all_entries(archive), moved = all_entries(sent);
        const QString state = where(QStringLiteral("watched: %1; archive: %2; sent: %3")
                                        .arg(all_entries(scene.source).join(", "), archived.join(", "), moved.join(", ")));
        QVERIFY2(files_in(scene.source).isEmpty(), qPrintable(state));
        for (const QString &name : written) {
            QVERIFY2(mails.count(name) && mails.at(name) == 1, qPrintable(name + QStringLiteral(" not mailed once; ") + state));
            QVERIFY2(moved.contains(name), qPrintable(name + QStringLiteral(" not moved; ") + state));
            QVERIFY2(archived.contains(name) || removed_with_archive.contains(name),
                     qPrintable(name + QStringLiteral(" not archived; ") + state));
        }
        for (const QString &entry : archived + moved) QVERIFY2(!entry.contains(QStringLiteral(" (2)")), qPrintable(state));
    }


    // "Delete after success", and the drive pulled while the mailed file is held aside for its
    // delete, right after its archive copy was written to the local disk: a lazy unmount leaves a
    // claimed entry that no longer resolves, a killed daemon one that does not answer. Neither is
    // a delete: once the drive is back the file is deleted, it went out once, its one copy is in
    // the archive, and nothing of it is left, with duplicate prevention on or off.
    void delete_waits_for_a_pulled_drive_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("pull");
        QTest::addColumn<bool>("duplicate_prevention");
        QTest::addColumn<QString>("point");
        const auto exfat = int(FuseDrive::Kind::ExFat), bindfs = int(FuseDrive::Kind::BindFs);
        const auto lazy = int(FuseDrive::Pull::Lazy), kill = int(FuseDrive::Pull::KillDaemon);
        QTest::newRow("exFAT, lazy unmount") << exfat << lazy << true << "copying";
        QTest::newRow("exFAT, lazy unmount, no duplicate prevention") << exfat << lazy << false << "copying";
        QTest::newRow("bindfs, lazy unmount") << bindfs << lazy << true << "copying";
        QTest::newRow("bindfs, daemon killed, no duplicate prevention") << bindfs << kill << false << "copying";
        QTest::newRow("exFAT, lazy unmount once held aside") << exfat << lazy << true << "held";
    }
    void delete_waits_for_a_pulled_drive() {
        QFETCH(int, kind);
        QFETCH(int, pull);
        QFETCH(bool, duplicate_prevention);
        QFETCH(QString, point);
        FuseDrive drive{FuseDrive::Kind(kind)};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const QString source = drive.path() + QStringLiteral("/in");
        QVERIFY(QDir().mkpath(source));
        Scene scene(_server);
        const QString archive = scene.files.filePath(QStringLiteral("archive"));
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = true;
            workflow.config["actions"]["archive_to"] = archive;
            workflow.config["filters"]["duplicate_prevention"] = duplicate_prevention;
        });
        Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        {
            PullAt at(scene, drive, FuseDrive::Pull(pull), point, 1);
            const WorkflowExecutionResult first = scene.run();
            QVERIFY2(at.pulled, qPrintable(first.status + ": " + first.detail));
            QCOMPARE(delivered_names(first), QStringList{"a.txt"});
        }
        QCOMPARE(scene.run().status, QStringLiteral("error"));  // away: nothing is done
        QVERIFY(drive.plug_in());
        for (int run = 0; run < 3; ++run) scene.run();
        QCOMPARE(entries_below(source), QStringList());
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(files_in(archive), QStringList{"a.txt"});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_folder_skipped")), 0);
    }

    // The success folder lies on a drive of its own, and the move of a mailed file there fails
    // once the file is held aside (the drive's daemon killed while the file is copied there, or
    // the drive full), while the exporter writes the next a.txt. The mailed version waits in the
    // program's own folder, named in the run's text, and never goes back into the watched folder:
    // the next version goes out as a.txt, nothing as "a (2).txt", and once the drive is back (or
    // has room) both lie in the success folder, each mailed once.
    void mailed_version_waits_for_its_success_folder_data() {
        QTest::addColumn<bool>("full");
        QTest::newRow("bindfs, daemon killed while the file is copied there") << false;
        QTest::newRow("exFAT, full") << true;
    }
    void mailed_version_waits_for_its_success_folder() {
        QFETCH(bool, full);
        FuseDrive drive{full ? FuseDrive::Kind::ExFat : FuseDrive::Kind::BindFs};
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const QString sent = drive.path() + QStringLiteral("/sent");
        QVERIFY(QDir().mkpath(sent));
        Scene scene(_server);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["move_file_to"] = sent; });
        QByteArray first = "invoice 1\n";
        if (full) first += QByteArray(8 * 1024 * 1024, 'x');
        const QString path = scene.write(QStringLiteral("a.txt"), first);
        const QString filler = drive.path() + QStringLiteral("/filler");
        if (full) {
            QFile fill(filler);
            QVERIFY(fill.open(QIODevice::WriteOnly));
            QVERIFY(fill.resize(QStorageInfo(drive.path()).bytesAvailable() - 4 * 1024 * 1024));
        }
        bool written = false, pulled = false;
        scene.at_point = [&](const char *at, const QString &) {
            if (QLatin1String(at) == QLatin1String("held") && !written) written = !Scene::write_at(path, "invoice 2", 30).isEmpty();
            if (!full && QLatin1String(at) == QLatin1String("copying") && !pulled) pulled = drive.pull(FuseDrive::Pull::KillDaemon);
        };
        const WorkflowExecutionResult result = scene.run();
        scene.at_point = {};
        QVERIFY(written && (full || pulled));
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        const QString detail = py_str(result.stats["delivery_details"][0]["detail"]);
        QVERIFY2(detail.contains(QStringLiteral("a folder of the program's own")), qPrintable(detail));
        QCOMPARE(files_in(scene.source), QStringList{"a.txt"});  // the next version; the mailed one is held aside
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        if (full) QVERIFY(QFile::remove(filler));
        else QVERIFY(drive.plug_in());
        for (int run = 0; run < 2; ++run) scene.run();
        QCOMPARE(all_entries(scene.source), QStringList());
        QCOMPARE(subjects(_server.received()), (QStringList{"File a.txt", "File a.txt"}));
        QStringList contents;
        for (const QString &name : files_in(sent)) {
            QFile file(sent + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            contents << QString::fromLatin1(file.readAll().left(9));
        }
        contents.sort();
        QCOMPARE(contents, (QStringList{"invoice 1", "invoice 2"}));
    }

    // A drive whose times are coarse and whose numbers do not last: a writer puts a new version
    // of the same size into the file within the same second after the mail's bytes went over and
    // before the server's answer. The version mailed is known by the digest of the bytes its mail
    // carried: the new one is neither moved nor taken for mailed, and the next run mails it.
    void version_written_before_the_reply_on_coarse_drive_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("exFAT") << "exFAT";
        QTest::newRow("seam") << "seam";
    }
    void version_written_before_the_reply_on_coarse_drive() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.renumbers = true;
        RowDrive on(drive, answers);
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        scene.update([&](Workflow &workflow) { workflow.config["trigger"]["folder_path"] = source; });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), "version 1");
        // Whole seconds, as the drive keeps them.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {QDateTime::currentSecsSinceEpoch() - 60, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        scene.hook = [&] {
            QVERIFY(!Scene::write_at(path, "version 2").isEmpty());
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        };
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(files_in(source), QStringList{"a.txt"});
        QCOMPARE(files_in(source + QStringLiteral("/sent")), QStringList());
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("version 2"));
        QCOMPARE(files_in(source), QStringList());
        QFile moved(source + QStringLiteral("/sent/a.txt"));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("version 2"));
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
    }

    // A folder that refuses renames, "delete after success" and an archive folder: the user
    // writes a corrected version into the file while its archive copy is written. The copy holds
    // the bytes that were mailed, the corrected version is not deleted, and the next run mails it,
    // archives it beside the first and deletes it.
    void version_written_during_the_archive_copy_is_kept_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("bindfs --rename-deny") << "bindfs";
    }
    void version_written_during_the_archive_copy_is_kept() {
        QFETCH(QString, drive);
        file_moves::DriveAnswers answers;
        answers.rename_noreplace = EPERM;
        answers.rename = EPERM;
        const RowDrive on(drive, answers, {"--rename-deny"});
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        scene.use_drive(on.answers);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        const QString archive = scene.files.filePath(QStringLiteral("archive"));
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = true;
            workflow.config["actions"]["archive_to"] = archive;
        });
        const QString path = Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        {
            bool written = false;
            ActAt during_copy(scene, QStringLiteral("copying"), [&](const QString &) {
                if (!written) written = !Scene::write_at(path, "invoice, corrected", 30).isEmpty();
            });
            QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
            QVERIFY(written);
        }
        QCOMPARE(files_in(source), QStringList{"a.txt"});
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(files_in(source), QStringList());
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[0].data).back().decoded, QByteArray("invoice"));
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("invoice, corrected"));
        QStringList archived;
        for (const QString &name : files_in(archive)) {
            QFile file(archive + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            archived << QString::fromUtf8(file.readAll());
        }
        archived.sort();
        QCOMPARE(archived, (QStringList{"invoice", "invoice, corrected"}));
    }

    // The delete reads the file through on the descriptor it unlinks it by, its digest checked
    // against the bytes mailed: what a writer (holding the file open) writes after that look and
    // before the unlink is not lost with it, but goes out as a new version (written back beside
    // it under a free name; left where it was on a drive that cannot unlink a file held open).
    void bytes_written_before_the_unlink_go_out_data() {
        QTest::addColumn<QString>("drive");
        QTest::newRow("local disk") << "local";
        QTest::newRow("bindfs --rename-deny") << "bindfs";
        QTest::newRow("exFAT") << "exFAT";
    }
    void bytes_written_before_the_unlink_go_out() {
        QFETCH(QString, drive);
        const RowDrive on(drive == QLatin1String("local") ? QStringLiteral("seam") : drive, {}, {"--rename-deny"});
        if (!on.skip_reason().isEmpty()) QSKIP(qPrintable(on.skip_reason()));
        Scene scene(_server);
        const QString source = on.folder(QStringLiteral("in"), scene.source);
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = source;
            workflow.config["actions"]["delete_after_success"] = true;
        });
        Scene::write_at(source + QStringLiteral("/a.txt"), "invoice");
        {
            bool written = false;
            ActAt before_unlink(scene, QStringLiteral("deleting"), [&](const QString &deleted) {
                if (written) return;
                QFile file(deleted);
                written = file.open(QIODevice::ReadWrite) && file.write("invoice, corrected") == 18;
            });
            QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
            QVERIFY(written);
        }
        QCOMPARE(files_in(source), QStringList{"a.txt"});
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(all_entries(source), QStringList());
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("invoice, corrected"));
    }

private:
    SmtpTestServer _server;
};

QTEST_GUILESS_MAIN(SendFolderDrivesTest)
#include "tst_send_folder_drives.moc"
