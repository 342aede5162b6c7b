#include "envelorix/mail/tls_trust.h"

#include "envelorix/core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// The folders Qt reads the system's CAs from, in its order.
const QStringList &system_certificate_folders() {
    static const QStringList folders = {
        QStringLiteral("/etc/ssl/certs"),      QStringLiteral("/usr/lib/ssl/certs"),   QStringLiteral("/usr/share/ssl"),
        QStringLiteral("/usr/local/ssl"),      QStringLiteral("/var/ssl/certs"),       QStringLiteral("/usr/local/ssl/certs"),
        QStringLiteral("/etc/openssl/certs"),  QStringLiteral("/opt/openssl/certs"),   QStringLiteral("/etc/ssl")};
    return folders;
}

// The DER bytes of every CA of the system store, each once. The store names every CA several
// times (its own file, its hash links and the bundle): Qt's own list parses each of them, so a
// CA costs three parses there, here one. Read once per process, as the settings built from it.
const QList<QByteArray> &system_certificate_blocks() {
    static const QList<QByteArray> unique = [] {
        QSet<std::pair<quint64, quint64>> seen_files;
        QList<QByteArray> blocks;
        for (const QString &folder : system_certificate_folders()) {
            for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name)) {
                // The store names most files by several links; a stat tells them apart, where
                // resolving each path would read every link on the way.
                const auto identity = file_identity(entry.absoluteFilePath());
                if (!identity || seen_files.contains(*identity)) continue;
                seen_files.insert(*identity);
                read_pem_blocks(entry.absoluteFilePath(), blocks);
            }
        }
        QSet<QByteArray> seen;
        QList<QByteArray> result;
        for (const QByteArray &der : blocks)
            if (!seen.contains(der)) {
                seen.insert(der);
                result << der;
            }
        return result;
    }();
    return unique;
}

// What Qt already trusts without a list of its own: its preloaded list, or the system store.
QSet<QByteArray> system_certificates() {
    QSet<QByteArray> known;
    const QList<QSslCertificate> listed = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const QSslCertificate &certificate : listed) known.insert(certificate.toDer());
    if (!listed.isEmpty()) return known;
    for (const QByteArray &der : system_certificate_blocks()) known.insert(der);
    return known;
}

// The system store as certificates, for a list of our own: setting a list turns off Qt's
// on-demand loading of the store.
QList<QSslCertificate> system_authorities() {
    QList<QSslCertificate> authorities;
    for (const QByteArray &der : system_certificate_blocks()) {
        const QSslCertificate certificate(der, QSsl::Der);
        if (!certificate.isNull()) authorities << certificate;
    }
    return authorities;
}

// The CAs of SSL_CERT_FILE and SSL_CERT_DIR that Qt does not trust already. These often name
// the system store itself (hundreds of files): a file is read once however many links name
// it, and a certificate the system store holds is not parsed nor added again, so such a
// setting costs a few milliseconds and leaves Qt's on-demand store as it is.
QList<QSslCertificate> environment_certificates() {
    QStringList files;
    QSet<std::pair<quint64, quint64>> listed;
    const auto add = [&](const QFileInfo &info) {
        const auto identity = file_identity(info.absoluteFilePath());
        if (identity && !listed.contains(*identity)) {
            listed.insert(*identity);
            files << info.absoluteFilePath();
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
        if (authorities.isEmpty()) authorities = system_authorities();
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
