/*
 * Backs the line threads' shared helpers. WakeFd wraps a non-blocking eventfd: nudge adds one,
 * take drains the count, and stop raises a flag before nudging so a poller sees it. RoomWait is a
 * handshake between a line thread that found no room and the UART freeing some. LineNotes writes
 * each note to standard error under its creator's prefix, then hands it on or backlogs it.
 */
#include "line/fd_line.h"

#include "emulator/line_end.h"
#include "platform/errors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tarvix {

WakeFd::~WakeFd() {
    if (fd_ >= 0) close(fd_);
}

void WakeFd::open(const std::string& owner) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw Exception("Cannot create the " + owner + "'s wake-up: " + std::strerror(errno));
}

void WakeFd::stop() {
    stopping_ = true;
    nudge();
}

void WakeFd::nudge() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

bool WakeFd::take() {
    std::uint64_t count;
    // Reading an eventfd resets its count to zero, so any number of nudges wakes the thread once;
    // with nothing pending the non-blocking read just fails.
    [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
    return stopping_.load();
}

bool WakeFd::waitForStop(std::int64_t ns) {
    pollfd p{fd_, POLLIN, 0};
    // Rounds up, so a 1,500,000 ns wait polls 2 ms instead of a zero-timeout spin, capped at
    // 1,000,000 ms.
    const int ms = ns < 0 ? -1 : static_cast<int>(std::min<std::int64_t>((ns + 999'999) / 1'000'000, 1'000'000));
    if (poll(&p, 1, ms) > 0) return take();
    return stopping_.load();
}

// The flag goes up before the second look, and the UART lowers room before it looks at the flag:
// one of the two always sees the other.
bool RoomWait::fits(const LineReceiver& receiver) {
    if (receiver.inputRoom() >= kMinRoomToRead) return true;
    waiting_ = true;
    if (receiver.inputRoom() < kMinRoomToRead) return false;
    waiting_ = false;
    return true;
}

void RoomWait::freed(const LineReceiver& receiver, WakeFd& wake) {
    if (!waiting_.load(std::memory_order_relaxed)) return;
    if (receiver.inputRoom() < kMinRoomToRead) return;
    // The exchange lets only one of several racing frees send the nudge.
    if (waiting_.exchange(false)) wake.nudge();
}

namespace {
thread_local std::string tSpeaker = "tarvix: ";
}

LineNotes::Speaker::Speaker(std::string who) : before_(std::exchange(tSpeaker, std::move(who))) {}

LineNotes::Speaker::~Speaker() { tSpeaker = std::move(before_); }

// Captures the constructing thread's prefix, so notes keep it whatever thread later calls note().
LineNotes::LineNotes() : who_(tSpeaker) {}

void LineNotes::note(const std::string& text) {
    std::fprintf(stderr, "%s%s\n", who_.c_str(), text.c_str());
    std::lock_guard g(lock_);
    if (handler_)
        handler_(text);
    else if (backlog_.size() < kBacklog)
        backlog_.push_back(text);
}

void LineNotes::setHandler(Handler handler) {
    std::lock_guard g(lock_);
    handler_ = std::move(handler);
    if (!handler_) return;
    for (const std::string& text : backlog_) handler_(text);
    backlog_.clear();
}

}  // namespace tarvix
