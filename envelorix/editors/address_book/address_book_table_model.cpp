/*
 * Presents an AddressBookTable and a list of header names as a flat Qt table. One column whose
 * header, trimmed and lower-cased, is "lang_code" shows language labels but edits and exports
 * codes. Each change to headers, rows or cells goes through the matching begin/end or changed
 * signal and increments _revision. Selecting a column changes only how headers look and leaves the
 * revision alone. take_entries moves the rows out for export and leaves an empty table with the
 * same headers.
 */
#include "envelorix/editors/address_book/address_book_table_model.h"

#include "envelorix/editors/language_choice.h"

#include <QColor>
#include <QFont>

namespace envelorix {

namespace {

// Header colours for the column chosen by set_selected_column.
const QColor SELECTED_HEADER_BACKGROUND(QStringLiteral("#0d6b65"));
const QColor SELECTED_HEADER_TEXT(QStringLiteral("#ffffff"));

// " Lang_Code " and "lang_code" give the same key.
QString column_key(const QString &name) { return name.trimmed().toLower(); }

}  // namespace

AddressBookTableModel::AddressBookTableModel(TranslateFn translate, QObject *parent)
    : QAbstractTableModel(parent), _translate(std::move(translate)) {}

void AddressBookTableModel::reset(const QStringList &headers, AddressBookTable rows) {
    beginResetModel();
    _headers = headers;
    _rows = std::move(rows);
    endResetModel();
    // Incremented after the reset, so any revision recorded before no longer matches.
    ++_revision;
}

int AddressBookTableModel::rowCount(const QModelIndex &parent) const {
    // A flat table: a valid parent has no rows or columns.
    return parent.isValid() ? 0 : int(_rows.row_count());
}

int AddressBookTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_headers.size());
}

bool AddressBookTableModel::is_language_column(int column) const {
    return column >= 0 && column < _headers.size() && column_key(_headers[column]) == QLatin1String("lang_code");
}

QString AddressBookTableModel::language_code(const QString &text) {
    const QString code = language_code_from_text(text);
    // When language_code_from_text returns an empty code, the cell counts as "en". That default
    // reaches the export too, through take_entries and entries_json.
    return code.isEmpty() ? QStringLiteral("en") : code;
}

QVariant AddressBookTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid()) return {};
    // For a lang_code cell holding "en", DisplayRole gives language_choice_label("en", ...) while
    // EditRole and UserRole give "en". Other columns give their text for Display and Edit, and
    // nothing for UserRole.
    const bool language = is_language_column(index.column());
    switch (role) {
    case LanguageCellRole:
        return language;
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::UserRole: {
        const QString text = _rows.cell(index.row(), index.column());
        if (!language) return role == Qt::UserRole ? QVariant() : QVariant(text);
        const QString code = language_code(text);
        return role == Qt::DisplayRole ? language_choice_label(code, _translate) : code;
    }
    default:
        return {};
    }
}

bool AddressBookTableModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (!index.isValid() || (role != Qt::EditRole && role != Qt::UserRole)) return false;
    // When set_cell returns false, the edit is still accepted, but no revision is counted and no
    // dataChanged is sent.
    if (!_rows.set_cell(index.row(), index.column(), value.toString())) return true;
    ++_revision;
    Q_EMIT dataChanged(index, index);
    return true;
}

QVariant AddressBookTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Row headers are numbered from 1 and have no other role.
    if (orientation == Qt::Vertical) return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
    if (section < 0 || section >= _headers.size()) return {};
    // _selected_column is -1 when no column is chosen, so no section matches.
    const bool selected = section == _selected_column;
    switch (role) {
    case Qt::DisplayRole:
        return _headers[section];
    case Qt::FontRole: {
        QFont font;
        font.setBold(selected);
        return font;
    }
    case Qt::BackgroundRole:
        return selected ? QVariant(SELECTED_HEADER_BACKGROUND) : QVariant();
    case Qt::ForegroundRole:
        return selected ? QVariant(SELECTED_HEADER_TEXT) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags AddressBookTableModel::flags(const QModelIndex &index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

void AddressBookTableModel::rename_column(int column, const QString &name) {
    // column must be in range: it indexes _headers directly.
    _headers[column] = name;
    ++_revision;
    Q_EMIT headerDataChanged(Qt::Horizontal, column, column);
}

void AddressBookTableModel::append_column(const QString &name) {
    const int column = int(_headers.size());
    beginInsertColumns({}, column, column);
    _headers << name;
    // Each row gains an empty cell at the new last column, inside the insert notification.
    _rows.insert_empty_column(column);
    endInsertColumns();
    ++_revision;
}

void AddressBookTableModel::remove_column(int column) {
    beginRemoveColumns({}, column, column);
    _headers.removeAt(column);
    _rows.remove_column(column);
    // A selection that now points past the last column is dropped to -1.
    if (_selected_column >= _headers.size()) _selected_column = -1;
    endRemoveColumns();
    ++_revision;
}

void AddressBookTableModel::append_row() {
    const int row = rowCount();
    beginInsertRows({}, row, row);
    _rows.insert_empty_row(row);
    endInsertRows();
    ++_revision;
}

void AddressBookTableModel::remove_row(int row) {
    beginRemoveRows({}, row, row);
    _rows.remove_row(row);
    endRemoveRows();
    ++_revision;
}

void AddressBookTableModel::set_selected_column(int column) {
    _selected_column = column;
    // Every section is refreshed, since both the old and the new selected header change look; the
    // revision stays the same.
    if (!_headers.isEmpty()) Q_EMIT headerDataChanged(Qt::Horizontal, 0, int(_headers.size()) - 1);
}

QString AddressBookTableModel::entries_json(const std::vector<int> &columns) const {
    QStringList keys;
    int language_column = -1;
    for (const int column : columns) {
        keys << _headers[column];
        // With two lang_code columns chosen, the later one in columns is the one treated as
        // language.
        if (is_language_column(column)) language_column = column;
    }
    return _rows.entries_json(keys, columns, language_column, &AddressBookTableModel::language_code);
}

AddressBookEntries AddressBookTableModel::take_entries(const std::vector<int> &columns) {
    AddressBookEntries entries;
    for (const int column : columns) {
        entries.keys << _headers[column];
        if (is_language_column(column)) entries.language_column = column;
    }
    entries.columns = columns;
    entries.language_code = &AddressBookTableModel::language_code;
    beginResetModel();
    // The rows are moved out, not copied, and replaced by an empty table sized to the headers. The
    // reset tells views the rows are gone.
    entries.table = std::move(_rows);
    _rows = AddressBookTable(int(_headers.size()));
    endResetModel();
    ++_revision;
    return entries;
}

}  // namespace envelorix
