#include "envelorix/services/address_book_service.h"

#include "envelorix/core/json_stream.h"
#include "envelorix/core/utils.h"

#include <QRegularExpression>

namespace envelorix {

namespace {

// Python truthiness decides emptiness: null, false, 0, "", [] and {} read as empty text.
QString cell_text(const Json &value) { return json_truthy(value) ? py_str(value) : QString(); }

QString row_value(const AddressBookRow &row, const QString &key) {
    auto it = row.find(key.toStdString());
    return it == row.end() ? QString() : it->get<QString>();
}

}  // namespace

QString AddressBookService::_normalized_field_name(const QString &name) {
    static const QRegularExpression underscores(QStringLiteral("_+"));
    QString out = name.trimmed();
    out.replace(QLatin1Char('-'), QLatin1Char('_'));
    out.replace(QLatin1Char(' '), QLatin1Char('_'));
    out.replace(underscores, QStringLiteral("_"));
    return unicode_lower(out);
}

std::vector<AddressBookRow> AddressBookService::_read_rows(const AddressBook &address_book,
                                                           std::optional<int> limit) {
    std::vector<AddressBookRow> rows;
    Json entries;
    if (limit) {
        // A preview shows the first rows: the rest of a large book is checked, not built.
        if (const std::optional<QString> head = json_list_head(address_book.entries_json, *limit))
            entries = parse_json_text(*head, Json());
    } else {
        const QString raw = address_book.entries_json.trimmed().isEmpty() ? QStringLiteral("[]")
                                                                          : address_book.entries_json;
        entries = parse_json_text(raw, Json());
    }
    if (!entries.is_array()) return rows;
    for (const Json &element : entries) {
        if (limit && qsizetype(rows.size()) >= *limit) break;
        if (!element.is_object()) continue;
        AddressBookRow row = Json::object();
        for (auto it = element.begin(); it != element.end(); ++it) row[it.key()] = cell_text(*it);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<AddressBookRow> AddressBookService::preview_address_book(const AddressBook &address_book,
                                                                     int rows) const {
    return _read_rows(address_book, std::max(rows, 0));
}

AddressBookRow AddressBookService::normalize_row(const AddressBookRow &row) {
    AddressBookRow out = Json::object();
    if (!row.is_object()) return out;
    for (auto it = row.begin(); it != row.end(); ++it) {
        out[it.key()] = *it;
        const std::string alias = _normalized_field_name(QString::fromStdString(it.key())).toStdString();
        if (!out.contains(alias)) out[alias] = *it;
    }
    return out;
}

std::vector<AddressBookRow> AddressBookService::resolve_address_book_rows(const AddressBook &address_book,
                                                                          const QString &lookup_value,
                                                                          const QString &lookup_column) const {
    std::vector<AddressBookRow> matches;
    const QString column = lookup_column.trimmed();
    if (column.isEmpty()) return matches;
    const QString normalized_column = _normalized_field_name(column);
    const QString wanted = lookup_value.trimmed();
    for (const AddressBookRow &row : _read_rows(address_book)) {
        AddressBookRow normalized = normalize_row(row);
        if (row_value(normalized, column).trimmed() == wanted ||
            row_value(normalized, normalized_column).trimmed() == wanted)
            matches.push_back(std::move(normalized));
    }
    return matches;
}

}  // namespace envelorix
