// platform: a bell one thread rings and another's timed sleep hears at once.
#pragma once

#include "platform/pi_mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvix {

// Lets a poller sleep long while nothing happens and still wake the moment
// something does. A ring costs two atomic operations unless someone sleeps on
// the bell, and one more once the sleepers are already being woken, so it may
// be rung per byte.
class WakeBell {
public:
    void ring() {
        // Counted before the sleepers are looked at, and a sleeper counts itself
        // before it looks at the rings: one of the two always sees the other.
        rings_.fetch_add(1);
        if (sleepers_.load() == 0) return;
        // One wake-up reaches every sleeper; the rings after it cost the
        // sleepers no extra wake-up.
        if (waking_.exchange(true)) return;
        { std::lock_guard g(lock_); }
        wake_.notify_all();
    }
    std::uint64_t rings() const { return rings_.load(); }

    // Sleeps until a ring after `seen`, until `done()` holds or `ns` pass;
    // true when it was rung.
    template <class Done>
    bool sleepFor(std::int64_t ns, std::uint64_t seen, Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
        std::unique_lock g(lock_);
        sleepers_.fetch_add(1);
        bool rung = false;
        for (;;) {
            // Cleared under the lock before each look, so a ringer that finds it set
            // notifies after this look, or one before it woke this sleeper already.
            waking_.store(false);
            rung = rings_.load() != seen;
            if (rung || done() || wake_.wait_until(g, until) == std::cv_status::timeout) break;
        }
        rung = rung || rings_.load() != seen;
        sleepers_.fetch_sub(1);
        return rung;
    }

private:
    // A real-time sleeper shares it with ringers of normal priority.
    PiMutex lock_;
    std::condition_variable_any wake_;
    std::atomic<std::uint64_t> rings_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> waking_{false};  // a notify is on its way to the sleepers
};

}  // namespace tarvix
