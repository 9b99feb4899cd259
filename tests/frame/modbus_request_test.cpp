/*
 * Tests that request text and request bytes convert into each other correctly, using
 * ParseModbusRequest, ModbusRequestBytes, ModbusRequestFrame, ModbusRequestFromBytes and
 * ModbusRequestText. A shared table of requests drives two of the tests. The first test turns each
 * text into bytes and a CRC-ended frame. The second starts from the bytes, reads them back into a
 * request, and checks that both the bytes and the request's own text give the same bytes again.
 * Further tests check that refused texts name the word at fault, that refused byte strings name
 * the 1-based byte at fault, and that fields set directly past their limits are refused when
 * encoded.
 */
#include "frame/modbus_request.h"

#include "frame/crc.h"
#include "frame/modbus_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each word gets a leading space, so the result can be appended straight after a request's fixed
// words. For example, Repeat("7", 2) gives " 7 7".
std::string Repeat(const std::string& word, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += " " + word;
    return out;
}

// Appends n copies of fill after head. This builds the long frames that sit at each length limit
// without writing out hundreds of bytes.
Bytes Frame(Bytes head, std::size_t n, std::uint8_t fill) {
    head.insert(head.end(), n, fill);
    return head;
}

// Pairs one request text with the bytes it must encode to. The same table feeds both the
// text-to-bytes direction and the bytes-to-text direction.
struct Asked {
    std::string text;
    Bytes bytes;  // without the CRC
};

// Field values from the worked examples of the Modbus application protocol, and each limit.
std::vector<Asked> Requests() {
    // The write-coils bits are packed low bit first. For example, "1011001110" gives 10 coils in 2
    // bytes: 10110011 becomes 0xCD and the leftover "10" becomes 0x01. The long cases sit exactly
    // at each maximum: 246 bytes of 0xFF make 1968 coils (0x07B0); 123 registers make byte count
    // 0xF6; 121 write registers make 0xF2; raw takes 252 data bytes. The read-holding case 65411 +
    // 125 ends exactly on address 65535. Negative write-single values become two's complement, so
    // -1 gives FFFF.
    std::vector<Asked> cases = {
        {"read-coils 17 19 37", {0x11, 0x01, 0x00, 0x13, 0x00, 0x25}},
        {"read-coils 17 0 2000", {0x11, 0x01, 0x00, 0x00, 0x07, 0xD0}},
        {"read-discrete 0x11 196 22", {0x11, 0x02, 0x00, 0xC4, 0x00, 0x16}},
        {"read-discrete 247 0 2000", {0xF7, 0x02, 0x00, 0x00, 0x07, 0xD0}},
        {"read-holding 1 0 10", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}},
        {"read-holding 17 65411 125", {0x11, 0x03, 0xFF, 0x83, 0x00, 0x7D}},
        {"read-holding 0 0xffff 1", {0x00, 0x03, 0xFF, 0xFF, 0x00, 0x01}},
        {"read-input 17 8 1", {0x11, 0x04, 0x00, 0x08, 0x00, 0x01}},
        {"read-input 17 0 125", {0x11, 0x04, 0x00, 0x00, 0x00, 0x7D}},
        {"write-coil 17 172 on", {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00}},
        {"write-coil 17 172 off", {0x11, 0x05, 0x00, 0xAC, 0x00, 0x00}},
        {"write-single 17 1 3", {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}},
        {"write-single 17 1 65535", {0x11, 0x06, 0x00, 0x01, 0xFF, 0xFF}},
        {"write-single 17 1 -1", {0x11, 0x06, 0x00, 0x01, 0xFF, 0xFF}},
        {"write-single 17 1 -32768", {0x11, 0x06, 0x00, 0x01, 0x80, 0x00}},
        {"write-single 17 1 0XBEEF", {0x11, 0x06, 0x00, 0x01, 0xBE, 0xEF}},
        {"write-coils 17 19 1011001110", {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
        {"write-coils 17 19 10110011 1 0", {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
        {"write-coils 17 65535 1", {0x11, 0x0F, 0xFF, 0xFF, 0x00, 0x01, 0x01, 0x01}},
        {"write-coils 17 0" + Repeat("11111111", 246), Frame({0x11, 0x0F, 0x00, 0x00, 0x07, 0xB0, 0xF6}, 246, 0xFF)},
        {"write-multiple 17 1 10 258", {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
        {"write-multiple 17 0" + Repeat("0x0101", 123), Frame({0x11, 0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6}, 246, 0x01)},
        {"read-write 17 3 6 14 255 255 255",
         {0x11, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}},
        {"read-write 17 0 125 0" + Repeat("514", 121),
         Frame({0x11, 0x17, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x79, 0xF2}, 242, 0x02)},
        {"report-id 17", {0x11, 0x11}},
        {"read-id 17", {0x11, 0x2B, 0x0E, 0x01, 0x00}},
        {"read-id 17 regular", {0x11, 0x2B, 0x0E, 0x02, 0x00}},
        {"read-id 17 3 0x80", {0x11, 0x2B, 0x0E, 0x03, 0x80}},
        {"read-id 17 individual 5", {0x11, 0x2B, 0x0E, 0x04, 0x05}},
        {"diagnostics 17 0 0xA537", {0x11, 0x08, 0x00, 0x00, 0xA5, 0x37}},
        {"diagnostics 17 10", {0x11, 0x08, 0x00, 0x0A, 0x00, 0x00}},
        {"raw 17 65 00 13 00 25", {0x11, 0x41, 0x00, 0x13, 0x00, 0x25}},
        {"raw 17 0x41", {0x11, 0x41}},
        {"raw 0 100 0013aB 0xFF", {0x00, 0x64, 0x00, 0x13, 0xAB, 0xFF}},
        {"raw 17 0" + Repeat("00", 252), Frame({0x11, 0x00}, 252, 0x00)},
        {" \tread-holding  17\t0 1 \n", {0x11, 0x03, 0x00, 0x00, 0x00, 0x01}},
    };
    // The last case shows that tabs, newlines and repeated spaces between words are accepted.
    return cases;
}

TEST(ModbusRequest, EachFunctionToItsBytes) {
    for (const Asked& c : Requests()) {
        // Only the first 60 characters are traced, because some texts run to hundreds of words.
        SCOPED_TRACE(c.text.substr(0, 60));
        const ModbusRequest r = ParseModbusRequest(c.text);
        EXPECT_EQ(ModbusRequestBytes(r), c.bytes);
        Bytes withCrc = c.bytes;
        // The CRC is appended low byte first, then high byte. The frame must equal the bare bytes
        // followed by those two bytes, and CrcGood must accept the result.
        const std::uint16_t crc = Crc16(withCrc.data(), static_cast<std::int32_t>(withCrc.size()));
        withCrc.push_back(crc & 0xFF);
        withCrc.push_back(crc >> 8);
        EXPECT_EQ(ModbusRequestFrame(r), withCrc);
        EXPECT_TRUE(CrcGood(withCrc));
    }
    // A fixed worked example, so the CRC byte order is checked against a literal and not only
    // against Crc16 itself.
    EXPECT_EQ(HexPairs(ModbusRequestFrame(ParseModbusRequest("read-holding 1 0 10"))), "01 03 00 00 00 0A C5 CD");
}

// The reverse direction. Every table entry's bytes must read back as a request, and not as a
// RequestMisfit, whose text is printed when one appears.
TEST(ModbusRequest, BytesBackToARequestAndToTheSameBytes) {
    for (const Asked& c : Requests()) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // Holds either a ModbusRequest or a RequestMisfit.
        const auto read = ModbusRequestFromBytes(c.bytes);
        ASSERT_TRUE(std::holds_alternative<ModbusRequest>(read)) << std::get<RequestMisfit>(read).text();
        const ModbusRequest& r = std::get<ModbusRequest>(read);
        // The text produced for r must parse back to the same bytes, even where it differs from
        // the table's text. For example, "write-single 17 1 -1" reads back as 65535.
        EXPECT_EQ(ModbusRequestBytes(r), c.bytes);
        // ... and through its text.
        EXPECT_EQ(ModbusRequestBytes(ParseModbusRequest(ModbusRequestText(r))), c.bytes) << ModbusRequestText(r);
        // A frame the reading knows as a request of its function, and its answer's length.
        if (!r.raw) {
            // Raw requests are skipped, since they carry no known function layout. Every other
            // frame must also be accepted by ModbusRequestOf.
            EXPECT_TRUE(ModbusRequestOf(ModbusRequestFrame(r))) << ModbusRequestText(r);
        }
    }
}

TEST(ModbusRequest, TheTextOfBytes) {
    // The canonical text chosen for given bytes. Coil bits are split into groups of eight. A zero
    // diagnostics DATA word is left out. read-id drops a trailing object 0 but keeps a nonzero
    // one, naming the category then. Bytes whose function is not in the table, including exception
    // codes such as 0x83, read as raw with the function in decimal and the data in hex.
    const std::pair<Bytes, std::string> cases[] = {
        {{0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, "write-coils 17 19 10110011 10"},
        {{0x11, 0x08, 0x00, 0x00, 0xA5, 0x37}, "diagnostics 17 0 0xA537"},
        {{0x11, 0x08, 0x00, 0x0A, 0x00, 0x00}, "diagnostics 17 10"},
        {{0x11, 0x2B, 0x0E, 0x01, 0x00}, "read-id 17"},
        {{0x11, 0x2B, 0x0E, 0x01, 0x03}, "read-id 17 basic 3"},
        {{0x11, 0x2B, 0x0E, 0x04, 0x05}, "read-id 17 individual 5"},
        {{0x11, 0x41, 0x00, 0x13}, "raw 17 65 00 13"},
        {{0x11, 0x83, 0x02}, "raw 17 131 02"},  // an exception answer is no request of a function of the table
        {{0x11, 0x06, 0x00, 0x01, 0xFF, 0xFF}, "write-single 17 1 65535"},
        {{0x00, 0x05, 0x00, 0x01, 0xFF, 0x00}, "write-coil 0 1 on"},
        {{0x11, 0x11}, "report-id 17"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto read = ModbusRequestFromBytes(bytes);
        ASSERT_TRUE(std::holds_alternative<ModbusRequest>(read)) << text;
        EXPECT_EQ(ModbusRequestText(std::get<ModbusRequest>(read)), text);
    }
}

// Each refusal must carry a message and the 0-based index of the word at fault, where word 0 is
// the function. A missing field points at the index it would have had. For example, "read-holding
// 1 0" lacks COUNT at index 3.
TEST(ModbusRequest, RefusalsNameTheFieldAndItsLimit) {
    struct Case {
        std::string text;
        std::string message;
        std::size_t word;
    };
    // In the write-multiple and read-write cases, the reported word is the first value past the
    // limit. For example, station 1 and address 0 put 124 values at indices 3 to 126, so the error
    // points to 126. For write-coils, the reported word is where BITS starts. The range cases show
    // the rules: 65412 + 125 passes 65535, and hex, signs, exponents and overflowing digit strings
    // are all refused as addresses.
    const Case cases[] = {
        {"",
         "a request starts with its function: read-coils, read-discrete, read-holding, read-input, write-coil, "
         "write-single, diagnostics, write-coils, write-multiple, report-id, read-write, read-id, raw",
         0},
        {"read-holdings 1 0 1", "'read-holdings' is no request: the functions are read-coils,", 0},
        {"read-holding", "read-holding takes STATION ADDR COUNT: STATION is missing", 1},
        {"read-holding 1 0", "read-holding takes STATION ADDR COUNT: COUNT is missing", 3},
        {"read-holding 1 0 1 2", "read-holding takes STATION ADDR COUNT: '2' is one word too many", 4},
        {"read-holding 248 0 1", "read-holding: STATION takes 0 to 247 (0 broadcasts), not '248'", 1},
        {"read-holding -1 0 1", "read-holding: STATION takes 0 to 247 (0 broadcasts), not '-1'", 1},
        {"read-coils 1 0 2001", "read-coils: COUNT takes 1 to 2000 coils, not '2001'", 3},
        {"read-discrete 1 0 2001", "read-discrete: COUNT takes 1 to 2000 inputs, not '2001'", 3},
        {"read-holding 1 0 126", "read-holding: COUNT takes 1 to 125 registers, not '126'", 3},
        {"read-input 1 0 0", "read-input: COUNT takes 1 to 125 registers, not '0'", 3},
        {"read-holding 1 65536 1", "read-holding: ADDR takes 0 to 65535, not '65536'", 2},
        {"read-holding 1 -1 1", "read-holding: ADDR takes 0 to 65535, not '-1'", 2},
        {"read-holding 1 0x 1", "read-holding: ADDR takes 0 to 65535, not '0x'", 2},
        {"read-holding 1 1e3 1", "read-holding: ADDR takes 0 to 65535, not '1e3'", 2},
        {"read-holding 1 +5 1", "read-holding: ADDR takes 0 to 65535, not '+5'", 2},
        {"read-holding 1 99999999999999999999 1", "read-holding: ADDR takes 0 to 65535, not '9999999999", 2},
        {"read-holding 1 65412 125", "read-holding: ADDR + COUNT pass the last address 65535: 65412 + 125", 3},
        {"write-coil 1 0 1", "write-coil: the coil's state takes on or off, not '1'", 3},
        {"write-single 1 0 65536", "write-single: VALUE takes 0 to 65535 or -32768 to 32767, not '65536'", 3},
        {"write-single 1 0 -32769", "write-single: VALUE takes 0 to 65535 or -32768 to 32767, not '-32769'", 3},
        {"write-coils 1 0 102", "write-coils: BITS takes 0 and 1, not '102'", 3},
        {"write-coils 1 0", "write-coils takes STATION ADDR BITS...: BITS... is missing", 3},
        {"write-coils 1 0" + Repeat("1", 1969), "write-coils: BITS takes 1 to 1968 coils, not '1969'", 3},
        {"write-coils 1 65535 11", "write-coils: ADDR + BITS pass the last address 65535: 65535 + 2", 3},
        {"write-multiple 1 0" + Repeat("7", 124), "write-multiple: VALUE... takes 1 to 123 registers, not '124'", 126},
        {"write-multiple 1 65535 1 2", "write-multiple: ADDR + VALUE... pass the last address 65535: 65535 + 2", 3},
        {"read-write 1 0 126 0 1", "read-write: RCOUNT takes 1 to 125 registers, not '126'", 3},
        {"read-write 1 0 1 0" + Repeat("7", 122), "read-write: VALUE... takes 1 to 121 registers, not '122'", 126},
        {"read-write 1 0 1 0", "read-write takes STATION RADDR RCOUNT WADDR VALUE...: VALUE... is missing", 5},
        {"report-id 1 2", "report-id takes STATION: '2' is one word too many", 2},
        {"read-id 1 private", "read-id: CATEGORY takes basic, regular, extended or individual (1 to 4), not 'private'",
         2},
        {"read-id 1 5", "read-id: CATEGORY takes basic, regular, extended or individual (1 to 4), not '5'", 2},
        {"read-id 1 basic 256", "read-id: OBJECT takes 0 to 255, not '256'", 3},
        {"read-id 1 basic 0 1", "read-id takes STATION [CATEGORY [OBJECT]]: '1' is one word too many", 4},
        {"diagnostics 1", "diagnostics takes STATION SUB [DATA]: SUB is missing", 2},
        {"diagnostics 1 65536", "diagnostics: SUB takes 0 to 65535, not '65536'", 2},
        {"raw 1", "raw takes STATION FUNCTION-CODE [HEX...]: FUNCTION-CODE is missing", 2},
        {"raw 1 256", "raw: FUNCTION-CODE takes 0 to 255, not '256'", 2},
        {"raw 1 65 123", "raw: HEX takes pairs of hex digits, not '123'", 3},
        {"raw 1 65 00 0G", "raw: HEX takes pairs of hex digits, not '0G'", 4},
        {"raw 1 65" + Repeat("00", 253), "raw: HEX takes at most 252 bytes after the function code", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        try {
            ParseModbusRequest(c.text);
            ADD_FAILURE() << "taken";
        } catch (const ERequest& e) {
            // Only a prefix of the message is compared, so the table can cut long messages short,
            // such as the list of functions.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
            EXPECT_EQ(e.word(), c.word) << e.what();
        }
    }
}

// Encoding checks the same limits as parsing. A request whose fields are edited directly,
// bypassing the text parser, is still refused when turned into bytes.
TEST(ModbusRequest, FieldsPastTheLimitsAreRefusedAsTheTextWouldBe) {
    ModbusRequest r = ParseModbusRequest("read-holding 1 0 1");
    r.count = 126;
    EXPECT_THROW(ModbusRequestBytes(r), ERequest);
    r = ParseModbusRequest("write-multiple 1 0 1");
    r.values.assign(124, 0);
    EXPECT_THROW(ModbusRequestBytes(r), ERequest);
    // A function code outside the table, on a request not marked raw, cannot be encoded.
    r.function = 0x41;  // not in the table, and not raw
    EXPECT_THROW(ModbusRequestBytes(r), ERequest);
    r = ParseModbusRequest("raw 1 65");
    r.data.assign(253, 0);
    EXPECT_THROW(ModbusRequestBytes(r), ERequest);
}

// Each byte string that is not a valid request must come back as a RequestMisfit. It names a
// 1-based byte position, without the CRC, and a reason. Where the frame is too short, the position
// is the first byte missing. Where it is too long, the position is the first byte beyond what the
// function takes.
TEST(ModbusRequest, BytesThatAreNoRequestNameTheByte) {
    struct Case {
        Bytes bytes;
        std::size_t byte;
        std::string reason;
    };
    // Field errors point at the field's first byte. For example, COUNT in read-holding is at byte
    // 5 and the write-coils byte count is at byte 7. An unused bit set in the last coil byte
    // points at that byte. 0x05 in byte 9 sets a bit beyond coil 10.
    const Case cases[] = {
        {{}, 1, "no station"},
        {{0xF8, 0x03}, 1, "STATION takes 0 to 247 (0 broadcasts), not '248'"},
        {{0x11}, 2, "no function code after the station"},
        {{0x11, 0x03, 0x00, 0x00, 0x00}, 6, "read-holding takes 6 bytes; the frame ends after byte 5"},
        {{0x11, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00}, 7, "read-holding takes 6 bytes; byte 7 on is more"},
        {{0x11, 0x03, 0x00, 0x00, 0x00, 0x7E}, 5, "read-holding: COUNT takes 1 to 125 registers, not '126'"},
        {{0x11, 0x03, 0xFF, 0xFF, 0x00, 0x02}, 5, "read-holding: ADDR + COUNT pass the last address 65535"},
        {{0x11, 0x05, 0x00, 0xAC, 0x12, 0x34},
         5,
         "write-coil: the coil's state takes FF00 (on) or 0000 (off), not 1234"},
        {{0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x01, 0xCD, 0x01},
         7,
         "write-coils: the byte count takes 2 for 10 coils, not 1"},
        {{0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x05}, 9, "write-coils: a bit past the 10 coils is set"},
        {{0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD}, 9, "write-coils takes 9 bytes; the frame ends after byte 8"},
        {{0x11, 0x0F, 0x00, 0x13}, 5, "write-coils takes more bytes; the frame ends after byte 4"},
        {{0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x0A},
         7,
         "write-multiple: the byte count takes 4 for 2 registers, not 2"},
        {{0x11, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00}, 5, "write-multiple: VALUE... takes 1 to 123 registers, not '0'"},
        {{0x11, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00},
         5,
         "read-write: RCOUNT takes 1 to 125 registers, not '0'"},
        {{0x11, 0x17, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00},
         9,
         "read-write: WADDR + VALUE... pass the last address 65535: 65535 + 2"},
        {{0x11, 0x2B, 0x0D, 0x01, 0x00}, 3, "read-id: the MEI type takes 14 (0E), not 13; raw sends any"},
        {{0x11, 0x2B, 0x0E, 0x05, 0x00}, 4, "read-id: CATEGORY takes basic, regular, extended or individual"},
        {{0x11, 0x11, 0x00}, 3, "report-id takes 2 bytes; byte 3 on is more"},
        {Frame({0x11, 0x41}, 253, 0x00), 255, "a request holds at most 252 bytes after its function code"},
    };
    for (const Case& c : cases) {
        const auto read = ModbusRequestFromBytes(c.bytes);
        ASSERT_TRUE(std::holds_alternative<RequestMisfit>(read)) << c.reason;
        const RequestMisfit& m = std::get<RequestMisfit>(read);
        // The reason is compared as a prefix only, like the text refusals, so trailing detail may
        // vary.
        EXPECT_EQ(m.byte, c.byte) << m.text();
        EXPECT_EQ(m.reason.substr(0, c.reason.size()), c.reason) << m.text();
    }
    // What fits no request of its function is still bytes that raw sends.
    const Bytes coil = {0x11, 0x05, 0x00, 0xAC, 0x12, 0x34};
    // A byte string that fits no request of its function can still be sent as raw. Raw keeps every
    // byte, so encoding it gives back exactly the input.
    const auto raw = RawModbusRequest(coil);
    ASSERT_TRUE(std::holds_alternative<ModbusRequest>(raw));
    EXPECT_EQ(ModbusRequestText(std::get<ModbusRequest>(raw)), "raw 17 5 00 AC 12 34");
    EXPECT_EQ(ModbusRequestBytes(std::get<ModbusRequest>(raw)), coil);
}

TEST(ModbusRequest, TheFunctionsAndTheirUsage) {
    // The list must have 13 entries, from read-coils to raw, matching the order in the empty-text
    // refusal above. An unknown function has an empty usage string.
    const auto names = ModbusRequestFunctions();
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names.front(), "read-coils");
    EXPECT_EQ(names.back(), "raw");
    EXPECT_EQ(ModbusRequestUsage("read-write"), "STATION RADDR RCOUNT WADDR VALUE...");
    EXPECT_EQ(ModbusRequestUsage("report-id"), "STATION");
    EXPECT_EQ(ModbusRequestUsage("raw"), "STATION FUNCTION-CODE [HEX...]");
    EXPECT_EQ(ModbusRequestUsage("read-everything"), "");
}

}  // namespace
}  // namespace tarvix
