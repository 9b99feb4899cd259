// emulator: the timestamped record of DTR changes and of each byte's start and end on the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvix {

struct TraceEvent {
    // ByteReceived: a byte finished shifting into the receiver (its stop bit's end).
    enum class Kind { DtrRaised, DtrDropped, ByteStart, ByteEnd, ByteReceived };
    Kind kind;
    std::int64_t timeNs;  // line time: the start bit's start, the stop bit's end
    std::uint8_t byte;    // for ByteStart, ByteEnd and ByteReceived
};

// Off until enabled, so a long run does not grow memory; keeps at most
// `capacity` events, dropping the oldest.
class LineTrace {
public:
    void enable(bool on, std::size_t capacity = 1 << 20);
    bool enabled() const;
    void record(TraceEvent::Kind kind, std::int64_t timeNs, std::uint8_t byte = 0);
    std::vector<TraceEvent> events() const;
    void clear();

private:
    mutable std::mutex lock_;
    bool enabled_ = false;
    std::size_t capacity_ = 0;
    std::vector<TraceEvent> events_;
    std::size_t head_ = 0;  // index of the oldest event once the ring is full
};

}  // namespace tarvix
