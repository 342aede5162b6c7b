// The address book editor with a few rows, under the window's palette and under a dark one.

#include "envelorix/editors/address_book/address_book_table_model.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"

#include <QTableView>
#include <functional>

using namespace envelorix;

// From shots_template.cpp.
void save_mail_setup_shot(QWidget &widget, const QString &out_dir, int &index, const QString &name);
void with_both_palettes(const std::function<void(const QString &suffix)> &shots);

// The editor opens over the window, as the window opens it, so it speaks the window's language.
void save_address_book_shots(QWidget &window, const QString &out_dir, int &index) {
    AddressBook book;
    book.id = 1;
    book.name = QStringLiteral("Customers");
    book.columns_json = QStringLiteral(R"(["customer_id", "FirstName", "LastName", "email", "lang_code"])");
    book.entries_json = QStringLiteral(
        R"([{"customer_id": "C-100", "FirstName": "Ann", "LastName": "Lee", "email": "ann@example.test", "lang_code": "en"},
            {"customer_id": "C-101", "FirstName": "Bernd", "LastName": "Müller", "email": "bernd@example.test", "lang_code": "de"},
            {"customer_id": "C-102", "FirstName": "Chloé", "LastName": "Martin", "email": "chloe@example.test", "lang_code": "fr"},
            {"customer_id": "C-103", "FirstName": "Daan", "LastName": "Visser", "email": "daan@example.test", "lang_code": "nl"}])");
    with_both_palettes([&](const QString &suffix) {
        AddressBookWizardDialog dialog(book, {QStringLiteral("Leads")}, &window);
        dialog.select_column(3);
        dialog.table->setCurrentIndex(dialog.model->index(1, 3));
        save_mail_setup_shot(dialog, out_dir, index, QStringLiteral("address-book-editor") + suffix);
        dialog.reject();
    });
}
