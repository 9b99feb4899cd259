// platform: text to signed 32-bit integer, in exactly the forms the old platform accepted.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvix {

// Leading blanks, then an optional sign and decimal digits, or "$" and one to
// eight hex digits taken as a 32-bit pattern. Nothing may follow the digits.
// Throws EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

}  // namespace tarvix
