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
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace envelorix {

namespace {

const QString ERROR_OUTLINE = QStringLiteral("border: 1px solid #c0392b;");

}  // namespace

MailProfileWizardDialog::MailProfileWizardDialog(MailProfileRepository &repository, MailService &mail_service,
                                                 const QString &profile_type,
                                                 const std::optional<SMTPAccount> &smtp_account,
                                                 const std::optional<IMAPAccount> &imap_account, const QString &mode,
                                                 QWidget *parent)
    : QDialog(parent),
      _repository(repository),
      _mail_service(mail_service),
      _mode(mode.isEmpty() ? (smtp_account || imap_account ? QStringLiteral("edit") : QStringLiteral("create")) : mode),
      _smtp_id(smtp_account ? smtp_account->id : std::nullopt),
      _imap_id(imap_account ? imap_account->id : std::nullopt),
      _validator(&repository, [this](const QString &key, const QString &fallback) { return td(key, fallback); }) {
    setModal(true);
    resize_within_screen(this, QSize(980, 780));
    setWindowTitle(_window_title());
    test_runner = new ConnectionTestRunner(MailService::TEST_TIMEOUT_SECONDS, this);
    _build_frame();
    _load_pages(profile_type, smtp_account, imap_account);
    _connect_signals();
    // Presets and hosts derived from the address follow the loaded choices; a new profile takes
    // the chosen provider's values outright.
    _provider_change(!_smtp_id && !_imap_id);
    _refresh_pages();
    _show_page(QStringLiteral("basics"));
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
    _pages = {basics_page, provider_page, credentials_page, smtp_page, imap_page, defaults_page, tests_page};
    for (WizardPage *wizard_page : _pages) page_stack->addWidget(wizard_page);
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

void MailProfileWizardDialog::_load_pages(const QString &profile_type, const std::optional<SMTPAccount> &smtp_account,
                                          const std::optional<IMAPAccount> &imap_account) {
    ProfileWizardStart start;
    start.smtp = smtp_account.value_or(SMTPAccount());
    start.imap = imap_account.value_or(IMAPAccount());
    start.profile_type = profile_type;
    start.first_profile = !_smtp_id && !_imap_id && _repository.list_profiles().empty();
    for (WizardPage *wizard_page : _pages) wizard_page->load(start);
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
    connect(credentials_page->email_edit, &QLineEdit::textChanged, this, &MailProfileWizardDialog::_identity_sync);
    connect(credentials_page->display_name_edit, &QLineEdit::textChanged, this,
            &MailProfileWizardDialog::_identity_sync);

    connect(tests_page->test_smtp_button, &QPushButton::clicked, this,
            [this] { _test_service(QStringLiteral("smtp")); });
    connect(tests_page->test_imap_button, &QPushButton::clicked, this,
            [this] { _test_service(QStringLiteral("imap")); });
    connect(tests_page->test_all_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_test_all);
    connect(tests_page->send_test_button, &QPushButton::clicked, this, &MailProfileWizardDialog::_send_test_email);
    connect(test_runner, &ConnectionTestRunner::busy_changed, this, [this](bool busy, const QString &message) {
        tests_page->show_progress(busy, message);
        _update_header();
        _refresh_test_controls();
    });
    connect(test_runner, &ConnectionTestRunner::result_recorded, this,
            [this](const QString &key) { tests_page->show_result(*test_runner, key); });
    connect(test_runner, &ConnectionTestRunner::results_cleared, tests_page, &ConnectionTestPage::show_cleared);
}

// --- Form data and records ------------------------------------------------------------------

Json MailProfileWizardDialog::_collect_data() const {
    Json form = Json::object();
    for (const WizardPage *wizard_page : _pages) wizard_page->collect(form);
    return form;
}

MailProfileWizardDialog::Accounts MailProfileWizardDialog::_build_accounts() const {
    SMTPAccount smtp;
    IMAPAccount imap;
    smtp.id = _smtp_id;
    imap.id = _imap_id;
    for (const WizardPage *wizard_page : _pages) wizard_page->apply(smtp, imap);
    Accounts accounts;
    if (provider_page->use_smtp_check->isChecked()) accounts.first = smtp;
    if (provider_page->use_imap_check->isChecked()) accounts.second = imap;
    return accounts;
}

MailProfileResult MailProfileWizardDialog::profile_result() const {
    auto [smtp, imap] = _build_accounts();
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
    for (WizardPage *wizard_page : _pages)
        if (wizard_page->key == key) return wizard_page;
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

std::optional<CheckResult> MailProfileWizardDialog::_check_page(const QString &key, const Json &form) const {
    const WizardPage *checked = page(key);
    if (!checked) return CheckResult();
    CheckResult result = checked->check(form);
    if (key != QLatin1String("basics") || !result.passed()) return result;
    // The name check reads the store; its failure is shown and the dialog keeps every entry.
    try {
        return check_result(_validator.validate_basics(form, _smtp_id, _imap_id));
    } catch (const std::exception &error) {
        dialog_service().message(const_cast<MailProfileWizardDialog *>(this), QMessageBox::Critical, _window_title(),
                                 error_text(error));
        return std::nullopt;
    }
}

void MailProfileWizardDialog::_go_next() {
    if (test_runner->busy()) return;
    const auto result = _check_page(current_page_key(), _collect_data());
    if (!result) return;
    if (!result->passed()) {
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

void MailProfileWizardDialog::_show_errors(const CheckResult &result) {
    QStringList messages = result.messages;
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
    // Every page is checked; the first failing one is shown with the messages of all.
    const Json form = _collect_data();
    CheckResult all;
    QString failing;
    for (const QString &key : visible) {
        const auto check = _check_page(key, form);
        if (!check) return;
        if (!check->passed() && failing.isEmpty()) failing = key;
        all.messages << check->messages;
        all.field_errors.merge(check->field_errors);
    }
    if (!failing.isEmpty()) {
        // The page first, so that the first faulty field on it can take the focus.
        _show_page(failing);
        _show_errors(all);
        return;
    }
    _drop_stale_test_results();
    bool untested = false;
    for (const auto &[key, ticked] : {std::pair{QStringLiteral("smtp"), provider_page->use_smtp_check->isChecked()},
                                      std::pair{QStringLiteral("imap"), provider_page->use_imap_check->isChecked()}}) {
        if (!ticked) continue;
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
