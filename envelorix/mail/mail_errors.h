#pragma once

// Failures of the mail protocol layer. Every text here is safe to show and to log:
// none of them ever carries an AUTH line, a base64 credential or a password.

#include "envelorix/core/errors.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <functional>

namespace envelorix {

class MailError : public AppError {
public:
    explicit MailError(const QString &message) : AppError(message, ErrorKind::Mail) {}
};

// Connecting, TLS handshake and certificate checks, time-outs, closed connections.
class MailConnectionError : public MailError {
public:
    using MailError::MailError;
};

// A wait for the peer's answer ran out. The text names the whole wait, which can be longer
// than the last read: an answer may have been coming in for a while before it stopped.
class MailTimeoutError : public MailConnectionError {
public:
    MailTimeoutError(qint64 waited_ms, const QString &peer)
        : MailConnectionError(QStringLiteral("Timed out after %1 seconds waiting for %2.")
                                  .arg(std::max<qint64>(1, (waited_ms + 500) / 1000))
                                  .arg(peer)),
          _peer(peer) {}
    const QString &peer() const noexcept { return _peer; }

private:
    QString _peer;
};

// A wait on the network ended because the run was asked to stop.
class MailStoppedError : public MailConnectionError {
public:
    using MailConnectionError::MailConnectionError;
};

// Ends the reading of a message with MailStoppedError when `stop` says so: work whose cost
// grows with a message asks it as it goes.
inline void check_reading_stopped(const std::function<bool()> &stop) {
    if (stop && stop()) throw MailStoppedError(QStringLiteral("Stopped while reading a message."));
}

// The account or the server failed before any message was offered: connecting, TLS, the
// greeting, EHLO, STARTTLS or the login. Every other message would fail the same way.
class MailAccountError : public MailError {
public:
    using MailError::MailError;
};

// An SMTP command that the server answered with an unexpected reply.
class SmtpCommandError : public MailError {
public:
    SmtpCommandError(const QString &message, int code, const QByteArray &reply_text)
        : MailError(message), _code(code), _reply_text(reply_text) {}
    int code() const noexcept { return _code; }
    // The server's reply lines joined by a line feed, without the codes.
    const QByteArray &reply_text() const noexcept { return _reply_text; }

private:
    int _code;
    QByteArray _reply_text;
};

// The server took the sender, then refused this mail: all its recipients, or the message
// itself. The failure belongs to the mail, not to the account; the next mail may well go.
class SmtpMessageRefusedError : public SmtpCommandError {
public:
    explicit SmtpMessageRefusedError(const SmtpCommandError &refusal)
        : SmtpCommandError(refusal.message(), refusal.code(), refusal.reply_text()) {}
};

// The whole message went over, but the server's answer to its end never came (no answer in
// time, a closed connection): the server may have taken it for delivery. A failure of that
// one message, never of the account, so it is not simply offered again on the next pass.
class SmtpUnconfirmedError : public MailError {
public:
    using MailError::MailError;
};

// A file streamed into a message changed while it was written (its size or its modification
// time moved): the message was ended before its end marker, so the server delivers nothing.
class MailFileChangedError : public MailError {
public:
    explicit MailFileChangedError(const QString &path)
        : MailError(QStringLiteral("The file %1 changed while its mail was being sent; nothing was delivered.").arg(path)),
          _path(path) {}
    const QString &path() const noexcept { return _path; }

private:
    QString _path;
};

// A message larger than the server announced it takes, refused before any of it is read or
// offered. It fails the same way on every try, so it is a check, not a fault of the moment.
class MailTooLargeError : public AppError {
public:
    explicit MailTooLargeError(const QString &message) : AppError(message, ErrorKind::Check) {}
};

// The server refused the login with every mechanism that was tried.
class SmtpAuthenticationError : public SmtpCommandError {
public:
    using SmtpCommandError::SmtpCommandError;
};

// An IMAP command refused (NO or BAD), not allowed in the current state, or an answer
// that could not be understood. server_text is the server's own text, when there is one.
class ImapProtocolError : public MailError {
public:
    ImapProtocolError(const QString &message, const QByteArray &server_text = {})
        : MailError(message), _server_text(server_text) {}
    const QByteArray &server_text() const noexcept { return _server_text; }

private:
    QByteArray _server_text;
};

// A folder the server would not select (it does not exist, or cannot hold messages): that
// folder's failure, not the account's.
class ImapFolderNotSelectedError : public ImapProtocolError {
public:
    using ImapProtocolError::ImapProtocolError;
};

}  // namespace envelorix
