// The content of the ready-made templates: the English records and, for the seven other
// interface languages, their subjects, plain texts and the translated invoice HTML.
// Firms, magazine, editor and mailboxes are fictitious; mailboxes use reserved example
// domains.

#include "envelorix/services/template_preset_service.h"

#include <QStringList>
#include <map>

namespace envelorix {

namespace {

// Parts are joined with single newlines and no trailing one, so an empty part yields a blank line,
// e.g. {"a", "", "b"} gives "a\n\nb".
QString lines(const QStringList &parts) { return parts.join(QLatin1Char('\n')); }

// --- Newsletter ------------------------------------------------------------------------

const char *NEWSLETTER_HEADING =
    "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
    "style=\"border-collapse:collapse; width:100%;\"><tr>"
    "<td style=\"background:#0d6b65; padding:30px 34px; color:#ffffff;\">"
    "<div style=\"font-size:12px; letter-spacing:2px; text-transform:uppercase; color:#dff4ef;\">Monthly Digest</div>"
    "<div style=\"font-size:30px; font-weight:700; margin-top:10px; color:#ffffff;\">Brightleaf Journal</div>"
    "<div style=\"font-size:15px; margin-top:10px; max-width:520px; line-height:1.5; color:#ffffff;\">"
    "Fresh ideas, practical tips and seasonal picks, gathered for {FirstName|our readers}.</div>"
    "</td></tr></table>";

// Only the English preset uses these newsletter HTML parts. Every other language's newsletter
// comes from text_only and carries no heading, body or signature HTML. Braced placeholders stay
// literal text in every preset.
const char *NEWSLETTER_BODY =
    "<div style=\"padding:24px 10px 4px 10px;color:#23413d;line-height:1.7;\">"
    "<p style=\"margin:0 0 16px 0;\">Hello {FirstName|there},</p>"
    "<p style=\"margin:0 0 20px 0;\">Welcome to the {mm}/{yyyy} edition of the Brightleaf Journal. This month "
    "brings fresh picks for the season, simple care routines and a first look at what comes next.</p>"
    "<div style=\"background:#f3fbfa;border-left:5px solid #0d6b65;padding:16px 18px;margin:0 0 20px 0;\">"
    "<div style=\"font-weight:700;margin-bottom:8px;\">Inside this edition</div>"
    "<div>- Seasonal recommendations for returning customers</div>"
    "<div>- Product care tips that make your favourites last longer</div>"
    "<div>- Early access to next month's featured items</div>"
    "</div>"
    "<p style=\"margin:0;\">Prepared for {email|your contact address} on {dd}.{mm}.{yyyy}.</p>"
    "</div>";

// This is the English newsletter signature block. It is a complete, closed div.
const char *NEWSLETTER_SIGNATURE =
    "<div style=\"margin-top:22px;padding:18px 20px;background:#fff8ec;border-radius:0 16px 16px 16px;"
    "color:#6a5330;\">"
    "<div style=\"font-weight:700;font-size:16px;\">Clara Whitfield</div>"
    "<div style=\"margin-top:4px;\">Editor, Brightleaf Journal</div>"
    "<div style=\"margin-top:8px;\"><a href=\"mailto:newsletter@example.com\" "
    "style=\"color:#8a6235;text-decoration:none;\">newsletter@example.com</a></div>"
    "</div>";

// --- Invoice ---------------------------------------------------------------------------

struct InvoiceHeadingTexts {
    // The texts are UTF-8 byte strings, decoded with fromUtf8 where they are inserted, so
    // non-ASCII translations survive. They go into the HTML unescaped, so each must already be
    // valid HTML text.
    const char *tagline;
    // This is the small uppercase label above the date in the right-hand cell.
    const char *issued;
    // This is the label cell of the customer row.
    const char *customer;
    // This is the text after the bar inside the FirstName placeholder of the customer row.
    const char *customer_fallback;
    // This is the text after the bar inside the email placeholder, shown between the escaped angle
    // brackets.
    const char *email_fallback;
    // This is the label cell of the billing period row, whose value is "{mm}/{yyyy}".
    const char *period;
};

// Builds two tables: a header with the firm name, tagline, issued label and date, then a customer
// row and a billing period row. For example, fallbacks "Kunde" and "nicht verfuegbar" give the
// value "{FirstName|Kunde} &lt;{email|nicht verfuegbar}&gt;".
QString invoice_heading(const InvoiceHeadingTexts &t) {
    // The opening cell tags are shared by both rows. Each use is followed by its text and a
    // closing </td> in the chain below.
    const QString label = QStringLiteral("<td style=\"padding:12px 16px;background:#eff5fb;font-weight:700;color:#29486a;\">");
    const QString value = QStringLiteral("<td style=\"padding:12px 16px;color:#29486a;\">");
    return QStringLiteral(
               "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
               "style=\"border-collapse:collapse;background:#f5f9ff;border:1px solid #d9e7fa;border-radius:16px;\"><tr>"
               "<td style=\"padding:24px 26px;\">"
               "<div style=\"font-size:28px;font-weight:700;color:#173d68;\">Alderbrook Supplies</div>"
               "<div style=\"margin-top:6px;font-size:13px;color:#55779d;\">") +
           QString::fromUtf8(t.tagline) +
           QStringLiteral("</div></td><td style=\"padding:24px 26px;text-align:right;vertical-align:top;\">"
                          "<div style=\"font-size:11px;letter-spacing:1px;text-transform:uppercase;color:#6f8cad;\">") +
           QString::fromUtf8(t.issued) +
           QStringLiteral("</div><div style=\"font-size:16px;font-weight:700;color:#173d68;margin-top:6px;\">"
                          "{dd}.{mm}.{yyyy}</div></td></tr></table>"
                          "<div style=\"height:14px;\"></div>"
                          "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
                          "style=\"border-collapse:collapse;border:1px solid #dbe5f0;\"><tr>") +
           label + QString::fromUtf8(t.customer) + QStringLiteral("</td>") + value + QStringLiteral("{FirstName|") +
           QString::fromUtf8(t.customer_fallback) + QStringLiteral("} &lt;{email|") +
           QString::fromUtf8(t.email_fallback) + QStringLiteral("}&gt;</td></tr><tr>") + label +
           QString::fromUtf8(t.period) + QStringLiteral("</td>") + value +
           QStringLiteral("{mm}/{yyyy}</td></tr></table>");
}

// The heading is built once, on the first call, and kept in a function-local static, which C++
// initialises exactly once even under concurrent calls. Besides the English preset, six language
// tables (es, fr, it, pt, pl, ru) pass this English heading, so only German builds a translated
// one.
const QString &INVOICE_HEADING_EN() {
    static const QString heading = invoice_heading(
        {"Invoice delivery and account support", "Issued", "Customer", "Customer", "not available", "Billing period"});
    return heading;
}

// This is the full English invoice body. The translated invoices use compact_invoice_body instead,
// except German, which has its own body.
const char *INVOICE_BODY =
    "<div style=\"color:#243648;line-height:1.7;\">"
    "<p style=\"margin:0 0 16px 0;\">Hello {FirstName|Customer},</p>"
    "<p style=\"margin:0 0 16px 0;\">Please find your invoice attached to this email. We recommend keeping this "
    "message for your records.</p>"
    "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" "
    "style=\"border-collapse:collapse;margin:8px 0 18px 0;\">"
    "<tr><td style=\"padding:8px 14px 8px 0;font-weight:700;color:#173d68;\">Billing period</td>"
    "<td style=\"padding:8px 0;\">{mm}/{yyyy}</td></tr>"
    "<tr><td style=\"padding:8px 14px 8px 0;font-weight:700;color:#173d68;\">Customer email</td>"
    "<td style=\"padding:8px 0;\">{email|not available}</td></tr>"
    "<tr><td style=\"padding:8px 14px 8px 0;font-weight:700;color:#173d68;\">Prepared</td>"
    "<td style=\"padding:8px 0;\">{dd}.{mm}.{yyyy}</td></tr>"
    "</table>"
    "<p style=\"margin:0;\">If you have any questions about this invoice, simply reply to this email.</p>"
    "</div>";

// This deliberately leaves the outer div open. Each of its three uses in this file (English,
// compact and German signatures) adds its own lines and then the closing "</div>".
const char *INVOICE_SIGNATURE_OPEN =
    "<div style=\"margin-top:20px;padding-top:12px;border-top:2px solid #dbe5f0;color:#41586f;font-size:13px;\">"
    "<div style=\"font-weight:700;color:#173d68;\">Alderbrook Billing Team</div>";
// This is a closed div holding the billing mail link. The English and German signatures include
// it; the compact signature does not.
const char *INVOICE_MAIL_LINK =
    "<div style=\"margin-top:8px;\"><a href=\"mailto:billing@example.com\" "
    "style=\"color:#1b4f8a;text-decoration:none;\">billing@example.com</a></div>";

// The open block, two role lines, the mail link and the closing tag, in that order.
QString invoice_signature_en() {
    return QString::fromUtf8(INVOICE_SIGNATURE_OPEN) +
           QStringLiteral("<div style=\"margin-top:4px;\">Accounts Receivable</div>"
                          "<div style=\"margin-top:4px;\">Finance Department, Alderbrook Supplies</div>") +
           QString::fromUtf8(INVOICE_MAIL_LINK) + QStringLiteral("</div>");
}

// The invoice as the compact languages translate it: greeting, sentence and three labelled lines.
struct CompactInvoiceTexts {
    // The six texts are filled by position in the language tables (greeting, sentence, period,
    // email, email_fallback, prepared). Swapping two would silently put a text in the wrong spot.
    const char *greeting;
    const char *sentence;
    // Labels carry their own colon and spacing, e.g. French "Periode de facturation :", because
    // the body adds only one space after the closing strong tag.
    const char *period;
    const char *email;
    const char *email_fallback;
    const char *prepared;
};

// Produces three paragraphs: the greeting, the sentence, and one paragraph of three bold label and
// value lines joined by <br>. For example, the Italian period label gives "<strong>Periodo di
// fatturazione:</strong> {mm}/{yyyy}". The texts go in unescaped.
QString compact_invoice_body(const CompactInvoiceTexts &t) {
    return QStringLiteral("<div style=\"color:#243648;line-height:1.7;\"><p style=\"margin:0 0 16px 0;\">") +
           QString::fromUtf8(t.greeting) + QStringLiteral("</p><p style=\"margin:0 0 16px 0;\">") +
           QString::fromUtf8(t.sentence) + QStringLiteral("</p><p style=\"margin:0 0 16px 0;\"><strong>") +
           QString::fromUtf8(t.period) + QStringLiteral("</strong> {mm}/{yyyy}<br><strong>") +
           QString::fromUtf8(t.email) + QStringLiteral("</strong> {email|") + QString::fromUtf8(t.email_fallback) +
           QStringLiteral("}<br><strong>") + QString::fromUtf8(t.prepared) +
           QStringLiteral("</strong> {dd}.{mm}.{yyyy}</p></div>");
}

// Only the team-name line, then the closing tag. Unlike the English signature, it has no role
// lines and no mail link.
QString compact_invoice_signature() {
    return QString::fromUtf8(INVOICE_SIGNATURE_OPEN) + QStringLiteral("</div>");
}

// --- Order update ----------------------------------------------------------------------

const char *ORDER_UPDATE_HEADING =
    "<div style=\"padding:0;\">"
    "<div style=\"display:inline-block;background:#f0dfc7;color:#7a4b12;padding:6px 10px;border-radius:999px;"
    "font-size:12px;font-weight:700;letter-spacing:0.5px;text-transform:uppercase;\">Operations Update</div>"
    "<div style=\"margin-top:14px;font-size:28px;font-weight:700;color:#51310d;\">Copperfield Logistics</div>"
    "<div style=\"margin-top:8px;font-size:15px;color:#7a4b12;\">Status update prepared for {FirstName|Customer}</div>"
    "<div style=\"margin-top:18px;background:#fff7ee;border:1px dashed #d2a66d;padding:18px 20px;"
    "border-radius:16px;\">"
    "<div style=\"font-size:13px;color:#8a6332;\">Current status</div>"
    "<div style=\"font-size:24px;font-weight:700;color:#5f3a0f;margin-top:6px;\">In progress</div>"
    "</div></div>";

// The label and value go into the cells as raw HTML. The spaced look between rows comes from the
// separate borders and 8px vertical spacing of the table in order_update_body.
QString order_update_row(const char *label, const char *value) {
    return QStringLiteral("<tr><td style=\"width:140px;padding:10px 14px;background:#f9efe1;border-radius:10px;"
                          "font-weight:700;color:#7a4b12;\">") +
           QString::fromUtf8(label) +
           QStringLiteral("</td><td style=\"padding:10px 14px;background:#fffaf4;border-radius:10px;\">") +
           QString::fromUtf8(value) + QStringLiteral("</td></tr>");
}

// Only the English order update has HTML; every translated order update is text only.
QString order_update_body() {
    // The three rows come in this order: prepared date, contact email with its fallback, next
    // step.
    return QStringLiteral("<div style=\"color:#4f3a22;line-height:1.7;\">"
                          "<p style=\"margin:0 0 14px 0;\">Hello {FirstName|Customer},</p>"
                          "<p style=\"margin:0 0 18px 0;\">Our operations team has a progress update on your "
                          "order.</p>"
                          "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
                          "style=\"border-collapse:separate;border-spacing:0 8px;\">") +
           order_update_row("Prepared", "{dd}.{mm}.{yyyy}") + order_update_row("Contact", "{email|not available}") +
           order_update_row("Next step", "Final confirmation and dispatch planning") +
           QStringLiteral("</table><p style=\"margin:16px 0 0 0;\">Reply to this email if you need a revised "
                          "timeline or more details.</p></div>");
}

// This is the closed English signature block of the order update.
const char *ORDER_UPDATE_SIGNATURE =
    "<div style=\"margin-top:22px;padding-left:14px;border-left:4px solid #c68a4f;color:#6a4a25;\">"
    "<div style=\"font-weight:700;\">Copperfield Operations Desk</div>"
    "<div style=\"margin-top:4px;\">Status and dispatch coordination</div>"
    "<div style=\"margin-top:8px;\"><a href=\"mailto:operations@example.net\" "
    "style=\"color:#8a5a1f;text-decoration:none;\">operations@example.net</a></div>"
    "</div>";

// --- Payment reminder ------------------------------------------------------------------

const char *PAYMENT_REMINDER_HEADING =
    "<div style=\"border:2px solid #c93c2f;border-radius:18px;overflow:hidden;\">"
    "<div style=\"background:#8a1f18;color:#ffffff;padding:18px 24px;font-size:12px;letter-spacing:1px;"
    "text-transform:uppercase;font-weight:700;\">Action requested</div>"
    "<div style=\"background:#fff5f4;padding:22px 24px;\">"
    "<div style=\"font-size:28px;font-weight:700;color:#7a1f19;\">Redstone Services</div>"
    "<div style=\"margin-top:8px;font-size:15px;color:#8a3c35;\">Friendly payment reminder for "
    "{FirstName|Customer}</div>"
    "</div></div>";

// The support address in the summary is fixed text, not a placeholder, so it does not follow the
// sender.
const char *PAYMENT_REMINDER_BODY =
    "<div style=\"color:#542c28;line-height:1.75;\">"
    "<p style=\"margin:0 0 14px 0;\">Hello {FirstName|Customer},</p>"
    "<p style=\"margin:0 0 16px 0;\">This is a friendly reminder that a payment on your account is still open. "
    "If you have already arranged the payment, please ignore this message.</p>"
    "<div style=\"background:#fff0ee;border:1px solid #efc3be;border-radius:14px;padding:16px 18px;"
    "margin:0 0 18px 0;\">"
    "<div style=\"font-weight:700;color:#8a1f18;margin-bottom:8px;\">Reminder summary</div>"
    "<div><strong>Prepared:</strong> {dd}.{mm}.{yyyy}</div>"
    "<div><strong>Customer email:</strong> {email|not available}</div>"
    "<div><strong>Support contact:</strong> accounts@example.org</div>"
    "</div>"
    "<p style=\"margin:0;\">Reply to this email if you need a copy of the invoice or updated payment details.</p>"
    "</div>";

// This is the closed English payment reminder signature.
const char *PAYMENT_REMINDER_SIGNATURE =
    "<div style=\"margin-top:20px;background:#8a1f18;color:#ffffff;padding:16px 18px;"
    "border-radius:14px 14px 4px 14px;\">"
    "<div style=\"font-weight:700;\">Redstone Accounts Team</div>"
    "<div style=\"margin-top:4px;font-size:13px;opacity:0.92;\">Accounts support and payment queries</div>"
    "<div style=\"margin-top:8px;\"><a href=\"mailto:accounts@example.org\" "
    "style=\"color:#ffd9d4;text-decoration:none;\">accounts@example.org</a></div>"
    "</div>";

// --- Other languages -------------------------------------------------------------------

using LanguageTable = std::map<QString, PresetContent>;

// Builds content with only a subject and plain text. Heading, body and signature are left as empty
// strings. Fields follow PresetContent's order: subject, heading, body, signature, plain text.
PresetContent text_only(const char *subject, const QStringList &plain) {
    return {QString::fromUtf8(subject), QString(), QString(), QString(), lines(plain)};
}

// The heading is taken by value and moved into the result. The body and signature always come from
// the compact builders.
PresetContent invoice_payload(const char *subject, QString heading, const CompactInvoiceTexts &body,
                              const QStringList &plain) {
    return {QString::fromUtf8(subject), std::move(heading), compact_invoice_body(body), compact_invoice_signature(),
            lines(plain)};
}

// Keys match the preset keys of DEFAULT_TEMPLATE_PRESETS except "empty", which no language table
// has, so a lookup for it yields empty content. The translated texts here are written without
// accents.
LanguageTable spanish() {
    // Only the invoice has HTML parts, and its heading is the English one.
    return {
        {QStringLiteral("newsletter"),
         text_only("{mm}/{yyyy} novedades para {FirstName|ti}",
                   {"Hola {FirstName|ti},", "", "Bienvenido a la edicion {mm}/{yyyy} del Brightleaf Journal.",
                    "Preparado para: {email|tu direccion de contacto}", "Preparado el: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("invoice"),
         invoice_payload("Aviso de factura para {FirstName|Cliente} - {yyyy}-{mm}-{dd}", INVOICE_HEADING_EN(),
                         {"Hola {FirstName|Cliente},",
                          "Adjuntamos su factura a este correo. Le recomendamos conservar este mensaje.",
                          "Periodo de facturacion:", "Correo electronico:", "no disponible", "Preparado:"},
                         {"Hola {FirstName|Cliente},", "", "Adjuntamos su factura.",
                          "Periodo de facturacion: {mm}/{yyyy}", "Correo electronico: {email|no disponible}",
                          "Preparado: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("order_update"),
         text_only("Actualizacion de estado para {FirstName|Cliente} - {dd}.{mm}.{yyyy}",
                   {"Hola {FirstName|Cliente},", "",
                    "Nuestro equipo de operaciones tiene una actualizacion sobre su pedido.",
                    "Preparado el: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("payment_reminder"),
         text_only("Recordatorio: seguimiento de cuenta para {FirstName|Cliente}",
                   {"Hola {FirstName|Cliente},", "",
                    "Le recordamos amablemente que hay un pago pendiente en su cuenta.",
                    "Preparado el: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("system_notification"),
         text_only("Notificacion del sistema para {FirstName|Usuario} - {yyyy}-{mm}-{dd}",
                   {"Hola {FirstName|Usuario},", "", "Nos complace informarle de que su prompt de IA ha sido aprobado.",
                    "", "Estos son los detalles:", "Prompt de IA: Sample Prompt", "Precio: 0.00 EUR",
                    "Categoria: Audio & Music", "Herramientas: {sender.company|Company} Suite", "",
                    "Si tiene preguntas, contactenos en {sender.email|support@example.com}.", "",
                    "{sender.company|Company}"})},
    };
}

// This has the same five keys and shape as the Spanish table. The invoice uses the compact body
// with French labels.
LanguageTable french() {
    return {
        {QStringLiteral("newsletter"),
         text_only("{mm}/{yyyy} actualites pour {FirstName|vous}",
                   {"Bonjour {FirstName|vous},", "", "Bienvenue dans l'edition {mm}/{yyyy} du Brightleaf Journal.",
                    "Prepare pour : {email|votre adresse de contact}", "Prepare le : {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("invoice"),
         invoice_payload("Avis de facture pour {FirstName|Client} - {yyyy}-{mm}-{dd}", INVOICE_HEADING_EN(),
                         {"Bonjour {FirstName|Client},", "Veuillez trouver votre facture en piece jointe.",
                          "Periode de facturation :", "E-mail :", "non disponible", "Prepare le :"},
                         {"Bonjour {FirstName|Client},", "", "Veuillez trouver votre facture en piece jointe.",
                          "Periode de facturation : {mm}/{yyyy}", "E-mail : {email|non disponible}",
                          "Prepare le : {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("order_update"),
         text_only("Mise a jour de statut pour {FirstName|Client} - {dd}.{mm}.{yyyy}",
                   {"Bonjour {FirstName|Client},", "",
                    "Notre equipe des operations vous envoie une mise a jour sur votre commande.",
                    "Prepare le : {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("payment_reminder"),
         text_only("Rappel: suivi de compte pour {FirstName|Client}",
                   {"Bonjour {FirstName|Client},", "",
                    "Nous vous rappelons aimablement qu'un paiement est encore en attente sur votre compte.",
                    "Prepare le : {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("system_notification"),
         text_only("Notification systeme pour {FirstName|Utilisateur} - {yyyy}-{mm}-{dd}",
                   {"Bonjour {FirstName|Utilisateur},", "",
                    "Nous avons le plaisir de vous informer que votre prompt IA a ete approuve.", "",
                    "Voici les details :", "Prompt IA : Sample Prompt", "Prix : 0.00 EUR",
                    "Categorie : Audio & Music", "Outils : {sender.company|Company} Suite", "",
                    "Si vous avez des questions, contactez-nous a {sender.email|support@example.com}.", "",
                    "{sender.company|Company}"})},
    };
}

// This has the same five keys and shape as the Spanish table. The greeting word differs between
// presets ("Ciao" or "Gentile").
LanguageTable italian() {
    return {
        {QStringLiteral("newsletter"),
         text_only("{mm}/{yyyy} novita per {FirstName|te}",
                   {"Ciao {FirstName|te},", "", "Benvenuto nell'edizione {mm}/{yyyy} del Brightleaf Journal.",
                    "Preparato per: {email|il tuo indirizzo}", "Preparato il: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("invoice"),
         invoice_payload("Avviso fattura per {FirstName|Cliente} - {yyyy}-{mm}-{dd}", INVOICE_HEADING_EN(),
                         {"Gentile {FirstName|Cliente},", "In allegato trova la sua fattura.",
                          "Periodo di fatturazione:", "Email:", "non disponibile", "Preparato il:"},
                         {"Gentile {FirstName|Cliente},", "", "In allegato trova la sua fattura.",
                          "Periodo di fatturazione: {mm}/{yyyy}", "Email: {email|non disponibile}",
                          "Preparato il: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("order_update"),
         text_only("Aggiornamento stato per {FirstName|Cliente} - {dd}.{mm}.{yyyy}",
                   {"Gentile {FirstName|Cliente},", "",
                    "Il nostro team operativo ha un aggiornamento sul suo ordine.", "Preparato il: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("payment_reminder"),
         text_only("Promemoria conto per {FirstName|Cliente}",
                   {"Gentile {FirstName|Cliente},", "",
                    "Le ricordiamo gentilmente che un pagamento sul suo conto risulta ancora aperto.",
                    "Preparato il: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("system_notification"),
         text_only("Notifica di sistema per {FirstName|Utente} - {yyyy}-{mm}-{dd}",
                   {"Ciao {FirstName|Utente},", "", "Siamo lieti di informarti che il tuo prompt AI e stato approvato.",
                    "", "Ecco i dettagli:", "Prompt AI: Sample Prompt", "Prezzo: 0.00 EUR",
                    "Categoria: Audio & Music", "Strumenti: {sender.company|Company} Suite", "",
                    "Per domande, contattaci a {sender.email|support@example.com}.", "",
                    "{sender.company|Company}"})},
    };
}

// This has the same five keys and shape as the Spanish table, again written without accents.
LanguageTable portuguese() {
    return {
        {QStringLiteral("newsletter"),
         text_only("{mm}/{yyyy} novidades para {FirstName|voce}",
                   {"Ola {FirstName|voce},", "", "Bem-vindo a edicao {mm}/{yyyy} do Brightleaf Journal.",
                    "Preparado para: {email|seu endereco}", "Preparado em: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("invoice"),
         invoice_payload("Aviso de fatura para {FirstName|Cliente} - {yyyy}-{mm}-{dd}", INVOICE_HEADING_EN(),
                         {"Ola {FirstName|Cliente},", "Segue em anexo a sua fatura.", "Periodo de faturamento:",
                          "E-mail:", "indisponivel", "Preparado em:"},
                         {"Ola {FirstName|Cliente},", "", "Segue em anexo a sua fatura.",
                          "Periodo de faturamento: {mm}/{yyyy}", "E-mail: {email|indisponivel}",
                          "Preparado em: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("order_update"),
         text_only("Atualizacao de status para {FirstName|Cliente} - {dd}.{mm}.{yyyy}",
                   {"Ola {FirstName|Cliente},", "",
                    "Nossa equipe de operacoes tem uma atualizacao sobre o seu pedido.",
                    "Preparado em: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("payment_reminder"),
         text_only("Lembrete de conta para {FirstName|Cliente}",
                   {"Ola {FirstName|Cliente},", "",
                    "Este e um lembrete amigavel de que ha um pagamento em aberto na sua conta.",
                    "Preparado em: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("system_notification"),
         text_only("Notificacao do sistema para {FirstName|Usuario} - {yyyy}-{mm}-{dd}",
                   {"Ola {FirstName|Usuario},", "", "Temos o prazer de informar que o seu prompt de IA foi aprovado.",
                    "", "Aqui estao os detalhes:", "Prompt de IA: Sample Prompt", "Preco: 0.00 EUR",
                    "Categoria: Audio & Music", "Ferramentas: {sender.company|Company} Suite", "",
                    "Em caso de duvidas, fale conosco em {sender.email|support@example.com}.", "",
                    "{sender.company|Company}"})},
    };
}

// This has the same five keys and shape as the Spanish table. Polish letters are replaced by plain
// ASCII.
LanguageTable polish() {
    return {
        {QStringLiteral("newsletter"),
         text_only("{mm}/{yyyy} nowosci dla {FirstName|Ciebie}",
                   {"Witamy {FirstName|Ciebie},", "", "Zapraszamy do wydania {mm}/{yyyy} Brightleaf Journal.",
                    "Przygotowano dla: {email|Twojego adresu}", "Przygotowano dnia: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("invoice"),
         invoice_payload("Powiadomienie o fakturze dla {FirstName|Klient} - {yyyy}-{mm}-{dd}", INVOICE_HEADING_EN(),
                         {"Dzien dobry {FirstName|Klient},", "W zalaczniku przesylamy Twoja fakture.",
                          "Okres rozliczeniowy:", "E-mail:", "niedostepny", "Przygotowano:"},
                         {"Dzien dobry {FirstName|Klient},", "", "W zalaczniku przesylamy Twoja fakture.",
                          "Okres rozliczeniowy: {mm}/{yyyy}", "E-mail: {email|niedostepny}",
                          "Przygotowano: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("order_update"),
         text_only("Aktualizacja statusu dla {FirstName|Klient} - {dd}.{mm}.{yyyy}",
                   {"Dzien dobry {FirstName|Klient},", "",
                    "Nasz zespol operacyjny przesyla aktualizacje Twojego zamowienia.",
                    "Przygotowano dnia: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("payment_reminder"),
         text_only("Przypomnienie o koncie dla {FirstName|Klient}",
                   {"Dzien dobry {FirstName|Klient},", "", "Uprzejmie przypominamy o otwartej platnosci na Twoim koncie.",
                    "Przygotowano dnia: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("system_notification"),
         text_only("Powiadomienie systemowe dla {FirstName|Uzytkownik} - {yyyy}-{mm}-{dd}",
                   {"Dzien dobry {FirstName|Uzytkownik},", "",
                    "Z przyjemnoscia informujemy, ze Twoj prompt AI zostal zatwierdzony.", "", "Oto szczegoly:",
                    "Prompt AI: Sample Prompt", "Cena: 0.00 EUR", "Kategoria: Audio & Music",
                    "Narzedzia: {sender.company|Company} Suite", "",
                    "W razie pytan napisz do nas: {sender.email|support@example.com}.", "",
                    "{sender.company|Company}"})},
    };
}

// The Cyrillic literals are decoded with fromUtf8, which assumes the narrow literals are stored as
// UTF-8. These plain texts are shorter than the others. For example, the invoice plain text has no
// greeting or email line, and the system notification keeps only three lines and the company
// placeholder.
LanguageTable russian() {
    // The compact invoice body here still carries the greeting and email line even though the
    // plain text drops them.
    return {
        {QStringLiteral("newsletter"),
         text_only("Новости {mm}/{yyyy} для {FirstName|вас}",
                   {"Здравствуйте, {FirstName|вы}.", "", "Добро пожаловать в выпуск {mm}/{yyyy} журнала Brightleaf Journal.",
                    "Подготовлено: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("invoice"),
         invoice_payload("Счёт для {FirstName|Клиент} - {yyyy}-{mm}-{dd}", INVOICE_HEADING_EN(),
                         {"Здравствуйте, {FirstName|Клиент}!", "Ваш счёт приложен к этому письму.",
                          "Расчётный период:", "Электронная почта:", "недоступен", "Подготовлено:"},
                         {"Ваш счёт приложен к этому письму.", "Расчётный период: {mm}/{yyyy}",
                          "Подготовлено: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("order_update"),
         text_only("Обновление статуса - {dd}.{mm}.{yyyy}",
                   {"Наша команда сообщает о ходе выполнения вашего заказа.", "Дата: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("payment_reminder"),
         text_only("Напоминание оплаты для {FirstName|Клиент}",
                   {"Напоминаем об открытом платеже по вашему счёту.", "Дата: {dd}.{mm}.{yyyy}"})},
        {QStringLiteral("system_notification"),
         text_only("Системное уведомление для {FirstName|Пользователь} - {yyyy}-{mm}-{dd}",
                   {"Ваш AI-промпт одобрен.", "Цена: 0.00 EUR", "", "{sender.company|Company}"})},
    };
}

// Unlike the other translations, German builds its own invoice heading, a full body paragraph set
// and a signature with a role line and the mail link.
LanguageTable german() {
    // This is the single German role line. It takes the place of the two English role lines
    // between the open block and the mail link.
    const QString role_line = QStringLiteral("<div style=\"margin-top:4px;\">Debitorenbuchhaltung</div>");
    // Aggregate order is subject, heading, body, signature, plain text. The signature closes the
    // div left open by INVOICE_SIGNATURE_OPEN.
    PresetContent invoice = {
        QStringLiteral("Rechnungshinweis fuer {FirstName|Kunde} - {yyyy}-{mm}-{dd}"),
        invoice_heading({"Rechnungsversand und Kontobetreuung", "Ausgestellt", "Kunde", "Kunde", "nicht verfuegbar",
                         "Abrechnungszeitraum"}),
        QStringLiteral("<div style=\"color:#243648;line-height:1.7;\">"
                       "<p style=\"margin:0 0 16px 0;\">Hallo {FirstName|Kunde},</p>"
                       "<p style=\"margin:0 0 16px 0;\">Ihre Rechnung finden Sie im Anhang dieser E-Mail. Bitte "
                       "bewahren Sie diese Nachricht fuer Ihre Unterlagen auf.</p>"
                       "<p style=\"margin:0 0 16px 0;\"><strong>Abrechnungszeitraum:</strong> {mm}/{yyyy}<br>"
                       "<strong>Kunden-E-Mail:</strong> {email|nicht verfuegbar}<br>"
                       "<strong>Erstellt:</strong> {dd}.{mm}.{yyyy}</p>"
                       "<p style=\"margin:0;\">Bei Fragen zu dieser Rechnung antworten Sie einfach auf diese "
                       "E-Mail.</p></div>"),
        QString::fromUtf8(INVOICE_SIGNATURE_OPEN) + role_line + QString::fromUtf8(INVOICE_MAIL_LINK) +
            QStringLiteral("</div>"),
        lines({"Hallo {FirstName|Kunde},", "", "Ihre Rechnung finden Sie im Anhang.",
               "Abrechnungszeitraum: {mm}/{yyyy}", "Kunden-E-Mail: {email|nicht verfuegbar}",
               "Erstellt: {dd}.{mm}.{yyyy}", "", "Bei Fragen antworten Sie einfach auf diese E-Mail.", "",
               "Alderbrook Billing Team"}),
    };
    // The German newsletter and order update plain texts keep the bullet list, next step and
    // sign-off lines that the other translations leave out. The newsletter still has no HTML.
    return {
        {QStringLiteral("newsletter"),
         text_only("{mm}/{yyyy} Neuigkeiten fuer {FirstName|Sie}",
                   {"Hallo {FirstName|Sie},", "", "Willkommen zur Ausgabe {mm}/{yyyy} des Brightleaf Journal.",
                    "Vorbereitet fuer: {email|Ihre Kontaktadresse}", "Vorbereitet am: {dd}.{mm}.{yyyy}", "",
                    "- Saisonale Empfehlungen fuer wiederkehrende Kunden",
                    "- Pflegetipps, damit Ihre Lieblingsstuecke laenger halten",
                    "- Frueher Zugang zu den Highlights des naechsten Monats", "", "Viele Gruesse,",
                    "Clara Whitfield", "Redakteurin, Brightleaf Journal"})},
        {QStringLiteral("invoice"), invoice},
        {QStringLiteral("order_update"),
         text_only("Statusupdate fuer {FirstName|Kunde} - {dd}.{mm}.{yyyy}",
                   {"Hallo {FirstName|Kunde},", "", "Unser Operations-Team hat ein Update zu Ihrer Bestellung.",
                    "Vorbereitet am: {dd}.{mm}.{yyyy}", "Kontakt-E-Mail: {email|nicht verfuegbar}",
                    "Naechster Schritt: finale Bestaetigung und Versandplanung", "",
                    "Antworten Sie auf diese E-Mail, wenn Sie einen angepassten Zeitplan benoetigen.", "",
                    "Copperfield Operations"})},
        {QStringLiteral("payment_reminder"),
         text_only("Erinnerung: Kontonachverfolgung fuer {FirstName|Kunde}",
                   {"Hallo {FirstName|Kunde},", "",
                    "Dies ist eine freundliche Erinnerung, dass auf Ihrem Konto noch eine Zahlung offen ist.",
                    "Vorbereitet am: {dd}.{mm}.{yyyy}", "Kunden-E-Mail: {email|nicht verfuegbar}",
                    "Support-Kontakt: accounts@example.org", "",
                    "Antworten Sie auf diese E-Mail, wenn Sie eine Rechnungskopie oder aktualisierte "
                    "Zahlungsdaten benoetigen.",
                    "", "Redstone Accounts Team"})},
        {QStringLiteral("system_notification"),
         text_only("Systembenachrichtigung fuer {FirstName|Benutzer} - {yyyy}-{mm}-{dd}",
                   {"Hallo {FirstName|Benutzer},", "",
                    "Wir freuen uns, Ihnen mitzuteilen, dass Ihr KI-Prompt freigegeben wurde.", "",
                    "Hier sind die Details:", "KI-Prompt: Sample Prompt", "Preis: 0.00 EUR",
                    "Kategorie: Audio & Music", "Tools: {sender.company|Company} Suite", "",
                    "Bei Fragen kontaktieren Sie uns unter {sender.email|support@example.com}.", "",
                    "{sender.company|Company}"})},
    };
}

// The map is built on first use, calling each language builder once. It has no "en" entry: English
// content lives only in DEFAULT_TEMPLATE_PRESETS.
const std::map<QString, LanguageTable> &language_tables() {
    static const std::map<QString, LanguageTable> tables = {
        {QStringLiteral("es"), spanish()}, {QStringLiteral("fr"), french()},     {QStringLiteral("it"), italian()},
        {QStringLiteral("pt"), portuguese()}, {QStringLiteral("pl"), polish()}, {QStringLiteral("ru"), russian()},
        {QStringLiteral("de"), german()},
    };
    return tables;
}

}  // namespace

// Six presets, each given as key, display name, subject, heading, body, signature, plain text.
// "empty" has every text empty. The system notification's HTML comes from the
// build_system_notification helpers with English labels.
const std::vector<TemplatePreset> &DEFAULT_TEMPLATE_PRESETS() {
    // This is built once on the first call. Its use of INVOICE_HEADING_EN is also function-local,
    // so no cross-file static order is involved.
    static const std::vector<TemplatePreset> presets = {
        {QStringLiteral("empty"), QStringLiteral("Empty"), {}, {}, {}, {}, {}},
        {QStringLiteral("newsletter"), QStringLiteral("Newsletter"),
         QStringLiteral("{mm}/{yyyy} highlights for {FirstName|there}"), QString::fromUtf8(NEWSLETTER_HEADING),
         QString::fromUtf8(NEWSLETTER_BODY), QString::fromUtf8(NEWSLETTER_SIGNATURE),
         lines({"Hello {FirstName|there},", "", "Welcome to the {mm}/{yyyy} edition of the Brightleaf Journal.",
                "Prepared for: {email|your contact address}", "Prepared on: {dd}.{mm}.{yyyy}", "",
                "- Seasonal recommendations for returning customers",
                "- Product care tips that make your favourites last longer",
                "- Early access to next month's featured items", "", "Best regards,", "Clara Whitfield",
                "Editor, Brightleaf Journal"})},
        {QStringLiteral("invoice"), QStringLiteral("Invoicing"),
         QStringLiteral("Invoice notice for {FirstName|Customer} - {yyyy}-{mm}-{dd}"), INVOICE_HEADING_EN(),
         QString::fromUtf8(INVOICE_BODY), invoice_signature_en(),
         lines({"Hello {FirstName|Customer},", "", "Please find your invoice attached.",
                "Billing period: {mm}/{yyyy}", "Customer email: {email|not available}", "Prepared: {dd}.{mm}.{yyyy}",
                "", "If you have any questions, simply reply to this email.", "", "Alderbrook Billing Team"})},
        {QStringLiteral("order_update"), QStringLiteral("Order Update"),
         QStringLiteral("Status update for {FirstName|Customer} - {dd}.{mm}.{yyyy}"),
         QString::fromUtf8(ORDER_UPDATE_HEADING), order_update_body(), QString::fromUtf8(ORDER_UPDATE_SIGNATURE),
         lines({"Hello {FirstName|Customer},", "", "Our operations team has a progress update on your order.",
                "Prepared on: {dd}.{mm}.{yyyy}", "Contact email: {email|not available}",
                "Next step: final confirmation and dispatch planning", "",
                "Reply to this email if you need a revised timeline.", "", "Copperfield Operations"})},
        {QStringLiteral("payment_reminder"), QStringLiteral("Payment Reminder"),
         QStringLiteral("Reminder: account follow-up for {FirstName|Customer}"),
         QString::fromUtf8(PAYMENT_REMINDER_HEADING), QString::fromUtf8(PAYMENT_REMINDER_BODY),
         QString::fromUtf8(PAYMENT_REMINDER_SIGNATURE),
         lines({"Hello {FirstName|Customer},", "",
                "This is a friendly reminder that a payment on your account is still open.",
                "Prepared on: {dd}.{mm}.{yyyy}", "Customer email: {email|not available}",
                "Support contact: accounts@example.org", "",
                "Reply to this email if you need a copy of the invoice or updated payment details.", "",
                "Redstone Accounts Team"})},
        {QStringLiteral("system_notification"), QStringLiteral("System Notification"),
         QStringLiteral("System notification for {FirstName|User} - {yyyy}-{mm}-{dd}"),
         build_system_notification_heading(QStringLiteral("System Notification")),
         build_system_notification_body(
             QStringLiteral("Hello {FirstName|User}"),
             QStringLiteral("We are happy to let you know that your AI prompt has been approved and is now "
                            "available."),
             QStringLiteral("Here are the details:"), QStringLiteral("AI Prompt:"), QStringLiteral("Price:"),
             QStringLiteral("Category:"), QStringLiteral("Tools:"),
             QStringLiteral("If you have any questions, simply reply to this email. We are happy to help.")),
         build_system_notification_signature(QStringLiteral("If you have questions, contact us at")),
         lines({"Hello {FirstName|User},", "",
                "We are happy to let you know that your AI prompt has been approved and is now available.", "",
                "Here are the details:", "AI Prompt: Sample Prompt", "Price: 0.00 EUR", "Category: Audio & Music",
                "Tools: {sender.company|Company} Suite", "",
                "If you have questions, contact us at {sender.email|support@example.com}.", "",
                "{sender.company|Company}"})},
    };
    return presets;
}

// This is a two-level lookup: language, then preset key. Either miss returns a default
// PresetContent with every text empty. For example, ("de", "invoice") gives the German invoice,
// while ("en", "invoice") and ("fr", "empty") both give empty content.
PresetContent _language_preset_payload(const QString &language, const QString &preset_key) {
    const auto &tables = language_tables();
    const auto table = tables.find(language);
    if (table == tables.end()) return {};
    const auto entry = table->second.find(preset_key);
    // The entry is returned by value, so a caller's changes never reach the shared table.
    return entry == table->second.end() ? PresetContent{} : entry->second;
}

}  // namespace envelorix
