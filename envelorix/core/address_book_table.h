#pragma once

// The entries of an address book as a table of texts, held compactly: every cell's text
// lives in one UTF-8 pool and a cell is only its place there. A book of 100,000 rows costs
// about the size of its CSV file instead of a string object (or a widget item) per cell.

#include <QString>
#include <QStringList>
#include <functional>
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

}  // namespace envelorix
