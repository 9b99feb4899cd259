// commctl: the comm control's 64-byte stored state and the line settings text it carries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvix {

enum class CommParity { None, Even, Odd, Mark, Space };
enum class CommStopBits { One, OneAndHalf, Two };

// "baud,parity,data,stop", as the control's Settings property spells it.
struct LineSettings {
    std::int32_t baud = 9600;
    CommParity parity = CommParity::None;
    int dataBits = 8;
    CommStopBits stopBits = CommStopBits::One;
    bool operator==(const LineSettings&) const = default;
};

// Throws EOleException naming the text and the field that is wrong.
LineSettings ParseLineSettings(std::string_view text);
std::string FormatLineSettings(const LineSettings& settings);

constexpr std::size_t kStoredStateSize = 64;

struct StoredState {
    std::uint32_t version = 0;
    // The control's extent on the form in HIMETRIC (847 = 32 pixels).
    std::int32_t extentWidth = 0;
    std::int32_t extentHeight = 0;
    std::string settingsText;
    LineSettings settings;
};

// The state the window layout gives the control.
std::span<const std::uint8_t, kStoredStateSize> DefaultStoredState();

// Bounds-checked for any input (fuzzed): a state that is not one the control
// could have saved throws EOleException saying what is wrong.
StoredState ParseStoredState(std::span<const std::uint8_t> bytes);

}  // namespace tarvix
