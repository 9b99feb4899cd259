/*
 * Computes the Modbus RTU CRC-16 with a 256-entry lookup table built at compile time, and turns
 * CRCs and single bytes into text. Crc16 handles one byte per table lookup. Its string_view
 * overload and BufferCrc both pass straight through to it, so all three give the same value for
 * the same bytes.
 */
#include "frame/crc.h"

#include <array>
#include <cstdio>

namespace tarvix {
namespace {

constexpr std::uint16_t kPolynomial = 0xA001;
constexpr std::uint16_t kInitial = 0xFFFF;

// Each entry is the CRC register after the byte value n is shifted through eight bit steps: shift
// right, and XOR the polynomial in whenever a 1 bit drops out. This lets Crc16 do those eight
// steps in one lookup.
constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        std::uint16_t crc = static_cast<std::uint16_t>(n);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ kPolynomial) : static_cast<std::uint16_t>(crc >> 1);
        table[n] = crc;
    }
    return table;
}
constexpr auto kTable = makeTable();

}  // namespace

std::uint16_t Crc16(const std::uint8_t* bytes, std::int32_t length) {
    std::uint16_t crc = kInitial;
    for (std::int32_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

std::uint16_t Crc16(std::string_view text) {
    return Crc16(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(text.size()));
}

std::uint16_t BufferCrc(const std::uint8_t* array, std::int32_t count) { return Crc16(array, count); }

// Built from an initializer list, so a zero byte in the CRC stays in the string as a character
// rather than ending it.
std::string CrcText(std::uint16_t crc) { return {static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)}; }

std::string CrcDisplayText(std::uint16_t crc) {
    char text[8];
    // %4X pads with spaces, so 0x1A gives "  1A"; the 8-char buffer holds the four digits and the
    // terminator.
    std::snprintf(text, sizeof text, "%4X", static_cast<unsigned>(crc));
    return text;
}

std::string HexByteText(std::uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(b));
    return text;
}

}  // namespace tarvix
