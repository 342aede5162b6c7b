// The responder row: one run answers the messages of several source folders (at most the
// run's ten), marking each read and moving it to a processed folder; the IMAP logins and
// SELECTs the run gives, and its time.

#include "scale_mail.h"

#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"

#include <algorithm>
#include <cstdio>

namespace envelorix::bench {

int measure_respond(const QString &dir, int messages, int folders) {
    test::SmtpTestServer smtp;
    test::ImapTestServer imap;
    for (const QString &error : {smtp.start(), imap.start()}) {
        if (error.isEmpty()) continue;
        std::fprintf(stderr, "scale_mail_probe: %s\n", qPrintable(error));
        return 1;
    }
    MailBench bench(dir, smtp.account(QStringLiteral("starttls")));
    const QString user = imap.add_user();
    IMAPAccount account = imap.account(user);
    const qint64 imap_id = bench.storage->save_imap_account(account);
    imap.create_folder(user, QStringLiteral("Processed"));
    Json sources = Json::array({"INBOX"});
    for (int f = 2; f <= folders; ++f) {
        const QString folder = QStringLiteral("Folder%1").arg(f);
        imap.create_folder(user, folder);
        sources.push_back(folder);
    }
    // Spread over the folders, so that each holds some of the messages the run reads.
    for (int i = 1; i <= messages; ++i)
        imap.deliver(user, QString::fromStdString(sources[(i - 1) % sources.size()].get<std::string>()),
                     "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: Order " + QByteArray::number(i) +
                         "\r\nMessage-ID: <order-" + QByteArray::number(i) +
                         "@example.test>\r\nDate: Mon, 6 May 2024 10:00:00 +0000\r\n\r\nPlease confirm.\r\n");
    Workflow workflow;
    workflow.name = QStringLiteral("Orders");
    workflow.category = CATEGORY_RESPOND_EMAIL;
    workflow.config = default_workflow_config(workflow.category);
    workflow.smtp_account_id = bench.smtp_account_id;
    workflow.imap_account_id = imap_id;
    workflow.config["mailbox"]["source_paths"] = sources;
    workflow.config["mailbox"]["subject_regex"] = "Order";
    workflow.config["template"]["template_id"] = bench.template_id;
    workflow.config["actions"]["action_mode"] = "reply";
    workflow.config["actions"]["send_delay_ms"] = 0;
    workflow.config["actions"]["mark_mail_as_read"] = true;
    workflow.config["actions"]["move_mail_to_folder"] = "Processed";
    workflow.id = bench.storage->save_workflow(workflow);

    bench.written->clear();
    const MailBench::Timed timed = bench.run(workflow, "replied", std::min(messages, 10));
    if (!timed.ok) return 1;
    std::printf("answered=%d logins=%d selects=%d folders=%d run_ms=%.1f\n", std::min(messages, 10),
                test::imap_commands(*bench.written, "LOGIN "), test::imap_commands(*bench.written, "SELECT "),
                static_cast<int>(sources.size()), timed.seconds * 1000);
    return 0;
}

}  // namespace envelorix::bench
