#pragma once

// The mail templates page: its list and detail, the template editor and what is stored
// from it, guarded deletes of whole sets, duplicate and preview.

#include "envelorix/core/models.h"
#include "envelorix/core/json.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <QStringList>
#include <vector>

namespace envelorix {

class MailTemplatesManagerWidget;
class Storage;

// The address books as the template editor and the preview use them: each with its first
// entry only. For a worker thread: every book is read whole to find it.
std::vector<AddressBook> read_preview_address_books(const Storage &storage);

class TemplatesController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    void refresh(const std::optional<QString> &selected = std::nullopt) override;
    std::optional<QString> selected_name() const override;
    RecordBrowser *browser() const override;
    void refresh_detail();

    std::optional<MailTemplate> selected() const;
    std::vector<MailTemplate> selected_all() const;
    // The stored variants of the template's set (same name), none without a template.
    std::vector<MailTemplate> variants(const std::optional<MailTemplate> &mail_template) const;

    // Read the address books on a worker, then open the editor or the preview.
    void edit(const std::optional<MailTemplate> &mail_template);
    void edit_selected();
    void delete_selected();
    void duplicate_selected();
    void preview_selected();

private:
    QStringList _set_dependencies(const std::optional<MailTemplate> &mail_template) const;

    MailTemplatesManagerWidget *_page = nullptr;
};

}  // namespace envelorix
