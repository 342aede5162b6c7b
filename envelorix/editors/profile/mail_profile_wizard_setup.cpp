// The rules by which the mail profile wizard fills in server values: the setup mode, the
// provider cards and their presets, hosts derived from the address, ports that follow the
// security choice, the login mode, and loading a stored profile's setup state.

#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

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

void MailProfileWizardDialog::_choose_setup_mode(const QString &mode) {
    const bool manual = mode == MANUAL;
    select_only(manual ? provider_page->manual_card : provider_page->automatic_card,
                {provider_page->automatic_card, provider_page->manual_card});
    _provider_change(!manual);
}

void MailProfileWizardDialog::_select_provider(const QString &preset_key, bool chosen_by_user) {
    if (chosen_by_user) _provider_overridden = true;
    std::vector<OptionCardButton *> cards;
    for (const auto &[key, card] : provider_page->provider_cards) cards.push_back(card);
    select_only(provider_page->card(preset_key), cards);
    _provider_change(chosen_by_user && provider_page->setup_mode() == AUTO);
}

void MailProfileWizardDialog::_provider_change(bool force) {
    const bool automatic = provider_page->setup_mode() == AUTO;
    provider_page->provider_box->show();
    bool any_selected = false;
    for (const auto &[key, card] : provider_page->provider_cards) {
        card->setEnabled(automatic);
        any_selected = any_selected || card->isChecked();
    }
    if (!any_selected)
        if (OptionCardButton *custom = provider_page->card(CUSTOM)) custom->set_selected(true);
    _apply_preset_values(force);
    _apply_domain_fallbacks();
    _refresh_pages();
}

void MailProfileWizardDialog::_apply_preset_values(bool force) {
    const ProviderPreset preset = _presets.defaults_for(provider_page->setup_mode() == AUTO ? provider_page->provider_preset() : CUSTOM);
    smtp_page->apply_preset(preset.smtp, force, 587, QStringLiteral("starttls"), _derived_smtp_host);
    imap_page->apply_preset(preset.imap, force, 993, QStringLiteral("ssl_tls"), _derived_imap_host);
}

// A custom provider takes its hosts from the address's domain. A host the wizard derived
// follows the address as it is typed; one the user typed stays. An address without a
// domain derives nothing (a host of just "smtp." would be useless), and withdraws a host
// derived earlier.
void MailProfileWizardDialog::_apply_domain_fallbacks() {
    if (provider_page->provider_preset() != CUSTOM) return;
    const QString address = credentials_page->email_edit->text().trimmed();
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    const QString domain = at < 0 ? QString() : address.mid(at + 1).trimmed().toLower();
    const auto derive = [&domain](ServerSetupPage *server_page, const QString &prefix, std::optional<QString> &derived) {
        const QString current = server_page->host_edit->text().trimmed();
        if (!current.isEmpty() && !(derived && current == *derived)) return;
        const QString wanted = domain.isEmpty() ? QString() : prefix + domain;
        if (current != wanted) server_page->host_edit->setText(wanted);
        derived = wanted;
    };
    derive(smtp_page, QStringLiteral("smtp."), _derived_smtp_host);
    derive(imap_page, QStringLiteral("imap."), _derived_imap_host);
}

void MailProfileWizardDialog::_identity_sync() {
    if (_loading) return;
    const QString address = credentials_page->email_edit->text().trimmed();
    if (credentials_page->same_as_email_radio->isChecked()) credentials_page->username_edit->clear();
    if (!_recipient_typed) tests_page->recipient_edit->setText(address);
    if (provider_page->setup_mode() == AUTO && !_provider_overridden) _select_provider(_presets.detect_from_email(address), false);
    _apply_domain_fallbacks();
}

void MailProfileWizardDialog::_load_setup_state() {
    QStringList stored_modes;
    QStringList stored_presets;
    if (_smtp_account.id) {
        stored_modes << _smtp_account.setup_mode;
        stored_presets << _smtp_account.provider_preset;
    }
    if (_imap_account.id) {
        stored_modes << _imap_account.setup_mode;
        stored_presets << _imap_account.provider_preset;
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
        if (provider_page->card(candidate)) {
            preset = candidate;
            break;
        }
    }
    // A stored profile keeps its provider while its address is edited.
    for (int index = 0; index < stored_modes.size(); ++index)
        if (!stored_modes.at(index).isEmpty() || !stored_presets.at(index).isEmpty()) _provider_overridden = true;

    select_only(mode == MANUAL ? provider_page->manual_card : provider_page->automatic_card,
                {provider_page->automatic_card, provider_page->manual_card});
    std::vector<OptionCardButton *> cards;
    for (const auto &[key, card] : provider_page->provider_cards) cards.push_back(card);
    select_only(provider_page->card(preset), cards);
    credentials_page->sync_login_mode();
    smtp_page->update_auth_text();
    _provider_change(stored_modes.isEmpty());
}

}  // namespace envelorix
