// When a remote line connects again and what it tells of it, on times the test gives: the back-off
// grows until a connection has served, and a line that keeps breaking says so once a minute.
#include "line/reconnects.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1000 * kMs;

TEST(Reconnects, TheBackOffStartsAgainOnlyAfterAConnectionServedWithBytes) {
    struct Case {
        const char* what;
        std::int64_t lasted;
        bool carried;
        std::int64_t nextDelay;  // after two quick failures and this connection
    };
    const Case cases[] = {
        {"closed at once", 0, false, 400 * kMs},
        {"bytes, but closed within the while", Reconnects::kServedNs - 1, true, 400 * kMs},
        {"long, but nothing went either way", 60 * kS, false, 400 * kMs},
        {"served", Reconnects::kServedNs, true, Reconnects::kFirstDelayNs},
    };
    for (const Case& c : cases) {
        Reconnects r;
        EXPECT_EQ(r.nextDelayNs(), 100 * kMs) << c.what;
        EXPECT_EQ(r.nextDelayNs(), 200 * kMs) << c.what;
        r.connected(10 * kS);
        if (c.carried) r.carried();
        r.broke(10 * kS + c.lasted, "gone");
        EXPECT_EQ(r.nextDelayNs(), c.nextDelay) << c.what;
    }
    Reconnects r;
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 7; ++i) delays.push_back(r.nextDelayNs() / kMs);
    EXPECT_EQ(delays, (std::vector<std::int64_t>{100, 200, 400, 800, 1600, 2000, 2000}));
}

TEST(Reconnects, ALineThatKeepsBreakingSaysHowOftenOnceAMinute) {
    Reconnects r;
    std::vector<std::string> told;
    const auto keep = [&](const std::optional<std::string>& t) {
        if (t) told.push_back(*t);
    };
    const std::string why = "The port server at h:1 closed the connection";
    std::int64_t now = 0;
    // A flapping server: accepted and closed every two seconds for three minutes.
    for (; now < 180 * kS; now += 2 * kS) {
        r.connected(now);
        keep(r.due(now));
        keep(r.broke(now + kMs, why));
        keep(r.back("is back"));
    }
    EXPECT_EQ(told, (std::vector<std::string>{why + "; reconnecting", "is back",
                                              why + "; reconnected 31 times in the last minute",
                                              why + "; reconnected 30 times in the last minute"}))
        << "counted from the first break told, looked at each time a connection is made";
    // Then a quiet minute: the count of the last few, and the next break is told as it comes.
    told.clear();
    keep(r.due(now + 60 * kS));
    keep(r.due(now + 121 * kS));
    keep(r.broke(now + 122 * kS, why));
    keep(r.failed("refused"));
    keep(r.failed("refused"));
    keep(r.back("is back"));
    EXPECT_EQ(told, (std::vector<std::string>{why + "; reconnected 29 times in the last minute", why + "; reconnecting",
                                              "refused; still trying", "is back"}));
}

}  // namespace
}  // namespace tarvix
