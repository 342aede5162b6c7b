#pragma once

// The entries of an address book as a table of texts, held compactly: every cell's text
// lives in one UTF-8 pool and a cell is only its place there. A book of 100,000 rows costs
// about the size of its CSV file instead of a string object (or a widget item) per cell.

#include "envelorix/core/models.h"
#include "envelorix/core/worker_jobs.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace envelorix {

class AddressBookTable {
public:
    explicit AddressBookTable(int columns = 0) : _columns(columns) {}

    int column_count() const { return _columns; }
    qsizetype row_count() const { return _columns ? qsizetype(_cells.size()) / _columns : _rows_without_columns; }

    QString cell(qsizetype row, int column) const;
    // False when the text was already there.
    bool set_cell(qsizetype row, int column, const QString &text);

    // Missing cells are empty, cells beyond the columns are dropped.
    void append_row(const QStringList &cells);
    void insert_empty_row(qsizetype row);
    void remove_row(qsizetype row);
    void insert_empty_column(int column);
    void remove_column(int column);

    // The entries as the book stores them (a list of objects, indent 2): one object per
    // row with the keys in the given order of columns, each text trimmed. The cells of
    // `language_column` are written as `language_code` gives them and do not count as text:
    // a row without text elsewhere is left out.
    QString entries_json(const QStringList &keys, const std::vector<int> &columns, int language_column = -1,
                         const std::function<QString(const QString &)> &language_code = {}) const;
    // The same text in UTF-8, as the store keeps it: a large book is written once, at half
    // the size of a QString.
    std::string entries_json_utf8(const QStringList &keys, const std::vector<int> &columns, int language_column = -1,
                                  const std::function<QString(const QString &)> &language_code = {}) const;

private:
    struct Span {
        quint32 start = 0;
        quint32 length = 0;
    };
    Span _store(const QString &text);
    std::string_view _view(const Span &span) const { return std::string_view(_pool).substr(span.start, span.length); }

    int _columns;
    qsizetype _rows_without_columns = 0;
    std::string _pool;
    std::vector<Span> _cells;  // row-major
};

// The entries of an edited book still as a table, with what writing them out needs: the
// text of a large book is then written where it is stored, off the window thread.
struct AddressBookEntries {
    AddressBookTable table;
    QStringList keys;          // the column names in the order the entries list them
    std::vector<int> columns;  // the table's column for each key
    int language_column = -1;
    std::function<QString(const QString &)> language_code;

    std::string json_utf8() const { return table.entries_json_utf8(keys, columns, language_column, language_code); }
};

// What an address-book editor hands back: the record, and, when `entries` is set, its
// entries as a table in place of `book.entries_json` (left empty). `save` counts the save as
// a write from the editor's Finish on; it is released once the write has started.
struct EditedAddressBook {
    EditedAddressBook(AddressBook record = {}) : book(std::move(record)) {}
    AddressBook book;
    std::shared_ptr<AddressBookEntries> entries;
    WorkerJobs::WriteHold save;
};

}  // namespace envelorix
