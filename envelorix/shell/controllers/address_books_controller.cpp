#include "envelorix/shell/controllers/address_books_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/guarded_delete.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/store/storage.h"

#include <QListWidget>
#include <QPushButton>

namespace envelorix {

QWidget *AddressBooksController::build_page() {
    _page = new AddressBooksManagerWidget(&_window);
    wire_record_browser(
        _page->browser, [this] { edit(std::nullopt); }, [this] { edit_selected(); }, [this] { refresh_detail(); });
    give_action_icon(_page->import_button, "import", "import");
    give_action_icon(_page->import_csv_button, "import", "import");
    give_action_icon(_page->export_button, "export", "export");
    give_action_icon(_page->export_csv_button, "export", "export");
    give_action_icon(_page->delete_selected_button, "delete", "delete");

    ImportExportController *transfer = _controllers.import_export;
    connect(_page->import_button, &QPushButton::clicked, transfer, &ImportExportController::import_address_books_json);
    connect(_page->export_button, &QPushButton::clicked, transfer,
            &ImportExportController::export_selected_address_books_json);
    connect(_page->delete_selected_button, &QPushButton::clicked, this, &AddressBooksController::delete_selected);
    connect(_page->import_csv_button, &QPushButton::clicked, transfer, &ImportExportController::import_address_book_csv);
    connect(_page->export_csv_button, &QPushButton::clicked, transfer,
            &ImportExportController::export_selected_address_book_csv);
    return _page;
}

void AddressBooksController::retranslate_page() {
    if (_page) _page->retranslate_ui();
}

void AddressBooksController::refresh(const std::optional<QString> &selected) {
    if (!_page) return;
    std::vector<BrowserEntry> entries;
    for (const AddressBook &book : _services.storage->list_address_book_summaries())
        entries.push_back(address_book_browser_entry(book, _services.translate_fn()));
    _page->set_address_books(entries);
    select_browser_entry_by_title(_page->browser->list_widget, entries, selected);
    refresh_detail();
}

std::optional<QString> AddressBooksController::selected_name() const {
    const auto current = _page ? _page->selected_address_book() : std::nullopt;
    return current ? std::optional<QString>(current->name) : std::nullopt;
}

RecordBrowser *AddressBooksController::browser() const { return _page ? _page->browser : nullptr; }

void AddressBooksController::refresh_detail() {
    if (!_page) return;
    const auto book = _page->selected_address_book();
    if (!book) return _page->clear_address_book_detail();
    const QStringList dependencies = book->id ? _dependencies(*book->id) : QStringList();
    const QStringList bound = book->id ? address_book_bound_templates(*book->id, _services.storage->list_mail_templates(),
                                                                      _services.translate_fn())
                                       : QStringList();
    _page->show_address_book_detail(address_book_detail_view(*book, dependencies, bound, _services.translate_fn()));
}

// A page not built yet has nothing selected. The page holds the books without their entries,
// so the chosen ones are read again whole.
std::optional<AddressBook> AddressBooksController::selected() const {
    const auto summary = _page ? _page->selected_address_book() : std::nullopt;
    return summary ? _whole(*summary) : std::nullopt;
}

std::vector<AddressBook> AddressBooksController::selected_all() const {
    std::vector<AddressBook> books;
    if (!_page) return books;
    for (const AddressBook &summary : _page->selected_address_books())
        if (auto book = _whole(summary)) books.push_back(std::move(*book));
    return books;
}

std::optional<AddressBook> AddressBooksController::_whole(const AddressBook &summary) const {
    if (!summary.id || !summary.entry_count) return summary;
    return _services.storage->address_book(*summary.id);
}

// The templates bound to books about to be deleted, one line per book: a template keeps its
// other settings and loses its sample data, which the user may not expect.
QString AddressBooksController::_bound_templates_note(const std::vector<AddressBook> &books) const {
    const std::vector<MailTemplate> templates = _services.storage->list_mail_templates();
    QStringList lines;
    for (const AddressBook &book : books) {
        if (!book.id) continue;
        const QStringList bound = address_book_bound_templates(*book.id, templates, _services.translate_fn());
        if (!bound.isEmpty()) lines << book.name + QStringLiteral(": ") + bound.join(QStringLiteral(", "));
    }
    if (lines.isEmpty()) return QString();
    return td(QStringLiteral("question.address_books_bound_templates"),
              QStringLiteral("These mail templates are bound to them and will be left without an address book:")) +
           QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

QStringList AddressBooksController::_dependencies(qint64 address_book_id) const {
    return address_book_dependencies(address_book_id, _services.storage->list_workflows(), _services.translate_fn());
}

void AddressBooksController::edit(const std::optional<AddressBook> &address_book,
                                  std::unique_ptr<AddressBookTable> rows) {
    guarded([&] {
        QStringList other_book_names;
        for (const AddressBook &stored : _services.storage->list_address_book_summaries())
            if (!address_book || stored.id != address_book->id) other_book_names << stored.name;
        std::optional<EditedAddressBook> value =
            _editors.edit_address_book(&_window, address_book, other_book_names, std::move(rows));
        if (!value) return;
        _store(std::move(*value));
    });
}

void AddressBooksController::_store(EditedAddressBook edited) {
    // A large book's entries are written out on the worker, off the window thread, and stored
    // as that text without another copy; the text is kept for a save as a new book. The
    // editor's hold goes only once the write has started: a quit always sees one of them.
    const WorkerJobs::WriteHold save = std::move(edited.save);
    _store_book(std::move(edited.book), std::move(edited.entries), nullptr);
}

void AddressBooksController::_store_book(AddressBook book, std::shared_ptr<AddressBookEntries> rows,
                                         std::shared_ptr<const std::string> entries) {
    const QString name = book.name.trimmed();
    struct Outcome {
        std::optional<QString> error;
        bool gone = false;  // the book was deleted while its editor was open
        std::shared_ptr<const std::string> entries;
    };
    ++_saving;
    const QString what = format(QStringLiteral("status.saving_address_book"),
                                QStringLiteral("Saving the address book {name}..."), {{QStringLiteral("name"), name}});
    const auto saved_book = std::make_shared<AddressBook>(std::move(book));
    const quint64 job = run_write_job(
        this, what,
        [storage = _services.storage, saved_book,
         held = std::make_shared<std::shared_ptr<AddressBookEntries>>(std::move(rows)), given = std::move(entries)] {
            Outcome outcome;
            std::shared_ptr<const std::string> text = given;
            try {
                // The table goes once written: a large book is not held twice while it is stored.
                if (*held) {
                    text = std::make_shared<const std::string>((*held)->json_utf8());
                    held->reset();
                }
                if (text)
                    storage->save_address_book(*saved_book, *text);
                else
                    storage->save_address_book(*saved_book);
            } catch (const RecordGoneError &gone) {
                outcome.error = gone.message();
                outcome.gone = true;
                outcome.entries = std::move(text);
            } catch (const std::exception &error) {
                outcome.error = error_text(error);
            }
            return outcome;
        },
        [this, name, saved_book](Outcome outcome) {
            --_saving;
            if (outcome.gone) {
                if (!offer_save_as_new(*outcome.error)) return;
                AddressBook again = *saved_book;
                again.id.reset();
                return _store_book(std::move(again), nullptr, std::move(outcome.entries));
            }
            if (outcome.error) return show_error(*outcome.error);
            guarded([&] { _window.refresh_pages(QStringLiteral("address_books"), name); });
        });
    if (!job) {
        --_saving;
        show_error(td(QStringLiteral("message.address_book_save_not_started"),
                      QStringLiteral("Could not start saving the address book.")));
    }
}

void AddressBooksController::edit_selected() {
    const auto summary = _page ? _page->selected_address_book() : std::nullopt;
    if (!summary) return need_selection("message.select_address_book_first", "Select an address book first.");
    if (!summary->id) return edit(summary);
    // A book of 100,000 rows takes a while to read and to parse: not on the window thread.
    struct Opened {
        std::optional<AddressBook> book;
        std::shared_ptr<AddressBookTable> rows;
    };
    read_then_open(
        [storage = _services.storage, id = *summary->id] {
            Opened opened;
            opened.book = storage->address_book(id);
            if (!opened.book) return opened;
            opened.rows = AddressBookWizardDialog::read_rows(*opened.book);
            opened.book->entries_json.clear();
            return opened;
        },
        [this](Opened opened) {
            // Deleted meanwhile (by an import): the page shows what is left.
            if (!opened.book) return _window.refresh_pages(QStringLiteral("address_books"));
            edit(opened.book, std::make_unique<AddressBookTable>(std::move(*opened.rows)));
        });
}

void AddressBooksController::delete_selected() {
    const std::vector<AddressBook> chosen = _page ? _page->selected_address_books() : std::vector<AddressBook>();
    if (chosen.empty())
        return need_selection("message.select_address_books_first", "Select one or more address books first.");
    guarded([&] {
        delete_unused_records(
            *this, chosen,
            {"message.address_books_blocked",
             "Some address books are still used by workflows and were not deleted:\n\n",
             "question.delete_selected_address_books", "Delete {count} selected address book(s)?"},
            [](const AddressBook &book) { return book.name; },
            [this](const AddressBook &book) { return book.id ? _dependencies(*book.id) : QStringList(); },
            [this](const AddressBook &book) {
                if (book.id) _services.storage->delete_record(TABLE_ADDRESS_BOOKS, *book.id);
            },
            [this](const std::vector<AddressBook> &books) { return _bound_templates_note(books); });
    });
}

}  // namespace envelorix
