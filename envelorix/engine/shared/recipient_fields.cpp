/*
 * Renders a workflow's recipient fields for one mail and reads fallback addresses from an
 * address-book row. render_braces does the core work. It walks each "{key}" or "{key|fallback}"
 * match, looks the key up in a JSON context through context_value, and hands each stretch of text
 * to a callback. render_brace_template joins those stretches into one text, and
 * render_brace_pattern groups them into filled and typed pieces. render_recipient_config renders
 * the to, cc, bcc and reply_to entries with the date keys of base_context hidden, and
 * recipients_from_row then fills each field still empty from the row's columns through
 * recipient_field_value.
 */
#include "envelorix/engine/shared/recipient_fields.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/services/workflow_config_rules.h"

#include <QRegularExpression>
#include <functional>
#include <map>

namespace envelorix {

namespace {

const QRegularExpression &brace_placeholder() {
    // Group 1 is the key, with no brace or bar; group 2, when present, is the bar and the fallback
    // after it. "{name|friend}" gives "name" and "|friend", and "{a{b}}" matches only "{b}".
    static const QRegularExpression pattern(QStringLiteral("\\{([^{}|]+)(\\|[^{}]*)?\\}"));
    return pattern;
}

QString normalized_key(const QString &key) {
    // Lower case first, then each blank or hyphen becomes an underscore, so "First Name" and
    // "first-name" both give "first_name".
    QString out = key.toLower();
    for (QChar &c : out)
        if (c.isSpace() || c == QLatin1Char('-')) c = QLatin1Char('_');
    return out;
}

// Case-insensitive comparison of a row key with a wanted column, blanks around ignored.
bool same_column(const QString &key, const QString &wanted) {
    return key.trimmed().toLower() == wanted.trimmed().toLower();
}

}  // namespace

namespace {

// The value a placeholder's key stands for: the last member whose key (blanks around ignored)
// is `wanted`, else the first whose key in lower case or normalized is; none when none is.
// Members whose key `skip` names are not there. Looked up for each placeholder rather than
// every member converted ahead: a context holds a message's body, hundreds of megabytes.
const Json *context_value(const Json &context, const QString &wanted, const std::function<bool(const std::string &)> &skip) {
    if (!context.is_object()) return nullptr;
    const Json *exact = nullptr;
    const Json *alias = nullptr;
    for (auto it = context.begin(); it != context.end(); ++it) {
        if (skip && skip(it.key())) continue;
        const QString key = QString::fromStdString(it.key()).trimmed();
        if (key.isEmpty()) continue;
        // Assigned on every hit, so the last exact key wins, while an alias keeps the first one
        // found.
        if (key == wanted) exact = &it.value();
        else if (!alias && (key.toLower() == wanted || normalized_key(key) == wanted)) alias = &it.value();
    }
    return exact ? exact : alias;
}

// Fills the placeholders of `value`, handing each stretch to `take` with whether it is a value
// that filled a placeholder (true) or text as written, a fallback included (false).
template <typename Take>
void render_braces(const QString &value, const Json &context, Take take,
                   const std::function<bool(const std::string &)> &skip = {}) {
    if (value.isEmpty()) return;
    auto lookup = [&](const QString &raw) -> QString {
        const QString key = raw.trimmed();
        for (const QString &candidate : {key, key.toLower(), normalized_key(key)})
            if (const Json *found = context_value(context, candidate, skip)) return value_text(*found);
        return QString();
    };
    qsizetype last = 0;
    auto matches = brace_placeholder().globalMatch(value);
    while (matches.hasNext()) {
        const auto match = matches.next();
        take(QStringView(value).mid(last, match.capturedStart() - last), false);
        last = match.capturedEnd();
        const QString found = lookup(match.captured(1));
        // A value whose text is empty counts as not found. "{name|friend}" with name "" yields
        // "friend", and "{name}" is left as written; mid(1) drops the bar.
        if (!found.isEmpty())
            take(QStringView(found), true);
        else if (match.capturedStart(2) >= 0)
            take(match.capturedView(2).mid(1), false);
        else
            take(match.capturedView(0), false);
    }
    // The text after the last placeholder, or the whole value when there is none.
    take(QStringView(value).mid(last), false);
}

}  // namespace

QString render_brace_template(const QString &value, const Json &context) {
    QString out;
    render_braces(value, context, [&out](QStringView text, bool) { out += text; });
    return out;
}

PatternText render_brace_pattern(const QString &value, const Json &context) {
    PatternText out;
    render_braces(value, context, [&out](QStringView text, bool filled) {
        if (text.isEmpty()) return;
        // Adjacent stretches of the same kind are merged and empty ones dropped: "a{x}{y}b" with x
        // "1" and y "2" gives ("a", typed), ("12", filled), ("b", typed).
        if (!out.empty() && out.back().value == filled)
            out.back().text += text;
        else
            out.push_back(PatternPiece{text.toString(), filled});
    });
    return out;
}

Json base_context() { return build_datetime_template_context(); }


QString join_addresses(const Json &value) {
    if (value.is_null()) return QString();
    // Blank items are left out: ["a@x", " ", "b@y"] gives "a@x, b@y", and null gives empty text.
    if (value.is_array()) {
        QStringList items;
        for (const Json &item : value) {
            const QString text = value_text(item).trimmed();
            if (!text.isEmpty()) items << text;
        }
        return items.join(QStringLiteral(", "));
    }
    return value_text(value).trimmed();
}

QString first_non_empty(std::initializer_list<Json> values) {
    for (const Json &value : values) {
        const QString text = join_addresses(value);
        if (!text.trimmed().isEmpty()) return text;
    }
    return QString();
}

QString recipient_field_value(const Json &row, const QString &field_name) {
    if (!row.is_object()) return QString();
    auto exact = row.find(field_name.toStdString());
    // The key as given is tried first; failing that, any key equal to it after trimming and
    // lower-casing, so " To " serves for "to". Blank values are passed over, so a later column
    // with the same name can still supply the address.
    if (exact != row.end()) {
        const QString text = join_addresses(*exact);
        if (!text.trimmed().isEmpty()) return text;
    }
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (!same_column(QString::fromStdString(it.key()), field_name)) continue;
        const QString text = join_addresses(it.value());
        if (!text.trimmed().isEmpty()) return text;
    }
    return QString();
}

QString extract_email_address(const QString &value) {
    static const QRegularExpression angle(QStringLiteral("<([^>]+)>"));
    const auto match = angle.match(value);
    // "Ann <a@x>" gives "a@x"; text without angle brackets comes back trimmed whole.
    if (match.hasMatch()) return match.captured(1).trimmed();
    return value.trimmed();
}


Json recipient_render_context(const Json &context) {
    Json out = context.is_object() ? context : Json::object();
    const Json dates = base_context();
    // Every key that base_context defines is erased from the copy.
    for (auto it = dates.begin(); it != dates.end(); ++it) out.erase(it.key());
    return out;
}

Recipients render_recipient_config(const Json &recipient_config, const Json &context) {
    const Json config = recipient_config.is_object() ? recipient_config : Json::object();
    // As recipient_render_context gives it, without a copy of the context (and the body in it).
    const Json dates = base_context();
    // Keys of the date context are skipped during lookup, to the same effect as rendering with
    // recipient_render_context.
    const auto is_date = [&dates](const std::string &key) { return dates.contains(key); };
    auto field = [&](const char *key) {
        auto it = config.find(key);
        QString out;
        // A missing entry renders as empty text; an array is joined first, so each of its
        // addresses may hold placeholders.
        render_braces(it == config.end() ? QString() : join_addresses(*it), context,
                      [&out](QStringView text, bool) { out += text; }, is_date);
        return out;
    };
    Recipients out;
    out.to = split_addresses(field("to"));
    out.cc = split_addresses(field("cc"));
    out.bcc = split_addresses(field("bcc"));
    // reply_to stays a single trimmed text and is not split into a list.
    out.reply_to = field("reply_to").trimmed();
    return out;
}

QString infer_filename_lookup_key(const Json &config) {
    const QStringList keys = filename_placeholder_keys(config);
    return keys.isEmpty() ? QString() : keys.first();
}

QStringList filename_placeholder_keys(const Json &config) {
    QString pattern = config_text(config_section(config, "filters"), "filename_pattern").trimmed();
    // A blank or missing pattern counts as "*".
    if (pattern.isEmpty()) pattern = QStringLiteral("*");
    return workflow_rules::filename_lookup_keys(pattern);
}

Recipients recipients_from_row(const Json &recipient_config, const Json &context, const Json &row) {
    Recipients rendered = render_recipient_config(recipient_config, context);
    // Only fields the config left empty after rendering are filled from the row, and the row's
    // "to" column wins over "email".
    if (rendered.to.isEmpty())
        rendered.to = split_addresses(first_non_empty(
            {Json(recipient_field_value(row, QStringLiteral("to"))), Json(recipient_field_value(row, QStringLiteral("email")))}));
    if (rendered.cc.isEmpty()) rendered.cc = split_addresses(recipient_field_value(row, QStringLiteral("cc")));
    if (rendered.bcc.isEmpty()) rendered.bcc = split_addresses(recipient_field_value(row, QStringLiteral("bcc")));
    if (rendered.reply_to.isEmpty()) rendered.reply_to = recipient_field_value(row, QStringLiteral("reply_to")).trimmed();
    return rendered;
}


std::vector<std::pair<QString, QStringList>> recipient_columns_from_config(const Json &recipients) {
    std::vector<std::pair<QString, QStringList>> out;
    // Always four pairs, in this order, even for a config that is not an object, whose fields then
    // all read as empty text.
    for (const char *field : {"to", "cc", "bcc", "reply_to"}) {
        auto it = recipients.is_object() ? recipients.find(field) : recipients.end();
        const QString text = it == recipients.end() ? QString() : join_addresses(*it);
        out.emplace_back(QString::fromLatin1(field), workflow_rules::placeholder_columns_in_value(text.trimmed()));
    }
    return out;
}

}  // namespace envelorix
