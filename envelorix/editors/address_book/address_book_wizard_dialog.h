#pragma once

// The editor of one address book: its name, its header fields (column names and their
// order) and its entries. It hands back a new record and never writes to the store.

#include "envelorix/core/address_book_table.h"
#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"

#include <QDialog>
#include <QStringList>
#include <memory>
#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace envelorix {

class AddressBookTableModel;
class HelpIconButton;

class AddressBookWizardDialog : public QDialog, public TranslationOwner, public FormatTranslationOwner {
    Q_OBJECT
public:
    inline static const QStringList DEFAULT_COLUMNS{QStringLiteral("FirstName"), QStringLiteral("LastName"),
                                                    QStringLiteral("email"),     QStringLiteral("lang_code"),
                                                    QStringLiteral("customer_id"), QStringLiteral("phone")};
    inline static const QStringList REQUIRED_COLUMNS{QStringLiteral("email"), QStringLiteral("lang_code")};
    static constexpr int MINIMUM_COLUMNS = 3;

    // `other_book_names`: the names of the other stored books, so that Finish can refuse a
    // name the store would refuse after the dialog has closed (and the edits were gone).
    // `rows`, when given, are the book's entries already read (a CSV import), taken instead
    // of parsing `entries_json`.
    AddressBookWizardDialog(const std::optional<AddressBook> &address_book, const QStringList &other_book_names = {},
                            QWidget *parent = nullptr, std::unique_ptr<AddressBookTable> rows = nullptr);

    // The columns the editor shows for a stored list of column names: the stored ones, or
    // the defaults when there are none, with any required one added.
    static QStringList source_columns(const QString &columns_json);
    // A stored book's entries as the editor's table, in the order of `source_columns`.
    // Touches no widget, so a large book can be read off the window thread and handed to
    // the constructor as `rows`.
    static std::unique_ptr<AddressBookTable> read_rows(const AddressBook &address_book);

    // The record to store; meaningful after an accepted run.
    AddressBook value() const;
    // The same record with its entries still as a table, so that a large book's text is
    // written off the window thread. The editor's table is empty afterwards.
    EditedAddressBook take_value();

    QString td(const QString &key, const QString &fallback) const override;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override;
    QString ft(const QString &key, const QString &fallback, const FormatArgs &values) const {
        return _format_translation(key, fallback, values);
    }

    void accept() override;

    void _add_column();
    void _rename_selected_column();
    void _remove_selected_column();
    void _add_row();
    void _remove_selected_row();
    // Header names in the order the user sees them, left to right.
    QStringList _current_columns() const;
    Json _entries_payload() const;
    // Logical index of the highlighted header, the target of Rename and Remove.
    int selected_column() const { return _selected_column; }
    void select_column(int logical_index);

    QLabel *title_label = nullptr;
    HelpIconButton *help_button = nullptr;
    QLineEdit *name_edit = nullptr;
    QPushButton *add_header_button = nullptr;
    QPushButton *rename_header_button = nullptr;
    QPushButton *remove_header_button = nullptr;
    QPushButton *add_entry_button = nullptr;
    QPushButton *remove_entry_button = nullptr;
    QTableView *table = nullptr;
    AddressBookTableModel *model = nullptr;
    QDialogButtonBox *button_box = nullptr;

private:
    void _build();
    void _load_address_book(std::unique_ptr<AddressBookTable> rows);
    void _fit_widths();
    void _refresh_header_highlight();
    void _warn(const QString &text);
    // The trimmed name typed into a small input dialog; nothing when cancelled or blank.
    std::optional<QString> _ask_header_name(const QString &title, const QString &current);
    bool _clashes(const QString &name, int except_column) const;
    QString _header_text(int column) const;
    QString _entries_json() const;
    std::vector<int> _visible_columns() const;
    // Taken at Finish: a quit from then on waits for the save that follows.
    WorkerJobs::WriteHold _save;
    AddressBook _value_without_entries() const;
    QString _help_text() const;

    AddressBook _address_book;
    QStringList _other_book_names;
    int _selected_column = -1;
};

// Column names clash when equal after trimming and lower-casing.
QString address_book_column_key(const QString &name);
// The name as shown and stored: any spelling of lang_code is written "lang_code".
QString address_book_column_name(const QString &name);

}  // namespace envelorix
