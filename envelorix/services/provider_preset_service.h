#pragma once

// Connection settings of a few well-known mail providers, and recognising the provider
// from an e-mail address.

#include <QString>
#include <utility>
#include <vector>

namespace envelorix {

struct ProviderServerPreset {
    QString host;
    int port = 0;
    QString security;
};

struct ProviderPreset {
    QString key;
    QString label;
    ProviderServerPreset smtp;
    ProviderServerPreset imap;
};

class ProviderPresetService {
public:
    // The presets in the order the profile editor offers them; "custom" is the fallback.
    static const std::vector<ProviderPreset> &PRESETS();
    // Mail domain to preset key, in the order detection walks them.
    static const std::vector<std::pair<QString, QString>> &DOMAIN_MAP();

    std::vector<std::pair<QString, QString>> choices() const;
    ProviderPreset defaults_for(const QString &preset_key) const;
    QString label_for(const QString &preset_key) const;
    QString detect_from_email(const QString &email_address) const;
};

}  // namespace envelorix
