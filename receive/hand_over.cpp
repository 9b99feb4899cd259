#include "receive/hand_over.h"

namespace tarvix {

void ByteHandOver::setWakeUp(std::function<void()> wakeUp) {
    std::lock_guard lock(lock_);
    wakeUp_ = std::move(wakeUp);
}

void ByteHandOver::wake(std::unique_lock<PiMutex>& lock) {
    // One drain request in flight at a time, so a fast stream posts few events.
    if (wakePending_ || !wakeUp_ || closed_) return;
    wakePending_ = true;
    auto wakeUp = wakeUp_;
    lock.unlock();
    wakeUp();
    lock.lock();
}

bool ByteHandOver::push(std::uint8_t byte) {
    std::unique_lock lock(lock_);
    notFull_.wait(lock, [&] { return closed_ || bytes_.size() < kCapacity; });
    if (closed_) return false;
    bytes_.push_back(byte);
    wake(lock);
    return true;
}

void ByteHandOver::pushFailure(std::string message) {
    std::unique_lock lock(lock_);
    if (closed_) return;
    failure_ = std::move(message);
    wake(lock);
}

std::vector<std::uint8_t> ByteHandOver::take(std::size_t limit) {
    std::unique_lock lock(lock_);
    const std::size_t n = std::min(limit, bytes_.size());
    std::vector<std::uint8_t> out(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    wakePending_ = false;
    if (n) notFull_.notify_all();
    // Whatever is left needs another drain; asking now keeps the order intact.
    if (!bytes_.empty() || failure_) wake(lock);
    return out;
}

std::optional<std::string> ByteHandOver::takeFailure() {
    std::lock_guard lock(lock_);
    auto failure = std::move(failure_);
    failure_.reset();
    return failure;
}

bool ByteHandOver::empty() const {
    std::lock_guard lock(lock_);
    return bytes_.empty();
}

void ByteHandOver::close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    bytes_.clear();
    notFull_.notify_all();
}

}  // namespace tarvix
