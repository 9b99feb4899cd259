// Test plans: reading them (good plans, and each kind of bad plan with its line and field), and
// each kind of expectation against answers, passing and failing with the message it gives.
#include "exchange/plan.h"

#include "frame/crc.h"
#include "frame/modbus_reading.h"
#include "tests/support/crc_frame.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Ten bits per 8N1 character at 115200 baud: 10 / 115200 s ≈ 86,806 ns, the spacing Answered gives
// each answer byte.
constexpr std::int64_t kChar = 86'806;  // 8N1 at 115200

using testing::WithCrc;

// The one step of a plan made of a request and an expectation.
PlanStep StepOf(const std::string& request, const std::string& expect, const std::string& more = "") {
    // The expectation and any `more` lines go under the one request step. `more` must therefore
    // start with four spaces to be read as that step's own fields.
    const Plan p = ParsePlan(
        "steps:\n  - request: " + request + "\n" + (expect.empty() ? "" : "    expect: " + expect + "\n") + more,
        "t.yaml");
    // at throws if the text gave no step.
    return p.steps.at(0);
}

// The request's bytes as Send sends them, CRC included.
Bytes RequestOf(const PlanStep& s) {
    Bytes b;
    // The same reading as the runner test's scripted station: two hex digits per byte, one space
    // between.
    for (std::size_t i = 0; i + 1 < s.hex.size(); i += 3)
        b.push_back(static_cast<std::uint8_t>(std::stoi(s.hex.substr(i, 2), nullptr, 16)));
    return WithCrc(b);
}

// The request ended at 1 ms; the answer begins `afterNs` later, back to back but for a gap
// of `gapNs` after its third byte.
ExchangeOutcome Answered(const Bytes& request, const Bytes& answer, std::int64_t afterNs = 2'000'000,
                         std::int64_t gapNs = 0) {
    ExchangeOutcome o;
    o.request = request;
    // The request ends at 1 ms, so the answer's first byte starts at 1 ms + afterNs.
    o.requestEndNs = 1'000'000;
    LoggedFrame f{FrameDirection::In, o.requestEndNs + afterNs, 0, answer, {}};
    std::int64_t t = f.startNs;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        f.startsNs.push_back(t);
        // Bytes follow one character apart, with gapNs added after the third byte (i == 2). A
        // 7-byte answer with the defaults ends at 3 ms + 7 × 86,806 ns = 3,607,642 ns, which is
        // 2.608 ms after the request.
        t += kChar + (i == 2 ? gapNs : 0);
    }
    f.endNs = t;
    f.whole = true;
    f.characterNs = kChar;
    o.answer = f;
    // The outcome counts as right only when the CRC checks; otherwise its reason carries the CRC
    // verdict, which is what a crc: ok failure reports.
    o.right = CrcGood(answer);
    if (!o.right) o.reason = "the answer's " + CrcVerdict(answer);
    return o;
}

Bytes Registers(std::initializer_list<std::uint16_t> values) {
    // A read-holding answer from station 1: the byte count, each value high byte first, then the
    // CRC. Registers({7}) is 7 bytes long.
    Bytes b{0x01, 0x03, static_cast<std::uint8_t>(values.size() * 2)};
    for (const std::uint16_t v : values) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return WithCrc(b);
}

struct ExpectCase {
    const char* what;
    std::string request, expect;
    Bytes answer;         // empty: none came
    std::string failure;  // "" for a pass; else the whole message
    // Extra step lines, indented to sit under the step, such as within or turnaround.
    std::string more = "";
};

TEST(PlanExpectation, EachKindPassesAndFailsWithItsMessage) {
    // The float's bits are split into high and low words. Registers({lo, hi}) puts the low word
    // first, the CDAB order, so float32-cdab reads 3.14159 back. Plain float32 reads the words
    // swapped, a tiny number outside 3.1 to 3.2.
    const std::uint32_t pi = std::bit_cast<std::uint32_t>(3.14159f);
    const auto hi = static_cast<std::uint16_t>(pi >> 16), lo = static_cast<std::uint16_t>(pi & 0xFFFF);
    Bytes badCrc = Registers({0, 1, 2});
    // Flipping every bit of the last CRC byte keeps the registers intact but leaves a CRC that no
    // longer checks.
    badCrc.back() ^= 0xFF;
    const Bytes writeEcho = WithCrc({0x01, 0x06, 0x00, 0x05, 0x04, 0xD2});
    const Bytes writeOther = WithCrc({0x01, 0x06, 0x00, 0x05, 0x04, 0xD3});
    const Bytes exception = WithCrc({0x01, 0x83, 0x02});
    // Coils come low bit first: 0xCD gives 1,0,1,1,0,0,1,1 and 0x01 gives 1,0. The ten coils
    // therefore read "1011001110", and coil 9 is 0.
    const Bytes coils = WithCrc({0x01, 0x01, 0x02, 0xCD, 0x01});
    // Register numbers in messages are addresses, so a read from 16 names its second and third
    // registers 17 and 18. A register expected as -1 matches 0xFFFF. uint32-abcd over 1, 1 is
    // 65537, and a second value would need registers 2 and 3. The silence and turnaround cases
    // rest on Answered's 2 ms between request and answer; with within 1ms, silence passes because
    // the answer comes later.
    const ExpectCase cases[] = {
        {"registers as they are", "read-holding 1 0 3", "{registers: [0, 1, 2]}", Registers({0, 1, 2}), ""},
        {"a register that differs", "read-holding 1 0 3", "{registers: [0, 5, 2]}", Registers({0, 1, 2}),
         "register 1: 1 (0001) came, 5 expected"},
        {"a register out of its range", "read-holding 1 16 3", "{registers: [0, {min: 2, max: 9}, {max: 1}]}",
         Registers({0, 1, 2}),
         "register 17: 1 (0001) came, 2 to 9 expected; register 18: 2 (0002) came, at most 1 expected"},
        {"registers in hex and signed", "read-holding 1 0 2", "{registers: [0x1100, -1]}", Registers({0x1100, 0xFFFF}),
         ""},
        {"a signed bound", "read-holding 1 0 1", "{registers: [{max: -2}]}", Registers({0xFFFF}),
         "register 0: -1 (FFFF) came, at most -2 expected"},
        {"too few registers", "read-holding 1 0 3", "{registers: [0, 1]}", Registers({0, 1, 2}),
         "3 registers came, 2 expected"},
        {"registers from an exception", "read-holding 1 40 2", "{registers: [0, 1]}", exception,
         "exception 02 illegal data address came, registers expected"},
        {"a float in CDAB", "read-holding 1 0 2", "{values: {float32-cdab: {min: 3.1, max: 3.2}}}", Registers({lo, hi}),
         ""},
        {"the same float read in ABCD", "read-holding 1 0 2", "{values: {float32: {min: 3.1, max: 3.2}}}",
         Registers({lo, hi}), "float32 ABCD at registers 0-1: 2.05351e-29 came, 3.1 to 3.2 expected"},
        {"two values, the second past the answer", "read-holding 1 0 2", "{values: {uint32-abcd: [65537, 7]}}",
         Registers({1, 1}), "uint32 ABCD at registers 2-3: the answer has 2 registers"},
        {"an int16 that differs", "read-holding 1 0 1", "{values: {int16: -2}}", Registers({0xFFFF}),
         "int16 at register 0: -1 came, -2 expected"},
        {"coils as they are", "read-coils 1 0 10", "{coils: \"1011001110\"}", coils, ""},
        {"a coil that differs", "read-coils 1 0 10", "{coils: [1, 0, 1, 1, 0, 0, 1, 1, 1, 1]}", coils,
         "coil 9: 0 came, 1 expected"},
        {"an exception by its number", "read-holding 1 40 2", "{exception: 2}", exception, ""},
        {"an exception by its name", "read-holding 1 40 2", "{exception: illegal-data-address}", exception, ""},
        {"another exception", "read-holding 1 40 2", "{exception: illegal-data-value}", exception,
         "exception 02 illegal data address came, 03 illegal data value expected"},
        {"no exception", "read-holding 1 0 1", "{exception: 2}", Registers({0}),
         "an answer to function 3 came, exception 02 illegal data address expected"},
        {"a write's echo", "write-single 1 5 1234", "{echo: true}", writeEcho, ""},
        {"a write's answer that differs", "write-single 1 5 1234", "{echo: true}", writeOther,
         "the answer does not echo the request: at byte 6: sent D2, heard D3"},
        {"a good crc", "read-holding 1 0 1", "{crc: ok}", Registers({0}), ""},
        {"a bad crc where a good one is due", "read-holding 1 0 3", "{crc: ok}", badCrc,
         "the answer's " + CrcVerdict(badCrc)},
        {"a bad crc asked for", "read-holding 1 0 3", "{crc: bad}", badCrc, ""},
        {"a good crc where a bad one is asked for", "read-holding 1 0 1", "{crc: bad}", Registers({0}),
         "the answer's crc is good, a bad one was expected"},
        {"bytes with any byte", "read-holding 1 0 1", "{bytes: \"01 03 02 .. ..\"}", Registers({7}), ""},
        {"bytes with their crc", "read-holding 1 0 1", "{bytes: \"01 03 02 00 07 F9 86\"}", Registers({7}), ""},
        {"a byte that differs", "read-holding 1 0 1", "{bytes: \"01 04 02 .. ..\"}", Registers({7}),
         "the answer's byte 2 is 03, 04 expected"},
        {"bytes of another length", "read-holding 1 0 1", "{bytes: \"01 03\"}", Registers({7}),
         "the answer is 01 03 02 00 07 F9 86 (7 bytes), 2 bytes expected"},
        {"silence kept", "write-single 0 0 1", "{silence: true}", {}, ""},
        {"silence broken", "write-single 0 0 1", "{silence: true}", Registers({7}),
         "an answer came 2 ms after the request, none expected: 01 03 02 00 07 F9 86 (7 bytes)"},
        {"silence within a time, the answer later", "write-single 0 0 1", "{silence: true}", Registers({7}), "",
         "    within: 1ms\n"},
        {"whole within the time", "read-holding 1 0 1", "{crc: ok}", Registers({7}), "", "    within: 100ms\n"},
        {"whole too late", "read-holding 1 0 1", "{crc: ok}", Registers({7}),
         "the answer was whole 2.608 ms after the request, within 1 ms expected", "    within: 1ms\n"},
        {"an answer too soon after the request", "read-holding 1 0 1", "", Registers({7}),
         "answer-after-request 2 ms, at least 3 ms expected", "    turnaround: {answer-after-request: {min: 3ms}}\n"},
        {"a gap inside the answer", "read-holding 1 0 1", "", Registers({7}), "",
         "    turnaround: {gap-inside-answer: {max: 1ms}}\n"},
        {"no expectation, a right answer", "read-holding 1 0 1", "", Registers({7}), ""},
        {"no expectation, no answer", "read-holding 1 0 1", "", {}, "no answer within 100 ms"},
        {"an expectation, no answer", "read-holding 1 0 1", "{registers: [7]}", {}, "no answer within 100 ms"},
    };
    for (const ExpectCase& c : cases) {
        SCOPED_TRACE(c.what);
        const PlanStep step = StepOf(c.request, c.expect, c.more);
        ExchangeOutcome o;
        // With no answer, only the engine's reason is set, and each such case fails with that
        // reason whatever was expected.
        if (c.answer.empty()) {
            o.request = RequestOf(step);
            o.requestEndNs = 1'000'000;
            o.reason = "no answer within 100 ms";
        } else {
            o = Answered(RequestOf(step), c.answer);
        }
        // CheckExpectation gives nothing on a pass and the whole message on a failure.
        const std::optional<std::string> failed = CheckExpectation(step.expect, o);
        if (c.failure.empty()) {
            // The streamed message is evaluated only when the check fails, so *failed is read only
            // when it holds a message.
            EXPECT_FALSE(failed) << *failed;
        } else {
            ASSERT_TRUE(failed);
            EXPECT_EQ(*failed, c.failure);
        }
    }
}

// bytes passes only what every other expectation passes: a whole answer with a good CRC and
// nothing straight after it, unless a bad CRC is asked for too.
TEST(PlanExpectation, BytesPassOnlyARightAnswer) {
    Bytes broken = Registers({7});
    // Flipping the last CRC byte leaves every data byte as Registers({7}) made it, so only the CRC
    // can fail the bytes.
    broken.back() ^= 0xFF;
    const std::string wentOn = "the answer went on past its length with no gap: 2 more bytes after its 7";
    struct Case {
        const char* what;
        std::string expect;
        Bytes answer;
        std::string reason;  // the engine's, where it judged the exchange not right
        std::string failure;
    };
    const Case cases[] = {
        {"a broken crc, wildcards", "{bytes: \"01 03 02 .. ..\"}", broken, "", "the answer's " + CrcVerdict(broken)},
        {"a broken crc, every byte", "{bytes: \"01 03 02 00 07 .. ..\"}", broken, "",
         "the answer's " + CrcVerdict(broken)},
        {"bytes straight after it", "{bytes: \"01 03 02 .. ..\"}", Registers({7}), wentOn, wentOn},
        {"a broken crc asked for", "{bytes: \"01 03 02 .. ..\", crc: bad}", broken, "", ""},
        {"a right answer", "{bytes: \"01 03 02 .. ..\"}", Registers({7}), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlanStep step = StepOf("read-holding 1 0 1", c.expect);
        ExchangeOutcome o = Answered(RequestOf(step), c.answer);
        // Where the engine judged the exchange not right, its reason is what the step fails with.
        // Bytes straight after the answer show this: the wildcards would match, but the step still
        // fails.
        if (!c.reason.empty()) {
            o.right = false;
            o.reason = c.reason;
        }
        // The empty string stands for a pass.
        EXPECT_EQ(CheckExpectation(step.expect, o).value_or(""), c.failure);
    }
}

// An answer a read brought 20 ms after the request, laid 0.5 ms after it: its start is known only
// within 0 to 20 ms, and a limit fails only where the whole range is past it.
TEST(PlanExpectation, ALimitOnAnAnswerKnownWithinARangeFailsOnlyPastAllOfIt) {
    const struct {
        const char* limit;
        std::string failure;
    } cases[] = {
        {"{min: 3ms}", ""},
        {"{max: 1.5ms}", ""},
        {"{min: 25ms}", "answer-after-request 0 ns to 20 ms, at least 25 ms expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const PlanStep step = StepOf("read-holding 1 0 1", "{crc: ok}",
                                     std::string("    turnaround: {answer-after-request: ") + c.limit + "}\n");
        // The answer is laid 0.5 ms after the request's end. With 500,000 ns earlier and
        // 19,500,000 ns later, its real start lies anywhere from 0 to 20 ms after the request. So
        // min 3 ms and max 1.5 ms each hold somewhere in that range, and only min 25 ms, past all
        // of it, fails.
        ExchangeOutcome o = Answered(RequestOf(step), Registers({7}), 500'000);
        o.answer->firstStartEarlierNs = 500'000;
        o.answer->firstStartLaterNs = 19'500'000;
        EXPECT_EQ(CheckExpectation(step.expect, o).value_or(""), c.failure);
    }
}

TEST(PlanExpectation, TimesComeFromTheOutcomesOwnFigures) {
    const PlanStep step = StepOf("read-holding 1 0 1", "{crc: ok}",
                                 "    turnaround: {answer-after-request: {min: 1ms, max: 1.5ms}, gap-inside-answer: "
                                 "{max: 1ms}}\n");
    // The answer is laid 2 ms after the request, with 1.5 ms after its third byte. 2 ms exceeds
    // 1.5 ms and 1.5 ms exceeds 1 ms, so both figures fail, joined by "; ".
    const ExchangeOutcome late = Answered(RequestOf(step), Registers({7}), 2'000'000, 1'500'000);
    EXPECT_EQ(CheckExpectation(step.expect, late).value_or(""),
              "answer-after-request 2 ms, at most 1.5 ms expected; gap-inside-answer 1.5 ms, at most 1 ms expected");
    // 1.2 ms lies within 1 to 1.5 ms, and there is no gap.
    const ExchangeOutcome fine = Answered(RequestOf(step), Registers({7}), 1'200'000, 0);
    EXPECT_FALSE(CheckExpectation(step.expect, fine));
}

TEST(PlanExpectation, ARefusedSendFailsWithItsReason) {
    const PlanStep step = StepOf("read-holding 1 0 1", "{crc: ok}");
    // The outcome has no answer, only a reason, and that reason is the whole failure message.
    ExchangeOutcome o;
    o.reason = "the send was refused";
    EXPECT_EQ(CheckExpectation(step.expect, o).value_or(""), "the send was refused");
}

TEST(PlanParse, TheIssuesPlanReadsAsItsSteps) {
    const Plan p = ParsePlan(R"(baud: 19200              # optional: else the command line's
format: 8E1
steps:
  - name: read ten registers
    request: read-holding 17 0 10
    expect: {registers: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]}
    within: 100ms
  - name: write one register
    request: write-single 17 5 1234
    expect: {echo: true}
  - name: missing register
    request: read-holding 17 40 2
    expect: {exception: 2}
  - send: "11 03 00 00 00 0A"
    expect: {crc: ok}
    turnaround: {answer-after-request: {min: 0.1ms}}
  - wait: 50ms
  - set: {baud: 9600, format: 8N1}
  - repeat: 3
  -   request: read-input 17 0 1
  -   repeat: 2
  -     wait: 250us
  -   end
  - end
)",
                             "plans/device.yaml");
    // With no name field, the plan is named after its file, without the directory.
    EXPECT_EQ(p.name, "device.yaml");
    EXPECT_EQ(p.baud, 19200u);
    ASSERT_TRUE(p.shape);
    EXPECT_EQ(FrameShapeText(*p.shape), "8E1");
    ASSERT_EQ(p.steps.size(), 7u);
    // Ten entries in file order: the seven top-level steps, plus the read, the inner repeat and
    // the wait inside the outer repeat.
    EXPECT_EQ(p.stepCount, 10);
    const PlanStep& read = p.steps[0];
    EXPECT_EQ(read.name, "read ten registers");
    EXPECT_EQ(read.line, 4);
    // Station 17 is 0x11; the request is kept as spaced hex without its CRC.
    EXPECT_EQ(read.hex, "11 03 00 00 00 0A");
    ASSERT_TRUE(read.expect.registers);
    EXPECT_EQ(read.expect.registers->size(), 10u);
    // within: 100ms, in nanoseconds.
    EXPECT_EQ(read.expect.withinNs, 100'000'000);
    EXPECT_EQ(p.steps[1].expect.echo, true);
    EXPECT_EQ(p.steps[2].expect.exception, 2);
    const PlanStep& send = p.steps[3];
    // A send step with no name is named from its hex.
    EXPECT_EQ(send.name, "send 11 03 00 00 00 0A");
    EXPECT_EQ(send.hex, "11 03 00 00 00 0A");
    ASSERT_EQ(send.expect.turnaround.size(), 1u);
    // 0.1 ms is 100,000 ns.
    EXPECT_EQ(send.expect.turnaround[0].bound.minNs, 100'000);
    EXPECT_EQ(p.steps[4].kind, PlanStep::Kind::Wait);
    EXPECT_EQ(p.steps[4].waitNs, 50'000'000);
    EXPECT_EQ(p.steps[4].name, "wait 50 ms");
    EXPECT_EQ(p.steps[5].kind, PlanStep::Kind::Set);
    EXPECT_EQ(p.steps[5].name, "set 9600 8N1");
    const PlanStep& repeat = p.steps[6];
    EXPECT_EQ(repeat.kind, PlanStep::Kind::Repeat);
    EXPECT_EQ(repeat.count, 3);
    ASSERT_EQ(repeat.body.size(), 2u);
    EXPECT_EQ(repeat.body[0].name, "read-input 17 0 1");
    ASSERT_EQ(repeat.body[1].body.size(), 1u);
    // 250us is 250,000 ns.
    EXPECT_EQ(repeat.body[1].body[0].waitNs, 250'000);
    // Indices run in the file's order, a repeat before what it repeats.
    EXPECT_EQ(repeat.index, 6);
    // Indices 0 to 6 are the top-level steps, 7 the read-input, 8 the inner repeat and 9 its wait.
    EXPECT_EQ(repeat.body[1].body[0].index, 9);
}

TEST(PlanParse, AStepWithoutExpectIsAMacro) {
    // The hex may come without spaces between its pairs; it is kept as spaced pairs.
    const Plan p = ParsePlan("steps:\n  - name: ping\n    send: 0103000000 0A\n", "m.yaml");
    ASSERT_EQ(p.steps.size(), 1u);
    EXPECT_EQ(p.steps[0].hex, "01 03 00 00 00 0A");
    EXPECT_FALSE(p.steps[0].expect.registers);
}

struct BadPlan {
    const char* what;
    std::string yaml;
    int line;
    // A line of 0 means the error names no line, and an empty field means it names no field.
    std::string field, reason;  // the reason's beginning
};

TEST(PlanParse, EachBadPlanSaysItsLineAndField) {
    // A million turns of ten turns of two waits is 20,000,000 runs, twice the cap. The not-YAML
    // case is caught at its third line, where the list's indent drops.
    const BadPlan cases[] = {
        {"not YAML", "steps:\n  - wait: 1ms\n - wait: 2ms\n", 3, "", "not YAML: "},
        {"empty", "", 0, "", "the plan is empty"},
        {"no steps", "baud: 9600\n", 1, "steps", "a plan needs its steps"},
        {"steps not a list", "steps: 3\n", 1, "steps", "a plan's steps are a list"},
        {"an unknown plan field", "baud: 9600\nstepz: []\n", 2, "stepz",
         "unknown field; a plan takes name, baud, format, steps"},
        {"an unknown step field", "steps:\n  - request: read-holding 1 0 1\n    expct: {crc: ok}\n", 3, "expct",
         "unknown field; a step takes name, request, send, expect"},
        {"an unknown expectation", "steps:\n  - request: read-holding 1 0 1\n    expect: {regs: [1]}\n", 3,
         "expect.regs", "unknown field; expect takes bytes, registers"},
        {"a step that does nothing", "steps:\n  - wait: 1ms\n  - name: nothing\n", 3, "",
         "a step needs one of request, send, wait, set or repeat"},
        {"a step that does two things", "steps:\n  - request: read-holding 1 0 1\n    send: 01 03\n", 2, "send",
         "a step does one thing: request and send both given"},
        {"a field twice", "steps:\n  - name: a\n    name: b\n    wait: 1ms\n", 3, "name", "given twice"},
        {"a bad request", "steps:\n  - request: read-holding 1 0 126\n", 2, "request",
         "read-holding: COUNT takes 1 to 125"},
        {"a bad hex frame", "steps:\n  - send: 01 0x\n", 2, "send", "takes the frame as pairs"},
        {"a register that is no number",
         "steps:\n  - request: read-holding 1 0 2\n    expect:\n      registers: [1, x]\n", 4, "expect.registers[1]",
         "'x' is no register value (-32768 to 65535)"},
        {"a register past 16 bits", "steps:\n  - request: read-holding 1 0 1\n    expect: {registers: [65536]}\n", 3,
         "expect.registers[0]", "'65536' is no register value"},
        {"a range upside down",
         "steps:\n  - request: read-holding 1 0 1\n    expect: {registers: [{min: 5, max: 1}]}\n", 3,
         "expect.registers[0]", "min is above max"},
        {"a uint16 below 0", "steps:\n  - request: read-holding 1 0 1\n    expect: {values: {uint16: -1}}\n", 3,
         "expect.values.uint16", "'-1' is no uint16 value (0 to 65535)"},
        {"no such type", "steps:\n  - request: read-holding 1 0 2\n    expect: {values: {float33: 1}}\n", 3,
         "expect.values.float33", "no such type"},
        {"no such order", "steps:\n  - request: read-holding 1 0 2\n    expect: {values: {float32-abdc: 1}}\n", 3,
         "expect.values.float32-abdc", "no such order for float32; it is read in abcd, cdab, badc, dcba"},
        {"a bad coil", "steps:\n  - request: read-coils 1 0 3\n    expect: {coils: \"102\"}\n", 3, "expect.coils",
         "takes coils as 0 or 1, not '2'"},
        {"no such exception", "steps:\n  - request: read-coils 1 0 3\n    expect: {exception: bogus}\n", 3,
         "expect.exception", "takes a code from 1 to 255 or a name (illegal-function, "},
        {"silence and more", "steps:\n  - request: write-coil 0 0 on\n    expect: {silence: true, crc: ok}\n", 3,
         "expect.silence", "expects no answer at all"},
        {"a bad crc word", "steps:\n  - request: read-coils 1 0 3\n    expect: {crc: fine}\n", 3, "expect.crc",
         "takes ok or bad, not 'fine'"},
        {"a time without its unit", "steps:\n  - wait: 50\n", 2, "wait", "takes a time such as 50ms"},
        {"expect on a wait", "steps:\n  - wait: 5ms\n    expect: {crc: ok}\n", 2, "expect",
         "goes with request or send, not with wait"},
        {"a figure the exchange does not keep",
         "steps:\n  - request: read-coils 1 0 3\n    turnaround:\n      answer-after-dtr-down: {min: 0.1ms}\n", 4,
         "turnaround.answer-after-dtr-down", "cannot be checked yet: the exchange does not keep the time DTR dropped"},
        {"an unknown figure", "steps:\n  - request: read-coils 1 0 3\n    turnaround: {answer-soon: {max: 1ms}}\n", 3,
         "turnaround.answer-soon", "unknown figure"},
        {"a bad format", "format: 8X1\nsteps:\n  - wait: 1ms\n", 1, "format", "takes a frame shape such as 8N1"},
        {"a bad baud", "steps:\n  - set: {baud: fast}\n", 2, "set.baud", "takes a rate from 1 to 115200"},
        {"a rate the window does not offer", "baud: 19201\nsteps:\n  - wait: 1ms\n", 1, "baud",
         "'19201' is not one of the window's rates: 50, 75, 110, "},
        {"a broadcast read", "steps:\n  - wait: 1ms\n  - request: read-holding 0 0 10\n", 3, "request",
         "station 0 is a broadcast, which no station answers: read holding registers (function 3) asks one "
         "station, 1 to 247"},
        {"a broadcast read as bytes", "steps:\n  - send: 00 11\n", 2, "send",
         "station 0 is a broadcast, which no station answers: report server id (function 17)"},
        {"an empty set", "steps:\n  - set: {}\n", 2, "set", "takes a baud, a format or both"},
        {"a repeat never ended", "steps:\n  - wait: 1ms\n  - repeat: 2\n  - wait: 2ms\n", 3, "repeat",
         "no end closes it"},
        {"an end with no repeat", "steps:\n  - wait: 1ms\n  - end\n", 3, "end", "no repeat is open for it to end"},
        {"a repeat of nothing", "steps:\n  - repeat: 2\n  - end\n", 2, "repeat", "repeats no step"},
        {"more steps than a plan may run",
         "steps:\n  - repeat: 1000000\n  - repeat: 10\n  - wait: 0s\n  - wait: 0s\n  - end\n  - end\n", 2, "steps",
         "runs more than 10000000 steps with its repeats multiplied out"},
        {"repeats nested to 10^96",
         "steps:\n" +
             [] {
                 // Sixteen nested repeats of 1,000,000 multiply to 10^96, far past any 64-bit
                 // integer, yet the plan must still be refused at the cap.
                 std::string r;
                 for (int i = 0; i < 16; ++i) r += "  - repeat: 1000000\n";
                 return r;
             }() +
             "  - wait: 0s\n" +
             [] {
                 std::string r;
                 for (int i = 0; i < 16; ++i) r += "  - end\n";
                 return r;
             }(),
         2, "steps", "runs more than 10000000 steps"},
        {"a repeat count of 0", "steps:\n  - repeat: 0\n  - wait: 1ms\n  - end\n", 2, "repeat",
         "takes a count from 1 to 1000000, not '0'"},
        {"a word that is no step", "steps:\n  - wait: 1ms\n  - stop\n", 3, "", "a step is a map of fields"},
        {"a field with no value", "steps:\n  - request:\n", 2, "request", "has no value"},
    };
    for (const BadPlan& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ParsePlan(c.yaml, "bad.yaml");
            ADD_FAILURE() << "read as a plan";
        } catch (const EPlan& e) {
            // Each error carries its line and field apart from its text.
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.field(), c.field) << e.what();
            // rfind(x, 0) == 0 tests that the reason begins with x.
            EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << e.what();
            // what() begins "bad.yaml:LINE: FIELD: ", with the line left out when it is 0 and the
            // field when it is empty.
            const std::string where = "bad.yaml" + (c.line > 0 ? ":" + std::to_string(c.line) : std::string()) + ": ";
            EXPECT_EQ(std::string(e.what()).rfind(where + (c.field.empty() ? "" : c.field + ": "), 0), 0u) << e.what();
        }
    }
}

TEST(PlanParse, APlanMayRunTenMillionSteps) {
    const Plan p = ParsePlan("steps:\n  - repeat: 1000000\n  - repeat: 10\n  - wait: 0s\n  - end\n  - end\n", "t.yaml");
    // 1,000,000 × 10 × 1 = 10,000,000 runs, exactly the cap, is accepted.
    EXPECT_EQ(p.runs, 10'000'000);
}

TEST(PlanParse, AFileThatCannotBeReadIsNamed) {
    try {
        // The message is the path, then the system's text for the failed open.
        LoadPlan("/nonexistent/plan.yaml");
        ADD_FAILURE() << "read";
    } catch (const EPlan& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/plan.yaml: cannot be read: No such file or directory");
    }
}

// Each file a plan may name: read without blocking, refused unless it is a regular file under the
// size cap, and quoted in an error only where it is the user's own or anyone's to read.
TEST(PlanParse, FilesThatAreNoPlanAreRefusedAtOnce) {
    testing::TempDir dir;
    // The file is written before its mode is set, so it ends with the mode asked for.
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir.file(name);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string badKey = "secret: x\nsteps:\n  - wait: 1ms\n";
    // 600 nested brackets, past the reader's 500 levels.
    const std::string deep = "steps: " + std::string(600, '[') + std::string(600, ']') + "\n";
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the path to load; empty: this case cannot be made here
        std::string message;                // after the path
    };
    const Case cases[] = {
        {"a FIFO with no writer",
         [&] {
             const std::string p = dir.file("fifo.yaml");
             return ::mkfifo(p.c_str(), 0600) == 0 ? p : "";
         },
         ": is no regular file: a plan is a file of text"},
        {"a directory", [&] { return dir.file(""); }, ": is no regular file: a plan is a file of text"},
        {"above 1 MiB", [&] { return write("big.yaml", std::string((1 << 20) + 1, ' '), 0644); },
         ": is larger than 1 MiB"},
        {"the user's own file, readable by it alone", [&] { return write("own.yaml", badKey, 0600); },
         ":1: secret: unknown field; a plan takes name, baud, format, steps"},
        {"nested past the reader's limit", [&] { return write("deep.yaml", deep, 0644); },
         ":1: nested too deeply: the YAML reader's limit is 500 levels"},
        {"another user's file, reached by privilege through a link",
         [&] {
             // Giving a file to another user needs privilege. Without it, this case yields an
             // empty path and is passed over.
             const std::string target = write("root-only", badKey, 0600);
             const std::string link = dir.file("link.yaml");
             if (::chown(target.c_str(), 65534, 65534) != 0 || ::symlink(target.c_str(), link.c_str()) != 0)
                 return std::string();
             return link;
         },
         ": is no plan; its text is not shown, as the file is not yours and others may not read it"},
        {"a root-only file under sudo",
         [&] {
             // This case runs only as root: SUDO_UID names another user, so a root-owned 0600 file
             // does not count as the user's own.
             if (::getuid() != 0) return std::string();
             ::setenv("SUDO_UID", "65534", 1);
             return write("sudo.yaml", badKey, 0600);
         },
         ": is no plan; its text is not shown, as the file is not yours and others may not read it"},
    };
    // The destructor unsets SUDO_UID when the test ends, so the sudo case's variable does not
    // reach later tests.
    struct Unset {
        ~Unset() { ::unsetenv("SUDO_UID"); }
    } unset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        if (path.empty()) {
            // A case can go unmade only when the test runs without privilege.
            EXPECT_NE(::geteuid(), 0u) << "only a user without privilege cannot make this case";
            continue;
        }
        try {
            LoadPlan(path);
            ADD_FAILURE() << "read as a plan";
        } catch (const EPlan& e) {
            // Only the path and the message after it are compared; any text past that is not
            // checked.
            EXPECT_EQ(std::string(e.what()).substr(0, path.size() + c.message.size()), path + c.message);
        }
    }
}

TEST(PlanParse, FrameShapesAndDurations) {
    EXPECT_EQ(FrameShapeText(ParseFrameShape("7O2").value()), "7O2");
    EXPECT_EQ(FrameShapeText(ParseFrameShape("5N1.5").value()), "5N1.5");
    // 1.5 stop bits are taken only with 5 data bits, and 2 stop bits not with 5. A 9, an unknown
    // parity letter, a missing stop count and empty text are refused.
    for (const char* bad : {"8N1.5", "5N2", "9N1", "8X1", "8N", ""}) EXPECT_FALSE(ParseFrameShape(bad)) << bad;
    EXPECT_EQ(DurationText(50'000'000), "50 ms");
    EXPECT_EQ(DurationText(100'000), "100 \xC2\xB5s");
    EXPECT_EQ(DurationText(1'500'000'000), "1.5 s");
    const LineFormat asked = LineAskedFor(19200u, ParseFrameShape("8E1"), LineFormat{});
    // 115200 / 19200 = 6.
    EXPECT_EQ(asked.divisor, 6u);
    EXPECT_EQ(LineFormatText(asked), "19200 baud 8E1");
    // As Set programs it: truncated, not rounded.
    EXPECT_EQ(LineAskedFor(2000u, std::nullopt, LineFormat{}).divisor, 57u);
}

// The sweep takes its shapes in either case; a plan reads them the same way.
TEST(PlanParse, AShapeInSmallLettersIsTakenAsTheSweepTakesIt) {
    // The lower-case 8e1 and 7o2 are read as 8E1 and 7O2.
    const Plan p = ParsePlan("format: 8e1\nsteps:\n  - set: {baud: 9600, format: 7o2}\n", "plan.yaml");
    ASSERT_TRUE(p.shape);
    EXPECT_EQ(FrameShapeText(*p.shape), "8E1");
    ASSERT_EQ(p.steps.size(), 1u);
    ASSERT_TRUE(p.steps[0].shape);
    EXPECT_EQ(FrameShapeText(*p.steps[0].shape), "7O2");
}

}  // namespace
}  // namespace tarvix
