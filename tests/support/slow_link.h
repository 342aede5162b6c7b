#pragma once

// A slow network on loopback, for tests and benchmarks of mail over distant links. A relay
// listens on a loopback address of its own and passes every connection on to a port on
// 127.0.0.1 (a real mail server), holding each chunk of bytes for delay_ms in each direction
// and passing the end of a direction on after the bytes before it. Its listening queue can be
// kept full for a while, or for ever: Linux then drops the client's SYN, which the client
// sends again a second later (then every second, or after three and seven seconds on kernels
// without tcp_syn_linear_timeouts), as when a packet is lost; kept full for ever, the address
// never answers. It runs on a thread of its own, so it works under
// code that blocks the test's thread.

#include <QString>

#include <atomic>
#include <memory>
#include <thread>

namespace envelorix::test {

class SlowLink {
public:
    struct Options {
        quint16 target_port = 0;                    // on 127.0.0.1
        QString address = QStringLiteral("127.0.0.1");  // where the relay listens
        quint16 port = 0;                           // 0: a free one
        int delay_ms = 0;                           // added to each direction
        int queue_full_ms = 0;                      // from start(): SYNs are dropped until then
        bool never_answers = false;                 // the queue stays full: nothing connects
    };

    explicit SlowLink(Options options);
    ~SlowLink();
    SlowLink(const SlowLink &) = delete;
    SlowLink &operator=(const SlowLink &) = delete;

    // Empty on success, else what went wrong.
    QString start();
    void stop();
    quint16 port() const { return _port; }
    // Connections relayed so far.
    int connections() const { return _connections.load(); }

private:
    void _run();

    Options _options;
    int _listener = -1;
    int _filler = -1;  // the connection that keeps the queue full
    int _wake[2] = {-1, -1};
    quint16 _port = 0;
    std::atomic<int> _connections{0};
    std::thread _thread;
};

}  // namespace envelorix::test
