/*
 * Checks the built-in mail template presets: their order and labels, how a language code picks a
 * translated payload, and that every preset renders with no leftover placeholders. It also checks
 * that each non-empty preset ends with the sender block, and how colour normalization and the
 * system notification layout come out. The helper preset() finds a record by key in
 * DEFAULT_TEMPLATE_PRESETS(), so every test that names a key depends on the key list pinned in
 * presets_in_order. Rendering tests go through MailTemplateService with a fixed date, so the year
 * in subjects and in the rights line is known in advance.
 */
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/template_preset_service.h"
#include "envelorix/core/utils.h"

#include <QTest>

using namespace envelorix;

namespace {

// Returns a reference into the preset list, not a copy; an unknown key makes qFatal abort the
// whole test run, not just the current case.
const TemplatePreset &preset(const QString &key) {
    for (const TemplatePreset &record : DEFAULT_TEMPLATE_PRESETS())
        if (record.key == key) return record;
    qFatal("no preset %s", qPrintable(key));
}

// The eight codes that every per-language loop walks, so each preset is rendered in both Latin and
// Cyrillic translations.
const QStringList LANGUAGES = {"en", "de", "es", "fr", "it", "pt", "pl", "ru"};

// The plain-text sender signature: four lines, each a placeholder with its fallback after the bar.
// Every non-empty preset must end its plain text with one empty line followed by exactly these
// lines.
const QString SENDER_LINES = QStringLiteral(
    "{sender.FirstName|Alex} {sender.LastName|Morgan}\n{sender.company|Sender Company}\n"
    "{sender.phone|+1 212 555 0142}\n{sender.website|https://www.example.com}");

}  // namespace

// Each private slot is one QTest case; a slot ending in _data feeds rows to the slot of the same
// name without the suffix.
class TemplatePresetsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void presets_in_order();
    void language_selection_data();
    void language_selection();
    void empty_preset_stays_empty();
    void every_preset_renders_in_every_language();
    void sender_block_closes_every_preset();
    void layout_alignment_and_surfaces();
    void invoice_is_translated();
    void system_notification_layout();
};

// Both lists are compared as a whole, so adding, removing or reordering a preset fails here.
// Labels are not title-cased keys: invoice shows as Invoicing.
void TemplatePresetsTest::presets_in_order() {
    QStringList keys, labels;
    for (const TemplatePreset &record : DEFAULT_TEMPLATE_PRESETS()) {
        keys << record.key;
        labels << record.label;
    }
    QCOMPARE(keys, QStringList({"empty", "newsletter", "invoice", "order_update", "payment_reminder",
                                "system_notification"}));
    QCOMPARE(labels, QStringList({"Empty", "Newsletter", "Invoicing", "Order Update", "Payment Reminder",
                                  "System Notification"}));
    // The same relative path is counted in img src attributes by system_notification_layout.
    QCOMPARE(SYSTEM_NOTIFICATION_LOGO(), QStringLiteral("resources/template-images/brand_company_logo.png"));
}

// The rows show the matching rule. A lowercase language prefix selects the translation, with or
// without a region after a hyphen (de-AT, pt-BR). Upper case, a leading blank, an unknown code and
// the empty string all fall back to English.
void TemplatePresetsTest::language_selection_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("subject");
    const QString english = "{mm}/{yyyy} highlights for {FirstName|there}";
    const QString german = "{mm}/{yyyy} Neuigkeiten fuer {FirstName|Sie}";
    QTest::newRow("de") << "de" << german;
    QTest::newRow("regional German") << "de-AT" << german;
    QTest::newRow("upper case is English") << "DE" << english;
    QTest::newRow("leading blank is English") << " de" << english;
    QTest::newRow("en") << "en" << english;
    QTest::newRow("unknown") << "nl" << english;
    QTest::newRow("empty") << "" << english;
    QTest::newRow("ru") << "ru" << QString::fromUtf8("Новости {mm}/{yyyy} для {FirstName|вас}");
    QTest::newRow("pt-BR") << "pt-BR" << "{mm}/{yyyy} novidades para {FirstName|voce}";
}

void TemplatePresetsTest::language_selection() {
    QFETCH(QString, code);
    QFETCH(QString, subject);
    QCOMPARE(preset_content_for_language(preset("newsletter"), code).subject, subject);
}

void TemplatePresetsTest::empty_preset_stays_empty() {
    // PresetContent{} is the default-constructed payload, so every field of the empty preset must
    // stay empty in all eight languages.
    for (const QString &code : LANGUAGES) QCOMPARE(preset_content_for_language(preset("empty"), code), PresetContent{});
}

// A blank address-book row, today's date and no sender: every placeholder must resolve.
void TemplatePresetsTest::every_preset_renders_in_every_language() {
    const MailTemplateService service;
    // The fixed date makes 2026 the year expected in subjects. FirstName and email are present but
    // empty, so the rendered text must not keep any brace for them either.
    Json context = build_datetime_template_context(QDateTime(QDate(2026, 3, 7), QTime(9, 0)));
    context["FirstName"] = "";
    context["email"] = "";
    for (const TemplatePreset &record : DEFAULT_TEMPLATE_PRESETS()) {
        for (const QString &code : LANGUAGES) {
            const PresetContent content = preset_content_for_language(record, code);
            // Copies the payload into a MailTemplate because render_bundle takes a template, so
            // preset texts go through the same rendering path as stored templates.
            MailTemplate variant;
            variant.subject_template = content.subject;
            variant.heading_html = content.heading_html;
            variant.body_html = content.body_html;
            variant.signature_html = content.signature_html;
            variant.plain_text_template = content.plain_text;
            const RenderedBundle bundle = service.render_bundle(variant, context);
            const QString where = record.key + QLatin1Char('/') + code;
            // Any brace left in the subject, HTML or text means a placeholder was not resolved;
            // where names the preset and language in the failure, for example invoice/ru.
            for (const QString &text : {bundle.subject, bundle.html, bundle.text}) {
                QVERIFY2(!text.contains(QLatin1Char('{')) && !text.contains(QLatin1Char('}')), qPrintable(where));
            }
            // The empty preset renders to empty strings, so only the brace check applies to it.
            if (record.key == QLatin1String("empty")) continue;
            QVERIFY2(!bundle.subject.isEmpty() && !bundle.html.isEmpty() && !bundle.text.isEmpty(), qPrintable(where));
            // The context has no sender, so the website line of the sender block falls back to its
            // default and must be the very end of every plain-text rendering.
            QVERIFY2(bundle.text.endsWith(QStringLiteral("https://www.example.com")), qPrintable(where));
            // Every subject but the payment reminder's names the date.
            QVERIFY2(bundle.subject.contains(QStringLiteral("2026")) != (record.key == "payment_reminder"),
                     qPrintable(where));
        }
    }
}

void TemplatePresetsTest::sender_block_closes_every_preset() {
    // The expected HTML sender block for every preset except the system notification. That
    // preset's signature instead ends in a table row with its own link colour.
    const QString plain_block = QStringLiteral(
        "<div style=\"margin-top:16px;font-size:13px;line-height:1.6;\"><div style=\"font-weight:700;\">"
        "{sender.FirstName|Alex} {sender.LastName|Morgan}</div><div>{sender.company|Sender Company}</div>"
        "<div>{sender.phone|+1 212 555 0142}</div><div><a href=\"{sender.website|https://www.example.com}\" "
        "style=\"color:inherit;text-decoration:none;\">{sender.website|https://www.example.com}</a></div></div>");
    for (const TemplatePreset &record : DEFAULT_TEMPLATE_PRESETS()) {
        if (record.key == QLatin1String("empty")) continue;
        for (const QString &code : LANGUAGES) {
            const PresetContent content = preset_content_for_language(record, code);
            const QString where = record.key + QLatin1Char('/') + code;
            // The block must be appended after one empty line, and the text must not begin with a
            // newline.
            QVERIFY2(content.plain_text.endsWith(QStringLiteral("\n\n") + SENDER_LINES), qPrintable(where));
            QVERIFY2(!content.plain_text.startsWith(QLatin1Char('\n')), qPrintable(where));
            if (record.key == QLatin1String("system_notification"))
                QVERIFY2(content.signature_html.endsWith(QStringLiteral(
                             "<div><a href=\"{sender.website|https://www.example.com}\" "
                             "style=\"color:#0f5bb5;text-decoration:none;\">{sender.website|https://www.example.com}"
                             "</a></div></td></tr></table>")),
                         qPrintable(where));
            else
                QVERIFY2(content.signature_html.endsWith(plain_block), qPrintable(where));
        }
    }
    // A payload with only a plain text gets the lines after one empty line; one with nothing else
    // gets the four lines alone.
    PresetContent only_subject;
    only_subject.subject = "S";
    // With only a subject set, the plain text becomes the four sender lines alone, with no leading
    // empty line.
    QCOMPARE(_with_sender_preset_example(only_subject).plain_text, SENDER_LINES);
    PresetContent blank;
    blank.plain_text = "  \n ";
    // A payload with no subject and a plain text of only blanks and newlines comes back equal to
    // its input, blanks included.
    QCOMPARE(_with_sender_preset_example(blank), blank);
}

void TemplatePresetsTest::layout_alignment_and_surfaces() {
    const TemplatePreset &newsletter = preset("newsletter");
    const PresetContent german = preset_content_for_language(newsletter, "de");
    QVERIFY(german.plain_text.startsWith(QStringLiteral("Hallo {FirstName|Sie},")));
    // The German heading equals the English heading after normalize_html, while the body is
    // compared raw, so normalization left this body unchanged. The signature shows the #fff8ec
    // surface replaced by the #f6ecd9 background with a #ddc9a2 border.
    QCOMPARE(german.heading_html, normalize_html(newsletter.heading_html));
    QCOMPARE(german.body_html, newsletter.body_html);
    QVERIFY(!german.signature_html.contains(QStringLiteral("background:#fff8ec;")));
    QVERIFY(german.signature_html.contains(QStringLiteral("background:#f6ecd9; border:1px solid #ddc9a2;")));

    // The order update's colours have no match: its HTML is unchanged but for the sender block.
    const TemplatePreset &order = preset("order_update");
    const PresetContent order_en = preset_content_for_language(order, "en");
    QCOMPARE(order_en.heading_html, order.heading_html);
    QCOMPARE(order_en.body_html, order.body_html);
    // startsWith rather than equality, because the sender block is appended after the preset's own
    // signature.
    QVERIFY(order_en.signature_html.startsWith(order.signature_html));

    const PresetContent reminder = preset_content_for_language(preset("payment_reminder"), "en");
    // The reminder's surfaces are rewritten as well. In the body the added border lands before the
    // existing one, so one style carries two border declarations.
    QVERIFY(reminder.heading_html.contains(
        QStringLiteral("style=\"background:#f8ebe8; border:1px solid #e5c8c1;padding:22px 24px;\"")));
    QVERIFY(reminder.body_html.contains(QStringLiteral(
        "style=\"background:#f7e6e2; border:1px solid #e6c1ba;border:1px solid #efc3be;border-radius:14px;")));
    const PresetContent reminder_fr = preset_content_for_language(preset("payment_reminder"), "fr");
    // French reuses the English heading HTML unchanged; only texts such as the subject differ.
    QCOMPARE(reminder_fr.heading_html, reminder.heading_html);
    QCOMPARE(reminder_fr.subject, QStringLiteral("Rappel: suivi de compte pour {FirstName|Client}"));

    // Worked example of normalize_html. background:#ffffff; becomes #f7f1e8 with an added border.
    // background: #ffffff; with a space after the colon is left alone. background:#f5f9ff; becomes
    // #edf3fb with its own border. So matching is on the exact text.
    QCOMPARE(normalize_html("a background:#ffffff; b background: #ffffff; background:#f5f9ff;"),
             QStringLiteral("a background:#f7f1e8; border:1px solid #e3d6c2; b background: #ffffff; "
                            "background:#edf3fb; border:1px solid #cfddf0;"));
}

void TemplatePresetsTest::invoice_is_translated() {
    const TemplatePreset &invoice = preset("invoice");
    const PresetContent russian = preset_content_for_language(invoice, "ru");
    // The Russian heading is just the normalized English heading, while the body, signature and
    // plain text carry Russian wording and fallbacks.
    QCOMPARE(russian.heading_html, normalize_html(invoice.heading_html));
    QVERIFY(russian.heading_html.contains(QStringLiteral("background:#edf3fb; border:1px solid #cfddf0;border:1px")));
    QVERIFY(russian.body_html.startsWith(QStringLiteral("<div style=\"color:#243648;line-height:1.7;\">")));
    QVERIFY(russian.body_html.contains(QString::fromUtf8("{FirstName|Клиент}")));
    QVERIFY(russian.body_html.contains(QString::fromUtf8("{email|недоступен}")));
    // The signature opens with the preset's own team block, and the appended sender block follows
    // directly, starting with its margin-top:16px div.
    QVERIFY(russian.signature_html.startsWith(
        QStringLiteral("<div style=\"margin-top:20px;padding-top:12px;border-top:2px solid #dbe5f0;color:#41586f;"
                       "font-size:13px;\"><div style=\"font-weight:700;color:#173d68;\">Alderbrook Billing Team</div>"
                       "</div><div style=\"margin-top:16px;")));
    QVERIFY(russian.plain_text.startsWith(QString::fromUtf8("Ваш счёт")));

    const PresetContent german = preset_content_for_language(invoice, "de");
    QVERIFY(german.heading_html.contains(QStringLiteral("{FirstName|Kunde} &lt;{email|nicht verfuegbar}&gt;")));
    QVERIFY(german.body_html.contains(QStringLiteral("<p style=\"margin:0;\">")));
    QVERIFY(german.signature_html.contains(QStringLiteral("mailto:billing@example.com")));
    // The five extra newlines are exactly the appended blank-line separator plus the three breaks
    // inside SENDER_LINES. So the German text has as many lines as the English source.
    QCOMPARE(german.plain_text.count(QLatin1Char('\n')), invoice.plain_text.count(QLatin1Char('\n')) + 5);
}

void TemplatePresetsTest::system_notification_layout() {
    const TemplatePreset &notification = preset("system_notification");
    for (const QString &code : LANGUAGES) {
        const PresetContent content = preset_content_for_language(notification, code);
        // Heading and body of the system notification pass through unchanged in every language.
        // The logo appears exactly twice across heading, body and signature, with no other image.
        QCOMPARE(content.heading_html, notification.heading_html);
        QCOMPARE(content.body_html, notification.body_html);
        const QString all = content.heading_html + content.body_html + content.signature_html;
        QCOMPARE(all.count(QStringLiteral("src=\"resources/template-images/brand_company_logo.png\"")), 2);
        QCOMPARE(all.count(QStringLiteral("<img")), 2);
        QVERIFY(content.body_html.contains(QStringLiteral("background:#ffffff;")));
        // #f7f1e8 is what normalize_html puts in place of background:#ffffff;, so its absence
        // shows this preset's white background is not normalized.
        QVERIFY(!all.contains(QStringLiteral("#f7f1e8")));
    }
    QVERIFY(notification.heading_html.contains(QStringLiteral(
        "<td align=\"center\" valign=\"middle\" style=\"background:#0f5bb5;padding:28px 24px;text-align:center;"
        "font-size:22px;line-height:1.35;font-weight:700;color:#ffffff;mso-line-height-rule:exactly;\">"
        "System Notification</td>")));

    // The rights line shows the year and the sender's company, or "Company".
    const MailTemplateService service;
    // The fixed date makes 2031 the year expected in the rights line.
    Json context = build_datetime_template_context(QDateTime(QDate(2031, 1, 2), QTime(8, 0)));
    const QString signature = build_system_notification_signature("Contact");
    // With no sender in the context, the company falls back to Company.
    QVERIFY(service.render(signature, context, true).contains(QStringLiteral("&copy; 2031 Company. All rights reserved.")));
    // Rendered with true, the ampersand in the company comes out as &amp; in the expected text.
    context["sender"] = {{"company", "Acme & Co"}};
    QVERIFY(service.render(signature, context, true)
                .contains(QStringLiteral("&copy; 2031 Acme &amp; Co. All rights reserved.")));
}

// Runs with a non-GUI application object, since only strings and rendering are checked.
QTEST_GUILESS_MAIN(TemplatePresetsTest)
#include "tst_template_presets.moc"
