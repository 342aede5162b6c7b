#pragma once

// A run that fails after it has done part of its work (mails sent, files moved, messages
// saved) still tells what it did: the runner hands its statistics up with the error, and the
// run record, the summary and the totals count them.

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"

#include <QString>
#include <exception>
#include <functional>
#include <utility>

namespace envelorix {

// A run that fails because a folder it works in is not there (its drive pulled or its daemon
// gone, a share dropped, the folder removed): its text names the folder alone, one text per
// folder whatever the system answered, so that one pull opens one incident; the system's
// reason goes with it, into the incident and the event of its failure report.
class FolderGoneError : public AppError {
public:
    FolderGoneError(const QString &message, QString reason, ErrorKind kind = ErrorKind::NotFound)
        : AppError(message, kind), _reason(std::move(reason)) {}
    const QString &reason() const noexcept { return _reason; }

private:
    QString _reason;
};

class RunFailedPartway : public std::exception {
public:
    // `summary`, in the interface language, says what was done; empty when nothing worth a
    // word was (the statistics still count what there is).
    RunFailedPartway(std::exception_ptr cause, Json stats, QString summary)
        : _cause(std::move(cause)), _stats(std::move(stats)), _summary(std::move(summary)) {}
    const char *what() const noexcept override { return "the run failed part-way"; }
    const std::exception_ptr &cause() const noexcept { return _cause; }
    const Json &stats() const noexcept { return _stats; }
    const QString &summary() const noexcept { return _summary; }

private:
    std::exception_ptr _cause;
    Json _stats;
    QString _summary;
};

// Runs `body`; an error it raises leaves with what `done` (statistics, summary) says the run
// did before it. Should `done` give no statistics (nothing was done) or fail, the error leaves
// as it was.
template <class Body, class Done>
auto keeping_done_work(Body &&body, Done &&done) -> decltype(body()) {
    try {
        return body();
    } catch (const RunFailedPartway &) {
        throw;
    } catch (...) {
        const std::exception_ptr cause = std::current_exception();
        std::pair<Json, QString> work;
        try {
            work = done();
        } catch (...) {
        }
        if (!work.first.is_object()) std::rethrow_exception(cause);
        throw RunFailedPartway(cause, std::move(work.first), std::move(work.second));
    }
}

// While it lives, an error that leaves its scope first writes `stats()`, what the run did so
// far, into `*done` (nothing without `done`).
class DoneWorkOnFailure {
public:
    DoneWorkOnFailure(Json *done, std::function<Json()> stats) : _done(done), _stats(std::move(stats)) {}
    DoneWorkOnFailure(const DoneWorkOnFailure &) = delete;
    DoneWorkOnFailure &operator=(const DoneWorkOnFailure &) = delete;
    ~DoneWorkOnFailure() {
        if (!_done || std::uncaught_exceptions() <= _exceptions) return;
        try {
            *_done = _stats();
        } catch (...) {  // never a second exception while one is on its way
        }
    }

private:
    Json *_done;
    std::function<Json()> _stats;
    const int _exceptions = std::uncaught_exceptions();
};

}  // namespace envelorix
