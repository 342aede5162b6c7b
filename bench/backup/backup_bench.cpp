// Two halves of the backup benchmark, run by bench/backup/run:
//   backup_bench serve COUNT SIZE   starts the test Dovecot, fills INBOX with COUNT messages of
//                                   about SIZE bytes, prints "port= user= password= ca=" and
//                                   serves until its standard input closes;
//   backup_bench prepare DATA_DIR RUNS HOST PORT USER PASSWORD TARGET
//                                   the program's store with a history, the account and a
//                                   backup workflow of INBOX over implicit TLS into TARGET;
//   backup_bench backup DATA_DIR    one Run now of that workflow, as the program makes it (the
//                                   CA comes from SSL_CERT_FILE), printing its status, the
//                                   saved count, the seconds and this process's peak memory.

#include "bench/support/bench_stores.h"
#include "envelorix/core/constants.h"
#include "envelorix/core/json.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/engine/workflow_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <iostream>
#include <string>
#include <sys/resource.h>

using namespace envelorix;

namespace {

QByteArray bench_message(int index, int size) {
    const QByteArray head = QStringLiteral("From: Sender %1 <sender%1@example.test>\r\n"
                                           "To: archive@example.test\r\n"
                                           "Subject: Benchmark message %1\r\n"
                                           "Date: %2\r\n"
                                           "Message-ID: <bench-%1@example.test>\r\n"
                                           "MIME-Version: 1.0\r\n"
                                           "Content-Type: text/plain; charset=utf-8\r\n\r\n")
                                .arg(index)
                                .arg(QDateTime::currentDateTime().addSecs(-index).toString(Qt::RFC2822Date))
                                .toUtf8();
    QByteArray body;
    const QByteArray line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
    while (head.size() + body.size() + line.size() <= size) body += line;
    return head + body;
}

int serve(int count, int size) {
    test::ImapTestServer server;
    QString error = test::trust_test_ca();
    if (error.isEmpty()) error = server.start();
    if (!error.isEmpty()) {
        std::cerr << error.toStdString() << std::endl;
        return 1;
    }
    const QString user = server.add_user();
    for (int i = 1; i <= count; ++i) server.deliver(user, QStringLiteral("INBOX"), bench_message(i, size));
    const IMAPAccount account = server.account(user);
    // Dovecot indexes the new files at the first SELECT and fills its cache at the first read
    // of each message; no peer should pay for that, so every message is read once here.
    const MailService mail;
    const std::unique_ptr<ImapClient> mailbox = mail._open_imap_connection(account);
    mail._login_imap(*mailbox, account);
    mailbox->select(QStringLiteral("INBOX"));
    mailbox->uid_fetch_each(mailbox->uid_search("ALL"), "(UID INTERNALDATE RFC822.SIZE BODY.PEEK[])",
                            [](const ImapLine &) {});
    mailbox->logout();
    std::cout << "port=" << account.port << " user=" << user.toStdString()
              << " password=" << account.password.toStdString()
              << " ca=" << test::TestCertificates::get().ca.toStdString() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}

// The program's store in DATA_DIR: a history of RUNS runs and as many events, the IMAP account
// and a manual Backup & Archive workflow of INBOX into TARGET.
int prepare(const QStringList &arguments) {
    const QString dir = arguments[0];
    bench::prepare_history(dir, arguments[1].toLongLong(), 25, 0);
    auto storage = bench::open_bench_store(dir);
    IMAPAccount account;
    account.name = QStringLiteral("Bench");
    account.host = arguments[2];
    account.port = arguments[3].toInt();
    account.encryption_mode = QStringLiteral("ssl_tls");
    account.username = arguments[4];
    account.password = arguments[5];

    Workflow workflow;
    workflow.name = QStringLiteral("Backup");
    workflow.category = CATEGORY_BACKUP_ARCHIVE;
    workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
    workflow.config["trigger"]["mode"] = "manual";
    workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
    workflow.config["backup"]["target_path"] = arguments[6];
    workflow.config["backup"]["archive_name_template"] = "bench";
    workflow.config["backup"]["replace_existing"] = true;
    // With a body rule every message is read for its body, by the reader the program uses.
    if (qEnvironmentVariableIsSet("BODY_RULE"))
        workflow.config["backup"]["body_regex"] = qEnvironmentVariable("BODY_RULE").toStdString();
    workflow.imap_account_id = storage->save_imap_account(account);
    storage->save_workflow(workflow);
    return 0;
}

// What a Run now of the workflow does in the program: the automation service runs it on the
// engine over the store, which records it in the history.
int backup(const QString &dir) {
    auto storage = bench::open_bench_store(dir);
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger, [] { return QStringLiteral("en"); },
                                                    test::engine_options());
    AutomationService automation(storage, engine);
    QString status;
    QObject::connect(&automation, &AutomationService::workflow_finished, &automation,
                     [&status](const QString &, const QString &finished) { status = finished; }, Qt::DirectConnection);
    std::optional<Workflow> workflow;
    for (const Workflow &listed : storage->list_workflows())
        if (listed.category == CATEGORY_BACKUP_ARCHIVE) workflow = listed;
    if (!workflow) throw std::runtime_error("no backup workflow in the store");
    QElapsedTimer timer;
    timer.start();
    automation.run_now(*workflow);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const std::vector<WorkflowRun> runs = storage->list_workflow_runs(1);
    const Json stats = runs.empty() ? Json::object() : parse_json_text(runs.front().stats_json, Json::object());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "status=" << status.toStdString() << " saved=" << stats.value("saved_messages", 0)
              << " seconds=" << seconds << " peak_rss_kb=" << usage.ru_maxrss << std::endl;
    return status == QLatin1String("success") ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    try {
        if (arguments.size() == 3 && arguments[0] == QLatin1String("serve"))
            return serve(arguments[1].toInt(), arguments[2].toInt());
        if (arguments.size() == 8 && arguments[0] == QLatin1String("prepare")) return prepare(arguments.mid(1));
        if (arguments.size() == 2 && arguments[0] == QLatin1String("backup")) return backup(arguments[1]);
    } catch (const std::exception &error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: backup_bench serve COUNT SIZE | prepare DATA_DIR RUNS HOST PORT USER PASSWORD TARGET"
                 " | backup DATA_DIR"
              << std::endl;
    return 2;
}
