#include "envelorix/editors/workflow/respond_pages.h"

#include "envelorix/mail/mailbox_names.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <tuple>

namespace envelorix {

void scan_respond_folders(BaseWorkflowWizardDialog &frame, std::function<void(const QStringList &)> then) {
    const QString title = frame.windowTitle();
    const auto account = combo_id(frame.basics->imap_combo);
    if (!account) {
        dialog_service().message(&frame, QMessageBox::Information, title,
                                 frame.td(QStringLiteral("respond.choose_imap_before_scan"), QStringLiteral("Choose an IMAP account before scanning folders.")));
        return;
    }
    if (!frame.imap_folder_scanner) {
        dialog_service().message(&frame, QMessageBox::Information, title,
                                 frame.td(QStringLiteral("respond.scan_not_available"), QStringLiteral("Folder scanning is not available right now.")));
        return;
    }
    frame.imap_folder_scanner(*account, &frame, [&frame, title, account, then = std::move(then)](const FolderScan &scan) {
        if (scan.error) return dialog_service().message(&frame, QMessageBox::Critical, title, *scan.error);
        // A list of another account than the one now chosen is not this account's.
        if (combo_id(frame.basics->imap_combo) == account) then(scan.folders);
    });
}

// --- Mailbox source ---------------------------------------------------------------------------------------------

RespondSourcePage::RespondSourcePage(BaseWorkflowWizardDialog &frame, const RuleHelp &rule_help, QWidget *parent)
    : WorkflowSourcePage(frame, parent) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    build_manual_run_toggle(form, td(QStringLiteral("respond.manual_run_help"), QStringLiteral("When switched on, the workflow runs only when you start it, and Envelorix stops checking the mailbox automatically.")));
    std::tie(source_folder_combo, source_folders_field) = build_mailbox_folder_section(
        frame, form, {}, td(QStringLiteral("respond.scanned_source_folder"), QStringLiteral("Scanned source folder")),
        td(QStringLiteral("respond.scanned_source_folder_help"), QStringLiteral("Scan the folders of the chosen IMAP account, then add one or more of them. The workflow reads only the selected folders.")),
        td(QStringLiteral("respond.selected_source_folders"), QStringLiteral("Selected source folders")),
        td(QStringLiteral("respond.selected_source_folders_help"), QStringLiteral("The folders this workflow reads. Add them from the scanned folder list above; no other folders are read.")),
        td(QStringLiteral("respond.add_scanned_folder"), QStringLiteral("Add scanned folder")),
        td(QStringLiteral("common.scan_folders"), QStringLiteral("Scan folders")), [this] { scan_folders(); },
        [this] { add_selected_source_folder(); });

    auto *interval_row = new QWidget(this);
    auto *interval_form = new QFormLayout(interval_row);
    interval_form->setContentsMargins(0, 0, 0, 0);
    interval_form->setVerticalSpacing(12);
    poll_interval_spin = new QSpinBox(interval_row);
    poll_interval_spin->setRange(10, 86400);
    frame._add_row(interval_form, td(QStringLiteral("respond.check_every_seconds"), QStringLiteral("Check every (seconds)")), poll_interval_spin,
                   td(QStringLiteral("respond.check_every_seconds_help"), QStringLiteral("How often Envelorix checks the mailbox, in seconds.")));
    form->addRow(interval_row);
    bind_manual_run_container(interval_row);

    unread_only_check = new WrappingCheckBox(td(QStringLiteral("respond.fetch_unread_only"), QStringLiteral("Fetch unread mail only")), this);
    frame._add_row(form, td(QStringLiteral("respond.mailbox_filter"), QStringLiteral("Mailbox filter")), unread_only_check,
                   td(QStringLiteral("respond.mailbox_filter_help"), QStringLiteral("Fetch only unread mail. Switch it off to check mail that was already read, too.")));
    duplicate_prevention_check = new WrappingCheckBox(td(QStringLiteral("respond.send_once"), QStringLiteral("Send only once per matching mail")), this);
    frame._add_row(form, td(QStringLiteral("respond.resend_control"), QStringLiteral("Resend control")), duplicate_prevention_check,
                   td(QStringLiteral("respond.resend_control_help"), QStringLiteral("Envelorix remembers each matching mail once it triggered a send, so no mail is answered twice, even when marking or moving it fails.")));

    const QString insert_text = td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field"));
    auto rule_row = [&](LineEditWithButton *&edit, QComboBox *&combo, const QString &label, const QString &help) {
        edit = new LineEditWithButton(QString(), insert_text, this);
        combo = new QComboBox(this);
        combo->setAccessibleName(insert_text);
        frame._add_row(form, label, field_row(this, edit, combo), help);
        edit->edit->setAccessibleName(label);
        connect(edit->button, &QPushButton::clicked, this, [edit = edit, combo = combo] { insert_placeholder(edit, combo); });
    };
    rule_row(sender_rule_edit, sender_rule_variable_combo, td(QStringLiteral("respond.sender_rule"), QStringLiteral("Sender rule")), rule_help.sender);
    rule_row(subject_rule_edit, subject_rule_variable_combo, td(QStringLiteral("respond.subject_rule"), QStringLiteral("Subject rule")), rule_help.subject);
    rule_row(body_rule_edit, body_rule_variable_combo, td(QStringLiteral("respond.body_rule"), QStringLiteral("Body rule")), rule_help.body);
    frame._register_field(QStringLiteral("source_folders"), source_folders_field);
}

void RespondSourcePage::load(const Workflow &workflow) {
    WorkflowSourcePage::load(workflow);
    const Json trigger = config_section(workflow.config, "trigger");
    const Json mailbox = config_section(workflow.config, "mailbox");
    const Json filters = config_section(workflow.config, "filters");
    // Shown as the server names them (earlier lists kept IMAP escapes), each folder once.
    source_folders_field->set_values(distinct_mailbox_names(stored_list(mailbox, "source_paths")));
    poll_interval_spin->setValue(stored_int(trigger, "interval_seconds", 900, true));
    unread_only_check->setChecked(stored_flag(mailbox, "unread_only", true));
    duplicate_prevention_check->setChecked(stored_flag(filters, "duplicate_prevention", true));
    sender_rule_edit->setText(json_text(mailbox, "sender_regex"));
    subject_rule_edit->setText(json_text(mailbox, "subject_regex"));
    body_rule_edit->setText(json_text(mailbox, "body_regex"));
    reset_scanned_source_folders();
    // The stored folders were chosen from a scan of the stored account once; they count as
    // scanned until the account changes, so an edit does not demand a new scan.
    for (const QString &folder : source_folders_field->values())
        if (!folder.trimmed().isEmpty()) scanned_source_folders << folder;
}

void RespondSourcePage::apply(Workflow &workflow) const {
    Json &config = workflow.config;
    config["trigger"]["mode"] = manual_run_only() ? "manual" : "poll";
    config["trigger"]["interval_seconds"] = poll_interval_spin->value();

    const auto imap_id = combo_id(_frame.basics->imap_combo);
    Json mailbox = Json::object();
    mailbox["imap_account_id"] = imap_id ? Json(*imap_id) : Json(nullptr);
    Json sources = Json::array();
    // The list holds the server's names; each is kept so that a run reads it back as that name.
    for (const QString &folder : stored_mailbox_names(source_folders_field->values())) sources.push_back(folder.toStdString());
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
}

QStringList RespondSourcePage::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    QStringList lines;
    lines << QString() << _frame.td(QStringLiteral("respond.source_title"), QStringLiteral("Mailbox Source"));
    lines << line("respond.summary_manual_run", "Manual run only: {value}", _frame._yes_no(manual_run_only()));
    lines << line("respond.summary_source_folders", "Selected source folders: {value}", source_folders_field->values().join(QStringLiteral(", ")));
    lines << line("respond.summary_unread_only", "Fetch unread mail only: {value}", _frame._yes_no(unread_only_check->isChecked()));
    lines << line("respond.summary_send_once", "Send only once per matching mail: {value}", _frame._yes_no(duplicate_prevention_check->isChecked()));
    lines << line("respond.summary_sender_rule", "Sender rule: {value}", sender_rule_edit->text().trimmed());
    lines << line("respond.summary_subject_rule", "Subject rule: {value}", subject_rule_edit->text().trimmed());
    lines << line("respond.summary_body_rule", "Body rule: {value}", body_rule_edit->text().trimmed());
    if (!manual_run_only())
        lines << line("respond.summary_check_every", "Check every (seconds): {value}", QString::number(poll_interval_spin->value()));
    return lines;
}

void RespondSourcePage::scan_folders() {
    scan_respond_folders(_frame, [this](const QStringList &folders) {
        scanned_source_folders.clear();
        for (const QString &folder : folders)
            if (!folder.trimmed().isEmpty()) scanned_source_folders << folder;
        source_folder_combo->clear();
        for (const QString &folder : scanned_source_folders) source_folder_combo->addItem(folder, folder);
        if (source_folder_combo->count() > 0) source_folder_combo->setCurrentIndex(0);
    });
}

void RespondSourcePage::add_selected_source_folder() { source_folders_field->append_value(combo_value(source_folder_combo)); }

void RespondSourcePage::reset_scanned_source_folders() {
    scanned_source_folders.clear();
    source_folder_combo->clear();
}

// --- Reply setup -------------------------------------------------------------------------------------------------

RespondReplyPage::RespondReplyPage(BaseWorkflowWizardDialog &frame, QWidget *parent) : MailSetupPage(frame, parent) {
    QFormLayout *form = add_form();
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    response_mode_combo = new QComboBox(this);
    response_mode_combo->addItem(td(QStringLiteral("respond.mode_forward"), QStringLiteral("Forward mail")), QStringLiteral("forward"));
    response_mode_combo->addItem(td(QStringLiteral("respond.mode_send"), QStringLiteral("Send mail")), QStringLiteral("send"));
    response_mode_combo->addItem(td(QStringLiteral("respond.mode_reply"), QStringLiteral("Reply to sender")), QStringLiteral("reply"));
    frame._add_row(form, td(QStringLiteral("respond.response_action"), QStringLiteral("Response action")), response_mode_combo,
                   td(QStringLiteral("respond.response_action_help"), QStringLiteral("Choose exactly one action. Forward mail sends a real forwarded message to the recipients below and keeps the incoming content and attachments; the template is not used. Send mail creates a new mail from the template to the recipients below. Reply to sender answers the matching sender with the template.")));

    _new_recipient_mode_combo();
    frame._add_row(form, td(QStringLiteral("workflow.recipient_mode"), QStringLiteral("Recipient mode")), recipient_mode_combo,
                   td(QStringLiteral("respond.recipient_mode_help"), QStringLiteral("Static mode uses typed email addresses. Address-book mode is offered only after selecting an address book and needs at least one address-book field in the sender, subject, or body rule.")));
    auto recipient_row = [&](LineEditWithButton *&edit, QComboBox *&combo, const QString &label, const QString &help) {
        frame._add_row(form, label, _new_recipient_row(edit, combo), help);
        edit->edit->setAccessibleName(label);
    };
    recipient_row(to_edit, to_variable_combo, td(QStringLiteral("report.to"), QStringLiteral("To")),
                  td(QStringLiteral("respond.to_help"), QStringLiteral("Comma-separated recipients for Forward mail or Send mail. In Reply mode, the mail goes to the matching sender.")));
    recipient_row(cc_edit, cc_variable_combo, td(QStringLiteral("workflow.cc"), QStringLiteral("CC")),
                  td(QStringLiteral("respond.cc_help"), QStringLiteral("Comma-separated copied recipients.")));
    recipient_row(bcc_edit, bcc_variable_combo, td(QStringLiteral("workflow.bcc"), QStringLiteral("BCC")),
                  td(QStringLiteral("respond.bcc_help"), QStringLiteral("Comma-separated blind copies, for example your own address.")));
    recipient_row(reply_to_edit, reply_to_variable_combo, td(QStringLiteral("workflow.reply_to"), QStringLiteral("Reply-To")),
                  td(QStringLiteral("respond.reply_to_help"), QStringLiteral("Optional reply-to address for the generated mail.")));

    _build_delivery_controls_section(form);
    _new_fixed_files_widgets(td(QStringLiteral("respond.attach_fixed_files"), QStringLiteral("Always attach fixed files")));
    frame._add_row(form, td(QStringLiteral("workflow.fixed_attachments"), QStringLiteral("Fixed attachments")), fixed_files_check,
                   td(QStringLiteral("respond.fixed_attachments_help"), QStringLiteral("Send mail and Reply to sender can attach the files of the fixed list. Forward mail keeps only the incoming attachments.")));
    fixed_files_label = frame._add_row(form, td(QStringLiteral("workflow.add_fixed_attachments"), QStringLiteral("Add fixed attachments")), fixed_files_row,
                                       td(QStringLiteral("respond.add_fixed_attachments_help"), QStringLiteral("Files and folders to attach with Send mail and Reply to sender. Forward mail keeps only the incoming attachments.")));
    // Its combo is filled with the book's columns alone, preferring "email", once the book is known.
    _build_attachment_pattern_section(form, td(QStringLiteral("respond.related_pattern_help"), QStringLiteral("Optional wildcard pattern that filters the fixed attachments. Address-book fields and date variables in it are filled in first.")));

    const QString mark_text = td(QStringLiteral("respond.mark_processed_read"), QStringLiteral("Mark processed mail as read"));
    mark_read_check = new WrappingCheckBox(mark_text, this);
    frame._add_row(form, mark_text, mark_read_check, td(QStringLiteral("respond.mark_processed_read_help"), QStringLiteral("Envelorix marks handled matching mail as read.")));
    const QString move_text = td(QStringLiteral("respond.move_processed_mail"), QStringLiteral("Move processed mail"));
    move_mail_to_folder_check = new WrappingCheckBox(move_text, this);
    frame._add_row(form, move_text, move_mail_to_folder_check, td(QStringLiteral("respond.move_processed_mail_help"), QStringLiteral("Moves handled mail to one existing folder chosen from the scanned list.")));
    move_mail_to_folder_combo = new ElidingComboBox(this);  // folder names may be long
    move_mail_to_folder_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    move_mail_to_folder_scan_button = new QPushButton(td(QStringLiteral("common.scan_folders"), QStringLiteral("Scan folders")), this);
    const QString folder_label = td(QStringLiteral("respond.processed_mail_folder"), QStringLiteral("Processed mail folder"));
    move_mail_to_folder_label = frame._add_row(form, folder_label, field_row(this, move_mail_to_folder_combo, move_mail_to_folder_scan_button),
                                               td(QStringLiteral("respond.processed_mail_folder_help"), QStringLiteral("The existing folder that receives handled mail. Scan folders refreshes the list for the chosen IMAP account.")));
    move_mail_to_folder_combo->setAccessibleName(folder_label);

    _connect_fields();
    frame._register_field(QStringLiteral("move_mail_to_folder"), move_mail_to_folder_combo);
    frame._register_field(QStringLiteral("recipient_mode"), recipient_mode_combo);
    connect(move_mail_to_folder_check, &QCheckBox::toggled, this, [this] { update_move_mail_to_folder_ui(); });
    connect(move_mail_to_folder_scan_button, &QPushButton::clicked, this, [this] { scan_move_mail_folders(); });
}

void RespondReplyPage::load(const Workflow &workflow) {
    const Json actions = config_section(workflow.config, "actions");
    // Compared exactly: a value the editor did not write opens as the first action.
    if (!select_combo_value(response_mode_combo, json_text(actions, "action_mode"))) response_mode_combo->setCurrentIndex(0);
    _load_mail_fields(workflow);
    mark_read_check->setChecked(stored_flag(actions, "mark_mail_as_read", true));
    const QString stored_folder = configured_mailbox_name(json_text(actions, "move_mail_to_folder").trimmed());
    move_mail_to_folder_check->setChecked(!stored_folder.isEmpty());
    // A stored folder was chosen from a scan once, so it counts as scanned.
    set_scanned_imap_folders(stored_folder.isEmpty() ? QStringList() : QStringList{stored_folder}, stored_folder);
}

void RespondReplyPage::apply(Workflow &workflow) const {
    MailSetupPage::apply(workflow);
    Json &config = workflow.config;
    config["recipients"]["reply_to"] = reply_to_edit->text().trimmed().toStdString();
    config["attachments"]["related_pattern"] = related_pattern_edit->text().trimmed().toStdString();
    Json actions = Json::object();
    QString action = combo_value(response_mode_combo);
    actions["action_mode"] = (action.isEmpty() ? QStringLiteral("forward") : action).toStdString();
    actions["mark_mail_as_read"] = mark_read_check->isChecked();
    actions["move_mail_to_folder"] =
        move_mail_to_folder_check->isChecked() ? stored_mailbox_name(combo_value(move_mail_to_folder_combo).trimmed()).toStdString()
                                               : std::string();
    write_section(config, "actions", actions);
}

QStringList RespondReplyPage::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                         {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    const bool reply = combo_value(response_mode_combo) == QLatin1String("reply");
    QStringList lines;
    lines << QString() << _frame.td(QStringLiteral("respond.reply_setup_title"), QStringLiteral("Reply Setup"));
    lines << line("respond.summary_response_action", "Response action: {value}", response_mode_combo->currentText());
    lines << line("respond.summary_to", "To: {value}",
                  reply ? _frame.td(QStringLiteral("respond.matching_sender"), QStringLiteral("Matching sender")) : _split_addresses(to_edit->text()));
    lines << line("respond.summary_cc", "CC: {value}", _split_addresses(cc_edit->text()));
    lines << line("respond.summary_bcc", "BCC: {value}", _split_addresses(bcc_edit->text()));
    lines << line("respond.summary_reply_to", "Reply-To: {value}", reply_to_edit->text().trimmed());
    lines << line("respond.summary_send_delay", "Send delay (ms): {value}", QString::number(send_delay_spin->value()));
    lines << line("respond.summary_max_emails", "Max emails per run: {value}", QString::number(max_emails_per_run_spin->value()));
    lines << line("respond.summary_related_pattern", "Additional attachments pattern: {value}", related_pattern_edit->text().trimmed());
    lines << line("respond.summary_mark_read", "Mark mail as read: {value}", _frame._yes_no(mark_read_check->isChecked()));
    lines << line("respond.summary_move_to_folder", "Move processed mail to: {value}",
                  move_mail_to_folder_check->isChecked() ? combo_value(move_mail_to_folder_combo).trimmed() : QString());
    return lines;
}

void RespondReplyPage::update_move_mail_to_folder_ui() {
    const bool move = move_mail_to_folder_check->isChecked();
    move_mail_to_folder_label->setVisible(move);
    move_mail_to_folder_combo->parentWidget()->setVisible(move);
    move_mail_to_folder_combo->setEnabled(move);
    move_mail_to_folder_scan_button->setEnabled(move && combo_id(_frame.basics->imap_combo).has_value());
}

void RespondReplyPage::scan_move_mail_folders() {
    scan_respond_folders(_frame, [this](const QStringList &folders) {
        set_scanned_imap_folders(folders);
        update_move_mail_to_folder_ui();
    });
}

void RespondReplyPage::set_scanned_imap_folders(const QStringList &folders, const QString &preferred) {
    QString keep = preferred.trimmed();
    if (keep.isEmpty()) keep = combo_value(move_mail_to_folder_combo).trimmed();
    scanned_imap_folders.clear();
    for (const QString &folder : folders)
        if (!folder.trimmed().isEmpty()) scanned_imap_folders << folder;
    move_mail_to_folder_combo->clear();
    for (const QString &folder : scanned_imap_folders) move_mail_to_folder_combo->addItem(folder, folder);
    if (!keep.isEmpty()) move_mail_to_folder_combo->setCurrentIndex(move_mail_to_folder_combo->findData(keep));
    else if (move_mail_to_folder_combo->count() > 0) move_mail_to_folder_combo->setCurrentIndex(0);
}

void RespondReplyPage::reset_move_mail_folder_scan() {
    const QString current = combo_value(move_mail_to_folder_combo).trimmed();
    set_scanned_imap_folders(current.isEmpty() ? QStringList() : QStringList{current}, current);
    update_move_mail_to_folder_ui();
}

}  // namespace envelorix
