#include "platform/str_to_int.h"

#include "platform/byte_text.h"
#include "platform/errors.h"

#include <string>

namespace tarvix {
namespace {

[[noreturn]] void fail(std::string_view text) {
    // The text is the user's, so it shows as the control showed it; the message is UTF-8.
    throw EConvertError("'" + ByteTextToUtf8(text) + "' is not a valid integer value");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) fail(text);

    if (text[i] == '$') {
        ++i;
        const std::size_t digits = text.size() - i;
        if (digits == 0 || digits > 8) fail(text);
        std::uint32_t value = 0;
        for (; i < text.size(); ++i) {
            const int d = hexDigit(text[i]);
            if (d < 0) fail(text);
            value = (value << 4) | static_cast<std::uint32_t>(d);
        }
        return static_cast<std::int32_t>(value);
    }

    bool negative = false;
    if (text[i] == '-' || text[i] == '+') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) fail(text);
    // Accumulate in 64 bits so the limit check is exact for both signs.
    std::int64_t magnitude = 0;
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') fail(text);
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) fail(text);
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace tarvix
