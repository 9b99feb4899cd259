/*
 * Checks DecodeHexEntry and AppendBufferCrc. DecodeHexEntry turns typed hex into bytes stored from
 * index 1 of a SendBufferArray and sets the count, and AppendBufferCrc then adds the CRC after
 * them. The cases cover separators, odd lengths, a bad pair and the 498-pair limit. On a bad pair
 * EConvertError is raised and the good bytes before it stay stored. Going past the limit raises
 * EFrameTooLong.
 */
#include "frame/hex_entry.h"
#include "frame/crc.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix {
namespace {

// Index 0 holds no frame byte, so the frame is the count bytes from index 1.
std::vector<std::uint8_t> frameOf(const SendBufferArray& buffer, std::int32_t count) {
    return {buffer.begin() + 1, buffer.begin() + 1 + count};
}

TEST(HexEntry, EverySeparatorFormGivesTheSameFrame) {
    const std::vector<std::uint8_t> expected = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    // Spaces, commas, semicolons, slashes, bars and dollar signs all separate pairs, and case does
    // not matter. Digits may also run together, so "0103 0000 000A" splits two digits at a time.
    for (const char* entry :
         {"01 03 00 00 00 0A", "01030000000A", "01,03,00,00,00,0a", "01;03;00;00;00;0A", "01/03/00/00/00/0A",
          "01|03|00|00|00|0A", "$01$03$00$00$00$0A", "  01 ,; 03//00||00$ 00 0A", "0103 0000 000A"}) {
        SendBufferArray buffer{};
        // Starting at -1 shows that the call sets the count rather than adding to it.
        std::int32_t count = -1;
        const ByteText decoded = DecodeHexEntry(entry, buffer, count);
        EXPECT_EQ(frameOf(buffer, count), expected) << entry;
        // The returned text holds the same six bytes with their zeros, so the expected string is
        // built with an explicit length.
        EXPECT_EQ(decoded, std::string("\x01\x03\x00\x00\x00\x0A", 6)) << entry;
    }
}

TEST(HexEntry, CrcIsAppendedLowByteFirst) {
    SendBufferArray buffer{};
    std::int32_t count = 0;
    DecodeHexEntry("01 03 00 00 00 0A", buffer, count);
    // 0xCDC5 is stored low byte first, C5 at index 7 and CD at index 8, and the count goes from 6
    // to 8.
    EXPECT_EQ(AppendBufferCrc(buffer, count), 0xCDC5);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(buffer[7], 0xC5);
    EXPECT_EQ(buffer[8], 0xCD);
    // Over the data and its CRC the CRC is zero.
    EXPECT_EQ(BufferCrc(&buffer[1], count), 0);
}

TEST(HexEntry, ShortAndOddEntries) {
    struct Case {
        const char* entry;
        std::vector<std::uint8_t> bytes;
    };
    // A lone trailing digit is dropped, so "7" gives nothing and "abc" and "FF0" keep only their
    // first full pair. Separators alone give no bytes.
    const Case cases[] = {{"", {}},   {"7", {}},      {"abc", {0xAB}}, {" ", {}},
                          {",;", {}}, {"ff", {0xFF}}, {"FF0", {0xFF}}, {"$", {}}};
    for (const auto& c : cases) {
        SendBufferArray buffer{};
        std::int32_t count = -1;
        DecodeHexEntry(c.entry, buffer, count);
        EXPECT_EQ(frameOf(buffer, count), c.bytes) << "'" << c.entry << "'";
        AppendBufferCrc(buffer, count);
        // Appending always adds two bytes, even to an empty frame.
        EXPECT_EQ(count, static_cast<std::int32_t>(c.bytes.size()) + 2);
    }
    SendBufferArray buffer{};
    std::int32_t count = 0;
    DecodeHexEntry("", buffer, count);
    // An empty frame's CRC is the starting value 0xFFFF, so both stored bytes are FF.
    EXPECT_EQ(AppendBufferCrc(buffer, count), 0xFFFF);
    EXPECT_EQ(buffer[1], 0xFF);
    EXPECT_EQ(buffer[2], 0xFF);
}

TEST(HexEntry, BadPairFailsWithItsMessageKeepingTheBytesBeforeIt) {
    struct Case {
        const char* entry;
        const char* message;
        std::int32_t countBefore;
    };
    // The message shows the failing two characters after a '$'. In "1 2" the pair is "1 " because
    // a separator falls inside it.
    const Case cases[] = {
        {"1 2", "'$1 ' is not a valid integer value", 0},
        {"01 02 0x", "'$0x' is not a valid integer value", 2},
        {"01 g0", "'$g0' is not a valid integer value", 1},
        {"0103 5,", "'$5,' is not a valid integer value", 2},
        // The user's bytes show in the message as the control shows them, in UTF-8.
        {"01 \xE4\xE4", "'$\u00E4\u00E4' is not a valid integer value", 1},
        {"01 \x80\x01", "'$\u20AC\u2401' is not a valid integer value", 1},
    };
    for (const auto& c : cases) {
        SendBufferArray buffer{};
        // Filling with 0xEE shows whether anything was written after the last good byte.
        buffer.fill(0xEE);
        std::int32_t count = -1;
        try {
            DecodeHexEntry(c.entry, buffer, count);
            ADD_FAILURE() << c.entry;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The count holds the pairs stored before the bad one.
        EXPECT_EQ(count, c.countBefore) << c.entry;
        EXPECT_EQ(buffer[static_cast<std::size_t>(c.countBefore) + 1], 0xEE) << "nothing stored past the good bytes";
    }
}

TEST(HexEntry, MoreThan498PairsIsRefusedWithoutWritingPastTheBuffer) {
    std::string entry;
    // 499 pairs, one more than the limit of 498.
    for (int i = 0; i < 499; ++i) entry += "A5 ";
    SendBufferArray buffer{};
    std::int32_t count = 0;
    try {
        DecodeHexEntry(entry, buffer, count);
        FAIL();
    } catch (const EFrameTooLong& e) {
        EXPECT_NE(std::string(e.what()).find("498"), std::string::npos) << e.what();
    }
    // Storing stops at 498 bytes, in indexes 1 to 498, and the two places after them stay zero.
    EXPECT_EQ(count, 498);
    EXPECT_EQ(buffer[498], 0xA5);
    EXPECT_EQ(buffer[499], 0x00);
    EXPECT_EQ(buffer[500], 0x00);

    // Exactly 498 fits, with its CRC filling the last two places.
    entry.resize(498 * 3);
    // 498 pairs fill indexes 1 to 498, and the decode sets the count back to 498 before the CRC
    // takes it to 500.
    DecodeHexEntry(entry, buffer, count);
    AppendBufferCrc(buffer, count);
    EXPECT_EQ(count, 500);
    EXPECT_EQ(BufferCrc(&buffer[1], count), 0);
}

}  // namespace
}  // namespace tarvix
