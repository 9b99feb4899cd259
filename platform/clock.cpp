/*
 * Real time for the Clock interface: steady-clock nanoseconds, real sleeps, and one instance
 * shared by every caller.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace tarvix {

std::int64_t SteadyClock::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SteadyClock::sleepForNs(std::int64_t ns) {
    // Zero or negative waits return at once.
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

}  // namespace tarvix
