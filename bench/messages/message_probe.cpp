// Prepares the messages of the message bench and reads one the way the program does: the
// responder's reading of a fetched message (its texts and the names of its parts), its saving
// of the parts (before a forward attaches them), and a backup's reading of the body for a body
// rule. Prints the peak of resident memory of the process tree (this process and the reader
// it reads mail with) above what it held, once set up, before the message.
//
//   message_probe nested FILE DEPTH ATTACHMENT_BYTES   writes a mail nested DEPTH deep
//   message_probe large FILE ATTACHMENT_BYTES           writes a mail with one large attachment
//   message_probe read FILE                             reads it; prints size= and the peaks in kB
//
// The heavy rows: messages that cost the parser far more than their size, each read in a fresh
// process along one whole path of the program, the message's own bytes counted in the peak.
//   message_probe parts FILE COUNT          COUNT empty parts of one multipart
//   message_probe multiparts FILE DEPTH     DEPTH multiparts nested inside each other
//   message_probe words FILE COUNT          a subject of COUNT encoded words
//   message_probe line FILE BYTES           a text body of one line of BYTES
//   message_probe SPELLING FILE PARTS       one of hostile_mail.h's spellings of PARTS parts, or
//                                           long-to / long-cc: an attached message of PARTS
//                                           addresses in To, or without a domain in Cc
//   message_probe respond FILE              as the responder reads and checks it: the fetch's
//                                           reading, the record's fields, rules "invoice" on the
//                                           subject and the body, the context and the fingerprint
//   message_probe backup FILE               as a backup with the body rule "invoice" checks it
// Each prints size=, peak_kb=, seconds= and outcome= ("read", "matched" or the set-aside reason).

#include "bench/support/process_memory.h"
#include "envelorix/engine/backup/service.h"
#include "envelorix/engine/shared/message_rules.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/hostile_mail.h"
#include "tests/support/nested_mail.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <optional>

using namespace envelorix;

namespace {

int fail(const QString &text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    return 1;
}

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

const QByteArray TOP = "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nMIME-Version: 1.0\r\n";

QByteArray heavy_message(const QString &kind, qint64 count) {
    if (test::hostile_spellings().contains(kind)) return test::hostile_message(kind, int(count));
    if (kind == QLatin1String("long-to")) return test::attached_long_to(int(count));
    if (kind == QLatin1String("long-cc")) return test::attached_long_cc(int(count), "a");
    if (kind == QLatin1String("parts")) return test::empty_parts(count);
    if (kind == QLatin1String("multiparts")) return test::nested_multiparts(count);
    if (kind == QLatin1String("words"))
        return TOP + "Subject:" + QByteArray(" =?UTF-8?B?SW52b2ljZSBudW1iZXI=?=\r\n").repeated(count) +
               "Content-Type: text/plain\r\n\r\ninvoice\r\n";
    // One line: words of the invoice, "invoice" last.
    QByteArray mail = TOP + "Subject: invoice on one line\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    mail.reserve(mail.size() + count + 16);
    const QByteArray words = "the amount due is stated below ";
    while (mail.size() + words.size() < count) mail += words;
    return mail + "invoice\r\n";
}

QString header_text(const QByteArray &message, const char *name) {
    const auto value = raw_message_header(message, name);
    return value ? header_text_from_bytes(*value) : QString();
}

// The responder's path over one message, as RespondRun reads, checks and remembers it.
QString respond(const MailService &service, const QByteArray &message) {
    QElapsedTimer phase;
    phase.start();
    const auto note = [&](const char *what) {
        if (qEnvironmentVariableIsSet("PROBE_PHASES")) std::fprintf(stderr, "%s %.2fs\n", what, phase.restart() / 1000.0);
    };
    FetchedMessage record;
    try {
        const ExtractedContent content = service._extract_message_content(message, QString());
        record.body = content.body;
        record.html_body = content.html_body;
        record.attachment_names = content.attachment_names;
    } catch (const std::exception &error) {
        return QStringLiteral("set aside: ") + service._unreadable_message_text(error);
    }
    record.message_id = QStringLiteral("1");
    record.folder = QStringLiteral("INBOX");
    record.internet_message_id = header_text(message, "Message-ID");
    record.subject = header_text(message, "Subject");
    record.from = header_text(message, "From");
    record.to = header_text(message, "To");
    record.raw_message = message;
    note("reading");
    if (is_automatic_message(record)) return QStringLiteral("automatic");
    MatchBudget budget(BoundedRegex::TIME_LIMIT_MS);
    const Json context = build_email_context(record);
    note("context");
    RuleCheck check = check_regex_rules(QStringLiteral("invoice"), rule_header_text(record.subject).trimmed(), context, budget);
    check = both_hold(check, check_regex_rules(QStringLiteral("invoice"), QStringView(record.body).trimmed(), context, budget));
    note("rules");
    message_fingerprint(record);
    note("fingerprint");
    if (check.outcome == MatchOutcome::Unchecked) return QStringLiteral("set aside: ") + check.unchecked_text();
    return check.holds() ? QStringLiteral("matched") : QStringLiteral("not matched");
}

QString backup(const MailService &service, const QByteArray &message) {
    BackupArchiveService::Filters filters;
    filters.body_rule = QStringLiteral("invoice");
    filters.readers = &service.message_readers();
    QString reason;
    const bool taken = BackupArchiveService::_matches_filters(filters, message, std::nullopt, &reason);
    if (!reason.isEmpty()) return QStringLiteral("set aside: ") + reason;
    return taken ? QStringLiteral("matched") : QStringLiteral("not matched");
}

MailServiceOptions reader_options() {
    MailServiceOptions options;
    options.reader_program = QStringLiteral(ENVELORIX_READER_PROGRAM);
    return options;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QStringList kinds = {QStringLiteral("parts"), QStringLiteral("multiparts"), QStringLiteral("words"),
                         QStringLiteral("line"), QStringLiteral("long-to"), QStringLiteral("long-cc")};
    kinds << test::hostile_spellings();
    for (const QString &kind : kinds)
        if (args.size() >= 4 && args[1] == kind)
            return write_file(args[2], heavy_message(args[1], args[3].toLongLong()))
                       ? 0
                       : fail(QStringLiteral("cannot write ") + args[2]);
    if (args.size() >= 3 && (args[1] == QLatin1String("respond") || args[1] == QLatin1String("backup"))) {
        const MailService service({}, {}, reader_options());
        // What the program sets up once is part of its idle state, the reader waiting for work too.
        respond(service, heavy_message(QStringLiteral("parts"), 3));
        backup(service, heavy_message(QStringLiteral("parts"), 3));
        bench::reset_peak_resident();
        const qint64 idle_kb = bench::resident_kb();
        const qint64 tree_idle_kb = bench::tree_resident_kb();
        std::optional<bench::TreePeak> tree(std::in_place);
        QElapsedTimer clock;
        clock.start();
        QByteArray message;
        {
            QFile file(args[2]);
            if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read ") + args[2]);
            message = file.readAll();
        }
        const QString outcome =
            args[1] == QLatin1String("respond") ? respond(service, message) : backup(service, message);
        const qint64 tree_kb = std::max(bench::peak_resident_kb() - idle_kb, tree->peak_kb() - tree_idle_kb);
        std::printf("size=%lld peak_kb=%lld seconds=%.1f outcome=%s\n", static_cast<long long>(message.size()),
                    static_cast<long long>(tree_kb), double(clock.elapsed()) / 1000.0, qPrintable(outcome.left(160)));
        return 0;
    }
    if (args.size() >= 5 && args[1] == QLatin1String("nested"))
        return write_file(args[2], test::nested_mail(args[3].toInt(), test::mail_with_attachment(args[4].toLongLong())))
                   ? 0
                   : fail(QStringLiteral("cannot write ") + args[2]);
    if (args.size() >= 4 && args[1] == QLatin1String("large"))
        return write_file(args[2], test::mail_with_attachment(args[3].toLongLong()))
                   ? 0
                   : fail(QStringLiteral("cannot write ") + args[2]);
    if (args.size() < 3 || args[1] != QLatin1String("read")) return fail(QStringLiteral("usage: see the source"));

    const MailService service({}, {}, reader_options());
    QTemporaryDir parts;
    {
        // What the program sets up once, at its first message (the reader, the table of MIME
        // types), is part of its idle state, not of reading a message.
        const QByteArray small = test::nested_mail(2, test::mail_with_attachment(1000));
        QTemporaryDir warm_up;
        service._extract_message_content(small, warm_up.path());
        BackupArchiveService::_extract_body_text(service.message_readers(), small);
    }
    bench::reset_peak_resident();
    const qint64 idle_kb = bench::resident_kb();
    const qint64 tree_idle_kb = bench::tree_resident_kb();
    std::optional<bench::TreePeak> tree(std::in_place);
    QByteArray message;
    {
        QFile file(args[2]);
        if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read ") + args[2]);
        message = file.readAll();
    }
    // The tree's peak (this process and its reader at one moment), never below this process's own.
    const auto peak_above_idle = [&] {
        return std::max(bench::peak_resident_kb() - idle_kb, tree->peak_kb() - tree_idle_kb);
    };
    const auto reset = [&] {
        bench::reset_peak_resident();
        tree.reset();
        tree.emplace();
    };

    // The fetch: texts and part names, nothing written.
    const ExtractedContent fetched = service._extract_message_content(message, QString());
    const qint64 fetch_kb = peak_above_idle();
    // The forward: the parts saved.
    reset();
    const ExtractedContent saved = service._extract_message_content(message, parts.path());
    const qint64 save_kb = peak_above_idle();
    // A backup with a body rule.
    reset();
    const QString body = BackupArchiveService::_extract_body_text(service.message_readers(), message);
    const qint64 backup_kb = peak_above_idle();
    if (fetched.attachment_names != saved.attachment_names || body.isEmpty())
        return fail(QStringLiteral("the readings disagree"));
    std::printf("size=%lld held_kb=%lld fetch_peak_kb=%lld save_peak_kb=%lld backup_peak_kb=%lld parts=%lld\n",
                static_cast<long long>(message.size()), static_cast<long long>(bench::resident_kb() - idle_kb),
                static_cast<long long>(fetch_kb), static_cast<long long>(save_kb), static_cast<long long>(backup_kb),
                static_cast<long long>(saved.attachment_paths.size()));
    return 0;
}
