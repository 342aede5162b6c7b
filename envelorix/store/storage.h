#pragma once

// The SQLite store of every record: schema, start-up migrations, configuration records,
// history, retention and the engine's run memory. Each thread has a connection of its own,
// so the GUI thread, the automation thread and run-now threads share nothing but the
// database file.

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"
#include "envelorix/store/credential_cipher.h"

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
struct RunTotalsCache;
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

// What the workflow detail sums over all stored runs of one workflow: the run count, the
// statistics counts and the runs per status, counted by the database rather than loaded.
struct WorkflowRunTotals {
    qint64 runs = 0;
    qint64 sent = 0;
    qint64 skipped = 0;
    qint64 already_processed = 0;
    qint64 deferred = 0;
    qint64 success_runs = 0;
    qint64 warning_runs = 0;
    qint64 error_runs = 0;
};

// A member of an object section of the run memory that a caller changed: set (written as the
// runtime holds it) or removed, as the caller knows, which spares looking it up.
struct RunMemoryChange {
    RunMemoryChange(std::string section_name, std::string member_name, bool is_removed = false,
                    std::optional<std::string> entry_name = std::nullopt)
        : section(std::move(section_name)), member(std::move(member_name)), removed(is_removed),
          entry(std::move(entry_name)) {}
    std::string section;
    std::string member;
    bool removed = false;
    // Set when only this entry of the member (itself an object) changed. Such a member is then
    // stored one row per entry, so a map that grows entry by entry costs one row per write
    // rather than the whole map; it reads back the same.
    std::optional<std::string> entry;
};

// What the history's filters ask of the stored rows, in the store's terms. A stamp matches
// when it is empty or its first ten characters (the day) are `on_day`, or at least
// `from_day`; the status compared in lower case. Runs and incidents of a profile are those of
// `profile_workflows`; its events those of its SMTP account or of `profile_imap_workflows`.
struct HistoryQuery {
    QString on_day;
    QString from_day;
    QStringList statuses;  // lower case; empty: any
    OptionalId workflow_id;
    bool by_profile = false;
    std::vector<qint64> profile_workflows;
    OptionalId profile_smtp_account_id;
    std::vector<qint64> profile_imap_workflows;
};

// A place in the history's order: time stamp descending (an empty stamp last), at equal stamps
// incidents, then runs, then events, each kind by id descending. A page starts after it.
enum class HistoryKind { incident = 0, run = 1, event = 2 };
struct HistoryCursor {
    QString stamp;
    HistoryKind kind = HistoryKind::incident;
    qint64 id = 0;
    bool operator==(const HistoryCursor &) const = default;
};

// One page of matches in that order, each kind newest first; `next` is where the following
// page starts, none when this page holds the last match.
struct HistoryPage {
    std::vector<ErrorIncident> incidents;
    std::vector<WorkflowRun> runs;
    std::vector<EventRecord> events;
    std::optional<HistoryCursor> next;
};

// How many entries match, and how many of them lie before a page's start.
struct HistoryCount {
    qint64 total = 0;
    qint64 before = 0;
};

struct RecentHistoryTotals {
    qint64 runs_total = 0;
    qint64 mails_sent = 0;
    qint64 errors = 0;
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
    qint64 save_address_book(const AddressBook &address_book) const;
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

    // --- Run memory ----------------------------------------------------------------------
    // The `runtime` object of a workflow (empty when it has none).
    Json load_run_memory(qint64 workflow_id) const;
    // Makes the stored memory equal to `runtime`, writing only what changed since this store
    // last read or wrote it; a workflow that no longer exists gets none.
    void save_run_memory(qint64 workflow_id, const Json &runtime) const;
    // The same for a caller that knows what it changed: only the named members are written,
    // each as `runtime` holds it (removed when it holds none, or when the change says so), so
    // the cost does not grow with the memory. Sections added, removed or changed in kind
    // since the last read or write are written whole; other members must be as last written.
    void save_run_memory_members(qint64 workflow_id, const Json &runtime,
                                 const std::vector<RunMemoryChange> &members) const;
    // One member of an object section, read without loading the rest.
    std::optional<Json> run_memory_member(qint64 workflow_id, const QString &section, const QString &member) const;
    void clear_run_memory(qint64 workflow_id) const;

    // --- History -------------------------------------------------------------------------
    // A limit of no value means all rows.
    std::vector<WorkflowRun> list_workflow_runs(std::optional<int> limit = 200,
                                                OptionalId workflow_id = std::nullopt) const;
    qint64 count_workflow_runs(OptionalId workflow_id = std::nullopt) const;
    // A count in the statistics reads as the detail reads it: a whole number as itself, a
    // fraction cut to its whole part, true as 1, a text of decimal digits (sign and ASCII
    // blanks around allowed) as its number, anything else, or statistics that are no JSON
    // object, as 0. The status is compared in lower case.
    // Runs are only ever added or deleted, never changed: the totals are kept per workflow with
    // the newest run they cover, so a later call sums only the runs added since (and counts
    // the covered ones again, which finds a deletion and then sums everything anew).
    WorkflowRunTotals workflow_run_totals(qint64 workflow_id) const;
    // The same when it takes summing at most `most_runs` runs, else nothing (the caller may
    // then ask the first form on a thread that can wait).
    std::optional<WorkflowRunTotals> workflow_run_totals_within(qint64 workflow_id, qint64 most_runs) const;
    // The dashboard's history counters, counted by the database: every stored run; the
    // `sent` counts (read as above) of the newest `window` runs; among the newest `window`
    // incidents those not resolved, and among the newest `window` events the errors of any
    // type but "workflow". Newest in the orders of the lists above.
    RecentHistoryTotals recent_history_totals(int window) const;
    qint64 add_workflow_run(const WorkflowRun &run) const;
    std::vector<EventRecord> list_events(std::optional<int> limit = 300) const;
    // The newest `limit` rows of a kind that match, in the orders of the lists above.
    std::vector<WorkflowRun> find_workflow_runs(const HistoryQuery &query, int limit) const;
    std::vector<EventRecord> find_events(const HistoryQuery &query, int limit) const;
    std::vector<ErrorIncident> find_error_incidents(const HistoryQuery &query, int limit) const;
    // The first `limit` matches after `after` (from the newest without it). Each kind is read
    // along its time index from the cursor on, so a page costs the same however deep it lies.
    HistoryPage find_history_page(const HistoryQuery &query, const std::optional<HistoryCursor> &after,
                                  int limit) const;
    // Counts every match: it reads all rows that the filters leave, so callers on the
    // window thread ask it on a thread of their own.
    HistoryCount count_history(const HistoryQuery &query, const std::optional<HistoryCursor> &start) const;
    qint64 add_event(const EventRecord &event) const;
    std::vector<ErrorIncident> list_error_incidents(std::optional<int> limit = 200,
                                                    OptionalId workflow_id = std::nullopt,
                                                    bool include_resolved = true) const;
    std::optional<ErrorIncident> get_open_error_incident(OptionalId workflow_id,
                                                         const QString &incident_key) const;
    qint64 add_or_update_error_incident(const ErrorIncident &incident) const;
    int resolve_error_incidents(OptionalId workflow_id, const QString &resolved_at,
                                const QString &resolution_detail = QString()) const;
    void delete_workflow_history(qint64 workflow_id) const;
    // Deletes history older than the retention; empty or malformed stamps are never purged.
    // Works in short transactions of a few hundred rows, so a save waits at most one of them.
    void purge_old_logs(int retention_days = LOG_RETENTION_DAYS) const;
    void delete_history() const;

private:
    SQLite::Database _prepare() const;
    // members: null writes every change (save_run_memory), else the named ones only.
    void _save_run_memory(qint64 workflow_id, const Json &runtime,
                          const std::vector<RunMemoryChange> *members) const;
    qint64 _save_mail_template_in(SQLite::Database &db, const MailTemplate &mail_template) const;
    std::vector<qint64> _save_mail_template_variants(const std::vector<MailTemplate> &variants,
                                                     bool refuse_other_sets) const;
    void _check_unique_name(SQLite::Database &db, const QString &table, const QString &label,
                            const QString &name, OptionalId id) const;
    void _check_unique_names(const QStringList &names, const QString &label) const;
    AppError _name_required(const QString &label) const;
    AppError _duplicate_name(const QString &label, const QString &name) const;
    AppError _template_name_required() const;
    AppError _template_lang_required() const;
    AppError _template_lang_exists(const QString &lang_code, const QString &template_name) const;
    QString _text(const QString &key, const QString &fallback) const;
    QString _format(const QString &key, const QString &fallback, const FormatArgs &values) const;

    QString _db_path;
    std::shared_ptr<SQLite::Database> _keep_alive;
    std::shared_ptr<store_detail::ConnectionPool> _connections;
    std::shared_ptr<store_detail::RunMemoryCache> _memory_cache;
    std::shared_ptr<store_detail::RunTotalsCache> _totals_cache;
    std::shared_ptr<const CredentialCrypto> _crypto;
    TranslateFn _translate;
    FormatTranslationFn _format_translation;
};

}  // namespace envelorix
