/*
 * Wraps SQLite's default file layer to inject full-disk errors and to observe writes, syncs and
 * write-ahead-log commits. The constructor copies the default VFS, replaces xOpen and registers
 * the copy as the new default. fault_open puts a FaultFile header in front of the real layer's
 * file in one allocation and installs a method table whose functions forward to the real file;
 * write, sync and shared-memory lock add the faults and hooks. Settings live in function-local
 * statics shared by all threads, while a thread_local flag follows one connection's log
 * transaction from its first log write to the release of the write lock.
 */
#include "tests/support/store_write_fault.h"

#include "envelorix/core/errors.h"

#include <QStringList>
#include <sqlite3.h>

#include <stdexcept>

namespace envelorix::test {

namespace {

// Our file: the methods below, then the real layer's file right behind it.
struct FaultFile {
    // Must come first, so SQLite's sqlite3_file pointer can be cast to FaultFile.
    sqlite3_file base;
    // Points just past this header, into the same allocation.
    sqlite3_file *real;
    bool wal;  // the write-ahead log, where each transaction's pages go
};

// A transaction of this thread's connection is writing its pages to the log. It is committed
// once the log's write lock is given back: until then the log's index does not name its pages,
// and a crash leaves it out.
thread_local bool transaction_writing = false;

// A null observer means nobody is told.
void notify(bool committed) {
    if (const StoreWriteFault::Observer observer = StoreWriteFault::observer().load()) observer(committed);
}

sqlite3_file *real_of(sqlite3_file *file) { return reinterpret_cast<FaultFile *>(file)->real; }

// Checked in this order: the sticky flag, then the countdown to failing, then the count of single
// failures. For example, with writes_before_failing at 2, the first two writes take it to 1 and
// then 0 and pass; the third takes it to -1, sets the flag and is refused, and so is every write
// after it. At -1 the countdown is off.
bool refusing() {
    if (StoreWriteFault::failing_flag().load()) return true;
    std::atomic<int> &before = StoreWriteFault::writes_before_failing();
    for (int count = before.load(); count >= 0;) {
        if (!before.compare_exchange_weak(count, count - 1)) continue;
        if (count > 0) break;
        StoreWriteFault::failing_flag().store(true);
        return true;
    }
    // Each refused write takes one off; when it reaches 0, writes pass again.
    std::atomic<int> &left = StoreWriteFault::writes_to_fail();
    for (int count = left.load(); count > 0;)
        if (left.compare_exchange_weak(count, count - 1)) return true;
    return false;
}

int fault_close(sqlite3_file *file) { return real_of(file)->pMethods->xClose(real_of(file)); }
int fault_read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
    return real_of(file)->pMethods->xRead(real_of(file), buffer, amount, offset);
}
// The hook and the start of a transaction are reported even for a write that is then refused.
int fault_write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
    if (const auto &hook = StoreWriteFault::before_write()) hook();
    if (reinterpret_cast<FaultFile *>(file)->wal && !transaction_writing) {
        transaction_writing = true;
        notify(false);
    }
    // The real write is skipped, so the file keeps its old bytes.
    if (refusing()) return SQLITE_FULL;
    return real_of(file)->pMethods->xWrite(real_of(file), buffer, amount, offset);
}
int fault_truncate(sqlite3_file *file, sqlite3_int64 size) {
    return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
// A skipped sync still reports success, and the after-sync hook runs either way.
int fault_sync(sqlite3_file *file, int flags) {
    const int rc =
        StoreWriteFault::syncs_skipped().load() ? SQLITE_OK : real_of(file)->pMethods->xSync(real_of(file), flags);
    if (const auto &hook = StoreWriteFault::after_sync()) hook();
    return rc;
}
int fault_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int fault_lock(sqlite3_file *file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int fault_unlock(sqlite3_file *file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }
int fault_check_lock(sqlite3_file *file, int *out) {
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int fault_control(sqlite3_file *file, int op, void *arg) {
    return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int fault_sector_size(sqlite3_file *file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int fault_characteristics(sqlite3_file *file) {
    return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
int fault_shm_map(sqlite3_file *file, int page, int size, int extend, void volatile **out) {
    return real_of(file)->pMethods->xShmMap(real_of(file), page, size, extend, out);
}
// Forwards first, then recognises the release of the exclusive lock on slot 0 while a transaction
// is being written.
int fault_shm_lock(sqlite3_file *file, int offset, int count, int flags) {
    const int rc = real_of(file)->pMethods->xShmLock(real_of(file), offset, count, flags);
    // Slot 0 is the log's write lock.
    if (offset == 0 && count == 1 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) && transaction_writing) {
        transaction_writing = false;
        notify(true);
    }
    return rc;
}
void fault_shm_barrier(sqlite3_file *file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int fault_shm_unmap(sqlite3_file *file, int remove) {
    return real_of(file)->pMethods->xShmUnmap(real_of(file), remove);
}
int fault_fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out) {
    return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}
int fault_unfetch(sqlite3_file *file, sqlite3_int64 offset, void *pointer) {
    return real_of(file)->pMethods->xUnfetch(real_of(file), offset, pointer);
}

// Version 3 table; the entries follow the field order of sqlite3_io_methods, including the
// shared-memory and fetch functions.
const sqlite3_io_methods FAULT_METHODS = {
    3,           fault_close,       fault_read,        fault_write,         fault_truncate,        fault_sync,
    fault_file_size, fault_lock,    fault_unlock,      fault_check_lock,    fault_control,         fault_sector_size,
    fault_characteristics, fault_shm_map, fault_shm_lock, fault_shm_barrier, fault_shm_unmap,      fault_fetch,
    fault_unfetch};

// Static, so the registered layer outlives the constructor.
sqlite3_vfs fault_vfs;
sqlite3_vfs *real_vfs = nullptr;

// SQLite allocates szOsFile bytes at file: our header first, the real file behind it.
int fault_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
    auto *ours = reinterpret_cast<FaultFile *>(file);
    ours->real = reinterpret_cast<sqlite3_file *>(ours + 1);
    ours->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = real_vfs->xOpen(real_vfs, name, ours->real, flags, out_flags);
    // SQLite closes a file only when its methods are set.
    ours->base.pMethods = ours->real->pMethods ? &FAULT_METHODS : nullptr;
    return rc;
}

}  // namespace

// Function-local statics are created on first use and shared by every thread and instance.
std::atomic<bool> &StoreWriteFault::failing_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<StoreWriteFault::Observer> &StoreWriteFault::observer() {
    static std::atomic<Observer> observer{nullptr};
    return observer;
}

std::atomic<int> &StoreWriteFault::writes_to_fail() {
    static std::atomic<int> count{0};
    return count;
}

std::function<void()> &StoreWriteFault::before_write() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()> &StoreWriteFault::after_sync() {
    static std::function<void()> hook;
    return hook;
}

std::atomic<bool> &StoreWriteFault::syncs_skipped() {
    static std::atomic<bool> skipped{false};
    return skipped;
}

std::atomic<int> &StoreWriteFault::writes_before_failing() {
    // -1 means the countdown is off.
    static std::atomic<int> count{-1};
    return count;
}

// Takes the current default layer, so a second instance would wrap the first.
StoreWriteFault::StoreWriteFault() {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs) throw std::runtime_error("no SQLite file layer");
    // A copy keeps the real layer's functions for everything except opening files.
    fault_vfs = *real_vfs;
    fault_vfs.zName = "envelorix-test-fault";
    // Room for our header plus the real layer's file.
    fault_vfs.szOsFile = int(sizeof(FaultFile)) + real_vfs->szOsFile;
    fault_vfs.pNext = nullptr;
    fault_vfs.xOpen = fault_open;
    // The real layer's other functions take their own layer as argument.
    fault_vfs.pAppData = real_vfs->pAppData;
    // The second argument makes this layer the default for connections opened from now on.
    if (sqlite3_vfs_register(&fault_vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the file layer");
    set_failing(false);
}

// Resets the faults, then makes the real layer the default again.
StoreWriteFault::~StoreWriteFault() {
    set_failing(false);
    skip_syncs(false);
    sqlite3_vfs_unregister(&fault_vfs);
    sqlite3_vfs_register(real_vfs, 1);
}

// Every pass runs, even after one has failed. value(0) gives the first pass's text, or an empty
// string when passes is 0 or less.
QString first_run_error(int passes, const std::function<void()> &run) {
    QStringList errors;
    for (int pass = 0; pass < passes; ++pass) {
        try {
            run();
            errors << QString();
        } catch (const std::exception &error) {
            errors << error_text(error);
        }
    }
    return errors.value(0);
}

// Both the store's path and the phrase must appear in the error.
bool reports_refused_record(const QString &error, const QString &db_path, bool after_send) {
    return error.contains(db_path) &&
           error.contains(after_send ? QStringLiteral("was sent") : QStringLiteral("nothing was sent"));
}

}  // namespace envelorix::test
