// The memory one heavy message costs the running program: the engine's own run
// (WorkflowService::run_workflow over a store) reads it from the test Dovecot over TLS and
// answers it through the SMTP test server, as a responder in reply or forward mode or as a
// backup with a body rule. The figure is the peak of resident memory of the program's process
// tree (the program and the readers it reads mail with) over the run that reads the message,
// above its size before that run (the peak is brought down to what is resident once the program
// has run once on a small message and the message was delivered; a reader waiting for work is
// part of that).
//   message_runs KIND SIZE PATH
// KIND: "line" (a text body of one line of SIZE bytes), "html" (an HTML-only body of SIZE bytes
// of paragraphs), "folded" (a Subject folded over SIZE lines), "words" (a Subject of SIZE
// encoded words), or one of hostile_mail.h's spellings (a million parts GMime reads otherwise;
// SIZE: the parts). PATH: "reply", "forward" or "backup". Prints size=, peak_kb=, seconds= and
// outcome= (the run's status and summary).
//   message_runs throughput COUNT respond
// COUNT ordinary messages of about 5 KB, read by responder runs (of ten messages each, as the
// program reads them) until each was read once, with a subject rule none matches: the reading
// alone. Prints messages=, runs= and seconds=.

#include "bench/support/process_memory.h"
#include "envelorix/core/constants.h"
#include "envelorix/core/json.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hostile_mail.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/temp_data_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace envelorix;

namespace {

const QByteArray TOP = "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nMIME-Version: 1.0\r\n"
                       "Date: Mon, 6 May 2024 10:00:00 +0000\r\nMessage-ID: <heavy@example.test>\r\n";

QByteArray heavy_message(const QString &kind, qint64 size) {
    if (test::hostile_spellings().contains(kind)) return test::hostile_message(kind, int(size));
    if (kind == QLatin1String("long-to")) return test::attached_long_to(int(size));
    if (kind == QLatin1String("long-cc")) return test::attached_long_cc(int(size), "a");
    if (kind == QLatin1String("folded"))
        return TOP + "Subject: invoice" + QByteArray("\r\n x").repeated(size) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ninvoice\r\n";
    if (kind == QLatin1String("words"))
        return TOP + "Subject:" + QByteArray(" =?UTF-8?B?SW52b2ljZSBudW1iZXI=?=\r\n").repeated(size) +
               "Content-Type: text/plain; charset=utf-8\r\n\r\ninvoice\r\n";
    const bool html = kind == QLatin1String("html");
    QByteArray mail = TOP + "Subject: invoice 7\r\nContent-Type: " + QByteArray(html ? "text/html" : "text/plain") +
                      "; charset=utf-8\r\n\r\n";
    const QByteArray piece = html ? "<p>The amount <a href=\"https://example.test/i\">due</a> is below.</p>\r\n"
                                  : "the amount due is stated below ";
    mail.reserve(mail.size() + size + 16);
    while (mail.size() + piece.size() < size) mail += piece;
    return mail + "invoice\r\n";
}

QByteArray small_message() {
    return TOP.left(TOP.indexOf("Message-ID")) +
           "Message-ID: <small@example.test>\r\nSubject: invoice 1\r\nContent-Type: text/plain\r\n\r\ninvoice\r\n";
}

// COUNT ordinary messages read by responder runs until each was read once.
int throughput(test::ImapTestServer &imap, int count) {
    const QString user = imap.add_user();
    QByteArray text = QByteArray("The amount due is stated below. ").repeated(150);
    for (int i = 0; i < count; ++i)
        imap.deliver(user, QStringLiteral("INBOX"),
                     TOP.left(TOP.indexOf("Message-ID")) + "Message-ID: <m" + QByteArray::number(i) +
                         "@example.test>\r\nSubject: Order " + QByteArray::number(i) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n");
    test::TempDataDir folder;
    std::shared_ptr<Storage> storage = folder.open_storage();
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger, [] { return QStringLiteral("en"); },
                                                    test::engine_options());
    IMAPAccount account = imap.account(user);
    account.id = storage->save_imap_account(account);
    Workflow workflow;
    workflow.name = QStringLiteral("Orders");
    workflow.category = CATEGORY_RESPOND_EMAIL;
    workflow.imap_account_id = account.id;
    workflow.config = default_workflow_config(workflow.category);
    workflow.config["mailbox"]["source_paths"] = Json::array({"INBOX"});
    workflow.config["mailbox"]["unread_only"] = false;
    workflow.config["mailbox"]["subject_regex"] = "no such subject";
    workflow.config["actions"]["action_mode"] = "reply";
    workflow.id = storage->save_workflow(workflow);
    QElapsedTimer clock;
    clock.start();
    int runs = 0;
    const int needed = (count + 9) / 10;
    for (; runs < needed; ++runs) engine->run_workflow(*storage->get_workflow(*workflow.id));
    std::printf("messages=%d runs=%d seconds=%.2f\n", count, runs, double(clock.elapsed()) / 1000.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: message_runs KIND SIZE reply|forward|backup\n");
        return 2;
    }
    const QString kind = args[1], path = args[3];
    const qint64 size = args[2].toLongLong();
    test::ImapTestServer imap;
    test::SmtpTestServer smtp;
    QString error = test::trust_test_ca();
    if (error.isEmpty()) error = imap.start();
    if (error.isEmpty() && kind == QLatin1String("throughput")) return throughput(imap, int(size));
    if (error.isEmpty()) error = smtp.start(qint64(2) * 1024 * 1024 * 1024);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QString user = imap.add_user();
    imap.create_folder(user, QStringLiteral("Heavy"));
    qint64 message_size = 0;
    {
        const QByteArray message = heavy_message(kind, size);
        message_size = message.size();
        imap.deliver(user, QStringLiteral("Heavy"), message);
    }
    imap.deliver(user, QStringLiteral("INBOX"), small_message());

    test::TempDataDir folder;
    QTemporaryDir target;
    std::shared_ptr<Storage> storage = folder.open_storage();
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<test::TestWorkflowService>(storage, logger, [] { return QStringLiteral("en"); },
                                                              test::engine_options());
    IMAPAccount account = imap.account(user);
    account.id = storage->save_imap_account(account);
    SMTPAccount sender = smtp.account(QStringLiteral("starttls"));
    sender.id = storage->save_smtp_account(sender);
    MailTemplate answer;
    answer.name = QStringLiteral("Answer");
    answer.is_default_language = true;
    answer.subject_template = QString();  // a reply takes "Re: " and the message's subject
    answer.body_html = QStringLiteral("<p>Hello {sender_name}</p>");
    answer.plain_text_template = QStringLiteral("Hello {sender_name}");
    answer.id = storage->save_mail_template(answer);

    Workflow workflow;
    workflow.name = QStringLiteral("Heavy");
    workflow.category = path == QLatin1String("backup") ? CATEGORY_BACKUP_ARCHIVE : CATEGORY_RESPOND_EMAIL;
    workflow.imap_account_id = account.id;
    workflow.smtp_account_id = sender.id;
    workflow.config = default_workflow_config(workflow.category);
    if (path == QLatin1String("backup")) {
        workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
        workflow.config["backup"]["target_path"] = target.path();
        workflow.config["backup"]["body_regex"] = "invoice";
    } else {
        workflow.config["mailbox"]["source_paths"] = Json::array({"INBOX"});
        workflow.config["mailbox"]["subject_regex"] = "invoice";
        workflow.config["mailbox"]["body_regex"] = "invoice";
        workflow.config["template"]["template_id"] = *answer.id;
        workflow.config["template"]["language_mode"] = "";
        workflow.config["actions"]["action_mode"] = path.toStdString();
        workflow.config["actions"]["send_delay_ms"] = 0;
        workflow.config["recipients"]["to"] = "team@example.test";
    }
    workflow.id = storage->save_workflow(workflow);
    const auto run = [&] {
        const WorkflowExecutionResult result = engine->run_workflow(*storage->get_workflow(*workflow.id));
        return result.status + QStringLiteral(": ") + result.summary;
    };
    // What the program sets up at its first run (GMime, TLS, the store) is part of its idle state.
    const QString warm = run();
    if (!warm.startsWith(QLatin1String("success"))) std::fprintf(stderr, "warm-up run: %s\n", qPrintable(warm));
    Workflow heavy = *storage->get_workflow(*workflow.id);
    heavy.config[path == QLatin1String("backup") ? "backup" : "mailbox"]["source_paths"] = Json::array({"Heavy"});
    storage->save_workflow(heavy);

    // The reader the warm-up left waiting for work is part of the idle tree; the test servers are
    // children of this process too, and count as they stand before the run.
    bench::reset_peak_resident();
    const qint64 before_kb = bench::peak_resident_kb();
    const qint64 tree_before_kb = bench::tree_resident_kb();
    QElapsedTimer clock;
    clock.start();
    QString outcome;
    qint64 tree_kb = 0;
    {
        const bench::TreePeak tree;
        outcome = run();
        tree_kb = tree.peak_kb() - tree_before_kb;
    }
    const double seconds = double(clock.elapsed()) / 1000.0;
    const qint64 program_kb = bench::peak_resident_kb() - before_kb;
    tree_kb = std::max(tree_kb, program_kb);
    std::printf("size=%lld peak_kb=%lld program_kb=%lld seconds=%.1f outcome=%s\n", static_cast<long long>(message_size),
                static_cast<long long>(tree_kb), static_cast<long long>(program_kb), seconds,
                qPrintable(outcome.left(200).simplified()));
    smtp.stop();
    imap.stop();
    return 0;
}
