#include "envelorix/editors/workflow/respond_workflow_dialog.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/widgets/dialog_service.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <exception>

namespace envelorix {

namespace {

using Examples = std::vector<std::pair<const char *, const char *>>;  // (regular expression, sample text)

const Examples SENDER_RULE_EXAMPLES = {
    {"jane\\.doe@example\\.com", "jane.doe@example.com"},
    {"@example\\.com$", "Jane Doe <jane.doe@example.com>"},
    {"^Jane Doe <.*@example\\.com>$", "Jane Doe <jane.doe@example.com>"}};
const Examples SUBJECT_RULE_EXAMPLES = {
    {"invoice", "invoice 1001"}, {"order\\s+#?\\d+", "order #42"}, {"payment\\s+received", "payment received"}};
const Examples BODY_RULE_EXAMPLES = {{"overdue", "your invoice is overdue"},
                                     {"tracking\\s+number", "tracking number 123"},
                                     {"please\\s+confirm\\s+receipt", "please confirm receipt"}};

}  // namespace

RespondEmailWorkflowDialog::RespondEmailWorkflowDialog(const std::optional<Workflow> &given,
                                                       const WorkflowEditorInputs &given_inputs, QWidget *parent)
    : BaseWorkflowWizardDialog(CATEGORY_RESPOND_EMAIL, given, given_inputs, parent) {
    _build_frame();
}

// --- Rule help ---------------------------------------------------------------------------------------------

namespace {

QString rule_help(const BaseWorkflowWizardDialog &dialog, const QString &intro, const Examples &examples,
                  const QStringList &lookup_paragraphs) {
    QStringList example_lines = {dialog.td(QStringLiteral("respond.examples"), QStringLiteral("Examples"))};
    // These two labels stand beside regular expressions, which read the same in every language.
    for (const auto &[pattern, sample] : examples)
        example_lines << QStringLiteral("Regex: ") + QString::fromUtf8(pattern)
                      << QStringLiteral("Matches text like: ") + QString::fromUtf8(sample);
    QStringList paragraphs = {intro, example_lines.join(QLatin1Char('\n')),
                              dialog.td(QStringLiteral("respond.rule_multiple_regex"),
                                        QStringLiteral("You can enter several comma-separated rules. A mail matches when any one of them matches."))};
    paragraphs << lookup_paragraphs;
    return paragraphs.join(QStringLiteral("\n\n"));
}

}  // namespace

QString RespondEmailWorkflowDialog::_sender_rule_help() const {
    const QStringList lookup = {td(QStringLiteral("respond.address_book_lookup"), QStringLiteral("Address-book lookup")),
                                td(QStringLiteral("respond.sender_rule_lookup_help"), QStringLiteral("With this rule set and an address book chosen, Envelorix tests the incoming sender text against the rule for each address-book entry.")),
                                td(QStringLiteral("respond.sender_rule_lookup_help_2"), QStringLiteral("An address-book field inserted here must identify exactly one row, and its values should be email addresses."))};
    return rule_help(*this, td(QStringLiteral("respond.sender_rule_intro"), QStringLiteral("Checks the sender address or sender display text of the incoming mail.")),
                     SENDER_RULE_EXAMPLES, {lookup.join(QLatin1Char('\n'))});
}

QString RespondEmailWorkflowDialog::_subject_rule_help() const {
    return rule_help(*this, td(QStringLiteral("respond.subject_rule_intro"), QStringLiteral("Checks the incoming mail subject.")), SUBJECT_RULE_EXAMPLES,
                     {td(QStringLiteral("respond.subject_rule_lookup_help"), QStringLiteral("A rule with an address-book field helps choose the one address-book row that matches: that row must make every rule with a field hold. A rule without fields only filters the mail.")),
                      td(QStringLiteral("respond.rule_unique_address_book_field"), QStringLiteral("An address-book field inserted here must be unique across the address book."))});
}

QString RespondEmailWorkflowDialog::_body_rule_help() const {
    return rule_help(*this, td(QStringLiteral("respond.body_rule_intro"), QStringLiteral("Checks the plain-text body of the incoming mail.")), BODY_RULE_EXAMPLES,
                     {td(QStringLiteral("respond.body_rule_lookup_help"), QStringLiteral("A rule with an address-book field helps choose the one address-book row that matches: that row must make every rule with a field hold. A rule without fields only filters the mail.")),
                      td(QStringLiteral("respond.rule_unique_address_book_field"), QStringLiteral("An address-book field inserted here must be unique across the address book."))});
}

// --- Pages --------------------------------------------------------------------------------------------------

void RespondEmailWorkflowDialog::_build_pages() {
    WorkflowBasicsPage::Setup basics_setup;
    basics_setup.show_imap = true;
    // The template is judged on the mail page, where the action tells whether one is needed.
    basics_setup.require_template = false;
    basics_setup.address_book_help = td(QStringLiteral("respond.address_book_help"), QStringLiteral("Optional. An address book adds contact data to incoming mail before rules are matched and templates are rendered. Its fields, such as {company} or {customer_id}, can then be used in rules and templates."));
    basics_setup.imap_required = td(QStringLiteral("respond.imap_required"), QStringLiteral("Respond to Emails workflows require an IMAP account."));
    _add_basics_page(td(QStringLiteral("respond.basics_help"), QStringLiteral("Name the workflow, choose the mailbox Envelorix reads from, and pick the mail content.")),
                     basics_setup);
    _build_source_page();
    _build_reply_page();

    _register_field(QStringLiteral("recipient_to"), to_edit);
    _register_field(QStringLiteral("recipient_cc"), cc_edit);
    _register_field(QStringLiteral("recipient_bcc"), bcc_edit);
    _register_field(QStringLiteral("recipient_reply_to"), reply_to_edit);
    _register_field(QStringLiteral("source_folders"), source_folders_field);
    _register_field(QStringLiteral("move_mail_to_folder"), move_mail_to_folder_combo);
    _register_field(QStringLiteral("recipient_mode"), recipient_mode_combo);

    connect(basics->address_book_combo, &QComboBox::currentIndexChanged, this, [this] { _on_respond_address_book_changed(); });
    for (QComboBox *combo : {response_mode_combo, recipient_mode_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            _update_mailbox_insert_ui();
            _update_respond_recipient_ui();
        });
    // Folders scanned for one account say nothing about another.
    connect(basics->imap_combo, &QComboBox::currentIndexChanged, this, [this] {
        _reset_move_mail_folder_scan();
        _reset_scanned_source_folders();
    });
    connect(move_mail_to_folder_check, &QCheckBox::toggled, this, [this] { _update_move_mail_to_folder_ui(); });
    connect(move_mail_to_folder_scan_button, &QPushButton::clicked, this, [this] { _scan_move_mail_folders(); });
    const std::vector<std::pair<LineEditWithButton *, QComboBox *>> inserts = {
        {sender_rule_edit, sender_rule_variable_combo}, {subject_rule_edit, subject_rule_variable_combo},
        {body_rule_edit, body_rule_variable_combo},     {to_edit, to_variable_combo},
        {cc_edit, cc_variable_combo},                   {bcc_edit, bcc_variable_combo},
        {reply_to_edit, reply_to_variable_combo}};
    for (const auto &[field, combo] : inserts)
        connect(field->button, &QPushButton::clicked, this, [this, field = field, combo = combo] { _insert_placeholder(field, combo); });
    connect(fixed_files_check, &QCheckBox::toggled, this, &BaseWorkflowWizardDialog::_update_fixed_files_ui);

    _update_fixed_files_ui();
    _apply_recipient_mode_policy();
    _reset_scanned_source_folders();
    // The stored folders were chosen from a scan of the stored account once; they count as
    // scanned until the account changes, so an edit does not demand a new scan.
    for (const QString &folder : source_folders_field->values())
        if (!folder.trimmed().isEmpty()) _scanned_source_folders << folder;
    _on_respond_address_book_changed();

    _validators[QStringLiteral("source")] = [this] { return _validate_source_step(); };
    _validators[QStringLiteral("mail")] = [this] { return _validate_mail(); };
    _add_report_settings_page(
        QStringLiteral("results"),
        {QString(), td(QStringLiteral("respond.summary_help"), QStringLiteral("Sends one summary mail after runs that actually reply, send, skip, or fail messages. Idle checks are not reported.")),
         td(QStringLiteral("respond.error_report_help"), QStringLiteral("Sends one error report mail when the workflow fails, from the chosen sender or the default SMTP account."))});
    _build_summary_page();
}

void RespondEmailWorkflowDialog::_build_source_page() {
    WorkflowWizardPage *page = _add_page(QStringLiteral("source"), td(QStringLiteral("respond.source_title"), QStringLiteral("Mailbox Source")),
                                         td(QStringLiteral("respond.source_help"), QStringLiteral("Choose how often the mailbox should be checked and which incoming messages should match. With all three rules empty, every mail written by a person matches.")));
    QFormLayout *form = page->add_form();
    const Json trigger = config_section(_config, "trigger");
    const Json mailbox = config_section(_config, "mailbox");
    const Json filters = config_section(_config, "filters");

    _build_manual_run_toggle(form, td(QStringLiteral("respond.manual_run_help"), QStringLiteral("When switched on, the workflow runs only when you start it, and Envelorix stops checking the mailbox automatically.")));
    std::tie(source_folder_combo, source_folders_field) = _build_mailbox_source_folder_section(
        form, stored_list(mailbox, "source_paths"),
        td(QStringLiteral("respond.scanned_source_folder"), QStringLiteral("Scanned source folder")),
        td(QStringLiteral("respond.scanned_source_folder_help"), QStringLiteral("Scan the folders of the chosen IMAP account, then add one or more of them. The workflow reads only the selected folders.")),
        td(QStringLiteral("respond.selected_source_folders"), QStringLiteral("Selected source folders")),
        td(QStringLiteral("respond.selected_source_folders_help"), QStringLiteral("The folders this workflow reads. Add them from the scanned folder list above; no other folders are read.")),
        td(QStringLiteral("respond.add_scanned_folder"), QStringLiteral("Add scanned folder")),
        td(QStringLiteral("common.scan_folders"), QStringLiteral("Scan folders")), [this] { _scan_source_folders(); },
        [this] { _add_selected_source_folder(); });

    auto *interval_row = new QWidget(page);
    auto *interval_form = new QFormLayout(interval_row);
    interval_form->setContentsMargins(0, 0, 0, 0);
    interval_form->setVerticalSpacing(12);
    poll_interval_spin = new QSpinBox(interval_row);
    poll_interval_spin->setRange(10, 86400);
    poll_interval_spin->setValue(stored_int(trigger, "interval_seconds", 900, true));
    _add_row(interval_form, td(QStringLiteral("respond.check_every_seconds"), QStringLiteral("Check every (seconds)")), poll_interval_spin,
             td(QStringLiteral("respond.check_every_seconds_help"), QStringLiteral("How often Envelorix checks the mailbox, in seconds.")));
    form->addRow(interval_row);
    _bind_manual_run_container(interval_row);

    unread_only_check = new QCheckBox(td(QStringLiteral("respond.fetch_unread_only"), QStringLiteral("Fetch unread mail only")), page);
    unread_only_check->setChecked(stored_flag(mailbox, "unread_only", true));
    _add_row(form, td(QStringLiteral("respond.mailbox_filter"), QStringLiteral("Mailbox filter")), unread_only_check,
             td(QStringLiteral("respond.mailbox_filter_help"), QStringLiteral("Fetch only unread mail. Switch it off to check mail that was already read, too.")));
    duplicate_prevention_check = new QCheckBox(td(QStringLiteral("respond.send_once"), QStringLiteral("Send only once per matching mail")), page);
    duplicate_prevention_check->setChecked(stored_flag(filters, "duplicate_prevention", true));
    _add_row(form, td(QStringLiteral("respond.resend_control"), QStringLiteral("Resend control")), duplicate_prevention_check,
             td(QStringLiteral("respond.resend_control_help"), QStringLiteral("Envelorix remembers each matching mail once it triggered a send, so no mail is answered twice, even when marking or moving it fails.")));

    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    auto rule_row = [&](LineEditWithButton *&edit, QComboBox *&combo, const char *key, const QString &label, const QString &help) {
        edit = new LineEditWithButton(json_text(mailbox, key), insert_text, page);
        combo = new QComboBox(page);
        combo->setAccessibleName(insert_text);
        _add_row(form, label, field_row(page, edit, combo), help);
        edit->edit->setAccessibleName(label);
    };
    rule_row(sender_rule_edit, sender_rule_variable_combo, "sender_regex", td(QStringLiteral("respond.sender_rule"), QStringLiteral("Sender rule")), _sender_rule_help());
    rule_row(subject_rule_edit, subject_rule_variable_combo, "subject_regex", td(QStringLiteral("respond.subject_rule"), QStringLiteral("Subject rule")), _subject_rule_help());
    rule_row(body_rule_edit, body_rule_variable_combo, "body_regex", td(QStringLiteral("respond.body_rule"), QStringLiteral("Body rule")), _body_rule_help());
}

void RespondEmailWorkflowDialog::_build_reply_page() {
    WorkflowWizardPage *page = _add_page(QStringLiteral("mail"), td(QStringLiteral("respond.reply_setup_title"), QStringLiteral("Reply Setup")),
                                         td(QStringLiteral("respond.reply_setup_help"), QStringLiteral("Choose one response action, the optional recipient fields, and what happens to processed mail.")));
    QFormLayout *form = page->add_form();
    const Json recipients = config_section(_config, "recipients");
    const Json attachments = config_section(_config, "attachments");
    const Json actions = config_section(_config, "actions");

    response_mode_combo = new QComboBox(page);
    response_mode_combo->addItem(td(QStringLiteral("respond.mode_forward"), QStringLiteral("Forward mail")), QStringLiteral("forward"));
    response_mode_combo->addItem(td(QStringLiteral("respond.mode_send"), QStringLiteral("Send mail")), QStringLiteral("send"));
    response_mode_combo->addItem(td(QStringLiteral("respond.mode_reply"), QStringLiteral("Reply to sender")), QStringLiteral("reply"));
    // Compared exactly: a value the editor did not write opens as the first action.
    if (!select_combo_value(response_mode_combo, json_text(actions, "action_mode"))) response_mode_combo->setCurrentIndex(0);
    _add_row(form, td(QStringLiteral("respond.response_action"), QStringLiteral("Response action")), response_mode_combo,
             td(QStringLiteral("respond.response_action_help"), QStringLiteral("Choose exactly one action. Forward mail sends a real forwarded message to the recipients below and keeps the incoming content and attachments; the template is not used. Send mail creates a new mail from the template to the recipients below. Reply to sender answers the matching sender with the template.")));

    recipient_mode_combo = new QComboBox(page);
    recipient_mode_combo->addItem(td(QStringLiteral("workflow.recipient_mode_static"), QStringLiteral("Static")), QStringLiteral("static"));
    recipient_mode_combo->addItem(td(QStringLiteral("workflow.recipient_mode_address_book"), QStringLiteral("Address book")), QStringLiteral("address_book"));
    if (!select_combo_value(recipient_mode_combo, json_text(recipients, "mode", QStringLiteral("static")))) recipient_mode_combo->setCurrentIndex(0);
    _add_row(form, td(QStringLiteral("workflow.recipient_mode"), QStringLiteral("Recipient mode")), recipient_mode_combo,
             td(QStringLiteral("respond.recipient_mode_help"), QStringLiteral("Static mode uses typed email addresses. Address-book mode is offered only after selecting an address book and needs at least one address-book field in the sender, subject, or body rule.")));

    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    auto recipient_row = [&](LineEditWithButton *&edit, QComboBox *&combo, const char *key, const QString &label, const QString &help) {
        edit = new LineEditWithButton(json_text(recipients, key), insert_text, page);
        combo = new QComboBox(page);
        combo->setAccessibleName(insert_text);
        _add_row(form, label, field_row(page, edit, combo), help);
        edit->edit->setAccessibleName(label);
    };
    recipient_row(to_edit, to_variable_combo, "to", td(QStringLiteral("report.to"), QStringLiteral("To")),
                  td(QStringLiteral("respond.to_help"), QStringLiteral("Comma-separated recipients for Forward mail or Send mail. In Reply mode, the mail goes to the matching sender.")));
    recipient_row(cc_edit, cc_variable_combo, "cc", td(QStringLiteral("workflow.cc"), QStringLiteral("CC")),
                  td(QStringLiteral("respond.cc_help"), QStringLiteral("Comma-separated copied recipients.")));
    recipient_row(bcc_edit, bcc_variable_combo, "bcc", td(QStringLiteral("workflow.bcc"), QStringLiteral("BCC")),
                  td(QStringLiteral("respond.bcc_help"), QStringLiteral("Comma-separated blind copies, for example your own address.")));
    recipient_row(reply_to_edit, reply_to_variable_combo, "reply_to", td(QStringLiteral("workflow.reply_to"), QStringLiteral("Reply-To")),
                  td(QStringLiteral("respond.reply_to_help"), QStringLiteral("Optional reply-to address for the generated mail.")));

    _build_delivery_controls_section(form, actions);

    const QStringList fixed_files = stored_list(attachments, "fixed_files");
    fixed_files_check = new QCheckBox(td(QStringLiteral("respond.attach_fixed_files"), QStringLiteral("Always attach fixed files")), page);
    fixed_files_check->setChecked(!fixed_files.isEmpty());
    fixed_files_field = new PathListField(fixed_files, td(QStringLiteral("workflow.add_attachment_folder"), QStringLiteral("Add Attachment Folder")),
                                          td(QStringLiteral("workflow.add_attachment_file"), QStringLiteral("Add Attachment File")), page);
    fixed_files_row = new QWidget(page);
    auto *fixed_layout = new QHBoxLayout(fixed_files_row);
    fixed_layout->setContentsMargins(0, 0, 0, 0);
    fixed_layout->addWidget(fixed_files_field);
    _add_row(form, td(QStringLiteral("workflow.fixed_attachments"), QStringLiteral("Fixed attachments")), fixed_files_check,
             td(QStringLiteral("respond.fixed_attachments_help"), QStringLiteral("Send mail and Reply to sender can attach the files of the fixed list. Forward mail keeps only the incoming attachments.")));
    fixed_files_label = _add_row(form, td(QStringLiteral("workflow.add_fixed_attachments"), QStringLiteral("Add fixed attachments")), fixed_files_row,
                                 td(QStringLiteral("respond.add_fixed_attachments_help"), QStringLiteral("Files and folders to attach with Send mail and Reply to sender. Forward mail keeps only the incoming attachments.")));
    _build_attachment_pattern_section(form, td(QStringLiteral("respond.related_pattern_help"), QStringLiteral("Optional wildcard pattern that filters the fixed attachments. Address-book fields and date variables in it are filled in first.")), attachments);
    // Refilled with the book's columns alone, preferring "email", once the book is known.
    related_pattern_variable_combo->clear();

    const QString mark_text = td(QStringLiteral("respond.mark_processed_read"), QStringLiteral("Mark processed mail as read"));
    mark_read_check = new QCheckBox(mark_text, page);
    mark_read_check->setChecked(stored_flag(actions, "mark_mail_as_read", true));
    _add_row(form, mark_text, mark_read_check, td(QStringLiteral("respond.mark_processed_read_help"), QStringLiteral("Envelorix marks handled matching mail as read.")));
    const QString move_text = td(QStringLiteral("respond.move_processed_mail"), QStringLiteral("Move processed mail"));
    const QString stored_folder = json_text(actions, "move_mail_to_folder").trimmed();
    move_mail_to_folder_check = new QCheckBox(move_text, page);
    move_mail_to_folder_check->setChecked(!stored_folder.isEmpty());
    _add_row(form, move_text, move_mail_to_folder_check, td(QStringLiteral("respond.move_processed_mail_help"), QStringLiteral("Moves handled mail to one existing folder chosen from the scanned list.")));
    move_mail_to_folder_combo = new QComboBox(page);
    move_mail_to_folder_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    move_mail_to_folder_scan_button = new QPushButton(td(QStringLiteral("common.scan_folders"), QStringLiteral("Scan folders")), page);
    const QString folder_label = td(QStringLiteral("respond.processed_mail_folder"), QStringLiteral("Processed mail folder"));
    move_mail_to_folder_label = _add_row(form, folder_label, field_row(page, move_mail_to_folder_combo, move_mail_to_folder_scan_button),
                                         td(QStringLiteral("respond.processed_mail_folder_help"), QStringLiteral("The existing folder that receives handled mail. Scan folders refreshes the list for the chosen IMAP account.")));
    move_mail_to_folder_combo->setAccessibleName(folder_label);
    // A stored folder was chosen from a scan once, so it counts as scanned.
    _set_scanned_imap_folders(stored_folder.isEmpty() ? QStringList() : QStringList{stored_folder}, stored_folder);
}

// --- Insert controls and field states ---------------------------------------------------------------------------

bool RespondEmailWorkflowDialog::_address_book_mode() const {
    return combo_value(recipient_mode_combo) == QLatin1String("address_book") && combo_id(basics->address_book_combo).has_value();
}

void RespondEmailWorkflowDialog::_populate_mailbox_address_book_columns() {
    const QString preferred = QStringLiteral("email");
    _populate_variable_combo(sender_rule_variable_combo, true, false, true, preferred);
    _populate_variable_combo(subject_rule_variable_combo, true, true, true, preferred);
    _populate_variable_combo(body_rule_variable_combo, true, true, true, preferred);
    for (QComboBox *combo : {to_variable_combo, cc_variable_combo, bcc_variable_combo, reply_to_variable_combo,
                             related_pattern_variable_combo})
        _populate_variable_combo(combo, true, false, true, preferred);
}

void RespondEmailWorkflowDialog::_on_respond_address_book_changed() {
    _apply_recipient_mode_policy();
    _populate_mailbox_address_book_columns();
    _update_mailbox_insert_ui();
    _update_respond_recipient_ui();
}

namespace {

void show_insert(LineEditWithButton *field, QComboBox *combo, bool show) {
    for (QWidget *widget : {static_cast<QWidget *>(field->button), static_cast<QWidget *>(combo)}) {
        widget->setVisible(show);
        widget->setEnabled(show);
    }
}

}  // namespace

void RespondEmailWorkflowDialog::_update_mailbox_insert_ui() {
    const bool book = combo_id(basics->address_book_combo).has_value();
    const bool book_mode = combo_value(recipient_mode_combo) == QLatin1String("address_book");
    show_insert(sender_rule_edit, sender_rule_variable_combo, book);
    show_insert(subject_rule_edit, subject_rule_variable_combo, book);
    show_insert(body_rule_edit, body_rule_variable_combo, book);
    show_insert(to_edit, to_variable_combo, book && book_mode);
    show_insert(cc_edit, cc_variable_combo, book && book_mode);
    show_insert(bcc_edit, bcc_variable_combo, book && book_mode);
    show_insert(reply_to_edit, reply_to_variable_combo, book && book_mode);
}

void RespondEmailWorkflowDialog::_update_respond_recipient_ui() {
    const QString action = combo_value(response_mode_combo);
    const bool reply = action == QLatin1String("reply");
    const bool attaching = reply || action == QLatin1String("send");
    const bool book = combo_id(basics->address_book_combo).has_value();
    const bool book_mode = combo_value(recipient_mode_combo) == QLatin1String("address_book");
    // In Reply mode the mail goes to the matching sender; a typed To stays for the other actions.
    to_edit->edit->setEnabled(!reply);
    to_edit->setReadOnly(reply);
    to_edit->setPlaceholderText(reply ? td(QStringLiteral("respond.matching_sender"), QStringLiteral("Matching sender")) : QString());
    show_insert(to_edit, to_variable_combo, book && book_mode && !reply);
    fixed_files_check->setEnabled(attaching);
    related_pattern_edit->edit->setEnabled(attaching);
    show_insert(related_pattern_edit, related_pattern_variable_combo, attaching && book && book_mode);
    const bool attachment_rows = attaching && fixed_files_check->isChecked();
    for (QWidget *widget : {fixed_files_label, fixed_files_row, related_pattern_label, related_pattern_row})
        widget->setVisible(attachment_rows);
    _update_move_mail_to_folder_ui();
}

void RespondEmailWorkflowDialog::_update_move_mail_to_folder_ui() {
    const bool move = move_mail_to_folder_check->isChecked();
    move_mail_to_folder_label->setVisible(move);
    move_mail_to_folder_combo->parentWidget()->setVisible(move);
    move_mail_to_folder_combo->setEnabled(move);
    move_mail_to_folder_scan_button->setEnabled(move && combo_id(basics->imap_combo).has_value());
}

// --- Folder scans ------------------------------------------------------------------------------------------------

void RespondEmailWorkflowDialog::_scan_folders(std::function<void(const QStringList &)> then) {
    const QString title = windowTitle();
    const auto account = combo_id(basics->imap_combo);
    if (!account) {
        dialog_service().message(this, QMessageBox::Information, title,
                                 td(QStringLiteral("respond.choose_imap_before_scan"), QStringLiteral("Choose an IMAP account before scanning folders.")));
        return;
    }
    if (!imap_folder_scanner) {
        dialog_service().message(this, QMessageBox::Information, title,
                                 td(QStringLiteral("respond.scan_not_available"), QStringLiteral("Folder scanning is not available right now.")));
        return;
    }
    imap_folder_scanner(*account, this, [this, title, account, then = std::move(then)](const FolderScan &scan) {
        if (scan.error) return dialog_service().message(this, QMessageBox::Critical, title, *scan.error);
        // A list of another account than the one now chosen is not this account's.
        if (combo_id(basics->imap_combo) == account) then(scan.folders);
    });
}

void RespondEmailWorkflowDialog::_scan_source_folders() {
    _scan_folders([this](const QStringList &folders) {
        _scanned_source_folders.clear();
        for (const QString &folder : folders)
            if (!folder.trimmed().isEmpty()) _scanned_source_folders << folder;
        source_folder_combo->clear();
        for (const QString &folder : _scanned_source_folders) source_folder_combo->addItem(folder, folder);
        if (source_folder_combo->count() > 0) source_folder_combo->setCurrentIndex(0);
    });
}

void RespondEmailWorkflowDialog::_scan_move_mail_folders() {
    _scan_folders([this](const QStringList &folders) {
        _set_scanned_imap_folders(folders);
        _update_move_mail_to_folder_ui();
    });
}

void RespondEmailWorkflowDialog::_set_scanned_imap_folders(const QStringList &folders, const QString &preferred) {
    QString keep = preferred.trimmed();
    if (keep.isEmpty()) keep = combo_value(move_mail_to_folder_combo).trimmed();
    _scanned_imap_folders.clear();
    for (const QString &folder : folders)
        if (!folder.trimmed().isEmpty()) _scanned_imap_folders << folder;
    move_mail_to_folder_combo->clear();
    for (const QString &folder : _scanned_imap_folders) move_mail_to_folder_combo->addItem(folder, folder);
    if (!keep.isEmpty()) move_mail_to_folder_combo->setCurrentIndex(move_mail_to_folder_combo->findData(keep));
    else if (move_mail_to_folder_combo->count() > 0) move_mail_to_folder_combo->setCurrentIndex(0);
}

void RespondEmailWorkflowDialog::_add_selected_source_folder() {
    source_folders_field->append_value(combo_value(source_folder_combo));
}

void RespondEmailWorkflowDialog::_reset_scanned_source_folders() {
    _scanned_source_folders.clear();
    source_folder_combo->clear();
}

void RespondEmailWorkflowDialog::_reset_move_mail_folder_scan() {
    const QString current = combo_value(move_mail_to_folder_combo).trimmed();
    _set_scanned_imap_folders(current.isEmpty() ? QStringList() : QStringList{current}, current);
    _update_move_mail_to_folder_ui();
}

}  // namespace envelorix
