#include "platform/wake_bell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvix {
namespace {

constexpr std::int64_t kAnHourNs = 3'600'000'000'000;

TEST(WakeBell, ARingEndsASleepAtOnceAndIsNeverLost) {
    WakeBell bell;
    // Rung between the look and the sleep: the sleep must not start.
    std::uint64_t seen = bell.rings();
    bell.ring();
    EXPECT_TRUE(bell.sleepFor(kAnHourNs, seen, [] { return false; }));

    // Rung while asleep, from another thread.
    seen = bell.rings();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] { woke = bell.sleepFor(kAnHourNs, seen, [] { return false; }); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Rung until the sleeper is out: a ring before it sleeps counts as well.
    std::atomic<bool> done{false};
    std::thread ringer([&] {
        while (!done && std::chrono::steady_clock::now() < deadline) {
            bell.ring();
            std::this_thread::yield();
        }
    });
    sleeper.join();
    done = true;
    ringer.join();
    EXPECT_TRUE(woke.load());
}

TEST(WakeBell, TheConditionEndsASleepWithoutARing) {
    WakeBell bell;
    const std::uint64_t seen = bell.rings();
    std::atomic<bool> stop{true};
    EXPECT_FALSE(bell.sleepFor(kAnHourNs, seen, [&] { return stop.load(); }));
    EXPECT_FALSE(bell.sleepFor(1'000'000, seen, [] { return false; }));  // time alone, no ring
}

}  // namespace
}  // namespace tarvix
