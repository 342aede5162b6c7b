#include "envelorix/editors/workflow/workflow_mail_setup_page.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/field_room.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <tuple>

namespace envelorix {

namespace rules = workflow_rules;

namespace {

FieldErrors one_error(const QString &key, const QString &message) {
    FieldErrors errors;
    errors.set(key, message);
    return errors;
}

}  // namespace

MailSetupPage::MailSetupPage(BaseWorkflowWizardDialog &frame, QWidget *parent) : WorkflowWizardPage(parent), _frame(frame) {}

MailSetupPage::MailSetupPage(BaseWorkflowWizardDialog &frame, const Help &help, bool include_triggering_file, QWidget *parent)
    : MailSetupPage(frame, parent) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    _new_recipient_mode_combo();
    QWidget *to_row = _new_recipient_row(to_edit, to_variable_combo);
    QWidget *cc_row = _new_recipient_row(cc_edit, cc_variable_combo);
    QWidget *bcc_row = _new_recipient_row(bcc_edit, bcc_variable_combo);
    QWidget *reply_to_row = _new_recipient_row(reply_to_edit, reply_to_variable_combo);
    if (include_triggering_file)
        attach_original_check = new WrappingCheckBox(
            td(QStringLiteral("workflow.triggering_file_attach"), QStringLiteral("Attach the triggering file")), this);
    _new_fixed_files_widgets(td(QStringLiteral("workflow.always_attach_fixed_files"), QStringLiteral("Always attach fixed files")));

    frame._add_row(form, td(QStringLiteral("workflow.recipient_mode"), QStringLiteral("Recipient mode")), recipient_mode_combo,
                   help.recipient_mode);
    const std::vector<std::tuple<QString, QWidget *, LineEditWithButton *, QString>> recipient_rows = {
        {td(QStringLiteral("report.to"), QStringLiteral("To")), to_row, to_edit, help.to},
        {td(QStringLiteral("workflow.cc"), QStringLiteral("CC")), cc_row, cc_edit, help.cc},
        {td(QStringLiteral("workflow.bcc"), QStringLiteral("BCC")), bcc_row, bcc_edit, help.bcc},
        {td(QStringLiteral("workflow.reply_to"), QStringLiteral("Reply-To")), reply_to_row, reply_to_edit, help.reply_to}};
    for (const auto &[label, row, field, row_help] : recipient_rows) {
        frame._add_row(form, label, row, row_help);
        field->edit->setAccessibleName(label);
    }
    if (attach_original_check)
        frame._add_row(form, td(QStringLiteral("workflow.triggering_file"), QStringLiteral("Triggering file")),
                       attach_original_check, td(QStringLiteral("workflow.triggering_file_help"), QStringLiteral("Attach the file that triggered the run to the mail.")));
    frame._add_row(form, td(QStringLiteral("workflow.fixed_attachments"), QStringLiteral("Fixed attachments")), fixed_files_check,
                   td(QStringLiteral("workflow.fixed_attachments_help"), QStringLiteral("Attach the same files to every mail of this workflow.")));
    fixed_files_label = frame._add_row(form, td(QStringLiteral("workflow.add_fixed_attachments"), QStringLiteral("Add fixed attachments")),
                                       fixed_files_row, td(QStringLiteral("workflow.add_fixed_attachments_help"), QStringLiteral("Files and folders to attach to every mail. A folder adds every file inside it.")));
    _build_attachment_pattern_section(form, help.related_pattern);
    _build_delivery_controls_section(form);

    _connect_fields();
    connect(recipient_mode_combo, &QComboBox::currentIndexChanged, this, [this] { _update_recipient_mode_ui(); });
}

// --- Building blocks ---------------------------------------------------------------------------------------

void MailSetupPage::_new_recipient_mode_combo() {
    recipient_mode_combo = new QComboBox(this);
    recipient_mode_combo->addItem(_frame.td(QStringLiteral("workflow.recipient_mode_static"), QStringLiteral("Static")),
                                  QStringLiteral("static"));
    recipient_mode_combo->addItem(_frame.td(QStringLiteral("workflow.recipient_mode_address_book"), QStringLiteral("Address book")),
                                  QStringLiteral("address_book"));
}

QWidget *MailSetupPage::_new_recipient_row(LineEditWithButton *&field, QComboBox *&combo) {
    const QString insert_text = _frame.td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    field = new LineEditWithButton(QString(), insert_text, this);
    combo = new QComboBox(this);
    combo->setAccessibleName(insert_text);
    return field_row(this, field, combo);
}

void MailSetupPage::_new_fixed_files_widgets(const QString &check_text) {
    fixed_files_check = new WrappingCheckBox(check_text, this);
    fixed_files_field = new PathListField(
        QStringList(), _frame.td(QStringLiteral("workflow.add_attachment_folder"), QStringLiteral("Add Attachment Folder")),
        _frame.td(QStringLiteral("workflow.add_attachment_file"), QStringLiteral("Add Attachment File")), this);
    fixed_files_row = new QWidget(this);
    auto *fixed_layout = new QHBoxLayout(fixed_files_row);
    fixed_layout->setContentsMargins(0, 0, 0, 0);
    fixed_layout->addWidget(fixed_files_field);
}

void MailSetupPage::_build_attachment_pattern_section(QFormLayout *form, const QString &help_text) {
    related_pattern_edit = new LineEditWithButton(QString(), _frame.td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field")), this);
    keep_room_for(related_pattern_edit->edit, TYPICAL_ATTACHMENT_PATTERN);
    related_pattern_variable_combo = new QComboBox(this);
    related_pattern_row = field_row(this, related_pattern_edit, related_pattern_variable_combo);
    const QString label = _frame.td(QStringLiteral("workflow.additional_attachments_pattern"), QStringLiteral("Additional attachments pattern"));
    related_pattern_label = _frame._add_row(form, label, related_pattern_row, help_text);
    related_pattern_edit->edit->setAccessibleName(label);
    related_pattern_variable_combo->setAccessibleName(_frame.td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field")));
    connect(related_pattern_edit->button, &QPushButton::clicked, this,
            [this] { insert_placeholder(related_pattern_edit, related_pattern_variable_combo); });
    related_pattern_edit->button->setVisible(true);
    related_pattern_edit->button->setEnabled(true);
    related_pattern_variable_combo->setVisible(true);
    related_pattern_variable_combo->setEnabled(true);
}

void MailSetupPage::_build_delivery_controls_section(QFormLayout *form) {
    send_delay_spin = new QSpinBox(this);
    keep_spin_box_whole(send_delay_spin);
    send_delay_spin->setRange(0, 600000);
    max_emails_per_run_spin = new QSpinBox(this);
    keep_spin_box_whole(max_emails_per_run_spin);
    max_emails_per_run_spin->setRange(1, 1000000);
    _frame._add_row(form, _frame.td(QStringLiteral("workflow.send_delay_ms"), QStringLiteral("Send delay (ms)")), send_delay_spin,
                    _frame.td(QStringLiteral("workflow.send_delay_ms_help"), QStringLiteral("Pause between two outgoing mails of one run, in milliseconds. The default 1000 is one second.")));
    _frame._add_row(form, _frame.td(QStringLiteral("workflow.max_emails_per_run"), QStringLiteral("Max emails per run")),
                    max_emails_per_run_spin, _frame.td(QStringLiteral("workflow.max_emails_per_run_help"), QStringLiteral("A run stops after sending this many mails. The default is 100.")));
}

void MailSetupPage::_connect_fields() {
    fixed_files_field->editor->setAccessibleName(
        _frame.td(QStringLiteral("workflow.add_fixed_attachments"), QStringLiteral("Add fixed attachments")));
    _frame._register_field(QStringLiteral("recipient_to"), to_edit);
    _frame._register_field(QStringLiteral("recipient_cc"), cc_edit);
    _frame._register_field(QStringLiteral("recipient_bcc"), bcc_edit);
    _frame._register_field(QStringLiteral("recipient_reply_to"), reply_to_edit);
    const std::vector<std::pair<LineEditWithButton *, QComboBox *>> pairs = {
        {to_edit, to_variable_combo}, {cc_edit, cc_variable_combo}, {bcc_edit, bcc_variable_combo},
        {reply_to_edit, reply_to_variable_combo}};
    for (const auto &[field, combo] : pairs)
        connect(field->button, &QPushButton::clicked, this, [field = field, combo = combo] { insert_placeholder(field, combo); });
    connect(fixed_files_check, &QCheckBox::toggled, this, [this] { _update_fixed_files_ui(); });
}

// --- Record ---------------------------------------------------------------------------------------------

void MailSetupPage::load(const Workflow &workflow) {
    _load_mail_fields(workflow);
    _update_fixed_files_ui();
    on_address_book_changed();
}

void MailSetupPage::_load_mail_fields(const Workflow &workflow) {
    const Json recipients = config_section(workflow.config, "recipients");
    const Json attachments = config_section(workflow.config, "attachments");
    const Json actions = config_section(workflow.config, "actions");
    to_edit->setText(json_text(recipients, "to"));
    cc_edit->setText(json_text(recipients, "cc"));
    bcc_edit->setText(json_text(recipients, "bcc"));
    reply_to_edit->setText(json_text(recipients, "reply_to"));
    {
        // The mode's own reactions run once the address book's offer is known.
        const QSignalBlocker blocker(recipient_mode_combo);
        if (!select_combo_value(recipient_mode_combo, json_text(recipients, "mode", QStringLiteral("static"))))
            recipient_mode_combo->setCurrentIndex(0);
    }
    if (attach_original_check) attach_original_check->setChecked(stored_flag(attachments, "attach_original", true));
    const QStringList fixed_files = stored_list(attachments, "fixed_files");
    fixed_files_field->set_values(fixed_files);
    fixed_files_check->setChecked(!fixed_files.isEmpty());
    related_pattern_edit->setText(json_text(attachments, "related_pattern"));
    send_delay_spin->setValue(stored_int(actions, "send_delay_ms", 1000, false));
    max_emails_per_run_spin->setValue(stored_int(actions, "max_emails_per_run", 100, true));
}

void MailSetupPage::apply(Workflow &workflow) const {
    Json &config = workflow.config;
    Json recipients = Json::object();
    recipients["mode"] = combo_value(recipient_mode_combo).toStdString();
    recipients["to"] = _split_addresses(to_edit->text()).toStdString();
    recipients["cc"] = _split_addresses(cc_edit->text()).toStdString();
    recipients["bcc"] = _split_addresses(bcc_edit->text()).toStdString();
    recipients["reply_to"] = reply_to_edit->text().toStdString();
    const auto book = combo_id(_frame.basics->address_book_combo);
    recipients["address_book_id"] = book ? Json(*book) : Json(nullptr);
    recipients["lookup_variable"] = "";
    recipients["address_book_column"] = "";
    write_section(config, "recipients", recipients);

    Json attachments = Json::object();
    attachments["attach_original"] = attach_original_check && attach_original_check->isChecked();
    Json fixed = Json::array();
    for (const QString &path : selected_fixed_files()) fixed.push_back(path.toStdString());
    attachments["fixed_files"] = fixed;
    attachments["related_pattern"] = related_pattern_edit->text().toStdString();
    write_section(config, "attachments", attachments);

    Json delivery = Json::object();
    delivery["send_delay_ms"] = send_delay_spin->value();
    delivery["max_emails_per_run"] = max_emails_per_run_spin->value();
    write_section(config, "actions", delivery);
}

QStringList MailSetupPage::selected_fixed_files() const {
    if (!fixed_files_check->isChecked()) return {};
    return fixed_files_field->values();
}

QStringList MailSetupPage::recipient_summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    QStringList lines;
    lines << QString() << _frame.td(QStringLiteral("workflow.recipients_section"), QStringLiteral("Recipients"));
    lines << line("workflow.summary_recipient_mode", "Mode: {value}", recipient_mode_combo->currentText());
    lines << line("workflow.summary_to", "To: {value}", _split_addresses(to_edit->text()));
    lines << line("workflow.summary_cc", "CC: {value}", _split_addresses(cc_edit->text()));
    lines << line("workflow.summary_bcc", "BCC: {value}", _split_addresses(bcc_edit->text()));
    lines << line("workflow.summary_reply_to", "Reply-To: {value}", reply_to_edit->text());
    return lines;
}

// --- Following the address book -------------------------------------------------------------------------

bool MailSetupPage::address_book_mode() const {
    return combo_value(recipient_mode_combo) == QLatin1String("address_book") &&
           combo_id(_frame.basics->address_book_combo).has_value();
}

void MailSetupPage::on_address_book_changed() {
    _apply_recipient_mode_policy();
    _populate_recipient_variable_combos();
    _frame._populate_variable_combo(related_pattern_variable_combo);
    _update_recipient_mode_ui();
}

void MailSetupPage::_populate_recipient_variable_combos() {
    for (QComboBox *combo : {to_variable_combo, cc_variable_combo, bcc_variable_combo, reply_to_variable_combo})
        _frame._populate_variable_combo(combo, true, false, true, QStringLiteral("email"));
}

void MailSetupPage::_apply_recipient_mode_policy() {
    QString mode = combo_value(recipient_mode_combo);
    if (mode.isEmpty()) mode = QStringLiteral("static");
    const bool has_book = combo_id(_frame.basics->address_book_combo).has_value();
    const QSignalBlocker blocker(recipient_mode_combo);
    recipient_mode_combo->clear();
    recipient_mode_combo->addItem(_frame.td(QStringLiteral("workflow.recipient_mode_static"), QStringLiteral("Static")),
                                  QStringLiteral("static"));
    if (has_book)
        recipient_mode_combo->addItem(_frame.td(QStringLiteral("workflow.recipient_mode_address_book"), QStringLiteral("Address book")),
                                      QStringLiteral("address_book"));
    if (mode == QLatin1String("address_book") && !has_book) mode = QStringLiteral("static");
    if (!select_combo_value(recipient_mode_combo, mode)) recipient_mode_combo->setCurrentIndex(0);
}

void MailSetupPage::_update_recipient_mode_ui() {
    const bool book_mode = combo_value(recipient_mode_combo) == QLatin1String("address_book");
    const bool show_insert = book_mode && combo_id(_frame.basics->address_book_combo).has_value();
    to_edit->setReadOnly(false);
    to_edit->edit->setEnabled(true);
    to_edit->setPlaceholderText(QString());
    if (book_mode && to_edit->text().isEmpty()) to_edit->setText(QStringLiteral("{email}"));
    const std::vector<std::pair<LineEditWithButton *, QComboBox *>> pairs = {
        {to_edit, to_variable_combo}, {cc_edit, cc_variable_combo}, {bcc_edit, bcc_variable_combo},
        {reply_to_edit, reply_to_variable_combo}};
    for (const auto &[field, combo] : pairs) {
        field->button->setVisible(show_insert);
        field->button->setEnabled(show_insert);
        combo->setVisible(show_insert);
        combo->setEnabled(show_insert);
    }
}

void MailSetupPage::_update_fixed_files_ui() {
    const bool show = fixed_files_check->isChecked();
    for (QWidget *widget : {fixed_files_row, fixed_files_label, related_pattern_row, related_pattern_label})
        if (widget) widget->setVisible(show);
}

// --- Checks ----------------------------------------------------------------------------------------------

CheckResult MailSetupPage::check() const {
    const bool book_mode = address_book_mode();
    CheckResult result;
    result.field_errors.merge(check_recipient_inputs(true, book_mode));
    if (book_mode) result.field_errors.merge(check_recipient_placeholder_columns());
    return result;
}

namespace {

std::vector<rules::RecipientField> recipient_fields(const MailSetupPage &page, const BaseWorkflowWizardDialog &frame) {
    auto label = [&frame](const char *key, const char *fallback) {
        return frame.td(QString::fromLatin1(key), QString::fromLatin1(fallback));
    };
    return {
        {QStringLiteral("recipient_to"), page.to_edit->text(),
         label("workflow.address_book_field_used_in_to", "The address-book field used in To"), true},
        {QStringLiteral("recipient_cc"), page.cc_edit->text(),
         label("workflow.address_book_field_used_in_cc", "The address-book field used in CC"), false},
        {QStringLiteral("recipient_bcc"), page.bcc_edit->text(),
         label("workflow.address_book_field_used_in_bcc", "The address-book field used in BCC"), false},
        {QStringLiteral("recipient_reply_to"), page.reply_to_edit->text(),
         label("workflow.address_book_field_used_in_reply_to", "The address-book field used in Reply-To"), false},
    };
}

}  // namespace

FieldErrors MailSetupPage::check_recipient_inputs(bool require_to, bool allow_placeholders) const {
    QStringList allowed;
    if (allow_placeholders) {
        if (const auto id = combo_id(_frame.basics->address_book_combo)) {
            auto it = _frame.address_book_columns.find(*id);
            if (it != _frame.address_book_columns.end()) allowed = it->second;
        }
    }
    const auto failure = rules::check_recipient_inputs(recipient_fields(*this, _frame), require_to, allow_placeholders, allowed);
    if (!failure) return {};
    return one_error(failure->field, failure->message.text([this](const QString &key, const QString &fallback,
                                                                  const FormatArgs &values) { return _frame.ft(key, fallback, values); }));
}

FieldErrors MailSetupPage::check_recipient_placeholder_columns() const {
    const auto failure = rules::check_recipient_placeholder_columns(recipient_fields(*this, _frame),
                                                                    _frame.basics->selected_address_book_rows());
    if (!failure) return {};
    return one_error(failure->field, _frame.ft(failure->message.key, failure->message.fallback, failure->message.values));
}

}  // namespace envelorix
