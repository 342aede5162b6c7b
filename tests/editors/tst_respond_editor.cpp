// The Respond to Emails editor: folder scans through the scanner the window hands in, the rule
// fields with their insert controls, the controls that follow the response action, the page
// checks, summary and value().

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/editors/workflow/respond_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_wizard.h"
#include "tests/editors/workflow_editor_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Picks the item whose data equals `data`; findData gives -1 when no item carries it, and
// setCurrentIndex(-1) then leaves the combo with no current item.
void choose(QComboBox *combo, const QVariant &data) { combo->setCurrentIndex(combo->findData(data)); }

// IMAP account 5 lists `folders`; account 6 refuses the login.
struct Mailboxes {
    QStringList folders = {"Archive", "INBOX", " ", "Support"};
    // Starts from sample_inputs and adds two IMAP accounts whose scanner answers differ.
    WorkflowEditorInputs inputs() {
        WorkflowEditorInputs in = sample_inputs();
        in.imap_choices = {{5, QStringLiteral("Office")}, {6, QStringLiteral("Old server")}};
        // The lambda captures `this` and reads `folders` at each call, so a later reassignment
        // reaches the next scan. The Mailboxes object must outlive every editor built from these
        // inputs, which is why each test declares it first.
        in.imap_folder_scanner = answering_scanner([this](qint64 account) {
            if (account == 6) throw AppError(QStringLiteral("Login refused by the server."));
            return folders;
        });
        return in;
    }
};

// Flattens FieldErrors into "key=message" strings so one QCOMPARE shows every error at once. It
// follows the iteration order of FieldErrors, and the expected lists (workflow_name before
// smtp_account_id before imap_account_id) match that order.
QStringList listed(const FieldErrors &errors) {
    QStringList out;
    for (const auto &[key, message] : errors) out << key + QLatin1Char('=') + message;
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test function; a slot named X_data fills the table of rows
// that slot X reads with QFETCH.
class RespondEditorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Drives a blank workflow through all five pages with _go_next, checking the defaults, each
    // page's gate, the summary text and the stored config.
    void new_workflow_end_to_end() {
        TranslatedWindow window;
        ScriptedDialogs dialogs;
        dialogs.pick = CATEGORY_RESPOND_EMAIL;
        Mailboxes mailboxes;
        const auto run = open_workflow_editor(std::nullopt, mailboxes.inputs(), &window);
        auto *editor = qobject_cast<RespondEmailWorkflowDialog *>(run->editor());
        QVERIFY(editor);
        QCOMPARE(editor->windowTitle(), QStringLiteral("Respond to Emails Wizard"));
        QStringList titles;
        // Records each page as key=title in page order, so both the sequence and the labels are
        // pinned.
        for (const auto &page : editor->_pages) titles << page.key + QLatin1Char('=') + page.title;
        QCOMPARE(titles, QStringList({"basics=Workflow Basics", "source=Mailbox Source", "mail=Reply Setup",
                                      "results=Report Settings", "summary=Summary"}));
        // Defaults: polling (not manual) every 900 seconds, unread mail only, duplicate prevention
        // on, action "forward", mark-as-read on, no move and no fixed files.
        QVERIFY(!editor->source_page->manual_run_only_check->isChecked());
        QCOMPARE(editor->source_page->poll_interval_spin->value(), 900);
        QVERIFY(editor->source_page->unread_only_check->isChecked() && editor->source_page->duplicate_prevention_check->isChecked());
        QCOMPARE(combo_value(editor->reply_page->response_mode_combo), QStringLiteral("forward"));
        QVERIFY(editor->reply_page->mark_read_check->isChecked());
        QVERIFY(!editor->reply_page->move_mail_to_folder_check->isChecked() && !editor->mail_page->fixed_files_check->isChecked());
        // The processed-folder combo stays empty until its own scan runs.
        QCOMPARE(editor->reply_page->move_mail_to_folder_combo->count(), 0);
        QVERIFY(editor->source_page->sender_rule_edit->button->isHidden());  // no book: no insert controls
        // The sender help shows an example regex followed by a "Matches text like:" line.
        QVERIFY(editor->_sender_rule_help().contains(QStringLiteral("Regex: @example\\.com$\nMatches text like: ")));

        editor->_go_next();  // the template is not asked for here
        // Leaving basics blank yields exactly these three field errors; the template is not among
        // them even though "reply" will need it later.
        QCOMPARE(listed(editor->basics->check().field_errors),
                 QStringList({"workflow_name=Workflow name is required.", "smtp_account_id=Choose an SMTP account before continuing.",
                              "imap_account_id=Respond to Emails workflows require an IMAP account."}));
        editor->basics->name_edit->setText(QStringLiteral("Support answers"));
        // SMTP account 1 comes from sample_inputs; IMAP 5 is "Office", whose scan answers
        // `folders`.
        choose(editor->basics->smtp_combo, 1);
        choose(editor->basics->imap_combo, 5);
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("source"));
        // Takes the first QPushButton under the combo's parent as the scan button, so that button
        // must stay the first one in that container.
        editor->source_page->source_folder_combo->parentWidget()->findChild<QPushButton *>()->click();
        QCOMPARE(editor->source_page->scanned_source_folders, QStringList({"Archive", "INBOX", "Support"}));
        choose(editor->source_page->source_folder_combo, QStringLiteral("Support"));
        // The second click adds nothing: the field holds Support once.
        editor->source_page->source_folders_field->add_button->click();
        editor->source_page->source_folders_field->add_button->click();
        QCOMPARE(editor->source_page->source_folders_field->values(), QStringList({"Support"}));
        editor->source_page->subject_rule_edit->setText(QStringLiteral(" order\\s+#?\\d+ "));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("mail"));

        // The default action "forward" with an empty To blocks the mail page and shows the error
        // in the banner.
        editor->_go_next();
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Enter at least one recipient for Forward mail or Send mail."));
        // Switching to "reply" disables To and shows "Matching sender" as its placeholder, since
        // the answer goes back to the sender.
        choose(editor->reply_page->response_mode_combo, QStringLiteral("reply"));
        QVERIFY(!editor->mail_page->to_edit->edit->isEnabled());
        QCOMPARE(editor->mail_page->to_edit->edit->placeholderText(), QStringLiteral("Matching sender"));
        // The template check is deferred to this page and names the action by its label ("Reply to
        // sender").
        editor->_go_next();
        QCOMPARE(editor->error_banner->text(),
                 QStringLiteral("Respond to Emails workflow action 'Reply to sender' requires a selected mail template."));
        // The template combo on the basics page is marked with ERROR_STYLE although another page
        // is showing.
        QCOMPARE(editor->basics->template_combo->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        choose(editor->basics->template_combo, 10);
        // Ticking the move option without a scanned folder blocks the page again.
        editor->reply_page->move_mail_to_folder_check->setChecked(true);
        editor->_go_next();
        QCOMPARE(editor->error_banner->text(), QStringLiteral("Scan mailbox folders and choose one processed-mail folder."));
        // This scan uses the same scanner and account 5, filling the move combo so "Archive" can
        // be chosen.
        editor->reply_page->move_mail_to_folder_scan_button->click();
        choose(editor->reply_page->move_mail_to_folder_combo, QStringLiteral("Archive"));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("results"));
        editor->_go_next();
        QCOMPARE(editor->_current_page_key(), QStringLiteral("summary"));
        // Splits the summary into lines so a fixed slice can be compared.
        const QStringList summary = editor->summary_page->summary_text->toPlainText().split(QLatin1Char('\n'));
        // The leading "\n" yields an empty first element, matching the blank line that separates
        // the sections.
        const QStringList expected_tail = QStringLiteral(
            "\nMailbox Source\nManual run only: No\nSelected source folders: Support\nFetch unread mail only: Yes\n"
            "Send only once per matching mail: Yes\nSender rule: -\nSubject rule: order\\s+#?\\d+\nBody rule: -\n"
            "Check every (seconds): 900\n"
            "\nReply Setup\nResponse action: Reply to sender\nTo: Matching sender\nCC: -\nBCC: -\nReply-To: -\n"
            "Send delay (ms): 1000\nMax emails per run: 100\nAdditional attachments pattern: -\nMark mail as read: Yes\n"
            "Move processed mail to: Archive").split(QLatin1Char('\n'));
        // Compares only the lines after "Address book: None", so the basics lines above that
        // marker are not pinned.
        QCOMPARE(summary.mid(summary.indexOf(QStringLiteral("Address book: None")) + 1, expected_tail.size()), expected_tail);
        editor->accept();
        QCOMPARE(editor->result(), int(QDialog::Accepted));

        // value() is read after accept; the checks below show what the editor stores.
        const Workflow out = run->value();
        QCOMPARE(out.smtp_account_id, std::optional<qint64>(1));
        QCOMPARE(out.imap_account_id, std::optional<qint64>(5));
        // Polling is stored as mode "poll" together with the interval from the spin box.
        QCOMPARE_JSON(out.config["trigger"], Json::parse(R"({"mode": "poll", "interval_seconds": 900})"));
        const Json mailbox = out.config["mailbox"];
        QCOMPARE_JSON(mailbox["imap_account_id"], Json(5));
        QCOMPARE_JSON(mailbox["source_paths"], Json::parse(R"(["Support"])"));
        // The lookup variable and book column have these values even though no address book was
        // chosen.
        QCOMPARE_JSON(mailbox["lookup_variable"], Json("sender_email"));
        QCOMPARE_JSON(mailbox["address_book_column"], Json("email"));
        QCOMPARE_JSON(mailbox["subject_regex"], Json("order\\s+#?\\d+"));
        QCOMPARE_JSON(out.config["attachments"]["attach_original"], Json(false));
        // Reply mode stores an empty recipients lookup variable.
        QCOMPARE_JSON(out.config["recipients"]["lookup_variable"], Json(""));
        QCOMPARE_JSON(out.config["actions"]["action_mode"], Json("reply"));
        QCOMPARE_JSON(out.config["actions"]["move_mail_to_folder"], Json("Archive"));
        QCOMPARE_JSON(out.config["actions"]["mark_mail_as_read"], Json(true));
    }

    // Loads a stored workflow with odd values and checks how they are normalized, then checks that
    // the saved value reloads into the same value.
    void stored_workflow_round_trip() {
        Mailboxes mailboxes;
        ScriptedDialogs dialogs;
        Workflow stored;
        stored.id = 12;
        stored.name = QStringLiteral("Orders");
        stored.category = CATEGORY_RESPOND_EMAIL;
        stored.smtp_account_id = 2;
        stored.imap_account_id = 5;
        stored.config = default_workflow_config(CATEGORY_RESPOND_EMAIL);
        stored.config["trigger"] = Json::parse(R"({"mode": "Manual", "interval_seconds": 5})");
        stored.config["mailbox"]["source_paths"] = Json::parse(R"(["INBOX", " ", "Support"])");
        stored.config["mailbox"]["sender_regex"] = "{email}";
        stored.config["recipients"] = Json::parse(R"({"mode": "address_book", "address_book_id": 20, "to": "{email}"})");
        stored.config["template"]["template_id"] = 11;
        stored.config["attachments"]["fixed_files"] = Json::parse(R"(["/srv/terms.pdf"])");
        stored.config["actions"] = Json::parse(R"({"action_mode": "Send", "move_mail_to_folder": " Done ", "mark_mail_as_read": false})");
        stored.config["runtime"] = Json::parse(R"({"processed_messages": {"INBOX:1": "done"}})");

        RespondEmailWorkflowDialog first(stored, mailboxes.inputs());
        QCOMPARE(first.source_page->poll_interval_spin->value(), 10);
        QCOMPARE(combo_value(first.reply_page->response_mode_combo), QStringLiteral("forward"));
        // Forward keeps the fixed list but offers no attaching.
        QVERIFY(first.mail_page->fixed_files_check->isChecked() && !first.mail_page->fixed_files_check->isEnabled());
        // With the check disabled, the row holding the file list is hidden as well.
        QVERIFY(first.mail_page->fixed_files_row->isHidden());
        QCOMPARE(first.reply_page->scanned_imap_folders, QStringList({"Done"}));
        const Workflow saved = first.value();
        QVERIFY(!saved.config.contains("runtime"));  // the store keeps the run memory
        QCOMPARE_JSON(saved.config["trigger"], Json::parse(R"({"mode": "manual", "interval_seconds": 10})"));
        QCOMPARE_JSON(saved.config["actions"]["action_mode"], Json("forward"));
        QCOMPARE_JSON(saved.config["actions"]["move_mail_to_folder"], Json("Done"));
        QCOMPARE_JSON(saved.config["attachments"]["fixed_files"], Json::parse(R"(["/srv/terms.pdf"])"));
        QCOMPARE_JSON(saved.config["mailbox"]["source_paths"], Json::parse(R"(["INBOX", "Support"])"));

        // A second editor built from the saved value must reproduce both the config and the full
        // record unchanged.
        RespondEmailWorkflowDialog second(saved, mailboxes.inputs());
        QCOMPARE_JSON(second.value().config, saved.config);
        QCOMPARE_JSON(second.value().to_record(), saved.to_record());

        // The stored folders and the stored processed folder pass as they are: an edit needs no
        // new scan. A folder typed beside them does, and so does everything after an account change.
        QCOMPARE(listed(second._validate_source_step().field_errors), QStringList());
        // "Typed" is in no scan, so the check rejects the list even though the stored entries were
        // accepted.
        second.source_page->source_folders_field->append_value(QStringLiteral("Typed"));
        QCOMPARE(listed(second._validate_source_step().field_errors),
                 QStringList({"source_folders=Selected source folders must come from the scanned mailbox folder list."}));
        // Restores the stored two folders through the plain-text editor, before a fresh scan.
        second.source_page->source_folders_field->editor->setPlainText(QStringLiteral("INBOX\nSupport"));
        // After this scan returns only INBOX, the stored "Support" is checked against the new list
        // and fails.
        mailboxes.folders = {"INBOX"};
        second.source_page->scan_folders();
        QCOMPARE(listed(second._validate_source_step().field_errors),
                 QStringList({"source_folders=Selected source folders must come from the scanned mailbox folder list."}));
        // Clearing and re-choosing account 5 forgets the scan, so the error changes to asking for
        // a scan first.
        choose(second.basics->imap_combo, QVariant());
        choose(second.basics->imap_combo, 5);
        QCOMPARE(listed(second._validate_source_step().field_errors),
                 QStringList({"source_folders=Scan mailbox folders before saving source folders."}));
        // The stored processed folder still passes after the account change.
        QVERIFY(!second._validate_mail().field_errors.contains(QStringLiteral("move_mail_to_folder")));
        // None of the steps above raised a message box.
        QVERIFY(dialogs.messages.isEmpty());
    }

    // Every scan failure surfaces as a message box titled with the window title, and a failed scan
    // leaves the folder combo empty.
    void scans_report_failures_in_boxes() {
        Mailboxes mailboxes;
        ScriptedDialogs dialogs;
        WorkflowEditorInputs without_scanner = mailboxes.inputs();
        // With the scanner emptied, the scan reports "not available" instead of calling anything.
        without_scanner.imap_folder_scanner = {};
        RespondEmailWorkflowDialog no_scanner(std::nullopt, without_scanner);
        choose(no_scanner.basics->imap_combo, 5);
        no_scanner.source_page->scan_folders();

        RespondEmailWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        // No IMAP account is chosen yet, so the processed-folder scan asks for one.
        editor.reply_page->scan_move_mail_folders();
        // Account 6 makes the scanner throw; its message is shown as it stands.
        choose(editor.basics->imap_combo, 6);
        editor.source_page->scan_folders();
        QCOMPARE(dialogs.messages, QStringList({"Respond to Emails Wizard: Folder scanning is not available right now.",
                                                "Respond to Emails Wizard: Choose an IMAP account before scanning folders.",
                                                "Respond to Emails Wizard: Login refused by the server."}));
        QCOMPARE(editor.source_page->source_folder_combo->count(), 0);

        choose(editor.basics->imap_combo, 5);
        editor.source_page->scan_folders();
        editor.reply_page->move_mail_to_folder_check->setChecked(true);
        editor.reply_page->scan_move_mail_folders();
        choose(editor.reply_page->move_mail_to_folder_combo, QStringLiteral("Support"));
        editor.source_page->source_folders_field->append_value(QStringLiteral("INBOX"));
        choose(editor.basics->imap_combo, 6);  // another account: the source scan is forgotten, the chosen folder stays
        QVERIFY(editor.source_page->scanned_source_folders.isEmpty());
        QCOMPARE(editor.source_page->source_folder_combo->count(), 0);
        QCOMPARE(editor.source_page->source_folders_field->values(), QStringList({"INBOX"}));
        // The processed-folder scan and its choice survive the account change, unlike the source
        // scan.
        QCOMPARE(editor.reply_page->scanned_imap_folders, QStringList({"Support"}));
        QCOMPARE(editor.reply_page->move_mail_to_folder_combo->currentText(), QStringLiteral("Support"));

        mailboxes.folders = {"INBOX"};  // a rescan that lacks the chosen folder leaves none chosen
        // Back on account 5, with a rescan that now lists INBOX only.
        choose(editor.basics->imap_combo, 5);
        editor.reply_page->scan_move_mail_folders();
        // "Support" is absent from the new list, so nothing stays selected and the mail check asks
        // for a choice again.
        QCOMPARE(editor.reply_page->move_mail_to_folder_combo->currentIndex(), -1);
        QCOMPARE(editor._validate_mail().field_errors.value(QStringLiteral("move_mail_to_folder")),
                 QStringLiteral("Scan mailbox folders and choose one processed-mail folder."));
    }

    // Shows which insert buttons appear for each combination of book, recipient mode and action,
    // and what the rule insert writes.
    void insert_controls_follow_book_mode_and_action() {
        Mailboxes mailboxes;
        RespondEmailWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        // Book 20 is one of the address books supplied by sample_inputs.
        choose(editor.basics->address_book_combo, 20);
        QVERIFY(!editor.source_page->sender_rule_edit->button->isHidden());  // rules: a book suffices
        QVERIFY(editor.mail_page->cc_edit->button->isHidden());            // recipients: book mode too
        // The sender rule's variable combo starts on the "email" column.
        QCOMPARE(combo_value(editor.source_page->sender_rule_variable_combo), QStringLiteral("email"));
        // Date variables such as "yyyy" are offered on the subject rule only, neither on the
        // sender rule nor on the related pattern.
        QCOMPARE(editor.source_page->subject_rule_variable_combo->findData(QStringLiteral("yyyy")) > 0, true);
        QCOMPARE(editor.source_page->sender_rule_variable_combo->findData(QStringLiteral("yyyy")), -1);
        QCOMPARE(editor.mail_page->related_pattern_variable_combo->findData(QStringLiteral("yyyy")), -1);
        // Inserting wraps the chosen column in braces.
        editor.source_page->sender_rule_edit->button->click();
        QCOMPARE(editor.source_page->sender_rule_edit->text(), QStringLiteral("{email}"));

        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
        // In book mode both the To and CC insert buttons appear.
        QVERIFY(!editor.mail_page->cc_edit->button->isHidden() && !editor.mail_page->to_edit->button->isHidden());
        QVERIFY(editor.mail_page->to_edit->text().isEmpty());  // never filled in for the user here
        choose(editor.reply_page->response_mode_combo, QStringLiteral("reply"));
        QVERIFY(editor.mail_page->to_edit->button->isHidden() && !editor.mail_page->cc_edit->button->isHidden());
        QVERIFY(editor.mail_page->fixed_files_check->isEnabled());
        // Static mode hides the recipient insert buttons again.
        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("static"));
        QVERIFY(editor.mail_page->cc_edit->button->isHidden() && editor.mail_page->reply_to_edit->button->isHidden());
        choose(editor.mail_page->recipient_mode_combo, QStringLiteral("address_book"));
        // Removing the book resets the recipient mode to static.
        choose(editor.basics->address_book_combo, QVariant());  // no book: back to static, every insert control hidden
        QCOMPARE(combo_value(editor.mail_page->recipient_mode_combo), QStringLiteral("static"));
        QVERIFY(editor.source_page->sender_rule_edit->button->isHidden() && editor.mail_page->cc_edit->button->isHidden());
    }

    // Each row sets the recipient mode, the sender and subject rules and book 20's rows, plus the
    // expected address_book_id message (empty means the source check passes).
    void source_rules_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("message");
        // Two rows whose emails and customer_ids are all distinct.
        const QString rows = R"([{"customer_id": "C1", "email": "ann@example.test"}, {"customer_id": "C2", "email": "bo@example.test"}])";
        QTest::newRow("static, no placeholders") << "static" << "@example\\.test$" << "" << rows << "";
        // The recipient mode is chosen on the next page; its check asks for it there.
        QTest::newRow("static with a book chosen") << "static" << "{email}" << "" << rows << "";
        // An unknown placeholder is rejected even in static mode.
        QTest::newRow("static, unknown field") << "static" << "{phone}" << "" << rows
            << "Sender rule uses unknown field 'phone'.";
        // A rule of only spaces counts as no rule.
        QTest::newRow("book mode, no rule") << "address_book" << " " << "" << rows
            << "Configure at least one sender, subject, or body rule when this workflow uses an address book.";
        // Date variables are not fields on this check, so "dd" is unknown here.
        QTest::newRow("book mode, date variable") << "address_book" << "" << "{dd}" << rows
            << "Subject rule uses unknown field 'dd'.";
        // A placeholder with a "|" fallback raises no error.
        QTest::newRow("fallback is not seen") << "address_book" << "" << "{company|none}" << rows << "";
        QTest::newRow("sender column valid and unique") << "address_book" << "{email}" << "{customer_id}" << rows << "";
        // Rows are numbered from 1, so the third entry is "Row 3".
        QTest::newRow("empty sender cell")
            << "address_book" << "{email}" << ""
            << R"([{"email": "a@x.io"}, {"email": "b@x.io"}, {"email": ""}])"
            << "Sender rule field 'email' must contain an email address in every address-book entry. Row 3 is empty.";
        QTest::newRow("sender addresses differ in case only")
            << "address_book" << "{email}" << "" << R"([{"email": "A@x.io"}, {"email": "a@X.io"}])"
            << "Sender rule field 'email' must be unique across address-book entries. Duplicate values: a@X.io.";
        // Subject-rule fields must be unique too, but need not be addresses; the later "c1" is
        // reported.
        QTest::newRow("subject column repeated")
            << "address_book" << "" << "{customer_id}" << R"([{"customer_id": "C1"}, {"customer_id": "c1"}])"
            << "Subject rule field 'customer_id' must be unique across address-book entries. Duplicate values: c1.";
    }
    // Builds an editor whose only possible source error is the book check, and compares that error
    // to the row.
    void source_rules() {
        QFETCH(QString, mode);
        QFETCH(QString, sender);
        QFETCH(QString, subject);
        QFETCH(QString, rows);
        QFETCH(QString, message);
        Mailboxes mailboxes;
        WorkflowEditorInputs inputs = mailboxes.inputs();
        // Only book 20's rows are replaced; its columns stay as sample_inputs defines them.
        inputs.address_book_rows[20].clear();
        for (const Json &row : Json::parse(rows.toStdString())) inputs.address_book_rows[20].push_back(row);
        RespondEmailWorkflowDialog editor(std::nullopt, inputs);
        // Scanning and adding INBOX satisfies the folder check, so no folder error can appear.
        choose(editor.basics->imap_combo, 5);
        editor.source_page->scan_folders();
        editor.source_page->source_folders_field->append_value(QStringLiteral("INBOX"));
        choose(editor.basics->address_book_combo, 20);
        // The mode is chosen before the rules are typed, as a user on a later page would leave it.
        choose(editor.mail_page->recipient_mode_combo, mode);
        editor.source_page->sender_rule_edit->setText(sender);
        editor.source_page->subject_rule_edit->setText(subject);
        const FieldErrors errors = editor._validate_source_step().field_errors;
        QCOMPARE(errors.value(QStringLiteral("address_book_id")), message);
        // Exactly one error when a message is expected, none otherwise.
        QCOMPARE(errors.size(), std::size_t(message.isEmpty() ? 0 : 1));
    }

    // Each row gives the action, recipient mode, sender rule and To, plus the full list of
    // expected mail-page errors.
    void mail_checks_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("forward, empty To") << "forward" << "static" << "" << ""
            << QStringList({"recipient_to=Enter at least one recipient for Forward mail or Send mail."});
        QTest::newRow("send without template") << "send" << "static" << "" << "a@x.io"
            << QStringList({"template_id=Respond to Emails workflow action 'Send mail' requires a selected mail template."});
        // An empty To is accepted for reply, which goes to the sender.
        QTest::newRow("reply, empty To") << "reply" << "static" << "" << "" << QStringList();
        // A To kept from before the switch to reply is still validated.
        QTest::newRow("reply, invalid To kept") << "reply" << "static" << "" << "not-an-address"
            << QStringList({"recipient_to=Use a valid email address."});
        // Book mode needs a placeholder in some rule for To to resolve.
        QTest::newRow("book mode, no rule placeholder") << "send" << "address_book" << "@x\\.io$" << ""
            << QStringList({"recipient_to=Add one address-book field to sender, subject, or body rule."});
        QTest::newRow("book mode, To from the book") << "forward" << "address_book" << "{email}" << "{email}" << QStringList();
        // A placeholder in the rule under static mode is reported under recipient_mode, naming
        // both pages.
        QTest::newRow("static mode, rule field") << "forward" << "static" << "{email}" << "a@x.io"
            << QStringList({"recipient_mode=Sender rule uses an address-book field, but Recipient mode is 'Static'. Choose "
                            "'Address book' here, or remove the field from the rule on the page 'Mailbox Source'."});
        // The mail check runs the sender rule's book checks again, so a mode switched after
        // passing the source page is still caught; row 1 of book 20 has no "cc" value.
        QTest::newRow("book mode chosen after the source page") << "forward" << "address_book" << "{cc}" << "a@x.io"
            << QStringList({"address_book_id=Sender rule field 'cc' must contain an email address in every address-book "
                            "entry. Row 1 is empty."});
    }
    // Sets each row's values and compares every error of the mail check.
    void mail_checks() {
        QFETCH(QString, action);
        QFETCH(QString, mode);
        QFETCH(QString, rule);
        QFETCH(QString, to);
        QFETCH(QStringList, errors);
        Mailboxes mailboxes;
        RespondEmailWorkflowDialog editor(std::nullopt, mailboxes.inputs());
        choose(editor.basics->address_book_combo, 20);
        // The template stays unchosen only for the row that tests its absence.
        if (QTest::currentDataTag() != QLatin1String("send without template")) choose(editor.basics->template_combo, 10);
        choose(editor.reply_page->response_mode_combo, action);
        choose(editor.mail_page->recipient_mode_combo, mode);
        editor.source_page->sender_rule_edit->setText(rule);
        editor.mail_page->to_edit->setText(to);
        QCOMPARE(listed(editor._validate_mail().field_errors), errors);
    }
};

// QTEST_MAIN supplies main() and an application object; the .moc include builds the meta-object
// for this Q_OBJECT class, which is declared in a .cpp.
QTEST_MAIN(RespondEditorTest)
#include "tst_respond_editor.moc"
