// Test support: the device's end of a pseudo-terminal, opened as any device program would (raw mode).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace tarvix::testing {

// The path opened read-write in raw mode; -1 when it cannot be opened.
inline int OpenRawDevice(const std::string& path, int extraFlags = 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | extraFlags);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

class DevicePeer {
public:
    explicit DevicePeer(const std::string& path, int extraFlags = 0) : fd_(OpenRawDevice(path, extraFlags)) {}
    ~DevicePeer() { close(); }
    DevicePeer(const DevicePeer&) = delete;
    DevicePeer& operator=(const DevicePeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool write(const std::string& bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` bytes came or the deadline passed.
    std::string read(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // What waits now, without waiting; needs a peer opened with O_NONBLOCK.
    std::string readAvailable() {
        std::string got;
        char buf[256];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }

private:
    int fd_;
};

}  // namespace tarvix::testing
