// receive: the ordered, bounded hand-over of bytes from the pollers to the user-interface thread.
#pragma once

#include "platform/pi_mutex.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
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

    ByteHandOver();
    ~ByteHandOver();
    ByteHandOver(const ByteHandOver&) = delete;
    ByteHandOver& operator=(const ByteHandOver&) = delete;

    // Readable when bytes or a failure wait, once until the next take; the
    // window watches it. A plain counter in the kernel: nothing on the reader's
    // way takes a lock that lends it no priority.
    int wakeFd() const { return wakeFd_; }
    // User-interface side: empties the descriptor's count once it has been seen.
    void acknowledgeWake();

    // Reader side: blocks while full; false once closed.
    bool waitForRoom();
    // Any poller, under the UART's read lock, so bytes go in the order read.
    // Never blocks; dropped once closed.
    void append(std::uint8_t byte);
    // waitForRoom, then append; false once closed (the byte is dropped).
    bool push(std::uint8_t byte);
    // Reader side: the failure that ended the reader, shown once by the window.
    void pushFailure(std::string message);

    // User-interface side: at most `limit` bytes, in the order appended.
    std::vector<std::uint8_t> take(std::size_t limit);
    std::optional<std::string> takeFailure();
    bool empty() const;

    // After this every push drops its byte and nothing wakes the window.
    void close();
    // For a reader with no window: its bytes are let go as they come, unwoken; a failure still wakes.
    void discardBytes();

private:
    void wake();

    // The real-time reader and the window's thread share it: a window preempted
    // while it holds the lock must not keep the reader waiting.
    mutable PiMutex lock_;
    std::condition_variable_any notFull_;
    std::deque<std::uint8_t> bytes_;
    std::optional<std::string> failure_;
    int wakeFd_ = -1;
    bool discard_ = false;
    bool wakePending_ = false;
    bool closed_ = false;
};

}  // namespace tarvix
