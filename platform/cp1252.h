// platform: Windows-1252 to UTF-16, as the old platform widened its ANSI text for automation calls.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarvix {

namespace cp1252_detail {
// 0x80..0x9F; the five bytes 1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) pass through as the C1 code of the same value, as Windows' own
// MultiByteToWideChar does for this code page.
inline constexpr std::array<char16_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace cp1252_detail

// Every byte has a character; the rest of the range is Latin-1.
constexpr char16_t WidenCp1252(unsigned char byte) {
    if (byte >= 0x80 && byte <= 0x9F) return cp1252_detail::kHigh[byte - 0x80];
    return byte;
}

inline std::u16string WidenCp1252(std::string_view bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    for (const char ch : bytes) wide.push_back(WidenCp1252(static_cast<unsigned char>(ch)));
    return wide;
}

// The way back, as WideCharToMultiByte does it: a character the code page
// lacks becomes '?'.
constexpr char NarrowCp1252(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (std::size_t i = 0; i < cp1252_detail::kHigh.size(); ++i)
        if (cp1252_detail::kHigh[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace tarvix
