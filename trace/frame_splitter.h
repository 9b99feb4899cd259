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

// The error bits of a line status (LSR) value.
LineErrorBits LineErrorsOfStatus(std::uint8_t lsr);

// Times in nanoseconds on the line's clock: the start bit's start and the stop bit's end.
struct LoggedByte {
    std::uint8_t byte;
    std::int64_t startNs;
    std::int64_t endNs;
    LineErrorBits errors{};
    // How much earlier and later its start may have been (see TraceEvent); 0: timed exactly.
    std::int64_t startEarlierNs = 0, startLaterNs = 0;
};

struct LoggedFrame {
    FrameDirection dir;
    std::int64_t startNs;  // the first byte's start
    std::int64_t endNs;    // the last byte's end
    std::vector<std::uint8_t> bytes;
    LineErrorBits errors;  // of every byte in it
    // Cut at FrameSplitter::kMaxFrameBytes with no gap: the next frame goes straight on from it.
    bool cut = false;
    // An awaited answer: ended the moment it was whole, not at the gap after it.
    bool whole = false;
    // While an answer was awaited: the request's own bytes heard back (a line that hears itself).
    bool echo = false;
    // An awaited answer that came with gaps inside it, as an adapter's batching makes them: how
    // many pieces, and the longest gap between two of them.
    int pieces = 1;
    std::int64_t pieceGapNs = 0;
    // The longest any of its bytes waited, due on the far wire, for room in the part's receiver.
    std::int64_t heldBackNs = 0;
    std::int64_t characterNs = 0;  // at the line's rate, for gaps told in characters
    // Each byte's start, in order; empty where the frame's source has no byte times.
    std::vector<std::int64_t> startsNs{};
    // Its first byte's start bit began no earlier than startNs - firstStartEarlierNs and no later
    // than startNs + firstStartLaterNs: both 0 on a wire, a range where a read is all we know.
    std::int64_t firstStartEarlierNs = 0, firstStartLaterNs = 0;
    std::int64_t firstStartEarliestNs() const { return startNs - firstStartEarlierNs; }
    std::int64_t firstStartLatestNs() const { return startNs + firstStartLaterNs; }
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

    // The answer to this request is awaited until untilNs: a frame that is a valid beginning of
    // it is not ended by a gap before then, and ends the moment it is whole. The request's own
    // bytes heard back end as an echo, and the answer is still awaited after them. Bytes that
    // are no such answer are cut at the gap as any others.
    struct Awaited {
        std::vector<std::uint8_t> request;       // as it went out, CRC included
        std::optional<ModbusRequestKey> modbus;  // none: not a request whose answer has a length
        std::int64_t requestEndNs = 0;           // its last stop bit
        std::int64_t untilNs = 0;                // the reply time-out
    };
    // Returns the open frame if it already is the whole answer or the echo (all of it came
    // before the request was known to have ended).
    std::optional<LoggedFrame> awaitAnswer(Awaited awaited);
    void stopAwaiting() { awaited_.reset(); }
    bool awaitingAnswer() const { return awaited_.has_value(); }

    // A byte came; returns the frame that the gap before it ended (or the length cut), if any,
    // or the awaited answer it made whole.
    std::optional<LoggedFrame> add(const LoggedByte& b);
    // Time passed with no byte; returns the open frame once nowNs - last byte's endNs >= gap.
    std::optional<LoggedFrame> idle(std::int64_t nowNs);
    // Returns the open frame whatever the time (at the end of a log).
    std::optional<LoggedFrame> flush();
    // When idle would end the open frame, for a writer that waits until then; nullopt with none open.
    std::optional<std::int64_t> closesAtNs() const;
    const LoggedFrame* openFrame() const { return open_ ? &*open_ : nullptr; }
    // Frames made from now on carry this character time.
    void setCharacterNs(std::int64_t ns) { characterNs_ = ns; }

private:
    std::optional<LoggedFrame> take();
    enum class Standing { Other, Partial, Whole, Echo };
    // How the open frame stands against what is awaited.
    Standing standing() const;
    bool gapEnds(std::int64_t fromNs, std::int64_t toNs) const;
    std::optional<LoggedFrame> endIfDone();

    FrameDirection dir_;
    std::int64_t gapNs_;
    std::optional<LoggedFrame> open_;
    std::optional<Awaited> awaited_;
    std::int64_t characterNs_ = 0;
};

// The Modbus RTU gap for a character time: 3.5 characters (rounded up), and 1.75 ms above 19200 baud.
std::int64_t ModbusGapNs(std::int64_t characterNs, std::uint32_t baud);
// How long an answer is awaited after its request when nobody says: a second and the longest
// Modbus RTU frame with its gap.
std::int64_t DefaultReplyTimeoutNs(std::int64_t characterNs);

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
