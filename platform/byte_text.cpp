#include "platform/byte_text.h"

#include <array>

namespace tarvix {
namespace {

// Windows-1252 for 0x80..0x9F; 0 marks the five bytes it leaves unassigned.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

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
        if (const char32_t c = kCp1252High[b - 0x80]) return c;
        for (std::size_t i = 0; i < kUnassigned.size(); ++i)
            if (kUnassigned[i] == b) return kUnassignedPictures + static_cast<char32_t>(i);
    }
    return b;
}

char fromDisplay(char32_t c) {
    if (c >= kControlPictures + 1 && c < kControlPictures + 0x20)
        return static_cast<char>(c - kControlPictures);
    if (c == kDeletePicture) return 0x7F;
    if (c >= kUnassignedPictures && c < kUnassignedPictures + kUnassigned.size())
        return static_cast<char>(kUnassigned[c - kUnassignedPictures]);
    for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == c) return static_cast<char>(0x80 + i);
    // Raw C0/C1 codes typed or pasted in stay what they are; 0x80..0x9F are
    // 1252's own characters, so those code points have no byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    return '?';
}

}  // namespace

ByteText UpToFirstZero(std::string_view text) {
    return ByteText(text.substr(0, text.find('\0')));
}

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
