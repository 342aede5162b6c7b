// envelorix-reader: reads the messages the program receives, one after another, each under
// limits it sets on itself before it reads the message (an address space of its idle size
// plus max(8× the message, 64 MB), CPU time of what it used so far plus the message's
// allowance, no core dumps), and hands back what it found on its standard output. A message
// GMime needs more for ends the process (GLib aborts where an allocation fails, the system
// ends it at its CPU limit); the program sees it end, sets that message aside and reads the
// next one in a new reader. It stays single-threaded, so its idle size stays what it was.
//
// Standard input: requests (reader_protocol.h); standard output: the answers. It ends by
// itself at the end of its input and after a long time without a request.

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/reader_protocol.h"
#include "envelorix/reader/reader_service.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach/mach.h>
#endif

using namespace envelorix;
using namespace envelorix::reader_protocol;

namespace {

Sizes own_sizes() {
    Sizes sizes;
#ifdef __APPLE__
    mach_task_basic_info_data_t info;
    mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
    if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) == KERN_SUCCESS) {
        sizes.address_space = qint64(info.virtual_size);
        sizes.resident = qint64(info.resident_size);
    }
#else
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        long long pages = 0, resident = 0;
        if (std::fscanf(statm, "%lld %lld", &pages, &resident) == 2) {
            const qint64 page = sysconf(_SC_PAGESIZE);
            sizes.address_space = pages * page;
            sizes.resident = resident * page;
        }
        std::fclose(statm);
    }
#endif
    return sizes;
}

// Whole writes to standard output; a program that went away ends the reader (SIGPIPE).
class Output {
public:
    void write(const char *data, qsizetype size) {
        if (_buffer.size() + size > BUFFER) flush();
        if (size >= BUFFER) return _write_all(data, size);
        _buffer.append(data, size);
    }
    void flush() {
        _write_all(_buffer.constData(), _buffer.size());
        _buffer.clear();
    }

private:
    static constexpr qsizetype BUFFER = 256 * 1024;
    static void _write_all(const char *data, qsizetype size) {
        while (size > 0) {
            const ssize_t written = ::write(STDOUT_FILENO, data, std::size_t(size));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) std::_Exit(3);
            data += written;
            size -= written;
        }
    }
    QByteArray _buffer;
};

// False at the end of the input.
bool read_exactly(char *data, qsizetype size) {
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, data, std::size_t(size));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= got;
    }
    return true;
}

// True when a request starts within the idle time.
bool request_coming() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&input, 1, IDLE_EXIT_SECONDS * 1000);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

double cpu_seconds_used() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Soft limits only: they can be set again for the next message, and nothing in the reader
// changes them.
void limit(int resource, rlim_t value) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0) std::_Exit(4);
    current.rlim_cur = current.rlim_max == RLIM_INFINITY ? value : std::min(value, current.rlim_max);
    if (setrlimit(resource, &current) != 0) std::_Exit(4);
}

void limit_for_message(const Sizes &idle, qint64 message_bytes) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__APPLE__)
    // The address sanitizer reserves its shadow and its heap at start and maps into them: its
    // builds are held by the CPU limit alone. macOS does not hold a process to this limit
    // (newer versions refuse to set it): the program watches the reader's footprint there.
    limit(RLIMIT_AS, rlim_t(idle.address_space + memory_allowance(message_bytes)));
#endif
    limit(RLIMIT_CPU, rlim_t(std::ceil(cpu_seconds_used())) + rlim_t(cpu_seconds_allowance(message_bytes)));
}

}  // namespace

int main() {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The program starts it with its pipes alone; should anything else come along, it goes.
    closefrom(STDERR_FILENO + 1);
#endif
    signal(SIGPIPE, SIG_DFL);
    ensure_gmime_initialized();
    // Once through every path before the idle size is taken, so what GMime and the C library
    // set up at their first use counts as idle.
    serve_reading(Request{Reading::Leaves, LeafPayloads::All, false, true, 0},
                  "From: a@b.test\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n--b--\r\n",
                  [](const char *, qsizetype) {});
    const Sizes idle = own_sizes();
    Output output;
    const QByteArray hello = encode_sizes(idle);
    output.write(record_head(Hello, quint32(hello.size())).constData(), RECORD_HEAD_BYTES);
    output.write(hello.constData(), hello.size());
    output.flush();
    const RecordWrite write = [&output](const char *data, qsizetype size) { output.write(data, size); };
    for (;;) {
        if (!request_coming()) return 0;
        char head[REQUEST_HEAD_BYTES];
        if (!read_exactly(head, REQUEST_HEAD_BYTES)) return 0;
        const std::optional<Request> request = decode_request(QByteArrayView(head, REQUEST_HEAD_BYTES));
        if (!request || request->length > quint64(INT_MAX) * 2) return 2;
        limit_for_message(idle, qint64(request->length));
        QByteArray message(qsizetype(request->length), Qt::Uninitialized);
        if (!read_exactly(message.data(), message.size())) return 0;
        serve_reading(*request, message, write);
        message = QByteArray();
        const QByteArray done = encode_sizes(own_sizes());
        output.write(record_head(Done, quint32(done.size())).constData(), RECORD_HEAD_BYTES);
        output.write(done.constData(), done.size());
        output.flush();
    }
}
