#include "envelorix/store/credential_cipher.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/durable_files.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace envelorix {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr int kBlock = 16;
constexpr int kMac = 32;
constexpr int kHeader = 1 + 8 + kBlock;  // version, time stamp, IV

AppError cipher_error(const QString &message) { return AppError(message, ErrorKind::Cipher); }

constexpr auto kBase64 = QByteArray::Base64UrlEncoding;

QByteArray hmac_sha256(const QByteArray &key, const QByteArray &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()),
              reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), out, &length))
        throw cipher_error(QStringLiteral("The password cipher failed."));
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

// AES-128-CBC with PKCS#7 padding; no value when the decryption or the padding fails.
std::optional<QByteArray> aes_cbc(bool encrypt, const QByteArray &key, const QByteArray &iv,
                                  const QByteArray &input) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) return std::nullopt;
    QByteArray output(input.size() + kBlock, Qt::Uninitialized);
    int written = 0;
    int tail = 0;
    auto *out = reinterpret_cast<unsigned char *>(output.data());
    if (EVP_CipherUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char *>(input.constData()),
                         int(input.size())) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return std::nullopt;
    output.truncate(written + tail);
    return output;
}

std::optional<QByteArray> decode_key(const QByteArray &key) {
    if (key.size() != 44) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(key, kBase64 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32) return std::nullopt;
    return decoded.decoded;
}

QByteArray read_key_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw cipher_error(QStringLiteral("Could not read the cipher key file %1: %2").arg(path, file.errorString()));
    return file.readAll().trimmed();
}

// Writes the key through a temporary file that is flushed to disk before it takes the
// final name, and syncs the folder, so a power cut leaves either no key file or a whole
// one. The final name is never overwritten: false when it appeared meanwhile.
bool write_new_key_file(const QString &path, const QByteArray &key) {
    const QFileInfo info(path);
    QTemporaryFile temporary(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    temporary.setAutoRemove(true);
    if (!temporary.open())
        throw cipher_error(
            QStringLiteral("Could not create the cipher key file %1: %2").arg(path, temporary.errorString()));
    temporary.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (temporary.write(key) != key.size() || !temporary.flush() ||
        !sync_file(temporary.fileName()).isEmpty())
        throw cipher_error(QStringLiteral("Could not write the cipher key file %1.").arg(path));
    temporary.close();
    // QFile::rename never replaces an existing file.
    if (!QFile::rename(temporary.fileName(), path)) {
        if (QFileInfo::exists(path)) return false;
        throw cipher_error(QStringLiteral("Could not create the cipher key file %1: %2").arg(path, temporary.errorString()));
    }
    temporary.setAutoRemove(false);
    sync_folder_entries(info.absolutePath());
    return true;
}

}  // namespace

const QString CredentialCrypto::ENCRYPTED_PREFIX = QStringLiteral("enc::");

CredentialCrypto::CredentialCrypto(const QByteArray &key) {
    const auto raw = decode_key(key);
    if (!raw)
        throw cipher_error(QStringLiteral(
            "The cipher key is not valid: it must be 44 characters of URL-safe base64 (32 bytes)."));
    _signing_key = raw->left(16);
    _encryption_key = raw->mid(16);
}

std::shared_ptr<const CredentialCrypto> CredentialCrypto::for_installation(const QString &key_file_path) {
    if (!qEnvironmentVariableIsEmpty(CIPHER_KEY_ENV.toUtf8().constData())) {
        const QByteArray key = qgetenv(CIPHER_KEY_ENV.toUtf8().constData()).trimmed();
        try {
            return std::make_shared<const CredentialCrypto>(key);
        } catch (const AppError &) {
            throw cipher_error(QStringLiteral("The cipher key in %1 is not valid: it must be 44 characters of "
                                              "URL-safe base64 (32 bytes).")
                                   .arg(CIPHER_KEY_ENV));
        }
    }
    return from_key_file(key_file_path);
}

std::shared_ptr<const CredentialCrypto> CredentialCrypto::from_key_file(const QString &key_file_path) {
    if (!QFileInfo::exists(key_file_path) && !QFileInfo(key_file_path).isSymLink()) {
        const QByteArray key = generate_key();
        if (write_new_key_file(key_file_path, key)) return std::make_shared<const CredentialCrypto>(key);
        // Another process created it at the same moment: its key is the one to use.
    }
    const QByteArray key = read_key_file(key_file_path);
    try {
        return std::make_shared<const CredentialCrypto>(key);
    } catch (const AppError &) {
        throw cipher_error(QStringLiteral("The cipher key file %1 is not valid: it must hold 44 characters of "
                                          "URL-safe base64 (32 bytes).")
                               .arg(key_file_path));
    }
}

QByteArray CredentialCrypto::generate_key() {
    QByteArray raw(32, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), int(raw.size())) != 1)
        throw cipher_error(QStringLiteral("Could not draw random bytes for the cipher key."));
    return raw.toBase64(kBase64);
}

QByteArray CredentialCrypto::fernet_encrypt(const QByteArray &plain, qint64 timestamp, const QByteArray &iv) const {
    if (iv.size() != kBlock) throw cipher_error(QStringLiteral("The password cipher failed."));
    const auto ciphertext = aes_cbc(true, _encryption_key, iv, plain);
    if (!ciphertext) throw cipher_error(QStringLiteral("The password cipher failed."));
    QByteArray token;
    token.reserve(kHeader + ciphertext->size() + kMac);
    token.append(char(kVersion));
    for (int shift = 56; shift >= 0; shift -= 8) token.append(char((quint64(timestamp) >> shift) & 0xFF));
    token.append(iv);
    token.append(*ciphertext);
    token.append(hmac_sha256(_signing_key, token));
    return token.toBase64(kBase64);
}

std::optional<QByteArray> CredentialCrypto::fernet_decrypt(const QByteArray &token) const {
    const auto decoded = QByteArray::fromBase64Encoding(token, kBase64 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QByteArray &data = decoded.decoded;
    const qsizetype body = data.size() - kHeader - kMac;
    if (body < kBlock || body % kBlock != 0) return std::nullopt;
    if (static_cast<unsigned char>(data.at(0)) != kVersion) return std::nullopt;
    const QByteArray signed_part = data.left(data.size() - kMac);
    const QByteArray expected = hmac_sha256(_signing_key, signed_part);
    // Verified in constant time before anything is decrypted.
    if (CRYPTO_memcmp(expected.constData(), data.constData() + signed_part.size(), kMac) != 0) return std::nullopt;
    return aes_cbc(false, _encryption_key, data.mid(1 + 8, kBlock), data.mid(kHeader, body));
}

QString CredentialCrypto::encrypt(const QString &value) const {
    // Every password in a record is the password itself, whatever its text: one that happens
    // to begin with "enc::" is enciphered like any other.
    if (value.isEmpty()) return value;
    QByteArray iv(kBlock, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), kBlock) != 1)
        throw cipher_error(QStringLiteral("The password cipher failed."));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return ENCRYPTED_PREFIX + QString::fromLatin1(fernet_encrypt(value.toUtf8(), now, iv));
}

QString CredentialCrypto::decrypt(const QString &value) const { return try_decrypt(value).value_or(QString()); }

std::optional<QString> CredentialCrypto::try_decrypt(const QString &value) const {
    if (value.isEmpty()) return QString();
    if (!is_encrypted(value)) return std::nullopt;
    try {
        const auto plain = fernet_decrypt(value.mid(ENCRYPTED_PREFIX.size()).toLatin1());
        if (!plain) return std::nullopt;
        return decode_utf8_strict(*plain);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool CredentialCrypto::is_encrypted(const QString &value) { return value.startsWith(ENCRYPTED_PREFIX); }

}  // namespace envelorix
