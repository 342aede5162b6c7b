/*
 * Holds a fixed table of mail provider presets and a table of mail domains, each built once on
 * first use. Lookups by key fall back to the last preset, "custom". An address is matched by its
 * domain against the domain table to pick a preset key.
 */
#include "envelorix/services/provider_preset_service.h"

namespace envelorix {

namespace {

const QString CUSTOM = QStringLiteral("custom");

// Relies on "custom" being the last entry of PRESETS; reordering the table would change every
// fallback.
const ProviderPreset &custom_preset() { return ProviderPresetService::PRESETS().back(); }

}  // namespace

const std::vector<ProviderPreset> &ProviderPresetService::PRESETS() {
    static const std::vector<ProviderPreset> presets = {
        {QStringLiteral("outlook"), QStringLiteral("Outlook / Microsoft 365"),
         {QStringLiteral("smtp.office365.com"), 587, QStringLiteral("starttls")},
         {QStringLiteral("outlook.office365.com"), 993, QStringLiteral("ssl_tls")}},
        {QStringLiteral("gmail"), QStringLiteral("Gmail"),
         {QStringLiteral("smtp.gmail.com"), 587, QStringLiteral("starttls")},
         {QStringLiteral("imap.gmail.com"), 993, QStringLiteral("ssl_tls")}},
        {QStringLiteral("strato"), QStringLiteral("Strato"),
         {QStringLiteral("smtp.strato.de"), 587, QStringLiteral("starttls")},
         {QStringLiteral("imap.strato.de"), 993, QStringLiteral("ssl_tls")}},
        {CUSTOM, QStringLiteral("Custom"), {QString(), 587, QStringLiteral("starttls")},
         {QString(), 993, QStringLiteral("ssl_tls")}},
    };
    return presets;
}

const std::vector<std::pair<QString, QString>> &ProviderPresetService::DOMAIN_MAP() {
    static const std::vector<std::pair<QString, QString>> domains = {
        {QStringLiteral("gmail.com"), QStringLiteral("gmail")},
        {QStringLiteral("googlemail.com"), QStringLiteral("gmail")},
        {QStringLiteral("outlook.com"), QStringLiteral("outlook")},
        {QStringLiteral("hotmail.com"), QStringLiteral("outlook")},
        {QStringLiteral("live.com"), QStringLiteral("outlook")},
        {QStringLiteral("onmicrosoft.com"), QStringLiteral("outlook")},
        {QStringLiteral("strato.de"), QStringLiteral("strato")},
    };
    return domains;
}

std::vector<std::pair<QString, QString>> ProviderPresetService::choices() const {
    std::vector<std::pair<QString, QString>> pairs;
    for (const ProviderPreset &preset : PRESETS()) pairs.emplace_back(preset.key, preset.label);
    return pairs;
}

ProviderPreset ProviderPresetService::defaults_for(const QString &preset_key) const {
    for (const ProviderPreset &preset : PRESETS())
        if (preset.key == preset_key) return preset;
    // An unknown or empty key gets the custom preset, whose hosts are empty and whose ports are
    // 587 and 993.
    return custom_preset();
}

QString ProviderPresetService::label_for(const QString &preset_key) const { return defaults_for(preset_key).label; }

QString ProviderPresetService::detect_from_email(const QString &email_address) const {
    const QString address = email_address.trimmed().toLower();
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    if (at < 0) return CUSTOM;
    // The domain is everything after the first @.
    const QString domain = address.mid(at + 1);
    // A domain matches exactly or as a subdomain: "mail.strato.de" ends with ".strato.de" and
    // gives "strato", while "notgmail.com" matches nothing; the first matching table entry wins.
    for (const auto &[mail_domain, key] : DOMAIN_MAP())
        if (domain == mail_domain || domain.endsWith(QLatin1Char('.') + mail_domain)) return key;
    return CUSTOM;
}

}  // namespace envelorix
