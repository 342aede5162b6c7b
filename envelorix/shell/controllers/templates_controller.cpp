#include "envelorix/shell/controllers/templates_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/shell/guarded_delete.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <set>

namespace envelorix {

QWidget *TemplatesController::build_page() {
    _page = new MailTemplatesManagerWidget(&_window);
    wire_record_browser(
        _page->browser, [this] { edit(std::nullopt); }, [this] { edit_selected(); }, [this] { refresh_detail(); });
    give_action_icon(_page->import_button, "import", "import");
    give_action_icon(_page->export_button, "export", "export");
    give_action_icon(_page->delete_selected_button, "delete", "delete");
    give_action_icon(_page->preview_button, "template", "test");
    give_action_icon(_page->duplicate_button, "duplicate", "duplicate");

    ImportExportController *transfer = _controllers.import_export;
    connect(_page->import_button, &QPushButton::clicked, transfer, &ImportExportController::import_mail_templates);
    connect(_page->export_button, &QPushButton::clicked, transfer,
            &ImportExportController::export_selected_mail_templates);
    connect(_page->delete_selected_button, &QPushButton::clicked, this, &TemplatesController::delete_selected);
    connect(_page->preview_button, &QPushButton::clicked, this, &TemplatesController::preview_selected);
    connect(_page->duplicate_button, &QPushButton::clicked, this, &TemplatesController::duplicate_selected);
    return _page;
}

void TemplatesController::retranslate_page() {
    if (_page) _page->retranslate_ui();
}

void TemplatesController::refresh(const std::optional<QString> &selected) {
    if (!_page) return;
    const std::vector<BrowserEntry> entries =
        template_browser_entries(_services.storage->list_mail_templates(), _services.translate_fn());
    _page->set_templates(entries);
    select_browser_entry_by_title(_page->browser->list_widget, entries, selected);
    refresh_detail();
}

std::optional<QString> TemplatesController::selected_name() const {
    const auto current = selected();
    return current ? std::optional<QString>(current->name) : std::nullopt;
}

RecordBrowser *TemplatesController::browser() const { return _page ? _page->browser : nullptr; }

void TemplatesController::refresh_detail() {
    if (!_page) return;
    const auto mail_template = selected();
    if (!mail_template) return _page->clear_template_detail();
    const std::vector<MailTemplate> set = variants(mail_template);
    const QStringList dependencies =
        template_set_dependencies(set, _services.storage->list_workflows(), _services.translate_fn());
    _page->show_template_detail(template_detail_view(*mail_template, set, dependencies, _services.translate_fn()));
}

// A page not built yet has nothing selected.
std::optional<MailTemplate> TemplatesController::selected() const {
    return _page ? _page->selected_template() : std::nullopt;
}

std::vector<MailTemplate> TemplatesController::selected_all() const {
    return _page ? _page->selected_templates() : std::vector<MailTemplate>();
}

std::vector<MailTemplate> TemplatesController::variants(const std::optional<MailTemplate> &mail_template) const {
    if (!mail_template) return {};
    return template_set_variants(*mail_template, _services.storage->list_mail_templates());
}

QStringList TemplatesController::_set_dependencies(const std::optional<MailTemplate> &mail_template) const {
    return template_set_dependencies(variants(mail_template), _services.storage->list_workflows(),
                                     _services.translate_fn());
}

std::vector<AddressBook> read_preview_address_books(const Storage &storage) {
    return storage.list_address_book_previews();
}

void TemplatesController::edit(const std::optional<MailTemplate> &mail_template) {
    // The editor previews the first entry of the chosen book, read from the start of the
    // book alone, and the templates and accounts, which are small.
    read_then_open([storage = _services.storage] { return read_preview_address_books(*storage); },
                   [this, mail_template](const std::vector<AddressBook> &books) {
                       Storage &storage = *_services.storage;
                       const std::vector<MailTemplate> stored = storage.list_mail_templates();
                       const std::optional<std::vector<MailTemplate>> values = _editors.edit_mail_template(
                           &_window, mail_template, books, stored, storage.list_smtp_accounts());
                       if (!values || values->empty()) return;
                       // One transaction: a refused variant leaves the whole set as it was.
                       const bool saved = save_or_offer_new([&] { storage.save_mail_template_set(*values); }, [&] {
                           // The variants whose rows are gone become new ones of the set.
                           std::set<qint64> stored_ids;
                           for (const MailTemplate &row : storage.list_mail_templates())
                               if (row.id) stored_ids.insert(*row.id);
                           std::vector<MailTemplate> variants = *values;
                           for (MailTemplate &variant : variants)
                               if (variant.id && !stored_ids.count(*variant.id)) variant.id.reset();
                           storage.save_mail_template_set(variants);
                       });
                       if (!saved) return;
                       _window.refresh_pages(QStringLiteral("mail_templates"), values->front().name.trimmed());
                   });
}

void TemplatesController::edit_selected() {
    const auto mail_template = selected();
    if (!mail_template) return need_selection("message.select_template_first", "Select a template first.");
    edit(mail_template);
}

void TemplatesController::delete_selected() {
    const std::vector<MailTemplate> chosen = selected_all();
    if (chosen.empty()) return need_selection("message.select_templates_first", "Select one or more templates first.");
    guarded([&] {
        delete_unused_records(
            *this, chosen,
            {"message.templates_blocked", "Some templates are still used by workflows and were not deleted:\n\n",
             "question.delete_selected_template_sets", "Delete {count} selected template set(s)?"},
            [](const MailTemplate &record) { return record.name; },
            [this](const MailTemplate &record) { return _set_dependencies(record); },
            [this](const MailTemplate &record) {
                for (const MailTemplate &variant : variants(record))
                    if (variant.id) _services.storage->delete_record(TABLE_MAIL_TEMPLATES, *variant.id);
            });
    });
}

void TemplatesController::duplicate_selected() {
    const auto current = selected();
    if (!current) return need_selection("message.select_template_first", "Select a template first.");
    guarded([&] {
        std::set<QString> taken;
        for (const MailTemplate &variant : _services.storage->list_mail_templates())
            taken.insert(unicode_lower(variant.name.trimmed()));
        const QString name = ManagerTransferService::next_copy_name(current->name + QStringLiteral(" Copy"), taken);
        std::vector<MailTemplate> copies;
        for (MailTemplate variant : variants(current)) {
            variant.id = std::nullopt;
            variant.name = name;
            copies.push_back(variant);
        }
        _services.storage->save_mail_template_set(copies);
        _window.refresh_all();
    });
}

void TemplatesController::preview_selected() {
    const auto current = selected();
    if (!current) return need_selection("message.select_template_first", "Select a template first.");
    read_then_open([storage = _services.storage] { return read_preview_address_books(*storage); },
                   [this, current](const std::vector<AddressBook> &books) {
                       const std::vector<MailTemplate> shown =
                           ordered_template_variants(nonempty_template_variants(variants(current)));
                       const auto flagged = std::find_if(shown.begin(), shown.end(),
                                                         [](const MailTemplate &v) { return v.is_default_language; });
                       const MailTemplate default_variant =
                           flagged != shown.end() ? *flagged : (shown.empty() ? *current : shown.front());
                       TemplatePreviewDialog dialog(current->name, shown, default_variant,
                                                    template_preview_context(default_variant, books),
                                                    *_services.mail_template_service, &_window);
                       dialog_service().exec(dialog);
                   });
}

}  // namespace envelorix
