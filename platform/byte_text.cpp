/*
 * Shows byte strings as text and back. Each byte is widened through code page 1252 to one code
 * point, and control and unassigned bytes are drawn as visible pictures that fromDisplay maps
 * back; both directions stop at a zero byte. fromDisplay returns '?' for a character with no byte,
 * and HasByte and FirstWithoutByte use that to find what cannot be sent. ToUtf8 encodes the shown
 * text. ShownBytes separately escapes arbitrary bytes that are not valid UTF-8 and cuts the result
 * at a length limit.
 */
#include "platform/byte_text.h"

#include "platform/cp1252.h"

#include <array>
#include <cstdio>

namespace tarvix {
namespace {

// Visible stand-ins for the unassigned bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D: the
// five remaining symbols of the control-pictures block, one each, so they round-trip.
constexpr std::array<unsigned char, 5> kUnassigned = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
// The pictures run from here for kUnassigned.size() code points, in kUnassigned's order.
constexpr char32_t kUnassignedPictures = 0x2422;

constexpr char32_t kControlPictures = 0x2400;  // U+2401 for 0x01 ...
constexpr char32_t kDeletePicture = 0x2421;

char32_t toDisplay(unsigned char b) {
    // 0x01 becomes U+2401; 0x00 would become U+2400, but ByteTextToDisplay stops before it.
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
    // The range starts one past U+2400, so that picture is not turned back into a zero byte here.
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

// '?' itself is a byte; any other character that narrows to '?' has none.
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
        // Surrogates and values past U+10FFFF cannot be encoded and become U+FFFD.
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

// With no zero byte, find gives npos and substr keeps the whole text.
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
        // Stops at the first character that narrows to zero, so the result never holds a NUL.
        if (b == '\0') break;
        bytes.push_back(b);
    }
    return bytes;
}

}  // namespace tarvix

namespace tarvix {

namespace {

// The length of the valid UTF-8 character at `at`, or 0.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length;
    char32_t c;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because every two-byte form they start is overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and past the last code point are not UTF-8.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, which is below smallest[3] = 0x800, so it is rejected.
    if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string ShownBytes(std::string_view text, std::size_t limit) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Length(text, at);
        const unsigned char b = static_cast<unsigned char>(text[at]);
        std::string piece;
        // A backslash is doubled so a literal one cannot be taken for the start of an escape.
        if (b == '\\') {
            piece = "\\\\";
        } else if (length == 0 || b < 0x20 || b == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", b);
            piece = escape;
        } else {
            piece.assign(text.substr(at, length));
        }
        // A piece that would pass the limit is left out whole and '...' is added after it: the
        // byte a followed by 0x01, with limit 3, gives a... because 1 + 4 > 3.
        if (out.size() + piece.size() > limit) return out + "...";
        out += piece;
        // An invalid byte is escaped and skipped on its own, so the scan resumes at the very next
        // byte.
        at += length ? length : 1;
    }
    return out;
}

}  // namespace tarvix
