// frame: what a frame on the line says, read as Modbus RTU, and whether its CRC holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvix {

enum class FrameDirection { Out, In };  // Out: a request we sent; In: an answer from the device

// The Modbus RTU reading of a whole frame (CRC included), or "" where it parses as nothing:
// a bad CRC, a function outside 1-6, 15, 16, 23, or a length or byte count that does not fit it.
//   "station 1, read holding registers, start 0, count 10"
//   "station 1, read holding registers, 4 bytes: 0000 0001"
//   "station 17, exception to write single coil: 02 illegal data address"
// The direction picks which shape is tried first. A frame that only has the other direction's
// shape (the echo of our own request on a loopback or a two-wire line, or an answer sent while
// standing in for a device) is read as that, with "(request)" or "(answer)" after the function.
// Station 0 is shown as "station 0 (broadcast)". Addresses and counts are decimal, register
// values four hex digits, coil bytes two.
std::string ReadModbusRtu(std::span<const std::uint8_t> frame, FrameDirection dir);

// "crc ok", "crc bad: got XXXX, expected YYYY", or "too short for a crc" below 3 bytes.
// XXXX is what the last two bytes carry and YYYY the CRC of the bytes before them, both as
// 16-bit values in upper-case hex, as the window's CRC label shows them: a frame ending C5 CD
// carries CDC5.
std::string CrcVerdict(std::span<const std::uint8_t> frame);
// Whether the frame is long enough for a CRC and ends with the right one.
bool CrcGood(std::span<const std::uint8_t> frame);

}  // namespace tarvix
