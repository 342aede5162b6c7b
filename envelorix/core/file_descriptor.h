#pragma once

// The owner of one open descriptor (a file, a folder or a socket): it closes it once, when it
// goes or is given another, unless the descriptor was handed on with release().

#include <unistd.h>
#include <utility>

namespace envelorix {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes `fd` as it comes from open(), openat(), socket() and the like: -1 holds nothing.
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : _fd(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Hands the descriptor on; closing it is then the caller's (who may check what close() says).
    int release() { return std::exchange(_fd, -1); }
    // Closes the one held, if any, and holds `fd` instead.
    void reset(int fd = -1) {
        if (_fd >= 0 && _fd != fd) ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

}  // namespace envelorix
