#include "envelorix/editors/profile/profile_pages.h"

#include "envelorix/core/constants.h"
#include "envelorix/services/provider_preset_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/name_field.h"
#include "envelorix/widgets/wrapping_check_box.h"
#include "envelorix/widgets/field_room.h"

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

namespace {

const QString AUTO = QStringLiteral("auto");
const QString MANUAL = QStringLiteral("manual");
const QString CUSTOM = QStringLiteral("custom");

void select_only(OptionCardButton *chosen, const std::vector<OptionCardButton *> &cards) {
    // Checking first lets the exclusive group release the previous card.
    if (chosen) chosen->set_selected(true);
    for (OptionCardButton *card : cards)
        if (card != chosen) card->set_selected(false);
}

}  // namespace

// --- Basics ---------------------------------------------------------------------------------

ProfileBasicsPage::ProfileBasicsPage(QWidget *parent) : WizardPage(QStringLiteral("basics"), parent) {
    title = td(QStringLiteral("mail_profile.page_basics_title"), QStringLiteral("Profile Basics"));
    description = td(QStringLiteral("mail_profile.page_basics_description"),
                     QStringLiteral("Name the profile and decide whether it should be enabled right away."));
    auto *section = add_section(title);
    QFormLayout *form = add_wizard_form(section);
    name_edit = new QLineEdit(widget());
    keep_name_on_one_line(name_edit);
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
    enabled_check = new WrappingCheckBox(
        td(QStringLiteral("mail_profile.enable_after_setup"), QStringLiteral("Enable this profile after setup")),
        widget());
    form->addRow(enabled_check);
}

void ProfileBasicsPage::load(const ProfileWizardStart &start) {
    name_edit->setText(!start.smtp.name.isEmpty() ? start.smtp.name : start.imap.name);
    const QString stored_description = start.smtp.profile_description.trimmed();
    description_edit->setText(!stored_description.isEmpty() ? stored_description
                                                            : start.imap.profile_description.trimmed());
    const bool smtp_stored = start.smtp.id.has_value();
    const bool imap_stored = start.imap.id.has_value();
    enabled_check->setChecked((!smtp_stored && !imap_stored) || (smtp_stored && start.smtp.enabled) ||
                              (imap_stored && start.imap.enabled));
}

void ProfileBasicsPage::collect(Json &form) const {
    form["profile_name"] = name_edit->text().trimmed();
    form["description"] = description_edit->text().trimmed();
    form["enabled"] = enabled_check->isChecked();
}

CheckResult ProfileBasicsPage::check(const Json &form) const { return check_result(_rules().validate_basics(form)); }

void ProfileBasicsPage::apply(SMTPAccount &smtp, IMAPAccount &imap) const {
    smtp.name = imap.name = name_edit->text().trimmed();
    smtp.profile_description = imap.profile_description = description_edit->text().trimmed();
    smtp.enabled = imap.enabled = enabled_check->isChecked();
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
        new WrappingCheckBox(td(QStringLiteral("mail_profile.use_smtp"), QStringLiteral("Outgoing mail (SMTP)")), widget());
    use_imap_check = new WrappingCheckBox(
        td(QStringLiteral("mail_profile.use_imap"), QStringLiteral("Incoming mail scanning (IMAP)")), widget());
    services_section->addWidget(use_smtp_check);
    services_section->addWidget(use_imap_check);

    for (const auto &[preset_key, preset_card] : provider_cards)
        connect(preset_card, &QPushButton::clicked, this, [this] { _provider_fixed = true; });
}

void ProviderSetupPage::load(const ProfileWizardStart &start) {
    use_smtp_check->setChecked(start.profile_type != QLatin1String("imap"));
    use_imap_check->setChecked(start.profile_type != QLatin1String("smtp"));

    QStringList stored_modes;
    QStringList stored_presets;
    if (start.smtp.id) {
        stored_modes << start.smtp.setup_mode;
        stored_presets << start.smtp.provider_preset;
    }
    if (start.imap.id) {
        stored_modes << start.imap.setup_mode;
        stored_presets << start.imap.provider_preset;
    }
    QString mode = AUTO;
    for (const QString &value : stored_modes) {
        const QString candidate = value.trimmed().toLower();
        if (candidate == AUTO || candidate == MANUAL) {
            mode = candidate;
            break;
        }
    }
    QString preset = CUSTOM;
    for (const QString &value : stored_presets) {
        const QString candidate = value.trimmed().toLower();
        if (card(candidate)) {
            preset = candidate;
            break;
        }
    }
    // A stored profile keeps its provider while its address is edited.
    for (int index = 0; index < stored_modes.size(); ++index)
        if (!stored_modes.at(index).isEmpty() || !stored_presets.at(index).isEmpty()) _provider_fixed = true;
    select_setup_mode(mode);
    select_provider(preset);
}

void ProviderSetupPage::collect(Json &form) const {
    form["setup_mode"] = setup_mode();
    form["provider_preset"] = provider_preset();
    form["use_smtp"] = use_smtp_check->isChecked();
    form["use_imap"] = use_imap_check->isChecked();
}

CheckResult ProviderSetupPage::check(const Json &form) const { return check_result(_rules().validate_services(form)); }

void ProviderSetupPage::apply(SMTPAccount &smtp, IMAPAccount &imap) const {
    smtp.provider_preset = imap.provider_preset = provider_preset();
    smtp.setup_mode = imap.setup_mode = setup_mode();
}

void ProviderSetupPage::select_setup_mode(const QString &mode) {
    select_only(mode == MANUAL ? manual_card : automatic_card, {automatic_card, manual_card});
}

void ProviderSetupPage::select_provider(const QString &preset_key) {
    std::vector<OptionCardButton *> cards;
    for (const auto &[key_of_card, preset_card] : provider_cards) cards.push_back(preset_card);
    select_only(card(preset_key), cards);
}

void ProviderSetupPage::sync_provider_cards() {
    const bool automatic = setup_mode() == AUTO;
    provider_box->show();
    bool any_selected = false;
    for (const auto &[key_of_card, preset_card] : provider_cards) {
        preset_card->setEnabled(automatic);
        any_selected = any_selected || preset_card->isChecked();
    }
    if (!any_selected)
        if (OptionCardButton *custom = card(CUSTOM)) custom->set_selected(true);
}

QString ProviderSetupPage::setup_mode() const { return manual_card->isChecked() ? MANUAL : AUTO; }

QString ProviderSetupPage::provider_preset() const {
    for (const auto &[preset_key, preset_card] : provider_cards)
        if (preset_card->isChecked()) return preset_key;
    return CUSTOM;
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
    same_as_email_radio = new WrappingRadioButton(
        td(QStringLiteral("mail_profile.username_same_as_email"),
           QStringLiteral("Use the email address as the login username")),
        login_choice);
    custom_username_radio = new WrappingRadioButton(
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
    default_check = new WrappingCheckBox(
        td(QStringLiteral("mail_profile.use_default_profile"), QStringLiteral("Use as default mail profile")),
        widget());
    _form->addRow(default_check);

    connect(same_as_email_radio, &QRadioButton::toggled, this, &CredentialsPage::sync_login_mode);
    connect(custom_username_radio, &QRadioButton::toggled, this, &CredentialsPage::sync_login_mode);
}

void CredentialsPage::load(const ProfileWizardStart &start) {
    QString stored_address = start.smtp.sender_email;
    if (stored_address.isEmpty()) stored_address = start.smtp.username;
    if (stored_address.isEmpty()) stored_address = start.imap.username;
    QString login = start.smtp.username;
    if (login.isEmpty()) login = start.imap.username;
    if (login.isEmpty()) login = stored_address;
    email_edit->setText(stored_address);
    display_name_edit->setText(start.smtp.sender_display_name);
    password_edit->setText(!start.smtp.password.isEmpty() ? start.smtp.password : start.imap.password);
    const bool custom_login = !login.isEmpty() && login != stored_address;
    custom_username_radio->setChecked(custom_login);
    same_as_email_radio->setChecked(!custom_login);
    username_edit->setText(custom_login ? login : QString());
    _reply_to = start.smtp.reply_to;

    const bool smtp_stored = start.smtp.id.has_value();
    const bool imap_stored = start.imap.id.has_value();
    // The first profile becomes the default, so workflows and reports have an account to
    // start from; the user may still untick it.
    default_check->setChecked(smtp_stored || imap_stored
                                  ? (smtp_stored && start.smtp.is_default) || (imap_stored && start.imap.is_default)
                                  : start.first_profile);
    sync_login_mode();
}

bool CredentialsPage::_custom_login() const { return custom_username_radio->isChecked(); }

QString CredentialsPage::_login() const { return _custom_login() ? username_edit->text().trimmed() : address(); }

QString CredentialsPage::address() const { return email_edit->text().trimmed(); }

QString CredentialsPage::address_domain() const {
    const QString text = address();
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    return at < 0 ? QString() : text.mid(at + 1).trimmed().toLower();
}

void CredentialsPage::collect(Json &form) const {
    const QString display_name = display_name_edit->text().trimmed();
    const QString password = password_edit->text();
    form["email_address"] = address();
    form["display_name"] = display_name;
    form["username_mode"] = _custom_login() ? "custom" : "same_as_email";
    form["username"] = _custom_login() ? username_edit->text().trimmed() : QString();
    form["password"] = password;
    form["smtp_username"] = _login();
    form["imap_username"] = _login();
    form["smtp_password"] = password;
    form["imap_password"] = password;
    form["sender_email"] = address();
    form["sender_name"] = display_name;
    form["reply_to"] = _reply_to;
    form["is_default_profile"] = default_check->isChecked();
}

CheckResult CredentialsPage::check(const Json &form) const { return check_result(_rules().validate_credentials(form)); }

void CredentialsPage::apply(SMTPAccount &smtp, IMAPAccount &imap) const {
    smtp.sender_display_name = display_name_edit->text().trimmed();
    smtp.sender_email = address();
    smtp.reply_to = _reply_to;
    smtp.username = imap.username = _login();
    smtp.password = imap.password = password_edit->text();
    smtp.is_default = imap.is_default = default_check->isChecked();
}

void CredentialsPage::set_custom_username_row_visible(bool visible) { _form->setRowVisible(username_edit, visible); }

void CredentialsPage::sync_login_mode() {
    const bool custom = custom_username_radio->isChecked();
    username_edit->setEnabled(custom);
    set_custom_username_row_visible(custom);
    if (!custom) username_edit->clear();
}

// --- Servers --------------------------------------------------------------------------------

ServerSetupPage::ServerSetupPage(const QString &page_key, int default_port, const QString &default_security,
                                 QWidget *parent)
    : WizardPage(page_key, parent), _default_port(default_port), _default_security(default_security) {}

QVBoxLayout *ServerSetupPage::_build_server_section(const QString &section_title, const QString &host_label,
                                                    const QString &host_help, const QString &port_label,
                                                    const QString &port_help, const QString &security_help) {
    auto *section = add_section(section_title);
    QFormLayout *form = add_wizard_form(section);
    host_edit = new QLineEdit(widget());
    add_help_row(form, host_label, host_edit, host_help);
    port_spin = new QSpinBox(widget());
    keep_spin_box_whole(port_spin);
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

void ServerSetupPage::_load_server(const QString &host, int port, const QString &security) {
    host_edit->setText(host);
    // The security first: choosing it moves a standard port, and the stored port must stay.
    set_security(security);
    port_spin->setValue(port ? port : _default_port);
}

void ServerSetupPage::_collect_server(Json &form) const {
    form[(key + QStringLiteral("_host")).toStdString()] = host_edit->text().trimmed();
    form[(key + QStringLiteral("_port")).toStdString()] = port_spin->value();
    form[(key + QStringLiteral("_security")).toStdString()] = security();
}

void ServerSetupPage::_apply_server(QString &host, int &port, QString &security_mode) const {
    host = host_edit->text().trimmed();
    port = port_spin->value();
    security_mode = security();
}

void ServerSetupPage::apply_preset(const ProviderServerPreset &server, bool force) {
    const QString current = host_edit->text().trimmed();
    const bool wizard_host = _derived_host && current == *_derived_host && !server.host.isEmpty();
    if (force || current.isEmpty() || wizard_host) {
        host_edit->setText(server.host);
        _derived_host = server.host;
    }
    if (force || port_spin->value() == _default_port) port_spin->setValue(server.port ? server.port : _default_port);
    // Setting the security runs the port sync at once, through the choice's signal.
    if (force) set_security(server.security.isEmpty() ? _default_security : server.security);
}

// A host of just "smtp." would be useless, so an address without a domain derives nothing.
void ServerSetupPage::follow_domain(const QString &domain) {
    const QString current = host_edit->text().trimmed();
    if (!current.isEmpty() && !(_derived_host && current == *_derived_host)) return;
    const QString wanted = domain.isEmpty() ? QString() : key + QLatin1Char('.') + domain;
    if (current != wanted) host_edit->setText(wanted);
    _derived_host = wanted;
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

SmtpSetupPage::SmtpSetupPage(QWidget *parent)
    : ServerSetupPage(QStringLiteral("smtp"), 587, QStringLiteral("starttls"), parent) {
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
    auth_check = new WrappingCheckBox(
        td(QStringLiteral("mail_profile.smtp_auth_required"), QStringLiteral("Server requires authentication")),
        widget());
    auth_check->setChecked(true);
    section->addWidget(auth_check);

    connect(auth_check, &QCheckBox::toggled, this, &SmtpSetupPage::update_auth_text);
    connect(security_combo, &QComboBox::currentIndexChanged, this, &SmtpSetupPage::sync_port);
}

void SmtpSetupPage::load(const ProfileWizardStart &start) {
    _load_server(start.smtp.host, start.smtp.port, start.smtp.encryption_mode);
    update_auth_text();
}

void SmtpSetupPage::collect(Json &form) const {
    _collect_server(form);
    form["smtp_auth_required"] = auth_check->isChecked();
}

CheckResult SmtpSetupPage::check(const Json &form) const { return check_result(_rules().validate_smtp(form)); }

void SmtpSetupPage::apply(SMTPAccount &smtp, IMAPAccount &) const {
    _apply_server(smtp.host, smtp.port, smtp.encryption_mode);
}

ImapSetupPage::ImapSetupPage(QWidget *parent)
    : ServerSetupPage(QStringLiteral("imap"), 993, QStringLiteral("ssl_tls"), parent) {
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

    connect(security_combo, &QComboBox::currentIndexChanged, this, &ImapSetupPage::sync_port);
}

void ImapSetupPage::load(const ProfileWizardStart &start) {
    _load_server(start.imap.host, start.imap.port, start.imap.encryption_mode);
    _folder = start.imap.folder.isEmpty() ? QStringLiteral("INBOX") : start.imap.folder;
    _unread_only = start.imap.unread_only;
    _mark_as_read = start.imap.mark_as_read;
    _move_processed_to = start.imap.move_processed_to;
}

void ImapSetupPage::collect(Json &form) const {
    _collect_server(form);
    form["imap_folder"] = _folder;
    form["imap_unread_only"] = _unread_only;
    form["imap_mark_as_read_after_processing"] = _mark_as_read;
    form["imap_move_processed_to_folder"] = !_move_processed_to.isEmpty();
    form["imap_processed_folder_name"] = _move_processed_to;
}

CheckResult ImapSetupPage::check(const Json &form) const { return check_result(_rules().validate_imap(form)); }

void ImapSetupPage::apply(SMTPAccount &, IMAPAccount &imap) const {
    _apply_server(imap.host, imap.port, imap.encryption_mode);
    imap.folder = _folder;
    imap.unread_only = _unread_only;
    imap.mark_as_read = _mark_as_read;
    imap.move_processed_to = _move_processed_to;
}

}  // namespace envelorix
