#pragma once

// Readers of the stored configuration (workflow sections, form data) and of run statistics.
// A missing member, or a section that is not an object, gives the reader's fallback.

#include "envelorix/core/json.h"

#include <QString>
#include <optional>

namespace envelorix {

// A configuration section; an empty object when absent or not an object.
const Json &config_section(const Json &config, const char *name);

// A value's text as the renderers use it: null and objects give empty text, numbers their
// digits, a list its items' texts joined by ", ".
QString value_text(const Json &value);

// The member's text (value_text); the fallback when absent or null.
QString config_text(const Json &section, const char *key, const QString &fallback = QString());

// Whether the member is set (true, non-zero, non-empty); the fallback when absent.
bool config_flag(const Json &section, const char *key, bool fallback = false);

// A whole number as written by a person: blanks around it and a sign allowed.
std::optional<qint64> parse_whole_text(const QString &text);

// A configuration number: absent, null, empty, false or 0 give `fallback`; a fraction
// is cut off; text must spell a whole number. Anything else raises a check error naming
// `key`.
qint64 json_whole_number(const Json &value, qint64 fallback, const QString &key);
// The same for a member of a section; the fallback when absent.
qint64 config_number(const Json &section, const char *key, qint64 fallback);

// A count read leniently (run statistics, form data): absent, zero, false and values that
// are no number give the fallback; a fraction is cut off. Never raises: a stored count
// must never fail what only shows it.
qint64 stat_count(const Json &stats, const char *key, qint64 fallback = 0);

}  // namespace envelorix
