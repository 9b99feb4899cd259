// trace: one direction's bytes on the line cut into frames where the line stays idle for a gap.
#pragma once

#include "frame/modbus_reading.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvix {

struct LineErrorBits {
    bool overrun = false, parity = false, framing = false, brk = false;
    bool any() const { return overrun || parity || framing || brk; }
    LineErrorBits& operator|=(const LineErrorBits& o) {
        overrun |= o.overrun;
        parity |= o.parity;
        framing |= o.framing;
        brk |= o.brk;
        return *this;
    }
    bool operator==(const LineErrorBits&) const = default;
};

// Times in nanoseconds on the line's clock: the start bit's start and the stop bit's end.
struct LoggedByte {
    std::uint8_t byte;
    std::int64_t startNs;
    std::int64_t endNs;
    LineErrorBits errors{};
};

struct LoggedFrame {
    FrameDirection dir;
    std::int64_t startNs;  // the first byte's start
    std::int64_t endNs;    // the last byte's end
    std::vector<std::uint8_t> bytes;
    LineErrorBits errors;  // of every byte in it
    // Cut at FrameSplitter::kMaxFrameBytes with no gap: the next frame goes straight on from it.
    bool cut = false;
    // Each byte's start, in order; empty where the frame's source has no byte times.
    std::vector<std::int64_t> startsNs{};
};

// Splits one direction's bytes into frames at an idle gap: a frame ends once the line has
// been idle for at least the gap after a byte's end.
class FrameSplitter {
public:
    // A line that never pauses (a flood, a stuck transmitter) would grow one frame without end;
    // it is cut here instead. Above the send buffer's 500 bytes, so our own frames stay whole.
    static constexpr std::size_t kMaxFrameBytes = 1024;

    // A gap below 1 ns counts as 1 ns.
    FrameSplitter(FrameDirection dir, std::int64_t gapNs);
    void setGap(std::int64_t gapNs);
    std::int64_t gapNs() const { return gapNs_; }

    // A byte came; returns the frame that the gap before it ended (or the length cut), if any.
    std::optional<LoggedFrame> add(const LoggedByte& b);
    // Time passed with no byte; returns the open frame once nowNs - last byte's endNs >= gap.
    std::optional<LoggedFrame> idle(std::int64_t nowNs);
    // Returns the open frame whatever the time (at the end of a log).
    std::optional<LoggedFrame> flush();
    // When idle would end the open frame, for a writer that waits until then; nullopt with none open.
    std::optional<std::int64_t> closesAtNs() const;

private:
    std::optional<LoggedFrame> take();

    FrameDirection dir_;
    std::int64_t gapNs_;
    std::optional<LoggedFrame> open_;
};

// The Modbus RTU gap for a character time: 3.5 characters (rounded up), and 1.75 ms above 19200 baud.
std::int64_t ModbusGapNs(std::int64_t characterNs, std::uint32_t baud);

// --frame-gap: "3.5" or "3.5c" (character times) or "1750us" / "1750µs" (microseconds).
// Throws std::invalid_argument with a message naming the option otherwise, or for a gap of 0,
// above 1000 character times or above 10 s.
struct FrameGap {
    bool inCharacters;
    double value;
};
FrameGap ParseFrameGap(std::string_view text);
// The gap in nanoseconds at a character time, rounded up, at least 1.
std::int64_t FrameGapNs(const FrameGap& gap, std::int64_t characterNs);

}  // namespace tarvix
