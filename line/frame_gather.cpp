#include "line/frame_gather.h"

#include "emulator/line_end.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

namespace tarvix {

namespace {

// A Modbus RTU frame is 256 bytes at most.
constexpr std::int64_t kLongestFrameChars = 260;
constexpr std::int64_t kShortestBoundNs = 1'000'000;

std::int64_t realNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void WaitForQuietTransmitter(Clock& clock, LineReceiver& receiver, std::int64_t charNs,
                             const std::atomic<std::int64_t>& lastGivenNs, const std::function<bool()>& stopping) {
    if (charNs <= 0) return;
    const std::int64_t giveUpNs = realNs() + std::max(kLongestFrameChars * charNs, kShortestBoundNs);
    for (;;) {
        const std::optional<std::int64_t> shifting = receiver.transmitterCatchUp();
        const std::int64_t now = clock.nowNs();
        const std::int64_t quietAt = shifting ? *shifting : lastGivenNs.load() + charNs;
        // A byte still shifting is looked at again however late this thread got here.
        const std::int64_t wait = std::max<std::int64_t>(quietAt - now, shifting ? 1 : 0);
        if (wait <= 0 || stopping()) return;
        const std::int64_t realNow = realNs();
        if (realNow + wait > giveUpNs) return;
        timespec t{static_cast<time_t>(wait / kNsPerSecond), static_cast<long>(wait % kNsPerSecond)};
        nanosleep(&t, nullptr);
        // Slept in real time with the clock standing still: it is not a real one.
        if (clock.nowNs() - now < (realNs() - realNow) / 2) return;
    }
}

}  // namespace tarvix
