// line: the one read loop of the threaded lines (a descriptor, or a socket through the Telnet parser): it holds
// back while the UART is full, and brings a source that went away back by the line's reconnect policy.
#pragma once

#include "line/fd_line.h"
#include "line/reconnects.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvix {

class Clock;
class LineReceiver;

// While the UART's queue is (nearly) full the bytes stay with the kernel, whose full buffer stops the far
// end, and are read again once the UART's push says a worthwhile chunk fits, not one byte per character.
// Two clocks: the line's (the model's time, for what goes to the UART) and a real-time one for every
// wait on the operating system (back-offs, bounds, polls), so a manual line clock never stops them.
class HoldBackReader {
public:
    static constexpr int kHoldBackMs = 5;
    static constexpr std::size_t kMinRoomToRead = RoomWait::kMinRoomToRead;
    static constexpr std::size_t kLargestChunk = 1024;
    // With nothing arriving, the reader still wakes now and then to notice a
    // hang-up that does not wake poll; rarely, so an idle line costs next to nothing.
    static constexpr int kIdlePollMs = 100;

    // What one round asks of the loop, filled by prepare().
    struct Round {
        int fd = -1;
        std::size_t readRoom = std::numeric_limits<std::size_t>::max();  // besides the UART's
        bool mayRead = true;
        short alsoEvents = 0;  // POLLOUT for a line that writes from this thread
        int quietPollMs = kIdlePollMs;
        // The latest the loop looks again, on the real-time clock; negative: no bound.
        std::int64_t lookAgainAtNs = -1;
    };

    // Runs until the wake-up is told to stop.
    void readLoop(LineReceiver& receiver);
    // In received(): whether the bytes waited in the kernel because the UART had no room.
    bool readAfterHold() const { return readAfterHold_; }
    // The line's roomFreed().
    void roomFreed(const LineReceiver& receiver) { room_.freed(receiver, wake); }
    // Sleeps `ns` on the real-time clock, nudges or not; true when asked to stop.
    bool sleepFor(std::int64_t ns);

    WakeFd wake;
    LineNotes notes;
    Clock& realClock;
    Reconnects reconnects;

protected:
    HoldBackReader(Clock& real, std::size_t chunk, ReconnectPolicy policy)
        : realClock(real), reconnects(policy), chunk_(std::min(chunk, kLargestChunk)) {}
    ~HoldBackReader() = default;

private:
    // Fills the round; false when the source is gone (it is then reopened by the policy).
    virtual bool prepare(Round& round) = 0;
    // Just before a read of at most `room` bytes, and after it whatever came.
    virtual void reading(std::size_t /*room*/) {}
    virtual void received(const std::uint8_t* bytes, std::size_t count) = 0;
    virtual void readDone() {}
    // The source failed: 0 when its far end closed it, else the error. Returns how long to wait
    // before the next round (ns).
    virtual std::int64_t lost(int error) = 0;
    // After every round that lost nothing; timedOut when poll saw nothing.
    virtual void afterRound(bool /*timedOut*/) {}
    // Opens the source again; false with why ("" for the normal wait) when it is not there yet.
    virtual bool reopen(std::string& /*why*/) { return false; }
    // The note once it is back.
    virtual std::string backText() const { return {}; }

    void reconnect();

    const std::size_t chunk_;
    bool readAfterHold_ = false;
    RoomWait room_;
};

}  // namespace tarvix
