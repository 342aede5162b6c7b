// The rules by which the mail profile wizard fills in server values across its pages: the
// setup mode and provider chosen on one page set the presets of the server pages, and the
// address typed on another picks the provider, derives hosts and fills the test recipient.

#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"

namespace envelorix {

namespace {
const QString AUTO = QStringLiteral("auto");
const QString MANUAL = QStringLiteral("manual");
const QString CUSTOM = QStringLiteral("custom");
}  // namespace

void MailProfileWizardDialog::_choose_setup_mode(const QString &mode) {
    provider_page->select_setup_mode(mode);
    _provider_change(mode != MANUAL);
}

void MailProfileWizardDialog::_select_provider(const QString &preset_key, bool chosen_by_user) {
    provider_page->select_provider(preset_key);
    _provider_change(chosen_by_user && provider_page->setup_mode() == AUTO);
}

void MailProfileWizardDialog::_provider_change(bool force) {
    provider_page->sync_provider_cards();
    const ProviderPreset preset =
        _presets.defaults_for(provider_page->setup_mode() == AUTO ? provider_page->provider_preset() : CUSTOM);
    smtp_page->apply_preset(preset.smtp, force);
    imap_page->apply_preset(preset.imap, force);
    _apply_domain_fallbacks();
    _refresh_pages();
}

// A host the wizard derived follows the address as it is typed; one the user typed stays.
void MailProfileWizardDialog::_apply_domain_fallbacks() {
    if (provider_page->provider_preset() != CUSTOM) return;
    const QString domain = credentials_page->address_domain();
    smtp_page->follow_domain(domain);
    imap_page->follow_domain(domain);
}

void MailProfileWizardDialog::_identity_sync() {
    const QString address = credentials_page->address();
    credentials_page->sync_login_mode();
    tests_page->follow_address(address);
    if (provider_page->setup_mode() == AUTO && !provider_page->provider_fixed())
        _select_provider(_presets.detect_from_email(address), false);
    _apply_domain_fallbacks();
}

}  // namespace envelorix
