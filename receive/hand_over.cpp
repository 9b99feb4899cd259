/*
 * Pollers add bytes to a bounded deque under lock_, and the window's thread drains them in order
 * with take. An eventfd tells the window that bytes or a failure wait. wakePending_ keeps at most
 * one signal pending until take clears it, and take signals again while anything is left. Readers
 * blocked in waitForRoom are woken by take when it removes bytes, and by discardBytes and close.
 */
#include "receive/hand_over.h"

#include "platform/errors.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvix {

// The counter starts at zero and is non-blocking, so neither the write in wake nor the read in
// acknowledgeWake can block.
ByteHandOver::ByteHandOver() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) throw Exception(std::string("The reader's wake-up could not be made: ") + std::strerror(errno));
}

ByteHandOver::~ByteHandOver() { ::close(wakeFd_); }

void ByteHandOver::wake() {
    // One wake-up in flight at a time, so a fast stream costs few.
    if (wakePending_ || closed_) return;
    wakePending_ = true;
    const std::uint64_t one = 1;
    // Cannot block (non-blocking, and the count never nears its limit).
    [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
}

void ByteHandOver::acknowledgeWake() {
    std::uint64_t count = 0;
    // Reading an eventfd returns its count and resets it to zero; with nothing pending, the
    // non-blocking read fails instead of waiting.
    [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
}

bool ByteHandOver::waitForRoom() {
    std::unique_lock lock(lock_);
    notFull_.wait(lock, [&] { return closed_ || bytes_.size() < kCapacity; });
    return !closed_;
}

void ByteHandOver::append(std::uint8_t byte) {
    std::lock_guard lock(lock_);
    if (closed_ || discard_) return;
    bytes_.push_back(byte);
    wake();
}

bool ByteHandOver::push(std::uint8_t byte) {
    if (!waitForRoom()) return false;
    std::lock_guard lock(lock_);
    // Checked again because close may run between waitForRoom's unlock and this lock.
    if (closed_) return false;
    if (discard_) return true;
    bytes_.push_back(byte);
    wake();
    return true;
}

void ByteHandOver::pushFailure(std::string message) {
    std::lock_guard lock(lock_);
    if (closed_) return;
    failure_ = std::move(message);
    wake();
}

std::vector<std::uint8_t> ByteHandOver::take(std::size_t limit) {
    std::lock_guard lock(lock_);
    const std::size_t n = std::min(limit, bytes_.size());
    std::vector<std::uint8_t> out(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    // Cleared before the check below, so that wake writes a new signal. Example: ten bytes wait
    // and limit is four, so four are returned, six are left, and the window is signalled again.
    wakePending_ = false;
    if (n) notFull_.notify_all();
    // Whatever is left needs another drain; asking now keeps the order intact.
    if (!bytes_.empty() || failure_) wake();
    return out;
}

std::optional<std::string> ByteHandOver::takeFailure() {
    std::lock_guard lock(lock_);
    // Moving from an optional leaves it engaged, so the reset is what lets the failure be taken
    // only once.
    auto failure = std::move(failure_);
    failure_.reset();
    return failure;
}

bool ByteHandOver::empty() const {
    std::lock_guard lock(lock_);
    return bytes_.empty();
}

void ByteHandOver::discardBytes() {
    std::lock_guard lock(lock_);
    discard_ = true;
    bytes_.clear();
    notFull_.notify_all();
}

void ByteHandOver::close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    bytes_.clear();
    notFull_.notify_all();
}

}  // namespace tarvix
