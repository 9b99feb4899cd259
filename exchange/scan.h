// exchange: the sweep that finds a device: every rate and frame shape asked for, every station, one
// short question each through the exchange engine, and what a station found says of itself.
#pragma once

#include "exchange/exchange.h"
#include "frame/device_identity.h"
#include "uart/line_format.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

class Clock;

// The window's rates, most common first: where a sweep looks unless told.
const std::vector<std::uint32_t>& ScanDefaultRates();
// 8N1, 8E1, 8O1, 8N2.
const std::vector<LineFormat>& ScanDefaultShapes();
constexpr std::int64_t kScanDefaultLatencyNs = 50'000'000;
// The first pass's allowance, which most devices meet; the full one follows for what it missed.
constexpr std::int64_t kScanQuickLatencyNs = 10'000'000;
// What one Set is reckoned to cost (the form's writes, a port server told the new setting).
constexpr std::int64_t kScanSetNs = 2'000'000;
// Below this rate a setting is a slow one: asked last, its time told apart.
constexpr std::uint32_t kScanSlowBelow = 1200;

// "9600,19200": rates apart by commas, each one of the window's. Throws Exception.
std::vector<std::uint32_t> ParseScanRates(std::string_view text);
// "8N1,8E1": frame shapes apart by commas. Throws Exception.
std::vector<LineFormat> ParseScanShapes(std::string_view text);
// "1-247", "10-20,100": stations and ranges apart by commas, 0 to 255, in the order given, each
// once. Throws Exception.
std::vector<std::uint8_t> ParseScanStations(std::string_view text);
// 1 to 247: the stations a sweep asks unless told.
std::vector<std::uint8_t> ScanDefaultStations();

// A rate and frame shape as Set programs them: the divisor is 115200 over the rate, the rate is
// the one named (2000 runs at 2021 on the part, but the window calls it 2000).
LineFormat ScanLine(std::uint32_t baud, const LineFormat& shape);
// "19200 8E1".
std::string ScanLineText(const LineFormat& line);

// Likely: the common settings and the low stations first, chosen by what each probe costs.
// Rates: every station at one setting before the next, the rates and shapes as given.
enum class ScanOrderKind { Likely, Rates };

struct ScanSettings {
    std::vector<std::uint32_t> rates = ScanDefaultRates();
    std::vector<LineFormat> shapes = ScanDefaultShapes();
    std::vector<std::uint8_t> stations = ScanDefaultStations();
    bool firstOnly = false;  // end at the first station found, and leave the line there
    // How long a device may take to begin its answer beyond the silence the line rules ask of it.
    std::int64_t latencyNs = kScanDefaultLatencyNs;
    // A first pass at this allowance before the one at latencyNs; none: one pass.
    std::optional<std::int64_t> quickLatencyNs = kScanQuickLatencyNs;
    ScanOrderKind order = ScanOrderKind::Likely;
    bool allSettings = false;  // a station found is asked at the other settings too
    std::int64_t setNs = kScanSetNs;
    // The line as the window had it (ScanLine): Set goes back to it at the end.
    LineFormat startLine = ScanLine(9600, LineFormat{});
};

// Every setting in the sweep's order. Rates: each rate as given with every shape as given.
// Likely: 19200 8E1, 9600 8N1, 9600 8E1, 19200 8N1, then 38400, 115200 and 57600 in 8E1 and
// 8N1, then the other shapes at those rates, then the slow rates.
std::vector<LineFormat> ScanOrder(const ScanSettings& settings);

// One probe of a pass: the setting (an index into ScanOrder) and the station.
struct ScanStep {
    std::size_t setting = 0;
    std::uint8_t station = 0;
};
// Every probe of one pass in order. Likely: the first stations given (and 247) go round the
// common settings in blocks, as many stations to a block as keep the Sets a small share of the
// time, then every station at one setting after another; Set runs once per change of setting.
std::vector<ScanStep> ScanSteps(const ScanSettings& settings);
// The allowance of each pass: the quick one, then the full one; one where no quick one is set
// or it is no shorter.
std::vector<std::int64_t> ScanPassLatencies(const ScanSettings& settings);
// The probes of the whole sweep where nothing answers.
std::size_t ScanPlannedProbes(const ScanSettings& settings);

// How long after a request an answer of `replyBytes` bytes must have ended: the silence of 3.5
// characters (1.75 ms above 19200) a station keeps before it answers, its latency, and the
// answer's line time with the 1.5 characters a station may pause between two of its bytes.
std::int64_t ScanReplyWaitNs(const LineFormat& line, std::size_t replyBytes, std::int64_t latencyNs);
// How long after a request the first byte of an answer must have come: the silence, the latency
// and one character. A probe where none has ends there.
std::int64_t ScanFirstByteNs(const LineFormat& line, std::int64_t latencyNs);
// One probe from its send to the next one's where nothing answers: the request's line time, the
// wait for a first byte, and the engine's slack for bytes reaching it late.
std::int64_t ScanProbeNs(const LineFormat& line, std::int64_t latencyNs);
// The whole sweep where nothing answers, every pass and Set in it.
std::int64_t EstimateScanNs(const ScanSettings& settings);
// The part of it at the rates below kScanSlowBelow.
std::int64_t EstimateScanSlowNs(const ScanSettings& settings);
// "sweep of 18 rates x 4 formats x 247 stations (...), about ... where nothing answers": the
// line said before a sweep.
std::string ScanPlanText(const ScanSettings& settings);
// "4 h 48 min", "3 min 05 s", "12 s", "0.4 s".
std::string ScanDurationText(std::int64_t ns);

// What a station said to one question.
struct ScanReply {
    // OtherFunction: a whole frame with a good CRC from it, to a function not asked: it is there,
    // but nothing it says is taken.
    enum class Kind { Silent, Answer, Exception, OtherFunction };
    Kind kind = Kind::Silent;         // Silent: nothing whole with a good CRC came from it
    std::vector<std::uint8_t> frame;  // the whole answer, CRC included
    std::uint8_t exception = 0;       // its exception code
    bool answered() const { return kind == Kind::Answer; }
};

struct ScanFind {
    std::uint8_t station = 0;
    LineFormat line;
    ScanReply probe;                                     // read holding register 0
    std::optional<ScanReply> deviceId;                   // 43/14, basic objects
    std::optional<DeviceIdentification> identification;  // what the 43/14 answers held
    std::optional<ScanReply> serverId;                   // 17
    std::optional<ScanReply> input;                      // 4, asked only where 43/14 and 17 gave nothing
};

// "found: station 17 at 19200 8E1, answered read holding registers; vendor ACME, product X1,
// revision 2.3".
std::string ScanFindText(const ScanFind& find);
// {"type":"found","station":17,"baud":19200,"format":"8E1",...}
std::string ScanFindJson(const ScanFind& find);
// What the station gave beyond the probe: "vendor ACME, product X1, revision 2.3; server id B4, ..."
std::string ScanIdentityText(const ScanFind& find);
// "read holding registers" or "read holding registers: exception 02 illegal data address".
std::string ScanProbeText(const ScanReply& probe);

// A setting where the line heard something it could not read: a device at another rate or format.
struct ScanNote {
    LineFormat line;
    std::uint8_t station = 0;  // asked when it was first heard
    LineErrorBits errors;      // what the answer frames carried
    bool badCrc = false;
};
// "note: at 9600 8N1 something talks here at another rate or format (framing errors, a bad crc;
// first heard asking station 5)".
std::string ScanNoteText(const ScanNote& note);
std::string ScanNoteJson(const ScanNote& note);

struct ScanProgress {
    LineFormat line;
    std::size_t setting = 0;  // from 0
    std::size_t settings = 0;
    std::uint8_t station = 0;
    std::size_t probesDone = 0;
    std::size_t probes = 0;
    std::size_t found = 0;
    std::int64_t leftNs = 0;  // the estimate of what is still to come, at the pace so far
    std::size_t pass = 0;     // from 0
    std::size_t passes = 1;
    std::int64_t latencyNs = 0;  // this pass's allowance
};
// A setting the line could not take, so nothing was probed there.
struct ScanUntaken {
    LineFormat line;
    std::string why;  // the line's own words: "a pseudo-terminal carries 8 data bits without parity"
};
// "note: at 9600 8E1 the line could not take 8E1: not probed (a pseudo-terminal carries ...)".
std::string ScanUntakenText(const ScanUntaken& untaken);
std::string ScanUntakenJson(const ScanUntaken& untaken);

// "9600 8E1 (setting 2 of 72), station 130 (1170 of 17784 probes), found 0, about 4 h 12 min left";
// with two passes "(1170 of 35568 probes, pass 1 of 2 at 10 ms)".
std::string ScanProgressText(const ScanProgress& progress);
// The progress a person reads: `say` is given ScanProgressText when a pass first reaches each
// setting (the likely order comes back to them), and within one every `everyNs`.
std::function<void(const ScanProgress&)> ScanProgressTold(std::function<void(const std::string&)> say,
                                                          std::int64_t everyNs = 5'000'000'000);

struct ScanResult {
    std::vector<ScanFind> finds;
    std::vector<ScanNote> notes;
    std::vector<LineFormat> refused;   // the setting Set refused (the sender said why), where the sweep ended
    std::vector<ScanUntaken> untaken;  // settings skipped: the line could not take them
    std::size_t probes = 0;            // probes sent
    std::size_t settingsProbed = 0;    // settings at which a probe was sent
    std::size_t passes = 0;            // passes begun
    std::int64_t elapsedNs = 0;
    bool stopped = false;
    // Where the line was left: the window's own, or where --scan-first found a station. Nothing
    // where Set refused that.
    std::optional<LineFormat> endLine;
    bool endAtFind = false;
};
// The table at the end: each station found, the notes, and where the line was left.
std::string ScanSummaryText(const ScanResult& result, const ScanSettings& settings);
std::string ScanSummaryJson(const ScanResult& result);
// "the line is back at 9600 8N1, as the window had it", "the line stays at 19200 8E1, where
// station 17 was found", or "the line could not be set back to 9600 8N1".
std::string ScanEndText(const ScanResult& result, const ScanSettings& settings);

// What a sweep tells while it runs, on its own thread. Any may be empty.
struct ScanEvents {
    std::function<void(const ScanProgress&)> progress;  // before each probe
    std::function<void(const ScanFind&)> found;
    std::function<void(const ScanNote&)> noted;
    std::function<void(const LineFormat&)> refused;   // Set refused a setting; the sweep ends
    std::function<bool()> stopping;                   // asked between steps: true ends the sweep
    std::function<void(const ScanUntaken&)> untaken;  // the line could not take a setting; the sweep goes on
};

// A runner of steps over the engine: each setting through the sender's setLine, each probe and
// question through the engine's exchange with a wait fitted to the rate. It keeps no waiting or
// judging of its own.
class ScanRunner {
public:
    ScanRunner(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, ScanSettings settings,
               ScanEvents events = {});

    // On a thread of the caller's, never the window's. The line is set back at the end, also
    // after a stop.
    ScanResult run();
    // Any thread: the running probe ends at once (the engine is stopped until its resume()), and
    // the sweep with it.
    void stop();

    const ScanSettings& settings() const { return settings_; }

private:
    ScanReply ask(const std::vector<std::uint8_t>& request, std::size_t replyBytes, const LineFormat& line,
                  ExchangeOutcome* outcome = nullptr, std::optional<std::int64_t> latencyNs = std::nullopt);
    void identify(ScanFind& find);
    bool stopping() const { return stopping_ || (events_.stopping && events_.stopping()); }

    ExchangeEngine& engine_;
    ExchangeSender& sender_;
    Clock& clock_;
    ScanSettings settings_;
    ScanEvents events_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tarvix
