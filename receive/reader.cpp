#include "receive/reader.h"

#include "platform/realtime.h"
#include "receive/hand_over.h"
#include "uart/uart.h"
#include "uart/uart_state.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace tarvix {

cLueRS::cLueRS(ByteHandOver& handOver) : handOver_(handOver), uart_(TheUart()) {}

cLueRS::~cLueRS() {
    requestStop();
    join();
}

void cLueRS::start() {
    running_ = true;
    realTimeRefused_ = false;
    thread_ = std::thread([this] { Execute(); });
}

void cLueRS::requestStop() {
    {
        std::lock_guard g(stopLock_);
        stop_ = true;
    }
    stopWake_.notify_all();
    uart_.arrivals.ring();  // an idle reader sleeps on the bell
    // A reader waiting on a full hand-over must not wait for ever.
    handOver_.close();
}

void cLueRS::join() {
    if (thread_.joinable()) thread_.join();
}

std::int64_t cLueRS::pauseNs(std::size_t fifoDepth, std::int64_t characterNs) {
    if (fifoDepth <= 1) return 0;
    return std::min<std::int64_t>(static_cast<std::int64_t>(fifoDepth / 4) * characterNs, kLongestPauseNs);
}

std::int64_t cLueRS::heldPauseNs(std::size_t fifoDepth, std::int64_t characterNs, int emptyPolls) {
    const std::int64_t first =
        std::max<std::int64_t>(pauseNs(fifoDepth, characterNs), std::min(characterNs, kLongestPauseNs));
    return emptyPolls <= 1 ? first : std::max(first, kLongestIdlePauseNs);
}

void cLueRS::pause(std::int64_t ns) {
    std::unique_lock g(stopLock_);
    stopWake_.wait_for(g, std::chrono::nanoseconds(ns), [this] { return stop_.load(); });
}

// A paced reader sleeps between polls, so a real-time priority only makes its
// wake-ups prompt; a spinning one would take a core from everything else.
// A refusal (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) is no error: it runs as before,
// and is not asked again until the next start.
void cLueRS::setRealTime(bool on) {
    if (on == realTime_.load() || (on && realTimeRefused_)) return;
    const bool now = SetThreadRealTime(on);
    if (on && !now) realTimeRefused_ = true;
    if (now || !on) realTime_ = now;
}

cLueRS::Timings cLueRS::timings() const {
    return {longestGap_.load(), longestRead_.load(), longestPush_.load(), longestPauseOver_.load()};
}

namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void keepLongest(std::atomic<std::int64_t>& longest, std::int64_t ns) {
    if (ns > longest.load(std::memory_order_relaxed)) longest.store(ns, std::memory_order_relaxed);
}

}  // namespace

void cLueRS::Execute() {
    pthread_setname_np(pthread_self(), "tarvix-reader");
    const ThreadUartBinding bound(&uart_);
    try {
        std::int64_t lastPoll = steadyNs();
        int emptyPolls = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            // Taken before the poll: a byte that arrives after it rings past this.
            const std::uint64_t rings = TheUart().arrivals.rings();
            const std::int64_t roomAsked = steadyNs();
            if (!handOver_.waitForRoom()) break;
            const std::int64_t polled = steadyNs();
            keepLongest(longestPush_, polled - roomAsked);
            // Read and handed on under the read lock, so a byte the timer reads
            // meanwhile cannot overtake it.
            const std::uint16_t r = ReadByteInto([this](std::uint8_t b) { handOver_.append(b); });
            const std::int64_t read = steadyNs();
            keepLongest(longestGap_, polled - lastPoll);
            keepLongest(longestRead_, read - polled);
            lastPoll = polled;
            if (r & NoByte) {
                ++emptyPolls;
                const bool held = TheUart().farEndWaits.load();
                const std::size_t depth = FifoDepth();
                const std::int64_t c = ProgrammedCharacterNs();
                const std::int64_t ns = held ? heldPauseNs(depth, c, emptyPolls) : pauseNs(depth, c);
                setRealTime(ns > 0);
                if (held && ns > heldPauseNs(depth, c, 1)) {
                    // Idling: the backend's bell ends the sleep as soon as a byte is in.
                    if (TheUart().arrivals.sleepFor(ns, rings, [this] { return stop_.load(); })) emptyPolls = 0;
                } else if (ns > 0) {
                    pause(ns);
                    keepLongest(longestPauseOver_, steadyNs() - read - ns);
                } else {
                    // A one-byte receiver leaves one character time of slack: poll at once, but let others run.
                    std::this_thread::yield();
                }
                continue;
            }
            emptyPolls = 0;
        }
    } catch (const std::exception& e) {
        // Ends the reader, not the process; the window reports it once.
        handOver_.pushFailure(e.what());
    }
    running_ = false;
}

}  // namespace tarvix
