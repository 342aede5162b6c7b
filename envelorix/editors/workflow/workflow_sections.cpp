// The pages the workflow editors share, as the frame adds them, and the insert-field combos
// their fields offer.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include <QComboBox>
#include <QStackedWidget>
#include <QStandardItemModel>

namespace envelorix {

// --- Shared pages -------------------------------------------------------------------------------------------

void BaseWorkflowWizardDialog::_add_basics_page(const QString &help_text, const WorkflowBasicsPage::Setup &setup) {
    // The basics page is kept in basics because later pages read its SMTP and address book combos,
    // so it has to be added before them.
    basics = new WorkflowBasicsPage(*this, setup, page_stack);
    _add_page(basics, QStringLiteral("basics"), td(QStringLiteral("workflow.basics_title"), QStringLiteral("Workflow Basics")),
              help_text);
}

void BaseWorkflowWizardDialog::_add_report_settings_page(const QString &page_key, const ReportSettingsPage::Help &help) {
    // The report page gets the basics page's SMTP combo, or null when no basics page exists; an
    // empty help.page falls back to the stock help text.
    report_page = new ReportSettingsPage(*this, basics ? basics->smtp_combo : nullptr, help, page_stack);
    _add_page(report_page, page_key, td(QStringLiteral("workflow.report_settings"), QStringLiteral("Report Settings")),
              help.page.isEmpty() ? td(QStringLiteral("workflow.report_settings_help"), QStringLiteral("Choose whether Envelorix should send summary or error reports for this workflow.")) : help.page);
}

void BaseWorkflowWizardDialog::_add_mail_setup_page(MailSetupPage *page, const QString &title, const QString &help_text) {
    mail_page = page;
    _add_page(page, QStringLiteral("mail"), title, help_text);
    // This dereferences basics, so _add_basics_page must run first; every address book change then
    // reaches the mail page.
    connect(basics->address_book_combo, &QComboBox::currentIndexChanged, page, [page] { page->on_address_book_changed(); });
}

// --- Insert-field combos ------------------------------------------------------------------------------------------

void BaseWorkflowWizardDialog::_populate_variable_combo(QComboBox *combo, bool include_address_book, bool include_dates,
                                                        bool address_book_first, const QString &preferred) {
    // Rebuilds the combo as up to two titled sections of insert-field options, then restores a
    // selection.
    if (!combo) return;
    // The current value is read before clear so it can be reselected after the rebuild.
    const QString remembered = combo_value(combo);
    using Options = std::vector<std::pair<QString, QString>>;  // (label, value)
    Options book_options;
    if (include_address_book) {
        // Book options are the columns of the selected address book, each used as both label and
        // value; no selection or no known columns gives none.
        if (const auto id = combo_id(basics->address_book_combo)) {
            auto it = address_book_columns.find(*id);
            if (it != address_book_columns.end())
                for (const QString &column : it->second) book_options.emplace_back(column, column);
        }
    }
    Options date_options;
    if (include_dates)
        date_options = {{QStringLiteral("DD"), QStringLiteral("dd")},
                        {QStringLiteral("MM"), QStringLiteral("mm")},
                        {QStringLiteral("YYYY"), QStringLiteral("yyyy")}};

    // Signals stay blocked for the whole rebuild, so listeners see neither the clear nor the
    // reselection.
    const QSignalBlocker blocker(combo);
    combo->clear();
    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    // Options whose value is blank or exactly repeats an earlier one are dropped, a blank label
    // takes the value, and a section with no options adds nothing. Each section after the first
    // gets a separator, its title item is disabled where the model allows it, and its options are
    // indented by two spaces.
    auto append_section = [&](const QString &title, const Options &options) {
        QStringList taken;
        Options kept;
        for (const auto &[label, value] : options) {
            const QString trimmed_value = value.trimmed();
            if (trimmed_value.isEmpty() || taken.contains(value)) continue;
            taken << value;
            kept.emplace_back(label.trimmed().isEmpty() ? value : label.trimmed(), value);
        }
        if (kept.empty()) return;
        if (combo->count() > 0) combo->insertSeparator(combo->count());
        combo->addItem(title);
        if (model) model->item(combo->count() - 1)->setEnabled(false);
        for (const auto &[label, value] : kept) combo->addItem(QStringLiteral("  ") + label, value);
    };
    const QString book_title = td(QStringLiteral("workflow.address_book_variables"), QStringLiteral("Address book variables"));
    const QString dates_title = td(QStringLiteral("workflow.variables"), QStringLiteral("Workflow variables"));
    if (address_book_first) {
        append_section(book_title, book_options);
        append_section(dates_title, date_options);
    } else {
        append_section(dates_title, date_options);
        append_section(book_title, book_options);
    }

    // The remembered value wins over preferred. If neither is found, the first item with data is
    // chosen, which skips titles and separators; with dates first, that is "dd". A combo with no
    // options ends with no selection.
    const QString wanted = remembered.isEmpty() ? preferred : remembered;
    if (!wanted.isEmpty() && select_combo_value(combo, wanted)) return;
    for (int index = 0; index < combo->count(); ++index) {
        if (combo->itemData(index).isValid()) {
            combo->setCurrentIndex(index);
            return;
        }
    }
    combo->setCurrentIndex(-1);
}

}  // namespace envelorix
