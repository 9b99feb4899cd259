/*
 * Bytes 1–255 map one-to-one to display characters and back: control bytes become Control Pictures
 * (0x01 → U+2401, 0x7F → U+2421), 0x80–0x9F follow cp1252 with the five unassigned bytes placed on
 * U+2422–U+2426, and text ends at the first zero byte. Characters outside the code page turn into
 * '?'.
 */
#include "platform/byte_text.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

TEST(ByteText, EveryByteOneTo255RoundTripsThroughTheDisplay) {
    ByteText all;
    // Byte 0 is left out because it ends the text.
    for (int b = 1; b <= 255; ++b) all.push_back(static_cast<char>(b));
    const std::u32string shown = ByteTextToDisplay(all);
    ASSERT_EQ(shown.size(), all.size());
    EXPECT_EQ(DisplayToByteText(shown), all);
}

TEST(ByteText, ShowsControlBytesAndCp1252AsVisibleCharacters) {
    EXPECT_EQ(ByteTextToDisplay("\x01"), U"\u2401");
    EXPECT_EQ(ByteTextToDisplay("\x7f"), U"\u2421");
    EXPECT_EQ(ByteTextToDisplay("\x88"), U"\u02C6");
    EXPECT_EQ(ByteTextToDisplay("\x80"), U"\u20AC");
    EXPECT_EQ(ByteTextToDisplay("\xE4"), U"\u00E4");
    EXPECT_EQ(ByteTextToDisplay("Kissa"), U"Kissa");
    // Each of the five unassigned bytes gets a symbol of its own.
    const std::u32string unassigned = ByteTextToDisplay("\x81\x8d\x8f\x90\x9d");
    for (char32_t c : unassigned) EXPECT_GE(c, 0x2400u);
    EXPECT_EQ(std::u32string(U"\u2422\u2423\u2424\u2425\u2426"), unassigned);
}

TEST(ByteText, StopsAtTheFirstZeroByte) {
    const std::string framed("\x01\x03\x00\x00", 4);
    EXPECT_EQ(UpToFirstZero(framed), "\x01\x03");
    EXPECT_EQ(ByteTextToDisplay(framed), U"\u2401\u2403");
    EXPECT_EQ(UpToFirstZero(""), "");
}

TEST(ByteText, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    // U+1F600 is a single char32_t, so it becomes a single '?'.
    EXPECT_EQ(DisplayToByteText(U"a\u4E2Db\U0001F600"), "a?b?");
    EXPECT_EQ(DisplayToByteText(U"\u20AC\u00FF"), "\x80\xFF");
}

}  // namespace
}  // namespace tarvix
