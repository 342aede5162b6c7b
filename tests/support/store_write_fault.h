#pragma once

// A full disk under the store, on demand: an SQLite file layer wrapped around the default
// one and made the default, so every connection opened while it lives goes through it. While
// failing, each write to a database, journal or write-ahead-log file reports a full disk, as
// the system would; reads go on. Connections opened before it keep the plain layer.

#include <QString>

#include <atomic>
#include <functional>

namespace envelorix::test {

class StoreWriteFault {
public:
    StoreWriteFault();
    ~StoreWriteFault();
    StoreWriteFault(const StoreWriteFault &) = delete;
    StoreWriteFault &operator=(const StoreWriteFault &) = delete;

    void set_failing(bool failing) {
        failing_flag().store(failing);
        writes_to_fail().store(0);
        writes_before_failing().store(-1);
    }
    bool failing() const { return failing_flag().load(); }
    // Only the next `count` writes fail: a store that refuses one commit and takes the next.
    void fail_next_writes(int count) { writes_to_fail().store(count); }
    // The next `count` writes go through; from the one after them on, every write fails, as
    // for a program killed at that write (set_failing(false) ends it).
    void fail_after_writes(int count) { writes_before_failing().store(count); }
    // Syncs return at once: what a killed program wrote stays with the system all the same,
    // only a power cut needs them, and a test of many runs would wait on the disk.
    void skip_syncs(bool skip) { syncs_skipped().store(skip); }

    static std::atomic<bool> &failing_flag();
    static std::atomic<int> &writes_to_fail();

    // Run before each write and after each sync of the store's files: a test that ends the
    // process at a chosen commit, as a kill would, counts them. Set before any store is used.
    static std::function<void()> &before_write();
    static std::function<void()> &after_sync();
    // Told of every store write: `committed` false when a transaction's first page goes to the
    // write-ahead log, true once it is committed (named in the log's index). Runs on
    // the writing thread; a test that kills its process there finds the store as a crash at
    // that moment leaves it.
    using Observer = void (*)(bool committed);
    static std::atomic<Observer> &observer();
    static std::atomic<int> &writes_before_failing();
    static std::atomic<bool> &syncs_skipped();
};

// Runs `run` `passes` times; the error text of the first run (empty when it raised none).
QString first_run_error(int passes, const std::function<void()> &run);
// Whether a run's error says the store refused the record of a mail (before the send: that
// nothing was sent; after: that the mail was sent) and names the store's file.
bool reports_refused_record(const QString &error, const QString &db_path, bool after_send);

}  // namespace envelorix::test
