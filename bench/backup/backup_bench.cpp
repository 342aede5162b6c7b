// Two halves of the backup benchmark, run by bench/backup/run:
//   backup_bench serve COUNT SIZE   starts the test Dovecot, fills INBOX with COUNT messages of
//                                   about SIZE bytes, prints "port= user= password= ca=" and
//                                   serves until its standard input closes;
//   backup_bench backup HOST PORT USER PASSWORD TARGET
//                                   one full local backup of INBOX over implicit TLS (the CA
//                                   comes from SSL_CERT_FILE), printing the saved count, the
//                                   seconds and this process's peak resident memory.

#include "envelorix/core/constants.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/engine/backup_archive_service.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/engine/workflow_service.h"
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
    mailbox->uid_fetch_each("1:*", count, "(UID INTERNALDATE RFC822.SIZE BODY.PEEK[])", [](const ImapLine &) {});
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

int backup(const QStringList &arguments) {
    IMAPAccount account;
    account.name = QStringLiteral("Bench");
    account.host = arguments[0];
    account.port = arguments[1].toInt();
    account.encryption_mode = QStringLiteral("ssl_tls");
    account.username = arguments[2];
    account.password = arguments[3];

    Workflow workflow;
    workflow.category = CATEGORY_BACKUP_ARCHIVE;
    workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
    workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
    workflow.config["backup"]["target_path"] = arguments[4];
    workflow.config["backup"]["archive_name_template"] = "bench";
    workflow.config["backup"]["replace_existing"] = true;

    const MailService mail(english_translate(), english_format_translation());
    const BackupArchiveService service(
        mail, &WorkflowService::_render_brace_template, &WorkflowService::_base_context,
        [](const QString &status, const QString &reference, const QStringList &attachments, const QString &detail) {
            return WorkflowService::_delivery_entry(status, reference, std::nullopt, attachments, detail);
        },
        english_translate(), english_format_translation());
    QElapsedTimer timer;
    timer.start();
    const BackupArchiveExecutionResult result = service.run(workflow, account);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "status=" << result.status.toStdString() << " saved=" << result.stats.value("saved_messages", 0)
              << " seconds=" << seconds << " peak_rss_kb=" << usage.ru_maxrss << std::endl;
    return result.status == QLatin1String("success") ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    try {
        if (arguments.size() == 3 && arguments[0] == QLatin1String("serve"))
            return serve(arguments[1].toInt(), arguments[2].toInt());
        if (arguments.size() == 6 && arguments[0] == QLatin1String("backup")) return backup(arguments.mid(1));
    } catch (const std::exception &error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: backup_bench serve COUNT SIZE | backup HOST PORT USER PASSWORD TARGET" << std::endl;
    return 2;
}
