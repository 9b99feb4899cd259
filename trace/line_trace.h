// trace: the timestamped record of DTR changes and of each byte's start and end on the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvix {

struct TraceEvent {
    // ByteReceived: a byte's stop bit ended on the receive line. Where the far end waits for room
    // (a pty, a device, a remote port), that is its time on the far wire, told as it arrives;
    // on a wire, when it finished shifting into the receiver.
    // ReceiveHeld / ReceiveResumed: bytes due on the far wire waited for room in the full
    // receiver from timeNs / until timeNs (spanNs: the longest any of them waited).
    enum class Kind {
        DtrRaised,
        DtrDropped,
        ByteStart,
        ByteEnd,
        ByteReceived,
        RtsRaised,
        RtsDropped,
        ReceiveHeld,
        ReceiveResumed
    };
    Kind kind;
    std::int64_t timeNs;    // line time: the start bit's start, the stop bit's end
    std::uint8_t byte = 0;  // for ByteStart, ByteEnd and ByteReceived
    // The line format and divisor the character went at, so its bits can be drawn.
    std::uint8_t lcr = 0;
    std::uint32_t divisor = 0;
    // For ByteReceived: the line status error bits (overrun, parity, framing, break) it came with.
    std::uint8_t lineErrors = 0;
    std::int64_t spanNs = 0;
    // For ByteReceived: how much earlier and later than its placed start (timeNs less a character)
    // its start bit may have begun. 0 and 0 where the line end timed the byte itself (a wire); a
    // read from a program that writes faster than the line rate tells only a range.
    std::int64_t startEarlierNs = 0, startLaterNs = 0;
};

// Told of every event as it is recorded, in order, also while the ring is off; called
// with the model's lock held, so it must not block. Never called under the ring's lock.
class TraceListener {
public:
    virtual ~TraceListener() = default;
    virtual void traceEvent(const TraceEvent& event) = 0;
};

// Off until enabled, so a long run does not grow memory; keeps at most
// `capacity` events, dropping the oldest.
class LineTrace {
public:
    void enable(bool on, std::size_t capacity = 1 << 20);
    bool enabled() const;
    void record(const TraceEvent& event);
    void record(TraceEvent::Kind kind, std::int64_t timeNs, std::uint8_t byte = 0) { record({kind, timeNs, byte}); }
    void setListener(TraceListener* listener);
    std::vector<TraceEvent> events() const;
    void clear();

private:
    // Taken first, for the listener: keeps events in order and a listener set aside
    // untold once setListener returns, while the ring's lock is held only for the ring.
    std::mutex deliverLock_;
    mutable std::mutex lock_;
    bool enabled_ = false;
    TraceListener* listener_ = nullptr;  // guarded by deliverLock_
    std::size_t capacity_ = 0;
    std::vector<TraceEvent> events_;
    std::size_t head_ = 0;  // index of the oldest event once the ring is full
};

}  // namespace tarvix
