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
#include <memory>

namespace envelorix {

struct NameLookup {
    QList<QHostAddress> addresses;  // in the order the system prefers them
    QString error;                  // why there are none; empty when there are
};

// Looks a host name up; may block for as long as the system's resolver takes. Runs on a
// thread of its own and may be left running there when its caller stops waiting, so it
// must hold on to whatever it uses.
using NameResolver = std::function<NameLookup(const QString &host)>;

// The system's resolver (getaddrinfo), asked once; an address literal gives itself without a
// lookup. Only on a machine with no address besides loopback is the lookup made without
// AI_ADDRCONFIG, which would find nothing there.
NameLookup system_name_lookup(const QString &host);

// Lookups pending at once through one NameLookups, whatever their names.
inline constexpr int MAX_PENDING_NAME_LOOKUPS = 8;

// The lookups of one resolver, shared: at most one lookup per host name is pending, and every
// connection waiting for that name takes its answer; at most max_pending are pending in all. A
// resolver that never returns so holds one thread per name, not one per connection. An answer
// is not kept once given: the next connection asks again.
class NameLookups {
public:
    explicit NameLookups(NameResolver resolver, int max_pending = MAX_PENDING_NAME_LOOKUPS);
    // Lookups started and not yet answered.
    int pending() const;

private:
    friend struct LookupWait;
    struct Shared;
    std::shared_ptr<Shared> _shared;
};

// The lookups of the system's resolver, one set for the whole program.
NameLookups system_name_lookups();

struct ConnectRequest {
    QString host;
    quint16 port = 0;
    QString peer;  // "host:port", as the texts name it
    NameLookups lookups = system_name_lookups();
    int timeout_ms = 0;  // the one time-out of the lookup and all attempts together
    // Asked between short waits; true ends the wait with MailStoppedError.
    std::function<bool()> stopped;
};

// How long an attempt may go unanswered before the next address is tried as well.
inline constexpr int NEXT_ADDRESS_DELAY_MS = 250;

// A connected socket descriptor, non-blocking and close-on-exec, which the caller owns. Throws MailConnectionError
// ("Connection to ... timed out after N seconds.", "Could not connect to ...: reason", also
// when the lookups pending through request.lookups stay at their bound until the deadline)
// or MailStoppedError.
qintptr connect_tcp(const ConnectRequest &request, const QDeadlineTimer &deadline);

}  // namespace envelorix
