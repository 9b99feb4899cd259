/*
 * Checks ParseOptions, which turns a command line into an Options value or throws an Exception
 * whose message says what is refused, together with UsageText and helpers such as FrameShapeText,
 * DecodeHexEntry and PortFileStem. Most tests parse a few accepted command lines and check the
 * fields they set, then walk a table that pairs each refused command line with its expected
 * message, compared exactly, by its start or as a fragment. Some tests write real files in a
 * temporary directory, because the parser reads ports files and refuses an output that names the
 * plan's file or another output's file. The UsageText checks pin spellings that the help text must
 * show.
 */
#include "app/options.h"

#include "frame/hex_entry.h"
#include "platform/errors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace tarvix {
namespace {

using Refusals = std::pair<std::vector<std::string>, std::string>;

// Each command line is refused with an error that begins with its message.
template <std::size_t N>
void ExpectRefused(const Refusals (&refused)[N]) {
    // Each command line must throw; a parse that returns is a failure, named by its last argument.
    for (const auto& [args, message] : refused) {
        try {
            ParseOptions(args);
            ADD_FAILURE() << "taken: " << args.back();
        } catch (const Exception& e) {
            // Only the first message.size() characters are compared, so the tail of a message,
            // such as a list of choices, may change; a shorter message fails because substr then
            // returns all of it.
            EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << e.what();
        }
    }
}

// --format takes a shape as --scan-formats does, in any case; a broadcast read never leaves.
TEST(Options, TheFormatEachSetProgramsAndTheBroadcastDelay) {
    // A lower-case shape is taken and printed upper case: "8e1" gives "8E1".
    const Options o = ParseOptions({"--format", "8e1", "--broadcast-delay", "250"});
    ASSERT_TRUE(o.format);
    EXPECT_EQ(FrameShapeText(*o.format), "8E1");
    EXPECT_EQ(o.broadcastDelayMs, 250);
    // Without --format the optional stays empty.
    EXPECT_FALSE(ParseOptions({}).format);
    // A delay of 0 is refused, and so is any read sent to station 0, because no station answers a
    // broadcast.
    const Refusals refused[] = {
        {{"--format", "8X1"}, "--format: '8X1' is no frame shape"},
        {{"--broadcast-delay", "0"}, "--broadcast-delay"},
        {{"--no-window", "--request", "read-holding 0 0 10"},
         "--request: station 0 is a broadcast, which no station answers: read holding registers (function 3)"},
        {{"--no-window", "--request", "read-id 0"}, "--request: station 0 is a broadcast"},
    };
    ExpectRefused(refused);
    // A write may go to station 0: "write-multiple 0 0 1 2" gives station 00, function 10 (hex),
    // start 00 00, count 00 02 for the two values, byte count 04, then the values 00 01 and 00 02.
    EXPECT_EQ(ParseOptions({"--no-window", "--request", "write-multiple 0 0 1 2"}).send,
              "00 10 00 00 00 02 04 00 01 00 02");
}

TEST(Options, TheEmulatedPartIsA16550AUnlessChosen) {
    // 16550A is the default for an emulated part; --uart-model may come before --uart, the "="
    // form is taken, and "16550a" is lower case.
    const std::pair<std::vector<std::string>, UartKind> table[] = {
        {{"--uart", "emulated"}, UartKind::U16550A},
        {{"--uart", "emulated", "--uart-model", "16450"}, UartKind::U16450},
        {{"--uart=emulated", "--uart-model=16550a"}, UartKind::U16550A},
        {{"--uart-model=16750", "--uart=emulated"}, UartKind::U16750},
    };
    // The last argument labels each case in a failure message.
    for (const auto& [args, kind] : table) EXPECT_EQ(ParseOptions(args).uartModel, kind) << args.back();
    EXPECT_NE(UsageText().find("--uart-model 16450|16550a|16750"), std::string::npos);
    EXPECT_NE(UsageText().find("rtprio"), std::string::npos) << "how to grant the reader its priority";
}

TEST(Options, APtyOrDeviceLineHoldsBackUnlessAWireIsAskedFor) {
    // An emulated part's line holds back by default; it runs without flow control only when "none"
    // is asked for.
    const std::pair<std::vector<std::string>, LineFlow> table[] = {
        {{"--uart", "emulated"}, LineFlow::Hold},
        {{"--uart", "emulated", "--line-flow", "none"}, LineFlow::None},
        {{"--uart=emulated", "--line=device", "--line-device=/dev/ttyUSB0", "--line-flow=hold"}, LineFlow::Hold},
    };
    for (const auto& [args, flow] : table) EXPECT_EQ(ParseOptions(args).lineFlow, flow) << args.back();
    EXPECT_NE(UsageText().find("--line-flow hold|none"), std::string::npos);
}

TEST(Options, ARemoteLineNeedsItsAddressAndTheAddressItsLine) {
    const Options rfc = ParseOptions({"--uart", "emulated", "--line", "rfc2217", "--line-address", "pi:7001"});
    EXPECT_EQ(rfc.line, LineKind::Rfc2217);
    EXPECT_EQ(rfc.lineAddress, "pi:7001");
    // An IPv6 host is written in brackets before its port.
    EXPECT_EQ(ParseOptions({"--uart=emulated", "--line=tcp", "--line-address=[::1]:502"}).line, LineKind::Tcp);
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--uart", "emulated", "--line", "rfc2217"}, "--line rfc2217 needs --line-address HOST:PORT"},
        {{"--uart", "emulated", "--line", "tcp"}, "--line tcp needs --line-address HOST:PORT"},
        {{"--uart", "emulated", "--line-address", "pi:7001"},
         "--line-address needs --uart emulated with --line rfc2217 or --line tcp"},
        {{"--uart", "emulated", "--line", "tcp", "--line-address", "pi"},
         "--line-address takes HOST:PORT (such as 192.168.1.20:7001 or [fe80::1]:7001), not 'pi'"},
    };
    // These messages are compared whole, and any std::exception counts as a refusal.
    for (const auto& [args, message] : refused) {
        try {
            ParseOptions(args);
            ADD_FAILURE() << "taken: " << args.back();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_NE(UsageText().find("--line-address HOST:PORT"), std::string::npos);
}

TEST(Options, TheDeviceLinesRs485ModeTakesOptionalDelays) {
    // Each case adds its own arguments to these three.
    const std::vector<std::string> device = {"--uart=emulated", "--line=device", "--line-device=/dev/ttyUSB0"};
    struct Case {
        std::vector<std::string> more;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> delays;  // none: not asked
    };
    // A delay pair is taken only after '='; with "--line-rs485" "2", the 2 is a separate argument,
    // so it becomes the port and the delays stay 0,0.
    const Case table[] = {
        {{}, std::nullopt},
        {{"--line-rs485"}, std::pair{0u, 0u}},
        {{"--line-rs485=3,1"}, std::pair{3u, 1u}},
        {{"--line-rs485=0,1000"}, std::pair{0u, 1000u}},
        {{"--line-rs485", "2"}, std::pair{0u, 0u}},  // no value without '=': "2" is the port
    };
    for (const Case& c : table) {
        std::vector<std::string> args = device;
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Options o = ParseOptions(args);
        // Labels each case's failures with its first added argument, or "none".
        SCOPED_TRACE(c.more.empty() ? "none" : c.more[0]);
        ASSERT_EQ(o.lineRs485.has_value(), c.delays.has_value());
        if (c.delays) {
            EXPECT_EQ(o.lineRs485->beforeMs, c.delays->first);
            EXPECT_EQ(o.lineRs485->afterMs, c.delays->second);
        }
        // Only the last case has two added arguments, and its stray value must land in port.
        if (c.more.size() == 2) {
            EXPECT_EQ(o.port, "2");
        }
    }
    EXPECT_NE(UsageText().find("--line-rs485[=BEFORE,AFTER]"), std::string::npos);
}

TEST(Options, TheLogAndTheHeadlessExchange) {
    // The frame gap "1750us" is a time, so inCharacters is false.
    const Options o = ParseOptions({"--no-window", "--send", "01 03 00 00 00 0A", "--repeat", "3", "--interval=250",
                                    "--reply-timeout", "400", "--log-format", "jsonl", "--frame-gap", "1750us"});
    EXPECT_TRUE(o.noWindow);
    EXPECT_EQ(o.repeat, 3);
    EXPECT_EQ(o.intervalMs, 250);
    EXPECT_EQ(o.replyTimeoutMs, 400);
    EXPECT_TRUE(o.logJsonl);
    ASSERT_TRUE(o.frameGap);
    EXPECT_FALSE(o.frameGap->inCharacters);
    // "-" alone is a valid log path.
    EXPECT_EQ(ParseOptions({"--log", "-"}).log, "-");

    // These messages only need to contain the fragment; "--send: " checks just the option's
    // prefix.
    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"--no-window"}, "--no-window needs --send HEX"},
        {{"--no-window", "--send", "01 0G"}, "--send: "},
        {{"--send", "01", "--repeat", "2"}, "--repeat needs --no-window"},
        {{"--no-window", "--send", "01", "--repeat", "0"}, "--repeat takes a whole number from 1"},
        {{"--no-window", "--send", "01", "--interval", "-5"}, "--interval takes a whole number"},
        {{"--no-window", "--send", "01", "--log", "file.log"}, "--log takes only - with it"},
        {{"--no-window", "--send", "01", "--startup-time"}, "--startup-time needs the window"},
        {{"--log-format", "jsonl"}, "--log-format needs --log or --no-window"},
        {{"--log", "-", "--log-format", "csv"}, "--log-format takes text or jsonl"},
        {{"--log", "-", "--frame-gap", "soon"}, "--frame-gap"},
        {{"--log", ""}, "--log needs a path"},
    };
    for (const auto& [args, message] : refused) {
        try {
            ParseOptions(args);
            ADD_FAILURE() << args.front() << " was taken";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    EXPECT_NE(UsageText().find("--no-window --send '01 03 00 00 00 0A'"), std::string::npos) << "an example";
}

TEST(Options, APlanRunsHeadlessUnlessTheFrameViewShowsItsSteps) {
    // A plan with a report runs without the window even though --no-window is not given, and sets
    // no --send frame.
    const Options ci = ParseOptions({"--plan", "device.yaml", "--report", "results.xml", "--reply-timeout", "300"});
    EXPECT_EQ(ci.plan, "device.yaml");
    EXPECT_EQ(ci.report, "results.xml");
    EXPECT_TRUE(ci.noWindow);
    EXPECT_FALSE(ci.send);
    // --frames keeps the window for a plan.
    const Options window = ParseOptions({"--plan=device.yaml", "--frames", "--reply-timeout=300"});
    EXPECT_FALSE(window.noWindow);
    // Giving --no-window with a plan is taken too.
    EXPECT_TRUE(ParseOptions({"--no-window", "--plan", "p.yaml", "--log-format", "jsonl"}).noWindow);

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--plan", "p.yaml", "--send", "01 03"}, "--send and --plan both say what to send; give one"},
        {{"--plan", "p.yaml", "--request", "read-holding 1 0 1"},
         "--request and --plan both say what to send; give one"},
        {{"--plan", "p.yaml", "--repeat", "2"},
         "--repeat goes with --send or --request; a plan repeats with its own repeat steps"},
        {{"--report", "r.xml"}, "--report needs --plan FILE"},
        {{"--no-window", "--send", "01", "--report", "r.xml"}, "--report needs --plan FILE"},
        {{"--plan", "p.yaml", "--frames", "--report", "r.xml"},
         "--report needs the plan run without the window: --plan without --frames"},
        {{"--plan", "p.yaml", "--no-window", "--frames"}, "--frames needs the window"},
        {{"--plan", ""}, "--plan needs a path"},
        {{"--plan", "p.yaml", "--log", "run.log"},
         "a plan run without the window prints the log on standard output; --log takes only - with it"},
        {{"--plan", "p.yaml", "--report="}, "--report needs a path"},
        {{"--reply-timeout", "300"}, "--reply-timeout needs --no-window"},
    };
    for (const auto& [args, message] : refused) {
        try {
            ParseOptions(args);
            ADD_FAILURE() << "taken: " << args.back();
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_NE(UsageText().find("--plan device.yaml --report results.xml"), std::string::npos) << "the CI example";
}

// An output never names the plan or another output, by any spelling: a second path, a link, a
// hard link, or one file that is not there yet.
TEST(Options, NoOutputNamesThePlanOrAnotherOutput) {
    // Real files are needed: a symbolic link and a hard link must be made to the plan.
    testing::TempDir dir;
    const std::string plan = dir.file("plan.yaml"), link = dir.file("link.xml"), hard = dir.file("hard.xml");
    std::ofstream(plan) << "steps:\n  - wait: 1ms\n";
    // The symbolic link and the hard link both reach the plan's file, so each must be refused as
    // the plan.
    ASSERT_EQ(::symlink(plan.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(plan.c_str(), hard.c_str()), 0);
    // x is never created here, and "sub" in the spelled path is never made; the clash must be
    // found all the same.
    const std::string x = dir.file("x"), spelled = dir.file("") + "./sub/../plan.yaml";
    const std::string clash = ": an output never replaces the plan or another output";
    // Each message gives the later option with its text as typed, then the option it clashes with
    // and its text, then the shared tail.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--plan", plan, "--report", plan}, "--report " + plan + " names the same file as --plan " + plan + clash},
        {{"--plan", plan, "--report", spelled},
         "--report " + spelled + " names the same file as --plan " + plan + clash},
        {{"--plan", plan, "--report", link}, "--report " + link + " names the same file as --plan " + plan + clash},
        {{"--plan", plan, "--report", hard}, "--report " + hard + " names the same file as --plan " + plan + clash},
        {{"--uart", "emulated", "--plan", plan, "--trace-vcd", plan},
         "--trace-vcd " + plan + " names the same file as --plan " + plan + clash},
        {{"--uart", "emulated", "--plan", plan, "--trace-vcd", x, "--report", x},
         "--trace-vcd " + x + " names the same file as --report " + x + clash},
        {{"--uart", "emulated", "--plan", plan, "--frames", "--log", plan},
         "--log " + plan + " names the same file as --plan " + plan + clash},
        {{"--uart", "emulated", "--log", x, "--trace-vcd", x},
         "--trace-vcd " + x + " names the same file as --log " + x + clash},
        {{"--uart", "emulated", "--no-window", "--request", "read-holding 1 0 1", "--poll", "100", "--trace-vcd", x,
          "--csv", x},
         "--csv " + x + " names the same file as --trace-vcd " + x + clash},
    };
    for (const auto& [args, message] : refused) {
        try {
            ParseOptions(args);
            ADD_FAILURE() << "taken: " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Different paths are taken even when y does not exist yet.
    const Options apart =
        ParseOptions({"--uart", "emulated", "--plan", plan, "--report", x, "--trace-vcd", dir.file("y")});
    EXPECT_EQ(apart.report, x);
}

TEST(Options, SendIsTakenOnlyAsWholePairsOfHexDigits) {
    // Each separator the window's hex entry skips, and no other, is taken between pairs.
    for (const char separator : kHexEntrySeparators) {
        const std::string hex = std::string("01") + separator + "02" + separator;
        const Options o = ParseOptions({"--no-window", "--send", hex});
        // The frame is kept as typed, not rewritten.
        ASSERT_EQ(o.send, hex);
        SendBufferArray buffer{};
        std::int32_t count = 0;
        DecodeHexEntry(*o.send, buffer, count);
        EXPECT_EQ(count, 2) << hex;
    }
    // Mixed separators, a leading '$' among them, are taken with the window too.
    EXPECT_EQ(ParseOptions({"--send", "$01,03;00/00|0A"}).send, "$01,03;00/00|0A") << "with the window too";

    // Positions count bytes from 1: in "01 0G" the G is at 5, in "ABC" the lone C is at 3. Tab and
    // byte 0xFF are quoted as escapes. 2 * 499 'A's make 499 bytes, one more than the 498 allowed.
    const std::pair<std::string, const char*> refused[] = {
        {"ABC", "the digit 'C' at position 3 has no second digit"},
        {"01 0", "the digit '0' at position 4 has no second digit"},
        {"1 23", "the digit '1' at position 1 has no second digit"},
        {"0", "the digit '0' at position 1 has no second digit"},
        {"", "the frame is empty"},
        {" ,;$ ", "the frame is empty"},
        {"01 0G", "'G' at position 5 is no hexadecimal digit or separator"},
        {"$GG", "'G' at position 2 is no hexadecimal digit or separator"},
        {"0x01", "'x' at position 2 is no hexadecimal digit or separator"},
        {"01-02", "'-' at position 3 is no hexadecimal digit or separator"},
        {"01\t02", "'\\x09' at position 3 is no hexadecimal digit"},
        {"01 \xEF\xBC\x91\xEF\xBC\x92", "'\xEF\xBC\x91' at position 4 is no hexadecimal digit"},
        {"01 é", "'é' at position 4 is no hexadecimal digit"},
        {"01\xFF", "'\\xFF' at position 3 is no hexadecimal digit"},
        {std::string(2 * 499, 'A'), "longer than 498 bytes"},
    };
    for (const auto& [hex, message] : refused) {
        // Each refusal must hold both with and without the window.
        for (const bool window : {false, true}) {
            std::vector<std::string> args = {"--send", hex};
            if (!window) args.push_back("--no-window");
            try {
                ParseOptions(args);
                ADD_FAILURE() << "'" << hex << "' was taken";
            } catch (const Exception& e) {
                // rfind with start 0 returns 0 only when the message begins with "--send: ".
                EXPECT_EQ(std::string(e.what()).rfind("--send: ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            }
        }
    }
}

TEST(Options, ARequestByFieldsBecomesTheHexToSend) {
    // Fields become hex bytes: station 17 is 11, function 03, start 00 00, count 00 0A; 0xBEEF is
    // taken as a value; raw function 65 is 41; report-id to station 247 gives F7 11.
    const std::pair<std::vector<std::string>, std::string> table[] = {
        {{"--request", "read-holding 17 0 10"}, "11 03 00 00 00 0A"},
        {{"--request=write-single 1 3 0xBEEF"}, "01 06 00 03 BE EF"},
        {{"--no-window", "--request", "raw 1 65 00 13"}, "01 41 00 13"},
        {{"--request", "report-id 247", "--no-window"}, "F7 11"},
    };
    for (const auto& [args, hex] : table) {
        const Options o = ParseOptions(args);
        EXPECT_EQ(o.send, hex) << args[0];
        // Every accepted request also keeps its parsed form in request.
        ASSERT_TRUE(o.request);
    }
    EXPECT_FALSE(ParseOptions({}).request);
    // A read asks for 1 to 125 registers; 126 is refused. --send and --request clash in either
    // order.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--request", "read-holding 17 0 126"}, "--request: read-holding: COUNT takes 1 to 125 registers, not '126'"},
        {{"--request", "read-everything 1"}, "--request: 'read-everything' is no request: the functions are"},
        {{"--request", ""}, "--request: a request starts with its function"},
        {{"--request"}, "option --request needs a value"},
        {{"--send", "01 03", "--request", "report-id 1"}, "--send and --request both give the frame to send"},
        {{"--request", "report-id 1", "--send", "01 03"}, "--send and --request both give the frame to send"},
        {{"--no-window", "--repeat", "2"}, "--no-window needs --send HEX or --request REQUEST"},
    };
    ExpectRefused(refused);
    EXPECT_NE(UsageText().find("--request REQUEST"), std::string::npos);
    EXPECT_NE(UsageText().find("read-write STATION RADDR RCOUNT WADDR VALUE..."), std::string::npos);
}

TEST(Options, TheSweepAndItsLists) {
    // Defaults: the window's rates, 247 stations, a 50 ms latency in nanoseconds, and a quicker 10
    // ms first pass.
    const Options d = ParseOptions({"--no-window", "--scan"});
    EXPECT_TRUE(d.scan);
    EXPECT_EQ(d.scanSettings.rates, ScanDefaultRates());
    EXPECT_EQ(d.scanSettings.stations.size(), 247u);
    EXPECT_EQ(d.scanSettings.latencyNs, 50'000'000);
    EXPECT_FALSE(d.scanSettings.firstOnly);
    EXPECT_EQ(d.scanSettings.quickLatencyNs, std::optional<std::int64_t>(10'000'000));
    EXPECT_EQ(d.scanSettings.order, ScanOrderKind::Likely);
    EXPECT_FALSE(d.scanSettings.allSettings);
    const Options both = ParseOptions({"--no-window", "--scan", "--scan-order", "rates", "--scan-all-settings"});
    EXPECT_EQ(both.scanSettings.order, ScanOrderKind::Rates);
    EXPECT_TRUE(both.scanSettings.allSettings);
    // "0,248-250" takes the single station 0 and both ends of the range; 200 ms becomes
    // 200'000'000 ns.
    const Options o = ParseOptions({"--no-window", "--scan", "--scan-rates", "19200,9600", "--scan-formats=8E1,7O2",
                                    "--scan-stations", "0,248-250", "--scan-first", "--scan-latency", "200",
                                    "--log-format", "jsonl"});
    EXPECT_EQ(o.scanSettings.rates, (std::vector<std::uint32_t>{19200, 9600}));
    ASSERT_EQ(o.scanSettings.shapes.size(), 2u);
    EXPECT_EQ(FrameShapeText(o.scanSettings.shapes[1]), "7O2");
    EXPECT_EQ(o.scanSettings.stations, (std::vector<std::uint8_t>{0, 248, 249, 250}));
    EXPECT_TRUE(o.scanSettings.firstOnly);
    EXPECT_EQ(o.scanSettings.latencyNs, 200'000'000);
    EXPECT_FALSE(o.scanSettings.quickLatencyNs) << "a latency given is one pass";
    EXPECT_TRUE(o.logJsonl);
    // The latency runs from 0 to 10000, so 10001 is refused; 14400 is not among the window's
    // rates.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--scan"}, "--scan needs --no-window (with the window, the frame view's Sweep tab sweeps)"},
        {{"--no-window", "--scan-first", "--send", "01"}, "--scan-first needs --scan"},
        {{"--no-window", "--scan", "--send", "01"}, "--send and --scan are two runs; give one"},
        {{"--no-window", "--scan", "--request", "report-id 1"}, "--request and --scan are two runs; give one"},
        {{"--no-window", "--scan", "--repeat", "2"}, "--repeat goes with --send or --request"},
        {{"--no-window", "--scan", "--reply-timeout", "200"}, "--reply-timeout goes with --send or --request"},
        {{"--no-window", "--scan", "--scan-rates", "9600,14400"}, "--scan-rates: '14400' is not one of the window's"},
        {{"--no-window", "--scan", "--scan-formats", "8N1,9N1"}, "--scan-formats: '9N1' is no frame shape"},
        {{"--no-window", "--scan", "--scan-stations", "1-256"}, "--scan-stations: '1-256' is no station or range"},
        {{"--no-window", "--scan", "--scan-latency", "10001"}, "--scan-latency takes a whole number from 0 to 10000"},
        {{"--no-window", "--scan", "--scan-order", "random"}, "--scan-order takes likely or rates, not 'random'"},
        {{"--no-window", "--scan-all-settings", "--send", "01"}, "--scan-all-settings needs --scan"},
    };
    ExpectRefused(refused);
    EXPECT_NE(UsageText().find("--scan-stations RANGE"), std::string::npos);
}

TEST(Options, ValuesListsTheTypesRegistersAreReadAs) {
    // With no --values, the list is DefaultValueTypes.
    EXPECT_EQ(ParseOptions({}).values, DefaultValueTypes());
    EXPECT_EQ(ParseOptions({"--log", "-", "--values", "float32,int64"}).values,
              (ValueTypes{ValueType::Float32, ValueType::Int64}));
    EXPECT_EQ(ParseOptions({"--no-window", "--send", "01", "--values=hex"}).values, ValueTypes{ValueType::Hex});
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--log", "-", "--values", "float"}, "--values: 'float' is no value type: the types are int16,uint16,hex,"},
        {{"--log", "-", "--values", ""}, "--values: '' is no value type"},
        {{"--log", "-", "--values", "int16,,hex"}, "--values: '' is no value type"},
        {{"--values", "int16"}, "--values needs --log or --no-window"},
    };
    ExpectRefused(refused);
    EXPECT_NE(UsageText().find("--values LIST"), std::string::npos);
    EXPECT_NE(UsageText().find("GHEFCDAB"), std::string::npos);
    // The plans' names, in any case: the type for the log, the order for a poll.
    const Options named = ParseOptions({"--log", "-", "--values", "Float32-CDAB,UINT16"});
    EXPECT_EQ(named.values, (ValueTypes{ValueType::Float32, ValueType::Uint16}));
    EXPECT_EQ(named.valueChoices, (std::vector<ValueChoice>{{ValueType::Float32, "CDAB"}, {ValueType::Uint16, ""}}));
}

TEST(Options, APollRepeatsARequestAndItsCsvKeepsTheAnswers) {
    // A poll repeats a register read every 250 ms, and its CSV reads the values as float32 in CDAB
    // order.
    const Options o = ParseOptions({"--no-window", "--request", "read-holding 1 16 2", "--poll", "250", "--csv",
                                    "out.csv", "--values", "float32-cdab"});
    EXPECT_EQ(o.pollMs, 250);
    EXPECT_EQ(o.csv, "out.csv");
    // Without --no-window a poll is taken, but a CSV is not.
    EXPECT_EQ(ParseOptions({"--request", "read-input 1 0 1", "--poll=100"}).pollMs, 100) << "the window's Trend tab";
    // The poll period runs from 10 to 3600000 ms, so 5 is refused; it must not be given together
    // with --interval.
    const Refusals refused[] = {
        {{"--no-window", "--send", "01 03 00 00 00 01", "--poll", "100"}, "--poll needs --request, not --send"},
        {{"--poll", "100"}, "--poll needs --request REQUEST"},
        {{"--no-window", "--request", "read-holding 1 0 1", "--csv", "a.csv"}, "--csv needs --poll MS"},
        {{"--request", "read-holding 1 0 1", "--poll", "100", "--csv", "a.csv"}, "--csv needs --no-window"},
        {{"--no-window", "--request", "read-coils 1 0 8", "--poll", "100", "--csv", "a.csv"},
         "--csv needs --request with a register read"},
        {{"--request", "write-single 1 0 5", "--poll", "100"}, "--poll needs --request with a register read"},
        {{"--no-window", "--request", "read-holding 1 0 1", "--poll", "100", "--interval", "5"},
         "--poll and --interval both give the time"},
        {{"--request", "read-holding 1 0 1", "--poll", "5"}, "--poll takes a whole number from 10 to 3600000"},
        {{"--no-window", "--request", "read-holding 1 0 1", "--poll", "100", "--csv="}, "--csv needs a path"},
    };
    ExpectRefused(refused);
    EXPECT_NE(UsageText().find("--poll MS"), std::string::npos);
}

}  // namespace
}  // namespace tarvix

namespace tarvix {
namespace {

// Several ports: given again, or in a file with names; each line of a file's refusal is named.
TEST(Options, SeveralPortsFromTheCommandLineOrAFile) {
    testing::TempDir dir;
    const std::string file = dir.file("rack.txt");
    std::ofstream(file) << "# the rack\nmeter-1 /dev/ttyUSB0\n\n/dev/ttyUSB1   # by its path\nmeter-3 /dev/ttyUSB2\n";
    const std::vector<std::string> device = {"--uart", "emulated", "--line", "device", "--plan", "p.yaml"};
    std::vector<std::string> args = device;
    args.insert(args.end(), {"--ports", file});
    const Options o = ParseOptions(args);
    ASSERT_EQ(o.ports.size(), 3u);
    EXPECT_EQ(o.ports[0].name, "meter-1");
    EXPECT_EQ(o.ports[0].where, "/dev/ttyUSB0");
    EXPECT_EQ(o.ports[1].name, "/dev/ttyUSB1") << "unnamed, a port is called by its path";
    EXPECT_EQ(o.ports[1].line, 4);
    // As these three cases show, a stem drops the "/dev/" part and puts '_' for '/' and ':'.
    EXPECT_EQ(PortFileStem(o.ports[1].name), "ttyUSB1");
    EXPECT_EQ(PortFileStem("/dev/pts/7"), "pts_7");
    EXPECT_EQ(PortFileStem("127.0.0.1:2001"), "127.0.0.1_2001");

    args = device;
    args.insert(args.end(), {"--line-device", "/dev/ttyUSB0", "--line-device", "/dev/ttyUSB1"});
    // Two --line-device options give two ports; the second no longer replaces the first.
    EXPECT_EQ(ParseOptions(args).ports.size(), 2u) << "the last no longer wins";
    args = device;
    args.insert(args.end(), {"--line-device", "/dev/ttyUSB0"});
    // A single --line-device gives no ports list, since it runs as one line.
    EXPECT_TRUE(ParseOptions(args).ports.empty()) << "one port is the run of one line, as before";
    args.insert(args.end(), {"--report-dir", dir.file("")});
    // With --report-dir, the single line becomes one port, so there is a port to name each report
    // after.
    EXPECT_EQ(ParseOptions(args).ports.size(), 1u) << "a report a port: the one line is a port";
    const std::vector<std::string> remote = {"--uart", "emulated", "--line", "rfc2217", "--no-window", "--send", "01"};
    args = remote;
    // Repeated addresses are kept in the order given.
    args.insert(args.end(), {"--line-address", "127.0.0.1:2001", "--line-address", "127.0.0.1:2002"});
    EXPECT_EQ(ParseOptions(args).ports[1].where, "127.0.0.1:2002");
    EXPECT_NE(UsageText().find("--ports FILE"), std::string::npos);
    EXPECT_NE(UsageText().find("The window shows one port: several run\n                          without it"),
              std::string::npos);
}

TEST(Options, SeveralPortsRefusedWithTheirReason) {
    testing::TempDir dir;
    // Writes the file and returns a device plan command line that names it in --ports.
    const auto withFile = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
        return std::vector<std::string>{"--uart", "emulated", "--line",  "device",
                                        "--plan", "p.yaml",   "--ports", dir.file(name)};
    };
    std::string many;
    for (int i = 0; i < 65; ++i) many += "/dev/ttyUSB" + std::to_string(i) + "\n";
    const std::vector<std::string> two = {"--uart",        "emulated",     "--line",        "device",
                                          "--line-device", "/dev/ttyUSB0", "--line-device", "/dev/ttyUSB1"};
    const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Each file refusal names the file and the line it is about, with the earlier line for
    // duplicates; the "stems" case clashes because /dev/pts/1 and pts_1 both give the file name
    // pts_1.
    const Refusals refused[] = {
        {withFile("three.txt", "a /dev/ttyUSB0\nb c /dev/ttyUSB1\n"),
         dir.file("three.txt") + ":2: a line holds a port, or a name and a port, not 3 fields"},
        {withFile("name.txt", "\n\nmeter/3 /dev/ttyUSB0\n"),
         dir.file("name.txt") + ":3: the name 'meter/3' may hold only letters, digits, '.', '_' and '-'"},
        {withFile("path.txt", "meter ttyUSB0\n"), dir.file("path.txt") + ":1: 'ttyUSB0' is no device path"},
        {withFile("twice.txt", "a /dev/ttyUSB0\nb /dev/ttyUSB0\n"),
         dir.file("twice.txt") + ":2: the port '/dev/ttyUSB0' is given twice (first on line 1)"},
        {withFile("names.txt", "a /dev/ttyUSB0\n# b\na /dev/ttyUSB1\n"),
         dir.file("names.txt") + ":3: the name 'a' is given twice (first on line 1)"},
        {withFile("stems.txt", "/dev/pts/1\npts_1 /dev/ttyUSB1\n"),
         dir.file("stems.txt") + ":2: the ports '/dev/pts/1' and 'pts_1' would share the file name 'pts_1'"},
        {withFile("empty.txt", "# nothing\n\n"), dir.file("empty.txt") + ": names no port"},
        {withFile("many.txt", many), dir.file("many.txt") + ":65: more than 64 ports: one run takes at most 64"},
        {{"--uart", "emulated", "--line", "device", "--plan", "p", "--ports", dir.file("none.txt")},
         "the ports file '" + dir.file("none.txt") + "' cannot be read"},
        {{"--uart", "emulated", "--line", "pty", "--plan", "p", "--ports", dir.file("three.txt")},
         "--ports needs --uart emulated with --line device, or --line rfc2217 or --line tcp"},
        {plus(two, {"--send", "01"}), "several ports run without the window, which shows one: give --no-window"},
        {plus(two, {"--plan", "p", "--frames"}), "several ports run without the window"},
        {plus(two, {"--no-window", "--request", "read-holding 1 0 1", "--poll", "100", "--csv", "c.csv"}),
         "--csv takes one port"},
        {plus(two, {"--plan", "p", "--trace-vcd", "t.vcd"}), "--trace-vcd takes one port"},
        {plus(two, {"--plan", "p", "--log", dir.file("rack.txt")}),
         "--log with several ports takes - or a directory DIR/ for one log a port"},
        {plus(two, {"--plan", "p", "--report", "r.xml", "--report-dir", dir.file("")}),
         "--report and --report-dir both say where the report goes; give one"},
        {plus(two, {"--no-window", "--send", "01", "--report-dir", dir.file("")}), "--report-dir needs --plan FILE"},
        {plus(two, {"--ports", dir.file("three.txt")}), "--ports and --line-device both name the ports"},
        {{"--uart", "emulated", "--plan", "p", "--report-dir", dir.file("")}, "--report-dir needs the ports it writes"},
    };
    ExpectRefused(refused);
}

}  // namespace
}  // namespace tarvix
