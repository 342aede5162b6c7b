// The language variants of the edited set: which exist, which one the editors show,
// saving the editors into it, and what Finish hands back.

#include "envelorix/editors/template/mail_template_wizard_dialog.h"

#include "envelorix/editors/language_choice.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/widgets/dialog_service.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <algorithm>

namespace envelorix {

namespace {

bool has_content(const MailTemplate &variant) {
    return !variant.subject_template.trimmed().isEmpty() ||
           !_clean_editor_html(variant.heading_html).isEmpty() ||
           !_clean_editor_html(variant.body_html).isEmpty() ||
           !_clean_editor_html(variant.signature_html).isEmpty() ||
           !variant.plain_text_template.trimmed().isEmpty();
}

bool is_blank(const MailTemplate &variant) {
    return variant.subject_template.trimmed().isEmpty() && variant.heading_html.trimmed().isEmpty() &&
           variant.body_html.trimmed().isEmpty() && variant.signature_html.trimmed().isEmpty() &&
           variant.plain_text_template.trimmed().isEmpty();
}

// The interface languages in their order, then any other codes sorted.
QStringList in_language_order(const QStringList &codes) {
    QStringList ordered;
    for (const auto &[code, label] : editor_language_choices())
        if (codes.contains(code)) ordered << code;
    QStringList others;
    for (const QString &code : codes)
        if (!is_editor_language(code) && !others.contains(code)) others << code;
    std::sort(others.begin(), others.end());
    return ordered + others;
}

}  // namespace

QString MailTemplateWizardDialog::_normalized_language(const QString &text) { return language_code_from_text(text); }

QString MailTemplateWizardDialog::_language_label(const QString &code) const {
    if (code.isEmpty()) return td(QStringLiteral("mail_template.language_english_fallback"), QStringLiteral("English (en)"));
    return language_choice_label(code, [this](const QString &key, const QString &fallback) { return td(key, fallback); });
}

const MailTemplate *MailTemplateWizardDialog::_variant(const QString &code) const {
    for (const auto &[key, variant] : _language_variants)
        if (key == code) return &variant;
    return nullptr;
}

void MailTemplateWizardDialog::_initial_language_variants() {
    std::vector<MailTemplate> sources;
    const QString name_key = _template_model.name.trimmed().toLower();
    if (!name_key.isEmpty())
        for (const MailTemplate &stored : _all_templates)
            if (stored.name.trimmed().toLower() == name_key) sources.push_back(stored);
    if (sources.empty()) sources.push_back(_template_model);

    auto store = [this](const QString &code, const MailTemplate &variant) {
        for (auto &[key, existing] : _language_variants)
            if (key == code) {
                existing = variant;
                return;
            }
        _language_variants.emplace_back(code, variant);
    };
    for (MailTemplate source : sources) {
        QString code = _normalized_language(source.lang_code);
        if (code.isEmpty()) code = QStringLiteral("en");
        source.lang_code = code;
        store(code, source);
    }
    const bool flagged = std::any_of(_language_variants.cbegin(), _language_variants.cend(),
                                     [](const auto &entry) { return entry.second.is_default_language; });
    if (flagged) return;
    QString code = _normalized_language(_template_model.lang_code);
    if (code.isEmpty()) code = QStringLiteral("en");
    if (!_variant(code)) store(code, _template_model);
    for (auto &[key, variant] : _language_variants)
        if (key == code) {
            variant.lang_code = code;
            variant.is_default_language = true;
        }
}

QString MailTemplateWizardDialog::_initial_editor_language() const {
    const QString code = _normalized_language(_template_model.lang_code);
    if (!code.isEmpty()) return code;
    const QString fallback = _default_language_code();
    return fallback.isEmpty() ? QStringLiteral("en") : fallback;
}

QString MailTemplateWizardDialog::_default_language_code() const {
    for (const auto &[key, variant] : _language_variants) {
        if (!variant.is_default_language) continue;
        const QString code = _normalized_language(variant.lang_code);
        return code.isEmpty() ? QStringLiteral("en") : code;
    }
    const QString code = _normalized_language(_template_model.lang_code);
    return code.isEmpty() ? QStringLiteral("en") : code;
}

QString MailTemplateWizardDialog::_default_combo_code() const { return combo_language_code(default_language_combo); }

QStringList MailTemplateWizardDialog::_editor_language_codes() const {
    QStringList codes;
    for (const auto &[code, label] : LANGUAGE_CHOICES()) codes << code;
    for (const auto &[code, variant] : _language_variants) codes << code;
    return in_language_order(codes);
}

QStringList MailTemplateWizardDialog::_variant_language_codes() const {
    QStringList codes;
    for (const auto &[code, variant] : _language_variants) codes << code;
    // The flagged default, not the combo's choice: a default chosen without ever opening
    // its language must show up as missing at Finish, not as an empty variant.
    codes << _default_language_code() << _current_editor_language;
    return in_language_order(codes);
}

MailTemplate &MailTemplateWizardDialog::_ensure_variant(const QString &code_text) {
    QString code = _normalized_language(code_text);
    if (code.isEmpty()) code = QStringLiteral("en");
    for (auto &[key, variant] : _language_variants)
        if (key == code) return variant;
    const MailTemplate *default_variant = _variant(_default_language_code());
    const MailTemplate source = default_variant ? *default_variant : _template_model;
    MailTemplate variant;
    variant.id.reset();
    variant.name = source.name.isEmpty() ? _trimmed_name() : source.name;
    variant.address_book_id = _selected_address_book_id();
    variant.lang_code = code;
    variant.is_default_language = false;
    variant.image_paths_json = QStringLiteral("[]");
    variant.enabled = source.enabled;
    _language_variants.emplace_back(code, variant);
    return _language_variants.back().second;
}

void MailTemplateWizardDialog::_sync_shared_variant_fields() {
    const QString name = _trimmed_name();
    const auto book_id = _selected_address_book_id();
    const QString default_code = _default_combo_code();
    for (auto &[code, variant] : _language_variants) {
        variant.name = name;
        variant.address_book_id = book_id;
        variant.lang_code = code;
        variant.is_default_language = code == default_code;
    }
}

void MailTemplateWizardDialog::_save_current_variant() {
    if (!plain_text_edit) return;
    RichEditorPanel::_sync_all_rich_editors_from_source(this);
    MailTemplate &variant = _ensure_variant(_current_editor_language);
    variant.subject_template = subject_edit->toPlainText().trimmed();
    variant.heading_html = heading_panel->_rich_editor_current_html();
    variant.body_html = body_panel->_rich_editor_current_html();
    variant.signature_html = footer_panel->_rich_editor_current_html();
    variant.plain_text_template = plain_text_edit->toPlainText().trimmed();
    variant.image_paths_json =
        _collect_template_image_paths({variant.heading_html, variant.body_html, variant.signature_html});
    _sync_shared_variant_fields();
}

void MailTemplateWizardDialog::_load_variant(const QString &code) {
    // A copy: loading the editors must not read a variant that a signal handler replaced.
    const MailTemplate variant = _ensure_variant(code);
    _loading_variant = true;
    _current_editor_language = variant.lang_code;
    subject_edit->setPlainText(variant.subject_template);
    heading_panel->load_section_html(variant.heading_html);
    body_panel->load_section_html(variant.body_html);
    footer_panel->load_section_html(variant.signature_html);
    plain_text_edit->setPlainText(variant.plain_text_template);
    _refresh_editor_language_options();
    _loading_variant = false;
    _schedule_preview();
}

void MailTemplateWizardDialog::_refresh_editor_language_options() {
    const QString default_code = _default_language_code();
    {
        const QSignalBlocker blocker(editor_language_combo);
        editor_language_combo->clear();
        for (const QString &code : _editor_language_codes()) {
            QString label = _language_label(code);
            if (code == default_code) label += td(QStringLiteral("common.default_suffix"), QStringLiteral("  default"));
            editor_language_combo->addItem(label, code);
        }
        editor_language_combo->setCurrentIndex(std::max(editor_language_combo->findData(_current_editor_language), 0));
    }
    language_badge->setText(
        _current_editor_language == default_code
            ? td(QStringLiteral("mail_template.default_language_badge"), QStringLiteral("Default language"))
            : _format_translation(QStringLiteral("mail_template.fallback_language_badge"), QStringLiteral("Fallback: {language}"),
                                  {{QStringLiteral("language"), _language_label(default_code)}}));
}

void MailTemplateWizardDialog::_editor_language_changed(int index) {
    if (_loading_variant || index < 0) return;
    const QString code = editor_language_combo->itemData(index).toString();
    _save_current_variant();
    _load_variant(code);
}

void MailTemplateWizardDialog::_default_language_changed() {
    if (!editor_language_combo) return;
    _sync_shared_variant_fields();
    _refresh_editor_language_options();
    _refresh_setup_details();
    _schedule_preview();
}

void MailTemplateWizardDialog::_apply_preset() {
    const QString key = preset_combo->currentData().toString();
    const TemplatePreset *preset = nullptr;
    for (const TemplatePreset &candidate : TEMPLATE_PRESETS())
        if (candidate.key == key) preset = &candidate;
    if (!preset) {
        dialog_service().message(this, QMessageBox::Information, windowTitle(),
                                 td(QStringLiteral("mail_template.choose_preset_first"),
                                    QStringLiteral("Choose a template preset first.")));
        return;
    }
    _save_current_variant();
    const bool replaces = preset->key != QLatin1String("empty") &&
                          std::any_of(_language_variants.cbegin(), _language_variants.cend(),
                                      [](const auto &entry) { return has_content(entry.second); });
    const QString question =
        replaces ? td(QStringLiteral("mail_template.apply_preset_replace"),
                      QStringLiteral("Apply this preset and replace the current content across template languages?"))
                 : td(QStringLiteral("mail_template.apply_preset_confirm"),
                      QStringLiteral("Apply this preset across template languages?"));
    if (!_ask_yes_no(question)) return;
    for (const QString &code : _editor_language_codes()) {
        const PresetContent content = preset_content_for_language(*preset, code);
        MailTemplate &variant = _ensure_variant(code);
        variant.subject_template = content.subject;
        // Cleaned as edited HTML is, also for languages never opened in the editors.
        variant.heading_html = _clean_editor_html(content.heading_html);
        variant.body_html = _clean_editor_html(content.body_html);
        variant.signature_html = _clean_editor_html(content.signature_html);
        variant.plain_text_template = content.plain_text;
        variant.image_paths_json =
            _collect_template_image_paths({variant.heading_html, variant.body_html, variant.signature_html});
    }
    _load_variant(_current_editor_language);
    _schedule_preview();
}

std::vector<MailTemplate> MailTemplateWizardDialog::values() {
    _save_current_variant();
    _sync_shared_variant_fields();
    const QString default_code = _default_combo_code();
    const QString name = _trimmed_name();
    const auto book_id = _selected_address_book_id();
    std::vector<MailTemplate> result;
    for (const QString &code : _variant_language_codes()) {
        MailTemplate &variant = _ensure_variant(code);
        if (!variant.id && code != default_code && is_blank(variant)) continue;
        variant.lang_code = code;
        variant.is_default_language = code == default_code;
        variant.name = name;
        variant.address_book_id = book_id;
        result.push_back(variant);
    }
    return result;
}

}  // namespace envelorix
