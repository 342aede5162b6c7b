#pragma once

// SIGTERM, SIGINT and SIGHUP (a log-out, a service manager's stop, kill, Ctrl+C in a
// terminal) would end the process at once, in the middle of a send and with its instance lock
// left behind. While an object of this class lives they reach the window thread instead, as a
// request to quit that the program handles like its own Quit.

#include <QObject>
#include <functional>
#include <signal.h>

class QSocketNotifier;

namespace envelorix {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // The program's first step: from here on the signals no longer end the process. What
    // comes before any object exists waits for the first one, which takes the signals over.
    static void catch_early();
    // on_signal runs on the thread that builds the object, from its event loop, once per
    // signal received, those caught early included. One object at a time in a process.
    explicit QuitSignals(std::function<void(int signal)> on_signal, QObject *parent = nullptr);
    // The signals go back to the handlers they had before.
    ~QuitSignals() override;

private:
    void _read_signals();

    std::function<void(int)> _on_signal;
    int _read_fd = -1;
    int _write_fd = -1;
    QSocketNotifier *_notifier = nullptr;
    struct sigaction _previous[3] = {};
    bool _installed[3] = {};
};

}  // namespace envelorix
