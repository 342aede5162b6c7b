/*
 * Builds the HTML and plain-text content of email presets. It assembles system-notification
 * heading, body and signature markup from inline-styled presentation tables, and resolves a
 * preset's content for a language code. preset_content_for_language takes either the preset's own
 * fields or a localized payload, and for some keys puts back the preset's own HTML. It then hands
 * every result to _with_sender_preset_example, which appends a sender block to non-blank content.
 * That block is a table layout when the heading and body carry both the notification logo path and
 * blue, and otherwise a plain block followed by recolouring of backgrounds through normalize_html.
 */
#include "envelorix/services/template_preset_service.h"

#include "envelorix/core/utils.h"

#include <QStringList>
#include <utility>

namespace envelorix {

namespace {

// The opening tag is left unclosed so each caller appends style() and then the closing '>' itself.
const QString PRESENTATION_TABLE =
    QStringLiteral("<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"");
// Used together with the logo path to detect system-notification markup; the heading builder
// writes this same colour literally into its title cell, so changing one without the other stops
// detection.
const QString SYSTEM_NOTIFICATION_BLUE = QStringLiteral("#0f5bb5");

// These brace tokens are written verbatim into both markup and plain text, including the text
// after the pipe.
const QString SENDER_FIRST_NAME = QStringLiteral("{sender.FirstName|Alex}");
const QString SENDER_LAST_NAME = QStringLiteral("{sender.LastName|Morgan}");
const QString SENDER_COMPANY = QStringLiteral("{sender.company|Sender Company}");
const QString SENDER_PHONE = QStringLiteral("{sender.phone|+1 212 555 0142}");
const QString SENDER_WEBSITE = QStringLiteral("{sender.website|https://www.example.com}");
const QString SUPPORT_EMAIL = QStringLiteral("{sender.email|support@example.com}");
const QString COMPANY_OR_DEFAULT = QStringLiteral("{sender.company|Company}");
const QString LOGO_LINK_STYLE = QStringLiteral("text-decoration:none;display:inline-block;line-height:0;font-size:0;border:0;");

// Returns the attribute with a leading space, e.g. "a:b;" gives ` style="a:b;"`; declarations are
// not escaped, so they must not contain a double quote.
QString style(const QString &declarations) { return QStringLiteral(" style=\"") + declarations + QLatin1Char('"'); }

// Only the image style varies between callers: the heading passes a 260x64 logo and the signature
// a 160x40 one, both linking to the website token.
QString logo_link(const QString &image_style) {
    return QStringLiteral("<a href=\"") + SENDER_WEBSITE + QLatin1Char('"') + style(LOGO_LINK_STYLE) +
           QStringLiteral("><img src=\"") + SYSTEM_NOTIFICATION_LOGO() +
           QStringLiteral("\" alt=\"Company logo\"") + style(image_style) + QStringLiteral("></a>");
}

// Four lines (full name, company, phone, website) joined by '\n' with no trailing newline.
QString sender_lines_plain() {
    return QStringList{SENDER_FIRST_NAME + QLatin1Char(' ') + SENDER_LAST_NAME, SENDER_COMPANY, SENDER_PHONE,
                       SENDER_WEBSITE}
        .join(QLatin1Char('\n'));
}

// Emits four divs; the website token serves as both the link target and its visible text.
QString sender_block_inner(const QString &name_style, const QString &link_style) {
    return QStringLiteral("<div") + style(name_style) + QLatin1Char('>') + SENDER_FIRST_NAME + QLatin1Char(' ') +
           SENDER_LAST_NAME + QStringLiteral("</div><div>") + SENDER_COMPANY + QStringLiteral("</div><div>") +
           SENDER_PHONE + QStringLiteral("</div><div><a href=\"") + SENDER_WEBSITE + QLatin1Char('"') +
           style(link_style) + QLatin1Char('>') + SENDER_WEBSITE + QStringLiteral("</a></div>");
}

// Variant used when the payload is not detected as a system notification; the link inherits the
// surrounding text colour.
QString sender_block_html_plain() {
    return QStringLiteral("<div") + style(QStringLiteral("margin-top:16px;font-size:13px;line-height:1.6;")) +
           QLatin1Char('>') +
           sender_block_inner(QStringLiteral("font-weight:700;"), QStringLiteral("color:inherit;text-decoration:none;")) +
           QStringLiteral("</div>");
}

// Variant matching the system-notification footer, with a grey background, dark name and blue
// link.
QString sender_block_html_table() {
    return PRESENTATION_TABLE +
           style(QStringLiteral("border-collapse:collapse;background:#f7f7f7;border-top:1px solid #eceff3;")) +
           QStringLiteral("><tr><td align=\"center\"") +
           style(QStringLiteral("padding:20px 24px 24px 24px;color:#5f6670;font-size:14px;line-height:1.7;")) +
           QLatin1Char('>') +
           sender_block_inner(QStringLiteral("font-weight:700;color:#2f3136;"),
                              QStringLiteral("color:#0f5bb5;text-decoration:none;")) +
           QStringLiteral("</td></tr></table>");
}

// Strips only trailing whitespace and keeps leading indentation, e.g. "  Hi \n" becomes "  Hi"; an
// empty string stays empty.
QString trim_end(const QString &text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    return text.left(end);
}

// True only when all five content fields are empty or whitespace-only.
bool is_blank(const PresetContent &payload) {
    for (const QString *field : {&payload.subject, &payload.heading_html, &payload.body_html,
                                 &payload.signature_html, &payload.plain_text})
        if (!field->trimmed().isEmpty()) return false;
    return true;
}

// One cell row of the system notification body.
QString body_row(const QString &declarations, const QString &content) {
    return QStringLiteral("<tr><td") + style(declarations) + QLatin1Char('>') + content + QStringLiteral("</td></tr>");
}

// An empty declarations string omits the style attribute entirely; the last detail row uses this,
// so it has no bottom padding. The output is the bold label, a space, then the value.
QString detail_row(const QString &declarations, const QString &label, const QString &value) {
    const QString attribute = declarations.isEmpty() ? QString() : style(declarations);
    return QStringLiteral("<tr><td") + attribute + QStringLiteral("><strong>") + label + QStringLiteral("</strong> ") +
           value + QStringLiteral("</td></tr>");
}

}  // namespace

// Computed once on the first call and cached in a function-local static, so every later call
// returns the same path.
const QString &SYSTEM_NOTIFICATION_LOGO() {
    static const QString logo = template_image_relative_path(QStringLiteral("brand_company_logo.png"));
    return logo;
}

// Two rows: the linked logo, then the title on the blue band; the title is inserted unescaped, so
// callers must pass ready HTML.
QString build_system_notification_heading(const QString &title) {
    return PRESENTATION_TABLE +
           style(QStringLiteral("border-collapse:collapse;border:1px solid #d7dbe2;table-layout:fixed;"
                                "font-family:Arial,sans-serif;background:#ffffff;")) +
           QStringLiteral("><tr><td") + style(QStringLiteral("padding:24px 24px 22px 24px;text-align:center;")) +
           QLatin1Char('>') +
           logo_link(QStringLiteral("display:block;width:260px;height:64px;border:0;text-decoration:none;")) +
           QStringLiteral("</td></tr><tr><td align=\"center\" valign=\"middle\"") +
           style(QStringLiteral("background:#0f5bb5;padding:28px 24px;text-align:center;font-size:22px;"
                                "line-height:1.35;font-weight:700;color:#ffffff;mso-line-height-rule:exactly;")) +
           QLatin1Char('>') + title + QStringLiteral("</td></tr></table>");
}

// All arguments are inserted unescaped; only the detail labels vary, while the detail values are
// fixed sample text.
QString build_system_notification_body(const QString &greeting, const QString &intro, const QString &details_label,
                                       const QString &prompt_label, const QString &price_label,
                                       const QString &category_label, const QString &tools_label,
                                       const QString &closing) {
    // Shared text declarations appended after the padding of the details-label and closing rows.
    const QString text_row = QStringLiteral("font-size:17px;line-height:28px;color:#44484f;mso-line-height-rule:exactly;");
    // Nested table of four label/value rows; the category value is already entity-escaped.
    const QString details =
        PRESENTATION_TABLE +
        style(QStringLiteral("border-collapse:collapse;table-layout:fixed;background:#ffffff;font-size:17px;"
                             "line-height:28px;color:#3c3f45;mso-line-height-rule:exactly;")) +
        QLatin1Char('>') + detail_row(QStringLiteral("padding:0 0 8px 0;"), prompt_label, QStringLiteral("Sample Prompt")) +
        detail_row(QStringLiteral("padding:0 0 8px 0;"), price_label, QStringLiteral("0.00 EUR")) +
        detail_row(QStringLiteral("padding:0 0 8px 0;"), category_label, QStringLiteral("Audio &amp; Music")) +
        detail_row(QString(), tools_label, COMPANY_OR_DEFAULT + QStringLiteral(" Suite")) + QStringLiteral("</table>");
    // The outer border has no top edge, so this table stacks under the heading's bordered table as
    // one box. A 30px spacer row precedes the content rows.
    return PRESENTATION_TABLE +
           style(QStringLiteral("border-collapse:collapse;border:1px solid #d7dbe2;border-top:0;table-layout:fixed;"
                                "font-family:Arial,sans-serif;background:#ffffff;")) +
           QStringLiteral("><tr><td bgcolor=\"#ffffff\"") + style(QStringLiteral("background:#ffffff;padding:0;")) +
           QLatin1Char('>') + PRESENTATION_TABLE +
           style(QStringLiteral("border-collapse:collapse;table-layout:fixed;background:#ffffff;")) + QLatin1Char('>') +
           QStringLiteral("<tr><td height=\"30\"") + style(QStringLiteral("height:30px;line-height:30px;font-size:0;")) +
           QStringLiteral(">&nbsp;</td></tr>") +
           body_row(QStringLiteral("padding:0 46px 28px 46px;font-size:36px;line-height:44px;font-weight:700;"
                                   "color:#2f3136;mso-line-height-rule:exactly;"),
                    greeting) +
           body_row(QStringLiteral("padding:0 46px 34px 46px;font-size:18px;line-height:30px;color:#44484f;"
                                   "mso-line-height-rule:exactly;"),
                    intro) +
           body_row(QStringLiteral("padding:0 46px 26px 46px;") + text_row, details_label) +
           body_row(QStringLiteral("padding:0 46px 34px 46px;"), details) +
           body_row(QStringLiteral("padding:0 46px 34px 46px;") + text_row, closing) +
           QStringLiteral("</table></td></tr></table>");
}

QString build_system_notification_signature(const QString &contact_text) {
    return PRESENTATION_TABLE +
           style(QStringLiteral("border-collapse:collapse;background:#f7f7f7;border-top:1px solid #f0f0f0;")) +
           QStringLiteral("><tr><td align=\"center\"") +
           style(QStringLiteral("padding:34px 24px 28px 24px;color:#9a9da3;font-size:13px;line-height:1.8;")) +
           QStringLiteral("><div>&copy; {yyyy} ") + COMPANY_OR_DEFAULT +
           QStringLiteral(". All rights reserved.</div><div") + style(QStringLiteral("margin-top:16px;")) +
           QLatin1Char('>') + contact_text + QStringLiteral(" <a href=\"mailto:") + SUPPORT_EMAIL + QLatin1Char('"') +
           style(QStringLiteral("color:#0f5bb5;text-decoration:none;")) + QLatin1Char('>') + SUPPORT_EMAIL +
           QStringLiteral("</a>.</div><div") + style(QStringLiteral("margin-top:18px;")) + QLatin1Char('>') +
           logo_link(QStringLiteral("display:block;width:160px;height:40px;border:0;text-decoration:none;")) +
           QStringLiteral("</div></td></tr></table>");
}

// Plain substring replacement of every occurrence, applied in array order; e.g.
// "background:#ffffff;" becomes "background:#f7f1e8; border:1px solid #e3d6c2;". A match needs the
// exact text, so "background: #ffffff;" is untouched. No replacement contains any search string,
// so earlier passes never feed later ones.
QString normalize_html(const QString &value) {
    static const std::pair<QString, QString> replacements[] = {
        {QStringLiteral("background:#ffffff;"), QStringLiteral("background:#f7f1e8; border:1px solid #e3d6c2;")},
        {QStringLiteral("background:#fff8ec;"), QStringLiteral("background:#f6ecd9; border:1px solid #ddc9a2;")},
        {QStringLiteral("background:#fff5f4;"), QStringLiteral("background:#f8ebe8; border:1px solid #e5c8c1;")},
        {QStringLiteral("background:#fff0ee;"), QStringLiteral("background:#f7e6e2; border:1px solid #e6c1ba;")},
        {QStringLiteral("background:#f5f9ff;"), QStringLiteral("background:#edf3fb; border:1px solid #cfddf0;")},
    };
    QString out = value;
    for (const auto &[find, replace] : replacements) out.replace(find, replace);
    return out;
}

// Only the three HTML fields are rewritten; subject and plain text pass through.
PresetContent _normalize_preset_surfaces(const PresetContent &payload) {
    PresetContent out = payload;
    out.heading_html = normalize_html(out.heading_html);
    out.body_html = normalize_html(out.body_html);
    out.signature_html = normalize_html(out.signature_html);
    return out;
}

// For listed keys (after trimming whitespace) the localized HTML is replaced by the preset's own
// heading, body and signature, while the localized subject and plain text are kept; any other key
// returns the payload unchanged.
PresetContent _align_payload_layout_with_english(const TemplatePreset &preset, const PresetContent &payload) {
    static const QStringList english_layout = {QStringLiteral("newsletter"), QStringLiteral("order_update"),
                                               QStringLiteral("payment_reminder"),
                                               QStringLiteral("system_notification")};
    if (!english_layout.contains(preset.key.trimmed())) return payload;
    PresetContent out = payload;
    out.heading_html = preset.heading_html;
    out.body_html = preset.body_html;
    out.signature_html = preset.signature_html;
    return out;
}

PresetContent _with_sender_preset_example(const PresetContent &payload) {
    // Blank payloads get no sender block and no normalization.
    if (is_blank(payload)) return payload;
    // Detection looks only at heading and body, not the signature, and needs both the logo path
    // and the blue colour.
    const QString upper = payload.heading_html + QLatin1Char('\n') + payload.body_html;
    const bool system_notification =
        upper.contains(SYSTEM_NOTIFICATION_LOGO()) && upper.contains(SYSTEM_NOTIFICATION_BLUE);
    PresetContent out = payload;
    // Trailing whitespace is removed first so the block follows the existing signature directly.
    out.signature_html = trim_end(payload.signature_html) +
                         (system_notification ? sender_block_html_table() : sender_block_html_plain());
    // E.g. "Thanks\n" becomes "Thanks\n\n" plus the sender lines; for empty plain text the final
    // trim drops the leading blank lines, leaving just the sender lines.
    out.plain_text = (trim_end(payload.plain_text) + QStringLiteral("\n\n") + sender_lines_plain()).trimmed();
    // System notifications skip normalization, which would otherwise rewrite their
    // "background:#ffffff;" cells and add borders.
    return system_notification ? out : _normalize_preset_surfaces(out);
}

// Case-sensitive prefix match, first hit in list order, e.g. "fr-CA" picks "fr"; codes matching no
// prefix, including "FR" or an empty code, fall back to the preset's own fields.
PresetContent preset_content_for_language(const TemplatePreset &preset, const QString &lang_code) {
    static const QStringList prefixes = {QStringLiteral("es"), QStringLiteral("fr"), QStringLiteral("it"),
                                         QStringLiteral("pt"), QStringLiteral("pl"), QStringLiteral("ru"),
                                         QStringLiteral("de")};
    QString language;
    for (const QString &prefix : prefixes) {
        if (lang_code.startsWith(prefix)) {
            language = prefix;
            break;
        }
    }
    PresetContent payload;
    if (language.isEmpty()) {
        // Field order is subject, heading, body, signature, plain text.
        payload = {preset.subject, preset.heading_html, preset.body_html, preset.signature_html, preset.plain_text};
    } else {
        // The localized payload is requested by prefix and key, then passed through the layout
        // alignment before the sender block is added.
        payload = _align_payload_layout_with_english(preset, _language_preset_payload(language, preset.key));
    }
    return _with_sender_preset_example(payload);
}

}  // namespace envelorix
