#include "envelorix/services/workflow_config_rules.h"

#include "envelorix/mail/mail_text.h"

#include <QRegularExpression>
#include <QSet>

namespace envelorix::workflow_rules {

namespace {

// A cell as text: null and objects give nothing, a list its items joined by ", ".
QString cell_text(const Json &value) {
    if (value.is_null() || value.is_object()) return QString();
    if (value.is_array()) {
        QStringList items;
        for (const Json &item : value) items << cell_text(item);
        return items.join(QStringLiteral(", "));
    }
    return py_str(value);
}

bool same_column(const QString &key, const QString &wanted) {
    return key.trimmed().toLower() == wanted.trimmed().toLower();
}

const QRegularExpression &placeholder_anywhere() {
    static const QRegularExpression pattern(QStringLiteral("\\{([^{}|]+)\\}"));
    return pattern;
}

}  // namespace

QStringList recipient_tokens(const QString &text) { return split_address_list(text); }

bool is_placeholder_token(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral("^\\{[^{}|]+\\}$"));
    return pattern.match(text.trimmed()).hasMatch();
}

QString placeholder_name(const QString &text) {
    if (!is_placeholder_token(text)) return QString();
    const QString trimmed = text.trimmed();
    return trimmed.mid(1, trimmed.size() - 2).trimmed();
}

bool is_valid_email_token(const QString &text) {
    // The local part may be a quoted string (RFC 5321), which may hold blanks: "john doe"@example.org.
    static const QRegularExpression address(
        QStringLiteral("^(?:\"(?:[^\"\\\\\\r\\n]|\\\\[^\\r\\n])*\"|[^@\\s]+)@[^@\\s]+\\.[^@\\s]+$"),
        QRegularExpression::UseUnicodePropertiesOption);
    return address.match(text.trimmed()).hasMatch();
}

bool is_valid_recipient_token(const QString &text) {
    const std::optional<MailboxText> mailbox = split_mailbox(text);
    if (!mailbox) return false;
    // A separator inside the brackets would make one address of two.
    return is_valid_email_token(mailbox->address) && !mailbox->address.contains(QLatin1Char(',')) &&
           !mailbox->address.contains(QLatin1Char(';'));
}

QStringList placeholder_columns_in_value(const QString &text) {
    QStringList names;
    for (auto it = placeholder_anywhere().globalMatch(text); it.hasNext();) {
        const QString name = it.next().captured(1).trimmed();
        if (!name.isEmpty() && !names.contains(name)) names << name;
    }
    return names;
}

QStringList filename_lookup_keys(const QString &pattern) {
    static const QRegularExpression identifier(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    QStringList keys;
    for (auto it = identifier.globalMatch(pattern); it.hasNext();) keys << it.next().captured(1);
    return keys;
}

QString address_book_row_value(const Json &row, const QString &column) {
    if (!row.is_object()) return QString();
    auto exact = row.find(column.toStdString());
    if (exact != row.end()) {
        const QString text = cell_text(*exact).trimmed();
        if (!text.isEmpty()) return text;
    }
    for (auto it = row.begin(); it != row.end(); ++it)
        if (same_column(QString::fromStdString(it.key()), column)) return cell_text(it.value()).trimmed();
    return QString();
}

namespace {

std::optional<RuleMessage> check_column_addresses(const std::vector<Json> &rows, const QString &column,
                                                  const QString &label, bool empty_fails,
                                                  bool (*is_valid)(const QString &)) {
    int number = 0;
    for (const Json &row : rows) {
        if (!row.is_object()) continue;
        ++number;
        const QString value = address_book_row_value(row, column);
        const QStringList tokens = recipient_tokens(value);
        const FormatArgs values = {{QStringLiteral("label"), label},
                                   {QStringLiteral("row"), QString::number(number)},
                                   {QStringLiteral("value"), value}};
        if (tokens.isEmpty()) {
            if (!empty_fails) continue;
            return RuleMessage{QStringLiteral("workflow.address_book_email_required_row_empty"),
                               QStringLiteral("{label} must contain an email address in every address-book entry. "
                                              "Row {row} is empty."),
                               values};
        }
        for (const QString &token : tokens) {
            if (is_valid(token)) continue;
            return RuleMessage{QStringLiteral("workflow.address_book_email_invalid_row"),
                               QStringLiteral("{label} must contain only valid email addresses in the address book. "
                                              "Row {row} has an invalid value: {value}."),
                               values};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<RuleMessage> check_email_column_values(const std::vector<Json> &rows, const QString &column,
                                                     const QString &label, bool empty_fails) {
    return check_column_addresses(rows, column, label, empty_fails, is_valid_email_token);
}

std::optional<RuleMessage> check_column_uniqueness(const std::vector<Json> &rows, const QString &column,
                                                   const QString &label) {
    QSet<QString> seen;
    QStringList repeated;
    for (const Json &row : rows) {
        if (!row.is_object()) continue;
        const QString value = address_book_row_value(row, column);
        if (value.isEmpty()) continue;
        const QString folded = value.toLower();
        if (!seen.contains(folded)) {
            seen.insert(folded);
        } else if (!repeated.contains(value)) {
            repeated << value;
        }
    }
    if (repeated.isEmpty()) return std::nullopt;
    return RuleMessage{QStringLiteral("workflow.address_book_value_must_be_unique"),
                       QStringLiteral("{label} must be unique across address-book entries. Duplicate values: {values}."),
                       {{QStringLiteral("label"), label}, {QStringLiteral("values"), repeated.join(QStringLiteral(", "))}}};
}

std::optional<FieldFailure> check_recipient_inputs(const std::vector<RecipientField> &fields, bool require_to,
                                                   bool allow_placeholders, const QStringList &allowed_names) {
    QStringList allowed;
    if (allow_placeholders)
        for (const QString &name : allowed_names) allowed << name.trimmed();
    if (require_to && (fields.empty() || fields.front().text.trimmed().isEmpty()))
        return FieldFailure{fields.empty() ? QString() : fields.front().key,
                            {QStringLiteral("workflow.recipient_required"),
                             QStringLiteral("Enter at least one recipient."), {}}};
    for (const RecipientField &field : fields) {
        for (const QString &token : recipient_tokens(field.text.trimmed())) {
            if (is_valid_recipient_token(token)) continue;
            const QString name = placeholder_name(token);
            if (!name.isEmpty() && !allow_placeholders)
                return FieldFailure{field.key,
                                    {QStringLiteral("workflow.address_book_placeholder_without_book"),
                                     QStringLiteral("This field uses an address-book placeholder, but no address "
                                                    "book is selected."),
                                     {}}};
            if (!name.isEmpty() && allowed.contains(name)) continue;
            if (allow_placeholders)
                return FieldFailure{field.key,
                                    {QStringLiteral("workflow.valid_email_or_address_book_field"),
                                     QStringLiteral("Use a valid email address or an existing address-book field "
                                                    "like {email}."),
                                     {}}};
            return FieldFailure{field.key,
                                {QStringLiteral("workflow.valid_email_required"),
                                 QStringLiteral("Use a valid email address."), {}}};
        }
    }
    return std::nullopt;
}

std::optional<FieldFailure> check_recipient_placeholder_columns(const std::vector<RecipientField> &fields,
                                                                const std::vector<Json> &rows) {
    for (const RecipientField &field : fields) {
        for (const QString &name : placeholder_columns_in_value(field.text.trimmed())) {
            const QString label = QStringLiteral("%1 '%2'").arg(field.column_label, name);
            if (auto failure = check_column_addresses(rows, name, label, field.empty_cells_fail, is_valid_recipient_token))
                return FieldFailure{field.key, *failure};
        }
    }
    return std::nullopt;
}

std::optional<PlaceholderUsageFailure> check_placeholder_usage(const QString &text, bool allow_address_book_fields,
                                                               const std::optional<QStringList> &book_columns,
                                                               const QStringList &always_allowed) {
    QStringList columns;
    if (allow_address_book_fields && book_columns)
        for (const QString &column : *book_columns) columns << column.trimmed();
    for (const QString &name : placeholder_columns_in_value(text)) {
        if (always_allowed.contains(name)) continue;
        if (!allow_address_book_fields) return PlaceholderUsageFailure{PlaceholderProblem::AddressBookFieldWithoutBook, name};
        if (!columns.contains(name)) return PlaceholderUsageFailure{PlaceholderProblem::UnknownField, name};
    }
    return std::nullopt;
}

}  // namespace envelorix::workflow_rules
