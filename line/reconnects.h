// line: when a line whose far end went away tries again and what it says about it: a back-off that starts again only
// once a connection has served for a while, and notes that count the reconnects of a minute instead of telling each.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvix {

// A line's own terms; the remote line's by default.
struct ReconnectPolicy {
    std::int64_t firstDelayNs = 100'000'000;
    std::int64_t longestDelayNs = 2'000'000'000;
    // Whether the breaks of a busy minute are counted, not told each.
    bool countInMinute = true;
    // Said after what broke.
    const char* retrying = "reconnecting";
};

// Pure: the line hands it the time. A server that accepts and closes at once
// is tried ever more slowly, and a line that keeps breaking says so once a minute.
class Reconnects {
public:
    static constexpr std::int64_t kFirstDelayNs = ReconnectPolicy{}.firstDelayNs;
    static constexpr std::int64_t kLongestDelayNs = ReconnectPolicy{}.longestDelayNs;
    // A connection that lasted this long and carried bytes was a good one.
    static constexpr std::int64_t kServedNs = 5'000'000'000;
    static constexpr std::int64_t kWindowNs = 60'000'000'000;

    explicit Reconnects(ReconnectPolicy policy = {}) : policy_(policy), delayNs_(policy_.firstDelayNs) {}

    // The wait before the next attempt; each call doubles the one after it.
    std::int64_t nextDelayNs();
    void connected(std::int64_t nowNs);
    // Bytes went either way on the connection; any thread.
    void carried() { carried_.store(true, std::memory_order_relaxed); }

    // What to tell now, if anything. `why` is a whole sentence naming the server.
    std::optional<std::string> broke(std::int64_t nowNs, const std::string& why);
    // A connection is there again; `text` says so.
    std::optional<std::string> back(const std::string& text);
    // An attempt failed: told once for each outage of a quiet line.
    std::optional<std::string> failed(const std::string& why);
    // The count of the minute gone by, when it is due.
    std::optional<std::string> due(std::int64_t nowNs);

private:
    bool inWindow() const { return windowStartNs_.has_value(); }

    const ReconnectPolicy policy_;
    std::int64_t delayNs_;
    std::int64_t connectedNs_ = 0;
    std::atomic<bool> carried_{false};
    bool outageTold_ = false;
    // From the first break told, reconnects are counted, not told, until a minute passes without one.
    std::optional<std::int64_t> windowStartNs_;
    bool backTold_ = false;
    int count_ = 0;   // reconnects in the window
    int untold_ = 0;  // of them, those not told
    std::string lastWhy_;
};

}  // namespace tarvix
