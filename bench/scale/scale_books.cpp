// The address-book row: one send-from-folder run mails a number of files, each to the book
// row its file name names ("invoice_{customer_id}.txt"); processor time per mail, to compare
// across book sizes with the same files.

#include "scale_mail.h"

#include "tests/support/mail_test_servers.h"

#include <QDir>
#include <QFile>
#include <cstdio>

namespace envelorix::bench {

int measure_books(const QString &dir, int rows, int files) {
    test::SmtpTestServer smtp;
    if (const QString error = smtp.start(); !error.isEmpty()) {
        std::fprintf(stderr, "scale_mail_probe: %s\n", qPrintable(error));
        return 1;
    }
    MailBench bench(dir, smtp.account(QStringLiteral("starttls")));
    const QString source = QDir(dir).filePath(QStringLiteral("outgoing"));
    QDir().mkpath(source);
    for (int i = 0; i < files; ++i) {
        const int row = 1 + int(qint64(i) * rows / files);  // spread over the whole book
        QFile file(QDir(source).filePath(QStringLiteral("invoice_C%1.txt").arg(row, 5, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write("Invoice " + QByteArray::number(i) + "\n");
    }
    Workflow workflow;
    workflow.name = QStringLiteral("Invoices");
    workflow.category = CATEGORY_SEND_FOLDER;
    workflow.config = default_workflow_config(workflow.category);
    workflow.smtp_account_id = bench.smtp_account_id;
    workflow.config["trigger"]["folder_path"] = source.toStdString();
    workflow.config["filters"]["stable_seconds"] = 0;
    workflow.config["filters"]["filename_pattern"] = "invoice_{customer_id}.txt";
    workflow.config["recipients"]["mode"] = "address_book";
    workflow.config["recipients"]["address_book_id"] = bench.add_book(rows);
    workflow.config["recipients"]["to"] = "{email}";
    workflow.config["template"]["template_id"] = bench.template_id;
    workflow.config["actions"]["send_delay_ms"] = 0;
    workflow.config["actions"]["max_emails_per_run"] = files;
    workflow.id = bench.storage->save_workflow(workflow);

    const MailBench::Timed timed = bench.run(workflow, "sent", files);
    if (!timed.ok) return 1;
    std::printf("mails=%d book_rows=%d cpu_ms_per_mail=%.3f wall_ms_per_mail=%.3f\n", files, rows, timed.cpu_seconds * 1000 / files,
                timed.seconds * 1000 / files);
    return 0;
}

}  // namespace envelorix::bench
