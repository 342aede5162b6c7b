#include "envelorix/engine/shared/message_rules.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/services/workflow_config_rules.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>

namespace envelorix {

namespace {

// The value matched literally. Like the usual escape of regular-expression syntax, but ","
// stays as it is and only syntax characters are touched.
QString regex_literal(const QString &value) {
    static const QString special = QStringLiteral("()[]{}?*+-|^$\\.&~# \t\n\r\v\f");
    QString out;
    out.reserve(value.size() * 2);
    for (const QChar c : value) {
        if (special.contains(c)) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c.unicode() < 0x20) {
            out += QStringLiteral("\\x{%1}").arg(c.unicode(), 0, 16);
        } else {
            out += c;
        }
    }
    return out;
}

// The first word of a header value, lower-cased, quotes dropped: "auto-replied; x=1" gives
// "auto-replied", and "\"Bulk\"" gives "bulk".
QString header_keyword(const QString &value) {
    static const QRegularExpression end(QStringLiteral("[;(\\s]"));
    QString text = value.simplified();
    if (text.startsWith(QLatin1Char('"'))) {
        const qsizetype close = text.indexOf(QLatin1Char('"'), 1);
        text = text.mid(1, close < 0 ? -1 : close - 1).trimmed();
    }
    return text.left(text.indexOf(end) < 0 ? text.size() : text.indexOf(end)).toLower();
}

// Where an answer goes: the first mailbox of From as the reader read it; when it found none, the
// address between the first angle brackets of From, else the whole From text.
QString sender_address(const FetchedMessage &message) {
    return message.sender.isEmpty() ? extract_email_address(message.from) : message.sender;
}

QString one_line(QString value) {
    value.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return value.remove(QChar(0));
}

}  // namespace

bool is_automatic_message(const FetchedMessage &message) {
    if (!message.x_envelorix_generated.trimmed().isEmpty()) return true;
    const QString auto_submitted = header_keyword(message.auto_submitted);
    if (!auto_submitted.isEmpty() && auto_submitted != QLatin1String("no")) return true;
    static const QStringList mass_precedence = {QStringLiteral("bulk"), QStringLiteral("junk"), QStringLiteral("list"),
                                                QStringLiteral("auto_reply")};
    if (mass_precedence.contains(header_keyword(message.precedence))) return true;
    // Mail of a list, and the older marker of automatic replies.
    if (!message.list_id.trimmed().isEmpty()) return true;
    const QString autoreply = header_keyword(message.x_autoreply);
    if (!autoreply.isEmpty() && autoreply != QLatin1String("no")) return true;
    QString return_path = message.return_path;
    return_path.remove(QRegularExpression(QStringLiteral("\\s")));
    if (return_path == QLatin1String("<>")) return true;
    const QString sender = sender_address(message).toLower();
    const QString local_part = sender.left(sender.indexOf(QLatin1Char('@')));
    return local_part == QLatin1String("mailer-daemon") || local_part == QLatin1String("postmaster");
}

QStringList split_regex_rules(const QString &rule) {
    QStringList parts;
    for (const QString &piece : rule.split(QLatin1Char(',')))
        if (!piece.trimmed().isEmpty()) parts << piece.trimmed();
    return parts;
}

QString RuleCheck::unchecked_text() const {
    // One text for each field, so that the field is named in every language.
    const QString text =
        field == QLatin1String("sender")
            ? QStringLiteral("The rule '{rule}' could not be checked against the sender: it needs more memory, steps or "
                             "time than the fixed budget of a rule check.")
        : field == QLatin1String("subject")
            ? QStringLiteral("The rule '{rule}' could not be checked against the subject: it needs more memory, steps "
                             "or time than the fixed budget of a rule check.")
            : QStringLiteral("The rule '{rule}' could not be checked against the body: it needs more memory, steps or "
                             "time than the fixed budget of a rule check.");
    return english_format(text, {{QStringLiteral("rule"), alternative}});
}

RuleCheck both_hold(const RuleCheck &first, const RuleCheck &second) {
    if (first.outcome == MatchOutcome::NoMatch) return first;
    if (second.outcome == MatchOutcome::NoMatch) return second;
    return first.outcome == MatchOutcome::Unchecked ? first : second;
}

RuleCheck check_regex_rules(const QString &rule, QStringView value, const Json &context) {
    MatchBudget budget(BoundedRegex::TIME_LIMIT_MS);
    return check_regex_rules(rule, value, context, budget);
}

RuleCheck check_regex_rules(const QString &rule, QStringView value, const Json &context, MatchBudget &budget) {
    bool any_part = false;
    RuleCheck result{MatchOutcome::NoMatch, {}, {}};
    for (const QString &piece : split_regex_rules(rule)) {
        const QString part = render_regex_rule_template(piece, context).trimmed();
        if (part.isEmpty()) continue;
        any_part = true;
        const BoundedRegex expression(part, BoundedRegex::CaseInsensitive | BoundedRegex::UnicodeProperties);
        if (!expression.is_valid())
            throw AppError(QStringLiteral("The rule '%1' is not a valid regular expression: %2")
                               .arg(part, expression.error_string()),
                           ErrorKind::Check);
        switch (expression.search(value, budget)) {
        case MatchOutcome::Match:
            return {};
        case MatchOutcome::Unchecked:
            if (result.outcome != MatchOutcome::Unchecked) result = {MatchOutcome::Unchecked, piece, {}};
            break;
        case MatchOutcome::NoMatch:
            break;
        }
    }
    return any_part ? result : RuleCheck{};
}

QString rule_header_text(const QString &header) {
    QString text = header.contains(QLatin1String("=?")) ? decoded_header_text(header.toUtf8()) : header;
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString render_regex_rule_template(const QString &rule, const Json &context) {
    QString out = rule;
    if (!context.is_object()) return out;
    for (auto it = context.begin(); it != context.end(); ++it) {
        if (it->is_object()) continue;
        const QString placeholder = QLatin1Char('{') + QString::fromStdString(it.key()) + QLatin1Char('}');
        if (out.contains(placeholder)) out.replace(placeholder, regex_literal(value_text(it.value())));
    }
    return out;
}

QStringList responder_rule_placeholder_names(const Json &mailbox) {
    QStringList names;
    for (const char *rule : {"sender_regex", "subject_regex", "body_regex"})
        for (const QString &name : workflow_rules::placeholder_columns_in_value(config_text(mailbox, rule).trimmed()))
            if (!names.contains(name)) names << name;
    return names;
}

namespace {

// A large body is worked on in pieces of this size, and a stop is looked at between them: on a
// busy machine a body of 100 MB takes seconds to convert or copy, longer than a quit may wait.
constexpr qsizetype BODY_PIECE = qsizetype(1) << 22;

// Calls `take` with the text in pieces that never split a surrogate pair.
template <typename Take>
void in_pieces(QStringView text, const std::function<bool()> &stop, Take take) {
    while (!text.isEmpty()) {
        check_reading_stopped(stop);
        qsizetype length = std::min(BODY_PIECE, text.size());
        if (length < text.size() && text[length - 1].isHighSurrogate()) --length;  // a pair stays whole
        take(text.first(length));
        text = text.sliced(length);
    }
}

std::string utf8_in_pieces(QStringView text, const std::function<bool()> &stop) {
    std::string out;
    out.reserve(std::size_t(text.size()));
    in_pieces(text, stop, [&out](QStringView piece) {
        const QByteArray utf8 = piece.toUtf8();
        out.append(utf8.constData(), std::size_t(utf8.size()));
    });
    return out;
}

std::string copy_in_pieces(const std::string &text, const std::function<bool()> &stop) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); at += std::size_t(BODY_PIECE)) {
        check_reading_stopped(stop);
        out.append(text, at, std::size_t(BODY_PIECE));
    }
    return out;
}

}  // namespace

Json build_email_context(const FetchedMessage &message, const std::function<bool()> &stop) {
    static const QRegularExpression quotes(QStringLiteral("^\"+|\"+$"));
    Json context = base_context();
    const QString sender = sender_address(message);
    QString sender_name = message.from;
    sender_name.replace(QLatin1Char('<') + sender + QLatin1Char('>'), QString());
    sender_name = sender_name.trimmed().remove(quotes);
    context["message_id"] = message.message_id;
    context["internet_message_id"] = message.internet_message_id;
    context["sender_email"] = sender;
    context["responder_email"] = sender;
    context["reply_to"] = sender;
    context["sender_name"] = sender_name;
    context["recipient_email"] = extract_email_address(message.to);
    context["subject"] = message.subject;
    context["original_subject"] = context["subject"];
    // Converted once: a large body costs one conversion, not two.
    std::string body = utf8_in_pieces(message.body, stop);
    std::string original = copy_in_pieces(body, stop);
    context["body"] = std::move(body);
    context["original_body"] = std::move(original);
    context["mail_date"] = message.date;
    context["original_from"] = message.from;
    context["original_to"] = message.to;
    return context;
}

QString message_fingerprint(const FetchedMessage &message, const std::function<bool()> &stop) {
    const QString message_id = message.internet_message_id.trimmed();
    if (!message_id.isEmpty()) return QStringLiteral("message-id:") + unicode_lower(message_id);
    QStringList names = message.attachment_names;
    if (names.isEmpty())
        for (const QString &path : message.attachment_paths)
            if (!path.trimmed().isEmpty()) names << QFileInfo(path).fileName();
    names.sort();
    // The lines' UTF-8 hashed one piece at a time: the body, the large one, is never copied whole.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    const auto add = [&](QStringView text) {
        in_pieces(text, stop, [&hash](QStringView piece) { hash.addData(piece.toUtf8()); });
    };
    add(unicode_lower(message.from.trimmed()));
    hash.addData("\n");
    add(unicode_lower(message.to.trimmed()));
    hash.addData("\n");
    add(QStringView(message.subject).trimmed());
    hash.addData("\n");
    add(QStringView(message.body).trimmed());
    hash.addData("\n");
    add(names.join(QLatin1Char(',')));
    return QStringLiteral("content:") + QString::fromLatin1(hash.result().toHex());
}

std::vector<std::pair<QString, QString>> thread_headers_for_message(const FetchedMessage &message) {
    // A folded header keeps its line breaks as received; the id itself never holds one.
    const QString id = one_line(message.internet_message_id).simplified();
    if (id.isEmpty()) return {};
    return {{QStringLiteral("In-Reply-To"), id}, {QStringLiteral("References"), id}};
}

RenderedBundle compose_forward_email(FetchedMessage &&message) {
    const QString subject = message.subject.trimmed(), from = message.from.trimmed(), to = message.to.trimmed(),
                  date = message.date.trimmed();
    // Views, not copies: a body may be hundreds of megabytes, and each copy costs twice that.
    // Taken over, so that each is let go as soon as the forward holds what it needs of it.
    QString body = std::move(message.body), html = std::move(message.html_body);
    const QStringView text_body = QStringView(body).trimmed();
    RenderedBundle out;
    out.subject = subject.isEmpty() ? QStringLiteral("Forwarded message") : subject;
    if (!out.subject.toLower().startsWith(QLatin1String("fwd:"))) out.subject.prepend(QStringLiteral("Fwd: "));

    const std::vector<std::pair<QString, QString>> headers = {
        {QStringLiteral("From:"), from}, {QStringLiteral("Date:"), date}, {QStringLiteral("Subject:"), subject},
        {QStringLiteral("To:"), to}};
    QStringList lines = {QStringLiteral("---------- Forwarded message ----------")};
    QString block = QStringLiteral("<hr><p><strong>Forwarded message</strong></p>");
    for (const auto &[label, value] : headers) {
        if (value.isEmpty()) continue;
        lines << label + QLatin1Char(' ') + value;
        block += QStringLiteral("<p><strong>%1</strong> %2</p>").arg(label, html_escape_text(value));
    }
    out.text = lines.join(QLatin1Char('\n'));
    if (!text_body.isEmpty()) {
        out.text.reserve(out.text.size() + 2 + text_body.size());
        out.text += QStringLiteral("\n\n");
        out.text += text_body;
    }

    const QStringView fragment = html_body_fragment(html);
    if (!fragment.isEmpty()) {
        body = QString();  // the HTML is written from the message's HTML alone
        // Written once into its full size: each step of a sum would copy the body again.
        const QStringView start = u"<html><body>", end = u"</body></html>";
        out.html.reserve(start.size() + block.size() + fragment.size() + end.size());
        out.html += start;
        out.html += block;
        out.html += fragment;
        out.html += end;
    } else if (!text_body.isEmpty()) {
        out.html.reserve(text_body.size() + text_body.size() / 16 + block.size() + 200);
        out.html += QStringLiteral("<html><body>") + block +
                    QStringLiteral("<pre style=\"white-space:pre-wrap; font-family:Arial, Helvetica, sans-serif;\">");
        append_html_escaped(out.html, text_body);
        out.html += QStringLiteral("</pre></body></html>");
    } else {
        out.html = QStringLiteral("<html><body>") + block + QStringLiteral("</body></html>");
    }
    return out;
}

}  // namespace envelorix
