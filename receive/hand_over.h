// receive: the ordered, bounded hand-over of bytes from the reader thread to the user-interface thread.
#pragma once

#include "platform/pi_mutex.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class ByteHandOver {
public:
    // Past this many waiting bytes the reader waits: a bus that reads "data
    // ready" for ever must not flood memory or the window.
    static constexpr std::size_t kCapacity = 64 * 1024;

    // Called (on the reader thread) when the queue turns non-empty; it posts a
    // drain to the user-interface thread and must not block.
    void setWakeUp(std::function<void()> wakeUp);

    // Reader side. Blocks while full; returns false once closed (the byte is dropped).
    bool push(std::uint8_t byte);
    // Reader side: the failure that ended the reader, shown once by the window.
    void pushFailure(std::string message);

    // User-interface side: at most `limit` bytes, in the order pushed.
    std::vector<std::uint8_t> take(std::size_t limit);
    std::optional<std::string> takeFailure();
    bool empty() const;

    // After this every push drops its byte and nothing wakes the window.
    void close();

private:
    void wake(std::unique_lock<PiMutex>& lock);

    // The real-time reader and the window's thread share it: a window preempted
    // while it holds the lock must not keep the reader waiting.
    mutable PiMutex lock_;
    std::condition_variable_any notFull_;
    std::deque<std::uint8_t> bytes_;
    std::optional<std::string> failure_;
    std::function<void()> wakeUp_;
    bool wakePending_ = false;
    bool closed_ = false;
};

}  // namespace tarvix
