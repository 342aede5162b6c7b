#pragma once

// Extra certificate authorities for every TLS connection of the process. Qt does not read
// SSL_CERT_FILE or SSL_CERT_DIR itself; these must run before the first QSslSocket exists.

#include <QList>
#include <QSslCertificate>

namespace envelorix {

// Adds the given CAs to Qt's default TLS configuration, keeping the system's CAs.
void add_trusted_ca_certificates(const QList<QSslCertificate> &certificates);

// Adds the CAs of the PEM file named by SSL_CERT_FILE and of the PEM files in the folders
// named by SSL_CERT_DIR (separated by ":"); gives how many certificates were added.
int trust_ca_certificates_from_environment();

}  // namespace envelorix
