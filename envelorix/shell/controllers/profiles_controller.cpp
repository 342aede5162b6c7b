#include "envelorix/shell/controllers/profiles_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/guarded_delete.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/store/storage.h"

#include <algorithm>
#include "envelorix/core/worker_jobs.h"
#include "envelorix/shell/profile_test_worker.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>

#include <atomic>
#include <memory>

namespace envelorix {

QWidget *ProfilesController::build_page() {
    _page = new MailProfilesManagerWidget(&_window);
    wire_record_browser(
        _page->browser, [this] { open_wizard(QStringLiteral("both")); }, [this] { edit_selected(); }, [this] { refresh_detail(); });
    give_action_icon(_page->import_button, "import", "import");
    give_action_icon(_page->import_csv_button, "import", "import");
    give_action_icon(_page->export_button, "export", "export");
    give_action_icon(_page->export_csv_button, "export", "export");
    give_action_icon(_page->delete_selected_button, "delete", "delete");
    give_action_icon(_page->test_button, "test", "test");

    ImportExportController *transfer = _controllers.import_export;
    connect(_page->delete_selected_button, &QPushButton::clicked, this, &ProfilesController::delete_selected);
    connect(_page->test_button, &QPushButton::clicked, this, &ProfilesController::test_selected);
    connect(_page->import_button, &QPushButton::clicked, transfer, &ImportExportController::import_mail_profiles);
    connect(_page->export_button, &QPushButton::clicked, transfer,
            &ImportExportController::export_selected_mail_profiles);
    connect(_page->import_csv_button, &QPushButton::clicked, transfer,
            &ImportExportController::import_selected_profile_sender_vars_csv);
    connect(_page->export_csv_button, &QPushButton::clicked, transfer,
            &ImportExportController::export_selected_profile_sender_vars_csv);
    return _page;
}

void ProfilesController::retranslate_page() {
    if (_page) _page->retranslate_ui();
}

void ProfilesController::refresh(const std::optional<QString> &selected) {
    if (!_page) return;
    std::vector<BrowserEntry> entries;
    for (const MailProfileRecord &profile : _services.mail_profile_repository->list_profiles())
        entries.push_back(profile_browser_entry(profile, _services.translate_fn()));
    _page->set_profiles(entries);
    select_browser_entry_by_title(_page->browser->list_widget, entries, selected);
    refresh_detail();
}

std::optional<QString> ProfilesController::selected_name() const {
    const auto current = selected();
    return current ? std::optional<QString>(current->profile_name) : std::nullopt;
}

RecordBrowser *ProfilesController::browser() const { return _page ? _page->browser : nullptr; }

void ProfilesController::refresh_detail() {
    if (!_page) return;
    const auto profile = selected();
    if (!profile) return _page->clear_profile_detail();
    _page->show_profile_detail(profile_detail_view(*profile, _services.translate_fn()));
}

// A page not built yet has nothing selected.
std::optional<MailProfileRecord> ProfilesController::selected() const {
    return _page ? _page->selected_profile() : std::nullopt;
}

std::vector<MailProfileRecord> ProfilesController::selected_all() const {
    return _page ? _page->selected_profiles() : std::vector<MailProfileRecord>();
}

void ProfilesController::open_wizard(const QString &scope, const std::optional<SMTPAccount> &smtp,
                                     const std::optional<IMAPAccount> &imap) {
    guarded([&] {
        const QString mode = smtp || imap ? QStringLiteral("edit") : QStringLiteral("create");
        const std::optional<ProfileEditorResult> result = _editors.edit_mail_profile(
            &_window, *_services.mail_profile_repository, *_services.mail_service, scope, smtp, imap, mode);
        if (!result) return;
        // The result is stored first, so a refused save never loses the account of a service
        // the user turned off.
        const bool saved = save_or_offer_new(
            [&] { _services.mail_profile_repository->save_profile(result->smtp, result->imap); },
            [&] {
                // Only an account that is gone becomes new; the other keeps its row.
                std::optional<SMTPAccount> new_smtp = result->smtp;
                std::optional<IMAPAccount> new_imap = result->imap;
                const auto gone = [](const auto &account, const auto &stored) {
                    return account && account->id &&
                           std::none_of(stored.begin(), stored.end(), [&](const auto &row) { return row.id == account->id; });
                };
                if (gone(new_smtp, _services.storage->list_smtp_accounts())) new_smtp->id.reset();
                if (gone(new_imap, _services.storage->list_imap_accounts())) new_imap->id.reset();
                _services.mail_profile_repository->save_profile(new_smtp, new_imap);
            });
        if (!saved) return;
        if (smtp && smtp->id && !result->smtp) _services.storage->delete_record(TABLE_SMTP_ACCOUNTS, *smtp->id);
        if (imap && imap->id && !result->imap) _services.storage->delete_record(TABLE_IMAP_ACCOUNTS, *imap->id);
        QString name = result->smtp ? result->smtp->name.trimmed() : QString();
        if (name.isEmpty() && result->imap) name = result->imap->name.trimmed();
        _window.refresh_pages(QStringLiteral("profiles"), name);
    });
}

void ProfilesController::edit_selected() {
    const auto profile = selected();
    if (!profile) return need_selection("message.select_email_profile_first", "Select an email profile first.");
    if (profile->smtp_account && profile->imap_account)
        open_wizard(QStringLiteral("both"), profile->smtp_account, profile->imap_account);
    else if (profile->smtp_account)
        open_wizard(QStringLiteral("smtp"), profile->smtp_account, std::nullopt);
    else if (profile->imap_account)
        open_wizard(QStringLiteral("imap"), std::nullopt, profile->imap_account);
}

void ProfilesController::delete_selected() {
    const std::vector<MailProfileRecord> chosen = selected_all();
    if (chosen.empty())
        return need_selection("message.select_email_profiles_first", "Select one or more email profiles first.");
    guarded([&] {
        delete_unused_records(
            *this, chosen,
            {"message.profiles_blocked", "Some profiles are still used by workflows and were not deleted:\n\n",
             "question.delete_selected_email_profiles", "Delete {count} selected email profile(s)?"},
            [](const MailProfileRecord &profile) { return profile.profile_name; },
            [this](const MailProfileRecord &profile) {
                return profile_dependencies(profile, _services.storage->list_workflows(), _services.translate_fn());
            },
            [this](const MailProfileRecord &profile) { _services.mail_profile_repository->delete_profile(profile); });
    });
}

void ProfilesController::test_selected() {
    if (_active_test_request_id) return;
    const auto profile = selected();
    if (!profile) return need_selection("message.select_email_profile_first", "Select an email profile first.");
    if (!profile->smtp_account && !profile->imap_account)
        return need_selection("message.profile_has_no_mail_settings",
                              "This profile has no outgoing or incoming mail settings yet.");
    const int request_id = ++_test_request_id;
    _active_test_request_id = request_id;
    // The job keeps its own copy of the service, so a test still running when the window
    // closes finishes on its own and its answer goes nowhere; a quit ends its waits at once.
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    run_job(
        this,
        [service = std::make_shared<const MailService>(
             _services.mail_service->with_abort([quitting] { return quitting->load(); })),
         smtp = profile->smtp_account, imap = profile->imap_account] {
            return run_profile_connection_test(*service, smtp, imap);
        },
        [this, request_id](const ProfileTestOutcome &outcome) { on_test_finished(request_id, outcome.ok, outcome.detail); },
        [quitting] { quitting->store(true); });
    _page->test_button->setEnabled(false);
    _window.statusBar()->showMessage(
        td(QStringLiteral("mail_profile.testing_all"), QStringLiteral("Testing SMTP and IMAP connections...")));
}

void ProfilesController::on_test_finished(int request_id, bool ok, const QString &detail) {
    if (!_active_test_request_id || request_id != *_active_test_request_id) return;
    _active_test_request_id.reset();
    _page->test_button->setEnabled(true);
    _window.statusBar()->clearMessage();
    dialog_service().message(&_window, ok ? QMessageBox::Information : QMessageBox::Critical, APP_NAME, detail);
}

}  // namespace envelorix
