// line: the line format a line end is given (rate, data bits, parity, stop bits), and its one decoder.
#pragma once

#include <cstdint>
#include <string>

namespace tarvix {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct LineFormat {
    std::uint32_t baud = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool operator==(const LineFormat&) const = default;
};

// What the part runs at from its divisor and LCR: the rate to the nearest baud
// (115200 / divisor; divisor 0 divides by 65536).
LineFormat LineFormatFromRegisters(std::uint32_t divisor, std::uint8_t lcr);

// "19200 baud 8N1", "110 baud 5O1.5".
std::string LineFormatText(const LineFormat& format);

// One character on the wire (start, data, parity, stop), in nanoseconds rounded up.
std::int64_t CharacterTimeNs(const LineFormat& format);

}  // namespace tarvix
