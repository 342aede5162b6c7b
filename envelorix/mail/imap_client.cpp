#include "envelorix/mail/imap_client.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mailbox_names.h"

#include <QRegularExpression>

namespace envelorix {

namespace {

// "{123}" or "{123+}" at the end of a line announces a literal of that many bytes.
qint64 literal_size(const QByteArray &line) {
    if (!line.endsWith('}')) return -1;
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0) return -1;
    QByteArray digits = line.mid(open + 1, line.size() - open - 2);
    if (digits.endsWith('+')) digits.chop(1);
    if (digits.isEmpty() || digits.size() > 12) return -1;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
    }
    return digits.toLongLong();
}

// "* 12 FETCH (...": one message's part of a FETCH answer.
bool is_fetch_answer(const QByteArray &line) {
    if (!line.startsWith("* ")) return false;
    const qsizetype space = line.indexOf(' ', 2);
    if (space <= 2) return false;
    for (qsizetype i = 2; i < space; ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return line.mid(space + 1, 6).toUpper() == "FETCH ";
}

QString server_text(const QByteArray &text) { return decode_utf8_dropping_invalid(text); }

// Fills status and text when the line is the tagged end of the command.
bool read_tagged(const QByteArray &tag, const QByteArray &line, ImapResponse &response) {
    if (!line.startsWith(tag + ' ')) return false;
    const QByteArray rest = line.mid(tag.size() + 1);
    const qsizetype space = rest.indexOf(' ');
    response.status = (space < 0 ? rest : rest.left(space)).toUpper();
    response.text = space < 0 ? QByteArray() : rest.mid(space + 1);
    return true;
}

void raise_if_bad(const QByteArray &name, const ImapResponse &response) {
    if (response.status != "BAD") return;
    throw ImapProtocolError(QStringLiteral("The IMAP server rejected %1: %2")
                                .arg(QString::fromLatin1(name), server_text(response.text)),
                            response.text);
}

}  // namespace

std::optional<quint64> uid_validity(const ImapResponse &select_answer) {
    static const QRegularExpression code(QStringLiteral("\\[UIDVALIDITY ([0-9]{1,19})\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const ImapLine &line : select_answer.untagged) {
        const auto match = code.match(QString::fromLatin1(line.text));
        if (match.hasMatch()) return match.captured(1).toULongLong();
    }
    return std::nullopt;
}

ImapClient::ImapClient(std::unique_ptr<MailTransport> transport, int timeout_ms, qint64 max_answer_bytes,
                       int command_ceiling_ms)
    : _socket(std::move(transport), timeout_ms),
      _max_answer_bytes(max_answer_bytes),
      _command_ceiling_ms(command_ceiling_ms) {}

ImapClient::Argument ImapClient::string_argument(const QByteArray &value) {
    if (value.contains('\0')) throw MailError(QStringLiteral("An IMAP argument must not contain a NUL byte."));
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) return {value, true};
    }
    QByteArray quoted = value;
    quoted.replace('\\', "\\\\");
    quoted.replace('"', "\\\"");
    return {'"' + quoted + '"', false};
}

ImapClient::Argument ImapClient::mailbox_argument(const QString &folder) {
    return string_argument(imap_mailbox_name(folder));
}

ImapLine ImapClient::_read_line() {
    ImapLine line;
    try {
        QByteArray segment = _socket.read_line();
        line.text = segment;
        // Only the segment just read can announce a literal; "{8}" before it was already served.
        for (qint64 size = literal_size(segment); size >= 0; size = literal_size(segment)) {
            line.literals << _socket.read_exact(size);
            segment = _socket.read_line();
            line.text += segment;
        }
    } catch (const MailStoppedError &) {
        throw;
    } catch (const MailConnectionError &) {
        // After BYE the server's own words say why the connection ended; the socket's do not.
        if (_farewell.isEmpty()) throw;
        throw MailConnectionError(QStringLiteral("The connection to %1 was closed by the server: %2")
                                      .arg(_peer, server_text(_farewell)));
    }
    if (line.text.size() > 5 && line.text.left(6).toUpper() == "* BYE ") _farewell = line.text.mid(6).trimmed();
    return line;
}

void ImapClient::_note_capabilities(const QByteArray &text) {
    static const QRegularExpression pattern(QStringLiteral("^(?:\\* )?(?:OK )?\\[?CAPABILITY ([^\\]]*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(QString::fromLatin1(text));
    if (!match.hasMatch()) return;
    _capabilities.clear();
    for (const QString &item : match.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        _capabilities << item.toUpper().toLatin1();
    }
    _capabilities_known = true;
}

ImapResponse ImapClient::_finish(const QByteArray &tag, ImapResponse response, const FetchHandler *stream) {
    for (;;) {
        // A streamed answer is bounded message by message, not as a whole.
        if (stream) _socket.begin_answer(_max_answer_bytes);
        ImapLine line = _read_line();
        if (read_tagged(tag, line.text, response)) {
            _note_capabilities(response.text);
            return response;
        }
        if (stream) {
            if (--_stream_lines_left < 0)
                throw MailConnectionError(QStringLiteral("The server sent an answer that is too large."));
            if (is_fetch_answer(line.text)) (*stream)(line);
            continue;
        }
        if (line.literals.isEmpty()) _note_capabilities(line.text);
        if (!line.text.startsWith("+")) response.untagged.push_back(std::move(line));
    }
}

ImapResponse ImapClient::_command(const QByteArray &name, const std::vector<Argument> &arguments,
                                  bool raise_on_bad, const FetchHandler *stream) {
    if (broken()) throw MailConnectionError(QStringLiteral("The IMAP connection is closed."));
    const QByteArray tag = QByteArrayLiteral("A") + QByteArray::number(_next_tag++).rightJustified(4, '0');
    QByteArray pending = tag + ' ' + name;
    ImapResponse response;
    _socket.begin_command(_command_ceiling_ms);
    _socket.begin_answer(_max_answer_bytes);
    for (const Argument &argument : arguments) {
        pending += ' ';
        if (!argument.literal) {
            pending += argument.bytes;
            continue;
        }
        // A synchronising literal: announce it, wait for the go-ahead, then send it.
        _socket.write(pending + '{' + QByteArray::number(argument.bytes.size()) + "}\r\n");
        pending.clear();
        for (;;) {
            ImapLine line = _read_line();
            if (line.text.startsWith('+')) break;
            if (read_tagged(tag, line.text, response)) {
                // The server refused the command before the literal was sent.
                if (raise_on_bad) raise_if_bad(name, response);
                return response;
            }
            response.untagged.push_back(std::move(line));
        }
        pending = argument.bytes;
    }
    _socket.write(pending + "\r\n");
    response = _finish(tag, std::move(response), stream);
    if (raise_on_bad) raise_if_bad(name, response);
    return response;
}

void ImapClient::open(const QString &host, quint16 port, bool implicit_tls) {
    _peer = QStringLiteral("%1:%2").arg(host).arg(port);
    _socket.open(host, port, implicit_tls);
    _socket.begin_command(_command_ceiling_ms);
    _socket.begin_answer(_max_answer_bytes);
    const ImapLine greeting = _read_line();
    const QByteArray upper = greeting.text.left(12).toUpper();
    if (upper.startsWith("* OK") || upper.startsWith("* PREAUTH")) {
        _note_capabilities(greeting.text);
        return;
    }
    _socket.close();
    throw MailConnectionError(
        QStringLiteral("The IMAP server refused the connection: %1").arg(server_text(greeting.text)));
}

QList<QByteArray> ImapClient::capabilities() {
    if (!_capabilities_known) {
        _command("CAPABILITY");  // the answer is noted while it is read
        _capabilities_known = true;
    }
    return _capabilities;
}

void ImapClient::starttls(const QString &host) {
    if (!capabilities().contains("STARTTLS")) {
        _socket.close();
        throw MailConnectionError(QStringLiteral(
            "The IMAP server does not offer STARTTLS; nothing was sent without encryption."));
    }
    const ImapResponse response = _command("STARTTLS");
    if (!response.ok()) {
        _socket.close();
        throw ImapProtocolError(
            QStringLiteral("The IMAP server refused STARTTLS: %1").arg(server_text(response.text)),
            response.text);
    }
    _socket.start_tls(host);
    // What the server said before the handshake is not to be trusted.
    _capabilities.clear();
    _capabilities_known = false;
}

void ImapClient::login(const QString &username, const QString &password) {
    // What a server offers before the login need not be what it offers after it.
    _capabilities.clear();
    _capabilities_known = false;
    const ImapResponse response =
        _command("LOGIN", {string_argument(username.toUtf8()), string_argument(password.toUtf8())}, false);
    if (response.ok()) return;
    // A server that repeats what it was sent must not carry the password into an error text,
    // in whatever form it went on the wire: quoted with escapes, or raw (also as a literal).
    QByteArray text = response.text;
    if (!password.isEmpty()) {
        const QByteArray raw = password.toUtf8();
        const QByteArray quoted = string_argument(raw).bytes;
        const QByteArray escaped = quoted.startsWith('"') ? quoted.mid(1, quoted.size() - 2) : QByteArray();
        for (const QByteArray &form : {quoted, escaped, raw}) {
            if (!form.isEmpty()) text.replace(form, "***");
        }
    }
    throw ImapProtocolError(server_text(text), text);
}

ImapResponse ImapClient::select(const QString &folder) {
    // A refusal, NO or BAD, is for the caller to judge; it leaves no folder selected.
    ImapResponse response = _command("SELECT", {mailbox_argument(folder)}, false);
    _selected = response.ok();
    _select_failure = _selected ? QByteArray() : response.status + ' ' + response.text;
    return response;
}

void ImapClient::_require_selected(const QByteArray &command) const {
    if (_selected) return;
    throw ImapProtocolError(QStringLiteral("The IMAP command %1 needs a selected folder, but the folder "
                                           "could not be selected: %2")
                                .arg(QString::fromLatin1(command), server_text(_select_failure)),
                            _select_failure);
}

QList<QByteArray> ImapClient::uid_search(const QByteArray &criterion) {
    _require_selected("UID SEARCH");
    const ImapResponse response = _command("UID SEARCH " + criterion);
    if (!response.ok()) {
        throw ImapProtocolError(
            QStringLiteral("The IMAP server refused the search: %1").arg(server_text(response.text)),
            response.text);
    }
    QList<QByteArray> uids;
    for (const ImapLine &line : response.untagged) {
        if (!line.text.toUpper().startsWith("* SEARCH")) continue;
        for (const QByteArray &token : line.text.mid(8).split(' ')) {
            if (token.isEmpty()) continue;
            for (const char c : token) {
                if (c < '0' || c > '9') {
                    throw ImapProtocolError(QStringLiteral("The IMAP server sent a search answer that is "
                                                           "not a list of UIDs."));
                }
            }
            uids << token;
        }
    }
    return uids;
}

ImapResponse ImapClient::uid_fetch(const QByteArray &uid, const QByteArray &items) {
    _require_selected("UID FETCH");
    return _command("UID FETCH " + uid + ' ' + items);
}

ImapResponse ImapClient::uid_fetch_each(const QByteArray &uid_set, qsizetype count, const QByteArray &items,
                                        const FetchHandler &handle) {
    _require_selected("UID FETCH");
    // Room for flag changes and mailbox news beside the messages, but an end to the answer.
    _stream_lines_left = 2 * count + 100;
    try {
        return _command("UID FETCH " + uid_set + ' ' + items, {}, true, &handle);
    } catch (...) {
        // Whatever is still on its way belongs to this answer; reading on would be for nothing.
        _abandoned = true;
        _socket.close();
        throw;
    }
}

// Commands that change the mailbox: their answers are always awaited (LineSocket::OutcomeWait).
ImapResponse ImapClient::uid_store(const QByteArray &uid, const QByteArray &action, const QByteArray &flags) {
    _require_selected("UID STORE");
    const LineSocket::OutcomeWait outcome(_socket);
    return _command("UID STORE " + uid + ' ' + action + ' ' + flags);
}

ImapResponse ImapClient::uid_copy(const QByteArray &uid, const QString &folder) {
    _require_selected("UID COPY");
    const LineSocket::OutcomeWait outcome(_socket);
    return _command("UID COPY " + uid, {mailbox_argument(folder)});
}

ImapResponse ImapClient::uid_move(const QByteArray &uid, const QString &folder) {
    _require_selected("UID MOVE");
    const LineSocket::OutcomeWait outcome(_socket);
    return _command("UID MOVE " + uid, {mailbox_argument(folder)});
}

ImapResponse ImapClient::uid_expunge(const QByteArray &uid) {
    _require_selected("UID EXPUNGE");
    const LineSocket::OutcomeWait outcome(_socket);
    return _command("UID EXPUNGE " + uid);
}

ImapResponse ImapClient::list(const QString &reference, const QString &pattern) {
    return _command("LIST", {mailbox_argument(reference), mailbox_argument(pattern)});
}

void ImapClient::logout() noexcept {
    try {
        if (!_socket.broken()) _command("LOGOUT");
    } catch (...) {
    }
    close();
}

void ImapClient::close() noexcept { _socket.close(); }

}  // namespace envelorix
