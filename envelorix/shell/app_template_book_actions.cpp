// The window's actions on template sets and address books: their editors and what is
// stored from them, guarded deletes of whole sets and books, duplicate and preview.

#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/guarded_delete.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <algorithm>

namespace envelorix {

void EnvelorixApp::_edit_mail_template(const std::optional<MailTemplate> &mail_template) {
    _guarded([&] {
        const std::vector<MailTemplate> stored = storage->list_mail_templates();
        const std::optional<std::vector<MailTemplate>> values = _editor_factory->edit_mail_template(
            this, mail_template, storage->list_address_books(), stored, storage->list_smtp_accounts());
        if (!values || values->empty()) return;
        // One transaction: a refused variant leaves the whole set as it was.
        storage->save_mail_template_set(*values);
        _refresh_pages(std::nullopt, std::nullopt, values->front().name.trimmed(), std::nullopt);
    });
}

void EnvelorixApp::_edit_selected_mail_template() {
    const auto mail_template = _selected_mail_template();
    if (!mail_template) return _need_selection("message.select_template_first", "Select a template first.");
    _edit_mail_template(mail_template);
}

void EnvelorixApp::_edit_address_book(const std::optional<AddressBook> &address_book) {
    _guarded([&] {
        const std::optional<AddressBook> value = _editor_factory->edit_address_book(this, address_book);
        if (!value) return;
        storage->save_address_book(*value);
        _refresh_pages(std::nullopt, std::nullopt, std::nullopt, value->name.trimmed());
    });
}

void EnvelorixApp::_edit_selected_address_book() {
    const auto book = _selected_address_book();
    if (!book) return _need_selection("message.select_address_book_first", "Select an address book first.");
    _edit_address_book(book);
}

void EnvelorixApp::_delete_selected_mail_templates() {
    const std::vector<MailTemplate> selected = _selected_mail_templates();
    if (selected.empty())
        return _need_selection("message.select_templates_first", "Select one or more templates first.");
    _guarded([&] {
        delete_unused_records(
            *this, selected,
            {"message.templates_blocked", "Some templates are still used by workflows and were not deleted:\n\n",
             "question.delete_selected_template_sets", "Delete {count} selected template set(s)?"},
            [](const MailTemplate &record) { return record.name; },
            [this](const MailTemplate &record) { return _mail_template_set_dependencies(record); },
            [this](const MailTemplate &record) {
                for (const MailTemplate &variant : _mail_template_variants(record))
                    if (variant.id) storage->delete_record(TABLE_MAIL_TEMPLATES, *variant.id);
            });
    });
}

void EnvelorixApp::_delete_selected_address_books() {
    const std::vector<AddressBook> selected = _selected_address_books();
    if (selected.empty())
        return _need_selection("message.select_address_books_first", "Select one or more address books first.");
    _guarded([&] {
        delete_unused_records(
            *this, selected,
            {"message.address_books_blocked",
             "Some address books are still used by workflows and were not deleted:\n\n",
             "question.delete_selected_address_books", "Delete {count} selected address book(s)?"},
            [](const AddressBook &book) { return book.name; },
            [this](const AddressBook &book) {
                return book.id ? _workflow_dependencies_for_address_book(*book.id) : QStringList();
            },
            [this](const AddressBook &book) {
                if (book.id) storage->delete_record(TABLE_ADDRESS_BOOKS, *book.id);
            });
    });
}

void EnvelorixApp::_duplicate_mail_template() {
    const auto current = _selected_mail_template();
    if (!current) return _need_selection("message.select_template_first", "Select a template first.");
    _guarded([&] {
        std::set<QString> taken;
        for (const MailTemplate &variant : storage->list_mail_templates())
            taken.insert(unicode_lower(variant.name.trimmed()));
        const QString name = ManagerTransferService::next_copy_name(current->name + QStringLiteral(" Copy"), taken);
        std::vector<MailTemplate> copies;
        for (MailTemplate variant : _mail_template_variants(current)) {
            variant.id = std::nullopt;
            variant.name = name;
            copies.push_back(variant);
        }
        storage->save_mail_template_set(copies);
        refresh_all();
    });
}

void EnvelorixApp::_preview_selected_mail_template() {
    const auto current = _selected_mail_template();
    if (!current) return _need_selection("message.select_template_first", "Select a template first.");
    _guarded([&] {
        const std::vector<MailTemplate> variants =
            ordered_template_variants(nonempty_template_variants(_mail_template_variants(current)));
        const auto flagged = std::find_if(variants.begin(), variants.end(),
                                          [](const MailTemplate &v) { return v.is_default_language; });
        const MailTemplate default_variant =
            flagged != variants.end() ? *flagged : (variants.empty() ? *current : variants.front());
        TemplatePreviewDialog dialog(current->name, variants, default_variant,
                                     _mail_template_preview_context(default_variant), *mail_template_service, this);
        dialog_service().exec(dialog);
    });
}

}  // namespace envelorix
