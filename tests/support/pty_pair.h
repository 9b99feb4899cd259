// Test support: a pseudo-terminal pair standing in for a serial device. The line under test opens
// the device side by its path; the test holds the far end, as the other end of the cable.
// Uses the kernel's termios types, so it cannot share a translation unit with <termios.h>.
#pragma once

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tarvix::testing {

class PtyPair {
public:
    PtyPair() {
        far_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128] = {};
        if (far_ < 0 || grantpt(far_) != 0 || unlockpt(far_) != 0 || ptsname_r(far_, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal pair");
        device_ = name;
    }
    ~PtyPair() { close(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Closing the far end hangs the device side up, as unplugging an adapter does.
    void close() {
        if (far_ >= 0) ::close(far_);
        far_ = -1;
    }
    const std::string& device() const { return device_; }
    int fd() const { return far_; }
    bool write(const std::string& bytes) {
        return ::write(far_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` bytes came or the deadline passed.
    std::string read(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{far_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(far_, buf, std::min(sizeof buf, count - got.size()));
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The device's settings as any program sees them (a pty's are its device side's).
    termios2 settings() const {
        termios2 t{};
        ioctl(far_, TCGETS2, &t);
        return t;
    }

private:
    int far_ = -1;
    std::string device_;
};

}  // namespace tarvix::testing
