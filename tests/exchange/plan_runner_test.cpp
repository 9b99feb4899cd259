// The plan runner on the manual clock: a scripted station answers each request on the far wire as
// the trace tells it, and the runner's results (and what it told as each step ended) are read back.
#include "exchange/plan_runner.h"

#include "frame/crc.h"
#include "platform/clock.h"
#include "tests/support/crc_frame.h"
#include "uart/registers.h"
#include "uart/uart_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A character in 8N1 is ten bits (start, eight data, stop), so at 115200 baud it lasts 10 / 115200
// s, about 86,806 ns; the scripted station spaces every traced byte by this much.
constexpr std::int64_t kChar = 86'806;  // 8N1 at 115200
// The quiet time the scripted station leaves between the last character of a request and the first
// character of its answer.
constexpr std::int64_t kTurnaroundNs = 1'000'000;

using testing::WithCrc;

// Station 1 with ten holding registers 0x1100 + i, as the libmodbus test device: reads within
// them are answered, reads past them get exception 2, writes are echoed, and other stations
// (broadcasts too) hear nothing back.
Bytes Station1(const Bytes& request) {
    // Eight bytes is the shortest request this station reads: address, function, four bytes of
    // register and count, and two of CRC. Any other address, broadcast 0 included, gets an empty
    // answer, so no answer bytes are traced at all.
    if (request.size() < 8 || request[0] != 1) return {};
    const int function = request[1];
    // Both fields are big-endian; for a write-single the same bytes are the register and its
    // value, but only reads use them here.
    const int from = request[2] << 8 | request[3], count = request[4] << 8 | request[5];
    // A write-single is answered with the request itself, CRC and all, which is what an echo
    // expectation compares against.
    if (function == 6) return request;
    // Any function other than 3 or 6 gets exception 1, sent as the function code with its top bit
    // set.
    if (function != 3) return WithCrc({1, static_cast<std::uint8_t>(function | 0x80), 1});
    // Only registers 0 to 9 exist, so a read that runs past 9 gets exception 2: read-holding 1 40
    // 2 gives 40 + 2 = 42 > 10.
    if (from + count > 10) return WithCrc({1, 0x83, 2});
    // Two data bytes per register; register i reads as 0x11 then i, so read-holding 1 2 3 answers
    // 0x1102, 0x1103, 0x1104.
    Bytes a{1, 3, static_cast<std::uint8_t>(2 * count)};
    for (int i = from; i < from + count; ++i) {
        a.push_back(0x11);
        a.push_back(static_cast<std::uint8_t>(i));
    }
    return WithCrc(a);
}

// Plays the far end of the wire. Each request it sends becomes trace events on the engine: its own
// bytes going out, then Station1's answer coming back, all stamped on the manual clock.
class ScriptedStation final : public ExchangeSender {
public:
    explicit ScriptedStation(ManualClock& clock) : clock_(clock) {}
    std::optional<std::vector<std::uint8_t>> send(const std::string& hex) override {
        Bytes request;
        // The hex is pairs of digits with one space between, so each byte starts three characters
        // after the last; the CRC is added afterwards, not read from the hex.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
            request.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        request = WithCrc(request);
        sent.push_back(request);
        // Request bytes start back to back from the clock's present reading, one character apart:
        // an 8-byte request ends 8 × 86,806 = 694,448 ns later.
        std::int64_t t = clock_.peekNs();
        for (const std::uint8_t b : request) {
            engine->traceEvent({TraceEvent::Kind::ByteStart, t, b, reg::kLcr8N1, 1});
            t += kChar;
        }
        const std::int64_t requestEnd = t;
        t += kTurnaroundNs;
        // The answer starts after the turnaround, and t moves on a character before each byte is
        // stamped, so every byte is stamped at the end of its character: the first at the
        // request's end + 1 ms + 86,806 ns.
        for (const std::uint8_t b : Station1(request))
            engine->traceEvent({TraceEvent::Kind::ByteReceived, t += kChar, b, reg::kLcr8N1, 1});
        // The clock is moved only to the request's end, so every answer byte is stamped later than
        // the clock reads when send returns.
        clock_.advance(requestEnd - clock_.peekNs());
        // The request is returned as sent, CRC included; it is also kept in `sent`, so tests can
        // count what went out.
        return request;
    }
    bool setLine(const LineFormat& format) override {
        // Every format asked for is kept, whether it is refused or not, so a test can count each
        // attempt to set the line.
        lines.push_back(format);
        return !refuseLines;
    }
    // As a pseudo-terminal's line end: no parity.
    std::string lineRefusal(const LineFormat& format) override {
        // Objects only when noParity is set and a parity is asked for; the empty string means the
        // line takes the format.
        return noParity && format.parity != Parity::None ? "a pseudo-terminal carries 8 data bits without parity" : "";
    }

    // Set by the fixture before any run; send dereferences it without a check.
    ExchangeEngine* engine = nullptr;
    std::vector<Bytes> sent;
    std::vector<LineFormat> lines;
    // refuseLines makes setLine fail outright; noParity lets setLine succeed but has lineRefusal
    // object to any parity.
    bool refuseLines = false;
    bool noParity = false;

private:
    ManualClock& clock_;
};

class PlanRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A divisor of 1 is 115200 baud. That is why a set step that gives only a format reports
        // this rate: setLine records the format without reprogramming the UART.
        TheUart().divisor = 1;
        station.engine = &engine;
    }
    // Each call builds a new runner over the same engine, station and clock. Every result the
    // runner tells is appended to `told`, and `stopping`, when given, is its stop check.
    PlanRunner runner(std::function<bool()> stopping = {}) {
        return PlanRunner(engine, station, clock, {[this](const StepResult& r) { told.push_back(r); }, stopping});
    }

    UartBinding binding{nullptr};
    // Members are built in declaration order. The clock therefore comes before the station, and
    // both come before the engine, which is built from them.
    ManualClock clock{1000};
    ScriptedStation station{clock};
    // The engine gets the 100 ms figure and a sleep that advances the manual clock. A wait in a
    // plan then costs no real time and moves the clock by its length.
    ExchangeEngine engine{clock, station, {std::int64_t{100'000'000}, [this](std::int64_t ns) { clock.advance(ns); }}};
    std::vector<StepResult> told;
};

const char* const kPlan = R"(name: station one
steps:
  - name: read ten registers
    request: read-holding 1 0 10
    expect: {registers: [0x1100, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109]}
    within: 10ms
  - name: a register that is not what the plan says
    request: read-holding 1 2 3
    expect: {registers: [0x1102, 3, 0x1104]}
  - name: missing register
    request: read-holding 1 40 2
    expect: {exception: illegal-data-address}
  - wait: 50ms
  - repeat: 2
  -   name: write one register
      request: write-single 1 5 1234
      expect: {echo: true}
  - end
  - name: nobody answers a broadcast
    request: write-single 0 5 1
    expect: {silence: true}
)";

TEST_F(PlanRunnerTest, EachStepRunsOnTheEngineAndIsToldAsItEnds) {
    const Plan plan = ParsePlan(kPlan, "one.yaml");
    const PlanResult result = runner().run(plan);
    EXPECT_EQ(result.name, "station one");
    ASSERT_EQ(result.steps.size(), 7u);
    struct Want {
        std::string name;
        bool passed;
        std::string reason;
    };
    // The second step gets 0x1103 where the plan says 3. 0x1103 is 4355, and the message names it
    // register 3, its address, since read-holding 1 2 3 starts at 2.
    const Want want[] = {
        {"read ten registers", true, ""},
        {"a register that is not what the plan says", false, "register 3: 4355 (1103) came, 3 expected"},
        {"missing register", true, ""},
        {"wait 50 ms", true, ""},
        {"write one register (1 of 2)", true, ""},
        {"write one register (2 of 2)", true, ""},
        {"nobody answers a broadcast", true, ""},
    };
    for (std::size_t i = 0; i < result.steps.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        const StepResult& r = result.steps[i];
        EXPECT_EQ(r.name, want[i].name);
        EXPECT_EQ(r.passed, want[i].passed) << r.reason;
        EXPECT_EQ(r.reason, want[i].reason);
        EXPECT_FALSE(r.skipped);
        EXPECT_LE(r.startNs, r.endNs);
        ASSERT_FALSE(r.log.empty());
        // A step's log ends with its verdict, and a failure repeats its reason there.
        EXPECT_EQ(r.log.back(), r.passed ? "pass" : "fail: " + r.reason);
        // Told as it ended, in the order run.
        ASSERT_LT(i, told.size());
        EXPECT_EQ(told[i].name, r.name);
    }
    EXPECT_EQ(told.size(), result.steps.size());
    EXPECT_EQ(result.failed(), 1);
    EXPECT_EQ(result.skipped(), 0);
    EXPECT_FALSE(result.stopped);
    // Each exchange went out once: the repeat twice, the wait not at all.
    EXPECT_EQ(station.sent.size(), 6u);
    // The wait's span on the manual clock is at least its 50 ms, given here in nanoseconds.
    EXPECT_GE(result.steps[3].endNs - result.steps[3].startNs, 50'000'000);
    // The log: the request and the answer as the line log writes them.
    const std::vector<std::string>& log = result.steps[0].log;
    EXPECT_NE(log[0].find("> 01 03 00 00 00 0A C5 CD | 8 bytes | crc ok"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("< 01 03 14 11 00 11 01"), std::string::npos) << log[1];
    // 25 bytes: address, function, byte count, 20 data bytes for ten registers, and two bytes of
    // CRC.
    EXPECT_NE(log[1].find("| 25 bytes | crc ok | station 1, read holding registers"), std::string::npos) << log[1];
    EXPECT_EQ(result.steps[0].line, 3);
    EXPECT_EQ(result.steps[4].line, 15);
}

TEST_F(PlanRunnerTest, ThePlansLineIsSetFirstAndStepsChangeIt) {
    const Plan plan =
        ParsePlan("baud: 19200\nsteps:\n  - set: {baud: 9600, format: 8E1}\n  - set: {format: 7O2}\n", "line.yaml");
    const PlanResult result = runner().run(plan);
    // Three lines are set: the plan's own 19200 8N1 first, then one for each set step.
    ASSERT_EQ(station.lines.size(), 3u);
    EXPECT_EQ(LineFormatText(station.lines[0]), "19200 baud 8N1");
    // 115200 / 19200 = 6.
    EXPECT_EQ(station.lines[0].divisor, 6u);
    EXPECT_EQ(LineFormatText(station.lines[1]), "9600 baud 8E1");
    // The baud is the line's as it is programmed (the station's line is not reprogrammed here).
    EXPECT_EQ(LineFormatText(station.lines[2]), "115200 baud 7O2");
    ASSERT_EQ(result.steps.size(), 3u);
    // The plan's own line is set as a result of its own, so two set steps give three results.
    EXPECT_EQ(result.steps[0].name, "the plan's baud and format: 19200 8N1");
    EXPECT_EQ(result.failed(), 0);
}

TEST_F(PlanRunnerTest, ALineThatCannotBeSetFailsItsStepOrSkipsThePlan) {
    station.refuseLines = true;
    const Plan plan =
        ParsePlan("format: 8E1\nsteps:\n  - request: read-holding 1 0 1\n  - repeat: 2\n  -   wait: 1ms\n  - end\n",
                  "refused.yaml");
    const PlanResult result = runner().run(plan);
    // The refused plan line is the only failure. The request and the repeat's waits then come as
    // two skipped entries, with the repeat's two turns told as one.
    ASSERT_EQ(result.steps.size(), 3u);
    EXPECT_FALSE(result.steps[0].passed);
    EXPECT_EQ(result.steps[0].reason, "the line could not be set to 115200 8E1");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(result.steps[i].skipped);
        EXPECT_EQ(result.steps[i].reason, "not run: the plan's baud and format could not be set");
    }
    EXPECT_EQ(result.failed(), 1);
    EXPECT_EQ(result.skipped(), 2);
    // Nothing is asked at a line that could not be set.
    EXPECT_TRUE(station.sent.empty());

    const Plan set = ParsePlan("steps:\n  - set: {baud: 9600}\n  - request: read-holding 1 0 1\n", "set.yaml");
    const PlanResult after = runner().run(set);
    ASSERT_EQ(after.steps.size(), 2u);
    EXPECT_FALSE(after.steps[0].passed);
    EXPECT_EQ(after.steps[0].reason, "the line could not be set to 9600 8N1");
    // A refused set step fails only itself; the request after it still runs and passes.
    EXPECT_TRUE(after.steps[1].passed) << "the plan goes on after a step that failed";
}

// Set went through, but the line runs at another shape: the step fails as a set-up, the plan's
// own line skips every step, and nothing is asked at a setting the line never ran at.
TEST_F(PlanRunnerTest, ASettingTheLineDoesNotTakeFailsAsASetUp) {
    // setLine succeeds here, but lineRefusal then objects to any parity.
    station.noParity = true;
    const Plan steps = ParsePlan(
        "steps:\n  - set: {format: 8E1}\n  - set: {format: 8N1}\n  - request: read-holding 1 0 1\n", "pty.yaml");
    const PlanResult r = runner().run(steps);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_FALSE(r.steps[0].passed);
    // setUp marks a failure caused by the line's settings, not by the device's answer.
    EXPECT_TRUE(r.steps[0].setUp);
    EXPECT_EQ(r.steps[0].reason,
              "the line could not take 115200 8E1: a pseudo-terminal carries 8 data bits without parity");
    // 8N1 has no parity, so lineRefusal lets it through and the line is back to a shape it runs
    // at.
    EXPECT_TRUE(r.steps[1].passed) << r.steps[1].reason;
    EXPECT_FALSE(r.steps[1].setUp);
    EXPECT_TRUE(r.steps[2].passed) << r.steps[2].reason;

    const std::size_t sent = station.sent.size();
    const PlanResult whole =
        runner().run(ParsePlan("format: 8E1\nsteps:\n  - request: read-holding 1 0 1\n", "p.yaml"));
    ASSERT_EQ(whole.steps.size(), 2u);
    EXPECT_TRUE(whole.steps[0].setUp);
    // Because the plan's own line fails as a set-up, the request is skipped and the count of sent
    // requests stays as it was.
    EXPECT_TRUE(whole.steps[1].skipped);
    EXPECT_EQ(station.sent.size(), sent);
}

// within: the step waits no longer than the time it gives, not the engine's reply time-out.
TEST_F(PlanRunnerTest, WithinBoundsTheWait) {
    // Station 2 gets an empty answer from Station1, so nothing ever comes.
    const Plan plan = ParsePlan("steps:\n  - request: read-holding 2 0 1\n    within: 5ms\n", "within.yaml");
    const std::int64_t from = clock.peekNs();
    const PlanResult r = runner().run(plan);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].reason, "no answer within 5 ms");
    // The clock moves by less than 50 ms, well under the engine's 100 ms figure, so it was the 5
    // ms bound that ended the wait.
    EXPECT_LT(clock.peekNs() - from, 50'000'000);
}

TEST_F(PlanRunnerTest, AStopEndsTheRunBetweenStepsAndInsideAWait) {
    const Plan plan = ParsePlan(kPlan, "one.yaml");
    // The stop check turns true once two results are told, so the run ends before a third step and
    // keeps only those two.
    const PlanResult result = runner([this] { return told.size() >= 2; }).run(plan);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.steps.size(), 2u);

    told.clear();
    const std::size_t sent = station.sent.size();
    const Plan wait = ParsePlan("steps:\n  - wait: 1s\n  - request: read-holding 1 0 1\n", "wait.yaml");
    const std::int64_t from = clock.peekNs();
    // The stop check turns true 30 ms into the 1 s wait; the wait can only end early, failing as
    // stopped, if the check is made while it runs.
    const PlanResult waited = runner([&] { return clock.peekNs() - from > 30'000'000; }).run(wait);
    ASSERT_EQ(waited.steps.size(), 1u);
    EXPECT_FALSE(waited.steps[0].passed);
    EXPECT_EQ(waited.steps[0].reason, "stopped");
    // The run ended well before the 1 s wait would have.
    EXPECT_LT(clock.peekNs() - from, 100'000'000);
    // The request after the wait is never sent.
    EXPECT_EQ(station.sent.size(), sent);
}

TEST_F(PlanRunnerTest, OneStepAsItsButtonRunsIt) {
    const Plan plan = ParsePlan(kPlan, "one.yaml");
    // plan.steps[2] is the missing-register step; run on its own, it keeps its index in the plan.
    const std::vector<StepResult> one = runner().runStep(plan.steps[2]);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].index, 2);
    EXPECT_TRUE(one[0].passed) << one[0].reason;
    const std::vector<StepResult> repeat = runner().runStep(plan.steps[4]);
    ASSERT_EQ(repeat.size(), 2u);
    EXPECT_EQ(repeat[1].name, "write one register (2 of 2)");
    // Each turn of a repeat carries the index of the body step it runs, not the repeat's index.
    EXPECT_EQ(repeat[1].index, plan.steps[4].body[0].index);
}

// A stop leaves every step it did not reach told once as skipped, its turns left named, with the
// stop's cause: a report counts what did not run instead of ending all green.
TEST_F(PlanRunnerTest, AStopTellsTheStepsLeftOnceEachAsSkipped) {
    // The plan runs 3 × (1 + 2) + 1 = 10 waits. The two told are turn 1's outer wait and the inner
    // wait's first turn. The rest are told as four skipped entries, each naming the turns it
    // covers.
    const Plan plan = ParsePlan(
        "steps:\n  - repeat: 3\n  -   wait: 1ms\n  -   repeat: 2\n  -     wait: 1ms\n  -   end\n  - end\n"
        "  - wait: 1ms\n",
        "rest.yaml");
    std::vector<StepResult> left;
    PlanRunner::Settings s;
    s.told = [this](const StepResult& r) { told.push_back(r); };
    s.stopping = [this] { return told.size() >= 2; };
    s.stopCause = [] { return std::string("stopped by SIGTERM"); };
    // notRun hears each skipped entry; told hears only the steps that ran.
    s.notRun = [&](const StepResult& r) { left.push_back(r); };
    const PlanResult result = PlanRunner(engine, station, clock, s).run(plan);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.stopCause, "stopped by SIGTERM");
    ASSERT_EQ(told.size(), 2u);
    std::vector<std::string> names;
    for (const StepResult& r : left) {
        EXPECT_TRUE(r.skipped);
        EXPECT_EQ(r.reason, "not run: stopped by SIGTERM");
        names.push_back(r.name);
    }
    EXPECT_EQ(names, std::vector<std::string>({"wait 1 ms (1 of 3, 2 of 2)", "wait 1 ms (2 to 3 of 3)",
                                               "wait 1 ms (2 to 3 of 3, 1 to 2 of 2)", "wait 1 ms"}));
    // Six tests: the two that ran and the four skipped entries, not the ten runs the plan would
    // have made.
    EXPECT_EQ(result.tally.tests, 6);
    EXPECT_EQ(result.skipped(), 4);
}

// Not kept, a run's results are only told: the runner holds none of them however many it runs.
TEST_F(PlanRunnerTest, ARunNotKeptHoldsNoResults) {
    // 1000 turns of 10 zero-length waits make 10,000 runs.
    const Plan plan =
        ParsePlan("steps:\n  - repeat: 1000\n  -   repeat: 10\n  -     wait: 0s\n  -   end\n  - end\n", "big.yaml");
    std::int64_t heard = 0;
    PlanRunner::Settings s;
    s.told = [&](const StepResult&) { ++heard; };
    // With keep false, results go to told alone and result.steps stays empty.
    s.keep = false;
    PlanRunner runner(engine, station, clock, s);
    const PlanResult result = runner.run(plan);
    EXPECT_EQ(heard, 10'000);
    EXPECT_EQ(result.tally.tests, 10'000);
    EXPECT_EQ(result.failed(), 0);
    EXPECT_TRUE(result.steps.empty());
    // runStep on the outer repeat runs its 10,000 turns again, telling each one and returning
    // none.
    EXPECT_TRUE(runner.runStep(plan.steps[0]).empty());
    EXPECT_EQ(heard, 20'000);
}

}  // namespace
}  // namespace tarvix
