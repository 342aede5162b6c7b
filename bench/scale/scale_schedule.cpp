// The scheduled-send row: one scheduled run mails the template to every row of an address
// book; processor time and bytes written per mail, to compare across book sizes.

#include "scale_mail.h"

#include "tests/support/mail_test_servers.h"

#include <cstdio>

namespace envelorix::bench {

int measure_schedule(const QString &dir, int rows) {
    test::SmtpTestServer smtp;
    if (const QString error = smtp.start(); !error.isEmpty()) {
        std::fprintf(stderr, "scale_mail_probe: %s\n", qPrintable(error));
        return 1;
    }
    MailBench bench(dir, smtp.account(QStringLiteral("starttls")));
    Workflow workflow;
    workflow.name = QStringLiteral("Newsletter");
    workflow.category = CATEGORY_SCHEDULE;
    workflow.config = default_workflow_config(workflow.category);
    workflow.smtp_account_id = bench.smtp_account_id;
    workflow.config["recipients"]["mode"] = "address_book";
    workflow.config["recipients"]["address_book_id"] = bench.add_book(rows);
    workflow.config["recipients"]["to"] = "";
    workflow.config["template"]["template_id"] = bench.template_id;
    workflow.config["actions"]["send_delay_ms"] = 0;
    workflow.config["actions"]["max_emails_per_run"] = rows;
    workflow.id = bench.storage->save_workflow(workflow);

    const MailBench::Timed timed = bench.run(workflow, "sent", rows);
    if (!timed.ok) return 1;
    std::printf("mails=%d cpu_ms_per_mail=%.3f wall_ms_per_mail=%.3f kib_written_per_mail=%.1f\n", rows,
                timed.cpu_seconds * 1000 / rows, timed.seconds * 1000 / rows, double(timed.bytes_written) / 1024 / rows);
    return 0;
}

}  // namespace envelorix::bench
