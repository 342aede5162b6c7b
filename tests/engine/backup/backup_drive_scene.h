#pragma once

// What the tests of a local backup's files share: a look at what the target folder holds, the
// engine meeting a drive as a test says, and runs of stored workflows in a process that ends as
// a kill would, at a commit to the store or at a named point of the backup's work.

#include "tests/engine/backup/backup_test_scene.h"
#include "envelorix/engine/shared/file_moves.h"
#include "tests/support/store_write_fault.h"
#include "tests/support/mail_service_options.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <map>
#include <thread>
#include <vector>
#include <zip.h>

#include <unistd.h>

namespace envelorix::test {

// Every entry below `folder`, links as links and not followed: relative path -> content
// ("<folder>" for a folder, "-> target" for a link).
inline std::map<QString, QByteArray> snapshot(const QString &folder) {
    std::map<QString, QByteArray> entries;
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString name = root.relativeFilePath(entry.filePath());
        if (entry.isSymLink()) entries[name] = "-> " + QFile::encodeName(entry.symLinkTarget());
        else if (entry.isDir()) entries[name] = "<folder>";
        else entries[name] = read_file(entry.filePath());
    }
    return entries;
}

// The top-level entries a backup made: all but the user's.
inline QStringList backup_entries(const QString &target, const std::map<QString, QByteArray> &users) {
    QStringList made;
    for (const QString &name : QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                                      QDir::System))
        if (!users.count(name)) made << name;
    return made;
}

// The subjects of the message files in a backup output (a folder or a ZIP).
inline QStringList saved_subjects(const QString &path) {
    QStringList subjects;
    const auto subject_of = [](const QByteArray &message) {
        return QString::fromLatin1(message).section(QStringLiteral("Subject: "), 1).section(QStringLiteral("\r\n"), 0, 0);
    };
    if (QFileInfo(path).isDir()) {
        QDirIterator it(path, {"*.eml"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) subjects << subject_of(read_file(it.next()));
    } else {
        int error = 0;
        if (zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error)) {
            for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
                zip_stat_t stat;
                zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
                QByteArray bytes(qsizetype(stat.size), Qt::Uninitialized);
                if (zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0)) {
                    zip_fread(file, bytes.data(), stat.size);
                    zip_fclose(file);
                }
                subjects << subject_of(bytes);
            }
            zip_discard(archive);
        }
    }
    subjects.sort();
    return subjects;
}

// A work folder of a backup run: a hidden name only the program gives.
inline bool is_work_folder(const QString &name) {
    static const QRegularExpression form(QStringLiteral("^\\.[0-9a-f]{16}\\.envelorix-"));
    return form.match(name).hasMatch();
}

// The engine of the scene meets the drives as `drive` says.
inline void use_drive(BackupScene &scene, file_moves::Drive drive) {
    WorkflowServiceOptions options = test::engine_options();
    options.drive = std::move(drive);
    scene.fixture.use_options(std::move(options));
}

// The scene's account without TLS: a killed run's process then needs no certificates of its own.
inline void plain_account(ImapTestServer &server, BackupScene &scene) {
    IMAPAccount plain = server.account(scene.user, QStringLiteral("none"));
    plain.host = QStringLiteral("127.0.0.3");
    plain.id = scene.account_id;
    scene.fixture.storage->save_imap_account(plain);
}

// One run of each of `workflows` (side by side, one thread each) of the data folder
// `data_folder`, in a process that ends as a kill would: at the first write to the store after
// `kill_after` commits (-1: never), or at the named point `point` of the backups' work in their
// target folder. Its exit code: 0 when it ran to its end, 3 when killed.
inline int run_killed(const QString &data_folder, const std::vector<qint64> &workflows, int kill_after,
                      const QString &point = QString()) {
    QStringList ids;
    for (const qint64 id : workflows) ids << QString::number(id);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ENVELORIX_BACKUP_CHILD"), data_folder);
    environment.insert(QStringLiteral("ENVELORIX_BACKUP_WORKFLOW"), ids.join(QLatin1Char(',')));
    environment.insert(QStringLiteral("ENVELORIX_BACKUP_KILL_AFTER"), QString::number(kill_after));
    environment.insert(QStringLiteral("ENVELORIX_BACKUP_KILL_AT"), point);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit) return -1;
    return child.exitCode();
}
inline int run_killed(const BackupScene &scene, int kill_after, const QString &point = QString()) {
    return run_killed(scene.fixture.folder.path(), {scene.workflow_id}, kill_after, point);
}

// The killed run, when this process is one (see run_killed): its exit code; else -1.
inline int run_killed_child() {
    const QString data_folder = qEnvironmentVariable("ENVELORIX_BACKUP_CHILD");
    if (data_folder.isEmpty()) return -1;
    const int kill_after = qEnvironmentVariable("ENVELORIX_BACKUP_KILL_AFTER").toInt();
    const QString kill_at = qEnvironmentVariable("ENVELORIX_BACKUP_KILL_AT");
    StoreWriteFault fault;
    std::atomic<int> commits = 0;
    StoreWriteFault::after_sync() = [&commits] { ++commits; };
    StoreWriteFault::before_write() = [&commits, kill_after] {
        if (kill_after >= 0 && commits >= kill_after) ::_exit(3);
    };
    WorkflowServiceOptions options = test::engine_options();
    options.drive.test_point = [kill_at](const char *point, const QString &) {
        if (kill_at == QLatin1String(point)) ::_exit(3);
    };
    set_data_dir_override(data_folder);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::from_key_file(cipher_key_path()));
    WorkflowService engine(storage, std::make_shared<LoggingService>(*storage), {}, std::move(options));
    std::vector<Workflow> workflows;
    for (const QString &id : qEnvironmentVariable("ENVELORIX_BACKUP_WORKFLOW").split(QLatin1Char(','))) {
        const auto workflow = storage->get_workflow(id.toLongLong());
        if (!workflow) return 2;
        workflows.push_back(*workflow);
    }
    std::vector<std::thread> runs;
    for (const Workflow &workflow : workflows) runs.emplace_back([&engine, workflow] { engine.run_workflow(workflow); });
    for (std::thread &run : runs) run.join();
    return 0;
}

}  // namespace envelorix::test
