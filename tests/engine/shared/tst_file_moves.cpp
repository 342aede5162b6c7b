// Copies and moves into result folders: what lies in the folder is never written, chmod-ed
// or renamed through, two copies at once never mix, and what a killed copy left behind goes
// only when it was recorded as the program's own.

#include "envelorix/core/json.h"
#include "envelorix/engine/shared/file_moves.h"
#include "envelorix/engine/shared/owned_files.h"
#include "envelorix/engine/shared/run_records.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace envelorix;
using namespace envelorix::file_moves;

namespace {

QString write_file(const QString &path, const QByteArray &content, QFileDevice::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    file.write(content);
    file.close();
    if (permissions) file.setPermissions(permissions);
    return path;
}

QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A record kept the way a run keeps its memory: the note before a file is made and its
// identity once made are written at once, the note that it is gone with the next write. `kill_at` ends the process (as a kill would: no
// clean-up runs) right after the named step of the given copy.
class FileBackedRecord : public TemporaryFileRecord {
public:
    explicit FileBackedRecord(QString store) : _store(std::move(store)) {
        _records = parse_json_text(QString::fromUtf8(read_file(_store)), Json::object());
        if (!_records.is_object()) _records = Json::object();
    }
    QString kill_at;
    void making(const QString &path) override {
        _records[path.toStdString()] = Json{{"kind", "file"}, {"ids", Json::array()}};
        save();
        if (kill_at == QLatin1String("making")) ::_exit(0);
    }
    void made(const QString &path, const FileIdentity &identity) override {
        _records[path.toStdString()]["ids"].push_back(Json::array({identity.device, identity.inode}));
        save();
        if (kill_at == QLatin1String("made")) ::_exit(0);
    }
    void gone(const QString &path) override {
        _records.erase(path.toStdString());
        if (kill_at == QLatin1String("gone")) ::_exit(0);
    }
    void save() const {
        QFile file(_store);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(to_compact_json(_records).toUtf8());
    }

private:
    QString _store;
    Json _records;
};

// Placeholders noted and not yet gone: path -> the entry it was made for.
struct PlaceholderNotes : TemporaryFileRecord {
    std::map<QString, QString> noted;
    void making(const QString &) override {}
    void made(const QString &, const FileIdentity &) override {}
    void gone(const QString &path) override { noted.erase(path); }
    void making_placeholder(const QString &path, const QString &source, bool) override { noted[path] = source; }
};

// One copy in a child process, killed at `kill_at` ("" for none). True when it ran to its end.
bool copy_in_child(const QString &source, const QString &folder, const QString &store, const QString &kill_at) {
    const pid_t child = ::fork();
    if (child == 0) {
        FileBackedRecord record(store);
        record.kill_at = kill_at;
        try {
            copy_into(Drive(), source, folder, &record);
        } catch (...) {
            ::_exit(2);
        }
        record.save();
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A restart's look for leftovers, over the records the store holds.
void remove_leftovers_from(const QString &store) {
    Workflow workflow;
    workflow.config = Json::object();
    runtime_map(workflow, "partial_files") = parse_json_text(QString::fromUtf8(read_file(store)), Json::object());
    OwnedPaths owned(workflow, "partial_files", [](const std::vector<RunMemoryChange> &) {});
    remove_owned_leftovers(Drive(), owned, QString::fromLatin1(TEMPORARY_SUFFIX));
    QFile file(store);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(to_compact_json(runtime_map(workflow, "partial_files")).toUtf8());
}

}  // namespace

class FileMovesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two runs copy files of one name into one folder at the same moment, over and over, each
    // time another version: every copy holds the bytes of the version it copied, under a name
    // of its own, and no temporary file stays behind.
    void two_copies_at_once_never_mix() {
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("archive"));
        QVERIFY(QDir().mkpath(folder));
        const QString sources[2] = {root.filePath(QStringLiteral("one/report.pdf")),
                                    root.filePath(QStringLiteral("two/report.pdf"))};
        const auto content = [](int which, int round) {
            return QByteArray(100000 + 997 * round, which ? 'b' : 'a') + QByteArray::number(round);
        };
        constexpr int rounds = 200;
        std::map<QString, QByteArray> placed[2];
        std::atomic<int> failed{0};
        std::atomic<int> ready{0};
        const auto copier = [&](int which) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                try {
                    write_file(sources[which], content(which, round));
                    placed[which][copy_into(Drive(), sources[which], folder)] = content(which, round);
                } catch (const std::exception &) {
                    ++failed;
                }
            }
        };
        std::thread first(copier, 0), second(copier, 1);
        first.join();
        second.join();
        int mixed = 0, places = 0;
        for (const auto &copies : placed) {
            places += int(copies.size());
            for (const auto &[path, expected] : copies) mixed += read_file(path) != expected;
        }
        QCOMPARE(QStringLiteral("%1 failed, %2 mixed, %3 places").arg(failed.load()).arg(mixed).arg(places),
                 QStringLiteral("0 failed, 0 mixed, %1 places").arg(2 * rounds));
        QCOMPARE(int(entries(folder).size()), 2 * rounds);
    }

    // A link planted in the result folder, under the name a copy used to write through or under
    // the copy's own name, leads to a file of the user's: that file keeps its bytes and its
    // mode, the link stays as it was, and the copy lands in a file of its own. The same for a
    // move across volumes, which copies.
    void planted_link_is_never_written_through_data() {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("move");
        QTest::addColumn<QString>("copy_name");
        QTest::newRow("temporary name of old") << ".report.pdf.envelorix-partial" << false << "report.pdf";
        QTest::newRow("the copy's name") << "report.pdf" << false << "report (2).pdf";
        QTest::newRow("moved across volumes, temporary name of old")
            << ".report.pdf.envelorix-partial" << true << "report.pdf";
        QTest::newRow("moved across volumes, the file's name") << "report.pdf" << true << "report (2).pdf";
    }
    void planted_link_is_never_written_through() {
        QFETCH(QString, planted);
        QFETCH(bool, move);
        QFETCH(QString, copy_name);
        QTemporaryDir root;
        QTemporaryDir other_volume(QStringLiteral("/dev/shm/envelorix-XXXXXX"));
        if (move && (!other_volume.isValid() ||
                     QStorageInfo(other_volume.path()).device() == QStorageInfo(root.path()).device()))
            QSKIP("no second volume at /dev/shm");
        const QString victim = write_file(root.filePath(QStringLiteral("victim/thesis.txt")), "my thesis",
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QString source = write_file(root.filePath(QStringLiteral("in/report.pdf")), "the report",
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ReadOther);
        const QString folder = move ? other_volume.filePath(QStringLiteral("archive")) : root.filePath("archive");
        QVERIFY(QDir().mkpath(folder));
        const QString link = QDir(folder).filePath(planted);
        QVERIFY(QFile::link(victim, link));

        const QString placed = move ? move_into(Drive(), source, folder) : copy_into(Drive(), source, folder);
        QCOMPARE(placed, QDir(folder).filePath(copy_name));
        QCOMPARE(read_file(victim), QByteArray("my thesis"));
        struct stat mode {};
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &mode), 0);
        QCOMPARE(mode.st_mode & 07777, mode_t(0600));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), victim);
        QVERIFY(!QFileInfo(placed).isSymLink());
        QCOMPARE(read_file(placed), QByteArray("the report"));
        QVERIFY(QFileInfo(placed).permissions().testFlag(QFileDevice::ReadOther));
        QCOMPARE(QFileInfo::exists(source), !move);
        QCOMPARE(int(entries(folder).size()), 2);
    }

    // A copy, or a move across volumes, keeps a file's read, write and execute bits and never
    // its set-user-ID or set-group-ID bit: a program another local user dropped into the
    // watched folder must not become one that runs as this user.
    void set_id_bits_are_not_carried_data() {
        QTest::addColumn<bool>("move");
        QTest::newRow("copied") << false;
        QTest::newRow("moved across volumes") << true;
    }
    void set_id_bits_are_not_carried() {
        QFETCH(bool, move);
        QTemporaryDir root;
        QTemporaryDir other_volume(QStringLiteral("/dev/shm/envelorix-XXXXXX"));
        if (move && (!other_volume.isValid() ||
                     QStorageInfo(other_volume.path()).device() == QStorageInfo(root.path()).device()))
            QSKIP("no second volume at /dev/shm");
        const QString source = write_file(root.filePath(QStringLiteral("in/tool")), "#!/bin/sh\n");
        QCOMPARE(::chmod(QFile::encodeName(source).constData(), 06755), 0);
        const QString folder = move ? other_volume.filePath(QStringLiteral("archive")) : root.filePath("archive");
        QVERIFY(QDir().mkpath(folder));
        const QString placed = move ? move_into(Drive(), source, folder) : copy_into(Drive(), source, folder);
        struct stat mode {};
        QCOMPARE(::stat(QFile::encodeName(placed).constData(), &mode), 0);
        QCOMPARE(mode.st_mode & 07777, mode_t(0755));
    }

    // A restart's look at what the records of copies name, by what lies under the name now.
    // Only a file that still is the one recorded (or, recorded before its identity was noted,
    // one under a name only the program gives) is removed; every record goes that names
    // nothing of the program's any more.
    void leftover_is_removed_only_as_recorded_data() {
        QTest::addColumn<QString>("record");  // "made": name and identity, "named": the name only, "none"
        QTest::addColumn<QString>("there");   // "copy": the file made, "other": another file, "link", "folder"
        QTest::addColumn<bool>("removed");
        QTest::newRow("recorded with its identity") << "made" << "copy" << true;
        QTest::newRow("recorded before its identity was noted") << "named" << "copy" << true;
        QTest::newRow("not recorded") << "none" << "copy" << false;
        QTest::newRow("another file under the name since") << "made" << "other" << false;
        QTest::newRow("a link under the name") << "named" << "link" << false;
        QTest::newRow("a folder under the name") << "named" << "folder" << false;
    }
    void leftover_is_removed_only_as_recorded() {
        QFETCH(QString, record);
        QFETCH(QString, there);
        QFETCH(bool, removed);
        QTemporaryDir root;
        const QString victim = write_file(root.filePath(QStringLiteral("victim.txt")), "mine");
        const QString path = root.filePath(unique_hidden_name(QString::fromLatin1(TEMPORARY_SUFFIX)));
        write_file(path, "half a copy");
        Workflow workflow;
        workflow.config = Json::object();
        {
            OwnedPaths run(workflow, "partial_files", [](const std::vector<RunMemoryChange> &) {});
            if (record != QLatin1String("none")) run.making(path, EntryKind::File);
            if (record == QLatin1String("made")) run.made(path, *entry_identity(path, EntryKind::File));
        }
        if (there != QLatin1String("copy")) {
            // Put in place while the copy is still there: a file made after its removal could be
            // given the very inode number again, and the number is what tells files apart.
            if (there == QLatin1String("other"))
                QVERIFY(QFile::rename(write_file(root.filePath(QStringLiteral("theirs")), "the user's"), path + "~"));
            QVERIFY(QFile::remove(path));
            if (there == QLatin1String("other")) QVERIFY(QFile::rename(path + "~", path));
            if (there == QLatin1String("link")) QVERIFY(QFile::link(victim, path));
            if (there == QLatin1String("folder")) QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        }
        const QStringList before = entries(root.path());

        OwnedPaths restart(workflow, "partial_files", [](const std::vector<RunMemoryChange> &) {});
        remove_owned_leftovers(Drive(), restart, QString::fromLatin1(TEMPORARY_SUFFIX));
        QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
        QCOMPARE(int(entries(root.path()).size()), int(before.size()) - (removed ? 1 : 0));
        QCOMPARE(read_file(victim), QByteArray("mine"));
        QVERIFY(runtime_map(workflow, "partial_files").empty());
    }

    // While a run copies, its records are not leftovers to another run of the same process.
    void records_of_a_live_run_are_not_leftovers() {
        QTemporaryDir root;
        const QString path = root.filePath(unique_hidden_name(QString::fromLatin1(TEMPORARY_SUFFIX)));
        Workflow workflow;
        workflow.config = Json::object();
        OwnedPaths running(workflow, "partial_files", [](const std::vector<RunMemoryChange> &) {});
        running.making(path, EntryKind::File);
        write_file(path, "being written");
        running.made(path, *entry_identity(path, EntryKind::File));
        OwnedPaths other(workflow, "partial_files", [](const std::vector<RunMemoryChange> &) {});
        remove_owned_leftovers(Drive(), other, QString::fromLatin1(TEMPORARY_SUFFIX));
        QCOMPARE(read_file(path), QByteArray("being written"));
    }

    // Copies killed at any step, restarts, and the user putting files of their own into the
    // folder, also under the names a killed copy recorded: after the last restart the folder
    // holds every file of the user's as it was, every copy that ran to its end, and nothing
    // else. The model: the user's files and the sources whose copies completed.
    void killed_copies_leave_nothing_of_theirs() {
        const quint32 seed = 20240917;
        QRandomGenerator random(seed);
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("archive"));
        QVERIFY(QDir().mkpath(folder));
        const QString store = root.filePath(QStringLiteral("records.json"));
        const QByteArray contents[3] = {"version one", "version two", QByteArray(300000, 'x')};
        const QString source = root.filePath(QStringLiteral("in/report.pdf"));
        std::map<QString, QByteArray> users;  // the user's files: name -> content
        std::set<QByteArray> copied;          // contents whose copy ran to its end
        const QStringList steps = {"", "making", "made", "gone"};
        QString trace;
        for (int step = 0; step < 60; ++step) {
            const int action = int(random.bounded(10));
            if (action < 6) {
                const QByteArray &content = contents[random.bounded(3)];
                write_file(source, content);
                const QString kill_at = steps[int(random.bounded(quint32(steps.size())))];
                trace += QStringLiteral(" copy(%1,%2)").arg(content.size()).arg(kill_at);
                const bool finished = copy_in_child(source, folder, store, kill_at);
                QVERIFY2(finished == kill_at.isEmpty(), qPrintable(QStringLiteral("seed %1:%2").arg(seed).arg(trace)));
                if (kill_at.isEmpty() || kill_at == QLatin1String("gone")) copied.insert(content);
            } else if (action < 8) {
                // A file of the user's under a name that looks like the program's, or under one a
                // killed copy recorded with the identity of its file. (A record without identity
                // names a file not made yet, under a random name only the program knows.)
                QStringList recorded;
                const Json records = parse_json_text(QString::fromUtf8(read_file(store)), Json::object());
                for (auto it = records.begin(); it != records.end(); ++it)
                    if (!(*it)["ids"].empty()) recorded << QFileInfo(QString::fromStdString(it.key())).fileName();
                QString name = unique_hidden_name(QString::fromLatin1(TEMPORARY_SUFFIX));
                if (!recorded.isEmpty() && random.bounded(2)) name = recorded.at(int(random.bounded(quint32(recorded.size()))));
                const QString path = QDir(folder).filePath(name);
                const QByteArray mine = "user file " + QByteArray::number(step);
                // Written beside it and renamed over it: a new inode, as a file the user saves
                // while the old one is still there has.
                QVERIFY(::rename(QFile::encodeName(write_file(root.filePath(QStringLiteral("saving")), mine)).constData(),
                                 QFile::encodeName(path).constData()) == 0);
                users[name] = mine;
                trace += QStringLiteral(" user(%1)").arg(name);
            } else {
                trace += QStringLiteral(" restart");
                remove_leftovers_from(store);
            }
        }
        remove_leftovers_from(store);
        const QString context = QStringLiteral("seed %1:%2").arg(seed).arg(trace);
        for (const auto &[name, content] : users)
            QVERIFY2(read_file(QDir(folder).filePath(name)) == content, qPrintable(name + QLatin1Char(' ') + context));
        std::set<QByteArray> found;
        for (const QString &name : entries(folder)) {
            if (users.count(name)) continue;
            QVERIFY2(name.startsWith(QLatin1String("report")), qPrintable(name + QStringLiteral(" stayed; ") + context));
            found.insert(read_file(QDir(folder).filePath(name)));
        }
        QVERIFY2(found == copied, qPrintable(context));
        QVERIFY2(parse_json_text(QString::fromUtf8(read_file(store)), Json::object()).empty(), qPrintable(context));
    }

    // A rename that must not replace, on drives that answer otherwise than the local disk: no
    // such rename (EINVAL, ENOSYS), no hard links (EPERM, ENOTSUP), another drive (EXDEV). A
    // file or folder takes a free name whole; a name taken is refused with its entry as it was;
    // nothing is left under the name when the rename cannot be done at all.
    void renames_without_replacing_on_other_drives_data() {
        QTest::addColumn<int>("rename_noreplace");
        QTest::addColumn<int>("link");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<int>("expected");  // the error number, 0 when renamed
        const std::pair<const char *, std::pair<int, int>> drives[] = {
            {"no such rename, no hard links", {EINVAL, EPERM}},
            {"no such rename, hard links", {EINVAL, 0}},
            {"no such call, links not supported", {ENOSYS, ENOTSUP}},
        };
        for (const auto &[name, answers] : drives)
            for (const bool folder : {false, true})
                for (const bool taken : {false, true})
                    QTest::addRow("%s, %s, name %s", name, folder ? "folder" : "file", taken ? "taken" : "free")
                        << answers.first << answers.second << folder << taken << (taken ? EEXIST : 0);
        QTest::newRow("another drive") << EINVAL << EXDEV << false << false << EXDEV;
    }
    void renames_without_replacing_on_other_drives() {
        QFETCH(int, rename_noreplace);
        QFETCH(int, link);
        QFETCH(bool, folder);
        QFETCH(bool, taken);
        QFETCH(int, expected);
        QTemporaryDir root;
        const QString from = root.filePath(QStringLiteral("from")), to = root.filePath(QStringLiteral("to"));
        if (folder) write_file(from + QStringLiteral("/inside.txt"), "moved");
        else write_file(from, "moved");
        if (taken) write_file(to, "the user's");
        // A placeholder is noted before it is made, known by its empty content while noted, and
        // its note goes once it is renamed over or removed.
        PlaceholderNotes notes;
        bool noted_before = false;
        Drive drive;
        drive.answers = {rename_noreplace, link, 0, false};
        drive.test_point = [&](const char *at, const QString &path) {
            const EntryKind kind = folder ? EntryKind::Folder : EntryKind::File;
            if (QLatin1String(at) == QLatin1String("placeholder"))
                noted_before = path == to && notes.noted.count(to) && notes.noted[to] == from &&
                               content_digest(to, kind) == empty_entry_digest(kind);
        };
        const std::error_code code = rename_without_replacing(drive, from, to, &notes);
        QCOMPARE(code.value(), expected);
        QVERIFY(notes.noted.empty());
        // Only a rename over a placeholder of its own makes one.
        QCOMPARE(noted_before, !taken && (folder || link == EPERM || link == ENOTSUP));
        if (expected == 0) {
            QVERIFY(!QFileInfo::exists(from));
            QCOMPARE(read_file(folder ? to + QStringLiteral("/inside.txt") : to), QByteArray("moved"));
        } else {
            QCOMPARE(read_file(folder ? from + QStringLiteral("/inside.txt") : from), QByteArray("moved"));
            if (taken) QCOMPARE(read_file(to), QByteArray("the user's"));
            else QVERIFY(!QFileInfo::exists(to));
        }
        QCOMPARE(entries(root.path()).size(), taken ? 2 : 1);  // no claim of the name left behind
    }
};

QTEST_GUILESS_MAIN(FileMovesTest)
#include "tst_file_moves.moc"
