#pragma once

// The modal, stepped dialog in which the user creates or edits one mail profile: an
// outgoing account, an incoming account or both under one name. It returns plain records
// for the main window to store and never writes to the store itself; it reads the store
// only through the profile-name check.
//
// The implementation is split by concern: the frame, navigation, checks and records
// (mail_profile_wizard.cpp), the setup-mode, provider and server-default rules
// (mail_profile_wizard_setup.cpp) and the connection tests (mail_profile_wizard_tests.cpp).

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/provider_preset_service.h"
#include "envelorix/services/validators.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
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
class ServerSetupPage;
class SmtpSetupPage;
class WizardPage;
struct TestAction;
struct ProviderServerPreset;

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
    static const QStringList PAGE_KEYS;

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
    // Built afresh from the form; read after an accepted exec().
    MailProfileResult profile_result() const;
    // The form data the checks and the records read.
    Json _collect_data() const;
    std::pair<std::optional<SMTPAccount>, std::optional<IMAPAccount>> _build_accounts(const Json &form) const;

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
    void _show_errors(const ValidationResult &result);
    void _clear_errors();

    // --- Setup modes, providers and server defaults ---
    void _choose_setup_mode(const QString &mode);
    void _select_provider(const QString &preset_key, bool chosen_by_user);

    // --- Connection tests ---
    void _test_smtp();
    void _test_imap();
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
    void _build_frame();
    void _fill_starting_fields();
    void _connect_signals();
    void _load_starting_values();
    // The check of one page; nothing when the store failed (the error has been shown).
    std::optional<ValidationResult> _check_page(const QString &key, const Json &form) const;
    std::optional<ValidationResult> _guarded(const std::function<ValidationResult()> &check) const;
    QString _window_title() const;

    // Setup rules.
    void _provider_change(bool force);
    void _apply_preset_values(bool force);
    void _apply_domain_fallbacks();
    void _identity_sync();
    void _load_setup_state();

    // Tests.
    void _test_service(const QString &key);
    // What a test of the service connects with: server, port, security, user and password,
    // hashed; empty when the form builds no account for it.
    QByteArray _connection_fingerprint(const QString &key, const Json &form) const;
    void _remember_tested_connections(const QStringList &keys);
    // Clears the result of a test whose connection details changed since it ran.
    void _drop_stale_test_results();
    TestAction _smtp_test_action(const SMTPAccount &account) const;
    TestAction _imap_test_action(const IMAPAccount &account) const;
    void _show_check_failure(const QString &page_key, const ValidationResult &result);
    void _on_test_busy_changed(bool busy, const QString &message);
    void _on_test_result(const QString &key);
    void _on_test_results_cleared(const QStringList &keys);

    MailProfileRepository &_repository;
    MailService &_mail_service;
    QString _profile_type;
    QString _mode;
    SMTPAccount _smtp_account;
    IMAPAccount _imap_account;
    MailProfileValidator _validator;
    ProviderPresetService _presets;
    std::vector<std::pair<QString, QWidget *>> _field_map;

    bool _loading = false;
    bool _provider_overridden = false;
    bool _recipient_typed = false;
    std::map<QString, QByteArray> _tested_connections;  // service key -> fingerprint of the tested details
    // The host the wizard itself last put into each server field; such a host follows later
    // changes of the address, a host the user typed does not.
    std::optional<QString> _derived_smtp_host;
    std::optional<QString> _derived_imap_host;
};

}  // namespace envelorix
