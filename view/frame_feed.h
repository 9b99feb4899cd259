// view: the frame view's inbox: what the line log tells, appended by the log's writer thread
// and taken in batches on the window's thread.
#pragma once

#include "trace/frame_log.h"
#include "trace/frame_splitter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <variant>
#include <vector>

namespace tarvix {

using FeedItem = std::variant<LoggedFrame, SendTurnaroundFigures>;

// Producers only append under a short lock and never wait for the window; past `most` items
// waiting, an item is dropped and counted (a window held off for long, never the line).
class FrameFeed {
public:
    static constexpr std::size_t kMostWaiting = 1 << 18;

    explicit FrameFeed(std::size_t most = kMostWaiting) : most_(most) {}
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    void frame(const LoggedFrame& f) { push(f); }
    void turnaround(const SendTurnaroundFigures& t) { push(t); }

    // Everything that came since the last take, oldest first.
    std::vector<FeedItem> take() {
        std::vector<FeedItem> out;
        std::lock_guard g(lock_);
        out.swap(items_);
        return out;
    }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void push(FeedItem item) {
        std::lock_guard g(lock_);
        if (items_.size() >= most_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        items_.push_back(std::move(item));
    }

    std::size_t most_;
    std::mutex lock_;
    std::vector<FeedItem> items_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tarvix
