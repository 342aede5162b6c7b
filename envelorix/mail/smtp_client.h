#pragma once

// A small SMTP client: EHLO, STARTTLS, AUTH (CRAM-MD5, PLAIN, LOGIN with fallback),
// MAIL/RCPT/DATA with CRLF line ends and dot-stuffing, multi-line replies.

#include "envelorix/mail/line_socket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

namespace envelorix {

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

class SmtpClient {
public:
    // Replies are a few short lines; far more is a broken or hostile server.
    static constexpr qint64 MAX_REPLY_BYTES = 1024 * 1024;

    SmtpClient(std::unique_ptr<MailTransport> transport, int timeout_ms);

    // Connects and reads the greeting.
    void open(const QString &host, quint16 port, bool implicit_tls);
    void ehlo();
    // Fails when the server does not offer STARTTLS; never continues in plain text.
    void starttls(const QString &host);
    // Tries CRAM-MD5, PLAIN and LOGIN in this order among those offered.
    void login(const QString &username, const QString &password);
    // Sends one message to every recipient the server accepts; gives the refused ones.
    // Fails when all are refused. message may use LF or CRLF line ends. The next message may
    // follow on the same session once this one returned.
    std::vector<SmtpRefusedRecipient> send_mail(const QString &sender, const QStringList &recipients,
                                                const QByteArray &message);
    // Whether the server accepted MAIL FROM in the last send_mail: until then nothing of the
    // message was offered, so a failure before it leaves nothing half-done at the server.
    bool sender_accepted() const { return _sender_accepted; }
    // Says QUIT (always written, even while a stop is requested) and closes.
    void quit() noexcept;
    void close() noexcept;
    bool is_open() const { return _open && !_socket.broken(); }

    bool has_extension(const QString &name) const;
    QStringList auth_mechanisms() const;

    // CRLF line ends, a leading dot doubled, and a final CRLF.
    static QByteArray dot_stuffed(const QByteArray &message);

private:
    SmtpReply _read_reply();
    SmtpReply _command(const QByteArray &line);
    bool _try_auth(const QString &mechanism, const QByteArray &user, const QByteArray &password,
                   SmtpReply &reply);
    QByteArray _redacted(const QByteArray &text) const;

    LineSocket _socket;
    std::map<QString, QString> _extensions;  // upper-case keyword -> parameters
    QList<QByteArray> _secrets;              // what must never appear in an error text
    bool _open = false;
    bool _sender_accepted = false;
};

}  // namespace envelorix
