/*
 * Turns a request written as words (function, station, arguments) into a ModbusRequest, builds its
 * bytes and its RTU frame with CRC, writes it back as text, and reads a request back from bytes.
 * Text parsing runs Parser's word-count check, then ParseFields or ParseRaw for each word's own
 * range, then Check for limits across fields. ModbusRequestBytes runs Check before building.
 * ModbusRequestFromBytes runs its byte-level checks and then Check, turning the ERequest word
 * index into a byte position with ByteOfWord. Text errors carry the index of the offending word;
 * byte errors carry a byte number counted from 1.
 */
#include "frame/modbus_request.h"

#include "frame/crc.h"
#include "frame/device_identity.h"
#include "frame/modbus_functions.h"
#include "platform/byte_text.h"

#include <charconv>
#include <optional>

namespace tarvix {
namespace {

using modbus::Function;
using modbus::RequestForm;
using modbus::Unit;

// Stations run 1 to 247, with 0 the broadcast address, as kStationTakes tells.
constexpr std::uint8_t kLastStation = 247;
// The 253-byte PDU less its function code.
constexpr std::size_t kMostPduData = 252;
// A span must keep start + count within this: 65535 + 1 passes, 65535 + 2 is refused.
constexpr std::uint32_t kAddressSpace = 65536;
constexpr std::uint8_t kLastCategory = 4;
constexpr std::size_t kBitsPerByte = 8;
// Length passed to ShownBytes when a word is quoted in an error message.
constexpr std::size_t kShownWordLimit = 24;

// Word positions in the text: the function name, then the station, then the function's own
// arguments.
constexpr std::size_t kFunctionWord = 0;
constexpr std::size_t kStationWord = 1;
constexpr std::size_t kFirstArgument = 2;

using Bytes = std::span<const std::uint8_t>;

// Argument words after STATION for each form; ArityOf counts these words, so editing a string
// changes how many words a request accepts. A leading '[' marks an optional word and "..." marks a
// closing list.
std::string_view FormUsage(RequestForm form) {
    switch (form) {
        case RequestForm::StartCount: return "ADDR COUNT";
        case RequestForm::Coil: return "ADDR on|off";
        case RequestForm::Register: return "ADDR VALUE";
        case RequestForm::Coils: return "ADDR BITS...";
        case RequestForm::Registers: return "ADDR VALUE...";
        case RequestForm::ReadWrite: return "RADDR RCOUNT WADDR VALUE...";
        // No arguments: the request is the function and the station alone.
        case RequestForm::None: return "";
        case RequestForm::DeviceId: return "[CATEGORY [OBJECT]]";
        case RequestForm::Diagnostics: return "SUB [DATA]";
    }
    return "";
}
constexpr std::string_view kRawUsage = "FUNCTION-CODE [HEX...]";

// Puts STATION before the form's words, e.g. "STATION ADDR COUNT"; an empty form gives just
// "STATION".
std::string Usage(std::string_view arguments) {
    return arguments.empty() ? "STATION" : "STATION " + std::string(arguments);
}

// Plural unit name for range messages; empty for Unit::None.
std::string_view UnitWord(Unit unit) {
    switch (unit) {
        case Unit::Coil: return "coils";
        case Unit::Input: return "inputs";
        case Unit::Register: return "registers";
        case Unit::None: break;
    }
    return "";
}

// Comma-joined names from ModbusRequestFunctions, raw last, for messages about an unknown or
// absent function.
std::string FunctionList() {
    std::string out;
    for (const std::string_view name : ModbusRequestFunctions()) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

std::string Quoted(std::string_view word) { return "'" + ShownBytes(std::string(word), kShownWordLimit) + "'"; }

// Decimal, 0x hex, or a negative decimal where min is below zero; nothing for any other text or out of range.
std::optional<std::int64_t> Number(std::string_view word, std::int64_t min, std::int64_t max) {
    int base = 10;
    bool negative = false;
    // Only a decimal word may carry '-': "0x-1" keeps its '-' after the prefix and is refused by
    // the sign test below.
    if (word.starts_with("0x") || word.starts_with("0X")) {
        base = 16;
        word.remove_prefix(2);
    } else if (word.starts_with('-') && min < 0) {
        negative = true;
        word.remove_prefix(1);
    }
    // Beyond 12 digits nothing is in range; from_chars would take a sign of its own.
    if (word.empty() || word.size() > 12 || word[0] == '-' || word[0] == '+') return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, base);
    // Trailing text such as "12a" stops from_chars early and is refused.
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    // At most 12 digits, so v is far from the int64 limits and negating it cannot overflow.
    if (negative) v = -v;
    if (v < min || v > max) return std::nullopt;
    return v;
}

// Splits on ASCII blanks; the views point into text, so text must outlive them, and each view's
// index is the word number used in errors.
std::vector<std::string_view> Words(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(kBlanks, at)) != std::string_view::npos) {
        // For the last word find_first_of gives npos, so min clamps end to the text's length.
        const std::size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The limits a request's fields must keep, shared by the text and the bytes read back.
struct Limits {
    // Prefix of every message, the function's syntax word.
    std::string name;  // the request word
    // Function whose unit names the counts; count reads f->unit, so it must be non-null there.
    const Function* f;

    [[noreturn]] void refuse(std::size_t word, std::string_view field, std::string_view takes,
                             const std::string& got) const {
        throw ERequest(name + ": " + std::string(field) + " takes " + std::string(takes) + ", not " + got, word);
    }
    // Accepts n from 1 to most; 0 and anything above most throw at the given word.
    void count(std::size_t word, std::string_view field, std::uint32_t n, std::uint16_t most) const {
        if (n >= 1 && n <= most) return;
        refuse(word, field, "1 to " + std::to_string(most) + " " + std::string(UnitWord(f->unit)),
               Quoted(std::to_string(n)));
    }
    // start and n are summed as uint32: start 65530 with n 10 gives 65540, over kAddressSpace, and
    // is refused.
    void span(std::size_t word, std::string_view what, std::uint32_t start, std::uint32_t n) const {
        if (start + n <= kAddressSpace) return;
        throw ERequest(name + ": " + std::string(what) + " pass the last address 65535: " + std::to_string(start) +
                           " + " + std::to_string(n),
                       word);
    }
};

constexpr std::string_view kStationTakes = "0 to 247 (0 broadcasts)";
constexpr std::string_view kValueTakes = "0 to 65535 or -32768 to 32767";
constexpr std::string_view kCategoryTakes = "basic, regular, extended or individual (1 to 4)";

// The protocol's limits on a request's fields; throws ERequest naming the word the text would have.
void Check(const ModbusRequest& r) {
    // Raw requests skip the table; for any other request a null f means the code is not in it.
    const Function* f = r.raw ? nullptr : modbus::FindFunction(r.function);
    // The station is checked before the raw branch, so both kinds obey it; the message prefix
    // names raw, the function's syntax, or "request" for an unknown code.
    if (r.station > kLastStation)
        throw ERequest(std::string(r.raw ? modbus::kRawSyntax
                                   : f   ? f->syntax
                                         : "request") +
                           ": STATION takes " + std::string(kStationTakes) + ", not " +
                           Quoted(std::to_string(r.station)),
                       kStationWord);
    if (r.raw) {
        // Keeps a raw frame within station, function code and 252 data bytes.
        if (r.data.size() > kMostPduData)
            throw ERequest("raw: HEX takes at most 252 bytes after the function code, not " +
                               Quoted(std::to_string(r.data.size())),
                           kFirstArgument + 1 + kMostPduData);
        return;
    }
    // A non-raw code missing from the table is refused at the function word.
    if (!f)
        throw ERequest("function " + std::to_string(r.function) + " has no request of its own: raw sends any code",
                       kFunctionWord);
    const Limits limits{std::string(f->syntax), f};
    const std::size_t values = r.values.size();
    switch (f->form) {
        // Both limits point at word 3, the COUNT word.
        case RequestForm::StartCount:
            limits.count(kFirstArgument + 1, "COUNT", r.count, f->mostRead);
            limits.span(kFirstArgument + 1, "ADDR + COUNT", r.address, r.count);
            break;
        case RequestForm::Coil:
            // Exactly one value, 0 or 1; with another count the message gives that count instead
            // of a value.
            if (values != 1 || r.values[0] > 1)
                limits.refuse(kFirstArgument + 1, "the coil's state", "on or off",
                              values == 1 ? Quoted(std::to_string(r.values[0])) : std::to_string(values) + " states");
            break;
        case RequestForm::Register:
        // Diagnostics shares the one-value rule: SUB lives in address and DATA in values[0].
        case RequestForm::Diagnostics:
            if (values != 1)
                limits.refuse(kFirstArgument + 1, f->form == RequestForm::Register ? "VALUE" : "DATA", "one value",
                              std::to_string(values));
            break;
        case RequestForm::Coils:
            // Each bit must be 0 or 1 before the count and span are checked.
            for (std::size_t i = 0; i < values; ++i)
                if (r.values[i] > 1)
                    limits.refuse(kFirstArgument + 1, "BITS", "0 and 1", Quoted(std::to_string(r.values[i])));
            limits.count(kFirstArgument + 1, "BITS", static_cast<std::uint32_t>(values), f->mostWritten);
            limits.span(kFirstArgument + 1, "ADDR + BITS", r.address, static_cast<std::uint32_t>(values));
            break;
        case RequestForm::Registers:
            // Points at the first value past the limit: value k sits at word 3 + k, so with most M
            // and M + 1 values the error names word 3 + M; with none it names word 3, where the
            // first value would be.
            limits.count(kFirstArgument + 1 + std::min<std::size_t>(values, f->mostWritten), "VALUE...",
                         static_cast<std::uint32_t>(values), f->mostWritten);
            limits.span(kFirstArgument + 1, "ADDR + VALUE...", r.address, static_cast<std::uint32_t>(values));
            break;
        case RequestForm::ReadWrite:
            limits.count(kFirstArgument + 1, "RCOUNT", r.count, f->mostRead);
            limits.span(kFirstArgument + 1, "RADDR + RCOUNT", r.address, r.count);
            // The same rule with values starting at word 5, after RADDR, RCOUNT and WADDR.
            limits.count(kFirstArgument + 3 + std::min<std::size_t>(values, f->mostWritten), "VALUE...",
                         static_cast<std::uint32_t>(values), f->mostWritten);
            limits.span(kFirstArgument + 3, "WADDR + VALUE...", r.writeAddress, static_cast<std::uint32_t>(values));
            break;
        case RequestForm::None: break;
        case RequestForm::DeviceId:
            // Only the category is limited; any object byte is accepted.
            if (r.category < 1 || r.category > kLastCategory)
                limits.refuse(kFirstArgument, "CATEGORY", kCategoryTakes, Quoted(std::to_string(r.category)));
            break;
    }
}

// Big-endian: 0x1234 is pushed as 0x12 then 0x34.
void PutWord(std::vector<std::uint8_t>& out, std::uint16_t w) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

// Reads a big-endian word; the caller must have at + 1 inside d.
std::uint16_t WordAt(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }

// How many words a form takes: the fixed ones, those that may be left out, and whether a list ends it.
struct Arity {
    std::size_t fixed = 0, optional = 0;
    bool list = false, listOptional = false;
};

// "STATION RADDR RCOUNT WADDR VALUE..." gives fixed 4 with a required list; "STATION [CATEGORY
// [OBJECT]]" gives fixed 1 and optional 2; "STATION SUB [DATA]" gives fixed 2 and optional 1.
Arity ArityOf(std::string_view usage) {
    Arity a;
    for (const std::string_view w : Words(usage)) {
        const bool optional = w.starts_with('[');
        if (w.find("...") != std::string_view::npos) {
            a.list = true;
            a.listOptional = optional;
        } else if (optional) {
            ++a.optional;
        } else {
            ++a.fixed;
        }
    }
    return a;
}

// The text's words for one function: each taken by its field's rule, with the word's place kept.
class Parser {
public:
    // Checks only the number of words; each word's value is checked when a field reads it.
    Parser(std::string name, std::string usage, std::vector<std::string_view> words)
        : name_(std::move(name)), usage_(std::move(usage)), words_(std::move(words)) {
        const Arity a = ArityOf(usage_);
        // STATION is one of the fixed words.
        const std::size_t least = a.fixed + (a.list && !a.listOptional ? 1 : 0);
        const std::size_t most = a.list ? static_cast<std::size_t>(-1) : a.fixed + a.optional;
        // Word 0, the function name, is left out of the count; the caller must pass at least one
        // word or this wraps around.
        const std::size_t have = words_.size() - 1;
        if (have < least) {
            const std::vector<std::string_view> labels = Words(usage_);
            // have is below least, so labels[have] exists and names the first absent word, e.g.
            // "ADDR" after a lone station; the error points at the word the text would need next.
            std::string missing(labels[have]);
            if (missing.starts_with('[')) missing.erase(0, 1);
            throw ERequest(name_ + " takes " + usage_ + ": " + missing + " is missing", words_.size());
        }
        // Word most + 1 is the first extra: for "STATION ADDR VALUE" most is 3, so a fifth word
        // (index 4) is named.
        if (have > most)
            throw ERequest(name_ + " takes " + usage_ + ": " + Quoted(words_[most + 1]) + " is one word too many",
                           most + 1);
    }
    // Counts the function word too, so argument loops run to size().
    std::size_t size() const { return words_.size(); }
    std::string_view operator[](std::size_t i) const { return words_[i]; }

    std::int64_t number(std::size_t i, std::string_view field, std::int64_t min, std::int64_t max,
                        std::string_view takes) const {
        // refuse never returns, so no value is needed after it.
        if (const auto v = Number(words_[i], min, max)) return *v;
        refuse(i, field, takes);
    }
    std::uint16_t address(std::size_t i, std::string_view field) const {
        return static_cast<std::uint16_t>(number(i, field, 0, 0xFFFF, "0 to 65535"));
    }
    std::uint16_t count(std::size_t i, std::string_view field, std::uint16_t most, Unit unit) const {
        return static_cast<std::uint16_t>(
            number(i, field, 1, most, "1 to " + std::to_string(most) + " " + std::string(UnitWord(unit))));
    }
    std::uint16_t value(std::size_t i, std::string_view field) const {
        // Accepts a signed or unsigned 16-bit value and keeps its low 16 bits: -1 becomes 65535
        // and -32768 becomes 0x8000.
        return static_cast<std::uint16_t>(number(i, field, -32768, 0xFFFF, kValueTakes) & 0xFFFF);
    }
    // Quotes the word at i and reports its index.
    [[noreturn]] void refuse(std::size_t i, std::string_view field, std::string_view takes) const {
        throw ERequest(
            name_ + ": " + std::string(field) + " takes " + std::string(takes) + ", not " + Quoted(words_[i]), i);
    }

private:
    std::string name_, usage_;
    // Views into the caller's text; a Parser must not outlive that text.
    std::vector<std::string_view> words_;
};

// -1 for any character that is not a hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The station and function code are read as numbers and every later word as hex bytes; words join
// up, so "0102 03" gives 01 02 03.
ModbusRequest ParseRaw(const Parser& p) {
    ModbusRequest r;
    r.raw = true;
    r.station = static_cast<std::uint8_t>(p.number(kStationWord, "STATION", 0, kLastStation, kStationTakes));
    r.function = static_cast<std::uint8_t>(p.number(kFirstArgument, "FUNCTION-CODE", 0, 0xFF, "0 to 255"));
    for (std::size_t i = kFirstArgument + 1; i < p.size(); ++i) {
        std::string_view w = p[i];
        // Each word may carry its own 0x prefix.
        if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
        // A word with an odd digit count, or a bare "0x", is refused.
        if (w.empty() || w.size() % 2 != 0) p.refuse(i, "HEX", "pairs of hex digits");
        for (std::size_t k = 0; k < w.size(); k += 2) {
            const int hi = HexDigit(w[k]), lo = HexDigit(w[k + 1]);
            if (hi < 0 || lo < 0) p.refuse(i, "HEX", "pairs of hex digits");
            r.data.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
            // Stops at the 253rd byte and names the word holding it, before Check sees the data.
            if (r.data.size() > kMostPduData)
                throw ERequest("raw: HEX takes at most 252 bytes after the function code", i);
        }
    }
    return r;
}

// A word equal to DeviceIdCategoryName(k) for k from 1 to 4 gives k; any other word must be the
// number itself.
std::uint8_t Category(const Parser& p, std::size_t i) {
    for (std::uint8_t k = 1; k <= kLastCategory; ++k)
        if (p[i] == DeviceIdCategoryName(k)) return k;
    return static_cast<std::uint8_t>(p.number(i, "CATEGORY", 1, kLastCategory, kCategoryTakes));
}

// Reads each word within its own range only; limits across fields, such as a span past 65535 or
// the length of a list, are left to Check, which the callers run next.
ModbusRequest ParseFields(const Function& f, const Parser& p) {
    ModbusRequest r;
    r.function = f.code;
    r.station = static_cast<std::uint8_t>(p.number(kStationWord, "STATION", 0, kLastStation, kStationTakes));
    const std::size_t a = kFirstArgument;
    switch (f.form) {
        case RequestForm::StartCount:
            r.address = p.address(a, "ADDR");
            // COUNT is held to the function's read limit.
            r.count = p.count(a + 1, "COUNT", f.mostRead, f.unit);
            break;
        case RequestForm::Coil:
            r.address = p.address(a, "ADDR");
            // Only the exact lowercase words "on" and "off" are taken.
            if (p[a + 1] != "on" && p[a + 1] != "off") p.refuse(a + 1, "the coil's state", "on or off");
            r.values = {static_cast<std::uint16_t>(p[a + 1] == "on" ? 1 : 0)};
            break;
        case RequestForm::Register:
            r.address = p.address(a, "ADDR");
            r.values = {p.value(a + 1, "VALUE")};
            break;
        case RequestForm::Coils:
            r.address = p.address(a, "ADDR");
            // Each character is one coil and spaces between words are ignored: "1010 11" gives 1,
            // 0, 1, 0, 1, 1.
            for (std::size_t i = a + 1; i < p.size(); ++i)
                for (const char c : p[i]) {
                    if (c != '0' && c != '1') p.refuse(i, "BITS", "0 and 1");
                    r.values.push_back(c == '1' ? 1 : 0);
                }
            break;
        case RequestForm::Registers:
            r.address = p.address(a, "ADDR");
            for (std::size_t i = a + 1; i < p.size(); ++i) r.values.push_back(p.value(i, "VALUE"));
            break;
        case RequestForm::ReadWrite:
            r.address = p.address(a, "RADDR");
            r.count = p.count(a + 1, "RCOUNT", f.mostRead, f.unit);
            r.writeAddress = p.address(a + 2, "WADDR");
            for (std::size_t i = a + 3; i < p.size(); ++i) r.values.push_back(p.value(i, "VALUE"));
            break;
        case RequestForm::None: break;
        case RequestForm::DeviceId:
            // Words left out keep ModbusRequest's own initial category and object.
            if (p.size() > a) r.category = Category(p, a);
            if (p.size() > a + 1) r.object = static_cast<std::uint8_t>(p.number(a + 1, "OBJECT", 0, 0xFF, "0 to 255"));
            break;
        case RequestForm::Diagnostics:
            // SUB goes into address and DATA into values[0]; with no DATA the value is 0, and
            // negatives are taken like any register value.
            r.address = static_cast<std::uint16_t>(p.number(a, "SUB", 0, 0xFFFF, "0 to 65535"));
            r.values = {p.size() > a + 1 ? p.value(a + 1, "DATA") : std::uint16_t{0}};
            break;
    }
    return r;
}

// Groups of eight with a space between them: 10 bits give "11110000 11", which ParseFields reads
// back, since it joins bit words.
std::string BitsText(const std::vector<std::uint16_t>& bits) {
    std::string out;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i > 0 && i % kBitsPerByte == 0) out += ' ';
        out += bits[i] ? '1' : '0';
    }
    return out;
}

// "0x" and then the text of the high and low bytes from HexByteText.
std::string Hex4(std::uint16_t w) {
    return "0x" + HexByteText(static_cast<std::uint8_t>(w >> 8)) + HexByteText(static_cast<std::uint8_t>(w & 0xFF));
}

// Where a field the limits name sits in the bytes: the word of the text to the byte (from 1).
std::size_t ByteOfWord(RequestForm form, std::size_t word) {
    // Bytes are counted from 1: the station is byte 1 and the function code is byte 2.
    if (word == kStationWord) return 1;
    // A whole-request error or the function word points at the function code.
    if (word == ERequest::kWholeRequest || word < kFirstArgument) return 2;
    const std::size_t arg = word - kFirstArgument;
    switch (form) {
        // Byte 3 holds the MEI type, so CATEGORY is byte 4 and anything after it is byte 5, the
        // object.
        case RequestForm::DeviceId: return 4 + std::min<std::size_t>(arg, 1);
        // RADDR, RCOUNT and WADDR are bytes 3, 5 and 7; every value word maps to byte 9, the write
        // count.
        case RequestForm::ReadWrite: return 3 + 2 * std::min<std::size_t>(arg, 3);
        // ADDR is byte 3 and every later word maps to byte 5, the second field.
        default: return 3 + 2 * std::min<std::size_t>(arg, 1);
    }
}

RequestMisfit Misfit(std::size_t byte, std::string reason) { return RequestMisfit{byte, std::move(reason)}; }

// "1 byte", and otherwise "n bytes".
std::string BytesWord(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// How many bytes of the fields end with the byte count (the written count just before it); nothing
// for a form without one.
std::optional<std::size_t> CountedHead(RequestForm form) {
    switch (form) {
        case RequestForm::Coils:
        // Address, count and byte count: 2 + 2 + 1 bytes; for ReadWrite, read address, read count,
        // write address, write count and byte count: 2 + 2 + 2 + 2 + 1.
        case RequestForm::Registers: return 5;
        case RequestForm::ReadWrite: return 9;
        default: return std::nullopt;
    }
}

// The fields' length a form takes, from the bytes so far; nothing where a head is still short.
std::optional<std::size_t> FieldsLength(RequestForm form, Bytes d) {
    switch (form) {
        case RequestForm::StartCount:
        case RequestForm::Coil:
        case RequestForm::Register:
        // Two big-endian words.
        case RequestForm::Diagnostics: return 4;
        case RequestForm::None: return 0;
        // MEI type, category and object.
        case RequestForm::DeviceId: return 3;
        case RequestForm::Coils:
        case RequestForm::Registers:
        case RequestForm::ReadWrite: {
            const std::size_t head = *CountedHead(form);
            if (d.size() < head) return std::nullopt;
            // Head plus the byte count it holds: Registers with byte count 6 takes 11 bytes of
            // fields; the count itself is checked against the quantity before this is used.
            return head + d[head - 1];
        }
    }
    return std::nullopt;
}

}  // namespace

std::string BroadcastReadRefusal(std::span<const std::uint8_t> bytes) {
    // Only a station-0 request with a function code present is judged; any other gives the empty
    // string, which means no refusal.
    if (bytes.size() < 2 || bytes[0] != 0) return {};
    const Function* f = modbus::FindFunction(bytes[1]);
    // Reads, and the questions whose answer is what they ask for; a write may be broadcast.
    if (!f || (f->mostRead == 0 && f->form != RequestForm::None && f->form != RequestForm::DeviceId)) return {};
    return "station 0 is a broadcast, which no station answers: " + std::string(f->name) + " (function " +
           std::to_string(f->code) + ") asks one station, 1 to 247";
}

// Syntax words in the order modbus::Functions gives them, with raw added last.
std::vector<std::string_view> ModbusRequestFunctions() {
    std::vector<std::string_view> names;
    for (const Function& f : modbus::Functions()) names.push_back(f.syntax);
    names.push_back(modbus::kRawSyntax);
    return names;
}

// Empty for a word that is neither raw nor a known syntax.
std::string ModbusRequestUsage(std::string_view function) {
    if (function == modbus::kRawSyntax) return Usage(kRawUsage);
    const Function* f = modbus::FindSyntax(function);
    return f ? Usage(FormUsage(f->form)) : "";
}

// Hex byte texts separated by single spaces.
std::string HexPairs(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) out += (out.empty() ? "" : " ") + HexByteText(b);
    return out;
}

// The first word picks raw or a table function; Parser checks the word count, the field readers
// check each word, and Check runs last. Every error is an ERequest naming a word index.
ModbusRequest ParseModbusRequest(std::string_view text) {
    std::vector<std::string_view> words = Words(text);
    // Empty or blank text is refused at word 0.
    if (words.empty()) throw ERequest("a request starts with its function: " + FunctionList(), kFunctionWord);
    const std::string name(words[0]);
    if (name == modbus::kRawSyntax) {
        // words is moved into the Parser but its views still point into text, which outlives the
        // parse.
        const ModbusRequest r = ParseRaw(Parser(name, Usage(kRawUsage), std::move(words)));
        Check(r);
        return r;
    }
    const Function* f = modbus::FindSyntax(name);
    if (!f) throw ERequest(Quoted(name) + " is no request: the functions are " + FunctionList(), kFunctionWord);
    const ModbusRequest r = ParseFields(*f, Parser(name, Usage(FormUsage(f->form)), std::move(words)));
    Check(r);
    return r;
}

// Station, function code and fields without the CRC; Check runs first, so values[0] and the table
// lookup below are sure to hold. StartCount, for example, gives 6 bytes.
std::vector<std::uint8_t> ModbusRequestBytes(const ModbusRequest& r) {
    Check(r);
    std::vector<std::uint8_t> out;
    // The longest frame, CRC included: no request grows it again.
    out.reserve(2 + kMostPduData + 2);
    out.push_back(r.station);
    out.push_back(r.function);
    if (r.raw) {
        out.insert(out.end(), r.data.begin(), r.data.end());
        return out;
    }
    // Not null, since Check throws for a non-raw code missing from the table.
    const Function& f = *modbus::FindFunction(r.function);
    const auto n = static_cast<std::uint16_t>(r.values.size());
    switch (f.form) {
        case RequestForm::StartCount:
            PutWord(out, r.address);
            PutWord(out, r.count);
            break;
        case RequestForm::Coil:
            PutWord(out, r.address);
            PutWord(out, r.values[0] ? modbus::kCoilOn : modbus::kCoilOff);
            break;
        case RequestForm::Register:
        case RequestForm::Diagnostics:
            PutWord(out, r.address);
            PutWord(out, r.values[0]);
            break;
        case RequestForm::Coils: {
            PutWord(out, r.address);
            PutWord(out, n);
            // One bit per coil, rounded up to whole bytes: 10 coils take 2; coil i sets bit i % 8
            // of byte i / 8, low bit first, so coil 9 is bit 1 of the second byte.
            const std::size_t packed = (n + kBitsPerByte - 1) / kBitsPerByte;
            out.push_back(static_cast<std::uint8_t>(packed));
            out.resize(out.size() + packed, 0);
            const std::size_t first = out.size() - packed;
            for (std::size_t i = 0; i < n; ++i)
                if (r.values[i]) out[first + i / kBitsPerByte] |= static_cast<std::uint8_t>(1u << (i % kBitsPerByte));
            break;
        }
        case RequestForm::Registers:
        case RequestForm::ReadWrite:
            PutWord(out, r.address);
            if (f.form == RequestForm::ReadWrite) {
                PutWord(out, r.count);
                PutWord(out, r.writeAddress);
            }
            PutWord(out, n);
            // The byte count is two per register: 3 values give 6.
            out.push_back(static_cast<std::uint8_t>(2 * n));
            for (const std::uint16_t v : r.values) PutWord(out, v);
            break;
        case RequestForm::None: break;
        // MEI type first, then category and object, the order ModbusRequestFromBytes reads them
        // back in.
        case RequestForm::DeviceId: out.insert(out.end(), {modbus::kMeiDeviceId, r.category, r.object}); break;
    }
    return out;
}

// The CRC covers station through the last field and is added low byte first.
std::vector<std::uint8_t> ModbusRequestFrame(const ModbusRequest& r) {
    std::vector<std::uint8_t> out = ModbusRequestBytes(r);
    const std::uint16_t crc = Crc16(out.data(), static_cast<std::int32_t>(out.size()));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

// Writes the words ParseModbusRequest takes back; raw prints its function code in decimal and its
// data as hex pairs, and an unknown non-raw code gives an empty string.
std::string ModbusRequestText(const ModbusRequest& r) {
    const std::string station = " " + std::to_string(r.station);
    if (r.raw) {
        const std::string data = HexPairs(r.data);
        return std::string(modbus::kRawSyntax) + station + " " + std::to_string(r.function) +
               (data.empty() ? "" : " " + data);
    }
    const Function* f = modbus::FindFunction(r.function);
    if (!f) return "";
    std::string out = std::string(f->syntax) + station;
    const auto add = [&out](const std::string& word) { out += " " + word; };
    const auto values = [&] {
        for (const std::uint16_t v : r.values) add(std::to_string(v));
    };
    switch (f->form) {
        case RequestForm::StartCount:
            add(std::to_string(r.address));
            add(std::to_string(r.count));
            break;
        case RequestForm::Coil:
            add(std::to_string(r.address));
            add(!r.values.empty() && r.values[0] ? "on" : "off");
            break;
        case RequestForm::Register:
            add(std::to_string(r.address));
            values();
            break;
        case RequestForm::Coils:
            add(std::to_string(r.address));
            add(BitsText(r.values));
            break;
        case RequestForm::Registers:
            add(std::to_string(r.address));
            values();
            break;
        case RequestForm::ReadWrite:
            add(std::to_string(r.address));
            add(std::to_string(r.count));
            add(std::to_string(r.writeAddress));
            values();
            break;
        case RequestForm::None: break;
        case RequestForm::DeviceId:
            // Category 1 with object 0 prints nothing; otherwise the category is printed whenever
            // the object is, since OBJECT can only follow CATEGORY.
            if (r.category != 1 || r.object != 0) add(DeviceIdCategoryName(r.category));
            if (r.object != 0) add(std::to_string(r.object));
            break;
        case RequestForm::Diagnostics:
            add(std::to_string(r.address));
            // DATA is printed only when nonzero, in 0x hex, which Number reads back.
            if (!r.values.empty() && r.values[0] != 0) add(Hex4(r.values[0]));
            break;
    }
    return out;
}

// Checks the station, the presence of a function code and the length, then keeps everything after
// the function code as raw data. Byte numbers count from 1: a 256-byte input is refused at byte
// 255, the first past the limit.
std::variant<ModbusRequest, RequestMisfit> RawModbusRequest(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Misfit(1, "no station: a request starts with the station and the function code");
    if (bytes[0] > kLastStation)
        return Misfit(1, "STATION takes " + std::string(kStationTakes) + ", not " + Quoted(std::to_string(bytes[0])));
    if (bytes.size() < 2) return Misfit(2, "no function code after the station");
    if (bytes.size() > 2 + kMostPduData)
        return Misfit(3 + kMostPduData, "a request holds at most 252 bytes after its function code");
    ModbusRequest r;
    r.raw = true;
    r.station = bytes[0];
    r.function = bytes[1];
    r.data.assign(bytes.begin() + 2, bytes.end());
    return r;
}

// Starts from RawModbusRequest and returns its result for a code missing from the table; for a
// known code it checks the byte count, the length, each field's encoding and then Check, giving
// each failure the number of the byte at fault.
std::variant<ModbusRequest, RequestMisfit> ModbusRequestFromBytes(std::span<const std::uint8_t> bytes) {
    auto raw = RawModbusRequest(bytes);
    if (std::holds_alternative<RequestMisfit>(raw)) return raw;
    const Function* f = bytes.size() >= 2 ? modbus::FindFunction(bytes[1]) : nullptr;
    if (!f) return raw;
    const std::string name(f->syntax);
    // The fields after the station and the function code, so d[0] is byte 3.
    const Bytes d = bytes.subspan(2);
    // Counted from 1 with the station and the function code before the fields.
    constexpr std::size_t kBefore = 2;
    // A byte count that does not match its count is told before the length it makes.
    if (const auto counted = CountedHead(f->form); counted && d.size() >= *counted) {
        // The quantity word sits just before the byte count: d[2] for Coils and Registers, d[6]
        // for ReadWrite.
        const std::uint16_t n = WordAt(d, *counted - 3);
        const bool coils = f->form == RequestForm::Coils;
        const std::size_t takes = coils ? (n + kBitsPerByte - 1) / kBitsPerByte : 2u * n;
        // Registers with n 3 need byte count 6 and Coils with n 10 need 2; a mismatch names byte 7
        // or 11, where the count sits.
        if (d[*counted - 1] != takes)
            return Misfit(kBefore + *counted, name + ": the byte count takes " + std::to_string(takes) + " for " +
                                                  std::to_string(n) + (coils ? " coils" : " registers") + ", not " +
                                                  std::to_string(d[*counted - 1]));
    }
    const std::optional<std::size_t> length = FieldsLength(f->form, d);
    // A missing tail is reported at the first absent byte; with the head itself short the total
    // length is unknown, so the message asks for more bytes.
    if (!length || d.size() < *length)
        return Misfit(bytes.size() + 1, name + " takes " + (length ? BytesWord(kBefore + *length) : "more bytes") +
                                            "; the frame ends after byte " + std::to_string(bytes.size()));
    // Extra bytes are reported from the first one past the fields.
    if (d.size() > *length)
        return Misfit(kBefore + *length + 1, name + " takes " + BytesWord(kBefore + *length) + "; byte " +
                                                 std::to_string(kBefore + *length + 1) + " on is more");
    ModbusRequest r;
    r.station = bytes[0];
    r.function = f->code;
    switch (f->form) {
        case RequestForm::StartCount:
            r.address = WordAt(d, 0);
            r.count = WordAt(d, 2);
            break;
        case RequestForm::Coil: {
            const std::uint16_t state = WordAt(d, 2);
            // Only the exact on and off words are taken; anything else is reported at byte 5,
            // where the state starts.
            if (state != modbus::kCoilOn && state != modbus::kCoilOff)
                return Misfit(kBefore + 3,
                              name + ": the coil's state takes FF00 (on) or 0000 (off), not " + Hex4(state).substr(2));
            r.address = WordAt(d, 0);
            r.values = {static_cast<std::uint16_t>(state == modbus::kCoilOn ? 1 : 0)};
            break;
        }
        case RequestForm::Register:
        case RequestForm::Diagnostics:
            r.address = WordAt(d, 0);
            r.values = {WordAt(d, 2)};
            break;
        case RequestForm::Coils: {
            r.address = WordAt(d, 0);
            const std::uint16_t n = WordAt(d, 2);
            // Walks every bit the byte count holds: bits past n must be clear, so with n 10 bits 2
            // to 7 of the second data byte (byte 9) must be 0.
            for (std::size_t i = 0; i < d[4] * kBitsPerByte; ++i) {
                const bool bit = d[5 + i / kBitsPerByte] >> (i % kBitsPerByte) & 1;
                if (i < n)
                    r.values.push_back(bit ? 1 : 0);
                else if (bit)
                    return Misfit(kBefore + 6 + i / kBitsPerByte,
                                  name + ": a bit past the " + std::to_string(n) + " coils is set");
            }
            break;
        }
        case RequestForm::Registers:
        case RequestForm::ReadWrite: {
            const bool rw = f->form == RequestForm::ReadWrite;
            const std::size_t at = rw ? 4 : 0;  // the write's start in the fields
            r.address = WordAt(d, 0);
            if (rw) {
                r.count = WordAt(d, 2);
                r.writeAddress = WordAt(d, 4);
            }
            const std::uint16_t n = WordAt(d, at + 2);
            // Values start after the byte count, d[5] or d[9]; the count and length checks above
            // ensure all n are present.
            for (std::size_t i = 0; i < n; ++i) r.values.push_back(WordAt(d, at + 5 + 2 * i));
            break;
        }
        case RequestForm::None: break;
        case RequestForm::DeviceId:
            // Byte 3 must be the MEI type for device identification; other MEI types belong to
            // raw.
            if (d[0] != modbus::kMeiDeviceId)
                return Misfit(kBefore + 1,
                              name + ": the MEI type takes 14 (0E), not " + std::to_string(d[0]) + "; raw sends any");
            r.category = d[1];
            r.object = d[2];
            break;
    }
    try {
        // Check covers what is left, such as a zero count, a span past 65535 or a category out of
        // range; a StartCount count of 0 names word 3, which maps to byte 5.
        Check(r);
    } catch (const ERequest& e) {
        return Misfit(ByteOfWord(f->form, e.word()), e.what());
    }
    return r;
}

}  // namespace tarvix
