/*
 * Tests Storage against real SQLite files in a temporary data directory. The checks cover the
 * fresh schema, the size of the write-ahead log, migration of an older layout and start errors.
 * They also cover password enciphering, the name rules of each record kind, address book entry
 * counts and list order. The default-language rule for template variants and replacing the whole
 * configuration at once are tested as well. Many checks bypass Storage through the raw helpers,
 * reading stored text or comparing full dumps, so a refused save is shown to leave the schema and
 * every row as they were.
 */
#include "envelorix/core/errors.h"
#include "envelorix/core/json_stream.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "tests/store/storage_test_helpers.h"
#include "tests/support/temp_data_dir.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>

using namespace envelorix;
using namespace envelorix::storage_test;
using envelorix::test::TempDataDir;

namespace {

// "name" for a nullable column, "name!" for NOT NULL; the id comes first in every table.
QString column_layout(const QString &path, const QString &table) {
    SQLite::Database db = raw(path);
    SQLite::Statement info(db, QStringLiteral("PRAGMA table_info(%1)").arg(table).toStdString());
    QStringList columns;
    while (info.executeStep())
        columns << QString::fromStdString(info.getColumn("name").getString()) +
                       (info.getColumn("notnull").getInt() ? QStringLiteral("!") : QString());
    return columns.join(u' ');
}

// Exit code 0 means a python3 at that path could import the Fernet module. Any other result,
// including a failure to start, makes the cross-check skip.
bool python_fernet_available() {
    return QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import cryptography.fernet")}) == 0;
}

// Returns the AppError message, or empty text when the action throws nothing. Other exception
// types propagate to the test.
QString error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const AppError &error) {
        return error.message();
    }
    return QString();
}

MailTemplate variant(const QString &name, const QString &lang, bool is_default, OptionalId id = std::nullopt) {
    MailTemplate t;
    t.id = id;
    t.name = name;
    t.lang_code = lang;
    t.is_default_language = is_default;
    return t;
}

// All thirteen tables sorted by name, which the schema test compares joined by commas. The column
// layouts themselves are checked for eight of them.
const QStringList kTables = {QStringLiteral("address_book_sizes"), QStringLiteral("address_books"),
                              QStringLiteral("error_incidents"),
                              QStringLiteral("events"),         QStringLiteral("imap_accounts"),
                              QStringLiteral("mail_templates"), QStringLiteral("smtp_accounts"),
                              QStringLiteral("workflow_run_counts"), QStringLiteral("workflow_run_journal"),
                              QStringLiteral("workflow_run_memory"), QStringLiteral("workflow_run_memory_writes"),
                              QStringLiteral("workflow_runs"),
                              QStringLiteral("workflows")};

}  // namespace

// The store's schema and start-up, passwords, name rules and configuration records.
class StorageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- Schema and start-up ----------------------------------------------------------------

    void fresh_database_has_the_eight_tables_data() {
        // One row per table, giving its columns in declared order with "!" for NOT NULL.
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("layout");
        QTest::newRow("smtp_accounts") << "smtp_accounts"
                                       << "id name! profile_description! sender_display_name! sender_email! host! port! "
                                          "encryption_mode! username! password! reply_to! sender_fields_json! "
                                          "provider_preset! setup_mode! is_default! enabled!";
        QTest::newRow("imap_accounts") << "imap_accounts"
                                       << "id name! profile_description! host! port! encryption_mode! username! "
                                          "password! folder! unread_only! move_processed_to! mark_as_read! "
                                          "sender_fields_json! provider_preset! setup_mode! is_default! enabled!";
        QTest::newRow("mail_templates") << "mail_templates"
                                        << "id name! address_book_id lang_code! is_default_language! subject_template! "
                                           "heading_html! body_html! signature_html! plain_text_template! "
                                           "sample_lookup_key! sample_lookup_value! image_paths_json! enabled!";
        QTest::newRow("address_books") << "address_books" << "id name! columns_json! entries_json! enabled!";
        QTest::newRow("workflows") << "workflows"
                                   << "id name! enabled! category! smtp_account_id imap_account_id config_json! "
                                      "last_run_at! last_status!";
        QTest::newRow("workflow_runs") << "workflow_runs"
                                       << "id workflow_id workflow_name! category! started_at! finished_at! status! "
                                          "summary! detail! stats_json!";
        QTest::newRow("events") << "events"
                                << "id created_at! workflow_id smtp_account_id status! event_type! reference! message! "
                                   "details!";
        QTest::newRow("error_incidents") << "error_incidents"
                                         << "id workflow_id workflow_name! category! incident_key! status! summary! "
                                            "details! first_seen_at! last_seen_at! repeat_count! error_report_status! "
                                            "error_report_detail! resolved_at!";
    }
    // The database path lies in folders that do not exist yet, so Storage must create them.
    void fresh_database_has_the_eight_tables() {
        QFETCH(QString, table);
        QFETCH(QString, layout);
        TempDataDir data;
        const QString path = data.file_path(QStringLiteral("missing/folder/envelorix.db"));
        Storage storage(path, data.crypto());
        QCOMPARE(column_layout(path, table), layout);
        // sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT
        // tables.
        QCOMPARE(scalar(path, QStringLiteral("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                             "WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name)")),
                 kTables.join(u','));
        QCOMPARE(scalar(path, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
#ifdef Q_OS_UNIX
        // Owner-only check, as for the key file. It runs on Unix only.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                             QFileDevice::WriteOther),
                 QFileDevice::Permissions());
#endif
    }

    void write_ahead_log_stays_bounded() {
        // Thousands of recorded runs, each on its own connection, while the store is open:
        // the log must be checkpointed and restarted, not grow with every write.
        TempDataDir data;
        // Each `log_run` opens a connection of its own, as the comment above says, while the store
        // keeps the file open throughout.
        auto storage = data.open_storage();
        LoggingService logger(*storage);
        // 3000 runs of about 4000 characters each come to some 12 million characters, well above
        // the 8 MiB limit checked below. A log that was never restarted would therefore fail the
        // check.
        const QString detail(4000, QLatin1Char('x'));
        for (int i = 0; i < 3000; ++i)
            logger.log_run(std::nullopt, QStringLiteral("Flow"), QStringLiteral("send_folder"), timestamp_string(),
                           timestamp_string(), QStringLiteral("success"), QStringLiteral("Sent 1 emails"), detail,
                           Json::object());
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT count(*) FROM workflow_runs")), QStringLiteral("3000"));
        // SQLite keeps the write-ahead log beside the database, under the database's name with
        // "-wal" appended.
        const qint64 log_size = QFileInfo(database_path() + QStringLiteral("-wal")).size();
        QVERIFY2(log_size < 8 * 1024 * 1024, qPrintable(QString::number(log_size)));
    }

    // Opening a populated database again must not change a single schema line or row. This catches
    // a migration or backfill that would repeat on every start.
    void second_start_changes_nothing() {
        TempDataDir data;
        auto storage = data.open_storage();
        SMTPAccount smtp;
        smtp.name = QStringLiteral("Main");
        smtp.password = QStringLiteral("pw");
        storage->save_smtp_account(smtp);
        Workflow w = workflow_named(QStringLiteral("Flow"));
        w.config["recipients"]["lookup_variable"] = "x";
        storage->save_workflow(w);
        storage->save_mail_template(variant(QStringLiteral("T"), QStringLiteral("en"), true));
        storage->add_or_update_error_incident(incident(1, QStringLiteral("k"), days_ago(1)));
        const QStringList before = dump(database_path());
        data.open_storage();
        QCOMPARE(dump(database_path()), before);
    }

    void legacy_database_is_migrated() {
        TempDataDir data;
        const QString path = database_path();
        const auto crypto = data.crypto();
        const QString enciphered = crypto->encrypt(QStringLiteral("kept secret"));
        {
            // Builds an older layout with legacy columns, a deleted row, a leftover
            // smtp_accounts_new table, older workflow configs and an incident without report
            // columns. The scope closes this connection before Storage opens the file.
            SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec(R"(
                CREATE TABLE smtp_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
                    sender_display_name TEXT NOT NULL, sender_email TEXT NOT NULL, host TEXT NOT NULL,
                    port INTEGER NOT NULL, encryption_mode TEXT NOT NULL, username TEXT NOT NULL,
                    password TEXT NOT NULL, reply_to TEXT, default_cc TEXT, default_bcc TEXT,
                    enabled INTEGER);
                INSERT INTO smtp_accounts VALUES (3, 'Plain', 'P', 'p@example.com', 'smtp.example.com', 587,
                    'starttls', 'p', 'hunter2', NULL, 'cc@example.com', '', 1);
                INSERT INTO smtp_accounts VALUES (9, 'Ciphered', 'C', 'c@example.com', 'smtp.example.com', 465,
                    'ssl_tls', 'c', ')" + enciphered.toStdString() + R"(', 'r@example.com', '', '', NULL);
                INSERT INTO smtp_accounts VALUES (12, 'Gone', '', '', '', 1, '', '', '', '', '', '', 1);
                DELETE FROM smtp_accounts WHERE id = 12;
                CREATE TABLE smtp_accounts_new (junk TEXT);
                INSERT INTO smtp_accounts_new VALUES ('left over');
                CREATE TABLE imap_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
                    host TEXT NOT NULL, port INTEGER NOT NULL, username TEXT NOT NULL, password TEXT NOT NULL,
                    folder TEXT NOT NULL, unread_only INTEGER, move_processed_to TEXT, mark_as_read INTEGER,
                    polling_interval_seconds INTEGER, enabled INTEGER);
                INSERT INTO imap_accounts VALUES (5, 'Inbox', 'imap.example.com', 993, 'u', 'plain', 'INBOX',
                    0, NULL, NULL, 300, 1);
                CREATE TABLE mail_templates (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
                    subject_template TEXT NOT NULL, heading_html TEXT NOT NULL, body_html TEXT NOT NULL,
                    signature_html TEXT NOT NULL, plain_text_template TEXT NOT NULL,
                    sample_lookup_key TEXT NOT NULL DEFAULT '', sample_lookup_value TEXT NOT NULL DEFAULT '',
                    image_paths_json TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1);
                INSERT INTO mail_templates (id, name, subject_template, heading_html, body_html, signature_html,
                    plain_text_template) VALUES (2, 'Old', 'S', '', '', '', '');
                CREATE TABLE workflows (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
                    enabled INTEGER NOT NULL DEFAULT 1, category TEXT NOT NULL, smtp_account_id INTEGER,
                    imap_account_id INTEGER, config_json TEXT NOT NULL, last_run_at TEXT NOT NULL DEFAULT '',
                    last_status TEXT NOT NULL DEFAULT 'idle');
                INSERT INTO workflows (id, name, category, config_json) VALUES
                    (4, 'Csv', 'send_folder',
                     '{"recipients": {"mode": "address_book", "csv_mapping_id": 4, "lookup_variable": "customer_id"}, "template": {"template_id": 2, "signature_id": 8}}'),
                    (6, 'Broken', 'send_folder', 'not json{'),
                    (8, 'Plain', 'schedule', '{"recipients": {"mode": "static"}}'),
                    (10, 'Current', 'schedule', '{"recipients": {"address_book_column": "email"}}');
                CREATE TABLE error_incidents (id INTEGER PRIMARY KEY AUTOINCREMENT, workflow_id INTEGER,
                    workflow_name TEXT NOT NULL, category TEXT NOT NULL, incident_key TEXT NOT NULL,
                    status TEXT NOT NULL DEFAULT 'error', summary TEXT NOT NULL, details TEXT NOT NULL,
                    first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, repeat_count INTEGER NOT NULL DEFAULT 1);
                INSERT INTO error_incidents (id, workflow_id, workflow_name, category, incident_key, summary,
                    details, first_seen_at, last_seen_at) VALUES (7, 4, 'Csv', 'send_folder', 'k', 's', 'd',
                    '2024-01-01 10:00:00', '2024-01-01 10:00:00');
            )");
        }
        // Opening the file is what migrates it.
        auto storage = std::make_shared<Storage>(path, crypto);

        // Rebuilt account tables: current columns in current order, ids kept, legacy columns gone.
        QCOMPARE(column_layout(path, QStringLiteral("smtp_accounts")),
                 QStringLiteral("id name! profile_description! sender_display_name! sender_email! host! port! "
                                "encryption_mode! username! password! reply_to! sender_fields_json! provider_preset! "
                                "setup_mode! is_default! enabled!"));
        // The leftover table and its junk row are dropped, not taken over by the rebuild.
        QVERIFY(!db_has_table(path, QStringLiteral("smtp_accounts_new")));
        QVERIFY(!db_has_table(path, QStringLiteral("imap_accounts_new")));
        const auto smtp = storage->list_smtp_accounts();
        // Ids 3 and 9 remain. "Ciphered" lists before "Plain" because lists are ordered by
        // lower-cased name.
        QCOMPARE(smtp.size(), size_t(2));
        QCOMPARE(smtp[0].id, OptionalId(9));
        // A password that was already a token is deciphered and kept.
        QCOMPARE(smtp[0].password, QStringLiteral("kept secret"));
        // A NULL in `enabled` reads as enabled.
        QCOMPARE(smtp[0].enabled, true);
        QCOMPARE(smtp[0].reply_to, QStringLiteral("r@example.com"));
        QCOMPARE(smtp[1].id, OptionalId(3));
        // The legacy plain-text password 'hunter2' is not carried over: it reads as empty, and the
        // stored column is blank as well.
        QCOMPARE(smtp[1].password, QString());
        QCOMPARE(stored_text(path, QStringLiteral("smtp_accounts"), QStringLiteral("password"), 3), QString());
        QCOMPARE(smtp[1].reply_to, QString());
        // Columns missing from the legacy table get their defaults, here "custom" and "{}".
        QCOMPARE(smtp[1].provider_preset, QStringLiteral("custom"));
        QCOMPARE(smtp[1].sender_fields_json, QStringLiteral("{}"));
        // A deleted id is not handed out again after the rebuild.
        SMTPAccount added;
        added.name = QStringLiteral("New");
        // Row 12 was the highest id ever given before it was deleted. The rebuild keeps the
        // AUTOINCREMENT counter, so the next account gets 13 instead of 10.
        QCOMPARE(storage->save_smtp_account(added), qint64(13));

        const auto imap = storage->list_imap_accounts();
        QCOMPARE(imap.size(), size_t(1));
        QCOMPARE(imap[0].id, OptionalId(5));
        QCOMPARE(imap[0].password, QString());
        // The legacy IMAP table has no `encryption_mode` column, and the rebuilt row reads
        // "ssl_tls". The NULL `move_processed_to` reads as empty text and the NULL `mark_as_read`
        // as true.
        QCOMPARE(imap[0].encryption_mode, QStringLiteral("ssl_tls"));
        QCOMPARE(imap[0].unread_only, false);
        QCOMPARE(imap[0].move_processed_to, QString());
        QCOMPARE(imap[0].mark_as_read, true);
        // The legacy polling column is gone after the rebuild.
        QVERIFY(!column_layout(path, QStringLiteral("imap_accounts")).contains(QStringLiteral("polling")));

        // Added columns stand at the end of their table.
        QVERIFY(column_layout(path, QStringLiteral("mail_templates"))
                    .endsWith(QStringLiteral("address_book_id lang_code! is_default_language!")));
        const auto templates = storage->list_mail_templates();
        // The added template columns read as language "en", not the default language, and no
        // address book.
        QCOMPARE(templates[0].lang_code, QStringLiteral("en"));
        QCOMPARE(templates[0].is_default_language, false);
        QCOMPARE(templates[0].address_book_id, OptionalId());
        QVERIFY(column_layout(path, QStringLiteral("error_incidents"))
                    .endsWith(QStringLiteral("error_report_status! error_report_detail! resolved_at!")));
        // The added report status reads "not_attempted" for the existing incident.
        QCOMPARE(storage->list_error_incidents()[0].error_report_status, QStringLiteral("not_attempted"));

        // For workflow 4, `csv_mapping_id` becomes `address_book_id` and `address_book_column` is
        // taken from `lookup_variable`, both appended after the kept keys. `signature_id` is
        // dropped from the template part.
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 4),
                 QStringLiteral(R"({"recipients": {"mode": "address_book", "lookup_variable": "customer_id", )"
                                R"("address_book_id": 4, "address_book_column": "customer_id"}, "template": {"template_id": 2}})"));
        // A config that does not parse is left exactly as stored.
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 6),
                 QStringLiteral("not json{"));
        // Without a lookup variable, `address_book_column` is set to "customer_id".
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 8),
                 QStringLiteral(R"({"recipients": {"mode": "static", "address_book_column": "customer_id"}})"));
        // A config that already names its column is left as it is.
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 10),
                 QStringLiteral(R"({"recipients": {"address_book_column": "email"}})"));

        // A second start on the migrated file must leave its dump unchanged.
        const QStringList migrated = dump(path);
        Storage again(path, crypto);
        QCOMPARE(dump(path), migrated);
    }

    // The legacy row has a NULL name, which the rebuilt table does not allow. The start throws,
    // and the old table keeps its `default_cc` column and its single row, so a failed rebuild
    // leaves the table as it was.
    void legacy_row_breaking_a_rule_fails_the_start_and_keeps_the_table() {
        TempDataDir data;
        const QString path = database_path();
        exec_create(path, R"(
            CREATE TABLE smtp_accounts (id INTEGER PRIMARY KEY, name TEXT, sender_display_name TEXT,
                sender_email TEXT, host TEXT, port INTEGER, encryption_mode TEXT, username TEXT, password TEXT,
                reply_to TEXT, default_cc TEXT);
            INSERT INTO smtp_accounts VALUES (1, NULL, '', '', '', 25, '', '', '', '', 'cc');
        )");
        QVERIFY_THROWS_EXCEPTION(AppError, Storage(path, data.crypto()));
        QVERIFY(column_layout(path, QStringLiteral("smtp_accounts")).contains(QStringLiteral("default_cc")));
        QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM smtp_accounts")), QStringLiteral("1"));
    }

    // The user is told which file failed; the file itself is left as it was.
    void unusable_database_names_the_file() {
        TempDataDir data;
        const QString path = database_path();
        // A plain text file at the database path.
        const QByteArray notes("my notes, not a database\n");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(notes);
        }
        try {
            Storage storage(path, data.crypto());
            QFAIL("no error");
        } catch (const AppError &error) {
            QVERIFY2(error.message().contains(path), qPrintable(error.message()));
            // The message names both the file and the reason it could not be used.
            QVERIFY2(error.message().contains(QStringLiteral("not a database")), qPrintable(error.message()));
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file's bytes are unchanged after the failed start.
        QCOMPARE(file.readAll(), notes);
    }

    // --- Passwords ------------------------------------------------------------------------------

    void stored_password_is_a_fernet_token() {
        TempDataDir data;
        auto storage = data.open_storage();
        SMTPAccount smtp;
        smtp.name = QStringLiteral("Main");
        smtp.password = QStringLiteral("s3cret ü");
        const qint64 id = storage->save_smtp_account(smtp);
        const QString stored = stored_text(database_path(), QStringLiteral("smtp_accounts"), QStringLiteral("password"), id);
        // The stored column holds "enc::" followed by the token, never the password text.
        QVERIFY(stored.startsWith(QStringLiteral("enc::gAAAAA")));
        QCOMPARE(storage->list_smtp_accounts()[0].password, smtp.password);

        QVERIFY(!storage->list_smtp_accounts()[0].password_unreadable);

        // Another installation key reads the password as empty text, marked as unreadable so
        // that no login is tried with it, and listing still works.
        Storage other(database_path(), std::make_shared<CredentialCrypto>(CredentialCrypto::generate_key()));
        // `password_unreadable` is what tells a blank read caused by the wrong key from a password
        // that really is empty.
        QCOMPARE(other.list_smtp_accounts()[0].password, QString());
        QVERIFY(other.list_smtp_accounts()[0].password_unreadable);
        // Saved back under the wrong key without a new password, the token stays as it was.
        SMTPAccount renamed = other.list_smtp_accounts()[0];
        renamed.name = QStringLiteral("Main renamed");
        other.save_smtp_account(renamed);
        // Saving under the wrong key without a new password leaves the stored token unchanged,
        // byte for byte.
        QCOMPARE(stored_text(database_path(), QStringLiteral("smtp_accounts"), QStringLiteral("password"), id), stored);

        if (!python_fernet_available()) QSKIP("python3-cryptography is not installed");
        QFile key_file(cipher_key_path());
        QVERIFY(key_file.open(QIODevice::ReadOnly));
        QProcess python;
        // The script reads the key from stdin and deciphers the stored token without its
        // five-character "enc::" prefix. It prints the plaintext and a newline, then its own token
        // for a non-ASCII text, so compatibility is checked in both directions.
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys\nfrom cryptography.fernet import Fernet\n"
                                     "f = Fernet(sys.stdin.readline().strip().encode())\n"
                                     "sys.stdout.buffer.write(f.decrypt(sys.argv[1].encode()) + b'\\n')\n"
                                     "sys.stdout.write(f.encrypt('from python \\u00e9'.encode()).decode())\n"),
                      stored.mid(5)});
        // The key goes over stdin rather than as a command-line argument.
        python.write(key_file.readAll() + "\n");
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(30000));
        QCOMPARE(python.exitCode(), 0);
        const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
        QCOMPARE(QString::fromUtf8(lines.value(0)), smtp.password);
        QCOMPARE(storage->crypto().decrypt(QStringLiteral("enc::") + QString::fromLatin1(lines.value(1))),
                 QStringLiteral("from python é"));
    }

    // A password is enciphered whatever its text; one that looks like a stored form too.
    void password_that_looks_enciphered_is_enciphered_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("prefix") << QStringLiteral("enc::");
        QTest::newRow("prefix and text") << QStringLiteral("enc::my password");
        // Text shaped like a stored token must still be enciphered as an ordinary password.
        QTest::newRow("a stored form itself") << QStringLiteral("enc::gAAAAABl");
    }
    void password_that_looks_enciphered_is_enciphered() {
        QFETCH(QString, password);
        TempDataDir data;
        auto storage = data.open_storage();
        IMAPAccount imap;
        imap.name = QStringLiteral("Main");
        imap.password = password;
        const qint64 id = storage->save_imap_account(imap);
        const QString stored = stored_text(database_path(), TABLE_IMAP_ACCOUNTS, QStringLiteral("password"), id);
        QVERIFY(stored.startsWith(QStringLiteral("enc::gAAAAA")));
        // A password that looks enciphered is not stored as given.
        QVERIFY(stored != password);
        QCOMPARE(storage->list_imap_accounts()[0].password, password);
        QVERIFY(!storage->list_imap_accounts()[0].password_unreadable);
    }

    // --- Name rules ------------------------------------------------------------------------------

    void name_rules_data() {
        // `kind` picks the record type and `stored` is the name saved first. `same_record` makes
        // the second save reuse the first record's id. `error` is the expected message, with empty
        // text meaning the save succeeds.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("same_record");
        QTest::addColumn<QString>("error");
        // Names are compared after trimming and ASCII case folding. The message quotes the new
        // name trimmed.
        QTest::newRow("workflow, case and blanks") << "workflow" << "Daily Report" << "  daily REPORT " << false
                                                   << "A workflow named 'daily REPORT' already exists.";
        // A record may rename itself to another case of its own name.
        QTest::newRow("workflow itself, new case") << "workflow" << "Daily Report" << "DAILY report" << true << "";
        QTest::newRow("workflow blank") << "workflow" << "Other" << " \t " << false << "Workflow name is required.";
        QTest::newRow("smtp") << "smtp" << "Main" << "main" << false << "An SMTP account named 'main' already exists.";
        // Case folding covers ASCII letters only, so "Äpfel" and "äpfel" are different names.
        QTest::newRow("smtp non-ASCII case differs") << "smtp" << "Äpfel" << "äpfel" << false << "";
        QTest::newRow("smtp blank") << "smtp" << "Main" << "" << false << "SMTP account name is required.";
        QTest::newRow("imap") << "imap" << "Main" << "MAIN" << false << "An IMAP account named 'MAIN' already exists.";
        QTest::newRow("address book") << "book" << "Customers" << "customers " << false
                                      << "An address book named 'customers' already exists.";
        QTest::newRow("address book blank") << "book" << "Customers" << " " << false << "Address book name is required.";
        // A tab stored at the end of a name is ignored when names are compared.
        QTest::newRow("stored with a tab") << "book" << "Customers\t" << "customers" << false
                                           << "An address book named 'customers' already exists.";
        // Line breaks and tabs in a name are one blank each run: the names are one.
        QTest::newRow("tab inside is a blank") << "book" << "Sales Team" << "Sales\tTeam" << false
                                               << "An address book named 'Sales Team' already exists.";
        // "\r\n" counts as one run of line breaks and becomes a single blank, so the name collides
        // with the stored one.
        QTest::newRow("line break inside is a blank") << "workflow" << "First line Second line"
                                                      << "First line\r\nSecond line" << false
                                                      << "A workflow named 'First line Second line' already exists.";
    }
    void name_rules() {
        QFETCH(QString, kind);
        QFETCH(QString, stored);
        QFETCH(QString, name);
        QFETCH(bool, same_record);
        QFETCH(QString, error);
        TempDataDir data;
        auto storage = data.open_storage();
        auto save = [&](const QString &record_name, OptionalId id) -> qint64 {
            if (kind == QLatin1String("smtp")) {
                SMTPAccount a;
                a.id = id;
                a.name = record_name;
                return storage->save_smtp_account(a);
            }
            if (kind == QLatin1String("imap")) {
                IMAPAccount a;
                a.id = id;
                a.name = record_name;
                return storage->save_imap_account(a);
            }
            if (kind == QLatin1String("book")) {
                AddressBook b;
                b.id = id;
                b.name = record_name;
                return storage->save_address_book(b);
            }
            return storage->save_workflow(workflow_named(record_name, id));
        };
        // The first save always succeeds and fixes the id that a same-record save reuses.
        const qint64 id = save(stored, std::nullopt);
        const QStringList before = dump(database_path());
        QCOMPARE(error_of([&] { save(name, same_record ? OptionalId(id) : std::nullopt); }), error);
        // After a refused save, the database must be exactly as it was.
        if (!error.isEmpty()) QCOMPARE(dump(database_path()), before);
    }

    void messages_are_looked_up() {
        TempDataDir data;
        // The two callbacks stand in for message lookup. The first returns plain messages as "T:"
        // plus the key, and the second returns formatted ones as "F:" plus the key and the label
        // argument.
        auto storage = data.open_storage(
            [](const QString &key, const QString &) { return QStringLiteral("T:") + key; },
            [](const QString &key, const QString &, const FormatArgs &values) {
                return QStringLiteral("F:%1:%2").arg(key, values.at(QStringLiteral("label")));
            });
        // Both errors here are plain messages, so the result is "T:" followed by the message key.
        QCOMPARE(error_of([&] { storage->save_workflow(workflow_named(QString())); }),
                 QStringLiteral("T:storage.name_required_workflow"));
        QCOMPARE(error_of([&] { storage->save_mail_template(variant(QString(), QStringLiteral("en"), false)); }),
                 QStringLiteral("T:storage.mail_template_name_required"));
    }

    // Names reach the store on one line whoever hands them over (an editor, an import): each
    // run of line breaks and tabs is one blank.
    void names_are_stored_on_one_line() {
        TempDataDir data;
        auto storage = data.open_storage();
        // "\n" becomes one blank, "\t\t" one blank and the trailing "\r\n" one blank. Nothing is
        // trimmed, so the stored name ends in a blank.
        const QString pasted = QStringLiteral("First line\nSecond\t\tline\r\n");
        const QString line = QStringLiteral("First line Second line ");
        QCOMPARE(storage->get_workflow(storage->save_workflow(workflow_named(pasted)))->name, line);
        SMTPAccount smtp;
        smtp.name = pasted;
        storage->save_smtp_account(smtp);
        QCOMPARE(storage->list_smtp_accounts().front().name, line);
        AddressBook book;
        book.name = pasted;
        storage->save_address_book(book);
        QCOMPARE(storage->list_address_books().front().name, line);
        storage->save_mail_template(variant(pasted, QStringLiteral("en"), true));
        QCOMPARE(storage->list_mail_templates().front().name, line);
    }

    void names_are_stored_untrimmed_and_ids_follow_the_insert_or_update_rule() {
        TempDataDir data;
        auto storage = data.open_storage();
        // An id of 0 counts as no id: the workflow is inserted, and its spaces are kept.
        const qint64 first = storage->save_workflow(workflow_named(QStringLiteral("  Spaced  "), 0));
        QCOMPARE(storage->get_workflow(first)->name, QStringLiteral("  Spaced  "));
        const qint64 second = storage->save_workflow(workflow_named(QStringLiteral("Doomed")));
        // A later insert gets a higher id.
        QVERIFY(second > first);
        storage->delete_record(TABLE_WORKFLOWS, second);
        QVERIFY(!storage->get_workflow(second));
        // Saving a record whose row is gone writes nothing and says so.
        QVERIFY_THROWS_EXCEPTION(RecordGoneError, storage->save_workflow(workflow_named(QStringLiteral("Doomed"), second)));
        // Saving with the id of a deleted row throws RecordGoneError and inserts nothing, so only
        // the first workflow remains.
        QCOMPARE(storage->list_workflows().size(), size_t(1));
        // `delete_record` refuses a table that is not one of the store's own.
        QVERIFY_THROWS_EXCEPTION(AppError, storage->delete_record(QStringLiteral("sqlite_master"), 1));
    }

    void workflows_round_trip_and_damaged_configs_read_as_defaults() {
        TempDataDir data;
        auto storage = data.open_storage();
        Workflow w = workflow_named(QStringLiteral("Schedule"));
        w.category = QStringLiteral("schedule");
        w.config = default_workflow_config(QStringLiteral("schedule"));
        // The non-ASCII recipient checks that the config survives the trip as UTF-8.
        w.config["recipients"]["to"] = "Grüße@example.com";
        w.smtp_account_id = 7;
        w.enabled = false;
        w.last_status = QStringLiteral("warning");
        const qint64 id = storage->save_workflow(w);
        const Workflow read = *storage->get_workflow(id);
        QCOMPARE(to_compact_json(read.config), to_compact_json(w.config));
        QCOMPARE(read.smtp_account_id, OptionalId(7));
        QCOMPARE(read.imap_account_id, OptionalId());
        QCOMPARE(read.enabled, false);
        QCOMPARE(read.last_status, QStringLiteral("warning"));
        // The config is stored as compact JSON text.
        QCOMPARE(stored_text(database_path(), TABLE_WORKFLOWS, QStringLiteral("config_json"), id), to_compact_json(w.config));

        const qint64 other = storage->save_workflow(workflow_named(QStringLiteral("Another")));
        exec(database_path(), QStringLiteral("UPDATE workflows SET config_json = '[1' WHERE id = %1").arg(id));
        // "Another" lists before "Schedule" by name. The damaged '[1' config reads as the default
        // config for the workflow's category.
        const auto workflows = storage->list_workflows();
        QCOMPARE(workflows.size(), size_t(2));
        QCOMPARE(workflows[0].id, OptionalId(other));
        QCOMPARE(to_compact_json(workflows[1].config), to_compact_json(default_workflow_config(QStringLiteral("schedule"))));
        exec(database_path(), QStringLiteral("UPDATE workflows SET config_json = '' WHERE id = %1").arg(id));
        // Empty config text reads as an empty object, not as the category default.
        QCOMPARE(to_compact_json(storage->get_workflow(id)->config), QStringLiteral("{}"));
    }

    // --- Lists and templates -------------------------------------------------------------------

    void book_summaries_count_entries_without_reading_them_data() {
        // Only the top level of a JSON array is counted: each nested list counts as one entry, and
        // a "]" inside a string does not end the array. An object, empty text or a cut-off array
        // counts as 0.
        QTest::addColumn<QString>("entries");
        QTest::addColumn<int>("count");
        QTest::newRow("objects") << R"([{"email": "a@x.org"}, {"email": "b@x.org", "name": "[B]"}])" << 2;
        QTest::newRow("nested lists") << "  [[1], [2, 3], \"]\"]\n" << 3;
        QTest::newRow("empty list") << "[ ]" << 0;
        QTest::newRow("empty text") << "" << 0;
        QTest::newRow("object") << R"({"email": "a@x.org"})" << 0;
        QTest::newRow("cut off") << R"([{"email": "a@x.org"},)" << 0;
    }

    void book_summaries_count_entries_without_reading_them() {
        QFETCH(QString, entries);
        QFETCH(int, count);
        TempDataDir data;
        auto storage = data.open_storage();
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "name"])");
        book.entries_json = entries;
        const qint64 id = storage->save_address_book(book);

        // Summaries carry the count but leave `entries_json` at its default, while a whole book
        // carries the entries but no count.
        const std::vector<AddressBook> summaries = storage->list_address_book_summaries();
        QCOMPARE(summaries.size(), size_t(1));
        QCOMPARE(summaries[0].id, OptionalId(id));
        QCOMPARE(summaries[0].name, book.name);
        QCOMPARE(summaries[0].columns_json, book.columns_json);
        QCOMPARE(summaries[0].entries_json, AddressBook().entries_json);
        QCOMPARE(summaries[0].entry_count, std::optional<qsizetype>(count));
        QCOMPARE(json_list_size(entries), qsizetype(count));

        const std::optional<AddressBook> whole = storage->address_book(id);
        QVERIFY2(whole, "the saved book was not found by its id");
        QCOMPARE(whole->entries_json, entries);
        QCOMPARE(whole->entry_count, std::optional<qsizetype>());
        // An id with no row gives no book.
        QVERIFY2(!storage->address_book(id + 1), "a missing id gave a book");
    }

    // The counts the lists show follow every way a book is written, also by a program that
    // does not keep them, and a database from before they were kept gets them when opened.
    void book_summaries_follow_every_write() {
        TempDataDir data;
        auto storage = data.open_storage();
        // Each book is shown as "name=count", with -1 when a summary has no count.
        const auto counts = [&] {
            QStringList shown;
            for (const AddressBook &book : storage->list_address_book_summaries())
                shown << book.name + QLatin1Char('=') + QString::number(book.entry_count.value_or(-1));
            return shown;
        };
        AddressBook first;
        first.name = QStringLiteral("First");
        first.entries_json = QStringLiteral("[1, 2]");
        first.id = storage->save_address_book(first);
        AddressBook second;
        second.name = QStringLiteral("Second");
        // The entries passed as a separate text argument are counted and take the place of the
        // book's own field: "[1, 2, 3]" gives 3.
        second.id = storage->save_address_book(second, std::string("[1, 2, 3]"));
        QCOMPARE(counts(), QStringList({"First=2", "Second=3"}));

        first.entries_json = QStringLiteral("[1, 2, 3, 4]");
        storage->save_address_book(first);
        first.name = QStringLiteral("Renamed");
        // The separate text also overrides the four entries just saved, and "not a list" counts as
        // 0.
        storage->save_address_book(first, std::string("not a list"));
        QCOMPARE(counts(), QStringList({"Renamed=0", "Second=3"}));

        storage->delete_record(TABLE_ADDRESS_BOOKS, *second.id);
        QCOMPARE(counts(), QStringList({"Renamed=0"}));
        second.entries_json = QStringLiteral("[[1], [2]]");
        // Replacing the whole configuration with only the second book inserts it again, with a
        // count of 2.
        storage->replace_full_config({}, {}, {}, {second}, {});
        QCOMPARE(counts(), QStringList({"Second=2"}));

        // The store is closed first. Then the size table and its three triggers are dropped and a
        // book is added by raw SQL, as in a database from before the counts existed.
        storage.reset();
        exec(database_path(), QStringLiteral("DROP TABLE address_book_sizes"));
        for (const char *trigger : {"insert", "update", "delete"})
            exec(database_path(), QStringLiteral("DROP TRIGGER address_book_sizes_%1").arg(QLatin1String(trigger)));
        exec(database_path(), QStringLiteral("INSERT INTO address_books (name, entries_json) VALUES ('Old', '[{}]')"));
        storage = data.open_storage();
        // Reopening fills in a count for the book written without one.
        QCOMPARE(counts(), QStringList({"Old=1", "Second=2"}));
        AddressBook added;
        added.name = QStringLiteral("Added");
        storage->save_address_book(added, std::string("[1]"));
        QCOMPARE(counts(), QStringList({"Added=1", "Old=1", "Second=2"}));
        // Written by a program that keeps no sizes: the list counts that book itself.
        exec(database_path(), QStringLiteral("UPDATE address_books SET entries_json = '[1, 2, 3]' WHERE name = 'Old'"));
        // After a raw update that leaves the stored sizes untouched, the list still counts the
        // book's current entries: 3.
        QCOMPARE(counts(), QStringList({"Added=1", "Old=3", "Second=2"}));
    }

    void lists_are_ordered_by_lower_cased_name() {
        TempDataDir data;
        auto storage = data.open_storage();
        // The names cover upper and lower case, an accented capital and an underscore.
        for (const char *name : {"beta", "Émile", "Alpha", "zed", "alpha2", "_under"}) {
            AddressBook b;
            b.name = QString::fromUtf8(name);
            storage->save_address_book(b);
        }
        QStringList names;
        for (const AddressBook &b : storage->list_address_books()) names << b.name;
        // ASCII letters folded, then code point order: "_" sorts before letters, "É" after all ASCII.
        QCOMPARE(names, QString::fromUtf8("_under Alpha alpha2 beta zed Émile").split(u' '));

        storage->save_mail_template(variant(QStringLiteral("B"), QStringLiteral("en"), false));
        storage->save_mail_template(variant(QStringLiteral("B"), QStringLiteral("de"), true));
        // "FR " is stored trimmed and lower-cased as "fr". As the first variant saved for "a", it
        // takes the default flag although it was saved without it.
        storage->save_mail_template(variant(QStringLiteral("a"), QStringLiteral("FR "), false));
        storage->save_mail_template(variant(QStringLiteral("a"), QStringLiteral("en"), false));
        storage->save_mail_template(variant(QStringLiteral("a"), QStringLiteral("de"), false));
        QStringList variants;
        for (const MailTemplate &t : storage->list_mail_templates())
            variants << t.name + QLatin1Char('/') + t.lang_code + (t.is_default_language ? QStringLiteral("*") : QString());
        // Names sort "a" before "B" by lower-cased name. Within a name the default variant comes
        // first, then the others by language.
        QCOMPARE(variants, QStringList({"a/fr*", "a/de", "a/en", "B/de*", "B/en"}));
    }

    void template_default_language_rule() {
        TempDataDir data;
        auto storage = data.open_storage();
        auto flags = [&] {
            QStringList list;
            for (const MailTemplate &t : storage->list_mail_templates())
                list << t.lang_code + (t.is_default_language ? QStringLiteral("*") : QString());
            return list;
        };
        // The first variant of a name becomes the default even when saved without the flag.
        const qint64 en = storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("en"), false));
        QCOMPARE(flags(), QStringList({"en*"}));
        // " offer " is trimmed and matched case-insensitively to "Offer", and " DE" becomes "de".
        // Saved with the flag, this variant takes the default away from "en".
        const qint64 de = storage->save_mail_template(variant(QStringLiteral(" offer "), QStringLiteral(" DE"), true));
        QCOMPARE(flags(), QStringList({"de*", "en"}));
        storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("fr"), false));
        QCOMPARE(flags(), QStringList({"de*", "en", "fr"}));
        // A default variant saved without its flag gets it back while no other variant has it.
        storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("de"), false, de));
        QCOMPARE(flags(), QStringList({"de*", "en", "fr"}));
        storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("en"), true, en));
        // The flag moves to "en", which now lists first.
        QCOMPARE(flags(), QStringList({"en*", "de", "fr"}));

        // The message quotes the name as given and the language normalised to lower case.
        QCOMPARE(error_of([&] { storage->save_mail_template(variant(QStringLiteral("OFFER"), QStringLiteral("De"), false)); }),
                 QStringLiteral("A mail template language 'de' already exists for 'OFFER'."));
        QCOMPARE(error_of([&] { storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral(" "), false)); }),
                 QStringLiteral("Mail template language code is required."));
        QCOMPARE(error_of([&] { storage->save_mail_template(variant(QStringLiteral(" "), QStringLiteral("en"), false)); }),
                 QStringLiteral("Mail template name is required."));
    }

    void clear_default_flags() {
        TempDataDir data;
        auto storage = data.open_storage();
        std::vector<qint64> ids;
        for (const char *name : {"a", "b", "c"}) {
            IMAPAccount a;
            a.name = QString::fromLatin1(name);
            a.is_default = true;
            ids.push_back(storage->save_imap_account(a));
        }
        // Clears the default flag on every account except the given id. Called with no id, it
        // clears the flag on all of them.
        storage->clear_default_imap_accounts(ids[1]);
        QStringList defaults;
        for (const IMAPAccount &a : storage->list_imap_accounts()) defaults << (a.is_default ? a.name : QString());
        QCOMPARE(defaults, QStringList({"", "b", ""}));
        storage->clear_default_imap_accounts();
        QCOMPARE(storage->list_imap_accounts()[1].is_default, false);
    }

    // --- Full configuration ---------------------------------------------------------------------

    void replace_full_config_keeps_ids_and_counters() {
        TempDataDir data;
        auto storage = data.open_storage();
        // "old 0" to "old 3" take ids 1 to 4, so the workflow counter stands at 4.
        for (int i = 0; i < 4; ++i) storage->save_workflow(workflow_named(QStringLiteral("old %1").arg(i)));
        storage->add_event(EventRecord());
        SMTPAccount smtp;
        smtp.id = 5;
        smtp.name = QStringLiteral("Sender");
        smtp.password = QStringLiteral("pw");
        Workflow w = workflow_named(QStringLiteral("Kept"), 2);
        w.smtp_account_id = 5;
        MailTemplate t = variant(QStringLiteral("T"), QStringLiteral(" EN "), false, 3);
        // The whole configuration is replaced with the records as given. The SMTP account keeps id
        // 5 and the workflow keeps id 2.
        storage->replace_full_config({smtp}, {}, {t}, {}, {w});

        QCOMPARE(storage->list_workflows().size(), size_t(1));
        QCOMPARE(storage->list_workflows()[0].id, OptionalId(2));
        QCOMPARE(storage->list_smtp_accounts()[0].password, QStringLiteral("pw"));
        // Passwords handed in as text are enciphered on the way in.
        QVERIFY(stored_text(database_path(), TABLE_SMTP_ACCOUNTS, QStringLiteral("password"), 5).startsWith("enc::"));
        QCOMPARE(storage->list_mail_templates()[0].lang_code, QStringLiteral("en"));
        // The language is still trimmed and lower-cased, but the default-language rule is not
        // applied here.
        QCOMPARE(storage->list_mail_templates()[0].is_default_language, false);  // flags stored as given
        // Events are not part of the configuration and survive the replacement.
        QCOMPARE(storage->list_events().size(), size_t(1));
        // The counter goes on above the replaced workflows: a new one never takes an id that
        // the history of a replaced one still names.
        QCOMPARE(storage->save_workflow(workflow_named(QStringLiteral("Next"))), qint64(5));
    }

    void replace_full_config_failures_change_nothing_data() {
        // `scenario` picks which invalid record is added to an otherwise valid replacement set.
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty workflow name") << 0 << "Workflow name is required.";
        QTest::newRow("duplicate after folding") << 1 << "An SMTP account named 'ÄPFEL' already exists.";
        QTest::newRow("duplicate variant") << 2 << "A mail template language 'de' already exists for 't'.";
        // The first book, having no id, is inserted as 1, and the second then asks for id 1
        // explicitly. SQLite's constraint message comes back as the error text.
        QTest::newRow("id collision") << 3 << "UNIQUE constraint failed: address_books.id";
    }
    void replace_full_config_failures_change_nothing() {
        QFETCH(int, scenario);
        QFETCH(QString, error);
        TempDataDir data;
        auto storage = data.open_storage();
        SMTPAccount smtp;
        smtp.name = QStringLiteral("Existing");
        storage->save_smtp_account(smtp);
        storage->save_workflow(workflow_named(QStringLiteral("Existing")));
        const QStringList before = dump(database_path());

        std::vector<SMTPAccount> accounts;
        std::vector<MailTemplate> templates;
        std::vector<AddressBook> books;
        std::vector<Workflow> workflows = {workflow_named(QStringLiteral("Fine"))};
        SMTPAccount a;
        a.name = QStringLiteral("Äpfel");
        accounts.push_back(a);
        if (scenario == 0) workflows.push_back(workflow_named(QStringLiteral("  ")));
        if (scenario == 1) {
            // Trimmed, " ÄPFEL\t" differs from "Äpfel" only in ASCII letters, which fold, while
            // the Ä is identical. The names therefore collide.
            a.name = QStringLiteral(" ÄPFEL\t");
            accounts.push_back(a);
        }
        if (scenario == 2) {
            templates.push_back(variant(QStringLiteral("T"), QStringLiteral("de"), true));
            // After trimming and folding, " t"/"DE " is the same variant as "T"/"de".
            templates.push_back(variant(QStringLiteral(" t"), QStringLiteral("DE "), false));
        }
        if (scenario == 3) {
            AddressBook without_id;
            without_id.name = QStringLiteral("first");
            AddressBook with_id;
            with_id.name = QStringLiteral("second");
            with_id.id = 1;
            books = {without_id, with_id};
        }
        QCOMPARE(error_of([&] { storage->replace_full_config(accounts, {}, templates, books, workflows); }), error);
        // Any of these failures must leave the existing account, the existing workflow and every
        // other row untouched.
        QCOMPARE(dump(database_path()), before);
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "tst_storage.moc"
