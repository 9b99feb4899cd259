// line: a line end that writes a frame to its far end in one go, so the far transmitter never runs dry inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace tarvix {

class Clock;
class LineReceiver;

// Returns once the part's transmitter has been quiet a character past the stop bit of the last
// byte the line end was given (lastGivenNs, the clock's time), asking the part to play its
// events up to now meanwhile. A frame that never pauses is let go after a Modbus frame's
// length (never under 1 ms) of `realClock`; a clock that does not follow real time is not waited on.
// Never call it from a LineEnd hook.
void WaitForQuietTransmitter(Clock& clock, Clock& realClock, LineReceiver& receiver, std::int64_t charNs,
                             const std::atomic<std::int64_t>& lastGivenNs, const std::function<bool()>& stopping);

}  // namespace tarvix
