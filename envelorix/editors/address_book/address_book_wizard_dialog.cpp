#include "envelorix/editors/address_book/address_book_wizard_dialog.h"

#include "envelorix/core/utils.h"
#include "envelorix/editors/language_choice.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/discard_guard.h"
#include "envelorix/widgets/screen_fit.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// Marks the cells of a lang_code column; their code is kept under Qt::UserRole and the
// label is what the cell shows.
constexpr int LanguageCellRole = Qt::UserRole + 1;
constexpr int MinimumColumnWidth = 140;

const QString SELECTED_HEADER_BACKGROUND = QStringLiteral("#0d6b65");
const QString SELECTED_HEADER_TEXT = QStringLiteral("#ffffff");

// A language cell is edited with a combo of the interface languages. A delegate rather
// than a widget per cell keeps a book of thousands of rows quick to open.
class LanguageCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override {
        if (!index.data(LanguageCellRole).toBool()) return QStyledItemDelegate::createEditor(parent, option, index);
        auto *combo = new QComboBox(parent);
        fill_language_combo(combo);
        return combo;
    }
    void setEditorData(QWidget *editor, const QModelIndex &index) const override {
        if (auto *combo = qobject_cast<QComboBox *>(editor); combo && index.data(LanguageCellRole).toBool()) {
            select_language_code(combo, index.data(Qt::UserRole).toString());
            return;
        }
        QStyledItemDelegate::setEditorData(editor, index);
    }
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override {
        if (auto *combo = qobject_cast<QComboBox *>(editor); combo && index.data(LanguageCellRole).toBool()) {
            const QString code = combo_language_code(combo);
            model->setData(index, code, Qt::UserRole);
            model->setData(index,
                           language_choice_label(code, [combo](const QString &key, const QString &fallback) {
                               return parent_td(combo, key, fallback);
                           }),
                           Qt::DisplayRole);
            return;
        }
        QStyledItemDelegate::setModelData(editor, model, index);
    }
};

QString cell_text(const Json &value) {
    if (value.is_null()) return QString();
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return py_str(value);
}

}  // namespace

QString address_book_column_key(const QString &name) { return name.trimmed().toLower(); }

QString address_book_column_name(const QString &name) {
    const QString trimmed = name.trimmed();
    return address_book_column_key(trimmed) == QLatin1String("lang_code") ? QStringLiteral("lang_code") : trimmed;
}

AddressBookWizardDialog::AddressBookWizardDialog(const std::optional<AddressBook> &address_book,
                                                 const QStringList &other_book_names, QWidget *parent)
    : QDialog(parent), _address_book(address_book.value_or(AddressBook{})) {
    // A stored book's own name is never a clash, also when a caller lists every stored
    // book: the store keeps names unique, so an equal name can only be this book's.
    const QString own_key = _address_book.id ? ascii_lower(_address_book.name.trimmed()) : QString();
    for (const QString &name : other_book_names)
        if (own_key.isEmpty() || ascii_lower(name.trimmed()) != own_key) _other_book_names << name;
    setModal(true);
    setWindowTitle(td(QStringLiteral("address_book.window_title"), QStringLiteral("Address Book Wizard")));
    resize_within_screen(this, QSize(1100, 760));
    _build();
    _load_address_book();
    DiscardGuard::install(this, [this] { return to_compact_json(value().to_dict()); });
}

QString AddressBookWizardDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

QString AddressBookWizardDialog::_format_translation(const QString &key, const QString &fallback,
                                                     const FormatArgs &values) const {
    return parent_format_translation(this, key, fallback, values);
}

QString AddressBookWizardDialog::_help_text() const {
    const QStringList paragraphs{
        td(QStringLiteral("address_book.help_intro"),
           QStringLiteral("Create a reusable address book for workflows and template variables.")),
        td(QStringLiteral("address_book.help_name_title"), QStringLiteral("Address book name")) + QLatin1Char('\n') +
            td(QStringLiteral("address_book.help_name_body"),
               QStringLiteral("The name is shown in address-book pickers across Envelorix.")),
        td(QStringLiteral("address_book.help_headers_title"), QStringLiteral("Header fields")) + QLatin1Char('\n') +
            td(QStringLiteral("address_book.help_headers_body"),
               QStringLiteral("Add, rename, remove, and reorder the columns of the address book.")),
        td(QStringLiteral("address_book.help_required_title"), QStringLiteral("Required fields")) +
            QLatin1Char('\n') +
            td(QStringLiteral("address_book.help_required_body"),
               QStringLiteral("email and Language are required so workflows can send mail and choose language "
                              "variants.")),
        td(QStringLiteral("address_book.help_entries_title"), QStringLiteral("Entries")) + QLatin1Char('\n') +
            td(QStringLiteral("address_book.help_entries_body"),
               QStringLiteral("Add one row per recipient or lookup record.")),
    };
    return paragraphs.join(QStringLiteral("\n\n"));
}

void AddressBookWizardDialog::_build() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *header_row = new QHBoxLayout();
    header_row->setContentsMargins(24, 16, 24, 0);
    header_row->addStretch(1);
    title_label = new QLabel(windowTitle(), this);
    title_label->setTextFormat(Qt::PlainText);
    title_label->setAlignment(Qt::AlignCenter);
    title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header_row->addWidget(title_label);
    help_button = new HelpIconButton(_help_text(), windowTitle(), this);
    header_row->addWidget(help_button);
    header_row->addStretch(1);
    outer->addLayout(header_row);

    auto *body = new QVBoxLayout();
    body->setContentsMargins(24, 12, 24, 24);
    body->setSpacing(14);
    outer->addLayout(body, 1);

    auto *form = new QFormLayout();
    const QString name_label = td(QStringLiteral("address_book.name"), QStringLiteral("Address book name"));
    name_edit = new QLineEdit(this);
    name_edit->setAccessibleName(name_label);
    auto *label = new QLabel(name_label, this);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(name_edit);
    form->addRow(label, name_edit);
    body->addLayout(form);

    auto *buttons_row = new QHBoxLayout();
    auto make_button = [&](const char *key, const char *fallback, void (AddressBookWizardDialog::*slot)()) {
        auto *button = new QPushButton(td(QString::fromLatin1(key), QString::fromLatin1(fallback)), this);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, slot] { (this->*slot)(); });
        buttons_row->addWidget(button);
        return button;
    };
    add_header_button = make_button("address_book.add_header_field", "Add header field",
                                    &AddressBookWizardDialog::_add_column);
    rename_header_button =
        make_button("address_book.rename_header", "Rename header", &AddressBookWizardDialog::_rename_selected_column);
    remove_header_button =
        make_button("address_book.remove_header", "Remove header", &AddressBookWizardDialog::_remove_selected_column);
    add_entry_button = make_button("address_book.add_entry", "Add entry", &AddressBookWizardDialog::_add_row);
    remove_entry_button =
        make_button("address_book.remove_entry", "Remove entry", &AddressBookWizardDialog::_remove_selected_row);
    buttons_row->addStretch(1);
    body->addLayout(buttons_row);

    table = new QTableWidget(this);
    table->setAccessibleName(td(QStringLiteral("address_book.entries"), QStringLiteral("Entries")));
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setItemDelegate(new LanguageCellDelegate(table));
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(120);
    header->setStretchLastSection(false);
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    // The header's own column selection would fight the one-row selection.
    header->setHighlightSections(false);
    connect(header, &QHeaderView::sectionClicked, this, &AddressBookWizardDialog::select_column);
    connect(header, &QHeaderView::sectionMoved, this,
            [this](int logical_index, int, int) { select_column(logical_index); });
    body->addWidget(table, 1);

    button_box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    button_box->button(QDialogButtonBox::Save)->setText(td(QStringLiteral("common.finish_setup"), QStringLiteral("Finish setup")));
    button_box->button(QDialogButtonBox::Cancel)->setText(td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")));
    connect(button_box->button(QDialogButtonBox::Save), &QPushButton::clicked, this, &AddressBookWizardDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    body->addWidget(button_box);
}

QTableWidgetItem *AddressBookWizardDialog::_new_cell(int column, const QString &value) const {
    auto *item = new QTableWidgetItem();
    if (_is_language_column(column)) {
        QString code = language_code_from_text(value);
        if (code.isEmpty()) code = QStringLiteral("en");
        item->setData(LanguageCellRole, true);
        item->setData(Qt::UserRole, code);
        item->setData(Qt::DisplayRole,
                      language_choice_label(code, [this](const QString &key, const QString &fallback) {
                          return td(key, fallback);
                      }));
    } else {
        item->setText(value);
    }
    return item;
}

bool AddressBookWizardDialog::_is_language_column(int column) const {
    const QTableWidgetItem *header = table->horizontalHeaderItem(column);
    return header && address_book_column_key(header->text()) == QLatin1String("lang_code");
}

void AddressBookWizardDialog::_load_address_book() {
    name_edit->setText(_address_book.name);

    const Json default_columns = Json(std::vector<std::string>{
        "FirstName", "LastName", "email", "lang_code", "customer_id", "phone"});
    Json parsed = parse_json_text(_address_book.columns_json, default_columns);
    if (!parsed.is_array() || parsed.empty()) parsed = default_columns;
    QStringList source_keys;
    for (const Json &element : parsed) {
        const QString text = cell_text(element).trimmed();
        if (!text.isEmpty()) source_keys << text;
    }
    if (source_keys.isEmpty()) source_keys = DEFAULT_COLUMNS;
    for (const QString &required : REQUIRED_COLUMNS) {
        const bool present = std::any_of(source_keys.cbegin(), source_keys.cend(), [&](const QString &name) {
            return address_book_column_key(name) == required;
        });
        if (!present) source_keys << required;
    }

    table->setColumnCount(int(source_keys.size()));
    for (int column = 0; column < source_keys.size(); ++column)
        table->setHorizontalHeaderItem(column, new QTableWidgetItem(address_book_column_name(source_keys[column])));

    Json entries = parse_json_text(_address_book.entries_json, Json::array());
    if (!entries.is_array()) entries = Json::array();
    int row = 0;
    for (const Json &entry : entries) {
        if (!entry.is_object()) continue;
        table->insertRow(row);
        for (int column = 0; column < source_keys.size(); ++column) {
            const std::string key = source_keys[column].toStdString();
            const QString value = entry.contains(key) ? cell_text(entry[key]) : QString();
            table->setItem(row, column, _new_cell(column, value));
        }
        ++row;
    }
    _selected_column = -1;
    select_column(0);
    _fit_widths();
}

void AddressBookWizardDialog::_fit_widths() {
    table->resizeColumnsToContents();
    for (int column = 0; column < table->columnCount(); ++column)
        if (table->columnWidth(column) < MinimumColumnWidth) table->setColumnWidth(column, MinimumColumnWidth);
}

void AddressBookWizardDialog::select_column(int logical_index) {
    if (logical_index < 0 || logical_index >= table->columnCount()) return;
    _selected_column = logical_index;
    if (table->rowCount() > 0) {
        const int row = table->currentRow() >= 0 ? table->currentRow() : 0;
        table->setCurrentCell(row, logical_index);
    }
    _refresh_header_highlight();
}

void AddressBookWizardDialog::_refresh_header_highlight() {
    for (int column = 0; column < table->columnCount(); ++column) {
        QTableWidgetItem *header = table->horizontalHeaderItem(column);
        if (!header) continue;
        QFont font = header->font();
        const bool selected = column == _selected_column;
        font.setBold(selected);
        header->setFont(font);
        header->setData(Qt::BackgroundRole, selected ? QVariant(QColor(SELECTED_HEADER_BACKGROUND)) : QVariant());
        header->setData(Qt::ForegroundRole, selected ? QVariant(QColor(SELECTED_HEADER_TEXT)) : QVariant());
    }
}

void AddressBookWizardDialog::_warn(const QString &text) {
    dialog_service().message(this, QMessageBox::Warning, windowTitle(), text);
}

std::optional<QString> AddressBookWizardDialog::_ask_header_name(const QString &title, const QString &current) {
    QInputDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setLabelText(td(QStringLiteral("address_book.header_field_name"), QStringLiteral("Header field name")));
    dialog.setTextValue(current);
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    const QString name = dialog.textValue().trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

bool AddressBookWizardDialog::_clashes(const QString &name, int except_column) const {
    const QString key = address_book_column_key(name);
    for (int column = 0; column < table->columnCount(); ++column) {
        if (column == except_column) continue;
        if (address_book_column_key(table->horizontalHeaderItem(column)->text()) == key) return true;
    }
    return false;
}

void AddressBookWizardDialog::_add_column() {
    const auto name = _ask_header_name(td(QStringLiteral("address_book.add_header_field"), QStringLiteral("Add header field")),
                                       QString());
    if (!name) return;
    if (_clashes(*name, -1)) {
        _warn(td(QStringLiteral("address_book.header_field_exists"), QStringLiteral("That header field already exists.")));
        return;
    }
    const int column = table->columnCount();
    table->insertColumn(column);
    table->setHorizontalHeaderItem(column, new QTableWidgetItem(address_book_column_name(*name)));
    for (int row = 0; row < table->rowCount(); ++row) table->setItem(row, column, _new_cell(column, QString()));
    select_column(column);
    _fit_widths();
}

void AddressBookWizardDialog::_rename_selected_column() {
    if (_selected_column < 0) return;
    QTableWidgetItem *header = table->horizontalHeaderItem(_selected_column);
    const auto name = _ask_header_name(
        td(QStringLiteral("address_book.rename_header_field"), QStringLiteral("Rename header field")), header->text());
    if (!name) return;
    if (_clashes(*name, _selected_column)) {
        _warn(td(QStringLiteral("address_book.header_field_exists"), QStringLiteral("That header field already exists.")));
        return;
    }
    const QString old_key = address_book_column_key(header->text());
    if (REQUIRED_COLUMNS.contains(old_key) && address_book_column_key(*name) != old_key) {
        _warn(ft(QStringLiteral("address_book.required_header_cannot_rename"),
                 QStringLiteral("The {name} header is required and cannot be renamed to something else."),
                 {{QStringLiteral("name"), old_key}}));
        return;
    }
    header->setText(address_book_column_name(*name));
    _fit_widths();
    _refresh_header_highlight();
}

void AddressBookWizardDialog::_remove_selected_column() {
    if (_selected_column < 0) return;
    const QString key = address_book_column_key(table->horizontalHeaderItem(_selected_column)->text());
    if (REQUIRED_COLUMNS.contains(key)) {
        _warn(ft(QStringLiteral("address_book.required_header_cannot_remove"),
                 QStringLiteral("The {name} header is required and cannot be removed."), {{QStringLiteral("name"), key}}));
        return;
    }
    if (table->columnCount() <= MINIMUM_COLUMNS) {
        _warn(td(QStringLiteral("address_book.minimum_headers_required"),
                 QStringLiteral("An address book needs email, a language column, and at least one lookup header.")));
        return;
    }
    const int removed = _selected_column;
    table->removeColumn(removed);
    _selected_column = -1;
    select_column(std::min(removed, table->columnCount() - 1));
    _fit_widths();
}

void AddressBookWizardDialog::_add_row() {
    const int row = table->rowCount();
    table->insertRow(row);
    for (int column = 0; column < table->columnCount(); ++column) table->setItem(row, column, _new_cell(column, QString()));
    table->setCurrentCell(row, 0);
    if (!_is_language_column(0)) table->editItem(table->item(row, 0));
}

void AddressBookWizardDialog::_remove_selected_row() {
    const int row = table->currentRow();
    if (row < 0) {
        dialog_service().message(this, QMessageBox::Information, windowTitle(),
                                 td(QStringLiteral("address_book.select_entry_first"), QStringLiteral("Select an entry first.")));
        return;
    }
    table->removeRow(row);
}

QStringList AddressBookWizardDialog::_current_columns() const {
    QStringList columns;
    const QHeaderView *header = table->horizontalHeader();
    for (int visual = 0; visual < table->columnCount(); ++visual)
        columns << table->horizontalHeaderItem(header->logicalIndex(visual))->text();
    return columns;
}

Json AddressBookWizardDialog::_entries_payload() const {
    Json entries = Json::array();
    const QHeaderView *header = table->horizontalHeader();
    for (int row = 0; row < table->rowCount(); ++row) {
        Json entry = Json::object();
        bool has_text = false;
        for (int visual = 0; visual < table->columnCount(); ++visual) {
            const int column = header->logicalIndex(visual);
            const QTableWidgetItem *item = table->item(row, column);
            const std::string key = table->horizontalHeaderItem(column)->text().toStdString();
            if (item && item->data(LanguageCellRole).toBool()) {
                entry[key] = item->data(Qt::UserRole).toString();
                continue;
            }
            const QString text = item ? item->text().trimmed() : QString();
            has_text = has_text || !text.isEmpty();
            entry[key] = text;
        }
        // A row without any text would only give a failed delivery in every scheduled run.
        if (has_text) entries.push_back(std::move(entry));
    }
    return entries;
}

void AddressBookWizardDialog::accept() {
    const QString name = name_edit->text().trimmed();
    if (name.isEmpty()) {
        _warn(td(QStringLiteral("address_book.enter_name"), QStringLiteral("Enter an address book name.")));
        return;
    }
    const QStringList columns = _current_columns();
    if (columns.size() < MINIMUM_COLUMNS) {
        _warn(td(QStringLiteral("address_book.add_minimum_headers"),
                 QStringLiteral("Add at least three header fields: email, language, and one lookup field.")));
        return;
    }
    for (const QString &required : REQUIRED_COLUMNS) {
        const bool present = std::any_of(columns.cbegin(), columns.cend(), [&](const QString &column) {
            return address_book_column_key(column) == required;
        });
        if (!present) {
            _warn(td(QStringLiteral("address_book.add_required_headers"),
                     QStringLiteral("Add required email and language header fields before saving.")));
            return;
        }
    }
    // The store compares names trimmed and without regard to ASCII letter case.
    const QString name_key = ascii_lower(name);
    for (const QString &other : _other_book_names) {
        if (ascii_lower(other.trimmed()) != name_key) continue;
        _warn(ft(QStringLiteral("storage.duplicate_address_book"),
                 QStringLiteral("An address book named '{name}' already exists."), {{QStringLiteral("name"), name}}));
        return;
    }
    QDialog::accept();
}

AddressBook AddressBookWizardDialog::value() const {
    AddressBook result;
    result.id = _address_book.id;
    result.name = name_edit->text().trimmed();
    Json columns = Json::array();
    for (const QString &column : _current_columns()) columns.push_back(column.toStdString());
    result.columns_json = to_pretty_json(columns);
    result.entries_json = to_pretty_json(_entries_payload());
    result.enabled = _address_book.enabled;
    return result;
}

}  // namespace envelorix
