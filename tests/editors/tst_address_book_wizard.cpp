/*
 * Drives AddressBookWizardDialog directly through its model, table, header and buttons, with
 * ScriptedDialogs installed as the dialog service for the whole run, so input prompts get scripted
 * answers and warnings are recorded instead of blocking. The helpers below build a stored book,
 * read headers, cells and fonts from the model, and press Save. Each test builds a dialog from a
 * book (or std::nullopt for a new one), acts on it, then checks the headers, the selected column,
 * the recorded messages, result() and the JSON text that value() produces. init() resets the
 * recorder before every test function and data row, so the recorded lists hold only that case's
 * prompts and messages.
 */
#include "envelorix/editors/address_book/address_book_table_model.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/widgets/discard_guard.h"
#include "mail_setup_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

using namespace envelorix;
using envelorix::test::ScriptedDialogs;

namespace {

// Builds a stored book with id 7, the name Customers and enabled false, so tests can tell that
// value() keeps an existing book's id and enabled flag; entries default to the JSON text of an
// empty list.
AddressBook book(const QString &columns_json, const QString &entries_json = QStringLiteral("[]")) {
    AddressBook result;
    result.id = 7;
    result.name = QStringLiteral("Customers");
    result.columns_json = columns_json;
    result.entries_json = entries_json;
    result.enabled = false;
    return result;
}

// Column names in the order the dialog reports them; the dragging test shows this follows the
// header's visual order, not the model's logical order.
QStringList headers(const AddressBookWizardDialog &dialog) { return dialog._current_columns(); }

// Logical indexes stay fixed when sections are dragged, so reading the display header by logical
// index is how the tests find a column by its name.
QString header_text(const AddressBookWizardDialog &dialog, int logical) {
    return dialog.model->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
}

// The selected column is shown by a bold header font, as the selection tests assert.
bool header_bold(const AddressBookWizardDialog &dialog, int logical) {
    return dialog.model->headerData(logical, Qt::Horizontal, Qt::FontRole).value<QFont>().bold();
}

// Display text of a cell; for the language column this is the shown label, for example "German
// (de)", not the stored code.
QString cell(const AddressBookWizardDialog &dialog, int row, int column) {
    return dialog.model->index(row, column).data().toString();
}

// Writes straight into the model with EditRole, without opening an editor widget.
void set_cell(AddressBookWizardDialog &dialog, int row, int column, const QString &text) {
    dialog.model->setData(dialog.model->index(row, column), text, Qt::EditRole);
}

// Moves the table's current index, which is the row the remove-entry button acts on and the cell a
// header click keeps its row from.
void set_current(AddressBookWizardDialog &dialog, int row, int column) {
    dialog.table->setCurrentIndex(dialog.model->index(row, column));
}

// Linear search over logical columns by header text; gives -1 when no header matches.
int logical_column(const AddressBookWizardDialog &dialog, const QString &name) {
    for (int column = 0; column < dialog.model->columnCount(); ++column)
        if (header_text(dialog, column) == name) return column;
    return -1;
}

// Pressing Save is the Finish step: the dialog accepts only when its checks pass, otherwise the
// refusal appears in dialogs.messages and result() stays Rejected.
void finish(AddressBookWizardDialog &dialog) { dialog.button_box->button(QDialogButtonBox::Save)->click(); }

}  // namespace

class AddressBookWizardTest : public QObject {
    Q_OBJECT

    ScriptedDialogs dialogs;

private Q_SLOTS:
    // The service is set once for the test object and cleared at the end, so nothing keeps a
    // pointer to the member after the run.
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    // reset() replaces the whole recorder, so input answers, every recorded list and answer_yes
    // return to their defaults.
    void init() { dialogs.reset(); }

    // A new book starts with six default columns, lang_code last, no rows, and column 0 selected
    // and bold; on save the name is trimmed, the id stays empty and the book is enabled.
    void new_book_gets_default_columns_with_language_last() {
        AddressBookWizardDialog dialog(std::nullopt);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Address Book Wizard"));
        QCOMPARE(dialog.size(), QSize(1100, 760));
        QCOMPARE(headers(dialog), (QStringList{"FirstName", "LastName", "email", "customer_id", "phone", "lang_code"}));
        QCOMPARE(dialog.model->rowCount(), 0);
        QCOMPARE(dialog.selected_column(), 0);
        QVERIFY(header_bold(dialog, 0));
        QVERIFY(!header_bold(dialog, 1));
        QCOMPARE(dialog.name_edit->accessibleName(), QStringLiteral("Address book name"));

        // Spaces are typed around the name on purpose; value() must give "Partners".
        QTest::keyClicks(dialog.name_edit, QStringLiteral("  Partners "));
        finish(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const AddressBook value = dialog.value();
        QVERIFY(!value.id);
        QVERIFY(value.enabled);
        QCOMPARE(value.name, QStringLiteral("Partners"));
        // Columns are written as JSON indented by two spaces, one name per line.
        QCOMPARE(value.columns_json, QStringLiteral("[\n  \"FirstName\",\n  \"LastName\",\n  \"email\",\n  "
                                                    "\"customer_id\",\n  \"phone\",\n  \"lang_code\"\n]"));
        QCOMPARE(value.entries_json, QStringLiteral("[]"));
    }

    // Each row pairs stored columns JSON with the headers shown; a lang_code column is appended
    // when absent, and any unusable input falls back to defaults, which here place lang_code
    // fourth, unlike a new book.
    void stored_columns_load_data() {
        QTest::addColumn<QString>("columns_json");
        QTest::addColumn<QStringList>("shown");
        const QStringList defaults{"FirstName", "LastName", "email", "lang_code", "customer_id", "phone"};
        // A list holding only email gets lang_code appended after it.
        QTest::newRow("only email") << R"(["email"])" << QStringList{"email", "lang_code"};
        QTest::newRow("capitalised email is the email column")
            << R"(["Email", "id"])" << QStringList{"Email", "id", "lang_code"};
        QTest::newRow("any spelling of lang_code is written lang_code")
            << R"([" Lang_CODE ", "email", "id"])" << QStringList{"lang_code", "email", "id"};
        // Blank names are dropped and the number 3 is shown as the text "3".
        QTest::newRow("blank names dropped, numbers as text")
            << R"(["  ", 3, "email"])" << QStringList{"3", "email", "lang_code"};
        // Names that differ only in letter case are all kept when loading, whereas adding such a
        // name is refused in header_actions.
        QTest::newRow("clashing names all stay") << R"(["id", "ID", "email", "lang_code"])"
                                                 << QStringList{"id", "ID", "email", "lang_code"};
        // Invalid JSON, an empty list, an object, only blank names and blank text all yield the
        // defaults.
        QTest::newRow("not JSON") << "[oops" << defaults;
        QTest::newRow("empty list") << "[]" << defaults;
        QTest::newRow("not a list") << R"({"a": 1})" << defaults;
        QTest::newRow("only blanks") << R"(["", " "])" << defaults;
        QTest::newRow("blank text") << "  " << defaults;
    }
    // Every row uses entries that are not JSON, which loads zero rows; each column must also be at
    // least 140 wide.
    void stored_columns_load() {
        QFETCH(QString, columns_json);
        QFETCH(QStringList, shown);
        AddressBookWizardDialog dialog(book(columns_json, QStringLiteral("not json")));
        QCOMPARE(headers(dialog), shown);
        QCOMPARE(dialog.model->rowCount(), 0);
        for (int column = 0; column < dialog.model->columnCount(); ++column)
            QVERIFY(dialog.table->columnWidth(column) >= 140);
    }

    // A stored language may be a code, an English label or a label with a code; it is shown as
    // "Name (code)" and saved as the lowercase code, and an empty or null value becomes English.
    void cells_load_and_save_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");
        QTest::newRow("code") << R"("de")" << "German (de)" << "de";
        QTest::newRow("English label") << R"("German")" << "German (de)" << "de";
        QTest::newRow("label with code") << R"x(" German (de) ")x" << "German (de)" << "de";
        QTest::newRow("capitals") << R"("RU")" << "Russian (ru)" << "ru";
        // A code outside the interface languages is kept rather than turned into English.
        QTest::newRow("other code kept") << R"("nl")" << "nl" << "nl";
        // The code is taken from the parentheses and lowercased, then kept as plain "nl" because
        // it is not an interface language.
        QTest::newRow("other label with code") << R"x("Dutch (NL)")x" << "nl" << "nl";
        QTest::newRow("empty") << R"("")" << "English (en)" << "en";
        QTest::newRow("null") << "null" << "English (en)" << "en";
    }
    // stored is inserted raw into the entries JSON, so the "null" row yields a JSON null, not the
    // text null.
    void cells_load_and_save() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(QString, saved);
        AddressBookWizardDialog dialog(
            book(R"(["email", "lang_code", "id"])",
                 QStringLiteral(R"([{"email": "a@x.test", "lang_code": %1, "id": 1}])").arg(stored)));
        QCOMPARE(cell(dialog, 0, 1), shown);
        finish(dialog);
        // The id 1 is saved as "1": every cell is written as text.
        QCOMPARE(dialog.value().entries_json,
                 QStringLiteral("[\n  {\n    \"email\": \"a@x.test\",\n    \"lang_code\": \"%1\",\n    \"id\": \"1\"\n  }\n]")
                     .arg(saved));
    }

    void entries_are_written_as_shown() {
        // Keys of no column are dropped, null and missing values become empty text, texts
        // are trimmed, rows without any text are left out, non-objects are skipped.
        AddressBookWizardDialog dialog(book(
            R"(["FirstName", "email", "lang_code"])",
            QStringLiteral(R"([{"FirstName": "  Jörg ", "email": null, "lang_code": "de", "extra": "x"},
                               {"FirstName": "", "email": "  ", "lang_code": "fr"},
                               42,
                               {"email": "b@x.test", "vip": true}])")));
        // Three rows load: the number 42 is skipped, while the blank second object is still shown
        // until Save.
        QCOMPARE(dialog.model->rowCount(), 3);
        // The null email shows as empty text.
        QCOMPARE(cell(dialog, 0, 1), QString());
        finish(dialog);
        const AddressBook value = dialog.value();
        // An existing book keeps its id 7 and its disabled state through value().
        QCOMPARE(value.id, OptionalId(7));
        QVERIFY(!value.enabled);
        // The second stored row is left out although its language cell holds fr, so a language
        // value alone does not keep a row; the last row gets an empty FirstName and en.
        QCOMPARE(value.entries_json, QStringLiteral(
                                         "[\n"
                                         "  {\n    \"FirstName\": \"Jörg\",\n    \"email\": \"\",\n    \"lang_code\": \"de\"\n  },\n"
                                         "  {\n    \"FirstName\": \"\",\n    \"email\": \"b@x.test\",\n    \"lang_code\": \"en\"\n  }\n"
                                         "]"));
    }

    // Dragging a column selects it, and Save writes both the column list and each entry's keys in
    // the new visual order.
    void dragged_columns_are_saved_in_their_new_order() {
        AddressBookWizardDialog dialog(book(R"(["id", "email", "lang_code"])",
                                            R"([{"id": "1", "email": "a@x.test", "lang_code": "it"}])"));
        QHeaderView *header = dialog.table->horizontalHeader();
        // visualIndex(2) is where logical column 2 (lang_code) is shown; moving it to visual 0
        // puts lang_code first.
        header->moveSection(header->visualIndex(2), 0);
        QCOMPARE(dialog.selected_column(), 2);
        QVERIFY(header_bold(dialog, 2));
        finish(dialog);
        const AddressBook value = dialog.value();
        QCOMPARE(value.columns_json, QStringLiteral("[\n  \"lang_code\",\n  \"id\",\n  \"email\"\n]"));
        QCOMPARE(value.entries_json, QStringLiteral("[\n  {\n    \"lang_code\": \"it\",\n    \"id\": \"1\",\n"
                                                    "    \"email\": \"a@x.test\"\n  }\n]"));
    }

    // Each row selects a column, presses add, rename or remove, answers the name prompt, and gives
    // the expected headers, the selected header after the action and the expected warning, empty
    // when none.
    void header_actions_data() {
        QTest::addColumn<QString>("columns_json");
        QTest::addColumn<QString>("select");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("columns_after");
        QTest::addColumn<QString>("selected_after");
        QTest::addColumn<QString>("message");
        const QString book4 = R"(["id", "Phone", "email", "lang_code"])";
        const QStringList four{"id", "Phone", "email", "lang_code"};
        const QString exists = "That header field already exists.";
        // A new name is trimmed, appended last and becomes the selected column.
        QTest::newRow("add") << book4 << "id" << "add" << "  city " << QStringList{"id", "Phone", "email", "lang_code", "city"}
                             << "city" << "";
        // Names are compared with existing ones without regard to letter case, so phone clashes
        // with Phone and LANG_CODE with lang_code.
        QTest::newRow("add clashing in another case") << book4 << "id" << "add" << "phone" << four << "id" << exists;
        QTest::newRow("add a second language column") << book4 << "id" << "add" << "LANG_CODE" << four << "id" << exists;
        QTest::newRow("add blank does nothing") << book4 << "id" << "add" << "   " << four << "id" << "";
        // Rename changes only the chosen column's name; email may change case but not become
        // another word.
        QTest::newRow("rename") << book4 << "Phone" << "rename" << "mobile"
                                << QStringList{"id", "mobile", "email", "lang_code"} << "mobile" << "";
        QTest::newRow("rename onto another column") << book4 << "Phone" << "rename" << " ID " << four << "Phone" << exists;
        QTest::newRow("rename email in capitals") << book4 << "email" << "rename" << "EMAIL"
                                                  << QStringList{"id", "Phone", "EMAIL", "lang_code"} << "EMAIL" << "";
        QTest::newRow("rename email away") << book4 << "email" << "rename" << "mail" << four << "email"
                                           << "The email header is required and cannot be renamed to something else.";
        QTest::newRow("rename language away") << book4 << "lang_code" << "rename" << "language" << four << "lang_code"
                                              << "The lang_code header is required and cannot be renamed to something else.";
        // Removing a middle column selects the one that took its place; removing the last selects
        // the new last one.
        QTest::newRow("remove middle selects the next") << book4 << "Phone" << "remove" << ""
                                                        << QStringList{"id", "email", "lang_code"} << "email" << "";
        QTest::newRow("remove last selects the new last")
            << R"(["email", "lang_code", "id", "city"])" << "city" << "remove" << ""
            << QStringList{"email", "lang_code", "id"} << "id" << "";
        QTest::newRow("remove email") << book4 << "email" << "remove" << "" << four << "email"
                                      << "The email header is required and cannot be removed.";
        QTest::newRow("remove language") << book4 << "lang_code" << "remove" << "" << four << "lang_code"
                                         << "The lang_code header is required and cannot be removed.";
        // With three columns, removing the only lookup header is refused with the minimum-columns
        // warning.
        QTest::newRow("remove below three") << R"(["id", "email", "lang_code"])" << "id" << "remove" << ""
                                            << QStringList{"id", "email", "lang_code"} << "id"
                                            << "An address book needs email, a language column, and at least one lookup header.";
    }
    void header_actions() {
        QFETCH(QString, columns_json);
        QFETCH(QString, select);
        QFETCH(QString, action);
        QFETCH(QString, answer);
        QFETCH(QStringList, columns_after);
        QFETCH(QString, selected_after);
        QFETCH(QString, message);
        // Every row's book has one entry, whose email cell is checked after the action to show
        // cells move with their column.
        AddressBookWizardDialog dialog(book(columns_json, R"([{"id": "1", "Phone": "555", "email": "a@x.test"}])"));
        dialog.select_column(logical_column(dialog, select));
        // One answer is queued; remove never opens a prompt, so it stays unused until the next
        // init() clears it.
        dialogs.input_answers = {answer};
        QPushButton *button = action == "add"      ? dialog.add_header_button
                              : action == "rename" ? dialog.rename_header_button
                                                   : dialog.remove_header_button;
        button->click();
        QCOMPARE(headers(dialog), columns_after);
        // The selection is checked by header text because logical indexes shift after a remove.
        QCOMPARE(header_text(dialog, dialog.selected_column()), selected_after);
        QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
        if (!message.isEmpty()) {
            QCOMPARE(dialogs.icons.value(0), QMessageBox::Warning);
            QCOMPARE(dialogs.message_titles.value(0), QStringLiteral("Address Book Wizard"));
        }
        // Rename prefills the prompt with the current name of the selected column.
        if (action == "rename") QCOMPARE(dialogs.prefilled, QStringList{select});
        if (action != "remove") QCOMPARE(dialogs.input_labels, QStringList{"Header field name"});
        // Cells follow their column.
        const int email = logical_column(dialog, headers(dialog).contains("EMAIL") ? "EMAIL" : "email");
        // After the capital rename the email column is named EMAIL, so the lookup above picks
        // whichever spelling is present.
        QCOMPARE(cell(dialog, 0, email), QStringLiteral("a@x.test"));
        // Every index of row 0 must stay valid after the column count changes.
        for (int column = 0; column < dialog.model->columnCount(); ++column)
            QVERIFY(dialog.model->index(0, column).isValid());
    }

    // Save refusals: a blank name, fewer than three columns, or a name that matches another book's
    // name after trimming and ignoring case.
    void finish_refusals_data() {
        QTest::addColumn<QString>("columns_json");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("other_names");
        QTest::addColumn<QString>("message");
        const QString three = R"(["id", "email", "lang_code"])";
        QTest::newRow("blank name") << three << "   " << QStringList() << "Enter an address book name.";
        QTest::newRow("two columns") << R"(["email"])" << "Book" << QStringList()
                                     << "Add at least three header fields: email, language, and one lookup field.";
        // The typed " partners " matches "Partners "; the warning quotes the trimmed typed name.
        QTest::newRow("name of another book") << three << " partners " << QStringList{"Leads", "Partners "}
                                              << "An address book named 'partners' already exists.";
        QTest::newRow("free name") << three << "Partners 2" << QStringList{"Partners"} << "";
        // Typing the book's own name in capitals passes even though it is in the list of names,
        // which the stored book is named Customers.
        QTest::newRow("the book's own name") << three << "CUSTOMERS" << QStringList{"Customers", "Leads"} << "";
    }
    void finish_refusals() {
        QFETCH(QString, columns_json);
        QFETCH(QString, name);
        QFETCH(QStringList, other_names);
        QFETCH(QString, message);
        // The second argument is the list of existing book names checked at Save.
        AddressBookWizardDialog dialog(book(columns_json), other_names);
        dialog.name_edit->setText(name);
        finish(dialog);
        QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
        // A refusal leaves result() Rejected; a free name accepts.
        QCOMPARE(dialog.result(), int(message.isEmpty() ? QDialog::Accepted : QDialog::Rejected));
    }

    // The dialog is shown and exposed because the focus-widget checks below need a real window.
    void entries_added_edited_and_removed() {
        AddressBookWizardDialog dialog(book(R"(["id", "email", "lang_code"])"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // With no current entry, remove shows an Information message, not a warning.
        dialog.remove_entry_button->click();
        QCOMPARE(dialogs.messages, QStringList{"Select an entry first."});
        QCOMPARE(dialogs.icons.value(0), QMessageBox::Information);

        // Adding an entry puts the current index on row 0, column 0, fills the language cell with
        // English and opens an editor on the first cell.
        dialog.add_entry_button->click();
        QCOMPARE(dialog.table->currentIndex().row(), 0);
        QCOMPARE(dialog.table->currentIndex().column(), 0);
        QCOMPARE(cell(dialog, 0, 2), QStringLiteral("English (en)"));
        // The first cell is open for typing; Finish keeps what is typed in it.
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        // The focused widget is the line editor opened by add; typed text goes straight into it.
        QVERIFY(editor);
        QTest::keyClicks(editor, QStringLiteral("C-1"));

        // The language cell is edited with a combo of the interface languages.
        set_current(dialog, 0, 2);
        dialog.table->edit(dialog.model->index(0, 2));
        // The language cell's editor is a QComboBox inside the viewport; its first item is English
        // and its item data holds the code.
        auto *combo = dialog.table->viewport()->findChild<QComboBox *>();
        QVERIFY(combo);
        QCOMPARE(combo->itemText(0), QStringLiteral("English (en)"));
        combo->setCurrentIndex(combo->findData(QStringLiteral("pl")));
        // commitData is emitted by hand so the combo's choice is written to the model without
        // moving focus.
        Q_EMIT dialog.table->itemDelegate()->commitData(combo);
        QCOMPARE(cell(dialog, 0, 2), QStringLiteral("Polish (pl)"));

        set_cell(dialog, 0, 1, QStringLiteral("c1@x.test"));
        // Two more rows are added; removing row 1 leaves the C-3 row second.
        dialog.add_entry_button->click();
        dialog.add_entry_button->click();
        set_cell(dialog, 2, 0, QStringLiteral("C-3"));
        set_current(dialog, 1, 1);
        dialog.remove_entry_button->click();
        QCOMPARE(dialog.model->rowCount(), 2);
        dialog.name_edit->setText(QStringLiteral("Book"));
        // Text still in an open cell editor counts at Finish.
        dialog.add_entry_button->click();
        // The new row's cell editor is open again; text left in it must still count at Finish.
        editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(editor);
        QTest::keyClicks(editor, QStringLiteral("C-4"));
        finish(dialog);
        // Three rows are saved: C-1 with the committed pl, and C-3 and C-4 with empty email and
        // the default en.
        QCOMPARE(dialog.value().entries_json,
                 QStringLiteral("[\n  {\n    \"id\": \"C-1\",\n    \"email\": \"c1@x.test\",\n    \"lang_code\": \"pl\"\n  },\n"
                                "  {\n    \"id\": \"C-3\",\n    \"email\": \"\",\n    \"lang_code\": \"en\"\n  },\n"
                                "  {\n    \"id\": \"C-4\",\n    \"email\": \"\",\n    \"lang_code\": \"en\"\n  }\n]"));
    }

    // A large book: the table asks a model for the cells it shows (no item per cell), and
    // whether anything changed is told without writing the book out; a cell edit and a
    // change back still count, Finish gives every row.
    void large_book_is_shown_through_a_model() {
        // 20000 rows in a three-column AddressBookTable; odd rows hold the label German, even rows
        // the code fr.
        const int rows = 20000;
        AddressBookTable table(3);
        for (int row = 0; row < rows; ++row)
            table.append_row({QStringLiteral("C-%1").arg(row), QStringLiteral("p%1@x.test").arg(row),
                              row % 2 ? QStringLiteral("German") : QStringLiteral("fr")});
        AddressBook imported;
        imported.name = QStringLiteral("people");
        imported.columns_json = QStringLiteral(R"(["id", "email", "lang_code"])");
        // The prepared table is handed to the dialog as the fourth argument; the book's own
        // entries text is left empty.
        AddressBookWizardDialog dialog(imported, {}, nullptr, std::make_unique<AddressBookTable>(std::move(table)));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // No QTableWidget child exists, so the rows are not items of a widget.
        QVERIFY(dialog.findChildren<QTableWidget *>().isEmpty());
        QCOMPARE(dialog.model->rowCount(), rows);
        QCOMPARE(cell(dialog, rows - 1, 2), QStringLiteral("German (de)"));

        auto *guard = dialog.findChild<DiscardGuard *>();
        QVERIFY(guard);
        // The guard's snapshot stays under 200 characters, so it is not the whole book written
        // out; its size is printed on failure.
        QVERIFY2(guard->current().size() < 200, qPrintable(QString::number(guard->current().size())));
        QVERIFY(!guard->changed());
        set_cell(dialog, 5, 1, QStringLiteral("p5@x.test"));
        QVERIFY(!guard->changed());
        set_cell(dialog, 5, 1, QStringLiteral("new@x.test"));
        QVERIFY(guard->changed());

        finish(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // parse_json_text falls back to an empty Json when the text does not parse, which would
        // fail the size check.
        const Json entries = parse_json_text(dialog.value().entries_json, Json());
        QCOMPARE(int(entries.size()), rows);
        // Row 4 is even and keeps fr; row 5 is odd, so its German label is saved as de along with
        // the edited email.
        QVERIFY(entries[4] == Json({{"id", "C-4"}, {"email", "p4@x.test"}, {"lang_code", "fr"}}));
        QVERIFY(entries[5] == Json({{"id", "C-5"}, {"email", "new@x.test"}, {"lang_code", "de"}}));
        QVERIFY(entries[rows - 1] ==
                Json({{"id", QStringLiteral("C-%1").arg(rows - 1)}, {"email", QStringLiteral("p%1@x.test").arg(rows - 1)},
                      {"lang_code", "de"}}));
    }

    // Clicking a header selects that column and moves the current cell to it while keeping the
    // current row; the header gets a highlight background and a bold font, and the previous one
    // loses bold.
    void header_click_selects_column() {
        AddressBookWizardDialog dialog(book(R"(["id", "email", "lang_code"])", R"([{"id": "1"}, {"id": "2"}])"));
        set_current(dialog, 1, 0);
        // sectionClicked is emitted directly because this dialog is never shown, so no mouse click
        // can reach the header.
        Q_EMIT dialog.table->horizontalHeader()->sectionClicked(1);
        QCOMPARE(dialog.selected_column(), 1);
        QCOMPARE(dialog.table->currentIndex().row(), 1);
        QCOMPARE(dialog.table->currentIndex().column(), 1);
        QCOMPARE(dialog.model->headerData(1, Qt::Horizontal, Qt::BackgroundRole).value<QColor>(), QColor("#0d6b65"));
        QVERIFY(header_bold(dialog, 1));
        QVERIFY(!header_bold(dialog, 0));
    }
};

QTEST_MAIN(AddressBookWizardTest)
#include "tst_address_book_wizard.moc"
