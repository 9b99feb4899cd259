// The sweep on the manual clock: a scripted station answers each request at the setting the line
// is at, as a device at its own rate and format would, and the sweep's order, waits, finds, notes
// and end setting are read back.
#include "exchange/scan.h"

#include "tests/support/scripted_station.h"

#include "frame/crc.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "uart/line_format.h"
#include "uart/registers.h"
#include "uart/uart_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using testing::Answer;
using testing::At;
using testing::Bytes;
using testing::DeviceAt;
using testing::kIdentification;
using testing::ScriptedBus;
using testing::Station;
using testing::WithCrc;

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override { bus.engine = &engine; }

    ScanResult sweep(ScanSettings s) {
        ScanEvents events;
        events.progress = [this](const ScanProgress& p) { progress.push_back(p); };
        events.found = [this](const ScanFind& f) { foundLines.push_back(ScanFindText(f)); };
        events.noted = [this](const ScanNote& n) { noteLines.push_back(ScanNoteText(n)); };
        events.untaken = [this](const ScanUntaken& u) { noteLines.push_back(ScanUntakenText(u)); };
        ScanRunner runner(engine, bus, clock, std::move(s), events);
        return runner.run();
    }

    UartBinding binding{nullptr};
    ManualClock clock{1000};
    ScriptedBus bus{clock};
    ExchangeEngine engine{clock, bus, {std::nullopt, [this](std::int64_t ns) {
                                           clock.advance(ns);
                                           bus.deliverDue();
                                       }}};
    std::vector<ScanProgress> progress;
    std::vector<std::string> foundLines, noteLines;
};

ScanSettings ThreeRatesTwoShapesElevenStations() {
    ScanSettings s;
    s.rates = {9600, 19200, 115200};
    s.shapes = ParseScanShapes("8N1,8E1");
    s.stations = ParseScanStations("10-20");
    s.startLine = At(9600, "8N1");
    // Every station at one setting before the next, in one pass, as the user may ask.
    s.order = ScanOrderKind::Rates;
    s.quickLatencyNs.reset();
    s.allSettings = true;
    return s;
}

// A probe nothing answers waits the silence before an answer, the latency and one character for
// its first byte, and no more: nothing like a fixed second, nor the line time of an answer.
std::int64_t ExpectedProbeNs(const LineFormat& line) {
    const std::int64_t c = CharacterTimeNs(line);
    const std::int64_t silence = line.baud > 19200 ? 1'750'000 : (7 * c + 1) / 2;
    return 8 * c + silence + 50'000'000 + c + ExchangeEngine::kArrivalSlackNs;
}

TEST_F(ScanTest, OneStationAnsweringAtOneSettingIsFoundOnceInTheSweepsOrder) {
    bus.station = DeviceAt(At(19200, "8E1"), 17);
    const ScanResult r = sweep(ThreeRatesTwoShapesElevenStations());

    ASSERT_EQ(r.finds.size(), 1u);
    EXPECT_EQ(r.finds[0].station, 17);
    EXPECT_EQ(ScanLineText(r.finds[0].line), "19200 8E1");
    EXPECT_EQ(foundLines, std::vector<std::string>{"found: station 17 at 19200 8E1, answered read holding registers; "
                                                   "vendor ACME, product X1, revision 2.3; server id B4, run "
                                                   "indicator on, additional data \"X1!\""});
    EXPECT_TRUE(r.notes.empty());
    EXPECT_EQ(r.probes, 66u);

    // Every rate with each shape, Set once for each, and the window's own setting at the end.
    std::vector<std::string> sets;
    for (const LineFormat& l : bus.sets) sets.push_back(ScanLineText(l));
    const std::vector<std::string> expectedSets = {"9600 8N1",   "9600 8E1",   "19200 8N1", "19200 8E1",
                                                   "115200 8N1", "115200 8E1", "9600 8N1"};
    EXPECT_EQ(sets, expectedSets);
    ASSERT_TRUE(r.endLine);
    EXPECT_EQ(ScanLineText(*r.endLine), "9600 8N1");
    EXPECT_FALSE(r.endAtFind);
    EXPECT_EQ(ScanEndText(r, ThreeRatesTwoShapesElevenStations()),
              "the line is back at 9600 8N1, as the window had it");

    // All stations at one setting before the next; the station found is asked who it is (43/14,
    // then 17) before the sweep goes on, and no function 4 since both answered.
    std::vector<std::string> asked;
    for (const auto& s : bus.sent)
        if (ScanLineText(s.line) == "19200 8E1")
            asked.push_back(std::to_string(s.request[0]) + "/" + std::to_string(s.request[1]));
    const std::vector<std::string> expectedAsked = {"10/3", "11/3",  "12/3",  "13/3", "14/3", "15/3", "16/3",
                                                    "17/3", "17/43", "17/17", "18/3", "19/3", "20/3"};
    EXPECT_EQ(asked, expectedAsked);
    std::vector<std::string> probes, expectedProbes;
    for (const auto& sent : bus.sent)
        if (sent.request[1] == 3) probes.push_back(ScanLineText(sent.line) + " " + std::to_string(sent.request[0]));
    for (std::size_t setting = 0; setting < 6; ++setting)
        for (int station = 10; station <= 20; ++station)
            expectedProbes.push_back(sets[setting] + " " + std::to_string(station));
    EXPECT_EQ(probes, expectedProbes);

    // The waits: from each unanswered probe's send to the next send, to within the manual clock's
    // microsecond per reading.
    for (std::size_t i = 0; i + 1 < bus.sent.size(); ++i) {
        const auto& s = bus.sent[i];
        if (s.request[1] != 3 || s.request[0] == 17) continue;
        if (ScanLineText(s.line) != ScanLineText(bus.sent[i + 1].line)) continue;
        const std::int64_t took = bus.sent[i + 1].startNs - s.startNs;
        EXPECT_NEAR(took, ExpectedProbeNs(s.line), 20'000) << ScanLineText(s.line) << " station " << int(s.request[0]);
    }
    EXPECT_EQ(progress.size(), 66u);
    EXPECT_EQ(progress.back().probesDone, 65u);
    EXPECT_EQ(progress.back().found, 1u);
}

// On a pseudo-terminal the station hears every shape as 8N1: a setting the line cannot take is
// skipped with its note, never a station found there, and the summary counts what was probed.
TEST_F(ScanTest, ASettingTheLineCannotTakeIsSkippedWithItsNote) {
    const testing::Station at8N1 = DeviceAt(At(9600, "8N1"), 17);
    bus.station = [at8N1](const LineFormat& line, const Bytes& req) {
        LineFormat carried = line;
        carried.parity = Parity::None;
        return at8N1(carried, req);
    };
    const std::string why = "a pseudo-terminal carries 8 data bits without parity";
    bus.untaken = [why](const LineFormat& l) { return l.parity == Parity::None ? std::string() : why; };
    ScanSettings s;
    s.rates = {9600, 19200};
    s.shapes = ParseScanShapes("8N1,8E1");
    s.stations = ParseScanStations("16-18");
    s.startLine = At(9600, "8N1");
    // The rates' order in one pass, as the counts below are of it.
    s.order = ScanOrderKind::Rates;
    s.quickLatencyNs = std::nullopt;
    const ScanResult r = sweep(s);
    ASSERT_EQ(r.finds.size(), 1u);
    EXPECT_EQ(ScanLineText(r.finds[0].line), "9600 8N1");
    EXPECT_EQ(noteLines,
              std::vector<std::string>({"note: at 9600 8E1 the line could not take 8E1: not probed (" + why + ")",
                                        "note: at 19200 8E1 the line could not take 8E1: not probed (" + why + ")"}));
    for (const auto& sent : bus.sent) EXPECT_EQ(FrameShapeText(sent.line), "8N1");
    // Station 17, found at 9600 8N1, is not asked again at 19200 8N1.
    EXPECT_EQ(r.probes, 5u);
    const std::string summary = ScanSummaryText(r, s);
    EXPECT_EQ(summary.rfind("summary: 1 station found, 5 probes at 2 settings", 0), 0u) << summary;
    EXPECT_NE(summary.find("  19200 8E1 not probed: the line could not take it (" + why + ")\n"), std::string::npos)
        << summary;
}

// --scan-first: the sweep ends at the station found and the line stays at its setting.
TEST_F(ScanTest, TheFirstStationFoundEndsTheSweepAndKeepsItsSetting) {
    bus.station = DeviceAt(At(19200, "8E1"), 17);
    ScanSettings s = ThreeRatesTwoShapesElevenStations();
    s.firstOnly = true;
    const ScanResult r = sweep(s);
    ASSERT_EQ(r.finds.size(), 1u);
    EXPECT_EQ(ScanLineText(bus.sets.back()), "19200 8E1");
    EXPECT_EQ(bus.sets.size(), 4u) << "no Set after the find";
    EXPECT_EQ(bus.sent.back().request[1], 17) << "identified, then nothing more";
    EXPECT_TRUE(r.endAtFind);
    EXPECT_EQ(ScanEndText(r, s), "the line stays at 19200 8E1, where station 17 was found");
    EXPECT_EQ(r.probes, 3u * 11u + 8u);
    EXPECT_EQ(ScanSummaryText(r, s).substr(0, 49), "summary: 1 station found, 41 probes at 4 settings")
        << "the settings reached, not the sweep's 6";
}

// Any whole answer with a good CRC from the station asked finds it, an exception included; what
// it then says of itself is shown, function 4 asked only where 43/14 and 17 gave nothing.
TEST_F(ScanTest, AnExceptionFindsAStationAndWhatItGivesIsShown) {
    const auto exception = [](std::uint8_t function, std::uint8_t code) {
        return Answer{WithCrc({5, static_cast<std::uint8_t>(function | 0x80), code})};
    };
    const auto answer = [](Bytes fields) {
        fields.insert(fields.begin(), 5);
        return Answer{WithCrc(fields)};
    };
    struct Case {
        const char* what;
        std::function<std::optional<Answer>(std::uint8_t function)> device;
        std::string line;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"an exception to the probe, nothing else",
         [&](std::uint8_t f) -> std::optional<Answer> {
             if (f == 3) return exception(3, 2);
             return std::nullopt;
         },
         "found: station 5 at 9600 8N1, answered read holding registers with exception 02 illegal data address; "
         "43/14 and 17 gave nothing; read input registers: no answer",
         {3, 43, 17, 4}},
        {"only 43/14",
         [&](std::uint8_t f) -> std::optional<Answer> {
             if (f == 0x2B) return answer(kIdentification);
             return exception(f, 1);
         },
         "found: station 5 at 9600 8N1, answered read holding registers with exception 01 illegal function; "
         "vendor ACME, product X1, revision 2.3",
         {3, 43, 17}},
        {"only function 4",
         [&](std::uint8_t f) -> std::optional<Answer> {
             if (f == 4) return answer({4, 2, 0xAB, 0xCD});
             if (f == 3) return exception(3, 1);
             if (f == 0x2B) return exception(0x2B, 1);
             return std::nullopt;
         },
         "found: station 5 at 9600 8N1, answered read holding registers with exception 01 illegal function; "
         "43/14 and 17 gave nothing; answered read input registers",
         {3, 43, 17, 4}},
        {"only 17, without a run indicator",
         [&](std::uint8_t f) -> std::optional<Answer> {
             if (f == 0x11) return answer({0x11, 0x02, 0x01, 0x02});
             return exception(f, 1);
         },
         "found: station 5 at 9600 8N1, answered read holding registers with exception 01 illegal function; "
         "2 bytes: 01 02 (no run indicator 00 or FF after a one-byte server id)",
         {3, 43, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus.sent.clear();
        foundLines.clear();
        bus.station = [&](const LineFormat&, const Bytes& req) -> std::optional<Answer> {
            return req[0] == 5 ? c.device(req[1]) : std::nullopt;
        };
        ScanSettings s;
        s.rates = {9600};
        s.shapes = ParseScanShapes("8N1");
        s.stations = ParseScanStations("4-6");
        const ScanResult r = sweep(s);
        ASSERT_EQ(r.finds.size(), 1u);
        EXPECT_EQ(foundLines, std::vector<std::string>{c.line});
        std::vector<int> asked;
        for (const auto& sent : bus.sent)
            if (sent.request[0] == 5) asked.push_back(sent.request[1]);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(bus.sent.back().request[0], 6) << "the sweep went on";
    }
}

// A device at another rate: what comes back has framing errors or a bad CRC. Each setting where
// it does is noted once, however many probes hear it; the device's own setting finds it.
TEST_F(ScanTest, AnotherRatesGarbageIsNotedOncePerSetting) {
    const LineFormat own = At(9600, "8N1");
    bus.station = [&](const LineFormat& line, const Bytes& req) -> std::optional<Answer> {
        if (ScanLineText(line) == ScanLineText(own))
            return req[0] == 3 && req[1] == 3 ? std::optional<Answer>(Answer{WithCrc({3, 3, 2, 0, 7})}) : std::nullopt;
        // Read at the wrong rate, its answer is fewer bytes, broken.
        if (line.baud != own.baud) return Answer{{0xF0, 0x00, 0xFE}, 1'000'000, reg::kLsrFramingError};
        return Answer{{0x03, 0x83, 0x55, 0x12, 0x34}};  // the wrong parity: the bytes come, the CRC fails
    };
    ScanSettings s;
    s.rates = {9600, 19200};
    s.shapes = ParseScanShapes("8N1,8E1");
    s.stations = ParseScanStations("1-5");
    s.order = ScanOrderKind::Rates;
    const ScanResult r = sweep(s);
    ASSERT_EQ(r.finds.size(), 1u);
    EXPECT_EQ(r.finds[0].station, 3);
    const std::vector<std::string> expected = {
        "note: at 9600 8E1 something talks here at another rate or format (a bad crc; first heard asking station 1)",
        "note: at 19200 8N1 something talks here at another rate or format (framing errors, a bad crc; first heard "
        "asking station 1)",
        "note: at 19200 8E1 something talks here at another rate or format (framing errors, a bad crc; first heard "
        "asking station 1)",
    };
    EXPECT_EQ(noteLines, expected);
    ASSERT_EQ(r.notes.size(), 3u);
    EXPECT_EQ(ScanNoteJson(r.notes[1]),
              "{\"type\":\"note\",\"baud\":19200,\"format\":\"8N1\",\"station\":1,\"heard\":\"framing errors, a bad "
              "crc\",\"text\":\"something talks here at another rate or format\"}");
}

// A Set that fails fails at every setting (each rate is one the window offers): the sweep ends
// there. A stop ends the probe at once. Either way the line goes back to the window's setting.
TEST_F(ScanTest, ARefusedSettingOrAStopEndsTheSweepAndTheLineGoesBack) {
    bus.refuse = [](const LineFormat& l) { return ScanLineText(l) == "9600 8E1"; };
    const ScanSettings s = ThreeRatesTwoShapesElevenStations();
    const ScanResult refused = sweep(s);
    ASSERT_EQ(refused.refused.size(), 1u);
    EXPECT_EQ(ScanLineText(refused.refused[0]), "9600 8E1");
    EXPECT_EQ(refused.probes, 11u);
    EXPECT_FALSE(refused.stopped);
    EXPECT_EQ(ScanLineText(bus.sets.back()), "9600 8N1");
    EXPECT_NE(ScanSummaryText(refused, s).find("  Set refused 9600 8E1: the sweep ended there\n"), std::string::npos);

    bus.refuse = nullptr;
    ScanEvents events;
    ScanRunner* running = nullptr;
    events.progress = [&](const ScanProgress& p) {
        if (ScanLineText(p.line) == "19200 8N1" && p.station == 15) running->stop();
    };
    ScanRunner runner(engine, bus, clock, s, events);
    running = &runner;
    const ScanResult r = runner.run();
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.probes, 22u + 5u);
    EXPECT_EQ(ScanLineText(bus.sets.back()), "9600 8N1");
    ASSERT_TRUE(r.endLine);
    EXPECT_EQ(ScanLineText(*r.endLine), "9600 8N1");
    EXPECT_EQ(ScanSummaryText(r, s).substr(0, 63), "summary (stopped): no station answered, 27 probes at 6 settings");
    engine.resume();
    EXPECT_FALSE(engine.exchange("01 03 00 00 00 01", 1'000'000).stopped) << "resumed, the engine asks again";
}

// A station that answers every function as the next one, with a good CRC: it is there, but no
// identity is taken from answers to functions it was not asked.
TEST_F(ScanTest, AnAnswerToAnotherFunctionFindsTheStationButTellsNothingOfIt) {
    bus.station = [](const LineFormat&, const Bytes& req) -> std::optional<Answer> {
        if (req[0] != 17) return std::nullopt;
        Bytes fields =
            req[1] == 0x11 ? testing::kServerId : Bytes{static_cast<std::uint8_t>(req[1] + 1), 0x02, 0x12, 0x34};
        if (req[1] == 0x11) fields[0] = 0x12;
        fields.insert(fields.begin(), 17);
        return Answer{WithCrc(fields)};
    };
    ScanSettings s;
    s.rates = {9600};
    s.shapes = ParseScanShapes("8N1");
    s.stations = ParseScanStations("17");
    s.startLine = At(9600, "8N1");
    const ScanResult r = sweep(s);
    ASSERT_EQ(r.finds.size(), 1u);
    EXPECT_EQ(r.finds[0].probe.kind, ScanReply::Kind::OtherFunction);
    EXPECT_EQ(foundLines, std::vector<std::string>{"found: station 17 at 9600 8N1, answered function 4, not the one "
                                                   "asked; 43/14 and 17 gave nothing; read input registers: answered "
                                                   "function 5, not the one asked"});
}

// A line that never goes quiet: no probe is sent onto it, each gives up at its own wait, and the
// sweep ends within its estimate.
TEST(ScanOnABusyLine, EndsWithinItsEstimateSendingNothing) {
    UartBinding binding{nullptr};
    ManualClock clock{1000};
    ScriptedBus bus{clock};
    std::int64_t streamedTo = clock.peekNs();
    constexpr std::int64_t kEveryNs = 100'000;
    ExchangeEngine engine{
        clock, bus, {std::nullopt, [&](std::int64_t ns) {
                         clock.advance(ns);
                         for (; streamedTo + kEveryNs <= clock.peekNs(); streamedTo += kEveryNs)
                             bus.engine->traceEvent({TraceEvent::Kind::ByteReceived, streamedTo + kEveryNs, 0x55,
                                                     TheUart().lineControl, TheUart().divisor});
                     }}};
    bus.engine = &engine;
    bus.station = DeviceAt(At(9600, "8N1"), 3);
    ScanSettings s;
    s.rates = {9600, 115200};
    s.shapes = ParseScanShapes("8N1");
    s.stations = ParseScanStations("1-5");
    s.startLine = At(9600, "8N1");
    s.quickLatencyNs = std::nullopt;  // one pass: each probe once
    ScanRunner runner(engine, bus, clock, s, {});
    const ScanResult r = runner.run();
    EXPECT_EQ(r.probes, 10u);
    EXPECT_TRUE(r.finds.empty());
    EXPECT_TRUE(bus.sent.empty());
    EXPECT_LE(r.elapsedNs, EstimateScanNs(s));
}

std::vector<std::string> FirstSteps(const ScanSettings& s, std::size_t n) {
    const std::vector<LineFormat> order = ScanOrder(s);
    std::vector<std::string> out;
    for (const ScanStep& step : ScanSteps(s)) {
        if (out.size() == n) break;
        out.push_back(ScanLineText(order[step.setting]) + " " + std::to_string(step.station));
    }
    return out;
}

// The likely order: the common settings first, the low stations going round them while a Set
// costs little beside a probe, in blocks where it does not; the slow rates last.
TEST(ScanOrderTest, TheLikelySettingsAndStationsComeFirst) {
    ScanSettings s;
    std::vector<std::string> settings;
    for (const LineFormat& l : ScanOrder(s)) settings.push_back(ScanLineText(l));
    ASSERT_EQ(settings.size(), 72u);
    const std::vector<std::string> first = {"19200 8E1", "9600 8N1",   "9600 8E1",   "19200 8N1", "38400 8E1",
                                            "38400 8N1", "115200 8E1", "115200 8N1", "57600 8E1", "57600 8N1",
                                            "19200 8O1", "19200 8N2",  "9600 8O1",   "9600 8N2"};
    EXPECT_EQ(std::vector<std::string>(settings.begin(), settings.begin() + 14), first);
    EXPECT_EQ(settings[20], "4800 8E1") << "then the slow rates, the common shapes first";
    EXPECT_EQ(settings.back(), "50 8N2");

    s.setNs = 0;
    EXPECT_EQ(FirstSteps(s, 6), (std::vector<std::string>{"19200 8E1 1", "9600 8N1 1", "9600 8E1 1", "19200 8N1 1",
                                                          "19200 8E1 2", "9600 8N1 2"}));
    s.setNs = 500'000'000;  // a Set dearer than many probes: long blocks at one setting
    const std::vector<std::string> blocks = FirstSteps(s, 33);
    EXPECT_EQ(blocks[0], "19200 8E1 1");
    EXPECT_EQ(blocks[32], "19200 8E1 247") << "the likely stations are the first 32 and 247";
    s.setNs = 0;
    s.order = ScanOrderKind::Rates;
    EXPECT_EQ(FirstSteps(s, 2), (std::vector<std::string>{"9600 8N1 1", "9600 8N1 2"}));

    // Every probe of the order once: a pass asks each station at each setting.
    s.order = ScanOrderKind::Likely;
    std::vector<ScanStep> steps = ScanSteps(s);
    EXPECT_EQ(steps.size(), 72u * 247u);
    std::sort(steps.begin(), steps.end(), [](const ScanStep& a, const ScanStep& b) {
        return std::pair(a.setting, a.station) < std::pair(b.setting, b.station);
    });
    EXPECT_TRUE(std::adjacent_find(steps.begin(), steps.end(), [](const ScanStep& a, const ScanStep& b) {
                    return a.setting == b.setting && a.station == b.station;
                }) == steps.end());
}

// With the defaults, a station is found after the probes its place in the order says; the line
// stays where it was found.
TEST_F(ScanTest, AStationIsFoundAfterTheProbesItsPlaceInTheOrderSays) {
    struct Case {
        const char* line;
        std::uint8_t station;
        std::size_t probes;
    };
    const Case cases[] = {{"19200 8E1", 1, 1}, {"9600 8N1", 1, 2}, {"19200 8E1", 17, 65}, {"19200 8N1", 247, 132}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " station " + std::to_string(c.station));
        const std::string text = c.line;
        const LineFormat own = ScanLine(std::stoul(text), FrameShapeFromText(text.substr(text.find(' ') + 1)));
        bus.station = DeviceAt(own, c.station);
        bus.sets.clear();
        ScanSettings s;
        s.firstOnly = true;
        s.setNs = 0;
        const ScanResult r = sweep(s);
        ASSERT_EQ(r.finds.size(), 1u);
        EXPECT_EQ(ScanLineText(r.finds[0].line), c.line);
        EXPECT_EQ(r.probes, c.probes);
        EXPECT_EQ(r.passes, 1u);
        EXPECT_EQ(ScanLineText(bus.sets.back()), c.line);
    }
}

// A probe where nothing began ends after the silence, the allowance and one character; one whose
// answer began waits its whole line time, and a partial answer is no find.
TEST_F(ScanTest, ASilentProbeEndsEarlyAndOneThatBeganGetsTheWholeWait) {
    const LineFormat line = At(19200, "8E1");
    struct Case {
        const char* what;
        std::optional<Answer> answer;
        std::int64_t waitNs;  // after the request's end
    };
    const std::int64_t c = CharacterTimeNs(line);
    const Case cases[] = {
        {"nothing", std::nullopt, ScanFirstByteNs(line, 10'000'000)},
        {"two bytes of seven", Answer{{17, 3}}, ScanReplyWaitNs(line, 7, 10'000'000)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        bus.sent.clear();
        bus.station = [&](const LineFormat&, const Bytes& req) { return req[0] == 17 ? k.answer : std::nullopt; };
        ScanSettings s;
        s.rates = {19200};
        s.shapes = ParseScanShapes("8E1");
        s.stations = ParseScanStations("17,18");
        s.quickLatencyNs = 10'000'000;
        s.latencyNs = 10'000'000;
        const ScanResult r = sweep(s);
        EXPECT_TRUE(r.finds.empty());
        ASSERT_EQ(bus.sent.size(), 2u);
        const std::int64_t took = bus.sent[1].startNs - bus.sent[0].startNs;
        EXPECT_NEAR(took, 8 * c + k.waitNs + ExchangeEngine::kArrivalSlackNs, 20'000);
    }
}

// A station that meets the quick allowance is found in the first pass and not asked again; one
// that answers later than it is found by the second pass at the full latency.
TEST_F(ScanTest, TheQuickPassFindsThePromptStationAndTheFullOneTheLateOne) {
    const Station prompt = DeviceAt(At(9600, "8N1"), 3);
    const Station late = DeviceAt(At(19200, "8E1"), 17);
    bus.station = [&](const LineFormat& line, const Bytes& req) -> std::optional<Answer> {
        if (req[0] != 17) return prompt(line, req);
        std::optional<Answer> a = late(line, req);
        if (a) a->latencyNs = 30'000'000;
        return a;
    };
    bus.inTime = true;
    ScanSettings s;
    s.rates = {9600, 19200};
    s.shapes = ParseScanShapes("8N1,8E1");
    s.stations = ParseScanStations("1-20");
    s.setNs = 0;
    const ScanResult r = sweep(s);
    ASSERT_EQ(r.finds.size(), 2u);
    EXPECT_EQ(r.finds[0].station, 3);
    EXPECT_EQ(r.finds[1].station, 17);
    EXPECT_EQ(ScanLineText(r.finds[1].line), "19200 8E1");
    EXPECT_EQ(r.passes, 2u);
    EXPECT_TRUE(r.notes.empty()) << "the late answer the quick pass left on the line is no other device";
    const auto probesOf = [&](std::uint8_t station) {
        std::vector<std::string> out;
        for (const auto& sent : bus.sent)
            if (sent.request[0] == station && sent.request[1] == 3) out.push_back(ScanLineText(sent.line));
        return out;
    };
    EXPECT_EQ(probesOf(3), (std::vector<std::string>{"19200 8E1", "9600 8N1"})) << "found, then asked no more";
    EXPECT_EQ(probesOf(17), (std::vector<std::string>{"19200 8E1", "9600 8N1", "9600 8E1", "19200 8N1", "19200 8E1"}));
    // The quick pass's 80 less station 3's two after its find; then the full one without station 3,
    // and station 17 asked once.
    EXPECT_EQ(r.probes, 78u + 1u + 4u * 18u);
    const std::string summary = ScanSummaryText(r, s);
    EXPECT_NE(summary.find("2 stations found, 151 probes at 4 settings in "), std::string::npos) << summary;
    EXPECT_NE(summary.find("; every station looked for at every setting, a station found not asked at the others, "
                           "in 2 of 2 passes at 10 ms, then 50 ms\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(ScanPassLatencies(s), (std::vector<std::int64_t>{10'000'000, 50'000'000}));
    s.quickLatencyNs.reset();
    EXPECT_EQ(ScanPassLatencies(s), std::vector<std::int64_t>{50'000'000});
}

TEST(ScanLists, RatesShapesAndStationsAsTyped) {
    EXPECT_EQ(ParseScanRates("19200,9600,19200"), (std::vector<std::uint32_t>{19200, 9600}));
    EXPECT_EQ(ScanDefaultRates().size(), 18u);
    EXPECT_EQ(ScanDefaultRates()[0], 9600u);
    EXPECT_EQ(ParseScanStations("10-12,100,0,248-250,11"),
              (std::vector<std::uint8_t>{10, 11, 12, 100, 0, 248, 249, 250}));
    EXPECT_EQ(ParseScanStations("1-247"), ScanDefaultStations());
    EXPECT_EQ(ScanDefaultStations().size(), 247u);
    std::string shapes;
    for (const LineFormat& f : ParseScanShapes("8n1,7E2,8N1")) shapes += FrameShapeText(f) + " ";
    EXPECT_EQ(shapes, "8N1 7E2 ");
    const std::pair<std::function<void()>, std::string> refused[] = {
        {[] { ParseScanRates("9600,14400"); },
         "'14400' is not one of the window's rates: 50, 75, 110, 150, 300, 600, 1200, 1800, 2000, 2400, 3600, 4800, "
         "7200, 9600, 19200, 38400, 57600, 115200"},
        {[] { ParseScanRates(""); },
         "'' is not one of the window's rates: 50, 75, 110, 150, 300, 600, 1200, 1800, "
         "2000, 2400, 3600, 4800, 7200, 9600, 19200, 38400, 57600, 115200"},
        {[] { ParseScanStations("1-300"); },
         "'1-300' is no station or range such as 17 or 1-247: stations are 0 to 255"},
        {[] { ParseScanStations("20-10"); }, "'20-10' is no station or range such as 17 or 1-247: a range goes up"},
        {[] { ParseScanStations("1,,2"); },
         "'' is no station or range such as 17 or 1-247: stations are whole numbers"},
        {[] { ParseScanStations("a-3"); },
         "'a-3' is no station or range such as 17 or 1-247: stations are whole numbers"},
        {[] { ParseScanShapes("8N1,8Q1"); },
         "'8Q1' is no frame shape such as 8N1, 8E1 or 7O2: the parity is N, E, O, M or S"},
    };
    for (const auto& [parse, message] : refused) {
        try {
            parse();
            ADD_FAILURE() << message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// The default sweep's estimate is the sum of its probes, the slow rates most of it.
TEST(ScanLists, TheEstimateAddsEveryProbesWait) {
    ScanSettings s;
    s.order = ScanOrderKind::Rates;
    s.quickLatencyNs.reset();
    s.setNs = 0;
    EXPECT_EQ(ScanOrder(s).size(), 72u);
    std::int64_t sum = 0;
    for (const LineFormat& l : ScanOrder(s)) sum += 247 * ScanProbeNs(l, s.latencyNs);
    EXPECT_EQ(EstimateScanNs(s), sum);
    EXPECT_EQ(ScanProbeNs(At(9600, "8N1"), 0) - ScanProbeNs(At(9600, "8N1"), 50'000'000), -50'000'000);
    EXPECT_GT(ScanProbeNs(At(50, "8N1"), 0), 100 * ScanProbeNs(At(9600, "8N1"), 0));
    EXPECT_EQ(ScanDurationText(17'280'000'000'000), "4 h 48 min");
    EXPECT_EQ(ScanDurationText(185'000'000'000), "3 min 05 s");
    EXPECT_EQ(ScanDurationText(12'400'000'000), "12 s");
    EXPECT_EQ(ScanDurationText(400'000'000), "0.4 s");
}

}  // namespace
}  // namespace tarvix
