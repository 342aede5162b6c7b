#pragma once

// Small text helpers shared by the view-model files of the window; not part of their interface.

#include "envelorix/core/config_values.h"
#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"
#include "envelorix/lang/translation.h"

#include <QString>
#include <cmath>
#include <optional>

namespace envelorix::presenter_detail {

// Without a callable the English default is the text; without a format callable the
// default is filled directly.
inline QString tr_text(const TranslateFn &translate, const QString &key, const QString &fallback) {
    return translate ? translate(key, fallback) : fallback;
}

inline QString fmt_text(const FormatTranslationFn &format_translation, const QString &key, const QString &fallback,
                 const FormatArgs &values) {
    return format_translation ? format_translation(key, fallback, values) : format_text(fallback, values);
}

inline QString dash_if_empty(const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; }

inline QString labelled(const QString &label, const QString &value) { return label + QStringLiteral(": ") + value; }

// Text of a JSON member as the history shows it; missing and null are empty.
inline QString json_member_text(const Json &object, const char *key) {
    if (!object.is_object()) return QString();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return QString();
    if (it->is_string()) return it->get<QString>();
    return py_str(*it);
}

inline const Json &empty_object() {
    static const Json value = Json::object();
    return value;
}

// Whole-number id stored in a configuration; anything else is no id.
inline std::optional<qint64> config_id(const Json &section, const char *key) {
    const auto it = section.find(key);
    if (it == section.end()) return std::nullopt;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (std::isfinite(value) && std::floor(value) == value) return static_cast<qint64>(value);
    }
    return std::nullopt;
}

inline QString digits_without_leading_zeros(const QString &digits) {
    int start = 0;
    while (start < digits.size() - 1 && digits.at(start) == QLatin1Char('0')) ++start;
    return digits.mid(start);
}


}  // namespace envelorix::presenter_detail
