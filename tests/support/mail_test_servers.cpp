#include "tests/support/mail_test_servers.h"

#include "envelorix/mail/tls_trust.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif
#include <grp.h>
#include <pwd.h>

namespace envelorix::test {

namespace {

QString run_tool(const QString &program, const QStringList &arguments, const QString &folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("%1 %2 failed: %3").arg(program, arguments.join(QLatin1Char(' ')),
                                                      QString::fromLocal8Bit(process.readAllStandardError()));
    }
    return {};
}

// Children end with the test program, even when it crashes.
void end_with_parent(QProcess &process) {
#ifdef Q_OS_LINUX
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#else
    Q_UNUSED(process);
#endif
}

QString write_text(const QString &path, const QByteArray &text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        return QStringLiteral("Could not write %1").arg(path);
    }
    return {};
}

quint16 free_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

const QString EC_KEY = QStringLiteral("ec");

QStringList new_key_arguments() {
    return {QStringLiteral("-newkey"), EC_KEY, QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
            QStringLiteral("-nodes")};
}

TestCertificates make_certificates() {
    static QTemporaryDir folder;
    TestCertificates made;
    const QDir dir(folder.path());
    made.ca = dir.filePath(QStringLiteral("ca.pem"));
    made.server_cert = dir.filePath(QStringLiteral("server.pem"));
    made.server_key = dir.filePath(QStringLiteral("server.key"));
    made.untrusted_cert = dir.filePath(QStringLiteral("untrusted.pem"));
    made.untrusted_key = dir.filePath(QStringLiteral("untrusted.key"));
    const QString openssl = QStringLiteral("openssl");
    const QStringList steps[] = {
        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + new_key_arguments() +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=Envelorix Test CA"), QStringLiteral("-addext"),
                        QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
        QStringList{QStringLiteral("req")} + new_key_arguments() +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                        QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
        QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + new_key_arguments() +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("untrusted.key"), QStringLiteral("-out"),
                        QStringLiteral("untrusted.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                        QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2")},
    };
    made.error = write_text(dir.filePath(QStringLiteral("server.ext")),
                            "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    for (const QStringList &step : steps) {
        if (!made.error.isEmpty()) break;
        made.error = run_tool(openssl, step, folder.path());
    }
    // Dovecot and the SMTP server may run as other users; the keys are test-only.
    for (const QString &name : {made.server_key, made.untrusted_key}) {
        QFile::setPermissions(name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                        QFileDevice::ReadGroup);
    }
    return made;
}

}  // namespace

const TestCertificates &TestCertificates::get() {
    static const TestCertificates made = make_certificates();
    return made;
}

QString trust_test_ca() {
    const TestCertificates &certificates = TestCertificates::get();
    if (!certificates.error.isEmpty()) return certificates.error;
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(certificates.ca, QSsl::Pem);
    if (ca.isEmpty()) return QStringLiteral("The test CA could not be read.");
    add_trusted_ca_certificates(ca);
    return {};
}

// --- SMTP -----------------------------------------------------------------------------

SmtpTestServer::~SmtpTestServer() { stop(); }

QString SmtpTestServer::start(qint64 data_size_limit) {
    const TestCertificates &certificates = TestCertificates::get();
    if (!certificates.error.isEmpty()) return certificates.error;
    if (!_folder.isValid()) return QStringLiteral("No temporary folder for received mail.");
    end_with_parent(_process);
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    // The server's warnings (the library writes one for every login) go to a file: a pipe
    // that nobody reads would stall the server for good once it is full.
    const QString error_log = QDir(_folder.path()).filePath(QStringLiteral("server-errors.log"));
    _process.setStandardErrorFile(error_log);
    // Debian's aiosmtpd is installed for the system interpreter only.
    _process.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(ENVELORIX_TEST_SUPPORT_DIR "/smtp_test_server.py"), QStringLiteral("--folder"),
                    _folder.path(), QStringLiteral("--cert"), certificates.server_cert, QStringLiteral("--key"),
                    certificates.server_key, QStringLiteral("--untrusted-cert"), certificates.untrusted_cert,
                    QStringLiteral("--untrusted-key"), certificates.untrusted_key, QStringLiteral("--user"),
                    USER + QLatin1Char(':') + PASSWORD, QStringLiteral("--user"),
                    NO_CRAM_USER + QLatin1Char(':') + PASSWORD, QStringLiteral("--user"),
                    RECIPIENT_LIMITED_USER + QLatin1Char(':') + PASSWORD, QStringLiteral("--data-size-limit"),
                    QString::number(data_size_limit)});
    QDeadlineTimer deadline(20000);
    while (!_process.canReadLine()) {
        if (deadline.hasExpired() || !_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            stop();
            QFile errors(error_log);
            const QString error = errors.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(errors.readAll()) : QString();
            return QStringLiteral("The SMTP test server did not start: ") + error;
        }
    }
    const QJsonObject ports = QJsonDocument::fromJson(_process.readLine()).object();
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        _ports[it.key()] = static_cast<quint16>(it.value().toInt());
    }
    return _ports.size() == 8 ? QString() : QStringLiteral("The SMTP test server sent no ports.");
}

void SmtpTestServer::stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.closeWriteChannel();  // the server ends when its input closes
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

quint16 SmtpTestServer::port(const QString &listener) const {
    auto it = _ports.find(listener);
    return it == _ports.end() ? 0 : it->second;
}

SMTPAccount SmtpTestServer::account(const QString &listener, const QString &username, const QString &password) const {
    SMTPAccount account;
    account.name = QStringLiteral("Shop");
    account.host = QStringLiteral("localhost");
    account.port = port(listener);
    account.encryption_mode = listener.endsWith(QStringLiteral("starttls")) ? QStringLiteral("starttls")
                              : listener.endsWith(QStringLiteral("implicit")) ? QStringLiteral("ssl_tls")
                                                                              : QStringLiteral("none");
    account.username = username;
    account.password = password;
    account.sender_display_name = QStringLiteral("Shop Team");
    account.sender_email = QStringLiteral("shop@example.test");
    return account;
}

std::vector<ReceivedMail> SmtpTestServer::received() const {
    std::vector<ReceivedMail> mails;
    const QDir dir(_folder.path());
    for (const QString &name : dir.entryList({QStringLiteral("msg-*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        ReceivedMail mail;
        mail.mail_from = record.value(QStringLiteral("mail_from")).toString();
        for (const QJsonValue &value : record.value(QStringLiteral("rcpt_tos")).toArray()) mail.rcpt_tos << value.toString();
        mail.login = record.value(QStringLiteral("login")).toString();
        mail.data = QByteArray::fromBase64(record.value(QStringLiteral("data")).toString().toLatin1());
        mail.peer_port = record.value(QStringLiteral("peer_port")).toInt();
        mails.push_back(std::move(mail));
    }
    return mails;
}

int SmtpTestServer::connections() const {
    QFile file(QDir(_folder.path()).filePath(QStringLiteral("connections.log")));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return int(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

bool SmtpTestServer::cut_begun() const { return QFile::exists(QDir(_folder.path()).filePath(QStringLiteral("cut.begun"))); }

bool SmtpTestServer::cut_done() const { return QFile::exists(QDir(_folder.path()).filePath(QStringLiteral("cut.done"))); }

QStringList SmtpTestServer::auth_log() const {
    QFile file(QDir(_folder.path()).filePath(QStringLiteral("auth.log")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void SmtpTestServer::clear() {
    QDir dir(_folder.path());
    for (const QString &name : dir.entryList(QDir::Files)) dir.remove(name);
}

// --- IMAP -----------------------------------------------------------------------------

ImapTestServer::~ImapTestServer() { stop(); }

namespace {

bool running_as_root() { return ::geteuid() == 0; }

QString current_user_name() {
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Dovecot's mail processes never run as root; as root the mail user is nobody.
uid_t mail_uid() { return running_as_root() ? 65534 : ::geteuid(); }
gid_t mail_gid() { return running_as_root() ? 65534 : ::getegid(); }

}  // namespace

void ImapTestServer::_hand_over(const QString &path) const {
    if (running_as_root()) {
        [[maybe_unused]] const int ignored = ::chown(QFile::encodeName(path).constData(), mail_uid(), mail_gid());
    }
}

QString ImapTestServer::_write_config() {
    const TestCertificates &certificates = TestCertificates::get();
    QString config = QStringLiteral(
        "base_dir = %1/run\n"
        "state_dir = %1/state\n"
        "log_path = %1/dovecot.log\n"
        "protocols = imap\n"
        "listen = 127.0.0.1, 127.0.0.2, 127.0.0.3\n"
        "ssl = yes\n"
        "ssl_cert = <%2\n"
        "ssl_key = <%3\n"
        "disable_plaintext_auth = no\n"
        "auth_mechanisms = plain login cram-md5\n"
        // Refused logins are answered at once: no delay, and no penalty that grows with each
        // failure (the penalty service cannot be reached).
        "auth_failure_delay = 0\n"
        "first_valid_uid = 1\n"
        "mail_location = maildir:~/Maildir\n"
        // Nothing here must survive a power loss, and a test may append thousands of messages.
        "mail_fsync = never\n"
        "stats_writer_socket_path =\n"
        "passdb {\n"
        "  driver = passwd-file\n"
        "  args = scheme=PLAIN %1/users\n"
        "}\n"
        "userdb {\n"
        "  driver = static\n"
        "  args = uid=%6 gid=%7 home=%1/home/%u\n"
        "}\n"
        // No chroot: an unprivileged Dovecot cannot enter one.
        "service imap-login {\n"
        "  chroot =\n"
        "  inet_listener imap {\n"
        "    port = %4\n"
        "  }\n"
        "  inet_listener imaps {\n"
        "    port = %5\n"
        "    ssl = yes\n"
        "  }\n"
        "}\n"
        "local 127.0.0.2 {\n"
        "  ssl_cert = <%8\n"
        "  ssl_key = <%9\n"
        "}\n"
        "local 127.0.0.3 {\n"
        "  ssl = no\n"
        "}\n"
        "service anvil {\n"
        "  chroot =\n"
        "  unix_listener anvil-auth-penalty {\n"
        "    mode = 0\n"
        "  }\n"
        "}\n");
    config = config.arg(_root, certificates.server_cert, certificates.server_key)
                 .arg(_starttls_port)
                 .arg(_implicit_port)
                 .arg(mail_uid())
                 .arg(mail_gid())
                 .arg(certificates.untrusted_cert, certificates.untrusted_key);
    if (!running_as_root()) {
        const QString user = current_user_name();
        const group *entry = ::getgrgid(::getegid());
        const QString group_name = entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
        config += QStringLiteral("default_internal_user = %1\ndefault_login_user = %1\ndefault_internal_group = %2\n")
                      .arg(user, group_name);
    }
    return write_text(_root + QStringLiteral("/dovecot.conf"), config.toUtf8());
}

QString ImapTestServer::start() {
    const TestCertificates &certificates = TestCertificates::get();
    if (!certificates.error.isEmpty()) return certificates.error;
    QByteArray pattern = "/tmp/evx-XXXXXX";
    if (!::mkdtemp(pattern.data())) return QStringLiteral("Could not create the Dovecot folder.");
    _root = QString::fromLocal8Bit(pattern);
    // The mail processes run as another user and must reach their homes.
    ::chmod(pattern.constData(), 0755);
    QDir(_root).mkpath(QStringLiteral("home"));
    ::chmod(QFile::encodeName(_root + QStringLiteral("/home")).constData(), 0755);
    // All users exist from the start: Dovecot may not notice a password file that changes
    // twice within one second.
    QByteArray users;
    for (int i = 1; i <= MAX_USERS; ++i) users += QStringLiteral("user%1:%2\n").arg(i).arg(PASSWORD).toUtf8();
    if (const QString error = write_text(_root + QStringLiteral("/users"), users); !error.isEmpty()) return error;

    QString failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
        _starttls_port = free_port();
        _implicit_port = free_port();
        if (_starttls_port == _implicit_port) continue;
        if (const QString error = _write_config(); !error.isEmpty()) return error;
        end_with_parent(_process);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral("/usr/sbin/dovecot"),
                       {QStringLiteral("-F"), QStringLiteral("-c"), _root + QStringLiteral("/dovecot.conf")});
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            // Without an event loop the process state is only updated by a wait.
            if (_process.waitForFinished(0) || _process.state() == QProcess::NotRunning) break;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, _implicit_port);
            QTcpSocket probe_plain;
            probe_plain.connectToHost(QHostAddress::LocalHost, _starttls_port);
            if (probe.waitForConnected(500) && probe_plain.waitForConnected(500) && probe_plain.waitForReadyRead(2000) &&
                probe_plain.readAll().startsWith("* OK")) {
                return {};
            }
            QThread::msleep(50);
        }
        failure = log() + QString::fromLocal8Bit(_process.readAll());
        _stop_process();
        if (!failure.contains(QStringLiteral("in use"))) break;  // only a port race is worth another try
    }
    return QStringLiteral("Dovecot did not start: ") + failure;
}

void ImapTestServer::_stop_process() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    if (!_process.waitForFinished(15000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

void ImapTestServer::stop() {
    _stop_process();
    if (!_root.isEmpty()) QDir(_root).removeRecursively();
    _root.clear();
}

QString ImapTestServer::log() const {
    QFile file(_root + QStringLiteral("/dovecot.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString ImapTestServer::add_user() {
    const QString user = QStringLiteral("user%1").arg(++_users);
    create_folder(user, QStringLiteral("INBOX"));
    return user;
}

IMAPAccount ImapTestServer::account(const QString &user, const QString &security) const {
    IMAPAccount account;
    account.name = QStringLiteral("Shop");
    account.host = QStringLiteral("localhost");
    account.port = security == QStringLiteral("ssl_tls") ? _implicit_port : _starttls_port;
    account.encryption_mode = security;
    account.username = user;
    account.password = PASSWORD;
    account.folder = QStringLiteral("INBOX");
    return account;
}

QString ImapTestServer::_maildir(const QString &user, const QString &folder) const {
    const QString base = _root + QStringLiteral("/home/") + user + QStringLiteral("/Maildir");
    return folder.compare(QStringLiteral("INBOX"), Qt::CaseInsensitive) == 0 ? base : base + QStringLiteral("/.") + folder;
}

void ImapTestServer::create_folder(const QString &user, const QString &folder) {
    const QString home = _root + QStringLiteral("/home/") + user;
    const QString maildir = _maildir(user, folder);
    for (const QString &sub : {QStringLiteral("cur"), QStringLiteral("new"), QStringLiteral("tmp")}) {
        QDir().mkpath(maildir + QLatin1Char('/') + sub);
    }
    for (const QString &path : {home, home + QStringLiteral("/Maildir"), maildir, maildir + QStringLiteral("/cur"),
                                maildir + QStringLiteral("/new"), maildir + QStringLiteral("/tmp")}) {
        _hand_over(path);
    }
}

void ImapTestServer::deliver(const QString &user, const QString &folder, const QByteArray &message, bool seen,
                             const QDateTime &arrived) {
    _deliver(user, folder, message, seen ? QStringLiteral("S") : QString(), arrived);
}

void ImapTestServer::deliver_flagged(const QString &user, const QString &folder, const QByteArray &message,
                                     const QString &flags) {
    _deliver(user, folder, message, flags, {});
}

void ImapTestServer::_deliver(const QString &user, const QString &folder, const QByteArray &message,
                              const QString &flags, const QDateTime &arrived) {
    // Increasing names: Dovecot gives UIDs to new files in name order.
    ++_delivered;
    const QString unique = QStringLiteral("%1.M%2P%3.evx").arg(1700000000 + _delivered).arg(_delivered).arg(::getpid());
    const QString maildir = _maildir(user, folder);
    const QString temporary = maildir + QStringLiteral("/tmp/") + unique;
    write_text(temporary, message);
    if (arrived.isValid()) {  // Dovecot takes a Maildir file's modification time as its arrival
        QFile file(temporary);
        if (file.open(QIODevice::ReadWrite)) file.setFileTime(arrived, QFileDevice::FileModificationTime);
    }
    _hand_over(temporary);
    const QString final_name = !flags.isEmpty() ? maildir + QStringLiteral("/cur/") + unique + QStringLiteral(":2,") + flags
                                                : maildir + QStringLiteral("/new/") + unique;
    QFile::rename(temporary, final_name);
}

QString ImapTestServer::append(const QString &user, const QString &folder, const QList<QByteArray> &messages) {
    // One MULTIAPPEND with non-synchronizing literals: one command, however many messages.
    QByteArray command = "APPEND \"" + folder.toUtf8() + '"';
    for (const QByteArray &message : messages)
        command += " {" + QByteArray::number(message.size()) + "+}\r\n" + message;
    return run_commands(user, {command});
}

QString ImapTestServer::run_commands(const QString &user, const QList<QByteArray> &commands) {
    QTcpSocket socket;  // the plain listener: the test speaks to its own server on loopback
    socket.connectToHost(QHostAddress::LocalHost, _starttls_port);
    if (!socket.waitForConnected(5000)) return QStringLiteral("IMAP: no connection: ") + socket.errorString();
    const auto read_line = [&socket]() -> QByteArray {
        QDeadlineTimer deadline(10000);
        while (!socket.canReadLine())
            if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) return {};
        return socket.readLine().trimmed();
    };
    const auto tagged = [&](const QByteArray &tag) -> QString {
        for (QByteArray line = read_line(); !line.isEmpty(); line = read_line())
            if (line.startsWith(tag + ' '))
                return line.startsWith(tag + " OK") ? QString() : QString::fromUtf8(line);
        return QStringLiteral("no answer to ") + QString::fromLatin1(tag);
    };
    if (!read_line().startsWith("* OK")) return QStringLiteral("IMAP: no greeting");
    const auto quoted = [](const QString &text) { return '"' + text.toUtf8() + '"'; };
    socket.write("a0 LOGIN " + quoted(user) + ' ' + quoted(PASSWORD) + "\r\n");
    if (const QString error = tagged("a0"); !error.isEmpty()) return QStringLiteral("LOGIN: ") + error;
    for (qsizetype i = 0; i < commands.size(); ++i) {
        const QByteArray tag = 'c' + QByteArray::number(i);
        socket.write(tag + ' ' + commands[i] + "\r\n");
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(10000)) {
        }
        if (const QString error = tagged(tag); !error.isEmpty())
            return QString::fromUtf8(commands[i].left(40)) + QStringLiteral(": ") + error;
    }
    socket.write("z LOGOUT\r\n");
    socket.waitForBytesWritten(2000);
    return {};
}

QStringList ImapTestServer::message_files(const QString &user, const QString &folder) const {
    QStringList names;
    const QString maildir = _maildir(user, folder);
    for (const QString &sub : {QStringLiteral("new"), QStringLiteral("cur")}) {
        names += QDir(maildir + QLatin1Char('/') + sub).entryList(QDir::Files, QDir::Name);
    }
    return names;
}

}  // namespace envelorix::test
