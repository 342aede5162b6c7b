#pragma once

// Runs the wizard's connection tests one at a time as worker jobs: a request number tells
// the current result from a stale one, and a watchdog stops waiting when a server stays
// silent. A job still running when the dialog goes ends on its own, or at once when the
// program quits; its answer is dropped.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace envelorix {

// One connection test or test e-mail: what it is for, what to run, what to show meanwhile.
struct TestAction {
    QString key;  // "smtp" or "imap"
    // The success text; throws on failure. `quitting` turns true when the program quits: the
    // action's waits end then, rather than the quit waiting for a server that stays silent.
    std::function<QString(const std::function<bool()> &quitting)> run;
    QString progress_message;
    // Removed from every text the action reports, in case a server echoes it.
    QString secret;
};

struct TestResult {
    QString status;  // "success" or "failure"
    QString detail;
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
