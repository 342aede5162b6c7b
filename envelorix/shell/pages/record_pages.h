#pragma once

// The four record pages: one RecordBrowser each, with the page's own buttons and texts.

#include "envelorix/shell/app_presenters.h"
#include "envelorix/shell/pages/record_browser.h"

#include <QWidget>
#include <optional>
#include <vector>

class QPushButton;

namespace envelorix {

// What the four pages share; each subclass names its keys and buttons.
class RecordPageWidget : public QWidget {
    Q_OBJECT
public:
    QString td(const QString &key, const QString &fallback) const;
    void retranslate_ui();

    RecordBrowser *browser = nullptr;
    QPushButton *import_button = nullptr;
    QPushButton *export_button = nullptr;
    QPushButton *delete_selected_button = nullptr;

protected:
    struct Texts {
        const char *add_key;
        const char *add_english;
        const char *list_key;
        const char *list_english;
        const char *hint_key;
        const char *hint_english;
    };
    RecordPageWidget(const Texts &texts, QWidget *parent);
    // The page's own detail buttons, named by retranslate_ui.
    virtual void _retranslate_detail_buttons() = 0;

    void _set_entries(const std::vector<BrowserEntry> &entries);
    void _clear_detail();
    void _show_detail(const DetailView &view);
    template <typename Record>
    std::optional<Record> _selected() const {
        if (auto record = browser->selected_record())
            if (auto *typed = std::get_if<Record>(&*record)) return *typed;
        return std::nullopt;
    }
    template <typename Record>
    std::vector<Record> _selected_all() const {
        std::vector<Record> records;
        for (const BrowserRecord &record : browser->selected_records())
            if (auto *typed = std::get_if<Record>(&record)) records.push_back(*typed);
        return records;
    }

private:
    Texts _texts;
};

class MailProfilesManagerWidget : public RecordPageWidget {
    Q_OBJECT
public:
    explicit MailProfilesManagerWidget(QWidget *parent = nullptr);
    std::optional<MailProfileRecord> selected_profile() const { return _selected<MailProfileRecord>(); }
    std::vector<MailProfileRecord> selected_profiles() const { return _selected_all<MailProfileRecord>(); }
    void set_profiles(const std::vector<BrowserEntry> &entries) { _set_entries(entries); }
    void clear_profile_detail() { _clear_detail(); }
    void show_profile_detail(const DetailView &view) { _show_detail(view); }

    QPushButton *import_csv_button = nullptr;
    QPushButton *export_csv_button = nullptr;
    QPushButton *test_button = nullptr;

protected:
    void _retranslate_detail_buttons() override;
};

class WorkflowsManagerWidget : public RecordPageWidget {
    Q_OBJECT
public:
    explicit WorkflowsManagerWidget(QWidget *parent = nullptr);
    std::optional<Workflow> selected_workflow() const { return _selected<Workflow>(); }
    std::vector<Workflow> selected_workflows() const { return _selected_all<Workflow>(); }
    void set_workflows(const std::vector<BrowserEntry> &entries) { _set_entries(entries); }
    void clear_workflow_detail() { _clear_detail(); }
    void show_workflow_detail(const DetailView &view) { _show_detail(view); }

    QPushButton *run_button = nullptr;
    QPushButton *reset_button = nullptr;
    QPushButton *duplicate_button = nullptr;

protected:
    void _retranslate_detail_buttons() override;
};

class MailTemplatesManagerWidget : public RecordPageWidget {
    Q_OBJECT
public:
    explicit MailTemplatesManagerWidget(QWidget *parent = nullptr);
    std::optional<MailTemplate> selected_template() const { return _selected<MailTemplate>(); }
    std::vector<MailTemplate> selected_templates() const { return _selected_all<MailTemplate>(); }
    void set_templates(const std::vector<BrowserEntry> &entries) { _set_entries(entries); }
    void clear_template_detail() { _clear_detail(); }
    void show_template_detail(const DetailView &view) { _show_detail(view); }

    QPushButton *preview_button = nullptr;
    QPushButton *duplicate_button = nullptr;

protected:
    void _retranslate_detail_buttons() override;
};

class AddressBooksManagerWidget : public RecordPageWidget {
    Q_OBJECT
public:
    explicit AddressBooksManagerWidget(QWidget *parent = nullptr);
    std::optional<AddressBook> selected_address_book() const { return _selected<AddressBook>(); }
    std::vector<AddressBook> selected_address_books() const { return _selected_all<AddressBook>(); }
    void set_address_books(const std::vector<BrowserEntry> &entries) { _set_entries(entries); }
    void clear_address_book_detail() { _clear_detail(); }
    void show_address_book_detail(const DetailView &view) { _show_detail(view); }

    QPushButton *import_csv_button = nullptr;
    QPushButton *export_csv_button = nullptr;

protected:
    void _retranslate_detail_buttons() override;
};

}  // namespace envelorix
