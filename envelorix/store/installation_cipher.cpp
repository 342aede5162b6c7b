#include "envelorix/store/installation_cipher.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"

#include <QFile>
#include <QFileInfo>

#include <SQLiteCpp/SQLiteCpp.h>

namespace envelorix {

QStringList stored_password_tokens(const QString &db_path) {
    QStringList tokens;
    if (!QFileInfo(db_path).isFile()) return tokens;
    try {
        SQLite::Database db(QFile::encodeName(db_path).toStdString(), SQLite::OPEN_READONLY, 5000);
        for (const char *table : {"smtp_accounts", "imap_accounts"}) {
            if (!db.tableExists(table)) continue;
            SQLite::Statement statement(
                db, std::string("SELECT password FROM ") + table + " WHERE substr(password, 1, 5) = 'enc::'");
            while (statement.executeStep()) {
                // Only what looks like a token counts: an old program stored a typed password
                // that began with "enc::" as it was.
                const QString value = QString::fromStdString(statement.getColumn(0).getString());
                if (value.mid(5).startsWith(QLatin1String("gAAAAA"))) tokens << value;
            }
        }
    } catch (const SQLite::Exception &) {
        // A database that cannot be read is reported when the store opens it.
        return {};
    }
    return tokens;
}

std::shared_ptr<const CredentialCrypto> open_installation_cipher(const QString &db_path,
                                                                 const QString &key_file_path) {
    const QStringList tokens = stored_password_tokens(db_path);
    const bool from_environment = !qEnvironmentVariableIsEmpty(CIPHER_KEY_ENV.toUtf8().constData());
    if (!from_environment && !tokens.isEmpty() && !QFileInfo::exists(key_file_path)) {
        throw AppError(QStringLiteral("The cipher key file %1 is missing, but the database %2 holds %3 encrypted "
                                      "passwords that only that key can read. No new key was written. Put the key "
                                      "file back (from a backup of this folder) and start Envelorix again.")
                           .arg(key_file_path, db_path)
                           .arg(tokens.size()),
                       ErrorKind::Cipher);
    }
    std::shared_ptr<const CredentialCrypto> crypto = CredentialCrypto::for_installation(key_file_path);
    if (tokens.isEmpty()) return crypto;
    for (const QString &token : tokens)
        if (crypto->try_decrypt(token)) return crypto;
    const QString source = from_environment ? QStringLiteral("in %1").arg(CIPHER_KEY_ENV)
                                            : QStringLiteral("in the file %1").arg(key_file_path);
    throw AppError(QStringLiteral("The cipher key %1 deciphers none of the %2 passwords stored in %3: it is not the "
                                  "key they were saved with. Put the right key file back and start Envelorix again.")
                       .arg(source)
                       .arg(tokens.size())
                       .arg(db_path),
                   ErrorKind::Cipher);
}

}  // namespace envelorix
