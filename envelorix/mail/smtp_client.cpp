#include "envelorix/mail/smtp_client.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace envelorix {

namespace {

QString reply_summary(const SmtpReply &reply) {
    return QStringLiteral("%1 %2").arg(reply.code).arg(decode_utf8_dropping_invalid(reply.text()));
}

[[noreturn]] void refuse(const QString &what, const SmtpReply &reply) {
    throw SmtpCommandError(QStringLiteral("%1: %2").arg(what, reply_summary(reply)), reply.code,
                           reply.text());
}

}  // namespace

QByteArray SmtpReply::text() const { return lines.join('\n'); }

QString refused_recipient_text(const SmtpRefusedRecipient &refused) {
    if (refused.code == 0) return QStringLiteral("%1 (%2)").arg(refused.address, refused.text);
    return QStringLiteral("%1 (%2 %3)").arg(refused.address).arg(refused.code).arg(refused.text);
}

SmtpClient::SmtpClient(std::unique_ptr<MailTransport> transport, int timeout_ms)
    : SmtpClient(std::move(transport), SmtpTimeouts::uniform(timeout_ms)) {}

SmtpClient::SmtpClient(std::unique_ptr<MailTransport> transport, const SmtpTimeouts &timeouts)
    : _timeouts(timeouts), _socket(std::move(transport), timeouts.connect_ms) {}

SmtpReply SmtpClient::_read_reply(int timeout_ms) {
    SmtpReply reply;
    _socket.begin_answer(MAX_REPLY_BYTES, timeout_ms);
    for (;;) {
        const QByteArray line = _socket.read_line();
        bool ok = false;
        const int code = line.left(3).toInt(&ok);
        if (line.size() < 3 || !ok || code < 100 || code > 599 ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
            _socket.close();
            throw MailConnectionError(QStringLiteral("The SMTP server sent an answer that is not SMTP."));
        }
        if (reply.code != 0 && code != reply.code) {
            _socket.close();
            throw MailConnectionError(QStringLiteral("The SMTP server sent a malformed multi-line reply."));
        }
        reply.code = code;
        reply.lines << line.mid(4).trimmed();
        if (line.size() == 3 || line[3] == ' ') return reply;
    }
}

SmtpReply SmtpClient::_command(const QByteArray &line, int timeout_ms) {
    _socket.write(line + "\r\n", timeout_ms);
    return _read_reply(timeout_ms);
}

void SmtpClient::open(const QString &host, quint16 port, bool implicit_tls) {
    _socket.open(host, port, implicit_tls);
    _open = true;
    const SmtpReply greeting = _read_reply(_timeouts.greeting_ms);
    if (greeting.code != 220) refuse(QStringLiteral("The SMTP server refused the connection"), greeting);
}

void SmtpClient::ehlo() {
    const SmtpReply reply = _command("EHLO " + local_dns_host_name().toLatin1());
    if (reply.code != 250) refuse(QStringLiteral("The SMTP server refused EHLO"), reply);
    _extensions.clear();
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        const QString line = QString::fromLatin1(reply.lines[i]);
        static const QRegularExpression keyword(QStringLiteral("^([A-Za-z0-9][A-Za-z0-9-]*)[ =]?(.*)$"));
        const auto match = keyword.match(line);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1).toUpper();
        const QString params = match.captured(2).trimmed();
        // Old servers announce "AUTH=LOGIN PLAIN"; both forms add to one list.
        auto [it, inserted] = _extensions.emplace(name, params);
        if (!inserted && name == QStringLiteral("AUTH")) it->second += QLatin1Char(' ') + params;
    }
}

bool SmtpClient::has_extension(const QString &name) const { return _extensions.count(name.toUpper()) > 0; }

QStringList SmtpClient::auth_mechanisms() const {
    auto it = _extensions.find(QStringLiteral("AUTH"));
    if (it == _extensions.end()) return {};
    return it->second.toUpper().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void SmtpClient::starttls(const QString &host) {
    if (!has_extension(QStringLiteral("STARTTLS"))) {
        _socket.close();
        throw MailConnectionError(QStringLiteral(
            "The SMTP server does not offer STARTTLS; nothing was sent without encryption."));
    }
    const SmtpReply reply = _command("STARTTLS");
    if (reply.code != 220) {
        _socket.close();
        refuse(QStringLiteral("The SMTP server refused STARTTLS"), reply);
    }
    _socket.start_tls(host);
    _extensions.clear();
}

QByteArray SmtpClient::_redacted(const QByteArray &text) const {
    QByteArray result = text;
    for (const QByteArray &secret : _secrets) {
        if (!secret.isEmpty()) result.replace(secret, "***");
    }
    return result;
}

bool SmtpClient::_try_auth(const QString &mechanism, const QByteArray &user, const QByteArray &password,
                           SmtpReply &reply) {
    if (mechanism == QStringLiteral("CRAM-MD5")) {
        reply = _command("AUTH CRAM-MD5");
        if (reply.code == 334) {
            const QByteArray challenge = QByteArray::fromBase64(reply.lines.value(0));
            const QByteArray digest =
                QMessageAuthenticationCode::hash(challenge, password, QCryptographicHash::Md5).toHex();
            const QByteArray answer = (user + ' ' + digest).toBase64();
            _secrets << answer;
            reply = _command(answer);
        }
    } else if (mechanism == QStringLiteral("PLAIN")) {
        const QByteArray answer = (QByteArray(1, '\0') + user + QByteArray(1, '\0') + password).toBase64();
        _secrets << answer;
        reply = _command("AUTH PLAIN " + answer);
        if (reply.code == 334) reply = _command(answer);
    } else {
        const QByteArray user_b64 = user.toBase64();
        const QByteArray password_b64 = password.toBase64();
        _secrets << user_b64 << password_b64;
        reply = _command("AUTH LOGIN");
        if (reply.code == 334) reply = _command(user_b64);
        if (reply.code == 334) reply = _command(password_b64);
    }
    if (reply.code == 334) {
        // The server wants more than the mechanism has; cancel the exchange.
        reply = _command("*");
        return false;
    }
    // 503: the session is already authenticated.
    return reply.code == 235 || reply.code == 503;
}

void SmtpClient::login(const QString &username, const QString &password) {
    if (!has_extension(QStringLiteral("AUTH"))) {
        throw MailError(QStringLiteral("The SMTP server does not offer authentication (AUTH)."));
    }
    const QStringList offered = auth_mechanisms();
    const QByteArray user = username.toUtf8();
    const QByteArray secret = password.toUtf8();
    _secrets = {secret};
    SmtpReply last;
    bool tried = false;
    for (const QString &mechanism :
         {QStringLiteral("CRAM-MD5"), QStringLiteral("PLAIN"), QStringLiteral("LOGIN")}) {
        if (!offered.contains(mechanism)) continue;
        tried = true;
        if (_try_auth(mechanism, user, secret, last)) {
            _secrets.clear();
            return;
        }
        if (last.code == 421) break;  // the server is closing the session
    }
    if (!tried) {
        throw MailError(QStringLiteral("The SMTP server offers none of the login methods CRAM-MD5, PLAIN "
                                       "and LOGIN."));
    }
    const QByteArray text = _redacted(last.text());
    _secrets.clear();
    throw SmtpAuthenticationError(
        QStringLiteral("The SMTP server refused the login: %1 %2").arg(last.code).arg(
            decode_utf8_dropping_invalid(text)),
        last.code, text);
}

qint64 SmtpClient::size_limit() const {
    const auto it = _extensions.find(QStringLiteral("SIZE"));
    if (it == _extensions.end()) return 0;
    bool ok = false;
    const qint64 limit = it->second.section(QLatin1Char(' '), 0, 0).toLongLong(&ok);
    return ok && limit > 0 ? limit : 0;
}

void SmtpClient::_refuse_too_large(const OutgoingMessage &message) const {
    const OpenedFile *largest = message.largest_file();
    const qint64 limit = size_limit();
    if (!largest || !limit) return;
    const qint64 size = message.size();
    if (size <= limit) return;
    const auto megabytes = [](qint64 bytes) { return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1); };
    throw MailTooLargeError(QStringLiteral("The file %1 cannot be sent: with it the mail would be %2 MB, and the mail "
                                           "server takes at most %3 MB.")
                                .arg(largest->file_name(), megabytes(size), megabytes(limit)));
}

void SmtpClient::_write_message(const OutgoingMessage &message, const std::function<void()> &before_end) {
    // Pieces go out together up to this size: a message with files costs about twice this in
    // memory, whatever their size.
    constexpr qsizetype WRITE_BYTES = 2 * 1024 * 1024;
    QByteArray pending;
    try {
        message.write_dot_stuffed([&](const QByteArray &piece) {
            if (!pending.isEmpty() && pending.size() + piece.size() > WRITE_BYTES) {
                _socket.write(pending, _timeouts.data_block_ms);
                pending.clear();
            }
            pending += piece;
        });
        if (!pending.isEmpty()) _socket.write(std::exchange(pending, {}), _timeouts.data_block_ms);
        // The system takes the content in before the server reads it, so a server that dropped
        // the connection in the middle of it is found only now.
        _refuse_if_server_gone();
        if (before_end) {
            // The message may be out only once its end marker leaves: what must be durable
            // before that (the item's note) is done now, all of its content sent, and never earlier.
            before_end();
            _refuse_if_server_gone();
        }
    } catch (...) {
        // Without its end marker the server keeps nothing of the message, nor when the
        // connection ends; a command now would be read as more of the message.
        close();
        throw;
    }
    // A send is failed, and goes out again, when the server ended the connection before the
    // end marker was handed to the system; once the marker's write has begun, any failure
    // leaves the message possibly sent. The marker goes alone so that this line is sharp.
    // Handed over, the marker may reach the server whatever cuts the write: a stop waits for
    // it, and a failure is an unconfirmed message, never one that was not sent.
    const LineSocket::OutcomeWait outcome(_socket);
    try {
        _socket.write(QByteArrayLiteral(".\r\n"), _timeouts.data_block_ms);
    } catch (const MailConnectionError &error) {
        close();
        throw SmtpUnconfirmedError(
            QStringLiteral("The message was sent, but the SMTP server did not confirm it: %1").arg(error.message()));
    }
}

void SmtpClient::_refuse_if_server_gone() {
    if (!_socket.peer_gone()) return;
    throw MailConnectionError(QStringLiteral("The SMTP server %1 closed the connection before the end of the message; "
                                             "it keeps nothing of it.")
                                  .arg(_socket.peer()));
}

std::vector<SmtpRefusedRecipient> SmtpClient::send_mail(const QString &sender, const QStringList &recipients,
                                                        const OutgoingMessage &message,
                                                        const std::function<void()> &before_end) {
    _sender_accepted = false;
    _refuse_too_large(message);
    std::vector<SmtpRefusedRecipient> refused;
    QStringList pending = _transaction(sender, recipients, message, true, refused, before_end);
    // Recipients the server had no room for in one transaction (452, RFC 5321 4.5.3.1.10) get
    // the same message in the next, until each has it or the server takes none of those left.
    while (!pending.isEmpty()) {
        const QStringList these = std::exchange(pending, {});
        try {
            pending = _transaction(sender, these, message, false, refused, {});
        } catch (const SmtpUnconfirmedError &) {
            throw;  // possibly sent, to these as well
        } catch (const std::exception &error) {
            // The others have the message: failing it now would offer it to them again. Whoever
            // this transaction did not reach is named as refused, and the session ends.
            const auto *command = dynamic_cast<const SmtpCommandError *>(&error);
            for (const QString &address : these) {
                const bool named = std::any_of(refused.begin(), refused.end(),
                                               [&](const SmtpRefusedRecipient &item) { return item.address == address; });
                if (named) continue;
                refused.push_back({address, command ? command->code() : 0,
                                   command ? decode_utf8_dropping_invalid(command->reply_text()) : error_text(error)});
            }
            quit();
        }
    }
    return refused;
}

SmtpClient::Envelope SmtpClient::_pipelined_envelope(const QString &sender, const QStringList &recipients) {
    // The sender, every recipient and DATA go out in one write and their answers are read in
    // order afterwards: one round trip instead of one per command. DATA closes the group (the
    // message itself waits for its 354).
    QByteArray group = "MAIL FROM:<" + sender.toUtf8() + ">\r\n";
    for (const QString &recipient : recipients) group += "RCPT TO:<" + recipient.toUtf8() + ">\r\n";
    group += "DATA\r\n";
    _socket.write(group, _timeouts.command_ms);
    Envelope envelope;
    envelope.sender = _read_reply(_timeouts.command_ms);
    // A server closing the session answers nothing more.
    if (envelope.sender.code == 421) return envelope;
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        envelope.recipients.push_back(_read_reply(_timeouts.command_ms));
        if (envelope.recipients.back().code == 421) return envelope;
    }
    envelope.data = _read_reply(_timeouts.data_start_ms);
    return envelope;
}

QStringList SmtpClient::_transaction(const QString &sender, const QStringList &recipients, const OutgoingMessage &message,
                                     bool first, std::vector<SmtpRefusedRecipient> &refused,
                                     const std::function<void()> &before_end) {
    const bool pipelined = has_extension(QStringLiteral("PIPELINING"));
    const Envelope envelope = pipelined ? _pipelined_envelope(sender, recipients) : Envelope{};
    // A DATA the server took while this transaction cannot go on waits for a message that
    // never comes: the connection ends without its end marker, so the server keeps nothing.
    const auto drop_open_data = [&] {
        if (envelope.data.code == 354) close();
    };
    SmtpReply reply = pipelined ? envelope.sender : _command("MAIL FROM:<" + sender.toUtf8() + ">");
    if (reply.code != 250) {
        drop_open_data();
        refuse(QStringLiteral("The SMTP server refused the sender %1").arg(sender), reply);
    }
    _sender_accepted = true;

    std::vector<SmtpRefusedRecipient> not_taken;
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        const QString &recipient = recipients[i];
        reply = pipelined ? envelope.recipients.at(std::size_t(i)) : _command("RCPT TO:<" + recipient.toUtf8() + ">");
        if (reply.code == 421) refuse(QStringLiteral("The SMTP server closed the session"), reply);
        if (reply.code != 250 && reply.code != 251) {
            not_taken.push_back({recipient, reply.code, decode_utf8_dropping_invalid(reply.text())});
        }
    }
    // A limit that lets no one through this transaction refuses those recipients for good.
    const bool none_taken = not_taken.size() == static_cast<size_t>(recipients.size());
    QStringList deferred;
    for (const SmtpRefusedRecipient &item : not_taken) {
        if (item.code == 452 && !none_taken) deferred << item.address;
        else refused.push_back(item);
    }
    if (none_taken) {
        drop_open_data();
        // The DATA sent along was refused for want of a recipient; RSET ends the transaction
        // the accepted sender opened, so the session is clean for whatever comes next.
        if (pipelined && is_open() && first) {
            try {
                _command("RSET");
            } catch (const std::exception &) {
                // The refusal below is what the caller needs to hear; the session is done with.
            }
        }
    }
    if (none_taken && first) {
        QStringList parts;
        for (const auto &item : not_taken) parts << refused_recipient_text(item);
        throw SmtpCommandError(QStringLiteral("The SMTP server refused all recipients: %1")
                                   .arg(parts.join(QStringLiteral(", "))),
                               not_taken.empty() ? 0 : not_taken.back().code, {});
    }
    if (none_taken) {
        quit();  // the transaction stays open at the server; the next mail starts a new session
        return {};
    }

    reply = pipelined ? envelope.data : _command("DATA", _timeouts.data_start_ms);
    if (reply.code != 354) refuse(QStringLiteral("The SMTP server refused DATA"), reply);
    _write_message(message, before_end);
    // The server may have taken the message for delivery: its answer is always awaited.
    const LineSocket::OutcomeWait outcome(_socket);
    try {
        reply = _read_reply(_timeouts.data_end_ms);
    } catch (const MailConnectionError &error) {
        close();
        throw SmtpUnconfirmedError(
            QStringLiteral("The message was sent, but the SMTP server did not confirm it: %1").arg(error.message()));
    }
    if (reply.code != 250) refuse(QStringLiteral("The SMTP server rejected the message"), reply);
    return deferred;
}

void SmtpClient::quit() noexcept {
    try {
        if (is_open()) {
            {
                // A stop still lets the server hear that the session ends; only the wait for
                // its answer gives way.
                const LineSocket::OutcomeWait uninterrupted(_socket);
                _socket.write("QUIT\r\n", _timeouts.connect_ms);
            }
            _read_reply(_timeouts.connect_ms);
        }
    } catch (...) {
    }
    close();
}

void SmtpClient::close() noexcept {
    _open = false;
    _socket.close();
}

}  // namespace envelorix
