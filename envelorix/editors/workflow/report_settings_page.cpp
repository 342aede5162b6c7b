#include "envelorix/editors/workflow/report_settings_page.h"

#include "envelorix/core/constants.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSignalBlocker>

namespace envelorix {

namespace {

const QString DEFAULT_SENDER = QStringLiteral("default");

QString sender_value(const QComboBox *combo) {
    if (!combo) return DEFAULT_SENDER;
    const QVariant data = combo->currentData();
    return data.isValid() ? data.toString() : DEFAULT_SENDER;
}

void prefill(QLineEdit *edit, QString &last_autofill, const QString &address, bool force) {
    const QString current = edit->text().trimmed();
    if (!force && !current.isEmpty() && current != last_autofill) return;
    edit->setText(address);
    last_autofill = address;
}

}  // namespace

ReportSettingsPage::ReportSettingsPage(BaseWorkflowWizardDialog &frame, const QComboBox *smtp_combo, const Help &help,
                                       QWidget *parent)
    : WorkflowWizardPage(parent), _frame(frame), _smtp_combo(smtp_combo) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };

    auto sender_combo = [&] {
        auto *combo = new ElidingComboBox(this);  // account names may be long
        combo->addItem(td(QStringLiteral("workflow.default_smtp_account"), QStringLiteral("Default SMTP account")), DEFAULT_SENDER);
        for (const auto &[id, name] : frame.smtp_choices) combo->addItem(name, QString::number(id));
        return combo;
    };
    send_summary_check = new WrappingCheckBox(td(QStringLiteral("workflow.send_summary_report"), QStringLiteral("Send summary report")), this);
    summary_sender_combo = sender_combo();
    summary_to_edit = new QLineEdit(this);
    send_error_report_check = new WrappingCheckBox(td(QStringLiteral("workflow.send_error_report"), QStringLiteral("Send error report")), this);
    error_report_sender_combo = sender_combo();
    error_report_to_edit = new QLineEdit(this);

    frame._add_row(form, td(QStringLiteral("workflow.summary_report"), QStringLiteral("Summary report")), send_summary_check, help.summary);
    summary_sender_label = frame._add_row(form, td(QStringLiteral("workflow.summary_sender"), QStringLiteral("Summary sender")),
                                          summary_sender_combo, td(QStringLiteral("workflow.summary_sender_help"), QStringLiteral("The SMTP account that sends the summary report. Default SMTP account uses the account of the default mail profile.")));
    summary_to_label = frame._add_row(form, td(QStringLiteral("workflow.summary_recipients"), QStringLiteral("Summary recipients")),
                                      summary_to_edit, td(QStringLiteral("workflow.summary_recipients_help"), QStringLiteral("Comma-separated recipients of the summary report. Envelorix fills in the sender's address until you type your own.")));
    frame._add_row(form, td(QStringLiteral("history.error_report"), QStringLiteral("Error report")), send_error_report_check,
                   help.error_report);
    error_report_sender_label = frame._add_row(form, td(QStringLiteral("workflow.error_report_sender"), QStringLiteral("Error report sender")),
                                               error_report_sender_combo, td(QStringLiteral("workflow.error_report_sender_help"), QStringLiteral("The SMTP account that sends error reports. Default SMTP account uses the account of the default mail profile.")));
    error_report_to_label = frame._add_row(form, td(QStringLiteral("workflow.error_report_recipients"), QStringLiteral("Error report recipients")),
                                           error_report_to_edit, td(QStringLiteral("workflow.error_report_recipients_help"), QStringLiteral("Comma-separated recipients of error reports. When empty, the report goes to the sender's own address.")));

    frame._register_field(QStringLiteral("summary_to"), summary_to_edit);
    frame._register_field(QStringLiteral("error_report_to"), error_report_to_edit);
    connect(send_summary_check, &QCheckBox::toggled, this, &ReportSettingsPage::_update_summary_report_ui);
    connect(summary_sender_combo, &QComboBox::currentIndexChanged, this, [this] { _prefill_summary_to(false); });
    connect(send_error_report_check, &QCheckBox::toggled, this, &ReportSettingsPage::_update_error_report_ui);
    connect(error_report_sender_combo, &QComboBox::currentIndexChanged, this, [this] { _prefill_error_report_to(false); });
}

void ReportSettingsPage::load(const Workflow &workflow) {
    const Json actions = config_section(workflow.config, "actions");
    auto select_sender = [&actions](QComboBox *combo, const char *key) {
        auto it = actions.find(key);
        const QString stored = it == actions.end() || it->is_null() ? DEFAULT_SENDER : py_str(*it).trimmed();
        if (!select_combo_value(combo, stored)) combo->setCurrentIndex(0);
    };
    {
        // The prefills below decide what the recipients show, not the signals of the filling.
        const QSignalBlocker summary_blocker(summary_sender_combo);
        const QSignalBlocker error_blocker(error_report_sender_combo);
        const bool summary_fallback = workflow.category == CATEGORY_BACKUP_ARCHIVE && stored_flag(actions, "send_email", false);
        send_summary_check->setChecked(stored_flag(actions, "send_summary_report", summary_fallback));
        select_sender(summary_sender_combo, "summary_smtp_account_id");
        summary_to_edit->setText(json_text(actions, "summary_to"));
        send_error_report_check->setChecked(stored_flag(actions, "send_error_report", false));
        select_sender(error_report_sender_combo, "error_report_smtp_account_id");
        error_report_to_edit->setText(json_text(actions, "error_report_to"));
    }
    _last_summary_autofill.clear();
    _last_error_report_autofill.clear();
    _prefill_summary_to(summary_to_edit->text().trimmed().isEmpty());
    _update_summary_report_ui();
    _prefill_error_report_to(error_report_to_edit->text().trimmed().isEmpty());
    _update_error_report_ui();
}

void ReportSettingsPage::_update_summary_report_ui() {
    const bool on = send_summary_check->isChecked();
    for (QWidget *widget : {summary_sender_label, static_cast<QWidget *>(summary_sender_combo), summary_to_label,
                            static_cast<QWidget *>(summary_to_edit)})
        widget->setVisible(on);
    summary_sender_combo->setEnabled(on);
    summary_to_edit->setEnabled(on);
}

void ReportSettingsPage::_update_error_report_ui() {
    const bool on = send_error_report_check->isChecked();
    for (QWidget *widget : {error_report_sender_label, static_cast<QWidget *>(error_report_sender_combo),
                            error_report_to_label, static_cast<QWidget *>(error_report_to_edit)})
        widget->setVisible(on);
    error_report_sender_combo->setEnabled(on);
    error_report_to_edit->setEnabled(on);
}

QString ReportSettingsPage::_sender_email(const QComboBox *sender_combo) const {
    const QString sender = sender_value(sender_combo);
    std::optional<qint64> id;
    if (sender == DEFAULT_SENDER) {
        id = combo_id(_smtp_combo);
    } else {
        bool ok = false;
        const qint64 parsed = sender.toLongLong(&ok);
        if (ok) id = parsed;
    }
    if (!id) return QString();
    auto it = _frame.smtp_sender_emails.find(*id);
    return it == _frame.smtp_sender_emails.end() ? QString() : it->second.trimmed();
}

void ReportSettingsPage::_prefill_summary_to(bool force) {
    prefill(summary_to_edit, _last_summary_autofill, _sender_email(summary_sender_combo), force);
}

void ReportSettingsPage::_prefill_error_report_to(bool force) {
    prefill(error_report_to_edit, _last_error_report_autofill, _sender_email(error_report_sender_combo), force);
}

CheckResult ReportSettingsPage::check() const {
    CheckResult result;
    FieldErrors &errors = result.field_errors;
    const QString no_default = _frame.td(QStringLiteral("workflow.default_sender_required"),
                                         QStringLiteral("Report sender is set to Default, but no default mail profile is configured."));
    if (send_summary_check->isChecked()) {
        if (sender_value(summary_sender_combo) == DEFAULT_SENDER && !_frame.has_default_mail_profile_smtp)
            errors.set(QStringLiteral("summary_to"), no_default);
        else if (summary_to_edit->text().trimmed().isEmpty())
            errors.set(QStringLiteral("summary_to"), _frame.td(QStringLiteral("workflow.summary_recipient_required"),
                                                               QStringLiteral("Enter at least one recipient for the summary report.")));
    }
    if (send_error_report_check->isChecked() && sender_value(error_report_sender_combo) == DEFAULT_SENDER &&
        !_frame.has_default_mail_profile_smtp)
        errors.set(QStringLiteral("error_report_to"), no_default);
    return result;
}

QStringList ReportSettingsPage::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    const bool summary = send_summary_check->isChecked();
    const bool error = send_error_report_check->isChecked();
    QString error_to;
    if (error) {
        error_to = error_report_to_edit->text().trimmed();
        if (error_to.isEmpty()) error_to = _sender_email(error_report_sender_combo);
    }
    QStringList lines;
    lines << QString() << _frame.td(QStringLiteral("workflow.report_settings"), QStringLiteral("Report Settings"));
    lines << line("workflow.summary_report_value", "Send summary report: {value}", _frame._yes_no(summary));
    lines << line("workflow.summary_sender_value", "Summary sender: {value}", summary ? summary_sender_combo->currentText() : QString());
    lines << line("workflow.summary_to_value", "Summary to: {value}", summary ? summary_to_edit->text().trimmed() : QString());
    lines << line("workflow.error_report_value", "Send error report: {value}", _frame._yes_no(error));
    lines << line("workflow.error_report_sender_value", "Error report sender: {value}",
                  error ? error_report_sender_combo->currentText() : QString());
    lines << line("workflow.error_report_to_value", "Error report to: {value}", error_to);
    return lines;
}

void ReportSettingsPage::apply(Workflow &workflow) const {
    auto sender = [](const QComboBox *combo) -> Json {
        const QString value = sender_value(combo);
        bool ok = false;
        const qint64 id = value.toLongLong(&ok);
        return value == DEFAULT_SENDER || !ok ? Json(DEFAULT_SENDER.toStdString()) : Json(id);
    };
    Json out = Json::object();
    out["send_summary_report"] = send_summary_check->isChecked();
    out["summary_smtp_account_id"] = sender(summary_sender_combo);
    out["summary_to"] = summary_to_edit->text().trimmed().toStdString();
    out["send_error_report"] = send_error_report_check->isChecked();
    out["error_report_smtp_account_id"] = sender(error_report_sender_combo);
    out["error_report_to"] = error_report_to_edit->text().trimmed().toStdString();
    write_section(workflow.config, "actions", out);
}

}  // namespace envelorix
