// Every text a run leaves behind, in a language whose every table text is marked: the four
// runners work against the real servers through successes, refusals, items set aside, parked
// and possibly sent, run limits, failed runs and report mails, under a table whose letters are
// all in their full-width forms, and the window shows what they stored under the same table.
// Each text the history and the dashboard show of the stored runs, events and incidents, each
// run's summary and each report mail must consist of marked table texts and the values the
// program fills in (names, paths, addresses, what a server answered, a system's error text)
// only: a text kept without a key, or not found again in the tables, shows in English and
// fails the test.

#include "envelorix/core/utils.h"
#include "envelorix/mail/mime_limits.h"
#include "envelorix/shell/app_history.h"
#include "envelorix/shell/app_presenters.h"
#include "tests/engine/rule_test_texts.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// --- The marked language -------------------------------------------------------------------

// Each ASCII letter of a table text in its full-width form.
QChar marked_letter(QChar c) {
    if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) return QChar(char16_t(0xFF41 + (c.unicode() - 'a')));
    if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) return QChar(char16_t(0xFF21 + (c.unicode() - 'A')));
    return c;
}

// The text with every ASCII letter marked, except the names of placeholders; the forms of a
// plural choice are text and are marked.
QString marked(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if ((c == QLatin1Char('{') || c == QLatin1Char('}')) && i + 1 < text.size() && text.at(i + 1) == c) {
            out += c;
            out += c;
            ++i;
            continue;
        }
        if (c == QLatin1Char('{')) {
            const qsizetype end = text.indexOf(QLatin1Char('}'), i);
            if (end < 0) {
                out += text.mid(i);
                break;
            }
            const QString inside = text.mid(i + 1, end - i - 1);
            const qsizetype bar = inside.indexOf(QLatin1Char('|'));
            out += QLatin1Char('{') + inside.left(bar < 0 ? inside.size() : bar);
            if (bar >= 0)
                for (const QChar form : inside.mid(bar)) out += marked_letter(form);
            out += QLatin1Char('}');
            i = end;
            continue;
        }
        out += marked_letter(c);
    }
    return out;
}

std::shared_ptr<const TranslationTable> marked_table() {
    static const auto table = [] {
        TranslationTable result = get_translations(QStringLiteral("en"));
        for (auto &[key, text] : result)
            if (key != PLURAL_RULE_KEY) text = marked(text);
        return std::make_shared<const TranslationTable>(std::move(result));
    }();
    return table;
}

// --- What a server said ------------------------------------------------------------------------

// The real transport, keeping every line the servers answered.
class ListeningTransport : public MailTransport {
public:
    explicit ListeningTransport(std::shared_ptr<QByteArray> heard)
        : _inner(default_mail_transport_factory()()), _heard(std::move(heard)) {
        _inner->set_abort([this] { return interrupted(); });
    }
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override {
        QByteArray data = _inner->read_some(timeout_ms);
        const std::lock_guard lock(mutex());
        *_heard += data;
        return data;
    }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override { _inner->write_all(data, timeout_ms); }
    void close() noexcept override { _inner->close(); }

    static std::mutex &mutex() {
        static std::mutex shared;
        return shared;
    }

private:
    std::unique_ptr<MailTransport> _inner;
    std::shared_ptr<QByteArray> _heard;
};

// A server's status answers as the program may quote them: the whole line, and without its
// tag, status word, reply code or response code in front.
QStringList server_answers(const QByteArray &heard) {
    static const QRegularExpression smtp(QStringLiteral("^[2-5][0-9][0-9][ -](.*)$"));
    static const QRegularExpression enhanced(QStringLiteral("^[245]\\.[0-9]{1,3}\\.[0-9]{1,3} (.*)$"));
    static const QRegularExpression imap(QStringLiteral("^\\S+ ((?:OK|NO|BAD|BYE|PREAUTH)(?: (.*))?)$"));
    static const QRegularExpression code(QStringLiteral("^\\[[^\\]]*\\] ?(.*)$"));
    QStringList answers;
    for (const QByteArray &raw : heard.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.size() > 2000) continue;
        if (const auto m = smtp.match(line); m.hasMatch()) {
            answers << line << m.captured(1);
            if (const auto e = enhanced.match(m.captured(1)); e.hasMatch()) answers << e.captured(1);
        } else if (const auto i = imap.match(line); i.hasMatch()) {
            answers << line << i.captured(1) << i.captured(2);
            if (const auto c = code.match(i.captured(2)); c.hasMatch()) answers << c.captured(1);
        }
    }
    return answers;
}

// The texts of the system's errors, as a file or socket error quotes them.
QStringList system_error_texts() {
    QStringList texts;
    for (int number = 1; number < 134; ++number) texts << QString::fromLocal8Bit(std::strerror(number));
    return texts;
}

// --- The check ---------------------------------------------------------------------------------

// The letters of `text` that come neither from a marked table text nor from a value the
// program filled in: empty when there are none, else the text around the first of them.
QString unmarked_part(const QString &text, const QStringList &values) {
    QString rest = text;
    for (const QString &value : values)
        if (!value.isEmpty()) rest.replace(value, QString(QChar(0xFFFC)));
    // Paths, addresses and message ids are values whatever they are.
    static const QRegularExpression path(QStringLiteral("/[^\\s'\"|,;()]*[^\\s'\"|,;().:]"));
    static const QRegularExpression address(QStringLiteral("<?[A-Za-z0-9._+-]+@[A-Za-z0-9.-]+>?"));
    rest.replace(path, QStringLiteral("\uFFFC"));
    rest.replace(address, QStringLiteral("\uFFFC"));
    static const QRegularExpression letters(QStringLiteral("[A-Za-z]+"));
    const QRegularExpressionMatch found = letters.match(rest);
    if (!found.hasMatch()) return {};
    return QStringLiteral("'%1' in: %2").arg(found.captured(), rest.mid(std::max<qsizetype>(0, found.capturedStart() - 60), 200));
}

// Decodes the encoded words of a header value (RFC 2047, UTF-8 as the program writes them).
QString decoded_header(const QString &value) {
    static const QRegularExpression word(QStringLiteral("=\\?[^?]+\\?([BbQq])\\?([^?]*)\\?=(\\s+(?==\\?))?"));
    QString out;
    qsizetype at = 0;
    for (auto it = word.globalMatch(value); it.hasNext();) {
        const auto m = it.next();
        out += value.mid(at, m.capturedStart() - at);
        QByteArray bytes = m.captured(2).toLatin1();
        if (m.captured(1).compare(QLatin1String("b"), Qt::CaseInsensitive) == 0) {
            bytes = QByteArray::fromBase64(bytes);
        } else {
            bytes.replace('_', ' ');
            bytes = QByteArray::fromPercentEncoding(bytes, '=');
        }
        out += QString::fromUtf8(bytes);
        at = m.capturedEnd();
    }
    return out + value.mid(at);
}

// --- The scene ---------------------------------------------------------------------------------

// A store and an engine in the marked language against the test servers, and the values the
// program may fill into its texts.
struct TextScene {
    EngineFixture fixture;
    QTemporaryDir files;
    QTemporaryDir incoming;
    std::shared_ptr<QByteArray> heard = std::make_shared<QByteArray>();
    QStringList values;
    qint64 smtp_id = 0;
    qint64 template_id = 0;

    explicit TextScene(const SmtpTestServer &smtp) {
        fixture.language = QStringLiteral("xx");
        WorkflowServiceOptions options = test::engine_options();
        options.translations = [](const QString &) { return *marked_table(); };
        options.mail.incoming_temp_dir = incoming.path();
        options.mail.transport_factory = [heard = heard] { return std::make_unique<ListeningTransport>(heard); };
        fixture.use_options(std::move(options));
        SMTPAccount account = smtp.account(QStringLiteral("starttls"));
        account.name = QStringLiteral("Office mail");
        account.is_default = true;
        smtp_id = fixture.storage->save_smtp_account(account);
        MailTemplate mail;
        mail.name = QStringLiteral("Letter");
        mail.is_default_language = true;
        mail.subject_template = QStringLiteral("About {subject|{filename|the letter}}");
        mail.plain_text_template = QStringLiteral("Hello {FirstName|friend}.");
        mail.body_html = QStringLiteral("<p>Hello {FirstName|friend}.</p>");
        template_id = fixture.storage->save_mail_template(mail);
        values << account.name << account.host << account.username << mail.name << QStringLiteral("localhost")
               << QStringLiteral("127.0.0.1") << system_error_texts();
        // IMAP's words, kept as the protocol names them, as SMTP and IMAP are.
        for (const char *word : {"UID SEARCH", "UID FETCH", "UID STORE", "UID COPY", "UID MOVE", "UID EXPUNGE", "SELECT",
                                 "EXAMINE", "UID"})
            values << QString::fromLatin1(word);
    }

    Workflow store(const QString &name, const QString &category, const Json &sections) {
        Workflow workflow;
        workflow.name = name;
        workflow.category = category;
        workflow.smtp_account_id = smtp_id;
        workflow.config = default_workflow_config(category);
        workflow.config["template"]["template_id"] = template_id;
        workflow.config["template"]["language_mode"] = "";
        workflow.config["actions"]["send_delay_ms"] = 0;
        for (const auto &[section, entries] : sections.items())
            for (const auto &[key, value] : entries.items()) workflow.config[section][key] = value;
        workflow.id = fixture.storage->save_workflow(workflow);
        values << name;
        return workflow;
    }

    // The run's summary, which the status bar and the workflow's page show.
    WorkflowExecutionResult run(qint64 workflow_id, QStringList &found) {
        const WorkflowExecutionResult result = fixture.engine->run_workflow(*fixture.storage->get_workflow(workflow_id));
        check(QStringLiteral("run result summary"), result.summary, found);
        return result;
    }

    QStringList all_values() const {
        QStringList all = values;
        {
            const std::lock_guard lock(ListeningTransport::mutex());
            all << server_answers(*heard);
        }
        all.removeDuplicates();
        std::sort(all.begin(), all.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        return all;
    }

    void check(const QString &where, const QString &text, QStringList &found) const {
        if (const QString part = unmarked_part(text, all_values()); !part.isEmpty())
            found << QStringLiteral("%1: %2").arg(where, part);
    }

    // What the history and the dashboard show of every stored run, event and incident.
    QStringList shown_texts_faults() const {
        QStringList found;
        const Storage &storage = *fixture.storage;
        HistoryContext context;
        context.workflows = workflows_by_id(storage.list_workflows());
        context.translate = make_translate(marked_table());
        context.format_translation = make_format_translation(marked_table());
        const auto rows = build_history_rows(storage.list_error_incidents(1000), storage.list_workflow_runs(1000),
                                             storage.list_events(1000), context);
        for (const HistoryRow &row : rows) {
            const QString name = QStringLiteral("history row %1").arg(row.record_key);
            for (const auto &[field, text] : {std::pair{"source", row.source}, {"type", row.type}, {"status", row.status},
                                              {"summary", row.summary}, {"details", row.details_text}})
                check(name + QLatin1Char(' ') + QLatin1String(field), text, found);
        }
        const DashboardContent dashboard = read_dashboard(*fixture.storage, context.translate, context.format_translation);
        for (const HistoryRow &row : dashboard.rows)
            check(QStringLiteral("dashboard row %1").arg(row.record_key), row.summary, found);
        return found;
    }

    // The subject and plain text of every report mail the server took for `address`.
    QStringList report_faults(const SmtpTestServer &smtp, const QString &address) const {
        QStringList found;
        for (const ReceivedMail &mail : smtp.received()) {
            if (!mail.rcpt_tos.contains(address)) continue;
            check(QStringLiteral("report subject"), decoded_header(top_header(mail.data, "Subject")), found);
            for (const MimePartInfo &part : mime_leaves(mail.data))
                if (part.content_type == QLatin1String("text/plain"))
                    check(QStringLiteral("report text"), QString::fromUtf8(part.decoded), found);
        }
        return found;
    }
};

QString file_in(const QString &folder, const QString &name, const QByteArray &content = "content") {
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) return {};
    file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
    return file.fileName();
}

QByteArray mail_from(const QString &from, const QString &subject, const QString &body, const QString &id) {
    return QStringLiteral("From: %1\r\nTo: shop@example.test\r\nSubject: %2\r\nDate: Mon, 6 May 2024 10:00:00 +0000\r\n"
                          "Message-ID: %3\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%4\r\n")
        .arg(from, subject, id, body)
        .toUtf8();
}

QString logged(const QStringList &found) {
    for (const QString &fault : found) qWarning().noquote() << fault;
    return found.join(QLatin1Char('\n'));
}

const QString REPORTS = QStringLiteral("reports@example.test");

// Summary and error reports of a workflow, mailed from the account to REPORTS; an item is given
// up at its second failure.
Json report_actions(qint64 smtp_id) {
    return {{"send_summary_report", true},     {"summary_smtp_account_id", std::to_string(smtp_id)},
            {"summary_to", REPORTS.toStdString()}, {"send_error_report", true},
            {"error_report_smtp_account_id", std::to_string(smtp_id)},
            {"error_report_to", REPORTS.toStdString()}, {"error_retry_limit", 2}};
}

}  // namespace

class RunTextsTranslatedTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
    void init() { _smtp.clear(); }

    // The marked table is the English one with its letters changed, placeholders kept; a text
    // passes when its letters are marked or belong to the values.
    void marked_language() {
        QCOMPARE(marked(QStringLiteral("Sent {sent} {sent|email|emails}, {{x}}")),
                 QStringLiteral("\uFF33\uFF45\uFF4E\uFF54 {sent} {sent|\uFF45\uFF4D\uFF41\uFF49\uFF4C|"
                                "\uFF45\uFF4D\uFF41\uFF49\uFF4C\uFF53}, {{\uFF58}}"));
        QCOMPARE(unmarked_part(marked(QStringLiteral("Could not read")) + QStringLiteral(" /tmp/a.txt: Permission denied"),
                               system_error_texts()),
                 QString());
        QVERIFY(!unmarked_part(QStringLiteral("Attempt 1 of 3"), {}).isEmpty());
    }

    // Files mailed to a refused recipient beside an accepted one up to the run's limit, files
    // whose row the address book does not hold parked in the error folder, a file whose mail
    // may have gone out, and a folder that is gone; summary and error reports.
    void send_from_folder() {
        TextScene scene(_smtp);
        QStringList found;
        const QString source = scene.files.filePath(QStringLiteral("watched"));
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["customer_id", "email"])");
        book.entries_json = QStringLiteral(R"([{"customer_id": "C1", "email": "c1@example.test"},
            {"customer_id": "D4", "email": "d1@example.test"}, {"customer_id": "D4", "email": "d2@example.test"}])");
        const qint64 book_id = scene.fixture.storage->save_address_book(book);
        scene.values << book.name << QStringLiteral("customer_id") << QStringLiteral("D4") << QStringLiteral("C9");
        const Json reports = report_actions(scene.smtp_id);
        Json limited = {{"trigger", {{"folder_path", source.toStdString()}}},
                        {"filters", {{"stable_seconds", 0}}},
                        {"recipients", {{"to", "client@example.test, " + SmtpTestServer::REFUSED_RECIPIENT.toStdString()}}},
                        {"actions", reports}};
        limited["actions"]["max_emails_per_run"] = 2;
        const Workflow mailer = scene.store(QStringLiteral("Invoices"), CATEGORY_SEND_FOLDER, limited);
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) file_in(source, QString::fromLatin1(name));
        scene.values << QStringLiteral("a.txt") << QStringLiteral("b.txt") << QStringLiteral("c.txt") << QStringLiteral("d.txt")
                     << QStringLiteral("invoice_C1.pdf") << QStringLiteral("invoice_C9.pdf") << QStringLiteral("invoice_D4.pdf");
        scene.run(*mailer.id, found);

        const QString by_book = scene.files.filePath(QStringLiteral("customers"));
        Json lookup = {{"trigger", {{"folder_path", by_book.toStdString()}}},
                       {"filters", {{"stable_seconds", 0}, {"filename_pattern", "invoice_{customer_id}.pdf"}}},
                       {"recipients", {{"mode", "address_book"}, {"to", "{email}"}, {"address_book_id", book_id}}},
                       {"actions", reports}};
        const Workflow looker = scene.store(QStringLiteral("Customer invoices"), CATEGORY_SEND_FOLDER, lookup);
        for (const char *name : {"invoice_C1.pdf", "invoice_C9.pdf", "invoice_D4.pdf"})
            file_in(by_book, QString::fromLatin1(name));
        scene.run(*looker.id, found);

        const QString dropped = scene.files.filePath(QStringLiteral("dropped"));
        Json dropping = {{"trigger", {{"folder_path", dropped.toStdString()}}},
                         {"filters", {{"stable_seconds", 0}}},
                         {"recipients", {{"to", SmtpTestServer::DROPPED_RECIPIENT.toStdString()}}},
                         {"actions", reports}};
        const Workflow dropper = scene.store(QStringLiteral("Possibly sent"), CATEGORY_SEND_FOLDER, dropping);
        file_in(dropped, QStringLiteral("d.txt"));
        scene.run(*dropper.id, found);
        scene.run(*dropper.id, found);

        Json missing = {{"trigger", {{"folder_path", scene.files.filePath(QStringLiteral("gone")).toStdString()}}},
                        {"actions", reports}};
        const Workflow gone = scene.store(QStringLiteral("Gone folder"), CATEGORY_SEND_FOLDER, missing);
        scene.run(*gone.id, found);
        scene.run(*gone.id, found);
        Json bad_filter = {{"trigger", {{"folder_path", source.toStdString()}}}, {"filters", {{"regex", "(unclosed"}}}};
        const Workflow unclosed = scene.store(QStringLiteral("Bad filter"), CATEGORY_SEND_FOLDER, bad_filter);
        scene.values << QRegularExpression(QStringLiteral("(unclosed")).errorString() << QStringLiteral("(unclosed");
        scene.run(*unclosed.id, found);

        found << scene.shown_texts_faults() << scene.report_faults(_smtp, REPORTS);
        QVERIFY2(scene.fixture.storage->list_events(1000).size() > 3, "too few events to tell");
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }

    // Mail answered, a message over the reader's limits set aside until it is passed over for
    // good, a rule that cannot be checked, an answer whose move fails, and a folder that is not
    // there; reports.
    void respond_to_mail() {
        TextScene scene(_smtp);
        QStringList found;
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user);
        account.name = QStringLiteral("Office inbox");
        const qint64 imap_id = scene.fixture.storage->save_imap_account(account);
        scene.values << account.name << user << QStringLiteral("INBOX") << QStringLiteral("Done") << QStringLiteral("Missing");
        const Json reports = report_actions(scene.smtp_id);
        const auto respond = [&](const QString &name, Json sections) {
            sections["mailbox"]["source_paths"] = Json::array({"INBOX"});
            sections["mailbox"]["unread_only"] = false;
            for (const auto &[key, value] : reports.items())
                if (!sections["actions"].contains(key)) sections["actions"][key] = value;
            Workflow workflow = scene.store(name, CATEGORY_RESPOND_EMAIL, sections);
            workflow.imap_account_id = imap_id;
            scene.fixture.storage->save_workflow(workflow);
            return *workflow.id;
        };
        const QString date = QStringLiteral("Mon, 6 May 2024 10:00:00 +0000");
        scene.values << date << QStringLiteral("Invoice A overdue") << QStringLiteral("Invoice B") << QStringLiteral("Question")
                     << QStringLiteral("Accounts") << QStringLiteral("Order");
        QByteArray over = mail_from(QStringLiteral("Accounts <accounts@example.test>"), QStringLiteral("Invoice A overdue"),
                                    QStringLiteral("x"), QStringLiteral("<a@x.test>"));
        over.replace("Content-Type: text/plain; charset=utf-8\r\n\r\nx\r\n",
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
                         QByteArray("--b1\r\n\r\n").repeated(MimeLimits::MAX_PARTS + 1) + "--b1--\r\n");
        _imap.deliver(user, QStringLiteral("INBOX"), over);
        _imap.deliver(user, QStringLiteral("INBOX"),
                      mail_from(QStringLiteral("dave@example.test"), QStringLiteral("Invoice B"), QStringLiteral("x"),
                                QStringLiteral("<b@x.test>")));
        const qint64 replier = respond(QStringLiteral("Responder"),
                                       {{"mailbox", {{"subject_regex", "invoice"}}},
                                        {"actions", {{"action_mode", "reply"}, {"move_mail_to_folder", "Done"}}}});
        scene.run(replier, found);
        scene.run(replier, found);

        _imap.deliver(user, QStringLiteral("INBOX"),
                      mail_from(QStringLiteral("ann@example.test"), QStringLiteral("Question"), UNCHECKABLE_SENTENCE,
                                QStringLiteral("<question@x.test>")));
        const qint64 checker = respond(QStringLiteral("Rule checker"),
                                       {{"mailbox", {{"subject_regex", "Question"}, {"body_regex", "(\\w+\\s?)*$"}}},
                                        {"recipients", {{"to", "team@example.test"}}},
                                        {"actions", {{"action_mode", "send"}}}});
        scene.values << QStringLiteral("(\\w+\\s?)*$");
        scene.run(checker, found);
        scene.run(checker, found);

        const qint64 lost = respond(QStringLiteral("Lost folder"), {{"mailbox", {{"source_paths", {"Missing"}}}}});
        scene.fixture.storage->save_workflow([&] {
            Workflow workflow = *scene.fixture.storage->get_workflow(lost);
            workflow.config["mailbox"]["source_paths"] = Json::array({"Missing"});
            return workflow;
        }());
        scene.run(lost, found);

        found << scene.shown_texts_faults() << scene.report_faults(_smtp, REPORTS);
        QVERIFY2(scene.fixture.storage->list_events(1000).size() > 3, "too few events to tell");
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }

    // Rows of an address book mailed on schedule, one without an address and one the server
    // refuses; a letter to a team beside an address the server refuses; a run with nobody to
    // send to; summary reports.
    void send_on_schedule() {
        TextScene scene(_smtp);
        QStringList found;
        AddressBook book;
        book.name = QStringLiteral("Members");
        book.columns_json = QStringLiteral(R"(["email", "FirstName"])");
        book.entries_json = QStringLiteral(R"([{"email": "ann@example.test", "FirstName": "Ann"},
            {"email": "", "FirstName": "Bob"}, {"email": "refused@example.test", "FirstName": "Eve"}])");
        const qint64 book_id = scene.fixture.storage->save_address_book(book);
        scene.values << book.name << QStringLiteral("Ann") << QStringLiteral("Bob") << QStringLiteral("Eve")
                     << QStringLiteral("email");
        const Workflow letter = scene.store(
            QStringLiteral("Monthly letter"), CATEGORY_SCHEDULE,
            {{"recipients", {{"mode", "address_book"}, {"to", "{email}"}, {"address_book_id", book_id}}},
             {"actions", {{"send_summary_report", true}, {"summary_smtp_account_id", std::to_string(scene.smtp_id)},
                          {"summary_to", REPORTS.toStdString()}}}});
        scene.run(*letter.id, found);
        const Workflow team = scene.store(
            QStringLiteral("Team letter"), CATEGORY_SCHEDULE,
            {{"recipients", {{"to", "team@example.test, " + SmtpTestServer::REFUSED_RECIPIENT.toStdString()}}},
             {"actions", {{"send_summary_report", true}, {"summary_smtp_account_id", std::to_string(scene.smtp_id)},
                          {"summary_to", REPORTS.toStdString()}}}});
        scene.run(*team.id, found);
        const Workflow nobody = scene.store(QStringLiteral("Nobody"), CATEGORY_SCHEDULE, {{"recipients", {{"to", ""}}}});
        scene.run(*nobody.id, found);

        found << scene.shown_texts_faults() << scene.report_faults(_smtp, REPORTS);
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }

    // A compressed local backup of a folder that is there and one that is not, an archive
    // move, and a backup without a target; summary report.
    void back_up_and_archive() {
        TextScene scene(_smtp);
        QStringList found;
        const QString user = _imap.add_user();
        IMAPAccount account = _imap.account(user);
        account.name = QStringLiteral("Mailbox");
        const qint64 imap_id = scene.fixture.storage->save_imap_account(account);
        _imap.create_folder(user, QStringLiteral("Archive"));
        for (const char *subject : {"First", "Second"})
            _imap.deliver(user, QStringLiteral("INBOX"),
                          mail_from(QStringLiteral("ann@example.test"), QString::fromLatin1(subject), QStringLiteral("x"),
                                    QStringLiteral("<%1@x.test>").arg(QString::fromLatin1(subject))));
        scene.values << account.name << user << QStringLiteral("INBOX") << QStringLiteral("Archive")
                     << QStringLiteral("Missing") << QStringLiteral("archive_") << QStringLiteral(".zip");
        const auto backup = [&](const QString &name, const Json &settings) {
            Json sections = {{"backup", settings},
                             {"actions", {{"send_summary_report", true},
                                          {"summary_smtp_account_id", std::to_string(scene.smtp_id)},
                                          {"summary_to", REPORTS.toStdString()}}}};
            Workflow workflow = scene.store(name, CATEGORY_BACKUP_ARCHIVE, sections);
            workflow.imap_account_id = imap_id;
            workflow.smtp_account_id.reset();
            scene.fixture.storage->save_workflow(workflow);
            return *workflow.id;
        };
        const QString target = scene.files.filePath(QStringLiteral("backups"));
        QDir().mkpath(target);
        scene.run(backup(QStringLiteral("Local backup"), {{"source_paths", {"INBOX", "Missing"}},
                                                          {"target_path", target.toStdString()},
                                                          {"compress", true}}),
                  found);
        scene.run(backup(QStringLiteral("Archive move"), {{"operation", "archive_move"},
                                                          {"source_paths", {"INBOX"}},
                                                          {"archive_target_folder", "Archive"}}),
                  found);
        scene.run(backup(QStringLiteral("No target"), {{"source_paths", {"INBOX"}}, {"target_path", ""}}), found);

        found << scene.shown_texts_faults() << scene.report_faults(_smtp, REPORTS);
        QVERIFY2(found.isEmpty(), qPrintable(logged(found)));
    }
};

QTEST_GUILESS_MAIN(RunTextsTranslatedTest)
#include "tst_run_texts_translated.moc"
