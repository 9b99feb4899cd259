/*
 * Builds COM-PORT-OPTION subnegotiations. Command puts the code before the value bytes and hands
 * that payload to the telnet framing, and SettingsCommands joins four such commands for one line
 * format. The code mappings run both ways; the reverse ones try each enumerator through the
 * forward mapping, so the two directions cannot disagree.
 */
#include "line/com_port.h"

#include "line/telnet.h"

#include <algorithm>

namespace tarvix::comport {

// The payload is the code followed by the value bytes, so an empty value gives a one-byte payload.
std::string Command(std::uint8_t code, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> payload(value.size() + 1);
    payload[0] = code;
    std::copy(value.begin(), value.end(), payload.begin() + 1);
    std::string out;
    telnet::AppendSubnegotiation(out, telnet::kComPortOption, payload);
    return out;
}

std::uint8_t ParityCode(Parity parity) {
    switch (parity) {
        case Parity::None: return kParityNone;
        case Parity::Odd: return kParityOdd;
        case Parity::Even: return kParityEven;
        case Parity::Mark: return kParityMark;
        case Parity::Space: return kParitySpace;
    }
    // Reached only for a value outside the listed enumerators.
    return kParityNone;
}

std::uint8_t StopCode(StopBits stop) {
    switch (stop) {
        case StopBits::One: return kStopOne;
        case StopBits::OneAndHalf: return kStopOneAndHalf;
        case StopBits::Two: return kStopTwo;
    }
    return kStopOne;
}

// A code that no enumerator maps to, such as 0 or 6, gives nullopt.
std::optional<Parity> ParityFromCode(std::uint8_t code) {
    for (const Parity p : {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space})
        if (ParityCode(p) == code) return p;
    return std::nullopt;
}

std::optional<StopBits> StopFromCode(std::uint8_t code) {
    for (const StopBits s : {StopBits::One, StopBits::OneAndHalf, StopBits::Two})
        if (StopCode(s) == code) return s;
    return std::nullopt;
}

// Example: a rate of 9600 (0x2580) goes out as the bytes 0x00, 0x00, 0x25, 0x80.
std::string SettingsCommands(const LineFormat& f) {
    // The rate in network byte order.
    const std::vector<std::uint8_t> baud = {static_cast<std::uint8_t>(f.baud >> 24),
                                            static_cast<std::uint8_t>(f.baud >> 16),
                                            static_cast<std::uint8_t>(f.baud >> 8), static_cast<std::uint8_t>(f.baud)};
    return Command(kSetBaudrate, baud) + Command(kSetDatasize, {static_cast<std::uint8_t>(f.dataBits)}) +
           Command(kSetParity, {ParityCode(f.parity)}) + Command(kSetStopsize, {StopCode(f.stopBits)});
}

}  // namespace tarvix::comport
