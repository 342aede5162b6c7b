#include "envelorix/editors/profile/mail_profile_wizard.h"

#include "envelorix/core/errors.h"
#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/connection_test_runner.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/editors/profile/sender_variables_page.h"
#include "envelorix/editors/wizard_step_buttons.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/discard_guard.h"
#include "envelorix/widgets/screen_fit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace envelorix {

const QStringList MailProfileWizardDialog::PAGE_KEYS = {
    QStringLiteral("basics"), QStringLiteral("provider"), QStringLiteral("credentials"), QStringLiteral("smtp"),
    QStringLiteral("imap"),   QStringLiteral("defaults"), QStringLiteral("tests")};

namespace {

const QString ERROR_OUTLINE = QStringLiteral("border: 1px solid #c0392b;");

bool data_flag(const Json &data, const char *key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

int data_int(const Json &data, const char *key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

MailProfileWizardDialog::MailProfileWizardDialog(MailProfileRepository &repository, MailService &mail_service,
                                                 const QString &profile_type,
                                                 const std::optional<SMTPAccount> &smtp_account,
                                                 const std::optional<IMAPAccount> &imap_account, const QString &mode,
                                                 QWidget *parent)
    : QDialog(parent),
      _repository(repository),
      _mail_service(mail_service),
      _profile_type(profile_type),
      _mode(mode.isEmpty() ? (smtp_account || imap_account ? QStringLiteral("edit") : QStringLiteral("create")) : mode),
      _smtp_account(smtp_account.value_or(SMTPAccount())),
      _imap_account(imap_account.value_or(IMAPAccount())),
      _validator(&repository, [this](const QString &key, const QString &fallback) { return td(key, fallback); }) {
    setModal(true);
    resize_within_screen(this, QSize(980, 780));
    setWindowTitle(_window_title());
    test_runner = new ConnectionTestRunner(MailService::TEST_TIMEOUT_SECONDS, this);
    _build_frame();
    _fill_starting_fields();
    _connect_signals();
    _load_starting_values();
    DiscardGuard::install(this, [this] { return to_compact_json(_collect_data()); });
}

MailProfileWizardDialog::~MailProfileWizardDialog() = default;

QString MailProfileWizardDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

QString MailProfileWizardDialog::_format_translation(const QString &key, const QString &fallback,
                                                     const FormatArgs &values) const {
    for (const QObject *object = parent(); object; object = object->parent())
        if (auto *owner = dynamic_cast<const FormatTranslationOwner *>(object))
            return owner->_format_translation(key, fallback, values);
    return english_format_translation()(key, fallback, values);
}

QString MailProfileWizardDialog::_window_title() const {
    return td(QStringLiteral("mail_profile.window_title"), QStringLiteral("Mail Profile Wizard"));
}

// --- Frame ----------------------------------------------------------------------------------

void MailProfileWizardDialog::_build_frame() {
    auto *layout = new QVBoxLayout(this);

    auto *header = new QHBoxLayout();
    header->addStretch(1);
    title_label = new QLabel(this);
    title_label->setTextFormat(Qt::PlainText);
    title_label->setAlignment(Qt::AlignCenter);
    title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header->addWidget(title_label);
    step_help_button =
        new HelpIconButton(QString(), td(QStringLiteral("common.step_help"), QStringLiteral("Step Help")), this);
    step_help_button->hide();
    header->addWidget(step_help_button);
    header->addStretch(1);
    layout->addLayout(header);

    error_banner = new QLabel(this);
    error_banner->setTextFormat(Qt::PlainText);
    error_banner->setAlignment(Qt::AlignCenter);
    error_banner->setWordWrap(true);
    error_banner->setStyleSheet(QStringLiteral("color: #b00020;"));
    error_banner->hide();
    layout->addWidget(error_banner);

    basics_page = new ProfileBasicsPage(this);
    provider_page = new ProviderSetupPage(_presets.choices(), this);
    credentials_page = new CredentialsPage(this);
    smtp_page = new SmtpSetupPage(this);
    imap_page = new ImapSetupPage(this);
    defaults_page = new DefaultsOptionsPage(this);
    tests_page = new ConnectionTestPage(this);
    page_stack = new QStackedWidget(this);
    for (WizardPage *wizard_page : std::initializer_list<WizardPage *>{
             basics_page, provider_page, credentials_page, smtp_page, imap_page, defaults_page, tests_page})
        page_stack->addWidget(wizard_page);
    layout->addWidget(page_stack, 1);

    auto *navigation = new QHBoxLayout();
    back_button = new QPushButton(td(QStringLiteral("common.back"), QStringLiteral("Back")), this);
    next_button = new QPushButton(td(QStringLiteral("common.next"), QStringLiteral("Next")), this);
    // Enter in a field reaches Finish, which acts as Next before the last page.
    back_button->setAutoDefault(false);
    next_button->setAutoDefault(false);
    step_label = new QLabel(this);
    step_label->setTextFormat(Qt::PlainText);
    navigation->addWidget(back_button);
    navigation->addWidget(next_button);
    navigation->addWidget(step_label);
    navigation->addStretch(1);
    layout->addLayout(navigation);

    button_box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    finish_button = button_box->button(QDialogButtonBox::Save);
    finish_button->setText(td(QStringLiteral("common.finish_setup"), QStringLiteral("Finish setup")));
    cancel_button = button_box->button(QDialogButtonBox::Cancel);
    cancel_button->setText(td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")));
    layout->addWidget(button_box);

    _field_map = {{QStringLiteral("profile_name"), basics_page->name_edit},
                  {QStringLiteral("email_address"), credentials_page->email_edit},
                  {QStringLiteral("username"), credentials_page->username_edit},
                  {QStringLiteral("password"), credentials_page->password_edit},
                  {QStringLiteral("smtp_host"), smtp_page->host_edit},
                  {QStringLiteral("smtp_port"), smtp_page->port_spin},
                  {QStringLiteral("imap_host"), imap_page->host_edit},
                  {QStringLiteral("imap_port"), imap_page->port_spin}};
}

// The page controls take the working records' values before any signal is connected, so
// loading a stored security choice does not move its stored port.
void MailProfileWizardDialog::_fill_starting_fields() {
    basics_page->name_edit->setText(!_smtp_account.name.isEmpty() ? _smtp_account.name : _imap_account.name);

    const bool smtp_on = _profile_type != QLatin1String("imap");
    const bool imap_on = _profile_type != QLatin1String("smtp");
    provider_page->use_smtp_check->setChecked(smtp_on);
    provider_page->use_imap_check->setChecked(imap_on);

    QString address = _smtp_account.sender_email;
    if (address.isEmpty()) address = _smtp_account.username;
    if (address.isEmpty()) address = _imap_account.username;
    QString login = _smtp_account.username;
    if (login.isEmpty()) login = _imap_account.username;
    if (login.isEmpty()) login = address;
    credentials_page->email_edit->setText(address);
    credentials_page->display_name_edit->setText(_smtp_account.sender_display_name);
    credentials_page->password_edit->setText(!_smtp_account.password.isEmpty() ? _smtp_account.password
                                                                               : _imap_account.password);
    const bool custom_login = !login.isEmpty() && login != address;
    credentials_page->custom_username_radio->setChecked(custom_login);
    credentials_page->same_as_email_radio->setChecked(!custom_login);
    credentials_page->username_edit->setText(custom_login ? login : QString());

    smtp_page->host_edit->setText(_smtp_account.host);
    smtp_page->port_spin->setValue(_smtp_account.port ? _smtp_account.port : 587);
    smtp_page->set_security(_smtp_account.encryption_mode);
    imap_page->host_edit->setText(_imap_account.host);
    imap_page->port_spin->setValue(_imap_account.port ? _imap_account.port : 993);
    imap_page->set_security(_imap_account.encryption_mode);
}

void MailProfileWizardDialog::_connect_signals() {
    connect(back_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_go_back);
    connect(next_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_go_next);
    connect(button_box, &QDialogButtonBox::accepted, this, &MailProfileWizardDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &MailProfileWizardDialog::reject);
    connect(provider_page->use_smtp_check, &QCheckBox::toggled, this, &MailProfileWizardDialog::_refresh_pages);
    connect(provider_page->use_imap_check, &QCheckBox::toggled, this, &MailProfileWizardDialog::_refresh_pages);

    connect(provider_page->automatic_card, &QPushButton::clicked, this,
            [this] { _choose_setup_mode(QStringLiteral("auto")); });
    connect(provider_page->manual_card, &QPushButton::clicked, this,
            [this] { _choose_setup_mode(QStringLiteral("manual")); });
    for (const auto &[preset_key, card] : provider_page->provider_cards)
        connect(card, &QPushButton::clicked, this, [this, key = preset_key] { _select_provider(key, true); });
    connect(credentials_page->same_as_email_radio, &QRadioButton::toggled, credentials_page,
            &CredentialsPage::sync_login_mode);
    connect(credentials_page->custom_username_radio, &QRadioButton::toggled, credentials_page,
            &CredentialsPage::sync_login_mode);
    connect(credentials_page->email_edit, &QLineEdit::textChanged, this, &MailProfileWizardDialog::_identity_sync);
    connect(credentials_page->display_name_edit, &QLineEdit::textChanged, this,
            &MailProfileWizardDialog::_identity_sync);
    connect(smtp_page->auth_check, &QCheckBox::toggled, smtp_page, &SmtpSetupPage::update_auth_text);
    connect(smtp_page->security_combo, &QComboBox::currentIndexChanged, smtp_page, &SmtpSetupPage::sync_port);
    connect(imap_page->security_combo, &QComboBox::currentIndexChanged, imap_page, &ImapSetupPage::sync_port);

    connect(tests_page->test_smtp_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_test_smtp);
    connect(tests_page->test_imap_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_test_imap);
    connect(tests_page->test_all_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_test_all);
    connect(tests_page->send_test_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_send_test_email);
    // Only the user's own typing stops the address from being copied into the recipient.
    connect(tests_page->recipient_edit, &QLineEdit::textEdited, this, [this] { _recipient_typed = true; });
    connect(test_runner, &ConnectionTestRunner::busy_changed, this, &MailProfileWizardDialog::_on_test_busy_changed);
    connect(test_runner, &ConnectionTestRunner::result_recorded, this, &MailProfileWizardDialog::_on_test_result);
    connect(test_runner, &ConnectionTestRunner::results_cleared, this,
            &MailProfileWizardDialog::_on_test_results_cleared);
}

void MailProfileWizardDialog::_load_starting_values() {
    _loading = true;
    const QString description = _smtp_account.profile_description.trimmed();
    basics_page->description_edit->setText(!description.isEmpty() ? description
                                                                   : _imap_account.profile_description.trimmed());
    const bool smtp_stored = _smtp_account.id.has_value();
    const bool imap_stored = _imap_account.id.has_value();
    if (smtp_stored) defaults_page->set_sender_fields(_smtp_account.sender_fields_json);
    else if (imap_stored) defaults_page->set_sender_fields(_imap_account.sender_fields_json);
    const bool stored = smtp_stored || imap_stored;
    // The first profile becomes the default, so workflows and reports have an account to
    // start from; the user may still untick it.
    credentials_page->default_check->setChecked(stored ? (smtp_stored && _smtp_account.is_default) ||
                                                             (imap_stored && _imap_account.is_default)
                                                       : _repository.list_profiles().empty());
    basics_page->enabled_check->setChecked(!stored || (smtp_stored && _smtp_account.enabled) ||
                                           (imap_stored && _imap_account.enabled));
    _load_setup_state();
    _loading = false;
    _refresh_pages();
    _show_page(QStringLiteral("basics"));
}

// --- Form data and records ------------------------------------------------------------------

Json MailProfileWizardDialog::_collect_data() const {
    const bool custom_login = credentials_page->custom_username_radio->isChecked();
    const QString address = credentials_page->email_edit->text().trimmed();
    const QString display_name = credentials_page->display_name_edit->text().trimmed();
    const QString username = custom_login ? credentials_page->username_edit->text().trimmed() : QString();
    const QString login = custom_login ? username : address;
    const QString password = credentials_page->password_edit->text();
    const QString folder = _imap_account.folder.isEmpty() ? QStringLiteral("INBOX") : _imap_account.folder;

    Json form = Json::object();
    form["profile_name"] = basics_page->name_edit->text().trimmed();
    form["description"] = basics_page->description_edit->text().trimmed();
    form["enabled"] = basics_page->enabled_check->isChecked();
    form["setup_mode"] = provider_page->setup_mode();
    form["provider_preset"] = provider_page->provider_preset();
    form["use_smtp"] = provider_page->use_smtp_check->isChecked();
    form["use_imap"] = provider_page->use_imap_check->isChecked();
    form["email_address"] = address;
    form["display_name"] = display_name;
    form["username_mode"] = custom_login ? "custom" : "same_as_email";
    form["username"] = username;
    form["password"] = password;
    form["smtp_host"] = smtp_page->host_edit->text().trimmed();
    form["smtp_port"] = smtp_page->port_spin->value();
    form["smtp_security"] = smtp_page->security();
    form["smtp_auth_required"] = smtp_page->auth_check->isChecked();
    form["smtp_username"] = login;
    form["imap_username"] = login;
    form["smtp_password"] = password;
    form["imap_password"] = password;
    form["sender_email"] = address;
    form["sender_name"] = display_name;
    form["reply_to"] = _smtp_account.reply_to;
    form["sender_fields_json"] = defaults_page->sender_fields_json();
    form["imap_host"] = imap_page->host_edit->text().trimmed();
    form["imap_port"] = imap_page->port_spin->value();
    form["imap_security"] = imap_page->security();
    form["imap_folder"] = folder;
    form["imap_unread_only"] = _imap_account.unread_only;
    form["imap_mark_as_read_after_processing"] = _imap_account.mark_as_read;
    form["imap_move_processed_to_folder"] = !_imap_account.move_processed_to.isEmpty();
    form["imap_processed_folder_name"] = _imap_account.move_processed_to;
    form["is_default_profile"] = credentials_page->default_check->isChecked();
    return form;
}

std::pair<std::optional<SMTPAccount>, std::optional<IMAPAccount>>
MailProfileWizardDialog::_build_accounts(const Json &form) const {
    const auto text = [&form](const char *key) { return json_text(form, key); };
    std::optional<SMTPAccount> smtp;
    std::optional<IMAPAccount> imap;
    if (data_flag(form, "use_smtp")) {
        SMTPAccount account;
        account.id = _smtp_account.id;
        account.name = text("profile_name");
        account.profile_description = text("description");
        account.sender_display_name = !text("sender_name").isEmpty() ? text("sender_name") : text("display_name");
        account.sender_email = !text("sender_email").isEmpty() ? text("sender_email") : text("email_address");
        account.host = text("smtp_host");
        account.port = data_int(form, "smtp_port");
        account.encryption_mode = text("smtp_security");
        account.username = text("smtp_username");
        account.password = text("smtp_password");
        account.reply_to = text("reply_to");
        account.sender_fields_json = text("sender_fields_json");
        account.provider_preset = text("provider_preset");
        account.setup_mode = text("setup_mode");
        account.is_default = data_flag(form, "is_default_profile");
        account.enabled = data_flag(form, "enabled");
        smtp = account;
    }
    if (data_flag(form, "use_imap")) {
        IMAPAccount account;
        account.id = _imap_account.id;
        account.name = text("profile_name");
        account.profile_description = text("description");
        account.host = text("imap_host");
        account.port = data_int(form, "imap_port");
        account.encryption_mode = text("imap_security");
        account.username = text("imap_username");
        account.password = text("imap_password");
        account.folder = text("imap_folder");
        account.unread_only = data_flag(form, "imap_unread_only");
        account.move_processed_to =
            data_flag(form, "imap_move_processed_to_folder") ? text("imap_processed_folder_name") : QString();
        account.mark_as_read = data_flag(form, "imap_mark_as_read_after_processing");
        account.sender_fields_json = text("sender_fields_json");
        account.provider_preset = text("provider_preset");
        account.setup_mode = text("setup_mode");
        account.is_default = data_flag(form, "is_default_profile");
        account.enabled = data_flag(form, "enabled");
        imap = account;
    }
    return {smtp, imap};
}

MailProfileResult MailProfileWizardDialog::profile_result() const {
    auto [smtp, imap] = _build_accounts(_collect_data());
    MailProfileResult result;
    result.scope = smtp && imap ? QStringLiteral("both") : smtp ? QStringLiteral("smtp") : QStringLiteral("imap");
    result.smtp = std::move(smtp);
    result.imap = std::move(imap);
    return result;
}

// --- Navigation -----------------------------------------------------------------------------

QStringList MailProfileWizardDialog::_visible_pages() const {
    QStringList keys = {QStringLiteral("basics"), QStringLiteral("provider"), QStringLiteral("credentials")};
    if (provider_page->use_smtp_check->isChecked()) keys << QStringLiteral("smtp");
    if (provider_page->use_imap_check->isChecked()) keys << QStringLiteral("imap");
    keys << QStringLiteral("defaults") << QStringLiteral("tests");
    return keys;
}

WizardPage *MailProfileWizardDialog::page(const QString &key) const {
    for (int index = 0; index < page_stack->count(); ++index) {
        auto *wizard_page = static_cast<WizardPage *>(page_stack->widget(index));
        if (wizard_page->key == key) return wizard_page;
    }
    return nullptr;
}

QString MailProfileWizardDialog::current_page_key() const {
    auto *wizard_page = static_cast<WizardPage *>(page_stack->currentWidget());
    return wizard_page ? wizard_page->key : QString();
}

void MailProfileWizardDialog::_show_page(const QString &key) {
    if (WizardPage *wizard_page = page(key)) page_stack->setCurrentWidget(wizard_page);
    _drop_stale_test_results();
    _update_header();
}

void MailProfileWizardDialog::_refresh_pages() {
    const QStringList visible = _visible_pages();
    if (!visible.contains(current_page_key())) page_stack->setCurrentWidget(page(visible.first()));
    _update_header();
    _refresh_test_controls();
}

void MailProfileWizardDialog::_update_header() {
    const QStringList visible = _visible_pages();
    const auto *wizard_page = static_cast<WizardPage *>(page_stack->currentWidget());
    const int current = int(visible.indexOf(wizard_page->key)) + 1;
    const int total = int(visible.size());
    const bool busy = test_runner->busy();
    title_label->setText(wizard_page->title);
    const QString help = wizard_page->description.trimmed();
    step_help_button->_help_text = help;
    step_help_button->set_title(wizard_page->title);
    step_help_button->setToolTip(wizard_page->description);
    step_help_button->setVisible(!help.isEmpty());
    step_label->setText(_format_translation(QStringLiteral("common.step_of_total"), QStringLiteral("Step {current} of {total}"),
                                            {{QStringLiteral("current"), QString::number(current)},
                                             {QStringLiteral("total"), QString::number(total)}}));
    back_button->setEnabled(current > 1 && !busy);
    // Before Next is disabled: a disabled Next would already have given its focus to Cancel.
    set_step_buttons(next_button, current < total, finish_button, current == total && !busy);
    next_button->setEnabled(current < total && !busy);
}

std::optional<ValidationResult> MailProfileWizardDialog::_guarded(const std::function<ValidationResult()> &check) const {
    // The name check reads the store; its failure is shown and the dialog keeps every entry.
    try {
        return check();
    } catch (const std::exception &error) {
        dialog_service().message(const_cast<MailProfileWizardDialog *>(this), QMessageBox::Critical, _window_title(),
                                 error_text(error));
        return std::nullopt;
    }
}

std::optional<ValidationResult> MailProfileWizardDialog::_check_page(const QString &key, const Json &form) const {
    return _guarded([&]() -> ValidationResult {
        if (key == QLatin1String("basics"))
            return _validator.validate_basics(form, _smtp_account.id, _imap_account.id);
        if (key == QLatin1String("provider")) return _validator.validate_services(form);
        if (key == QLatin1String("credentials")) return _validator.validate_credentials(form);
        if (key == QLatin1String("smtp")) return _validator.validate_smtp(form);
        if (key == QLatin1String("imap")) return _validator.validate_imap(form);
        if (key == QLatin1String("defaults")) return _validator.validate_defaults(form);
        return ValidationResult();
    });
}

void MailProfileWizardDialog::_go_next() {
    if (test_runner->busy()) return;
    const auto result = _check_page(current_page_key(), _collect_data());
    if (!result) return;
    if (!result->valid) {
        _show_errors(*result);
        return;
    }
    _clear_errors();
    const QStringList visible = _visible_pages();
    const qsizetype index = visible.indexOf(current_page_key());
    if (index >= 0 && index + 1 < visible.size()) _show_page(visible.at(index + 1));
    else _update_header();
}

void MailProfileWizardDialog::_go_back() {
    if (test_runner->busy()) return;
    const QStringList visible = _visible_pages();
    const qsizetype index = visible.indexOf(current_page_key());
    if (index <= 0) return;
    _clear_errors();
    _show_page(visible.at(index - 1));
}

void MailProfileWizardDialog::_show_errors(const ValidationResult &result) {
    QStringList messages = result.global_errors;
    for (const auto &[field, message] : result.field_errors) messages << message;
    error_banner->setText(messages.join(QLatin1Char('\n')));
    error_banner->setVisible(!messages.isEmpty());
    for (const auto &[field, control] : _field_map) {
        control->setStyleSheet(QString());
        control->setToolTip(QString());
    }
    bool first = true;
    for (const auto &[field, message] : result.field_errors) {
        QWidget *control = nullptr;
        for (const auto &[mapped, widget] : _field_map)
            if (mapped == field) control = widget;
        if (control) {
            control->setStyleSheet(ERROR_OUTLINE);
            control->setToolTip(message);
            if (first) control->setFocus(Qt::OtherFocusReason);
        }
        first = false;
    }
}

void MailProfileWizardDialog::_clear_errors() {
    error_banner->clear();
    error_banner->hide();
    for (const auto &[field, control] : _field_map) {
        control->setStyleSheet(QString());
        control->setToolTip(QString());
    }
}

// --- Finish and cancel ----------------------------------------------------------------------

void MailProfileWizardDialog::accept() {
    if (test_runner->busy()) return;
    const QStringList visible = _visible_pages();
    if (current_page_key() != visible.last()) {
        _go_next();
        return;
    }
    const Json form = _collect_data();
    const auto all = _guarded([&] { return _validator.validate_all(form, _smtp_account.id, _imap_account.id); });
    if (!all) return;
    if (!all->valid) {
        QString failing = QStringLiteral("basics");
        for (const QString &key : PAGE_KEYS) {
            if (key == QLatin1String("tests") || !visible.contains(key)) continue;
            const auto check = _check_page(key, form);
            if (!check) return;
            if (!check->valid) {
                failing = key;
                break;
            }
        }
        // The page first, so that the first faulty field on it can take the focus.
        _show_page(failing);
        _show_errors(*all);
        return;
    }
    _drop_stale_test_results();
    bool untested = false;
    for (const QString &key : {QStringLiteral("smtp"), QStringLiteral("imap")}) {
        if (!data_flag(form, key == QLatin1String("smtp") ? "use_smtp" : "use_imap")) continue;
        const auto result = test_runner->result(key);
        if (!result || result->status != QLatin1String("success")) untested = true;
    }
    if (untested &&
        !dialog_service().question(this, _window_title(),
                                   td(QStringLiteral("mail_profile.finish_without_successful_tests"),
                                      QStringLiteral("One or more connection tests were not successful. Finish "
                                                     "setup anyway?")),
                                   td(QStringLiteral("common.yes"), QStringLiteral("Yes")),
                                   td(QStringLiteral("common.no"), QStringLiteral("No")))) {
        _show_page(QStringLiteral("tests"));
        return;
    }
    test_runner->stop();  // results and time-outs that still arrive change nothing now
    QDialog::accept();
}

void MailProfileWizardDialog::reject() {
    if (test_runner->busy()) {
        dialog_service().message(this, QMessageBox::Information, _window_title(),
                                 td(QStringLiteral("mail_profile.wait_for_test_finish"),
                                    QStringLiteral("Wait for the current connection test to finish or time out.")));
        return;
    }
    test_runner->stop();  // results and time-outs that still arrive change nothing now
    QDialog::reject();
}

}  // namespace envelorix
