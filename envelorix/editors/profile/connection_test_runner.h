#pragma once

// Runs the wizard's connection tests one at a time on worker threads: a request number
// tells the current result from a stale one, a watchdog stops waiting when a server stays
// silent, and a process-wide owner keeps every started thread alive until it has finished,
// also after the dialog that started it is gone.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

class QThread;

namespace envelorix {

// One connection test or test e-mail: what it is for, what to run, what to show meanwhile.
struct TestAction {
    QString key;  // "smtp" or "imap"
    std::function<QString()> run;  // the success text; throws on failure
    QString progress_message;
    // Removed from every text the action reports, in case a server echoes it.
    QString secret;
};

struct TestResult {
    QString status;  // "success" or "failure"
    QString detail;
};

// Runs one action on its thread and reports once.
class TestWorker : public QObject {
    Q_OBJECT
public:
    TestWorker(int request_id, TestAction action);
    void run();

Q_SIGNALS:
    void finished(int request_id, const QString &key, const QString &status, const QString &detail);

private:
    int _request_id;
    TestAction _action;
};

// Keeps every started test thread until it has finished. Used on the GUI thread only.
class TestThreadOwner {
public:
    static TestThreadOwner &instance();

    // Takes the thread (which has no parent) and deletes it once it has finished.
    void adopt(QThread *thread);
    int running_count() const { return int(_threads.size()); }
    // Waits at most timeout_ms in all for the threads still running; true when none is left.
    // A thread still running afterwards is left alone, never destroyed.
    bool wait_for_all(int timeout_ms);

    // How long quitting the program waits for running tests.
    static constexpr int QUIT_WAIT_MS = 3000;

private:
    TestThreadOwner() = default;
    std::set<QThread *> _threads;
    bool _quit_hook_installed = false;
};

class ConnectionTestRunner : public QObject {
    Q_OBJECT
public:
    // The watchdog waits the mail service's own time-out plus two seconds.
    explicit ConnectionTestRunner(int test_timeout_seconds, QObject *parent = nullptr);

    bool busy() const { return _busy; }
    std::optional<int> active_request() const { return _active_request; }
    std::optional<TestResult> result(const QString &key) const;
    int watchdog_interval_ms() const { return _watchdog.interval(); }
    void set_watchdog_interval_ms(int interval_ms) { _watchdog.setInterval(interval_ms); }

    // Starts the first action and keeps the others to run after it; ignored while busy.
    void start(std::deque<TestAction> actions);
    void clear_results(const QStringList &keys);
    // The recorded results, SMTP first, as the details box shows them, each status in the
    // words `status_label` gives it.
    QString detail_text(const std::function<QString(const QString &status)> &status_label) const;
    // After the dialog has accepted or rejected: later results and time-outs change nothing.
    void stop();

Q_SIGNALS:
    void busy_changed(bool busy, const QString &message);
    void result_recorded(const QString &key);
    void results_cleared(const QStringList &keys);

private:
    void _start_action(TestAction action);
    void _handle_result(int request_id, const QString &key, const QString &status, const QString &detail);
    void _handle_timeout();
    void _record(const QString &key, const QString &status, const QString &detail);
    void _set_busy(bool busy, const QString &message = QString());

    int _test_timeout_seconds;
    int _request_counter = 0;
    std::optional<int> _active_request;
    QString _active_key;
    bool _busy = false;
    bool _closing = false;
    std::deque<TestAction> _pending;
    std::map<QString, TestResult> _results;
    QTimer _watchdog;
};

}  // namespace envelorix
