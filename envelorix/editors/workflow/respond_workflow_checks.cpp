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

// Returns the translated label of one of the three rule edits. Any pointer that is neither the
// sender nor the subject edit gets "Body rule", so callers pass only the three rule edits.
QString RespondEmailWorkflowDialog::_rule_label(const LineEditWithButton *rule) const {
    if (rule == source_page->sender_rule_edit) return td(QStringLiteral("respond.sender_rule"), QStringLiteral("Sender rule"));
    if (rule == source_page->subject_rule_edit) return td(QStringLiteral("respond.subject_rule"), QStringLiteral("Subject rule"));
    return td(QStringLiteral("respond.body_rule"), QStringLiteral("Body rule"));
}

// The checks run in a fixed order and stop at the first group that fails, so only one message
// shows at a time: folders chosen, a scan done, each chosen folder in that scan, then the rules.
// Example: with "INBOX" chosen and a scan that found only "Archive", the third check fails.
CheckResult RespondEmailWorkflowDialog::_validate_source_step() const {
    CheckResult result;
    FieldErrors &errors = result.field_errors;
    const QStringList selected = source_page->source_folders_field->values();
    const QString folders_key = QStringLiteral("source_folders");
    if (selected.isEmpty()) {
        errors.set(folders_key, td(QStringLiteral("respond.source_folders_required"), QStringLiteral("Scan mailbox folders and add at least one scanned source folder.")));
        return result;
    }
    // A folder list loaded from a saved workflow fails here until the folders are scanned again,
    // even if the folders still exist.
    if (source_page->scanned_source_folders.isEmpty()) {
        errors.set(folders_key, td(QStringLiteral("respond.source_folders_must_be_scanned"), QStringLiteral("Scan mailbox folders before saving source folders.")));
        return result;
    }
    if (std::any_of(selected.begin(), selected.end(), [this](const QString &folder) { return !source_page->scanned_source_folders.contains(folder); })) {
        errors.set(folders_key, td(QStringLiteral("respond.source_folders_must_be_from_scan"), QStringLiteral("Selected source folders must come from the scanned mailbox folder list.")));
        return result;
    }

    const bool book_mode = _address_book_mode();
    const QString book_key = QStringLiteral("address_book_id");
    const std::vector<LineEditWithButton *> rules = {source_page->sender_rule_edit, source_page->subject_rule_edit, source_page->body_rule_edit};
    // Text made only of spaces counts as empty because of trimmed(), so three blank-looking rules
    // fail in address-book mode.
    if (book_mode && std::all_of(rules.begin(), rules.end(), [](const LineEditWithButton *rule) { return rule->text().trimmed().isEmpty(); })) {
        errors.set(book_key, td(QStringLiteral("respond.rule_required_with_address_book"),
                                QStringLiteral("Configure at least one sender, subject, or body rule when this workflow uses an address book.")));
        return result;
    }
    // With a book chosen, its fields are allowed here: the recipient mode they need is set on the
    // next page, whose check asks for it.
    const bool book = combo_id(basics->address_book_combo).has_value();
    // Each rule's result replaces errors rather than adding to it, and the loop stops at the first
    // rule that has errors, so only that rule's message is shown.
    for (const LineEditWithButton *rule : rules) {
        const FormatArgs label = {{QStringLiteral("rule"), _rule_label(rule)}};
        errors = basics->check_placeholder_usage(
            rule->text().trimmed(), book_key, book, {},
            ft(QStringLiteral("respond.rule_without_address_book"), QStringLiteral("{rule} uses an address-book field, but no address book is selected."), label),
            ft(QStringLiteral("respond.rule_unknown_field"), QStringLiteral("{rule} uses unknown field '{{field}}'."), label));
        if (!errors.empty()) return result;
    }
    // The column checks need address-book mode, meaning a book is chosen and the recipient mode is
    // address_book. Otherwise the step passes with no errors.
    if (book_mode) errors = _validate_rule_columns();
    return result;
}

// The address-book fields of the rules pick the row a mail is answered for: those of the sender
// rule must hold addresses, and each must tell the rows apart, as the run requires.
FieldErrors RespondEmailWorkflowDialog::_validate_rule_columns() const {
    // Uses the same key as the other address-book errors, so each column problem is shown at the
    // address-book field.
    const QString book_key = QStringLiteral("address_book_id");
    FieldErrors errors;
    // A field in the sender rule is first checked for email values. Uniqueness is checked only if
    // that passes, so each field gets at most one message.
    for (const QString &name : workflow_rules::placeholder_columns_in_value(source_page->sender_rule_edit->text().trimmed())) {
        const QString label = ft(QStringLiteral("respond.sender_rule_field"), QStringLiteral("Sender rule field '{field}'"), {{QStringLiteral("field"), name}});
        errors = basics->check_email_column_values(name, book_key, label, true);
        if (errors.empty()) errors = basics->check_column_uniqueness(name, book_key, label);
        if (!errors.empty()) return errors;
    }
    // Subject and body fields need only uniqueness. The first failing field, in sender, subject,
    // body order, ends the check.
    for (const LineEditWithButton *rule : {source_page->subject_rule_edit, source_page->body_rule_edit}) {
        for (const QString &name : workflow_rules::placeholder_columns_in_value(rule->text().trimmed())) {
            errors = basics->check_column_uniqueness(
                name, book_key,
                ft(QStringLiteral("respond.rule_field"), QStringLiteral("{rule} field '{field}'"),
                   {{QStringLiteral("rule"), _rule_label(rule)}, {QStringLiteral("field"), name}}));
            if (!errors.empty()) return errors;
        }
    }
    // Empty when no rule names an address-book field.
    return errors;
}

// The action, recipient and folder checks below add up their errors with merge. The rule and mode
// checks before them return at once.
CheckResult RespondEmailWorkflowDialog::_validate_mail() const {
    CheckResult result;
    FieldErrors &errors = result.field_errors;
    const bool book_mode = _address_book_mode();
    const LineEditWithButton *rule_with_field = nullptr;
    // Finds the first rule, in sender, subject, body order, that names an address-book field.
    // Example: with subject "{customer_id}" and body "{company}", the subject rule is picked.
    for (const LineEditWithButton *rule : {source_page->sender_rule_edit, source_page->subject_rule_edit, source_page->body_rule_edit})
        if (!rule_with_field && !workflow_rules::placeholder_columns_in_value(rule->text().trimmed()).isEmpty()) rule_with_field = rule;
    // In address-book mode, at least one rule must name a field, because only those rules pick the
    // address-book row.
    if (book_mode && !rule_with_field) {
        errors.set(QStringLiteral("recipient_to"), td(QStringLiteral("respond.rule_lookup_placeholder_required"),
                                                      QStringLiteral("Add one address-book field to sender, subject, or body rule.")));
        return result;
    }
    if (!book_mode && rule_with_field) {
        // Reached only with a book chosen: the source check refuses fields without one.
        const int static_index = reply_page->recipient_mode_combo->findData(QStringLiteral("static"));
        // findData gives -1 when the combo has no such entry; the address_book text then falls
        // back to the raw key.
        const int book_index = reply_page->recipient_mode_combo->findData(QStringLiteral("address_book"));
        errors.set(QStringLiteral("recipient_mode"),
                   ft(QStringLiteral("respond.rule_needs_address_book_mode"),
                      QStringLiteral("{rule} uses an address-book field, but Recipient mode is '{static}'. Choose '{address_book}' here, or remove the field from the rule on the page '{page}'."),
                      {{QStringLiteral("rule"), _rule_label(rule_with_field)},
                       {QStringLiteral("static"), reply_page->recipient_mode_combo->itemText(static_index)},
                       {QStringLiteral("address_book"), book_index < 0 ? QStringLiteral("address_book") : reply_page->recipient_mode_combo->itemText(book_index)},
                       {QStringLiteral("page"), td(QStringLiteral("respond.source_title"), QStringLiteral("Mailbox Source"))}}));
        return result;
    }
    // The mode may have been chosen after the source page was passed.
    if (book_mode) {
        errors = _validate_rule_columns();
        // A column error stops here, before any action or recipient errors are added.
        if (!errors.empty()) return result;
    }
    const QString action = combo_value(reply_page->response_mode_combo);
    // A template error does not end the check, so recipient and folder errors can still appear
    // with it. Actions other than send and reply pass without a template.
    if ((action == QLatin1String("send") || action == QLatin1String("reply")) && !combo_id(basics->template_combo))
        errors.set(QStringLiteral("template_id"),
                   ft(QStringLiteral("respond.template_required_for_action"),
                      QStringLiteral("Respond to Emails workflow action '{action}' requires a selected mail template."),
                      {{QStringLiteral("action"), reply_page->response_mode_combo->currentText()}}));
    if (action == QLatin1String("reply")) {
        // To is not used in Reply mode, but a text kept from another action must still be sound.
        errors.merge(reply_page->check_recipient_inputs(false, book_mode));
    } else {
        // A To error on an empty To is reworded to name Forward and Send. A To error on text that
        // is not empty keeps its own message.
        FieldErrors recipients = reply_page->check_recipient_inputs(true, book_mode);
        const QString to_key = QStringLiteral("recipient_to");
        if (recipients.contains(to_key) && reply_page->to_edit->text().trimmed().isEmpty())
            recipients.set(to_key, td(QStringLiteral("respond.recipient_required_forward_or_send"),
                                      QStringLiteral("Enter at least one recipient for Forward mail or Send mail.")));
        errors.merge(recipients);
    }
    // The address-book columns used in the recipient fields are checked only in address-book mode.
    if (book_mode) errors.merge(reply_page->check_recipient_placeholder_columns());
    if (reply_page->move_mail_to_folder_check->isChecked()) {
        // An empty choice asks for a scan. A folder not in the last scan is refused, even if it
        // came from a saved workflow.
        const QString folder = combo_value(reply_page->move_mail_to_folder_combo).trimmed();
        const QString key = QStringLiteral("move_mail_to_folder");
        if (folder.isEmpty())
            errors.set(key, td(QStringLiteral("respond.processed_folder_required"), QStringLiteral("Scan mailbox folders and choose one processed-mail folder.")));
        else if (!reply_page->scanned_imap_folders.contains(folder))
            errors.set(key, td(QStringLiteral("respond.processed_folder_must_be_scanned"), QStringLiteral("Choose one folder from the scanned mailbox folder list.")));
    }
    return result;
}

QString RespondEmailWorkflowDialog::_summary_text() const {
    // Lines follow page order: basics, source, reply, report, one line each, joined with newlines.
    QStringList lines = basics->summary_lines();
    lines << source_page->summary_lines();
    lines << reply_page->summary_lines();
    lines << report_page->summary_lines();
    return lines.join(QLatin1Char('\n'));
}

Workflow RespondEmailWorkflowDialog::value() const {
    // Starts from the base value. Each page then writes its keys into it in page order.
    Workflow out = _base_value();
    source_page->apply(out);
    reply_page->apply(out);
    report_page->apply(out);
    return out;
}

}  // namespace envelorix
