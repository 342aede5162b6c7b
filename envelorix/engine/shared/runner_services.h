#pragma once

// What the four category runners share: the collaborators, the texts in the interface
// language, the run memory writes, the send record, recipients and the one template mail,
// and the incident and report mails. The workflow engine is built on it and hands it to its
// runners; the window and the automation see only the engine.
//
// One instance serves the automation thread and every Run-now thread at the same time: it
// keeps no state between runs besides the translation cache, the stop request and the
// notices already given (see _first_notice).

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/engine/shared/file_moves.h"
#include "envelorix/engine/shared/mail_attachments.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/engine/shared/send_record.h"
#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/mail_service.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace envelorix {

class LoggingService;
class MailProfileRepository;
class MailTemplateService;
class RunAddressBooks;
class Storage;
struct RunMemoryChange;

struct WorkflowExecutionResult {
    QString status = QStringLiteral("idle");  // success, warning, error or idle
    QString summary;                           // interface language
    QString detail;
    Json stats = Json::object();
    bool record_history = true;
    // The run ended early on a stop request: its occurrence is not done, so the last run
    // time is left as it was and the schedule still finds the workflow due.
    bool interrupted = false;
};

// What a run keeps while it mails one item after another: one SMTP session for all its
// mails, and the accounts and templates read at its first mail rather than for every mail.
// Owned by the runner for one run; the session ends (QUIT) when it goes.
class RunMailer {
public:
    RunMailer(const MailService &mail_service, const Storage &storage)
        : _storage(storage), _session(mail_service) {}
    SmtpSession &session() { return _session; }
    const std::vector<SMTPAccount> &smtp_accounts();
    const std::vector<MailTemplate> &mail_templates();

private:
    const Storage &_storage;
    SmtpSession _session;
    std::optional<std::vector<SMTPAccount>> _accounts;
    std::optional<std::vector<MailTemplate>> _templates;
};

using UiLanguageProvider = std::function<QString()>;
using TranslationsLoader = std::function<TranslationTable(const QString &language_code)>;

// Seams; the program uses the defaults.
struct WorkflowServiceOptions {
    TranslationsLoader translations;  // empty: get_translations
    MailServiceOptions mail;
    std::function<QDateTime()> clock;  // local now for the run times; empty: the system clock
    file_moves::Drive drive;           // how the runners' file code meets the drives; default: the system
};

class RunnerServices {
public:
    RunnerServices(std::shared_ptr<Storage> storage, std::shared_ptr<LoggingService> logger,
                   UiLanguageProvider ui_language_provider, WorkflowServiceOptions options);
    virtual ~RunnerServices();
    RunnerServices(const RunnerServices &) = delete;
    RunnerServices &operator=(const RunnerServices &) = delete;

    // Cooperative stop: runners finish the item in hand and return at the next one.
    void request_stop() { _stop_requested.store(true); }
    // A stop for a quit: every wait on a mail server ends at once, also the wait for the
    // answer to a message already sent; that item is then left possibly sent.
    void request_quit() {
        _quit_requested.store(true);
        request_stop();
    }
    void clear_stop_request() {
        _quit_requested.store(false);
        _stop_requested.store(false);
    }
    bool stop_requested() const { return _stop_requested.load(); }
    bool quit_requested() const { return _quit_requested.load(); }
    // Local now, by the clock the runs' times are taken from.
    QDateTime now() const { return _clock ? _clock() : QDateTime::currentDateTime(); }
    // The drives as the runners that move files meet them.
    const file_moves::Drive &drive() const { return _drive; }

    // --- Collaborators ---------------------------------------------------------------
    Storage &storage() const { return *_storage; }
    LoggingService &logger() const { return *_logger; }
    const MailService &mail_service() const { return *_mail_service; }
    const MailProfileRepository &mail_profile_repository() const { return *_mail_profile_repository; }

    // --- Texts -----------------------------------------------------------------------
    QString td(const QString &key, const QString &fallback) const;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values = {}) const;
    TranslateFn translate_fn() const;
    FormatTranslationFn format_translation_fn() const;

    // --- Run memory --------------------------------------------------------------------
    // Writes the run memory into the stored row of the workflow (re-read by id), leaving
    // every other field as stored; nothing when the workflow has no id or its row is gone.
    // Runners call it after each handled item so that a crash repeats at most one item.
    void _persist_run_memory(const Workflow &workflow) const;
    // The same for a run that is over: the memory is handed to the store, which gives it to
    // the next run of the workflow without reading it again. The workflow is left without it.
    void _persist_final_run_memory(Workflow &workflow) const;
    // The same for a runner that names every member (section, member) it changed, added or
    // removed since the last write: the cost stays the same however large the memory grows.
    void _persist_run_memory(const Workflow &workflow,
                             const std::vector<RunMemoryChange> &changed, bool synced = true) const;
    // Notes a delivery entry of the run of `workflow` (the object its runner was handed) in the
    // run's journal: the entry reaches the store with the run's next write of its run memory,
    // in the same transaction. A runner notes an item's entry before the write that records the
    // item as done, so a mail recorded as sent is never missing from its journal. A run cut
    // short is recorded from its journal at the next start. Gives the entry back; outside a
    // run nothing is noted.
    Json _note_delivery(const Workflow &workflow, Json entry) const;
    // The note before each send and the record after it.
    const envelorix::SendRecord &send_record() const { return _send_record; }
    using SendRecord = envelorix::SendRecord::Stage;
    void _record_send(SendRecord stage, const std::function<void()> &write) const { _send_record.write(stage, write); }
    // The note is written on the run's session right before the message's end marker (see SendRecord).
    void _send_noted(RunMailer &mailer, const std::function<void()> &note, const std::function<void()> &send,
                     const std::function<void()> &unnote) const {
        _send_record.send_noted(mailer.session(), note, send, unnote);
    }
    void _warn_possibly_sent(const Workflow &workflow, const QString &event_type, const QString &item,
                             const QString &hint = {}) const {
        _send_record.warn_possibly_sent(workflow, event_type, item, hint);
    }

    // --- Recipients and template mail ----------------------------------------------------
    // May add the selected address-book row to `context`. A row the caller already chose (the
    // responder's rules pick one) is used as it is, without a second lookup. With `books`, the
    // book is looked up as the run read it; without, it is read from the store for this call.
    Recipients _resolve_recipients(const Workflow &workflow, Json &context, const Json *chosen_row = nullptr,
                                   RunAddressBooks *books = nullptr) const;
    void _validate_runtime_address_book_recipient_fields(const Workflow &workflow, bool require_to_non_empty,
                                                         RunAddressBooks *books = nullptr) const;
    // The variants are looked up among `templates`, or among the stored ones when not given.
    std::optional<MailTemplate> _resolve_template_variant(const std::optional<MailTemplate> &template_model,
                                                          const Json &template_config, const Json &context,
                                                          const std::vector<MailTemplate> *templates = nullptr) const;
    // With `mailer`, the mail goes on the run's SMTP session; without, on a session of its own.
    // Gives the recipients the server refused while it took the mail for the others. Files
    // given by path are opened here (_open_attachment). A forward of `message` takes its body
    // and HTML (see compose_forward_email).
    std::vector<SmtpRefusedRecipient> _send_template_email(const Workflow &workflow, const Json &context,
                                                           const Recipients &recipients,
                                                           const MailAttachments &attachments,
                                                           FetchedMessage *message = nullptr,
                                                           const QString &action_mode = QStringLiteral("send"),
                                                           RunMailer *mailer = nullptr) const;
    // What every template mail of the workflow needs, as the run read it: its SMTP account, and
    // the selected template, which a reply or a send cannot do without. Each raises when missing.
    SMTPAccount _template_mail_account(const Workflow &workflow, RunMailer &mailer) const;
    std::optional<MailTemplate> _template_mail_template(const Workflow &workflow, const QString &action_mode,
                                                        RunMailer &mailer) const;
    QStringList _selected_attachment_files(const Json &config, const Json &context) const;
    // Opens a file a mail takes along. None when it is gone, or when it may not be read (a
    // link to a system file or to one of the program's own files, see OpenedFile): such a
    // file is left out and named once in a warning of the workflow.
    AttachedFile _open_attachment(const Workflow &workflow, const QString &path) const;
    // The warning that names a file left unread, given once per workflow and file.
    void _warn_refused_file(const Workflow &workflow, const QString &path, FileRefusal refusal) const;
    // Refuses any address that is not one valid address or that carries CR, LF or NUL.
    void _check_envelope(const Recipients &recipients) const;

    // --- Incidents and report mails --------------------------------------------------------
    const WorkflowReports &reports() const { return _reports; }

    // True the first time this engine is told of key, false ever after: for notices that a
    // run would otherwise repeat on every pass.
    bool _first_notice(const QString &key) const;

protected:
    // --- The runs' journals ---------------------------------------------------------------
    // Opens the journal of a run of `workflow` (the run's own object) begun at `started_at`,
    // until _end_run_journal; its key begins with _journal_prefix().
    std::shared_ptr<RunJournal> _begin_run_journal(const Workflow &workflow, const QString &started_at) const;
    void _end_run_journal(const Workflow &workflow) const;
    // What the keys of this engine's runs begin with: other journals are of runs that ended
    // with the program before they were recorded.
    const QString &_journal_prefix() const { return _journal_key_prefix; }

private:
    std::shared_ptr<const TranslationTable> _current_table() const;
    std::shared_ptr<RunJournal> _run_journal(const Workflow &workflow) const;
    // Writes the memory with the entries the run noted since its last write.
    void _save_run_memory(const Workflow &workflow, const std::function<void(const JournalEntries *)> &save) const;

    std::shared_ptr<Storage> _storage;
    std::shared_ptr<LoggingService> _logger;
    UiLanguageProvider _ui_language_provider;
    TranslationsLoader _translations_loader;
    std::unique_ptr<MailService> _mail_service;
    std::unique_ptr<MailTemplateService> _mail_template_service;
    std::unique_ptr<MailProfileRepository> _mail_profile_repository;
    std::function<QDateTime()> _clock;
    const file_moves::Drive _drive;
    std::atomic<bool> _stop_requested{false};
    std::atomic<bool> _quit_requested{false};
    envelorix::SendRecord _send_record;
    WorkflowReports _reports{*this};

    mutable std::mutex _notices_mutex;
    mutable std::set<QString> _notices;

    const QString _journal_key_prefix;
    mutable std::atomic<qint64> _journals_begun{0};
    mutable std::mutex _journals_mutex;
    mutable std::map<const Workflow *, std::shared_ptr<RunJournal>> _journals;

    mutable std::mutex _tables_mutex;
    mutable std::map<QString, std::shared_ptr<const TranslationTable>> _tables;
};

}  // namespace envelorix
