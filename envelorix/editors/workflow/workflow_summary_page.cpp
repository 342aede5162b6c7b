/*
 * Shows the workflow summary in a read-only text edit and finds which placeholders of the chosen
 * mail template a run would leave empty. It builds a context holding the value "x" for everything
 * a run supplies, flattens it with MailTemplateService, and looks up each of the template's
 * placeholders in it.
 */
#include "envelorix/editors/workflow/workflow_summary_page.h"

#include "envelorix/editors/workflow/workflow_basics_page.h"
#include "envelorix/core/utils.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/services/mail_template_service.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace envelorix {

WorkflowSummaryPage::WorkflowSummaryPage(BaseWorkflowWizardDialog &frame, QWidget *parent)
    : WorkflowWizardPage(parent), _frame(frame) {
    summary_text = new QPlainTextEdit(this);
    summary_text->setReadOnly(true);
    summary_text->setMinimumHeight(420);
    summary_text->setAccessibleName(frame.td(QStringLiteral("common.summary"), QStringLiteral("Summary")));
    fill_height();
    content_layout->addWidget(summary_text, 1);
}

QStringList WorkflowSummaryPage::unfilled_template_placeholders(const QStringList &run_keys) const {
    const WorkflowBasicsPage *basics = _frame.basics;
    // With no basics page, no selected template, or no known placeholder list for that template,
    // the result is empty.
    const auto template_id = basics ? combo_id(basics->template_combo) : std::nullopt;
    if (!template_id) return {};
    const auto found = _frame.inputs.mail_template_placeholders.find(*template_id);
    if (found == _frame.inputs.mail_template_placeholders.end()) return {};
    // A context holding a value for everything the run will hold, looked up as the renderer does.
    Json context = build_datetime_template_context();
    // Only the presence of a key matters here, so every value is "x".
    context["workflow_name"] = "x";
    context["WorkflowName"] = "x";
    context["workflow"] = Json{{"name", "x"}};
    for (const QString &key : run_keys) context[key.toStdString()] = "x";
    const auto book_id = combo_id(basics->address_book_combo);
    // Address book columns count only while the mail page sends to address book recipients.
    if (book_id && _frame.mail_page && combo_value(_frame.mail_page->recipient_mode_combo) == QLatin1String("address_book")) {
        Json row = Json::object();
        if (auto columns = _frame.address_book_columns.find(*book_id); columns != _frame.address_book_columns.end())
            for (const QString &column : columns->second) row[column.trimmed().toStdString()] = "x";
        // The row goes in twice: merged at the top level, and nested under Addressbook by the
        // book's displayed name.
        for (auto it = row.begin(); it != row.end(); ++it) context[it.key()] = it.value();
        context["Addressbook"] = Json{{basics->address_book_combo->currentText().toStdString(), row}};
    }
    const FlatContext flat = MailTemplateService::_flatten_context(context);
    QStringList unfilled;
    for (const QString &key : found->second) {
        // The SMTP account's sender variables are set on its profile.
        if (key.startsWith(QLatin1String("sender."), Qt::CaseInsensitive)) continue;
        // A missing key is reported in braces, so "Invoice" becomes "{Invoice}".
        if (!MailTemplateService::_lookup_value(flat, key)) unfilled << QLatin1Char('{') + key + QLatin1Char('}');
    }
    return unfilled;
}

QStringList WorkflowSummaryPage::unfilled_template_summary_lines(const QStringList &run_keys) const {
    const QStringList unfilled = unfilled_template_placeholders(run_keys);
    if (unfilled.isEmpty()) return {};
    // All names go into one line, joined by commas.
    return {_frame.ft(QStringLiteral("workflow.summary_unfilled_placeholders"), QStringLiteral("Template fields left empty: {value}"),
                      {{QStringLiteral("value"), unfilled.join(QStringLiteral(", "))}})};
}

}  // namespace envelorix
