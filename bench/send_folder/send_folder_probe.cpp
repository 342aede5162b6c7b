// Probe for bench/send_folder/run.
//   send_folder_probe DATA_DIR FILES_DIR PORT CA_FILE USER PASSWORD [MEMORY_ENTRIES]
// builds the engine on a store in DATA_DIR with one SMTP account (localhost:PORT,
// STARTTLS, AUTH) and a send-from-folder workflow with no delay between mails, copies
// the files of FILES_DIR into its source folder, times one run_workflow and prints
// mails=... seconds=... peak_above_idle_kb=... (the peak of resident memory during the run
// above what the process held before it). The CA of CA_FILE is trusted in this process only. With
// MEMORY_ENTRIES, the workflow's run memory already remembers that many mailed files (no
// longer in the folder) when the run starts, as after a long life of the workflow; with
// "earlier:" before the number, as the release before the file records kept them, which the
// run reads into records once.

#include "bench/support/process_memory.h"
#include "envelorix/mail/tls_trust.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/send_folder/record.h"
#include "envelorix/store/storage_run_memory.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>

#include <sys/resource.h>

using namespace envelorix;

namespace {

int fail(const QString &text) {
    std::fprintf(stderr, "send_folder_probe: %s\n", qPrintable(text));
    return 1;
}

// User and system time of the whole process (the run's threads included).
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto in_seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return in_seconds(usage.ru_utime) + in_seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: send_folder_probe DATA_DIR FILES_DIR PORT CA_FILE USER PASSWORD [MEMORY_ENTRIES]\n");
        return 2;
    }
    const QStringList args = app.arguments();
    const QString data_dir = args[1];
    const QDir files(args[2]);

    const QList<QSslCertificate> ca = QSslCertificate::fromPath(args[4], QSsl::Pem);
    if (ca.isEmpty()) return fail(QStringLiteral("no CA certificate in ") + args[4]);
    add_trusted_ca_certificates(ca);

    set_data_dir_override(data_dir);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::from_key_file(cipher_key_path()));
    auto logger = std::make_shared<LoggingService>(*storage);
    WorkflowService engine(storage, logger);

    SMTPAccount account;
    account.name = QStringLiteral("Bench");
    account.host = QStringLiteral("localhost");
    account.port = args[3].toInt();
    account.encryption_mode = QStringLiteral("starttls");
    account.username = args[5];
    account.password = args[6];
    account.sender_display_name = QStringLiteral("Shop Team");
    account.sender_email = QStringLiteral("shop@example.test");
    const qint64 account_id = storage->save_smtp_account(account);

    MailTemplate model;
    model.name = QStringLiteral("File mail");
    model.lang_code = QStringLiteral("en");
    model.is_default_language = true;
    model.subject_template = QStringLiteral("File {filename}");
    model.plain_text_template = QStringLiteral("Hello, here is {basename}.");
    model.body_html = QStringLiteral("<p>Hello, here is {basename}.</p>");
    const qint64 template_id = storage->save_mail_template(model);

    const QString source = QDir(data_dir).filePath(QStringLiteral("in"));
    QDir().mkpath(source);
    const QStringList names = files.entryList(QDir::Files, QDir::Name);

    Workflow workflow;
    workflow.name = QStringLiteral("Bench folder");
    workflow.category = CATEGORY_SEND_FOLDER;
    workflow.config = default_workflow_config(CATEGORY_SEND_FOLDER);
    workflow.config["trigger"]["folder_path"] = source;
    workflow.config["filters"]["stable_seconds"] = 0;
    workflow.config["recipients"]["to"] = "client@example.test";
    workflow.config["template"]["template_id"] = template_id;
    workflow.config["actions"]["send_delay_ms"] = 0;
    workflow.config["actions"]["max_emails_per_run"] = std::max<qsizetype>(500, names.size());
    workflow.smtp_account_id = account_id;
    QString memory_arg = argc == 8 ? args[7] : QString();
    const bool earlier_form = memory_arg.startsWith(QLatin1String("earlier:"));
    if (earlier_form) memory_arg.remove(0, int(qstrlen("earlier:")));
    const int memory_entries = memory_arg.toInt();
    const auto gone_file = [&](int i) {
        return QDir(data_dir).filePath(QStringLiteral("earlier/invoice-old-%1.txt").arg(i, 5, 10, QLatin1Char('0')));
    };
    if (memory_entries > 0 && earlier_form) {
        // As the release before the records kept it: read into records once, by this run.
        Json processed = Json::object();
        for (int i = 0; i < memory_entries; ++i) {
            const QString gone = gone_file(i);
            processed[gone.toStdString()] = (gone + QStringLiteral("|120|1700000000")).toStdString();
        }
        workflow.config["runtime"] = Json{{"processed_files", processed}};
    } else if (memory_entries > 0) {
        // Written by the records themselves, as runs of this release leave them: each file
        // mailed, its digest taken, and moved to the success folder; settled by the run below.
        using namespace send_folder_detail;
        FileRecords records(workflow, [](const std::vector<RunMemoryChange> &, bool) {});
        const QString sent = QDir(data_dir).filePath(QStringLiteral("earlier/sent"));
        for (int i = 0; i < memory_entries; ++i) {
            const QString gone = gone_file(i);
            const FileStamp stamp{120, 1700000000 + i, 123456789, quint64(4000000 + i)};
            FileRecord &record = records.take_up(gone, gone, stamp);
            records.move(record, FileState::Mailing, FileRecords::Write::Later);
            record.digest = QCryptographicHash::hash(gone.toUtf8(), QCryptographicHash::Sha256).toHex().toStdString();
            record.place = FilePlace::Moved;
            record.target = QDir(sent).filePath(QFileInfo(gone).fileName());
            records.move(record, FileState::Done, FileRecords::Write::Later);
        }
        records.flush();
    }
    workflow.id = storage->save_workflow(workflow);
    if (memory_entries > 0 && !earlier_form) {
        // A run over the empty folder first, which settles the records of files no longer
        // there as every later run finds them.
        const WorkflowExecutionResult warm_up = engine.run_workflow(*storage->get_workflow(*workflow.id));
        if (warm_up.stats.value("sent", 0) != 0) return fail(QStringLiteral("the run over the empty folder sent mail"));
    }
    for (const QString &name : names)
        if (!QFile::copy(files.filePath(name), QDir(source).filePath(name))) return fail(QStringLiteral("copy ") + name);
    // The store as a later start of the program finds it: what the set-up wrote is in the
    // database file, not waiting in the write-ahead log for the run to copy it over.
    SQLite::Database(QFile::encodeName(database_path()).toStdString(), SQLite::OPEN_READWRITE, 5000)
        .exec("PRAGMA wal_checkpoint(PASSIVE)");

    bench::reset_peak_resident();
    const qint64 idle_kb = bench::resident_kb();
    QElapsedTimer timer;
    const double cpu_before = cpu_seconds();
    timer.start();
    const WorkflowExecutionResult result = engine.run_workflow(*storage->get_workflow(*workflow.id));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = cpu_seconds() - cpu_before;
    const qint64 peak_kb = bench::peak_resident_kb() - idle_kb;

    const qint64 sent = result.stats.value("sent", 0);
    if (sent != names.size())
        return fail(QStringLiteral("sent %1 of %2: %3 %4").arg(sent).arg(names.size()).arg(result.summary, result.detail));
    std::printf("mails=%lld seconds=%.6f cpu_seconds=%.6f peak_above_idle_kb=%lld\n", static_cast<long long>(sent), seconds,
                cpu, static_cast<long long>(peak_kb));
    return 0;
}
