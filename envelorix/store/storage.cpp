#include "envelorix/store/storage.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <QTimeZone>

#include <SQLiteCpp/SQLiteCpp.h>

#include <variant>

namespace envelorix {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// --- Values and statements ---------------------------------------------------------------

using SqlValue = std::variant<std::monostate, qint64, QString>;

struct Field {
    const char *column;
    SqlValue value;
};
using Fields = std::vector<Field>;

SqlValue id_value(OptionalId id) { return id ? SqlValue(*id) : SqlValue(); }
SqlValue flag(bool value) { return qint64(value ? 1 : 0); }

void bind_value(SQLite::Statement &statement, int index, const SqlValue &value) {
    if (std::holds_alternative<qint64>(value))
        statement.bind(index, static_cast<int64_t>(std::get<qint64>(value)));
    else if (std::holds_alternative<QString>(value))
        statement.bind(index, std::get<QString>(value).toStdString());
    else
        statement.bind(index);
}

SQLite::Statement prepare(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values = {}) {
    SQLite::Statement statement(db, sql.toStdString());
    for (size_t i = 0; i < values.size(); ++i) bind_value(statement, int(i + 1), values[i]);
    return statement;
}

int execute(SQLite::Database &db, const QString &sql, const std::vector<SqlValue> &values = {}) {
    SQLite::Statement statement = prepare(db, sql, values);
    return statement.exec();
}

bool is_known_table(const QString &table) { return storage_tables().contains(table); }

qint64 insert_row(SQLite::Database &db, const QString &table, OptionalId id, const Fields &fields) {
    Q_ASSERT(is_known_table(table));
    QStringList columns;
    QStringList marks;
    std::vector<SqlValue> values;
    if (id) {
        columns << QStringLiteral("id");
        marks << QStringLiteral("?");
        values.emplace_back(*id);
    }
    for (const Field &field : fields) {
        columns << QLatin1String(field.column);
        marks << QStringLiteral("?");
        values.push_back(field.value);
    }
    execute(db, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, columns.join(u", "), marks.join(u", ")),
            values);
    return db.getLastInsertRowid();
}

// A non-zero id overwrites that row (and writes nothing when it is gone); otherwise a new row.
qint64 insert_or_update(SQLite::Database &db, const QString &table, OptionalId id, const Fields &fields) {
    Q_ASSERT(is_known_table(table));
    if (!id || *id == 0) return insert_row(db, table, std::nullopt, fields);
    QStringList assignments;
    std::vector<SqlValue> values;
    for (const Field &field : fields) {
        assignments << QStringLiteral("%1 = ?").arg(QLatin1String(field.column));
        values.push_back(field.value);
    }
    values.emplace_back(*id);
    execute(db, QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table, assignments.join(u", ")), values);
    return *id;
}

// Reads columns of the current row by name.
class Row {
public:
    explicit Row(const SQLite::Statement &statement) : _statement(statement) {}
    bool has(const char *column) const {
        for (int i = 0; i < _statement.getColumnCount(); ++i)
            if (qstrcmp(_statement.getColumnName(i), column) == 0) return true;
        return false;
    }
    QString text(const char *column) const {
        return QString::fromStdString(_statement.getColumn(column).getString());
    }
    qint64 integer(const char *column) const { return _statement.getColumn(column).getInt64(); }
    bool boolean(const char *column) const { return integer(column) != 0; }
    OptionalId optional_id(const char *column) const {
        const SQLite::Column value = _statement.getColumn(column);
        if (value.isNull()) return std::nullopt;
        return value.getInt64();
    }

private:
    const SQLite::Statement &_statement;
};

template <typename Record, typename Reader>
std::vector<Record> read_all(SQLite::Statement &statement, Reader reader) {
    std::vector<Record> records;
    while (statement.executeStep()) records.push_back(reader(Row(statement)));
    return records;
}

// SQLite's trim(): blanks only.
QString trim_blanks(const QString &text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == QLatin1Char(' ')) ++start;
    while (end > start && text.at(end - 1) == QLatin1Char(' ')) --end;
    return text.mid(start, end - start);
}

QString name_key(const QString &stored) { return ascii_lower(trim_blanks(stored)); }

// Stored time stamps read as wall-clock time without zone, so both sides of a comparison
// share one frame whatever the daylight-saving rules did in between.
std::optional<QDateTime> parse_wall_clock(const QString &text) {
    static const QString form = QStringLiteral("dddd-dd-dd dd:dd:dd");
    if (text.size() != form.size()) return std::nullopt;
    for (qsizetype i = 0; i < form.size(); ++i) {
        const QChar c = text.at(i);
        const bool ok = form.at(i) == QLatin1Char('d') ? (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                                                       : c == form.at(i);
        if (!ok) return std::nullopt;
    }
    const QDate date(text.mid(0, 4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt());
    const QTime time(text.mid(11, 2).toInt(), text.mid(14, 2).toInt(), text.mid(17, 2).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}


// --- Records and their columns ------------------------------------------------------------
// One list per record type gives the table's columns in order with their declarations and
// the record field each one holds; the schema, every write and every read follow from it.

template <typename R>
using Member = std::variant<QString R::*, int R::*, bool R::*, OptionalId R::*, Json R::*>;

template <typename R>
struct Column {
    const char *name;
    const char *declaration;
    Member<R> member;
    bool secret = false;  // stored enciphered
};

template <typename R>
const std::vector<Column<R>> &columns();

#define ENVELORIX_COLUMNS(Record, ...)                                   \
    template <>                                                          \
    const std::vector<Column<Record>> &columns<Record>() {               \
        using R = Record;                                                \
        static const std::vector<Column<Record>> list = {__VA_ARGS__};   \
        return list;                                                     \
    }

ENVELORIX_COLUMNS(SMTPAccount,
                  {"name", "TEXT NOT NULL", &R::name},
                  {"profile_description", "TEXT NOT NULL DEFAULT ''", &R::profile_description},
                  {"sender_display_name", "TEXT NOT NULL", &R::sender_display_name},
                  {"sender_email", "TEXT NOT NULL", &R::sender_email},
                  {"host", "TEXT NOT NULL", &R::host},
                  {"port", "INTEGER NOT NULL", &R::port},
                  {"encryption_mode", "TEXT NOT NULL", &R::encryption_mode},
                  {"username", "TEXT NOT NULL", &R::username},
                  {"password", "TEXT NOT NULL", &R::password, true},
                  {"reply_to", "TEXT NOT NULL", &R::reply_to},
                  {"sender_fields_json", "TEXT NOT NULL DEFAULT '{}'", &R::sender_fields_json},
                  {"provider_preset", "TEXT NOT NULL DEFAULT 'custom'", &R::provider_preset},
                  {"setup_mode", "TEXT NOT NULL DEFAULT 'auto'", &R::setup_mode},
                  {"is_default", "INTEGER NOT NULL DEFAULT 0", &R::is_default},
                  {"enabled", "INTEGER NOT NULL DEFAULT 1", &R::enabled})

ENVELORIX_COLUMNS(IMAPAccount,
                  {"name", "TEXT NOT NULL", &R::name},
                  {"profile_description", "TEXT NOT NULL DEFAULT ''", &R::profile_description},
                  {"host", "TEXT NOT NULL", &R::host},
                  {"port", "INTEGER NOT NULL", &R::port},
                  {"encryption_mode", "TEXT NOT NULL DEFAULT 'ssl_tls'", &R::encryption_mode},
                  {"username", "TEXT NOT NULL", &R::username},
                  {"password", "TEXT NOT NULL", &R::password, true},
                  {"folder", "TEXT NOT NULL", &R::folder},
                  {"unread_only", "INTEGER NOT NULL DEFAULT 1", &R::unread_only},
                  {"move_processed_to", "TEXT NOT NULL", &R::move_processed_to},
                  {"mark_as_read", "INTEGER NOT NULL DEFAULT 1", &R::mark_as_read},
                  {"sender_fields_json", "TEXT NOT NULL DEFAULT '{}'", &R::sender_fields_json},
                  {"provider_preset", "TEXT NOT NULL DEFAULT 'custom'", &R::provider_preset},
                  {"setup_mode", "TEXT NOT NULL DEFAULT 'auto'", &R::setup_mode},
                  {"is_default", "INTEGER NOT NULL DEFAULT 0", &R::is_default},
                  {"enabled", "INTEGER NOT NULL DEFAULT 1", &R::enabled})

ENVELORIX_COLUMNS(MailTemplate,
                  {"name", "TEXT NOT NULL", &R::name},
                  {"address_book_id", "INTEGER", &R::address_book_id},
                  {"lang_code", "TEXT NOT NULL DEFAULT 'en'", &R::lang_code},
                  {"is_default_language", "INTEGER NOT NULL DEFAULT 0", &R::is_default_language},
                  {"subject_template", "TEXT NOT NULL", &R::subject_template},
                  {"heading_html", "TEXT NOT NULL", &R::heading_html},
                  {"body_html", "TEXT NOT NULL", &R::body_html},
                  {"signature_html", "TEXT NOT NULL", &R::signature_html},
                  {"plain_text_template", "TEXT NOT NULL", &R::plain_text_template},
                  {"sample_lookup_key", "TEXT NOT NULL DEFAULT ''", &R::sample_lookup_key},
                  {"sample_lookup_value", "TEXT NOT NULL DEFAULT ''", &R::sample_lookup_value},
                  {"image_paths_json", "TEXT NOT NULL DEFAULT '[]'", &R::image_paths_json},
                  {"enabled", "INTEGER NOT NULL DEFAULT 1", &R::enabled})

ENVELORIX_COLUMNS(AddressBook,
                  {"name", "TEXT NOT NULL", &R::name},
                  {"columns_json", "TEXT NOT NULL DEFAULT '[]'", &R::columns_json},
                  {"entries_json", "TEXT NOT NULL DEFAULT '[]'", &R::entries_json},
                  {"enabled", "INTEGER NOT NULL DEFAULT 1", &R::enabled})

ENVELORIX_COLUMNS(Workflow,
                  {"name", "TEXT NOT NULL", &R::name},
                  {"enabled", "INTEGER NOT NULL DEFAULT 1", &R::enabled},
                  {"category", "TEXT NOT NULL", &R::category},
                  {"smtp_account_id", "INTEGER", &R::smtp_account_id},
                  {"imap_account_id", "INTEGER", &R::imap_account_id},
                  {"config_json", "TEXT NOT NULL", &R::config},
                  {"last_run_at", "TEXT NOT NULL DEFAULT ''", &R::last_run_at},
                  {"last_status", "TEXT NOT NULL DEFAULT 'idle'", &R::last_status})

ENVELORIX_COLUMNS(WorkflowRun,
                  {"workflow_id", "INTEGER", &R::workflow_id},
                  {"workflow_name", "TEXT NOT NULL", &R::workflow_name},
                  {"category", "TEXT NOT NULL", &R::category},
                  {"started_at", "TEXT NOT NULL", &R::started_at},
                  {"finished_at", "TEXT NOT NULL", &R::finished_at},
                  {"status", "TEXT NOT NULL", &R::status},
                  {"summary", "TEXT NOT NULL", &R::summary},
                  {"detail", "TEXT NOT NULL", &R::detail},
                  {"stats_json", "TEXT NOT NULL", &R::stats_json})

ENVELORIX_COLUMNS(EventRecord,
                  {"created_at", "TEXT NOT NULL", &R::created_at},
                  {"workflow_id", "INTEGER", &R::workflow_id},
                  {"smtp_account_id", "INTEGER", &R::smtp_account_id},
                  {"status", "TEXT NOT NULL", &R::status},
                  {"event_type", "TEXT NOT NULL", &R::event_type},
                  {"reference", "TEXT NOT NULL", &R::reference},
                  {"message", "TEXT NOT NULL", &R::message},
                  {"details", "TEXT NOT NULL", &R::details})

ENVELORIX_COLUMNS(ErrorIncident,
                  {"workflow_id", "INTEGER", &R::workflow_id},
                  {"workflow_name", "TEXT NOT NULL", &R::workflow_name},
                  {"category", "TEXT NOT NULL", &R::category},
                  {"incident_key", "TEXT NOT NULL", &R::incident_key},
                  {"status", "TEXT NOT NULL DEFAULT 'error'", &R::status},
                  {"summary", "TEXT NOT NULL", &R::summary},
                  {"details", "TEXT NOT NULL", &R::details},
                  {"first_seen_at", "TEXT NOT NULL", &R::first_seen_at},
                  {"last_seen_at", "TEXT NOT NULL", &R::last_seen_at},
                  {"repeat_count", "INTEGER NOT NULL DEFAULT 1", &R::repeat_count},
                  {"error_report_status", "TEXT NOT NULL DEFAULT 'not_attempted'", &R::error_report_status},
                  {"error_report_detail", "TEXT NOT NULL DEFAULT ''", &R::error_report_detail},
                  {"resolved_at", "TEXT NOT NULL DEFAULT ''", &R::resolved_at})

#undef ENVELORIX_COLUMNS

// Every field but the id, as the row stores it.
template <typename R>
Fields fields_of(const R &record, const CredentialCrypto *crypto = nullptr) {
    Fields fields;
    for (const Column<R> &column : columns<R>()) {
        SqlValue value = std::visit(
            [&](auto member) -> SqlValue {
                const auto &field = record.*member;
                using T = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<T, QString>)
                    return column.secret && crypto ? crypto->encrypt(field) : field;
                else if constexpr (std::is_same_v<T, bool>)
                    return flag(field);
                else if constexpr (std::is_same_v<T, int>)
                    return qint64(field);
                else if constexpr (std::is_same_v<T, OptionalId>)
                    return id_value(field);
                else
                    return to_compact_json(field.is_object() ? field : Json::object());
            },
            column.member);
        fields.push_back({column.name, std::move(value)});
    }
    return fields;
}

// An account read with a password that could not be deciphered, saved back without a new
// one, keeps the stored token: the right key may still come back.
template <typename Account>
Fields account_fields(const Account &account, const CredentialCrypto *crypto) {
    Fields fields = fields_of(account, crypto);
    if (account.id && *account.id != 0 && account.password_unreadable && account.password.isEmpty())
        std::erase_if(fields, [](const Field &field) { return qstrcmp(field.column, "password") == 0; });
    return fields;
}

// A column missing from an old table leaves the record's default.
template <typename R>
R record_from_row(const Row &row, const CredentialCrypto *crypto = nullptr) {
    R record;
    record.id = row.optional_id("id");
    for (const Column<R> &column : columns<R>()) {
        if (!row.has(column.name)) continue;
        std::visit(
            [&](auto member) {
                auto &field = record.*member;
                using T = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<T, QString>) {
                    if (column.secret && crypto) {
                        // A token that does not decipher is told apart from an empty password.
                        const std::optional<QString> plain = crypto->try_decrypt(row.text(column.name));
                        field = plain.value_or(QString());
                        if constexpr (requires { record.password_unreadable; })
                            record.password_unreadable = !plain.has_value();
                    } else {
                        field = row.text(column.name);
                    }
                }
                else if constexpr (std::is_same_v<T, bool>)
                    field = row.boolean(column.name);
                else if constexpr (std::is_same_v<T, int>)
                    field = int(row.integer(column.name));
                else if constexpr (std::is_same_v<T, OptionalId>)
                    field = row.optional_id(column.name);
                else {
                    const QString text = row.text(column.name);
                    field = text.isEmpty() ? Json::object() : parse_json_text(text, Json());
                }
            },
            column.member);
    }
    return record;
}

template <typename R>
std::vector<R> read_records(SQLite::Statement &statement, const CredentialCrypto *crypto = nullptr) {
    return read_all<R>(statement, [&](const Row &row) { return record_from_row<R>(row, crypto); });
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
    for (const Column<R> &column : columns<R>()) table.columns.push_back({column.name, column.declaration});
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

// --- Connections -------------------------------------------------------------------------

SQLite::Database connect(const QString &path, bool create) {
    const int flags = SQLite::OPEN_READWRITE | (create ? SQLite::OPEN_CREATE : 0);
    SQLite::Database db(QFile::encodeName(path).toStdString(), flags, kBusyTimeoutMs);
    // FULL: a commit is on disk when it returns, so a power cut never drops the run memory
    // of mail already sent (NORMAL may lose the last commits of the write-ahead log).
    db.exec("PRAGMA synchronous=FULL");
    return db;
}

// Every writing operation takes the write lock at its start, so two writers wait for each
// other (busy timeout) instead of one failing on a lock upgrade.
SQLite::Transaction write_transaction(SQLite::Database &db) {
    return SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
}

// Database errors reach callers as the program's own error type with SQLite's text.
template <typename F>
auto guarded(F &&body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception &error) {
        throw storage_error(QString::fromUtf8(error.what()));
    }
}

bool has_column(SQLite::Database &db, const QString &table, const char *column) {
    SQLite::Statement statement = prepare(db, QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"),
                                          {table, QString::fromLatin1(column)});
    return statement.executeStep();
}

std::optional<qint64> sequence_of(SQLite::Database &db, const QString &table) {
    SQLite::Statement statement =
        prepare(db, QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"), {table});
    if (!statement.executeStep()) return std::nullopt;
    return statement.getColumn(0).getInt64();
}

QString limit_clause(std::optional<int> limit) {
    // A negative limit is no limit in SQLite.
    return QStringLiteral(" LIMIT %1").arg(limit ? *limit : -1);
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
    transaction.commit();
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

void upgrade_workflow_configs(SQLite::Database &db) {
    auto transaction = write_transaction(db);
    std::vector<std::pair<qint64, QString>> updates;
    {
        SQLite::Statement statement(db, "SELECT id, config_json FROM workflows");
        while (statement.executeStep()) {
            const QString text = QString::fromStdString(statement.getColumn(1).getString());
            Json config = text.isEmpty() ? Json::object() : parse_json_text(text, Json());
            if (config.is_object() && upgrade_workflow_config(config))
                updates.emplace_back(statement.getColumn(0).getInt64(), to_compact_json(config));
        }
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
      _crypto(std::move(crypto)),
      _translate(std::move(translate)),
      _format_translation(std::move(format_translation)) {
    if (!_crypto) throw AppError(QStringLiteral("The store needs a password cipher."), ErrorKind::Cipher);
    try {
        _prepare();
        // Every operation opens its own connection. This one stays open, idle, for the life of the
        // store, so that closing an operation's connection is never the last close: that would
        // checkpoint and delete the write-ahead log each time (several fsyncs per recorded item).
        // The log is checkpointed as it grows and restarts normally.
        guarded([&] { _keep_alive = std::make_shared<SQLite::Database>(connect(_db_path, false)); });
    } catch (const AppError &error) {
        // The database's own text ("file is not a database") does not say which file failed.
        if (error.kind() != ErrorKind::Storage) throw;
        throw storage_error(QStringLiteral("Could not open the database %1: %2").arg(_db_path, error.message()));
    }
}

void Storage::_prepare() const {
    guarded([&] {
        create_database_file(_db_path);
        SQLite::Database db = connect(_db_path, true);
        ensure_wal(db);
        // Each step commits on its own, so a start that fails part-way keeps what was done.
        create_tables(db);
        add_missing_columns(db);
        blank_plain_passwords(db);
        rebuild_legacy_tables(db);
        upgrade_workflow_configs(db);
    });
}

QString Storage::_text(const QString &key, const QString &fallback) const {
    return _translate ? _translate(key, fallback) : fallback;
}

QString Storage::_format(const QString &key, const QString &fallback, const FormatArgs &values) const {
    return _format_translation ? _format_translation(key, fallback, values) : format_text(fallback, values);
}

AppError Storage::_name_required(const QString &label) const {
    return check_error(
        _format(QStringLiteral("storage.name_required"), QStringLiteral("{label} name is required."), {{"label", label}}));
}

AppError Storage::_duplicate_name(const QString &label, const QString &name) const {
    return check_error(_format(QStringLiteral("storage.duplicate_name"),
                               QStringLiteral("A {label} named '{name}' already exists."),
                               {{"label", label.toLower()}, {"name", name}}));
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
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) throw _name_required(label);
    const QString key = ascii_lower(trimmed);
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
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement(db, "SELECT * FROM smtp_accounts ORDER BY lower(name), id");
        return read_records<SMTPAccount>(statement, _crypto.get());
    });
}

qint64 Storage::save_smtp_account(const SMTPAccount &account) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_SMTP_ACCOUNTS, QStringLiteral("SMTP account"), account.name, account.id);
        const qint64 id = insert_or_update(db, TABLE_SMTP_ACCOUNTS, account.id, account_fields(account, _crypto.get()));
        transaction.commit();
        return id;
    });
}

std::vector<IMAPAccount> Storage::list_imap_accounts() const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement(db, "SELECT * FROM imap_accounts ORDER BY lower(name), id");
        return read_records<IMAPAccount>(statement, _crypto.get());
    });
}

qint64 Storage::save_imap_account(const IMAPAccount &account) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_IMAP_ACCOUNTS, QStringLiteral("IMAP account"), account.name, account.id);
        const qint64 id = insert_or_update(db, TABLE_IMAP_ACCOUNTS, account.id, account_fields(account, _crypto.get()));
        transaction.commit();
        return id;
    });
}

namespace {
void clear_default_flags(const QString &db_path, const QString &table, OptionalId except_id) {
    guarded([&] {
        SQLite::Database db = connect(db_path, false);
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
    clear_default_flags(_db_path, TABLE_SMTP_ACCOUNTS, except_id);
}

void Storage::clear_default_imap_accounts(OptionalId except_id) const {
    clear_default_flags(_db_path, TABLE_IMAP_ACCOUNTS, except_id);
}

std::vector<MailTemplate> Storage::list_mail_templates() const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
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

// The variants of the set whose name matches, blanks cut and ASCII letters folded.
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

qint64 Storage::save_mail_template(const MailTemplate &mail_template) const {
    const QString name = mail_template.name.trimmed();
    const QString lang_code = unicode_lower(mail_template.lang_code.trimmed());
    if (name.isEmpty()) throw _template_name_required();
    if (lang_code.isEmpty()) throw _template_lang_required();
    const QString name_lookup = ascii_lower(name);
    const QString lang_lookup = ascii_lower(lang_code);
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        // The variant rule, the write and the default-language rule commit together, so no
        // other writer sees a set with two default variants or none.
        auto transaction = write_transaction(db);
        for (const VariantRow &variant : template_set(db, name_lookup)) {
            if (variant.lang_key != lang_lookup) continue;
            if (!(mail_template.id && *mail_template.id == variant.id)) throw _template_lang_exists(lang_code, name);
            break;
        }
        const qint64 id =
            insert_or_update(db, TABLE_MAIL_TEMPLATES, mail_template.id, template_fields(mail_template, lang_code));
        const std::vector<VariantRow> set = template_set(db, name_lookup);
        const QString set_flag = QStringLiteral("UPDATE mail_templates SET is_default_language = ? WHERE id = ?");
        if (mail_template.is_default_language) {
            for (const VariantRow &variant : set)
                if (variant.id != id && variant.is_default_language) execute(db, set_flag, {qint64(0), variant.id});
        } else if (std::none_of(set.begin(), set.end(), [](const VariantRow &v) { return v.is_default_language; })) {
            execute(db, set_flag, {qint64(1), id});
        }
        transaction.commit();
        return id;
    });
}

std::vector<AddressBook> Storage::list_address_books() const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement(db, "SELECT * FROM address_books ORDER BY lower(name), id");
        return read_records<AddressBook>(statement);
    });
}

qint64 Storage::save_address_book(const AddressBook &address_book) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_ADDRESS_BOOKS, QStringLiteral("Address book"), address_book.name, address_book.id);
        const qint64 id = insert_or_update(db, TABLE_ADDRESS_BOOKS, address_book.id, fields_of(address_book));
        transaction.commit();
        return id;
    });
}

std::vector<Workflow> Storage::list_workflows() const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement(db, "SELECT * FROM workflows ORDER BY lower(name), id");
        return read_all<Workflow>(statement, workflow_from_row);
    });
}

std::optional<Workflow> Storage::get_workflow(qint64 workflow_id) const {
    return guarded([&]() -> std::optional<Workflow> {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement = prepare(db, QStringLiteral("SELECT * FROM workflows WHERE id = ?"), {workflow_id});
        if (!statement.executeStep()) return std::nullopt;
        return workflow_from_row(Row(statement));
    });
}

qint64 Storage::save_workflow(const Workflow &workflow) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        _check_unique_name(db, TABLE_WORKFLOWS, QStringLiteral("Workflow"), workflow.name, workflow.id);
        const qint64 id = insert_or_update(db, TABLE_WORKFLOWS, workflow.id, fields_of(workflow));
        transaction.commit();
        return id;
    });
}

void Storage::delete_record(const QString &table, qint64 record_id) const {
    if (!is_known_table(table)) throw storage_error(QStringLiteral("Unknown table %1.").arg(table));
    guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        execute(db, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), {record_id});
        transaction.commit();
    });
}

void Storage::_check_unique_names(const QStringList &names, const QString &label) const {
    QStringList seen;
    for (const QString &name : names) {
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty()) throw _name_required(label);
        const QString key = unicode_lower(trimmed);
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
        const QString key = unicode_lower(name) + QChar(0) + lang_code;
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
    for (const Workflow &w : workflows) workflow_rows.emplace_back(given_id(w.id), fields_of(w));

    guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOWS, TABLE_MAIL_TEMPLATES, TABLE_ADDRESS_BOOKS, TABLE_SMTP_ACCOUNTS,
                                     TABLE_IMAP_ACCOUNTS}) {
            execute(db, QStringLiteral("DELETE FROM %1").arg(table));
            execute(db, QStringLiteral("DELETE FROM sqlite_sequence WHERE name = ?"), {table});
        }
        const std::pair<const QString &, const std::vector<std::pair<OptionalId, Fields>> &> inserts[] = {
            {TABLE_SMTP_ACCOUNTS, smtp_rows},   {TABLE_IMAP_ACCOUNTS, imap_rows}, {TABLE_ADDRESS_BOOKS, book_rows},
            {TABLE_MAIL_TEMPLATES, template_rows}, {TABLE_WORKFLOWS, workflow_rows}};
        for (const auto &[table, rows] : inserts)
            for (const auto &[id, fields] : rows) insert_row(db, table, id, fields);
        transaction.commit();
    });
}

// --- History ---------------------------------------------------------------------------------

std::vector<WorkflowRun> Storage::list_workflow_runs(std::optional<int> limit, OptionalId workflow_id) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        QString sql = QStringLiteral("SELECT * FROM workflow_runs");
        std::vector<SqlValue> values;
        if (workflow_id) {
            sql += QStringLiteral(" WHERE workflow_id = ?");
            values.emplace_back(*workflow_id);
        }
        SQLite::Statement statement = prepare(db, sql + QStringLiteral(" ORDER BY id DESC") + limit_clause(limit), values);
        return read_records<WorkflowRun>(statement);
    });
}

qint64 Storage::count_workflow_runs(OptionalId workflow_id) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement =
            workflow_id ? prepare(db, QStringLiteral("SELECT COUNT(*) FROM workflow_runs WHERE workflow_id = ?"),
                                  {*workflow_id})
                        : prepare(db, QStringLiteral("SELECT COUNT(*) FROM workflow_runs"));
        statement.executeStep();
        return qint64(statement.getColumn(0).getInt64());
    });
}

namespace {
qint64 save_history_row(const QString &db_path, const QString &table, OptionalId id, const Fields &fields) {
    return guarded([&] {
        SQLite::Database db = connect(db_path, false);
        auto transaction = write_transaction(db);
        const qint64 row_id = insert_or_update(db, table, id, fields);
        transaction.commit();
        return row_id;
    });
}
}  // namespace

qint64 Storage::add_workflow_run(const WorkflowRun &run) const {
    return save_history_row(_db_path, TABLE_WORKFLOW_RUNS, run.id, fields_of(run));
}

std::vector<EventRecord> Storage::list_events(std::optional<int> limit) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement =
            prepare(db, QStringLiteral("SELECT * FROM events ORDER BY id DESC") + limit_clause(limit));
        return read_records<EventRecord>(statement);
    });
}

qint64 Storage::add_event(const EventRecord &event) const {
    return save_history_row(_db_path, TABLE_EVENTS, event.id, fields_of(event));
}

std::vector<ErrorIncident> Storage::list_error_incidents(std::optional<int> limit, OptionalId workflow_id,
                                                         bool include_resolved) const {
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        QStringList conditions;
        std::vector<SqlValue> values;
        if (workflow_id) {
            conditions << QStringLiteral("workflow_id = ?");
            values.emplace_back(*workflow_id);
        }
        if (!include_resolved) conditions << QStringLiteral("resolved_at = ''");
        QString sql = QStringLiteral("SELECT * FROM error_incidents");
        if (!conditions.isEmpty()) sql += QStringLiteral(" WHERE ") + conditions.join(u" AND ");
        sql += QStringLiteral(" ORDER BY CASE WHEN resolved_at = '' THEN last_seen_at ELSE resolved_at END DESC, id DESC");
        SQLite::Statement statement = prepare(db, sql + limit_clause(limit), values);
        return read_records<ErrorIncident>(statement);
    });
}

std::optional<ErrorIncident> Storage::get_open_error_incident(OptionalId workflow_id,
                                                              const QString &incident_key) const {
    if (!workflow_id || incident_key.trimmed().isEmpty()) return std::nullopt;
    return guarded([&]() -> std::optional<ErrorIncident> {
        SQLite::Database db = connect(_db_path, false);
        SQLite::Statement statement = prepare(db,
                                              QStringLiteral("SELECT * FROM error_incidents WHERE workflow_id = ? AND "
                                                             "incident_key = ? AND resolved_at = '' ORDER BY id DESC LIMIT 1"),
                                              {*workflow_id, incident_key});
        if (!statement.executeStep()) return std::nullopt;
        return record_from_row<ErrorIncident>(Row(statement));
    });
}

qint64 Storage::add_or_update_error_incident(const ErrorIncident &incident) const {
    return save_history_row(_db_path, TABLE_ERROR_INCIDENTS, incident.id, fields_of(incident));
}

int Storage::resolve_error_incidents(OptionalId workflow_id, const QString &resolved_at,
                                     const QString &resolution_detail) const {
    if (!workflow_id) return 0;
    return guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        std::vector<std::pair<qint64, QString>> open;
        {
            SQLite::Statement statement = prepare(
                db, QStringLiteral("SELECT id, details FROM error_incidents WHERE workflow_id = ? AND resolved_at = ''"),
                {*workflow_id});
            while (statement.executeStep())
                open.emplace_back(statement.getColumn(0).getInt64(),
                                  QString::fromStdString(statement.getColumn(1).getString()));
        }
        for (const auto &[id, details] : open) {
            if (resolution_detail.isEmpty()) {
                execute(db, QStringLiteral("UPDATE error_incidents SET resolved_at = ? WHERE id = ?"), {resolved_at, id});
            } else {
                const QString updated = (details + QStringLiteral("\nRecovered: ") + resolution_detail).trimmed();
                execute(db, QStringLiteral("UPDATE error_incidents SET resolved_at = ?, details = ? WHERE id = ?"),
                        {resolved_at, updated, id});
            }
        }
        transaction.commit();
        return int(open.size());
    });
}

void Storage::delete_workflow_history(qint64 workflow_id) const {
    guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOW_RUNS, TABLE_EVENTS, TABLE_ERROR_INCIDENTS})
            execute(db, QStringLiteral("DELETE FROM %1 WHERE workflow_id = ?").arg(table), {workflow_id});
        transaction.commit();
    });
}

void Storage::purge_old_logs(int retention_days) const {
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime cutoff = QDateTime(now.date(), now.time(), QTimeZone::utc()).addDays(-retention_days);
    const QString cutoff_text = cutoff.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The stamp form sorts as text, so the text comparison finds the candidates and the parse
    // keeps text that reads as no date and time from being purged.
    const std::pair<const QString &, const char *> stamps[] = {
        {TABLE_EVENTS, "created_at"},
        {TABLE_WORKFLOW_RUNS, "finished_at"},
        {TABLE_ERROR_INCIDENTS, "CASE WHEN resolved_at = '' THEN last_seen_at ELSE resolved_at END"},
    };
    guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        for (const auto &[table, stamp] : stamps) {
            std::vector<qint64> expired;
            {
                SQLite::Statement statement =
                    prepare(db, QStringLiteral("SELECT id, %1 FROM %2 WHERE %1 < ?").arg(QLatin1String(stamp), table),
                            {cutoff_text});
                while (statement.executeStep())
                    if (parse_wall_clock(QString::fromStdString(statement.getColumn(1).getString())))
                        expired.push_back(statement.getColumn(0).getInt64());
            }
            for (qint64 id : expired) execute(db, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), {id});
        }
        transaction.commit();
    });
}

void Storage::delete_history() const {
    guarded([&] {
        SQLite::Database db = connect(_db_path, false);
        auto transaction = write_transaction(db);
        for (const QString &table : {TABLE_WORKFLOW_RUNS, TABLE_EVENTS, TABLE_ERROR_INCIDENTS})
            execute(db, QStringLiteral("DELETE FROM %1").arg(table));
        execute(db, QStringLiteral("UPDATE workflows SET last_run_at = '', last_status = 'idle'"));
        transaction.commit();
    });
}

}  // namespace envelorix
