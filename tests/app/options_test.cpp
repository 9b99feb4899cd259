#include "app/options.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvix
