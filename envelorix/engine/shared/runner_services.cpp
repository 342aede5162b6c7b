/*
 * Builds the collaborators the category runners share and carries out their text lookups,
 * run-memory writes and per-run journals. The constructor ties the mail service's wait hooks to
 * the stop and quit flags. Text lookups go through one translation table per language, cached
 * under a mutex. Each run-memory write passes through _save_run_memory, which takes the entries
 * the run's journal noted since its last write, saves them with the memory, and then tells the
 * journal whether the save succeeded. Journals are keyed by the address of the workflow object,
 * from _begin_run_journal to _end_run_journal.
 */
#include "envelorix/engine/shared/runner_services.h"

#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"

#include <QUuid>

namespace envelorix {

RunnerServices::RunnerServices(std::shared_ptr<Storage> storage, std::shared_ptr<LoggingService> logger,
                               UiLanguageProvider ui_language_provider, WorkflowServiceOptions options)
    : _storage(std::move(storage)),
      _logger(std::move(logger)),
      _ui_language_provider(std::move(ui_language_provider)),
      _translations_loader(options.translations ? std::move(options.translations) : TranslationsLoader(get_translations)),
      _clock(std::move(options.clock)),
      _drive(std::move(options.drive)),
      _send_record(*_storage, *_logger),
      _journal_key_prefix(QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char(':')) {
    // A stop request ends any wait on a mail server at once, not after its time-out.
    if (!options.mail.interrupt) options.mail.interrupt = [this] { return stop_requested(); };
    // A quit also ends the wait for a server's answer. Each hook is set only when the options did
    // not bring one, and both hooks capture this instance.
    if (!options.mail.abort) options.mail.abort = [this] { return quit_requested(); };
    // The hooks must be in place first, because options.mail is moved into the service here.
    _mail_service = std::make_unique<MailService>(translate_fn(), format_translation_fn(), std::move(options.mail));
    _mail_template_service = std::make_unique<MailTemplateService>();
    _mail_profile_repository = std::make_unique<MailProfileRepository>(*_storage, translate_fn());
}

RunnerServices::~RunnerServices() = default;

// --- Texts -------------------------------------------------------------------------------

std::shared_ptr<const TranslationTable> RunnerServices::_current_table() const {
    // A missing provider, or a code that is blank after trimming, falls back to "en". Trimming
    // means " de" and "de" share one cache entry.
    QString code = _ui_language_provider ? _ui_language_provider().trimmed() : QString();
    if (code.isEmpty()) code = QStringLiteral("en");
    // The loader runs while the lock is held, so two threads asking for a new language load its
    // table only once.
    std::lock_guard lock(_tables_mutex);
    auto it = _tables.find(code);
    if (it != _tables.end()) return it->second;
    auto table = std::make_shared<const TranslationTable>(_translations_loader(code));
    _tables.emplace(code, table);
    return table;
}

QString RunnerServices::td(const QString &key, const QString &fallback) const {
    // The provider is asked again on every lookup, so a change of interface language shows in the
    // next text.
    return td_map(*_current_table(), key, fallback);
}

QString RunnerServices::_format_translation(const QString &key, const QString &fallback,
                                            const FormatArgs &values) const {
    return format_map_translation(*_current_table(), key, fallback, values);
}

TranslateFn RunnerServices::translate_fn() const {
    // The function captures this, so it may only be called while this instance lives.
    return [this](const QString &key, const QString &fallback) { return td(key, fallback); };
}

FormatTranslationFn RunnerServices::format_translation_fn() const {
    return [this](const QString &key, const QString &fallback, const FormatArgs &values) {
        return _format_translation(key, fallback, values);
    };
}

// --- Run memory ------------------------------------------------------------------------------

// Writes only what changed in the memory since it was last read or written.
void RunnerServices::_persist_run_memory(const Workflow &workflow) const {
    // Does nothing when there is no id, the config is not an object, or it has no "runtime"
    // member.
    if (!workflow.id || !workflow.config.is_object() || !workflow.config.contains("runtime")) return;
    _save_run_memory(workflow, [&](const JournalEntries *noted) {
        _storage->run_memory().save(*workflow.id, workflow.config.at("runtime"), noted);
    });
}

void RunnerServices::_persist_final_run_memory(Workflow &workflow) const {
    if (!workflow.id || !workflow.config.is_object() || !workflow.config.contains("runtime")) return;
    // The memory is moved out and its key erased before the store takes it, which leaves the
    // workflow without it.
    Json runtime = std::move(workflow.config["runtime"]);
    workflow.config.erase("runtime");
    _save_run_memory(workflow, [&](const JournalEntries *noted) {
        _storage->run_memory().save_and_keep(*workflow.id, std::move(runtime), noted);
    });
}

void RunnerServices::_persist_run_memory(const Workflow &workflow,
                                         const std::vector<RunMemoryChange> &changed, bool synced) const {
    if (!workflow.id || !workflow.config.is_object() || !workflow.config.contains("runtime")) return;
    const Json &runtime = workflow.config.at("runtime");
    _save_run_memory(workflow, [&](const JournalEntries *noted) {
        if (synced)
            _storage->run_memory().save_members(*workflow.id, runtime, changed, noted);
        else
            _storage->run_memory().save_members_unsynced(*workflow.id, runtime, changed, noted);
    });
}

void RunnerServices::_save_run_memory(const Workflow &workflow,
                                      const std::function<void(const JournalEntries *)> &save) const {
    const std::shared_ptr<RunJournal> journal = _run_journal(workflow);
    // take() hands over what was noted since the last write; with no journal open, the store gets
    // a null pointer.
    std::optional<JournalEntries> noted = journal ? journal->take() : std::nullopt;
    try {
        save(noted ? &*noted : nullptr);
    } catch (...) {
        // The journal learns that its entries were not written, and the store's error goes on to
        // the caller.
        if (journal) journal->written(noted, false);
        throw;
    }
    if (journal) journal->written(noted, true);
}

// --- The runs' journals ------------------------------------------------------------------------

Json RunnerServices::_note_delivery(const Workflow &workflow, Json entry) const {
    // Nothing is noted unless a journal is open for this very object; either way the entry comes
    // back as given.
    if (const std::shared_ptr<RunJournal> journal = _run_journal(workflow)) journal->note(entry);
    return entry;
}

std::shared_ptr<RunJournal> RunnerServices::_begin_run_journal(const Workflow &workflow,
                                                               const QString &started_at) const {
    JournalRun run;
    // The key is a per-instance random prefix plus a counter, giving "<uuid>:1", "<uuid>:2" and so
    // on. Keys are therefore unique within this engine and tell its runs apart from those of an
    // earlier start.
    run.key = _journal_key_prefix + QString::number(++_journals_begun);
    run.workflow_id = workflow.id;
    run.workflow_name = workflow.name;
    run.category = workflow.category;
    run.started_at = started_at;
    auto journal = std::make_shared<RunJournal>(std::move(run));
    std::lock_guard lock(_journals_mutex);
    // A second begin for the same object replaces the earlier journal in the map.
    _journals[&workflow] = journal;
    return journal;
}

void RunnerServices::_end_run_journal(const Workflow &workflow) const {
    std::lock_guard lock(_journals_mutex);
    // Only the map's reference is dropped; a caller still holding the journal keeps it alive.
    _journals.erase(&workflow);
}

std::shared_ptr<RunJournal> RunnerServices::_run_journal(const Workflow &workflow) const {
    std::lock_guard lock(_journals_mutex);
    const auto found = _journals.find(&workflow);
    return found == _journals.end() ? nullptr : found->second;
}

bool RunnerServices::_first_notice(const QString &key) const {
    std::lock_guard lock(_notices_mutex);
    // insert() reports true only for a new key, and the set is never cleared, so each key yields
    // true once for the life of this engine.
    return _notices.insert(key).second;
}

}  // namespace envelorix
