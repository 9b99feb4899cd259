/*
 * Converts the comm control's line settings to and from text, and picks apart its fixed-size
 * stored state. ParseStoredState checks the length first, then reads three little-endian words and
 * a length-prefixed settings text. It hands that text to ParseLineSettings, so a state with bad
 * settings fails the same way as bad Settings text. FormatLineSettings spells the settings back in
 * a form ParseLineSettings accepts, with lowercase parity.
 */
#include "commctl/stored_state.h"

#include "commctl/variant.h"

#include <array>
#include <charconv>

namespace tarvix {
namespace {

// Where the line settings sit in the saved layout: a length byte, then the text.
constexpr std::size_t kVersionOffset = 0;
constexpr std::size_t kExtentWidthOffset = 4;
constexpr std::size_t kExtentHeightOffset = 8;
constexpr std::size_t kSettingsLengthOffset = 49;
constexpr std::size_t kSettingsTextOffset = 50;
// The settings text may fill the rest of the state from its start, so at most 64 - 50 = 14 bytes.
constexpr std::size_t kSettingsMaxLength = kStoredStateSize - kSettingsTextOffset;

// DefaultStoredState returns this table unchanged.
constexpr std::array<std::uint8_t, kStoredStateSize> kDefaultState = {
    0x00, 0x00, 0x01, 0x00, 0x4f, 0x03, 0x00, 0x00, 0x4f, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x3f, 0x01, 0x00,
    0x00, 0x0a, 0x39, 0x36, 0x30, 0x30, 0x2c, 0x6e, 0x2c, 0x38, 0x2c, 0x31, 0x01, 0x00, 0x6c, 0x6f,
};

// Little-endian, so bytes 01 02 03 04 give 0x04030201. The caller keeps offset + 3 inside the
// span, which ParseStoredState does by checking the size first.
std::uint32_t readLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

[[noreturn]] void badSettings(std::string_view text, const std::string& why) {
    throw EOleException("Invalid line settings '" + std::string(text) + "': " + why);
}

}  // namespace

LineSettings ParseLineSettings(std::string_view text) {
    std::array<std::string_view, 4> fields;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // A fifth field throws before it is stored, so fields never overruns.
        if (count == fields.size()) badSettings(text, "expected four fields baud,parity,data,stop");
        // Without a further comma the field runs to the end. In "9600,n,8,1" the comma at 4 gives
        // "9600" and start 5, and the last pass takes "1".
        fields[count++] = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Fewer than four fields throw here; empty text yields one empty field.
    if (count != fields.size()) badSettings(text, "expected four fields baud,parity,data,stop");

    LineSettings settings;
    const std::string_view baud = fields[0];
    const auto [end, ec] = std::from_chars(baud.data(), baud.data() + baud.size(), settings.baud);
    // This rejects empty text, numbers that do not parse or overflow, and trailing characters such
    // as "96x0". It also rejects zero and negative rates, since from_chars accepts a leading
    // minus.
    if (baud.empty() || ec != std::errc{} || end != baud.data() + baud.size() || settings.baud <= 0)
        badSettings(text, "baud rate '" + std::string(baud) + "' is not a positive number");

    const std::string_view parity = fields[1];
    if (parity.size() != 1) badSettings(text, "parity '" + std::string(parity) + "' is not one of n, e, o, m, s");
    // Either case is accepted, and only one character, so "no" already failed above.
    switch (parity[0]) {
        case 'n':
        case 'N': settings.parity = CommParity::None; break;
        case 'e':
        case 'E': settings.parity = CommParity::Even; break;
        case 'o':
        case 'O': settings.parity = CommParity::Odd; break;
        case 'm':
        case 'M': settings.parity = CommParity::Mark; break;
        case 's':
        case 'S': settings.parity = CommParity::Space; break;
        default: badSettings(text, "parity '" + std::string(parity) + "' is not one of n, e, o, m, s");
    }

    const std::string_view data = fields[2];
    if (data.size() != 1 || data[0] < '5' || data[0] > '8')
        badSettings(text, "data bits '" + std::string(data) + "' are not 5 to 8");
    // A single digit from '5' to '8' becomes its value, so '7' gives 7.
    settings.dataBits = data[0] - '0';

    const std::string_view stop = fields[3];
    // The field is compared as whole text, so "1.0" or "2 " fails.
    if (stop == "1")
        settings.stopBits = CommStopBits::One;
    else if (stop == "1.5")
        settings.stopBits = CommStopBits::OneAndHalf;
    else if (stop == "2")
        settings.stopBits = CommStopBits::Two;
    else
        badSettings(text, "stop bits '" + std::string(stop) + "' are not 1, 1.5 or 2");
    return settings;
}

std::string FormatLineSettings(const LineSettings& settings) {
    // Both tables follow the enum order, so the enum value indexes them: Even and Two give 'e' and
    // "2".
    static constexpr std::array<char, 5> kParity = {'n', 'e', 'o', 'm', 's'};
    static constexpr std::array<const char*, 3> kStop = {"1", "1.5", "2"};
    return std::to_string(settings.baud) + ',' + kParity[static_cast<std::size_t>(settings.parity)] + ',' +
           std::to_string(settings.dataBits) + ',' + kStop[static_cast<std::size_t>(settings.stopBits)];
}

std::span<const std::uint8_t, kStoredStateSize> DefaultStoredState() { return kDefaultState; }

StoredState ParseStoredState(std::span<const std::uint8_t> bytes) {
    // Only exactly 64 bytes are accepted, which keeps every fixed offset below in range.
    if (bytes.size() != kStoredStateSize)
        throw EOleException("Invalid comm control state: " + std::to_string(bytes.size()) + " bytes, expected " +
                            std::to_string(kStoredStateSize));
    StoredState state;
    state.version = readLe32(bytes, kVersionOffset);
    // The unsigned word is reinterpreted as signed, so 0xFFFFFFFF reads as -1.
    state.extentWidth = static_cast<std::int32_t>(readLe32(bytes, kExtentWidthOffset));
    state.extentHeight = static_cast<std::int32_t>(readLe32(bytes, kExtentHeightOffset));

    const std::size_t length = bytes[kSettingsLengthOffset];
    // A length of 0 or above 14 throws, so the subspan never runs past the end; a length of 10
    // reads bytes 50 to 59.
    if (length == 0 || length > kSettingsMaxLength)
        throw EOleException("Invalid comm control state: settings length " + std::to_string(length) + " at offset " +
                            std::to_string(kSettingsLengthOffset) + ", expected 1 to " +
                            std::to_string(kSettingsMaxLength));
    const auto text = bytes.subspan(kSettingsTextOffset, length);
    state.settingsText.assign(text.begin(), text.end());
    // Bad settings text throws from ParseLineSettings with its own message.
    state.settings = ParseLineSettings(state.settingsText);
    return state;
}

}  // namespace tarvix
