#include "uart/line_format.h"

#include "platform/clock.h"
#include "uart/registers.h"

namespace tarvix {

namespace {

std::int64_t divideRoundingUp(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

std::int64_t effectiveDivisor(std::uint32_t divisor) { return divisor ? divisor : reg::kDivisorZeroMeans; }

// Counted in half bits, so five data bits with "two" stop bits get one and a half.
int stopHalfBits(StopBits s) { return s == StopBits::One ? 2 : s == StopBits::OneAndHalf ? 3 : 4; }

}  // namespace

LineFormat LineFormatFromRegisters(std::uint32_t divisor, std::uint8_t lcr) {
    LineFormat f;
    f.divisor = divisor;
    const std::int64_t d = effectiveDivisor(divisor);
    f.baud = static_cast<std::uint32_t>((reg::kDivisorClock + d / 2) / d);
    f.dataBits = reg::kLcrMinDataBits + (lcr & reg::kLcrWordLengthMask);
    if (!(lcr & reg::kLcrParityEnable))
        f.parity = Parity::None;
    else if (lcr & reg::kLcrStickParity)
        f.parity = (lcr & reg::kLcrEvenParity) ? Parity::Space : Parity::Mark;
    else
        f.parity = (lcr & reg::kLcrEvenParity) ? Parity::Even : Parity::Odd;
    if (lcr & reg::kLcrTwoStopBits)
        f.stopBits = f.dataBits == reg::kLcrMinDataBits ? StopBits::OneAndHalf : StopBits::Two;
    return f;
}

std::string FrameShapeText(const LineFormat& f) {
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    return std::to_string(f.dataBits) + kParity[static_cast<int>(f.parity)] + kStop[static_cast<int>(f.stopBits)];
}

std::string LineFormatText(const LineFormat& f) { return std::to_string(f.baud) + " baud " + FrameShapeText(f); }

std::int64_t CharacterTimeNs(const LineFormat& f) {
    const int parityBits = f.parity == Parity::None ? 0 : 1;
    const std::int64_t halfBits = 2 * (1 + f.dataBits + parityBits) + stopHalfBits(f.stopBits);
    return HalfBitsTimeNs(f.divisor, halfBits);
}

std::int64_t CharacterTimeAtRateNs(const LineFormat& f) {
    const int parityBits = f.parity == Parity::None ? 0 : 1;
    const std::int64_t halfBits = 2 * (1 + f.dataBits + parityBits) + stopHalfBits(f.stopBits);
    const std::int64_t baud = f.baud ? f.baud : 1;
    return divideRoundingUp(halfBits * kNsPerSecond, 2 * baud);
}

std::int64_t CharacterTimeNs(std::uint8_t lcr, std::uint32_t divisor) {
    return CharacterTimeNs(LineFormatFromRegisters(divisor, lcr));
}

std::int64_t BitTimeNs(std::uint32_t divisor) { return HalfBitsTimeNs(divisor, 2); }

std::int64_t HalfBitsTimeNs(std::uint32_t divisor, std::int64_t halfBits) {
    return divideRoundingUp(halfBits * effectiveDivisor(divisor) * kNsPerSecond, 2 * std::int64_t{reg::kDivisorClock});
}

}  // namespace tarvix
