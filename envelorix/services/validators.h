#pragma once

// Step checks of the mail profile editor and the template editor.

#include "envelorix/core/json.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace envelorix {

class MailProfileRepository;

struct ValidationResult {
    bool valid = true;
    // Field key to message, in the order the fields were first found wrong.
    std::vector<std::pair<QString, QString>> field_errors;
    QStringList global_errors;

    // Sets a field's message; a field that already has one keeps its place.
    void set_field_error(const QString &field, const QString &message);
    std::optional<QString> field_error(const QString &field) const;
    bool has_field_error(const QString &field) const { return field_error(field).has_value(); }
    // Takes in a later step: its messages replace earlier texts of the same fields.
    void merge(const ValidationResult &step);
};

// True when, after trimming, line breaks and closing paragraphs as line feeds, tags
// removed and character references decoded (no-break spaces as blanks), anything but
// white space remains. An image alone, or "&nbsp;", is no content.
bool html_has_content(const QString &html);

class MailProfileValidator {
public:
    static const QRegularExpression EMAIL_RE;
    static const QRegularExpression HOST_RE;

    explicit MailProfileValidator(MailProfileRepository *repository, TranslateFn translate = english_translate());

    QString td(const QString &key, const QString &fallback) const { return _translate(key, fallback); }

    // `data` is the editor's form map; absent keys read as empty text, false or 0.
    ValidationResult validate_basics(const Json &data, std::optional<qint64> current_smtp_id = std::nullopt,
                                     std::optional<qint64> current_imap_id = std::nullopt) const;
    ValidationResult validate_services(const Json &data) const;
    ValidationResult validate_credentials(const Json &data) const;
    ValidationResult validate_smtp(const Json &data) const;
    ValidationResult validate_imap(const Json &data) const;
    ValidationResult validate_defaults(const Json &data) const;
    ValidationResult validate_all(const Json &data, std::optional<qint64> current_smtp_id = std::nullopt,
                                  std::optional<qint64> current_imap_id = std::nullopt) const;

private:
    // Host, port and, when a login is needed, user name and password of one service.
    void _check_server(ValidationResult &result, const Json &data, const QString &service, const QString &label,
                       bool login_required) const;
    void _require(ValidationResult &result, const QString &field, const QString &value, const char *key,
                  const char *text) const;

    MailProfileRepository *_repository;
    TranslateFn _translate;
};

class MailTemplateValidator {
public:
    MailTemplateValidator(std::vector<MailTemplate> existing_templates,
                          std::vector<qint64> current_template_ids = {},
                          TranslateFn translate = english_translate(),
                          FormatTranslationFn format_translation = english_format_translation());

    ValidationResult validate_setup(const QString &template_name, const QString &default_language) const;
    ValidationResult validate_content(const std::vector<MailTemplate> &variants,
                                      const QString &default_language) const;
    ValidationResult validate_all(const QString &template_name, const QString &default_language,
                                  const std::vector<MailTemplate> &variants) const;

private:
    std::vector<MailTemplate> _existing_templates;
    std::set<qint64> _current_template_ids;
    TranslateFn _translate;
    FormatTranslationFn _format_translation;
};

}  // namespace envelorix
