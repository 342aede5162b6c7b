#pragma once

// A small SMTP client: EHLO, STARTTLS, AUTH (CRAM-MD5, PLAIN, LOGIN with fallback),
// MAIL/RCPT/DATA with CRLF line ends and dot-stuffing, multi-line replies.

#include "envelorix/mail/line_socket.h"
#include "envelorix/mail/outgoing_message.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace envelorix {

// How long each wait of a session may last. The defaults are the waits RFC 5321 (4.5.3.2)
// asks a client to allow: a server may take minutes to answer the end of a message while it
// scans it, and giving up sooner makes the client offer the same message again.
struct SmtpTimeouts {
    int connect_ms = 30 * 1000;         // connecting, the TLS handshake and QUIT
    int greeting_ms = 5 * 60 * 1000;    // the 220 greeting
    int command_ms = 5 * 60 * 1000;     // EHLO, STARTTLS, AUTH, MAIL and RCPT
    int data_start_ms = 2 * 60 * 1000;  // the 354 answer to DATA
    int data_block_ms = 3 * 60 * 1000;  // each step of writing the message
    int data_end_ms = 10 * 60 * 1000;   // the answer to the end of the message

    // Every wait the same, for a quick check of an account.
    static SmtpTimeouts uniform(int timeout_ms) {
        return {timeout_ms, timeout_ms, timeout_ms, timeout_ms, timeout_ms, timeout_ms};
    }
};

struct SmtpReply {
    int code = 0;
    QList<QByteArray> lines;  // text of each line, without code and separator
    QByteArray text() const;  // lines joined by a line feed
};

struct SmtpRefusedRecipient {
    QString address;
    int code = 0;
    QString text;
};

// "address (code text)": how a refused recipient is named to the user.
QString refused_recipient_text(const SmtpRefusedRecipient &refused);

class SmtpClient {
public:
    // Replies are a few short lines; far more is a broken or hostile server.
    static constexpr qint64 MAX_REPLY_BYTES = 1024 * 1024;

    SmtpClient(std::unique_ptr<MailTransport> transport, int timeout_ms);
    SmtpClient(std::unique_ptr<MailTransport> transport, const SmtpTimeouts &timeouts);

    // Connects and reads the greeting.
    void open(const QString &host, quint16 port, bool implicit_tls);
    void ehlo();
    // Fails when the server does not offer STARTTLS; never continues in plain text.
    void starttls(const QString &host);
    // Tries CRAM-MD5, PLAIN and LOGIN in this order among those offered.
    void login(const QString &username, const QString &password);
    // Sends one message to every recipient the server accepts; gives the refused ones.
    // Recipients answered 452 (too many for one transaction) get the same message in further
    // transactions; once one transaction went through, a later one that fails names its
    // recipients as refused (the session then ends) instead of failing the message.
    // Fails when all are refused. message may use LF or CRLF line ends. The next message may
    // follow on the same session once this one returned. When the message went over and its
    // answer never came, raises SmtpUnconfirmedError: the server may have taken it. With a
    // server that offers PIPELINING, MAIL, the RCPTs and DATA go out together, and a recipient
    // refusal found in their answers fails or shortens the message as one command at a time.
    // before_end runs once per message, when all of its content went over and before its end
    // marker (the final ".") is written: until the marker leaves, the server keeps nothing of
    // the message (RFC 5321 aborts a transaction whose data did not end), so the note that the
    // message may be out belongs there and nowhere earlier. When it throws, the marker is not
    // written: the session is closed and the error passed on. The marker is written on its own
    // after the whole content; a server found to have closed or reset the connection before it
    // (the system takes the content in before the server reads it, so a drop in the middle of
    // the content shows only then) fails the message with MailConnectionError, in every
    // transaction. Once the marker's write has begun, a stop, time-out or drop before the
    // server's answer raises SmtpUnconfirmedError.
    // A message with files is refused before anything of it is read or offered when it is
    // larger than the server announced it takes (MailTooLargeError, naming its largest file).
    // Its files are read while it is written; when one changed meanwhile, or cannot be read,
    // the connection is closed before the message's end marker, so the server delivers
    // nothing, and the error passed on.
    std::vector<SmtpRefusedRecipient> send_mail(const QString &sender, const QStringList &recipients,
                                                const OutgoingMessage &message,
                                                const std::function<void()> &before_end = {});
    std::vector<SmtpRefusedRecipient> send_mail(const QString &sender, const QStringList &recipients,
                                                const QByteArray &message,
                                                const std::function<void()> &before_end = {}) {
        return send_mail(sender, recipients, OutgoingMessage(message), before_end);
    }
    // Whether the server accepted a MAIL FROM in the last send_mail: until then nothing of the
    // message was offered, so a failure before it leaves nothing half-done at the server.
    bool sender_accepted() const { return _sender_accepted; }
    // Says QUIT (always written, even while a stop is requested) and closes.
    void quit() noexcept;
    void close() noexcept;
    bool is_open() const { return _open && !_socket.broken(); }

    bool has_extension(const QString &name) const;
    QStringList auth_mechanisms() const;

    // CRLF line ends, a leading dot doubled, and a final CRLF.
    static QByteArray dot_stuffed(const QByteArray &message) { return envelorix::dot_stuffed(message); }
    // The largest message the server takes, as announced in its SIZE extension; 0 when it
    // names no limit.
    qint64 size_limit() const;

private:
    // The answers to a group of pipelined commands, in the order they were sent; a 421 ends
    // the list (the server says nothing more).
    struct Envelope {
        SmtpReply sender;
        std::vector<SmtpReply> recipients;
        SmtpReply data;
    };
    Envelope _pipelined_envelope(const QString &sender, const QStringList &recipients);
    // One transaction: MAIL, RCPT for each recipient, DATA. Adds the refused recipients to
    // `refused` and gives those answered 452, for another transaction; when the server takes
    // none, they are refused too, and the first transaction fails.
    QStringList _transaction(const QString &sender, const QStringList &recipients, const OutgoingMessage &message,
                             bool first, std::vector<SmtpRefusedRecipient> &refused,
                             const std::function<void()> &before_end);
    void _refuse_too_large(const OutgoingMessage &message) const;
    // The message, `before_end` and the end marker, written on its own once the content went
    // over; closes the connection before the marker when anything before it fails.
    void _write_message(const OutgoingMessage &message, const std::function<void()> &before_end);
    // Raises MailConnectionError when the server is known to have ended the connection.
    void _refuse_if_server_gone();
    SmtpReply _read_reply(int timeout_ms);
    SmtpReply _command(const QByteArray &line, int timeout_ms);
    SmtpReply _command(const QByteArray &line) { return _command(line, _timeouts.command_ms); }
    bool _try_auth(const QString &mechanism, const QByteArray &user, const QByteArray &password,
                   SmtpReply &reply);
    QByteArray _redacted(const QByteArray &text) const;

    SmtpTimeouts _timeouts;
    LineSocket _socket;
    std::map<QString, QString> _extensions;  // upper-case keyword -> parameters
    QList<QByteArray> _secrets;              // what must never appear in an error text
    bool _open = false;
    bool _sender_accepted = false;
};

}  // namespace envelorix
