#pragma once

// The sender-variables page of the mail profile wizard: one row of named values that
// templates reach as {sender.<name>}. The five built-in fields always exist; the user
// adds, renames, removes and reorders the others.

#include "envelorix/editors/profile/wizard_page.h"

#include <QString>
#include <QStringList>
#include <optional>

class QPushButton;
class QTableWidget;

namespace envelorix {

class DefaultsOptionsPage : public WizardPage {
    Q_OBJECT
public:
    // The built-in field names in their fixed order.
    static QStringList DEFAULT_SENDER_COLUMNS();

    explicit DefaultsOptionsPage(QWidget *parent);
    // The stored fields of the SMTP account, else of the IMAP account; a new profile keeps the
    // five empty built-ins.
    void load(const ProfileWizardStart &start) override;
    void collect(Json &form) const override;
    void apply(SMTPAccount &smtp, IMAPAccount &imap) const override;

    // Loads stored JSON text: built-ins first in their fixed order, then the other fields
    // in stored order. Text that is not a JSON object gives the five empty built-ins.
    void set_sender_fields(const QString &text);
    // The stored form: "sender.<name>" to the trimmed value, in the columns' visual order,
    // indented by 2.
    QString sender_fields_json() const;

    // The column Rename and Remove act on (its own index, not its visual place); -1 for none.
    int selected_column() const { return _selected_column; }
    void select_column(int index);
    QStringList field_names() const;  // in the table's own column order

    void add_field();
    void rename_field();
    void remove_field();

    QTableWidget *table = nullptr;
    QPushButton *add_button = nullptr;
    QPushButton *rename_button = nullptr;
    QPushButton *remove_button = nullptr;

private:
    QString _field_name(int index) const;
    bool _name_taken(const QString &name, int except_column) const;
    void _append_column(const QString &name, const QString &value);
    void _size_columns();
    // Asks for a field name; nothing when cancelled or blank.
    std::optional<QString> _ask_name(const QString &dialog_title, const QString &current) const;
    // The Rename/Remove preconditions; the field's name when they hold.
    std::optional<QString> _editable_selection(const char *builtin_key, const char *builtin_text) const;
    void _warn(const QString &text) const;

    int _selected_column = -1;
};

}  // namespace envelorix
