#pragma once

// Six ready-made mail templates for the template editor, with their content in each
// interface language. Pure data and text: no store, file or network.

#include <QString>
#include <vector>

namespace envelorix {

struct TemplatePreset {
    QString key;
    QString label;
    QString subject;
    QString heading_html;
    QString body_html;
    QString signature_html;
    QString plain_text;
};

// The five texts a preset gives one language variant; never absent, empty at most.
struct PresetContent {
    QString subject;
    QString heading_html;
    QString body_html;
    QString signature_html;
    QString plain_text;

    bool operator==(const PresetContent &) const = default;
};

// The six records in the editor's order; the first is the blank preset "empty".
const std::vector<TemplatePreset> &DEFAULT_TEMPLATE_PRESETS();
// "resources/template-images/brand_company_logo.png": the logo of the system notification.
const QString &SYSTEM_NOTIFICATION_LOGO();

// The language is chosen by the code's case-sensitive prefix ("es", "fr", "it", "pt",
// "pl", "ru", "de"); any other code gives English.
PresetContent preset_content_for_language(const TemplatePreset &preset, const QString &lang_code);

QString build_system_notification_heading(const QString &title);
QString build_system_notification_body(const QString &greeting, const QString &intro, const QString &details_label,
                                       const QString &prompt_label, const QString &price_label,
                                       const QString &category_label, const QString &tools_label,
                                       const QString &closing);
QString build_system_notification_signature(const QString &contact_text);

PresetContent _align_payload_layout_with_english(const TemplatePreset &preset, const PresetContent &payload);
PresetContent _with_sender_preset_example(const PresetContent &payload);
PresetContent _normalize_preset_surfaces(const PresetContent &payload);
QString normalize_html(const QString &value);

// The content table of one language other than English ("es", "fr", "it", "pt", "pl",
// "ru", "de"); a key without an entry gives empty texts.
PresetContent _language_preset_payload(const QString &language, const QString &preset_key);

}  // namespace envelorix
