#include "platform/byte_text.h"

#include "platform/cp1252.h"

#include <array>

namespace tarvix {
namespace {

// Visible stand-ins for the unassigned bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D: the
// five remaining symbols of the control-pictures block, one each, so they round-trip.
constexpr std::array<unsigned char, 5> kUnassigned = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
constexpr char32_t kUnassignedPictures = 0x2422;

constexpr char32_t kControlPictures = 0x2400;  // U+2401 for 0x01 ...
constexpr char32_t kDeletePicture = 0x2421;

char32_t toDisplay(unsigned char b) {
    if (b < 0x20) return kControlPictures + b;
    if (b == 0x7F) return kDeletePicture;
    if (b >= 0x80 && b <= 0x9F) {
        // 1252 widens the bytes it leaves unassigned to invisible C1 codes; show those as pictures.
        for (std::size_t i = 0; i < kUnassigned.size(); ++i)
            if (kUnassigned[i] == b) return kUnassignedPictures + static_cast<char32_t>(i);
    }
    return WidenCp1252(b);
}

char fromDisplay(char32_t c) {
    if (c >= kControlPictures + 1 && c < kControlPictures + 0x20) return static_cast<char>(c - kControlPictures);
    if (c == kDeletePicture) return 0x7F;
    if (c >= kUnassignedPictures && c < kUnassignedPictures + kUnassigned.size())
        return static_cast<char>(kUnassigned[c - kUnassignedPictures]);
    // Raw C0 codes typed or pasted in stay what they are; 0x80..0x9F are 1252's
    // own characters, so the C1 code points have no byte.
    if (c >= 0x80 && c <= 0x9F) return '?';
    return c <= 0xFFFF ? NarrowCp1252(static_cast<char16_t>(c)) : '?';
}

}  // namespace

bool HasByte(char32_t shown) { return shown == U'?' || fromDisplay(shown) != '?'; }

std::size_t FirstWithoutByte(std::u32string_view shown) {
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!HasByte(shown[i])) return i;
    return std::u32string_view::npos;
}

std::string ByteTextToUtf8(std::string_view text) { return ToUtf8(ByteTextToDisplay(text)); }

std::string ToUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

ByteText UpToFirstZero(std::string_view text) { return ByteText(text.substr(0, text.find('\0'))); }

std::u32string ByteTextToDisplay(std::string_view text) {
    std::u32string shown;
    shown.reserve(text.size());
    for (const char ch : text) {
        if (ch == '\0') break;
        shown.push_back(toDisplay(static_cast<unsigned char>(ch)));
    }
    return shown;
}

ByteText DisplayToByteText(std::u32string_view shown) {
    ByteText bytes;
    bytes.reserve(shown.size());
    for (const char32_t c : shown) {
        const char b = fromDisplay(c);
        if (b == '\0') break;
        bytes.push_back(b);
    }
    return bytes;
}

}  // namespace tarvix
