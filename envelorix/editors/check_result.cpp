/*
 * Collects error messages under field keys in a vector of pairs that keeps the order of first
 * arrival. Each lookup scans the vector. Because merge applies set to each pair of the other list,
 * the other list's message wins for a shared key.
 */
#include "envelorix/editors/check_result.h"

namespace envelorix {

void FieldErrors::set(const QString &key, const QString &message) {
    for (auto &entry : _entries) {
        if (entry.first == key) {
            entry.second = message;
            return;
        }
    }
    _entries.emplace_back(key, message);
}

void FieldErrors::merge(const FieldErrors &other) {
    for (const auto &[key, message] : other) set(key, message);
}

bool FieldErrors::contains(const QString &key) const {
    for (const auto &entry : _entries)
        if (entry.first == key) return true;
    return false;
}

QString FieldErrors::value(const QString &key) const {
    for (const auto &entry : _entries)
        if (entry.first == key) return entry.second;
    // A key that is absent gives an empty string.
    return QString();
}

QStringList FieldErrors::keys() const {
    QStringList out;
    for (const auto &entry : _entries) out << entry.first;
    return out;
}

}  // namespace envelorix
