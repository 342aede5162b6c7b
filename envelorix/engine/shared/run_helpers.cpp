/*
 * Gives the workflow runners their shared helpers: paths made absolute and resolved through links
 * as far as they exist, attachment lists cut to existing files with each file taken once, and
 * address lists split with lone placeholders dropped. It also sorts an exception thrown around a
 * send by its dynamic type into a store failure, an account failure or an unconfirmed send. The
 * sorting functions only cast and compare, and none of these functions keeps any state.
 */
#include "envelorix/engine/shared/run_helpers.h"

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace envelorix {

QString resolved_path(const QString &path) {
    QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Resolve the longest part that exists, then keep the rest as written.
    QString head = absolute;
    QStringList tail;
    // Walks up from the full path until some prefix resolves. For /a/b/c where only /a exists, and
    // /a links to /x, the loop puts c and then b into the tail, resolves /a to /x, and returns
    // /x/b/c.
    while (!head.isEmpty()) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty()) {
            tail.prepend(canonical);
            return QDir::cleanPath(tail.join(QLatin1Char('/')));
        }
        const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
        // Stops at the root's slash (index 0) or at a text with no slash. When no prefix resolves,
        // the cleaned absolute path comes back unresolved.
        if (slash <= 0) break;
        tail.prepend(head.mid(slash + 1));
        head = head.left(slash);
    }
    return absolute;
}

QString expand_user(const QString &path) {
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

bool is_store_failure(const std::exception &error) {
    const auto *app = dynamic_cast<const AppError *>(&error);
    return app && app->kind() == ErrorKind::Storage;
}

bool is_account_failure(const std::exception &error) {
    // A message that went over and was never confirmed failed alone: counted against it, so
    // it is not offered again on every pass.
    if (is_unconfirmed_send(error)) return false;
    if (dynamic_cast<const MailAccountError *>(&error) || dynamic_cast<const MailConnectionError *>(&error))
        return true;
    // 421: the server is closing the session, whatever command it answered.
    const auto *command = dynamic_cast<const SmtpCommandError *>(&error);
    return command && command->code() == 421;
}

bool is_unconfirmed_send(const std::exception &error) {
    return dynamic_cast<const SmtpUnconfirmedError *>(&error) != nullptr;
}

QString possibly_sent_detail(const QString &hint) {
    QString detail = QStringLiteral("The mail was handed to the mail server, but the server did not confirm it, the "
                                    "program stopped, or the store could not record it, before it was recorded as "
                                    "sent. It was not sent again: check the sent mail of the account.");
    if (!hint.isEmpty()) detail += QLatin1Char(' ') + hint;
    return detail;
}

QStringList dedupe_attachment_paths(const QStringList &paths) {
    QStringList out;
    QSet<QString> seen;
    // Directories and missing paths are dropped before any resolving. Files are compared by their
    // resolved path, so two links or spellings of one file count once, while the path kept is the
    // first one as the caller wrote it.
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists() || !info.isFile()) continue;
        const QString resolved = resolved_path(path);
        if (seen.contains(resolved)) continue;
        seen.insert(resolved);
        out << path;
    }
    return out;
}

QStringList split_addresses(const QString &value) {
    // A piece made of nothing but one pair of braces with no brace inside, such as "{email}", is
    // dropped. "{a} x" and "{{a}}" do not match and stay in the list.
    static const QRegularExpression lone_placeholder(QStringLiteral("^\\{[^{}]+\\}$"));
    QStringList out;
    for (const QString &address : split_address_list(value))
        if (!lone_placeholder.match(address).hasMatch()) out << address;
    return out;
}

QString english_format(const QString &fallback, const FormatArgs &values) { return format_text(fallback, values); }

}  // namespace envelorix
