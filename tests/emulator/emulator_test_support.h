// Test support for the emulator: a line end the test drives by hand, and polling with a deadline.
#pragma once

#include "emulator/line_end.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvix::testing {

struct SentByte {
    std::uint8_t byte;
    std::int64_t startNs;
    std::int64_t endNs;
};

// Records what the UART sends; injects what the "device" sends.
class TestLine final : public LineEnd {
public:
    void connect(LineReceiver* receiver) override { receiver_ = receiver; }
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override {
        std::lock_guard g(m_);
        sent_.push_back({byte, startNs, endNs});
    }
    void inject(std::uint8_t byte, std::int64_t earliestStartNs) { receiver_->lineByte(byte, earliestStartNs); }
    std::vector<SentByte> sent() const {
        std::lock_guard g(m_);
        return sent_;
    }

private:
    LineReceiver* receiver_ = nullptr;
    mutable std::mutex m_;
    std::vector<SentByte> sent_;
};

// Polls without sleeping until the condition holds or the (generous, real-time) deadline passes.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace tarvix::testing
