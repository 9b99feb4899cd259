/*
 * Decodes a divisor and LCR into a LineFormat, writes it as short text, and works out how long one
 * character takes on the wire.
 */
#include "line/line_format.h"

#include "uart/registers.h"

#include <algorithm>

namespace tarvix {

LineFormat LineFormatFromRegisters(std::uint32_t divisor, std::uint8_t lcr) {
    LineFormat f;
    const std::uint32_t d = divisor ? divisor : reg::kDivisorZeroMeans;
    // The quotient is rounded to the nearest baud. Divisor 7 gives (115200 + 3) / 7 = 16457. The
    // max keeps the result at 1 or more.
    f.baud = std::max<std::uint32_t>(1, (reg::kDivisorClock + d / 2) / d);
    f.dataBits = reg::kLcrMinDataBits + (lcr & reg::kLcrWordLengthMask);
    if (!(lcr & reg::kLcrParityEnable))
        f.parity = Parity::None;
    else if (lcr & reg::kLcrStickParity)
        // Stick parity: always 1 (mark) with "odd", always 0 (space) with "even".
        f.parity = (lcr & reg::kLcrEvenParity) ? Parity::Space : Parity::Mark;
    else
        f.parity = (lcr & reg::kLcrEvenParity) ? Parity::Even : Parity::Odd;
    if (lcr & reg::kLcrTwoStopBits)
        f.stopBits = f.dataBits == reg::kLcrMinDataBits ? StopBits::OneAndHalf : StopBits::Two;
    return f;
}

std::string LineFormatText(const LineFormat& f) {
    // Both tables are indexed by enum value, so they must follow the declaration order of Parity
    // and StopBits.
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    return std::to_string(f.baud) + " baud " + std::to_string(f.dataBits) + kParity[static_cast<int>(f.parity)] +
           kStop[static_cast<int>(f.stopBits)];
}

std::int64_t CharacterTimeNs(const LineFormat& f) {
    // In half bits, so 1.5 stop bits count exactly.
    static constexpr int kStopHalfBits[] = {2, 3, 4};
    const std::int64_t halfBits =
        2 * (1 + f.dataBits + (f.parity == Parity::None ? 0 : 1)) + kStopHalfBits[static_cast<int>(f.stopBits)];
    const std::int64_t baud = std::max<std::uint32_t>(1, f.baud);
    // Rounds up. For 9600 8N1, halfBits = 2 × 9 + 2 = 20, and (20e9 + 19199) / 19200 = 1041667 ns.
    return (halfBits * 1'000'000'000 + 2 * baud - 1) / (2 * baud);
}

}  // namespace tarvix
