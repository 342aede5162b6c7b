#pragma once

// The scene of the send-from-folder tests: a workflow over a temporary source folder, a stored
// account of the SMTP test server and a template, and readers of what a run did.

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/core/utils.h"
#include "tests/support/mail_service_options.h"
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
#include <sys/stat.h>
#include <unistd.h>

namespace envelorix::test {

inline Json parsed(const char *text) { return parse_json_text(QString::fromUtf8(text), Json::object()); }

// The run memory's entry for a file mailed as it is now: path, size and modification second.
inline std::string remembered_as(const QFileInfo &file) {
    return QStringLiteral("%1|%2|%3")
        .arg(file.canonicalFilePath())
        .arg(file.size())
        .arg(file.lastModified().toSecsSinceEpoch())
        .toStdString();
}

// Writes the file again with `content` of the same size, its time moved on by a nanosecond and
// kept in the same second: a change that only a look finer than whole seconds sees.
inline bool write_again_within_the_second(const QString &path, const QByteArray &content) {
    struct stat before {};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &before) != 0 || before.st_size != content.size()) return false;
    const int file = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (file < 0) return false;
    const bool written = ::write(file, content.constData(), size_t(content.size())) == content.size();
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {before.st_mtim.tv_sec, before.st_mtim.tv_nsec == 999999999 ? 0 : before.st_mtim.tv_nsec + 1}};
    const bool dated = ::futimens(file, times) == 0;
    ::close(file);
    return written && dated;
}

inline quint16 closed_port() {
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
    std::function<void()> content_hook;  // right after the first write of a mail's content
    MailTransportFactory scripted;  // when set, a scripted server answers instead of the real one
    file_moves::TestPoint at_point;  // when set, called where the engine's file code reaches a named point
    qint64 account_id = 0;
    qint64 template_id = 0;
    qint64 workflow_id = 0;

    Scene(SmtpTestServer &server, const Json &overrides = Json::object(), const SmtpTimeouts &timeouts = {})
        : _timeouts(timeouts) {
        use_drive({});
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

    // A new engine on the same store (as after a restart) whose file code meets the drives as
    // `answers` say.
    void use_drive(const file_moves::DriveAnswers &answers) {
        WorkflowServiceOptions options = test::engine_options();
        options.mail.smtp_timeouts = _timeouts;
        options.mail.transport_factory = [this]() -> std::unique_ptr<MailTransport> {
            if (scripted) return scripted();
            return std::make_unique<HookTransport>(&hook, &content_hook);
        };
        options.drive.answers = answers;
        options.drive.test_point = [this](const char *point, const QString &path) {
            if (at_point) at_point(point, path);
        };
        fixture.engine = std::make_shared<TestWorkflowService>(
            fixture.storage, fixture.logger, [this] { return fixture.language; }, std::move(options));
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
    // The workflow's record of the newest version of the file whose path, links resolved, is
    // `key`; null when it holds none.
    Json record(const std::string &key) const {
        return runtime().value("file_records", Json::object()).value(key, Json());
    }

    SmtpTimeouts _timeouts;
};

// Records `folder` in the workflow's run memory as a claim folder of the program's own, made as
// it is now, as a run does before it makes one.
inline void record_claim_folder(Workflow &workflow, const QString &folder) {
    struct stat made {};
    if (::stat(QFile::encodeName(folder).constData(), &made) != 0) return;
    workflow.config["runtime"]["claim_folders"][folder.toStdString()] = {
        {"kind", "folder"}, {"ids", Json::array({Json::array({quint64(made.st_dev), quint64(made.st_ino)})})}};
}

inline QStringList delivered_names(const WorkflowExecutionResult &result, const QString &status = QStringLiteral("sent")) {
    QStringList names;
    for (const Json &entry : result.stats["delivery_details"])
        if (QString::fromStdString(entry["status"].get<std::string>()) == status)
            names << QFileInfo(QString::fromStdString(entry["reference"].get<std::string>())).fileName();
    return names;
}

inline QStringList attachment_names(const QByteArray &message) {
    QStringList names;
    for (const MimePartInfo &leaf : mime_leaves(message))
        if (leaf.disposition.startsWith(QLatin1String("attachment"))) names << leaf.filename;
    return names;
}

inline QStringList subjects(const std::vector<ReceivedMail> &mails) {
    QStringList out;
    for (const ReceivedMail &mail : mails) out << top_header(mail.data, "Subject");
    return out;
}

}  // namespace envelorix::test
