#pragma once

// Which rows of an address book one occurrence of a scheduled send has handled, held across
// the edits the user makes to the book between the occurrence's runs (and while the program
// is closed). Rows have no identity of their own: the occurrence keeps, for every row it has
// seen, a digest of its cells, a digest of each cell by its column and a digest of its To
// addresses, and each run finds the book's rows among them again (match_occurrence_rows).

#include "envelorix/core/json.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace envelorix {

// The columns of a book as digests, sorted: a row's cells are kept in this order.
using BookColumns = std::vector<std::uint64_t>;
// The column sets an occurrence's rows were keyed with, by id.
using ColumnSets = std::map<std::string, BookColumns>;

// What a run knows a book row by.
struct RowKey {
    std::string content;  // digest of the row's filled cells
    std::string to;       // digest of its To addresses; NO_TO_ADDRESS when it has none
    // A digest of each cell, in the order of the columns of the set `columns`: 16 hex digits,
    // or "-" for an empty cell. Kept by the version before: 8 hex digits of each filled cell,
    // sorted, with no set (their columns are not known).
    std::string cells;
    std::string columns;  // id of the column set; empty where the row has none
    // Of a book row (where the occurrence holds rows stored by the version before that): the
    // digest of its cells as that version took it (former_row_digest). Of a stored row of
    // that version: its digest then.
    std::string former;
    // The row left the book, or the cells it was listed with, after it was handled.
    bool departed = false;
    bool operator==(const RowKey &other) const {
        return content == other.content && to == other.to && cells == other.cells && columns == other.columns &&
               departed == other.departed;
    }
};

inline const std::string NO_TO_ADDRESS = "-";

// The columns of a book whose rows are `rows`: every column any row has, empty or not.
BookColumns book_columns(const std::vector<Json> &rows);
// Stored, and back.
std::string stored_columns(const BookColumns &columns);
BookColumns columns_from_stored(const Json &value);

// A book row's key over its book's columns (set `columns_id`): its filled cells (the order of
// its columns and its empty cells do not count, so a column added, an empty one removed or the
// book imported with its columns in another order leave its content as it was) and its To
// addresses (letter case, display names and order do not count).
RowKey row_key(const Json &row, const QStringList &to, const BookColumns &columns, const std::string &columns_id);
// The key of a mail with no book row: `content` names it whole.
RowKey row_key(const QString &content, const QStringList &to);

// The digest the version before last took of a book row: over its columns in their order.
std::string former_row_digest(const Json &row);

// The key as the occurrence stores it, and back.
std::string stored_row_key(const RowKey &key);
RowKey row_key_from_stored(const Json &value);

// The outcome of a row within its occurrence, as stored. An empty text: the row waits for its
// mail. "sending" is followed by a blank and the row's label: its mail is with the server.
namespace row_outcome {
inline const std::string SENDING = "sending";
inline const std::string SENT = "sent";
inline const std::string SKIPPED = "skipped";
inline const std::string FAILED = "failed";
inline const std::string POSSIBLY_SENT = "possibly_sent";
// Held back and named: the row may be a row handled earlier in the occurrence, edited.
inline const std::string UNCLEAR = "unclear";
}  // namespace row_outcome

// One row of the occurrence: its id in the run memory, how it was last seen, its outcome.
struct OccurrenceRow {
    std::string id;
    RowKey key;
    std::string outcome;

    bool waiting() const { return outcome.empty(); }
    bool sending() const;
    bool departed() const { return key.departed; }
    // The label kept with a "sending" outcome.
    QString sending_label() const;
};

// Whether any of the rows was stored by the version before last (its book rows then want
// their former digest).
bool has_former_rows(const std::vector<OccurrenceRow> &rows);

struct RowMatching {
    // For each book row, in book order: the index of its row in the occurrence's list.
    std::vector<std::size_t> row_of;
    // Book rows this matching held back (their rows' outcome is now "unclear"), ascending.
    std::vector<std::size_t> unclear;
    // Rows of the occurrence no book row took, as they were; they are gone from the list.
    std::vector<OccurrenceRow> dropped;
    // Rows whose mail was noted as with the server and that no book row carries on as such:
    // each may have been mailed.
    std::vector<OccurrenceRow> notes_lost;
    // Ids whose key is new or changed, and ids whose outcome changed, in the list's order.
    std::vector<std::string> keys_written;
    std::vector<std::string> outcomes_written;
};

// Finds the book's rows among the occurrence's `rows` (in the order first seen; their column
// sets in `sets`) and brings the list up to date: rows taken get the book row's key, rows no
// book row took leave (handled ones stay, departed), and a book row left over gets a new row
// with an id from `next_id` (counted up), waiting for its mail or held back.
RowMatching match_occurrence_rows(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                                  const ColumnSets &sets, qint64 &next_id);

// Progress of the version that named a row by its addresses and its place among the rows of
// those addresses (`places`: that name for each of `rows`, "<addresses digest>#<place>"):
// rows of one address of which some were handled and some not are set to "unclear", except a
// row whose mail is noted as with the server. Gives the indices of the rows so set.
std::vector<std::size_t> hold_back_unclear_places(std::vector<OccurrenceRow> &rows,
                                                  const std::vector<std::string> &places);

}  // namespace envelorix
