#pragma once

// The modal, stepped dialog in which the user creates or edits one mail profile: an
// outgoing account, an incoming account or both under one name. It returns plain records
// for the main window to store and never writes to the store itself; it reads the store
// only through the profile-name check.
//
// Each page owns its fields: it loads them, checks them and gives its part of the form data
// and of the records. The dialog keeps navigation, the banner and error outlines, the Finish
// rule and the rules that span pages, split by concern: the frame, navigation and checks
// (mail_profile_wizard.cpp), the setup-mode, provider and server-default rules
// (mail_profile_wizard_setup.cpp) and the connection tests (mail_profile_wizard_tests.cpp).

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/editors/check_result.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/provider_preset_service.h"
#include "envelorix/services/validators.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace envelorix {

class ConnectionTestPage;
class ConnectionTestRunner;
class CredentialsPage;
class DefaultsOptionsPage;
class HelpIconButton;
class ImapSetupPage;
class MailProfileRepository;
class MailService;
class ProfileBasicsPage;
class ProviderSetupPage;
class SmtpSetupPage;
class WizardPage;
struct TestAction;

// What an accepted wizard gives: scope "both", "smtp" or "imap", and the record of each
// ticked service (absent for a service that is turned off).
struct MailProfileResult {
    QString scope;
    std::optional<SMTPAccount> smtp;
    std::optional<IMAPAccount> imap;
};

class MailProfileWizardDialog : public QDialog, public TranslationOwner, public FormatTranslationOwner {
    Q_OBJECT
public:
    // profile_type: "both", "smtp" or "imap", the services that start ticked. The given
    // accounts are the profile's stored ones; a missing one starts as a blank record.
    // mode: "edit" or "create"; empty derives it from whether an account is given.
    MailProfileWizardDialog(MailProfileRepository &repository, MailService &mail_service,
                            const QString &profile_type = QStringLiteral("both"),
                            const std::optional<SMTPAccount> &smtp_account = std::nullopt,
                            const std::optional<IMAPAccount> &imap_account = std::nullopt,
                            const QString &mode = QString(), QWidget *parent = nullptr);
    ~MailProfileWizardDialog() override;

    QString td(const QString &key, const QString &fallback) const override;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override;

    QString mode() const { return _mode; }
    // Built afresh from the pages; read after an accepted exec().
    MailProfileResult profile_result() const;
    // The form data the checks read: every page's part.
    Json _collect_data() const;

    // Finish: acts as Next before the last page; then checks everything and asks before
    // saving a ticked service whose connection test did not succeed.
    void accept() override;
    // Cancel, Escape and the close button: refused while a test runs.
    void reject() override;

    // --- Navigation ---
    QStringList _visible_pages() const;
    QString current_page_key() const;
    WizardPage *page(const QString &key) const;
    void _show_page(const QString &key);
    void _go_next();
    void _go_back();
    void _refresh_pages();
    void _update_header();
    void _show_errors(const CheckResult &result);
    void _clear_errors();

    // --- Setup modes, providers and server defaults ---
    void _choose_setup_mode(const QString &mode);
    void _select_provider(const QString &preset_key, bool chosen_by_user);

    // --- Connection tests ---
    void _test_all();
    void _send_test_email();
    void _refresh_test_controls();

    QLabel *title_label = nullptr;
    HelpIconButton *step_help_button = nullptr;
    QLabel *error_banner = nullptr;
    QStackedWidget *page_stack = nullptr;
    QPushButton *back_button = nullptr;
    QPushButton *next_button = nullptr;
    QLabel *step_label = nullptr;
    QDialogButtonBox *button_box = nullptr;
    QPushButton *finish_button = nullptr;
    QPushButton *cancel_button = nullptr;

    ProfileBasicsPage *basics_page = nullptr;
    ProviderSetupPage *provider_page = nullptr;
    CredentialsPage *credentials_page = nullptr;
    SmtpSetupPage *smtp_page = nullptr;
    ImapSetupPage *imap_page = nullptr;
    DefaultsOptionsPage *defaults_page = nullptr;
    ConnectionTestPage *tests_page = nullptr;
    ConnectionTestRunner *test_runner = nullptr;

private:
    using Accounts = std::pair<std::optional<SMTPAccount>, std::optional<IMAPAccount>>;

    void _build_frame();
    // Each page takes its fields from the stored records before the reactions between pages are
    // connected: a loaded address neither picks a provider nor fills the test recipient.
    void _load_pages(const QString &profile_type, const std::optional<SMTPAccount> &smtp_account,
                     const std::optional<IMAPAccount> &imap_account);
    void _connect_signals();
    // The records of the ticked services, each page writing its fields.
    Accounts _build_accounts() const;
    // The page's check, and for the basics the profile-name check against the store; nothing
    // when the store failed (the error has been shown).
    std::optional<CheckResult> _check_page(const QString &key, const Json &form) const;
    QString _window_title() const;

    // Setup rules.
    void _provider_change(bool force);
    // A custom provider takes its hosts from the address's domain.
    void _apply_domain_fallbacks();
    void _identity_sync();

    // Tests.
    void _test_service(const QString &key);
    // Each action works on its own copy of the mail service and of the record built now.
    TestAction _test_action(const QString &key, const Accounts &accounts) const;
    // What a test of the service connects with: server, port, security, user and password,
    // hashed; empty when no record is built for it.
    QByteArray _connection_fingerprint(const QString &key) const;
    void _remember_tested_connections(const QStringList &keys);
    // Clears the result of a test whose connection details changed since it ran.
    void _drop_stale_test_results();

    MailProfileRepository &_repository;
    MailService &_mail_service;
    QString _mode;
    std::optional<qint64> _smtp_id;  // the stored records' ids
    std::optional<qint64> _imap_id;
    MailProfileValidator _validator;
    ProviderPresetService _presets;
    std::vector<WizardPage *> _pages;  // in step order
    std::vector<std::pair<QString, QWidget *>> _field_map;

    std::map<QString, QByteArray> _tested_connections;  // service key -> fingerprint of the tested details
};

}  // namespace envelorix
