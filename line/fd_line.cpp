#include "line/fd_line.h"

#include "emulator/line_end.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvix {

StopPipe::~StopPipe() {
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
}

void StopPipe::open(const std::string& owner) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception("Cannot create the " + owner + "'s stop pipe: " + std::strerror(errno));
    read_ = fds[0];
    write_ = fds[1];
}

void StopPipe::stop() {
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = write(write_, &stop, 1);
}

bool StopPipe::waitForStop(int ms) const {
    pollfd p{read_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

void FdReader::readLoop(int fd, LineReceiver& receiver) {
    std::uint8_t buf[kReadChunk];
    bool held = false;
    for (;;) {
        if (!readyToRead()) {
            if (stopPipe.waitForStop(kHoldBackMs)) return;
            continue;
        }
        const std::size_t room = receiver.inputRoom();
        if (room < kMinRoomToRead) {
            held = true;
            if (stopPipe.waitForStop(kHoldBackMs)) return;
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe.readEnd(), POLLIN, 0}};
        const int r = poll(fds, 2, quietPollMs());
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (r == 0) {
            quiet();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(fd, buf, std::min(room, sizeof buf));
            if (n > 0) {
                readAfterHold_ = held;
                held = false;
                received(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        } else if (!(fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            continue;
        }
        const int backoffMs = hungUp();
        if (backoffMs > 0 && stopPipe.waitForStop(backoffMs)) return;
    }
}

}  // namespace tarvix
