#pragma once

// The program's only door to mail servers: builds and sends messages over SMTP, reads,
// downloads and post-processes messages over IMAP, and tests accounts once. Every
// operation opens and closes its own connection (an SmtpSession carries many mails over
// one); one instance serves many threads.

#include "envelorix/core/json.h"
#include "envelorix/core/opened_file.h"
#include "envelorix/lang/translation.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/mail/message_readers.h"
#include "envelorix/mail/smtp_client.h"
#include "envelorix/core/models.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

class ImapClient;
class ImapSession;
struct ImapResponse;

inline constexpr int TEST_SOCKET_TIMEOUT_SECONDS = 10;

// What send_email sends besides the account; field names and defaults as callers name them.
struct OutgoingEmail {
    QStringList to_addresses;
    QStringList cc_addresses;
    QStringList bcc_addresses;
    QString reply_to;
    QString subject;
    QString html_body;
    QString text_body;
    // Attachments by name: each is opened while the message is built; a missing name or one
    // that is no ordinary file is passed over, a system file or one of the program's own
    // files fails the mail.
    QStringList attachment_paths;
    // Attachments the caller opened and checked itself, read from their descriptors; they
    // follow those of attachment_paths.
    std::vector<std::shared_ptr<const OpenedFile>> attachment_files;
    QStringList inline_image_paths;
    QString body_format = QStringLiteral("multipart");
    std::vector<std::pair<QString, QString>> extra_headers;  // written in this order
};

// A moved message's copy in the target folder of the move, as the server confirmed it.
struct TargetCopy {
    bool made = false;
    // The copy's UID under the target's UIDVALIDITY, where the COPY's answer named them.
    std::optional<quint64> uidvalidity;
    std::optional<quint64> uid;
    bool operator==(const TargetCopy &) const = default;
};

// One received message as fetch_messages gives it.
struct FetchedMessage {
    QString message_id;  // the UID in the folder
    QString folder;
    QString internet_message_id;
    QString x_envelorix_generated;
    QString x_envelorix_kind;
    // What tells an automatic message from a person's; the responder never answers the former.
    QString auto_submitted;
    QString precedence;
    QString list_id;
    QString x_autoreply;
    QString return_path;
    QString date;
    QString subject;
    QString from;
    // The address of the first mailbox of From as RFC 5322 reads it (the reader's reading); empty
    // when it names none.
    QString sender;
    QString to;
    QString body;
    QString html_body;
    // Empty until save_message_parts wrote the parts; html_body then names the saved images.
    QStringList attachment_paths;
    QStringList inline_image_paths;
    // The file names the attachments have, or will have once saved.
    QStringList attachment_names;
    // The message as received and the fetch it came from, kept to save its parts later.
    QByteArray raw_message;
    QString fetch_id;
    // Why its texts and parts could not be read (the headers above still were); empty when
    // they could. A reader sets such a message aside instead of reading it as empty.
    QString read_error;

    Json to_dict() const;
};

// One folder as fetch_chosen_messages read it.
struct FolderReading {
    std::vector<FetchedMessage> messages;  // in the order chosen
    std::optional<quint64> uid_validity;   // as the folder's SELECT answer named it
    std::vector<quint64> found;            // every UID the search found, ascending
};

// The UIDs a reader wants, in reading order, from every UID the search found (ascending, no
// repeats) in a folder with that UIDVALIDITY (none when the server named none).
using ChooseUidsFn =
    std::function<std::vector<quint64>(std::optional<quint64> uid_validity, const std::vector<quint64> &found)>;

struct ExtractedContent {
    QString sender;  // see FetchedMessage::sender; read only with the body
    QString body;
    QString html_body;
    QStringList attachment_names;
    QStringList attachment_paths;
    QStringList inline_image_paths;
};

// Seams for tests; the program uses the defaults.
struct MailServiceOptions {
    MailTransportFactory transport_factory;  // empty: verified TLS sockets
    QString incoming_temp_dir;               // empty: the system's temporary folder
    // Polled during every network wait; true ends the wait at once (a stop request).
    std::function<bool()> interrupt;
    // Polled during every network wait, also those whose answer says whether the server made
    // a change; true ends the wait at once (the program quits).
    std::function<bool()> abort;
    // The waits of a sending session; a test shortens them.
    SmtpTimeouts smtp_timeouts;
    // Called with each received message before its parts are read; a test throws from it as
    // reading a message that does not fit in memory would.
    std::function<void(const QByteArray &message)> reading_message;
    // The envelorix-reader executable every received message is read by (message_readers.h);
    // without one, no message can be read.
    QString reader_program;
    ReaderWatch reader_watch;
};

class MailService {
public:
    static constexpr int TEST_TIMEOUT_SECONDS = TEST_SOCKET_TIMEOUT_SECONDS;
    // Every wait of the IMAP operations other than the test.
    static constexpr int IMAP_TIMEOUT_SECONDS = 30;

    explicit MailService(TranslateFn translate = {}, FormatTranslationFn format_translation = {},
                         MailServiceOptions options = {});

    QString td(const QString &key, const QString &fallback) const;
    // A copy whose every network wait also ends at once when `abort` says so (the program
    // quits and waits for no server), as the abort option does.
    MailService with_abort(std::function<bool()> abort) const;

    // --- Outgoing ---
    // "Sent to " and the envelope recipients joined by ", "; recipients the server refused
    // while it accepted others follow as "; refused by the server: address (code text), ...".
    QString send_email(const SMTPAccount &account, const OutgoingEmail &email) const;
    QString test_smtp(const SMTPAccount &account) const;

    static QString _html_to_text(const QString &html, const std::function<bool()> &stop = {});
    static QString _extract_html_body_fragment(const QString &html);
    QString _smtp_error_text(const QString &error, const SMTPAccount &account) const;
    // "<protocol> account '<name>' authentication failed. Check username and password." and
    // the server's text on the next line, in English.
    static QString _login_failure_text(const QString &protocol, const QString &account_name,
                                       const QByteArray &server_text);

    // --- Incoming ---
    QString test_imap(const IMAPAccount &account) const;
    // Newest first; reads with BODY.PEEK[], so every seen flag stays as it was. The messages
    // come with their texts; attachments and inline images are not written to disk here
    // (see save_message_parts).
    // With session, the operations below work on its connection (the account is then the
    // session's) rather than on one of their own.
    std::vector<FetchedMessage> fetch_messages(const IMAPAccount &account, int limit = 10,
                                               std::optional<bool> unread_only = std::nullopt,
                                               const QString &folder = {}, ImapSession *session = nullptr) const;
    // As fetch_messages, but the messages are those choose picks from all the search found.
    FolderReading fetch_chosen_messages(const IMAPAccount &account, bool unread_only, const QString &folder,
                                        const ChooseUidsFn &choose, ImapSession *session = nullptr) const;
    // A fresh owner-only folder with an unpredictable name for the parts one run saves;
    // it and everything in it go when the returned object is destroyed.
    std::unique_ptr<QTemporaryDir> new_run_parts_folder() const;
    // Writes the attachments and inline images of a fetched message below run_folder and
    // fills its paths (html_body then names the saved images). Does nothing twice.
    void save_message_parts(FetchedMessage &message, const IMAPAccount &account, const QString &run_folder) const;
    // Newest first; no limit gives all. With mailbox, works on that open, logged-in connection.
    QStringList search_message_ids(const IMAPAccount &account, const QString &folder = {},
                                   std::optional<bool> unread_only = std::nullopt,
                                   std::optional<int> limit = 10, ImapClient *mailbox = nullptr) const;
    // The raw message; empty when the server gave none. Marks the message as seen.
    QByteArray download_message_bytes(const IMAPAccount &account, const QString &message_id,
                                      const QString &folder = {}, ImapClient *mailbox = nullptr) const;
    // The raw message read with BODY.PEEK[], which leaves its seen flag as it was; empty when
    // the server gave none. With mailbox, works on that connection in the folder the caller
    // already selected there (search_message_ids does), without selecting it again.
    QByteArray peek_message_bytes(const IMAPAccount &account, const QString &message_id,
                                  const QString &folder = {}, ImapClient *mailbox = nullptr) const;
    QStringList list_imap_folders(const IMAPAccount &account) const;
    // Marks the message (by UID) read and moves it to move_to_folder, where given. A server
    // without MOVE takes a copy, a \Deleted flag and an expunge that removes this message
    // alone; no message is flagged or expunged unless its own copy is in the target. `copy`:
    // in, the copy an earlier try made of this message, not made again (where the server named
    // its UID, while it is still found there); out, the copy this call made once the server
    // confirmed it, kept also when the call then fails, or none when the earlier one is gone.
    void process_message(const IMAPAccount &account, const QString &message_id, bool mark_as_read,
                         const QString &move_to_folder, const QString &folder = {},
                         ImapSession *session = nullptr, TargetCopy *copy = nullptr) const;

    std::unique_ptr<ImapClient> _open_imap_connection(const IMAPAccount &account) const;
    void _login_imap(ImapClient &mailbox, const IMAPAccount &account) const;
    QString _imap_error_text(const std::exception &error, const IMAPAccount &account) const;
    // Saves the parts of message into target_folder (created when the first part is written);
    // with no target folder only their names are worked out. Without `with_body` the text body
    // is left empty, not decoded (the HTML still is).
    ExtractedContent _extract_message_content(const QByteArray &message, const QString &target_folder,
                                              bool with_body = true) const;
    // "The message could not be read: " and the reason, in the interface language.
    QString _unreadable_message_text(const std::exception &error) const;
    // The readers of this service and its copies.
    const MessageReaders &message_readers() const { return *_readers; }
    // What a message to be attached holds, when a reader reads it within the limits (see
    // MessageReaders::readable); a stop request ends the reading.
    std::optional<MimeCounts> _attached_message_counts(const QByteArray &message) const {
        return _readers->readable(message, _options.interrupt);
    }
    // The records of the given UIDs of the folder selected on mailbox, in that order.
    std::vector<FetchedMessage> _read_messages(ImapClient &mailbox, const IMAPAccount &account, const QString &folder,
                                               const QStringList &uids) const;
    // The folder below a run's parts folder for one message of one fetch call.
    QString _message_parts_folder(const QString &run_folder, const IMAPAccount &account, const QString &folder,
                                  const QString &uid, const QString &call_id) const;

    // The account's port; a value outside 1..65535 (a hand-edited or imported record) is
    // refused rather than cut down to some other port.
    static quint16 _checked_port(int port, const QString &protocol, const QString &account_name);
    // Refuses an account whose stored password could not be deciphered, before any login.
    // Refuses, before anything is sent, a login the server can only reject: a stored password
    // this installation cannot decipher, or none at all (a profile imported without it).
    void _require_usable_password(const QString &protocol, const QString &account_name, const QString &password,
                                  bool unreadable) const;

private:
    friend class SmtpSession;
    QString _format(const QString &key, const QString &fallback, const FormatArgs &values) const;
    std::unique_ptr<MailTransport> _transport() const;
    QString _translated_login_text(const QString &error, const QString &english_prefix,
                                   const QString &key_named, const QString &english_named,
                                   const QString &key_plain, const QString &english_plain,
                                   const QString &account_name) const;

    TranslateFn _translate;
    FormatTranslationFn _format_translation;
    MailServiceOptions _options;
    std::shared_ptr<MessageReaders> _readers;
};

// One SMTP session kept open from mail to mail, for a run that mails many: the next mail goes
// on the open session once the previous one's final reply came. Any failure closes the
// session, and the next mail opens a new one. A mail whose reused session turns out dead
// before the server took its sender (closed, 421, no answer) goes once more on a fresh
// session: nothing of it had been offered. Once the message itself was handed over, a
// failure is reported and never retried here, so nothing goes out twice. One thread at a time.
class SmtpSession {
public:
    explicit SmtpSession(const MailService &service);
    ~SmtpSession();  // closes with QUIT
    SmtpSession(const SmtpSession &) = delete;
    SmtpSession &operator=(const SmtpSession &) = delete;

    // As MailService::send_email; `refused` gets the recipients the server refused while it
    // took the mail for the others. A different account (server or login) closes the session
    // of the previous one first.
    QString send_email(const SMTPAccount &account, const OutgoingEmail &email,
                       std::vector<SmtpRefusedRecipient> *refused = nullptr);
    // Work to run for each message of this session once its content went over, right before
    // its end marker (see SmtpClient::send_mail); empty for none.
    void set_before_end(std::function<void()> work) { _before_end = std::move(work); }
    // Says QUIT and closes; the next mail opens a new session.
    void close() noexcept;
    // Sessions opened so far.
    int sessions_opened() const { return _opened; }

private:
    void _open(const SMTPAccount &account);
    void _drop() noexcept;

    const MailService &_service;
    std::unique_ptr<SmtpClient> _client;
    std::optional<SMTPAccount> _account;  // the one _client is logged in with
    int _opened = 0;
    std::function<void()> _before_end;
};

// One IMAP connection kept for a run that reads folders and then marks or moves what it read:
// logged in at the first operation, a folder selected again only when an operation wants
// another one, LOGOUT when it goes. Any failure closes it, and the next operation opens a new
// one. One account, one thread at a time.
class ImapSession {
public:
    ImapSession(const MailService &service, IMAPAccount account);
    ~ImapSession();  // closes with LOGOUT
    ImapSession(const ImapSession &) = delete;
    ImapSession &operator=(const ImapSession &) = delete;

    const IMAPAccount &account() const { return _account; }
    // The logged-in connection with folder selected; answer gets the folder's SELECT answer
    // (the one given when it was selected). A refused SELECT leaves no folder selected.
    ImapClient &select(const QString &folder, ImapResponse *answer = nullptr);
    // Says LOGOUT and closes; the next operation opens a new connection.
    void close() noexcept;
    // Connections opened so far.
    int connections_opened() const { return _opened; }

private:
    const MailService &_service;
    IMAPAccount _account;
    std::unique_ptr<ImapClient> _client;
    std::optional<QString> _folder;  // selected on _client
    std::unique_ptr<ImapResponse> _select_answer;
    int _opened = 0;
};

// The part of the saved-parts path for an account: its name (or "imap") with each run of
// characters other than ASCII letters, digits, "_", "." and "-" replaced by one "_".
QString incoming_account_part(const QString &account_name);

}  // namespace envelorix
