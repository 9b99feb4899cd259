// frame: the Modbus RTU CRC-16 and the hexadecimal texts the window shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvix {

// Reflected polynomial 0xA001, initial 0xFFFF, no final inversion. length <= 0 gives 0xFFFF.
std::uint16_t Crc16(const std::uint8_t* bytes, std::int32_t length);
std::uint16_t Crc16(std::string_view text);
// The CRC of the first count bytes of an array; its own size plays no part.
std::uint16_t BufferCrc(const std::uint8_t* array, std::int32_t count);

// Two characters, low byte first: the order a Modbus RTU frame carries them.
std::string CrcText(std::uint16_t crc);
// Upper-case hex without leading zeros, right-aligned in four characters.
std::string CrcDisplayText(std::uint16_t crc);
// Always two upper-case hex digits.
std::string HexByteText(std::uint8_t b);

}  // namespace tarvix
