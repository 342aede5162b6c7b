// The engine without a mail server: stored run texts, the brace renderer and address
// rules, address-book recipients, template variants, attachments, incidents and the
// end-of-run save.

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/core/utils.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/test_thread.h"

#include <QDir>
#include <QTcpServer>
#include <QThread>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Test rows give their config, context and stats as JSON text; this turns that text into a Json
// value, passing an empty object as the second argument of parse_json_text.
Json parsed(const QString &text) { return parse_json_text(text, Json::object()); }

// Makes the parent folders first, so nested paths such as docs/sub/b.pdf can be written in one
// call. Each file holds one byte unless content is given. QVERIFY in a void helper returns from
// the helper only, so a failed open is recorded and the calling test goes on.
void write_file(const QString &path, const QByteArray &content = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The book's name is Customers; the resolved row is expected under Addressbook.Customers in the
// run context. Its "to" column exists so rows can carry their own To address, used ahead of the
// email column.
AddressBook customers_book(const QString &rows_json) {
    AddressBook book;
    book.name = QStringLiteral("Customers");
    book.columns_json = QStringLiteral(R"(["customer_id", "email", "lang_code", "FirstName", "to"])");
    book.entries_json = rows_json;
    return book;
}

// Returns the message of an AppError thrown by the action, or the text <no error> when nothing is
// thrown, so one QCOMPARE shows both outcomes. Any other exception type is not caught here and
// reaches the test.
QString check_failure(const std::function<void()> &action) {
    try {
        action();
    } catch (const AppError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

// Each slot builds its own EngineFixture, so storage, workflows and incidents never carry over
// from one test or data row to the next.
class WorkflowServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives a workflow category and config, a run status and stats, and the summary and
    // detail canonical_run_text must store. A null detail, as in the waiting row, means the detail
    // is not checked. Stats keys that are absent count as 0, as the failed send-folder row shows:
    // empty stats still give "Matched 0 files. Sent 0 emails" and a default cap of 100.
    void stored_run_texts_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("stats");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("detail");
        QTest::newRow("send folder, failed run") << "send_folder" << "{}" << "error" << R"({"manual": true})"
            << "Checked, no matching files found"
            << "Matched 0 files. Sent 0 emails. 0 were skipped without sending. 0 were already sent before. 0 are "
               "still changing. 0 hit processing errors. 0 reached the retry limit and were moved to the error "
               "folder. 0 were skipped after earlier failures. Max emails per run was 100.";
        // Traced: sent 2 and error_files 1 give "Sent 2 emails, 1 file errors"; limit_reached adds
        // "(run limit reached)"; parked_errors 1 becomes "1 reached the retry limit and were moved
        // to the error folder".
        QTest::newRow("send folder, errors at the limit") << "send_folder" << "{}" << "warning"
            << R"({"matched": 5, "sent": 2, "error_files": 1, "parked_errors": 1, "max_emails_per_run": 2, "limit_reached": true})"
            << "Sent 2 emails, 1 file errors (run limit reached)"
            << "Matched 5 files. Sent 2 emails. 0 were skipped without sending. 0 were already sent before. 0 are "
               "still changing. 1 hit processing errors. 1 reached the retry limit and were moved to the error "
               "folder. 0 were skipped after earlier failures. Max emails per run was 2 and the limit was reached.";
        QTest::newRow("send folder, waiting") << "send_folder" << "{}" << "idle" << R"({"waiting_for_stability": 1})"
            << "Checked, waiting for files to finish copying" << QString();
        QTest::newRow("respond, limit") << "respond_email" << "{}" << "success"
            << R"({"matched": 3, "replied": 1, "max_emails_per_run": 1, "limit_reached": true})"
            << "Matched 3 emails (run limit reached)"
            << "Matched 3 emails. Sent 1 replies and 0 separate outgoing emails. Skipped 0 messages that were "
               "already handled earlier. Max emails per run was 1 and the limit was reached.";
        // The delivery details mix a status with a leading blank, one in capitals, and an entry
        // that is not an object. The expected text counts the first two by status and ignores the
        // string, and the reference " Row 2 " comes out trimmed as "Row 2".
        QTest::newRow("schedule, skipped and failed entries") << "schedule" << "{}" << "warning"
            << R"({"recipients_total": 3, "sent": 1, "failed": 1, "skipped": 1, "limit_reached": true,
                  "delivery_details": [{"status": " Skipped", "reference": " Row 2 "}, "not a map",
                                       {"status": "FAILED", "reference": "Row 3", "detail": ""}]})"
            << "Sent 1 scheduled emails, 1 failed (run limit reached)"
            << "Prepared 3 scheduled recipient deliveries. Sent 1 emails. Skipped 1 recipients. Failed 1 "
               "recipients. Max emails per run was 100 and the limit was reached. Skipped: Row 2 Failed: Row 3";
        // The operation is matched after trimming and ignoring case, so " Archive_Move " picks the
        // archive wording. With no stats, the target folder is taken from the config, trimmed to
        // "Old mail".
        QTest::newRow("archive move, failed run") << "backup_archive"
            << R"({"backup": {"operation": " Archive_Move ", "archive_target_folder": " Old mail "}})" << "error"
            << R"({"manual": false})"
            << "Checked mailbox archive sources, nothing moved"
            << "Archive move failed before it finished: it matched 0 messages and moved 0 messages into Old mail. Max "
               "messages per run was 100.";
        // The config asks for a cap of 0, yet the failed-run detail still reports 100. Only the
        // mode, "Incremental", is read from the config here.
        QTest::newRow("incremental backup, failed run") << "backup_archive"
            << R"({"backup": {"local_backup_mode": "Incremental", "max_messages_per_run": 0}})" << "error"
            << R"({"manual": false})"
            << "Checked mailbox backup sources, nothing copied"
            << "Incremental local backup failed before it finished: it processed 0 source folders, matched 0 messages "
               "and saved 0 messages. Max messages per run was 100.";
        QTest::newRow("archive move, skipped folders") << "backup_archive"
            << R"({"backup": {"operation": "archive_move"}})" << "success"
            << R"({"matched_messages": 4, "moved_messages": 4, "target_folder": " Archive ", "skipped_folders": 1, "max_messages_per_run": 50})"
            << "Mailbox archive finished"
            << "Matched 4 messages and moved 4 messages into Archive. Max messages per run was 50. Skipped 1 "
               "source folders because they already matched the archive target.";
        // With a cap of 0 in the stats, the detail says the full backup processed all matching
        // messages. When both archive and path are present, only the ZIP at /b/run.zip is named.
        QTest::newRow("incremental backup with no cap stores the full sentence") << "backup_archive" << "{}"
            << "success"
            << R"({"folders": 2, "matched_messages": 3, "saved_messages": 3, "local_backup_mode": "incremental",
                  "max_messages_per_run": 0, "archive": "/b/run.zip", "path": "/b/run"})"
            << "Mailbox backup finished"
            << "Processed 2 source folders, matched 3 messages, and saved 3 messages. Full local backup processed "
               "all matching messages. Compressed backup created at /b/run.zip.";
        // matched_messages is absent, so the detail says "matched 0 messages" next to "saved 2
        // messages". A cap of 2 with limit_reached adds "(run limit reached)" to the summary.
        QTest::newRow("incremental backup") << "backup_archive" << "{}" << "success"
            << R"({"folders": 1, "saved_messages": 2, "local_backup_mode": "Incremental", "max_messages_per_run": 2,
                  "limit_reached": true, "path": "/b/run"})"
            << "Mailbox backup finished (run limit reached)"
            << "Processed 1 source folders, matched 0 messages, and saved 2 messages. Max messages per run was 2 "
               "and the limit was reached. Backup written to /b/run.";
        // folders_not_opened may hold entries that are not objects; these are skipped. An entry
        // without an error still has its folder named, which gives "Gone, Old".
        QTest::newRow("backup naming folders not opened") << "backup_archive" << "{}" << "warning"
            << R"({"folders": 1, "matched_messages": 3, "saved_messages": 3, "path": "/b/run",
                  "folders_not_opened": [{"folder": "Gone", "error": "NO"}, "not a map", {"folder": "Old"}]})"
            << "Mailbox backup finished"
            << "Processed 1 source folders, matched 3 messages, and saved 3 messages. Full local backup processed "
               "all matching messages. Backup written to /b/run. Folders that could not be opened: Gone, Old.";
        QTest::newRow("archive move naming folders not opened") << "backup_archive"
            << R"({"backup": {"operation": "archive_move"}})" << "warning"
            << R"({"matched_messages": 1, "moved_messages": 1, "target_folder": "Archive", "skipped_folders": 1,
                  "folders_not_opened": [{"folder": "Gone"}]})"
            << "Mailbox archive finished"
            << "Matched 1 messages and moved 1 messages into Archive. Max messages per run was 100. Skipped 1 "
               "source folders because they already matched the archive target. Folders that could not be "
               "opened: Gone.";
        // For a category the texts do not know, a failed run stores "Workflow failed" while a
        // successful one keeps the result's own summary. Both keep the result's own detail,
        // "boom".
        QTest::newRow("unknown category, error") << "other" << "{}" << "error" << "{}" << "Workflow failed"
                                                 << "boom";
        QTest::newRow("unknown category, success") << "other" << "{}" << "success" << "{}" << "own summary"
                                                   << "boom";
    }
    // The result always carries the summary "own summary" and the detail "boom", so any other
    // expected text shows that canonical_run_text built it from category, config, status and
    // stats.
    void stored_run_texts() {
        QFETCH(QString, category);
        QFETCH(QString, config);
        QFETCH(QString, status);
        QFETCH(QString, stats);
        QFETCH(QString, summary);
        QFETCH(QString, detail);
        EngineFixture fixture;
        Workflow workflow;
        workflow.category = category;
        workflow.config = parsed(config);
        WorkflowExecutionResult result{status, QStringLiteral("own summary"), QStringLiteral("boom"), parsed(stats), true};
        const auto [stored_summary, stored_detail] = canonical_run_text(workflow, result);
        QCOMPARE(stored_summary, summary);
        if (!detail.isNull()) QCOMPARE(stored_detail, detail);
    }

    // Placeholders are written {name|fallback}. A missing name with no fallback stays as written.
    // An empty string, null or object value takes the fallback. Names are matched after
    // normalising case and blanks, so {CUSTOMER ID} finds "Customer Id". Dots are part of the
    // name, not a path. In "{{a}} {", only the inner {a} is replaced.
    void brace_renderer_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fallback") << "{email|ops}" << "{}" << "ops";
        QTest::newRow("empty fallback") << "a{email|}b" << "{}" << "ab";
        QTest::newRow("no fallback stays") << "{email}" << "{}" << "{email}";
        QTest::newRow("empty value takes fallback") << "{email|ops}" << R"({"email": ""})" << "ops";
        QTest::newRow("key with blank, by normalised name") << "{customer_id}" << R"({"Customer Id": "C7"})"
                                                            << "C7";
        QTest::newRow("placeholder in capitals with blank") << "{CUSTOMER ID}" << R"({"Customer Id": "C7"})"
                                                            << "C7";
        QTest::newRow("numbers and null") << "{n}/{x|none}" << R"({"n": 3, "x": null})" << "3/none";
        QTest::newRow("no dotted paths") << "{Addressbook.Customers.email|-}"
                                         << R"({"Addressbook": {"Customers": {"email": "a@b.c"}}})" << "-";
        QTest::newRow("map value takes fallback") << "{workflow|wf}" << R"({"workflow": {"name": "W"}})" << "wf";
        QTest::newRow("stray braces") << "{{a}} {" << R"({"a": "1"})" << "{1} {";
    }
    void brace_renderer() {
        QFETCH(QString, text);
        QFETCH(QString, context);
        QFETCH(QString, expected);
        QCOMPARE(render_brace_template(text, parsed(context)), expected);
    }

    void address_rules() {
        QCOMPARE(split_addresses(QStringLiteral(" a@x.io; {email} ,b@y.io,,a@x.io ")),
                 QStringList({QStringLiteral("a@x.io"), QStringLiteral("b@y.io"), QStringLiteral("a@x.io")}));
        QCOMPARE(extract_email_address(QStringLiteral("\"Ann\" <ann@x.io> <b@y.io>")),
                 QStringLiteral("ann@x.io"));
        QCOMPARE(extract_email_address(QStringLiteral(" ann@x.io ")), QStringLiteral("ann@x.io"));
        for (const char *valid : {"a@b.c", " a.b+c@mail.example.org "})
            QVERIFY2(workflow_rules::is_valid_email_token(QString::fromLatin1(valid)), valid);
        for (const char *invalid : {"Ann", "a@b", "a@@b.c", "a b@c.d", "@b.c", "a@.", ""})
            QVERIFY2(!workflow_rules::is_valid_email_token(QString::fromLatin1(invalid)), invalid);
    }

    // Rendering uses base_context, yet "report-{dd}@x.io" keeps its date placeholder as written.
    // "{missing}" leaves cc empty, a blank entry is dropped, and reply_to stays one trimmed string
    // rather than a list.
    void recipient_fields_skip_dates_and_keep_reply_to_whole() {
        const Json config = parsed(R"({"to": ["{email}", "report-{dd}@x.io", " "], "cc": "{missing}",
                                       "reply_to": " a@x.io; b@x.io "})");
        Json context = base_context();
        context["email"] = "ann@x.io";
        const Recipients recipients = render_recipient_config(config, context);
        QCOMPARE(recipients.to, QStringList({QStringLiteral("ann@x.io"), QStringLiteral("report-{dd}@x.io")}));
        QVERIFY(recipients.cc.isEmpty());
        QCOMPARE(recipients.reply_to, QStringLiteral("a@x.io; b@x.io"));
    }

    // The Recipients braces give the To list, the Cc list, a third list, and the reply-to text, in
    // that order. A display name is accepted. Any entry that hides a line break or a second
    // address is refused with "not one valid", whichever field it is in.
    void envelope_refuses_split_and_injected_addresses() {
        EngineFixture fixture;
        auto refused = [&](const Recipients &recipients) {
            return check_failure([&] { fixture.engine->_check_envelope(recipients); });
        };
        QCOMPARE(refused({{QStringLiteral("Ann <ann@x.io>"), QStringLiteral("b@y.io")}, {}, {}, {}}),
                 QStringLiteral("<no error>"));
        QVERIFY(refused({{QStringLiteral("ann@x.io\r\nBcc: evil@y.io")}, {}, {}, {}}).contains(QLatin1String("not one valid")));
        QVERIFY(refused({{}, {QStringLiteral("ann@x.io evil@y.io")}, {}, {}}).contains(QLatin1String("not one valid")));
        QVERIFY(refused({{}, {}, {QStringLiteral("a@x.io <b@y.io>")}, {}}).contains(QLatin1String("not one valid")));
        QVERIFY(refused({{QStringLiteral("ann@x.io")}, {}, {}, QStringLiteral("r@x.io\nX: y")})
                    .contains(QLatin1String("not one valid")));
    }

    void address_book_recipients_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("error");
        const QString book_mode = QStringLiteral(R"("mode": "address_book", "address_book_id": "BOOK")");
        QTest::newRow("static mode") << "schedule" << R"({"mode": "static", "to": "{email|x@y.io}"})" << "*"
                                     << R"({"customer_id": "C1"})" << "x@y.io" << "";
        QTest::newRow("lookup by value, row email as fallback")
            << "schedule" << QStringLiteral(R"({%1, "lookup_variable": "customer_id", "address_book_column": "customer_id"})").arg(book_mode)
            << "*" << R"({"customer_id": " C1 "})" << "ann@x.io" << "";
        QTest::newRow("row to column first") << "respond_email"
            << QStringLiteral(R"({%1, "lookup_variable": "sender_email", "address_book_column": "email"})").arg(book_mode)
            << "*" << R"({"sender_email": "bob@x.io"})" << "boss@x.io" << "";
        QTest::newRow("ambiguous") << "schedule"
            << QStringLiteral(R"({%1, "lookup_variable": "customer_id", "address_book_column": "customer_id"})").arg(book_mode)
            << "*" << R"({"customer_id": "C2"})" << ""
            << "Address-book lookup is ambiguous for workflow 'W'. Column 'customer_id' contains duplicate value 'C2'.";
        QTest::newRow("no row keeps static fields") << "schedule"
            << QStringLiteral(R"({%1, "to": "static@x.io"})").arg(book_mode) << "*" << R"({"customer_id": "C9"})"
            << "static@x.io" << "";
        // In send-folder mode the row is chosen through placeholders in the filename pattern. With
        // no To template, nothing is resolved. notes.txt matches only *.txt, which has no
        // placeholder, so no selector can be taken from it.
        QTest::newRow("send folder, rendered To only") << "send_folder" << QStringLiteral(R"({%1})").arg(book_mode)
            << "invoice_{customer_id}.pdf, *.txt" << R"({"customer_id": "C1"})" << "" << "";
        QTest::newRow("send folder, selector missing") << "send_folder" << QStringLiteral(R"({%1, "to": "{email}"})").arg(book_mode)
            << "invoice_{customer_id}.pdf, *.txt" << R"({"filename": "notes.txt"})" << ""
            << "Send from Folder could not extract an address-book selector value from the triggering filename.";
        QTest::newRow("send folder, no match") << "send_folder" << QStringLiteral(R"({%1, "to": "{email}"})").arg(book_mode)
            << "invoice_{customer_id}.pdf" << R"({"customer_id": "C404"})" << ""
            << "Send from Folder could not resolve an address-book row from triggering filename placeholders.";
        QTest::newRow("send folder, row by placeholder") << "send_folder"
            << QStringLiteral(R"({%1, "to": "{email}"})").arg(book_mode) << "invoice_{customer_id}.pdf"
            << R"({"customer_id": "C1"})" << "ann@x.io" << "";
        QTest::newRow("missing book") << "schedule" << R"({"mode": "address_book", "address_book_id": 999, "to": "s@x.io"})"
                                      << "*" << R"({"customer_id": "C1"})" << "s@x.io" << "";
        QTest::newRow("id not a number") << "schedule" << R"({"mode": "address_book", "address_book_id": "seven"})"
                                         << "*" << "{}" << "" << "Setting 'address_book_id' must be a whole number: seven";
    }
    void address_book_recipients() {
        QFETCH(QString, category);
        QFETCH(QString, recipients);
        QFETCH(QString, pattern);
        QFETCH(QString, context);
        QFETCH(QString, to);
        QFETCH(QString, error);
        EngineFixture fixture;
        const qint64 book_id = fixture.storage->save_address_book(customers_book(QStringLiteral(
            R"([{"customer_id": "C1", "email": "ann@x.io", "lang_code": "de"},
                {"customer_id": "C2", "email": "c2a@x.io"}, {"customer_id": "C2", "email": "c2b@x.io"},
                {"customer_id": "C3", "email": "bob@x.io", "to": "boss@x.io"}])")));
        // The JSON string "BOOK" becomes a bare number, so address_book_id reaches the engine as a
        // whole number, as the "id not a number" row requires.
        recipients.replace(QStringLiteral("\"BOOK\""), QString::number(book_id));
        Workflow workflow;
        workflow.name = QStringLiteral("W");
        workflow.category = category;
        workflow.config = parsed(QStringLiteral(R"({"recipients": %1, "filters": {"filename_pattern": "%2"}})")
                                     .arg(recipients, pattern));
        Json run_context = parsed(context);
        Recipients resolved;
        // The lambda writes into resolved only when no error is thrown. run_context is passed by
        // reference, so the checks below can see what resolving added to it.
        const QString failure = check_failure([&] { resolved = fixture.engine->_resolve_recipients(workflow, run_context); });
        if (!error.isEmpty()) {
            QCOMPARE(failure, error);
            return;
        }
        QCOMPARE(failure, QStringLiteral("<no error>"));
        QCOMPARE(resolved.to.join(QStringLiteral(", ")), to);
        // Only rows that really found a book row expect the context to gain the row's email and
        // the whole row under the book's name. In static mode and in the fallback rows these keys
        // are not checked.
        if (to == QLatin1String("ann@x.io") || to == QLatin1String("boss@x.io")) {
            QVERIFY(run_context.contains("email"));
            QVERIFY(run_context["Addressbook"]["Customers"].is_object());
        }
    }

    void address_book_checks_before_a_run_data() {
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("require_to");
        QTest::addColumn<QString>("error");
        QTest::newRow("email column is fine") << "{email}" << true << "";
        QTest::newRow("fallback placeholders are not checked") << "{FirstName|x@y.io}" << true << "";
        QTest::newRow("first names are not addresses") << "{email}, {FirstName}" << true
            << "The address-book field 'FirstName' must contain only valid email addresses in the address book. "
               "Row 1 has an invalid value: Ann.";
        QTest::newRow("empty To cell") << "{to}" << true
            << "The address-book field 'to' must contain an email address in every address-book entry. Row 1 is empty.";
        QTest::newRow("empty To cell allowed for respond") << "{to}" << false << "";
    }
    void address_book_checks_before_a_run() {
        QFETCH(QString, to);
        QFETCH(bool, require_to);
        QFETCH(QString, error);
        EngineFixture fixture;
        const qint64 book_id = fixture.storage->save_address_book(customers_book(QStringLiteral(
            R"([{"customer_id": "C1", "email": "ann@x.io", "FirstName": "Ann", "to": ""},
                {"customer_id": "C2", "email": "b@x.io; c@x.io", "FirstName": "Bo", "to": "d@x.io"}])")));
        Workflow workflow;
        workflow.config = Json{{"recipients", {{"mode", "address_book"}, {"address_book_id", book_id}, {"to", to}}}};
        const QString failure = check_failure(
            [&] { fixture.engine->_validate_runtime_address_book_recipient_fields(workflow, require_to); });
        QCOMPARE(failure, error.isEmpty() ? QStringLiteral("<no error>") : error);

        // With the id removed, the check refuses to go on, whatever fields are configured.
        workflow.config["recipients"].erase("address_book_id");
        QCOMPARE(check_failure([&] { fixture.engine->_validate_runtime_address_book_recipient_fields(workflow, true); }),
                 QStringLiteral("Select an address book for address-book mode."));
    }

    // Three variants are saved: en as the default, de, and fr, which is passed in as the selected
    // one. In address_book_lang mode, the row's lang_code is trimmed and lowercased, so "DE "
    // gives de. A German variant left blank, or a code with no variant such as pl or empty, gives
    // the default en. Any other non-empty mode is taken as a fixed code, so " DE" gives de. An
    // empty mode keeps fr.
    void template_variant_by_language_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("lang_code");
        QTest::addColumn<bool>("german_blank");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("row language with blanks and capitals") << "address_book_lang" << "DE " << false << "de";
        QTest::newRow("blank variant falls back to default") << "address_book_lang" << "de" << true << "en";
        QTest::newRow("no language gives default") << "address_book_lang" << "" << false << "en";
        QTest::newRow("unknown language gives default") << "address_book_lang" << "pl" << false << "en";
        QTest::newRow("fixed language") << " DE" << "en" << false << "de";
        QTest::newRow("no mode keeps the selected variant") << "" << "en" << false << "fr";
    }
    void template_variant_by_language() {
        QFETCH(QString, mode);
        QFETCH(QString, lang_code);
        QFETCH(bool, german_blank);
        QFETCH(QString, chosen);
        EngineFixture fixture;
        // Each variant is saved and then returned with its new id. An empty subject also empties
        // the HTML body, so that variant has neither.
        auto variant = [&](const QString &code, bool is_default, const QString &subject) {
            MailTemplate model;
            model.name = QStringLiteral("Invoice");
            model.lang_code = code;
            model.is_default_language = is_default;
            model.subject_template = subject;
            model.body_html = subject.isEmpty() ? QString() : QStringLiteral("<p>x</p>");
            model.id = fixture.storage->save_mail_template(model);
            return model;
        };
        variant(QStringLiteral("en"), true, QStringLiteral("Invoice"));
        variant(QStringLiteral("de"), false, german_blank ? QString() : QStringLiteral("Rechnung"));
        const MailTemplate french = variant(QStringLiteral("fr"), false, QStringLiteral("Facture"));
        const Json context = Json{{"lang_code", lang_code}};
        const auto result = fixture.engine->_resolve_template_variant(
            french, Json{{"language_mode", mode}}, context);
        QVERIFY(result);
        QCOMPARE(result->lang_code, chosen);
    }

    // Fixed entries may be folders or files. A folder adds the files below it that match
    // related_pattern, searched recursively, with the pattern list trimmed and its {yyyy}{mm}
    // filled from the context: report_202401.csv matches, c.txt does not. missing.pdf is dropped,
    // and a.pdf, listed both directly and through docs, appears once.
    void attachments_from_files_and_folders() {
        QTemporaryDir root;
        const QString docs = root.filePath(QStringLiteral("docs"));
        write_file(docs + QStringLiteral("/a.pdf"));
        write_file(docs + QStringLiteral("/sub/b.pdf"));
        write_file(docs + QStringLiteral("/c.txt"));
        write_file(docs + QStringLiteral("/report_202401.csv"));
        write_file(root.filePath(QStringLiteral("single.pdf")));
        const Json config = Json{{"attachments",
                                  {{"fixed_files", Json::array({docs, docs + QStringLiteral("/a.pdf"),
                                                                root.filePath(QStringLiteral("single.pdf")),
                                                                root.filePath(QStringLiteral("missing.pdf"))})},
                                   {"related_pattern", " *.pdf, report_{yyyy}{mm}.csv "}}}};
        EngineFixture fixture;
        const QStringList selected =
            fixture.engine->_selected_attachment_files(config, Json{{"yyyy", "2024"}, {"mm", "01"}});
        QCOMPARE(selected, QStringList({docs + QStringLiteral("/a.pdf"), docs + QStringLiteral("/report_202401.csv"),
                                        docs + QStringLiteral("/sub/b.pdf"), root.filePath(QStringLiteral("single.pdf"))}));

        const Json by_folder = Json{{"attachments", {{"fixed_files", Json::array({docs})}, {"related_pattern", "sub/*"}}}};
        QCOMPARE(fixture.engine->_selected_attachment_files(by_folder, Json::object()),
                 QStringList({docs + QStringLiteral("/sub/b.pdf")}));
    }

    // These rows show the matcher's rules: case-sensitive; '?' stands for one character; sets and
    // ranges work and [!..] negates them; an unclosed '[' is literal; '*' also matches '/'; regex
    // characters such as '+' and '(' are plain text.
    void wildcards_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matches");
        QTest::newRow("star") << "a.pdf" << "*.pdf" << true;
        QTest::newRow("case-sensitive") << "a.PDF" << "*.pdf" << false;
        QTest::newRow("question mark") << "ab.txt" << "a?.txt" << true;
        QTest::newRow("set") << "b1" << "[abc][0-9]" << true;
        QTest::newRow("negated set") << "a1" << "[!a]1" << false;
        QTest::newRow("unclosed bracket is literal") << "[x" << "[x" << true;
        QTest::newRow("star crosses folders") << "sub/b.pdf" << "*.pdf" << true;
        QTest::newRow("regex characters are literal") << "a+b(1).txt" << "a+b(1).txt" << true;
    }
    void wildcards() {
        QFETCH(QString, text);
        QFETCH(QString, pattern);
        QFETCH(bool, matches);
        QCOMPARE(wildcard_match(text, pattern), matches);
    }

    // section(", ", 1) drops whatever the compact JSON holds before its first ", ", so only the
    // fields after it are compared. nullopt and {} come out as empty lists and an empty reply_to,
    // and the detail " ok " is stored trimmed.
    void delivery_entry_and_message_reference() {
        const Json entry = delivery_entry(QStringLiteral("sent"), QStringLiteral("ref"),
                                                            std::nullopt, {}, QStringLiteral(" ok "));
        QCOMPARE(to_compact_json(entry).section(QStringLiteral(", "), 1),
                 QStringLiteral(R"("status": "sent", "reference": "ref", "to": [], "cc": [], "bcc": [], "reply_to": "", "attachments": [], "detail": "ok"})"));
        // Trace: the message id alone gives "7". A trimmed internet message id is then used
        // instead. Once subject and date are set, "subject | date" takes over from both. A message
        // with none of these gives "message".
        FetchedMessage message;
        message.message_id = QStringLiteral("7");
        QCOMPARE(message_delivery_reference(message), QStringLiteral("7"));
        message.internet_message_id = QStringLiteral(" <m@x> ");
        QCOMPARE(message_delivery_reference(message), QStringLiteral("<m@x>"));
        message.subject = QStringLiteral(" Hello ");
        message.date = QStringLiteral("Mon, 1 Jan 2024");
        QCOMPARE(message_delivery_reference(message), QStringLiteral("Hello | Mon, 1 Jan 2024"));
        QCOMPARE(message_delivery_reference(FetchedMessage{}), QStringLiteral("message"));
    }

    // Case and repeated spaces do not change the key, and b'...' wrapping is removed before
    // keying. Any difference in the text itself, such as /x against /y, gives another key.
    void incident_keys_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("same");
        QTest::newRow("case and spacing") << "Folder not found:  /x" << "folder not found: /x" << true;
        QTest::newRow("other text") << "Folder not found: /x" << "Folder not found: /y" << false;
        QTest::newRow("byte-string wrapping") << "b'[AUTHENTICATIONFAILED] no'" << "[AUTHENTICATIONFAILED] no" << true;
    }
    void incident_keys() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, same);
        Workflow workflow;
        QCOMPARE(WorkflowReports::incident_key(workflow, first) ==
                     WorkflowReports::incident_key(workflow, second),
                 same);
        // Every key has 40 characters, whatever the error text.
        QCOMPARE(WorkflowReports::incident_key(workflow, first).size(), 40);
    }

    // normalize_error_text trims the text, strips the b"..." wrapping and puts "IMAP
    // authentication failed." before an AUTHENTICATIONFAILED reply. error_type then sorts the
    // texts by content, and anything it does not recognise falls back to workflow_error.
    void incident_text_rules() {
        QCOMPARE(WorkflowReports::normalize_error_text(QStringLiteral(" b\"[AUTHENTICATIONFAILED] Bad\" ")),
                 QStringLiteral("IMAP authentication failed. [AUTHENTICATIONFAILED] Bad"));
        QCOMPARE(WorkflowReports::error_type(QStringLiteral("IMAP authentication failed. [x]")),
                 QStringLiteral("authentication_failed"));
        QCOMPARE(WorkflowReports::error_type(QStringLiteral("Mailbox folder not found or not writable: X")),
                 QStringLiteral("missing_folder"));
        QCOMPARE(WorkflowReports::error_type(QStringLiteral("Workflow requires an SMTP account")),
                 QStringLiteral("missing_smtp_account"));
        QCOMPARE(WorkflowReports::error_type(QStringLiteral("Something else")), QStringLiteral("workflow_error"));
        EngineFixture fixture;
        // Only the first line of the error goes into the summary. An empty error repeats the
        // fallback text after the bar.
        QCOMPARE(fixture.engine->reports().incident_summary_text(Workflow{}, QStringLiteral("first line\nsecond line")),
                 QStringLiteral("Workflow failed | first line"));
        QCOMPARE(fixture.engine->reports().incident_summary_text(Workflow{}, QString()),
                 QStringLiteral("Workflow failed | Workflow failed"));
    }

    // A stop request while a mail server keeps the run waiting ends the run at once, as a
    // stopped run: no error, no incident, and its occurrence stays due.
    void stop_request_ends_a_wait_on_a_mail_server() {
        EngineFixture fixture;
        QTcpServer silent;  // never accepted: the connection opens, nobody ever answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        SMTPAccount account;
        account.name = QStringLiteral("Silent");
        account.host = QStringLiteral("127.0.0.1");
        account.port = silent.serverPort();
        account.encryption_mode = QStringLiteral("none");
        account.sender_email = QStringLiteral("shop@example.test");
        // The runner replaces the workflow's own work with one send to the silent server, so the
        // run blocks inside the mail service until the stop arrives.
        fixture.engine->runner = [&](TestWorkflowService &engine, Workflow &) -> WorkflowExecutionResult {
            OutgoingEmail email;
            email.to_addresses = {QStringLiteral("ann@example.test")};
            email.text_body = QStringLiteral("x");
            engine.mail_service().send_email(account, email);
            return {};
        };
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Invoices"), CATEGORY_SEND_FOLDER);
        WorkflowExecutionResult result;
        // The run goes on its own thread so this thread can ask for the stop. The 300 ms sleep
        // lets the send reach its wait on the server first. join reports false, with a reason in
        // failure(), if the thread did not end cleanly.
        TestThread run(QStringLiteral("run against a silent server"),
                       [&] { result = fixture.engine->run_workflow(workflow); });
        QThread::msleep(300);
        fixture.engine->request_stop();
        QVERIFY2(run.join(), qPrintable(run.failure()));
        // The stop request stays set until it is cleared, which is done only after the run has
        // ended.
        fixture.engine->clear_stop_request();
        QVERIFY(result.interrupted);
        QCOMPARE(result.status, QStringLiteral("idle"));
        QVERIFY(fixture.storage->list_error_incidents().empty());
        QVERIFY(fixture.storage->list_workflow_runs().empty());
        // No history row and an empty last_run_at show that the stopped run left the workflow as
        // if it had not run, so its occurrence stays due.
        QCOMPARE(fixture.storage->get_workflow(*workflow.id)->last_run_at, QString());
    }

    // The runner throws a two-line AppError while fail is set. The first run is manual, so its
    // stats are exactly {"manual": true}. The summary keeps only the first line, and the
    // incident's report status is disabled because the workflow asks for no error report.
    void failing_runs_share_one_incident_until_a_good_run() {
        EngineFixture fixture;
        QString failure = QStringLiteral("Folder not found:  /x\nmore detail");
        bool fail = true;
        fixture.engine->runner = [&](TestWorkflowService &engine, Workflow &) -> WorkflowExecutionResult {
            if (fail) throw AppError(failure);
            return WorkflowExecutionResult{QStringLiteral("success"), engine.td(QStringLiteral("x"), QStringLiteral("All good")),
                                           QString(), Json{{"sent", 1}}, true};
        };
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Invoices"), CATEGORY_SEND_FOLDER);

        const auto first = fixture.engine->run_workflow(workflow, true);
        QCOMPARE(first.status, QStringLiteral("error"));
        QCOMPARE(first.summary, QStringLiteral("Workflow failed | Folder not found:  /x"));
        QCOMPARE(first.detail, failure);
        QCOMPARE(to_compact_json(first.stats), QStringLiteral(R"({"manual": true})"));
        auto incidents = fixture.storage->list_error_incidents();
        QCOMPARE(incidents.size(), std::size_t(1));
        QCOMPARE(incidents[0].summary, QStringLiteral("Workflow failed | Folder not found:  /x"));
        QCOMPARE(incidents[0].details, failure);
        QCOMPARE(incidents[0].error_report_status, QStringLiteral("disabled"));
        QVERIFY(incidents[0].error_report_detail.endsWith(QLatin1String(" | Workflow error reports are disabled for this workflow.")));
        auto runs = fixture.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        // A failed run names its error; its detail keeps what it did before (here nothing).
        QCOMPARE(runs[0].summary, QStringLiteral("Workflow failed | Folder not found:  /x"));
        QVERIFY(runs[0].detail.startsWith(QLatin1String("Matched 0 files. Sent 0 emails.")));
        QCOMPARE(runs[0].stats_json, QStringLiteral(R"({"manual": true})"));

        // Same failure with other case and spacing: the incident key is the same, so the
        // incident's repeat count becomes 2. record_history is false and no second history row is
        // made, though last_status is still set to error.
        failure = QStringLiteral("folder not found: /x\nmore detail");
        const auto second = fixture.engine->run_workflow(workflow);
        QVERIFY(!second.record_history);
        incidents = fixture.storage->list_error_incidents();
        QCOMPARE(incidents.size(), std::size_t(1));
        QCOMPARE(incidents[0].repeat_count, 2);
        QCOMPARE(fixture.storage->list_workflow_runs().size(), std::size_t(1));
        QCOMPARE(fixture.storage->get_workflow(*workflow.id)->last_status, QStringLiteral("error"));

        // The first good run resolves the open incident and appends the runner's summary after
        // "Recovered:". The first listed run shows "Sent 1 emails", built from the stats {"sent":
        // 1} rather than the runner's "All good".
        fail = false;
        QCOMPARE(fixture.engine->run_workflow(workflow).status, QStringLiteral("success"));
        incidents = fixture.storage->list_error_incidents();
        QCOMPARE(incidents.size(), std::size_t(1));
        QVERIFY(!incidents[0].resolved_at.isEmpty());
        QVERIFY(incidents[0].details.endsWith(QLatin1String("\nRecovered: All good")));
        QCOMPARE(fixture.storage->list_workflow_runs()[0].summary, QStringLiteral("Sent 1 emails"));
    }

    // The category mystery fails before any work. The error report is asked for, but the fixture
    // has no SMTP account, so the incident records the report as failed and exactly one
    // workflow_error_report event is logged.
    void failure_report_without_a_usable_account() {
        EngineFixture fixture;
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Reports"), QStringLiteral("mystery"),
                                                          Json{{"actions", {{"send_error_report", true}}}});
        const auto result = fixture.engine->run_workflow(workflow);
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.detail, QStringLiteral("Unsupported workflow category: mystery"));
        const auto incidents = fixture.storage->list_error_incidents();
        QCOMPARE(incidents.size(), std::size_t(1));
        QCOMPARE(incidents[0].error_report_status, QStringLiteral("failed"));
        QVERIFY(incidents[0].error_report_detail.endsWith(
            QLatin1String("No usable SMTP account is configured for workflow error reports.")));
        const auto events = fixture.storage->list_events();
        QCOMPARE(events.size(), std::size_t(1));
        QCOMPARE(events[0].message, QStringLiteral("Could not send workflow error report for Reports"));
        QCOMPARE(events[0].event_type, QStringLiteral("workflow_error_report"));
    }

    // An account setting that cannot be read still counts as no account, but the reason is
    // kept in the log instead of being lost.
    void failure_report_logs_why_the_account_could_not_be_read() {
        EngineFixture fixture;
        const Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Reports"), QStringLiteral("mystery"),
            Json{{"actions", {{"send_error_report", true}, {"error_report_smtp_account_id", "abc"}}}});
        QCOMPARE(fixture.engine->run_workflow(workflow).status, QStringLiteral("error"));
        const auto incidents = fixture.storage->list_error_incidents();
        QCOMPARE(incidents.size(), std::size_t(1));
        QVERIFY(incidents[0].error_report_detail.endsWith(
            QLatin1String("No usable SMTP account is configured for workflow error reports.")));
        const auto events = fixture.storage->list_events();
        const auto logged = std::find_if(events.begin(), events.end(), [](const EventRecord &event) {
            return event.details.contains(QLatin1String("error_report_smtp_account_id")) &&
                   event.details.contains(QLatin1String("abc"));
        });
        QVERIFY2(logged != events.end(), "the unreadable account setting is not in the log");
        QCOMPARE(logged->event_type, QStringLiteral("workflow_error_report"));
        QCOMPARE(logged->message, QStringLiteral("Could not read the error report account for Reports"));
    }

    // The open incident is added by hand. The idle result, built with false as its last field,
    // leaves no history row and tries no summary report even with send_email on. It still resolves
    // the incident and stores the status idle and a readable last_run_at.
    void idle_run_resolves_and_saves_without_history() {
        EngineFixture fixture;
        fixture.engine->runner = [](TestWorkflowService &, Workflow &) {
            return WorkflowExecutionResult{QStringLiteral("idle"), QStringLiteral("Nothing"), QString(), Json::object(), false};
        };
        const Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Idle"), CATEGORY_BACKUP_ARCHIVE, Json{{"actions", {{"send_email", true}}}});
        ErrorIncident open;
        open.workflow_id = workflow.id;
        open.incident_key = QStringLiteral("k");
        open.last_seen_at = timestamp_string();
        fixture.storage->add_or_update_error_incident(open);
        QCOMPARE(fixture.engine->run_workflow(workflow).status, QStringLiteral("idle"));
        QVERIFY(fixture.storage->list_workflow_runs().empty());
        QVERIFY(fixture.storage->list_events().empty());  // no summary report was tried
        QVERIFY(!fixture.storage->list_error_incidents()[0].resolved_at.isEmpty());
        const auto stored = fixture.storage->get_workflow(*workflow.id);
        QCOMPARE(stored->last_status, QStringLiteral("idle"));
        QVERIFY(parse_workflow_timestamp(stored->last_run_at));
    }

    // backup_archive falls back to send_email when send_summary_report is absent, and an explicit
    // send_summary_report, true or false, wins. send_folder does not read send_email. A run that
    // fails still tries the report when the switch is on.
    void summary_report_switch_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<bool>("tried");
        QTest::newRow("backup takes send_email") << "backup_archive" << R"({"send_email": true})" << true;
        QTest::newRow("explicit switch wins") << "backup_archive" << R"({"send_email": true, "send_summary_report": false})"
                                              << false;
        QTest::newRow("send folder without the key") << "send_folder" << R"({"send_email": true})" << false;
        QTest::newRow("failed run with the switch on") << "send_folder" << R"({"send_summary_report": true})" << true;
    }
    void summary_report_switch() {
        QFETCH(QString, category);
        QFETCH(QString, actions);
        QFETCH(bool, tried);
        EngineFixture fixture;
        fixture.engine->runner = [](TestWorkflowService &, Workflow &) -> WorkflowExecutionResult {
            throw AppError(QStringLiteral("broken"));
        };
        // The actions are set only on this copy, not saved, so the expectations rely on
        // run_workflow reading the actions of the value it is given.
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Sum"), category);
        workflow.config["actions"] = parsed(actions);
        fixture.engine->run_workflow(workflow);
        bool logged = false;
        // The fixture has no default mail profile, so a tried report always fails with this event.
        // Finding the event is how the test tells that the report was tried.
        for (const EventRecord &event : fixture.storage->list_events()) {
            if (event.event_type != QLatin1String("workflow_summary_report")) continue;
            logged = true;
            QCOMPARE(event.message, QStringLiteral("Failed to send summary report for Sum"));
            QCOMPARE(event.details, QStringLiteral("Workflow report sender is set to Default, but no default mail "
                                                   "profile with SMTP is configured."));
        }
        QCOMPARE(logged, tried);
    }

    // During the run, the stored workflow is edited and run memory is saved once with "/a"; "/b"
    // is added only afterwards. The end-of-run save must keep the edited name, enabled flag and
    // filter, and write the runtime with both entries and the new status.
    void end_of_run_save_keeps_changes_made_during_the_run() {
        EngineFixture fixture;
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Edited"), CATEGORY_SEND_FOLDER);
        QString persisted_mid_run;
        fixture.engine->runner = [&](TestWorkflowService &engine, Workflow &running) {
            Workflow edited = *fixture.storage->get_workflow(*running.id);
            edited.name = QStringLiteral("Edited again");
            edited.enabled = false;
            edited.config["filters"]["filename_pattern"] = "*.pdf";
            fixture.storage->save_workflow(edited);
            runtime_map(running, "processed_files")["/a"] = "fp";
            engine._persist_run_memory(running);
            persisted_mid_run = to_compact_json(fixture.storage->get_workflow(*running.id)->config["runtime"]);
            runtime_map(running, "processed_files")["/b"] = "fp";
            return WorkflowExecutionResult{QStringLiteral("success"), QStringLiteral("ok"), QString(), Json::object(), false};
        };
        fixture.engine->run_workflow(workflow);
        QCOMPARE(persisted_mid_run, QStringLiteral(R"({"processed_files": {"/a": "fp"}})"));
        const Workflow stored = *fixture.storage->get_workflow(*workflow.id);
        QCOMPARE(stored.name, QStringLiteral("Edited again"));
        QVERIFY(!stored.enabled);
        QCOMPARE(json_text(stored.config["filters"], "filename_pattern"), QStringLiteral("*.pdf"));
        QCOMPARE(stored.last_status, QStringLiteral("success"));
        QCOMPARE(to_compact_json(stored.config["runtime"]),
                 QStringLiteral(R"({"processed_files": {"/a": "fp", "/b": "fp"}})"));
    }

    // The record is deleted before the mid-run save. Neither that save nor the end-of-run save may
    // create it again.
    void deleted_workflow_is_not_brought_back() {
        EngineFixture fixture;
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Gone"), CATEGORY_SEND_FOLDER);
        fixture.engine->runner = [&](TestWorkflowService &engine, Workflow &running) {
            fixture.storage->delete_record(TABLE_WORKFLOWS, *running.id);
            runtime_map(running, "processed_files")["/a"] = "fp";
            engine._persist_run_memory(running);
            return WorkflowExecutionResult{QStringLiteral("success"), QStringLiteral("ok"), QString(), Json::object(), false};
        };
        fixture.engine->run_workflow(workflow);
        QVERIFY(fixture.storage->list_workflows().empty());
    }

    // 5003 keys are inserted in order, and rewriting "2" keeps its old place. The cap drops the
    // oldest keys 0, 1 and 2, which leaves 5000 entries from "3" to "5002", so RUN_MEMORY_LIMIT
    // here is 5000.
    void run_memory_cap_keeps_the_newest_in_order() {
        Json map = Json::object();
        for (int i = 0; i < 5003; ++i) map[std::to_string(i)] = i;
        map["2"] = "rewritten";  // keeps its place among the oldest
        cap_run_memory_map(map);
        QCOMPARE(map.size(), RUN_MEMORY_LIMIT);
        QCOMPARE(map.begin().key(), std::string("3"));
        QCOMPARE((--map.end()).key(), std::string("5002"));
    }

    // td reads fixture.language each time it is called, so a change takes effect on the next text.
    // With no language, or no entry for the key, the given English default is returned.
    void language_change_reaches_the_next_text() {
        EngineFixture fixture([](const QString &code) {
            TranslationTable table;
            if (code == QLatin1String("de")) table[QStringLiteral("report.workflow_failed")] = QStringLiteral("Workflow fehlgeschlagen");
            return table;
        });
        QCOMPARE(fixture.engine->td(QStringLiteral("report.workflow_failed"), QStringLiteral("Workflow failed")),
                 QStringLiteral("Workflow failed"));
        fixture.language = QStringLiteral("de");
        QCOMPARE(fixture.engine->td(QStringLiteral("report.workflow_failed"), QStringLiteral("Workflow failed")),
                 QStringLiteral("Workflow fehlgeschlagen"));
        fixture.language = QString();
        QCOMPARE(fixture.engine->td(QStringLiteral("report.workflow_failed"), QStringLiteral("Workflow failed")),
                 QStringLiteral("Workflow failed"));
    }
};

// A main without a GUI application runs every private slot. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(WorkflowServiceTest)
#include "tst_workflow_service.moc"
