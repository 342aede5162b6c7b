#pragma once

// The rules by which a workflow's recipients, placeholders and address-book rows are judged.
// The workflow editors refuse a configuration with them before it is saved, and the engine
// checks the stored configuration with them before a run, so the two never disagree about
// what is a valid address, a placeholder or a usable address-book column.
//
// Nothing here shows or translates anything: a failure comes back as a text key, its English
// text and the named values, and each caller looks it up in its own language.

#include "envelorix/core/json.h"
#include "envelorix/lang/translation.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace envelorix::workflow_rules {

struct RuleMessage {
    QString key;
    QString fallback;
    FormatArgs values;

    QString text(const FormatTranslationFn &format) const { return format ? format(key, fallback, values) : format_text(fallback, values); }
};

// A failure tied to one field of a form (or one recipient field of a stored configuration).
struct FieldFailure {
    QString field;
    RuleMessage message;
};

// --- Tokens and placeholders -------------------------------------------------------------------

// The text split at every ";" and "," that ends an address as RFC 5322 reads a list (not one
// inside a quoted name, a comment or angle brackets), each part trimmed, empty parts dropped.
QStringList recipient_tokens(const QString &text);
// "{name}" and nothing else: no braces or "|" inside (a fallback makes it neither placeholder
// nor address).
bool is_placeholder_token(const QString &text);
// The trimmed name of a placeholder token; empty for anything else, "{  }" included.
QString placeholder_name(const QString &text);
// local@domain.tld: no "@" or white space in either part, and a "." inside the domain.
bool is_valid_email_token(const QString &text);
// One recipient as mail is sent to it: a valid address, bare or in angle brackets after a
// display name ("\"Doe, John\" <john@x.io>"); comments aside.
bool is_valid_recipient_token(const QString &text);
// The names of every "{name}" in the text (no fallback), trimmed, each once, in order.
QStringList placeholder_columns_in_value(const QString &text);

// The names of the "{identifier}" placeholders of a file-name pattern (ASCII letter or "_", then
// letters, digits or "_"; no blanks, no fallback), in order: those that can select an
// address-book row by a value taken from the file name. The first is the lookup key.
QStringList filename_lookup_keys(const QString &pattern);

// --- Address-book rows -----------------------------------------------------------------------

// The cell under exactly the column's name when not empty, else the first key equal to it
// trimmed and without regard to case; always trimmed text, empty when the row has neither.
QString address_book_row_value(const Json &row, const QString &column);

// Every cell of the column must hold valid bare addresses (one or more, split as recipients);
// an empty cell fails only when `empty_fails`. Rows that are not objects are skipped and not
// counted. The first failing row decides.
std::optional<RuleMessage> check_email_column_values(const std::vector<Json> &rows, const QString &column,
                                                     const QString &label, bool empty_fails);

// Non-empty cells of the column compared without regard to case; each repeated value is listed
// once, as written, in the order found.
std::optional<RuleMessage> check_column_uniqueness(const std::vector<Json> &rows, const QString &column,
                                                   const QString &label);

// --- Recipient fields --------------------------------------------------------------------------

struct RecipientField {
    QString key;           // field key the failure is reported under
    QString text;          // the field's text
    QString column_label;  // how a column used in this field is named in row messages
    bool empty_cells_fail = false;
};

// To, CC, BCC and Reply-To in that order (To first). With `require_to`, an empty To fails; then
// every token must be a recipient or, while placeholders are allowed, a placeholder naming one
// of `allowed_names`. The first failure decides.
std::optional<FieldFailure> check_recipient_inputs(const std::vector<RecipientField> &fields, bool require_to,
                                                   bool allow_placeholders, const QStringList &allowed_names);

// For every placeholder of every field, the column's cells must hold recipients, display names
// allowed (empty cells fail where the field says so). The label is the field's column label and the name quoted.
std::optional<FieldFailure> check_recipient_placeholder_columns(const std::vector<RecipientField> &fields,
                                                                const std::vector<Json> &rows);

// --- Placeholders of free texts ------------------------------------------------------------------

enum class PlaceholderProblem { AddressBookFieldWithoutBook, UnknownField };

struct PlaceholderUsageFailure {
    PlaceholderProblem problem;
    QString name;
};

// Every placeholder of the text must be one of `always_allowed`, or, while address-book fields
// are allowed and a book's columns are given, one of those columns (trimmed, exact case).
std::optional<PlaceholderUsageFailure> check_placeholder_usage(const QString &text, bool allow_address_book_fields,
                                                               const std::optional<QStringList> &book_columns,
                                                               const QStringList &always_allowed);

}  // namespace envelorix::workflow_rules
