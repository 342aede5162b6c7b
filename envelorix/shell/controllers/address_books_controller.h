#pragma once

// The address books page: its list and detail, the address-book editor and what is stored
// from it, and guarded deletes.

#include "envelorix/core/address_book_table.h"
#include "envelorix/core/models.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <memory>
#include <vector>

namespace envelorix {

class AddressBooksManagerWidget;

class AddressBooksController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    void refresh(const std::optional<QString> &selected = std::nullopt) override;
    std::optional<QString> selected_name() const override;
    RecordBrowser *browser() const override;
    void refresh_detail();

    std::optional<AddressBook> selected() const;
    std::vector<AddressBook> selected_all() const;

    // Opens the editor on the book (a new one without, or one read from a CSV file with its
    // `rows`); stores what the user saves. The store writes on a worker, so a large book
    // never holds the window; the pages follow when it is stored.
    void edit(const std::optional<AddressBook> &address_book, std::unique_ptr<AddressBookTable> rows = nullptr);
    // True while a saved book is being written.
    bool saving() const { return _saving > 0; }
    // Reads the selected book and its rows on a worker, then opens the editor on them.
    void edit_selected();
    void delete_selected();

private:
    QStringList _dependencies(qint64 address_book_id) const;
    QString _bound_templates_note(const std::vector<AddressBook> &books) const;

    void _store(EditedAddressBook edited);
    // Stores the book on a write job, its entries from `rows` when given, else from the written
    // `entries` text, else as the record holds them.
    void _store_book(AddressBook book, std::shared_ptr<AddressBookEntries> rows,
                     std::shared_ptr<const std::string> entries);
    std::optional<AddressBook> _whole(const AddressBook &summary) const;

    AddressBooksManagerWidget *_page = nullptr;
    int _saving = 0;
};

}  // namespace envelorix
