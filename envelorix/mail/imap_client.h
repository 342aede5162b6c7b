#pragma once

// A small IMAP4rev1 client: tagged commands, quoted strings and literals both ways,
// STARTTLS, LOGIN, SELECT, UID SEARCH/FETCH/STORE/COPY/MOVE/EXPUNGE, LIST and LOGOUT.
// Folder names go on the wire in modified UTF-7: a name already in that form (as LIST gives
// it) as it stands, any other encoded; names in answers are left as the server wrote them.

#include "envelorix/mail/line_socket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace envelorix {

// One server line with the literals it carried; text keeps the "{n}" markers.
struct ImapLine {
    QByteArray text;
    QList<QByteArray> literals;
};

struct ImapResponse {
    QByteArray status;  // "OK", "NO" or "BAD"
    QByteArray text;    // the rest of the tagged line
    std::vector<ImapLine> untagged;
    bool ok() const { return status == "OK"; }
};

// The UIDVALIDITY a SELECT answer names, if any.
std::optional<quint64> uid_validity(const ImapResponse &select_answer);

class ImapClient {
public:
    // What one answer (lines and literals) may hold: far above any server's message size
    // limit, and still a bound on what a hostile server can make the client keep in memory.
    static constexpr qint64 MAX_ANSWER_BYTES = qint64(512) * 1024 * 1024;

    // However large the answer a server announces, a command ends within this: one slow
    // server must not hold the one thread that runs every workflow for hours.
    static constexpr int COMMAND_CEILING_MS = 10 * 60 * 1000;

    ImapClient(std::unique_ptr<MailTransport> transport, int timeout_ms,
               qint64 max_answer_bytes = MAX_ANSWER_BYTES, int command_ceiling_ms = COMMAND_CEILING_MS);

    // Connects and reads the greeting.
    void open(const QString &host, quint16 port, bool implicit_tls);
    // Fails when the server does not offer STARTTLS; never continues in plain text.
    void starttls(const QString &host);
    // Raises ImapProtocolError with the server's text when the login is refused.
    void login(const QString &username, const QString &password);
    ImapResponse select(const QString &folder);
    // The UIDs of the answer in the server's order; a refused search raises.
    QList<QByteArray> uid_search(const QByteArray &criterion);
    ImapResponse uid_fetch(const QByteArray &uid, const QByteArray &items);
    // UID FETCH of a UID set of count messages whose "* n FETCH" answers are handed to handle
    // one at a time as they arrive and not kept, so a batch of any size holds one message in
    // memory; each line of the answer may hold the answer budget, and a server that sends
    // far more lines than count messages explain fails the command. Other untagged lines are
    // dropped. Gives the tagged answer. When anything raises (handle included) the rest of
    // the answer is never read: the connection is given up and the error passed on.
    using FetchHandler = std::function<void(const ImapLine &line)>;
    ImapResponse uid_fetch_each(const QByteArray &uid_set, qsizetype count, const QByteArray &items,
                                const FetchHandler &handle);
    ImapResponse uid_store(const QByteArray &uid, const QByteArray &action, const QByteArray &flags);
    ImapResponse uid_copy(const QByteArray &uid, const QString &folder);
    // Needs MOVE among the capabilities.
    ImapResponse uid_move(const QByteArray &uid, const QString &folder);
    // Removes only the given messages, and only those flagged \Deleted; needs UIDPLUS.
    ImapResponse uid_expunge(const QByteArray &uid);
    ImapResponse list(const QString &reference, const QString &pattern);
    // Sends LOGOUT unless the connection already failed; never raises.
    void logout() noexcept;
    void close() noexcept;

    bool broken() const { return _socket.broken() || _abandoned; }
    // As the server names them now (upper case); asked for when not yet known, also after
    // a login whose answer named none, since a login may change them.
    QList<QByteArray> capabilities();

    // How an argument goes on the wire: a quoted string, or a literal when quoting
    // cannot carry it. NUL is refused.
    struct Argument {
        QByteArray bytes;
        bool literal = false;
    };
    static Argument string_argument(const QByteArray &value);
    // A folder name (or LIST pattern) as the server must read it.
    static Argument mailbox_argument(const QString &folder);

private:
    ImapResponse _command(const QByteArray &name, const std::vector<Argument> &arguments = {},
                          bool raise_on_bad = true, const FetchHandler *stream = nullptr);
    ImapLine _read_line();
    ImapResponse _finish(const QByteArray &tag, ImapResponse response, const FetchHandler *stream = nullptr);
    void _require_selected(const QByteArray &command) const;
    void _note_capabilities(const QByteArray &text);

    LineSocket _socket;
    qint64 _max_answer_bytes;
    int _command_ceiling_ms;
    int _next_tag = 1;
    bool _selected = false;
    bool _abandoned = false;  // an answer was left half read: nothing more can be said
    qsizetype _stream_lines_left = 0;
    QByteArray _select_failure;
    QString _peer;          // "host:port", as the connection layer names it
    QByteArray _farewell;   // the text of the server's BYE, once it sent one
    QList<QByteArray> _capabilities;
    bool _capabilities_known = false;
};

}  // namespace envelorix
