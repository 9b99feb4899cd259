/*
 * Plans and runs a sweep over line settings and stations to find Modbus RTU devices, and words
 * what it finds as text and JSON. ScanOrder lays out the settings, ScanSteps turns them into pairs
 * of setting and station, and ScanPassLatencies gives one pass or two. The timing functions price
 * each probe for the estimates and the waits. ScanRunner::run goes through the steps in each pass,
 * sets the line only where the setting changes, and probes each station with a one-register
 * holding read. A station that sends back a good frame is then asked who it is in identify.
 * Results go out through the events as they come and are collected in the ScanResult. The line is
 * then left at the find or set back to the start line.
 */
#include "exchange/scan.h"

#include "frame/crc.h"
#include "frame/modbus_functions.h"
#include "frame/modbus_reading.h"
#include "frame/modbus_request.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "trace/frame_log.h"
#include "trace/frame_splitter.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <limits>
#include <span>

namespace tarvix {
namespace {

using modbus::kCrcBytes;
using modbus::kExceptionBit;

// A function's code, from the table by its request word.
std::uint8_t code(std::string_view syntax) { return modbus::FindSyntax(syntax)->code; }

// The request's bytes without its CRC: the sender appends it. The encoder keeps to stations 0 to
// 247; a sweep told to ask the reserved 248 to 255 asks them too.
std::vector<std::uint8_t> bytesOf(ModbusRequest r) {
    // The request is encoded as station 0, which the encoder accepts, and the real station byte is
    // then written over byte 0, so stations 248 to 255 get through as well.
    const std::uint8_t station = r.station;
    r.station = 0;
    std::vector<std::uint8_t> bytes = ModbusRequestBytes(r);
    bytes[0] = station;
    return bytes;
}

ModbusRequest readOne(std::uint8_t station, std::string_view syntax) {
    ModbusRequest r;
    r.station = station;
    r.function = code(syntax);
    r.count = 1;
    return r;
}

// The answer to a read of one register, by the table's length of the function's answer.
std::size_t oneRegisterAnswerBytes() {
    // The frame's length is the station and function bytes, plus what the table gives as the
    // answer's length for a byte count of 2, plus the CRC.
    constexpr std::uint8_t kOneRegisterByteCount = 2;
    const std::array<std::uint8_t, 1> byteCount{kOneRegisterByteCount};
    return 2 + *modbus::FindSyntax("read-holding")->answerLength(byteCount) + kCrcBytes;
}

// The longest Modbus RTU frame: an identification or a server id may fill it.
constexpr std::size_t kLongestAnswerBytes = 256;
// A device splits its objects over answers of its own choosing; more rounds than a basic
// identification's three objects can need are not asked.
constexpr int kMostIdentificationRounds = 4;
// The engine ends a wait its slack behind the clock (bytes reach it late), and the send is handed
// to the window's thread: what a probe costs beyond the line's own times.
constexpr std::int64_t kProbeOverheadNs = ExchangeEngine::kArrivalSlackNs + 1'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

constexpr std::uint8_t kFirstStation = 1;
constexpr std::uint8_t kLastStation = 247;
// The highest address a station list may name; the default list stops at kLastStation.
constexpr unsigned kHighestAddress = 255;

// Keeps empty parts: "a,,b" gives "a", "", "b", and empty text gives one empty part, which every
// parser here refuses.
std::vector<std::string_view> splitCommas(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) return parts;
        from = comma + 1;
    }
}

bool allDigits(std::string_view t) {
    // At most seven digits, so the stoul calls that follow cannot overflow; empty text is refused.
    return !t.empty() && t.size() <= 7 && t.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T>
void addOnce(std::vector<T>& to, const T& v) {
    // The first occurrence wins and the order given is kept; duplicates are dropped with a linear
    // search.
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
}

std::string windowRatesText() {
    std::vector<std::uint32_t> rates = ScanDefaultRates();
    // Sorted upward for the error message, unlike ScanDefaultRates, which keeps its likely order.
    std::sort(rates.begin(), rates.end());
    std::string out;
    for (const std::uint32_t r : rates) out += (out.empty() ? "" : ", ") + std::to_string(r);
    return out;
}

// Rounds up for positive operands: divideUp(7, 2) is 4, and divideUp(0, b) is 0.
std::int64_t divideUp(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

bool printable(std::string_view v) {
    // Printable ASCII only, from space to tilde; empty text counts as not printable, so an empty
    // value is shown through QuotedOrHex.
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::span<const std::uint8_t> asBytes(const std::string& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// An object's value as the found line shows it: printable text as it stands, else its bytes.
std::string valueText(const std::string& v) { return printable(v) ? v : QuotedOrHex(asBytes(v)); }

// The fields after the function code, without the CRC.
std::span<const std::uint8_t> fieldsOf(const ScanReply& r) {
    // Strips the station and function bytes and the CRC; frames from ask are at least that long,
    // and callers here pass only replies that answered.
    return std::span(r.frame).subspan(2, r.frame.size() - 2 - kCrcBytes);
}

std::string otherFunctionText(const ScanReply& r) {
    return "function " + std::to_string(r.frame[1]) + ", not the one asked";
}

std::string replyText(const ScanReply& r, std::uint8_t function) {
    switch (r.kind) {
        case ScanReply::Kind::Answer: return "answered " + ModbusFunctionName(function);
        case ScanReply::Kind::Exception:
            return ModbusFunctionName(function) + ": exception " + ModbusExceptionText(r.exception);
        case ScanReply::Kind::OtherFunction: return ModbusFunctionName(function) + ": answered " + otherFunctionText(r);
        case ScanReply::Kind::Silent: break;
    }
    // Silent and any kind the switch does not name both fall through to "no answer".
    return ModbusFunctionName(function) + ": no answer";
}

std::string replyJson(const std::optional<ScanReply>& r) {
    if (!r) return "null";
    switch (r->kind) {
        case ScanReply::Kind::Answer: return "{\"answer\":" + JsonQuoted(HexPairs(r->frame)) + "}";
        case ScanReply::Kind::Exception: return "{\"exception\":" + JsonQuoted(ModbusExceptionText(r->exception)) + "}";
        case ScanReply::Kind::OtherFunction: return "{\"other_function\":" + JsonQuoted(HexPairs(r->frame)) + "}";
        case ScanReply::Kind::Silent: break;
    }
    return "{\"answer\":null}";
}

std::optional<ServerIdReport> serverIdOf(const ScanFind& f) {
    // A report is read only from a server-id reply that answered; silence, an exception or another
    // function gives nothing.
    if (!f.serverId || !f.serverId->answered()) return std::nullopt;
    return ReadServerIdReport(fieldsOf(*f.serverId));
}

std::string errorsText(const LineErrorBits& e, bool badCrc) {
    std::vector<std::string> parts;
    if (e.framing) parts.emplace_back("framing errors");
    if (e.parity) parts.emplace_back("parity errors");
    if (e.overrun) parts.emplace_back("overruns");
    if (e.brk) parts.emplace_back("breaks");
    if (badCrc) parts.emplace_back("a bad crc");
    std::string out;
    // Joined with commas: parity errors with a bad CRC give "parity errors, a bad crc".
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Bytes that begin as the station's answer to the probe, or its exception.
bool ownBeginning(const std::vector<std::uint8_t>& b, std::uint8_t station) {
    // The function byte is compared with its exception bit cleared, so an exception reply to the
    // probe also counts as the station's own beginning.
    return b.size() >= 2 && b[0] == station && (b[1] & ~kExceptionBit) == code("read-holding");
}

std::string jsonNumber(double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", v);
    return t;
}

// The common settings come first, then the fast rates, then the other shapes, then the slow
// rates; within the first tier the order devices are most often found at.
constexpr int kSlowTier = 3;
// The first stations of the list (and 247) are the likely ones.
constexpr std::ptrdiff_t kLikelyStations = 32;
// A block of stations keeps its Sets within a tenth of its probes' time.
constexpr std::int64_t kSetShareDivisor = 10;

bool shapeIs(const LineFormat& f, const char* text) { return FrameShapeText(f) == text; }

int rateRank(std::uint32_t baud) {
    static const std::uint32_t ranked[] = {19200, 9600, 38400, 115200, 57600};
    const auto* at = std::find(std::begin(ranked), std::end(ranked), baud);
    // The place in the ranked list, or -1 for a rate not listed: 38400 gives 2.
    return at == std::end(ranked) ? -1 : static_cast<int>(at - std::begin(ranked));
}

int likelyTier(const LineFormat& f) {
    const int rank = rateRank(f.baud);
    // Tier 3 is any unranked rate; tier 2 is a ranked rate in a shape other than 8E1 or 8N1; 8E1
    // and 8N1 fall in tier 0 at 19200 and 9600 and in tier 1 at the other ranked rates.
    if (rank < 0) return kSlowTier;
    if (!shapeIs(f, "8E1") && !shapeIs(f, "8N1")) return 2;
    return rank < 2 ? 0 : 1;
}

// Where a setting stands in the likely order; equal keys keep the order given.
std::array<int, 3> likelyKey(const LineFormat& f) {
    const int tier = likelyTier(f);
    const bool even = shapeIs(f, "8E1");
    switch (tier) {
        case 0: {
            // 19200 8E1, 9600 8N1, 9600 8E1, 19200 8N1.
            const bool fast = f.baud == 19200;
            // 9600 8N1 gives {0, 1, 0} and 9600 8E1 gives {0, 2, 0}.
            return {tier, fast ? (even ? 0 : 3) : (even ? 2 : 1), 0};
        }
        // 38400 8E1 gives {1, 2, 0} and 38400 8N1 gives {1, 2, 1}.
        case 1: return {tier, rateRank(f.baud), even ? 0 : 1};
        case 2: return {tier, rateRank(f.baud), 0};
        // The slow tier's key leaves out the rate, so stable_sort keeps those rates in the order
        // given, with 8E1 before 8N1 before the other shapes.
        default: return {tier, 0, even ? 0 : shapeIs(f, "8N1") ? 1 : 2};
    }
}

// Truncates to whole milliseconds: 1500000 ns reads "1 ms".
std::string msText(std::int64_t ns) { return std::to_string(ns / kNsPerMs) + " ms"; }

std::string passesText(const std::vector<std::int64_t>& passes) {
    std::string out;
    for (std::size_t i = 0; i < passes.size(); ++i)
        out += (i == 0 ? "" : i + 1 == passes.size() ? ", then " : ", ") + msText(passes[i]);
    return out;
}

}  // namespace

const std::vector<std::uint32_t>& ScanDefaultRates() {
    // The most common first, then the rest of the window's from the fastest down.
    static const std::vector<std::uint32_t> rates = [] {
        std::vector<std::uint32_t> r = {9600, 19200, 38400, 115200, 57600, 4800, 2400, 1200};
        // Built once on first call; the window rates the list already has are skipped, so each
        // rate appears once.
        for (auto it = kWindowRates.rbegin(); it != kWindowRates.rend(); ++it)
            if (std::find(r.begin(), r.end(), *it) == r.end()) r.push_back(*it);
        return r;
    }();
    return rates;
}

const std::vector<LineFormat>& ScanDefaultShapes() {
    static const std::vector<LineFormat> shapes = ParseScanShapes("8N1,8E1,8O1,8N2");
    return shapes;
}

std::vector<std::uint32_t> ParseScanRates(std::string_view text) {
    std::vector<std::uint32_t> rates;
    for (const std::string_view part : splitCommas(text)) {
        const auto& known = ScanDefaultRates();
        // Text that is not a short run of digits becomes 0, which matches no known rate, so it
        // gets the same refusal as an unknown rate.
        const auto rate = allDigits(part) ? static_cast<std::uint32_t>(std::stoul(std::string(part))) : 0;
        if (std::find(known.begin(), known.end(), rate) == known.end())
            throw Exception("'" + std::string(part) + "' is not one of the window's rates: " + windowRatesText());
        addOnce(rates, rate);
    }
    return rates;
}

std::vector<LineFormat> ParseScanShapes(std::string_view text) {
    std::vector<LineFormat> shapes;
    // A shape given twice is kept once, at its first place.
    for (const std::string_view part : splitCommas(text)) addOnce(shapes, FrameShapeFromText(part));
    return shapes;
}

std::vector<std::uint8_t> ParseScanStations(std::string_view text) {
    std::vector<std::uint8_t> stations;
    for (const std::string_view part : splitCommas(text)) {
        const auto refuse = [&](const char* why) {
            return Exception("'" + std::string(part) + "' is no station or range such as 17 or 1-247: " + why);
        };
        const std::size_t dash = part.find('-');
        const std::string_view a = part.substr(0, dash);
        // Text without a dash is a range of one station; "5-" or "-5" leaves one side empty, and
        // allDigits refuses it.
        const std::string_view b = dash == std::string_view::npos ? a : part.substr(dash + 1);
        if (!allDigits(a) || !allDigits(b)) throw refuse("stations are whole numbers");
        const unsigned from = std::stoul(std::string(a)), to = std::stoul(std::string(b));
        if (from > kHighestAddress || to > kHighestAddress) throw refuse("stations are 0 to 255");
        if (from > to) throw refuse("a range goes up");
        // `s` is unsigned rather than 8-bit, so a range that ends at 255 still ends the loop
        // instead of wrapping.
        for (unsigned s = from; s <= to; ++s) addOnce(stations, static_cast<std::uint8_t>(s));
    }
    return stations;
}

std::vector<std::uint8_t> ScanDefaultStations() {
    std::vector<std::uint8_t> s;
    for (unsigned i = kFirstStation; i <= kLastStation; ++i) s.push_back(static_cast<std::uint8_t>(i));
    return s;
}

LineFormat ScanLine(std::uint32_t baud, const LineFormat& shape) {
    // The shape's format, with the baud and the UART divisor for that rate put in.
    LineFormat f = shape;
    f.baud = baud;
    f.divisor = DivisorOfRate(baud);
    return f;
}

std::string ScanLineText(const LineFormat& line) { return LineText(line); }

std::vector<LineFormat> ScanOrder(const ScanSettings& s) {
    std::vector<LineFormat> order;
    // Rate-major order: rates 9600 and 19200 with shapes 8N1 and 8E1 give 9600 8N1, 9600 8E1,
    // 19200 8N1, 19200 8E1. The likely sort turns these into 19200 8E1, 9600 8N1, 9600 8E1, 19200
    // 8N1.
    for (const std::uint32_t rate : s.rates)
        for (const LineFormat& shape : s.shapes) order.push_back(ScanLine(rate, shape));
    if (s.order == ScanOrderKind::Likely)
        std::stable_sort(order.begin(), order.end(),
                         [](const LineFormat& a, const LineFormat& b) { return likelyKey(a) < likelyKey(b); });
    return order;
}

std::vector<ScanStep> ScanSteps(const ScanSettings& s) {
    const std::vector<LineFormat> order = ScanOrder(s);
    std::vector<ScanStep> steps;
    if (s.order == ScanOrderKind::Rates) {
        // Each setting in turn gets every station before the next setting starts.
        for (std::size_t i = 0; i < order.size(); ++i)
            for (const std::uint8_t station : s.stations) steps.push_back({i, station});
        return steps;
    }
    // The likely stations are the first 32 in the order given, plus 247 wherever it appears in the
    // list.
    std::vector<std::uint8_t> likely(s.stations.begin(),
                                     s.stations.begin() + std::min<std::ptrdiff_t>(kLikelyStations, s.stations.size()));
    if (std::find(s.stations.begin(), s.stations.end(), kLastStation) != s.stations.end())
        addOnce(likely, kLastStation);
    const auto isLikely = [&](std::uint8_t st) { return std::find(likely.begin(), likely.end(), st) != likely.end(); };
    // Blocks are sized for the first pass, which is the quick one where one is set.
    const std::int64_t latency = ScanPassLatencies(s).front();
    // The likely stations go round each tier's settings in blocks: station by station where a
    // Set is cheap beside a probe, more to a block where it is not.
    for (int tier = 0; tier < kSlowTier; ++tier) {
        std::vector<std::size_t> settings;
        std::int64_t cheapest = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (likelyTier(order[i]) != tier) continue;
            settings.push_back(i);
            const std::int64_t probe = ScanProbeNs(order[i], latency);
            cheapest = cheapest == 0 ? probe : std::min(cheapest, probe);
        }
        if (settings.empty()) continue;
        // Block size is ten Sets' time over the cheapest probe, rounded up: a Set of 50 ms beside
        // a 20 ms probe gives divideUp(500, 20) = 25 stations. A Set that costs nothing gives one
        // station per block.
        const auto block = static_cast<std::size_t>(
            std::max<std::int64_t>(1, divideUp(s.setNs * kSetShareDivisor, std::max<std::int64_t>(cheapest, 1))));
        // Each block of likely stations goes through every setting of the tier before the next
        // block starts, so the line changes setting once per block, not once per station.
        for (std::size_t from = 0; from < likely.size(); from += block)
            for (const std::size_t i : settings)
                for (std::size_t k = from; k < std::min(from + block, likely.size()); ++k)
                    steps.push_back({i, likely[k]});
    }
    // Then every pair left: all stations at the slow tier's settings, and the unlikely stations at
    // the other tiers. With distinct stations, each pair of setting and station is planned once.
    for (std::size_t i = 0; i < order.size(); ++i)
        for (const std::uint8_t station : s.stations)
            if (likelyTier(order[i]) == kSlowTier || !isLikely(station)) steps.push_back({i, station});
    return steps;
}

std::vector<std::int64_t> ScanPassLatencies(const ScanSettings& s) {
    // A second pass happens only where a quick latency is given and it is shorter than the full
    // one, and the quick pass comes first.
    if (s.quickLatencyNs && *s.quickLatencyNs < s.latencyNs) return {*s.quickLatencyNs, s.latencyNs};
    return {s.latencyNs};
}

// Counts the steps planned, before any of them are skipped for a find or an untaken setting.
std::size_t ScanPlannedProbes(const ScanSettings& s) { return ScanSteps(s).size() * ScanPassLatencies(s).size(); }

namespace {

// Every probe of every pass where nothing answers, and a Set at each change of setting; only
// the settings below `below` counted.
std::int64_t estimate(const ScanSettings& s, std::uint32_t below) {
    const std::vector<LineFormat> order = ScanOrder(s);
    const std::vector<ScanStep> steps = ScanSteps(s);
    std::int64_t total = 0;
    std::optional<std::size_t> at;
    for (const std::int64_t latency : ScanPassLatencies(s))
        for (const ScanStep& step : steps) {
            const LineFormat& line = order[step.setting];
            const std::int64_t set = at == step.setting ? 0 : s.setNs;
            at = step.setting;
            if (line.baud < below) total += ScanProbeNs(line, latency) + set;
        }
    return total;
}

}  // namespace

std::int64_t ScanReplyWaitNs(const LineFormat& line, std::size_t replyBytes, std::int64_t latencyNs) {
    const std::int64_t c = CharacterTimeNs(line);
    const auto n = static_cast<std::int64_t>(replyBytes);
    // One and a half characters between each pair of bytes, rounded up: seven bytes give
    // divideUp(18c, 2) = 9c, on top of the 7c of the bytes.
    const std::int64_t pauses = n > 1 ? divideUp(3 * c * (n - 1), 2) : 0;
    return ModbusGapNs(c, line.baud) + latencyNs + n * c + pauses;
}

std::int64_t ScanFirstByteNs(const LineFormat& line, std::int64_t latencyNs) {
    const std::int64_t c = CharacterTimeNs(line);
    // The wait up to the first byte alone: the silent gap, the latency and one character.
    return ModbusGapNs(c, line.baud) + latencyNs + c;
}

std::int64_t ScanProbeNs(const LineFormat& line, std::int64_t latencyNs) {
    // Any station gives a frame of the same length, so station 1 sizes every probe. A probe costs
    // its sending time, the wait for the first byte and the fixed overhead.
    const auto sentBytes = static_cast<std::int64_t>(ModbusRequestFrame(readOne(1, "read-holding")).size());
    return sentBytes * CharacterTimeNs(line) + ScanFirstByteNs(line, latencyNs) + kProbeOverheadNs;
}

// The largest possible baud as the limit counts every setting.
std::int64_t EstimateScanNs(const ScanSettings& s) { return estimate(s, std::numeric_limits<std::uint32_t>::max()); }

std::int64_t EstimateScanSlowNs(const ScanSettings& s) { return estimate(s, kScanSlowBelow); }

std::string ScanPlanText(const ScanSettings& s) {
    const std::vector<std::int64_t> passes = ScanPassLatencies(s);
    std::string out = "sweep of " + std::to_string(s.rates.size()) + (s.rates.size() == 1 ? " rate" : " rates") +
                      " x " + std::to_string(s.shapes.size()) + (s.shapes.size() == 1 ? " format" : " formats") +
                      " x " + std::to_string(s.stations.size()) + (s.stations.size() == 1 ? " station" : " stations") +
                      " (" + std::to_string(ScanPlannedProbes(s)) + " probes";
    // A single pass reads, for example, "sweep of 2 rates x 4 formats x 247 stations (1976
    // probes)", with no passes part.
    if (passes.size() > 1) out += " in " + std::to_string(passes.size()) + " passes at " + passesText(passes);
    out += "), about " + ScanDurationText(EstimateScanNs(s)) + " where nothing answers";
    if (const std::int64_t slow = EstimateScanSlowNs(s); slow > 0)
        out += "; the rates below " + std::to_string(kScanSlowBelow) + " take " + ScanDurationText(slow) + " of it";
    return out;
}

std::string ScanDurationText(std::int64_t ns) {
    const std::int64_t s = ns / kNsPerSecond;
    char t[48];
    // Whole units are truncated: 3725 s reads "1 h 02 min", 75 s reads "1 min 15 s", and 12.9 s
    // reads "12 s". Only under ten seconds does a tenth show, as in "2.3 s".
    if (s >= 3600)
        std::snprintf(t, sizeof t, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    else if (s >= 60)
        std::snprintf(t, sizeof t, "%lld min %02lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    else if (s >= 10)
        std::snprintf(t, sizeof t, "%lld s", static_cast<long long>(s));
    else
        std::snprintf(t, sizeof t, "%.1f s", static_cast<double>(ns) / kNsPerSecond);
    return t;
}

std::string ScanProbeText(const ScanReply& probe) {
    if (probe.kind == ScanReply::Kind::OtherFunction) return otherFunctionText(probe);
    // The reply's function byte with its exception bit cleared; a frame too short to have one is
    // named as the probe's holding read.
    const std::uint8_t function = probe.frame.size() > 1 ? probe.frame[1] & ~kExceptionBit : code("read-holding");
    if (probe.kind == ScanReply::Kind::Exception)
        return ModbusFunctionName(function) + " with exception " + ModbusExceptionText(probe.exception);
    return ModbusFunctionName(function);
}

std::string ScanIdentityText(const ScanFind& f) {
    std::vector<std::string> parts;
    if (f.identification && !f.identification->objects.empty()) {
        std::string objects;
        for (const auto& [id, value] : f.identification->objects) {
            const std::string name = id == kVendorName    ? "vendor"
                                     : id == kProductCode ? "product"
                                                          : DeviceIdObjectName(id);
            objects += (objects.empty() ? "" : ", ") + name + " " + valueText(value);
        }
        parts.push_back(objects);
    }
    if (const std::optional<ServerIdReport> r = serverIdOf(f)) parts.push_back(ServerIdReportText(*r));
    // Present only where identify asked for it, which it does only when neither identification nor
    // a server-id report came back.
    if (f.input) parts.push_back("43/14 and 17 gave nothing; " + replyText(*f.input, code("read-input")));
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

std::string ScanFindText(const ScanFind& f) {
    const std::string identity = ScanIdentityText(f);
    return "found: station " + std::to_string(f.station) + " at " + ScanLineText(f.line) + ", answered " +
           ScanProbeText(f.probe) + (identity.empty() ? "" : "; " + identity);
}

std::string ScanFindJson(const ScanFind& f) {
    std::string id = "null";
    if (f.identification) {
        id = "{";
        for (const auto& [key, value] : f.identification->objects)
            id += (id.size() > 1 ? "," : "") + JsonQuoted(DeviceIdObjectName(key)) + ":" + JsonQuoted(value);
        id += "}";
    }
    std::string server = "null";
    if (const std::optional<ServerIdReport> r = serverIdOf(f)) {
        server = "{\"data\":" + JsonQuoted(HexPairs(r->data));
        if (r->serverId) server += ",\"id\":" + std::to_string(*r->serverId);
        if (r->running) server += std::string(",\"running\":") + (*r->running ? "true" : "false");
        // The additional bytes are given only alongside a server id the report yielded.
        if (r->serverId)
            server += ",\"additional\":" + JsonQuoted(std::string(r->additional.begin(), r->additional.end()));
        server += "}";
    }
    return "{\"type\":\"found\",\"station\":" + std::to_string(f.station) + ",\"baud\":" + std::to_string(f.line.baud) +
           ",\"format\":" + JsonQuoted(FrameShapeText(f.line)) + ",\"answered\":" + JsonQuoted(ScanProbeText(f.probe)) +
           ",\"probe\":" + replyJson(f.probe) + ",\"identification\":" + id + ",\"server_id\":" + server +
           ",\"input_registers\":" + replyJson(f.input) + ",\"text\":" + JsonQuoted(ScanFindText(f)) + "}";
}

std::string ScanNoteText(const ScanNote& n) {
    return "note: at " + ScanLineText(n.line) + " something talks here at another rate or format (" +
           errorsText(n.errors, n.badCrc) + "; first heard asking station " + std::to_string(n.station) + ")";
}

std::string ScanNoteJson(const ScanNote& n) {
    return "{\"type\":\"note\",\"baud\":" + std::to_string(n.line.baud) +
           ",\"format\":" + JsonQuoted(FrameShapeText(n.line)) + ",\"station\":" + std::to_string(n.station) +
           ",\"heard\":" + JsonQuoted(errorsText(n.errors, n.badCrc)) +
           ",\"text\":" + JsonQuoted("something talks here at another rate or format") + "}";
}

std::string ScanUntakenText(const ScanUntaken& u) {
    return "note: at " + ScanLineText(u.line) + " the line could not take " + FrameShapeText(u.line) +
           ": not probed (" + u.why + ")";
}

std::string ScanUntakenJson(const ScanUntaken& u) {
    return "{\"type\":\"note\",\"baud\":" + std::to_string(u.line.baud) +
           ",\"format\":" + JsonQuoted(FrameShapeText(u.line)) + ",\"why\":" + JsonQuoted(u.why) +
           ",\"text\":" + JsonQuoted("the line could not take " + FrameShapeText(u.line) + ": not probed") + "}";
}

std::function<void(const ScanProgress&)> ScanProgressTold(std::function<void(const std::string&)> say,
                                                          std::int64_t everyNs) {
    struct Said {
        std::size_t pass = static_cast<std::size_t>(-1);
        std::size_t setting = static_cast<std::size_t>(-1);
        std::int64_t atNs = 0;
    };
    // `last` lives in the returned closure and starts at pass -1, so the first progress is always
    // said. Time comes from the steady clock, not the runner's Clock.
    return [say = std::move(say), everyNs, last = Said{}](const ScanProgress& p) mutable {
        const std::int64_t now = SteadyClock::instance().nowNs();
        const bool newPass = p.pass != last.pass;
        // The likely order comes back to lower settings, so only a setting above the highest
        // reached in this pass counts as reached. A return to an earlier one waits for `everyNs`
        // like any other step.
        const bool reached = newPass || last.setting == static_cast<std::size_t>(-1) || p.setting > last.setting;
        if (!reached && now - last.atNs < everyNs) return;
        // A new pass forgets the highest setting, so that pass's first setting counts as reached.
        if (newPass) last.setting = static_cast<std::size_t>(-1);
        last.pass = p.pass;
        if (reached) last.setting = p.setting;
        last.atNs = now;
        say(ScanProgressText(p));
    };
}

std::string ScanProgressText(const ScanProgress& p) {
    return ScanLineText(p.line) + " (setting " + std::to_string(p.setting + 1) + " of " + std::to_string(p.settings) +
           "), station " + std::to_string(p.station) + " (" + std::to_string(p.probesDone + 1) + " of " +
           std::to_string(p.probes) + " probes" +
           (p.passes > 1 ? ", pass " + std::to_string(p.pass + 1) + " of " + std::to_string(p.passes) + " at " +
                               msText(p.latencyNs)
                         : std::string()) +
           "), found " + std::to_string(p.found) + ", about " + ScanDurationText(p.leftNs) + " left";
}

std::string ScanEndText(const ScanResult& r, const ScanSettings& s) {
    if (r.endAtFind && r.endLine)
        return "the line stays at " + ScanLineText(*r.endLine) + ", where station " +
               std::to_string(r.finds.front().station) + " was found";
    if (r.endLine) return "the line is back at " + ScanLineText(*r.endLine) + ", as the window had it";
    return "the line could not be set back to " + ScanLineText(s.startLine);
}

namespace {

// What the sweep looked for: every station on the bus unless the first found ended it.
std::string coverageText(const ScanResult& r, const ScanSettings& s) {
    // With firstOnly, a find ends the sweep, so no coverage is claimed beyond it.
    if (s.firstOnly && !r.finds.empty()) return "; the first station found ended it";
    std::string out = s.firstOnly ? "; no station found to end it at" : "; every station looked for at every setting";
    // With allSettings off, a station found is skipped at every other setting, so the sweep's
    // coverage has that gap.
    if (!s.firstOnly && !s.allSettings && !r.finds.empty()) out += ", a station found not asked at the others";
    const std::vector<std::int64_t> passes = ScanPassLatencies(s);
    if (passes.size() > 1)
        out += ", in " + std::to_string(r.passes) + " of " + std::to_string(passes.size()) + " passes at " +
               passesText(passes);
    return out;
}

}  // namespace

std::string ScanSummaryText(const ScanResult& r, const ScanSettings& s) {
    // A stopped sweep counts the settings it was to probe; one that ended counts those it probed.
    const std::size_t settings = r.stopped ? ScanOrder(s).size() - r.untaken.size() : r.settingsProbed;
    std::string out =
        std::string("summary") + (r.stopped ? " (stopped)" : "") + ": " +
        (r.finds.empty()
             ? std::string("no station answered")
             : std::to_string(r.finds.size()) + (r.finds.size() == 1 ? " station found" : " stations found")) +
        ", " + std::to_string(r.probes) + (r.probes == 1 ? " probe at " : " probes at ") + std::to_string(settings) +
        (settings == 1 ? " setting in " : " settings in ") + ScanDurationText(r.elapsedNs) + coverageText(r, s) + "\n";
    // snprintf cuts a row that would run past 96 bytes.
    char row[96];
    if (!r.finds.empty() || !r.notes.empty()) {
        out += "  station  rate    format  answered\n";
        for (const ScanFind& f : r.finds) {
            const std::string identity = ScanIdentityText(f);
            std::snprintf(row, sizeof row, "  %-7u  %-6u  %-6s  ", static_cast<unsigned>(f.station), f.line.baud,
                          FrameShapeText(f.line).c_str());
            out += std::string(row) + ScanProbeText(f.probe) + (identity.empty() ? "" : "; " + identity) + "\n";
        }
        for (const ScanNote& n : r.notes) {
            std::snprintf(row, sizeof row, "  %-7s  %-6u  %-6s  ", "-", n.line.baud, FrameShapeText(n.line).c_str());
            out += std::string(row) + "something talks here at another rate or format (" +
                   errorsText(n.errors, n.badCrc) + ")\n";
        }
    }
    for (const ScanUntaken& u : r.untaken)
        out += "  " + ScanLineText(u.line) + " not probed: the line could not take it (" + u.why + ")\n";
    for (const LineFormat& l : r.refused) out += "  Set refused " + ScanLineText(l) + ": the sweep ended there\n";
    return out + ScanEndText(r, s) + "\n";
}

std::string ScanSummaryJson(const ScanResult& r) {
    std::string stations;
    for (const ScanFind& f : r.finds)
        stations += (stations.empty() ? "" : ",") + std::string("{\"station\":") + std::to_string(f.station) +
                    ",\"baud\":" + std::to_string(f.line.baud) + ",\"format\":" + JsonQuoted(FrameShapeText(f.line)) +
                    "}";
    // No end line means the line could not be set back; it shows as null and "unset".
    const std::string left = !r.endLine ? "null" : JsonQuoted(ScanLineText(*r.endLine));
    return "{\"type\":\"summary\",\"found\":" + std::to_string(r.finds.size()) + ",\"stations\":[" + stations +
           "],\"notes\":" + std::to_string(r.notes.size()) + ",\"probes\":" + std::to_string(r.probes) +
           ",\"seconds\":" + jsonNumber(static_cast<double>(r.elapsedNs) / kNsPerSecond) +
           ",\"passes\":" + std::to_string(r.passes) + ",\"stopped\":" + (r.stopped ? "true" : "false") +
           ",\"line\":" + left + ",\"line_left_at\":" +
           JsonQuoted(!r.endLine    ? "unset"
                      : r.endAtFind ? "found"
                                    : "window") +
           "}";
}

ScanRunner::ScanRunner(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, ScanSettings settings,
                       ScanEvents events)
    : engine_(engine), sender_(sender), clock_(clock), settings_(std::move(settings)), events_(std::move(events)) {}

void ScanRunner::stop() {
    // The flag ends the loops between probes; engine_.stop() ends a wait already running, so a
    // stop does not sit out a long probe.
    stopping_ = true;
    engine_.stop();
}

ScanReply ScanRunner::ask(const std::vector<std::uint8_t>& request, std::size_t replyBytes, const LineFormat& line,
                          ExchangeOutcome* outcome, std::optional<std::int64_t> latencyNs) {
    // A station found is asked who it is at the full allowance.
    const std::int64_t latency = latencyNs.value_or(settings_.latencyNs);
    const ExchangeOutcome o =
        engine_.exchange(HexPairs(request), ScanReplyWaitNs(line, replyBytes, latency), ScanFirstByteNs(line, latency));
    ScanReply r;
    if (outcome) *outcome = o;
    // Stopped from elsewhere (the program ending): the sweep ends with the probe.
    if (o.stopped) stopping_ = true;
    // No answer, or only the echo of the request, returns `r` as it was built, with no frame.
    if (!o.answer || o.answer->echo) return r;
    const std::vector<std::uint8_t>& b = o.answer->bytes;
    // Any whole frame with a good CRC from the station asked: it is there, whatever it says.
    if (b.size() < 2 + kCrcBytes || b[0] != request[0] || !CrcGood(b)) return r;
    r.frame = b;
    // An exception the engine read comes first; otherwise the same function byte is an answer, and
    // any other byte means the station answered with another function.
    if (o.exception) {
        r.kind = ScanReply::Kind::Exception;
        r.exception = *o.exception;
    } else if (b[1] == request[1]) {
        r.kind = ScanReply::Kind::Answer;
    } else {
        r.kind = ScanReply::Kind::OtherFunction;
    }
    return r;
}

void ScanRunner::identify(ScanFind& f) {
    const std::uint8_t st = f.station;
    // Basic identification starts at the vendor name and follows each reply's next object, for at
    // most kMostIdentificationRounds rounds.
    std::uint8_t object = kVendorName;
    for (int round = 0; round < kMostIdentificationRounds && !stopping(); ++round) {
        ModbusRequest asked;
        asked.station = st;
        asked.function = code("read-id");
        asked.category = static_cast<std::uint8_t>(DeviceIdCategory::Basic);
        asked.object = object;
        const ScanReply r = ask(bytesOf(asked), kLongestAnswerBytes, f.line);
        // The first reply is kept, and each later reply that answered replaces it, so deviceId
        // holds the last answered reply, else the first.
        if (!f.deviceId || r.answered()) f.deviceId = r;
        // Silence, an exception or a reply to another function ends the rounds;
        // ReadDeviceIdentification sees only real identification answers.
        if (!r.answered() || r.frame[1] != asked.function) break;
        const std::optional<DeviceIdentification> id = ReadDeviceIdentification(fieldsOf(r));
        if (!id) break;
        if (!f.identification)
            f.identification = id;
        else
            f.identification->objects.insert(f.identification->objects.end(), id->objects.begin(), id->objects.end());
        // Where more follows from an object already had, the device goes round in circles.
        if (!id->moreFollows || id->nextObject <= object) break;
        object = id->nextObject;
    }
    if (stopping()) return;
    ModbusRequest serverId;
    serverId.station = st;
    serverId.function = code("report-id");
    f.serverId = ask(bytesOf(serverId), kLongestAnswerBytes, f.line);
    // The input-register read is asked only where neither identification nor a server-id report
    // said who the station is.
    if (stopping() || f.identification || serverIdOf(f)) return;
    f.input = ask(bytesOf(readOne(st, "read-input")), oneRegisterAnswerBytes(), f.line);
}

ScanResult ScanRunner::run() {
    ScanResult result;
    const std::int64_t startNs = clock_.nowNs();
    const std::vector<LineFormat> order = ScanOrder(settings_);
    const std::vector<ScanStep> steps = ScanSteps(settings_);
    const std::vector<std::int64_t> passes = ScanPassLatencies(settings_);
    ScanProgress p;
    p.settings = order.size();
    p.probes = steps.size() * passes.size();
    p.passes = passes.size();
    // The estimate of the probes done, and of all of them still to come.
    std::int64_t estimateLeft = EstimateScanNs(settings_), estimateDone = 0;
    const std::size_t answerBytes = oneRegisterAnswerBytes();
    const auto probe = [](std::uint8_t station) { return bytesOf(readOne(station, "read-holding")); };
    // Per setting: a note already made, the line unable to take it, and probed at least once.
    std::vector<bool> noted(order.size(), false);
    std::vector<bool> untaken(order.size(), false);
    std::vector<bool> probed(order.size(), false);
    std::vector<ScanStep> found;
    std::optional<std::size_t> at;  // the setting the line is at
    bool ended = false;
    // A step is skipped where its setting is untaken or its station was found already. With
    // allSettings on, only a find at that same setting counts, which matters in the second pass;
    // with it off, a find at any setting counts.
    const auto skipped = [&](const ScanStep& step) {
        return untaken[step.setting] || std::any_of(found.begin(), found.end(), [&](const ScanStep& f) {
                   return f.station == step.station && (!settings_.allSettings || f.setting == step.setting);
               });
    };
    for (std::size_t pass = 0; pass < passes.size() && !ended && !stopping(); ++pass) {
        const std::int64_t latency = passes[pass];
        p.pass = pass;
        p.latencyNs = latency;
        ++result.passes;
        for (const ScanStep& step : steps) {
            if (stopping()) break;
            const LineFormat& line = order[step.setting];
            // Adds the Set's cost when the setting changes, as estimate does, so the two stay in
            // step.
            const std::int64_t probeNs = ScanProbeNs(line, latency) + (at == step.setting ? 0 : settings_.setNs);
            if (skipped(step)) {
                // A skipped step comes off the planned probe count and the estimate, so the
                // progress total keeps matching what will really be sent.
                --p.probes;
                estimateLeft -= probeNs;
                continue;
            }
            if (at != step.setting) {
                // The line is set only when the setting changes, so the consecutive steps at one
                // setting share one Set.
                if (!sender_.setLine(line)) {
                    // Every rate asked is one the window offers, so a Set that fails (an address with no
                    // UART, a handler's error, said already) fails at every setting: the sweep ends.
                    result.refused.push_back(line);
                    if (events_.refused) events_.refused(line);
                    ended = true;
                    break;
                }
                // The line now stands at this setting even if the line refuses its format, so the
                // next step at it needs no new Set.
                at = step.setting;
                if (const std::string why = sender_.lineRefusal(line); !why.empty()) {
                    // Whatever answered there would be found at a setting the line never ran at.
                    untaken[step.setting] = true;
                    const ScanUntaken u{line, why};
                    result.untaken.push_back(u);
                    if (events_.untaken) events_.untaken(u);
                    --p.probes;
                    estimateLeft -= probeNs;
                    continue;
                }
            }
            p.line = line;
            p.setting = step.setting;
            p.station = step.station;
            const std::int64_t elapsed = clock_.nowNs() - startNs;
            // The estimate left is scaled by how the estimate so far compares with real time: 10 s
            // estimated that took 15 s, with 20 s estimated left, gives 30 s left. Before any
            // probe, the raw estimate stands.
            p.leftNs = estimateDone > 0 ? static_cast<std::int64_t>(static_cast<double>(estimateLeft) * elapsed /
                                                                    static_cast<double>(estimateDone))
                                        : estimateLeft;
            if (events_.progress) events_.progress(p);
            ExchangeOutcome o;
            const ScanReply reply = ask(probe(step.station), answerBytes, line, &o, latency);
            // A stop during the probe leaves that probe uncounted and ends the pass.
            if (stopping()) break;
            ++result.probes;
            if (!probed[step.setting]) ++result.settingsProbed;
            probed[step.setting] = true;
            ++p.probesDone;
            estimateDone += probeNs;
            estimateLeft -= probeNs;
            // Any reply kind but silence is a find; identify runs before the find is told, so the
            // event carries the identity.
            if (reply.kind != ScanReply::Kind::Silent) {
                ScanFind f;
                f.station = step.station;
                f.line = line;
                f.probe = reply;
                identify(f);
                result.finds.push_back(f);
                found.push_back(step);
                ++p.found;
                if (events_.found) events_.found(f);
                if (settings_.firstOnly) {
                    // firstOnly ends every pass, not only this one.
                    ended = true;
                    break;
                }
                continue;
            }
            // Bytes that are no answer from anyone: a device at another rate or shape. The beginning
            // of the station's own answer, too late for this pass's wait, is none of those; nor,
            // before the last pass, what a late answer to the probe before left on the line.
            if (pass + 1 == passes.size() && !noted[step.setting] && o.answer && !o.answer->echo &&
                (o.answer->errors.any() ||
                 (!CrcGood(o.answer->bytes) && !ownBeginning(o.answer->bytes, step.station)))) {
                // At most one note per setting, made only in the last pass.
                noted[step.setting] = true;
                ScanNote n{line, step.station, o.answer->errors, !CrcGood(o.answer->bytes)};
                result.notes.push_back(n);
                if (events_.noted) events_.noted(n);
            }
        }
    }
    result.stopped = stopping();
    if (settings_.firstOnly && !result.finds.empty()) {
        // Set already runs at the setting the station answered at.
        result.endLine = result.finds.front().line;
        result.endAtFind = true;
    } else if (sender_.setLine(settings_.startLine)) {
        result.endLine = settings_.startLine;
    }
    result.elapsedNs = clock_.nowNs() - startNs;
    return result;
}

}  // namespace tarvix
