#include "envelorix/mail/tls_trust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSslSocket>
#include <QtGlobal>

#include <mutex>
#include <optional>

namespace envelorix {

namespace {

struct Trust {
    std::mutex mutex;
    bool environment_read = false;
    QList<QSslCertificate> added;  // beyond the system's, in the order given
    std::optional<QSslConfiguration> built;
};

Trust &trust() {
    static Trust state;
    return state;
}

// The DER bytes of every "CERTIFICATE" block of a PEM file, without parsing them: parsing a
// certificate costs far more than reading it, and stores hold the same ones many times.
void read_pem_blocks(const QString &path, QList<QByteArray> &blocks) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray text = file.readAll();
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    static const QByteArray end = "-----END CERTIFICATE-----";
    for (qsizetype from = text.indexOf(begin); from >= 0; from = text.indexOf(begin, from)) {
        const qsizetype start = from + begin.size();
        const qsizetype stop = text.indexOf(end, start);
        if (stop < 0) break;
        const QByteArray der = QByteArray::fromBase64(text.mid(start, stop - start));
        if (!der.isEmpty()) blocks << der;
        from = stop + end.size();
    }
}

bool hash_named(const QString &name) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{8}\\.[0-9]+$"));
    return pattern.match(name).hasMatch();
}

// What Qt already trusts without a list of its own: the system store it reads on demand
// (the hash-named files of the system's certificate folders), or its preloaded list.
QSet<QByteArray> system_certificates() {
    QSet<QByteArray> known;
    const QList<QSslCertificate> listed = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const QSslCertificate &certificate : listed) known.insert(certificate.toDer());
    if (!listed.isEmpty()) return known;
    QSet<QString> seen;
    for (const QString &folder : {QStringLiteral("/etc/ssl/certs"), QStringLiteral("/usr/lib/ssl/certs")}) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical)) continue;
        seen.insert(canonical);
        QList<QByteArray> blocks;
        for (const QFileInfo &entry : QDir(canonical).entryInfoList(QDir::Files | QDir::Readable, QDir::Name))
            if (hash_named(entry.fileName())) read_pem_blocks(entry.absoluteFilePath(), blocks);
        for (const QByteArray &der : blocks) known.insert(der);
    }
    return known;
}

// The CAs of SSL_CERT_FILE and SSL_CERT_DIR that Qt does not trust already. These often name
// the system store itself (hundreds of files): a file is read once however many links name
// it, and a certificate the system store holds is not parsed nor added again, so such a
// setting costs a few milliseconds and leaves Qt's on-demand store as it is.
QList<QSslCertificate> environment_certificates() {
    QStringList files;
    QSet<QString> listed;
    const auto add = [&](const QFileInfo &info) {
        const QString canonical = info.canonicalFilePath();
        if (!canonical.isEmpty() && !listed.contains(canonical)) {
            listed.insert(canonical);
            files << canonical;
        }
    };
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile()) add(QFileInfo(file));
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &entry : entries) add(entry);
    }
    if (files.isEmpty()) return {};
    QList<QByteArray> blocks;
    for (const QString &path : files) read_pem_blocks(path, blocks);
    QSet<QByteArray> known = system_certificates();
    QList<QSslCertificate> found;
    for (const QByteArray &der : blocks) {
        if (known.contains(der)) continue;
        known.insert(der);
        const QSslCertificate certificate(der, QSsl::Der);
        if (!certificate.isNull()) found << certificate;
    }
    return found;
}

// With the mutex held.
void add_locked(Trust &state, const QList<QSslCertificate> &certificates) {
    for (const QSslCertificate &certificate : certificates) {
        if (!certificate.isNull() && !state.added.contains(certificate)) {
            state.added << certificate;
            state.built.reset();
        }
    }
}

QSslConfiguration build(const QList<QSslCertificate> &added) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!added.isEmpty()) {
        QList<QSslCertificate> authorities = configuration.caCertificates();
        // Setting a list turns off Qt's on-demand loading of the system store, so the system
        // CAs are carried over explicitly.
        if (authorities.isEmpty()) authorities = QSslConfiguration::systemCaCertificates();
        QSet<QSslCertificate> known(authorities.cbegin(), authorities.cend());
        for (const QSslCertificate &certificate : added) {
            if (!known.contains(certificate)) {
                known.insert(certificate);
                authorities << certificate;
            }
        }
        configuration.setCaCertificates(authorities);
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

}  // namespace

QSslConfiguration mail_tls_configuration() {
    Trust &state = trust();
    std::lock_guard lock(state.mutex);
    if (!state.environment_read) {
        state.environment_read = true;
        add_locked(state, environment_certificates());
    }
    if (!state.built) state.built = build(state.added);
    return *state.built;
}

void add_trusted_ca_certificates(const QList<QSslCertificate> &certificates) {
    Trust &state = trust();
    std::lock_guard lock(state.mutex);
    add_locked(state, certificates);
}

}  // namespace envelorix
