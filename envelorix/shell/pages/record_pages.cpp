#include "envelorix/shell/pages/record_pages.h"

#include "envelorix/lang/translation.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace envelorix {

RecordPageWidget::RecordPageWidget(const Texts &texts, QWidget *parent) : QWidget(parent), _texts(texts) {
    auto *layout = new QVBoxLayout(this);
    browser = new RecordBrowser(QString(), QString(), QString());
    layout->addWidget(browser);
    import_button = browser->add_extra_button(QString());
    export_button = browser->add_extra_button(QString());
    delete_selected_button = browser->add_extra_button(QString());
    // Every page deletes through its "Delete selected" header button.
    browser->delete_button->hide();
}

QString RecordPageWidget::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

void RecordPageWidget::retranslate_ui() {
    browser->add_label = td(QLatin1String(_texts.add_key), QLatin1String(_texts.add_english));
    browser->list_title = td(QLatin1String(_texts.list_key), QLatin1String(_texts.list_english));
    browser->retranslate_ui();
    import_button->setText(td(QStringLiteral("common.import_json"), QStringLiteral("Import JSON")));
    export_button->setText(td(QStringLiteral("common.export_selected"), QStringLiteral("Export selected")));
    delete_selected_button->setText(td(QStringLiteral("common.delete_selected"), QStringLiteral("Delete selected")));
    _retranslate_detail_buttons();
}

void RecordPageWidget::_set_entries(const std::vector<BrowserEntry> &entries) { browser->set_records(entries); }

void RecordPageWidget::_clear_detail() {
    browser->clear_detail(td(QLatin1String(_texts.hint_key), QLatin1String(_texts.hint_english)));
}

void RecordPageWidget::_show_detail(const DetailView &view) {
    browser->set_detail(view.title, view.hint, view.body, view.status_text, view.status_tone, view.badges);
}

MailProfilesManagerWidget::MailProfilesManagerWidget(QWidget *parent)
    : RecordPageWidget({"profiles.add", "Add email profile", "profiles.list_title", "Mail Profiles",
                        "browser.choose_email_profile", "Choose an email profile on the left."},
                       parent) {
    import_csv_button = browser->add_detail_button(QString());
    export_csv_button = browser->add_detail_button(QString());
    test_button = browser->add_detail_button(QString());
    retranslate_ui();
}

void MailProfilesManagerWidget::_retranslate_detail_buttons() {
    import_csv_button->setText(td(QStringLiteral("common.import_csv"), QStringLiteral("Import CSV")));
    export_csv_button->setText(td(QStringLiteral("common.export_csv"), QStringLiteral("Export CSV")));
    test_button->setText(td(QStringLiteral("common.test"), QStringLiteral("Test")));
}

WorkflowsManagerWidget::WorkflowsManagerWidget(QWidget *parent)
    : RecordPageWidget({"workflows.add", "Add workflow", "workflows.list_title", "Workflows", "browser.choose_workflow",
                        "Choose a workflow on the left."},
                       parent) {
    run_button = browser->add_detail_button(QString());
    reset_button = browser->add_detail_button(QString());
    duplicate_button = browser->add_detail_button(QString());
    retranslate_ui();
}

void WorkflowsManagerWidget::_retranslate_detail_buttons() {
    run_button->setText(td(QStringLiteral("workflows.run_now"), QStringLiteral("Run now")));
    reset_button->setText(td(QStringLiteral("common.reset"), QStringLiteral("Reset")));
    duplicate_button->setText(td(QStringLiteral("common.duplicate"), QStringLiteral("Duplicate")));
}

MailTemplatesManagerWidget::MailTemplatesManagerWidget(QWidget *parent)
    : RecordPageWidget({"templates.add", "Add mail template", "templates.list_title", "Mail Templates",
                        "browser.choose_mail_template", "Choose a mail template on the left."},
                       parent) {
    preview_button = browser->add_detail_button(QString());
    duplicate_button = browser->add_detail_button(QString());
    retranslate_ui();
}

void MailTemplatesManagerWidget::_retranslate_detail_buttons() {
    preview_button->setText(td(QStringLiteral("common.preview"), QStringLiteral("Preview")));
    duplicate_button->setText(td(QStringLiteral("common.duplicate"), QStringLiteral("Duplicate")));
}

AddressBooksManagerWidget::AddressBooksManagerWidget(QWidget *parent)
    : RecordPageWidget({"address_books.add", "Add address book", "address_books.list_title", "Address Books",
                        "browser.choose_address_book", "Choose an address book on the left."},
                       parent) {
    import_csv_button = browser->add_detail_button(QString());
    export_csv_button = browser->add_detail_button(QString());
    retranslate_ui();
}

void AddressBooksManagerWidget::_retranslate_detail_buttons() {
    import_csv_button->setText(td(QStringLiteral("common.import_csv"), QStringLiteral("Import CSV")));
    export_csv_button->setText(td(QStringLiteral("common.export_csv"), QStringLiteral("Export CSV")));
}

}  // namespace envelorix
