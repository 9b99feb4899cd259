/*
 * Turns a read answer's data into typed values and the three shown forms. ReadAnswerData checks a
 * request and its answer frame, then lifts out registers or bits addressed from the request's
 * start. GroupRegisterValues cuts the registers into one-register groups for the 16-bit types and
 * into pairs or quadruples for wider ones, and reads each wide group in every byte order through
 * AssembleInOrder. FormatValuesText, FormatValueLines and FormatValuesJson each walk those groups,
 * using RegisterValueText or RegisterValueJson for each value and UnlikelyOrders to flag odd float
 * orders.
 */
#include "frame/register_values.h"

#include "frame/crc.h"
#include "frame/modbus_functions.h"
#include "frame/modbus_reading.h"
#include "frame/modbus_request.h"
#include "platform/byte_text.h"
#include "platform/errors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <variant>

namespace tarvix {
namespace {

// A type's name, used for parsing and display, and the registers it spans; the register count also
// picks the type's orders in OrdersOf.
struct TypeInfo {
    ValueType type;
    std::string_view name;
    std::size_t registers;
};

// Kept in ValueType's order, because Info indexes this array by the enum's value: a new type must
// go in at the same place in both.
constexpr std::array<TypeInfo, 9> kTypes{{
    {ValueType::Int16, "int16", 1},
    {ValueType::Uint16, "uint16", 1},
    {ValueType::Hex, "hex", 1},
    {ValueType::Int32, "int32", 2},
    {ValueType::Uint32, "uint32", 2},
    {ValueType::Float32, "float32", 2},
    {ValueType::Int64, "int64", 4},
    {ValueType::Uint64, "uint64", 4},
    {ValueType::Float64, "float64", 4},
}};

// The 16-bit types' one order, an empty string. AssembleInOrder takes it as plain high-byte-first,
// and the formatters use it to tell a 16-bit value from a wide one.
constexpr std::array<std::string_view, 1> kNoOrder = {""};
// Big-endian, words swapped, bytes swapped in each word, little-endian.
constexpr std::array<std::string_view, 4> kOrders32 = {"ABCD", "CDAB", "BADC", "DCBA"};
// Each letter names a byte's significance, A the most significant; a letter's place in the string
// is the byte's place on the wire. The four 64-bit orders mirror the four 32-bit ones.
constexpr std::array<std::string_view, 4> kOrders64 = {"ABCDEFGH", "GHEFCDAB", "BADCFEHG", "HGFEDCBA"};

// The magnitudes UnlikelyOrders counts as plausible for a float, both bounds included.
constexpr double kLeastLikelyMagnitude = 1e-6;
constexpr double kMostLikelyMagnitude = 1e9;
constexpr std::size_t kBitsPerByte = 8;

const TypeInfo& Info(ValueType type) { return kTypes[static_cast<std::size_t>(type)]; }

bool IsFloat(ValueType t) { return t == ValueType::Float32 || t == ValueType::Float64; }

// A Float32 keeps its 32 bits in the low half of bits; a float widens to double exactly, so the
// value is unchanged. In this file it is called only for the float types.
double FloatOf(const RegisterValue& v) {
    if (v.type == ValueType::Float32) return std::bit_cast<float>(static_cast<std::uint32_t>(v.bits));
    return std::bit_cast<double>(v.bits);
}

// Casting to the narrow signed type sign-extends: bits 0xFFFF give -1 as Int16, while
// RegisterValueText prints the same bits as 65535 for Uint16. Int64 takes all 64 bits as two's
// complement.
std::int64_t SignedOf(const RegisterValue& v) {
    switch (v.type) {
        case ValueType::Int16: return static_cast<std::int16_t>(v.bits);
        case ValueType::Int32: return static_cast<std::int32_t>(v.bits);
        default: return static_cast<std::int64_t>(v.bits);
    }
}

// nan, inf, -inf whatever the sign or payload of a NaN; nothing for a finite number.
std::optional<std::string> NonFinite(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    return std::nullopt;
}

// The low 16 bits as two bytes' texts, high byte first: 4352, which is 0x1100, gives "1100".
std::string Hex16(std::uint64_t bits) {
    return HexByteText(static_cast<std::uint8_t>(bits >> 8)) + HexByteText(static_cast<std::uint8_t>(bits & 0xFF));
}

// Quotes the text without escaping; its callers pass only hex digits and the words nan, inf and
// -inf.
std::string Json(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The bits from index from up to, but not including, to, as '1' and '0' characters, lowest address
// first.
std::string BitsOf(const std::vector<bool>& bits, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += bits[i] ? '1' : '0';
    return out;
}

// Compares letter by letter without regard to case; the unsigned char cast keeps tolower defined
// for bytes above 127.
bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string_view ValueTypeName(ValueType type) { return Info(type).name; }

std::size_t RegistersOf(ValueType type) { return Info(type).registers; }

ValueTypes DefaultValueTypes() { return {ValueType::Int16, ValueType::Uint16, ValueType::Hex}; }

std::optional<ValueType> FindValueType(std::string_view name) {
    for (const TypeInfo& t : kTypes)
        if (SameLetters(t.name, name)) return t.type;
    return std::nullopt;
}

std::optional<std::string_view> FindValueOrder(ValueType type, std::string_view letters) {
    for (const std::string_view o : OrdersOf(type))
        if (!o.empty() && SameLetters(o, letters)) return o;
    return std::nullopt;
}

// Splits the list at each comma, then each name at its first dash into a type and an order. For
// "int16,float32-cdab": "int16" has no dash and becomes {Int16, ""}, while "float32-cdab" splits
// into "float32" and "cdab", which FindValueOrder matches to "CDAB". An empty list, or an empty
// name between commas, matches no type and throws.
std::vector<ValueChoice> ParseValueChoices(std::string_view list) {
    std::vector<ValueChoice> choices;
    std::size_t at = 0;
    for (;;) {
        // find gives npos after the last comma; clamping it to the size makes the last name run to
        // the end of the list.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view name = list.substr(at, comma - at);
        const std::size_t dash = std::min(name.find('-'), name.size());
        const auto type = FindValueType(name.substr(0, dash));
        if (!type) {
            std::string names;
            for (const TypeInfo& t : kTypes) names += (names.empty() ? "" : ",") + std::string(t.name);
            throw Exception("'" + ShownBytes(std::string(name), 24) + "' is no value type: the types are " + names);
        }
        ValueChoice choice{*type, ""};
        if (dash < name.size()) {
            const auto order = FindValueOrder(*type, name.substr(dash + 1));
            if (!order) {
                // For a 16-bit type OrdersOf gives only the empty order, so known stays empty and
                // the message says the type has no byte order, as for "int16-ab".
                std::string known;
                for (const std::string_view o : OrdersOf(*type)) known += (known.empty() ? "" : ",") + Lower(o);
                throw Exception("'" + ShownBytes(std::string(name), 24) + "' is no value type: " +
                                (known.empty() ? std::string(ValueTypeName(*type)) + " has no byte order"
                                               : std::string(ValueTypeName(*type)) + " is read in " + known));
            }
            // The stored view points into kOrders32 or kOrders64 rather than into list, so the
            // choice outlives the text it was parsed from.
            choice.order = *order;
        }
        choices.push_back(choice);
        if (comma == list.size()) return choices;
        at = comma + 1;
    }
}

// Keeps each type's first appearance and drops any order named: "float32-cdab,float32" yields one
// Float32, which is then shown in all four orders.
ValueTypes ParseValueTypes(std::string_view list) {
    ValueTypes types;
    for (const ValueChoice& c : ParseValueChoices(list))
        if (std::find(types.begin(), types.end(), c.type) == types.end()) types.push_back(c.type);
    return types;
}

// Chosen by register count: 2 gives the 32-bit orders, 4 the 64-bit ones, and 1 the single empty
// order.
std::span<const std::string_view> OrdersOf(ValueType type) {
    switch (Info(type).registers) {
        case 2: return kOrders32;
        case 4: return kOrders64;
        default: return kNoOrder;
    }
}

// For order "CDAB" with wire 0F DB 40 49: C puts 0x0F at shift 8, D puts 0xDB at shift 0, A puts
// 0x40 at shift 24 and B puts 0x49 at shift 16. The result is 0x40490FDB, the same value ABCD
// reads from 40 49 0F DB.
std::uint64_t AssembleInOrder(std::span<const std::uint8_t> wire, std::string_view order) {
    // With no order, the bytes are concatenated high first, as a 16-bit register arrives.
    if (order.empty()) {
        std::uint64_t v = 0;
        for (const std::uint8_t b : wire) v = v << kBitsPerByte | b;
        return v;
    }
    const std::size_t n = order.size();
    std::uint64_t v = 0;
    // Stops at the shorter of the order and the wire; a place with no byte stays zero.
    for (std::size_t i = 0; i < n && i < wire.size(); ++i) {
        const auto significance = static_cast<std::size_t>(order[i] - 'A');  // 0: the most significant byte
        v |= std::uint64_t{wire[i]} << (kBitsPerByte * (n - 1 - significance));
    }
    return v;
}

RegisterValue ReadRegisterValue(ValueType type, std::string_view order, std::span<const std::uint8_t> wire) {
    return {type, order, AssembleInOrder(wire, order)};
}

std::string RegisterValueText(const RegisterValue& v) {
    switch (v.type) {
        case ValueType::Hex: return Hex16(v.bits);
        case ValueType::Uint16:
        case ValueType::Uint32:
        case ValueType::Uint64: return std::to_string(v.bits);
        case ValueType::Float32:
        case ValueType::Float64: {
            const double d = FloatOf(v);
            if (auto special = NonFinite(d)) return *special;
            // %g keeps 6 significant digits for float32 and %.15g keeps 15 for float64, both well
            // within 40 characters. NaN and the infinities are handled before this, so their text
            // never comes from printf.
            char text[40];
            std::snprintf(text, sizeof text, v.type == ValueType::Float32 ? "%g" : "%.15g", d);
            return text;
        }
        // Int16, Int32 and Int64, sign-extended by SignedOf.
        default: return std::to_string(SignedOf(v));
    }
}

// Integers print as plain decimal, which is already a JSON number.
std::string RegisterValueJson(const RegisterValue& v) {
    if (v.type == ValueType::Hex) return Json(Hex16(v.bits));
    if (!IsFloat(v.type)) return RegisterValueText(v);
    const double d = FloatOf(v);
    if (auto special = NonFinite(d)) return Json(*special);
    char text[40];
    // The shortest digits that read back as the same float (or double).
    const auto [end, ec] = v.type == ValueType::Float32 ? std::to_chars(text, text + sizeof text, static_cast<float>(d))
                                                        : std::to_chars(text, text + sizeof text, d);
    // A float32 is converted back to float so that to_chars gives the float's shortest digits:
    // 0x40490FDB prints as 3.1415927 rather than the double's 3.1415927410125732. If to_chars
    // fails, the value is JSON null.
    return ec == std::errc() ? std::string(text, end) : "null";
}

bool RegisterValueUnlikely(const RegisterValue& v) {
    if (!IsFloat(v.type)) return false;
    // Classified in the value's own width: a float's subnormal is a double's normal number.
    const int kind = v.type == ValueType::Float32
                         ? std::fpclassify(std::bit_cast<float>(static_cast<std::uint32_t>(v.bits)))
                         : std::fpclassify(std::bit_cast<double>(v.bits));
    // Zero is unlikely only as negative zero; a positive zero is an ordinary reading. Apart from
    // zero, only normal numbers pass, so subnormals, infinities and NaNs are flagged.
    if (kind == FP_ZERO) return std::signbit(FloatOf(v));
    return kind != FP_NORMAL;
}

// Worked through the header's float32 pair: ABCD 3.14159 and BADC 789761 lie inside 1e-6 to 1e9,
// so plausible is 2, and CDAB 2.05e-29 and DCBA -9.6e9 lie outside and are flagged. When no order
// is plausible, out-of-range values stay unflagged, since no order reads better.
std::vector<bool> UnlikelyOrders(std::span<const RegisterValue> orders) {
    const auto inside = [](const RegisterValue& v) {
        // A NaN's magnitude compares false both ways, so it is never inside; RegisterValueUnlikely
        // flags it anyway.
        const double m = std::fabs(FloatOf(v));
        return m >= kLeastLikelyMagnitude && m <= kMostLikelyMagnitude;
    };
    std::vector<bool> unlikely(orders.size(), false);
    std::size_t plausible = 0;  // orders likely on their own with a magnitude inside
    for (const RegisterValue& v : orders) plausible += IsFloat(v.type) && !RegisterValueUnlikely(v) && inside(v);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const RegisterValue& v = orders[i];
        if (!IsFloat(v.type)) continue;
        // A value outside the range never adds to plausible, so plausible > 0 means some other
        // order of the group is plausible.
        unlikely[i] = RegisterValueUnlikely(v) || (!inside(v) && plausible > 0);
    }
    return unlikely;
}

std::optional<AnswerData> ReadAnswerData(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer) {
    // Both frames carry their CRCs; the answer needs at least station, function, byte count and
    // CRC, which is five bytes.
    if (!CrcGood(request) || !CrcGood(answer) || answer.size() < 3 + modbus::kCrcBytes) return std::nullopt;
    const auto asked = ModbusRequestFromBytes(request.first(request.size() - modbus::kCrcBytes));
    const ModbusRequest* r = std::get_if<ModbusRequest>(&asked);
    // An exception answer carries the function code with its high bit set, so it fails the
    // function match. A raw request is never read back.
    if (!r || r->raw || answer[0] != r->station || answer[1] != r->function) return std::nullopt;
    const modbus::Function* f = modbus::FindFunction(r->function);
    // Only functions whose table entry has a nonzero mostRead carry read data.
    if (!f || f->mostRead == 0) return std::nullopt;
    // The data runs from after the byte count to just before the CRC, and its length must equal
    // the byte count the station sent.
    const std::span<const std::uint8_t> data = answer.subspan(3, answer.size() - 3 - modbus::kCrcBytes);
    if (answer[2] != data.size()) return std::nullopt;
    AnswerData out;
    // For read-write (23), address and count are those of the read part.
    out.first = r->address;
    if (f->unit == modbus::Unit::Register) {
        // Registers come two bytes each, high byte first, so count 10 needs exactly 20 bytes.
        if (data.size() != 2u * r->count) return std::nullopt;
        for (std::size_t i = 0; i < data.size(); i += 2)
            out.registers.push_back(static_cast<std::uint16_t>(data[i] << kBitsPerByte | data[i + 1]));
        return out;
    }
    // Bits are packed eight to a byte, rounded up, so count 10 needs 2 bytes. Bit i is bit i % 8
    // of byte i / 8, least significant first, so coil 9 is bit 1 of the second byte. Padding bits
    // past count are dropped.
    if (data.size() != (r->count + kBitsPerByte - 1) / kBitsPerByte) return std::nullopt;
    out.kind = f->unit == modbus::Unit::Coil ? AnswerData::Kind::Coils : AnswerData::Kind::Inputs;
    for (std::size_t i = 0; i < r->count; ++i) out.bits.push_back(data[i / kBitsPerByte] >> (i % kBitsPerByte) & 1);
    return out;
}

std::vector<ValueGroup> GroupRegisterValues(const AnswerData& data, const ValueTypes& types) {
    std::vector<ValueGroup> groups;
    // Coils and inputs give no groups.
    if (data.kind != AnswerData::Kind::Registers) return groups;
    // The registers are turned back into wire bytes, high byte first, so the wide types can be
    // reassembled in any order.
    std::vector<std::uint8_t> wire;
    for (const std::uint16_t r : data.registers) {
        wire.push_back(static_cast<std::uint8_t>(r >> kBitsPerByte));
        wire.push_back(static_cast<std::uint8_t>(r & 0xFF));
    }
    // Addresses are summed in 32 bits, so a group ending past 65535 keeps its true last address
    // instead of wrapping.
    const auto group = [&](std::size_t at, std::size_t n) {
        return ValueGroup{
            data.first + static_cast<std::uint32_t>(at), data.first + static_cast<std::uint32_t>(at + n - 1), {}};
    };
    ValueTypes narrow;
    for (const ValueType t : types)
        if (RegistersOf(t) == 1) narrow.push_back(t);
    if (!narrow.empty())
        for (std::size_t i = 0; i < data.registers.size(); ++i) {
            ValueGroup g = group(i, 1);
            for (const ValueType t : narrow) g.values.push_back({t, "", data.registers[i]});
            groups.push_back(std::move(g));
        }
    for (const ValueType t : types) {
        const std::size_t n = RegistersOf(t);
        if (n == 1) continue;
        // Steps by the type's width from register 0. With 5 registers, float32 makes groups 0-1
        // and 2-3, float64 makes 0-3, and register 4 joins no wide group.
        for (std::size_t i = 0; i + n <= data.registers.size(); i += n) {
            ValueGroup g = group(i, n);
            const std::span<const std::uint8_t> bytes(wire.data() + 2 * i, 2 * n);
            for (const std::string_view order : OrdersOf(t)) g.values.push_back(ReadRegisterValue(t, order, bytes));
            groups.push_back(std::move(g));
        }
    }
    return groups;
}

std::string FormatValuesText(const AnswerData& data, const ValueTypes& types) {
    std::string out;
    const auto entry = [&out](const std::string& text) { out += (out.empty() ? "" : "; ") + text; };
    if (data.kind != AnswerData::Kind::Registers) {
        std::string text;
        for (std::size_t i = 0; i < data.bits.size(); i += kBitsPerByte) {
            // The last run is clamped to the bits there are: 10 bits give runs 0-7 and 8-9,
            // labelled from first.
            const std::size_t to = std::min(i + kBitsPerByte, data.bits.size());
            text += (i == 0 ? "" : ", ") + std::to_string(data.first + i) + "-" + std::to_string(data.first + to - 1) +
                    ": " + BitsOf(data.bits, i, to);
        }
        if (!text.empty()) entry((data.kind == AnswerData::Kind::Coils ? "coils " : "inputs ") + text);
        return out;
    }
    for (const ValueGroup& g : GroupRegisterValues(data, types)) {
        std::string text = g.first == g.last ? "register " + std::to_string(g.first)
                                             : "registers " + std::to_string(g.first) + "-" + std::to_string(g.last);
        for (std::size_t i = 0; i < g.values.size(); ++i) {
            const RegisterValue& v = g.values[i];
            text += i == 0 ? ": " : ", ";
            // A 16-bit value names its type every time; a wide group names its type once, before
            // its first order.
            if (v.order.empty())
                text += std::string(ValueTypeName(v.type)) + " " + RegisterValueText(v);
            else
                text += (i == 0 ? std::string(ValueTypeName(v.type)) + " " : "") + std::string(v.order) + ": " +
                        RegisterValueText(v);
        }
        entry(text);
    }
    return out;
}

// FormatValuesText goes group by group, whereas this goes type by type through the same groups, so
// each type gets one line.
std::vector<std::string> FormatValueLines(const AnswerData& data, const ValueTypes& types) {
    std::vector<std::string> lines;
    if (data.kind != AnswerData::Kind::Registers) {
        std::string text = FormatValuesText(data, types);
        if (!text.empty()) lines.push_back(std::move(text));
        return lines;
    }
    const auto addresses = [](const ValueGroup& g) {
        return g.first == g.last ? std::to_string(g.first) : std::to_string(g.first) + "-" + std::to_string(g.last);
    };
    const std::vector<ValueGroup> groups = GroupRegisterValues(data, types);
    for (const ValueType t : types) {
        std::string values;
        std::optional<std::uint32_t> first;
        std::uint32_t last = 0;
        for (const ValueGroup& g : groups) {
            std::vector<RegisterValue> ofType;
            for (const RegisterValue& v : g.values)
                if (v.type == t) ofType.push_back(v);
            if (ofType.empty()) continue;
            // first is the first group's start and last is the last group's end; last shapes the
            // label only for 16-bit types.
            if (!first) first = g.first;
            last = g.last;
            if (RegistersOf(t) == 1) {
                values += (values.empty() ? "" : ", ") + RegisterValueText(ofType[0]);
                continue;
            }
            // The hint weighs only the orders within this one group.
            const std::vector<bool> hint = UnlikelyOrders(ofType);
            std::string entry;
            for (std::size_t i = 0; i < ofType.size(); ++i)
                entry += (i == 0 ? "" : ", ") + std::string(ofType[i].order) + " " + RegisterValueText(ofType[i]) +
                         (hint[i] ? " (unlikely)" : "");
            // A wide type's first group takes the line's own address label; each later group
            // carries its own addresses.
            values += values.empty() ? entry : "; " + addresses(g) + ": " + entry;
        }
        if (!first) continue;
        // For a wide type the label spans only the first group, so float32 from 16 shows registers
        // 16-17 even when more pairs follow.
        lines.push_back(
            std::string(ValueTypeName(t)) + (*first == last ? ", register " : ", registers ") +
            addresses(ValueGroup{
                *first, RegistersOf(t) == 1 ? last : *first + static_cast<std::uint32_t>(RegistersOf(t)) - 1, {}}) +
            ": " + values);
    }
    return lines;
}

std::string FormatValuesJson(const AnswerData& data, const ValueTypes& types) {
    if (data.kind != AnswerData::Kind::Registers) {
        const std::size_t n = data.bits.size();
        return std::string("{\"") + (data.kind == AnswerData::Kind::Coils ? "coils" : "inputs") +
               "\":{\"from\":" + std::to_string(data.first) +
               ",\"to\":" + std::to_string(data.first + n - (n ? 1 : 0)) + ",\"bits\":\"" + BitsOf(data.bits, 0, n) +
               "\"}}";
    }
    std::string registers, wide;
    std::optional<ValueType> open;  // the wide type whose list is open
    for (const ValueGroup& g : GroupRegisterValues(data, types)) {
        if (g.values.empty()) continue;
        // An empty first order marks a 16-bit group, which becomes an object in registers; every
        // other group goes to its type's array.
        if (g.values[0].order.empty()) {
            registers += (registers.empty() ? "" : ",") + std::string("{\"address\":") + std::to_string(g.first);
            for (const RegisterValue& v : g.values)
                registers += ",\"" + std::string(ValueTypeName(v.type)) + "\":" + RegisterValueJson(v);
            registers += "}";
            continue;
        }
        const ValueType t = g.values[0].type;
        // GroupRegisterValues emits each wide type's groups one after another, so a change of type
        // closes the previous array with "]," and opens the next. The first array starts with a
        // bare comma.
        if (open != t) {
            wide += std::string(open ? "]," : ",") + "\"" + std::string(ValueTypeName(t)) + "\":[";
        } else {
            wide += ",";
        }
        open = t;
        wide += "{\"from\":" + std::to_string(g.first) + ",\"to\":" + std::to_string(g.last);
        std::string unlikely;
        const std::vector<bool> hint = UnlikelyOrders(g.values);
        for (std::size_t i = 0; i < g.values.size(); ++i) {
            const RegisterValue& v = g.values[i];
            wide += ",\"" + std::string(v.order) + "\":" + RegisterValueJson(v);
            if (hint[i]) unlikely += (unlikely.empty() ? "\"" : ",\"") + std::string(v.order) + "\"";
        }
        // Integer types get no unlikely list, since UnlikelyOrders flags none of them.
        if (IsFloat(t)) wide += ",\"unlikely\":[" + unlikely + "]";
        wide += "}";
    }
    if (open) wide += "]";
    std::string out = "{";
    if (!registers.empty()) out += "\"registers\":[" + registers + "]";
    // The first array's leading comma separates it from registers, or is cut off when there are no
    // registers.
    if (!wide.empty()) out += registers.empty() ? wide.substr(1) : wide;
    return out + "}";
}

}  // namespace tarvix
