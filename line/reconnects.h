// line: when a remote line connects again and what it says about it: a back-off that starts again only once a
// connection has served for a while, and notes that count the reconnects of a minute instead of telling each one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvix {

// Pure: the line hands it the time. A server that accepts and closes at once
// is tried ever more slowly, and a line that keeps breaking says so once a minute.
class Reconnects {
public:
    static constexpr std::int64_t kFirstDelayNs = 100'000'000;
    static constexpr std::int64_t kLongestDelayNs = 2'000'000'000;
    // A connection that lasted this long and carried bytes was a good one.
    static constexpr std::int64_t kServedNs = 5'000'000'000;
    static constexpr std::int64_t kWindowNs = 60'000'000'000;

    // The wait before the next attempt; each call doubles the one after it.
    std::int64_t nextDelayNs();
    void connected(std::int64_t nowNs);
    // Bytes went either way on the connection.
    void carried() { carried_ = true; }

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

    std::int64_t delayNs_ = kFirstDelayNs;
    std::int64_t connectedNs_ = 0;
    bool carried_ = false;
    bool outageTold_ = false;
    // From the first break told, reconnects are counted, not told, until a minute passes without one.
    std::optional<std::int64_t> windowStartNs_;
    bool backTold_ = false;
    int count_ = 0;   // reconnects in the window
    int untold_ = 0;  // of them, those not told
    std::string lastWhy_;
};

}  // namespace tarvix
