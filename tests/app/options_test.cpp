#include "app/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

TEST(Options, TheEmulatedPartIsA16550AUnlessChosen) {
    const std::pair<std::vector<std::string>, UartKind> table[] = {
        {{"--uart", "emulated"}, UartKind::U16550A},
        {{"--uart", "emulated", "--uart-model", "16450"}, UartKind::U16450},
        {{"--uart=emulated", "--uart-model=16550a"}, UartKind::U16550A},
        {{"--uart-model=16750", "--uart=emulated"}, UartKind::U16750},
    };
    for (const auto& [args, kind] : table) EXPECT_EQ(ParseOptions(args).uartModel, kind) << args.back();
    EXPECT_NE(UsageText().find("--uart-model 16450|16550a|16750"), std::string::npos);
    EXPECT_NE(UsageText().find("rtprio"), std::string::npos) << "how to grant the reader its priority";
}

TEST(Options, APtyOrDeviceLineHoldsBackUnlessAWireIsAskedFor) {
    const std::pair<std::vector<std::string>, Options::LineFlow> table[] = {
        {{"--uart", "emulated"}, Options::LineFlow::Hold},
        {{"--uart", "emulated", "--line-flow", "none"}, Options::LineFlow::None},
        {{"--uart=emulated", "--line=device", "--line-device=/dev/ttyUSB0", "--line-flow=hold"},
         Options::LineFlow::Hold},
    };
    for (const auto& [args, flow] : table) EXPECT_EQ(ParseOptions(args).lineFlow, flow) << args.back();
    EXPECT_NE(UsageText().find("--line-flow hold|none"), std::string::npos);
}

TEST(Options, TheDeviceLinesRs485ModeTakesOptionalDelays) {
    const std::vector<std::string> device = {"--uart=emulated", "--line=device", "--line-device=/dev/ttyUSB0"};
    struct Case {
        std::vector<std::string> more;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> delays;  // none: not asked
    };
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
        SCOPED_TRACE(c.more.empty() ? "none" : c.more[0]);
        ASSERT_EQ(o.lineRs485.has_value(), c.delays.has_value());
        if (c.delays) {
            EXPECT_EQ(o.lineRs485->beforeMs, c.delays->first);
            EXPECT_EQ(o.lineRs485->afterMs, c.delays->second);
        }
        if (c.more.size() == 2) {
            EXPECT_EQ(o.port, "2");
        }
    }
    EXPECT_NE(UsageText().find("--line-rs485[=BEFORE,AFTER]"), std::string::npos);
}

}  // namespace
}  // namespace tarvix
