// The window's actions on mail profiles and workflows: the two editors and what is stored
// from them, connection tests, Run now, reset, duplicate, guarded deletes and the IMAP
// folder scan the workflow editors call.

#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/guarded_delete.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/presenter_helpers.h"
#include "envelorix/shell/profile_test_worker.h"
#include "envelorix/shell/imap_folder_scan.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QThread>
#include <algorithm>
#include <mutex>
#include <thread>

namespace envelorix {

// Wires the record pages' buttons to window actions and carries out the actions on mail profiles
// and workflows: the profile and workflow editors and what is stored from them, a profile
// connection test on a worker job, Run now, reset, duplicate, delete, and steering the history
// page to a workflow's errors. Most actions read the current selection first and return with a
// translated notice when it is empty. Their storage work then runs inside _guarded, and the pages
// are refreshed afterwards, often with the touched record's name. A connection test is tracked by
// a request id shared between its starter and its finish handler. Reset and delete ask the
// automation service first and stop while that workflow is running.
void EnvelorixApp::_show_information(const QString &text) {
    dialog_service().message(this, QMessageBox::Information, APP_NAME, text);
}

// Looks up the translation under key, falls back to the given English text and shows it as an
// information message; since it returns void, callers write `return _need_selection(...)`.
void EnvelorixApp::_need_selection(const char *key, const char *fallback) {
    _show_information(td(QLatin1String(key), QString::fromUtf8(fallback)));
}

// Connects each button of the page named by key to one window method; an unknown key connects
// nothing, and calling this twice for the same key would connect every button twice, so each click
// would run its action twice.
void EnvelorixApp::_connect_record_actions(const QString &key) {
    // The lambda drops the bool that clicked carries, because the actions take no arguments; with
    // `this` as the context object, the connection ends when the window is destroyed.
    const auto on_click = [this](QPushButton *button, void (EnvelorixApp::*action)()) {
        connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    };
    if (key == QLatin1String("profiles")) {
        on_click(delete_profiles_button, &EnvelorixApp::_delete_selected_profiles);
        on_click(test_profile_button, &EnvelorixApp::_test_selected_profile);
        on_click(import_profile_button, &EnvelorixApp::_import_mail_profiles);
        on_click(export_profile_button, &EnvelorixApp::_export_selected_mail_profiles);
        on_click(import_profile_csv_button, &EnvelorixApp::_import_selected_profile_sender_vars_csv);
        on_click(export_profile_csv_button, &EnvelorixApp::_export_selected_profile_sender_vars_csv);
    } else if (key == QLatin1String("workflows")) {
        on_click(run_workflow_button, &EnvelorixApp::_run_selected_workflow);
        on_click(reset_workflow_button, &EnvelorixApp::_reset_selected_workflow);
        on_click(duplicate_workflow_button, &EnvelorixApp::_duplicate_workflow);
        on_click(import_workflow_button, &EnvelorixApp::_import_workflow);
        on_click(export_workflow_button, &EnvelorixApp::_export_workflow);
        on_click(delete_workflows_button, &EnvelorixApp::_delete_selected_workflows);
    } else if (key == QLatin1String("mail_templates")) {
        on_click(import_mail_template_button, &EnvelorixApp::_import_mail_templates);
        on_click(export_mail_template_button, &EnvelorixApp::_export_selected_mail_templates);
        on_click(delete_mail_templates_button, &EnvelorixApp::_delete_selected_mail_templates);
        on_click(preview_mail_template_button, &EnvelorixApp::_preview_selected_mail_template);
        on_click(duplicate_mail_template_button, &EnvelorixApp::_duplicate_mail_template);
    } else if (key == QLatin1String("address_books")) {
        on_click(import_address_book_button, &EnvelorixApp::_import_address_books_json);
        on_click(export_address_book_button, &EnvelorixApp::_export_selected_address_books_json);
        on_click(delete_address_books_button, &EnvelorixApp::_delete_selected_address_books);
        on_click(import_address_book_csv_button, &EnvelorixApp::_import_address_book_csv);
        on_click(export_address_book_csv_button, &EnvelorixApp::_export_selected_address_book_csv);
    } else if (key == QLatin1String("settings")) {
        on_click(settings_page->export_button, &EnvelorixApp::_export_full_config);
        on_click(settings_page->import_button, &EnvelorixApp::_import_full_config);
    }
}

// --- Profiles ---------------------------------------------------------------------------------

void EnvelorixApp::_open_mail_profile_wizard(const QString &scope, const std::optional<SMTPAccount> &smtp,
                                             const std::optional<IMAPAccount> &imap) {
    _guarded([&] {
        // Passing either account opens the editor in edit mode; with neither it creates a new
        // profile.
        const QString mode = smtp || imap ? QStringLiteral("edit") : QStringLiteral("create");
        const std::optional<ProfileEditorResult> result =
            _editor_factory->edit_mail_profile(this, *mail_profile_repository, *mail_service, scope, smtp, imap, mode);
        // An empty result means the editor was cancelled, so nothing is stored or deleted.
        if (!result) return;
        // The result is stored first, so a refused save never loses the account of a service
        // the user turned off.
        mail_profile_repository->save_profile(result->smtp, result->imap);
        // When a service was switched off in the editor, the result lacks that account while the
        // original had an id, so its old row is removed after the save; e.g. unticking IMAP on a
        // two-service profile deletes the IMAP row with imap->id.
        if (smtp && smtp->id && !result->smtp) storage->delete_record(TABLE_SMTP_ACCOUNTS, *smtp->id);
        if (imap && imap->id && !result->imap) storage->delete_record(TABLE_IMAP_ACCOUNTS, *imap->id);
        // The trimmed SMTP name is preferred for the refresh; an IMAP-only profile, or a blank
        // SMTP name, falls back to the IMAP name.
        QString name = result->smtp ? result->smtp->name.trimmed() : QString();
        if (name.isEmpty() && result->imap) name = result->imap->name.trimmed();
        _refresh_pages(name, std::nullopt, std::nullopt, std::nullopt);
    });
}

void EnvelorixApp::_edit_selected_profile() {
    const auto profile = _selected_profile();
    if (!profile) return _need_selection("message.select_email_profile_first", "Select an email profile first.");
    // The editor scope follows which accounts the profile holds; a profile with neither opens
    // nothing.
    if (profile->smtp_account && profile->imap_account)
        _open_mail_profile_wizard(QStringLiteral("both"), profile->smtp_account, profile->imap_account);
    else if (profile->smtp_account)
        _open_mail_profile_wizard(QStringLiteral("smtp"), profile->smtp_account, std::nullopt);
    else if (profile->imap_account)
        _open_mail_profile_wizard(QStringLiteral("imap"), std::nullopt, profile->imap_account);
}

void EnvelorixApp::_delete_selected_profiles() {
    const std::vector<MailProfileRecord> selected = _selected_profiles();
    if (selected.empty())
        return _need_selection("message.select_email_profiles_first", "Select one or more email profiles first.");
    // The four texts are the notice listing blocked profiles and the confirmation question with
    // its {count} placeholder; the lambdas give a profile's shown name, the workflows still using
    // it, and the delete itself.
    _guarded([&] {
        delete_unused_records(
            *this, selected,
            {"message.profiles_blocked", "Some profiles are still used by workflows and were not deleted:\n\n",
             "question.delete_selected_email_profiles", "Delete {count} selected email profile(s)?"},
            [](const MailProfileRecord &profile) { return profile.profile_name; },
            [this](const MailProfileRecord &profile) { return _workflow_dependencies_for_profile(profile); },
            [this](const MailProfileRecord &profile) { mail_profile_repository->delete_profile(profile); });
    });
}

void EnvelorixApp::_test_selected_profile() {
    // Only one test runs at a time: while a request id is active, further clicks do nothing.
    if (_active_profile_test_request_id) return;
    const auto profile = _selected_profile();
    if (!profile) return _need_selection("message.select_email_profile_first", "Select an email profile first.");
    if (!profile->smtp_account && !profile->imap_account)
        return _need_selection("message.profile_has_no_mail_settings",
                               "This profile has no outgoing or incoming mail settings yet.");
    // Each test gets a fresh id from the counter; the finish handler compares it with the active
    // one, so an answer that is no longer awaited is dropped.
    const int request_id = ++_profile_test_request_id;
    _active_profile_test_request_id = request_id;
    // The job keeps its own copy of the service, so a test still running when the window
    // closes finishes on its own and its answer goes nowhere.
    run_job(
        this,
        [service = std::make_shared<const MailService>(*mail_service), smtp = profile->smtp_account,
         imap = profile->imap_account] { return run_profile_connection_test(*service, smtp, imap); },
        [this, request_id](const ProfileTestOutcome &outcome) {
            // Runs back on the window with the worker's outcome; ok chooses the message icon and
            // detail becomes its text.
            _on_profile_test_finished(request_id, outcome.ok, outcome.detail);
        });
    // The button stays disabled until the matching answer reaches _on_profile_test_finished.
    test_profile_button->setEnabled(false);
    status_bar->showMessage(
        td(QStringLiteral("mail_profile.testing_all"), QStringLiteral("Testing SMTP and IMAP connections...")));
}

void EnvelorixApp::_on_profile_test_finished(int request_id, bool ok, const QString &detail) {
    // A result is ignored when no test is awaited or when it belongs to another request; otherwise
    // the active id is cleared and the button and status bar are restored before the answer is
    // shown.
    if (!_active_profile_test_request_id || request_id != *_active_profile_test_request_id) return;
    _active_profile_test_request_id.reset();
    test_profile_button->setEnabled(true);
    status_bar->clearMessage();
    dialog_service().message(this, ok ? QMessageBox::Information : QMessageBox::Critical, APP_NAME, detail);
}

// --- Workflow editor ----------------------------------------------------------------------------

namespace {

// Trims and lower-cases a stored language code, giving "en" when blank; e.g. " DE " becomes "de"
// and "" becomes "en".
QString language_code_or_en(const QString &code) {
    const QString trimmed = unicode_lower(code.trimmed());
    return trimmed.isEmpty() ? QStringLiteral("en") : trimmed;
}

}  // namespace

// Builds the choice lists the workflow editor shows and also adjusts the opened workflow: missing
// SMTP and IMAP ids are filled from the defaults and a template reference is moved to its set's
// default variant, which is why the workflow is taken by non-const reference.
WorkflowEditorInputs EnvelorixApp::_workflow_editor_inputs(std::optional<Workflow> &workflow) const {
    using presenter_detail::config_id;
    WorkflowEditorInputs inputs;
    const std::optional<SMTPAccount> default_smtp = mail_profile_repository->default_profile_smtp_account();
    // The default SMTP account is used only when it has an id; a workflow that already names an
    // account keeps it.
    if (workflow && !workflow->smtp_account_id && default_smtp && default_smtp->id)
        workflow->smtp_account_id = default_smtp->id;
    if (workflow && !workflow->imap_account_id) {
        const std::optional<IMAPAccount> default_imap = mail_profile_repository->default_imap_account();
        if (default_imap && default_imap->id) workflow->imap_account_id = default_imap->id;
    }

    for (const SMTPAccount &account : storage->list_smtp_accounts()) {
        if (!account.id) continue;
        // Accounts without an id are skipped; the sender address is stored trimmed, keyed by
        // account id.
        inputs.smtp_choices.emplace_back(*account.id, account.name);
        inputs.smtp_sender_emails[*account.id] = account.sender_email.trimmed();
    }
    // This flag is true even when the default SMTP account has no id, while
    // default_smtp_account_id then stays empty.
    inputs.has_default_mail_profile_smtp = default_smtp.has_value();
    if (default_smtp) inputs.default_smtp_account_id = default_smtp->id;
    if (const std::optional<IMAPAccount> default_imap = mail_profile_repository->default_imap_account())
        inputs.default_imap_account_id = default_imap->id;
    for (const IMAPAccount &account : storage->list_imap_accounts())
        if (account.id) inputs.imap_choices.emplace_back(*account.id, account.name);
    // Every workflow except the one being edited is listed; for a new workflow, or one without an
    // id, no name is excluded.
    for (const Workflow &other : storage->list_workflows())
        if (!workflow || !workflow->id || other.id != workflow->id) inputs.other_workflow_names << other.name;

    // Only stored variants take part, so every `*variant.id` below has a value.
    std::vector<MailTemplate> stored_variants;
    for (const MailTemplate &variant : storage->list_mail_templates())
        if (variant.id) stored_variants.push_back(variant);
    std::map<qint64, qint64> set_default_of;       // any variant id -> its set's default variant id
    std::map<qint64, QString> stored_lang_of;      // variant id -> language code as stored
    // Each group of variants becomes one template choice keyed by its default variant: the one
    // flagged is_default_language, else the first in order. E.g. a set of id 4 (fr) and id 7 (en,
    // flagged) is listed once under 7, and both 4 and 7 map to 7.
    for (const auto &[key, variants] : grouped_template_variants(stored_variants)) {
        const std::vector<MailTemplate> ordered = ordered_template_variants(variants);
        const auto flagged = std::find_if(ordered.begin(), ordered.end(),
                                          [](const MailTemplate &v) { return v.is_default_language; });
        const MailTemplate &set_default = flagged != ordered.end() ? *flagged : ordered.front();
        const qint64 default_id = *set_default.id;
        inputs.mail_template_choices.emplace_back(
            default_id, set_default.name.isEmpty() ? td(QStringLiteral("template.untitled"), QStringLiteral("Untitled template"))
                                                   : set_default.name);
        // The first language choice is always the address book's language, labelled with the set
        // default's code as fallback, or "en" when that code is blank.
        LanguageChoices languages;
        languages.emplace_back(QStringLiteral("address_book_lang"),
                               _format_translation(QStringLiteral("workflow.address_book_language_fallback"),
                                                   QStringLiteral("Address book language (fallback: {language})"),
                                                   {{QStringLiteral("language"),
                                                     template_language_label(language_code_or_en(set_default.lang_code), _translate_fn())}}));
        QStringList listed;
        QStringList &placeholders = inputs.mail_template_placeholders[default_id];
        for (const MailTemplate &variant : ordered) {
            // Placeholders without a fallback are merged over all variants of the set without
            // duplicates, so the editor sees every one any language may need.
            for (const QString &placeholder : mail_template_service->placeholders_without_fallback(variant))
                if (!placeholders.contains(placeholder)) placeholders << placeholder;
            set_default_of[*variant.id] = default_id;
            stored_lang_of[*variant.id] = variant.lang_code;
            // Codes are compared trimmed and lower-cased; a blank or already listed code adds no
            // choice, but the variant is still mapped above.
            const QString code = unicode_lower(variant.lang_code.trimmed());
            if (code.isEmpty() || listed.contains(code)) continue;
            listed << code;
            QString label = template_language_label(code, _translate_fn());
            if (variant.is_default_language)
                label += td(QStringLiteral("common.default_suffix"), QStringLiteral("  default"));
            languages.emplace_back(code, label);
        }
        inputs.mail_template_language_choices[default_id] = languages;
    }

    // A stored template_id may name any variant; it is rewritten to its set's default id, and when
    // language_mode is missing the variant's own code becomes the mode, or address_book_lang when
    // that code is empty. E.g. template_id 4 (fr) becomes 7 with language_mode "fr".
    if (workflow) {
        Json &config = workflow->config;
        // A non-object config or template section is replaced by an empty object so the indexing
        // below has an object to work on.
        if (!config.is_object()) config = Json::object();
        if (!config.contains("template") || !config["template"].is_object()) config["template"] = Json::object();
        Json &section = config["template"];
        const std::optional<qint64> named = config_id(section, "template_id");
        if (named && set_default_of.count(*named)) {
            section["template_id"] = set_default_of.at(*named);
            if (!section.contains("language_mode")) {
                const QString code = stored_lang_of.at(*named);
                section["language_mode"] = code.isEmpty() ? QStringLiteral("address_book_lang") : code;
            }
        }
    }

    // Books without an id are skipped; non-string column names are converted with py_str, blank
    // names are dropped, and only object entries are kept as rows.
    for (const AddressBook &book : storage->list_address_books()) {
        if (!book.id) continue;
        inputs.address_book_choices.emplace_back(*book.id, book.name);
        QStringList columns;
        for (const Json &column : address_book_columns(book)) {
            const QString name = column.is_string() ? column.get<QString>() : py_str(column);
            if (!name.trimmed().isEmpty()) columns << name;
        }
        inputs.address_book_columns[*book.id] = columns;
        std::vector<Json> rows;
        for (const Json &entry : address_book_entries(book))
            if (entry.is_object()) rows.push_back(entry);
        inputs.address_book_rows[*book.id] = rows;
    }
    return inputs;
}

void EnvelorixApp::_edit_workflow(const std::optional<Workflow> &workflow) {
    _guarded([&] {
        std::optional<Workflow> opened = workflow;
        const WorkflowEditorInputs inputs = _workflow_editor_inputs(opened);
        // The editor calls this to list an IMAP account's folders; the account is looked up by id
        // in storage at call time and stays empty when no row matches, and the scan is owned by
        // the active modal dialog when one is open, otherwise by the window.
        const ImapFolderScanner scanner = [this](qint64 account_id, QObject *context, FolderScanDone done) {
            std::optional<IMAPAccount> account;
            for (const IMAPAccount &stored : storage->list_imap_accounts())
                if (stored.id && *stored.id == account_id) account = stored;
            QWidget *owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
            ImapFolderScan::start(owner, std::make_shared<const MailService>(*mail_service), account, context,
                                  std::move(done), _translate_fn());
        };
        std::optional<Workflow> result = _editor_factory->edit_workflow(this, opened, inputs, scanner);
        if (!result) return;
        // The editor hands back no run memory, and none is written: a configuration without
        // `runtime` leaves the stored memory as it is, so editing never forgets which files and
        // messages were handled, nor what a run writes while the edit is saved.
        if (result->config.is_object()) result->config.erase("runtime");
        // The last run time and status come from the stored row rather than the editor's copy, so
        // a run that ended while the editor was open keeps what it recorded.
        if (result->id) {
            if (const std::optional<Workflow> stored = storage->get_workflow(*result->id, false)) {
                result->last_run_at = stored->last_run_at;
                result->last_status = stored->last_status;
            }
        }
        storage->save_workflow(*result);
        _refresh_pages(std::nullopt, result->name.trimmed(), std::nullopt, std::nullopt);
    });
}

void EnvelorixApp::_edit_selected_workflow() {
    const auto workflow = _selected_workflow();
    if (!workflow) return _need_selection("message.select_workflow_first", "Select a workflow first.");
    _edit_workflow(workflow);
}

// --- Workflow actions -------------------------------------------------------------------------------

void EnvelorixApp::_run_selected_workflow() {
    const auto workflow = _selected_workflow();
    if (!workflow) return _need_selection("message.select_workflow_first", "Select a workflow first.");
    _guarded([&] {
        // A workflow with an empty name is not added to the running set; note the set holds the
        // untrimmed name while the refresh selects the trimmed one.
        if (!workflow->name.isEmpty()) {
            _running_workflow_names.insert(workflow->name);
            refresh_workflows(workflow->name.trimmed());
        }
        status_bar->showMessage(_format_translation(QStringLiteral("status.running_workflow"),
                                                    QStringLiteral("Running {name}"),
                                                    {{QStringLiteral("name"), workflow->name}}));
        automation_service->start_run_now(*workflow);
    });
}

namespace {

// Reset and delete must not race a run that will save the whole workflow when it ends.
bool refuse_while_running(EnvelorixApp &window, AutomationService &automation, const Workflow &workflow) {
    // A workflow without an id has never been stored, so it cannot be running; true is returned
    // only after the user is told to wait.
    if (!workflow.id || !automation.is_running(*workflow.id)) return false;
    dialog_service().message(&window, QMessageBox::Information, APP_NAME,
                             window._format_translation(QStringLiteral("message.workflow_running_wait"),
                                                        QStringLiteral("{workflow_name} is running. Wait until the "
                                                                       "run has finished, then try again."),
                                                        {{QStringLiteral("workflow_name"), workflow.name}}));
    return true;
}

}  // namespace

void EnvelorixApp::_reset_selected_workflow() {
    const auto selected = _selected_workflow();
    if (!selected) return _need_selection("message.select_workflow_first", "Select a workflow first.");
    // The running check comes before the question, so the user is never asked about a reset that
    // would be refused.
    if (refuse_while_running(*this, *automation_service, *selected)) return;
    if (!_ask_yes_no(APP_NAME, td(QStringLiteral("question.reset_workflow"),
                                  QStringLiteral("Reset this workflow?\n\nThis clears the workflow's run history, error "
                                                 "events, last-run status, and remembered processed/failed files for "
                                                 "this workflow only."))))
        return;
    _guarded([&] {
        // The stored record, so a change since the last refresh is not undone by the reset.
        std::optional<Workflow> workflow = selected->id ? storage->get_workflow(*selected->id) : std::nullopt;
        // When the stored row is gone, or the selection has no id, the selection itself is reset
        // and saved.
        if (!workflow) workflow = selected;
        // An empty memory replaces the stored one; a save without any would keep it.
        if (!workflow->config.is_object()) workflow->config = Json::object();
        workflow->config["runtime"] = Json::object();
        // The last run time is cleared and the status set to "idle"; history rows are deleted only
        // for a stored workflow.
        workflow->last_run_at.clear();
        workflow->last_status = QStringLiteral("idle");
        if (workflow->id) storage->delete_workflow_history(*workflow->id);
        storage->save_workflow(*workflow);
        _refresh_pages(std::nullopt, workflow->name.trimmed(), std::nullopt, std::nullopt);
    });
}

void EnvelorixApp::_duplicate_workflow() {
    const auto workflow = _selected_workflow();
    if (!workflow) return _need_selection("message.select_workflow_first", "Select a workflow first.");
    _guarded([&] {
        // Names are compared trimmed and lower-cased, so " report copy" blocks "Report Copy";
        // next_copy_name starts from "<name> Copy".
        std::set<QString> taken;
        for (const Workflow &stored : storage->list_workflows()) taken.insert(unicode_lower(stored.name.trimmed()));
        Workflow copy;
        copy.name = ManagerTransferService::next_copy_name(workflow->name + QStringLiteral(" Copy"), taken);
        // Only category, accounts and config are carried over; the copy has no id, starts
        // disabled, and loses runtime so it remembers no handled files or messages.
        copy.enabled = false;
        copy.category = workflow->category;
        copy.smtp_account_id = workflow->smtp_account_id;
        copy.imap_account_id = workflow->imap_account_id;
        copy.config = workflow->config.is_object() ? workflow->config : Json::object();
        copy.config.erase("runtime");
        storage->save_workflow(copy);
        refresh_all();
    });
}

void EnvelorixApp::_delete_selected_workflows() {
    const std::vector<Workflow> selected = _selected_workflows();
    if (selected.empty()) return _need_selection("message.select_workflows_first", "Select one or more workflows first.");
    // One running workflow stops the whole delete before any question, and nothing in the
    // selection is removed.
    for (const Workflow &workflow : selected)
        if (refuse_while_running(*this, *automation_service, workflow)) return;
    if (!_ask_yes_no(APP_NAME, _format_translation(QStringLiteral("question.delete_selected_workflows"),
                                                   QStringLiteral("Delete {count} selected workflow(s)?"),
                                                   {{QStringLiteral("count"), QString::number(selected.size())}})))
        return;
    _guarded([&] {
        // Selected rows without an id are skipped.
        for (const Workflow &workflow : selected)
            if (workflow.id) storage->delete_record(TABLE_WORKFLOWS, *workflow.id);
        refresh_all();
    });
}

// --- History ---------------------------------------------------------------------------------------

// Opens the history on the workflow's errors of all days; the profile choice stays.
void EnvelorixApp::_handle_workflow_badge_action(const QString &action, const QString &value) {
    // Any other action is ignored; value must be all digits after trimming to pick a workflow,
    // e.g. " 12 " looks up the entry with data 12 while "abc" falls to the first entry.
    if (action != QLatin1String("open_workflow_error_history")) return;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString text = value.trimmed();
    const QVariant workflow_id = digits.match(text).hasMatch() ? QVariant(text.toLongLong()) : QVariant();
    _show_page(QStringLiteral("history"));
    {
        // The blockers keep the three combos from signalling each change; the history is refreshed
        // once below, after they go out of scope.
        const QSignalBlocker day_blocker(history_page->day_mode_combo);
        const QSignalBlocker status_blocker(history_page->status_combo);
        const QSignalBlocker workflow_blocker(history_page->workflow_combo);
        // findData returns -1 when no entry holds the data, and std::max turns that into the first
        // entry.
        history_page->day_mode_combo->setCurrentIndex(
            std::max(history_page->day_mode_combo->findData(QStringLiteral("all")), 0));
        // The day edit is disabled by hand, since no day-mode signal fires while blocked.
        history_page->day_edit->setEnabled(false);
        history_page->status_combo->setCurrentIndex(
            std::max(history_page->status_combo->findData(QStringLiteral("errors")), 0));
        // An id of digits that no entry holds also gives -1, so the first entry is chosen.
        const int index = workflow_id.isValid() ? history_page->workflow_combo->findData(workflow_id) : 0;
        history_page->workflow_combo->setCurrentIndex(std::max(index, 0));
    }
    _guarded([this] { refresh_history(); });
}

void EnvelorixApp::_reset_workflow_counters() {
    if (!_ask_yes_no(APP_NAME,
                     td(QStringLiteral("question.delete_all_history"),
                        QStringLiteral("Delete all history?\n\nThis deletes workflow run history, event logs, mails-sent "
                                       "totals, error counts, and last-run status data."))))
        return;
    // This delete has its own try/catch: on failure the error is shown and the running names and
    // pages are left unchanged.
    try {
        storage->delete_history();
    } catch (const std::exception &error) {
        _show_error(error_text(error));
        return;
    }
    // The running names are cleared only after the history delete succeeded.
    _running_workflow_names.clear();
    _guarded([this] { refresh_all(); });
}

}  // namespace envelorix
