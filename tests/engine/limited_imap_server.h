#pragma once

// Dovecot as a server without MOVE, and where asked without UIDPLUS, that refuses a COPY or
// the \Deleted flag of a moved message when told to. The capabilities are left out of what
// Dovecot says (and, without UIDPLUS, the COPYUID it names), as a server that lacks them
// says nothing of them; a refused command never reaches Dovecot: the client reads NO in its
// place, as from a server over its quota. The faults are shared by every connection made
// through the factory.

#include "envelorix/mail/mail_transport.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/support/mail_service_options.h"

#include <QByteArray>
#include <atomic>
#include <memory>

namespace envelorix::test {

struct LimitedImapFaults {
    std::atomic<bool> uidplus{true};
    std::atomic<int> refuse_copies{0};   // the next COPY commands refused
    std::atomic<int> refuse_deletes{0};  // the next "+FLAGS (\Deleted)" of a message refused
    std::atomic<bool> deletes_refused{false};  // every one refused
    std::atomic<int> copies{0};    // COPY commands that reached the server
    std::atomic<int> expunges{0};  // EXPUNGE and UID EXPUNGE commands that reached it
};

class LimitedImapTransport : public MailTransport {
public:
    explicit LimitedImapTransport(std::shared_ptr<LimitedImapFaults> faults)
        : _inner(default_mail_transport_factory()()), _faults(std::move(faults)) {
        _inner->set_abort([this] { return interrupted(); });
    }
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override { _inner->start_tls(host, timeout_ms); }
    QByteArray read_some(int timeout_ms) override {
        if (!_answer.isEmpty()) return std::exchange(_answer, QByteArray());
        QByteArray data = _inner->read_some(timeout_ms).replace(" MOVE", "");
        if (!_faults->uidplus.load()) {
            data.replace(" UIDPLUS", "");
            for (qsizetype at = data.indexOf("[COPYUID "); at >= 0; at = data.indexOf("[COPYUID ", at)) {
                const qsizetype end = data.indexOf("] ", at);
                if (end < 0) break;
                data.remove(at, end + 2 - at);
            }
        }
        return data;
    }
    qint64 bytes_pending() override { return _answer.size() + _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        const QByteArray tag = data.left(data.indexOf(' '));
        const QByteArray command = data.mid(tag.size() + 1);
        const bool copy = command.startsWith("UID COPY ");
        const bool delete_flag = command.startsWith("UID STORE ") && command.contains(" +FLAGS (\\Deleted)");
        if ((copy && take(_faults->refuse_copies)) ||
            (delete_flag && (_faults->deletes_refused.load() || take(_faults->refuse_deletes)))) {
            _answer = tag + " NO [OVERQUOTA] Refused for the test\r\n";
            return;
        }
        if (copy) ++_faults->copies;
        if (command.startsWith("EXPUNGE") || command.startsWith("UID EXPUNGE ")) ++_faults->expunges;
        _inner->write_all(data, timeout_ms);
    }
    void close() noexcept override { _inner->close(); }

    static MailTransportFactory factory(std::shared_ptr<LimitedImapFaults> faults) {
        return [faults] { return std::make_unique<LimitedImapTransport>(faults); };
    }

private:
    static bool take(std::atomic<int> &count) {
        for (int left = count.load(); left > 0;)
            if (count.compare_exchange_weak(left, left - 1)) return true;
        return false;
    }

    std::unique_ptr<MailTransport> _inner;
    std::shared_ptr<LimitedImapFaults> _faults;
    QByteArray _answer;  // what the server "said" to a refused command
};

// The scene's engine (as a new process would build it), speaking to Dovecot through the faults.
inline void limit_server(RespondScene &scene, const std::shared_ptr<LimitedImapFaults> &faults) {
    WorkflowServiceOptions options = test::engine_options();
    options.mail.incoming_temp_dir = scene.incoming.path();
    options.mail.transport_factory = LimitedImapTransport::factory(faults);
    scene.engine = std::make_shared<TestWorkflowService>(scene.storage, scene.logger,
                                                         [] { return QStringLiteral("en"); }, std::move(options));
}

// The responder these tests use: each message of `folder` whose subject begins with "Order"
// is answered with a mail to the team ("Answer " and its subject) and moved to Done; through
// the faults where given.
inline std::unique_ptr<RespondScene> moving_responder(const SmtpTestServer &smtp, ImapTestServer &imap, bool once,
                                                      const std::shared_ptr<LimitedImapFaults> &faults = {},
                                                      const QString &folder = QStringLiteral("INBOX")) {
    auto scene = std::make_unique<RespondScene>(
        smtp, imap, parsed(R"({"mailbox": {"subject_regex": "^Order", "unread_only": false},
            "recipients": {"to": "team@example.test"},
            "actions": {"action_mode": "send", "mark_mail_as_read": false, "move_mail_to_folder": "Done"}})"),
        QStringLiteral("Answer {subject}"));
    scene->workflow.config["filters"]["duplicate_prevention"] = once;
    scene->workflow.config["mailbox"]["source_paths"] = Json::array({folder.toStdString()});
    scene->storage->save_workflow(scene->workflow);
    if (faults) limit_server(*scene, faults);
    return scene;
}

}  // namespace envelorix::test
