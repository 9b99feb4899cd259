/*
 * Checks how Modbus RTU frames are read. CrcVerdict and CrcGood judge a frame's last two bytes as
 * its CRC. ReadModbusRtu turns a frame with a good CRC into text for one direction, and returns an
 * empty string when the CRC is bad or the bytes fit no known shape. ModbusRequestOf turns a sent
 * request into a key, and ModbusAnswerShape uses it to judge answer bytes as they arrive: partial,
 * whole with its length, or foreign. Bodies are written here without their CRC, and WithCrc
 * appends it.
 */
#include "frame/modbus_reading.h"
#include "frame/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

using Frame = std::vector<std::uint8_t>;
// The fixed cases show Out is used for frames sent and In for frames heard, including the echo of
// our own request on a loopback.
constexpr auto Out = FrameDirection::Out;
constexpr auto In = FrameDirection::In;

// Low byte first, as a CRC travels on the wire.
Frame WithCrc(Frame f) {
    const std::uint16_t crc = Crc16(f.data(), static_cast<std::int32_t>(f.size()));
    f.push_back(crc & 0xFF);
    f.push_back(crc >> 8);
    return f;
}

TEST(CrcVerdict, GoodFlippedAndShort) {
    struct Case {
        Frame frame;
        std::string verdict;
    };
    // "got" is the last two bytes taken low byte first, and "expected" is the CRC over the bytes
    // before them. So C5 CD shows as got CDC5.
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, "crc ok"},
        // One bit flipped in the data: the carried CRC no longer fits the bytes before it.
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, "crc bad: got CDC5, expected 1CC4"},
        // ... and in the CRC itself: both shown as 16-bit values, not in wire order.
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC4, 0xCD}, "crc bad: got CDC4, expected CDC5"},
        {{0x01, 0x7E, 0x80}, "crc ok"},  // one data byte is the least that has a CRC
        {{0x01, 0x80, 0x7E}, "crc bad: got 7E80, expected 807E"},
        {{0x01, 0x02}, "too short for a crc"},
        {{0xFF}, "too short for a crc"},
        {{}, "too short for a crc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CrcVerdict(c.frame), c.verdict);
        EXPECT_EQ(CrcGood(c.frame), c.verdict == "crc ok");
    }
}

TEST(CrcVerdict, EveryFlippedBitIsCaught) {
    const Frame good = WithCrc({0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02});
    // The frame has 13 bytes, so all 104 single-bit flips are tried, those in the CRC bytes
    // included.
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Frame f = good;
        f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(CrcVerdict(f).rfind("crc bad: got ", 0), 0u) << bit;
        // A frame with a bad CRC reads as empty text, never as a partial reading.
        EXPECT_EQ(ReadModbusRtu(f, Out), "") << bit;
    }
}

// One expected reading: the direction, the body without its CRC, and the text, which is empty
// where nothing can be read.
struct Reading {
    FrameDirection dir;
    Frame body;  // without its CRC
    std::string reading;
};

// Field values from the worked examples of the Modbus application protocol.
const Reading kReadings[] = {
    {Out, {0x11, 0x01, 0x00, 0x13, 0x00, 0x25}, "station 17, read coils, start 19, count 37"},
    {In, {0x11, 0x01, 0x05, 0xCD, 0x6B, 0xB2, 0x0E, 0x1B}, "station 17, read coils, 5 bytes: CD 6B B2 0E 1B"},
    {Out, {0x11, 0x02, 0x00, 0xC4, 0x00, 0x16}, "station 17, read discrete inputs, start 196, count 22"},
    {In, {0x11, 0x02, 0x03, 0xAC, 0xDB, 0x35}, "station 17, read discrete inputs, 3 bytes: AC DB 35"},
    {In, {0x11, 0x02, 0x01, 0x01}, "station 17, read discrete inputs, 1 byte: 01"},
    {Out, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, "station 1, read holding registers, start 0, count 10"},
    {In,
     {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64},
     "station 17, read holding registers, 6 bytes: 022B 0000 0064"},
    {Out, {0x11, 0x04, 0x00, 0x08, 0x00, 0x01}, "station 17, read input registers, start 8, count 1"},
    {In, {0x11, 0x04, 0x02, 0x00, 0x0A}, "station 17, read input registers, 2 bytes: 000A"},
    {Out, {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00}, "station 17, write single coil, address 172, on"},
    {In, {0x11, 0x05, 0x00, 0xAC, 0x00, 0x00}, "station 17, write single coil, address 172, off"},
    {Out,
     {0x11, 0x05, 0x00, 0xAC, 0x12, 0x34},
     "station 17, write single coil, address 172, value 1234 (neither on FF00 nor off 0000)"},
    {Out, {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}, "station 17, write single register, address 1, value 3 (0x0003)"},
    {In, {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}, "station 17, write single register, address 1, value 3 (0x0003)"},
    {Out,
     {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01},
     "station 17, write multiple coils, start 19, count 10, 2 bytes: CD 01"},
    {In, {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A}, "station 17, write multiple coils, start 19, count 10"},
    {Out,
     {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
     "station 17, write multiple registers, start 1, count 2, 4 bytes: 000A 0102"},
    {In, {0x11, 0x10, 0x00, 0x01, 0x00, 0x02}, "station 17, write multiple registers, start 1, count 2"},
    {Out,
     {0x11, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
     "station 17, read/write multiple registers, read start 3, count 6, write start 14, count 3, "
     "6 bytes: 00FF 00FF 00FF"},
    {In,
     {0x11, 0x17, 0x0C, 0x00, 0xFE, 0x0A, 0xCD, 0x00, 0x01, 0x00, 0x03, 0x00, 0x0D, 0x00, 0xFF},
     "station 17, read/write multiple registers, 12 bytes: 00FE 0ACD 0001 0003 000D 00FF"},
    {Out,
     {0x00, 0x06, 0x00, 0x01, 0x00, 0x03},
     "station 0 (broadcast), write single register, address 1, value 3 (0x0003)"},
    // The other direction's shape: our request's echo on a loopback, an answer we sent as a device.
    {In, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, "station 1, read holding registers (request), start 0, count 10"},
    {Out, {0x01, 0x03, 0x02, 0x00, 0x07}, "station 1, read holding registers (answer), 2 bytes: 0007"},
    {In,
     {0x11, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x0A},
     "station 17, write multiple registers (request), start 1, count 1, 2 bytes: 000A"},
    // Exceptions, also to a function outside the table.
    {In, {0x11, 0x81, 0x01}, "station 17, exception to read coils: 01 illegal function"},
    {In, {0x11, 0x85, 0x02}, "station 17, exception to write single coil: 02 illegal data address"},
    {In, {0x11, 0x83, 0x03}, "station 17, exception to read holding registers: 03 illegal data value"},
    {In, {0x11, 0x84, 0x04}, "station 17, exception to read input registers: 04 server device failure"},
    {In, {0x11, 0x90, 0x05}, "station 17, exception to write multiple registers: 05 acknowledge"},
    {In, {0x11, 0x8F, 0x06}, "station 17, exception to write multiple coils: 06 server device busy"},
    {In, {0x11, 0x97, 0x08}, "station 17, exception to read/write multiple registers: 08 memory parity error"},
    {In, {0x11, 0x86, 0x0A}, "station 17, exception to write single register: 0A gateway path unavailable"},
    {In, {0x11, 0x82, 0x0B}, "station 17, exception to read discrete inputs: 0B gateway target failed to respond"},
    {In, {0x11, 0x88, 0x01}, "station 17, exception to diagnostics: 01 illegal function"},
    {In, {0x11, 0xC1, 0x01}, "station 17, exception to function 65: 01 illegal function"},
    {In, {0x11, 0x83, 0x07}, "station 17, exception to read holding registers: 07 (not a standard exception code)"},
    // Good CRC, but no shape of either direction: bytes only.
    {In, {0x11, 0x08, 0x00, 0x00, 0xA5, 0x37}, "station 17, diagnostics, sub-function 0, data A537"},
    {In, {0x11, 0x41, 0x00, 0x00}, ""},                                 // a function outside the table
    {In, {0x11, 0x03}, ""},                                             // no fields at all
    {In, {0x11, 0x03, 0x01, 0x00}, ""},                                 // registers in an odd byte count
    {In, {0x11, 0x03, 0x04, 0x00, 0x01}, ""},                           // byte count beyond the frame
    {Out, {0x11, 0x03, 0x00, 0x00, 0x00}, ""},                          // one byte short
    {Out, {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x01, 0xCD}, ""},        // 10 coils need 2 bytes
    {Out, {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x0A}, ""},  // 2 registers need 4 bytes
    {Out, {0x11, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x01, 0x00}, ""},
    {In, {0x11, 0x83}, ""},              // an exception without its code
    {In, {0x11, 0x83, 0x02, 0x00}, ""},  // ... or with one byte too many
};

// On failure the message also shows the CRC verdict and the frame length, to tell a CRC problem
// from a shape problem.
TEST(ModbusReading, RequestsAnswersAndExceptions) {
    for (const Reading& r : kReadings) {
        const Frame frame = WithCrc(r.body);
        EXPECT_EQ(ReadModbusRtu(frame, r.dir), r.reading) << CrcVerdict(frame) << " " << frame.size();
    }
}

TEST(ModbusReading, OnlyAFrameWithAGoodCrcIsRead) {
    const Frame good = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    ASSERT_NE(ReadModbusRtu(good, Out), "");
    // Every shorter prefix reads as empty. From three bytes on, its last two bytes are taken as a
    // CRC that does not fit.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_EQ(ReadModbusRtu(std::span(good).first(n), Out), "") << n;
    Frame swapped = good;
    // Swapping the two CRC bytes breaks the check, so the byte order counts.
    std::swap(swapped[6], swapped[7]);
    EXPECT_EQ(ReadModbusRtu(swapped, Out), "");
}

// As a master counts an answer's length from its function, byte by byte as it comes.
TEST(ModbusAnswerShape, LengthFromTheFunction) {
    using Kind = AnswerShape::Kind;
    // whole is the answer's full length with its two CRC bytes.
    struct Case {
        Frame request;  // without its CRC
        Frame answer;   // without its CRC
        std::size_t whole;
    };
    const Case cases[] = {
        {{0x11, 0x01, 0x00, 0x13, 0x00, 0x25}, {0x11, 0x01, 0x05, 0xCD, 0x6B, 0xB2, 0x0E, 0x1B}, 10},
        {{0x11, 0x02, 0x00, 0xC4, 0x00, 0x16}, {0x11, 0x02, 0x03, 0xAC, 0xDB, 0x35}, 8},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x02}, {0x11, 0x03, 0x04, 0x02, 0x2B, 0x00, 0x00}, 9},
        {{0x11, 0x04, 0x00, 0x08, 0x00, 0x01}, {0x11, 0x04, 0x02, 0x00, 0x0A}, 7},
        {{0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00}, 8},
        {{0x11, 0x06, 0x00, 0x01, 0x00, 0x03}, {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}, 8},
        {{0x11, 0x08, 0x00, 0x00, 0xA5, 0x37}, {0x11, 0x08, 0x00, 0x00, 0xA5, 0x37}, 8},
        {{0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A}, 8},
        {{0x11, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x0A}, {0x11, 0x10, 0x00, 0x01, 0x00, 0x01}, 8},
        {{0x11, 0x11}, {0x11, 0x11, 0x03, 0x41, 0x42, 0xFF}, 8},
        {{0x11, 0x17, 0x00, 0x03, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF},
         {0x11, 0x17, 0x02, 0x00, 0xFE},
         7},
        // 43/14: two objects of 4 and 2 bytes.
        {{0x11, 0x2B, 0x0E, 0x01, 0x00},
         {0x11, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 'A', 'C', 'M', 'E', 0x01, 0x02, 'X', '1'},
         20},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x02}, {0x11, 0x83, 0x02}, 5},  // an exception
    };
    for (const Case& c : cases) {
        // The key records the station and function that an answer must carry.
        const auto key = ModbusRequestOf(WithCrc(c.request));
        ASSERT_TRUE(key) << int(c.request[1]);
        const Frame answer = WithCrc(c.answer);
        // For example, read coils gives station, function, byte count, 5 data bytes and 2 CRC
        // bytes, which is 10. The identification answer gives an 8-byte header, objects of 2+4 and
        // 2+2 bytes and 2 CRC bytes, which is 20.
        ASSERT_EQ(answer.size(), c.whole);
        // Every prefix up to one byte short is Partial, the empty one included, since the length
        // depends on bytes still to come.
        for (std::size_t n = 0; n < answer.size(); ++n)
            EXPECT_EQ(ModbusAnswerShape(*key, std::span(answer).first(n)).kind, Kind::Partial)
                << int(c.request[1]) << " at " << n;
        Frame longer = answer;
        longer.push_back(0x00);
        // One extra byte after the answer still gives Whole with the same length, so the shape
        // marks where the answer ends.
        for (const Frame& heard : {answer, longer}) {
            const AnswerShape shape = ModbusAnswerShape(*key, heard);
            EXPECT_EQ(shape.kind, Kind::Whole) << int(c.request[1]);
            EXPECT_EQ(shape.length, c.whole) << int(c.request[1]);
        }
    }
}

TEST(ModbusAnswerShape, AnotherStationOrFunctionIsForeign) {
    const auto key = ModbusRequestOf(WithCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    ASSERT_TRUE(key);
    // A different station is enough after one byte. So are another function, an exception to
    // another function, or a function that differs from the request's.
    for (const Frame& heard : {Frame{0x12}, Frame{0x11, 0x04}, Frame{0x11, 0x84, 0x02}, Frame{0x11, 0x2B}})
        EXPECT_EQ(ModbusAnswerShape(*key, heard).kind, AnswerShape::Kind::Foreign) << int(heard.back());
    // Bytes that are no request the table knows have no answer to wait for.
    EXPECT_FALSE(ModbusRequestOf(WithCrc({0x11, 0x41, 0x00})));
    // A known function with too few bytes for its request gives no key either.
    EXPECT_FALSE(ModbusRequestOf(WithCrc({0x11, 0x03, 0x00})));
    // Here the last two bytes are not the CRC of the bytes before them, so no key is made.
    EXPECT_FALSE(ModbusRequestOf(Frame{0x11, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

}  // namespace
}  // namespace tarvix
