/*
 * Feeds the receiver an endless counting stream from its own thread, begun by the first connect
 * with a receiver. Each pass sends up to 64 bytes, as many as the receiver has room for, all
 * stamped with one clock time. A full receiver gets a 1 ms back-off, and the destructor stops and
 * joins the thread.
 */
#include "line/flood_line.h"

#include "platform/clock.h"

#include <algorithm>
#include <chrono>

namespace tarvix {
namespace {

constexpr std::size_t kBurst = 64;
constexpr auto kFullBackOff = std::chrono::milliseconds(1);

}  // namespace

FloodLine::FloodLine(Clock& clock) : clock_(clock) {}

FloodLine::~FloodLine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void FloodLine::connect(LineReceiver* receiver) {
    if (thread_.joinable() || !receiver) return;
    receiver_ = receiver;
    thread_ = std::thread([this] { run(); });
}

void FloodLine::run() {
    while (!stop_.load()) {
        const std::size_t room = std::min(receiver_->inputRoom(), kBurst);
        if (room == 0) {
            // The receiver's queue is full; it drains at the line rate.
            std::this_thread::sleep_for(kFullBackOff);
            continue;
        }
        const std::int64_t now = clock_.nowNs();
        std::uint8_t burst[kBurst];
        // fetch_add returns the count before adding, so bytes run 0 to 255 and wrap while
        // sentCount keeps the full total.
        for (std::size_t i = 0; i < room; ++i) burst[i] = static_cast<std::uint8_t>(sent_.fetch_add(1));
        receiver_->receive({std::span(burst, room), now});
    }
}

}  // namespace tarvix
