#pragma once

// JSON as the program stores it: members keep their insertion order, text is
// UTF-8, and two fixed layouts are written (one line, and an indent of 2).

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace nlohmann {
template <>
struct adl_serializer<QString> {
    static void to_json(ordered_json &j, const QString &value) { j = value.toStdString(); }
    static void to_json(json &j, const QString &value) { j = value.toStdString(); }
    static void from_json(const ordered_json &j, QString &value) {
        value = QString::fromStdString(j.get<std::string>());
    }
};
}  // namespace nlohmann

namespace envelorix {

using Json = nlohmann::ordered_json;

// Strict parse: a byte-order mark, invalid UTF-8 or invalid JSON give no value.
std::optional<Json> parse_json_bytes(const QByteArray &bytes);

// The parsed value of the trimmed text; the fallback when blank or not JSON.
Json parse_json_text(const QString &text, const Json &fallback);

// One line with ", " and ": " separators; non-ASCII written as itself.
QString to_compact_json(const Json &value);

// Indent of 2, one member per line, "{}" and "[]" for empty containers.
QString to_pretty_json(const Json &value);

// The file's content; the fallback when missing, unreadable or not valid JSON.
Json load_json(const QString &path, const Json &fallback);

// Writes the pretty form atomically, creating parent folders; throws IoError.
void save_json(const QString &path, const Json &data);
// Writes the bytes atomically (the old file stays whole until the new one is complete),
// creating parent folders; throws IoError.
void save_file_atomically(const QString &path, const QByteArray &bytes);

// Text form of a value as a person reads it: 3 -> "3", true -> "True",
// 2.5 -> "2.5", null -> "None", text unchanged.
QString py_str(const Json &value);

// Convenience readers that never throw.
QString json_text(const Json &object, const char *key, const QString &fallback = QString());
bool json_truthy(const Json &value);
bool json_is_integer(const Json &value);
std::optional<qint64> json_optional_id(const Json &value);
// A whole number of 0 or more stored under key; nothing when absent or anything else.
std::optional<quint64> json_unsigned(const Json &object, const char *key);

}  // namespace envelorix
