#include "envelorix/core/errors.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "tests/support/temp_data_dir.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace envelorix;
using envelorix::test::TempDataDir;

namespace {

SQLite::Database raw(const QString &path) {
    return SQLite::Database(path.toStdString(), SQLite::OPEN_READWRITE, 5000);
}

void exec(const QString &path, const QString &sql) {
    SQLite::Database db = raw(path);
    db.exec(sql.toStdString());
}

QString scalar(const QString &path, const QString &sql) {
    SQLite::Database db = raw(path);
    return QString::fromStdString(db.execAndGet(sql.toStdString()).getString());
}

// Schema and every row with its storage class: two equal dumps mean an unchanged database.
QStringList dump(const QString &path) {
    SQLite::Database db = raw(path);
    QStringList lines;
    QStringList tables;
    SQLite::Statement master(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (master.executeStep()) {
        lines << QString::fromStdString(master.getColumn(0).getString() + "|" + master.getColumn(1).getString() + "|" +
                                        master.getColumn(2).getString());
        if (master.getColumn(0).getString() == "table") tables << QString::fromStdString(master.getColumn(1).getString());
    }
    for (const QString &table : tables) {
        SQLite::Statement rows(db, QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(table).toStdString());
        while (rows.executeStep()) {
            QString line = table;
            for (int i = 0; i < rows.getColumnCount(); ++i)
                line += QStringLiteral("|%1:%2").arg(rows.getColumn(i).getType()).arg(
                    QString::fromStdString(rows.getColumn(i).getString()));
            lines << line;
        }
    }
    return lines;
}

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

QString stored_text(const QString &path, const QString &table, const QString &column, qint64 id) {
    return scalar(path, QStringLiteral("SELECT %1 FROM %2 WHERE id = %3").arg(column, table).arg(id));
}

bool python_fernet_available() {
    return QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import cryptography.fernet")}) == 0;
}

QString error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const AppError &error) {
        return error.message();
    }
    return QString();
}

Workflow workflow_named(const QString &name, OptionalId id = std::nullopt) {
    Workflow w;
    w.id = id;
    w.name = name;
    return w;
}

MailTemplate variant(const QString &name, const QString &lang, bool is_default, OptionalId id = std::nullopt) {
    MailTemplate t;
    t.id = id;
    t.name = name;
    t.lang_code = lang;
    t.is_default_language = is_default;
    return t;
}

ErrorIncident incident(qint64 workflow_id, const QString &key, const QString &last_seen, const QString &resolved = {}) {
    ErrorIncident i;
    i.workflow_id = workflow_id;
    i.incident_key = key;
    i.first_seen_at = last_seen;
    i.last_seen_at = last_seen;
    i.resolved_at = resolved;
    i.details = QStringLiteral("boom");
    return i;
}

// Whole days in wall-clock time, as the stored stamps are read.
QString days_ago(int days, int extra_hours = 0) {
    return timestamp_string(QDateTime::currentDateTime().addDays(-days).addSecs(-3600 * extra_hours));
}

const QStringList kTables = {QStringLiteral("address_books"),  QStringLiteral("error_incidents"),
                              QStringLiteral("events"),         QStringLiteral("imap_accounts"),
                              QStringLiteral("mail_templates"), QStringLiteral("smtp_accounts"),
                              QStringLiteral("workflow_run_memory"), QStringLiteral("workflow_runs"),
                              QStringLiteral("workflows")};

// The schema as the version before the run memory table wrote it: the memory lived in the
// workflow's configuration, under `runtime`.
const char *kSchemaWithMemoryInConfig = R"(
    CREATE TABLE smtp_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, profile_description TEXT NOT NULL DEFAULT '', sender_display_name TEXT NOT NULL, sender_email TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL, encryption_mode TEXT NOT NULL, username TEXT NOT NULL, password TEXT NOT NULL, reply_to TEXT NOT NULL, sender_fields_json TEXT NOT NULL DEFAULT '{}', provider_preset TEXT NOT NULL DEFAULT 'custom', setup_mode TEXT NOT NULL DEFAULT 'auto', is_default INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE imap_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, profile_description TEXT NOT NULL DEFAULT '', host TEXT NOT NULL, port INTEGER NOT NULL, encryption_mode TEXT NOT NULL DEFAULT 'ssl_tls', username TEXT NOT NULL, password TEXT NOT NULL, folder TEXT NOT NULL, unread_only INTEGER NOT NULL DEFAULT 1, move_processed_to TEXT NOT NULL, mark_as_read INTEGER NOT NULL DEFAULT 1, sender_fields_json TEXT NOT NULL DEFAULT '{}', provider_preset TEXT NOT NULL DEFAULT 'custom', setup_mode TEXT NOT NULL DEFAULT 'auto', is_default INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE mail_templates (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, address_book_id INTEGER, lang_code TEXT NOT NULL DEFAULT 'en', is_default_language INTEGER NOT NULL DEFAULT 0, subject_template TEXT NOT NULL, heading_html TEXT NOT NULL, body_html TEXT NOT NULL, signature_html TEXT NOT NULL, plain_text_template TEXT NOT NULL, sample_lookup_key TEXT NOT NULL DEFAULT '', sample_lookup_value TEXT NOT NULL DEFAULT '', image_paths_json TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE address_books (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, columns_json TEXT NOT NULL DEFAULT '[]', entries_json TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE workflows (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, category TEXT NOT NULL, smtp_account_id INTEGER, imap_account_id INTEGER, config_json TEXT NOT NULL, last_run_at TEXT NOT NULL DEFAULT '', last_status TEXT NOT NULL DEFAULT 'idle');
    CREATE TABLE workflow_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, workflow_id INTEGER, workflow_name TEXT NOT NULL, category TEXT NOT NULL, started_at TEXT NOT NULL, finished_at TEXT NOT NULL, status TEXT NOT NULL, summary TEXT NOT NULL, detail TEXT NOT NULL, stats_json TEXT NOT NULL);
    CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, workflow_id INTEGER, smtp_account_id INTEGER, status TEXT NOT NULL, event_type TEXT NOT NULL, reference TEXT NOT NULL, message TEXT NOT NULL, details TEXT NOT NULL);
    CREATE TABLE error_incidents (id INTEGER PRIMARY KEY AUTOINCREMENT, workflow_id INTEGER, workflow_name TEXT NOT NULL, category TEXT NOT NULL, incident_key TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'error', summary TEXT NOT NULL, details TEXT NOT NULL, first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, repeat_count INTEGER NOT NULL DEFAULT 1, error_report_status TEXT NOT NULL DEFAULT 'not_attempted', error_report_detail TEXT NOT NULL DEFAULT '', resolved_at TEXT NOT NULL DEFAULT '');
)";

// Every kind of memory the engine keeps, members in an order that is not sorted.
Json engine_memory() {
    return parse_json_text(QString::fromUtf8(R"({
        "processed_files": {"/in/b.pdf": "/in/b.pdf|20|1700000001", "/in/a.pdf": "/in/a.pdf|10|1700000000"},
        "failed_files": {"/in/c.pdf": {"fingerprint": "/in/c.pdf|5|1700000002", "attempts": 2, "error_report_sent": false}},
        "pending_file_actions": {"/in/a.pdf": "/in/a.pdf|10|1700000000"},
        "processed_messages": {"message-id:<2@x>": "2026-01-02 10:00:00", "message-id:<1@x>": "2026-01-01 10:00:00"},
        "schedule_progress": {"occurrence": "2026-12-14 09:00:00", "sent": {"r1|Grüße@example.com": "2026-12-14 09:00:05"},
                              "passed": {"r2|x@example.com": "failed"}},
        "last_completed_backup_started_at": "2026-12-13 02:00:00",
        "backup_folder_uids": {"INBOX": {"uidvalidity": 7, "uid": 42}, "Sent": {"uidvalidity": 9, "uid": 3}}
    })"), Json());
}

qint64 memory_rows(const QString &path, const QString &where = QStringLiteral("1")) {
    return scalar(path, QStringLiteral("SELECT count(*) FROM workflow_run_memory WHERE %1").arg(where)).toLongLong();
}

// A workflow saved with every kind of memory; its id.
qint64 save_with_engine_memory(const Storage &storage) {
    Workflow workflow = workflow_named(QStringLiteral("Flow"));
    workflow.config["runtime"] = engine_memory();
    return storage.save_workflow(workflow);
}

}  // namespace

class StorageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- Schema and start-up ----------------------------------------------------------------

    void fresh_database_has_the_eight_tables_data() {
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
    void fresh_database_has_the_eight_tables() {
        QFETCH(QString, table);
        QFETCH(QString, layout);
        TempDataDir data;
        const QString path = data.file_path(QStringLiteral("missing/folder/envelorix.db"));
        Storage storage(path, data.crypto());
        QCOMPARE(column_layout(path, table), layout);
        QCOMPARE(scalar(path, QStringLiteral("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                             "WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name)")),
                 kTables.join(u','));
        QCOMPARE(scalar(path, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
#ifdef Q_OS_UNIX
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                             QFileDevice::WriteOther),
                 QFileDevice::Permissions());
#endif
    }

    void write_ahead_log_stays_bounded() {
        // Thousands of recorded runs, each on its own connection, while the store is open:
        // the log must be checkpointed and restarted, not grow with every write.
        TempDataDir data;
        auto storage = data.open_storage();
        LoggingService logger(*storage);
        const QString detail(4000, QLatin1Char('x'));
        for (int i = 0; i < 3000; ++i)
            logger.log_run(std::nullopt, QStringLiteral("Flow"), QStringLiteral("send_folder"), timestamp_string(),
                           timestamp_string(), QStringLiteral("success"), QStringLiteral("Sent 1 emails"), detail,
                           Json::object());
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT count(*) FROM workflow_runs")), QStringLiteral("3000"));
        const qint64 log_size = QFileInfo(database_path() + QStringLiteral("-wal")).size();
        QVERIFY2(log_size < 8 * 1024 * 1024, qPrintable(QString::number(log_size)));
    }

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
        auto storage = std::make_shared<Storage>(path, crypto);

        // Rebuilt account tables: current columns in current order, ids kept, legacy columns gone.
        QCOMPARE(column_layout(path, QStringLiteral("smtp_accounts")),
                 QStringLiteral("id name! profile_description! sender_display_name! sender_email! host! port! "
                                "encryption_mode! username! password! reply_to! sender_fields_json! provider_preset! "
                                "setup_mode! is_default! enabled!"));
        QVERIFY(!db_has_table(path, QStringLiteral("smtp_accounts_new")));
        QVERIFY(!db_has_table(path, QStringLiteral("imap_accounts_new")));
        const auto smtp = storage->list_smtp_accounts();
        QCOMPARE(smtp.size(), size_t(2));
        QCOMPARE(smtp[0].id, OptionalId(9));
        QCOMPARE(smtp[0].password, QStringLiteral("kept secret"));
        QCOMPARE(smtp[0].enabled, true);
        QCOMPARE(smtp[0].reply_to, QStringLiteral("r@example.com"));
        QCOMPARE(smtp[1].id, OptionalId(3));
        QCOMPARE(smtp[1].password, QString());
        QCOMPARE(stored_text(path, QStringLiteral("smtp_accounts"), QStringLiteral("password"), 3), QString());
        QCOMPARE(smtp[1].reply_to, QString());
        QCOMPARE(smtp[1].provider_preset, QStringLiteral("custom"));
        QCOMPARE(smtp[1].sender_fields_json, QStringLiteral("{}"));
        // A deleted id is not handed out again after the rebuild.
        SMTPAccount added;
        added.name = QStringLiteral("New");
        QCOMPARE(storage->save_smtp_account(added), qint64(13));

        const auto imap = storage->list_imap_accounts();
        QCOMPARE(imap.size(), size_t(1));
        QCOMPARE(imap[0].id, OptionalId(5));
        QCOMPARE(imap[0].password, QString());
        QCOMPARE(imap[0].encryption_mode, QStringLiteral("ssl_tls"));
        QCOMPARE(imap[0].unread_only, false);
        QCOMPARE(imap[0].move_processed_to, QString());
        QCOMPARE(imap[0].mark_as_read, true);
        QVERIFY(!column_layout(path, QStringLiteral("imap_accounts")).contains(QStringLiteral("polling")));

        // Added columns stand at the end of their table.
        QVERIFY(column_layout(path, QStringLiteral("mail_templates"))
                    .endsWith(QStringLiteral("address_book_id lang_code! is_default_language!")));
        const auto templates = storage->list_mail_templates();
        QCOMPARE(templates[0].lang_code, QStringLiteral("en"));
        QCOMPARE(templates[0].is_default_language, false);
        QCOMPARE(templates[0].address_book_id, OptionalId());
        QVERIFY(column_layout(path, QStringLiteral("error_incidents"))
                    .endsWith(QStringLiteral("error_report_status! error_report_detail! resolved_at!")));
        QCOMPARE(storage->list_error_incidents()[0].error_report_status, QStringLiteral("not_attempted"));

        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 4),
                 QStringLiteral(R"({"recipients": {"mode": "address_book", "lookup_variable": "customer_id", )"
                                R"("address_book_id": 4, "address_book_column": "customer_id"}, "template": {"template_id": 2}})"));
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 6),
                 QStringLiteral("not json{"));
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 8),
                 QStringLiteral(R"({"recipients": {"mode": "static", "address_book_column": "customer_id"}})"));
        QCOMPARE(stored_text(path, QStringLiteral("workflows"), QStringLiteral("config_json"), 10),
                 QStringLiteral(R"({"recipients": {"address_book_column": "email"}})"));

        const QStringList migrated = dump(path);
        Storage again(path, crypto);
        QCOMPARE(dump(path), migrated);
    }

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
            QVERIFY2(error.message().contains(QStringLiteral("not a database")), qPrintable(error.message()));
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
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
        QVERIFY(stored.startsWith(QStringLiteral("enc::gAAAAA")));
        QCOMPARE(storage->list_smtp_accounts()[0].password, smtp.password);

        QVERIFY(!storage->list_smtp_accounts()[0].password_unreadable);

        // Another installation key reads the password as empty text, marked as unreadable so
        // that no login is tried with it, and listing still works.
        Storage other(database_path(), std::make_shared<CredentialCrypto>(CredentialCrypto::generate_key()));
        QCOMPARE(other.list_smtp_accounts()[0].password, QString());
        QVERIFY(other.list_smtp_accounts()[0].password_unreadable);
        // Saved back under the wrong key without a new password, the token stays as it was.
        SMTPAccount renamed = other.list_smtp_accounts()[0];
        renamed.name = QStringLiteral("Main renamed");
        other.save_smtp_account(renamed);
        QCOMPARE(stored_text(database_path(), QStringLiteral("smtp_accounts"), QStringLiteral("password"), id), stored);

        if (!python_fernet_available()) QSKIP("python3-cryptography is not installed");
        QFile key_file(cipher_key_path());
        QVERIFY(key_file.open(QIODevice::ReadOnly));
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys\nfrom cryptography.fernet import Fernet\n"
                                     "f = Fernet(sys.stdin.readline().strip().encode())\n"
                                     "sys.stdout.buffer.write(f.decrypt(sys.argv[1].encode()) + b'\\n')\n"
                                     "sys.stdout.write(f.encrypt('from python \\u00e9'.encode()).decode())\n"),
                      stored.mid(5)});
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
        QVERIFY(stored != password);
        QCOMPARE(storage->list_imap_accounts()[0].password, password);
        QVERIFY(!storage->list_imap_accounts()[0].password_unreadable);
    }

    // --- Name rules ------------------------------------------------------------------------------

    void name_rules_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("same_record");
        QTest::addColumn<QString>("error");
        QTest::newRow("workflow, case and blanks") << "workflow" << "Daily Report" << "  daily REPORT " << false
                                                   << "A workflow named 'daily REPORT' already exists.";
        QTest::newRow("workflow itself, new case") << "workflow" << "Daily Report" << "DAILY report" << true << "";
        QTest::newRow("workflow blank") << "workflow" << "Other" << " \t " << false << "Workflow name is required.";
        QTest::newRow("smtp") << "smtp" << "Main" << "main" << false << "An SMTP account named 'main' already exists.";
        QTest::newRow("smtp non-ASCII case differs") << "smtp" << "Äpfel" << "äpfel" << false << "";
        QTest::newRow("smtp blank") << "smtp" << "Main" << "" << false << "SMTP account name is required.";
        QTest::newRow("imap") << "imap" << "Main" << "MAIN" << false << "An IMAP account named 'MAIN' already exists.";
        QTest::newRow("address book") << "book" << "Customers" << "customers " << false
                                      << "An address book named 'customers' already exists.";
        QTest::newRow("address book blank") << "book" << "Customers" << " " << false << "Address book name is required.";
        QTest::newRow("stored with a tab") << "book" << "Customers\t" << "customers" << false
                                           << "An address book named 'customers' already exists.";
        QTest::newRow("tab inside differs") << "book" << "Sales Team" << "Sales\tTeam" << false << "";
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
        const qint64 id = save(stored, std::nullopt);
        const QStringList before = dump(database_path());
        QCOMPARE(error_of([&] { save(name, same_record ? OptionalId(id) : std::nullopt); }), error);
        if (!error.isEmpty()) QCOMPARE(dump(database_path()), before);
    }

    void messages_are_looked_up() {
        TempDataDir data;
        auto storage = data.open_storage(
            [](const QString &key, const QString &) { return QStringLiteral("T:") + key; },
            [](const QString &key, const QString &, const FormatArgs &values) {
                return QStringLiteral("F:%1:%2").arg(key, values.at(QStringLiteral("label")));
            });
        QCOMPARE(error_of([&] { storage->save_workflow(workflow_named(QString())); }),
                 QStringLiteral("T:storage.name_required_workflow"));
        QCOMPARE(error_of([&] { storage->save_mail_template(variant(QString(), QStringLiteral("en"), false)); }),
                 QStringLiteral("T:storage.mail_template_name_required"));
    }

    void names_are_stored_untrimmed_and_ids_follow_the_insert_or_update_rule() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 first = storage->save_workflow(workflow_named(QStringLiteral("  Spaced  "), 0));
        QCOMPARE(storage->get_workflow(first)->name, QStringLiteral("  Spaced  "));
        const qint64 second = storage->save_workflow(workflow_named(QStringLiteral("Doomed")));
        QVERIFY(second > first);
        storage->delete_record(TABLE_WORKFLOWS, second);
        QVERIFY(!storage->get_workflow(second));
        // Saving a record whose row is gone writes nothing and returns its id.
        QCOMPARE(storage->save_workflow(workflow_named(QStringLiteral("Doomed"), second)), second);
        QCOMPARE(storage->list_workflows().size(), size_t(1));
        QVERIFY_THROWS_EXCEPTION(AppError, storage->delete_record(QStringLiteral("sqlite_master"), 1));
    }

    void workflows_round_trip_and_damaged_configs_read_as_defaults() {
        TempDataDir data;
        auto storage = data.open_storage();
        Workflow w = workflow_named(QStringLiteral("Schedule"));
        w.category = QStringLiteral("schedule");
        w.config = default_workflow_config(QStringLiteral("schedule"));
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
        QCOMPARE(stored_text(database_path(), TABLE_WORKFLOWS, QStringLiteral("config_json"), id), to_compact_json(w.config));

        const qint64 other = storage->save_workflow(workflow_named(QStringLiteral("Another")));
        exec(database_path(), QStringLiteral("UPDATE workflows SET config_json = '[1' WHERE id = %1").arg(id));
        const auto workflows = storage->list_workflows();
        QCOMPARE(workflows.size(), size_t(2));
        QCOMPARE(workflows[0].id, OptionalId(other));
        QCOMPARE(to_compact_json(workflows[1].config), to_compact_json(default_workflow_config(QStringLiteral("schedule"))));
        exec(database_path(), QStringLiteral("UPDATE workflows SET config_json = '' WHERE id = %1").arg(id));
        QCOMPARE(to_compact_json(storage->get_workflow(id)->config), QStringLiteral("{}"));
    }

    // --- Run memory ------------------------------------------------------------------------------

    void memory_kept_in_the_configuration_moves_to_its_own_table() {
        TempDataDir data;
        const QString path = database_path();
        exec_create(path, kSchemaWithMemoryInConfig);
        Json with_memory = default_workflow_config(QStringLiteral("send_folder"));
        with_memory["runtime"] = engine_memory();
        Json without_memory = default_workflow_config(QStringLiteral("schedule"));
        const QString insert = QStringLiteral("INSERT INTO workflows (name, category, config_json) VALUES ('%1', 'send_folder', '%2')");
        exec(path, insert.arg(QStringLiteral("Remembering"), to_compact_json(with_memory)));
        exec(path, insert.arg(QStringLiteral("Fresh"), to_compact_json(without_memory)));
        exec(path, insert.arg(QStringLiteral("Damaged"), QStringLiteral("[1")));

        auto storage = data.open_storage();
        // Nothing lost, members in their order, and the configuration as it was without it.
        QCOMPARE(to_compact_json(storage->get_workflow(1)->config), to_compact_json(with_memory));
        QCOMPARE(to_compact_json(storage->get_workflow(2)->config), to_compact_json(without_memory));
        QCOMPARE(stored_text(path, TABLE_WORKFLOWS, QStringLiteral("config_json"), 3), QStringLiteral("[1"));
        Json configured = with_memory;
        configured.erase("runtime");
        QCOMPARE(stored_text(path, TABLE_WORKFLOWS, QStringLiteral("config_json"), 1), to_compact_json(configured));
        for (const Workflow &listed : storage->list_workflows()) QVERIFY(!listed.config.contains("runtime"));
        QCOMPARE(to_compact_json(storage->run_memory_member(1, QStringLiteral("schedule_progress"), QStringLiteral("occurrence"))
                                     .value_or(Json())),
                 QStringLiteral(R"("2026-12-14 09:00:00")"));

        const QStringList migrated = dump(path);
        data.open_storage();
        QCOMPARE(dump(path), migrated);
    }

    void one_handled_item_is_one_small_write() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        const QString config_text = stored_text(database_path(), TABLE_WORKFLOWS, QStringLiteral("config_json"), id);
        QVERIFY(!config_text.contains(QStringLiteral("runtime")));
        const QString rows_before = scalar(database_path(), QStringLiteral("SELECT group_concat(id || value_json) FROM "
                                                                           "workflow_run_memory"));

        // A workflow saved without memory (an editor's save) keeps the stored one.
        Workflow edited = storage->list_workflows().front();
        QVERIFY(!edited.config.contains("runtime"));
        edited.enabled = false;
        storage->save_workflow(edited);
        QCOMPARE(to_compact_json(storage->get_workflow(id)->config["runtime"]), to_compact_json(engine_memory()));

        Json memory = storage->get_workflow(id)->config["runtime"];
        memory["processed_files"]["/in/d.pdf"] = "/in/d.pdf|1|1";
        memory["failed_files"].erase("/in/c.pdf");
        memory["backup_folder_uids"]["INBOX"]["uid"] = 43;
        const qint64 last_id = scalar(database_path(), QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        storage->save_run_memory(id, memory);
        // One row added, one removed, one changed in place; the others untouched.
        QCOMPARE(memory_rows(database_path(), QStringLiteral("id > %1").arg(last_id)), qint64(1));
        QCOMPARE(memory_rows(database_path(), QStringLiteral("member = '/in/c.pdf'")), qint64(0));
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT value_json FROM workflow_run_memory WHERE member = 'INBOX'")),
                 QStringLiteral(R"({"uidvalidity": 7, "uid": 43})"));
        QCOMPARE(stored_text(database_path(), TABLE_WORKFLOWS, QStringLiteral("config_json"), id), config_text);
        QVERIFY(rows_before.contains(scalar(database_path(),
                                            QStringLiteral("SELECT id || value_json FROM workflow_run_memory "
                                                           "WHERE member = '/in/b.pdf'"))));

        // A section that changes kind, and one that goes, leave no rows behind.
        memory["schedule_progress"] = "done";
        memory.erase("processed_messages");
        storage->save_run_memory(id, memory);
        QCOMPARE(to_compact_json(storage->get_workflow(id)->config["runtime"]), to_compact_json(memory));
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));

        // The memory goes with its workflow and does not come back with a late save.
        storage->delete_record(TABLE_WORKFLOWS, id);
        storage->save_run_memory(id, memory);
        QCOMPARE(memory_rows(database_path()), qint64(0));
    }

    // What a run names as changed is written, nothing else: set members as the memory holds
    // them, members it says it removed, and named members the memory no longer holds.
    void named_member_changes_are_written_alone() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        Json memory = storage->get_workflow(id)->config["runtime"];
        const qint64 last_id = scalar(database_path(), QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        const QString kept_row = scalar(database_path(), QStringLiteral("SELECT id || value_json FROM workflow_run_memory "
                                                                        "WHERE member = '/in/a.pdf'"));

        memory["processed_files"]["/in/d.pdf"] = "/in/d.pdf|1|1";
        memory["backup_folder_uids"]["INBOX"]["uid"] = 43;
        memory["failed_files"].erase("/in/c.pdf");
        memory["processed_files"].erase("/in/b.pdf");
        memory["processed_files"]["/in/a.pdf"] = "changed but not named";
        storage->save_run_memory_members(id, memory,
                                         {{"processed_files", "/in/d.pdf"},
                                          {"backup_folder_uids", "INBOX"},
                                          {"failed_files", "/in/c.pdf", true},
                                          {"processed_files", "/in/b.pdf"},
                                          {"processed_files", "/in/never-stored.pdf", true}});

        QCOMPARE(memory_rows(database_path(), QStringLiteral("id > %1").arg(last_id)), qint64(1));
        QCOMPARE(memory_rows(database_path(), QStringLiteral("member IN ('/in/b.pdf', '/in/c.pdf')")), qint64(0));
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT value_json FROM workflow_run_memory WHERE member = 'INBOX'")),
                 QStringLiteral(R"({"uidvalidity": 7, "uid": 43})"));
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT id || value_json FROM workflow_run_memory "
                                                        "WHERE member = '/in/a.pdf'")),
                 kept_row);
        memory["processed_files"]["/in/a.pdf"] = engine_memory()["processed_files"]["/in/a.pdf"];
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));
    }

    // A map that grows entry by entry (the progress of a scheduled occurrence) is written one
    // row per entry once a run names its entries; a memory stored in the earlier shape, the
    // whole map in one row, reads back the same before and after, from a fresh store too.
    void map_members_written_entry_by_entry() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        const QString path = database_path();
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(0));
        Json memory = storage->load_run_memory(id);
        QCOMPARE(to_compact_json(memory), to_compact_json(engine_memory()));
        const auto named = [](const char *member, const std::string &entry, bool removed = false) {
            return RunMemoryChange{"schedule_progress", member, removed, entry};
        };

        memory["schedule_progress"]["sent"]["r3|c@example.com"] = "2026-12-14 09:00:09";
        storage->save_run_memory_members(id, memory, {named("sent", "r3|c@example.com")});
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(2));
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));

        // Each further entry is one row; the others stay as written.
        const qint64 last_id = scalar(path, QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        const QString rows_before = scalar(path, QStringLiteral("SELECT group_concat(id || value_json) FROM "
                                                                "workflow_run_memory WHERE is_member = 2"));
        memory["schedule_progress"]["sent"]["r4|d@example.com"] = "2026-12-14 09:00:11";
        memory["schedule_progress"]["sending"] = Json{{"r5|e@example.com", "2026-12-14 09:00:12"}};
        storage->save_run_memory_members(id, memory,
                                         {named("sent", "r4|d@example.com"), named("sending", "r5|e@example.com")});
        QCOMPARE(memory_rows(path, QStringLiteral("id > %1").arg(last_id)), qint64(3));
        QVERIFY(scalar(path, QStringLiteral("SELECT group_concat(id || value_json) FROM workflow_run_memory WHERE "
                                            "is_member = 2 AND id <= %1")
                                 .arg(last_id)) == rows_before);
        memory["schedule_progress"]["sending"].erase("r5|e@example.com");
        memory["schedule_progress"]["sent"].erase("r3|c@example.com");
        storage->save_run_memory_members(id, memory,
                                         {named("sending", "r5|e@example.com"), named("sent", "r3|c@example.com", true)});
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));

        // A whole save writes the entries that differ; the map turned into a value, or gone,
        // leaves no entry rows behind.
        memory["schedule_progress"]["occurrence"] = "2026-12-15 09:00:00";
        memory["schedule_progress"]["sent"] = Json{{"r1|Grüße@example.com", "2026-12-15 09:00:05"}};
        storage->save_run_memory(id, memory);
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(1));
        memory["schedule_progress"]["sent"] = "done";
        storage->save_run_memory_members(id, memory, {{"schedule_progress", "sent"}});
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(0));
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));
        memory["schedule_progress"]["sent"] = Json{{"r9|z@example.com", "x"}};
        storage->save_run_memory_members(id, memory, {named("sent", "r9|z@example.com")});
        memory.erase("schedule_progress");
        storage->save_run_memory(id, memory);
        QCOMPARE(memory_rows(path, QStringLiteral("section = 'schedule_progress'")), qint64(0));
        QCOMPARE(to_compact_json(data.open_storage()->load_run_memory(id)), to_compact_json(memory));
    }

    void replacing_the_configuration_replaces_the_memories() {
        TempDataDir data;
        auto storage = data.open_storage();
        Workflow old_one = workflow_named(QStringLiteral("Old"));
        old_one.config["runtime"] = engine_memory();
        const qint64 id = storage->save_workflow(old_one);
        Workflow imported = workflow_named(QStringLiteral("Imported"), id);
        Workflow with_memory = workflow_named(QStringLiteral("Carried"), id + 1);
        with_memory.config["runtime"] = Json{{"processed_files", Json{{"/x", "fp"}}}};
        storage->replace_full_config({}, {}, {}, {}, {imported, with_memory});
        QVERIFY(!storage->get_workflow(id)->config.contains("runtime"));
        QCOMPARE(to_compact_json(storage->get_workflow(id + 1)->config["runtime"]),
                 to_compact_json(with_memory.config["runtime"]));
    }

    void memory_writers_on_many_threads() {
        TempDataDir data;
        auto storage = data.open_storage();
        constexpr int kThreads = 4;
        std::vector<qint64> ids;
        for (int t = 0; t < kThreads; ++t) ids.push_back(storage->save_workflow(workflow_named(QString::number(t))));
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                Workflow workflow = *storage->get_workflow(ids[t]);
                for (int i = 0; i < 50; ++i) {
                    try {
                        workflow.config["runtime"]["processed_files"][std::to_string(i)] = "fp";
                        storage->save_run_memory(ids[t], workflow.config["runtime"]);
                        storage->list_workflows();
                    } catch (const std::exception &) {
                        ++failures;
                    }
                }
            });
        for (std::thread &thread : threads) thread.join();
        QCOMPARE(failures.load(), 0);
        for (qint64 id : ids) QCOMPARE(data.open_storage()->load_run_memory(id)["processed_files"].size(), size_t(50));
    }

    // --- Lists and templates -------------------------------------------------------------------

    void lists_are_ordered_by_lower_cased_name() {
        TempDataDir data;
        auto storage = data.open_storage();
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
        storage->save_mail_template(variant(QStringLiteral("a"), QStringLiteral("FR "), false));
        storage->save_mail_template(variant(QStringLiteral("a"), QStringLiteral("en"), false));
        storage->save_mail_template(variant(QStringLiteral("a"), QStringLiteral("de"), false));
        QStringList variants;
        for (const MailTemplate &t : storage->list_mail_templates())
            variants << t.name + QLatin1Char('/') + t.lang_code + (t.is_default_language ? QStringLiteral("*") : QString());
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
        const qint64 en = storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("en"), false));
        QCOMPARE(flags(), QStringList({"en*"}));
        const qint64 de = storage->save_mail_template(variant(QStringLiteral(" offer "), QStringLiteral(" DE"), true));
        QCOMPARE(flags(), QStringList({"de*", "en"}));
        storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("fr"), false));
        QCOMPARE(flags(), QStringList({"de*", "en", "fr"}));
        // A default variant saved without its flag gets it back while no other variant has it.
        storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("de"), false, de));
        QCOMPARE(flags(), QStringList({"de*", "en", "fr"}));
        storage->save_mail_template(variant(QStringLiteral("Offer"), QStringLiteral("en"), true, en));
        QCOMPARE(flags(), QStringList({"en*", "de", "fr"}));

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
        for (int i = 0; i < 4; ++i) storage->save_workflow(workflow_named(QStringLiteral("old %1").arg(i)));
        storage->add_event(EventRecord());
        SMTPAccount smtp;
        smtp.id = 5;
        smtp.name = QStringLiteral("Sender");
        smtp.password = QStringLiteral("pw");
        Workflow w = workflow_named(QStringLiteral("Kept"), 2);
        w.smtp_account_id = 5;
        MailTemplate t = variant(QStringLiteral("T"), QStringLiteral(" EN "), false, 3);
        storage->replace_full_config({smtp}, {}, {t}, {}, {w});

        QCOMPARE(storage->list_workflows().size(), size_t(1));
        QCOMPARE(storage->list_workflows()[0].id, OptionalId(2));
        QCOMPARE(storage->list_smtp_accounts()[0].password, QStringLiteral("pw"));
        QVERIFY(stored_text(database_path(), TABLE_SMTP_ACCOUNTS, QStringLiteral("password"), 5).startsWith("enc::"));
        QCOMPARE(storage->list_mail_templates()[0].lang_code, QStringLiteral("en"));
        QCOMPARE(storage->list_mail_templates()[0].is_default_language, false);  // flags stored as given
        QCOMPARE(storage->list_events().size(), size_t(1));
        // The counter goes on above the replaced workflows: a new one never takes an id that
        // the history of a replaced one still names.
        QCOMPARE(storage->save_workflow(workflow_named(QStringLiteral("Next"))), qint64(5));
    }

    void replace_full_config_failures_change_nothing_data() {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty workflow name") << 0 << "Workflow name is required.";
        QTest::newRow("duplicate after folding") << 1 << "An SMTP account named 'ÄPFEL' already exists.";
        QTest::newRow("duplicate variant") << 2 << "A mail template language 'de' already exists for 't'.";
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
            a.name = QStringLiteral(" ÄPFEL\t");
            accounts.push_back(a);
        }
        if (scenario == 2) {
            templates.push_back(variant(QStringLiteral("T"), QStringLiteral("de"), true));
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
        QCOMPARE(dump(database_path()), before);
    }

    // --- History --------------------------------------------------------------------------------

    void runs_and_events_newest_first() {
        TempDataDir data;
        auto storage = data.open_storage();
        for (int i = 1; i <= 5; ++i) {
            WorkflowRun run;
            run.workflow_id = i % 2;
            run.summary = QString::number(i);
            storage->add_workflow_run(run);
            EventRecord event;
            event.message = QString::number(i);
            storage->add_event(event);
        }
        auto summaries = [](const std::vector<WorkflowRun> &runs) {
            QStringList list;
            for (const WorkflowRun &r : runs) list << r.summary;
            return list.join(u',');
        };
        QCOMPARE(summaries(storage->list_workflow_runs()), QStringLiteral("5,4,3,2,1"));
        QCOMPARE(summaries(storage->list_workflow_runs(2)), QStringLiteral("5,4"));
        QCOMPARE(summaries(storage->list_workflow_runs(std::nullopt, 1)), QStringLiteral("5,3,1"));
        QCOMPARE(storage->count_workflow_runs(), qint64(5));
        QCOMPARE(storage->count_workflow_runs(0), qint64(2));
        const auto events = storage->list_events(3);
        QCOMPARE(events.size(), size_t(3));
        QCOMPARE(events[0].message, QStringLiteral("5"));

        storage->delete_workflow_history(1);
        QCOMPARE(summaries(storage->list_workflow_runs()), QStringLiteral("4,2"));
    }

    void incidents_order_lookup_and_resolution() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 a = storage->add_or_update_error_incident(incident(1, "a", "2024-01-03 10:00:00"));
        const qint64 b = storage->add_or_update_error_incident(
            incident(1, "b", "2024-01-01 10:00:00", "2024-01-05 09:00:00"));
        const qint64 c = storage->add_or_update_error_incident(incident(1, "a", "2024-01-03 10:00:00"));
        const qint64 d = storage->add_or_update_error_incident(incident(2, "a", "2024-01-04 10:00:00"));
        auto ids = [](const std::vector<ErrorIncident> &incidents) {
            QList<qint64> list;
            for (const ErrorIncident &i : incidents) list << *i.id;
            return list;
        };
        QCOMPARE(ids(storage->list_error_incidents()), QList<qint64>({b, d, c, a}));
        QCOMPARE(ids(storage->list_error_incidents(2)), QList<qint64>({b, d}));
        QCOMPARE(ids(storage->list_error_incidents(std::nullopt, 1, false)), QList<qint64>({c, a}));

        QCOMPARE(storage->get_open_error_incident(1, "a")->id, OptionalId(c));
        QVERIFY(!storage->get_open_error_incident(1, "b"));  // resolved
        QVERIFY(!storage->get_open_error_incident(1, " "));
        QVERIFY(!storage->get_open_error_incident(std::nullopt, "a"));

        QCOMPARE(storage->resolve_error_incidents(1, "2024-02-01 08:00:00"), 2);
        QCOMPARE(storage->list_error_incidents(std::nullopt, 1)[0].details, QStringLiteral("boom"));
        ErrorIncident fresh = incident(2, "x", "2024-01-04 11:00:00");
        fresh.details = QString();
        storage->add_or_update_error_incident(fresh);
        QCOMPARE(storage->resolve_error_incidents(2, "2024-02-02 08:00:00", "Sent 3 mails"), 2);
        QStringList details;
        for (const ErrorIncident &i : storage->list_error_incidents(std::nullopt, 2)) details << i.details;
        QCOMPARE(details, QStringList({"Recovered: Sent 3 mails", "boom\nRecovered: Sent 3 mails"}));
        QCOMPARE(storage->resolve_error_incidents(2, "2024-02-03 08:00:00", "again"), 0);
        // An incident resolved earlier keeps its own time.
        QCOMPARE(storage->list_error_incidents(std::nullopt, 1).back().resolved_at, QStringLiteral("2024-01-05 09:00:00"));
    }

    void purge_old_logs_by_retention() {
        TempDataDir data;
        auto storage = data.open_storage();
        const QStringList stamps = {days_ago(30, 1), days_ago(29), QString(), QStringLiteral("yesterday"),
                                    QStringLiteral("2020-13-45 10:00:00"), days_ago(400)};
        // Which stamps survive a 30-day retention.
        const QList<bool> kept = {false, true, true, true, true, false};
        for (const QString &stamp : stamps) {
            EventRecord event;
            event.created_at = stamp;
            event.message = stamp;
            storage->add_event(event);
            WorkflowRun run;
            run.finished_at = stamp;
            run.summary = stamp;
            storage->add_workflow_run(run);
        }
        const qint64 open_old = storage->add_or_update_error_incident(incident(1, "a", days_ago(31)));
        const qint64 resolved_recently =
            storage->add_or_update_error_incident(incident(1, "b", days_ago(40), days_ago(1)));
        const qint64 resolved_long_ago =
            storage->add_or_update_error_incident(incident(1, "c", days_ago(2), days_ago(35)));
        storage->purge_old_logs(30);

        QStringList expected;
        for (int i = int(stamps.size()) - 1; i >= 0; --i)
            if (kept[i]) expected << stamps[i];
        QStringList events;
        for (const EventRecord &e : storage->list_events()) events << e.message;
        QCOMPARE(events, expected);
        QStringList runs;
        for (const WorkflowRun &r : storage->list_workflow_runs()) runs << r.summary;
        QCOMPARE(runs, expected);
        const auto incidents = storage->list_error_incidents();
        QCOMPARE(incidents.size(), size_t(1));
        QCOMPARE(incidents[0].id, OptionalId(resolved_recently));
        Q_UNUSED(open_old);
        Q_UNUSED(resolved_long_ago);
    }

    // Many expired rows, malformed stamps that sort below the cut-off among them: the purge
    // goes through all of them in however many transactions it takes and keeps only the
    // malformed and the recent ones.
    void purge_goes_through_large_histories() {
        TempDataDir data;
        auto storage = data.open_storage();
        {
            SQLite::Database db(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Transaction transaction(db);
            SQLite::Statement event(db, "INSERT INTO events (created_at, message, status, event_type, reference, details)"
                                        " VALUES (?, ?, 'info', 'app', '', '')");
            SQLite::Statement run(db, "INSERT INTO workflow_runs (finished_at, summary, workflow_name, category, started_at,"
                                      " status, detail, stats_json) VALUES (?, ?, '', '', '', 'info', '', '{}')");
            for (int i = 0; i < 3000; ++i) {
                // Every 700th a stamp that reads as no date; every 1000th a recent one.
                const QString stamp = i % 700 == 0   ? QStringLiteral("2020-13-45 10:%1:00").arg(i % 60, 2, 10, QLatin1Char('0'))
                                      : i % 1000 == 1 ? days_ago(1)
                                                      : days_ago(31 + i % 90, i % 24);
                for (SQLite::Statement *statement : {&event, &run}) {
                    statement->bind(1, stamp.toStdString());
                    statement->bind(2, QStringLiteral("row %1").arg(i).toStdString());
                    statement->exec();
                    statement->reset();
                }
            }
            transaction.commit();
        }
        storage->purge_old_logs(30);
        QStringList expected;
        for (int i = 2999; i >= 0; --i)
            if (i % 700 == 0 || i % 1000 == 1) expected << QStringLiteral("row %1").arg(i);
        QStringList events, runs;
        for (const EventRecord &e : storage->list_events(std::nullopt)) events << e.message;
        for (const WorkflowRun &r : storage->list_workflow_runs(std::nullopt)) runs << r.summary;
        QCOMPARE(events, expected);
        QCOMPARE(runs, expected);
    }

    // The totals are kept between calls: runs added later are summed in, a deletion anywhere
    // (purge, workflow history, whole history) is noticed and everything summed again.
    void run_totals_follow_added_and_deleted_runs() {
        TempDataDir data;
        auto storage = data.open_storage();
        const auto add = [&](qint64 workflow, const QString &status, int sent, const QString &finished) {
            WorkflowRun run;
            run.workflow_id = workflow;
            run.status = status;
            run.finished_at = finished;
            run.stats_json = QStringLiteral(R"({"sent": %1, "skipped": 1})").arg(sent);
            storage->add_workflow_run(run);
        };
        const auto totals_text = [&](qint64 workflow) {
            const WorkflowRunTotals t = storage->workflow_run_totals(workflow);
            return QStringLiteral("%1 %2 %3 %4/%5/%6").arg(t.runs).arg(t.sent).arg(t.skipped)
                .arg(t.success_runs).arg(t.warning_runs).arg(t.error_runs);
        };
        add(1, "success", 2, days_ago(40));
        add(1, "error", 0, days_ago(1));
        add(2, "success", 5, days_ago(1));
        QCOMPARE(totals_text(1), QStringLiteral("2 2 2 1/0/1"));
        add(1, "warning", 3, days_ago(0));
        QCOMPARE(totals_text(1), QStringLiteral("3 5 3 1/1/1"));
        storage->purge_old_logs(30);
        QCOMPARE(totals_text(1), QStringLiteral("2 3 2 0/1/1"));
        add(1, "success", 4, days_ago(0));
        // A bound below the runs to sum gives nothing; the totals are still right afterwards.
        QVERIFY(storage->workflow_run_totals_within(1, 0) == std::nullopt);
        QCOMPARE(storage->workflow_run_totals_within(1, 1).value().sent, qint64(7));
        QCOMPARE(totals_text(2), QStringLiteral("1 5 1 1/0/0"));
        storage->delete_workflow_history(2);
        QCOMPARE(totals_text(2), QStringLiteral("0 0 0 0/0/0"));
        // Another store on the same file deletes: the count of the covered runs shows it.
        data.open_storage()->delete_history();
        add(1, "error", 1, days_ago(0));
        QCOMPARE(totals_text(1), QStringLiteral("1 1 1 0/0/1"));
    }

    // A database as the previous version left it (history without the time indexes) opens with
    // every row as it was and gains the indexes; a second start changes nothing.
    void history_indexes_are_added_with_nothing_lost() {
        TempDataDir data;
        const QString path = database_path();
        {
            auto storage = data.open_storage();
            storage->save_workflow(workflow_named(QStringLiteral("Kept")));
            for (const QString &stamp : {days_ago(1), days_ago(5), QString()}) {
                EventRecord event;
                event.created_at = stamp;
                storage->add_event(event);
                WorkflowRun run;
                run.workflow_id = 1;
                run.finished_at = stamp;
                storage->add_workflow_run(run);
            }
            storage->add_or_update_error_incident(incident(1, "a", days_ago(2)));
        }
        const QStringList new_indexes = {"events_by_created_at", "workflow_runs_by_finished_at", "error_incidents_by_stamp"};
        for (const QString &index : new_indexes) exec(path, QStringLiteral("DROP INDEX %1").arg(index));
        QStringList before = dump(path);
        auto storage = data.open_storage();
        QStringList after = dump(path);
        for (const QString &index : new_indexes) {
            const auto line = std::find_if(after.begin(), after.end(),
                                           [&](const QString &l) { return l.startsWith("index|" + index + "|"); });
            QVERIFY2(line != after.end(), qPrintable(index));
            after.erase(line);
        }
        QCOMPARE(after, before);
        const QStringList migrated = dump(path);
        data.open_storage();
        QCOMPARE(dump(path), migrated);
    }

    void delete_history_resets_workflows() {
        TempDataDir data;
        auto storage = data.open_storage();
        Workflow w = workflow_named(QStringLiteral("Ran"));
        w.last_run_at = QStringLiteral("2024-01-01 10:00:00");
        w.last_status = QStringLiteral("error");
        const qint64 id = storage->save_workflow(w);
        storage->add_event(EventRecord());
        storage->add_workflow_run(WorkflowRun());
        storage->add_or_update_error_incident(ErrorIncident());
        storage->delete_history();
        QCOMPARE(storage->get_workflow(id)->last_run_at, QString());
        QCOMPARE(storage->get_workflow(id)->last_status, QStringLiteral("idle"));
        QCOMPARE(storage->count_workflow_runs(), qint64(0));
        QVERIFY(storage->list_events().empty());
        QVERIFY(storage->list_error_incidents().empty());
    }

    void logging_service_stamps_and_serialises() {
        TempDataDir data;
        auto storage = data.open_storage();
        LoggingService log(*storage);
        log.log_event(QStringLiteral("warning"), QStringLiteral("email_send"), QStringLiteral("Sent"), 4, 9,
                      QStringLiteral("file.pdf"), QStringLiteral("more"));
        const EventRecord event = storage->list_events()[0];
        QVERIFY(parse_timestamp(event.created_at));
        QVERIFY(qAbs(parse_timestamp(event.created_at)->secsTo(QDateTime::currentDateTime())) < 60);
        QCOMPARE(event.workflow_id, OptionalId(4));
        QCOMPARE(event.smtp_account_id, OptionalId(9));
        QCOMPARE(event.status + event.event_type + event.message + event.reference + event.details,
                 QStringLiteral("warningemail_sendSentfile.pdfmore"));

        Json stats = Json::object();
        stats["sent"] = 2;
        stats["name"] = "Grüße";
        stats["files"] = Json::array({"a"});
        log.log_run(4, QStringLiteral("Flow"), QStringLiteral("send_folder"), QStringLiteral("2024-01-01 10:00:00"),
                    QStringLiteral("2024-01-01 10:00:05"), QStringLiteral("success"), QStringLiteral("Sent 2"),
                    QString(), stats);
        QCOMPARE(storage->list_workflow_runs()[0].stats_json,
                 QString::fromUtf8(R"({"sent": 2, "name": "Grüße", "files": ["a"]})"));
    }

    void concurrent_writers_wait_for_each_other() {
        TempDataDir data;
        auto storage = data.open_storage();
        constexpr int kThreads = 4;
        constexpr int kWrites = 40;
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kWrites; ++i) {
                    try {
                        EventRecord event;
                        event.message = QStringLiteral("%1-%2").arg(t).arg(i);
                        storage->add_event(event);
                        storage->save_workflow(workflow_named(QStringLiteral("w%1-%2").arg(t).arg(i)));
                        storage->purge_old_logs(30);
                    } catch (const std::exception &) {
                        ++failures;
                    }
                }
            });
        for (std::thread &thread : threads) thread.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(storage->list_events(std::nullopt).size(), size_t(kThreads * kWrites));
        QCOMPARE(storage->list_workflows().size(), size_t(kThreads * kWrites));
    }

private:
    static bool db_has_table(const QString &path, const QString &table) {
        SQLite::Database db = raw(path);
        return db.tableExists(table.toStdString());
    }
    static void exec_create(const QString &path, const char *sql) {
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(sql);
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "tst_storage.moc"
