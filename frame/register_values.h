// frame: a read answer's registers as numbers, 32- and 64-bit types in every byte and word order,
// and its coils and inputs as bits, each labelled with the address the request asked from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

enum class ValueType { Int16, Uint16, Hex, Int32, Uint32, Float32, Int64, Uint64, Float64 };
using ValueTypes = std::vector<ValueType>;

std::string_view ValueTypeName(ValueType type);  // "int16", ..., "float64"
// int16, uint16, hex: what a register read shows unless asked otherwise.
ValueTypes DefaultValueTypes();
// A type by its name in any case ("Float32"); nothing for a name that is none.
std::optional<ValueType> FindValueType(std::string_view name);
// The type's order by its letters in any case ("cdab"), as OrdersOf spells it; nothing where the
// type has no such order (or, a 16-bit type, none at all).
std::optional<std::string_view> FindValueOrder(ValueType type, std::string_view letters);

// A type and, where named, one of its orders: "float32-cdab", "int16", "FLOAT32". Plans and
// --values name them so.
struct ValueChoice {
    ValueType type;
    std::string_view order;  // "" for the 16-bit types, and where no order was named
    bool operator==(const ValueChoice&) const = default;
};
// "int16,float32-cdab": the names apart by commas. Throws Exception naming the name that is no
// type (with the types there are) or the order the type has not (with the ones it has).
std::vector<ValueChoice> ParseValueChoices(std::string_view list);
// The types of ParseValueChoices, each once (a repeat counts once), each shown in every order.
ValueTypes ParseValueTypes(std::string_view list);

// How many registers a type spans: 1, 2 or 4.
std::size_t RegistersOf(ValueType type);
// The orders a type is read in, by letter: the byte at each place on the wire, A the value's most
// significant. {""} for the 16-bit types; ABCD, CDAB, BADC, DCBA for 32 bits; ABCDEFGH, GHEFCDAB,
// BADCFEHG, HGFEDCBA for 64.
std::span<const std::string_view> OrdersOf(ValueType type);

// One value: its type, its order, and its bits as the order puts them together.
struct RegisterValue {
    ValueType type;
    std::string_view order;
    std::uint64_t bits;
};
// The wire's bytes (registers high byte first, as they came) put in the order's places.
std::uint64_t AssembleInOrder(std::span<const std::uint8_t> wire, std::string_view order);
RegisterValue ReadRegisterValue(ValueType type, std::string_view order, std::span<const std::uint8_t> wire);

// "-1", "65535", "FFFF" (hex, four digits), "3.14159" (float32 to 6 digits, float64 to 15);
// "nan", "inf", "-inf", "-0" as they are.
std::string RegisterValueText(const RegisterValue& value);
// The same as a JSON value: numbers, hex as a string, and "nan", "inf", "-inf" as strings (JSON
// has no such numbers); floats to as many digits as read back the same.
std::string RegisterValueJson(const RegisterValue& value);
// A hint, no verdict: a float that is NaN, infinite, subnormal or negative zero is seldom what a
// device meant, whatever the other orders read.
bool RegisterValueUnlikely(const RegisterValue& value);
// The hint over one pair's or quadruple's orders, by place: unlikely on its own, or a magnitude
// outside 1e-6 to 1e9 while another order's is inside (and likely on its own). Integers: none.
std::vector<bool> UnlikelyOrders(std::span<const RegisterValue> orders);

// The data of a read answer (1, 2, 3, 4 or 23) with the addresses the request asked.
struct AnswerData {
    enum class Kind { Coils, Inputs, Registers };
    Kind kind = Kind::Registers;
    std::uint16_t first = 0;               // the address of the first coil, input or register
    std::vector<std::uint16_t> registers;  // Registers
    std::vector<bool> bits;                // Coils, Inputs: as many as the request counted
};

// The answer's data, from whole frames (CRC included) of the request and its answer; nothing where
// either's CRC fails, the answer is another station's, function's, an exception, or its byte count
// is not the one the request's count takes.
std::optional<AnswerData> ReadAnswerData(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer);

// One labelled entry: a register with its 16-bit types, or a pair or quadruple with one type in each order.
struct ValueGroup {
    std::uint32_t first, last;  // the registers' addresses
    std::vector<RegisterValue> values;
};
// The 16-bit types register by register, then each wider type in the order asked, on pairs or
// quadruples from the first address (a register left over at the end makes none).
std::vector<ValueGroup> GroupRegisterValues(const AnswerData& data, const ValueTypes& types);

// For the text log, entries apart by "; ":
//   "register 0: int16 4352, uint16 4352, hex 1100"
//   "registers 0-1: float32 ABCD: 3.14159, CDAB: 2.05351e-29, BADC: 789761, DCBA: -9.61577e+09"
//   "coils 19-26: 10110011, 27-28: 10" (each group of eight with its addresses, lowest first)
// "" where there is nothing to show.
std::string FormatValuesText(const AnswerData& data, const ValueTypes& types);
// The same, a line for each type asked, in the order asked, the hint beside each unlikely order:
//   "uint16, registers 16-17: 16457, 4048"
//   "float32, registers 16-17: ABCD 3.14159, CDAB 2.05351e-29 (unlikely), BADC 789761, DCBA
//    -9.61577e+09 (unlikely)"; a pair or quadruple after the first apart by "; " with its addresses.
// Coils and inputs: FormatValuesText's one line. None where there is nothing to show.
std::vector<std::string> FormatValueLines(const AnswerData& data, const ValueTypes& types);
// The JSON object: {"registers":[{"address":0,"int16":4352,"uint16":4352,"hex":"1100"}],
// "float32":[{"from":0,"to":1,"ABCD":3.14159,...,"unlikely":["DCBA"]}]} or
// {"coils":{"from":19,"to":28,"bits":"1011001110"}} ("inputs" likewise).
std::string FormatValuesJson(const AnswerData& data, const ValueTypes& types);

}  // namespace tarvix
