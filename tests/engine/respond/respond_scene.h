#pragma once

// The respond runner's scene against real servers: an incoming message as a test writes it,
// and a store, an engine and one IMAP user whose workflow answers from the SMTP test
// server's account with one template.

#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/hook_transport.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/temp_data_dir.h"

#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace envelorix::test {

inline Json parsed(const QString &text) { return parse_json_text(text, Json::object()); }

struct Attachment {
    QString name;
    QByteArray content;
};

// One incoming message; no Message-ID header when `message_id` is empty.
inline QByteArray incoming_mail(const QString &from, const QString &subject, const QString &body,
                                const QString &message_id = {}, const std::vector<Attachment> &attachments = {}) {
    QByteArray mail = "From: " + from.toUtf8() + "\r\nTo: Shop <shop@example.test>\r\nSubject: " + subject.toUtf8() +
                      "\r\nDate: Mon, 6 May 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
    if (!message_id.isEmpty()) mail += "Message-ID: " + message_id.toUtf8() + "\r\n";
    if (attachments.empty())
        return mail + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body.toUtf8() + "\r\n";
    mail += "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
            body.toUtf8() + "\r\n";
    for (const Attachment &attachment : attachments)
        mail += "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" +
                attachment.name.toUtf8() + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                attachment.content.toBase64() + "\r\n";
    return mail + "--b1--\r\n";
}

// A store, an engine and one IMAP user per test; the workflow answers from the SMTP test
// server's account with one template.
struct RespondScene {
    TempDataDir folder;
    QTemporaryDir incoming;  // saved parts of fetched messages
    std::shared_ptr<Storage> storage = folder.open_storage();
    std::shared_ptr<LoggingService> logger = std::make_shared<LoggingService>(*storage);
    std::shared_ptr<TestWorkflowService> engine;
    std::function<void()> hook;  // runs once, right after an answer went over the wire
    // Runs before each received message is read; throws to stand for one that cannot be.
    std::function<void(const QByteArray &message)> reading;
    std::shared_ptr<QByteArray> written = std::make_shared<QByteArray>();  // by the client
    QString user;
    IMAPAccount imap_account;
    Workflow workflow;

    RespondScene(const SmtpTestServer &smtp_server, ImapTestServer &imap, const Json &overrides,
                 const QString &template_subject = QStringLiteral("Thanks {sender_name}")) {
        WorkflowServiceOptions options = test::engine_options();
        options.mail.incoming_temp_dir = incoming.path();
        options.mail.transport_factory = [this] { return std::make_unique<RecordingTransport>(&hook, written); };
        options.mail.reading_message = [this](const QByteArray &message) {
            if (reading) reading(message);
        };
        engine = std::make_shared<TestWorkflowService>(storage, logger, [] { return QStringLiteral("en"); },
                                                       std::move(options));
        user = imap.add_user();
        imap_account = imap.account(user);
        imap_account.id = storage->save_imap_account(imap_account);
        SMTPAccount smtp = smtp_server.account(QStringLiteral("starttls"));
        smtp.id = storage->save_smtp_account(smtp);
        MailTemplate answer;
        answer.name = QStringLiteral("Answer");
        answer.is_default_language = true;
        answer.subject_template = template_subject;
        answer.body_html = QStringLiteral("<p>Hello {sender_name}</p>");
        answer.plain_text_template = QStringLiteral("Hello {sender_name}, about: {subject}");
        answer.id = storage->save_mail_template(answer);

        workflow.name = QStringLiteral("Responder");
        workflow.category = QStringLiteral("respond_email");
        workflow.smtp_account_id = smtp.id;
        workflow.imap_account_id = imap_account.id;
        workflow.config = default_workflow_config(workflow.category);
        workflow.config["template"]["template_id"] = *answer.id;
        workflow.config["template"]["language_mode"] = "";
        workflow.config["actions"]["send_delay_ms"] = 0;
        workflow.config["mailbox"]["source_paths"] = Json::array({"INBOX"});
        for (auto section = overrides.begin(); section != overrides.end(); ++section)
            for (auto it = section->begin(); it != section->end(); ++it)
                workflow.config[section.key()][it.key()] = it.value();
        workflow.id = storage->save_workflow(workflow);
    }

    qint64 add_book(const QString &rows_json) {
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["email", "company", "customer_id"])");
        book.entries_json = rows_json;
        const qint64 id = storage->save_address_book(book);
        workflow.config["recipients"]["address_book_id"] = id;
        storage->save_workflow(workflow);
        return id;
    }

    // Runs the stored workflow the way the automation thread does.
    WorkflowExecutionResult run() { return engine->run_workflow(*storage->get_workflow(*workflow.id)); }

    Json processed_messages() const {
        const Json config = storage->get_workflow(*workflow.id)->config;
        return config.value("runtime", Json::object()).value("processed_messages", Json::object());
    }
};


}  // namespace envelorix::test
