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

// Whether a byte text can hold the shown character: false for those that
// DisplayToByteText would turn into '?'.
bool HasByte(char32_t shown);

// Where the first character without a byte is, or npos.
std::size_t FirstWithoutByte(std::u32string_view shown);

// A byte text as the controls show it, in UTF-8: how a user's own text goes
// into a message, whose other parts are UTF-8 already.
std::string ByteTextToUtf8(std::string_view text);

std::string ToUtf8(std::u32string_view text);

// Bytes from outside (an argument, a path) as a message may show them: valid UTF-8
// stays, a byte that is not (and a control byte, and the backslash) becomes \xNN
// (\\), so the message is valid UTF-8 and says which bytes were there. Longer than
// `limit` bytes, it ends at a whole character or escape and "..." follows.
std::string ShownBytes(std::string_view text, std::size_t limit = std::string_view::npos);

}  // namespace tarvix
