#include "envelorix/mail/tcp_connect.h"

#include "envelorix/core/file_descriptor.h"
#include "envelorix/mail/mail_deadline.h"
#include "envelorix/mail/mail_errors.h"

#include <QUrl>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace envelorix {

namespace {

const QString NOT_FOUND_TEXT = QStringLiteral("Host not found");

[[noreturn]] void fail_timed_out(const ConnectRequest &request) {
    throw MailConnectionError(QStringLiteral("Connection to %1 timed out after %2 seconds.")
                                  .arg(request.peer)
                                  .arg(seconds_text(request.timeout_ms)));
}

[[noreturn]] void fail_stopped(const ConnectRequest &request) {
    throw MailStoppedError(QStringLiteral("Stopped while waiting for %1.").arg(request.peer));
}

bool stop_requested(const ConnectRequest &request) { return request.stopped && request.stopped(); }

QString system_error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// RFC 8305 (4): the families take turns, the system's first choice first.
QList<QHostAddress> interleaved(const QList<QHostAddress> &addresses) {
    if (addresses.isEmpty()) return {};
    const auto first_family = addresses.front().protocol();
    QList<QHostAddress> first, other;
    for (const QHostAddress &address : addresses) (address.protocol() == first_family ? first : other) << address;
    QList<QHostAddress> result;
    for (qsizetype i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) result << first[i];
        if (i < other.size()) result << other[i];
    }
    return result;
}

struct Attempt {
    FileDescriptor socket;
    QHostAddress address;
};

// Starts a non-blocking connection. Gives the descriptor, still connecting or already
// connected, or sets error.
FileDescriptor start_attempt(const QHostAddress &address, quint16 port, bool &connected, int &error) {
    connected = false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        auto *ip6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        ip6->sin6_family = AF_INET6;
        ip6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&ip6->sin6_addr, bytes.c, sizeof(bytes.c));
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            ip6->sin6_scope_id = numeric ? index : if_nametoindex(scope.toLocal8Bit().constData());
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto *ip4 = reinterpret_cast<sockaddr_in *>(&storage);
        ip4->sin_family = AF_INET;
        ip4->sin_port = htons(port);
        ip4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    // Close-on-exec from its creation: a process started meanwhile on another thread never
    // inherits the connection.
#ifdef SOCK_CLOEXEC
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
#else
    FileDescriptor socket(::socket(family, SOCK_STREAM, 0));
    if (socket.valid()) {
        ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
        ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    }
#endif
    if (!socket.valid()) {
        error = errno;
        return {};
    }
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
    int result = 0;
    do {
        result = ::connect(socket.get(), reinterpret_cast<sockaddr *>(&storage), length);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
        connected = true;
        return socket;
    }
    if (errno == EINPROGRESS) return socket;
    error = errno;
    return {};
}

// Whether the machine has an address other than loopback, as AI_ADDRCONFIG counts them.
bool has_address_besides_loopback() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return true;  // not known: AI_ADDRCONFIG judges for itself
    bool found = false;
    for (const ifaddrs *entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto *ip4 = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            found = (ntohl(ip4->sin_addr.s_addr) >> 24) != 127;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto *ip6 = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            found = !IN6_IS_ADDR_LOOPBACK(&ip6->sin6_addr);
        }
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

NameLookup system_name_lookup(const QString &host) {
    QHostAddress literal;
    if (literal.setAddress(host)) return {{literal}, {}};
    const QByteArray name = QUrl::toAce(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Where the machine has only loopback, AI_ADDRCONFIG can leave nothing to find (the
    // system counts no family as configured); elsewhere it keeps addresses of families the
    // machine cannot reach. The one answer is final: a name that does not exist costs one wait.
    hints.ai_flags = has_address_besides_loopback() ? AI_ADDRCONFIG : 0;
    addrinfo *found = nullptr;
    const int result = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (result != 0) {
        const bool not_found = result == EAI_NONAME || result == EAI_FAIL
#ifdef EAI_NODATA
                               || result == EAI_NODATA
#endif
            ;
        return {{}, not_found ? NOT_FOUND_TEXT : QString::fromLocal8Bit(::gai_strerror(result))};
    }
    NameLookup lookup;
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        QHostAddress address;
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) address.setAddress(entry->ai_addr);
        if (!address.isNull() && !lookup.addresses.contains(address)) lookup.addresses << address;
    }
    ::freeaddrinfo(found);
    if (lookup.addresses.isEmpty()) lookup.error = NOT_FOUND_TEXT;
    return lookup;
}

// --- Shared lookups ---------------------------------------------------------------------------

namespace {

// One pending lookup: its thread fills it, every connection waiting for the name reads it.
struct PendingLookup {
    bool done = false;
    NameLookup result;
};

}  // namespace

struct NameLookups::Shared {
    NameResolver resolver;
    int max_pending = MAX_PENDING_NAME_LOOKUPS;
    std::mutex mutex;
    std::condition_variable changed;  // a lookup was answered
    std::map<QString, std::shared_ptr<PendingLookup>> pending;  // by host name in lower case
};

NameLookups::NameLookups(NameResolver resolver, int max_pending) : _shared(std::make_shared<Shared>()) {
    _shared->resolver = std::move(resolver);
    _shared->max_pending = std::max(1, max_pending);
}

int NameLookups::pending() const {
    const std::lock_guard lock(_shared->mutex);
    return int(_shared->pending.size());
}

NameLookups system_name_lookups() {
    static const NameLookups lookups{NameResolver(system_name_lookup)};
    return lookups;
}

// Waits for the answer of request.host, joining its pending lookup or starting one.
struct LookupWait {
    static NameLookup wait(const ConnectRequest &request, const QDeadlineTimer &deadline) {
        const std::shared_ptr<NameLookups::Shared> shared = request.lookups._shared;
        const QString key = request.host.toLower();
        std::shared_ptr<PendingLookup> lookup;
        for (;;) {
            {
                std::unique_lock lock(shared->mutex);
                if (!lookup) lookup = _join_or_start(shared, key, request);
                const auto slice = std::chrono::milliseconds(stop_slice_ms(deadline));
                if (lookup) {
                    if (shared->changed.wait_for(lock, slice, [&] { return lookup->done; })) return lookup->result;
                } else {
                    // The bound is reached: a slot frees when some lookup is answered.
                    shared->changed.wait_for(lock, slice);
                }
            }
            if (stop_requested(request)) fail_stopped(request);
            if (!deadline.hasExpired()) continue;
            if (lookup) fail_timed_out(request);
            throw MailConnectionError(
                QStringLiteral("Could not connect to %1: the system's resolver has not answered %2 earlier name "
                               "lookups yet, and no more are asked for until it does.")
                    .arg(request.peer)
                    .arg(shared->max_pending));
        }
    }

private:
    // With the mutex held: the pending lookup of key, a new one, or none when the bound is reached.
    static std::shared_ptr<PendingLookup> _join_or_start(const std::shared_ptr<NameLookups::Shared> &shared,
                                                         const QString &key, const ConnectRequest &request) {
        if (const auto it = shared->pending.find(key); it != shared->pending.end()) return it->second;
        if (int(shared->pending.size()) >= shared->max_pending) return nullptr;
        auto lookup = std::make_shared<PendingLookup>();
        try {
            // The thread keeps what it uses alive, and may outlive every connection waiting.
            std::thread([shared, lookup, key, host = request.host] {
                NameLookup result;
                try {
                    result = shared->resolver(host);
                } catch (const std::exception &error) {
                    result = {{}, QString::fromLocal8Bit(error.what())};
                } catch (...) {
                    result = {{}, NOT_FOUND_TEXT};
                }
                const std::lock_guard lock(shared->mutex);
                lookup->result = std::move(result);
                lookup->done = true;
                if (const auto it = shared->pending.find(key); it != shared->pending.end() && it->second == lookup)
                    shared->pending.erase(it);
                shared->changed.notify_all();
            }).detach();
        } catch (const std::system_error &error) {
            throw MailConnectionError(
                QStringLiteral("Could not connect to %1: %2").arg(request.peer, QString::fromLocal8Bit(error.what())));
        }
        shared->pending.emplace(key, lookup);
        return lookup;
    }
};

qintptr connect_tcp(const ConnectRequest &request, const QDeadlineTimer &deadline) {
    QHostAddress literal;
    NameLookup lookup;
    if (literal.setAddress(request.host)) {
        lookup.addresses << literal;
    } else {
        lookup = LookupWait::wait(request, deadline);
    }
    const QList<QHostAddress> addresses = interleaved(lookup.addresses);
    if (addresses.isEmpty()) {
        throw MailConnectionError(QStringLiteral("Could not connect to %1: %2")
                                      .arg(request.peer, lookup.error.isEmpty() ? NOT_FOUND_TEXT : lookup.error));
    }

    std::vector<Attempt> attempts;  // started and not yet answered
    qsizetype next = 0;
    QDeadlineTimer next_start(0);
    QString last_error;
    for (;;) {
        if (stop_requested(request)) fail_stopped(request);
        if (deadline.hasExpired()) fail_timed_out(request);
        if (next < addresses.size() && (attempts.empty() || next_start.hasExpired())) {
            const QHostAddress &address = addresses[next++];
            bool connected = false;
            int error = 0;
            FileDescriptor socket = start_attempt(address, request.port, connected, error);
            if (connected) return socket.release();
            if (socket.get() < 0) {
                last_error = system_error_text(error);
                next_start = QDeadlineTimer(0);
            } else {
                attempts.push_back({std::move(socket), address});
                next_start = QDeadlineTimer(NEXT_ADDRESS_DELAY_MS);
            }
            continue;
        }
        if (attempts.empty()) {
            throw MailConnectionError(QStringLiteral("Could not connect to %1: %2").arg(request.peer, last_error));
        }
        int wait = stop_slice_ms(deadline);
        if (next < addresses.size()) wait = std::min(wait, remaining_ms(next_start));
        std::vector<pollfd> polled;
        for (const Attempt &attempt : attempts) polled.push_back({attempt.socket.get(), POLLOUT, 0});
        const int ready = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), wait);
        if (ready < 0 && errno != EINTR) {
            throw MailConnectionError(
                QStringLiteral("Could not connect to %1: %2").arg(request.peer, system_error_text(errno)));
        }
        if (ready <= 0) continue;  // a slice ran out, or a signal came: the attempts go on
        std::vector<Attempt> still_waiting;
        for (size_t i = 0; i < attempts.size(); ++i) {
            if (polled[i].revents == 0) {
                still_waiting.push_back(std::move(attempts[i]));
                continue;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(polled[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
            if (error == 0 && (polled[i].revents & POLLOUT)) return attempts[i].socket.release();
            last_error = system_error_text(error ? error : ECONNREFUSED);
            // A refusal is an answer: the next address need not wait for the delay.
            next_start = QDeadlineTimer(0);
        }
        attempts = std::move(still_waiting);
    }
}

}  // namespace envelorix
