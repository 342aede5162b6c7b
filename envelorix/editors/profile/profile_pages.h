#pragma once

// The form pages of the mail profile wizard: basics, provider and services, identity and
// login, and the outgoing and incoming server. They hold their controls and the rules that
// concern one page alone (the chosen setup mode and provider, the login mode, a port that
// follows the security choice, a provider preset); the wizard fills them, connects them,
// reads them and keeps the rules that span pages.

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
    QLineEdit *name_edit = nullptr;
    QLineEdit *description_edit = nullptr;
    QCheckBox *enabled_check = nullptr;
};

class ProviderSetupPage : public WizardPage {
    Q_OBJECT
public:
    // `presets` are (key, title) pairs in the order the cards are laid out.
    ProviderSetupPage(const std::vector<std::pair<QString, QString>> &presets, QWidget *parent);
    OptionCardButton *card(const QString &preset_key) const;
    // "manual" or "auto"; the ticked provider card, "custom" when none is.
    QString setup_mode() const;
    QString provider_preset() const;

    OptionCardButton *automatic_card = nullptr;
    OptionCardButton *manual_card = nullptr;
    QGroupBox *provider_box = nullptr;
    std::vector<std::pair<QString, OptionCardButton *>> provider_cards;
    QCheckBox *use_smtp_check = nullptr;
    QCheckBox *use_imap_check = nullptr;
};

class CredentialsPage : public WizardPage {
    Q_OBJECT
public:
    explicit CredentialsPage(QWidget *parent);
    void set_custom_username_row_visible(bool visible);
    // The user name field is open only for a custom login; the address login clears it.
    void sync_login_mode();

    QLineEdit *email_edit = nullptr;
    QLineEdit *display_name_edit = nullptr;
    QRadioButton *same_as_email_radio = nullptr;
    QRadioButton *custom_username_radio = nullptr;
    QLineEdit *username_edit = nullptr;
    QLineEdit *password_edit = nullptr;
    QCheckBox *default_check = nullptr;

private:
    QFormLayout *_form = nullptr;
};

// The outgoing and the incoming server page differ only in their texts and the
// authentication box, which only the outgoing page has.
class ServerSetupPage : public WizardPage {
    Q_OBJECT
public:
    void set_security(const QString &value);
    QString security() const;
    // Unforced, a preset fills an empty host, and replaces one only the wizard put there
    // (`derived`, which it updates); the port only while it is `default_port`.
    void apply_preset(const ProviderServerPreset &server, bool force, int default_port, const QString &default_security,
                      std::optional<QString> &derived);

    QLineEdit *host_edit = nullptr;
    QSpinBox *port_spin = nullptr;
    QComboBox *security_combo = nullptr;

protected:
    ServerSetupPage(const QString &key, QWidget *parent);
    // Builds the section with host, port and security; returns the section for more rows.
    QVBoxLayout *_build_server_section(const QString &section_title, const QString &host_label,
                                       const QString &host_help, const QString &port_label, const QString &port_help,
                                       const QString &security_help);
};

class SmtpSetupPage : public ServerSetupPage {
    Q_OBJECT
public:
    explicit SmtpSetupPage(QWidget *parent);
    // A standard port (25, 587, 465) follows the security choice; another port stays.
    void sync_port();
    void update_auth_text();
    QCheckBox *auth_check = nullptr;
};

class ImapSetupPage : public ServerSetupPage {
    Q_OBJECT
public:
    explicit ImapSetupPage(QWidget *parent);
    // A standard port (143, 993) follows the security choice; another port stays.
    void sync_port();
};

}  // namespace envelorix
