// Test support for the emulator: a line end the test drives by hand, and polling with a deadline.
#pragma once

#include "emulator/emulated_uart.h"
#include "emulator/line_end.h"
#include "platform/clock.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
    void lineSettings(const LineFormat& format) override {
        std::lock_guard g(m_);
        formats_.push_back(format);
    }
    void inject(std::uint8_t byte, std::int64_t earliestStartNs) {
        receiver_->receive({std::span(&byte, 1), earliestStartNs});
    }
    std::vector<SentByte> sent() const {
        std::lock_guard g(m_);
        return sent_;
    }
    // Every format the UART told, in order.
    std::vector<LineFormat> formats() const {
        std::lock_guard g(m_);
        return formats_;
    }

private:
    LineReceiver* receiver_ = nullptr;
    mutable std::mutex m_;
    std::vector<SentByte> sent_;
    std::vector<LineFormat> formats_;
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

// All n bytes a line end handed over have reached the part (in its receiver or still shifting
// in). The UART's pending count is no such sign: a line end counts a read before it is visible.
inline bool TakenFromLine(EmulatedUart& uart, std::size_t n) {
    uart.advance();
    return uart.stats().fromLine == n;
}

// What a stalled reader got once it polled again.
struct StallResult {
    std::string bytes;
    bool overrunSeen = false;
    bool peerHeldBack = false;  // the peer's write found the kernel's buffer full at some point
};

// A peer offers `stream` through a non-blocking write while the reader stalls for a second
// of the manual clock, hundreds of FIFO times, then polls as a paced reader would (one
// read per quarter character) until every byte is accounted for or the real deadline passes.
// `base` is the UART's programmed base.
inline StallResult StallThenPoll(EmulatedUart& uart, ManualClock& clock, std::uint16_t base, const std::string& stream,
                                 const std::function<ssize_t(const char*, std::size_t)>& peerWrite) {
    StallResult r;
    std::size_t offered = 0;
    const auto offer = [&] {
        if (offered == stream.size()) return;
        const ssize_t n = peerWrite(stream.data() + offered, stream.size() - offered);
        if (n > 0) offered += static_cast<std::size_t>(n);
        if (offered < stream.size()) r.peerHeldBack = true;
    };
    offer();
    // The line end has taken what its queue holds; the rest waits in the kernel.
    waitUntil([&] { return uart.inputPending() >= EmulatedUart::kInputLimit / 2; });
    clock.advance(1'000'000'000);
    uart.advance();
    const std::int64_t c = uart.characterTimeNs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        offer();
        const std::uint8_t lsr = uart.in(static_cast<std::uint16_t>(base + reg::kLsr));
        r.overrunSeen |= (lsr & reg::kLsrOverrun) != 0;
        if (lsr & reg::kLsrDataReady) {
            r.bytes.push_back(static_cast<char>(uart.in(base)));
            continue;
        }
        const auto st = uart.stats();
        if (offered == stream.size() && st.received + st.overruns >= stream.size()) break;
        clock.advance(c / 4);
        std::this_thread::yield();
    }
    return r;
}

// A counting stream of n bytes.
inline std::string CountingStream(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

}  // namespace tarvix::testing
