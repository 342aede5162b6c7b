// Send from folder end to end: a real SMTP server on loopback, temporary folders, the run
// through run_workflow as the automation thread calls it.

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/core/utils.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/store_write_fault.h"

#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <csignal>
#include <set>
#include <fcntl.h>
#include <unistd.h>

using namespace envelorix;
using namespace envelorix::test;

namespace {

Json parsed(const char *text) { return parse_json_text(QString::fromUtf8(text), Json::object()); }

// The run memory's entry for a file mailed as it is now: path, size and modification second.
std::string remembered_as(const QFileInfo &file) {
    return QStringLiteral("%1|%2|%3")
        .arg(file.canonicalFilePath())
        .arg(file.size())
        .arg(file.lastModified().toSecsSinceEpoch())
        .toStdString();
}

quint16 closed_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();  // closed again when the server goes
}

// One workflow over a source folder, a stored SMTP account and an English/German template.
struct Scene {
    EngineFixture fixture;
    QTemporaryDir files;
    QString source = files.filePath(QStringLiteral("in"));
    std::function<void()> hook;
    MailTransportFactory scripted;  // when set, a scripted server answers instead of the real one
    qint64 account_id = 0;
    qint64 template_id = 0;
    qint64 workflow_id = 0;

    Scene(SmtpTestServer &server, const Json &overrides = Json::object(), const SmtpTimeouts &timeouts = {}) {
        WorkflowServiceOptions options;
        options.mail.smtp_timeouts = timeouts;
        options.mail.transport_factory = [this]() -> std::unique_ptr<MailTransport> {
            if (scripted) return scripted();
            return std::make_unique<HookTransport>(&hook);
        };
        fixture.engine = std::make_shared<TestWorkflowService>(
            fixture.storage, fixture.logger, [this] { return fixture.language; }, std::move(options));
        QDir().mkpath(source);
        account_id = fixture.storage->save_smtp_account(server.account(QStringLiteral("plain")));
        template_id = save_template(QStringLiteral("en"), true, QStringLiteral("File {filename}"));
        save_template(QStringLiteral("de"), false, QStringLiteral("Datei {filename}"));

        Json config = {{"trigger", {{"folder_path", source}}},
                       {"filters", {{"stable_seconds", 0}}},
                       {"recipients", {{"to", "client@example.test"}}},
                       {"template", {{"template_id", template_id}}},
                       {"actions", {{"send_delay_ms", 0}}}};
        for (auto section = overrides.begin(); section != overrides.end(); ++section)
            for (auto it = section->begin(); it != section->end(); ++it) config[section.key()][it.key()] = it.value();
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Invoices"), CATEGORY_SEND_FOLDER, config);
        workflow.smtp_account_id = account_id;
        fixture.storage->save_workflow(workflow);
        workflow_id = *workflow.id;
    }

    qint64 save_template(const QString &language, bool is_default, const QString &subject) {
        MailTemplate model;
        model.name = QStringLiteral("Invoice mail");
        model.lang_code = language;
        model.is_default_language = is_default;
        model.subject_template = subject;
        model.plain_text_template = QStringLiteral("Hello {FirstName|friend}, here is {basename}.");
        model.body_html = QStringLiteral("<p>Hello {FirstName|friend}</p>");
        return fixture.storage->save_mail_template(model);
    }

    Workflow stored() const { return *fixture.storage->get_workflow(workflow_id); }

    // The workflow's account, now for another listener of the server.
    void use_listener(const SmtpTestServer &server, const QString &listener) const {
        SMTPAccount account = server.account(listener);
        account.id = account_id;
        fixture.storage->save_smtp_account(account);
    }

    void update(const std::function<void(Workflow &)> &change) const {
        Workflow workflow = stored();
        change(workflow);
        fixture.storage->save_workflow(workflow);
    }

    WorkflowExecutionResult run() const { return fixture.engine->run_workflow(stored()); }

    // Writes a file in the source folder, aged so that it counts as complete.
    QString write(const QString &relative, const QByteArray &content = "content", int age_seconds = 60) const {
        return write_at(QDir(source).filePath(relative), content, age_seconds);
    }

    static QString write_at(const QString &path, const QByteArray &content, int age_seconds = 60) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
        file.write(content);
        file.flush();
        file.setFileTime(QDateTime::currentDateTime().addSecs(-age_seconds), QFileDevice::FileModificationTime);
        return path;
    }

    QStringList names_in(const QString &relative) const {
        return QDir(QDir(source).filePath(relative)).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    qint64 run_records() const { return fixture.storage->count_workflow_runs(workflow_id); }

    int events_of_type(const QString &type) const {
        int count = 0;
        for (const EventRecord &event : fixture.storage->list_events(1000)) count += event.event_type == type;
        return count;
    }

    Json runtime() const { return stored().config.value("runtime", Json::object()); }
};

QStringList delivered_names(const WorkflowExecutionResult &result, const QString &status = QStringLiteral("sent")) {
    QStringList names;
    for (const Json &entry : result.stats["delivery_details"])
        if (QString::fromStdString(entry["status"].get<std::string>()) == status)
            names << QFileInfo(QString::fromStdString(entry["reference"].get<std::string>())).fileName();
    return names;
}

QStringList attachment_names(const QByteArray &message) {
    QStringList names;
    for (const MimePartInfo &leaf : mime_leaves(message))
        if (leaf.disposition.startsWith(QLatin1String("attachment"))) names << leaf.filename;
    return names;
}

QStringList subjects(const std::vector<ReceivedMail> &mails) {
    QStringList out;
    for (const ReceivedMail &mail : mails) out << top_header(mail.data, "Subject");
    return out;
}

}  // namespace

class SendFolderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() {
        _server.clear();
        _fault.set_failing(false);
    }

    void filters_data() {
        QTest::addColumn<QByteArray>("filters");
        QTest::addColumn<QStringList>("files");  // "name" or "name:size in bytes"
        QTest::addColumn<QStringList>("sent");
        const QString year = QString::number(QDate::currentDate().year());
        QTest::newRow("pattern pieces") << QByteArray(R"({"filename_pattern": "*.pdf, *.csv"})")
                                        << QStringList{"a.pdf", "b.csv", "c.txt"} << QStringList{"a.pdf", "b.csv"};
        QTest::newRow("empty pattern takes every file, hidden ones too")
            << QByteArray(R"({"filename_pattern": ""})") << QStringList{"x", ".hidden"}
            << QStringList{".hidden", "x"};
        QTest::newRow("regex is searched, case-sensitive") << QByteArray(R"({"regex": "INV[0-9]"})")
                                                           << QStringList{"xINV1.txt", "inv2.txt"}
                                                           << QStringList{"xINV1.txt"};
        QTest::newRow("extensions") << QByteArray(R"({"extensions": " PDF, .txt,,"})")
                                    << QStringList{"a.pdf", "b.TXT", "c.csv", "d"} << QStringList{"a.pdf", "b.TXT"};
        QTest::newRow("a dot alone takes files without extension")
            << QByteArray(R"({"extensions": "."})") << QStringList{"README", "a.txt", ".profile"}
            << QStringList{".profile", "README"};
        QTest::newRow("size in whole KB, at least 1")
            << QByteArray(R"({"min_size_kb": 2, "max_size_kb": 2})")
            << QStringList{"a:2047", "b:2048", "c:3071", "d:3072"} << QStringList{"b", "c"};
        QTest::newRow("an empty file counts as 1 KB") << QByteArray(R"({"min_size_kb": 1, "max_size_kb": 1})")
                                                      << QStringList{"e:0", "f:100", "g:2048"}
                                                      << QStringList{"e", "f"};
        QTest::newRow("path contains") << QByteArray(R"({"path_contains": " keep "})")
                                       << QStringList{"keep_1.txt", "Keep_2.txt"} << QStringList{"keep_1.txt"};
        QTest::newRow("placeholder alphabet")
            << QByteArray(R"({"filename_pattern": "INV_{customer_id}.pdf"})")
            << QStringList{"INV_A17.pdf", "INV_A-17.pdf", "INV_.pdf"} << QStringList{"INV_A17.pdf"};
        QTest::newRow("a repeated placeholder repeats its text")
            << QByteArray(R"({"filename_pattern": "{id}_{id}.txt"})") << QStringList{"7_7.txt", "7_8.txt"}
            << QStringList{"7_7.txt"};
        QTest::newRow("brackets are literal in a placeholder piece")
            << QByteArray(R"({"filename_pattern": "[{x}].txt"})") << QStringList{"[a].txt", "a.txt"}
            << QStringList{"[a].txt"};
        QTest::newRow("brackets are a set in a wildcard piece")
            << QByteArray(R"({"filename_pattern": "[ab].txt, [!x]?.csv"})")
            << QStringList{"a.txt", "[ab].txt", "c.txt", "y1.csv", "x1.csv"} << QStringList{"a.txt", "y1.csv"};
        QTest::newRow("date placeholders take today")
            << QByteArray(R"({"filename_pattern": "report_{yyyy}*"})")
            << QStringList{"report_" + year + ".txt", "report_1999.txt"} << QStringList{"report_" + year + ".txt"};
        QTest::newRow("a placeholder without value captures")
            << QByteArray(R"({"filename_pattern": "{unknown}-x.txt"})") << QStringList{"a-x.txt", "{unknown}-x.txt"}
            << QStringList{"a-x.txt"};
    }
    void filters() {
        QFETCH(QByteArray, filters);
        QFETCH(QStringList, files);
        QFETCH(QStringList, sent);
        Scene scene(_server, Json{{"filters", parsed(filters.constData())}});
        for (const QString &file : files) {
            const QString name = file.section(QLatin1Char(':'), 0, 0);
            const int size = file.contains(QLatin1Char(':')) ? file.section(QLatin1Char(':'), 1).toInt() : 7;
            QVERIFY(!scene.write(name, QByteArray(size, 'x')).isEmpty());
        }
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), sent);
        QCOMPARE(result.stats["matched"].get<int>(), sent.size());
        QCOMPARE(int(_server.received().size()), sent.size());
    }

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
        const qint64 book_id = scene.fixture.storage->save_address_book(book);
        scene.update([&](Workflow &workflow) { workflow.config["recipients"]["address_book_id"] = book_id; });
        for (const char *name : {"invoice_C1.pdf", "invoice_C2.pdf", "invoice_C9.pdf", "invoice_D4.pdf", "notes.txt"})
            scene.write(QString::fromLatin1(name));

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), (QStringList{"invoice_C1.pdf", "invoice_C2.pdf"}));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mails[0].rcpt_tos, QStringList{"c1@example.test"});
        QCOMPARE(top_header(mails[0].data, "Subject"), QStringLiteral("Datei invoice_C1.pdf"));
        QVERIFY(mime_leaves(mails[0].data).front().decoded.contains("Hello Anna, here is invoice_C1."));
        QCOMPARE(mails[1].rcpt_tos, QStringList{"c2@example.test"});
        QCOMPARE(top_header(mails[1].data, "Subject"), QStringLiteral("File invoice_C2.pdf"));

        // Lookup failures are final: each such file is parked in the first run.
        QCOMPARE(result.status, QStringLiteral("warning"));
        QCOMPARE(result.summary, QStringLiteral("Sent 2 emails, 3 file errors"));
        QCOMPARE(result.stats["parked_errors"].get<int>(), 3);
        QCOMPARE(scene.names_in(QStringLiteral("error")),
                 (QStringList{"invoice_C9.pdf", "invoice_D4.pdf", "notes.txt"}));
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

    void extraction_variables_reach_the_template() {
        Scene scene(_server, Json{{"filters", {{"filename_pattern", "{doc}-*.txt"}}},
                                  {"extraction", {{"regex", "-(?<year>[0-9]{4})(x)?"}}}});
        MailTemplate model;
        for (const MailTemplate &t : scene.fixture.storage->list_mail_templates())
            if (t.id == scene.template_id) model = t;
        model.subject_template = QStringLiteral("{doc} {year} {match_1} [{match_2|none}]");
        scene.fixture.storage->save_mail_template(model);
        scene.write(QStringLiteral("offer-2024.txt"));
        scene.run();
        QCOMPARE(subjects(_server.received()), QStringList{"offer 2024 2024 [none]"});
    }

    void static_recipients_and_attachments() {
        Scene scene(_server,
                    Json{{"recipients",
                          {{"to", "a@example.test, {nobody}"}, {"cc", "c@example.test"}, {"bcc", "b@example.test"},
                           {"reply_to", "replies@example.test"}}}});
        const QString extras = scene.files.filePath(QStringLiteral("extras"));
        for (const char *name : {"doc_info.txt", "other.pdf", "sub/doc_more.txt", "x_terms.txt"})
            Scene::write_at(QDir(extras).filePath(QString::fromLatin1(name)), "extra");
        scene.update([&](Workflow &workflow) {
            workflow.config["attachments"]["fixed_files"] = Json::array({extras, extras + "/x_terms.txt"});
            workflow.config["attachments"]["related_pattern"] = "{basename}_*.txt, *terms*";
        });
        scene.write(QStringLiteral("doc.pdf"), "the document");
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 1);
        QCOMPARE(mails[0].rcpt_tos, (QStringList{"a@example.test", "c@example.test", "b@example.test"}));
        QCOMPARE(top_header(mails[0].data, "Reply-To"), QStringLiteral("replies@example.test"));
        QCOMPARE(attachment_names(mails[0].data),
                 (QStringList{"doc.pdf", "doc_info.txt", "doc_more.txt", "x_terms.txt"}));
        const Json entry = result.stats["delivery_details"][0];
        QVERIFY(entry["to"] == Json::array({"a@example.test"}));
        QCOMPARE(entry["attachments"].size(), std::size_t(4));
        QCOMPARE(py_str(entry["detail"]), QStringLiteral("Email sent successfully."));
    }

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

        result = scene.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked, no matching files found"));
        QCOMPARE(scene.run_records(), 1);
        QCOMPARE(scene.stored().last_status, QStringLiteral("idle"));

        // A new file under a mailed name is new.
        scene.write(QStringLiteral("a.txt"), "second version");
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
        QTest::addColumn<QString>("listener");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("connection dropped") << "plain" << SmtpTestServer::HANGUP_RECIPIENT << 0;
        QTest::newRow("idle session ended (421)") << "idle_starttls" << QString() << SmtpTestServer::IDLE_MS + 1000;
    }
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
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        const auto server = ScriptedServer::create();
        server->send("220 scripted ESMTP\r\n")
            .expect_until("\r\n")
            .send("250-scripted\r\n250 AUTH PLAIN\r\n")
            .expect_until("\r\n")
            .send("235 2.7.0 Authentication successful\r\n");
        for (int mail = 0; mail < 2; ++mail)
            server->expect("MAIL FROM:<shop@example.test>\r\n")
                .send("250 OK\r\n")
                .expect("RCPT TO:<client@example.test>\r\n")
                .send("250 OK\r\n")
                .expect("DATA\r\n")
                .send("354 End data with <CR><LF>.<CR><LF>\r\n")
                .expect_until("\r\n.\r\n")
                .send("250 Message accepted\r\n");
        server->expect("QUIT\r\n").send("221 Bye\r\n");
        scene.scripted = server->factory();
        QCOMPARE(scene.run().stats["sent"].get<int>(), 2);
        QVERIFY2(server->failures().isEmpty(), qPrintable(server->failures().join(QLatin1Char('\n'))));
        QVERIFY(server->finished());
    }

    // Once the message went over, a lost connection leaves its outcome unknown: the file is
    // not mailed again on a new session and counts the failure against its retry limit; the
    // next file finds the server gone, which ends the run.
    void connection_lost_after_message_is_not_retried() {
        Scene scene(_server);
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) scene.write(QString::fromLatin1(name));
        const auto server = ScriptedServer::create();
        server->send("220 scripted ESMTP\r\n")
            .expect_until("\r\n")
            .send("250-scripted\r\n250 AUTH PLAIN\r\n")
            .expect_until("\r\n")
            .send("235 2.7.0 Authentication successful\r\n");
        for (int mail = 0; mail < 2; ++mail) {
            server->expect_until("\r\n").send("250 OK\r\n")
                .expect_until("\r\n").send("250 OK\r\n")
                .expect_until("\r\n").send("354 Go ahead\r\n")
                .expect_until("\r\n.\r\n");
            if (mail == 0) server->send("250 Message accepted\r\n");
        }
        server->disconnect();
        scene.scripted = server->factory();
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(server->written().count("MAIL FROM:"), 2);
        QCOMPARE(server->written().count("EHLO"), 1);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
        QCOMPARE(scene.names_in(QString()), (QStringList{"b.txt", "c.txt"}));
        QCOMPARE(scene.runtime()["processed_files"].size(), std::size_t(1));
        QCOMPARE(scene.runtime()["failed_files"].size(), std::size_t(1));
    }

    // A source folder that holds the program's own data: the store's files are neither mailed
    // nor moved (opening them at all would drop the store's locks); the other files go out.
    void store_files_in_the_source_folder_are_left_alone() {
        Scene scene(_server);
        const QString data = scene.fixture.folder.path();
        scene.update([&](Workflow &workflow) { workflow.config["trigger"]["folder_path"] = data; });
        QVERIFY(!Scene::write_at(QDir(data).filePath(QStringLiteral("a.txt")), "invoice").isEmpty());
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 1);
        const QStringList store = {"envelorix.db", "envelorix.db-shm", "envelorix.db-wal", "envelorix.key"};
        for (const QString &name : store) QVERIFY2(QFile::exists(QDir(data).filePath(name)), qPrintable(name));
        QCOMPARE(QDir(QDir(data).filePath(QStringLiteral("sent"))).entryList(QDir::Files), QStringList{"a.txt"});
        QCOMPARE(scene.fixture.storage->list_workflows().size(), std::size_t(1));
    }

    // A server that answers the end of a message late (a virus scan of a large attachment), or
    // never: the message may have been taken, so the failure counts against its file (retry
    // limit, then the error folder) and not against the account, and the file is not mailed
    // again on every pass.
    void unconfirmed_message_counts_against_its_file_data() {
        QTest::addColumn<bool>("answers_late");
        QTest::newRow("answer after the time-out") << true;
        QTest::newRow("no answer") << false;
    }
    void unconfirmed_message_counts_against_its_file() {
        QFETCH(bool, answers_late);
        SmtpTimeouts timeouts = SmtpTimeouts::uniform(5000);
        timeouts.data_end_ms = 300;
        Scene scene(_server, Json{{"actions", {{"error_retry_limit", 2}}}}, timeouts);
        const QString path = scene.write(QStringLiteral("a.txt"));
        const QString key = QFileInfo(path).canonicalFilePath();
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const auto server = ScriptedServer::create();
            server->send("220 scripted ESMTP\r\n")
                .expect_until("\r\n")
                .send("250-scripted\r\n250 AUTH PLAIN\r\n")
                .expect_until("\r\n")
                .send("235 2.7.0 Authentication successful\r\n")
                .expect_until("\r\n").send("250 OK\r\n")
                .expect_until("\r\n").send("250 OK\r\n")
                .expect_until("\r\n").send("354 Go ahead\r\n")
                .expect_until("\r\n.\r\n");
            if (answers_late) server->send_after(2000, "250 Message accepted\r\n");
            else server->silence();
            scene.scripted = server->factory();
            const WorkflowExecutionResult result = scene.run();
            QCOMPARE(result.status, QStringLiteral("error"));
            QCOMPARE(result.summary, QStringLiteral("Sent 0 emails, 1 file error"));
            QCOMPARE(server->written().count("MAIL FROM:"), 1);
            QCOMPARE(scene.runtime()["failed_files"][key.toStdString()]["attempts"].get<int>(), attempt);
        }
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.txt"});
        const auto idle = ScriptedServer::create();
        scene.scripted = idle->factory();
        QCOMPARE(scene.run().status, QStringLiteral("idle"));
        QVERIFY(idle->written().isEmpty());
    }

    // A result folder that is the source folder itself leaves the file where it is, whole.
    void result_folder_in_place_keeps_the_file() {
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["move_file_to"] = scene.source;
            workflow.config["actions"]["copy_file_to"] = scene.source + "/.";
        });
        const QString path = scene.write(QStringLiteral("a.txt"), "only copy");
        QCOMPARE(scene.run().summary, QStringLiteral("Sent 1 email"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("only copy"));
        file.close();

        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.status, QStringLiteral("idle"));
        QCOMPARE(again.summary, QStringLiteral("Checked, nothing new to send"));
        QCOMPARE(scene.run_records(), 1);

        scene.write(QStringLiteral("a.txt"), "changed copy", 30);
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 2);

        // Without duplicate prevention the unchanged file goes out again.
        scene.update([](Workflow &workflow) { workflow.config["filters"]["duplicate_prevention"] = false; });
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
    }

    void copies_and_archive() {
        Scene scene(_server);
        const QString copies = scene.files.filePath(QStringLiteral("copies"));
        const QString archive = scene.files.filePath(QStringLiteral("archive/deep"));
        scene.update([&](Workflow &workflow) {
            workflow.config["actions"]["copy_file_to"] = copies;
            workflow.config["actions"]["archive_to"] = archive;
            workflow.config["actions"]["move_file_to"] = scene.files.filePath(QStringLiteral("done"));
        });
        Scene::write_at(copies + "/a.txt", "old copy");
        const QString path = scene.write(QStringLiteral("a.txt"), "fresh", 3600);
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
        QCOMPARE(QDir(copies).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});  // no partial left
    }

    // Deleted after its copies are made instead of moved; still remembered, so the same file
    // coming back is not mailed again. A copy folder that is the file's own folder keeps it.
    void delete_after_success() {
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
        QVERIFY(back.setFileTime(modified, QFileDevice::FileModificationTime));
        back.close();
        QCOMPARE(scene.run().summary, QStringLiteral("Checked, nothing new to send"));
        QCOMPARE(int(_server.received().size()), 1);

        scene.update([&](Workflow &workflow) { workflow.config["actions"]["copy_file_to"] = scene.source; });
        const QString kept = scene.write(QStringLiteral("b.txt"), "kept", 3600);
        QCOMPARE(scene.run().summary, QStringLiteral("Sent 1 email"));
        QVERIFY(QFile::exists(kept));
    }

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
        QCOMPARE(QFileInfo(moved).lastModified().toSecsSinceEpoch(), modified);
        QCOMPARE(QDir(other.filePath("done")).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
    }

    void recursive_scan_skips_result_folders() {
        Scene scene(_server, Json{{"filters", {{"recursive_scan", true}}}});
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["copy_file_to"] = scene.source + "/copies"; });
        scene.write(QStringLiteral("b.txt"));
        scene.write(QStringLiteral("sub/a.txt"));
        scene.write(QStringLiteral("error/old.txt"));
        QVERIFY(QFile::link(scene.files.path(), scene.source + "/loop"));  // a link to a folder is not followed
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), (QStringList{"b.txt", "a.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("copies")), (QStringList{"a.txt", "b.txt"}));

        result = scene.run();
        QCOMPARE(result.summary, QStringLiteral("Checked, no matching files found"));
        QCOMPARE(int(_server.received().size()), 2);
    }

    // The memory knows a file by its path with every link resolved, as earlier versions stored
    // it, however the source folder is written and whether the file itself is a link; later
    // runs find every file kept in place remembered.
    void memory_keys_are_resolved_paths_data() {
        QTest::addColumn<QString>("source_form");
        QTest::newRow("as it is") << QStringLiteral("plain");
        QTest::newRow("trailing slash") << QStringLiteral("slash");
        QTest::newRow("through a link") << QStringLiteral("link");
        QTest::newRow("with a dot-dot") << QStringLiteral("dotdot");
    }
    void memory_keys_are_resolved_paths() {
        QFETCH(QString, source_form);
        Scene scene(_server, Json{{"filters", {{"recursive_scan", true}}}});
        scene.write(QStringLiteral("b.txt"));
        scene.write(QStringLiteral("sub/deeper/a.txt"));
        const QString target = Scene::write_at(scene.files.filePath(QStringLiteral("elsewhere/c.txt")), "linked");
        QVERIFY(QFile::link(target, scene.source + QStringLiteral("/c-link.txt")));
        QString configured = scene.source;
        if (source_form == QLatin1String("slash")) configured += QLatin1Char('/');
        if (source_form == QLatin1String("dotdot")) configured = scene.source + QStringLiteral("/sub/..");
        if (source_form == QLatin1String("link")) {
            configured = scene.files.filePath(QStringLiteral("in-link"));
            QVERIFY(QFile::link(scene.source, configured));
        }
        scene.update([&](Workflow &workflow) {
            workflow.config["trigger"]["folder_path"] = configured;
            workflow.config["actions"]["move_file_to"] = configured;  // kept in place
        });
        std::set<std::string> expected;
        for (const QString &name : {QStringLiteral("b.txt"), QStringLiteral("sub/deeper/a.txt"), QStringLiteral("c-link.txt")})
            expected.insert(remembered_as(QFileInfo(QDir(scene.source).filePath(name))));
        QCOMPARE(delivered_names(scene.run()).size(), qsizetype(3));
        std::set<std::string> remembered;
        const Json memory = scene.runtime()["processed_files"];
        for (auto it = memory.begin(); it != memory.end(); ++it) {
            remembered.insert(it.value().get<std::string>());
            QVERIFY(it.value().get<std::string>().rfind(it.key() + "|", 0) == 0);
        }
        QCOMPARE(remembered, expected);
        // The file from the subfolder was moved up beside the others: under its new path it is new.
        QCOMPARE(delivered_names(scene.run()), QStringList{"a.txt"});
        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.summary, QStringLiteral("Checked, nothing new to send"));
        QCOMPARE(int(_server.received().size()), 4);
    }

    void unstable_file_waits() {
        Scene scene(_server, Json{{"filters", {{"stable_seconds", 5}}}});
        const QString path = scene.write(QStringLiteral("a.txt"), "writing", 2);
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("idle"));
        QCOMPARE(result.summary, QStringLiteral("Checked, waiting for files to finish copying"));
        QCOMPARE(result.stats["waiting_for_stability"].get<int>(), 1);
        QCOMPARE(scene.run_records(), 0);

        Scene::write_at(path, "written", 6);
        result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
    }

    // A copier that keeps the old time: the file grows while its mail goes out. It is not
    // recorded and not moved, and the next run mails its final form.
    void file_changed_while_sent_is_sent_again() {
        Scene scene(_server);
        const QString path = scene.write(QStringLiteral("a.txt"), "first half", 600);
        const QDateTime kept_time = QFileInfo(path).lastModified();
        scene.hook = [&] {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write(" and second half");
            file.setFileTime(kept_time, QFileDevice::FileModificationTime);
        };
        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), 1);
        QVERIFY(QFile::exists(path));
        QVERIFY(!scene.runtime().value("processed_files", Json::object()).contains(path.toStdString()));

        result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QVERIFY(!QFile::exists(path));
        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 2);
        QCOMPARE(mime_leaves(mails[1].data).back().decoded, QByteArray("first half and second half"));
    }

    void file_vanishing_while_sent_is_no_error() {
        Scene scene(_server);
        const QString path = scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        scene.hook = [&] { QFile::remove(path); };
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("success"));
        QCOMPARE(delivered_names(result), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"b.txt"});
    }

    void retries_then_parking_data() {
        QTest::addColumn<bool>("error_folder_is_source");
        QTest::newRow("error folder") << false;
        QTest::newRow("error folder is the source folder") << true;
    }
    void retries_then_parking() {
        QFETCH(bool, error_folder_is_source);
        Scene scene(_server);
        // A refused recipient fails this file's mail alone, so it counts against the file.
        scene.update([&](Workflow &workflow) {
            workflow.config["recipients"]["to"] = SmtpTestServer::REFUSED_RECIPIENT;
            workflow.config["actions"]["send_error_report"] = true;
            workflow.config["actions"]["error_report_smtp_account_id"] = scene.account_id;
            workflow.config["actions"]["error_report_to"] = "ops@example.test";
            if (error_folder_is_source) workflow.config["actions"]["error_move_file_to"] = scene.source;
        });
        const QString path = scene.write(QStringLiteral("a.txt"));
        const QString key = QFileInfo(path).canonicalFilePath();

        for (int attempt = 1; attempt <= 2; ++attempt) {
            const WorkflowExecutionResult result = scene.run();
            QCOMPARE(result.status, QStringLiteral("error"));
            QCOMPARE(result.summary, QStringLiteral("Sent 0 emails, 1 file error"));
            QCOMPARE(scene.runtime()["failed_files"][key.toStdString()]["attempts"].get<int>(), attempt);
            QVERIFY(QFile::exists(path));
        }
        QCOMPARE(int(_server.received().size()), 0);

        WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["parked_errors"].get<int>(), 1);
        QCOMPARE(QFile::exists(path), error_folder_is_source);
        if (!error_folder_is_source) QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.txt"});
        QVERIFY(scene.runtime()["failed_files"][key.toStdString()]["error_report_sent"].get<bool>());

        result = scene.run();
        QCOMPARE(result.stats["retry_skipped"].get<int>(), error_folder_is_source ? 1 : 0);
        QCOMPARE(result.status, QStringLiteral("idle"));

        const auto mails = _server.received();
        QCOMPARE(int(mails.size()), 1);
        QCOMPARE(mails[0].rcpt_tos, QStringList{"ops@example.test"});
        QCOMPARE(top_header(mails[0].data, "Subject"), QStringLiteral("Envelorix error report: Invoices"));
        const QByteArray body = mime_leaves(mails[0].data).front().decoded;
        QVERIFY(body.contains("Attempts: 3"));
        QVERIFY(body.contains(("File: " + path).toUtf8()));
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 3);
        QCOMPARE(scene.run_records(), 3);  // the fourth run was idle
    }

    // A failure of the account or the server says nothing about the files: the run ends at
    // the first one with one error, and once the account works every file goes out.
    void account_failure_ends_the_run_data() {
        QTest::addColumn<QString>("problem");
        QTest::newRow("login refused") << "password";
        QTest::newRow("server not reachable") << "port";
        QTest::newRow("certificate not trusted") << "certificate";
        QTest::newRow("login refused for now (454)") << "temporary";
    }
    void account_failure_ends_the_run() {
        QFETCH(QString, problem);
        Scene scene(_server);
        SMTPAccount broken = problem == QLatin1String("certificate")
                                 ? _server.account(QStringLiteral("untrusted_starttls"))
                                 : _server.account(QStringLiteral("plain"));
        broken.name = QStringLiteral("Broken");
        if (problem == QLatin1String("password")) broken.password = QStringLiteral("wrong");
        if (problem == QLatin1String("port")) broken.port = closed_port();
        const qint64 broken_id = scene.fixture.storage->save_smtp_account(broken);
        scene.update([&](Workflow &workflow) { workflow.smtp_account_id = broken_id; });
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) scene.write(QString::fromLatin1(name));
        const auto server = ScriptedServer::create();
        if (problem == QLatin1String("temporary")) {
            for (int connection = 0; connection < 2; ++connection)  // one per run
                server->send("220 scripted ESMTP\r\n")
                    .expect_until("\r\n")
                    .send("250-scripted\r\n250 AUTH PLAIN\r\n")
                    .expect_until("\r\n")
                    .send("454 4.7.0 Temporary authentication failure\r\n");
            scene.scripted = server->factory();
        }

        for (int run = 0; run < 2; ++run) {
            const WorkflowExecutionResult result = scene.run();
            QCOMPARE(result.status, QStringLiteral("error"));
        }
        QCOMPARE(scene.names_in(QString()), (QStringList{"a.txt", "b.txt", "c.txt"}));
        QVERIFY(scene.runtime().value("failed_files", Json::object()).empty());
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_error")), 0);
        const auto incidents = scene.fixture.storage->list_error_incidents(10, scene.workflow_id);
        QCOMPARE(int(incidents.size()), 1);
        QCOMPARE(incidents.front().repeat_count, 2);
        // One login per run, not one per file: each mechanism the server offers, tried once.
        if (problem == QLatin1String("password")) QVERIFY(_server.auth_log().size() <= 2 * 3);

        QVERIFY2(server->failures().isEmpty(), qPrintable(server->failures().join(QLatin1Char('\n'))));
        QVERIFY(server->finished());
        scene.scripted = {};
        scene.update([&](Workflow &workflow) { workflow.smtp_account_id = scene.account_id; });
        QCOMPARE(scene.run().stats["sent"].get<int>(), 3);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), (QStringList{"a.txt", "b.txt", "c.txt"}));
    }

    // Files handled in place stay in the folder for ever; however many there are, the memory
    // cap forgets files that are gone, never one still there.
    void memory_cap_keeps_files_still_in_the_folder() {
        Scene scene(_server);
        scene.update([&](Workflow &workflow) { workflow.config["actions"]["move_file_to"] = scene.source; });
        Json processed = Json::object();
        const int remembered = int(RUN_MEMORY_LIMIT) - 1;
        for (int i = 0; i < remembered; ++i) {
            const QFileInfo info(scene.write(QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'))));
            processed[info.canonicalFilePath().toStdString()] = remembered_as(info);
        }
        processed["/gone/old.txt"] = "/gone/old.txt|1|1";  // the newest entry, of a file gone
        scene.update([&](Workflow &workflow) { workflow.config["runtime"]["processed_files"] = processed; });
        scene.write(QStringLiteral("new1.txt"));

        QCOMPARE(delivered_names(scene.run()), QStringList{"new1.txt"});
        QVERIFY(!scene.runtime()["processed_files"].contains("/gone/old.txt"));
        QCOMPARE(scene.run().stats["sent"].get<int>(), 0);

        // Beyond the cap with every file present, the memory grows instead of forgetting.
        scene.write(QStringLiteral("new2.txt"));
        QCOMPARE(delivered_names(scene.run()), QStringList{"new2.txt"});
        QCOMPARE(scene.runtime()["processed_files"].size(), RUN_MEMORY_LIMIT + 1);
        const WorkflowExecutionResult again = scene.run();
        QCOMPARE(again.stats["sent"].get<int>(), 0);
        QCOMPARE(again.stats["already_processed"].get<int>(), remembered + 2);
        QCOMPARE(int(_server.received().size()), 2);
    }

    // More files than the cap forgets in one batch: the memory ends at the cap exactly, the
    // oldest entries of gone files forgotten in order, a file still there kept, the new ones in.
    void memory_cap_forgets_in_order_across_batches() {
        Scene scene(_server, Json{{"actions", {{"max_emails_per_run", 1000}}}});
        const QFileInfo kept(scene.write(QStringLiteral("kept.txt")));
        const std::string kept_key = kept.canonicalFilePath().toStdString();
        Json processed = Json::object();
        processed[kept_key] = remembered_as(kept);
        const auto gone = [](int i) { return QStringLiteral("/gone/f%1.txt").arg(i, 4, 10, QLatin1Char('0')).toStdString(); };
        for (int i = 0; i + 1 < int(RUN_MEMORY_LIMIT); ++i) processed[gone(i)] = gone(i) + "|1|1";
        scene.update([&](Workflow &workflow) { workflow.config["runtime"]["processed_files"] = processed; });
        constexpr int kNew = 300;
        for (int i = 0; i < kNew; ++i) scene.write(QStringLiteral("n%1.txt").arg(i, 3, 10, QLatin1Char('0')));

        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), kNew);
        const Json memory = scene.runtime()["processed_files"];
        QCOMPARE(memory.size(), RUN_MEMORY_LIMIT);
        auto it = memory.begin();
        QCOMPARE(it.key(), kept_key);
        QCOMPARE((++it).key(), gone(kNew));  // gone 0 .. kNew - 1 forgotten, the oldest first
        QVERIFY(!memory.contains(gone(kNew - 1)));
        int new_entries = 0;
        for (auto entry = memory.begin(); entry != memory.end(); ++entry)
            new_entries += QFileInfo(QString::fromStdString(entry.key())).fileName().startsWith(QLatin1Char('n'));
        QCOMPARE(new_entries, kNew);
        QCOMPARE(scene.run().stats["sent"].get<int>(), 0);
    }

    // A file mailed but not moved (a crash or a failing move in between) is moved by the next
    // run without being mailed again.
    void move_left_undone_is_finished_without_mailing() {
        Scene scene(_server, Json{{"filters", {{"filename_pattern", "*.txt"}}}});
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("sent"), "a file where the success folder belongs");

        WorkflowExecutionResult result = scene.run();
        QCOMPARE(delivered_names(result), QStringList{"a.txt"});
        QCOMPARE(delivered_names(result, QStringLiteral("failed")), QStringList{"a.txt"});
        QVERIFY(scene.names_in(QString()).contains(QStringLiteral("a.txt")));

        QFile::remove(QDir(scene.source).filePath(QStringLiteral("sent")));
        result = scene.run();
        QCOMPARE(result.stats["sent"].get<int>(), 0);
        QCOMPARE(result.stats["error_files"].get<int>(), 0);
        QCOMPARE(scene.names_in(QString()), QStringList());
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
        QCOMPARE(int(_server.received().size()), 1);
        QVERIFY(scene.runtime()["failed_files"].empty());
    }

    void final_errors_park_at_once_data() {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("error");
        QTest::newRow("no template") << "template"
                                     << "Respond to Emails workflow action 'Send mail' requires a selected mail "
                                        "template.";
        QTest::newRow("SMTP account gone") << "account" << "Workflow requires an SMTP account";
        QTest::newRow("no recipient") << "recipient"
                                      << "No recipient could be resolved for this file. Check the address-book "
                                         "lookup and static To field.";
    }
    void final_errors_park_at_once() {
        QFETCH(QString, problem);
        QFETCH(QString, error);
        Scene scene(_server);
        scene.update([&](Workflow &workflow) {
            if (problem == QLatin1String("template")) workflow.config["template"]["template_id"] = nullptr;
            if (problem == QLatin1String("account")) workflow.smtp_account_id = scene.account_id + 100;
            if (problem == QLatin1String("recipient")) workflow.config["recipients"]["to"] = "{nobody}";
            workflow.config["actions"]["send_error_report"] = true;
            workflow.config["actions"]["error_report_smtp_account_id"] = scene.account_id;
        });
        scene.write(QStringLiteral("a.txt"));
        scene.write(QStringLiteral("b.txt"));
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(result.status, QStringLiteral("error"));
        QCOMPARE(result.stats["parked_errors"].get<int>(), 2);
        QCOMPARE(py_str(result.stats["delivery_details"][0]["detail"]), error);
        QCOMPARE(scene.names_in(QStringLiteral("error")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(subjects(_server.received()), (QStringList{"Envelorix error report: Invoices",
                                                            "Envelorix error report: Invoices"}));
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(runs.front().summary, QStringLiteral("Sent 0 emails, 2 file errors"));
    }

    void run_cap_data() {
        QTest::addColumn<int>("cap");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("stored_summary");
        QTest::addColumn<QString>("detail_end");
        QTest::newRow("cap reached") << 1 << 3 << "Sent 1 emails (run limit reached)"
                                     << "Max emails per run was 1 and the limit was reached.";
        QTest::newRow("cap met exactly") << 2 << 2 << "Sent 2 emails" << "Max emails per run was 2.";
    }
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
        QCOMPARE(result.stats["limit_reached"].get<bool>(), cap < files);
        QVERIFY(result.summary != stored_summary);  // the interface language
        const auto runs = scene.fixture.storage->list_workflow_runs(10, scene.workflow_id);
        QCOMPARE(int(runs.size()), 1);
        QCOMPARE(runs.front().summary, stored_summary);
        QVERIFY2(runs.front().detail.endsWith(detail_end), qPrintable(runs.front().detail));
        QVERIFY(runs.front().detail.startsWith(QStringLiteral("Matched %1 files. Sent %2 emails.").arg(files).arg(cap)));
    }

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
        for (const QString &name : scene.names_in(QString()))
            if (!name.contains(QChar::ReplacementCharacter)) waiting << name;
        QCOMPARE(waiting, QStringList{"a\nb.txt"});
        QStringList everywhere =
            scene.names_in(QStringLiteral("sent")) + scene.names_in(QStringLiteral("error")) + waiting;
        everywhere.sort();
        QStringList expected = names;
        expected.sort();
        QCOMPARE(everywhere, expected);
        QCOMPARE(int(_server.received().size()), names.size() - 1);
        QVERIFY(::access(raw.constData(), F_OK) == 0);

        // The user hears of it once, with the bytes that are not text escaped, however many
        // runs skip it.
        scene.run();
        QStringList notices;
        for (const EventRecord &event : scene.fixture.storage->list_events())
            if (event.event_type == QLatin1String("workflow_file_skipped")) notices << event.message;
        QCOMPARE(notices, QStringList{QStringLiteral("Invoices skipped a file whose name is not valid UTF-8: ") +
                                      scene.source + QStringLiteral("/bad\\xff\\xfe.txt")});
        QVERIFY(::access(raw.constData(), F_OK) == 0);
        ::unlink(raw.constData());
    }

    void run_failures_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty folder path") << QByteArray(R"({"trigger": {"folder_path": ""}})")
                                           << "Folder not found: ";
        QTest::newRow("missing folder") << QByteArray(R"({"trigger": {"folder_path": "/nonexistent/envelorix"}})")
                                        << "Folder not found: /nonexistent/envelorix";
        QTest::newRow("invalid filter regex") << QByteArray("{\"filters\": {\"regex\": \"(unclosed\"}}")
                                              << "Invalid regular expression '(unclosed': missing closing parenthesis";
        QTest::newRow("address book not chosen") << QByteArray(R"({"recipients": {"mode": "address_book"}})")
                                                 << "Select an address book for address-book mode.";
        QTest::newRow("no placeholder in address-book mode")
            << QByteArray(R"({"recipients": {"mode": "address_book", "address_book_id": 5}})")
            << "Filename pattern must include one address-book field, for example {customer_id}.";
    }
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

    void invalid_extraction_expression_is_retried() {
        Scene scene(_server, Json{{"extraction", {{"regex", "(?<x"}}}, {"actions", {{"error_retry_limit", 2}}}});
        scene.write(QStringLiteral("a.txt"));
        QCOMPARE(scene.run().stats["parked_errors"].get<int>(), 0);
        QCOMPARE(scene.run().stats["parked_errors"].get<int>(), 1);
        QCOMPARE(scene.names_in(QStringLiteral("error")), QStringList{"a.txt"});
    }

    // A store that takes no writes, from before the mail goes out or from right after the
    // server has it, for three passes: before, nothing is sent and the run names the store;
    // after, the mail is not sent again. Once the store takes writes, a file not sent goes
    // out; one that may have gone out is parked with a warning instead of sent again.
    void full_store_never_repeats_a_mail_data() {
        QTest::addColumn<bool>("after_send");
        QTest::newRow("before the send") << false;
        QTest::newRow("after the send") << true;
    }
    void full_store_never_repeats_a_mail() {
        QFETCH(bool, after_send);
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        if (after_send) scene.hook = [this] { _fault.set_failing(true); };
        else _fault.set_failing(true);
        const QString error = first_run_error(3, [&] { scene.run(); });
        QCOMPARE(int(_server.received().size()), after_send ? 1 : 0);
        QVERIFY2(reports_refused_record(error, scene.fixture.storage->db_path(), after_send), qPrintable(error));

        _fault.set_failing(false);
        const WorkflowExecutionResult result = scene.run();
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(scene.names_in(QString()), QStringList());
        QCOMPARE(scene.names_in(after_send ? QStringLiteral("error") : QStringLiteral("sent")), QStringList{"a.txt"});
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), after_send ? 1 : 0);
        QCOMPARE(delivered_names(result, after_send ? QStringLiteral("failed") : QStringLiteral("sent")),
                 QStringList{"a.txt"});
        QVERIFY(!scene.runtime().value("sending_files", Json::object()).contains(
            resolved_path(scene.source + QStringLiteral("/a.txt")).toStdString()));
    }

    // The store refuses the note of the mail once and then takes writes again: nothing is
    // sent, and the note does not reach the store with the end of the run, so the next run
    // mails the file rather than taking it for possibly sent.
    void note_refused_once_is_not_stored_later() {
        Scene scene(_server);
        scene.write(QStringLiteral("a.txt"));
        _fault.fail_next_writes(1);
        QCOMPARE(scene.run().status, QStringLiteral("error"));
        QCOMPARE(int(_server.received().size()), 0);
        scene.run();
        QCOMPARE(int(_server.received().size()), 1);
        QCOMPARE(scene.names_in(QStringLiteral("sent")), QStringList{"a.txt"});
    }

    // SIGKILL in the middle of a run of 200 files, then a fresh process finishes the job.
    void crash_mid_run_loses_nothing() {
        Scene scene(_server, Json{{"actions", {{"max_emails_per_run", 1000}}}});
        QStringList names;
        for (int i = 0; i < 200; ++i) {
            names << QStringLiteral("file%1.txt").arg(i, 3, 10, QLatin1Char('0'));
            scene.write(names.last(), "payload " + names.last().toLatin1());
        }
        const auto start_child = [&](QProcess &child) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ENVELORIX_SEND_FOLDER_CHILD"), scene.fixture.folder.path());
            environment.insert(QStringLiteral("ENVELORIX_SEND_FOLDER_WORKFLOW"), QString::number(scene.workflow_id));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {});
            return child.waitForStarted(10000);
        };

        QProcess first;
        QVERIFY(start_child(first));
        QDeadlineTimer deadline(60000);
        while (_server.received().size() < 60 && !deadline.hasExpired() && first.state() == QProcess::Running)
            QThread::msleep(5);
        QVERIFY2(first.state() == QProcess::Running, "the run ended before it could be interrupted");
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(10000));

        QProcess second;
        QVERIFY(start_child(second));
        QVERIFY(second.waitForFinished(120000));
        QCOMPARE(second.exitCode(), 0);

        // A file killed between the record that it is about to go out and the record that it
        // went out may or may not have reached the server: it is parked in the error folder
        // with a warning instead of mailed again. One such file or one duplicate per kill.
        const QStringList parked = scene.names_in(QStringLiteral("error"));
        QVERIFY(parked.size() <= 1);
        QCOMPARE(scene.events_of_type(QStringLiteral("workflow_file_possibly_sent")), int(parked.size()));
        std::map<QString, int> mailed;
        for (const ReceivedMail &mail : _server.received()) ++mailed[top_header(mail.data, "Subject").mid(5)];
        int twice = 0;
        for (const QString &name : names) {
            QVERIFY2(mailed[name] >= (parked.contains(name) ? 0 : 1), qPrintable(name));
            QVERIFY2(mailed[name] <= (parked.contains(name) ? 1 : 2), qPrintable(name));
            twice += mailed[name] == 2;
        }
        QVERIFY(twice + parked.size() <= 1);
        QStringList everywhere = scene.names_in(QString()) + scene.names_in(QStringLiteral("sent")) +
                                 scene.names_in(QStringLiteral("error"));
        everywhere.sort();
        QCOMPARE(everywhere, names);
        // Nothing stays behind: a file killed between being remembered and being moved is
        // moved by the second run.
        QCOMPARE(scene.names_in(QString()), QStringList());
    }

private:
    SmtpTestServer _server;
    StoreWriteFault _fault;
};

namespace {

// The child of the crash test: one run of the stored workflow in the given data folder.
int run_child(const QString &data_folder, qint64 workflow_id) {
    set_data_dir_override(data_folder);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::from_key_file(cipher_key_path()));
    auto logger = std::make_shared<LoggingService>(*storage);
    WorkflowService engine(storage, logger);
    const auto workflow = storage->get_workflow(workflow_id);
    if (!workflow) return 2;
    const WorkflowExecutionResult result = engine.run_workflow(*workflow);
    return result.status == QLatin1String("error") ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString child_folder = qEnvironmentVariable("ENVELORIX_SEND_FOLDER_CHILD");
    if (!child_folder.isEmpty())
        return run_child(child_folder, qEnvironmentVariable("ENVELORIX_SEND_FOLDER_WORKFLOW").toLongLong());
    SendFolderTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_send_folder.moc"
