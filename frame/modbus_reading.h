// frame: what a frame on the line says, read as Modbus RTU, and whether its CRC holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvix {

enum class FrameDirection { Out, In };  // Out: a request we sent; In: an answer from the device

// The Modbus RTU reading of a whole frame (CRC included), or "" where it parses as nothing:
// a bad CRC, a function outside 1-6, 8, 15-17, 23 and 43, or a length or byte count that does not fit it.
//   "station 1, read holding registers, start 0, count 10"
//   "station 1, read holding registers, 4 bytes: 0000 0001"
//   "station 17, exception to write single coil: 02 illegal data address"
// The direction picks which shape is tried first. A frame that only has the other direction's
// shape (the echo of our own request on a loopback or a two-wire line, or an answer sent while
// standing in for a device) is read as that, with "(request)" or "(answer)" after the function.
// Station 0 is shown as "station 0 (broadcast)". Addresses and counts are decimal, a written
// register's value decimal with its hex beside ("value 4660 (0x1234)"), listed register values
// four hex digits, coil bytes two.
std::string ReadModbusRtu(std::span<const std::uint8_t> frame, FrameDirection dir);

// "crc ok", "crc bad: got XXXX, expected YYYY", or "too short for a crc" below 3 bytes.
// XXXX is what the last two bytes carry and YYYY the CRC of the bytes before them, both as
// 16-bit values in upper-case hex, as the window's CRC label shows them: a frame ending C5 CD
// carries CDC5.
std::string CrcVerdict(std::span<const std::uint8_t> frame);
// Whether the frame is long enough for a CRC and ends with the right one.
bool CrcGood(std::span<const std::uint8_t> frame);

// A standard exception code's name as the reading gives it ("illegal data address"); "" for others.
std::string_view ModbusExceptionName(std::uint8_t code);

// A request Tarvix sent, as far as the answer to it can be told: station and function of a frame
// whose CRC holds and whose function the table knows. Nothing for bytes that are no such request.
struct ModbusRequestKey {
    std::uint8_t station;
    std::uint8_t function;
};
std::optional<ModbusRequestKey> ModbusRequestOf(std::span<const std::uint8_t> request);

// How the bytes heard so far stand as the answer to a request, as a Modbus master computes it
// from the function: 5 bytes for an exception, fixed lengths for 5, 6, 8, 15 and 16, the byte count
// for 1-4, 17 and 23, and the objects' lengths for 43/14.
//   Partial: a valid beginning of the answer; more bytes are due.
//   Whole:   the first `length` bytes are the whole answer (CRC included).
//   Foreign: another station's, or another function's (and not its exception).
struct AnswerShape {
    enum class Kind { Partial, Whole, Foreign };
    Kind kind;
    std::size_t length = 0;  // Whole only
};
AnswerShape ModbusAnswerShape(const ModbusRequestKey& request, std::span<const std::uint8_t> heard);
// "read holding registers", or "function 65" for a code the table does not know.
std::string ModbusFunctionName(std::uint8_t function);
// "02 illegal data address", or "09 (not a standard exception code)".
std::string ModbusExceptionText(std::uint8_t code);

// Whether the right answer to the function is the request's own copy (5, 6 and 8).
bool AnswerCopiesRequest(std::uint8_t function);

}  // namespace tarvix
