/*
 * Turns members of JSON configuration sections and run statistics into text, flags and whole
 * numbers, with the caller's fallback standing in for what is missing. config_section makes sure
 * every later find runs on an object, and the text readers all end in value_text, so a setting
 * reads the same wherever it is shown. Numbers are read in two ways: json_whole_number throws a
 * Check AppError naming the setting when a value cannot be a whole number, while stat_count gives
 * the fallback instead.
 */
#include "envelorix/core/config_values.h"

#include "envelorix/core/errors.h"

#include <QRegularExpression>
#include <QStringList>
#include <cmath>

namespace envelorix {

const Json &config_section(const Json &config, const char *name) {
    // A static rather than a temporary, so the reference handed back for a missing section stays
    // valid for as long as the caller keeps it.
    static const Json empty = Json::object();
    if (!config.is_object()) return empty;
    auto it = config.find(name);
    if (it == config.end() || !it->is_object()) return empty;
    return *it;
}

QString value_text(const Json &value) {
    if (value.is_null()) return QString();
    // Inside a list an object still adds an empty item: [1, {}] reads as "1, ".
    if (value.is_object()) return QString();
    if (value.is_array()) {
        QStringList items;
        for (const Json &item : value) items << value_text(item);
        return items.join(QStringLiteral(", "));
    }
    // Scalars take py_str's form, so true reads as "True" and 2.0 as "2.0".
    return py_str(value);
}

QString config_text(const Json &section, const char *key, const QString &fallback) {
    auto it = section.find(key);  // end() when the section is no object
    // A null member gives the fallback rather than value_text's empty text.
    return it == section.end() || it->is_null() ? fallback : value_text(*it);
}

bool config_flag(const Json &section, const char *key, bool fallback) {
    auto it = section.find(key);
    // Only absence gives the fallback: a member that is null reads as false through json_truthy,
    // even when the fallback is true.
    return it == section.end() ? fallback : json_truthy(*it);
}

std::optional<qint64> parse_whole_text(const QString &text) {
    // The pattern refuses "4.5", "1e3" and "0x10"; digits that fit it but overflow qint64, such as
    // twenty nines, are then refused by toLongLong's ok flag.
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (!form.match(trimmed).hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

qint64 json_whole_number(const Json &value, qint64 fallback, const QString &key) {
    // Every falsy value, an empty list or object included, gives the fallback before its type is
    // looked at.
    if (!json_truthy(value)) return fallback;
    // Only true can reach here, so a boolean reads as 1.
    if (value.is_boolean()) return 1;
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_unsigned()) return qint64(value.get<quint64>());
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Cut toward zero: 2.9 gives 2 and -2.7 gives -2; NaN, infinities and magnitudes of 9e18
        // or more fall through to the error.
        if (std::isfinite(number) && std::fabs(number) < 9.0e18) return qint64(std::trunc(number));
    } else if (value.is_string()) {
        // "  42 " gives 42; "4.5", a non-empty list and a non-empty object all reach the error
        // below.
        if (auto parsed = parse_whole_text(py_str(value))) return *parsed;
    }
    throw AppError(QStringLiteral("Setting '%1' must be a whole number: %2").arg(key, py_str(value)),
                   ErrorKind::Check);
}

qint64 config_number(const Json &section, const char *key, qint64 fallback) {
    auto it = section.find(key);
    return it == section.end() ? fallback : json_whole_number(*it, fallback, QString::fromLatin1(key));
}

qint64 stat_count(const Json &stats, const char *key, qint64 fallback) {
    auto it = stats.find(key);
    // A list or an object is no count, even when its text would read as one.
    if (it == stats.end() || !json_truthy(*it) || it->is_array() || it->is_object()) return fallback;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_unsigned()) return qint64(it->get<quint64>());
    if (it->is_boolean()) return 1;
    if (it->is_number_float()) {
        const double number = it->get<double>();
        // Cut toward zero as in json_whole_number, but a value out of range gives the fallback
        // instead of an error.
        return std::isfinite(number) && std::fabs(number) < 9.0e18 ? qint64(number) : fallback;
    }
    bool ok = false;
    const qint64 number = value_text(*it).trimmed().toLongLong(&ok);
    // Text such as " 17" reads as 17; "0" and "abc" both give the fallback.
    return ok && number != 0 ? number : fallback;
}

}  // namespace envelorix
