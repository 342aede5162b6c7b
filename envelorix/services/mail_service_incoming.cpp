// The incoming half of MailService: IMAP operations and extraction of received messages.

#include "envelorix/services/mail_service.h"

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/message_parts.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/mail/uid_set.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <new>

namespace envelorix {

namespace {

const QString INBOX = QStringLiteral("INBOX");

bool implicit_imap_tls(const IMAPAccount &account) {
    const QString mode = account.encryption_mode.trimmed().toLower();
    return mode != QStringLiteral("none") && mode != QStringLiteral("starttls");
}

bool imap_starttls(const IMAPAccount &account) {
    return account.encryption_mode.trimmed().toLower() == QStringLiteral("starttls");
}

QString operation_folder(const QString &folder, const IMAPAccount &account) {
    const QString chosen = !folder.isEmpty() ? folder : (!account.folder.isEmpty() ? account.folder : INBOX);
    const QString trimmed = chosen.trimmed();
    return trimmed.isEmpty() ? INBOX : trimmed;
}

// A UID the caller names: every command is sent under the number it stands for, or not at all.
quint64 checked_uid(const QString &message_id) {
    const auto uid = parse_uid(message_id.toLatin1());
    if (!uid) {
        throw MailError(
            QStringLiteral("The message UID '%1' is not a number from 1 to 4294967295.").arg(message_id));
    }
    return *uid;
}

[[noreturn]] void not_private(const QString &path) {
    throw MailError(QStringLiteral("The folder for saved mail parts is not private: %1").arg(path));
}

// A folder name safe on disk that still tells "A/B" and "A_B" apart.
QString folder_part(const QString &imap_folder) {
    const QByteArray digest = QCryptographicHash::hash(imap_folder.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return incoming_account_part(imap_folder).left(80) + QLatin1Char('-') + QString::fromLatin1(digest);
}

QString no_dots_only(const QString &part) {
    static const QRegularExpression dots(QStringLiteral("^\\.+$"));
    return dots.match(part).hasMatch() ? QStringLiteral("_") + part : part;
}

QString header_text(const QByteArray &message, const char *name) {
    const auto value = raw_message_header(message, name);
    return value ? header_text_from_bytes(*value) : QString();
}

bool is_content_id_character(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')) return true;
    return u < 0x80 && std::strchr("!#$%&*+/=?^_`{|}~.@-", char(u)) != nullptr && u != 0;
}

// "cid:" + id, but not when the id is only the start of a longer one. The apostrophe,
// though allowed in ids, ends one here: it closes the attribute in src='cid:...'.
void replace_content_id(QString &html, const QString &content_id, const QString &path) {
    html.replace(QStringLiteral("cid:<") + content_id + QLatin1Char('>'), path);
    const QRegularExpression whole(QRegularExpression::escape(QStringLiteral("cid:") + content_id) +
                                   QStringLiteral("(?![A-Za-z0-9!#$%&*+/=?^_`{|}~.@-])"));
    QString replacement = path;
    replacement.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    html.replace(whole, replacement);
}

// Every image's references replaced in one pass over the HTML: one pass per image cost the
// HTML's length again for each of thousands of parts. A reference goes to the first image
// (in `images`' order) whose id it names, as when each was replaced in turn. An id of other
// characters than an id's usual ones is rare and replaced on its own, as before.
void replace_content_ids(QString &html, const std::vector<std::pair<QString, QString>> &images,
                         const std::function<bool()> &stop) {
    QHash<QString, std::size_t> plain;  // id -> its first image
    qsizetype longest = 0;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const QString &id = images[i].first;
        if (!id.isEmpty() && std::all_of(id.begin(), id.end(), is_content_id_character)) {
            if (!plain.contains(id)) plain.insert(id, i);
            longest = std::max(longest, id.size());
        } else {
            others.push_back(i);
        }
    }
    if (!plain.isEmpty()) {
        const QStringView text(html);
        const qsizetype n = text.size();
        QString out;
        qsizetype kept = 0;
        qsizetype checked_at = 0;
        for (qsizetype at = text.indexOf(u"cid:"); at >= 0;) {
            if (at - checked_at >= (qsizetype(1) << 20)) {
                checked_at = at;
                check_reading_stopped(stop);
            }
            std::size_t best = images.size();
            qsizetype end = -1;
            if (at + 4 < n && text[at + 4] == QLatin1Char('<')) {
                const qsizetype close = text.sliced(at + 5, std::min(n - at - 5, longest + 1)).indexOf(QLatin1Char('>'));
                if (close >= 0)
                    if (const auto it = plain.constFind(text.sliced(at + 5, close).toString()); it != plain.cend()) {
                        best = *it;
                        end = at + 5 + close + 1;
                    }
            }
            qsizetype run = at + 4;
            while (run < n && is_content_id_character(text[run])) ++run;
            if (run > at + 4 && run - at - 4 <= longest)
                if (const auto it = plain.constFind(text.sliced(at + 4, run - at - 4).toString());
                    it != plain.cend() && *it < best) {
                    best = *it;
                    end = run;
                }
            if (best == images.size()) {
                at = text.indexOf(u"cid:", at + 4);
                continue;
            }
            out += text.sliced(kept, at - kept);
            out += images[best].second;
            kept = end;
            at = text.indexOf(u"cid:", end);
        }
        if (kept > 0) {
            out += text.sliced(kept);
            html = std::move(out);
        }
    }
    for (const std::size_t i : others) {
        check_reading_stopped(stop);
        replace_content_id(html, images[i].first, images[i].second);
    }
}

}  // namespace

QString MailService::_unreadable_message_text(const std::exception &error) const {
    // The usual cause: the message's parts do not fit in the memory left. Kept in English, as
    // the reasons of the reader's limits are: the history and the reports show it in the
    // interface language.
    const QString reason =
        dynamic_cast<const std::bad_alloc *>(&error) ? QStringLiteral("not enough memory") : error_text(error);
    return format_text(QStringLiteral("The message could not be read: {error}"), {{QStringLiteral("error"), reason}});
}

ExtractedContent MailService::_extract_message_content(const QByteArray &message, const QString &target_folder,
                                                       bool with_body) const {
    if (_options.reading_message) _options.reading_message(message);
    ExtractedContent content;
    bool have_text = false;
    bool have_html = false;
    std::vector<std::pair<QString, QString>> content_ids;  // id -> saved path, first-seen order
    // Names are chosen the same way whether the parts are written or not, so a message
    // reads alike before and after its parts are saved.
    QSet<QString> taken;
    const auto save = [&](const MimeLeaf &part, const MimePayload &payload,
                          const QString &default_name) -> std::pair<QString, QString> {
        if (!payload.present()) return {};
        if (!target_folder.isEmpty()) {
            const QString path = write_message_part_file(part, payload, target_folder, default_name);
            const QString name = QFileInfo(path).fileName();
            taken.insert(name);
            return {name, path};
        }
        const QString name = free_part_file_name(message_part_file_name(part, default_name),
                                                  [&taken](const QString &candidate) { return taken.contains(candidate); });
        taken.insert(name);
        return {name, QString()};
    };
    // Only the parts that are used come back: the bodies, or every part when they are saved.
    // A stop request ends the reading of a large message as it ends a wait on the server.
    LeafReading what;
    what.payloads =
        target_folder.isEmpty() ? reader_protocol::LeafPayloads::Bodies : reader_protocol::LeafPayloads::All;
    what.top_level_only = true;
    what.sender = with_body;
    content.sender = _readers->visit_leaves(message, what, [&](const MimeLeaf &leaf, const MimePayload &payload) {
        // An attached message goes on whole, its headers and text with it.
        if (leaf.inside_attached_message) return;
        MimeLeaf part = leaf;
        const bool attachment = part.disposition == "attachment" || part.attached_message;
        if (part.attached_message && !part.filename.isEmpty() &&
            !part.filename.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive))
            part.filename += QStringLiteral(".eml");
        if (part.content_type == "text/plain" && part.filename.isEmpty() && !attachment) {
            if (!have_text && with_body) content.body = decode_message_text_part(part, payload);
            have_text = true;
        } else if (part.content_type == "text/html" && part.filename.isEmpty() && !attachment) {
            if (!have_html) content.html_body = decode_message_text_part(part, payload);
            have_html = true;
        } else if (part.content_type.startsWith("image/") && !part.content_id.isEmpty() && !attachment) {
            const QString type = QString::fromLatin1(part.content_type);
            const auto [name, path] =
                save(part, payload, QStringLiteral("inline_%1%2").arg(part.number).arg(guess_part_suffix(type)));
            if (path.isEmpty()) return;
            content.inline_image_paths << path;
            auto it = std::find_if(content_ids.begin(), content_ids.end(),
                                   [&](const auto &item) { return item.first == part.content_id; });
            if (it != content_ids.end()) it->second = path;
            else content_ids.emplace_back(part.content_id, path);
        } else if (attachment || !part.filename.isEmpty()) {
            const QString suffix = part.attached_message ? QStringLiteral(".eml")
                                                         : guess_part_suffix(QString::fromLatin1(part.content_type));
            const auto [name, path] = save(part, payload, QStringLiteral("attachment_%1%2").arg(part.number).arg(suffix));
            if (name.isEmpty()) return;
            content.attachment_names << name;
            if (!path.isEmpty()) content.attachment_paths << path;
        }
    }, _options.interrupt).sender;
    if (!content.html_body.isEmpty()) {
        for (auto &image : content_ids) image.second = QDir::fromNativeSeparators(image.second);
        replace_content_ids(content.html_body, content_ids, _options.interrupt);
        // An empty text part next to an HTML part with content says nothing; rules read the HTML.
        if (with_body && QStringView(content.body).trimmed().isEmpty())
            content.body = _html_to_text(content.html_body, _options.interrupt);
    }
    return content;
}

QString MailService::_message_parts_folder(const QString &run_folder, const IMAPAccount &account, const QString &folder,
                                           const QString &uid, const QString &call_id) const {
    checked_uid(uid);
    const QString root = QDir::cleanPath(run_folder);
    const QString path = QDir(root).filePath(no_dots_only(incoming_account_part(account.name)) + QLatin1Char('/') +
                                             folder_part(folder) + QLatin1Char('/') + uid + QLatin1Char('/') +
                                             incoming_account_part(call_id));
    const QString clean = QDir::cleanPath(path);
    if (!clean.startsWith(root + QLatin1Char('/'))) not_private(clean);
    return clean;
}

std::unique_ptr<QTemporaryDir> MailService::new_run_parts_folder() const {
    const QString temp_dir = _options.incoming_temp_dir.isEmpty() ? QDir::tempPath() : _options.incoming_temp_dir;
    // Made at once with an unpredictable name and owner-only access, so no other account on
    // the machine can prepare, replace or read it.
    auto folder = std::make_unique<QTemporaryDir>(QDir(temp_dir).filePath(QStringLiteral("envelorix-parts-XXXXXX")));
    if (!folder->isValid()) {
        throw io_error(QStringLiteral("Could not create a private folder for saved mail parts in %1: %2")
                           .arg(temp_dir, folder->errorString()));
    }
    return folder;
}

void MailService::save_message_parts(FetchedMessage &message, const IMAPAccount &account,
                                     const QString &run_folder) const {
    if (message.raw_message.isEmpty() || !message.attachment_paths.isEmpty() || !message.inline_image_paths.isEmpty())
        return;
    const QString target = _message_parts_folder(run_folder, account, message.folder, message.message_id,
                                                 message.fetch_id);
    if (QFileInfo(target).isDir()) QDir(target).removeRecursively();
    ExtractedContent content;
    try {
        // The message's text is known already: only its parts and HTML are read again.
        content = _extract_message_content(message.raw_message, target, false);
    } catch (const MailStoppedError &) {
        throw;  // a stop, not a fault of the message
    } catch (const AppError &error) {
        if (error.kind() == ErrorKind::Io) throw;  // the disk's failure, not the message's
        throw MailError(_unreadable_message_text(error));
    } catch (const std::exception &error) {
        throw MailError(_unreadable_message_text(error));
    }
    message.html_body = content.html_body;
    message.attachment_names = content.attachment_names;
    message.attachment_paths = content.attachment_paths;
    message.inline_image_paths = content.inline_image_paths;
}

// --- Connections ----------------------------------------------------------------------

QString MailService::_imap_error_text(const std::exception &error, const IMAPAccount &account) const {
    if (const auto *protocol = dynamic_cast<const ImapProtocolError *>(&error)) {
        const QString upper = protocol->message().toUpper();
        if (upper.contains(QStringLiteral("AUTHENTICATIONFAILED")) ||
            upper.contains(QStringLiteral("AUTHENTICATION FAILED"))) {
            return _login_failure_text(QStringLiteral("IMAP"), account.name, protocol->server_text());
        }
    }
    return error_text(error);
}

std::unique_ptr<ImapClient> MailService::_open_imap_connection(const IMAPAccount &account) const {
    const quint16 port = _checked_port(account.port, QStringLiteral("IMAP"), account.name);
    _require_usable_password(QStringLiteral("IMAP"), account.name, account.password, account.password_unreadable);
    auto mailbox = std::make_unique<ImapClient>(_transport(), IMAP_TIMEOUT_SECONDS * 1000);
    mailbox->open(account.host, port, implicit_imap_tls(account));
    return mailbox;
}

void MailService::_login_imap(ImapClient &mailbox, const IMAPAccount &account) const {
    try {
        if (imap_starttls(account)) mailbox.starttls(account.host);
        mailbox.login(account.username, account.password);
    } catch (const MailStoppedError &) {
        mailbox.close();
        throw;  // a stop, not a fault of the account
    } catch (const std::exception &error) {
        mailbox.close();
        const QString text = _imap_error_text(error, account);
        const QString name = account.name.trimmed();
        const QString english = name.isEmpty() ? QStringLiteral("IMAP authentication failed.")
                                               : QStringLiteral("IMAP account '%1' authentication failed.").arg(name);
        throw MailError(_translated_login_text(text, english, QStringLiteral("mail_service.imap_auth_failed_account"),
                                               QStringLiteral("IMAP account '{account}' authentication failed."),
                                               QStringLiteral("mail_service.imap_auth_failed"),
                                               QStringLiteral("IMAP authentication failed."), account.name));
    }
}

namespace {

// The message a FETCH answer carries under the item that holds it ("BODY[]", "RFC822"): the
// bytes that item names, never those of another item the server put before it.
QByteArray fetched_message(const ImapResponse &response, const QByteArray &item) {
    for (const ImapLine &line : response.untagged)
        if (const auto bytes = fetch_item(line, item); bytes && !bytes->isEmpty()) return *bytes;
    return QByteArray();
}

// Runs work on a fresh, logged-in connection and always logs out.
template <typename Work>
auto with_mailbox(const MailService &service, const IMAPAccount &account, Work &&work) {
    std::unique_ptr<ImapClient> mailbox = service._open_imap_connection(account);
    service._login_imap(*mailbox, account);
    struct LogoutGuard {
        ImapClient &mailbox;
        ~LogoutGuard() { mailbox.logout(); }
    } guard{*mailbox};
    return work(*mailbox);
}

// The UIDs the search finds in the selected folder, newest first, at most limit.
QStringList newest_uids(ImapClient &mailbox, bool unread_only, std::optional<int> limit) {
    std::vector<quint64> uids = mailbox.uid_search(unread_only ? "UNSEEN" : "ALL");
    std::reverse(uids.begin(), uids.end());
    QStringList result;
    for (const quint64 uid : uids) {
        if (limit && result.size() >= std::max(0, *limit)) break;
        result << QString::number(uid);
    }
    return result;
}

// Runs work(mailbox, select answer) with the folder selected: on the session's connection, or
// on a fresh one that is logged out afterwards. A failure closes the session.
template <typename Work>
auto in_folder(const MailService &service, const IMAPAccount &account, ImapSession *session, const QString &folder,
               Work &&work) {
    if (!session) {
        return with_mailbox(service, account, [&](ImapClient &mailbox) {
            const ImapResponse answer = mailbox.select(folder);
            return work(mailbox, answer);
        });
    }
    try {
        ImapResponse answer;
        ImapClient &mailbox = session->select(folder, &answer);
        return work(mailbox, answer);
    } catch (...) {
        session->close();
        throw;
    }
}

}  // namespace

ImapSession::ImapSession(const MailService &service, IMAPAccount account)
    : _service(service), _account(std::move(account)) {}

ImapSession::~ImapSession() { close(); }

ImapClient &ImapSession::select(const QString &folder, ImapResponse *answer) {
    if (_client && _client->broken()) close();
    if (!_client) {
        std::unique_ptr<ImapClient> opened = _service._open_imap_connection(_account);
        ++_opened;
        _service._login_imap(*opened, _account);  // closes the connection when it fails
        _client = std::move(opened);
    }
    if (_folder != folder) {
        _folder.reset();
        _select_answer = std::make_unique<ImapResponse>(_client->select(folder));
        if (_select_answer->ok()) _folder = folder;
    }
    if (answer) *answer = *_select_answer;
    return *_client;
}

void ImapSession::close() noexcept {
    if (_client) _client->logout();
    _client.reset();
    _folder.reset();
    _select_answer.reset();
}

QString MailService::test_imap(const IMAPAccount &account) const {
    const QString folder = account.folder.isEmpty() ? INBOX : account.folder;
    const quint16 port = _checked_port(account.port, QStringLiteral("IMAP"), account.name);
    _require_usable_password(QStringLiteral("IMAP"), account.name, account.password, account.password_unreadable);
    ImapClient mailbox(_transport(), TEST_TIMEOUT_SECONDS * 1000);
    mailbox.open(account.host, port, implicit_imap_tls(account));
    try {
        if (imap_starttls(account)) mailbox.starttls(account.host);
        mailbox.login(account.username, account.password);
    } catch (const std::exception &error) {
        mailbox.close();
        throw MailError(_imap_error_text(error, account));
    }
    try {
        if (!mailbox.select(folder).ok()) throw MailError(QStringLiteral("Mailbox folder not found: ") + folder);
    } catch (...) {
        mailbox.close();
        throw;
    }
    mailbox.close();
    return _format(QStringLiteral("mail_service.imap_connection_successful"),
                   QStringLiteral("IMAP login successful. Folder {folder} is accessible."),
                   {{QStringLiteral("folder"), folder}});
}

QStringList MailService::search_message_ids(const IMAPAccount &account, const QString &folder,
                                            std::optional<bool> unread_only, std::optional<int> limit,
                                            ImapClient *mailbox) const {
    const auto search = [&](ImapClient &open) {
        open.select(operation_folder(folder, account));
        return newest_uids(open, unread_only.value_or(account.unread_only), limit);
    };
    if (mailbox) return search(*mailbox);
    return with_mailbox(*this, account, search);
}

QByteArray MailService::download_message_bytes(const IMAPAccount &account, const QString &message_id,
                                               const QString &folder, ImapClient *mailbox) const {
    const quint64 uid = checked_uid(message_id);
    const auto download = [&](ImapClient &open) {
        open.select(operation_folder(folder, account));
        return fetched_message(open.uid_fetch(uid, "(RFC822)"), "RFC822");
    };
    if (mailbox) return download(*mailbox);
    return with_mailbox(*this, account, download);
}

QByteArray MailService::peek_message_bytes(const IMAPAccount &account, const QString &message_id,
                                           const QString &folder, ImapClient *mailbox) const {
    const quint64 uid = checked_uid(message_id);
    if (mailbox) return fetched_message(mailbox->uid_fetch(uid, "(BODY.PEEK[])"), "BODY[]");
    return with_mailbox(*this, account, [&](ImapClient &open) {
        open.select(operation_folder(folder, account));
        return fetched_message(open.uid_fetch(uid, "(BODY.PEEK[])"), "BODY[]");
    });
}

std::vector<FetchedMessage> MailService::fetch_messages(const IMAPAccount &account, int limit,
                                                        std::optional<bool> unread_only, const QString &folder,
                                                        ImapSession *session) const {
    const QString source = operation_folder(folder, account);
    return in_folder(*this, account, session, source, [&](ImapClient &mailbox, const ImapResponse &) {
        return _read_messages(mailbox, account, source,
                              newest_uids(mailbox, unread_only.value_or(account.unread_only), limit));
    });
}

FolderReading MailService::fetch_chosen_messages(const IMAPAccount &account, bool unread_only, const QString &folder,
                                                 const ChooseUidsFn &choose, ImapSession *session) const {
    const QString source = operation_folder(folder, account);
    return in_folder(*this, account, session, source, [&](ImapClient &mailbox, const ImapResponse &selected) {
        FolderReading reading;
        reading.uid_validity = uid_validity(selected);
        reading.found = mailbox.uid_search(unread_only ? "UNSEEN" : "ALL");
        std::sort(reading.found.begin(), reading.found.end());
        reading.found.erase(std::unique(reading.found.begin(), reading.found.end()), reading.found.end());
        QStringList wanted;
        for (const quint64 uid : choose(reading.uid_validity, reading.found)) wanted << QString::number(uid);
        reading.messages = _read_messages(mailbox, account, source, wanted);
        return reading;
    });
}

std::vector<FetchedMessage> MailService::_read_messages(ImapClient &mailbox, const IMAPAccount &account,
                                                        const QString &source, const QStringList &uids) const {
    // One folder per fetch call, so runs that read the same UIDs never touch each other's files.
    const QString call_id = QString::number(QRandomGenerator::system()->generate64(), 16);
    std::vector<FetchedMessage> messages;
    for (const QString &uid : uids) {
        // Read without setting \Seen: a message the caller does not handle stays unread
        // for the next run and for the user; marking it read is the caller's post-action.
        const QByteArray bytes = peek_message_bytes(account, uid, source, &mailbox);
        if (bytes.isEmpty()) continue;
        FetchedMessage record;
        // Nothing is written yet: parts are saved only for a message a run acts on. A message
        // that cannot be read is handed over with its headers and the reason, so the reader
        // names it instead of failing on it.
        ExtractedContent content;
        try {
            content = _extract_message_content(bytes, QString());
        } catch (const MailStoppedError &) {
            throw;  // the message stays unread on the server for the next run
        } catch (const AppError &error) {
            if (error.kind() == ErrorKind::Io) throw;  // no reader to read with: not this message's fault
            record.read_error = _unreadable_message_text(error);
        } catch (const std::exception &error) {
            record.read_error = _unreadable_message_text(error);
        }
        record.message_id = uid;
        record.folder = source;
        record.internet_message_id = header_text(bytes, "Message-ID");
        record.x_envelorix_generated = header_text(bytes, "X-Envelorix-Generated");
        record.x_envelorix_kind = header_text(bytes, "X-Envelorix-Kind");
        record.auto_submitted = header_text(bytes, "Auto-Submitted");
        record.precedence = header_text(bytes, "Precedence");
        record.list_id = header_text(bytes, "List-Id");
        record.x_autoreply = header_text(bytes, "X-Autoreply");
        record.return_path = header_text(bytes, "Return-Path");
        record.date = header_text(bytes, "Date");
        record.subject = header_text(bytes, "Subject");
        record.from = header_text(bytes, "From");
        record.sender = content.sender;
        record.to = header_text(bytes, "To");
        record.body = content.body;
        record.html_body = content.html_body;
        record.attachment_names = content.attachment_names;
        record.raw_message = bytes;
        record.fetch_id = call_id;
        messages.push_back(std::move(record));
    }
    return messages;
}

QStringList MailService::list_imap_folders(const IMAPAccount &account) const {
    return with_mailbox(*this, account, [](ImapClient &mailbox) {
        QStringList names;
        const ImapResponse response = mailbox.list(QString(), QStringLiteral("*"));
        if (!response.ok()) return names;
        static const QRegularExpression quoted_end(QStringLiteral("\\s\"([^\"]*)\"\\s*$"));
        for (const ImapLine &line : response.untagged) {
            if (!line.text.toUpper().startsWith("* LIST ")) continue;
            // The name the server means, so a picked folder is selected like a typed one:
            // "Quo\"ted" on the wire is the folder Quo"ted.
            if (const auto name = list_answer_name(line)) {
                names << decode_utf8_dropping_invalid(*name);
                continue;
            }
            // A line of another shape: the last word, as far as it can be told.
            if (!line.literals.isEmpty() && line.text.endsWith('}')) {
                names << decode_utf8_dropping_invalid(line.literals.last());
                continue;
            }
            const QString text = decode_utf8_dropping_invalid(line.text.mid(7));
            const auto match = quoted_end.match(text);
            if (match.hasMatch()) {
                names << match.captured(1);
            } else if (text.contains(QLatin1Char(' '))) {
                QString name = text.mid(text.lastIndexOf(QLatin1Char(' ')) + 1);
                while (name.startsWith(QLatin1Char('"'))) name.remove(0, 1);
                while (name.endsWith(QLatin1Char('"'))) name.chop(1);
                names << name;
            }
        }
        return names;
    });
}

namespace {

// The copy a COPY's answer confirms, with the UID it names in "[COPYUID <uidvalidity> <source
// UIDs> <target UIDs>]" where the server has UIDPLUS.
TargetCopy confirmed_copy(const ImapResponse &answer) {
    static const QRegularExpression code(QStringLiteral("\\[COPYUID ([0-9]+) [0-9]+ ([0-9]+)\\]"),
                                         QRegularExpression::CaseInsensitiveOption);
    TargetCopy copy;
    copy.made = true;
    const QRegularExpressionMatch match = code.match(QString::fromLatin1(answer.text));
    if (!match.hasMatch()) return copy;
    const auto validity = imap_number(match.captured(1).toLatin1(), 1);
    const auto uid = parse_uid(match.captured(2).toLatin1());
    if (validity && uid) {
        copy.uidvalidity = validity;
        copy.uid = uid;
    }
    return copy;
}

// Removes the message, flagged \Deleted, from the selected folder and no other message: by UID
// EXPUNGE where the server has UIDPLUS; elsewhere every other message flagged \Deleted (by the
// user, or by an earlier try whose copy is not known) loses the flag for the EXPUNGE and gets
// it back after it. False when the server refused.
bool expunge_only(ImapClient &mailbox, const QByteArray &uid, const QList<QByteArray> &offered) {
    if (offered.contains("UIDPLUS")) return mailbox.uid_expunge(uid).ok();
    std::vector<quint64> others = mailbox.uid_search("DELETED");
    others.erase(std::remove(others.begin(), others.end(), uid.toULongLong()), others.end());
    const QByteArray spared = others.empty() ? QByteArray() : UidSet(std::move(others)).text();
    if (!spared.isEmpty() && !mailbox.uid_store(spared, "-FLAGS.SILENT", "(\\Deleted)").ok()) return false;
    const bool expunged = mailbox.expunge().ok();
    // A refusal here leaves those messages in the folder, only without the flag.
    if (!spared.isEmpty()) mailbox.uid_store(spared, "+FLAGS.SILENT", "(\\Deleted)");
    return expunged;
}

}  // namespace

void MailService::process_message(const IMAPAccount &account, const QString &message_id, bool mark_as_read,
                                  const QString &move_to_folder, const QString &folder, ImapSession *session,
                                  TargetCopy *copy) const {
    const QByteArray uid = QByteArray::number(checked_uid(message_id));
    const QString target = move_to_folder.trimmed();
    // A message is flagged \Deleted and expunged only once its own copy is in the target: one
    // this call made, or one an earlier try made that is not made again (where the server
    // named its UID, it is looked for there first and made again when gone: the folder made
    // anew, the copy deleted). No Message-ID stands in for it: messages share them.
    bool copied = copy && copy->made && !target.isEmpty();
    if (copied && copy->uid && copy->uidvalidity) {
        copied = in_folder(*this, account, session, target, [&](ImapClient &mailbox, const ImapResponse &selected) {
            if (!selected.ok() || uid_validity(selected) != copy->uidvalidity) return false;
            const std::vector<quint64> found = mailbox.uid_search("UID " + QByteArray::number(*copy->uid));
            return std::find(found.begin(), found.end(), *copy->uid) != found.end();
        });
        if (!copied) *copy = TargetCopy{};
    }
    in_folder(*this, account, session, operation_folder(folder, account), [&](ImapClient &mailbox, const ImapResponse &) {
        const FormatArgs uid_value{{QStringLiteral("message_id"), message_id}};
        if (mark_as_read && !mailbox.uid_store(uid, "+FLAGS", "(\\Seen)").ok()) {
            throw MailError(_format(QStringLiteral("mail_service.message_mark_read_failed"),
                                    QStringLiteral("Could not mark mailbox message UID {message_id} as read."),
                                    uid_value));
        }
        if (target.isEmpty()) return;
        const auto target_refused = [&] {
            return MailError(_format(QStringLiteral("mail_service.folder_not_found_or_writable"),
                                     QStringLiteral("Mailbox folder not found or not writable: {folder}"),
                                     {{QStringLiteral("folder"), target}}));
        };
        // Only this message may leave the folder: a plain EXPUNGE would also remove every
        // message the user flagged \Deleted there.
        const QList<QByteArray> offered = mailbox.capabilities();
        if (offered.contains("MOVE") && !copied) {
            if (!mailbox.uid_move(uid, target).ok()) throw target_refused();
            return;
        }
        if (!copied) {
            const ImapResponse answer = mailbox.uid_copy(uid, target);
            if (!answer.ok()) throw target_refused();
            if (copy) *copy = confirmed_copy(answer);
        }
        if (!mailbox.uid_store(uid, "+FLAGS", "(\\Deleted)").ok()) {
            throw MailError(_format(
                QStringLiteral("mail_service.message_remove_after_copy_failed"),
                QStringLiteral("Could not remove mailbox message UID {message_id} after copying it to {folder}."),
                {{QStringLiteral("message_id"), message_id}, {QStringLiteral("folder"), target}}));
        }
        if (!expunge_only(mailbox, uid, offered)) {
            throw MailError(_format(QStringLiteral("mail_service.message_expunge_failed"),
                                    QStringLiteral("Could not expunge mailbox after moving message UID {message_id}."),
                                    uid_value));
        }
    });
}

}  // namespace envelorix
