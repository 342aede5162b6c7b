// How long a quit waits for a responder run that is reading or checking a heavy message: the
// program's own run (WorkflowService::run_workflow over a store, fetching from the test
// Dovecot over TLS), quit after each of a few delays, timed from the quit to the run's end.
//   quit_bench KIND SIZE DELAYS_MS...
// KIND: "line" (a text body of one line of SIZE bytes, "invoice" in it), "html" (an HTML body
// of SIZE bytes of paragraphs with links), "open-links" (an HTML body of SIZE bytes of links
// never closed), "book" (a body of one line of SIZE bytes and a subject rule that is checked
// with each of 200 address-book rows), "fetch" (a backup with a body rule over a message of
// one line of SIZE bytes: a quit while its FETCH is read, or its body checked). The rules never
// match in the end, so a run that is not quit reads, converts and searches the whole message and
// sends or saves nothing. Prints one line per delay, and first the time of a whole run.

#include "envelorix/core/constants.h"
#include "envelorix/core/json.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/temp_data_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <thread>

using namespace envelorix;

namespace {

QByteArray heavy_message(const QString &kind, qint64 size) {
    const bool html = kind == QLatin1String("html") || kind == QLatin1String("open-links");
    QByteArray mail = "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: invoice 7\r\n"
                      "Message-ID: <heavy@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: " +
                      QByteArray(html ? "text/html" : "text/plain") + "; charset=utf-8\r\n\r\n";
    QByteArray piece = "the amount due is stated below ";
    if (kind == QLatin1String("html")) piece = "<p>The amount <a href=\"https://example.test/i\">due</a> is below.</p>\r\n";
    if (kind == QLatin1String("open-links")) piece = "<a href=\"https://example.test/i\">due ";
    mail.reserve(mail.size() + size + 16);
    while (mail.size() + piece.size() < size) mail += piece;
    return mail + "\r\n";
}

double load() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : 0;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: quit_bench KIND SIZE DELAYS_MS...\n");
        return 2;
    }
    const QString kind = args[1];
    const qint64 size = args[2].toLongLong();
    test::ImapTestServer server;
    QString error = test::trust_test_ca();
    if (error.isEmpty()) error = server.start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QString user = server.add_user();
    server.deliver(user, QStringLiteral("INBOX"), heavy_message(kind, size));

    test::TempDataDir folder;
    std::shared_ptr<Storage> storage = folder.open_storage();
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger);
    IMAPAccount account = server.account(user);
    account.id = storage->save_imap_account(account);
    Workflow workflow;
    workflow.name = QStringLiteral("Responder");
    workflow.category = CATEGORY_RESPOND_EMAIL;
    workflow.imap_account_id = account.id;
    workflow.config = default_workflow_config(workflow.category);
    workflow.config["mailbox"]["source_paths"] = Json::array({"INBOX"});
    workflow.config["mailbox"]["subject_regex"] = "invoice";
    workflow.config["mailbox"]["body_regex"] = "never written here";
    // Every run reads the message again.
    workflow.config["filters"]["duplicate_prevention"] = false;
    workflow.config["actions"]["action_mode"] = "reply";
    if (kind == QLatin1String("book")) {
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "customer_id"])");
        Json rows = Json::array();
        for (int i = 0; i < 200; ++i)
            rows.push_back({{"email", QStringLiteral("c%1@example.test").arg(i).toStdString()},
                            {"customer_id", QStringLiteral("%1").arg(i).toStdString()}});
        book.entries_json = QString::fromStdString(rows.dump());
        workflow.config["recipients"]["mode"] = "address_book";
        workflow.config["recipients"]["address_book_id"] = storage->save_address_book(book);
        // No row's value is in the subject: every row is checked, and the body rule is none.
        workflow.config["mailbox"]["subject_regex"] = "invoice {customer_id}x";
        workflow.config["mailbox"]["body_regex"] = "";
    }
    QTemporaryDir target;
    if (kind == QLatin1String("fetch")) {
        workflow.category = CATEGORY_BACKUP_ARCHIVE;
        workflow.config = default_workflow_config(workflow.category);
        workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
        workflow.config["backup"]["target_path"] = target.path().toStdString();
        workflow.config["backup"]["body_regex"] = "never written here";
    }
    workflow.id = storage->save_workflow(workflow);

    const auto timed_run = [&](qint64 quit_after_ms) {
        QElapsedTimer clock;
        std::atomic<bool> done = false;
        QString status;
        std::thread run([&] {
            const WorkflowExecutionResult result = engine->run_workflow(*storage->get_workflow(*workflow.id));
            status = result.status + (result.interrupted ? QStringLiteral(" (stopped)") : QString());
            done = true;
        });
        clock.start();
        qint64 waited = -1;
        if (quit_after_ms >= 0) {
            while (!done && clock.elapsed() < quit_after_ms) QThread::msleep(5);
            if (!done) {
                QElapsedTimer quit;
                quit.start();
                engine->request_quit();
                run.join();
                waited = quit.elapsed();
            }
        }
        if (run.joinable()) run.join();
        engine->clear_stop_request();
        return std::tuple(clock.elapsed(), waited, status);
    };
    const auto [whole_ms, unused, whole_status] = timed_run(-1);
    std::printf("%s %lld bytes: whole run %.2f s (%s), load %.1f\n", qPrintable(kind), static_cast<long long>(size),
                whole_ms / 1000.0, qPrintable(whole_status), load());
    for (int i = 3; i < args.size(); ++i) {
        const qint64 delay = args[i].toLongLong();
        const auto [ms, waited, status] = timed_run(delay);
        if (waited < 0)
            std::printf("  quit after %6.2f s: the run had ended (%s)\n", delay / 1000.0, qPrintable(status));
        else
            std::printf("  quit after %6.2f s: ended %.2f s after the quit (%s), load %.1f\n", delay / 1000.0,
                        waited / 1000.0, qPrintable(status), load());
        std::fflush(stdout);
    }
    server.stop();
    return 0;
}
