#include "app/options.h"

#include "platform/errors.h"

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

TEST(Options, TheLogAndTheHeadlessExchange) {
    const Options o = ParseOptions({"--no-window", "--send", "01 03 00 00 00 0A", "--repeat", "3", "--interval=250",
                                    "--reply-timeout", "400", "--log-format", "jsonl", "--frame-gap", "1750us"});
    EXPECT_TRUE(o.noWindow);
    EXPECT_EQ(o.repeat, 3);
    EXPECT_EQ(o.intervalMs, 250);
    EXPECT_EQ(o.replyTimeoutMs, 400);
    EXPECT_TRUE(o.logJsonl);
    ASSERT_TRUE(o.frameGap);
    EXPECT_FALSE(o.frameGap->inCharacters);
    EXPECT_EQ(ParseOptions({"--log", "-"}).log, "-");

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

}  // namespace
}  // namespace tarvix
