// The Respond to Emails editor's page checks, summary and saved configuration.

#include "envelorix/editors/workflow/respond_workflow_dialog.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/services/workflow_config_rules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>

namespace envelorix {

QString RespondEmailWorkflowDialog::_rule_label(const LineEditWithButton *rule) const {
    if (rule == sender_rule_edit) return td(QStringLiteral("respond.sender_rule"), QStringLiteral("Sender rule"));
    if (rule == subject_rule_edit) return td(QStringLiteral("respond.subject_rule"), QStringLiteral("Subject rule"));
    return td(QStringLiteral("respond.body_rule"), QStringLiteral("Body rule"));
}

CheckResult RespondEmailWorkflowDialog::_validate_source_step() const {
    CheckResult result;
    FieldErrors &errors = result.field_errors;
    const QStringList selected = source_folders_field->values();
    const QString folders_key = QStringLiteral("source_folders");
    if (selected.isEmpty()) {
        errors.set(folders_key, td(QStringLiteral("respond.source_folders_required"), QStringLiteral("Scan mailbox folders and add at least one scanned source folder.")));
        return result;
    }
    if (_scanned_source_folders.isEmpty()) {
        errors.set(folders_key, td(QStringLiteral("respond.source_folders_must_be_scanned"), QStringLiteral("Scan mailbox folders before saving source folders.")));
        return result;
    }
    if (std::any_of(selected.begin(), selected.end(), [this](const QString &folder) { return !_scanned_source_folders.contains(folder); })) {
        errors.set(folders_key, td(QStringLiteral("respond.source_folders_must_be_from_scan"), QStringLiteral("Selected source folders must come from the scanned mailbox folder list.")));
        return result;
    }

    const bool book_mode = _address_book_mode();
    const QString book_key = QStringLiteral("address_book_id");
    const std::vector<LineEditWithButton *> rules = {sender_rule_edit, subject_rule_edit, body_rule_edit};
    if (book_mode && std::all_of(rules.begin(), rules.end(), [](const LineEditWithButton *rule) { return rule->text().trimmed().isEmpty(); })) {
        errors.set(book_key, td(QStringLiteral("respond.rule_required_with_address_book"),
                                QStringLiteral("Configure at least one sender, subject, or body rule when this workflow uses an address book.")));
        return result;
    }
    // With a book chosen, its fields are allowed here: the recipient mode they need is set on the
    // next page, whose check asks for it.
    const bool book = combo_id(basics->address_book_combo).has_value();
    for (const LineEditWithButton *rule : rules) {
        const FormatArgs label = {{QStringLiteral("rule"), _rule_label(rule)}};
        errors = basics->check_placeholder_usage(
            rule->text().trimmed(), book_key, book, {},
            ft(QStringLiteral("respond.rule_without_address_book"), QStringLiteral("{rule} uses an address-book field, but no address book is selected."), label),
            ft(QStringLiteral("respond.rule_unknown_field"), QStringLiteral("{rule} uses unknown field '{{field}}'."), label));
        if (!errors.empty()) return result;
    }
    if (book_mode) errors = _validate_rule_columns();
    return result;
}

// The address-book fields of the rules pick the row a mail is answered for: those of the sender
// rule must hold addresses, and each must tell the rows apart, as the run requires.
FieldErrors RespondEmailWorkflowDialog::_validate_rule_columns() const {
    const QString book_key = QStringLiteral("address_book_id");
    FieldErrors errors;
    for (const QString &name : workflow_rules::placeholder_columns_in_value(sender_rule_edit->text().trimmed())) {
        const QString label = ft(QStringLiteral("respond.sender_rule_field"), QStringLiteral("Sender rule field '{field}'"), {{QStringLiteral("field"), name}});
        errors = basics->check_email_column_values(name, book_key, label, true);
        if (errors.empty()) errors = basics->check_column_uniqueness(name, book_key, label);
        if (!errors.empty()) return errors;
    }
    for (const LineEditWithButton *rule : {subject_rule_edit, body_rule_edit}) {
        for (const QString &name : workflow_rules::placeholder_columns_in_value(rule->text().trimmed())) {
            errors = basics->check_column_uniqueness(
                name, book_key,
                ft(QStringLiteral("respond.rule_field"), QStringLiteral("{rule} field '{field}'"),
                   {{QStringLiteral("rule"), _rule_label(rule)}, {QStringLiteral("field"), name}}));
            if (!errors.empty()) return errors;
        }
    }
    return errors;
}

CheckResult RespondEmailWorkflowDialog::_validate_mail() {
    CheckResult result;
    FieldErrors &errors = result.field_errors;
    const bool book_mode = _address_book_mode();
    const LineEditWithButton *rule_with_field = nullptr;
    for (const LineEditWithButton *rule : {sender_rule_edit, subject_rule_edit, body_rule_edit})
        if (!rule_with_field && !workflow_rules::placeholder_columns_in_value(rule->text().trimmed()).isEmpty()) rule_with_field = rule;
    if (book_mode && !rule_with_field) {
        errors.set(QStringLiteral("recipient_to"), td(QStringLiteral("respond.rule_lookup_placeholder_required"),
                                                      QStringLiteral("Add one address-book field to sender, subject, or body rule.")));
        return result;
    }
    if (!book_mode && rule_with_field) {
        // Reached only with a book chosen: the source check refuses fields without one.
        const int static_index = recipient_mode_combo->findData(QStringLiteral("static"));
        const int book_index = recipient_mode_combo->findData(QStringLiteral("address_book"));
        errors.set(QStringLiteral("recipient_mode"),
                   ft(QStringLiteral("respond.rule_needs_address_book_mode"),
                      QStringLiteral("{rule} uses an address-book field, but Recipient mode is '{static}'. Choose '{address_book}' here, or remove the field from the rule on the page '{page}'."),
                      {{QStringLiteral("rule"), _rule_label(rule_with_field)},
                       {QStringLiteral("static"), recipient_mode_combo->itemText(static_index)},
                       {QStringLiteral("address_book"), book_index < 0 ? QStringLiteral("address_book") : recipient_mode_combo->itemText(book_index)},
                       {QStringLiteral("page"), td(QStringLiteral("respond.source_title"), QStringLiteral("Mailbox Source"))}}));
        return result;
    }
    // The mode may have been chosen after the source page was passed.
    if (book_mode) {
        errors = _validate_rule_columns();
        if (!errors.empty()) return result;
    }
    const QString action = combo_value(response_mode_combo);
    if ((action == QLatin1String("send") || action == QLatin1String("reply")) && !combo_id(basics->template_combo))
        errors.set(QStringLiteral("template_id"),
                   ft(QStringLiteral("respond.template_required_for_action"),
                      QStringLiteral("Respond to Emails workflow action '{action}' requires a selected mail template."),
                      {{QStringLiteral("action"), response_mode_combo->currentText()}}));
    if (action == QLatin1String("reply")) {
        // To is not used in Reply mode, but a text kept from another action must still be sound.
        errors.merge(_validate_recipient_inputs(false, book_mode));
    } else {
        FieldErrors recipients = _validate_recipient_inputs(true, book_mode);
        const QString to_key = QStringLiteral("recipient_to");
        if (recipients.contains(to_key) && to_edit->text().trimmed().isEmpty())
            recipients.set(to_key, td(QStringLiteral("respond.recipient_required_forward_or_send"),
                                      QStringLiteral("Enter at least one recipient for Forward mail or Send mail.")));
        errors.merge(recipients);
    }
    if (book_mode) errors.merge(_validate_recipient_placeholder_columns());
    if (move_mail_to_folder_check->isChecked()) {
        const QString folder = combo_value(move_mail_to_folder_combo).trimmed();
        const QString key = QStringLiteral("move_mail_to_folder");
        if (folder.isEmpty())
            errors.set(key, td(QStringLiteral("respond.processed_folder_required"), QStringLiteral("Scan mailbox folders and choose one processed-mail folder.")));
        else if (!_scanned_imap_folders.contains(folder))
            errors.set(key, td(QStringLiteral("respond.processed_folder_must_be_scanned"), QStringLiteral("Choose one folder from the scanned mailbox folder list.")));
    }
    return result;
}

QString RespondEmailWorkflowDialog::_summary_text() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    const bool reply = combo_value(response_mode_combo) == QLatin1String("reply");
    QStringList lines = basics->summary_lines();
    lines << QString() << td(QStringLiteral("respond.source_title"), QStringLiteral("Mailbox Source"));
    lines << line("respond.summary_manual_run", "Manual run only: {value}", _yes_no(_manual_run_only_enabled()));
    lines << line("respond.summary_source_folders", "Selected source folders: {value}", source_folders_field->values().join(QStringLiteral(", ")));
    lines << line("respond.summary_unread_only", "Fetch unread mail only: {value}", _yes_no(unread_only_check->isChecked()));
    lines << line("respond.summary_send_once", "Send only once per matching mail: {value}", _yes_no(duplicate_prevention_check->isChecked()));
    lines << line("respond.summary_sender_rule", "Sender rule: {value}", sender_rule_edit->text().trimmed());
    lines << line("respond.summary_subject_rule", "Subject rule: {value}", subject_rule_edit->text().trimmed());
    lines << line("respond.summary_body_rule", "Body rule: {value}", body_rule_edit->text().trimmed());
    if (!_manual_run_only_enabled())
        lines << line("respond.summary_check_every", "Check every (seconds): {value}", QString::number(poll_interval_spin->value()));
    lines << QString() << td(QStringLiteral("respond.reply_setup_title"), QStringLiteral("Reply Setup"));
    lines << line("respond.summary_response_action", "Response action: {value}", response_mode_combo->currentText());
    lines << line("respond.summary_to", "To: {value}",
                  reply ? td(QStringLiteral("respond.matching_sender"), QStringLiteral("Matching sender")) : _split_addresses(to_edit->text()));
    lines << line("respond.summary_cc", "CC: {value}", _split_addresses(cc_edit->text()));
    lines << line("respond.summary_bcc", "BCC: {value}", _split_addresses(bcc_edit->text()));
    lines << line("respond.summary_reply_to", "Reply-To: {value}", reply_to_edit->text().trimmed());
    lines << line("respond.summary_send_delay", "Send delay (ms): {value}", QString::number(send_delay_spin->value()));
    lines << line("respond.summary_max_emails", "Max emails per run: {value}", QString::number(max_emails_per_run_spin->value()));
    lines << line("respond.summary_related_pattern", "Additional attachments pattern: {value}", related_pattern_edit->text().trimmed());
    lines << line("respond.summary_mark_read", "Mark mail as read: {value}", _yes_no(mark_read_check->isChecked()));
    lines << line("respond.summary_move_to_folder", "Move processed mail to: {value}",
                  move_mail_to_folder_check->isChecked() ? combo_value(move_mail_to_folder_combo).trimmed() : QString());
    lines << report_page->summary_lines();
    return lines.join(QLatin1Char('\n'));
}

Workflow RespondEmailWorkflowDialog::value() const {
    const auto imap_id = combo_id(basics->imap_combo);
    Workflow out = _base_value();
    Json &config = out.config;

    config["trigger"]["mode"] = _manual_run_only_enabled() ? "manual" : "poll";
    config["trigger"]["interval_seconds"] = poll_interval_spin->value();

    Json mailbox = Json::object();
    mailbox["imap_account_id"] = imap_id ? Json(*imap_id) : Json(nullptr);
    Json sources = Json::array();
    for (const QString &folder : source_folders_field->values()) sources.push_back(folder.toStdString());
    mailbox["source_paths"] = sources;
    mailbox["unread_only"] = unread_only_check->isChecked();
    // Incoming mail is matched to an address-book row by its sender address.
    mailbox["lookup_variable"] = "sender_email";
    mailbox["address_book_column"] = "email";
    mailbox["sender_regex"] = sender_rule_edit->text().trimmed().toStdString();
    mailbox["subject_regex"] = subject_rule_edit->text().trimmed().toStdString();
    mailbox["body_regex"] = body_rule_edit->text().trimmed().toStdString();
    write_section(config, "mailbox", mailbox);
    config["filters"]["duplicate_prevention"] = duplicate_prevention_check->isChecked();

    _write_mail_setup_sections(config, false);
    config["recipients"]["reply_to"] = reply_to_edit->text().trimmed().toStdString();
    config["attachments"]["related_pattern"] = related_pattern_edit->text().trimmed().toStdString();

    report_page->apply(out);
    Json actions = Json::object();
    QString action = combo_value(response_mode_combo);
    actions["action_mode"] = (action.isEmpty() ? QStringLiteral("forward") : action).toStdString();
    actions["mark_mail_as_read"] = mark_read_check->isChecked();
    actions["move_mail_to_folder"] =
        move_mail_to_folder_check->isChecked() ? combo_value(move_mail_to_folder_combo).trimmed().toStdString() : std::string();
    write_section(config, "actions", actions);
    return out;
}

}  // namespace envelorix
