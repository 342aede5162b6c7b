#include "envelorix/mail/message_readers.h"

#include "envelorix/core/errors.h"
#include "envelorix/mail/mail_errors.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#endif

extern char **environ;

namespace envelorix {

using namespace reader_protocol;

namespace {

// How often a wait looks at the stop, the deadline and the reader's memory.
constexpr int TICK_MS = 50;
// How long a reader may take to be ready.
constexpr qint64 START_WAIT_MS = 30'000;
// Readers kept waiting for work; more runs at once start more.
constexpr std::size_t KEPT_READERS = 4;
// Where the system does not hold a process to its address-space limit (macOS accepts the limit
// and does not enforce it), the reader's memory is watched from here, against the same allowance.
#ifdef __APPLE__
constexpr bool WATCH_MEMORY = true;
#else
constexpr bool WATCH_MEMORY = false;
#endif

[[noreturn]] void throw_unreadable() { throw MailError(MessageReaders::unreadable_reason()); }
[[noreturn]] void throw_stopped() { throw MailStoppedError(QStringLiteral("Stopped while reading a message.")); }

// The resident memory of a process, where the system tells it.
std::optional<qint64> resident_of(pid_t pid) {
#ifdef __APPLE__
    rusage_info_v4 info{};
    if (proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t *>(&info)) == 0)
        return qint64(info.ri_phys_footprint);
    return std::nullopt;
#else
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/statm", static_cast<long long>(pid));
    FILE *statm = std::fopen(path, "re");
    if (!statm) return std::nullopt;
    long long pages = 0, resident = 0;
    const bool read = std::fscanf(statm, "%lld %lld", &pages, &resident) == 2;
    std::fclose(statm);
    if (!read) return std::nullopt;
    return qint64(resident) * sysconf(_SC_PAGESIZE);
#endif
}

// SIGPIPE held back on this thread while it writes to a reader that may have ended: the write
// fails with EPIPE instead. The program ignores SIGPIPE anyway; a program that uses this code
// and does not (a test) is not ended by a reader that went.
class SigpipeHeld {
public:
    SigpipeHeld() {
#ifndef __APPLE__
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &_old);
        sigset_t pending;
        sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
#endif
    }
    ~SigpipeHeld() {
#ifndef __APPLE__
        sigset_t pending;
        sigpending(&pending);
        if (!_was_pending && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec none{0, 0};
            while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
#endif
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
#ifndef __APPLE__
    sigset_t _old;
    bool _was_pending = false;
#endif
};

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// --- One reader process ----------------------------------------------------------------------

class ReaderProcess {
public:
    // Started with its two pipes as standard input and output, standard error on /dev/null, and
    // no other descriptor of the program.
    static std::unique_ptr<ReaderProcess> start(const QString &program) {
        auto process = std::unique_ptr<ReaderProcess>(new ReaderProcess());
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        const auto failed = [&](int code) {
            for (int *fd : {&input[0], &input[1], &output[0], &output[1]}) close_fd(*fd);
            throw io_error(QStringLiteral("The message reader %1 could not be started: %2")
                               .arg(program, QString::fromLocal8Bit(std::strerror(code))));
        };
        if (program.isEmpty()) failed(ENOENT);
        if (::pipe(input) != 0 || ::pipe(output) != 0) failed(errno);
        // Not inherited by any other child the program starts meanwhile.
        for (int fd : {input[0], input[1], output[0], output[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGABRT, SIGSEGV}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only what the actions name stays open
#endif
        posix_spawnattr_setflags(&attributes, flags);
        const QByteArray path = QFile::encodeName(program);
        char *argv[] = {const_cast<char *>(path.constData()), nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, path.constData(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) failed(spawned);
        close_fd(input[0]);
        close_fd(output[1]);
        process->_pid = pid;
        process->_in = input[1];
        process->_out = output[0];
        for (int fd : {process->_in, process->_out}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef F_SETNOSIGPIPE
        ::fcntl(process->_in, F_SETNOSIGPIPE, 1);
#endif
        return process;
    }

    ~ReaderProcess() { end(); }
    ReaderProcess(const ReaderProcess &) = delete;
    ReaderProcess &operator=(const ReaderProcess &) = delete;

    pid_t pid() const { return _pid; }
    int in() const { return _in; }
    int out() const { return _out; }
    Sizes idle;
    bool reused = false;

    // Killed and reaped: gone when this returns.
    void end() {
        close_fd(_in);
        close_fd(_out);
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            _reap(0);
        }
    }

    // Once its output ended: reaped, and whether it ended by itself with status 0 (a reader
    // that waited too long for work), as against a limit, a signal or a failure.
    bool ended_idle() {
        close_fd(_in);
        close_fd(_out);
        // Its output ended: it is ending. A reader that does not end at once is made to.
        for (int waited = 0; !_reaped && waited < 200; ++waited) {
            if (_reap(WNOHANG)) break;
            ::usleep(10'000);
        }
        if (!_reaped) end();
        return WIFEXITED(_status) && WEXITSTATUS(_status) == 0;
    }

    // Still there, waiting for work.
    bool waiting() {
        if (_reaped || _pid <= 0) return false;
        return !_reap(WNOHANG);
    }

private:
    ReaderProcess() = default;

    // True once reaped.
    bool _reap(int options) {
        for (;;) {
            const pid_t done = ::waitpid(_pid, &_status, options);
            if (done == _pid) return _reaped = true;
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) {
                _status = 0;
                return _reaped = true;  // not ours to wait for any more
            }
            return false;
        }
    }

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    int _status = 0;
    bool _reaped = false;
};

namespace {

// One exchange's clock and stop: every wait on the reader goes through it, and ends it at
// the stop, at the deadline, or when its memory is past the watch.
class ReaderWait {
public:
    ReaderWait(ReaderProcess &process, qint64 deadline_ms, const std::function<bool()> &stop, qint64 watch_limit)
        : _process(process), _deadline_ms(deadline_ms), _stop(stop), _watch_limit(watch_limit) {
        _clock.start();
    }

    bool stopping() const { return _stop && _stop(); }

    // The stop, the deadline and the watch, looked at every TICK_MS however fast the bytes come.
    void tick() {
        const qint64 now = _clock.elapsed();
        if (now - _ticked < TICK_MS) return;
        _ticked = now;
        if (stopping()) {
            _process.end();
            throw_stopped();
        }
        if (now >= _deadline_ms) {
            _process.end();
            throw_unreadable();
        }
        if (_watch_limit > 0)
            if (const auto resident = resident_of(_process.pid()); resident && *resident > _watch_limit) {
                _process.end();
                throw_unreadable();
            }
    }

    void until_ready(int fd, short events) {
        for (;;) {
            _ticked = -TICK_MS;
            tick();
            pollfd watched{fd, events, 0};
            const int ready = ::poll(&watched, 1, int(std::clamp<qint64>(_deadline_ms - _clock.elapsed(), 0, TICK_MS)));
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) {
                _process.end();
                throw_unreadable();
            }
        }
    }

private:
    ReaderProcess &_process;
    QElapsedTimer _clock;
    qint64 _deadline_ms;
    const std::function<bool()> &_stop;
    qint64 _watch_limit;
    qint64 _ticked = 0;
};

// False when the reader is gone.
bool write_all(ReaderProcess &process, ReaderWait &wait, const char *data, qsizetype size) {
    const SigpipeHeld held;
    while (size > 0) {
        const ssize_t written = ::write(process.in(), data, std::size_t(std::min<qsizetype>(size, 1 << 20)));
        if (written > 0) {
            data += written;
            size -= written;
            wait.tick();
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait.until_ready(process.in(), POLLOUT);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// --- The answer ------------------------------------------------------------------------------

// The records of one answer, read as they come and held to the answer's bounds.
class ReaderAnswer {
public:
    ReaderAnswer(ReaderProcess &process, ReaderWait &wait, qint64 bytes_allowed)
        : _process(process), _wait(wait), _bytes_left(bytes_allowed) {}

    // The next record that is no payload piece; false when the reader's output ended before it.
    // Past the answer's bounds, or a record out of place, ends the reader.
    bool next(Tag &tag, QByteArray &data) {
        if (!_head(tag)) return false;
        if (tag == Chunk || tag == ChunkEnd || --_items_left < 0) _bad();
        data = QByteArray(qsizetype(_length), Qt::Uninitialized);
        _read(data.data(), data.size());
        return true;
    }

    // The payload announced with the last leaf, piece by piece to `take` (which may refuse the
    // rest: false); none when none was announced.
    bool take_payload(const std::function<bool(const QByteArray &)> &take) {
        if (!_pending) return true;
        _pending = false;
        bool taking = true;
        for (;;) {
            Tag tag;
            if (!_head(tag)) _bad();
            if (tag == ChunkEnd && _length == 0) return taking;
            if (tag != Chunk || _length > quint32(CHUNK_BYTES)) _bad();
            _piece.resize(qsizetype(_length));
            _read(_piece.data(), _piece.size());
            if (taking) taking = take(_piece);
        }
    }

    void announce_payload(bool follows) {
        _pending = follows;
        taken.reset();
    }
    bool stopping() const { return _wait.stopping(); }
    // What bytes() gave, for a second call in the same visit.
    std::optional<QByteArray> taken;

private:
    [[noreturn]] void _bad() {
        _process.end();
        throw_unreadable();
    }

    bool _head(Tag &tag) {
        char head[RECORD_HEAD_BYTES];
        if (!_read(head, RECORD_HEAD_BYTES, true)) return false;
        tag = Tag(head[0]);
        _length = qFromLittleEndian<quint32>(head + 1);
        _bytes_left -= RECORD_HEAD_BYTES + qint64(_length);
        if (_bytes_left < 0) _bad();
        return true;
    }

    // False when the output ended before the first byte and that is allowed.
    bool _read(char *data, qsizetype size, bool end_allowed = false) {
        qsizetype got = 0;
        while (got < size) {
            const ssize_t read = ::read(_process.out(), data + got, std::size_t(size - got));
            if (read > 0) {
                got += read;
                _wait.tick();
            } else if (read == 0) {
                if (end_allowed && got == 0) return false;
                _bad();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                _wait.until_ready(_process.out(), POLLIN);
            } else if (errno != EINTR) {
                _bad();
            }
        }
        return true;
    }

    ReaderProcess &_process;
    ReaderWait &_wait;
    qint64 _bytes_left;
    qint64 _items_left = ANSWER_ITEMS;
    quint32 _length = 0;
    bool _pending = false;
    QByteArray _piece;
};

bool MimePayload::present() const { return _present; }

QByteArray MimePayload::bytes() const {
    if (!_present || !_answer) return {};
    if (_answer->taken) return *_answer->taken;
    QByteArray out;
    _answer->take_payload([&out](const QByteArray &piece) {
        out += piece;
        return true;
    });
    _answer->taken = out;
    return out;
}

bool MimePayload::write_to(QFile &file) const {
    if (!_present || !_answer) return true;
    if (_answer->taken) return file.write(*_answer->taken) == _answer->taken->size() && file.flush();
    const bool written =
        _answer->take_payload([&file](const QByteArray &piece) { return file.write(piece) == piece.size(); });
    return written && file.flush();
}

bool MimePayload::stopping() const { return _answer && _answer->stopping(); }

// --- The readers -----------------------------------------------------------------------------

struct MessageReaders::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<ReaderProcess>> waiting;
    std::atomic<int> started{0};

    std::unique_ptr<ReaderProcess> take(const QString &program, const std::function<bool()> &stop) {
        {
            std::lock_guard lock(mutex);
            while (!waiting.empty()) {
                std::unique_ptr<ReaderProcess> process = std::move(waiting.back());
                waiting.pop_back();
                if (process->waiting()) {
                    process->reused = true;
                    return process;
                }
            }
        }
        std::unique_ptr<ReaderProcess> process = ReaderProcess::start(program);
        ++started;
        // Ready once it said how large it is idle.
        ReaderWait wait(*process, START_WAIT_MS, stop, 0);
        ReaderAnswer hello(*process, wait, RECORD_HEAD_BYTES + 64);
        Tag tag;
        QByteArray data;
        std::optional<Sizes> idle;
        try {
            if (hello.next(tag, data) && tag == Hello) idle = decode_sizes(data);
        } catch (const MailStoppedError &) {
            throw;
        } catch (const MailError &) {
        }
        if (!idle)
            throw io_error(QStringLiteral("The message reader %1 could not be started: it did not answer.").arg(program));
        process->idle = *idle;
        return process;
    }

    void give_back(std::unique_ptr<ReaderProcess> process) {
        std::lock_guard lock(mutex);
        if (waiting.size() < KEPT_READERS) waiting.push_back(std::move(process));
    }

    template <typename OnRecord>
    void exchange(const QString &program, const ReaderWatch &watch, const Request &request, const QByteArray &message,
                  const std::function<bool()> &stop, OnRecord on_record);
};

// One request and its answer on a reader of the pool: `on_record` gets every record but the
// closing one, and the answer itself for the payloads. A reader that had ended while it waited
// for work is replaced once; one that ends on the message leaves it unreadable.
template <typename OnRecord>
void MessageReaders::Pool::exchange(const QString &program, const ReaderWatch &watch, const Request &request,
                                   const QByteArray &message, const std::function<bool()> &stop, OnRecord on_record) {
    for (int attempt = 0;; ++attempt) {
        if (stop && stop()) throw_stopped();
        std::unique_ptr<ReaderProcess> process = take(program, stop);
        const qint64 length = message.size();
        qint64 resident_limit = 0;
        if (watch.resident_allowance > 0) resident_limit = process->idle.resident + watch.resident_allowance;
        else if (WATCH_MEMORY) resident_limit = process->idle.resident + memory_allowance(length);
        ReaderWait wait(*process, watch.wall_ms > 0 ? watch.wall_ms : wall_ms_allowance(length), stop, resident_limit);
        ReaderAnswer answer(*process, wait, answer_bytes_allowance(length));
        const QByteArray head = encode_request(request);
        const bool sent = write_all(*process, wait, head.constData(), head.size()) &&
                          write_all(*process, wait, message.constData(), message.size());
        Tag tag;
        QByteArray data;
        if (!sent || !answer.next(tag, data)) {
            if (process->ended_idle() && process->reused && attempt == 0) continue;
            throw_unreadable();
        }
        for (;;) {
            if (tag == Done) {
                const std::optional<Sizes> after = decode_sizes(data);
                if (!after) {
                    process->end();
                    throw_unreadable();
                }
                // One that grew well above its idle size is not given the next message.
                if (after->address_space - process->idle.address_space <= GROWN_ABOVE_IDLE)
                    give_back(std::move(process));
                return;
            }
            if (tag == Hello) {
                process->end();
                throw_unreadable();
            }
            on_record(tag, data, answer);
            if (!answer.next(tag, data)) {
                process->ended_idle();
                throw_unreadable();
            }
        }
    }
}


MessageReaders::MessageReaders(QString program, ReaderWatch watch)
    : _program(std::move(program)), _watch(watch), _pool(std::make_shared<Pool>()) {}

MessageReaders::~MessageReaders() = default;

int MessageReaders::started() const { return _pool->started.load(); }

std::vector<qint64> MessageReaders::waiting_pids() const {
    std::lock_guard lock(_pool->mutex);
    std::vector<qint64> pids;
    for (const auto &process : _pool->waiting) pids.push_back(process->pid());
    return pids;
}

QString MessageReaders::unreadable_reason() {
    // The English text of mail_service.limit_reader: the history shows it translated.
    return QStringLiteral("Reading it takes more memory or time than a reader is given, far more than any mail does, "
                          "and it was set aside unread.");
}

MessageReading MessageReaders::visit_leaves(const QByteArray &message, const LeafReading &what,
                                            const MimeLeafVisitor &visit, const std::function<bool()> &stop) const {
    Request request;
    request.reading = Reading::Leaves;
    request.payloads = what.payloads;
    request.top_level_only = what.top_level_only;
    request.sender = what.sender;
    request.length = quint64(message.size());
    MessageReading reading;
    std::optional<QString> refused;
    _pool->exchange(_program, _watch, request, message, stop,
             [&](Tag tag, const QByteArray &data, ReaderAnswer &answer) {
                 if (tag == Sender) {
                     reading.sender = QString::fromUtf8(data);
                 } else if (tag == Refused) {
                     refused = QString::fromUtf8(data);
                 } else if (tag == Leaf && !refused) {
                     MimeLeaf leaf;
                     bool present = false;
                     bool follows = false;
                     if (!decode_leaf(data, leaf, present, follows)) throw_unreadable();
                     answer.announce_payload(follows);
                     visit(leaf, MimePayload(&answer, present));
                     answer.take_payload([](const QByteArray &) { return false; });  // what the visit left
                 } else {
                     throw_unreadable();
                 }
             });
    if (refused) throw MailError(*refused);
    return reading;
}

std::optional<MimeCounts> MessageReaders::readable(const QByteArray &message, const std::function<bool()> &stop) const {
    Request request;
    request.reading = Reading::Check;
    request.length = quint64(message.size());
    std::optional<MimeCounts> counts;
    bool refused = false;
    try {
        _pool->exchange(_program, _watch, request, message, stop,
                 [&](Tag tag, const QByteArray &data, ReaderAnswer &) {
                     if (tag == Counts) counts = decode_counts(data);
                     else if (tag == Refused) refused = true;
                     else throw_unreadable();
                 });
    } catch (const MailStoppedError &) {
        throw;
    } catch (const MailError &) {
        return std::nullopt;
    }
    if (refused) return std::nullopt;
    return counts;
}

}  // namespace envelorix
