#pragma once

// The address book editor's table as a model over the compact table of texts: the view
// asks for the cells it shows, so a book of 100,000 rows opens without an item per cell.
// The cells of the lang_code column hold the text as loaded; they show and give the code
// the language rule makes of it.

#include "envelorix/core/address_book_table.h"
#include "envelorix/lang/translation.h"

#include <QAbstractTableModel>
#include <QStringList>

namespace envelorix {

// Marks the cells of a lang_code column (true under this role).
inline constexpr int LanguageCellRole = Qt::UserRole + 1;

class AddressBookTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    AddressBookTableModel(TranslateFn translate, QObject *parent = nullptr);

    // Replaces everything; `headers` are the column names in logical order.
    void reset(const QStringList &headers, AddressBookTable rows);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    const QStringList &headers() const { return _headers; }
    void rename_column(int column, const QString &name);
    void append_column(const QString &name);
    void remove_column(int column);
    void append_row();
    void remove_row(int row);
    // The highlighted header.
    void set_selected_column(int column);
    bool is_language_column(int column) const;

    // The code a language cell's text stands for: "en" when blank.
    static QString language_code(const QString &text);
    // The entries as the book stores them, keys in the given (visible) order of columns.
    QString entries_json(const std::vector<int> &columns) const;
    // The same, still as a table: the rows move out and the model is left empty.
    AddressBookEntries take_entries(const std::vector<int> &columns);
    // Counts every change of a cell, a row or a column: the same number means nothing changed.
    quint64 revision() const { return _revision; }

private:
    TranslateFn _translate;
    QStringList _headers;
    AddressBookTable _rows;
    int _selected_column = -1;
    quint64 _revision = 0;
};

}  // namespace envelorix
