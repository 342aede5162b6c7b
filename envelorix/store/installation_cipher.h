#pragma once

// The password cipher of this installation, checked against the database before anything
// is read or written with it: a lost or wrong key must stop the start, never turn every
// stored password into an empty one or be replaced by a fresh key.

#include "envelorix/store/credential_cipher.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace envelorix {

// The stored password tokens ("enc::…") of both account tables; none when the database
// or its tables do not exist yet.
QStringList stored_password_tokens(const QString &db_path);

// The key from ENVELORIX_CIPHER_KEY or the key file (created only when the database holds
// no encrypted password). Raises AppError (ErrorKind::Cipher) naming the key file when the
// database holds encrypted passwords and the key file is missing, or when the key deciphers
// none of them.
std::shared_ptr<const CredentialCrypto> open_installation_cipher(const QString &db_path,
                                                                 const QString &key_file_path);

}  // namespace envelorix
