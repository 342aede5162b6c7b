// The mail setup page: recipient mode, the four recipient fields with their insert-field combos,
// attachments and delivery controls, and how they follow the chosen address book.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/widgets/help_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <tuple>

namespace envelorix {


WorkflowWizardPage *BaseWorkflowWizardDialog::_build_mail_setup_page(const QString &title, const QString &help_text,
                                                                     bool include_triggering_file,
                                                                     const MailSetupHelp &help) {
    WorkflowWizardPage *page = _add_page(QStringLiteral("mail"), title, help_text);
    QFormLayout *form = page->add_form();
    const Json recipients = config_section(_config, "recipients");
    const Json attachments = config_section(_config, "attachments");
    const Json actions = config_section(_config, "actions");

    recipient_mode_combo = new QComboBox(page);
    recipient_mode_combo->addItem(td(QStringLiteral("workflow.recipient_mode_static"), QStringLiteral("Static")),
                                  QStringLiteral("static"));
    recipient_mode_combo->addItem(td(QStringLiteral("workflow.recipient_mode_address_book"), QStringLiteral("Address book")),
                                  QStringLiteral("address_book"));
    if (!select_combo_value(recipient_mode_combo, json_text(recipients, "mode", QStringLiteral("static"))))
        recipient_mode_combo->setCurrentIndex(0);

    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    auto recipient_row = [&](LineEditWithButton *&field, QComboBox *&combo, const char *key) {
        field = new LineEditWithButton(json_text(recipients, key), insert_text, page);
        combo = new QComboBox(page);
        combo->setAccessibleName(insert_text);
        return field_row(page, field, combo);
    };
    QWidget *to_row = recipient_row(to_edit, to_variable_combo, "to");
    QWidget *cc_row = recipient_row(cc_edit, cc_variable_combo, "cc");
    QWidget *bcc_row = recipient_row(bcc_edit, bcc_variable_combo, "bcc");
    QWidget *reply_to_row = recipient_row(reply_to_edit, reply_to_variable_combo, "reply_to");

    if (include_triggering_file) {
        attach_original_check = new QCheckBox(
            td(QStringLiteral("workflow.triggering_file_attach"), QStringLiteral("Attach the triggering file")), page);
        attach_original_check->setChecked(stored_flag(attachments, "attach_original", true));
    }
    const QStringList fixed_files = stored_list(attachments, "fixed_files");
    fixed_files_check = new QCheckBox(
        td(QStringLiteral("workflow.always_attach_fixed_files"), QStringLiteral("Always attach fixed files")), page);
    fixed_files_check->setChecked(!fixed_files.isEmpty());
    fixed_files_field = new PathListField(
        fixed_files, td(QStringLiteral("workflow.add_attachment_folder"), QStringLiteral("Add Attachment Folder")),
        td(QStringLiteral("workflow.add_attachment_file"), QStringLiteral("Add Attachment File")), page);
    fixed_files_row = new QWidget(page);
    auto *fixed_layout = new QHBoxLayout(fixed_files_row);
    fixed_layout->setContentsMargins(0, 0, 0, 0);
    fixed_layout->addWidget(fixed_files_field);

    _add_row(form, td(QStringLiteral("workflow.recipient_mode"), QStringLiteral("Recipient mode")), recipient_mode_combo,
             help.recipient_mode);
    const std::vector<std::tuple<QString, QWidget *, LineEditWithButton *, QString>> recipient_rows = {
        {td(QStringLiteral("report.to"), QStringLiteral("To")), to_row, to_edit, help.to},
        {td(QStringLiteral("workflow.cc"), QStringLiteral("CC")), cc_row, cc_edit, help.cc},
        {td(QStringLiteral("workflow.bcc"), QStringLiteral("BCC")), bcc_row, bcc_edit, help.bcc},
        {td(QStringLiteral("workflow.reply_to"), QStringLiteral("Reply-To")), reply_to_row, reply_to_edit, help.reply_to}};
    for (const auto &[label, row, field, row_help] : recipient_rows) {
        _add_row(form, label, row, row_help);
        field->edit->setAccessibleName(label);
    }
    if (attach_original_check)
        _add_row(form, td(QStringLiteral("workflow.triggering_file"), QStringLiteral("Triggering file")),
                 attach_original_check, td(QStringLiteral("workflow.triggering_file_help"), QStringLiteral("Attach the file that triggered the run to the mail.")));
    _add_row(form, td(QStringLiteral("workflow.fixed_attachments"), QStringLiteral("Fixed attachments")), fixed_files_check,
             td(QStringLiteral("workflow.fixed_attachments_help"), QStringLiteral("Attach the same files to every mail of this workflow.")));
    fixed_files_label = _add_row(form, td(QStringLiteral("workflow.add_fixed_attachments"), QStringLiteral("Add fixed attachments")),
                                 fixed_files_row, td(QStringLiteral("workflow.add_fixed_attachments_help"), QStringLiteral("Files and folders to attach to every mail. A folder adds every file inside it.")));
    fixed_files_field->editor->setAccessibleName(
        td(QStringLiteral("workflow.add_fixed_attachments"), QStringLiteral("Add fixed attachments")));
    _build_attachment_pattern_section(form, help.related_pattern, attachments);
    _build_delivery_controls_section(form, actions);

    _register_field(QStringLiteral("recipient_to"), to_edit);
    _register_field(QStringLiteral("recipient_cc"), cc_edit);
    _register_field(QStringLiteral("recipient_bcc"), bcc_edit);
    _register_field(QStringLiteral("recipient_reply_to"), reply_to_edit);
    if (basics->address_book_combo)
        connect(basics->address_book_combo, &QComboBox::currentIndexChanged, this, [this] { _on_address_book_changed(); });
    connect(recipient_mode_combo, &QComboBox::currentIndexChanged, this, &BaseWorkflowWizardDialog::_update_recipient_mode_ui);
    const std::vector<std::pair<LineEditWithButton *, QComboBox *>> pairs = {
        {to_edit, to_variable_combo}, {cc_edit, cc_variable_combo}, {bcc_edit, bcc_variable_combo},
        {reply_to_edit, reply_to_variable_combo}};
    for (const auto &[field, combo] : pairs)
        connect(field->button, &QPushButton::clicked, this, [this, field = field, combo = combo] { _insert_placeholder(field, combo); });
    connect(fixed_files_check, &QCheckBox::toggled, this, &BaseWorkflowWizardDialog::_update_fixed_files_ui);

    _update_fixed_files_ui();
    _apply_recipient_mode_policy();
    _populate_recipient_variable_combos();
    _update_recipient_mode_ui();
    _validators[QStringLiteral("mail")] = [this] { return _validate_mail(); };
    return page;
}

void BaseWorkflowWizardDialog::_write_mail_setup_sections(Json &config, bool attach_original) const {
    Json recipients = Json::object();
    recipients["mode"] = combo_value(recipient_mode_combo).toStdString();
    recipients["to"] = _split_addresses(to_edit->text()).toStdString();
    recipients["cc"] = _split_addresses(cc_edit->text()).toStdString();
    recipients["bcc"] = _split_addresses(bcc_edit->text()).toStdString();
    recipients["reply_to"] = reply_to_edit->text().toStdString();
    const auto book = combo_id(basics->address_book_combo);
    recipients["address_book_id"] = book ? Json(*book) : Json(nullptr);
    recipients["lookup_variable"] = "";
    recipients["address_book_column"] = "";
    write_section(config, "recipients", recipients);

    Json attachments = Json::object();
    attachments["attach_original"] = attach_original;
    Json fixed = Json::array();
    for (const QString &path : _selected_fixed_files()) fixed.push_back(path.toStdString());
    attachments["fixed_files"] = fixed;
    attachments["related_pattern"] = related_pattern_edit->text().toStdString();
    write_section(config, "attachments", attachments);

    Json delivery = Json::object();
    delivery["send_delay_ms"] = send_delay_spin->value();
    delivery["max_emails_per_run"] = max_emails_per_run_spin->value();
    write_section(config, "actions", delivery);
}

void BaseWorkflowWizardDialog::_apply_recipient_mode_policy() {
    if (!recipient_mode_combo || !basics->address_book_combo) return;
    QString mode = combo_value(recipient_mode_combo);
    if (mode.isEmpty()) mode = QStringLiteral("static");
    const bool has_book = combo_id(basics->address_book_combo).has_value();
    {
        const QSignalBlocker blocker(recipient_mode_combo);
        recipient_mode_combo->clear();
        recipient_mode_combo->addItem(td(QStringLiteral("workflow.recipient_mode_static"), QStringLiteral("Static")),
                                      QStringLiteral("static"));
        if (has_book)
            recipient_mode_combo->addItem(td(QStringLiteral("workflow.recipient_mode_address_book"), QStringLiteral("Address book")),
                                          QStringLiteral("address_book"));
        if (mode == QLatin1String("address_book") && !has_book) mode = QStringLiteral("static");
        if (!select_combo_value(recipient_mode_combo, mode)) recipient_mode_combo->setCurrentIndex(0);
    }
}

void BaseWorkflowWizardDialog::_update_recipient_mode_ui() {
    if (!recipient_mode_combo) return;
    const bool book_mode = combo_value(recipient_mode_combo) == QLatin1String("address_book");
    const bool show_insert = book_mode && combo_id(basics->address_book_combo).has_value();
    if (to_edit) {
        to_edit->setReadOnly(false);
        to_edit->edit->setEnabled(true);
        to_edit->setPlaceholderText(QString());
        if (book_mode && to_edit->text().isEmpty()) to_edit->setText(QStringLiteral("{email}"));
    }
    const std::vector<std::pair<LineEditWithButton *, QComboBox *>> pairs = {
        {to_edit, to_variable_combo}, {cc_edit, cc_variable_combo}, {bcc_edit, bcc_variable_combo},
        {reply_to_edit, reply_to_variable_combo}};
    for (const auto &[field, combo] : pairs) {
        if (field) {
            field->button->setVisible(show_insert);
            field->button->setEnabled(show_insert);
        }
        if (combo) {
            combo->setVisible(show_insert);
            combo->setEnabled(show_insert);
        }
    }
}

void BaseWorkflowWizardDialog::_on_address_book_changed() {
    _apply_recipient_mode_policy();
    _populate_address_book_columns(combo_id(basics->address_book_combo));
    _populate_recipient_variable_combos();
    _update_filename_variable_ui();
    if (related_pattern_variable_combo) _populate_variable_combo(related_pattern_variable_combo);
    _update_recipient_mode_ui();
}

void BaseWorkflowWizardDialog::_update_fixed_files_ui() {
    const bool show = fixed_files_check && fixed_files_check->isChecked();
    for (QWidget *widget : {fixed_files_row, fixed_files_label, related_pattern_row, related_pattern_label})
        if (widget) widget->setVisible(show);
}

}  // namespace envelorix
