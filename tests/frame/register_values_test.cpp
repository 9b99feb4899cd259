/*
 * Tests reading multi-register values in each byte order, and formatting register, coil and input
 * answers as text and JSON. Register words are laid out big-endian on the wire, read in every
 * order the type allows, printed, and flagged by UnlikelyOrders. A second group takes a request
 * frame and a CRC-ended answer, reads them through ReadAnswerData into AnswerData, and checks
 * FormatValuesText, FormatValuesJson and FormatValueLines. It also checks that answers not
 * matching the request give no data. The type-list parsers and their error messages are covered
 * between the two groups.
 */
#include "frame/register_values.h"

#include "frame/crc.h"
#include "frame/modbus_request.h"
#include "platform/errors.h"
#include "tests/support/crc_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = ValueType;

// Each 16-bit register goes onto the wire high byte first, as in a Modbus answer. For example,
// 0x4049 becomes 40 49.
Bytes Wire(const std::vector<std::uint16_t>& registers) {
    Bytes out;
    for (const std::uint16_t r : registers) {
        out.push_back(static_cast<std::uint8_t>(r >> 8));
        out.push_back(static_cast<std::uint8_t>(r & 0xFF));
    }
    return out;
}

using testing::WithCrc;

// One value type read from fixed registers, with the expected text for each byte order and the
// expected hint for each.
struct Case {
    std::vector<std::uint16_t> registers;  // as they came, first register first
    ValueType type;
    std::array<std::string, 4> texts;  // in the order OrdersOf gives
    // One character per order. 'u' means UnlikelyOrders must flag that order, and any other
    // character means it must not.
    std::string unlikely;              // one letter a order: 'u' where the hint marks it
};

// The table shows that no order is flagged when none looks plausible. The next float above 1e9
// flags nothing, and all-zero flags nothing. Integer types are never flagged. NaN, infinities, -0
// and subnormals in the first order are flagged while a finite value in another order is not.
const Case kCases[] = {
    // 3.14159 as a device sends it big-endian, read in the other three orders too.
    {{0x4049, 0x0FD0}, T::Float32, {"3.14159", "2.05351e-29", "789761", "-9.61577e+09"}, ".u.u"},
    {{0x7FC0, 0x0000}, T::Float32, {"nan", "4.58281e-41", "-3.98438", "6.90546e-41"}, "uu.u"},
    {{0x7F80, 0x0000}, T::Float32, {"inf", "4.57384e-41", "-1.16631e-38", "4.60957e-41"}, "uuuu"},
    {{0xFF80, 0x0000}, T::Float32, {"-inf", "9.16561e-41", "-2.34181e-38", "4.62751e-41"}, "uu.u"},
    {{0x8000, 0x0000}, T::Float32, {"-0", "4.59177e-41", "1.17549e-38", "1.79366e-43"}, "uu.u"},
    {{0x0000, 0x0001}, T::Float32, {"1.4013e-45", "9.18355e-41", "3.58732e-43", "2.35099e-38"}, "uuu."},
    {{0x0000, 0x0000}, T::Float32, {"0", "0", "0", "0"}, "...."},
    // 1e9 is still inside; the next float up is not, and then no order is.
    {{0x4E6E, 0x6B28}, T::Float32, {"1e+09", "2.0347e+26", "1.59507e+28", "1.3069e-14"}, ".uuu"},
    {{0x4E6E, 0x6B29}, T::Float32, {"1e+09", "2.04679e+26", "1.5951e+28", "5.22762e-14"}, "...."},
    // 1e-6 is inside too.
    {{0x3586, 0x37BE}, T::Float32, {"1e-06", "2.26747e-05", "-3.41821e-35", "-0.179223"}, "..u."},
    {{0xFFFF, 0xFFFE}, T::Int32, {"-2", "-65537", "-257", "-16777217"}, "...."},
    {{0xFFFF, 0xFFFE}, T::Uint32, {"4294967294", "4294901759", "4294967039", "4278190079"}, "...."},
    {{0xFFFF, 0xFFFE}, T::Float32, {"nan", "nan", "nan", "-1.70141e+38"}, "uuu."},
    {{0x4009, 0x21FB, 0x5444, 0x2D18},
     T::Float64,
     {"3.14159265358979", "1.86615848542896e-91", "4.21304859815934e-264", "3.20737563067637e-192"},
     ".uuu"},
    {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, T::Int64, {"-2", "-281474976710657", "-257", "-72057594037927937"}, "...."},
    {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE},
     T::Uint64,
     {"18446744073709551614", "18446462598732840959", "18446744073709551359", "18374686479671623679"},
     "...."},
    {{0x7FF8, 0x0000, 0x0000, 0x0000},
     T::Float64,
     {"nan", "1.61855905577592e-319", "-2.6203408744329e+272", "3.14299860601909e-319"},
     "uu.u"},
    {{0x7FF0, 0x0000, 0x0000, 0x0000},
     T::Float64,
     {"inf", "1.61816380325925e-319", "-7.70048973781152e+233", "3.0418139617508e-319"},
     "uu.u"},
    {{0x8000, 0x0000, 0x0000, 0x0000},
     T::Float64,
     {"-0", "1.6189543082926e-319", "2.84809453888922e-306", "6.32404026676796e-322"},
     "uu.u"},
    {{0x0000, 0x0000, 0x0000, 0x0001},
     T::Float64,
     {"4.94065645841247e-324", "1.390671161567e-309", "1.26480805335359e-321", "7.2911220195564e-304"},
     "uuu."},
};

// For each case, the type must offer exactly four orders and need as many registers as the case
// gives. The hints are computed over all four values together, not one at a time.
TEST(RegisterValues, PairsAndQuadruplesInEveryOrder) {
    for (const Case& c : kCases) {
        const Bytes wire = Wire(c.registers);
        const auto orders = OrdersOf(c.type);
        ASSERT_EQ(orders.size(), 4u);
        ASSERT_EQ(RegistersOf(c.type), c.registers.size());
        std::vector<RegisterValue> values;
        for (const std::string_view order : orders) values.push_back(ReadRegisterValue(c.type, order, wire));
        const std::vector<bool> hint = UnlikelyOrders(values);
        for (std::size_t i = 0; i < orders.size(); ++i) {
            SCOPED_TRACE(std::string(ValueTypeName(c.type)) + " " + std::string(orders[i]));
            EXPECT_EQ(RegisterValueText(values[i]), c.texts[i]);
            EXPECT_EQ(hint[i], c.unlikely[i] == 'u');
        }
    }
}

// Letters name wire bytes by position, A being the first byte. The order string lists which wire
// byte lands in each place, most significant first. For example, CDAB on A1 B2 C3 D4 gives
// 0xC3D4A1B2. Eight-byte orders work the same way over the whole span.
TEST(RegisterValues, TheOrdersPutTheWiresBytesInTheirPlaces) {
    const Bytes wire = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    EXPECT_EQ(AssembleInOrder(std::span(wire).first(4), "ABCD"), 0xA1B2C3D4u);
    EXPECT_EQ(AssembleInOrder(std::span(wire).first(4), "CDAB"), 0xC3D4A1B2u);
    EXPECT_EQ(AssembleInOrder(std::span(wire).first(4), "BADC"), 0xB2A1D4C3u);
    EXPECT_EQ(AssembleInOrder(std::span(wire).first(4), "DCBA"), 0xD4C3B2A1u);
    EXPECT_EQ(AssembleInOrder(wire, "ABCDEFGH"), 0xA1B2C3D4E5F60718u);
    EXPECT_EQ(AssembleInOrder(wire, "GHEFCDAB"), 0x0718E5F6C3D4A1B2u);
    EXPECT_EQ(AssembleInOrder(wire, "BADCFEHG"), 0xB2A1D4C3F6E51807u);
    EXPECT_EQ(AssembleInOrder(wire, "HGFEDCBA"), 0x1807F6E5D4C3B2A1u);
}

// Sixteen-bit types take an empty order. Hex is always four upper-case digits, and in JSON it is a
// quoted string rather than a number.
TEST(RegisterValues, SixteenBitTypes) {
    const std::pair<std::uint16_t, std::array<std::string, 3>> cases[] = {
        {0x0000, {"0", "0", "0000"}},          {0x1100, {"4352", "4352", "1100"}}, {0x7FFF, {"32767", "32767", "7FFF"}},
        {0x8000, {"-32768", "32768", "8000"}}, {0xFFFF, {"-1", "65535", "FFFF"}},
    };
    for (const auto& [reg, texts] : cases) {
        const Bytes wire = Wire({reg});
        EXPECT_EQ(RegisterValueText(ReadRegisterValue(T::Int16, "", wire)), texts[0]);
        EXPECT_EQ(RegisterValueText(ReadRegisterValue(T::Uint16, "", wire)), texts[1]);
        EXPECT_EQ(RegisterValueText(ReadRegisterValue(T::Hex, "", wire)), texts[2]);
        EXPECT_EQ(RegisterValueJson(ReadRegisterValue(T::Hex, "", wire)), "\"" + texts[2] + "\"");
    }
}

// JSON floats use the shortest digits that read back to the same value, so 0x3DCCCCCD prints as
// 0.1 and float64 pi gets 16 digits. NaN and infinities have no JSON number form, so they become
// strings. -0 stays a number.
TEST(RegisterValues, JsonNumbersReadBackTheSameAndNonNumbersAreStrings) {
    const auto json = [](std::vector<std::uint16_t> regs, ValueType t) {
        return RegisterValueJson(ReadRegisterValue(t, OrdersOf(t)[0], Wire(regs)));
    };
    EXPECT_EQ(json({0x4049, 0x0FD0}, T::Float32), "3.14159");
    EXPECT_EQ(json({0x3DCC, 0xCCCD}, T::Float32), "0.1");
    EXPECT_EQ(json({0x4009, 0x21FB, 0x5444, 0x2D18}, T::Float64), "3.141592653589793");
    EXPECT_EQ(json({0x7FC0, 0x0000}, T::Float32), "\"nan\"");
    EXPECT_EQ(json({0xFF80, 0x0000}, T::Float32), "\"-inf\"");
    EXPECT_EQ(json({0x8000, 0x0000}, T::Float32), "-0");
    EXPECT_EQ(json({0xFFFF, 0xFFFE}, T::Int32), "-2");
}

TEST(RegisterValues, TypesListAndItsRefusals) {
    // Type names are matched case-insensitively. Duplicates are dropped while keeping first order,
    // and a byte-order suffix is accepted but ignored by ParseValueTypes.
    EXPECT_EQ(ParseValueTypes("int16,uint16,hex"), DefaultValueTypes());
    EXPECT_EQ(ParseValueTypes("float32,float32,int16"), (ValueTypes{T::Float32, T::Int16}));
    EXPECT_EQ(ParseValueTypes("int32,uint32,float32,int64,uint64,float64").size(), 6u);
    EXPECT_EQ(ParseValueTypes("FLOAT32,float32-cdab,Int16"), (ValueTypes{T::Float32, T::Int16}));
    // ParseValueChoices keeps the order, in upper case. It gives "" for 16-bit types and for wider
    // types named without a suffix.
    EXPECT_EQ(
        ParseValueChoices("float32-cdab,FLOAT64-hgfedcba,uint16,int32"),
        (std::vector<ValueChoice>{{T::Float32, "CDAB"}, {T::Float64, "HGFEDCBA"}, {T::Uint16, ""}, {T::Int32, ""}}));
    // A suffix that is not one of the type's orders, a suffix on a 16-bit type, and an empty
    // suffix are each refused with the exact message.
    for (const auto& [bad, message] : std::initializer_list<std::pair<const char*, const char*>>{
             {"float32-abdc", "'float32-abdc' is no value type: float32 is read in abcd,cdab,badc,dcba"},
             {"int16-ab", "'int16-ab' is no value type: int16 has no byte order"},
             {"float32-", "'float32-' is no value type: float32 is read in abcd,cdab,badc,dcba"}}) {
        try {
            ParseValueChoices(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // An empty list, an unknown name, a trailing comma, a missing name and a space-separated list
    // are all refused. Only the part of the message naming every type is checked.
    for (const char* bad : {"", "int8", "int16,", "-cdab", "int16 uint16"}) {
        try {
            ParseValueTypes(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "is no value type: the types are int16,uint16,hex,int32,uint32,float32,int64,uint64,float64"),
                      std::string::npos)
                << e.what();
        }
    }
}

// Builds the request frame from text and appends the CRC to the answer before reading. A rejected
// answer is reported as a failure and replaced by an empty AnswerData, so the calling test can go
// on.
AnswerData Answered(const std::string& request, Bytes answer) {
    const auto data = ReadAnswerData(ModbusRequestFrame(ParseModbusRequest(request)), WithCrc(std::move(answer)));
    EXPECT_TRUE(data) << request;
    return data.value_or(AnswerData{});
}

TEST(AnswerValues, RegistersLabelledWithTheAddressesAsked) {
    // The registers are labelled from the address asked, 100, not from 0.
    const AnswerData data = Answered("read-holding 17 100 3", {0x11, 0x03, 0x06, 0x40, 0x49, 0x0F, 0xD0, 0xFF, 0xFF});
    EXPECT_EQ(data.first, 100);
    EXPECT_EQ(data.registers, (std::vector<std::uint16_t>{0x4049, 0x0FD0, 0xFFFF}));
    // Wider types use non-overlapping runs of registers from the first one. Three registers
    // therefore give one pair, 100-101, and no quadruple, so Int64 is left out. In the text form,
    // the per-register 16-bit fields come before the pair.
    EXPECT_EQ(FormatValuesText(data, {T::Float32}),
              "registers 100-101: float32 ABCD: 3.14159, CDAB: 2.05351e-29, BADC: 789761, DCBA: -9.61577e+09");
    EXPECT_EQ(FormatValuesText(data, DefaultValueTypes()),
              "register 100: int16 16457, uint16 16457, hex 4049; register 101: int16 4048, uint16 4048, hex 0FD0; "
              "register 102: int16 -1, uint16 65535, hex FFFF");
    // Three registers make one pair and no quadruple.
    EXPECT_EQ(FormatValuesText(data, {T::Hex, T::Int64, T::Uint32}),
              "register 100: hex 4049; register 101: hex 0FD0; register 102: hex FFFF; "
              "registers 100-101: uint32 ABCD: 1078530000, CDAB: 265306185, BADC: 1228984335, DCBA: 3490662720");
    // JSON floats carry more digits than the text form. For example, CDAB is 2.0535145e-29 here
    // against 2.05351e-29. The orders flagged by UnlikelyOrders are listed under "unlikely", and
    // the key is omitted where nothing is flagged, as with int32. A type with no complete run,
    // such as Float64 here, gives an empty object.
    EXPECT_EQ(FormatValuesJson(data, {T::Int16, T::Hex, T::Float32, T::Int32}),
              "{\"registers\":[{\"address\":100,\"int16\":16457,\"hex\":\"4049\"},"
              "{\"address\":101,\"int16\":4048,\"hex\":\"0FD0\"},{\"address\":102,\"int16\":-1,\"hex\":\"FFFF\"}],"
              "\"float32\":[{\"from\":100,\"to\":101,\"ABCD\":3.14159,\"CDAB\":2.0535145e-29,\"BADC\":789760.94,"
              "\"DCBA\":-9615769600,\"unlikely\":[\"CDAB\",\"DCBA\"]}],"
              "\"int32\":[{\"from\":100,\"to\":101,\"ABCD\":1078530000,\"CDAB\":265306185,\"BADC\":1228984335,"
              "\"DCBA\":-804304576}]}");
    EXPECT_EQ(FormatValuesJson(data, {T::Float64}), "{}");

    // 23 reads from its read address.
    const AnswerData rw = Answered("read-write 17 3 2 14 255", {0x11, 0x17, 0x04, 0x00, 0xFE, 0x0A, 0xCD});
    EXPECT_EQ(FormatValuesText(rw, {T::Uint16}), "register 3: uint16 254; register 4: uint16 2765");
    EXPECT_EQ(FormatValuesText(Answered("read-input 1 65535 1", {0x01, 0x04, 0x02, 0x00, 0x07}), {T::Int16}),
              "register 65535: int16 7");
}

TEST(AnswerValues, ALineForEachTypeWithItsHint) {
    // Five registers give the pairs 100-101 and 102-103, and register 104 is left over for
    // float32. Each line marks its flagged orders with "(unlikely)".
    const AnswerData data = Answered("read-holding 17 100 5",
                                     {0x11, 0x03, 0x0A, 0x40, 0x49, 0x0F, 0xD0, 0x3F, 0x80, 0x00, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(FormatValueLines(data, {T::Float32, T::Uint16, T::Hex}),
              (std::vector<std::string>{
                  "float32, registers 100-101: ABCD 3.14159, CDAB 2.05351e-29 (unlikely), BADC 789761, DCBA "
                  "-9.61577e+09 (unlikely); 102-103: ABCD 1, CDAB 2.27795e-41 (unlikely), BADC -5.78564e-39 "
                  "(unlikely), DCBA 4.6006e-41 (unlikely)",
                  "uint16, registers 100-104: 16457, 4048, 16256, 0, 65535",
                  "hex, registers 100-104: 4049, 0FD0, 3F80, 0000, FFFF",
              }));
    // Int32 gets no line because one register cannot fill a pair. Coils need no value type, so an
    // empty list still gives their line.
    EXPECT_EQ(FormatValueLines(Answered("read-input 1 7 1", {0x01, 0x04, 0x02, 0x00, 0x07}), {T::Int16, T::Int32}),
              (std::vector<std::string>{"int16, register 7: 7"}));
    EXPECT_EQ(FormatValueLines(Answered("read-coils 17 19 10", {0x11, 0x01, 0x02, 0xCD, 0x01}), {}),
              (std::vector<std::string>{"coils 19-26: 10110011, 27-28: 10"}));
}

TEST(AnswerValues, CoilsAndInputsAsBitsWithTheirAddresses) {
    // Bits are printed low bit first in groups of eight addresses. For example, 0xCD covers coils
    // 19-26 as 10110011, and only the first two bits of 0x01 are used for 27-28. JSON gives the
    // whole range as one string.
    const AnswerData coils = Answered("read-coils 17 19 10", {0x11, 0x01, 0x02, 0xCD, 0x01});
    EXPECT_EQ(FormatValuesText(coils, DefaultValueTypes()), "coils 19-26: 10110011, 27-28: 10");
    EXPECT_EQ(FormatValuesJson(coils, DefaultValueTypes()),
              "{\"coils\":{\"from\":19,\"to\":28,\"bits\":\"1011001110\"}}");
    const AnswerData inputs = Answered("read-discrete 17 196 22", {0x11, 0x02, 0x03, 0xAC, 0xDB, 0x35});
    EXPECT_EQ(FormatValuesText(inputs, {}), "inputs 196-203: 00110101, 204-211: 11011011, 212-217: 101011");
    EXPECT_EQ(FormatValuesText(Answered("read-coils 1 7 1", {0x01, 0x01, 0x01, 0x01}), {}), "coils 7-7: 1");
}

TEST(AnswerValues, OnlyTheAnswerToTheRequest) {
    // A well-formed answer is checked first, so each refusal below is known to come from the one
    // change made to it.
    const Bytes request = ModbusRequestFrame(ParseModbusRequest("read-holding 17 0 2"));
    const Bytes good = WithCrc({0x11, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
    ASSERT_TRUE(ReadAnswerData(request, good));
    Bytes badCrc = good;
    badCrc.back() ^= 1;
    Bytes badRequest = request;
    // Flipping the request's last CRC byte makes the request itself invalid, so even a good answer
    // gives no data.
    badRequest.back() ^= 1;
    const Bytes cases[] = {
        WithCrc({0x12, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}),        // another station
        WithCrc({0x11, 0x04, 0x04, 0x00, 0x01, 0x00, 0x02}),        // another function
        WithCrc({0x11, 0x83, 0x02}),                                // an exception
        WithCrc({0x11, 0x03, 0x02, 0x00, 0x01}),                    // one register of two
        WithCrc({0x11, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00}),  // a count beyond the bytes
        badCrc,
    };
    // Each case differs from the good answer in one way: another station, another function, an
    // exception, fewer registers than asked, or a byte count beyond the bytes present.
    for (const Bytes& answer : cases) EXPECT_FALSE(ReadAnswerData(request, answer)) << HexPairs(answer);
    EXPECT_FALSE(ReadAnswerData(badRequest, good));
    // Writes and raw requests have no values to show.
    EXPECT_FALSE(ReadAnswerData(ModbusRequestFrame(ParseModbusRequest("write-single 17 0 1")),
                                WithCrc({0x11, 0x06, 0x00, 0x00, 0x00, 0x01})));
    EXPECT_FALSE(ReadAnswerData(ModbusRequestFrame(ParseModbusRequest("raw 17 65")), WithCrc({0x11, 0x41, 0x00})));
    // Coils: the byte count the count takes.
    const Bytes coils = ModbusRequestFrame(ParseModbusRequest("read-coils 17 0 9"));
    EXPECT_TRUE(ReadAnswerData(coils, WithCrc({0x11, 0x01, 0x02, 0xFF, 0x01})));
    EXPECT_FALSE(ReadAnswerData(coils, WithCrc({0x11, 0x01, 0x01, 0xFF})));
}

}  // namespace
}  // namespace tarvix
