/*
 * Turns a YAML test plan into a Plan, and later judges each exchange's outcome against the
 * expectations the plan gave. LoadPlan reads the file within a size limit and hands the text to
 * ParsePlan, which maps YAML library errors to EPlan. Reader then walks the root map, the step
 * list (repeat blocks closed by "end") and each step's expect and turnaround maps. It stops at the
 * first error and names the source line and dotted field path. CheckExpectation runs Check over an
 * ExchangeOutcome, collecting every failed expectation and joining the failures with "; ". The
 * helpers at the top parse numbers, durations, hex and exception names and format them back for
 * messages.
 */
#include "exchange/plan.h"

#include "exchange/scan.h"
#include "frame/hex_entry.h"
#include "frame/modbus_reading.h"
#include "frame/modbus_request.h"
#include "platform/clock.h"
#include "trace/exchange_verdicts.h"
#include "uart/registers.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvix {
namespace {

// LoadPlan checks both the size fstat reports and the bytes actually read against this limit.
constexpr std::size_t kLargestPlanBytes = 1 << 20;
// Depth of nested repeat blocks; block() counts one level for each recursion.
constexpr int kDeepestRepeat = 16;
// Largest count a single repeat step takes.
constexpr int kMostRepeats = 1'000'000;
// Bound on steps run with every repeat multiplied out; Runs saturates at one past it.
constexpr std::int64_t kMostRuns = 10'000'000;
// A wait step may last at most one hour.
constexpr std::int64_t kLongestWaitNs = 3600 * kNsPerSecond;
// Upper bound for a baud value; rates above it are refused before the list of the window's rates
// is consulted.
constexpr std::uint32_t kFastestBaud = reg::kDivisorClock;
// How many failing registers, values or coils one message names before it counts the rest.
constexpr std::size_t kMostNamed = 4;
// BytesShown prints at most this many bytes of an answer before eliding the rest.
constexpr std::size_t kMostBytesShown = 16;

using Node = YAML::Node;

// Two uppercase hex digits, e.g. 10 gives "0A".
std::string Hex2(std::uint8_t b) {
    char t[4];
    std::snprintf(t, sizeof t, "%02X", b);
    return t;
}

// A number as the messages write it: integers whole, others to 6 significant digits.
std::string NumberText(long double v) {
    // Whole values below 1e19 take the %.0Lf path, because %.6Lg would turn 1234567 into
    // "1.23457e+06"; a non-integer such as 3.14159265 prints as "3.14159".
    if (v == std::floor(v) && std::fabs(v) < 1e19L) {
        char t[32];
        std::snprintf(t, sizeof t, "%.0Lf", v);
        return t;
    }
    char t[40];
    std::snprintf(t, sizeof t, "%.6Lg", v);
    return t;
}

// Callers give at least one bound; with only a minimum of 2 this reads "at least 2", with both 2
// and 9 it reads "2 to 9".
std::string BoundText(const std::optional<long double>& min, const std::optional<long double>& max) {
    if (min && max) return NumberText(*min) + " to " + NumberText(*max);
    if (min) return "at least " + NumberText(*min);
    return "at most " + NumberText(*max);
}

// Decimal, or 0x hex, with a sign; nothing for any other text or one past 64 bits.
std::optional<long double> IntegerOf(std::string_view text) {
    // The sign is stripped by hand because from_chars into an unsigned type takes none. For
    // example, "-0x10" yields -16. "0x" alone stays base 10 and fails on the 'x', and a value past
    // 64 bits fails as out of range.
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const auto n = static_cast<long double>(v);
    return negative ? -n : n;
}

// A real number as written in a plan, whatever the process's locale.
std::optional<long double> RealOf(std::string_view text) {
    // Integers go through IntegerOf first, so hex is accepted and large values stay exact.
    // from_chars takes no leading '+', so it is dropped here; from_chars also accepts "inf" and
    // "nan", which the isfinite test then refuses.
    if (auto i = IntegerOf(text)) return i;
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

struct Unit {
    std::string_view suffix;
    long double ns;
};
// Suffixes are tried in this order, and the first that ends the text with a number before it wins,
// so "ms" is matched before the bare "s".
constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1e3L}, {"\xC2\xB5s", 1e3L}, {"ms", 1e6L}, {"s", 1e9L}};

// Spaces may separate number and unit ("50 ms"). For example, "0.1ms" takes the number 0.1, times
// 1e6, rounded to 100000 ns. Negative, infinite or unparsable numbers give nothing, as does a
// value above half the int64 range.
std::optional<std::int64_t> DurationOf(std::string_view text) {
    for (const Unit& u : kUnits) {
        if (text.size() <= u.suffix.size() || text.substr(text.size() - u.suffix.size()) != u.suffix) continue;
        std::string_view number = text.substr(0, text.size() - u.suffix.size());
        while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
        // "5ms" ends in "s" too: a number that is not one is the longer unit's.
        if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number.back())) || number.back() == '.'))
            continue;
        double v = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        if (ec != std::errc() || end != number.data() + number.size() || v < 0 || !std::isfinite(v))
            return std::nullopt;
        const long double ns = std::round(static_cast<long double>(v) * u.ns);
        if (ns > static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
        return static_cast<std::int64_t>(ns);
    }
    return std::nullopt;
}

// The code in two hex digits, followed by ModbusExceptionName's name or a note that the code has
// none.
std::string ExceptionText(std::uint8_t code) {
    const std::string_view name = ModbusExceptionName(code);
    return Hex2(code) + (name.empty() ? " (not a standard exception code)" : " " + std::string(name));
}

// A decimal or hex code from 1 to 255 is taken as is. Otherwise spaces become dashes in both the
// asked text and each known name before comparing, so the spaced and dashed spellings both match.
// The comparison is case-sensitive.
std::optional<std::uint8_t> ExceptionOf(std::string_view text) {
    if (auto n = IntegerOf(text); n && *n >= 1 && *n <= 255) return static_cast<std::uint8_t>(*n);
    for (int code = 1; code <= 255; ++code) {
        std::string name(ModbusExceptionName(static_cast<std::uint8_t>(code)));
        if (name.empty()) continue;
        std::replace(name.begin(), name.end(), ' ', '-');
        std::string asked(text);
        std::replace(asked.begin(), asked.end(), ' ', '-');
        if (asked == name) return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

// Lists every named code in the dashed spelling that ExceptionOf accepts, for the error message.
std::string ExceptionNames() {
    std::string out;
    for (int code = 1; code <= 255; ++code) {
        std::string name(ModbusExceptionName(static_cast<std::uint8_t>(code)));
        if (name.empty()) continue;
        std::replace(name.begin(), name.end(), ' ', '-');
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// The bytes of a hex text as the hex entry reads it, strictly: pairs of hexadecimal digits with
// separators between them. Nothing when any character is neither.
std::optional<std::vector<std::uint8_t>> HexBytesOf(std::string_view text) {
    // For example, "11 03" gives {0x11, 0x03}. A lone trailing digit, or a separator inside a
    // pair, gives nothing. Empty text gives an empty vector, which callers refuse themselves.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (kHexEntrySeparators.find(text[i]) != std::string_view::npos) {
            ++i;
            continue;
        }
        unsigned v = 0;
        if (i + 1 >= text.size()) return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(v));
        i += 2;
    }
    return bytes;
}

struct NumberRange {
    long double min, max;
};

// What values a type holds, for the plan's numbers to be checked against.
NumberRange RangeOf(ValueType type) {
    // Hex shares Uint16's range here, and bound() lowers its floor to -32768. Float types and any
    // other type get an unbounded range.
    switch (type) {
        case ValueType::Int16: return {-32768.0L, 32767.0L};
        case ValueType::Uint16:
        case ValueType::Hex: return {0, 65535.0L};
        case ValueType::Int32: return {-2147483648.0L, 2147483647.0L};
        case ValueType::Uint32: return {0, 4294967295.0L};
        case ValueType::Int64: return {-9223372036854775808.0L, 9223372036854775807.0L};
        case ValueType::Uint64: return {0, 18446744073709551615.0L};
        default: return {-std::numeric_limits<long double>::infinity(), std::numeric_limits<long double>::infinity()};
    }
}

bool IsFloatType(ValueType t) { return t == ValueType::Float32 || t == ValueType::Float64; }

// Reinterprets the stored bits by type. For example, Int16 bits 0xFFFF give -1, and Float32 takes
// the low 32 bits as an IEEE float; unsigned and hex values are used as is.
long double NumberOf(const RegisterValue& v) {
    switch (v.type) {
        case ValueType::Int16: return static_cast<std::int16_t>(v.bits);
        case ValueType::Int32: return static_cast<std::int32_t>(v.bits);
        case ValueType::Int64: return static_cast<std::int64_t>(v.bits);
        case ValueType::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(v.bits));
        case ValueType::Float64: return std::bit_cast<double>(v.bits);
        default: return static_cast<long double>(v.bits);
    }
}

// NaN meets no bound. An exact value, when given, overrides min and max; otherwise each present
// limit is inclusive.
bool Meets(const ValueBound& b, long double v) {
    if (std::isnan(v)) return false;
    if (b.equal) return v == *b.equal;
    return (!b.min || v >= *b.min) && (!b.max || v <= *b.max);
}

// "3 and 2 more" for the failures past the ones named.
void Name(std::vector<std::string>& named, std::size_t& more, std::string text) {
    // Keeps the first kMostNamed texts and only counts the rest, for Named to summarise.
    if (named.size() < kMostNamed)
        named.push_back(std::move(text));
    else
        ++more;
}
// For example, six failures give the first four joined by "; " and then "; and 2 more".
std::string Named(const std::vector<std::string>& named, std::size_t more) {
    std::string out;
    for (const std::string& n : named) out += (out.empty() ? "" : "; ") + n;
    if (more) out += "; and " + std::to_string(more) + " more";
    return out;
}

// A 20-byte answer shows its first 16 bytes, then " ...", then " (20 bytes)".
std::string BytesShown(const std::vector<std::uint8_t>& b) {
    const std::size_t n = std::min(b.size(), kMostBytesShown);
    std::string out = HexPairs(std::span(b.data(), n));
    if (b.size() > n) out += " ...";
    return out + " (" + std::to_string(b.size()) + (b.size() == 1 ? " byte)" : " bytes)");
}

// ---- reading the YAML ----

class Reader {
public:
    // Holds a reference to source, so the Reader must not outlive that string.
    explicit Reader(const std::string& source) : source_(source) {}

    // The default name is the source's text after its last '/'. Fields are handled in file order,
    // and the steps are read by block() from the list's first item. A null or non-map root is
    // refused before any field is looked at.
    Plan plan(const Node& root) {
        Plan p;
        p.name = source_;
        if (const auto slash = p.name.rfind('/'); slash != std::string::npos) p.name = p.name.substr(slash + 1);
        if (!root.IsDefined() || root.IsNull()) fail(root, "", "the plan is empty: it needs its steps");
        if (!root.IsMap()) fail(root, "", "a plan is a map of fields (name, baud, format, steps)");
        bool stepsGiven = false;
        for (const auto& [key, value] : fields(root, "", {"name", "baud", "format", "steps"}, "a plan")) {
            if (key == "name") {
                p.name = scalar(value, key);
            } else if (key == "baud") {
                p.baud = baud(value, key);
            } else if (key == "format") {
                p.shape = shape(value, key);
            } else {
                stepsGiven = true;
                if (!value.IsSequence() || value.size() == 0)
                    fail(value, key, "a plan's steps are a list of one step or more");
                std::size_t at = 0;
                p.steps = block(value, at, nullptr, 0);
            }
        }
        if (!stepsGiven) fail(root, "steps", "a plan needs its steps");
        // next_ has counted every step written, including repeats and their bodies, once each, not
        // as they run.
        p.stepCount = next_;
        // Each step run keeps its result until the report: repeats multiplied out are bounded.
        p.runs = Runs(p.steps);
        // The error points at the steps field, whose node is looked up again from the root.
        if (p.runs > kMostRuns)
            fail(root["steps"], "steps",
                 "runs more than " + std::to_string(kMostRuns) +
                     " steps with its repeats multiplied out: that is the most a plan may run");
        return p;
    }

private:
    // Saturates just past the limit: nested repeats reach 10^96.
    static std::int64_t Runs(const std::vector<PlanStep>& steps) {
        // Each Runs result is at most kMostRuns+1 and each count at most kMostRepeats, so the
        // product stays near 10^13, far inside int64. For example, a repeat of 1000 over three
        // steps adds 3000.
        std::int64_t n = 0;
        for (const PlanStep& s : steps) {
            n += s.kind == PlanStep::Kind::Repeat ? std::min<std::int64_t>(s.count * Runs(s.body), kMostRuns + 1) : 1;
            if (n > kMostRuns) return kMostRuns + 1;
        }
        return n;
    }

    // YAML marks count lines from zero, hence the +1. A node with no position gives 0, which EPlan
    // leaves out of the message.
    [[noreturn]] void fail(const Node& at, const std::string& field, const std::string& reason) const {
        const YAML::Mark m = at.Mark();
        throw EPlan(source_, m.line >= 0 ? m.line + 1 : 0, field, reason);
    }

    // For example, "expect" and "min" join as "expect.min"; an empty path gives the key alone.
    static std::string join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

    // The map's fields in the file's order, each known and given once.
    std::vector<std::pair<std::string, Node>> fields(const Node& map, const std::string& path,
                                                     std::initializer_list<std::string_view> known,
                                                     const std::string& what) const {
        // Checks run in this order: a scalar key, a known name, not seen before, and then a
        // non-null value. The first failure throws, so later fields are not examined.
        std::vector<std::pair<std::string, Node>> out;
        std::set<std::string> seen;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const Node key = it->first;
            if (!key.IsScalar()) fail(key, path, "a field's name is a word, not a list or a map");
            const std::string name = key.Scalar();
            if (std::find(known.begin(), known.end(), name) == known.end()) {
                std::string list;
                for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
                fail(key, join(path, name), "unknown field; " + what + " takes " + list);
            }
            if (!seen.insert(name).second) fail(key, join(path, name), "given twice");
            // A null's own place is where the next thing begins: the field's is the line to blame.
            if (it->second.IsNull()) fail(key, join(path, name), "has no value");
            out.emplace_back(name, it->second);
        }
        return out;
    }

    // Refuses null and lists or maps, so any value returned is the node's literal text.
    std::string scalar(const Node& n, const std::string& field) const {
        if (n.IsNull()) fail(n, field, "has no value");
        if (!n.IsScalar()) fail(n, field, "takes a single value, not a list or a map");
        return n.Scalar();
    }

    // Only the exact words true and false are taken, whatever else YAML would read as a boolean.
    bool boolean(const Node& n, const std::string& field) const {
        const std::string v = scalar(n, field);
        if (v == "true") return true;
        if (v == "false") return false;
        fail(n, field, "takes true or false, not '" + v + "'");
    }

    std::int64_t duration(const Node& n, const std::string& field) const {
        const std::string v = scalar(n, field);
        const auto ns = DurationOf(v);
        if (!ns) fail(n, field, "takes a time such as 50ms, 0.1ms, 250us or 2s, not '" + v + "'");
        return *ns;
    }

    // Signs are refused explicitly because IntegerOf accepts "+9600"; hex such as "0x2580" still
    // passes as 9600. The value must then be one of ScanDefaultRates, listed sorted in the error.
    std::uint32_t baud(const Node& n, const std::string& field) const {
        const std::string v = scalar(n, field);
        const auto b = IntegerOf(v);
        if (!b || *b < 1 || *b > kFastestBaud || v[0] == '-' || v[0] == '+')
            fail(n, field, "takes a rate from 1 to 115200 baud, such as 9600, not '" + v + "'");
        // Set takes only the window's rates: found here, not when the step runs.
        std::vector<std::uint32_t> rates = ScanDefaultRates();
        if (std::find(rates.begin(), rates.end(), static_cast<std::uint32_t>(*b)) == rates.end()) {
            std::sort(rates.begin(), rates.end());
            std::string list;
            for (const std::uint32_t r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
            fail(n, field, "'" + v + "' is not one of the window's rates: " + list);
        }
        return static_cast<std::uint32_t>(*b);
    }

    // ParseFrameShape decides which shapes are valid; any text it refuses is quoted in the error.
    LineFormat shape(const Node& n, const std::string& field) const {
        const std::string v = scalar(n, field);
        const auto f = ParseFrameShape(v);
        if (!f) fail(n, field, "takes a frame shape such as 8N1, 8E1, 7O2 or 5N1.5, not '" + v + "'");
        return *f;
    }

    // Items are consumed from `at`, which is shared across the recursion. A repeat recurses, and
    // the inner call returns just past its "end", so the outer loop continues after the block. For
    // example, [A, repeat, B, end, C] gives A, repeat{B}, C. Without an opener a stray "end"
    // fails; with one, running off the list's end fails at the opener's line.
    std::vector<PlanStep> block(const Node& seq, std::size_t& at, const PlanStep* opener, int depth) {
        std::vector<PlanStep> steps;
        while (at < seq.size()) {
            const Node item = seq[at++];
            if (item.IsScalar() && item.Scalar() == "end") {
                if (!opener) fail(item, "end", "no repeat is open for it to end");
                return steps;
            }
            PlanStep step = this->step(item);
            if (step.kind == PlanStep::Kind::Repeat) {
                if (depth >= kDeepestRepeat)
                    fail(item, "repeat", "repeats nest at most " + std::to_string(kDeepestRepeat) + " deep");
                step.body = block(seq, at, &step, depth + 1);
                if (step.body.empty()) fail(item, "repeat", "repeats no step: its end follows at once");
            }
            steps.push_back(std::move(step));
        }
        if (opener)
            throw EPlan(source_, opener->line, "repeat", "no end closes it: the steps it repeats end with '- end'");
        return steps;
    }

    // All fields are gathered before expect and turnaround are parsed. That way an expect on a
    // wait or set step is reported as misplaced rather than parsed, and silence can be checked
    // against turnaround. The index is taken before any nested body's steps, so indices follow
    // file order.
    PlanStep step(const Node& n) {
        if (!n.IsMap()) fail(n, "", "a step is a map of fields (name, request, send, expect, ...) or the word end");
        PlanStep s;
        s.line = n.Mark().line + 1;
        s.index = next_++;
        std::vector<std::string> kinds;
        std::optional<Node> expect, turnaround;
        std::optional<std::string> name;
        for (const auto& [key, value] :
             fields(n, "", {"name", "request", "send", "expect", "within", "turnaround", "wait", "set", "repeat"},
                    "a step")) {
            if (key == "name") {
                name = scalar(value, key);
            } else if (key == "request") {
                kinds.push_back(key);
                s.kind = PlanStep::Kind::Exchange;
                s.written = scalar(value, key);
                std::vector<std::uint8_t> bytes;
                try {
                    // The request text is parsed and encoded, and an ERequest's message becomes
                    // the plan error at the value.
                    bytes = ModbusRequestBytes(ParseModbusRequest(s.written));
                } catch (const ERequest& e) {
                    fail(value, key, e.what());
                }
                // A non-empty refusal text is the reason itself, passed on unchanged.
                if (const std::string refused = BroadcastReadRefusal(bytes); !refused.empty())
                    fail(value, key, refused);
                s.hex = HexPairs(bytes);
            } else if (key == "send") {
                kinds.push_back(key);
                s.kind = PlanStep::Kind::Exchange;
                s.written = scalar(value, key);
                // The bytes must parse strictly and be non-empty. written is then rebuilt from
                // HexPairs, so the default name shows the bytes in HexPairs's form, whatever
                // separators the plan used.
                const auto bytes = HexBytesOf(s.written);
                if (!bytes || bytes->empty())
                    fail(value, key, "takes the frame as pairs of hexadecimal digits, such as \"11 03 00 00 00 0A\"");
                // The limit is kMaxDataBytes; the message adds that the CRC goes on top.
                if (bytes->size() > static_cast<std::size_t>(kMaxDataBytes))
                    fail(value, key,
                         "holds " + std::to_string(bytes->size()) + " bytes; the send buffer takes " +
                             std::to_string(kMaxDataBytes) + " and the CRC");
                if (const std::string refused = BroadcastReadRefusal(*bytes); !refused.empty())
                    fail(value, key, refused);
                s.hex = HexPairs(*bytes);
                s.written = "send " + s.hex;
            } else if (key == "expect") {
                expect = value;
            } else if (key == "within") {
                s.expect.withinNs = duration(value, key);
                // Zero is refused; withinNs is set even on non-exchange steps so the check below
                // can report it as misplaced.
                if (*s.expect.withinNs == 0) fail(value, key, "takes a time above 0");
            } else if (key == "turnaround") {
                turnaround = value;
            } else if (key == "wait") {
                kinds.push_back(key);
                s.kind = PlanStep::Kind::Wait;
                s.waitNs = duration(value, key);
                // A wait of 0 is accepted; above an hour is refused.
                if (s.waitNs > kLongestWaitNs) fail(value, key, "waits at most an hour");
            } else if (key == "set") {
                kinds.push_back(key);
                s.kind = PlanStep::Kind::Set;
                set(value, s);
            } else {
                kinds.push_back(key);
                s.kind = PlanStep::Kind::Repeat;
                const std::string v = scalar(value, key);
                const auto count = IntegerOf(v);
                // Signs are refused by hand, since IntegerOf accepts them.
                if (!count || *count < 1 || *count > kMostRepeats || v[0] == '-' || v[0] == '+')
                    fail(value, key, "takes a count from 1 to 1000000, not '" + v + "'");
                s.count = static_cast<int>(*count);
            }
        }
        // Exactly one of request, send, wait, set or repeat; the second one named is the field
        // blamed.
        if (kinds.empty()) fail(n, "", "a step needs one of request, send, wait, set or repeat");
        if (kinds.size() > 1)
            fail(n, kinds[1], "a step does one thing: " + kinds[0] + " and " + kinds[1] + " both given");
        if (s.kind != PlanStep::Kind::Exchange) {
            const char* with = expect ? "expect" : turnaround ? "turnaround" : s.expect.withinNs ? "within" : nullptr;
            if (with) fail(n, with, "goes with request or send, not with " + kinds[0]);
        }
        if (expect) this->expect(*expect, s.expect);
        if (turnaround) this->turnaround(*turnaround, s.expect);
        // Silence and turnaround figures contradict each other; the turnaround node is the one
        // blamed.
        if (s.expect.silence && !s.expect.turnaround.empty())
            fail(*turnaround, "turnaround", "an answer's figures, where silence is expected");
        s.name = name ? *name : defaultName(s);
        return s;
    }

    // Examples: "repeat 3", "wait " followed by DurationText of the wait, or "set 9600" followed
    // by the shape's text when one is given.
    static std::string defaultName(const PlanStep& s) {
        switch (s.kind) {
            case PlanStep::Kind::Exchange: return s.written;
            case PlanStep::Kind::Wait: return "wait " + DurationText(s.waitNs);
            case PlanStep::Kind::Set: {
                std::string text = "set";
                if (s.baud) text += " " + std::to_string(*s.baud);
                if (s.shape) text += " " + FrameShapeText(*s.shape);
                return text;
            }
            case PlanStep::Kind::Repeat: return "repeat " + std::to_string(s.count);
        }
        return {};
    }

    // Either field alone is enough, and each goes through the same checks as the plan-level baud
    // and format.
    void set(const Node& n, PlanStep& s) const {
        if (!n.IsMap()) fail(n, "set", "takes {baud: RATE, format: SHAPE}, such as {baud: 9600, format: 8N1}");
        for (const auto& [key, value] : fields(n, "set", {"baud", "format"}, "set")) {
            if (key == "baud")
                s.baud = baud(value, "set.baud");
            else
                s.shape = shape(value, "set.format");
        }
        if (!s.baud && !s.shape) fail(n, "set", "takes a baud, a format or both");
    }

    // A number of the type, or {min, max}.
    ValueBound bound(const Node& n, const std::string& field, ValueType type, const std::string& what) const {
        // Float types are read as reals, all others as integers, then range-checked. Hex lowers
        // its floor to -32768, so a register written as -1 is accepted; "70000" for Hex fails with
        // "(-32768 to 65535)".
        const NumberRange range = RangeOf(type);
        const auto number = [&](const Node& v, const std::string& f) {
            const std::string text = scalar(v, f);
            const auto x = IsFloatType(type) ? RealOf(text) : IntegerOf(text);
            // A register (read as hex: no sign of its own) may be written signed or not, as the
            // device's manual does; a value of a type has that type's range.
            const long double lowest = type == ValueType::Hex ? -32768.0L : range.min;
            if (!x || *x < lowest || *x > range.max)
                fail(v, f,
                     "'" + text + "' is no " + what +
                         (IsFloatType(type) ? " (a number)"
                                            : " (" + NumberText(lowest) + " to " + NumberText(range.max) + ")"));
            return *x;
        };
        ValueBound b;
        if (n.IsMap()) {
            for (const auto& [key, value] : fields(n, field, {"min", "max"}, "a range"))
                (key == "min" ? b.min : b.max) = number(value, join(field, key));
            // Each present limit was range-checked by number(); min equal to max is allowed.
            if (!b.min && !b.max) fail(n, field, "a range takes min, max or both");
            if (b.min && b.max && *b.min > *b.max) fail(n, field, "min is above max");
            b.text = BoundText(b.min, b.max);
        } else {
            b.equal = number(n, field);
            b.text = NumberText(*b.equal);
        }
        return b;
    }

    // A single value or map gives one bound, and a list gives one per item with "[i]" appended to
    // the field path. An empty list is refused.
    std::vector<ValueBound> bounds(const Node& n, const std::string& field, ValueType type,
                                   const std::string& what) const {
        std::vector<ValueBound> out;
        if (!n.IsSequence()) {
            out.push_back(bound(n, field, type, what));
            return out;
        }
        if (n.size() == 0) fail(n, field, "an empty list expects nothing");
        for (std::size_t i = 0; i < n.size(); ++i)
            out.push_back(bound(n[i], field + "[" + std::to_string(i) + "]", type, what));
        return out;
    }

    // Silence conflicts with any other key in the map whichever order they are written, since the
    // check uses the map's size.
    void expect(const Node& n, Expectation& e) const {
        if (!n.IsMap()) fail(n, "expect", "takes a map such as {registers: [0, 1]} or {crc: ok}");
        for (const auto& [key, value] :
             fields(n, "expect", {"bytes", "registers", "values", "coils", "exception", "echo", "crc", "silence"},
                    "expect")) {
            const std::string field = "expect." + key;
            if (key == "bytes") {
                e.bytes = pattern(value, field);
            } else if (key == "registers") {
                if (!value.IsSequence()) fail(value, field, "takes a list, such as [0, 1, {min: 2, max: 9}]");
                // Registers are checked as Hex, so each may be written signed or unsigned.
                e.registers = bounds(value, field, ValueType::Hex, "register value");
            } else if (key == "values") {
                values(value, field, e);
            } else if (key == "coils") {
                e.coils = coils(value, field);
            } else if (key == "exception") {
                const std::string v = scalar(value, field);
                e.exception = ExceptionOf(v);
                if (!e.exception)
                    fail(value, field,
                         "takes a code from 1 to 255 or a name (" + ExceptionNames() + "), not '" + v + "'");
            } else if (key == "echo") {
                e.echo = boolean(value, field);
            } else if (key == "crc") {
                const std::string v = scalar(value, field);
                if (v != "ok" && v != "bad") fail(value, field, "takes ok or bad, not '" + v + "'");
                // crcOk true means the answer must have a good CRC, false a bad one; absent means
                // not judged.
                e.crcOk = v == "ok";
            } else {
                e.silence = boolean(value, field);
                if (e.silence && n.size() > 1)
                    fail(value, field, "expects no answer at all: it goes with no other expectation");
            }
        }
    }

    // For example, "11 03 .. .." gives {0x11, 0x03, any, any}. An odd leftover character fails,
    // because its pair is shorter than two.
    std::vector<std::optional<std::uint8_t>> pattern(const Node& n, const std::string& field) const {
        const std::string v = scalar(n, field);
        std::vector<std::optional<std::uint8_t>> out;
        for (std::size_t i = 0; i < v.size();) {
            if (kHexEntrySeparators.find(v[i]) != std::string_view::npos) {
                ++i;
                continue;
            }
            const std::string pair = v.substr(i, 2);
            const auto byte = HexBytesOf(pair);
            if (pair == "..")
                out.push_back(std::nullopt);
            else if (pair.size() == 2 && byte && byte->size() == 1)
                out.push_back((*byte)[0]);
            else
                fail(n, field, "takes pairs of hexadecimal digits, '..' for any byte, such as \"11 03 .. ..\"");
            i += 2;
        }
        if (out.empty()) fail(n, field, "takes the answer's bytes, such as \"11 03 .. ..\"");
        return out;
    }

    // A list takes 1, 0, true, false, on or off per item. A string is read one character at a time
    // with spaces skipped, so only 0 and 1 work there; "1 01" gives {1, 0, 1}.
    std::vector<bool> coils(const Node& n, const std::string& field) const {
        std::vector<bool> out;
        const auto bit = [&](const std::string& text, const Node& at, const std::string& f) {
            if (text == "1" || text == "true" || text == "on") return true;
            if (text == "0" || text == "false" || text == "off") return false;
            fail(at, f, "takes coils as 0 or 1, not '" + text + "'");
        };
        if (n.IsSequence()) {
            for (std::size_t i = 0; i < n.size(); ++i) {
                const std::string f = field + "[" + std::to_string(i) + "]";
                out.push_back(bit(scalar(n[i], f), n[i], f));
            }
        } else {
            const std::string v = scalar(n, field);
            for (const char c : v)
                if (c != ' ') out.push_back(bit(std::string(1, c), n, field));
        }
        if (out.empty()) fail(n, field, "takes the coils from the first asked, such as [1, 0, 1] or \"101\"");
        return out;
    }

    // A key such as "float32-cdab" splits at its first dash into a type and an order. Only the
    // eight types looped over are accepted, and no suffix takes the type's first order. A type
    // whose first order is empty has no order, so any suffix fails.
    void values(const Node& n, const std::string& field, Expectation& e) const {
        if (!n.IsMap()) fail(n, field, "takes a map of types, such as {float32-cdab: {min: 3.1, max: 3.2}}");
        std::set<std::string> seen;
        for (auto it = n.begin(); it != n.end(); ++it) {
            const std::string key = scalar(it->first, field);
            const std::string f = field + "." + key;
            if (!seen.insert(key).second) fail(it->first, f, "given twice");
            ValueExpectation v;
            v.key = key;
            const auto dash = key.find('-');
            const std::string typeName = key.substr(0, dash);
            std::optional<ValueType> type;
            std::string names;
            const auto named = FindValueType(typeName);
            for (const ValueType t : {ValueType::Int16, ValueType::Uint16, ValueType::Int32, ValueType::Uint32,
                                      ValueType::Float32, ValueType::Int64, ValueType::Uint64, ValueType::Float64}) {
                names += (names.empty() ? "" : ", ") + std::string(ValueTypeName(t));
                if (named == t) type = t;
            }
            if (!type) fail(it->first, f, "no such type; values take " + names + ", with an order such as -cdab");
            v.type = *type;
            const auto orders = OrdersOf(v.type);
            if (dash == std::string::npos) {
                v.order = std::string(orders[0]);
            } else {
                const auto order = FindValueOrder(v.type, key.substr(dash + 1));
                if (order) v.order = std::string(*order);
                std::string known;
                for (const std::string_view o : orders) {
                    std::string lower(o);
                    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    known += (known.empty() ? "" : ", ") + lower;
                }
                if (!order)
                    fail(it->first, f,
                         orders[0].empty() ? typeName + " has no byte order"
                                           : "no such order for " + typeName + "; it is read in " + known);
            }
            v.values = bounds(it->second, f, v.type, typeName + " value");
            e.values.push_back(std::move(v));
        }
        if (e.values.empty()) fail(n, field, "names no type");
    }

    // Only two figures are accepted, each with min, max or both as durations.
    // answer-after-dtr-down is refused with its own reason, and a figure may appear only once.
    void turnaround(const Node& n, Expectation& e) const {
        if (!n.IsMap()) fail(n, "turnaround", "takes a map such as {answer-after-request: {min: 0.1ms}}");
        for (auto it = n.begin(); it != n.end(); ++it) {
            const std::string key = scalar(it->first, "turnaround");
            const std::string f = "turnaround." + key;
            TurnaroundLimit t;
            t.name = key;
            if (key == "answer-after-request") {
                t.figure = TurnaroundLimit::Figure::AnswerAfterRequest;
            } else if (key == "gap-inside-answer") {
                t.figure = TurnaroundLimit::Figure::GapInsideAnswer;
            } else if (key == "answer-after-dtr-down") {
                fail(it->first, f,
                     "cannot be checked yet: the exchange does not keep the time DTR dropped; "
                     "answer-after-request (from the request's last stop bit) can");
            } else {
                fail(it->first, f, "unknown figure; turnaround takes answer-after-request and gap-inside-answer");
            }
            for (const TurnaroundLimit& before : e.turnaround)
                if (before.name == key) fail(it->first, f, "given twice");
            if (!it->second.IsMap()) fail(it->second, f, "takes {min: TIME, max: TIME}, such as {min: 0.1ms}");
            for (const auto& [limit, value] : fields(it->second, f, {"min", "max"}, "a limit"))
                (limit == "min" ? t.bound.minNs : t.bound.maxNs) = duration(value, f + "." + limit);
            if (!t.bound.minNs && !t.bound.maxNs) fail(it->second, f, "a limit takes min, max or both");
            if (t.bound.minNs && t.bound.maxNs && *t.bound.minNs > *t.bound.maxNs)
                fail(it->second, f, "min is above max");
            e.turnaround.push_back(std::move(t));
        }
    }

    // next_ numbers steps across the whole plan and ends as the step count.
    const std::string& source_;
    int next_ = 0;
};

// ---- checking ----

struct Check {
    // References to the expectation and outcome, which must outlive the Check; failures
    // accumulates texts for run() to join.
    const Expectation& e;
    const ExchangeOutcome& out;
    std::vector<std::string> failures;

    void fail(std::string text) { failures.push_back(std::move(text)); }
    // Requires an answer; run() returns before any check when there is none.
    const std::vector<std::uint8_t>& answer() const { return out.answer->bytes; }

    // A pattern two bytes shorter than the answer skips the trailing CRC. For example, a 5-byte
    // pattern against a 7-byte answer compares the first five. Only the first mismatch is
    // reported, numbered from 1.
    void bytes() {
        const auto& want = *e.bytes;
        const auto& got = answer();
        // The pattern may leave the CRC out: the CRC is crc's to judge.
        const bool withCrc = want.size() == got.size();
        if (!withCrc && want.size() + 2 != got.size()) {
            fail("the answer is " + BytesShown(got) + ", " + std::to_string(want.size()) + " bytes expected");
            return;
        }
        for (std::size_t i = 0; i < want.size(); ++i)
            if (want[i] && *want[i] != got[i]) {
                fail("the answer's byte " + std::to_string(i + 1) + " is " + Hex2(got[i]) + ", " + Hex2(*want[i]) +
                     " expected");
                return;
            }
    }

    // An echo is exact equality with the request bytes. When EchoVerdict gives text, its part from
    // "at byte" on is quoted; when it gives none, the message says the answer is longer.
    void echo() {
        const bool same = answer() == out.request;
        if (*e.echo && !same) {
            const auto verdict = EchoVerdict(out.request, answer());
            fail("the answer does not echo the request" +
                 (verdict ? ": " + verdict->substr(verdict->find("at byte")) : ": it is longer"));
        } else if (!*e.echo && same) {
            fail("the answer echoes the request, something else was expected");
        }
    }

    // At least address, function and code bytes, with the function byte's high bit set.
    bool isException() const { return answer().size() >= 3 && (answer()[1] & 0x80); }

    void exception() {
        if (!isException()) {
            fail("an answer to function " + std::to_string(answer()[1]) + " came, exception " +
                 ExceptionText(*e.exception) + " expected");
        } else if (answer()[2] != *e.exception) {
            fail("exception " + ExceptionText(answer()[2]) + " came, " + ExceptionText(*e.exception) + " expected");
        }
    }

    // The answer's data, or nothing with the reason told.
    std::optional<AnswerData> data(bool registers) {
        const std::optional<AnswerData> d = ReadAnswerData(out.request, answer());
        const char* what = registers ? "registers" : "coils";
        if (isException()) {
            fail("exception " + ExceptionText(answer()[2]) + " came, " + what + " expected");
            return std::nullopt;
        }
        if (!d || (d->kind == AnswerData::Kind::Registers) != registers) {
            fail(std::string("the answer holds no ") + what + ": " + ReadModbusRtu(answer(), FrameDirection::In));
            return std::nullopt;
        }
        return d;
    }

    // The counts must match exactly. A position whose bound is below zero reads its register as
    // signed: 0xFFFF meets a bound of -1, while against 65535 it reads 65535.
    void registers() {
        const auto d = data(true);
        if (!d) return;
        const auto& want = *e.registers;
        if (d->registers.size() != want.size()) {
            fail(std::to_string(d->registers.size()) + " registers came, " + std::to_string(want.size()) + " expected");
            return;
        }
        std::vector<std::string> named;
        std::size_t more = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const std::uint16_t r = d->registers[i];
            // A bound below 0 reads the register as signed.
            const bool signedRead = (want[i].equal && *want[i].equal < 0) || (want[i].min && *want[i].min < 0) ||
                                    (want[i].max && *want[i].max < 0);
            const long double v = signedRead ? static_cast<long double>(static_cast<std::int16_t>(r)) : r;
            if (Meets(want[i], v)) continue;
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", r);
            Name(named, more,
                 "register " + std::to_string(d->first + i) + ": " + NumberText(v) + " (" + hex + ") came, " +
                     want[i].text + " expected");
        }
        if (!named.empty()) fail(Named(named, more));
    }

    // Registers are laid out high byte first, as on the wire, for ReadRegisterValue. Each type's
    // values start at the answer's first register, and value k spans registers k*span onward; a
    // float32's second value reads registers first+2 and first+3.
    void values() {
        const auto d = data(true);
        if (!d) return;
        std::vector<std::uint8_t> wire;
        for (const std::uint16_t r : d->registers) {
            wire.push_back(static_cast<std::uint8_t>(r >> 8));
            wire.push_back(static_cast<std::uint8_t>(r & 0xFF));
        }
        std::vector<std::string> named;
        std::size_t more = 0;
        for (const ValueExpectation& v : e.values) {
            const std::size_t span = RegistersOf(v.type);
            for (std::size_t k = 0; k < v.values.size(); ++k) {
                const std::size_t from = k * span;
                const std::string where = std::string(ValueTypeName(v.type)) + (v.order.empty() ? "" : " " + v.order) +
                                          " at " +
                                          (span == 1 ? "register " + std::to_string(d->first + from)
                                                     : "registers " + std::to_string(d->first + from) + "-" +
                                                           std::to_string(d->first + from + span - 1));
                if (from + span > d->registers.size()) {
                    Name(named, more, where + ": the answer has " + std::to_string(d->registers.size()) + " registers");
                    continue;
                }
                const RegisterValue r = ReadRegisterValue(v.type, v.order, std::span(wire).subspan(from * 2, span * 2));
                if (Meets(v.values[k], NumberOf(r))) continue;
                Name(named, more, where + ": " + RegisterValueText(r) + " came, " + v.values[k].text + " expected");
            }
        }
        if (!named.empty()) fail(Named(named, more));
    }

    void coils() {
        const auto d = data(false);
        if (!d) return;
        const auto& want = *e.coils;
        // Bits are named as coils or inputs by the kind of answer data.
        const char* unit = d->kind == AnswerData::Kind::Coils ? "coil" : "input";
        if (d->bits.size() != want.size()) {
            fail(std::to_string(d->bits.size()) + " " + unit + "s came, " + std::to_string(want.size()) + " expected");
            return;
        }
        std::vector<std::string> named;
        std::size_t more = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
            if (d->bits[i] != want[i])
                Name(named, more,
                     std::string(unit) + " " + std::to_string(d->first + i) + ": " + (d->bits[i] ? "1" : "0") +
                         " came, " + (want[i] ? "1" : "0") + " expected");
        if (!named.empty()) fail(Named(named, more));
    }

    // The within check uses answerAfterNs. For answer-after-request, the read may place the
    // answer's start anywhere in a range, so min fails only if the latest start is below it and
    // max only if the earliest is above. For example, 1.2 to 1.5 ms against a 1.3 ms max passes.
    // Gap figures use one value, so low equals high.
    void timing() {
        const LoggedFrame& a = *out.answer;
        if (e.withinNs && out.answerAfterNs() > *e.withinNs)
            fail("the answer was whole " + DurationText(out.answerAfterNs()) + " after the request, within " +
                 DurationText(*e.withinNs) + " expected");
        for (const TurnaroundLimit& t : e.turnaround) {
            // Where a read tells the answer's start only within a range, a limit fails only when
            // the whole range is past it.
            const bool after = t.figure == TurnaroundLimit::Figure::AnswerAfterRequest;
            const std::int64_t gap = std::max(LargestGapInsideNs(a), a.pieceGapNs);
            const std::int64_t low = after ? a.firstStartEarliestNs() - out.requestEndNs : gap;
            const std::int64_t high = after ? a.firstStartLatestNs() - out.requestEndNs : gap;
            const std::string v = low == high ? DurationText(low) : DurationText(low) + " to " + DurationText(high);
            if (t.bound.minNs && high < *t.bound.minNs)
                fail(t.name + " " + v + ", at least " + DurationText(*t.bound.minNs) + " expected");
            if (t.bound.maxNs && low > *t.bound.maxNs)
                fail(t.name + " " + v + ", at most " + DurationText(*t.bound.maxNs) + " expected");
        }
    }

    // Nothing sent returns the outcome's reason. Under silence, no answer passes, and so does one
    // starting at or past within. Otherwise a missing or not-right answer returns the reason,
    // unless a bad CRC was asked for. Every remaining check runs, and their failures are joined by
    // "; ".
    std::optional<std::string> run() {
        if (out.request.empty()) return out.reason.empty() ? "nothing was sent" : out.reason;
        if (e.silence) {
            if (!out.answer) return std::nullopt;
            const std::int64_t after = out.answer->startNs - out.requestEndNs;
            if (e.withinNs && after >= *e.withinNs) return std::nullopt;
            return "an answer came " + DurationText(std::max<std::int64_t>(after, 0)) + " after the request, " +
                   (e.withinNs ? "none within " + DurationText(*e.withinNs) : std::string("none")) +
                   " expected: " + BytesShown(answer());
        }
        if (!out.answer) return out.reason;
        // Bytes pass only a right answer (whole, a good CRC, nothing after it), as every other
        // expectation does; a bad CRC asked for is no failure of the exchange.
        const bool crcBadAsked = e.crcOk && !*e.crcOk;
        if (!crcBadAsked && !out.right) return out.reason;
        if (e.crcOk && *e.crcOk && !CrcGood(answer())) fail("the answer's " + CrcVerdict(answer()));
        if (e.crcOk && !*e.crcOk && CrcGood(answer())) fail("the answer's crc is good, a bad one was expected");
        if (e.bytes) bytes();
        if (e.echo) echo();
        if (e.exception) exception();
        if (e.registers) registers();
        if (!e.values.empty()) values();
        if (e.coils) coils();
        timing();
        if (failures.empty()) return std::nullopt;
        std::string text;
        for (const std::string& f : failures) text += (text.empty() ? "" : "; ") + f;
        return text;
    }
};

}  // namespace

// For example, "plan.yaml:12: expect.crc: takes ok or bad, not 'x'". The line is left out when 0
// and the field when empty.
EPlan::EPlan(const std::string& source, int line, const std::string& field, const std::string& reason)
    : Exception(source + (line > 0 ? ":" + std::to_string(line) : "") + ": " + (field.empty() ? "" : field + ": ") +
                reason),
      line_(line),
      field_(field),
      reason_(reason) {}

// Two separate trys: the first maps load errors, with DeepRecursion caught before its base class
// so its own message wins. The second maps any YAML::Exception thrown while the Reader walks the
// nodes.
Plan ParsePlan(std::string_view yaml, const std::string& source) {
    Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::DeepRecursion& e) {
        // The library words its own limit as "bad file".
        throw EPlan(source, e.mark.line >= 0 ? e.mark.line + 1 : 0, "",
                    "nested too deeply: the YAML reader's limit is " + std::to_string(e.depth()) + " levels");
    } catch (const YAML::Exception& e) {
        throw EPlan(source, e.mark.line >= 0 ? e.mark.line + 1 : 0, "", "not YAML: " + e.msg);
    }
    try {
        return Reader(source).plan(root);
    } catch (const YAML::Exception& e) {
        throw EPlan(source, e.mark.line >= 0 ? e.mark.line + 1 : 0, "", e.msg);
    }
}

namespace {

// Who runs the program: under sudo, the user who asked for it.
uid_t InvokingUser() {
    // As root with SUDO_UID set, that value is used when it parses and fits uid_t; otherwise the
    // real uid is.
    const uid_t uid = getuid();
    if (uid != 0) return uid;
    const char* sudo = std::getenv("SUDO_UID");
    if (!sudo) return uid;
    const auto asked = IntegerOf(sudo);
    return asked && *asked >= 0 && *asked <= std::numeric_limits<uid_t>::max() ? static_cast<uid_t>(*asked) : uid;
}

// A file whose text an error may quote: one anybody may read, or the invoking user's own.
// Any other (a root-only file reached through privilege) is never shown, even a key of it.
bool MayQuote(const struct stat& st) {
    // World-readable, or owned by the invoking user with the owner's read bit set.
    if (st.st_mode & S_IROTH) return true;
    return st.st_uid == InvokingUser() && (st.st_mode & S_IRUSR);
}

}  // namespace

// Opening non-blocking keeps a FIFO or device from stalling before fstat refuses it. Closer closes
// the descriptor on every path, throws included. The buffer is one byte over the limit, so a file
// longer than its reported size is caught by what was read.
Plan LoadPlan(const std::string& path) {
    auto unreadable = [&](int error) {
        return EPlan(path, 0, "", std::string("cannot be read: ") + std::strerror(error));
    };
    // Never blocks: a FIFO with no writer, or a device, is refused before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw unreadable(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw unreadable(errno);
    if (!S_ISREG(st.st_mode)) throw EPlan(path, 0, "", "is no regular file: a plan is a file of text");
    if (static_cast<std::uint64_t>(st.st_size) > kLargestPlanBytes) throw EPlan(path, 0, "", "is larger than 1 MiB");
    std::string text(kLargestPlanBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // An interrupted read is retried; end of file ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw unreadable(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The size told may lie (a file in /proc): what was read counts.
    if (got > kLargestPlanBytes) throw EPlan(path, 0, "", "is larger than 1 MiB");
    text.resize(got);
    try {
        return ParsePlan(text, path);
    } catch (const EPlan&) {
        // A parse error may quote the file's text, so for a file the user may not read it is
        // replaced by one without line or detail.
        if (MayQuote(st)) throw;
        throw EPlan(path, 0, "",
                    "is no plan; its text is not shown, as the file is not yours and others may not read it");
    }
}

// Fields the step does not name are kept from the current line. For example, setting only the
// format 8E1 keeps the baud and divisor; a baud also recomputes the divisor with DivisorOfRate.
LineFormat LineAskedFor(const std::optional<std::uint32_t>& baud, const std::optional<LineFormat>& shape,
                        const LineFormat& now) {
    LineFormat f = now;
    if (shape) {
        f.dataBits = shape->dataBits;
        f.parity = shape->parity;
        f.stopBits = shape->stopBits;
    }
    if (baud) {
        f.baud = *baud;
        f.divisor = DivisorOfRate(*baud);
    }
    return f;
}

// No value means every expectation held; otherwise the text lists what failed.
std::optional<std::string> CheckExpectation(const Expectation& expect, const ExchangeOutcome& outcome) {
    return Check{expect, outcome, {}}.run();
}

// The unit is chosen by magnitude, sign ignored, and four significant digits are printed. For
// example, 1500000 gives "1.5 ms" and 250 gives "250 ns".
std::string DurationText(std::int64_t ns) {
    const auto [unit, per] = std::abs(ns) >= kNsPerSecond ? std::pair{"s", 1e9}
                             : std::abs(ns) >= 1'000'000  ? std::pair{"ms", 1e6}
                             : std::abs(ns) >= 1000       ? std::pair{"\xC2\xB5s", 1e3}
                                                          : std::pair{"ns", 1.0};
    char t[48];
    std::snprintf(t, sizeof t, "%.4g %s", static_cast<double>(ns) / per, unit);
    return t;
}

}  // namespace tarvix
