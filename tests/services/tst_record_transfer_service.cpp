/*
 * Checks RecordTransferService and the CSV helpers it relies on: CSV writing, reading and header
 * checks, collection export and item-by-item import, the full configuration export with its
 * parse-and-replace, and the bounds on imported sizes. Most tests fill a temporary store through
 * Storage and MailProfileRepository, export it, import into a second empty store, and compare the
 * records as compact JSON with passwords left out. Refusals are checked by their exact message and
 * by a snapshot of the store taken before the call, which must still match afterwards. Item
 * imports report through ImportReport, whose messages show which items failed on their own and
 * which were stored.
 */
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/csv_files.h"
#include "envelorix/services/import_bounds.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/record_transfer_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/temp_data_dir.h"
#include "tests/support/test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;

namespace {

using test::file_bytes;

// QVERIFY makes a failed write a test failure, but it returns only from this helper.
void write_bytes(const QString &path, const QByteArray &bytes) { QVERIFY(test::write_file_bytes(path, bytes)); }

// A store with one record of every kind, passwords set.
void fill_store(const Storage &storage, const MailProfileRepository &profiles) {
    SMTPAccount smtp;
    smtp.name = "Office";
    smtp.host = "smtp.example.test";
    smtp.username = "office";
    smtp.password = "smtp-secret";
    smtp.sender_email = "office@example.test";
    smtp.sender_fields_json = R"({"sender.company": "Müller & Co"})";
    smtp.is_default = true;
    IMAPAccount imap;
    imap.name = "Office";
    imap.host = "imap.example.test";
    imap.password = "imap-secret";
    imap.folder = "Inbox/Orders";
    // The repository saves the outgoing and the incoming account together as one profile named
    // "Office".
    profiles.save_profile(smtp, imap);
    AddressBook book;
    book.name = "Customers";
    book.columns_json = R"(["email", "lang_code", "customer_id"])";
    book.entries_json = R"([{"email": "a@example.test", "lang_code": "de", "customer_id": "7"}])";
    // The returned id links both template variants to this book, so the imports have to keep or
    // map it.
    const qint64 book_id = storage.save_address_book(book);
    MailTemplate en;
    en.name = "Invoice";
    en.lang_code = "en";
    en.is_default_language = true;
    en.subject_template = "Invoice {customer_id}";
    en.address_book_id = book_id;
    // Only the path is stored; no image file is written in this test file's fill_store.
    en.image_paths_json = R"(["resources/template-images/brand_company_logo.png"])";
    storage.save_mail_template(en);
    // The second variant copies the first, so both share the set name "Invoice" and differ in
    // language and subject.
    MailTemplate de = en;
    de.lang_code = "de";
    de.is_default_language = false;
    de.subject_template = "Rechnung {customer_id}";
    storage.save_mail_template(de);
    Workflow workflow;
    workflow.name = "Invoices";
    workflow.smtp_account_id = storage.list_smtp_accounts().front().id;
    // The workflow points at the first listed template, so a workflow import has to keep that link
    // valid.
    workflow.config["template"]["template_id"] = *storage.list_mail_templates().front().id;
    // Run memory under config["runtime"]. The round-trip tests check that "runtime" survives in
    // the imported record.
    workflow.config["runtime"] = {{"processed", {{"a.pdf", "x"}}}};
    workflow.last_run_at = "2026-01-02 03:04:05";
    workflow.last_status = "success";
    storage.save_workflow(workflow);
}

// Each record becomes its to_dict text with "password" removed, because exports carry no password,
// while the source store still has them.
template <typename Record>
QList<QString> dicts(const std::vector<Record> &records) {
    QList<QString> out;
    for (const Record &record : records) {
        Json fields = record.to_dict();
        fields.erase("password");
        out << to_compact_json(fields);
    }
    return out;
}

// Every stored workflow as its record, run memory included.
QList<QString> workflow_records(const Storage &storage) {
    QList<QString> out;
    for (const Workflow &listed : storage.list_workflows())
        out << to_compact_json(storage.get_workflow(*listed.id)->to_record());
    return out;
}

// The message of a full replace with the payload; empty when it passed.
QString full_config_refusal(const RecordTransferService &transfer, const Json &payload) {
    try {
        transfer.replace_full_config(transfer.parse_full_config(payload));
    } catch (const AppError &failure) {
        return failure.message();
    }
    return QString();
}

// The smallest item of a collection that imports, under the given name.
Json minimal_item(const QString &kind, const QString &name) {
    // A profile needs a name and at least one account object. An empty smtp_account is enough (a
    // profile with neither account is skipped, see profile_import_replaces_turned_off_accounts).
    if (kind == "mail_profiles") return {{"profile_name", name}, {"smtp_account", Json::object()}};
    // A template set needs one variant object. An empty variant gets the defaults, and its
    // language shows as [en] in the reports.
    if (kind == "mail_templates") return {{"name", name}, {"variants", Json::array({Json::object()})}};
    return {{"name", name}};
}

// Sends the items to the import for the kind. An unknown kind imports nothing and adds nothing to
// the report.
void import_items(const RecordTransferService &transfer, const QString &kind, const std::vector<Json> &items,
                  ImportReport &report) {
    if (kind == "workflows") transfer.import_workflows(items, report);
    if (kind == "address_books") transfer.import_address_books(items, report);
    if (kind == "mail_templates") transfer.import_mail_templates(items, report);
    if (kind == "mail_profiles") transfer.import_mail_profiles(items, report);
}

}  // namespace

class RecordTransferServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void csv_round_trip();
    void csv_reading_data();
    void csv_reading();
    void csv_header_checks_data();
    void csv_header_checks();
    void collections_round_trip_without_passwords();
    void full_config_round_trip();
    void full_config_refusals_data();
    void full_config_refusals();
    void awkward_names_restore();
    void full_import_keeps_id_counters();
    void imported_names_are_one_line_data();
    void imported_names_are_one_line();
    void item_type_checks_data();
    void item_type_checks();
    void profile_import_replaces_turned_off_accounts();
    void workflow_import_run_memory_data();
    void workflow_import_run_memory();
    void template_import_languages_and_images();
    void oversized_full_config_refused_data();
    void oversized_full_config_refused();
    void oversized_items_refused_data();
    void oversized_items_refused();
};

void RecordTransferServiceTest::csv_round_trip() {
    QTemporaryDir dir;
    const QString path = dir.filePath("book.csv");
    // The fields hold a comma, quotes, a CR LF line break, empty values and non-ASCII letters,
    // each of which needs its own handling on writing.
    const std::vector<QStringList> records = {{"name", "note", "city"},
                                              {"Doe, Jane", "say \"hi\"", "Zürich"},
                                              {"", "two\r\nlines", ""},
                                              {"plain", "", "ü"}};
    write_csv_file(path, records);
    const QByteArray bytes = file_bytes(path);
    // Only fields with a comma, a quote or a line break are quoted, and their quotes are doubled.
    // Empty fields stay unquoted, every record ends in CR LF, and the text is UTF-8 with no
    // byte-order mark.
    QCOMPARE(bytes, QString::fromUtf8("name,note,city\r\n\"Doe, Jane\",\"say \"\"hi\"\"\",Zürich\r\n"
                                      ",\"two\r\nlines\",\r\nplain,,ü\r\n")
                        .toUtf8());
    const CsvTable table = read_csv_rows(path);
    QCOMPARE(table.headers, records[0]);
    QCOMPARE(table.rows.size(), size_t(3));
    for (size_t row = 0; row < 3; ++row)
        for (qsizetype column = 0; column < 3; ++column)
            QCOMPARE(table.rows[row].at(records[0][column]), records[row + 1][column]);

    // A record of one empty field stays a record.
    write_csv_file(path, {{"only"}, {""}});
    // The single empty field is written as "" so the line is not blank; the reader skips blank
    // lines, as the "empty lines skipped" row shows.
    QCOMPARE(file_bytes(path), QByteArray("only\r\n\"\"\r\n"));
    QCOMPARE(read_csv_rows(path).rows.size(), size_t(1));
}

void RecordTransferServiceTest::csv_reading_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QList<QStringList>>("records");
    QTest::addColumn<QString>("error");
    using Records = QList<QStringList>;
    // The byte-order mark is stripped, so the first header reads "FirstName" with no invisible
    // prefix.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "FirstName,b\nAnn,1\n") << QStringList{"FirstName", "b"}
                                     << Records{{"Ann", "1"}} << QString();
    // Header names are trimmed. A short record is filled with empty cells, and the extra field of
    // a long record is dropped.
    QTest::newRow("short and long records") << QByteArray(" a , b \n1\n2,3,4\n") << QStringList{"a", "b"}
                                            << Records{{"1", ""}, {"2", "3"}} << QString();
    // Blank lines are skipped wherever they are. Values keep their spaces, unlike headers.
    QTest::newRow("empty lines skipped") << QByteArray("a\r\n\r\n x \r\n\n") << QStringList{"a"} << Records{{" x "}}
                                         << QString();
    // An empty first line gives no headers and no rows, and no error either; the missing header
    // row is reported by validate_csv_headers.
    QTest::newRow("empty first line") << QByteArray("\na,b\n1,2\n") << QStringList{} << Records{} << QString();
    // A quote inside an unquoted field is a plain character and opens nothing.
    QTest::newRow("quote mid-field") << QByteArray("item,price\nTV,12\" screen\nRadio,5\n")
                                     << QStringList{"item", "price"} << Records{{"TV", "12\" screen"}, {"Radio", "5"}}
                                     << QString();
    // The quote after "say " is plain text, so the following comma still ends the field.
    QTest::newRow("quote after text, then comma") << QByteArray("a,b\nsay \"hi\",x\n") << QStringList{"a", "b"}
                                                  << Records{{"say \"hi\"", "x"}} << QString();
    // Inside quotes, "" is one quote. A field made of four quotes therefore holds a single one.
    QTest::newRow("doubled quotes") << QByteArray("a,b\n\"He said \"\"no\"\"\",\"\"\"\"\n") << QStringList{"a", "b"}
                                    << Records{{"He said \"no\"", "\""}} << QString();
    // Line breaks inside quotes are kept as they are, CR LF and LF alike. The last record has no
    // line end and is still read.
    QTest::newRow("line breaks in quotes") << QByteArray("a,b\r\n\"one\r\ntwo\nthree\",x\r\ny,z")
                                           << QStringList{"a", "b"} << Records{{"one\r\ntwo\nthree", "x"}, {"y", "z"}}
                                           << QString();
    // A bare CR ends a record, as LF and CR LF do.
    QTest::newRow("LF and CR only") << QByteArray("a,b\n1,2\r3,4\n") << QStringList{"a", "b"}
                                    << Records{{"1", "2"}, {"3", "4"}} << QString();
    // A quoted empty field is an empty cell, the same as an unquoted one.
    QTest::newRow("empty cells") << QByteArray("a,b,c\n,,\n\"\",,x\n") << QStringList{"a", "b", "c"}
                                 << Records{{"", "", ""}, {"", "", "x"}} << QString();
    QTest::newRow("unterminated quote") << QByteArray("a,b\n1,2\n3,\"open\n4,5\n6,7\n") << QStringList{} << Records{}
                                        << "The CSV file has a quoted field that is not closed, opened on line 3.";
    // The message names the file; csv_reading removes the folder part before comparing.
    QTest::newRow("not UTF-8") << QByteArray("a\n\xff\n") << QStringList{} << Records{}
                               << "The file in.csv is not valid UTF-8 text.";
}

void RecordTransferServiceTest::csv_reading() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, headers);
    QFETCH(QList<QStringList>, records);
    QFETCH(QString, error);
    QTemporaryDir dir;
    write_bytes(dir.filePath("in.csv"), bytes);
    CsvTable table;
    QString failure;
    try {
        table = read_csv_rows(dir.filePath("in.csv"));
    } catch (const AppError &raised) {
        // The temporary folder is cut out of the message so that the expected text is the same on
        // every run.
        failure = QString(raised.message()).replace(dir.path() + "/", QString());
    }
    QCOMPARE(failure, error);
    // When the read throws, the table stays default-built, so error rows expect empty headers and
    // no rows.
    QCOMPARE(table.headers, headers);
    QCOMPARE(int(table.rows.size()), int(records.size()));
    for (qsizetype row = 0; row < records.size(); ++row)
        for (qsizetype i = 0; i < records[row].size(); ++i)
            QCOMPARE(table.rows[size_t(row)].at(headers[i]), records[row][i]);
}

void RecordTransferServiceTest::csv_header_checks_data() {
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QStringList>("required");
    QTest::addColumn<QString>("message");
    const QStringList sender = {"FirstName", "LastName", "company", "phone", "website"};
    QTest::newRow("no header") << QStringList{} << QStringList{} << "The CSV file needs a header row.";
    // Positions count from 1: the empty names at index 1 and 3 are reported as 2 and 4.
    QTest::newRow("blank second") << QStringList{"a", "", "c", ""} << QStringList{}
                                  << "CSV header contains blank column names at positions: 2, 4.";
    // Names are compared case-insensitively. Each repeated name is listed once, in the spelling of
    // its first repeat: "A" repeats "a" and "b" repeats "B", and the last "a" adds nothing.
    QTest::newRow("duplicate") << QStringList{"a", "B", "A", "b", "a"} << QStringList{}
                               << "CSV header contains duplicate column names: A, b.";
    // Required names match in any case and are listed in the spelling of the required list, in its
    // order.
    QTest::newRow("missing required") << QStringList{"firstname", "LASTNAME", "phone"} << sender
                                      << "CSV header is missing required columns: company, website.";
    // Extra columns are allowed, and every required name is found despite different case.
    QTest::newRow("case-insensitive pass") << QStringList{"firstname", "LASTNAME", "Company", "phone", "website", "x"}
                                           << sender << QString();
}

void RecordTransferServiceTest::csv_header_checks() {
    QFETCH(QStringList, headers);
    QFETCH(QStringList, required);
    QFETCH(QString, message);
    QString error;
    try {
        // English message and format translation, so the expected texts above are in English.
        validate_csv_headers(headers, required, english_format_translation(), english_translate());
    } catch (const AppError &failure) {
        error = failure.message();
    }
    QCOMPARE(error, message);
}

void RecordTransferServiceTest::collections_round_trip_without_passwords() {
    test::TempDataDir source_dir;
    const auto source = source_dir.open_storage();
    const MailProfileRepository source_profiles(*source);
    fill_store(*source, source_profiles);
    const ManagerTransferService envelope;
    const QString folder = source_dir.path();
    // Each collection is exported into its own envelope from the source store.
    envelope.export_collection(folder + "/profiles.json", "mail_profiles",
                               RecordTransferService::profile_export_items(source_profiles.list_profiles()));
    envelope.export_collection(folder + "/templates.json", "mail_templates",
                               RecordTransferService::template_export_items(source->list_mail_templates(),
                                                                            source->list_mail_templates()));
    envelope.export_collection(folder + "/books.json", "address_books",
                               RecordTransferService::address_book_export_items(source->list_address_books()));
    envelope.export_collection(folder + "/workflows.json", "workflows",
                               RecordTransferService(*source, source_profiles).workflow_export_items(source->list_workflows()));
    // No file has a "password" key or the word "secret", the word in both stored passwords.
    for (const char *name : {"profiles.json", "templates.json", "books.json", "workflows.json"})
        QVERIFY2(!file_bytes(folder + "/" + name).contains("password") &&
                     !file_bytes(folder + "/" + name).contains("secret"),
                 name);
    // Two selected variants of one set give one item with both variants.
    QCOMPARE(parse_json_text(QString::fromUtf8(file_bytes(folder + "/templates.json")), {})["items"].size(), size_t(1));

    test::TempDataDir target_dir;
    const auto target = target_dir.open_storage();
    const MailProfileRepository target_profiles(*target);
    const RecordTransferService transfer(*target, target_profiles);
    ImportReport report;
    // Books first, so the ids the templates name exist; ids are kept only where they match.
    transfer.import_address_books(envelope.import_collection(folder + "/books.json", "address_books"), report);
    transfer.import_mail_templates(envelope.import_collection(folder + "/templates.json", "mail_templates"), report);
    transfer.import_mail_profiles(envelope.import_collection(folder + "/profiles.json", "mail_profiles"), report);
    transfer.import_workflows(envelope.import_collection(folder + "/workflows.json", "workflows"), report);
    // Created counts items per record stored: 1 book, 2 template variants, 1 profile and 1
    // workflow make 5.
    QCOMPARE(report.failed, 0);
    QCOMPARE(report.created, 5);
    QCOMPARE(dicts(target->list_smtp_accounts()), dicts(source->list_smtp_accounts()));
    QCOMPARE(dicts(target->list_imap_accounts()), dicts(source->list_imap_accounts()));
    QCOMPARE(dicts(target->list_mail_templates()), dicts(source->list_mail_templates()));
    QCOMPARE(dicts(target->list_address_books()), dicts(source->list_address_books()));
    QCOMPARE(workflow_records(*target), workflow_records(*source));
    QVERIFY(workflow_records(*target).front().contains(QStringLiteral("\"runtime\"")));
    // The imported account has an empty password, since the export carried none.
    QCOMPARE(target->list_smtp_accounts().front().password, QString());

    // Importing the same files again updates instead of duplicating.
    ImportReport again;
    transfer.import_workflows(envelope.import_collection(folder + "/workflows.json", "workflows"), again);
    transfer.import_mail_templates(envelope.import_collection(folder + "/templates.json", "mail_templates"), again);
    // The workflow and the two template variants are matched by name and updated: 1 + 2 = 3.
    QCOMPARE(again.updated, 3);
    QCOMPARE(again.created, 0);
}

void RecordTransferServiceTest::full_config_round_trip() {
    test::TempDataDir source_dir;
    const auto source = source_dir.open_storage();
    const MailProfileRepository source_profiles(*source);
    fill_store(*source, source_profiles);
    AppSettings settings;
    settings.ui_language = "de";
    settings.default_log_retention_days = 12;
    const Json payload = RecordTransferService(*source, source_profiles).full_config(settings);
    // No member or value anywhere in the full configuration contains "password".
    QVERIFY(!QString::fromStdString(payload.dump()).contains("password"));
    // The payload keeps insertion order, so "type" is the first key, as in the collection
    // envelopes.
    QCOMPARE(QString::fromStdString(payload.begin().key()), QStringLiteral("type"));

    test::TempDataDir target_dir;
    const auto target = target_dir.open_storage();
    const MailProfileRepository target_profiles(*target);
    const RecordTransferService transfer(*target, target_profiles);
    // The payload goes through pretty text and back before parsing, so the parse sees what a saved
    // file would hold.
    const FullConfig config = transfer.parse_full_config(parse_json_text(to_pretty_json(payload), {}));
    QCOMPARE(config.settings.ui_language, QStringLiteral("de"));
    QCOMPARE(config.settings.default_log_retention_days, 12);
    transfer.replace_full_config(config);
    QCOMPARE(dicts(target->list_smtp_accounts()), dicts(source->list_smtp_accounts()));
    QCOMPARE(dicts(target->list_imap_accounts()), dicts(source->list_imap_accounts()));
    QCOMPARE(dicts(target->list_mail_templates()), dicts(source->list_mail_templates()));
    QCOMPARE(dicts(target->list_address_books()), dicts(source->list_address_books()));
    QCOMPARE(workflow_records(*target), workflow_records(*source));
    QVERIFY(workflow_records(*target).front().contains(QStringLiteral("\"runtime\"")));
    // The target's account passwords stay empty after the replace.
    QCOMPARE(target->list_imap_accounts().front().password, QString());
}

void RecordTransferServiceTest::full_config_refusals_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    // A non-object replaces the whole payload (see full_config_refusals) rather than being merged
    // into it.
    QTest::newRow("not an object") << "[]" << "Full config import must contain a JSON object.";
    // A different version, the same version written as text, and a different type all give this
    // one message.
    QTest::newRow("version 2") << R"({"version": 2})" << "Unsupported full config backup format.";
    QTest::newRow("version as text") << R"({"version": "1"})" << "Unsupported full config backup format.";
    QTest::newRow("other type") << R"({"type": "workflows"})" << "Unsupported full config backup format.";
    QTest::newRow("settings list") << R"({"settings": []})"
                                   << "Full config import is missing a valid 'settings' object.";
    // Each collection must be a list. A number in its place names the collection in the message.
    QTest::newRow("number for a list") << R"({"mail_templates": 5})"
                                       << "Full config import is missing a valid 'mail_templates' list.";
    QTest::newRow("entry not an object") << R"({"workflows": ["x"]})"
                                         << "Full config import has an entry in 'workflows' that is not a JSON object.";
    // An entry with a name is called by that name.
    QTest::newRow("id as words") << R"({"address_books": [{"id": "seven", "name": "B"}]})"
                                 << "Address book 'B': Field 'id' has a value of the wrong type.";
    // An entry with no usable name is called by its position, counting from 1.
    QTest::newRow("list for text") << R"({"smtp_accounts": [{"name": ["a"]}]})"
                                   << "SMTP account entry 1: Field 'name' has a value of the wrong type.";
    // Every refusal names the entry (by its name, or by its place when it has none) and the field.
    QTest::newRow("two books with one id")
        << R"({"address_books": [{"id": 1, "name": "Customers"}, {"id": 1, "name": "Suppliers"}]})"
        << "Address book 'Suppliers': Field 'id' repeats the id 1 of an earlier entry.";
    QTest::newRow("blank language code") << R"({"mail_templates": [{"id": 1, "name": "Invoice", "lang_code": " "}]})"
                                         << "Mail template 'Invoice': Required field 'lang_code' is missing.";
    // The first workflow is fine, so the blank name is reported at position 2.
    QTest::newRow("blank workflow name") << R"({"workflows": [{"name": "Kept"}, {"name": " "}]})"
                                         << "Workflow entry 2: Required field 'name' is missing.";
    QTest::newRow("blank account name") << R"({"imap_accounts": [{"host": "imap.example.test"}]})"
                                        << "IMAP account entry 1: Required field 'name' is missing.";
    // Names are compared after trimming and case-folding: " clients " clashes with "Clients". The
    // message quotes the later name, trimmed.
    QTest::newRow("duplicate names")
        << R"({"address_books": [{"id": 1, "name": "Clients"}, {"id": 2, "name": " clients "}]})"
        << "An address book named 'clients' already exists.";
}

void RecordTransferServiceTest::full_config_refusals() {
    QFETCH(QString, change);
    QFETCH(QString, message);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    fill_store(*storage, profiles);
    const RecordTransferService transfer(*storage, profiles);
    Json payload = transfer.full_config(AppSettings());
    const Json patch = parse_json_text(change, {});
    // An object is merged over a valid export with update, which replaces whole top-level members.
    // The change therefore swaps out one list or value and leaves the rest valid.
    if (patch.is_object())
        payload.update(patch);
    else
        payload = patch;
    // A snapshot from before the replace; every refusal must leave workflows and books as they
    // were, with nothing partly written.
    const QList<QString> before = workflow_records(*storage) + dicts(storage->list_address_books());
    QCOMPARE(full_config_refusal(transfer, payload), message);
    QCOMPARE(workflow_records(*storage) + dicts(storage->list_address_books()), before);
}

// Whatever the store accepts one save at a time, the full replace takes back: names that
// differ only in the case of non-ASCII letters, or by a doubled blank inside, are different names.
void RecordTransferServiceTest::awkward_names_restore() {
    test::TempDataDir source_dir;
    const auto source = source_dir.open_storage();
    const MailProfileRepository source_profiles(*source);
    // Two names differ only in the case of Ä and ä, and two only by a doubled blank. Each kind of
    // record gets all four.
    for (const QString &name : {QStringLiteral("Ärzte"), QStringLiteral("ärzte"), QStringLiteral("Sales  Team"),
                                QStringLiteral("Sales Team")}) {
        AddressBook book;
        book.name = name;
        source->save_address_book(book);
        Workflow workflow;
        workflow.name = name;
        source->save_workflow(workflow);
        SMTPAccount account;
        account.name = name;
        source->save_smtp_account(account);
        MailTemplate variant;
        variant.name = name;
        source->save_mail_template(variant);
    }
    // A name that differs from a stored one only by white space around it is the same name,
    // whichever of the two came first.
    AddressBook tabbed;
    tabbed.name = "Team\t";
    source->save_address_book(tabbed);
    tabbed.name = " team";
    // " team" and the stored "Team\t" match once trimmed and case-folded, so the save is refused.
    QVERIFY_THROWS_EXCEPTION(AppError, source->save_address_book(tabbed));
    MailTemplate set_variant;
    set_variant.name = "Team\t";
    source->save_mail_template(set_variant);
    set_variant.name = "TEAM";
    // The same rule holds for template sets: "TEAM" meets the stored "Team\t".
    QVERIFY_THROWS_EXCEPTION(AppError, source->save_mail_template(set_variant));

    const Json payload = RecordTransferService(*source, source_profiles).full_config(AppSettings());
    test::TempDataDir target_dir;
    const auto target = target_dir.open_storage();
    const MailProfileRepository target_profiles(*target);
    const RecordTransferService transfer(*target, target_profiles);
    transfer.replace_full_config(transfer.parse_full_config(payload));
    // Exporting the target gives text equal to the source's export, which checks names, ids and
    // order together.
    QCOMPARE(to_pretty_json(transfer.full_config(AppSettings())), to_pretty_json(payload));
    // The four names from the loop plus "Team\t" make 5 books, none merged.
    QCOMPARE(target->list_address_books().size(), size_t(5));
}

// Records made after a full import never take the id of a record it replaced: runs and
// incidents of the replaced workflow stay in the history under that id.
void RecordTransferServiceTest::full_import_keeps_id_counters() {
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    qint64 last_workflow = 0;
    qint64 last_book = 0;
    for (const char *name : {"One", "Two", "Three"}) {
        Workflow workflow;
        workflow.name = name;
        last_workflow = storage->save_workflow(workflow);
        AddressBook book;
        book.name = name;
        last_book = storage->save_address_book(book);
    }
    const RecordTransferService transfer(*storage, profiles);
    Json payload = transfer.full_config(AppSettings());
    // Only the first workflow and the first book are kept, so the replace removes the others and
    // their ids.
    payload["workflows"] = Json::array({payload["workflows"][0]});
    payload["address_books"] = Json::array({payload["address_books"][0]});
    transfer.replace_full_config(transfer.parse_full_config(payload));
    Workflow fresh;
    fresh.name = "Fresh";
    // Before the replace the ids were 1 to 3, and afterwards only the first is left. A new save
    // must still get more than 3, not a freed id such as 2.
    QVERIFY(storage->save_workflow(fresh) > last_workflow);
    AddressBook book;
    book.name = "Fresh";
    QVERIFY(storage->save_address_book(book) > last_book);
}

void RecordTransferServiceTest::item_type_checks_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("failure");
    // Item failures read "Failed - <name>: <message>". A text where an id number belongs is a type
    // error for that field.
    QTest::newRow("workflow id as words") << "workflows" << R"({"name": "W", "smtp_account_id": "abc"})"
                                          << "Failed - W: Field 'smtp_account_id' has a value of the wrong type.";
    // Each section of config must be an object; a list is refused by section name.
    QTest::newRow("workflow section list") << "workflows" << R"({"name": "W", "config": {"trigger": []}})"
                                           << "Failed - W: Section 'trigger' of field 'config' must be a JSON object.";
    QTest::newRow("workflow unknown category") << "workflows" << R"({"name": "W", "category": "fax"})"
                                               << "Failed - W: Field 'category' names no workflow category: 'fax'.";
    // A null name gives the placeholder label with the position, counting from 1.
    QTest::newRow("workflow name null") << "workflows" << R"({"name": null, "config": null})"
                                        << "Failed - Unnamed workflow (entry 1): Workflow name is required.";
    QTest::newRow("workflow name blank") << "workflows" << R"({"name": "  "})"
                                         << "Failed - Unnamed workflow (entry 1): Workflow name is required.";
    QTest::newRow("book name blank") << "address_books" << R"({"name": " "})"
                                     << "Failed - Unnamed address book (entry 1): Required field 'name' is missing.";
    QTest::newRow("workflow enabled text") << "workflows" << R"({"name": "W", "enabled": "yes"})"
                                           << "Failed - W: Field 'enabled' has a value of the wrong type.";
    QTest::newRow("book columns list") << "address_books" << R"({"name": "B", "columns_json": ["a"]})"
                                       << "Failed - B: Field 'columns_json' has a value of the wrong type.";
    // A key that books do not have is refused, not ignored.
    QTest::newRow("book unknown key") << "address_books" << R"({"name": "B", "colour": "red"})"
                                      << "Failed - B: Unknown field 'colour'.";
    // The *_json fields are strings that must parse to a JSON list. An object, text cut off part
    // way and a plain word are all refused with the same message.
    QTest::newRow("book entries object") << "address_books" << R"({"name": "B", "entries_json": "{\"a\": 1}"})"
                                         << "Failed - B: Field 'entries_json' must hold a JSON list.";
    QTest::newRow("book entries broken") << "address_books" << R"({"name": "B", "entries_json": "[{\"a\": "})"
                                         << "Failed - B: Field 'entries_json' must hold a JSON list.";
    QTest::newRow("book columns text") << "address_books" << R"({"name": "B", "columns_json": "email"})"
                                       << "Failed - B: Field 'columns_json' must hold a JSON list.";
    QTest::newRow("template variants text") << "mail_templates" << R"({"name": "T", "variants": "en"})"
                                            << "Failed - T: Template import entry is missing a valid variants list.";
    // A variant with no lang_code is labelled [en]; a number for 'enabled' is a type error.
    QTest::newRow("variant port text") << "mail_templates" << R"({"name": "T", "variants": [{"enabled": 1}]})"
                                       << "Failed - T [en]: Field 'enabled' has a value of the wrong type.";
    QTest::newRow("profile port text") << "mail_profiles"
                                       << R"({"profile_name": "P", "smtp_account": {"port": "25"}})"
                                       << "Failed - P: Field 'port' has a value of the wrong type.";
    // Ports must lie from 1 to 65535, so both 0 and 70000 are refused, in either account.
    QTest::newRow("profile port 0") << "mail_profiles" << R"({"profile_name": "P", "smtp_account": {"port": 0}})"
                                    << "Failed - P: Field 'port' must be a port number from 1 to 65535.";
    QTest::newRow("profile port 70000") << "mail_profiles" << R"({"profile_name": "P", "imap_account": {"port": 70000}})"
                                        << "Failed - P: Field 'port' must be a port number from 1 to 65535.";
    QTest::newRow("profile account list") << "mail_profiles" << R"({"profile_name": "P", "imap_account": []})"
                                          << "Failed - P: Field 'imap_account' has a value of the wrong type.";
    // A profile without profile_name is labelled by position, like the other unnamed items.
    QTest::newRow("profile without name") << "mail_profiles" << R"({"smtp_account": {}})"
                                          << "Failed - Unnamed profile (entry 1): Profile name is required.";
}

// A name in an import file with line breaks and tabs is read on one line, as the editors keep
// it: it meets the stored record of that name, which the import updates.
void RecordTransferServiceTest::imported_names_are_one_line_data() {
    QTest::addColumn<QString>("kind");
    // One row per collection kind, named after the kind.
    for (const char *kind : {"workflows", "address_books", "mail_templates", "mail_profiles"}) QTest::newRow(kind) << kind;
}

void RecordTransferServiceTest::imported_names_are_one_line() {
    QFETCH(QString, kind);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    const RecordTransferService transfer(*storage, profiles);
    const ManagerTransferService envelope;
    const QString file = dir.path() + QStringLiteral("/items.json");
    // The same name is imported twice: first on one line, then with CR LF and a tab inside. The
    // second import reduces that run of white space to one blank and so meets the first record.
    for (const QString &name : {QStringLiteral("First line Second line"), QStringLiteral("First line\r\n\tSecond line")}) {
        Json item = minimal_item(kind, name);
        envelope.export_collection(file, kind, Json::array({item}));
        ImportReport report;
        import_items(transfer, kind, envelope.import_collection(file, kind), report);
        QCOMPARE(report.failed, 0);
    }
    QStringList names;
    for (const Workflow &workflow : storage->list_workflows()) names << workflow.name;
    for (const AddressBook &book : storage->list_address_books()) names << book.name;
    for (const MailTemplate &variant : storage->list_mail_templates()) names << variant.name;
    for (const SMTPAccount &account : storage->list_smtp_accounts()) names << account.name;
    // Exactly one name across all lists. For profiles it is the outgoing account, because
    // minimal_item gives a profile with only smtp_account.
    QCOMPARE(names, QStringList{QStringLiteral("First line Second line")});
}

void RecordTransferServiceTest::item_type_checks() {
    QFETCH(QString, kind);
    QFETCH(QString, item);
    QFETCH(QString, failure);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    const RecordTransferService transfer(*storage, profiles);
    // The bad item fails alone; the good one after it is stored.
    ImportReport report;
    // The bad item comes first and the minimal "Good" item after it, so a failure that stopped the
    // whole import would leave created at 0.
    import_items(transfer, kind, {parse_json_text(item, {}), minimal_item(kind, "Good")}, report);
    QCOMPARE(report.failed, 1);
    QCOMPARE(report.created, 1);
    // The first message is the bad item's, in the format the data rows spell.
    QCOMPARE(report.messages.front(), failure);
}

void RecordTransferServiceTest::profile_import_replaces_turned_off_accounts() {
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    fill_store(*storage, profiles);
    const qint64 smtp_id = *storage->list_smtp_accounts().front().id;
    const RecordTransferService transfer(*storage, profiles);
    ImportReport report;
    // The first item's " office " meets the stored "Office", and the id 99 in the file does not
    // replace the stored id. A null imap_account removes that profile's incoming account. The
    // third item names "Keeps" again with no account at all.
    transfer.import_mail_profiles({parse_json_text(R"({"profile_name": " office ", "smtp_account": {"id": 99,
        "host": "new.example.test", "port": 2525}, "imap_account": null})",
                                                   {}),
                                   parse_json_text(R"({"profile_name": "Keeps", "imap_account": {"password": "given"}})",
                                                   {}),
                                   parse_json_text(R"({"profile_name": "Keeps", "smtp_account": null})", {})},
                                  report);
    // The second item creates "Keeps" with only an incoming account. The third is skipped because
    // it has neither account, and the stored "Keeps" is left unchanged.
    QCOMPARE(report.messages, QStringList({"Updated - office", "Created - Keeps",
                                           "Skipped - Keeps: This profile has no outgoing or incoming mail settings "
                                           "yet."}));
    const std::vector<SMTPAccount> smtp = storage->list_smtp_accounts();
    QCOMPARE(smtp.size(), size_t(1));
    QCOMPARE(*smtp.front().id, smtp_id);
    // The updated account takes the trimmed name from the file.
    QCOMPARE(smtp.front().name, QStringLiteral("office"));
    QCOMPARE(smtp.front().host, QStringLiteral("new.example.test"));
    QCOMPARE(smtp.front().port, 2525);
    // The file has no password, so the stored "smtp-secret" is replaced by an empty password.
    QCOMPARE(smtp.front().password, QString());
    const std::vector<IMAPAccount> imap = storage->list_imap_accounts();
    QCOMPARE(imap.size(), size_t(1));
    QCOMPARE(imap.front().name, QStringLiteral("Keeps"));
    // A password given in the file is stored, and only the account of "Keeps" is left, since
    // "Office" lost its incoming account.
    QCOMPARE(imap.front().password, QStringLiteral("given"));
}

void RecordTransferServiceTest::workflow_import_run_memory_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("memory");
    // The file's run memory replaces the stored one completely: "a.pdf" and "c.pdf" are gone.
    QTest::newRow("the file's memory") << R"({"name": "invoices", "config": {"runtime": {"processed_files": {"b.pdf": "y"}}}})"
                                       << R"({"processed_files": {"b.pdf": "y"}})";
    // Members keep the file's order, which decides what the memory cap forgets first.
    QTest::newRow("the file's memory, in its order")
        << R"({"name": "invoices", "config": {"runtime": {"processed_files": {"b.pdf": "y", "c.pdf": "z"}}}})"
        << R"({"processed_files": {"b.pdf": "y", "c.pdf": "z"}})";
    // A file without runtime keeps the stored memory as it is.
    QTest::newRow("the file has none") << R"({"name": "invoices", "config": {"trigger": {"mode": "manual"}}})"
                                       << R"({"processed_files": {"a.pdf": "x", "c.pdf": "z"}})";
}

void RecordTransferServiceTest::workflow_import_run_memory() {
    QFETCH(QString, item);
    QFETCH(QString, memory);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    Workflow workflow;
    workflow.name = "Invoices";
    // The stored memory the rows start from: two entries in this order.
    workflow.config["runtime"] = {{"processed_files", {{"a.pdf", "x"}, {"c.pdf", "z"}}}};
    const qint64 id = storage->save_workflow(workflow);
    ImportReport report;
    RecordTransferService(*storage, profiles).import_workflows({parse_json_text(item, {})}, report);
    // "invoices" meets the stored "Invoices" regardless of case, so the workflow is updated rather
    // than created.
    QCOMPARE(report.messages, QStringList({"Updated - invoices"}));
    QCOMPARE(to_compact_json(storage->run_memory().load(id)), to_compact_json(parse_json_text(memory, {})));
}

void RecordTransferServiceTest::template_import_languages_and_images() {
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    const RecordTransferService transfer(*storage, profiles);
    ImportReport report;
    // The first variant has no lang_code and becomes "en". "DE" is stored as "de", and the 7 is
    // not an object.
    transfer.import_mail_templates(
        {parse_json_text(R"({"name": "Offer", "variants": [
            {"subject_template": "Hi", "is_default_language": true,
             "image_paths_json": "[\"resources/template-images/a.png\", \"../../etc/passwd\", \"/etc/hosts\", \"resources/template-images/../../x.png\"]"},
            {"lang_code": "DE", "subject_template": "Hallo"},
            7]})",
                         {})},
        report);
    // The skip of the non-object variant comes first, before either variant is stored.
    QCOMPARE(report.messages, QStringList({"Skipped - Offer: Ignored a non-object variant entry.",
                                           "Created - Offer [en]", "Created - Offer [de]"}));
    const std::vector<MailTemplate> stored = storage->list_mail_templates();
    QCOMPARE(stored.size(), size_t(2));
    QCOMPARE(stored[0].lang_code, QStringLiteral("en"));
    QCOMPARE(stored[1].lang_code, QStringLiteral("de"));
    // Of the four paths only the one inside resources/template-images stays. Paths that climb out
    // with "..", even after starting inside, and absolute paths are dropped.
    QVERIFY(parse_json_text(stored[0].image_paths_json, {}) == Json::array({"resources/template-images/a.png"}));

    // A set with one failing variant is stored whole or not at all: a new language next to
    // it and an update of a stored one stay out, and the store is unchanged.
    ImportReport refused;
    transfer.import_mail_templates({parse_json_text(R"({"name": "offer", "variants": [
            {"lang_code": "fr", "subject_template": "Salut"},
            {"lang_code": "de", "subject_template": "Neu"},
            {"lang_code": "", "subject_template": "x"},
            {"lang_code": "FR "}]})",
                                                    {})},
                                   refused);
    // "offer" meets the stored "Offer", so "de" would be an update. The empty code fails, and "FR
    // " fails after trimming and lower-casing because it clashes with "fr" in the same set. Only
    // the failing variants say why; the others are skipped.
    QCOMPARE(refused.messages,
             QStringList({"Skipped - offer [fr]: Not imported, because another variant of this set failed.",
                          "Skipped - offer [de]: Not imported, because another variant of this set failed.",
                          "Failed - offer []: Mail template language code is required.",
                          "Failed - offer [FR ]: A mail template language 'fr' already exists for 'offer'."}));
    // The stored variants are exactly the ones from before the refused set.
    QCOMPARE(dicts(storage->list_mail_templates()), dicts(stored));
}

// Texts past the import bounds are refused while the file is read, naming the entry and the
// field: a 64 MiB workflow name once held the window for a quarter of an hour.
void RecordTransferServiceTest::oversized_full_config_refused_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("fill");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("message");
    // The bounds come from import_bounds.h, so each row is one character over or exactly at a
    // bound.
    const int name = int(IMPORT_MAX_NAME_CHARS), body = int(IMPORT_MAX_BODY_CHARS);
    // fill_store has one workflow, so the added item is entry 2, and its long name cannot serve as
    // a label.
    QTest::newRow("workflow name") << "workflows" << "name" << QChar('x') << name + 1
                                   << "Workflow entry 2: Field 'name' is longer than 1000 characters.";
    // 1000 copies of ü are 2000 UTF-8 bytes but 1000 characters. The bound counts characters, so
    // this passes and the row expects no message.
    QTest::newRow("non-ASCII name at the bound") << "workflows" << "name" << QChar(0xFC) << name << QString();
    // Only the host is long here, so the entry keeps its name "Big" in the message.
    QTest::newRow("account host") << "smtp_accounts" << "host" << QChar('x') << name + 1
                                  << "SMTP account 'Big': Field 'host' is longer than 1000 characters.";
    QTest::newRow("subject") << "mail_templates" << "subject_template" << QChar('x') << int(IMPORT_MAX_SUBJECT_CHARS) + 1
                             << "Mail template 'Big': Field 'subject_template' is longer than 10000 characters.";
    QTest::newRow("body") << "mail_templates" << "body_html" << QChar('x') << body + 1
                          << "Mail template 'Big': Field 'body_html' is longer than 8388608 characters.";
    // Blanks fill the list, so the value is valid JSON and only its length is refused.
    QTest::newRow("book columns") << "address_books" << "columns_json" << QChar(' ') << int(IMPORT_MAX_TEXT_CHARS) + 1
                                  << "Address book 'Big': Field 'columns_json' is longer than 1048576 characters.";
    // The path goes into config, then trigger, then folder, and the message joins it with dots.
    QTest::newRow("workflow setting") << "workflows" << "config/trigger/folder" << QChar('x') << body + 1
                                      << "Workflow 'Big': Field 'config.trigger.folder' is longer than 8388608 "
                                         "characters.";
    // Images travel as base64 text, and the bound applies to the decoded bytes: one byte over 25
    // MB.
    QTest::newRow("image") << "template_images" << "big.png" << QChar('x') << int(IMPORT_MAX_IMAGE_BYTES) + 1
                           << "Template image 'big.png' is larger than 25 MB.";
}

namespace {

// The item with a text (or, for an image name, the base64 of that many bytes) at the path.
Json with_long_value(Json item, const QString &path, QChar fill, int size) {
    // A "…_json" field holds a valid list of blanks, so only its length is wrong.
    Json value = path.endsWith(".png")    ? Json(QByteArray(size, 'x').toBase64().toStdString())
                 : path.endsWith("_json") ? Json(QLatin1Char('[') + QString(size - 2, fill) + QLatin1Char(']'))
                                          : Json(QString(size, fill));
    // Follows the path from the item's root; each part moves one level down.
    Json *node = &item;
    const QStringList parts = path.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        bool index = false;
        const int number = parts[i].toInt(&index);
        // A part that reads as a number indexes a list, and any other part names an object member.
        // For "variants/0/body_html" that means the variants list, its first element, then that
        // element's body_html.
        Json &next = index ? (*node)[size_t(number)] : (*node)[parts[i].toStdString()];
        // Only the last part gets the long value; the earlier parts only lead to it.
        if (i == parts.size() - 1) next = std::move(value);
        node = &next;
    }
    return item;
}

}  // namespace

void RecordTransferServiceTest::oversized_full_config_refused() {
    QFETCH(QString, list);
    QFETCH(QString, path);
    QFETCH(QChar, fill);
    QFETCH(int, size);
    QFETCH(QString, message);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    fill_store(*storage, profiles);
    const RecordTransferService transfer(*storage, profiles);
    Json payload = transfer.full_config(AppSettings());
    // The image row swaps the payload's whole image map for one entry named by the path.
    if (list == "template_images")
        payload["template_images"] = with_long_value(Json::object(), path, fill, size);
    else
        payload[list.toStdString()].push_back(with_long_value({{"name", "Big"}}, path, fill, size));
    const QList<QString> before = workflow_records(*storage) + dicts(storage->list_mail_templates());
    QCOMPARE(full_config_refusal(transfer, payload), message);
    // A row without a message passed, so the store did change and there is nothing more to check.
    if (message.isEmpty()) return;
    // A refused replace leaves the workflows and templates from fill_store as they were and writes
    // no image file.
    QCOMPARE(workflow_records(*storage) + dicts(storage->list_mail_templates()), before);
    QVERIFY(!QFile::exists(QDir(template_images_dir()).filePath("big.png")));
}

void RecordTransferServiceTest::oversized_items_refused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("failure");
    const int name = int(IMPORT_MAX_NAME_CHARS), body = int(IMPORT_MAX_BODY_CHARS);
    // The long name cannot label the entry, so the report uses the placeholder with the position.
    QTest::newRow("workflow name") << "workflows" << "name" << name + 1
                                   << "Failed - Unnamed workflow (entry 1): Field 'name' is longer than 1000 characters.";
    QTest::newRow("book name") << "address_books" << "name" << name + 1
                               << "Failed - Unnamed address book (entry 1): Field 'name' is longer than 1000 "
                                  "characters.";
    QTest::newRow("set name") << "mail_templates" << "name" << name + 1
                              << "Failed - Unnamed template set (entry 1): Field 'name' is longer than 1000 "
                                 "characters.";
    // The variant path reaches into the first variant, and the report names the set and its
    // language.
    QTest::newRow("variant body") << "mail_templates" << "variants/0/body_html" << body + 1
                                  << "Failed - Big [en]: Field 'body_html' is longer than 8388608 characters.";
    // An image inside a template item is bounded like the images of a full configuration.
    QTest::newRow("set image") << "mail_templates" << "template_images/big.png" << int(IMPORT_MAX_IMAGE_BYTES) + 1
                               << "Failed - Big: Template image 'big.png' is larger than 25 MB.";
    QTest::newRow("profile name") << "mail_profiles" << "profile_name" << name + 1
                                  << "Failed - Unnamed profile (entry 1): Field 'profile_name' is longer than 1000 "
                                     "characters.";
    // The account's username is bounded, and the profile keeps its name "Big" as the label.
    QTest::newRow("account user") << "mail_profiles" << "smtp_account/username" << name + 1
                                  << "Failed - Big: Field 'username' is longer than 1000 characters.";
}

void RecordTransferServiceTest::oversized_items_refused() {
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(int, size);
    QFETCH(QString, failure);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    const RecordTransferService transfer(*storage, profiles);
    ImportReport report;
    // Each row uses 'x' as the fill, applied at the row's path in the minimal item named "Big".
    import_items(transfer, kind, {with_long_value(minimal_item(kind, "Big"), path, 'x', size)}, report);
    QCOMPARE(report.messages, QStringList({failure}));
    // An oversized item is refused before anything is stored: no record of any kind exists
    // afterwards.
    QCOMPARE(storage->list_workflows().size() + storage->list_address_books().size() +
                 storage->list_mail_templates().size() + storage->list_smtp_accounts().size(),
             size_t(0));
    // No image file is written for the refused item either.
    QVERIFY(!QFile::exists(QDir(template_images_dir()).filePath("big.png")));
}

QTEST_GUILESS_MAIN(RecordTransferServiceTest)
#include "tst_record_transfer_service.moc"
