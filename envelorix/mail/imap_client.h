#pragma once

// A small IMAP4rev1 client: tagged commands, quoted strings and literals both ways,
// STARTTLS, LOGIN, SELECT, UID SEARCH/FETCH/STORE/COPY/MOVE/EXPUNGE, LIST and LOGOUT.
// Folder names go on the wire in modified UTF-7: a name already in that form (as LIST gives
// it) as it stands, any other encoded; names in answers are left as the server wrote them.
//
// Every answer is bounded by what the command asked for. Its result (the SELECT data, the
// SEARCH lines, the LIST lines, the FETCH lines carrying what was asked of the messages asked
// for) is kept or handed on; everything else the server says is news (flag changes, EXPUNGE,
// EXISTS, RECENT, VANISHED, alerts): applied where it changes what the client knows (the
// message count, the folder's UIDVALIDITY) and dropped as it comes, never held and never
// counted. What is kept counts with the memory it takes against the answer's budget:
// MAX_ANSWER_BYTES where the answer carries message text, MAX_LISTING_BYTES where it does not.
// A command fails on its time-out, on a line or literal beyond those bounds, or on an answer no
// working server sends, and its error says which: a number outside what IMAP allows (a UID, a
// message number or count, a literal's size, a UIDVALIDITY), more lines of its own than a
// SELECT or SEARCH answer has, more answer lines for one message than a FETCH answer has, or
// a folder renumbered while it is read. Nothing is ever asked for, stored or marked under a
// number the server did not mean.
//
// Time: an answer must be complete within the time-out plus the time its result needs at
// LineSocket::MIN_READ_BYTES_PER_SECOND, where only the result's lines and the literals of
// the messages asked for count (a line still coming counts up to MAX_LINE_EARNING_BYTES, a
// SEARCH line up to what the folder's UIDs take); news counts for nothing, however fast it
// comes, and no command outlasts COMMAND_CEILING_MS.

#include "envelorix/mail/line_socket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace envelorix {

// One server line with the literals it carried; text keeps the "{n}" markers.
struct ImapLine {
    QByteArray text;
    QList<QByteArray> literals;
    // Where in text each literal stands: just after the "}" that announced it.
    QList<qsizetype> literal_at = {};
};

struct ImapResponse {
    QByteArray status;  // "OK", "NO" or "BAD"
    QByteArray text;    // the rest of the tagged line
    std::deque<ImapLine> untagged;  // the command's result (see above)
    bool ok() const { return status == "OK"; }
};

// A text of digits, with a sign or not: what a server meant as a number.
bool written_as_number(const QByteArray &text);
// "* 12 FETCH (...": one message's part of a FETCH answer.
bool is_fetch_answer(const QByteArray &line);
// The UIDVALIDITY a SELECT answer names, if any.
std::optional<quint64> uid_validity(const ImapResponse &select_answer);

// One item of a FETCH answer line: its name as written ("UID", "BODY[]",
// "BODY[HEADER.FIELDS (SUBJECT)]") and its value: a literal's bytes, a quoted string's content
// or an atom as written; nothing for NIL, a list, or a literal not read yet.
struct FetchItem {
    QByteArray name;
    std::optional<QByteArray> value;
    bool literal = false;
};
// The items of a "* n FETCH (...)" line in order, each literal taken for the item whose name
// stands before its "{n}". whole: the line is a complete FETCH answer IMAP allows; a line still
// being read, or broken, gives the items complete so far.
struct FetchItems {
    std::vector<FetchItem> items;
    bool whole = false;
    // The UID item's text as the server wrote it, if any.
    std::optional<QByteArray> uid_text() const;
};
FetchItems fetch_items(const ImapLine &line);
// The kind of a FETCH item by its name, as asked for or as answered: "BODY" for "BODY.PEEK[]"
// and "body[HEADER]<0>", "RFC822.SIZE" for itself.
QByteArray fetch_item_kind(const QByteArray &name);
// The kinds of the items a UID FETCH asks for: "(UID INTERNALDATE BODY.PEEK[])" asks for
// UID, INTERNALDATE and BODY.
std::vector<QByteArray> fetch_item_kinds(const QByteArray &items);
// The value of one item of a whole FETCH answer line, by its name in answers (letter case
// aside): "BODY[]" for BODY.PEEK[] asked, "RFC822". Nothing when the line does not carry it,
// carries it as NIL or as a list, or is no whole FETCH answer.
std::optional<QByteArray> fetch_item(const ImapLine &line, const QByteArray &name);
// The UID a whole FETCH answer line names in its UID item, if any.
std::optional<quint64> fetch_answer_uid(const ImapLine &line);
// The folder name of a "* LIST (flags) delimiter name" line as the server means it: a quoted
// string's escapes undone, a literal's bytes as they came, an atom as it stands. Nothing for
// a line that is no LIST answer of that shape.
std::optional<QByteArray> list_answer_name(const ImapLine &line);

class ImapClient {
public:
    // What one answer carrying message text may hold (a streamed FETCH: each message): far
    // above any server's message size limit, and still a bound on what a hostile server can
    // make the client keep in memory.
    static constexpr qint64 MAX_ANSWER_BYTES = qint64(512) * 1024 * 1024;
    // What an answer without message text (flags, searches, folder lists) may hold.
    static constexpr qint64 MAX_LISTING_BYTES = qint64(64) * 1024 * 1024;
    // The lines of its own a SELECT answer (flags, counts, codes) or a SEARCH answer may hold:
    // a working server sends a few.
    static constexpr int MAX_STATUS_LINES = 100;
    // The lines carrying an item asked for that one asked-for message's FETCH answer may come
    // in (its arrival told apart from its text); a working server sends one or two. Its lines
    // of news (flag changes, labels) are not counted.
    static constexpr int MAX_LINES_PER_MESSAGE = 4;
    // How many bytes of one answer line (its literals aside) may earn the answer time; a
    // SEARCH line may earn what the UIDs of the folder's messages take on top.
    static constexpr qint64 MAX_LINE_EARNING_BYTES = 64 * 1024;

    // However large the answer a server announces, a command ends within this: one slow
    // server must not hold its workflow for hours.
    static constexpr int COMMAND_CEILING_MS = 10 * 60 * 1000;

    // max_answer_bytes bounds answers with message text; answers without it are bounded by
    // the smaller of it and MAX_LISTING_BYTES.
    ImapClient(std::unique_ptr<MailTransport> transport, int timeout_ms,
               qint64 max_answer_bytes = MAX_ANSWER_BYTES, int command_ceiling_ms = COMMAND_CEILING_MS);

    // Connects and reads the greeting.
    void open(const QString &host, quint16 port, bool implicit_tls);
    // Fails when the server does not offer STARTTLS; never continues in plain text.
    void starttls(const QString &host);
    // Raises ImapProtocolError with the server's text when the login is refused.
    void login(const QString &username, const QString &password);
    ImapResponse select(const QString &folder);
    // The UIDs of the answer in the server's order; a refused search raises, and so does an
    // answer listing a UID IMAP does not allow or more UIDs than the folder holds messages.
    std::vector<quint64> uid_search(const QByteArray &criterion);
    // SELECT with the UID SEARCH sent right behind it, not a round trip later: a server runs
    // them in order, so the search answers for the folder as selected (a message that arrives
    // in between is found, as by a search sent after the answer). The SELECT answer is given
    // as select() gives it; when the folder was selected, the UIDs as uid_search() gives them
    // (raising likewise); when it was not, the search's refusal is read and dropped.
    struct SelectedSearch {
        ImapResponse selected;
        std::optional<std::vector<quint64>> uids;
    };
    SelectedSearch select_and_search(const QString &folder, const QByteArray &criterion);
    // The FETCH lines of the message with this UID.
    ImapResponse uid_fetch(quint64 uid, const QByteArray &items);
    // UID FETCH of the messages with these UIDs, whose "* n FETCH" answers are handed to
    // handle one at a time as they arrive and not kept, so a batch of any size holds one
    // message in memory; each line of the answer may hold the answer budget. Only lines of the
    // messages asked for that carry an item of a kind asked for are handed on (a flag change of
    // one, FLAGS not asked, is news). The time handle takes does not count against the answer's
    // time (see LineSocket::ClientTime). Gives the tagged answer. When anything raises (handle
    // included) the rest of the answer is never read: the connection is given up and the error
    // passed on. An empty set asks for nothing: nothing is sent, and the answer is OK.
    using FetchHandler = std::function<void(const ImapLine &line)>;
    ImapResponse uid_fetch_each(const std::vector<quint64> &uids, const QByteArray &items,
                                const FetchHandler &handle);
    // UID FETCH with several commands in flight on the one connection, so that a distant server
    // is not waited for between batches. uid_fetch_send queues the command and reads nothing
    // (the commands queued go out together, before anything is read; an empty set is refused);
    // uid_fetch_next reads until the oldest command in flight has its tagged answer and gives
    // it. Meanwhile every FETCH line of a message that any command in flight asks for (its
    // news aside) is handed to handle, whichever command's answer it belongs to: a server
    // may answer the next command before it ends the last one, and put mailbox news (EXPUNGE,
    // EXISTS, flag changes) in between. A line of a message no command in flight asks for is
    // news, and dropped. A command ends at its own tagged answer, also when that comes before
    // an older one's. The commands in flight ask for different UIDs, and no other command may
    // be sent while any is in flight. Bounds and time as for uid_fetch_each, counted from each
    // uid_fetch_next; when anything raises the connection is given up.
    void uid_fetch_send(const std::vector<quint64> &uids, const QByteArray &items);
    struct FetchAnswer {
        std::vector<quint64> uids;  // those the command asked for, ascending
        ImapResponse response;      // its tagged answer; untagged lines were handed on
    };
    FetchAnswer uid_fetch_next(const FetchHandler &handle);
    std::size_t fetches_in_flight() const { return _in_flight.size(); }
    ImapResponse uid_store(const QByteArray &uid, const QByteArray &action, const QByteArray &flags);
    ImapResponse uid_copy(const QByteArray &uid, const QString &folder);
    // Needs MOVE among the capabilities.
    ImapResponse uid_move(const QByteArray &uid, const QString &folder);
    // Removes only the given messages, and only those flagged \Deleted; needs UIDPLUS.
    ImapResponse uid_expunge(const QByteArray &uid);
    // Removes every message of the selected folder that is flagged \Deleted.
    ImapResponse expunge();
    ImapResponse list(const QString &reference, const QString &pattern);
    // Sends LOGOUT unless the connection already failed or UID FETCH answers are still awaited
    // (its answer could not be told from theirs), then closes; never raises. Without
    // await_answer the server's farewell is not waited for (a round trip on a distant link):
    // nothing it could say then changes anything.
    void logout(bool await_answer = true) noexcept;
    void close() noexcept;

    bool broken() const { return _socket.broken() || _abandoned; }
    // The selected folder's message count as the server last told it: its EXISTS, less each
    // EXPUNGE since. Nothing before a SELECT answer named one.
    std::optional<quint64> message_count() const { return _exists; }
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
    // What the command in flight asks for, and what its answer held so far.
    enum class Result { Nothing, Mailbox, Search, List, Fetch };
    struct Expected {
        QByteArray command;  // its name in error texts
        Result result = Result::Nothing;
        bool message_text = false;
        std::vector<quint64> asked;     // Fetch: the UIDs asked for, ascending
        std::vector<int> lines_of;      // Fetch: the answer lines seen of each
        std::vector<QByteArray> asked_kinds;  // Fetch: the kinds of item asked for (fetch_item_kinds)
        const FetchHandler *stream = nullptr;
        int status_lines = 0;           // Mailbox, Search: the result's lines so far
        bool told_exists = false, told_recent = false;  // Mailbox: the count is told once
    };
    static Expected _fetch_expected(std::vector<quint64> uids, const QByteArray &items);
    // A UID FETCH sent and not yet ended by its tagged answer.
    struct InFlight {
        QByteArray tag;
        std::vector<quint64> uids;           // ascending
        std::optional<ImapResponse> answer;  // its tagged line, once read
    };
    QByteArray _new_tag();
    // Gives up the connection after a failure inside a FETCH answer.
    void _abandon() noexcept;

    // behind: another command (without its tag) sent right after this one, in the same write;
    // behind_tag gets its tag once it went (not when the server refused a literal of this one).
    ImapResponse _command(const QByteArray &name, const std::vector<Argument> &arguments, Expected &expected,
                          bool raise_on_bad = true, const QByteArray &behind = {}, QByteArray *behind_tag = nullptr);
    ImapResponse _command(const QByteArray &name, const std::vector<Argument> &arguments = {},
                          bool raise_on_bad = true);
    ImapLine _read_line(const Expected &expected);
    ImapResponse _finish(const QByteArray &tag, ImapResponse response, Expected &expected);
    // Takes one untagged line of the answer: checked, noted, then kept, handed on or dropped.
    void _answer_line(Expected &expected, ImapLine &&line, ImapResponse &response);
    // Whether the line is part of what was asked for (counting the lines of each message).
    bool _is_result(Expected &expected, const ImapLine &line);
    static bool _literal_earns(const Expected &expected, const ImapLine &line_so_far);
    qint64 _budget(const Expected &expected) const;
    void _check_numbers(const Expected &expected, const ImapLine &line);
    // What news changes of what the client knows: the message count, the folder's numbering.
    void _apply_news(const Expected &expected, const ImapLine &line);
    [[noreturn]] void _refuse_number(const Expected &expected, const QString &what, const QString &range,
                                     const QByteArray &line);
    // Ends the command on an answer no working server sends; what says what it sent.
    [[noreturn]] void _refuse_answer(const Expected &expected, const QString &what, const QByteArray &line);
    // Before a SELECT: nothing is known of the folder it opens.
    void _forget_folder();
    // After it: the folder is selected when the answer was OK, under the UIDVALIDITY it names.
    void _selected_as(const ImapResponse &answer);
    void _require_selected(const QByteArray &command) const;
    static Expected _search_expected();
    std::vector<quint64> _search_uids(const ImapResponse &response);
    // Writes the UID FETCH commands queued and not yet sent.
    void _send_queued();
    void _note_capabilities(const QByteArray &text);

    LineSocket _socket;
    qint64 _max_answer_bytes;
    int _command_ceiling_ms;
    int _next_tag = 1;
    std::deque<InFlight> _in_flight;
    QByteArray _queued;  // UID FETCH command lines in flight and not yet written
    Expected _in_flight_expected;  // what the commands in flight ask for, together
    bool _selected = false;
    bool _abandoned = false;  // an answer was left half read: nothing more can be said
    std::optional<quint64> _most_exists;  // the largest message count named since SELECT
    std::optional<quint64> _exists;       // the message count now (see message_count)
    std::optional<quint64> _validity;     // the selected folder's UIDVALIDITY
    QByteArray _select_failure;
    QByteArray _farewell;   // the text of the server's BYE, once it sent one
    QList<QByteArray> _capabilities;
    bool _capabilities_known = false;
};

}  // namespace envelorix
