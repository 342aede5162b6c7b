#pragma once

// Stored passwords: "enc::" followed by a Fernet token (AES-128-CBC with an HMAC-SHA256,
// URL-safe base64), so any Fernet implementation with the installation's key reads them.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace envelorix {

class CredentialCrypto {
public:
    static const QString ENCRYPTED_PREFIX;

    // `key` is the 44-character URL-safe base64 text of 32 bytes; anything else raises
    // AppError (ErrorKind::Cipher).
    explicit CredentialCrypto(const QByteArray &key);

    // The key of this installation: ENVELORIX_CIPHER_KEY when set, else the key file
    // at `key_file_path`, created with a fresh key on first use and never overwritten.
    static std::shared_ptr<const CredentialCrypto> for_installation(const QString &key_file_path);
    // Reads the key file, creating it (owner-only) when it does not exist.
    static std::shared_ptr<const CredentialCrypto> from_key_file(const QString &key_file_path);
    // A fresh random key in its 44-character text form.
    static QByteArray generate_key();

    // Stored form of a password: empty stays empty, any other text is enciphered.
    QString encrypt(const QString &value) const;
    // The password of a stored form; empty text for anything that is not a valid token.
    QString decrypt(const QString &value) const;
    // Empty text for empty text, the password of a valid token, else no value.
    std::optional<QString> try_decrypt(const QString &value) const;
    static bool is_encrypted(const QString &value);

    // Fernet primitives, with the time stamp and IV given (fixed in tests).
    QByteArray fernet_encrypt(const QByteArray &plain, qint64 timestamp, const QByteArray &iv) const;
    // The plain bytes of a token, without a time limit; no value for a token that does not verify.
    std::optional<QByteArray> fernet_decrypt(const QByteArray &token) const;

private:
    QByteArray _signing_key;
    QByteArray _encryption_key;
};

}  // namespace envelorix
