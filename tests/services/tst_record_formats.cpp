// The stored rows, the map form and the exported files of every record kind, with every field
// set, compared byte for byte with the files under tests/data/record_formats: a field renamed,
// reordered, retyped or dropped on any of these paths changes a file users or the store rely on.

#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/record_transfer_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

using namespace envelorix;

namespace {

// The golden files sit in the source tree, and compare_golden reads each expected file from here
// by name.
const QString kGoldenDir = QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/record_formats");
// The tables that hold definitions, which exports and a full configuration carry. Their order here
// is the order in which they appear in stored_rows.json.
const char *const kDefinitionTables[] = {"smtp_accounts", "imap_accounts", "mail_templates", "address_books",
                                         "workflows"};
// History tables. They are in the stored-rows golden file, but no import fills them, so the import
// test removes them before comparing.
const char *const kHistoryTables[] = {"workflow_runs", "events", "error_incidents"};

// A file that cannot be opened gives empty bytes rather than an error, so a missing golden file
// shows up as a difference in compare_golden.
QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Compares with the golden file; on a difference the actual bytes are left beside the build
// for a look with diff.
void compare_golden(const QByteArray &actual, const QString &name) {
    const QByteArray expected = file_bytes(kGoldenDir + QLatin1Char('/') + name);
    if (actual == expected) return;
    // The actual bytes go to "actual-<name>" in the working directory, and a later failing run
    // overwrites that file.
    const QString left = QDir::current().filePath(QStringLiteral("actual-") + name);
    QFile out(left);
    if (out.open(QIODevice::WriteOnly)) out.write(actual);
    // QFAIL in a void helper records the failure and returns from compare_golden only.
    QFAIL(qPrintable(QStringLiteral("%1 differs from the golden file; actual bytes in %2").arg(name, left)));
}

// Every field off its default.
void fill_store(const Storage &storage) {
    SMTPAccount smtp;
    smtp.name = "Office";
    smtp.profile_description = "Front office";
    smtp.sender_display_name = "Office Team";
    smtp.sender_email = "office@example.test";
    smtp.host = "smtp.example.test";
    // 2525 rather than a standard port, so a port that is dropped or reset would show up in the
    // stored rows.
    smtp.port = 2525;
    smtp.encryption_mode = "ssl_tls";
    smtp.username = "office";
    smtp.password = "smtp-secret";
    smtp.reply_to = "replies@example.test";
    // Non-ASCII text inside an embedded JSON string checks that UTF-8 survives the database and
    // every export.
    smtp.sender_fields_json = R"({"sender.company": "Müller & Co"})";
    smtp.provider_preset = "gmail";
    smtp.setup_mode = "manual";
    smtp.is_default = true;
    smtp.enabled = false;
    storage.save_smtp_account(smtp);

    IMAPAccount imap;
    imap.name = "Office";
    imap.profile_description = "Front office";
    imap.host = "imap.example.test";
    imap.port = 1993;
    imap.encryption_mode = "starttls";
    imap.username = "office-in";
    imap.password = "imap-secret";
    imap.folder = "Inbox/Orders";
    imap.unread_only = false;
    imap.move_processed_to = "Done";
    imap.mark_as_read = false;
    imap.sender_fields_json = R"({"sender.team": "Sales"})";
    imap.provider_preset = "outlook";
    imap.setup_mode = "manual";
    imap.is_default = true;
    imap.enabled = false;
    storage.save_imap_account(imap);

    AddressBook book;
    book.name = "Customers";
    book.columns_json = R"(["email", "lang_code", "customer_id"])";
    book.entries_json = R"([{"email": "a@example.test", "lang_code": "de", "customer_id": "7"}])";
    book.enabled = false;
    // The returned id links the templates below to this book.
    const qint64 book_id = storage.save_address_book(book);

    // A real file in template_images_dir, so the image path of the templates points at existing
    // bytes. The import test expects these same bytes back after importing, so they need not be a
    // valid PNG.
    QFile image(QDir(template_images_dir()).filePath("golden-logo.png"));
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write("not really a png");
    image.close();
    MailTemplate en;
    en.name = "Invoice";
    en.address_book_id = book_id;
    en.lang_code = "en";
    en.is_default_language = true;
    en.subject_template = "Invoice {customer_id}";
    en.heading_html = "<h1>Invoice</h1>";
    en.body_html = "<p>Dear {FirstName},</p>";
    en.signature_html = "<p>Office Team</p>";
    en.plain_text_template = "Dear {FirstName},";
    en.sample_lookup_key = "customer_id";
    en.sample_lookup_value = "7";
    en.image_paths_json = R"(["resources/template-images/golden-logo.png"])";
    en.enabled = false;
    storage.save_mail_template(en);
    // A copy of "Invoice" with a second language: same name and book, so the two rows form one
    // template set with two variants.
    MailTemplate de = en;
    de.lang_code = "de";
    de.is_default_language = false;
    de.subject_template = "Rechnung {customer_id}";
    storage.save_mail_template(de);

    Workflow workflow;
    workflow.name = "Invoices";
    workflow.enabled = false;
    workflow.category = "respond_email";
    // Starts from the category's default configuration, then overrides the template link and the
    // run memory.
    workflow.config = default_workflow_config("respond_email");
    // The account ids come from the store's own listing, because the store gives out the ids on
    // save.
    workflow.smtp_account_id = storage.list_smtp_accounts().front().id;
    workflow.imap_account_id = storage.list_imap_accounts().front().id;
    workflow.config["template"]["template_id"] = *storage.list_mail_templates().front().id;
    // Run memory is kept under config["runtime"], so the stored workflow row and the workflow
    // export both cover it.
    workflow.config["runtime"] = {{"processed", {{"a.pdf", "x"}}}};
    workflow.last_run_at = "2026-01-02 03:04:05";
    workflow.last_status = "success";
    const qint64 workflow_id = storage.save_workflow(workflow);

    WorkflowRun run;
    run.workflow_id = workflow_id;
    run.workflow_name = "Invoices";
    run.category = "respond_email";
    run.started_at = "2026-01-02 03:04:05";
    run.finished_at = "2026-01-02 03:04:09";
    run.status = "success";
    run.summary = "2 sent";
    run.detail = "a.pdf, b.pdf";
    run.stats_json = R"({"sent": 2})";
    // History rows are filled as well, so that their columns are fixed by stored_rows.json too.
    storage.add_workflow_run(run);

    EventRecord event;
    event.created_at = "2026-01-02 03:04:06";
    event.workflow_id = workflow_id;
    event.smtp_account_id = workflow.smtp_account_id;
    event.status = "warning";
    event.event_type = "workflow";
    event.reference = "a.pdf";
    event.message = "Sent late";
    event.details = "queue was full";
    storage.add_event(event);

    ErrorIncident incident;
    incident.workflow_id = workflow_id;
    incident.workflow_name = "Invoices";
    incident.category = "respond_email";
    incident.incident_key = "smtp-down";
    incident.status = "warning";
    incident.summary = "Server down";
    incident.details = "connection refused";
    incident.first_seen_at = "2026-01-02 03:04:05";
    incident.last_seen_at = "2026-01-02 03:04:07";
    incident.repeat_count = 3;
    incident.error_report_status = "sent";
    incident.error_report_detail = "to admin";
    incident.resolved_at = "2026-01-02 03:04:08";
    // Holds a resolved time and a repeat count, so these columns also carry values that differ
    // from their defaults.
    storage.add_or_update_error_incident(incident);
}

// The schema and rows of the named tables, one line per table and per row, values with their
// storage class. Stored passwords are tokens that differ on every write: they show as the
// plain text they decipher to.
QByteArray stored_rows(const Storage &storage, const std::vector<const char *> &tables) {
    // A second, read-only SQLite connection to the same file with a 5000 ms busy timeout, so the
    // rows are read as stored and not through Storage's own reading.
    SQLite::Database db(storage.db_path().toStdString(), SQLite::OPEN_READONLY, 5000);
    Json out = Json::object();
    for (const char *table : tables) {
        // The CREATE TABLE text goes into the output as well, so a changed column definition shows
        // up even when every row reads the same.
        SQLite::Statement schema(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
        schema.bind(1, table);
        Json entry = Json::object();
        entry["schema"] = schema.executeStep() ? schema.getColumn(0).getString() : std::string();
        Json rows = Json::array();
        // Ordering by id keeps the rows in a stable order, so the output is comparable byte for
        // byte.
        SQLite::Statement select(db, std::string("SELECT * FROM ") + table + " ORDER BY id");
        while (select.executeStep()) {
            Json row = Json::object();
            for (int i = 0; i < select.getColumnCount(); ++i) {
                const SQLite::Column column = select.getColumn(i);
                const std::string name = column.getName();
                // Columns are tagged by SQLite storage class: integers as JSON numbers, NULL as
                // null, everything else as text with a "text: " prefix, so a stored text '1' and
                // an integer 1 come out differently.
                if (column.isInteger())
                    row[name] = column.getInt64();
                else if (column.isNull())
                    row[name] = nullptr;
                else if (name == "password") {
                    const QString token = QString::fromStdString(column.getString());
                    // try_decrypt gives no value when the token does not decipher.
                    const std::optional<QString> plain = storage.crypto().try_decrypt(token);
                    // There are three outcomes. An empty column gives "empty". A token that
                    // deciphers to something other than itself gives the plain text. A token that
                    // does not decipher, or that equals its own plain text, is shown as it is
                    // under "NOT ENCIPHERED".
                    row[name] = token.isEmpty()            ? "empty"
                                : plain && token != *plain ? "enciphered: " + plain->toStdString()
                                                           : "NOT ENCIPHERED: " + token.toStdString();
                } else
                    row[name] = "text: " + column.getString();
            }
            rows.push_back(row);
        }
        entry["rows"] = rows;
        out[table] = entry;
    }
    // to_pretty_json gives no newline at the end (see the export test), so one is added to make
    // the golden file end in a newline.
    return to_pretty_json(out).toUtf8() + '\n';
}

// Picks to_record at compile time when the record type has it, and to_dict otherwise. The
// requires-expression only checks that the call is valid and does not call it.
template <typename Record>
void add_maps(Json &out, const char *key, const std::vector<Record> &records) {
    Json list = Json::array();
    for (const Record &record : records) {
        if constexpr (requires { record.to_record(); })
            list.push_back(record.to_record());
        else
            list.push_back(record.to_dict());
    }
    out[key] = list;
}

// The map form of every record as the store reads it back, passwords deciphered.
QByteArray record_maps(const Storage &storage) {
    Json out = Json::object();
    // These settings are built here, not read from the store. Their non-default values fix the map
    // form of AppSettings.
    AppSettings settings;
    settings.ui_language = "de";
    settings.minimize_to_tray = true;
    settings.start_in_background = true;
    settings.auto_start = true;
    settings.default_log_retention_days = 12;
    out["settings"] = settings.to_dict();
    add_maps(out, "smtp_accounts", storage.list_smtp_accounts());
    add_maps(out, "imap_accounts", storage.list_imap_accounts());
    add_maps(out, "mail_templates", storage.list_mail_templates());
    add_maps(out, "address_books", storage.list_address_books());
    std::vector<Workflow> workflows;
    // Each workflow is fetched again by id with get_workflow instead of being taken from the
    // listing, the same way the resave loop in stored_rows_and_maps does.
    for (const Workflow &listed : storage.list_workflows()) workflows.push_back(*storage.get_workflow(*listed.id));
    add_maps(out, "workflows", workflows);
    add_maps(out, "workflow_runs", storage.list_workflow_runs());
    add_maps(out, "events", storage.list_events());
    add_maps(out, "error_incidents", storage.list_error_incidents());
    return to_pretty_json(out).toUtf8() + '\n';
}

// Copies the fixed array into a vector, the argument type stored_rows takes.
const std::vector<const char *> definition_tables() { return {std::begin(kDefinitionTables), std::end(kDefinitionTables)}; }

// Definition tables first, then history tables; stored_rows writes them in this order.
std::vector<const char *> all_tables() {
    std::vector<const char *> tables = definition_tables();
    tables.insert(tables.end(), std::begin(kHistoryTables), std::end(kHistoryTables));
    return tables;
}

// The golden rows as an import into an empty store gives them: no password comes with a file.
QByteArray without_passwords(const QByteArray &rows) {
    // Json() as the fallback second argument to parse_json_text.
    Json json = parse_json_text(QString::fromUtf8(rows), Json());
    // Only the two account tables have a password column. "empty" is the marker stored_rows writes
    // for an empty column, which is what an import without passwords stores.
    for (const char *table : {"smtp_accounts", "imap_accounts"})
        for (Json &row : json[table]["rows"]) row["password"] = "empty";
    return to_pretty_json(json).toUtf8() + '\n';
}

}  // namespace

class RecordFormatsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stored_rows_and_maps();
    void exported_files();
    void imports_store_the_exported_fields();
};

void RecordFormatsTest::stored_rows_and_maps() {
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    fill_store(*storage);
    // Two golden files: the raw database rows and the map form the store gives back.
    compare_golden(stored_rows(*storage, all_tables()), "stored_rows.json");
    compare_golden(record_maps(*storage), "record_maps.json");

    // Saving what was read writes the same rows again.
    const QByteArray before = stored_rows(*storage, all_tables());
    for (const SMTPAccount &account : storage->list_smtp_accounts()) storage->save_smtp_account(account);
    for (const IMAPAccount &account : storage->list_imap_accounts()) storage->save_imap_account(account);
    for (const MailTemplate &variant : storage->list_mail_templates()) storage->save_mail_template(variant);
    for (const AddressBook &book : storage->list_address_books()) storage->save_address_book(book);
    // Workflows are saved from get_workflow, the full record, as in record_maps.
    for (const Workflow &listed : storage->list_workflows()) storage->save_workflow(*storage->get_workflow(*listed.id));
    // The whole text of all tables must be equal, so a save that re-enciphers or reorders anything
    // would fail here.
    QCOMPARE(stored_rows(*storage, all_tables()), before);
}

void RecordFormatsTest::exported_files() {
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    fill_store(*storage);
    const MailProfileRepository profiles(*storage);
    const RecordTransferService transfer(*storage, profiles);
    const ManagerTransferService envelope;
    // Each collection goes into its own envelope, typed as the import in
    // imports_store_the_exported_fields expects it.
    envelope.export_collection(dir.file_path("profiles.json"), "mail_profiles",
                               RecordTransferService::profile_export_items(profiles.list_profiles()));
    // Both arguments get the full template list, so every stored variant goes into the export.
    envelope.export_collection(dir.file_path("templates.json"), "mail_templates",
                               RecordTransferService::template_export_items(storage->list_mail_templates(),
                                                                            storage->list_mail_templates()));
    envelope.export_collection(dir.file_path("address_books.json"), "address_books",
                               RecordTransferService::address_book_export_items(storage->list_address_books()));
    envelope.export_collection(dir.file_path("workflows.json"), "workflows",
                               transfer.workflow_export_items(storage->list_workflows()));
    AppSettings settings;
    settings.ui_language = "de";
    settings.minimize_to_tray = true;
    settings.default_log_retention_days = 12;
    // The full configuration is written with save_json rather than through an envelope, and the
    // settings are passed in rather than read from the store.
    save_json(dir.file_path("full_config.json"), transfer.full_config(settings));
    for (const char *name : {"profiles.json", "templates.json", "address_books.json", "workflows.json", "full_config.json"}) {
        const QByteArray bytes = file_bytes(dir.file_path(name));
        // Both passwords set in fill_store contain "secret", so any exported password would fail
        // this check before the golden comparison.
        QVERIFY2(!bytes.contains("secret"), name);
        compare_golden(bytes, QString::fromLatin1(name));
    }
}

void RecordFormatsTest::imports_store_the_exported_fields() {
    // The expectation is the stored-rows golden file itself with the passwords blanked, so an
    // import has to rebuild the same rows as the original saves did.
    const QByteArray expected = without_passwords(file_bytes(kGoldenDir + "/stored_rows.json"));
    // If the golden file is missing the bytes are empty; this guard stops the empty text from
    // being taken as the expectation.
    QVERIFY(!expected.isEmpty());
    // Drops the history tables and compares the pretty text, so schema and rows of the definitions
    // must match exactly, ids included.
    const auto definitions_of = [](const QByteArray &rows) {
        Json json = parse_json_text(QString::fromUtf8(rows), Json());
        for (const char *table : kHistoryTables) json.erase(table);
        return to_pretty_json(json);
    };
    {
        test::TempDataDir dir;
        const auto storage = dir.open_storage();
        const MailProfileRepository profiles(*storage);
        const RecordTransferService transfer(*storage, profiles);
        // The golden full configuration goes through parse and then replace, as a file import
        // would.
        transfer.replace_full_config(transfer.parse_full_config(
            parse_json_text(QString::fromUtf8(file_bytes(kGoldenDir + "/full_config.json")), Json())));
        QCOMPARE(definitions_of(stored_rows(*storage, definition_tables())), definitions_of(expected));
        // The full configuration brings the image file back into the images folder of the new data
        // directory, with unchanged bytes.
        QCOMPARE(file_bytes(QDir(template_images_dir()).filePath("golden-logo.png")), QByteArray("not really a png"));
    }
    {
        // Item by item into an empty store: the same ids come out in the same order.
        test::TempDataDir dir;
        const auto storage = dir.open_storage();
        const MailProfileRepository profiles(*storage);
        const RecordTransferService transfer(*storage, profiles);
        const ManagerTransferService envelope;
        ImportReport report;
        // Books come first, so the book id the templates name exists. Profiles come before
        // workflows, so the accounts the workflows name exist.
        transfer.import_address_books(envelope.import_collection(kGoldenDir + "/address_books.json", "address_books"),
                                      report);
        transfer.import_mail_templates(envelope.import_collection(kGoldenDir + "/templates.json", "mail_templates"),
                                       report);
        transfer.import_mail_profiles(envelope.import_collection(kGoldenDir + "/profiles.json", "mail_profiles"),
                                      report);
        transfer.import_workflows(envelope.import_collection(kGoldenDir + "/workflows.json", "workflows"), report);
        // No item may fail. Otherwise a missing row would show only as a difference in the
        // comparison below.
        QCOMPARE(report.failed, 0);
        QCOMPARE(definitions_of(stored_rows(*storage, definition_tables())), definitions_of(expected));
        // The template set brings its image.
        QCOMPARE(file_bytes(QDir(template_images_dir()).filePath("golden-logo.png")), QByteArray("not really a png"));
    }
}

QTEST_GUILESS_MAIN(RecordFormatsTest)
#include "tst_record_formats.moc"
