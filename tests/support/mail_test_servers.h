#pragma once

// Real mail servers for the tests, on free loopback ports, one set per test program:
// Dovecot for IMAP and an aiosmtpd script for SMTP, with a test CA and certificates made
// by the openssl command at test time. The process trusts the test CA only in-process.

#include "envelorix/core/models.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <memory>

namespace envelorix::test {

struct TestCertificates {
    QString ca;                // CA certificate (PEM)
    QString server_cert;       // for DNS:localhost only, signed by the CA
    QString server_key;
    QString untrusted_cert;    // self-signed, for localhost, 127.0.0.1 and 127.0.0.2
    QString untrusted_key;
    QString error;             // why they could not be made; empty on success

    // Made once per process.
    static const TestCertificates &get();
};

// Adds the test CA to this process's default TLS configuration. Gives an error text.
QString trust_test_ca();

struct ReceivedMail {
    QString mail_from;
    QStringList rcpt_tos;
    QString login;
    QByteArray data;
    int peer_port = 0;  // the client's port: mails of one connection share it
};

class SmtpTestServer {
public:
    static inline const QString USER = QStringLiteral("mailer");
    static inline const QString PASSWORD = QStringLiteral("s3cret-pass");
    // Fails CRAM-MD5 whatever it sends, but logs in with PLAIN or LOGIN.
    static inline const QString NO_CRAM_USER = QStringLiteral("nocram");
    static inline const QString REFUSED_RECIPIENT = QStringLiteral("refused@example.test");
    // Takes one recipient per message: every further RCPT of a message is answered 452.
    static inline const QString RECIPIENT_LIMITED_USER = QStringLiteral("limited");
    // Answered 452 at every RCPT: a temporary refusal that no further transaction gets past.
    static inline const QString FULL_RECIPIENT = QStringLiteral("full@example.test");
    // Accepted; then the server drops the connection without a word.
    static inline const QString HANGUP_RECIPIENT = QStringLiteral("hangup@example.test");
    // Stored, then answered only after SLOW_ANSWER_MS.
    static inline const QString SLOW_RECIPIENT = QStringLiteral("slow@example.test");
    static constexpr int SLOW_ANSWER_MS = 2000;
    // Stored; then the connection is dropped before the end of the message is answered.
    static inline const QString DROPPED_RECIPIENT = QStringLiteral("dropped@example.test");
    // Stored; the end of the message is never answered.
    static inline const QString UNANSWERED_RECIPIENT = QStringLiteral("unanswered@example.test");
    // Refused at the end of the message (554), not stored.
    static inline const QString REJECTED_RECIPIENT = QStringLiteral("rejected@example.test");
    // Answered 421; then the server closes the connection.
    static inline const QString CLOSING_RECIPIENT = QStringLiteral("closing@example.test");
    // Its message's DATA is answered 354, the first bytes of the content read and the connection
    // dropped before the message's end; once since the last clear (see cut_begun), after that it
    // is taken as any other.
    static inline const QString CUT_RECIPIENT = QStringLiteral("cut@example.test");
    // The "idle_starttls" listener ends a session (421) after this long in which the client sent nothing.
    static constexpr int IDLE_MS = 1500;

    SmtpTestServer() = default;
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer &) = delete;
    SmtpTestServer &operator=(const SmtpTestServer &) = delete;

    // What the server takes by default, as it announces in its SIZE extension: a larger
    // message is refused (552) once its data is in.
    static constexpr qint64 DATA_SIZE_LIMIT = 32 * 1024 * 1024;

    // Empty on success, else what went wrong. A limit of 0 takes messages of any size.
    QString start(qint64 data_size_limit = DATA_SIZE_LIMIT);
    void stop();

    // "plain", "starttls", "implicit", "untrusted_starttls", "untrusted_implicit", "idle_starttls",
    // "pipelining" and "pipelining_starttls" (plain and STARTTLS, both offering PIPELINING).
    quint16 port(const QString &listener) const;
    // An account for the listener ("none", "starttls" or "ssl_tls" security).
    SMTPAccount account(const QString &listener, const QString &username = USER,
                        const QString &password = PASSWORD) const;

    // Messages received since the last clear, in arrival order.
    std::vector<ReceivedMail> received() const;
    QStringList auth_log() const;
    // Connections accepted since the last clear (a STARTTLS upgrade is not a new one).
    int connections() const;
    // Whether a message to CUT_RECIPIENT is being cut since the last clear: true before its
    // DATA is answered. cut_done: its connection is shut.
    bool cut_begun() const;
    bool cut_done() const;
    void clear();

private:
    QProcess _process;
    QTemporaryDir _folder;
    std::map<QString, quint16> _ports;
};

class ImapTestServer {
public:
    static inline const QString PASSWORD = QStringLiteral("imap-s3cret");
    static constexpr int MAX_USERS = 200;

    ImapTestServer() = default;
    ~ImapTestServer();
    ImapTestServer(const ImapTestServer &) = delete;
    ImapTestServer &operator=(const ImapTestServer &) = delete;

    QString start();
    void stop();

    // On 127.0.0.1 (certificate for "localhost"). The same ports answer on 127.0.0.2 with an
    // untrusted certificate, and on 127.0.0.3 without TLS and without STARTTLS.
    quint16 starttls_port() const { return _starttls_port; }
    quint16 implicit_port() const { return _implicit_port; }

    // A new user with an empty INBOX, so each test case starts clean (at most MAX_USERS).
    QString add_user();
    IMAPAccount account(const QString &user, const QString &security = QStringLiteral("ssl_tls")) const;
    void create_folder(const QString &user, const QString &folder);
    // Drops a message into the user's Maildir folder ("INBOX" or another folder). `arrived`,
    // when valid, is when the server received it (its INTERNALDATE).
    void deliver(const QString &user, const QString &folder, const QByteArray &message, bool seen = false,
                 const QDateTime &arrived = {});
    // Appends the messages to the folder with one IMAP APPEND, as mail arriving through the
    // server does: each gets the next UID, in the order given. Gives an error text, empty on
    // success.
    QString append(const QString &user, const QString &folder, const QList<QByteArray> &messages);
    // Sends each command (without its tag) in one session of the user, as another mail
    // client would. Gives an error text naming the first command not answered OK, else empty.
    QString run_commands(const QString &user, const QList<QByteArray> &commands);
    // Like deliver, with the Maildir flags the message carries ("T" is \Deleted, "S" \Seen, "ST" both).
    void deliver_flagged(const QString &user, const QString &folder, const QByteArray &message, const QString &flags);
    // File names of the folder's messages (flags are part of Dovecot's names: ":2,S").
    QStringList message_files(const QString &user, const QString &folder) const;
    QString log() const;

private:
    QString _maildir(const QString &user, const QString &folder) const;
    void _deliver(const QString &user, const QString &folder, const QByteArray &message, const QString &flags,
                  const QDateTime &arrived);
    QString _write_config();
    void _stop_process();
    void _hand_over(const QString &path) const;

    QProcess _process;
    QString _root;  // short: Unix socket paths of Dovecot must stay under 108 bytes
    quint16 _starttls_port = 0;
    quint16 _implicit_port = 0;
    int _users = 0;
    int _delivered = 0;
};

}  // namespace envelorix::test
