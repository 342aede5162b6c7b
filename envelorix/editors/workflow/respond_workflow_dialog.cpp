/*
 * Builds the Respond to Emails editor. It sets up the basics page with an IMAP account, the
 * mailbox source and reply pages, a report page and the summary. It also writes the help texts for
 * the three matching rules. Signals keep the insert controls and recipient fields in step with the
 * address book, the recipient mode and the action. Changing the IMAP account clears both folder
 * scans. The page checks are stored under the same keys the pages were added with.
 */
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
#include <QStackedWidget>

#include <exception>

namespace envelorix {

namespace {

using Examples = std::vector<std::pair<const char *, const char *>>;  // (regular expression, sample text)

// Each pair is a regular expression and a sample it matches; rule_help prints each pair as two
// lines. The sender samples include the display form "Name <address>", since the sender rule sees
// that text too.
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

// Passes the Respond to Emails category and the given workflow to the base wizard, then builds the
// frame.
RespondEmailWorkflowDialog::RespondEmailWorkflowDialog(const std::optional<Workflow> &given,
                                                       WorkflowEditorInputs given_inputs, QWidget *parent)
    : BaseWorkflowWizardDialog(CATEGORY_RESPOND_EMAIL, given, std::move(given_inputs), parent) {
    _build_frame();
}

// --- Rule help ---------------------------------------------------------------------------------------------

namespace {

// Joins paragraphs with blank lines: the intro, an "Examples" block, the note on comma-separated
// rules, then each lookup paragraph. Example: three examples give a block of seven lines, the
// heading plus two per example.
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
    // The three sender texts are joined with single newlines into one paragraph, so the heading
    // sits right above its two lines.
    const QStringList lookup = {td(QStringLiteral("respond.address_book_lookup"), QStringLiteral("Address-book lookup")),
                                td(QStringLiteral("respond.sender_rule_lookup_help"), QStringLiteral("With this rule set and an address book chosen, Envelorix tests the incoming sender text against the rule for each address-book entry.")),
                                td(QStringLiteral("respond.sender_rule_lookup_help_2"), QStringLiteral("An address-book field inserted here must identify exactly one row, and its values should be email addresses."))};
    return rule_help(*this, td(QStringLiteral("respond.sender_rule_intro"), QStringLiteral("Checks the sender address or sender display text of the incoming mail.")),
                     SENDER_RULE_EXAMPLES, {lookup.join(QLatin1Char('\n'))});
}

QString RespondEmailWorkflowDialog::_subject_rule_help() const {
    // The subject and body help share the uniqueness text. Only the sender help also asks for
    // email values, in line with the checks in _validate_rule_columns.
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
    // The help texts are passed in the RuleHelp order: sender, subject, body.
    source_page = new RespondSourcePage(*this, {_sender_rule_help(), _subject_rule_help(), _body_rule_help()}, page_stack);
    _add_page(source_page, QStringLiteral("source"), td(QStringLiteral("respond.source_title"), QStringLiteral("Mailbox Source")),
              td(QStringLiteral("respond.source_help"), QStringLiteral("Choose how often the mailbox should be checked and which incoming messages should match. With all three rules empty, every mail written by a person matches.")));
    reply_page = new RespondReplyPage(*this, page_stack);
    // reply_page is also stored as mail_page, so it can be reached under both names.
    mail_page = reply_page;
    _add_page(reply_page, QStringLiteral("mail"), td(QStringLiteral("respond.reply_setup_title"), QStringLiteral("Reply Setup")),
              td(QStringLiteral("respond.reply_setup_help"), QStringLiteral("Choose one response action, the optional recipient fields, and what happens to processed mail.")));

    connect(basics->address_book_combo, &QComboBox::currentIndexChanged, this, [this] { _on_respond_address_book_changed(); });
    // The order matters. _update_mailbox_insert_ui shows the To insert control in address-book
    // mode, and _update_respond_recipient_ui then hides it again in Reply mode.
    for (QComboBox *combo : {reply_page->response_mode_combo, reply_page->recipient_mode_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            _update_mailbox_insert_ui();
            _update_respond_recipient_ui();
        });
    // Folders scanned for one account say nothing about another.
    connect(basics->imap_combo, &QComboBox::currentIndexChanged, this, [this] {
        reply_page->reset_move_mail_folder_scan();
        source_page->reset_scanned_source_folders();
    });

    // These first calls bring the controls in line with the loaded workflow before any signal has
    // fired.
    reply_page->_update_fixed_files_ui();
    _on_respond_address_book_changed();

    // The keys match those given to _add_page, which links each check to its page.
    _validators[QStringLiteral("source")] = [this] { return _validate_source_step(); };
    _validators[QStringLiteral("mail")] = [this] { return _validate_mail(); };
    // The first help text is left empty; only the summary and error-report texts are given.
    _add_report_settings_page(
        QStringLiteral("results"),
        {QString(), td(QStringLiteral("respond.summary_help"), QStringLiteral("Sends one summary mail after runs that actually reply, send, skip, or fail messages. Idle checks are not reported.")),
         td(QStringLiteral("respond.error_report_help"), QStringLiteral("Sends one error report mail when the workflow fails, from the chosen sender or the default SMTP account."))});
    _build_summary_page();
}

// --- Insert controls and field states ---------------------------------------------------------------------------

bool RespondEmailWorkflowDialog::_address_book_mode() const {
    // Needs both the address_book recipient mode and a chosen book. The mode alone, with no book,
    // gives false.
    return combo_value(reply_page->recipient_mode_combo) == QLatin1String("address_book") && combo_id(basics->address_book_combo).has_value();
}

void RespondEmailWorkflowDialog::_populate_mailbox_address_book_columns() {
    const QString preferred = QStringLiteral("email");
    // The sender combo and the recipient combos get the same flags. The subject and body combos
    // differ in the second flag. All of them prefer the "email" column.
    _populate_variable_combo(source_page->sender_rule_variable_combo, true, false, true, preferred);
    _populate_variable_combo(source_page->subject_rule_variable_combo, true, true, true, preferred);
    _populate_variable_combo(source_page->body_rule_variable_combo, true, true, true, preferred);
    for (QComboBox *combo : {reply_page->to_variable_combo, reply_page->cc_variable_combo, reply_page->bcc_variable_combo, reply_page->reply_to_variable_combo,
                             reply_page->related_pattern_variable_combo})
        _populate_variable_combo(combo, true, false, true, preferred);
}

void RespondEmailWorkflowDialog::_on_respond_address_book_changed() {
    // The recipient mode policy runs first, so the updates after it read the mode as it stands for
    // the new book.
    reply_page->_apply_recipient_mode_policy();
    _populate_mailbox_address_book_columns();
    _update_mailbox_insert_ui();
    _update_respond_recipient_ui();
}

namespace {

void show_insert(LineEditWithButton *field, QComboBox *combo, bool show) {
    // Each control is hidden and disabled together, so a hidden control cannot take input.
    for (QWidget *widget : {static_cast<QWidget *>(field->button), static_cast<QWidget *>(combo)}) {
        widget->setVisible(show);
        widget->setEnabled(show);
    }
}

}  // namespace

void RespondEmailWorkflowDialog::_update_mailbox_insert_ui() {
    // The rule insert controls need only a chosen book. The recipient insert controls also need
    // the address_book recipient mode.
    const bool book = combo_id(basics->address_book_combo).has_value();
    const bool book_mode = combo_value(reply_page->recipient_mode_combo) == QLatin1String("address_book");
    show_insert(source_page->sender_rule_edit, source_page->sender_rule_variable_combo, book);
    show_insert(source_page->subject_rule_edit, source_page->subject_rule_variable_combo, book);
    show_insert(source_page->body_rule_edit, source_page->body_rule_variable_combo, book);
    show_insert(reply_page->to_edit, reply_page->to_variable_combo, book && book_mode);
    show_insert(reply_page->cc_edit, reply_page->cc_variable_combo, book && book_mode);
    show_insert(reply_page->bcc_edit, reply_page->bcc_variable_combo, book && book_mode);
    show_insert(reply_page->reply_to_edit, reply_page->reply_to_variable_combo, book && book_mode);
}

void RespondEmailWorkflowDialog::_update_respond_recipient_ui() {
    const QString action = combo_value(reply_page->response_mode_combo);
    const bool replying = action == QLatin1String("reply");
    const bool attaching = replying || action == QLatin1String("send");
    const bool book = combo_id(basics->address_book_combo).has_value();
    const bool book_mode = combo_value(reply_page->recipient_mode_combo) == QLatin1String("address_book");
    // In Reply mode the mail goes to the matching sender; a typed To stays for the other actions.
    reply_page->to_edit->edit->setEnabled(!replying);
    reply_page->to_edit->setReadOnly(replying);
    reply_page->to_edit->setPlaceholderText(replying ? td(QStringLiteral("respond.matching_sender"), QStringLiteral("Matching sender")) : QString());
    show_insert(reply_page->to_edit, reply_page->to_variable_combo, book && book_mode && !replying);
    // Attachments apply only to reply and send. For any other action, the fixed-files box stays as
    // it was but is disabled.
    reply_page->fixed_files_check->setEnabled(attaching);
    reply_page->related_pattern_edit->edit->setEnabled(attaching);
    show_insert(reply_page->related_pattern_edit, reply_page->related_pattern_variable_combo, attaching && book && book_mode);
    // The attachment rows are shown only while attaching and only with the fixed-files box
    // checked. A box left checked from Send keeps its rows hidden under another action.
    const bool attachment_rows = attaching && reply_page->fixed_files_check->isChecked();
    for (QWidget *widget : {reply_page->fixed_files_label, reply_page->fixed_files_row, reply_page->related_pattern_label, reply_page->related_pattern_row})
        widget->setVisible(attachment_rows);
    // Called last, so the move-folder controls are updated on every action or mode change too.
    reply_page->update_move_mail_to_folder_ui();
}


}  // namespace envelorix
