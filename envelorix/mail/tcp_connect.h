#pragma once

// Opening a TCP connection to a mail server by name: the name lookup runs on a thread of its
// own, so a stop request never waits for it, and the addresses it gives are tried in turn,
// each next one started when the earlier ones have not answered within a short delay, while
// those keep going (RFC 8305). The lookup and every attempt share one deadline, and no
// attempt is given up before it.

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>

namespace envelorix {

struct NameLookup {
    QList<QHostAddress> addresses;  // in the order the system prefers them
    QString error;                  // why there are none; empty when there are
};

// Looks a host name up; may block for as long as the system's resolver takes. Runs on a
// thread of its own and may be left running there when its caller stops waiting, so it
// must hold on to whatever it uses.
using NameResolver = std::function<NameLookup(const QString &host)>;

// The system's resolver (getaddrinfo); an address literal gives itself without a lookup.
NameLookup system_name_lookup(const QString &host);

struct ConnectRequest {
    QString host;
    quint16 port = 0;
    QString peer;  // "host:port", as the texts name it
    NameResolver resolver;
    int timeout_ms = 0;  // the one time-out of the lookup and all attempts together
    // Asked between short waits; true ends the wait with MailStoppedError.
    std::function<bool()> stopped;
};

// How long an attempt may go unanswered before the next address is tried as well.
inline constexpr int NEXT_ADDRESS_DELAY_MS = 250;

// A connected, blocking socket descriptor, which the caller owns. Throws MailConnectionError
// ("Connection to ... timed out after N seconds.", "Could not connect to ...: reason") or
// MailStoppedError.
qintptr connect_tcp(const ConnectRequest &request, const QDeadlineTimer &deadline);

}  // namespace envelorix
