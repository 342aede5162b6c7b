/*
 * Exercises what runs leave in the store, checking results both through the Storage API and by
 * reading or writing the SQLite file directly on a temporary data directory. The run memory tests
 * seed a workflow with engine_memory() and save whole memories or named member changes. They then
 * compare row ids and values in workflow_run_memory to tell rows rewritten from rows left in
 * place. The history tests add runs, events and incidents, then list, total, purge and delete
 * them, some while another thread or connection writes to the same file. Each `_data` slot feeds
 * rows to the slot of the same name without the suffix.
 */
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/store/storage_rows.h"
#include "envelorix/core/utils.h"
#include "tests/store/storage_test_helpers.h"
#include "tests/support/temp_data_dir.h"

#include <QScopeGuard>
#include <QTest>
#include <QDeadlineTimer>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

using namespace envelorix;
using namespace envelorix::storage_test;
using envelorix::test::TempDataDir;

namespace {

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
    // The sections and their members are deliberately out of sorted order, so every comparison of
    // compact JSON text below also checks that member order survives the trip through the table.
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

// The condition text goes into the SQL verbatim after WHERE; the default "1" is true for every
// row, so memory_rows(path) counts the whole table.
qint64 memory_rows(const QString &path, const QString &where = QStringLiteral("1")) {
    return scalar(path, QStringLiteral("SELECT count(*) FROM workflow_run_memory WHERE %1").arg(where)).toLongLong();
}

// A workflow saved with every kind of memory; its id.
qint64 save_with_engine_memory(const Storage &storage) {
    // The memory goes under config["runtime"], the key the store takes out of config_json and
    // keeps in workflow_run_memory, as the next test checks.
    Workflow workflow = workflow_named(QStringLiteral("Flow"));
    workflow.config["runtime"] = engine_memory();
    // The id save_workflow returns is the one every later memory call and raw query uses.
    return storage.save_workflow(workflow);
}

// `runs` runs and as many events and incidents of each workflow in `workflows`, written
// straight into the database in one transaction.
// The two deletes of a history: all of it ("Delete history"), or one workflow's (a reset).
void history_delete_rows() {
    // Shared by both `_data` slots of the history deletes, so each runs once with a whole delete
    // and once with a single workflow's reset; the test reads the flag as `whole`.
    QTest::addColumn<bool>("whole");
    QTest::newRow("delete history") << true;
    QTest::newRow("reset a workflow") << false;
}

// For workflows {1, 2} and runs 3000 this writes 6000 rows into each of the three tables, 18000 in
// all; one transaction keeps even 120000 rows per table quick to insert.
void add_history_rows(const QString &path, const QList<qint64> &workflows, int runs) {
    // A connection of its own on the file, outside the Storage, so the rows arrive without passing
    // any store logic or kept totals.
    SQLite::Database db = raw(path);
    SQLite::Transaction transaction(db);
    // The parameters are numbered: ?1 is always the workflow id and ?2 the stamp, used for both
    // started_at and finished_at.
    SQLite::Statement run(db, "INSERT INTO workflow_runs (workflow_id, workflow_name, category, started_at, finished_at,"
                              " status, summary, detail, stats_json) VALUES (?1, '', '', ?2, ?2, 'success', 'old', '', '{}')");
    // ?2 comes before ?1 in this VALUES list, but binding by number lets the same bind(1,
    // workflow) and bind(2, stamp) serve all three statements.
    SQLite::Statement event(db, "INSERT INTO events (created_at, workflow_id, status, event_type, reference, message, details)"
                                " VALUES (?2, ?1, 'info', 'workflow', '', 'old', '')");
    SQLite::Statement incident(db, "INSERT INTO error_incidents (workflow_id, workflow_name, category, incident_key, summary,"
                                   " details, first_seen_at, last_seen_at) VALUES (?1, '', '', 'k', 'old', '', ?2, ?2)");
    // Formatted once, outside the loops; every row of every table gets this same stamp.
    const std::string stamp = days_ago(1).toStdString();
    for (qint64 workflow : workflows)
        for (int i = 0; i < runs; ++i)
            for (SQLite::Statement *statement : {&run, &event, &incident}) {
                statement->bind(1, static_cast<int64_t>(workflow));
                statement->bind(2, stamp);
                statement->exec();
                // Returns the prepared statement to its start so the next bind and exec reuse it
                // without preparing it again.
                statement->reset();
            }
    // Only the commit keeps the rows; if an exception leaves the scope first, the Transaction's
    // destructor rolls everything back.
    transaction.commit();
}

// A writer that looks for the write lock every millisecond and gives up after a second: far
// longer than a short transaction, even on a loaded machine or under the sanitizers (a limit
// of 200 ms was once missed there).
int look_for_lock_briefly(void *, int attempt) {
    // SQLite calls a busy handler with a count of earlier calls for the same wait, so count 0
    // marks a new wait; the start time is kept per thread because each connection waits on its own
    // thread.
    thread_local std::chrono::steady_clock::time_point since;
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) since = now;
    // Returning 0 makes SQLite give up and report the database busy, which SQLiteCpp raises as an
    // exception; in the test that marks the save as refused.
    if (now - since >= std::chrono::seconds(1)) return 0;
    // Sleeping 1 ms and returning nonzero asks SQLite to try the lock again, so a wait lasts up to
    // about a thousand tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

}  // namespace

// What runs leave in the store: the run memory and the history, its totals and its purge.
class StorageRunDataTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- Run memory ------------------------------------------------------------------------------

    void memory_kept_in_the_configuration_moves_to_its_own_table() {
        // Every test builds its own TempDataDir, so each starts from an empty data directory.
        TempDataDir data;
        const QString path = database_path();
        // The old tables exist before any Storage opens the file, so the first open finds the
        // older shape and has to move the memory out.
        exec_create(path, kSchemaWithMemoryInConfig);
        Json with_memory = default_workflow_config(QStringLiteral("send_folder"));
        with_memory["runtime"] = engine_memory();
        Json without_memory = default_workflow_config(QStringLiteral("schedule"));
        // The three inserts on a fresh table get ids 1, 2 and 3 in order, which the checks below
        // rely on.
        const QString insert = QStringLiteral("INSERT INTO workflows (name, category, config_json) VALUES ('%1', 'send_folder', '%2')");
        exec(path, insert.arg(QStringLiteral("Remembering"), to_compact_json(with_memory)));
        exec(path, insert.arg(QStringLiteral("Fresh"), to_compact_json(without_memory)));
        // "[1" does not parse as JSON; the check on workflow 3 shows the migration leaves such a
        // configuration exactly as stored instead of failing or emptying it.
        exec(path, insert.arg(QStringLiteral("Damaged"), QStringLiteral("[1")));

        // Opening the store is what runs the migration.
        auto storage = data.open_storage();
        // Nothing lost, members in their order, and the configuration as it was without it.
        QCOMPARE(to_compact_json(storage->get_workflow(1)->config), to_compact_json(with_memory));
        QCOMPARE(to_compact_json(storage->get_workflow(2)->config), to_compact_json(without_memory));
        QCOMPARE(stored_text(path, TABLE_WORKFLOWS, QStringLiteral("config_json"), 3), QStringLiteral("[1"));
        Json configured = with_memory;
        configured.erase("runtime");
        // In the table the configuration is now the inserted one minus "runtime"; the memory lives
        // only in workflow_run_memory.
        QCOMPARE(stored_text(path, TABLE_WORKFLOWS, QStringLiteral("config_json"), 1), to_compact_json(configured));
        // Unlike get_workflow, list_workflows leaves the memory out of every configuration.
        for (const Workflow &listed : storage->list_workflows()) QVERIFY(!listed.config.contains("runtime"));
        // member() reads a single member of one section straight from the table; value_or(Json())
        // turns a missing member into null, which would fail the comparison.
        QCOMPARE(to_compact_json(storage->run_memory().member(1, QStringLiteral("schedule_progress"), QStringLiteral("occurrence"))
                                     .value_or(Json())),
                 QStringLiteral(R"("2026-12-14 09:00:00")"));

        // A snapshot after the first migration; a second open must leave the file identical,
        // showing the migration does not run again or double the rows.
        const QStringList migrated = dump(path);
        data.open_storage();
        QCOMPARE(dump(path), migrated);
    }

    void one_handled_item_is_one_small_write() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        // Kept to show later that no memory save ever rewrites config_json.
        const QString config_text = stored_text(database_path(), TABLE_WORKFLOWS, QStringLiteral("config_json"), id);
        QVERIFY(!config_text.contains(QStringLiteral("runtime")));
        // Joining each row's id with its value makes a fingerprint: a row left in place shows the
        // same id and value, while one deleted and inserted again shows a new id.
        const QString rows_before = scalar(database_path(), QStringLiteral("SELECT group_concat(id || value_json) FROM "
                                                                           "workflow_run_memory"));

        // A workflow saved without memory (an editor's save) keeps the stored one.
        Workflow edited = storage->list_workflows().front();
        QVERIFY(!edited.config.contains("runtime"));
        edited.enabled = false;
        storage->save_workflow(edited);
        // Saving a workflow without "runtime" keeps the stored memory rather than clearing it.
        QCOMPARE(to_compact_json(storage->get_workflow(id)->config["runtime"]), to_compact_json(engine_memory()));

        Json memory = storage->get_workflow(id)->config["runtime"];
        memory["processed_files"]["/in/d.pdf"] = "/in/d.pdf|1|1";
        memory["failed_files"].erase("/in/c.pdf");
        memory["backup_folder_uids"]["INBOX"]["uid"] = 43;
        // The highest id before the save; rows the save inserts show up with ids above it.
        const qint64 last_id = scalar(database_path(), QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        storage->run_memory().save(id, memory);
        // One row added, one removed, one changed in place; the others untouched.
        QCOMPARE(memory_rows(database_path(), QStringLiteral("id > %1").arg(last_id)), qint64(1));
        QCOMPARE(memory_rows(database_path(), QStringLiteral("member = '/in/c.pdf'")), qint64(0));
        // The store writes values with ": " and ", " separators and keeps the members in their
        // order, so the stored text is exactly this.
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT value_json FROM workflow_run_memory WHERE member = 'INBOX'")),
                 QStringLiteral(R"({"uidvalidity": 7, "uid": 43})"));
        // The configuration text is byte for byte what it was before the memory save.
        QCOMPARE(stored_text(database_path(), TABLE_WORKFLOWS, QStringLiteral("config_json"), id), config_text);
        // The /in/b.pdf row, id and value together, is found in the fingerprint taken before any
        // save, so that row was never rewritten.
        QVERIFY(rows_before.contains(scalar(database_path(),
                                            QStringLiteral("SELECT id || value_json FROM workflow_run_memory "
                                                           "WHERE member = '/in/b.pdf'"))));

        // A section that changes kind, and one that goes, leave no rows behind.
        memory["schedule_progress"] = "done";
        memory.erase("processed_messages");
        storage->run_memory().save(id, memory);
        QCOMPARE(to_compact_json(storage->get_workflow(id)->config["runtime"]), to_compact_json(memory));
        // A fresh store has nothing cached, so its load shows what the table really holds, not a
        // copy kept in memory.
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));

        // The memory goes with its workflow and does not come back with a late save.
        storage->delete_record(TABLE_WORKFLOWS, id);
        storage->run_memory().save(id, memory);
        QCOMPARE(memory_rows(database_path()), qint64(0));
    }

    // A member stored as a flat object of plain texts, whole numbers and flags (the record of a
    // watched file) reads back as the parser reads it, however it is spaced; anything else (an
    // escape, a nested value, a number beyond 18 digits, a repeated name, something after it) is
    // read by the parser.
    void members_read_back_as_the_parser_reads_them_data() {
        // Each row is the text stored as the value of one member, written raw into the table so
        // the store's read path alone decides the result.
        QTest::addColumn<QString>("stored");
        // A flat object of texts and whole numbers with no spacing, the plainest case.
        QTest::newRow("compact") << QString::fromUtf8("{\"state\":\"done\",\"size\":24,\"modified\":1797520014,\"nsecs\":0,\"inode\":42}");
        QTest::newRow("spaced") << QString::fromUtf8(" { \"state\" : \"mailed\" , \"size\": 24, \"actions\": \"x\" } ");
        QTest::newRow("a negative number and flags") << QString::fromUtf8("{\"seen_at\": -1, \"possibly_sent\": true, \"error_report_sent\": false}");
        QTest::newRow("empty") << QString::fromUtf8("{}");
        QTest::newRow("an escape") << QString::fromUtf8("{\"path\": \"a\\\"b\"}");
        QTest::newRow("a nested value") << QString::fromUtf8("{\"actions\": [\"move_file_to\"], \"size\": 1}");
        QTest::newRow("not ASCII") << QString::fromUtf8("{\"path\": \"/in/Fräulein.pdf\"}");
        // Nineteen digits still fit a signed 64-bit integer, so both ways of reading must give the
        // same number of the same kind.
        QTest::newRow("a number of 19 digits") << QString::fromUtf8("{\"size\": 1234567890123456789}");
        // Whichever value the parser keeps for the repeated name, the load must keep the same one.
        QTest::newRow("a repeated name") << QString::fromUtf8("{\"size\": 1, \"size\": 2}");
        QTest::newRow("something after it") << QString::fromUtf8("{\"size\": 1} x");
        // 1.5 must come back as a floating-point number, not an integer, which the hash check
        // below catches.
        QTest::newRow("a fraction") << QString::fromUtf8("{\"size\": 1.5}");
    }
    void members_read_back_as_the_parser_reads_them() {
        QFETCH(QString, stored);
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = storage->save_workflow(workflow_named(QStringLiteral("Flow")));
        {
            // A raw read-write connection beside the store's, so rows go in exactly as written
            // here.
            SQLite::Database db(QFile::encodeName(database_path()).toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement insert(db, "INSERT INTO workflow_run_memory (workflow_id, section, is_member, member, "
                                         "value_json) VALUES (?, 'file_records', ?, ?, ?)");
            // The first row, is_member 0 and value "{}", stands for the section file_records
            // itself as an object; the second, is_member 1, is its member "m" holding the text
            // under test.
            for (const auto &[is_member, member, value] : {std::tuple(0, std::string(), std::string("{}")),
                                                          std::tuple(1, std::string("m"), stored.toStdString())}) {
                insert.bind(1, static_cast<int64_t>(id));
                insert.bind(2, is_member);
                insert.bind(3, member);
                insert.bind(4, value);
                insert.exec();
                insert.reset();
            }
        }
        // load() assembles the section from both rows, so the member is read through the store's
        // own path.
        const Json loaded = storage->run_memory().load(id)["file_records"]["m"];
        const Json parsed = parse_json_text(stored, Json());
        // Same dump text alone cannot tell a signed 24 from an unsigned 24, since both print as
        // "24".
        QCOMPARE(QString::fromStdString(loaded.dump()), QString::fromStdString(parsed.dump()));
        QCOMPARE(std::hash<Json>()(loaded), std::hash<Json>()(parsed));  // the same kinds of number too
    }

    // What a run names as changed is written, nothing else: set members as the memory holds
    // them, members it says it removed, and named members the memory no longer holds.
    void named_member_changes_are_written_alone() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        Json memory = storage->get_workflow(id)->config["runtime"];
        const qint64 last_id = scalar(database_path(), QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        // The /in/a.pdf row's id and value before the save, to show that a change not named is
        // never written.
        const QString kept_row = scalar(database_path(), QStringLiteral("SELECT id || value_json FROM workflow_run_memory "
                                                                        "WHERE member = '/in/a.pdf'"));

        memory["processed_files"]["/in/d.pdf"] = "/in/d.pdf|1|1";
        memory["backup_folder_uids"]["INBOX"]["uid"] = 43;
        memory["failed_files"].erase("/in/c.pdf");
        memory["processed_files"].erase("/in/b.pdf");
        // Changed in the memory but not named in the list, so save_members must leave its row
        // alone.
        memory["processed_files"]["/in/a.pdf"] = "changed but not named";
        // Each change gives section and member, and optionally a removed flag; /in/b.pdf is named
        // without the flag but is absent from the memory, so it is deleted too, and
        // /in/never-stored.pdf flagged removed has no row to delete.
        storage->run_memory().save_members(id, memory,
                                         {{"processed_files", "/in/d.pdf"},
                                          {"backup_folder_uids", "INBOX"},
                                          {"failed_files", "/in/c.pdf", true},
                                          {"processed_files", "/in/b.pdf"},
                                          {"processed_files", "/in/never-stored.pdf", true}});

        // Of all the changes only /in/d.pdf adds a row; INBOX is updated where it stands.
        QCOMPARE(memory_rows(database_path(), QStringLiteral("id > %1").arg(last_id)), qint64(1));
        QCOMPARE(memory_rows(database_path(), QStringLiteral("member IN ('/in/b.pdf', '/in/c.pdf')")), qint64(0));
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT value_json FROM workflow_run_memory WHERE member = 'INBOX'")),
                 QStringLiteral(R"({"uidvalidity": 7, "uid": 43})"));
        // Same id and same old value, so the unnamed change to /in/a.pdf did not reach the table.
        QCOMPARE(scalar(database_path(), QStringLiteral("SELECT id || value_json FROM workflow_run_memory "
                                                        "WHERE member = '/in/a.pdf'")),
                 kept_row);
        // The expectation takes back the stored /in/a.pdf value, since that change was never
        // written; otherwise the memories match.
        memory["processed_files"]["/in/a.pdf"] = engine_memory()["processed_files"]["/in/a.pdf"];
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));
    }

    // A map that grows entry by entry (the progress of a scheduled occurrence) is written one
    // row per entry once a run names its entries; a memory stored in the earlier shape, the
    // whole map in one row, reads back the same before and after, from a fresh store too.
    void map_members_written_entry_by_entry() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        const QString path = database_path();
        // Before any entry is named the whole sent map sits in one member row, so no row has
        // is_member 2.
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(0));
        Json memory = storage->run_memory().load(id);
        QCOMPARE(to_compact_json(memory), to_compact_json(engine_memory()));
        // A change naming one entry of a map inside schedule_progress; the fourth field is the
        // entry's key.
        const auto named = [](const char *member, const std::string &entry, bool removed = false) {
            return RunMemoryChange{"schedule_progress", member, removed, entry};
        };

        memory["schedule_progress"]["sent"]["r3|c@example.com"] = "2026-12-14 09:00:09";
        // Naming an entry splits sent into rows per entry: r1, already held, and the new r3 give
        // two entry rows.
        storage->run_memory().save_members(id, memory, {named("sent", "r3|c@example.com")});
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(2));
        // The split form reads back as the same memory in a fresh store, order included.
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));

        // Each further entry is one row; the others stay as written.
        const qint64 last_id = scalar(path, QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        const QString rows_before = scalar(path, QStringLiteral("SELECT group_concat(id || value_json) FROM "
                                                                "workflow_run_memory WHERE is_member = 2"));
        // r4 extends sent, and sending is a map that did not exist before, holding r5.
        memory["schedule_progress"]["sent"]["r4|d@example.com"] = "2026-12-14 09:00:11";
        memory["schedule_progress"]["sending"] = Json{{"r5|e@example.com", "2026-12-14 09:00:12"}};
        storage->run_memory().save_members(id, memory,
                                         {named("sent", "r4|d@example.com"), named("sending", "r5|e@example.com")});
        // Three rows above the old highest id: the two new entries, plus one for the new sending
        // map itself.
        QCOMPARE(memory_rows(path, QStringLiteral("id > %1").arg(last_id)), qint64(3));
        // Every entry row that existed before keeps its id and value.
        QVERIFY(scalar(path, QStringLiteral("SELECT group_concat(id || value_json) FROM workflow_run_memory WHERE "
                                            "is_member = 2 AND id <= %1")
                                 .arg(last_id)) == rows_before);
        // r5 is named without the removed flag but is gone from the memory, so it is deleted; r3
        // is named with the flag.
        memory["schedule_progress"]["sending"].erase("r5|e@example.com");
        memory["schedule_progress"]["sent"].erase("r3|c@example.com");
        storage->run_memory().save_members(id, memory,
                                         {named("sending", "r5|e@example.com"), named("sent", "r3|c@example.com", true)});
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));

        // A whole save writes the entries that differ; the map turned into a value, or gone,
        // leaves no entry rows behind.
        memory["schedule_progress"]["occurrence"] = "2026-12-15 09:00:00";
        memory["schedule_progress"]["sent"] = Json{{"r1|Grüße@example.com", "2026-12-15 09:00:05"}};
        storage->run_memory().save(id, memory);
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));
        // Only r1 remains as an entry row; the now empty sending map leaves none.
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(1));
        memory["schedule_progress"]["sent"] = "done";
        // Naming sent itself, without an entry, rewrites the member as a whole; as plain text it
        // leaves no entry rows.
        storage->run_memory().save_members(id, memory, {{"schedule_progress", "sent"}});
        QCOMPARE(memory_rows(path, QStringLiteral("is_member = 2")), qint64(0));
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));
        // sent becomes a map again through a named entry, making entry rows once more before the
        // section goes.
        memory["schedule_progress"]["sent"] = Json{{"r9|z@example.com", "x"}};
        storage->run_memory().save_members(id, memory, {named("sent", "r9|z@example.com")});
        memory.erase("schedule_progress");
        // With schedule_progress erased, the whole save removes every row of that section, member
        // and entry rows alike.
        storage->run_memory().save(id, memory);
        QCOMPARE(memory_rows(path, QStringLiteral("section = 'schedule_progress'")), qint64(0));
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));
    }

    void saves_write_what_differs_data() {
        // Each row runs the whole test once with the real name hash and once with every name
        // hashing alike.
        QTest::addColumn<bool>("names_share_a_hash");
        QTest::newRow("names apart") << false;
        QTest::newRow("every name under one hash") << true;
    }

    // A save compares against what the store last read or wrote, known by hashes; whatever
    // the hashes of the names, every change reaches the table and nothing else moves: members
    // changed, removed and added again, a new name holding another's value, a section that
    // changes kind, and the entries of a map kept one row per entry.
    void saves_write_what_differs() {
        QFETCH(bool, names_share_a_hash);
        // store_detail::stored_name_hash can be replaced at run time; the standard one is kept to
        // put back.
        const auto standard_hash = store_detail::stored_name_hash;
        // With every name hashed to 7, the store cannot tell members apart by hash alone; this row
        // checks that saves still reach the right rows.
        if (names_share_a_hash) store_detail::stored_name_hash = [](std::string_view) { return std::uint64_t(7); };
        // QCOMPARE returns from the slot on failure, so the guard puts the standard hash back even
        // then, and no later row or test runs with the constant one.
        const auto restore = qScopeGuard([&] { store_detail::stored_name_hash = standard_hash; });
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        const QString path = database_path();
        Json memory = storage->run_memory().load(id);
        // Every row's id, member and value in one text, a fingerprint of the whole table.
        const auto rows = [&] { return scalar(path, QStringLiteral("SELECT group_concat(id || member || value_json, '; ') "
                                                                   "FROM workflow_run_memory")); };
        // A fresh store's load reads the table, so this is true only when the table holds exactly
        // the memory kept here.
        const auto stored_as_held = [&] {
            return to_compact_json(data.open_storage()->run_memory().load(id)) == to_compact_json(memory);
        };
        const auto named = [](const char *member, const std::string &entry, bool removed = false) {
            return RunMemoryChange{"schedule_progress", member, removed, entry};
        };

        // Saved unchanged, nothing is written.
        const QString untouched = rows();
        // Nothing differs from what the store last read, so nothing may be written, not even an
        // update that keeps the same value.
        storage->run_memory().save(id, memory);
        QCOMPARE(rows(), untouched);

        // One member changed and one removed in a single whole save.
        memory["processed_files"]["/in/a.pdf"] = "/in/a.pdf|11|1700000005";
        memory["processed_files"].erase("/in/b.pdf");
        storage->run_memory().save(id, memory);
        QVERIFY(stored_as_held());
        // /in/b.pdf returns with its earlier value, and /in/e.pdf takes a's value while a goes: a
        // new name holding a value the store has seen under another name.
        memory["processed_files"]["/in/b.pdf"] = "/in/b.pdf|20|1700000001";
        memory["processed_files"]["/in/e.pdf"] = memory["processed_files"]["/in/a.pdf"];
        memory["processed_files"].erase("/in/a.pdf");
        storage->run_memory().save(id, memory);
        QVERIFY(stored_as_held());

        // The section turns from a map into plain text and then back into a map with one member.
        memory["processed_messages"] = "none";
        storage->run_memory().save(id, memory);
        QVERIFY(stored_as_held());
        memory["processed_messages"] = Json{{"message-id:<1@x>", "2026-01-01 10:00:00"}};
        storage->run_memory().save(id, memory);
        QVERIFY(stored_as_held());

        // Named members: one holding another's value, one removed, one named but unchanged.
        memory["pending_file_actions"]["/in/f.pdf"] = memory["pending_file_actions"]["/in/a.pdf"];
        memory["processed_files"].erase("/in/b.pdf");
        storage->run_memory().save_members(id, memory,
                                           {{"pending_file_actions", "/in/f.pdf"},
                                            {"processed_files", "/in/b.pdf", true},
                                            {"processed_files", "/in/e.pdf"}});
        QVERIFY(stored_as_held());
        // /in/a.pdf was erased earlier, so naming it now adds it back with a new value.
        memory["processed_files"]["/in/a.pdf"] = "/in/a.pdf|12|1700000006";
        storage->run_memory().save_members(id, memory, {{"processed_files", "/in/a.pdf"}});
        QVERIFY(stored_as_held());

        // Entries of a map, named and by a whole save.
        memory["schedule_progress"]["sent"]["r3|c@example.com"] = "2026-12-14 09:00:09";
        storage->run_memory().save_members(id, memory, {named("sent", "r3|c@example.com")});
        // r4 copies r3's value while r1 is removed, both named as entries of sent.
        memory["schedule_progress"]["sent"]["r4|d@example.com"] = memory["schedule_progress"]["sent"]["r3|c@example.com"];
        memory["schedule_progress"]["sent"].erase("r1|Grüße@example.com");
        storage->run_memory().save_members(id, memory,
                                           {named("sent", "r4|d@example.com"), named("sent", "r1|Grüße@example.com", true)});
        QVERIFY(stored_as_held());
        // A whole save over entry rows: r1 comes back, r3 goes, and passed turns from a map into
        // plain text.
        memory["schedule_progress"]["sent"]["r1|Grüße@example.com"] = "again";
        memory["schedule_progress"]["sent"].erase("r3|c@example.com");
        memory["schedule_progress"]["passed"] = "done";
        storage->run_memory().save(id, memory);
        QVERIFY(stored_as_held());
        const QString settled = rows();
        // Saving the settled memory again, by this store and by a fresh one without any picture of
        // the rows, must write nothing.
        storage->run_memory().save(id, memory);
        data.open_storage()->run_memory().save(id, memory);
        QCOMPARE(rows(), settled);
    }

    // An entry that goes over to another map (a row noted as being sent, then recorded as
    // sent) keeps its row when that row is the newest, and reads back last in its new map
    // either way, also when it is an older row (a note left standing by a crash).
    void an_entry_moved_between_maps_reads_back_last() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = save_with_engine_memory(*storage);
        const QString path = database_path();
        Json memory = storage->run_memory().load(id);
        Json &progress = memory["schedule_progress"];
        const auto named = [](const char *member, const std::string &entry, bool removed = false) {
            return RunMemoryChange{"schedule_progress", member, removed, entry};
        };
        // The highest row id in the table, that is, the row written last.
        const auto newest_row = [&] {
            return scalar(path, QStringLiteral("SELECT max(id) FROM workflow_run_memory")).toLongLong();
        };
        // Entry rows store their member as a JSON array of the map's name and the entry's key,
        // which is the text these lookups pass.
        const auto row_of = [&](const QString &member) {
            return scalar(path, QStringLiteral("SELECT id FROM workflow_run_memory WHERE member = '%1'").arg(member))
                .toLongLong();
        };
        // r7 goes into sending and r3 into sent; both now live in rows per entry.
        progress["sending"] = Json{{"r7|old@example.com", "2026-12-14 09:00:01"}};
        progress["sent"]["r3|c@example.com"] = "2026-12-14 09:00:03";
        storage->run_memory().save_members(id, memory,
                                         {named("sending", "r7|old@example.com"), named("sent", "r3|c@example.com")});

        progress["sending"]["r5|e@example.com"] = "2026-12-14 09:00:05";
        storage->run_memory().save_members(id, memory, {named("sending", "r5|e@example.com")});
        // The row just written for r5 in sending is the newest in the table.
        const qint64 noted = newest_row();
        progress["sending"].erase("r5|e@example.com");
        progress["sent"]["r5|e@example.com"] = "2026-12-14 09:00:06";
        // r5 leaves sending and enters sent in one save naming both places.
        storage->run_memory().save_members(id, memory,
                                         {named("sending", "r5|e@example.com"), named("sent", "r5|e@example.com")});
        // No row was added: the newest row is still r5's, updated to its new map.
        QCOMPARE(newest_row(), noted);
        // The same row now carries sent as its map, so the entry moved in place rather than being
        // deleted and inserted.
        QCOMPARE(row_of(QStringLiteral(R"(["sent", "r5|e@example.com"])")), noted);
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));

        // r7's row is older than others, so updating it in place would sort it before them; the
        // load must still list it last in sent, as the memory here holds it.
        progress["sending"].erase("r7|old@example.com");
        progress["sent"]["r7|old@example.com"] = "2026-12-14 09:00:07";
        storage->run_memory().save_members(id, memory,
                                         {named("sending", "r7|old@example.com"), named("sent", "r7|old@example.com")});
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));

        // The store's own picture of its rows followed both moves.
        progress["sent"].erase("r5|e@example.com");
        progress["sent"].erase("r7|old@example.com");
        storage->run_memory().save_members(
            id, memory, {named("sent", "r5|e@example.com", true), named("sent", "r7|old@example.com", true)});
        QCOMPARE(to_compact_json(data.open_storage()->run_memory().load(id)), to_compact_json(memory));
        QCOMPARE(memory_rows(path, QStringLiteral("member LIKE '%r5|%' OR member LIKE '%r7|%'")), qint64(0));
    }

    void replacing_the_configuration_replaces_the_memories() {
        TempDataDir data;
        auto storage = data.open_storage();
        Workflow old_one = workflow_named(QStringLiteral("Old"));
        old_one.config["runtime"] = engine_memory();
        const qint64 id = storage->save_workflow(old_one);
        // Imported reuses the old workflow's id but carries no memory; Carried, with the next id,
        // brings a memory of its own.
        Workflow imported = workflow_named(QStringLiteral("Imported"), id);
        Workflow with_memory = workflow_named(QStringLiteral("Carried"), id + 1);
        with_memory.config["runtime"] = Json{{"processed_files", Json{{"/x", "fp"}}}};
        // Only the workflow list is filled; the other four are left empty.
        storage->replace_full_config({}, {}, {}, {}, {imported, with_memory});
        // The configuration replaced with one without memory drops the old memory too.
        QVERIFY(!storage->get_workflow(id)->config.contains("runtime"));
        QCOMPARE(to_compact_json(storage->get_workflow(id + 1)->config["runtime"]),
                 to_compact_json(with_memory.config["runtime"]));
    }

    // A memory handed back after a run's last save is given to the next load only while no
    // write of it came between: by this store, or by another process's (a store of its own on
    // the same file, as the program before a restart). The load always reads as the table.
    void memory_kept_after_a_run_sees_every_later_write_data() {
        // Thirteen cases: nothing written, and six kinds of write each done by this store or by a
        // second store on the same file, plus a delete and a full replace done only by the second.
        QTest::addColumn<QString>("writer");
        for (const char *writer : {"none", "this store: whole save", "this store: one member", "this store: the window's save",
                                   "this store: cleared", "this store: an import", "another store: whole save",
                                   "another store: one member", "another store: the window's save", "another store: cleared",
                                   "another store: an import", "another store: workflow deleted",
                                   "another store: configuration replaced"})
            QTest::newRow(writer) << QString::fromLatin1(writer);
    }
    void memory_kept_after_a_run_sees_every_later_write() {
        QFETCH(QString, writer);
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 id = storage->save_workflow(workflow_named(QStringLiteral("Files")));
        Json memory = engine_memory();
        // Json(memory) hands over a separate copy, so `memory` stays as the expected value for the
        // case where nothing writes.
        storage->run_memory().save_and_keep(id, Json(memory));
        // A second Storage on the same file, standing in for another process.
        auto other = data.open_storage();
        const std::shared_ptr<Storage> &by = writer.startsWith(QLatin1String("this")) ? storage : other;
        Json changed = memory;
        changed["processed_files"]["/srv/new.pdf"] = "/srv/new.pdf|1|2";
        // The workflow read through the second store with the changed memory under "runtime", used
        // by the window's save, the import and the full replace.
        Workflow edited = *other->get_workflow(id, false);
        edited.config["runtime"] = changed;
        if (writer.endsWith(QLatin1String("whole save"))) by->run_memory().save(id, changed);
        else if (writer.endsWith(QLatin1String("one member"))) by->run_memory().save_members(id, changed, {{"processed_files", "/srv/new.pdf"}});
        else if (writer.endsWith(QLatin1String("the window's save"))) by->save_workflow(edited);
        else if (writer.endsWith(QLatin1String("an import"))) by->save_workflow(edited, true);
        else if (writer.endsWith(QLatin1String("cleared"))) by->run_memory().clear(id);
        else if (writer.endsWith(QLatin1String("workflow deleted"))) by->delete_record(TABLE_WORKFLOWS, id);
        else if (writer.endsWith(QLatin1String("configuration replaced"))) by->replace_full_config({}, {}, {}, {}, {edited});
        // A fresh store shows what the table holds after the write.
        const QString stored = to_compact_json(data.open_storage()->run_memory().load(id));
        // With no write the kept memory stands; a clear or a deleted workflow leaves an empty
        // object; every other write leaves the changed memory.
        QCOMPARE(stored, to_compact_json(writer == QLatin1String("none") ? memory
                                         : writer.endsWith(QLatin1String("cleared")) || writer.endsWith(QLatin1String("deleted")) ? Json::object()
                                                                                                                               : changed));
        // The first store's load may hand back the kept memory, but only when no write came
        // between; here it must equal the table.
        QCOMPARE(to_compact_json(storage->run_memory().load(id)), stored);
        // Handed out once: the next load reads the table.
        QCOMPARE(to_compact_json(storage->run_memory().load(id)), stored);
    }

    void memory_writers_on_many_threads() {
        TempDataDir data;
        auto storage = data.open_storage();
        // Each thread owns one workflow, so the memories never overlap and only the shared Storage
        // is contended.
        constexpr int kThreads = 4;
        std::vector<qint64> ids;
        for (int t = 0; t < kThreads; ++t) ids.push_back(storage->save_workflow(workflow_named(QString::number(t))));
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Every thread works on its own copy of its workflow and shares nothing but the
                // Storage.
                Workflow workflow = *storage->get_workflow(ids[t]);
                for (int i = 0; i < 50; ++i) {
                    try {
                        // Key i is added on every pass, so each save carries one member more than
                        // the last.
                        workflow.config["runtime"]["processed_files"][std::to_string(i)] = "fp";
                        storage->run_memory().save(ids[t], workflow.config["runtime"]);
                        // A read mixed in between writes, so reads and writes on the shared store
                        // interleave across threads.
                        storage->list_workflows();
                    } catch (const std::exception &) {
                        ++failures;
                    }
                }
            });
        for (std::thread &thread : threads) thread.join();
        QCOMPARE(failures.load(), 0);
        // Fifty passes leave keys "0" to "49": every save of every thread must have reached the
        // table.
        for (qint64 id : ids) QCOMPARE(data.open_storage()->run_memory().load(id)["processed_files"].size(), size_t(50));
    }

    // --- History --------------------------------------------------------------------------------

    void runs_and_events_newest_first() {
        TempDataDir data;
        auto storage = data.open_storage();
        for (int i = 1; i <= 5; ++i) {
            WorkflowRun run;
            // Runs 1, 3 and 5 belong to workflow 1; runs 2 and 4 to workflow 0.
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
        // Listed newest first, by the order they were added.
        QCOMPARE(summaries(storage->list_workflow_runs()), QStringLiteral("5,4,3,2,1"));
        QCOMPARE(summaries(storage->list_workflow_runs(2)), QStringLiteral("5,4"));
        // The first argument is a limit and the second a workflow; only runs 5, 3 and 1 belong to
        // workflow 1.
        QCOMPARE(summaries(storage->list_workflow_runs(std::nullopt, 1)), QStringLiteral("5,3,1"));
        QCOMPARE(storage->count_workflow_runs(), qint64(5));
        QCOMPARE(storage->count_workflow_runs(0), qint64(2));
        const auto events = storage->list_events(3);
        QCOMPARE(events.size(), size_t(3));
        QCOMPARE(events[0].message, QStringLiteral("5"));

        // Only workflow 1's runs go; workflow 0's runs 4 and 2 stay.
        storage->retention().delete_workflow_history(1);
        QCOMPARE(summaries(storage->list_workflow_runs()), QStringLiteral("4,2"));
    }

    // What lists show of a run is read without its delivery list; the run read alone is whole.
    void run_summaries_leave_the_delivery_list_data() {
        QTest::addColumn<QString>("stats");
        QTest::addColumn<QString>("summary_stats");
        // The delivery list is removed and the rest kept in its order, written compact with the
        // non-ASCII text as it was.
        QTest::newRow("deliveries left out, the rest in its order")
            << QString::fromUtf8(R"({"sent": 2, "delivery_details": [{"reference": "a.pdf"}, {"reference": "b.pdf"}], "failed": 0, "name": "Grüße"})")
            << QString::fromUtf8(R"({"sent":2,"failed":0,"name":"Grüße"})");
        QTest::newRow("no delivery list") << QStringLiteral(R"({"manual": true})") << QStringLiteral(R"({"manual":true})");
        // Text that is not a JSON object is passed through untouched instead of being dropped or
        // failing the list.
        QTest::newRow("not JSON, as stored") << QStringLiteral("{broken") << QStringLiteral("{broken");
        QTest::newRow("not an object, as stored") << QStringLiteral("[1, 2]") << QStringLiteral("[1, 2]");
        QTest::newRow("empty") << QString() << QString();
    }
    void run_summaries_leave_the_delivery_list() {
        QFETCH(QString, stats);
        QFETCH(QString, summary_stats);
        TempDataDir data;
        auto storage = data.open_storage();
        WorkflowRun run;
        run.workflow_id = 3;
        run.workflow_name = QStringLiteral("Invoices");
        run.category = QStringLiteral("send_folder");
        run.status = QStringLiteral("success");
        run.summary = QStringLiteral("Sent 2 emails");
        run.detail = QStringLiteral("Matched 2 files.");
        run.started_at = QStringLiteral("2024-01-01 10:00:00");
        run.finished_at = QStringLiteral("2024-01-01 10:00:05");
        run.stats_json = stats;
        // The id is kept on the run so it can be compared field by field below.
        run.id = storage->add_workflow_run(run);
        // A second run of no workflow, so the workflow filter has something to leave out.
        storage->add_workflow_run(WorkflowRun{});

        const auto text = [](const WorkflowRun &r) {
            return QStringList{QString::number(r.id.value_or(0)), QString::number(r.workflow_id.value_or(0)),
                               r.workflow_name, r.category, r.started_at, r.finished_at, r.status, r.summary, r.detail,
                               r.stats_json}
                .join(u'|');
        };
        // A limit of 5 and workflow 3: only the run added first matches.
        const std::vector<WorkflowRun> listed = storage->list_workflow_run_summaries(5, 3);
        QCOMPARE(listed.size(), size_t(1));
        WorkflowRun expected = run;
        expected.stats_json = summary_stats;
        // Every field joined into one text, so any field changed by the summary read shows up.
        QCOMPARE(text(listed[0]), text(expected));
        QCOMPARE(storage->list_workflow_run_summaries().size(), size_t(2));
        // Read alone, the run keeps its statistics text whole, delivery list included.
        QCOMPARE(text(*storage->get_workflow_run(*run.id)), text(run));
        // An id with no run gives an empty result rather than a run.
        QVERIFY(!storage->get_workflow_run(*run.id + 10));
    }

    void incidents_order_lookup_and_resolution() {
        TempDataDir data;
        auto storage = data.open_storage();
        const qint64 a = storage->add_or_update_error_incident(incident(1, "a", "2024-01-03 10:00:00"));
        const qint64 b = storage->add_or_update_error_incident(
            incident(1, "b", "2024-01-01 10:00:00", "2024-01-05 09:00:00"));
        // The same workflow and key as `a`, added again; it receives an id of its own, and the
        // four ids listed below show both rows are kept.
        const qint64 c = storage->add_or_update_error_incident(incident(1, "a", "2024-01-03 10:00:00"));
        const qint64 d = storage->add_or_update_error_incident(incident(2, "a", "2024-01-04 10:00:00"));
        auto ids = [](const std::vector<ErrorIncident> &incidents) {
            QList<qint64> list;
            for (const ErrorIncident &i : incidents) list << *i.id;
            return list;
        };
        // b sorts first by its resolved time on the fifth, then d on the fourth; c and a tie on
        // the third and the later-added c comes first.
        QCOMPARE(ids(storage->list_error_incidents()), QList<qint64>({b, d, c, a}));
        QCOMPARE(ids(storage->list_error_incidents(2)), QList<qint64>({b, d}));
        // With the third argument false, b, the resolved incident of workflow 1, is left out.
        QCOMPARE(ids(storage->list_error_incidents(std::nullopt, 1, false)), QList<qint64>({c, a}));

        // Of the two open incidents for workflow 1 and key "a", the later one, c, is returned.
        QCOMPARE(storage->get_open_error_incident(1, "a")->id, OptionalId(c));
        QVERIFY(!storage->get_open_error_incident(1, "b"));  // resolved
        QVERIFY(!storage->get_open_error_incident(1, " "));
        QVERIFY(!storage->get_open_error_incident(std::nullopt, "a"));

        // a and c were open; b was already resolved and is not counted again.
        QCOMPARE(storage->resolve_error_incidents(1, "2024-02-01 08:00:00"), 2);
        // With no text given, the details stay as they were.
        QCOMPARE(storage->list_error_incidents(std::nullopt, 1)[0].details, QStringLiteral("boom"));
        ErrorIncident fresh = incident(2, "x", "2024-01-04 11:00:00");
        fresh.details = QString();
        storage->add_or_update_error_incident(fresh);
        // d and the fresh incident are resolved; the fresh one's empty details become just the
        // recovery line, while d's details gain it on a new line.
        QCOMPARE(storage->resolve_error_incidents(2, "2024-02-02 08:00:00", "Sent 3 mails"), 2);
        QStringList details;
        for (const ErrorIncident &i : storage->list_error_incidents(std::nullopt, 2)) details << i.details;
        QCOMPARE(details, QStringList({"Recovered: Sent 3 mails", "boom\nRecovered: Sent 3 mails"}));
        // Nothing is open in workflow 2 any more, so nothing is resolved.
        QCOMPARE(storage->resolve_error_incidents(2, "2024-02-03 08:00:00", "again"), 0);
        // An incident resolved earlier keeps its own time.
        QCOMPARE(storage->list_error_incidents(std::nullopt, 1).back().resolved_at, QStringLiteral("2024-01-05 09:00:00"));
    }

    void purge_old_logs_by_retention() {
        TempDataDir data;
        auto storage = data.open_storage();
        // The empty text, "yesterday" and the impossible date do not read as dates, and they
        // survive a purge.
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
        // Three incidents: one open but first seen long ago, one resolved recently, one resolved
        // long ago.
        const qint64 open_old = storage->add_or_update_error_incident(incident(1, "a", days_ago(31)));
        const qint64 resolved_recently =
            storage->add_or_update_error_incident(incident(1, "b", days_ago(40), days_ago(1)));
        const qint64 resolved_long_ago =
            storage->add_or_update_error_incident(incident(1, "c", days_ago(2), days_ago(35)));
        storage->retention().purge_old_logs(30);

        QStringList expected;
        // Built backwards because the lists show the newest first.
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
        // Kept only to name the incidents expected to go; Q_UNUSED silences the unused-variable
        // warnings.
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
            // A raw connection to insert 3000 rows per table quickly, outside the store.
            SQLite::Database db(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Transaction transaction(db);
            SQLite::Statement event(db, "INSERT INTO events (created_at, message, status, event_type, reference, details)"
                                        " VALUES (?, ?, 'info', 'app', '', '')");
            SQLite::Statement run(db, "INSERT INTO workflow_runs (finished_at, summary, workflow_name, category, started_at,"
                                      " status, detail, stats_json) VALUES (?, ?, '', '', '', 'info', '', '{}')");
            // Indexes 0, 700, 1400, 2100 and 2800 get malformed stamps; 1, 1001 and 2001 recent
            // ones; the rest are 31 to 120 days old, so eight rows per table survive.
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
        // Expired rows far outnumber what one short transaction handles, so the purge has to go
        // round more than once to reach them all.
        storage->retention().purge_old_logs(30);
        QStringList expected;
        // The surviving rows newest first: 2800, 2100, 2001, 1400, 1001, 700, 1 and 0.
        for (int i = 2999; i >= 0; --i)
            if (i % 700 == 0 || i % 1000 == 1) expected << QStringLiteral("row %1").arg(i);
        QStringList events, runs;
        // std::nullopt is passed to list every row, not just a first page.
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
        // Every run counts one skipped item, so skipped equals the number of runs.
        const auto add = [&](qint64 workflow, const QString &status, int sent, const QString &finished) {
            WorkflowRun run;
            run.workflow_id = workflow;
            run.status = status;
            run.finished_at = finished;
            run.stats_json = QStringLiteral(R"({"sent": %1, "skipped": 1})").arg(sent);
            storage->add_workflow_run(run);
        };
        // Runs, sent, skipped, then success/warning/error counts.
        const auto totals_text = [&](qint64 workflow) {
            const WorkflowRunTotals t = storage->history_totals().workflow_run_totals(workflow);
            return QStringLiteral("%1 %2 %3 %4/%5/%6").arg(t.runs).arg(t.sent).arg(t.skipped)
                .arg(t.success_runs).arg(t.warning_runs).arg(t.error_runs);
        };
        add(1, "success", 2, days_ago(40));
        add(1, "error", 0, days_ago(1));
        add(2, "success", 5, days_ago(1));
        // Workflow 1 has two runs: sent 2 + 0, skipped 2, one success and one error.
        QCOMPARE(totals_text(1), QStringLiteral("2 2 2 1/0/1"));
        add(1, "warning", 3, days_ago(0));
        // The warning run is summed in: 3 runs, sent 5, skipped 3.
        QCOMPARE(totals_text(1), QStringLiteral("3 5 3 1/1/1"));
        storage->retention().purge_old_logs(30);
        // The purge removed the 40-day-old success run with its 2 sent, so the totals drop to 2 3
        // 2 0/1/1.
        QCOMPARE(totals_text(1), QStringLiteral("2 3 2 0/1/1"));
        add(1, "success", 4, days_ago(0));
        // A bound below the runs to sum gives nothing; the totals are still right afterwards.
        QVERIFY(storage->history_totals().workflow_run_totals_within(1, 0) == std::nullopt);
        // A bound of 1 covers that run: sent is the warning run's 3 plus the new 4, that is 7.
        QCOMPARE(storage->history_totals().workflow_run_totals_within(1, 1).value().sent, qint64(7));
        QCOMPARE(totals_text(2), QStringLiteral("1 5 1 1/0/0"));
        storage->retention().delete_workflow_history(2);
        // The reset of workflow 2 is noticed and its totals summed again to zero.
        QCOMPARE(totals_text(2), QStringLiteral("0 0 0 0/0/0"));
        // Another store on the same file deletes: the count of the covered runs shows it.
        data.open_storage()->retention().delete_history();
        add(1, "error", 1, days_ago(0));
        // Only the new error run counts; nothing stale from before the delete is added to it.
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
        // Dropping these three indexes makes the file look as the earlier version left it.
        const QStringList new_indexes = {"events_by_created_at", "workflow_runs_by_finished_at", "error_incidents_by_stamp"};
        for (const QString &index : new_indexes) exec(path, QStringLiteral("DROP INDEX %1").arg(index));
        QStringList before = dump(path);
        auto storage = data.open_storage();
        QStringList after = dump(path);
        // The dump lists each index on a line beginning with "index|name|"; removing the new ones
        // leaves what must equal the dump from before.
        for (const QString &index : new_indexes) {
            const auto line = std::find_if(after.begin(), after.end(),
                                           [&](const QString &l) { return l.startsWith("index|" + index + "|"); });
            QVERIFY2(line != after.end(), qPrintable(index));
            after.erase(line);
        }
        // With the new indexes set aside, every row and object is as it was before the open.
        QCOMPARE(after, before);
        // A second start must find nothing left to add.
        const QStringList migrated = dump(path);
        data.open_storage();
        QCOMPARE(dump(path), migrated);
    }

    // A large history is deleted in short transactions: a save on another connection, which
    // waits for the write lock no longer than a short limit, is never refused meanwhile.
    void history_deletes_let_saves_in_data() {
        history_delete_rows();
    }
    void history_deletes_let_saves_in() {
        QFETCH(bool, whole);
        TempDataDir data;
        auto storage = data.open_storage();
        // 120000 rows in each table, all of workflow 1, so that even the reset deletes everything.
        add_history_rows(storage->db_path(), {1}, 120000);
        std::atomic<bool> deleting = true, refused = false;
        std::atomic<int> saves = 0;
        QString error_text;
        // The saver has its own connection with the brief busy handler: a save fails as soon as
        // the delete holds the lock for more than a second.
        std::thread saver([&] {
            SQLite::Database db(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);
            sqlite3_busy_handler(db.getHandle(), look_for_lock_briefly, nullptr);
            while (deleting && !refused) {
                try {
                    // IMMEDIATE takes the write lock at the start, so every save competes for the
                    // lock with the delete.
                    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
                    db.exec("INSERT INTO address_books (name) VALUES ('saved meanwhile')");
                    transaction.commit();
                    ++saves;
                } catch (const std::exception &error) {
                    // Written on the saver thread but read only after join(), which orders the
                    // accesses.
                    error_text = QString::fromUtf8(error.what());
                    refused = true;
                }
                // A pause between saves, so the saver does not hold or chase the lock without a
                // break.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Waits, up to ten seconds, for a first save or a refusal, so the saver is surely running
        // before the delete starts.
        QDeadlineTimer under_way(10000);
        while (saves == 0 && !refused && !under_way.hasExpired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (whole)
            storage->retention().delete_history();
        else
            storage->retention().delete_workflow_history(1);
        deleting = false;
        saver.join();
        // An empty error text means no save was refused while the delete ran.
        QCOMPARE(error_text, QString());
        // Every row is gone afterwards, since all of them belonged to workflow 1.
        QCOMPARE(storage->count_workflow_runs(), qint64(0));
        QVERIFY(storage->list_events().empty());
        QVERIFY(storage->list_error_incidents().empty());
    }

    // Between the transactions of a delete the lock is free, and what is added then stays: a
    // run, an event and an incident of a running workflow, and the workflow's last run. The
    // kept totals, read in between, are right afterwards.
    void history_deletes_keep_what_is_added_meanwhile_data() {
        history_delete_rows();
    }
    void history_deletes_keep_what_is_added_meanwhile() {
        QFETCH(bool, whole);
        TempDataDir data;
        auto storage = data.open_storage();
        // Both workflows have a last run and an error status, so what each delete does to them can
        // be seen.
        for (const char *name : {"Running", "Other"}) {
            Workflow workflow = workflow_named(QString::fromLatin1(name));
            workflow.last_run_at = days_ago(1);
            workflow.last_status = QStringLiteral("error");
            storage->save_workflow(workflow);
        }
        constexpr int kRows = 3000;
        add_history_rows(storage->db_path(), {1, 2}, kRows);
        // Events keep their text in `message`, runs and incidents in `summary`.
        const auto rows = [&](const QString &table, qint64 workflow, const QString &summary) {
            const QString column = table == TABLE_EVENTS ? QStringLiteral("message") : QStringLiteral("summary");
            return scalar(storage->db_path(), QStringLiteral("SELECT count(*) FROM %1 WHERE workflow_id = %2 AND %3 = '%4'")
                                                  .arg(table).arg(workflow).arg(column, summary)).toLongLong();
        };
        SQLite::Database other(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);  // never waits
        int transactions = 0;
        qint64 old_runs_then = 0, old_events_then = 0;
        std::optional<WorkflowRunTotals> totals_then;
        // Called after each transaction of a delete; only the first call acts, while every call is
        // counted.
        storage->retention().set_batch_observer([&](std::chrono::microseconds) {
            if (transactions++ > 0) return;
            // Taken between transactions, while part of the old rows is already gone.
            old_runs_then = rows(TABLE_WORKFLOW_RUNS, 1, "old");
            old_events_then = rows(TABLE_EVENTS, 1, "old");
            totals_then = storage->history_totals().workflow_run_totals(1);
            // This connection never waits, so the transaction starts only because the delete holds
            // no lock between its batches.
            SQLite::Transaction transaction(other, SQLite::TransactionBehavior::IMMEDIATE);
            other.exec("INSERT INTO workflow_runs (workflow_id, workflow_name, category, started_at, finished_at, status,"
                       " summary, detail, stats_json) VALUES (1, '', '', '', '', 'success', 'new', '', '{\"sent\": 3}')");
            other.exec("INSERT INTO events (created_at, workflow_id, status, event_type, reference, message, details)"
                       " VALUES ('', 1, 'info', 'workflow', '', 'new', '')");
            other.exec("INSERT INTO error_incidents (workflow_id, workflow_name, category, incident_key, summary, details,"
                       " first_seen_at, last_seen_at) VALUES (1, '', '', 'k', 'new', '', '', '')");
            // The workflow's last run, written while the delete is under way, must not be
            // overwritten by the reset.
            other.exec("UPDATE workflows SET last_run_at = '2030-01-01 10:00:00', last_status = 'success' WHERE id = 1");
            transaction.commit();
        });
        if (whole)
            storage->retention().delete_history();
        else
            storage->retention().delete_workflow_history(1);

        // More than one transaction, so there really was a gap between batches.
        QVERIFY(transactions > 1);
        QVERIFY(old_runs_then + old_events_then > 0);  // the delete was under way
        // The totals read between transactions match the runs present at that moment.
        QCOMPARE(totals_then.value().runs, old_runs_then);
        for (const QString &table : {TABLE_WORKFLOW_RUNS, TABLE_EVENTS, TABLE_ERROR_INCIDENTS}) {
            QCOMPARE(rows(table, 1, "new"), qint64(1));
            QCOMPARE(rows(table, 1, "old"), qint64(0));
            // The other workflow's old rows go only with the whole delete; a reset of workflow 1
            // keeps all 3000 of them.
            QCOMPARE(rows(table, 2, "old"), qint64(whole ? 0 : kRows));
        }
        const WorkflowRunTotals totals = storage->history_totals().workflow_run_totals(1);
        // Only the new run remains, and its sent 3 is the whole total.
        QCOMPARE(totals.runs, qint64(1));
        QCOMPARE(totals.sent, qint64(3));
        // The last run written meanwhile survives the reset of the workflow's status.
        QCOMPARE(storage->get_workflow(1)->last_status, QStringLiteral("success"));
        // A reset leaves the other workflows as they were; the window saved the reset one before.
        QCOMPARE(storage->get_workflow(2)->last_status, whole ? QStringLiteral("idle") : QStringLiteral("error"));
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
        storage->retention().delete_history();
        // A whole delete also clears each workflow's last run time and returns its status to idle.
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
        // Status, event type and message, then workflow 4 and SMTP account 9, then reference and
        // details, as the concatenation below spells out.
        log.log_event(QStringLiteral("warning"), QStringLiteral("email_send"), QStringLiteral("Sent"), 4, 9,
                      QStringLiteral("file.pdf"), QStringLiteral("more"));
        const EventRecord event = storage->list_events()[0];
        // The service stamps the event itself; the stamp must parse and lie within a minute of
        // now.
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
        // Statistics are written with ": " and ", " separators, members in their order, non-ASCII
        // text as it was.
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
        // Four threads each interleave an event, a workflow save and a purge forty times, all on
        // the one Storage.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kWrites; ++i) {
                    try {
                        EventRecord event;
                        event.message = QStringLiteral("%1-%2").arg(t).arg(i);
                        storage->add_event(event);
                        storage->save_workflow(workflow_named(QStringLiteral("w%1-%2").arg(t).arg(i)));
                        storage->retention().purge_old_logs(30);
                    } catch (const std::exception &) {
                        ++failures;
                    }
                }
            });
        for (std::thread &thread : threads) thread.join();
        // No write may fail from contention; each must wait its turn.
        QCOMPARE(failures.load(), 0);
        // 4 × 40 = 160 events and 160 workflows: no write was lost.
        QCOMPARE(storage->list_events(std::nullopt).size(), size_t(kThreads * kWrites));
        QCOMPARE(storage->list_workflows().size(), size_t(kThreads * kWrites));
    }
};

// Runs the slots under a QCoreApplication, with no GUI; the generated meta-object code included
// next is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(StorageRunDataTest)
#include "tst_storage_run_data.moc"
