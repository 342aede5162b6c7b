#include "envelorix/editors/profile/profile_pages.h"

#include "envelorix/core/constants.h"
#include "envelorix/services/provider_preset_service.h"
#include "envelorix/widgets/help_widgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace envelorix {

// --- Basics ---------------------------------------------------------------------------------

ProfileBasicsPage::ProfileBasicsPage(QWidget *parent) : WizardPage(QStringLiteral("basics"), parent) {
    title = td(QStringLiteral("mail_profile.page_basics_title"), QStringLiteral("Profile Basics"));
    description = td(QStringLiteral("mail_profile.page_basics_description"),
                     QStringLiteral("Name the profile and decide whether it should be enabled right away."));
    auto *section = add_section(title);
    QFormLayout *form = add_wizard_form(section);
    name_edit = new QLineEdit(widget());
    name_edit->setPlaceholderText(
        td(QStringLiteral("mail_profile.profile_name_placeholder"), QStringLiteral("Example: Outlook Billing")));
    add_help_row(form, td(QStringLiteral("mail_profile.profile_name"), QStringLiteral("Profile name")), name_edit,
                 td(QStringLiteral("mail_profile.profile_name_help"),
                    QStringLiteral("Envelorix shows this name in workflows and account pickers.")));
    description_edit = new QLineEdit(widget());
    description_edit->setPlaceholderText(td(QStringLiteral("mail_profile.description_placeholder"),
                                            QStringLiteral("Optional note for you or your team")));
    add_help_row(form, td(QStringLiteral("mail_profile.description"), QStringLiteral("Description")),
                 description_edit,
                 td(QStringLiteral("mail_profile.description_help"),
                    QStringLiteral("An optional internal note about this profile.")));
    enabled_check = new QCheckBox(
        td(QStringLiteral("mail_profile.enable_after_setup"), QStringLiteral("Enable this profile after setup")),
        widget());
    form->addRow(enabled_check);
}

// --- Provider and services ------------------------------------------------------------------

namespace {

QString preset_card_description(const WizardPage &page, const QString &key) {
    if (key == QLatin1String("outlook"))
        return page.td(QStringLiteral("mail_profile.provider_outlook_help"),
                       QStringLiteral("Microsoft 365 and Outlook mailboxes"));
    if (key == QLatin1String("gmail"))
        return page.td(QStringLiteral("mail_profile.provider_gmail_help"),
                       QStringLiteral("Google Workspace and Gmail accounts"));
    if (key == QLatin1String("strato"))
        return page.td(QStringLiteral("mail_profile.provider_strato_help"), QStringLiteral("Strato hosting mailboxes"));
    if (key == QLatin1String("custom"))
        return page.td(QStringLiteral("mail_profile.provider_custom_help"),
                       QStringLiteral("Use your own domain or server values"));
    return page.td(QStringLiteral("mail_profile.provider_preset_help"), QStringLiteral("Mail provider preset"));
}

}  // namespace

ProviderSetupPage::ProviderSetupPage(const std::vector<std::pair<QString, QString>> &presets, QWidget *parent)
    : WizardPage(QStringLiteral("provider"), parent) {
    title = td(QStringLiteral("mail_profile.page_provider_title"), QStringLiteral("Provider and Setup Type"));
    description = td(QStringLiteral("mail_profile.page_provider_description"),
                     QStringLiteral("Choose setup mode, provider, and whether this profile should send mail, read "
                                    "mail, or both."));

    auto *mode_section =
        add_section(td(QStringLiteral("mail_profile.setup_mode"), QStringLiteral("Setup mode")), QString(),
                    td(QStringLiteral("mail_profile.setup_mode_help"),
                       QStringLiteral("Automatic setup fills common server values from the email address. Manual "
                                      "setup leaves every server value to you.")));
    auto *mode_row = new QHBoxLayout();
    automatic_card = new OptionCardButton(
        td(QStringLiteral("mail_profile.setup_automatic"), QStringLiteral("Automatic setup")),
        td(QStringLiteral("mail_profile.setup_automatic_help"),
           QStringLiteral("Fill common server values from the email domain.")),
        widget());
    manual_card = new OptionCardButton(
        td(QStringLiteral("mail_profile.setup_manual"), QStringLiteral("Manual setup")),
        td(QStringLiteral("mail_profile.setup_manual_help"), QStringLiteral("Enter server values yourself.")), widget());
    auto *mode_group = new QButtonGroup(this);
    mode_group->addButton(automatic_card);
    mode_group->addButton(manual_card);
    mode_row->addWidget(automatic_card);
    mode_row->addWidget(manual_card);
    mode_section->addLayout(mode_row);

    provider_box = new QGroupBox(widget());
    auto *provider_layout = new QVBoxLayout(provider_box);
    provider_layout->addWidget(new SectionTitleWithHelp(
        td(QStringLiteral("mail_profile.provider"), QStringLiteral("Provider")),
        td(QStringLiteral("mail_profile.provider_help"),
           QStringLiteral("Automatic setup picks a provider from the email address. Change it only when the "
                          "suggestion is wrong.")),
        provider_box));
    auto *grid = new QGridLayout();
    auto *provider_group = new QButtonGroup(this);
    int index = 0;
    for (const auto &[preset_key, preset_title] : presets) {
        // Provider names are the same in every language; "Custom" is a word, not a name.
        const QString card_title = preset_key == QLatin1String("custom")
                                       ? td(QStringLiteral("mail_profile.provider_custom"), preset_title)
                                       : preset_title;
        auto *preset_card = new OptionCardButton(card_title, preset_card_description(*this, preset_key), provider_box);
        provider_group->addButton(preset_card);
        grid->addWidget(preset_card, index / 2, index % 2);
        provider_cards.emplace_back(preset_key, preset_card);
        ++index;
    }
    provider_layout->addLayout(grid);
    provider_box->hide();
    column->addWidget(provider_box);

    auto *services_section =
        add_section(td(QStringLiteral("mail_profile.services"), QStringLiteral("Services")), QString(),
                    td(QStringLiteral("mail_profile.services_help"),
                       QStringLiteral("Send mail with SMTP, read mail with IMAP, or both.")));
    use_smtp_check =
        new QCheckBox(td(QStringLiteral("mail_profile.use_smtp"), QStringLiteral("Outgoing mail (SMTP)")), widget());
    use_imap_check = new QCheckBox(
        td(QStringLiteral("mail_profile.use_imap"), QStringLiteral("Incoming mail scanning (IMAP)")), widget());
    services_section->addWidget(use_smtp_check);
    services_section->addWidget(use_imap_check);
}

QString ProviderSetupPage::setup_mode() const {
    return manual_card->isChecked() ? QStringLiteral("manual") : QStringLiteral("auto");
}

QString ProviderSetupPage::provider_preset() const {
    for (const auto &[preset_key, preset_card] : provider_cards)
        if (preset_card->isChecked()) return preset_key;
    return QStringLiteral("custom");
}

OptionCardButton *ProviderSetupPage::card(const QString &preset_key) const {
    for (const auto &[key_of_card, preset_card] : provider_cards)
        if (key_of_card == preset_key) return preset_card;
    return nullptr;
}

// --- Identity and login ---------------------------------------------------------------------

CredentialsPage::CredentialsPage(QWidget *parent) : WizardPage(QStringLiteral("credentials"), parent) {
    title = td(QStringLiteral("mail_profile.page_credentials_title"), QStringLiteral("Email Address and Credentials"));
    description = td(QStringLiteral("mail_profile.page_credentials_description"),
                     QStringLiteral("Enter the mailbox identity once. The wizard reuses it for SMTP and IMAP."));
    auto *section = add_section(td(QStringLiteral("mail_profile.account_identity"), QStringLiteral("Account identity")));
    _form = add_wizard_form(section);

    email_edit = new QLineEdit(widget());
    add_help_row(_form, td(QStringLiteral("mail_profile.email_address"), QStringLiteral("Email address")), email_edit,
                 td(QStringLiteral("mail_profile.email_address_help"),
                    QStringLiteral("Usually the full mailbox address, for example anna@example.com. Automatic setup "
                                   "uses its domain to suggest server names.")));
    display_name_edit = new QLineEdit(widget());
    add_help_row(_form, td(QStringLiteral("mail_profile.display_name"), QStringLiteral("Display name")),
                 display_name_edit,
                 td(QStringLiteral("mail_profile.display_name_help"),
                    QStringLiteral("The sender name that recipients see next to the address, for example Example "
                                   "Support.")));

    auto *login_choice = new QWidget(widget());
    auto *login_layout = new QVBoxLayout(login_choice);
    login_layout->setContentsMargins(0, 0, 0, 0);
    same_as_email_radio = new QRadioButton(
        td(QStringLiteral("mail_profile.username_same_as_email"),
           QStringLiteral("Use the email address as the login username")),
        login_choice);
    custom_username_radio = new QRadioButton(
        td(QStringLiteral("mail_profile.username_custom"), QStringLiteral("Use a different login username")),
        login_choice);
    login_layout->addWidget(same_as_email_radio);
    login_layout->addWidget(custom_username_radio);
    add_help_row(_form, td(QStringLiteral("mail_profile.login_username"), QStringLiteral("Login username")),
                 login_choice,
                 td(QStringLiteral("mail_profile.login_username_help"),
                    QStringLiteral("Most servers use the email address as the login. Choose a different login only "
                                   "when your mail provider gave you one.")));

    username_edit = new QLineEdit(widget());
    add_help_row(_form, td(QStringLiteral("mail_profile.custom_username"), QStringLiteral("Custom username")),
                 username_edit,
                 td(QStringLiteral("mail_profile.custom_username_help"),
                    QStringLiteral("The login username when it differs from the email address.")));
    password_edit = new QLineEdit(widget());
    password_edit->setEchoMode(QLineEdit::Password);
    add_help_row(_form, td(QStringLiteral("mail_profile.password"), QStringLiteral("Password")), password_edit,
                 td(QStringLiteral("mail_profile.password_help"),
                    QStringLiteral("The password of the mail account. Envelorix stores it encrypted.")));
    default_check = new QCheckBox(
        td(QStringLiteral("mail_profile.use_default_profile"), QStringLiteral("Use as default mail profile")),
        widget());
    _form->addRow(default_check);
}

void CredentialsPage::set_custom_username_row_visible(bool visible) { _form->setRowVisible(username_edit, visible); }

void CredentialsPage::sync_login_mode() {
    const bool custom = custom_username_radio->isChecked();
    username_edit->setEnabled(custom);
    set_custom_username_row_visible(custom);
    if (!custom) username_edit->clear();
}

// --- Servers --------------------------------------------------------------------------------

ServerSetupPage::ServerSetupPage(const QString &page_key, QWidget *parent) : WizardPage(page_key, parent) {}

QVBoxLayout *ServerSetupPage::_build_server_section(const QString &section_title, const QString &host_label,
                                                    const QString &host_help, const QString &port_label,
                                                    const QString &port_help, const QString &security_help) {
    auto *section = add_section(section_title);
    QFormLayout *form = add_wizard_form(section);
    host_edit = new QLineEdit(widget());
    add_help_row(form, host_label, host_edit, host_help);
    port_spin = new QSpinBox(widget());
    port_spin->setRange(1, 65535);
    add_help_row(form, port_label, port_spin, port_help);
    security_combo = new QComboBox(widget());
    // The security names are protocol terms and stay untranslated.
    for (const auto &[value, label] : ENCRYPTION_MODES)
        security_combo->addItem(
            value == QLatin1String("none") ? td(QStringLiteral("mail_profile.encryption_none"), label) : label, value);
    add_help_row(form, td(QStringLiteral("mail_profile.security"), QStringLiteral("Security")), security_combo,
                 security_help);
    return section;
}

void ServerSetupPage::set_security(const QString &value) {
    const int index = security_combo->findData(value);
    security_combo->setCurrentIndex(index >= 0 ? index : 0);
}

QString ServerSetupPage::security() const { return security_combo->currentData().toString(); }

void ServerSetupPage::apply_preset(const ProviderServerPreset &server, bool force, int default_port,
                                   const QString &default_security, std::optional<QString> &derived) {
    const QString current = host_edit->text().trimmed();
    const bool wizard_host = derived && current == *derived && !server.host.isEmpty();
    if (force || current.isEmpty() || wizard_host) {
        host_edit->setText(server.host);
        derived = server.host;
    }
    if (force || port_spin->value() == default_port) port_spin->setValue(server.port ? server.port : default_port);
    // Setting the security runs the port sync at once, through the choice's signal.
    if (force) set_security(server.security.isEmpty() ? default_security : server.security);
}

void SmtpSetupPage::sync_port() {
    const int port = port_spin->value();
    if (port != 25 && port != 587 && port != 465) return;
    const QString chosen = security();
    port_spin->setValue(chosen == QLatin1String("ssl_tls") ? 465 : chosen == QLatin1String("none") ? 25 : 587);
}

void SmtpSetupPage::update_auth_text() {
    auth_check->setText(td(QStringLiteral("mail_profile.smtp_auth_with_previous_login"),
                           QStringLiteral("Server requires authentication with the login from the previous step")));
}

void ImapSetupPage::sync_port() {
    const int port = port_spin->value();
    if (port != 143 && port != 993) return;
    port_spin->setValue(security() == QLatin1String("ssl_tls") ? 993 : 143);
}

SmtpSetupPage::SmtpSetupPage(QWidget *parent) : ServerSetupPage(QStringLiteral("smtp"), parent) {
    title = td(QStringLiteral("mail_profile.page_smtp_title"), QStringLiteral("Outgoing Mail Settings"));
    description = td(QStringLiteral("mail_profile.page_smtp_description"),
                     QStringLiteral("Set the outgoing server used for sending mail."));
    QVBoxLayout *section = _build_server_section(
        td(QStringLiteral("mail_profile.smtp_connection"), QStringLiteral("Outgoing server connection")),
        td(QStringLiteral("mail_profile.smtp_host"), QStringLiteral("SMTP host")),
        td(QStringLiteral("mail_profile.smtp_host_help"),
           QStringLiteral("The name of the outgoing mail server, for example smtp.example.com.")),
        td(QStringLiteral("mail_profile.smtp_port"), QStringLiteral("SMTP port")),
        td(QStringLiteral("mail_profile.smtp_port_help"),
           QStringLiteral("Common values are 587 for STARTTLS and 465 for SSL/TLS.")),
        td(QStringLiteral("mail_profile.smtp_security_help"),
           QStringLiteral("STARTTLS usually runs on port 587 and SSL/TLS on port 465. Use None only for local or "
                          "legacy servers.")));
    auth_check = new QCheckBox(
        td(QStringLiteral("mail_profile.smtp_auth_required"), QStringLiteral("Server requires authentication")),
        widget());
    auth_check->setChecked(true);
    section->addWidget(auth_check);
}

ImapSetupPage::ImapSetupPage(QWidget *parent) : ServerSetupPage(QStringLiteral("imap"), parent) {
    title = td(QStringLiteral("mail_profile.page_imap_title"), QStringLiteral("Incoming Mail Settings"));
    description = td(QStringLiteral("mail_profile.page_imap_description"),
                     QStringLiteral("Set the incoming server used when workflows read mailbox messages."));
    _build_server_section(
        td(QStringLiteral("mail_profile.imap_connection"), QStringLiteral("Incoming server connection")),
        td(QStringLiteral("mail_profile.imap_host"), QStringLiteral("IMAP host")),
        td(QStringLiteral("mail_profile.imap_host_help"),
           QStringLiteral("The name of the incoming mail server, for example imap.example.com.")),
        td(QStringLiteral("mail_profile.imap_port"), QStringLiteral("IMAP port")),
        td(QStringLiteral("mail_profile.imap_port_help"),
           QStringLiteral("Common values are 993 for SSL/TLS and 143 for STARTTLS or unencrypted IMAP.")),
        td(QStringLiteral("mail_profile.imap_security_help"),
           QStringLiteral("SSL/TLS is the usual choice for incoming mail.")));
}

}  // namespace envelorix
