#pragma once

// How far a long piece of work on a worker thread has come, and the user's request to stop
// it. The worker writes, the window thread reads; nothing here blocks.

#include "envelorix/core/errors.h"

#include <QString>
#include <atomic>

namespace envelorix {

class WorkProgress {
public:
    void set_total(qint64 total) { _total.store(total, std::memory_order_relaxed); }
    void set_done(qint64 done) { _done.store(done, std::memory_order_relaxed); }
    qint64 total() const { return _total.load(std::memory_order_relaxed); }
    qint64 done() const { return _done.load(std::memory_order_relaxed); }

    void cancel() { _cancelled.store(true); }
    bool cancelled() const { return _cancelled.load(); }
    // Ends the work by an AppError of kind Cancelled when the user asked for it. Called only
    // before anything is written, so a cancelled piece of work leaves no trace.
    void check() const {
        if (cancelled()) throw AppError(QStringLiteral("Cancelled."), ErrorKind::Cancelled);
    }

    // What the work is doing now, as its owner numbers the steps.
    void set_phase(int phase) { _phase.store(phase, std::memory_order_relaxed); }
    int phase() const { return _phase.load(std::memory_order_relaxed); }

    // Once the work writes, it runs to its end: the window no longer offers to cancel.
    void start_writing() { _writing.store(true); }
    bool writing() const { return _writing.load(); }

private:
    std::atomic<qint64> _total{0};
    std::atomic<qint64> _done{0};
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _writing{false};
    std::atomic<int> _phase{0};
};

// Checks the progress when there is one.
inline void check_progress(const WorkProgress *progress) {
    if (progress) progress->check();
}

}  // namespace envelorix
