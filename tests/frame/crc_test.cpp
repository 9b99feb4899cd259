/*
 * Checks the CRC helpers in three ways: against fixed values, against a bitwise reference written
 * here, and by the rule that a frame followed by its two CRC bytes gives zero. It also fixes the
 * two hex texts used to show a CRC and a byte.
 */
#include "frame/crc.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

TEST(Crc16, KnownValues) {
    EXPECT_EQ(Crc16("123456789"), 0x4B37);
    EXPECT_EQ(Crc16("Kissa"), 0x9188);
    // With no bytes the CRC stays at its starting value 0xFFFF, and a count of zero or below reads
    // no bytes either.
    EXPECT_EQ(Crc16(""), 0xFFFF);
    const std::uint8_t read10[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(Crc16(read10, 6), 0xCDC5);  // the frame's CRC bytes on the wire: C5 CD
    EXPECT_EQ(Crc16(read10, 0), 0xFFFF);
    EXPECT_EQ(Crc16(read10, -3), 0xFFFF);
}

TEST(Crc16, MatchesTheBitwiseDefinition) {
    auto bitwise = [](const std::string& s) {
        std::uint16_t crc = 0xFFFF;
        for (unsigned char b : s) {
            crc ^= b;
            // Reflected form: shift right and XOR 0xA001 whenever a one bit falls out at the
            // bottom.
            for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        return crc;
    };
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // Prefixes of 0, 17, 34 up to 255 bytes are compared, so byte values 0 through 254 pass
    // through both versions.
    for (std::size_t n = 0; n <= all.size(); n += 17) EXPECT_EQ(Crc16(all.substr(0, n)), bitwise(all.substr(0, n)));
}

TEST(Crc16, AFrameFollowedByItsCrcTextGivesZero) {
    for (const std::string frame : {"123456789", "Kissa", "", "\x01\x03\x00\x00\x00\x0A"}) {
        const std::string text = CrcText(Crc16(frame));
        ASSERT_EQ(text.size(), 2u);
        // The CRC text puts the low byte first, so the CRC over frame plus text comes out as zero.
        EXPECT_EQ(Crc16(frame + text), 0) << frame;
    }
    EXPECT_EQ(CrcText(0x9188), "\x88\x91");
}

TEST(Crc16, BufferCrcUsesOnlyTheCount) {
    const std::uint8_t buffer[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'X', 'Y'};
    // 'X' and 'Y' lie past the count of 9, so the result equals that of "123456789".
    EXPECT_EQ(BufferCrc(buffer, 9), 0x4B37);
}

TEST(HexTexts, DisplayAndByteForms) {
    // The display form pads with spaces to four upper-case digits, while the byte form always pads
    // with zeros to two.
    EXPECT_EQ(CrcDisplayText(0x4B37), "4B37");
    EXPECT_EQ(CrcDisplayText(0x00AB), "  AB");
    EXPECT_EQ(CrcDisplayText(0), "   0");
    EXPECT_EQ(CrcDisplayText(0xFFFF), "FFFF");
    EXPECT_EQ(HexByteText(0), "00");
    EXPECT_EQ(HexByteText(5), "05");
    EXPECT_EQ(HexByteText(171), "AB");
    EXPECT_EQ(HexByteText(255), "FF");
}

}  // namespace
}  // namespace tarvix
