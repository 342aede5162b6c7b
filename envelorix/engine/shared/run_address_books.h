#pragma once

// The address books as one run sees them: each book is read, parsed and normalised at its
// first use in the run and kept for the rest of it, so a run that mails row after row, or
// file after file, pays for the book once rather than per mail. A later run reads the store
// again and so sees every change made in between. One run, one thread.

#include "envelorix/core/models.h"
#include "envelorix/services/address_book_service.h"

#include <QString>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace envelorix {

class Storage;

class RunAddressBooks {
public:
    explicit RunAddressBooks(const Storage &storage) : _storage(storage) {}
    RunAddressBooks(const RunAddressBooks &) = delete;
    RunAddressBooks &operator=(const RunAddressBooks &) = delete;

    // The stored book with that id, or none.
    const AddressBook *book(qint64 id);
    // Its rows in book order, each normalised (AddressBookService::normalize_row); none for
    // a book that does not exist.
    const std::vector<AddressBookRow> &rows(qint64 id);
    // What AddressBookService::resolve_address_book_rows finds in the book, from an index
    // built once per column asked.
    std::vector<AddressBookRow> rows_matching(qint64 id, const QString &lookup_value, const QString &lookup_column);

private:
    struct Book {
        std::vector<AddressBookRow> rows;
        // column as asked (trimmed) -> trimmed cell value -> row numbers, ascending
        std::map<QString, std::unordered_map<QString, std::vector<std::size_t>>> index;
    };
    Book *_book(qint64 id);

    const Storage &_storage;
    std::optional<std::vector<AddressBook>> _books;
    std::map<qint64, Book> _read;
};

}  // namespace envelorix
