// platform: the time source behind every hardware wait, injectable so tests never sleep.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvix {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic nanoseconds from an arbitrary origin.
    virtual std::int64_t nowNs() = 0;
    // Lets this much of the clock's time pass: a real sleep, or a step of a manual clock.
    virtual void sleepForNs(std::int64_t ns) = 0;
};

class SteadyClock final : public Clock {
public:
    std::int64_t nowNs() override;
    void sleepForNs(std::int64_t ns) override;
    static SteadyClock& instance();
};

// Deterministic time for tests: moves only when told, or by a fixed step on
// every reading, as a bus cycle would on each register access.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t stepPerReadNs = 0) : step_(stepPerReadNs) {}
    std::int64_t nowNs() override { return now_.fetch_add(step_) + step_; }
    void sleepForNs(std::int64_t ns) override { advance(ns); }
    std::int64_t peekNs() const { return now_.load(); }
    void advance(std::int64_t ns) { now_.fetch_add(ns); }
    void setStep(std::int64_t ns) { step_.store(ns); }

private:
    std::atomic<std::int64_t> now_{0};
    std::atomic<std::int64_t> step_;
};

}  // namespace tarvix
