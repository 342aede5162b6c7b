// The one rule that decides whether a backup's target or a result folder of mailed files is
// made or written to (make_used_folder), over generated sequences of pulls (lazy unmount, the
// drive's daemon killed, its mount point removed as the system does), plug-ins, remounts,
// folders the user removes and asks for folders, against a small model of the drive. A drive
// inside a removable-drive root (the test takes the folder it mounts its drive in for one), and
// a drive elsewhere whose folders an earlier release wrote to (noted with the device of an entry
// made there, or with nothing known of their drive). A failure prints its seed and the steps
// before it; ENVELORIX_TEST_SEED replays another. Beside it, the rule that decides when a
// record of what the program made on such a drive is dropped.

#include "envelorix/engine/shared/owned_files.h"
#include "envelorix/store/storage_run_memory.h"
#include "tests/support/fuse_drive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <sys/stat.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

constexpr char MEMBER[] = "used_folders";

std::optional<quint64> device_of(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return quint64(info.st_dev);
}

QString outcome_name(UsedFolder outcome) {
    return outcome == UsedFolder::Ready ? QStringLiteral("ready")
           : outcome == UsedFolder::Gone ? QStringLiteral("gone")
                                         : QStringLiteral("failed");
}

// One generated sequence over one drive.
class Sequence {
public:
    Sequence(FuseDrive &drive, bool removable, quint32 seed)
        : _drive(drive), _removable(removable), _random(seed), _seed(seed) {
        _file_drive.removable_roots = removable ? QStringList{drive.mount_root()} : QStringList{};
    }

    // Empty when the sequence held; else what failed, with the seed and the steps before it.
    QString run(int steps) {
        if (!_removable) _earlier_release();
        for (_step = 0; _step < steps; ++_step) {
            const QString failure = _one_step();
            if (!failure.isEmpty())
                return QStringLiteral("seed %1, step %2: %3\nsteps: %4")
                    .arg(_seed)
                    .arg(_step)
                    .arg(failure, _done.join(QStringLiteral(", ")));
        }
        return {};
    }

private:
    QString _path(const QString &name) const { return name.isEmpty() ? _drive.path() : _drive.path() + '/' + name; }

    // The folders an earlier release wrote to, there on the drive; some with the device of an
    // entry it recorded, some without.
    void _earlier_release() {
        for (const QString name : {"a", "a/b", "c"}) {
            if (_random.bounded(3) == 0) continue;
            QDir().mkpath(_path(name));
            _exists.insert(name);
            EarlierUsedFolder used{_path(name), std::nullopt};
            if (_random.bounded(2)) used.device = device_of(_path(name));
            _earlier.push_back(used);
            _earlier_device[name] = used.device;
        }
        _done << QStringLiteral("earlier release wrote to %1 folders").arg(_earlier.size());
    }

    QString _one_step() {
        const int event = int(_random.bounded(10));
        if (event < 2) return _pull_or_plug_in();
        if (event == 2 && _present) {
            if (!_drive.remount()) return QStringLiteral("remount: ") + _drive.skip_reason();
            _done << QStringLiteral("remount");
            return {};
        }
        if (event == 3 && _present) return _user_removes();
        return _ask();
    }

    QString _pull_or_plug_in() {
        if (!_present) {
            if (!_drive.plug_in()) return QStringLiteral("plug in: the drive would not mount: ") + _drive.skip_reason();
            _present = true;
            _done << QStringLiteral("plug in");
            return {};
        }
        // Only the system removes a removable drive's mount point.
        const int way = int(_random.bounded(_removable ? 3 : 2));
        _how = way == 0 ? FuseDrive::Pull::Lazy : way == 1 ? FuseDrive::Pull::KillDaemon : FuseDrive::Pull::MountPointRemoved;
        if (!_drive.pull(_how)) return QStringLiteral("pull failed");
        _present = false;
        _done << FuseDrive::pull_name(_how);
        return {};
    }

    QString _user_removes() {
        std::vector<QString> nested;
        for (const QString &name : _exists)
            if (!name.isEmpty()) nested.push_back(name);
        if (nested.empty()) return _ask();
        const QString name = nested[_random.bounded(quint32(nested.size()))];
        if (!QDir(_path(name)).removeRecursively()) return QStringLiteral("could not remove ") + name;
        for (auto it = _exists.begin(); it != _exists.end();)
            it = *it == name || it->startsWith(name + '/') ? _exists.erase(it) : std::next(it);
        _done << QStringLiteral("user removes ") + name;
        return {};
    }

    // What the model says of a folder asked for: whether it is Gone.
    std::optional<bool> _expect_gone(const QString &name) const {
        if (_removable && !_present) return true;
        if (_noted.count(name)) return !_present;
        if (_earlier_device.count(name)) {
            if (!_present) return true;
            if (_exists.count(name)) return false;
            // The nearest folder up that is there: the drive's root, or a folder on it.
            QString up = name;
            do up = up.contains('/') ? up.section('/', 0, -2) : QString();
            while (!up.isEmpty() && !_exists.count(up));
            if (up.isEmpty()) return false;
            const std::optional<quint64> device = _earlier_device.at(name);
            if (device && device == device_of(_drive.path())) return false;
            // An empty folder is what a pulled drive leaves of its mount point.
            return std::none_of(_exists.begin(), _exists.end(),
                                [&](const QString &there) { return there.startsWith(up + '/'); });
        }
        // A folder no run used, on a drive that is no removable one, its drive away: what is
        // made lands beneath the mount point, which the rule does not cover. Not asked for.
        if (!_present) return std::nullopt;
        return false;
    }

    QString _ask() {
        static const QStringList names = {QString(), "a", "a/b", "c", "c/d"};
        QString name = names[int(_random.bounded(quint32(names.size())))];
        std::optional<bool> gone = _expect_gone(name);
        for (int tries = 0; !gone && tries < 10; ++tries) {
            name = names[int(_random.bounded(quint32(names.size())))];
            gone = _expect_gone(name);
        }
        if (!gone) {
            _done << QStringLiteral("nothing to ask for");
            return {};
        }
        QString reason;
        const UsedFolder outcome = make_used_folder(_file_drive, _path(name), &_owned, MEMBER, reason, _earlier);
        _done << QStringLiteral("ask for '%1': %2").arg(name, outcome_name(outcome));
        if (outcome == UsedFolder::Failed) return QStringLiteral("failed: ") + reason;
        if ((outcome == UsedFolder::Gone) != *gone)
            return QStringLiteral("'%1' %2, the model says %3").arg(name, outcome_name(outcome), *gone ? "gone" : "ready");
        if (outcome == UsedFolder::Gone) {
            if (reason.isEmpty()) return QStringLiteral("gone without a reason");
            if (_present) return {};
            // Nothing made beneath the drive's mount point.
            if (_how == FuseDrive::Pull::Lazy && !QDir(_drive.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                return QStringLiteral("made beneath the mount point");
            if (_how == FuseDrive::Pull::MountPointRemoved && QFileInfo::exists(_drive.path()))
                return QStringLiteral("the mount point was made again");
            return {};
        }
        if (!QFileInfo(_path(name)).isDir()) return QStringLiteral("ready, yet not there");
        _noted.insert(name);
        for (QString part = name; !part.isEmpty(); part = part.contains('/') ? part.section('/', 0, -2) : QString())
            _exists.insert(part);
        return {};
    }

    FuseDrive &_drive;
    const bool _removable;
    QRandomGenerator _random;
    quint32 _seed = 0;
    file_moves::Drive _file_drive;
    Workflow _workflow;
    OwnedPaths _owned{_workflow, "owned_test_files", [](const std::vector<RunMemoryChange> &) {}};
    std::vector<EarlierUsedFolder> _earlier;
    std::map<QString, std::optional<quint64>> _earlier_device;
    // The model: whether the drive is there, how it went, the folders on it, those asked for
    // and made or found.
    bool _present = true;
    FuseDrive::Pull _how = FuseDrive::Pull::Lazy;
    std::set<QString> _exists;
    std::set<QString> _noted;
    int _step = 0;
    QStringList _done;
};

}  // namespace

class UsedFoldersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void over_generated_sequences_data() {
        QTest::addColumn<bool>("removable");
        QTest::addColumn<quint32>("seed");
        if (const QByteArray given = qgetenv("ENVELORIX_TEST_SEED"); !given.isEmpty()) {
            QTest::newRow("given seed, removable drive") << true << given.toUInt();
            QTest::newRow("given seed, folders of an earlier release") << false << given.toUInt();
            return;
        }
        QTest::newRow("removable drive") << true << 7601u;
        QTest::newRow("folders of an earlier release") << false << 7602u;
    }
    void over_generated_sequences() {
        QFETCH(bool, removable);
        QFETCH(quint32, seed);
        FuseDrive drive(FuseDrive::Kind::BindFs);
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        Sequence sequence(drive, removable, seed);
        const QString failure = sequence.run(60);
        if (!failure.isEmpty()) {
            for (const QString &line : failure.split(QLatin1Char('\n'))) qWarning().noquote() << line;
            QFAIL("a generated sequence failed: its seed and its steps are above");
        }
    }

    // A record of a file the program made on a drive (by its content and the drive's root),
    // asked about once something happened there: it is known not to be the program's only
    // when the drive answered so (the name is free while the folder that held it opens on that
    // drive, or another file is there); a pulled drive, a killed daemon, a mount point the
    // system removed or a folder not there says nothing, and the record stays.
    void records_kept_while_the_drive_cannot_be_asked_data() {
        QTest::addColumn<QString>("happened");
        QTest::addColumn<int>("answer");  // a RecordedEntry
        const int own = int(RecordedEntry::Own), other = int(RecordedEntry::Other),
                  unknown = int(RecordedEntry::Unknown);
        QTest::newRow("nothing") << "nothing" << own;
        QTest::newRow("another file under its name") << "rewritten" << other;
        QTest::newRow("removed, its folder there") << "removed" << other;
        QTest::newRow("removed with its folder") << "folder removed" << unknown;
        QTest::newRow("drive lazily unmounted") << "lazy" << unknown;
        QTest::newRow("daemon killed") << "killed" << unknown;
        QTest::newRow("mount point removed") << "mount point removed" << unknown;
    }
    void records_kept_while_the_drive_cannot_be_asked() {
        QFETCH(QString, happened);
        QFETCH(int, answer);
        FuseDrive drive(FuseDrive::Kind::BindFs);
        if (!drive.mounted()) QSKIP(qPrintable(drive.skip_reason()));
        const QString folder = drive.path() + QStringLiteral("/backups"), path = folder + QStringLiteral("/weekly.zip");
        QVERIFY(QDir().mkpath(folder));
        const auto write = [&](const QByteArray &bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        QVERIFY(write("the program's archive"));
        const std::optional<QString> digest = content_digest(path, EntryKind::File);
        QVERIFY(digest);
        const Json record{{"kind", "file"},
                          {DIGESTS_FIELD, Json::array({digest->toStdString()})},
                          {DRIVE_ROOT_FIELD, drive.path().toStdString()}};
        if (happened == QLatin1String("rewritten")) QVERIFY(write("the user's own file"));
        if (happened == QLatin1String("removed")) QVERIFY(QFile::remove(path));
        if (happened == QLatin1String("folder removed")) QVERIFY(QDir(folder).removeRecursively());
        if (happened == QLatin1String("lazy")) QVERIFY(drive.pull(FuseDrive::Pull::Lazy));
        if (happened == QLatin1String("killed")) QVERIFY(drive.pull(FuseDrive::Pull::KillDaemon));
        if (happened == QLatin1String("mount point removed")) QVERIFY(drive.pull(FuseDrive::Pull::MountPointRemoved));
        QCOMPARE(int(recorded_entry(file_moves::Drive{}, path, record)), answer);
    }
};

QTEST_GUILESS_MAIN(UsedFoldersTest)
#include "tst_used_folders.moc"
