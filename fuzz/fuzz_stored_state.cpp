// ParseStoredState and ParseLineSettings on any bytes: they return or throw tarvix::Exception,
// and what they accept formats back to itself.
#include "commctl/stored_state.h"
#include "fuzz_check.h"
#include "platform/errors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace {

std::optional<tarvix::LineSettings> parseSettings(std::string_view text) {
    try {
        return tarvix::ParseLineSettings(text);
    } catch (const tarvix::Exception&) {
        return std::nullopt;
    }
}

void checkSettings(const tarvix::LineSettings& s) {
    FUZZ_CHECK(s.baud > 0);
    FUZZ_CHECK(s.dataBits >= 5 && s.dataBits <= 8);
    const std::optional<tarvix::LineSettings> again = parseSettings(tarvix::FormatLineSettings(s));
    FUZZ_CHECK(again && *again == s);
}

void checkState(std::span<const std::uint8_t> bytes) {
    std::optional<tarvix::StoredState> state;
    try {
        state = tarvix::ParseStoredState(bytes);
    } catch (const tarvix::Exception&) {
        return;
    }
    FUZZ_CHECK(bytes.size() == tarvix::kStoredStateSize);
    FUZZ_CHECK(!state->settingsText.empty() && state->settingsText.size() <= 14);
    const std::optional<tarvix::LineSettings> settings = parseSettings(state->settingsText);
    FUZZ_CHECK(settings && *settings == state->settings);
    checkSettings(state->settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    checkState(bytes);
    // Longer inputs also give a state of the right size, so the fuzzer reaches past the size check.
    if (size > tarvix::kStoredStateSize) checkState(bytes.first(tarvix::kStoredStateSize));

    if (const auto settings = parseSettings(std::string_view(reinterpret_cast<const char*>(data), size)))
        checkSettings(*settings);
    return 0;
}
