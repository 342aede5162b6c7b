// The report settings page: whether a summary and an error report are mailed, by which sender
// and to whom, with recipients that follow the sender until the user types their own.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include "envelorix/core/constants.h"
#include "envelorix/widgets/help_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>

namespace envelorix {

namespace {

// Marks the choice "use the default mail profile's SMTP account". It is the data of the first item
// of each sender combo and the JSON value saved for that choice, while every other item carries an
// account id as a decimal string.
const QString DEFAULT_SENDER = QStringLiteral("default");

// Reads a sender combo's current choice as that string; a null combo and an item with no data both
// count as the default sender, so callers never get an empty value.
QString sender_value(const QComboBox *combo) {
    if (!combo) return DEFAULT_SENDER;
    const QVariant data = combo->currentData();
    return data.isValid() ? data.toString() : DEFAULT_SENDER;
}

}  // namespace

// Builds the page from the stored actions JSON, keeps its widgets in members, wires the switches
// and sender combos, and registers a validator under page_key; it returns the page that _add_page
// created.
WorkflowWizardPage *BaseWorkflowWizardDialog::_build_report_settings_page(const Json &actions, const QString &page_key,
                                                                          const QString &page_help,
                                                                          const QString &summary_help,
                                                                          const QString &error_report_help) {
    WorkflowWizardPage *page = _add_page(page_key, td(QStringLiteral("workflow.report_settings"), QStringLiteral("Report Settings")),
                                         page_help.isEmpty() ? td(QStringLiteral("workflow.report_settings_help"), QStringLiteral("Choose whether Envelorix should send summary or error reports for this workflow.")) : page_help);
    QFormLayout *form = page->add_form();

    // Each sender combo lists the default entry first, then one item per smtp_choices pair with
    // the id as its data. A missing or null actions[key] means the default, and a stored id
    // matching no item, such as 99 among accounts 3 and 7, also lands on index 0, the default.
    auto sender_combo = [&](const char *key) {
        auto *combo = new QComboBox(page);
        combo->addItem(td(QStringLiteral("workflow.default_smtp_account"), QStringLiteral("Default SMTP account")), DEFAULT_SENDER);
        for (const auto &[id, name] : smtp_choices) combo->addItem(name, QString::number(id));
        auto it = actions.find(key);
        const QString stored = it == actions.end() || it->is_null() ? DEFAULT_SENDER : py_str(*it).trimmed();
        if (!_select_combo_value(combo, stored)) combo->setCurrentIndex(0);
        return combo;
    };

    // For backup-archive workflows, a stored send_email flag is passed as the fallback for the
    // summary switch when send_summary_report is read; other categories fall back to off.
    const bool summary_fallback = category == CATEGORY_BACKUP_ARCHIVE && _stored_flag(actions, "send_email", false);
    send_summary_check = new QCheckBox(td(QStringLiteral("workflow.send_summary_report"), QStringLiteral("Send summary report")), page);
    send_summary_check->setChecked(_stored_flag(actions, "send_summary_report", summary_fallback));
    summary_sender_combo = sender_combo("summary_smtp_account_id");
    // Recipient edits start from the stored lists; blank ones are autofilled further down.
    summary_to_edit = new QLineEdit(json_text(actions, "summary_to"), page);
    send_error_report_check = new QCheckBox(td(QStringLiteral("workflow.send_error_report"), QStringLiteral("Send error report")), page);
    send_error_report_check->setChecked(_stored_flag(actions, "send_error_report", false));
    error_report_sender_combo = sender_combo("error_report_smtp_account_id");
    error_report_to_edit = new QLineEdit(json_text(actions, "error_report_to"), page);

    // The switch rows keep no label because they stay visible; the labels of the sender and
    // recipient rows are kept so the update methods can hide whole rows.
    _add_row(form, td(QStringLiteral("workflow.summary_report"), QStringLiteral("Summary report")), send_summary_check, summary_help);
    summary_sender_label = _add_row(form, td(QStringLiteral("workflow.summary_sender"), QStringLiteral("Summary sender")),
                                    summary_sender_combo, td(QStringLiteral("workflow.summary_sender_help"), QStringLiteral("The SMTP account that sends the summary report. Default SMTP account uses the account of the default mail profile.")));
    summary_to_label = _add_row(form, td(QStringLiteral("workflow.summary_recipients"), QStringLiteral("Summary recipients")),
                                summary_to_edit, td(QStringLiteral("workflow.summary_recipients_help"), QStringLiteral("Comma-separated recipients of the summary report. Envelorix fills in the sender's address until you type your own.")));
    _add_row(form, td(QStringLiteral("history.error_report"), QStringLiteral("Error report")), send_error_report_check,
             error_report_help);
    error_report_sender_label = _add_row(form, td(QStringLiteral("workflow.error_report_sender"), QStringLiteral("Error report sender")),
                                         error_report_sender_combo, td(QStringLiteral("workflow.error_report_sender_help"), QStringLiteral("The SMTP account that sends error reports. Default SMTP account uses the account of the default mail profile.")));
    error_report_to_label = _add_row(form, td(QStringLiteral("workflow.error_report_recipients"), QStringLiteral("Error report recipients")),
                                     error_report_to_edit, td(QStringLiteral("workflow.error_report_recipients_help"), QStringLiteral("Comma-separated recipients of error reports. When empty, the report goes to the sender's own address.")));

    // These keys match the keys that _report_settings_field_errors sets its errors under.
    _register_field(QStringLiteral("summary_to"), summary_to_edit);
    _register_field(QStringLiteral("error_report_to"), error_report_to_edit);
    connect(send_summary_check, &QCheckBox::toggled, this, &BaseWorkflowWizardDialog::_update_summary_report_ui);
    // A change of sender refills the recipients without force, so a list the user typed survives
    // it.
    connect(summary_sender_combo, &QComboBox::currentIndexChanged, this, [this] { _prefill_summary_to(false); });
    connect(send_error_report_check, &QCheckBox::toggled, this, &BaseWorkflowWizardDialog::_update_error_report_ui);
    connect(error_report_sender_combo, &QComboBox::currentIndexChanged, this, [this] { _prefill_error_report_to(false); });

    // The connections above come after setChecked, so no toggle signal ran for the stored state;
    // these calls apply the first autofill and visibility by hand. Autofill is forced only when
    // the stored list is blank, so a stored list is kept.
    _prefill_summary_to(summary_to_edit->text().trimmed().isEmpty());
    _update_summary_report_ui();
    _prefill_error_report_to(error_report_to_edit->text().trimmed().isEmpty());
    _update_error_report_ui();
    _validators[page_key] = [this] { return _validate_report_settings(); };
    return page;
}

// While the summary switch is off, its sender and recipient rows are hidden and disabled; turning
// it on shows and enables them again.
void BaseWorkflowWizardDialog::_update_summary_report_ui() {
    const bool on = send_summary_check->isChecked();
    // The casts give the braced list a single element type, QWidget pointer.
    for (QWidget *widget : {summary_sender_label, static_cast<QWidget *>(summary_sender_combo), summary_to_label,
                            static_cast<QWidget *>(summary_to_edit)})
        widget->setVisible(on);
    summary_sender_combo->setEnabled(on);
    summary_to_edit->setEnabled(on);
}

void BaseWorkflowWizardDialog::_update_error_report_ui() {
    const bool on = send_error_report_check->isChecked();
    for (QWidget *widget : {error_report_sender_label, static_cast<QWidget *>(error_report_sender_combo),
                            error_report_to_label, static_cast<QWidget *>(error_report_to_edit)})
        widget->setVisible(on);
    error_report_sender_combo->setEnabled(on);
    error_report_to_edit->setEnabled(on);
}

namespace {

// Gives the address a sender choice sends from. The default choice follows the account selected in
// smtp_combo, and any other choice is parsed as an id. An unparsable id, no selection, or an id
// with no entry in emails gives an empty string. Example: "default" with smtp_combo on account 3
// and emails {3: " ops@host "} gives "ops@host".
QString sender_email_for(const QString &sender, const QComboBox *smtp_combo, const std::map<qint64, QString> &emails) {
    std::optional<qint64> id;
    if (sender == DEFAULT_SENDER) {
        id = BaseWorkflowWizardDialog::_combo_id(smtp_combo);
    } else {
        bool ok = false;
        const qint64 parsed = sender.toLongLong(&ok);
        if (ok) id = parsed;
    }
    if (!id) return QString();
    auto it = emails.find(*id);
    return it == emails.end() ? QString() : it->second.trimmed();
}

// Writes address only when forced, when the edit is blank, or when its trimmed text still equals
// the last autofilled address, so the user has not changed it; each write is remembered in
// last_autofill. With last_autofill "a@x" and text "a@x", a switch to a sender with "b@x" replaces
// it, while a typed "c@x" stays. An empty address clears an edit that was still autofilled.
void prefill(QLineEdit *edit, QString &last_autofill, const QString &address, bool force) {
    const QString current = edit->text().trimmed();
    if (!force && !current.isEmpty() && current != last_autofill) return;
    edit->setText(address);
    last_autofill = address;
}

}  // namespace

QString BaseWorkflowWizardDialog::_selected_summary_sender_email() const {
    return sender_email_for(sender_value(summary_sender_combo), smtp_combo, smtp_sender_emails);
}

QString BaseWorkflowWizardDialog::_selected_error_report_sender_email() const {
    return sender_email_for(sender_value(error_report_sender_combo), smtp_combo, smtp_sender_emails);
}

void BaseWorkflowWizardDialog::_prefill_summary_to(bool force) {
    prefill(summary_to_edit, _last_summary_autofill, _selected_summary_sender_email(), force);
}

void BaseWorkflowWizardDialog::_prefill_error_report_to(bool force) {
    prefill(error_report_to_edit, _last_error_report_autofill, _selected_error_report_sender_email(), force);
}

// Only reports that are switched on are checked. A summary using the default sender while no
// default mail profile SMTP exists gets that error; otherwise an empty recipient list is the
// error. The error report needs no recipients, because a blank list means the sender's own
// address, so only its default-sender case is reported.
FieldErrors BaseWorkflowWizardDialog::_report_settings_field_errors() const {
    FieldErrors errors;
    const QString no_default = td(QStringLiteral("workflow.default_sender_required"),
                                  QStringLiteral("Report sender is set to Default, but no default mail profile is configured."));
    // Null switches, as before the page is built, give no errors.
    if (send_summary_check && send_summary_check->isChecked()) {
        if (sender_value(summary_sender_combo) == DEFAULT_SENDER && !has_default_mail_profile_smtp)
            errors.set(QStringLiteral("summary_to"), no_default);
        else if (summary_to_edit->text().trimmed().isEmpty())
            errors.set(QStringLiteral("summary_to"), td(QStringLiteral("workflow.summary_recipient_required"),
                                                        QStringLiteral("Enter at least one recipient for the summary report.")));
    }
    if (send_error_report_check && send_error_report_check->isChecked() &&
        sender_value(error_report_sender_combo) == DEFAULT_SENDER && !has_default_mail_profile_smtp)
        errors.set(QStringLiteral("error_report_to"), no_default);
    return errors;
}

// Only the field errors are filled; the rest of the CheckResult keeps its defaults.
CheckResult BaseWorkflowWizardDialog::_validate_report_settings() const {
    CheckResult result;
    result.field_errors = _report_settings_field_errors();
    return result;
}

// Each line fills {value} in a translated template, with "-" for an empty value, so a report that
// is off shows "-" as its sender and recipients.
QStringList BaseWorkflowWizardDialog::_report_settings_summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    const bool summary = send_summary_check && send_summary_check->isChecked();
    const bool error = send_error_report_check && send_error_report_check->isChecked();
    QString error_to;
    if (error) {
        error_to = error_report_to_edit->text().trimmed();
        // A blank error list is shown as the sender's address, the fallback its help text names;
        // the summary shows its recipients exactly as typed.
        if (error_to.isEmpty()) error_to = _selected_error_report_sender_email();
    }
    QStringList lines;
    // The empty first line separates this block from the summary lines before it.
    lines << QString() << td(QStringLiteral("workflow.report_settings"), QStringLiteral("Report Settings"));
    lines << line("workflow.summary_report_value", "Send summary report: {value}", _yes_no(summary));
    lines << line("workflow.summary_sender_value", "Summary sender: {value}", summary ? summary_sender_combo->currentText() : QString());
    lines << line("workflow.summary_to_value", "Summary to: {value}", summary ? summary_to_edit->text().trimmed() : QString());
    lines << line("workflow.error_report_value", "Send error report: {value}", _yes_no(error));
    lines << line("workflow.error_report_sender_value", "Error report sender: {value}",
                  error ? error_report_sender_combo->currentText() : QString());
    lines << line("workflow.error_report_to_value", "Error report to: {value}", error_to);
    return lines;
}

// A sender is saved as a JSON integer when its combo data parses as an id, so "12" becomes 12, and
// as the string "default" otherwise, a null combo included. Null switches save false, null edits
// save an empty string, and recipient lists are saved trimmed.
Json BaseWorkflowWizardDialog::_report_settings_values() const {
    auto sender = [](const QComboBox *combo) -> Json {
        const QString value = sender_value(combo);
        bool ok = false;
        const qint64 id = value.toLongLong(&ok);
        return value == DEFAULT_SENDER || !ok ? Json(DEFAULT_SENDER.toStdString()) : Json(id);
    };
    Json out = Json::object();
    out["send_summary_report"] = send_summary_check && send_summary_check->isChecked();
    out["summary_smtp_account_id"] = sender(summary_sender_combo);
    out["summary_to"] = summary_to_edit ? summary_to_edit->text().trimmed().toStdString() : std::string();
    out["send_error_report"] = send_error_report_check && send_error_report_check->isChecked();
    out["error_report_smtp_account_id"] = sender(error_report_sender_combo);
    out["error_report_to"] = error_report_to_edit ? error_report_to_edit->text().trimmed().toStdString() : std::string();
    return out;
}

}  // namespace envelorix
