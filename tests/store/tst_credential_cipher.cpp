/*
 * Tests CredentialCrypto and the choice of the installation key. Output is checked against fixed
 * Fernet vectors, and round trips are checked with generated keys. Every value that cannot be
 * deciphered must give empty text, and malformed keys must be refused with a Cipher error. The
 * tests also cover how the key file or the key environment variable is chosen, created and left
 * unchanged. With enciphered passwords already stored, `open_installation_cipher` must refuse to
 * start on a missing or foreign key rather than write a new one.
 */
#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/installation_cipher.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;

namespace {

// The published Fernet test vectors (generate.json / verify.json of the Fernet spec).
const QByteArray kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const QByteArray kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
// The fixed time handed to encryption; together with the fixed IV it makes the output equal the
// vector token.
constexpr qint64 kVectorTime = 499162800;

// The bytes 0 through 15 in order, giving the fixed IV that the vector token was made with.
QByteArray vector_iv() {
    QByteArray iv;
    for (char b = 0; b < 16; ++b) iv.append(b);
    return iv;
}

// Flips one character of the token text, keeping it valid base64.
QByteArray with_flipped_char(QByteArray token, qsizetype index) {
    // Any character other than 'A' becomes 'A', and 'A' becomes 'B'. Both are in the URL-safe
    // base64 alphabet, so the token still decodes and only its authentication can reject it.
    token[index] = token[index] == 'A' ? 'B' : 'A';
    return token;
}

}  // namespace

class CredentialCipherTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void published_vectors() {
        // With key, time and IV all fixed, encryption must match the vector byte for byte.
        // Decryption is checked both on the bare token and on the "enc::" stored form.
        const CredentialCrypto crypto(kVectorKey);
        QCOMPARE(crypto.fernet_encrypt("hello", kVectorTime, vector_iv()), kVectorToken);
        QCOMPARE(crypto.fernet_decrypt(kVectorToken), std::optional<QByteArray>("hello"));
        QCOMPARE(crypto.decrypt(QStringLiteral("enc::") + QString::fromLatin1(kVectorToken)), QStringLiteral("hello"));
    }

    void encrypt_and_decrypt() {
        // The password mixes Latin, accented and CJK characters to check that text goes in and out
        // as UTF-8.
        const CredentialCrypto crypto(CredentialCrypto::generate_key());
        const QString password = QStringLiteral("pässwörd ✓ 密码");
        const QString first = crypto.encrypt(password);
        const QString second = crypto.encrypt(password);
        QVERIFY(first.startsWith(QStringLiteral("enc::gAAAAA")));
        QVERIFY(first != second);  // fresh IV each time
        QCOMPARE(crypto.decrypt(first), password);
        QCOMPARE(crypto.decrypt(second), password);
        QVERIFY(CredentialCrypto::is_encrypted(first));

        // An empty password is stored as empty text, not as a token.
        QCOMPARE(crypto.encrypt(QString()), QString());
        // The text of a password never decides whether it is enciphered.
        const QString prefixed = crypto.encrypt(QStringLiteral("enc::as typed"));
        QVERIFY(prefixed.startsWith(QStringLiteral("enc::gAAAAA")));
        QCOMPARE(crypto.decrypt(prefixed), QStringLiteral("enc::as typed"));
    }

    // Every row below must decrypt to empty text under the vector key.
    void undecryptable_values_data() {
        QTest::addColumn<QString>("stored");
        const CredentialCrypto vectors(kVectorKey);
        const QString good = QString::fromLatin1(kVectorToken);
        QTest::newRow("empty") << QString();
        QTest::newRow("plain text is never handed out") << QStringLiteral("hunter2");
        QTest::newRow("prefix with no valid token") << QStringLiteral("enc::as typed");
        QTest::newRow("prefix only") << QStringLiteral("enc::");
        // Index 90 falls in the trailing authentication part of the token, and index 40 falls in
        // the enciphered part, as the row names say.
        QTest::newRow("damaged MAC") << QStringLiteral("enc::") + QString::fromLatin1(with_flipped_char(kVectorToken, 90));
        QTest::newRow("damaged ciphertext")
            << QStringLiteral("enc::") + QString::fromLatin1(with_flipped_char(kVectorToken, 40));
        // The last 8 characters are dropped, so the token is too short to authenticate.
        QTest::newRow("truncated") << QStringLiteral("enc::") + good.left(good.size() - 8);
        // '!' is outside the base64 alphabet, so the token text cannot be decoded.
        QTest::newRow("not base64") << QStringLiteral("enc::") + good.left(20) + QStringLiteral("!!") + good.mid(22);
        // A properly authenticated token whose plaintext bytes are not valid UTF-8, so only the
        // text decoding can reject it.
        QTest::newRow("not UTF-8 inside")
            << QStringLiteral("enc::") + QString::fromLatin1(vectors.fernet_encrypt("\xff\xfe", kVectorTime, vector_iv()));
        // Characters outside Latin-1 cannot occur in a token.
        QTest::newRow("non-Latin-1 text") << QStringLiteral("enc::gAAAAA€€€€");
    }
    void undecryptable_values() {
        QFETCH(QString, stored);
        // `try_decrypt` returns a value only for the empty stored text. That lets a caller tell a
        // stored empty password from one that failed to decipher, although `decrypt` returns empty
        // text for both.
        QCOMPARE(CredentialCrypto(kVectorKey).decrypt(stored), QString());
        // Told apart from an empty password.
        QCOMPARE(CredentialCrypto(kVectorKey).try_decrypt(stored).has_value(), stored.isEmpty());
    }

    // A token from one generated key read under another gives empty text rather than throwing.
    void another_key_gives_empty_text() {
        const QString stored = CredentialCrypto(CredentialCrypto::generate_key()).encrypt(QStringLiteral("secret"));
        QCOMPARE(CredentialCrypto(CredentialCrypto::generate_key()).decrypt(stored), QString());
    }

    void malformed_keys_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("empty") << QByteArray();
        // One character short of the 44 that a 32-byte key takes in base64.
        QTest::newRow("43 characters") << kVectorKey.left(43);
        // The vector key written with '/' and '+' is refused, so only the URL-safe alphabet is
        // accepted.
        QTest::newRow("standard alphabet") << QByteArray("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=");
        QTest::newRow("not base64") << QByteArray(44, '*');
        // 33 bytes encode to exactly 44 characters with no padding. The text length is right, but
        // it decodes to 33 bytes instead of 32.
        QTest::newRow("33 bytes") << QByteArray(33, 'k').toBase64(QByteArray::Base64UrlEncoding).left(44);
    }
    void malformed_keys() {
        QFETCH(QByteArray, key);
        try {
            CredentialCrypto crypto(key);
            // Reached only if the constructor returned normally.
            QFAIL("a malformed key was accepted");
        } catch (const AppError &error) {
            QCOMPARE(error.kind(), ErrorKind::Cipher);
        }
    }

    // The first call creates the key file and the second reads it back. Tokens must cross between
    // the two objects, and the file's bytes must be unchanged after the second call.
    void key_file_is_created_once_and_kept() {
        QTemporaryDir dir;
        const QString path = dir.filePath(CIPHER_KEY_FILE);
        const auto first = CredentialCrypto::from_key_file(path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray key = file.readAll();
        file.close();
        QCOMPARE(key.size(), 44);
        // No group or other read or write bit may be set, which leaves the key readable by its
        // owner only.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                       QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        const auto second = CredentialCrypto::from_key_file(path);
        QCOMPARE(second->decrypt(first->encrypt(QStringLiteral("kept"))), QStringLiteral("kept"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), key);
    }

    // A lost or wrong key stops the start with a message naming the key file; no new key is
    // written over the passwords, and putting the right key back brings them back.
    void lost_or_wrong_key_refuses_the_start() {
        test::TempDataDir data;
        const QString key_path = cipher_key_path();
        {
            auto storage = data.open_storage();
            SMTPAccount smtp;
            smtp.name = QStringLiteral("Main");
            smtp.password = QStringLiteral("pw");
            storage->save_smtp_account(smtp);
        }
        // The key is renamed rather than deleted so that the test can put it back at the end.
        QVERIFY(QFile::rename(key_path, key_path + QStringLiteral(".saved")));
        // Returns the message for a Cipher error, "wrong kind" for any other AppError, and
        // "<started>" if opening succeeded, so one check can show what happened.
        const auto refusal = [&]() -> QString {
            try {
                open_installation_cipher(database_path(), key_path);
            } catch (const AppError &error) {
                return error.kind() == ErrorKind::Cipher ? error.message() : QStringLiteral("wrong kind");
            }
            return QStringLiteral("<started>");
        };
        QString message = refusal();
        QVERIFY2(message.contains(key_path) && message.contains(QStringLiteral("missing")), qPrintable(message));
        // A refused start must not leave a new key in place of the lost one.
        QVERIFY(!QFile::exists(key_path));

        QFile other(key_path);
        QVERIFY(other.open(QIODevice::WriteOnly));
        // A well-formed key, but not the one the stored password was enciphered with.
        other.write(CredentialCrypto::generate_key());
        other.close();
        message = refusal();
        QVERIFY2(message.contains(key_path) && message.contains(QStringLiteral("deciphers none")), qPrintable(message));

        QVERIFY(QFile::remove(key_path));
        QVERIFY(QFile::rename(key_path + QStringLiteral(".saved"), key_path));
        // With the original key restored, the password saved at the start reads back.
        Storage storage(database_path(), open_installation_cipher(database_path(), key_path));
        QCOMPARE(storage.list_smtp_accounts()[0].password, QStringLiteral("pw"));
    }

    // Without stored passwords a missing key file is simply made, whole and owner-only.
    void key_file_is_made_when_nothing_needs_the_old_one() {
        test::TempDataDir data;
        // Opened only so that the database and the key exist. No password is stored before the key
        // is removed.
        data.open_storage();
        QVERIFY(QFile::remove(cipher_key_path()));
        const auto crypto = open_installation_cipher(database_path(), cipher_key_path());
        QFile file(cipher_key_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().size(), 44);
        // No temporary key files may be left beside the new key.
        QCOMPARE(QDir(data.path()).entryList({QStringLiteral(".envelorix.key.*")}, QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // A key file holding text that is not a key must raise a Cipher error naming its path, and its
    // content must stay as written.
    void malformed_key_file_is_a_start_error_and_stays() {
        QTemporaryDir dir;
        const QString path = dir.filePath(CIPHER_KEY_FILE);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a key");
        file.close();
        try {
            CredentialCrypto::from_key_file(path);
            QFAIL("a malformed key file was accepted");
        } catch (const AppError &error) {
            QCOMPARE(error.kind(), ErrorKind::Cipher);
            QVERIFY(error.message().contains(path));
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("not a key"));
    }

    // A key in the environment variable takes precedence over the file, and no key file is created
    // while it is set. A malformed key in the variable throws instead of falling back to the file.
    void environment_key_wins() {
        QTemporaryDir dir;
        const QString path = dir.filePath(CIPHER_KEY_FILE);
        const QByteArray env_name = CIPHER_KEY_ENV.toUtf8();
        qputenv(env_name.constData(), kVectorKey);
        const auto crypto = CredentialCrypto::for_installation(path);
        QCOMPARE(crypto->decrypt(QStringLiteral("enc::") + QString::fromLatin1(kVectorToken)), QStringLiteral("hello"));
        QVERIFY(!QFile::exists(path));

        // Too short to be a key.
        qputenv(env_name.constData(), "short");
        QVERIFY_THROWS_EXCEPTION(AppError, CredentialCrypto::for_installation(path));
        qunsetenv(env_name.constData());

        // With the variable unset, a new random key file is made. That key cannot decipher the
        // vector token, so the result is empty text.
        const auto from_file = CredentialCrypto::for_installation(path);
        QVERIFY(QFile::exists(path));
        QCOMPARE(from_file->decrypt(QStringLiteral("enc::") + QString::fromLatin1(kVectorToken)), QString());
    }
};

QTEST_GUILESS_MAIN(CredentialCipherTest)
#include "tst_credential_cipher.moc"
