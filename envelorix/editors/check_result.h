#pragma once

// What a page of an editor gives when it checks its fields: general messages and messages
// on named fields, which the editor's frame shows in its banner and on the fields.

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace envelorix {

// Field key -> message in the order the checks found them; a later message for a key replaces
// the text and keeps the key's first place.
class FieldErrors {
public:
    void set(const QString &key, const QString &message);
    void merge(const FieldErrors &other);
    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    bool contains(const QString &key) const;
    QString value(const QString &key) const;
    QStringList keys() const;
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

private:
    std::vector<std::pair<QString, QString>> _entries;
};

// What a page check gives: general messages and field messages.
struct CheckResult {
    QStringList messages;
    FieldErrors field_errors;
    bool passed() const { return messages.isEmpty() && field_errors.empty(); }
};

}  // namespace envelorix
