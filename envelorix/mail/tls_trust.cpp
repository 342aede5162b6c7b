#include "envelorix/mail/tls_trust.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSslConfiguration>
#include <QtGlobal>

namespace envelorix {

void add_trusted_ca_certificates(const QList<QSslCertificate> &certificates) {
    if (certificates.isEmpty()) return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = configuration.caCertificates();
    // Setting a list turns off Qt's on-demand loading of the system store, so the system
    // CAs are carried over explicitly.
    if (authorities.isEmpty()) authorities = QSslConfiguration::systemCaCertificates();
    QSet<QSslCertificate> known(authorities.cbegin(), authorities.cend());
    for (const QSslCertificate &certificate : certificates) {
        if (!certificate.isNull() && !known.contains(certificate)) {
            known.insert(certificate);
            authorities << certificate;
        }
    }
    configuration.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

int trust_ca_certificates_from_environment() {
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
    add_trusted_ca_certificates(found);
    return static_cast<int>(found.size());
}

}  // namespace envelorix
