/*
 * Opens the store's SQLite file directly, bypassing Storage, to run statements, read single
 * values, dump the whole schema and contents, and check for tables. It also builds small Workflow
 * and ErrorIncident records. Each helper opens its own connection and closes it when it returns,
 * so no raw connection stays open while Storage works on the file.
 */
#pragma once

// Helpers shared by the store's test programs: raw access to the database file beside the
// store, and small records.

#include "envelorix/core/utils.h"
#include "envelorix/store/storage.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <SQLiteCpp/SQLiteCpp.h>

namespace envelorix::storage_test {

// The file is opened read-write but not created, so a missing file fails here instead of leaving
// an empty database. The 5000 ms busy timeout lets a raw read wait for a lock the store holds.
inline SQLite::Database raw(const QString &path) {
    return SQLite::Database(path.toStdString(), SQLite::OPEN_READWRITE, 5000);
}

inline void exec(const QString &path, const QString &sql) {
    SQLite::Database db = raw(path);
    db.exec(sql.toStdString());
}

// Returns the first column of the first result row as text, so counts come back as strings such as
// "3000".
inline QString scalar(const QString &path, const QString &sql) {
    SQLite::Database db = raw(path);
    return QString::fromStdString(db.execAndGet(sql.toStdString()).getString());
}

// Schema and every row with its storage class: two equal dumps mean an unchanged database.
inline QStringList dump(const QString &path) {
    SQLite::Database db = raw(path);
    QStringList lines;
    QStringList tables;
    // Ordering by type and then name makes the schema lines of two dumps line up however the
    // objects were created.
    SQLite::Statement master(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (master.executeStep()) {
        lines << QString::fromStdString(master.getColumn(0).getString() + "|" + master.getColumn(1).getString() + "|" +
                                        master.getColumn(2).getString());
        // Only tables have their rows dumped. Indexes and triggers appear through their schema
        // lines alone.
        if (master.getColumn(0).getString() == "table") tables << QString::fromStdString(master.getColumn(1).getString());
    }
    for (const QString &table : tables) {
        // The table name is quoted, and rows come in rowid order so that equal contents give equal
        // lines.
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

inline QString stored_text(const QString &path, const QString &table, const QString &column, qint64 id) {
    // The column and table are spliced into the SQL text, and the id is written as a number.
    return scalar(path, QStringLiteral("SELECT %1 FROM %2 WHERE id = %3").arg(column, table).arg(id));
}

inline Workflow workflow_named(const QString &name, OptionalId id = std::nullopt) {
    Workflow w;
    w.id = id;
    w.name = name;
    return w;
}

// The first and last sighting share one stamp, and `details` is fixed, so only the workflow, the
// key and the resolution vary.
inline ErrorIncident incident(qint64 workflow_id, const QString &key, const QString &last_seen, const QString &resolved = {}) {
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
inline QString days_ago(int days, int extra_hours = 0) {
    // Subtracts calendar days and then hours from local time. For example, `days_ago(1, 2)` is one
    // day and two hours before now on the wall clock.
    return timestamp_string(QDateTime::currentDateTime().addDays(-days).addSecs(-3600 * extra_hours));
}

inline bool db_has_table(const QString &path, const QString &table) {
    SQLite::Database db = raw(path);
    return db.tableExists(table.toStdString());
}

inline void exec_create(const QString &path, const char *sql) {
    // Unlike `raw`, this creates the file, so a test can lay out a database before any Storage has
    // opened it.
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql);
}

}  // namespace envelorix::storage_test
