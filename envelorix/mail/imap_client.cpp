#include "envelorix/mail/imap_client.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mailbox_names.h"
#include "envelorix/mail/uid_set.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>
#include <utility>

namespace envelorix {

namespace {

// What the end of a line announces: "{123}" or "{123+}" a literal of that many bytes. Braces
// around anything but a number are text; a number IMAP does not allow there is announced but
// has no size.
struct Announcement {
    bool announced = false;
    std::optional<quint64> size;
    QByteArray written;  // between the braces
};

Announcement literal_announced(const QByteArray &segment) {
    if (!segment.endsWith('}')) return {};
    const qsizetype open = segment.lastIndexOf('{');
    if (open < 0) return {};
    QByteArray inside = segment.mid(open + 1, segment.size() - open - 2);
    const QByteArray written = inside;
    if (inside.endsWith('+')) inside.chop(1);
    if (!written_as_number(inside)) return {};
    return {true, imap_number(inside), written};
}

bool starts_with_word(const QByteArray &text, const QByteArray &upper_prefix) {
    return text.size() >= upper_prefix.size() && text.left(upper_prefix.size()).toUpper() == upper_prefix;
}

bool is_search_answer(const QByteArray &line) {
    return starts_with_word(line, "* SEARCH") && (line.size() == 8 || line[8] == ' ');
}

// The number and the word after "* " of a line such as "* 3 EXISTS"; nothing for a line
// that does not start with something written as a number.
std::optional<std::pair<QByteArray, QByteArray>> numbered_line(const QByteArray &line) {
    if (!line.startsWith("* ")) return std::nullopt;
    const qsizetype space = line.indexOf(' ', 2);
    const QByteArray number = line.mid(2, space < 0 ? -1 : space - 2);
    if (!written_as_number(number)) return std::nullopt;
    if (space < 0) return std::make_pair(number, QByteArray());
    const qsizetype after = line.indexOf(' ', space + 1);
    return std::make_pair(number, line.mid(space + 1, after < 0 ? -1 : after - space - 1).toUpper());
}

QString server_text(const QByteArray &text) { return decode_utf8_dropping_invalid(text); }

// An answer line as an error text shows it: long ones cut.
QString shown_line(const QByteArray &line) {
    constexpr qsizetype SHOWN = 160;
    const QString text = server_text(line.left(SHOWN * 4));
    return text.size() > SHOWN ? text.left(SHOWN) + QChar(0x2026) : text;
}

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

// What keeping a line costs: its slot in the answer and its text (its literals count as read).
qint64 line_held_bytes(const ImapLine &line) {
    constexpr qint64 SLOT = qint64(sizeof(ImapLine)) + 16;  // with the deque's own bookkeeping
    return SLOT + held_bytes(line.text) + qint64(line.literal_at.capacity()) * qint64(sizeof(qsizetype));
}

qint64 literal_held_bytes(const QByteArray &literal) { return 2 * qint64(sizeof(QByteArray)) + held_bytes(literal); }

QString uid_range() { return QStringLiteral("UIDs run from 1 to 4294967295"); }

}  // namespace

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

qint64 ImapClient::_budget(const Expected &expected) const {
    return expected.message_text ? _max_answer_bytes : std::min(_max_answer_bytes, MAX_LISTING_BYTES);
}

ImapClient::Expected ImapClient::_fetch_expected(std::vector<quint64> uids, const QByteArray &items) {
    static const QRegularExpression text_items(QStringLiteral("BODY(\\.PEEK)?\\[|RFC822(?!\\.SIZE)"),
                                               QRegularExpression::CaseInsensitiveOption);
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    Expected expected;
    expected.command = "UID FETCH";
    expected.result = Result::Fetch;
    expected.message_text = text_items.match(QString::fromLatin1(items)).hasMatch();
    expected.asked_kinds = fetch_item_kinds(items);
    expected.lines_of.assign(uids.size(), 0);
    expected.asked = std::move(uids);
    return expected;
}

// A literal earns its answer time only where message text is asked for: in a FETCH line of a
// message asked for (or one that has not named its UID yet).
bool ImapClient::_literal_earns(const Expected &expected, const ImapLine &line_so_far) {
    if (expected.result != Result::Fetch || !is_fetch_answer(line_so_far.text)) return false;
    const auto written = fetch_items(line_so_far).uid_text();
    if (!written) return true;
    const auto uid = parse_uid(*written);
    return uid && std::binary_search(expected.asked.begin(), expected.asked.end(), *uid);
}

ImapLine ImapClient::_read_line(const Expected &expected) {
    ImapLine line;
    // A SEARCH line lists up to one UID (ten digits and a blank) for each message of the folder.
    const qint64 text_earning = expected.result == Result::Search
                                    ? MAX_LINE_EARNING_BYTES + 11 * qint64(_most_exists.value_or(0))
                                    : MAX_LINE_EARNING_BYTES;
    _socket.begin_item();
    try {
        QByteArray segment = _socket.read_line(LineSocket::Holding::ByCaller, text_earning);
        line.text = segment;
        // Only the segment just read can announce a literal; "{8}" before it was already served.
        for (Announcement announced = literal_announced(segment); announced.announced;
             announced = literal_announced(segment)) {
            if (!announced.size) {
                const bool digits_only = !announced.written.startsWith('-') && !announced.written.startsWith('+');
                // However many digits, a size beyond what IMAP allows is beyond what an answer may hold.
                if (digits_only)
                    _socket.fail(QStringLiteral("The server %1 announced %2 bytes, more than an answer may hold: %3")
                                     .arg(_socket.peer(), QString::fromLatin1(announced.written), shown_line(line.text)));
                _refuse_number(expected, QStringLiteral("a literal of %1 bytes").arg(QString::fromLatin1(announced.written)),
                               QStringLiteral("a literal holds 0 to 4294967295 bytes"), line.text);
            }
            line.literal_at << line.text.size();
            line.literals << _socket.read_exact(qint64(*announced.size), LineSocket::Holding::ByCaller,
                                                _literal_earns(expected, line));
            _socket.hold(literal_held_bytes(line.literals.back()));
            segment = _socket.read_line(LineSocket::Holding::ByCaller, text_earning);
            line.text += segment;
        }
    } catch (const MailStoppedError &) {
        throw;
    } catch (const MailConnectionError &) {
        // After BYE the server's own words say why the connection ended; the socket's do not.
        if (_farewell.isEmpty()) throw;
        throw MailConnectionError(QStringLiteral("The connection to %1 was closed by the server: %2")
                                      .arg(_socket.peer(), server_text(_farewell)));
    }
    if (line.text.size() > 5 && line.text.left(6).toUpper() == "* BYE ") _farewell = line.text.mid(6).trimmed();
    return line;
}

void ImapClient::_refuse_number(const Expected &expected, const QString &what, const QString &range,
                                const QByteArray &line) {
    // The rest of the answer is never read: nothing more can be said on this connection.
    _abandoned = true;
    _socket.close();
    throw ImapProtocolError(QStringLiteral("The IMAP server %1 sent %2 in its answer to %3, which IMAP does not "
                                           "allow (%4): %5")
                                .arg(_socket.peer(), what, QString::fromLatin1(expected.command), range,
                                     shown_line(line)),
                            line);
}

void ImapClient::_refuse_answer(const Expected &expected, const QString &what, const QByteArray &line) {
    _abandoned = true;
    _socket.close();
    throw ImapProtocolError(QStringLiteral("The IMAP server %1 sent %2 in its answer to %3, which no working server "
                                           "does: %4")
                                .arg(_socket.peer(), what, QString::fromLatin1(expected.command), shown_line(line)),
                            line);
}

// Every number of an answer line that the client may act on is one IMAP allows.
void ImapClient::_check_numbers(const Expected &expected, const ImapLine &line) {
    if (const auto numbered = numbered_line(line.text)) {
        const auto &[number, word] = *numbered;
        const bool count = word == "EXISTS" || word == "RECENT";
        const auto value = imap_number(number, count ? 0 : 1);
        if (!value) {
            if (count)
                _refuse_number(expected, QStringLiteral("a message count of %1").arg(QString::fromLatin1(number)),
                               QStringLiteral("counts run from 0 to 4294967295"), line.text);
            _refuse_number(expected, QStringLiteral("the message number %1").arg(QString::fromLatin1(number)),
                           QStringLiteral("message numbers run from 1 to 4294967295"), line.text);
        }
        if (word == "FETCH") {
            const auto written = fetch_items(line).uid_text();
            if (written && !parse_uid(*written))
                _refuse_number(expected, QStringLiteral("the UID %1").arg(QString::fromLatin1(*written)), uid_range(),
                               line.text);
        }
        return;
    }
    // A status line's code comes first: "* OK [UIDVALIDITY 7] ..."; a long line is not read whole for it.
    static const QRegularExpression code(QStringLiteral("^\\* [A-Za-z]+ \\[(UIDVALIDITY|UIDNEXT) ([^\\]]*)\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto match = code.match(QString::fromLatin1(line.text.left(256)));
    if (match.hasMatch() && !imap_number(match.captured(2).toLatin1(), 1))
        _refuse_number(expected, QStringLiteral("the %1 %2").arg(match.captured(1).toUpper(), match.captured(2)),
                       QStringLiteral("it runs from 1 to 4294967295"), line.text);
}

void ImapClient::_apply_news(const Expected &expected, const ImapLine &line) {
    if (const auto numbered = numbered_line(line.text)) {
        const auto value = imap_number(numbered->first);  // checked already
        if (numbered->second == "EXISTS" && value) {
            _exists = *value;
            _most_exists = std::max(_most_exists.value_or(0), *value);
        } else if (numbered->second == "EXPUNGE" && _exists && *_exists > 0) {
            --*_exists;
        }
        return;
    }
    // A folder renumbered while it is read: the UIDs asked for and given out name other
    // messages now, so nothing more is asked or taken under the numbering it was opened with.
    if (expected.result == Result::Mailbox || !_validity) return;
    static const QRegularExpression code(QStringLiteral("^\\* OK \\[UIDVALIDITY ([0-9]+)\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto match = code.match(QString::fromLatin1(line.text.left(256)));
    if (!match.hasMatch()) return;
    const auto now = imap_number(match.captured(1).toLatin1(), 1);
    if (!now || *now == *_validity) return;
    _abandoned = true;
    _socket.close();
    throw ImapProtocolError(QStringLiteral("The IMAP server %1 renumbered the folder while it was read (UIDVALIDITY "
                                           "%2, now %3) in its answer to %4; nothing more is asked or taken under "
                                           "its old numbers.")
                                .arg(_socket.peer())
                                .arg(*_validity)
                                .arg(*now)
                                .arg(QString::fromLatin1(expected.command)),
                            line.text);
}

bool ImapClient::_is_result(Expected &expected, const ImapLine &line) {
    switch (expected.result) {
    case Result::Nothing:
        return false;
    case Result::Mailbox: {
        if (starts_with_word(line.text, "* FLAGS ") || starts_with_word(line.text, "* OK [")) return true;
        // The folder's counts once; later ones are news of mail arriving meanwhile.
        const auto numbered = numbered_line(line.text);
        if (numbered && numbered->second == "EXISTS") return !std::exchange(expected.told_exists, true);
        if (numbered && numbered->second == "RECENT") return !std::exchange(expected.told_recent, true);
        return false;
    }
    case Result::Search:
        return is_search_answer(line.text);
    case Result::List:
        return starts_with_word(line.text, "* LIST ");
    case Result::Fetch: {
        if (!is_fetch_answer(line.text)) return false;
        const FetchItems items = fetch_items(line);
        // A line that is no whole FETCH answer cannot be told for any message; one that carries
        // no item of a kind asked for (a flag change, labels) is news, whichever message it names.
        if (!items.whole) return false;
        const bool asked_item = std::any_of(items.items.begin(), items.items.end(), [&](const FetchItem &item) {
            const QByteArray kind = fetch_item_kind(item.name);
            return kind != "UID" && std::find(expected.asked_kinds.begin(), expected.asked_kinds.end(), kind) !=
                                        expected.asked_kinds.end();
        });
        if (!asked_item) return false;
        std::size_t index = 0;
        if (const auto written = items.uid_text()) {
            const auto uid = parse_uid(*written);
            const auto it = std::lower_bound(expected.asked.begin(), expected.asked.end(), uid.value_or(0));
            if (!uid || it == expected.asked.end() || *it != *uid) return false;  // news of another message
            index = std::size_t(it - expected.asked.begin());
        } else if (expected.asked.size() != 1) {
            // Without its UID only the answer of the one message asked for can be told for it.
            return false;
        }
        if (++expected.lines_of[index] > MAX_LINES_PER_MESSAGE)
            _refuse_answer(expected,
                           QStringLiteral("more than %1 answer lines for the message with UID %2")
                               .arg(MAX_LINES_PER_MESSAGE)
                               .arg(expected.asked[index]),
                           line.text);
        return true;
    }
    }
    return false;
}

void ImapClient::_answer_line(Expected &expected, ImapLine &&line, ImapResponse &response) {
    _check_numbers(expected, line);
    if (line.literals.isEmpty()) _note_capabilities(line.text);
    _apply_news(expected, line);
    const bool result = _is_result(expected, line);
    // The result of a LIST or FETCH has as many lines as folders or messages; a SELECT or
    // SEARCH answer is a few lines of its own, whatever news comes with it.
    const bool status = expected.result == Result::Mailbox || expected.result == Result::Search;
    if (result && status && ++expected.status_lines > MAX_STATUS_LINES)
        _refuse_answer(expected, QStringLiteral("more than %1 lines of its own").arg(MAX_STATUS_LINES), line.text);
    if (!result) {
        // Neither kept nor waited for: what it held is let go, what it earned taken back.
        for (const QByteArray &literal : line.literals) _socket.release(literal_held_bytes(literal));
        _socket.forfeit_item();
        return;
    }
    if (expected.stream) {
        // However long the caller takes over the message, the server is not waited for then.
        const LineSocket::ClientTime client_time(_socket);
        (*expected.stream)(line);
        return;
    }
    line.text.squeeze();
    _socket.hold(line_held_bytes(line));
    response.untagged.push_back(std::move(line));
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

ImapResponse ImapClient::_finish(const QByteArray &tag, ImapResponse response, Expected &expected) {
    for (;;) {
        // A streamed answer is bounded message by message, not as a whole.
        if (expected.stream) _socket.renew_budget(_budget(expected));
        ImapLine line = _read_line(expected);
        if (read_tagged(tag, line.text, response)) {
            _note_capabilities(response.text);
            return response;
        }
        _answer_line(expected, std::move(line), response);
    }
}

ImapResponse ImapClient::_command(const QByteArray &name, const std::vector<Argument> &arguments, bool raise_on_bad) {
    Expected expected;
    const QList<QByteArray> words = name.split(' ');
    expected.command = words.value(0) == "UID" ? "UID " + words.value(1) : words.value(0);
    return _command(name, arguments, expected, raise_on_bad);
}

ImapResponse ImapClient::_command(const QByteArray &name, const std::vector<Argument> &arguments,
                                  Expected &expected, bool raise_on_bad, const QByteArray &behind,
                                  QByteArray *behind_tag) {
    if (broken()) throw MailConnectionError(QStringLiteral("The IMAP connection is closed."));
    // Its answer could not be told from theirs.
    if (!_in_flight.empty())
        throw MailError(QStringLiteral("The IMAP command %1 cannot be sent while UID FETCH answers are awaited.")
                            .arg(QString::fromLatin1(expected.command)));
    const QByteArray tag = _new_tag();
    QByteArray pending = tag + ' ' + name;
    ImapResponse response;
    _socket.begin_command(_command_ceiling_ms);
    _socket.begin_answer(_budget(expected));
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
            ImapLine line = _read_line(expected);
            if (line.text.startsWith('+')) break;
            if (read_tagged(tag, line.text, response)) {
                // The server refused the command before the literal was sent.
                if (raise_on_bad) raise_if_bad(name, response);
                return response;
            }
            _answer_line(expected, std::move(line), response);
        }
        pending = argument.bytes;
    }
    pending += "\r\n";
    if (!behind.isEmpty()) {
        const QByteArray next = _new_tag();
        pending += next + ' ' + behind + "\r\n";
        if (behind_tag) *behind_tag = next;
    }
    _socket.write(pending);
    response = _finish(tag, std::move(response), expected);
    if (raise_on_bad) raise_if_bad(name, response);
    return response;
}

void ImapClient::open(const QString &host, quint16 port, bool implicit_tls) {
    _socket.open(host, port, implicit_tls);
    Expected greeting_answer;
    greeting_answer.command = "the greeting";
    _socket.begin_command(_command_ceiling_ms);
    _socket.begin_answer(_budget(greeting_answer));
    const ImapLine greeting = _read_line(greeting_answer);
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
    _forget_folder();
    Expected expected;
    expected.command = "SELECT";
    expected.result = Result::Mailbox;
    ImapResponse response = _command("SELECT", {mailbox_argument(folder)}, expected, false);
    _selected_as(response);
    return response;
}

void ImapClient::_forget_folder() {
    _most_exists.reset();
    _exists.reset();
    _validity.reset();
}

void ImapClient::_selected_as(const ImapResponse &answer) {
    _selected = answer.ok();
    _select_failure = _selected ? QByteArray() : answer.status + ' ' + answer.text;
    if (_selected) _validity = uid_validity(answer);
}

void ImapClient::_require_selected(const QByteArray &command) const {
    if (_selected) return;
    throw ImapProtocolError(QStringLiteral("The IMAP command %1 needs a selected folder, but the folder "
                                           "could not be selected: %2")
                                .arg(QString::fromLatin1(command), server_text(_select_failure)),
                            _select_failure);
}

ImapClient::SelectedSearch ImapClient::select_and_search(const QString &folder, const QByteArray &criterion) {
    _forget_folder();
    Expected expected;
    expected.command = "SELECT";
    expected.result = Result::Mailbox;
    QByteArray search_tag;
    SelectedSearch done;
    done.selected = _command("SELECT", {mailbox_argument(folder)}, expected, false, "UID SEARCH " + criterion, &search_tag);
    _selected_as(done.selected);
    if (search_tag.isEmpty()) return done;
    // Read whatever it says, so that the next command's answer is not taken for it.
    Expected search = _search_expected();
    _socket.begin_command(_command_ceiling_ms);
    _socket.begin_answer(_budget(search));
    const ImapResponse answer = _finish(search_tag, {}, search);
    if (!_selected) return done;
    raise_if_bad("UID SEARCH", answer);
    done.uids = _search_uids(answer);
    return done;
}

ImapClient::Expected ImapClient::_search_expected() {
    Expected expected;
    expected.command = "UID SEARCH";
    expected.result = Result::Search;
    return expected;
}

std::vector<quint64> ImapClient::uid_search(const QByteArray &criterion) {
    _require_selected("UID SEARCH");
    Expected expected = _search_expected();
    return _search_uids(_command("UID SEARCH " + criterion, {}, expected));
}

std::vector<quint64> ImapClient::_search_uids(const ImapResponse &response) {
    if (!response.ok()) {
        throw ImapProtocolError(
            QStringLiteral("The IMAP server refused the search: %1").arg(server_text(response.text)),
            response.text);
    }
    std::vector<quint64> uids;
    for (const ImapLine &line : response.untagged) {
        // Read in place: a folder of millions of messages gives a line of tens of megabytes.
        const QByteArray &text = line.text;
        for (qsizetype start = 8; start < text.size();) {
            qsizetype end = start;
            quint64 value = 0;
            bool number = true;
            for (; end < text.size() && text[end] != ' '; ++end) {
                const char c = text[end];
                number = number && c >= '0' && c <= '9';
                if (number && value <= MAX_IMAP_NUMBER) value = value * 10 + quint64(c - '0');
            }
            if (end > start) {
                if (!number)
                    throw ImapProtocolError(QStringLiteral("The IMAP server %1 sent a search answer that is not a list "
                                                           "of UIDs: %2")
                                                .arg(_socket.peer(), shown_line(text)),
                                            text);
                if (value < 1 || value > MAX_IMAP_NUMBER)
                    throw ImapProtocolError(QStringLiteral("The IMAP server %1 sent the UID %2 in its answer to UID "
                                                           "SEARCH, which IMAP does not allow (%3): %4")
                                                .arg(_socket.peer(), QString::fromLatin1(text.mid(start, end - start)),
                                                     uid_range(), shown_line(text)),
                                            text);
                uids.push_back(value);
            }
            start = end + 1;
        }
    }
    if (_most_exists && quint64(uids.size()) > *_most_exists) {
        throw ImapProtocolError(QStringLiteral("The IMAP server %1 listed %2 UIDs in its answer to UID SEARCH, more "
                                               "than the %3 messages the folder holds.")
                                    .arg(_socket.peer())
                                    .arg(uids.size())
                                    .arg(*_most_exists));
    }
    return uids;
}

ImapResponse ImapClient::uid_fetch(quint64 uid, const QByteArray &items) {
    _require_selected("UID FETCH");
    Expected expected = _fetch_expected({uid}, items);
    return _command("UID FETCH " + QByteArray::number(uid) + ' ' + items, {}, expected);
}

ImapResponse ImapClient::uid_fetch_each(const std::vector<quint64> &uids, const QByteArray &items,
                                        const FetchHandler &handle) {
    if (!_in_flight.empty())
        throw MailError(QStringLiteral("A UID FETCH cannot wait for its answer alone while others are in flight."));
    if (uids.empty()) {
        _require_selected("UID FETCH");
        ImapResponse nothing;
        nothing.status = "OK";
        return nothing;
    }
    uid_fetch_send(uids, items);
    return uid_fetch_next(handle).response;
}

QByteArray ImapClient::_new_tag() {
    return QByteArrayLiteral("A") + QByteArray::number(_next_tag++).rightJustified(4, '0');
}

void ImapClient::_abandon() noexcept {
    // Whatever is still on its way belongs to answers nobody reads any more.
    _abandoned = true;
    _in_flight.clear();
    _in_flight_expected = {};
    _queued.clear();
    _socket.close();
}

void ImapClient::_send_queued() {
    if (_queued.isEmpty()) return;
    const QByteArray lines = std::exchange(_queued, QByteArray());
    _socket.write(lines);
}

void ImapClient::uid_fetch_send(const std::vector<quint64> &uids, const QByteArray &items) {
    _require_selected("UID FETCH");
    if (broken()) throw MailConnectionError(QStringLiteral("The IMAP connection is closed."));
    // "UID FETCH  (...)" is no command: a server refuses it.
    if (uids.empty()) throw MailError(QStringLiteral("A UID FETCH must ask for at least one message."));
    Expected batch = _fetch_expected(uids, items);
    Expected &all = _in_flight_expected;
    std::vector<quint64> joined;
    std::set_union(all.asked.begin(), all.asked.end(), batch.asked.begin(), batch.asked.end(),
                   std::back_inserter(joined));
    if (joined.size() != all.asked.size() + batch.asked.size())
        throw MailError(QStringLiteral("A UID FETCH must not ask again for a message another one in flight asks for."));
    // Queued, not written: the commands asked for together go out in one write (one TLS record
    // and one packet rather than one each), before anything is read.
    const QByteArray tag = _new_tag();
    _queued += tag + " UID FETCH " + UidSet(batch.asked).text() + ' ' + items + "\r\n";
    // What each message's answer came in so far is kept with it.
    std::vector<int> lines_of(joined.size(), 0);
    for (std::size_t i = 0, j = 0; i < all.asked.size(); ++i) {
        while (joined[j] != all.asked[i]) ++j;
        lines_of[j] = all.lines_of[i];
    }
    all.command = "UID FETCH";
    all.result = Result::Fetch;
    all.message_text = all.message_text || batch.message_text;
    // Any command in flight may be answered by a line: the kinds asked by each are awaited.
    if (_in_flight.empty()) all.asked_kinds.clear();
    for (QByteArray &kind : batch.asked_kinds)
        if (std::find(all.asked_kinds.begin(), all.asked_kinds.end(), kind) == all.asked_kinds.end())
            all.asked_kinds.push_back(std::move(kind));
    all.asked = std::move(joined);
    all.lines_of = std::move(lines_of);
    _in_flight.push_back({tag, std::move(batch.asked), std::nullopt});
}

ImapClient::FetchAnswer ImapClient::uid_fetch_next(const FetchHandler &handle) {
    if (_in_flight.empty()) throw MailError(QStringLiteral("No UID FETCH awaits its answer."));
    Expected &expected = _in_flight_expected;
    try {
        _send_queued();
        expected.stream = &handle;
        _socket.begin_command(_command_ceiling_ms);
        _socket.begin_answer(_budget(expected));
        while (!_in_flight.front().answer) {
            // A streamed answer is bounded message by message, not as a whole.
            _socket.renew_budget(_budget(expected));
            ImapLine line = _read_line(expected);
            const auto ended = std::find_if(_in_flight.begin(), _in_flight.end(), [&](const InFlight &command) {
                return line.text.startsWith(command.tag + ' ');
            });
            if (ended == _in_flight.end() || ended->answer) {
                ImapResponse kept_nothing;  // a streamed answer keeps nothing
                _answer_line(expected, std::move(line), kept_nothing);
                continue;
            }
            ImapResponse &answer = ended->answer.emplace();
            read_tagged(ended->tag, line.text, answer);
            _note_capabilities(answer.text);
            // Its messages are asked for no more: a later line of one is news.
            std::vector<quint64> asked;
            std::vector<int> lines_of;
            for (std::size_t i = 0; i < expected.asked.size(); ++i) {
                if (std::binary_search(ended->uids.begin(), ended->uids.end(), expected.asked[i])) continue;
                asked.push_back(expected.asked[i]);
                lines_of.push_back(expected.lines_of[i]);
            }
            expected.asked = std::move(asked);
            expected.lines_of = std::move(lines_of);
        }
        expected.stream = nullptr;
        FetchAnswer done{std::move(_in_flight.front().uids), std::move(*_in_flight.front().answer)};
        _in_flight.pop_front();
        raise_if_bad("UID FETCH", done.response);
        return done;
    } catch (...) {
        _abandon();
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

ImapResponse ImapClient::expunge() {
    _require_selected("EXPUNGE");
    const LineSocket::OutcomeWait outcome(_socket);
    return _command("EXPUNGE");
}

ImapResponse ImapClient::list(const QString &reference, const QString &pattern) {
    Expected expected;
    expected.command = "LIST";
    expected.result = Result::List;
    return _command("LIST", {mailbox_argument(reference), mailbox_argument(pattern)}, expected);
}

void ImapClient::logout(bool await_answer) noexcept {
    try {
        if (broken()) {
        } else if (await_answer) {
            _command("LOGOUT");
        } else if (_in_flight.empty()) {
            _socket.write(_new_tag() + " LOGOUT\r\n");
        }
    } catch (...) {
    }
    close();
}

void ImapClient::close() noexcept { _socket.close(); }

}  // namespace envelorix
