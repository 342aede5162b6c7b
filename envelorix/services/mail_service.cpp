#include "envelorix/services/mail_service.h"

#include "envelorix/services/html_text.h"
#include "envelorix/services/mail_template_service.h"

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/message_parts.h"
#include "envelorix/mail/mime_builder.h"
#include "envelorix/mail/smtp_client.h"
#include "envelorix/core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>

namespace envelorix {

namespace {

const QString CHECK_USERNAME_PASSWORD = QStringLiteral("Check username and password.");

// Only these three words; anything else is a stored value nobody can interpret safely.
enum class SmtpSecurity { Plain, StartTls, ImplicitTls };

SmtpSecurity smtp_security(const SMTPAccount &account) {
    const QString mode = account.encryption_mode.trimmed().toLower();
    if (mode == QStringLiteral("ssl_tls")) return SmtpSecurity::ImplicitTls;
    if (mode == QStringLiteral("starttls")) return SmtpSecurity::StartTls;
    if (mode == QStringLiteral("none")) return SmtpSecurity::Plain;
    throw MailError(QStringLiteral("Unknown connection security '%1' for the SMTP account; use starttls, "
                                   "ssl_tls or none.")
                        .arg(account.encryption_mode));
}

void refuse_line_breaks(const QString &value, const QString &what) {
    if (has_line_break_or_nul(value)) {
        throw MailError(QStringLiteral("The %1 must not contain line breaks or NUL characters.").arg(what));
    }
}

// A bare address as MAIL FROM and RCPT TO carry it: no display name, no brackets, ASCII; its
// local part a dot-string or a quoted string, which the command carries quoted (RFC 5321).
void require_bare_address(const QString &address, const QString &what) {
    refuse_line_breaks(address, what);
    static const QRegularExpression bare(QStringLiteral(
        "^(?:[!#-'*+\\-./0-9=?A-Z^-~]+|\"(?:[ !#-\\[\\]-~]|\\\\[ -~])*\")@[!#-'*+\\-./0-9=?A-Z^-~]+$"));
    if (!bare.match(address).hasMatch()) {
        throw MailError(QStringLiteral("The %1 '%2' is not a plain e-mail address.").arg(what, address));
    }
}

// Field names of RFC 5322: printable ASCII without the colon.
void require_header_name(const QString &name) {
    static const QRegularExpression field_name(QStringLiteral("^[!-9;-~]+$"));
    if (!field_name.match(name).hasMatch()) {
        throw MailError(QStringLiteral("'%1' is not a valid mail header name.").arg(name));
    }
}

// A file the program may read, opened once and read from that descriptor; a system file or
// one of the program's own files never goes into a mail.
OpenedFile open_mail_file(const QString &path) {
    OpenedFile file = OpenedFile::open(path);
    if (file.refusal() == FileRefusal::SystemFile || file.refusal() == FileRefusal::ProgramFile)
        throw AppError(QStringLiteral("The file %1 cannot be attached: %2.")
                           .arg(QDir::toNativeSeparators(path), file_refusal_reason(file.refusal())),
                       ErrorKind::Check);
    return file;
}

}  // namespace

QString MailService::_login_failure_text(const QString &protocol, const QString &account_name,
                                         const QByteArray &server_text) {
    const QString name = account_name.trimmed();
    const QString prefix = name.isEmpty()
                               ? QStringLiteral("%1 authentication failed.").arg(protocol)
                               : QStringLiteral("%1 account '%2' authentication failed.").arg(protocol, name);
    return (prefix + QLatin1Char(' ') + CHECK_USERNAME_PASSWORD + QLatin1Char('\n') +
            decode_utf8_dropping_invalid(server_text))
        .trimmed();
}

quint16 MailService::_checked_port(int port, const QString &protocol, const QString &account_name) {
    if (port >= 1 && port <= 65535) return static_cast<quint16>(port);
    throw MailError(QStringLiteral("The %1 account '%2' has the port %3; a port must be between 1 and 65535.")
                        .arg(protocol, account_name.trimmed())
                        .arg(port));
}

void MailService::_require_usable_password(const QString &protocol, const QString &account_name,
                                           const QString &password, bool unreadable) const {
    if (unreadable)
        throw MailError(QStringLiteral("The stored password of the %1 account '%2' cannot be deciphered with this "
                                       "installation's cipher key. Enter the password again in the mail profile, or "
                                       "restore the key file it was saved with.")
                            .arg(protocol, account_name.trimmed()));
    if (password.isEmpty())
        throw MailError(_format(QStringLiteral("mail_service.no_password_stored"),
                                QStringLiteral("No password is stored for '{account}'; enter it in the profile."),
                                {{QStringLiteral("account"), account_name.trimmed()}}));
}

Json FetchedMessage::to_dict() const {
    Json attachments = Json::array();
    for (const QString &path : attachment_paths) attachments.push_back(path);
    Json images = Json::array();
    for (const QString &path : inline_image_paths) images.push_back(path);
    return Json{{"message_id", message_id},
                {"folder", folder},
                {"internet_message_id", internet_message_id},
                {"x_envelorix_generated", x_envelorix_generated},
                {"x_envelorix_kind", x_envelorix_kind},
                {"date", date},
                {"subject", subject},
                {"from", from},
                {"to", to},
                {"body", body},
                {"html_body", html_body},
                {"attachment_paths", attachments},
                {"inline_image_paths", images}};
}

MailService::MailService(TranslateFn translate, FormatTranslationFn format_translation, MailServiceOptions options)
    : _translate(std::move(translate)),
      _format_translation(std::move(format_translation)),
      _options(std::move(options)),
      _readers(std::make_shared<MessageReaders>(_options.reader_program, _options.reader_watch)) {
    if (!_options.transport_factory) _options.transport_factory = default_mail_transport_factory();
}

QString MailService::td(const QString &key, const QString &fallback) const {
    return _translate ? _translate(key, fallback) : fallback;
}

QString MailService::_format(const QString &key, const QString &fallback, const FormatArgs &values) const {
    return _format_translation ? _format_translation(key, fallback, values) : format_text(fallback, values);
}

MailService MailService::with_abort(std::function<bool()> abort) const {
    MailService copy = *this;
    copy._options.abort = [own = _options.abort, abort = std::move(abort)] {
        return (own && own()) || (abort && abort());
    };
    return copy;
}

std::unique_ptr<MailTransport> MailService::_transport() const {
    std::unique_ptr<MailTransport> transport = _options.transport_factory();
    if (_options.interrupt) transport->set_interrupt(_options.interrupt);
    if (_options.abort) transport->set_abort(_options.abort);
    return transport;
}

QString MailService::_translated_login_text(const QString &error, const QString &english_prefix,
                                            const QString &key_named, const QString &english_named,
                                            const QString &key_plain, const QString &english_plain,
                                            const QString &account_name) const {
    if (!error.startsWith(english_prefix)) return error;
    const QString name = account_name.trimmed();
    const QString translated_prefix = name.isEmpty() ? td(key_plain, english_plain)
                                                     : _format(key_named, english_named, {{QStringLiteral("account"), name}});
    QString text = error;
    text.replace(0, english_prefix.size(), translated_prefix);
    text.replace(CHECK_USERNAME_PASSWORD,
                 td(QStringLiteral("mail_service.check_username_password"), CHECK_USERNAME_PASSWORD));
    return text;
}

QString MailService::_smtp_error_text(const QString &error, const SMTPAccount &account) const {
    const QString name = account.name.trimmed();
    const QString english = name.isEmpty() ? QStringLiteral("SMTP authentication failed.")
                                           : QStringLiteral("SMTP account '%1' authentication failed.").arg(name);
    return _translated_login_text(error, english, QStringLiteral("mail_service.smtp_auth_failed_account"),
                                  QStringLiteral("SMTP account '{account}' authentication failed."),
                                  QStringLiteral("mail_service.smtp_auth_failed"),
                                  QStringLiteral("SMTP authentication failed."), account.name);
}

// --- Plain text and HTML helpers ------------------------------------------------------

QString MailService::_html_to_text(const QString &html, const std::function<bool()> &stop) {
    return html_to_text(html, stop);
}

QString MailService::_extract_html_body_fragment(const QString &html) {
    return html_body_fragment(html).toString();
}

// --- Building the message -------------------------------------------------------------

namespace {

// The texts under which an image's source may stand in the HTML, most specific first.
QStringList inline_image_replace_candidates(const QString &path) {
    QStringList candidates;
    const auto add = [&candidates](const QString &candidate) {
        if (!candidate.isEmpty() && !candidates.contains(candidate)) candidates << candidate;
    };
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) resolved = QDir::cleanPath(info.absoluteFilePath());
    const QStringList components = QDir::fromNativeSeparators(resolved).split(QLatin1Char('/'));
    for (const QString &marker : {QStringLiteral("resources"), QStringLiteral("assets")}) {
        const qsizetype index = components.indexOf(marker);
        if (index >= 0) add(components.mid(index).join(QLatin1Char('/')));
    }
    QString unchanged = path;
    add(unchanged.replace(QLatin1Char('\\'), QLatin1Char('/')));
    add(info.fileName());
    return candidates;
}

struct BuiltMessage {
    OutgoingMessage message;
    QStringList envelope;
};

// The envelope takes the bare addresses; To and Cc keep the names, Bcc stays out of the headers.
void add_recipients(const QStringList &list, QStringList &envelope, std::vector<MimeMailbox> *header) {
    for (const QString &text : list) {
        refuse_line_breaks(text, QStringLiteral("recipient address"));
        const std::optional<MailboxText> mailbox = split_mailbox(text);
        if (!mailbox) {
            throw MailError(QStringLiteral("The recipient address '%1' is not a plain e-mail address.").arg(text));
        }
        require_bare_address(mailbox->address, QStringLiteral("recipient address"));
        if (!envelope.contains(mailbox->address)) envelope << mailbox->address;
        if (header) header->push_back({mailbox->name, mailbox->address});
    }
}

// The checked headers of the mail, its recipients added to `envelope`.
MimeHeaders message_headers(const SMTPAccount &account, const OutgoingEmail &email, QStringList &envelope) {
    refuse_line_breaks(account.sender_display_name, QStringLiteral("sender name"));
    require_bare_address(account.sender_email, QStringLiteral("sender address"));
    refuse_line_breaks(email.reply_to, QStringLiteral("reply-to address"));
    refuse_line_breaks(email.subject, QStringLiteral("subject"));
    MimeHeaders headers;
    add_recipients(email.to_addresses, envelope, &headers.to);
    add_recipients(email.cc_addresses, envelope, &headers.cc);
    add_recipients(email.bcc_addresses, envelope, nullptr);
    if (envelope.isEmpty()) throw MailError(QStringLiteral("The message has no recipient."));

    headers.from_name = account.sender_display_name;
    headers.from_address = account.sender_email;
    headers.reply_to = email.reply_to;
    headers.subject = email.subject;
    for (const auto &[raw_name, raw_value] : email.extra_headers) {
        const QString name = raw_name.trimmed();
        const QString value = raw_value.trimmed();
        if (name.isEmpty() || value.isEmpty()) continue;
        require_header_name(name);
        refuse_line_breaks(value, QStringLiteral("header %1").arg(name));
        headers.extra.emplace_back(name, value);
    }
    return headers;
}

// The mail's plain text and HTML, and which of them it carries: "text_only", "html_only" or "multipart".
struct MessageTexts {
    QString text;
    QString html;
    QString format;

    bool uses_html() const {
        return format == QStringLiteral("html_only") || (format == QStringLiteral("multipart") && !html.isEmpty());
    }
};

MessageTexts message_texts(const OutgoingEmail &email) {
    MessageTexts texts;
    texts.text = email.text_body.isEmpty() ? MailService::_html_to_text(email.html_body) : email.text_body;
    texts.html = email.html_body;
    texts.format = email.body_format.trimmed().toLower();
    if (texts.format != QStringLiteral("text_only") && texts.format != QStringLiteral("html_only")) {
        texts.format = QStringLiteral("multipart");
    }
    if (texts.format == QStringLiteral("html_only") && texts.html.isEmpty()) {
        texts.html = QStringLiteral("<p>") + texts.text + QStringLiteral("</p>");
        texts.html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    }
    return texts;
}

// One part for each inline image, read now; `html` refers to each by its content id.
std::vector<MimeNode> inline_image_parts(const QStringList &paths, QString &html) {
    std::vector<std::pair<QString, QString>> images;  // path, content id
    for (const QString &path : paths) {
        if (path.isEmpty()) continue;
        const bool seen = std::any_of(images.begin(), images.end(), [&](const auto &item) { return item.first == path; });
        if (!seen) images.emplace_back(path, generate_content_id());
    }
    for (const auto &[path, content_id] : images) {
        for (const QString &candidate : inline_image_replace_candidates(path)) {
            html.replace(candidate, QStringLiteral("cid:") + content_id);
        }
    }
    std::vector<MimeNode> image_parts;
    for (const auto &[path, content_id] : images) {
        const QFileInfo info(path);
        const OpenedFile image = open_mail_file(path);
        // Its reference would reach the recipient as a broken image.
        if (!image.is_open())
            throw MailError(QStringLiteral("The inline image '%1' is missing.").arg(info.fileName()));
        const QString suffix = file_name_suffix(info.fileName()).mid(1);
        image_parts.push_back(MimeNode::inline_image(suffix.isEmpty() ? QStringLiteral("png") : suffix,
                                                     image.read_all(), content_id));
    }
    return image_parts;
}

MimeNode body_node(const MessageTexts &texts, std::vector<MimeNode> image_parts) {
    const QString &format = texts.format;
    if (format == QStringLiteral("text_only") || (format == QStringLiteral("multipart") && texts.html.isEmpty()))
        return MimeNode::text_part(QStringLiteral("plain"), texts.text);
    MimeNode html_part = MimeNode::text_part(QStringLiteral("html"), texts.html);
    if (!image_parts.empty()) {
        std::vector<MimeNode> related;
        related.push_back(std::move(html_part));
        for (MimeNode &image : image_parts) related.push_back(std::move(image));
        html_part = MimeNode::multipart(QStringLiteral("related"), std::move(related));
    }
    if (format == QStringLiteral("html_only")) return html_part;
    std::vector<MimeNode> alternatives;
    alternatives.push_back(MimeNode::text_part(QStringLiteral("plain"), texts.text));
    alternatives.push_back(std::move(html_part));
    return MimeNode::multipart(QStringLiteral("alternative"), std::move(alternatives));
}

MimeNode attachment_node(const MailService &service, const std::shared_ptr<const OpenedFile> &file) {
    // By name and content, as mail programs do, so the receiver opens a PDF as a PDF. The
    // content's first bytes tell its type; a file larger than those is not read here.
    constexpr qint64 TYPE_BYTES = 64 * 1024;
    const QMimeDatabase types;
    const bool small = file->size() <= TYPE_BYTES;
    QByteArray data = small ? file->read_all() : QByteArray(qsizetype(TYPE_BYTES), Qt::Uninitialized);
    if (!small) data.truncate(qsizetype(file->read_at(0, data.data(), TYPE_BYTES)));
    const QString type = types.mimeTypeForFileNameAndData(file->file_name(), data).name();
    // An attached message is written as it stands when it can be, which needs all of it.
    if (type == QLatin1String("message/rfc822")) {
        if (!small) data = file->read_all();
        file->release();
        MimeNode node = MimeNode::attachment(data, file->file_name(), type);
        // Read by a reader first, as its receiver will read it: one that does not read within the
        // limits goes encoded, a body to every reader.
        node.message_counts = service._attached_message_counts(node.data);
        return node;
    }
    // Read while the mail is sent, from the version checked when it was opened; until then
    // it holds no descriptor, so the number of attachments never meets the process's limit.
    file->release();
    return MimeNode::streamed_attachment(file, file->file_name(), type);
}

// The body with the mail's attachments after it; a path that does not open is left out.
MimeNode with_attachments(const MailService &service, MimeNode body, const OutgoingEmail &email) {
    std::vector<MimeNode> attachments;
    for (const QString &path : email.attachment_paths) {
        if (path.isEmpty()) continue;
        auto file = std::make_shared<const OpenedFile>(open_mail_file(path));
        if (file->is_open()) attachments.push_back(attachment_node(service, file));
    }
    for (const auto &file : email.attachment_files)
        if (file && file->is_open()) attachments.push_back(attachment_node(service, file));
    if (attachments.empty()) return body;
    std::vector<MimeNode> mixed;
    mixed.push_back(std::move(body));
    for (MimeNode &attachment : attachments) mixed.push_back(std::move(attachment));
    return MimeNode::multipart(QStringLiteral("mixed"), std::move(mixed));
}

BuiltMessage build_message(const MailService &service, const SMTPAccount &account, const OutgoingEmail &email) {
    BuiltMessage built;
    const MimeHeaders headers = message_headers(account, email, built.envelope);
    MessageTexts texts = message_texts(email);
    std::vector<MimeNode> image_parts;
    if (texts.uses_html()) image_parts = inline_image_parts(email.inline_image_paths, texts.html);
    const MimeNode body = with_attachments(service, body_node(texts, std::move(image_parts)), email);
    built.message = render_mime_message(headers, body);
    return built;
}

// Opens, greets, secures and logs in; the caller owns closing.
void smtp_handshake(const MailService &service, SmtpClient &client, const SMTPAccount &account,
                    SmtpSecurity security) {
    const quint16 port = MailService::_checked_port(account.port, QStringLiteral("SMTP"), account.name);
    if (!account.username.isEmpty())
        service._require_usable_password(QStringLiteral("SMTP"), account.name, account.password,
                                         account.password_unreadable);
    client.open(account.host, port, security == SmtpSecurity::ImplicitTls);
    client.ehlo();
    if (security == SmtpSecurity::StartTls) {
        client.starttls(account.host);
        client.ehlo();
    }
    if (!account.username.isEmpty()) client.login(account.username, account.password);
}

}  // namespace

QString MailService::send_email(const SMTPAccount &account, const OutgoingEmail &email) const {
    SmtpSession session(*this);
    return session.send_email(account, email);
}

// --- Sessions -------------------------------------------------------------------------

namespace {

// Whether the next mail of this account may go on a session opened for `open`.
bool same_login(const SMTPAccount &open, const SMTPAccount &next) {
    return open.host == next.host && open.port == next.port &&
           open.encryption_mode.trimmed().toLower() == next.encryption_mode.trimmed().toLower() &&
           open.username == next.username && open.password == next.password &&
           open.password_unreadable == next.password_unreadable;
}

// The session died under the mail: closed, timed out, or the server is closing it.
bool session_lost(const std::exception &error) {
    if (dynamic_cast<const MailStoppedError *>(&error)) return false;
    if (dynamic_cast<const MailConnectionError *>(&error)) return true;
    const auto *command = dynamic_cast<const SmtpCommandError *>(&error);
    return command && command->code() == 421;
}

QString sent_text(const QStringList &envelope, const std::vector<SmtpRefusedRecipient> &refused) {
    QString result = QStringLiteral("Sent to ") + envelope.join(QStringLiteral(", "));
    if (!refused.empty()) {
        QStringList parts;
        for (const SmtpRefusedRecipient &item : refused) parts << refused_recipient_text(item);
        result += QStringLiteral("; refused by the server: ") + parts.join(QStringLiteral(", "));
    }
    return result;
}

}  // namespace

SmtpSession::SmtpSession(const MailService &service) : _service(service) {}

SmtpSession::~SmtpSession() { close(); }

void SmtpSession::_open(const SMTPAccount &account) {
    const SmtpSecurity security = smtp_security(account);
    auto client = std::make_unique<SmtpClient>(_service._transport(), _service._options.smtp_timeouts);
    try {
        smtp_handshake(_service, *client, account, security);
    } catch (const SmtpAuthenticationError &error) {
        client->close();
        throw MailAccountError(_service._smtp_error_text(
            MailService::_login_failure_text(QStringLiteral("SMTP"), account.name, error.reply_text()), account));
    } catch (const MailStoppedError &) {
        client->close();
        throw;  // a stop, not a fault of the account
    } catch (const AppError &error) {
        client->close();
        throw MailAccountError(error.message());
    } catch (...) {
        client->close();
        throw;
    }
    _client = std::move(client);
    _account = account;
    ++_opened;
}

void SmtpSession::_drop() noexcept {
    if (_client) _client->close();
    _client.reset();
    _account.reset();
}

void SmtpSession::close() noexcept {
    if (_client) _client->quit();
    _drop();
}

QString SmtpSession::send_email(const SMTPAccount &account, const OutgoingEmail &email,
                                std::vector<SmtpRefusedRecipient> *refused_out) {
    smtp_security(account);  // an unknown mode fails the mail before anything is built or sent
    const BuiltMessage built = build_message(_service, account, email);
    if (_client && (!_client->is_open() || !_account || !same_login(*_account, account))) close();
    const bool reused = _client != nullptr;
    std::vector<SmtpRefusedRecipient> refused;
    try {
        if (!_client) _open(account);
        try {
            refused = _client->send_mail(account.sender_email, built.envelope, built.message, _before_end);
        } catch (const std::exception &error) {
            if (!reused || _client->sender_accepted() || !session_lost(error)) throw;
            _drop();
            _open(account);
            refused = _client->send_mail(account.sender_email, built.envelope, built.message, _before_end);
        }
    } catch (const MailTooLargeError &) {
        throw;  // refused before anything was offered: the session serves the next mail
    } catch (const SmtpCommandError &error) {
        const bool sender_taken = _client && _client->sender_accepted();
        // The server refused the mail and keeps listening: it hears QUIT before the next mail
        // starts afresh. A 421 means it is closing the session itself.
        if (error.code() == 421) _drop();
        else close();
        if (sender_taken && error.code() != 421) throw SmtpMessageRefusedError(error);
        throw;
    } catch (...) {
        _drop();
        throw;
    }
    if (refused_out) *refused_out = refused;
    return sent_text(built.envelope, refused);
}

QString MailService::test_smtp(const SMTPAccount &account) const {
    const SmtpSecurity security = smtp_security(account);
    SmtpClient client(_transport(), TEST_TIMEOUT_SECONDS * 1000);
    try {
        smtp_handshake(*this, client, account, security);
    } catch (const SmtpAuthenticationError &error) {
        client.close();
        throw MailError(_login_failure_text(QStringLiteral("SMTP"), account.name, error.reply_text()));
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
    return td(QStringLiteral("mail_service.smtp_connection_successful"), QStringLiteral("SMTP connection successful"));
}

QString incoming_account_part(const QString &account_name) {
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]+"));
    QString part = account_name.isEmpty() ? QStringLiteral("imap") : account_name;
    part.replace(unsafe, QStringLiteral("_"));
    return part;
}

}  // namespace envelorix
