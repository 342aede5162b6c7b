#pragma once

// Reads an address book's rows as texts and finds rows by a lookup column.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>
#include <optional>
#include <vector>

namespace envelorix {

// One row: a JSON object from column name to text, members in the book's order.
using AddressBookRow = Json;

class AddressBookService {
public:
    std::vector<AddressBookRow> preview_address_book(const AddressBook &address_book, int rows = 5) const;
    // Every row, in book order, whose lookup column (by its own or its normalised name)
    // holds exactly the trimmed value; each given as its normalised row.
    std::vector<AddressBookRow> resolve_address_book_rows(const AddressBook &address_book,
                                                          const QString &lookup_value,
                                                          const QString &lookup_column) const;
    // The row with each column's normalised name added after it where that name is new.
    static AddressBookRow normalize_row(const AddressBookRow &row);
    // All rows, or the first `limit`; a damaged book has no rows.
    static std::vector<AddressBookRow> _read_rows(const AddressBook &address_book,
                                                  std::optional<int> limit = std::nullopt);
    // Trimmed, hyphens and spaces to underscores, underscore runs collapsed, lower-cased.
    static QString _normalized_field_name(const QString &name);
};

}  // namespace envelorix
