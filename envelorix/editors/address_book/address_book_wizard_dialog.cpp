/*
 * Edits one address book (its name, its ordered header fields and its entries) through an
 * AddressBookTableModel shown in a QTableView. The constructor builds the widgets, then loads the
 * columns and rows into the model, using a given pre-read table when it fits and otherwise parsing
 * entries_json, and then drops the stored text. The column and row buttons change the model
 * through handlers that keep the required columns and keep header keys distinct. Finish checks the
 * name and the columns, takes a write hold and accepts. After that, value() or take_value() build
 * the record, with its columns in the order the header shows them.
 */
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"

#include "envelorix/core/json_stream.h"
#include "envelorix/core/utils.h"
#include "envelorix/editors/address_book/address_book_table_model.h"
#include "envelorix/editors/language_choice.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/discard_guard.h"
#include "envelorix/widgets/screen_fit.h"
#include "envelorix/widgets/name_field.h"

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
#include <QTableView>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// Lower bound that _fit_widths applies after measuring; it is wider than the header's own minimum
// section size of 120.
constexpr int MinimumColumnWidth = 140;
// Fitting widths to the contents looks at this many rows at most: a large book opens at once.
constexpr int FitSampleRows = 200;

// A language cell is edited with a combo of the interface languages. A delegate rather
// than a widget per cell keeps a book of thousands of rows quick to open.
class LanguageCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Only cells marked under LanguageCellRole get a combo of the interface languages; every other
    // cell gets the default line editor.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override {
        if (!index.data(LanguageCellRole).toBool()) return QStyledItemDelegate::createEditor(parent, option, index);
        auto *combo = new QComboBox(parent);
        fill_language_combo(combo);
        return combo;
    }
    // Both conditions are checked: the editor must be a combo and the cell a language cell. Any
    // other editor falls back to the default. The combo is set from the code the model gives under
    // Qt::UserRole, not from the shown text.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override {
        if (auto *combo = qobject_cast<QComboBox *>(editor); combo && index.data(LanguageCellRole).toBool()) {
            select_language_code(combo, index.data(Qt::UserRole).toString());
            return;
        }
        QStyledItemDelegate::setEditorData(editor, index);
    }
    // A language cell is written through setData with whatever combo_language_code returns, so the
    // model receives that value rather than the combo's visible label.
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override {
        if (auto *combo = qobject_cast<QComboBox *>(editor); combo && index.data(LanguageCellRole).toBool()) {
            model->setData(index, combo_language_code(combo), Qt::EditRole);
            return;
        }
        QStyledItemDelegate::setModelData(editor, model, index);
    }
};

// Null becomes an empty cell, and strings are taken as they are. Any other JSON value (number,
// boolean, object) is turned into text by py_str.
QString cell_text(const Json &value) {
    if (value.is_null()) return QString();
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return py_str(value);
}

}  // namespace

// Trimming and lower-casing make " Email " and "email" the same key. QString::toLower covers all
// of Unicode, unlike the ascii_lower used for book names.
QString address_book_column_key(const QString &name) { return name.trimmed().toLower(); }

// For example, " LANG_Code " has the key "lang_code" and is stored as "lang_code", while " Phone "
// only loses its spaces and keeps its case.
QString address_book_column_name(const QString &name) {
    const QString trimmed = name.trimmed();
    return address_book_column_key(trimmed) == QLatin1String("lang_code") ? QStringLiteral("lang_code") : trimmed;
}

AddressBookWizardDialog::AddressBookWizardDialog(const std::optional<AddressBook> &address_book,
                                                 const QStringList &other_book_names, QWidget *parent,
                                                 std::unique_ptr<AddressBookTable> rows)
    : QDialog(parent), _address_book(address_book.value_or(AddressBook{})) {
    // A stored book's own name is never a clash, also when a caller lists every stored
    // book: the store keeps names unique, so an equal name can only be this book's.
    const QString own_key = _address_book.id ? ascii_lower(_address_book.name.trimmed()) : QString();
    // When the book has no id, own_key is empty and every listed name is kept as a possible clash.
    for (const QString &name : other_book_names)
        if (own_key.isEmpty() || ascii_lower(name.trimmed()) != own_key) _other_book_names << name;
    setModal(true);
    setWindowTitle(td(QStringLiteral("address_book.window_title"), QStringLiteral("Address Book Wizard")));
    resize_within_screen(this, QSize(1100, 760));
    // The widgets must exist before loading, because loading fills name_edit and the model and
    // sizes the table's columns.
    _build();
    _load_address_book(std::move(rows));
    // Whether anything changed is told by the model's count of changes, never by writing
    // out the whole book.
    DiscardGuard::install(this, [this] {
        // The snapshot joins the trimmed name, the column names in visual order and the model's
        // revision with separator characters. A rename, a column move or any cell edit therefore
        // changes it.
        return QStringList{name_edit->text().trimmed(), _current_columns().join(QChar(0x1f)),
                           QString::number(model->revision())}
            .join(QChar(0x1e));
    });
}

// Translation is delegated to parent_td with this dialog; the model's translate function also
// calls back here.
QString AddressBookWizardDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

QString AddressBookWizardDialog::_format_translation(const QString &key, const QString &fallback,
                                                     const FormatArgs &values) const {
    return parent_format_translation(this, key, fallback, values);
}

// Each paragraph after the intro is a title line followed by its body. The help is built once,
// when _build hands it to the HelpIconButton.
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
    // The title label copies windowTitle(), so the constructor sets the title before calling
    // _build.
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
    keep_name_on_one_line(name_edit);
    name_edit->setAccessibleName(name_label);
    auto *label = new QLabel(name_label, this);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(name_edit);
    form->addRow(label, name_edit);
    body->addLayout(form);

    auto *buttons_row = new QHBoxLayout();
    // These buttons are not auto-default, so pressing Enter in the name field or the table does
    // not click one. Each click calls its member function through the stored pointer.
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

    table = new QTableView(this);
    // The model is parented to the table and is destroyed with it. Its translate function calls td
    // on this dialog.
    model = new AddressBookTableModel([this](const QString &key, const QString &fallback) { return td(key, fallback); },
                                      table);
    table->setModel(model);
    table->setAccessibleName(td(QStringLiteral("address_book.entries"), QStringLiteral("Entries")));
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // One delegate serves every cell and decides per index, through LanguageCellRole, whether to
    // use the combo.
    table->setItemDelegate(new LanguageCellDelegate(table));
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(120);
    header->setStretchLastSection(false);
    // Moving sections changes only their visual order; the model's logical columns stay put.
    // _current_columns and _visible_columns map the visual order back when the book is saved.
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    // The header's own column selection would fight the one-row selection.
    header->setHighlightSections(false);
    // Clicking a header or dragging it to a new place makes that logical column the target of
    // Rename and Remove.
    connect(header, &QHeaderView::sectionClicked, this, &AddressBookWizardDialog::select_column);
    connect(header, &QHeaderView::sectionMoved, this,
            [this](int logical_index, int, int) { select_column(logical_index); });
    body->addWidget(table, 1);

    button_box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    button_box->button(QDialogButtonBox::Save)->setText(td(QStringLiteral("common.finish_setup"), QStringLiteral("Finish setup")));
    button_box->button(QDialogButtonBox::Cancel)->setText(td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")));
    // Save is wired to accept directly, so the checks in accept run before the dialog closes.
    connect(button_box->button(QDialogButtonBox::Save), &QPushButton::clicked, this, &AddressBookWizardDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    body->addWidget(button_box);
}

// QStringList::value returns an empty string for a column out of range, so an invalid index never
// reads past the list.
QString AddressBookWizardDialog::_header_text(int column) const { return model->headers().value(column); }

// Worked example: `["Email", " "]` gives "Email" (the blank is dropped); "Email" already satisfies
// the email key, so only "lang_code" is appended, giving ["Email", "lang_code"].
QStringList AddressBookWizardDialog::source_columns(const QString &columns_json) {
    const Json default_columns = Json(std::vector<std::string>{
        "FirstName", "LastName", "email", "lang_code", "customer_id", "phone"});
    Json parsed = parse_json_text(columns_json, default_columns);
    // A value that is not an array, or an empty array, gives the six default names.
    if (!parsed.is_array() || parsed.empty()) parsed = default_columns;
    QStringList source_keys;
    for (const Json &element : parsed) {
        const QString text = cell_text(element).trimmed();
        if (!text.isEmpty()) source_keys << text;
    }
    // This handles an array whose elements were all blank after trimming.
    if (source_keys.isEmpty()) source_keys = DEFAULT_COLUMNS;
    // Required names are compared by key, so a stored "EMAIL" counts as email and is not added a
    // second time.
    for (const QString &required : REQUIRED_COLUMNS) {
        const bool present = std::any_of(source_keys.cbegin(), source_keys.cend(), [&](const QString &name) {
            return address_book_column_key(name) == required;
        });
        if (!present) source_keys << required;
    }
    return source_keys;
}

// Values are looked up in each entry by the exact source column text, not by key. An entry holding
// "Email" under a column "email" therefore gets an empty cell, and a missing member also gives an
// empty cell.
std::unique_ptr<AddressBookTable> AddressBookWizardDialog::read_rows(const AddressBook &address_book) {
    const QStringList source_keys = source_columns(address_book.columns_json);
    auto rows = std::make_unique<AddressBookTable>(int(source_keys.size()));
    std::vector<std::string> keys;
    for (const QString &key : source_keys) keys.push_back(key.toStdString());
    QStringList cells;
    // Entry by entry: the whole document of a large book would take several times the table.
    const bool listed = for_each_json_list_member(address_book.entries_json, [&](Json &&entry) {
        // Entries that are not objects are skipped and add no row.
        if (!entry.is_object()) return;
        cells.clear();
        for (const std::string &key : keys) {
            const auto found = entry.find(key);
            cells << (found != entry.end() ? cell_text(*found) : QString());
        }
        rows->append_row(cells);
    });
    // Text that is not a list of entries shows none, as a document that fails to parse.
    if (!listed) return std::make_unique<AddressBookTable>(int(source_keys.size()));
    return rows;
}

void AddressBookWizardDialog::_load_address_book(std::unique_ptr<AddressBookTable> rows) {
    name_edit->setText(_address_book.name);
    const QStringList source_keys = source_columns(_address_book.columns_json);
    QStringList headers;
    for (const QString &key : source_keys) headers << address_book_column_name(key);

    // A given table with more columns than the source keys cannot be matched to them and is
    // replaced by rows read from entries_json. A table with fewer columns is padded below.
    if (!rows || rows->column_count() > source_keys.size()) rows = read_rows(_address_book);
    // Read in the order of the given columns; the required ones added are empty.
    while (rows->column_count() < source_keys.size()) rows->insert_empty_column(rows->column_count());
    // Only the id and the enabled flag are needed from here on; the text may be large.
    _address_book.entries_json.clear();
    _address_book.columns_json.clear();
    model->reset(headers, std::move(*rows));
    // The selection is cleared first, so it stays -1 if the model has no column 0. source_columns
    // always yields at least the two required columns.
    _selected_column = -1;
    select_column(0);
    _fit_widths();
}

// Each column's width is the largest of: the bold header text plus 24, each sampled cell plus 16,
// and 140. A header measuring 40 px with a longest cell of 120 px gives max(64, 136, 140) = 140.
void AddressBookWizardDialog::_fit_widths() {
    const QFontMetrics metrics(table->font());
    QFont bold = table->horizontalHeader()->font();
    bold.setBold(true);
    const QFontMetrics header_metrics(bold);
    const int rows = std::min(model->rowCount(), FitSampleRows);
    for (int column = 0; column < model->columnCount(); ++column) {
        int width = header_metrics.horizontalAdvance(_header_text(column)) + 24;
        for (int row = 0; row < rows; ++row)
            width = std::max(width, metrics.horizontalAdvance(model->index(row, column).data().toString()) + 16);
        table->setColumnWidth(column, std::max(width, MinimumColumnWidth));
    }
}

// Out-of-range indexes are ignored. With rows present, the current cell moves to the same row in
// the chosen column, or to row 0 when nothing is current. The header highlight is then updated
// through the model.
void AddressBookWizardDialog::select_column(int logical_index) {
    if (logical_index < 0 || logical_index >= model->columnCount()) return;
    _selected_column = logical_index;
    if (model->rowCount() > 0) {
        const int row = table->currentIndex().isValid() ? table->currentIndex().row() : 0;
        table->setCurrentIndex(model->index(row, logical_index));
    }
    _refresh_header_highlight();
}

void AddressBookWizardDialog::_refresh_header_highlight() { model->set_selected_column(_selected_column); }

void AddressBookWizardDialog::_warn(const QString &text) {
    dialog_service().message(this, QMessageBox::Warning, windowTitle(), text);
}

std::optional<QString> AddressBookWizardDialog::_ask_header_name(const QString &title, const QString &current) {
    QInputDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setLabelText(td(QStringLiteral("address_book.header_field_name"), QStringLiteral("Header field name")));
    dialog.setTextValue(current);
    // The input dialog runs through dialog_service; a cancel gives nothing, as does a name that is
    // blank after trimming.
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    const QString name = dialog.textValue().trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

// The excepted column lets a rename keep its own name or change only its case: renaming "Phone" to
// "phone" is not a clash.
bool AddressBookWizardDialog::_clashes(const QString &name, int except_column) const {
    const QString key = address_book_column_key(name);
    for (int column = 0; column < model->columnCount(); ++column) {
        if (column == except_column) continue;
        if (address_book_column_key(_header_text(column)) == key) return true;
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
    // The column count before appending is the new column's logical index.
    const int column = model->columnCount();
    // A new spelling of lang_code never gets here, because that key always exists and the clash
    // check above refuses it.
    model->append_column(address_book_column_name(*name));
    select_column(column);
    _fit_widths();
}

void AddressBookWizardDialog::_rename_selected_column() {
    if (_selected_column < 0) return;
    const QString current = _header_text(_selected_column);
    const auto name = _ask_header_name(
        td(QStringLiteral("address_book.rename_header_field"), QStringLiteral("Rename header field")), current);
    if (!name) return;
    // The clash check runs before the required-column check, so a name taken by another column is
    // refused with the clash message first.
    if (_clashes(*name, _selected_column)) {
        _warn(td(QStringLiteral("address_book.header_field_exists"), QStringLiteral("That header field already exists.")));
        return;
    }
    const QString old_key = address_book_column_key(current);
    // A required column may only be respelled: "email" may become "EMAIL", which is stored with
    // that case, while any spelling of lang_code is stored as "lang_code".
    if (REQUIRED_COLUMNS.contains(old_key) && address_book_column_key(*name) != old_key) {
        _warn(ft(QStringLiteral("address_book.required_header_cannot_rename"),
                 QStringLiteral("The {name} header is required and cannot be renamed to something else."),
                 {{QStringLiteral("name"), old_key}}));
        return;
    }
    model->rename_column(_selected_column, address_book_column_name(*name));
    _fit_widths();
    // The header text has changed, so the highlight is set again for the same logical column.
    _refresh_header_highlight();
}

void AddressBookWizardDialog::_remove_selected_column() {
    if (_selected_column < 0) return;
    const QString key = address_book_column_key(_header_text(_selected_column));
    if (REQUIRED_COLUMNS.contains(key)) {
        _warn(ft(QStringLiteral("address_book.required_header_cannot_remove"),
                 QStringLiteral("The {name} header is required and cannot be removed."), {{QStringLiteral("name"), key}}));
        return;
    }
    // Required columns can never be removed, so with three columns the only removable one is the
    // last lookup column, and this refuses it.
    if (model->columnCount() <= MINIMUM_COLUMNS) {
        _warn(td(QStringLiteral("address_book.minimum_headers_required"),
                 QStringLiteral("An address book needs email, a language column, and at least one lookup header.")));
        return;
    }
    const int removed = _selected_column;
    model->remove_column(removed);
    _selected_column = -1;
    // The column now at the same logical index becomes selected, or the new last one when the last
    // was removed: removing index 3 of 4 selects index 2.
    select_column(std::min(removed, model->columnCount() - 1));
    _fit_widths();
}

// The new row is appended at the end. Its logical column 0 becomes current and is opened for
// editing, unless it is a language column, whose combo is left for the user to open.
void AddressBookWizardDialog::_add_row() {
    const int row = model->rowCount();
    model->append_row();
    const QModelIndex first = model->index(row, 0);
    table->setCurrentIndex(first);
    if (!model->is_language_column(0)) table->edit(first);
}

void AddressBookWizardDialog::_remove_selected_row() {
    // Under single-row selection the current index's row is the selected entry; without a current
    // index nothing is removed and the user is told to select one.
    const int row = table->currentIndex().isValid() ? table->currentIndex().row() : -1;
    if (row < 0) {
        dialog_service().message(this, QMessageBox::Information, windowTitle(),
                                 td(QStringLiteral("address_book.select_entry_first"), QStringLiteral("Select an entry first.")));
        return;
    }
    model->remove_row(row);
}

// Header names are read in visual order, so the saved column list matches what the user sees left
// to right.
QStringList AddressBookWizardDialog::_current_columns() const {
    QStringList columns;
    const QHeaderView *header = table->horizontalHeader();
    for (int visual = 0; visual < model->columnCount(); ++visual) columns << _header_text(header->logicalIndex(visual));
    return columns;
}

// These are the same visual-to-logical positions as the names above, passed to the model so that
// entry keys follow the visible order.
std::vector<int> AddressBookWizardDialog::_visible_columns() const {
    std::vector<int> columns;
    const QHeaderView *header = table->horizontalHeader();
    for (int visual = 0; visual < model->columnCount(); ++visual) columns.push_back(header->logicalIndex(visual));
    return columns;
}

QString AddressBookWizardDialog::_entries_json() const { return model->entries_json(_visible_columns()); }

// The entries text is parsed back into JSON, falling back to an empty array.
Json AddressBookWizardDialog::_entries_payload() const { return parse_json_text(_entries_json(), Json::array()); }

// The checks run in order (name, column count, required keys, name clash with other books), and
// only when all pass are the hold taken and the dialog closed.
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
    // The window's close can be handled before this dialog's run has even returned.
    _save = WorkerJobs::instance().hold_write(ft(QStringLiteral("status.saving_address_book"),
                                                 QStringLiteral("Saving the address book {name}..."),
                                                 {{QStringLiteral("name"), name}}));
    QDialog::accept();
}

// Id and enabled come from the loaded book; name and columns come from the widgets. The columns
// are written as pretty JSON in visual order.
AddressBook AddressBookWizardDialog::_value_without_entries() const {
    AddressBook result;
    result.id = _address_book.id;
    result.name = name_edit->text().trimmed();
    Json columns = Json::array();
    for (const QString &column : _current_columns()) columns.push_back(column.toStdString());
    result.columns_json = to_pretty_json(columns);
    result.enabled = _address_book.enabled;
    return result;
}

// The whole entries text is built here, on the caller's thread, and the model keeps its rows.
AddressBook AddressBookWizardDialog::value() const {
    AddressBook result = _value_without_entries();
    result.entries_json = _entries_json();
    return result;
}

// The rows are moved out of the model, leaving it empty, and the write hold passes to the result,
// so a value() call afterwards yields no entries.
EditedAddressBook AddressBookWizardDialog::take_value() {
    EditedAddressBook result(_value_without_entries());
    result.entries = std::make_shared<AddressBookEntries>(model->take_entries(_visible_columns()));
    result.save = std::move(_save);
    return result;
}

}  // namespace envelorix
