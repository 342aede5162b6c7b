/*
 * Holds an address book as a row-major grid of cells, each cell being a start/length pair into one
 * growing UTF-8 pool. Reading a cell decodes its slice, and an edit appends the new text to the
 * pool without reusing old bytes. Row and column changes reshape only the span vector; with zero
 * columns only a row count is kept. The JSON writer walks the rows, trims the chosen cells, maps
 * the language column through a cached callback and leaves out rows with no other text.
 */
#include "envelorix/core/address_book_table.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/json_stream.h"

#include <limits>
#include <unordered_map>

namespace envelorix {

namespace {

// True only for bytes 0x21 to 0x7e; a byte of 0x80 or above belongs to a multibyte character, so
// such an end must be decoded before trimming.
bool ascii_solid(unsigned char byte) { return byte < 0x80 && byte > 0x20 && byte != 0x7f; }

// The cell's text trimmed as QString::trimmed does; the common case (no blank and no
// non-ASCII character at either end) needs no decoding.
std::string_view trimmed_utf8(std::string_view text, std::string &scratch) {
    // The returned view may point into `scratch`, so it is valid only until the next call with the
    // same scratch.
    if (text.empty() || (ascii_solid(text.front()) && ascii_solid(text.back()))) return text;
    scratch = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
    return scratch;
}

}  // namespace

AddressBookTable::Span AddressBookTable::_store(const QString &text) {
    // The zero span views as empty, so empty text adds nothing to the pool.
    if (text.isEmpty()) return {};
    const QByteArray bytes = text.toUtf8();
    // Spans hold 32-bit offsets, so text that would carry the pool past 4294967295 bytes throws
    // before anything is appended.
    if (_pool.size() + size_t(bytes.size()) > std::numeric_limits<quint32>::max())
        throw AppError(QStringLiteral("The address book is too large."), ErrorKind::Check);
    const Span span{quint32(_pool.size()), quint32(bytes.size())};
    _pool.append(bytes.constData(), size_t(bytes.size()));
    return span;
}

QString AddressBookTable::cell(qsizetype row, int column) const {
    // Row 2, column 1 of a 3-column table is cell 2 * 3 + 1 = 7.
    const std::string_view text = _view(_cells[size_t(row * _columns + column)]);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool AddressBookTable::set_cell(qsizetype row, int column, const QString &text) {
    Span &span = _cells[size_t(row * _columns + column)];
    const QByteArray bytes = text.toUtf8();
    // The comparison is on UTF-8 bytes, so unchanged text neither grows the pool nor reports a
    // change.
    if (_view(span) == std::string_view(bytes.constData(), size_t(bytes.size()))) return false;
    // The old text stays in the pool unused; edits by hand are few.
    span = _store(text);
    return true;
}

void AddressBookTable::append_row(const QStringList &cells) {
    // A row without columns has no cells, so only the counter that row_count reads is raised.
    if (_columns == 0) {
        ++_rows_without_columns;
        return;
    }
    for (int column = 0; column < _columns; ++column)
        _cells.push_back(column < cells.size() ? _store(cells[column]) : Span{});
}

void AddressBookTable::insert_empty_row(qsizetype row) {
    if (_columns == 0) {
        ++_rows_without_columns;
        return;
    }
    _cells.insert(_cells.begin() + row * _columns, size_t(_columns), Span{});
}

void AddressBookTable::remove_row(qsizetype row) {
    if (_columns == 0) {
        --_rows_without_columns;
        return;
    }
    const auto first = _cells.begin() + row * _columns;
    _cells.erase(first, first + _columns);
}

void AddressBookTable::insert_empty_column(int column) {
    // Read before `_columns` changes, because row_count divides by it.
    const qsizetype rows = row_count();
    std::vector<Span> cells;
    cells.reserve(size_t(rows * (_columns + 1)));
    for (qsizetype row = 0; row < rows; ++row) {
        const auto first = _cells.begin() + row * _columns;
        // Each old row is copied around one new empty span: inserting at column 1 of 3 gives old
        // 0, new, old 1, old 2. From zero columns, each counted row becomes a single empty cell.
        cells.insert(cells.end(), first, first + column);
        cells.push_back(Span{});
        cells.insert(cells.end(), first + column, first + _columns);
    }
    _cells = std::move(cells);
    ++_columns;
    // Rows are now counted from the cells, so the separate counter goes back to zero.
    _rows_without_columns = 0;
}

void AddressBookTable::remove_column(int column) {
    const qsizetype rows = row_count();
    std::vector<Span> cells;
    cells.reserve(size_t(rows * (_columns - 1)));
    for (qsizetype row = 0; row < rows; ++row) {
        const auto first = _cells.begin() + row * _columns;
        cells.insert(cells.end(), first, first + column);
        cells.insert(cells.end(), first + column + 1, first + _columns);
    }
    _cells = std::move(cells);
    --_columns;
    // When the last column goes, the row count moves to the counter so the rows are kept.
    if (_columns == 0) _rows_without_columns = rows;
}

QString AddressBookTable::entries_json(const QStringList &keys, const std::vector<int> &columns, int language_column,
                                       const std::function<QString(const QString &)> &language_code) const {
    const std::string text = entries_json_utf8(keys, columns, language_column, language_code);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string AddressBookTable::entries_json_utf8(const QStringList &keys, const std::vector<int> &columns,
                                                int language_column,
                                                const std::function<QString(const QString &)> &language_code) const {
    // The same text as to_pretty_json of the list of objects, written without building it.
    std::vector<std::string> quoted_keys;
    for (const QString &key : keys) {
        // Four spaces indent a key inside an object that is itself indented by two.
        std::string quoted("    ");
        append_json_string(key.toStdString(), quoted);
        quoted += ": ";
        quoted_keys.push_back(std::move(quoted));
    }
    // Written row by row into a text reserved once: the book is never held twice over.
    size_t estimate = 2;
    // Only an estimate, reserved once; the string still grows if the output is longer.
    for (const std::string &key : quoted_keys) estimate += size_t(row_count()) * (key.size() + 4);
    for (const Span &span : _cells) estimate += span.length;
    estimate += size_t(row_count()) * 10;
    std::string out;
    out.reserve(estimate);
    out += '[';
    std::string entry;
    std::string scratch;
    // Keyed by the stored text, so the callback runs once per distinct language text.
    std::unordered_map<std::string, std::string> codes;
    bool any = false;
    for (qsizetype row = 0; row < row_count(); ++row) {
        // Each object is built apart from the output so that an empty row can be dropped whole.
        entry.assign(any ? ",\n  {" : "\n  {");
        bool has_text = false;
        for (size_t i = 0; i < columns.size(); ++i) {
            const std::string_view stored = _view(_cells[size_t(row * _columns + columns[i])]);
            std::string_view text;
            if (columns[i] == language_column && language_code) {
                // A book holds few distinct language texts.
                auto it = codes.find(std::string(stored));
                if (it == codes.end())
                    it = codes.emplace(std::string(stored),
                                       language_code(QString::fromUtf8(stored.data(), qsizetype(stored.size())))
                                           .toStdString())
                             .first;
                // Language text is neither trimmed nor counted as text for the row.
                text = it->second;
            } else {
                text = trimmed_utf8(stored, scratch);
                has_text = has_text || !text.empty();
            }
            entry += i ? ",\n" : "\n";
            entry += quoted_keys[i];
            append_json_string(text, entry);
        }
        // With no columns the object closes on the same line as "{".
        entry += columns.empty() ? "}" : "\n  }";
        // A row without any text would only give a failed delivery in every scheduled run.
        if (!has_text) continue;
        out += entry;
        any = true;
    }
    // An empty list is written as "[]"; otherwise "]" goes on its own line.
    out += any ? "\n]" : "]";
    return out;
}

}  // namespace envelorix
