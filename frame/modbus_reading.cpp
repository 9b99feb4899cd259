#include "frame/modbus_reading.h"

#include "frame/crc.h"

#include <array>
#include <optional>
#include <string_view>

namespace tarvix {
namespace {

using Bytes = std::span<const std::uint8_t>;
// Reads the fields after the function code; nullopt where the length or a byte count does not fit.
using FieldReader = std::optional<std::string> (*)(Bytes fields);

constexpr std::size_t kCrcBytes = 2;
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;

std::uint16_t Word(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }

std::string WordHex(std::uint16_t w) { return HexByteText(static_cast<std::uint8_t>(w >> 8)) + HexByteText(w & 0xFF); }

std::string ByteCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// "2 bytes: CD 01", or "0 bytes".
std::string ByteList(Bytes d) {
    std::string out = ByteCount(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) out += (i == 0 ? ": " : " ") + HexByteText(d[i]);
    return out;
}

// "4 bytes: 0000 0001"; the caller has checked the count is even.
std::string WordList(Bytes d) {
    std::string out = ByteCount(d.size());
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) out += (i == 0 ? ": " : " ") + WordHex(Word(d, i));
    return out;
}

std::string StartCountText(Bytes d, std::size_t at) {
    return "start " + std::to_string(Word(d, at)) + ", count " + std::to_string(Word(d, at + 2));
}

// A leading byte count that matches the bytes after it.
bool CountsTheRest(Bytes d, std::size_t at) { return d.size() > at && d[at] == d.size() - at - 1; }

std::optional<std::string> StartCount(Bytes d) {
    if (d.size() != 4) return std::nullopt;
    return StartCountText(d, 0);
}

std::optional<std::string> CoilBytes(Bytes d) {
    if (!CountsTheRest(d, 0)) return std::nullopt;
    return ByteList(d.subspan(1));
}

std::optional<std::string> RegisterBytes(Bytes d) {
    if (!CountsTheRest(d, 0) || d[0] % 2 != 0) return std::nullopt;
    return WordList(d.subspan(1));
}

std::optional<std::string> CoilValue(Bytes d) {
    if (d.size() != 4) return std::nullopt;
    const std::string address = "address " + std::to_string(Word(d, 0));
    switch (Word(d, 2)) {
        case kCoilOn: return address + ", on";
        case kCoilOff: return address + ", off";
        default: return address + ", value " + WordHex(Word(d, 2)) + " (neither on FF00 nor off 0000)";
    }
}

std::optional<std::string> RegisterValue(Bytes d) {
    if (d.size() != 4) return std::nullopt;
    return "address " + std::to_string(Word(d, 0)) + ", value " + WordHex(Word(d, 2));
}

std::optional<std::string> WriteCoils(Bytes d) {
    if (d.size() < 5 || !CountsTheRest(d, 4) || d[4] != (Word(d, 2) + 7u) / 8) return std::nullopt;
    return StartCountText(d, 0) + ", " + ByteList(d.subspan(5));
}

std::optional<std::string> WriteRegisters(Bytes d) {
    if (d.size() < 5 || !CountsTheRest(d, 4) || d[4] != 2u * Word(d, 2)) return std::nullopt;
    return StartCountText(d, 0) + ", " + WordList(d.subspan(5));
}

std::optional<std::string> ReadWriteRegisters(Bytes d) {
    if (d.size() < 9 || !CountsTheRest(d, 8) || d[8] != 2u * Word(d, 6)) return std::nullopt;
    return "read " + StartCountText(d, 0) + ", write " + StartCountText(d, 4) + ", " + WordList(d.subspan(9));
}

struct Function {
    std::uint8_t code;
    std::string_view name;
    FieldReader request;
    FieldReader answer;
};

constexpr std::array<Function, 9> kFunctions{{
    {1, "read coils", StartCount, CoilBytes},
    {2, "read discrete inputs", StartCount, CoilBytes},
    {3, "read holding registers", StartCount, RegisterBytes},
    {4, "read input registers", StartCount, RegisterBytes},
    {5, "write single coil", CoilValue, CoilValue},
    {6, "write single register", RegisterValue, RegisterValue},
    {15, "write multiple coils", WriteCoils, StartCount},
    {16, "write multiple registers", WriteRegisters, StartCount},
    {23, "read/write multiple registers", ReadWriteRegisters, RegisterBytes},
}};

struct ExceptionCode {
    std::uint8_t code;
    std::string_view name;
};

constexpr std::array<ExceptionCode, 9> kExceptionCodes{{
    {0x01, "illegal function"},
    {0x02, "illegal data address"},
    {0x03, "illegal data value"},
    {0x04, "server device failure"},
    {0x05, "acknowledge"},
    {0x06, "server device busy"},
    {0x08, "memory parity error"},
    {0x0A, "gateway path unavailable"},
    {0x0B, "gateway target failed to respond"},
}};

const Function* FindFunction(std::uint8_t code) {
    for (const Function& f : kFunctions)
        if (f.code == code) return &f;
    return nullptr;
}

std::string StationText(std::uint8_t station) {
    return "station " + std::to_string(station) + (station == 0 ? " (broadcast)" : "");
}

// An exception answer may name any function the device refused, ours or not.
std::string ExceptionReading(std::uint8_t function, std::uint8_t code) {
    const Function* f = FindFunction(function);
    std::string out = "exception to " + (f ? std::string(f->name) : "function " + std::to_string(function)) + ": " +
                      HexByteText(code) + " ";
    for (const ExceptionCode& e : kExceptionCodes)
        if (e.code == code) return out + std::string(e.name);
    return out + "(not a standard exception code)";
}

}  // namespace

bool CrcGood(std::span<const std::uint8_t> frame) {
    return frame.size() >= 3 && Crc16(frame.data(), static_cast<std::int32_t>(frame.size())) == 0;
}

std::string CrcVerdict(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) return "too short for a crc";
    const std::size_t n = frame.size() - kCrcBytes;
    const auto got = static_cast<std::uint16_t>(frame[n] | frame[n + 1] << 8);
    const std::uint16_t expected = Crc16(frame.data(), static_cast<std::int32_t>(n));
    if (got == expected) return "crc ok";
    return "crc bad: got " + WordHex(got) + ", expected " + WordHex(expected);
}

std::string ReadModbusRtu(std::span<const std::uint8_t> frame, FrameDirection dir) {
    // Station and function at least; the CRC must hold, or the fields mean nothing.
    if (frame.size() < 2 + kCrcBytes || !CrcGood(frame)) return "";
    const Bytes pdu = frame.subspan(1, frame.size() - 1 - kCrcBytes);
    const std::uint8_t function = pdu[0];
    const Bytes fields = pdu.subspan(1);
    const std::string station = StationText(frame[0]);
    if (function & kExceptionBit) {
        if (fields.size() != 1) return "";
        return station + ", " + ExceptionReading(static_cast<std::uint8_t>(function & ~kExceptionBit), fields[0]);
    }
    const Function* f = FindFunction(function);
    if (!f) return "";
    const bool out = dir == FrameDirection::Out;
    if (auto own = (out ? f->request : f->answer)(fields)) return station + ", " + std::string(f->name) + ", " + *own;
    if (auto other = (out ? f->answer : f->request)(fields))
        return station + ", " + std::string(f->name) + (out ? " (answer), " : " (request), ") + *other;
    return "";
}

}  // namespace tarvix
