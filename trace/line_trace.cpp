/*
 * Keeps trace events in a ring that overwrites its oldest entry once full, and hands every event
 * to the listener first, whether the ring is on or not; events() returns the ring oldest first.
 */
#include "trace/line_trace.h"

#include <algorithm>

namespace tarvix {

void LineTrace::enable(bool on, std::size_t capacity) {
    std::lock_guard g(lock_);
    if (on) {
        events_.clear();
        // At most 65536 slots are reserved up front, so a large capacity costs memory only as
        // events arrive.
        events_.reserve(std::min<std::size_t>(capacity, 1 << 16));
        head_ = 0;
        capacity_ = capacity;
    }
    enabled_ = on && capacity > 0;
}

bool LineTrace::enabled() const {
    std::lock_guard g(lock_);
    return enabled_;
}

void LineTrace::setListener(TraceListener* listener) {
    std::lock_guard d(deliverLock_);
    listener_ = listener;
}

void LineTrace::record(const TraceEvent& e) {
    std::lock_guard d(deliverLock_);
    if (listener_) listener_->traceEvent(e);
    std::lock_guard g(lock_);
    if (!enabled_) return;
    if (events_.size() < capacity_) {
        events_.push_back(e);
    } else {
        // When the ring is full, the oldest slot is overwritten and head_ moves on: with capacity
        // 3, after five events head_ is 2 and events() gives the third, fourth and fifth.
        events_[head_] = e;
        head_ = (head_ + 1) % capacity_;
    }
}

std::vector<TraceEvent> LineTrace::events() const {
    std::lock_guard g(lock_);
    std::vector<TraceEvent> ordered;
    ordered.reserve(events_.size());
    ordered.insert(ordered.end(), events_.begin() + static_cast<std::ptrdiff_t>(head_), events_.end());
    ordered.insert(ordered.end(), events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(head_));
    return ordered;
}

void LineTrace::clear() {
    std::lock_guard g(lock_);
    events_.clear();
    head_ = 0;
}

}  // namespace tarvix
