#pragma once

// Reads of the store that can take long (sums over a large history) leave the window thread:
// each runs on a thread of its own and hands a continuation back to the window thread, where
// it runs in order with the window's other events. The owner waits for the threads when it
// goes, so no read outlives the window that asked for it.

#include <QObject>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace envelorix {

class BackgroundReads {
public:
    using Continuation = std::function<void()>;
    explicit BackgroundReads(QObject *context) : _context(context) {}
    ~BackgroundReads();
    BackgroundReads(const BackgroundReads &) = delete;
    BackgroundReads &operator=(const BackgroundReads &) = delete;

    // `read` runs on a new thread and must not throw; what it returns runs on the context's thread.
    void start(std::function<Continuation()> read);

private:
    struct Read {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    QObject *_context;  // outlives the threads: its owner joins them first
    std::list<Read> _reads;  // touched by the owner's thread only
};

}  // namespace envelorix
