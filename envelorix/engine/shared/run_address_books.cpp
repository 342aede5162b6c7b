/*
 * Caches the stored address books and their normalised rows for one run, reading them from storage
 * on first use. book loads the whole list once. _book reads and normalises a book's rows once and
 * keeps them in _read. rows_matching builds on those rows a per-column index from cell value to
 * row numbers, so each later lookup in that column is a map search.
 */
#include "envelorix/engine/shared/run_address_books.h"

#include "envelorix/store/storage.h"

namespace envelorix {

namespace {

QString cell(const AddressBookRow &row, const QString &key) {
    auto it = row.find(key.toStdString());
    // A missing cell reads as empty text; any other cell is trimmed.
    return it == row.end() ? QString() : it->get<QString>().trimmed();
}

}  // namespace

const AddressBook *RunAddressBooks::book(qint64 id) {
    if (!_books) _books = _storage.list_address_books();
    const AddressBook *found = nullptr;
    for (const AddressBook &candidate : *_books)  // the last of an id, as the store lists them
        if (candidate.id == id) found = &candidate;
    return found;
}

RunAddressBooks::Book *RunAddressBooks::_book(qint64 id) {
    if (auto it = _read.find(id); it != _read.end()) return &it->second;
    const AddressBook *stored = book(id);
    // An unknown id is not kept in _read, so each call for it scans the list again.
    if (!stored) return nullptr;
    Book &entry = _read[id];
    for (const AddressBookRow &row : AddressBookService::_read_rows(*stored))
        entry.rows.push_back(AddressBookService::normalize_row(row));
    return &entry;
}

const std::vector<AddressBookRow> &RunAddressBooks::rows(qint64 id) {
    // A shared empty vector, so that a reference can be returned for a book that does not exist.
    static const std::vector<AddressBookRow> none;
    const Book *entry = _book(id);
    return entry ? entry->rows : none;
}

std::vector<AddressBookRow> RunAddressBooks::rows_matching(qint64 id, const QString &lookup_value,
                                                           const QString &lookup_column) {
    std::vector<AddressBookRow> matches;
    const QString column = lookup_column.trimmed();
    Book *entry = _book(id);
    // A blank column or an unknown book finds nothing.
    if (column.isEmpty() || !entry) return matches;
    auto indexed = entry->index.find(column);
    if (indexed == entry->index.end()) {
        // A row is found by the value under the column's own name or under its normalised
        // name, as a missing cell reads as empty text.
        const QString normalized = AddressBookService::_normalized_field_name(column);
        auto &values = entry->index[column];
        // Numbers are pushed in row order, so each list stays ascending; a row whose two cells
        // differ is listed under both, and rows lacking both cells sit under the empty text.
        for (std::size_t number = 0; number < entry->rows.size(); ++number) {
            const QString own = cell(entry->rows[number], column);
            const QString alias = cell(entry->rows[number], normalized);
            values[own].push_back(number);
            if (alias != own) values[alias].push_back(number);
        }
        // Looked up again to get an iterator to the index just built.
        indexed = entry->index.find(column);
    }
    auto found = indexed->second.find(lookup_value.trimmed());
    if (found == indexed->second.end()) return matches;
    // The matching rows are copied out in book order.
    for (std::size_t number : found->second) matches.push_back(entry->rows[number]);
    return matches;
}

}  // namespace envelorix
