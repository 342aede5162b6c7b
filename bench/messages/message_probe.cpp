// Prepares the messages of the message bench and reads one the way the program does: the
// responder's reading of a fetched message (its texts and the names of its parts), its saving
// of the parts (before a forward attaches them), and a backup's reading of the body for a body
// rule. Prints the peak of resident memory above what the process held, once set up, before
// the message.
//
//   message_probe nested FILE DEPTH ATTACHMENT_BYTES   writes a mail nested DEPTH deep
//   message_probe large FILE ATTACHMENT_BYTES           writes a mail with one large attachment
//   message_probe read FILE                             reads it; prints size= and the peaks in kB

#include "bench/support/process_memory.h"
#include "envelorix/engine/backup_archive_service.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/nested_mail.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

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

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 5 && args[1] == QLatin1String("nested"))
        return write_file(args[2], test::nested_mail(args[3].toInt(), test::mail_with_attachment(args[4].toLongLong())))
                   ? 0
                   : fail(QStringLiteral("cannot write ") + args[2]);
    if (args.size() >= 4 && args[1] == QLatin1String("large"))
        return write_file(args[2], test::mail_with_attachment(args[3].toLongLong()))
                   ? 0
                   : fail(QStringLiteral("cannot write ") + args[2]);
    if (args.size() < 3 || args[1] != QLatin1String("read")) return fail(QStringLiteral("usage: see the source"));

    const MailService service;
    QTemporaryDir parts;
    {
        // What the program sets up once, at its first message (GMime, the table of MIME types),
        // is part of its idle state, not of reading a message.
        const QByteArray small = test::nested_mail(2, test::mail_with_attachment(1000));
        QTemporaryDir warm_up;
        service._extract_message_content(small, warm_up.path());
        BackupArchiveService::_extract_body_text(small);
    }
    bench::reset_peak_resident();
    const qint64 idle_kb = bench::resident_kb();
    QByteArray message;
    {
        QFile file(args[2]);
        if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read ") + args[2]);
        message = file.readAll();
    }
    const auto peak_above_idle = [&] { return bench::peak_resident_kb() - idle_kb; };

    // The fetch: texts and part names, nothing written.
    const ExtractedContent fetched = service._extract_message_content(message, QString());
    const qint64 fetch_kb = peak_above_idle();
    // The forward: the parts saved.
    bench::reset_peak_resident();
    const ExtractedContent saved = service._extract_message_content(message, parts.path());
    const qint64 save_kb = peak_above_idle();
    // A backup with a body rule.
    bench::reset_peak_resident();
    const QString body = BackupArchiveService::_extract_body_text(message);
    const qint64 backup_kb = peak_above_idle();
    if (fetched.attachment_names != saved.attachment_names || body.isEmpty())
        return fail(QStringLiteral("the readings disagree"));
    std::printf("size=%lld held_kb=%lld fetch_peak_kb=%lld save_peak_kb=%lld backup_peak_kb=%lld parts=%lld\n",
                static_cast<long long>(message.size()), static_cast<long long>(bench::resident_kb() - idle_kb),
                static_cast<long long>(fetch_kb), static_cast<long long>(save_kb), static_cast<long long>(backup_kb),
                static_cast<long long>(saved.attachment_paths.size()));
    return 0;
}
