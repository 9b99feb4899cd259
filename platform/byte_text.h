// platform: the 8-bit "byte text" of the old platform and how it shows in a text control.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

// Any byte 0..255 per character, as the old platform's 8-bit string held them.
using ByteText = std::string;

// Text controls keep text only up to its first zero byte.
ByteText UpToFirstZero(std::string_view text);

// The characters a control shows for a byte text (Windows-1252; control bytes
// and the five bytes 1252 leaves unassigned as visible symbols). Stops at the
// first zero byte, as a control does.
std::u32string ByteTextToDisplay(std::string_view text);

// What reading a control back gives: the exact inverse of ByteTextToDisplay
// for every byte 1..255; a character outside the code page becomes '?'.
ByteText DisplayToByteText(std::u32string_view shown);

}  // namespace tarvix
