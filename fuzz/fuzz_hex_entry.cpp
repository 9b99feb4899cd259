// DecodeHexEntry and AppendBufferCrc on any entry text, against a plain model of the decoding.
#include "frame/crc.h"
#include "frame/hex_entry.h"
#include "fuzz_check.h"
#include "platform/errors.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The two failures mirror the two exceptions DecodeHexEntry may throw.
enum class Outcome { Ok, BadPair, TooLong };

struct Expected {
    Outcome outcome = Outcome::Ok;
    std::vector<std::uint8_t> bytes;  // the bytes stored before the outcome
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Walks the entry two characters at a time, skipping single separators from "$ ,;/|". A pair
// holding a non-hex character stops with BadPair, and a pair arriving once kMaxDataBytes are held
// stops with TooLong. A lone last character is dropped because the loop needs two left. Trace "0A
// 1": the pair gives 0x0A, the blank is skipped, and then only '1' remains, so one byte results.
Expected model(std::string_view entry) {
    Expected e;
    std::size_t i = 0;
    while (i + 1 < entry.size()) {
        if (std::string_view("$ ,;/|").find(entry[i]) != std::string_view::npos) {
            ++i;
            continue;
        }
        const int high = hexValue(entry[i]);
        const int low = hexValue(entry[i + 1]);
        i += 2;
        if (high < 0 || low < 0) {
            e.outcome = Outcome::BadPair;
            return e;
        }
        // The limit is tested before the push, so exactly kMaxDataBytes are kept and the error
        // falls on the next pair.
        if (e.bytes.size() == static_cast<std::size_t>(tarvix::kMaxDataBytes)) {
            e.outcome = Outcome::TooLong;
            return e;
        }
        e.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view entry(reinterpret_cast<const char*>(data), size);
    const Expected expected = model(entry);

    // Filled with a marker so a write outside 1..count shows.
    constexpr std::uint8_t kUntouched = 0xA5;
    // Index 0 is never written; decoded data sits at 1..count.
    tarvix::SendBufferArray buffer;
    buffer.fill(kUntouched);
    // Starts at -1 so a decoder that never sets it fails the range check, which runs even after a
    // throw.
    std::int32_t count = -1;
    Outcome outcome = Outcome::Ok;
    tarvix::ByteText decoded;
    try {
        decoded = tarvix::DecodeHexEntry(entry, buffer, count);
    } catch (const tarvix::EFrameTooLong&) {
        outcome = Outcome::TooLong;
    } catch (const tarvix::EConvertError&) {
        outcome = Outcome::BadPair;
    }
    FUZZ_CHECK(outcome == expected.outcome);
    FUZZ_CHECK(count >= 0 && count <= tarvix::kMaxDataBytes);
    // On failure, count must still equal the bytes stored before it.
    FUZZ_CHECK(static_cast<std::size_t>(count) == expected.bytes.size());
    FUZZ_CHECK(buffer[0] == kUntouched);
    for (std::int32_t k = 0; k < count; ++k)
        FUZZ_CHECK(buffer[static_cast<std::size_t>(k) + 1] == expected.bytes[static_cast<std::size_t>(k)]);
    for (std::size_t k = static_cast<std::size_t>(count) + 1; k < buffer.size(); ++k)
        FUZZ_CHECK(buffer[k] == kUntouched);
    if (outcome != Outcome::Ok) return 0;

    FUZZ_CHECK(decoded.size() == static_cast<std::size_t>(count));
    for (std::int32_t k = 0; k < count; ++k)
        FUZZ_CHECK(static_cast<std::uint8_t>(decoded[static_cast<std::size_t>(k)]) ==
                   buffer[static_cast<std::size_t>(k) + 1]);

    const std::int32_t dataCount = count;
    // The CRC goes in low byte first, growing count by two.
    const std::uint16_t crc = tarvix::AppendBufferCrc(buffer, count);
    FUZZ_CHECK(count == dataCount + 2);
    FUZZ_CHECK(crc == tarvix::Crc16(decoded));
    FUZZ_CHECK(buffer[static_cast<std::size_t>(dataCount) + 1] == (crc & 0xFF));
    FUZZ_CHECK(buffer[static_cast<std::size_t>(dataCount) + 2] == (crc >> 8));
    // A Modbus frame checks by its CRC over the whole of it coming out zero.
    FUZZ_CHECK(tarvix::BufferCrc(&buffer[1], count) == 0);
    return 0;
}
