// The system's name lookups under the transport, with the C library's resolver stood in for by
// this program's own getaddrinfo and getifaddrs (they take the place of the library's for every
// caller in the process): a host that does not exist costs one resolver wait and is reported as
// not found; a lookup that never returns is shared by every connection waiting for the same
// name, and the lookups pending at once stay few, a connection beyond them failing within its
// deadline with a text that says why.

#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_transport.h"
#include "envelorix/mail/tcp_connect.h"

#include <QElapsedTimer>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace envelorix;

namespace {

// What the stand-in resolver does and saw. Names ending in ".test" are its own; every other
// name goes to the C library.
struct FakeResolver {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> calls;  // by name
    int running = 0;                   // calls not yet returned
    int most_running = 0;
    bool hanging_released = false;
    int missing_delay_ms = 0;
    // What getifaddrs says: nothing faked, a machine with a network address, or loopback only.
    enum class Interfaces { real, with_address, loopback_only } interfaces = Interfaces::real;

    int calls_of(const std::string &name) {
        const std::lock_guard lock(mutex);
        return calls[name];
    }
    int most() {
        const std::lock_guard lock(mutex);
        return most_running;
    }
    void reset() {
        const std::lock_guard lock(mutex);
        calls.clear();
        most_running = running;
        hanging_released = false;
        missing_delay_ms = 0;
        interfaces = Interfaces::real;
    }
    // Ends every hanging call and waits until none is left running.
    bool release_all(int timeout_ms) {
        std::unique_lock lock(mutex);
        hanging_released = true;
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return running == 0; });
    }
};

FakeResolver &fake() {
    static auto *resolver = new FakeResolver;
    return *resolver;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

using GetAddrInfo = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
using GetIfAddrs = int (*)(ifaddrs **);
using FreeIfAddrs = void (*)(ifaddrs *);

GetAddrInfo real_getaddrinfo() { return reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo")); }

// The interfaces of a faked machine: loopback, and a documentation address on eth0 when it
// has one.
struct FakeInterfaces {
    sockaddr_in loopback_address{};
    sockaddr_in network_address{};
    ifaddrs loopback{};
    ifaddrs network{};
    char lo_name[3] = "lo";
    char eth_name[5] = "eth0";
    FakeInterfaces() {
        loopback_address.sin_family = AF_INET;
        loopback_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        network_address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "192.0.2.10", &network_address.sin_addr);
        loopback.ifa_name = lo_name;
        loopback.ifa_flags = 0x8 /* IFF_LOOPBACK */ | 0x1 /* IFF_UP */;
        loopback.ifa_addr = reinterpret_cast<sockaddr *>(&loopback_address);
        network.ifa_name = eth_name;
        network.ifa_flags = 0x1;
        network.ifa_addr = reinterpret_cast<sockaddr *>(&network_address);
    }
};

FakeInterfaces &fake_interfaces() {
    static auto *interfaces = new FakeInterfaces;
    return *interfaces;
}

}  // namespace

// The stand-ins themselves, in place of the C library's for the whole program.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **found) {
    const std::string name = node ? node : "";
    if (!ends_with(name, ".test")) return real_getaddrinfo()(node, service, hints, found);
    FakeResolver &resolver = fake();
    std::unique_lock lock(resolver.mutex);
    ++resolver.calls[name];
    ++resolver.running;
    resolver.most_running = std::max(resolver.most_running, resolver.running);
    int result = EAI_NONAME;
    if (ends_with(name, ".hangs.test")) {
        resolver.changed.wait(lock, [&] { return resolver.hanging_released; });
    } else if (name == "missing.test") {
        resolver.changed.wait_for(lock, std::chrono::milliseconds(resolver.missing_delay_ms), [] { return false; });
    } else if (name == "addrconfig-hides.test" && !(hints && (hints->ai_flags & AI_ADDRCONFIG))) {
        // A name that only the lookup without AI_ADDRCONFIG finds on a loopback-only machine.
        addrinfo numeric{};
        numeric.ai_flags = AI_NUMERICHOST;
        numeric.ai_socktype = SOCK_STREAM;
        lock.unlock();
        result = real_getaddrinfo()("127.0.0.1", service, &numeric, found);
        lock.lock();
    }
    --resolver.running;
    resolver.changed.notify_all();
    return result;
}

extern "C" int getifaddrs(ifaddrs **list) noexcept {
    const auto interfaces = fake().interfaces;
    if (interfaces == FakeResolver::Interfaces::real)
        return reinterpret_cast<GetIfAddrs>(::dlsym(RTLD_NEXT, "getifaddrs"))(list);
    FakeInterfaces &faked = fake_interfaces();
    faked.loopback.ifa_next = interfaces == FakeResolver::Interfaces::with_address ? &faked.network : nullptr;
    *list = &faked.loopback;
    return 0;
}

extern "C" void freeifaddrs(ifaddrs *list) noexcept {
    if (list == &fake_interfaces().loopback) return;
    reinterpret_cast<FreeIfAddrs>(::dlsym(RTLD_NEXT, "freeifaddrs"))(list);
}

namespace {

// Opens a plain connection to host (nothing listens on port 9 of anything the fake gives) and
// gives the failure text and how long it took.
std::pair<QString, qint64> open_failure(const QString &host, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    SslTransport transport;
    try {
        transport.open(host, 9, false, timeout_ms);
    } catch (const AppError &error) {
        return {error.message(), clock.elapsed()};
    }
    return {QStringLiteral("<connected>"), clock.elapsed()};
}

// Opens connections to the hosts, all at once, each on a thread of its own.
std::vector<std::pair<QString, qint64>> open_all(const QStringList &hosts, int timeout_ms) {
    std::vector<std::pair<QString, qint64>> results(hosts.size());
    std::vector<std::thread> threads;
    for (qsizetype i = 0; i < hosts.size(); ++i)
        threads.emplace_back([&results, &hosts, i, timeout_ms] { results[i] = open_failure(hosts[i], timeout_ms); });
    for (std::thread &thread : threads) thread.join();
    return results;
}

}  // namespace

class TestNameLookups : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { fake().reset(); }
    void cleanup() {
        QVERIFY(fake().release_all(10000));
        // The lookup threads note their end just after the resolver returned.
        QTest::qWait(200);
        fake().reset();
    }

    void a_missing_host_costs_one_resolver_wait_data();
    void a_missing_host_costs_one_resolver_wait();
    void a_loopback_only_machine_still_finds_its_names();
    void connections_share_the_pending_lookup_of_their_host();
    void pending_lookups_are_bounded();
};

void TestNameLookups::a_missing_host_costs_one_resolver_wait_data() {
    QTest::addColumn<int>("interfaces");
    QTest::newRow("machine with a network address") << int(FakeResolver::Interfaces::with_address);
    QTest::newRow("machine with loopback only") << int(FakeResolver::Interfaces::loopback_only);
}

// The resolver takes 2 s to say the name does not exist; the connection may wait 3.5 s. Asked
// twice, the answer would come after the deadline, as a time-out.
void TestNameLookups::a_missing_host_costs_one_resolver_wait() {
    QFETCH(int, interfaces);
    fake().interfaces = FakeResolver::Interfaces(interfaces);
    fake().missing_delay_ms = 2000;
    const auto [failure, elapsed] = open_failure(QStringLiteral("missing.test"), 3500);
    QCOMPARE(failure, QStringLiteral("Could not connect to missing.test:9: Host not found"));
    QCOMPARE(fake().calls_of("missing.test"), 1);
    QVERIFY2(elapsed >= 2000, qPrintable(QString::number(elapsed)));
}

// Where the machine has no address but loopback, a lookup with AI_ADDRCONFIG can find nothing
// at all; the lookup there is made without it.
void TestNameLookups::a_loopback_only_machine_still_finds_its_names() {
    fake().interfaces = FakeResolver::Interfaces::loopback_only;
    const NameLookup lookup = system_name_lookup(QStringLiteral("addrconfig-hides.test"));
    QCOMPARE(lookup.error, QString());
    QCOMPARE(lookup.addresses, QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))});
}

// Six connections to a host whose lookup never returns, then six more after the first ones
// gave up: the system is asked once, and each connection ends at its own deadline.
void TestNameLookups::connections_share_the_pending_lookup_of_their_host() {
    const QStringList hosts(6, QStringLiteral("mail.hangs.test"));
    for (int wave = 0; wave < 2; ++wave) {
        for (const auto &[failure, elapsed] : open_all(hosts, 1500)) {
            QCOMPARE(failure, QStringLiteral("Connection to mail.hangs.test:9 timed out after 2 seconds."));
            QVERIFY2(elapsed >= 1500, qPrintable(QString::number(elapsed)));
        }
        QCOMPARE(fake().calls_of("mail.hangs.test"), 1);
    }
    QCOMPARE(fake().most(), 1);
}

// Twelve hosts whose lookups never return, all at once: no more than the bound are asked for,
// and a connection that finds the bound reached fails within its deadline and says why.
void TestNameLookups::pending_lookups_are_bounded() {
    QStringList hosts;
    for (int i = 0; i < 12; ++i) hosts << QStringLiteral("mail%1.hangs.test").arg(i);
    int timed_out = 0, refused = 0;
    for (const auto &[failure, elapsed] : open_all(hosts, 1500)) {
        if (failure.contains(QStringLiteral(" timed out after 2 seconds."))) {
            ++timed_out;
        } else {
            ++refused;
            QVERIFY2(failure.contains(QStringLiteral("name lookups")), qPrintable(failure));
        }
        // Within its deadline, give or take a busy machine's scheduling.
        QVERIFY2(elapsed < 1500 + 3000, qPrintable(QString::number(elapsed)));
    }
    QVERIFY2(fake().most() <= MAX_PENDING_NAME_LOOKUPS, qPrintable(QString::number(fake().most())));
    QCOMPARE(timed_out, MAX_PENDING_NAME_LOOKUPS);
    QCOMPARE(refused, 12 - MAX_PENDING_NAME_LOOKUPS);
}

QTEST_GUILESS_MAIN(TestNameLookups)
#include "tst_name_lookups.moc"
