#pragma once

// The recipient fields of a workflow rendered for one mail: "{key}" placeholders filled from a
// context, addresses split and joined, and the address-book columns a row supplies when a
// field is left empty. Functions of their arguments (base_context reads the clock); the runs'
// lookups of address books are the runner services' (workflow_recipients.cpp, run_address_books.h).

#include "envelorix/core/json.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_records.h"

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>
#include <vector>

namespace envelorix {

// Fills "{key}" and "{key|fallback}" placeholders from `context`.
QString render_brace_template(const QString &value, const Json &context);
// The same, with the values that filled placeholders kept apart from the typed text, for a
// pattern in which a value must match only itself.
PatternText render_brace_pattern(const QString &value, const Json &context);
// The date and time values every context starts with.
Json base_context();
QString join_addresses(const Json &value);
QString first_non_empty(std::initializer_list<Json> values);
QString recipient_field_value(const Json &row, const QString &field_name);
QString extract_email_address(const QString &value);
Recipients render_recipient_config(const Json &recipient_config, const Json &context);
Json recipient_render_context(const Json &context);
// The recipient fields rendered with a context that holds `row`; empty fields fall back to
// the row's to/email, cc, bcc and reply_to columns.
Recipients recipients_from_row(const Json &recipient_config, const Json &context, const Json &row);
QString infer_filename_lookup_key(const Json &config);
QStringList filename_placeholder_keys(const Json &config);
std::vector<std::pair<QString, QStringList>> recipient_columns_from_config(const Json &recipients);

}  // namespace envelorix
