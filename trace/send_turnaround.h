// trace: each DTR-framed send's turnaround, followed from the line trace's transmit and DTR events.
#pragma once

#include "trace/line_trace.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvix {

// One DTR-framed send as it went on the wire, in nanoseconds.
struct SendTurnaround {
    std::size_t bytes = 0;
    std::int64_t dtrToFirstStartNs = 0;  // DTR up to the first start bit
    std::int64_t lastStopToDtrNs = 0;    // the last stop bit's end to DTR down; negative if DTR fell inside it
    std::int64_t largestGapNs = 0;       // the longest idle line between two characters of the frame
    bool dtrDropped = true;              // false: DTR was still up when the trace ended
    std::int64_t dtrUpAtNs = 0;          // when DTR rose, on the trace's clock
};

// Fed DtrRaised, DtrDropped and ByteStart in time order (the model tells them so);
// other events are ignored.
class SendFollower {
public:
    // The figures of a send that DTR down has just ended, if it carried bytes.
    std::optional<SendTurnaround> follow(const TraceEvent& event);
    // At the end of the trace: a send still framed by DTR, if it carried bytes.
    std::optional<SendTurnaround> finish();

private:
    struct Open {
        std::int64_t lastEndNs = 0;
        SendTurnaround figures;
    };
    std::optional<Open> open_;
};

}  // namespace tarvix
