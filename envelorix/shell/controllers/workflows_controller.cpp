/*
 * Runs the workflows page: builds its list, wires its buttons to this controller and the
 * import/export controller, and fills the detail with account labels, run totals and the newest
 * run. The totals and newest run come from what the store keeps and the `_newest_runs` cache; when
 * those are stale they are read by a job, and the detail is shown again once they arrive. Editing
 * first reads every address book on a worker, then builds the editor inputs, opens the editor and
 * saves what it returns. `_running_names` marks the runs started here and is shared by refresh,
 * the detail and the run notes. `_filling` stops the detail while the list is being refilled.
 */
#include "envelorix/shell/controllers/workflows_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/json_stream.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/shell/imap_folder_scan.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/presenter_helpers.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QApplication>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <algorithm>

namespace envelorix {

QWidget *WorkflowsController::build_page() {
    _page = new WorkflowsManagerWidget(&_window);
    // The three callbacks are new (an editor with no workflow), edit (the selected one) and
    // current-row change (the detail).
    wire_record_browser(
        _page->browser, [this] { edit(std::nullopt); }, [this] { edit_selected(); }, [this] { refresh_detail(); });
    give_action_icon(_page->import_button, "import", "import");
    give_action_icon(_page->export_button, "export", "export");
    give_action_icon(_page->delete_selected_button, "delete", "delete");
    give_action_icon(_page->run_button, "run", "run");
    give_action_icon(_page->reset_button, "refresh", "refresh");
    give_action_icon(_page->duplicate_button, "duplicate", "duplicate");
    // Badge clicks on list rows go to the history controller with their action and value; this
    // page does not handle them.
    _page->browser->set_badge_click_handler([this](const QString &action, const QString &value) {
        _controllers.history->handle_workflow_badge_action(action, value);
    });

    // Import and export go to the import/export controller rather than to this controller.
    ImportExportController *transfer = _controllers.import_export;
    connect(_page->run_button, &QPushButton::clicked, this, &WorkflowsController::run_selected);
    connect(_page->reset_button, &QPushButton::clicked, this, &WorkflowsController::reset_selected);
    connect(_page->duplicate_button, &QPushButton::clicked, this, &WorkflowsController::duplicate_selected);
    connect(_page->import_button, &QPushButton::clicked, transfer, &ImportExportController::import_workflows);
    connect(_page->export_button, &QPushButton::clicked, transfer, &ImportExportController::export_selected_workflows);
    connect(_page->delete_selected_button, &QPushButton::clicked, this, &WorkflowsController::delete_selected);
    return _page;
}

void WorkflowsController::retranslate_page() {
    if (_page) _page->retranslate_ui();
}

// With no name given, the current workflow's name is taken before the refill. For example,
// refresh() with "Daily" selected selects "Daily" again afterwards.
void WorkflowsController::refresh(const std::optional<QString> &selected_workflow_name) {
    if (!_page) return;
    std::optional<QString> name = selected_workflow_name;
    if (!name)
        if (const auto current = selected()) name = current->name;
    std::vector<BrowserEntry> entries;
    for (const Workflow &workflow : _services.storage->list_workflows())
        entries.push_back(workflow_browser_entry(workflow, _running_names, _services.translate_fn()));
    // The refill and the selection move the current row; the detail is shown once, after them.
    _filling = true;
    try {
        _page->set_workflows(entries);
        select_browser_entry_by_title(_page->browser->list_widget, entries, name);
    } catch (...) {
        _filling = false;
        throw;
    }
    _filling = false;
    // The detail is shown once here, because the row changes during the refill were ignored.
    refresh_detail();
}

std::optional<QString> WorkflowsController::selected_name() const {
    const auto current = selected();
    return current ? std::optional<QString>(current->name) : std::nullopt;
}

RecordBrowser *WorkflowsController::browser() const { return _page ? _page->browser : nullptr; }

// A page not built yet has nothing selected.
std::optional<Workflow> WorkflowsController::selected() const {
    return _page ? _page->selected_workflow() : std::nullopt;
}

std::vector<Workflow> WorkflowsController::selected_all() const {
    return _page ? _page->selected_workflows() : std::vector<Workflow>();
}

// A blank summary keeps whatever summary was stored earlier for that name. Other summaries are
// stored trimmed.
void WorkflowsController::note_run_finished(const QString &name, const QString &summary) {
    _running_names.erase(name);
    if (!summary.trimmed().isEmpty()) _last_run_summaries[name] = summary.trimmed();
}

void WorkflowsController::note_run_refused(const QString &name) {
    // Refused because it runs already, it stays marked until that run ends; refused because a
    // folder is busy, no run of it comes whose end would clear the mark.
    bool running = false;
    try {
        // Every stored workflow with this name is checked. If any of them has an id and is
        // running, the mark is kept.
        for (const Workflow &workflow : _services.storage->list_workflows())
            if (workflow.name == name && workflow.id && _services.automation_service->is_running(*workflow.id))
                running = true;
    } catch (const std::exception &) {
        // A store that cannot be read shows no run of it either.
    }
    // erase returns 0 when the name was not marked, so the list is refreshed only when a mark was
    // really removed.
    if (running || !_running_names.erase(name)) return;
    guarded([&] { refresh(); });
}

void WorkflowsController::refresh_detail() {
    if (!_page || _filling) return;
    const auto workflow = selected();
    if (!workflow) {
        _detail_workflow_id.reset();
        return _page->clear_workflow_detail();
    }
    // A side stays "-" when no profile holds the workflow's account.
    std::map<QString, QString> labels = {{QStringLiteral("smtp"), QStringLiteral("-")},
                                         {QStringLiteral("imap"), QStringLiteral("-")}};
    // Each matching profile overwrites the label, so the last match wins. A profile with no name
    // shows the fallback, e.g. "SMTP account 7".
    for (const MailProfileRecord &profile : _services.mail_profile_repository->list_profiles()) {
        if (profile.smtp_account && profile.smtp_account->id && profile.smtp_account->id == workflow->smtp_account_id)
            labels[QStringLiteral("smtp")] =
                profile.profile_name.isEmpty()
                    ? format(QStringLiteral("profile.smtp_account_fallback"),
                                          QStringLiteral("SMTP account {id}"),
                                          {{QStringLiteral("id"), QString::number(*profile.smtp_account->id)}})
                    : profile.profile_name;
        if (profile.imap_account && profile.imap_account->id && profile.imap_account->id == workflow->imap_account_id)
            labels[QStringLiteral("imap")] =
                profile.profile_name.isEmpty()
                    ? format(QStringLiteral("profile.imap_account_fallback"),
                                          QStringLiteral("IMAP account {id}"),
                                          {{QStringLiteral("id"), QString::number(*profile.imap_account->id)}})
                    : profile.profile_name;
    }
    // Totals counted by the store and the newest run. The store keeps the totals it summed and
    // this page the newest run it read, so a refresh reads no statistics unless a run was added
    // or deleted since; then they are read on a thread (a run's statistics grow with its
    // mails), and the detail shows once they are in.
    WorkflowRunTotals totals;
    std::optional<WorkflowRun> newest;
    if (workflow->id) {
        // While a read for this workflow is under way, no totals are taken. The path below then
        // reaches _read_runs_in_background, whose insert fails and so starts no second read.
        std::optional<WorkflowRunTotals> kept =
            _summing_run_totals.count(*workflow->id)
                ? std::nullopt
                : _services.storage->history_totals().workflow_run_totals_within(*workflow->id, 0);
        const auto read = _newest_runs.find(*workflow->id);
        // Kept totals are dropped when they name a newest run that this page has not cached, or a
        // different one. For example, the store names run 42 and the cache holds run 41, so both
        // are read again. A newest_run_id of 0 means there are no runs, and the totals are used
        // without a newest run.
        if (kept && kept->newest_run_id != 0 && (read == _newest_runs.end() || read->second.id != kept->newest_run_id))
            kept.reset();
        if (!kept) {
            // The detail of another workflow must not stand for this one meanwhile.
            if (_detail_workflow_id != workflow->id) {
                _page->clear_workflow_detail();
                _detail_workflow_id.reset();
            }
            return _read_runs_in_background(*workflow->id);
        }
        totals = *kept;
        // A nonzero newest_run_id reaches this line only when the check above found a cached run
        // with the same id, so `read` is valid here.
        if (totals.newest_run_id != 0) newest = read->second;
    }
    const auto last_summary = _last_run_summaries.find(workflow->name);
    _page->show_workflow_detail(workflow_detail_view(
        *workflow, totals, newest, _running_names, _services.translate_fn(), _services.format_translation_fn(), labels,
        last_summary == _last_run_summaries.end() ? std::nullopt : std::optional<QString>(last_summary->second),
        _services.automation_service.get()));
    // Later refreshes compare against this id to decide whether the page may keep its detail
    // during a read.
    _detail_workflow_id = workflow->id;
}

void WorkflowsController::_read_runs_in_background(qint64 workflow_id) {
    // The insert fails when a read for this id is already under way; a second read is never
    // started.
    if (!_summing_run_totals.insert(workflow_id).second) return;
    struct Read {
        std::optional<WorkflowRun> newest;
        std::optional<QString> failure;
    };
    // The lambda captures the storage pointer and the id, not the controller. The read therefore
    // uses nothing of this object.
    const auto read = [store = _services.storage, workflow_id] {
        Read result;
        try {
            // The returned totals are discarded. The call is made so that the store keeps the
            // totals for the next refresh_detail.
            store->history_totals().workflow_run_totals(workflow_id);  // kept by the store for the detail
            // At most one run summary is asked for, and the first one returned is cached as the
            // newest.
            std::vector<WorkflowRun> runs = store->list_workflow_run_summaries(1, workflow_id);
            if (!runs.empty()) result.newest = std::move(runs.front());
        } catch (const std::exception &error) {
            result.failure = error_text(error);
        }
        return result;
    };
    const auto deliver = [this, workflow_id](const Read &result) {
        // The id is released before anything else, including on failure, so a later refresh can
        // start a new read.
        _summing_run_totals.erase(workflow_id);
        // A failed read shows the error, leaves the cache as it was and does not show the detail
        // again.
        if (result.failure) return show_error(*result.failure);
        if (result.newest) _newest_runs[workflow_id] = *result.newest;
        const auto current = selected();
        // When another workflow has been selected meanwhile, the run is only cached and the detail
        // is not touched.
        if (current && current->id == workflow_id) guarded([this] { refresh_detail(); });
    };
    // When run_job reports false, the read runs on this thread and its result is delivered
    // directly.
    if (!run_job(this, read, deliver)) deliver(read());
}

namespace {

// Trims and lowercases the code, e.g. "  DE " becomes "de". A blank code becomes "en".
QString language_code_or_en(const QString &code) {
    const QString trimmed = unicode_lower(code.trimmed());
    return trimmed.isEmpty() ? QStringLiteral("en") : trimmed;
}

}  // namespace

// Books without an id are skipped. Each book's choice, columns and rows are stored under its id.
EditorAddressBooks read_editor_address_books(const Storage &storage) {
    EditorAddressBooks books;
    for (const AddressBook &book : storage.list_address_books()) {
        if (!book.id) continue;
        books.choices.emplace_back(*book.id, book.name);
        QStringList columns;
        for (const Json &column : address_book_columns(book)) {
            // Column values that are not strings are turned into text with py_str. Names that are
            // blank after trimming are dropped.
            const QString name = column.is_string() ? column.get<QString>() : py_str(column);
            if (!name.trimmed().isEmpty()) columns << name;
        }
        books.columns[*book.id] = columns;
        // Entry by entry, kept as built: no whole document beside the rows. Text that is not a
        // list of entries gives none, as a document that fails to parse.
        std::vector<Json> rows;
        // Members that are not objects are skipped. When the list walk reports failure, the rows
        // collected before it are discarded and the book gets no rows.
        if (!for_each_json_list_member(book.entries_json, [&rows](Json &&entry) {
                if (entry.is_object()) rows.push_back(std::move(entry));
            }))
            rows.clear();
        books.rows[*book.id] = std::move(rows);
    }
    return books;
}

WorkflowEditorInputs WorkflowsController::_editor_inputs(std::optional<Workflow> &workflow,
                                                         EditorAddressBooks books) const {
    using presenter_detail::config_id;
    WorkflowEditorInputs inputs;
    const std::optional<SMTPAccount> default_smtp = _services.mail_profile_repository->default_profile_smtp_account();
    // An opened workflow with no SMTP account gets the default profile's SMTP account, and one
    // with no IMAP account gets the default IMAP account. Both changes are made in memory only.
    if (workflow && !workflow->smtp_account_id && default_smtp && default_smtp->id)
        workflow->smtp_account_id = default_smtp->id;
    if (workflow && !workflow->imap_account_id) {
        const std::optional<IMAPAccount> default_imap = _services.mail_profile_repository->default_imap_account();
        if (default_imap && default_imap->id) workflow->imap_account_id = default_imap->id;
    }

    for (const SMTPAccount &account : _services.storage->list_smtp_accounts()) {
        if (!account.id) continue;
        inputs.smtp_choices.emplace_back(*account.id, account.name);
        inputs.smtp_sender_emails[*account.id] = account.sender_email.trimmed();
    }
    // This flag is set whenever a default profile SMTP account exists, even one without an id. The
    // default id is left unset in that case.
    inputs.has_default_mail_profile_smtp = default_smtp.has_value();
    if (default_smtp) inputs.default_smtp_account_id = default_smtp->id;
    if (const std::optional<IMAPAccount> default_imap = _services.mail_profile_repository->default_imap_account())
        inputs.default_imap_account_id = default_imap->id;
    for (const IMAPAccount &account : _services.storage->list_imap_accounts())
        if (account.id) inputs.imap_choices.emplace_back(*account.id, account.name);
    // The workflow's own stored name is left out of the list by id. A new workflow without an id
    // is compared against every name.
    for (const Workflow &other : _services.storage->list_workflows())
        if (!workflow || !workflow->id || other.id != workflow->id) inputs.other_workflow_names << other.name;

    std::vector<MailTemplate> stored_variants;
    // Templates without an id are dropped here, which is why `*set_default.id` and `*variant.id`
    // below can be dereferenced.
    for (const MailTemplate &variant : _services.storage->list_mail_templates())
        if (variant.id) stored_variants.push_back(variant);
    std::map<qint64, qint64> set_default_of;       // any variant id -> its set's default variant id
    std::map<qint64, QString> stored_lang_of;      // variant id -> language code as stored
    for (const auto &[key, variants] : grouped_template_variants(stored_variants)) {
        const std::vector<MailTemplate> ordered = ordered_template_variants(variants);
        const auto flagged = std::find_if(ordered.begin(), ordered.end(),
                                          [](const MailTemplate &v) { return v.is_default_language; });
        // The set's default is the first ordered variant flagged as the default language; when
        // none is flagged, it is the first ordered variant.
        const MailTemplate &set_default = flagged != ordered.end() ? *flagged : ordered.front();
        const qint64 default_id = *set_default.id;
        // Each template set is offered once, under its default variant's id, and every per-set map
        // below uses that same key.
        inputs.mail_template_choices.emplace_back(
            default_id, set_default.name.isEmpty() ? td(QStringLiteral("template.untitled"), QStringLiteral("Untitled template"))
                                                   : set_default.name);
        LanguageChoices languages;
        // The first language choice lets the address book pick the language. Its label shows the
        // set default's language, or "en" when that is blank, as the fallback.
        languages.emplace_back(QStringLiteral("address_book_lang"),
                               format(QStringLiteral("workflow.address_book_language_fallback"),
                                                   QStringLiteral("Address book language (fallback: {language})"),
                                                   {{QStringLiteral("language"),
                                                     template_language_label(language_code_or_en(set_default.lang_code), _services.translate_fn())}}));
        QStringList listed;
        QStringList &placeholders = inputs.mail_template_placeholders[default_id];
        // Placeholders without a fallback are gathered from all the variants into one list without
        // duplicates.
        for (const MailTemplate &variant : ordered) {
            for (const QString &placeholder : _services.mail_template_service->placeholders_without_fallback(variant))
                if (!placeholders.contains(placeholder)) placeholders << placeholder;
            // Both maps are filled before the language check, so variants with a blank or repeated
            // code still map to their set.
            set_default_of[*variant.id] = default_id;
            stored_lang_of[*variant.id] = variant.lang_code;
            // Codes are compared lowercased, so "FR" and "fr" give a single choice. The choice
            // from the variant flagged as default gets the default suffix.
            const QString code = unicode_lower(variant.lang_code.trimmed());
            if (code.isEmpty() || listed.contains(code)) continue;
            listed << code;
            QString label = template_language_label(code, _services.translate_fn());
            if (variant.is_default_language)
                label += td(QStringLiteral("common.default_suffix"), QStringLiteral("  default"));
            languages.emplace_back(code, label);
        }
        inputs.mail_template_language_choices[default_id] = languages;
    }

    if (workflow) {
        Json &config = workflow->config;
        // A configuration or template section that is not an object is replaced by an empty
        // object, so the keys below can be read and written.
        if (!config.is_object()) config = Json::object();
        if (!config.contains("template") || !config["template"].is_object()) config["template"] = Json::object();
        Json &section = config["template"];
        const std::optional<qint64> named = config_id(section, "template_id");
        // A template_id that names any variant is pointed at its set's default. For example,
        // variant 12 in a set whose default is 10 becomes 10, and language_mode becomes variant
        // 12's stored code unless it is already set. A blank code gives "address_book_lang". An id
        // that matches no stored template is left as it is.
        if (named && set_default_of.count(*named)) {
            section["template_id"] = set_default_of.at(*named);
            if (!section.contains("language_mode")) {
                const QString code = stored_lang_of.at(*named);
                section["language_mode"] = code.isEmpty() ? QStringLiteral("address_book_lang") : code;
            }
        }
    }

    // The books are moved in last. They are the largest part of the inputs and are not needed
    // after this.
    inputs.address_book_choices = std::move(books.choices);
    inputs.address_book_columns = std::move(books.columns);
    inputs.address_book_rows = std::move(books.rows);
    return inputs;
}

void WorkflowsController::edit(const std::optional<Workflow> &workflow) {
    // The editors check recipients against every row of the chosen book: every book is read
    // and parsed, which takes seconds for a book of 100,000 rows.
    read_then_open([storage = _services.storage] { return read_editor_address_books(*storage); },
                   [this, workflow](EditorAddressBooks books) { _open_editor(workflow, std::move(books)); });
}

void WorkflowsController::_open_editor(const std::optional<Workflow> &workflow, EditorAddressBooks books) {
    // The workflow is copied because _editor_inputs may change its accounts and template section
    // before the editor sees them.
    std::optional<Workflow> opened = workflow;
    WorkflowEditorInputs inputs = _editor_inputs(opened, std::move(books));
    // The account is looked up again on each scan. When no stored account has the id, the scan is
    // started with no account.
    const ImapFolderScanner scanner = [this](qint64 account_id, QObject *context, FolderScanDone done) {
        std::optional<IMAPAccount> account;
        for (const IMAPAccount &stored : _services.storage->list_imap_accounts())
            if (stored.id && *stored.id == account_id) account = stored;
        // The scan is given the active modal widget as its owner when there is one, such as the
        // open editor dialog, and the main window otherwise.
        QWidget *owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : &_window;
        // Each scan gets its own copy of the mail service, held in a shared pointer.
        ImapFolderScan::start(owner, std::make_shared<const MailService>(*_services.mail_service), account, context,
                              std::move(done), _services.translate_fn());
    };
    std::optional<Workflow> result = _editors.edit_workflow(&_window, opened, std::move(inputs), scanner);
    // Nothing is saved when the editor returns no workflow.
    if (!result) return;
    // The editor hands back no run memory, and none is written: a configuration without
    // `runtime` leaves the stored memory as it is, so editing never forgets which files and
    // messages were handled, nor what a run writes while the edit is saved.
    if (result->config.is_object()) result->config.erase("runtime");
    // The last-run time and status come from the stored record, so a run that ended while the
    // editor was open is not overwritten.
    if (result->id) {
        if (const std::optional<Workflow> stored = _services.storage->get_workflow(*result->id, false)) {
            result->last_run_at = stored->last_run_at;
            result->last_status = stored->last_status;
        }
    }
    // The second callback clears the id, so the edited workflow is stored as a new record instead
    // of updating the old one.
    const bool saved = save_or_offer_new([&] { _services.storage->save_workflow(*result); },
                                         [&] {
                                             result->id.reset();
                                             _services.storage->save_workflow(*result);
                                         });
    if (!saved) return;
    // The pages are refreshed with the saved workflow selected by its trimmed name.
    _window.refresh_pages(QStringLiteral("workflows"), result->name.trimmed());
}

void WorkflowsController::edit_selected() {
    const auto workflow = selected();
    if (!workflow) return need_selection("message.select_workflow_first", "Select a workflow first.");
    edit(workflow);
}

// --- Workflow actions -------------------------------------------------------------------------------

void WorkflowsController::run_selected() {
    const auto workflow = selected();
    if (!workflow) return need_selection("message.select_workflow_first", "Select a workflow first.");
    guarded([&] {
        // The name is marked as running before the run starts, so the refreshed list already shows
        // it. A workflow with an empty name is never marked.
        if (!workflow->name.isEmpty()) {
            _running_names.insert(workflow->name);
            refresh(workflow->name.trimmed());
        }
        _window.statusBar()->showMessage(format(QStringLiteral("status.running_workflow"),
                                                    QStringLiteral("Running {name}"),
                                                    {{QStringLiteral("name"), workflow->name}}));
        // The start is inside guarded, so a failure to start is reported rather than thrown out of
        // the button handler.
        _services.automation_service->start_run_now(*workflow);
    });
}

bool WorkflowsController::_refuse_while_running(const Workflow &workflow) {
    // A workflow without an id is never refused. Otherwise the answer is true only while the
    // automation service reports a run of it.
    if (!workflow.id || !_services.automation_service->is_running(*workflow.id)) return false;
    show_information(format(QStringLiteral("message.workflow_running_wait"),
                            QStringLiteral("{workflow_name} is running. Wait until the run has finished, then try "
                                           "again."),
                            {{QStringLiteral("workflow_name"), workflow.name}}));
    return true;
}

void WorkflowsController::reset_selected() {
    const auto chosen = selected();
    if (!chosen) return need_selection("message.select_workflow_first", "Select a workflow first.");
    if (_refuse_while_running(*chosen)) return;
    if (!ask_yes_no(APP_NAME, td(QStringLiteral("question.reset_workflow"),
                                  QStringLiteral("Reset this workflow?\n\nThis clears the workflow's run history, error "
                                                 "events, last-run status, and remembered processed/failed files for "
                                                 "this workflow only."))))
        return;
    guarded([&] {
        // The stored record, so a change since the last refresh is not undone by the reset.
        std::optional<Workflow> workflow = chosen->id ? _services.storage->get_workflow(*chosen->id) : std::nullopt;
        if (!workflow) workflow = chosen;
        // An empty memory replaces the stored one; a save without any would keep it.
        if (!workflow->config.is_object()) workflow->config = Json::object();
        workflow->config["runtime"] = Json::object();
        workflow->last_run_at.clear();
        workflow->last_status = QStringLiteral("idle");
        _services.storage->save_workflow(*workflow);
        const QString name = workflow->name.trimmed();
        // Without an id there is no history to delete, so the pages are refreshed at once.
        if (!workflow->id) return _window.refresh_pages(QStringLiteral("workflows"), name);
        // A long history takes long to delete: the pages show the reset once it is gone.
        run_off_window(td(QStringLiteral("status.deleting_history"), QStringLiteral("Deleting the history...")),
                       [store = _services.storage, id = *workflow->id] { store->retention().delete_workflow_history(id); },
                       [this, name](const QString &error) {
                           guarded([&] { _window.refresh_pages(QStringLiteral("workflows"), name); });
                           if (!error.isEmpty()) show_error(error);
                       });
    });
}

void WorkflowsController::duplicate_selected() {
    const auto workflow = selected();
    if (!workflow) return need_selection("message.select_workflow_first", "Select a workflow first.");
    guarded([&] {
        std::set<QString> taken;
        // Taken names are trimmed and lowercased, so the copy's name differs from every stored
        // name regardless of case.
        for (const Workflow &stored : _services.storage->list_workflows()) taken.insert(unicode_lower(stored.name.trimmed()));
        // The copy has no id, so saving it adds a new record. It starts disabled, with no last-run
        // time or status.
        Workflow copy;
        copy.name = ManagerTransferService::next_copy_name(workflow->name + QStringLiteral(" Copy"), taken);
        copy.enabled = false;
        copy.category = workflow->category;
        copy.smtp_account_id = workflow->smtp_account_id;
        copy.imap_account_id = workflow->imap_account_id;
        // A configuration that is not an object becomes an empty one. The run memory is removed,
        // so the copy starts without knowledge of handled files and messages.
        copy.config = workflow->config.is_object() ? workflow->config : Json::object();
        copy.config.erase("runtime");
        _services.storage->save_workflow(copy);
        _window.refresh_all();
    });
}

void WorkflowsController::delete_selected() {
    const std::vector<Workflow> chosen = selected_all();
    if (chosen.empty()) return need_selection("message.select_workflows_first", "Select one or more workflows first.");
    // If any chosen workflow is running, the whole delete stops before the question is asked, and
    // nothing is deleted.
    for (const Workflow &workflow : chosen)
        if (_refuse_while_running(workflow)) return;
    if (!ask_yes_no(APP_NAME, format(QStringLiteral("question.delete_selected_workflows"),
                                                   QStringLiteral("Delete {count} chosen workflow(s)?"),
                                                   {{QStringLiteral("count"), QString::number(chosen.size())}})))
        return;
    guarded([&] {
        for (const Workflow &workflow : chosen)
            if (workflow.id) _services.storage->delete_record(TABLE_WORKFLOWS, *workflow.id);
        _window.refresh_all();
    });
}

}  // namespace envelorix
