#include "line/frame_gather.h"

#include "emulator/line_end.h"
#include "platform/clock.h"

#include <algorithm>
#include <ctime>
#include <optional>

namespace tarvix {

namespace {

// A Modbus RTU frame is 256 bytes at most.
constexpr std::int64_t kLongestFrameChars = 260;
constexpr std::int64_t kShortestBoundNs = 1'000'000;

}  // namespace

void WaitForQuietTransmitter(Clock& clock, Clock& realClock, LineReceiver& receiver, std::int64_t charNs,
                             const std::atomic<std::int64_t>& lastGivenNs, const std::function<bool()>& stopping) {
    if (charNs <= 0) return;
    const std::int64_t giveUpNs = realClock.nowNs() + std::max(kLongestFrameChars * charNs, kShortestBoundNs);
    for (;;) {
        const std::optional<std::int64_t> shifting = receiver.transmitterCatchUp();
        const std::int64_t now = clock.nowNs();
        const std::int64_t quietAt = shifting ? *shifting : lastGivenNs.load() + charNs;
        // A byte still shifting is looked at again however late this thread got here.
        const std::int64_t wait = std::max<std::int64_t>(quietAt - now, shifting ? 1 : 0);
        if (wait <= 0 || stopping()) return;
        const std::int64_t realNow = realClock.nowNs();
        if (realNow + wait > giveUpNs) return;
        timespec t{static_cast<time_t>(wait / kNsPerSecond), static_cast<long>(wait % kNsPerSecond)};
        nanosleep(&t, nullptr);
        // Slept in real time with the clock standing still: it is not a real one (nor is a
        // real-time clock that stood still too).
        const std::int64_t slept = realClock.nowNs() - realNow;
        if (slept <= 0 || clock.nowNs() - now < slept / 2) return;
    }
}

}  // namespace tarvix
