// The respond runner against real servers: Dovecot holds the incoming mail, the SMTP test
// server receives the answers.

#include "envelorix/core/errors.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/respond/selection.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/mail/mail_text.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Returns the decoded text of the first leaf that is text/plain and has no file name, so a
// plain-text attachment such as invoice.txt is never taken for the body. CRLF line ends become
// "\n", so the tests can compare against literal strings written with "\n". If no leaf qualifies,
// the result is an empty QString, which startsWith and contains checks then reject.
QString text_body(const QByteArray &mail) {
    for (const MimePartInfo &part : mime_leaves(mail))
        if (part.content_type == QLatin1String("text/plain") && part.filename.isEmpty())
            return QString::fromUtf8(part.decoded).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return {};
}

// Collects the file name of every leaf that has one, in the order mime_leaves yields them. Leaves
// without a file name, such as the body text, are left out. The answers test compares this list
// exactly, so both the count and the order of attachments matter.
QStringList attachment_names(const QByteArray &mail) {
    QStringList names;
    for (const MimePartInfo &part : mime_leaves(mail))
        if (!part.filename.isEmpty()) names << part.filename;
    return names;
}

// Gives the decoded bytes of the first leaf whose file name equals `name` exactly, with case
// counting. If no leaf matches, it returns an empty QByteArray, so a QCOMPARE against the expected
// content fails rather than passing by accident.
QByteArray attachment_content(const QByteArray &mail, const QString &name) {
    for (const MimePartInfo &part : mime_leaves(mail))
        if (part.filename == name) return part.decoded;
    return {};
}

QString addresses(QStringList list) {
    list.sort();
    return list.join(QLatin1Char(','));
}

}  // namespace

// The SMTP and IMAP servers live as long as the test object and are started once. Each slot builds
// its own Setup, so every test gets a fresh store, engine, IMAP user and workflow on the shared
// servers.
class RespondEmailTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    // Test users are added per Setup, so the messages of one test sit in a mailbox no other test
    // reads.
    ImapTestServer _imap;
    // Toggled with set_failing. init switches it off before every test, so a test that leaves the
    // store refusing writes cannot affect the next one.
    StoreWriteFault _fault;

    // The scene of a test, built on this program's servers.
    struct Setup : RespondScene {
        // Passes this object's two servers into RespondScene. As a nested type, Setup can reach
        // the private members _smtp and _imap.
        Setup(RespondEmailTest &test, const Json &overrides,
              const QString &template_subject = QStringLiteral("Thanks {sender_name}"))
            : RespondScene(test._smtp, test._imap, overrides, template_subject) {}
    };

    // Puts the raw message into a folder of this Setup's own user. The default INBOX matches the
    // source_paths that RespondScene writes into every workflow.
    void deliver(const Setup &setup, const QByteArray &mail, const QString &folder = QStringLiteral("INBOX")) {
        _imap.deliver(setup.user, folder, mail);
    }

private Q_SLOTS:
    // The CA is trusted before anything connects, because the scene's SMTP account uses starttls.
    // Each step returns an error text that is empty on success, and a failing QVERIFY2 here stops
    // the whole test case.
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Runs before every test function and before every data row.
    void init() {
        // Drops the mail received so far, so each test and row counts only its own answers.
        _smtp.clear();
        _fault.set_failing(false);
    }

    // --- Answers -------------------------------------------------------------------------------

    void answers_data() {
        // Each row gives the workflow's overrides, the template subject and the incoming From and
        // Subject, then what the single answer must look like.
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("template_subject");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("rcpts");
        QTest::addColumn<QString>("sent_subject");
        QTest::addColumn<QString>("text_start");
        QTest::addColumn<QStringList>("attachments");
        QTest::addColumn<QString>("delivery");  // status | detail
        // Lists both a fixed address and the sender placeholder in To, plus a fixed Cc. The rows
        // show which of these each mode uses. A reply goes to the sender and keeps the Cc. Send
        // goes to all three. Forward replaces this block with its own To.
        const QString static_to =
            QStringLiteral(R"("recipients": {"to": "team@example.test, {sender_email}", "cc": "cc@example.test"})");
        // The mode is written with spaces and a capital letter, yet the row expects a reply, so
        // the mode is matched after trimming and without regard to case. {sender_name} takes the
        // From display name, "Ann Smith".
        QTest::newRow("reply goes to the sender only, Cc stays")
            << "{" + static_to + R"(, "actions": {"action_mode": " Reply "}})" << "Thanks {sender_name}"
            << "Ann Smith <ann@example.test>" << "Invoice 42" << "ann@example.test,cc@example.test"
            << "Thanks Ann Smith" << "Hello Ann Smith, about: Invoice 42" << QStringList{"terms.txt"}
            << "replied|Reply sent successfully.";
        QTest::newRow("reply with a blank subject takes Re:")
            << "{" + static_to + R"(, "actions": {"action_mode": "reply"}})" << "" << "ann@example.test"
            << "Invoice 42" << "ann@example.test,cc@example.test" << "Re: Invoice 42"
            << "Hello ann@example.test" << QStringList{"terms.txt"} << "replied|Reply sent successfully.";
        // An existing "rE:" prefix, in any case, is kept as it stands, and no second prefix is
        // added.
        QTest::newRow("reply keeps an existing re: prefix")
            << "{" + static_to + R"(, "actions": {"action_mode": "reply"}})" << "" << "ann@example.test"
            << "rE: Invoice 42" << "ann@example.test,cc@example.test" << "rE: Invoice 42" << "Hello"
            << QStringList{"terms.txt"} << "replied|Reply sent successfully.";
        // Send resolves the whole To list, placeholder included, and adds the Cc. The three
        // envelope recipients are compared after sorting.
        QTest::newRow("send to the resolved recipients")
            << "{" + static_to + R"(, "actions": {"action_mode": "send"}})" << "New mail from {sender_name}"
            << "Ann Smith <ann@example.test>" << "Invoice 42" << "ann@example.test,cc@example.test,team@example.test"
            << "New mail from Ann Smith" << "Hello Ann Smith" << QStringList{"terms.txt"}
            << "sent|send completed successfully.";
        // An empty action mode is expected to forward. The template subject "unused" is ignored,
        // and the subject becomes "Fwd: " plus the original. The forward quotes the original's
        // headers in the body and carries invoice.txt from the incoming mail, not the fixed
        // terms.txt.
        QTest::newRow("forward carries the incoming attachment, not the fixed ones")
            << R"({"recipients": {"to": "team@example.test"}, "actions": {"action_mode": ""}})" << "unused"
            << "Ann Smith <ann@example.test>" << "Invoice 42" << "team@example.test" << "Fwd: Invoice 42"
            << "---------- Forwarded message ----------\nFrom: Ann Smith <ann@example.test>\n"
               "Date: Mon, 6 May 2024 10:00:00 +0000\nSubject: Invoice 42\nTo: Shop <shop@example.test>\n\nPlease pay"
            << QStringList{"invoice.txt"} << "sent|forward completed successfully.";
        // An upper-case "FWD:" prefix is kept, just as "rE:" is kept for replies.
        QTest::newRow("forward keeps an existing fwd: prefix")
            << R"({"recipients": {"to": "team@example.test"}, "actions": {"action_mode": "forward"}})" << ""
            << "ann@example.test" << "FWD: Invoice 42" << "team@example.test" << "FWD: Invoice 42"
            << "---------- Forwarded message ----------" << QStringList{"invoice.txt"}
            << "sent|forward completed successfully.";
    }
    // The same incoming message and the same fixed file serve every row. Only the config, the
    // template subject, the From and the Subject change.
    void answers() {
        QFETCH(QString, config);
        QFETCH(QString, template_subject);
        QFETCH(QString, from);
        QFETCH(QString, subject);
        QFETCH(QString, rcpts);
        QFETCH(QString, sent_subject);
        QFETCH(QString, text_start);
        QFETCH(QStringList, attachments);
        QFETCH(QString, delivery);
        // A fixed attachment is written to a temporary folder, and its path goes into fixed_files.
        // The reply and send rows expect it. The forward rows expect it to be left out.
        QTemporaryDir fixed;
        QFile terms(fixed.filePath(QStringLiteral("terms.txt")));
        QVERIFY(terms.open(QIODevice::WriteOnly));
        terms.write("terms");
        terms.close();
        Json overrides = parsed(config);
        // Every row adds the lower-case rule "invoice". It must match the subject "Invoice 42",
        // because each row expects one match.
        overrides["mailbox"]["subject_regex"] = "invoice";
        overrides["attachments"]["fixed_files"] = Json::array({terms.fileName()});
        Setup setup(*this, overrides, template_subject);
        // The incoming mail has a Message-ID, which the threading headers and the run memory are
        // checked against, and one attachment, invoice.txt.
        deliver(setup, incoming_mail(from, subject, QStringLiteral("Please pay"), QStringLiteral("<m1@example.test>"),
                                     {{QStringLiteral("invoice.txt"), "the invoice"}}));

        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        // The returned summary says "email", while the stored run record checked below says
        // "emails". Each text is compared exactly as written.
        QCOMPARE(result.summary, QStringLiteral("Matched 1 email"));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        const QByteArray &mail = mails[0].data;
        // rcpt_tos holds the envelope recipients the server received. These can differ from the To
        // and Cc headers, as the reply rows show.
        QCOMPARE(addresses(mails[0].rcpt_tos), rcpts);
        QCOMPARE(top_header(mail, "Subject"), sent_subject);
        // Every mode threads its answer to the incoming message, including send and forward.
        // In-Reply-To and References both carry exactly the incoming Message-ID.
        QCOMPARE(top_header(mail, "In-Reply-To"), QStringLiteral("<m1@example.test>"));
        QCOMPARE(top_header(mail, "References"), QStringLiteral("<m1@example.test>"));
        // The check uses startsWith because the body may go on past the expected start. If it
        // fails, the whole decoded body is printed.
        QVERIFY2(text_body(mail).startsWith(text_start), qPrintable(text_body(mail)));
        QCOMPARE(attachment_names(mail), attachments);

        // One answering run leaves exactly one run record.
        const auto runs = setup.storage->list_workflow_runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].summary, QStringLiteral("Matched 1 emails"));
        const Json stats = parsed(runs[0].stats_json);
        // The delivery column's prefix tells a reply from everything else. A reply counts as
        // replied 1 and sent 0. Send and forward count as replied 0 and sent 1. Both stats default
        // to -1, so a missing key fails.
        const bool reply = delivery.startsWith(QLatin1String("replied"));
        QCOMPARE(stats.value("replied", -1), reply ? 1 : 0);
        QCOMPARE(stats.value("sent", -1), reply ? 0 : 1);
        const Json entry = stats["delivery_details"].at(0);
        // Status and detail are joined with "|" the same way the delivery column is written, so
        // one compare checks both.
        QCOMPARE(json_text(entry, "status") + "|" + json_text(entry, "detail"), delivery);
        QCOMPARE(json_text(entry, "reference"), subject + " | " + from + " | Mon, 6 May 2024 10:00:00 +0000");
        // Each row sends exactly one file: terms.txt for reply and send, invoice.txt for forward.
        QCOMPARE(entry["attachments"].size(), std::size_t(1));
        // The run memory keys a message by "message-id:" followed by its Message-ID header as
        // received.
        QVERIFY(setup.processed_messages().contains("message-id:<m1@example.test>"));
    }

    // A message the run cannot answer for a reason of its own is set aside and named, and is
    // tried again by the next run; a workflow that cannot answer any message fails the run.
    void refused_answers_data() {
        // set_aside marks an error that belongs to one message and is reported with its folder and
        // UID. When it is false, the whole workflow is refused and the detail is the error text
        // alone.
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("set_aside");
        // A From header that holds two addresses leaves no single sender to reply to.
        QTest::newRow("reply to a sender that names two addresses")
            << R"({"actions": {"action_mode": "reply"}})" << "<a@example.test, b@example.test>"
            << "The matching email has no sender address to reply to." << true;
        // A From without an @ gives no address at all. The row expects the same error as two
        // addresses.
        QTest::newRow("reply to a sender without an address")
            << R"({"actions": {"action_mode": "reply"}})" << "Undisclosed"
            << "The matching email has no sender address to reply to." << true;
        // To holds only the placeholder {company}, and there is no address book to fill it, so
        // nothing resolves for this message.
        QTest::newRow("send without a recipient")
            << R"({"actions": {"action_mode": "send"}, "recipients": {"to": "{company}"}})" << "ann@example.test"
            << "No recipient could be resolved for this matching email. Check the address-book lookup and To field."
            << true;
        // Without a template, the reply mode cannot answer any message. The run fails as a whole,
        // and the message is not set aside.
        QTest::newRow("reply without a template")
            << R"({"actions": {"action_mode": "reply"}, "template": {"template_id": null}})" << "ann@example.test"
            << "Respond to Emails workflow action 'Reply to sender' requires a selected mail template." << false;
    }
    void refused_answers() {
        QFETCH(QString, config);
        QFETCH(QString, from);
        QFETCH(QString, error);
        QFETCH(bool, set_aside);
        Json overrides = parsed(config);
        // The rule "." matches any non-empty subject, so the single message always reaches the
        // answering step.
        overrides["mailbox"]["subject_regex"] = ".";
        Setup setup(*this, overrides);
        // The message is the only one in the new user's INBOX, which is why the expected detail
        // names UID 1.
        deliver(setup, incoming_mail(from, QStringLiteral("Question"), QStringLiteral("Hi"), QStringLiteral("<q@x.test>")));
        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        if (set_aside) {
            // The reason's full stop ends the sentence that names it.
            QVERIFY2(result.detail.endsWith(QStringLiteral("INBOX, UID 1: ") + error), qPrintable(result.detail));
            // Guards against a doubled full stop where the reason's own period meets the sentence
            // that names it.
            QVERIFY2(!result.detail.endsWith(QStringLiteral("..")), qPrintable(result.detail));
            // The stat defaults to -1, so it must exist and count exactly the one message set
            // aside.
            QCOMPARE(result.stats.value("error_messages", -1), 1);
        } else {
            QCOMPARE(result.detail, error);
        }
        // Neither kind of refusal sends anything.
        QVERIFY(_smtp.received().empty());
        // Nothing is remembered, so a later run tries the message again.
        QVERIFY(setup.processed_messages().empty());  // tried again by the next run
    }

    // "archive" is none of reply, send or forward. The message counts as matched, but the run is
    // idle, sends nothing, remembers nothing and stores no run record.
    void other_action_mode_answers_nothing() {
        Setup setup(*this, parsed(R"({"actions": {"action_mode": "archive"}, "mailbox": {"sender_regex": "ann"}})"));
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Hi"), QStringLiteral("x"),
                                     QStringLiteral("<o@x.test>")));
        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked mailbox, no response sent"));
        QCOMPARE(result.stats.value("matched", -1), 1);
        QVERIFY(_smtp.received().empty());
        QVERIFY(setup.processed_messages().empty());
        QVERIFY(setup.storage->list_workflow_runs().empty());
    }

    // --- Rules ---------------------------------------------------------------------------------

    void rules_data() {
        // Every row runs against the same incoming message, built in rules below.
        QTest::addColumn<QString>("mailbox");
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<QString>("rows");  // empty: no address book
        QTest::addColumn<QString>("outcome");  // "sent: rcpts", "none" or the error text
        // Bob's company holds a comma. It must be used as one literal value, not split into
        // alternatives the way a rule's own comma-separated list is.
        const QString two_rows = QStringLiteral(
            R"([{"email": "ann@example.test", "company": "Acme", "customer_id": "C1"},
                {"email": "bob@example.test", "company": "Smith, John", "customer_id": "C2"}])");
        // In address-book mode, the recipient is taken from the selected row's email column.
        const QString book_mode = QStringLiteral(R"({"mode": "address_book", "to": "{email}"})");
        // With all three rules blank, the single message from a person is answered at the default
        // To.
        QTest::newRow("no rules answer every person-written mail") << "{}" << "{}" << "" << "sent: to@example.test";
        QTest::newRow("sender rule") << R"({"sender_regex": "@example\\.test>$"})" << "{}" << "" << "sent: to@example.test";
        QTest::newRow("sender rule misses") << R"({"sender_regex": "@other\\.test"})" << "{}" << "" << "none";
        // The rule lists alternatives separated by commas. "receipt" matches "Receipt (Smith,
        // John)" although the case differs, and one alternative matching is enough.
        QTest::newRow("subject alternatives") << R"({"subject_regex": "receipt, ORDER"})" << "{}" << ""
                                              << "sent: to@example.test";
        // "order" is not in the subject, so the body rule matching "urgent" or not cannot rescue
        // the message.
        QTest::newRow("all set rules must hold")
            << R"({"subject_regex": "order", "body_regex": "urgent"})" << "{}" << "" << "none";
        // "^please" matches the start of the body "Please pay C1", so the body rule also ignores
        // case.
        QTest::newRow("body rule") << R"({"body_regex": "^please"})" << "{}" << "" << "sent: to@example.test";
        // {email} is replaced by each row's value in turn. Only Ann's row matches the sender, so
        // her address is the recipient.
        QTest::newRow("address-book row by sender")
            << R"({"sender_regex": "{email}"})" << book_mode << two_rows << "sent: ann@example.test";
        // Once Ann's row is selected by the sender, its customer_id "C1" must also be found in the
        // body "Please pay C1".
        QTest::newRow("row values reach the other rules")
            << R"({"sender_regex": "{email}", "body_regex": "{customer_id}"})" << book_mode << two_rows
            << "sent: ann@example.test";
        // The sender selects Ann's row, but her company "Acme" is not in the subject. No row
        // passes every rule, so nothing is sent.
        QTest::newRow("the selected row must pass every rule")
            << R"({"sender_regex": "{email}", "subject_regex": "{company}"})" << book_mode << two_rows << "none";
        // The escaped parentheses wrap the company. Bob's "Smith, John" must stay whole to match
        // "(Smith, John)" in the subject, which selects Bob as the recipient.
        QTest::newRow("row value with a comma is one literal")
            << R"x({"subject_regex": "\\({company}\\)"})x" << book_mode << two_rows << "sent: bob@example.test";
        // The only row is zed's, which is not the sender. Finding no row leaves the mail alone
        // instead of failing the run.
        QTest::newRow("no row found") << R"({"sender_regex": "{email}"})" << book_mode
                                      << R"([{"email": "zed@example.test"}])" << "none";
        // "ann" is a fixed rule that only filters. The {company} rule picks Bob's row through
        // "Smith, John", so the answer goes to Bob although Ann wrote.
        QTest::newRow("a fixed rule filters, the placeholder rule selects the row")
            << R"({"sender_regex": "ann", "subject_regex": "{company}"})" << book_mode << two_rows
            << "sent: bob@example.test";
        // The fixed sender rule fails first, so the placeholder rule never gets to pick a row.
        QTest::newRow("a failing fixed rule leaves the mail alone")
            << R"({"sender_regex": "@other\\.test", "subject_regex": "{company}"})" << book_mode << two_rows << "none";
        // Both rows share customer_id C1, but only the email column takes part in a rule, so only
        // Ann's row is selected.
        QTest::newRow("the rule's row answers, whatever other columns repeat")
            << R"({"sender_regex": "{email}"})" << book_mode
            << R"([{"email": "ann@example.test", "customer_id": "C1"}, {"email": "bob@example.test", "customer_id": "C1"}])"
            << "sent: ann@example.test";
        // "Receipt" and "Smith" both occur in "Receipt (Smith, John)", so two rows pass and the
        // run fails, naming the count.
        QTest::newRow("two rows passing every placeholder rule are ambiguous")
            << R"({"subject_regex": "{company}"})" << book_mode
            << R"([{"email": "ann@example.test", "company": "Receipt"}, {"email": "bob@example.test", "company": "Smith"}])"
            << "Responder address-book lookup is ambiguous for workflow 'Responder'. The configured "
               "sender/subject/body trigger matched 2 rows.";
        QTest::newRow("static mode with a placeholder uses the rows")
            << R"({"sender_regex": "{email}"})" << R"({"to": "{company}@example.test"})" << two_rows
            << "sent: Acme@example.test";
        // With no book, the {email} rule cannot select a row, and the row expects no answer rather
        // than an error.
        QTest::newRow("static mode with a placeholder but no book") << R"({"sender_regex": "{email}"})" << "{}" << ""
                                                                  << "none";
        // Address-book mode with only fixed rules has nothing to choose a row with, so the run
        // fails with this text.
        QTest::newRow("address-book mode needs a placeholder")
            << R"({"sender_regex": "ann"})" << book_mode << two_rows
            << "Add one address-book field to sender, subject, or body rule.";
        // Address-book mode with a placeholder but no book selected fails with its own text.
        QTest::newRow("address-book mode needs a book")
            << R"({"sender_regex": "{email}"})" << book_mode << "" << "Select an address book for address-book mode.";
        // A sender-rule column must hold addresses only. Row numbering starts at 1, and the first
        // bad value, "Acme", is named.
        QTest::newRow("sender column must hold addresses")
            << R"({"sender_regex": "{company}"})" << book_mode << two_rows
            << "Sender rule field 'company' must contain only valid email addresses in the address book. Row 1 has "
               "an invalid value: Acme.";
        // A value of a single space counts as empty, and the error names row 2.
        QTest::newRow("sender column may not be empty")
            << R"({"sender_regex": "{email}"})" << book_mode << R"([{"email": "a@x.io"}, {"email": " "}])"
            << "Sender rule field 'email' must contain an email address in every address-book entry. Row 2 is empty.";
        QTest::newRow("sender column values unique in any case")
            << R"({"sender_regex": "{email}"})" << book_mode
            << R"([{"email": "a@x.io"}, {"email": "A@X.io"}, {"email": "A@X.io"}, {"email": "b@x.io"}])"
            << "Sender rule field 'email' must be unique across address-book entries. Duplicate values: A@X.io.";
        // C1 and c1 collide and are reported as "c1". The two empty customer_id values are not
        // named as duplicates.
        QTest::newRow("subject column values unique")
            << R"({"sender_regex": "ann", "subject_regex": "{customer_id}"})" << book_mode
            << R"([{"customer_id": "C1"}, {"customer_id": "c1"}, {"customer_id": ""}, {"customer_id": ""}])"
            << "Subject rule field 'customer_id' must be unique across address-book entries. Duplicate values: c1.";
    }
    // outcome is "none", "sent: " followed by the sorted recipients, or the exact error detail.
    void rules() {
        QFETCH(QString, mailbox);
        QFETCH(QString, recipients);
        QFETCH(QString, rows);
        QFETCH(QString, outcome);
        // Every row uses send mode, so the envelope recipients show which row, if any, was used.
        Json overrides = {{"mailbox", parsed(mailbox)}, {"recipients", parsed(recipients)},
                          {"actions", {{"action_mode", "send"}}}};
        // Rules a row leaves out are set blank, so only the row's own rules are in force, whatever
        // the default config holds.
        for (const char *rule : {"sender_regex", "subject_regex", "body_regex"})
            if (!overrides["mailbox"].contains(rule)) overrides["mailbox"][rule] = "";
        // The fallback To applies only when the row gives no "to" of its own.
        if (!overrides["recipients"].contains("to")) overrides["recipients"]["to"] = "to@example.test";
        Setup setup(*this, overrides);
        // An empty rows column means no address book is attached to the workflow.
        if (!rows.isEmpty()) setup.add_book(rows);
        deliver(setup, incoming_mail(QStringLiteral("Ann <ann@example.test>"), QStringLiteral("Receipt (Smith, John)"),
                                     QStringLiteral("Please pay C1"), QStringLiteral("<r@x.test>")));

        const WorkflowExecutionResult result = setup.run();
        const auto mails = _smtp.received();
        if (outcome == QLatin1String("none")) {
            QCOMPARE(result.status, QStringLiteral("idle"));
            QCOMPARE(result.summary, QStringLiteral("Checked mailbox, no response sent"));
            QVERIFY(mails.empty());
        } else if (outcome.startsWith(QLatin1String("sent: "))) {
            QCOMPARE(result.status, QStringLiteral("success"));
            QCOMPARE(mails.size(), std::size_t(1));
            // mid(6) drops the six characters of "sent: ", leaving the sorted recipient list to
            // compare.
            QCOMPARE(addresses(mails[0].rcpt_tos), outcome.mid(6));
        } else {
            QCOMPARE(result.status, QStringLiteral("error"));
            QCOMPARE(result.detail, outcome);
            QVERIFY(mails.empty());
        }
    }

    void checks_before_fetch_and_when_tested() {
        // In address-book mode, the recipient comes from the selected row's email column.
        const Json book_mode = {{"mode", "address_book"}, {"to", "{email}"}};
        // The column checks fail the run even with an empty mailbox ...
        {
            // A sender rule with a placeholder makes the book's sender column subject to checks
            // before any mail is read.
            Setup setup(*this, {{"mailbox", {{"sender_regex", "{email}"}}}, {"recipients", book_mode}});
            setup.add_book(QStringLiteral(R"([{"email": "a@x.io"}, {"email": "a@x.io"}])"));
            QCOMPARE(setup.run().status, QStringLiteral("error"));
        }
        // ... while a rule without placeholder fails only once a message is tested.
        Setup setup(*this, {{"mailbox", {{"sender_regex", "ann"}}}, {"recipients", book_mode}});
        // A valid book, but the only rule is fixed, so there is no placeholder to select a row.
        setup.add_book(QStringLiteral(R"([{"email": "a@x.io"}])"));
        // With nothing delivered yet, the missing placeholder is not noticed, and the run is idle.
        QCOMPARE(setup.run().status, QStringLiteral("idle"));
        // This message has no Message-ID. It is only here to be tested against the rules.
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Hi"), QStringLiteral("x")));
        // Once a message is tested, the missing placeholder is reported as the run's detail.
        QCOMPARE(setup.run().detail, QStringLiteral("Add one address-book field to sender, subject, or body rule."));
        // No IMAP account fails before anything is fetched.
        Workflow workflow = *setup.storage->get_workflow(*setup.workflow.id);
        // The run is expected to find no IMAP account under this id and to fail before fetching.
        workflow.imap_account_id = 999;
        setup.storage->save_workflow(workflow);
        QCOMPARE(setup.run().detail, QStringLiteral("Workflow requires an IMAP account"));
    }

    // --- Budget, duplicates and run memory ------------------------------------------------------

    void ten_newest_across_folders_and_the_cap() {
        // The source folders are INBOX, a blank entry and "Second". The rule "." matches every
        // subject.
        Setup setup(*this, parsed(R"({"mailbox": {"source_paths": ["INBOX", " ", "Second"], "subject_regex": "."},
                                      "recipients": {"to": "team@example.test"},
                                      "actions": {"action_mode": "send"}})"),
                    QStringLiteral("Answer {subject}"));
        _imap.create_folder(setup.user, QStringLiteral("Second"));
        // Fifteen messages in INBOX with subjects "Message 1" to "Message 15", then one in Second.
        for (int i = 1; i <= 15; ++i)
            deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Message %1").arg(i),
                                         QStringLiteral("x"), QStringLiteral("<n%1@x.test>").arg(i)));
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Other"), QStringLiteral("x"),
                                     QStringLiteral("<o@x.test>")),
                QStringLiteral("Second"));

        WorkflowExecutionResult result = setup.run();
        // A run reads at most ten messages. That is a read budget, not max_emails_per_run, which
        // is why limit_reached stays false.
        QCOMPARE(result.stats.value("matched", -1), 10);
        QCOMPARE(result.stats.value("limit_reached", true), false);
        QStringList subjects;
        for (const ReceivedMail &mail : _smtp.received()) subjects << top_header(mail.data, "Subject");
        QStringList expected;
        // Answers come newest first, "Answer Message 15" down to "Answer Message 6". Messages 1 to
        // 5 are left for the next run.
        for (int i = 15; i >= 6; --i) expected << QStringLiteral("Answer Message %1").arg(i);
        QCOMPARE(subjects, expected);
        QCOMPARE(_smtp.connections(), 1);  // ten answers, one SMTP session
        // ":2,S" is the Maildir seen flag in a file name. The message in Second has none because
        // the budget ran out in INBOX.
        QCOMPARE(_imap.message_files(setup.user, QStringLiteral("Second")).filter(QStringLiteral(":2,S")).size(), 0);

        // Next run: the five older ones remain, then the second folder; a cap of 1 stops after one.
        _smtp.clear();
        Workflow workflow = *setup.storage->get_workflow(*setup.workflow.id);
        // A cap of one answer per run is set on the stored workflow and saved before the next run.
        workflow.config["actions"]["max_emails_per_run"] = 1;
        setup.storage->save_workflow(workflow);
        result = setup.run();
        QCOMPARE(_smtp.received().size(), std::size_t(1));
        // The next run starts with the newest message not yet examined, Message 5.
        QCOMPARE(top_header(_smtp.received()[0].data, "Subject"), QStringLiteral("Answer Message 5"));
        QCOMPARE(result.summary, QStringLiteral("Matched 1 email (run limit reached)"));
        const auto runs = setup.storage->list_workflow_runs();
        // The stored run record uses "emails" even for one, and adds the limit note.
        QCOMPARE(runs.front().summary, QStringLiteral("Matched 1 emails (run limit reached)"));
        // The detail reports replies and separate emails apart. Send mode counts as 1 separate
        // outgoing email and 0 replies.
        QCOMPARE(runs.front().detail,
                 QStringLiteral("Matched 1 emails. Sent 0 replies and 1 separate outgoing emails. Skipped 0 messages "
                                "that were already handled earlier. Max emails per run was 1 and the limit was reached."));
    }

    // A forward keeps what the original held: a raw UTF-8 subject (RFC 6532), a file name
    // written as an encoded word, and an attached message, which goes on whole as one .eml
    // with its headers and text.
    void forward_keeps_what_the_original_held() {
        // The subject rule holds a non-ASCII word, so it must match the decoded subject.
        Setup setup(*this, parsed(R"({"recipients": {"to": "team@example.test"},
                                      "mailbox": {"subject_regex": "Köln"},
                                      "actions": {"action_mode": "forward"}})"));
        // ENVELORIX_SOURCE_DIR is a macro from the build, so the sample file is read from the
        // source tree, whatever the working directory.
        QFile original(QStringLiteral(ENVELORIX_SOURCE_DIR
                                      "/tests/data/messages/utf8_subject_encoded_name_attached_message.eml"));
        QVERIFY(original.open(QIODevice::ReadOnly));
        deliver(setup, original.readAll());

        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.summary, QStringLiteral("Matched 1 email"));
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        const QByteArray &mail = mails[0].data;
        // decoded_header_text makes the compare hold whether the subject went out as raw UTF-8 or
        // as an encoded word.
        QCOMPARE(decoded_header_text(top_header(mail, "Subject").toUtf8()), QStringLiteral("Fwd: fwd Grüße aus Köln"));
        const QString text = text_body(mail);
        // The quoted header block in the body shows the original subject decoded, between
        // newlines.
        QVERIFY2(text.contains(QStringLiteral("\nSubject: fwd Grüße aus Köln\n")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Liebe Grüße, die Übersicht")), qPrintable(text));

        // Two attachments in this order: the PDF under its decoded UTF-8 name, and the attached
        // message under the name the forward gives it.
        QCOMPARE(attachment_names(mail), (QStringList{"Übersicht.pdf", "attachment_4.eml"}));
        // The literal is split after the \xbc escape, because a following "b" is a hex digit and
        // would otherwise be read as part of the escape.
        QCOMPARE(attachment_content(mail, QStringLiteral("Übersicht.pdf")), QByteArray("%PDF-1.4\n% \xc3\xbc" "bersicht\n"));
        std::vector<MimePartInfo> attached;
        for (const MimePartInfo &part : mime_leaves(mail))
            if (part.filename == QLatin1String("attachment_4.eml")) attached.push_back(part);
        QCOMPARE(attached.size(), std::size_t(1));
        // The attached message goes on as message/rfc822 and is not flattened into its parts.
        QCOMPARE(attached[0].content_type, QStringLiteral("message/rfc822"));
        // The carried message is decoded and checked as a message of its own: headers, then body
        // text.
        const QByteArray &inner = attached[0].decoded;
        QCOMPARE(top_header(inner, "From"), QStringLiteral("Bob <bob@example.test>"));
        QCOMPARE(top_header(inner, "Subject"), QStringLiteral("Quarterly figures"));
        QCOMPARE(top_header(inner, "Message-ID"), QStringLiteral("<figures@example.test>"));
        QCOMPARE(text_body(inner), QStringLiteral("The figures for the quarter are final.\n"));
    }

    // Parts are written only for the message a run forwards, into a folder of its own that
    // no other account can have prepared, and nothing of them is left after the run. A
    // shared folder name another user created first (here a link to elsewhere) is not used.
    void forwarded_parts_stay_private_and_go_with_the_run() {
        // unread_only is off, so the second copy delivered later is fetched even if earlier mail
        // was marked.
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "invoice", "unread_only": false},
                                      "recipients": {"to": "team@example.test"},
                                      "actions": {"action_mode": "forward"}})"));
        QTemporaryDir elsewhere;
        // A symbolic link under the folder name the run's parts would go into is placed there
        // before the run starts.
        QVERIFY(QFile::link(elsewhere.path(), setup.incoming.filePath(QStringLiteral("envelorix-incoming"))));
        // No Message-ID: the message is known by its content, attachment names included.
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Invoice 7"), QStringLiteral("pay"),
                                     QString(), {{QStringLiteral("invoice.txt"), "the invoice"}}));
        deliver(setup, incoming_mail(QStringLiteral("news@example.test"), QStringLiteral("Newsletter"),
                                     QStringLiteral("read"), QStringLiteral("<n@x.test>"),
                                     {{QStringLiteral("big.bin"), QByteArray(4096, 'x')}}));

        WorkflowExecutionResult result = setup.run();
        // Only the invoice is sent.
        QCOMPARE(result.stats.value("sent", -1), 1);
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), std::size_t(1));
        QCOMPARE(attachment_content(mails[0].data, QStringLiteral("invoice.txt")), QByteArray("the invoice"));
        // After the run, the incoming folder holds just the planted link. Whatever folder the run
        // wrote parts to is gone, and QDir::System also lists the link entry.
        QCOMPARE(QDir(setup.incoming.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{"envelorix-incoming"});
        // Nothing was written through the link into the folder it points to.
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

        // The message reads the same before and after its parts were saved: another copy of
        // it is not answered.
        _smtp.clear();
        // The copy has the same content and no Message-ID. It is known by its content fingerprint
        // and counted as already processed.
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Invoice 7"), QStringLiteral("pay"),
                                     QString(), {{QStringLiteral("invoice.txt"), "the invoice"}}));
        result = setup.run();
        QCOMPARE(result.stats.value("already_processed", -1), 1);
        QVERIFY(_smtp.received().empty());
    }

    // A folder is read when the run reaches it: one that cannot be read fails the run after
    // the earlier folders' messages were answered, and those stay answered.
    void unreadable_folder_fails_after_the_earlier_folders() {
        // "Missing" is never created, so reading it fails after INBOX was handled.
        Setup setup(*this, parsed(R"({"mailbox": {"source_paths": ["INBOX", "Missing"], "subject_regex": "."},
                                      "recipients": {"to": "team@example.test"},
                                      "actions": {"action_mode": "send"}})"));
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order"), QStringLiteral("x"),
                                     QStringLiteral("<order@x.test>")));
        WorkflowExecutionResult result = setup.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QVERIFY2(result.detail.contains(QStringLiteral("Missing")), qPrintable(result.detail));
        // The INBOX answer went out before the failure and stays sent.
        QCOMPARE(_smtp.received().size(), std::size_t(1));
        QVERIFY(setup.processed_messages().contains("message-id:<order@x.test>"));
        // The answered message carries the seen flag, so it is marked before the run reaches the
        // missing folder.
        QCOMPARE(_imap.message_files(setup.user, QStringLiteral("INBOX")).filter(QStringLiteral(":2,S")).size(), 1);

        _smtp.clear();
        // The next run fails on the same folder, but it sends nothing, because the INBOX message
        // is remembered.
        QCOMPARE(setup.run().status, QStringLiteral("error"));
        QVERIFY(_smtp.received().empty());
    }

    void duplicates_across_folders_and_runs() {
        // unread_only is off, so every message is read whatever its flags.
        Setup setup(*this, parsed(R"({"mailbox": {"source_paths": ["INBOX", "Second"], "subject_regex": ".",
                                                  "unread_only": false},
                                      "recipients": {"to": "team@example.test"},
                                      "actions": {"action_mode": "forward"}})"));
        // Both folders start empty, so the first message delivered to each has UID 1.
        _imap.create_folder(setup.user, QStringLiteral("Second"));
        // UID 1 in each folder: two different messages whose attachments share a name.
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("From inbox"), QStringLiteral("a"),
                                     QStringLiteral("<a@x.test>"), {{QStringLiteral("report.txt"), "inbox report"}}));
        deliver(setup, incoming_mail(QStringLiteral("bob@example.test"), QStringLiteral("From second"), QStringLiteral("b"),
                                     QStringLiteral("<b@x.test>"), {{QStringLiteral("report.txt"), "second report"}}),
                QStringLiteral("Second"));
        // One message in both folders.
        const QByteArray copy = incoming_mail(QStringLiteral("cy@example.test"), QStringLiteral("Copy"),
                                              QStringLiteral("c"), QStringLiteral("<Dup@x.test>"));
        deliver(setup, copy);
        deliver(setup, copy, QStringLiteral("Second"));

        WorkflowExecutionResult result = setup.run();
        // Three answers (inbox, second, one copy) and one duplicate skipped. Same-numbered UIDs in
        // two folders are not mixed up.
        QCOMPARE(result.stats.value("sent", -1), 3);
        QCOMPARE(result.stats.value("already_processed", -1), 1);
        // Keyed by subject. Each forward must carry its own report.txt, although the two names are
        // the same.
        std::map<QString, QByteArray> reports;
        for (const ReceivedMail &mail : _smtp.received())
            reports[top_header(mail.data, "Subject")] = attachment_content(mail.data, QStringLiteral("report.txt"));
        QCOMPARE(reports.size(), std::size_t(3));
        QCOMPARE(reports[QStringLiteral("Fwd: From inbox")], QByteArray("inbox report"));
        QCOMPARE(reports[QStringLiteral("Fwd: From second")], QByteArray("second report"));
        // Three keys remembered: the two distinct messages and the copy once.
        QCOMPARE(setup.processed_messages().size(), std::size_t(3));

        // Examined messages are not read again, and another copy that arrives later is known
        // from the run memory.
        _smtp.clear();
        deliver(setup, copy);
        result = setup.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked mailbox, matching mail was already handled"));
        QCOMPARE(result.stats.value("already_processed", -1), 1);
        QVERIFY(_smtp.received().empty());
        // The idle run adds no run record, so only the first run's record remains.
        QCOMPARE(setup.storage->list_workflow_runs().size(), std::size_t(1));

        // Without duplicate prevention every message is read and answered again.
        Workflow workflow = *setup.storage->get_workflow(*setup.workflow.id);
        // With duplicate prevention off, all five messages are answered: three in INBOX (the
        // original, its first copy and the later copy) and two in Second.
        workflow.config["filters"]["duplicate_prevention"] = false;
        setup.storage->save_workflow(workflow);
        QCOMPARE(setup.run().stats.value("sent", -1), 5);
    }

    // Reading a message does not mark it: what a run leaves unanswered (past the cap, not
    // matching) stays unseen and the next runs still find it.
    void unanswered_messages_stay_unseen_data() {
        // Whether answered messages get the seen flag. The unanswered ones must stay unseen in
        // both rows.
        QTest::addColumn<bool>("mark_read");
        QTest::newRow("answered ones marked read") << true;
        QTest::newRow("nothing marked read") << false;
    }
    void unanswered_messages_stay_unseen() {
        QFETCH(bool, mark_read);
        // Only "Order" subjects match, unread mail only, one answer per run.
        Json overrides = parsed(R"({"mailbox": {"subject_regex": "^Order", "unread_only": true},
                                    "recipients": {"to": "team@example.test"},
                                    "actions": {"action_mode": "send", "max_emails_per_run": 1}})");
        overrides["actions"]["mark_mail_as_read"] = mark_read;
        Setup setup(*this, overrides, QStringLiteral("Answer {subject}"));
        for (int i = 1; i <= 3; ++i)
            deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order %1").arg(i),
                                         QStringLiteral("x"), QStringLiteral("<order%1@x.test>").arg(i)));
        deliver(setup, incoming_mail(QStringLiteral("news@example.test"), QStringLiteral("Newsletter"),
                                     QStringLiteral("x"), QStringLiteral("<news@x.test>")));

        // Four runs: one order per run, newest first. The fourth run finds only the newsletter.
        for (int run = 0; run < 4; ++run) setup.run();
        QStringList subjects;
        for (const ReceivedMail &mail : _smtp.received()) subjects << top_header(mail.data, "Subject");
        QCOMPARE(subjects, (QStringList{"Answer Order 3", "Answer Order 2", "Answer Order 1"}));
        const QStringList inbox = _imap.message_files(setup.user, QStringLiteral("INBOX"));
        // No move is configured, so all four messages stay in INBOX.
        QCOMPARE(inbox.size(), 4);
        // Seen flags appear only on the three answered orders when marking is on. The newsletter
        // is never flagged.
        QCOMPARE(inbox.filter(QStringLiteral(":2,S")).size(), mark_read ? 3 : 0);
    }

    // Mail the responder leaves alone (newsletters, automatic mail) does not use up the budget
    // of later runs: an order older than more than ten of them is answered within a few runs,
    // once, whatever arrives after it.
    void older_mail_is_reached_data() {
        // Whether only unread mail is fetched, and whether answered mail is marked read. Both
        // affect what a run can read.
        QTest::addColumn<bool>("unread_only");
        QTest::addColumn<bool>("mark_read");
        QTest::newRow("unread, marked read") << true << true;
        QTest::newRow("unread, not marked") << true << false;
        QTest::newRow("all messages") << false << true;
    }
    void older_mail_is_reached() {
        QFETCH(bool, unread_only);
        QFETCH(bool, mark_read);
        Json overrides = parsed(R"({"mailbox": {"subject_regex": "^Order"}, "recipients": {"to": "team@example.test"},
                                    "actions": {"action_mode": "send"}})");
        overrides["mailbox"]["unread_only"] = unread_only;
        overrides["actions"]["mark_mail_as_read"] = mark_read;
        Setup setup(*this, overrides, QStringLiteral("Answer {subject}"));
        // Odd-numbered newsletters carry Precedence: bulk, which makes them automatic. Even ones
        // are ordinary mail that simply does not match "^Order". Prepending header bytes works
        // because incoming_mail starts with header lines.
        const auto newsletters = [&](int from, int count) {
            for (int i = from; i < from + count; ++i) {
                const QByteArray headers = i % 2 ? QByteArray("Precedence: bulk\r\n") : QByteArray();
                deliver(setup, headers + incoming_mail(QStringLiteral("news@example.test"),
                                                       QStringLiteral("News %1").arg(i), QStringLiteral("x"),
                                                       QStringLiteral("<news%1@x.test>").arg(i)));
            }
        };
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order 1"), QStringLiteral("x"),
                                     QStringLiteral("<order1@x.test>")));
        // Twelve newsletters arrive after Order 1, more than the ten newest a run reads.
        newsletters(1, 12);
        for (int run = 0; run < 3; ++run) {
            setup.run();
            // Four more newsletters arrive after each run, so the newest slice never holds Order
            // 1.
            newsletters(100 + 4 * run, 4);  // more keeps arriving
        }
        // Order 2 arrives last, after every newsletter.
        deliver(setup, incoming_mail(QStringLiteral("bob@example.test"), QStringLiteral("Order 2"), QStringLiteral("x"),
                                     QStringLiteral("<order2@x.test>")));
        for (int run = 0; run < 3; ++run) setup.run();
        QStringList subjects;
        for (const ReceivedMail &mail : _smtp.received()) subjects << top_header(mail.data, "Subject");
        // Each order is answered exactly once, in the order they arrived.
        QCOMPARE(subjects, (QStringList{"Answer Order 1", "Answer Order 2"}));

        // A renumbered folder is read again from its newest message; the answered one among
        // them is known by its fingerprint.
        Workflow workflow = *setup.storage->get_workflow(*setup.workflow.id);
        // The run memory per folder lives under runtime.respond_examined_uids and records the
        // folder's UIDVALIDITY.
        Json &examined = workflow.config["runtime"]["respond_examined_uids"]["INBOX"];
        QVERIFY(examined.is_object());
        // Raising UIDVALIDITY by one makes the stored UIDs count for nothing, so the run reads
        // INBOX again from its newest message.
        examined["uidvalidity"] = examined["uidvalidity"].get<quint64>() + 1;
        setup.storage->save_workflow(workflow);
        const WorkflowExecutionResult again = setup.run();
        // The newest message is Order 2, which was already answered. When only unread mail is
        // fetched and answers are marked, it is never fetched, so nothing counts as already
        // processed.
        QCOMPARE(again.stats.value("already_processed", -1), unread_only && mark_read ? 0 : 1);
        QCOMPARE(_smtp.received().size(), std::size_t(2));
    }

    // More than a run's budget of new mail arrives before every run (appended, so UIDs follow
    // arrival): part of each budget still goes to the oldest messages no run examined, so an
    // older order is answered within a bounded number of runs, once; a fresh order among the
    // new mail is still answered in the run that finds it.
    void older_mail_is_reached_under_a_stream_data() {
        QTest::addColumn<bool>("unread_only");
        QTest::newRow("unread only") << true;
        QTest::newRow("all messages") << false;
    }
    void older_mail_is_reached_under_a_stream() {
        QFETCH(bool, unread_only);
        Json overrides = parsed(R"({"mailbox": {"subject_regex": "^Order"}, "recipients": {"to": "team@example.test"},
                                    "actions": {"action_mode": "send"}})");
        overrides["mailbox"]["unread_only"] = unread_only;
        Setup setup(*this, overrides, QStringLiteral("Answer {subject}"));
        int news = 0;
        // That many new unmatched messages, then the others given; an error text, empty on success.
        const auto arrive = [&](int count, const QList<QByteArray> &after = {}) {
            QList<QByteArray> mails;
            for (int i = 0; i < count; ++i, ++news)
                mails << incoming_mail(QStringLiteral("news@example.test"), QStringLiteral("News %1").arg(news),
                                       QStringLiteral("x"), QStringLiteral("<news%1@x.test>").arg(news));
            // The append keeps the list's order, so UIDs follow arrival. The result is an error
            // text, empty on success.
            return _imap.append(setup.user, QStringLiteral("INBOX"), mails + after);
        };
        const auto answers = [&] {
            QStringList subjects;
            for (const ReceivedMail &mail : _smtp.received()) subjects << top_header(mail.data, "Subject");
            return subjects;
        };
        const QByteArray old_order = incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order old"),
                                                   QStringLiteral("x"), QStringLiteral("<old@x.test>"));
        const QByteArray new_order = incoming_mail(QStringLiteral("bob@example.test"), QStringLiteral("Order new"),
                                                   QStringLiteral("x"), QStringLiteral("<new@x.test>"));
        // Five older newsletters, then the old order, then twelve newer ones. Each later run sees
        // twelve more arrive first.
        constexpr int older = 5, newer = 12, per_run = 12;
        // Both counts exceed the read budget, so neither the first run's newest slice nor a later
        // one's can reach the old order.
        static_assert(newer > RESPOND_MESSAGE_BUDGET && per_run > RESPOND_MESSAGE_BUDGET);
        // The two appends are joined as strings. An empty result means both succeeded.
        const QString first = arrive(older, {old_order}) + arrive(newer);
        QVERIFY2(first.isEmpty(), qPrintable(first));
        // The first run finds nothing left behind and reads the newest; the order and the
        // messages before it are left. From then on the oldest share reaches them in turn.
        constexpr int share = respond_oldest_share(RESPOND_MESSAGE_BUDGET);
        // One run goes to the newest slice. After that, the older messages plus the order, 5 + 1 =
        // 6, are taken share at a time, and (n + share - 1) / share rounds up. The compare holds
        // only if 6 messages take two shares.
        const int bound = 1 + (older + 1 + share - 1) / share;
        QCOMPARE(bound, 3);

        // 0 means the old order has not been answered yet.
        int answered_in = 0;
        // Two runs past the bound confirm that the old order is not answered a second time.
        for (int run = 1; run <= bound + 2; ++run) {
            if (run > 1) {
                // In run 2, the new order arrives after twelve newsletters and is the newest
                // message.
                const QString error = arrive(per_run, run == 2 ? QList<QByteArray>{new_order} : QList<QByteArray>{});
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
            const WorkflowExecutionResult result = setup.run();
            QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.detail));
            // The fresh order must be answered in the run that first sees it, despite the older
            // share.
            if (run == 2)
                QVERIFY2(answers().contains(QStringLiteral("Answer Order new")), qPrintable(answers().join(", ")));
            if (!answered_in && answers().contains(QStringLiteral("Answer Order old"))) answered_in = run;
        }
        QVERIFY2(answered_in >= 1 && answered_in <= bound,
                 qPrintable(QStringLiteral("the older order was answered in run %1 (0: never), expected by run %2")
                                .arg(answered_in)
                                .arg(bound)));
        // Each order is answered exactly once across all the runs.
        QCOMPARE(answers().count(QStringLiteral("Answer Order old")), 1);
        QCOMPARE(answers().count(QStringLiteral("Answer Order new")), 1);
    }

    // The memory of examined messages is capped in ranges. After a long stream has left many
    // gaps, the cap must not drop the oldest messages already examined, or the oldest share
    // reads them again and again and never gets further.
    void capped_memory_keeps_the_oldest_share_moving() {
        // unread_only is off, so examined-UID memory alone decides what a run skips.
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "^Order", "unread_only": false},
                                      "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "send"}})"),
                    QStringLiteral("Answer {subject}"));
        QCOMPARE(setup.run().status, QStringLiteral("idle"));  // notes the folder's UIDVALIDITY
        const auto news = [](int number) {
            return incoming_mail(QStringLiteral("news@example.test"), QStringLiteral("News %1").arg(number),
                                 QStringLiteral("x"), QStringLiteral("<news%1@x.test>").arg(number));
        };
        // UIDs 1 to 3 examined, 4 to 13 left behind, 14 the order, then 999 examined ones each
        // after one left behind: as many ranges as the memory keeps.
        QList<QByteArray> mails;
        // Appended in order to the fresh INBOX, these get UIDs 1 to 13, and the order gets 14.
        for (int uid = 1; uid <= 13; ++uid) mails << news(uid);
        mails << incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Order old"), QStringLiteral("x"),
                               QStringLiteral("<old@x.test>"));
        // "1:3" is a range entry. The rest are single UIDs.
        QStringList examined{QStringLiteral("1:3")};
        // UIDs 15 to 2012. The even ones are recorded as examined, and the odd ones are gaps left
        // behind. That gives 999 single entries plus "1:3", 1000 in all.
        for (int uid = 15; uid <= 2012; ++uid) {
            mails << news(uid);
            if (uid % 2 == 0) examined << QString::number(uid);
        }
        const QString appended = _imap.append(setup.user, QStringLiteral("INBOX"), mails);
        QVERIFY2(appended.isEmpty(), qPrintable(appended));
        QCOMPARE(examined.size(), 1000);
        Workflow workflow = *setup.storage->get_workflow(*setup.workflow.id);
        Json &entry = workflow.config["runtime"]["respond_examined_uids"]["INBOX"];
        QVERIFY(entry.is_object());
        // Stored as one comma list, for example "1:3,16,18,...,2012".
        entry["uids"] = examined.join(QLatin1Char(',')).toStdString();
        // found_up_to 2012 makes only UIDs above 2012 count as new mail.
        entry["found_up_to"] = 2012;
        setup.storage->save_workflow(workflow);

        // Ten left behind before the order: the oldest share reaches it in the third run.
        constexpr int share = respond_oldest_share(RESPOND_MESSAGE_BUDGET);
        // UIDs 4 to 13 plus the order at 14 are 11 messages. Rounded up in shares, they must take
        // three runs.
        const int bound = (10 + 1 + share - 1) / share;
        QCOMPARE(bound, 3);
        int number = 3000, answered_in = 0;
        for (int run = 1; run <= bound && !answered_in; ++run) {
            QList<QByteArray> arriving;
            // Twelve new messages per run exceed the read budget, so only the oldest share can
            // reach the order.
            for (int i = 0; i < 12; ++i) arriving << news(number++);
            const QString error = _imap.append(setup.user, QStringLiteral("INBOX"), arriving);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            const WorkflowExecutionResult result = setup.run();
            QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.detail));
            // The first answer of the test marks the run, and the loop stops there.
            if (!_smtp.received().empty()) answered_in = run;
        }
        QVERIFY2(answered_in >= 1, qPrintable(QStringLiteral("the order was not answered in %1 runs").arg(bound)));
        // The first message sent is the old order's answer, not one for any newsletter.
        QCOMPARE(top_header(_smtp.received().front().data, "Subject"), QStringLiteral("Answer Order old"));
    }

    // An answer that failed leaves its message unseen, so it is answered once the account works.
    void failed_answer_is_tried_again() {
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": ".", "unread_only": true},
                                      "recipients": {"to": "team@example.test"}, "actions": {"action_mode": "send"}})"));
        // Same server, wrong password, so every send fails at login.
        SMTPAccount broken = _smtp.account(QStringLiteral("starttls"), SmtpTestServer::USER, QStringLiteral("wrong"));
        broken.name = QStringLiteral("Broken");
        const qint64 broken_id = setup.storage->save_smtp_account(broken);
        Workflow workflow = *setup.storage->get_workflow(*setup.workflow.id);
        // The working account id is kept, to be restored after the failing run.
        const auto working_id = workflow.smtp_account_id;
        workflow.smtp_account_id = broken_id;
        setup.storage->save_workflow(workflow);
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Question"),
                                     QStringLiteral("x"), QStringLiteral("<q@x.test>")));

        QCOMPARE(setup.run().status, QStringLiteral("error"));
        // The failed answer leaves no seen flag. With unread_only on, that keeps the message in
        // reach of the next run.
        QVERIFY(_imap.message_files(setup.user, QStringLiteral("INBOX")).filter(QStringLiteral(":2,S")).isEmpty());
        workflow = *setup.storage->get_workflow(*setup.workflow.id);
        workflow.smtp_account_id = working_id;
        setup.storage->save_workflow(workflow);
        // With the working account back, the still-unseen message is answered.
        QCOMPARE(setup.run().status, QStringLiteral("success"));
        QCOMPARE(_smtp.received().size(), std::size_t(1));
    }

    // Mail a machine sent is never answered, so two responders cannot answer each other.
    void automatic_mail_is_not_answered_data() {
        // Headers are prepended to the message. from is its From address. answered tells whether a
        // reply is expected.
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("answered");
        QTest::newRow("written by a person") << QByteArray() << "ann@example.test" << true;
        // Auto-Submitted with the value "No" marks mail that is not automatic, so it is answered.
        QTest::newRow("marked as not automatic") << QByteArray("Auto-Submitted: No\r\n") << "ann@example.test" << true;
        QTest::newRow("out-of-office reply") << QByteArray("Auto-Submitted: auto-replied\r\n") << "ann@example.test"
                                             << false;
        // Parameters after ";" do not hide the automatic value.
        QTest::newRow("automatic with parameters")
            << QByteArray("Auto-Submitted: auto-generated; owner-email=\"x@y.test\"\r\n") << "ann@example.test" << false;
        QTest::newRow("bulk mail") << QByteArray("Precedence: bulk\r\n") << "ann@example.test" << false;
        QTest::newRow("list mail") << QByteArray("Precedence: LIST\r\n") << "ann@example.test" << false;
        QTest::newRow("junk mail") << QByteArray("Precedence: junk\r\n") << "ann@example.test" << false;
        QTest::newRow("quoted bulk") << QByteArray("Precedence: \"bulk\"\r\n") << "ann@example.test" << false;
        // Quotes, spaces and case around the Precedence value are ignored.
        QTest::newRow("quoted, spaced and upper case")
            << QByteArray("Precedence:   \" BULK \" \r\n") << "ann@example.test" << false;
        // Auto_Reply is written with an underscore and mixed case.
        QTest::newRow("automatic reply precedence") << QByteArray("Precedence: Auto_Reply\r\n") << "ann@example.test"
                                                    << false;
        // A Precedence value outside the automatic ones leaves the mail to be answered.
        QTest::newRow("other precedence") << QByteArray("Precedence: first-class\r\n") << "ann@example.test" << true;
        // List-Id on its own marks list mail.
        QTest::newRow("list id alone") << QByteArray("List-Id: News <news.example.test>\r\n") << "ann@example.test"
                                       << false;
        QTest::newRow("autoreply marker") << QByteArray("X-Autoreply: yes\r\n") << "ann@example.test" << false;
        // Both the header name and its value are matched without regard to case.
        QTest::newRow("autoreply marker in other case") << QByteArray("x-autoreply:  YES\r\n") << "ann@example.test"
                                                        << false;
        // An empty Return-Path is the sign of a bounce.
        QTest::newRow("bounce with an empty return path") << QByteArray("Return-Path: <>\r\n") << "ann@example.test"
                                                          << false;
        // Here the sender's address alone marks the mail, with no extra header.
        QTest::newRow("mailer daemon") << QByteArray() << "Mail Delivery System <MAILER-DAEMON@example.test>" << false;
        QTest::newRow("postmaster") << QByteArray() << "postmaster@example.test" << false;
        // The header the responder puts on its own answers, checked again in
        // own_answer_coming_back_is_not_answered.
        QTest::newRow("our own answer") << QByteArray("X-Envelorix-Generated: responder\r\n") << "ann@example.test"
                                        << false;
    }
    void automatic_mail_is_not_answered() {
        QFETCH(QByteArray, headers);
        QFETCH(QString, from);
        QFETCH(bool, answered);
        // Reply mode with no To set, so the answer goes to the From address.
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "."}, "actions": {"action_mode": "reply"}})"));
        deliver(setup, headers + incoming_mail(from, QStringLiteral("Away"), QStringLiteral("x"),
                                               QStringLiteral("<auto@x.test>")));
        const WorkflowExecutionResult result = setup.run();
        QCOMPARE(_smtp.received().size(), std::size_t(answered ? 1 : 0));
        // Automatic mail is not even counted as matched.
        QCOMPARE(result.stats.value("matched", -1), answered ? 1 : 0);
    }

    // An answer that went over but was never confirmed (the server answers too late, drops the
    // connection or never answers) may have been delivered: the run ends with the error, the
    // user is told the answer may have gone out, and the message is not answered again.
    void unconfirmed_answer_is_not_sent_again_data() {
        // Each row's sender is a recipient the SMTP test server handles in a special way. The
        // reply goes to it.
        QTest::addColumn<QString>("sender");
        QTest::newRow("answered too late") << SmtpTestServer::SLOW_RECIPIENT;
        QTest::newRow("dropped after the message") << SmtpTestServer::DROPPED_RECIPIENT;
        QTest::newRow("never answered") << SmtpTestServer::UNANSWERED_RECIPIENT;
    }
    void unconfirmed_answer_is_not_sent_again() {
        QFETCH(QString, sender);
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "."}, "actions": {"action_mode": "reply"}})"));
        // The engine is rebuilt with short SMTP timeouts. The options copy only the incoming
        // folder, not the scene's transport hook or reading callback.
        WorkflowServiceOptions options = test::engine_options();
        options.mail.incoming_temp_dir = setup.incoming.path();
        // Every SMTP wait is 10 seconds, except the wait for the answer after the message data,
        // which is 300 ms. The slow server then times out quickly.
        options.mail.smtp_timeouts = SmtpTimeouts::uniform(10000);
        options.mail.smtp_timeouts.data_end_ms = 300;
        // Replacing setup.engine makes setup.run use the new engine.
        setup.engine = std::make_shared<TestWorkflowService>(setup.storage, setup.logger,
                                                             [] { return QStringLiteral("en"); }, std::move(options));
        deliver(setup, incoming_mail(sender, QStringLiteral("Order"), QStringLiteral("x"), QStringLiteral("<slow@x.test>")));
        const WorkflowExecutionResult first = setup.run();
        QCOMPARE(first.status, QStringLiteral("error"));
        // The error says the server did not confirm the message.
        QVERIFY2(first.detail.contains(QStringLiteral("did not confirm")), qPrintable(first.detail));
        int warnings = 0;
        for (const EventRecord &event : setup.storage->list_events(100))
            warnings += event.event_type == QLatin1String("workflow_message_possibly_answered");
        // Exactly one warning event says the message may have been answered.
        QCOMPARE(warnings, 1);
        const WorkflowExecutionResult second = setup.run();
        // The second run does not reply again. The server holds only the first answer, the one it
        // never confirmed.
        QCOMPARE(second.stats.value("replied", -1), 0);
        QCOMPARE(_smtp.received().size(), std::size_t(1));
    }

    // The answers say they are automatic and ours; one that comes back is left alone.
    void own_answer_coming_back_is_not_answered() {
        // The answer is forwarded to the shop's own address, so it can come back as incoming mail.
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "."}, "recipients": {"to": "shop@example.test"},
                                      "actions": {"action_mode": "forward"}})"));
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Question"),
                                     QStringLiteral("x"), QStringLiteral("<q@x.test>")));
        QCOMPARE(setup.run().stats.value("sent", -1), 1);
        const QByteArray answer = _smtp.received().front().data;
        // Every answer carries Auto-Submitted: auto-replied and the responder's own header. These
        // mark it when it returns.
        QCOMPARE(top_header(answer, "Auto-Submitted"), QStringLiteral("auto-replied"));
        QVERIFY(!top_header(answer, "X-Envelorix-Generated").isEmpty());

        _smtp.clear();
        // The forward itself is delivered to INBOX, unchanged.
        deliver(setup, answer);
        const WorkflowExecutionResult result = setup.run();
        // The returning answer is left alone, and the run is idle.
        QCOMPARE(result.status, QStringLiteral("idle"));
        QVERIFY(_smtp.received().empty());
    }

    // --- Post-actions --------------------------------------------------------------------------

    // Each source folder is selected once: its messages are read, answered, marked and moved
    // before the run turns to the next folder, all on one login.
    void move_after_the_answer_data() {
        // One to three source folders. Each gets two messages.
        QTest::addColumn<QStringList>("folders");
        QTest::newRow("one folder") << QStringList{"INBOX"};
        QTest::newRow("two folders") << QStringList{"INBOX", "Second"};
        QTest::newRow("three folders") << QStringList{"INBOX", "Second", "Third"};
    }
    void move_after_the_answer() {
        QFETCH(QStringList, folders);
        // The target folder is written with spaces. The test creates "Processed" and expects the
        // messages there, so the name is trimmed.
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "."}, "recipients": {"to": "team@example.test"},
                                      "actions": {"action_mode": "send", "move_mail_to_folder": " Processed "}})"),
                    QStringLiteral("Answer {subject}"));
        // The source folders are replaced on the in-memory workflow, which RespondScene saved and
        // gave an id, and the workflow is saved again.
        setup.workflow.config["mailbox"]["source_paths"] = Json::array();
        for (const QString &folder : folders) setup.workflow.config["mailbox"]["source_paths"].push_back(folder);
        setup.storage->save_workflow(setup.workflow);
        // The target folder must exist before the run moves into it.
        _imap.create_folder(setup.user, QStringLiteral("Processed"));
        QStringList expected;
        for (const QString &folder : folders) {
            // INBOX always exists, so only the other folders are created.
            if (folder != QLatin1String("INBOX")) _imap.create_folder(setup.user, folder);
            for (const char *number : {"1", "2"}) {
                const QString subject = folder + QLatin1Char(' ') + QLatin1String(number);
                deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), subject, QStringLiteral("x"),
                                             QStringLiteral("<%1@x.test>").arg(subject.simplified().replace(' ', '.'))),
                        folder);
            }
            // Newest first within a folder, the folders in their order.
            expected << QStringLiteral("Answer %1 2").arg(folder) << QStringLiteral("Answer %1 1").arg(folder);
        }
        // Two messages per folder.
        const int messages = 2 * static_cast<int>(folders.size());
        QCOMPARE(setup.run().stats.value("sent", -1), messages);
        QStringList subjects;
        for (const ReceivedMail &mail : _smtp.received()) subjects << top_header(mail.data, "Subject");
        QCOMPARE(subjects, expected);
        // Moving empties every source folder.
        for (const QString &folder : folders) QVERIFY(_imap.message_files(setup.user, folder).isEmpty());
        const QStringList moved = _imap.message_files(setup.user, QStringLiteral("Processed"));
        QCOMPARE(moved.size(), messages);
        // Moved messages carry the seen flag in Processed.
        QCOMPARE(moved.filter(QStringLiteral(":2,S")).size(), messages);  // marked read
        // One login and one SELECT per folder serve the reading, the marking and the moving.
        QCOMPARE(imap_commands(*setup.written, "LOGIN "), 1);
        for (const QString &folder : folders)
            QCOMPARE(imap_commands(*setup.written, qPrintable(QStringLiteral("SELECT \"%1\"").arg(folder))), 1);
        // The total count of SELECT commands equals the folder count, so no extra SELECT occurs,
        // for example of Processed.
        QCOMPARE(imap_commands(*setup.written, "SELECT "), static_cast<int>(folders.size()));
        // Each message is moved with its own UID MOVE.
        QCOMPARE(imap_commands(*setup.written, "UID MOVE "), messages);
        // One LOGOUT ends the single session.
        QCOMPARE(imap_commands(*setup.written, "LOGOUT"), 1);
    }

    // A store that takes no writes, from before the answer goes out or from right after the
    // server has it, for three passes: before, nothing is sent and the run names the store;
    // after, the message is not answered again. Once the store takes writes, an unanswered
    // message is answered; one that may have been answered is remembered with a warning.
    void full_store_never_repeats_an_answer_data() {
        // Whether the store starts refusing writes before the send or right after the answer went
        // over the wire.
        QTest::addColumn<bool>("after_send");
        QTest::newRow("before the send") << false;
        QTest::newRow("after the send") << true;
    }
    void full_store_never_repeats_an_answer() {
        QFETCH(bool, after_send);
        Setup setup(*this, parsed(R"({"mailbox": {"subject_regex": "."}, "actions": {"action_mode": "reply"}})"));
        deliver(setup, incoming_mail(QStringLiteral("ann@example.test"), QStringLiteral("Question"),
                                     QStringLiteral("x"), QStringLiteral("<q@x.test>")));
        // The scene's hook runs once, right after the answer went out. It turns the fault on only
        // then.
        if (after_send) setup.hook = [this] { _fault.set_failing(true); };
        else _fault.set_failing(true);
        // Three passes run while the store refuses writes, and the error text they report is kept
        // for the check below.
        const QString error = first_run_error(3, [&] { setup.run(); });
        // Before the send, nothing goes out. After it, exactly the one answer does.
        QCOMPARE(_smtp.received().size(), std::size_t(after_send ? 1 : 0));
        // The error must refer to the store's file. after_send tells the helper which of the two
        // failures to expect.
        QVERIFY2(reports_refused_record(error, setup.storage->db_path(), after_send), qPrintable(error));

        _fault.set_failing(false);
        // Two runs after the store takes writes again. The first catches up, and the second must
        // not answer again.
        setup.run();
        setup.run();
        // In both rows, exactly one answer reached the server in all.
        QCOMPARE(_smtp.received().size(), std::size_t(1));
        // The message ends up remembered either way.
        QVERIFY(setup.processed_messages().contains("message-id:<q@x.test>"));
        int warnings = 0;
        for (const EventRecord &event : setup.storage->list_events())
            warnings += event.event_type == QLatin1String("workflow_message_possibly_answered");
        // Only the answer that went out while the store refused writes gets the warning that it
        // may have been sent.
        QCOMPARE(warnings, after_send ? 1 : 0);
    }

    // The servers are stopped once, after every test in this class.
    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
};

// Runs the tests with a non-GUI Qt application object. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(RespondEmailTest)
#include "tst_respond_email.moc"
