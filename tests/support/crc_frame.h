// Test support: a frame with its Modbus RTU CRC appended, low byte first, as a device sends it.
#pragma once

#include "frame/crc.h"

#include <cstdint>
#include <vector>

namespace tarvix::testing {

inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> f) {
    const std::uint16_t crc = Crc16(f.data(), static_cast<std::int32_t>(f.size()));
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

}  // namespace tarvix::testing
