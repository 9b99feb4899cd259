/*
 * Holds the table of Modbus functions. Each entry has readers for its request and answer fields
 * and a function that tells the answer's length. The table is used to read whole RTU frames as
 * text, to recognise requests this program sent, and to judge how far the bytes heard so far form
 * the answer. ReadModbusRtu checks the CRC, splits off station, function and fields, and tries the
 * reader for its direction before the other one. ModbusRequestOf yields the key that
 * ModbusAnswerShape then frames against. All lookups scan the table by code or by syntax word.
 */
#include "frame/modbus_reading.h"

#include "frame/crc.h"
#include "frame/device_identity.h"
#include "frame/modbus_functions.h"

#include <array>
#include <optional>
#include <string_view>

namespace tarvix {
namespace modbus {
namespace {

// Big-endian, high byte first: 00 0A gives 10. The caller must make sure d[at + 1] exists.
std::uint16_t Word(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }

// Always four digits: 0x00A gives "000A".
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
    // Register data comes in two-byte words, so an odd byte count is refused.
    if (!CountsTheRest(d, 0) || d[0] % 2 != 0) return std::nullopt;
    return WordList(d.subspan(1));
}

std::optional<std::string> CoilValue(Bytes d) {
    if (d.size() != 4) return std::nullopt;
    const std::string address = "address " + std::to_string(Word(d, 0));
    switch (Word(d, 2)) {
        case kCoilOn: return address + ", on";
        case kCoilOff: return address + ", off";
        // Any other value is still read, with a note, rather than refused.
        default: return address + ", value " + WordHex(Word(d, 2)) + " (neither on FF00 nor off 0000)";
    }
}

std::optional<std::string> RegisterValue(Bytes d) {
    if (d.size() != 4) return std::nullopt;
    return "address " + std::to_string(Word(d, 0)) + ", value " + std::to_string(Word(d, 2)) + " (0x" +
           WordHex(Word(d, 2)) + ")";
}

std::optional<std::string> WriteCoils(Bytes d) {
    // The size check guards the reads of Word(d, 2) and d[4]. The byte count must be the coil
    // count rounded up to whole bytes: count 10 needs (10 + 7) / 8 = 2.
    if (d.size() < 5 || !CountsTheRest(d, 4) || d[4] != (Word(d, 2) + 7u) / 8) return std::nullopt;
    return StartCountText(d, 0) + ", " + ByteList(d.subspan(5));
}

std::optional<std::string> WriteRegisters(Bytes d) {
    // Three registers need a byte count of 6.
    if (d.size() < 5 || !CountsTheRest(d, 4) || d[4] != 2u * Word(d, 2)) return std::nullopt;
    return StartCountText(d, 0) + ", " + WordList(d.subspan(5));
}

std::optional<std::string> ReadWriteRegisters(Bytes d) {
    // The write count sits at offset 6 and the byte count at offset 8; nine bytes cover both
    // start/count pairs and the byte count.
    if (d.size() < 9 || !CountsTheRest(d, 8) || d[8] != 2u * Word(d, 6)) return std::nullopt;
    return "read " + StartCountText(d, 0) + ", write " + StartCountText(d, 4) + ", " + WordList(d.subspan(9));
}

std::optional<std::string> Diagnostics(Bytes d) {
    if (d.size() != 4) return std::nullopt;
    return "sub-function " + std::to_string(Word(d, 0)) + ", data " + WordHex(Word(d, 2));
}

std::optional<std::string> NoFields(Bytes d) {
    if (!d.empty()) return std::nullopt;
    return std::string("no fields");
}

std::optional<std::string> ServerIdAnswer(Bytes d) {
    const auto report = ReadServerIdReport(d);
    if (!report) return std::nullopt;
    return ServerIdReportText(*report);
}

std::optional<std::string> DeviceIdRequest(Bytes d) {
    if (d.size() != 3 || d[0] != kMeiDeviceId) return std::nullopt;
    return "read device identification, " + DeviceIdCategoryName(d[1]) + ", object " + std::to_string(d[2]);
}

// The answer's length is known without looking at any bytes; for example, a write single coil
// answer always has 4 field bytes.
template <std::size_t N>
std::optional<std::size_t> Fixed(Bytes) {
    return N;
}

// The byte count plus the bytes it counts: a first byte of 4 gives 5. Nothing can be told until
// that byte is heard.
std::optional<std::size_t> CountFirst(Bytes d) {
    if (d.empty()) return std::nullopt;
    return 1u + d[0];
}

// MEI 14: code, conformity, more follows, next object, count, then each object as id, length, value.
std::optional<std::size_t> DeviceIdLength(Bytes d) {
    constexpr std::size_t kHead = 6;
    if (d.size() < kHead) return std::nullopt;
    std::size_t at = kHead;
    // Only each object's id and length bytes are needed, so the total is known as soon as the last
    // object's length arrives, before its value. With a count of 2 and a first length of 4, at
    // moves from 6 to 12, and 14 bytes are needed to read the second length.
    for (std::uint8_t i = 0; i < d[kHead - 1]; ++i) {
        if (d.size() < at + 2) return std::nullopt;
        at += 2u + d[at + 1];
    }
    return at;
}

std::optional<std::string> DeviceIdAnswer(Bytes d) {
    const auto id = ReadDeviceIdentification(d);
    if (!id) return std::nullopt;
    return "read device identification, " + DeviceIdentificationText(*id);
}

using F = RequestForm;
// The counts' limits are the protocol's: what one request may ask fits the 253-byte PDU.
constexpr std::array<Function, 12> kFunctions{{
    {1, "read coils", "read-coils", F::StartCount, Unit::Coil, 2000, 0, StartCount, CoilBytes, CountFirst},
    {2, "read discrete inputs", "read-discrete", F::StartCount, Unit::Input, 2000, 0, StartCount, CoilBytes,
     CountFirst},
    {3, "read holding registers", "read-holding", F::StartCount, Unit::Register, 125, 0, StartCount, RegisterBytes,
     CountFirst},
    {4, "read input registers", "read-input", F::StartCount, Unit::Register, 125, 0, StartCount, RegisterBytes,
     CountFirst},
    {5, "write single coil", "write-coil", F::Coil, Unit::Coil, 0, 1, CoilValue, CoilValue, Fixed<4>},
    {6, "write single register", "write-single", F::Register, Unit::Register, 0, 1, RegisterValue, RegisterValue,
     Fixed<4>},
    {8, "diagnostics", "diagnostics", F::Diagnostics, Unit::None, 0, 0, Diagnostics, Diagnostics, Fixed<4>},
    {15, "write multiple coils", "write-coils", F::Coils, Unit::Coil, 0, 1968, WriteCoils, StartCount, Fixed<4>},
    {16, "write multiple registers", "write-multiple", F::Registers, Unit::Register, 0, 123, WriteRegisters, StartCount,
     Fixed<4>},
    {17, "report server id", "report-id", F::None, Unit::None, 0, 0, NoFields, ServerIdAnswer, CountFirst},
    {23, "read/write multiple registers", "read-write", F::ReadWrite, Unit::Register, 125, 121, ReadWriteRegisters,
     RegisterBytes, CountFirst},
    {43, "encapsulated interface", "read-id", F::DeviceId, Unit::None, 0, 0, DeviceIdRequest, DeviceIdAnswer,
     DeviceIdLength},
}};

struct ExceptionCode {
    std::uint8_t code;
    std::string_view name;
};

// Codes 07 and 09 are not listed, so ModbusExceptionText marks them as not standard.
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

}  // namespace

// The table has static storage, so the pointers FindFunction and FindSyntax return stay valid for
// the whole run.
std::span<const Function> Functions() { return kFunctions; }

const Function* FindFunction(std::uint8_t code) {
    for (const Function& f : kFunctions)
        if (f.code == code) return &f;
    return nullptr;
}

const Function* FindSyntax(std::string_view syntax) {
    for (const Function& f : kFunctions)
        if (f.syntax == syntax) return &f;
    return nullptr;
}

}  // namespace modbus

// Gives an empty view for any code not listed; ModbusExceptionText tests for exactly that.
std::string_view ModbusExceptionName(std::uint8_t code) {
    for (const modbus::ExceptionCode& e : modbus::kExceptionCodes)
        if (e.code == code) return e.name;
    return {};
}

namespace {

using namespace modbus;

std::string StationText(std::uint8_t station) {
    return "station " + std::to_string(station) + (station == 0 ? " (broadcast)" : "");
}

// An exception answer may name any function the device refused, ours or not.
std::string ExceptionReading(std::uint8_t function, std::uint8_t code) {
    // The caller has already cleared the exception bit; a code outside the table shows as
    // "function N".
    return "exception to " + ModbusFunctionName(function) + ": " + ModbusExceptionText(code);
}

// Station, function, exception code, and the two CRC bytes.
constexpr std::size_t kExceptionAnswerBytes = 5;

}  // namespace

bool CrcGood(std::span<const std::uint8_t> frame) {
    // The CRC runs over the whole frame, its own CRC bytes included. A correct CRC stored low byte
    // first leaves the register at zero.
    return frame.size() >= 3 && Crc16(frame.data(), static_cast<std::int32_t>(frame.size())) == 0;
}

std::string CrcVerdict(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) return "too short for a crc";
    const std::size_t n = frame.size() - kCrcBytes;
    // The frame carries the CRC low byte first.
    const auto got = static_cast<std::uint16_t>(frame[n] | frame[n + 1] << 8);
    const std::uint16_t expected = Crc16(frame.data(), static_cast<std::int32_t>(n));
    if (got == expected) return "crc ok";
    return "crc bad: got " + WordHex(got) + ", expected " + WordHex(expected);
}

std::string ReadModbusRtu(std::span<const std::uint8_t> frame, FrameDirection dir) {
    // Station and function at least; the CRC must hold, or the fields mean nothing.
    if (frame.size() < 2 + kCrcBytes || !CrcGood(frame)) return "";
    // The pdu is the function byte plus its fields, between the station byte and the CRC. The
    // four-byte minimum guarantees it holds at least the function byte.
    const Bytes pdu = frame.subspan(1, frame.size() - 1 - kCrcBytes);
    const std::uint8_t function = pdu[0];
    const Bytes fields = pdu.subspan(1);
    const std::string station = StationText(frame[0]);
    if (function & kExceptionBit) {
        // An exception answer carries exactly one field, the exception code.
        if (fields.size() != 1) return "";
        return station + ", " + ExceptionReading(static_cast<std::uint8_t>(function & ~kExceptionBit), fields[0]);
    }
    const Function* f = FindFunction(function);
    if (!f) return "";
    const bool out = dir == FrameDirection::Out;
    // The direction picks which reader goes first. A frame whose two readers are the same, such as
    // a write single coil, always matches on the first try, so it never gets a label.
    if (auto own = (out ? f->request : f->answer)(fields)) return station + ", " + std::string(f->name) + ", " + *own;
    if (auto other = (out ? f->answer : f->request)(fields))
        return station + ", " + std::string(f->name) + (out ? " (answer), " : " (request), ") + *other;
    return "";
}

std::optional<ModbusRequestKey> ModbusRequestOf(std::span<const std::uint8_t> request) {
    if (request.size() < 2 + kCrcBytes || !CrcGood(request)) return std::nullopt;
    const Function* f = FindFunction(request[1]);
    // A request is refused unless its own reader accepts its fields, so ModbusAnswerShape only
    // ever gets keys for well-formed requests.
    if (!f || !f->request(request.subspan(2, request.size() - 2 - kCrcBytes))) return std::nullopt;
    return ModbusRequestKey{request[0], request[1]};
}

AnswerShape ModbusAnswerShape(const ModbusRequestKey& request, std::span<const std::uint8_t> heard) {
    using Kind = AnswerShape::Kind;
    if (heard.empty()) return {Kind::Partial};
    // The station byte alone can show a frame to be foreign, before its function byte has arrived.
    if (heard[0] != request.station) return {Kind::Foreign};
    if (heard.size() < 2) return {Kind::Partial};
    const std::uint8_t function = heard[1];
    if (function == (request.function | kExceptionBit)) {
        if (heard.size() < kExceptionAnswerBytes) return {Kind::Partial};
        // The length is always 5 here, however many bytes have been heard; any bytes past it are
        // left for the caller.
        return {Kind::Whole, kExceptionAnswerBytes};
    }
    // A known function that differs from the request's is still foreign.
    const Function* f = function == request.function ? FindFunction(function) : nullptr;
    if (!f) return {Kind::Foreign};
    const std::optional<std::size_t> fields = f->answerLength(heard.subspan(2));
    // For a read holding registers answer starting 01 03 04, CountFirst gives 5, so the whole
    // answer is 2 + 5 + 2 = 9 bytes. The answer stays Partial until all nine are heard.
    if (!fields || heard.size() < 2 + *fields + kCrcBytes) return {Kind::Partial};
    return {Kind::Whole, 2 + *fields + kCrcBytes};
}

std::string ModbusFunctionName(std::uint8_t function) {
    const Function* f = FindFunction(function);
    return f ? std::string(f->name) : "function " + std::to_string(function);
}

std::string ModbusExceptionText(std::uint8_t code) {
    const std::string_view name = ModbusExceptionName(code);
    // Code 0x02 gives "02 illegal data address".
    return HexByteText(code) + " " + (name.empty() ? "(not a standard exception code)" : std::string(name));
}

// These are the functions whose request and answer share a single reader in the table.
bool AnswerCopiesRequest(std::uint8_t function) { return function == 5 || function == 6 || function == 8; }

}  // namespace tarvix
