#include "envelorix/store/storage.h"

#include "envelorix/core/json_stream.h"

#include "envelorix/store/storage_rows.h"

#include <QDir>
#include <QFileInfo>

#include <map>
#include <set>

namespace envelorix {

using namespace store_detail;

namespace {

// An account read with a password that could not be deciphered, saved back without a new
// one, keeps the stored token: the right key may still come back.
template <typename Account>
Fields account_fields(const Account &account, const CredentialCrypto *crypto) {
    Fields fields = fields_of(account, crypto);
    if (account.id && *account.id != 0 && account.password_unreadable && account.password.isEmpty())
        std::erase_if(fields, [](const Field &field) { return qstrcmp(field.column, "password") == 0; });
    return fields;
}

// The language code is stored in its normalised form.
Fields template_fields(const MailTemplate &mail_template, const QString &lang_code) {
    MailTemplate normalised = mail_template;
    normalised.lang_code = lang_code;
    return fields_of(normalised);
}

Workflow workflow_from_row(const Row &row) {
    Workflow workflow = record_from_row<Workflow>(row);
    // A damaged document reads as the category's defaults; its text stays until the next save.
    if (!workflow.config.is_object()) workflow.config = default_workflow_config(workflow.category);
    return workflow;
}

// --- Schema ----------------------------------------------------------------------------------

struct ColumnDef {
    const char *name;
    const char *declaration;
};

struct TableDef {
    const QString &name;
    std::vector<ColumnDef> columns;  // without the id
};

template <typename R>
TableDef table_of(const QString &name) {
    TableDef table{name, {}};
    for (const RecordField<R> &column : record_fields<R>())
        table.columns.push_back({column.column_name(), column.declaration});
    return table;
}

const std::vector<TableDef> &schema() {
    static const std::vector<TableDef> tables = {
        table_of<SMTPAccount>(TABLE_SMTP_ACCOUNTS), table_of<IMAPAccount>(TABLE_IMAP_ACCOUNTS),
        table_of<MailTemplate>(TABLE_MAIL_TEMPLATES), table_of<AddressBook>(TABLE_ADDRESS_BOOKS),
        table_of<Workflow>(TABLE_WORKFLOWS), table_of<WorkflowRun>(TABLE_WORKFLOW_RUNS),
        table_of<EventRecord>(TABLE_EVENTS), table_of<ErrorIncident>(TABLE_ERROR_INCIDENTS),
    };
    return tables;
}

const TableDef &table_def(const QString &name) {
    for (const TableDef &table : schema())
        if (table.name == name) return table;
    throw storage_error(QStringLiteral("Unknown table %1.").arg(name));
}

const char *column_declaration(const QString &table, const char *column) {
    for (const ColumnDef &def : table_def(table).columns)
        if (qstrcmp(def.name, column) == 0) return def.declaration;
    throw storage_error(QStringLiteral("Unknown column %1.%2.").arg(table, QLatin1String(column)));
}

QString create_table_sql(const QString &table, const QString &as_name) {
    QString sql = QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY AUTOINCREMENT").arg(as_name);
    for (const ColumnDef &column : table_def(table).columns)
        sql += QStringLiteral(", %1 %2").arg(QLatin1String(column.name), QLatin1String(column.declaration));
    return sql + QLatin1Char(')');
}

// Columns an older database may lack, added in this order.
const std::vector<std::pair<QString, std::vector<const char *>>> &added_columns() {
    static const std::vector<std::pair<QString, std::vector<const char *>>> added = {
        {TABLE_IMAP_ACCOUNTS,
         {"encryption_mode", "is_default", "provider_preset", "setup_mode", "sender_fields_json",
          "profile_description"}},
        {TABLE_SMTP_ACCOUNTS, {"is_default", "provider_preset", "setup_mode", "sender_fields_json", "profile_description"}},
        {TABLE_MAIL_TEMPLATES, {"address_book_id", "lang_code", "is_default_language"}},
        {TABLE_ADDRESS_BOOKS, {"columns_json", "entries_json"}},
        {TABLE_ERROR_INCIDENTS, {"error_report_status", "error_report_detail", "resolved_at"}},
    };
    return added;
}

// Legacy account tables and the defaults that replace a null while their rows are copied.
struct LegacyRebuild {
    const QString &table;
    std::vector<const char *> legacy_markers;
    std::vector<ColumnDef> null_defaults;
};

const std::vector<LegacyRebuild> &legacy_rebuilds() {
    static const std::vector<LegacyRebuild> rebuilds = {
        {TABLE_SMTP_ACCOUNTS,
         {"default_cc", "default_bcc"},
         {{"profile_description", "''"},
          {"reply_to", "''"},
          {"sender_fields_json", "'{}'"},
          {"provider_preset", "'custom'"},
          {"setup_mode", "'auto'"},
          {"is_default", "0"},
          {"enabled", "1"}}},
        {TABLE_IMAP_ACCOUNTS,
         {"polling_interval_seconds"},
         {{"profile_description", "''"},
          {"encryption_mode", "'ssl_tls'"},
          {"unread_only", "1"},
          {"move_processed_to", "''"},
          {"mark_as_read", "1"},
          {"sender_fields_json", "'{}'"},
          {"provider_preset", "'custom'"},
          {"setup_mode", "'auto'"},
          {"is_default", "0"},
          {"enabled", "1"}}},
    };
    return rebuilds;
}


// --- Preparation steps -------------------------------------------------------------------

void create_database_file(const QString &path) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw io_error(QStringLiteral("Could not create the folder %1.").arg(info.absolutePath()));
    if (info.exists()) return;
    // An empty file is an empty database; creating it here makes it owner-only from the start
    // (SQLite gives its journal files the same mode).
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        !QFile::exists(path))
        throw io_error(QStringLiteral("Could not create the database %1: %2").arg(path, file.errorString()));
}

void ensure_wal(SQLite::Database &db) {
    const std::string mode = db.execAndGet("PRAGMA journal_mode").getString();
    if (QString::fromStdString(mode).compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0)
        db.exec("PRAGMA journal_mode=WAL");
}

void create_tables(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    for (const TableDef &table : schema())
        if (!db.tableExists(table.name.toStdString())) execute(db, create_table_sql(table.name, table.name));
    create_run_memory_table(db);
    create_run_journal_table(db);
    transaction.commit();
}

// Runs are counted and summed per workflow (the workflow page, the dashboard): the index keeps
// that from reading every stored run, and counting all runs reads the index alone. The time
// columns that the retention purge and the history filters compare are indexed too, so that
// neither reads every row (the incidents by the stamp the purge and the lists order them by).
// The history's pages walk runs and events along their time index (the runs by the stamp they
// show), from the page's start on, and a workflow's runs along its own.
void create_history_indexes(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS workflow_runs_by_workflow ON %1 (workflow_id)")
                    .arg(TABLE_WORKFLOW_RUNS));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS workflow_runs_by_finished_at ON %1 (finished_at)")
                    .arg(TABLE_WORKFLOW_RUNS));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS workflow_runs_by_stamp ON %1 (%2)")
                    .arg(TABLE_WORKFLOW_RUNS, RUN_STAMP_SQL));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS workflow_runs_by_workflow_stamp ON %1 (workflow_id, %2)")
                    .arg(TABLE_WORKFLOW_RUNS, RUN_STAMP_SQL));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS events_by_created_at ON %1 (created_at)").arg(TABLE_EVENTS));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS events_by_workflow_created_at ON %1 (workflow_id, created_at)")
                    .arg(TABLE_EVENTS));
    execute(db, QStringLiteral("CREATE INDEX IF NOT EXISTS error_incidents_by_stamp ON %1 (%2)")
                    .arg(TABLE_ERROR_INCIDENTS, INCIDENT_STAMP_SQL));
    transaction.commit();
}

// The number of entries of each address book, kept beside the books as they are written, so
// that the lists of books show their sizes without reading and parsing the entries (a book
// of 100,000 rows is a text of tens of megabytes). The database drops a book's size whenever
// the book is written, also by a program that does not keep them; a book without a size is
// counted when the store opens, or by the list itself. Text that is not a JSON list counts
// as no entries, as json_list_size has it.
QString entry_count_sql(const char *entries) {
    return QStringLiteral("CASE WHEN json_valid(%1) AND json_type(%1) = 'array' THEN json_array_length(%1) ELSE 0 END")
        .arg(QLatin1String(entries));
}

void keep_address_book_sizes(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    execute(db, QStringLiteral("CREATE TABLE IF NOT EXISTS address_book_sizes "
                               "(address_book_id INTEGER PRIMARY KEY, entry_count INTEGER NOT NULL)"));
    const QString drop = QStringLiteral("DELETE FROM address_book_sizes WHERE address_book_id IN (%1);");
    execute(db, QStringLiteral("CREATE TRIGGER IF NOT EXISTS address_book_sizes_insert AFTER INSERT ON %1 BEGIN %2 END")
                    .arg(TABLE_ADDRESS_BOOKS, drop.arg(QStringLiteral("new.id"))));
    execute(db, QStringLiteral("CREATE TRIGGER IF NOT EXISTS address_book_sizes_update AFTER UPDATE OF id, entries_json "
                               "ON %1 BEGIN %2 END")
                    .arg(TABLE_ADDRESS_BOOKS, drop.arg(QStringLiteral("old.id, new.id"))));
    execute(db, QStringLiteral("CREATE TRIGGER IF NOT EXISTS address_book_sizes_delete AFTER DELETE ON %1 BEGIN %2 END")
                    .arg(TABLE_ADDRESS_BOOKS, drop.arg(QStringLiteral("old.id"))));
    execute(db, QStringLiteral("INSERT INTO address_book_sizes (address_book_id, entry_count) SELECT id, %1 FROM %2 "
                               "WHERE id NOT IN (SELECT address_book_id FROM address_book_sizes)")
                    .arg(entry_count_sql("entries_json"), TABLE_ADDRESS_BOOKS));
    transaction.commit();
}

// After the book's row is written, in the same transaction.
void note_address_book_size(SQLite::Database &db, qint64 id, qsizetype entry_count) {
    execute(db, QStringLiteral("INSERT OR REPLACE INTO address_book_sizes (address_book_id, entry_count) VALUES (?, ?)"),
            {id, qint64(entry_count)});
}

void add_missing_columns(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    for (const auto &[table, columns] : added_columns())
        for (const char *column : columns)
            if (!has_column(db, table, column))
                execute(db, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                .arg(table, QLatin1String(column), QLatin1String(column_declaration(table, column))));
    transaction.commit();
}

// A password stored before enciphering existed is dropped; the user enters it again.
void blank_plain_passwords(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    for (const QString &table : {TABLE_SMTP_ACCOUNTS, TABLE_IMAP_ACCOUNTS})
        if (has_column(db, table, "password"))
            execute(db, QStringLiteral("UPDATE %1 SET password = '' WHERE password <> '' AND substr(password, 1, 5) <> ?")
                            .arg(table),
                    {CredentialCrypto::ENCRYPTED_PREFIX});
    transaction.commit();
}

void rebuild_legacy_table(SQLite::Database &db, const LegacyRebuild &rebuild) {
    const QString &table = rebuild.table;
    const QString new_table = table + QStringLiteral("_new");
    auto transaction = write_transaction(db);
    // A leftover from an interrupted earlier attempt would otherwise block or mix rows.
    execute(db, QStringLiteral("DROP TABLE IF EXISTS %1").arg(new_table));
    execute(db, create_table_sql(table, new_table));
    QStringList columns;
    QStringList sources;
    columns << QStringLiteral("id");
    sources << QStringLiteral("id");
    for (const ColumnDef &column : table_def(table).columns) {
        if (!has_column(db, table, column.name)) continue;  // the new table's default applies
        const QString name = QLatin1String(column.name);
        columns << name;
        QString source = name;
        for (const ColumnDef &fallback : rebuild.null_defaults)
            if (qstrcmp(fallback.name, column.name) == 0)
                source = QStringLiteral("COALESCE(%1, %2)").arg(name, QLatin1String(fallback.declaration));
        sources << source;
    }
    execute(db, QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
                    .arg(new_table, columns.join(u", "), sources.join(u", "), table));
    const std::optional<qint64> old_sequence = sequence_of(db, table);
    execute(db, QStringLiteral("DROP TABLE %1").arg(table));
    execute(db, QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(new_table, table));
    if (old_sequence) {
        // Ids of deleted rows are not handed out again after the rebuild either.
        execute(db, QStringLiteral("DELETE FROM sqlite_sequence WHERE name = ?"), {table});
        execute(db,
                QStringLiteral("INSERT INTO sqlite_sequence (name, seq) "
                               "SELECT ?, MAX(?, COALESCE((SELECT MAX(id) FROM %1), 0))")
                    .arg(table),
                {table, *old_sequence});
    }
    transaction.commit();
}

void rebuild_legacy_tables(SQLite::Database &db) {
    for (const LegacyRebuild &rebuild : legacy_rebuilds()) {
        bool legacy = false;
        for (const char *marker : rebuild.legacy_markers) legacy = legacy || has_column(db, rebuild.table, marker);
        if (legacy) rebuild_legacy_table(db, rebuild);
    }
}

// Returns whether the document changed.
bool upgrade_workflow_config(Json &config) {
    bool changed = false;
    auto recipients = config.find("recipients");
    if (recipients != config.end() && recipients->is_object()) {
        if (recipients->contains("csv_mapping_id")) {
            Json mapping_id = (*recipients)["csv_mapping_id"];
            recipients->erase("csv_mapping_id");
            (*recipients)["address_book_id"] = mapping_id;
            changed = true;
        }
        if (!recipients->contains("address_book_column")) {
            auto lookup = recipients->find("lookup_variable");
            (*recipients)["address_book_column"] = lookup != recipients->end() ? *lookup : Json("customer_id");
            changed = true;
        }
    }
    auto template_section = config.find("template");
    if (template_section != config.end() && template_section->is_object() && template_section->contains("signature_id")) {
        template_section->erase("signature_id");
        changed = true;
    }
    return changed;
}

// Also moves run memory that older versions kept in the configuration (`runtime`) to its own
// table, replacing what the table held for that workflow: the configuration's copy is the one
// its writer used last.
void upgrade_workflow_configs(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    std::vector<std::pair<qint64, QString>> updates;
    std::vector<std::pair<qint64, Json>> memories;
    {
        SQLite::Statement statement(db, "SELECT id, config_json FROM workflows");
        while (statement.executeStep()) {
            const QString text = QString::fromStdString(statement.getColumn(1).getString());
            Json config = text.isEmpty() ? Json::object() : parse_json_text(text, Json());
            if (!config.is_object()) continue;
            bool changed = upgrade_workflow_config(config);
            if (auto runtime = config.find("runtime"); runtime != config.end()) {
                memories.emplace_back(statement.getColumn(0).getInt64(), std::move(*runtime));
                config.erase("runtime");
                changed = true;
            }
            if (changed) updates.emplace_back(statement.getColumn(0).getInt64(), to_compact_json(config));
        }
    }
    for (const auto &[id, runtime] : memories) {
        delete_run_memory(db, id);
        StoredMemory base;
        write_run_memory(db, id, runtime, base);
    }
    for (const auto &[id, text] : updates)
        execute(db, QStringLiteral("UPDATE workflows SET config_json = ? WHERE id = ?"), {text, id});
    transaction.commit();
}

AppError check_error(const QString &message) { return AppError(message, ErrorKind::Check); }

}  // namespace

const QStringList &storage_tables() {
    static const QStringList tables = {TABLE_SMTP_ACCOUNTS, TABLE_IMAP_ACCOUNTS, TABLE_MAIL_TEMPLATES,
                                       TABLE_ADDRESS_BOOKS, TABLE_WORKFLOWS,     TABLE_WORKFLOW_RUNS,
                                       TABLE_EVENTS,        TABLE_ERROR_INCIDENTS};
    return tables;
}

Storage::Storage(const QString &db_path, std::shared_ptr<const CredentialCrypto> crypto, TranslateFn translate,
                 FormatTranslationFn format_translation)
    : _db_path(db_path),
      _connections(std::make_shared<ConnectionPool>(db_path)),
      _memory_cache(std::make_shared<RunMemoryCache>()),
      _crypto(std::move(crypto)),
      _translate(std::move(translate)),
      _format_translation(std::move(format_translation)),
      _run_memory(_connections, _memory_cache),
      _run_journal(_connections),
      _history_search(_connections),
      _history_totals(_connections, std::make_shared<RunTotalsCache>()),
      _retention(_connections) {
    if (!_crypto) throw AppError(QStringLiteral("The store needs a password cipher."), ErrorKind::Cipher);
    try {
        // Threads' connections come and go with the threads. The connection that prepared the
        // schema stays open, idle, for the life of the store, so that closing a thread's
        // connection is never the last close: that would checkpoint and delete the write-ahead
        // log each time. The log is checkpointed as it grows and restarts normally.
        _keep_alive = std::make_shared<SQLite::Database>(_prepare());
    } catch (const AppError &error) {
        // The database's own text ("file is not a database") does not say which file failed.
        if (error.kind() != ErrorKind::Storage) throw;
        throw storage_error(QStringLiteral("Could not open the database %1: %2").arg(_db_path, error.message()));
    }
}

SQLite::Database Storage::_prepare() const {
    return guarded([&] {
        create_database_file(_db_path);
        SQLite::Database db = connect(_db_path, true);
        ensure_wal(db);
        // Each step commits on its own, so a start that fails part-way keeps what was done.
        create_tables(db);
        add_missing_columns(db);
        blank_plain_passwords(db);
        rebuild_legacy_tables(db);
        keep_address_book_sizes(db);
        keep_run_counts(db);
        create_history_indexes(db);
        upgrade_workflow_configs(db);
        return db;
    });
}

QString Storage::_text(const QString &key, const QString &fallback) const {
    return _translate ? _translate(key, fallback) : fallback;
}

QString Storage::_format(const QString &key, const QString &fallback, const FormatArgs &values) const {
    return _format_translation ? _format_translation(key, fallback, values) : format_text(fallback, values);
}

namespace {

// Whole sentences per kind of record, since article, case and word order around the
// record's noun differ from language to language.
struct RecordNameTexts {
    const char *label;
    const char *required_key;
    const char *required;
    const char *duplicate_key;
    const char *duplicate;
};

constexpr RecordNameTexts kRecordNameTexts[] = {
    {"SMTP account", "storage.name_required_smtp_account", "SMTP account name is required.",
     "storage.duplicate_smtp_account", "An SMTP account named '{name}' already exists."},
    {"IMAP account", "storage.name_required_imap_account", "IMAP account name is required.",
     "storage.duplicate_imap_account", "An IMAP account named '{name}' already exists."},
    {"Address book", "storage.name_required_address_book", "Address book name is required.",
     "storage.duplicate_address_book", "An address book named '{name}' already exists."},
    {"Workflow", "storage.name_required_workflow", "Workflow name is required.", "storage.duplicate_workflow",
     "A workflow named '{name}' already exists."},
    {"Mail template", "storage.mail_template_name_required", "Mail template name is required.",
     "storage.duplicate_mail_template", "A mail template named '{name}' already exists."},
};

const RecordNameTexts *record_name_texts(const QString &label) {
    for (const RecordNameTexts &texts : kRecordNameTexts)
        if (label == QLatin1String(texts.label)) return &texts;
    return nullptr;
}

}  // namespace

AppError Storage::_name_required(const QString &label) const {
    if (const RecordNameTexts *texts = record_name_texts(label))
        return check_error(_text(QLatin1String(texts->required_key), QLatin1String(texts->required)));
    return check_error(
        _format(QStringLiteral("storage.name_required"), QStringLiteral("{label} name is required."), {{"label", label}}));
}

AppError Storage::_duplicate_name(const QString &label, const QString &name) const {
    if (const RecordNameTexts *texts = record_name_texts(label))
        return check_error(_format(QLatin1String(texts->duplicate_key), QLatin1String(texts->duplicate), {{"name", name}}));
    return check_error(_format(QStringLiteral("storage.duplicate_name"),
                               QStringLiteral("A {label} named '{name}' already exists."),
                               {{"label", label.toLower()}, {"name", name}}));
}

void Storage::_check_row_updated(SQLite::Database &db, OptionalId id, const QString &name) const {
    if (!id || *id == 0 || db.getChanges() > 0) return;
    throw RecordGoneError(_format(QStringLiteral("storage.record_deleted"),
                                  QStringLiteral("'{name}' no longer exists: it was deleted while it was being edited."),
                                  {{"name", name.trimmed()}}));
}

AppError Storage::_template_name_required() const {
    return check_error(
        _text(QStringLiteral("storage.mail_template_name_required"), QStringLiteral("Mail template name is required.")));
}

AppError Storage::_template_lang_required() const {
    return check_error(_text(QStringLiteral("storage.mail_template_lang_required"),
                             QStringLiteral("Mail template language code is required.")));
}

AppError Storage::_template_lang_exists(const QString &lang_code, const QString &template_name) const {
    return check_error(
        _format(QStringLiteral("storage.mail_template_lang_exists"),
                QStringLiteral("A mail template language '{lang_code}' already exists for '{template_name}'."),
                {{"lang_code", lang_code}, {"template_name", template_name}}));
}

void Storage::_check_unique_name(SQLite::Database &db, const QString &table, const QString &label,
                                 const QString &name, OptionalId id) const {
    const QString trimmed = single_line_name(name).trimmed();
    if (trimmed.isEmpty()) throw _name_required(label);
    const QString key = name_key(trimmed);
    SQLite::Statement statement = prepare(db, QStringLiteral("SELECT id, name FROM %1 ORDER BY id").arg(table));
    while (statement.executeStep()) {
        if (name_key(QString::fromStdString(statement.getColumn(1).getString())) != key) continue;
        if (id && *id == statement.getColumn(0).getInt64()) return;
        throw _duplicate_name(label, trimmed);
    }
}

// --- Configuration records -----------------------------------------------------------------

std::vector<SMTPAccount> Storage::list_smtp_accounts() const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement(db, "SELECT * FROM smtp_accounts ORDER BY lower(name), id");
        return read_records<SMTPAccount>(statement, _crypto.get());
    });
}

qint64 Storage::save_smtp_account(const SMTPAccount &account) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_SMTP_ACCOUNTS, QStringLiteral("SMTP account"), account.name, account.id);
        const qint64 id = insert_or_update(db, TABLE_SMTP_ACCOUNTS, account.id, account_fields(account, _crypto.get()));
        _check_row_updated(db, account.id, account.name);
        transaction.commit();
        return id;
    });
}

std::vector<IMAPAccount> Storage::list_imap_accounts() const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement(db, "SELECT * FROM imap_accounts ORDER BY lower(name), id");
        return read_records<IMAPAccount>(statement, _crypto.get());
    });
}

qint64 Storage::save_imap_account(const IMAPAccount &account) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_IMAP_ACCOUNTS, QStringLiteral("IMAP account"), account.name, account.id);
        const qint64 id = insert_or_update(db, TABLE_IMAP_ACCOUNTS, account.id, account_fields(account, _crypto.get()));
        _check_row_updated(db, account.id, account.name);
        transaction.commit();
        return id;
    });
}

namespace {
void clear_default_flags(ConnectionPool &connections, const QString &table, OptionalId except_id) {
    guarded([&] {
        auto lease = connections.acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        if (except_id)
            execute(db, QStringLiteral("UPDATE %1 SET is_default = 0 WHERE id <> ?").arg(table), {*except_id});
        else
            execute(db, QStringLiteral("UPDATE %1 SET is_default = 0").arg(table));
        transaction.commit();
    });
}
}  // namespace

void Storage::clear_default_smtp_accounts(OptionalId except_id) const {
    clear_default_flags(*_connections, TABLE_SMTP_ACCOUNTS, except_id);
}

void Storage::clear_default_imap_accounts(OptionalId except_id) const {
    clear_default_flags(*_connections, TABLE_IMAP_ACCOUNTS, except_id);
}

std::vector<MailTemplate> Storage::list_mail_templates() const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement(
            db, "SELECT * FROM mail_templates ORDER BY lower(name), is_default_language DESC, lower(lang_code), id");
        return read_records<MailTemplate>(statement);
    });
}

namespace {
struct VariantRow {
    qint64 id;
    QString lang_key;
    bool is_default_language;
};

// The variants of the set whose name matches (name_key).
std::vector<VariantRow> template_set(SQLite::Database &db, const QString &name_lookup) {
    std::vector<VariantRow> set;
    SQLite::Statement statement(db, "SELECT id, name, lang_code, is_default_language FROM mail_templates ORDER BY id");
    while (statement.executeStep()) {
        if (name_key(QString::fromStdString(statement.getColumn(1).getString())) != name_lookup) continue;
        set.push_back({statement.getColumn(0).getInt64(), name_key(QString::fromStdString(statement.getColumn(2).getString())),
                       statement.getColumn(3).getInt64() != 0});
    }
    return set;
}
}  // namespace

qint64 Storage::_save_mail_template_in(SQLite::Database &db, const MailTemplate &mail_template) const {
    const QString name = single_line_name(mail_template.name).trimmed();
    const QString lang_code = unicode_lower(mail_template.lang_code.trimmed());
    if (name.isEmpty()) throw _template_name_required();
    if (lang_code.isEmpty()) throw _template_lang_required();
    const QString name_lookup = name_key(name);
    const QString lang_lookup = name_key(lang_code);
    for (const VariantRow &variant : template_set(db, name_lookup)) {
        if (variant.lang_key != lang_lookup) continue;
        if (!(mail_template.id && *mail_template.id == variant.id)) throw _template_lang_exists(lang_code, name);
        break;
    }
    const qint64 id =
        insert_or_update(db, TABLE_MAIL_TEMPLATES, mail_template.id, template_fields(mail_template, lang_code));
    _check_row_updated(db, mail_template.id, name);
    const std::vector<VariantRow> set = template_set(db, name_lookup);
    const QString set_flag = QStringLiteral("UPDATE mail_templates SET is_default_language = ? WHERE id = ?");
    if (mail_template.is_default_language) {
        for (const VariantRow &variant : set)
            if (variant.id != id && variant.is_default_language) execute(db, set_flag, {qint64(0), variant.id});
    } else if (std::none_of(set.begin(), set.end(), [](const VariantRow &v) { return v.is_default_language; })) {
        execute(db, set_flag, {qint64(1), id});
    }
    return id;
}

qint64 Storage::save_mail_template(const MailTemplate &mail_template) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        // The variant rule, the write and the default-language rule commit together, so no
        // other writer sees a set with two default variants or none.
        auto transaction = write_transaction(db);
        const qint64 id = _save_mail_template_in(db, mail_template);
        transaction.commit();
        return id;
    });
}

std::vector<qint64> Storage::save_mail_template_set(const std::vector<MailTemplate> &variants) const {
    return _save_mail_template_variants(variants, true);
}

std::vector<qint64> Storage::save_mail_template_variants(const std::vector<MailTemplate> &variants) const {
    return _save_mail_template_variants(variants, false);
}

std::vector<qint64> Storage::_save_mail_template_variants(const std::vector<MailTemplate> &variants,
                                                          bool refuse_other_sets) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        if (refuse_other_sets) {
            // The stored sets the edited variants came from; every other stored variant is outside.
            std::set<QString> own_sets;
            std::map<qint64, QString> stored_names;
            {
                SQLite::Statement statement(db, "SELECT id, name FROM mail_templates ORDER BY id");
                while (statement.executeStep())
                    stored_names[statement.getColumn(0).getInt64()] =
                        name_key(QString::fromStdString(statement.getColumn(1).getString()));
            }
            for (const MailTemplate &variant : variants)
                if (variant.id && stored_names.count(*variant.id)) own_sets.insert(stored_names.at(*variant.id));
            // A rename onto the name of another set would merge the two sets (and take its default
            // flag), and a refusal half-way would split this one: both are refused before any write.
            for (const MailTemplate &variant : variants) {
                const QString key = name_key(variant.name);
                for (const auto &[id, stored] : stored_names)
                    if (stored == key && !own_sets.count(stored))
                        throw _duplicate_name(QStringLiteral("Mail template"), single_line_name(variant.name).trimmed());
            }
        }
        std::vector<qint64> ids;
        for (const MailTemplate &variant : variants) ids.push_back(_save_mail_template_in(db, variant));
        transaction.commit();
        return ids;
    });
}

std::vector<AddressBook> Storage::list_address_books() const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement(db, "SELECT * FROM address_books ORDER BY lower(name), id");
        return read_records<AddressBook>(statement);
    });
}

std::vector<AddressBook> Storage::list_address_book_summaries() const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        // The sizes kept beside the books; a book without one (none should be) is counted here.
        SQLite::Statement statement(
            db, QStringLiteral("SELECT b.id AS id, b.name AS name, b.columns_json AS columns_json, b.enabled AS enabled, "
                               "COALESCE(s.entry_count, %1) AS entry_count FROM %2 AS b "
                               "LEFT JOIN address_book_sizes AS s ON s.address_book_id = b.id ORDER BY lower(b.name), b.id")
                    .arg(entry_count_sql("b.entries_json"), TABLE_ADDRESS_BOOKS)
                    .toStdString());
        return read_all<AddressBook>(statement, [](const Row &row) {
            AddressBook book = record_from_row<AddressBook>(row);
            book.entry_count = row.integer("entry_count");
            return book;
        });
    });
}

std::vector<AddressBook> Storage::list_address_book_previews() const {
    std::vector<AddressBook> books = list_address_book_summaries();
    guarded([&] {
        auto lease = _connections->acquire();
        sqlite3 *db = lease.db().getHandle();
        for (AddressBook &book : books) {
            book.entries_json = QStringLiteral("[]");
            // A book counted as no entries holds none, or text that is no list.
            if (!book.id || book.entry_count.value_or(0) <= 0) continue;
            sqlite3_blob *blob = nullptr;
            if (sqlite3_blob_open(db, "main", "address_books", "entries_json", *book.id, 0, &blob) != SQLITE_OK) {
                sqlite3_blob_close(blob);
                continue;  // gone meanwhile
            }
            const qint64 size = sqlite3_blob_bytes(blob);
            std::string start;
            JsonListStart first;
            // Read from the start, twice as much each time, until the first entry is whole.
            for (qint64 chunk = 16 * 1024;; chunk *= 2) {
                const std::size_t at = start.size();
                const qint64 read = std::min<qint64>(size - qint64(at), chunk);
                start.resize(at + std::size_t(read));
                if (read > 0 && sqlite3_blob_read(blob, start.data() + at, int(read), int(at)) != SQLITE_OK) break;
                const bool whole = qint64(start.size()) >= size;
                first = json_list_first_object(start, whole);
                if (whole || first.state != JsonListStart::State::more) break;
            }
            sqlite3_blob_close(blob);
            if (first.state == JsonListStart::State::found)
                book.entries_json = QLatin1Char('[') + QString::fromStdString(first.object) + QLatin1Char(']');
        }
    });
    return books;
}

std::optional<AddressBook> Storage::address_book(qint64 address_book_id) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement = prepare(db, QStringLiteral("SELECT * FROM address_books WHERE id = ?"),
                                              {address_book_id});
        std::vector<AddressBook> found = read_records<AddressBook>(statement);
        return found.empty() ? std::nullopt : std::optional<AddressBook>(std::move(found.front()));
    });
}

qint64 Storage::save_address_book(const AddressBook &address_book) const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_ADDRESS_BOOKS, QStringLiteral("Address book"), address_book.name, address_book.id);
        const qint64 id = insert_or_update(db, TABLE_ADDRESS_BOOKS, address_book.id, fields_of(address_book));
        _check_row_updated(db, address_book.id, address_book.name);
        note_address_book_size(db, id, json_list_size(address_book.entries_json));
        transaction.commit();
        return id;
    });
}

qint64 Storage::save_address_book(const AddressBook &address_book, const std::string &entries_json_utf8) const {
    AddressBook row = address_book;
    row.entries_json.clear();
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_ADDRESS_BOOKS, QStringLiteral("Address book"), row.name, row.id);
        Fields fields = fields_of(row);
        for (Field &field : fields)
            if (qstrcmp(field.column, "entries_json") == 0) field.value = Utf8Text{&entries_json_utf8};
        const qint64 id = insert_or_update(db, TABLE_ADDRESS_BOOKS, row.id, fields);
        _check_row_updated(db, row.id, row.name);
        note_address_book_size(db, id, json_list_size(std::string_view(entries_json_utf8)));
        transaction.commit();
        return id;
    });
}

std::vector<Workflow> Storage::list_workflows() const {
    return guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement(db, "SELECT * FROM workflows ORDER BY lower(name), id");
        return read_all<Workflow>(statement, workflow_from_row);
    });
}

std::optional<Workflow> Storage::get_workflow(qint64 workflow_id, bool with_run_memory) const {
    std::optional<Workflow> workflow = guarded([&]() -> std::optional<Workflow> {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        SQLite::Statement statement = prepare(db, QStringLiteral("SELECT * FROM workflows WHERE id = ?"), {workflow_id});
        if (!statement.executeStep()) return std::nullopt;
        return workflow_from_row(Row(statement));
    });
    if (!workflow || !with_run_memory) return workflow;
    Json runtime = _run_memory.load(workflow_id);
    if (!runtime.empty()) workflow->config["runtime"] = std::move(runtime);
    return workflow;
}

qint64 Storage::save_workflow(const Workflow &workflow, bool rewrite_run_memory) const {
    const bool has_memory = workflow.config.is_object() && workflow.config.contains("runtime");
    Workflow row = workflow;
    row.config = config_without_run_memory(workflow.config);
    std::unique_lock memory_lock(_memory_cache->mutex, std::defer_lock);
    if (has_memory) memory_lock.lock();  // before the transaction, as every memory writer
    try {
        return guarded([&] {
            auto lease = _connections->acquire();
            SQLite::Database &db = lease.db();
            auto transaction = write_transaction(db);
            _check_unique_name(db, TABLE_WORKFLOWS, QStringLiteral("Workflow"), workflow.name, workflow.id);
            const qint64 id = insert_or_update(db, TABLE_WORKFLOWS, workflow.id, fields_of(row));
            _check_row_updated(db, workflow.id, workflow.name);
            if (has_memory && workflow_exists(db, id)) {
                if (rewrite_run_memory) {
                    delete_run_memory(db, id);
                    _memory_cache->forget(id);
                }
                write_cached_run_memory(db, *_memory_cache, id, workflow.config.at("runtime"));
            }
            transaction.commit();
            return id;
        });
    } catch (...) {
        if (has_memory) _memory_cache->forget_all();
        throw;
    }
}

void Storage::delete_record(const QString &table, qint64 record_id) const {
    if (!is_known_table(table)) throw storage_error(QStringLiteral("Unknown table %1.").arg(table));
    const bool workflow = table == TABLE_WORKFLOWS;
    std::unique_lock memory_lock(_memory_cache->mutex, std::defer_lock);
    if (workflow) {
        memory_lock.lock();
        _memory_cache->forget(record_id);
    }
    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        execute(db, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), {record_id});
        if (workflow) delete_run_memory(db, record_id);
        transaction.commit();
    });
}

void Storage::_check_unique_names(const QStringList &names, const QString &label) const {
    QStringList seen;
    for (const QString &name : names) {
        const QString trimmed = single_line_name(name).trimmed();
        if (trimmed.isEmpty()) throw _name_required(label);
        const QString key = name_key(trimmed);
        if (seen.contains(key)) throw _duplicate_name(label, trimmed);
        seen << key;
    }
}

void Storage::replace_full_config(const std::vector<SMTPAccount> &smtp_accounts,
                                  const std::vector<IMAPAccount> &imap_accounts,
                                  const std::vector<MailTemplate> &mail_templates,
                                  const std::vector<AddressBook> &address_books,
                                  const std::vector<Workflow> &workflows) const {
    auto names = [](const auto &records) {
        QStringList list;
        for (const auto &record : records) list << record.name;
        return list;
    };
    _check_unique_names(names(smtp_accounts), QStringLiteral("SMTP account"));
    _check_unique_names(names(imap_accounts), QStringLiteral("IMAP account"));
    _check_unique_names(names(address_books), QStringLiteral("Address book"));
    _check_unique_names(names(workflows), QStringLiteral("Workflow"));
    std::vector<QString> lang_codes;
    QStringList seen_variants;
    for (const MailTemplate &variant : mail_templates) {
        const QString name = variant.name.trimmed();
        const QString lang_code = unicode_lower(variant.lang_code.trimmed());
        if (name.isEmpty()) throw _template_name_required();
        if (lang_code.isEmpty()) throw _template_lang_required();
        const QString key = name_key(name) + QChar(0) + name_key(lang_code);
        if (seen_variants.contains(key)) throw _template_lang_exists(lang_code, name);
        seen_variants << key;
        lang_codes.push_back(lang_code);
    }

    // Rows are built (and passwords enciphered) before the transaction opens.
    std::vector<std::pair<OptionalId, Fields>> smtp_rows, imap_rows, book_rows, template_rows, workflow_rows;
    auto given_id = [](OptionalId id) { return id && *id != 0 ? id : std::nullopt; };
    for (const SMTPAccount &a : smtp_accounts) smtp_rows.emplace_back(given_id(a.id), fields_of(a, _crypto.get()));
    for (const IMAPAccount &a : imap_accounts) imap_rows.emplace_back(given_id(a.id), fields_of(a, _crypto.get()));
    for (const AddressBook &b : address_books) book_rows.emplace_back(given_id(b.id), fields_of(b));
    for (size_t i = 0; i < mail_templates.size(); ++i)
        template_rows.emplace_back(given_id(mail_templates[i].id), template_fields(mail_templates[i], lang_codes[i]));
    std::vector<const Json *> memories;
    for (const Workflow &w : workflows) {
        Workflow row = w;
        row.config = config_without_run_memory(w.config);
        workflow_rows.emplace_back(given_id(w.id), fields_of(row));
        memories.push_back(w.config.is_object() && w.config.contains("runtime") ? &w.config.at("runtime") : nullptr);
    }

    // The stored memories go with the workflows they belonged to; a workflow of the new
    // configuration starts with the memory it brings, if any.
    std::lock_guard memory_lock(_memory_cache->mutex);
    _memory_cache->forget_all();

    guarded([&] {
        auto lease = _connections->acquire();
        SQLite::Database &db = lease.db();
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOWS, TABLE_MAIL_TEMPLATES, TABLE_ADDRESS_BOOKS, TABLE_SMTP_ACCOUNTS,
                                     TABLE_IMAP_ACCOUNTS}) {
            // The id counters stay: a record made later must not take the id of a replaced one
            // whose runs and incidents are still in the history.
            execute(db, QStringLiteral("DELETE FROM %1").arg(table));
        }
        const std::pair<const QString &, const std::vector<std::pair<OptionalId, Fields>> &> inserts[] = {
            {TABLE_SMTP_ACCOUNTS, smtp_rows},   {TABLE_IMAP_ACCOUNTS, imap_rows}, {TABLE_ADDRESS_BOOKS, book_rows},
            {TABLE_MAIL_TEMPLATES, template_rows}, {TABLE_WORKFLOWS, workflow_rows}};
        delete_run_memory(db, std::nullopt);
        for (const auto &[table, rows] : inserts) {
            for (size_t i = 0; i < rows.size(); ++i) {
                const qint64 id = insert_row(db, table, rows[i].first, rows[i].second);
                if (table == TABLE_ADDRESS_BOOKS)
                    note_address_book_size(db, id, json_list_size(address_books[i].entries_json));
                if (table == TABLE_WORKFLOWS && memories[i]) {
                    StoredMemory base;
                    write_run_memory(db, id, *memories[i], base);
                }
            }
        }
        transaction.commit();
    });
}

}  // namespace envelorix
