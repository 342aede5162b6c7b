#include "envelorix/services/validators.h"

#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/core/config_values.h"
#include "envelorix/core/utils.h"

namespace envelorix {

namespace {

// White space as text.strip() sees it, which also counts the four information separators.
bool is_white(char32_t code) {
    if (code >= 0x1c && code <= 0x1f) return true;
    return QChar::isSpace(code);
}

// Named references that decode to white space; any other reference decodes to visible text
// (or stays as written), so only these need to be known.
bool is_white_named_reference(const QString &name, bool terminated) {
    if (name == QLatin1String("nbsp")) return true;  // also valid without the semicolon
    if (!terminated) return false;
    static const QStringList white = {
        QStringLiteral("Tab"),     QStringLiteral("NewLine"), QStringLiteral("NonBreakingSpace"),
        QStringLiteral("ensp"),    QStringLiteral("emsp"),    QStringLiteral("emsp13"),
        QStringLiteral("emsp14"),  QStringLiteral("numsp"),   QStringLiteral("puncsp"),
        QStringLiteral("thinsp"),  QStringLiteral("ThinSpace"), QStringLiteral("hairsp"),
        QStringLiteral("VeryThinSpace"), QStringLiteral("MediumSpace"), QStringLiteral("ThickSpace")};
    return white.contains(name);
}

bool is_white_numeric_reference(const QString &digits, bool hex) {
    bool ok = false;
    const qulonglong code = digits.toULongLong(&ok, hex ? 16 : 10);
    // Out-of-range and C1 values decode to visible replacement characters.
    if (!ok || code > 0x10FFFF || (code >= 0x80 && code <= 0x9F) || code == 0) return false;
    return is_white(char32_t(code));
}

}  // namespace

bool html_has_content(const QString &html) {
    static const QRegularExpression line_break(QStringLiteral("<br\\s*/?>"),
                                                QRegularExpression::CaseInsensitiveOption |
                                                    QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression paragraph_end(QStringLiteral("</p\\s*>"),
                                                  QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression reference(
        QStringLiteral("&(?:#([0-9]+)|#[xX]([0-9a-fA-F]+)|([A-Za-z][A-Za-z0-9]*))(;?)"));
    QString text = html.trimmed();
    text.replace(line_break, QStringLiteral("\n"));
    text.replace(paragraph_end, QStringLiteral("\n"));
    text.replace(tag, QString());

    qsizetype last = 0;
    auto matches = reference.globalMatch(text);
    const auto has_visible = [](QStringView part) {
        for (const char32_t code : part.toUcs4())
            if (!is_white(code)) return true;
        return false;
    };
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (has_visible(QStringView(text).mid(last, match.capturedStart(0) - last))) return true;
        const bool terminated = !match.captured(4).isEmpty();
        bool white = false;
        if (match.capturedLength(1) > 0) white = is_white_numeric_reference(match.captured(1), false);
        else if (match.capturedLength(2) > 0) white = is_white_numeric_reference(match.captured(2), true);
        else white = is_white_named_reference(match.captured(3), terminated);
        if (!white) return true;
        last = match.capturedEnd(0);
    }
    return has_visible(QStringView(text).mid(last));
}

void ValidationResult::set_field_error(const QString &field, const QString &message) {
    for (auto &[key, text] : field_errors) {
        if (key == field) {
            text = message;
            return;
        }
    }
    field_errors.emplace_back(field, message);
}

std::optional<QString> ValidationResult::field_error(const QString &field) const {
    for (const auto &[key, text] : field_errors)
        if (key == field) return text;
    return std::nullopt;
}

void ValidationResult::merge(const ValidationResult &step) {
    if (!step.valid) valid = false;
    for (const auto &[field, message] : step.field_errors) set_field_error(field, message);
    global_errors.append(step.global_errors);
}

// --- Profile ---------------------------------------------------------------------------

const QRegularExpression MailProfileValidator::EMAIL_RE(
    QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+\\.[^@\\s]+")),
    QRegularExpression::UseUnicodePropertiesOption);
const QRegularExpression MailProfileValidator::HOST_RE(
    QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9.-]+")));

MailProfileValidator::MailProfileValidator(MailProfileRepository *repository, TranslateFn translate)
    : _repository(repository), _translate(std::move(translate)) {}

void MailProfileValidator::_require(ValidationResult &result, const QString &field, const QString &value,
                                    const char *key, const char *text) const {
    if (value.trimmed().isEmpty()) result.set_field_error(field, td(QString::fromLatin1(key), QString::fromLatin1(text)));
}

void MailProfileValidator::_check_server(ValidationResult &result, const Json &data, const QString &service,
                                         const QString &label, bool login_required) const {
    const auto key = [&service](const char *suffix) {
        return QStringLiteral("mail_profile.validation_") + service + QLatin1String(suffix);
    };
    const QString host_field = service + QStringLiteral("_host");
    const QString host = config_text(data, host_field.toUtf8().constData()).trimmed();
    if (host.isEmpty())
        result.set_field_error(host_field, td(key("_host_required"), label + QStringLiteral(" host is required.")));
    else if (!HOST_RE.match(host).hasMatch())
        result.set_field_error(host_field, td(key("_host_invalid"), label + QStringLiteral(" host is invalid.")));
    const QString port_field = service + QStringLiteral("_port");
    const qint64 port = stat_count(data, port_field.toUtf8().constData());
    if (port < 1 || port > 65535)
        result.set_field_error(port_field,
                               td(key("_port_range"), label + QStringLiteral(" port must be between 1 and 65535.")));
    if (!login_required) return;
    _require(result, QStringLiteral("username"), config_text(data, (service + QStringLiteral("_username")).toUtf8().constData()),
             "mail_profile.validation_username_required", "Username is required.");
    _require(result, QStringLiteral("password"), config_text(data, (service + QStringLiteral("_password")).toUtf8().constData()),
             "mail_profile.validation_password_required", "Password is required.");
}

ValidationResult MailProfileValidator::validate_basics(const Json &data, std::optional<qint64> current_smtp_id,
                                                       std::optional<qint64> current_imap_id) const {
    ValidationResult result;
    const QString name = config_text(data, "profile_name").trimmed();
    if (name.isEmpty())
        result.set_field_error(QStringLiteral("profile_name"),
                               td(QStringLiteral("mail_profile.validation_name_required"),
                                  QStringLiteral("Profile name is required.")));
    else if (_repository && _repository->profile_name_exists(name, current_smtp_id, current_imap_id))
        result.set_field_error(QStringLiteral("profile_name"),
                               td(QStringLiteral("mail_profile.validation_name_exists"),
                                  QStringLiteral("A profile with this name already exists.")));
    result.valid = result.field_errors.empty();
    return result;
}

ValidationResult MailProfileValidator::validate_services(const Json &data) const {
    ValidationResult result;
    if (!config_flag(data, "use_smtp") && !config_flag(data, "use_imap"))
        result.global_errors.append(td(QStringLiteral("mail_profile.validation_enable_service"),
                                       QStringLiteral("At least one service must be enabled: SMTP, IMAP, or both.")));
    result.valid = result.global_errors.isEmpty();
    return result;
}

ValidationResult MailProfileValidator::validate_credentials(const Json &data) const {
    ValidationResult result;
    if (!EMAIL_RE.match(config_text(data, "email_address").trimmed()).hasMatch())
        result.set_field_error(QStringLiteral("email_address"),
                               td(QStringLiteral("mail_profile.validation_valid_email"),
                                  QStringLiteral("Enter a valid email address.")));
    const QString username_mode = config_text(data, "username_mode", QStringLiteral("same_as_email"));
    if (username_mode == QLatin1String("custom"))
        _require(result, QStringLiteral("username"), config_text(data, "username"),
                 "mail_profile.validation_username_required", "Username is required.");
    // The password is taken as typed: blanks alone pass here.
    if (config_text(data, "password").isEmpty())
        result.set_field_error(QStringLiteral("password"),
                               td(QStringLiteral("mail_profile.validation_password_required_auth"),
                                  QStringLiteral("Password is required for password authentication.")));
    result.valid = result.field_errors.empty();
    return result;
}

ValidationResult MailProfileValidator::validate_smtp(const Json &data) const {
    ValidationResult result;
    if (!config_flag(data, "use_smtp")) return result;
    _check_server(result, data, QStringLiteral("smtp"), QStringLiteral("SMTP"), config_flag(data, "smtp_auth_required", true));
    result.valid = result.field_errors.empty();
    return result;
}

ValidationResult MailProfileValidator::validate_imap(const Json &data) const {
    ValidationResult result;
    if (!config_flag(data, "use_imap")) return result;
    _check_server(result, data, QStringLiteral("imap"), QStringLiteral("IMAP"), true);
    _require(result, QStringLiteral("imap_folder"), config_text(data, "imap_folder"),
             "mail_profile.validation_imap_folder_required", "IMAP folder is required.");
    if (config_flag(data, "imap_move_processed_to_folder"))
        _require(result, QStringLiteral("imap_processed_folder_name"), config_text(data, "imap_processed_folder_name"),
                 "mail_profile.validation_processed_folder_required",
                 "Processed folder name is required when moving processed emails.");
    result.valid = result.field_errors.empty();
    return result;
}

ValidationResult MailProfileValidator::validate_defaults(const Json &) const { return {}; }

ValidationResult MailProfileValidator::validate_all(const Json &data, std::optional<qint64> current_smtp_id,
                                                    std::optional<qint64> current_imap_id) const {
    ValidationResult result;
    result.merge(validate_basics(data, current_smtp_id, current_imap_id));
    result.merge(validate_services(data));
    result.merge(validate_credentials(data));
    result.merge(validate_smtp(data));
    result.merge(validate_imap(data));
    result.merge(validate_defaults(data));
    return result;
}

// --- Template --------------------------------------------------------------------------

MailTemplateValidator::MailTemplateValidator(std::vector<MailTemplate> existing_templates,
                                             std::vector<qint64> current_template_ids, TranslateFn translate,
                                             FormatTranslationFn format_translation)
    : _existing_templates(std::move(existing_templates)),
      _current_template_ids(current_template_ids.begin(), current_template_ids.end()),
      _translate(std::move(translate)),
      _format_translation(std::move(format_translation)) {}

ValidationResult MailTemplateValidator::validate_setup(const QString &template_name,
                                                       const QString &default_language) const {
    ValidationResult result;
    const QString name = template_name.trimmed();
    if (name.isEmpty()) {
        result.set_field_error(QStringLiteral("template_name"),
                               _translate(QStringLiteral("mail_template.validation_name_required"),
                                          QStringLiteral("Template name is required.")));
    } else {
        const QString probe = unicode_lower(name);
        for (const MailTemplate &stored : _existing_templates) {
            if (stored.id && _current_template_ids.count(*stored.id)) continue;
            if (unicode_lower(stored.name.trimmed()) == probe) {
                result.set_field_error(QStringLiteral("template_name"),
                                       _translate(QStringLiteral("mail_template.validation_name_exists"),
                                                  QStringLiteral("A template set with this name already exists.")));
                break;
            }
        }
    }
    if (unicode_lower(default_language.trimmed()).isEmpty())
        result.set_field_error(QStringLiteral("default_language"),
                               _translate(QStringLiteral("mail_template.choose_default_language"),
                                          QStringLiteral("Choose a default language.")));
    result.valid = result.field_errors.empty();
    return result;
}

ValidationResult MailTemplateValidator::validate_content(const std::vector<MailTemplate> &variants,
                                                         const QString &default_language) const {
    ValidationResult result;
    const QString wanted = unicode_lower(default_language.trimmed());
    const MailTemplate *default_variant = nullptr;
    for (const MailTemplate &variant : variants) {
        if (unicode_lower(variant.lang_code.trimmed()) == wanted) {
            default_variant = &variant;
            break;
        }
    }
    if (!default_variant) {
        result.set_field_error(QStringLiteral("default_language"),
                               _translate(QStringLiteral("mail_template.validation_default_variant_missing"),
                                          QStringLiteral("The default language variant is missing.")));
        result.valid = false;
        return result;
    }
    if (default_variant->subject_template.trimmed().isEmpty())
        result.set_field_error(QStringLiteral("template_subject"),
                               _translate(QStringLiteral("mail_template.validation_subject_default_required"),
                                          QStringLiteral("Enter a subject for the default language template.")));
    if (!html_has_content(default_variant->body_html))
        result.set_field_error(QStringLiteral("template_body"),
                               _translate(QStringLiteral("mail_template.validation_body_default_required"),
                                          QStringLiteral("Enter body content for the default language template.")));
    for (const MailTemplate &variant : variants) {
        const bool has_content = !variant.subject_template.trimmed().isEmpty() ||
                                 !variant.plain_text_template.trimmed().isEmpty() ||
                                 html_has_content(variant.heading_html) || html_has_content(variant.body_html) ||
                                 html_has_content(variant.signature_html);
        if (!has_content) continue;
        QString language = unicode_lower(variant.lang_code.trimmed());
        if (language.isEmpty())
            language = _translate(QStringLiteral("mail_template.validation_selected_language"),
                                  QStringLiteral("the selected language"));
        const FormatArgs args = {{QStringLiteral("language"), language}};
        if (variant.subject_template.trimmed().isEmpty() && !result.has_field_error(QStringLiteral("template_subject")))
            result.set_field_error(QStringLiteral("template_subject"),
                                   _format_translation(QStringLiteral("mail_template.validation_subject_language_required"),
                                                       QStringLiteral("Enter a subject for {language}."), args));
        if (!html_has_content(variant.body_html) && !result.has_field_error(QStringLiteral("template_body")))
            result.set_field_error(QStringLiteral("template_body"),
                                   _format_translation(QStringLiteral("mail_template.validation_body_language_required"),
                                                       QStringLiteral("Enter body content for {language}."), args));
    }
    result.valid = result.field_errors.empty();
    return result;
}

ValidationResult MailTemplateValidator::validate_all(const QString &template_name, const QString &default_language,
                                                     const std::vector<MailTemplate> &variants) const {
    ValidationResult result;
    result.merge(validate_setup(template_name, default_language));
    result.merge(validate_content(variants, default_language));
    return result;
}

}  // namespace envelorix
