#pragma once

// The SQLite store of every record: schema, start-up migrations, configuration records and
// history; the run memory, the history's search, its totals and its removal have classes of
// their own that share the store's connections. Each thread has a connection of its own,
// so the GUI thread, the automation thread and run-now threads share nothing but the
// database file.

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage_history_search.h"
#include "envelorix/store/storage_history_totals.h"
#include "envelorix/store/storage_retention.h"
#include "envelorix/store/storage_run_journal.h"
#include "envelorix/store/storage_run_memory.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace envelorix {

namespace store_detail {
class ConnectionPool;
struct RunMemoryCache;
}  // namespace store_detail

// The eight tables; the only table names any statement is built with.
inline const QString TABLE_SMTP_ACCOUNTS = QStringLiteral("smtp_accounts");
inline const QString TABLE_IMAP_ACCOUNTS = QStringLiteral("imap_accounts");
inline const QString TABLE_MAIL_TEMPLATES = QStringLiteral("mail_templates");
inline const QString TABLE_ADDRESS_BOOKS = QStringLiteral("address_books");
inline const QString TABLE_WORKFLOWS = QStringLiteral("workflows");
inline const QString TABLE_WORKFLOW_RUNS = QStringLiteral("workflow_runs");
inline const QString TABLE_EVENTS = QStringLiteral("events");
inline const QString TABLE_ERROR_INCIDENTS = QStringLiteral("error_incidents");
const QStringList &storage_tables();

// A save of a record whose row is gone: it was deleted (on another page, by an import) while
// an editor had it open. Nothing was written; the caller may offer to save it as a new record.
class RecordGoneError : public AppError {
public:
    explicit RecordGoneError(const QString &message) : AppError(message, ErrorKind::NotFound) {}
};

class Storage {
public:
    // Creates the database (owner-only) when missing and brings its schema up to date.
    // Raises AppError (ErrorKind::Storage) when that fails.
    Storage(const QString &db_path, std::shared_ptr<const CredentialCrypto> crypto,
            TranslateFn translate = {}, FormatTranslationFn format_translation = {});

    const QString &db_path() const { return _db_path; }
    const CredentialCrypto &crypto() const { return *_crypto; }

    // --- Configuration records ---------------------------------------------------------
    std::vector<SMTPAccount> list_smtp_accounts() const;
    qint64 save_smtp_account(const SMTPAccount &account) const;
    std::vector<IMAPAccount> list_imap_accounts() const;
    qint64 save_imap_account(const IMAPAccount &account) const;
    void clear_default_smtp_accounts(OptionalId except_id = std::nullopt) const;
    void clear_default_imap_accounts(OptionalId except_id = std::nullopt) const;
    std::vector<MailTemplate> list_mail_templates() const;
    qint64 save_mail_template(const MailTemplate &mail_template) const;
    // Saves the variants of one set in one transaction: all or none. A name that another
    // stored set has (compared trimmed, without regard to ASCII case) is refused first.
    std::vector<qint64> save_mail_template_set(const std::vector<MailTemplate> &variants) const;
    // Saves variants in one transaction, each under the rules of a single save: all or none.
    std::vector<qint64> save_mail_template_variants(const std::vector<MailTemplate> &variants) const;
    std::vector<AddressBook> list_address_books() const;
    // The books without their entries, each with `entry_count` set.
    std::vector<AddressBook> list_address_book_summaries() const;
    // The same with `entries_json` a list of the book's first entry that is an object (empty
    // when it has none), found from the start of the stored entries alone: what an editor
    // previews of a book of 100,000 rows costs no more than of a book of one.
    std::vector<AddressBook> list_address_book_previews() const;
    std::optional<AddressBook> address_book(qint64 address_book_id) const;
    qint64 save_address_book(const AddressBook &address_book) const;
    // Stores `entries_json_utf8` as the book's entries in place of `address_book.entries_json`,
    // without another copy of a large text.
    qint64 save_address_book(const AddressBook &address_book, const std::string &entries_json_utf8) const;
    // Workflows as configured, without their run memory.
    std::vector<Workflow> list_workflows() const;
    // With its run memory as the configuration's `runtime` section, when it has any.
    std::optional<Workflow> get_workflow(qint64 workflow_id, bool with_run_memory = true) const;
    // A configuration holding `runtime` replaces the stored run memory; one without keeps it.
    // Only what changed is written, members already stored keeping their place; with
    // `rewrite_run_memory` (an import) the memory is written anew, in the order it is given.
    qint64 save_workflow(const Workflow &workflow, bool rewrite_run_memory = false) const;
    // `table` must be one of storage_tables(); deletes the row when it exists.
    void delete_record(const QString &table, qint64 record_id) const;
    // Replaces the five configuration tables in one transaction; records keep their ids.
    void replace_full_config(const std::vector<SMTPAccount> &smtp_accounts,
                             const std::vector<IMAPAccount> &imap_accounts,
                             const std::vector<MailTemplate> &mail_templates,
                             const std::vector<AddressBook> &address_books,
                             const std::vector<Workflow> &workflows) const;

    // --- History -------------------------------------------------------------------------
    // A limit of no value means all rows.
    std::vector<WorkflowRun> list_workflow_runs(std::optional<int> limit = 200,
                                                OptionalId workflow_id = std::nullopt) const;
    // The same runs with statistics that leave out the delivery list (`delivery_details`),
    // which grows with every mail a run handled: for what lists show of a run.
    std::vector<WorkflowRun> list_workflow_run_summaries(std::optional<int> limit = 200,
                                                         OptionalId workflow_id = std::nullopt) const;
    // One run whole, delivery list included; nothing when it is gone.
    std::optional<WorkflowRun> get_workflow_run(qint64 run_id) const;
    qint64 count_workflow_runs(OptionalId workflow_id = std::nullopt) const;
    qint64 add_workflow_run(const WorkflowRun &run) const;
    std::vector<EventRecord> list_events(std::optional<int> limit = 300) const;
    qint64 add_event(const EventRecord &event) const;
    std::vector<ErrorIncident> list_error_incidents(std::optional<int> limit = 200,
                                                    OptionalId workflow_id = std::nullopt,
                                                    bool include_resolved = true) const;
    std::optional<ErrorIncident> get_open_error_incident(OptionalId workflow_id,
                                                         const QString &incident_key) const;
    qint64 add_or_update_error_incident(const ErrorIncident &incident) const;
    int resolve_error_incidents(OptionalId workflow_id, const QString &resolved_at,
                                const QString &resolution_detail = QString()) const;

    // --- The parts with classes of their own -------------------------------------------------
    const RunMemoryStore &run_memory() const { return _run_memory; }
    const RunJournalStore &run_journal() const { return _run_journal; }
    const HistorySearch &history_search() const { return _history_search; }
    const HistoryTotals &history_totals() const { return _history_totals; }
    const HistoryRetention &retention() const { return _retention; }
    HistoryRetention &retention() { return _retention; }

private:
    SQLite::Database _prepare() const;
    qint64 _save_mail_template_in(SQLite::Database &db, const MailTemplate &mail_template) const;
    std::vector<qint64> _save_mail_template_variants(const std::vector<MailTemplate> &variants,
                                                     bool refuse_other_sets) const;
    void _check_unique_name(SQLite::Database &db, const QString &table, const QString &label,
                            const QString &name, OptionalId id) const;
    void _check_unique_names(const QStringList &names, const QString &label) const;
    AppError _name_required(const QString &label) const;
    AppError _duplicate_name(const QString &label, const QString &name) const;
    // Throws RecordGoneError when the update just made by insert_or_update for `id` found no row.
    void _check_row_updated(SQLite::Database &db, OptionalId id, const QString &name) const;
    AppError _template_name_required() const;
    AppError _template_lang_required() const;
    AppError _template_lang_exists(const QString &lang_code, const QString &template_name) const;
    QString _text(const QString &key, const QString &fallback) const;
    QString _format(const QString &key, const QString &fallback, const FormatArgs &values) const;

    QString _db_path;
    std::shared_ptr<SQLite::Database> _keep_alive;
    std::shared_ptr<store_detail::ConnectionPool> _connections;
    std::shared_ptr<store_detail::RunMemoryCache> _memory_cache;
    std::shared_ptr<const CredentialCrypto> _crypto;
    TranslateFn _translate;
    FormatTranslationFn _format_translation;
    RunMemoryStore _run_memory;
    RunJournalStore _run_journal;
    HistorySearch _history_search;
    HistoryTotals _history_totals;
    HistoryRetention _retention;
};

}  // namespace envelorix
