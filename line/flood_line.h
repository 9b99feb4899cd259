// line: a line end whose far side never stops talking: a counting stream, back to back at the line rate.
#pragma once

#include "emulator/line_end.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace tarvix {

class Clock;

// Shows what a one-byte receiver does when nobody polls fast enough: the
// UART paces the stream at its line rate and overruns what is not taken.
class FloodLine final : public LineEnd {
public:
    explicit FloodLine(Clock& clock);
    ~FloodLine() override;

    void connect(LineReceiver* receiver) override;
    // What the UART sends goes nowhere: the far side only talks.
    void transmit(std::uint8_t, std::int64_t, std::int64_t) override {}

    std::uint64_t sentCount() const { return sent_.load(); }

private:
    void run();

    Clock& clock_;
    LineReceiver* receiver_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace tarvix
