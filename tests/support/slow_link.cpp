/*
 * Relays TCP connections on loopback to a target port while delaying each direction by a fixed
 * time. start() binds and listens, optionally fills the listen queue with one connection it never
 * accepts, opens a wake pipe and starts the thread that runs _run(). _run() polls the wake pipe,
 * the listener and every relay's sockets: reads become timed chunks in a Direction, and each loop
 * pass first flushes whatever has come due. A source's end of stream becomes a shutdown of the
 * peer's write side once the bytes before it are sent. stop() wakes the loop through the pipe,
 * joins the thread and closes the descriptors.
 */
#include "tests/support/slow_link.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace envelorix::test {

namespace {

// Steady clock, so release times keep their order when the wall clock is changed.
qint64 now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps the descriptor's other status flags and adds only O_NONBLOCK.
void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int new_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Close-on-exec keeps the socket out of any process the test starts.
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
    return fd;
}

#ifndef MSG_NOSIGNAL
// Where the flag does not exist, passing 0 leaves send() as it is.
#define MSG_NOSIGNAL 0
#endif

sockaddr_in loopback(const QString &address, quint16 port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &result.sin_addr);
    return result;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
QString error_text(const char *what) { return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno))); }

// One direction of a relayed connection: chunks wait until their time, then the end.
struct Direction {
    int from = -1;
    int to = -1;
    // Release times never go down: the delay is constant and the clock is monotonic, so only the
    // front chunk needs checking.
    std::deque<std::pair<qint64, QByteArray>> due;  // release time, bytes
    qint64 end_at = -1;  // the source ended: pass the end on at this time
    bool ended = false;  // the end was passed on
    bool failed = false;

    // Reading stops once the source has ended or a send has failed.
    bool reading() const { return end_at < 0 && !failed; }
    bool finished() const { return ended || failed; }
    // The earliest time the loop must wake for this direction; -1 when nothing is pending.
    qint64 next_due() const {
        if (!due.empty()) return due.front().first;
        return end_at >= 0 && !ended ? end_at : -1;
    }

    // Writes what is due; true when it wants to write more as soon as the peer takes it.
    bool flush(qint64 now) {
        // A partial send keeps the unsent tail at the front. For example, a 100-byte chunk of
        // which send() takes 60 leaves 40 bytes, which go first on the next pass.
        while (!due.empty() && due.front().first <= now && !failed) {
            QByteArray &bytes = due.front().second;
            const ssize_t sent = ::send(to, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
            if (sent < 0) {
                // The peer's buffer is full: the caller then polls the socket for POLLOUT.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                failed = true;
                return false;
            }
            bytes.remove(0, sent);
            if (bytes.isEmpty()) due.pop_front();
        }
        // The write side is shut only when the queue is empty, so the end always follows every
        // byte that came before it.
        if (due.empty() && end_at >= 0 && end_at <= now && !ended) {
            ::shutdown(to, SHUT_WR);
            ended = true;
        }
        return false;
    }
};

// Owns both sockets and closes them when destroyed. Relays live in a std::list, so the Direction
// pointers taken during a pass stay valid while new relays are added.
struct Relay {
    int client = -1;
    int server = -1;
    Direction up, down;
    ~Relay() {
        ::close(client);
        ::close(server);
    }
    // A failure in either direction ends the whole relay, closing both sockets.
    bool finished() const { return (up.finished() && down.finished()) || up.failed || down.failed; }
};

}  // namespace

SlowLink::SlowLink(Options options) : _options(std::move(options)) {}

SlowLink::~SlowLink() { stop(); }

// Returns the error text of the first step that fails.
QString SlowLink::start() {
    _listener = new_socket();
    if (_listener < 0) return error_text("socket");
    const int on = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = loopback(_options.address, _options.port);
    if (::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) return error_text("bind");
    const bool hold_queue = _options.never_answers || _options.queue_full_ms > 0;
    // A queue of length 0 holds one connection: one made here and never accepted fills it.
    if (::listen(_listener, hold_queue ? 0 : 64) < 0) return error_text("listen");
    // With port 0 the system picks a free port, and getsockname reports which one.
    socklen_t length = sizeof(address);
    ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
    _port = ntohs(address.sin_port);
    if (hold_queue) {
        // The filler connects while the listener still blocks. The kernel completes the connection
        // without accept(), and it takes the single queue slot.
        _filler = new_socket();
        if (::connect(_filler, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) return error_text("connect");
    }
    set_non_blocking(_listener);
    // The thread polls the read end of this pipe; one byte written by stop() ends the loop.
    if (::pipe(_wake) < 0) return error_text("pipe");
    _thread = std::thread([this] { _run(); });
    return {};
}

// Every descriptor is closed and reset to -1, so a second call, such as the one from the
// destructor, does nothing.
void SlowLink::stop() {
    if (_thread.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(_wake[1], &byte, 1);
        _thread.join();
    }
    for (int *fd : {&_listener, &_filler, &_wake[0], &_wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void SlowLink::_run() {
    const qint64 started = now_ms();
    // Accepting starts only when the queue is not held.
    bool accepting = !_options.never_answers && _options.queue_full_ms <= 0;
    std::list<Relay> relays;
    // Reads up to 64 KiB at a time. For example, with delay_ms 200 a chunk read at 1000 ms is
    // released at 1200 ms; end of stream sets the time at which the end is passed on.
    const auto read_into = [this](Direction &direction, qint64 now) {
        char buffer[64 * 1024];
        const ssize_t got = ::recv(direction.from, buffer, sizeof(buffer), 0);
        if (got > 0) {
            direction.due.emplace_back(now + _options.delay_ms, QByteArray(buffer, got));
        } else if (got == 0) {
            direction.end_at = now + _options.delay_ms;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            direction.failed = true;
        }
    };
    for (;;) {
        qint64 now = now_ms();
        // Once queue_full_ms has passed, accepting the filler once frees its slot. With
        // never_answers this branch never runs.
        if (!accepting && !_options.never_answers && now >= started + _options.queue_full_ms) {
            // The queued connection leaves: the next SYN sent again finds room.
            ::close(::accept(_listener, nullptr, nullptr));
            accepting = true;
        }
        // Removing a relay runs its destructor, which closes its sockets.
        relays.remove_if([](const Relay &relay) { return relay.finished(); });
        std::vector<pollfd> polled{{_wake[0], POLLIN, 0}};
        if (accepting) polled.push_back({_listener, POLLIN, 0});
        // The 50 ms cap bounds how late the queue release above is checked.
        qint64 wait = 50;
        std::vector<std::pair<Direction *, short>> watched;
        for (Relay &relay : relays) {
            for (Direction *direction : {&relay.up, &relay.down}) {
                if (direction->reading()) {
                    polled.push_back({direction->from, POLLIN, 0});
                    watched.emplace_back(direction, POLLIN);
                }
                // Due bytes are flushed before poll; POLLOUT is watched only when the peer refused
                // more.
                if (direction->flush(now)) {
                    polled.push_back({direction->to, POLLOUT, 0});
                    watched.emplace_back(direction, POLLOUT);
                }
                const qint64 due = direction->next_due();
                // For example, a chunk due at 1200 with now at 1170 makes the wait 30 ms; an
                // overdue one makes it 0.
                if (due >= 0) wait = std::min(wait, std::max<qint64>(0, due - now));
            }
        }
        // Any poll error other than EINTR ends the thread.
        if (::poll(polled.data(), static_cast<nfds_t>(polled.size()), static_cast<int>(wait)) < 0 && errno != EINTR)
            return;
        // A wake byte returns at once; the relays list goes out of scope and its sockets are
        // closed.
        if (polled[0].revents) return;
        now = now_ms();
        // Walks polled in the order it was built: the wake pipe, the listener if accepting, then
        // each watched entry.
        size_t index = 1;
        if (accepting) {
            if (polled[index].revents & POLLIN) {
                // Accepts until the non-blocking listener has none left.
                for (int client; (client = ::accept(_listener, nullptr, nullptr)) >= 0;) {
                    const int server = new_socket();
                    sockaddr_in target = loopback(QStringLiteral("127.0.0.1"), _options.target_port);
                    // The server socket still blocks here, so the connect to the target completes
                    // before the relay exists; if it fails, the client is dropped.
                    if (::connect(server, reinterpret_cast<sockaddr *>(&target), sizeof(target)) < 0) {
                        ::close(server);
                        ::close(client);
                        continue;
                    }
                    set_non_blocking(client);
                    set_non_blocking(server);
                    const int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                    Relay &relay = relays.emplace_back();
                    relay.client = client;
                    relay.server = server;
                    // up carries client to server, down carries server to client.
                    relay.up.from = relay.down.to = client;
                    relay.up.to = relay.down.from = server;
                    // Atomic, because connections() reads it from another thread.
                    ++_connections;
                }
            }
            ++index;
        }
        // Readiness for POLLOUT only ends the wait; the next pass flushes.
        for (size_t i = 0; i < watched.size(); ++i, ++index) {
            if (polled[index].revents == 0) continue;
            if (watched[i].second == POLLIN) read_into(*watched[i].first, now);
        }
        // Writes happen at the top of the loop, where what is due is flushed.
    }
}

}  // namespace envelorix::test
