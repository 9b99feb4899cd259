/*
 * Turns typed hexadecimal text into frame bytes in a send buffer indexed from 1, then appends the
 * Modbus CRC. DecodeHexEntry fills buffer[1..count] and sets count. AppendBufferCrc is meant to
 * follow it with the same count, which it advances by two, so the CRC covers exactly the decoded
 * bytes.
 */
#include "frame/hex_entry.h"

#include "frame/crc.h"
#include "platform/str_to_int.h"

#include <string>

namespace tarvix {
ByteText DecodeHexEntry(std::string_view entry, SendBufferArray& buffer, std::int32_t& count) {
    ByteText decoded;
    count = 0;
    // Positions from 0 here; the loop stops short of the last character so a
    // pair never starts there.
    std::size_t i = 0;
    while (i + 1 < entry.size()) {
        if (kHexEntrySeparators.find(entry[i]) != std::string_view::npos) {
            ++i;
            continue;
        }
        // The pair, with a $ in front, goes to StrToInt. Only a pair's first character is checked
        // for a separator, so in "1 2" the space reaches StrToInt inside the pair.
        const std::string pair = "$" + std::string(entry.substr(i, 2));
        i += 2;
        const std::int32_t value = StrToInt(pair);
        // The check comes before the store, so at most 498 data bytes are written, leaving
        // buffer[499] and buffer[500] for the CRC.
        if (count >= kMaxDataBytes)
            throw EFrameTooLong("The frame is longer than " + std::to_string(kMaxDataBytes) +
                                " bytes: " + std::to_string(kMaxDataBytes) +
                                " data bytes and the two CRC bytes fill the send buffer");
        decoded.push_back(static_cast<char>(value));
        // The pre-increment puts the first byte at buffer[1].
        buffer[static_cast<std::size_t>(++count)] = static_cast<std::uint8_t>(value);
    }
    return decoded;
}

std::uint16_t AppendBufferCrc(SendBufferArray& buffer, std::int32_t& count) {
    // For count 6 the CRC covers buffer[1..6], its low byte goes to buffer[7] and its high byte to
    // buffer[8], and count ends at 8.
    const std::uint16_t crc = BufferCrc(&buffer[1], count);
    buffer[static_cast<std::size_t>(++count)] = static_cast<std::uint8_t>(crc & 0xFF);
    buffer[static_cast<std::size_t>(++count)] = static_cast<std::uint8_t>(crc >> 8);
    return crc;
}

}  // namespace tarvix
