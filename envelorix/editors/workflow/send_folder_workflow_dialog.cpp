/*
 * Builds the Send from Folder editor on the shared wizard dialog. It adds the basics, source, mail
 * setup, results and report pages in that order, then the summary page, and ties the address-book
 * choice to the source page's filename variables. A validator stored under "mail" extends the
 * shared mail check with the filename-pattern lookup rules. `_summary_text` and `value` read the
 * pages back in a fixed order, giving the review text and the saved Workflow.
 */
#include "envelorix/editors/workflow/send_folder_workflow_dialog.h"

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/services/workflow_config_rules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>


namespace envelorix {

SendFolderWorkflowDialog::SendFolderWorkflowDialog(const std::optional<Workflow> &given,
                                                   WorkflowEditorInputs given_inputs, QWidget *parent)
    : BaseWorkflowWizardDialog(CATEGORY_SEND_FOLDER, given, std::move(given_inputs), parent) {
    // Runs in the body, after the base part of the object is fully constructed with the category,
    // the given workflow and the moved inputs.
    _build_frame();
}

void SendFolderWorkflowDialog::_build_pages() {
    // The basics page uses smtp_help only when it is not empty, otherwise its generic SMTP help;
    // address_book_help is shown exactly as given, with no fallback.
    WorkflowBasicsPage::Setup basics_setup;
    basics_setup.smtp_help = td(QStringLiteral("send_folder.smtp_help"), QStringLiteral("The account Envelorix uses to send the mails of this workflow."));
    basics_setup.address_book_help = td(QStringLiteral("send_folder.address_book_help"), QStringLiteral("Optional. With an address book, a field in the filename pattern finds the recipient's entry, whose values fill the recipients and the template."));
    _add_basics_page(td(QStringLiteral("send_folder.basics_help"), QStringLiteral("Name the workflow and choose the SMTP account, the mail template, and an optional address book for recipient lookups.")),
                     basics_setup);
    // Created before the connect below and before the results page, because the results page keeps
    // a reference to it for its default result folders.
    source_page = new SendFolderSourcePage(*this, page_stack);
    _add_page(source_page, QStringLiteral("source"), td(QStringLiteral("send_folder.source_title"), QStringLiteral("Folder Source")),
              td(QStringLiteral("send_folder.source_help"), QStringLiteral("Choose the folder Envelorix watches and which files trigger a mail.")));
    // `basics` already exists here, created by `_add_basics_page`; every index change of its
    // address-book combo rebuilds the source page's insert-field list.
    connect(basics->address_book_combo, &QComboBox::currentIndexChanged, source_page,
            [this] { source_page->refresh_filename_variables(); });

    MailSetupPage::Help help;
    help.recipient_mode = td(QStringLiteral("send_folder.recipient_mode_help"), QStringLiteral("Static mode uses typed email addresses. Address-book mode is available only after selecting an address book and requires one address-book field in the filename pattern."));
    help.to = td(QStringLiteral("send_folder.to_help"), QStringLiteral("Comma-separated recipients. In address-book mode, use the fields of the matching entry, such as its email column."));
    help.cc = td(QStringLiteral("send_folder.cc_help"), QStringLiteral("Optional comma-separated copies. In address-book mode, fields of the matching entry can be used."));
    help.bcc = td(QStringLiteral("send_folder.bcc_help"), QStringLiteral("Optional comma-separated blind copies. In address-book mode, fields of the matching entry can be used."));
    help.reply_to = td(QStringLiteral("send_folder.reply_to_help"), QStringLiteral("Optional reply-to address for the generated mail."));
    help.related_pattern = td(QStringLiteral("send_folder.related_pattern_help"), QStringLiteral("Optional comma-separated wildcard patterns that filter the fixed attachments, for example contract_{customer_id}.pdf or report_{dd}_{mm}_{yyyy}.pdf. Address-book fields and date variables are filled in first."));
    _add_mail_setup_page(new MailSetupPage(*this, help, true, page_stack),
                         td(QStringLiteral("send_folder.mail_setup_title"), QStringLiteral("Mail Setup")),
                         td(QStringLiteral("send_folder.mail_setup_help"), QStringLiteral("Choose the recipients, the reply-to address, and the attachments of each mail.")));
    // The "mail" step now runs `_validate_mail`, which begins with `mail_page->check()` and adds
    // the filename-lookup rules only in address-book mode.
    _validators[QStringLiteral("mail")] = [this] { return _validate_mail(); };

    // Must follow the source page, whose reference it stores; its defaults are read from that
    // page's folder.
    results_page = new SendFolderResultsPage(*this, *source_page, page_stack);
    _add_page(results_page, QStringLiteral("results"), td(QStringLiteral("send_folder.results_title"), QStringLiteral("File Action Results")),
              td(QStringLiteral("send_folder.results_help"), QStringLiteral("These actions apply only to the triggering file, never to fixed or additional attachments.")));
    // Three texts for the report page, the first one left empty.
    _add_report_settings_page(
        QStringLiteral("reports"),
        {QString(), td(QStringLiteral("send_folder.summary_help"), QStringLiteral("Sends one summary mail after runs that sent or failed files. Idle checks are not reported.")),
         td(QStringLiteral("send_folder.error_report_help"), QStringLiteral("Sends one error report when a file reaches the retry limit and is moved to the error folder, once per unchanged file."))});
    // Built last, once every page it summarizes exists.
    _build_summary_page();
}

QString SendFolderWorkflowDialog::_infer_filename_lookup_key(const QString &pattern) {
    // The engine's own rule, so the editor demands exactly the placeholder a run will look up.
    const QStringList keys = workflow_rules::filename_lookup_keys(pattern);
    // Several keys yield the first one; none yields an empty string, which `_validate_mail`
    // reports as a missing lookup field.
    return keys.isEmpty() ? QString() : keys.first();
}

CheckResult SendFolderWorkflowDialog::_validate_mail() const {
    CheckResult result = mail_page->check();
    const auto book_id = combo_id(basics->address_book_combo);
    // With static recipients, or with no address book chosen, the shared mail check is the whole
    // result.
    if (combo_value(mail_page->recipient_mode_combo) != QLatin1String("address_book") || !book_id) return result;

    const QString key = _infer_filename_lookup_key(source_page->filename_pattern());
    const QString field_key = QStringLiteral("filename_pattern");
    // All three failures below are filed under the "filename_pattern" key, so they point at the
    // source page's pattern rather than the mail page.
    if (key.isEmpty()) {
        result.field_errors.set(field_key, td(QStringLiteral("send_folder.filename_pattern_lookup_required"),
                                              QStringLiteral("Filename pattern must contain one address-book lookup field like {customer_id} when recipient mode uses address-book lookup.")));
        return result;
    }
    QStringList columns;
    // A book id missing from address_book_columns leaves the list empty, so any key fails the next
    // test.
    if (auto it = address_book_columns.find(*book_id); it != address_book_columns.end())
        for (const QString &column : it->second) columns << column.trimmed().toLower();
    // Compared trimmed and lowercased on both sides: the key "Customer_ID" matches a column stored
    // as " customer_id".
    if (!columns.contains(key.trimmed().toLower())) {
        result.field_errors.set(field_key, ft(QStringLiteral("send_folder.address_book_missing_lookup_column"),
                                              QStringLiteral("Address book has no column named '{field}' for the filename lookup."),
                                              {{QStringLiteral("field"), key}}));
        return result;
    }
    // The lookup column must also tell the chosen book's rows apart; merged so the mail page's own
    // errors stay in the result.
    result.field_errors.merge(basics->check_column_uniqueness(
        key, field_key,
        ft(QStringLiteral("send_folder.filename_lookup_column_label"), QStringLiteral("Filename lookup column '{field}'"),
           {{QStringLiteral("field"), key}})));
    return result;
}

QString SendFolderWorkflowDialog::_summary_text() const {
    // An empty value is shown as "-" so no summary line ends blank.
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    // Basics, source and recipients come first, then a blank line and the mail setup heading,
    // followed by that page's own values.
    QStringList lines = basics->summary_lines();
    lines << source_page->summary_lines();
    lines << mail_page->recipient_summary_lines();
    lines << QString() << td(QStringLiteral("send_folder.mail_setup_title"), QStringLiteral("Mail Setup"));
    lines << line("send_folder.summary_related_pattern", "Additional attachments pattern: {value}", mail_page->related_pattern_edit->text().trimmed());
    lines << line("send_folder.summary_send_delay", "Send delay (ms): {value}", QString::number(mail_page->send_delay_spin->value()));
    lines << line("send_folder.summary_max_emails", "Max emails per run: {value}", QString::number(mail_page->max_emails_per_run_spin->value()));
    // Each file adds its name parts and the fields its name fills through the pattern.
    QStringList file_keys = {QStringLiteral("filename"),  QStringLiteral("basename"),         QStringLiteral("extension"),
                             QStringLiteral("file_size"), QStringLiteral("file_created_at"), QStringLiteral("file_modified_at"),
                             QStringLiteral("folder")};
    // The keys come from the typed pattern, which is "*" when the field is empty.
    file_keys << workflow_rules::filename_lookup_keys(source_page->filename_pattern());
    // The file keys are handed to the summary page together with the template placeholder check.
    lines << summary_page->unfilled_template_summary_lines(file_keys);
    lines << results_page->summary_lines();
    lines << report_page->summary_lines();
    return lines.join(QLatin1Char('\n'));
}

Workflow SendFolderWorkflowDialog::value() const {
    // Starts from the base dialog's value, then each page writes its own part over it.
    Workflow out = _base_value();
    source_page->apply(out);
    // The engine takes the address-book lookup from the filename pattern, not from the
    // recipients' lookup keys, which the mail setup page leaves empty.
    mail_page->apply(out);
    // Written after `mail_page->apply`, so these trimmed texts replace whatever that call stored
    // under the same keys.
    out.config["recipients"]["reply_to"] = mail_page->reply_to_edit->text().trimmed().toStdString();
    out.config["attachments"]["related_pattern"] = mail_page->related_pattern_edit->text().trimmed().toStdString();
    report_page->apply(out);
    // The results page writes last; it applies only to the triggering file.
    results_page->apply(out);
    return out;
}

}  // namespace envelorix
