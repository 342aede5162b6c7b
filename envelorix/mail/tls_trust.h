#pragma once

// The certificate authorities every mail connection of the process trusts. Qt does not read
// SSL_CERT_FILE or SSL_CERT_DIR itself; their CAs are read when the first connection asks
// for its TLS settings, not at program start, so a start never waits on them.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace envelorix {

// The TLS settings of every mail connection: Qt's default configuration with the system's
// CAs, those of SSL_CERT_FILE / SSL_CERT_DIR (read at the first call) and those given to
// add_trusted_ca_certificates. Built once and then shared; safe to call from any thread.
QSslConfiguration mail_tls_configuration();

// Adds the given CAs for every later connection, keeping the system's CAs.
void add_trusted_ca_certificates(const QList<QSslCertificate> &certificates);

}  // namespace envelorix
