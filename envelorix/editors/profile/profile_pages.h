#pragma once

// The form pages of the mail profile wizard: basics, provider and services, identity and
// login, and the outgoing and incoming server. Each owns its fields (load, collect, check,
// apply) and the rules that concern it alone (the chosen setup mode and provider, the login
// mode, a port that follows the security choice, a provider preset, a host derived from the
// address); the wizard keeps the rules that span pages.

#include "envelorix/editors/profile/wizard_page.h"

#include <QString>
#include <optional>
#include <utility>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace envelorix {

struct ProviderServerPreset;

class ProfileBasicsPage : public WizardPage {
    Q_OBJECT
public:
    explicit ProfileBasicsPage(QWidget *parent);
    void load(const ProfileWizardStart &start) override;
    void collect(Json &form) const override;
    // The name must be given; whether another profile has it is the wizard's check.
    CheckResult check(const Json &form) const override;
    void apply(SMTPAccount &smtp, IMAPAccount &imap) const override;

    QLineEdit *name_edit = nullptr;
    QLineEdit *description_edit = nullptr;
    QCheckBox *enabled_check = nullptr;
};

class ProviderSetupPage : public WizardPage {
    Q_OBJECT
public:
    // `presets` are (key, title) pairs in the order the cards are laid out.
    ProviderSetupPage(const std::vector<std::pair<QString, QString>> &presets, QWidget *parent);
    // Ticks the services and takes the stored setup mode and provider, else automatic and custom.
    void load(const ProfileWizardStart &start) override;
    void collect(Json &form) const override;
    CheckResult check(const Json &form) const override;
    void apply(SMTPAccount &smtp, IMAPAccount &imap) const override;

    OptionCardButton *card(const QString &preset_key) const;
    // "manual" or "auto"; the ticked provider card, "custom" when none is.
    QString setup_mode() const;
    QString provider_preset() const;
    void select_setup_mode(const QString &mode);
    void select_provider(const QString &preset_key);
    // Shows the providers, open to a choice only in automatic setup, and ticks "custom" when
    // no provider is ticked.
    void sync_provider_cards();
    // True once the user picked a provider or the stored profile named its setup: the address
    // then no longer picks one.
    bool provider_fixed() const { return _provider_fixed; }

    OptionCardButton *automatic_card = nullptr;
    OptionCardButton *manual_card = nullptr;
    QGroupBox *provider_box = nullptr;
    std::vector<std::pair<QString, OptionCardButton *>> provider_cards;
    QCheckBox *use_smtp_check = nullptr;
    QCheckBox *use_imap_check = nullptr;

private:
    bool _provider_fixed = false;
};

class CredentialsPage : public WizardPage {
    Q_OBJECT
public:
    explicit CredentialsPage(QWidget *parent);
    void load(const ProfileWizardStart &start) override;
    // The address, display name and login once, and as the sender and each server's login.
    void collect(Json &form) const override;
    CheckResult check(const Json &form) const override;
    void apply(SMTPAccount &smtp, IMAPAccount &imap) const override;

    void set_custom_username_row_visible(bool visible);
    // The user name field is open only for a custom login; the address login clears it.
    void sync_login_mode();
    QString address() const;
    // The address's domain in lower case; empty without one.
    QString address_domain() const;

    QLineEdit *email_edit = nullptr;
    QLineEdit *display_name_edit = nullptr;
    QRadioButton *same_as_email_radio = nullptr;
    QRadioButton *custom_username_radio = nullptr;
    QLineEdit *username_edit = nullptr;
    QLineEdit *password_edit = nullptr;
    QCheckBox *default_check = nullptr;

private:
    bool _custom_login() const;
    QString _login() const;

    QFormLayout *_form = nullptr;
    // Not shown: the stored reply-to address goes back with the sender identity.
    QString _reply_to;
};

// The outgoing and the incoming server page differ only in their texts and the
// authentication box, which only the outgoing page has.
class ServerSetupPage : public WizardPage {
    Q_OBJECT
public:
    void set_security(const QString &value);
    QString security() const;
    // Unforced, a preset fills an empty host, and replaces one only the wizard put there; the
    // port only while it is the page's default port.
    void apply_preset(const ProviderServerPreset &server, bool force);
    // The host from the address's domain ("smtp." or "imap." before it) while the field is empty
    // or holds a host the wizard put there; no domain withdraws such a host.
    void follow_domain(const QString &domain);

    QLineEdit *host_edit = nullptr;
    QSpinBox *port_spin = nullptr;
    QComboBox *security_combo = nullptr;

protected:
    ServerSetupPage(const QString &key, int default_port, const QString &default_security, QWidget *parent);
    // Builds the section with host, port and security; returns the section for more rows.
    QVBoxLayout *_build_server_section(const QString &section_title, const QString &host_label,
                                       const QString &host_help, const QString &port_label, const QString &port_help,
                                       const QString &security_help);
    // A stored port of 0 shows the default port.
    void _load_server(const QString &host, int port, const QString &security);
    // "<key>_host", "<key>_port" and "<key>_security".
    void _collect_server(Json &form) const;
    void _apply_server(QString &host, int &port, QString &security) const;

private:
    int _default_port;
    QString _default_security;
    // The host the wizard itself last put into the field; such a host follows later changes of
    // the address or provider, a host the user typed does not.
    std::optional<QString> _derived_host;
};

class SmtpSetupPage : public ServerSetupPage {
    Q_OBJECT
public:
    explicit SmtpSetupPage(QWidget *parent);
    void load(const ProfileWizardStart &start) override;
    void collect(Json &form) const override;
    CheckResult check(const Json &form) const override;
    void apply(SMTPAccount &smtp, IMAPAccount &imap) const override;
    // A standard port (25, 587, 465) follows the security choice; another port stays.
    void sync_port();
    void update_auth_text();
    QCheckBox *auth_check = nullptr;
};

class ImapSetupPage : public ServerSetupPage {
    Q_OBJECT
public:
    explicit ImapSetupPage(QWidget *parent);
    void load(const ProfileWizardStart &start) override;
    // Also the stored mailbox settings the wizard does not show, which the checks still read.
    void collect(Json &form) const override;
    CheckResult check(const Json &form) const override;
    void apply(SMTPAccount &smtp, IMAPAccount &imap) const override;
    // A standard port (143, 993) follows the security choice; another port stays.
    void sync_port();

private:
    // Not shown: kept from the stored account.
    QString _folder;
    bool _unread_only = true;
    bool _mark_as_read = true;
    QString _move_processed_to;
};

}  // namespace envelorix
