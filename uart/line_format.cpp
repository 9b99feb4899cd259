/*
 * Converts between the UART's divisor and LCR bits and a LineFormat, reads and prints frame-shape
 * text such as 8N1, and computes times on the wire. LineFormatFromRegisters decodes the registers
 * and LineControlOf encodes them. Both the text parser and the encoder pass through shapeMisfit,
 * so only shapes the part can run get through. Every time function works in half bits, so 1.5 stop
 * bits stay whole numbers, and rounds up.
 */
#include "uart/line_format.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/registers.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace tarvix {

namespace {

// Ceiling division for a positive divisor and a non-negative dividend, for example (7 + 2 - 1) / 2
// = 4.
std::int64_t divideRoundingUp(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

std::int64_t effectiveDivisor(std::uint32_t divisor) { return divisor ? divisor : reg::kDivisorZeroMeans; }

// Counted in half bits, so five data bits with "two" stop bits get one and a half.
int stopHalfBits(StopBits s) { return s == StopBits::One ? 2 : s == StopBits::OneAndHalf ? 3 : 4; }

}  // namespace

// Integer division, so 110 baud gives 1047. Any rate above 115200 gives 0, which effectiveDivisor
// then reads as 65536.
std::uint32_t DivisorOfRate(std::uint32_t baud) { return baud ? reg::kDivisorClock / baud : 0; }

LineFormat LineFormatFromRegisters(std::uint32_t divisor, std::uint8_t lcr) {
    LineFormat f;
    f.divisor = divisor;
    const std::int64_t d = effectiveDivisor(divisor);
    // Rounded to the nearest baud, so divisor 57 reads back as (115200 + 28) / 57 = 2021, not
    // 2000. Divisor 0 gives (115200 + 32768) / 65536 = 2.
    f.baud = static_cast<std::uint32_t>((reg::kDivisorClock + d / 2) / d);
    // The low two bits add to five, so LCR 0x03 gives 8 data bits.
    f.dataBits = reg::kLcrMinDataBits + (lcr & reg::kLcrWordLengthMask);
    if (!(lcr & reg::kLcrParityEnable))
        f.parity = Parity::None;
    else if (lcr & reg::kLcrStickParity)
        f.parity = (lcr & reg::kLcrEvenParity) ? Parity::Space : Parity::Mark;
    else
        f.parity = (lcr & reg::kLcrEvenParity) ? Parity::Even : Parity::Odd;
    // stopBits stays One when the bit is clear.
    if (lcr & reg::kLcrTwoStopBits)
        f.stopBits = f.dataBits == reg::kLcrMinDataBits ? StopBits::OneAndHalf : StopBits::Two;
    return f;
}

std::string FrameShapeText(const LineFormat& f) {
    // Indexed by the enum's order (None, Odd, Even, Mark, Space and One, OneAndHalf, Two), so
    // these arrays must follow any change to the enums.
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    return std::to_string(f.dataBits) + kParity[static_cast<int>(f.parity)] + kStop[static_cast<int>(f.stopBits)];
}

std::string LineText(const LineFormat& f) { return std::to_string(f.baud) + " " + FrameShapeText(f); }

namespace {

// Why a part cannot run this shape; empty where it can.
std::string shapeMisfit(const LineFormat& f) {
    if (f.dataBits < reg::kLcrMinDataBits || f.dataBits > reg::kLcrMinDataBits + reg::kLcrWordLengthMask)
        return "a part has 5 to 8 data bits";
    if (f.dataBits == reg::kLcrMinDataBits && f.stopBits == StopBits::Two) return "5 data bits take 1 or 1.5 stop bits";
    if (f.dataBits != reg::kLcrMinDataBits && f.stopBits == StopBits::OneAndHalf)
        return "1.5 stop bits go only with 5 data bits";
    return {};
}

// The shape, or none with why it is none.
std::optional<LineFormat> shapeOf(std::string_view text, std::string& why) {
    const auto refuse = [&](const char* reason) {
        why = reason;
        return std::nullopt;
    };
    // Fewer than three characters cannot hold a digit, a letter and a stop count.
    if (text.size() < 3) return refuse("data bits, parity and stop bits, as 8N1");
    LineFormat f;
    // Any digit passes here; shapeMisfit then refuses anything outside 5 to 8.
    if (text[0] < '0' || text[0] > '9') return refuse("it starts with the data bits, 5 to 8");
    f.dataBits = text[0] - '0';
    static constexpr std::pair<char, Parity> kLetters[] = {
        {'N', Parity::None}, {'E', Parity::Even}, {'O', Parity::Odd}, {'M', Parity::Mark}, {'S', Parity::Space}};
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    const auto* p =
        std::find_if(std::begin(kLetters), std::end(kLetters), [&](const auto& l) { return l.first == letter; });
    if (p == std::end(kLetters)) return refuse("the parity is N, E, O, M or S");
    f.parity = p->second;
    // The rest must match exactly, so trailing spaces or "1.0" are refused.
    const std::string_view stop = text.substr(2);
    if (stop == "1")
        f.stopBits = StopBits::One;
    else if (stop == "1.5")
        f.stopBits = StopBits::OneAndHalf;
    else if (stop == "2")
        f.stopBits = StopBits::Two;
    else
        return refuse("the stop bits are 1, 1.5 or 2");
    // This sets why to empty when the shape fits, which keeps why and the result consistent.
    why = shapeMisfit(f);
    if (!why.empty()) return std::nullopt;
    return f;
}

}  // namespace

LineFormat FrameShapeFromText(std::string_view text) {
    std::string why;
    const auto f = shapeOf(text, why);
    if (!f) throw Exception("'" + std::string(text) + "' is no frame shape such as 8N1, 8E1 or 7O2: " + why);
    return *f;
}

std::optional<LineFormat> ParseFrameShape(std::string_view text) {
    std::string why;
    return shapeOf(text, why);
}

std::uint8_t LineControlOf(const LineFormat& f) {
    if (const std::string why = shapeMisfit(f); !why.empty())
        throw Exception("The frame shape " + FrameShapeText(f) + " is not one a UART has: " + why);
    // For example, 7E2 gives 2 | 0x04 | 0x08 | 0x10 = 0x1E.
    auto lcr = static_cast<std::uint8_t>(f.dataBits - reg::kLcrMinDataBits);
    // The one stop bit means 1.5 with 5 data bits and 2 otherwise, and the shapeMisfit check above
    // has already ruled out the wrong pairings.
    if (f.stopBits != StopBits::One) lcr |= reg::kLcrTwoStopBits;
    switch (f.parity) {
        case Parity::None: break;
        case Parity::Odd: lcr |= reg::kLcrParityEnable; break;
        case Parity::Even: lcr |= reg::kLcrParityEnable | reg::kLcrEvenParity; break;
        // Stick parity: the even bit picks a parity bit of 0 (space), without it 1 (mark).
        case Parity::Mark: lcr |= reg::kLcrParityEnable | reg::kLcrStickParity; break;
        case Parity::Space: lcr |= reg::kLcrParityEnable | reg::kLcrStickParity | reg::kLcrEvenParity; break;
    }
    return lcr;
}

std::string LineFormatText(const LineFormat& f) { return std::to_string(f.baud) + " baud " + FrameShapeText(f); }

std::int64_t CharacterTimeNs(const LineFormat& f) {
    const int parityBits = f.parity == Parity::None ? 0 : 1;
    // For 8N1, 2 * (1 + 8) + 2 = 20 half bits. At divisor 12 this gives ceil(20 * 12 * 1e9 /
    // 230400) = 1041667 ns.
    const std::int64_t halfBits = 2 * (1 + f.dataBits + parityBits) + stopHalfBits(f.stopBits);
    return HalfBitsTimeNs(f.divisor, halfBits);
}

std::int64_t CharacterTimeAtRateNs(const LineFormat& f) {
    const int parityBits = f.parity == Parity::None ? 0 : 1;
    const std::int64_t halfBits = 2 * (1 + f.dataBits + parityBits) + stopHalfBits(f.stopBits);
    // A baud of 0 is read as 1 so the division is defined.
    const std::int64_t baud = f.baud ? f.baud : 1;
    return divideRoundingUp(halfBits * kNsPerSecond, 2 * baud);
}

std::int64_t CharacterTimeNs(std::uint8_t lcr, std::uint32_t divisor) {
    return CharacterTimeNs(LineFormatFromRegisters(divisor, lcr));
}

std::int64_t BitTimeNs(std::uint32_t divisor) { return HalfBitsTimeNs(divisor, 2); }

std::int64_t HalfBitsTimeNs(std::uint32_t divisor, std::int64_t halfBits) {
    // Scaled by nanoseconds before the division so the rounding up happens only once.
    return divideRoundingUp(halfBits * effectiveDivisor(divisor) * kNsPerSecond, 2 * std::int64_t{reg::kDivisorClock});
}

}  // namespace tarvix
