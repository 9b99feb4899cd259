// frame: the hexadecimal entry turned into the frame Send transmits.
#pragma once

#include "platform/byte_text.h"
#include "platform/errors.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvix {

constexpr std::int32_t kSendBufferSize = 500;
// Two places stay free for the CRC.
constexpr std::int32_t kMaxDataBytes = kSendBufferSize - 2;

// Indexed 1..kSendBufferSize as the frame is counted; element 0 is unused.
using SendBufferArray = std::array<std::uint8_t, kSendBufferSize + 1>;

// The entry holds more data bytes than fit before the CRC.
class EFrameTooLong : public Exception {
public:
    using Exception::Exception;
};

// What the entry skips between pairs.
constexpr std::string_view kHexEntrySeparators = "$ ,;/|";

// Pairs of hex digits, separators skipped between pairs, a lone last
// digit ignored. Stores each byte at buffer[++count] and returns them as a byte
// text. A bad pair throws EConvertError with buffer and count holding the bytes
// before it; so does a pair past kMaxDataBytes, as EFrameTooLong.
ByteText DecodeHexEntry(std::string_view entry, SendBufferArray& buffer, std::int32_t& count);

// Appends the CRC of buffer[1..count], low byte first, and returns it.
std::uint16_t AppendBufferCrc(SendBufferArray& buffer, std::int32_t& count);

}  // namespace tarvix
