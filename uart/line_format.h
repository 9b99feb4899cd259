// uart: the line format decoded once from the divisor and LCR, and the one character time every wait reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct LineFormat {
    std::uint32_t divisor = 12;  // as programmed; 0 divides by 65536
    std::uint32_t baud = 9600;   // the divisor clock over the divisor, to the nearest baud
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool operator==(const LineFormat&) const = default;
};

// The rates the window offers, slowest first.
inline constexpr std::array<std::uint32_t, 18> kWindowRates = {
    50, 75, 110, 150, 300, 600, 1200, 1800, 2000, 2400, 3600, 4800, 7200, 9600, 19200, 38400, 57600, 115200};

constexpr bool IsWindowRate(std::uint32_t baud) {
    for (const std::uint32_t r : kWindowRates)
        if (r == baud) return true;
    return false;
}

// The divisor latch's value for a rate, as Set programs it: the divisor clock over the rate,
// truncated (2000 baud is divisor 57). 0 for rate 0.
std::uint32_t DivisorOfRate(std::uint32_t baud);

// What the part runs at from its divisor and LCR (the latch bit and break are ignored).
LineFormat LineFormatFromRegisters(std::uint32_t divisor, std::uint8_t lcr);

// "19200 baud 8N1", "110 baud 5O1.5".
std::string LineFormatText(const LineFormat& format);
// "8N1", "7E2", "5N1.5".
std::string FrameShapeText(const LineFormat& format);
// "19200 8E1".
std::string LineText(const LineFormat& format);

// The frame shape of a text such as "8N1", "7E2" or "5n1.5": data bits 5 to 8, parity N, E, O, M
// or S, stop bits 1, 1.5 or 2 (as a part has them: 1.5 only with 5 data bits, 2 not with 5). The
// rate fields stay at their defaults. Throws Exception naming the text.
LineFormat FrameShapeFromText(std::string_view text);
// The same, none where the text is no frame shape.
std::optional<LineFormat> ParseFrameShape(std::string_view text);

// The LCR bits of the format's frame shape, latch and break off. Throws Exception for a shape no
// part has.
std::uint8_t LineControlOf(const LineFormat& format);

// One character on the wire (start, data, parity, stop bits) at the divisor, in
// integer nanoseconds rounded up.
std::int64_t CharacterTimeNs(const LineFormat& format);
std::int64_t CharacterTimeNs(std::uint8_t lcr, std::uint32_t divisor);

// One character at the format's baud rather than its divisor: a far port that
// reports a rate of its own (a port server's answer) runs at that.
std::int64_t CharacterTimeAtRateNs(const LineFormat& format);

// One bit at the divisor, rounded up.
std::int64_t BitTimeNs(std::uint32_t divisor);

// From a character's start to `halfBits` half bits on, at the divisor, rounded up
// as the character time is; the one formula the times above are made of.
std::int64_t HalfBitsTimeNs(std::uint32_t divisor, std::int64_t halfBits);

}  // namespace tarvix
