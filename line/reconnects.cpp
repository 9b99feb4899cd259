/*
 * Decides how long a line waits before its next connection attempt and which of its notes are
 * shown. nextDelayNs doubles the wait up to the policy's longest, and broke restores the first
 * wait only after a connection that carried bytes and lasted kServedNs. With countInMinute, the
 * first break opens a one-minute window in which back tells only its first reconnect; due, polled
 * with the time, then reports the count or closes a quiet window.
 */
#include "line/reconnects.h"

#include <algorithm>

namespace tarvix {

std::int64_t Reconnects::nextDelayNs() {
    const std::int64_t d = delayNs_;
    // With the default policy the waits run 100, 200, 400, 800 and 1600 ms, then 2000 ms each
    // time.
    delayNs_ = std::min(delayNs_ * 2, policy_.longestDelayNs);
    return d;
}

void Reconnects::connected(std::int64_t nowNs) {
    connectedNs_ = nowNs;
    carried_ = false;
    outageTold_ = false;
}

std::optional<std::string> Reconnects::broke(std::int64_t nowNs, const std::string& why) {
    if (carried_.exchange(false) && nowNs - connectedNs_ >= kServedNs) delayNs_ = policy_.firstDelayNs;
    lastWhy_ = why;
    if (!policy_.countInMinute) return why + "; " + policy_.retrying;
    if (inWindow()) return std::nullopt;
    windowStartNs_ = nowNs;
    backTold_ = false;
    count_ = untold_ = 0;
    return why + "; " + policy_.retrying;
}

std::optional<std::string> Reconnects::back(const std::string& text) {
    ++count_;
    if (inWindow() && backTold_) {
        ++untold_;
        return std::nullopt;
    }
    backTold_ = true;
    return text;
}

std::optional<std::string> Reconnects::failed(const std::string& why) {
    if (outageTold_) return std::nullopt;
    outageTold_ = true;
    if (inWindow() && backTold_) return std::nullopt;  // not the first outage of a busy minute
    return why + "; still trying";
}

std::optional<std::string> Reconnects::due(std::int64_t nowNs) {
    if (!inWindow() || nowNs - *windowStartNs_ < kWindowNs) return std::nullopt;
    if (untold_ == 0) {
        windowStartNs_.reset();  // a quiet minute: the next break is told as it comes
        return std::nullopt;
    }
    const std::string text = lastWhy_ + "; reconnected " + std::to_string(count_) + (count_ == 1 ? " time" : " times") +
                             " in the last minute";
    windowStartNs_ = nowNs;
    count_ = untold_ = 0;
    return text;
}

}  // namespace tarvix
