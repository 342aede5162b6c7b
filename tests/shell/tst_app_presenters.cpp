/*
 * Checks the presenter functions that turn stored workflow runs, events, incidents, accounts,
 * templates and address books into the texts, labels, badges and detail views the shell shows.
 * Most checks are Qt data-driven pairs: each `_data` slot fills a table and the slot of the same
 * name runs once per row, fetching the columns with QFETCH. Helpers in the anonymous namespace
 * build the translate and format callables and small records, so every row states only its input
 * and the expected text. Translation goes through `TranslateFn` and `FormatTranslationFn` built
 * from a `TranslationTable`, either the small table below or the real one from `get_translations`.
 * The next-run checks drive an `AutomationService` over an engine fixture whose clock the test
 * moves by hand.
 */
#include "envelorix/shell/app_history.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"

#include <QTest>

using namespace envelorix;

namespace {

// A small table in another language, so a test sees whether a text was recognised.
std::shared_ptr<const TranslationTable> other_table() {
    // Each call builds a new table. Rows that ask for any language other than "none" or "en" get
    // this table, so a translated result proves the stored English text was recognised and mapped
    // to a key. Keys left out of it fall back to the English texts, as the English rows show.
    return std::make_shared<const TranslationTable>(TranslationTable{
        {"send_folder.summary_sent", "{sent} Mails verschickt"},
        {"send_folder.summary_sent_with_errors", "{sent} Mails, {errors} Dateifehler"},
        {"send_folder.summary_no_matching_files", "Keine passenden Dateien"},
        {"send_folder.summary_nothing_new", "Nichts Neues"},
        {"schedule_workflow.summary_sent_failed", "{sent} geplant, {failed} fehlgeschlagen"},
        {"schedule_workflow.summary_found_none", "Keine Empfänger"},
        {"respond.summary_matched", "{matched} Treffer"},
        {"backup_workflow.summary_nothing_moved", "Nichts verschoben"},
        {"backup_workflow.summary_backup_finished", "Sicherung fertig"},
        {"common.limit_reached_suffix", " (Limit erreicht)"},
        {"common.limit_reached_sentence", " und das Limit wurde erreicht."},
        {"common.run_stopped_suffix", " (angehalten)"},
        {"common.run_stopped_sentence", " Der Lauf wurde angehalten."},
        {"send_folder.email_sent_successfully", "E-Mail gesendet."},
        {"respond.action_completed", "{action} erledigt."},
        {"respond.action_forward", "Weiterleiten"},
        {"history.event_email_send", "Mail für {workflow_name} gesendet"},
        {"report.workflow_error_sent", "Fehlerbericht an {recipient} gesendet."},
        {"report.error_report_smtp_missing", "Kein SMTP-Konto für Fehlerberichte."},
        {"history.delivery_status_sent", "gesendet"},
        {"status.running", "Läuft"},
        {"report.workflow_failed_with_detail", "Fehlgeschlagen | {detail}"},
        {"workflow.category_schedule", "Nach Zeitplan"},
    });
}

// Pairs the plain lookup with the placeholder-filling one. A default-constructed value holds two
// empty callables, which the "none" rows use to check the built-in English defaults.
struct Lookup {
    TranslateFn translate;
    FormatTranslationFn format;
};

// Only "none" and "en" are special. Every other code, "de" included, gets the small table above
// and not the real table from `get_translations`. So "de" rows in the lookup-based checks compare
// against these short strings, not against the shipped German texts.
Lookup lookup(const QString &language) {
    if (language == QLatin1String("none")) return {};
    if (language == QLatin1String("en")) {
        // An empty table finds no key, so "en" rows show the English wording the functions fall
        // back to, with the same number parsing and suffix handling as the translated rows.
        const auto table = std::make_shared<const TranslationTable>();
        return {make_translate(table), make_format_translation(table)};
    }
    // The two callables each get their own copy of the table. The contents are equal, so lookups
    // agree.
    return {make_translate(other_table()), make_format_translation(other_table())};
}

// `stats` stays raw JSON text. The checks parse it later through `workflow_run_stats(run)`, so
// broken text such as "{broken" can reach the functions under test. `status` defaults to
// "success", which matters because several summaries change with the status.
WorkflowRun run_of(const QString &category, const QString &summary, const QString &stats,
                   const QString &status = QStringLiteral("success")) {
    WorkflowRun run;
    run.category = category;
    run.summary = summary;
    run.stats_json = stats;
    run.status = status;
    return run;
}

// Builds a workflow with only name, enabled flag and stored last status set. Callers add the id,
// category and config when a check needs them.
Workflow workflow_named(const QString &name, bool enabled, const QString &last_status) {
    Workflow workflow;
    workflow.name = name;
    workflow.enabled = enabled;
    workflow.last_status = last_status;
    return workflow;
}

// An id of 0 leaves `t.id` at its default instead of setting it, so the template checks can
// compare ids with `OptionalId` values.
MailTemplate variant(const QString &name, const QString &lang, bool is_default, const QString &body, qint64 id = 0) {
    MailTemplate t;
    if (id) t.id = id;
    t.name = name;
    t.lang_code = lang;
    t.is_default_language = is_default;
    t.body_html = body;
    return t;
}

}  // namespace

// Qt Test runs every private slot in order. A slot ending in `_data` only fills rows for its
// partner slot and asserts nothing itself.
class AppPresentersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows for `translate_workflow_run_summary`: a stored summary is matched against the engine's
    // English patterns and rebuilt in the interface language. When the text is empty or not
    // recognised, the summary is rebuilt from the run's statistics by category.
    void run_summary_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("stats");
        QTest::addColumn<QString>("expected");
        const QString sf = QStringLiteral("send_folder");
        // With the English fallback, a recognised summary comes back exactly as stored, suffix
        // included.
        QTest::newRow("stored English text shows unchanged in English")
            << "en" << sf << "success" << "Sent 12 emails (run limit reached)" << "{}"
            << "Sent 12 emails (run limit reached)";
        // The count 12 is taken out of the English text and put into the translated pattern, and
        // "(run limit reached)" becomes the table's limit suffix.
        QTest::newRow("limit ending translated with the count")
            << "de" << sf << "success" << "Sent 12 emails (run limit reached)" << "{}"
            << "12 Mails verschickt (Limit erreicht)";
        // Both endings are recognised together and kept in the same order: limit first, then
        // stopped.
        QTest::newRow("stopped ending translated, after the limit ending")
            << "de" << sf << "success" << "Sent 12 emails (run limit reached) (stopped before it finished)" << "{}"
            << "12 Mails verschickt (Limit erreicht) (angehalten)";
        // Empty summary: the text comes from the statistics, and `"stopped": true` adds the
        // stopped suffix without any stored ending.
        QTest::newRow("stopped run rebuilt from statistics")
            << "de" << sf << "success" << "" << R"({"sent": 4, "stopped": true})" << "4 Mails verschickt (angehalten)";
        // The count is read as a number, so "007" shows as 7.
        QTest::newRow("leading zeros dropped") << "de" << sf << "success" << "Sent 007 emails" << "{}"
                                               << "7 Mails verschickt";
        // Blanks around the stored text are ignored before matching. The comma form maps to the
        // with-errors pattern, with both counts carried over.
        QTest::newRow("blanks around are recognised") << "de" << sf << "success" << "  Sent 3 emails, 1 file errors "
                                                      << "{}" << "3 Mails, 1 Dateifehler";
        // A scheduled-send summary stored under the respond category is still recognised, so
        // matching goes by the text alone.
        QTest::newRow("category plays no part in the match")
            << "de" << "respond_email" << "success" << "Sent 2 scheduled emails, 1 failed" << "{}"
            << "2 geplant, 1 fehlgeschlagen";
        // "sent" in lower case does not match the English pattern. The expected text is still
        // translated because the statistics give `sent` 4.
        QTest::newRow("lower case is rebuilt from statistics")
            << "de" << sf << "success" << "sent 4 emails" << R"({"sent": 4})" << "4 Mails verschickt";
        // An unrecognised text with unreadable statistics is rebuilt from no counts, which for
        // send_folder yields the no-matching-files wording.
        QTest::newRow("unreadable stats give no matching files")
            << "de" << sf << "success" << "Etwas anderes" << "{broken" << "Keine passenden Dateien";
        // The with-errors wording is expected although `error_files` is 0 (only `parked_errors` is
        // set). The error number shown is still the `error_files` value, 0.
        QTest::newRow("send folder: errors before sent")
            << "en" << sf << "warning" << "" << R"({"sent": 5, "parked_errors": 1, "error_files": 0})"
            << "Sent 5 emails, 0 file errors";
        // `limit_reached` adds no suffix here because nothing was sent. `already_processed` 2
        // picks the nothing-new wording.
        QTest::newRow("send folder: limit only with sent")
            << "en" << sf << "success" << "" << R"({"already_processed": 2, "limit_reached": true})"
            << "Checked, nothing new to send";
        // There is no `replied` count, yet the limit suffix shows, with `sent` 1 as the only
        // sending count and `matched` 3 as the number in the text.
        QTest::newRow("respond: sent counts when nothing replied")
            << "en" << "respond_email" << "success" << "" << R"({"sent": 1, "matched": 3, "limit_reached": true})"
            << "Matched 3 emails (run limit reached)";
        // For scheduled sends the limit suffix is added even when every count is missing, after
        // the found-none wording.
        QTest::newRow("schedule: limit whatever the counts")
            << "de" << "schedule" << "success" << "" << R"({"limit_reached": true})" << "Keine Empfänger (Limit erreicht)";
        // A `target_folder` key, even an empty one, marks an archive move. With `moved_messages` 0
        // that gives the nothing-moved text.
        QTest::newRow("archive with target folder key")
            << "de" << "backup_archive" << "success" << "" << R"({"target_folder": "", "moved_messages": 0})"
            << "Nichts verschoben";
        // A local backup with `limit_reached` under a warning status gets no limit suffix.
        QTest::newRow("local backup limit needs success")
            << "de" << "backup_archive" << "warning" << "" << R"({"saved_messages": 2, "limit_reached": true})"
            << "Sicherung fertig";
        // Unknown (empty) category and an unrecognised text: the stored text is returned as it is.
        QTest::newRow("other category keeps the stored text")
            << "de" << "" << "error" << "Workflow failed" << "{}" << "Workflow failed";
        // A failed run keeps the error after " | " word for word and translates only the "Workflow
        // failed" part. The statistics play no part.
        QTest::newRow("failed run keeps its error whatever the category")
            << "de" << sf << "error" << "Workflow failed | Folder not found: /x" << R"({"manual": true})"
            << "Fehlgeschlagen | Folder not found: /x";
        // The part before the failure marker is also recognised and translated, so each " | "
        // segment is treated separately.
        QTest::newRow("failed part-way keeps what it did before the error")
            << "de" << sf << "error" << "Sent 2 emails | Workflow failed | Folder not found: /x"
            << R"({"sent": 2, "manual": true})" << "2 Mails verschickt | Fehlgeschlagen | Folder not found: /x";
        // A text of only blanks gives "-" when nothing can be rebuilt.
        QTest::newRow("other category without text") << "de" << "other" << "error" << "  " << "{}" << "-";
        // With empty callables the English patterns are still applied, so the count is normalised
        // ("0012" to 12).
        QTest::newRow("no callables fill the English default")
            << "none" << sf << "success" << "Sent 0012 emails" << "{}" << "Sent 12 emails";
    }
    // Statistics are parsed once by `workflow_run_stats` and passed next to the run, as the shell
    // does.
    void run_summary() {
        QFETCH(QString, language);
        QFETCH(QString, category);
        QFETCH(QString, status);
        QFETCH(QString, summary);
        QFETCH(QString, stats);
        QFETCH(QString, expected);
        const Lookup l = lookup(language);
        const WorkflowRun run = run_of(category, summary, stats, status);
        QCOMPARE(translate_workflow_run_summary(run, workflow_run_stats(run), l.translate, l.format), expected);
    }

    // Rows for `translate_workflow_run_overview`, the long sentence-form description of a run,
    // built from the statistics by category. These rows pass no translate callables, so all texts
    // are the English defaults.
    void run_overview_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("stats");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("expected");
        // Counts missing from the statistics show as 0, and a missing `max_emails_per_run` shows
        // as 100.
        QTest::newRow("send folder cap defaults to 100")
            << "send_folder" << R"({"matched": 2, "sent": 1})" << ""
            << "Matched 2 files. Sent 1 emails. 0 were skipped without sending. 0 were already sent before. 0 are "
               "still changing. 0 hit processing errors. 0 reached the retry limit and were moved to the error "
               "folder. 0 were skipped after earlier failures. Max emails per run was 100.";
        // The stopped sentence is appended after all count sentences, even after the per-run cap.
        QTest::newRow("stopped run says so")
            << "send_folder" << R"({"matched": 2, "sent": 1, "stopped": true})" << ""
            << "Matched 2 files. Sent 1 emails. 0 were skipped without sending. 0 were already sent before. 0 are "
               "still changing. 0 hit processing errors. 0 reached the retry limit and were moved to the error "
               "folder. 0 were skipped after earlier failures. Max emails per run was 100. The run was stopped "
               "before it finished; what it did not reach is left for the next run.";
        // `replied` and `sent` appear in one sentence as replies and separate outgoing emails. A
        // stored cap of 3 with `limit_reached` adds "and the limit was reached".
        QTest::newRow("respond with limit")
            << "respond_email" << R"({"matched": 4, "replied": 2, "sent": 1, "max_emails_per_run": 3, "limit_reached": true})"
            << ""
            << "Matched 4 emails. Sent 2 replies and 1 separate outgoing emails. Skipped 0 messages that were already "
               "handled earlier. Max emails per run was 3 and the limit was reached.";
        // `delivery_details` entries that are not objects are passed over. Status and reference
        // are trimmed, and the status is compared without case ("Skipped " counts as skipped).
        // Failed entries are listed as reference or detail, whichever is non-empty, joined with "
        // | ": the row 2 entry has an empty detail and the last entry has an empty reference.
        QTest::newRow("schedule lists skipped and failed")
            << "schedule"
            << R"({"recipients_total": 3, "sent": 0, "skipped": 1, "failed": 2, "delivery_details": [
                 {"status": "Skipped ", "reference": " row 1 "}, "not an object",
                 {"status": "failed", "reference": "row 2", "detail": ""},
                 {"status": "failed", "reference": "", "detail": " refused "}]})"
            << ""
            << "Prepared 3 scheduled recipient deliveries. Sent 0 emails. Skipped 1 recipients. Failed 2 recipients. "
               "Max emails per run was 100. Skipped: row 1 Failed: row 2 | refused";
        // The target folder is trimmed (" Archive " shows as Archive), the cap defaults to 100,
        // and `skipped_folders` adds its own sentence.
        QTest::newRow("archive move with skipped folders")
            << "backup_archive" << R"({"target_folder": " Archive ", "matched_messages": 5, "moved_messages": 5, "skipped_folders": 1})"
            << ""
            << "Matched 5 messages and moved 5 messages into Archive. Max messages per run was 100. Skipped 1 source "
               "folders because they already matched the archive target.";
        // With no `max_messages_per_run`, the backup is described as full whatever
        // `local_backup_mode` says, and `path` gives the written-to sentence.
        QTest::newRow("local backup without cap is full")
            << "backup_archive" << R"({"folders": 2, "matched_messages": 3, "saved_messages": 3, "local_backup_mode": "incremental", "path": "/b"})"
            << ""
            << "Processed 2 source folders, matched 3 messages, and saved 3 messages. Full local backup processed all "
               "matching messages. Backup written to /b.";
        // The mode is compared trimmed and without case, so " Incremental" with a cap of 50 shows
        // the cap. An `archive` value replaces the written-to sentence: the path does not appear.
        QTest::newRow("incremental backup with archive")
            << "backup_archive"
            << R"({"folders": 1, "saved_messages": 1, "local_backup_mode": " Incremental", "max_messages_per_run": 50, "archive": "/a.zip", "path": "/b"})"
            << ""
            << "Processed 1 source folders, matched 0 messages, and saved 1 messages. Max messages per run was 50. "
               "Compressed backup created at /a.zip.";
        // Only each entry's `folder` is listed, comma-separated and ended with a full stop. The
        // `error` field is not shown, and an entry without one is still listed.
        QTest::newRow("backup names the folders not opened")
            << "backup_archive"
            << R"({"folders": 1, "matched_messages": 3, "saved_messages": 3, "path": "/b",
                  "folders_not_opened": [{"folder": "Gone", "error": "NO"}, {"folder": "Old"}]})"
            << ""
            << "Processed 1 source folders, matched 3 messages, and saved 3 messages. Full local backup processed all "
               "matching messages. Backup written to /b. Folders that could not be opened: Gone, Old.";
        // For an unknown category the stored detail is shown trimmed.
        QTest::newRow("other category shows stored detail") << "" << "{}" << "  boom  " << "boom";
    }
    // The summary is left empty so the overview depends only on category, statistics and `detail`.
    void run_overview() {
        QFETCH(QString, category);
        QFETCH(QString, stats);
        QFETCH(QString, detail);
        QFETCH(QString, expected);
        WorkflowRun run = run_of(category, QString(), stats);
        run.detail = detail;
        QCOMPARE(translate_workflow_run_overview(run, workflow_run_stats(run)), expected);
    }

    // A failed backup's overview says what kind of run it was and how far it got, in the
    // interface language; its counts may be empty (it failed before it began). A failed run
    // stored before such texts existed is shown from its counts as it was.
    void failed_backup_overview_data() {
        // Rows pair a stored English failure detail with the expected text in the interface
        // language, using the real tables from `get_translations`.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stats");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("expected");
        // Used both as the stored detail and as the English expectation, since English shows the
        // text as stored.
        const QString incremental = QStringLiteral(
            "Incremental local backup failed before it finished: it processed 0 source folders, matched 0 messages and "
            "saved 0 messages. Max messages per run was 100.");
        // The statistics carry no counts (`manual` only), so the zeros and the cap of 100 come
        // from the stored text.
        QTest::newRow("incremental, before it began") << "en" << R"({"manual": true})" << incremental << incremental;
        // The same stored text rebuilt in German: the mode word, the three counts and the cap are
        // carried from the English sentence.
        QTest::newRow("incremental, in German")
            << "de" << R"({"manual": true})" << incremental
            << QStringLiteral("Die inkrementelle lokale Sicherung ist fehlgeschlagen, bevor sie fertig war: 0 Quellordner "
                              "verarbeitet, 0 Nachrichten gefunden und 0 Nachrichten gespeichert. Die maximale Anzahl "
                              "Nachrichten pro Lauf betrug 100.");
        // A count of 1 takes the singular ("1 folder źródłowy") while 2 takes another form,
        // following each number.
        QTest::newRow("full, part-way, in Polish")
            << "pl" << R"({"folders": 1, "matched_messages": 2, "saved_messages": 2, "local_backup_mode": "full"})"
            << QStringLiteral("Full local backup failed before it finished: it processed 1 source folder, matched 2 "
                              "messages and saved 2 messages.")
            << QStringLiteral("Pełna lokalna kopia zapasowa nie powiodła się przed zakończeniem: przetworzono 1 folder "
                              "źródłowy, dopasowano 2 wiadomości i zapisano 2 wiadomości.");
        // The statistics hold nothing but `manual`, so the counts, the folder name "Archive" and
        // the cap 5 in the Russian text can only come from the stored English detail.
        QTest::newRow("archive move, in Russian")
            << "ru" << R"({"manual": false})"
            << QStringLiteral("Archive move failed before it finished: it matched 1 message and moved 1 message into "
                              "Archive. Max messages per run was 5.")
            << QStringLiteral("Архивирование перемещением писем прервано ошибкой: найдено 1 подходящее письмо, "
                              "перемещено в Archive: 1. Макс. писем за запуск: 5.");
        // A detail in the older plain count form is not the failed-before-finishing sentence, so
        // the overview stays as stored.
        QTest::newRow("stored before, from its counts")
            << "en" << R"({"manual": true})"
            << QStringLiteral("Processed 0 source folders, matched 0 messages, and saved 0 messages. Full local backup "
                              "processed all matching messages.")
            << QStringLiteral("Processed 0 source folders, matched 0 messages, and saved 0 messages. Full local backup "
                              "processed all matching messages.");
    }
    // Category, error summary and status are fixed for every row. Only language, statistics and
    // detail vary.
    void failed_backup_overview() {
        QFETCH(QString, language);
        QFETCH(QString, stats);
        QFETCH(QString, detail);
        QFETCH(QString, expected);
        const auto table = std::make_shared<const TranslationTable>(get_translations(language));
        WorkflowRun run = run_of(QStringLiteral("backup_archive"), QStringLiteral("Workflow failed | boom"), stats,
                                 QStringLiteral("error"));
        run.detail = detail;
        QCOMPARE(translate_workflow_run_overview(run, workflow_run_stats(run), make_translate(table),
                                                 make_format_translation(table)),
                 expected);
    }

    // One table drives several translators. `function` picks the one to call, and `extra` carries
    // the current workflow name for the email_send event.
    void delivery_and_event_texts_data() {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("expected");
        // The delivery note is matched after trimming and without regard to case.
        QTest::newRow("delivery note in capitals") << "detail" << "de" << " EMAIL SENT SUCCESSFULLY. " << ""
                                                   << "E-Mail gesendet.";
        // A note that matches no English pattern stays untouched, even when it is already in
        // another language.
        QTest::newRow("delivery note of another language") << "detail" << "de" << "Mail gesendet." << ""
                                                           << "Mail gesendet.";
        // The action word is read from the stored sentence in lower case and mapped to its own
        // key, then placed into the completed pattern.
        QTest::newRow("forward action translated") << "detail" << "de" << "forward completed successfully." << ""
                                                   << "Weiterleiten erledigt.";
        // Without callables the English pattern rebuilds the same sentence, keeping the action
        // word's capital.
        QTest::newRow("action word without table text") << "detail" << "none" << "Reply completed successfully."
                                                        << "" << "Reply completed successfully.";
        // A blank note gives "-".
        QTest::newRow("empty note") << "detail" << "de" << "  " << "" << "-";
        // Status words are trimmed and matched without case.
        QTest::newRow("delivery status") << "status" << "de" << " Sent " << "" << "gesendet";
        // An unlisted status is returned as stored.
        QTest::newRow("unlisted delivery status") << "status" << "de" << "queued" << "" << "queued";
        // When a current name is given, it replaces the name stored in the event text.
        QTest::newRow("email_send with current name") << "event" << "de" << "Sent email for workflow Old" << "New"
                                                      << "Mail für New gesendet";
        // With no current name the stored name is used, trimmed of its surrounding blanks.
        QTest::newRow("email_send of deleted workflow") << "event" << "de" << "Sent email for workflow  Old " << ""
                                                        << "Mail für Old gesendet";
        // Only the email_send event is rebuilt with a name. Other event types go through
        // stored-text translation, and this text has no entry in the small table, so it stays
        // (trimmed), and `extra` is ignored.
        QTest::newRow("other event shown trimmed") << "other_event" << "de" << " Workflow error report sent "
                                                   << "Name" << "Workflow error report sent";
        // A leading date-and-time stamp followed by " | " is kept as written and only the rest is
        // translated.
        QTest::newRow("note with time stamp") << "incident" << "de"
                                              << "2024-05-01 10:00:00 | Sent workflow error report to a@b.test." << ""
                                              << "2024-05-01 10:00:00 | Fehlerbericht an a@b.test gesendet.";
        // A prefix with only a date is not taken as a stamp, so the whole text fails to match and
        // stays as stored.
        QTest::newRow("note with a date only is compared whole")
            << "incident" << "de" << "2024-05-01 | No usable SMTP account is configured for workflow error reports."
            << "" << "2024-05-01 | No usable SMTP account is configured for workflow error reports.";
        // The same sentence without any prefix is recognised and translated.
        QTest::newRow("note without prefix") << "incident" << "de"
                                             << "No usable SMTP account is configured for workflow error reports."
                                             << "" << "Kein SMTP-Konto für Fehlerberichte.";
        // Event details for the error-report type use the same note translation, after trimming.
        QTest::newRow("event details go through the note") << "details" << "de"
                                                           << " Sent workflow error report to x@y.test. " << ""
                                                           << "Fehlerbericht an x@y.test gesendet.";
    }
    // The event type is passed as " Email_Send", with a blank and a capital, and the "event" rows
    // still expect the email_send wording, so the type is compared trimmed and without case.
    void delivery_and_event_texts() {
        QFETCH(QString, function);
        QFETCH(QString, language);
        QFETCH(QString, input);
        QFETCH(QString, extra);
        QFETCH(QString, expected);
        const Lookup l = lookup(language);
        QString actual;
        if (function == QLatin1String("detail")) actual = translate_delivery_detail(input, l.translate, l.format);
        else if (function == QLatin1String("status")) actual = translate_delivery_status(input, l.translate);
        else if (function == QLatin1String("event"))
            actual = translate_event_message(QStringLiteral(" Email_Send"), input, extra, l.translate, l.format);
        else if (function == QLatin1String("other_event"))
            actual = translate_event_message(QStringLiteral("workflow_error_report"), input, extra, l.translate,
                                             l.format);
        else if (function == QLatin1String("incident"))
            actual = translate_incident_report_detail(input, l.translate, l.format);
        else actual = translate_event_details(QStringLiteral("workflow_error_report"), input, l.translate, l.format);
        QCOMPARE(actual, expected);
    }

    // What the engine stores in English shows in the interface language, with the names,
    // paths and counts it carries; errors inside a stored text are translated as well.
    void stored_engine_texts_data() {
        // Each row gives a stored English engine text and its expected form in one language's real
        // table.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        // The workflow name after "for" is carried into the translated sentence.
        QTest::newRow("report event") << "de" << "Sent error report for Invoices"
                                      << "Fehlerbericht für Invoices gesendet";
        QTest::newRow("report event in English") << "en" << "Sent error report for Invoices"
                                                 << "Sent error report for Invoices";
        QTest::newRow("workflow report event") << "fr" << "Failed to send workflow error report for Nightly"
                                               << "Échec de l'envoi du rapport d'erreur du workflow pour Nightly";
        // The path is kept as written, spaces included.
        QTest::newRow("error with a path") << "de" << "Folder not found: /srv/in box" << "Ordner nicht gefunden: /srv/in box";
        // Both the failure marker and the error after " | " are translated. The system's reason in
        // brackets stays in English.
        QTest::newRow("failed run with its error")
            << "de" << "Workflow failed | Folder cannot be read: /in (Permission denied)"
            << "Workflow fehlgeschlagen | Ordner kann nicht gelesen werden: /in (Permission denied)";
        // An error nested inside another error's text is translated at both levels.
        QTest::newRow("error inside an error") << "ru" << "Could not create folder /out: not a folder"
                                               << "Не удалось создать папку /out: это не папка";
        // Host and port are kept, and the count 1 takes the singular form in Polish.
        QTest::newRow("time-out with its count") << "pl" << "Connection to mail.example.test:587 timed out after 1 seconds."
                                                 << "Przekroczono limit czasu połączenia z mail.example.test:587 po 1 sekundzie.";
        // Texts the engine takes from the interface wording are also mapped back to keys.
        QTest::newRow("interface text written by the engine") << "es"
                                                              << "Scheduled workflow has no recipients"
                                                              << "El flujo de trabajo programado no tiene destinatarios";
        // The name and the timestamp in brackets are copied into the German sentence unchanged.
        QTest::newRow("last run in the future")
            << "de" << "The stored last run of Nightly (2027-01-05 09:00:05) lies in the future; the schedule counts it as now."
            << "Der gespeicherte letzte Lauf von Nightly (2027-01-05 09:00:05) liegt in der Zukunft; der Zeitplan zählt ihn "
               "als jetzt.";
        // The name before "found" and the path after the colon are both carried over.
        QTest::newRow("file dated ahead") << "de" << "Invoices found a file dated ahead of the clock: /in/a.txt"
                                          << "Invoices hat eine Datei gefunden, deren Zeit in der Zukunft liegt: /in/a.txt";
        // A reading-limit reason nested after "could not be read:" is itself translated, with its
        // count.
        QTest::newRow("message over a reading limit")
            << "ru"
            << "The message could not be read: It holds more than 10000 parts, far more than any mail does, and was set "
               "aside unread."
            << "Не удалось прочитать письмо: В нём более 10000 частей — гораздо больше, чем в любом письме, поэтому оно "
               "отложено непрочитанным.";
        // A reason that matches no known pattern stays as the system gave it, while the outer
        // sentence is translated.
        QTest::newRow("a system's reason stays as given")
            << "ru" << "The message could not be read: Read-only file system"
            << "Не удалось прочитать письмо: Read-only file system";
        // Unknown English text and text already in another language both pass through unchanged.
        QTest::newRow("unknown text stays") << "de" << "Something else happened" << "Something else happened";
        QTest::newRow("text of another language stays") << "de" << "Ordner fehlt: /x" << "Ordner fehlt: /x";
    }
    // The same stored text goes through five entry points, and every one must give the same
    // result.
    void stored_engine_texts() {
        QFETCH(QString, language);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        const auto table = std::make_shared<const TranslationTable>(get_translations(language));
        const TranslateFn translate = make_translate(table);
        const FormatTranslationFn format = make_format_translation(table);
        QCOMPARE(translate_stored_text(stored, translate, format), expected);
        // Every place the history shows such a text goes through the same translation.
        QCOMPARE(translate_event_message(QStringLiteral("workflow_error_report"), stored, {}, translate, format),
                 expected);
        QCOMPARE(translate_event_details(QStringLiteral("workflow_file_error"), stored, translate, format), expected);
        QCOMPARE(translate_delivery_detail(stored, translate, format), expected);
        WorkflowRun run = run_of(QString(), QStringLiteral("Workflow failed"), QStringLiteral("{}"), QStringLiteral("error"));
        run.detail = stored;
        // An empty category with the error status makes the overview show the stored `detail`,
        // translated. The statistics are passed as an empty value.
        QCOMPARE(translate_workflow_run_overview(run, {}, translate, format), expected);
    }

    // A "rule not checked" warning lists its messages one a line, each with its reason: the
    // reasons show in the interface language, the folder names and a system's text as stored.
    void event_details_listing_messages() {
        // The listing is split on newlines. Each line keeps its "folder UID n: " prefix as
        // written, and only the reason after it is translated. The folder "A: b" contains ": "
        // itself and is still kept whole, and the unknown reason in the last line stays in
        // English.
        const auto table = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("ru")));
        const QString stored = QStringLiteral(
            "INBOX UID 3: The message could not be read: It holds more than 50000 header fields, far more than any "
            "mail does, and was set aside unread.\nA: b UID 4: The message could not be read: not enough memory\n"
            "INBOX UID 5: Disk on fire");
        QCOMPARE(translate_event_details(QStringLiteral("workflow_rule_not_checked"), stored, make_translate(table),
                                         make_format_translation(table)),
                 QStringLiteral("INBOX UID 3: Не удалось прочитать письмо: В нём более 50000 полей заголовка — гораздо "
                                "больше, чем в любом письме, поэтому оно отложено непрочитанным.\nA: b UID 4: Не удалось "
                                "прочитать письмо: недостаточно памяти\nINBOX UID 5: Disk on fire"));
    }

    // Counts take the form their number asks for, in the stored summaries too, which the
    // engine keeps writing in its plural form.
    void plural_summaries_data() {
        // Stored summaries always carry the plural wording. These rows check that the shown text
        // follows the count's plural rule in each language.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("stats");
        QTest::addColumn<QString>("expected");
        // English itself is corrected: 1 takes "email" and "file error" although the stored text
        // says "emails" and "errors".
        QTest::newRow("English one") << "en" << "send_folder" << "Sent 1 emails, 1 file errors" << "{}"
                                     << "Sent 1 email, 1 file error";
        // A summary already stored in the singular is recognised too.
        QTest::newRow("English singular stored") << "en" << "schedule" << "Sent 1 scheduled email" << "{}"
                                                 << "Sent 1 scheduled email";
        // German singular for the first count and plural for the second, in one sentence.
        QTest::newRow("German one") << "de" << "schedule" << "Sent 1 scheduled emails, 2 failed" << "{}"
                                    << "1 geplante E-Mail gesendet, 2 fehlgeschlagen";
        // 3 takes the Polish "few" form.
        QTest::newRow("Polish few") << "pl" << "send_folder" << "Sent 3 emails" << "{}" << "Wysłano 3 wiadomości";
        // 21 takes the Russian form used for numbers ending in 1, other than 11.
        QTest::newRow("Russian 21") << "ru" << "respond_email" << "Matched 21 emails" << "{}"
                                    << "Найдено 21 подходящее письмо";
        // An empty summary is rebuilt from statistics. The missing `sent` count is 0, and French
        // uses the singular for 0.
        QTest::newRow("French zero") << "fr" << "send_folder" << "" << R"({"error_files": 1})"
                                     << "0 e-mail envoyé, 1 erreur de fichier";
    }
    void plural_summaries() {
        QFETCH(QString, language);
        QFETCH(QString, category);
        QFETCH(QString, summary);
        QFETCH(QString, stats);
        QFETCH(QString, expected);
        const auto table = std::make_shared<const TranslationTable>(get_translations(language));
        const WorkflowRun run = run_of(category, summary, stats);
        QCOMPARE(translate_workflow_run_summary(run, workflow_run_stats(run), make_translate(table),
                                                make_format_translation(table)),
                 expected);
    }

    // Stored keys (connection security, template language mode, languages) read as words.
    void stored_keys_as_labels() {
        // Uses the real German table for every label checked here.
        const auto german = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
        const TranslateFn translate = make_translate(german);
        // A known code shows the language name followed by the code in brackets. An unknown code
        // comes back as it is.
        QCOMPARE(language_label(QStringLiteral("en"), translate), QStringLiteral("Englisch (en)"));
        QCOMPARE(language_label(QStringLiteral("xx"), translate), QStringLiteral("xx"));
        // The mode label handles the address-book key and also plain language codes, which show as
        // language labels.
        QCOMPARE(template_language_mode_label(QStringLiteral("address_book_lang"), translate),
                 QStringLiteral("Sprache aus dem Adressbuch"));
        QCOMPARE(template_language_mode_label(QStringLiteral("fr"), translate), QStringLiteral("Französisch (fr)"));
        // The profile has no name-only checks here. The body is searched for each account's
        // encryption label, so both the SMTP and the IMAP sections must be present.
        MailProfileRecord profile;
        profile.profile_name = QStringLiteral("Shop");
        SMTPAccount smtp;
        smtp.encryption_mode = QStringLiteral("starttls");
        profile.smtp_account = smtp;
        IMAPAccount imap;
        imap.encryption_mode = QStringLiteral("none");
        profile.imap_account = imap;
        const QString body = profile_detail_view(profile, translate).body;
        QVERIFY2(body.contains(QStringLiteral("Verschlüsselung: STARTTLS")), qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral("Verschlüsselung: Keine")), qPrintable(body));
    }

    // Uses the small lookup table, where only `status.running` and `workflow.category_schedule`
    // are defined among these labels.
    void label_tables() {
        const Lookup l = lookup(QStringLiteral("de"));
        // The status is trimmed and matched without case. Empty gives "-" and an unknown status
        // comes back unchanged.
        QCOMPARE(translated_status_label(QStringLiteral(" RUNNING "), l.translate), QStringLiteral("Läuft"));
        QCOMPARE(translated_status_label(QStringLiteral(""), l.translate), QStringLiteral("-"));
        QCOMPARE(translated_status_label(QStringLiteral("Odd"), l.translate), QStringLiteral("Odd"));
        QCOMPARE(translated_category_label(QStringLiteral("schedule"), l.translate), QStringLiteral("Nach Zeitplan"));
        // Looked up exactly: other case is not a category, and the value comes back unchanged.
        QCOMPARE(translated_category_label(QStringLiteral("Schedule"), l.translate), QStringLiteral("Schedule"));
        // The or-dash variant, unlike the plain one, trims and case-folds before the lookup.
        QCOMPARE(translated_category_label_or_dash(QStringLiteral(" Schedule"), l.translate),
                 QStringLiteral("Nach Zeitplan"));
        // Called without a translate callable, the event type is turned into English words.
        // `category_label` gives the fixed English category name.
        QCOMPARE(translated_event_type_label(QStringLiteral("email_send")), QStringLiteral("Email send"));
        QCOMPARE(category_label(QStringLiteral("backup_archive")), QStringLiteral("Backup & Archive"));
    }

    // Every kind of event the runs write is named in words in the history, in every language.
    void event_types_written_by_runs_data() {
        // Lists every event type the runs write, each with its English label.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("english");
        QTest::newRow("file possibly sent") << "workflow_file_possibly_sent" << "File possibly sent";
        QTest::newRow("message possibly answered") << "workflow_message_possibly_answered" << "Message possibly answered";
        QTest::newRow("row possibly sent") << "workflow_row_possibly_sent" << "Row possibly sent";
        QTest::newRow("row may be left out") << "workflow_row_left_out" << "Row may be left out";
        QTest::newRow("file skipped") << "workflow_file_skipped" << "File skipped";
        QTest::newRow("folder skipped") << "workflow_folder_skipped" << "Folder skipped";
        QTest::newRow("file dated ahead") << "workflow_file_dated_ahead" << "File dated ahead";
        QTest::newRow("messages not received") << "backup_messages_not_delivered" << "Messages not received";
        QTest::newRow("rule not checked") << "workflow_rule_not_checked" << "Rule not checked";
        QTest::newRow("messages not found again") << "backup_messages_renumbered" << "Messages not found again";
        QTest::newRow("message not answered") << "workflow_message_error" << "Message not answered";
        QTest::newRow("recipients refused") << "workflow_recipients_refused" << "Recipients refused";
    }

    // The English label is checked first. Then each of seven languages must give a label that is
    // neither the raw type nor the English text, so a missing translation fails the row and names
    // the language.
    void event_types_written_by_runs() {
        QFETCH(QString, type);
        QFETCH(QString, english);
        QCOMPARE(translated_event_type_label(type), english);
        for (const QString &code : {QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("es"), QStringLiteral("it"),
                                    QStringLiteral("pt"), QStringLiteral("pl"), QStringLiteral("ru")}) {
            const auto table = std::make_shared<const TranslationTable>(get_translations(code));
            const QString label = translated_event_type_label(type, make_translate(table));
            QVERIFY2(label != type && label != english, qPrintable(code + QStringLiteral(": ") + label));
        }
    }

    // Rows cover how enabled flag, stored last status and running state combine into one key,
    // tone, colour and subtitle.
    void workflow_status_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("last_status");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("subtitle");
        // A running name wins over a disabled flag and an error status. The subtitle still lists
        // the inactive marker before the running one.
        QTest::newRow("running beats disabled") << false << "error" << true << "running" << "info" << "#165996"
                                                << "Send from Folder | ○ Inactive | ▶ Running";
        // A disabled workflow shows as deactivated and not as error, whatever its stored status.
        QTest::newRow("disabled with error shows deactivated") << false << "error" << false << "deactivated"
                                                               << "neutral" << "#444444"
                                                               << "Send from Folder | ○ Inactive";
        // The stored status is trimmed and lower-cased before use, for the key and for the
        // subtitle.
        QTest::newRow("stored status trimmed and lower-cased") << true << " Success " << false << "success"
                                                               << "success" << "#1f7a1f"
                                                               << "Send from Folder | ● Active | ● Success";
        // A status outside the known set shows as idle with no status part in the subtitle.
        QTest::newRow("unknown status is idle") << true << "info" << false << "idle" << "neutral" << "#444444"
                                                << "Send from Folder | ● Active";
    }
    // The workflow is always named "Invoices", and the running set either holds that name or is
    // empty.
    void workflow_status() {
        QFETCH(bool, enabled);
        QFETCH(QString, last_status);
        QFETCH(bool, running);
        QFETCH(QString, key);
        QFETCH(QString, tone);
        QFETCH(QString, color);
        QFETCH(QString, subtitle);
        const Workflow workflow = workflow_named(QStringLiteral("Invoices"), enabled, last_status);
        const RunningNames names = running ? RunningNames{QStringLiteral("Invoices")} : RunningNames{};
        QCOMPARE(workflow_status_key(workflow, names), key);
        QCOMPARE(workflow_status_tone(workflow, names), tone);
        const BrowserEntry entry = workflow_browser_entry(workflow, names);
        QCOMPARE(entry.color, color);
        QCOMPARE(entry.subtitle, subtitle);
        // The error badge follows the stored status alone.
        const DetailView view = workflow_detail_view(workflow, {}, names);
        // The expected badge count is 1 exactly when the trimmed, lower-cased stored status is
        // "error", whatever the enabled flag or running state.
        QCOMPARE(view.badges.size(), size_t(last_status.trimmed().toLower() == QLatin1String("error") ? 1 : 0));
    }

    // Builds a respond workflow with an empty name and an error status, then checks the detail
    // body line by line.
    void workflow_detail_totals() {
        // An empty name shows the generic "Workflow" title.
        Workflow workflow = workflow_named(QString(), true, QStringLiteral("error"));
        workflow.id = 7;
        workflow.category = QStringLiteral("respond_email");
        workflow.config = default_workflow_config(QStringLiteral("respond_email"));
        // The action mode is stored with blanks and a capital, yet the detail shows the
        // reply-to-sender label.
        workflow.config["actions"]["action_mode"] = " Reply ";
        // With `language_mode` removed the view shows the address-book language mode, the default
        // it falls back to.
        workflow.config["template"].erase("language_mode");
        // The totals read tolerant numbers: `skipped` "1" as text counts as 1 and a null
        // `already_processed` adds nothing. "Success" is counted as a success run, so status case
        // is ignored. Mails sent total is 2 + 3 = 5.
        const std::vector<WorkflowRun> runs = {
            run_of(QStringLiteral("respond_email"), QStringLiteral("Matched 2 emails"),
                   R"({"sent": 2, "skipped": "1", "already_processed": null})", QStringLiteral("Success")),
            run_of(QStringLiteral("respond_email"), QString(), R"({"sent": 3, "deferred": false})",
                   QStringLiteral("error")),
        };
        // The account map supplies the SMTP name "Main", and 40 is the runs total shown, not the
        // two runs passed in.
        const DetailView view = workflow_detail_view(workflow, runs, {}, {}, {},
                                                     {{QStringLiteral("smtp"), QStringLiteral("Main")}}, 40);
        QCOMPARE(view.title, QStringLiteral("Workflow"));
        QCOMPARE(view.hint, QStringLiteral("Respond to Emails"));
        QCOMPARE(view.status_text, QStringLiteral("Status: Error"));
        // The error badge opens the error history with the workflow id as text.
        QCOMPARE(view.badges.at(0).action, QStringLiteral("open_workflow_error_history"));
        QCOMPARE(view.badges.at(0).action_value, QStringLiteral("7"));
        QCOMPARE(view.badges.at(0).icon, QStringLiteral("!"));
        const QStringList lines = view.body.split(QLatin1Char('\n'));
        QCOMPARE(lines.at(1), QStringLiteral("SMTP account: Main"));
        QCOMPARE(lines.at(2), QStringLiteral("IMAP account: -"));
        QCOMPARE(lines.at(3), QStringLiteral("Template language mode: Address book language"));
        QCOMPARE(lines.at(4), QStringLiteral("Response action: Reply to sender"));
        QVERIFY(lines.contains(QStringLiteral("Runs total: 40")));
        QVERIFY(lines.contains(QStringLiteral("Mails sent total: 5")));
        QVERIFY(lines.contains(QStringLiteral("Skipped total: 1")));
        QVERIFY(lines.contains(QStringLiteral("Success runs: 1")));
        QVERIFY(lines.contains(QStringLiteral("Error runs: 1")));
        // The last line takes the summary of the first run in the list, so the list is treated as
        // newest first.
        QCOMPARE(lines.last(), QStringLiteral("Last run summary: Matched 2 emails"));
    }

    // Without the automation, the page counts as the automation would at its start: it has
    // run no workflow yet, so an interval workflow is due at its first pass.
    void next_run_text_data() {
        // The clock is fixed at 08:30:00 for every row, and the schedule is daily at 09:00.
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("last_run");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("expected");
        // The last run is a minute before now and the interval is 900 seconds, yet the expected
        // time is now: without the automation, no run has been counted yet.
        QTest::newRow("scan is due at the first pass") << R"({"mode": "scan", "interval_seconds": 900})"
                                                       << "2024-05-02 08:29:00" << true << "2024-05-02 08:30:00";
        // With no last run and interval 0 the poll is due now.
        QTest::newRow("poll without last run is now") << R"({"mode": "poll", "interval_seconds": 0})" << "" << true
                                                      << "2024-05-02 08:30:00";
        // The mode " Poll " is not trimmed before comparison, so it is no known trigger and gives
        // "-".
        QTest::newRow("mode is compared as stored") << R"({"mode": " Poll "})" << "" << true << "-";
        // An interval that is not a number means the trigger never runs.
        QTest::newRow("unreadable interval never runs") << R"({"mode": "scan", "interval_seconds": "abc"})"
                                                        << "2024-05-01 10:00:00" << true << "-";
        // Manual, missing mode and disabled workflows all show "-".
        QTest::newRow("manual") << R"({"mode": "manual"})" << "" << true << "-";
        QTest::newRow("no mode") << R"({})" << "" << true << "-";
        QTest::newRow("disabled") << R"({"mode": "schedule"})" << "2024-05-02 08:00:00" << false << "-";
        // The last run at 08:00 does not move the daily time: the next run is 09:00 the same day.
        QTest::newRow("schedule daily") << R"({"mode": "schedule"})" << "2024-05-02 08:00:00" << true
                                        << "2024-05-02 09:00:00";
        // A stored last run weeks ahead of the clock is ignored for the interval trigger, which
        // stays due now.
        QTest::newRow("scan, last run ahead") << R"({"mode": "scan", "interval_seconds": 900})"
                                              << "2024-05-20 10:00:00" << true << "2024-05-02 08:30:00";
        // For the schedule trigger the future last run is also ignored and the next daily slot,
        // 09:00, is shown.
        QTest::newRow("schedule, last run ahead") << R"({"mode": "schedule"})" << "2024-05-20 09:00:05" << true
                                                  << "2024-05-02 09:00:00";
    }
    // The config starts from the schedule category defaults, then the trigger is replaced from the
    // row's JSON, with `Json::object()` when it is unreadable.
    void next_run_text() {
        QFETCH(QString, trigger);
        QFETCH(QString, last_run);
        QFETCH(bool, enabled);
        QFETCH(QString, expected);
        Workflow workflow;
        workflow.enabled = enabled;
        workflow.config = default_workflow_config(QStringLiteral("schedule"));
        workflow.config["trigger"] = parse_json_text(trigger, Json::object());
        workflow.config["schedule"] = Json{{"schedule_type", "daily"}, {"time_of_day", "09:00"}};
        workflow.last_run_at = last_run;
        const auto now = parse_workflow_timestamp(QStringLiteral("2024-05-02 08:30:00"));
        QCOMPARE(workflow_next_run_text(workflow, now), expected);
    }

    // The next run the pages show is the one the automation keeps to, for every kind of trigger:
    // an interval counted from the automation's own last run of the workflow (none yet after a
    // start), a scheduled send paused part-way at the next pass, and a stored last run far ahead
    // of the clock (written while the clock ran a year fast) counted from the moment the
    // automation first saw it, not from each new now. The workflow then runs at the time shown,
    // not a second before.
    void next_run_is_when_the_automation_runs_data() {
        // Times are offsets in seconds from the start time on a fixed day, so rows read as
        // durations.
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<qint64>("last_run");  // seconds after the start, as stored
        QTest::addColumn<QString>("memory");
        QTest::addColumn<QTime>("start");
        QTest::addColumn<int>("first_pass");  // -1 none at the start, else whether it runs the workflow
        QTest::addColumn<int>("look");        // seconds after the start the page is read
        QTest::addColumn<int>("shown");       // seconds after the start the page shows
        const QString schedule_trigger = R"({"mode": "schedule"})";
        const QString daily = R"({"schedule_type": "daily", "time_of_day": "09:00"})";
        // 365 days in seconds. Stored as a last run, it puts the last run a year ahead of the
        // clock.
        const qint64 year = 365 * 86400;
        // The first pass at the start runs nothing. Read half an hour later, the page shows one
        // hour after the start, because the future last run is counted from when the automation
        // first saw it.
        QTest::newRow("every hour, last run far ahead")
            << schedule_trigger << R"({"schedule_type": "interval", "interval_minutes": 60})" << year << "{}"
            << QTime(10, 0) << 0 << 30 * 60 << 60 * 60;
        // Started at 08:59:30, nothing runs at the first pass. Read 40 seconds later, after 09:00,
        // the page still shows 09:00 (start + 30) because that slot has not run yet.
        QTest::newRow("daily, read just after the time")
            << schedule_trigger << daily << year << "{}" << QTime(8, 59, 30) << 0 << 40 << 30;
        // No pass at the start. The scan is due at once, so the page shows the start itself.
        QTest::newRow("scan after a start is due at the first pass")
            << R"({"mode": "scan", "interval_seconds": 900})" << daily << qint64(-60) << "{}" << QTime(10, 0) << -1
            << 0 << 0;
        // The first pass runs the workflow. The next run is 900 seconds after that run, not after
        // the stored last run a minute before the start.
        QTest::newRow("scan an interval after the automation ran it")
            << R"({"mode": "scan", "interval_seconds": 900})" << daily << qint64(-60) << "{}" << QTime(10, 0) << 1
            << 300 << 900;
        // Same as the scan row but with a 120-second poll: the stored last run an hour back is not
        // used.
        QTest::newRow("poll an interval after the automation ran it")
            << R"({"mode": "poll", "interval_seconds": 120})" << daily << qint64(-3600) << "{}" << QTime(10, 0) << 1
            << 60 << 120;
        // Run memory holds a scheduled occurrence that was interrupted, so the send is shown as
        // due at the start and goes on at the next pass.
        QTest::newRow("paused scheduled send goes on at the next pass")
            << schedule_trigger << daily << qint64(-3000) << R"({"schedule_progress": {"occurrence": "2030-01-10 09:00:00"}})"
            << QTime(10, 0) << -1 << 0 << 0;
    }
    // Runs the real automation over a fixture engine and checks that the shown time and the actual
    // run agree to the second.
    void next_run_is_when_the_automation_runs() {
        QFETCH(QString, trigger);
        QFETCH(QString, schedule);
        QFETCH(qint64, last_run);
        QFETCH(QString, memory);
        QFETCH(QTime, start);
        QFETCH(int, first_pass);
        QFETCH(int, look);
        QFETCH(int, shown);
        test::EngineFixture fixture;
        const QDateTime begin(QDate(2030, 1, 10), start);
        QDateTime now = begin;
        // The lambda captures `now` by reference, so each later assignment moves the clock for
        // both the engine and the automation.
        const auto clock = [&now] { return now; };
        WorkflowServiceOptions options = test::engine_options();
        options.clock = clock;
        fixture.use_options(std::move(options));
        bool ran = false;
        // Replaces the workflow execution with a stub that only records that it ran and reports
        // success.
        fixture.engine->runner = [&ran](test::TestWorkflowService &, Workflow &) {
            ran = true;
            return WorkflowExecutionResult{QStringLiteral("success"), QStringLiteral("done"), QString(),
                                           Json::object(), false};
        };
        Workflow workflow = fixture.stored_workflow(
            QStringLiteral("Letters"), CATEGORY_SCHEDULE,
            Json{{"trigger", parse_json_text(trigger, Json::object())},
                 {"schedule", parse_json_text(schedule, Json::object())}});
        // The stored last run is the start plus the row's offset, written as a timestamp string.
        workflow.last_run_at = timestamp_string(begin.addSecs(last_run));
        workflow.last_status = QStringLiteral("success");
        fixture.storage->save_workflow(workflow);
        // Run memory is saved separately from the workflow, so a listed workflow does not carry
        // it.
        fixture.storage->run_memory().save(*workflow.id, parse_json_text(memory, Json::object()));
        AutomationService automation(fixture.storage, fixture.engine, [] { return 30; }, clock);
        // A value of -1 skips the first pass. Otherwise one pass runs and must or must not have
        // started the workflow, and the flag is reset for the later checks.
        if (first_pass >= 0) {
            automation._run_pass();
            QCOMPARE(ran, first_pass == 1);
            ran = false;
        }

        // The page is read at `look`, and the expected text is the naive timestamp of `begin` +
        // `shown`.
        now = begin.addSecs(look);
        const QString expected = timestamp_string(naive_datetime(begin.addSecs(shown)));
        // Re-read from storage so the workflow carries whatever the first pass stored.
        const Workflow with_memory = *fixture.storage->get_workflow(*workflow.id);
        QCOMPARE(workflow_next_run_text(with_memory, automation), expected);
        // The page lists workflows without their run memory; the automation reads it from the store.
        const std::vector<Workflow> listed = fixture.storage->list_workflows();
        QCOMPARE(listed.size(), size_t(1));
        QCOMPARE(workflow_next_run_text(listed.front(), automation), expected);
        // The detail view reads the next run through the automation pointer and must print the
        // same time.
        const DetailView view = workflow_detail_view(listed.front(), {}, {}, {}, {}, {}, std::nullopt, &automation);
        QVERIFY2(view.body.contains(QStringLiteral("Next run: ") + expected), qPrintable(view.body));

        // When the shown time is still ahead, a pass one second before must not run the workflow.
        // Then the clock is set exactly to it.
        const QDateTime due = begin.addSecs(shown);
        if (due > now) {
            now = due.addSecs(-1);
            automation._run_pass();
            QVERIFY(!ran);
            now = due;
        }
        // At the shown time (or right away, when it has passed) a pass must run the workflow.
        automation._run_pass();
        QVERIFY(ran);
    }

    // An IMAP-only profile: the subtitle shows incoming only, inactive and default. Port and
    // encryption are not set here, yet the body shows port 993 and SSL/TLS.
    void profile_entry_and_detail() {
        MailProfileRecord profile;
        profile.profile_name = QStringLiteral("Inbox");
        IMAPAccount imap;
        imap.id = 3;
        imap.enabled = false;
        imap.is_default = true;
        imap.host = QStringLiteral("imap.example.test");
        profile.imap_account = imap;
        const BrowserEntry entry = profile_browser_entry(profile);
        QCOMPARE(entry.subtitle, QStringLiteral("Incoming only | ○ Inactive | ★ Default"));
        QCOMPARE(entry.color, QStringLiteral("#222222"));
        const DetailView view = profile_detail_view(profile);
        QCOMPARE(view.status_text, QStringLiteral("Status: Inactive"));
        QCOMPARE(view.status_tone, QStringLiteral("neutral"));
        QCOMPARE(view.body, QStringLiteral("Default profile: Yes\nDescription: -\nOutgoing mail configured: No\n"
                                           "Incoming mail configured: Yes\n\nIncoming mail (IMAP)\n"
                                           "Server: imap.example.test:993\nEncryption: SSL/TLS"));
    }

    // Rows for `html_has_visible_text`: tags, non-breaking spaces, images and style blocks count
    // as nothing, while decoded entities and words count.
    void template_content_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("visible");
        QTest::newRow("nbsp paragraph") << "<p>&nbsp;</p>" << false;
        QTest::newRow("image only") << "<img src=\"a.png\">" << false;
        // The style block's content is dropped although the opening tag is in capitals.
        QTest::newRow("style content dropped") << "<STYLE>\np { }\n</style><br/>" << false;
        // "&amp;" decodes to a visible character, unlike a non-breaking space.
        QTest::newRow("entity text") << "<div>&amp;</div>" << true;
        QTest::newRow("plain words") << "<span>Hi</span>" << true;
    }
    void template_content() {
        QFETCH(QString, html);
        QFETCH(bool, visible);
        QCOMPARE(html_has_visible_text(html), visible);
    }

    // Variants group into sets by name after trimming and without case, so "Offer" and " offer"
    // form one set. A variant without visible text is left out when the set has others with
    // content.
    void template_sets() {
        // Variant 1 holds only a non-breaking space, so the Offer set counts just the German
        // variant. Both Empty variants have no body.
        const std::vector<MailTemplate> stored = {
            variant(QStringLiteral("Offer"), QStringLiteral("en"), true, QStringLiteral("<p>&#160;</p>"), 1),
            variant(QStringLiteral(" offer"), QStringLiteral("DE"), false, QStringLiteral("Hallo"), 2),
            variant(QStringLiteral("Empty"), QStringLiteral("fr"), false, QString(), 3),
            variant(QStringLiteral("Empty"), QStringLiteral(""), true, QString(), 4),
        };
        const std::vector<BrowserEntry> entries = template_browser_entries(stored);
        QCOMPARE(entries.size(), size_t(2));
        // The title and the record come from the listed variant (id 2), with the name untrimmed.
        // Its code shows lower-cased as "de" in the subtitle.
        QCOMPARE(entries[0].title, QStringLiteral(" offer"));
        QCOMPARE(entries[0].subtitle, QStringLiteral("1 language | default: de"));
        QCOMPARE(std::get<MailTemplate>(entries[0].record).id, OptionalId(2));
        // No variant with content: all are listed, the default one first.
        QCOMPARE(entries[1].subtitle, QStringLiteral("2 languages | default: en"));
        // When no variant has content all are listed, and the set's record is the default-language
        // variant, id 4.
        QCOMPARE(std::get<MailTemplate>(entries[1].record).id, OptionalId(4));

        // `template_id` 2 as a number matches the set, while "1" as a string is not counted, even
        // though variant 1 belongs to the set.
        Workflow user = workflow_named(QStringLiteral("Uses German"), true, QStringLiteral("idle"));
        user.config["template"]["template_id"] = 2;
        Workflow other = workflow_named(QString(), true, QStringLiteral("idle"));
        other.config["template"]["template_id"] = "1";
        const auto variants = template_set_variants(stored[0], stored);
        QCOMPARE(variants.size(), size_t(2));
        QCOMPARE(template_set_dependencies(variants, {user, other}), QStringList{QStringLiteral("Uses German")});
        // The badge shows the German variant as default, as the code was stored ("DE"), because
        // the flagged English variant has no content. The languages list holds only that variant.
        const DetailView view = template_detail_view(stored[1], variants, {QStringLiteral("Uses German")});
        QCOMPARE(view.status_text, QStringLiteral("Used by 1 workflow"));
        QCOMPARE(view.status_tone, QStringLiteral("info"));
        QCOMPARE(view.badges.at(1).text, QStringLiteral("Default: DE"));
        QVERIFY(view.body.contains(QStringLiteral("Languages\n- DE\n\nDependencies\nUses German")));
    }

    // Words that describe a record agree with its noun: a template set, an address book, one incident.
    void words_agree_with_their_nouns_data() {
        // Each row gives the "used by two" status for a template set and for an address book, and
        // the status word of a new incident, in one language.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("template_used_by");
        QTest::addColumn<QString>("address_book_used_by");
        QTest::addColumn<QString>("incident_status");
        QTest::newRow("es") << "es" << "Usada por 2 flujos de trabajo" << "Usada por 2 flujos de trabajo" << "Activo";
        QTest::newRow("it") << "it" << "Usato da 2 workflow" << "Usata da 2 workflow" << "Attivo";
        QTest::newRow("pl") << "pl" << QString::fromUtf8("Używany przez 2 przepływy pracy")
                            << QString::fromUtf8("Używana przez 2 przepływy pracy") << "Aktywny";
        QTest::newRow("ru") << "ru" << QString::fromUtf8("Используется в 2 сценариях")
                            << QString::fromUtf8("Используется в 2 сценариях") << QString::fromUtf8("Активен");
    }
    // Two users make the plural form. The incident has only a summary set, and its row shows the
    // active status word.
    void words_agree_with_their_nouns() {
        QFETCH(QString, language);
        QFETCH(QString, template_used_by);
        QFETCH(QString, address_book_used_by);
        QFETCH(QString, incident_status);
        const auto table = std::make_shared<const TranslationTable>(get_translations(language));
        const TranslateFn translate = make_translate(table);
        MailTemplate variant;
        variant.name = QStringLiteral("Invoice");
        variant.is_default_language = true;
        const QStringList users{QStringLiteral("A"), QStringLiteral("B")};
        QCOMPARE(template_detail_view(variant, {variant}, users, translate).status_text, template_used_by);
        AddressBook book;
        book.name = QStringLiteral("Customers");
        QCOMPARE(address_book_detail_view(book, users, {}, translate).status_text, address_book_used_by);
        HistoryContext context;
        context.translate = translate;
        context.format_translation = make_format_translation(table);
        ErrorIncident incident;
        incident.summary = QStringLiteral("SMTP refused");
        QCOMPARE(incident_history_row(incident, context).status, incident_status);
    }

    // An empty `columns_json` counts as 0 fields. The entries are counted from the JSON array.
    void address_books_and_dependencies() {
        AddressBook book;
        book.id = 5;
        book.name = QStringLiteral("Customers");
        book.columns_json = QString();
        book.entries_json = QStringLiteral(R"([{"email": "a@b.test"}, {"email": "c@d.test"}])");
        QCOMPARE(address_book_browser_entry(book).subtitle, QStringLiteral("0 fields | 2 entries"));
        // With no dependencies and no bound templates, each section shows its own empty-state
        // line.
        const DetailView view = address_book_detail_view(book, {}, {});
        QCOMPARE(view.body, QStringLiteral("Address book details\nHeader fields: -\nEntries: 2\n\nDependencies\n"
                                           "No workflow dependencies\n\nBound mail templates\n"
                                           "No mail templates are bound to this address book."));
        // Template sets bound to the book, each once and in the store's order; a binding is
        // listed, never counted as a dependency.
        std::vector<MailTemplate> stored;
        // Bound sets for book 5: "Offer" and "offer " are one set and listed once under the first
        // name seen. The nameless variant shows as "Untitled template", and book 6's template is
        // left out.
        for (const auto &[name, lang, book_id] : {std::tuple("Offer", "en", 5), std::tuple("offer ", "de", 5),
                                                  std::tuple("Other", "en", 6), std::tuple("", "en", 5)}) {
            MailTemplate variant;
            variant.name = QString::fromLatin1(name);
            variant.lang_code = QString::fromLatin1(lang);
            variant.address_book_id = book_id;
            stored.push_back(variant);
        }
        const QStringList bound = address_book_bound_templates(5, stored);
        QCOMPARE(bound, QStringList({QStringLiteral("Offer"), QStringLiteral("Untitled template")}));
        const DetailView bound_view = address_book_detail_view(book, {}, bound);
        QVERIFY(bound_view.body.endsWith(QStringLiteral("\n\nBound mail templates\nOffer\nUntitled template")));
        // Bound templates alone leave the tone neutral, since a binding is not a dependency.
        QCOMPARE(bound_view.status_tone, QStringLiteral("neutral"));

        // The book id stored as the number 5.0 matches book 5, while the string "5" does not. The
        // workflow whose `recipients` is not an object is passed over, and the matching empty name
        // shows as "Untitled workflow".
        Workflow by_book = workflow_named(QString(), true, QStringLiteral("idle"));
        by_book.config["recipients"]["address_book_id"] = 5.0;
        Workflow by_text = workflow_named(QStringLiteral("Text id"), true, QStringLiteral("idle"));
        by_text.config["recipients"]["address_book_id"] = "5";
        Workflow by_smtp = workflow_named(QStringLiteral("Sender"), true, QStringLiteral("idle"));
        by_smtp.smtp_account_id = 9;
        by_smtp.config["recipients"] = "not an object";
        QCOMPARE(address_book_dependencies(5, {by_book, by_text, by_smtp}),
                 QStringList{QStringLiteral("Untitled workflow")});
        // A profile depends on workflows that use its SMTP account id 9, not on address-book
        // bindings.
        MailProfileRecord profile;
        SMTPAccount smtp;
        smtp.id = 9;
        profile.smtp_account = smtp;
        QCOMPARE(profile_dependencies(profile, {by_book, by_smtp}), QStringList{QStringLiteral("Sender")});
    }

    // The preview context takes date fields from `now` and the first entry of the bound address
    // book.
    void preview_context() {
        AddressBook book;
        book.id = 4;
        // The column named "dd" overlaps a date key, and the column " " is blank.
        book.columns_json = QStringLiteral(R"(["First Name", "dd", " "])");
        book.entries_json = QStringLiteral(R"([{"First Name": "Ann", "dd": "31", " ": "x"}, {"First Name": "Bo"}])");
        MailTemplate mail_template;
        mail_template.address_book_id = 4;
        const auto now = QDateTime(QDate(2024, 5, 2), QTime(8, 0));
        const Json context = template_preview_context(mail_template, {book}, now);
        // The book's "dd" value 31 replaces the day from `now`, and the blank column is dropped.
        // "First Name" is also given as "first_name".
        QCOMPARE(to_compact_json(context),
                 QStringLiteral(R"({"dd": "31", "mm": "05", "yyyy": "2024", "First Name": "Ann", "first_name": "Ann"})"));
        // With book id 0 nothing is bound, so only the day, month and year of `now` remain, as
        // two- and four-digit text.
        mail_template.address_book_id = 0;
        QCOMPARE(to_compact_json(template_preview_context(mail_template, {book}, now)),
                 QStringLiteral(R"({"dd": "02", "mm": "05", "yyyy": "2024"})"));
    }
};

// Builds `main` without creating an application object, then runs every slot of the class.
QTEST_APPLESS_MAIN(AppPresentersTest)
#include "tst_app_presenters.moc"
