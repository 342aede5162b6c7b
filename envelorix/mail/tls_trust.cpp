#include "envelorix/mail/tls_trust.h"

#include <QDir>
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

QList<QSslCertificate> environment_certificates() {
    QList<QSslCertificate> found;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile()) {
        found += QSslCertificate::fromPath(file, QSsl::Pem);
    }
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &entry : entries) {
            found += QSslCertificate::fromPath(entry.absoluteFilePath(), QSsl::Pem);
        }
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

int trust_ca_certificates_from_environment() {
    const QList<QSslCertificate> found = environment_certificates();
    Trust &state = trust();
    std::lock_guard lock(state.mutex);
    state.environment_read = true;
    add_locked(state, found);
    return static_cast<int>(found.size());
}

}  // namespace envelorix
