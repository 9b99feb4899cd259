// StrToInt on any bytes, against a plain model of the forms it accepts.
#include "fuzz_check.h"
#include "platform/byte_text.h"
#include "platform/errors.h"
#include "platform/str_to_int.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Gives the value of a hex digit in either case, or -1 for anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Written apart from the real one: the value, or nothing when the text is refused.
std::optional<std::int32_t> model(std::string_view text) {
    // Leading blanks are skipped; empty or all-blank text is refused, and past this point front()
    // has a character.
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    // The $ form takes 1 to 8 hex digits with no sign and reads them as a 32-bit pattern, so
    // "$FFFFFFFF" gives -1.
    if (text.front() == '$') {
        text.remove_prefix(1);
        if (text.empty() || text.size() > 8) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : text) {
            if (hexValue(c) < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(hexValue(c));
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    bool negative = false;
    // At most one sign, and only on the decimal form.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Leading zeros do not count against the range.
    const std::size_t firstNonZero = text.find_first_not_of('0');
    // Any non-digit, trailing blanks included, refuses the text.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const std::string_view significant =
        firstNonZero == std::string_view::npos ? std::string_view{} : text.substr(firstNonZero);
    // Eleven or more significant digits cannot fit, while ten are summed in 64 bits and
    // range-checked, so "-2147483648" passes and "2147483648" is refused.
    if (significant.size() > 10) return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : significant) magnitude = magnitude * 10 + (c - '0');
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = model(text);
    std::int32_t value = 0;
    try {
        value = tarvix::StrToInt(text);
    } catch (const tarvix::EConvertError& e) {
        FUZZ_CHECK(!expected);
        // The text shows as a control shows it, which ends at a zero byte.
        FUZZ_CHECK(std::string(e.what()) == "'" + tarvix::ByteTextToUtf8(text) + "' is not a valid integer value");
        return 0;
    }
    FUZZ_CHECK(expected && *expected == value);
    // An accepted value must read back from its decimal text.
    FUZZ_CHECK(tarvix::StrToInt(std::to_string(value)) == value);
    char hex[16];
    // For example, -1 prints as "$FFFFFFFF", which the $ form reads back as -1.
    std::snprintf(hex, sizeof hex, "$%X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
    FUZZ_CHECK(tarvix::StrToInt(hex) == value);
    return 0;
}
