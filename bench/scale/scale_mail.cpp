// Probe for the mail rows of bench/scale/run; one figure set per call.
//   scale_mail_probe schedule DIR ROWS         one scheduled run to an address book of ROWS rows
//   scale_mail_probe books DIR ROWS FILES      one send-from-folder run of FILES files, recipients
//                                              looked up in a book of ROWS rows
//   scale_mail_probe respond DIR MESSAGES FOLDERS
//                                              a responder run answering, marking and moving
//                                              mail spread over FOLDERS source folders

#include "scale_mail.h"

#include "envelorix/core/utils.h"
#include "envelorix/store/credential_cipher.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>

#include <sys/resource.h>

namespace envelorix::bench {

namespace {

// An empty hook whose address every transport from the factory receives; being at namespace scope,
// it outlives all of them.
std::function<void()> no_hook;

}  // namespace

MailBench::MailBench(const QString &dir, const SMTPAccount &smtp) {
    // The override is set first, so the database and key paths read on the next line are taken
    // inside dir.
    set_data_dir_override(dir);
    storage = std::make_shared<Storage>(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    logger = std::make_shared<LoggingService>(*storage);
    WorkflowServiceOptions options;
    // Each call builds a new transport handed the same buffer as `written`: the lambda copies the
    // shared pointer, not the bytes, so what every connection records lands in one place that
    // callers may clear before a run.
    options.mail.transport_factory = [record = written] {
        return std::make_unique<test::RecordingTransport>(&no_hook, record);
    };
    // The engine's language callback always answers "en", the language of the one template saved
    // below.
    engine = std::make_shared<WorkflowService>(storage, logger, [] { return QStringLiteral("en"); }, std::move(options));
    smtp_account_id = storage->save_smtp_account(smtp);
    MailTemplate model;
    model.name = QStringLiteral("Notice");
    model.lang_code = QStringLiteral("en");
    model.is_default_language = true;
    model.subject_template = QStringLiteral("Notice for {name|you}");
    model.body_html = QStringLiteral("<p>Hello {name|there}, {company|}</p>");
    model.plain_text_template = QStringLiteral("Hello {name|there}, {company|}");
    template_id = storage->save_mail_template(model);
}

qint64 MailBench::add_book(int rows) {
    Json entries = Json::array();
    for (int i = 1; i <= rows; ++i) {
        const QString id = QStringLiteral("C%1").arg(i, 5, 10, QLatin1Char('0'));
        entries.push_back(Json{{"customer_id", id},
                               {"email", QStringLiteral("%1@example.test").arg(id.toLower())},
                               {"name", QStringLiteral("Customer %1").arg(i)},
                               {"company", QStringLiteral("Company %1 Ltd").arg(i % 97)}});
    }
    AddressBook book;
    book.name = QStringLiteral("Customers");
    book.columns_json = QStringLiteral(R"(["customer_id", "email", "name", "company"])");
    book.entries_json = to_pretty_json(entries);
    return storage->save_address_book(book);
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A timeval of 2 s and 500000 µs becomes 2.5; user and system time are then added.
    const auto in_seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return in_seconds(usage.ru_utime) + in_seconds(usage.ru_stime);
}

qint64 bytes_written() {
    QFile io(QStringLiteral("/proc/self/io"));
    // -1 stands for an unreadable /proc/self/io, as it does when no write_bytes line is found.
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("write_bytes:")) return line.mid(12).trimmed().toLongLong();
    return -1;
}

MailBench::Timed MailBench::run(const Workflow &workflow, const char *count_key, qint64 expected) {
    Timed timed;
    const double cpu_before = cpu_seconds();
    const qint64 written_before = bytes_written();
    QElapsedTimer timer;
    timer.start();
    // The workflow is read back from the store by its id, so the caller's copy must already carry
    // one from save_workflow.
    const WorkflowExecutionResult result = engine->run_workflow(*storage->get_workflow(*workflow.id));
    timed.seconds = double(timer.nsecsElapsed()) / 1e9;
    timed.cpu_seconds = cpu_seconds() - cpu_before;
    // If /proc/self/io is unreadable, both readings are -1 and the difference is 0.
    timed.bytes_written = bytes_written() - written_before;
    // A statistics key the run did not report counts as 0.
    const qint64 counted = result.stats.value(count_key, qint64(0));
    // On a mismatch the figures are still filled in; only ok turns false, and the measure
    // functions then return 1 without printing them.
    if (counted != expected) {
        std::fprintf(stderr, "scale_mail_probe: %s %lld of %lld: %s\n", count_key, static_cast<long long>(counted),
                     static_cast<long long>(expected), qPrintable(result.detail));
        timed.ok = false;
    }
    return timed;
}

}  // namespace envelorix::bench

using namespace envelorix;

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc >= 2 ? QByteArray(argv[1]) : QByteArray();
    const auto arg = [&](int i) { return QString::fromLocal8Bit(argv[i]); };
    // The test CA is trusted before any mode starts; a failure ends the probe with status 1.
    if (const QString error = test::trust_test_ca(); !error.isEmpty()) {
        std::fprintf(stderr, "scale_mail_probe: %s\n", qPrintable(error));
        return 1;
    }
    // Each mode needs its exact argument count; anything else falls through to the usage line and
    // status 2.
    if (mode == "schedule" && argc == 4) return bench::measure_schedule(arg(2), arg(3).toInt());
    if (mode == "books" && argc == 5) return bench::measure_books(arg(2), arg(3).toInt(), arg(4).toInt());
    if (mode == "respond" && argc == 5) return bench::measure_respond(arg(2), arg(3).toInt(), arg(4).toInt());
    std::fprintf(stderr, "usage: scale_mail_probe schedule DIR ROWS | books DIR ROWS FILES | respond DIR MESSAGES FOLDERS\n");
    return 2;
}
