#include "envelorix/shell/background_reads.h"

#include <QMetaObject>

namespace envelorix {

BackgroundReads::~BackgroundReads() {
    for (Read &read : _reads)
        if (read.thread.joinable()) read.thread.join();
}

void BackgroundReads::start(std::function<Continuation()> read) {
    // Threads that have ended are joined as new ones start.
    for (auto it = _reads.begin(); it != _reads.end();) {
        if (*it->done) {
            it->thread.join();
            it = _reads.erase(it);
        } else {
            ++it;
        }
    }
    Read &entry = _reads.emplace_back();
    entry.thread = std::thread([read = std::move(read), context = _context, done = entry.done] {
        Continuation next = read();
        // Queued for the context's thread; a context gone before it runs drops it.
        if (next) QMetaObject::invokeMethod(context, std::move(next), Qt::QueuedConnection);
        *done = true;
    });
}

}  // namespace envelorix
