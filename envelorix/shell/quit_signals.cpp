#include "envelorix/shell/quit_signals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace envelorix {

namespace {

constexpr int HANDLED_SIGNALS[3] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the socket pair; the handler may only touch what is safe in a signal
// handler: a lock-free atomic, write() and errno.
std::atomic<int> signal_write_fd{-1};

void on_quit_signal(int signal) {
    const int saved_errno = errno;
    const int fd = signal_write_fd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // Non-blocking: a flood of signals fills the buffer and the rest are dropped, which
        // loses nothing, since one request to quit is as good as many.
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = saved_errno;
}

// The socket pair and the handlers the signals had before, while no object owns them.
struct Caught {
    int read_fd = -1;
    int write_fd = -1;
    struct sigaction previous[3] = {};
    bool installed[3] = {};
};
Caught caught_early;
bool early = false;

// Creates the pair and sends the signals to it; false when there is no pair.
bool catch_signals(Caught &caught) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        // Without the pair the signals keep their default action, as before.
        qWarning("Signals to quit are not handled: %s", qPrintable(qt_error_string(errno)));
        return false;
    }
    caught.read_fd = fds[0];
    caught.write_fd = fds[1];
    signal_write_fd.store(caught.write_fd);
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        caught.installed[i] = ::sigaction(HANDLED_SIGNALS[i], &action, &caught.previous[i]) == 0;
    return true;
}

}  // namespace

void QuitSignals::catch_early() {
    static_assert(std::atomic<int>::is_always_lock_free);
    if (early || signal_write_fd.load() >= 0) return;
    early = catch_signals(caught_early);
}

QuitSignals::QuitSignals(std::function<void(int)> on_signal, QObject *parent)
    : QObject(parent), _on_signal(std::move(on_signal)) {
    Caught caught;
    if (early) {
        // A signal that came meanwhile waits in the pair: the notifier sees it at once.
        caught = std::exchange(caught_early, Caught{});
        early = false;
    } else if (!catch_signals(caught)) {
        return;
    }
    _read_fd = caught.read_fd;
    _write_fd = caught.write_fd;
    for (int i = 0; i < 3; ++i) {
        _previous[i] = caught.previous[i];
        _installed[i] = caught.installed[i];
    }
    _notifier = new QSocketNotifier(_read_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &QuitSignals::_read_signals);
}

QuitSignals::~QuitSignals() {
    for (int i = 0; i < 3; ++i)
        if (_installed[i]) ::sigaction(HANDLED_SIGNALS[i], &_previous[i], nullptr);
    signal_write_fd.store(-1);
    delete _notifier;
    if (_read_fd >= 0) ::close(_read_fd);
    if (_write_fd >= 0) ::close(_write_fd);
}

void QuitSignals::_read_signals() {
    unsigned char numbers[64];
    for (;;) {
        const ssize_t count = ::read(_read_fd, numbers, sizeof numbers);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) continue;
            return;
        }
        for (ssize_t i = 0; i < count; ++i)
            if (_on_signal) _on_signal(numbers[i]);
    }
}

}  // namespace envelorix
