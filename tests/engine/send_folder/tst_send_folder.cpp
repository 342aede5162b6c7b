// Send from folder end to end, what is mailed and where the files go: filters, recipients,
// sessions and result folders, with a real SMTP server on loopback and temporary folders, the
// run through run_workflow as the automation thread calls it.

#include "tests/engine/send_folder/send_folder_scene.h"

#include <pwd.h>

using namespace envelorix;
using namespace envelorix::test;

// Test class run by QtTest: each private slot is a test function, each "_data" slot supplies the
// rows of the function with the same name without the suffix, and every function shares one
// SmtpTestServer that is started once and emptied before every function and row.
class SendFolderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Trusts the test CA before the server starts; either step reports failure as non-empty text,
    // and a failed check here stops every test function of the class.
    void initTestCase() {
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Runs once after the last test function, so the one server lives through the whole class.
    void cleanupTestCase() { _server.stop(); }
    // Runs before every test function and every data row, so received(), connections() and
    // auth_log() count only what the current row caused, and a fault switched on earlier is off
    // again.
    void init() {
        _server.clear();
        _fault.set_failing(false);
    }

    // Each row gives filter JSON, the files to write and the names expected to be mailed, in the
    // order they go out.
    void filters_data() {
        QTest::addColumn<QByteArray>("filters");
        QTest::addColumn<QStringList>("files");  // "name" or "name:size in bytes"
        QTest::addColumn<QStringList>("sent");
        // Computed when the rows are built, from the same current date the {yyyy} placeholder is
        // expected to use.
        const QString year = QString::number(QDate::currentDate().year());
        // The pattern is split at commas into pieces and a file passes if any piece matches: c.txt
        // matches neither "*.pdf" nor "*.csv".
        QTest::newRow("pattern pieces") << QByteArray(R"({"filename_pattern": "*.pdf, *.csv"})")
                                        << QStringList{"a.pdf", "b.csv", "c.txt"} << QStringList{"a.pdf", "b.csv"};
        // ".hidden" is expected before "x" because files go out in code-point order of their paths
        // and '.' (0x2E) comes before 'x' (0x78).
        QTest::newRow("empty pattern takes every file, hidden ones too")
            << QByteArray(R"({"filename_pattern": ""})") << QStringList{"x", ".hidden"}
            << QStringList{".hidden", "x"};
        // The expression may match anywhere in the name, so "xINV1.txt" passes, while "inv2.txt"
        // fails on the lower-case letters.
        QTest::newRow("regex is searched, case-sensitive") << QByteArray(R"({"regex": "INV[0-9]"})")
                                                           << QStringList{"xINV1.txt", "inv2.txt"}
                                                           << QStringList{"xINV1.txt"};
        // The list is trimmed per entry, a leading dot is optional, case is ignored and empty
        // entries between commas are dropped: a.pdf and b.TXT pass, c.csv and "d" (no extension)
        // do not.
        QTest::newRow("extensions") << QByteArray(R"({"extensions": " PDF, .txt,,"})")
                                    << QStringList{"a.pdf", "b.TXT", "c.csv", "d"} << QStringList{"a.pdf", "b.TXT"};
        // "Ü" must match "ü" and "ÜML", but not the plain "u" of c.uml; "..üml", like ".profile"
        // in the next row, counts as a name without extension, while "..d.üml" has the extension
        // üml and sorts first because '.' precedes 'a'.
        QTest::newRow("extensions beyond ASCII in lower case")
            << QByteArray(R"({"extensions": "\u00DCml"})")
            << QStringList{"a.\u00FCml", "b.\u00DCML", "c.uml", "..d.\u00FCml", "..\u00FCml"}
            << QStringList{"..d.\u00FCml", "a.\u00FCml", "b.\u00DCML"};
        // The entry "." selects names without extension; a leading dot does not start one, so
        // ".profile" goes out with README and a.txt stays.
        QTest::newRow("a dot alone takes files without extension")
            << QByteArray(R"({"extensions": "."})") << QStringList{"README", "a.txt", ".profile"}
            << QStringList{".profile", "README"};
        // Sizes are rounded down to whole KB: a is 2047/1024 = 1 KB, b is 2048 = 2 KB, c is 3071 =
        // 2 KB, d is 3072 = 3 KB, so only b and c fall in 2..2.
        QTest::newRow("size in whole KB, at least 1")
            << QByteArray(R"({"min_size_kb": 2, "max_size_kb": 2})")
            << QStringList{"a:2047", "b:2048", "c:3071", "d:3072"} << QStringList{"b", "c"};
        // The rounded size is raised to at least 1: e (0 bytes) and f (100 bytes, which rounds
        // down to 0) both count as 1 KB, while g at 2048 bytes is 2 KB.
        QTest::newRow("an empty file counts as 1 KB") << QByteArray(R"({"min_size_kb": 1, "max_size_kb": 1})")
                                                      << QStringList{"e:0", "f:100", "g:2048"}
                                                      << QStringList{"e", "f"};
        // The value is trimmed to "keep" and compared with case: "Keep_2.txt" is left out.
        QTest::newRow("path contains") << QByteArray(R"({"path_contains": " keep "})")
                                       << QStringList{"keep_1.txt", "Keep_2.txt"} << QStringList{"keep_1.txt"};
        // The placeholder takes "A17" but not "A-17", whose hyphen it does not accept, and not the
        // empty text of "INV_.pdf".
        QTest::newRow("placeholder alphabet")
            << QByteArray(R"({"filename_pattern": "INV_{customer_id}.pdf"})")
            << QStringList{"INV_A17.pdf", "INV_A-17.pdf", "INV_.pdf"} << QStringList{"INV_A17.pdf"};
        // Both occurrences must capture the same text: "7_8.txt" fails because the second {id}
        // would be "8".
        QTest::newRow("a repeated placeholder repeats its text")
            << QByteArray(R"({"filename_pattern": "{id}_{id}.txt"})") << QStringList{"7_7.txt", "7_8.txt"}
            << QStringList{"7_7.txt"};
        // In a piece that holds a placeholder, '[' and ']' are plain characters: "[a].txt" passes
        // and "a.txt" does not.
        QTest::newRow("brackets are literal in a placeholder piece")
            << QByteArray(R"({"filename_pattern": "[{x}].txt"})") << QStringList{"[a].txt", "a.txt"}
            << QStringList{"[a].txt"};
        // In a piece without placeholders, "[ab]" matches one of a or b, so the literal name
        // "[ab].txt" fails; "[!x]" excludes x, so y1.csv passes and x1.csv does not.
        QTest::newRow("brackets are a set in a wildcard piece")
            << QByteArray(R"({"filename_pattern": "[ab].txt, [!x]?.csv"})")
            << QStringList{"a.txt", "[ab].txt", "c.txt", "y1.csv", "x1.csv"} << QStringList{"a.txt", "y1.csv"};
        // {yyyy} is replaced by the current year before matching, so the 1999 report is left out.
        QTest::newRow("date placeholders take today")
            << QByteArray(R"({"filename_pattern": "report_{yyyy}*"})")
            << QStringList{"report_" + year + ".txt", "report_1999.txt"} << QStringList{"report_" + year + ".txt"};
        // A placeholder with no known value captures text, so "a-x.txt" passes, while the name
        // that literally contains "{unknown}" is not taken.
        QTest::newRow("a placeholder without value captures")
            << QByteArray(R"({"filename_pattern": "{unknown}-x.txt"})") << QStringList{"a-x.txt", "{unknown}-x.txt"}
            << QStringList{"a-x.txt"};
    }
    // Writes each row's files, runs once and checks the delivered names in order, the "matched"
    // count and that the server got one mail per expected file.
    void filters() {
        QFETCH(QByteArray, filters);
        QFETCH(QStringList, files);
        QFETCH(QStringList, sent);
        // The row's filter text is parsed into the "filters" section of the scene's workflow
        // config.
        Scene scene(_server, Json{{"filters", parsed(filters.constData())}});
        for (const QString &file : files) {
            const QString name = file.section(QLatin1Char(':'), 0, 0);
            // "b:2048" gives the name "b" and 2048 bytes; a spec without a colon gets 7 bytes.
            const int size = file.contains(QLatin1Char(':')) ? file.section(QLatin1Char(':'), 1).toInt() : 7;
            // A non-empty returned path is taken as proof that the file was written.
            QVERIFY(!scene.write(name, QByteArray(size, 'x')).isEmpty());
        }
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), sent);
        QCOMPARE(result.stats["matched"].get<int>(), sent.size());
        QCOMPARE(int(_server.received().size()), sent.size());
    }

    // In address-book mode, the {customer_id} captured from the file name selects a row of the
    // book, and that row supplies the To address, the mail language and the template values; error
    // reports are off, so the only mails are the delivered files.
    void placeholder_lookup_in_address_book() {
        Scene scene(_server, Json{{"filters", {{"filename_pattern", "invoice_{customer_id}.pdf, *.txt"}}},
                                  {"recipients", {{"mode", "address_book"}, {"to", "{email}"}}},
                                  {"template", {{"language_mode", "address_book_lang"}}},
                                  {"actions", {{"send_error_report", false}}}});
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["customer_id", "email", "lang_code", "FirstName"])");
        book.entries_json = QStringLiteral(
            R"([{"customer_id": "C1", "email": "c1@example.test", "lang_code": "de", "FirstName": "Anna"},
                {"customer_id": "C2", "email": "c2@example.test", "lang_code": "en", "FirstName": "Ben"},
                {"customer_id": "D4", "email": "d1@example.test", "lang_code": "en", "FirstName": "Dup"},
                {"customer_id": "D4", "email": "d2@example.test", "lang_code": "en", "FirstName": "Dup"}])");
        // The book is saved after the scene exists, so its new id is written into the workflow
        // config by update().
        const qint64 book_id = scene.fixture.storage->save_address_book(book);
        scene.update([&](Workflow &workflow) { workflow.config["recipients"]["address_book_id"] = book_id; });
        // C1 and C2 have one row each, C9 has none, D4 has two, and notes.txt matches the "*.txt"
        // piece, which holds no placeholder and so yields no value to look up.
        for (const char *name : {"invoice_C1.pdf", "invoice_C2.pdf", "invoice_C9.pdf", "invoice_D4.pdf", "notes.txt"})
            scene.write(QString::fromLatin1(name));

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), (QStringList{"invoice_C1.pdf", "invoice_C2.pdf"}));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mails[0].rcpt_tos, QStringList{"c1@example.test"});
        // The row's lang_code "de" selects the German subject, while C2 with "en" gets "File"
        // below.
        QCOMPARE(top_header(mails[0].data, "Subject"), QStringLiteral("Datei invoice_C1.pdf"));
        // FirstName comes from the matched row and reaches the body as "Anna".
        QVERIFY(mime_leaves(mails[0].data).front().decoded.contains("Hello Anna, here is invoice_C1."));
        QCOMPARE(mails[1].rcpt_tos, QStringList{"c2@example.test"});
        QCOMPARE(top_header(mails[1].data, "Subject"), QStringLiteral("File invoice_C2.pdf"));

        // Lookup failures are final: each such file is parked in the first run.
        QCOMPARE(result.status, QStringLiteral("warning"));
        // Two mails and three files that failed give the status "warning" rather than "error", and
        // the three failures appear together in the summary.
        QCOMPARE(result.summary, QStringLiteral("Sent 2 emails, 3 file errors"));
        QCOMPARE(result.stats["parked_errors"].get<int>(), 3);
        // All three failed files are moved to the error folder in this first run, with no retry.
        QCOMPARE(scene.names_in(QStringLiteral("error")),
                 (QStringList{"invoice_C9.pdf", "invoice_D4.pdf", "notes.txt"}));
        // The failure details are collected in the order the files were handled: C9 (no row), D4
        // (ambiguous), notes.txt (no selector value).
        QStringList failures;
        for (const Json &entry : result.stats["delivery_details"])
            if (entry["status"] == "failed") failures << QString::fromStdString(entry["detail"].get<std::string>());
        QCOMPARE(failures,
                 (QStringList{"Send from Folder could not resolve an address-book row from triggering filename "
                              "placeholders.",
                              "Address-book lookup is ambiguous for workflow 'Invoices'. Column 'customer_id' "
                              "contains duplicate value 'D4'.",
                              "Send from Folder could not extract an address-book selector value from the "
                              "triggering filename."}));
    }

    // For "offer-2024.txt", {doc} captures "offer" from the pattern, and the extraction expression
    // matches "-2024": its named group gives year=2024 and is also group 1, so match_1 is 2024,
    // while group 2 does not take part and "{match_2|none}" falls back to "none".
    void extraction_variables_reach_the_template() {
        Scene scene(_server, Json{{"filters", {{"filename_pattern", "{doc}-*.txt"}}},
                                  {"extraction", {{"regex", "-(?<year>[0-9]{4})(x)?"}}}});
        // The scene's template is located by id and saved back with only the subject changed, so
        // the other template fields stay as the scene set them.
        MailTemplate model;
        for (const MailTemplate &t : scene.fixture.storage->list_mail_templates())
            if (t.id == scene.template_id) model = t;
        model.subject_template = QStringLiteral("{doc} {year} {match_1} [{match_2|none}]");
        scene.fixture.storage->save_mail_template(model);
        scene.write(QStringLiteral("offer-2024.txt"));
        scene.run();
        QCOMPARE(subjects(_server.received()), QStringList{"offer 2024 2024 [none]"});
    }

    // "{nobody}" has no value and is dropped from To; the envelope lists To, then Cc, then Bcc.
    void static_recipients_and_attachments() {
        Scene scene(_server,
                    Json{{"recipients",
                          {{"to", "a@example.test, {nobody}"}, {"cc", "c@example.test"}, {"bcc", "b@example.test"},
                           {"reply_to", "replies@example.test"}}}});
        // The extra files lie in a folder of their own, one of them in a subfolder.
        const QString extras = scene.files.filePath(QStringLiteral("extras"));
        for (const char *name : {"doc_info.txt", "other.pdf", "sub/doc_more.txt", "x_terms.txt"})
            Scene::write_at(QDir(extras).filePath(QString::fromLatin1(name)), "extra");
        scene.update([&](Workflow &workflow) {
            // The whole extras folder and x_terms.txt are both fixed entries, and "*terms*" also
            // matches x_terms.txt, yet the expected list has it once; other.pdf is left out, and
            // the {basename} piece turns into "doc_*.txt" for doc.pdf.
            workflow.config["attachments"]["fixed_files"] = Json::array({extras, extras + "/x_terms.txt"});
            workflow.config["attachments"]["related_pattern"] = "{basename}_*.txt, *terms*";
        });
        scene.write(QStringLiteral("doc.pdf"), "the document");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 1);
        // Reply-To appears only as a header and adds nothing to the envelope.
        QCOMPARE(mails[0].rcpt_tos, (QStringList{"a@example.test", "c@example.test", "b@example.test"}));
        QCOMPARE(top_header(mails[0].data, "Reply-To"), QStringLiteral("replies@example.test"));
        QCOMPARE(attachment_names(mails[0].data),
                 (QStringList{"doc.pdf", "doc_info.txt", "doc_more.txt", "x_terms.txt"}));
        const Json entry = result.stats["delivery_details"][0];
        // The delivery entry lists only the To addresses that remain after "{nobody}" is dropped.
        QVERIFY(entry["to"] == Json::array({"a@example.test"}));
        // Four attachments, counting the mailed file itself.
        QCOMPARE(entry["attachments"].size(), std::size_t(4));
        QCOMPARE(py_str(entry["detail"]), QStringLiteral("Email sent successfully."));
    }

    // Addresses as mail programs export them: a comma or semicolon inside a quoted name, a
    // comment or angle brackets does not end the address. The name goes into the header, the
    // address into the envelope, in every field that takes addresses.
    void quoted_names_with_commas_data() {
        // Each row puts one address value into a config section and names the envelope and the
        // header expected in the last mail the server received.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("rcpt_tos");  // of the last mail received
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("header_value");
        // The quoted name holds a comma, which must not split the address.
        const QString john = QStringLiteral("\"Doe, John\" <john@example.test>");
        const QString client = QStringLiteral("client@example.test");
        // The input separates with a semicolon; the header is expected to join the two addresses
        // with a comma.
        QTest::newRow("To") << "recipients" << "to" << john + "; ann@example.test"
                            << QStringList{"john@example.test", "ann@example.test"} << QByteArray("To")
                            << john + ", ann@example.test";
        QTest::newRow("CC, with a comment") << "recipients" << "cc" << john + ", ann@example.test (Sales; North)"
                                            << QStringList{client, "john@example.test", "ann@example.test"}
                                            << QByteArray("Cc") << john + ", ann@example.test";
        // Bcc addresses reach the envelope only; "<absent>" is the text this row expects when the
        // mail has no Bcc header.
        QTest::newRow("BCC") << "recipients" << "bcc" << john << QStringList{client, "john@example.test"}
                             << QByteArray("Bcc") << "<absent>";
        // The envelope holds only the default To, since Reply-To is a header and not a recipient.
        QTest::newRow("Reply-To") << "recipients" << "reply_to" << john << QStringList{client} << QByteArray("Reply-To")
                                  << john;
        // With the summary report on, the last mail is that report, sent to both parsed addresses.
        QTest::newRow("summary report") << "actions" << "summary_to" << john + ", ann@example.test"
                                        << QStringList{"john@example.test", "ann@example.test"} << QByteArray("To")
                                        << john + ", ann@example.test";
        // The file fails (no To), so its error report is the only mail.
        QTest::newRow("error report") << "actions" << "error_report_to" << john << QStringList{"john@example.test"}
                                      << QByteArray("To") << john;
    }
    // Applies the row's value, turns on only the report the row is about, both reports using the
    // scene's SMTP account, and checks the last mail received.
    void quoted_names_with_commas() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QStringList, rcpt_tos);
        QFETCH(QByteArray, header);
        QFETCH(QString, header_value);
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            Json &actions = workflow.config["actions"];
            // The section and the key come from the row, so one body serves recipient fields and
            // report fields alike.
            workflow.config[section.toStdString()][key.toStdString()] = value;
            actions["send_summary_report"] = key == QLatin1String("summary_to");
            actions["summary_smtp_account_id"] = scene.account_id;
            actions["send_error_report"] = key == QLatin1String("error_report_to");
            actions["error_report_smtp_account_id"] = scene.account_id;
            // An empty To makes the file fail, so the only mail of that row is its error report.
            if (key == QLatin1String("error_report_to")) workflow.config["recipients"]["to"] = "";
        });
        scene.write(QStringLiteral("doc.pdf"));
        scene.run();
        const auto mails = _server.received();
        QVERIFY(!mails.empty());
        QCOMPARE(mails.back().rcpt_tos, rcpt_tos);
        QCOMPARE(top_header(mails.back().data, header.constData()), header_value);
    }

    // Two files go out in one run and are moved to "sent", the source is left empty, and one run
    // record and two processed entries are kept.
    void each_file_is_mailed_once() {
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.summary, QStringLiteral("Sent 2 emails"));
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.names_in(QString()), QStringList());
        QCOMPARE(scene.run_records(), 1);
        QCOMPARE(scene.runtime()["processed_files"].size(), std::size_t(2));

        // A run that finds nothing is reported "idle" and adds no run record, yet it is stored as
        // the workflow's last status.
        result = scene.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked, no matching files found"));
        QCOMPARE(scene.run_records(), 1);
        QCOMPARE(scene.stored().last_status, QStringLiteral("idle"));

        // A new file under a mailed name is new.
        scene.write(QStringLiteral("a.txt"), "second version");
        // The new content makes the file new: it is mailed and adds a second run record.
        result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 3);
        QCOMPARE(scene.run_records(), 2);
    }

    // The run's mails share one logged-in session, over plain SMTP and over TLS alike.
    void one_session_for_the_run_data() {
        QTest::addColumn<QString>("listener");
        QTest::newRow("plain") << "plain";
        QTest::newRow("STARTTLS") << "starttls";
        QTest::newRow("implicit TLS") << "implicit";
    }
    // Four mails must share one connection and one login; the same client port on each mail shows
    // that the same socket carried them.
    void one_session_for_the_run() {
        QFETCH(QString, listener);
        Scene scene(_server);
        scene.use_listener(_server, listener);
        for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"}) scene.write(QString::fromLatin1(name));
        const WorkflowExecutionResult result = scene.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
        QCOMPARE(delivered_names(result), (QStringList{"a.txt", "b.txt", "c.txt", "d.txt"}));
        const std::vector<ReceivedMail> mails = _server.received();
        QCOMPARE(int(mails.size()), 4);
        QCOMPARE(_server.connections(), 1);
        QCOMPARE(_server.auth_log().size(), 1);
        for (const ReceivedMail &mail : mails) QCOMPARE(mail.peer_port, mails.front().peer_port);
        QCOMPARE(subjects(mails), (QStringList{"File a.txt", "File b.txt", "File c.txt", "File d.txt"}));
    }

    // The server ends the session between two files: silently right after a message, or with
    // 421 once the session sat idle through the pause. The next file goes on a new session, and
    // every file reaches the server once.
    void session_lost_between_files_data() {
        // Row one names a Bcc address the server answers by hanging up after the message, with no
        // pause; row two waits IDLE_MS plus one second between files, so the idle session gets
        // 421.
        QTest::addColumn<QString>("listener");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("connection dropped") << "plain" << SmtpTestServer::HANGUP_RECIPIENT << 0;
        QTest::newRow("idle session ended (421)") << "idle_starttls" << QString() << SmtpTestServer::IDLE_MS + 1000;
    }
    // In both rows every file's session ends before the next file, so three files take three
    // connections, and all three still go out once and are moved.
    void session_lost_between_files() {
        QFETCH(QString, listener);
        QFETCH(QString, bcc);
        QFETCH(int, delay_ms);
        Scene scene(_server, Json{{"recipients", {{"bcc", bcc}}}, {"actions", {{"send_delay_ms", delay_ms}}}});
        scene.use_listener(_server, listener);
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) scene.write(QString::fromLatin1(name));
        const WorkflowExecutionResult result = scene.run();
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.detail));
        QCOMPARE(delivered_names(result), (QStringList{"a.txt", "b.txt", "c.txt"}));
        QCOMPARE(subjects(_server.received()), (QStringList{"File a.txt", "File b.txt", "File c.txt"}));
        QCOMPARE(_server.connections(), 3);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt", "c.txt"}));
    }

    // Byte by byte: one greeting and one login for two files, the second mail right after the
    // first one's final reply, and QUIT once at the end.
    void session_ends_with_quit() {
        // Replaces the real server with a script that checks each line the client sends.
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        const auto server = ScriptedServer::create();
        // The lines after the greeting and after the capabilities are the client's EHLO and AUTH,
        // taken up to their line ends; no STARTTLS is offered, so none is expected.
        server->send("220 scripted ESMTP\r\n")
            .expect_until("\r\n")
            .send("250-scripted\r\n250 AUTH PLAIN\r\n")
            .expect_until("\r\n")
            .send("235 2.7.0 Authentication successful\r\n");
        // Two transactions in a row on the same session: the second MAIL FROM must follow the
        // first message's 250 directly.
        for (int mail = 0; mail < 2; ++mail)
            server->expect("MAIL FROM:<shop@example.test>\r\n")
                .send("250 OK\r\n")
                .expect("RCPT TO:<client@example.test>\r\n")
                .send("250 OK\r\n")
                .expect("DATA\r\n")
                .send("354 End data with <CR><LF>.<CR><LF>\r\n")
                .expect_until("\r\n.\r\n")
                .send("250 Message accepted\r\n");
        // QUIT is expected once, after the last file only.
        server->expect("QUIT\r\n").send("221 Bye\r\n");
        // The scene connects through this factory instead of the loopback server.
        scene.scripted = server->factory();
        QCOMPARE(scene.run().stats["sent"].get<int>(), 2);
        // failures() collects every line that differed from the script.
        QVERIFY2(server->failures().isEmpty(), qPrintable(server->failures().join(QLatin1Char('\n'))));
        // finished() requires that every step, QUIT included, was taken.
        QVERIFY(server->finished());
    }

    // A source folder that holds the program's own data: the store's files are neither mailed
    // nor moved (opening them at all would drop the store's locks); the other files go out.
    void store_files_in_the_source_folder_are_left_alone() {
        // The source folder is set to the fixture's own data folder, which holds the store's
        // files.
        Scene scene(_server);
        const QString data = scene.fixture.folder.path();
        scene.update([&](Workflow &workflow) { workflow.config["trigger"]["folder_path"] = data; });
        QVERIFY(!Scene::write_at(QDir(data).filePath(QStringLiteral("a.txt")), "invoice").isEmpty());
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 1);
        // The store's files must still be in place afterwards, not moved to "sent".
        const QStringList store = {"envelorix.db", "envelorix.db-shm", "envelorix.db-wal", "envelorix.key"};
        for (const QString &name : store) QVERIFY2(QFile::exists(QDir(data).filePath(name)), qPrintable(name));
        // Only the user's file reaches "sent".
        QCOMPARE(QDir(QDir(data).filePath(QStringLiteral("sent"))).entryList(QDir::Files), QStringList{"a.txt"});
        // The store still answers after the run, with the one workflow in it.
        QCOMPARE(scene.fixture.storage->list_workflows().size(), std::size_t(1));
    }

    // A result folder that is the source folder itself leaves the file where it is, whole.
    void result_folder_in_place_keeps_the_file() {
        // Moving to the source folder and copying to "source/." both point at the file's own
        // folder.
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["move_file_to"] = scene.source;
            workflow.config["actions"]["copy_file_to"] = scene.source + "/.";
        });
        const QString path = scene.write(QStringLiteral("a.txt"), "only copy");
        QCOMPARE(scene.run().summary, QStringLiteral("Sent 1 email"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The content is unchanged, so the file was neither replaced nor emptied by the copy or
        // the move.
        QCOMPARE(file.readAll(), QByteArray("only copy"));
        file.close();

        // The file still matches but has already gone out: "nothing new to send", and no run
        // record is added.
        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.status, QStringLiteral("idle"));
        QCOMPARE(again.summary, QStringLiteral("Checked, nothing new to send"));
        QCOMPARE(scene.run_records(), 1);

        // Changed content makes it a new file to mail.
        scene.write(QStringLiteral("a.txt"), "changed copy", 30);
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 2);

        // Without duplicate prevention the unchanged file goes out again.
        scene.update([](Workflow &workflow) { workflow.config["filters"]["duplicate_prevention"] = false; });
        // With duplicate prevention off, the same unchanged file goes out again.
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
    }

    // A hard link to the file, or a link back to it, under its name in the success folder is
    // another entry there, not the file in place: the file moves beside it under a free name and,
    // even without duplicate prevention, is mailed once.
    void success_folder_holding_a_link_to_the_file_data() {
        // Row one puts a hard link in "sent", row two a relative symlink back to the file.
        QTest::addColumn<bool>("hard");
        QTest::newRow("hard link") << true;
        QTest::newRow("link back to the file") << false;
    }
    void success_folder_holding_a_link_to_the_file() {
        QFETCH(bool, hard);
        // Duplicate prevention is off, so only the file leaving the source can keep it from going
        // out again.
        Scene scene(_server, parsed(R"({"filters": {"duplicate_prevention": false}})"));
        const QString path = scene.write(QStringLiteral("a.txt"), "invoice");
        const QString sent = QDir(scene.source).filePath(QStringLiteral("sent"));
        QVERIFY(QDir().mkpath(sent));
        const QByteArray link_path = QFile::encodeName(sent + QStringLiteral("/a.txt"));
        // "../a.txt" is resolved from "sent", so the symlink points at the file in the source.
        QVERIFY(hard ? ::link(QFile::encodeName(path).constData(), link_path.constData()) == 0
                     : ::symlink("../a.txt", link_path.constData()) == 0);
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QVERIFY(!QFileInfo::exists(path));
        // QDir::System is included so that the symlink, which dangles once the file has moved, is
        // still listed; "a (2).txt" sorts first because ' ' (0x20) comes before '.' (0x2E).
        QCOMPARE(QDir(sent).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{"a (2).txt", "a.txt"}));
        QCOMPARE(scene.names_in(QString()), QStringList());
        // The source is empty after the move, so three more runs send nothing.
        for (int pass = 0; pass < 3; ++pass) QCOMPARE(delivered_names(scene.run()), QStringList());
        QCOMPARE(int(_server.received().size()), 1);
    }

    // One file is copied, archived into a nested folder that does not exist yet and moved, and all
    // three results must keep the content, the modification time to the second and the owner's
    // execute bit.
    void copies_and_archive() {
        Scene scene(_server);
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        const QString archive = scene.files.filePath(QStringLiteral("archive/deep"));
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["copy_file_to"] = copies;
            workflow.config["actions"]["archive_to"] = archive;
            workflow.config["actions"]["move_file_to"] = scene.files.filePath(QStringLiteral("done"));
        });
        const QString path = scene.write(QStringLiteral("a.txt"), "fresh", 3600);
        // The execute bit is set here so that the check below shows permissions were carried over.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QDateTime modified = QFileInfo(path).lastModified();
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        for (const QString &target : {copies + "/a.txt", archive + "/a.txt", scene.files.filePath("done/a.txt")}) {
            QFile file(target);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(target));
            QCOMPARE(file.readAll(), QByteArray("fresh"));
            QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), modified.toSecsSinceEpoch());
            QVERIFY(QFileInfo(target).permissions().testFlag(QFileDevice::ExeOwner));
        }
        QVERIFY(!QFile::exists(path));
        // Hidden files are listed too, so any leftover temporary or partial copy would show up.
        QCOMPARE(QDir(copies).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});  // no partial left
    }

    // A result folder never loses what it holds: a file of the same name mailed on another
    // day takes the next free name beside it, and the run's entry for that file says where
    // it went. The same for a copy and for a file parked in the error folder.
    void same_name_takes_a_free_name_data() {
        // Each row names the result folder key, the folder below the scene's files that receives
        // both files, and the expected delivery status.
        QTest::addColumn<QString>("action");  // the result folder's key
        QTest::addColumn<QString>("folder");  // where the two files end up, below the files
        QTest::addColumn<QString>("status");  // of the delivery entry that names the new place
        QTest::newRow("moved to the success folder") << "move_file_to" << "in/sent" << "sent";
        QTest::newRow("copied") << "copy_file_to" << "copies" << "sent";
        QTest::newRow("parked in the error folder") << "error_move_file_to" << "in/error" << "failed";
    }
    // Writes report.pdf three times with different content and runs after each, so each result
    // folder gets a name that is already taken.
    void same_name_takes_a_free_name() {
        QFETCH(QString, action);
        QFETCH(QString, folder);
        QFETCH(QString, status);
        Scene scene(_server);
        const QString target = scene.files.filePath(folder);
        scene.update([&](Workflow &workflow) {
            if (action == QLatin1String("copy_file_to")) workflow.config["actions"]["copy_file_to"] = target;
            // A file without recipient is parked at once.
            if (status == QLatin1String("failed")) workflow.config["recipients"]["to"] = "{nobody}";
        });
        const QStringList days = {"report of Monday", "report of Tuesday", "report of Wednesday"};
        for (int day = 0; day < days.size(); ++day) {
            // The third argument falls by 3600 each day: 10800, 7200, 3600.
            scene.write(QStringLiteral("report.pdf"), days[day].toUtf8(), 3600 * (days.size() - day));
            const WorkflowExecutionResult result = scene.run();
            const QString detail = py_str(result.stats["delivery_details"].back()["detail"]);
            // The first file keeps its name and the later ones take "report (2).pdf" and then
            // "report (3).pdf"; only the later two runs must name the new place in their detail.
            const QString kept_as = QDir(target).filePath(day ? QStringLiteral("report (%1).pdf").arg(day + 1)
                                                              : QStringLiteral("report.pdf"));
            QCOMPARE(py_str(result.stats["delivery_details"].back()["status"]), status);
            QCOMPARE(detail.contains(kept_as), day > 0);
        }
        // Sorted by name, the numbered files come first because ' ' precedes '.'.
        QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"report (2).pdf", "report (3).pdf", "report.pdf"}));
        // Each day's text is in its own file, so no earlier file was overwritten.
        for (int day = 0; day < days.size(); ++day) {
            QFile file(QDir(target).filePath(day ? QStringLiteral("report (%1).pdf").arg(day + 1)
                                                 : QStringLiteral("report.pdf")));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), days[day].toUtf8());
        }
    }

    // Deleted after its copies are made instead of moved; still remembered, so the same file
    // coming back is not mailed again. A copy folder that is the file's own folder keeps it.
    void delete_after_success() {
        // Deletes after success instead of moving, so no "sent" folder is made; the copy is made
        // and the file is still remembered.
        Scene scene(_server);
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["delete_after_success"] = true;
            workflow.config["actions"]["copy_file_to"] = copies;
        });
        const QString path = scene.write(QStringLiteral("a.txt"), "once", 3600);
        const QDateTime modified = QFileInfo(path).lastModified();
        QCOMPARE(scene.run().summary, QStringLiteral("Sent 1 email"));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(QDir(copies).entryList(QDir::Files), QStringList{"a.txt"});
        QVERIFY(!QFileInfo::exists(scene.source + "/sent"));
        QCOMPARE(scene.runtime()["processed_files"].size(), std::size_t(1));

        scene.write(QStringLiteral("a.txt"), "once", 3600);
        QFile back(path);
        QVERIFY(back.open(QIODevice::ReadWrite));
        // Sets back the exact modification time read before the run, so the returning file matches
        // the remembered one in both content and time.
        QVERIFY(back.setFileTime(modified, QFileDevice::FileModificationTime));
        back.close();
        QCOMPARE(scene.run().summary, QStringLiteral("Checked, nothing new to send"));
        QCOMPARE(int(_server.received().size()), 1);

        // A copy folder that is the file's own folder keeps the file in place even with
        // delete_after_success on.
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["copy_file_to"] = scene.source; });
        const QString kept = scene.write(QStringLiteral("b.txt"), "kept", 3600);
        QCOMPARE(scene.run().summary, QStringLiteral("Sent 1 email"));
        QVERIFY(QFile::exists(kept));
    }

    // Checks a move onto another file system, skipped when /dev/shm is missing or on the same
    // device as the source.
    void move_to_another_volume() {
        QTemporaryDir other(QStringLiteral("/dev/shm/envelorix-XXXXXX"));
        Scene scene(_server);
        if (!other.isValid() || QStorageInfo(other.path()).device() == QStorageInfo(scene.source).device())
            QSKIP("no second volume at /dev/shm");
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["move_file_to"] = other.filePath("done"); });
        const QString path = scene.write(QStringLiteral("a.txt"), "travels", 3600);
        const qint64 modified = QFileInfo(path).lastModified().toSecsSinceEpoch();
        QCOMPARE(scene.run().status, QStringLiteral("success"));
        QVERIFY(!QFile::exists(path));
        QFile moved(other.filePath("done/a.txt"));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("travels"));
        // The moved file keeps its modification time to the second, and "done" holds nothing but
        // the file.
        QCOMPARE(QFileInfo(moved).lastModified().toSecsSinceEpoch(), modified);
        QCOMPARE(QDir(other.filePath("done")).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
    }

    // Recursive scan must pass over the result folders and the symlink to a folder, and still
    // reach files in ordinary subfolders.
    void recursive_scan_skips_result_folders() {
        Scene scene(_server, Json{{"filters", {{"recursive_scan", true}}}});
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["copy_file_to"] = scene.source + "/copies"; });
        scene.write(QStringLiteral("b.txt"));
        scene.write(QStringLiteral("sub/a.txt"));
        scene.write(QStringLiteral("error/old.txt"));
        // The link points at the scene's files folder.
        QVERIFY(QFile::link(scene.files.path(), scene.source + "/loop"));  // a link to a folder is not followed
        WorkflowExecutionResult result = scene.run();
        // Path order puts "b.txt" before "sub/a.txt" because 'b' precedes 's'; error/old.txt is
        // not mailed.
        QCOMPARE(delivered_names(result), (QStringList{"b.txt", "a.txt"}));
        // Files from subfolders land in the one "sent" folder of the source, by name.
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("copies")), (QStringList{"a.txt", "b.txt"}));

        // The second run finds nothing, so the copies, sent and error folders are not scanned.
        result = scene.run();
        QCOMPARE(result.summary, QStringLiteral("Checked, no matching files found"));
        QCOMPARE(int(_server.received().size()), 2);
    }

    // A subfolder the program's user cannot read is named in one warning, not passed over in
    // silence; named again only once it has changed. Root reads every folder, so as root the
    // case runs again in a child process as a user who is not.
    void unreadable_subfolder_is_named_once() {
        // As root, runs only this test function in a child process under the ids of "nobody" with
        // no extra groups, and passes when the child's output reports PASS for it.
        if (::geteuid() == 0) {
            const struct passwd *nobody = ::getpwnam("nobody");
            QVERIFY2(nobody, "no user 'nobody' to run as");
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The child's HOME is set to the temporary folder.
            environment.insert(QStringLiteral("HOME"), QDir::tempPath());
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QStringLiteral("setpriv"),
                        {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                         QStringLiteral("--clear-groups"), QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                         QStringLiteral("unreadable_subfolder_is_named_once")});
            QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
            // The child gets two minutes; a child that is still running fails the test.
            QVERIFY2(child.waitForFinished(120000), "the run as 'nobody' did not end");
            const QByteArray output = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
            QVERIFY2(output.contains("PASS   : SendFolderTest::unreadable_subfolder_is_named_once()"), output.constData());
            return;
        }
        // The non-root path: one readable and one unreadable subfolder under a recursive scan.
        Scene scene(_server, Json{{"filters", {{"recursive_scan", true}}}});
        scene.write(QStringLiteral("open/a.txt"));
        scene.write(QStringLiteral("locked/b.txt"));
        const QString locked = QDir(scene.source).filePath(QStringLiteral("locked"));
        // Permissions of none lock the folder; read, write and execute for the owner open it
        // again.
        const auto lock = [&](bool closed) {
            QVERIFY(QFile::setPermissions(locked, closed ? QFileDevice::Permissions()
                                                         : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner));
        };
        // Restores the permissions on every exit from the function, failures included.
        struct Unlock {  // so the folder can be removed
            QString path;
            ~Unlock() { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); }
        } unlock{locked};
        // Collects the message of each folder-skipped event, and adds its status when that is not
        // "warning", so a wrong status fails the comparison.
        const auto notices = [&] {
            QStringList messages;
            for (const EventRecord &event : scene.fixture.storage->list_events())
                if (event.event_type == QLatin1String("workflow_folder_skipped")) {
                    messages << event.message;
                    if (event.status != QLatin1String("warning")) messages << event.status;
                }
            return messages;
        };
        const QString notice = QStringLiteral("Invoices skipped a folder it cannot read: ") + locked;

        lock(true);
        // The locked folder's file does not go out, and one notice names the folder.
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(notices(), QStringList{notice});
        scene.write(QStringLiteral("open/c.txt"));
        // The folder has not changed, so this run adds no second notice.
        QCOMPARE(delivered_names(scene.run()), QStringList{"c.txt"});
        QCOMPARE(notices(), QStringList{notice});

        // Readable again, its file goes out; locked again, it has changed and is named again.
        lock(false);
        // Readable again, b.txt goes out.
        QCOMPARE(delivered_names(scene.run()), QStringList{"b.txt"});
        // A new file changes the folder before it is locked again, so the next run names it once
        // more.
        scene.write(QStringLiteral("locked/d.txt"));
        lock(true);
        QCOMPARE(scene.run().summary, QStringLiteral("Checked, no matching files found"));
        QCOMPARE(notices(), (QStringList{notice, notice}));
    }

    // Files go out in the order of their paths, compared folder by folder and in code-point
    // order: a subfolder's files before a name that continues the folder's name, and characters
    // beyond the basic plane after every other. Names that share a long start are told apart
    // where they differ, also when one ends there.
    void files_go_out_in_path_order_data() {
        // Each row lists the paths written and the file names expected in delivery order; only the
        // last part of a path is delivered, so "a/b.txt" appears as "b.txt".
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<QStringList>("delivered");
        // "a/b.txt" comes before "a-b.txt" because folders are compared part by part; then z, é
        // (U+00E9), Ａ (U+FF21) and 😀 (U+1F600), whose UTF-16 form would sort before U+FF21 while
        // its code point sorts after.
        QTest::newRow("different starts")
            << QStringList{QStringLiteral("\U0001F600.txt"), QStringLiteral("\uFF21.txt"), QStringLiteral("\u00E9.txt"),
                           QStringLiteral("z.txt"), QStringLiteral("a-b.txt"), QStringLiteral("a/b.txt")}
            << QStringList{QStringLiteral("b.txt"), QStringLiteral("a-b.txt"), QStringLiteral("z.txt"),
                           QStringLiteral("\u00E9.txt"), QStringLiteral("\uFF21.txt"), QStringLiteral("\U0001F600.txt")};
        // "report-202" is a shorter start and goes first, then the folder report-2026 (a.txt
        // before b/c.txt), then '-' (0x2D), '.' (0x2E) and '0' (0x30) after the shared start, then
        // U+FF21 and U+1F600.
        QTest::newRow("a long shared start")
            << QStringList{QStringLiteral("report-2026\U0001F600.txt"), QStringLiteral("report-2026\uFF21.txt"),
                           QStringLiteral("report-20260.txt"), QStringLiteral("report-2026.txt"),
                           QStringLiteral("report-2026-b.txt"), QStringLiteral("report-2026/b/c.txt"),
                           QStringLiteral("report-2026/a.txt"), QStringLiteral("report-202")}
            << QStringList{QStringLiteral("report-202"), QStringLiteral("a.txt"), QStringLiteral("c.txt"),
                           QStringLiteral("report-2026-b.txt"), QStringLiteral("report-2026.txt"),
                           QStringLiteral("report-20260.txt"), QStringLiteral("report-2026\uFF21.txt"),
                           QStringLiteral("report-2026\U0001F600.txt")};
        // The same rules in ASCII: the inv-0001 folder's a.txt first, then "-b", ".txt" and "0"
        // after "inv-0001", and the two long names are told apart at their last letter before
        // ".txt".
        QTest::newRow("ASCII names told apart near and far past a shared start")
            << QStringList{QStringLiteral("inv-0003-long-name-b.txt"), QStringLiteral("inv-0002.txt"),
                           QStringLiteral("inv-00010.txt"), QStringLiteral("inv-0001.txt"),
                           QStringLiteral("inv-0001-b.txt"), QStringLiteral("inv-0001/a.txt"),
                           QStringLiteral("inv-0003-long-name-a.txt"), QStringLiteral("inv-000")}
            << QStringList{QStringLiteral("inv-000"), QStringLiteral("a.txt"), QStringLiteral("inv-0001-b.txt"),
                           QStringLiteral("inv-0001.txt"), QStringLiteral("inv-00010.txt"),
                           QStringLiteral("inv-0002.txt"), QStringLiteral("inv-0003-long-name-a.txt"),
                           QStringLiteral("inv-0003-long-name-b.txt")};
    }
    void files_go_out_in_path_order() {
        QFETCH(QStringList, written);
        QFETCH(QStringList, delivered);
        Scene scene(_server, Json{{"filters", {{"recursive_scan", true}}}});
        for (const QString &name : written) QVERIFY(!scene.write(name).isEmpty());
        QCOMPARE(delivered_names(scene.run()), delivered);
    }

    // One row stops at the cap with files left over, one meets the cap exactly; each gives the
    // stored English summary and the end of the stored detail.
    void run_cap_data() {
        QTest::addColumn<int>("cap");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("stored_summary");
        QTest::addColumn<QString>("detail_end");
        QTest::newRow("cap reached") << 1 << 3 << "Sent 1 emails (run limit reached)"
                                     << "Max emails per run was 1 and the limit was reached.";
        // Sending exactly the cap does not count as reaching the limit, but the detail still
        // states the cap.
        QTest::newRow("cap met exactly") << 2 << 2 << "Sent 2 emails" << "Max emails per run was 2.";
    }
    // With the interface language set to German, the returned summary must differ from the English
    // one kept in the run history.
    void run_cap() {
        QFETCH(int, cap);
        QFETCH(int, files);
        QFETCH(QString, stored_summary);
        QFETCH(QString, detail_end);
        Scene scene(_server, Json{{"actions", {{"max_emails_per_run", cap}}}});
        scene.fixture.language = QStringLiteral("de");
        for (int i = 0; i < files; ++i) scene.write(QStringLiteral("f%1.txt").arg(i));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), cap);
        // The limit counts as reached only when files were left over, here 1 < 3.
        QCOMPARE(result.stats["limit_reached"].get<bool>(), cap < files);
        QVERIFY(result.summary != stored_summary);  // the interface language
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(int(runs.size()), 1);
        QCOMPARE(runs.front().summary, stored_summary);
        QVERIFY2(runs.front().detail.endsWith(detail_end), qPrintable(runs.front().detail));
        // The detail starts with the matched count, which includes files left unsent: "Matched 3
        // files. Sent 1 emails."
        QVERIFY(runs.front().detail.startsWith(QStringLiteral("Matched %1 files. Sent %2 emails.").arg(files).arg(cap)));
    }

    // A 60-second pause between files is cut short by a stop request from the hook: the run must
    // end within 30 seconds, with only the first file sent and the second left in the source.
    void pause_between_files_is_cut_short_by_stop() {
        Scene scene(_server, Json{{"actions", {{"send_delay_ms", 60000}}}});
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        scene.hook = [&] { scene.fixture.engine->request_stop(); };
        QElapsedTimer clock;
        clock.start();
        const WorkflowExecutionResult result = scene.run();
        QVERIFY(clock.elapsed() < 30000);
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(scene.names_in(QString()), QStringList{"b.txt"});
    }

    // Names with an option-like dash, a line break, quotes, a placeholder, non-ASCII characters,
    // spaces, a backslash and a comma with a semicolon must each be mailed, parked or kept, and
    // must not make the run fail.
    void hostile_file_names() {
        Scene scene(_server);
        const QStringList names = {"-rf.txt",     "a\nb.txt",      "quote\".txt", "apos'.txt", "{customer_id}.txt",
                                   "ünï €.txt", "  spaced  .txt", "back\\slash",   "semi;colon, x.txt"};
        for (const QString &name : names) QVERIFY(!scene.write(name).isEmpty());
        // A name that is not valid UTF-8 cannot be handled as text: it stays untouched.
        const QByteArray raw = QFile::encodeName(scene.source) + "/bad\xff\xfe.txt";
        const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);

        const WorkflowExecutionResult result = scene.run();
        QVERIFY2(result.status != QLatin1String("error"), qPrintable(result.detail));
        // Each file went out or waits for its next attempt (a line break cannot go into a subject).
        QStringList waiting;
        // The invalid name is read back with U+FFFD in it; it is left out so that only text names
        // are checked here.
        for (const QString &name : scene.names_in(QString()))
            if (!name.contains(QChar::ReplacementCharacter)) waiting << name;
        QCOMPARE(waiting, QStringList{"a\nb.txt"});
        // Every text name must be in exactly one place, so the sorted union equals the sorted
        // input.
        QStringList everywhere =
            scene.names_in(QStringLiteral("sent")) + scene.names_in(QStringLiteral("error")) + waiting;
        everywhere.sort();
        QStringList expected = names;
        expected.sort();
        QCOMPARE(everywhere, expected);
        // Nine names minus the one with a line break gives eight mails.
        QCOMPARE(int(_server.received().size()), names.size() - 1);
        QVERIFY(::access(raw.constData(), F_OK) == 0);

        // The user hears of it once, with the bytes that are not text escaped, however many
        // runs skip it.
        scene.run();
        QStringList notices;
        // Two runs have skipped the raw file, yet exactly one notice must exist, with the bytes
        // written as "\xff\xfe".
        for (const EventRecord &event : scene.fixture.storage->list_events())
            if (event.event_type == QLatin1String("workflow_file_skipped")) notices << event.message;
        QCOMPARE(notices, QStringList{QStringLiteral("Invoices skipped a file whose name is not valid UTF-8: ") +
                                      scene.source + QStringLiteral("/bad\\xff\\xfe.txt")});
        QVERIFY(::access(raw.constData(), F_OK) == 0);
        ::unlink(raw.constData());
    }

    // Each row is a config that must stop the run before any mail, with the exact detail expected.
    void run_failures_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("error");
        // The detail ends in a space here; the history summary below is trimmed, giving "Workflow
        // failed |".
        QTest::newRow("empty folder path") << QByteArray(R"({"trigger": {"folder_path": ""}})")
                                           << "Folder not found: ";
        QTest::newRow("missing folder") << QByteArray(R"({"trigger": {"folder_path": "/nonexistent/envelorix"}})")
                                        << "Folder not found: /nonexistent/envelorix";
        // The detail carries the expression and the reason the regex engine gives.
        QTest::newRow("invalid filter regex") << QByteArray("{\"filters\": {\"regex\": \"(unclosed\"}}")
                                              << "Invalid regular expression '(unclosed': missing closing parenthesis";
        QTest::newRow("address book not chosen") << QByteArray(R"({"recipients": {"mode": "address_book"}})")
                                                 << "Select an address book for address-book mode.";
        // An address book is chosen but the default filename pattern holds no placeholder to look
        // it up by.
        QTest::newRow("no placeholder in address-book mode")
            << QByteArray(R"({"recipients": {"mode": "address_book", "address_book_id": 5}})")
            << "Filename pattern must include one address-book field, for example {customer_id}.";
    }
    // Each failure is reported as "error", stored in the history with the "Workflow failed | "
    // prefix, and sends nothing.
    void run_failures() {
        QFETCH(QByteArray, config);
        QFETCH(QString, error);
        Scene scene(_server, parsed(config.constData()));
        scene.write(QStringLiteral("a.txt"));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.detail, error);
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(runs.front().summary, QString(QStringLiteral("Workflow failed | ") + error).trimmed());
        QCOMPARE(int(_server.received().size()), 0);
    }

    // A run that fails part-way (the server shuts down at the third of five files) tells what
    // it did before the error, two mails sent and their files moved: in its summary, detail,
    // statistics and the totals of the history.
    void run_failing_part_way_counts_what_it_did() {
        Scene scene(_server, Json{{"recipients", {{"to", "{basename}@example.test"}}}});
        for (const char *name : {"a.txt", "b.txt", "closing.txt", "d.txt", "e.txt"}) scene.write(QString::fromLatin1(name));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        // value() with -1 would reveal a missing "sent" entry instead of failing in get().
        QCOMPARE(result.stats.value("sent", -1), 2);
        QCOMPARE(delivered_names(result), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt"}));
        // The failing file and those after it stay in the source for a later run.
        QCOMPARE(scene.names_in(QString()), (QStringList{"closing.txt", "d.txt", "e.txt"}));
        QVERIFY2(result.summary.startsWith(QStringLiteral("Sent 2 emails | Workflow failed | ")), qPrintable(result.summary));

        const WorkflowRun run = scene.fixture.storage->list_workflow_runs(1, scene.workflow_id).front();
        QCOMPARE(run.status, QStringLiteral("error"));
        QVERIFY2(run.summary.startsWith(QStringLiteral("Sent 2 emails | Workflow failed | The SMTP server closed")),
                 qPrintable(run.summary));
        QVERIFY2(run.detail.startsWith(QStringLiteral("Matched 5 files. Sent 2 emails.")), qPrintable(run.detail));
        // The history totals count the two mails of a run that ended in error.
        QCOMPARE(scene.fixture.storage->history_totals().workflow_run_totals(scene.workflow_id).sent, 2);
        QCOMPARE(scene.fixture.storage->history_totals().recent_history_totals(100).mails_sent, 2);

        // The same failure again after one more mail: a repeat of the open incident, yet its
        // mail is in the history; a repeat that did nothing is not.
        scene.write(QStringLiteral("c.txt"));
        QCOMPARE(scene.run().stats.value("sent", -1), 1);
        scene.run();
        // Three failing runs give the open incident a repeat count of 3; the last run sent
        // nothing, so it adds no run record and the runs with mail total 2.
        QCOMPARE(scene.fixture.storage->list_error_incidents(10, scene.workflow_id).front().repeat_count, 3);
        QCOMPARE(scene.run_records(), qint64(2));
        QCOMPARE(scene.fixture.storage->history_totals().workflow_run_totals(scene.workflow_id).sent, 3);
    }

    // A name filter the engine cannot answer for one name within its budget (it backtracks
    // without end over this name) holds up no other file: that file is passed over and named
    // once, the others go out. What was found is kept for that version of the file, so later
    // passes neither check it again nor name it again; a changed filter checks it afresh.
    void filter_that_cannot_be_checked_passes_over_its_file() {
        // Nested quantifiers over a name that ends in ".pdf.bak" make the match backtrack beyond
        // its budget, while the two short names match at once.
        const std::string filter = "^([A-Za-z0-9]+[_-]?)+\\.pdf$";
        Scene scene(_server, Json{{"filters", {{"regex", filter}}}});
        const QString odd = scene.write(QStringLiteral("Rechnung_2024_10_Mustermann_Schulz_GmbH_Kopie.pdf.bak"));
        scene.write(QStringLiteral("a_1.pdf"));
        scene.write(QStringLiteral("z-2.pdf"));
        const auto warnings = [&] {
            QList<EventRecord> found;
            for (const EventRecord &event : scene.fixture.storage->list_events(100))
                if (event.event_type == QLatin1String("workflow_file_skipped")) found << event;
            return found;
        };
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(result), (QStringList{"a_1.pdf", "z-2.pdf"}));
        QCOMPARE(scene.names_in(QString()), QStringList{QFileInfo(odd).fileName()});
        QCOMPARE(warnings().size(), 1);
        // The warning's reference is the file's path, and its details name the filter that could
        // not be checked.
        QCOMPARE(warnings().front().reference, odd);
        QVERIFY2(warnings().front().message.contains(odd), qPrintable(warnings().front().message));
        QVERIFY2(warnings().front().details.contains(QString::fromStdString(filter)), qPrintable(warnings().front().details));
        // The per-file record is keyed by the canonical path and stores which filter could not be
        // checked.
        const std::string key = QFileInfo(odd).canonicalFilePath().toStdString();
        QCOMPARE(scene.record(key).value("unchecked_filter", std::string()), filter);

        // Later runs with the same filter neither check the file again nor warn again: idle, no
        // matching files.
        for (int pass = 0; pass < 2; ++pass) {
            const WorkflowExecutionResult later = scene.run();
            QCOMPARE(later.status, QStringLiteral("idle"));
            QCOMPARE(later.summary, QStringLiteral("Checked, no matching files found"));
        }
        QCOMPARE(warnings().size(), 1);
        QCOMPARE(int(_server.received().size()), 2);

        // Another filter, another answer: this one finds the name.
        scene.update([](Workflow &workflow) { workflow.config["filters"]["regex"] = "Kopie"; });
        // The changed filter checks the file afresh, finds "Kopie", mails it and clears the stored
        // filter from its record.
        QCOMPARE(delivered_names(scene.run()), QStringList{QFileInfo(odd).fileName()});
        QVERIFY(!scene.record(key).contains("unchecked_filter"));
    }

    // An invalid extraction expression counts as a file error that is retried: with a limit of 2,
    // the first run parks nothing and the second parks the file.
    void invalid_extraction_expression_is_retried() {
        Scene scene(_server, Json{{"extraction", {{"regex", "(?<x"}}}, {"actions", {{"error_retry_limit", 2}}}});
        scene.write(QStringLiteral("a.txt"));
        QCOMPARE(scene.run().stats["parked_errors"].get<int>(), 0);
        QCOMPARE(scene.run().stats["parked_errors"].get<int>(), 1);
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.txt"});
    }

private:
    // One loopback server shared by every test function; init() empties it before each function
    // and row.
    SmtpTestServer _server;
    // Set to not failing before every test function by init().
    StoreWriteFault _fault;
};

QTEST_GUILESS_MAIN(SendFolderTest)

#include "tst_send_folder.moc"
